#pragma once

// Process-wide state of the socket transport (see SocketTransport.h): this
// process's token, the objects it exports and the peers holding them, its
// peers, its server (SocketServer.h), and the death watcher of the peers'
// control connections (one thread).
//
// Locking: each lock guards the fields declared after it. A thread that
// holds more than one has taken them in this order:
//   mListenLock -> mTokenLock, mExportsLock, the server's lock
//                  (ensureListening, becomeContextManager)
//   mContextLock -> mTokenLock, mPeersLock, the locks of a peer
//                   (contextObject finds and connects the service manager)
//   a peer's connect lock -> mPeersLock, mWatchLock (SocketPeer::connect
//                            asks isBuried and has the peer watched)
//   mPeersLock -> a peer's own lock (peer() asks whether it is dead)
//   the server's lock -> mTokenLock (a refusal names our token)
// mClientsLock is taken alone.

#include <android-base/thread_annotations.h>
#include <android-base/unique_fd.h>
#include <hwbinder/Binder.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SocketServer.h"
#include "SocketTransport.h"

namespace android {
namespace hardware {
namespace details {

class SocketRuntime {
  public:
    // Never destroyed: at exit its threads may still be serving peers.
    static SocketRuntime& self();

    // This process's token, chosen at first use (0 for the service manager).
    uint64_t token() EXCLUDES(mTokenLock);

    // Counts a reference to `binder` held by `holder`, exporting it (and
    // starting to listen) on first use.
    [[nodiscard]] status_t exportLocal(const sp<BHwBinder>& binder, uint64_t holder,
                                       uint64_t* node);
    // One more reference for `holder` to an exported node; false when the
    // node is not exported.
    bool acquireExport(uint64_t node, uint64_t holder);
    // `holder` gives back `count` references; the object is let go after
    // the last reference of its last holder.
    void releaseExport(uint64_t node, uint64_t holder, uint64_t count);
    // `holder` is gone: all its references are given back.
    void dropHolder(uint64_t holder);
    // The exported object, or null.
    sp<BHwBinder> findExport(uint64_t node);
    // The same through `cache` (ServedConnection.h), the caller's, used by
    // one thread at a time.
    sp<BHwBinder> findExport(uint64_t node, ExportCache* cache);

    // This process's side of process `token`, connected on first use; it is
    // dead when the process cannot be reached. Fails only when the token has
    // no endpoint (bad runtime directory, or our own token). *connected (when
    // given) is how connecting went: WOULD_BLOCK or TIMED_OUT when the
    // process lives but refused us or did not answer (SocketPeer::connect).
    [[nodiscard]] status_t peer(uint64_t token, sp<SocketPeer>* out, status_t* connected = nullptr);
    // Whether the process `pid` presenting `token` was taken for dead: it
    // stays dead for us, in both directions, while it lives.
    bool isBuried(uint64_t token, pid_t pid);
    // Watches a connected peer's control connection.
    [[nodiscard]] status_t watch(const sp<SocketPeer>& peer);

    // Open accepted connections by peer pid, sorted by pid.
    std::vector<std::pair<pid_t, size_t>> acceptedConnectionsByPeer();
    // The binder threads serving incoming transactions.
    size_t servingThreadCount();

    // The service manager's object: our own when this process is the
    // service manager, a proxy when one is listening, else null.
    sp<IBinder> contextObject() EXCLUDES(mContextLock);
    [[nodiscard]] status_t becomeContextManager(const sp<IBinder>& object) EXCLUDES(mListenLock);

  private:
    friend class ServedConnection;

    struct Export {
        sp<BHwBinder> binder;
        std::unordered_map<uint64_t, uint64_t> holders;  // token -> references
        bool permanent = false;
    };
    // One process presenting a token, with its accepted connections.
    struct Client {
        std::unordered_set<int> fds;
        size_t controls = 0;
    };
    using Clients = std::map<std::pair<uint64_t, pid_t>, Client>;  // by token and pid

    SocketRuntime() = default;
    [[nodiscard]] status_t endpoint(uint64_t token, std::string* path);
    // Listens on this process's endpoint unless it does already.
    [[nodiscard]] status_t ensureListening() EXCLUDES(mListenLock);
    [[nodiscard]] status_t startServingLocked(android::base::unique_fd listener,
                                              const std::string& path) REQUIRES(mListenLock);
    [[nodiscard]] status_t startThread(const char* name, void (SocketRuntime::*loop)());
    void watchLoop();
    // Admission of an accepted connection from `token`: WOULD_BLOCK when
    // the peer is over its share, PERMISSION_DENIED when its token belongs
    // to another process.
    [[nodiscard]] status_t admit(uint64_t token, pid_t pid, int fd, bool control);
    void leave(uint64_t token, pid_t pid, int fd, bool control);
    // The first of the processes presenting `token`.
    Clients::iterator firstClientOf(uint64_t token) REQUIRES(mClientsLock);
    // A peer we take for dead loses every connection with us, so that it
    // takes us for dead as well.
    void peerDied(const sp<SocketPeer>& peer);

    android::base::Mutex mTokenLock ACQUIRED_AFTER(mListenLock, mContextLock);
    uint64_t mToken GUARDED_BY(mTokenLock) = 0;
    bool mTokenChosen GUARDED_BY(mTokenLock) = false;

    android::base::Mutex mListenLock;
    bool mListening GUARDED_BY(mListenLock) = false;
    SocketServer mServer{this};

    // Shared by the lookups of incoming calls.
    android::base::SharedMutex mExportsLock ACQUIRED_AFTER(mListenLock);
    std::unordered_map<uint64_t, Export> mExports GUARDED_BY(mExportsLock);
    std::unordered_map<const BHwBinder*, uint64_t> mNodes GUARDED_BY(mExportsLock);
    // Moves on, under mExportsLock, whenever an object stops being exported
    // (before it can be destroyed): every ExportCache filled before is stale.
    std::atomic<uint64_t> mExportsVersion{1};
    // Set once this process is the service manager.
    sp<BHwBinder> mContextObject GUARDED_BY(mExportsLock);

    android::base::Mutex mContextLock;  // held while the service manager is looked up
    sp<BpHwBinder> mContextProxy GUARDED_BY(mContextLock);

    android::base::Mutex mPeersLock ACQUIRED_AFTER(mContextLock);
    std::unordered_map<uint64_t, sp<SocketPeer>> mPeers GUARDED_BY(mPeersLock);
    std::set<std::pair<uint64_t, pid_t>> mBuried GUARDED_BY(mPeersLock);

    android::base::Mutex mClientsLock;
    Clients mClients GUARDED_BY(mClientsLock);

    android::base::Mutex mWatchLock;
    android::base::unique_fd mEpoll GUARDED_BY(mWatchLock);
    std::unordered_map<int, sp<SocketPeer>> mWatched GUARDED_BY(mWatchLock);
};

}  // namespace details
}  // namespace hardware
}  // namespace android

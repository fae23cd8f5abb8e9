#pragma once

// The binder between processes over Unix stream sockets (framing in
// WireMessage.h).
//
// Every process has a random 64-bit token; one that exports objects listens
// on <runtimeDir>/p-<token as 16 hex digits>.sock. The service manager
// program has token 0, listens on servicemanagerSocketPath() and serves its
// context object as node 0. An object reference on the wire is
// FlatBinder{owner token, node}; node ids are random (a reference is a
// capability: only those who were sent it can name it).
//
// A SocketPeer is this process's side of one other process: a pool of data
// connections (a calling thread takes an idle one or opens one, sends, reads
// its own reply on it and gives it back; one the peer closed while it was
// idle fails the send, and the call goes on another; the pool is sized by
// our descriptor limit, and a caller the peer refuses another one waits for
// one of those open), the lane (one data
// connection for one-way calls and RELEASE messages, in the order sent) and
// a control connection, which carries nothing after HELLO and is watched by
// the runtime's death watcher. Its end means the peer is gone: every proxy's
// recipients are told once, waiting and later calls fail with DEAD_OBJECT.
//
// References: exporting a local object counts one reference for the peer it
// is sent to; the peer gives its references back (RELEASE, on the lane, so
// after any one-way call to the object sent before) when its last proxy
// goes, or loses them all when it exits. A reference to a third process's
// object is acquired from that process (ACQUIRE) before the message that
// carried it is handed on; the sender keeps such references alive until
// then.
//
// Trust: both ends check the other's SO_PEERCRED (and groups) with peerAllowed(); a server
// serves an incoming transaction on one of its binder threads (SocketServer.h)
// with the caller's pid and uid as the calling identity; a token stays bound to the pid that first
// presented it while that process has a connection open with us (one whose every connection has
// ended is gone, and counts against its own share until they are cleaned up: a restarted service
// manager is let in with token 0 at once), and to the process listening on its endpoint. Everything
// else a peer sends is checked.
//
// Order: the calls of one connection are served one after the other. One-way
// calls go out on the lane and are run one at a time in the order sent,
// except those that name proxies: they wait for the peer to take its
// references, on a connection of the pool. A two-way call may overtake a
// one-way call sent before it.
//
// Waits. A call waits for its peer at most its call timeout
// (setCallTimeoutMillis) in all: to connect, for the HELLO of a new
// connection, to send and for the reply, the rest of a reply it began
// included; without one, kDefaultWaitMillis for each of the first three and
// for the reply as long as it takes (its rest kReceiveTimeoutMillis). A peer that
// does not answer in time (a stopped process) is not dead: the caller gets
// TIMED_OUT, and a new connection whose HELLO got no answer is kept for the
// next caller, who waits on it instead of opening another. A release that
// cannot go out is kept (one count per node) and sent before the next
// message of the lane or after the next answered call.
//
// A process taken for dead (its control connection ended) stays dead for us
// while it lives: we drop our connections with it, so that it takes us for
// dead too, and neither talks to the other again. Each side's references are
// thus given up together.
//
// A process that has used the transport must not use it again in a forked
// child (exec instead).
//
// Locking in a SocketPeer: each lock guards the fields declared after it.
// A thread that holds more than one has taken them in this order:
//   mConnectLock -> mControlLock, mLock, the runtime's peers and watch locks
//                   (connect stores the control connection, marks the peer
//                   dead, asks whether it was buried and has it watched)
//   mLaneLock -> mLock (the lane's descriptor is counted with the others)
//   the runtime's peers lock -> mLock (SocketRuntime::peer asks isDead)

#include <android-base/thread_annotations.h>
#include <android-base/unique_fd.h>
#include <hwbinder/BpHwBinder.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SharedRegion.h"
#include "WireMessage.h"

namespace android {
namespace hardware {
namespace details {

// Marks the calling thread as running a transaction from `peer` while it
// lives, so calls the thread makes back into that peer are nested.
// Inline, with the thread's state initial-exec (as IPCThreadState::self()):
// every call sets it or reads it, both ways.
class IncomingCall {
  public:
    explicit IncomingCall(uint64_t peer) : mOuterActive(tActive), mOuterPeer(tPeer) {
        tActive = true;
        tPeer = peer;
    }
    ~IncomingCall() {
        tActive = mOuterActive;
        tPeer = mOuterPeer;
    }
    IncomingCall(const IncomingCall&) = delete;
    IncomingCall& operator=(const IncomingCall&) = delete;

    static bool isFrom(uint64_t peer) { return tActive && tPeer == peer; }

  private:
    __attribute__((tls_model("initial-exec"))) static inline thread_local bool tActive = false;
    __attribute__((tls_model("initial-exec"))) static inline thread_local uint64_t tPeer = 0;

    const bool mOuterActive;
    const uint64_t mOuterPeer;
};

// How long a caller may wait for a peer: `callTimeoutMillis` when it is
// positive, else kDefaultWaitMillis (and for a reply without limit). The
// clock is read only once a wait needs the deadline, so that a call that
// waits for nothing reads none.
class CallDeadline {
  public:
    explicit CallDeadline(int callTimeoutMillis) : mTimeout(callTimeoutMillis) {}
    // With the process's call timeout.
    static CallDeadline forCall();

    // The call timeout; 0 when none is set.
    int callTimeout() const { return mTimeout > 0 ? mTimeout : 0; }
    // The bound of a wait other than for the reply, in milliseconds.
    int waitMillis() const { return mTimeout > 0 ? mTimeout : kDefaultWaitMillis; }
    std::chrono::steady_clock::time_point get() {
        if (!mStarted) {
            mAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis());
            mStarted = true;
        }
        return mAt;
    }
    // What is left of waitMillis(), at least 1 ms.
    int leftMillis();

  private:
    const int mTimeout;
    bool mStarted = false;
    std::chrono::steady_clock::time_point mAt{};
};

// Names binder objects of an outgoing parcel for `destination`.
class SocketFlattener : public BinderFlattener {
  public:
    explicit SocketFlattener(uint64_t destination) : mDestination(destination) {}
    [[nodiscard]] status_t flatten(const sp<IBinder>& binder, FlatBinder* out) override;

    // The message never reached the destination: gives back the references
    // counted for it.
    void undo();
    // Whether the parcel names proxies, which the sender must keep alive
    // until the receiver has taken its own references.
    bool holdsRefs() const { return mHoldsRefs; }

  private:
    const uint64_t mDestination;
    std::vector<uint64_t> mExported;
    bool mHoldsRefs = false;
};

// The objects a parcel received from `sender` names.
class SocketResolver : public BinderResolver {
  public:
    explicit SocketResolver(uint64_t sender) : mSender(sender) {}
    [[nodiscard]] status_t resolve(const FlatBinder& flat, sp<IBinder>* out) override;

  private:
    const uint64_t mSender;
};

// This process's side of another process.
class SocketPeer : public BinderTransport {
  public:
    SocketPeer(uint64_t token, std::string path);
    ~SocketPeer() override;

    uint64_t token() const { return mToken; }

    // Opens the control connection on first use, waiting until `deadline`;
    // later calls give the first one's answer. A peer that could not be
    // reached is dead; one that refused us (WOULD_BLOCK) or did not answer
    // (TIMED_OUT) is not, and the next call tries again (on the same
    // connection while its HELLO is unanswered). Calls to a peer we found no
    // endpoint of (NAME_NOT_FOUND) or were not let in to (PERMISSION_DENIED)
    // fail with that, not with DEAD_OBJECT: nothing says the process has
    // gone.
    [[nodiscard]] status_t connect(uint64_t ownToken, CallDeadline* deadline);
    int controlFd() const;
    // The process listening on the peer's endpoint; 0 before connect.
    pid_t pid() const { return mPid; }

    [[nodiscard]] status_t transact(uint64_t node, uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags,
                                    const IBinder::TransactCallback& callback) override;
    void releaseNode(uint64_t node) override;
    [[nodiscard]] status_t deadStatus() override;

    // The process's one proxy for `node`, counting `refs` more references
    // that the peer holds for us. A dead peer's proxy is dead.
    sp<BpHwBinder> proxy(uint64_t node, uint64_t refs);
    // Has the peer count a reference for us to its `node`.
    [[nodiscard]] status_t acquire(uint64_t node);

    // The peer is gone: calls waiting for it fail at once, every proxy's
    // recipients are told (once), on the calling thread.
    void die();
    bool isDead() const;

  private:
    struct DataConnection {
        android::base::unique_fd fd;
        MessageReader reader;
        uint32_t nextSeq = 1;
        // Large bodies of this connection's calls, set up on the first call
        // that has one (a large request, or a large reply that came through
        // the socket); `noRegion` once that failed: the socket carries them.
        SharedRegion region;
        bool noRegion = false;
        bool wantRegion = false;
        // The send timeout the socket has, in milliseconds.
        int sendTimeout = 0;
        // Its HELLO was answered after a caller gave up on it: the peer may
        // have closed it since, as an idle connection of the pool.
        bool waited = false;
    };
    // A data connection held by one caller; goes back to the pool when it
    // ends well.
    class Lease {
      public:
        Lease(SocketPeer* peer, std::unique_ptr<DataConnection> connection, bool mayBeClosed);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        DataConnection* connection() const { return mConnection.get(); }
        // Whether the peer may have closed it before we sent anything: it
        // came from the pool, or its HELLO was answered after a caller gave
        // up waiting for it.
        bool mayBeClosed() const { return mMayBeClosed; }
        // The stream is out of step: close it instead of reusing it.
        void drop() { mReusable = false; }

      private:
        SocketPeer* const mPeer;
        std::unique_ptr<DataConnection> mConnection;
        const bool mMayBeClosed;
        bool mReusable = true;
    };
    struct ProxyEntry {
        wp<BpHwBinder> proxy;
        uint64_t refs = 0;
        // Proxies that are being destroyed and will still call releaseNode.
        uint32_t dying = 0;
    };

    [[nodiscard]] status_t lease(bool mayExceedCap, CallDeadline* deadline,
                                 std::optional<Lease>* out);
    // When no idle connection was there: waits for one, or opens one. Apart,
    // so that taking an idle one costs none of the frame this needs.
    [[nodiscard]] status_t leaseAnother(bool mayExceedCap, CallDeadline* deadline,
                                        std::optional<Lease>* out);
    void giveBack(std::unique_ptr<DataConnection> connection, bool reusable);
    // An idle connection of the pool, or null; puts one into a free slot.
    DataConnection* takeIdle();
    bool putIdle(DataConnection* connection);
    void drainIdleLocked() REQUIRES(mLock);
    // Closes a data connection; `pooled` ones leave room for another.
    void close(std::unique_ptr<DataConnection> connection, bool pooled);
    void forgetFdLocked(int fd) REQUIRES(mLock);
    // Opens a data connection; a refusal is not logged when `quietRefusal`
    // (the caller has another way).
    [[nodiscard]] status_t openDataConnection(CallDeadline* deadline, bool quietRefusal,
                                              DataConnection* out);
    // Waits for the answer to *pending's HELLO until `deadline`, first
    // opening a connection of `kind` when *pending holds none, and moves the
    // answered connection to *out (its server's pid also when it refused).
    // A timeout keeps it there for the next wait.
    [[nodiscard]] status_t handshake(std::optional<PendingHello>* pending, ConnectionKind kind,
                                     CallDeadline* deadline, PendingHello* out);
    // Whether a failure to connect is passing (a refusal, a timeout), which
    // leaves the peer alive; logs it with the wait it ended, naming the peer
    // (pid `pid` when known, 0 else).
    bool isPassing(status_t err, const CallDeadline& deadline, pid_t pid) const;
    // Sends a message that the peer answers on the same connection, on a
    // connection of the pool, and reads the answer (of `answerType`, echoing
    // the request's seq) into *answer; *connection stays leased for what
    // follows. A pooled connection the peer closed while it was idle is
    // dropped and the message sent on another. *sent tells whether the whole
    // request went out.
    [[nodiscard]] status_t exchange(bool mayExceedCap, CallDeadline* deadline,
                                    WireMessageHeader* request, const EncodedParcel* parcel,
                                    uint16_t answerType, ReceivedMessage* answer, bool* sent,
                                    std::optional<Lease>* connection);
    // Gives `connection` a region when the request is a transaction with a
    // large body (or its last reply was one). OK also when the region could
    // not be set up; an error of the connection otherwise.
    [[nodiscard]] status_t prepareRegion(DataConnection* connection, const EncodedParcel& parcel,
                                         CallDeadline* deadline);
    [[nodiscard]] status_t offerRegion(DataConnection* connection, CallDeadline* deadline);
    // The lane: one connection for the one-way calls that name no proxies
    // and for RELEASE, in the order sent, so that a release never overtakes
    // a call to the object sent before it. Its server runs the calls one at
    // a time. *sent tells whether the whole message went out.
    // Releases that could not go out are kept and sent first.
    [[nodiscard]] status_t sendOnLane(WireMessageHeader* message, const EncodedParcel* parcel,
                                      CallDeadline* deadline, bool* sent);
    [[nodiscard]] status_t sendOnLaneLocked(WireMessageHeader* message, const EncodedParcel* parcel,
                                            CallDeadline* deadline, bool* sent) REQUIRES(mLaneLock);
    // Sends the kept releases while the lane takes them; the lane's error
    // when one is still kept.
    [[nodiscard]] status_t sendHeldReleasesLocked(CallDeadline* deadline) REQUIRES(mLaneLock);
    void sendRelease(uint64_t node, uint64_t refs);
    // After a call the peer answered: it reads again, so what was kept goes.
    void sendHeldReleases();
    // Sends a message that has no answer on a connection of the pool.
    [[nodiscard]] status_t sendOnPool(const WireMessageHeader& message, CallDeadline* deadline);

    const uint64_t mToken;
    const std::string mPath;

    // Held while the control connection is opened; a caller waits for it no
    // longer than for the peer.
    android::base::TimedMutex mConnectLock;
    std::optional<PendingHello> mControlHello GUARDED_BY(mConnectLock);
    bool mConnectTried GUARDED_BY(mConnectLock) = false;
    // Written under mConnectLock; read without it once mConnectAnswered is
    // set, after which it stays.
    status_t mConnectResult = NO_INIT;
    std::atomic<bool> mConnectAnswered{false};
    // Written under mConnectLock by the first connect, before any data
    // connection is opened (each opens after a connect that answered OK).
    uint64_t mOwnToken = 0;
    std::atomic<pid_t> mPid{0};

    mutable android::base::Mutex mControlLock ACQUIRED_AFTER(mConnectLock);
    android::base::unique_fd mControl GUARDED_BY(mControlLock);

    android::base::Mutex mLaneLock;  // held while a message goes out on the lane
    std::unique_ptr<DataConnection> mLane GUARDED_BY(mLaneLock);
    // References to give back that the lane did not take, by node; bounded
    // by the nodes we had proxies for.
    std::unordered_map<uint64_t, uint64_t> mHeldReleases GUARDED_BY(mLaneLock);
    std::atomic<bool> mReleasesHeld{false};

    // The idle connections of the pool, one per slot: callers take and give
    // back connections without a lock, each starting at a slot of its own so
    // that a thread tends to get its last connection again.
    std::array<std::atomic<DataConnection*>, kMaxDataConnectionsPerPeer> mIdle{};
    std::atomic<bool> mDead{false};   // written under mLock
    std::atomic<size_t> mWaiting{0};  // callers waiting for a connection

    mutable android::base::Mutex mLock ACQUIRED_AFTER(mConnectLock, mLaneLock);
    std::condition_variable mIdleChanged;
    // Every open data connection's, the lane's too.
    std::vector<int> mOpenFds GUARDED_BY(mLock);
    size_t mOpen GUARDED_BY(mLock) = 0;  // connections of the pool, idle and leased
    // The pool's size (ConnectionBounds::dataPerPeer); a caller refused
    // another connection waits for one of those open.
    const size_t mCap;
    std::unordered_map<uint64_t, ProxyEntry> mProxies GUARDED_BY(mLock);
    // A data connection whose HELLO a caller gave up waiting for.
    std::optional<PendingHello> mDataHello GUARDED_BY(mLock);
};

}  // namespace details
}  // namespace hardware
}  // namespace android

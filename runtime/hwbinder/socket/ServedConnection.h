#pragma once

// The server's side of one accepted connection: its protocol (HELLO, then
// transactions, acquisitions and releases; see WireMessage.h), its
// incremental reader and the messages it could not write yet.
//
// Threading: every member runs on the one thread that got the connection's
// event (see SocketServer.h), so none takes a lock of its own; deadline() is
// read by the sweeper at any time.

#include <android-base/unique_fd.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "SharedRegion.h"
#include "WireMessage.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {

class SocketRuntime;
class SocketServer;

// What a connection remembers of the object its last call went to, so
// that the next call to it costs no lookup under the exports lock. It
// holds no strong reference: an object given up since is neither kept
// alive nor found through it.
struct ExportCache {
    uint64_t node = 0;
    uint64_t version = 0;  // the runtime's export version when filled; 0: empty
    wp<BHwBinder> binder;
};

class ServedConnection {
  public:
    using Clock = std::chrono::steady_clock;

    ServedConnection(SocketServer* server, SocketRuntime* runtime, android::base::unique_fd fd,
                     const PeerCred& cred);
    ~ServedConnection();
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    // What the connection waits for next.
    enum class Next { kRead, kWrite, kClose, kQuiet };
    // Handles an event: writes what is kept, then reads and serves every
    // message that has come. `hangup` tells that the event may announce the
    // peer's end: an end that came before the event was taken is announced
    // by that event alone, so it must be read for even when the socket was
    // emptied.
    Next onEvent(bool hangup);
    // Whether a thread may stay with the connection for its next message:
    // a data connection in use with nothing left to write or read.
    bool awaitsCalls() const {
        return mStage == Stage::kInUse && mPending.empty() && !mReader.midMessage();
    }
    // Waits up to the socket's receive timeout for the peer's next message
    // and handles it as onEvent() does; kQuiet when nothing came.
    Next awaitMessage();

    int fd() const { return mFd.get(); }
    pid_t pid() const { return mCred.pid; }
    // When the connection has overstayed what it waits for (HELLO, the rest
    // of a message, the peer reading its reply, a first message), in
    // Clock ticks; 0 for none.
    int64_t deadline() const { return mDeadline.load(std::memory_order_relaxed); }

  private:
    // A message the socket did not take all of.
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        std::vector<android::base::unique_fd> fds;  // go with the first byte
    };

    // Ends the connection after a failed read: logged unless the peer only
    // went away.
    Next drop(status_t err);
    bool admit(const ReceivedMessage& hello);
    bool serveData(ReceivedMessage* message);
    bool serveTransaction(ReceivedMessage* message);
    // Serves a decoded transaction; with kCaptured, records it for the
    // attached captures.
    template <bool kCaptured>
    bool call(BHwBinder* target, const WireMessageHeader& header, const Parcel& data);
    bool callCaptured(BHwBinder* target, const WireMessageHeader& header, const Parcel& data);
    bool serveAcquire(const WireMessageHeader& header);
    // Maps the region the client offers for this connection's large bodies.
    bool serveRegion(ReceivedMessage* message);
    // Answers a transaction; OK when the answer was handed off.
    [[nodiscard]] status_t sendReply(uint32_t seq, Parcel& reply);
    [[nodiscard]] status_t sendStatus(uint32_t seq, status_t status);
    // Writes a message now, keeping what the socket does not take.
    [[nodiscard]] status_t send(const WireMessageHeader& header, const EncodedParcel* parcel);
    // The same for the pieces of a message, in order, `size` bytes in all;
    // descriptors go with the first byte of `iov`.
    [[nodiscard]] status_t sendPieces(const iovec* iov, size_t count, size_t size, const int* fds,
                                      size_t fdCount);
    // Writes what is kept: OK when all went, WOULD_BLOCK when some is left.
    [[nodiscard]] status_t flush();
    void setDeadline();

    SocketServer* const mServer;
    SocketRuntime* const mRuntime;
    android::base::unique_fd mFd;
    const PeerCred mCred;
    MessageReader mReader;
    uint64_t mPeer = 0;
    // Where the connection is in its life; setDeadline() gives each stage its
    // time limit.
    enum class Stage {
        kAccepted,    // waits for HELLO, from mAccepted on
        kControl,     // admitted as a control connection: idle by design
        kIntroduced,  // admitted as a data connection, silent since mIntroduced
        kInUse,       // a data connection that has sent a message after HELLO
    };
    Stage mStage = Stage::kAccepted;
    const Clock::time_point mAccepted;
    Clock::time_point mIntroduced;
    Clock::time_point mMessageStarted;
    bool mMidMessage = false;
    Clock::time_point mLastProgress;
    std::deque<Pending> mPending;
    size_t mPendingBytes = 0;  // counted with the server for the peer
    std::atomic<int64_t> mDeadline{0};
    // Objects named by the last reply, kept until the peer's FREE_REFS.
    std::vector<sp<IBinder>> mPendingRefs;
    uint32_t mPendingSeq = 0;
    // Large bodies both ways, one at a time; unmapped with the connection.
    SharedRegion mRegion;
    bool mRegionOffered = false;
    // The object of the last transaction, for a caller that calls it again.
    ExportCache mExportCache;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

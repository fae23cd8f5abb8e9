#pragma once

// The server side of the socket transport: every connection other processes
// open to this one, served by events (the protocol of one connection is in
// ServedConnection.h).
//
// Threads. The server runs the binder threads of the process: as many as the
// pool is configured for (maxThreads when the process starts listening),
// made as they are needed, each named like the pool's. They all wait on one
// epoll set. The thread that gets a readable connection reads and serves what
// came itself: there is no hand-off between a reading and a serving thread.
// A connection is served by one thread at a time (its slot's state says who;
// an event that comes while it is served tells that thread to look again),
// so its messages are served one after the other, in order, and nothing more
// is read from it while its call runs (the peer's sends back up in the
// socket: incoming backpressure). Connections are edge-triggered, so that a
// served call costs no epoll_ctl: the epoll set's lock is shared by every
// thread.
//
// A binder thread that has answered a call stays with that connection for
// the next one, in one recvmsg that blocks for up to kStayMillis, as long as
// another binder thread waits on the set; the connection is off the set
// meanwhile (its events would only wake another thread), and back on it
// when the thread leaves, which announces whatever came in between. So a
// caller that calls again at once costs the server a read and a write per
// call, as a thread of its own would, and never a thread that nobody else
// could use: when no other binder thread waits, the staying thread goes
// back after the call it has, or after kStayMillis.
//
// When every binder thread is busy, up to
// kReserveThreads more wait with them, so that a call back into this process
// made by a peer that is serving a call of ours (a nested call) gets past a
// full pool; at most maxThreads + kReserveThreads transactions run at once,
// and a deeper nesting than that waits for a thread. One more thread, the
// sweeper, ends connections past their time limits. So the server runs at
// most maxThreads + kReserveThreads + 1 threads whatever the number of
// connections; an idle connection costs a descriptor and a few KiB.
//
// Replies never block a binder thread: a message is written without waiting,
// and what the socket does not take is kept on its connection (one reply at
// most, as the connection is not read meanwhile) and written as the peer
// reads, by whichever thread gets the connection's writability. The bytes
// kept for one peer process are bounded by kMaxQueuedBytesPerPeer; a peer
// over the bound, or that takes nothing for kSendTimeoutMillis, loses the
// connection.
//
// Limits (connectionBounds): at start the process raises its soft
// RLIMIT_NOFILE to the hard one (descriptorLimit). Of the descriptors it may
// then open, kReservedDescriptors stay for its own use (half of them when it
// may open fewer than twice as many); the rest, at most
// kMaxAcceptedConnections, is the total of accepted connections, and one
// process gets at most 1/kLockoutProcesses of it (at most
// kMaxConnectionsPerPeer), counted by pid from accept on. So fewer than
// kLockoutProcesses processes can never take every place: a new process
// always finds at least its own share. A share is never less than
// kMinConnectionsPerPeer, what an ordinary caller opens (its control
// connection, a data connection, its lane, and one for a second caller or a
// call back), so below kMinConnectionsPerPeer * kLockoutProcesses places (a
// hard limit of 320) it takes total / kMinConnectionsPerPeer processes to fill them: 16 at a
// hard limit of 128, 8 at kMinDescriptors, the least a process of the
// runtime starts with. A connection must say HELLO within
// kReceiveTimeoutMillis, and a data connection that has sent nothing since
// its HELLO is closed after kIdleIntroducedMillis; a control connection is
// idle by design and is never timed out. A connection over a bound is
// answered with a refusal (see WireMessage.h) and closed.
//
// Locking: mLock guards the connection table, the free slots and the counts
// (under it only the runtime's token lock is taken, by a refusal);
// a connection's own state belongs to the one thread that serves it. The sweeper only
// shuts a connection's socket down (under mLock), which the owner then sees
// as the connection's end; only the owner closes it, after taking it out of
// the table.

#include <android-base/thread_annotations.h>
#include <android-base/unique_fd.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DescriptorLimit.h"
#include "ServedConnection.h"

namespace android {
namespace hardware {
namespace details {

class SocketRuntime;

constexpr size_t kReserveThreads = 4;
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kLockoutProcesses = 64;
constexpr size_t kMinConnectionsPerPeer = 4;
// What a peer that reads its replies may have in flight at once: a full
// reply on every data connection it opens to us, and on its lane.
constexpr size_t kMaxQueuedBytesPerPeer = (kMaxDataConnectionsPerPeer + 1) * kMaxBodySize;
constexpr int kIdleIntroducedMillis = 10000;
// How long a binder thread stays with the connection it served for the
// next call (see the header comment): longer than a caller that calls again
// at once may take to come back on a busy machine, where its thread, woken
// by the reply, can wait a scheduler's time slice or two (some milliseconds)
// for a CPU. A stay that ends first costs the server its read that found
// nothing and its wait on the set: at 2 ms, a few calls in a thousand did.
constexpr int kStayMillis = 10;

struct ConnectionBounds {
    size_t reserved;  // descriptors kept for the process's own use
    size_t total;     // connections accepted at once
    size_t perPeer;   // ... from one peer process
    // Data connections the process opens to one peer: an eighth of its
    // descriptors, at most kMaxDataConnectionsPerPeer.
    size_t dataPerPeer;
    bool operator==(const ConnectionBounds& other) const {
        return reserved == other.reserved && total == other.total && perPeer == other.perPeer &&
               dataPerPeer == other.dataPerPeer;
    }
};
// The bounds for a process that may open `descriptors` descriptors.
ConnectionBounds connectionBounds(rlim_t descriptors);

class SocketServer {
  public:
    explicit SocketServer(SocketRuntime* runtime) : mRuntime(runtime) {}
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Serves the connections of `listener` with up to `threads` binder
    // threads (and the reserve). Once only.
    [[nodiscard]] status_t start(android::base::unique_fd listener, size_t threads);

    // Open accepted connections by peer pid, sorted by pid.
    std::vector<std::pair<pid_t, size_t>> acceptedByPeer();
    // The binder threads the server runs now.
    size_t threadCount();

    // For ServedConnection: counts `bytes` more kept for `pid`; false (and
    // nothing counted) when that would pass kMaxQueuedBytesPerPeer.
    bool holdQueued(pid_t pid, size_t bytes);
    void releaseQueued(pid_t pid, size_t bytes);

  private:
    // A thread's loop: a binder thread waits on the epoll set always, a
    // reserve thread only while no binder thread does.
    void serveLoop(bool reserve);
    void sweepLoop();
    // Makes another thread wait when none does: a new binder thread while
    // there are fewer than mThreads, else a reserve thread.
    void growLocked() REQUIRES(mLock);
    bool startThread(bool reserve) REQUIRES(mLock);
    void acceptReady();
    void admit(android::base::unique_fd fd);
    // Serves a connection's event; a binder thread (`mayStay`) may then
    // stay with the connection for its next calls (see kStayMillis).
    void serve(uint64_t tag, uint32_t events, bool mayStay);
    // Closes the connection of slot `index`, which the caller serves.
    void close(uint32_t index, uint64_t generation);

    // Where a connection is found from its epoll events. Slots are never
    // freed, only reused under a new generation, so an event of a connection
    // closed since finds its slot and knows it for a stale one.
    struct Slot {
        std::atomic<uint64_t> state{0};  // generation << 2 | ownership
        // The connection (owned by mConnections) and whether it waits for
        // writability: only for the thread that serves it.
        ServedConnection* connection = nullptr;
        bool writing = false;
    };

    SocketRuntime* const mRuntime;
    android::base::unique_fd mEpoll;
    android::base::unique_fd mListener;
    // Opened ahead, closed to make room to turn a connection away when the
    // process is out of descriptors.
    android::base::unique_fd mSpare;
    ConnectionBounds mBounds{0, 0, 0, 0};
    size_t mThreads = 0;

    android::base::Mutex mLock;
    std::condition_variable mNoneWaiting;  // reserve threads wait for it
    // mBounds.total of them, made at start and kept; their fields are atomic
    // or the serving thread's.
    std::unique_ptr<Slot[]> mSlots;
    std::vector<uint32_t> mFreeSlots GUARDED_BY(mLock);
    // By slot.
    std::unordered_map<uint32_t, std::shared_ptr<ServedConnection>> mConnections GUARDED_BY(mLock);
    std::unordered_map<pid_t, size_t> mFromPeer GUARDED_BY(mLock);
    std::unordered_map<pid_t, size_t> mQueuedByPeer GUARDED_BY(mLock);
    size_t mRunning GUARDED_BY(mLock) = 0;   // binder threads made
    size_t mReserves GUARDED_BY(mLock) = 0;  // reserve threads made
    size_t mReservesAsleep GUARDED_BY(mLock) = 0;
    std::atomic<size_t> mWaiting{0};          // binder threads in epoll_wait
    std::atomic<size_t> mReservesWaiting{0};  // reserve threads in epoll_wait
};

}  // namespace details
}  // namespace hardware
}  // namespace android

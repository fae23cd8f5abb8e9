#define LOG_TAG "hwbinder"

#include "SocketServer.h"

#include <fcntl.h>
#include <log/log.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "SocketRuntime.h"
#include "ThreadPool.h"

namespace android {
namespace hardware {
namespace details {

using android::base::MutexLock;
using android::base::unique_fd;
using android::base::UniqueLock;

namespace {

// How often the sweeper looks for connections past their time limits.
constexpr int kSweepMillis = 250;
// How long a reserve thread waits for an event before it looks whether a
// binder thread waits again.
constexpr int kReserveWaitMillis = 50;
// Connections taken from the listener per event, so that one thread does not
// accept for ever while calls wait.
constexpr int kAcceptsPerEvent = 32;
// How long accepting pauses when the process is out of descriptors.
constexpr int kOutOfDescriptorsMillis = 10;

// The epoll tag of the listener; a connection's is its slot's index and
// generation.
constexpr uint64_t kListenerTag = ~uint64_t{0};

// A slot's state: its generation, then two bits of ownership.
constexpr uint64_t kIdle = 0;   // nobody serves the connection
constexpr uint64_t kOwned = 1;  // a thread serves it
constexpr uint64_t kMore = 2;   // ... and another event came meanwhile
constexpr uint64_t kFree = 3;   // no connection

constexpr uint64_t stateOf(uint64_t generation, uint64_t ownership) {
    return generation << 2 | ownership;
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

uint32_t eventsFor(bool writing) {
    return EPOLLIN | EPOLLRDHUP | EPOLLET | (writing ? uint32_t{EPOLLOUT} : 0u);
}

}  // namespace

ConnectionBounds connectionBounds(rlim_t descriptors) {
    const size_t reserved = std::min<rlim_t>(kReservedDescriptors, descriptors / 2);
    const size_t total = std::clamp<rlim_t>(descriptors - reserved, 1, kMaxAcceptedConnections);
    const size_t perPeer = std::min(
            total,
            std::clamp(total / kLockoutProcesses, kMinConnectionsPerPeer, kMaxConnectionsPerPeer));
    const size_t dataPerPeer = std::clamp<rlim_t>(descriptors / 8, 1, kMaxDataConnectionsPerPeer);
    return ConnectionBounds{reserved, total, perPeer, dataPerPeer};
}

status_t SocketServer::start(unique_fd listener, size_t threads) {
    mBounds = connectionBounds(descriptorLimit());
    mThreads = std::max<size_t>(threads, 1);
    unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.ok()) {
        return NO_MEMORY;
    }
    setNonBlocking(listener.get());
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListenerTag;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0) {
        return NO_MEMORY;
    }
    MutexLock guard(mLock);
    mSlots = std::make_unique<Slot[]>(mBounds.total);
    for (size_t i = mBounds.total; i-- > 0;) {
        mSlots[i].state.store(stateOf(0, kFree), std::memory_order_relaxed);
        mFreeSlots.push_back(static_cast<uint32_t>(i));
    }
    mSpare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    mEpoll = std::move(epoll);
    mListener = std::move(listener);
    ALOGD("serving with up to %zu binder threads (and %zu in reserve); at most %zu connections, "
          "%zu from one process",
          mThreads, kReserveThreads, mBounds.total, mBounds.perPeer);
    if (!startThread(false)) {
        return NO_MEMORY;
    }
    try {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "HwBinderSweep");
            sweepLoop();
        }).detach();
    } catch (const std::system_error&) {
        return NO_MEMORY;
    }
    return OK;
}

bool SocketServer::startThread(bool reserve) {
    try {
        // The server lives as long as the process, and so do its threads.
        std::thread([this, reserve] {
            nameBinderThread();
            serveLoop(reserve);
        }).detach();
    } catch (const std::system_error&) {
        ALOGE("cannot start a binder thread");
        return false;
    }
    (reserve ? mReserves : mRunning) += 1;
    return true;
}

void SocketServer::growLocked() {
    if (mWaiting.load() != 0 || mReservesWaiting.load() != 0) {
        return;
    }
    if (mRunning < mThreads) {
        startThread(false);
    } else if (mReservesAsleep > 0) {
        mNoneWaiting.notify_one();
    } else if (mReserves < kReserveThreads) {
        startThread(true);
    }
}

void SocketServer::serveLoop(bool reserve) {
    std::atomic<size_t>& waiting = reserve ? mReservesWaiting : mWaiting;
    for (;;) {
        if (reserve) {
            UniqueLock lock(mLock);
            if (mWaiting.load() != 0) {
                ++mReservesAsleep;
                lock.wait(mNoneWaiting, [this] { return mWaiting.load() == 0; });
                --mReservesAsleep;
            }
        }
        ++waiting;
        epoll_event event{};
        const int ready = epoll_wait(mEpoll.get(), &event, 1, reserve ? kReserveWaitMillis : -1);
        --waiting;
        if (ready != 1) {
            continue;
        }
        if (mWaiting.load() == 0 && mReservesWaiting.load() == 0) {
            // Every thread is busy now: one more waits, so that the next
            // call (perhaps one nested in the calls running) is read.
            MutexLock guard(mLock);
            growLocked();
        }
        if (event.data.u64 == kListenerTag) {
            acceptReady();
        } else {
            serve(event.data.u64, event.events, !reserve);
        }
    }
}

void SocketServer::acceptReady() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        unique_fd fd;
        status_t err = acceptUnix(mListener.get(), &fd);
        if (err == NO_MEMORY && mSpare.ok()) {
            // Out of descriptors: take the connection with the spare one, to
            // turn it away rather than leave it waiting.
            mSpare.reset();
            if (acceptUnix(mListener.get(), &fd) == OK) {
                ALOGD("refused a connection: out of descriptors");
                // Best effort: closing the connection refuses it anyway.
                (void)sendRefusal(fd.get(), mRuntime->token());
                fd.reset();
            }
            mSpare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
            break;
        }
        if (err == DEAD_OBJECT) {
            continue;  // the peer gave up before we took the connection
        }
        if (err == NO_MEMORY) {
            // Not even the spare one: give the connections time to end
            // rather than take the listener's event again at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(kOutOfDescriptorsMillis));
            break;
        }
        if (err != OK) {
            break;  // none left (or none to take now)
        }
        admit(std::move(fd));
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListenerTag;
    epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, mListener.get(), &event);
}

void SocketServer::admit(unique_fd fd) {
    PeerCred cred{};
    if (peerCredentials(fd.get(), &cred) != OK) {
        return;
    }
    uint32_t index = 0;
    ServedConnection* raw = nullptr;
    {
        // Counted by process, from before HELLO: a process that shows many
        // tokens, or none, still gets only its share.
        MutexLock guard(mLock);
        size_t& fromPeer = mFromPeer[cred.pid];
        if (mConnections.size() >= mBounds.total || fromPeer >= mBounds.perPeer) {
            ALOGD("refused a connection of pid %d: too many connections (%s)", cred.pid,
                  fromPeer >= mBounds.perPeer ? "this process" : "all processes");
            if (fromPeer == 0) {
                mFromPeer.erase(cred.pid);
            }
            // Best effort, as above.
            (void)sendRefusal(fd.get(), mRuntime->token());
            return;
        }
        // Blocking, for the one read that waits for the next call; every
        // other read and write passes MSG_DONTWAIT but HELLO's answer, the
        // first bytes sent, which an empty buffer takes at once.
        if (setSocketTimeouts(fd.get(), kSendTimeoutMillis, kStayMillis) != OK) {
            return;
        }
        auto connection = std::make_shared<ServedConnection>(this, mRuntime, std::move(fd), cred);
        raw = connection.get();
        ++fromPeer;
        index = mFreeSlots.back();
        mFreeSlots.pop_back();
        mConnections.emplace(index, std::move(connection));
    }
    Slot& slot = mSlots[index];
    const uint64_t generation = slot.state.load(std::memory_order_relaxed) >> 2;
    slot.connection = raw;
    slot.writing = false;
    // Published to the thread that gets its first event.
    slot.state.store(stateOf(generation, kIdle), std::memory_order_release);
    epoll_event event{};
    event.events = eventsFor(false);
    event.data.u64 = generation << 32 | index;
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, raw->fd(), &event) != 0) {
        uint64_t idle = stateOf(generation, kIdle);
        if (slot.state.compare_exchange_strong(idle, stateOf(generation, kOwned))) {
            close(index, generation);
        }
    }
}

void SocketServer::serve(uint64_t tag, uint32_t events, bool mayStay) {
    const uint32_t index = static_cast<uint32_t>(tag);
    const uint64_t generation = tag >> 32;
    Slot& slot = mSlots[index];
    // Taken by one thread at a time; an event that comes meanwhile tells
    // that thread to look again.
    uint64_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if (state >> 2 != generation) {
            return;  // an event of a connection closed since
        }
        const uint64_t ownership = state & 3;
        if (ownership == kIdle) {
            if (slot.state.compare_exchange_weak(state, stateOf(generation, kOwned),
                                                 std::memory_order_acquire)) {
                break;
            }
        } else if (ownership == kOwned) {
            if (slot.state.compare_exchange_weak(state, stateOf(generation, kMore),
                                                 std::memory_order_acq_rel)) {
                return;
            }
        } else {
            return;
        }
    }
    ServedConnection* connection = slot.connection;
    // Events that came while another thread served are not known here: they
    // may have announced the end.
    bool hangup = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool staying = false;
    for (;;) {
        using Next = ServedConnection::Next;
        const Next next = staying ? connection->awaitMessage() : connection->onEvent(hangup);
        hangup = true;
        if (next == Next::kClose) {
            close(index, generation);
            return;
        }
        // A caller that calls again soon is read by the thread that served
        // it, in one blocking read, as long as another binder thread waits
        // on the set for everyone else.
        const bool stay = mayStay && next == Next::kRead && connection->awaitsCalls() &&
                          mWaiting.load(std::memory_order_relaxed) != 0;
        // Writability matters only while something waits to be written.
        const bool writing = next == Next::kWrite;
        if (stay != staying || (!stay && writing != slot.writing)) {
            // While a thread stays, the connection's events would only wake
            // another one; back on the set, whatever came meanwhile is
            // announced at once.
            epoll_event event{};
            event.events = stay ? uint32_t{EPOLLET} : eventsFor(writing);
            event.data.u64 = tag;
            if (epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, connection->fd(), &event) != 0) {
                close(index, generation);
                return;
            }
            staying = stay;
            slot.writing = !stay && writing;
        }
        if (staying) {
            continue;
        }
        uint64_t owned = stateOf(generation, kOwned);
        if (slot.state.compare_exchange_strong(owned, stateOf(generation, kIdle),
                                               std::memory_order_release,
                                               std::memory_order_acquire)) {
            return;
        }
        slot.state.store(stateOf(generation, kOwned), std::memory_order_relaxed);
    }
}

void SocketServer::close(uint32_t index, uint64_t generation) {
    Slot& slot = mSlots[index];
    std::shared_ptr<ServedConnection> owned;
    {
        MutexLock guard(mLock);
        auto it = mConnections.find(index);
        owned = std::move(it->second);
        mConnections.erase(it);
        auto fromPeer = mFromPeer.find(owned->pid());
        if (--fromPeer->second == 0) {
            mFromPeer.erase(fromPeer);
        }
    }
    epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, owned->fd(), nullptr);
    // Events still on their way to other threads carry the old generation.
    slot.connection = nullptr;
    slot.state.store(stateOf(generation + 1, kFree), std::memory_order_release);
    owned.reset();  // its descriptor closes here, outside the lock
    MutexLock guard(mLock);
    mFreeSlots.push_back(index);
}

void SocketServer::sweepLoop() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSweepMillis));
        const int64_t now = ServedConnection::Clock::now().time_since_epoch().count();
        MutexLock guard(mLock);
        for (const auto& [index, connection] : mConnections) {
            const int64_t deadline = connection->deadline();
            if (deadline != 0 && deadline < now) {
                ALOGD("timed out a connection of pid %d", connection->pid());
                // Its owner sees the end and closes it.
                shutdown(connection->fd(), SHUT_RDWR);
            }
        }
    }
}

std::vector<std::pair<pid_t, size_t>> SocketServer::acceptedByPeer() {
    std::vector<std::pair<pid_t, size_t>> byPeer;
    {
        MutexLock guard(mLock);
        byPeer.assign(mFromPeer.begin(), mFromPeer.end());
    }
    std::sort(byPeer.begin(), byPeer.end());
    return byPeer;
}

size_t SocketServer::threadCount() {
    MutexLock guard(mLock);
    return mRunning + mReserves;
}

bool SocketServer::holdQueued(pid_t pid, size_t bytes) {
    MutexLock guard(mLock);
    size_t& queued = mQueuedByPeer[pid];
    if (queued + bytes > kMaxQueuedBytesPerPeer) {
        if (queued == 0) {
            mQueuedByPeer.erase(pid);
        }
        return false;
    }
    queued += bytes;
    return true;
}

void SocketServer::releaseQueued(pid_t pid, size_t bytes) {
    if (bytes == 0) {
        return;
    }
    MutexLock guard(mLock);
    auto it = mQueuedByPeer.find(pid);
    if (it == mQueuedByPeer.end()) {
        return;
    }
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) {
        mQueuedByPeer.erase(it);
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

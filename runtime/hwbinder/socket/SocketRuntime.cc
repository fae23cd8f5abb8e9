#define LOG_TAG "hwbinder"

#include "SocketRuntime.h"

#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ThreadPool.h"
#include "WireMessage.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {

using android::base::MutexLock;
using android::base::ReaderLock;
using android::base::unique_fd;

namespace {

// Whether the peer has closed every one of `fds` (a process that is gone),
// though they have not been cleaned up yet.
bool allEnded(const std::unordered_set<int>& fds) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (int fd : fds) {
        polled.push_back(pollfd{fd, POLLRDHUP, 0});
    }
    if (poll(polled.data(), polled.size(), 0) < 0) {
        return false;
    }
    return std::all_of(polled.begin(), polled.end(), [](const pollfd& p) {
        return (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    });
}

// Repeats until getrandom delivers all eight bytes and they are not zero. An interrupted or short
// read is thrown away whole.
uint64_t randomNonZero() {
    uint64_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof(value), 0) != sizeof(value)) {
            value = 0;
        }
    }
    return value;
}

// Removes this process's socket file when the process ends normally (not
// in a forked child, whose exit must leave its parent's file alone).
class EndpointFile {
  public:
    ~EndpointFile() {
        MutexLock guard(mLock);
        if (!mPath.empty() && mOwner == getpid()) {
            unlink(mPath.c_str());
        }
    }
    void set(const std::string& path) {
        MutexLock guard(mLock);
        mPath = path;
        mOwner = getpid();
    }

  private:
    android::base::Mutex mLock;
    std::string mPath GUARDED_BY(mLock);
    pid_t mOwner GUARDED_BY(mLock) = 0;
};

EndpointFile gEndpointFile;

}  // namespace

// Deliberately not destroyed: the detached threads started by startThread keep using the object
// until the process ends.
SocketRuntime& SocketRuntime::self() {
    static SocketRuntime* const runtime = new SocketRuntime;
    return *runtime;
}

uint64_t SocketRuntime::token() {
    MutexLock guard(mTokenLock);
    if (!mTokenChosen) {
        mToken = randomNonZero();
        mTokenChosen = true;
    }
    return mToken;
}

// Maps a token to a socket path; token 0 gives the service manager's path. Token 0x2a gives the
// name /p-000000000000002a.sock in the runtime directory: 24 characters and the terminator, within
// the 32 of the buffer.
status_t SocketRuntime::endpoint(uint64_t token, std::string* path) {
    status_t err = OK;
    if (token == 0) {
        *path = servicemanagerSocketPath(&err);
        return err;
    }
    const std::string dir = runtimeDir(&err);
    if (err != OK) {
        return err;
    }
    char name[32];
    snprintf(name, sizeof(name), "/p-%016" PRIx64 ".sock", token);
    *path = dir + name;
    return OK;
}

// The thread reads name after this call may have returned, so it must point to a string that lives
// on, such as a literal. Linux limits thread names to 15 characters.
status_t SocketRuntime::startThread(const char* name, void (SocketRuntime::*loop)()) {
    try {
        std::thread thread([this, loop, name] {
            pthread_setname_np(pthread_self(), name);
            (this->*loop)();
        });
        // The runtime lives as long as the process, and so do its threads.
        thread.detach();
    } catch (const std::system_error&) {
        return NO_MEMORY;
    }
    return OK;
}

status_t SocketRuntime::ensureListening() {
    MutexLock guard(mListenLock);
    if (mListening) {
        return OK;
    }
    std::string path;
    if (status_t err = endpoint(token(), &path); err != OK) {
        return err;
    }
    unique_fd listener;
    if (status_t err = listenUnix(path, &listener); err != OK) {
        return err;
    }
    return startServingLocked(std::move(listener), path);
}

// Needs mListenLock held by the caller and a listener already bound to path. mListening is set
// only once the server has started; if that fails, the socket file is removed and forgotten again.
status_t SocketRuntime::startServingLocked(unique_fd listener, const std::string& path) {
    gEndpointFile.set(path);
    // Killed processes leave their endpoints behind; whoever serves next in
    // the directory clears them.
    if (std::string dir = runtimeDir(nullptr); !dir.empty()) {
        removeStaleEndpoints(dir);
    }
    if (status_t err = mServer.start(std::move(listener), binderThreadPool().maxThreads());
        err != OK) {
        ALOGE("cannot serve: %s", statusToString(err).c_str());
        unlink(path.c_str());
        gEndpointFile.set(std::string());
        return err;
    }
    mListening = true;
    return OK;
}

status_t SocketRuntime::admit(uint64_t token, pid_t pid, int fd, bool control) {
    {
        // A token is the process that listens on its endpoint.
        MutexLock guard(mPeersLock);
        auto known = mPeers.find(token);
        if ((known != mPeers.end() && known->second->pid() != 0 && known->second->pid() != pid) ||
            mBuried.count({token, pid}) != 0) {
            ALOGD("refused a connection of pid %d: token %016" PRIx64 " is not its own", pid,
                  token);
            return PERMISSION_DENIED;
        }
    }
    MutexLock guard(mClientsLock);
    // A token stays with the process that first presented it while that one
    // is there. One whose every connection has ended is gone (a killed
    // service manager whose connections are not cleaned up yet): it keeps
    // the token from nobody, and its connections count against its own
    // share, not the new process's.
    for (auto it = firstClientOf(token); it != mClients.end() && it->first.first == token; ++it) {
        if (it->first.second != pid && !allEnded(it->second.fds)) {
            ALOGD("refused a connection of pid %d: token %016" PRIx64 " is pid %d's", pid, token,
                  it->first.second);
            return PERMISSION_DENIED;
        }
    }
    Client& client = mClients[{token, pid}];
    if (client.fds.size() >= kMaxConnectionsPerPeer) {
        ALOGD("refused a connection of pid %d: too many connections (this token)", pid);
        if (client.fds.empty()) {
            mClients.erase({token, pid});
        }
        return WOULD_BLOCK;
    }
    client.fds.insert(fd);
    client.controls += control ? 1 : 0;
    ALOGV("accepted a %s connection of pid %d", control ? "control" : "data", pid);
    return OK;
}

SocketRuntime::Clients::iterator SocketRuntime::firstClientOf(uint64_t token) {
    return mClients.lower_bound({token, std::numeric_limits<pid_t>::min()});
}

void SocketRuntime::leave(uint64_t token, pid_t pid, int fd, bool control) {
    bool lastControl = false;
    {
        MutexLock guard(mClientsLock);
        auto it = mClients.find({token, pid});
        if (it == mClients.end()) {
            return;
        }
        Client& client = it->second;
        client.fds.erase(fd);
        if (control) {
            lastControl = --client.controls == 0;
        }
        if (client.fds.empty()) {
            mClients.erase(it);
        }
        // References are counted by token: while another process of the
        // token is admitted (a restarted service manager), they may be its.
        for (auto other = firstClientOf(token);
             lastControl && other != mClients.end() && other->first.first == token; ++other) {
            lastControl = other->second.controls == 0;
        }
    }
    if (lastControl) {
        dropHolder(token);
    }
}

status_t SocketRuntime::exportLocal(const sp<BHwBinder>& binder, uint64_t holder, uint64_t* node) {
    if (status_t err = ensureListening(); err != OK) {
        return err;
    }
    MutexLock guard(mExportsLock);
    auto known = mNodes.find(binder.get());
    if (known != mNodes.end()) {
        *node = known->second;
    } else {
        do {
            *node = randomNonZero();
        } while (mExports.count(*node) != 0);
        mExports[*node].binder = binder;
        mNodes[binder.get()] = *node;
    }
    ++mExports[*node].holders[holder];
    return OK;
}

bool SocketRuntime::acquireExport(uint64_t node, uint64_t holder) {
    MutexLock guard(mExportsLock);
    auto it = mExports.find(node);
    if (it == mExports.end()) {
        return false;
    }
    ++it->second.holders[holder];
    return true;
}

void SocketRuntime::releaseExport(uint64_t node, uint64_t holder, uint64_t count) {
    sp<BHwBinder> released;
    {
        MutexLock guard(mExportsLock);
        auto it = mExports.find(node);
        if (it == mExports.end()) {
            return;
        }
        Export& entry = it->second;
        auto held = entry.holders.find(holder);
        if (held == entry.holders.end()) {
            return;
        }
        // A peer cannot give back more than it holds.
        held->second -= std::min(count, held->second);
        if (held->second == 0) {
            entry.holders.erase(held);
        }
        if (entry.holders.empty() && !entry.permanent) {
            released = std::move(entry.binder);
            mNodes.erase(released.get());
            mExports.erase(it);
            ++mExportsVersion;
        }
    }
    // The object may be destroyed here, outside the lock.
}

void SocketRuntime::dropHolder(uint64_t holder) {
    std::vector<sp<BHwBinder>> released;
    {
        MutexLock guard(mExportsLock);
        for (auto it = mExports.begin(); it != mExports.end();) {
            Export& entry = it->second;
            entry.holders.erase(holder);
            if (entry.holders.empty() && !entry.permanent) {
                mNodes.erase(entry.binder.get());
                released.push_back(std::move(entry.binder));
                it = mExports.erase(it);
                ++mExportsVersion;
            } else {
                ++it;
            }
        }
    }
}

sp<BHwBinder> SocketRuntime::findExport(uint64_t node) {
    ReaderLock guard(mExportsLock);
    auto it = mExports.find(node);
    return it != mExports.end() ? it->second.binder : nullptr;
}

sp<BHwBinder> SocketRuntime::findExport(uint64_t node, ExportCache* cache) {
    if (cache->node == node && cache->version == mExportsVersion.load()) {
        // The object may be given up between the look at the version and the
        // promotion: only a version still unchanged after the promotion says
        // that it was exported while we held it. One destroyed meanwhile
        // does not promote.
        sp<BHwBinder> binder = cache->binder.promote();
        if (binder != nullptr && cache->version == mExportsVersion.load()) {
            return binder;
        }
    }
    ReaderLock guard(mExportsLock);
    auto it = mExports.find(node);
    if (it == mExports.end()) {
        return nullptr;
    }
    // Stable under the lock: it moves only under the exclusive one.
    cache->version = mExportsVersion.load(std::memory_order_relaxed);
    cache->node = node;
    cache->binder = it->second.binder;
    return it->second.binder;
}

status_t SocketRuntime::peer(uint64_t token, sp<SocketPeer>* out, status_t* connected) {
    const uint64_t own = this->token();
    if (token == own) {
        return BAD_VALUE;
    }
    sp<SocketPeer> peer;
    {
        MutexLock guard(mPeersLock);
        auto it = mPeers.find(token);
        if (it != mPeers.end() && !it->second->isDead()) {
            peer = it->second;
        } else {
            std::string path;
            if (status_t err = endpoint(token, &path); err != OK) {
                return err;
            }
            peer = new SocketPeer(token, std::move(path));
            mPeers[token] = peer;
        }
    }
    CallDeadline deadline = CallDeadline::forCall();
    const status_t err = peer->connect(own, &deadline);
    if (connected != nullptr) {
        *connected = err;
    }
    if (err != OK && peer->isDead()) {
        MutexLock guard(mPeersLock);
        auto it = mPeers.find(token);
        if (it != mPeers.end() && it->second == peer) {
            mPeers.erase(it);
        }
    }
    *out = std::move(peer);
    return OK;
}

bool SocketRuntime::isBuried(uint64_t token, pid_t pid) {
    MutexLock guard(mPeersLock);
    return mBuried.count({token, pid}) != 0;
}

void SocketRuntime::peerDied(const sp<SocketPeer>& peer) {
    peer->die();
    {
        MutexLock guard(mPeersLock);
        auto it = mPeers.find(peer->token());
        if (it != mPeers.end() && it->second == peer) {
            mPeers.erase(it);
        }
        // Should the process live on, talking to it again could not tell its
        // old references from new ones.
        mBuried.insert({peer->token(), peer->pid()});
    }
    {
        // The connection threads close them as they see them end.
        MutexLock guard(mClientsLock);
        auto it = mClients.find({peer->token(), peer->pid()});
        if (it != mClients.end()) {
            for (int fd : it->second.fds) {
                shutdown(fd, SHUT_RDWR);
            }
        }
    }
    dropHolder(peer->token());
}

status_t SocketRuntime::watch(const sp<SocketPeer>& peer) {
    MutexLock guard(mWatchLock);
    if (!mEpoll.ok()) {
        unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
        if (!epoll.ok()) {
            return NO_MEMORY;
        }
        mEpoll = std::move(epoll);
        if (status_t err = startThread("HwBinderDeath", &SocketRuntime::watchLoop); err != OK) {
            mEpoll.reset();
            return err;
        }
    }
    const int fd = peer->controlFd();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        return NO_MEMORY;
    }
    mWatched[fd] = peer;
    return OK;
}

void SocketRuntime::watchLoop() {
    int epoll;
    {
        MutexLock guard(mWatchLock);
        epoll = mEpoll.get();
    }
    for (;;) {
        epoll_event events[16];
        const int count = epoll_wait(epoll, events, 16, -1);
        for (int i = 0; i < count; ++i) {
            sp<SocketPeer> peer;
            {
                MutexLock guard(mWatchLock);
                auto it = mWatched.find(events[i].data.fd);
                if (it == mWatched.end()) {
                    continue;
                }
                peer = std::move(it->second);
                mWatched.erase(it);
                epoll_ctl(epoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            }
            // The peer never writes on its control connection: anything
            // readable there is its end (or a violation, which ends it too).
            peerDied(peer);
        }
    }
}

std::vector<std::pair<pid_t, size_t>> SocketRuntime::acceptedConnectionsByPeer() {
    return mServer.acceptedByPeer();
}

size_t SocketRuntime::servingThreadCount() {
    return mServer.threadCount();
}

sp<IBinder> SocketRuntime::contextObject() {
    {
        MutexLock guard(mExportsLock);
        if (mContextObject != nullptr) {
            return mContextObject;
        }
    }
    MutexLock guard(mContextLock);
    if (mContextProxy != nullptr && !mContextProxy->isDead()) {
        return mContextProxy;
    }
    mContextProxy.clear();
    sp<SocketPeer> manager;
    if (peer(0, &manager) != OK || manager->isDead()) {
        return nullptr;
    }
    sp<BpHwBinder> proxy = manager->proxy(0, 0);
    if (proxy->isDead()) {
        return nullptr;
    }
    mContextProxy = proxy;
    return proxy;
}

status_t SocketRuntime::becomeContextManager(const sp<IBinder>& object) {
    BHwBinder* local = object != nullptr ? object->localBinder() : nullptr;
    if (local == nullptr) {
        return BAD_VALUE;
    }
    MutexLock listening(mListenLock);
    {
        MutexLock guard(mExportsLock);
        if (mContextObject != nullptr) {
            return ALREADY_EXISTS;
        }
    }
    unique_fd listener;
    std::string path;
    {
        MutexLock guard(mTokenLock);
        // Peers may already know this process by another token.
        if (mTokenChosen && mToken != 0) {
            return INVALID_OPERATION;
        }
        status_t err = OK;
        path = servicemanagerSocketPath(&err);
        if (err != OK || (err = listenUnix(path, &listener)) != OK) {
            return err;
        }
        mTokenChosen = true;
        mToken = 0;
    }
    {
        MutexLock guard(mExportsLock);
        mContextObject = local;
        Export& entry = mExports[0];
        entry.binder = local;
        entry.permanent = true;
        mNodes[local] = 0;
    }
    return startServingLocked(std::move(listener), path);
}

}  // namespace details
}  // namespace hardware
}  // namespace android

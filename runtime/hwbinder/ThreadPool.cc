#define LOG_TAG "hwbinder"

#include "ThreadPool.h"

#include <log/log.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <utility>

namespace android {
namespace hardware {
namespace details {

using android::base::MutexLock;
using android::base::UniqueLock;

namespace {

// Numbers the binder threads of the whole process, as their names show.
std::atomic<unsigned> gNextThreadNumber{1};

void nameThisThread(unsigned number) {
    // With pid 1234, number 12 gives 16 characters, so the thread shows as "HwBinder:1234_1".
    std::string name = "HwBinder:" + std::to_string(getpid()) + "_" + std::to_string(number);
    // The kernel keeps 15 characters and refuses longer names.
    name.resize(std::min<size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

void nameBinderThread() {
    nameThisThread(gNextThreadNumber.fetch_add(1, std::memory_order_relaxed));
}

BinderThreadPool::BinderThreadPool() = default;

BinderThreadPool::~BinderThreadPool() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        UniqueLock lock(mLock);
        for (const std::thread& thread : mThreads) {
            LOG_ALWAYS_FATAL_IF(thread.get_id() == std::this_thread::get_id(),
                                "BinderThreadPool destroyed by one of its own threads");
        }
        mShutdown = true;
        mStopped = true;
        dropped.swap(mTasks);
        mWork.notify_all();
        lock.wait(mJoinerLeft, [this]() REQUIRES(mLock) { return mJoined == 0; });
        threads.swap(mThreads);
    }
    // The dropped tasks' captures go here, outside the lock.
    dropped.clear();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

status_t BinderThreadPool::configure(size_t maxThreads, bool callerJoins) {
    if (maxThreads == 0) {
        return BAD_VALUE;
    }
    MutexLock guard(mLock);
    if (mStarted) {
        return INVALID_OPERATION;
    }
    mMaxThreads = maxThreads;
    mCallerJoins = callerJoins;
    return OK;
}

size_t BinderThreadPool::maxThreads() const {
    MutexLock guard(mLock);
    return mMaxThreads;
}

size_t BinderThreadPool::threadCount() const {
    MutexLock guard(mLock);
    return mThreads.size() + mJoined;
}

void BinderThreadPool::start() {
    MutexLock guard(mLock);
    if (mStarted) {
        return;
    }
    mStarted = true;
    if (mThreads.size() < ownThreadLimitLocked()) {
        spawnLocked();
    }
}

void BinderThreadPool::execute(std::function<void()> task) {
    MutexLock guard(mLock);
    if (mShutdown) {
        return;
    }
    mTasks.push_back(std::move(task));
    // Idle threads each take one queued task; make a thread when the queue
    // holds more than they will take.
    if (mTasks.size() > mIdle && mThreads.size() < ownThreadLimitLocked()) {
        spawnLocked();
    }
    mWork.notify_one();
}

void BinderThreadPool::join() {
    UniqueLock lock(mLock);
    ++mJoined;
    serve(lock, [this]() REQUIRES(mLock) { return mStopped; });
    --mJoined;
    mJoinerLeft.notify_all();
}

void BinderThreadPool::stop() {
    MutexLock guard(mLock);
    mStopped = true;
    mWork.notify_all();
}

size_t BinderThreadPool::ownThreadLimitLocked() const {
    // configure() refuses 0, so this cannot wrap. A limit of 1 with a joining caller gives 0:
    // tasks then wait for join().
    return mCallerJoins ? mMaxThreads - 1 : mMaxThreads;
}

void BinderThreadPool::spawnLocked() {
    const unsigned number = gNextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    try {
        mThreads.emplace_back([this, number] {
            nameThisThread(number);
            UniqueLock lock(mLock);
            serve(lock, [this]() REQUIRES(mLock) { return mShutdown; });
        });
    } catch (const std::system_error& e) {
        // The task stays queued for a thread that exists or comes later.
        ALOGE("cannot start binder thread %u: %s", number, e.what());
    }
}

void BinderThreadPool::serve(UniqueLock& lock, const std::function<bool()>& done) {
    for (;;) {
        ++mIdle;
        lock.wait(mWork, [this, &done]() REQUIRES(mLock) { return done() || !mTasks.empty(); });
        --mIdle;
        if (done()) {
            return;
        }
        std::function<void()> task = std::move(mTasks.front());
        mTasks.pop_front();
        lock.unlocked([&task] {
            task();
            // The task's captures go before the lock is taken again.
            task = nullptr;
        });
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

#include <android-base/thread_annotations.h>
#include <utils/Errors.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {

// The binder threads of a process that run in-process work (the loopback
// transport's), and the limit the process configured for its binder threads.
//
// - execute(task) runs the task on a binder thread: an idle one, else a new
//   one while the pool has fewer than its limit, else the next one to become
//   free. Tasks start in the order given. The pool's threads never end on
//   their own; they are named "HwBinder:<pid>_<n>" (cut to the 15 characters
//   the kernel keeps).
// - The socket transport's server runs binder threads of its own (up to
//   maxThreads(), see SocketServer.h), named as the pool's (nameBinderThread).
// - join() makes the calling thread a binder thread too (it runs tasks) until
//   stop(); stop() ends every join(), those running and those to come, while
//   the pool's own threads keep serving whatever is still in flight.
//
// The limit counts the threads that call join() when callerJoins is set:
// the pool then makes one thread fewer of its own.
class BinderThreadPool {
  public:
    static constexpr size_t kDefaultMaxThreads = 15;

    BinderThreadPool();
    // Ends every join(), drops the tasks still queued, waits for the running
    // ones and ends the threads. Must not run on one of the pool's threads.
    ~BinderThreadPool();
    BinderThreadPool(const BinderThreadPool&) = delete;
    BinderThreadPool& operator=(const BinderThreadPool&) = delete;

    // Sets the limit. BAD_VALUE for 0, INVALID_OPERATION once started.
    // Threads already made stay.
    [[nodiscard]] status_t configure(size_t maxThreads, bool callerJoins);
    size_t maxThreads() const;
    // The threads that run tasks now: the pool's own and those in join().
    size_t threadCount() const;
    // Starts the pool's first thread (when the limit leaves room for one);
    // later calls do nothing.
    void start();

    void execute(std::function<void()> task);

    void join();
    void stop();

  private:
    // Threads the pool may make of its own.
    size_t ownThreadLimitLocked() const REQUIRES(mLock);
    void spawnLocked() REQUIRES(mLock);
    // A thread's loop: runs tasks until `done` says to leave. `lock` holds
    // mLock but while a task runs.
    void serve(android::base::UniqueLock& lock, const std::function<bool()>& done) REQUIRES(mLock);

    // Guards every field below; taken alone (a task runs without it).
    mutable android::base::Mutex mLock;
    std::condition_variable mWork;        // a task was queued, or threads must leave
    std::condition_variable mJoinerLeft;  // a join() returned
    std::deque<std::function<void()>> mTasks GUARDED_BY(mLock);
    std::vector<std::thread> mThreads GUARDED_BY(mLock);
    size_t mIdle GUARDED_BY(mLock) = 0;  // threads waiting for a task, joined ones included
    size_t mJoined GUARDED_BY(mLock) = 0;
    size_t mMaxThreads GUARDED_BY(mLock) = kDefaultMaxThreads;
    bool mCallerJoins GUARDED_BY(mLock) = false;
    bool mStarted GUARDED_BY(mLock) = false;
    bool mStopped GUARDED_BY(mLock) = false;
    bool mShutdown GUARDED_BY(mLock) = false;
};

// Names the calling thread as the next binder thread of the process
// ("HwBinder:<pid>_<n>"), for binder threads that transports run themselves.
void nameBinderThread();

// The process's pool, which ProcessState configures and starts. Never
// destroyed (see ProcessState.cc).
BinderThreadPool& binderThreadPool();

}  // namespace details
}  // namespace hardware
}  // namespace android

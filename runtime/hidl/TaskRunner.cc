#include <hidl/TaskRunner.h>

#include <android-base/thread_annotations.h>

#include <utility>

namespace android {
namespace hardware {
namespace details {

// Shared by the runner and its worker, so that a worker left running by a
// runner destroyed from inside a task still has its state.
struct TaskRunner::Queue {
    android::base::Mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks GUARDED_BY(lock);
    size_t limit GUARDED_BY(lock) = 0;
    bool started GUARDED_BY(lock) = false;
    bool stopping GUARDED_BY(lock) = false;
    // Set by start() under the lock; the runner's destructor, the last to
    // use it, reads it without.
    std::thread worker;

    // The worker's loop: runs tasks in order until the runner stops.
    void run();
};

TaskRunner::TaskRunner() : mQueue(std::make_shared<Queue>()) {}

TaskRunner::~TaskRunner() {
    std::deque<std::function<void()>> dropped;
    {
        android::base::MutexLock guard(mQueue->lock);
        mQueue->stopping = true;
        dropped.swap(mQueue->tasks);
    }
    mQueue->wake.notify_all();
    // The dropped tasks' captures are released here, outside the lock.
    dropped.clear();
    if (!mQueue->worker.joinable()) {
        return;
    }
    if (mQueue->worker.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own tasks: the worker ends after that task.
        mQueue->worker.detach();
    } else {
        mQueue->worker.join();
    }
}

void TaskRunner::start(size_t limit) {
    android::base::MutexLock guard(mQueue->lock);
    if (mQueue->started) {
        return;
    }
    mQueue->started = true;
    mQueue->limit = limit;
    std::shared_ptr<Queue> queue = mQueue;
    mQueue->worker = std::thread([queue] { queue->run(); });
}

bool TaskRunner::push(const std::function<void()>& task) {
    {
        android::base::MutexLock guard(mQueue->lock);
        if (!mQueue->started || mQueue->stopping || mQueue->tasks.size() >= mQueue->limit) {
            return false;
        }
        mQueue->tasks.push_back(task);
    }
    mQueue->wake.notify_one();
    return true;
}

void TaskRunner::Queue::run() {
    for (;;) {
        std::function<void()> task;
        {
            android::base::UniqueLock guard(lock);
            guard.wait(wake, [this]() REQUIRES(lock) { return stopping || !tasks.empty(); });
            if (stopping) {
                return;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

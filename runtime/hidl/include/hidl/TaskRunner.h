#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace android {
namespace hardware {
namespace details {

// Runs queued tasks one after another on a worker thread of its own.
class TaskRunner {
  public:
    TaskRunner();
    // Drops the tasks still queued without running them, and stops the
    // worker (after the task it is running, if any).
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the worker; at most `limit` tasks wait in the queue.
    void start(size_t limit);
    // Queues a task; false when the queue is full or the runner not started.
    bool push(const std::function<void()>& task);

  private:
    struct Queue;
    std::shared_ptr<Queue> mQueue;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

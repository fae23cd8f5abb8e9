#include <hidl/TaskRunner.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

// Generous bound for "this happens at all"; a hang shows up as a failure
// instead of a stuck test.
constexpr std::chrono::seconds kEventually{30};

// A one-shot signal shared with tasks by value, so a task may still touch it
// after the test has moved on.
class Signal {
  public:
    void set() {
        std::lock_guard<std::mutex> guard(mLock);
        mSet = true;
        mWake.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(mLock);
        return mWake.wait_for(guard, kEventually, [this] { return mSet; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSet;
    }

  private:
    std::mutex mLock;
    std::condition_variable mWake;
    bool mSet = false;
};

// Runs `onDestroy` when the last copy of the task holding it goes away.
struct DestroyNotice {
    std::shared_ptr<Signal> onDestroy;
    ~DestroyNotice() { onDestroy->set(); }
};

// Occupies the worker until `release` is set; `running` tells it started.
std::function<void()> blocker(std::shared_ptr<Signal> running, std::shared_ptr<Signal> release) {
    return [running, release] {
        running->set();
        release->wait();
    };
}

TEST(TaskRunnerTest, PushBeforeStartIsRefused) {
    TaskRunner runner;
    EXPECT_FALSE(runner.push([] {}));
}

TEST(TaskRunnerTest, RunsTasksInPushOrder) {
    TaskRunner runner;
    runner.start(100);
    auto order = std::make_shared<std::vector<int>>();
    auto done = std::make_shared<Signal>();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(runner.push([order, i] { order->push_back(i); }));
    }
    ASSERT_TRUE(runner.push([done] { done->set(); }));
    ASSERT_TRUE(done->wait());
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(*order, expected);
}

TEST(TaskRunnerTest, FullQueueRefusesUntilItDrains) {
    TaskRunner runner;
    runner.start(2);
    auto running = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    ASSERT_TRUE(runner.push(blocker(running, release)));
    ASSERT_TRUE(running->wait());  // the blocker left the queue

    auto ran = std::make_shared<std::vector<int>>();
    auto second = std::make_shared<Signal>();
    EXPECT_TRUE(runner.push([ran] { ran->push_back(1); }));
    EXPECT_TRUE(runner.push([ran, second] {
        ran->push_back(2);
        second->set();
    }));
    EXPECT_FALSE(runner.push([ran] { ran->push_back(3); }));

    release->set();
    ASSERT_TRUE(second->wait());  // the queue is empty again
    auto third = std::make_shared<Signal>();
    EXPECT_TRUE(runner.push([third] { third->set(); }));
    ASSERT_TRUE(third->wait());
    EXPECT_EQ(*ran, (std::vector<int>{1, 2}));
}

TEST(TaskRunnerTest, ZeroLimitRefusesEverything) {
    TaskRunner runner;
    runner.start(0);
    EXPECT_FALSE(runner.push([] {}));
}

TEST(TaskRunnerTest, DestructionDropsQueuedTasksWithoutRunningThem) {
    auto runner = std::make_unique<TaskRunner>();
    runner->start(10);
    auto running = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    ASSERT_TRUE(runner->push(blocker(running, release)));
    ASSERT_TRUE(running->wait());

    auto queuedRan = std::make_shared<Signal>();
    auto queuedDropped = std::make_shared<Signal>();
    std::shared_ptr<DestroyNotice> notice(new DestroyNotice{queuedDropped});
    ASSERT_TRUE(runner->push([queuedRan, notice] { queuedRan->set(); }));
    notice.reset();

    // The destructor drops the queue at once, then waits for the blocker.
    std::thread destroyer([&runner] { runner.reset(); });
    ASSERT_TRUE(queuedDropped->wait());
    release->set();
    destroyer.join();
    EXPECT_FALSE(queuedRan->isSet());
}

TEST(TaskRunnerTest, DestructionFromInsideItsOwnTaskDoesNotDeadlock) {
    auto runner = std::make_shared<std::unique_ptr<TaskRunner>>(std::make_unique<TaskRunner>());
    (*runner)->start(10);
    auto destroyed = std::make_shared<Signal>();
    auto laterRan = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    ASSERT_TRUE((*runner)->push([runner, destroyed, release] {
        release->wait();
        runner->reset();
        destroyed->set();
    }));
    ASSERT_TRUE((*runner)->push([laterRan] { laterRan->set(); }));
    release->set();
    ASSERT_TRUE(destroyed->wait());
    EXPECT_FALSE(laterRan->isSet());
}

TEST(TaskRunnerDeathTest, ThrowingTaskEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                TaskRunner runner;
                runner.start(1);
                runner.push([] { throw std::runtime_error("task failed"); });
                std::this_thread::sleep_for(kEventually);
            },
            "task failed");
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

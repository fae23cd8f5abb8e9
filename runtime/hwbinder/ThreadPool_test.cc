/*
 * Checks the pool's limits, task order, thread names, joining, stopping and destruction, then the
 * process-wide pool through ProcessState and the calling identity of IPCThreadState. Most pool
 * tests build a local BinderThreadPool and hold its threads busy with a Gate or learn of a task's
 * run through a promise. Waits for expected events are mostly bounded by kPatience, while short
 * sleeps give unwanted threads a chance to appear. The process-wide pool keeps its configuration
 * between tests in one process, so the cases that must end the process run as death tests.
 */
#include "ThreadPool.h"

#include <gtest/gtest.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything the test waits for, so a bug fails instead of
// hanging.
constexpr auto kPatience = 20s;

// Tasks that block until opened, counting how many run at once and on which
// threads.
class Gate {
  public:
    // The returned task keeps a pointer to this gate, so the gate must outlive its run. Once open,
    // the gate stays open and later tasks pass straight through.
    std::function<void()> task() {
        return [this] {
            std::unique_lock<std::mutex> lock(mLock);
            ++mRunning;
            mPeak = std::max(mPeak, mRunning);
            mThreads.insert(std::this_thread::get_id());
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mOpen; });
            --mRunning;
            ++mFinished;
            mChanged.notify_all();
        };
    }
    // Waits until `n` tasks are running at once.
    bool waitRunning(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        // Gives false when the time runs out, which the callers' ASSERT_TRUE turns into a failure.
        return mChanged.wait_for(lock, kPatience, [&] { return mRunning >= n; });
    }
    bool waitFinished(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kPatience, [&] { return mFinished >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    size_t running() {
        std::lock_guard<std::mutex> guard(mLock);
        return mRunning;
    }
    size_t peak() {
        std::lock_guard<std::mutex> guard(mLock);
        return mPeak;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(mLock);
        return mThreads;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
    size_t mRunning = 0;
    size_t mPeak = 0;
    size_t mFinished = 0;
    std::set<std::thread::id> mThreads;
};

TEST(BinderThreadPoolTest, Configuration) {
    BinderThreadPool pool;
    EXPECT_EQ(BinderThreadPool::kDefaultMaxThreads, pool.maxThreads());
    EXPECT_EQ(BAD_VALUE, pool.configure(0, false));
    EXPECT_EQ(OK, pool.configure(3, true));
    EXPECT_EQ(3u, pool.maxThreads());
    pool.start();
    // start() fixed the configuration, so the refused call must leave the limit at 3.
    EXPECT_EQ(INVALID_OPERATION, pool.configure(4, false));
    EXPECT_EQ(3u, pool.maxThreads());
}

// start() is not called: execute() makes threads by itself. Seven tasks against a limit of 3 leave
// four queued until the gate opens.
TEST(BinderThreadPoolTest, MakesThreadsOnDemandUpToTheLimitAndQueuesTheRest) {
    BinderThreadPool pool;
    ASSERT_EQ(OK, pool.configure(3, false));
    Gate gate;
    for (int i = 0; i < 7; ++i) {
        pool.execute(gate.task());
    }
    ASSERT_TRUE(gate.waitRunning(3));
    // A fourth thread would have had time to take a queued task.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(3u, gate.running());
    gate.open();
    ASSERT_TRUE(gate.waitFinished(7));
    // Read after all seven finished, so it also covers the four that ran from the queue.
    EXPECT_EQ(3u, gate.peak());
    EXPECT_EQ(3u, gate.threads().size());
    EXPECT_EQ(0u, gate.threads().count(std::this_thread::get_id()));
}

TEST(BinderThreadPoolTest, SequentialTasksStayWithinTheLimit) {
    BinderThreadPool pool;
    ASSERT_EQ(OK, pool.configure(2, false));
    std::set<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        std::promise<std::thread::id> ran;
        pool.execute([&] { ran.set_value(std::this_thread::get_id()); });
        auto future = ran.get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(kPatience));
        threads.insert(future.get());
    }
    // Not exactly one: a thread may not be idle again yet when the next task is queued, since the
    // promise is set before its task returns. That can bring in the second thread.
    EXPECT_LE(threads.size(), 2u);
}

TEST(BinderThreadPoolTest, TasksStartInOrder) {
    BinderThreadPool pool;
    // With a single thread, tasks cannot overlap, so the order of the entries is the order of the
    // starts.
    ASSERT_EQ(OK, pool.configure(1, false));
    std::mutex lock;
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 50; ++i) {
        pool.execute([&, i] {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(i);
            if (i == 49) {
                done.set_value();
            }
        });
    }
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kPatience));
    // The last task sets the promise while holding this lock, so taking it here waits until that
    // task has let go.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(50u, order.size());
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(i, order[i]);
    }
}

TEST(BinderThreadPoolTest, ThreadsAreNamed) {
    BinderThreadPool pool;
    std::promise<std::string> name;
    pool.execute([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name.set_value(buffer);
    });
    auto future = name.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kPatience));
    const std::string got = future.get();
    const std::string prefix = "HwBinder:" + std::to_string(getpid()) + "_";
    // The kernel keeps 15 characters: the number may be cut short.
    ASSERT_LE(got.size(), 15u);
    // The name must reach past the prefix when there is room. With pid 123 the prefix has 13
    // characters, so at least one digit must follow; with pid 12345 it fills all 15 and no digit
    // fits, hence the cap of 14.
    ASSERT_GT(got.size(), std::min<size_t>(prefix.size(), 14));
    EXPECT_EQ(prefix.substr(0, std::min(got.size(), prefix.size())),
              got.substr(0, std::min(got.size(), prefix.size())));
    // Does not run at all when the name was cut within or right after the prefix.
    for (size_t i = prefix.size(); i < got.size(); ++i) {
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(got[i]))) << got;
    }
}

TEST(BinderThreadPoolTest, JoinedThreadServesUntilStopAndCountsAgainstTheLimit) {
    BinderThreadPool pool;
    // Two threads in all, one of them the joiner: the pool makes one.
    ASSERT_EQ(OK, pool.configure(2, true));
    Gate gate;
    pool.execute(gate.task());
    pool.execute(gate.task());
    ASSERT_TRUE(gate.waitRunning(1));
    // Time for a wrongly made second thread to take the other task, which must stay queued until
    // someone joins.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1u, gate.running());

    std::thread joiner([&] { pool.join(); });
    ASSERT_TRUE(gate.waitRunning(2));
    // The pool's only own thread is held at the gate, so the second task can run only on the
    // joiner.
    EXPECT_EQ(1u, gate.threads().count(joiner.get_id()));
    gate.open();
    ASSERT_TRUE(gate.waitFinished(2));
    // Ends the joiner's loop; without it joiner.join() would wait forever.
    pool.stop();
    joiner.join();
    // Stopped for good: a later join returns at once.
    pool.join();
}

// stop() sets only the flag that joined threads watch, so execute() still accepts the task and
// makes a thread for it.
TEST(BinderThreadPoolTest, PoolThreadsKeepServingAfterStop) {
    BinderThreadPool pool;
    pool.stop();
    std::promise<void> ran;
    pool.execute([&] { ran.set_value(); });
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(kPatience));
}

TEST(BinderThreadPoolTest, DestructionDropsQueuedTasksAndWaitsForRunningOnes) {
    Gate gate;
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> runningFinished{false};
    // Declared outside the pool's scope so that it can be joined after the destructor has
    // returned.
    std::thread opener;
    {
        BinderThreadPool pool;
        // A single thread, held at the gate by the first task, keeps the second one in the queue.
        ASSERT_EQ(OK, pool.configure(1, false));
        pool.execute([&] {
            gate.task()();
            runningFinished = true;
        });
        pool.execute([&] { queuedRan = true; });
        // The first task must have started before the pool goes, or it would be dropped as well.
        ASSERT_TRUE(gate.waitRunning(1));
        // Opens the gate while the destructor below waits for the task.
        opener = std::thread([&] {
            // Gives the destructor time to empty the queue. If the gate opened earlier, the freed
            // thread could run the second task and set queuedRan.
            std::this_thread::sleep_for(20ms);
            gate.open();
        });
    }
    opener.join();
    EXPECT_TRUE(runningFinished);
    EXPECT_FALSE(queuedRan);
}

TEST(BinderThreadPoolDeathTest, DestroyedByItsOwnThread) {
    // The threadsafe style runs the statement in a freshly executed copy of the test program,
    // rather than in a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                auto* pool = new BinderThreadPool;
                std::promise<void> never;
                pool->execute([pool] { delete pool; });
                never.get_future().wait_for(kPatience);
            },
            "BinderThreadPool destroyed by one of its own threads");
}

// One test: the process state lives as long as the test program.
TEST(ProcessStateTest, ConfigureStartJoinAndStop) {
    sp<ProcessState> process = ProcessState::self();
    EXPECT_EQ(process.get(), ProcessState::self().get());
    EXPECT_EQ(BinderThreadPool::kDefaultMaxThreads, process->getMaxThreads());
    EXPECT_EQ(BAD_VALUE, process->setThreadPoolConfiguration(0, false));
    // One thread in all, and the main thread is it: the pool makes none.
    EXPECT_EQ(OK, process->setThreadPoolConfiguration(1, true));
    EXPECT_EQ(1u, process->getMaxThreads());
    EXPECT_EQ(1u, binderThreadPool().maxThreads());
    process->startThreadPool();
    // The second start must change nothing.
    process->startThreadPool();
    EXPECT_EQ(INVALID_OPERATION, process->setThreadPoolConfiguration(8, false));
    EXPECT_EQ(1u, process->getMaxThreads());

    std::promise<std::thread::id> ran;
    // Queued with no thread to run it: the limit of 1 less the joining caller leaves the pool 0
    // threads. It waits until the thread below joins.
    binderThreadPool().execute([&] { ran.set_value(std::this_thread::get_id()); });
    std::thread main([] { IPCThreadState::self()->joinThreadPool(); });
    auto future = ran.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kPatience));
    EXPECT_EQ(main.get_id(), future.get());
    // Must make joinThreadPool() return, or main.join() would hang.
    IPCThreadState::self()->stopProcess();
    main.join();
}

TEST(ProcessStateDeathTest, ExitWhileBinderThreadsAreBusy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process's pool is never torn down, so exit neither waits for its
    // threads nor pulls their state away from under them.
    EXPECT_EXIT(
            {
                ProcessState::self()->startThreadPool();
                std::promise<void> started;
                std::promise<void> never;
                binderThreadPool().execute([&started, &never] {
                    started.set_value();
                    // Never fulfilled, so the thread is still inside the task at exit(3). exit()
                    // does not unwind the stack, so the promises captured by reference stay alive.
                    never.get_future().wait();
                });
                started.get_future().wait();
                exit(3);
            },
            ::testing::ExitedWithCode(3), "");
}

TEST(IPCThreadStateTest, CallingIdentityIsPerThread) {
    IPCThreadState* state = IPCThreadState::self();
    EXPECT_EQ(getpid(), state->getCallingPid());
    EXPECT_EQ(geteuid(), state->getCallingUid());
    // Two different numbers, so that a mix-up of pid and uid would show.
    state->setCallingIdentity(4321, 1234);
    EXPECT_EQ(4321, state->getCallingPid());
    EXPECT_EQ(1234u, state->getCallingUid());
    // Runs while this thread's identity is still set: a shared identity would show 4321 and 1234
    // here instead of the process's own ids.
    std::thread other([] {
        EXPECT_EQ(getpid(), IPCThreadState::self()->getCallingPid());
        EXPECT_EQ(geteuid(), IPCThreadState::self()->getCallingUid());
    });
    other.join();
    // After clearing, the getters must fall back to the process's own ids.
    state->clearCallingIdentity();
    EXPECT_EQ(getpid(), state->getCallingPid());
    EXPECT_EQ(geteuid(), state->getCallingUid());
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

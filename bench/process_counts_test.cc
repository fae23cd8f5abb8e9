#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/counters.h"

namespace nerix::bench {
namespace {

class ProcessCountsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mFds), 0); }
    void TearDown() override {
        close(mFds[0]);
        close(mFds[1]);
    }
    int mFds[2] = {-1, -1};
};

TEST_F(ProcessCountsTest, EachCountedWrapperCountsOnceOnAnyThread) {
    char byte = 'x';
    const ProcessCounts before = processCounts();
    ASSERT_EQ(write(mFds[0], &byte, 1), 1);
    ASSERT_EQ(recv(mFds[1], &byte, 1, 0), 1);
    std::thread([] { (void)getpid(); }).join();
    const ProcessCounts after = processCounts();
    // The thread's start and join may use condition variables of their own,
    // so only a lower bound holds with it; the three calls are all seen.
    EXPECT_GE(after.syscalls - before.syscalls, 3u);

    const ProcessCounts quiet = processCounts();
    (void)geteuid();
    EXPECT_EQ(processCounts().syscalls - quiet.syscalls, 1u);
}

TEST_F(ProcessCountsTest, ConditionVariableWaitsAndWakesCount) {
    std::mutex lock;
    std::condition_variable changed;
    const ProcessCounts before = processCounts();
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.notify_one();
        changed.wait_for(guard, std::chrono::milliseconds(1));
    }
    EXPECT_EQ(processCounts().syscalls - before.syscalls, 2u);
}

TEST_F(ProcessCountsTest, AskingAPeerForItsCountsCountsOnNeitherSide) {
    std::thread peer([this] {
        char ask;
        // What the benchmark server does: one answer per byte asked.
        while (recv(mFds[1], &ask, 1, 0) == 1 && writeCounts(mFds[1])) {
        }
    });
    ProcessCounts first;
    ProcessCounts second;
    ASSERT_TRUE(askCounts(mFds[0], &first));
    ASSERT_TRUE(askCounts(mFds[0], &second));
    shutdown(mFds[0], SHUT_WR);
    peer.join();
    // Between the answers the peer made one counted recv, nothing else.
    EXPECT_EQ(second.syscalls - first.syscalls, 1u);
    EXPECT_EQ(second.allocations, first.allocations);
    EXPECT_EQ(first.instructions == kNoInstructions, second.instructions == kNoInstructions);
}

}  // namespace
}  // namespace nerix::bench

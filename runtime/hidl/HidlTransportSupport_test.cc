#include <hidl/HidlTransportSupport.h>

#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace android {
namespace hardware {
namespace {

// The pool is process-wide and configurable only before it starts, so one
// test walks through its life.
TEST(RpcThreadpoolTest, ConfiguredThenJoinedUntilTheProcessStops) {
    ASSERT_EQ(configureRpcThreadpool(3, true), OK);
    EXPECT_EQ(ProcessState::self()->getMaxThreads(), 3u);

    std::atomic<bool> returned{false};
    std::thread joiner([&] {
        joinRpcThreadpool();
        returned = true;
    });
    IPCThreadState::self()->stopProcess();
    joiner.join();
    EXPECT_TRUE(returned);

    // Too late once the pool runs: the pool's answer is passed on.
    ProcessState::self()->startThreadPool();
    EXPECT_EQ(configureRpcThreadpool(5, true), INVALID_OPERATION);
}

}  // namespace
}  // namespace hardware
}  // namespace android

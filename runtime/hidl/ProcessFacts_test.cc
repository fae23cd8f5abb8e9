/*
 * Checks that facts set on an object stay with that object, go away on reset and reach the stub
 * made for it, and that the debuggable switch decides whether the pid is given out. That switch
 * belongs to the whole process, so it is either put back after use or examined in a child process.
 */
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;

TEST(ProcessFactsTest, SchedulerPolicyIsKeptPerObjectUntilReset) {
    sp<IBase> a = new IBase;
    sp<IBase> b = new IBase;
    SchedPrio none = getMinSchedulerPolicy(a);
    EXPECT_EQ(none.sched_policy, SCHED_OTHER);
    EXPECT_EQ(none.prio, 0);

    setMinSchedulerPolicy(a, SCHED_FIFO, 3);
    SchedPrio set = getMinSchedulerPolicy(a);
    EXPECT_EQ(set.sched_policy, SCHED_FIFO);
    EXPECT_EQ(set.prio, 3);
    EXPECT_EQ(getMinSchedulerPolicy(b).sched_policy, SCHED_OTHER);

    // Only SCHED_OTHER together with priority 0 clears the entry. The same policy with -5 is a
    // fact of its own and has to be kept.
    setMinSchedulerPolicy(a, SCHED_OTHER, -5);
    EXPECT_EQ(getMinSchedulerPolicy(a).prio, -5);
    setMinSchedulerPolicy(a, SCHED_OTHER, 0);
    EXPECT_EQ(getMinSchedulerPolicy(a).prio, 0);

    // Setting a fact on null is ignored, and reading one from null gives the default.
    setMinSchedulerPolicy(nullptr, SCHED_FIFO, 1);
    EXPECT_EQ(getMinSchedulerPolicy(nullptr).sched_policy, SCHED_OTHER);
}

TEST(ProcessFactsTest, RequestingSidIsKeptPerObject) {
    sp<IBase> a = new IBase;
    sp<IBase> b = new IBase;
    EXPECT_FALSE(getRequestingSid(a));
    setRequestingSid(a, true);
    EXPECT_TRUE(getRequestingSid(a));
    EXPECT_FALSE(getRequestingSid(b));
    setRequestingSid(a, false);
    EXPECT_FALSE(getRequestingSid(a));
    setRequestingSid(nullptr, true);
    EXPECT_FALSE(getRequestingSid(nullptr));
}

TEST(ProcessFactsTest, AStubTakesTheFactsOfItsObject) {
    sp<IBase> object = new IBase;
    // Both facts are set before the stub is requested; the test makes no claim about changes that
    // come later.
    setMinSchedulerPolicy(object, SCHED_RR, 7);
    setRequestingSid(object, true);
    sp<IBinder> stub = getOrCreateCachedBinder(object.get());
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(stub->localBinder(), nullptr);
    EXPECT_EQ(stub->localBinder()->getMinSchedulingPolicy(), SCHED_RR);
    EXPECT_EQ(stub->localBinder()->getMinSchedulingPriority(), 7);
    EXPECT_TRUE(stub->localBinder()->isRequestingSid());
}

TEST(ProcessFactsTest, ThePidIsSharedOnlyWhenDebuggable) {
    // Saved so that tests running later in this process find the switch as it was.
    const bool was = debuggable();
    setDebuggable(true);
    EXPECT_TRUE(debuggable());
    EXPECT_EQ(getPidIfSharable(), getpid());
    setDebuggable(false);
    EXPECT_FALSE(debuggable());
    EXPECT_EQ(getPidIfSharable(), -1);
    setDebuggable(was);
}

// The start value is read from the environment when the library is loaded;
// a re-executed child sees the value set here.
TEST(ProcessFactsDeathTest, DebuggableStartsFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        int expectedExit;
    };
    // Only the exact text "1" turns the switch on, so "true" counts as off just like "0" or an
    // unset variable.
    for (const Case& c : {Case{"1", 1}, Case{"0", 0}, Case{"true", 0}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("NERIX_DEBUGGABLE");
        } else {
            setenv("NERIX_DEBUGGABLE", c.value, 1);
        }
        // The child's memory is out of reach here, so it reports the switch through its exit code:
        // 1 for on, 0 for off.
        EXPECT_EXIT(_exit(debuggable() ? 1 : 0), ::testing::ExitedWithCode(c.expectedExit), "");
    }
    unsetenv("NERIX_DEBUGGABLE");
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// A process tells a descriptor limit it cannot start with by its name, its
// value and what it needs.

#include "DescriptorLimit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace android {
namespace hardware {
namespace details {
namespace {

struct LimitCase {
    rlim_t descriptors;
    const char* problem;  // empty: the process may start
};

TEST(DescriptorLimitTest, ALimitBelowWhatAProcessNeedsIsNamedWithItsValue) {
    for (const LimitCase& c : {
                 LimitCase{1u << 20, ""},
                 LimitCase{128, ""},
                 LimitCase{64, ""},
                 LimitCase{63,
                           "the descriptor limit RLIMIT_NOFILE is 63 (hard), too low: a "
                           "process of this runtime needs at least 64"},
                 LimitCase{32,
                           "the descriptor limit RLIMIT_NOFILE is 32 (hard), too low: a "
                           "process of this runtime needs at least 64"},
                 LimitCase{0,
                           "the descriptor limit RLIMIT_NOFILE is 0 (hard), too low: a "
                           "process of this runtime needs at least 64"},
         }) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(descriptorLimitProblem(c.descriptors), c.problem);
    }
}

// The limit a process works with is its hard one: the soft one is raised.
TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit lowered{std::min<rlim_t>(kMinDescriptors, before.rlim_max), before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptorLimit(), before.rlim_max);
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// A client killed in the middle of its calls: the service goes on serving
// the other clients and lets go of everything the dead one held.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace nerix::reliability {
namespace {

constexpr uint64_t kCallsPerThread = 3000;

TEST(ReliabilityClientDeath, TheServiceKeepsServingOthersAndReleasesTheDeadClient) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("survivor"));
    const pid_t service = stack.service().pid();
    const Resources idle = resourcesOf(service);

    // Every call of the victim takes 50 ms in the service: it is always in
    // the middle of one.
    e2e::Process& victim = stack.startClient({"--instance", "survivor", "--id", "9", "--threads",
                                              "4", "--calls", "1000000", "--slow-every", "1"});
    std::vector<e2e::Process*> others;
    for (int id = 0; id < 3; ++id) {
        others.push_back(&stack.startClient({"--instance", "survivor", "--id", std::to_string(id),
                                             "--threads", "4", "--calls",
                                             std::to_string(scaled(kCallsPerThread))}));
    }
    ASSERT_TRUE(stack.awaitOutput(victim, "loading"));
    for (e2e::Process* other : others) {
        ASSERT_TRUE(stack.awaitOutput(*other, "loading"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    victim.signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(victim, -SIGKILL));

    for (e2e::Process* other : others) {
        EXPECT_TRUE(stack.awaitExit(*other, 0));
    }
    EXPECT_TRUE(stack.awaitResources(service, idle));
    // And a newcomer is served as well.
    e2e::Process& late = stack.startClient(
            {"--instance", "survivor", "--id", "5", "--threads", "2", "--calls", "100"});
    EXPECT_TRUE(stack.awaitExit(late, 0));
    EXPECT_TRUE(stack.service().running()) << outputOf(stack.service());
}

}  // namespace
}  // namespace nerix::reliability

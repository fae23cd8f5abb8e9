// Sixteen callers in four client processes against one service: every reply
// reaches its own call, and nothing stays behind in any process.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace nerix::reliability {
namespace {

constexpr int kClients = 4;
constexpr int kThreadsPerClient = 4;
constexpr uint64_t kCallsPerThread = 10000;

TEST(ReliabilityLoad, SixteenCallersInFourProcessesGetEveryReplyAndLeaveNothingBehind) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("load"));
    const pid_t service = stack.service().pid();
    const Resources idle = resourcesOf(service);

    std::vector<e2e::Process*> clients;
    for (int id = 0; id < kClients; ++id) {
        clients.push_back(&stack.startClient({"--instance", "load", "--id", std::to_string(id),
                                              "--threads", std::to_string(kThreadsPerClient),
                                              "--calls", std::to_string(scaled(kCallsPerThread)),
                                              "--slow-every", "997"}));
    }
    for (e2e::Process* client : clients) {
        EXPECT_TRUE(stack.awaitExit(*client, 0));
    }
    // Each client's connections close as it exits; the threads serving them
    // end with them.
    EXPECT_TRUE(stack.awaitResources(service, idle));
    EXPECT_TRUE(stack.service().running()) << outputOf(stack.service());
}

}  // namespace
}  // namespace nerix::reliability

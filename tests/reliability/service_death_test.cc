// The service process killed in the middle of a load: every pending and
// later call fails with DEAD_OBJECT at once, each death link is told once,
// and a restarted service is found again and serves correctly.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace nerix::reliability {
namespace {

constexpr int kClients = 4;
constexpr uint64_t kCallsAfterRestart = 400;

TEST(ReliabilityServiceDeath, PendingAndLaterCallsFailWithDeadObjectAndARestartServes) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("dying"));
    e2e::Process& service = stack.service();

    std::vector<e2e::Process*> clients;
    for (int id = 0; id < kClients; ++id) {
        // Every eighth call takes 50 ms in the service, so that calls are
        // pending there when it is killed.
        clients.push_back(
                &stack.startClient({"--instance", "dying", "--id", std::to_string(id), "--threads",
                                    "4", "--until-dead", "--slow-every", "8", "--after-calls",
                                    std::to_string(scaled(kCallsAfterRestart))}));
    }
    for (e2e::Process* client : clients) {
        ASSERT_TRUE(stack.awaitOutput(*client, "loading"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service.signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(service, -SIGKILL));

    // The clients check the calls and the death links themselves.
    for (e2e::Process* client : clients) {
        ASSERT_TRUE(stack.awaitOutput(*client, "dead"));
    }
    ASSERT_TRUE(stack.startService("dying"));
    for (e2e::Process* client : clients) {
        EXPECT_TRUE(stack.awaitExit(*client, 0));
    }
}

}  // namespace
}  // namespace nerix::reliability

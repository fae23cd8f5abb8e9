// The service manager killed and restarted. What the runtime offers:
// - proxies a client already holds keep working: calls go from process to
//   process, not through the service manager;
// - registrations live in the service manager only: while none runs, and
//   after a restart until the service registers again, a lookup waits its
//   bounded time and reports the instance missing (getService is null);
// - a service learns of the restart through a death link to the service
//   manager and registers again (service.cc --reregister); from then on it
//   is found as before.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "stack.h"

namespace nerix::reliability {
namespace {

constexpr uint64_t kCallsPerThread = 3000;
// A lookup waits this long for a registration before it reports the
// instance missing.
constexpr int kLookupWaitMs = 1000;

::testing::AssertionResult reportsMissing(Stack& stack, const std::string& instance) {
    e2e::Process& client = stack.startClient(
            {"--instance", instance, "--id", "7", "--threads", "1", "--calls", "1"}, kLookupWaitMs);
    ::testing::AssertionResult ended = stack.awaitExit(client, 1);
    if (!ended) {
        return ended;
    }
    if (client.stderrText().find(instance + " is not registered") == std::string::npos) {
        return ::testing::AssertionFailure() << "no missing instance reported" << outputOf(client);
    }
    return ::testing::AssertionSuccess();
}

TEST(ReliabilityServiceManagerDeath, HeldProxiesKeepWorkingAndLookupsReportTheServiceMissing) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("plain"));
    e2e::Process& busy =
            stack.startClient({"--instance", "plain", "--id", "1", "--threads", "4", "--calls",
                               std::to_string(scaled(kCallsPerThread)), "--slow-every", "64"});
    ASSERT_TRUE(stack.awaitOutput(busy, "loading"));

    stack.serviceManager().signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(stack.serviceManager(), -SIGKILL));
    EXPECT_TRUE(reportsMissing(stack, "plain"));

    ASSERT_TRUE(stack.startServiceManager());
    EXPECT_TRUE(reportsMissing(stack, "plain"));
    EXPECT_TRUE(stack.awaitExit(busy, 0));
    EXPECT_TRUE(stack.service().running()) << outputOf(stack.service());
}

TEST(ReliabilityServiceManagerDeath, AServiceThatRegistersAgainIsFoundAfterTheRestart) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("phoenix", {"--reregister"}));

    stack.serviceManager().signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(stack.serviceManager(), -SIGKILL));
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.awaitOutput(stack.service(), "reregistered"));

    e2e::Process& client = stack.startClient(
            {"--instance", "phoenix", "--id", "2", "--threads", "4", "--calls", "200"});
    EXPECT_TRUE(stack.awaitExit(client, 0));
}

}  // namespace
}  // namespace nerix::reliability

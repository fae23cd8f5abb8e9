// The service manager killed and restarted. What the runtime offers:
// - proxies a client already holds keep working: calls go from process to
//   process, not through the service manager;
// - while no service manager runs, a lookup waits its bounded time and
//   reports the instance missing (getService is null);
// - every process registers everything it had registered again with the new
//   service manager as soon as its socket appears (Reregistration.h), and
//   asks it again for the notifications it had asked for: lookups find the
//   services as before, and a `nerix watch` goes on, saying so;
// - an instance stays its live owner's through the restart: a service that
//   starts before the owner has registered again is refused.

#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace nerix::reliability {
namespace {

constexpr uint64_t kCallsPerThread = 3000;
// A lookup waits this long for a registration before it reports the
// instance missing.
constexpr int kLookupWaitMs = 1000;
constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";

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

// What the service manager program in the runtime directory of `env` holds,
// as `nerix-servicemanager list` prints it; `scratch` takes its output.
std::string registrations(const std::vector<std::string>& env, const std::string& scratch) {
    return e2e::run({e2e::kServiceManagerProgram, "list"}, env, scratch).out;
}

std::string listLine(const std::string& instance, const e2e::Process& process) {
    return std::string(kDescriptor) + "/" + instance + " pid " + std::to_string(process.pid());
}

// Polls the registrations (at most kEventBound) until they hold every line
// of `lines`.
::testing::AssertionResult eventuallyLists(const std::vector<std::string>& env,
                                           const std::string& scratch,
                                           const std::vector<std::string>& lines) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    std::string listed;
    for (;;) {
        listed = registrations(env, scratch);
        bool all = true;
        for (const std::string& line : lines) {
            all = all && listed.find(line + "\n") != std::string::npos;
        }
        if (all) {
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "still listed after " << kEventBound.count() << " s:\n"
                   << listed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(ReliabilityServiceManagerDeath, HeldProxiesKeepWorkingAndTheServiceIsFoundAgainAfterARestart) {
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
    // Its lookup waits (a generous bound) for the registration.
    e2e::Process& after = stack.startClient(
            {"--instance", "plain", "--id", "2", "--threads", "4", "--calls", "200"});
    EXPECT_TRUE(stack.awaitExit(after, 0));
    EXPECT_TRUE(stack.awaitExit(busy, 0));
    EXPECT_TRUE(stack.service().running()) << outputOf(stack.service());
}

// Every registration of every process comes back, and comes back on the
// socket's appearance: the log says what woke each service, which is never
// the fallback timer while inotify works. (How long that took is not
// asserted: on a loaded machine any bound would be a guess.)
TEST(ReliabilityServiceManagerDeath, EveryRegistrationIsMadeAgainAsTheNewServiceManagerListens) {
    Stack stack;
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService("first", {"--instance", "second"}));
    e2e::Process& both = stack.service();
    ASSERT_TRUE(stack.startService("third"));
    e2e::Process& one = stack.service();

    stack.serviceManager().signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(stack.serviceManager(), -SIGKILL));
    ASSERT_TRUE(stack.startServiceManager());

    nerix::testing::Sandbox scratch;
    EXPECT_TRUE(eventuallyLists(
            stack.env(), scratch.base() + "/list",
            {listLine("first", both), listLine("second", both), listLine("third", one)}));

    const struct {
        e2e::Process* process;
        std::vector<std::string> instances;
    } kServices[] = {{&both, {"first", "second"}}, {&one, {"third"}}};
    for (const auto& service : kServices) {
        const std::string log = service.process->stderrText();
        EXPECT_NE(log.find("I hidl: a new service manager answers (found "), std::string::npos)
                << log;
        EXPECT_EQ(log.find("(found on a retry)"), std::string::npos) << log;
        for (const std::string& instance : service.instances) {
            SCOPED_TRACE(instance);
            EXPECT_NE(log.find("I hidl: registered " + std::string(kDescriptor) + "/" + instance +
                               " again with the restarted service manager\n"),
                      std::string::npos)
                    << log;
            e2e::Process& client = stack.startClient(
                    {"--instance", instance, "--id", "3", "--threads", "2", "--calls", "100"});
            EXPECT_TRUE(stack.awaitExit(client, 0));
        }
    }
}

// `nerix watch` across a restart, and a service killed after it: what it
// prints is exactly the story, in both forms.
TEST(ReliabilityServiceManagerDeath, AWatchGoesOnAcrossARestartAndShowsWhatComesBackAndWhatGoes) {
    const std::string fq = std::string(kDescriptor) + "/default";
    const struct {
        bool json;
        std::vector<std::string> lines;
    } kCases[] = {
            {false,
             {"registered " + fq + " (before the watch)", "service manager died",
              "service manager restarted", "registered " + fq + " (again)", "dropped " + fq}},
            {true,
             {"{\"event\":\"registered\",\"fqName\":\"" + fq +
                      "\",\"instance\":\"default\",\"preexisting\":true,\"again\":false}",
              "{\"event\":\"managerDied\"}", "{\"event\":\"managerRestarted\"}",
              "{\"event\":\"registered\",\"fqName\":\"" + fq +
                      "\",\"instance\":\"default\",\"preexisting\":false,\"again\":true}",
              "{\"event\":\"dropped\",\"fqName\":\"" + fq + "\",\"instance\":\"default\"}"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json ? "json" : "text");
        nerix::testing::Sandbox sandbox;
        e2e::Stack stack(sandbox.base());
        ASSERT_TRUE(stack.startServiceManager());
        ASSERT_TRUE(stack.startService(sandbox.root()));
        std::unique_ptr<e2e::Process> watch =
                stack.startNerix(c.json ? std::vector<std::string>{"--json", "watch"}
                                        : std::vector<std::string>{"watch"});
        std::string expected;
        const auto await = [&](size_t line) {
            expected += c.lines[line] + "\n";
            return e2e::awaitOutput(*watch, expected, kEventBound);
        };
        ASSERT_TRUE(await(0));
        stack.serviceManager().signal(SIGKILL);
        ASSERT_TRUE(stack.serviceManager().wait(kEventBound).has_value());
        ASSERT_TRUE(await(1));
        ASSERT_TRUE(stack.startServiceManager());
        ASSERT_TRUE(await(2));
        ASSERT_TRUE(await(3));
        stack.service().signal(SIGKILL);
        ASSERT_TRUE(await(4));

        EXPECT_TRUE(watch->running());
        watch->signal(SIGINT);
        EXPECT_EQ(watch->wait(kEventBound), 0);
        EXPECT_EQ(watch->stdoutText(), expected);
        EXPECT_EQ(watch->stderrText(), "");
    }
}

// The owner is stopped through the restart, so that the new service manager
// surely has not heard from it when the newcomers start: they are refused
// all the same, whichever program they are, and the owner registers again
// once it runs. Its instance is free once it is gone.
TEST(ReliabilityServiceManagerDeath, NoOtherServiceTakesAnInstanceWhoseOwnerLives) {
    nerix::testing::Sandbox sandbox;
    e2e::Stack stack(sandbox.base());
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService(sandbox.root()));
    e2e::Process& owner = stack.service();
    const std::string pid = std::to_string(owner.pid());
    const std::string fq = std::string(kDescriptor) + "/default";

    owner.signal(SIGSTOP);
    stack.serviceManager().signal(SIGKILL);
    ASSERT_TRUE(stack.serviceManager().wait(kEventBound).has_value());
    ASSERT_TRUE(stack.startServiceManager());
    const std::string scratch = sandbox.base() + "/list";
    EXPECT_EQ(registrations(stack.env(), scratch), "") << "the stopped owner registered again";

    const struct {
        std::vector<std::string> argv;
        std::string message;
    } kNewcomers[] = {
            {{e2e::kServiceProgram, "--root", sandbox.root()},
             "vendor.zelkor.hardware.nerix@1.0-service: " + fq +
                     " is already served by a running service (pid " + pid + ")\n"},
            {{e2e::kEchoServiceProgram, "--instance", "default"},
             "cannot register " + fq + ": live pid " + pid + " holds it\n"},
    };
    for (const auto& newcomer : kNewcomers) {
        SCOPED_TRACE(newcomer.argv[0]);
        const e2e::Result refused =
                e2e::run(newcomer.argv, stack.env(), sandbox.base() + "/newcomer");
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_NE(refused.err.find(newcomer.message), std::string::npos) << refused;
    }

    owner.signal(SIGCONT);
    EXPECT_TRUE(eventuallyLists(stack.env(), scratch, {listLine("default", owner)}))
            << "the owner's log:\n"
            << owner.stderrText() << "the service manager's log:\n"
            << stack.serviceManager().stderrText();
    EXPECT_EQ(stack.nerix({"ping"}).status, 0);

    owner.signal(SIGKILL);
    ASSERT_TRUE(owner.wait(kEventBound).has_value());
    EXPECT_TRUE(stack.startService(sandbox.root()));
}

}  // namespace
}  // namespace nerix::reliability

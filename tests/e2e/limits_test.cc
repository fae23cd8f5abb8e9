// The programs under low descriptor limits (RLIMIT_NOFILE set before each
// starts): from a hard limit of 128 in any one of the service manager, the
// service and the client, registration, lookups and calls work and nobody
// warns; below what a process needs, each program says which limit is too
// low and exits with its status for a failure to start; and a refusal
// names whoever refused.

#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;

constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";
constexpr char kTooFew[] =
        "the descriptor limit RLIMIT_NOFILE is 32 (hard), too low: a process of this runtime "
        "needs at least 64\n";

enum class Limited { kServiceManager, kService, kClient };

const char* nameOf(Limited which) {
    switch (which) {
        case Limited::kServiceManager:
            return "service manager";
        case Limited::kService:
            return "service";
        case Limited::kClient:
            return "client";
    }
    return "?";
}

// The warnings, errors and fatal lines of a log (see README, "Logs and
// traces"): none is expected of a run where every call succeeds.
std::string complaintsIn(const std::string& log) {
    std::string found;
    size_t begin = 0;
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(begin, end - begin);
        for (const char* level : {" W ", " E ", " F "}) {
            if (line.find(level) != std::string::npos) {
                found += line;
                break;
            }
        }
        begin = end;
    }
    return found;
}

struct WorkingCase {
    Limited limited;
    unsigned descriptors;
};

// Every command of a client/service pair, with one of the three programs
// under the limit; 192 is where a call used to succeed with a warning of a
// refused connection, 64 the least any of them starts with.
TEST(DescriptorLimitsTest, RegistrationLookupAndCallsWorkWhenOneProgramHasFewDescriptors) {
    for (const WorkingCase& c : {
                 WorkingCase{Limited::kServiceManager, 128},
                 WorkingCase{Limited::kService, 128},
                 WorkingCase{Limited::kClient, 128},
                 WorkingCase{Limited::kServiceManager, 192},
                 WorkingCase{Limited::kService, 192},
                 WorkingCase{Limited::kClient, 192},
                 WorkingCase{Limited::kServiceManager, 64},
                 WorkingCase{Limited::kService, 64},
                 WorkingCase{Limited::kClient, 64},
         }) {
        SCOPED_TRACE(std::string(nameOf(c.limited)) + " at " + std::to_string(c.descriptors));
        Sandbox sandbox;
        Stack stack(sandbox.base());
        const auto limitIf = [&](Limited which) {
            stack.limitDescriptors(c.limited == which ? std::optional<unsigned>(c.descriptors)
                                                      : std::nullopt);
        };
        limitIf(Limited::kServiceManager);
        ASSERT_TRUE(stack.startServiceManager());
        limitIf(Limited::kService);
        ASSERT_TRUE(stack.startService(sandbox.root()));
        limitIf(Limited::kClient);
        std::string clientLog;
        const auto expectOk = [&](const Result& result) {
            EXPECT_EQ(result.status, 0) << result;
            clientLog += result.err;
            return result;
        };
        EXPECT_EQ(expectOk(stack.nerix({"services"})).out,
                  std::string(kDescriptor) + "/default pid " +
                          std::to_string(stack.service().pid()) + "\n");
        EXPECT_EQ(expectOk(stack.nerix({"ping"})).out,
                  std::string(kDescriptor) + "/default answers (binder)\n");
        expectOk(stack.nerix({"put", "", "a.txt"}, "first"));
        expectOk(stack.nerix({"put", "--append", "", "a.txt"}, " second"));
        EXPECT_EQ(readHostFile(sandbox.in("a.txt")), "first second");
        EXPECT_EQ(expectOk(stack.nerix({"cat", "", "a.txt"})).out, "first second");
        EXPECT_NE(expectOk(stack.nerix({"ls"})).out.find(" a.txt\n"), std::string::npos);
        expectOk(stack.nerix({"rm", "", "a.txt"}));
        EXPECT_FALSE(std::filesystem::exists(sandbox.in("a.txt")));
        EXPECT_EQ(complaintsIn(clientLog), "");
        EXPECT_EQ(complaintsIn(stack.service().stderrText()), "");
        EXPECT_EQ(complaintsIn(stack.serviceManager().stderrText()), "");
    }
}

struct ThreadsCase {
    Limited limited;  // the service or the client
    unsigned descriptors;
};

// Callers of one client process, more than the data connections either side
// allows at that limit (the service takes 4 of one process, the client opens
// 8 to one peer at 64 descriptors): they share the connections there are,
// every answer is right and nobody warns of a refusal.
TEST(DescriptorLimitsTest, ManyCallersShareTheConnectionsALowLimitAllows) {
    for (const ThreadsCase& c : {
                 ThreadsCase{Limited::kService, 64},
                 ThreadsCase{Limited::kService, 128},
                 ThreadsCase{Limited::kClient, 64},
         }) {
        SCOPED_TRACE(std::string(nameOf(c.limited)) + " at " + std::to_string(c.descriptors));
        Sandbox sandbox;
        Stack stack(sandbox.base());
        ASSERT_TRUE(stack.startServiceManager());
        if (c.limited == Limited::kService) {
            stack.limitDescriptors(c.descriptors);
        }
        ASSERT_TRUE(stack.startServiceProgram(
                {kEchoServiceProgram, "--instance", "limited", "--threads", "8"}, "ready"));
        stack.limitDescriptors(std::nullopt);
        const Result load =
                run(withDescriptorLimit(c.limited == Limited::kClient
                                                ? std::optional<unsigned>(c.descriptors)
                                                : std::nullopt,
                                        {kLoadClientProgram, "--instance", "limited", "--id", "1",
                                         "--threads", "16", "--calls", "50"}),
                    stack.env(), sandbox.base());
        EXPECT_EQ(load.status, 0) << load;
        EXPECT_EQ(complaintsIn(load.err), "") << load;
        EXPECT_EQ(complaintsIn(stack.service().stderrText()), "");
    }
}

struct StartCase {
    std::vector<std::string> argv;
    int status;  // the program's status for a failure to start (README)
    std::string message;
};

// Each program, and each way it starts, checks the limit first and names
// it: no abort, no half-started process.
TEST(DescriptorLimitsTest, EachProgramBelowTheLimitItNeedsSaysSoAndExitsWithItsFailure) {
    Sandbox sandbox;
    Stack stack(sandbox.base());
    ASSERT_TRUE(stack.startServiceManager());
    ASSERT_TRUE(stack.startService(sandbox.root()));
    for (const StartCase& c : {
                 StartCase{{kServiceManagerProgram}, 1, "nerix-servicemanager: "},
                 StartCase{{kServiceManagerProgram, "list"}, 1, "nerix-servicemanager: "},
                 StartCase{{kServiceProgram, "--root", sandbox.root(), "--instance", "other"},
                           1,
                           "vendor.zelkor.hardware.nerix@1.0-service: "},
                 StartCase{{kClientProgram, "ping"}, 3, "nerix: "},
                 StartCase{{kClientProgram, "services"}, 3, "nerix: "},
                 StartCase{{kClientProgram, "put", "", "b.txt"}, 3, "nerix: "},
                 StartCase{{kClientProgram, "watch"}, 3, "nerix: "},
         }) {
        SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 1 ? c.argv[1] : ""));
        const Result result =
                run(withDescriptorLimit(32, c.argv), stack.env(), sandbox.base(), "content");
        EXPECT_EQ(result.status, c.status) << result;
        EXPECT_EQ(result.err, c.message + kTooFew) << result;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.in("b.txt")));
    // The running ones were not disturbed.
    const Result services = stack.nerix({"services"});
    EXPECT_EQ(services.out, std::string(kDescriptor) + "/default pid " +
                                    std::to_string(stack.service().pid()) + "\n")
            << services;
}

// A service manager whose places are all taken refuses the client: the
// runtime's warning and the client's message name the service manager, not
// the service it was asked for, and nothing aborts.
TEST(DescriptorLimitsTest, AServiceManagerAtItsConnectionLimitIsNamedAsRefusing) {
    Sandbox sandbox;
    Stack stack(sandbox.base());
    // 32 places, 4 for one process.
    stack.limitDescriptors(64);
    ASSERT_TRUE(stack.startServiceManager());
    stack.limitDescriptors(std::nullopt);
    ASSERT_TRUE(stack.startService(sandbox.root()));
    const std::string socket = stack.runtimeDir() + "/servicemanager.sock";
    std::vector<std::unique_ptr<Process>> holders;
    bool full = false;
    while (!full && holders.size() < 16) {
        const std::string io = sandbox.base() + "/hold" + std::to_string(holders.size());
        holders.push_back(std::make_unique<Process>(
                std::vector<std::string>{kHostileProgram, socket, "connections", "4"}, stack.env(),
                "/dev/null", io + ".out", io + ".err"));
        ASSERT_TRUE(awaitOutput(*holders.back(), "holding"));
        full = holders.back()->stdoutText() != "holding 2 0\n";
    }
    ASSERT_TRUE(full) << holders.size() << " holders were all admitted";
    const std::string warning = "W hwbinder: connection to the service manager at " + socket +
                                " (pid " + std::to_string(stack.serviceManager().pid()) +
                                ") refused: too many connections\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"services"}, {"ping"}, {"cat", "", "a.txt"}}) {
        SCOPED_TRACE(args[0]);
        const Result refused = stack.nerix(args);
        EXPECT_EQ(refused.status, 3) << refused;
        EXPECT_NE(refused.err.find(warning), std::string::npos) << refused;
        EXPECT_NE(
                refused.err.find(
                        "nerix: the service manager refused: too many connections (WOULD_BLOCK)\n"),
                std::string::npos)
                << refused;
        EXPECT_EQ(refused.err.find("nerix: service "), std::string::npos) << refused;
    }
}

}  // namespace
}  // namespace nerix::e2e

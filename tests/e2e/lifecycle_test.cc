// Starting and stopping the service program, and what the client says when
// the service is missing or dies.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;

constexpr char kProgram[] = "vendor.zelkor.hardware.nerix@1.0-service";
constexpr char kDefault[] = "vendor.zelkor.hardware.nerix@1.0::INerix/default";
const std::string kNoService =
        std::string("nerix: no service ") + kDefault + " (is the service running?)\n";
const std::string kDied =
        "nerix: service vendor.zelkor.hardware.nerix@1.0::INerix/default died during the call "
        "(DEAD_OBJECT)\n";
// A service that stopped cleanly after its lookup has taken its socket away.
const std::string kNoSocket =
        "nerix: service vendor.zelkor.hardware.nerix@1.0::INerix/default has no socket in this "
        "runtime directory (it stopped, or serves in another NERIX_RUNTIME_DIR) "
        "(NAME_NOT_FOUND)\n";

class LifecycleTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    }

    // A failed client call after the service went: one clear line, exit 3.
    void expectTransportFailure(const Result& result) {
        ASSERT_TRUE(result.status.has_value()) << "the client hung";
        EXPECT_EQ(*result.status, 3) << result;
        EXPECT_TRUE(result.err == kNoService || result.err == kDied || result.err == kNoSocket)
                << result;
    }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(LifecycleTest, ServiceLogsItsStartAndStopsCleanlyOnTermAndInt) {
    ASSERT_TRUE(stack_.startServiceManager());
    // The name travels with the signal because the service's last log line is expected to spell it
    // out.
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        // The same instance again each round: a stopped service frees it.
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
        // Taken anew in each round, since startService() has just started another process with
        // another pid.
        Process& service = stack_.service();
        const std::string pid = std::to_string(service.pid());
        // The expected text stops right after the pid, without a closing parenthesis, so what the
        // service logs behind the number is left open.
        EXPECT_NE(service.stderrText().find(std::string("serving ") + kDefault + " from " +
                                            sandbox_.root() + " (pid " + pid),
                  std::string::npos)
                << service.stderrText();
        EXPECT_EQ(stack_.nerix({"ping"}).status, 0);

        service.signal(sig);
        // 0 means the service handled the signal and exited by itself. Dying from it would give
        // -SIGTERM or -SIGINT instead.
        EXPECT_EQ(service.wait(kRunTimeout), 0) << name << "\n" << service.stderrText();
        EXPECT_NE(service.stderrText().find(std::string("stopped ") + kDefault + " (pid " + pid +
                                            ") on " + name),
                  std::string::npos)
                << service.stderrText();
    }
}

TEST_F(LifecycleTest, ServiceRefusesABadCommandLineOrRoot) {
    ASSERT_TRUE(stack_.startServiceManager());
    writeHostFile(sandbox_.base() + "/plain", "x");
    const std::string missing = sandbox_.base() + "/missing";
    const std::string plain = sandbox_.base() + "/plain";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } kCases[] = {
            {{"--root", missing},
             1,
             "cannot serve --root " + missing + ": No such file or directory (ENOENT)"},
            {{"--root", plain}, 1, "cannot serve --root " + plain + ": Not a directory (ENOTDIR)"},
            {{"--root", "/proc"},
             1,
             "cannot serve --root /proc: it is on a kernel pseudo-filesystem (procfs, sysfs, "
             "debugfs, cgroup, ...), whose files are the kernel's interfaces, not content to "
             "serve (EPERM)"},
            {{}, 2, "--root DIR is required"},
            {{"--instance", "x"}, 2, "--root DIR is required"},
            {{"--root"}, 2, "--root needs a value"},
            {{"--root", sandbox_.root(), "--threads", "0"},
             2,
             "--threads wants a number from 1 to 1024, not '0'"},
            {{"--root", sandbox_.root(), "--threads", "-3"},
             2,
             "--threads wants a number from 1 to 1024, not '-3'"},
            {{"--root", sandbox_.root(), "--instance", ""}, 2, "--instance needs a non-empty name"},
            {{"--bogus"}, 2, "unknown argument '--bogus'"},
    };
    for (const auto& c : kCases) {
        const Result result = stack_.serviceProgram(c.args);
        EXPECT_EQ(result.status, c.status) << result;
        EXPECT_EQ(result.err.rfind(std::string(kProgram) + ": " + c.message + "\n", 0), 0u)
                << result;
    }
    const Result help = stack_.serviceProgram({"--help"});
    EXPECT_EQ(help.status, 0) << help;
    for (const char* word : {"--root DIR", "--instance NAME", "--threads N", "--help",
                             "binder threads serving calls, 1 to 1024 (default: 4)"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

TEST_F(LifecycleTest, ServiceRefusesAnInstanceALiveServiceHolds) {
    ASSERT_TRUE(stack_.startServiceManager());
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    const Result second = stack_.serviceProgram({"--root", sandbox_.root()});
    EXPECT_EQ(second.status, 1) << second;
    EXPECT_EQ(second.err, std::string(kProgram) + ": " + kDefault +
                                  " is already served by a running service (pid " +
                                  std::to_string(stack_.service().pid()) + ")\n");
    // The first one still serves.
    EXPECT_EQ(stack_.nerix({"ping"}).status, 0);
    // Another instance name is free.
    ASSERT_TRUE(stack_.startService(sandbox_.root(), "second"));
    EXPECT_EQ(stack_.nerix({"--instance", "second", "ping"}).status, 0);
}

TEST_F(LifecycleTest, ServiceNeedsARunningServiceManager) {
    const Result result = stack_.serviceProgram({"--root", sandbox_.root()});
    EXPECT_EQ(result.status, 1) << result;
    EXPECT_EQ(result.err, std::string(kProgram) + ": no service manager at " + stack_.runtimeDir() +
                                  "/servicemanager.sock (is nerix-servicemanager running?)\n");
}

TEST_F(LifecycleTest, ClientWithoutAServiceFailsAtOnce) {
    // Without a service manager it is the service manager that is missing.
    const std::string noManager = "nerix: no service manager at " + stack_.runtimeDir() +
                                  "/servicemanager.sock (is nerix-servicemanager running?)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, {"services"}, {"watch"}, {"describe"}}) {
        const Result none = stack_.nerix(args);
        EXPECT_EQ(none.status, 3) << none;
        EXPECT_EQ(none.err, noManager) << args[0];
    }

    ASSERT_TRUE(stack_.startServiceManager());
    const Result unregistered = stack_.nerix({"cat", "docs", "x"});
    EXPECT_EQ(unregistered.status, 3) << unregistered;
    EXPECT_EQ(unregistered.err, kNoService);
    const Result other = stack_.nerix({"--instance", "other", "ping", "--json"});
    EXPECT_EQ(other.status, 3) << other;
    EXPECT_EQ(other.err,
              "nerix: no service vendor.zelkor.hardware.nerix@1.0::INerix/other (is "
              "the service running?)\n");
    EXPECT_EQ(other.out,
              "{\"error\":\"no service vendor.zelkor.hardware.nerix@1.0::INerix/other "
              "(is the service running?)\",\"errno\":\"ESRCH\",\"exit\":3}\n");
    const Result empty = stack_.nerix({"services"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "");
}

TEST_F(LifecycleTest, WaitWaitsForTheRegistrationAndSaysHowLongItWaited) {
    ASSERT_TRUE(stack_.startServiceManager());
    // The limit is given in milliseconds and reported in seconds, so 200 becomes "0.2 s". The text
    // is searched for, not compared, so other lines on stderr are allowed.
    const Result none = stack_.nerix({"--wait=200", "ping"});
    EXPECT_EQ(none.status, 3) << none;
    EXPECT_NE(none.err.find("nerix: no service vendor.zelkor.hardware.nerix@1.0::INerix/default "
                            "registered within 0.2 s (--wait)\n"),
              std::string::npos)
            << none;

    // startNerix() returns while the client is still running, so the service can be started after
    // it. Nothing ensures that the client is already waiting when the service registers, but
    // either order has to end in an answer. The option stands behind the command here and before
    // it above.
    std::unique_ptr<Process> waiting = stack_.startNerix({"ping", "--wait=60000"});
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    // This limit is the test's own, separate from the 60 seconds the client was given.
    EXPECT_EQ(waiting->wait(kRunTimeout), 0) << waiting->stderrText();
    EXPECT_EQ(waiting->stdoutText(),
              "vendor.zelkor.hardware.nerix@1.0::INerix/default answers (binder)\n");
}

// A runtime directory that cannot be used is named with what is wrong with
// it, by the client and by both modes of the service manager program.
TEST_F(LifecycleTest, AnUnusableRuntimeDirectoryIsNamedWithItsProblem) {
    const std::string base = sandbox_.base();
    ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((base + "/open").c_str(), 0777), 0);
    writeHostFile(base + "/file", "");
    ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
    const struct {
        std::vector<std::string> settings;  // NAME=value
        std::string why;
    } kCases[] = {
            {{"NERIX_RUNTIME_DIR=relative/run"},
             "runtime directory relative/run (NERIX_RUNTIME_DIR) is not an "
             "absolute path (BAD_VALUE)"},
            {{"XDG_RUNTIME_DIR=relative"},
             "runtime directory relative/nerix (XDG_RUNTIME_DIR) is not an absolute path "
             "(BAD_VALUE)"},
            {{"NERIX_RUNTIME_DIR=" + base + "/open"},
             "runtime directory " + base +
                     "/open (NERIX_RUNTIME_DIR) is open to others (mode 0777); "
                     "it must be 0700 or less (PERMISSION_DENIED)"},
            {{"NERIX_RUNTIME_DIR=" + base + "/file"},
             "runtime directory " + base +
                     "/file (NERIX_RUNTIME_DIR) is not a directory (BAD_VALUE)"},
            {{"NERIX_RUNTIME_DIR=" + base + "/link"},
             "runtime directory " + base +
                     "/link (NERIX_RUNTIME_DIR) is a symlink (PERMISSION_DENIED)"},
            {{"NERIX_RUNTIME_DIR=" + stack_.runtimeDir(), "NERIX_SERVICEMANAGER_SOCKET=sm.sock"},
             "NERIX_SERVICEMANAGER_SOCKET sm.sock is not an absolute path (BAD_VALUE)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.settings.back());
        std::vector<std::string> settings = c.settings;
        settings.push_back("TZ=UTC");
        const std::vector<std::string> env = cleanEnvironment(settings);
        const Result client = run({kClientProgram, "ls"}, env, base + "/io-client");
        EXPECT_EQ(client.status, 3) << client;
        EXPECT_EQ(client.err, "nerix: " + c.why + "\n");
        const Result serve = run({kServiceManagerProgram}, env, base + "/io-serve");
        EXPECT_EQ(serve.status, 1) << serve;
        EXPECT_EQ(serve.err, "nerix-servicemanager: cannot serve: " + c.why + "\n");
        const Result list = run({kServiceManagerProgram, "list"}, env, base + "/io-list");
        EXPECT_EQ(list.status, 3) << list;
        EXPECT_EQ(list.err,
                  "nerix-servicemanager: no service manager can be reached: " + c.why + "\n");
    }
}

TEST_F(LifecycleTest, ServiceKilledBetweenTwoCallsGivesAClearErrorThenCanComeBack) {
    ASSERT_TRUE(stack_.startServiceManager());
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    // The empty directory name stands for the root, and the last argument is the client's standard
    // input. The file lies in the sandbox, so it outlives the service that wrote it.
    ASSERT_EQ(stack_.nerix({"put", "", "kept"}, "still here").status, 0);

    stack_.service().signal(SIGKILL);
    // Waiting for the death before the next call matters: otherwise the client could still reach a
    // service that is about to die.
    ASSERT_EQ(stack_.service().wait(kRunTimeout), -SIGKILL);
    expectTransportFailure(stack_.nerix({"cat", "", "kept"}));
    expectTransportFailure(stack_.nerix({"ls"}));

    // The name can be registered again although the first holder never gave it up, because only a
    // living holder blocks it.
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    const Result again = stack_.nerix({"cat", "", "kept"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.out, "still here");
}

TEST_F(LifecycleTest, ServiceKilledDuringACallEndsTheCallWithAnError) {
    ASSERT_TRUE(stack_.startServiceManager());
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    // A stopped service takes the call but never answers it.
    stack_.service().signal(SIGSTOP);
    const std::string io = sandbox_.base() + "/pending";
    // Started as a Process, since the test has to act while the call is pending. It needs
    // stack_.env() to reach the same service manager as the service.
    Process client({kClientProgram, "ls"}, stack_.env(), "/dev/null", io + ".out", io + ".err");
    ASSERT_NE(client.pid(), 0);
    // No status after 300 ms shows that the client is still waiting, so the kill below comes
    // before the call has ended.
    EXPECT_EQ(client.wait(std::chrono::milliseconds(300)), std::nullopt)
            << "the call returned while the service was stopped: " << client.stderrText();
    // SIGKILL takes effect on a stopped process without a SIGCONT; a SIGTERM would stay pending
    // until it was continued.
    stack_.service().signal(SIGKILL);

    const std::optional<int> status = client.wait(kRunTimeout);
    ASSERT_TRUE(status.has_value()) << "the client hung";
    EXPECT_EQ(*status, 3);
    const std::string err = client.stderrText();
    // Both texts are accepted because the test cannot tell whether the client was still at the
    // lookup or already in the call.
    EXPECT_TRUE(err == kDied || err == kNoService) << err;
}

}  // namespace
}  // namespace nerix::e2e

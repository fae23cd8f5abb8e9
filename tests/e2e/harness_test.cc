/*
 * Checks the helpers that the other end-to-end tests build on: run() takes a program to its end
 * and returns its output, Process holds a child that can be waited for with a limit, and
 * cleanEnvironment() makes the variables a child starts with. A status is the exit code, or the
 * negated signal number after a death by signal. Tests that start children keep the captured
 * output under their own Sandbox.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

TEST(HarnessTest, RunFeedsInputAndCapturesOutputAndExitCode) {
    Sandbox sandbox;
    // The length 6 is given because the input holds a NUL: without it the string would end after
    // "in".
    const Result result = run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, cleanEnvironment({}),
                              sandbox.base() + "/run", std::string("in\0put", 6));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, std::string("in\0put", 6));
    EXPECT_EQ(result.err, "oops\n");
}

TEST(HarnessTest, RunReportsADeathBySignalAndAProgramThatCannotStart) {
    Sandbox sandbox;
    EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}, cleanEnvironment({}), sandbox.base() + "/a")
                      .status,
              -SIGTERM);
    const Result missing =
            run({sandbox.base() + "/no-such-program"}, cleanEnvironment({}), sandbox.base() + "/b");
    // 127 is also what a shell answers for a command it cannot find, but no shell runs here.
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("no-such-program"), std::string::npos) << missing.err;
}

TEST(HarnessTest, WaitIsBoundedAndAChildLeftRunningIsKilled) {
    Sandbox sandbox;
    const std::string io = sandbox.base() + "/sleep";
    // Declared outside the block, so the number is still known once the Process is destroyed.
    pid_t pid;
    {
        Process sleeper({"/bin/sleep", "60"}, cleanEnvironment({}), "/dev/null", io + ".out",
                        io + ".err");
        pid = sleeper.pid();
        ASSERT_NE(pid, 0);
        EXPECT_EQ(sleeper.wait(std::chrono::milliseconds(50)), std::nullopt);
        EXPECT_TRUE(sleeper.running());
    }
    // Signal 0 only asks whether the pid exists. A zombie still exists, so ESRCH shows the child
    // was reaped as well as killed.
    EXPECT_EQ(kill(pid, 0), -1) << "the child outlived its Process";
    EXPECT_EQ(errno, ESRCH);
}

TEST(HarnessTest, CleanEnvironmentDropsNerixSettingsAndAppliesOverrides) {
    setenv("NERIX_LEFT_OVER", "1", 1);
    setenv("NERIX_RUNTIME_DIR", "/elsewhere", 1);
    const std::vector<std::string> env = cleanEnvironment({"NERIX_RUNTIME_DIR=/run/x", "TZ=UTC"});
    unsetenv("NERIX_LEFT_OVER");
    unsetenv("NERIX_RUNTIME_DIR");
    const auto has = [&](const std::string& entry) {
        return std::count(env.begin(), env.end(), entry);
    };
    EXPECT_EQ(has("NERIX_RUNTIME_DIR=/run/x"), 1);
    EXPECT_EQ(has("NERIX_RUNTIME_DIR=/elsewhere"), 0);
    EXPECT_EQ(has("NERIX_LEFT_OVER=1"), 0);
    // Counted by prefix, whatever the value: an override has to replace an entry, not add a second
    // one.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind("TZ=", 0) == 0; }),
              1);
}

}  // namespace
}  // namespace nerix::e2e

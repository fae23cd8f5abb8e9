// The client's help and command-line checks: answered before any lookup, so
// no service runs here.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

// Each test gets a new fixture. The members' order matters: stack_ is built from sandbox_.base(),
// so the sandbox has to be constructed first, and it is destroyed last.
class HelpTest : public ::testing::Test {
  protected:
    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(HelpTest, EveryCommandHasTheSameHelpThreeWays) {
    // The loop variable is a std::string, not a const char*, so that it can be joined to the
    // literal in the usage check below.
    for (const std::string command :
         {"ls", "put", "cat", "rm", "services", "ping", "describe", "dump", "watch", "help"}) {
        // The output of "help COMMAND" is the reference for the other spellings. "help" is itself
        // in the list, so "nerix help help" and "nerix help --help" are covered too.
        const Result help = stack_.nerix({"help", command});
        EXPECT_EQ(help.status, 0) << help;
        EXPECT_EQ(help.err, "");
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the output begins with, for example, "Usage: nerix cat".
        EXPECT_EQ(help.out.rfind("Usage: nerix " + command, 0), 0u) << help;
        EXPECT_EQ(stack_.nerix({command, "--help"}).out, help.out) << command;
        EXPECT_EQ(stack_.nerix({"--help", command}).out, help.out) << command;
        EXPECT_EQ(stack_.nerix({command, "-h"}).out, help.out) << command;
    }
    // A command's help needs none of its arguments.
    EXPECT_EQ(stack_.nerix({"put", "--help"}).status, 0);
}

TEST_F(HelpTest, GeneralHelpNamesEveryCommandAndOption) {
    const Result help = stack_.nerix({"--help"});
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_EQ(stack_.nerix({"help"}).out, help.out);
    EXPECT_EQ(stack_.nerix({"-h"}).out, help.out);
    for (const char* word :
         {"ls [DIR]", "put DIR NAME [FILE]", "cat DIR NAME", "rm DIR NAME", "services", "ping",
          "describe [INSTANCE]", "dump [INSTANCE] [ARGS]", "watch", "--instance NAME",
          "--passthrough", "--root DIR", "--json", "--escaped", "--timeout MS", "--wait[=MS]",
          "--version", "-h, --help", "Exit status"}) {
        // Only the presence of each word is checked, so the help text can be reordered or reworded
        // around them.
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

TEST_F(HelpTest, UsageErrorsExitTwoWithOneMessage) {
    // Each row has the arguments and the middle of the expected message. The number rows sit at or
    // past the limits: 999 has no octal digits, while 4755 is valid octal but above 0777. A
    // timeout starts at 1, so 0 is refused, whereas --wait accepts 0. The upper limit of 86400000
    // ms is 24 hours. Options are tried both as two arguments and with "=", since both forms have
    // to end in the same message.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } kCases[] = {
            {{}, "no command given"},
            {{"frob"}, "unknown command 'frob'"},
            {{"help", "frob"}, "unknown command 'frob'"},
            {{"cat", "docs"}, "cat: wrong number of arguments; see 'nerix help cat'"},
            {{"ls", "a", "b"}, "ls: wrong number of arguments; see 'nerix help ls'"},
            {{"put", "d", "n", "f", "extra"},
             "put: wrong number of arguments; see 'nerix help put'"},
            {{"services", "x"}, "services: wrong number of arguments; see 'nerix help services'"},
            {{"put", "--mode", "999", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '999'"},
            {{"put", "--mode", "4755", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '4755'"},
            {{"put", "d", "n", "--mode"}, "--mode needs a value"},
            {{"ls", "--append"}, "--mode and --append belong to put"},
            {{"--bogus", "ls"}, "unknown option '--bogus'"},
            {{"--passthrough", "ls"}, "--passthrough needs --root DIR"},
            {{"--root", "/tmp", "ls"}, "--root is for --passthrough"},
            {{"--instance", "", "ls"}, "--instance needs a non-empty name"},
            {{"--instance=", "ls"}, "--instance needs a non-empty name"},
            {{"--json=yes", "ls"}, "--json takes no value"},
            {{"--help=ls"}, "--help takes no value"},
            {{"put", "--mode=999", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '999'"},
            {{"--timeout", "0", "ping"},
             "--timeout wants milliseconds from 1 to 86400000, not '0'"},
            {{"--timeout=-5", "ping"}, "--timeout wants milliseconds from 1 to 86400000, not '-5'"},
            {{"--timeout=1s", "ping"}, "--timeout wants milliseconds from 1 to 86400000, not '1s'"},
            {{"--wait=soon", "ping"}, "--wait wants milliseconds from 0 to 86400000, not 'soon'"},
            {{"ping", "--timeout"}, "--timeout needs a value"},
            {{"--escaped", "cat", "docs", "bad\\q"},
             "--escaped: 'bad\\q' is not in the escape form (see 'nerix help ls')"},
            {{"--escaped", "ping"}, "--escaped belongs to ls, put, cat and rm"},
            {{"describe", "a", "b"},
             "describe: wrong number of arguments; see 'nerix help describe'"},
            {{"describe", ""}, "describe needs a non-empty instance name"},
            {{"watch", "x"}, "watch: wrong number of arguments; see 'nerix help watch'"},
            {{"--wait", "watch"}, "watch takes neither --passthrough nor --wait"},
    };
    for (const auto& c : kCases) {
        const Result result = stack_.nerix(c.args);
        // Status 2 is for usage errors. A missing service manager gives 3, and none is running
        // here, so a 2 also shows that the arguments were refused before any lookup.
        EXPECT_EQ(result.status, 2) << result;
        EXPECT_EQ(result.out, "");
        // The whole of stderr is compared, so a second complaint would fail the test. For "frob"
        // it is "nerix: unknown command 'frob'" and then the hint line.
        EXPECT_EQ(result.err, "nerix: " + c.message + "\nTry 'nerix --help'.\n");
    }
}

TEST_F(HelpTest, VersionNamesTheProgramAndThePackage) {
    const Result version = stack_.nerix({"--version"});
    EXPECT_EQ(version.status, 0) << version;
    // NERIX_VERSION is joined to the literals around it by the compiler, so it must be defined as
    // a string literal, and the client must be built with the same value.
    EXPECT_EQ(version.out, "nerix " NERIX_VERSION " (vendor.zelkor.hardware.nerix@1.0)\n");
    EXPECT_EQ(version.err, "");
    // Answered before any lookup, wherever it stands.
    EXPECT_EQ(stack_.nerix({"ls", "--version"}).out, version.out);
}

}  // namespace
}  // namespace nerix::e2e

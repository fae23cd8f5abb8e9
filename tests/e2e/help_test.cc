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
    for (const std::string command :
         {"ls", "put", "cat", "rm", "mkdir", "services", "ping", "describe", "dump", "watch",
          "capture", "decode", "replay", "help"}) {
        const Result help = stack_.nerix({"help", command});
        EXPECT_EQ(help.status, 0) << help;
        EXPECT_EQ(help.err, "");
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
    for (const char* word : {"ls [DIR]",
                             "put DIR NAME [FILE]",
                             "cat DIR NAME",
                             "rm [-r] DIR NAME",
                             "mkdir [-p] DIR",
                             "services",
                             "ping",
                             "describe [INSTANCE]",
                             "dump [INSTANCE] [ARGS]",
                             "watch",
                             "capture [INSTANCE]",
                             "decode FILE",
                             "replay FILE [INSTANCE]",
                             "--instance NAME",
                             "--passthrough",
                             "--root DIR",
                             "--json",
                             "--escaped",
                             "--timeout MS",
                             "--wait[=MS]",
                             "--version",
                             "-h, --help",
                             "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// One message and one hint each: the help of the command the problem is in,
// else the general help. With --json the same message comes as the one
// failure object every command writes.
TEST_F(HelpTest, UsageErrorsExitTwoWithOneMessageAndOneHint) {
    const struct {
        std::vector<std::string> args;
        std::string message;
        std::string hint;  // the command whose help is offered, "" for --help
    } kCases[] = {
            {{}, "no command given", ""},
            {{"frob"}, "unknown command 'frob'", ""},
            {{"help", "frob"}, "unknown command 'frob'", ""},
            {{"cat", "docs/hello.txt"}, "cat: wrong number of arguments", "cat"},
            {{"ls", "a", "b"}, "ls: wrong number of arguments", "ls"},
            {{"put", "d", "n", "f", "extra"}, "put: wrong number of arguments", "put"},
            {{"services", "x"}, "services: wrong number of arguments", "services"},
            {{"mkdir"}, "mkdir: wrong number of arguments", "mkdir"},
            {{"put", "--mode", "999", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '999'",
             ""},
            {{"put", "--mode", "4755", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '4755'",
             ""},
            {{"put", "d", "n", "--mode"}, "--mode needs a value", ""},
            {{"ls", "--append"}, "--append belongs to put", "put"},
            {{"rm", "--mode=0600", "d", "n"}, "--mode belongs to put and mkdir", "put"},
            {{"ls", "-r"}, "-r (--recursive) belongs to rm", "rm"},
            {{"put", "--parents", "d", "n"}, "-p (--parents) belongs to mkdir", "mkdir"},
            {{"--bogus", "ls"}, "unknown option '--bogus'", ""},
            {{"--passthrough", "ls"}, "--passthrough needs --root DIR", ""},
            {{"--root", "/tmp", "ls"}, "--root is for --passthrough", ""},
            {{"--instance", "", "ls"}, "--instance needs a non-empty name", ""},
            {{"--instance=", "ls"}, "--instance needs a non-empty name", ""},
            {{"--json=yes", "ls"}, "--json takes no value", ""},
            {{"--help=ls"}, "--help takes no value", ""},
            {{"rm", "--recursive=yes", "d", "n"}, "--recursive takes no value", ""},
            {{"put", "--mode=999", "d", "n"},
             "--mode wants octal permission bits up to 0777, not '999'",
             ""},
            {{"--timeout", "0", "ping"},
             "--timeout wants milliseconds from 1 to 86400000, not '0'",
             ""},
            {{"--timeout=-5", "ping"},
             "--timeout wants milliseconds from 1 to 86400000, not '-5'",
             ""},
            {{"--timeout=1s", "ping"},
             "--timeout wants milliseconds from 1 to 86400000, not '1s'",
             ""},
            {{"--wait=soon", "ping"},
             "--wait wants milliseconds from 0 to 86400000, not 'soon'",
             ""},
            {{"--wait", "99999999999", "ping"},
             "--wait wants milliseconds from 0 to 86400000, not '99999999999'",
             ""},
            {{"ping", "--timeout"}, "--timeout needs a value", ""},
            {{"--escaped", "cat", "docs", "bad\\q"},
             "--escaped: 'bad\\q' is not in the escape form",
             "ls"},
            {{"--escaped", "ping"}, "--escaped belongs to ls, put, cat, rm and mkdir", "ping"},
            {{"describe", "a", "b"}, "describe: wrong number of arguments", "describe"},
            {{"describe", "--", "a"}, "describe: wrong number of arguments", "describe"},
            {{"describe", ""}, "describe needs a non-empty instance name", "describe"},
            {{"watch", "x"}, "watch: wrong number of arguments", "watch"},
            {{"--wait", "watch"}, "watch takes neither --passthrough nor --wait", "watch"},
    };
    // The capture commands say which command's help to read.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } kCaptureCases[] = {
            {{"decode"}, "decode: wrong number of arguments\nTry 'nerix help decode'."},
            {{"decode", "a", "b"}, "decode: wrong number of arguments\nTry 'nerix help decode'."},
            {{"replay"}, "replay: wrong number of arguments\nTry 'nerix help replay'."},
            {{"replay", "f", "i", "j"},
             "replay: wrong number of arguments\nTry 'nerix help replay'."},
            {{"replay", "f", "--fast"}, "replay: unexpected '--fast'\nTry 'nerix help replay'."},
            {{"capture", "--count", "0"},
             "capture: --count wants a number of records\nTry 'nerix help capture'."},
            {{"capture", "--duration", "soon"},
             "capture: --duration wants seconds from 0 to 86400, not 'soon'\nTry 'nerix help "
             "capture'."},
            {{"capture", "-o"}, "capture: -o needs a FILE\nTry 'nerix help capture'."},
            {{"--passthrough", "capture"},
             "capture: '--passthrough' does not go with capture\nTry 'nerix help capture'."},
    };
    for (const auto& c : kCaptureCases) {
        const Result result = stack_.nerix(c.args);
        EXPECT_EQ(result.status, 2) << result;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "nerix: " + c.message + "\n");
    }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        const std::string hint =
                c.hint.empty() ? "Try 'nerix --help'.\n" : "Try 'nerix help " + c.hint + "'.\n";
        const Result result = stack_.nerix(c.args);
        EXPECT_EQ(result.status, 2) << result;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "nerix: " + c.message + "\n" + hint);

        std::vector<std::string> json = c.args;
        json.insert(json.begin(), "--json");
        const Result asJson = stack_.nerix(json);
        EXPECT_EQ(asJson.status, 2) << asJson;
        std::string quoted;
        for (char ch : c.message) {
            quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        }
        EXPECT_EQ(asJson.out, "{\"error\":\"" + quoted + "\",\"errno\":\"EINVAL\",\"exit\":2}\n");
        EXPECT_EQ(asJson.err, result.err);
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

// The service manager and the service program answer --version and --help
// too, without a service manager running.
TEST_F(HelpTest, EveryProgramHasVersionAndHelp) {
    const struct {
        const char* program;
        std::string version;
        std::string usage;
    } kPrograms[] = {
            {kServiceManagerProgram, "nerix-servicemanager " NERIX_VERSION "\n",
             "usage: nerix-servicemanager"},
            {kServiceProgram, "vendor.zelkor.hardware.nerix@1.0-service " NERIX_VERSION "\n",
             "Usage: vendor.zelkor.hardware.nerix@1.0-service"},
            {kClientProgram, "nerix " NERIX_VERSION " (vendor.zelkor.hardware.nerix@1.0)\n",
             "Usage: nerix"},
    };
    for (const auto& p : kPrograms) {
        SCOPED_TRACE(p.program);
        const Result version = run({p.program, "--version"}, stack_.env(), sandbox_.base() + "/v");
        EXPECT_EQ(version.status, 0) << version;
        EXPECT_EQ(version.out, p.version);
        EXPECT_EQ(version.err, "");
        const Result help = run({p.program, "--help"}, stack_.env(), sandbox_.base() + "/h");
        EXPECT_EQ(help.status, 0) << help;
        EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << help;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help;
    }
}

}  // namespace
}  // namespace nerix::e2e

// The client's man page and bash completion, as installed beside it: the page
// renders without warnings and covers every command, the completion offers
// the commands and options.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

const std::string kManPage = NERIX_SOURCE_DIR "/tools/nerix.1";
const std::string kCompletion = NERIX_SOURCE_DIR "/tools/nerix.bash";
const char* const kCommands[] = {"ls",   "put",      "cat",  "rm",    "mkdir", "services",
                                 "ping", "describe", "dump", "watch", "help"};

class ManualTest : public ::testing::Test {
  protected:
    Result shell(const std::string& script) {
        return run({"/bin/sh", "-c", script}, cleanEnvironment({"MANWIDTH=80", "MANPAGER=cat"}),
                   sandbox_.base() + "/io-" + std::to_string(++mRuns));
    }
    bool have(const std::string& program) {
        return shell("command -v " + program + " >/dev/null").status == 0;
    }

    Sandbox sandbox_;
    int mRuns = 0;
};

TEST_F(ManualTest, ManPageRendersAndNamesEveryCommandAndOption) {
    Result page;
    if (have("man")) {
        page = shell("man -l -Tutf8 -- '" + kManPage + "'");
    } else if (have("groff")) {
        page = shell("groff -man -Tutf8 -ww -- '" + kManPage + "'");
    } else if (have("nroff")) {
        page = shell("nroff -man -ww -- '" + kManPage + "'");
    } else {
        GTEST_SKIP() << "neither man, groff nor nroff is installed";
    }
    EXPECT_EQ(page.status, 0) << page;
    EXPECT_EQ(page.err, "") << "warnings while rendering";
    // Bold and underlining come as overstrikes in plain output; drop them.
    std::string text;
    for (size_t i = 0; i < page.out.size(); ++i) {
        if (i + 1 < page.out.size() && page.out[i + 1] == '\b') {
            ++i;
            continue;
        }
        text += page.out[i];
    }
    for (const char* section :
         {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "NAMES", "EXIT STATUS", "ENVIRONMENT"}) {
        EXPECT_NE(text.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    for (const char* command : kCommands) {
        EXPECT_NE(text.find("\n       " + std::string(command)), std::string::npos) << command;
    }
    for (const char* option : {"--instance", "--passthrough", "--root", "--json", "--escaped",
                               "--timeout", "--wait", "--version", "--help"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST_F(ManualTest, CompletionOffersCommandsOptionsAndHelpTopics) {
    if (!have("bash")) {
        GTEST_SKIP() << "bash is not installed";
    }
    // COMPREPLY for the command line `words`, the cursor on its last word.
    const auto complete = [&](const std::string& words) {
        return shell("exec bash --norc --noprofile -c '. \"" + kCompletion +
                     "\"; complete -p nerix; COMP_WORDS=(" + words +
                     "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nerix; "
                     "printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    };
    std::string allCommands;
    for (const char* command : kCommands) {
        allCommands += std::string(command) + "\n";
    }
    const struct {
        std::string words;
        std::string offered;
    } kCases[] = {
            {"nerix \"\"", allCommands},
            {"nerix d", "describe\ndump\n"},
            {"nerix --json --instance x s", "services\n"},
            {"nerix help w", "watch\n"},
            {"nerix ls --ti", "--timeout\n"},
            {"nerix --ver", "--version\n"},
            // Each command's own options only with it.
            {"nerix --",
             "--instance\n--passthrough\n--root\n--json\n--timeout\n--wait\n"
             "--version\n--help\n--\n"},
            {"nerix --a", "\n"},
            {"nerix ls --a", "\n"},
            {"nerix put --a", "--append\n"},
            {"nerix put d n --m", "--mode\n"},
            {"nerix mkdir --m", "--mode\n"},
            {"nerix cat --m", "\n"},
            {"nerix rm -r", "-r\n"},
            {"nerix mkdir --pa", "--passthrough\n--parents\n"},
            {"nerix ls --e", "--escaped\n"},
            {"nerix ping --e", "\n"},
            {"nerix -- --", "\n"},
            // --wait's value is optional, and only a number.
            {"nerix --wait \"\"", allCommands},
            {"nerix --wait 300 p", "put\nping\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.words);
        const Result result = complete(c.words);
        EXPECT_EQ(result.status, 0) << result;
        EXPECT_EQ(result.out, "complete -F _nerix nerix\n" + c.offered) << result;
    }
}

}  // namespace
}  // namespace nerix::e2e

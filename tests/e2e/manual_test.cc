// The man pages and the client's bash completion, as installed beside the
// programs: every page renders without warnings and documents every setting
// the runtime reads, the client's covers every command, the completion
// offers the commands and options.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;

const std::string kManPage = NERIX_SOURCE_DIR "/tools/nerix.1";
const std::string kCompletion = NERIX_SOURCE_DIR "/tools/nerix.bash";
const char* const kCommands[] = {"ls",       "put",    "cat",      "rm",   "mkdir",
                                 "services", "ping",   "describe", "dump", "watch",
                                 "capture",  "decode", "replay",   "help"};

class ManualTest : public ::testing::Test {
  protected:
    Result shell(const std::string& script) {
        return run({"/bin/sh", "-c", script}, cleanEnvironment({}),
                   sandbox_.base() + "/io-" + std::to_string(++mRuns));
    }
    bool have(const std::string& program) {
        return shell("command -v " + program + " >/dev/null").status == 0;
    }
    // The page rendered as plain text, with every warning (-ww) in `err`;
    // false when neither groff nor nroff is installed.
    bool render(const std::string& page, Result* rendered) {
        if (have("groff")) {
            *rendered = shell("groff -man -Tutf8 -ww -- '" + page + "'");
        } else if (have("nroff")) {
            *rendered = shell("nroff -man -ww -- '" + page + "'");
        } else {
            return false;
        }
        // Bold and underlining come as overstrikes in plain output; drop them.
        std::string text;
        for (size_t i = 0; i < rendered->out.size(); ++i) {
            if (i + 1 < rendered->out.size() && rendered->out[i + 1] == '\b') {
                ++i;
                continue;
            }
            text += rendered->out[i];
        }
        rendered->out = text;
        return true;
    }

    Sandbox sandbox_;
    int mRuns = 0;
};

TEST_F(ManualTest, ManPageRendersAndNamesEveryCommandAndOption) {
    Result page;
    if (!render(kManPage, &page)) {
        GTEST_SKIP() << "neither groff nor nroff is installed";
    }
    EXPECT_EQ(page.status, 0) << page;
    EXPECT_EQ(page.err, "") << "warnings while rendering";
    const std::string& text = page.out;
    for (const char* section :
         {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "NAMES", "EXIT STATUS", "ENVIRONMENT"}) {
        EXPECT_NE(text.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    for (const char* command : kCommands) {
        EXPECT_NE(text.find("\n       " + std::string(command)), std::string::npos) << command;
    }
    for (const char* option :
         {"--instance", "--passthrough", "--root", "--json", "--escaped", "--timeout", "--wait",
          "--version", "--help", "--count", "--duration", "--pace"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every NERIX_ variable the installed code reads (each is named by a string
// literal where it is read), or that README.md's Settings table lists.
std::set<std::string> settings() {
    std::set<std::string> names;
    const std::regex literal("\"(NERIX_[A-Z_]+)\"");
    for (const char* folder : {"runtime", "service", "tools"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                     std::string(NERIX_SOURCE_DIR "/") + folder)) {
            const std::string path = entry.path().string();
            const std::string ext = entry.path().extension().string();
            if ((ext != ".cc" && ext != ".h") || path.find("_test.") != std::string::npos ||
                path.find("/testprogs/") != std::string::npos ||
                path.find("/testdata/") != std::string::npos) {
                continue;
            }
            const std::string text = readFile(path);
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                names.insert((*it)[1]);
            }
        }
    }
    const std::string readme = readFile(NERIX_SOURCE_DIR "/README.md");
    const std::string table = readme.substr(readme.find("\n## Settings\n"));
    const std::regex row("\n\\| `(NERIX_[A-Z_]+)` \\|");
    for (std::sregex_iterator it(table.begin(), table.begin() + table.find("\n## ", 1), row), end;
         it != end; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// Each program's page names every setting in its ENVIRONMENT (what it
// does there, or that it changes nothing), and the other programs under
// SEE ALSO.
TEST_F(ManualTest, EveryPageRendersWithoutWarningsAndNamesEverySetting) {
    const std::string programs[] = {"nerix", "nerix-servicemanager",
                                    "vendor.zelkor.hardware.nerix@1.0-service"};
    const struct {
        std::string program;
        std::string page;
    } kPages[] = {
            {programs[0], kManPage},
            {programs[1], NERIX_SOURCE_DIR "/runtime/servicemanager/nerix-servicemanager.1"},
            {programs[2], NERIX_SOURCE_DIR "/service/vendor.zelkor.hardware.nerix@1.0-service.1"},
    };
    std::set<std::string> variables = settings();
    ASSERT_GE(variables.size(), 14u) << "the settings were not found";
    variables.insert("XDG_RUNTIME_DIR");
    for (const auto& c : kPages) {
        SCOPED_TRACE(c.page);
        Result rendered;
        if (!render(c.page, &rendered)) {
            GTEST_SKIP() << "neither groff nor nroff is installed";
        }
        EXPECT_EQ(rendered.status, 0) << rendered;
        EXPECT_EQ(rendered.err, "") << "warnings while rendering";
        for (const char* section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "SEE ALSO"}) {
            EXPECT_NE(rendered.out.find("\n" + std::string(section) + "\n"), std::string::npos)
                    << section;
        }
        // The source, where no name is broken across lines.
        const std::string source = readFile(c.page);
        const auto section = [&](const std::string& name) {
            const size_t begin = source.find("\n.SH " + name + "\n");
            if (begin == std::string::npos) {
                return std::string();
            }
            const size_t end = source.find("\n.SH ", begin + 1);
            return source.substr(begin, end == std::string::npos ? end : end - begin);
        };
        const std::string environment = section("ENVIRONMENT");
        for (const std::string& variable : variables) {
            EXPECT_NE(environment.find(variable), std::string::npos) << variable;
        }
        const std::string seeAlso = section("SEE ALSO");
        for (const std::string& program : programs) {
            if (program != c.program) {
                EXPECT_NE(seeAlso.find(".BR " + program + " (1)"), std::string::npos) << program;
            }
        }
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
            {"nerix d", "describe\ndump\ndecode\n"},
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
            {"nerix capture --d", "--duration\n"},
            {"nerix capture -o f --c", "--count\n"},
            {"nerix replay f --pac", "--pace\n"},
            {"nerix decode --pac", "\n"},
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

// What the programs tell about themselves: log lines at each level, and the
// trace records a client and its service write into one shared file.
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <nerix/testing/trace_file.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::loadTrace;
using ::nerix::testing::Sandbox;
using ::nerix::testing::TraceEvent;

constexpr char kInstance[] = "vendor.zelkor.hardware.nerix@1.0::INerix/default";

// The lines of `text` whose "<level> <tag>: <message>" part matches
// `pattern` (ECMAScript), each as its groups (the whole match first), after
// checking that every line is a log line.
std::vector<std::vector<std::string>> logLines(const std::string& text,
                                               const std::string& pattern) {
    static const std::regex kLine(
            R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \d+ \d+ ([VDIWEF] [^:]+: .*)$)");
    const std::regex wanted(pattern);
    std::vector<std::vector<std::string>> found;
    // A line still being written (no newline yet) is left for a later look.
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, kLine)) {
            ADD_FAILURE() << "not a log line: " << line;
            continue;
        }
        const std::string body = parts[1];
        std::smatch match;
        if (std::regex_match(body, match, wanted)) {
            found.emplace_back(match.begin(), match.end());
        }
    }
    return found;
}

// The lines of `process`'s stderr matching `pattern`, once there are
// `count` of them (or kReadyTimeout passed): a call's line follows its
// reply, so the caller may be gone before the line is written.
std::vector<std::vector<std::string>> awaitLogLines(Process& process, const std::string& pattern,
                                                    size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    auto found = logLines(process.stderrText(), pattern);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = logLines(process.stderrText(), pattern);
    }
    return found;
}

class ObservabilityTest : public ::testing::Test {
  protected:
    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

// Which lines each level adds, seen in the service manager, the service and
// a client doing one write.
TEST_F(ObservabilityTest, LogLevelsShowLookupsRegistrationsAndCalls) {
    struct Case {
        const char* level;
        bool debugLines;    // lookups and registrations
        bool verboseLines;  // each call a service answers
    } cases[] = {{"verbose", true, true}, {"debug", true, false}, {"info", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Sandbox sandbox;
        Stack stack(sandbox.base());
        stack.addEnvironment(std::string("NERIX_LOG_LEVEL=") + c.level);
        ASSERT_TRUE(stack.startServiceManager());
        ASSERT_TRUE(stack.startService(sandbox.root()));
        const Result put = stack.nerix({"put", "", "a"}, "bytes");
        ASSERT_EQ(put.status, 0) << put;
        const std::string servicePid = std::to_string(stack.service().pid());

        // The service manager: the client's lookup, and who serves the instance.
        // The manager may log after it has answered: its lines are waited for.
        const auto lookups = awaitLogLines(stack.serviceManager(),
                                           std::string("D hidl: pid (\\d+) looked up ") +
                                                   kInstance + ": served by pid " + servicePid,
                                           c.debugLines ? 1 : 0);
        EXPECT_EQ(lookups.size(), c.debugLines ? 1u : 0u) << stack.serviceManager().stderrText();
        EXPECT_EQ(awaitLogLines(stack.serviceManager(),
                                std::string("I hidl: registered ") + kInstance + " \\(pid " +
                                        servicePid + "\\)",
                                1)
                          .size(),
                  1u);
        // ... and answered the client's lookup as a call (the service looks
        // nothing up).
        const auto smCalls = awaitLogLines(
                stack.serviceManager(),
                "V hwbinder: call IServiceManager::get from pid (\\d+): OK in \\d+ us",
                c.verboseLines ? 1 : 0);
        ASSERT_EQ(smCalls.size(), c.verboseLines ? 1u : 0u) << stack.serviceManager().stderrText();
        if (c.verboseLines) {
            EXPECT_EQ(smCalls.back()[1], lookups.at(0)[1]);
        }
        // The service: its registration, and the client's call with its pid.
        const std::string serviceErr = stack.service().stderrText();
        EXPECT_EQ(
                logLines(serviceErr, "D hidl: registering default with the service manager program")
                        .size(),
                c.debugLines ? 1u : 0u)
                << serviceErr;
        const auto calls = awaitLogLines(
                stack.service(),
                "V hwbinder: call INerix::NerixWriteFile from pid (\\d+): OK in \\d+ us",
                c.verboseLines ? 1 : 0);
        ASSERT_EQ(calls.size(), c.verboseLines ? 1u : 0u) << stack.service().stderrText();
        if (c.verboseLines) {
            EXPECT_EQ(calls[0][1], lookups.at(0)[1]) << "the caller is the client";
        }
        // The client: where its lookup went.
        EXPECT_EQ(logLines(put.err,
                           std::string("D hidl: lookup of ") + kInstance +
                                   " in the service manager program: found in another process")
                          .size(),
                  c.debugLines ? 1u : 0u)
                << put.err;
        if (!c.debugLines) {
            EXPECT_EQ(put.err, "");
        }
    }
}

// A client and its service tracing into one file: both processes' records
// are there, named, each call's end with its status.
TEST_F(ObservabilityTest, ClientAndServiceShareOneTraceFile) {
    const std::string trace = sandbox_.base() + "/trace.json";
    stack_.addEnvironment("NERIX_TRACE_TAGS=0x800");
    stack_.addEnvironment("NERIX_TRACE_FILE=" + trace);
    ASSERT_TRUE(stack_.startServiceManager());
    ASSERT_TRUE(stack_.startService(sandbox_.root()));
    ASSERT_EQ(stack_.nerix({"put", "", "a"}, "bytes").status, 0);
    const Result cat = stack_.nerix({"cat", "", "a"});
    ASSERT_EQ(cat.status, 0) << cat;
    EXPECT_EQ(cat.out, "bytes");
    EXPECT_EQ(stack_.nerix({"cat", "", "missing"}).status, 1);

    std::map<long long, std::string> processes;
    // Per process, the slice names in order, each with its end's status.
    std::map<long long, std::vector<std::pair<std::string, long long>>> slices;
    std::map<std::pair<long long, long long>, std::vector<std::string>> open;
    for (const TraceEvent& event : loadTrace(trace)) {
        if (event.ph == "M") {
            if (event.name == "process_name") {
                processes[event.pid] = event.argName;
            }
            continue;
        }
        std::vector<std::string>& stack = open[{event.pid, event.tid}];
        if (event.ph == "B") {
            stack.push_back(event.name);
            continue;
        }
        ASSERT_EQ(event.ph, "E");
        ASSERT_FALSE(stack.empty()) << "an end without a begin in " << event.pid;
        ASSERT_TRUE(event.status.has_value()) << stack.back();
        slices[event.pid].emplace_back(stack.back(), *event.status);
        stack.pop_back();
    }
    const long long servicePid = stack_.service().pid();
    EXPECT_EQ(processes[servicePid], "vendor.zelkor.hardware.nerix@1.0-service");
    using Slices = std::vector<std::pair<std::string, long long>>;
    EXPECT_EQ(slices[servicePid], (Slices{{"HIDL::INerix::NerixWriteFile::server", 0},
                                          {"HIDL::INerix::NerixReadFile::server", 0},
                                          {"HIDL::INerix::NerixReadFile::server", 0}}));
    // The three client runs, each its own process.
    std::multiset<std::string> clientSlices;
    for (const auto& [pid, names] : slices) {
        if (pid == servicePid) {
            continue;
        }
        EXPECT_EQ(processes[pid], "nerix") << pid;
        ASSERT_EQ(names.size(), 1u) << pid;
        EXPECT_EQ(names[0].second, 0) << "the call itself succeeded";
        clientSlices.insert(names[0].first);
    }
    EXPECT_EQ(clientSlices, (std::multiset<std::string>{"HIDL::INerix::NerixWriteFile::client",
                                                        "HIDL::INerix::NerixReadFile::client",
                                                        "HIDL::INerix::NerixReadFile::client"}));
}

}  // namespace
}  // namespace nerix::e2e

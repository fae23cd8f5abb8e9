// nerix capture and nerix decode against the real service: what several
// clients ask and are answered comes out of the file call by call, a
// capture reader that stops makes the service drop and mark records without
// holding up its callers, and a user who may not call the service may not
// capture it.
#include <grp.h>
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;

// The lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A JSON member's raw value in a line of `decode --json` ("" when absent):
// enough for the flat values and the small objects compared here.
std::string member(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = at + key.size();
    int depth = 0;
    bool quoted = false;
    for (; end < line.size(); ++end) {
        const char c = line[end];
        if (quoted) {
            if (c == '\\') {
                ++end;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) {
                break;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    return line.substr(at + key.size(), end - at - key.size());
}

std::string fromBase64(const std::string& text) {
    static const std::string kDigits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t digit = kDigits.find(c);
        if (digit == std::string::npos) {
            continue;  // the quotes and the padding
        }
        bits = bits << 6 | uint32_t(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char(bits >> count));
        }
    }
    return out;
}

template <typename T>
T load(const std::string& bytes, uint64_t offset) {
    T value{};
    if (offset <= bytes.size() && bytes.size() - offset >= sizeof(T)) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

// Where a parcel's wire form (a 16-byte header of data size, object count,
// buffers size and descriptor count; the data padded to 8; the records'
// offsets; the buffers, each padded to 8) holds something other than what
// a file may: a buffer record's pointer other than 0 or 1, a child's slot in
// its parent other than 0. Adds the buffers and the slots looked at to
// `seen`.
std::vector<std::string> addressesIn(const std::string& wire, size_t* seen) {
    constexpr uint32_t kBuffer = 1;
    constexpr uint32_t kHasParent = 1;
    const auto dataSize = load<uint32_t>(wire, 0);
    const auto objects = load<uint32_t>(wire, 4);
    const uint64_t offsets = 16 + (uint64_t{dataSize} + 7) / 8 * 8;
    const uint64_t buffers = offsets + 8 * uint64_t{objects};
    std::vector<uint64_t> placed(objects);
    uint64_t next = buffers;
    std::vector<std::string> found;
    for (uint32_t i = 0; i < objects; ++i) {
        const uint64_t record = 16 + load<uint64_t>(wire, offsets + 8 * i);
        if (load<uint32_t>(wire, record) != kBuffer) {
            continue;
        }
        ++*seen;
        const auto pointer = load<uint64_t>(wire, record + 8);
        if (pointer > 1) {
            found.push_back("record " + std::to_string(i) + " pointer " + std::to_string(pointer));
        }
        placed[i] = next;
        next += pointer != 0 ? (load<uint64_t>(wire, record + 16) + 7) / 8 * 8 : 0;
        if ((load<uint32_t>(wire, record + 4) & kHasParent) != 0) {
            ++*seen;
            const auto parent = load<uint64_t>(wire, record + 24);
            const uint64_t slot =
                    placed[parent < i ? parent : 0] + load<uint64_t>(wire, record + 32);
            if (parent >= i || slot + 8 > wire.size() || load<uint64_t>(wire, slot) != 0) {
                found.push_back("record " + std::to_string(i) + " slot in its parent");
            }
        }
    }
    return found;
}

class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
    }

    // A started `nerix capture -o FILE`, once it says it captures.
    std::unique_ptr<Process> startCapture(const std::string& file) {
        auto capture = stack_.startNerix({"capture", "-o", file});
        EXPECT_TRUE(awaitOutput(*capture, "nerix: capturing "));
        return capture;
    }

    // Stops a capture as a user would and checks that it ended well.
    void stop(Process& capture) {
        capture.signal(SIGINT);
        EXPECT_EQ(capture.wait(kRunTimeout), 0) << capture.stderrText();
    }

    // Waits until the capture writing `file` has `count` calls in it, or
    // one that `pick` picks: a call's record reaches the capture a moment
    // after its client had the reply.
    void awaitCalls(const std::string& file, size_t count,
                    const std::function<bool(const std::string&)>& pick = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
        size_t calls = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            calls = 0;
            // Without its end record yet, the file reads as cut short.
            for (const std::string& line : linesOf(stack_.nerix({"decode", "--json", file}).out)) {
                if (member(line, "kind") == "\"call\"") {
                    ++calls;
                    if (pick && pick(line)) {
                        return;
                    }
                }
            }
            if (!pick && calls >= count) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << file << " has " << calls << " calls, not the ones awaited";
    }

    std::vector<std::string> decodeJson(const std::string& file) {
        const Result decoded = stack_.nerix({"decode", "--json", file});
        EXPECT_EQ(decoded.status, 0) << decoded;
        return linesOf(decoded.out);
    }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(CaptureTest, DecodingGivesExactlyTheCallsOfEveryClientWithTheirArgumentsAndResults) {
    const std::string file = sandbox_.base() + "/calls.pcapng";
    auto capture = startCapture(file);
    // Each client is a process of its own. Every call the client makes is
    // listed with what decode must show of it.
    struct Call {
        const char* method;
        std::vector<std::pair<const char*, std::string>> members;
    };
    struct Step {
        std::vector<std::string> args;
        std::string input;
        std::vector<Call> calls;
    } steps[] = {
            {{"put", "", "new\nline"},
             "hello",
             {{"NerixWriteFile",
               {{"args",
                 R"({"dir":"","name":"new\\nline","data":"aGVsbG8=","mode":420,"flags":0})"},
                {"results", R"({"result":0})"}}}}},
            {{"put", "--append", "--mode", "0600", "", "new\nline"},
             "!",
             {{"NerixWriteFile",
               {{"args", R"({"dir":"","name":"new\\nline","data":"IQ==","mode":384,"flags":1})"},
                {"results", R"({"result":0})"}}}}},
            {{"ls"}, "", {{"DirListFiles", {{"args", R"({"path":""})"}}}}},
            {{"cat", "", "new\nline"},
             "",
             {{"NerixReadFile",
               {{"args", R"({"dir":"","name":"new\\nline"})"},
                {"results", R"({"status":0,"data":"aGVsbG8h"})"}}}}},
            {{"cat", "", "missing"},
             "",
             {{"NerixReadFile",
               {{"args", R"({"dir":"","name":"missing"})"},
                {"results", R"({"status":-2,"data":""})"}}}}},
            // rm looks at what it erases first: a directory needs -r.
            {{"rm", "", "new\nline"},
             "",
             {{"DirListFiles", {{"args", R"({"path":""})"}}},
              {"EraseFileOrDirectory",
               {{"args", R"({"dir":"","name":"new\\nline"})"}, {"results", R"({"result":0})"}}}}},
            {{"ping"}, "", {{"IBase::ping", {}}}},
            {{"describe"},
             "",
             {{"IBase::interfaceDescriptor", {}},
              {"IBase::interfaceChain", {}},
              {"IBase::getHashChain", {}},
              {"IBase::getDebugInfo", {}}}},
    };
    for (const Step& step : steps) {
        const Result result = stack_.nerix(step.args, step.input);
        ASSERT_TRUE(result.status == 0 || step.args[0] == "cat") << result;
    }
    size_t made = 0;
    for (const Step& step : steps) {
        made += step.calls.size();
    }
    awaitCalls(file, made);
    stop(*capture);
    EXPECT_NE(capture->stderrText().find("nerix: captured "), std::string::npos);

    const std::vector<std::string> lines = decodeJson(file);
    size_t expected = 0;
    for (const Step& step : steps) {
        expected += step.calls.size();
    }
    ASSERT_EQ(lines.size(), expected + 1) << ::testing::PrintToString(lines);
    size_t at = 0;
    std::string lastPid;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0]);
        for (size_t i = 0; i < step.calls.size(); ++i) {
            const Call& call = step.calls[i];
            const std::string& line = lines[at++];
            SCOPED_TRACE(line);
            EXPECT_EQ(member(line, "kind"), "\"call\"");
            EXPECT_EQ(member(line, "method"), std::string("\"") + call.method + "\"");
            EXPECT_EQ(member(line, "status"), "0");
            EXPECT_EQ(member(line, "uid"), std::to_string(getuid()));
            EXPECT_EQ(member(line, "malformed"), "");
            for (const auto& [name, value] : call.members) {
                EXPECT_EQ(member(line, name), value) << name;
            }
            // A new client for each step; the same one within it.
            const std::string pid = member(line, "pid");
            EXPECT_EQ(pid != lastPid, i == 0);
            lastPid = pid;
        }
    }
    // No address of the service's process is in the file: neither a buffer's
    // pointer nor a child's place in its parent.
    size_t seen = 0;
    for (const std::string& line : lines) {
        for (const char* parcel : {"request", "reply"}) {
            const std::string wire = member(line, parcel);
            if (wire.empty() || wire == "null") {
                continue;  // the end record; a call without a reply
            }
            EXPECT_EQ(addressesIn(fromBase64(wire), &seen), std::vector<std::string>{})
                    << parcel << " of " << line;
        }
    }
    EXPECT_GT(seen, 20u);
    // The listing names the file with its attributes as the service saw them.
    const std::string listing = lines[2];
    EXPECT_NE(member(listing, "results").find(R"({"name":"new\\nline","size":6,"mode":33188,)"),
              std::string::npos)
            << listing;
    const std::string& end = lines.back();
    EXPECT_EQ(member(end, "kind"), "\"end\"");
    EXPECT_EQ(member(end, "captured"), std::to_string(expected));
    EXPECT_EQ(member(end, "dropped"), "0");

    // The text form: one line per record, names escaped as ls escapes them
    // and contents as size and digest.
    const Result text = stack_.nerix({"decode", file});
    ASSERT_EQ(text.status, 0) << text;
    const std::vector<std::string> textLines = linesOf(text.out);
    ASSERT_EQ(textLines.size(), lines.size());
    EXPECT_TRUE(std::regex_search(
            textLines[0],
            std::regex(
                    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z pid \d+ uid \d+ )"
                    R"(NerixWriteFile\(dir="", name="new\\nline", data=<5 bytes fnv1a64:[0-9a-f]{16}>, )"
                    R"(mode=0644, flags=0\) -> OK result=0 in [0-9.]+ us$)")))
            << textLines[0];
    EXPECT_NE(textLines.back().find(" end: " + std::to_string(expected) + " captured, 0 dropped"),
              std::string::npos)
            << textLines.back();
}

TEST_F(CaptureTest, AStoppedReaderLosesMarkedRecordsWhileCallsAndOtherCapturesGoOn) {
    const std::string stoppedFile = sandbox_.base() + "/stopped.pcapng";
    const std::string liveFile = sandbox_.base() + "/live.pcapng";
    auto stopped = startCapture(stoppedFile);
    auto live = startCapture(liveFile);
    stopped->signal(SIGSTOP);
    // More than the capture's buffer and its socket hold together.
    const std::string content(900 * 1024, 'x');
    constexpr int kWrites = 10;
    for (int i = 0; i < kWrites; ++i) {
        const Result put = stack_.nerix({"put", "", "big" + std::to_string(i)}, content);
        ASSERT_EQ(put.status, 0) << put;
    }
    stopped->signal(SIGCONT);
    const Result after = stack_.nerix({"ping"});
    ASSERT_EQ(after.status, 0) << after;
    awaitCalls(stoppedFile, 0,
               [](const std::string& line) { return member(line, "method") == "\"IBase::ping\""; });
    awaitCalls(liveFile, 1 + kWrites + 1);
    stop(*stopped);
    stop(*live);

    const std::vector<std::string> lostSome = decodeJson(stoppedFile);
    ASSERT_FALSE(lostSome.empty());
    uint64_t calls = 0;
    uint64_t marked = 0;
    bool pingAfterMarker = false;
    for (const std::string& line : lostSome) {
        if (member(line, "kind") == "\"dropped\"") {
            marked += std::stoull(member(line, "dropped"));
        } else if (member(line, "kind") == "\"call\"") {
            ++calls;
            pingAfterMarker =
                    pingAfterMarker || (marked > 0 && member(line, "method") == "\"IBase::ping\"");
        }
    }
    EXPECT_GT(marked, 0u);
    EXPECT_TRUE(pingAfterMarker) << "the marker comes before the next record that fits";
    // The second capture's own request, the writes and the ping.
    EXPECT_EQ(member(lostSome.front(), "method"), "\"capture\"");
    EXPECT_EQ(calls + marked, uint64_t(1 + kWrites + 1));
    EXPECT_EQ(member(lostSome.back(), "dropped"), std::to_string(marked));
    EXPECT_EQ(member(lostSome.back(), "captured"), std::to_string(calls));

    // The capture that kept reading has every call, its own request first
    // (recorded once the call that attached it was answered).
    const std::vector<std::string> all = decodeJson(liveFile);
    ASSERT_EQ(all.size(), size_t(1 + kWrites + 2));
    EXPECT_EQ(member(all[0], "method"), "\"capture\"");
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(member(all[1 + i], "method"), "\"NerixWriteFile\"");
        EXPECT_EQ(member(member(all[1 + i], "args"), "name"), "\"big" + std::to_string(i) + "\"");
    }
    EXPECT_EQ(member(all.back(), "dropped"), "0");
}

TEST_F(CaptureTest, CaptureStopsAfterCountRecordsItsDurationOrASignal) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int pings;
        int signal;      // sent after the pings; 0: none
        size_t records;  // calls in the file
    } cases[] = {
            {"Count", {"--count", "2"}, 4, 0, 2},
            {"Duration", {"--duration", "0.2"}, 0, 0, 0},
            {"Interrupted", {}, 1, SIGINT, 1},
            {"Terminated", {}, 3, SIGTERM, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = sandbox_.base() + "/" + c.name + ".pcapng";
        std::vector<std::string> args = {"capture", "-o", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto capture = stack_.startNerix(args);
        ASSERT_TRUE(awaitOutput(*capture, "nerix: capturing "));
        for (int i = 0; i < c.pings; ++i) {
            ASSERT_EQ(stack_.nerix({"ping"}).status, 0);
        }
        if (c.signal != 0) {
            awaitCalls(file, c.records);
            capture->signal(c.signal);
        }
        ASSERT_EQ(capture->wait(kRunTimeout), 0) << capture->stderrText();
        const std::vector<std::string> lines = decodeJson(file);
        ASSERT_EQ(lines.size(), c.records + 1);
        EXPECT_EQ(member(lines.back(), "captured"), std::to_string(c.records));
    }
}

// Replay against a copy of the tree as it was before the capture: the same
// answers; against a copy where one file's bytes differ: exactly the reads
// of that file.
TEST_F(CaptureTest, ReplayShowsNoDifferenceAgainstACopyAndExactlyTheCallsAnsweredDifferently) {
    ASSERT_EQ(mkdir((sandbox_.root() + "/d").c_str(), 0755), 0);
    writeHostFile(sandbox_.root() + "/a.txt", "hello");
    writeHostFile(sandbox_.root() + "/d/b", "bee");
    struct Copy {
        const char* instance;
        std::string aText;  // what the copy holds in a.txt
    } copies[] = {{"same", "hello"}, {"changed", "HELLO"}};
    for (const Copy& copy : copies) {
        const std::string root = sandbox_.base() + "/" + copy.instance;
        std::filesystem::copy(sandbox_.root(), root, std::filesystem::copy_options::recursive);
        writeHostFile(root + "/a.txt", copy.aText);
    }
    const std::string file = sandbox_.base() + "/replay.pcapng";
    auto capture = startCapture(file);
    const std::vector<std::vector<std::string>> calls = {
            {"ls"},      {"cat", "", "a.txt"}, {"put", "d", "new"},
            {"ls", "d"}, {"rm", "d", "b"},     {"cat", "d", "b"},
            {"ls", "d"}, {"cat", "", "a.txt"}, {"ping"},
    };
    for (const auto& args : calls) {
        stack_.nerix(args, "x");
    }
    awaitCalls(file, 10);  // rm looks at the directory first
    stop(*capture);
    for (const Copy& copy : copies) {
        ASSERT_TRUE(stack_.startService(sandbox_.base() + "/" + copy.instance, copy.instance));
    }

    const Result same = stack_.nerix({"replay", file, "same"});
    EXPECT_EQ(same.status, 0) << same;
    EXPECT_EQ(same.out,
              "replayed 9 calls: 9 matched, 0 differed; 0 skipped, 1 base-interface calls not "
              "sent\n")
            << same;

    const Result changed = stack_.nerix({"replay", file, "changed"});
    EXPECT_EQ(changed.status, 1) << changed;
    const std::vector<std::string> lines = linesOf(changed.out);
    ASSERT_EQ(lines.size(), 5u) << changed;
    for (size_t i : {0, 2}) {
        EXPECT_TRUE(std::regex_search(
                lines[i], std::regex(R"(^differs #\d+ .* NerixReadFile\(dir="", name="a.txt"\)$)")))
                << lines[i];
        EXPECT_EQ(lines[i + 1], "  data: captured \"hello\", replayed \"HELLO\"");
    }
    EXPECT_EQ(lines[4],
              "replayed 9 calls: 7 matched, 2 differed; 0 skipped, 1 base-interface calls not "
              "sent");
}

TEST_F(CaptureTest, TsharkWithTheDissectorNamesEveryFieldOfTheFourMethods) {
    std::string tshark;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
        if (access((std::string(dir) + "/tshark").c_str(), X_OK) == 0) {
            tshark = std::string(dir) + "/tshark";
            break;
        }
    }
    if (tshark.empty()) {
        GTEST_SKIP() << "no tshark (scripts/setup installs it)";
    }
    const std::string file = sandbox_.base() + "/tshark.pcapng";
    auto capture = startCapture(file);
    ASSERT_EQ(stack_.nerix({"put", "--mode", "0640", "", "a b"}, "hello").status, 0);
    ASSERT_EQ(stack_.nerix({"put", "--append", "", "a b"}, "!").status, 0);
    ASSERT_EQ(stack_.nerix({"ls"}).status, 0);
    ASSERT_EQ(stack_.nerix({"cat", "", "a b"}).status, 0);
    ASSERT_EQ(stack_.nerix({"rm", "", "a b"}).status, 0);
    awaitCalls(file, 6);
    stop(*capture);
    const Result shown =
            run({tshark, "-X",
                 std::string("lua_script:") + NERIX_SOURCE_DIR + "/tools/nerix-capture.lua", "-r",
                 file, "-V"},
                cleanEnvironment({"HOME=" + sandbox_.base()}), sandbox_.base() + "/io-tshark");
    ASSERT_EQ(shown.status, 0) << shown;
    EXPECT_EQ(shown.err.find("Lua"), std::string::npos) << shown.err;
    // Each record's fields, in the order the records and fields come.
    const std::vector<std::vector<std::string>> records = {
            {"Kind: call (1)", "Code: NerixWriteFile (0x00000002)", "Status: 0",
             "Interface token: vendor.zelkor.hardware.nerix@1.0::INerix", "dir: ", "name: a b",
             "data: 68656c6c6f", "data size: 5", "mode: 0640", "flags: replace (0)", "Exception: 0",
             "result: 0"},
            {"Code: NerixWriteFile (0x00000002)", "name: a b", "data: 21", "flags: append (1)",
             "result: 0"},
            {"Code: DirListFiles (0x00000001)", "path: ", "status: 0", "file: a b", "name: a b",
             "size: 6", "mode: 0100640", "mtime: "},
            {"Code: NerixReadFile (0x00000003)", "dir: ", "name: a b", "status: 0",
             "data: 68656c6c6f21", "data size: 6"},
            {"Code: DirListFiles (0x00000001)", "path: "},
            {"Code: EraseFileOrDirectory (0x00000004)", "dir: ", "name: a b", "result: 0"},
            {"Kind: end (3)", "Records captured: 6", "Records dropped: 0"},
    };
    std::vector<std::string> fields;
    for (const std::string& line : linesOf(shown.out)) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos) {
            fields.push_back(line.substr(start));
        }
    }
    size_t at = 0;
    for (const auto& record : records) {
        for (const std::string& field : record) {
            while (at < fields.size() && fields[at].rfind(field, 0) != 0) {
                ++at;
            }
            ASSERT_LT(at, fields.size()) << "no '" << field << "' in order in\n" << shown.out;
            ++at;
        }
    }
}

TEST_F(CaptureTest, AUserWhoMayNotCallTheServiceIsRefusedItsCapture) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the client as another user";
    }
    uid_t outsider = 47300;
    while (getpwuid(outsider) != nullptr || getgrgid(outsider) != nullptr) {
        ++outsider;
    }
    ASSERT_EQ(chmod(sandbox_.base().c_str(), 0755), 0);
    const std::string file = sandbox_.base() + "/refused.pcapng";
    const Result refused =
            run({kClientProgram, "capture", "-o", file},
                cleanEnvironment({"NERIX_RUNTIME_DIR=" + stack_.runtimeDir(), "TZ=UTC"}),
                sandbox_.base() + "/io-refused", std::string(), Identity{outsider, outsider, {}});
    EXPECT_EQ(refused.status, 3) << refused;
    EXPECT_EQ(refused.err,
              "nerix: capture of vendor.zelkor.hardware.nerix@1.0::INerix/default "
              "refused: runtime directory " +
                      stack_.runtimeDir() +
                      " (NERIX_RUNTIME_DIR) belongs to uid 0, not to this user "
                      "(uid " +
                      std::to_string(outsider) + ") (PERMISSION_DENIED)\n")
            << refused;
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // Its owner's capture of the same service goes on.
    auto capture = startCapture(sandbox_.base() + "/owner.pcapng");
    stop(*capture);
}

}  // namespace
}  // namespace nerix::e2e

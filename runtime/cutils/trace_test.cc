#include <cutils/trace.h>
#include <cutils/trace_capture.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nerix/testing/scoped_env.h>
#include <nerix/testing/trace_file.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::trace::Capture;
using android::trace::Event;
using nerix::testing::loadTrace;
using nerix::testing::ScopedEnv;
using nerix::testing::TraceEvent;

// The tag mask outlives a single case, so it is saved before and restored after each one;
// otherwise a case that changes it would alter what later cases record.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With this style a death test's child executes the test binary anew instead of just
        // forking, so load-time code runs again in it. EnvironmentSetsTheStartingTags depends on
        // that.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved_ = atrace_get_enabled_tags();
    }
    void TearDown() override { atrace_set_enabled_tags(saved_); }

  private:
    uint64_t saved_ = 0;
};

// Order matters: events are compared position by position. The size check comes first so that b[i]
// stays in range.
bool sameEvents(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].begin != b[i].begin || a[i].name != b[i].name || a[i].tid != b[i].tid) {
            return false;
        }
    }
    return true;
}

// Gives failure messages a compact form: a slice "outer" on thread 100 reads "B outer@100 E@100 ".
// End events carry no name, so only their thread id is shown.
std::string describe(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) {
        out += (e.begin ? "B " + e.name : std::string("E")) + "@" + std::to_string(e.tid) + " ";
    }
    return out;
}

TEST_F(TraceTest, CaptureRecordsBeginAndEndWithThreadIds) {
    Capture capture;
    const pid_t self = gettid();
    pid_t other = 0;
    // The _body functions are called directly, so no tag has to be enabled for the capture to see
    // these events.
    atrace_begin_body("outer");
    // The worker opens and closes its slice while "outer" is still open. Joining it before the
    // outer end fixes the order of all four events, and also makes reading `other` afterwards well
    // defined.
    std::thread([&other] {
        other = gettid();
        atrace_begin_body("worker");
        atrace_end_body();
    }).join();
    atrace_end_body();
    std::vector<Event> expected = {
            {true, "outer", self}, {true, "worker", other}, {false, "", other}, {false, "", self}};
    EXPECT_NE(self, other);
    EXPECT_TRUE(sameEvents(expected, capture.events())) << describe(capture.events());
    // Clearing drops what was recorded while the capture itself stays alive.
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(TraceTest, CaptureSeesOnlyItsOwnLifetime) {
    atrace_begin_body("before");
    {
        // The inner scope ends this capture before `next` is constructed, since two may not exist
        // at once. The begin of "before" and the end that follows the scope both happen with no
        // capture alive, so neither shows up.
        Capture capture;
        atrace_begin_body("during");
        EXPECT_EQ(1u, capture.events().size());
    }
    atrace_end_body();
    Capture next;
    EXPECT_TRUE(next.events().empty());
}

TEST_F(TraceTest, EnabledTagsGateTheInlineHelpersAndChangeAtRunTime) {
    Capture capture;
    // The mask is replaced, not added to: afterwards it equals ATRACE_TAG_HAL exactly, so even
    // ATRACE_TAG_ALWAYS counts as disabled and the "dropped" slice leaves no events.
    atrace_set_enabled_tags(ATRACE_TAG_HAL);
    EXPECT_EQ(static_cast<uint64_t>(ATRACE_TAG_HAL), atrace_get_enabled_tags());
    EXPECT_TRUE(atrace_is_tag_enabled(ATRACE_TAG_HAL));
    EXPECT_FALSE(atrace_is_tag_enabled(ATRACE_TAG_ALWAYS));
    atrace_begin(ATRACE_TAG_HAL, "hal");
    atrace_begin(ATRACE_TAG_ALWAYS, "dropped");
    atrace_end(ATRACE_TAG_ALWAYS);
    atrace_end(ATRACE_TAG_HAL);
    // Switching the mask in mid-run turns the same HAL calls off, so "off" must be missing and
    // just the two events of "hal" remain.
    atrace_set_enabled_tags(ATRACE_TAG_NEVER);
    atrace_begin(ATRACE_TAG_HAL, "off");
    atrace_end(ATRACE_TAG_HAL);
    const pid_t self = gettid();
    EXPECT_TRUE(sameEvents({{true, "hal", self}, {false, "", self}}, capture.events()))
            << describe(capture.events());
}

TEST_F(TraceTest, ConcurrentThreadsKeepTheirOwnOrder) {
    constexpr int kThreads = 4;
    constexpr int kSlices = 300;
    Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kSlices; ++i) {
                // Names have the form thread:index, such as "2:17", so that a lost or reordered
                // slice can be told from its name.
                atrace_begin_body((std::to_string(t) + ":" + std::to_string(i)).c_str());
                atrace_end_body();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The interleaving between threads is not predictable, so the events are split by thread id
    // and order is checked within each thread.
    std::map<pid_t, std::vector<Event>> perThread;
    for (const Event& e : capture.events()) {
        perThread[e.tid].push_back(e);
    }
    ASSERT_EQ(static_cast<size_t>(kThreads), perThread.size());
    for (const auto& [tid, events] : perThread) {
        // Each slice yields a begin and an end, 600 events per thread. The assertion also keeps
        // the indexing below in range.
        ASSERT_EQ(2u * kSlices, events.size());
        // The map is keyed by tid, which does not tell the thread's number t, so that is taken
        // from the first name: "2:0" gives the prefix "2:", and slice 17 must then be "2:17".
        const std::string prefix = events[0].name.substr(0, events[0].name.find(':') + 1);
        for (int i = 0; i < kSlices; ++i) {
            EXPECT_TRUE(events[2 * i].begin);
            EXPECT_EQ(prefix + std::to_string(i), events[2 * i].name);
            EXPECT_FALSE(events[2 * i + 1].begin);
        }
    }
}

TEST_F(TraceTest, SecondCaptureIsFatal) {
    Capture capture;
    // The child runs the test body from its start, so it has its own first `capture` alive when it
    // constructs the second.
    EXPECT_DEATH(Capture second, "only one trace::Capture may exist at a time");
}

// Tags and sinks are read when the library loads, so these cases run in a
// freshly exec'ed child that inherits the environment.
TEST_F(TraceTest, EnvironmentSetsTheStartingTags) {
    // Decimal and 0x or 0X hexadecimal are accepted, up to the top bit of 64. Malformed text
    // counts as 0 as a whole and not by its valid prefix: "12abc" gives 0, not 12, and "0xfg"
    // gives 0, not 15.
    struct Case {
        const char* value;
        uint64_t expected;
    } cases[] = {
            {nullptr, 0},     {"", 0},        {"2048", 0x800},
            {"0x801", 0x801}, {"0X10", 0x10}, {"9223372036854775808", 1ULL << 63},
            {"0x", 0},        {"12abc", 0},   {"-1", 0},
            {"0xfg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv env("NERIX_TRACE_TAGS", c.value);
        // The comparison happens in the child, which reports through its exit code. The child
        // walks the loop again up to its own case, but what counts is the value it inherited when
        // it was started, not what ScopedEnv sets there.
        EXPECT_EXIT(_exit(atrace_get_enabled_tags() == c.expected ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of the test's own, removed with what is in it.
class ScratchDir {
  public:
    ScratchDir() {
        // This has to be a writable array, as mkdtemp replaces the X characters in place; the path
        // is copied only after that.
        char dir[] = "/tmp/nerix-trace-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        mPath = dir;
    }
    ~ScratchDir() { std::filesystem::remove_all(mPath); }
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// Starts the trace writer with `slices` per thread, named `name` when one is
// given, and the given settings (nullptr leaves one unset); its stderr goes
// to `stderrPath`.
pid_t startWriter(int slices, const char* tags, const char* file, const std::string& stderrPath,
                  std::string name = std::string()) {
    // The child's environment is built from scratch without the parent's NERIX_ variables, so
    // settings of the test run cannot leak into a writer whose case leaves them unset.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "NERIX_", 6) != 0) {
            env.emplace_back(*e);
        }
    }
    if (tags != nullptr) {
        env.push_back(std::string("NERIX_TRACE_TAGS=") + tags);
    }
    if (file != nullptr) {
        env.push_back(std::string("NERIX_TRACE_FILE=") + file);
    }
    // The pointers are collected only once env is complete, since a push_back could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = NERIX_TRACE_WRITER;
    std::string count = std::to_string(slices);
    // Without a name the third entry is already null and ends the argument list there, so the
    // program receives just the count.
    char* argv[] = {program.data(), count.data(), name.empty() ? nullptr : name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is truncated on every start, which lets a caller reuse one path for successive
    // writers and still see the output of the last one alone.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(err) below.
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, err) << strerror(err);
    return err == 0 ? pid : 0;
}

// A failed assertion here returns from this helper only, and the calling test goes on. A writer
// killed by a signal fails the WIFEXITED part.
void expectExitsCleanly(pid_t pid) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(TraceTest, FileSinkWritesOneTraceEventPerLineWithNamesAndStatus) {
    ScratchDir dir;
    const std::string path = dir.path() + "/trace.json";
    // Quotes, a backslash, a newline, a tab and a control byte all need escaping in JSON. An
    // unescaped newline would also break the line count below.
    const std::string tricky = "say \"hi\"\\ now\n\ttab\x01";
    expectExitsCleanly(startWriter(1, "0x800", path.c_str(), dir.path() + "/stderr", tricky));

    const std::string text = readFile(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // "[", then per thread its name and two slice records, and the process name.
    ASSERT_EQ(8u, lines.size()) << text;
    EXPECT_EQ("[", lines[0]);
    // Even the last record ends in a comma and no closing bracket follows, which leaves the file
    // ready for further records to be appended.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(0u, lines[i].rfind("{", 0)) << lines[i];
        EXPECT_EQ("},", lines[i].substr(lines[i].size() - 2)) << lines[i];
    }
    // std::getline drops the line ends, so a missing final newline would not be noticed in
    // `lines`.
    EXPECT_EQ('\n', text.back());

    std::set<long long> pids;
    std::map<long long, std::vector<TraceEvent>> perThread;
    std::vector<TraceEvent> processNames;
    for (const TraceEvent& event : loadTrace(path)) {
        pids.insert(event.pid);
        // Whichever thread traces first names the process, under the
        // process's own id: it may come before or after the other thread's
        // records.
        (event.name == "process_name" ? processNames : perThread[event.tid]).push_back(event);
    }
    ASSERT_EQ(1u, pids.size());
    ASSERT_EQ(1u, processNames.size());
    EXPECT_EQ("M", processNames[0].ph);
    EXPECT_EQ("nerixrt_trace_writer", processNames[0].argName);
    EXPECT_EQ(*pids.begin(), processNames[0].tid);
    ASSERT_EQ(2u, perThread.size());
    for (auto& [tid, events] : perThread) {
        ASSERT_EQ(3u, events.size()) << tid;
        const TraceEvent& name = events[0];
        const TraceEvent& begin = events[1];
        const TraceEvent& end = events[2];
        EXPECT_EQ("M", name.ph);
        EXPECT_EQ("thread_name", name.name);
        EXPECT_EQ("B", begin.ph);
        EXPECT_EQ(tricky, begin.name);
        EXPECT_EQ("E", end.ph);
        if (name.argName == "writer-side") {
            // The status is optional, so this comparison fails for a missing status as well as for
            // a wrong one.
            EXPECT_EQ(0, end.status);
        } else {
            EXPECT_EQ("writer-main", name.argName);
            EXPECT_FALSE(end.status.has_value()) << "a plain end carries no status";
        }
    }
}

// Several processes tracing into one file, one of them before the others
// start: nothing is truncated or torn, and every record is there.
TEST_F(TraceTest, ProcessesSharingAFileKeepEveryRecord) {
    constexpr int kSlices = 300;
    constexpr int kConcurrent = 4;
    ScratchDir dir;
    const std::string path = dir.path() + "/trace.json";
    const std::string errors = dir.path() + "/stderr";
    expectExitsCleanly(startWriter(kSlices, "0x800", path.c_str(), errors));
    std::vector<pid_t> writers;
    for (int i = 0; i < kConcurrent; ++i) {
        // Each concurrent writer gets its own stderr file, because startWriter truncates the file
        // it is given.
        writers.push_back(startWriter(kSlices, "0x800", path.c_str(), errors + std::to_string(i)));
    }
    for (pid_t writer : writers) {
        expectExitsCleanly(writer);
    }

    struct Thread {
        std::string name;
        std::vector<TraceEvent> slices;
    };
    std::map<long long, std::string> processNames;
    // Threads are keyed by pid and tid together, since records of five processes are mixed in one
    // file.
    std::map<std::pair<long long, long long>, Thread> threads;
    for (const TraceEvent& event : loadTrace(path)) {
        // This also looks up an entry for a process_name record. That record carries the process
        // id as its tid, which is the main thread's, so it adds no third thread to the count
        // checked below.
        Thread& thread = threads[{event.pid, event.tid}];
        if (event.ph != "M") {
            EXPECT_FALSE(thread.name.empty()) << "a thread is named before its first record";
            thread.slices.push_back(event);
        } else if (event.name == "process_name") {
            // emplace reports false when the pid is already present, so a process that names
            // itself twice fails here.
            EXPECT_TRUE(processNames.emplace(event.pid, event.argName).second) << event.pid;
        } else {
            EXPECT_EQ("thread_name", event.name);
            EXPECT_TRUE(thread.name.empty()) << "named once";
            thread.name = event.argName;
        }
    }
    ASSERT_EQ(static_cast<size_t>(kConcurrent + 1), processNames.size());
    for (const auto& [pid, name] : processNames) {
        EXPECT_EQ("nerixrt_trace_writer", name) << pid;
    }
    ASSERT_EQ(static_cast<size_t>(2 * (kConcurrent + 1)), threads.size());
    for (const auto& [id, thread] : threads) {
        SCOPED_TRACE(::testing::Message() << "pid " << id.first << " tid " << id.second);
        EXPECT_TRUE(thread.name == "writer-main" || thread.name == "writer-side") << thread.name;
        ASSERT_EQ(static_cast<size_t>(2 * kSlices), thread.slices.size());
        for (int i = 0; i < kSlices; ++i) {
            const TraceEvent& begin = thread.slices[2 * i];
            const TraceEvent& end = thread.slices[2 * i + 1];
            EXPECT_EQ("B", begin.ph);
            EXPECT_EQ("slice " + std::to_string(i), begin.name);
            EXPECT_EQ("E", end.ph);
            if (thread.name == "writer-side") {
                // The side thread ends slice i with status -i, so slice 3 must show -3; this ties
                // every end to its own begin.
                EXPECT_EQ(-i, end.status);
            } else {
                EXPECT_FALSE(end.status.has_value());
            }
        }
    }
}

TEST_F(TraceTest, SinkIsOpenedOnlyWhenATagIsEnabledAndAFailureIsSaidOnce) {
    ScratchDir dir;
    const std::string errors = dir.path() + "/stderr";
    struct Case {
        const char* what;
        const char* tags;
        std::string file;
        bool created;
        std::string complaint;  // in the one line on stderr, or empty for none
    } cases[] = {
            {"tags off", nullptr, dir.path() + "/off.json", false, ""},
            {"tags zero", "0", dir.path() + "/zero.json", false, ""},
            {"other tags only", "0x1", dir.path() + "/other.json", false, ""},
            {"tags on", "0x800", dir.path() + "/on.json", true, ""},
            {"unopenable", "0x800", dir.path() + "/missing/trace.json", false,
             "trace records are dropped: cannot open NERIX_TRACE_FILE " + dir.path() +
                     "/missing/trace.json: No such file or directory (ENOENT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each thread traces 50 slices, so a complaint made per record would give far more than
        // the single line allowed below.
        expectExitsCleanly(startWriter(50, c.tags, c.file.c_str(), errors));
        EXPECT_EQ(c.created, std::filesystem::exists(c.file));
        const std::string logged = readFile(errors);
        if (c.complaint.empty()) {
            EXPECT_EQ("", logged);
        } else {
            EXPECT_EQ(1, std::count(logged.begin(), logged.end(), '\n')) << logged;
            EXPECT_NE(std::string::npos, logged.find(" W trace: " + c.complaint + "\n")) << logged;
        }
    }
}

}  // namespace

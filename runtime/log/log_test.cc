#define LOG_TAG "logtest"

#include <log/log.h>

#include <gtest/gtest.h>
#include <nerix/testing/scoped_env.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nerix::testing::ScopedEnv;

struct Message {
    int prio;
    std::string tag;
    std::string text;
};

// Needed because the logger runs on whichever thread is logging.
std::mutex gMessagesMutex;
std::vector<Message> gMessages;

// Storing into Message copies both strings; for formatted messages the text pointer dies with the
// temporary string once the logging call is over.
void recordingLogger(int prio, const char* tag, const char* msg) {
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    gMessages.push_back({prio, tag, msg});
}

// Reads and empties under one lock, so each call returns just what arrived since the previous one.
std::vector<Message> takeMessages() {
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    return std::exchange(gMessages, {});
}

// Points stderr at a temporary file for its lifetime.
class StderrCapture {
  public:
    // The real stderr is duplicated in the initializer list, before dup2 replaces it. The flush
    // sends text already buffered to the old destination and not into the capture.
    StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        fclose(file_);
    }
    // Ends the capture: stderr is put back first, so later output, test failures included, goes to
    // the real stderr and not to the file.
    std::string text() {
        restore();
        std::string out;
        // The duplicated descriptor shares its file offset with file_, and the log writes have
        // moved that to the end.
        rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0) {
            out.append(buffer, n);
        }
        return out;
    }

  private:
    // saved_ turns to -1 after the first call, which lets both text() and the destructor call
    // this.
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    FILE* file_;
    int saved_;
};

// A stderr line taken apart: "<UTC time> <pid> <tid> <level> <tag>: <text>".
struct ParsedLine {
    // Whole seconds; the pattern requires the milliseconds but parseLine does not keep them.
    time_t seconds;
    pid_t pid;
    pid_t tid;
    std::string rest;  // "<level> <tag>: <text>"
};

// Returns nullopt unless the entire line fits the pattern, so two lines run together or a torn
// prefix show up as a failed parse.
std::optional<ParsedLine> parseLine(const std::string& line) {
    static const std::regex kLine(
            R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z ([0-9]+) ([0-9]+) ([VDIWEF] .*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
        return std::nullopt;
    }
    tm utc{};
    // Undoes the offsets linePrefix applies: 2026-05 becomes year 126, month 4. timegm then reads
    // the fields as UTC, where mktime would apply the local time zone.
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    return ParsedLine{timegm(&utc), static_cast<pid_t>(std::stol(m[7])),
                      static_cast<pid_t>(std::stol(m[8])), m[9]};
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // The newline that ends the text adds no empty entry: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

pid_t currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threadsafe style runs the test binary anew for each death test, so static
        // initialization happens again in the child. The environment tests depend on that.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The starting level can come from the environment, so it is saved and not assumed to be
        // info.
        saved_ = __android_log_get_minimum_priority();
        takeMessages();
    }
    void TearDown() override {
        __android_log_set_logger(nullptr);
        __android_log_set_minimum_priority(saved_);
        takeMessages();
    }

  private:
    int saved_ = ANDROID_LOG_INFO;
};

// Covers both sides of the boundary: a message equal to the minimum passes, one step below it is
// dropped. Silent drops even fatal, as 7 is less than 8.
TEST_F(LogTest, FilterDropsMessagesBelowTheMinimum) {
    struct Case {
        int minimum;
        int prio;
        bool delivered;
    } cases[] = {
            {ANDROID_LOG_INFO, ANDROID_LOG_VERBOSE, false},
            {ANDROID_LOG_INFO, ANDROID_LOG_DEBUG, false},
            {ANDROID_LOG_INFO, ANDROID_LOG_INFO, true},
            {ANDROID_LOG_INFO, ANDROID_LOG_ERROR, true},
            {ANDROID_LOG_VERBOSE, ANDROID_LOG_VERBOSE, true},
            {ANDROID_LOG_WARN, ANDROID_LOG_INFO, false},
            {ANDROID_LOG_WARN, ANDROID_LOG_WARN, true},
            {ANDROID_LOG_SILENT, ANDROID_LOG_FATAL, false},
    };
    __android_log_set_logger(recordingLogger);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "minimum " << c.minimum << " prio " << c.prio);
        __android_log_set_minimum_priority(c.minimum);
        EXPECT_EQ(c.minimum, __android_log_get_minimum_priority());
        __android_log_print(c.prio, "t", "n=%d", 5);
        // Drained in each round, so a message from one case cannot count for the next.
        std::vector<Message> got = takeMessages();
        if (c.delivered) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(c.prio, got[0].prio);
            EXPECT_EQ("t", got[0].tag);
            EXPECT_EQ("n=5", got[0].text);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

// The minimum is lowered to verbose first, or the V and D messages would not arrive. LOG_PRI shows
// that an explicit tag replaces LOG_TAG.
TEST_F(LogTest, MacrosUseLogTagAndFormat) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(recordingLogger);
    ALOGV("v%d", 1);
    ALOGD("d%s", "x");
    ALOGI("i");
    ALOGW("w%c", '!');
    ALOGE("e %05.1f", 2.5);
    LOG_PRI(ANDROID_LOG_WARN, "other", "p%u", 3u);
    std::vector<Message> got = takeMessages();
    const Message expected[] = {
            {ANDROID_LOG_VERBOSE, "logtest", "v1"},    {ANDROID_LOG_DEBUG, "logtest", "dx"},
            {ANDROID_LOG_INFO, "logtest", "i"},        {ANDROID_LOG_WARN, "logtest", "w!"},
            {ANDROID_LOG_ERROR, "logtest", "e 002.5"}, {ANDROID_LOG_WARN, "other", "p3"},
    };
    ASSERT_EQ(std::size(expected), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i].prio, got[i].prio) << i;
        EXPECT_EQ(expected[i].tag, got[i].tag) << i;
        EXPECT_EQ(expected[i].text, got[i].text) << i;
    }
}

TEST_F(LogTest, LongMessagesAreNotTruncated) {
    __android_log_set_logger(recordingLogger);
    // Far beyond the 512-byte buffer in format(), which forces its second pass into a string of
    // 5002 characters.
    std::string big(5000, 'q');
    ALOGI("<%s>", big.c_str());
    std::vector<Message> got = takeMessages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("<" + big + ">", got[0].text);
}

TEST_F(LogTest, StderrLineCarriesTimePidThreadPriorityLetterAndTag) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    StderrCapture capture;
    const time_t before = time(nullptr);
    const int prios[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO,
                         ANDROID_LOG_WARN,    ANDROID_LOG_ERROR, ANDROID_LOG_FATAL};
    for (int prio : prios) {
        // The text repeats the number of the priority, so verbose, which is 2, must come out as "V
        // tg: m2".
        __android_log_print(prio, "tg", "m%d", prio);
    }
    // __android_log_write takes finished text, so the %d must stay as it is.
    __android_log_write(ANDROID_LOG_INFO, "w", "plain %d text");
    const time_t after = time(nullptr);
    const std::vector<std::string> expected = {"V tg: m2",          "D tg: m3", "I tg: m4",
                                               "W tg: m5",          "E tg: m6", "F tg: m7",
                                               "I w: plain %d text"};
    const std::vector<std::string> lines = splitLines(capture.text());
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::optional<ParsedLine> parsed = parseLine(lines[i]);
        // An assertion and not an expectation, because the lines below dereference the parsed
        // value.
        ASSERT_TRUE(parsed.has_value()) << lines[i];
        EXPECT_EQ(expected[i], parsed->rest);
        EXPECT_EQ(getpid(), parsed->pid);
        EXPECT_EQ(currentTid(), parsed->tid);
        EXPECT_GE(parsed->seconds, before) << lines[i];
        EXPECT_LE(parsed->seconds, after) << lines[i];
    }
}

TEST_F(LogTest, ConcurrentLinesDoNotInterleaveAndNameTheirThread) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    StderrCapture capture;
    pid_t tids[kThreads] = {};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &tids] {
                tids[t] = currentTid();
                // Each thread has its own letter, thread 3 for instance 300 times 'd', so a piece
                // of another thread's line would break the comparison below.
                std::string payload(300, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    __android_log_print(ANDROID_LOG_ERROR, "c", "%d %s", t, payload.c_str());
                }
            });
        }
        for (auto& thread : threads) {
            // All threads must be done before the capture is read; the joins also make the tids
            // they stored visible here.
            thread.join();
        }
    }
    int count[kThreads] = {};
    for (const std::string& line : splitLines(capture.text())) {
        std::optional<ParsedLine> parsed = parseLine(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        // In "E c: 3 ddd" the thread digit is at index 5. This works only for one-digit numbers,
        // so kThreads must not exceed 10.
        int t = parsed->rest.size() > 5 ? parsed->rest[5] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ("E c: " + std::to_string(t) + " " + std::string(300, 'a' + t), parsed->rest);
        EXPECT_EQ(tids[t], parsed->tid) << line;
        ++count[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kLines, count[t]) << t;
    }
}

TEST_F(LogTest, LoggerHookReplacesStderr) {
    __android_log_set_logger(recordingLogger);
    StderrCapture capture;
    ALOGE("hooked");
    EXPECT_EQ("", capture.text());
    EXPECT_EQ(1u, takeMessages().size());
}

// The logger is a plain function pointer and cannot carry state, so the counters are globals; they
// are atomic because several threads log at once.
std::atomic<int> gFirstCount{0};
std::atomic<int> gSecondCount{0};
void countFirst(int, const char*, const char*) {
    ++gFirstCount;
}
void countSecond(int, const char*, const char*) {
    ++gSecondCount;
}

// Both loggers count and null is never installed during the run, so whichever one a message meets,
// the two counts must add up to 4 * 2000 = 8000.
TEST_F(LogTest, SwappingTheLoggerWhileLoggingLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 2000;
    __android_log_set_logger(countFirst);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kMessages; ++i) {
                ALOGI("m");
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        __android_log_set_logger(i % 2 ? countFirst : countSecond);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(kThreads * kMessages, gFirstCount.load() + gSecondCount.load());
}

// Prints to stderr because that is the output of the child that a death test matches.
void fatalLogger(int prio, const char* tag, const char* msg) {
    fprintf(stderr, "logger saw %d %s [%s]\n", prio, tag, msg);
}

// The pattern may match anywhere in the child's stderr, so the changing time and process fields
// need not be spelled out.
TEST_F(LogTest, AssertPrintsTagAndMessageThenAborts) {
    EXPECT_DEATH(LOG_ALWAYS_FATAL("broken %s %d", "thing", 42), "logtest: broken thing 42\n");
    EXPECT_DEATH(__android_log_assert("x", "custom", "why %d", 1), "custom: why 1\n");
}

TEST_F(LogTest, AssertWithoutMessagePrintsTheCondition) {
    int value = 3;
    EXPECT_DEATH(LOG_ALWAYS_FATAL_IF(value == 3), "logtest: assertion failed: value == 3");
    // ALOG_ASSERT hands on its negated condition, and that is the text printed. The parentheses
    // are escaped because the expectation is a regular expression.
    EXPECT_DEATH(ALOG_ASSERT(value != 3), "logtest: assertion failed: !\\(value != 3\\)");
    EXPECT_DEATH(LOG_FATAL_IF(value > 2, "value %d", value), "logtest: value 3");
}

// Covers calls with and without a message; neither may log or abort when the condition does not
// call for it.
TEST_F(LogTest, FalseConditionsDoNotAbort) {
    __android_log_set_logger(recordingLogger);
    int value = 3;
    LOG_ALWAYS_FATAL_IF(value != 3, "never");
    LOG_FATAL_IF(value != 3);
    ALOG_ASSERT(value == 3, "never %d", value);
    EXPECT_TRUE(takeMessages().empty());
}

// The settings are made inside the statement, so they change only the child. The pattern also
// fixes the order, stderr line first and logger second; 7 is the fatal priority.
TEST_F(LogTest, AssertIgnoresTheFilterAndReachesTheLogger) {
    EXPECT_DEATH(
            {
                __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
                __android_log_set_logger(fatalLogger);
                LOG_ALWAYS_FATAL("gone");
            },
            "logtest: gone\nlogger saw 7 logtest \\[gone\\]");
}

// The level is read when the library loads, so each case runs in a freshly
// exec'ed child that inherits the variable.
TEST_F(LogTest, EnvironmentSetsTheStartingLevel) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
            {nullptr, ANDROID_LOG_INFO},    {"verbose", ANDROID_LOG_VERBOSE},
            {"debug", ANDROID_LOG_DEBUG},   {"info", ANDROID_LOG_INFO},
            {"warn", ANDROID_LOG_WARN},     {"error", ANDROID_LOG_ERROR},
            {"silent", ANDROID_LOG_SILENT}, {"loud", ANDROID_LOG_INFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Must be set before the child starts and stay set until it ends, so it lives for the
        // whole loop round.
        ScopedEnv env("NERIX_LOG_LEVEL", c.value);
        // The exit status carries the level out of the child: info arrives as 4.
        EXPECT_EXIT(_exit(__android_log_get_minimum_priority()),
                    ::testing::ExitedWithCode(c.expected), "");
    }
}

// The warning about a bad level is written while the level is read, at the
// default level, before anything else is logged.
TEST_F(LogTest, UnknownEnvironmentLevelIsReported) {
    ScopedEnv env("NERIX_LOG_LEVEL", "loud");
    EXPECT_EXIT(_exit(0), ::testing::ExitedWithCode(0),
                "W settings: NERIX_LOG_LEVEL=\"loud\" is not one of verbose, debug, info, warn, "
                "error, silent; using info");
}

}  // namespace

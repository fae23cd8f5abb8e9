#include <cutils/trace.h>
#include <cutils/trace_capture.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::trace::Capture;
using android::trace::Event;

// Sets (or unsets) an environment variable and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved_ = atrace_get_enabled_tags();
    }
    void TearDown() override { atrace_set_enabled_tags(saved_); }

  private:
    uint64_t saved_ = 0;
};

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
    atrace_begin_body("outer");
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
    capture.clear();
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(TraceTest, CaptureSeesOnlyItsOwnLifetime) {
    atrace_begin_body("before");
    {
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
    atrace_set_enabled_tags(ATRACE_TAG_HAL);
    EXPECT_EQ(static_cast<uint64_t>(ATRACE_TAG_HAL), atrace_get_enabled_tags());
    EXPECT_TRUE(atrace_is_tag_enabled(ATRACE_TAG_HAL));
    EXPECT_FALSE(atrace_is_tag_enabled(ATRACE_TAG_ALWAYS));
    atrace_begin(ATRACE_TAG_HAL, "hal");
    atrace_begin(ATRACE_TAG_ALWAYS, "dropped");
    atrace_end(ATRACE_TAG_ALWAYS);
    atrace_end(ATRACE_TAG_HAL);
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
                atrace_begin_body((std::to_string(t) + ":" + std::to_string(i)).c_str());
                atrace_end_body();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::map<pid_t, std::vector<Event>> perThread;
    for (const Event& e : capture.events()) {
        perThread[e.tid].push_back(e);
    }
    ASSERT_EQ(static_cast<size_t>(kThreads), perThread.size());
    for (const auto& [tid, events] : perThread) {
        ASSERT_EQ(2u * kSlices, events.size());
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
    EXPECT_DEATH(Capture second, "only one trace::Capture may exist at a time");
}

// Tags and sinks are read when the library loads, so these cases run in a
// freshly exec'ed child that inherits the environment.
TEST_F(TraceTest, EnvironmentSetsTheStartingTags) {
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
        EXPECT_EXIT(_exit(atrace_get_enabled_tags() == c.expected ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
}

// A JSON value of a flat object: either a string or a number.
struct JsonValue {
    bool isString;
    std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

// Strict parser for one flat JSON object of string and integer members.
class FlatJsonParser {
  public:
    explicit FlatJsonParser(const std::string& text) : s_(text) {}

    std::optional<JsonObject> parse() {
        JsonObject object;
        if (!eat('{')) {
            return std::nullopt;
        }
        while (true) {
            std::optional<std::string> key = string();
            if (!key || !eat(':')) {
                return std::nullopt;
            }
            std::optional<JsonValue> value = peek() == '"' ? stringValue() : number();
            if (!value || !object.emplace(*key, *value).second) {
                return std::nullopt;
            }
            if (eat('}')) {
                break;
            }
            if (!eat(',')) {
                return std::nullopt;
            }
        }
        return pos_ == s_.size() ? std::optional<JsonObject>(object) : std::nullopt;
    }

  private:
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    std::optional<JsonValue> stringValue() {
        std::optional<std::string> text = string();
        return text ? std::optional<JsonValue>(JsonValue{true, *text}) : std::nullopt;
    }
    std::optional<JsonValue> number() {
        size_t start = pos_;
        eat('-');
        while (isdigit(static_cast<unsigned char>(peek()))) {
            ++pos_;
        }
        if (pos_ == start) {
            return std::nullopt;
        }
        return JsonValue{false, s_.substr(start, pos_ - start)};
    }
    std::optional<std::string> string() {
        if (!eat('"')) {
            return std::nullopt;
        }
        std::string out;
        while (true) {
            char c = peek();
            ++pos_;
            if (c == '\0' || static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) {
                        return std::nullopt;
                    }
                    unsigned long code = strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
                    if (code >= 0x80) {
                        return std::nullopt;
                    }
                    out += static_cast<char>(code);
                    pos_ += 4;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
    }

    const std::string& s_;
    size_t pos_ = 0;
};

TEST(FlatJsonParserTest, AcceptsOnlyWellFormedObjects) {
    EXPECT_TRUE(FlatJsonParser(R"({"a":"x\"\\\n\u0001","b":-12})").parse());
    const char* bad[] = {R"({"a":"x})",      R"({"a":1,})",      R"({"a" 1})",   R"({"a":1}x)",
                         "{\"a\":\"\x01\"}", R"({"a":1,"a":2})", R"({"a":"\q"})"};
    for (const char* text : bad) {
        EXPECT_FALSE(FlatJsonParser(text).parse()) << text;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(TraceTest, FileSinkWritesChromeTraceEvents) {
    char dir[] = "/tmp/nerix-trace-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/trace.json";
    const std::string tricky = "say \"hi\"\\ now\n\ttab\x01";
    {
        ScopedEnv file("NERIX_TRACE_FILE", path.c_str());
        ScopedEnv tags("NERIX_TRACE_TAGS", "0x800");
        EXPECT_EXIT(
                {
                    atrace_begin(ATRACE_TAG_HAL, tricky.c_str());
                    std::thread([] {
                        atrace_begin(ATRACE_TAG_HAL, "worker");
                        atrace_end(ATRACE_TAG_HAL);
                    }).join();
                    atrace_end(ATRACE_TAG_HAL);
                    _exit(0);
                },
                ::testing::ExitedWithCode(0), "");
    }
    const std::string text = readFile(path);
    unlink(path.c_str());
    rmdir(dir);

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(text.size(), start) << "last line is unterminated";
    ASSERT_EQ(5u, lines.size()) << text;
    EXPECT_EQ("[", lines[0]);

    std::set<std::string> pids;
    std::map<std::string, std::vector<JsonObject>> perThread;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(',', line.back()) << line;
        std::optional<JsonObject> event = FlatJsonParser(line.substr(0, line.size() - 1)).parse();
        ASSERT_TRUE(event) << line;
        for (const char* key : {"ph", "pid", "tid", "ts"}) {
            ASSERT_EQ(1u, event->count(key)) << key << " in " << line;
        }
        EXPECT_TRUE((*event)["ph"].isString);
        EXPECT_FALSE((*event)["pid"].isString);
        EXPECT_FALSE((*event)["tid"].isString);
        EXPECT_FALSE((*event)["ts"].isString);
        const bool begin = (*event)["ph"].text == "B";
        EXPECT_TRUE(begin || (*event)["ph"].text == "E") << line;
        EXPECT_EQ(begin ? 1u : 0u, event->count("name")) << line;
        pids.insert((*event)["pid"].text);
        perThread[(*event)["tid"].text].push_back(*event);
    }
    ASSERT_EQ(1u, pids.size());
    EXPECT_NE(std::to_string(getpid()), *pids.begin()) << "events come from the child";
    ASSERT_EQ(2u, perThread.size());
    for (auto& [tid, events] : perThread) {
        ASSERT_EQ(2u, events.size()) << tid;
        EXPECT_EQ("B", events[0]["ph"].text);
        EXPECT_EQ("E", events[1]["ph"].text);
        EXPECT_LE(std::stoll(events[0]["ts"].text), std::stoll(events[1]["ts"].text));
        const std::string& name = events[0]["name"].text;
        EXPECT_TRUE(name == tricky || name == "worker") << name;
    }
}

}  // namespace

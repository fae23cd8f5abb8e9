#include "Settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <nerix/testing/scoped_env.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nerix {
namespace settings {
namespace {

using nerix::testing::ScopedEnv;

std::mutex gLinesLock;
std::vector<std::string> gLines;

void keepLine(int prio, const char* tag, const char* text) {
    std::lock_guard<std::mutex> guard(gLinesLock);
    gLines.push_back(std::to_string(prio) + " " + tag + ": " + text);
}

std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> guard(gLinesLock);
    return std::exchange(gLines, {});
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mLevel = __android_log_get_minimum_priority();
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        __android_log_set_logger(keepLine);
        takeLines();
    }
    void TearDown() override {
        __android_log_set_logger(nullptr);
        __android_log_set_minimum_priority(mLevel);
    }

  private:
    int mLevel = ANDROID_LOG_INFO;
};

// What the reader of the setting's kind gives, as text.
std::string read(Name name) {
    switch (kTable[name].kind) {
        case Kind::kFlag:
            return flag(name) ? "on" : "off";
        case Kind::kNumber:
            return std::to_string(number(name));
        case Kind::kMask:
            return std::to_string(mask(name));
        case Kind::kLevel:
            return std::to_string(level(name));
        case Kind::kGroup: {
            const Group g = group(name);
            return !g.set ? "unset" : g.known ? "gid " + std::to_string(g.gid) : "unknown";
        }
        default:
            return text(name);
    }
}

TEST_F(SettingsTest, EachKindReadsItsValuesAndAnswersABadOneWithOneWarningAndTheDefault) {
    // What the warning says after `NAME="value" is not `.
    const char* const kNotAFlag = "1 or 0; using 0";
    const char* const kNotAWait = "a number from 0 to 2147483647; using 5000";
    const char* const kNotATimeout = "a number from -2147483648 to 2147483647; using 0";
    const char* const kNotAThreshold = "a number from 0 to 9223372036854775807; using 65536";
    const char* const kNotAMask = "a decimal or 0x-hex number of 64 bits; using 0";
    const char* const kNotALevel = "one of verbose, debug, info, warn, error, silent; using info";
    const struct {
        Name name;
        const char* value;  // null: unset
        std::string expected;
        const char* complaint;  // null: none
    } kCases[] = {
            {kDebuggable, nullptr, "off", nullptr},
            {kDebuggable, "", "off", nullptr},
            {kDebuggable, "1", "on", nullptr},
            {kDebuggable, "0", "off", nullptr},
            {kDebuggable, "true", "off", kNotAFlag},
            {kPassthrough, "11", "off", kNotAFlag},
            {kServiceWaitMs, nullptr, "5000", nullptr},
            {kServiceWaitMs, "", "5000", nullptr},
            {kServiceWaitMs, "250", "250", nullptr},
            {kServiceWaitMs, "0", "0", nullptr},
            {kServiceWaitMs, "2147483647", "2147483647", nullptr},
            {kServiceWaitMs, "-5", "5000", kNotAWait},
            {kServiceWaitMs, "2147483648", "5000", kNotAWait},
            {kServiceWaitMs, "99999999999999999999", "5000", kNotAWait},
            {kServiceWaitMs, "soon", "5000", kNotAWait},
            {kServiceWaitMs, "12ms", "5000", kNotAWait},
            {kServiceWaitMs, "+5", "5000", kNotAWait},
            {kServiceWaitMs, " 5", "5000", kNotAWait},
            {kCallTimeoutMs, nullptr, "0", nullptr},
            {kCallTimeoutMs, "-1", "-1", nullptr},
            {kCallTimeoutMs, "-0", "0", nullptr},
            {kCallTimeoutMs, "-2147483648", "-2147483648", nullptr},
            {kCallTimeoutMs, "-2147483649", "0", kNotATimeout},
            {kCallTimeoutMs, "-", "0", kNotATimeout},
            {kShmThreshold, nullptr, "65536", nullptr},
            {kShmThreshold, "0", "0", nullptr},
            {kShmThreshold, "9223372036854775807", "9223372036854775807", nullptr},
            {kShmThreshold, "9223372036854775808", "65536", kNotAThreshold},
            {kShmThreshold, "-1", "65536", kNotAThreshold},
            {kTraceTags, nullptr, "0", nullptr},
            {kTraceTags, "2048", "2048", nullptr},
            {kTraceTags, "0x801", "2049", nullptr},
            {kTraceTags, "0XfF", "255", nullptr},
            {kTraceTags, "18446744073709551615", "18446744073709551615", nullptr},
            {kTraceTags, "0xffffffffffffffff", "18446744073709551615", nullptr},
            {kTraceTags, "18446744073709551616", "0", kNotAMask},
            {kTraceTags, "0x", "0", kNotAMask},
            {kTraceTags, "0xfg", "0", kNotAMask},
            {kTraceTags, "-1", "0", kNotAMask},
            {kLogLevel, nullptr, std::to_string(ANDROID_LOG_INFO), nullptr},
            {kLogLevel, "debug", std::to_string(ANDROID_LOG_DEBUG), nullptr},
            {kLogLevel, "silent", std::to_string(ANDROID_LOG_SILENT), nullptr},
            {kLogLevel, "DEBUG", std::to_string(ANDROID_LOG_INFO), kNotALevel},
            {kRoot, nullptr, "", nullptr},
            {kRoot, "relative/dir", "relative/dir", nullptr},
            {kRuntimeDir, "relative/run", "relative/run", nullptr},
            {kPassthroughPath, "/a::b", "/a::b", nullptr},
            {kSocketGroup, nullptr, "unset", nullptr},
            {kSocketGroup, "0", "gid 0", nullptr},
            {kSocketGroup, "4294967294", "gid 4294967294", nullptr},
            {kSocketGroup, "4294967295", "unknown", nullptr},
            {kSocketGroup, "4294967296", "unknown", nullptr},
            {kSocketGroup, "no-such-group-of-nerix", "unknown", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(kTable[c.name].name) + "=" + (c.value ? c.value : "(unset)"));
        ScopedEnv env(kTable[c.name].name, c.value);
        EXPECT_EQ(read(c.name), c.expected);
        std::vector<std::string> expected;
        if (c.complaint != nullptr) {
            expected.push_back(std::to_string(ANDROID_LOG_WARN) + " settings: " +
                               kTable[c.name].name + "=\"" + c.value + "\" is not " + c.complaint);
        }
        EXPECT_EQ(takeLines(), expected);
    }
}

TEST_F(SettingsTest, AGroupIsFoundByItsName) {
    const struct group* own = getgrgid(getegid());
    if (own == nullptr) {
        GTEST_SKIP() << "this user's group has no name";
    }
    const gid_t gid = own->gr_gid;
    ScopedEnv env("NERIX_SOCKET_GROUP", own->gr_name);
    const Group found = group(kSocketGroup);
    EXPECT_TRUE(found.set);
    EXPECT_TRUE(found.known);
    EXPECT_EQ(found.gid, gid);
}

TEST(SettingsDeathTest, ReadingASettingAsAnotherKindIsAFault) {
    EXPECT_DEATH(flag(kServiceWaitMs), "NERIX_SERVICE_WAIT_MS is read as another kind");
    EXPECT_DEATH(text(kDebuggable), "NERIX_DEBUGGABLE is read as another kind");
    EXPECT_DEATH(number(kCount), "no setting 15");
}

// README.md's Settings table lists exactly the variables of kTable.
TEST(SettingsTableTest, TheReadmeListsEverySettingAndNoOther) {
    std::ifstream file(NERIX_SOURCE_DIR "/README.md");
    ASSERT_TRUE(file) << "cannot read README.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const size_t begin = readme.find("\n## Settings\n");
    ASSERT_NE(begin, std::string::npos) << "README.md has no Settings section";
    const size_t end = readme.find("\n## ", begin + 1);
    const std::string section = readme.substr(begin, end - begin);
    std::set<std::string> listed;
    const std::regex row("\n\\| `([A-Z_]+)` \\|");
    for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it) {
        EXPECT_TRUE(listed.insert((*it)[1]).second) << (*it)[1] << " is listed twice";
    }
    std::set<std::string> read;
    for (const Setting& setting : kTable) {
        read.insert(setting.name);
    }
    for (const std::string& name : read) {
        EXPECT_EQ(listed.count(name), 1u) << name << " is read but not in README.md's table";
    }
    for (const std::string& name : listed) {
        EXPECT_EQ(read.count(name), 1u) << name << " is in README.md's table but not read";
    }
}

}  // namespace
}  // namespace settings
}  // namespace nerix

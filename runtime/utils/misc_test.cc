/*
 * Tests the callback registry by letting each callback append its own letter to one shared string,
 * which is then filtered and compared with the expected order.
 */
#include <utils/misc.h>

#include <gtest/gtest.h>

#include <string>

namespace android {
namespace {

std::string gCalls;

// The registry is process-wide, so each test looks at its own callbacks only.
std::string callsAmong(const std::string& mine) {
    std::string out;
    for (char c : gCalls) {
        if (mine.find(c) != std::string::npos) {
            out += c;
        }
    }
    // Order and repeats are kept, so the result shows both sequence and number of calls.
    return out;
}

void low() {
    gCalls += "L";
}
void middle() {
    gCalls += "M";
}
void high() {
    gCalls += "H";
}
void alsoMiddle() {
    gCalls += "m";
}

TEST(MiscTest, CallbacksRunByPriorityOncePerReport) {
    add_sysprop_change_callback(middle, 5);
    add_sysprop_change_callback(low, -3);
    add_sysprop_change_callback(high, 10);
    add_sysprop_change_callback(alsoMiddle, 5);
    // Had either repeat taken effect, L would come before H in the result.
    add_sysprop_change_callback(high, -100);  // already registered: ignored
    add_sysprop_change_callback(low, 100);
    gCalls.clear();
    report_sysprop_change();
    // Priorities 10, 5, 5, -3. M precedes m because it was registered first.
    EXPECT_EQ("HMmL", callsAmong("HMmL"));
    report_sysprop_change();
    EXPECT_EQ("HMmLHMmL", callsAmong("HMmL"));
}

void registersAnother();
void added() {
    gCalls += "A";
}
void registersAnother() {
    gCalls += "R";
    // Re-enters the registry in the middle of a report. On later reports this is a repeat and is
    // ignored.
    add_sysprop_change_callback(added, 0);
}

TEST(MiscTest, CallbackMayRegisterDuringAReport) {
    add_sysprop_change_callback(registersAnother, 1);
    gCalls.clear();
    report_sysprop_change();
    // The running report works on its earlier copy, so A is missing until the next one, where
    // priority 1 puts R first.
    EXPECT_EQ("R", callsAmong("RA"));
    gCalls.clear();
    report_sysprop_change();
    EXPECT_EQ("RA", callsAmong("RA"));
}

TEST(MiscDeathTest, NullCallbackIsFatal) {
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(add_sysprop_change_callback(nullptr, 0),
                 "add_sysprop_change_callback\\(\\) needs a callback");
}

}  // namespace
}  // namespace android

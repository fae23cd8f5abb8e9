/*
 * Pins the numeric values of several status codes at compile time, then checks the three forms of
 * text that statusToString() gives: name, errno message and hexadecimal.
 */
#include <utils/Errors.h>

#include <gtest/gtest.h>

namespace android {
namespace {

// A changed value breaks the build here, before a test can run.
static_assert(BAD_TYPE == static_cast<status_t>(0x80000001));
static_assert(UNEXPECTED_NULL == static_cast<status_t>(0x80000008));
static_assert(FDS_NOT_ALLOWED == static_cast<status_t>(0x80000007));
static_assert(DEAD_OBJECT == -EPIPE && NO_ERROR == OK);

TEST(ErrorsTest, StatusToString) {
    struct Case {
        status_t status;
        const char* text;
    } cases[] = {
            {OK, "OK"},
            {DEAD_OBJECT, "DEAD_OBJECT"},
            {UNKNOWN_ERROR, "UNKNOWN_ERROR"},
            {BAD_TYPE, "BAD_TYPE"},
            {FAILED_TRANSACTION, "FAILED_TRANSACTION"},
            {UNEXPECTED_NULL, "UNEXPECTED_NULL"},
            {BAD_VALUE, "BAD_VALUE"},
            {TIMED_OUT, "TIMED_OUT"},
            {WOULD_BLOCK, "WOULD_BLOCK"},
            {-EIO, "-5 (Input/output error)"},
            {12345, "0x3039"},
            {static_cast<status_t>(0x80000005), "0x80000005"},
    };
    // 0x80000005 lies between named codes but has no name, so it must fall through to hexadecimal.
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, statusToString(c.status)) << c.status;
    }
}

}  // namespace
}  // namespace android

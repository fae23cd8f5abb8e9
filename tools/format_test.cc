#include "format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace nerix::tools {
namespace {

// Each byte that is not part of valid UTF-8 becomes one U+FFFD, so the three bytes of an encoded
// surrogate give three. Inputs with a null byte need the std::string length argument, or the
// literal would end at it.
TEST(JsonStringTest, EscapesWhatJsonRequiresAndKeepsValidUtf8) {
    const struct {
        std::string in;
        std::string out;
    } kCases[] = {
            {"", R"("")"},
            {"plain.txt", R"("plain.txt")"},
            {"say \"hi\"\\", R"("say \"hi\"\\")"},
            {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
            {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
            {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
             "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
            // Invalid: a lone continuation byte, a truncated sequence, an
            // overlong '/', an encoded surrogate, a code point above U+10FFFF.
            {"a\x80z", R"("a\ufffdz")"},
            {"\xe2\x82", R"("\ufffd\ufffd")"},
            {"\xc0\xaf", R"("\ufffd\ufffd")"},
            {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
            {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(jsonString(c.in), c.out) << c.in;
    }
}

TEST(EscapeNameTest, ControlAndInvalidBytesEscapedAndEverythingRoundTrips) {
    const struct {
        std::string in;
        std::string out;
    } kCases[] = {
            {"", ""},
            {"plain name.txt", "plain name.txt"},
            {"-leading-dash", "-leading-dash"},
            {"back\\slash", "back\\\\slash"},
            {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
            {std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1b[31m\\x7f"},
            {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
             "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
            // C1 controls are valid UTF-8 but act on terminals; U+00A0 is kept.
            {"\xc2\x9b\xc2\xa0", "\\xc2\\x9b\xc2\xa0"},
            // Not UTF-8: a lone continuation byte, a truncated sequence, an
            // overlong form, a Latin-1 byte.
            {"a\x80z", "a\\x80z"},
            {"\xe2\x82", "\\xe2\\x82"},
            {"\xc0\xaf", "\\xc0\\xaf"},
            {"caf\xe9", "caf\\xe9"},
            // Text that looks like an escape is escaped itself.
            {"\\x41", "\\\\x41"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(escapeName(c.in), c.out) << c.in;
        EXPECT_EQ(unescapeName(c.out), c.in) << c.out;
    }
    // All 256 byte values in one name: the escaped form must hold no raw newline, so that a name
    // stays on one line, and must decode to the same bytes.
    std::string everyByte;
    for (int i = 0; i < 256; ++i) {
        everyByte += static_cast<char>(i);
    }
    const std::string escaped = escapeName(everyByte);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(unescapeName(escaped), everyByte);
}

TEST(EscapeNameTest, UnescapeTakesUpperCaseHexAndRefusesBrokenEscapes) {
    EXPECT_EQ(unescapeName("\\xFF\\x0a"), std::string("\xff\n"));
    // A lone backslash, an unknown letter, and \x with fewer than two hex digits must give nullopt
    // rather than a guess at the name.
    for (const char* bad : {"\\", "a\\", "\\q", "\\x", "\\x4", "\\x4g", "\\u0041"}) {
        EXPECT_EQ(unescapeName(bad), std::nullopt) << bad;
    }
}

// A mode without type bits shows ? as its type letter, and the set-user-ID bit in 04755 does not
// show: the text is the same as for 0755.
TEST(ModeStringTest, TypeLetterAndPermissionBits) {
    const struct {
        uint32_t mode;
        const char* text;
    } kCases[] = {
            {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0750, "drwxr-x---"},
            {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFIFO | 0600, "prw-------"},
            {S_IFSOCK | 0001, "s--------x"}, {S_IFCHR | 0020, "c----w----"},
            {S_IFBLK | 0400, "br--------"},  {0644, "?rw-r--r--"},
            {S_IFREG | 04755, "-rwxr-xr-x"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(modeString(c.mode), c.text) << std::oct << c.mode;
    }
}

TEST(ErrnoTextTest, NamesTheErrno) {
    EXPECT_EQ(errnoText(ENOENT), "No such file or directory (ENOENT)");
    EXPECT_EQ(errnoText(EXDEV), "Invalid cross-device link (EXDEV)");
    EXPECT_EQ(errnoName(EFBIG), "EFBIG");
    // A number with no known name still gives a text, E?.
    EXPECT_EQ(errnoName(100000), "E?");
}

// An empty dir and / both mean the root, and a trailing slash does not become a double one.
TEST(JoinPathTest, RootDirShowsNameOnly) {
    EXPECT_EQ(joinPath("", "x"), "x");
    EXPECT_EQ(joinPath("/", "x"), "x");
    EXPECT_EQ(joinPath("docs", "x"), "docs/x");
    EXPECT_EQ(joinPath("docs/", "x"), "docs/x");
    EXPECT_EQ(joinPath("a/b", "c"), "a/b/c");
}

TEST(InstanceLineTest, EscapedNamesAndAQuestionMarkForAnUnknownPid) {
    EXPECT_EQ(instanceLine("a@1.0::I", "default", 42), "a@1.0::I/default pid 42\n");
    EXPECT_EQ(instanceLine("a@1.0::I", "two\nlines", 7), "a@1.0::I/two\\nlines pid 7\n");
    EXPECT_EQ(instanceLine("a@1.0::I", "x", -1), "a@1.0::I/x pid ?\n");
}

}  // namespace
}  // namespace nerix::tools

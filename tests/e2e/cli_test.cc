// The nerix client against a running service: output and exit status of
// each command, in text and JSON.
#include <gtest/gtest.h>
#include <nerix/impl/Nerix.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

// Spelled out here instead of read from INerix, so that a changed descriptor makes these tests
// fail.
constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";

// Uses lstat, so a symbolic link is described itself and not its target. If the call fails, the
// test is marked failed but goes on with an all-zero struct.
struct stat hostStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// UTIME_OMIT leaves the access time alone. A failed ASSERT returns from this helper only; the
// calling test carries on.
void setMtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// 512 bytes: two rounds put each byte value in, NUL and newline included, and also have 0xff
// followed directly by 0x00 in the middle.
std::string allBytes() {
    std::string bytes;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 256; ++i) {
            bytes += static_cast<char>(i);
        }
    }
    return bytes;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The strings searched for in this file cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Gives each test its own directory tree, service manager and "default" instance, with an empty
// docs directory in the served root. Tests that need more services start them on the same stack.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manager has to come first, because the service exits with an error when it finds
        // none.
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
        std::filesystem::create_directory(sandbox_.in("docs"));
    }
    void TearDown() override {
        // Runs after each test, so even those that do not try to leave the root show that nothing
        // beside it was touched.
        EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    }

    // Must stay declared before stack_, which is built from its base directory; the reverse order
    // of destruction also takes the stack down while the sandbox still exists.
    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(CliTest, LsListsEntriesInTextAndJson) {
    ASSERT_EQ(::mkdir(sandbox_.in("docs/a").c_str(), 0755), 0);
    writeHostFile(sandbox_.in("docs/b.txt"), "hello");
    ASSERT_EQ(::chmod(sandbox_.in("docs/b.txt").c_str(), 0640), 0);
    // Set after the content is written, since writing the file would move its time again.
    setMtime(sandbox_.in("docs/a"), 1600000000);      // 2020-09-13 12:26:40 UTC
    setMtime(sandbox_.in("docs/b.txt"), 1700000000);  // 2023-11-14 22:13:20 UTC
    // The size of a directory depends on the host's file system, so it is read and not assumed.
    const std::string dirSize = std::to_string(hostStat(sandbox_.in("docs/a")).st_size);
    // The size column is right-aligned to its widest entry. With a directory size of 4096 the
    // width is 4, so "a" gets no padding and the 5 of b.txt gets three spaces.
    const size_t width = std::max<size_t>(dirSize.size(), 1);

    const Result text = stack_.nerix({"ls", "docs"});
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_EQ(text.out, "drwxr-xr-x " + std::string(width - dirSize.size(), ' ') + dirSize +
                                " 2020-09-13 12:26 a\n" + "-rw-r----- " +
                                std::string(width - 1, ' ') + "5 2023-11-14 22:13 b.txt\n")
            << text;
    EXPECT_EQ(text.err, "");

    const Result json = stack_.nerix({"--json", "ls", "docs"});
    EXPECT_EQ(json.status, 0) << json;
    // JSON gives the whole st_mode in decimal, file type included: 040755 for the directory is
    // 16877 and 0100640 for the file is 33184.
    EXPECT_EQ(json.out, "[{\"name\":\"a\",\"escaped\":\"a\",\"size\":" + dirSize +
                                ",\"mode\":" + std::to_string(S_IFDIR | 0755) +
                                ",\"mtime\":1600000000},{\"name\":\"b.txt\",\"escaped\":"
                                "\"b.txt\",\"size\":5,\"mode\":" +
                                std::to_string(S_IFREG | 0640) + ",\"mtime\":1700000000}]\n");

    // The root, by default or named; an empty directory prints nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, {"ls", "/"}, {"ls", ""}}) {
        // All three spellings mean the served root, whose one entry is the docs directory made in
        // SetUp, hence exactly one line.
        const Result root = stack_.nerix(args);
        EXPECT_EQ(root.status, 0) << root;
        EXPECT_EQ(count(root.out, "\n"), 1u) << root;
        EXPECT_NE(root.out.find(" docs\n"), std::string::npos) << root;
    }
    const Result empty = stack_.nerix({"ls", "docs/a"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "");
    // In JSON an empty directory still gives a document, the empty array, so that a parser has
    // something to read.
    EXPECT_EQ(stack_.nerix({"--json", "ls", "docs/a"}).out, "[]\n");
}

TEST_F(CliTest, PutCatAndRmWithTheirOptions) {
    const Result put = stack_.nerix({"put", "docs", "note", "--mode", "0600"}, "first ");
    EXPECT_EQ(put.status, 0) << put;
    EXPECT_EQ(put.out, "");
    EXPECT_EQ(readHostFile(sandbox_.in("docs/note")), "first ");
    EXPECT_EQ(hostStat(sandbox_.in("docs/note")).st_mode & 07777, 0600u);

    const Result append = stack_.nerix({"put", "--append", "docs", "note"}, "second");
    EXPECT_EQ(append.status, 0) << append;
    EXPECT_EQ(readHostFile(sandbox_.in("docs/note")), "first second");

    const Result cat = stack_.nerix({"cat", "docs", "note"});
    EXPECT_EQ(cat.status, 0) << cat;
    EXPECT_EQ(cat.out, "first second");
    EXPECT_EQ(stack_.nerix({"--json", "cat", "docs", "note"}).out, "first second");

    // From a file, with the default mode, JSON output.
    writeHostFile(sandbox_.base() + "/source", "from a file");
    const Result fromFile =
            stack_.nerix({"--json", "put", "docs", "copy", sandbox_.base() + "/source"});
    EXPECT_EQ(fromFile.status, 0) << fromFile;
    EXPECT_EQ(fromFile.out, "{\"path\":\"docs/copy\",\"size\":11}\n");
    EXPECT_EQ(readHostFile(sandbox_.in("docs/copy")), "from a file");
    EXPECT_EQ(hostStat(sandbox_.in("docs/copy")).st_mode & 07777, 0644u);

    // Replace keeps an existing file's permissions.
    EXPECT_EQ(stack_.nerix({"put", "--mode=0777", "docs", "note"}, "new").status, 0);
    EXPECT_EQ(readHostFile(sandbox_.in("docs/note")), "new");
    EXPECT_EQ(hostStat(sandbox_.in("docs/note")).st_mode & 07777, 0600u);

    const Result rm = stack_.nerix({"rm", "docs", "note"});
    EXPECT_EQ(rm.status, 0) << rm;
    EXPECT_EQ(rm.out, "");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/note")));
    const Result rmJson = stack_.nerix({"--json", "rm", "docs", "copy"});
    EXPECT_EQ(rmJson.out, "{\"path\":\"docs/copy\"}\n") << rmJson;

    // A whole tree, from the root, only with -r.
    std::filesystem::create_directories(sandbox_.in("docs/deep/er"));
    writeHostFile(sandbox_.in("docs/deep/er/f"), "x");
    for (const std::vector<std::string>& plain : {std::vector<std::string>{"rm", "", "docs"},
                                                  {"rm", "/", "docs"},
                                                  {"rm", "docs", "deep"}}) {
        const Result refused = stack_.nerix(plain);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.err, "nerix: rm " +
                                       (plain[1] == "docs" ? std::string("docs/deep") : "docs") +
                                       ": is a directory; rm -r erases it with everything below "
                                       "it (EISDIR)\n");
        EXPECT_TRUE(std::filesystem::exists(sandbox_.in("docs/deep/er/f")));
    }
    // A symlink to a directory is no directory: it goes without -r, and
    // what it points to stays.
    ASSERT_EQ(::symlink("deep", sandbox_.in("docs/link").c_str()), 0);
    EXPECT_EQ(stack_.nerix({"rm", "docs", "link"}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(sandbox_.in("docs/deep/er/f")));
    EXPECT_EQ(stack_.nerix({"rm", "-r", "", "docs"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs")));
}

TEST_F(CliTest, MkdirMakesDirectoriesThatPutThenWritesIn) {
    const Result deep = stack_.nerix({"mkdir", "-p", "a/b/c"});
    EXPECT_EQ(deep.status, 0) << deep;
    EXPECT_EQ(deep.out, "");
    ASSERT_EQ(stack_.nerix({"put", "a/b/c", "f"}, "inside").status, 0);
    EXPECT_EQ(readHostFile(sandbox_.in("a/b/c/f")), "inside");
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(hostStat(sandbox_.in(level)).st_mode, static_cast<mode_t>(S_IFDIR | 0755))
                << level;
    }
    // Exactly the asked permissions, whatever the service's umask; -p over
    // directories that are there is no error, a leading / changes nothing.
    const Result own = stack_.nerix({"--json", "mkdir", "--parents", "--mode", "0705", "/a/b/d"});
    EXPECT_EQ(own.status, 0) << own;
    EXPECT_EQ(own.out, "{\"path\":\"a/b/d\"}\n");
    EXPECT_EQ(hostStat(sandbox_.in("a/b/d")).st_mode, static_cast<mode_t>(S_IFDIR | 0705));
    EXPECT_EQ(stack_.nerix({"mkdir", "-p", "a/b/c"}).status, 0);
    EXPECT_EQ(stack_.nerix({"mkdir", "docs/one"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(sandbox_.in("docs/one")));

    const struct {
        std::vector<std::string> args;
        std::string message;
    } kRefused[] = {
            {{"mkdir", "x/y"}, "mkdir x/y: No such file or directory (ENOENT)"},
            {{"mkdir", "a/b/c"}, "mkdir a/b/c: File exists (EEXIST)"},
            {{"mkdir", "-p", "a/b/c/f"}, "mkdir a/b/c/f: Not a directory (ENOTDIR)"},
            {{"mkdir", "-p", "a/b/c/f/g"}, "mkdir a/b/c/f: Not a directory (ENOTDIR)"},
            {{"mkdir", "../out"}, "mkdir ../out: path leaves the served root (EXDEV)"},
            {{"mkdir", "a/.."}, "mkdir a/..: Invalid argument (EINVAL)"},
            {{"mkdir", "a/../../out"}, "mkdir a/../../out: path leaves the served root (EXDEV)"},
            {{"mkdir", "/"}, "mkdir /: the root exists already (EEXIST)"},
    };
    for (const auto& c : kRefused) {
        const Result result = stack_.nerix(c.args);
        EXPECT_EQ(result.status, 1) << result;
        EXPECT_EQ(result.err, "nerix: " + c.message + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("x")));
}

TEST_F(CliTest, DoubleDashEndsOptions) {
    // Directory and name both come after the "--", so the last argument reaches the service as a
    // file name.
    const Result put = stack_.nerix({"put", "--", "docs", "--json"}, "dashes");
    EXPECT_EQ(put.status, 0) << put;
    EXPECT_EQ(put.out, "") << "--json after -- is a name, not the option";
    EXPECT_EQ(readHostFile(sandbox_.in("docs/--json")), "dashes");
    // The file has to be read back through "--" as well, or cat would take its name for the
    // option.
    EXPECT_EQ(stack_.nerix({"cat", "--", "docs", "--json"}).out, "dashes");
}

TEST_F(CliTest, BinaryContentRoundTripsThroughPutAndCat) {
    const std::string bytes = allBytes();
    // The same bytes go in by both routes, standard input and a named source file, since each is
    // read by the client in its own way.
    ASSERT_EQ(stack_.nerix({"put", "docs", "stdin.bin"}, bytes).status, 0);
    writeHostFile(sandbox_.base() + "/bytes", bytes);
    ASSERT_EQ(stack_.nerix({"put", "docs", "file.bin", sandbox_.base() + "/bytes"}).status, 0);
    for (const char* name : {"stdin.bin", "file.bin"}) {
        EXPECT_EQ(readHostFile(sandbox_.in(std::string("docs/") + name)), bytes) << name;
        const Result cat = stack_.nerix({"cat", "docs", name});
        EXPECT_EQ(cat.status, 0) << cat;
        // Compared apart from the content, so that output cut at a NUL or changed at a newline
        // shows up as a plain difference in length.
        EXPECT_EQ(cat.out.size(), bytes.size()) << name;
        EXPECT_EQ(cat.out, bytes) << name;
    }
}

TEST_F(CliTest, RefusedOperationsNameTheErrnoAndTheCause) {
    writeHostFile(sandbox_.in("docs/file"), "x");
    ASSERT_EQ(::symlink("file", sandbox_.in("docs/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(sandbox_.in("docs/fifo").c_str(), 0644), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } kCases[] = {
            {{"cat", "docs", "missing"}, "cat docs/missing: No such file or directory (ENOENT)"},
            {{"cat", "", "docs"}, "cat docs: Is a directory (EISDIR)"},
            {{"cat", "docs/file", "x"}, "cat docs/file/x: Not a directory (ENOTDIR)"},
            {{"ls", "docs/file"}, "ls docs/file: Not a directory (ENOTDIR)"},
            {{"ls", "missing"}, "ls missing: No such file or directory (ENOENT)"},
            {{"rm", "docs", "missing"}, "rm docs/missing: No such file or directory (ENOENT)"},
            {{"put", "nodir", "x"}, "put nodir/x: No such file or directory (ENOENT)"},
            {{"put", "docs", ".."}, "put docs/..: Invalid argument (EINVAL)"},
            {{"put", "", "docs"}, "put docs: Is a directory (EISDIR)"},
            {{"put", "docs", "f", sandbox_.base() + "/absent"},
             "put: cannot read " + sandbox_.base() + "/absent: No such file or directory (ENOENT)"},
            {{"ls", "../outside"}, "ls ../outside: path leaves the served root (EXDEV)"},
            {{"cat", "/etc", "passwd"}, "cat etc/passwd: No such file or directory (ENOENT)"},
            {{"ls", "/docs/file"}, "ls docs/file: Not a directory (ENOTDIR)"},
            {{"cat", "docs", "link"},
             "cat docs/link: is a symbolic link; the service does not follow a link it is asked "
             "to read or write (ELOOP)"},
            {{"put", "docs", "link"},
             "put docs/link: is a symbolic link; the service does not follow a link it is asked "
             "to read or write (ELOOP)"},
            {{"cat", "docs", "fifo"},
             "cat docs/fifo: is a FIFO (named pipe); the service reads and writes regular files "
             "only (EINVAL)"},
            {{"put", "/docs", "fifo"},
             "put docs/fifo: is a FIFO (named pipe); the service reads and writes regular files "
             "only (EINVAL)"},
            {{"put", "docs/../..", "x"}, "put docs/../../x: path leaves the served root (EXDEV)"},
    };
    for (const auto& c : kCases) {
        const Result result = stack_.nerix(c.args, "data");
        EXPECT_EQ(result.status, 1) << result;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "nerix: " + c.message + "\n");
    }

    const Result json = stack_.nerix({"--json", "cat", "docs", "missing"});
    EXPECT_EQ(json.status, 1) << json;
    EXPECT_EQ(json.out,
              "{\"error\":\"cat docs/missing: No such file or directory (ENOENT)\","
              "\"errno\":\"ENOENT\",\"exit\":1}\n");
    EXPECT_EQ(json.err, "nerix: cat docs/missing: No such file or directory (ENOENT)\n");
}

TEST_F(CliTest, ContentUpToTheLimitTravelsInOneCallAndMoreIsTooBig) {
    const std::string largest(Nerix::kMaxFileSize, 'L');
    const Result put = stack_.nerix({"put", "docs", "largest"}, largest);
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(readHostFile(sandbox_.in("docs/largest")), largest);
    const Result cat = stack_.nerix({"cat", "docs", "largest"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == largest) << "content differs";

    const Result putTooBig = stack_.nerix({"put", "docs", "big"}, largest + "+");
    EXPECT_EQ(putTooBig.status, 1);
    const std::string limit = std::to_string(Nerix::kMaxFileSize) + " bytes";
    EXPECT_EQ(putTooBig.err,
              "nerix: put docs/big: File too large (EFBIG): a file the service reads or writes "
              "holds at most " +
                      limit + "\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/big")));

    writeHostFile(sandbox_.in("docs/big"), largest + "+");
    const Result catTooBig = stack_.nerix({"cat", "docs", "big"});
    EXPECT_EQ(catTooBig.status, 1);
    EXPECT_EQ(catTooBig.out, "");
    EXPECT_EQ(catTooBig.err,
              "nerix: cat docs/big: File too large (EFBIG): a file the service reads or writes "
              "holds at most " +
                      limit + "\n");
}

// The listing limit is an estimate of the reply size; a listing right at it
// must still fit in one real transaction.
TEST_F(CliTest, ListingAtTheLimitCrossesProcessesAndOneByteMoreIsTooBig) {
    // Long names, one shorter name taking the rest: the longest length
    // whose remainder still leaves that name a character.
    size_t kName = NAME_MAX;
    while (Nerix::kMaxFileSize % (kName + Nerix::kListEntryCost) <= Nerix::kListEntryCost) {
        --kName;
    }
    const size_t perEntry = kName + Nerix::kListEntryCost;
    const size_t full = Nerix::kMaxFileSize / perEntry;
    const size_t rest = Nerix::kMaxFileSize - full * perEntry;
    ASSERT_GT(rest, Nerix::kListEntryCost);
    const auto name = [](size_t index, size_t length) {
        const std::string n = std::to_string(index);
        return n + std::string(length - n.size(), 'n');
    };
    for (size_t i = 0; i < full; ++i) {
        writeHostFile(sandbox_.in("docs/" + name(i, kName)), "");
    }
    const std::string last = sandbox_.in("docs/" + name(full, rest - Nerix::kListEntryCost));
    writeHostFile(last, "");

    const Result fits = stack_.nerix({"--json", "ls", "docs"});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(count(fits.out, "\"name\":"), full + 1);

    ASSERT_EQ(::rename(last.c_str(), (last + "+").c_str()), 0);
    const Result tooBig = stack_.nerix({"ls", "docs"});
    EXPECT_EQ(tooBig.status, 1);
    EXPECT_EQ(tooBig.err,
              "nerix: ls docs: File too large (EFBIG): the listing is more than one "
              "reply carries (" +
                      std::to_string(Nerix::kMaxFileSize) +
                      " bytes, each entry its name plus 96 bytes)\n");
}

TEST_F(CliTest, ServicesListsEachInstanceWithItsPid) {
    const pid_t first = stack_.service().pid();
    ASSERT_TRUE(stack_.startService(sandbox_.root(), "other"));
    const pid_t second = stack_.service().pid();

    const Result text = stack_.nerix({"services"});
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_EQ(text.out, std::string(kDescriptor) + "/default pid " + std::to_string(first) + "\n" +
                                kDescriptor + "/other pid " + std::to_string(second) + "\n");

    const Result json = stack_.nerix({"services", "--json"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.out,
              "[{\"fqName\":\"" + std::string(kDescriptor) +
                      "/default\",\"instance\":\"default\",\"pid\":" + std::to_string(first) +
                      "},{\"fqName\":\"" + kDescriptor +
                      "/other\",\"instance\":\"other\",\"pid\":" + std::to_string(second) + "}]\n");

    // The service manager program lists them in the same form.
    const Result list =
            run({kServiceManagerProgram, "list"}, stack_.env(), sandbox_.base() + "/list");
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_NE(list.out.find(text.out), std::string::npos) << list;

    // Each instance is its own service.
    writeHostFile(sandbox_.in("docs/f"), "shared root");
    EXPECT_EQ(stack_.nerix({"--instance", "other", "cat", "docs", "f"}).out, "shared root");

    // An instance name with a newline stays on its line.
    ASSERT_TRUE(stack_.startService(sandbox_.root(), "two\nlines"));
    const Result odd = stack_.nerix({"services"});
    EXPECT_EQ(odd.status, 0) << odd;
    EXPECT_NE(odd.out.find("\n" + std::string(kDescriptor) + "/two\\nlines pid " +
                           std::to_string(stack_.service().pid()) + "\n"),
              std::string::npos)
            << odd;
}

TEST_F(CliTest, PingSaysHowTheInstanceIsReached) {
    const Result text = stack_.nerix({"ping"});
    EXPECT_EQ(text.status, 0) << text;
    // The client names the transport it used; "binder" means that the answer came from another
    // process.
    EXPECT_EQ(text.out, std::string(kDescriptor) + "/default answers (binder)\n");
    const Result json = stack_.nerix({"ping", "--json"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.out, "{\"instance\":\"" + std::string(kDescriptor) +
                                "/default\",\"transport\":\"binder\"}\n");
}

// Names a terminal or a shell would trip over, shown escaped by ls, carried
// exactly by --json's "escaped" and taken back by --escaped.
TEST_F(CliTest, TrickyNamesAreEscapedInListingsAndRoundTripThroughEscaped) {
    // Each row holds the raw name, its form in ls and after --escaped, and the text of the JSON
    // "name" field. A lone \xe9 is not valid UTF-8: ls escapes the byte, and JSON puts the
    // replacement character there, which loses it. The valid two-byte sequence in the last row
    // passes unchanged.
    const struct {
        std::string name;
        std::string escaped;
        std::string json;  // the "name" field
    } kCases[] = {
            {"new\nline", "new\\nline", "new\\nline"},
            {"caf\xe9", "caf\\xe9", "caf\\ufffd"},
            {"-leading-dash", "-leading-dash", "-leading-dash"},
            {"back\\slash", "back\\\\slash", "back\\\\slash"},
            {"\x1b[31mred", "\\x1b[31mred", "\\u001b[31mred"},
            {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // Each round removes its file at the end, so docs holds a single entry in the next one. If a
    // removal fails, the line counts of later rounds fail with it.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.escaped);
        writeHostFile(sandbox_.in("docs/" + c.name), "content of " + c.escaped);
        const Result text = stack_.nerix({"ls", "docs"});
        EXPECT_EQ(text.status, 0) << text;
        // One line for one file: the name with a newline must not be split over two.
        EXPECT_EQ(count(text.out, "\n"), 1u) << text;
        EXPECT_NE(text.out.find(" " + c.escaped + "\n"), std::string::npos) << text;

        const Result json = stack_.nerix({"--json", "ls", "docs"});
        EXPECT_EQ(json.status, 0) << json;
        // The escaped form is quoted once more for JSON, which doubles its backslashes: new\nline
        // becomes new\\nline. Nothing else needs quoting, as no escaped form in the table has a
        // double quote or a control character.
        std::string quoted;
        for (char ch : c.escaped) {
            quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        }
        EXPECT_NE(json.out.find("{\"name\":\"" + c.json + "\",\"escaped\":\"" + quoted + "\","),
                  std::string::npos)
                << json;

        // Back through each command that takes a name.
        const Result cat = stack_.nerix({"--escaped", "cat", "docs", c.escaped});
        EXPECT_EQ(cat.status, 0) << cat;
        EXPECT_EQ(cat.out, "content of " + c.escaped);
        const Result put = stack_.nerix({"--escaped", "put", "docs", c.escaped}, "replaced");
        EXPECT_EQ(put.status, 0) << put;
        // Read under the raw name on the host, so a put that made a second file with the escaped
        // spelling would be noticed.
        EXPECT_EQ(readHostFile(sandbox_.in("docs/" + c.name)), "replaced");
        const Result rm = stack_.nerix({"--escaped", "rm", "docs", c.escaped});
        EXPECT_EQ(rm.status, 0) << rm;
        EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/" + c.name)));
    }
    // A directory name is decoded too.
    std::filesystem::create_directory(sandbox_.in("docs/d\nir"));
    writeHostFile(sandbox_.in("docs/d\nir/f"), "");
    // The argument holds a backslash and an n, not a newline; the whole path is decoded, and the
    // slash in it still separates directories.
    const Result ls = stack_.nerix({"--escaped", "ls", "docs/d\\nir"});
    EXPECT_EQ(ls.status, 0) << ls;
    EXPECT_NE(ls.out.find(" f\n"), std::string::npos) << ls;
}

// Whatever a command prints, a standard output that takes nothing (a full
// disk) is a failure with a message, never a success with an empty file.
TEST_F(CliTest, OutputThatCannotBeWrittenIsAnError) {
    // Writes to /dev/full fail with ENOSPC, which stands in for the full disk.
    writeHostFile(sandbox_.in("docs/f"), "some content");
    // The order matters: cat needs docs/f, which the rm at the end deletes.
    const std::vector<std::string> kCommands[] = {
            {"ls"},         {"--json", "ls"}, {"--json", "put", "docs", "new"},
            {"services"},   {"ping"},         {"--help"},
            {"help", "ls"}, {"--version"},    {"cat", "docs", "f"},
            {"describe"},   {"dump"},         {"--json", "rm", "docs", "f"},
    };
    for (const auto& args : kCommands) {
        SCOPED_TRACE(args.back());
        std::unique_ptr<Process> client = stack_.startNerix(args, "/dev/full");
        // A pid of 0 means that the client was not started, and then there is nothing to wait for.
        ASSERT_NE(client->pid(), 0);
        // Expected even of put and rm, whose work in the service may be done by the time their
        // output fails.
        EXPECT_EQ(client->wait(kRunTimeout), 1);
        EXPECT_NE(client->stderrText().find(
                          "cannot write standard output: No space left on device (ENOSPC)"),
                  std::string::npos)
                << client->stderrText();
    }
}

TEST_F(CliTest, DescribeShowsIdentityAndDebugFacts) {
    // What the interface says of itself in this process is what the service
    // must report across the transport.
    std::unique_ptr<::nerix::fs::ConfinedRoot> root;
    ASSERT_EQ(::nerix::fs::ConfinedRoot::open(sandbox_.root(), &root), 0);
    ::android::sp<Nerix> local = new Nerix(std::move(root), sandbox_.root());
    std::vector<std::string> hashes;
    local->getHashChain([&](const auto& chain) {
        for (const auto& digest : chain) {
            std::string hex;
            for (size_t i = 0; i < 32; ++i) {
                char byte[3];
                std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
                hex += byte;
            }
            hashes.push_back(hex);
        }
    });
    ASSERT_EQ(hashes.size(), 2u);
    ASSERT_EQ(hashes[1], "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c");

    const std::string fq = std::string(kDescriptor) + "/default";
    const std::string pid = std::to_string(stack_.service().pid());
    // The methods as INerix.hal spells them, with their codes, then the
    // base interface's.
    const std::string methods =
            "method        0x00000001 DirListFiles(string path) generates (IFileListResult "
            "result)\n"
            "method        0x00000002 NerixWriteFile(string arg1, string arg2, string arg3, "
            "uint32_t arg4, uint8_t arg5) generates (int32_t result)\n"
            "method        0x00000003 NerixReadFile(string arg1, string arg2) generates "
            "(IReadResult result)\n"
            "method        0x00000004 EraseFileOrDirectory(string arg1, string arg2) generates "
            "(int32_t result)\n"
            "method        0x0f000001 interfaceChain() generates (vec<string> descriptors)\n"
            "method        0x0f000002 debug(handle fd, vec<string> options)\n"
            "method        0x0f000003 interfaceDescriptor() generates (string descriptor)\n"
            "method        0x0f000004 getHashChain() generates (vec<uint8_t[32]> hashchain)\n"
            "method        0x0f000005 setHALInstrumentation()\n"
            "method        0x0f000006 ping()\n"
            "method        0x0f000007 getDebugInfo() generates (DebugInfo info)\n"
            "method        0x0f000008 oneway notifySyspropsChanged()\n";
    const Result text = stack_.nerix({"describe"});
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_EQ(text.out, "instance      " + fq +
                                "\ntransport     binder\n"
                                "descriptor    " +
                                kDescriptor + "\ninterface     " + kDescriptor +
                                "\nhash          " + hashes[0] +
                                "\ninterface     android.hidl.base@1.0::IBase\n"
                                "hash          " +
                                hashes[1] + "\n" + methods + "pid           " + pid +
                                "\narchitecture  64-bit\n");
    EXPECT_EQ(stack_.nerix({"describe", "default"}).out, text.out);

    const Result json = stack_.nerix({"--json", "describe"});
    EXPECT_EQ(json.status, 0) << json;
    const std::string head = "{\"instance\":\"" + fq +
                             "\",\"transport\":\"binder\",\"descriptor\":\"" + kDescriptor +
                             "\",\"interfaceChain\":[\"" + kDescriptor +
                             "\",\"android.hidl.base@1.0::IBase\"],\"hashChain\":[\"" + hashes[0] +
                             "\",\"" + hashes[1] + "\"],";
    EXPECT_EQ(json.out.rfind(head, 0), 0u) << json;
    EXPECT_EQ(json.out.find("\"methods\":[{\"code\":1,\"name\":\"DirListFiles\",\"interface\":\"" +
                            std::string(kDescriptor) +
                            "\",\"arguments\":[\"string path\"],\"results\":[\"IFileListResult "
                            "result\"]},{\"code\":2,\"name\":\"NerixWriteFile\","),
              head.size())
            << json;
    EXPECT_NE(json.out.find("{\"code\":251658248,\"name\":\"notifySyspropsChanged\",\"interface\":"
                            "\"android.hidl.base@1.0::IBase\",\"arguments\":[],\"results\":[]}],"
                            "\"pid\":" +
                            pid + ",\"architecture\":\"64-bit\"}\n"),
              std::string::npos)
            << json;

    const Result missing = stack_.nerix({"describe", "absent"});
    EXPECT_EQ(missing.status, 3) << missing;
    EXPECT_EQ(missing.err, "nerix: no service " + std::string(kDescriptor) +
                                   "/absent (is the service running?)\n");
}

TEST_F(CliTest, DumpCopiesTheServiceStateDump) {
    writeHostFile(sandbox_.in("docs/f"), "x");
    ASSERT_EQ(stack_.nerix({"ls", "docs"}).status, 0);
    ASSERT_EQ(stack_.nerix({"cat", "docs", "f"}).status, 0);
    ASSERT_EQ(stack_.nerix({"cat", "docs", "missing"}).status, 1);
    ASSERT_EQ(stack_.nerix({"put", "docs", "g"}, "y").status, 0);

    const Result dump = stack_.nerix({"dump"});
    EXPECT_EQ(dump.status, 0) << dump;
    EXPECT_EQ(dump.err, "");
    for (const std::string& line : std::vector<std::string>{
                 std::string(kDescriptor) + "\n",
                 "\nroot: " + sandbox_.root() + "\n",
                 "\nuptime: ",
                 "\n  DirListFiles          served 1, failed 0\n",
                 "\n  NerixWriteFile        served 1, failed 0\n",
                 "\n  NerixReadFile         served 2, failed 1\n",
                 "\n  EraseFileOrDirectory  served 0, failed 0\n",
         }) {
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << " in\n" << dump.out;
    }
    // The dumping client is one of the service's peers.
    std::unique_ptr<Process> client = stack_.startNerix({"dump"});
    ASSERT_EQ(client->wait(kRunTimeout), 0) << client->stderrText();
    const std::string peers = client->stdoutText();
    EXPECT_NE(peers.find("\nbinder threads: 4 configured, "), std::string::npos) << peers;
    EXPECT_NE(peers.find("\nconnections:\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("\n  pid " + std::to_string(client->pid()) + ": "), std::string::npos)
            << peers;

    // Arguments reach the service; ones that look like options after --,
    // where no word is the instance.
    const Result withArgs = stack_.nerix({"dump", "default", "--", "--all", "x"});
    EXPECT_EQ(withArgs.status, 0) << withArgs;
    EXPECT_NE(withArgs.out.find("ignored: --all x\n"), std::string::npos) << withArgs.out;
    const Result afterEnd = stack_.nerix({"dump", "--", "--help"});
    EXPECT_EQ(afterEnd.status, 0) << afterEnd;
    EXPECT_NE(afterEnd.out.find("ignored: --help\n"), std::string::npos) << afterEnd.out;

    // What --threads configured is what the dump says.
    ASSERT_TRUE(stack_.startServiceProgram(
            {kServiceProgram, "--root", sandbox_.root(), "--instance", "nine", "--threads", "9"},
            kServiceReady));
    const Result nine = stack_.nerix({"dump", "nine"});
    EXPECT_EQ(nine.status, 0) << nine;
    EXPECT_NE(nine.out.find("\nbinder threads: 9 configured, "), std::string::npos) << nine.out;
}

TEST_F(CliTest, WatchPrintsEachRegistrationAndDepartureUntilStopped) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const std::string other = json ? "json-other" : "other";
        std::unique_ptr<Process> watch =
                stack_.startNerix(json ? std::vector<std::string>{"--json", "watch"}
                                       : std::vector<std::string>{"watch"});
        const std::string fq = std::string(kDescriptor) + "/";
        const std::string before = json ? "{\"event\":\"registered\",\"fqName\":\"" + fq +
                                                   "default\",\"instance\":\"default\","
                                                   "\"preexisting\":true,\"again\":false}\n"
                                        : "registered " + fq + "default (before the watch)\n";
        ASSERT_TRUE(awaitOutput(*watch, before));
        ASSERT_TRUE(stack_.startService(sandbox_.root(), other));
        const std::string now = json ? "{\"event\":\"registered\",\"fqName\":\"" + fq + other +
                                                "\",\"instance\":\"" + other +
                                                "\",\"preexisting\":false,\"again\":false}\n"
                                     : "registered " + fq + other + "\n";
        ASSERT_TRUE(awaitOutput(*watch, now));
        // Gone with its process, without a word to the service manager.
        stack_.service().signal(SIGKILL);
        const std::string gone = json ? "{\"event\":\"dropped\",\"fqName\":\"" + fq + other +
                                                 "\",\"instance\":\"" + other + "\"}\n"
                                      : "dropped " + fq + other + "\n";
        ASSERT_TRUE(awaitOutput(*watch, gone));
        watch->signal(json ? SIGTERM : SIGINT);
        EXPECT_EQ(watch->wait(kRunTimeout), 0) << watch->stderrText();
        EXPECT_EQ(watch->stderrText(), "");
        // One line per event seen (the first pass also sees none of the
        // second's).
        if (!json) {
            EXPECT_EQ(watch->stdoutText(), before + now + gone);
        }
    }
}

TEST_F(CliTest, ACallNotAnsweredInTimeIsATimeoutAndTheServiceLivesOn) {
    ASSERT_TRUE(stack_.startServiceProgram({kEchoServiceProgram, "--instance", "slow"}, "ready"));
    // The directory name asks the echo service to delay its answer far beyond the client's limit.
    // The limit is in milliseconds, so 2000 appears as "2 s" in the message.
    const Result late = stack_.nerix({"--instance=slow", "--timeout=2000", "ls", "sleep:60000:x"});
    EXPECT_EQ(late.status, 3) << late;
    EXPECT_NE(late.err.find("nerix: service " + std::string(kDescriptor) +
                            "/slow did not answer within 2 s (TIMED_OUT, --timeout)\n"),
              std::string::npos)
            << late;
    // The same service must still answer a new client, even if the abandoned call is not finished.
    // The long timeout leaves room for a slow machine.
    const Result after = stack_.nerix({"--instance", "slow", "--timeout", "60000", "ping"});
    EXPECT_EQ(after.status, 0) << after;
}

// A service that takes no new connection (stopped) is registered but does
// not answer: that is what the client says, not that there is no service or
// that it died, and it names the setting whose time ran out.
TEST_F(CliTest, ARegisteredServiceThatDoesNotAnswerIsNamedAsSuch) {
    stack_.addEnvironment("NERIX_CALL_TIMEOUT_MS=500");
    stack_.service().signal(SIGSTOP);
    const Result stopped = stack_.nerix({"ping"});
    stack_.service().signal(SIGCONT);
    EXPECT_EQ(stopped.status, 3) << stopped;
    EXPECT_NE(stopped.err.find("nerix: service " + std::string(kDescriptor) + "/default (pid " +
                               std::to_string(stack_.service().pid()) +
                               ") did not answer within 0.5 s (TIMED_OUT, "
                               "NERIX_CALL_TIMEOUT_MS)\n"),
              std::string::npos)
            << stopped << "the service's log:\n"
            << stack_.service().stderrText();
}

// A stopped service is neither gone nor answering. Every command that needs
// it ends once its time is up, the lookup's wait included, and says how long
// that was; none changes anything, and once the service runs again it serves
// as before. The wall time is only checked against a bound far below the
// transport's default wait of 10 s, which each new connection used to take.
TEST_F(CliTest, EveryCommandEndsWithinItsTimeoutWhileTheServiceIsStopped) {
    struct Case {
        std::vector<std::string> args;
        int status;  // 0: the command needs no answer of the service
    };
    const Case cases[] = {
            {{"ping"}, 3},
            {{"ls", "docs"}, 3},
            {{"cat", "docs", "a.txt"}, 3},
            {{"put", "docs", "a.txt"}, 3},
            {{"rm", "docs", "a.txt"}, 3},
            {{"describe"}, 3},
            {{"dump"}, 3},
            {{"services"}, 0},
            // The instance is registered, so --wait's time is not waited;
            // a lookup that timed out is not made again.
            {{"--wait=3000", "ping"}, 3},
            {{"--wait", "3000", "ls", "docs"}, 3},
    };
    constexpr int kTimeoutMillis = 700;
    // Room for a slow start under the sanitizers on a loaded machine.
    constexpr auto kBound = std::chrono::milliseconds(kTimeoutMillis + 5000);
    writeHostFile(sandbox_.in("docs/a.txt"), "old");
    stack_.service().signal(SIGSTOP);
    const auto runAll = [&](const std::vector<std::string>& options, const std::string& setting) {
        for (const Case& c : cases) {
            std::vector<std::string> args = options;
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(args[options.size()] + (c.args.size() > 1 ? " " + c.args[1] : "") +
                         " with " + setting);
            const auto start = std::chrono::steady_clock::now();
            const Result result = stack_.nerix(args, "new");
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(result.status, c.status) << result;
            EXPECT_LT(took, kBound) << result;
            if (c.status == 3) {
                // A lookup that reaches the service manager names the pid
                // it has registered; a call on the proxy names the service.
                const std::string service =
                        "nerix: service " + std::string(kDescriptor) + "/default";
                const std::string pid = " (pid " + std::to_string(stack_.service().pid()) + ")";
                const std::string rest =
                        " did not answer within 0.7 s (TIMED_OUT, " + setting + ")\n";
                EXPECT_TRUE(result.err.find(service + rest) != std::string::npos ||
                            result.err.find(service + pid + rest) != std::string::npos)
                        << result;
            } else {
                EXPECT_NE(result.out.find(std::string(kDescriptor) + "/default"), std::string::npos)
                        << result;
            }
            EXPECT_EQ(result.err.find("DEAD_OBJECT"), std::string::npos) << result;
        }
    };
    runAll({"--timeout", std::to_string(kTimeoutMillis)}, "--timeout");
    stack_.addEnvironment("NERIX_CALL_TIMEOUT_MS=" + std::to_string(kTimeoutMillis));
    runAll({}, "NERIX_CALL_TIMEOUT_MS");
    stack_.service().signal(SIGCONT);

    const Result read = stack_.nerix({"cat", "docs", "a.txt"});
    EXPECT_EQ(read.status, 0) << read;
    EXPECT_EQ(read.out, "old");
    EXPECT_EQ(stack_.nerix({"ping"}).status, 0);
}

// Without --timeout or NERIX_CALL_TIMEOUT_MS a command still ends against a
// stopped service: at the runtime's one default wait (10 s), lookup included,
// and says so. This is the one case that has to wait that long; the bound
// leaves room for a slow start under the sanitizers.
TEST_F(CliTest, WithoutATimeoutACommandEndsAtTheDefaultWaitWhileTheServiceIsStopped) {
    constexpr auto kDefault = std::chrono::milliseconds(10000);
    stack_.service().signal(SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const Result result = stack_.nerix({"ls", "docs"});
    const auto took = std::chrono::steady_clock::now() - start;
    stack_.service().signal(SIGCONT);
    EXPECT_EQ(result.status, 3) << result;
    EXPECT_GE(took, kDefault - std::chrono::milliseconds(500)) << result;
    EXPECT_LT(took, kDefault + std::chrono::seconds(5)) << result;
    EXPECT_NE(result.err.find(" did not answer within 10 s (TIMED_OUT)\n"), std::string::npos)
            << result;
    EXPECT_EQ(result.err.find("DEAD_OBJECT"), std::string::npos) << result;
    EXPECT_EQ(stack_.nerix({"ping"}).status, 0);
}

// A service whose every connection is taken refuses the client's; the
// runtime and the client say so. The
// service runs with few descriptors, so that its places are few: one peer
// process gets four, and a few dozen holders fill them all.
TEST_F(CliTest, AServiceAtItsConnectionLimitIsNamedAsRefusing) {
    const auto endpoints = [&] {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(stack_.runtimeDir())) {
            if (entry.path().filename().string().rfind("p-", 0) == 0) {
                found.insert(entry.path().string());
            }
        }
        return found;
    };
    const std::set<std::string> before = endpoints();
    stack_.limitDescriptors(320);
    ASSERT_TRUE(stack_.startServiceProgram(
            {kServiceProgram, "--root", sandbox_.root(), "--instance", "full"}, kServiceReady));
    stack_.limitDescriptors(std::nullopt);
    std::string endpoint;
    for (const std::string& path : endpoints()) {
        if (before.count(path) == 0) {
            ASSERT_EQ(endpoint, "") << "more than one new process serves";
            endpoint = path;
        }
    }
    ASSERT_NE(endpoint, "");
    // Holders of a peer's share each, until the service refuses one of theirs.
    std::vector<std::unique_ptr<Process>> holders;
    bool full = false;
    while (!full && holders.size() < 128) {
        const std::string io = sandbox_.base() + "/hold" + std::to_string(holders.size());
        holders.push_back(std::make_unique<Process>(
                std::vector<std::string>{kHostileProgram, endpoint, "connections", "4"},
                stack_.env(), "/dev/null", io + ".out", io + ".err"));
        ASSERT_TRUE(awaitOutput(*holders.back(), "holding"));
        full = holders.back()->stdoutText() != "holding 2 0\n";
    }
    ASSERT_TRUE(full) << holders.size() << " holders were all admitted";
    const Result refused = stack_.nerix({"--instance", "full", "ping"});
    EXPECT_EQ(refused.status, 3) << refused;
    const std::string pid = std::to_string(stack_.service().pid());
    EXPECT_NE(refused.err.find("connection to " + endpoint + " (pid " + pid +
                               ") refused: too many connections\n"),
              std::string::npos)
            << refused;
    EXPECT_NE(refused.err.find("nerix: service " + std::string(kDescriptor) + "/full (pid " + pid +
                               ") refused: too many connections (WOULD_BLOCK)\n"),
              std::string::npos)
            << refused;
    EXPECT_EQ(refused.err.find("service manager"), std::string::npos) << refused;
    holders.clear();
    // With the connections gone it serves again (its accepting may take a moment to notice).
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    Result again = stack_.nerix({"--instance", "full", "ping"});
    while (again.status != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = stack_.nerix({"--instance", "full", "ping"});
    }
    EXPECT_EQ(again.status, 0) << again;
}

TEST_F(CliTest, ALeadingSlashNamesTheSameDirectory) {
    writeHostFile(sandbox_.in("docs/f"), "content");
    ASSERT_EQ(::mkdir(sandbox_.in("docs/sub").c_str(), 0755), 0);
    const Result plain = stack_.nerix({"ls", "docs"});
    ASSERT_EQ(plain.status, 0) << plain;
    for (const char* dir : {"/docs", "//docs", "/docs/"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(stack_.nerix({"ls", dir}).out, plain.out);
        EXPECT_EQ(stack_.nerix({"cat", dir, "f"}).out, "content");
    }
    EXPECT_EQ(stack_.nerix({"put", "/docs/sub", "g"}, "new").status, 0);
    EXPECT_EQ(readHostFile(sandbox_.in("docs/sub/g")), "new");
    EXPECT_EQ(stack_.nerix({"rm", "/docs/sub", "g"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/sub/g")));
}

// --wait takes its milliseconds as the next word or after =; a bare --wait
// before anything that is not a number waits the default.
TEST_F(CliTest, WaitTakesItsMillisecondsEitherWay) {
    const struct {
        std::vector<std::string> args;
        std::string within;  // what a missing instance was waited for
    } kCases[] = {
            {{"--wait", "300", "--instance", "absent", "ping"}, "0.3 s"},
            {{"--instance", "absent", "ping", "--wait=250"}, "0.25 s"},
            {{"--instance", "absent", "ping", "--wait", "0"}, "0 s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.within);
        const Result result = stack_.nerix(c.args);
        EXPECT_EQ(result.status, 3) << result;
        EXPECT_NE(result.err.find("nerix: no service " + std::string(kDescriptor) +
                                  "/absent registered within " + c.within + " (--wait)\n"),
                  std::string::npos)
                << result;
    }
    for (const std::vector<std::string>& present :
         {std::vector<std::string>{"--wait", "300", "ping"},
          {"--wait", "ping"},
          {"ls", "--wait", "docs"}}) {
        const Result result = stack_.nerix(present);
        EXPECT_EQ(result.status, 0) << result;
    }
}

// Every failure of every command, a usage error included, is one JSON
// object on standard output with --json, its message the one on standard
// error, and the exit status its "exit".
TEST_F(CliTest, EveryFailureHasOneJsonShape) {
    ASSERT_TRUE(stack_.startServiceProgram({kEchoServiceProgram, "--instance", "slow"}, "ready"));
    ASSERT_EQ(::mkdir(sandbox_.in("docs/sub").c_str(), 0755), 0);
    const std::string fq = std::string(kDescriptor) + "/";
    const struct {
        std::vector<std::string> args;
        std::string message;
        std::string errnoName;
        int exit;
    } kCases[] = {
            {{"cat", "docs", "missing"},
             "cat docs/missing: No such file or directory (ENOENT)",
             "ENOENT",
             1},
            {{"rm", "docs", "sub"},
             "rm docs/sub: is a directory; rm -r erases it with everything below it (EISDIR)",
             "EISDIR",
             1},
            {{"mkdir", "docs/sub"}, "mkdir docs/sub: File exists (EEXIST)", "EEXIST", 1},
            {{"put", "docs", "f", sandbox_.base() + "/absent"},
             "put: cannot read " + sandbox_.base() + "/absent: No such file or directory (ENOENT)",
             "ENOENT",
             1},
            {{"ls", "../up"}, "ls ../up: path leaves the served root (EXDEV)", "EXDEV", 1},
            {{"cat", "docs"}, "cat: wrong number of arguments", "EINVAL", 2},
            {{"--bogus", "ls"}, "unknown option '--bogus'", "EINVAL", 2},
            {{"--instance", "absent", "ping"},
             "no service " + fq + "absent (is the service running?)",
             "ESRCH",
             3},
            {{"--instance", "absent", "--wait=10", "describe"},
             "no service " + fq + "absent registered within 0.01 s (--wait)",
             "ESRCH",
             3},
            {{"--instance=slow", "--timeout=300", "ls", "sleep:60000:x"},
             "service " + fq + "slow did not answer within 0.3 s (TIMED_OUT, --timeout)",
             "ETIMEDOUT",
             3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const Result result = stack_.nerix(args);
        EXPECT_EQ(result.status, c.exit) << result;
        EXPECT_EQ(result.out, "{\"error\":\"" + c.message + "\",\"errno\":\"" + c.errnoName +
                                      "\",\"exit\":" + std::to_string(c.exit) + "}\n")
                << result;
        EXPECT_NE(result.err.find("nerix: " + c.message + "\n"), std::string::npos) << result;
    }

    // Without a service manager.
    Sandbox alone;
    Stack none(alone.base());
    const Result noManager = none.nerix({"--json", "services"});
    EXPECT_EQ(noManager.status, 3) << noManager;
    const std::string why = "no service manager at " + none.runtimeDir() +
                            "/servicemanager.sock (is nerix-servicemanager running?)";
    EXPECT_EQ(noManager.out, "{\"error\":\"" + why + "\",\"errno\":\"ECONNREFUSED\",\"exit\":3}\n");
    EXPECT_EQ(noManager.err, "nerix: " + why + "\n");
    // The service manager's own listing fails the same way, with the same
    // exit status.
    const Result list = run({kServiceManagerProgram, "list"}, none.env(), alone.base() + "/list");
    EXPECT_EQ(list.status, 3) << list;
}

// Completion asks the running service manager for instance names and the
// instance for names in its tree, through a real bash.
TEST_F(CliTest, CompletionOffersInstancesAndServedNames) {
    if (run({"/bin/sh", "-c", "command -v bash"}, stack_.env(), sandbox_.base() + "/which")
                .status != 0) {
        GTEST_SKIP() << "bash is not installed";
    }
    ASSERT_TRUE(stack_.startService(sandbox_.root(), "other"));
    ASSERT_EQ(::mkdir(sandbox_.in("docs/inner").c_str(), 0755), 0);
    writeHostFile(sandbox_.in("docs/a file"), "");
    writeHostFile(sandbox_.in("docs/inner/deep"), "");
    writeHostFile(sandbox_.in("top"), "");
    const std::string completion = NERIX_SOURCE_DIR "/tools/nerix.bash";
    int runs = 0;
    // COMPREPLY, one per line, for the words after the program, the cursor
    // on the last.
    const auto complete = [&](const std::vector<std::string>& words) {
        std::string script = ". '" + completion + "'; COMP_WORDS=('" + kClientProgram + "'";
        for (const std::string& word : words) {
            script += " '" + word + "'";
        }
        script +=
                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nerix; "
                "printf '%s\\n' \"${COMPREPLY[@]}\"";
        return run({"/bin/bash", "--norc", "--noprofile", "-c", script}, stack_.env(),
                   sandbox_.base() + "/complete-" + std::to_string(++runs));
    };
    const struct {
        std::vector<std::string> words;
        std::string offered;
    } kCases[] = {
            {{"--instance", ""}, "default\nother\n"},
            {{"--instance", "o"}, "other\n"},
            {{"describe", "d"}, "default\n"},
            {{"dump", ""}, "default\nother\n"},
            {{"ls", ""}, "docs/\n"},
            {{"ls", "docs/"}, "docs/inner/\n"},
            {{"ls", "/docs/i"}, "/docs/inner/\n"},
            {{"mkdir", "-p", "d"}, "docs/\n"},
            {{"cat", "docs", ""}, "a file\ninner\n"},
            {{"rm", "-r", "docs", "i"}, "inner\n"},
            {{"--instance", "other", "cat", "", "t"}, "top\n"},
            {{"--instance", "absent", "cat", "", ""}, "\n"},
            {{"put", "docs/inner", "d"}, "deep\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.words.back());
        const Result result = complete(c.words);
        EXPECT_EQ(result.status, 0) << result;
        EXPECT_EQ(result.out, c.offered) << result;
    }
}

// It waits for the next one (see tests/reliability/servicemanager_death_test.cc
// for a restart).
TEST_F(CliTest, WatchGoesOnWhenTheServiceManagerDies) {
    std::unique_ptr<Process> watch = stack_.startNerix({"watch"});
    ASSERT_TRUE(awaitOutput(*watch, "(before the watch)\n"));
    stack_.serviceManager().signal(SIGKILL);
    ASSERT_TRUE(awaitOutput(*watch, "(before the watch)\nservice manager died\n"));
    EXPECT_TRUE(watch->running());
    watch->signal(SIGINT);
    EXPECT_EQ(watch->wait(kRunTimeout), 0);
    EXPECT_EQ(watch->stderrText(), "");
}

}  // namespace
}  // namespace nerix::e2e

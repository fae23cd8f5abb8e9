// The nerix client against a running service: output and exit status of
// each command, in text and JSON.
#include <gtest/gtest.h>
#include <nerix/impl/Nerix.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";

struct stat hostStat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void setMtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string allBytes() {
    std::string bytes;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 256; ++i) {
            bytes += static_cast<char>(i);
        }
    }
    return bytes;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
        std::filesystem::create_directory(sandbox_.in("docs"));
    }
    void TearDown() override {
        EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

TEST_F(CliTest, LsListsEntriesInTextAndJson) {
    ASSERT_EQ(::mkdir(sandbox_.in("docs/a").c_str(), 0755), 0);
    writeHostFile(sandbox_.in("docs/b.txt"), "hello");
    ASSERT_EQ(::chmod(sandbox_.in("docs/b.txt").c_str(), 0640), 0);
    setMtime(sandbox_.in("docs/a"), 1600000000);      // 2020-09-13 12:26:40 UTC
    setMtime(sandbox_.in("docs/b.txt"), 1700000000);  // 2023-11-14 22:13:20 UTC
    const std::string dirSize = std::to_string(hostStat(sandbox_.in("docs/a")).st_size);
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
    EXPECT_EQ(json.out, "[{\"name\":\"a\",\"size\":" + dirSize +
                                ",\"mode\":" + std::to_string(S_IFDIR | 0755) +
                                ",\"mtime\":1600000000},{\"name\":\"b.txt\",\"size\":5,\"mode\":" +
                                std::to_string(S_IFREG | 0640) + ",\"mtime\":1700000000}]\n");

    // The root, by default or named; an empty directory prints nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, {"ls", "/"}, {"ls", ""}}) {
        const Result root = stack_.nerix(args);
        EXPECT_EQ(root.status, 0) << root;
        EXPECT_EQ(count(root.out, "\n"), 1u) << root;
        EXPECT_NE(root.out.find(" docs\n"), std::string::npos) << root;
    }
    const Result empty = stack_.nerix({"ls", "docs/a"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "");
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
    EXPECT_EQ(stack_.nerix({"put", "--mode", "0777", "docs", "note"}, "new").status, 0);
    EXPECT_EQ(readHostFile(sandbox_.in("docs/note")), "new");
    EXPECT_EQ(hostStat(sandbox_.in("docs/note")).st_mode & 07777, 0600u);

    const Result rm = stack_.nerix({"rm", "docs", "note"});
    EXPECT_EQ(rm.status, 0) << rm;
    EXPECT_EQ(rm.out, "");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/note")));
    const Result rmJson = stack_.nerix({"--json", "rm", "docs", "copy"});
    EXPECT_EQ(rmJson.out, "{\"path\":\"docs/copy\"}\n") << rmJson;

    // A whole tree, from the root.
    std::filesystem::create_directories(sandbox_.in("docs/deep/er"));
    writeHostFile(sandbox_.in("docs/deep/er/f"), "x");
    EXPECT_EQ(stack_.nerix({"rm", "", "docs"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs")));
}

TEST_F(CliTest, DoubleDashEndsOptions) {
    const Result put = stack_.nerix({"put", "--", "docs", "--json"}, "dashes");
    EXPECT_EQ(put.status, 0) << put;
    EXPECT_EQ(put.out, "") << "--json after -- is a name, not the option";
    EXPECT_EQ(readHostFile(sandbox_.in("docs/--json")), "dashes");
    EXPECT_EQ(stack_.nerix({"cat", "--", "docs", "--json"}).out, "dashes");
}

TEST_F(CliTest, BinaryContentRoundTripsThroughPutAndCat) {
    const std::string bytes = allBytes();
    ASSERT_EQ(stack_.nerix({"put", "docs", "stdin.bin"}, bytes).status, 0);
    writeHostFile(sandbox_.base() + "/bytes", bytes);
    ASSERT_EQ(stack_.nerix({"put", "docs", "file.bin", sandbox_.base() + "/bytes"}).status, 0);
    for (const char* name : {"stdin.bin", "file.bin"}) {
        EXPECT_EQ(readHostFile(sandbox_.in(std::string("docs/") + name)), bytes) << name;
        const Result cat = stack_.nerix({"cat", "docs", name});
        EXPECT_EQ(cat.status, 0) << cat;
        EXPECT_EQ(cat.out.size(), bytes.size()) << name;
        EXPECT_EQ(cat.out, bytes) << name;
    }
}

TEST_F(CliTest, RefusedOperationsNameTheErrno) {
    writeHostFile(sandbox_.in("docs/file"), "x");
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
              "\"errno\":\"ENOENT\"}\n");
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
    EXPECT_EQ(putTooBig.err, "nerix: put docs/big: File too large (EFBIG)\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("docs/big")));

    writeHostFile(sandbox_.in("docs/big"), largest + "+");
    const Result catTooBig = stack_.nerix({"cat", "docs", "big"});
    EXPECT_EQ(catTooBig.status, 1);
    EXPECT_EQ(catTooBig.out, "");
    EXPECT_EQ(catTooBig.err, "nerix: cat docs/big: File too large (EFBIG)\n");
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
    EXPECT_EQ(tooBig.err, "nerix: ls docs: File too large (EFBIG)\n");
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
    EXPECT_EQ(json.out, "[{\"instance\":\"" + std::string(kDescriptor) +
                                "/default\",\"name\":\"default\",\"pid\":" + std::to_string(first) +
                                "},{\"instance\":\"" + kDescriptor +
                                "/other\",\"name\":\"other\",\"pid\":" + std::to_string(second) +
                                "}]\n");

    // Each instance is its own service.
    writeHostFile(sandbox_.in("docs/f"), "shared root");
    EXPECT_EQ(stack_.nerix({"--instance", "other", "cat", "docs", "f"}).out, "shared root");
}

TEST_F(CliTest, PingSaysHowTheInstanceIsReached) {
    const Result text = stack_.nerix({"ping"});
    EXPECT_EQ(text.status, 0) << text;
    EXPECT_EQ(text.out, std::string(kDescriptor) + "/default answers (binder)\n");
    const Result json = stack_.nerix({"ping", "--json"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_EQ(json.out, "{\"instance\":\"" + std::string(kDescriptor) +
                                "/default\",\"transport\":\"binder\"}\n");
}

}  // namespace
}  // namespace nerix::e2e

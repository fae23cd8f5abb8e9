#include <nerix/impl/Nerix.h>

#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::implementation {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;

// What one DirListFiles call delivered, and how often the callback ran.
struct Listing {
    // The defaults of `status` and `reserved` are values the service does not answer, as a status
    // is 0 or negative and `reserved` is 0. A callback that never ran therefore cannot pass for a
    // success.
    int calls = 0;
    int32_t status = 1;
    uint32_t reserved = 1;
    struct File {
        std::string name;
        IFileInfo::Attributes attributes;
    };
    std::vector<File> files;
};

// The same for one NerixReadFile call, again starting from values that no reply carries.
struct Read {
    int calls = 0;
    int32_t status = 1;
    uint32_t reserved = 1;
    std::string data;
};

class NerixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::unique_ptr<::nerix::fs::ConfinedRoot> root;
        ASSERT_EQ(::nerix::fs::ConfinedRoot::open(sandbox_.root(), &root), 0);
        // The service keeps the opened root; the path given beside it is only the name shown in
        // the dump.
        nerix_ = new Nerix(std::move(root), sandbox_.root());
    }

    void TearDown() override {
        EXPECT_TRUE(sandbox_.outsideUnchanged()) << "something outside the root changed";
    }

    Listing list(const std::string& path) {
        Listing listing;
        auto ret = nerix_->DirListFiles(path, [&](const IFileListResult& result) {
            ++listing.calls;
            listing.status = result.header.status;
            listing.reserved = result.header.reserved;
            for (const auto& file : result.files) {
                // Copies the name, because the reply is a local of the service method and is gone
                // once the call returns.
                listing.files.push_back({std::string(file.name), file.attributes});
            }
        });
        EXPECT_TRUE(ret.isOk()) << ret.description();
        return listing;
    }

    Read read(const std::string& dir, const std::string& name) {
        Read out;
        auto ret = nerix_->NerixReadFile(dir, name, [&](const IReadResult& result) {
            ++out.calls;
            out.status = result.header.status;
            out.reserved = result.header.reserved;
            // Copies by size, not up to the first NUL. The service lends its own buffer for the
            // duration of the callback, so keeping a pointer to it would leave it dangling.
            out.data.assign(result.data.c_str(), result.data.size());
        });
        EXPECT_TRUE(ret.isOk()) << ret.description();
        return out;
    }

    // The default arguments replace the content and give a new file 0644. A failed transport
    // yields 1, which cannot be mistaken for a status of the service.
    int32_t write(const std::string& dir, const std::string& name, const std::string& data,
                  uint32_t mode = 0644, uint8_t flags = 0) {
        auto ret = nerix_->NerixWriteFile(dir, name, hidl_string(data.data(), data.size()), mode,
                                          flags);
        EXPECT_TRUE(ret.isOk()) << ret.description();
        return ret.withDefault(1);
    }

    int32_t erase(const std::string& dir, const std::string& name) {
        auto ret = nerix_->EraseFileOrDirectory(dir, name);
        EXPECT_TRUE(ret.isOk()) << ret.description();
        return ret.withDefault(1);
    }

    // Declared before nerix_ and so destroyed after it: the reference to the service is dropped
    // before the sandbox goes away.
    Sandbox sandbox_;
    sp<Nerix> nerix_;
};

TEST_F(NerixTest, ListingIsSortedWithAttributesOfEachEntry) {
    writeHostFile(sandbox_.in("b.txt"), "hello");
    // chmod sets exactly these bits, whereas the mode at creation also depends on the umask of the
    // test process.
    ASSERT_EQ(::chmod(sandbox_.in("b.txt").c_str(), 0640), 0);
    std::filesystem::create_directory(sandbox_.in("a-dir"));
    ASSERT_EQ(::chmod(sandbox_.in("a-dir").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("b.txt", sandbox_.in("c-link").c_str()), 0);
    // Known times, one before the epoch (rounds down to -2 s).
    const timespec kTimes[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
    // The fraction just below a full second must be dropped, not rounded up to 1700000001.
    // UTIME_OMIT leaves the access time alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, sandbox_.in("b.txt").c_str(), kTimes, 0), 0);
    const timespec kOld[2] = {{0, UTIME_OMIT}, {-2, 500000000}};
    // -2 s plus 500000000 ns is -1.5 s. Truncating towards zero would give -1, so this time tells
    // the two ways of rounding apart.
    ASSERT_EQ(::utimensat(AT_FDCWD, sandbox_.in("a-dir").c_str(), kOld, 0), 0);

    const Listing listing = list("");
    EXPECT_EQ(listing.calls, 1);
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.reserved, 0u);
    ASSERT_EQ(listing.files.size(), 3u);

    // The entries were created in the order b.txt, a-dir, c-link, so finding a-dir first shows the
    // sorting by name.
    EXPECT_EQ(listing.files[0].name, "a-dir");
    EXPECT_EQ(listing.files[0].attributes.mode, S_IFDIR | 0750u);
    EXPECT_EQ(listing.files[0].attributes.mtime, static_cast<uint32_t>(-2));

    EXPECT_EQ(listing.files[1].name, "b.txt");
    EXPECT_EQ(listing.files[1].attributes.size, 5u);
    EXPECT_EQ(listing.files[1].attributes.mode, S_IFREG | 0640u);
    EXPECT_EQ(listing.files[1].attributes.mtime, 1700000000u);

    EXPECT_EQ(listing.files[2].name, "c-link");
    EXPECT_EQ(listing.files[2].attributes.size, 5u);  // length of "b.txt"
    // Compares the file type only, since the permission bits of a symlink depend on the platform.
    EXPECT_EQ(listing.files[2].attributes.mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
}

TEST_F(NerixTest, RootAndSubdirectoryListings) {
    std::filesystem::create_directories(sandbox_.in("docs/inner"));
    writeHostFile(sandbox_.in("docs/x"), "");
    for (const char* root : {"", "/"}) {
        const Listing listing = list(root);
        EXPECT_EQ(listing.status, 0) << root;
        // One entry, although docs has content of its own: a listing does not descend into
        // subdirectories.
        ASSERT_EQ(listing.files.size(), 1u) << root;
        EXPECT_EQ(listing.files[0].name, "docs");
    }
    const Listing docs = list("docs");
    ASSERT_EQ(docs.files.size(), 2u);
    EXPECT_EQ(docs.files[0].name, "inner");
    EXPECT_EQ(docs.files[1].name, "x");
    EXPECT_TRUE(list("docs/inner").files.empty());
}

// Each case is one call that fails; the callback must still run exactly once
// with the status and empty content.
TEST_F(NerixTest, CallbackRunsOnceWithStatusAndEmptyContentOnEveryError) {
    writeHostFile(sandbox_.in("file"), "content");
    std::filesystem::create_directory(sandbox_.in("dir"));
    ASSERT_EQ(::symlink("file", sandbox_.in("link").c_str()), 0);
    ASSERT_EQ(::symlink(sandbox_.outside().c_str(), sandbox_.in("out").c_str()), 0);
    // One byte above the limit, so the read has to fail rather than deliver the first kMaxFileSize
    // bytes.
    writeHostFile(sandbox_.in("big"), std::string(Nerix::kMaxFileSize + 1, 'b'));

    // The explicit length 3 keeps the NUL inside the last path. Built from the bare literal, the
    // string would end after "d" and the case would test a missing directory instead.
    const struct {
        std::string path;
        int32_t status;
    } kListCases[] = {
            {"missing", -ENOENT}, {"file", -ENOTDIR}, {"/etc", -EXDEV},
            {"..", -EXDEV},       {"out", -EXDEV},    {std::string("d\0r", 3), -EINVAL},
    };
    for (const auto& c : kListCases) {
        const Listing listing = list(c.path);
        EXPECT_EQ(listing.calls, 1) << c.path;
        EXPECT_EQ(listing.status, c.status) << c.path;
        EXPECT_EQ(listing.reserved, 0u) << c.path;
        EXPECT_TRUE(listing.files.empty()) << c.path;
    }

    // The same ".." is -EXDEV as part of a directory path but -EINVAL as a name, because a name
    // has to be a single component. "link" points to a readable file inside the root and is still
    // refused with -ELOOP.
    const struct {
        std::string dir;
        std::string name;
        int32_t status;
    } kReadCases[] = {
            {"", "missing", -ENOENT},  {"", "dir", -EISDIR},
            {"", "link", -ELOOP},      {"", "", -EINVAL},
            {"", "..", -EINVAL},       {"", "a/b", -EINVAL},
            {"out", "secret", -EXDEV}, {"../outside", "secret", -EXDEV},
            {"", "big", -EFBIG},       {"file", "x", -ENOTDIR},
    };
    for (const auto& c : kReadCases) {
        const Read r = read(c.dir, c.name);
        EXPECT_EQ(r.calls, 1) << c.dir << " " << c.name;
        EXPECT_EQ(r.status, c.status) << c.dir << " " << c.name;
        EXPECT_EQ(r.reserved, 0u) << c.dir << " " << c.name;
        EXPECT_TRUE(r.data.empty()) << c.dir << " " << c.name;
    }
}

TEST_F(NerixTest, ContentRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // Seven more bytes with NULs in front and at the very end, 263 in all. A length taken from the
    // first NUL anywhere on the way would lose content.
    all += std::string("\0\0tail\0", 7);
    ASSERT_EQ(write("", "bin", all), 0);
    // Looks at the file on the host as well, because a write and a read that garble the bytes in
    // matching ways would cancel out in the round trip.
    EXPECT_EQ(readHostFile(sandbox_.in("bin")), all);
    const Read r = read("", "bin");
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, all);

    // Empty content still creates the file. The reply then looks like that of a failed read except
    // for its status, which is 0.
    ASSERT_EQ(write("", "empty", ""), 0);
    const Read empty = read("", "empty");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.data.empty());
}

TEST_F(NerixTest, ReplaceAppendAndPermissionsOfNewFiles) {
    ASSERT_EQ(write("", "f", "one", 0600), 0);
    struct stat st;
    ASSERT_EQ(::stat(sandbox_.in("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Flag 1 appends, giving "one" + "two". The mode 0644 has no effect, as the file already
    // exists.
    ASSERT_EQ(write("", "f", "two", 0644, 1), 0);
    EXPECT_EQ(readHostFile(sandbox_.in("f")), "onetwo");
    // Passes the widest mode allowed, so that a replacement taking over the new mode instead of
    // the old 0600 would show.
    ASSERT_EQ(write("", "f", "new", 0777, 0), 0);
    EXPECT_EQ(readHostFile(sandbox_.in("f")), "new");
    ASSERT_EQ(::stat(sandbox_.in("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its permissions";

    // An append to a missing file creates it, and this time the given mode does apply.
    ASSERT_EQ(write("", "appended", "x", 0640, 1), 0);
    ASSERT_EQ(::stat(sandbox_.in("appended").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(NerixTest, BadModeFlagsAndSizeAreRefusedWithoutCreatingAnything) {
    const struct {
        uint32_t mode;
        uint8_t flags;
        size_t size;
        int32_t status;
    } kCases[] = {
            {04644, 0, 1, -EINVAL},
            {01000, 0, 1, -EINVAL},
            {0xFFFFFFFF, 0, 1, -EINVAL},
            {0644, 2, 1, -EINVAL},
            {0644, 255, 1, -EINVAL},
            {0644, 0, Nerix::kMaxFileSize + 1, -EFBIG},
            {0644, 1, Nerix::kMaxFileSize + 1, -EFBIG},
            // A directory: no content, no append, no other type bits.
            {Nerix::kDirectoryBit | 0755, 0, 1, -EINVAL},
            {Nerix::kDirectoryBit | 0755, 1, 0, -EINVAL},
            {Nerix::kDirectoryBit | 04755, 0, 0, -EINVAL},
            {S_IFREG | 0644, 0, 0, -EINVAL},
            {S_IFLNK | 0644, 0, 0, -EINVAL},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(write("", "f", std::string(c.size, 'x'), c.mode, c.flags), c.status)
                << std::oct << c.mode << " " << int{c.flags} << " " << std::dec << c.size;
    }
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.root()));
}

TEST_F(NerixTest, TheDirectoryBitMakesOneDirectoryLevel) {
    EXPECT_EQ(write("", "d", "", Nerix::kDirectoryBit | 0750), 0);
    EXPECT_EQ(write("d", "e", "", Nerix::kDirectoryBit | 0700), 0);
    EXPECT_EQ(write("d", "e", "", Nerix::kDirectoryBit | 0700), -EEXIST);
    EXPECT_EQ(write("x", "y", "", Nerix::kDirectoryBit | 0700), -ENOENT);
    EXPECT_EQ(write("d/e", "f", "content"), 0);
    EXPECT_EQ(std::filesystem::status(sandbox_.in("d")).permissions(),
              std::filesystem::perms(0750));
    EXPECT_EQ(std::filesystem::status(sandbox_.in("d/e")).permissions(),
              std::filesystem::perms(0700));
    EXPECT_EQ(read("d/e", "f").data, "content");
}

TEST_F(NerixTest, LargestFileRoundTripsAndOneByteMoreIsTooBig) {
    // Exactly the limit has to work for both writing and reading; the limit itself is still
    // allowed.
    const std::string largest(Nerix::kMaxFileSize, 'L');
    ASSERT_EQ(write("", "largest", largest), 0);
    const Read r = read("", "largest");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data.size(), Nerix::kMaxFileSize);
    EXPECT_EQ(r.data, largest);

    // An append past the limit changes nothing; a file grown past it by
    // someone else cannot be read.
    EXPECT_EQ(write("", "largest", "+", 0644, 1), -EFBIG);
    // The refused append must not have written part of its data or cut the file.
    EXPECT_EQ(read("", "largest").data, largest);
    writeHostFile(sandbox_.in("largest"), largest + "+");
    const Read tooBig = read("", "largest");
    EXPECT_EQ(tooBig.calls, 1);
    EXPECT_EQ(tooBig.status, -EFBIG);
    EXPECT_TRUE(tooBig.data.empty());
}

// Names whose costs add up to exactly the limit list; one byte more is
// -EFBIG.
TEST_F(NerixTest, ListingLargerThanOneReplyIsTooBig) {
    // Long names, one shorter name taking the rest: the longest length
    // whose remainder still leaves that name a character.
    size_t kLongName = NAME_MAX;
    // The remainder has to pay for one more entry with at least one character in its name. With a
    // NAME_MAX of 255 a long entry costs 255 + 96 = 351; a remainder of 96 would leave no byte for
    // the last name, so the length shrinks, while 97 leaves one byte and ends the loop.
    while (Nerix::kMaxFileSize % (kLongName + Nerix::kListEntryCost) <= Nerix::kListEntryCost) {
        --kLongName;
    }
    const size_t perEntry = kLongName + Nerix::kListEntryCost;
    const size_t full = Nerix::kMaxFileSize / perEntry;
    // The last name gets rest - kListEntryCost bytes, so its entry costs `rest` and the whole
    // listing adds up to kMaxFileSize exactly.
    const size_t rest = Nerix::kMaxFileSize - full * perEntry;
    ASSERT_GT(rest, Nerix::kListEntryCost) << "the last name would be empty";
    std::filesystem::create_directory(sandbox_.in("many"));
    // The index in front keeps the names distinct, and padding with a letter keeps index 1 from
    // growing into index 11.
    const auto name = [](size_t index, size_t length) {
        std::string n = std::to_string(index);
        return n + std::string(length - n.size(), 'n');
    };
    for (size_t i = 0; i < full; ++i) {
        writeHostFile(sandbox_.in("many/" + name(i, kLongName)), "");
    }
    const std::string last = sandbox_.in("many/" + name(full, rest - Nerix::kListEntryCost));
    writeHostFile(last, "");

    const Listing fits = list("many");
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.files.size(), full + 1);

    // Adds one byte of cost without changing the number of entries. The last name is shorter than
    // kLongName, because `rest` is below perEntry, so the extra character still fits in NAME_MAX.
    ASSERT_EQ(::rename(last.c_str(), (last + "+").c_str()), 0);
    const Listing tooBig = list("many");
    EXPECT_EQ(tooBig.calls, 1);
    EXPECT_EQ(tooBig.status, -EFBIG);
    // The reply is all or nothing: no part of a listing that is too large is delivered.
    EXPECT_TRUE(tooBig.files.empty());
}

TEST_F(NerixTest, EraseRemovesFilesAndTreesButNeverTheRoot) {
    std::filesystem::create_directories(sandbox_.in("tree/a/b"));
    writeHostFile(sandbox_.in("tree/a/b/f"), "x");
    writeHostFile(sandbox_.in("file"), "x");
    // Erasing the tree must remove this link and not go through it. The check of the outside area
    // in TearDown would show a deleted target.
    ASSERT_EQ(::symlink(sandbox_.outside().c_str(), sandbox_.in("tree/out").c_str()), 0);

    EXPECT_EQ(erase("", "file"), 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("file")));
    EXPECT_EQ(erase("", "tree"), 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.in("tree")));
    EXPECT_EQ(erase("", "gone"), -ENOENT);

    // The -EINVAL cases have no valid name. The two -EXDEV cases do have one, "root", but try to
    // reach it through a directory above the root, once relative and once absolute, and fail on
    // that directory.
    const struct {
        const char* dir;
        const char* name;
        int32_t status;
    } kRootCases[] = {
            {"", "", -EINVAL},    {"/", "", -EINVAL},
            {"", ".", -EINVAL},   {"", "..", -EINVAL},
            {"", "/", -EINVAL},   {"..", "root", -EXDEV},
            {"/", "..", -EINVAL}, {sandbox_.base().c_str(), "root", -EXDEV},
    };
    for (const auto& c : kRootCases) {
        EXPECT_EQ(erase(c.dir, c.name), c.status) << c.dir << " " << c.name;
        // Checked after each case, so that a loss of the root is reported with the call that
        // caused it.
        EXPECT_TRUE(std::filesystem::is_directory(sandbox_.root()));
    }
}

TEST_F(NerixTest, WritesAndErasesCannotReachOutsideTheRoot) {
    ASSERT_EQ(::symlink(sandbox_.outside().c_str(), sandbox_.in("out").c_str()), 0);
    ASSERT_EQ(::symlink((sandbox_.outside() + "/secret").c_str(), sandbox_.in("s").c_str()), 0);
    // The directories leave the root by an absolute path, by ".." and through the symlink "out",
    // once with a further component behind it. The last case puts the way out into the name, which
    // is refused for its slashes before it could be followed.
    const struct {
        std::string dir;
        std::string name;
        int32_t status;
    } kCases[] = {
            {sandbox_.outside(), "secret", -EXDEV},
            {"../outside", "secret", -EXDEV},
            {"out", "secret", -EXDEV},
            {"out/dir", "keep", -EXDEV},
            {"", "../outside/secret", -EINVAL},
    };
    // Replacing, appending and erasing have to agree on the status, as it depends on the path and
    // not on the operation.
    for (const auto& c : kCases) {
        EXPECT_EQ(write(c.dir, c.name, "overwritten"), c.status) << c.dir << " " << c.name;
        EXPECT_EQ(write(c.dir, c.name, "appended", 0644, 1), c.status) << c.dir << " " << c.name;
        EXPECT_EQ(erase(c.dir, c.name), c.status) << c.dir << " " << c.name;
    }
    // The final symlink is never followed for writing.
    EXPECT_EQ(write("", "s", "overwritten"), -ELOOP);
}

// Uses no fixture, since the constructor ends the process before a root would matter. The
// "threadsafe" style runs the test binary anew for the dying child, which does not depend on the
// state of threads at a fork.
TEST(NerixDeathTest, NeedsAnOpenedRoot) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The second argument is a pattern that has to match the child's error output, so dying for
    // another reason does not pass.
    EXPECT_DEATH({ sp<Nerix> nerix = new Nerix(nullptr, ""); }, "Nerix needs an opened root");
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0::implementation

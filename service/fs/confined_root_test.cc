#include <nerix/fs/confined_root.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace nerix {
namespace fs {
namespace {

using android::base::unique_fd;
namespace stdfs = std::filesystem;

// A write() bound larger than anything the tests write where the bound is not
// what they are about.
constexpr size_t kAnySize = 1 << 20;

// The two kinds of write, with their content and the flag's name.
const struct {
    uint8_t flags;
    const char* what;
    const char* oldThenNew;  // a file holding "old" after writing "new"
} kWriteKinds[] = {
        {ConfinedRoot::kReplace, "replace", "new"},
        {ConfinedRoot::kAppend, "append", "oldnew"},
};

// Truncates a file that already exists, which keeps its inode and permission bits; a new one gets
// 0644 under the fixture's umask. The function returns void because ASSERT_TRUE needs that, and a
// failed assertion leaves only this helper, so the calling test carries on.
void writeHostFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Follows symlinks, and gives an empty string for a file that cannot be opened. A test that
// expects empty content therefore has to check the file's existence separately.
std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything below `top` (type, permission bits, content or link target), so
// that any change made through an escape shows up.
std::map<std::string, std::string> snapshot(const std::string& top) {
    std::map<std::string, std::string> result;
    // The iterator does not descend into symlinked directories by default, so a link in the root
    // that points outside is recorded as a link and the outside tree is not pulled into the root's
    // snapshot.
    for (const auto& entry : stdfs::recursive_directory_iterator(top)) {
        struct stat st;
        const std::string path = entry.path().string();
        if (::lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path;
            continue;
        }
        std::ostringstream desc;
        // The mode goes in as octal with its type bits, so a 0644 file holding "sentinel" becomes
        // "100644 sentinel". Replacing a file by a link or directory changes the text even if the
        // permission bits stay equal.
        desc << std::oct << st.st_mode << ' ';
        if (S_ISREG(st.st_mode)) {
            desc << readHostFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            desc << stdfs::read_symlink(entry.path()).string();
        }
        result[stdfs::relative(entry.path(), top).string()] = desc.str();
    }
    return result;
}

// Sorted, because directory order is unspecified and tests compare against a literal list. Unlike
// ConfinedRoot::list() this also shows reserved temporary names, which is how tests prove that a
// replace left none behind.
std::vector<std::string> hostNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The mask is 07777 and not 0777, so setuid, setgid and sticky bits would show up in a comparison.
// lstat() reports a symlink's own mode.
mode_t hostPerms(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Each test gets base/root (served) and base/outside (must never change).
class ConfinedRootTest : public ::testing::Test {
  protected:
    // The umask is fixed first, so that what follows has known bits: directories are 0755 and
    // files 0666 & ~022 = 0644. The outside tree is recorded after it is filled and before the
    // service opens the root, so later changes are measured against a finished tree.
    void SetUp() override {
        oldUmask_ = ::umask(022);
        // mkdtemp() overwrites the six X characters in place, so it needs a writable string, and
        // the finished name is then copied to base_.
        std::string tmpl = ::testing::TempDir() + "nerix-fs.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        root_ = base_ + "/root";
        outside_ = base_ + "/outside";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((outside_ + "/dir").c_str(), 0755), 0);
        writeHostFile(outside_ + "/secret", "sentinel");
        writeHostFile(outside_ + "/dir/keep", "keep me");
        outsideBefore_ = snapshot(outside_);
        ASSERT_EQ(ConfinedRoot::open(root_, &fs_), 0);
    }

    void TearDown() override {
        // Runs after the test body even when an assertion ended it early. A test that changes the
        // outside tree itself must take outsideBefore_ again, or this comparison fails.
        EXPECT_EQ(snapshot(outside_), outsideBefore_) << "something outside the root changed";
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the fixture.
        // remove_all() removes symlinks themselves and does not follow them.
        stdfs::remove_all(base_, ec);
        ::umask(oldUmask_);
    }

    std::string in(const std::string& rel) const { return root_ + "/" + rel; }

    // The target is stored as given and need not exist. A relative one is resolved from the link's
    // own directory: "../../outside" stored at sub/uplink climbs from root/sub to the base and
    // ends in the outside directory.
    void symlinkIn(const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), in(rel).c_str()), 0) << rel;
    }

    // The umask belongs to the whole process, so the previous value is kept to be restored for the
    // tests that follow.
    mode_t oldUmask_ = 0;
    std::string base_;
    std::string root_;
    std::string outside_;
    std::map<std::string, std::string> outsideBefore_;
    // Stays null if SetUp stops at an earlier assertion; the test body is then not run.
    std::unique_ptr<ConfinedRoot> fs_;
};

// Each refusal comes from a different step of open(): the kernel reports a missing path or,
// through O_DIRECTORY, a plain file; checkServable() refuses procfs once it is open; and the
// embedded NUL is caught before any system call, which would otherwise see just the part in front
// of it and open the root.
TEST_F(ConfinedRootTest, OpenRefusesMissingPathAndNonDirectory) {
    writeHostFile(base_ + "/plain", "x");
    const struct {
        std::string path;
        int expected;
    } cases[] = {
            {base_ + "/missing", -ENOENT},
            {base_ + "/plain", -ENOTDIR},
            {"/proc", -EPERM},
            {"/proc/self/fd", -EPERM},
            {root_ + std::string("\0/x", 3), -EINVAL},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ConfinedRoot> out;
        EXPECT_EQ(ConfinedRoot::open(c.path, &out), c.expected) << c.path;
        // A failed open must leave the caller's pointer alone, so it is still null here.
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(ConfinedRoot::open(root_, nullptr), -EINVAL);
}

// The caller-facing operations, each taking a dir and a name.
struct Op {
    const char* what;
    // Answers the operation's own result, 0 or a negative errno, so one expected code can be
    // compared across a whole list of operations.
    std::function<int(const ConfinedRoot&, const std::string&, const std::string&)> run;
};

// Kept apart from erase and list because these three refuse a final symlink with -ELOOP, while
// erase removes the link itself and list ignores the name. The list is built once; namedOps()
// extends a copy of it.
const std::vector<Op>& contentOps() {
    static const std::vector<Op> ops = {
            {"read",
             [](const ConfinedRoot& fs, const std::string& dir, const std::string& name) {
                 // A marker that read() must leave in place when it fails, since it assigns the
                 // output only after the whole file has been read within the bound.
                 std::string out = "untouched";
                 const int rc = fs.read(dir, name, 1 << 20, &out);
                 EXPECT_TRUE(rc == 0 || out == "untouched") << "output written on error";
                 return rc;
             }},
            {"replace",
             [](const ConfinedRoot& fs, const std::string& dir, const std::string& name) {
                 return fs.write(dir, name, "pwned", 0644, ConfinedRoot::kReplace, kAnySize);
             }},
            {"append",
             [](const ConfinedRoot& fs, const std::string& dir, const std::string& name) {
                 return fs.write(dir, name, "pwned", 0644, ConfinedRoot::kAppend, kAnySize);
             }},
    };
    return ops;
}

std::vector<Op> namedOps() {
    std::vector<Op> ops = contentOps();
    ops.push_back({"erase", [](const ConfinedRoot& fs, const std::string& dir,
                               const std::string& name) { return fs.erase(dir, name); }});
    ops.push_back({"make directory",
                   [](const ConfinedRoot& fs, const std::string& dir, const std::string& name) {
                       return fs.makeDirectory(dir, name, 0755);
                   }});
    return ops;
}

// The list entry drops the name, so this set suits tests in which the directory alone decides the
// result.
std::vector<Op> allOps() {
    std::vector<Op> ops = namedOps();
    ops.push_back({"list", [](const ConfinedRoot& fs, const std::string& dir, const std::string&) {
                       std::vector<Entry> out;
                       return fs.list(dir, &out);
                   }});
    return ops;
}

// The names here are valid, so the refusal must come from the directory. RESOLVE_BENEATH answers
// -EXDEV for absolute paths, for absolute links and for any ".." that would leave the root. "//"
// counts as absolute because openBeneath() turns just "" and "/" into ".". The NUL case is 18
// bytes long; as a C string it would shrink to "sub", which exists, so openBeneath() rejects it
// before the call.
TEST_F(ConfinedRootTest, DirEscapesAreRefusedByTheKernel) {
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    symlinkIn(outside_, "outlink");
    symlinkIn("../outside", "rellink");
    symlinkIn("../../outside", "sub/uplink");
    // Held open for the whole test, so that the link through /proc/self/fd leads to a live
    // directory and the refusal is not merely a dangling link.
    unique_fd outsideFd(::open(outside_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(outsideFd.ok());
    symlinkIn("/proc/self/fd/" + std::to_string(outsideFd.get()), "magic");

    const struct {
        const char* what;
        std::string dir;
        std::string name;
        int expected;
    } cases[] = {
            {"absolute path outside", outside_, "secret", -EXDEV},
            {"absolute path of the root itself", root_, "secret", -EXDEV},
            {"double slash", "//", "secret", -EXDEV},
            {"parent of the root", "..", "outside", -EXDEV},
            {"../x style", "../outside", "secret", -EXDEV},
            {"dot-dot past the root mid-path", "sub/../../outside", "secret", -EXDEV},
            {"absolute symlink pointing outside", "outlink", "secret", -EXDEV},
            {"relative symlink pointing outside", "rellink", "secret", -EXDEV},
            {"nested symlink pointing outside", "sub/uplink", "secret", -EXDEV},
            {"symlink descended into", "outlink/dir", "keep", -EXDEV},
            {"magic link placed as a symlink", "magic", "secret", -EXDEV},
            {"NUL byte in dir", std::string("sub\0/../../outside", 18), "secret", -EINVAL},
    };
    const auto before = snapshot(base_);
    for (const auto& c : cases) {
        // Twelve directories times five operations make 60 calls, and the whole base is compared
        // after each one, so a stray change is pinned to the operation that made it.
        for (const Op& op : allOps()) {
            EXPECT_EQ(op.run(*fs_, c.dir, c.name), c.expected) << c.what << ": " << op.what;
            EXPECT_EQ(snapshot(base_), before) << c.what << ": " << op.what;
        }
    }
}

// The final component is examined with lstat semantics, so checkRegular() sees a link and gives
// -ELOOP before anything is opened. Where the link leads does not matter: "innerlink" points to a
// regular file inside the root and is refused as well.
TEST_F(ConfinedRootTest, FinalSymlinkIsNeverFollowed) {
    unique_fd secretFd(::open((outside_ + "/secret").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(secretFd.ok());
    symlinkIn(outside_ + "/secret", "abslink");
    symlinkIn("../outside/secret", "rellink");
    symlinkIn("/proc/self/fd/" + std::to_string(secretFd.get()), "magicfile");
    symlinkIn(outside_ + "/dir", "dirlink");
    writeHostFile(in("inside"), "inside");
    symlinkIn("inside", "innerlink");

    const auto before = snapshot(base_);
    for (const char* name : {"abslink", "rellink", "magicfile", "dirlink", "innerlink"}) {
        for (const Op& op : contentOps()) {
            EXPECT_EQ(op.run(*fs_, "", name), -ELOOP) << name << ": " << op.what;
            EXPECT_EQ(snapshot(base_), before) << name << ": " << op.what;
        }
    }
}

// The file "sub/file" exists, so its refusal cannot be mistaken for a missing file: a name is one
// component and may hold no slash. NAME_MAX is 255 bytes, which makes the last name one byte too
// long. The NUL name needs its explicit length of 6, or the constructor would stop at "file".
TEST_F(ConfinedRootTest, InvalidNamesAreRefused) {
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    writeHostFile(in("sub/file"), "data");
    const std::string names[] = {
            "",
            ".",
            "..",
            "sub/file",
            "/secret",
            "../outside",
            std::string("file\0x", 6),
            std::string(NAME_MAX + 1, 'n'),
    };
    const auto before = snapshot(base_);
    for (const std::string& name : names) {
        for (const char* dir : {"", "sub"}) {
            for (const Op& op : namedOps()) {
                EXPECT_EQ(op.run(*fs_, dir, name), -EINVAL)
                        << "name '" << name << "' in '" << dir << "': " << op.what;
                EXPECT_EQ(snapshot(base_), before) << op.what;
            }
        }
    }
}

TEST_F(ConfinedRootTest, MakeDirectoryMakesOneLevelWithExactlyItsPermissions) {
    // A umask that would take bits away does not.
    ::umask(077);
    writeHostFile(in("file"), "data");
    symlinkIn(outside_ + "/dir", "outlink");
    const struct {
        const char* what;
        std::string dir;
        std::string name;
        uint32_t mode;
        int expected;
        mode_t made;  // st_mode of dir/name afterwards, when made
    } cases[] = {
            {"in the root", "", "d", 0750, 0, S_IFDIR | 0750},
            {"below the new one", "d", "e", 0777, 0, S_IFDIR | 0777},
            {"special bits are never applied", "", "s", 07755, 0, S_IFDIR | 0755},
            {"an existing directory", "", "d", 0755, -EEXIST, 0},
            {"an existing file", "", "file", 0755, -EEXIST, 0},
            {"a symlink, never followed", "", "outlink", 0755, -EEXIST, 0},
            {"a missing parent", "missing", "x", 0755, -ENOENT, 0},
            {"a parent that is a file", "file", "x", 0755, -ENOTDIR, 0},
            {"a temporary file's name", "", ".nerix-tmp.x", 0755, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs_->makeDirectory(c.dir, c.name, c.mode), c.expected);
        if (c.expected == 0) {
            struct stat st {};
            ASSERT_EQ(::lstat(in(c.dir.empty() ? c.name : c.dir + "/" + c.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, c.made);
        }
    }
    EXPECT_EQ(readHostFile(in("file")), "data");
}

TEST_F(ConfinedRootTest, AnUnservableRootIsNamedAsAPseudoFilesystem) {
    std::unique_ptr<ConfinedRoot> out;
    const int err = ConfinedRoot::open("/proc", &out);
    ASSERT_EQ(err, -EPERM);
    EXPECT_EQ(ConfinedRoot::openErrorText(err),
              "it is on a kernel pseudo-filesystem (procfs, sysfs, debugfs, cgroup, ...), whose "
              "files are the kernel's interfaces, not content to serve (EPERM)");
    EXPECT_EQ(ConfinedRoot::openErrorText(-ENOENT), "No such file or directory (ENOENT)");
}

// The upper edge of checkName(). Replacing works at this length because the temporary name is not
// derived from the target: it is the 11-byte prefix plus 16 hex digits, 27 bytes in all.
TEST_F(ConfinedRootTest, LongestValidNameWorks) {
    const std::string name(NAME_MAX, 'n');
    ASSERT_EQ(fs_->write("", name, "x", 0644, ConfinedRoot::kReplace, kAnySize), 0);
    std::string out;
    ASSERT_EQ(fs_->read("", name, 16, &out), 0);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(fs_->erase("", name), 0);
    EXPECT_TRUE(hostNames(root_).empty());
}

// Two separate rules protect the root. As a name, "", "." and ".." fail in checkName() with
// -EINVAL; reaching the root by its real name would need its parent as the directory, and the
// kernel refuses ".." with -EXDEV.
TEST_F(ConfinedRootTest, RootCannotBeErasedOrReplaced) {
    writeHostFile(in("file"), "data");
    const std::string rootName = stdfs::path(root_).filename().string();
    const auto before = snapshot(base_);
    EXPECT_EQ(fs_->erase("", ""), -EINVAL);
    EXPECT_EQ(fs_->erase("", "."), -EINVAL);
    EXPECT_EQ(fs_->erase("/", "."), -EINVAL);
    EXPECT_EQ(fs_->erase("", ".."), -EINVAL);
    EXPECT_EQ(fs_->erase("..", rootName), -EXDEV);
    EXPECT_EQ(fs_->write("", ".", "x", 0644, ConfinedRoot::kReplace, kAnySize), -EINVAL);
    EXPECT_EQ(fs_->write("..", rootName, "x", 0644, ConfinedRoot::kReplace, kAnySize), -EXDEV);
    EXPECT_EQ(snapshot(base_), before);
}

// Confinement does not forbid links or ".." as such, only leaving the root. "sub/../inlink/" steps
// back up to the root and then follows the link into sub, so it names the same directory.
TEST_F(ConfinedRootTest, InsideSymlinkDirIsFollowed) {
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    symlinkIn("sub", "inlink");
    ASSERT_EQ(fs_->write("inlink", "f", "via link", 0644, ConfinedRoot::kReplace, kAnySize), 0);
    EXPECT_EQ(readHostFile(in("sub/f")), "via link");
    std::string out;
    ASSERT_EQ(fs_->read("sub/../inlink/", "f", 64, &out), 0);
    EXPECT_EQ(out, "via link");
    std::vector<Entry> entries;
    ASSERT_EQ(fs_->list("inlink", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f");
}

// removeEntry() tries a plain unlink first, which removes a link whatever it points to. The
// directory branch is entered only on EISDIR, so "dirlink" is not opened.
TEST_F(ConfinedRootTest, EraseOfSymlinkRemovesOnlyTheLink) {
    symlinkIn(outside_ + "/secret", "filelink");
    symlinkIn(outside_, "dirlink");
    EXPECT_EQ(fs_->erase("", "filelink"), 0);
    EXPECT_EQ(fs_->erase("", "dirlink"), 0);
    EXPECT_TRUE(hostNames(root_).empty());
    EXPECT_EQ(readHostFile(outside_ + "/secret"), "sentinel");
}

// The file with mode 0 can still be removed, since unlinking needs write permission on the
// directory and not on the file. The relative link climbs four levels, from tree/a/b to the base,
// so following it would reach the outside tree.
TEST_F(ConfinedRootTest, RecursiveEraseRemovesTreeButNoSymlinkTarget) {
    for (const char* dir : {"tree", "tree/a", "tree/a/b", "tree/a/b/c", "tree/empty"}) {
        ASSERT_EQ(::mkdir(in(dir).c_str(), 0755), 0);
    }
    writeHostFile(in("tree/top"), "1");
    writeHostFile(in("tree/a/b/c/deep"), "2");
    writeHostFile(in("tree/a/b/locked"), "3");
    ASSERT_EQ(::chmod(in("tree/a/b/locked").c_str(), 0), 0);
    symlinkIn(outside_, "tree/a/out");
    symlinkIn("../../../../outside", "tree/a/b/relout");
    symlinkIn(outside_ + "/secret", "tree/a/b/c/secretlink");
    writeHostFile(in("other"), "stays");

    // Erases a subtree first, to show that its siblings survive, and then the rest. The repeated
    // erase gives -ENOENT because a missing entry is an error and not a success.
    EXPECT_EQ(fs_->erase("tree", "a"), 0);
    EXPECT_EQ(hostNames(in("tree")), (std::vector<std::string>{"empty", "top"}));
    EXPECT_EQ(fs_->erase("", "tree"), 0);
    EXPECT_EQ(hostNames(root_), std::vector<std::string>{"other"});
    EXPECT_EQ(fs_->erase("", "tree"), -ENOENT);
}

TEST_F(ConfinedRootTest, BinaryContentRoundTrips) {
    // Three rounds of the 256 byte values plus five NULs make 3 * 261 = 783 bytes. Any step that
    // treated the data as a C string would cut it at the very first byte, which is 0.
    std::string data;
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 256; ++byte) {
            data.push_back(static_cast<char>(byte));
        }
        data.append(5, '\0');
    }
    for (uint8_t flags : {ConfinedRoot::kReplace, ConfinedRoot::kAppend}) {
        const std::string name = "bin" + std::to_string(flags);
        ASSERT_EQ(fs_->write("", name, data, 0644, flags, kAnySize), 0);
        std::string out;
        // The bound equals the file size exactly, which must be accepted.
        ASSERT_EQ(fs_->read("", name, data.size(), &out), 0);
        EXPECT_EQ(out, data) << name;
        EXPECT_EQ(readHostFile(in(name)), data) << name;
    }
    ASSERT_EQ(fs_->write("", "empty", "", 0644, ConfinedRoot::kReplace, kAnySize), 0);
    // Starts non-empty to show that reading an empty file replaces the output. A bound of 0 is
    // enough, because the first read() already reports the end of the file.
    std::string out = "x";
    ASSERT_EQ(fs_->read("", "empty", 0, &out), 0);
    EXPECT_EQ(out, "");
}

// Both kinds of write put a new file in place under the name: the old file
// is never written to, so a reader holding it open and every other hard link
// of it keep the old content.
TEST_F(ConfinedRootTest, WritesSwapInANewFileAndLeaveNoTemporary) {
    for (const auto& kind : kWriteKinds) {
        SCOPED_TRACE(kind.what);
        writeHostFile(in("target"), "old");
        ASSERT_EQ(::link(in("target").c_str(), in("other").c_str()), 0);
        unique_fd oldFd(::open(in("target").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(oldFd.ok());
        struct stat oldSt;
        ASSERT_EQ(::fstat(oldFd.get(), &oldSt), 0);

        ASSERT_EQ(fs_->write("", "target", "new", 0600, kind.flags, kAnySize), 0);

        char buf[64];
        const ssize_t n = ::pread(oldFd.get(), buf, sizeof(buf), 0);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "old");
        EXPECT_EQ(readHostFile(in("other")), "old");
        struct stat newSt;
        ASSERT_EQ(::stat(in("target").c_str(), &newSt), 0);
        EXPECT_NE(newSt.st_ino, oldSt.st_ino);
        EXPECT_EQ(readHostFile(in("target")), kind.oldThenNew);
        EXPECT_EQ(hostNames(root_), (std::vector<std::string>{"other", "target"}));
        ASSERT_EQ(::unlink(in("other").c_str()), 0);
    }
}

// A reader sees the whole content of one write or another, never part of
// one: replaces that alternate two contents, and appends of blocks to a file
// that starts over once full.
TEST_F(ConfinedRootTest, ConcurrentReaderSeesWholeOldOrWholeNewContent) {
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    // Odd-sized, so that a cut at a page boundary cannot pass for whole blocks.
    const std::string block(64 * 1024 + 1, 'k');
    const auto wholeBlocks = [&](const std::string& content) {
        if (content.size() % block.size() != 0) {
            return false;
        }
        for (size_t at = 0; at < content.size(); at += block.size()) {
            if (content.compare(at, block.size(), block) != 0) {
                return false;
            }
        }
        return true;
    };
    const struct {
        const char* what;
        std::function<int(int)> write;
        std::function<bool(const std::string&)> whole;
    } cases[] = {
            {"replace",
             [&](int i) {
                 return fs_->write("", "f", i % 2 ? a : b, 0644, ConfinedRoot::kReplace, kAnySize);
             },
             [&](const std::string& content) { return content == a || content == b; }},
            {"append",
             [&](int i) {
                 // Fifteen blocks fit below the bound.
                 return fs_->write("", "f", block, 0644,
                                   i % 15 == 0 ? ConfinedRoot::kReplace : ConfinedRoot::kAppend,
                                   kAnySize);
             },
             wholeBlocks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.write(0), 0);
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            while (!done.load()) {
                std::string out;
                const int rc = fs_->read("", "f", kAnySize, &out);
                if (rc != 0 || !c.whole(out)) {
                    torn.fetch_add(1);
                }
            }
        });
        for (int i = 1; i < 60; ++i) {
            EXPECT_EQ(c.write(i), 0) << i;
        }
        done.store(true);
        reader.join();
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(hostNames(root_), std::vector<std::string>{"f"});
    }
}

// Writers of one name in one service take turns, so that none undoes
// another: each round starts two writes at once on a file holding "old" and
// must end as one order of the two would leave it. Without turns an append
// that copied the old content renames it over the other write's result.
TEST_F(ConfinedRootTest, ConcurrentWritersOfOneNameLoseNothing) {
    constexpr int kRounds = 100;
    const auto append = [this](const char* data) {
        return [this, data] {
            return fs_->write("", "f", data, 0644, ConfinedRoot::kAppend, kAnySize);
        };
    };
    const struct {
        const char* what;
        std::function<int()> first;
        std::function<int()> second;
        std::vector<const char*> outcomes;  // nullptr: no file
    } cases[] = {
            {"two appends", append("1"), append("2"), {"old12", "old21"}},
            {"replace and append",
             [&] { return fs_->write("", "f", "new", 0644, ConfinedRoot::kReplace, kAnySize); },
             append("+"),
             {"new+", "new"}},
            {"erase and append", [&] { return fs_->erase("", "f"); }, append("+"), {"+", nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int lost = 0;
        for (int round = 0; round < kRounds; ++round) {
            writeHostFile(in("f"), "old");
            std::atomic<int> ready{0};
            const auto together = [&](const std::function<int()>& call) {
                ++ready;
                while (ready.load() < 2) {
                }
                EXPECT_EQ(call(), 0);
            };
            std::thread first(together, std::cref(c.first));
            together(c.second);
            first.join();
            std::optional<std::string> after;
            if (stdfs::exists(in("f"))) {
                after = readHostFile(in("f"));
            }
            const bool expected =
                    std::any_of(c.outcomes.begin(), c.outcomes.end(), [&](const char* outcome) {
                        return outcome == nullptr ? !after : after && *after == outcome;
                    });
            if (!expected && lost++ == 0) {
                ADD_FAILURE() << "round " << round << " ended with "
                              << (after ? "\"" + *after + "\"" : "no file");
            }
        }
        EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
    }
}

TEST_F(ConfinedRootTest, PermissionBitsOfNewAndExistingFiles) {
    constexpr int kMissing = -1;
    const struct {
        const char* what;
        uint8_t flags;
        int existing;
        uint32_t requested;
        mode_t expected;
    } cases[] = {
            {"replace new, special bits dropped", ConfinedRoot::kReplace, kMissing, 04777, 0777},
            {"replace new, umask ignored", ConfinedRoot::kReplace, kMissing, 0666, 0666},
            {"replace new, high bits masked", ConfinedRoot::kReplace, kMissing, 0170640, 0640},
            {"append new, special bits dropped", ConfinedRoot::kAppend, kMissing, 07777, 0777},
            {"append new", ConfinedRoot::kAppend, kMissing, 0604, 0604},
            {"replace existing keeps its bits", ConfinedRoot::kReplace, 0600, 0777, 0600},
            {"append existing keeps its bits", ConfinedRoot::kAppend, 0640, 0777, 0640},
            {"replace existing drops setuid", ConfinedRoot::kReplace, 04755, 0644, 0755},
            {"append existing drops setuid", ConfinedRoot::kAppend, 04755, 0644, 0755},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(index++);
        if (c.existing != kMissing) {
            writeHostFile(in(name), "old");
            ASSERT_EQ(::chmod(in(name).c_str(), c.existing), 0);
        }
        ASSERT_EQ(fs_->write("", name, "data", c.requested, c.flags, kAnySize), 0) << c.what;
        struct stat st;
        ASSERT_EQ(::lstat(in(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.what;
    }
}

// An append keeps the owner and group of the file it appends to, where the
// process may give them (root may give any).
TEST_F(ConfinedRootTest, AppendKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file another owner takes root";
    }
    writeHostFile(in("f"), "old");
    ASSERT_EQ(::chown(in("f").c_str(), 1234, 5678), 0);
    ASSERT_EQ(fs_->write("", "f", "new", 0644, ConfinedRoot::kAppend, kAnySize), 0);
    struct stat st;
    ASSERT_EQ(::lstat(in("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(readHostFile(in("f")), "oldnew");
}

// The second call asks for 0777, but the file exists by then, so its 0640 stays. The first chunk
// ends in a NUL, which must remain between the two pieces: 3 + 2 = 5 bytes.
TEST_F(ConfinedRootTest, AppendCreatesThenAppends) {
    ASSERT_EQ(fs_->write("", "log", std::string("ab\0", 3), 0640, ConfinedRoot::kAppend, kAnySize),
              0);
    ASSERT_EQ(fs_->write("", "log", "cd", 0777, ConfinedRoot::kAppend, kAnySize), 0);
    std::string out;
    ASSERT_EQ(fs_->read("", "log", 64, &out), 0);
    EXPECT_EQ(out, std::string("ab\0cd", 5));
    EXPECT_EQ(hostPerms(in("log")), 0640u);
}

// The flags are the first thing write() checks, so an unknown value must neither create the new
// file nor touch the existing one.
TEST_F(ConfinedRootTest, UnknownWriteFlagsAreRefused) {
    writeHostFile(in("existing"), "old");
    for (uint8_t flags : {2, 255}) {
        EXPECT_EQ(fs_->write("", "new", "x", 0644, flags, kAnySize), -EINVAL) << int(flags);
        EXPECT_EQ(fs_->write("", "existing", "x", 0644, flags, kAnySize), -EINVAL) << int(flags);
    }
    EXPECT_EQ(hostNames(root_), std::vector<std::string>{"existing"});
    EXPECT_EQ(readHostFile(in("existing")), "old");
}

// Adds a system call filter to this process, for the rest of its life.
template <size_t N>
bool addFilter(sock_filter (&filter)[N]) {
    sock_fprog program{static_cast<unsigned short>(N), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order of the two calls matters. The kernel copies the program, so the caller's array may be
    // a local. Call this in a child, as the filter cannot be taken off again.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes every filesystem look as if it had no unnamed files (an open with
// O_TMPFILE fails with EOPNOTSUPP).
bool refuseUnnamedFiles() {
    // O_TMPFILE contains the O_DIRECTORY bit, and BPF_JSET matches when any tested bit is set.
    // Without removing that bit the filter would refuse ordinary directory opens as well.
    constexpr uint32_t kTmpFileBit = O_TMPFILE & ~O_DIRECTORY;
    // A call other than openat skips three instructions to ALLOW. For openat the flags, its third
    // argument, are loaded; a set bit falls through to ERRNO and a clear one skips to ALLOW.
    // TempFile::create() takes EOPNOTSUPP as the sign to use a named file. openBeneath() is
    // unaffected, since openat2 has a number of its own.
    sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
            // The low half of the flags (this is a little-endian test).
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpFileBit, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return addFilter(filter);
}

// The directory whose entries are counted when fsync is called, and the
// count (-1 before).
int gWatchedDir = -1;
// Written in a signal handler and read later by ordinary code in the same process, which is what
// this type is for.
volatile sig_atomic_t gEntriesAtSync = -1;

// Runs as the SIGSYS handler, so it reads the directory by a raw system call into a stack buffer;
// opendir() and readdir() may allocate or lock and are not allowed there. One 4096-byte call is
// enough for the one or two entries the test has.
void countEntries(int, siginfo_t*, void* context) {
    char buffer[4096];
    ::lseek(gWatchedDir, 0, SEEK_SET);
    const long n = ::syscall(SYS_getdents64, gWatchedDir, buffer, sizeof(buffer));
    int count = 0;
    // Records vary in length, so each d_reclen leads to the next. If the call fails, n is
    // negative, the loop does not run and the count is 0, which matches neither expected value.
    for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        const std::string_view name(entry->d_name);
        count += name != "." && name != "..";
        at += entry->d_reclen;
    }
    gEntriesAtSync = count;
    // The trapped call was not made; it returns what its result register
    // holds when the handler ends.
#if defined(__x86_64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
    // A small negative number in this register is how the kernel reports an error, so fsync()
    // returns -1 with errno ENOSYS and syncFd() passes -ENOSYS on.
    static_cast<ucontext_t*>(context)->uc_mcontext.regs[0] = -ENOSYS;
#endif
}

// Makes fsync fail with ENOSYS after counting the entries of `dir`: what a
// client could see the moment a replace's content is complete.
bool countEntriesAtSync(const std::string& dir) {
    gWatchedDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_sigaction = countEntries;
    action.sa_flags = SA_SIGINFO;
    // Compares the call number alone: fsync falls through to TRAP, which raises SIGSYS instead of
    // making the call, and anything else skips one instruction to ALLOW.
    sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The handler must be in place before the filter, because an unhandled SIGSYS would kill the
    // process at the first fsync.
    return gWatchedDir >= 0 && ::sigaction(SIGSYS, &action, nullptr) == 0 && addFilter(filter);
}

// Runs `body` in a child process (so that what it changes about its process
// stays there) and answers its result: 0 when it returned true.
int inChild(const std::function<bool()>& body) {
    // The child works on a copy of memory, so whatever the body assigns is lost to the parent and
    // just the exit status comes back. The child leaves through _exit(), which skips the fixture's
    // teardown, so the tree it shares with the parent is not deleted.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // A failed fork and a child killed by a signal both give -1, which no exit status can equal.
    // Other codes, such as a skip code chosen by the body, are passed through.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Writes work the same with and without unnamed files, and a write that
// fails after its temporary file exists (the file size limit stops it
// halfway) leaves the file as it was and nothing behind.
TEST_F(ConfinedRootTest, WritesWithOrWithoutUnnamedFilesLeaveNoTemporary) {
    for (const auto& kind : kWriteKinds) {
        for (bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(kind.what) +
                         (unnamed ? ", unnamed temporary file" : ", named temporary file"));
            writeHostFile(in("target"), "old");
            EXPECT_EQ(inChild([&] {
                          return (unnamed || refuseUnnamedFiles()) &&
                                 fs_->write("", "target", "new", 0640, kind.flags, kAnySize) == 0;
                      }),
                      0);
            EXPECT_EQ(readHostFile(in("target")), kind.oldThenNew);
            EXPECT_EQ(hostPerms(in("target")), 0644u) << "an existing file keeps its bits";
            EXPECT_EQ(hostNames(root_), std::vector<std::string>{"target"});

            writeHostFile(in("target"), "old");
            EXPECT_EQ(inChild([&] {
                          ::signal(SIGXFSZ, SIG_IGN);
                          const rlimit limit{4096, 4096};
                          return (unnamed || refuseUnnamedFiles()) &&
                                 ::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                                 fs_->write("", "target", std::string(3 * 4096, 'z'), 0644,
                                            kind.flags, kAnySize) == -EFBIG;
                      }),
                      0)
                    << "write did not fail with -EFBIG";
            EXPECT_EQ(hostNames(root_), std::vector<std::string>{"target"});
            const std::string after = readHostFile(in("target"));
            EXPECT_TRUE(after == "old") << "the file holds " << after.size() << " bytes";
        }
    }
}

// While a write puts down its content, the file has no name where the
// filesystem allows and the target is untouched: a crash then leaves the
// old content and nothing else. Without unnamed files the content has its
// temporary name (which shows the count sees it).
TEST_F(ConfinedRootTest, WrittenContentHasNoNameUntilComplete) {
    for (const auto& kind : kWriteKinds) {
        for (bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(kind.what) +
                         (unnamed ? ", unnamed temporary file" : ", named temporary file"));
            writeHostFile(in("target"), "old");
            EXPECT_EQ(inChild([&] {
                          return (unnamed || refuseUnnamedFiles()) && countEntriesAtSync(root_) &&
                                 fs_->write("", "target", "new", 0644, kind.flags, kAnySize) ==
                                         -ENOSYS &&
                                 gEntriesAtSync == (unnamed ? 1 : 2);
                      }),
                      0);
            EXPECT_EQ(hostNames(root_), std::vector<std::string>{"target"});
            EXPECT_EQ(readHostFile(in("target")), "old");
        }
    }
}

// The service's temporary files are not the caller's: never listed, and
// naming one is a bad name, whatever is done with it.
TEST_F(ConfinedRootTest, TemporaryFilesAreInvisibleToCallers) {
    // Shaped like the names randomTempName() makes, the prefix and 16 hex digits, though
    // isTempName() looks at the prefix alone.
    const std::string temp = ".nerix-tmp.0123456789abcdef";
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    writeHostFile(in(temp), "left over");
    writeHostFile(in("sub/" + temp), "left over");
    // Only the prefix with its dot is reserved.
    writeHostFile(in(".nerix-tmp"), "mine");
    writeHostFile(in(".nerix-tmpx"), "mine");
    const auto before = snapshot(root_);

    std::vector<Entry> entries;
    ASSERT_EQ(fs_->list("", &entries), 0);
    std::vector<std::string> listed;
    for (const Entry& e : entries) {
        listed.push_back(e.name);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{".nerix-tmp", ".nerix-tmpx", "sub"}));
    // The vector still holds the previous listing; list() replaces the content and does not add to
    // it, so an empty result here also proves that.
    ASSERT_EQ(fs_->list("sub", &entries), 0);
    EXPECT_TRUE(entries.empty());

    // The bare prefix is already reserved, with nothing after it. The last name is refused for its
    // prefix and for its slash.
    for (const std::string& name : {temp, std::string(".nerix-tmp."), temp + "/x"}) {
        for (const char* dir : {"", "sub"}) {
            std::string out;
            EXPECT_EQ(fs_->read(dir, name, kAnySize, &out), -EINVAL) << name;
            EXPECT_EQ(fs_->write(dir, name, "x", 0644, ConfinedRoot::kReplace, kAnySize), -EINVAL)
                    << name;
            EXPECT_EQ(fs_->write(dir, name, "x", 0644, ConfinedRoot::kAppend, kAnySize), -EINVAL)
                    << name;
            EXPECT_EQ(fs_->erase(dir, name), -EINVAL) << name;
        }
    }
    EXPECT_EQ(snapshot(root_), before);
    std::string out;
    EXPECT_EQ(fs_->read("", ".nerix-tmpx", kAnySize, &out), 0);
    EXPECT_EQ(out, "mine");
}

// Leftovers are removed wherever a caller could have written, and nothing
// else: not a directory or symlink of that name, not a file an outward
// symlink leads to, not anything beyond a path too long to reach.
TEST_F(ConfinedRootTest, RemoveLeftoversRemovesOnlyTemporaryFiles) {
    const std::string temp = ".nerix-tmp.00000000deadbeef";
    ASSERT_EQ(::mkdir(in("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in("a/b").c_str(), 0755), 0);
    // A directory may carry the reserved prefix: the sweep descends into it and removes the
    // leftover inside, but keeps the directory and its other file.
    ASSERT_EQ(::mkdir(in(".nerix-tmp.dir").c_str(), 0755), 0);
    const std::vector<std::string> leftovers = {temp, "a/" + temp, "a/b/" + temp,
                                                "a/b/.nerix-tmp.1", ".nerix-tmp.dir/" + temp};
    for (const std::string& rel : leftovers) {
        writeHostFile(in(rel), "left over");
    }
    writeHostFile(in("a/keep"), "keep");
    writeHostFile(in(".nerix-tmp.dir/keep"), "keep");
    // The sweep examines entries without following them, so this link is neither a directory to
    // queue nor a regular file to remove, and the matching file outside stays.
    symlinkIn(outside_, "out");
    symlinkIn("a/keep", ".nerix-tmp.link");
    writeHostFile(outside_ + "/" + temp, "not ours");
    // The test has just added a file to the outside tree, so the reference for the teardown
    // comparison is taken again.
    outsideBefore_ = snapshot(outside_);

    EXPECT_EQ(fs_->removeLeftovers(), leftovers.size());
    for (const std::string& rel : leftovers) {
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(in(rel)))) << rel;
    }
    EXPECT_EQ(readHostFile(in("a/keep")), "keep");
    EXPECT_EQ(readHostFile(in(".nerix-tmp.dir/keep")), "keep");
    EXPECT_TRUE(stdfs::is_symlink(in(".nerix-tmp.link")));
    // A second sweep finds nothing, so the count covers what was actually removed and not the
    // matching names, two of which are still there.
    EXPECT_EQ(fs_->removeLeftovers(), 0u);
}

// Gives this process mounts of its own: as root a new mount namespace,
// otherwise a new user namespace with one (and a PID namespace, without
// which procfs cannot be mounted there; a child then becomes its first
// process and carries on here while this process waits for it and ends with
// its status). Nothing mounted afterwards is seen outside.
bool ownMounts() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
    } else {
        // Maps ID 0 inside to the caller's own ID outside, one ID long; for user 1000 the text is
        // "0 1000 1". Both strings are built before unshare(), because afterwards the process has
        // no mapped IDs until the maps are written.
        const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
        const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) {
            return false;
        }
        const auto put = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            return out.flush().good();
        };
        // The order is fixed by the kernel: an unprivileged process must deny setgroups before it
        // may write its group map.
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", uidMap) ||
            !put("/proc/self/gid_map", gidMap)) {
            return false;
        }
        // A new PID namespace holds the children of the caller and not the caller itself, so only
        // a forked child can mount procfs for it. The waiting process ends with that child's
        // status, which keeps the skip code intact on its way to inChild().
        const pid_t first = ::fork();
        if (first < 0) {
            return false;
        }
        if (first > 0) {
            int status = 0;
            ::waitpid(first, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
    }
    // Mounts are often shared between namespaces. Making the whole tree private stops the test's
    // mounts from spreading back to the host.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A procfs mounted in the tree, a pseudo-file mounted over a file of it and
// a tmpfs beside them: the pseudo-files are refused whatever is asked, the
// tmpfs is served as any directory.
TEST_F(ConfinedRootTest, KernelPseudoFilesystemsAreNotServed) {
    constexpr int kCannotMount = 77;
    ASSERT_EQ(::mkdir(in("proc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in("tmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in("a/proc").c_str(), 0755), 0);
    writeHostFile(in("comm"), "tree file");
    const int result = inChild([&] {
        // The child's own name, so that a fault writes nothing that matters.
        if (!ownMounts() ||
            ::mount("proc", in("proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) != 0 ||
            ::mount("proc", in("a/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) != 0 ||
            ::mount(in("proc/self/comm").c_str(), in("comm").c_str(), nullptr, MS_BIND, nullptr) !=
                    0 ||
            ::mount("tmpfs", in("tmp").c_str(), "tmpfs", 0, "size=1m") != 0) {
            std::fprintf(stderr, "cannot mount here: %s\n", std::strerror(errno));
            ::_exit(kCannotMount);
        }
        const std::string comm = readHostFile("/proc/self/comm");
        // Opened after the mounts: a root opened before sees none of them.
        std::unique_ptr<ConfinedRoot> fs;
        EXPECT_EQ(ConfinedRoot::open(root_, &fs), 0);
        if (fs == nullptr) {
            return false;
        }
        std::vector<Entry> entries;
        std::string out;
        const struct {
            const char* what;
            std::function<int()> call;
            int expected;
        } cases[] = {
                {"list proc", [&] { return fs->list("proc", &entries); }, -EPERM},
                {"list proc/sys/kernel", [&] { return fs->list("proc/sys/kernel", &entries); },
                 -EPERM},
                {"read proc/self/environ",
                 [&] { return fs->read("proc/self", "environ", kAnySize, &out); }, -EPERM},
                {"read the mounted pseudo-file",
                 [&] { return fs->read("", "comm", kAnySize, &out); }, -EPERM},
                {"append to the mounted pseudo-file",
                 [&] { return fs->write("", "comm", "x", 0644, ConfinedRoot::kAppend, kAnySize); },
                 -EPERM},
                {"replace the mounted pseudo-file",
                 [&] { return fs->write("", "comm", "x", 0644, ConfinedRoot::kReplace, kAnySize); },
                 -EBUSY},
                {"append in proc/self",
                 [&] {
                     return fs->write("proc/self", "comm", "x", 0644, ConfinedRoot::kAppend,
                                      kAnySize);
                 },
                 -EPERM},
                {"replace in proc/sys/kernel",
                 [&] {
                     return fs->write("proc/sys/kernel", "hostname", "x", 0644,
                                      ConfinedRoot::kReplace, kAnySize);
                 },
                 -EPERM},
                {"erase in proc", [&] { return fs->erase("proc", "self"); }, -EPERM},
                {"make a directory in proc", [&] { return fs->makeDirectory("proc", "d", 0755); },
                 -EPERM},
                {"erase a tree with a procfs below", [&] { return fs->erase("", "a"); }, -EPERM},
                {"write to the tmpfs",
                 [&] {
                     return fs->write("tmp", "f", "kept", 0644, ConfinedRoot::kReplace, kAnySize);
                 },
                 0},
                {"append on the tmpfs",
                 [&] { return fs->write("tmp", "f", "!", 0644, ConfinedRoot::kAppend, kAnySize); },
                 0},
                {"read the tmpfs", [&] { return fs->read("tmp", "f", kAnySize, &out); }, 0},
                {"list the tmpfs", [&] { return fs->list("tmp", &entries); }, 0},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.call(), c.expected) << c.what;
        }
        EXPECT_EQ(out, "kept!");
        EXPECT_EQ(entries.size(), 1u);
        EXPECT_TRUE(!entries.empty() && entries[0].name == "f");
        EXPECT_EQ(fs->erase("tmp", "f"), 0);
        EXPECT_EQ(fs->removeLeftovers(), 0u);
        EXPECT_EQ(readHostFile("/proc/self/comm"), comm);
        EXPECT_TRUE(stdfs::exists(in("a/proc/self"))) << "the erase went into the procfs";
        return !::testing::Test::HasFailure();
    });
    if (result == kCannotMount) {
        GTEST_SKIP() << "mounting is not allowed here, so no pseudo-filesystem can be put in a "
                        "test tree";
    }
    EXPECT_EQ(result, 0) << "see the child's failures above";
    EXPECT_EQ(readHostFile(in("comm")), "tree file");
}

// The bound is inclusive: ten bytes pass at 10 and fail at 9. The FIFO has no writer, and it is
// refused by its type before any open or read could wait for one.
TEST_F(ConfinedRootTest, ReadHonoursSizeLimitAndFileType) {
    writeHostFile(in("ten"), "0123456789");
    ASSERT_EQ(::mkdir(in("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0644), 0);

    std::string out;
    ASSERT_EQ(fs_->read("", "ten", 10, &out), 0);
    EXPECT_EQ(out, "0123456789");

    const struct {
        const char* name;
        size_t maxSize;
        int expected;
    } cases[] = {
            {"ten", 9, -EFBIG},
            {"ten", 0, -EFBIG},
            {"dir", 1 << 20, -EISDIR},
            {"fifo", 1 << 20, -EINVAL},
            {"missing", 1 << 20, -ENOENT},
    };
    for (const auto& c : cases) {
        out = "untouched";
        EXPECT_EQ(fs_->read("", c.name, c.maxSize, &out), c.expected) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
    EXPECT_EQ(fs_->read("", "ten", 10, nullptr), -EINVAL);
}

// Every file the service writes stays readable with the same bound: content
// or a resulting file above it is refused and nothing changes.
TEST_F(ConfinedRootTest, WriteKeepsFilesWithinTheSizeBound) {
    // The bound is 10. Append refuses when the current size exceeds 10 minus the new data: "01234"
    // plus five bytes gives 5 > 5, which is false, so it fits; "012345" plus five gives 6 > 5 and
    // is refused. Eleven bytes fail before the directory is even opened, so no empty file appears.
    const struct {
        const char* what;
        uint8_t flags;
        const char* existing;  // nullptr: no file before the write
        std::string data;
        int expected;
        const char* after;  // nullptr: still no file
    } cases[] = {
            {"replace at the bound", ConfinedRoot::kReplace, "old", "0123456789", 0, "0123456789"},
            {"replace above it", ConfinedRoot::kReplace, "old", "0123456789+", -EFBIG, "old"},
            {"new file above it", ConfinedRoot::kReplace, nullptr, "0123456789+", -EFBIG, nullptr},
            {"append up to the bound", ConfinedRoot::kAppend, "01234", "56789", 0, "0123456789"},
            {"append past it", ConfinedRoot::kAppend, "012345", "6789+", -EFBIG, "012345"},
            {"append to a full file", ConfinedRoot::kAppend, "0123456789", "+", -EFBIG,
             "0123456789"},
            {"append creating above it", ConfinedRoot::kAppend, nullptr, "0123456789+", -EFBIG,
             nullptr},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // The error_code form accepts a file that is not there, as in the first round and after
        // cases that create none.
        stdfs::remove(in("f"), ignored);
        if (c.existing != nullptr) {
            writeHostFile(in("f"), c.existing);
        }
        EXPECT_EQ(fs_->write("", "f", c.data, 0644, c.flags, 10), c.expected) << c.what;
        if (c.after == nullptr) {
            EXPECT_FALSE(stdfs::exists(in("f"))) << c.what;
        } else {
            EXPECT_EQ(readHostFile(in("f")), c.after) << c.what;
        }
        EXPECT_EQ(hostNames(root_),
                  c.after == nullptr ? std::vector<std::string>{} : std::vector<std::string>{"f"})
                << c.what;
    }
}

// Appends that each fit alone but not together: exactly as many succeed as
// the bound holds, and the file ends at most that large.
TEST_F(ConfinedRootTest, ConcurrentAppendsDoNotOvershootTheBound) {
    constexpr int kThreads = 8;
    constexpr size_t kChunk = 4;
    // The bound is 13. The third append sees 8 bytes, and 8 > 13 - 4 is false, so the file grows
    // to 12; a fourth sees 12 > 9 and gets -EFBIG. The spare byte shows that a chunk is refused
    // whole and not cut to fit.
    constexpr size_t kBound = 3 * kChunk + 1;
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The file does not exist at first, so the threads also race to create it. A loser of the
        // exclusive create gets EEXIST and opens the winner's file, so none of them may report any
        // other error.
        threads.emplace_back([&] {
            const int rc = fs_->write("", "log", std::string(kChunk, 'a'), 0644,
                                      ConfinedRoot::kAppend, kBound);
            EXPECT_TRUE(rc == 0 || rc == -EFBIG) << rc;
            succeeded += rc == 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), 3);
    EXPECT_EQ(readHostFile(in("log")).size(), 3 * kChunk);
}

// The type is checked before anything is opened or created, so the FIFO cannot block the call. A
// missing directory gives -ENOENT and is not created on the way.
TEST_F(ConfinedRootTest, WriteRefusesNonRegularTargets) {
    ASSERT_EQ(::mkdir(in("dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0644), 0);
    const auto before = snapshot(base_);
    for (uint8_t flags : {ConfinedRoot::kReplace, ConfinedRoot::kAppend}) {
        EXPECT_EQ(fs_->write("", "dir", "x", 0644, flags, kAnySize), -EISDIR) << int(flags);
        EXPECT_EQ(fs_->write("", "fifo", "x", 0644, flags, kAnySize), -EINVAL) << int(flags);
        EXPECT_EQ(fs_->write("missing", "f", "x", 0644, flags, kAnySize), -ENOENT) << int(flags);
    }
    EXPECT_EQ(snapshot(base_), before);
}

TEST_F(ConfinedRootTest, ListIsSortedByBytesWithEntryData) {
    writeHostFile(in("b"), "12345");
    ASSERT_EQ(::chmod(in("b").c_str(), 0640), 0);
    ASSERT_EQ(::mkdir(in("a").c_str(), 0750), 0);
    writeHostFile(in("Z"), "");
    writeHostFile(in("\xe2\x82\xac"), "euro");
    writeHostFile(in(".hidden"), "h");
    symlinkIn(outside_ + "/secret", "link");
    // Made before the times are set, because adding entries to "a" changes its modification time.
    for (const char* dir : {"a/x", "a/y"}) {
        ASSERT_EQ(::mkdir(in(dir).c_str(), 0755), 0);
    }

    const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
    for (const char* name : {"b", "a", "Z", "\xe2\x82\xac", ".hidden", "link"}) {
        // Without AT_SYMLINK_NOFOLLOW the time would be set on the file outside that "link" points
        // to, and the link would keep its own.
        ASSERT_EQ(::utimensat(AT_FDCWD, in(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    const int64_t mtime = 1234567890LL * 1000000000LL + 123456789;
    struct stat dirSt;
    ASSERT_EQ(::stat(in("a").c_str(), &dirSt), 0);
    // The order is by unsigned byte value: '.' is 0x2e, 'Z' 0x5a, 'a' 0x61, and the euro sign
    // starts with 0xe2. A link's size is the length of its target, here the outside path plus the
    // 7 bytes of "/secret". A directory's size depends on the file system, so it is taken from
    // stat().
    const std::vector<std::tuple<std::string, uint64_t, uint32_t>> expected = {
            {".hidden", 1, S_IFREG | 0644},
            {"Z", 0, S_IFREG | 0644},
            {"a", static_cast<uint64_t>(dirSt.st_size), S_IFDIR | 0750},
            {"b", 5, S_IFREG | 0640},
            {"link", outside_.size() + 7, S_IFLNK | 0777},
            {"\xe2\x82\xac", 4, S_IFREG | 0644},
    };
    for (const char* dir : {"", "/"}) {
        std::vector<Entry> entries;
        ASSERT_EQ(fs_->list(dir, &entries), 0) << dir;
        ASSERT_EQ(entries.size(), expected.size()) << dir;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].name, std::get<0>(expected[i])) << i;
            EXPECT_EQ(entries[i].size, std::get<1>(expected[i])) << entries[i].name;
            EXPECT_EQ(entries[i].mode, std::get<2>(expected[i])) << entries[i].name;
            EXPECT_EQ(entries[i].mtimeNs, mtime) << entries[i].name;
        }
    }
    std::vector<Entry> sub;
    ASSERT_EQ(fs_->list("a", &sub), 0);
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[0].name, "x");
    EXPECT_EQ(sub[1].name, "y");
}

TEST_F(ConfinedRootTest, ListSaturatesMtimeBeyondTheNanosecondRange) {
    writeHostFile(in("future"), "");
    // 10^10 seconds are 10^19 nanoseconds, above the limit of about 9.22 * 10^18 for 64 signed
    // bits, so toNanos() overflows in its multiplication and answers INT64_MAX.
    const timespec times[2] = {{0, UTIME_OMIT}, {10000000000LL, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, in("future").c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat(in("future").c_str(), &st), 0);
    // A file system with a smaller time range may store a different time, and then there is no
    // overflow to test.
    if (st.st_mtim.tv_sec != times[1].tv_sec) {
        GTEST_SKIP() << "file system cannot store a time in 2286";
    }
    std::vector<Entry> entries;
    ASSERT_EQ(fs_->list("", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mtimeNs, INT64_MAX);
}

TEST_F(ConfinedRootTest, ListErrors) {
    writeHostFile(in("file"), "x");
    std::vector<Entry> entries;
    EXPECT_EQ(fs_->list("missing", &entries), -ENOENT);
    EXPECT_EQ(fs_->list("file", &entries), -ENOTDIR);
    EXPECT_EQ(fs_->list("", nullptr), -EINVAL);
    EXPECT_TRUE(entries.empty());
}

// Renames anywhere on the system can make the kernel's lookup of ".." fail
// spuriously; that must not reach the caller.
TEST_F(ConfinedRootTest, DotDotLookupSurvivesUnrelatedRenames) {
    ASSERT_EQ(::mkdir(in("sub").c_str(), 0755), 0);
    writeHostFile(in("sub/f"), "data");
    const std::string a = base_ + "/a";
    const std::string b = base_ + "/b";
    writeHostFile(a, "");
    std::atomic<bool> stop{false};
    // The two files lie outside the served root, since a rename anywhere is enough to disturb the
    // lookup. openBeneath() repeats it on EAGAIN, up to kResolveAttempts.
    std::thread renamer([&] {
        while (!stop.load()) {
            ::rename(a.c_str(), b.c_str());
            ::rename(b.c_str(), a.c_str());
        }
    });
    int failed = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string out;
        // The path needs its "..", because that step is the one the kernel may ask to repeat.
        // Without the retry, some of the 2000 reads could fail with -EAGAIN.
        if (fs_->read("sub/../sub", "f", 64, &out) != 0 || out != "data") {
            ++failed;
        }
    }
    stop.store(true);
    renamer.join();
    EXPECT_EQ(failed, 0);
}

// Another thread keeps exchanging an inside directory with a symlink to the
// outside while operations run through it; nothing outside may change (the
// fixture checks that on teardown).
TEST_F(ConfinedRootTest, DirectorySwappedForSymlinkNeverLeadsOutside) {
    constexpr int kOps = 10;
    for (int round = 0; round < 50; ++round) {
        // A new top for each round, because the final erase may stop halfway and leave remains
        // that would make mkdir fail under the same name.
        const std::string top = "t" + std::to_string(round);
        // "secret" is a directory inside but a regular file outside. A replace that was led
        // outside would succeed there, so a result of 0 already gives the escape away.
        for (const std::string& dir : {top, top + "/d", top + "/d/secret"}) {
            ASSERT_EQ(::mkdir(in(dir).c_str(), 0755), 0);
        }
        for (int i = 0; i < kOps; ++i) {
            const std::string dir = top + "/d/dir" + std::to_string(i);
            ASSERT_EQ(::mkdir(in(dir).c_str(), 0755), 0);
            writeHostFile(in(dir + "/keep"), "inside");
        }
        writeHostFile(in(top + "/d/keep"), "inside");
        symlinkIn(outside_, top + "/e");
        const std::string d = in(top + "/d");
        const std::string e = in(top + "/e");
        std::atomic<bool> stop{false};
        // RENAME_EXCHANGE swaps both names in one step, so "d" is at each moment either the
        // directory or the link and is never missing. That is why -ENOENT is not among the
        // accepted results.
        std::thread swapper([&] {
            while (!stop.load()) {
                ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, e.c_str(), RENAME_EXCHANGE);
            }
        });
        for (int i = 0; i < kOps; ++i) {
            // -EISDIR means the real directory was found, -EXDEV that the lookup met the link.
            // Once openBeneath() has its descriptor, a later swap no longer matters, because the
            // rest works relative to that descriptor and not to the path.
            const int replaced =
                    fs_->write(top + "/d", "secret", "x", 0644, ConfinedRoot::kReplace, kAnySize);
            EXPECT_TRUE(replaced == -EISDIR || replaced == -EXDEV) << replaced;
            const int appended =
                    fs_->write(top + "/d", "keep", "x", 0644, ConfinedRoot::kAppend, kAnySize);
            EXPECT_TRUE(appended == 0 || appended == -EXDEV) << appended;
            const int erased = fs_->erase(top + "/d", "dir" + std::to_string(i));
            EXPECT_TRUE(erased == 0 || erased == -EXDEV) << erased;
        }
        // Runs while the swapping goes on. An entry can be a directory when unlink is tried and a
        // link when it is opened or removed as a directory; O_NOFOLLOW and AT_REMOVEDIR then
        // refuse it, which gives the two accepted errors.
        const int erased = fs_->erase("", top);
        EXPECT_TRUE(erased == 0 || erased == -ELOOP || erased == -ENOTDIR) << erased;
        stop.store(true);
        swapper.join();
    }
}

}  // namespace
}  // namespace fs
}  // namespace nerix

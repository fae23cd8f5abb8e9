// What the service leaves in its tree, through a real service and client:
// the largest content at the longest path, appends that stay readable, and
// writes cut short by the service's death or a full filesystem: a reader and
// a crash see each write whole or not at all.
#include <gtest/gtest.h>
#include <nerix/impl/Nerix.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::android::base::unique_fd;
using ::nerix::testing::readHostFile;
using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

// The longest directory path the service accepts (PATH_MAX - 1 bytes, as
// the kernel takes it), in components of at most NAME_MAX bytes.
std::string longestDir() {
    std::string dir;
    while (dir.size() + NAME_MAX + 1 <= PATH_MAX - 1) {
        dir += std::string(NAME_MAX, 'd') + "/";
    }
    return dir + std::string(PATH_MAX - 1 - dir.size(), 'e');
}

// Makes `dir` below `root` one component at a time: the whole host path is
// longer than a single system call takes. Returns the innermost directory.
unique_fd makeDirs(const std::string& root, const std::string& dir) {
    unique_fd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t begin = 0;
    while (at.ok() && begin < dir.size()) {
        const size_t end = std::min(dir.find('/', begin), dir.size());
        const std::string name = dir.substr(begin, end - begin);
        if (::mkdirat(at.get(), name.c_str(), 0755) != 0) {
            return unique_fd();
        }
        at.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        begin = end + 1;
    }
    return at;
}

std::vector<std::string> hostNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

off_t sizeAt(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : -1;
}

// A block appended again and again by the tests below: its odd size keeps
// a cut at a page boundary, or anywhere else, from passing for whole blocks.
constexpr size_t kBlockSize = 200001;
constexpr std::string_view kInitial = "initial\n";

std::string block() {
    std::string text(kBlockSize, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    text.back() = '\n';
    return text;
}

// The initial content followed by whole blocks, and nothing else.
bool wholeBlocks(const std::string& content) {
    static const std::string kBlock = block();
    if (content.size() < kInitial.size() || content.compare(0, kInitial.size(), kInitial) != 0 ||
        (content.size() - kInitial.size()) % kBlockSize != 0) {
        return false;
    }
    for (size_t at = kInitial.size(); at < content.size(); at += kBlockSize) {
        if (content.compare(at, kBlockSize, kBlock) != 0) {
            return false;
        }
    }
    return true;
}

// The whole content of `path` as one open file shows it; nullopt when it
// cannot be opened.
std::optional<std::string> readOnce(const std::string& path) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return std::nullopt;
    }
    std::string content;
    char chunk[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd.get(), chunk, sizeof(chunk))) > 0) {
        content.append(chunk, static_cast<size_t>(n));
    }
    return content;
}

// Reads a host file as fast as it can on a thread of its own, as any other
// program on the host might, until it goes; counts the reads that `whole`
// refuses (or that find no file) and keeps the size of the first.
class HostReader {
  public:
    HostReader(std::string path, std::function<bool(const std::string&)> whole)
        : path_(std::move(path)), whole_(std::move(whole)), thread_([this] { loop(); }) {}
    ~HostReader() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Valid once stopped.
    int reads() const { return reads_; }
    int torn() const { return torn_; }
    const std::string& firstTorn() const { return firstTorn_; }

  private:
    void loop() {
        while (!stop_.load()) {
            const std::optional<std::string> content = readOnce(path_);
            ++reads_;
            if (!content || !whole_(*content)) {
                if (torn_++ == 0) {
                    firstTorn_ = content ? std::to_string(content->size()) + " bytes" : "no file";
                }
            }
        }
    }

    const std::string path_;
    const std::function<bool(const std::string&)> whole_;
    std::atomic<bool> stop_{false};
    int reads_ = 0;
    int torn_ = 0;
    std::string firstTorn_;
    std::thread thread_;
};

// One append of a block to docs/log through the client; a file that would
// grow past the bound is started again from the initial content (replaced).
void appendBlock(const std::vector<std::string>& env, const std::string& base) {
    const Result append = run({kClientProgram, "put", "--append", "docs", "log", base + "/block"},
                              env, base + "/appender");
    if (append.err.find("(EFBIG)") != std::string::npos) {
        run({kClientProgram, "put", "docs", "log", base + "/initial"}, env, base + "/appender");
    }
}

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
    }

    // docs/log with the initial content, and the files a client appends and
    // replaces it with.
    void makeLog() {
        std::filesystem::create_directory(sandbox_.in("docs"));
        writeHostFile(sandbox_.in("docs/log"), std::string(kInitial));
        writeHostFile(sandbox_.base() + "/initial", std::string(kInitial));
        writeHostFile(sandbox_.base() + "/block", block());
    }

    // The service is killed (SIGKILL, as by the out-of-memory killer) kKills
    // times while a client keeps writing docs/<name> with `write(env, i)`,
    // each time at some moment of a write, and started again. A reader of the
    // host file sees only content `whole` takes throughout; after each kill
    // the file is whole, and once restarted nothing else is in its directory
    // and a client sees nothing else.
    void killDuringWrites(const std::string& name,
                          const std::function<void(const std::vector<std::string>&, int)>& write,
                          const std::function<bool(const std::string&)>& whole) {
        constexpr int kKills = 20;
        const std::string target = sandbox_.in("docs/" + name);
        HostReader reader(target, whole);
        std::atomic<bool> stop{false};
        // A write in progress names its content for a moment before the
        // rename: the tree is looked at only between the writer's calls.
        std::atomic<bool> pause{false};
        std::mutex calling;
        std::thread writer([&, env = stack_.env()] {
            for (int i = 0; !stop.load(); ++i) {
                if (pause.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::lock_guard<std::mutex> call(calling);
                write(env, i);
            }
        });

        std::mt19937 random(15);
        std::uniform_int_distribution<int> delayMs(0, 40);
        for (int kill = 0; kill < kKills; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            // Kill only once this service is writing the file, at some moment
            // of a write.
            const auto before = identityOf(target);
            const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
            while (identityOf(target) == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_NE(identityOf(target), before) << "the service wrote nothing";
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
            stack_.service().signal(SIGKILL);
            ASSERT_EQ(stack_.service().wait(kRunTimeout), -SIGKILL);
            const std::optional<std::string> after = readOnce(target);
            EXPECT_TRUE(after && whole(*after))
                    << "a partial file after the kill: "
                    << (after ? std::to_string(after->size()) + " bytes" : "no file");

            ASSERT_TRUE(stack_.startService(sandbox_.root()));
            pause.store(true);
            {
                std::lock_guard<std::mutex> between(calling);
                for (const std::string& entry : hostNames(sandbox_.in("docs"))) {
                    EXPECT_EQ(entry, name) << "left behind in the tree";
                }
                const Result ls = stack_.nerix({"ls", "docs"});
                EXPECT_EQ(ls.status, 0) << ls;
                EXPECT_EQ(ls.out.find(".nerix-tmp."), std::string::npos) << ls.out;
                const Result cat = stack_.nerix({"cat", "docs", name});
                EXPECT_EQ(cat.status, 0) << cat.err;
                EXPECT_TRUE(whole(cat.out)) << "a client read " << cat.out.size() << " bytes";
            }
            pause.store(false);
        }
        stop.store(true);
        writer.join();
        reader.stop();
        EXPECT_EQ(reader.torn(), 0)
                << "of " << reader.reads() << " reads, the first " << reader.firstTorn();
        const std::optional<std::string> last = readOnce(target);
        EXPECT_TRUE(last && whole(*last));
        EXPECT_EQ(hostNames(sandbox_.in("docs")), std::vector<std::string>{name});
    }

    // What a write changes about a file: its inode (a replace) or its size.
    static std::pair<ino_t, off_t> identityOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? std::make_pair(st.st_ino, st.st_size)
                                               : std::make_pair(ino_t{0}, off_t{-1});
    }

    Sandbox sandbox_;
    Stack stack_{sandbox_.base()};
};

// The size promise holds for every valid path: the largest content travels
// to the longest directory path under the longest name and back, and more is
// refused as too large, never as a failed transaction.
TEST_F(StorageTest, LargestContentAtTheLongestPathAndNothingBeyond) {
    const std::string dir = longestDir();
    ASSERT_EQ(dir.size(), size_t{PATH_MAX - 1});
    const unique_fd dirFd = makeDirs(sandbox_.root(), dir);
    ASSERT_TRUE(dirFd.ok());
    const std::string name(NAME_MAX, 'n');
    const std::string largest(Nerix::kMaxFileSize, 'L');

    const Result put = stack_.nerix({"put", dir, name}, largest);
    ASSERT_EQ(put.status, 0) << put;
    EXPECT_EQ(sizeAt(dirFd.get(), name), static_cast<off_t>(largest.size()));
    const Result cat = stack_.nerix({"cat", dir, name});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == largest) << "content differs";

    const Result tooBig = stack_.nerix({"put", dir, "other"}, largest + "+");
    EXPECT_EQ(tooBig.status, 1) << tooBig;
    EXPECT_NE(tooBig.err.find(
                      "File too large (EFBIG): a file the service reads or writes holds at most " +
                      std::to_string(Nerix::kMaxFileSize) + " bytes\n"),
              std::string::npos)
            << tooBig;
    EXPECT_EQ(sizeAt(dirFd.get(), "other"), -1);

    // A full file takes no append: it would no longer be readable.
    const Result append = stack_.nerix({"put", "--append", dir, name}, "+");
    EXPECT_EQ(append.status, 1) << append;
    EXPECT_NE(append.err.find(
                      "File too large (EFBIG): a file the service reads or writes holds at most " +
                      std::to_string(Nerix::kMaxFileSize) + " bytes\n"),
              std::string::npos)
            << append;
    EXPECT_EQ(sizeAt(dirFd.get(), name), static_cast<off_t>(largest.size()));
    const Result again = stack_.nerix({"cat", dir, name});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == largest) << "content differs after the refused append";
}

// The service is killed again and again while a client keeps replacing one
// large file: the file is always whole, old or new content.
TEST_F(StorageTest, KilledDuringReplacingWritesLeavesNoPartialFileAndNoLeftover) {
    std::filesystem::create_directory(sandbox_.in("docs"));
    writeHostFile(sandbox_.in("docs/target"), "initial");
    // Two contents of different sizes, so a mix or a cut shows.
    const std::string contents[] = {std::string(Nerix::kMaxFileSize, 'a'),
                                    std::string(Nerix::kMaxFileSize / 2, 'b')};
    const std::string sources[] = {sandbox_.base() + "/a", sandbox_.base() + "/b"};
    for (int i = 0; i < 2; ++i) {
        writeHostFile(sources[i], contents[i]);
    }
    const std::string writerIo = sandbox_.base() + "/writer";
    killDuringWrites(
            "target",
            [&](const std::vector<std::string>& env, int i) {
                run({kClientProgram, "put", "docs", "target", sources[i % 2]}, env, writerIo);
            },
            [&](const std::string& content) {
                return content == "initial" || content == contents[0] || content == contents[1];
            });
}

// The same while a client keeps appending blocks to a file: every block is
// there whole or not at all, whenever the service dies.
TEST_F(StorageTest, KilledDuringAppendsLeavesEveryAppendWholeOrNotThere) {
    makeLog();
    killDuringWrites(
            "log",
            [&](const std::vector<std::string>& env, int) { appendBlock(env, sandbox_.base()); },
            wholeBlocks);
}

// Readers, on the host and through the service, see a file that a client
// appends to with its old content or its new, never an append in progress.
TEST_F(StorageTest, ReaderNeverSeesPartOfAConcurrentAppend) {
    constexpr int kAppends = 40;
    makeLog();
    HostReader hostReader(sandbox_.in("docs/log"), wholeBlocks);
    std::atomic<bool> stop{false};
    std::atomic<int> clientReads{0};
    std::atomic<int> clientTorn{0};
    std::thread clientReader([&, env = stack_.env()] {
        while (!stop.load()) {
            const Result cat =
                    run({kClientProgram, "cat", "docs", "log"}, env, sandbox_.base() + "/reader");
            ++clientReads;
            clientTorn += cat.status != 0 || !wholeBlocks(cat.out);
        }
    });
    const std::vector<std::string> env = stack_.env();
    for (int i = 0; i < kAppends; ++i) {
        appendBlock(env, sandbox_.base());
    }
    stop.store(true);
    clientReader.join();
    hostReader.stop();
    EXPECT_EQ(hostReader.torn(), 0) << "of " << hostReader.reads() << " reads on the host, the "
                                    << "first " << hostReader.firstTorn();
    EXPECT_EQ(clientTorn.load(), 0) << "of " << clientReads.load() << " reads through the service";
    const std::optional<std::string> last = readOnce(sandbox_.in("docs/log"));
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(wholeBlocks(*last));
    EXPECT_GT(last->size(), kInitial.size()) << "nothing was appended";
    EXPECT_EQ(hostNames(sandbox_.in("docs")), std::vector<std::string>{"log"});
}

// Unmounts (lazily) what a test mounted at `path` when it goes.
struct Unmount {
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    std::string path;
};

// On a filesystem with no room left an append fails with ENOSPC, and the
// file is exactly as it was: content, mode, owner and inode, and nothing else
// is left in its directory. Once there is room the same append succeeds.
TEST_F(StorageTest, AppendOnAFullFilesystemChangesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small filesystem takes root";
    }
    const std::string small = sandbox_.base() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // A mount namespace of this thread's own: the filesystem is seen by the
    // programs it starts from now on, and nowhere else.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m,mode=0755"), 0)
            << std::strerror(errno);
    const Unmount unmount{small};
    const std::string keep = small + "/keep.txt";
    writeHostFile(keep, "twelve bytes");
    ASSERT_EQ(::chmod(keep.c_str(), 0640), 0);
    ASSERT_EQ(::chown(keep.c_str(), 1234, 5678), 0);
    {
        const unique_fd filler(
                ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(filler.ok());
        const std::string chunk(64 * 1024, 'f');
        while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }
    ASSERT_TRUE(stack_.startService(small, "small"));
    const auto before = ::nerix::testing::snapshot(small);
    struct stat was {};
    ASSERT_EQ(::lstat(keep.c_str(), &was), 0);

    const std::string appended(600000, 'A');
    const Result full =
            stack_.nerix({"--instance", "small", "put", "--append", "", "keep.txt"}, appended);
    EXPECT_EQ(full.status, 1) << full;
    EXPECT_NE(full.err.find("No space left on device (ENOSPC)\n"), std::string::npos) << full;
    EXPECT_TRUE(::nerix::testing::snapshot(small) == before) << "the tree changed";
    struct stat is {};
    ASSERT_EQ(::lstat(keep.c_str(), &is), 0);
    EXPECT_EQ(is.st_ino, was.st_ino);
    EXPECT_EQ(is.st_uid, was.st_uid);
    EXPECT_EQ(is.st_gid, was.st_gid);

    ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
    const Result room =
            stack_.nerix({"--instance", "small", "put", "--append", "", "keep.txt"}, appended);
    EXPECT_EQ(room.status, 0) << room;
    EXPECT_TRUE(readHostFile(keep) == "twelve bytes" + appended) << "content differs";
    ASSERT_EQ(::lstat(keep.c_str(), &is), 0);
    EXPECT_EQ(is.st_mode & 07777, 0640u);
    EXPECT_EQ(is.st_uid, was.st_uid);
    EXPECT_EQ(is.st_gid, was.st_gid);
    EXPECT_EQ(hostNames(small), std::vector<std::string>{"keep.txt"});
}

// Temporary files a crash left with a name are removed when the next
// service starts on the tree.
TEST_F(StorageTest, ServiceRemovesLeftoversOfAnEarlierOneAtStart) {
    std::filesystem::create_directories(sandbox_.in("docs/sub"));
    const std::vector<std::string> leftovers = {".nerix-tmp.0000000000000001",
                                                "docs/sub/.nerix-tmp.00000000000000ff"};
    for (const std::string& rel : leftovers) {
        writeHostFile(sandbox_.in(rel), "left over");
    }
    writeHostFile(sandbox_.in("docs/sub/keep"), "keep");
    ASSERT_TRUE(stack_.startService(sandbox_.root(), "second"));
    for (const std::string& rel : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(sandbox_.in(rel))) << rel;
    }
    EXPECT_EQ(readHostFile(sandbox_.in("docs/sub/keep")), "keep");
    EXPECT_NE(stack_.service().stderrText().find("removed 2 leftover temporary files below "),
              std::string::npos)
            << stack_.service().stderrText();
}

}  // namespace
}  // namespace nerix::e2e

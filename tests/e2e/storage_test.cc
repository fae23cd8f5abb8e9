// What the service leaves in its tree, through a real service and client:
// the largest content at the longest path, appends that stay readable, and
// replacing writes cut short by the service's death.
#include <gtest/gtest.h>
#include <nerix/impl/Nerix.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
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

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

off_t sizeAt(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : -1;
}

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.startServiceManager());
        ASSERT_TRUE(stack_.startService(sandbox_.root()));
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
    EXPECT_NE(tooBig.err.find("File too large (EFBIG)\n"), std::string::npos) << tooBig;
    EXPECT_EQ(sizeAt(dirFd.get(), "other"), -1);

    // A full file takes no append: it would no longer be readable.
    const Result append = stack_.nerix({"put", "--append", dir, name}, "+");
    EXPECT_EQ(append.status, 1) << append;
    EXPECT_NE(append.err.find("File too large (EFBIG)\n"), std::string::npos) << append;
    EXPECT_EQ(sizeAt(dirFd.get(), name), static_cast<off_t>(largest.size()));
    const Result again = stack_.nerix({"cat", dir, name});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == largest) << "content differs after the refused append";
}

// The service is killed (SIGKILL, as by the out-of-memory killer) again and
// again while a client keeps replacing one large file. The file is always
// whole, old or new content; after each restart nothing else is there and
// a client sees nothing else.
TEST_F(StorageTest, KilledDuringReplacingWritesLeavesNoPartialFileAndNoLeftover) {
    constexpr int kKills = 20;
    const std::string target = sandbox_.in("docs/target");
    std::filesystem::create_directory(sandbox_.in("docs"));
    writeHostFile(target, "initial");
    // Two contents of different sizes, so a mix or a cut shows.
    const std::string contents[] = {std::string(Nerix::kMaxFileSize, 'a'),
                                    std::string(Nerix::kMaxFileSize / 2, 'b')};
    const std::string sources[] = {sandbox_.base() + "/a", sandbox_.base() + "/b"};
    for (int i = 0; i < 2; ++i) {
        writeHostFile(sources[i], contents[i]);
    }
    const auto whole = [&](const std::string& content) {
        return content == "initial" || content == contents[0] || content == contents[1];
    };

    const std::string writerIo = sandbox_.base() + "/writer";
    std::atomic<bool> stop{false};
    // A replace in progress names its content for a moment before the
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
            run({kClientProgram, "put", "docs", "target", sources[i % 2]}, env, writerIo);
        }
    });

    std::mt19937 random(15);
    std::uniform_int_distribution<int> delayMs(0, 40);
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Kill only once this service is replacing the file, at some moment
        // of a write.
        const ino_t before = inodeOf(target);
        const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
        while (inodeOf(target) == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(inodeOf(target), before) << "the service replaced nothing";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        stack_.service().signal(SIGKILL);
        ASSERT_EQ(stack_.service().wait(kRunTimeout), -SIGKILL);
        EXPECT_TRUE(whole(readHostFile(target))) << "a partial file after the kill";

        ASSERT_TRUE(stack_.startService(sandbox_.root()));
        pause.store(true);
        {
            std::lock_guard<std::mutex> between(calling);
            for (const std::string& name : hostNames(sandbox_.in("docs"))) {
                EXPECT_EQ(name, "target") << "left behind in the tree";
            }
            const Result ls = stack_.nerix({"ls", "docs"});
            EXPECT_EQ(ls.status, 0) << ls;
            EXPECT_EQ(ls.out.find(".nerix-tmp."), std::string::npos) << ls.out;
        }
        pause.store(false);
    }
    stop.store(true);
    writer.join();
    EXPECT_TRUE(whole(readHostFile(target)));
    EXPECT_EQ(hostNames(sandbox_.in("docs")), std::vector<std::string>{"target"});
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

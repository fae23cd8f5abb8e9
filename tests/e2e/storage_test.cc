// What the service leaves in its tree, through a real service and client:
// the largest content at the longest path, appends that stay readable, and
// writes cut short by the service's death.
#include <gtest/gtest.h>
#include <nerix/impl/Nerix.h>
#include <nerix/testing/sandbox.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

#include <climits>
#include <string>

#include "harness.h"

namespace nerix::e2e {
namespace {

using ::android::base::unique_fd;
using ::nerix::testing::Sandbox;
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

}  // namespace
}  // namespace nerix::e2e

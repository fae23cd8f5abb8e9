/*
 * Checks the native handle functions against real descriptors: count limits, cloning, clean-up
 * after a failed clone and rejection of bad handles. HandlePtr frees only a handle's memory, so
 * each test closes its descriptors itself or leaves them to a unique_fd.
 */
#include <cutils/native_handle.h>

#include <android-base/unique_fd.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using android::base::unique_fd;

struct HandleDeleter {
    void operator()(native_handle_t* h) const { native_handle_delete(h); }
};
using HandlePtr = std::unique_ptr<native_handle_t, HandleDeleter>;

// The total includes ".", ".." and the descriptor opendir itself uses. These add the same amount
// each time, so only the difference between two counts means anything.
int openFdCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Tries both ends of each range: 0 and 1024 pass, -1 and 1025 fail, with the other count kept
// valid so that one value alone decides.
TEST(NativeHandleTest, CreateChecksCountsAndInitialises) {
    struct Case {
        int numFds;
        int numInts;
        bool ok;
    } cases[] = {
            {0, 0, true},   {2, 3, true},     {1024, 1024, true}, {-1, 0, false},
            {0, -1, false}, {1025, 0, false}, {0, 1025, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.numFds << " fds, " << c.numInts << " ints");
        HandlePtr h(native_handle_create(c.numFds, c.numInts));
        if (!c.ok) {
            EXPECT_EQ(nullptr, h);
            continue;
        }
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(static_cast<int>(sizeof(native_handle_t)), h->version);
        EXPECT_EQ(c.numFds, h->numFds);
        EXPECT_EQ(c.numInts, h->numInts);
        for (int i = 0; i < c.numFds; ++i) {
            ASSERT_EQ(-1, h->data[i]);
        }
        for (int i = 0; i < c.numInts; ++i) {
            // Ints start right after the fds: with 2 fds and 3 ints they are data[2] to data[4].
            ASSERT_EQ(0, h->data[c.numFds + i]);
        }
    }
}

TEST(NativeHandleTest, CloneDupsFdsAndCopiesInts) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    HandlePtr original(native_handle_create(2, 2));
    ASSERT_NE(nullptr, original);
    original->data[0] = ends[0];
    original->data[1] = ends[1];
    original->data[2] = 7;
    original->data[3] = -9;

    HandlePtr copy(native_handle_clone(original.get()));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(2, copy->numFds);
    EXPECT_EQ(2, copy->numInts);
    EXPECT_EQ(7, copy->data[2]);
    EXPECT_EQ(-9, copy->data[3]);
    for (int i = 0; i < 2; ++i) {
        // A dup has a new number but refers to the same open pipe, hence different fds with equal
        // inodes.
        EXPECT_NE(original->data[i], copy->data[i]);
        struct stat a, b;
        ASSERT_EQ(0, fstat(original->data[i], &a));
        ASSERT_EQ(0, fstat(copy->data[i], &b));
        EXPECT_EQ(a.st_ino, b.st_ino);
    }

    // Closing the originals first proves that the clone's descriptors do not depend on them.
    EXPECT_EQ(0, native_handle_close(original.get()));
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_FALSE(isOpen(ends[1]));
    // The clone's fds are the same pipe and still open.
    ASSERT_EQ(1, write(copy->data[1], "x", 1));
    char c = 0;
    ASSERT_EQ(1, read(copy->data[0], &c, 1));
    EXPECT_EQ('x', c);
    EXPECT_EQ(0, native_handle_close(copy.get()));
}

TEST(NativeHandleTest, CloneKeepsUnsetFdsUnset) {
    HandlePtr original(native_handle_create(1, 0));
    ASSERT_NE(nullptr, original);
    HandlePtr copy(native_handle_clone(original.get()));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(-1, copy->data[0]);
}

// The first fd dups and the second fails because its number is closed, so clone has one dup to
// undo.
TEST(NativeHandleTest, FailedCloneLeaksNothing) {
    unique_fd good(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(good.ok());
    // Far above the numbers that clone's own dups will take.
    int closedFd = fcntl(good.get(), F_DUPFD_CLOEXEC, 1000);
    ASSERT_GE(closedFd, 1000);
    close(closedFd);
    HandlePtr original(native_handle_create(2, 0));
    // The handle only borrows this fd; good still closes it, and HandleDeleter does not.
    original->data[0] = good.get();
    original->data[1] = closedFd;
    // Counted after the setup, so a dup left behind by clone is the only thing that could raise
    // the second count.
    const int before = openFdCount();
    EXPECT_EQ(nullptr, native_handle_clone(original.get()));
    EXPECT_EQ(before, openFdCount());
}

TEST(NativeHandleTest, BadHandlesAreRejected) {
    EXPECT_EQ(0, native_handle_delete(nullptr));
    EXPECT_EQ(0, native_handle_close(nullptr));
    EXPECT_EQ(nullptr, native_handle_clone(nullptr));
    HandlePtr h(native_handle_create(0, 1));
    ASSERT_NE(nullptr, h);
    h->version = 1;
    EXPECT_EQ(-EINVAL, native_handle_close(h.get()));
    EXPECT_EQ(nullptr, native_handle_clone(h.get()));
    // A rejected delete frees nothing, which is why h can be used again below.
    EXPECT_EQ(-EINVAL, native_handle_delete(h.get()));
    // With the version valid again, the negative count alone must cause the rejection.
    h->version = sizeof(native_handle_t);
    h->numFds = -4;
    EXPECT_EQ(-EINVAL, native_handle_close(h.get()));
    h->numFds = 0;
    // The fields are valid again, so delete really frees the block; release() keeps HandlePtr from
    // freeing it a second time.
    EXPECT_EQ(0, native_handle_delete(h.release()));
}

}  // namespace

#include "bench/counters.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerix::bench {
namespace {

// Hands `p` to code the compiler cannot see into, so that an optimised build
// cannot prove the allocation unused and drop it together with its release.
template <typename T>
T* escape(T* p) {
    // An empty instruction that takes the pointer as input and claims to touch memory, so the
    // compiler must assume the block is used.
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

TEST(CountersTest, EveryAllocationFunctionCountsOnceOnTheCallingThread) {
    const uint64_t before = threadAllocations();
    // Two allocations: 100 characters are too long for the string's internal buffer.
    auto object = std::make_unique<std::string>(100, 'x');  // the object and its characters
    escape(object.get());
    void* m = escape(std::malloc(16));
    void* c = escape(std::calloc(2, 8));
    // Replaces the old m, so only the new pointer is freed later.
    m = escape(std::realloc(m, 4096));
    void* aligned = escape(std::aligned_alloc(64, 64));
    void* posix = nullptr;
    ASSERT_EQ(posix_memalign(&posix, 64, 64), 0);
    escape(posix);
    auto* overAligned = escape(new (std::align_val_t{128}) char[16]);
    // Two from the string, then one each from malloc, calloc, realloc, aligned_alloc,
    // posix_memalign and the aligned new: 2 + 6 = 8.
    EXPECT_EQ(threadAllocations() - before, 8u);
    ::operator delete[](overAligned, std::align_val_t{128});
    std::free(posix);
    std::free(aligned);
    std::free(c);
    std::free(m);
    object.reset();
    EXPECT_EQ(threadAllocations() - before, 8u) << "releases are not counted";
}

TEST(CountersTest, OtherThreadsCountInTheProcessTotalOnly) {
    const uint64_t threadBefore = threadAllocations();
    const uint64_t processBefore = processAllocations();
    std::thread worker([] {
        for (int i = 0; i < 50; ++i) {
            std::free(escape(std::malloc(32)));
        }
    });
    // The join must precede the reading: it makes all 50 of the worker's counts visible here.
    worker.join();
    // std::thread allocates its state on this thread.
    EXPECT_LE(threadAllocations() - threadBefore, 2u);
    // A lower bound, because starting the thread may allocate too.
    EXPECT_GE(processAllocations() - processBefore, 50u);
}

TEST(CountersTest, SocketBytesCountedPerDirection) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char out[300] = {};
    char in[300];
    const uint64_t sentBefore = threadBytesSent();
    const uint64_t receivedBefore = threadBytesReceived();
    iovec outVec{out, sizeof(out)};
    msghdr send{};
    send.msg_iov = &outVec;
    send.msg_iovlen = 1;
    ASSERT_EQ(sendmsg(pair[0], &send, 0), 300);
    // Takes only 120 of the 300 bytes sent, so a mix-up of the two directions would show.
    iovec inVec{in, 120};
    msghdr receive{};
    receive.msg_iov = &inVec;
    receive.msg_iovlen = 1;
    ASSERT_EQ(recvmsg(pair[1], &receive, 0), 120);
    EXPECT_EQ(threadBytesSent() - sentBefore, 300u);
    EXPECT_EQ(threadBytesReceived() - receivedBefore, 120u);
    // A failed call moves nothing.
    close(pair[1]);
    // Descriptor -1 makes the call return -1, which must leave the byte count at 120.
    EXPECT_LT(recvmsg(-1, &receive, 0), 0);
    EXPECT_EQ(threadBytesReceived() - receivedBefore, 120u);
    close(pair[0]);
}

// A profile leaves out the self cost of the functions kCountingWrappers
// names, taken to be this file's: each must be defined in the program itself
// (which exports them), not found in libc.
TEST(CountersTest, EveryListedWrapperIsTheProgramsOwn) {
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&processCounts), &self), 0);
    for (const char* name : kCountingWrappers) {
        void* symbol = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(symbol, nullptr) << name;
        Dl_info where{};
        ASSERT_NE(dladdr(symbol, &where), 0) << name;
        EXPECT_STREQ(where.dli_fname, self.dli_fname) << name;
        EXPECT_STREQ(where.dli_sname, name);
    }
}

// A profiler's parts are numbered by the marks: the count of a reading must
// be the number of marks up to and including it, whoever marked.
TEST(CountersTest, EachReadingOfTheCountsIsOneProfileMark) {
    const uint64_t first = processCounts().profileMarks;
    EXPECT_GT(first, 0u);
    markProfile();
    std::thread([] { markProfile(); }).join();
    EXPECT_EQ(processCounts().profileMarks, first + 3);
    EXPECT_EQ(processCounts().profileMarks, first + 4);
}

}  // namespace
}  // namespace nerix::bench

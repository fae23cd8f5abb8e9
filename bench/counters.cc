#include "bench/counters.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace nerix::bench {
namespace {

// One cache line per thread: a thread writes only its own, so counting adds
// no sharing between threads; the sum is read from all of them.
struct alignas(64) ThreadCounters {
    std::atomic<uint64_t> allocations{0};
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
};

constexpr size_t kThreadSlots = 1024;
ThreadCounters gSlots[kThreadSlots];
std::atomic<size_t> gSlotsTaken{0};
// Shared by the threads past kThreadSlots, which therefore add atomically.
ThreadCounters gOverflow;

thread_local ThreadCounters* tCounters = nullptr;

ThreadCounters& counters() {
    if (tCounters == nullptr) {
        const size_t slot = gSlotsTaken.fetch_add(1, std::memory_order_relaxed);
        tCounters = slot < kThreadSlots ? &gSlots[slot] : &gOverflow;
    }
    return *tCounters;
}

void countAllocation() {
    ThreadCounters& c = counters();
    if (&c == &gOverflow) {
        c.allocations.fetch_add(1, std::memory_order_relaxed);
    } else {
        c.allocations.store(c.allocations.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
    }
}

bool validAlignment(size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

void* allocateOrThrow(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
    countAllocation();
    void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

uint64_t threadAllocations() {
    return counters().allocations.load(std::memory_order_relaxed);
}

uint64_t processAllocations() {
    const size_t taken = std::min(gSlotsTaken.load(std::memory_order_relaxed), kThreadSlots);
    uint64_t sum = gOverflow.allocations.load(std::memory_order_relaxed);
    for (size_t i = 0; i < taken; ++i) {
        sum += gSlots[i].allocations.load(std::memory_order_relaxed);
    }
    return sum;
}

uint64_t threadBytesSent() {
    return counters().bytesSent;
}

uint64_t threadBytesReceived() {
    return counters().bytesReceived;
}

}  // namespace nerix::bench

using nerix::bench::countAllocation;

extern "C" {

void* malloc(size_t size) {
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    countAllocation();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (!nerix::bench::validAlignment(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    const ssize_t n = syscall(SYS_sendmsg, fd, message, flags);
    if (n > 0) {
        nerix::bench::counters().bytesSent += static_cast<uint64_t>(n);
    }
    return n;
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    const ssize_t n = syscall(SYS_recvmsg, fd, message, flags);
    if (n > 0) {
        nerix::bench::counters().bytesReceived += static_cast<uint64_t>(n);
    }
    return n;
}

}  // extern "C"

void* operator new(size_t size) {
    return nerix::bench::allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return nerix::bench::allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return nerix::bench::allocateAlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return nerix::bench::allocateAlignedOrThrow(size, alignment);
}
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, size_t, std::align_val_t) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept {
    std::free(pointer);
}

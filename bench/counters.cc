#include "bench/counters.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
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
    // Atomic because sumOverThreads reads these while their owners may still be counting.
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> syscalls{0};
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
};

constexpr size_t kThreadSlots = 1024;
// Static storage that needs no run-time constructor, so allocations made before main can already
// be counted. Taking a slot allocates nothing, which matters because malloc itself gets here.
ThreadCounters gSlots[kThreadSlots];
std::atomic<size_t> gSlotsTaken{0};
// Shared by the threads past kThreadSlots, which therefore add atomically.
ThreadCounters gOverflow;

thread_local ThreadCounters* tCounters = nullptr;

// Assigns a slot on the thread's first counted event or query. Slots are never handed back, so a
// finished thread's counts stay in the process totals.
ThreadCounters& counters() {
    if (tCounters == nullptr) {
        // The index keeps rising past the table: the 1025th thread gets 1024 and uses gOverflow.
        const size_t slot = gSlotsTaken.fetch_add(1, std::memory_order_relaxed);
        tCounters = slot < kThreadSlots ? &gSlots[slot] : &gOverflow;
    }
    return *tCounters;
}

// Only the owning thread writes a slot, so a plain load and store will do;
// the shared overflow slot needs the atomic add.
void increment(std::atomic<uint64_t> ThreadCounters::*counter) {
    ThreadCounters& c = counters();
    std::atomic<uint64_t>& value = c.*counter;
    if (&c == &gOverflow) {
        value.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Not an atomic read-modify-write, which is enough with a single writer. Two writers could
        // both read 7 and both store 8, losing one event.
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void countAllocation() {
    increment(&ThreadCounters::allocations);
}

void countSyscall() {
    increment(&ThreadCounters::syscalls);
}

uint64_t sumOverThreads(std::atomic<uint64_t> ThreadCounters::*counter) {
    // gSlotsTaken can exceed the table size, so it is clamped: after 1030 threads the loop reads
    // 1024 slots, and gOverflow holds the other six threads' counts.
    const size_t taken = std::min(gSlotsTaken.load(std::memory_order_relaxed), kThreadSlots);
    uint64_t sum = (gOverflow.*counter).load(std::memory_order_relaxed);
    for (size_t i = 0; i < taken; ++i) {
        sum += (gSlots[i].*counter).load(std::memory_order_relaxed);
    }
    // Other threads may count during the loop, so the sum is exact only for threads that are idle
    // or already joined.
    return sum;
}

// The definition the replaced function stands in front of (libc's).
template <typename Function>
Function nextDefinition(const char* name) {
    // RTLD_NEXT searches the objects after this one in lookup order; a plain lookup by name could
    // return the replacement itself and recurse.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Opened before main, so that every thread the process starts inherits it.
int openInstructionCounter() {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.inherit = 1;
    // Measures the calling thread (pid 0) on whichever CPU it runs (-1), outside any event group
    // (-1). A negative result is kept and later reported as kNoInstructions.
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

const int gInstructionCounter = openInstructionCounter();

uint64_t instructionsSoFar() {
    uint64_t value = 0;
    // A raw read, so that sampling the counter does not raise the system-call count.
    if (gInstructionCounter < 0 ||
        syscall(SYS_read, gInstructionCounter, &value, sizeof(value)) != sizeof(value)) {
        return kNoInstructions;
    }
    return value;
}

// Whole transfers with the system calls themselves, which are not counted.
bool transferAll(long call, int fd, char* data, size_t size) {
    while (size > 0) {
        const long n = syscall(call, fd, data, size);
        // Interrupted before moving anything: the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed its end. Even if part of the data has moved, the transfer
        // counts as failed.
        if (n <= 0) {
            return false;
        }
        // A stream may move less than asked: after 10 of 24 bytes, the next round asks for the
        // remaining 14.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool validAlignment(size_t alignment) {
    // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and is
    // refused.
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

void* allocateOrThrow(size_t size) {
    // Counted inside the malloc below, so counting here too would double it. Asking for at least
    // one byte makes a null result always mean failure.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
    // __libc_memalign bypasses the replacements, so this path has to count for itself.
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
    return sumOverThreads(&ThreadCounters::allocations);
}

namespace {

std::atomic<uint64_t> gProfileMarks{0};

}  // namespace

// Out of line and with a side effect the compiler cannot see through, so
// that every call enters it and a profiler can stop there.
__attribute__((noinline)) void markProfile() {
    gProfileMarks.fetch_add(1, std::memory_order_relaxed);
    asm volatile("" ::: "memory");
}

ProcessCounts processCounts() {
    markProfile();
    ProcessCounts counts;
    counts.profileMarks = gProfileMarks.load(std::memory_order_relaxed);
    counts.instructions = instructionsSoFar();
    counts.syscalls = sumOverThreads(&ThreadCounters::syscalls);
    counts.allocations = processAllocations();
    return counts;
}

bool writeCounts(int fd) {
    ProcessCounts counts = processCounts();
    // Sends the struct's raw bytes, so both processes must agree on the layout of ProcessCounts.
    return transferAll(SYS_write, fd, reinterpret_cast<char*>(&counts), sizeof(counts));
}

// Sends one byte and waits for one full ProcessCounts. On false, *out may be partly overwritten
// and must not be used.
bool askCounts(int fd, ProcessCounts* out) {
    char ask = 'c';
    return transferAll(SYS_write, fd, &ask, 1) &&
           transferAll(SYS_read, fd, reinterpret_cast<char*>(out), sizeof(*out));
}

uint64_t threadBytesSent() {
    return counters().bytesSent;
}

uint64_t threadBytesReceived() {
    return counters().bytesReceived;
}

}  // namespace nerix::bench

using nerix::bench::countAllocation;
using nerix::bench::countSyscall;
using nerix::bench::nextDefinition;

extern "C" {

void* malloc(size_t size) {
    countAllocation();
    // Calls glibc's entry point by name instead of looking it up: dlsym may allocate, which would
    // lead back into malloc.
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    // Counts one per call, even when the block is resized in place.
    countAllocation();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    // One release serves all the allocators here, the aligned ones included, since their blocks
    // come from glibc's heap.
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
    // Both conditions are needed: with 8-byte pointers, 4 is a power of two but too small, and 24
    // is a multiple of 8 but no power of two. Refused calls are not counted.
    if (!nerix::bench::validAlignment(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    // Errors are returned as the result, and *out is left as it was.
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    // Looked up on the first call and kept, so later calls skip dlsym.
    static const auto next = nextDefinition<decltype(&sendmsg)>("sendmsg");
    // Counted before forwarding, so failed calls count as well.
    countSyscall();
    const ssize_t n = next(fd, message, flags);
    // Adds what was really moved, which may be less than requested; -1 must not reach the unsigned
    // cast.
    if (n > 0) {
        nerix::bench::counters().bytesSent += static_cast<uint64_t>(n);
    }
    return n;
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    static const auto next = nextDefinition<decltype(&recvmsg)>("recvmsg");
    countSyscall();
    const ssize_t n = next(fd, message, flags);
    if (n > 0) {
        nerix::bench::counters().bytesReceived += static_cast<uint64_t>(n);
    }
    return n;
}

// The other wrappers only count: a forwarder per function, with the
// function's own signature.
#define NERIX_COUNT_CALLS(result, name, params, args)                    \
    result name params {                                                 \
        static const auto next = nextDefinition<decltype(&name)>(#name); \
        countSyscall();                                                  \
        return next args;                                                \
    }

// The parentheses carry a whole parameter list through the macro as one argument. The second list
// must repeat the names in the same order.
NERIX_COUNT_CALLS(ssize_t, send, (int fd, const void* data, size_t size, int flags),
                  (fd, data, size, flags))
NERIX_COUNT_CALLS(ssize_t, recv, (int fd, void* data, size_t size, int flags),
                  (fd, data, size, flags))
NERIX_COUNT_CALLS(ssize_t, read, (int fd, void* data, size_t size), (fd, data, size))
NERIX_COUNT_CALLS(ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size))
NERIX_COUNT_CALLS(int, poll, (struct pollfd * fds, nfds_t count, int timeout),
                  (fds, count, timeout))
NERIX_COUNT_CALLS(int, ppoll,
                  (struct pollfd * fds, nfds_t count, const struct timespec* timeout,
                   const sigset_t* mask),
                  (fds, count, timeout, mask))
NERIX_COUNT_CALLS(int, epoll_wait, (int fd, struct epoll_event* events, int count, int timeout),
                  (fd, events, count, timeout))
NERIX_COUNT_CALLS(int, epoll_pwait,
                  (int fd, struct epoll_event* events, int count, int timeout,
                   const sigset_t* mask),
                  (fd, events, count, timeout, mask))
NERIX_COUNT_CALLS(pid_t, getpid, (), ())
NERIX_COUNT_CALLS(uid_t, geteuid, (), ())
NERIX_COUNT_CALLS(int, pthread_cond_wait, (pthread_cond_t * cond, pthread_mutex_t* mutex),
                  (cond, mutex))
NERIX_COUNT_CALLS(int, pthread_cond_timedwait,
                  (pthread_cond_t * cond, pthread_mutex_t* mutex, const struct timespec* at),
                  (cond, mutex, at))
NERIX_COUNT_CALLS(int, pthread_cond_clockwait,
                  (pthread_cond_t * cond, pthread_mutex_t* mutex, clockid_t clock,
                   const struct timespec* at),
                  (cond, mutex, clock, at))
NERIX_COUNT_CALLS(int, pthread_cond_signal, (pthread_cond_t * cond), (cond))
NERIX_COUNT_CALLS(int, pthread_cond_broadcast, (pthread_cond_t * cond), (cond))

#undef NERIX_COUNT_CALLS

// The runtime sleeps on and wakes a shared region's ready word through
// syscall(SYS_futex, ...); the other calls made this way (ours above among
// them) are not counted. Six arguments are what the kernel takes at most.
long syscall(long number, ...) {
    static const auto next = nextDefinition<long (*)(long, ...)>("syscall");
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_futex) {
        countSyscall();
    }
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"

void* operator new(size_t size) {
    return nerix::bench::allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return nerix::bench::allocateOrThrow(size);
}
// Returns null on failure where the plain form throws; malloc does the counting.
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
// This and the other delete forms end in free, which needs neither size nor alignment to find the
// block.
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

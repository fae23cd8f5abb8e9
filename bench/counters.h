#pragma once

// What a benchmark counts besides time. Linking counters.cc into a program
// replaces its global operator new/delete, the malloc family and the
// system-call wrappers the runtime uses with counting versions, so every heap
// allocation, every socket byte and every such system call of the process is
// seen, including those made inside the libraries.

#include <cstdint>

namespace nerix::bench {

// Heap allocations (operator new, malloc, calloc, realloc, the aligned
// forms) made so far by the calling thread.
uint64_t threadAllocations();
// The same, summed over every thread the process has had.
uint64_t processAllocations();

// Bytes the calling thread has moved through sendmsg and recvmsg.
uint64_t threadBytesSent();
uint64_t threadBytesReceived();

// What the whole process has done so far, summed over every thread it has
// had. Counts are cumulative: a benchmark takes the difference around the
// calls it measures.
struct ProcessCounts {
    // User-space instructions, from the CPU's counter (opened when the
    // program starts, so it covers every thread); kNoInstructions when the
    // machine does not offer one (virtual machines often do not).
    uint64_t instructions = 0;
    // Calls of sendmsg, recvmsg, send, recv, read, write, poll, ppoll,
    // epoll_wait, epoll_pwait, getpid and geteuid, and of the
    // condition-variable waits and wakes (pthread_cond_*), each of which may
    // enter the kernel through futex: one each.
    uint64_t syscalls = 0;
    uint64_t allocations = 0;
    // How many times the process has marked its profile (below), this
    // reading included.
    uint64_t profileMarks = 0;
};
constexpr uint64_t kNoInstructions = UINT64_MAX;
// Reads the counts; marks the process's profile first (markProfile).
ProcessCounts processCounts();

// Does nothing but count itself. A profiler told to dump its figures each
// time this function is entered (callgrind's --dump-before, scripts/bench)
// writes as its part N what the process did between mark N-1 and mark N, so
// every reading of the counts is also a boundary in the profile.
void markProfile();

// The functions that counters.cc puts in front of libc's: the runtime would
// call libc's directly, so their own instructions are the counting's cost
// and not the program's. (The replacement operator new and delete stand in
// for the C++ library's, which would do the same work, and are not listed.)
inline constexpr const char* kCountingWrappers[] = {
        "malloc",
        "calloc",
        "realloc",
        "free",
        "memalign",
        "aligned_alloc",
        "posix_memalign",
        "sendmsg",
        "recvmsg",
        "send",
        "recv",
        "read",
        "write",
        "poll",
        "ppoll",
        "epoll_wait",
        "epoll_pwait",
        "getpid",
        "geteuid",
        "pthread_cond_wait",
        "pthread_cond_timedwait",
        "pthread_cond_clockwait",
        "pthread_cond_signal",
        "pthread_cond_broadcast",
        "syscall",
};

// The counts of a peer process over a stream socket: the peer answers each
// byte it receives with writeCounts, the benchmark asks with askCounts. Both
// use the system calls directly, so the exchange counts on neither side.
bool writeCounts(int fd);
bool askCounts(int fd, ProcessCounts* out);

}  // namespace nerix::bench

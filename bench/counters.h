#pragma once

// What a benchmark counts besides time. Linking counters.cc into a program
// replaces its global operator new/delete, the malloc family, sendmsg and
// recvmsg with counting versions, so every heap allocation and every socket
// byte of the process is seen, including those made inside the libraries.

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

}  // namespace nerix::bench

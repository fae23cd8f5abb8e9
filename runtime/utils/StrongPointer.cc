// Detects whether an address lies on the calling thread's stack, and ends the process with a
// message when sp is given such an object.
#define LOG_TAG "StrongPointer"

#include <utils/StrongPointer.h>

#include <log/log.h>
#include <pthread.h>

#include <cstdint>

namespace android {

namespace details {

namespace {

struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

StackBounds currentStackBounds() {
    StackBounds bounds;
    pthread_attr_t attr;
    // On failure both bounds stay 0, so isOnCurrentStack() answers false for every address.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bounds;
    }
    void* address = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        bounds.low = reinterpret_cast<uintptr_t>(address);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

}  // namespace

bool isOnCurrentStack(const void* p) {
    // Computed once per thread, on its first call, because each thread has its own stack. The high
    // end is exclusive.
    thread_local const StackBounds bounds = currentStackBounds();
    auto address = reinterpret_cast<uintptr_t>(p);
    return address >= bounds.low && address < bounds.high;
}

}  // namespace details

void sp_report_stack_pointer() {
    LOG_ALWAYS_FATAL(
            "sp<> constructed from a pointer to an object on the stack: objects managed by sp "
            "must live on the heap");
}

}  // namespace android

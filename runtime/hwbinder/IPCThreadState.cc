#include <hwbinder/IPCThreadState.h>

#include <unistd.h>

#include "ThreadPool.h"

namespace android {
namespace hardware {

IPCThreadState* IPCThreadState::self() {
    // Looked up on every call a binder thread serves: initial-exec, so that
    // it is an offset from the thread pointer rather than a call into the
    // dynamic linker (this library is loaded with the program, or early
    // enough that the loader's reserve of static TLS holds its few bytes).
    __attribute__((tls_model("initial-exec"))) thread_local IPCThreadState state;
    return &state;
}

pid_t IPCThreadState::getCallingPid() const {
    return mHasCaller ? mCallingPid : getpid();
}

uid_t IPCThreadState::getCallingUid() const {
    // A peer's uid comes from its connection's credentials, which carry the
    // effective uid; this process answers the same way.
    return mHasCaller ? mCallingUid : geteuid();
}

void IPCThreadState::joinThreadPool(bool isMain) {
    details::binderThreadPool().join();
}

void IPCThreadState::stopProcess() {
    details::binderThreadPool().stop();
}

}  // namespace hardware
}  // namespace android

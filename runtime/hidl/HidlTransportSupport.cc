/*
 * Forwards thread pool setup to this process's ProcessState and lends the calling thread to the
 * pool through its own IPCThreadState.
 */
#include <hidl/HidlTransportSupport.h>

#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>

namespace android {
namespace hardware {

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    return ProcessState::self()->setThreadPoolConfiguration(maxThreads, callerWillJoin);
}

void joinRpcThreadpool() {
    IPCThreadState::self()->joinThreadPool();
}

}  // namespace hardware
}  // namespace android

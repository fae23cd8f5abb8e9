#include <hwbinder/ProcessState.h>

#include "SocketRuntime.h"
#include "ThreadPool.h"

namespace android {
namespace hardware {

namespace details {

BinderThreadPool& binderThreadPool() {
    // Never destroyed: at exit its threads may still be running transactions,
    // and joining them from a static destructor could wait forever.
    static BinderThreadPool* const pool = new BinderThreadPool;
    return *pool;
}

std::vector<std::pair<pid_t, size_t>> acceptedConnectionsByPeer() {
    return SocketRuntime::self().acceptedConnectionsByPeer();
}

size_t binderThreadCount() {
    return binderThreadPool().threadCount() + SocketRuntime::self().servingThreadCount();
}

}  // namespace details

sp<ProcessState> ProcessState::self() {
    // Never destroyed, for the same reason as the pool it stands for.
    static sp<ProcessState>* const instance = new sp<ProcessState>(new ProcessState);
    return *instance;
}

ProcessState::ProcessState() = default;

void ProcessState::startThreadPool() {
    details::binderThreadPool().start();
}

status_t ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool) {
    return details::binderThreadPool().configure(maxThreads, callerJoinsPool);
}

size_t ProcessState::getMaxThreads() const {
    return details::binderThreadPool().maxThreads();
}

}  // namespace hardware
}  // namespace android

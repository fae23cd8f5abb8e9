#pragma once

#include <hwbinder/IBinder.h>
#include <utils/RefBase.h>

#include <cstddef>

namespace android {
namespace hardware {

// The process's binder state: its thread pool of binder threads, which run
// incoming transactions.
class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();

    // Starts the pool's first thread; later calls do nothing.
    void startThreadPool();
    // At most maxThreads threads run incoming transactions at once; when
    // callerJoinsPool, the caller's thread (joinThreadPool) is one of them.
    // Must come before startThreadPool; answers INVALID_OPERATION after.
    status_t setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool);
    size_t getMaxThreads() const;

    // The service manager program's object, or null when none is listening.
    sp<IBinder> getContextObject();
    // Serves `object` as the service manager, on the service manager socket.
    status_t becomeContextManager(const sp<IBinder>& object);

  private:
    ProcessState();
    friend class sp<ProcessState>;
};

}  // namespace hardware
}  // namespace android

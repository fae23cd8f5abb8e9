#pragma once

#include <hwbinder/IBinder.h>
#include <utils/RefBase.h>

#include <sys/types.h>

#include <cstddef>
#include <utility>
#include <vector>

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
    [[nodiscard]] status_t setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool);
    size_t getMaxThreads() const;

    // The service manager program's object, or null when none is listening.
    sp<IBinder> getContextObject();
    // Serves `object` as the service manager, on the service manager socket.
    [[nodiscard]] status_t becomeContextManager(const sp<IBinder>& object);

  private:
    ProcessState();
    friend class sp<ProcessState>;
};

namespace details {

// How long a call to another process may wait for it in all (to connect,
// for a new connection's HELLO, to send, for the answer); <= 0 sets none,
// the default. The start value comes from NERIX_CALL_TIMEOUT_MS. A call that
// takes longer fails with TIMED_OUT and closes the connection it used; the
// peer is not taken for dead.
void setCallTimeoutMillis(int timeoutMillis);
// The call timeout in force; 0 when none is set.
int callTimeoutMillis();
// While it lives, the calling thread's calls wait at most `timeoutMillis`
// (at least 1) in all, whatever the call timeout: a lookup that makes several
// calls gives each what is left of its one deadline.
class ScopedCallTimeout {
  public:
    explicit ScopedCallTimeout(int timeoutMillis);
    ~ScopedCallTimeout();
    ScopedCallTimeout(const ScopedCallTimeout&) = delete;
    ScopedCallTimeout& operator=(const ScopedCallTimeout&) = delete;

  private:
    const int mOuter;
};
// Without a call timeout, how long a call waits to connect, for a new
// connection's HELLO and to send (for the answer without limit, as a
// device's binder does); the transport's one default bound on a wait.
constexpr int kDefaultWaitMillis = 10000;

// For a service's state dump: the connections other processes have open with
// this one, as (peer pid, count) sorted by pid.
std::vector<std::pair<pid_t, size_t>> acceptedConnectionsByPeer();
// The threads this process runs that serve incoming transactions.
size_t binderThreadCount();

}  // namespace details

}  // namespace hardware
}  // namespace android

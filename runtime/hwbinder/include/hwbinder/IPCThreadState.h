#pragma once

#include <sys/types.h>

namespace android {
namespace hardware {

// Per-thread binder state: who is calling the transaction this thread runs.
class IPCThreadState {
  public:
    static IPCThreadState* self();

    // The calling process, from the connection's peer credentials while this
    // thread runs a transaction from a peer; this process otherwise.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    // Makes this thread a binder thread; returns only when the process is
    // told to stop serving (see stopProcess).
    void joinThreadPool(bool isMain = true);
    // Ends joinThreadPool in every thread of the process.
    void stopProcess();

    // Set by the transport around the transaction it runs (every call a
    // binder thread serves: inline).
    void setCallingIdentity(pid_t pid, uid_t uid) {
        mCallingPid = pid;
        mCallingUid = uid;
        mHasCaller = true;
    }
    void clearCallingIdentity() { mHasCaller = false; }
    // Whether a transport has set an identity on this thread: one that runs
    // a call on a thread already serving another keeps the outer identity
    // and puts it back afterwards.
    bool hasCallingIdentity() const { return mHasCaller; }

  private:
    // Constant, so that a thread's state needs no initialization of its own
    // on first use.
    constexpr IPCThreadState() = default;
    pid_t mCallingPid = 0;
    uid_t mCallingUid = 0;
    bool mHasCaller = false;
};

}  // namespace hardware
}  // namespace android

#define LOG_TAG "hwbinder"

#include <hwbinder/Binder.h>

#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <stdio.h>
#include <utils/Errors.h>

#include <chrono>
#include <utility>

#include "AttachedObjects.h"
#include "CallRecorder.h"

namespace android {
namespace hardware {

namespace {

// Every call a local object answers goes through transact(): the one place
// that sees the code, the caller and the outcome of all of them. The check of
// the level is all a call pays while verbose logging is off.
class CallLog {
  public:
    // The level is read once per call, so finish() reports only calls whose start time was taken,
    // even if the level changes in between.
    CallLog() : mOn(__android_log_get_minimum_priority() <= ANDROID_LOG_VERBOSE) {
        if (mOn) {
            mStart = std::chrono::steady_clock::now();
        }
    }

    [[nodiscard]] status_t finish(const BHwBinder& binder, uint32_t code, uint32_t flags,
                                  status_t err) const {
        if (!mOn) {
            return err;
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - mStart)
                                    .count();
        char unnamed[24];
        const char* name = binder.transactionName(code);
        if (name == nullptr) {
            snprintf(unnamed, sizeof(unnamed), "code %u", code);
            name = unnamed;
        }
        ALOGV("call %s%s from pid %d: %s in %lld us", name,
              (flags & IBinder::FLAG_ONEWAY) ? " (one-way)" : "",
              static_cast<int>(IPCThreadState::self()->getCallingPid()),
              statusToString(err).c_str(), static_cast<long long>(micros));
        return err;
    }

  private:
    const bool mOn;
    std::chrono::steady_clock::time_point mStart;
};

}  // namespace

BHwBinder::BHwBinder() = default;

BHwBinder::~BHwBinder() {
    details::cleanupObjects(mObjectsLock, mObjects);
}

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
    if (reply == nullptr) {
        // A caller that wants no reply still gives the handler somewhere to
        // write; made only then, as a parcel is not free to make and destroy.
        Parcel scratch;
        return transact(code, data, &scratch, flags, std::move(callback));
    }
    const CallLog log;
    data.setDataPosition(0);
    if (flags & FLAG_ONEWAY) {
        return log.finish(*this, code, flags, onTransact(code, data, reply, flags, nullptr));
    }
    bool handedOn = false;
    auto handOn = [&handedOn, &callback](Parcel& finished) {
        // The callback runs once even when a handler calls back twice.
        if (handedOn) {
            return;
        }
        handedOn = true;
        finished.setDataPosition(0);
        if (callback) {
            callback(finished);
        }
    };
    status_t err = onTransact(code, data, reply, flags, handOn);
    if (err == OK && !handedOn) {
        handOn(*reply);
    }
    return log.finish(*this, code, flags, err);
}

// Null makes the log fall back to the number; a subclass can override this to name its codes.
const char* BHwBinder::transactionName(uint32_t code) const {
    return nullptr;
}

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    return INVALID_OPERATION;
}

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                  wp<DeathRecipient>* outRecipient) {
    return INVALID_OPERATION;
}

void BHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                             object_cleanup_func func) {
    details::attachObject(mObjectsLock, mObjects, objectID, object, cleanupCookie, func);
}

void* BHwBinder::findObject(const void* objectID) const {
    return details::findObject(mObjectsLock, mObjects, objectID);
}

void BHwBinder::detachObject(const void* objectID) {
    details::detachObject(mObjectsLock, mObjects, objectID);
}

BHwBinder* BHwBinder::localBinder() {
    return this;
}

int BHwBinder::getMinSchedulingPolicy() const {
    // Relaxed order is enough for a value read by itself; it makes no other memory visible to the
    // reader.
    return mSchedPolicy.load(std::memory_order_relaxed);
}

int BHwBinder::getMinSchedulingPriority() const {
    return mSchedPriority.load(std::memory_order_relaxed);
}

void BHwBinder::setMinSchedulingPolicy(int policy, int priority) {
    mSchedPolicy.store(policy, std::memory_order_relaxed);
    mSchedPriority.store(priority, std::memory_order_relaxed);
}

bool BHwBinder::isRequestingSid() const {
    return mRequestingSid.load(std::memory_order_relaxed);
}

void BHwBinder::setRequestingSid(bool requestSid) {
    mRequestingSid.store(requestSid, std::memory_order_relaxed);
}

status_t BHwBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                               TransactCallback callback) {
    // The runtime's own transaction, which no interface defines: any object
    // this process exports lets its callers capture what the process serves.
    if (code == kCaptureTransaction) {
        return details::serveCaptureRequest(data);
    }
    return UNKNOWN_TRANSACTION;
}

BpHwRefBase::BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}

BpHwRefBase::~BpHwRefBase() = default;

// This hook and the two below only forward to RefBase: the binder is kept alive by mRemote alone,
// from construction to destruction of the proxy.
void BpHwRefBase::onFirstRef() {
    RefBase::onFirstRef();
}

void BpHwRefBase::onLastStrongRef(const void* id) {
    RefBase::onLastStrongRef(id);
}

bool BpHwRefBase::onIncStrongAttempted(uint32_t flags, const void* id) {
    return RefBase::onIncStrongAttempted(flags, id);
}

}  // namespace hardware
}  // namespace android

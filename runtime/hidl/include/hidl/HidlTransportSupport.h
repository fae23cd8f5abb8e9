#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include <cstddef>
#include <cstdint>

namespace android {
namespace hardware {

// Service mains: size the binder thread pool (before any other binder use),
// then give the main thread to it.
[[nodiscard]] status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

namespace details {

// Whether `interface` can be viewed as the interface `castTo`: asks its
// interface chain (a transaction for a remote object). A failed question
// answers with its failed status.
Return<bool> canCastInterface(::android::hidl::base::V1_0::IBase* interface, const char* castTo,
                              bool emitError = false);

// Views `parent` as IChild: a local object as itself, a remote one through a
// new BpChild proxy on its binder. Null (ok) for a null parent or another
// interface; a failed capability question is reported only with emitError.
template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childIndicator, bool emitError) {
    if (parent.get() == nullptr) {
        return sp<IChild>(nullptr);
    }
    Return<bool> canCast = canCastInterface(parent.get(), childIndicator, emitError);
    if (!canCast.isOk()) {
        if (emitError) {
            return canCast.getStatus();
        }
        return sp<IChild>(nullptr);
    }
    if (!canCast) {
        return sp<IChild>(nullptr);
    }
    if (parent->isRemote()) {
        sp<IBinder> binder = getOrCreateCachedBinder(parent.get());
        return sp<IChild>(new BpChild(binder));
    }
    return sp<IChild>(static_cast<IChild*>(parent.get()));
}

// Scheduling an implementation asks of the threads that serve it
// (policy, priority); SCHED_NORMAL and 0 unless set.
struct SchedPrio {
    int32_t sched_policy;
    int32_t prio;
};
SchedPrio getMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object);
void setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object, int32_t policy,
                           int32_t priority);
// Whether the stub of `object` asks for its callers' security context.
bool getRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object);
void setRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object, bool requesting);

// This process's id when processes may learn it (a debuggable build), else
// -1.
int32_t getPidIfSharable();
// A debuggable build: from the NERIX_DEBUGGABLE setting ("1"), or set.
bool debuggable();
void setDebuggable(bool debuggable);
// What getDebugInfo answers for `object`, an object of this process: in a
// debuggable build this process's pid and the object's address, otherwise
// -1 and 0. A proxy carries the serving process's answer across.
::android::hidl::base::V1_0::DebugInfo debugInfoOf(const void* object);

}  // namespace details
}  // namespace hardware
}  // namespace android

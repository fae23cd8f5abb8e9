// Turns an interface object into the binder that carries its calls. A remote object yields the
// binder its proxy already holds. A local one gets a stub from the factory registered under its
// descriptor, and gBnMap remembers that stub by a weak reference, so later calls return the same
// one while it lives. Lookup, creation and insertion share one hold of the lock, which keeps two
// callers from making two stubs.
#define LOG_TAG "hidl"

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Static.h>
#include <hwbinder/Binder.h>
#include <log/log.h>

#include <string>

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::IBase;

sp<IBinder> getOrCreateCachedBinder(IBase* ifacePtr) {
    if (ifacePtr == nullptr) {
        return nullptr;
    }
    if (ifacePtr->isRemote()) {
        auto* proxy = dynamic_cast<BpHwRefBase*>(ifacePtr);
        return proxy != nullptr ? sp<IBinder>(proxy->remote()) : nullptr;
    }

    std::string descriptor;
    // Asked before the lock is taken, so the object's own code does not run under it here.
    Return<void> asked = ifacePtr->interfaceDescriptor(
            [&descriptor](const hidl_string& name) { descriptor = name; });
    if (!asked.isOk()) {
        ALOGE("cannot make a stub: no interface descriptor (%s)", asked.description().c_str());
        return nullptr;
    }

    // A stub that cannot be cached is dropped after the lock: its destructor
    // takes the same lock.
    sp<IBinder> unusable;
    {
        auto lock = details::gBnMap.lock();
        wp<BHwBinder>* cached = details::gBnMap.getLocked(ifacePtr);
        if (cached != nullptr) {
            // The object may have outlived its stub; promote() then gives null and a new stub is
            // made below.
            sp<BHwBinder> stub = cached->promote();
            if (stub != nullptr) {
                return stub;
            }
        }
        auto factory = details::getBnConstructorMap().get(descriptor, nullptr);
        if (!factory) {
            ALOGE("no stub for %s", descriptor.c_str());
            return nullptr;
        }
        sp<IBinder> binder = factory(ifacePtr);
        BHwBinder* stub = binder != nullptr ? binder->localBinder() : nullptr;
        if (stub != nullptr) {
            details::gBnMap.setLocked(ifacePtr, wp<BHwBinder>(stub));
            return binder;
        }
        unusable = std::move(binder);
    }
    ALOGE("the stub factory of %s made no local object", descriptor.c_str());
    return nullptr;
}

}  // namespace hardware
}  // namespace android

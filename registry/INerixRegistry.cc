/*
 * Ties INerix to the HIDL runtime's service registry: finding, casting, publishing and watching
 * instances, with INerix::descriptor as the key. The two public lookups share one helper and
 * differ only in its retry flag. Lookups report failure as null, notifications as false,
 * registration as a status.
 */
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include <string>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::getOrCreateCachedBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

// Both lookups: the runtime finds the object; a remote one gets a proxy of
// its own, a local one is handed back as it is once it proves an INerix.
sp<INerix> lookUp(const std::string& serviceName, bool retry, bool getStub) {
    sp<IBase> found = ::android::hardware::details::getRawServiceInternal(
            std::string(INerix::descriptor), serviceName, retry, getStub);
    if (found == nullptr) {
        return nullptr;
    }
    if (found->isRemote()) {
        // The remote side is not asked for its interface chain; the proxy goes straight onto the
        // object's binder, so this step adds no call to the service.
        sp<IBinder> binder = getOrCreateCachedBinder(found.get());
        if (binder == nullptr) {
            return nullptr;
        }
        return new BpHwNerix(binder);
    }
    // With emitError false, a failed capability question ends as null, just as an object of
    // another interface does.
    return INerix::castFrom(found, false).withDefault(nullptr);
}

}  // namespace

Return<sp<INerix>> INerix::castFrom(const sp<INerix>& parent, bool emitError) {
    // A null parent stays null with an ok status, and emitError has no effect.
    return parent;
}

Return<sp<INerix>> INerix::castFrom(const sp<IBase>& parent, bool emitError) {
    return ::android::hardware::details::castInterface<INerix, IBase, BpHwNerix>(
            parent, INerix::descriptor, emitError);
}

sp<INerix> INerix::getService(const std::string& serviceName, bool getStub) {
    return lookUp(serviceName, true, getStub);
}

sp<INerix> INerix::tryGetService(const std::string& serviceName, bool getStub) {
    return lookUp(serviceName, false, getStub);
}

status_t INerix::registerAsService(const std::string& serviceName) {
    // Taking an sp on this requires a heap object whose lifetime its reference count governs.
    return ::android::hardware::details::registerAsServiceInternal(sp<IBase>(this), serviceName);
}

bool INerix::registerForNotifications(const std::string& serviceName,
                                      const sp<IServiceNotification>& notification) {
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr) {
        return false;
    }
    // A failed call to the manager becomes the same false as a refusal.
    return manager->registerForNotifications(INerix::descriptor, serviceName, notification)
            .withDefault(false);
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

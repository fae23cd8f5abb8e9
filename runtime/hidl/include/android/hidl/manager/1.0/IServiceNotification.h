#pragma once

#include <android/hidl/base/1.0/IBase.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

// Told of each registration of an instance it asked about, and of each
// departure of one: a registration dropped because its process ended.
struct IServiceNotification : public ::android::hidl::base::V1_0::IBase {
    // "android.hidl.manager@1.0::IServiceNotification"
    static const char* descriptor;

    // preexisting: the instance was registered before the notification was.
    virtual ::android::hardware::Return<void> onRegistration(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name, bool preexisting) = 0;
    // `name` of `fqName` is no longer registered: the process serving it
    // ended. Ignored unless overridden, so that a listener that cares only for
    // arrivals says nothing more.
    virtual ::android::hardware::Return<void> onDeparture(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;

    static ::android::hardware::Return<::android::sp<IServiceNotification>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent,
            bool emitError = false);
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android

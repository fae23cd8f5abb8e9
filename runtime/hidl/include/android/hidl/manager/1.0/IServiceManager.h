#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

// Registry of service instances: interface descriptor + instance name ->
// object.
struct IServiceManager : public ::android::hidl::base::V1_0::IBase {
    // "android.hidl.manager@1.0::IServiceManager"
    static const char* descriptor;

    // One registered instance, as the service listing shows it.
    struct InstanceDebugInfo {
        ::android::hardware::hidl_string interfaceName;
        ::android::hardware::hidl_string instanceName;
        int32_t pid;  // serving process, -1 when not known
    };

    using list_cb = std::function<void(
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using listByInterface_cb = list_cb;
    using debugDump_cb =
            std::function<void(const ::android::hardware::hidl_vec<InstanceDebugInfo>&)>;

    // The object registered as `name` for `fqName` (descriptor), or null.
    virtual ::android::hardware::Return<::android::sp<::android::hidl::base::V1_0::IBase>> get(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name) = 0;
    // Registers `service` as `name` under every interface of its chain,
    // replacing an earlier registration; false when refused.
    virtual ::android::hardware::Return<bool> add(
            const ::android::hardware::hidl_string& name,
            const ::android::sp<::android::hidl::base::V1_0::IBase>& service) = 0;
    // "descriptor/instance" of every registration.
    virtual ::android::hardware::Return<void> list(list_cb _hidl_cb) = 0;
    // The instance names registered for `fqName`.
    virtual ::android::hardware::Return<void> listByInterface(
            const ::android::hardware::hidl_string& fqName, listByInterface_cb _hidl_cb) = 0;
    // Calls `callback` for each registration of `fqName` (all instances when
    // `name` is empty), at once for those already registered.
    virtual ::android::hardware::Return<bool> registerForNotifications(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name,
            const ::android::sp<IServiceNotification>& callback) = 0;
    virtual ::android::hardware::Return<void> debugDump(debugDump_cb _hidl_cb) = 0;

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;

    static ::android::hardware::Return<::android::sp<IServiceManager>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent,
            bool emitError = false);
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android

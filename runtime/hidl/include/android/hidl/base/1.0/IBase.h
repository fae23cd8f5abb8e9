/*
 * Sets the operations an object answers whatever its interface. They are virtual but not pure, so
 * an implementation inherits defaults, while BpHwBase overrides them to reach a remote object.
 * Chains, descriptors and debug data are handed to a callback instead of being returned.
 */
#pragma once

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// The interface every interface derives from.
struct IBase : virtual public ::android::RefBase {
    using interfaceChain_cb = std::function<void(
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;
    using getHashChain_cb = std::function<void(
            const ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>&)>;
    using getDebugInfo_cb = std::function<void(const DebugInfo&)>;

    // "android.hidl.base@1.0::IBase"
    static const char* descriptor;

    virtual bool isRemote() const { return false; }
    // IServiceManager overrides this and interfaceDescriptor, so a call through an IBase pointer
    // gets the derived interface's answer.
    virtual ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> debug(
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
    virtual ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> setHALInstrumentation();
    // The cookie comes back in serviceDied, so one recipient can serve several links.
    virtual ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie);
    virtual ::android::hardware::Return<void> ping();
    virtual ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
    // Through a proxy this is one-way, so a caller can't take its return to mean the work is done.
    virtual ::android::hardware::Return<void> notifySyspropsChanged();
    // Takes no cookie, so links made by one recipient with different cookies can't be told apart
    // here.
    virtual ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient);
    virtual ~IBase() {}

    // Has the same form as the derived interfaces' castFrom, though parent already has the target
    // type.
    static ::android::hardware::Return<::android::sp<IBase>> castFrom(
            const ::android::sp<IBase>& parent, bool emitError = false);
};

// The 32-byte digest of IBase, last element of every hash chain.
extern const uint8_t kIBaseHash[32];

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

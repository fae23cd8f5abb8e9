/*
 * Lets a client call the base operations on an object in another process. An operation with a
 * transaction code is declared twice: as a static function taking the target and its
 * instrumentation state as arguments, and as an IBase override on the proxy itself. The static
 * form is what lets a proxy of a derived interface pass itself in. Death links have no transaction
 * code and no static form; they are tracked in a list held by the proxy.
 */
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/base/1.0/IHwBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IInterface.h>

#include <mutex>
#include <vector>

namespace android {
namespace hardware {
// Declared but not defined here, which is enough for the sp elements of the list at the end of the
// class.
class hidl_binder_death_recipient;
}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

// Proxy of a remote IBase. Its static functions carry the base operations'
// transactions and serve every interface proxy's forwarded base operations.
struct BpHwBase : public ::android::hardware::BpInterface<IBase>,
                  public ::android::hardware::details::HidlInstrumentor {
    explicit BpHwBase(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);
    // Kept out of line: destroying the recipient list needs the complete
    // hidl_binder_death_recipient type.
    ~BpHwBase() override;

    typedef IBase Pure;

    // Overrides IBase's false, so code holding an sp of IBase can tell a proxy from a local
    // implementation.
    bool isRemote() const override { return true; }

    // With no object of its own, a static function needs both views of the calling proxy: the
    // IInterface and the HidlInstrumentor holding its flag and callbacks.
    static ::android::hardware::Return<void> _hidl_interfaceChain(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            interfaceChain_cb _hidl_cb);
    // Both arguments are passed by reference; copying the hidl_handle would duplicate its
    // descriptors.
    static ::android::hardware::Return<void> _hidl_debug(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_handle& fd,
            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    static ::android::hardware::Return<void> _hidl_interfaceDescriptor(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            interfaceDescriptor_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_getHashChain(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            getHashChain_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_setHALInstrumentation(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    static ::android::hardware::Return<void> _hidl_ping(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    static ::android::hardware::Return<void> _hidl_getDebugInfo(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            getDebugInfo_cb _hidl_cb);
    // One-way: returns once the transaction is sent.
    static ::android::hardware::Return<void> _hidl_notifySyspropsChanged(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void>
    debug(const ::android::hardware::hidl_handle& fd,
          const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

  private:
    std::mutex _hidl_mMutex;
    // Strong references to the wrappers, because a binder keeps just a weak one to its death
    // recipient. The wrappers in turn hold the recipient and the base object weakly, so an entry
    // here keeps neither alive.
    std::vector<::android::sp<::android::hardware::hidl_binder_death_recipient>>
            _hidl_mDeathRecipients;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

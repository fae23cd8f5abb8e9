#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// Serves one INerix implementation over the binder: codes 1 to 4 reach the
// handlers below, every other code the base stub. Several binder threads may
// run handlers of one stub at once; all per-call state lives in the handler.
struct BnHwNerix : public ::android::hidl::base::V1_0::BnHwBase {
    explicit BnHwNerix(const ::android::sp<INerix>& _hidl_impl);
    ~BnHwNerix() override;

    [[nodiscard]] ::android::status_t onTransact(uint32_t _hidl_code,
                                                 const ::android::hardware::Parcel& _hidl_data,
                                                 ::android::hardware::Parcel* _hidl_reply,
                                                 uint32_t _hidl_flags = 0,
                                                 TransactCallback _hidl_cb = nullptr) override;
    // INerix's methods by name; the base stub names the rest.
    const char* transactionName(uint32_t _hidl_code) const override;

    typedef INerix Pure;

    ::android::hardware::Return<void> ping();
    ::android::hardware::Return<void> getDebugInfo(INerix::getDebugInfo_cb _hidl_cb);

    // One transaction each: read the request, call the implementation, write
    // the reply and hand it to `_hidl_cb` once it is complete. They end the
    // process when a result callback is called twice or never. Each takes
    // its own copy of the transport callback, so that a table of handlers
    // of one function-pointer type can hold them; onTransact reaches the same
    // code without the copy.
    [[nodiscard]] static ::android::status_t _hidl_DirListFiles(
            ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
            const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
            TransactCallback _hidl_cb);
    [[nodiscard]] static ::android::status_t _hidl_NerixWriteFile(
            ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
            const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
            TransactCallback _hidl_cb);
    [[nodiscard]] static ::android::status_t _hidl_NerixReadFile(
            ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
            const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
            TransactCallback _hidl_cb);
    [[nodiscard]] static ::android::status_t _hidl_EraseFileOrDirectory(
            ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
            const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
            TransactCallback _hidl_cb);

  private:
    // Keeps the implementation alive while the stub lives; its pointer is the
    // stub's key in the runtime's map of live stubs.
    const ::android::sp<INerix> _hidl_mImpl;
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0

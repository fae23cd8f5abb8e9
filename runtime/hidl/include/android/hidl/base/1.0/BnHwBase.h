#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/base/1.0/IHwBase.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include <string>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// Stub of an IBase implementation: answers the base operations' transactions
// and refuses every other code with UNKNOWN_TRANSACTION. Interface stubs
// derive from it and handle their own codes first.
struct BnHwBase : public ::android::hardware::BHwBinder,
                  public ::android::hardware::details::HidlInstrumentor {
    explicit BnHwBase(const ::android::sp<IBase>& _hidl_impl);
    BnHwBase(const ::android::sp<IBase>& _hidl_impl, const std::string& HidlInstrumentor_package,
             const std::string& HidlInstrumentor_interface);
    ~BnHwBase() override;

    [[nodiscard]] ::android::status_t onTransact(uint32_t _hidl_code,
                                                 const ::android::hardware::Parcel& _hidl_data,
                                                 ::android::hardware::Parcel* _hidl_reply,
                                                 uint32_t _hidl_flags = 0,
                                                 TransactCallback _hidl_cb = nullptr) override;
    bool checkSubclass(const void* subclassID) const override;
    // The base operations' names.
    const char* transactionName(uint32_t code) const override;

    typedef IBase Pure;
    // Set once at construction and held for the stub's whole life: while a
    // caller holds the stub (as every transport does for a call's length),
    // the implementation lives too, with no reference of the call's own.
    const ::android::sp<IBase>& getImpl() const { return _hidl_mImpl; }

  private:
    const ::android::sp<IBase> _hidl_mImpl;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

/*
 * Passes a binder's death on to an interface-level recipient, together with the cookie and
 * interface object stored at construction. The recipient is held weakly, so a notice that comes
 * after it is gone is dropped.
 */
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>

namespace android {
namespace hardware {

hidl_binder_death_recipient::hidl_binder_death_recipient(
        const sp<hidl_death_recipient>& recipient, uint64_t cookie,
        const sp<::android::hidl::base::V1_0::IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

void hidl_binder_death_recipient::binderDied(const wp<IBinder>& who) {
    sp<hidl_death_recipient> recipient = mRecipient.promote();
    if (recipient != nullptr) {
        recipient->serviceDied(mCookie, mBase);
    }
}

wp<hidl_death_recipient> hidl_binder_death_recipient::getRecipient() {
    return mRecipient;
}

}  // namespace hardware
}  // namespace android

/*
 * Gives the root interface its behaviour for an object living in this process. The queries hand
 * their answer to the caller's callback before they return, so nothing is pending once the call is
 * over.
 */
#include <android/hidl/base/1.0/IBase.h>

#include <hidl/HidlTransportSupport.h>
#include <utils/misc.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

const uint8_t kIBaseHash[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94,
                                0x26, 0xad, 0xae, 0x3e, 0xbe, 0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd,
                                0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};

// The root has no parent, so the chain is this one descriptor; getHashChain likewise gives one
// hash, and the two lists match index by index.
Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb(hidl_vec<hidl_string>{hidl_string(descriptor)});
    return Void();
}

Return<void> IBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return Void();
}

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    _hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{hidl_array<uint8_t, 32>(kIBaseHash)});
    return Void();
}

Return<void> IBase::setHALInstrumentation() {
    return Void();
}

// A local object never dies on its own, so there is nothing to register.
Return<bool> IBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    return recipient != nullptr;
}

Return<void> IBase::ping() {
    return Void();
}

// The address is passed on as is; debugInfoOf replaces it with 0, and the pid with -1, unless the
// process is debuggable.
Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    _hidl_cb(::android::hardware::details::debugInfoOf(this));
    return Void();
}

Return<void> IBase::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return Void();
}

// Nothing was stored by linkToDeath, so the answer depends only on the recipient being non-null.
Return<bool> IBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

// Each object here already is an IBase, so no check is made, emitError has no effect and null
// comes back as null.
Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool emitError) {
    return parent;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

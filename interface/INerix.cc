/*
 * Answers the calls that INerix inherits from IBase, so that an implementation has only the file
 * methods left to write. Queries build their result and pass it to the callback before returning;
 * the others report success, and the death links report whether a recipient was given. No state is
 * kept between calls.
 */
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <hidl/HidlTransportSupport.h>
#include <utils/misc.h>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Digest of this interface version: `sha256sum interface/INerix.hal`.
constexpr uint8_t kNerixHash[32] = {
        0x58, 0x96, 0xc8, 0x98, 0xdd, 0x70, 0x00, 0x2c, 0x12, 0xe3, 0xe4,
        0x0b, 0xdb, 0x55, 0xc4, 0x3e, 0x56, 0x2b, 0x78, 0x19, 0x46, 0x2d,
        0x47, 0x10, 0x05, 0x99, 0x3d, 0xdc, 0xff, 0x50, 0x9c, 0x3d,
};

}  // namespace

const char* INerix::descriptor = "vendor.zelkor.hardware.nerix@1.0::INerix";

Return<void> INerix::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb(hidl_vec<hidl_string>{INerix::descriptor, IBase::descriptor});
    return Void();
}

Return<void> INerix::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return Void();
}

Return<void> INerix::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(INerix::descriptor);
    return Void();
}

Return<void> INerix::getHashChain(getHashChain_cb _hidl_cb) {
    // Entry i is the digest of entry i in interfaceChain(), so the two lists must keep the same
    // length and order.
    _hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{
            hidl_array<uint8_t, 32>(kNerixHash),
            hidl_array<uint8_t, 32>(::android::hidl::base::V1_0::kIBaseHash)});
    return Void();
}

Return<void> INerix::setHALInstrumentation() {
    return Void();
}

Return<bool> INerix::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // Nothing is registered and the cookie is dropped: true says only that a recipient was passed,
    // not that it will be notified.
    return recipient != nullptr;
}

Return<void> INerix::ping() {
    return Void();
}

Return<void> INerix::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    // Passes `this` because the details can include the address of the object that answers.
    _hidl_cb(::android::hardware::details::debugInfoOf(this));
    return Void();
}

Return<void> INerix::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    // The callbacks registered in this process have run by the time this is returned.
    return Void();
}

Return<bool> INerix::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

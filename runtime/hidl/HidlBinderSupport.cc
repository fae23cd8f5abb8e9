/*
 * Carries the characters of a hidl_string as a buffer embedded in the parent that holds the
 * string. Writer and reader must agree on the length, which includes the NUL, and on the place of
 * the character pointer within the parent.
 */
#include <hidl/HidlBinderSupport.h>

namespace android {
namespace hardware {

status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    size_t childHandle;
    return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, &childHandle,
                                       parentHandle, parentOffset + hidl_string::kOffsetOfBuffer);
}

status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset) {
    size_t childHandle;
    const void* buffer;
    // A string of size 3 asks for 4 bytes. `buffer` is set by a successful read, so the error is
    // checked before it is used.
    status_t err = parcel.readEmbeddedBuffer(string.size() + 1, &childHandle, parentHandle,
                                             parentOffset + hidl_string::kOffsetOfBuffer, &buffer);
    if (err != OK) {
        return err;
    }
    // The characters must end in their NUL so the string is usable in place.
    return static_cast<const char*>(buffer)[string.size()] == '\0' ? OK : BAD_VALUE;
}

}  // namespace hardware
}  // namespace android

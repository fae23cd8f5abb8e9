#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include <cstdint>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// Embedded data of the hidl types: written below (and read back from) the
// parcel buffer `parentHandle` that holds the object at `parentOffset`.
// A string's characters travel with their terminating NUL; reading checks the
// length, the parent and the offset, and the NUL. Inline, as a vector of
// structures calls them once per element.
[[nodiscard]] inline status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel,
                                                    size_t parentHandle, size_t parentOffset) {
    size_t childHandle;
    return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, &childHandle,
                                       parentHandle, parentOffset + hidl_string::kOffsetOfBuffer);
}
// Read as a run of one: the same as the single read, with its checks in
// line.
[[nodiscard]] inline status_t readEmbeddedFromParcel(const hidl_string& string,
                                                     const Parcel& parcel, size_t parentHandle,
                                                     size_t parentOffset) {
    return parcel.readEmbeddedBuffers(
            1, parentHandle, parentOffset + hidl_string::kOffsetOfBuffer, sizeof(hidl_string),
            [&string](size_t) { return string.size() + 1; },
            [&string](size_t, const void* buffer) {
                // The characters must end in their NUL so the string is
                // usable in place.
                return static_cast<const char*>(buffer)[string.size()] == '\0' ? OK : BAD_VALUE;
            });
}

// The strings at `stringOffset` inside each element of `vec`, whose element
// buffer is `elementsHandle`, as one run of embedded buffers: the same as
// the string calls above for each element in turn, at a fraction of the
// cost per string in a long vector.
namespace details {
// The string at `stringOffset` inside the i-th element of `vec`.
template <typename T>
auto embeddedStringAt(const hidl_vec<T>& vec, size_t stringOffset) {
    const auto* elements = reinterpret_cast<const uint8_t*>(vec.data());
    return [elements, stringOffset](size_t i) {
        return reinterpret_cast<const hidl_string*>(elements + i * sizeof(T) + stringOffset);
    };
}
}  // namespace details

template <typename T>
[[nodiscard]] status_t writeEmbeddedStringsToParcel(const hidl_vec<T>& vec, size_t stringOffset,
                                                    Parcel* parcel, size_t elementsHandle) {
    auto stringAt = details::embeddedStringAt(vec, stringOffset);
    return parcel->writeEmbeddedBuffers(
            vec.size(), elementsHandle, stringOffset + hidl_string::kOffsetOfBuffer, sizeof(T),
            [stringAt](size_t i) {
                return Parcel::BufferRef{stringAt(i)->c_str(), stringAt(i)->size() + 1};
            });
}
template <typename T>
[[nodiscard]] status_t readEmbeddedStringsFromParcel(const hidl_vec<T>& vec, size_t stringOffset,
                                                     const Parcel& parcel, size_t elementsHandle) {
    auto stringAt = details::embeddedStringAt(vec, stringOffset);
    return parcel.readEmbeddedBuffers(
            vec.size(), elementsHandle, stringOffset + hidl_string::kOffsetOfBuffer, sizeof(T),
            [stringAt](size_t i) { return stringAt(i)->size() + 1; },
            [stringAt](size_t i, const void* buffer) {
                // As for one string: the characters end in their NUL.
                return static_cast<const char*>(buffer)[stringAt(i)->size()] == '\0' ? OK
                                                                                     : BAD_VALUE;
            });
}

// A vector's element buffer; *handle receives its handle, the parent of the
// elements' own embedded data.
template <typename T>
[[nodiscard]] status_t writeEmbeddedToParcel(const hidl_vec<T>& vec, Parcel* parcel,
                                             size_t parentHandle, size_t parentOffset,
                                             size_t* handle) {
    return parcel->writeEmbeddedBuffer(vec.data(), sizeof(T) * vec.size(), handle, parentHandle,
                                       parentOffset + hidl_vec<T>::kOffsetOfBuffer);
}
template <typename T>
[[nodiscard]] status_t readEmbeddedFromParcel(const hidl_vec<T>& vec, const Parcel& parcel,
                                              size_t parentHandle, size_t parentOffset,
                                              size_t* handle) {
    const void* out;
    return parcel.readNullableEmbeddedBuffer(sizeof(T) * vec.size(), handle, parentHandle,
                                             parentOffset + hidl_vec<T>::kOffsetOfBuffer, &out);
}

// Wraps a hidl_death_recipient so that a binder's death reaches it as
// serviceDied(cookie, who).
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
  public:
    hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                const sp<::android::hidl::base::V1_0::IBase>& base);
    void binderDied(const wp<IBinder>& who) override;
    wp<hidl_death_recipient> getRecipient();

  private:
    wp<hidl_death_recipient> mRecipient;
    uint64_t mCookie;
    wp<::android::hidl::base::V1_0::IBase> mBase;
};

// The binder through which `ifacePtr` is reached: a remote object's own
// binder, or the one stub of a local object (built through the stub factory
// of its interface and remembered in gBnMap). Null when the object's
// interface has no stub factory.
sp<IBinder> getOrCreateCachedBinder(::android::hidl::base::V1_0::IBase* ifacePtr);

}  // namespace hardware
}  // namespace android

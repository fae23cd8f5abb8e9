#pragma once

// Wire forms of the base interface's transactions, shared by its stub and
// proxy. Every request opens with the interface token IBase::descriptor and
// every two-way reply with a Status; after those:
//
//   interfaceChain         reply: a string vector
//   debug                  request: a native handle (writeNativeHandleNoDup,
//                          null allowed), then a string vector
//   interfaceDescriptor    reply: a string
//   getHashChain           reply: a 16-byte buffer holding the vector, its
//                          element buffer (32 bytes per digest) embedded at 0
//   setHALInstrumentation, ping: nothing more
//   getDebugInfo           reply: int32 pid, uint64 ptr, int32 arch
//   notifySyspropsChanged  one-way, no reply
//
// A string is a 16-byte buffer holding the hidl_string, its characters (with
// the NUL) embedded in it at offset 0. A string vector is a 16-byte buffer
// holding the hidl_vec, its element buffer (16 bytes per string) embedded in
// it at offset 0, and string i's characters embedded in the element buffer at
// offset 16 * i.
//
// Writes record the objects' addresses: they must stay valid until the parcel
// is sent. Reads give objects that live in the parcel.

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

#include <cstddef>

namespace android {
namespace hardware {
namespace details {

[[nodiscard]] inline status_t writeTopLevelString(Parcel* parcel, const hidl_string& string) {
    size_t handle;
    status_t err = parcel->writeBuffer(&string, sizeof(string), &handle);
    if (err != OK) {
        return err;
    }
    return writeEmbeddedToParcel(string, parcel, handle, 0);
}

[[nodiscard]] inline status_t readTopLevelString(const Parcel& parcel, const hidl_string** out) {
    size_t handle;
    const void* buffer;
    status_t err = parcel.readBuffer(sizeof(hidl_string), &handle, &buffer);
    if (err != OK) {
        return err;
    }
    const auto* string = static_cast<const hidl_string*>(buffer);
    err = readEmbeddedFromParcel(*string, parcel, handle, 0);
    if (err != OK) {
        return err;
    }
    *out = string;
    return OK;
}

// A vector of plain elements (nothing embedded below the element buffer).
template <typename T>
[[nodiscard]] status_t writeTopLevelVector(Parcel* parcel, const hidl_vec<T>& vec,
                                           size_t* elementsHandle) {
    size_t handle;
    status_t err = parcel->writeBuffer(&vec, sizeof(vec), &handle);
    if (err != OK) {
        return err;
    }
    return writeEmbeddedToParcel(vec, parcel, handle, 0, elementsHandle);
}

template <typename T>
[[nodiscard]] status_t readTopLevelVector(const Parcel& parcel, const hidl_vec<T>** out,
                                          size_t* elementsHandle) {
    size_t handle;
    const void* buffer;
    status_t err = parcel.readBuffer(sizeof(hidl_vec<T>), &handle, &buffer);
    if (err != OK) {
        return err;
    }
    const auto* vec = static_cast<const hidl_vec<T>*>(buffer);
    err = readEmbeddedFromParcel(*vec, parcel, handle, 0, elementsHandle);
    if (err != OK) {
        return err;
    }
    *out = vec;
    return OK;
}

[[nodiscard]] inline status_t writeStringVector(Parcel* parcel, const hidl_vec<hidl_string>& vec) {
    size_t elements;
    status_t err = writeTopLevelVector(parcel, vec, &elements);
    for (size_t i = 0; err == OK && i < vec.size(); ++i) {
        err = writeEmbeddedToParcel(vec[i], parcel, elements, i * sizeof(hidl_string));
    }
    return err;
}

[[nodiscard]] inline status_t readStringVector(const Parcel& parcel,
                                               const hidl_vec<hidl_string>** out) {
    const hidl_vec<hidl_string>* vec;
    size_t elements;
    status_t err = readTopLevelVector(parcel, &vec, &elements);
    for (size_t i = 0; err == OK && i < vec->size(); ++i) {
        err = readEmbeddedFromParcel((*vec)[i], parcel, elements, i * sizeof(hidl_string));
    }
    if (err == OK) {
        *out = vec;
    }
    return err;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

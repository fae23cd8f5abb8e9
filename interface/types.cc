#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <hidl/HidlBinderSupport.h>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::BAD_VALUE;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;

status_t writeEmbeddedToParcel(const IFileInfo& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    return ::android::hardware::writeEmbeddedToParcel(obj.name, parcel, parentHandle,
                                                      parentOffset + offsetof(IFileInfo, name));
}

status_t readEmbeddedFromParcel(const IFileInfo& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    return ::android::hardware::readEmbeddedFromParcel(obj.name, parcel, parentHandle,
                                                       parentOffset + offsetof(IFileInfo, name));
}

status_t writeEmbeddedToParcel(const IFileListResult& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    size_t filesHandle = 0;
    status_t err = parcel->writeEmbeddedBuffer(
            obj.files.data(), obj.files.size() * sizeof(IFileInfo), &filesHandle, parentHandle,
            parentOffset + offsetof(IFileListResult, files));
    if (err != OK) {
        return err;
    }
    // Each entry embeds its name and nothing else: one run of strings.
    return ::android::hardware::writeEmbeddedStringsToParcel(obj.files, offsetof(IFileInfo, name),
                                                             parcel, filesHandle);
}

status_t readEmbeddedFromParcel(const IFileListResult& obj, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset) {
    size_t filesHandle = 0;
    const void* checked = nullptr;
    status_t err = parcel.readNullableEmbeddedBuffer(
            obj.files.size() * sizeof(IFileInfo), &filesHandle, parentHandle,
            parentOffset + offsetof(IFileListResult, files), &checked);
    if (err != OK) {
        return err;
    }
    // The entries are read through the vector's own pointer: it must designate
    // the buffer the parcel just checked, or a count without data would send
    // the loop below through memory nobody vouched for.
    if (obj.files.size() != 0 && (checked == nullptr || checked != obj.files.data())) {
        return BAD_VALUE;
    }
    return ::android::hardware::readEmbeddedStringsFromParcel(obj.files, offsetof(IFileInfo, name),
                                                              parcel, filesHandle);
}

status_t writeEmbeddedToParcel(const IReadResult& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    return ::android::hardware::writeEmbeddedToParcel(obj.data, parcel, parentHandle,
                                                      parentOffset + offsetof(IReadResult, data));
}

status_t readEmbeddedFromParcel(const IReadResult& obj, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    return ::android::hardware::readEmbeddedFromParcel(obj.data, parcel, parentHandle,
                                                       parentOffset + offsetof(IReadResult, data));
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

#pragma once

// Requests and replies of the four transactions, written once for the proxy
// and the stub so that the writer and the reader of each position always
// agree. Each function returns 0 or the first failing parcel operation's code
// and stops there.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <cstdint>

namespace vendor::zelkor::hardware::nerix::V1_0::wire {

// Requests: the interface token, then the arguments in parameter order. A
// reader answers BAD_TYPE for a foreign token; the strings it yields are the
// objects inside the request parcel, valid while the parcel is.
[[nodiscard]] ::android::status_t writeDirListFilesRequest(
        ::android::hardware::Parcel* parcel, const ::android::hardware::hidl_string& path);
[[nodiscard]] ::android::status_t readDirListFilesRequest(
        const ::android::hardware::Parcel& parcel, const ::android::hardware::hidl_string** path);

[[nodiscard]] ::android::status_t writeNerixWriteFileRequest(
        ::android::hardware::Parcel* parcel, const ::android::hardware::hidl_string& arg1,
        const ::android::hardware::hidl_string& arg2, const ::android::hardware::hidl_string& arg3,
        uint32_t arg4, uint8_t arg5);
[[nodiscard]] ::android::status_t readNerixWriteFileRequest(
        const ::android::hardware::Parcel& parcel, const ::android::hardware::hidl_string** arg1,
        const ::android::hardware::hidl_string** arg2,
        const ::android::hardware::hidl_string** arg3, uint32_t* arg4, uint8_t* arg5);

// NerixReadFile and EraseFileOrDirectory carry the same two strings.
[[nodiscard]] ::android::status_t writeTwoStringRequest(
        ::android::hardware::Parcel* parcel, const ::android::hardware::hidl_string& arg1,
        const ::android::hardware::hidl_string& arg2);
[[nodiscard]] ::android::status_t readTwoStringRequest(
        const ::android::hardware::Parcel& parcel, const ::android::hardware::hidl_string** arg1,
        const ::android::hardware::hidl_string** arg2);

// Replies: an OK status, then the result. The writers ignore the status
// write's own code (a failure there shows in the result writes that follow).
[[nodiscard]] ::android::status_t writeFileListReply(::android::hardware::Parcel* parcel,
                                                     const IFileListResult& result);
[[nodiscard]] ::android::status_t writeReadReply(::android::hardware::Parcel* parcel,
                                                 const IReadResult& result);
[[nodiscard]] ::android::status_t writeInt32Reply(::android::hardware::Parcel* parcel,
                                                  int32_t result);

// The readers fill `status` first; when it is not OK they stop there and
// answer 0, leaving the result untouched. A structure result is the object
// inside the reply parcel, valid while the parcel is.
[[nodiscard]] ::android::status_t readFileListReply(const ::android::hardware::Parcel& parcel,
                                                    ::android::hardware::Status* status,
                                                    const IFileListResult** result);
[[nodiscard]] ::android::status_t readReadReply(const ::android::hardware::Parcel& parcel,
                                                ::android::hardware::Status* status,
                                                const IReadResult** result);
[[nodiscard]] ::android::status_t readInt32Reply(const ::android::hardware::Parcel& parcel,
                                                 ::android::hardware::Status* status,
                                                 int32_t* result);

// What the stub answers for a handler's result: the result itself, except
// that UNEXPECTED_NULL becomes a null-pointer exception status written into
// `reply`, and the code of that write.
[[nodiscard]] ::android::status_t answerForHandlerResult(::android::status_t result,
                                                         ::android::hardware::Parcel* reply);

}  // namespace vendor::zelkor::hardware::nerix::V1_0::wire

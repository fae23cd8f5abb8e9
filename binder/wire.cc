#include "binder/internal/wire.h"

#include <hidl/HidlBinderSupport.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

namespace vendor::zelkor::hardware::nerix::V1_0::wire {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::Status;

namespace {

// A string: its 16-byte object as a top-level buffer, its characters below.
[[nodiscard]] status_t writeString(Parcel* parcel, const hidl_string& string) {
    size_t handle = 0;
    status_t err = parcel->writeBuffer(&string, sizeof(string), &handle);
    if (err != OK) {
        return err;
    }
    return ::android::hardware::writeEmbeddedToParcel(string, parcel, handle, 0);
}

[[nodiscard]] status_t readString(const Parcel& parcel, const hidl_string** string) {
    size_t handle = 0;
    const void* buffer = nullptr;
    status_t err = parcel.readBuffer(sizeof(hidl_string), &handle, &buffer);
    if (err != OK) {
        return err;
    }
    const auto* object = static_cast<const hidl_string*>(buffer);
    err = ::android::hardware::readEmbeddedFromParcel(*object, parcel, handle, 0);
    if (err != OK) {
        return err;
    }
    *string = object;
    return OK;
}

[[nodiscard]] status_t readToken(const Parcel& parcel) {
    return parcel.enforceInterface(INerix::descriptor) ? OK : BAD_TYPE;
}

// A structure result: the object as a top-level buffer, its embedded data
// below it.
template <typename T>
[[nodiscard]] status_t writeStructReply(Parcel* parcel, const T& result) {
    if (status_t err = Status::ok().writeToParcel(parcel); err != OK) {
        return err;
    }
    size_t handle = 0;
    status_t err = parcel->writeBuffer(&result, sizeof(T), &handle);
    if (err != OK) {
        return err;
    }
    return writeEmbeddedToParcel(result, parcel, handle, 0);
}

template <typename T>
[[nodiscard]] status_t readStructReply(const Parcel& parcel, Status* status, const T** result) {
    status_t err = status->readFromParcel(parcel);
    if (err != OK || !status->isOk()) {
        return err;
    }
    size_t handle = 0;
    const void* buffer = nullptr;
    err = parcel.readBuffer(sizeof(T), &handle, &buffer);
    if (err != OK) {
        return err;
    }
    const auto* object = static_cast<const T*>(buffer);
    err = readEmbeddedFromParcel(*object, parcel, handle, 0);
    if (err != OK) {
        return err;
    }
    *result = object;
    return OK;
}

}  // namespace

status_t writeDirListFilesRequest(Parcel* parcel, const hidl_string& path) {
    status_t err = parcel->writeInterfaceToken(INerix::descriptor);
    if (err != OK) {
        return err;
    }
    return writeString(parcel, path);
}

status_t readDirListFilesRequest(const Parcel& parcel, const hidl_string** path) {
    status_t err = readToken(parcel);
    if (err != OK) {
        return err;
    }
    return readString(parcel, path);
}

// Each step runs only while `err` is OK, so the first failure is kept and nothing is written after
// it.
status_t writeNerixWriteFileRequest(Parcel* parcel, const hidl_string& arg1,
                                    const hidl_string& arg2, const hidl_string& arg3, uint32_t arg4,
                                    uint8_t arg5) {
    status_t err = parcel->writeInterfaceToken(INerix::descriptor);
    if (err == OK) {
        err = writeString(parcel, arg1);
    }
    if (err == OK) {
        err = writeString(parcel, arg2);
    }
    if (err == OK) {
        err = writeString(parcel, arg3);
    }
    if (err == OK) {
        err = parcel->writeUint32(arg4);
    }
    if (err == OK) {
        err = parcel->writeUint8(arg5);
    }
    return err;
}

// Outputs are filled one by one: if the third string fails, arg1 and arg2 are already set while
// arg3, arg4 and arg5 are untouched. Use them only after an OK result.
status_t readNerixWriteFileRequest(const Parcel& parcel, const hidl_string** arg1,
                                   const hidl_string** arg2, const hidl_string** arg3,
                                   uint32_t* arg4, uint8_t* arg5) {
    status_t err = readToken(parcel);
    if (err == OK) {
        err = readString(parcel, arg1);
    }
    if (err == OK) {
        err = readString(parcel, arg2);
    }
    if (err == OK) {
        err = readString(parcel, arg3);
    }
    if (err == OK) {
        err = parcel.readUint32(arg4);
    }
    if (err == OK) {
        err = parcel.readUint8(arg5);
    }
    return err;
}

// The payload does not say which of the two methods it belongs to; the transaction code alone
// tells them apart.
status_t writeTwoStringRequest(Parcel* parcel, const hidl_string& arg1, const hidl_string& arg2) {
    status_t err = parcel->writeInterfaceToken(INerix::descriptor);
    if (err == OK) {
        err = writeString(parcel, arg1);
    }
    if (err == OK) {
        err = writeString(parcel, arg2);
    }
    return err;
}

status_t readTwoStringRequest(const Parcel& parcel, const hidl_string** arg1,
                              const hidl_string** arg2) {
    status_t err = readToken(parcel);
    if (err == OK) {
        err = readString(parcel, arg1);
    }
    if (err == OK) {
        err = readString(parcel, arg2);
    }
    return err;
}

// Three files give a hint of 2 + 3 = 5 buffers, and an empty listing still gives 2.
status_t writeFileListReply(Parcel* parcel, const IFileListResult& result) {
    // The result, its element buffer and one name per entry, hinted before
    // the status so that a long listing's reply is allocated once.
    parcel->reserveBuffers(2 + result.files.size());
    return writeStructReply(parcel, result);
}

status_t writeReadReply(Parcel* parcel, const IReadResult& result) {
    return writeStructReply(parcel, result);
}

status_t writeInt32Reply(Parcel* parcel, int32_t result) {
    if (status_t err = Status::ok().writeToParcel(parcel); err != OK) {
        return err;
    }
    return parcel->writeInt32(result);
}

status_t readFileListReply(const Parcel& parcel, Status* status, const IFileListResult** result) {
    return readStructReply(parcel, status, result);
}

status_t readReadReply(const Parcel& parcel, Status* status, const IReadResult** result) {
    return readStructReply(parcel, status, result);
}

// The integer is stored in the parcel directly, without a buffer, so the caller gets a copy that
// does not depend on the parcel's lifetime.
status_t readInt32Reply(const Parcel& parcel, Status* status, int32_t* result) {
    status_t err = status->readFromParcel(parcel);
    if (err != OK || !status->isOk()) {
        return err;
    }
    return parcel.readInt32(result);
}

// BAD_TYPE, for example, comes back unchanged and `reply` stays untouched. UNEXPECTED_NULL yields
// OK once the status is written, so the client finds a null-pointer exception in the reply and not
// a transport error. Readers expect the status first, so the handler must not have written to
// `reply` before.
status_t answerForHandlerResult(status_t result, Parcel* reply) {
    if (result != ::android::UNEXPECTED_NULL) {
        return result;
    }
    return Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0::wire

// Arbitrary bytes as a received message through the wire codec, then the
// decoded parcel read the ways requests and replies are read, and sent on
// again.

#include <fcntl.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/hidl/BaseWire.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
namespace details = ::android::hardware::details;
namespace fz = ::nerix::fuzz;

// Every byte a reader hands out is touched, so memory that a read vouched
// for but does not own shows up under the address sanitizer.
volatile size_t gSink;

// Requires length + 1 readable bytes, as the terminator is checked at chars[length]. Copying into
// a std::string reads the remaining bytes, and the volatile sink keeps that work from being
// optimised away.
void touch(const char* chars, size_t length) {
    if (chars[length] != '\0') {
        fz::fail("a string read without its NUL");
    }
    gSink = gSink + std::string(chars, length).size();
}

void touch(const hidl_string& string) {
    touch(string.c_str(), string.size());
}

void touch(const IFileListResult& result) {
    for (const auto& file : result.files) {
        touch(file.name);
        gSink = gSink + file.attributes.size;
    }
}

void touch(const IReadResult& result) {
    touch(result.data);
}

// Reads a T as a top-level buffer and then what it points to. The order matters: until
// readEmbeddedFromParcel has accepted the object, its inner pointers are just received bytes, so
// touch may follow them only afterwards.
template <typename T>
bool readStruct(const Parcel& parcel) {
    size_t handle;
    const void* buffer;
    if (parcel.readBuffer(sizeof(T), &handle, &buffer) != OK) {
        return false;
    }
    const auto* object = static_cast<const T*>(buffer);
    if (readEmbeddedFromParcel(*object, parcel, handle, 0) != OK) {
        return false;
    }
    touch(*object);
    return true;
}

// Plain characters with a length, as opposed to the hidl_string object that readString expects.
bool readChars(const Parcel& parcel) {
    const char* chars;
    size_t length;
    if (parcel.readByteString(&chars, &length) != OK) {
        return false;
    }
    touch(chars, length);
    return true;
}

bool readString(const Parcel& parcel) {
    const hidl_string* string;
    if (details::readTopLevelString(parcel, &string) != OK) {
        return false;
    }
    touch(*string);
    return true;
}

bool readStrings(const Parcel& parcel) {
    const hidl_vec<hidl_string>* strings;
    if (details::readStringVector(parcel, &strings) != OK) {
        return false;
    }
    for (const hidl_string& s : *strings) {
        touch(s);
    }
    return true;
}

// The handle is not duplicated, so its descriptors still belong to the parcel and must not be
// closed here. A null handle counts as a successful read.
bool readHandle(const Parcel& parcel) {
    const native_handle_t* handle;
    if (parcel.readNullableNativeHandleNoDup(&handle) != OK) {
        return false;
    }
    if (handle != nullptr) {
        // data holds the descriptors first and the integers after them: with numFds 2 and numInts
        // 1, data[0] and data[1] are descriptors and data[2] is the integer.
        for (int i = 0; i < handle->numFds; ++i) {
            // F_GETFD changes nothing and fails for a number that is not an open descriptor.
            if (fcntl(handle->data[i], F_GETFD) < 0) {
                fz::fail("a handle read with a descriptor the parcel does not hold");
            }
        }
        for (int i = 0; i < handle->numInts; ++i) {
            gSink = gSink + static_cast<size_t>(handle->data[handle->numFds + i]);
        }
    }
    return true;
}

// A null binder is a valid item, so it also returns true; calling localBinder() makes use of the
// object when there is one.
bool readBinder(const Parcel& parcel) {
    sp<IBinder> binder;
    if (parcel.readNullableStrongBinder(&binder) != OK) {
        return false;
    }
    gSink = gSink + (binder != nullptr && binder->localBinder() != nullptr ? 1 : 0);
    return true;
}

bool readUint64(const Parcel& parcel) {
    uint64_t value;
    if (parcel.readUint64(&value) != OK) {
        return false;
    }
    gSink = gSink + value;
    return true;
}

bool readInt32(const Parcel& parcel) {
    int32_t value;
    if (parcel.readInt32(&value) != OK) {
        return false;
    }
    gSink = gSink + static_cast<size_t>(value);
    return true;
}

// The kinds of item a transaction carries, tried in turn at each position.
constexpr bool (*kReaders[])(const Parcel&) = {
        readChars,
        readString,
        readStrings,
        readStruct<IFileListResult>,
        readStruct<IReadResult>,
        readHandle,
        readBinder,
        readUint64,
        readInt32,
};

// One item at the read position; false when none reads (the position is
// then where it was).
bool readItem(const Parcel& parcel) {
    // Kept because a reader that fails may already have moved the position, so each attempt has to
    // start again from here.
    const size_t start = parcel.dataPosition();
    // The first reader that succeeds decides, so order matters: the plain integers come last
    // because they accept nearly any bytes and would otherwise hide the structured kinds. The
    // uint64 goes before the int32, which can still take a 4-byte remainder.
    for (bool (*read)(const Parcel&) : kReaders) {
        parcel.setDataPosition(start);
        if (read(parcel)) {
            return true;
        }
    }
    parcel.setDataPosition(start);
    return false;
}

// Stops at the first position where no reader succeeds. A reader that returned true without
// consuming anything would keep this loop running forever, so new entries in kReaders must move
// the position on.
void readAll(const Parcel& parcel) {
    while (readItem(parcel)) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Input input(data, size);
    // The first input byte picks the size limit and the descriptor skew from separate bits;
    // everything after it is the message.
    const uint8_t control = input.u8();
    Parcel parcel;
    if (fz::decodeMessage(input.rest(), input.remaining(), fz::codecSizeLimit(control),
                          fz::codecFdSkew(control), &parcel) != OK) {
        // Refusal must be all or nothing: no data, objects or transaction size may remain from a
        // message that failed half way through.
        if (parcel.dataSize() != 0 || parcel.objectsCount() != 0 || parcel.transactionSize() != 0) {
            fz::fail("a refused message left data in the parcel");
        }
        return 0;
    }

    // As a request: the interface token, then the arguments.
    parcel.setDataPosition(0);
    // The answer is not checked, since arbitrary bytes may or may not hold the token. Reading goes
    // on either way from wherever the check left the position.
    gSink = gSink + (parcel.enforceInterface(INerix::descriptor) ? 1 : 0);
    readAll(parcel);

    // As a reply: a status, then the results.
    parcel.setDataPosition(0);
    Status status;
    // A failed status read is fine too; readAll then tries the items from the position reached.
    if (status.readFromParcel(parcel) == OK) {
        gSink = gSink + status.description().size();
    }
    readAll(parcel);

    // Sent on: a parcel the codec accepted encodes and decodes again, the same.
    if (parcel.transactionSize() <= Parcel::kDefaultSizeLimit) {
        fz::Flattener flattener;
        fz::Resolver resolver;
        Parcel copy;
        if (details::ParcelCodec::loopback(parcel, &copy, &flattener, &resolver) != OK) {
            fz::fail("a decoded parcel does not travel again");
        }
        // Compares the data size, object count and transaction size, not the bytes themselves.
        if (copy.dataSize() != parcel.dataSize() || copy.objectsCount() != parcel.objectsCount() ||
            copy.transactionSize() != parcel.transactionSize()) {
            fz::fail("a decoded parcel changed on its way again");
        }
    }
    return 0;
}

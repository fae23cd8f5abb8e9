// readEmbeddedFromParcel of the three data types on received parcels: an
// array of one to four objects in a top-level buffer, each element's
// embedded data read below it. Whatever a read accepts must be usable in
// place.

#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ::android::OK;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;
namespace fz = ::nerix::fuzz;

// Volatile, so the reads feeding it cannot be optimised away.
volatile size_t gSink;

// Looks at the byte just past the reported size, then copies the characters so that each one is
// really read.
void touch(const hidl_string& string) {
    if (string.c_str()[string.size()] != '\0') {
        fz::fail("an accepted string without its NUL");
    }
    gSink = gSink + std::string(string.c_str(), string.size()).size();
}

void touch(const hal::IFileInfo& info) {
    touch(info.name);
    gSink = gSink + info.attributes.size + info.attributes.mode;
}

void touch(const hal::IFileListResult& result) {
    for (const hal::IFileInfo& file : result.files) {
        touch(file);
    }
}

void touch(const hal::IReadResult& result) {
    touch(result.data);
}

// Works in two passes: every element's embedded data is read first, and only then is any element
// touched. One refused element ends the whole call, so pointers that were not accepted are never
// followed.
template <typename T>
void readArray(const Parcel& parcel, size_t count) {
    size_t handle;
    const void* buffer;
    if (parcel.readBuffer(count * sizeof(T), &handle, &buffer) != OK) {
        return;
    }
    const auto* objects = static_cast<const T*>(buffer);
    for (size_t i = 0; i < count; ++i) {
        // The last argument is where the element sits inside the shared parent buffer: with
        // 24-byte IReadResult objects, element 2 is at offset 48.
        if (readEmbeddedFromParcel(objects[i], parcel, handle, i * sizeof(T)) != OK) {
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        touch(objects[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Input input(data, size);
    // The first two bytes choose the type and the array length, and the rest is the message.
    // Inputs that are too short read as 0, giving type 0 and one element.
    const uint8_t type = input.u8() % 3;
    // Ranges from 1 to 4, never 0: a byte of 7 gives 4 and a byte of 8 gives 1.
    const size_t count = input.u8() % 4 + 1;
    Parcel parcel;
    // A skew of 0 supplies as many descriptors as the header announces, so the runs concentrate on
    // the embedded data.
    if (fz::decodeMessage(input.rest(), input.remaining(), Parcel::kDefaultSizeLimit, 0, &parcel) !=
        OK) {
        return 0;
    }
    switch (type) {
        case fz::kEmbeddedFileInfo:
            readArray<hal::IFileInfo>(parcel, count);
            break;
        case fz::kEmbeddedFileListResult:
            readArray<hal::IFileListResult>(parcel, count);
            break;
        default:
            readArray<hal::IReadResult>(parcel, count);
            break;
    }
    return 0;
}

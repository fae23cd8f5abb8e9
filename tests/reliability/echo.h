#pragma once

// The answers of the reliability tests' service, derived from the arguments
// alone, so a client can check every reply it gets against the call it made:
// a lost, duplicated or crossed reply shows up as a mismatch.
//
// Any argument that starts with "sleep:<ms>:" makes the service wait that
// long before it answers, which keeps a call in flight on purpose.

#include <hidl/HidlSupport.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nerix::reliability {

struct Entry {
    std::string name;
    uint64_t size;
    uint32_t mode;
    uint32_t mtime;
};
struct Listing {
    int32_t status;
    uint32_t reserved;
    std::vector<Entry> entries;
};
Listing expectedListing(const std::string& path);

int32_t expectedWrite(const std::string& arg1, const std::string& arg2, const std::string& arg3,
                      uint32_t arg4, uint8_t arg5);

struct Read {
    int32_t status;
    uint32_t reserved;
    std::string data;
};
Read expectedRead(const std::string& arg1, const std::string& arg2);

int32_t expectedErase(const std::string& arg1, const std::string& arg2);

// Whether a received result is the expected one.
bool matches(const ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult& result,
             const Listing& expected);
bool matches(const ::vendor::zelkor::hardware::nerix::V1_0::IReadResult& result,
             const Read& expected);

// The service: answers every call with the expected results.
class EchoNerix : public ::vendor::zelkor::hardware::nerix::V1_0::INerix {
  public:
    using hidl_string = ::android::hardware::hidl_string;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    Return<void> DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) override;
    Return<int32_t> NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                   const hidl_string& arg3, uint32_t arg4, uint8_t arg5) override;
    Return<void> NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                               NerixReadFile_cb _hidl_cb) override;
    Return<int32_t> EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) override;
};

}  // namespace nerix::reliability

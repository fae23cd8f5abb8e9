#pragma once

#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

#include <cstddef>
#include <cstdint>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// These structures travel as raw copies of their memory, so every size and
// offset below is part of the wire format. The library copies the plain-data
// fields (`header`, `attributes`) only as whole blocks; their fields are for
// the service and its clients.

// The largest file content one call carries (NerixWriteFile's `arg3`,
// NerixReadFile's `data`). The rest of a transaction gets 8 KiB: a write
// request with the longest directory path a service accepts (PATH_MAX - 1
// bytes), the longest name (NAME_MAX) and this much content still fits the
// binder's per-transaction limit. The proxy refuses larger content with
// -EFBIG before sending anything, so a caller sees the same answer as from a
// service, never a failed transaction.
constexpr size_t kTransactionOverhead = 8 * 1024;
constexpr size_t kMaxFileSize =
        ::android::hardware::Parcel::kDefaultSizeLimit - kTransactionOverhead;

// One entry of a directory listing.
struct IFileInfo {
    // What the service reports about the entry.
    struct Attributes {
        uint64_t size;   // bytes
        uint32_t mode;   // st_mode bits
        uint32_t mtime;  // last modification, seconds since the epoch, low 32 bits
    };

    ::android::hardware::hidl_string name;
    Attributes attributes;
};

// The result of DirListFiles.
struct IFileListResult {
    struct Header {
        int32_t status;     // 0, or a negative errno
        uint32_t reserved;  // travels unchanged
    };

    Header header;
    ::android::hardware::hidl_vec<IFileInfo> files;
};

// The result of NerixReadFile.
struct IReadResult {
    struct Header {
        int32_t status;     // 0, or a negative errno
        uint32_t reserved;  // travels unchanged
    };

    Header header;
    ::android::hardware::hidl_string data;
};

static_assert(sizeof(IFileInfo::Attributes) == 16, "IFileInfo::Attributes size");
static_assert(offsetof(IFileInfo::Attributes, size) == 0, "IFileInfo::Attributes::size offset");
static_assert(offsetof(IFileInfo::Attributes, mode) == 8, "IFileInfo::Attributes::mode offset");
static_assert(offsetof(IFileInfo::Attributes, mtime) == 12, "IFileInfo::Attributes::mtime offset");
static_assert(sizeof(IFileInfo) == 32, "IFileInfo size");
static_assert(alignof(IFileInfo) == 8, "IFileInfo alignment");
static_assert(offsetof(IFileInfo, name) == 0, "IFileInfo::name offset");
static_assert(offsetof(IFileInfo, attributes) == 16, "IFileInfo::attributes offset");

static_assert(sizeof(IFileListResult::Header) == 8, "IFileListResult::Header size");
static_assert(sizeof(IFileListResult) == 24, "IFileListResult size");
static_assert(alignof(IFileListResult) == 8, "IFileListResult alignment");
static_assert(offsetof(IFileListResult, header) == 0, "IFileListResult::header offset");
static_assert(offsetof(IFileListResult, files) == 8, "IFileListResult::files offset");

static_assert(sizeof(IReadResult::Header) == 8, "IReadResult::Header size");
static_assert(sizeof(IReadResult) == 24, "IReadResult size");
static_assert(alignof(IReadResult) == 8, "IReadResult alignment");
static_assert(offsetof(IReadResult, header) == 0, "IReadResult::header offset");
static_assert(offsetof(IReadResult, data) == 8, "IReadResult::data offset");

// Embedded data of each structure: the buffers its strings and vector point
// to, written below (or checked and read from) the parcel buffer
// `parentHandle` that holds `obj` at `parentOffset`. The caller handles that
// buffer itself. Each returns 0 or the first failing parcel operation's code.
[[nodiscard]] ::android::status_t writeEmbeddedToParcel(const IFileInfo& obj,
                                                        ::android::hardware::Parcel* parcel,
                                                        size_t parentHandle, size_t parentOffset);
[[nodiscard]] ::android::status_t readEmbeddedFromParcel(const IFileInfo& obj,
                                                         const ::android::hardware::Parcel& parcel,
                                                         size_t parentHandle, size_t parentOffset);

[[nodiscard]] ::android::status_t writeEmbeddedToParcel(const IFileListResult& obj,
                                                        ::android::hardware::Parcel* parcel,
                                                        size_t parentHandle, size_t parentOffset);
// Also refuses (BAD_VALUE) a received vector whose entries are absent or do
// not lie in the buffer the parcel checked, before any entry is read.
[[nodiscard]] ::android::status_t readEmbeddedFromParcel(const IFileListResult& obj,
                                                         const ::android::hardware::Parcel& parcel,
                                                         size_t parentHandle, size_t parentOffset);

[[nodiscard]] ::android::status_t writeEmbeddedToParcel(const IReadResult& obj,
                                                        ::android::hardware::Parcel* parcel,
                                                        size_t parentHandle, size_t parentOffset);
[[nodiscard]] ::android::status_t readEmbeddedFromParcel(const IReadResult& obj,
                                                         const ::android::hardware::Parcel& parcel,
                                                         size_t parentHandle, size_t parentOffset);

}  // namespace vendor::zelkor::hardware::nerix::V1_0

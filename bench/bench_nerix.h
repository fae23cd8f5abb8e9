#pragma once

// The INerix that the benchmarks call, in the benchmark process and in the
// benchmark server alike: every result is built once, up front, so a call
// costs only what the path to the implementation costs.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstddef>
#include <cstdint>

namespace nerix::bench {

// Arguments the benchmarks pass; each string is 20 bytes. The path of a
// listing or a read picks the result.
inline constexpr char kListSmallPath[] = "/data/nerix/list0003";
inline constexpr char kListLargePath[] = "/data/nerix/list1000";
inline constexpr char kReadSmallPath[] = "/data/nerix/read-4ki";
inline constexpr char kReadLargePath[] = "/data/nerix/read-max";
inline constexpr char kWritePath[] = "/data/nerix/wr-file1";
inline constexpr char kWriteMode[] = "truncate-and-replace";
inline constexpr char kWriteData[] = "twenty bytes payload";
inline constexpr char kReadMode[] = "whole-file-from-zero";
inline constexpr char kErasePath[] = "/data/nerix/erase-me";
inline constexpr char kEraseMode[] = "recursive-directory!";

inline constexpr size_t kListSmallEntries = 3;
inline constexpr size_t kListLargeEntries = 1000;
inline constexpr size_t kReadSmallBytes = 4096;

// The largest NerixReadFile data whose reply still fits the binder's
// per-transaction limit.
size_t largestReadPayload();

class BenchNerix : public ::vendor::zelkor::hardware::nerix::V1_0::INerix {
  public:
    using hidl_string = ::android::hardware::hidl_string;
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using IFileListResult = ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
    using IReadResult = ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;

    BenchNerix();

    Return<void> DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) override;
    Return<int32_t> NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                   const hidl_string& arg3, uint32_t arg4, uint8_t arg5) override;
    Return<void> NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                               NerixReadFile_cb _hidl_cb) override;
    Return<int32_t> EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) override;

  private:
    IFileListResult mListSmall;
    IFileListResult mListLarge;
    IFileListResult mListMissing;
    IReadResult mReadSmall;
    IReadResult mReadLarge;
    IReadResult mReadMissing;
};

}  // namespace nerix::bench

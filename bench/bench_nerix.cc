/*
 * Answers INerix calls from results held in memory, without touching a file system. The
 * constructor fills the listings and reads, and the two callback methods compare the path with the
 * known ones and pass on the matching member, or a result with status -2 for other paths. The size
 * of the largest read comes from a search that serializes trial replies into a Parcel. That search
 * runs once per process, on first use.
 */
#include "bench/bench_nerix.h"

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

#include "binder/internal/wire.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace nerix::bench {

using ::android::OK;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::Void;

// sizeof counts the terminating NUL, so 21 means 20 characters. A string of another length stops
// the build.
static_assert(sizeof(kListSmallPath) == 21 && sizeof(kListLargePath) == 21 &&
                      sizeof(kReadSmallPath) == 21 && sizeof(kReadLargePath) == 21 &&
                      sizeof(kWritePath) == 21 && sizeof(kWriteMode) == 21 &&
                      sizeof(kWriteData) == 21 && sizeof(kReadMode) == 21 &&
                      sizeof(kErasePath) == 21 && sizeof(kEraseMode) == 21,
              "every benchmark string is 20 bytes");

namespace {

template <size_t N>
bool is(const hidl_string& s, const char (&literal)[N]) {
    // N includes the literal's NUL, hence N - 1. The size test comes first so that memcmp stays
    // inside s.
    return s.size() == N - 1 && std::memcmp(s.c_str(), literal, N - 1) == 0;
}

BenchNerix::IFileListResult listing(size_t entries) {
    BenchNerix::IFileListResult list{};
    list.files.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
        char name[48];
        // Four padded digits give entries 0 to 999 names of one length, 20 bytes, as in
        // nerix-entry-0007.bin.
        std::snprintf(name, sizeof(name), "nerix-entry-%04zu.bin", i);
        list.files[i].name = name;
        list.files[i].attributes = {4096 * (i + 1), 0100644, static_cast<uint32_t>(1700000000 + i)};
    }
    return list;
}

BenchNerix::IReadResult contents(size_t bytes) {
    BenchNerix::IReadResult result{};
    result.data = std::string(bytes, 'x');
    return result;
}

bool readReplyFits(size_t bytes) {
    const BenchNerix::IReadResult result = contents(bytes);
    Parcel reply;
    return ::vendor::zelkor::hardware::nerix::V1_0::wire::writeReadReply(&reply, result) == OK;
}

}  // namespace

size_t largestReadPayload() {
    static const size_t largest = [] {
        // Invariant: fits is a size taken to fit and fails one taken not to. Neither starting
        // bound is tried, and the search relies on a larger payload never fitting where a smaller
        // one failed.
        size_t fits = 0;
        size_t fails = Parcel::kDefaultSizeLimit;
        while (fails - fits > 1) {
            // With a gap of at least 2, middle lies strictly between the bounds, so each round
            // narrows them: 4 and 7 give 5. At a gap of 1, fits is the answer.
            const size_t middle = fits + (fails - fits) / 2;
            (readReplyFits(middle) ? fits : fails) = middle;
        }
        return fits;
    }();
    return largest;
}

BenchNerix::BenchNerix()
    : mListSmall(listing(kListSmallEntries)),
      mListLarge(listing(kListLargeEntries)),
      mReadSmall(contents(kReadSmallBytes)),
      mReadLarge(contents(largestReadPayload())) {
    mListMissing.header.status = -2;
    mReadMissing.header.status = -2;
}

BenchNerix::Return<void> BenchNerix::DirListFiles(const hidl_string& path,
                                                  DirListFiles_cb _hidl_cb) {
    // The operands are lvalues of one type, so this names the chosen member itself and copies no
    // listing.
    _hidl_cb(is(path, kListSmallPath)   ? mListSmall
             : is(path, kListLargePath) ? mListLarge
                                        : mListMissing);
    return Void();
}

BenchNerix::Return<int32_t> BenchNerix::NerixWriteFile(const hidl_string& arg1,
                                                       const hidl_string& arg2,
                                                       const hidl_string& arg3, uint32_t arg4,
                                                       uint8_t arg5) {
    // Reports the whole of arg3 as written, so kWriteData gives 20.
    return static_cast<int32_t>(arg3.size());
}

BenchNerix::Return<void> BenchNerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                                   NerixReadFile_cb _hidl_cb) {
    _hidl_cb(is(arg1, kReadSmallPath)   ? mReadSmall
             : is(arg1, kReadLargePath) ? mReadLarge
                                        : mReadMissing);
    return Void();
}

BenchNerix::Return<int32_t> BenchNerix::EraseFileOrDirectory(const hidl_string& arg1,
                                                             const hidl_string& arg2) {
    return 0;
}

}  // namespace nerix::bench

#include "bench/bench_nerix.h"

#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>

#include "binder/internal/wire.h"

#include <string>

namespace nerix::bench {
namespace {

using ::android::OK;
using ::android::hardware::hidl_string;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;

[[nodiscard]] ::android::status_t writeReplyOf(size_t bytes) {
    IReadResult result{};
    result.data = std::string(bytes, 'x');
    ::android::hardware::Parcel reply;
    return ::vendor::zelkor::hardware::nerix::V1_0::wire::writeReadReply(&reply, result);
}

TEST(BenchNerixTest, LargestReadPayloadIsTheLastThatFits) {
    const size_t largest = largestReadPayload();
    // Guards against a search that stops far too low: everything in the reply besides the data
    // must take less than 4096 bytes.
    EXPECT_GT(largest, ::android::hardware::Parcel::kDefaultSizeLimit - 4096);
    EXPECT_EQ(writeReplyOf(largest), OK);
    // One byte more must fail; together with the line above this pins the boundary exactly.
    EXPECT_NE(writeReplyOf(largest + 1), OK);
}

TEST(BenchNerixTest, ThePathPicksThePreparedResult) {
    ::android::sp<BenchNerix> nerix = new BenchNerix;
    const struct {
        const char* path;
        size_t entries;
        int32_t status;
    } listings[] = {{kListSmallPath, kListSmallEntries, 0},
                    {kListLargePath, kListLargeEntries, 0},
                    {"/elsewhere", 0, -2}};
    for (const auto& c : listings) {
        // Starting values that no row expects, so a callback that never ran fails the checks below
        // instead of passing by chance.
        size_t entries = SIZE_MAX;
        int32_t status = 1;
        ASSERT_TRUE(nerix->DirListFiles(c.path, [&](const IFileListResult& list) {
                             entries = list.files.size();
                             status = list.header.status;
                         }).isOk());
        EXPECT_EQ(entries, c.entries) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
    const struct {
        const char* path;
        size_t bytes;
        int32_t status;
    } reads[] = {{kReadSmallPath, kReadSmallBytes, 0},
                 {kReadLargePath, largestReadPayload(), 0},
                 {"/elsewhere", 0, -2}};
    // The unknown path expects 0 bytes and -2, which tells a missing result from an untouched
    // SIZE_MAX.
    for (const auto& c : reads) {
        size_t bytes = SIZE_MAX;
        int32_t status = 1;
        ASSERT_TRUE(nerix->NerixReadFile(c.path, kReadMode, [&](const IReadResult& r) {
                             bytes = r.data.size();
                             status = r.header.status;
                         }).isOk());
        EXPECT_EQ(bytes, c.bytes) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
    // The result is the length of kWriteData, 20 bytes.
    EXPECT_EQ(static_cast<int32_t>(nerix->NerixWriteFile(kWritePath, kWriteMode, kWriteData, 0, 0)),
              20);
    EXPECT_EQ(static_cast<int32_t>(nerix->EraseFileOrDirectory(kErasePath, kEraseMode)), 0);
}

}  // namespace
}  // namespace nerix::bench

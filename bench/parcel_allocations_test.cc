// Heap allocations made while writing the messages of the four calls, seen
// through the counting hooks of counters.cc (which also count the malloc
// family that a parcel's data comes from).

#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/counters.h"
#include "binder/internal/wire.h"

namespace nerix::bench {
namespace {

using ::android::OK;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
namespace wire = ::vendor::zelkor::hardware::nerix::V1_0::wire;

IFileListResult listing(size_t entries) {
    IFileListResult result;
    result.files.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
        result.files[i].name = "entry-" + std::to_string(i) + ".txt";
    }
    return result;
}

TEST(ParcelAllocationsTest, SmallMessagesAreWrittenInPlaceAndLongListingsGrowOnce) {
    const hidl_string path = "/data/nerix/some-file.txt";
    const hidl_string text = "twenty bytes of text";
    const IFileListResult small = listing(3);
    const IFileListResult large = listing(1000);
    IReadResult read;
    read.data = std::string(4096, 'r');
    const struct {
        const char* name;
        std::function<::android::status_t(Parcel*)> write;
        uint64_t allocations;
    } kCases[] = {
            {"NerixWriteFile request",
             [&](Parcel* p) { return wire::writeNerixWriteFileRequest(p, path, text, path, 7, 1); },
             0},
            {"two-string request",
             [&](Parcel* p) { return wire::writeTwoStringRequest(p, path, path); }, 0},
            {"int32 reply", [](Parcel* p) { return wire::writeInt32Reply(p, 5); }, 0},
            {"read reply", [&](Parcel* p) { return wire::writeReadReply(p, read); }, 0},
            {"3-entry listing reply", [&](Parcel* p) { return wire::writeFileListReply(p, small); },
             0},
            // Its data and its record offsets, in one block.
            {"1,000-entry listing reply",
             [&](Parcel* p) { return wire::writeFileListReply(p, large); }, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        const uint64_t before = threadAllocations();
        ASSERT_EQ(OK, c.write(&parcel));
        EXPECT_EQ(c.allocations, threadAllocations() - before);
    }
}

}  // namespace
}  // namespace nerix::bench

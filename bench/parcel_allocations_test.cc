// Heap allocations made while writing and encoding the messages of the four
// calls, seen through the counting hooks of counters.cc (which also count the
// malloc family that a parcel's data comes from).

#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/counters.h"
#include "binder/internal/wire.h"
#include "runtime/hwbinder/ParcelCodec.h"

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

// A long listing gathers its short strings into one block; a thread that
// sends one listing after another keeps that block rather than allocating
// it each time, and an encode made while another's block is in use gets a
// block of its own.
TEST(ParcelAllocationsTest, AThreadKeepsItsGatherBlockForTheNextLongListing) {
    using ::android::hardware::details::EncodedParcel;
    using ::android::hardware::details::ParcelCodec;
    const IFileListResult large = listing(1000);
    Parcel parcel;
    ASSERT_EQ(OK, wire::writeFileListReply(&parcel, large));
    auto encodeAllocations = [&parcel](EncodedParcel* encoded) {
        const uint64_t before = threadAllocations();
        EXPECT_EQ(OK, ParcelCodec::encode(parcel, nullptr, encoded));
        return threadAllocations() - before;
    };
    {
        // The thread's first also sets up the thread's own storage.
        EncodedParcel first;
        EXPECT_LE(1u, encodeAllocations(&first));
    }
    EncodedParcel again;
    EXPECT_EQ(0u, encodeAllocations(&again));
    EncodedParcel nested;
    EXPECT_EQ(1u, encodeAllocations(&nested));
    // Both bodies are whole: the same bytes, in blocks of their own.
    auto bytesOf = [](const EncodedParcel& encoded) {
        std::string bytes;
        for (const iovec& piece : encoded.body) {
            bytes.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
        }
        return bytes;
    };
    EXPECT_EQ(bytesOf(again), bytesOf(nested));
    EXPECT_EQ(ParcelCodec::bodySize(again.header), bytesOf(again).size());
}

}  // namespace
}  // namespace nerix::bench

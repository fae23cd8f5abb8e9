// Heap allocations made while writing, encoding and receiving the messages
// of the four calls, seen through the counting hooks of counters.cc (which
// also count the malloc family that a parcel's blocks come from). Each case
// runs on a thread of its own, which starts with no blocks kept.

#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/counters.h"
#include "binder/internal/wire.h"
#include "runtime/hwbinder/ParcelCodec.h"

namespace nerix::bench {
namespace {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::details::EncodedParcel;
using ::android::hardware::details::KeptBlock;
using ::android::hardware::details::ParcelCodec;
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

// Runs `body` on a new thread, which keeps no block yet.
void onFreshThread(const std::function<void()>& body) {
    std::thread(body).join();
}

// The allocations `body` makes on the calling thread (a template, as a
// std::function of it could allocate itself).
template <typename Body>
uint64_t allocationsOf(const Body& body) {
    const uint64_t before = threadAllocations();
    body();
    return threadAllocations() - before;
}

// A message written, then sent to a parcel of this process the way a peer's
// would arrive: encoded, its body copied into a block, decoded.
void receive(const std::function<status_t(Parcel*)>& write, Parcel* received) {
    Parcel sent;
    ASSERT_EQ(OK, write(&sent));
    ASSERT_EQ(OK, ParcelCodec::loopback(sent, received, nullptr, nullptr));
    EXPECT_EQ(sent.dataSize(), received->dataSize());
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
        onFreshThread([&c] {
            Parcel parcel;
            const uint64_t before = threadAllocations();
            ASSERT_EQ(OK, c.write(&parcel));
            EXPECT_EQ(c.allocations, threadAllocations() - before);
        });
    }
}

// A long listing gathers its short strings into one block; a thread that
// sends one listing after another keeps that block rather than allocating
// it each time, and an encode made while another's block is in use gets a
// block of its own.
TEST(ParcelAllocationsTest, AThreadKeepsItsGatherBlockForTheNextLongListing) {
    onFreshThread([] {
        const IFileListResult large = listing(1000);
        Parcel parcel;
        ASSERT_EQ(OK, wire::writeFileListReply(&parcel, large));
        auto encodeAllocations = [&parcel](EncodedParcel* encoded) {
            const uint64_t before = threadAllocations();
            EXPECT_EQ(OK, ParcelCodec::encode(parcel, nullptr, encoded));
            return threadAllocations() - before;
        };
        {
            EncodedParcel first;
            EXPECT_EQ(1u, encodeAllocations(&first));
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
        EXPECT_NE(again.gathered.get(), nested.gathered.get());
        EXPECT_EQ(bytesOf(again), bytesOf(nested));
        EXPECT_EQ(ParcelCodec::bodySize(again.header), bytesOf(again).size());
    });
}

// A call writes its message, encodes it and receives the answer into blocks
// the thread kept from the call before: after the first, nothing is
// allocated, however long the listing (up to the size a thread keeps).
TEST(ParcelAllocationsTest, ACallReusesTheBlocksOfTheCallBefore) {
    const hidl_string path = "/data/nerix/some-file.txt";
    const hidl_string text = "twenty bytes of text";
    const IFileListResult small = listing(3);
    const IFileListResult large = listing(1000);
    IReadResult read;
    read.data = std::string(4096, 'r');
    const struct {
        const char* name;
        std::function<status_t(Parcel*)> write;
    } kCases[] = {
            {"NerixWriteFile request",
             [&](Parcel* p) {
                 return wire::writeNerixWriteFileRequest(p, path, text, path, 7, 1);
             }},
            {"int32 reply", [](Parcel* p) { return wire::writeInt32Reply(p, 5); }},
            {"read reply", [&](Parcel* p) { return wire::writeReadReply(p, read); }},
            {"3-entry listing reply",
             [&](Parcel* p) { return wire::writeFileListReply(p, small); }},
            {"1,000-entry listing reply",
             [&](Parcel* p) { return wire::writeFileListReply(p, large); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        onFreshThread([&c] {
            auto call = [&c] {
                Parcel received;
                receive(c.write, &received);
            };
            EXPECT_LE(1u, allocationsOf(call));
            EXPECT_EQ(0u, allocationsOf(call));
            EXPECT_EQ(0u, allocationsOf(call));
        });
    }
}

// A received parcel freed on another thread than the one it arrived on
// leaves its block with the thread that freed it.
TEST(ParcelAllocationsTest, ABlockFreedOnAnotherThreadIsKeptThere) {
    auto reply = [](Parcel* p) { return wire::writeInt32Reply(p, 5); };
    auto received = std::make_unique<Parcel>();
    onFreshThread([&] { receive(reply, received.get()); });
    onFreshThread([&] {
        // Holds the one block this thread has made.
        Parcel held;
        receive(reply, &held);
        received.reset();
        Parcel again;
        EXPECT_EQ(0u, allocationsOf([&again, &reply] { receive(reply, &again); }));
        ::android::hardware::Status status;
        int32_t value = -1;
        EXPECT_EQ(OK, wire::readInt32Reply(again, &status, &value));
        EXPECT_EQ(5, value);
    });
}

// Parcels alive at once (a call nested in a handler, a reply kept for
// later) each have a block of their own; a thread keeps no more than
// kKeptBlocks, and none over kKeptBlockBytes.
TEST(ParcelAllocationsTest, ParcelsAliveAtOnceHaveBlocksOfTheirOwnAndKeptOnesAreBounded) {
    const size_t kOverBound = KeptBlock::kKeptBlockBytes + 8;
    const std::string big(kOverBound, 'b');
    const struct {
        const char* name;
        size_t parcels;  // received at once, then all freed
        size_t bytes;    // of the one buffer each holds
        uint64_t allocationsAgain;
    } kCases[] = {
            {"as many as a thread keeps", KeptBlock::kKeptBlocks, 16, 0},
            {"one more than a thread keeps", KeptBlock::kKeptBlocks + 1, 16, 1},
            {"a block over the size a thread keeps", 1, kOverBound, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        onFreshThread([&] {
            auto receiveAll = [&](std::vector<Parcel>* parcels) {
                for (size_t i = 0; i < c.parcels; ++i) {
                    Parcel sent;
                    size_t handle;
                    ASSERT_EQ(OK, sent.writeInt32(static_cast<int32_t>(i)));
                    ASSERT_EQ(OK, sent.writeBuffer(big.data(), c.bytes, &handle));
                    ASSERT_EQ(OK, ParcelCodec::loopback(sent, &(*parcels)[i], nullptr, nullptr));
                }
            };
            {
                std::vector<Parcel> parcels(c.parcels);
                receiveAll(&parcels);
                // Each reads its own value: no two share a block.
                for (size_t i = 0; i < c.parcels; ++i) {
                    int32_t value = -1;
                    EXPECT_EQ(OK, parcels[i].readInt32(&value));
                    EXPECT_EQ(static_cast<int32_t>(i), value);
                }
            }
            std::vector<Parcel> again(c.parcels);
            EXPECT_EQ(c.allocationsAgain,
                      allocationsOf([&receiveAll, &again] { receiveAll(&again); }));
        });
    }
}

}  // namespace
}  // namespace nerix::bench

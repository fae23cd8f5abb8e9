// A shared region carries one body at a time between two mappings; what a
// peer sends as a region is checked before it is mapped, what it announces
// is checked against the region, and what the receiver uses is its own copy.

#include "SharedRegion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/IBinder.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "socket.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;

// Small enough to fill quickly, odd enough that no size check can pass by
// rounding to pages.
constexpr size_t kSize = 64 * 1024 + 8;

// Fills a body whose bytes depend on both seed and position. i * 7 alone repeats every 256 bytes,
// so a copy displaced by 256 would compare equal; i >> 9 shifts the sequence by one for each 512
// bytes. With seed 1, byte 0 is 1, byte 1 is 8 and byte 512 is 2.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

// Writes `bytes` as the region's next body; the slice the header would carry.
RegionSlice send(SharedRegion* region, const std::vector<uint8_t>& bytes) {
    // The three calls must run in this order: reserve hands out the span, copyPieces fills it, and
    // publish turns it into the slice and marks the region busy. A second send on the same object
    // therefore needs a release() first.
    WritableSpan span;
    EXPECT_EQ(region->reserve(bytes.size(), &span), RegionError::kNone);
    // iovec has no const form, hence the cast; the bytes serve only as the source of the copy. The
    // piece is passed as the half-open range from &piece to &piece + 1.
    iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    EXPECT_EQ(copyPieces(&piece, &piece + 1, span), RegionError::kNone);
    return region->publish(span);
}

// Reads a slice through the given mapping into a block of its own and returns the bytes as a
// vector, so that tests can compare with ==. A failed copy is recorded but does not stop the test,
// since gtest's ASSERT macros only work in functions returning void.
std::vector<uint8_t> receive(const SharedRegion& region, const RegionSlice& slice) {
    WireBlock block;
    EXPECT_EQ(region.copyOut(slice, &block), RegionError::kNone);
    return std::vector<uint8_t>(block.data(), block.data() + block.size());
}

// Makes a second descriptor for the same memory, seals included. adopt() takes ownership of what
// it is given, so the creator's own descriptor must not be passed to it directly.
unique_fd duplicate(int fd) {
    return unique_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Our mappings of regions, as the kernel lists them.
size_t regionMappings() {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        // The comparison adds 0 or 1 per line. The name has to match the one given to
        // memfd_create, here and in memfd() below, or the counts would stay at zero.
        count += line.find("/memfd:nerix-region") != std::string::npos;
    }
    return count;
}

// A region and the peer's view of it, as the two ends of a connection hold it.
class SharedRegionTest : public ::testing::Test {
  protected:
    // Both ends live in this process, as two mappings of one piece of memory. The creator comes
    // first because the adopter needs its descriptor; a failed ASSERT here keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_EQ(SharedRegion::create(kSize, &mCreator), RegionError::kNone);
        ASSERT_EQ(SharedRegion::adopt(duplicate(mCreator.fd()), kSize, &mAdopter),
                  RegionError::kNone);
    }

    SharedRegion mCreator;
    SharedRegion mAdopter;
};

TEST_F(SharedRegionTest, CreatedRegionIsSealedAllocatedAndKeepsItsSize) {
    const int seals = fcntl(mCreator.fd(), F_GET_SEALS);
    ASSERT_GE(seals, 0);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    struct stat st;
    ASSERT_EQ(fstat(mCreator.fd(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), regionFileSize(kSize));
    EXPECT_GE(regionFileSize(kSize), kSize + kRegionControlBytes);
    // Every page is there before the peer touches one: charged to the creator.
    EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, regionFileSize(kSize));
    // Nobody can change the size under the other's mapping, nor unseal it.
    EXPECT_NE(ftruncate(mCreator.fd(), 4096), 0);
    EXPECT_NE(ftruncate(mCreator.fd(), 2 * kSize), 0);
    EXPECT_NE(fcntl(mCreator.fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(mAdopter.fd(), -1) << "an adopted region keeps no descriptor";
}

// The adopter writes its reply while the creator's request is still marked busy, and over the same
// memory. That works because busy belongs to each SharedRegion object and not to the shared bytes,
// and because the request has been copied out by then.
TEST_F(SharedRegionTest, BodiesTravelBothWaysOneAtATime) {
    for (int round = 0; round < 3; ++round) {
        // Sizes and seeds change per round, 65544, 64544 and 63544 bytes for the requests and 100
        // to 102 for the replies, so bytes left from an earlier message cannot pass for the new
        // one.
        const auto request = pattern(kSize - static_cast<size_t>(round) * 1000, 1 + round);
        EXPECT_EQ(receive(mAdopter, send(&mCreator, request)), request);
        const auto reply = pattern(100 + static_cast<size_t>(round), 50 + round);
        EXPECT_EQ(receive(mCreator, send(&mAdopter, reply)), reply);
        // Each side learns from the other's message that its own was taken.
        mCreator.release();
        // Without both releases the next round's reserve() would return kBusy.
        mAdopter.release();
    }
}

TEST_F(SharedRegionTest, WriterWaitsForTheReaderBeforeReusingTheRegion) {
    WritableSpan span;
    // One byte more than the region holds is refused, and the refusal claims nothing: the reserve
    // on the next line still succeeds.
    EXPECT_EQ(mCreator.reserve(kSize + 1, &span), RegionError::kRange);
    ASSERT_EQ(mCreator.reserve(kSize, &span), RegionError::kNone);
    EXPECT_EQ(span.size, kSize);
    mCreator.publish(span);
    EXPECT_TRUE(mCreator.busy());
    // Even a single byte has to wait while a body is published; the size asked for does not
    // matter.
    EXPECT_EQ(mCreator.reserve(1, &span), RegionError::kBusy);
    mCreator.release();
    EXPECT_EQ(mCreator.reserve(1, &span), RegionError::kNone);
}

// Checks the gathering copy first with pieces that fit, 1000 + 0 + 24 bytes into a span of 1024,
// then with totals that do not match the span.
TEST_F(SharedRegionTest, PiecesAreGatheredInOrderAndMustFillTheSpanExactly) {
    const auto a = pattern(1000, 3);
    const auto b = pattern(24, 9);
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    // The empty piece with a null base sits in the middle, so it must be passed over without
    // ending the copy or disturbing the order.
    const iovec pieces[] = {{const_cast<uint8_t*>(a.data()), a.size()},
                            {nullptr, 0},
                            {const_cast<uint8_t*>(b.data()), b.size()}};
    WritableSpan span;
    ASSERT_EQ(mCreator.reserve(expected.size(), &span), RegionError::kNone);
    ASSERT_EQ(copyPieces(std::begin(pieces), std::end(pieces), span), RegionError::kNone);
    EXPECT_EQ(receive(mAdopter, mCreator.publish(span)), expected);

    struct Case {
        const char* name;
        std::vector<iovec> pieces;
        size_t spanSize;
    };
    // Against the span, the totals are 1000 for 1024 and 1048 for 1024. In the last case 1000 +
    // SIZE_MAX wraps to 999, which a plain comparison of the sum with the span's 1000 bytes would
    // not recognise as too long.
    const Case cases[] = {
            {"short of the span", {pieces[0]}, expected.size()},
            {"past the span", {pieces[0], pieces[2], pieces[2]}, expected.size()},
            {"a length that wraps the total", {pieces[0], {pieces[0].iov_base, SIZE_MAX}}, 1000},
    };
    mCreator.release();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop reserves again each time without a release, which works because only publish()
        // makes the region busy; an unpublished reservation can simply be replaced.
        ASSERT_EQ(mCreator.reserve(c.spanSize, &span), RegionError::kNone);
        // The fill value is a marker: a copy that wrote even the first piece before noticing the
        // mismatch would show up in the comparison below.
        std::memset(span.data, 0xEE, span.size);
        EXPECT_EQ(copyPieces(c.pieces.data(), c.pieces.data() + c.pieces.size(), span),
                  RegionError::kRange);
        // Nothing was published here. copyOut only needs a slice within the region, so the reader
        // can look at the bytes directly.
        EXPECT_EQ(receive(mAdopter, {0, c.spanSize}), std::vector<uint8_t>(c.spanSize, 0xEE))
                << "nothing is copied when the pieces do not fit";
    }
}

// A region message's header goes out whole, with its descriptors: before
// the copy of its body for a reply, whose client then copies the body as
// the ready and progress words say, after it for a request. A request never
// marks the ready word: the reply of the same seq must not look ready to its
// client.
TEST(SharedRegionSendTest, OnlyARepliesHeaderGoesOutBeforeTheCopy) {
    ASSERT_LE(regionThreshold(), kRegionThreshold) << "NERIX_SHM_THRESHOLD is set";
    SharedRegion writer;
    SharedRegion reader;
    ASSERT_EQ(SharedRegion::create(kRegionSize, &writer), RegionError::kNone);
    ASSERT_EQ(SharedRegion::adopt(duplicate(writer.fd()), kRegionSize, &reader),
              RegionError::kNone);
    unique_fd ours;
    unique_fd theirs;
    ASSERT_EQ(socketPair(&ours, &theirs), OK);

    struct Case {
        MessageType type;
        size_t bodySize;
    };
    const Case cases[] = {
            {kMessageReply, kRegionThreshold},
            {kMessageReply, 4 * kProgressStep},  // the last step is the ready word's
            {kMessageReply, kRegionSize - 8},
            {kMessageTransaction, kRegionThreshold},
            {kMessageTransaction, kRegionSize - 8},
    };
    uint32_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " of " << c.bodySize << " bytes");
        const auto body = pattern(c.bodySize, static_cast<uint8_t>(seq));
        EncodedParcel parcel;
        parcel.header.dataSize = static_cast<uint32_t>(c.bodySize);
        parcel.header.fdCount = 1;
        // Split off the step boundaries, as a reply's data and buffer are.
        parcel.body.push_back({const_cast<uint8_t*>(body.data()), 100});
        parcel.body.push_back({const_cast<uint8_t*>(body.data()) + 100, body.size() - 100});
        parcel.fds.push_back(theirs.get());
        WireMessageHeader header = makeHeader(c.type);
        header.seq = ++seq;
        header.parcel = parcel.header;
        const RegionSlice slice{0, c.bodySize};

        struct Piece {
            std::vector<uint8_t> bytes;
            size_t fdCount;
            bool bodyInPlace;   // what the reader's mapping held when it went out
            RegionError taken;  // what the client copying it then got
        };
        std::vector<Piece> pieces;
        bool sent = false;
        ASSERT_EQ(sendThroughRegion(
                          &writer, &header, parcel,
                          [&](const iovec& piece, const int*, size_t fdCount) {
                              const auto* bytes = static_cast<const uint8_t*>(piece.iov_base);
                              WireBlock block;
                              pieces.push_back(
                                      {{bytes, bytes + piece.iov_len},
                                       fdCount,
                                       receive(reader, slice) == body,
                                       reader.copyReply(header.seq, slice, ours.get(), 1, &block)});
                              return OK;
                          },
                          &sent),
                  OK);
        ASSERT_TRUE(sent);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].fdCount, 1u);
        ASSERT_EQ(pieces[0].bytes.size(), sizeof(header));
        EXPECT_EQ(std::memcmp(pieces[0].bytes.data(), &header, sizeof(header)), 0);
        EXPECT_EQ(header.flags, kFlagBodyInRegion);
        // Each case's body differs from the one before, which the region
        // still holds when a reply's header goes out.
        const bool reply = c.type == kMessageReply;
        EXPECT_EQ(pieces[0].bodyInPlace, !reply);
        EXPECT_EQ(pieces[0].taken, RegionError::kTimedOut);
        WireBlock block;
        EXPECT_EQ(reader.copyReply(header.seq, slice, ours.get(), 1, &block),
                  reply ? RegionError::kNone : RegionError::kTimedOut);
        EXPECT_EQ(std::vector<uint8_t>(block.data(), block.data() + block.size()),
                  reply ? body : std::vector<uint8_t>());
        writer.release();
    }
}

// Writes a known body over the full region, then asks for slices that touch its edges, leave it,
// or overflow when offset and length are added.
TEST_F(SharedRegionTest, AnnouncedSlicesAreCheckedAgainstTheRegion) {
    const auto bytes = pattern(kSize, 5);
    // The returned slice is not needed: the cases below announce their own, as a peer could.
    send(&mCreator, bytes);
    struct Case {
        uint64_t offset;
        uint64_t length;
        bool inside;
    };
    // An empty slice may start at kSize, one past the last byte, but not at kSize + 1. Several
    // refused pairs wrap: {1, UINT64_MAX} and {UINT64_MAX, 1} both add up to 0, which a check on
    // the bare sum would take for a slice that fits.
    const Case cases[] = {
            {0, kSize, true},
            {0, 0, true},
            {kSize, 0, true},
            {kSize - 1, 1, true},
            {8, kSize - 8, true},
            {kSize, 1, false},
            {kSize + 1, 0, false},
            {0, kSize + 1, false},
            {1, kSize, false},
            {UINT64_MAX, 1, false},
            {1, UINT64_MAX, false},
            {UINT64_MAX, UINT64_MAX, false},
            {kSize / 2, UINT64_MAX - kSize / 2 + 1, false},  // offset + length wraps to 0
            {UINT64_MAX - kSize + 1, kSize, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
        WireBlock block;
        const RegionError err = mAdopter.copyOut({c.offset, c.length}, &block);
        if (!c.inside) {
            EXPECT_EQ(err, RegionError::kRange);
            // A refusal must also leave the block empty, so a caller has no partial data to use.
            EXPECT_EQ(block.size(), 0u);
            continue;
        }
        ASSERT_EQ(err, RegionError::kNone);
        ASSERT_EQ(block.size(), c.length);
        EXPECT_EQ(
                std::vector<uint8_t>(block.data(), block.data() + block.size()),
                std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(c.offset),
                                     bytes.begin() + static_cast<ptrdiff_t>(c.offset + c.length)));
        // Alignment is a property of the copy and not of the slice: the case at offset kSize - 1,
        // which is 65543, starts at an odd address in the region and must still end up 8-aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 8, 0u) << "the codec needs 8-aligned";
    }
}

TEST_F(SharedRegionTest, TheCopyIsPrivate) {
    const auto bytes = pattern(kSize, 11);
    const RegionSlice slice = send(&mCreator, bytes);
    WireBlock block;
    ASSERT_EQ(mAdopter.copyOut(slice, &block), RegionError::kNone);
    // The sender writes again after sending: the receiver's copy stays.
    WritableSpan span;
    // Needed before reserving again, since send() published the body and left the creator busy.
    mCreator.release();
    ASSERT_EQ(mCreator.reserve(kSize, &span), RegionError::kNone);
    // Writes straight into the shared memory without publishing. If the block still pointed into
    // the region, the zeros would appear in it at once.
    std::memset(span.data, 0, span.size);
    EXPECT_EQ(std::vector<uint8_t>(block.data(), block.data() + block.size()), bytes);
}

TEST_F(SharedRegionTest, EachSideFreesItsMappingWhateverThePeerKeeps) {
    // Both ends are in this process, so each contributes one mapping.
    EXPECT_EQ(regionMappings(), 2u);
    // The peer (here the creator) never lets go; our side ends with its
    // connection and leaves nothing mapped.
    mAdopter = SharedRegion();
    EXPECT_EQ(regionMappings(), 1u);
    const auto bytes = pattern(4096, 2);
    // The creator reads back its own body here, while it is still busy with it: busy holds back
    // reserve(), not copyOut().
    EXPECT_EQ(receive(mCreator, send(&mCreator, bytes)), bytes) << "the peer's mapping still works";
    // The number has to be saved first, because the object that knows it is replaced on the next
    // line.
    const int fd = mCreator.fd();
    mCreator = SharedRegion();
    EXPECT_EQ(regionMappings(), 0u);
    errno = 0;
    // F_GETFD fails with EBADF only for a number that is not open. Clearing errno beforehand makes
    // sure the value comes from this call. regionMappings() opened and closed a file in between,
    // which leaves the number free again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// How a peer may build what it sends as a region.
struct Offered {
    const char* name;
    // Deferred, so a case's descriptor exists only while that case runs and does not add to the
    // mappings or descriptors of another. An invalid result means the case could not be built.
    std::function<unique_fd()> make;
    RegionError expected;
};

// The size must be set before the seals, because the grow and shrink seals would refuse ftruncate.
// The name is the one regionMappings() searches for. Any failure returns an invalid descriptor,
// which the test reports as a case it cannot build.
unique_fd memfd(unsigned flags, off_t size, int seals) {
    unique_fd fd(memfd_create("nerix-region", MFD_CLOEXEC | flags));
    if (!fd.ok() || ftruncate(fd.get(), size) != 0) {
        return unique_fd();
    }
    // Zero skips the call: a memfd made without MFD_ALLOW_SEALING refuses F_ADD_SEALS, and that
    // case has to get through here unharmed.
    if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) {
        return unique_fd();
    }
    return fd;
}

// With seals of 0 this gives a file that could be sealed but is not, a different case from
// memfd(0, ...), where sealing was ruled out at creation.
unique_fd sealedMemfd(off_t size, int seals) {
    return memfd(MFD_ALLOW_SEALING, size, seals);
}

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr off_t kOff = static_cast<off_t>(regionFileSize(kSize));

std::vector<Offered> offers() {
    return {
            {"a proper region", [] { return sealedMemfd(kOff, kSeals); }, RegionError::kNone},
            {"no shrink seal (truncation would fault our reads)",
             [] { return sealedMemfd(kOff, F_SEAL_GROW | F_SEAL_SEAL); }, RegionError::kBadSeals},
            {"no grow seal", [] { return sealedMemfd(kOff, F_SEAL_SHRINK | F_SEAL_SEAL); },
             RegionError::kBadSeals},
            {"seals still open to change",
             [] { return sealedMemfd(kOff, F_SEAL_SHRINK | F_SEAL_GROW); }, RegionError::kBadSeals},
            {"unsealed", [] { return sealedMemfd(kOff, 0); }, RegionError::kBadSeals},
            {"a memfd that allows no seals", [] { return memfd(0, kOff, 0); },
             RegionError::kBadSeals},
            {"sealed against writing", [] { return sealedMemfd(kOff, kSeals | F_SEAL_WRITE); },
             RegionError::kBadSeals},
            {"sealed against future writes",
             [] { return sealedMemfd(kOff, kSeals | F_SEAL_FUTURE_WRITE); },
             RegionError::kBadSeals},
            {"one byte short", [] { return sealedMemfd(kOff - 1, kSeals); },
             RegionError::kWrongSize},
            {"room for the bodies only (no wake-up words)",
             [] { return sealedMemfd(static_cast<off_t>(kSize), kSeals); },
             RegionError::kWrongSize},
            {"one byte long", [] { return sealedMemfd(kOff + 1, kSeals); },
             RegionError::kWrongSize},
            {"twice the size", [] { return sealedMemfd(2 * kOff, kSeals); },
             RegionError::kWrongSize},
            {"empty", [] { return sealedMemfd(0, kSeals); }, RegionError::kWrongSize},
            {"a proper region opened read-only",
             [] {
                 unique_fd fd = sealedMemfd(kOff, kSeals);
                 const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
                 return unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
             },
             RegionError::kNotMemfd},
            {"a pipe",
             [] {
                 int ends[2];
                 if (pipe2(ends, O_CLOEXEC) != 0) {
                     return unique_fd();
                 }
                 close(ends[1]);
                 return unique_fd(ends[0]);
             },
             RegionError::kNotMemfd},
            {"a socket",
             [] {
                 unique_fd a;
                 unique_fd b;
                 EXPECT_EQ(OK, socketPair(&a, &b));
                 return a;
             },
             RegionError::kNotMemfd},
            {"a device", [] { return unique_fd(open("/dev/zero", O_RDWR | O_CLOEXEC)); },
             RegionError::kNotMemfd},
            {"a file on disk",
             [] { return unique_fd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); },
             RegionError::kNotMemfd},
            {"a directory", [] { return unique_fd(open("/", O_RDONLY | O_CLOEXEC)); },
             RegionError::kNotMemfd},
    };
}

// For each offer, checks the result, that only an accepted region is valid and mapped, and that
// the descriptor passed in is closed in either case.
TEST(SharedRegionAdoptTest, OnlyAProperRegionIsMappedAndTheDescriptorIsAlwaysClosed) {
    for (const Offered& offer : offers()) {
        SCOPED_TRACE(offer.name);
        unique_fd fd = offer.make();
        ASSERT_TRUE(fd.ok()) << "cannot build the case";
        // After the move fd no longer knows its number, so it is kept to ask the kernel about it
        // afterwards.
        const int raw = fd.get();
        SharedRegion region;
        EXPECT_EQ(SharedRegion::adopt(std::move(fd), kSize, &region), offer.expected);
        EXPECT_EQ(region.valid(), offer.expected == RegionError::kNone);
        errno = 0;
        EXPECT_EQ(fcntl(raw, F_GETFD), -1);
        EXPECT_EQ(errno, EBADF);
        // Relies on no other region being mapped in this process; the one from the previous offer
        // went away at the end of its iteration.
        EXPECT_EQ(regionMappings(), region.valid() ? 1u : 0u);
    }
    SharedRegion region;
    EXPECT_EQ(SharedRegion::adopt(unique_fd(), kSize, &region), RegionError::kNotMemfd);
    // The file's size equals the size asked for here, both 0, and it is still refused: mmap cannot
    // map zero bytes.
    EXPECT_EQ(SharedRegion::adopt(sealedMemfd(0, kSeals), 0, &region), RegionError::kWrongSize);
}

TEST(SharedRegionAdoptTest, AnAdoptedRegionStaysWhollyReadableWhateverThePeerTries) {
    SharedRegion creator;
    ASSERT_EQ(SharedRegion::create(kSize, &creator), RegionError::kNone);
    unique_fd peer = duplicate(creator.fd());
    SharedRegion ours;
    ASSERT_EQ(SharedRegion::adopt(duplicate(peer.get()), kSize, &ours), RegionError::kNone);
    // Truncating would turn our next read past the end into SIGBUS; the
    // seals refuse it. Punching holes leaves the size and reads as zeros.
    EXPECT_NE(ftruncate(peer.get(), 0), 0);
    EXPECT_NE(fcntl(peer.get(), F_ADD_SEALS, F_SEAL_WRITE), 0);
    ASSERT_EQ(fallocate(peer.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kOff), 0);
    EXPECT_EQ(receive(ours, {0, kSize}), std::vector<uint8_t>(kSize, 0));
    // The wake-up's words read as zeros too: not the seq of any reply here,
    // and no progress.
    WireBlock block;
    EXPECT_EQ(ours.copyReply(7, {0, kSize}, peer.get(), 1, &block), RegionError::kTimedOut);
    EXPECT_EQ(block.size(), 0u);
}

// A region that cannot be set up is reported as what the transport falls
// back on: here in children whose limits leave no room for one.
TEST(SharedRegionSetupTest, NoRoomForARegionIsReportedForTheFallback) {
    struct Case {
        const char* name;
        // A plain function pointer, which works because the lambdas capture nothing. It runs in
        // the child only.
        void (*limit)();
        RegionError expected;
    };
    const Case cases[] = {
            {"no descriptor left",
             [] {
                 // Duplicating yields the lowest free number. RLIMIT_NOFILE is one more than the
                 // highest number allowed, so using that number as the limit leaves none to hand
                 // out: with 0 to 4 open, next is 5 and only 0 to 4 are permitted.
                 const int next = fcntl(0, F_DUPFD_CLOEXEC, 0);
                 close(next);
                 rlimit limit{};
                 getrlimit(RLIMIT_NOFILE, &limit);
                 limit.rlim_cur = static_cast<rlim_t>(next);
                 setrlimit(RLIMIT_NOFILE, &limit);
             },
             RegionError::kCreate},
            {"no address space left",
             [] {
                 // The first field of statm is the size of the address space in pages. Setting the
                 // limit to the current size lets the memfd be created, which takes no address
                 // space, and makes the mapping fail, hence kMap.
                 std::ifstream statm("/proc/self/statm");
                 uint64_t pages = 0;
                 statm >> pages;
                 const rlim_t bytes = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE));
                 rlimit limit{bytes, bytes};
                 setrlimit(RLIMIT_AS, &limit);
             },
             RegionError::kMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own process, because a lowered limit would also hit the tests that
        // follow.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.limit();
            SharedRegion region;
            // The error code travels back as the exit status. _exit leaves at once, so the child
            // runs neither the remaining tests nor the parent's exit handlers.
            _exit(static_cast<int>(SharedRegion::create(kSize, &region)));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that was killed by a signal fails here instead of being taken for an error code.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
    }
}

// Refuses every binder: a mutated body must not name objects.
class NoBinders : public BinderResolver {
  public:
    [[nodiscard]] status_t resolve(const FlatBinder&, sp<IBinder>*) override { return BAD_VALUE; }
};

// A body with a buffer and a buffer embedded below it, as a reply carries.
PackedParcel sampleBody() {
    Parcel parcel;
    const auto outer = pattern(16, 1);
    const auto inner = pattern(3000, 2);
    size_t handle = 0;
    size_t child = 0;
    EXPECT_EQ(parcel.writeInt32(0), OK);
    EXPECT_EQ(parcel.writeBuffer(outer.data(), outer.size(), &handle), OK);
    EXPECT_EQ(parcel.writeEmbeddedBuffer(inner.data(), inner.size(), &child, handle, 0), OK);
    PackedParcel packed;
    EXPECT_EQ(ParcelCodec::pack(parcel, nullptr, &packed), OK);
    return packed;
}

TEST(SharedRegionConcurrencyTest, ASenderWritingDuringTheCopyGetsAMessageOrARefusal) {
    SharedRegion sender;
    ASSERT_EQ(SharedRegion::create(kSize, &sender), RegionError::kNone);
    SharedRegion receiver;
    ASSERT_EQ(SharedRegion::adopt(duplicate(sender.fd()), kSize, &receiver), RegionError::kNone);
    const PackedParcel body = sampleBody();
    const size_t length = body.body.size();
    // Sending once gives the slice a header would announce. Releasing and reserving the same
    // length again then gives the writer thread a span to scribble over.
    const RegionSlice slice =
            send(&sender, std::vector<uint8_t>(body.body.data(), body.body.data() + length));
    WritableSpan span{0, nullptr, 0};
    sender.release();
    ASSERT_EQ(sender.reserve(length, &span), RegionError::kNone);

    // The hostile sender rewrites the body it announced while the receiver
    // copies and validates: the valid body, then bytes flipped anywhere in
    // it, over and over.
    std::atomic<bool> stop{false};
    // Holds the receiver back until one full round of writing is done, so that the copies do not
    // all happen before the thread gets going.
    std::atomic<bool> started{false};
    std::thread writer([&] {
        // Drives a xorshift generator, which needs a start other than zero: from zero it would
        // yield nothing but zeros. The fixed start repeats the same sequence of flips, though not
        // their timing.
        uint64_t state = 0x9e3779b97f4a7c15;
        while (!stop.load(std::memory_order_relaxed)) {
            // Starting each round from the valid body keeps the damage to at most 64 bytes;
            // otherwise it would pile up until nearly every copy was refused.
            std::memcpy(span.data, body.body.data(), length);
            for (int flips = 0; flips < 64; ++flips) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // The position comes from the remainder and the mask from the top byte. Setting
                // the lowest bit keeps the mask from being zero, so each flip does change its
                // byte.
                span.data[state % length] ^= static_cast<uint8_t>(state >> 56) | 1;
            }
            started.store(true, std::memory_order_release);
        }
    });
    while (!started.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 300; ++i) {
        WireBlock block;
        // Must succeed in each round: the slice itself is valid, and copyOut does not judge the
        // contents.
        ASSERT_EQ(receiver.copyOut(slice, &block), RegionError::kNone);
        // Taken before the block is moved into the decoder, as the record of what this round
        // received.
        const std::vector<uint8_t> copied(block.data(), block.data() + block.size());
        NoBinders resolver;
        Parcel parcel;
        // The header is the intact one, so only changes in the body can lead to a refusal.
        const status_t err = ParcelCodec::decode(body.header, std::move(block), {}, &resolver,
                                                 Parcel::kDefaultSizeLimit, &parcel);
        ASSERT_TRUE(err == OK || err == BAD_VALUE) << err;
        if (err == OK) {
            // What passed validation is what the parcel holds, however the
            // region changes from now on.
            int32_t status = -1;
            ASSERT_EQ(parcel.readInt32(&status), OK);
            int32_t expected = 0;
            // The expected value comes from the copy and not from the original 0, because a flip
            // may have hit these four bytes without making the body invalid.
            std::memcpy(&expected, copied.data(), sizeof(expected));
            EXPECT_EQ(status, expected);
        }
    }
    // The thread only ends once it sees this, so the order matters: joining first would wait
    // forever.
    stop = true;
    writer.join();
}

// The region between two processes: the connecting side creates it and
// sends it over the socket; the other side adopts it and answers through it.
TEST(SharedRegionProcessTest, AChildAdoptsTheRegionAndAnswersThroughIt) {
    unique_fd parentEnd;
    unique_fd childEnd;
    ASSERT_EQ(socketPair(&parentEnd, &childEnd), OK);
    // Built before the fork, so that parent and child each have it to compare with.
    const auto request = pattern(kSize - 8, 21);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each process closes the end it does not use. Otherwise it would hold the other side's
        // end open itself and could wait forever for a peer that has already exited.
        parentEnd.reset();
        RegionSlice slice;
        std::vector<unique_fd> fds;
        // The slice travels as raw bytes with exactly one descriptor beside it. Each failing step
        // in the child has its own exit code, 10 to 14, which the parent's check on the status
        // prints.
        if (recvAll(childEnd.get(), &slice, sizeof(slice), &fds, 1) != OK || fds.size() != 1) {
            _exit(10);
        }
        SharedRegion region;
        if (SharedRegion::adopt(std::move(fds[0]), kSize, &region) != RegionError::kNone) {
            _exit(11);
        }
        WireBlock block;
        if (region.copyOut(slice, &block) != RegionError::kNone || block.size() != request.size() ||
            std::memcmp(block.data(), request.data(), request.size()) != 0) {
            _exit(12);
        }
        std::vector<uint8_t> reply(block.data(), block.data() + block.size());
        for (uint8_t& byte : reply) {
            // Inverted, so no byte of the answer equals the request's byte at that place; reading
            // the old body by mistake cannot pass.
            byte = static_cast<uint8_t>(~byte);
        }
        WritableSpan span;
        iovec piece{reply.data(), reply.size()};
        if (region.reserve(reply.size(), &span) != RegionError::kNone ||
            copyPieces(&piece, &piece + 1, span) != RegionError::kNone) {
            _exit(13);
        }
        const RegionSlice answer = region.publish(span);
        iovec out{const_cast<RegionSlice*>(&answer), sizeof(answer)};
        _exit(sendAll(childEnd.get(), &out, 1, nullptr, 0) == OK ? 0 : 14);
    }
    childEnd.reset();
    SharedRegion region;
    ASSERT_EQ(SharedRegion::create(kSize, &region), RegionError::kNone);
    // The body must be in the region before the slice goes out, since the child copies as soon as
    // the message arrives.
    const RegionSlice slice = send(&region, request);
    const int fds[] = {region.fd()};
    iovec out{const_cast<RegionSlice*>(&slice), sizeof(slice)};
    // The descriptor is only lent: the kernel gives the child one of its own, and region keeps
    // this one.
    ASSERT_EQ(sendAll(parentEnd.get(), &out, 1, fds, 1), OK);
    RegionSlice answer;
    ASSERT_EQ(recvAll(parentEnd.get(), &answer, sizeof(answer), nullptr, 0), OK);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint8_t> expected = request;
    for (uint8_t& byte : expected) {
        byte = static_cast<uint8_t>(~byte);
    }
    // The parent has not released its request, yet it can read the answer, which the child wrote
    // over the same memory.
    EXPECT_EQ(receive(region, answer), expected);
}

// A client's region, the server's adoption of it, and a mapping of the
// whole file of the peer's own, through which a server process forked by a
// test reads and writes the body and the words the way any peer can; with
// the socket pair the reply's wait asks whether the server hung up.
struct WakeUpPair {
    SharedRegion client;
    SharedRegion server;
    uint8_t* bytes = nullptr;
    size_t fileSize = 0;
    uint32_t* ready = nullptr;
    uint32_t* waiting = nullptr;
    uint32_t* progress = nullptr;
    unique_fd ours;
    unique_fd theirs;

    void open(size_t size) {
        ASSERT_EQ(SharedRegion::create(size, &client), RegionError::kNone);
        ASSERT_EQ(SharedRegion::adopt(duplicate(client.fd()), size, &server), RegionError::kNone);
        fileSize = regionFileSize(size);
        void* mapping = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, client.fd(), 0);
        ASSERT_NE(mapping, MAP_FAILED);
        bytes = static_cast<uint8_t*>(mapping);
        ready = reinterpret_cast<uint32_t*>(bytes + fileSize - kRegionControlBytes);
        waiting = ready + 1;
        progress = ready + 2;
        ASSERT_EQ(socketPair(&ours, &theirs), OK);
    }

    ~WakeUpPair() {
        if (bytes != nullptr) {
            munmap(bytes, fileSize);
        }
    }
};

// A client takes a reply's body from a server process that publishes it
// once the client sleeps, wakes it for nothing first, hangs up, or never
// publishes: the wait ends with the body, the hang-up or the timeout, and
// leaves the waiting word clear. The server reads and writes the words the
// way any peer can, through a mapping of its own.
TEST(SharedRegionWakeUpTest, AWaitForAReplyEndsWithItsBodyTheHangUpOrTheTimeout) {
    enum Server { kPublishes, kWakesForNothingFirst, kHangsUp, kNeverPublishes };
    struct Case {
        const char* name;
        Server server;
        int timeoutMillis;
        status_t expected;
    };
    const Case cases[] = {
            {"published while the client sleeps", kPublishes, 0, OK},
            {"woken for nothing, then published", kWakesForNothingFirst, 0, OK},
            {"the server hangs up", kHangsUp, 0, DEAD_OBJECT},
            {"never published", kNeverPublishes, 50, TIMED_OUT},
    };
    constexpr uint32_t kSeq = 41;
    const auto body = pattern(kSize, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeUpPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(kSize));
        auto& [client, server, bytes, fileSize, ready, waiting, progress, ours, theirs] = pair;
        server.markPending(kSeq);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ours.reset();
            // The client spins a little before it says it sleeps.
            for (int i = 0; __atomic_load_n(waiting, __ATOMIC_SEQ_CST) == 0; ++i) {
                if (i == 100000) {
                    _exit(3);
                }
                usleep(100);
            }
            switch (c.server) {
                case kWakesForNothingFirst:
                    for (uint32_t i = 1; i <= 3; ++i) {
                        __atomic_store_n(ready, kSeq + i, __ATOMIC_SEQ_CST);
                        syscall(SYS_futex, progress, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                        usleep(1000);
                    }
                    [[fallthrough]];
                case kPublishes: {
                    WritableSpan span;
                    iovec piece{const_cast<uint8_t*>(body.data()), body.size()};
                    _exit(server.reserve(body.size(), &span) == RegionError::kNone &&
                                          server.writeReply(kSeq, &piece, &piece + 1, span) ==
                                                  RegionError::kNone
                                  ? 0
                                  : 6);
                }
                case kHangsUp:
                    _exit(0);
                case kNeverPublishes: {
                    char byte;
                    _exit(read(theirs.get(), &byte, 1) == 0 ? 0 : 4);
                }
            }
            _exit(5);
        }
        theirs.reset();
        ReceivedMessage reply;
        reply.header = makeHeader(kMessageReply);
        reply.header.flags = kFlagBodyInRegion;
        reply.header.seq = kSeq;
        reply.header.parcel.dataSize = static_cast<uint32_t>(kSize);
        EXPECT_EQ(takeRegionReply(client, ours.get(), c.timeoutMillis, &reply), c.expected);
        if (c.expected == OK) {
            EXPECT_EQ(
                    std::vector<uint8_t>(reply.body.data(), reply.body.data() + reply.body.size()),
                    body);
        }
        EXPECT_EQ(__atomic_load_n(waiting, __ATOMIC_SEQ_CST), 0u);
        ours.reset();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A client copies a reply's body while a server process writes it, and the
// server's progress word may say anything: the copy ends with the body once
// ready, copied as published (a progress beyond the slice copies all of it
// early, one that goes back copies nothing again), or with the hang-up or
// the timeout while the server stalls mid-copy. The server writes the body
// and the words the way any peer can, through a mapping of its own; each
// step waits until the client sleeps, so that it must be woken for the next.
TEST(SharedRegionWakeUpTest, APipelinedCopyEndsWithTheBodyTheHangUpOrTheTimeout) {
    enum Server {
        kWritesAlongside,  // writeReply while the client copies
        kStepsWhileTheClientSleeps,
        kStallsMidway,
        kHangsUpMidway,
        kBeyondTheSlice,  // then writes the rest and marks it ready
        kBeyondTheSliceNeverReady,
        kGoesBack,  // after half, rewrites that half and says a quarter
    };
    struct Case {
        const char* name;
        Server server;
        int timeoutMillis;
        status_t expected;
        bool staleSecondHalf;  // the copy holds what the region held before there
    };
    const Case cases[] = {
            {"written alongside the copy", kWritesAlongside, 0, OK, false},
            {"published step by step, the client sleeping between", kStepsWhileTheClientSleeps, 0,
             OK, false},
            {"the progress stalls, then the bound", kStallsMidway, 50, TIMED_OUT, false},
            {"the server hangs up mid-copy", kHangsUpMidway, 0, DEAD_OBJECT, false},
            {"a progress beyond the slice", kBeyondTheSlice, 0, OK, true},
            {"a progress beyond the slice, never ready", kBeyondTheSliceNeverReady, 50, TIMED_OUT,
             false},
            {"a progress that goes back", kGoesBack, 0, OK, false},
    };
    constexpr uint32_t kSeq = 7;
    // Several steps, the last one short, at an offset: the copy must take
    // the slice and nothing around it.
    constexpr size_t kOffset = 64;
    constexpr size_t kLength = 4 * kProgressStep + 104;
    const auto body = pattern(kLength, 1);
    const auto stale = pattern(kRegionSize, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeUpPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(kRegionSize));
        auto& [client, server, bytes, fileSize, ready, waiting, progress, ours, theirs] = pair;
        std::memcpy(bytes, stale.data(), kRegionSize);
        server.markPending(kSeq);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ours.reset();
            const auto put = [&](size_t from, size_t to) {
                std::memcpy(bytes + kOffset + from, body.data() + from, to - from);
            };
            // Until the client sleeps on the progress word, which it does
            // only once it has taken all the word says: a wake-up (for
            // nothing, after which it sleeps again) that finds it tells.
            const auto awaitSleep = [&] {
                for (int i = 0;
                     syscall(SYS_futex, progress, FUTEX_WAKE, 1, nullptr, nullptr, 0) != 1; ++i) {
                    if (i == 100000) {
                        _exit(3);
                    }
                    usleep(100);
                }
            };
            // Our next progress, and the wake-up.
            const auto say = [&](size_t value) {
                __atomic_store_n(progress, static_cast<uint32_t>(value), __ATOMIC_SEQ_CST);
                syscall(SYS_futex, progress, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
            };
            // The rest of the body once the client sleeps, then the reply ready.
            const auto finish = [&](size_t from) {
                awaitSleep();
                put(from, kLength);
                __atomic_store_n(ready, kSeq, __ATOMIC_SEQ_CST);
                say(kLength);
                return 0;
            };
            // Alive, silent, until the client hangs up.
            const auto stall = [&] {
                char byte;
                return read(theirs.get(), &byte, 1) == 0 ? 0 : 4;
            };
            constexpr size_t kHalf = kLength / 2;
            switch (c.server) {
                case kWritesAlongside: {
                    const iovec pieces[] = {
                            {const_cast<uint8_t*>(body.data()), 256},
                            {const_cast<uint8_t*>(body.data()) + 256, kLength - 256}};
                    const WritableSpan span{kOffset, bytes + kOffset, kLength};
                    _exit(server.writeReply(kSeq, std::begin(pieces), std::end(pieces), span) ==
                                          RegionError::kNone
                                  ? 0
                                  : 6);
                }
                case kStepsWhileTheClientSleeps: {
                    size_t done = 0;
                    for (; done + kProgressStep < kLength; done += kProgressStep) {
                        put(done, done + kProgressStep);
                        awaitSleep();
                        say(done + kProgressStep);
                    }
                    _exit(finish(done));
                }
                case kStallsMidway:
                    put(0, kHalf);
                    say(kHalf);
                    _exit(stall());
                case kHangsUpMidway:
                    put(0, kHalf);
                    say(kHalf);
                    awaitSleep();
                    _exit(0);
                case kBeyondTheSlice:
                    put(0, kHalf);
                    say(UINT32_MAX);
                    _exit(finish(kHalf));
                case kBeyondTheSliceNeverReady:
                    put(0, kLength);
                    say(kLength + 1);
                    _exit(stall());
                case kGoesBack:
                    // What the client took stays taken: the half it copied
                    // is overwritten here, and must not be copied again.
                    put(0, kHalf);
                    say(kHalf);
                    awaitSleep();
                    std::memset(bytes + kOffset, 0, kHalf);
                    say(kHalf / 2);
                    _exit(finish(kHalf));
            }
            _exit(5);
        }
        theirs.reset();
        ReceivedMessage reply;
        reply.header = makeHeader(kMessageReply);
        reply.header.flags = kFlagBodyInRegion;
        reply.header.seq = kSeq;
        reply.header.count = kOffset;
        reply.header.parcel.dataSize = static_cast<uint32_t>(kLength);
        EXPECT_EQ(takeRegionReply(client, ours.get(), c.timeoutMillis, &reply), c.expected);
        if (c.expected == OK) {
            const size_t staleFrom = c.staleSecondHalf ? kLength / 2 : kLength;
            std::vector<uint8_t> expected(body.begin(), body.begin() + staleFrom);
            expected.insert(expected.end(), stale.begin() + kOffset + staleFrom,
                            stale.begin() + kOffset + kLength);
            EXPECT_EQ(
                    std::vector<uint8_t>(reply.body.data(), reply.body.data() + reply.body.size()),
                    expected);
        } else {
            EXPECT_EQ(reply.body.size(), 0u);
        }
        EXPECT_EQ(__atomic_load_n(waiting, __ATOMIC_SEQ_CST), 0u);
        ours.reset();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

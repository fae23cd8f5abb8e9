// A peer's shared region as the side that accepted a connection receives
// it: a descriptor of any kind, size and seals, any content, and message
// headers announcing bodies at any offset and length, and any values in the
// words of a reply's wake-up (ready, waiting, progress). A descriptor is
// mapped exactly when it is a proper region; a slice is copied exactly when
// it lies inside the region, and then holds the region's bytes; a body
// copied out decodes or is refused; a reply's body is copied exactly when
// the ready word holds its seq, and then holds the region's bytes whatever
// the progress word says; the wait for one ends within the call's timeout
// whatever the other words say; a reply written afterwards is copied whole;
// and nothing crashes.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/hwbinder/socket/SharedRegion.h"

namespace {

using ::android::base::unique_fd;
using ::android::hardware::Parcel;
namespace details = ::android::hardware::details;
namespace fz = ::nerix::fuzz;
using details::RegionError;

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

uint64_t u64(fz::Input* input) {
    const uint64_t low = input->u32();
    return low | uint64_t{input->u32()} << 32;
}

// The descriptor the peer offers for a region of `size` bytes, holding
// `content`, and what adopting it must answer.
unique_fd offer(uint8_t kind, size_t size, const std::vector<uint8_t>& content,
                RegionError* expected) {
    unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int seals = kSeals;
    off_t fileSize = static_cast<off_t>(details::regionFileSize(size));
    bool readOnly = false;
    *expected = RegionError::kBadSeals;
    switch (kind % fz::kShmKinds) {
        case fz::kShmNoShrinkSeal:
            seals &= ~F_SEAL_SHRINK;
            break;
        case fz::kShmNoGrowSeal:
            seals &= ~F_SEAL_GROW;
            break;
        case fz::kShmNoSealSeal:
            seals &= ~F_SEAL_SEAL;
            break;
        case fz::kShmWriteSealed:
            seals |= F_SEAL_FUTURE_WRITE;
            break;
        case fz::kShmNoSealing:
            flags = MFD_CLOEXEC;
            seals = 0;
            break;
        case fz::kShmShort:
            fileSize -= 1 + kind / fz::kShmKinds;
            *expected = RegionError::kWrongSize;
            break;
        case fz::kShmLong:
            fileSize += 1 + kind / fz::kShmKinds;
            *expected = RegionError::kWrongSize;
            break;
        case fz::kShmReadOnly:
            readOnly = true;
            *expected = RegionError::kNotMemfd;
            break;
        case fz::kShmPipe: {
            *expected = RegionError::kNotMemfd;
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                fz::fail("cannot make a pipe");
            }
            close(ends[1]);
            return unique_fd(ends[0]);
        }
        default:
            *expected = RegionError::kNone;
            break;
    }
    unique_fd fd(memfd_create("nerix-region", flags));
    if (!fd.ok() || ftruncate(fd.get(), fileSize < 0 ? 0 : fileSize) != 0) {
        fz::fail("cannot make a memfd");
    }
    // Within the file's size: writing past it would grow the file.
    const size_t written =
            std::min(content.size(), static_cast<size_t>(std::max<off_t>(fileSize, 0)));
    if (written != 0 &&
        pwrite(fd.get(), content.data(), written, 0) != static_cast<ssize_t>(written)) {
        fz::fail("cannot fill a memfd");
    }
    if (seals != 0 && fcntl(fd.get(), F_ADD_SEALS, seals) != 0) {
        fz::fail("cannot seal a memfd");
    }
    if (readOnly) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
        fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    return fd;
}

// The region's word at `at` as `content` left it: each byte past the
// content reads as 0, as the region's own bytes do there.
uint32_t wordAt(const std::vector<uint8_t>& content, size_t at) {
    uint8_t bytes[sizeof(uint32_t)] = {};
    for (size_t i = 0; i < sizeof(bytes) && at + i < content.size(); ++i) {
        bytes[i] = content[at + i];
    }
    uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

// Checks what copying `slice` out of `region` answered (`err`, `block`)
// against `content` (the region's bytes: the content, then zeros): for a
// slice inside the region `inside`, and then the region's bytes when that is
// kNone and nothing otherwise; a slice outside is refused as such. Whether
// it holds a copy.
bool checkCopy(const details::SharedRegion& region, const details::RegionSlice& slice,
               const std::vector<uint8_t>& content, RegionError inside, RegionError err,
               const details::WireBlock& block) {
    if (static_cast<unsigned __int128>(slice.offset) + slice.length > region.size()) {
        if (err != RegionError::kRange || block.size() != 0) {
            fz::fail("a slice outside the region was not refused as such");
        }
        return false;
    }
    if (err != inside) {
        fz::fail("a slice inside the region was copied other than when it should be");
    }
    if (err != RegionError::kNone) {
        if (block.size() != 0) {
            fz::fail("a refused copy left bytes behind");
        }
        return false;
    }
    if (block.size() != slice.length) {
        fz::fail("a copy of another length than its slice");
    }
    for (size_t i = 0; i < block.size(); ++i) {
        const size_t at = static_cast<size_t>(slice.offset) + i;
        if (block.data()[i] != (at < content.size() ? content[at] : 0)) {
            fz::fail("a copy that does not hold the region's bytes");
        }
    }
    return true;
}

// Copies `slice` out of `region` and checks the copy (checkCopy).
bool copyChecked(const details::SharedRegion& region, const details::RegionSlice& slice,
                 const std::vector<uint8_t>& content, details::WireBlock* block) {
    const RegionError err = region.copyOut(slice, block);
    return checkCopy(region, slice, content, RegionError::kNone, err, *block);
}

// The client's copy of the reply `seq` at `slice` with the wake-up's words
// as the peer left them in `content`: copied at once exactly when the ready
// word holds the seq, else refused within a short timeout, whatever the
// progress word says; then a reply our server side writes into the region,
// whatever the waiting word says, is copied whole.
void checkWakeUp(details::SharedRegion* region, const std::vector<uint8_t>& content,
                 const details::RegionSlice& slice, uint32_t seq) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fz::fail("cannot make a socket pair");
    }
    const unique_fd ours(ends[0]);
    const unique_fd theirs(ends[1]);
    const size_t words = details::regionFileSize(region->size()) - details::kRegionControlBytes;
    const bool ready = wordAt(content, words) == seq;
    details::WireBlock block;
    const RegionError err = region->copyReply(seq, slice, ours.get(), 1, &block);
    checkCopy(*region, slice, content, ready ? RegionError::kNone : RegionError::kTimedOut, err,
              block);

    const size_t length = std::min<size_t>(region->size(), 2 * details::kProgressStep + 24);
    std::vector<uint8_t> body(length);
    for (size_t i = 0; i < length; ++i) {
        body[i] = static_cast<uint8_t>(seq + i * 13);
    }
    const iovec pieces[] = {{body.data(), length / 3},
                            {body.data() + length / 3, length - length / 3}};
    details::WritableSpan span;
    region->release();
    region->markPending(seq);
    if (region->reserve(length, &span) != RegionError::kNone ||
        region->writeReply(seq, std::begin(pieces), std::end(pieces), span) != RegionError::kNone) {
        fz::fail("cannot write a reply into the region");
    }
    if (region->copyReply(seq, {span.offset, length}, ours.get(), 1, &block) !=
                RegionError::kNone ||
        block.size() != length || std::memcmp(block.data(), body.data(), length) != 0) {
        fz::fail("a reply written whole was not copied whole");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Input input(data, size);
    const uint8_t kind = input.u8();
    const size_t regionSize = (size_t{input.u8()} + 1) * fz::kShmSizeUnit;
    details::WireParcelHeader header{};
    header.dataSize = input.u32();
    header.objectCount = input.u32();
    header.buffersSize = input.u32();
    header.fdCount = 0;  // descriptors travel over the socket, not here
    const uint64_t bodyOffset = u64(&input);
    std::vector<details::RegionSlice> slices(input.u8() % (fz::kShmMaxSlices + 1));
    for (details::RegionSlice& slice : slices) {
        slice.offset = u64(&input);
        slice.length = u64(&input);
    }
    const uint32_t replySeq = input.u32();
    // The bodies' room, then the wake-up's words behind it.
    const size_t fileSize = details::regionFileSize(regionSize);
    size_t taken = 0;
    const uint8_t* rest = input.take(input.remaining(), &taken);
    const std::vector<uint8_t> content(rest, rest + (taken < fileSize ? taken : fileSize));

    RegionError expected;
    unique_fd fd = offer(kind, regionSize, content, &expected);
    details::SharedRegion region;
    if (details::SharedRegion::adopt(std::move(fd), regionSize, &region) != expected) {
        fz::fail("a descriptor was not judged as what it is");
    }
    if (!region.valid()) {
        return 0;
    }
    // The message's body, where its header says, as long as the header says.
    details::WireBlock block;
    if (details::ParcelCodec::checkHeader(header, details::kMaxBodySize) == ::android::OK &&
        copyChecked(region, {bodyOffset, details::ParcelCodec::bodySize(header)}, content,
                    &block)) {
        fz::Resolver resolver;
        Parcel parcel;
        // For the sanitizers: a copied-out body decodes or is refused, and
        // either is right here (the codec fuzzer checks its refusals).
        (void)details::ParcelCodec::decode(header, std::move(block), {}, &resolver,
                                           Parcel::kDefaultSizeLimit, &parcel);
        details::ParcelCodec::takeRefusal();  // nothing kept for the next input
    }
    for (const details::RegionSlice& slice : slices) {
        details::WireBlock other;
        copyChecked(region, slice, content, &other);
    }
    checkWakeUp(&region, content, {bodyOffset, details::ParcelCodec::bodySize(header)}, replySeq);
    return 0;
}

// Sets up, fills and empties a memory mapping shared by two processes, so that large message
// bodies bypass the socket. One end builds the mapping with create() and the other checks and maps
// it with adopt(). To send, bodyForRegion() picks the bodies that qualify, then
// sendThroughRegion() reserves the space, copies the pieces in and sends the header around that
// copy. To receive, takeRegionBody() uses copyOut() to put the announced slice into a private
// block. The busy flag lives in each end's own object, not in the shared memory: publish() sets
// it, and release() must clear it before the next reserve() succeeds.
#define LOG_TAG "hwbinder"

#include "SharedRegion.h"

#include <fcntl.h>
#include <log/log.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace android {
namespace hardware {
namespace details {

using android::base::unique_fd;

namespace {

// What keeps a region's size fixed for as long as anyone maps it.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// Seals under which a region cannot carry bodies both ways.
constexpr int kWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// MAP_SHARED is what lets the peer see our writes; a private mapping would keep them in this
// process. `*out` is left alone on failure.
RegionError map(int fd, size_t size, uint8_t** out) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return RegionError::kMap;
    }
    *out = static_cast<uint8_t*>(base);
    return RegionError::kNone;
}

size_t thresholdFromEnv() {
    const char* value = getenv("NERIX_SHM_THRESHOLD");
    if (value == nullptr || *value == '\0') {
        return kRegionThreshold;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long bytes = strtoull(value, &end, 10);
    // The whole value must be a number: "64k" stops at the 'k' and is refused. The sign is tested
    // separately because strtoull accepts "-1" and wraps it to a huge value, and errno catches
    // overflow.
    if (*end != '\0' || *value == '-' || errno != 0) {
        ALOGW("ignoring NERIX_SHM_THRESHOLD=%s: not a number of bytes", value);
        return kRegionThreshold;
    }
    // Where size_t has 32 bits, 5000000000 becomes SIZE_MAX instead of being cut to a small
    // threshold.
    return bytes == 0 || bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

// One copy for each thread, so the counters need no lock.
thread_local RegionTraffic tTraffic;

}  // namespace

RegionTraffic threadRegionTraffic() {
    return tTraffic;
}

size_t regionThreshold() {
    static const size_t threshold = thresholdFromEnv();
    return threshold;
}

// With the default threshold a body of 65536 bytes qualifies and one of 65535 does not.
bool bodyForRegion(const SharedRegion& region, const EncodedParcel& parcel) {
    return region.valid() && ParcelCodec::bodySize(parcel.header) >= regionThreshold();
}

status_t sendThroughRegion(SharedRegion* region, WireMessageHeader* header,
                           const EncodedParcel& parcel, const SendPiece& send, bool* sent) {
    *sent = false;
    const uint64_t size = ParcelCodec::bodySize(parcel.header);
    WritableSpan span;
    if (region->reserve(static_cast<size_t>(size), &span) != RegionError::kNone) {
        return OK;
    }
    // The header is changed only once the space is reserved, so after a refusal it still describes
    // a body that goes through the socket.
    header->flags |= kFlagBodyInRegion;
    header->count = span.offset;
    auto* bytes = reinterpret_cast<uint8_t*>(header);
    const bool early = size < kEarlyWakeUpLimit;
    // For a 100 KiB body the head is all but the last 8 bytes of the header and the tail is those
    // 8. For a 256 KiB body the head is empty and never sent, and the tail is the whole header.
    const iovec head{bytes, sizeof(*header) - (early ? kHeaderTailBytes : sizeof(*header))};
    const iovec tail{bytes + head.iov_len, sizeof(*header) - head.iov_len};
    const int* fds = parcel.fds.data();
    size_t fdCount = parcel.fds.size();
    status_t err = OK;
    if (early) {
        err = send(head, fds, fdCount);
        // The descriptors went with the head; clearing them keeps the tail from sending them a
        // second time.
        fds = nullptr;
        fdCount = 0;
    }
    // The pieces fill the span exactly: the codec's iovecs cover bodySize().
    copyPieces(parcel.body.begin(), parcel.body.end(), span);
    region->publish(span);
    // After a failed head the tail is not sent, and the caller gets the head's error. The region
    // has been published by then and stays busy until release().
    if (err == OK) {
        err = send(tail, fds, fdCount);
    }
    *sent = err == OK;
    if (*sent) {
        tTraffic.sent += size;
    }
    return err;
}

status_t takeRegionBody(const SharedRegion& region, ReceivedMessage* message) {
    const WireMessageHeader& header = message->header;
    if ((header.flags & kFlagBodyInRegion) == 0) {
        return OK;
    }
    if (!region.valid()) {
        return BAD_VALUE;
    }
    const RegionSlice slice{header.count, ParcelCodec::bodySize(header.parcel)};
    switch (region.copyOut(slice, &message->body)) {
        case RegionError::kNone:
            tTraffic.received += slice.length;
            return OK;
        case RegionError::kNoMemory:
            return NO_MEMORY;
        // An out-of-range slice ends here as BAD_VALUE, kept apart from NO_MEMORY, which is a
        // shortage on our side.
        default:
            return BAD_VALUE;
    }
}

const char* describe(RegionError error) {
    switch (error) {
        case RegionError::kNone:
            return "no error";
        case RegionError::kCreate:
            return "cannot create a shared memory file";
        case RegionError::kPopulate:
            return "cannot allocate the shared memory";
        case RegionError::kSeal:
            return "cannot seal the shared memory file";
        case RegionError::kMap:
            return "cannot map the shared memory";
        case RegionError::kNotMemfd:
            return "the descriptor is no sealable shared memory file opened read-write";
        case RegionError::kBadSeals:
            return "the shared memory file is not sealed as a region must be";
        case RegionError::kWrongSize:
            return "the shared memory file has the wrong size";
        case RegionError::kRange:
            return "a body outside the shared memory region";
        case RegionError::kBusy:
            return "the shared memory region still holds a message";
        case RegionError::kNoMemory:
            return "no memory for the copy of a body";
    }
    return "unknown region error";
}

RegionError copyPieces(const iovec* begin, const iovec* end, const WritableSpan& span) {
    size_t total = 0;
    for (const iovec* piece = begin; piece != end; ++piece) {
        // `total` never exceeds span.size, so the subtraction cannot wrap. With a span of 100,
        // pieces of 60 and 50 fail at the second, as 50 > 40, before any byte is copied.
        if (piece->iov_len > span.size - total) {
            return RegionError::kRange;
        }
        total += piece->iov_len;
    }
    if (total != span.size) {
        return RegionError::kRange;
    }
    uint8_t* cursor = span.data;
    for (const iovec* piece = begin; piece != end; ++piece) {
        // An empty piece may have a null base, which memcpy must not be given even for zero bytes.
        if (piece->iov_len != 0) {
            std::memcpy(cursor, piece->iov_base, piece->iov_len);
            cursor += piece->iov_len;
        }
    }
    return RegionError::kNone;
}

SharedRegion::~SharedRegion() {
    reset();
}

SharedRegion::SharedRegion(SharedRegion&& other) noexcept {
    *this = std::move(other);
}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
    if (this != &other) {
        reset();
        mFd = std::move(other.mFd);
        // Emptying `other` leaves a single owner of the mapping; otherwise both destructors would
        // unmap it.
        mBase = std::exchange(other.mBase, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mBusy = std::exchange(other.mBusy, false);
    }
    return *this;
}

void SharedRegion::reset() {
    if (mBase != nullptr) {
        // munmap needs the length, so mSize is cleared only afterwards.
        munmap(mBase, mSize);
        mBase = nullptr;
    }
    mSize = 0;
    mBusy = false;
    mFd.reset();
}

RegionError SharedRegion::create(size_t size, SharedRegion* out) {
    *out = SharedRegion();
    // The size is passed on as a signed off_t, so a larger value would turn negative.
    if (size == 0 || size > static_cast<size_t>(INT64_MAX)) {
        return RegionError::kCreate;
    }
    unique_fd fd(memfd_create("nerix-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.ok() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return RegionError::kCreate;
    }
    // Allocated now, by us: the peer's writes then find every page present
    // and are charged nothing.
    if (fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0) {
        return RegionError::kPopulate;
    }
    // Sealing comes after ftruncate, because F_SEAL_GROW would forbid giving the empty file its
    // size.
    if (fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
        return RegionError::kSeal;
    }
    uint8_t* base = nullptr;
    if (RegionError err = map(fd.get(), size, &base); err != RegionError::kNone) {
        return err;
    }
    out->mFd = std::move(fd);
    out->mBase = base;
    out->mSize = size;
    return RegionError::kNone;
}

RegionError SharedRegion::adopt(unique_fd fd, size_t size, SharedRegion* out) {
    *out = SharedRegion();
    // Seals first: once the size cannot change, the size read below stays true.
    const int seals = fcntl(fd.get(), F_GET_SEALS);
    // An empty descriptor is refused here too, since fcntl fails on -1.
    if (seals < 0) {
        return RegionError::kNotMemfd;  // only shared-memory files have seals
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    // A read-only descriptor would make the writable shared mmap fail, and kMap would then blame
    // our side for the peer's mistake.
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
        return RegionError::kNotMemfd;
    }
    // A memfd made without MFD_ALLOW_SEALING carries F_SEAL_SEAL alone, so it fails for lack of
    // the other two.
    if ((seals & kRequiredSeals) != kRequiredSeals || (seals & kWriteSeals) != 0) {
        return RegionError::kBadSeals;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return RegionError::kNotMemfd;
    }
    if (size == 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size) {
        return RegionError::kWrongSize;
    }
    uint8_t* base = nullptr;
    if (RegionError err = map(fd.get(), size, &base); err != RegionError::kNone) {
        return err;
    }
    // mFd stays unset, so fd() gives -1; `fd` closes on return while the mapping lives on.
    out->mBase = base;
    out->mSize = size;
    return RegionError::kNone;
}

// Reserving does not mark the region busy, only publish() does. Each body starts at offset 0,
// since there is at most one at a time.
RegionError SharedRegion::reserve(size_t length, WritableSpan* out) {
    if (mBusy) {
        return RegionError::kBusy;
    }
    if (length > mSize) {
        return RegionError::kRange;
    }
    *out = WritableSpan{0, mBase, length};
    return RegionError::kNone;
}

RegionSlice SharedRegion::publish(const WritableSpan& span) {
    mBusy = true;
    return RegionSlice{span.offset, span.size};
}

RegionError SharedRegion::copyOut(const RegionSlice& slice, WireBlock* out) const {
    *out = WireBlock();
    // Written without offset + length, which could wrap. In a region of 100 bytes, a length of 40
    // fits at offset 60 but not at 61.
    if (slice.length > mSize || slice.offset > mSize - slice.length) {
        return RegionError::kRange;
    }
    if (WireBlock::allocate(static_cast<size_t>(slice.length), out) != OK) {
        return RegionError::kNoMemory;
    }
    if (slice.length != 0) {
        std::memcpy(out->data(), mBase + slice.offset, static_cast<size_t>(slice.length));
    }
    return RegionError::kNone;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#define LOG_TAG "hwbinder"

#include "SharedRegion.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <log/log.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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
    if (*end != '\0' || *value == '-' || errno != 0) {
        ALOGW("ignoring NERIX_SHM_THRESHOLD=%s: not a number of bytes", value);
        return kRegionThreshold;
    }
    return bytes == 0 || bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

thread_local RegionTraffic tTraffic;

// How long a client spins on the ready word before it sleeps: about what
// copying kEarlyWakeUpLimit bytes takes, so that an honest server that runs
// finishes first.
constexpr auto kReadySpin = std::chrono::microseconds(50);
// How long it sleeps at a time before it asks the socket whether the server
// is still there: a server that died during its copy wakes nobody.
constexpr int kReadyCheckMillis = 20;

// The words are shared with the peer's process, which stores into them
// through its own mapping: atomic accesses of plain words, never a C++
// object whose lifetime either side would have to begin.
uint32_t loadWord(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void storeWord(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Not FUTEX_PRIVATE_FLAG: the word is one of a MAP_SHARED file, which the
// kernel then finds by the file's page, whoever maps it where.
long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Whether the socket says the peer hung up (a server that answered sends
// nothing more before our next request: readable bytes do not count).
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

RegionTraffic threadRegionTraffic() {
    return tTraffic;
}

size_t regionThreshold() {
    static const size_t threshold = thresholdFromEnv();
    return threshold;
}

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
    header->flags |= kFlagBodyInRegion;
    header->count = span.offset;
    const iovec whole{header, sizeof(*header)};
    const bool reply = header->type == kMessageReply;
    const bool early = reply && size < kEarlyWakeUpLimit;
    status_t err = OK;
    if (early) {
        region->markPending(header->seq);
        err = send(whole, parcel.fds.data(), parcel.fds.size());
    }
    // The pieces fill the span exactly: the codec's iovecs cover bodySize().
    copyPieces(parcel.body.begin(), parcel.body.end(), span);
    region->publish(span);
    if (reply) {
        region->markReady(header->seq);
    }
    if (!early) {
        err = send(whole, parcel.fds.data(), parcel.fds.size());
    }
    *sent = err == OK;
    if (*sent) {
        tTraffic.sent += size;
    }
    return err;
}

status_t takeRegionReply(const SharedRegion& region, int fd, int timeoutMillis,
                         ReceivedMessage* message) {
    const WireMessageHeader& header = message->header;
    if ((header.flags & kFlagBodyInRegion) != 0 && region.valid()) {
        switch (region.awaitReady(header.seq, fd, timeoutMillis)) {
            case RegionError::kNone:
                break;
            case RegionError::kTimedOut:
                ALOGW("a reply's body was not ready within %g s", timeoutMillis / 1000.0);
                return TIMED_OUT;
            default:
                return DEAD_OBJECT;
        }
    }
    return takeRegionBody(region, message);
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
        case RegionError::kPeerGone:
            return "the peer hung up before its body was in the shared memory";
        case RegionError::kTimedOut:
            return "the peer's body was not in the shared memory in time";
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
        mBase = std::exchange(other.mBase, nullptr);
        mSize = std::exchange(other.mSize, 0);
        mBusy = std::exchange(other.mBusy, false);
    }
    return *this;
}

void SharedRegion::reset() {
    if (mBase != nullptr) {
        munmap(mBase, regionFileSize(mSize));
        mBase = nullptr;
    }
    mSize = 0;
    mBusy = false;
    mFd.reset();
}

RegionError SharedRegion::create(size_t size, SharedRegion* out) {
    *out = SharedRegion();
    if (size == 0 || size > static_cast<size_t>(INT64_MAX) - 2 * kRegionControlBytes) {
        return RegionError::kCreate;
    }
    const size_t fileSize = regionFileSize(size);
    unique_fd fd(memfd_create("nerix-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.ok() || ftruncate(fd.get(), static_cast<off_t>(fileSize)) != 0) {
        return RegionError::kCreate;
    }
    // Allocated now, by us: the peer's writes then find every page present
    // and are charged nothing.
    if (fallocate(fd.get(), 0, 0, static_cast<off_t>(fileSize)) != 0) {
        return RegionError::kPopulate;
    }
    if (fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
        return RegionError::kSeal;
    }
    uint8_t* base = nullptr;
    if (RegionError err = map(fd.get(), fileSize, &base); err != RegionError::kNone) {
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
    if (seals < 0) {
        return RegionError::kNotMemfd;  // only shared-memory files have seals
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
        return RegionError::kNotMemfd;
    }
    if ((seals & kRequiredSeals) != kRequiredSeals || (seals & kWriteSeals) != 0) {
        return RegionError::kBadSeals;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return RegionError::kNotMemfd;
    }
    if (size == 0 || size > static_cast<size_t>(INT64_MAX) - 2 * kRegionControlBytes ||
        st.st_size < 0 || static_cast<uint64_t>(st.st_size) != regionFileSize(size)) {
        return RegionError::kWrongSize;
    }
    uint8_t* base = nullptr;
    if (RegionError err = map(fd.get(), regionFileSize(size), &base); err != RegionError::kNone) {
        return err;
    }
    out->mBase = base;
    out->mSize = size;
    return RegionError::kNone;
}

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

uint32_t* SharedRegion::readyWord() const {
    return reinterpret_cast<uint32_t*>(mBase + regionFileSize(mSize) - kRegionControlBytes);
}

uint32_t* SharedRegion::waitingWord() const {
    return readyWord() + 1;
}

void SharedRegion::markPending(uint32_t seq) {
    storeWord(readyWord(), ~seq);
}

void SharedRegion::markReady(uint32_t seq) {
    // Both words sequentially consistent: either the client, which sets the
    // waiting word before it reads the ready word last, sees the seq, or we
    // see it waiting and wake it.
    storeWord(readyWord(), seq);
    if (loadWord(waitingWord()) != 0) {
        futex(readyWord(), FUTEX_WAKE, INT_MAX, nullptr);
    }
}

RegionError SharedRegion::awaitReady(uint32_t seq, int fd, int timeoutMillis) const {
    uint32_t* ready = readyWord();
    if (loadWord(ready) == seq) {
        return RegionError::kNone;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    do {
        for (int i = 0; i < 64; ++i) {
            if (loadWord(ready) == seq) {
                return RegionError::kNone;
            }
            cpuRelax();
        }
    } while (Clock::now() - start < kReadySpin);
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMillis);
    storeWord(waitingWord(), 1);
    RegionError result = RegionError::kNone;
    for (bool slept = false;; slept = true) {
        const uint32_t seen = loadWord(ready);
        if (seen == seq) {
            break;
        }
        // Woken by the server, by anyone else, or at the end of a slice.
        if (slept && hungUp(fd)) {
            result = RegionError::kPeerGone;
            break;
        }
        auto slice = std::chrono::milliseconds(kReadyCheckMillis);
        if (timeoutMillis > 0) {
            const Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                result = RegionError::kTimedOut;
                break;
            }
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(slice).count())};
        futex(ready, FUTEX_WAIT, seen, &wait);
    }
    storeWord(waitingWord(), 0);
    return result;
}

RegionError SharedRegion::copyOut(const RegionSlice& slice, WireBlock* out) const {
    *out = WireBlock();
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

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

#include "Settings.h"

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

size_t thresholdFromSettings() {
    const int64_t bytes = nerix::settings::number(nerix::settings::kShmThreshold);
    return bytes == 0 || static_cast<uint64_t>(bytes) > SIZE_MAX ? SIZE_MAX
                                                                 : static_cast<size_t>(bytes);
}

static_assert(nerix::settings::kTable[nerix::settings::kShmThreshold].fallback ==
                      static_cast<int64_t>(kRegionThreshold),
              "the setting's default is the threshold's");

// One copy for each thread, so the counters need no lock.
thread_local RegionTraffic tTraffic;

// The largest region: the progress word counts a body's bytes in 32 bits.
constexpr size_t kMaxSize = UINT32_MAX - 2 * kRegionControlBytes;

// How long a client spins while neither word moves before it sleeps: about
// as long as waking it would take, so that it sleeps only for a server
// that does not run.
constexpr auto kReadySpin = std::chrono::microseconds(50);
// How many pauses it makes between two looks at the clock.
constexpr unsigned kPausesPerClockRead = 16;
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

// Whether the pieces fill `size` bytes exactly (overflow-safe).
bool fillExactly(const iovec* begin, const iovec* end, size_t size) {
    size_t total = 0;
    for (const iovec* piece = begin; piece != end; ++piece) {
        if (piece->iov_len > size - total) {
            return false;
        }
        total += piece->iov_len;
    }
    return total == size;
}

// A private block for the body at `slice` of a region of `size` bytes:
// kRange for a slice outside it (overflow-safe), kNoMemory.
RegionError blockFor(const RegionSlice& slice, size_t size, WireBlock* out) {
    if (slice.length > size || slice.offset > size - slice.length) {
        return RegionError::kRange;
    }
    if (WireBlock::allocate(static_cast<size_t>(slice.length), out) != OK) {
        return RegionError::kNoMemory;
    }
    return RegionError::kNone;
}

// What a body taken out of the region means for the message: counted once
// it is ours, otherwise the status the connection reports.
[[nodiscard]] status_t taken(RegionError err, const RegionSlice& slice, int timeoutMillis) {
    switch (err) {
        case RegionError::kNone:
            tTraffic.received += slice.length;
            return OK;
        case RegionError::kNoMemory:
            return NO_MEMORY;
        case RegionError::kTimedOut:
            ALOGW("a reply's body was not ready within %g s", timeoutMillis / 1000.0);
            return TIMED_OUT;
        case RegionError::kPeerGone:
            return DEAD_OBJECT;
        default:
            return BAD_VALUE;
    }
}

}  // namespace

RegionTraffic threadRegionTraffic() {
    return tTraffic;
}

size_t regionThreshold() {
    static const size_t threshold = thresholdFromSettings();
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
    header->flags |= kFlagBodyInRegion;
    header->count = span.offset;
    const iovec whole{header, sizeof(*header)};
    // The pieces fill the span exactly: the codec's iovecs cover bodySize().
    status_t err = OK;
    if (header->type == kMessageReply) {
        region->markPending(header->seq);
        err = send(whole, parcel.fds.data(), parcel.fds.size());
        if (err == OK) {
            region->writeReply(header->seq, parcel.body.begin(), parcel.body.end(), span);
        }
    } else {
        copyPieces(parcel.body.begin(), parcel.body.end(), span);
        region->publish(span);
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
    if ((header.flags & kFlagBodyInRegion) == 0 || !region.valid()) {
        return takeRegionBody(region, message);
    }
    const RegionSlice slice{header.count, ParcelCodec::bodySize(header.parcel)};
    return taken(region.copyReply(header.seq, slice, fd, timeoutMillis, &message->body), slice,
                 timeoutMillis);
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
    return taken(region.copyOut(slice, &message->body), slice, 0);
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
    if (!fillExactly(begin, end, span.size)) {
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
        munmap(mBase, regionFileSize(mSize));
        mBase = nullptr;
    }
    mSize = 0;
    mBusy = false;
    mFd.reset();
}

RegionError SharedRegion::create(size_t size, SharedRegion* out) {
    *out = SharedRegion();
    if (size == 0 || size > kMaxSize) {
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
    if (size == 0 || size > kMaxSize || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) != regionFileSize(size)) {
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

uint32_t* SharedRegion::readyWord() const {
    return reinterpret_cast<uint32_t*>(mBase + regionFileSize(mSize) - kRegionControlBytes);
}

uint32_t* SharedRegion::waitingWord() const {
    return readyWord() + 1;
}

uint32_t* SharedRegion::progressWord() const {
    return readyWord() + 2;
}

void SharedRegion::markPending(uint32_t seq) {
    storeWord(progressWord(), 0);
    storeWord(readyWord(), ~seq);
}

void SharedRegion::publishProgress(uint32_t bytes) {
    // Both words sequentially consistent: either the client, which sets the
    // waiting word before it reads the progress word last, sees the bytes,
    // or we see it waiting and wake it.
    storeWord(progressWord(), bytes);
    if (loadWord(waitingWord()) != 0) {
        futex(progressWord(), FUTEX_WAKE, INT_MAX, nullptr);
    }
}

RegionError SharedRegion::writeReply(uint32_t seq, const iovec* begin, const iovec* end,
                                     const WritableSpan& span) {
    if (!fillExactly(begin, end, span.size)) {
        return RegionError::kRange;
    }
    size_t done = 0;
    size_t next = std::min(kProgressStep, span.size);
    for (const iovec* piece = begin; piece != end; ++piece) {
        const auto* from = static_cast<const uint8_t*>(piece->iov_base);
        for (size_t left = piece->iov_len; left != 0;) {
            const size_t bytes = std::min(left, next - done);
            std::memcpy(span.data + done, from, bytes);
            done += bytes;
            from += bytes;
            left -= bytes;
            // The last stretch is the ready word's: the progress word's
            // final store then differs from every earlier one, and wakes.
            if (done == next && done < span.size) {
                publishProgress(static_cast<uint32_t>(done));
                next = std::min(next + kProgressStep, span.size);
            }
        }
    }
    publish(span);
    storeWord(readyWord(), seq);
    publishProgress(static_cast<uint32_t>(span.size));
    return RegionError::kNone;
}

RegionError SharedRegion::copyOut(const RegionSlice& slice, WireBlock* out) const {
    *out = WireBlock();
    if (RegionError err = blockFor(slice, mSize, out); err != RegionError::kNone) {
        return err;
    }
    if (slice.length != 0) {
        std::memcpy(out->data(), mBase + slice.offset, static_cast<size_t>(slice.length));
    }
    return RegionError::kNone;
}

RegionError SharedRegion::copyReply(uint32_t seq, const RegionSlice& slice, int fd,
                                    int timeoutMillis, WireBlock* out) const {
    *out = WireBlock();
    WireBlock block;
    if (RegionError err = blockFor(slice, mSize, &block); err != RegionError::kNone) {
        return err;
    }
    const uint8_t* from = mBase + slice.offset;
    const auto length = static_cast<size_t>(slice.length);
    size_t copied = 0;
    const auto copyUpTo = [&](size_t end) {
        if (end > copied) {
            std::memcpy(block.data() + copied, from + copied, end - copied);
            copied = end;
        }
    };
    uint32_t* ready = readyWord();
    uint32_t* progress = progressWord();
    uint32_t* waiting = waitingWord();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMillis);
    const auto late = [&](Clock::time_point now) { return timeoutMillis > 0 && now >= deadline; };
    Clock::time_point lastNews = start;
    unsigned pauses = 0;
    bool sleeping = false;     // the waiting word says we are about to sleep
    bool sleptInVain = false;  // the last sleep brought nothing
    RegionError result = RegionError::kNone;
    for (;;) {
        if (loadWord(ready) == seq) {
            copyUpTo(length);
            break;
        }
        // A value beyond the slice means all of it, one behind us nothing new.
        const uint32_t seen = loadWord(progress);
        if (std::min<size_t>(seen, length) > copied) {
            copyUpTo(std::min<size_t>(seen, length));
            sleptInVain = false;
            lastNews = Clock::now();
            continue;
        }
        if (!sleeping) {
            cpuRelax();
            if (++pauses % kPausesPerClockRead != 0) {
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (late(now)) {
                result = RegionError::kTimedOut;
                break;
            }
            if (now - lastNews >= kReadySpin) {
                // Then one more look at both words before the sleep.
                storeWord(waiting, 1);
                sleeping = true;
            }
            continue;
        }
        if (sleptInVain && hungUp(fd)) {
            result = RegionError::kPeerGone;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (late(now)) {
            result = RegionError::kTimedOut;
            break;
        }
        auto nap = std::chrono::milliseconds(kReadyCheckMillis);
        if (timeoutMillis > 0) {
            nap = std::min(nap, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        const timespec napTime{0, static_cast<long>(std::chrono::nanoseconds(nap).count())};
        futex(progress, FUTEX_WAIT, seen, &napTime);
        // Woken by the server, by anyone else, or at the end of the nap:
        // awake, and the server need not wake us until we say so again.
        storeWord(waiting, 0);
        sleeping = false;
        sleptInVain = true;
    }
    if (sleeping) {
        storeWord(waiting, 0);
    }
    if (result == RegionError::kNone) {
        *out = std::move(block);
    }
    return result;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

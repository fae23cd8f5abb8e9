#define LOG_TAG "hwbinder"

#include <hwbinder/Capture.h>

#include <cutils/native_handle.h>
#include <errno.h>
#include <fcntl.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CallRecorder.h"
#include "ParcelCodec.h"

namespace android {
namespace hardware {

using android::base::unique_fd;

namespace details {

std::atomic<bool> gCaptureAttached{false};

namespace {

uint64_t nanosOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

void put32(std::string* out, uint32_t value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void put64(std::string* out, uint64_t value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void pad4(std::string* out) {
    out->append((4 - out->size() % 4) % 4, '\0');
}
void recordHead(std::string* out, uint8_t kind) {
    out->push_back(char(kCaptureVersion));
    out->push_back(char(kind));
    out->append(2, '\0');
}

// Names each binder by its index among the parcel's objects, so that the
// record says what it was rather than a number that means nothing later.
class DescribingFlattener : public BinderFlattener {
  public:
    explicit DescribingFlattener(std::string* objects) : mObjects(objects) {}
    [[nodiscard]] status_t flatten(const sp<IBinder>& binder, FlatBinder* out) override {
        put32(mObjects,
              binder->localBinder() != nullptr ? kObjectLocalBinder : kObjectRemoteBinder);
        *out = FlatBinder{0, mCount++};
        return OK;
    }
    uint32_t count() const { return mCount; }

  private:
    std::string* mObjects;
    uint32_t mCount = 0;
};

// Takes this process's addresses out of a parcel's wire form, `wire` of
// `size` bytes: a buffer record's pointer and each child's address in its
// parent's slot are where the buffers lie in this process, which says
// nothing about the call and would tell a reader of the file where this
// process keeps its heap. A pointer that is not 0 becomes 1: to the codec
// it says only that the buffer has data. The slots become 0, as a receiver
// writes them anew.
void hideAddresses(uint8_t* wire, size_t size) {
    WireParcelHeader header;
    if (size < sizeof(header)) {
        return;
    }
    std::memcpy(&header, wire, sizeof(header));
    if (sizeof(header) + ParcelCodec::bodySize(header) > size) {
        return;
    }
    uint8_t* const data = wire + sizeof(header);
    const uint8_t* const offsets = data + alignUp8(header.dataSize);
    uint8_t* const buffers = const_cast<uint8_t*>(offsets) + sizeof(uint64_t) * header.objectCount;
    constexpr uint64_t kNone = ~uint64_t{0};
    std::vector<uint64_t> placed(header.objectCount, kNone);  // each buffer's bytes in `buffers`
    uint64_t next = 0;
    for (uint32_t i = 0; i < header.objectCount; ++i) {
        const auto offset = loadField<uint64_t>(offsets, sizeof(uint64_t) * i);
        if (offset > header.dataSize || header.dataSize - offset < sizeof(FlatObject)) {
            continue;
        }
        uint8_t* record = data + offset;
        if (loadField<uint32_t>(record, offsetof(FlatObject, type)) != kObjectBuffer) {
            continue;
        }
        if (loadField<uint64_t>(record, offsetof(FlatObject, pointer)) != 0) {
            placed[i] = next;
            next += alignUp8(loadField<uint64_t>(record, offsetof(FlatObject, length)));
            storeField(record, offsetof(FlatObject, pointer), 1);
        }
        if ((loadField<uint32_t>(record, offsetof(FlatObject, flags)) & kFlagHasParent) == 0) {
            continue;
        }
        const auto parent = loadField<uint64_t>(record, offsetof(FlatObject, parent));
        const auto slot = loadField<uint64_t>(record, offsetof(FlatObject, parentOffset));
        if (parent < i && placed[parent] != kNone && slot <= header.buffersSize &&
            header.buffersSize - slot >= sizeof(uint64_t) &&
            placed[parent] <= header.buffersSize - slot - sizeof(uint64_t)) {
            std::memset(buffers + placed[parent] + slot, 0, sizeof(uint64_t));
        }
    }
}

// A parcel as the record holds it (see hwbinder/Capture.h). A parcel that
// cannot be put in its wire form is recorded as empty.
void appendParcel(const Parcel& parcel, std::string* out) {
    std::string objects;
    DescribingFlattener flattener(&objects);
    EncodedParcel encoded;
    if (ParcelCodec::encode(parcel, &flattener, &encoded) != OK) {
        put32(out, 0);
        put32(out, 0);
        return;
    }
    const size_t size = sizeof(encoded.header) + ParcelCodec::bodySize(encoded.header);
    put32(out, uint32_t(size));
    const size_t start = out->size();
    out->append(reinterpret_cast<const char*>(&encoded.header), sizeof(encoded.header));
    for (const iovec& piece : encoded.body) {
        out->append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    hideAddresses(reinterpret_cast<uint8_t*>(&(*out)[start]), size);
    pad4(out);
    for (int fd : encoded.fds) {
        struct stat st {};
        put32(&objects, kObjectDescriptor);
        put32(&objects, fstat(fd, &st) == 0 ? uint32_t(st.st_mode) : ~uint32_t{0});
    }
    put32(out, flattener.count() + uint32_t(encoded.fds.size()));
    out->append(objects);
}

}  // namespace

}  // namespace details

// One capture's buffer and socket. Recording threads append to `pending`
// under the hub's lock; the writer thread takes it whole into `outgoing`
// and sends that without the lock, so that no recording thread waits for a
// send. `fd` stays open while anyone holds the sink.
struct Capture::Sink {
    unique_fd fd;
    // Guarded by the hub's lock.
    std::string pending;    // blocks the writer has not taken yet
    size_t inFlight = 0;    // bytes of `outgoing` not yet sent
    uint64_t unmarked = 0;  // records dropped since the last drop record
    CaptureCounts counts;
    bool attached = true;
    // The writer thread's own.
    std::string outgoing;
    size_t sent = 0;
};

namespace details {
namespace {

// The captures of this process and the thread that writes to them.
class CaptureHub {
  public:
    static CaptureHub& self() {
        static CaptureHub* hub = new CaptureHub;  // never destroyed: its thread runs on at exit
        return *hub;
    }

    [[nodiscard]] status_t attach(unique_fd fd, std::shared_ptr<Capture::Sink>* out) {
        int type = 0;
        socklen_t length = sizeof(type);
        if (!fd.ok() || getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
            type != SOCK_STREAM) {
            return BAD_VALUE;
        }
        const int flags = fcntl(fd.get(), F_GETFL);
        if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return -errno;
        }
        std::lock_guard<std::mutex> lock(mLock);
        if (mSinks.size() >= kMaxCaptures) {
            return -EBUSY;
        }
        if (!mWake.ok()) {
            mWake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!mWake.ok()) {
                return -errno;
            }
            std::thread([this] { writeLoop(); }).detach();
        }
        auto sink = std::make_shared<Capture::Sink>();
        sink->fd = std::move(fd);
        mSinks.push_back(sink);
        gCaptureAttached.store(true, std::memory_order_relaxed);
        wakeLocked();  // to watch the new reader
        if (out != nullptr) {
            *out = std::move(sink);
        }
        return OK;
    }

    void detach(const std::shared_ptr<Capture::Sink>& sink) {
        std::lock_guard<std::mutex> lock(mLock);
        detachLocked(sink.get());
    }

    CaptureCounts counts(const Capture::Sink& sink) {
        std::lock_guard<std::mutex> lock(mLock);
        return sink.counts;
    }
    bool attached(const Capture::Sink& sink) {
        std::lock_guard<std::mutex> lock(mLock);
        return sink.attached;
    }

    // Hands `record` to every capture, as a block stamped `wall`.
    void push(const std::string& record, uint64_t wall) {
        const std::string block = captureBlock(record, wall);
        std::lock_guard<std::mutex> lock(mLock);
        for (const auto& sink : mSinks) {
            std::string marker;
            if (sink->unmarked != 0) {
                std::string dropped;
                recordHead(&dropped, kRecordDropped);
                put64(&dropped, nanosOf(CLOCK_MONOTONIC));
                put64(&dropped, wall);
                put64(&dropped, sink->unmarked);
                marker = captureBlock(dropped, wall);
            }
            if (sink->pending.size() + sink->inFlight + marker.size() + block.size() >
                kCaptureBufferBytes) {
                ++sink->unmarked;
                ++sink->counts.dropped;
                continue;
            }
            const bool wasEmpty = sink->pending.empty() && sink->inFlight == 0;
            sink->pending += marker;
            sink->pending += block;
            sink->unmarked = 0;
            ++sink->counts.captured;
            if (wasEmpty) {
                wakeLocked();
            }
        }
    }

  private:
    CaptureHub() = default;

    void wakeLocked() {
        const uint64_t one = 1;
        (void)!write(mWake.get(), &one, sizeof(one));
    }

    void detachLocked(Capture::Sink* sink) {
        auto it = std::find_if(mSinks.begin(), mSinks.end(),
                               [sink](const auto& held) { return held.get() == sink; });
        if (it == mSinks.end()) {
            return;
        }
        sink->attached = false;
        mSinks.erase(it);
        gCaptureAttached.store(!mSinks.empty(), std::memory_order_relaxed);
        // The writer lets go of its hold, which closes the socket.
        wakeLocked();
    }

    // Sends what the writer holds of `sink`, without the lock; false when
    // the reader is gone.
    static bool send(Capture::Sink* sink) {
        while (sink->sent < sink->outgoing.size()) {
            const ssize_t n =
                    ::send(sink->fd.get(), sink->outgoing.data() + sink->sent,
                           sink->outgoing.size() - sink->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            sink->sent += size_t(n);
        }
        return true;
    }

    void writeLoop() {
        std::vector<std::shared_ptr<Capture::Sink>> watched;
        std::vector<pollfd> polled;
        for (;;) {
            watched.clear();
            polled.assign(1, pollfd{mWake.get(), POLLIN, 0});
            {
                std::lock_guard<std::mutex> lock(mLock);
                for (const auto& sink : mSinks) {
                    watched.push_back(sink);
                    const bool waiting = !sink->pending.empty() || sink->inFlight != 0;
                    polled.push_back(pollfd{sink->fd.get(), short(waiting ? POLLOUT : 0), 0});
                }
            }
            if (poll(polled.data(), polled.size(), -1) < 0) {
                continue;
            }
            uint64_t wakes;
            (void)!read(mWake.get(), &wakes, sizeof(wakes));
            for (size_t i = 0; i < watched.size(); ++i) {
                Capture::Sink* sink = watched[i].get();
                const short revents = polled[i + 1].revents;
                if (revents == 0) {
                    continue;
                }
                bool gone = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    if (!sink->attached) {
                        continue;
                    }
                    if (!gone && sink->sent == sink->outgoing.size()) {
                        sink->outgoing.clear();
                        sink->sent = 0;
                        sink->outgoing.swap(sink->pending);
                        sink->inFlight = sink->outgoing.size();
                    }
                }
                gone = gone || !send(sink);
                std::lock_guard<std::mutex> lock(mLock);
                sink->inFlight = sink->outgoing.size() - sink->sent;
                if (gone) {
                    detachLocked(sink);
                }
            }
        }
    }

    std::mutex mLock;
    std::vector<std::shared_ptr<Capture::Sink>> mSinks;
    unique_fd mWake;
};

}  // namespace

CallRecorder::CallRecorder(pid_t pid, uid_t uid, uint32_t code, uint32_t flags,
                           const Parcel& request)
    : mStart(nanosOf(CLOCK_MONOTONIC)), mWall(nanosOf(CLOCK_REALTIME)) {
    recordHead(&mRecord, kRecordCall);
    put64(&mRecord, mStart);
    put64(&mRecord, mWall);
    put64(&mRecord, 0);  // the duration, filled in by finish()
    put32(&mRecord, uint32_t(pid));
    put32(&mRecord, uint32_t(uid));
    put32(&mRecord, code);
    put32(&mRecord, flags);
    put32(&mRecord, 0);  // the status, filled in by finish()
    const char* token = "";
    size_t length = 0;
    request.setDataPosition(0);
    if (request.readByteString(&token, &length) != OK) {
        length = 0;
    }
    request.setDataPosition(0);
    put32(&mRecord, uint32_t(length));
    mRecord.append(token, length);
    pad4(&mRecord);
    appendParcel(request, &mRecord);
}

void CallRecorder::reply(const Parcel& reply) {
    mReplied = true;
    appendParcel(reply, &mRecord);
}

void CallRecorder::finish(status_t status) {
    const uint64_t duration = nanosOf(CLOCK_MONOTONIC) - mStart;
    std::memcpy(&mRecord[20], &duration, sizeof(duration));
    std::memcpy(&mRecord[44], &status, sizeof(status));
    if (!mReplied) {
        put32(&mRecord, 0);
        put32(&mRecord, 0);
    }
    CaptureHub::self().push(mRecord, mWall);
}

// The capture transaction, answered for every exported object.
status_t serveCaptureRequest(const Parcel& data) {
    if (!data.enforceInterface(kCaptureToken)) {
        return BAD_TYPE;
    }
    const native_handle_t* handle = nullptr;
    if (status_t err = data.readNullableNativeHandleNoDup(&handle); err != OK) {
        return err;
    }
    if (handle == nullptr || handle->numFds != 1 || handle->numInts != 0) {
        return BAD_VALUE;
    }
    unique_fd sink(fcntl(handle->data[0], F_DUPFD_CLOEXEC, 0));
    if (!sink.ok()) {
        return -errno;
    }
    status_t err = CaptureHub::self().attach(std::move(sink), nullptr);
    if (err == OK) {
        ALOGI("capture attached by pid %d", int(IPCThreadState::self()->getCallingPid()));
    }
    return err;
}

}  // namespace details

Capture::Capture(std::shared_ptr<Sink> sink) : mSink(std::move(sink)) {}

Capture::~Capture() {
    details::CaptureHub::self().detach(mSink);
}

status_t Capture::start(unique_fd sink, std::unique_ptr<Capture>* out) {
    std::shared_ptr<Sink> attached;
    status_t err = details::CaptureHub::self().attach(std::move(sink), &attached);
    if (err == OK) {
        *out = std::make_unique<Capture>(std::move(attached));
    }
    return err;
}

CaptureCounts Capture::counts() const {
    return details::CaptureHub::self().counts(*mSink);
}

bool Capture::attached() const {
    return details::CaptureHub::self().attached(*mSink);
}

status_t requestCapture(const sp<IBinder>& service, unique_fd* stream) {
    if (service == nullptr || stream == nullptr) {
        return BAD_VALUE;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -errno;
    }
    unique_fd reader(ends[0]);
    unique_fd writer(ends[1]);
    native_handle_t* handle = native_handle_create(1, 0);
    if (handle == nullptr) {
        return NO_MEMORY;
    }
    handle->data[0] = writer.get();
    Parcel data;
    Parcel reply;
    status_t err = data.writeInterfaceToken(kCaptureToken);
    if (err == OK) {
        err = data.writeNativeHandleNoDup(handle);
    }
    if (err == OK) {
        err = service->transact(kCaptureTransaction, data, &reply);
    }
    native_handle_delete(handle);
    if (err == OK) {
        *stream = std::move(reader);
    }
    return err;
}

namespace {

void putBlockEnd(std::string* block) {
    const uint32_t total = uint32_t(block->size() + 4);
    std::memcpy(&(*block)[4], &total, sizeof(total));
    details::put32(block, total);
}

}  // namespace

std::string captureFileHeader() {
    std::string out;
    // Section Header Block: byte-order magic, version 1.0, section length unknown.
    details::put32(&out, 0x0A0D0D0A);
    details::put32(&out, 0);
    details::put32(&out, 0x1A2B3C4D);
    details::put32(&out, 0x00000001);
    details::put64(&out, ~uint64_t{0});
    putBlockEnd(&out);
    // Interface Description Block: our link type, no snap length, and
    // if_tsresol (option 9) of 10^-9 s.
    std::string idb;
    details::put32(&idb, 0x00000001);
    details::put32(&idb, 0);
    details::put32(&idb, kCaptureLinkType);  // link type, then 2 reserved bytes
    details::put32(&idb, 0);                 // snap length: none
    details::put32(&idb, 9 | (1u << 16));
    details::put32(&idb, 9);
    details::put32(&idb, 0);  // opt_endofopt
    putBlockEnd(&idb);
    return out + idb;
}

std::string captureBlock(const std::string& record, uint64_t wallNanos) {
    std::string block;
    block.reserve(32 + record.size() + 4);
    details::put32(&block, 0x00000006);
    details::put32(&block, 0);
    details::put32(&block, 0);  // interface 0
    details::put32(&block, uint32_t(wallNanos >> 32));
    details::put32(&block, uint32_t(wallNanos));
    details::put32(&block, uint32_t(record.size()));
    details::put32(&block, uint32_t(record.size()));
    block += record;
    details::pad4(&block);
    putBlockEnd(&block);
    return block;
}

std::string captureEndBlock(const CaptureCounts& counts) {
    std::string record;
    details::recordHead(&record, kRecordEnd);
    const uint64_t wall = details::nanosOf(CLOCK_REALTIME);
    details::put64(&record, details::nanosOf(CLOCK_MONOTONIC));
    details::put64(&record, wall);
    details::put64(&record, counts.captured);
    details::put64(&record, counts.dropped);
    return captureBlock(record, wall);
}

}  // namespace hardware
}  // namespace android

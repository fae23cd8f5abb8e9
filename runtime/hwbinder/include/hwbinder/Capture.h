#pragma once

// Capture of the transactions a process serves: every call its binder
// threads take from a peer, on any object it exports, with its request and
// its reply, copied as a record to each attached capture.
//
// A capture is a stream socket the records are written to (the "sink").
// Writing never holds up a binder thread: each capture has a buffer of
// kCaptureBufferBytes that one writer thread of the runtime drains into the
// sink as fast as its reader takes them; a record that finds the buffer full
// is dropped and counted, and a drop record saying how many were lost goes
// into the stream before the next record that fits. A capture ends when its
// reader closes its end (or, for one started in-process, when its Capture
// object goes). With no capture attached a served call pays one relaxed
// atomic load.
//
// In-process: Capture::start() with one end of a socketpair, read the other.
// From another process: requestCapture() sends a socket over the binder to
// the runtime of the process that serves it, which answers the request for
// every object it exports without its implementation knowing (the same
// peers that may call the object may capture it: the request is a call).
//
// The stream is a sequence of pcapng Enhanced Packet Blocks on interface 0;
// a file is a Section Header Block and an Interface Description Block of
// link type kCaptureLinkType with nanosecond timestamps, then the stream
// (see writeCaptureFileHeader). Each block's packet is one record, all
// integers little-endian:
//
//   u8 version (1), u8 kind, u16 0
//   kind kRecordCall:
//     u64 monotonic ns (CLOCK_MONOTONIC at receipt), u64 wall ns (CLOCK_REALTIME)
//     u64 duration ns (receipt to reply handed on, or to the handler's return)
//     i32 caller pid, u32 caller uid, u32 code, u32 flags (FLAG_ONEWAY...)
//     i32 status: what the call answered (OK with a reply; else the status sent)
//     u32 n, n bytes: the interface token the request opens with, 0-padded to 4
//     request, then reply (the reply's size is 0 when there is none):
//       u32 size, size bytes: the parcel in its wire form (ParcelCodec.h),
//       a 16-byte header and its body, 0-padded to 4; each binder record's
//       owner is 0 and its node the index of its object below; no address
//       of this process: a buffer record's pointer is 1 (0 for a null
//       buffer) and each child's pointer slot in its parent 0
//       u32 count, then count object descriptions: each binder in record
//       order, then each descriptor of the handles in the order they go:
//         u32 kind: kObjectLocalBinder (an object of the serving process),
//                   kObjectRemoteBinder (another process's),
//                   kObjectDescriptor, then u32 st_mode (~0 when unknown)
//   kind kRecordDropped: u64 monotonic ns, u64 wall ns, u64 records lost here
//   kind kRecordEnd (written by the capturing tool at the end of a file):
//     u64 monotonic ns, u64 wall ns, u64 records captured, u64 records dropped

#include <android-base/unique_fd.h>
#include <hwbinder/IBinder.h>
#include <utils/Errors.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace android {
namespace hardware {

// LINKTYPE_USER0: the user range of pcap link types, for private formats.
constexpr uint32_t kCaptureLinkType = 147;
constexpr uint8_t kCaptureVersion = 1;
constexpr uint8_t kRecordCall = 1;
constexpr uint8_t kRecordDropped = 2;
constexpr uint8_t kRecordEnd = 3;
constexpr uint32_t kObjectLocalBinder = 1;
constexpr uint32_t kObjectRemoteBinder = 2;
constexpr uint32_t kObjectDescriptor = 3;

// Bytes of records each capture keeps for a reader that is behind.
constexpr size_t kCaptureBufferBytes = 4 * 1024 * 1024;
// Captures attached to one process at once; one more is refused (-EBUSY).
constexpr size_t kMaxCaptures = 8;
// The transaction the runtime answers for every exported object: its
// request holds the token kCaptureToken and a native handle of one
// descriptor, a stream socket to write the records to.
constexpr uint32_t kCaptureTransaction = 0x0f00ca01;
constexpr char kCaptureToken[] = "nerix.runtime@1.0::Capture";

struct CaptureCounts {
    uint64_t captured = 0;  // records put into the buffer
    uint64_t dropped = 0;   // records lost to a full buffer
};

// A capture of this process's served calls, attached from its start until it
// is destroyed (or its reader goes).
class Capture {
  public:
    // Attaches a capture writing to `sink`, a connected stream socket (made
    // non-blocking here). BAD_VALUE for another kind of descriptor, -EBUSY
    // when kMaxCaptures are attached.
    [[nodiscard]] static status_t start(android::base::unique_fd sink,
                                        std::unique_ptr<Capture>* out);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    CaptureCounts counts() const;
    // Whether the reader is still there.
    bool attached() const;

    struct Sink;
    explicit Capture(std::shared_ptr<Sink> sink);

  private:
    std::shared_ptr<Sink> mSink;
};

// Asks the process serving `service` to capture its calls into a new stream
// socket, whose reading end is put in `stream`. The status of the request:
// UNKNOWN_TRANSACTION when that runtime does not capture.
[[nodiscard]] status_t requestCapture(const sp<IBinder>& service, android::base::unique_fd* stream);

// The Section Header and Interface Description blocks that open a capture
// file: the stream of a capture written after them makes the file.
std::string captureFileHeader();
// One Enhanced Packet Block of `record`, stamped `wallNanos`.
std::string captureBlock(const std::string& record, uint64_t wallNanos);
// The block of the record that ends a file.
std::string captureEndBlock(const CaptureCounts& counts);

namespace details {
// Whether any capture is attached; the served-call path reads it once.
extern std::atomic<bool> gCaptureAttached;
}  // namespace details

}  // namespace hardware
}  // namespace android

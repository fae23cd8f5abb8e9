#pragma once

// The shared-memory channel of one data connection: a large message body
// goes through a memfd both processes have mapped, and the socket carries
// only the message's header, which wakes the receiver and says where the
// body lies (a RegionSlice). A socket moves a body with two kernel copies
// in skb-sized pieces; here the sender's encoder writes the body once into
// the region and the receiver copies it out once.
//
// Ownership. The side that connected creates the region (create()): a memfd
// of kRegionSize bytes whose pages it allocates at once (so they are charged
// to it, not to whoever first touches them), sealed against shrinking,
// growing and further seals, and sends its descriptor over the connection.
// The side that accepted checks what it received before mapping it
// (adopt()): a sealable shared-memory file (a memfd), opened read-write,
// sealed F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL and not against writing,
// of exactly the expected size (see Layout). Nobody can then truncate the
// file under a mapping (which would turn our next access into SIGBUS) or
// swap its size.
// Both map it read-write, never executable: the region carries requests one
// way and replies the other.
//
// One message at a time. A connection has at most one message body in its
// region: the request of a transaction, then its reply, then the next
// request. The writer publishes a slice and may not reserve again until it
// knows the reader is done with it, which it learns from the peer's next
// message on the connection: a REPLY tells the caller that the server has
// taken the request out (a server copies a request out before it runs it),
// and the caller's next message tells the server it has taken the reply.
// Messages nobody answers (one-way calls, releases) do not use the region.
// The writer calls release() when that next message comes; reserve() before
// then fails with kBusy, and the message goes through the socket instead.
//
// Layout. Bodies lie in the first `size` bytes (the size both sides name:
// kRegionSize on a connection); behind them, from the next multiple of 64,
// one cache line of kRegionControlBytes holds the three words of a reply's
// wake-up (below), out of every slice's reach. The file is therefore
// regionFileSize(size) bytes, which is what the adopter checks.
//
// Wake-up. A reply's header goes out before its body is copied into the
// region, and the client copies the body out while the server writes it:
// the header wakes the client while the server copies, as a large send's
// first piece does on a socket, and the client's copy follows the server's
// a step behind instead of after it. (On a 15-core virtual machine copying
// 1 MiB took 20 to 25 us, waking a sleeping thread 10 to 60 us by the
// machine's load: one after the other, the two copies and the wake-up took
// about twice as long as each alone.) The server first clears the progress
// word and marks the body pending in the ready word (any value but the
// message's seq), sends the header, then copies the body in steps of
// kProgressStep bytes, storing after each but the last the number of bytes
// in place into the progress word (release); at the end it stores the seq
// into the ready word, then the body's length into the progress word. The
// client, holding the header, copies into its private block every stretch
// the progress word (acquire) says is in place, and the rest once the ready
// word holds the header's seq. While neither word moves it spins for about
// as long as waking a thread takes, then sets the waiting word, looks at
// both words once more, and sleeps on the progress word (a futex shared
// across the processes' mappings) for a slice of a few milliseconds,
// clearing the waiting word when it wakes; after a slice that brought
// nothing it asks the socket whether the server is still there (a server
// that dies during its copy wakes nobody). It waits at most the receive
// timeout from the header on, which bounds the rest of any message once its
// first bytes are in. The server, after each store into the progress word,
// wakes the client only when the waiting word says it sleeps: in the common
// case neither side makes a system call more than the header's one send and
// one read. A request's header always goes out after its body is in place:
// a server never waits for a client's word.
//
// Trust. The peer can write into the region at any time, also while we
// read it. The receiver therefore never reads a body in place: copyOut()
// and copyReply() check the announced slice against the region
// (overflow-safe) and copy it once into a private WireBlock, which is what
// the codec then validates and the parcel uses. A peer that writes during
// the copy makes it copy a mixture, which passes validation as a message of
// its own or is refused; nothing it does later changes what was copied.
// The wake-up's words are the peer's to write too: a hostile value makes
// the client copy early (the same as writing during the copy; a progress
// beyond the slice counts as its end, one that goes back as no progress),
// sleep until the server's next wake-up or the receive timeout, or the
// server make a needless wake-up call. Nobody waits longer than the receive
// timeout, the client copies each byte of the slice once and nothing
// outside it, and the words are only ever read as numbers. The writer
// never reads back what it wrote. (Each process reads and writes through
// its own mapping, so ThreadSanitizer sees no race even when both ends live
// in one test process: the bytes are shared only below the address space.
// The words are accessed atomically all the same.)
//
// Memory. Per data connection one region of regionFileSize(kRegionSize)
// bytes (room for the largest message body, kMaxBodySize, and the words).
// The creator pays for its pages; the adopter pays only for its mapping,
// which it drops (and with it every page it touched) when the connection
// ends. A service accepts at most kMaxConnectionsPerPeer data connections
// from one process, so it maps at most that many regions of one peer. A
// peer that keeps its own mapping or descriptor after the connection ends
// keeps its own pages, not ours; the other way round, a peer that keeps the
// mapping of a region we created keeps our pages alive, one region per
// connection we opened to it. What a hostile peer can still do to the
// adopter: punch holes into its region, so that our next write or read of
// those pages allocates them, charged to our memory cgroup, at most one
// region per connection; it may keep them after the connection ends by
// holding the descriptor.
//
// Failure. A region that cannot be set up (no memfd support, descriptor or
// memory limits, a failing mmap) is reported as a typed RegionError; the
// connection then carries its bodies through the socket as before. A
// received descriptor that is not a proper region, or a slice outside the
// region, is the peer's fault: a protocol violation.

#include <android-base/unique_fd.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "../ParcelCodec.h"
#include "WireMessage.h"

namespace android {
namespace hardware {
namespace details {

// Bodies of at least this many bytes go through the region
// (bench/shm_bench.cc measures it against the raw socket ping-pong of the
// same bytes). On a loaded 15-core virtual machine, from 64 KiB on and with
// the header sent in two parts, it took 0.3x to 1.0x the socket's time in
// nine runs (once 1.07x, at 80 KiB: waking a thread took 10 or 60 us by the
// machine's load), 0.25x to 0.65x for 1 MiB. Below 64 KiB it gains little
// where waking a thread is cheap (0.9x) and nothing where it is slow.
constexpr size_t kRegionThreshold = 64 * 1024;

// The threshold in use: kRegionThreshold, or NERIX_SHM_THRESHOLD bytes when
// set (0 turns regions off: SIZE_MAX). Read once per process.
size_t regionThreshold();

// How much of a reply's body its server copies between two stores into the
// progress word (see Wake-up), and so how far behind it its client copies:
// sixteen steps for a 1 MiB read, about 1.5 us each.
constexpr size_t kProgressStep = 64 * 1024;

// The wake-up's words, behind the bodies (see Layout).
constexpr size_t kRegionControlBytes = 64;
constexpr size_t regionFileSize(size_t size) {
    return (size + kRegionControlBytes - 1) / kRegionControlBytes * kRegionControlBytes +
           kRegionControlBytes;
}

enum class RegionError : uint8_t {
    kNone = 0,
    // Setting up our side failed: fall back to the socket.
    kCreate,    // memfd_create or ftruncate (no memfd support, descriptor limit)
    kPopulate,  // allocating the pages (no memory)
    kSeal,      // applying the seals
    kMap,       // mmap (address space, map count)
    // The peer's fault: a protocol violation.
    kNotMemfd,   // the descriptor is no sealable shared-memory file opened read-write
    kBadSeals,   // it lacks a seal a region needs, or is sealed against writing
    kWrongSize,  // its size is not the expected one
    kRange,      // a slice outside the region
    // Waiting for a reply's body.
    kPeerGone,  // the peer hung up before the body was ready
    kTimedOut,  // the body was not ready in the time allowed
    // Ours.
    kBusy,      // the last published message has not been released yet
    kNoMemory,  // the private copy of a body could not be allocated
};

// What went wrong, for the one log line of a fallback or a refusal.
const char* describe(RegionError error);

// Where a message body lies in the region, as the message's header announces it.
struct RegionSlice {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Room for one body in the writer's mapping, to encode into directly.
struct WritableSpan {
    uint64_t offset = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// Copies the pieces, in order, into `span`, which they must fill exactly
// (an encoded parcel's body iovecs fill the span reserved for its size):
// kRange otherwise, with nothing copied.
RegionError copyPieces(const iovec* begin, const iovec* end, const WritableSpan& span);

class SharedRegion {
  public:
    SharedRegion() = default;
    ~SharedRegion();
    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    // A new sealed region for bodies of up to `size` bytes (nonzero, below
    // 4 GiB: the progress word counts them in 32 bits), of
    // regionFileSize(size) bytes (see Layout), its pages allocated and
    // charged to us, mapped read-write. kCreate, kPopulate, kSeal or kMap.
    static RegionError create(size_t size, SharedRegion* out);
    // Checks a region the peer sent and maps it: kNotMemfd, kBadSeals or
    // kWrongSize for one that is no proper region for `size` bytes, kMap when
    // our mmap fails. The descriptor is closed either way (a mapping keeps
    // the file alive without it).
    static RegionError adopt(android::base::unique_fd fd, size_t size, SharedRegion* out);

    bool valid() const { return mBase != nullptr; }
    // The bytes bodies may take.
    size_t size() const { return mSize; }
    // The descriptor to send to the peer; -1 for an adopted region.
    int fd() const { return mFd.get(); }

    // The writer's side. Room for a body of `length` bytes: kRange when it
    // does not fit, kBusy while a published body is not released.
    RegionError reserve(size_t length, WritableSpan* out);
    // The reserved span is written: what the message's header announces.
    RegionSlice publish(const WritableSpan& span);
    // The peer is done with the published body (its next message came).
    void release() { mBusy = false; }
    bool busy() const { return mBusy; }
    // The server's side of a reply (see Wake-up): the body of the reply
    // `seq` is not written yet (before its header goes out); then its body:
    // copies the pieces into `span` as copyPieces() does, publishing its
    // progress as it goes, publishes the span and marks the reply ready,
    // waking a client sleeping on it. kRange, with nothing copied, when the
    // pieces do not fill the span.
    void markPending(uint32_t seq);
    RegionError writeReply(uint32_t seq, const iovec* begin, const iovec* end,
                           const WritableSpan& span);

    // The reader's side. Copies the body at `slice` into a new private
    // block: kRange for a slice outside the region, kNoMemory.
    RegionError copyOut(const RegionSlice& slice, WireBlock* out) const;
    // The same for the body of the reply `seq`, which its server may still
    // be writing (see Wake-up): copied as it is published, at most
    // `timeoutMillis` (0: no limit): also kTimedOut, or kPeerGone once the
    // socket `fd` says the server hung up. The block is empty on an error.
    RegionError copyReply(uint32_t seq, const RegionSlice& slice, int fd, int timeoutMillis,
                          WireBlock* out) const;

  private:
    void reset();
    // The wake-up's words (see Layout).
    uint32_t* readyWord() const;
    uint32_t* waitingWord() const;
    uint32_t* progressWord() const;
    // Stores into the progress word, waking a client that says it sleeps.
    void publishProgress(uint32_t bytes);

    android::base::unique_fd mFd;
    uint8_t* mBase = nullptr;
    size_t mSize = 0;
    bool mBusy = false;
};

// How a connection writes bytes: blocking on a client, keeping what the
// socket does not take on a server. The descriptors go with the piece.
using SendPiece = std::function<status_t(const iovec& piece, const int* fds, size_t fdCount)>;

// Whether the body of `parcel` is one for `region`: the connection has a
// region and the body is at least regionThreshold() bytes.
bool bodyForRegion(const SharedRegion& region, const EncodedParcel& parcel);

// Sends a message whose body is one for `region` (bodyForRegion) through
// it when the region is free: the header, marked kFlagBodyInRegion with the
// body's offset, goes out in one piece with the descriptors, before the
// copy of the body for a reply and after it for a request (see Wake-up),
// and *sent becomes true. Otherwise nothing is
// sent, *sent stays false and the message goes through the socket.
[[nodiscard]] status_t sendThroughRegion(SharedRegion* region, WireMessageHeader* header,
                                         const EncodedParcel& parcel, const SendPiece& send,
                                         bool* sent);

// The receiving side: a message marked kFlagBodyInRegion gets its body
// copied out of `region` into private memory, before anything looks at it.
// BAD_VALUE when the connection has no region (a violation; the framing
// checked the slice's bounds already), NO_MEMORY. Other messages: OK.
[[nodiscard]] status_t takeRegionBody(const SharedRegion& region, ReceivedMessage* message);
// The client's side of the same for a reply: copies its body as the server
// writes it (see Wake-up), watching the connection's socket `fd`, at most
// `timeoutMillis` (0: no limit): also DEAD_OBJECT or TIMED_OUT.
[[nodiscard]] status_t takeRegionReply(const SharedRegion& region, int fd, int timeoutMillis,
                                       ReceivedMessage* message);

// Bytes of message bodies the calling thread moved through regions (socket
// bytes are counted on the socket): what the benchmarks add to the bytes a
// call moves, and how they tell which path a call took.
struct RegionTraffic {
    uint64_t sent = 0;
    uint64_t received = 0;
};
RegionTraffic threadRegionTraffic();

}  // namespace details
}  // namespace hardware
}  // namespace android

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
// one cache line of kRegionControlBytes holds the two words of the reply's
// wake-up (below), out of every slice's reach. The file is therefore
// regionFileSize(size) bytes, which is what the adopter checks.
//
// Wake-up. A reply below kEarlyWakeUpLimit has its whole header sent before
// its body is copied into the region: the header wakes the client while the
// copy runs, as a large send's first piece does on a socket (on idle virtual
// CPUs waking a sleeping thread takes longer than copying 100 KiB). The
// server first marks the body pending in the ready word (any value but the
// message's seq), sends the header, copies, then stores the seq into the
// ready word (release). The client, holding the header, reads the ready word
// (acquire) until it holds the header's seq: it spins for about as long as
// copying kEarlyWakeUpLimit bytes takes, then sets the waiting word and
// sleeps on the ready word (a futex shared across the processes' mappings)
// in slices of a few milliseconds, asking the socket between them whether
// the server is still there (a server that dies during its copy wakes
// nobody), for at most the receive timeout, which bounds the rest of any
// message once its first bytes are in. The server, once the body is
// published, wakes it only when the waiting word says it sleeps: in the
// common case neither side makes a system call more than the header's one
// send and one read. From kEarlyWakeUpLimit on the copy takes longer than
// the spin, and the client would sleep and be woken, a system call more on
// each side: the header goes out after the copy, the ready word set, and
// the client finds it so. A request's header always goes out after its
// body is in place: a server never waits for a client's word.
//
// Trust. The peer can write into the region at any time, also while we
// read it. The receiver therefore never reads a body in place: copyOut()
// checks the announced slice against the region (overflow-safe) and copies
// it once into a private WireBlock, which is what the codec then validates
// and the parcel uses. A peer that writes during the copy makes it copy a
// mixture, which passes validation as a message of its own or is refused;
// nothing it does later changes what was copied. The wake-up's words are
// the peer's to write too: a hostile value makes the client copy early
// (the same as writing during the copy), sleep until the server's next
// wake-up or the receive timeout, or the server make a needless wake-up
// call; nobody waits longer than the receive timeout, and the words are only
// ever read as numbers. The writer never reads back what it wrote. (Each
// process reads and writes through its own mapping, so ThreadSanitizer sees
// no race even when both ends live in one test process: the bytes are
// shared only below the address space. The words are accessed atomically
// all the same.)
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

// Replies of fewer body bytes than this have their header sent before the
// copy of the body (see Wake-up; nerix_shm_bench compares both by size).
// Waking the client before the copy (then by a header split around it)
// took 0.6x to 0.8x the time of the header after the copy at 100 to 128 KiB
// where waking a thread is slow.
// With the ready word, on a 15-core virtual machine at load 5 to 8 (where
// waking is quick and hides nothing), the early header took 0.97x to 1.04x
// at 100 to 128 KiB, and 0.5x to 0.8x at 1 MiB, where the client outlasts
// its spin and sleeps: a futex call more on each side per reply.
constexpr size_t kEarlyWakeUpLimit = 256 * 1024;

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

    // A new sealed region for bodies of up to `size` bytes (nonzero), of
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
    // The server's side of a reply's wake-up (see Wake-up): the body of the
    // reply `seq` is not written yet (before its header goes out), and it is
    // (after publish()), which wakes a client sleeping on it.
    void markPending(uint32_t seq);
    void markReady(uint32_t seq);

    // The reader's side. Waits until the reply `seq` is marked ready (see
    // Wake-up): kNone, kTimedOut after `timeoutMillis` (0: no limit), or
    // kPeerGone once the socket `fd` says the server hung up.
    RegionError awaitReady(uint32_t seq, int fd, int timeoutMillis) const;
    // Copies the body at `slice` into a new private block: kRange for a
    // slice outside the region, kNoMemory.
    RegionError copyOut(const RegionSlice& slice, WireBlock* out) const;

  private:
    void reset();
    // The wake-up's words (see Layout).
    uint32_t* readyWord() const;
    uint32_t* waitingWord() const;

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
// copy of the body for a reply below kEarlyWakeUpLimit and after it
// otherwise (see Wake-up), and *sent becomes true. Otherwise nothing is
// sent, *sent stays false and the message goes through the socket.
status_t sendThroughRegion(SharedRegion* region, WireMessageHeader* header,
                           const EncodedParcel& parcel, const SendPiece& send, bool* sent);

// The receiving side: a message marked kFlagBodyInRegion gets its body
// copied out of `region` into private memory, before anything looks at it.
// BAD_VALUE when the connection has no region (a violation; the framing
// checked the slice's bounds already), NO_MEMORY. Other messages: OK.
status_t takeRegionBody(const SharedRegion& region, ReceivedMessage* message);
// The client's side of the same for a reply: waits for its body first (see
// Wake-up) on the connection's socket `fd`, at most `timeoutMillis` (0: no
// limit): also DEAD_OBJECT or TIMED_OUT.
status_t takeRegionReply(const SharedRegion& region, int fd, int timeoutMillis,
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

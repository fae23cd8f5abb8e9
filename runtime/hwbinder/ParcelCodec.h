#pragma once

// The wire form of a Parcel, shared by every transport.
//
// A message is a WireParcelHeader followed by one contiguous body. Every field
// is little-endian.
//
//   WireParcelHeader, 16 bytes:
//     uint32 dataSize      bytes of parcel data
//     uint32 objectCount   object records in the data
//     uint32 buffersSize   bytes of the buffers section
//     uint32 fdCount       descriptors sent beside the body
//
//   body, bodySize(header) bytes:
//     data             dataSize bytes, zero-padded to a multiple of 8
//     object offsets   objectCount uint64s: the data offset of each record,
//                      8-aligned, strictly increasing, records not overlapping
//     buffers          the bytes of every non-null buffer in object order,
//                      each zero-padded to a multiple of 8
//
// An object record is a FlatObject: 40 bytes at an 8-aligned data offset.
// Its index in the offsets list is its handle. Fields by type (unused ones 0):
//   kObjectBuffer  pointer: nonzero when the buffer has data (a null buffer has
//                  length 0); its value is the sender's and is not used.
//                  length: bytes. With kFlagHasParent: parent (the handle of an
//                  earlier buffer) and parentOffset (8-aligned, the pointer
//                  slot inside the parent, parentOffset + 8 <= parent length;
//                  one child per slot).
//   kObjectBinder  pointer, length: FlatBinder owner, node. kFlagNull (with
//                  both 0) for a null binder.
//   kObjectHandle  length: numFds, parent: numInts (each at most 1024); the
//                  numInts int32s follow the record in the data and the numFds
//                  descriptors come next in the descriptor list (records in
//                  order). kFlagNull (with both 0) for a null handle.
//
// On receipt each buffer gets its place in the body, its record points there,
// and each child's address is written into its parent at parentOffset, so the
// hidl objects inside buffers point at their children in place.

#include <android-base/unique_fd.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <sys/uio.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire form is written in host order, which must be little-endian");

namespace android {
namespace hardware {

class IBinder;

namespace details {

struct WireParcelHeader {
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t buffersSize;
    uint32_t fdCount;
};
static_assert(sizeof(WireParcelHeader) == 16, "WireParcelHeader layout");

constexpr size_t kMaxHandleFds = 1024;
constexpr size_t kMaxHandleInts = 1024;

// A binder object as a transport names it on the wire.
struct FlatBinder {
    uint64_t owner;
    uint64_t node;
};

// Implemented by a transport: names a binder object for the wire.
class BinderFlattener {
  public:
    virtual ~BinderFlattener() = default;
    [[nodiscard]] virtual status_t flatten(const sp<IBinder>& binder, FlatBinder* out) = 0;
};

// Implemented by a transport: the object a received FlatBinder stands for.
// Any status other than OK (or a null object) fails the decode.
class BinderResolver {
  public:
    virtual ~BinderResolver() = default;
    [[nodiscard]] virtual status_t resolve(const FlatBinder& flat, sp<IBinder>* out) = 0;
};

// A block a body is received into; decode takes it over and the received
// parcel keeps it.
class WireBlock {
  public:
    WireBlock() = default;
    // NO_MEMORY when the allocation fails. Size 0 gives an empty block.
    [[nodiscard]] static status_t allocate(size_t size, WireBlock* out);

    uint8_t* data() const { return mBlock.get(); }
    size_t size() const { return mSize; }

  private:
    friend class ParcelCodec;
    KeptBlock mBlock;
    size_t mSize = 0;
};

// The pieces of a body: the first kInline are kept in place, so that a
// message of a few buffers needs no allocation for them.
class IovecList {
  public:
    static constexpr size_t kInline = 16;

    void push_back(const iovec& piece) {
        if (mSize < kInline) {
            mInline[mSize++] = piece;
            return;
        }
        if (mSize == kInline) {
            mHeap.assign(mInline, mInline + kInline);
        }
        mHeap.push_back(piece);
        ++mSize;
    }
    const iovec* begin() const { return mSize <= kInline ? mInline : mHeap.data(); }
    const iovec* end() const { return begin() + mSize; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    void clear() {
        mHeap.clear();
        mSize = 0;
    }

  private:
    iovec mInline[kInline];
    std::vector<iovec> mHeap;
    size_t mSize = 0;
};

// A parcel ready to send. The body iovecs point into the parcel, into the
// memory of the buffers it records and into this object: all of them must
// stay unchanged until the message has been sent. A parcel of more buffers
// than the list keeps in place has its small ones (at most
// kGatheredBufferLimit bytes) copied one after another into `gathered`, so a
// body of many short strings takes a few pieces rather than two per buffer;
// the list can still be longer than IOV_MAX with many large buffers.
struct EncodedParcel {
    EncodedParcel() = default;
    EncodedParcel(const EncodedParcel&) = delete;
    EncodedParcel& operator=(const EncodedParcel&) = delete;
    EncodedParcel(EncodedParcel&&) = default;
    EncodedParcel& operator=(EncodedParcel&&) = default;

    WireParcelHeader header{};
    IovecList body;                    // covers exactly bodySize(header) bytes
    std::vector<int> fds;              // borrowed from the parcel's handles, in record order
    std::vector<sp<IBinder>> binders;  // the non-null binders, in record order
    std::vector<uint8_t> data;         // the data with rewritten records, when there are any
    KeptBlock gathered;                // small buffers with their padding, in body order

    // Empty again; cheaper than assigning a new one, which would copy the
    // list's inline pieces.
    void clear();
};

// A parcel in its wire form gathered into one block, as a peer would send it.
struct PackedParcel {
    WireParcelHeader header{};
    WireBlock body;
    std::vector<android::base::unique_fd> fds;  // duplicates of the parcel's
};

// The check that refused a parcel: every BAD_VALUE the codec itself returns
// names one (a resolver's or flattener's own status names none). Only the
// refusing path records it (ParcelCodec::refuse), so accepting costs nothing.
enum class CodecRefusal : uint8_t {
    kNone = 0,
    // The header and the sizes it announces.
    kShortMessage,  // fewer bytes than a header
    kHeaderCounts,  // more records than the data holds, or more descriptors than they claim
    kBodySize,      // the body is not the size the header announces
    kFdCount,       // not as many descriptors arrived as the header announces
    kBuffersSize,   // the buffers section is not a multiple of 8
    // Each record.
    kRecordOffset,  // a record unaligned, out of order, overlapping or past the data
    kRecordType,    // a record of no known type
    kBufferFlags,   // a buffer with a flag other than kFlagHasParent
    kNullBuffer,    // a null buffer with a length
    kBufferLength,  // a buffer longer than what is left of the buffers section
    kStrayParent,   // a top-level buffer with parent fields
    kParentIndex,   // a child naming no earlier record as its parent
    kParentType,    // the parent is no buffer
    kParentSlot,    // the slot is unaligned or lies outside the parent
    kBinderFields,  // a binder with parent fields, or a null one naming a node
    kBinderFlags,   // a binder flagged other than null
    kHandleFields,  // a handle with pointer or parent-offset fields, or a null one with counts
    kHandleCounts,  // a handle flagged other than null, or over its descriptor or int bounds
    kHandleInts,    // a handle's ints running past the data or into the next record
    // The body as a whole.
    kBuffersLeft,  // the buffers do not fill the buffers section
    kFdsClaimed,   // the handles claim other than the descriptors that arrived
    kSharedSlot,   // two children in one slot of a parent
    kNoResolver,   // binders, and no resolver to name them
    kNullBinder,   // the resolver answered with no object
    // Sending.
    kNoFlattener,     // a binder and no flattener, or a binder record of no binder
    kFdRange,         // a received handle's descriptors are not all in the parcel
    kHandleFds,       // a handle's descriptor count is not its record's
    kLoopbackTarget,  // loopback into no parcel, or into the one sent
};

// The check's name, for a debug line or a fuzzer's report.
const char* describe(CodecRefusal refusal);

class ParcelCodec {
  public:
    // Bytes of the body a header announces (fits in 64 bits for any header).
    // Inline, as every message asks for it on both sides.
    static uint64_t bodySize(const WireParcelHeader& header) {
        return alignUp8(header.dataSize) + sizeof(uint64_t) * uint64_t{header.objectCount} +
               header.buffersSize;
    }

    // Checks a received header before its body is read: FAILED_TRANSACTION
    // when the body would exceed sizeLimit, BAD_VALUE when its counts cannot
    // go together (more records than the data holds, more descriptors than
    // the records can claim).
    [[nodiscard]] static status_t checkHeader(const WireParcelHeader& header, size_t sizeLimit) {
        if (bodySize(header) > sizeLimit) {
            return FAILED_TRANSACTION;
        }
        if (sizeof(FlatObject) * uint64_t{header.objectCount} > header.dataSize ||
            header.fdCount > kMaxHandleFds * uint64_t{header.objectCount}) {
            return refuse(CodecRefusal::kHeaderCounts);
        }
        return OK;
    }

    // The wire form of `parcel`. Binders are named through `flattener`
    // (needed only when the parcel holds non-null binders); its failure is
    // returned. FAILED_TRANSACTION when a header field would not fit.
    [[nodiscard]] static status_t encode(const Parcel& parcel, BinderFlattener* flattener,
                                         EncodedParcel* out);

    // Makes `out` the parcel a peer sent, taking over the body block and the
    // descriptors (closed on failure). Every size, offset, record, relation
    // and count is checked: BAD_VALUE for anything malformed,
    // FAILED_TRANSACTION for a body over sizeLimit, the resolver's status
    // when it refuses a binder. On failure `out` is left empty.
    [[nodiscard]] static status_t decode(const WireParcelHeader& header, WireBlock block,
                                         std::vector<android::base::unique_fd> fds,
                                         BinderResolver* resolver, size_t sizeLimit, Parcel* out);

    // decode of a header and body given as one run of arbitrary bytes (copied
    // into a block): the entry point for fuzzing.
    [[nodiscard]] static status_t decodeBytes(const void* bytes, size_t size,
                                              std::vector<android::base::unique_fd> fds,
                                              BinderResolver* resolver, size_t sizeLimit,
                                              Parcel* out);

    // Encodes `parcel` and gathers the body into one block, with duplicated
    // descriptors. The codec's code on failure; FAILED_TRANSACTION past
    // Parcel::kDefaultSizeLimit.
    [[nodiscard]] static status_t pack(const Parcel& parcel, BinderFlattener* flattener,
                                       PackedParcel* out);

    // Sends `in` to `out` inside the process: pack, then decode. FAILED_TRANSACTION when `in`
    // exceeds Parcel::kDefaultSizeLimit.
    [[nodiscard]] static status_t loopback(const Parcel& in, Parcel* out,
                                           BinderFlattener* flattener, BinderResolver* resolver);

    // The check behind the calling thread's last BAD_VALUE from the codec,
    // then kNone until the next refusal: what a fuzzer or a test reads right
    // after a call.
    static CodecRefusal takeRefusal();

    // Records `refusal` as the calling thread's last, logs it at debug level
    // and returns BAD_VALUE. Out of line and cold, so that only a refusal
    // pays for it.
    [[nodiscard]] [[gnu::cold]] [[gnu::noinline]] static status_t refuse(CodecRefusal refusal);
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

// What the fuzzers and the corpus generator share: the layout of each
// fuzzer's input, the binder names a fuzzed message may use, and the decoding
// of a message from fuzz bytes the way a transport decodes what a peer sent.
//
// Every input carries one message as the codec reads it: a WireParcelHeader
// followed by its body. Before it, each fuzzer reads a few fixed fields:
//   codec        u8 control (kCodecLimit..., kCodecFds...)
//   stub         u32 code, u32 flags, u32 message bytes; after the message,
//                the bytes the implementation draws its answers from
//   proxy_reply  u8 method (1 to 4, the transaction code)
//   embedded     u8 type (EmbeddedType), u8 element count (1 to 4)
// The shm fuzzer's input: u8 descriptor kind (ShmKind, modulo; the quotient
// is how many bytes a wrong size is off), u8 region size in kShmSizeUnit
// bytes less one, the u32 dataSize, objectCount and buffersSize of the
// message's parcel header, u64 offset of its body in the region, u8 count
// of further slices (at most kShmMaxSlices, modulo) of u64 offset and u64
// length each, the u32 seq of a reply the client waits for, then the
// region's content (the bodies' room, then the wake-up's words).
// The framing fuzzer's input is a stream instead: chunks of u8 descriptors
// (0 to kFramingMaxFds, modulo), u16 length, then that many bytes; each chunk
// goes out in one sendmsg with that many descriptors.
// Fields are little-endian; a missing byte reads as 0.

#include <android-base/unique_fd.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/hwbinder/ParcelCodec.h"

namespace nerix::fuzz {

// codec control byte: bits 0-1 choose the size limit, bits 2-3 how many
// descriptors come with the message.
enum : uint8_t {
    kCodecLimitDefault = 0,  // Parcel::kDefaultSizeLimit
    kCodecLimitWire = 1,     // what the socket transport accepts
    kCodecLimitPage = 2,     // 4096 bytes
    kCodecLimitTiny = 3,     // 64 bytes
    kCodecFdsClaimed = 0 << 2,
    kCodecFdsOneLess = 1 << 2,
    kCodecFdsOneMore = 2 << 2,
};
size_t codecSizeLimit(uint8_t control);
int codecFdSkew(uint8_t control);

enum EmbeddedType : uint8_t {
    kEmbeddedFileInfo = 0,
    kEmbeddedFileListResult = 1,
    kEmbeddedReadResult = 2,
};

// A message names binders by node; the resolver answers by node % 4:
// 0 and 1 resolve to a live object, 2 is refused, 3 resolves to null.
constexpr uint64_t kNodeResolved = 4;
class Resolver : public ::android::hardware::details::BinderResolver {
  public:
    [[nodiscard]] ::android::status_t resolve(
            const ::android::hardware::details::FlatBinder& flat,
            ::android::sp<::android::hardware::IBinder>* out) override;
};

// Names binders of a written parcel with nodes the resolver accepts.
class Flattener : public ::android::hardware::details::BinderFlattener {
  public:
    [[nodiscard]] ::android::status_t flatten(
            const ::android::sp<::android::hardware::IBinder>& binder,
            ::android::hardware::details::FlatBinder* out) override;

  private:
    uint64_t mCount = 0;
};

// How the shm fuzzer's peer builds the descriptor it offers as a region.
enum ShmKind : uint8_t {
    kShmProper = 0,    // a sealed memfd of the expected size
    kShmNoShrinkSeal,  // then the same without one of the seals a region needs
    kShmNoGrowSeal,
    kShmNoSealSeal,
    kShmWriteSealed,  // sealed against writing through new mappings
    kShmNoSealing,    // a memfd that allows no seals
    kShmShort,        // smaller than expected
    kShmLong,         // larger than expected
    kShmReadOnly,     // a proper region, opened read-only
    kShmPipe,         // no memfd at all
    kShmKinds,
};
constexpr size_t kShmSizeUnit = 512;
constexpr size_t kShmMaxSlices = 4;

// Descriptors supplied for a message whose header claims more are not
// opened: the decode then refuses it for the mismatch.
constexpr size_t kMaxFds = 16;

// Most descriptors one chunk of a framing input carries.
constexpr size_t kFramingMaxFds = 3;

// Decodes `message` (header and body) as a received parcel, with as many
// descriptors on /dev/null as its header claims plus `fdSkew`. Ends the
// process when a BAD_VALUE names no check (CodecRefusal) or a check is named
// without one; NERIX_LOG_LEVEL=debug prints the check behind each refusal.
[[nodiscard]] ::android::status_t decodeMessage(const uint8_t* message, size_t size,
                                                size_t sizeLimit, int fdSkew,
                                                ::android::hardware::Parcel* out);

// The message bytes of a written parcel, the same on every run: its binders
// get names the resolver accepts, its addresses fixed values. Ends the process when the parcel
// cannot be encoded (corpus generation only).
std::vector<uint8_t> messageOf(const ::android::hardware::Parcel& parcel);

// Reads an input's fixed fields from the front.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    uint8_t u8();
    uint32_t u32();
    // The next `bytes` bytes (fewer when the input ends first).
    const uint8_t* take(size_t bytes, size_t* taken);
    const uint8_t* rest() const { return mData + mPos; }
    size_t remaining() const { return mSize - mPos; }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

void appendU8(std::vector<uint8_t>* out, uint8_t value);
void appendU32(std::vector<uint8_t>* out, uint32_t value);
void appendBytes(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes);

// Stops the process with `what` when a property a fuzzer checks fails.
[[noreturn]] void fail(const char* what);

}  // namespace nerix::fuzz

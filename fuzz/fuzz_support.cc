#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <hwbinder/Binder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/hwbinder/LoopbackTransport.h"
#include "runtime/hwbinder/socket/WireMessage.h"

namespace nerix::fuzz {

using ::android::BAD_VALUE;
using ::android::NAME_NOT_FOUND;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::base::unique_fd;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
namespace details = ::android::hardware::details;

// Uses only the two lowest bits of control; codecFdSkew uses the next two, so the choices combine
// freely.
size_t codecSizeLimit(uint8_t control) {
    switch (control & 3) {
        case kCodecLimitWire:
            return details::kMaxBodySize;
        case kCodecLimitPage:
            return 4096;
        case kCodecLimitTiny:
            return 64;
        default:
            return Parcel::kDefaultSizeLimit;
    }
}

// The result is added to the header's descriptor count, so a message can arrive with one
// descriptor too few or too many.
int codecFdSkew(uint8_t control) {
    switch (control & (3 << 2)) {
        case kCodecFdsOneLess:
            return -1;
        case kCodecFdsOneMore:
            return 1;
        default:
            return 0;
    }
}

status_t Flattener::flatten(const sp<IBinder>& binder, details::FlatBinder* out) {
    if (binder == nullptr) {
        return BAD_VALUE;
    }
    out->owner = 1;
    // The count goes up before it is used, so successive binders get successive multiples of
    // kNodeResolved.
    out->node = kNodeResolved * ++mCount;
    return OK;
}

// The remainder of the node number by 4 selects the outcome: 0 and 1 give a binder, 2 an error,
// and 3 success with a null binder. Node 6, for example, is not found.
status_t Resolver::resolve(const details::FlatBinder& flat, sp<IBinder>* out) {
    // One object serves all calls and is deliberately never deleted, so it is still there for
    // parcels released late.
    static const sp<IBinder>* const object = new sp<IBinder>(new BHwBinder);
    switch (flat.node % 4) {
        case 0:
        case 1:
            *out = *object;
            return OK;
        case 2:
            return NAME_NOT_FOUND;
        default:
            *out = nullptr;
            return OK;
    }
}

status_t decodeMessage(const uint8_t* message, size_t size, size_t sizeLimit, int fdSkew,
                       Parcel* out) {
    std::vector<unique_fd> fds;
    details::WireParcelHeader header{};
    if (size >= sizeof(header)) {
        std::memcpy(&header, message, sizeof(header));
        int64_t wanted = int64_t{header.fdCount} + fdSkew;
        if (wanted >= 0 && static_cast<uint64_t>(wanted) <= kMaxFds) {
            for (int64_t i = 0; i < wanted; ++i) {
                unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (!fd.ok()) {
                    fail("cannot open /dev/null");
                }
                fds.push_back(std::move(fd));
            }
        }
    }
    Resolver resolver;
    const status_t err = details::ParcelCodec::decodeBytes(message, size, std::move(fds), &resolver,
                                                           sizeLimit, out);
    // The resolver never answers BAD_VALUE, so each one is the codec's own
    // and names its check; taking it leaves nothing for the next input.
    const details::CodecRefusal refusal = details::ParcelCodec::takeRefusal();
    if ((err == BAD_VALUE) != (refusal != details::CodecRefusal::kNone)) {
        fail(err == BAD_VALUE ? "the codec refused a message without naming the check"
                              : "the codec named a refusal but did not refuse");
    }
    return err;
}

namespace {

// Replaces the sender's addresses in a message (buffer pointers and the
// child pointers inside parents, which the receiver overwrites) by fixed
// values, so the same parcel always gives the same bytes.
void normalize(std::vector<uint8_t>* message) {
    // Expects a complete message as pack produces it: header, data padded to 8 bytes, one 8-byte
    // offset per object, then the buffers' contents. Offsets and parent indexes are used as they
    // stand.
    details::WireParcelHeader header;
    std::memcpy(&header, message->data(), sizeof(header));
    uint8_t* data = message->data() + sizeof(header);
    // A dataSize of 20 puts the offsets at byte 24 of the body; with 3 objects the buffers then
    // start at byte 48.
    const uint8_t* offsets = data + details::alignUp8(header.dataSize);
    uint8_t* buffers = const_cast<uint8_t*>(offsets) + sizeof(uint64_t) * header.objectCount;
    // Where each object's contents begin, by object index, so that a child can find its parent;
    // entries without contents stay null.
    std::vector<uint8_t*> places(header.objectCount, nullptr);
    for (size_t i = 0; i < header.objectCount; ++i) {
        uint64_t offset;
        std::memcpy(&offset, offsets + sizeof(offset) * i, sizeof(offset));
        details::FlatObject object;
        std::memcpy(&object, data + offset, sizeof(object));
        if (object.type != details::kObjectBuffer) {
            continue;
        }
        // A null buffer has no contents in the message, so it keeps its 0 and does not advance
        // buffers.
        if (object.pointer != 0) {
            places[i] = buffers;
            buffers += details::alignUp8(object.length);
            object.pointer = 1;
        }
        if ((object.flags & details::kFlagHasParent) != 0) {
            // Clears the 8-byte pointer inside the parent's contents. The parent has to come
            // earlier in the object list, so that its place is already known.
            std::memset(places[object.parent] + object.parentOffset, 0, sizeof(uint64_t));
        }
        // object is a copy, so the change has to be written back.
        std::memcpy(data + offset, &object, sizeof(object));
    }
}

}  // namespace

std::vector<uint8_t> messageOf(const Parcel& parcel) {
    Flattener flattener;
    details::PackedParcel packed;
    if (details::ParcelCodec::pack(parcel, &flattener, &packed) != OK) {
        fail("a corpus parcel does not encode");
    }
    std::vector<uint8_t> out(sizeof(packed.header) + packed.body.size());
    std::memcpy(out.data(), &packed.header, sizeof(packed.header));
    // An empty body may have a null data pointer, which memcpy must not be given.
    if (packed.body.size() != 0) {
        std::memcpy(out.data() + sizeof(packed.header), packed.body.data(), packed.body.size());
    }
    normalize(&out);
    return out;
}

// Past the end it returns 0 without moving, so short inputs still give defined values.
uint8_t Input::u8() {
    return mPos < mSize ? mData[mPos++] : 0;
}

// Lowest byte first: 01 02 00 00 gives 513, and appendU32 writes 513 back as the same four bytes.
uint32_t Input::u32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        value |= uint32_t{u8()} << shift;
    }
    return value;
}

// Returns a pointer into the input, not a copy, and shortens the request to what is left: asking
// for 300 with 5 remaining sets taken to 5. Callers must go by taken, not by the size they asked
// for.
const uint8_t* Input::take(size_t bytes, size_t* taken) {
    const uint8_t* at = mData + mPos;
    *taken = bytes < remaining() ? bytes : remaining();
    mPos += *taken;
    return at;
}

void appendU8(std::vector<uint8_t>* out, uint8_t value) {
    out->push_back(value);
}

void appendU32(std::vector<uint8_t>* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

void appendBytes(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
    out->insert(out->end(), bytes.begin(), bytes.end());
}

// Aborting is what makes the fuzzer record the current input as a crash, and unlike assert it
// works in every build.
void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace nerix::fuzz

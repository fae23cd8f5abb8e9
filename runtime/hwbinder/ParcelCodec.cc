#define LOG_TAG "hwbinder"

#include "ParcelCodec.h"

#include <fcntl.h>
#include <hwbinder/IBinder.h>
#include <log/log.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace android {
namespace hardware {
namespace details {

namespace {

// Source for padding pieces. Rounding up to 8 needs at most 7 bytes, so one shared block serves
// them all.
constexpr uint8_t kZeros[8] = {};

// Skips empty pieces, so callers can pass a padding length of 0 without testing it first. The
// const_cast is there because iovec has no const form; encoding itself writes nothing through
// these pointers.
void addIovec(IovecList* out, const void* base, size_t length) {
    if (length != 0) {
        out->push_back({const_cast<void*>(base), length});
    }
}

FlatObject loadObject(const uint8_t* data, uint64_t offset) {
    FlatObject object;
    std::memcpy(&object, data + offset, sizeof(object));
    return object;
}

void storeObject(uint8_t* data, uint64_t offset, const FlatObject& object) {
    std::memcpy(data + offset, &object, sizeof(object));
}

// Rewrites a binder or handle record into its wire form, collecting what
// travels beside the body.
[[nodiscard]] status_t flattenRecord(const std::vector<sp<IBinder>>& binders,
                                     const std::vector<android::base::unique_fd>& receivedFds,
                                     bool received, BinderFlattener* flattener, FlatObject* object,
                                     EncodedParcel* out) {
    if ((object->flags & kFlagNull) != 0) {
        return OK;
    }
    if (object->type == kObjectBinder) {
        if (flattener == nullptr || object->pointer >= binders.size()) {
            return ParcelCodec::refuse(CodecRefusal::kNoFlattener);
        }
        const sp<IBinder>& binder = binders[object->pointer];
        FlatBinder flat{};
        if (status_t err = flattener->flatten(binder, &flat); err != OK) {
            return err;
        }
        object->pointer = flat.owner;
        object->length = flat.node;
        out->binders.push_back(binder);
        return OK;
    }
    size_t numFds = object->length;
    if (received) {
        size_t first = object->pointer;
        if (first > receivedFds.size() || receivedFds.size() - first < numFds) {
            return ParcelCodec::refuse(CodecRefusal::kFdRange);
        }
        for (size_t i = 0; i < numFds; ++i) {
            out->fds.push_back(receivedFds[first + i].get());
        }
    } else {
        const auto* handle = reinterpret_cast<const native_handle_t*>(object->pointer);
        if (handle->numFds < 0 || static_cast<size_t>(handle->numFds) != numFds) {
            return ParcelCodec::refuse(CodecRefusal::kHandleFds);
        }
        out->fds.insert(out->fds.end(), handle->data, handle->data + numFds);
    }
    object->pointer = 0;
    return OK;
}

// Whether two of the already checked buffer records of a body name the same
// pointer slot of one parent.
bool sharesParentSlot(const uint8_t* body, const uint64_t* offsets, size_t count) {
    std::vector<std::pair<uint64_t, uint64_t>> slots;
    for (size_t i = 0; i < count; ++i) {
        FlatObject object = loadObject(body, offsets[i]);
        if (object.type == kObjectBuffer && (object.flags & kFlagHasParent) != 0) {
            slots.emplace_back(object.parent, object.parentOffset);
        }
    }
    // Sorting puts equal pairs side by side: (2,8), (1,0), (2,8) becomes (1,0), (2,8), (2,8), and
    // the last two match.
    std::sort(slots.begin(), slots.end());
    return std::adjacent_find(slots.begin(), slots.end()) != slots.end();
}

// The buffers with data among a parcel's records, and the bytes of those
// small enough to be gathered.
void countBuffers(const uint8_t* data, const uint64_t* offsets, size_t count, size_t* buffers,
                  size_t* smallBytes) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = data + offsets[i];
        if (loadField<uint32_t>(record, offsetof(FlatObject, type)) != kObjectBuffer ||
            loadField<uint64_t>(record, offsetof(FlatObject, pointer)) == 0) {
            continue;
        }
        const auto length = loadField<uint64_t>(record, offsetof(FlatObject, length));
        ++*buffers;
        *smallBytes += length <= kGatheredBufferLimit ? alignUp8(length) : 0;
    }
}

// The calling thread's last refusal (ParcelCodec::takeRefusal).
thread_local CodecRefusal tLastRefusal = CodecRefusal::kNone;

}  // namespace

const char* describe(CodecRefusal refusal) {
    switch (refusal) {
        case CodecRefusal::kNone:
            return "no refusal";
        case CodecRefusal::kShortMessage:
            return "message shorter than a header";
        case CodecRefusal::kHeaderCounts:
            return "header counts that cannot go together";
        case CodecRefusal::kBodySize:
            return "body not of the announced size";
        case CodecRefusal::kFdCount:
            return "descriptors not as many as announced";
        case CodecRefusal::kBuffersSize:
            return "buffers section not a multiple of 8";
        case CodecRefusal::kRecordOffset:
            return "record offset unaligned, out of order, overlapping or past the data";
        case CodecRefusal::kRecordType:
            return "record of no known type";
        case CodecRefusal::kBufferFlags:
            return "buffer with an unknown flag";
        case CodecRefusal::kNullBuffer:
            return "null buffer with a length";
        case CodecRefusal::kBufferLength:
            return "buffer longer than what is left of the buffers section";
        case CodecRefusal::kStrayParent:
            return "top-level buffer with parent fields";
        case CodecRefusal::kParentIndex:
            return "child naming no earlier record as its parent";
        case CodecRefusal::kParentType:
            return "parent not a buffer";
        case CodecRefusal::kParentSlot:
            return "parent slot unaligned or outside the parent";
        case CodecRefusal::kBinderFields:
            return "binder record with stray fields";
        case CodecRefusal::kBinderFlags:
            return "binder with an unknown flag";
        case CodecRefusal::kHandleFields:
            return "handle record with stray fields";
        case CodecRefusal::kHandleCounts:
            return "handle with an unknown flag or over its bounds";
        case CodecRefusal::kHandleInts:
            return "handle ints past the data or into the next record";
        case CodecRefusal::kBuffersLeft:
            return "buffers short of the buffers section";
        case CodecRefusal::kFdsClaimed:
            return "handles claiming other than the descriptors sent";
        case CodecRefusal::kSharedSlot:
            return "two children in one parent slot";
        case CodecRefusal::kNoResolver:
            return "binders and no resolver";
        case CodecRefusal::kNullBinder:
            return "binder resolved to no object";
        case CodecRefusal::kNoFlattener:
            return "binder and no flattener, or a binder record of no binder";
        case CodecRefusal::kFdRange:
            return "received handle's descriptors not in the parcel";
        case CodecRefusal::kHandleFds:
            return "handle's descriptor count not its record's";
        case CodecRefusal::kLoopbackTarget:
            return "loopback into no parcel or into the one sent";
    }
    return "unknown refusal";
}

CodecRefusal ParcelCodec::takeRefusal() {
    return std::exchange(tLastRefusal, CodecRefusal::kNone);
}

status_t ParcelCodec::refuse(CodecRefusal refusal) {
    tLastRefusal = refusal;
    ALOGD("parcel refused: %s", describe(refusal));
    return BAD_VALUE;
}

// Also drops the borrowed pieces and binder references, and offers the gather block back to the
// current thread. Pieces that pointed into that block are invalid afterwards.
void EncodedParcel::clear() {
    header = {};
    body.clear();
    fds.clear();
    binders.clear();
    data.clear();
    gathered.reset();
}

status_t WireBlock::allocate(size_t size, WireBlock* out) {
    *out = WireBlock();
    if (!out->mBlock.allocate(size)) {
        return NO_MEMORY;
    }
    out->mSize = size;
    return OK;
}

status_t ParcelCodec::encode(const Parcel& parcel, BinderFlattener* flattener, EncodedParcel* out) {
    out->clear();
    if (parcel.transactionSize() > UINT32_MAX) {
        return FAILED_TRANSACTION;
    }
    const bool rewrite = parcel.mHasReferences;
    size_t buffers = parcel.mSentBuffers;
    size_t smallBytes = parcel.mGatherableBytes;
    if (parcel.mReceived.get() != nullptr) {
        // Counted here rather than by decode, for the few received parcels
        // sent on: most are only read.
        countBuffers(parcel.mData, parcel.mObjects, parcel.mObjectsCount, &buffers, &smallBytes);
    }

    const uint8_t* data = parcel.mData;
    if (rewrite) {
        out->data.assign(parcel.mData, parcel.mData + parcel.mDataSize);
        for (size_t i = 0; i < parcel.mObjectsCount; ++i) {
            FlatObject object = loadObject(out->data.data(), parcel.mObjects[i]);
            if (object.type == kObjectBuffer) {
                continue;
            }
            status_t err =
                    flattenRecord(parcel.mBinders, parcel.mFds, parcel.mReceived.get() != nullptr,
                                  flattener, &object, out);
            if (err != OK) {
                out->clear();
                return err;
            }
            storeObject(out->data.data(), parcel.mObjects[i], object);
        }
        data = out->data.data();
    }

    addIovec(&out->body, data, parcel.mDataSize);
    addIovec(&out->body, kZeros, alignUp8(parcel.mDataSize) - parcel.mDataSize);
    addIovec(&out->body, parcel.mObjects, sizeof(uint64_t) * parcel.mObjectsCount);
    // Three pieces for the data and offsets, two for each buffer.
    const bool gather = 3 + 2 * buffers > IovecList::kInline && smallBytes != 0;
    if (gather) {
        // Exactly the small buffers' bytes, so the pieces pointing into it
        // stay valid; left uninitialised, as every byte is written below.
        if (!out->gathered.allocate(smallBytes)) {
            out->clear();
            return NO_MEMORY;
        }
    }
    // Consecutive gathered buffers go as one piece, added when the run ends.
    size_t gatheredBytes = 0;
    size_t runStart = 0;
    auto endRun = [out, &runStart, &gatheredBytes] {
        if (gatheredBytes != runStart) {
            out->body.push_back({out->gathered.get() + runStart, gatheredBytes - runStart});
            runStart = gatheredBytes;
        }
    };
    // Copies of the parcel's fields: the pieces stored below could alias
    // them, which would make the compiler load them again for each record.
    const uint8_t* const records = parcel.mData;
    const uint64_t* const offsets = parcel.mObjects;
    const size_t count = parcel.mObjectsCount;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = records + offsets[i];
        const auto pointer = loadField<uint64_t>(record, offsetof(FlatObject, pointer));
        if (loadField<uint32_t>(record, offsetof(FlatObject, type)) != kObjectBuffer ||
            pointer == 0) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(pointer);
        const auto length = loadField<uint64_t>(record, offsetof(FlatObject, length));
        const size_t slot = alignUp8(length);
        if (gather && length <= kGatheredBufferLimit) {
            if (slot != 0) {
                // Zeroes the slot's last word, then the bytes cover what of
                // it they need: the padding is what stays zero.
                uint8_t* at = out->gathered.get() + gatheredBytes;
                std::memset(at + slot - 8, 0, 8);
                std::memcpy(at, bytes, length);
                gatheredBytes += slot;
            }
        } else {
            endRun();
            addIovec(&out->body, bytes, length);
            addIovec(&out->body, kZeros, slot - length);
        }
    }
    endRun();
    out->header.dataSize = static_cast<uint32_t>(parcel.mDataSize);
    out->header.objectCount = static_cast<uint32_t>(parcel.mObjectsCount);
    out->header.buffersSize = static_cast<uint32_t>(parcel.mBuffersSize);
    out->header.fdCount = static_cast<uint32_t>(out->fds.size());
    return OK;
}

status_t ParcelCodec::decode(const WireParcelHeader& header, WireBlock block,
                             std::vector<android::base::unique_fd> fds, BinderResolver* resolver,
                             size_t sizeLimit, Parcel* out) {
    out->freeData();
    if (status_t err = checkHeader(header, sizeLimit); err != OK) {
        return err;
    }
    if (bodySize(header) != block.size()) {
        return refuse(CodecRefusal::kBodySize);
    }
    if (fds.size() != header.fdCount) {
        return refuse(CodecRefusal::kFdCount);
    }
    if (block.size() == 0) {
        return OK;
    }

    uint8_t* body = block.data();
    // Copies of the header's fields: the stores into the body below could
    // alias the header, which would make the compiler load them again.
    const size_t dataSize = header.dataSize;
    const size_t count = header.objectCount;
    const uint64_t buffersSize = header.buffersSize;
    const auto* offsets = reinterpret_cast<const uint64_t*>(body + alignUp8(dataSize));
    uint8_t* nextBuffer = body + alignUp8(dataSize) + sizeof(uint64_t) * count;
    // Each buffer takes a multiple of 8 bytes, so the section's size is one
    // too; then a buffer no longer than what is left fits with its padding.
    if (buffersSize % 8 != 0) {
        return refuse(CodecRefusal::kBuffersSize);
    }

    // Structure first, so the resolver only sees binders of a well-formed
    // body. Buffers are laid out and fixed up in their parents on the way:
    // a body found bad later is dropped with its block.
    uint64_t buffersLeft = buffersSize;
    bool anyReference = false;  // a binder or handle for the second pass
    uint64_t fdsClaimed = 0;
    size_t binderCount = 0;
    uint64_t previousEnd = 0;
    // The last offset a record fits at (the header check leaves room for
    // every record).
    const uint64_t lastStart = dataSize - sizeof(FlatObject);
    // Writers add children in (parent, slot) order, which leaves no room for
    // two in one slot; only a body out of that order needs the full check.
    bool childrenInOrder = true;
    uint64_t lastChild = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t offset = offsets[i];
        if (offset % 8 != 0 || offset < previousEnd || offset > lastStart) {
            return refuse(CodecRefusal::kRecordOffset);
        }
        previousEnd = offset + sizeof(FlatObject);
        uint8_t* record = body + offset;
        // Buffers first, field by field: a listing is almost nothing else.
        if (loadField<uint32_t>(record, offsetof(FlatObject, type)) == kObjectBuffer) {
            const auto flags = loadField<uint32_t>(record, offsetof(FlatObject, flags));
            const auto length = loadField<uint64_t>(record, offsetof(FlatObject, length));
            const auto parentIndex = loadField<uint64_t>(record, offsetof(FlatObject, parent));
            const auto parentOffset =
                    loadField<uint64_t>(record, offsetof(FlatObject, parentOffset));
            if ((flags & ~uint32_t{kFlagHasParent}) != 0) {
                return refuse(CodecRefusal::kBufferFlags);
            }
            uint64_t pointer = loadField<uint64_t>(record, offsetof(FlatObject, pointer));
            if (pointer == 0) {
                if (length != 0) {
                    return refuse(CodecRefusal::kNullBuffer);
                }
            } else {
                if (length > buffersLeft) {
                    return refuse(CodecRefusal::kBufferLength);
                }
                pointer = reinterpret_cast<uintptr_t>(nextBuffer);
                const uint64_t slot = alignUp8(length);
                nextBuffer += slot;
                buffersLeft -= slot;
                storeField(record, offsetof(FlatObject, pointer), pointer);
            }
            if ((flags & kFlagHasParent) == 0) {
                if ((parentIndex | parentOffset) != 0) {
                    return refuse(CodecRefusal::kStrayParent);
                }
                continue;
            }
            if (parentIndex >= i) {
                return refuse(CodecRefusal::kParentIndex);
            }
            // Only the parent's fields the checks need.
            const uint8_t* parent = body + offsets[parentIndex];
            const auto parentLength = loadField<uint64_t>(parent, offsetof(FlatObject, length));
            if (loadField<uint32_t>(parent, offsetof(FlatObject, type)) != kObjectBuffer) {
                return refuse(CodecRefusal::kParentType);
            }
            if (parentOffset % 8 != 0 || parentOffset > parentLength ||
                parentLength - parentOffset < sizeof(uint64_t)) {
                return refuse(CodecRefusal::kParentSlot);
            }
            // The parent's index is below the record count and the slot
            // below the buffers' size, both 32-bit on the wire, so one word
            // orders the children by (parent, slot); +1 leaves 0 for "none
            // yet".
            const uint64_t child = (parentIndex << 32 | parentOffset) + 1;
            childrenInOrder = childrenInOrder && lastChild < child;
            lastChild = child;
            // The parent is laid out already (it comes first) and is not
            // null, as it is long enough to hold the slot.
            auto* parentBytes = reinterpret_cast<uint8_t*>(
                    loadField<uint64_t>(parent, offsetof(FlatObject, pointer)));
            std::memcpy(parentBytes + parentOffset, &pointer, sizeof(pointer));
            continue;
        }
        FlatObject object = loadObject(body, offset);
        switch (object.type) {
            case kObjectBinder:
                if (object.parent != 0 || object.parentOffset != 0) {
                    return refuse(CodecRefusal::kBinderFields);
                }
                if (object.flags == kFlagNull) {
                    if (object.pointer != 0 || object.length != 0) {
                        return refuse(CodecRefusal::kBinderFields);
                    }
                } else if (object.flags == 0) {
                    ++binderCount;
                    anyReference = true;
                } else {
                    return refuse(CodecRefusal::kBinderFlags);
                }
                break;
            case kObjectHandle: {
                if (object.pointer != 0 || object.parentOffset != 0) {
                    return refuse(CodecRefusal::kHandleFields);
                }
                if (object.flags == kFlagNull) {
                    if (object.length != 0 || object.parent != 0) {
                        return refuse(CodecRefusal::kHandleFields);
                    }
                    break;
                }
                if (object.flags != 0 || object.length > kMaxHandleFds ||
                    object.parent > kMaxHandleInts) {
                    return refuse(CodecRefusal::kHandleCounts);
                }
                uint64_t intBytes = sizeof(int32_t) * object.parent;
                if (dataSize - previousEnd < intBytes) {
                    return refuse(CodecRefusal::kHandleInts);
                }
                previousEnd += intBytes;
                fdsClaimed += object.length;
                anyReference = true;
                break;
            }
            default:
                return refuse(CodecRefusal::kRecordType);
        }
    }
    if (buffersLeft != 0) {
        return refuse(CodecRefusal::kBuffersLeft);
    }
    if (fdsClaimed != fds.size()) {
        return refuse(CodecRefusal::kFdsClaimed);
    }
    if (!childrenInOrder && sharesParentSlot(body, offsets, count)) {
        return refuse(CodecRefusal::kSharedSlot);
    }
    if (binderCount != 0 && resolver == nullptr) {
        return refuse(CodecRefusal::kNoResolver);
    }

    // Resolve binders and number each handle's descriptors.
    std::vector<sp<IBinder>> binders;
    if (binderCount != 0) {
        binders.reserve(binderCount);
    }
    uint64_t nextFd = 0;
    for (size_t i = 0; anyReference && i < count; ++i) {
        FlatObject object = loadObject(body, offsets[i]);
        if ((object.flags & kFlagNull) != 0 || object.type == kObjectBuffer) {
            continue;
        }
        if (object.type == kObjectBinder) {
            sp<IBinder> binder;
            if (status_t err =
                        resolver->resolve(FlatBinder{object.pointer, object.length}, &binder);
                err != OK) {
                return err;
            }
            if (binder == nullptr) {
                return refuse(CodecRefusal::kNullBinder);
            }
            object.pointer = binders.size();
            object.length = 0;
            binders.push_back(std::move(binder));
        } else {
            object.pointer = nextFd;
            nextFd += object.length;
        }
        storeObject(body, offsets[i], object);
    }

    out->mData = body;
    out->mDataSize = dataSize;
    out->mObjects = offsets;
    out->mObjectsCount = count;
    out->mBuffersSize = buffersSize;
    out->mHasReferences = anyReference;
    // The parcel's lists are empty (freeData above): most messages bring
    // nothing to put in them.
    if (!binders.empty()) {
        out->mBinders = std::move(binders);
    }
    if (!fds.empty()) {
        out->mFds = std::move(fds);
    }
    // Up to the first record, the data is plain (offsets[0] is checked).
    out->mPlainEnd = count != 0 ? offsets[0] : dataSize;
    out->mReceived = std::move(block.mBlock);
    return OK;
}

status_t ParcelCodec::decodeBytes(const void* bytes, size_t size,
                                  std::vector<android::base::unique_fd> fds,
                                  BinderResolver* resolver, size_t sizeLimit, Parcel* out) {
    out->freeData();
    WireParcelHeader header;
    if (size < sizeof(header)) {
        return refuse(CodecRefusal::kShortMessage);
    }
    std::memcpy(&header, bytes, sizeof(header));
    if (status_t err = checkHeader(header, sizeLimit); err != OK) {
        return err;
    }
    size_t bodyBytes = size - sizeof(header);
    if (bodyBytes != bodySize(header)) {
        return refuse(CodecRefusal::kBodySize);
    }
    WireBlock block;
    if (status_t err = WireBlock::allocate(bodyBytes, &block); err != OK) {
        return err;
    }
    if (bodyBytes != 0) {
        std::memcpy(block.data(), static_cast<const uint8_t*>(bytes) + sizeof(header), bodyBytes);
    }
    return decode(header, std::move(block), std::move(fds), resolver, sizeLimit, out);
}

// Produces a form independent of the source parcel's memory and descriptors. The output is
// assigned only once everything has succeeded.
status_t ParcelCodec::pack(const Parcel& parcel, BinderFlattener* flattener, PackedParcel* out) {
    EncodedParcel encoded;
    if (status_t err = encode(parcel, flattener, &encoded); err != OK) {
        return err;
    }
    if (status_t err = checkHeader(encoded.header, Parcel::kDefaultSizeLimit); err != OK) {
        return err;
    }
    WireBlock body;
    if (status_t err = WireBlock::allocate(bodySize(encoded.header), &body); err != OK) {
        return err;
    }
    // The block was sized from the header, and the pieces add up to the same total because encode
    // also emits the padding.
    uint8_t* cursor = body.data();
    for (const iovec& piece : encoded.body) {
        if (piece.iov_len != 0) {
            std::memcpy(cursor, piece.iov_base, piece.iov_len);
            cursor += piece.iov_len;
        }
    }
    std::vector<android::base::unique_fd> fds;
    fds.reserve(encoded.fds.size());
    for (int fd : encoded.fds) {
        // The encoded list only borrows its descriptors, so the receiver gets duplicates of its
        // own. If one cannot be made, those already in the vector are closed on return.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return -errno;
        }
        fds.emplace_back(copy);
    }
    out->header = encoded.header;
    out->body = std::move(body);
    out->fds = std::move(fds);
    return OK;
}

status_t ParcelCodec::loopback(const Parcel& in, Parcel* out, BinderFlattener* flattener,
                               BinderResolver* resolver) {
    if (out == nullptr || out == &in) {
        return refuse(CodecRefusal::kLoopbackTarget);
    }
    out->freeData();
    if (in.transactionSize() > Parcel::kDefaultSizeLimit) {
        ALOGE("Parcel of %zu bytes refused: over the transaction size limit of %zu bytes",
              in.transactionSize(), Parcel::kDefaultSizeLimit);
        return FAILED_TRANSACTION;
    }
    PackedParcel packed;
    if (status_t err = pack(in, flattener, &packed); err != OK) {
        return err;
    }
    return decode(packed.header, std::move(packed.body), std::move(packed.fds), resolver,
                  Parcel::kDefaultSizeLimit, out);
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

#include <android-base/unique_fd.h>
#include <cutils/native_handle.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace android {
namespace hardware {

class IBinder;

namespace details {
class ParcelCodec;

// The record of one object in a parcel's data; ParcelCodec.h describes the
// wire form. Here because the buffer writers and readers, inline below,
// write and check records in their callers' code.
enum ObjectType : uint32_t {
    kObjectBuffer = 1,
    kObjectBinder = 2,
    kObjectHandle = 3,
};

enum ObjectFlags : uint32_t {
    kFlagHasParent = 1,  // buffers only
    kFlagNull = 2,       // binders and handles only
};

// One object record in the parcel data. Inside a parcel (rather than on the
// wire) a buffer's pointer is its address, a binder's pointer its index in the
// parcel's binder list, and a handle's pointer the native_handle_t written
// (or, in a received parcel, the index of its first descriptor).
struct FlatObject {
    uint32_t type;
    uint32_t flags;
    uint64_t pointer;
    uint64_t length;
    uint64_t parent;
    uint64_t parentOffset;
};
static_assert(sizeof(FlatObject) == 40, "FlatObject layout");

// One field of the record at `record` (offsetof(FlatObject, ...)): the hot
// readers and decode touch only the fields they check or change, which stay
// in registers where a whole record copied out would not.
template <typename T>
T loadField(const uint8_t* record, size_t field) {
    T value;
    std::memcpy(&value, record + field, sizeof(value));
    return value;
}

inline void storeField(uint8_t* record, size_t field, uint64_t value) {
    std::memcpy(record + field, &value, sizeof(value));
}

constexpr uint64_t alignUp8(uint64_t n) {
    return (n + 7) & ~uint64_t{7};
}

// Buffers of at most this many bytes may be copied together into one piece
// of a body (see EncodedParcel); writers count their bytes as they go.
constexpr size_t kGatheredBufferLimit = 512;

// An 8-aligned heap block, the one kind of memory a parcel's data, a
// received body and a gathered body live in. A thread keeps the blocks it
// gives back, kKeptBlocks at most and each of at most kKeptBlockBytes, for
// its next ones: a call reuses the blocks of the call before it and
// allocates nothing, whichever thread allocated them first. Another block
// taken while those are in use (a call nested in a handler, a parcel kept
// for later) finds none left and comes from the heap. The blocks a thread
// keeps are freed when it ends.
class KeptBlock {
  public:
    static constexpr size_t kKeptBlocks = 4;
    static constexpr size_t kKeptBlockBytes = 128 * 1024;

    KeptBlock() = default;
    KeptBlock(KeptBlock&& other) noexcept
        : mData(std::exchange(other.mData, nullptr)),
          mCapacity(std::exchange(other.mCapacity, 0)) {}
    KeptBlock& operator=(KeptBlock&& other) noexcept {
        if (this != &other) {
            reset();
            mData = std::exchange(other.mData, nullptr);
            mCapacity = std::exchange(other.mCapacity, 0);
        }
        return *this;
    }
    ~KeptBlock() { reset(); }

    // Room for `size` bytes, left uninitialised; false when out of memory.
    // Size 0 gives no block. Whatever the block held before is given back.
    bool allocate(size_t size);
    uint8_t* get() const { return mData; }
    // Gives the block back to the calling thread, or frees it.
    void reset() {
        if (mData != nullptr) {
            giveBack();
        }
    }

  private:
    void giveBack();

    uint8_t* mData = nullptr;
    size_t mCapacity = 0;
};
}  // namespace details

// A transaction's request or reply: scalar data, buffers that travel as raw
// memory (optionally embedded in a parent buffer at an offset, the way hidl
// strings and vectors point into their owners), object references and file
// descriptors.
//
// A written buffer is recorded by address, not copied: the memory must stay
// valid until the parcel has been sent. A parcel read from a peer owns one
// block in which the transport laid out every buffer and fixed up each child
// pointer inside its parent, so readers find usable hidl objects in place.
// A received parcel is read-only: writes to it give INVALID_OPERATION.
//
// Reads never trust the data: every size, handle, offset and count is
// checked, and a bad one gives a status code.
class Parcel {
  public:
    // The binder's usual per-transaction limit; counts data and buffers.
    static constexpr size_t kDefaultSizeLimit = 1024 * 1024;

    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Interface token: the descriptor that opens every request.
    [[nodiscard]] status_t writeInterfaceToken(const char* interface);
    bool enforceInterface(const char* interface) const;

    // Scalars. Each takes a multiple of four bytes in the data.
    [[nodiscard]] status_t writeInt8(int8_t value);
    [[nodiscard]] status_t writeUint8(uint8_t value);
    [[nodiscard]] status_t writeInt16(int16_t value);
    [[nodiscard]] status_t writeUint16(uint16_t value);
    [[nodiscard]] status_t writeInt32(int32_t value);
    [[nodiscard]] status_t writeUint32(uint32_t value);
    [[nodiscard]] status_t writeInt64(int64_t value);
    [[nodiscard]] status_t writeUint64(uint64_t value);
    [[nodiscard]] status_t writeFloat(float value);
    [[nodiscard]] status_t writeDouble(double value);
    [[nodiscard]] status_t writeBool(bool value);

    [[nodiscard]] status_t readInt8(int8_t* out) const;
    [[nodiscard]] status_t readUint8(uint8_t* out) const;
    [[nodiscard]] status_t readInt16(int16_t* out) const;
    [[nodiscard]] status_t readUint16(uint16_t* out) const;
    [[nodiscard]] status_t readInt32(int32_t* out) const;
    [[nodiscard]] status_t readUint32(uint32_t* out) const;
    [[nodiscard]] status_t readInt64(int64_t* out) const;
    [[nodiscard]] status_t readUint64(uint64_t* out) const;
    [[nodiscard]] status_t readFloat(float* out) const;
    [[nodiscard]] status_t readDouble(double* out) const;
    [[nodiscard]] status_t readBool(bool* out) const;

    // A length-prefixed byte string inside the data (status messages).
    // The read points into the parcel; *out is NUL-terminated.
    [[nodiscard]] status_t writeByteString(const char* data, size_t length);
    [[nodiscard]] status_t readByteString(const char** out, size_t* length) const;

    // Buffers. A top-level buffer has no parent; an embedded one names the
    // handle of its parent and the offset, inside the parent, of the pointer
    // that designates it. Handles are given out in write order.
    [[nodiscard]] status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
    [[nodiscard]] status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                               size_t parentHandle, size_t parentOffset);
    [[nodiscard]] status_t readBuffer(size_t length, size_t* handle, const void** buffer) const;
    [[nodiscard]] status_t readNullableBuffer(size_t length, size_t* handle,
                                              const void** buffer) const;
    [[nodiscard]] status_t readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                              size_t parentOffset, const void** buffer) const;
    // Also accepts a buffer without data (a null pointer) of length 0.
    [[nodiscard]] status_t readNullableEmbeddedBuffer(size_t length, size_t* handle,
                                                      size_t parentHandle, size_t parentOffset,
                                                      const void** buffer) const;
    // A hint to a writer of many buffers (a vector's elements and what they
    // embed): makes room for `count` more buffer records at once, so that
    // the parcel grows once instead of by doubling. What the parcel holds
    // and sends does not change.
    void reserveBuffers(size_t count);
    // A run of `count` embedded buffers of one parent, none with children of
    // its own, as the strings of a vector's elements are: the i-th has its
    // pointer slot at firstOffset + i * stride in the buffer parentHandle.
    // Writing, bufferOf(i) gives the i-th buffer. Reading, lengthOf(i) gives
    // the length the i-th must have, and accept(i, buffer) makes the
    // caller's own checks of it (OK to go on). Each does exactly what that
    // many writeEmbeddedBuffer, or readEmbeddedBuffer and accept, calls in
    // turn would do, down to the records, the read position and the status:
    // a buffer the run's shortcut does not cover is handed to that call. The
    // shortcut checks what concerns the whole run once and keeps the
    // parcel's state in registers across it, which makes the buffers of a
    // long listing several times cheaper than one call each.
    struct BufferRef {
        const void* data;
        size_t length;
    };
    template <typename BufferOf>
    [[nodiscard]] status_t writeEmbeddedBuffers(size_t count, size_t parentHandle,
                                                size_t firstOffset, size_t stride,
                                                BufferOf bufferOf);
    template <typename LengthOf, typename Accept>
    [[nodiscard]] status_t readEmbeddedBuffers(size_t count, size_t parentHandle,
                                               size_t firstOffset, size_t stride, LengthOf lengthOf,
                                               Accept accept) const;

    // Object references. The parcel holds a strong reference to every binder
    // written into or read from it.
    [[nodiscard]] status_t writeStrongBinder(const sp<IBinder>& binder);
    [[nodiscard]] status_t readStrongBinder(sp<IBinder>* out) const;
    [[nodiscard]] status_t readNullableStrongBinder(sp<IBinder>* out) const;

    // A native handle (file descriptors and ints). The written handle must
    // outlive the send; a read handle is owned by the parcel (its descriptors
    // are closed with it).
    [[nodiscard]] status_t writeNativeHandleNoDup(const native_handle_t* handle);
    [[nodiscard]] status_t readNullableNativeHandleNoDup(const native_handle_t** out) const;

    size_t dataSize() const;
    size_t dataPosition() const;
    size_t dataAvail() const;
    void setDataPosition(size_t position) const;
    size_t objectsCount() const;

    // Bytes this parcel takes on the wire (data, objects and buffers).
    // Inline: each side of every call asks for it.
    size_t transactionSize() const {
        return details::alignUp8(mDataSize) + sizeof(uint64_t) * mObjectsCount + mBuffersSize;
    }
    // Writes that would take the parcel past this many bytes fail with
    // FAILED_TRANSACTION. Tests lower it to make a write fail at a chosen step.
    void setSizeLimit(size_t bytes);
    size_t sizeLimit() const;

    // Empties the parcel for reuse (keeps the size limit).
    void freeData();

  private:
    friend class details::ParcelCodec;
    struct NativeHandleDeleter {
        void operator()(native_handle_t* handle) const;
    };

    [[nodiscard]] status_t checkWritable() const;
    [[nodiscard]] status_t sizeLimitExceeded() const;
    bool grow(size_t dataCapacity, size_t objectsCapacity);
    // Whether `bytes` more data and `objects` more record offsets fit in
    // the storage and, with a buffer of `bufferBytes`, under the size limit.
    bool fits(size_t bytes, size_t objects, size_t bufferBytes) const;
    // Makes them fit, out of line: FAILED_TRANSACTION past the size limit,
    // NO_MEMORY when the storage cannot grow. The hot writers call it only
    // through a last call of their own (the ...Growing ones), which then
    // writes again, so that their common path makes no call and needs no
    // register saved.
    [[nodiscard]] status_t makeRoom(size_t bytes, size_t objects, size_t bufferBytes);
    // Appends what fits: where the `bytes` go.
    uint8_t* append(size_t bytes, size_t objects, size_t bufferBytes);
    // The data a record with `trailingBytes` after it adds.
    size_t objectBytes(size_t trailingBytes) const;
    // fits for a buffer's record.
    bool fitsBufferObject(size_t bufferBytes) const;
    // Appends a record that fits, with its offset registered: where the
    // caller writes its 40 bytes.
    uint8_t* placeObject(size_t trailingBytes, size_t bufferBytes, size_t* handle);
    // A whole record written at once, for the kinds other than buffers.
    [[nodiscard]] status_t appendObject(const details::FlatObject& object, size_t trailingBytes,
                                        uint8_t** trailing);
    [[nodiscard]] status_t writeAlignedGrowing(const void* value, size_t size);
    [[nodiscard]] status_t writeBufferGrowing(const void* buffer, size_t length, size_t* handle,
                                              bool embedded, size_t parentHandle,
                                              size_t parentOffset);
    [[nodiscard]] status_t writeAligned(const void* value, size_t size);
    [[nodiscard]] status_t readAligned(void* value, size_t size) const;
    // The end of the plain data (no part of a record) from `begin` on:
    // the next record's offset, or the data's end.
    size_t plainEnd(size_t begin) const;
    // Makes [mDataPos, mPlainEnd) cover `bytes` of plain data, or says why
    // it cannot.
    [[nodiscard]] status_t openPlainData(size_t bytes) const;
    // Moves the read position past a record to `end`.
    void readPast(size_t end) const;
    [[nodiscard]] status_t readObject(uint32_t type, const uint8_t** record, size_t* handle,
                                      size_t* offset) const;
    [[nodiscard]] status_t writeBufferObject(const void* buffer, size_t length, size_t* handle,
                                             bool embedded, size_t parentHandle,
                                             size_t parentOffset);
    [[nodiscard]] status_t readBufferObject(size_t length, size_t* handle, bool nullable,
                                            bool embedded, size_t parentHandle, size_t parentOffset,
                                            const void** buffer) const;
    [[nodiscard]] status_t readBinder(bool nullable, sp<IBinder>* out) const;
    // Whether a written run of `count` children of parentHandle, slots
    // firstOffset + i * stride, passes the parent checks of
    // writeEmbeddedBuffer for every one of them.
    bool runFitsParent(size_t count, size_t parentHandle, size_t firstOffset, size_t stride) const;
    // The buffer records the storage has room for (the capacity is a
    // multiple of 8, never below the data).
    size_t recordRoom() const {
        return std::min(
                mObjectsCapacity - mObjectsCount,
                (mWrittenCapacity - details::alignUp8(mDataSize)) / sizeof(details::FlatObject));
    }

    // A written parcel keeps its first bytes of data and the offsets of its
    // first records here, so that a request with an interface token and a
    // few small strings, or a small reply, is written without allocating.
    static constexpr size_t kInlineData = 512;
    static constexpr size_t kInlineObjects = 8;

    // Reads see the data and the record offsets through these views: into
    // the members below for a written parcel, into mReceived for a received
    // one. Constructing and destroying an empty parcel allocates nothing.
    uint8_t* mData = nullptr;
    size_t mDataSize = 0;
    const uint64_t* mObjects = nullptr;
    size_t mObjectsCount = 0;
    // Written data and record offsets: in mInlineData and mInlineObjects
    // until either outgrows its part, then both in mWrittenData, the data
    // (mWrittenCapacity bytes) followed by room for mObjectsCapacity
    // offsets, so a long message takes one allocation. What is past
    // mDataSize and mObjectsCount is uninitialised (every write fills what
    // it appends, padding included).
    details::KeptBlock mWrittenData;
    size_t mWrittenCapacity = kInlineData;
    size_t mObjectsCapacity = kInlineObjects;
    alignas(8) uint8_t mInlineData[kInlineData];
    uint64_t mInlineObjects[kInlineObjects];
    std::vector<sp<IBinder>> mBinders;
    std::vector<android::base::unique_fd> mFds;  // a received parcel's descriptors
    mutable std::vector<std::unique_ptr<native_handle_t, NativeHandleDeleter>> mReadHandles;
    // Block holding received data and buffers.
    details::KeptBlock mReceived;
    mutable size_t mDataPos = 0;
    // [mDataPos, mPlainEnd) is data known to hold no part of a record, so
    // that reading a scalar or a string inside it needs no search. Never
    // below mDataPos; a jump of the position leaves it empty.
    mutable size_t mPlainEnd = 0;
    mutable size_t mNextObject = 0;  // the record after the last one read
    size_t mBuffersSize = 0;         // each non-null buffer rounded up to 8
    // What encoding needs to know of the records, kept as they are written
    // so that it walks them once: the buffers with data and the bytes of
    // those small enough to be gathered (not kept for a received parcel:
    // encoding counts them for the few that are sent on), and whether any
    // record is a binder or a handle (a non-null one, for a written
    // parcel; kept by decode too).
    size_t mSentBuffers = 0;
    size_t mGatherableBytes = 0;
    bool mHasReferences = false;
    size_t mSizeLimit = kDefaultSizeLimit;
    // The limit less the data (not rounded up), the offsets and the
    // buffers written; 0 once they reach past it. Kept as they are
    // written, so that a write checks the limit with one comparison.
    size_t mSizeLeft = kDefaultSizeLimit;
};

inline status_t Parcel::checkWritable() const {
    return mReceived.get() != nullptr ? INVALID_OPERATION : OK;
}

inline bool Parcel::fitsBufferObject(size_t bufferBytes) const {
    // fits for a record without trailing bytes, with what the compiler
    // cannot see spelled out: the record ends 8-aligned.
    const size_t end = details::alignUp8(mDataSize) + sizeof(details::FlatObject);
    const size_t needed = end - mDataSize + sizeof(uint64_t);
    return needed <= mSizeLeft && mSizeLeft - needed >= bufferBytes && end <= mWrittenCapacity &&
           mObjectsCount < mObjectsCapacity;
}

// Inlined, as the buffer writers are (see writeBufferObject).
__attribute__((always_inline)) inline uint8_t* Parcel::placeObject(size_t trailingBytes,
                                                                   size_t bufferBytes,
                                                                   size_t* handle) {
    // The members first, from copies: the stores into the data below could
    // alias them, which would make the compiler load them again.
    const size_t offset = mDataSize;
    const size_t start = details::alignUp8(offset);
    const size_t index = mObjectsCount;
    uint8_t* data = mData;
    mDataSize = start + sizeof(details::FlatObject) + trailingBytes;
    mSizeLeft -= mDataSize - offset + sizeof(uint64_t) + bufferBytes;
    mObjectsCount = index + 1;
    mBuffersSize += bufferBytes;
    // The gap before the record is under 8 bytes and the record itself
    // covers whatever of these 8 it does not need.
    std::memset(data + offset, 0, 8);
    // A written parcel's offsets are its own storage (inline or in its
    // block), only viewed as const by the readers.
    const_cast<uint64_t*>(mObjects)[index] = start;
    if (handle != nullptr) {
        *handle = index;
    }
    return data + start;
}

// Inlined into each of its callers, so that each gets the checks of its own
// kind of buffer with the others folded away, and into the callers of
// those (the writers of a hidl string or vector), which make no call for a
// buffer then.
__attribute__((always_inline)) inline status_t Parcel::writeBufferObject(
        const void* buffer, size_t length, size_t* handle, bool embedded, size_t parentHandle,
        size_t parentOffset) {
    if (status_t err = checkWritable(); err != OK) {
        return err;
    }
    if (handle == nullptr || (buffer == nullptr && length != 0)) {
        return BAD_VALUE;
    }
    if (embedded) {
        if (parentHandle >= mObjectsCount || parentOffset % 8 != 0) {
            return BAD_VALUE;
        }
        // Only the fields the check needs, not the whole record.
        const uint8_t* parent = mData + mObjects[parentHandle];
        const auto parentLength =
                details::loadField<uint64_t>(parent, offsetof(details::FlatObject, length));
        if (details::loadField<uint32_t>(parent, offsetof(details::FlatObject, type)) !=
                    details::kObjectBuffer ||
            parentOffset > parentLength || parentLength - parentOffset < sizeof(uint64_t)) {
            return BAD_VALUE;
        }
    }
    size_t bufferBytes = 0;
    if (buffer != nullptr) {
        if (length > SIZE_MAX - 7) {
            return sizeLimitExceeded();
        }
        bufferBytes = details::alignUp8(length);
    }
    if (!fitsBufferObject(bufferBytes)) {
        return writeBufferGrowing(buffer, length, handle, embedded, parentHandle, parentOffset);
    }
    uint8_t* record = placeObject(0, bufferBytes, handle);
    // Field by field, in place.
    const uint64_t typeAndFlags = details::kObjectBuffer |
                                  uint64_t{embedded ? uint32_t{details::kFlagHasParent} : 0} << 32;
    details::storeField(record, offsetof(details::FlatObject, type), typeAndFlags);
    details::storeField(record, offsetof(details::FlatObject, pointer),
                        reinterpret_cast<uintptr_t>(buffer));
    details::storeField(record, offsetof(details::FlatObject, length), length);
    details::storeField(record, offsetof(details::FlatObject, parent), embedded ? parentHandle : 0);
    details::storeField(record, offsetof(details::FlatObject, parentOffset),
                        embedded ? parentOffset : 0);
    if (buffer != nullptr) {
        ++mSentBuffers;
        mGatherableBytes += length <= details::kGatheredBufferLimit ? bufferBytes : 0;
    }
    return OK;
}

inline status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
    return writeBufferObject(buffer, length, handle, false, 0, 0);
}

inline status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                            size_t parentHandle, size_t parentOffset) {
    return writeBufferObject(buffer, length, handle, true, parentHandle, parentOffset);
}

inline void Parcel::readPast(size_t end) const {
    // Records mostly follow records: the plain data after this one is
    // looked for only when a scalar is read there.
    mDataPos = end;
    mPlainEnd = end;
}

// Inline: it is most of the cost of reading a record, and every reader of
// one calls it once.
inline status_t Parcel::readObject(uint32_t type, const uint8_t** record, size_t* handle,
                                   size_t* offset) const {
    if (mDataPos > mDataSize) {
        return NOT_ENOUGH_DATA;
    }
    const size_t position = details::alignUp8(mDataPos);
    // Records are mostly read in order: try the one after the last read
    // before searching. A record found lies within the data.
    size_t index = mNextObject;
    if (index >= mObjectsCount || mObjects[index] != position) {
        if (position > mDataSize || mDataSize - position < sizeof(details::FlatObject)) {
            return NOT_ENOUGH_DATA;
        }
        const uint64_t* end = mObjects + mObjectsCount;
        const uint64_t* found = std::lower_bound(mObjects, end, uint64_t{position});
        if (found == end || *found != position) {
            return BAD_VALUE;
        }
        index = static_cast<size_t>(found - mObjects);
    }
    if (details::loadField<uint32_t>(mData + position, offsetof(details::FlatObject, type)) !=
        type) {
        return BAD_VALUE;
    }
    *record = mData + position;
    *handle = index;
    *offset = position;
    mNextObject = index + 1;
    return OK;
}

// Inlined into each of its callers, as writeBufferObject is.
__attribute__((always_inline)) inline status_t Parcel::readBufferObject(
        size_t length, size_t* handle, bool nullable, bool embedded, size_t parentHandle,
        size_t parentOffset, const void** buffer) const {
    if (handle == nullptr || buffer == nullptr) {
        return BAD_VALUE;
    }
    // Null on every failure, so that no caller is left with an unset pointer
    // (dead on success, where the compiler drops the store).
    *buffer = nullptr;
    const uint8_t* record;
    size_t index;
    size_t offset;
    if (status_t err = readObject(details::kObjectBuffer, &record, &index, &offset); err != OK) {
        return err;
    }
    // Field by field: only what the checks need, kept in registers.
    const auto flags = details::loadField<uint32_t>(record, offsetof(details::FlatObject, flags));
    const auto pointer =
            details::loadField<uint64_t>(record, offsetof(details::FlatObject, pointer));
    bool hasParent = (flags & details::kFlagHasParent) != 0;
    if (hasParent != embedded) {
        return BAD_VALUE;
    }
    // A null where an object is required is the peer's null, not a malformed
    // message: callers answer it as a null-pointer exception.
    if (pointer == 0 && !nullable) {
        return UNEXPECTED_NULL;
    }
    // A null buffer always has length 0.
    if (details::loadField<uint64_t>(record, offsetof(details::FlatObject, length)) != length) {
        return BAD_VALUE;
    }
    if (embedded) {
        if (details::loadField<uint64_t>(record, offsetof(details::FlatObject, parent)) !=
                    parentHandle ||
            details::loadField<uint64_t>(record, offsetof(details::FlatObject, parentOffset)) !=
                    parentOffset ||
            parentHandle >= index) {
            return BAD_VALUE;
        }
        const uint8_t* parent = mData + mObjects[parentHandle];
        const auto parentPointer =
                details::loadField<uint64_t>(parent, offsetof(details::FlatObject, pointer));
        // A received parcel's decode checked every parent already: a buffer
        // with data, long enough for the slot. A written one's records are
        // the writer's and are checked here.
        if (mReceived.get() == nullptr) {
            const auto parentLength =
                    details::loadField<uint64_t>(parent, offsetof(details::FlatObject, length));
            if (details::loadField<uint32_t>(parent, offsetof(details::FlatObject, type)) !=
                        details::kObjectBuffer ||
                parentPointer == 0 || parentOffset > parentLength ||
                parentLength - parentOffset < sizeof(uint64_t)) {
                return BAD_VALUE;
            }
        }
        const auto slot = details::loadField<uint64_t>(
                reinterpret_cast<const uint8_t*>(parentPointer), parentOffset);
        if (slot != pointer) {
            return BAD_VALUE;
        }
    }
    *handle = index;
    *buffer = reinterpret_cast<const void*>(pointer);
    readPast(offset + sizeof(details::FlatObject));
    return OK;
}

inline status_t Parcel::readBuffer(size_t length, size_t* handle, const void** buffer) const {
    return readBufferObject(length, handle, false, false, 0, 0, buffer);
}

inline status_t Parcel::readNullableBuffer(size_t length, size_t* handle,
                                           const void** buffer) const {
    return readBufferObject(length, handle, true, false, 0, 0, buffer);
}

inline status_t Parcel::readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                           size_t parentOffset, const void** buffer) const {
    return readBufferObject(length, handle, false, true, parentHandle, parentOffset, buffer);
}

inline status_t Parcel::readNullableEmbeddedBuffer(size_t length, size_t* handle,
                                                   size_t parentHandle, size_t parentOffset,
                                                   const void** buffer) const {
    return readBufferObject(length, handle, true, true, parentHandle, parentOffset, buffer);
}

template <typename BufferOf>
status_t Parcel::writeEmbeddedBuffers(size_t count, size_t parentHandle, size_t firstOffset,
                                      size_t stride, BufferOf bufferOf) {
    using details::alignUp8;
    using details::FlatObject;
    using details::storeField;
    const bool shortcut = count != 0 && runFitsParent(count, parentHandle, firstOffset, stride);
    // Room for the whole run at once, unless the writer has made it (as
    // reserveBuffers does for a reply).
    if (shortcut && recordRoom() < count) {
        reserveBuffers(count);
    }
    size_t i = 0;
    while (i < count) {
        // From an 8-aligned end of the data on, as after any record: then
        // every record of the run starts where the one before it ended.
        if (shortcut && mDataSize % 8 == 0) {
            // Copies of the members: the stores into the data below could
            // alias them, which would make the compiler load them again.
            uint8_t* const data = mData;
            auto* const offsets = const_cast<uint64_t*>(mObjects) + mObjectsCount;
            const size_t sizeLeft = mSizeLeft;
            size_t dataSize = mDataSize;
            size_t left = sizeLeft;
            size_t gatherable = mGatherableBytes;
            // So that each record needs no check of the storage.
            const size_t room = recordRoom();
            const size_t first = i;
            const size_t stop = count - i > room ? i + room : count;
            // What each record adds to the transaction besides its buffer.
            constexpr size_t kNeeded = sizeof(FlatObject) + sizeof(uint64_t);
            for (; i < stop; ++i) {
                const BufferRef buffer = bufferOf(i);
                // What writeEmbeddedBuffer checks past the parent and the
                // storage, for a buffer with data: its length and the size
                // limit.
                if (buffer.data == nullptr || buffer.length > SIZE_MAX - 7 || left < kNeeded ||
                    left - kNeeded < alignUp8(buffer.length)) {
                    break;
                }
                const size_t bufferBytes = alignUp8(buffer.length);
                offsets[i - first] = dataSize;
                uint8_t* record = data + dataSize;
                storeField(record, offsetof(FlatObject, type),
                           details::kObjectBuffer | uint64_t{details::kFlagHasParent} << 32);
                storeField(record, offsetof(FlatObject, pointer),
                           reinterpret_cast<uintptr_t>(buffer.data));
                storeField(record, offsetof(FlatObject, length), buffer.length);
                storeField(record, offsetof(FlatObject, parent), parentHandle);
                storeField(record, offsetof(FlatObject, parentOffset), firstOffset + i * stride);
                dataSize += sizeof(FlatObject);
                left -= kNeeded + bufferBytes;
                gatherable += buffer.length <= details::kGatheredBufferLimit ? bufferBytes : 0;
            }
            // Every buffer of the shortcut has data, and what the size limit
            // lost past the records is their bytes.
            const size_t written = i - first;
            mDataSize = dataSize;
            mObjectsCount += written;
            mSizeLeft = left;
            mBuffersSize += sizeLeft - left - kNeeded * written;
            mSentBuffers += written;
            mGatherableBytes = gatherable;
            if (i == count) {
                break;
            }
        }
        const BufferRef buffer = bufferOf(i);
        size_t handle;
        if (status_t err = writeEmbeddedBuffer(buffer.data, buffer.length, &handle, parentHandle,
                                               firstOffset + i * stride);
            err != OK) {
            return err;
        }
        ++i;
    }
    return OK;
}

template <typename LengthOf, typename Accept>
status_t Parcel::readEmbeddedBuffers(size_t count, size_t parentHandle, size_t firstOffset,
                                     size_t stride, LengthOf lengthOf, Accept accept) const {
    using details::alignUp8;
    using details::FlatObject;
    using details::loadField;
    size_t i = 0;
    while (i < count) {
        // A received parcel's records in order: decode checked every
        // record's parent, so this is readObject's common path and
        // readBufferObject's checks of a received embedded buffer.
        if (mReceived.get() != nullptr && parentHandle < mObjectsCount && mDataPos <= mDataSize) {
            const uint8_t* const data = mData;
            const uint64_t* const offsets = mObjects;
            const size_t objects = mObjectsCount;
            // Read only once a record names this parent, when decode has
            // made sure it is a buffer long enough for the slot.
            const auto* parentBytes = reinterpret_cast<const uint8_t*>(loadField<uint64_t>(
                    data + offsets[parentHandle], offsetof(FlatObject, pointer)));
            const size_t first = i;
            size_t position = alignUp8(mDataPos);
            size_t index = mNextObject;
            status_t err = OK;
            for (; i < count; ++i) {
                if (index >= objects || offsets[index] != position) {
                    break;
                }
                const uint8_t* record = data + position;
                const size_t slot = firstOffset + i * stride;
                const auto pointer = loadField<uint64_t>(record, offsetof(FlatObject, pointer));
                if (loadField<uint32_t>(record, offsetof(FlatObject, type)) !=
                            details::kObjectBuffer ||
                    (loadField<uint32_t>(record, offsetof(FlatObject, flags)) &
                     details::kFlagHasParent) == 0 ||
                    pointer == 0 ||
                    loadField<uint64_t>(record, offsetof(FlatObject, length)) != lengthOf(i) ||
                    loadField<uint64_t>(record, offsetof(FlatObject, parent)) != parentHandle ||
                    loadField<uint64_t>(record, offsetof(FlatObject, parentOffset)) != slot ||
                    parentHandle >= index || loadField<uint64_t>(parentBytes, slot) != pointer) {
                    break;
                }
                position += sizeof(FlatObject);
                ++index;
                err = accept(i, reinterpret_cast<const void*>(pointer));
                if (err != OK) {
                    break;
                }
            }
            if (i != first || err != OK) {
                readPast(position);
                mNextObject = index;
            }
            if (err != OK) {
                return err;
            }
            if (i == count) {
                break;
            }
        }
        size_t handle;
        const void* buffer;
        if (status_t err = readEmbeddedBuffer(lengthOf(i), &handle, parentHandle,
                                              firstOffset + i * stride, &buffer);
            err != OK) {
            return err;
        }
        if (status_t err = accept(i, buffer); err != OK) {
            return err;
        }
        ++i;
    }
    return OK;
}

}  // namespace hardware
}  // namespace android

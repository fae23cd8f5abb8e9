#pragma once

#include <android-base/unique_fd.h>
#include <cutils/native_handle.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace android {
namespace hardware {

class IBinder;

namespace details {
class ParcelCodec;
struct FlatObject;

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
    status_t writeInterfaceToken(const char* interface);
    bool enforceInterface(const char* interface) const;

    // Scalars. Each takes a multiple of four bytes in the data.
    status_t writeInt8(int8_t value);
    status_t writeUint8(uint8_t value);
    status_t writeInt16(int16_t value);
    status_t writeUint16(uint16_t value);
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeFloat(float value);
    status_t writeDouble(double value);
    status_t writeBool(bool value);

    status_t readInt8(int8_t* out) const;
    status_t readUint8(uint8_t* out) const;
    status_t readInt16(int16_t* out) const;
    status_t readUint16(uint16_t* out) const;
    status_t readInt32(int32_t* out) const;
    status_t readUint32(uint32_t* out) const;
    status_t readInt64(int64_t* out) const;
    status_t readUint64(uint64_t* out) const;
    status_t readFloat(float* out) const;
    status_t readDouble(double* out) const;
    status_t readBool(bool* out) const;

    // A length-prefixed byte string inside the data (status messages).
    // The read points into the parcel; *out is NUL-terminated.
    status_t writeByteString(const char* data, size_t length);
    status_t readByteString(const char** out, size_t* length) const;

    // Buffers. A top-level buffer has no parent; an embedded one names the
    // handle of its parent and the offset, inside the parent, of the pointer
    // that designates it. Handles are given out in write order.
    status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
    status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                 size_t parentHandle, size_t parentOffset);
    status_t readBuffer(size_t length, size_t* handle, const void** buffer) const;
    status_t readNullableBuffer(size_t length, size_t* handle, const void** buffer) const;
    status_t readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                size_t parentOffset, const void** buffer) const;
    // Also accepts a buffer without data (a null pointer) of length 0.
    status_t readNullableEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                        size_t parentOffset, const void** buffer) const;
    // A hint to a writer of many buffers (a vector's elements and what they
    // embed): makes room for `count` more buffer records at once, so that
    // the parcel grows once instead of by doubling. What the parcel holds
    // and sends does not change.
    void reserveBuffers(size_t count);

    // Object references. The parcel holds a strong reference to every binder
    // written into or read from it.
    status_t writeStrongBinder(const sp<IBinder>& binder);
    status_t readStrongBinder(sp<IBinder>* out) const;
    status_t readNullableStrongBinder(sp<IBinder>* out) const;

    // A native handle (file descriptors and ints). The written handle must
    // outlive the send; a read handle is owned by the parcel (its descriptors
    // are closed with it).
    status_t writeNativeHandleNoDup(const native_handle_t* handle);
    status_t readNullableNativeHandleNoDup(const native_handle_t** out) const;

    size_t dataSize() const;
    size_t dataPosition() const;
    size_t dataAvail() const;
    void setDataPosition(size_t position) const;
    size_t objectsCount() const;

    // Bytes this parcel takes on the wire (data, objects and buffers).
    size_t transactionSize() const;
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

    status_t checkWritable() const;
    status_t sizeLimitExceeded() const;
    bool grow(size_t dataCapacity, size_t objectsCapacity);
    // Whether `bytes` more data and `objects` more record offsets fit in
    // the storage and, with a buffer of `bufferBytes`, under the size limit.
    bool fits(size_t bytes, size_t objects, size_t bufferBytes) const;
    // Makes them fit, out of line: FAILED_TRANSACTION past the size limit,
    // NO_MEMORY when the storage cannot grow. The hot writers call it only
    // through a last call of their own (the ...Growing ones), which then
    // writes again, so that their common path makes no call and needs no
    // register saved.
    status_t makeRoom(size_t bytes, size_t objects, size_t bufferBytes);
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
    status_t appendObject(const details::FlatObject& object, size_t trailingBytes,
                          uint8_t** trailing);
    status_t writeAlignedGrowing(const void* value, size_t size);
    status_t writeBufferGrowing(const void* buffer, size_t length, size_t* handle, bool embedded,
                                size_t parentHandle, size_t parentOffset);
    status_t writeAligned(const void* value, size_t size);
    status_t readAligned(void* value, size_t size) const;
    // The end of the plain data (no part of a record) from `begin` on:
    // the next record's offset, or the data's end.
    size_t plainEnd(size_t begin) const;
    // Makes [mDataPos, mPlainEnd) cover `bytes` of plain data, or says why
    // it cannot.
    status_t openPlainData(size_t bytes) const;
    // Moves the read position past a record to `end`.
    void readPast(size_t end) const;
    status_t readObject(uint32_t type, const uint8_t** record, size_t* handle,
                        size_t* offset) const;
    status_t writeBufferObject(const void* buffer, size_t length, size_t* handle, bool embedded,
                               size_t parentHandle, size_t parentOffset);
    status_t readBufferObject(size_t length, size_t* handle, bool nullable, bool embedded,
                              size_t parentHandle, size_t parentOffset, const void** buffer) const;
    status_t readBinder(bool nullable, sp<IBinder>* out) const;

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

}  // namespace hardware
}  // namespace android

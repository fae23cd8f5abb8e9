#define LOG_TAG "hwbinder"

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ParcelCodec.h"

namespace android {
namespace hardware {

namespace details {

namespace {

// The blocks a thread gave back, for its next ones. A thread's own, so
// neither taking nor giving back needs a lock. Trivially destructible and
// of the initial-exec model, so that reaching it costs a load or two
// rather than a call per access (the library is loaded with the programs
// that use it; a dlopen of it takes these bytes from the room glibc keeps
// for that).
struct ThreadBlocks {
    enum State : uint8_t {
        kUnowned,  // nothing kept yet: the owner below is not set up
        kOwned,    // the owner frees what is kept when the thread ends
        kGone,     // the thread is ending: blocks given back now are freed
    };
    uint8_t* data[KeptBlock::kKeptBlocks];
    size_t capacity[KeptBlock::kKeptBlocks];
    State state;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadBlocks tBlocks{};

// Frees the thread's kept blocks when it ends. Set up by the first block
// the thread keeps, as an object of its own so that the hot path never
// checks whether it is constructed.
struct ThreadBlocksOwner {
    bool armed = false;
    ~ThreadBlocksOwner() {
        for (uint8_t*& block : tBlocks.data) {
            std::free(std::exchange(block, nullptr));
        }
        tBlocks.state = ThreadBlocks::kGone;
    }
};
thread_local ThreadBlocksOwner tBlocksOwner;

// A kept block is all unused: out of bounds for the address sanitizer, as
// is the part of a block handed out past the size asked for, so that a kept
// block hides no read past a body's end that a block of its own size would
// have shown.
void poison(uint8_t* begin, size_t bytes) {
    ASAN_POISON_MEMORY_REGION(begin, bytes);
}

void unpoison(uint8_t* begin, size_t bytes) {
    ASAN_UNPOISON_MEMORY_REGION(begin, bytes);
}

}  // namespace

bool KeptBlock::allocate(size_t size) {
    reset();
    if (size == 0) {
        return true;
    }
    if (size > SIZE_MAX - 7) {
        return false;
    }
    const size_t bytes = alignUp8(size);
    // The smallest that fits, so that a short message leaves the longer
    // blocks for the longer ones. None is kept once the thread is ending.
    ThreadBlocks& kept = tBlocks;
    size_t best = kKeptBlocks;
    for (size_t i = 0; i < kKeptBlocks; ++i) {
        if (kept.data[i] != nullptr && kept.capacity[i] >= bytes &&
            (best == kKeptBlocks || kept.capacity[i] < kept.capacity[best])) {
            best = i;
        }
    }
    if (best != kKeptBlocks) {
        mData = std::exchange(kept.data[best], nullptr);
        mCapacity = kept.capacity[best];
        unpoison(mData, bytes);
        return true;
    }
    mData = static_cast<uint8_t*>(std::aligned_alloc(8, bytes));
    mCapacity = mData != nullptr ? bytes : 0;
    return mData != nullptr;
}

void KeptBlock::giveBack() {
    uint8_t* data = std::exchange(mData, nullptr);
    const size_t capacity = std::exchange(mCapacity, 0);
    ThreadBlocks& kept = tBlocks;
    if (capacity > kKeptBlockBytes || kept.state == ThreadBlocks::kGone) {
        std::free(data);
        return;
    }
    if (kept.state == ThreadBlocks::kUnowned) {
        tBlocksOwner.armed = true;
        kept.state = ThreadBlocks::kOwned;
    }
    // Into a free place, or in place of the smallest kept one when this is
    // larger: the larger stay, so that the thread's longest messages find
    // room next time.
    size_t smallest = 0;
    for (size_t i = 0; i < kKeptBlocks; ++i) {
        if (kept.data[i] == nullptr) {
            smallest = i;
            break;
        }
        if (kept.capacity[i] < kept.capacity[smallest]) {
            smallest = i;
        }
    }
    if (kept.data[smallest] != nullptr) {
        if (kept.capacity[smallest] >= capacity) {
            std::free(data);
            return;
        }
        std::free(kept.data[smallest]);
    }
    poison(data, capacity);
    kept.data[smallest] = data;
    kept.capacity[smallest] = capacity;
}

}  // namespace details

using details::alignUp8;
using details::FlatObject;
using details::loadField;
using details::storeField;

namespace {

// Rounds up to a multiple of 4: 5 becomes 8, while 4 and 0 stay as they are.
constexpr size_t pad4(size_t n) {
    return (n + 3) & ~size_t{3};
}

}  // namespace

void Parcel::NativeHandleDeleter::operator()(native_handle_t* handle) const {
    // The descriptors belong to the parcel's descriptor list, closed with it.
    native_handle_delete(handle);
}

// The two pointers refer to storage inside the object itself, so a memberwise copy would still
// point into the source parcel.
Parcel::Parcel() : mData(mInlineData), mObjects(mInlineObjects) {}

Parcel::~Parcel() = default;

// The shared exit for writes that are too large, including sums that overflow size_t. Its status
// differs from the NO_MEMORY of a failed allocation, so callers can tell the two apart.
status_t Parcel::sizeLimitExceeded() const {
    ALOGE("Parcel: write refused, the transaction would exceed its size limit of %zu bytes",
          mSizeLimit);
    return FAILED_TRANSACTION;
}

bool Parcel::grow(size_t dataCapacity, size_t objectsCapacity) {
    // One block: the data, then the record offsets at the next 8-aligned
    // byte. Without zeroing: mDataSize and mObjectsCount say how much is
    // written. The old block is given back once both are copied out.
    dataCapacity = alignUp8(dataCapacity);
    size_t bytes;
    if (__builtin_mul_overflow(objectsCapacity, sizeof(uint64_t), &bytes) ||
        __builtin_add_overflow(bytes, dataCapacity, &bytes)) {
        return false;
    }
    details::KeptBlock grown;
    if (!grown.allocate(bytes)) {
        return false;
    }
    if (mDataSize != 0) {
        std::memcpy(grown.get(), mData, mDataSize);
    }
    if (mObjectsCount != 0) {
        std::memcpy(grown.get() + dataCapacity, mObjects, sizeof(uint64_t) * mObjectsCount);
    }
    mWrittenData = std::move(grown);
    mWrittenCapacity = dataCapacity;
    mObjectsCapacity = objectsCapacity;
    mData = mWrittenData.get();
    mObjects = reinterpret_cast<const uint64_t*>(mData + dataCapacity);
    return true;
}

inline bool Parcel::fits(size_t bytes, size_t objects, size_t bufferBytes) const {
    const size_t offset = mDataSize;
    // Against the size limit: what the transaction would need past what is
    // written. The data and the offsets are the parcel's own memory, far
    // from overflowing; only a buffer's length is the caller's, so it is
    // compared, not added. Every write adds data, so a parcel already past
    // its limit (lowered under it) has nothing left and refuses them all.
    const size_t needed = alignUp8(offset + bytes) - offset + sizeof(uint64_t) * objects;
    return needed <= mSizeLeft && mSizeLeft - needed >= bufferBytes &&
           mWrittenCapacity - offset >= bytes && mObjectsCapacity - mObjectsCount >= objects;
}

// Out of line, so that the writers' common path stays without calls.
__attribute__((noinline)) status_t Parcel::makeRoom(size_t bytes, size_t objects,
                                                    size_t bufferBytes) {
    const size_t offset = mDataSize;
    const size_t needed = alignUp8(offset + bytes) - offset + sizeof(uint64_t) * objects;
    if (needed > mSizeLeft || mSizeLeft - needed < bufferBytes) {
        return sizeLimitExceeded();
    }
    // Grown by doubling, so that most appends only move the end.
    const bool dataFits = mWrittenCapacity - offset >= bytes;
    const bool objectsFit = mObjectsCapacity - mObjectsCount >= objects;
    if ((!dataFits || !objectsFit) &&
        !grow(dataFits ? mWrittenCapacity : std::max(offset + bytes, 2 * mWrittenCapacity),
              objectsFit ? mObjectsCapacity
                         : std::max(mObjectsCount + objects, 2 * mObjectsCapacity))) {
        return NO_MEMORY;
    }
    return OK;
}

inline uint8_t* Parcel::append(size_t bytes, size_t objects, size_t bufferBytes) {
    uint8_t* out = mData + mDataSize;
    mDataSize += bytes;
    mSizeLeft -= bytes + sizeof(uint64_t) * objects + bufferBytes;
    return out;
}

void Parcel::reserveBuffers(size_t count) {
    if (mReceived.get() != nullptr) {
        return;
    }
    // No more than the size limit lets a parcel hold: the count is only a
    // hint and must not make a writer allocate what no write could use.
    count = std::min(count, mSizeLimit / (sizeof(FlatObject) + sizeof(uint64_t)));
    // With room for a scalar and the alignment before the first record (a
    // reply's status); records are multiples of 8 bytes, so no gaps follow.
    const size_t data = alignUp8(mDataSize) + sizeof(uint64_t) + count * sizeof(FlatObject);
    const size_t objects = mObjectsCount + count;
    // A failed reservation is no error: the write that needs the room
    // reports it.
    if (data > mWrittenCapacity || objects > mObjectsCapacity) {
        (void)grow(std::max(data, mWrittenCapacity), std::max(objects, mObjectsCapacity));
    }
}

inline size_t Parcel::objectBytes(size_t trailingBytes) const {
    // With the gap that aligns the record.
    return alignUp8(mDataSize) - mDataSize + sizeof(FlatObject) + trailingBytes;
}

status_t Parcel::appendObject(const FlatObject& object, size_t trailingBytes, uint8_t** trailing) {
    if (!fits(objectBytes(trailingBytes), 1, 0)) {
        if (status_t err = makeRoom(objectBytes(trailingBytes), 1, 0); err != OK) {
            return err;
        }
    }
    uint8_t* record = placeObject(trailingBytes, 0, nullptr);
    std::memcpy(record, &object, sizeof(object));
    if (trailing != nullptr) {
        *trailing = record + sizeof(FlatObject);
    }
    return OK;
}

status_t Parcel::writeAligned(const void* value, size_t size) {
    if (status_t err = checkWritable(); err != OK) {
        return err;
    }
    if (!fits(size, 0, 0)) {
        return writeAlignedGrowing(value, size);
    }
    // Every scalar takes 4 or 8 bytes, so the value fills its slot.
    std::memcpy(append(size, 0, 0), value, size);
    return OK;
}

__attribute__((noinline)) status_t Parcel::writeAlignedGrowing(const void* value, size_t size) {
    if (status_t err = makeRoom(size, 0, 0); err != OK) {
        return err;
    }
    return writeAligned(value, size);
}

inline size_t Parcel::plainEnd(size_t begin) const {
    // Records are sorted and disjoint. Reads mostly go in order, so `begin`
    // usually lies between the last record read and the next one.
    size_t next = mNextObject;
    if (next > mObjectsCount || (next != 0 && mObjects[next - 1] + sizeof(FlatObject) > begin) ||
        (next != mObjectsCount && mObjects[next] < begin)) {
        // Otherwise the first record that ends after `begin`.
        next = static_cast<size_t>(std::partition_point(mObjects, mObjects + mObjectsCount,
                                                        [begin](uint64_t offset) {
                                                            return offset + sizeof(FlatObject) <=
                                                                   begin;
                                                        }) -
                                   mObjects);
    }
    if (next == mObjectsCount) {
        return mDataSize;
    }
    // None when `begin` is inside that record.
    return std::max<size_t>(begin, mObjects[next]);
}

status_t Parcel::openPlainData(size_t bytes) const {
    if (mDataPos > mDataSize || mDataSize - mDataPos < bytes) {
        return NOT_ENOUGH_DATA;
    }
    const size_t end = plainEnd(mDataPos);
    if (end - mDataPos < bytes) {
        return BAD_VALUE;
    }
    mPlainEnd = end;
    return OK;
}

status_t Parcel::readAligned(void* value, size_t size) const {
    if (value == nullptr) {
        return BAD_VALUE;
    }
    const size_t slot = pad4(size);
    if (mPlainEnd - mDataPos < slot) {
        if (status_t err = openPlainData(slot); err != OK) {
            return err;
        }
    }
    std::memcpy(value, mData + mDataPos, size);
    mDataPos += slot;
    return OK;
}

status_t Parcel::writeInterfaceToken(const char* interface) {
    if (interface == nullptr) {
        return BAD_VALUE;
    }
    return writeByteString(interface, std::strlen(interface));
}

// Consumes the token and compares it with `interface`. A token that reads correctly but differs
// still moves the cursor, and an unreadable one gives the same false. Lengths are compared first,
// so a shared prefix is not enough.
bool Parcel::enforceInterface(const char* interface) const {
    const char* token;
    size_t length;
    if (interface == nullptr || readByteString(&token, &length) != OK) {
        return false;
    }
    return length == std::strlen(interface) && std::memcmp(token, interface, length) == 0;
}

// Narrow integers take a full 32-bit slot, which keeps the stream in 4-byte steps. Signed ones are
// sign-extended, so -1 is stored as 0xFFFFFFFF and readInt8 gets -1 back by truncation.
status_t Parcel::writeInt8(int8_t value) {
    return writeInt32(value);
}
status_t Parcel::writeUint8(uint8_t value) {
    return writeUint32(value);
}
status_t Parcel::writeInt16(int16_t value) {
    return writeInt32(value);
}
status_t Parcel::writeUint16(uint16_t value) {
    return writeUint32(value);
}
status_t Parcel::writeInt32(int32_t value) {
    return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeUint32(uint32_t value) {
    return writeAligned(&value, sizeof(value));
}
// Eight-byte values are not aligned to 8: after a single 32-bit value this one starts at offset 4.
// Reader and writer both go through memcpy, so that is no problem.
status_t Parcel::writeInt64(int64_t value) {
    return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeUint64(uint64_t value) {
    return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeFloat(float value) {
    return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeDouble(double value) {
    return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeBool(bool value) {
    return writeInt32(value ? 1 : 0);
}

namespace {

// A narrow value read from its 32-bit slot.
template <typename Slot, typename T>
[[nodiscard]] status_t readNarrow(const Parcel& parcel, status_t (Parcel::*read)(Slot*) const,
                                  T* out) {
    if (out == nullptr) {
        return BAD_VALUE;
    }
    Slot slot;
    status_t err = (parcel.*read)(&slot);
    if (err == OK) {
        *out = static_cast<T>(slot);
    }
    return err;
}

}  // namespace

status_t Parcel::readInt8(int8_t* out) const {
    return readNarrow(*this, &Parcel::readInt32, out);
}
status_t Parcel::readUint8(uint8_t* out) const {
    return readNarrow(*this, &Parcel::readUint32, out);
}
status_t Parcel::readInt16(int16_t* out) const {
    return readNarrow(*this, &Parcel::readInt32, out);
}
status_t Parcel::readUint16(uint16_t* out) const {
    return readNarrow(*this, &Parcel::readUint32, out);
}
status_t Parcel::readInt32(int32_t* out) const {
    return readAligned(out, sizeof(*out));
}
status_t Parcel::readUint32(uint32_t* out) const {
    return readAligned(out, sizeof(*out));
}
status_t Parcel::readInt64(int64_t* out) const {
    return readAligned(out, sizeof(*out));
}
status_t Parcel::readUint64(uint64_t* out) const {
    return readAligned(out, sizeof(*out));
}
status_t Parcel::readFloat(float* out) const {
    return readAligned(out, sizeof(*out));
}
status_t Parcel::readDouble(double* out) const {
    return readAligned(out, sizeof(*out));
}
// Any nonzero slot counts as true, although writeBool stores only 0 or 1.
status_t Parcel::readBool(bool* out) const {
    if (out == nullptr) {
        return BAD_VALUE;
    }
    int32_t slot;
    status_t err = readInt32(&slot);
    if (err == OK) {
        *out = slot != 0;
    }
    return err;
}

status_t Parcel::writeByteString(const char* data, size_t length) {
    if ((data == nullptr && length != 0) || length > UINT32_MAX) {
        return BAD_VALUE;
    }
    if (status_t err = checkWritable(); err != OK) {
        return err;
    }
    size_t bytes = pad4(sizeof(uint32_t) + length + 1);
    if (!fits(bytes, 0, 0)) {
        if (status_t err = makeRoom(bytes, 0, 0); err != OK) {
            return err;
        }
    }
    uint8_t* out = append(bytes, 0, 0);
    uint32_t length32 = static_cast<uint32_t>(length);
    std::memcpy(out, &length32, sizeof(length32));
    if (length != 0) {
        std::memcpy(out + sizeof(length32), data, length);
    }
    // The terminating NUL and the padding.
    std::memset(out + sizeof(length32) + length, 0, bytes - sizeof(length32) - length);
    return OK;
}

status_t Parcel::readByteString(const char** out, size_t* length) const {
    if (out == nullptr || length == nullptr) {
        return BAD_VALUE;
    }
    if (mDataPos > mDataSize || mDataSize - mDataPos < sizeof(uint32_t)) {
        return NOT_ENOUGH_DATA;
    }
    uint32_t length32;
    std::memcpy(&length32, mData + mDataPos, sizeof(length32));
    size_t bytes = pad4(sizeof(uint32_t) + size_t{length32} + 1);
    if (mPlainEnd - mDataPos < bytes) {
        if (status_t err = openPlainData(bytes); err != OK) {
            return err;
        }
    }
    const uint8_t* chars = mData + mDataPos + sizeof(uint32_t);
    if (chars[length32] != '\0') {
        return BAD_VALUE;
    }
    *out = reinterpret_cast<const char*>(chars);
    *length = length32;
    mDataPos += bytes;
    return OK;
}

__attribute__((noinline)) status_t Parcel::writeBufferGrowing(const void* buffer, size_t length,
                                                              size_t* handle, bool embedded,
                                                              size_t parentHandle,
                                                              size_t parentOffset) {
    // The checks before the room are made again: cheaper than keeping
    // their results across the call, on the path that rarely runs.
    const size_t bufferBytes = buffer != nullptr ? alignUp8(length) : 0;
    if (status_t err = makeRoom(objectBytes(0), 1, bufferBytes); err != OK) {
        return err;
    }
    return writeBufferObject(buffer, length, handle, embedded, parentHandle, parentOffset);
}

bool Parcel::runFitsParent(size_t count, size_t parentHandle, size_t firstOffset,
                           size_t stride) const {
    if (mReceived.get() != nullptr || parentHandle >= mObjectsCount || firstOffset % 8 != 0 ||
        stride % 8 != 0) {
        return false;
    }
    // The slots only go up, so the last one fitting means that all do.
    size_t last;
    if (__builtin_mul_overflow(count - 1, stride, &last) ||
        __builtin_add_overflow(last, firstOffset, &last)) {
        return false;
    }
    const uint8_t* parent = mData + mObjects[parentHandle];
    const auto parentLength = loadField<uint64_t>(parent, offsetof(FlatObject, length));
    return loadField<uint32_t>(parent, offsetof(FlatObject, type)) == details::kObjectBuffer &&
           last <= parentLength && parentLength - last >= sizeof(uint64_t);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (status_t err = checkWritable(); err != OK) {
        return err;
    }
    FlatObject object{};
    object.type = details::kObjectBinder;
    if (binder == nullptr) {
        object.flags = details::kFlagNull;
        return appendObject(object, 0, nullptr);
    }
    // Room is reserved before the record is written, so the push_back that follows it needs no
    // allocation and cannot leave a record without its binder.
    mBinders.reserve(mBinders.size() + 1);
    // The record holds the binder's index in mBinders, not an address; readBinder looks it up
    // there. The first binder gets index 0, which is why null is marked by a flag and not by a
    // zero pointer.
    object.pointer = mBinders.size();
    status_t err = appendObject(object, 0, nullptr);
    if (err == OK) {
        mBinders.push_back(binder);
        mHasReferences = true;
    }
    return err;
}

status_t Parcel::readBinder(bool nullable, sp<IBinder>* out) const {
    if (out == nullptr) {
        return BAD_VALUE;
    }
    const uint8_t* record;
    size_t index;
    size_t offset;
    if (status_t err = readObject(details::kObjectBinder, &record, &index, &offset); err != OK) {
        return err;
    }
    FlatObject object;
    std::memcpy(&object, record, sizeof(object));
    if ((object.flags & details::kFlagNull) != 0) {
        if (!nullable) {
            return UNEXPECTED_NULL;
        }
        *out = nullptr;
    } else if (object.pointer < mBinders.size()) {
        *out = mBinders[object.pointer];
    } else {
        return BAD_VALUE;
    }
    readPast(offset + sizeof(FlatObject));
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* out) const {
    return readBinder(false, out);
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* out) const {
    return readBinder(true, out);
}

// Stores the handle's address and copies its ints behind the record. Descriptors are not
// duplicated, so the handle must stay alive and open while the parcel refers to it.
status_t Parcel::writeNativeHandleNoDup(const native_handle_t* handle) {
    if (status_t err = checkWritable(); err != OK) {
        return err;
    }
    FlatObject object{};
    object.type = details::kObjectHandle;
    if (handle == nullptr) {
        object.flags = details::kFlagNull;
        return appendObject(object, 0, nullptr);
    }
    if (handle->numFds < 0 || handle->numInts < 0 ||
        static_cast<size_t>(handle->numFds) > details::kMaxHandleFds ||
        static_cast<size_t>(handle->numInts) > details::kMaxHandleInts) {
        return BAD_VALUE;
    }
    object.pointer = reinterpret_cast<uintptr_t>(handle);
    // For a handle record the generic fields carry other meanings: length is the number of
    // descriptors and parent the number of ints.
    object.length = static_cast<uint64_t>(handle->numFds);
    object.parent = static_cast<uint64_t>(handle->numInts);
    size_t intBytes = sizeof(int) * static_cast<size_t>(handle->numInts);
    uint8_t* ints;
    if (status_t err = appendObject(object, intBytes, &ints); err != OK) {
        return err;
    }
    mHasReferences = true;
    if (intBytes != 0) {
        // A native handle keeps its descriptors first and its ints after them. With 2 descriptors
        // and 3 ints, 12 bytes are copied from data + 2.
        std::memcpy(ints, handle->data + handle->numFds, intBytes);
    }
    return OK;
}

status_t Parcel::readNullableNativeHandleNoDup(const native_handle_t** out) const {
    if (out == nullptr) {
        return BAD_VALUE;
    }
    const uint8_t* record;
    size_t index;
    size_t offset;
    if (status_t err = readObject(details::kObjectHandle, &record, &index, &offset); err != OK) {
        return err;
    }
    FlatObject object;
    std::memcpy(&object, record, sizeof(object));
    size_t end = offset + sizeof(FlatObject);
    if ((object.flags & details::kFlagNull) != 0) {
        *out = nullptr;
        readPast(end);
        return OK;
    }
    if (object.length > details::kMaxHandleFds || object.parent > details::kMaxHandleInts) {
        return BAD_VALUE;
    }
    size_t numFds = object.length;
    size_t numInts = object.parent;
    size_t intBytes = sizeof(int) * numInts;
    if (mDataSize - end < intBytes) {
        return NOT_ENOUGH_DATA;
    }
    if (plainEnd(end) - end < intBytes) {
        return BAD_VALUE;
    }
    if (mReceived.get() == nullptr) {
        *out = reinterpret_cast<const native_handle_t*>(object.pointer);
        readPast(end + intBytes);
        return OK;
    }
    size_t firstFd = object.pointer;
    if (firstFd > mFds.size() || mFds.size() - firstFd < numFds) {
        return BAD_VALUE;
    }
    std::unique_ptr<native_handle_t, NativeHandleDeleter> handle(
            native_handle_create(static_cast<int>(numFds), static_cast<int>(numInts)));
    if (handle == nullptr) {
        return NO_MEMORY;
    }
    for (size_t i = 0; i < numFds; ++i) {
        handle->data[i] = mFds[firstFd + i].get();
    }
    if (intBytes != 0) {
        std::memcpy(handle->data + numFds, mData + end, intBytes);
    }
    *out = handle.get();
    mReadHandles.push_back(std::move(handle));
    readPast(end + intBytes);
    return OK;
}

size_t Parcel::dataSize() const {
    return mDataSize;
}

size_t Parcel::dataPosition() const {
    return mDataPos;
}

size_t Parcel::dataAvail() const {
    return mDataPos < mDataSize ? mDataSize - mDataPos : 0;
}

void Parcel::setDataPosition(size_t position) const {
    // Inside the plain data known, what follows it still is (a reader often
    // rewinds a parcel that nothing has read yet).
    if (position < mDataPos || position > mPlainEnd) {
        mPlainEnd = position;
    }
    mDataPos = position;
}

size_t Parcel::objectsCount() const {
    return mObjectsCount;
}

void Parcel::setSizeLimit(size_t bytes) {
    mSizeLimit = bytes;
    const size_t used = mDataSize + sizeof(uint64_t) * mObjectsCount + mBuffersSize;
    mSizeLeft = bytes > used ? bytes - used : 0;
}

size_t Parcel::sizeLimit() const {
    return mSizeLimit;
}

namespace {

// Empties `v` and gives its memory back; nothing to do for one that never
// held any, as with the fresh parcel every received message is decoded into.
template <typename V>
void release(V* v) {
    // Swapping with an empty temporary frees the storage, whereas clear() would keep the capacity.
    if (v->capacity() != 0) {
        V().swap(*v);
    }
}

}  // namespace

void Parcel::freeData() {
    release(&mReadHandles);
    release(&mFds);
    release(&mBinders);
    mWrittenData.reset();
    mWrittenCapacity = kInlineData;
    mObjectsCapacity = kInlineObjects;
    mReceived.reset();
    mData = mInlineData;
    mDataSize = 0;
    mObjects = mInlineObjects;
    mObjectsCount = 0;
    mDataPos = 0;
    mPlainEnd = 0;
    mNextObject = 0;
    mBuffersSize = 0;
    mSizeLeft = mSizeLimit;
    mSentBuffers = 0;
    mGatherableBytes = 0;
    mHasReferences = false;
}

}  // namespace hardware
}  // namespace android

#define LOG_TAG "hidl"

#include <hidl/HidlSupport.h>
#include <log/log.h>

#include <cstddef>
#include <cstring>

namespace android {
namespace hardware {

namespace details {

void logAlwaysFatal(const char* message) {
    LOG_ALWAYS_FATAL("%s", message);
}

}  // namespace details

namespace {

// What an empty string points at, so c_str() is never null.
const char kEmptyString[] = "";

// The size field has 32 bits: 4294967295 still passes, and one more is fatal rather than being cut
// down to 0.
uint32_t checkedStringSize(size_t size) {
    if (size > UINT32_MAX) {
        details::logAlwaysFatal("hidl_string size overflow");
    }
    return static_cast<uint32_t>(size);
}

}  // namespace

hidl_string::hidl_string() : mBuffer(kEmptyString), mSize(0), mOwnsBuffer(false) {
    // Here, where the member is in reach.
    static_assert(offsetof(hidl_string, mBuffer) == kOffsetOfBuffer, "hidl_string layout");
}

hidl_string::~hidl_string() {
    clear();
}

// Delegates first because copyFrom calls clear(), which must find valid fields. A null pointer
// just leaves the string empty.
hidl_string::hidl_string(const char* s) : hidl_string() {
    if (s != nullptr) {
        copyFrom(s, std::strlen(s));
    }
}

hidl_string::hidl_string(const char* s, size_t length) : hidl_string() {
    copyFrom(s, length);
}

hidl_string::hidl_string(const std::string& s) : hidl_string() {
    copyFrom(s.data(), s.size());
}

hidl_string::hidl_string(const hidl_string& other) : hidl_string() {
    copyFrom(other.mBuffer, other.mSize);
}

hidl_string::hidl_string(hidl_string&& other) noexcept : hidl_string() {
    moveFrom(std::move(other));
}

hidl_string& hidl_string::operator=(const hidl_string& other) {
    if (this != &other) {
        copyFrom(other.mBuffer, other.mSize);
    }
    return *this;
}

hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
    // Needed for correctness: moveFrom releases the target's characters first, so moving a string
    // onto itself would lose them.
    if (this != &other) {
        moveFrom(std::move(other));
    }
    return *this;
}

hidl_string& hidl_string::operator=(const char* s) {
    if (s == nullptr) {
        clear();
    } else {
        copyFrom(s, std::strlen(s));
    }
    return *this;
}

hidl_string& hidl_string::operator=(const std::string& s) {
    copyFrom(s.data(), s.size());
    return *this;
}

void hidl_string::clear() {
    if (mOwnsBuffer) {
        delete[] mBuffer;
    }
    mBuffer = kEmptyString;
    mSize = 0;
    mOwnsBuffer = false;
}

// Borrows the characters: the caller keeps them alive and unchanged while the string refers to
// them. They must not lie in this string's own buffer, since clear() runs before the pointer is
// taken. Null with size 0 gives an empty string.
void hidl_string::setToExternal(const char* data, size_t size) {
    uint32_t size32 = checkedStringSize(size);
    LOG_ALWAYS_FATAL_IF(data == nullptr && size != 0,
                        "hidl_string::setToExternal: null data with size %zu", size);
    clear();
    if (data != nullptr) {
        mBuffer = data;
        mSize = size32;
    }
}

// Takes `size` characters, NULs among them included, and adds a final NUL that the size does not
// count. Five characters need six bytes; the addition is done in size_t so that the largest 32-bit
// size does not wrap to 0. Even an empty copy owns its one byte.
void hidl_string::copyFrom(const char* data, size_t size) {
    uint32_t size32 = checkedStringSize(size);
    LOG_ALWAYS_FATAL_IF(data == nullptr && size != 0, "hidl_string: null characters with size %zu",
                        size);
    // Copy before releasing: `data` may point into this string.
    char* copy = new char[size32 + size_t{1}];
    // `data` may be null when the size is 0, and memcpy must not be given a null pointer.
    if (size32 != 0) {
        std::memcpy(copy, data, size32);
    }
    copy[size32] = '\0';
    clear();
    mBuffer = copy;
    mSize = size32;
    mOwnsBuffer = true;
}

// The ownership flag moves along, so a borrowed string stays borrowed. `other` must be a different
// string and ends up empty, which keeps its destructor from freeing the buffer.
void hidl_string::moveFrom(hidl_string&& other) {
    clear();
    mBuffer = other.mBuffer;
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    other.mBuffer = kEmptyString;
    other.mSize = 0;
    other.mOwnsBuffer = false;
}

namespace {

// Compares bytes over the shorter length, then lets the shorter string come first: "ab" and "abc"
// agree on two bytes, so the result is -1. Lengths are explicit, so an embedded NUL does not end
// the comparison.
int compareChars(const char* a, size_t aSize, const char* b, size_t bSize) {
    int order = std::memcmp(a, b, std::min(aSize, bSize));
    if (order != 0) {
        return order;
    }
    return aSize < bSize ? -1 : (aSize > bSize ? 1 : 0);
}

}  // namespace

bool operator==(const hidl_string& a, const hidl_string& b) {
    return compareChars(a.c_str(), a.size(), b.c_str(), b.size()) == 0;
}
bool operator!=(const hidl_string& a, const hidl_string& b) {
    return !(a == b);
}
bool operator<(const hidl_string& a, const hidl_string& b) {
    return compareChars(a.c_str(), a.size(), b.c_str(), b.size()) < 0;
}
bool operator==(const hidl_string& a, const char* b) {
    // A null pointer equals no string, not even an empty one.
    return b != nullptr && compareChars(a.c_str(), a.size(), b, std::strlen(b)) == 0;
}
bool operator!=(const hidl_string& a, const char* b) {
    return !(a == b);
}
bool operator==(const char* a, const hidl_string& b) {
    return b == a;
}
bool operator!=(const char* a, const hidl_string& b) {
    return !(b == a);
}
bool operator==(const hidl_string& a, const std::string& b) {
    return compareChars(a.c_str(), a.size(), b.data(), b.size()) == 0;
}
bool operator!=(const hidl_string& a, const std::string& b) {
    return !(a == b);
}

hidl_handle::hidl_handle() : mHandle(nullptr), mOwnsHandle(false) {}

hidl_handle::~hidl_handle() {
    freeHandle();
}

hidl_handle::hidl_handle(const native_handle_t* handle) : mHandle(handle), mOwnsHandle(false) {}

hidl_handle::hidl_handle(const hidl_handle& other) : hidl_handle() {
    *this = other;
}

hidl_handle::hidl_handle(hidl_handle&& other) noexcept : hidl_handle() {
    *this = std::move(other);
}

// Cloning duplicates the descriptors, so the copy can close its own without touching the source's.
// A null handle is copied as null, and freeHandle skips it despite the ownership flag.
hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
    if (this == &other) {
        return *this;
    }
    native_handle_t* clone = nullptr;
    if (other.mHandle != nullptr) {
        clone = native_handle_clone(other.mHandle);
        if (clone == nullptr) {
            details::logAlwaysFatal("hidl_handle: the native handle could not be cloned");
        }
    }
    setTo(clone, true);
    return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
    // Without this check a self-move would close the handle and then take the emptied fields.
    if (this != &other) {
        freeHandle();
        mHandle = other.mHandle;
        mOwnsHandle = other.mOwnsHandle;
        other.mHandle = nullptr;
        other.mOwnsHandle = false;
    }
    return *this;
}

hidl_handle& hidl_handle::operator=(const native_handle_t* handle) {
    // The cast just fits setTo's parameter; a handle that is not owned is neither closed nor
    // deleted here.
    setTo(const_cast<native_handle_t*>(handle), false);
    return *this;
}

void hidl_handle::setTo(native_handle_t* handle, bool shouldOwn) {
    // Setting the same handle again changes just who owns it. Freeing it first would store a
    // pointer to a deleted handle.
    if (handle != mHandle) {
        freeHandle();
    }
    mHandle = handle;
    mOwnsHandle = shouldOwn;
}

void hidl_handle::freeHandle() {
    if (mOwnsHandle && mHandle != nullptr) {
        native_handle_t* handle = const_cast<native_handle_t*>(mHandle);
        // Closing comes first because the descriptors are listed in the memory that the delete
        // releases.
        native_handle_close(handle);
        native_handle_delete(handle);
    }
    mHandle = nullptr;
    mOwnsHandle = false;
}

}  // namespace hardware
}  // namespace android

#pragma once

#include <cutils/native_handle.h>
#include <utils/RefBase.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

namespace details {
// Ends the process with `message` through the fatal log; never returns.
[[noreturn]] void logAlwaysFatal(const char* message);
}  // namespace details

// A string that travels as raw memory: data pointer at offset 0, 32-bit
// length at offset 8. The characters may contain NULs (the size counts) and
// are always followed by a NUL. Either owns its characters or refers to
// memory it does not own (setToExternal, or a string read from a parcel).
class hidl_string {
  public:
    hidl_string();
    ~hidl_string();
    hidl_string(const char* s);  // NOLINT: implicit like std::string
    hidl_string(const char* s, size_t length);
    hidl_string(const std::string& s);  // NOLINT
    hidl_string(const hidl_string& other);
    hidl_string(hidl_string&& other) noexcept;
    hidl_string& operator=(const hidl_string& other);
    hidl_string& operator=(hidl_string&& other) noexcept;
    hidl_string& operator=(const char* s);
    hidl_string& operator=(const std::string& s);

    const char* c_str() const { return mBuffer; }
    size_t size() const { return mSize; }
    size_t length() const { return mSize; }
    bool empty() const { return mSize == 0; }
    operator std::string() const { return std::string(mBuffer, mSize); }  // NOLINT

    void clear();
    // Refers to `data` (which must stay valid and be followed by a NUL at
    // data[size]) without owning it.
    void setToExternal(const char* data, size_t size);

    // Offset of the data pointer inside the object (a constant, so that
    // the writers of embedded strings fold it into their offsets).
    static constexpr size_t kOffsetOfBuffer = 0;

  private:
    void copyFrom(const char* data, size_t size);
    void moveFrom(hidl_string&& other);

    const char* mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    // The object travels as it is in memory: its padding is zero, never
    // whatever the memory held before.
    [[maybe_unused]] uint8_t mPadding[3] = {};
};

bool operator==(const hidl_string& a, const hidl_string& b);
bool operator!=(const hidl_string& a, const hidl_string& b);
bool operator<(const hidl_string& a, const hidl_string& b);
bool operator==(const hidl_string& a, const char* b);
bool operator!=(const hidl_string& a, const char* b);
bool operator==(const char* a, const hidl_string& b);
bool operator!=(const char* a, const hidl_string& b);
bool operator==(const hidl_string& a, const std::string& b);
bool operator!=(const hidl_string& a, const std::string& b);

// A vector that travels as raw memory: data pointer at offset 0, 32-bit
// element count at offset 8. Owns its buffer, or refers to one it does not
// own (setToExternal, or a vector read from a parcel).
template <typename T>
class hidl_vec {
  public:
    using value_type = T;

    hidl_vec() : mBuffer(nullptr), mSize(0), mOwnsBuffer(true) {}
    explicit hidl_vec(size_t size) : hidl_vec() { resize(size); }
    hidl_vec(std::initializer_list<T> list) : hidl_vec() {
        assign(list.begin(), list.end(), list.size());
    }
    hidl_vec(const std::vector<T>& v) : hidl_vec() {  // NOLINT
        assign(v.begin(), v.end(), v.size());
    }
    template <typename Iter>
    hidl_vec(Iter begin, Iter end) : hidl_vec() {
        assign(begin, end, static_cast<size_t>(std::distance(begin, end)));
    }
    hidl_vec(const hidl_vec& other) : hidl_vec() { *this = other; }
    hidl_vec(hidl_vec&& other) noexcept : hidl_vec() { *this = std::move(other); }
    ~hidl_vec() { clear(); }

    hidl_vec& operator=(const hidl_vec& other) {
        if (this != &other) {
            assign(other.begin(), other.end(), other.size());
        }
        return *this;
    }
    hidl_vec& operator=(hidl_vec&& other) noexcept {
        if (this != &other) {
            clear();
            mBuffer = other.mBuffer;
            mSize = other.mSize;
            mOwnsBuffer = other.mOwnsBuffer;
            other.mBuffer = nullptr;
            other.mSize = 0;
            other.mOwnsBuffer = true;
        }
        return *this;
    }
    hidl_vec& operator=(const std::vector<T>& v) {
        assign(v.begin(), v.end(), v.size());
        return *this;
    }

    // Refers to `data` without owning it, unless shouldOwn (then `data` must
    // come from new T[]).
    // The size is checked before anything changes: a vector is never left
    // holding a buffer it does not own while flagged as its owner.
    void setToExternal(T* data, size_t size, bool shouldOwn = false) {
        const uint32_t checked = checkedSize(size);
        clear();
        mBuffer = data;
        mSize = checked;
        mOwnsBuffer = shouldOwn;
    }

    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T& operator[](size_t index) { return mBuffer[index]; }
    const T& operator[](size_t index) const { return mBuffer[index]; }
    T* begin() { return mBuffer; }
    T* end() { return mBuffer + mSize; }
    const T* begin() const { return mBuffer; }
    const T* end() const { return mBuffer + mSize; }

    void resize(size_t size) {
        uint32_t newSize = checkedSize(size);
        T* newBuffer = newSize ? new T[newSize]() : nullptr;
        std::move(mBuffer, mBuffer + std::min(mSize, newSize), newBuffer);
        clear();
        mBuffer = newBuffer;
        mSize = newSize;
        mOwnsBuffer = true;
    }
    void clear() {
        if (mOwnsBuffer) {
            delete[] mBuffer;
        }
        mBuffer = nullptr;
        mSize = 0;
        mOwnsBuffer = true;
    }
    // Hands the buffer to the caller (who then frees it with delete[]).
    T* releaseData() {
        if (!mOwnsBuffer && mSize > 0) {
            resize(mSize);
        }
        T* out = mBuffer;
        mBuffer = nullptr;
        mSize = 0;
        mOwnsBuffer = true;
        return out;
    }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

    bool operator==(const hidl_vec& other) const {
        return mSize == other.mSize && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const hidl_vec& other) const { return !(*this == other); }

    static const size_t kOffsetOfBuffer = 0;

  private:
    static uint32_t checkedSize(size_t size) {
        if (size > UINT32_MAX) {
            details::logAlwaysFatal("hidl_vec can't hold more than 2^32 elements.");
        }
        return static_cast<uint32_t>(size);
    }
    template <typename Iter>
    void assign(Iter first, Iter last, size_t count) {
        uint32_t newSize = checkedSize(count);
        T* newBuffer = newSize ? new T[newSize] : nullptr;
        std::copy(first, last, newBuffer);
        clear();
        mBuffer = newBuffer;
        mSize = newSize;
        mOwnsBuffer = true;
    }

    T* mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    [[maybe_unused]] uint8_t mPadding[3] = {};  // zero on the wire, as hidl_string's
};

// A fixed-size array of plain elements.
template <typename T, size_t SIZE>
class hidl_array {
  public:
    hidl_array() = default;
    explicit hidl_array(const T* source) { std::copy(source, source + SIZE, mBuffer); }

    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T& operator[](size_t index) { return mBuffer[index]; }
    const T& operator[](size_t index) const { return mBuffer[index]; }
    static constexpr size_t size() { return SIZE; }

    bool operator==(const hidl_array& other) const {
        return std::equal(mBuffer, mBuffer + SIZE, other.mBuffer);
    }
    bool operator!=(const hidl_array& other) const { return !(*this == other); }

  private:
    T mBuffer[SIZE] = {};
};

// A native handle (file descriptors): pointer at offset 0. Owns the handle
// (closing and freeing it) or refers to one it does not own. A copy clones
// the handle, duplicating its descriptors.
class hidl_handle {
  public:
    hidl_handle();
    ~hidl_handle();
    hidl_handle(const native_handle_t* handle);  // NOLINT: refers, does not own
    hidl_handle(const hidl_handle& other);
    hidl_handle(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const hidl_handle& other);
    hidl_handle& operator=(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const native_handle_t* handle);

    void setTo(native_handle_t* handle, bool shouldOwn = false);
    const native_handle_t* getNativeHandle() const { return mHandle; }
    operator const native_handle_t*() const { return mHandle; }  // NOLINT
    const native_handle_t* operator->() const { return mHandle; }

  private:
    void freeHandle();

    const native_handle_t* mHandle;
    bool mOwnsHandle;
};

static_assert(sizeof(hidl_string) == 16 && alignof(hidl_string) == 8, "hidl_string layout");
static_assert(sizeof(hidl_vec<uint8_t>) == 16 && alignof(hidl_vec<uint8_t>) == 8,
              "hidl_vec layout");
static_assert(sizeof(hidl_handle) == 16 && alignof(hidl_handle) == 8, "hidl_handle layout");

// Told when a service it was linked to dies.
struct hidl_death_recipient : virtual public RefBase {
    virtual void serviceDied(uint64_t cookie,
                             const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

namespace details {

// Events an instrumentation callback receives.
enum InstrumentationEvent {
    SERVER_API_ENTRY = 0,
    SERVER_API_EXIT = 1,
    CLIENT_API_ENTRY = 2,
    CLIENT_API_EXIT = 3,
    SYNC_CALLBACK_ENTRY = 4,
    SYNC_CALLBACK_EXIT = 5,
    ASYNC_CALLBACK_ENTRY = 6,
    ASYNC_CALLBACK_EXIT = 7,
    PASSTHROUGH_ENTRY = 8,
    PASSTHROUGH_EXIT = 9,
};

// (event, package, version, interface, method, addresses of the arguments)
using InstrumentationCallback = std::function<void(
        const InstrumentationEvent event, const char* package, const char* version,
        const char* interface, const char* method, std::vector<void*>* args)>;
using InstrumentationCallbacks = std::vector<InstrumentationCallback>;

// Instrumentation state of one proxy, stub or passthrough object: an enable
// flag and the callbacks that receive its events. Both come from the
// process-wide settings (below) when the object is made and on each
// configureInstrumentation.
class HidlInstrumentor {
  public:
    HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor();

    // Re-reads the process-wide settings into this object.
    void configureInstrumentation(bool log = true);

    bool isInstrumentationEnabled() const {
        return mEnableInstrumentation.load(std::memory_order_acquire);
    }
    // The callbacks as last configured. The list is never changed in place:
    // a reconfiguration publishes a new one, so a caller walking this one is
    // never disturbed.
    std::shared_ptr<const InstrumentationCallbacks> getInstrumentationCallbacks() const {
        return std::atomic_load_explicit(&mInstrumentationCallbacks, std::memory_order_acquire);
    }

  protected:
    const std::string mInstrumentationLibPackage;
    const std::string mInterfaceName;

  private:
    std::atomic<bool> mEnableInstrumentation{false};
    std::shared_ptr<const InstrumentationCallbacks> mInstrumentationCallbacks;
};

// Process-wide instrumentation settings. The flag starts from the
// NERIX_HAL_INSTRUMENTATION environment setting ("1" enables); callbacks are
// registered by the process (for example a tracing tool, or a test).
void setInstrumentationEnabled(bool enabled);
bool instrumentationEnabled();
// Adds a callback for objects whose package-with-version is `package`, or for
// every object when `package` is empty. Returns a token for removal.
uint64_t addInstrumentationCallback(const std::string& package, InstrumentationCallback cb);
void removeInstrumentationCallback(uint64_t token);

}  // namespace details

}  // namespace hardware
}  // namespace android

#pragma once

#include <stdint.h>

#include <cstddef>
#include <functional>
#include <utility>

#include <utils/StrongPointer.h>

namespace android {

// Base of every reference-counted object: holds a strong and a weak count.
// Use it as a virtual base so that a class may reach it through several
// paths. Objects with OBJECT_LIFETIME_STRONG die with their last strong
// reference, those with OBJECT_LIFETIME_WEAK with their last weak one; an
// object that never had a strong reference is left to its owner to delete.
class RefBase {
  public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Like incStrong, but also revives an OBJECT_LIFETIME_WEAK object whose
    // strong count went back to zero.
    void forceIncStrong(const void* id) const;
    // Number of strong references (0 before the first one).
    int32_t getStrongCount() const;

    class weakref_type {
      public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference if the object is still alive (or may be
        // revived); never brings back an object whose last strong reference
        // is gone under OBJECT_LIFETIME_STRONG.
        bool attemptIncStrong(const void* id);
        int32_t getWeakCount() const;

      protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

  protected:
    RefBase();
    virtual ~RefBase();
    // A copy gets counts of its own; assignment leaves the counts alone.
    RefBase(const RefBase& other);
    RefBase& operator=(const RefBase& other);

    enum {
        OBJECT_LIFETIME_STRONG = 0x0000,
        OBJECT_LIFETIME_WEAK = 0x0001,
        OBJECT_LIFETIME_MASK = 0x0001,
    };
    void extendObjectLifetime(int32_t mode);

    enum {
        FIRST_INC_STRONG = 0x0001,
    };

    virtual void onFirstRef();
    virtual void onLastStrongRef(const void* id);
    // Asked (OBJECT_LIFETIME_WEAK only) whether a weak reference may take a
    // strong one while no strong reference exists.
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    virtual void onLastWeakRef(const void* id);

  private:
    class weakref_impl;
    friend class weakref_type;

    weakref_impl* const mRefs;
};

// Weak (non-owning) reference; promote() yields a strong one while the
// object lives.
template <typename T>
class wp {
  public:
    typedef typename RefBase::weakref_type weakref_type;

    wp() noexcept : m_ptr(nullptr), m_refs(nullptr) {}
    wp(T* other);  // NOLINT(google-explicit-constructor)
    wp(const wp<T>& other);
    wp(wp<T>&& other) noexcept;
    wp(const sp<T>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(U* other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(const sp<U>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(const wp<U>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    wp(wp<U>&& other) noexcept;  // NOLINT(google-explicit-constructor)

    ~wp();

    wp& operator=(T* other);
    wp& operator=(const wp<T>& other);
    wp& operator=(wp<T>&& other) noexcept;
    wp& operator=(const sp<T>& other);
    template <typename U>
    wp& operator=(U* other);
    template <typename U>
    wp& operator=(const wp<U>& other);
    template <typename U>
    wp& operator=(wp<U>&& other) noexcept;
    template <typename U>
    wp& operator=(const sp<U>& other);

    sp<T> promote() const;
    void clear();

    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    // Equal when both the object pointer and the counts block match.
    template <typename U>
    bool operator==(const wp<U>& o) const {
        return m_refs == o.m_refs && m_ptr == o.m_ptr;
    }
    template <typename U>
    bool operator!=(const wp<U>& o) const {
        return !(*this == o);
    }
    // Orders by counts block, then pointer: usable as a map key.
    template <typename U>
    bool operator<(const wp<U>& o) const {
        if (m_refs != o.m_refs) {
            return std::less<>()(m_refs, o.m_refs);
        }
        return std::less<>()(m_ptr, o.m_ptr);
    }
    template <typename U>
    bool operator==(const sp<U>& o) const {
        return m_ptr == o.get();
    }
    template <typename U>
    bool operator!=(const sp<U>& o) const {
        return m_ptr != o.get();
    }
    template <typename U>
    bool operator==(U* o) const {
        return m_ptr == o;
    }
    template <typename U>
    bool operator!=(U* o) const {
        return m_ptr != o;
    }

  private:
    template <typename Y>
    friend class wp;

    void set(T* ptr, weakref_type* refs) {
        weakref_type* old = m_refs;
        m_ptr = ptr;
        m_refs = refs;
        if (old) {
            old->decWeak(this);
        }
    }

    T* m_ptr;
    weakref_type* m_refs;
};

template <typename T>
wp<T>::wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}

template <typename T>
wp<T>::wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs) {
        m_refs->incWeak(this);
    }
}

template <typename T>
wp<T>::wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    other.m_ptr = nullptr;
    other.m_refs = nullptr;
}

template <typename T>
wp<T>::wp(const sp<T>& other)
    : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}

template <typename T>
template <typename U>
wp<T>::wp(U* other) : m_ptr(other), m_refs(other ? m_ptr->createWeak(this) : nullptr) {}

template <typename T>
template <typename U>
wp<T>::wp(const sp<U>& other)
    : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}

template <typename T>
template <typename U>
wp<T>::wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_refs) {
        m_refs->incWeak(this);
    }
}

template <typename T>
template <typename U>
wp<T>::wp(wp<U>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    other.m_ptr = nullptr;
    other.m_refs = nullptr;
}

template <typename T>
wp<T>::~wp() {
    if (m_refs) {
        m_refs->decWeak(this);
    }
}

template <typename T>
wp<T>& wp<T>::operator=(T* other) {
    set(other, other ? other->createWeak(this) : nullptr);
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(const wp<T>& other) {
    if (other.m_refs) {
        other.m_refs->incWeak(this);
    }
    set(other.m_ptr, other.m_refs);
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(wp<T>&& other) noexcept {
    if (this != &other) {
        set(std::exchange(other.m_ptr, nullptr), std::exchange(other.m_refs, nullptr));
    }
    return *this;
}

template <typename T>
wp<T>& wp<T>::operator=(const sp<T>& other) {
    T* ptr = other.get();
    set(ptr, ptr ? ptr->createWeak(this) : nullptr);
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(U* other) {
    T* ptr = other;
    return *this = ptr;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(const wp<U>& other) {
    if (other.m_refs) {
        other.m_refs->incWeak(this);
    }
    set(other.m_ptr, other.m_refs);
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(wp<U>&& other) noexcept {
    T* ptr = std::exchange(other.m_ptr, nullptr);
    set(ptr, std::exchange(other.m_refs, nullptr));
    return *this;
}

template <typename T>
template <typename U>
wp<T>& wp<T>::operator=(const sp<U>& other) {
    T* ptr = other.get();
    set(ptr, ptr ? ptr->createWeak(this) : nullptr);
    return *this;
}

template <typename T>
sp<T> wp<T>::promote() const {
    sp<T> result;
    if (m_ptr && m_refs->attemptIncStrong(&result)) {
        result.set_pointer(m_ptr);
    }
    return result;
}

template <typename T>
void wp<T>::clear() {
    set(nullptr, nullptr);
}

template <typename T, typename U>
inline bool operator==(const sp<T>& s, const wp<U>& w) {
    return w == s;
}
template <typename T, typename U>
inline bool operator!=(const sp<T>& s, const wp<U>& w) {
    return w != s;
}

}  // namespace android

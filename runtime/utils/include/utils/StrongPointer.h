#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace android {

// Only declared, because RefBase.h, which defines it, itself includes this header.
template <typename T>
class wp;

namespace details {
// True when p lies within the calling thread's stack.
bool isOnCurrentStack(const void* p);
}  // namespace details

// Aborts: an sp was about to take ownership of a stack object.
[[noreturn]] void sp_report_stack_pointer();

// Strong (owning) reference to a reference-counted object (see RefBase).
template <typename T>
class sp {
  public:
    sp() noexcept : m_ptr(nullptr) {}
    sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}

    sp(T* other);  // NOLINT(google-explicit-constructor)
    sp(const sp<T>& other);
    sp(sp<T>&& other) noexcept;
    template <typename U>
    sp(U* other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    sp(const sp<U>& other);  // NOLINT(google-explicit-constructor)
    template <typename U>
    sp(sp<U>&& other) noexcept;  // NOLINT(google-explicit-constructor)

    ~sp();

    sp& operator=(T* other);
    sp& operator=(const sp<T>& other);
    sp& operator=(sp<T>&& other) noexcept;
    sp& operator=(std::nullptr_t) noexcept;
    template <typename U>
    sp& operator=(U* other);
    template <typename U>
    sp& operator=(const sp<U>& other);
    template <typename U>
    sp& operator=(sp<U>&& other) noexcept;

    // Allocates a T with new and takes the first strong reference.
    template <typename... Args>
    static sp<T> make(Args&&... args);

    // Takes a strong reference with forceIncStrong, dropping none.
    void force_set(T* other);

    void clear();

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    // Explicit, so that an sp works as a condition but does not turn silently into an integer.
    explicit operator bool() const { return m_ptr != nullptr; }

  private:
    // Converting copies and moves read or null m_ptr of an sp<U>, which is a different class.
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    // An object here is destroyed through its count, while a stack object is also destroyed at the
    // end of its scope, so it has to be refused before a reference is taken. Stacks of other
    // threads are not recognised.
    static void check_not_on_stack(const void* ptr) {
        if (details::isOnCurrentStack(ptr)) {
            sp_report_stack_pointer();
        }
    }
    // Adopts a reference that the caller already took (wp::promote).
    void set_pointer(T* ptr) { m_ptr = ptr; }

    // Null, or an object on which this sp holds one strong reference.
    T* m_ptr;
};

// The four that adopt a raw pointer are inlined into every caller. Out of
// line, GCC merges the identical copies made for different classes and then
// inlines the merged copy, which reads the object as the other class: a
// consumer's `sp<A> a = new A` then warns that the object, read as a larger
// B, lies partly outside A's allocation.
template <typename T>
__attribute__((always_inline)) inline sp<T>::sp(T* other) : m_ptr(other) {
    if (other) {
        check_not_on_stack(other);
        other->incStrong(this);
    }
}

template <typename T>
sp<T>::sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) {
        m_ptr->incStrong(this);
    }
}

// The reference changes hands without touching the count. Nulling the source keeps its destructor
// from releasing it again.
template <typename T>
sp<T>::sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) {
    other.m_ptr = nullptr;
}

template <typename T>
template <typename U>
__attribute__((always_inline)) inline sp<T>::sp(U* other) : m_ptr(other) {
    if (other) {
        check_not_on_stack(other);
        m_ptr->incStrong(this);
    }
}

template <typename T>
template <typename U>
sp<T>::sp(const sp<U>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) {
        m_ptr->incStrong(this);
    }
}

template <typename T>
template <typename U>
sp<T>::sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {
    other.m_ptr = nullptr;
}

template <typename T>
sp<T>::~sp() {
    if (m_ptr) {
        m_ptr->decStrong(this);
    }
}

template <typename T>
__attribute__((always_inline)) inline sp<T>& sp<T>::operator=(T* other) {
    if (other) {
        check_not_on_stack(other);
        other->incStrong(this);
    }
    T* old = std::exchange(m_ptr, other);
    if (old) {
        old->decStrong(this);
    }
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(const sp<T>& other) {
    // The pointer is read once up front, as other may be *this. Self-assignment at count 1 then
    // goes 1, 2, 1 and never touches 0.
    T* ptr = other.m_ptr;
    if (ptr) {
        ptr->incStrong(this);
    }
    T* old = std::exchange(m_ptr, ptr);
    if (old) {
        old->decStrong(this);
    }
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(sp<T>&& other) noexcept {
    // On self-move the inner exchange nulls m_ptr and the outer one puts the pointer back,
    // returning null as the old value, so nothing is released.
    T* old = std::exchange(m_ptr, std::exchange(other.m_ptr, nullptr));
    if (old) {
        old->decStrong(this);
    }
    return *this;
}

template <typename T>
sp<T>& sp<T>::operator=(std::nullptr_t) noexcept {
    clear();
    return *this;
}

template <typename T>
template <typename U>
__attribute__((always_inline)) inline sp<T>& sp<T>::operator=(U* other) {
    T* ptr = other;
    return *this = ptr;
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(const sp<U>& other) {
    T* ptr = other.m_ptr;
    if (ptr) {
        ptr->incStrong(this);
    }
    T* old = std::exchange(m_ptr, ptr);
    if (old) {
        old->decStrong(this);
    }
    return *this;
}

template <typename T>
template <typename U>
sp<T>& sp<T>::operator=(sp<U>&& other) noexcept {
    // No self-move can occur, since for U equal to T the non-template overload is chosen.
    T* ptr = std::exchange(other.m_ptr, nullptr);
    T* old = std::exchange(m_ptr, ptr);
    if (old) {
        old->decStrong(this);
    }
    return *this;
}

template <typename T>
template <typename... Args>
sp<T> sp<T>::make(Args&&... args) {
    // The pointer comes straight from new, so the stack check of the raw pointer constructor is
    // skipped and the reference is taken by hand. For make(42, &n) the returned sp is the sole
    // owner, with a count of 1.
    T* object = new T(std::forward<Args>(args)...);
    sp<T> result;
    result.m_ptr = object;
    object->incStrong(&result);
    return result;
}

template <typename T>
void sp<T>::force_set(T* other) {
    if (other) {
        other->forceIncStrong(this);
    }
    m_ptr = other;
}

template <typename T>
void sp<T>::clear() {
    // Nulled before the release, so a destructor that comes back to this sp sees it empty, and a
    // second clear() does nothing.
    T* old = std::exchange(m_ptr, nullptr);
    if (old) {
        old->decStrong(this);
    }
}

// Comparisons look at the object pointers only, with the total order of
// std::less for the relational ones.
#define NERIX_SP_COMPARE(op, fn)                              \
    template <typename T, typename U>                         \
    inline bool operator op(const sp<T>& t, const sp<U>& u) { \
        return fn<>()(t.get(), u.get());                      \
    }                                                         \
    template <typename T, typename U>                         \
    inline bool operator op(const sp<T>& t, U* u) {           \
        return fn<>()(t.get(), u);                            \
    }                                                         \
    template <typename T, typename U>                         \
    inline bool operator op(T* t, const sp<U>& u) {           \
        return fn<>()(t, u.get());                            \
    }                                                         \
    template <typename T>                                     \
    inline bool operator op(const sp<T>& t, std::nullptr_t) { \
        return fn<>()(t.get(), static_cast<T*>(nullptr));     \
    }                                                         \
    template <typename T>                                     \
    inline bool operator op(std::nullptr_t, const sp<T>& t) { \
        return fn<>()(static_cast<T*>(nullptr), t.get());     \
    }

// The functors are used with an empty argument list, which lets them compare pointers of different
// types, such as Base* and Derived*, after conversion to a common type.
NERIX_SP_COMPARE(==, std::equal_to)
NERIX_SP_COMPARE(!=, std::not_equal_to)
NERIX_SP_COMPARE(<, std::less)
NERIX_SP_COMPARE(>, std::greater)
NERIX_SP_COMPARE(<=, std::less_equal)
NERIX_SP_COMPARE(>=, std::greater_equal)

#undef NERIX_SP_COMPARE

}  // namespace android

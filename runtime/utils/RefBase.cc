#define LOG_TAG "RefBase"

#include <utils/RefBase.h>

#include <log/log.h>

#include <atomic>

namespace android {

namespace {

// Strong count before the first strong reference; lets incStrong tell the
// first reference apart from a revival at zero.
constexpr int32_t kInitialStrong = 1 << 28;
// Added to the weak count while the object exists, so that the object and the
// last weak reference agree on who frees the counts block.
constexpr int32_t kObjectAlive = 1 << 30;

}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
  public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    // Called by ~RefBase: drops the object's share of the block.
    void objectDestroyed() {
        if (mWeak.fetch_sub(kObjectAlive, std::memory_order_acq_rel) == kObjectAlive) {
            delete this;
        }
    }

    // Takes a strong reference after a weak one is already held; returns the
    // previous strong count.
    int32_t takeFirstStrongIfInitial(int32_t previous) {
        if (previous == kInitialStrong) {
            mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
            mBase->onFirstRef();
        }
        return previous;
    }

    std::atomic<int32_t> mStrong{kInitialStrong};
    std::atomic<int32_t> mWeak{kObjectAlive};
    std::atomic<int32_t> mFlags{OBJECT_LIFETIME_STRONG};
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::RefBase(const RefBase&) : RefBase() {}

RefBase& RefBase::operator=(const RefBase&) {
    return *this;
}

RefBase::~RefBase() {
    int32_t strong = mRefs->mStrong.load(std::memory_order_relaxed);
    LOG_ALWAYS_FATAL_IF(strong != 0 && strong != kInitialStrong,
                        "RefBase %p destroyed while %d strong references remain", this,
                        strong > kInitialStrong ? strong - kInitialStrong : strong);
    mRefs->objectDestroyed();
}

void RefBase::incStrong(const void* id) const {
    mRefs->incWeak(id);
    mRefs->takeFirstStrongIfInitial(mRefs->mStrong.fetch_add(1, std::memory_order_relaxed));
}

void RefBase::forceIncStrong(const void* id) const {
    incStrong(id);
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    int32_t previous = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    LOG_ALWAYS_FATAL_IF(previous <= 0 || previous == kInitialStrong,
                        "decStrong() on %p without a matching strong reference", this);
    if (previous == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        if ((refs->mFlags.load(std::memory_order_relaxed) & OBJECT_LIFETIME_MASK) ==
            OBJECT_LIFETIME_STRONG) {
            delete this;
        }
    }
    // The weak reference that came with the strong one keeps refs alive here.
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    int32_t strong = mRefs->mStrong.load(std::memory_order_relaxed);
    return strong >= kInitialStrong ? strong - kInitialStrong : strong;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const {
    return mRefs;
}

void RefBase::extendObjectLifetime(int32_t mode) {
    mRefs->mFlags.fetch_or(mode & OBJECT_LIFETIME_MASK, std::memory_order_relaxed);
}

void RefBase::onFirstRef() {}

void RefBase::onLastStrongRef(const void* id) {}

bool RefBase::onIncStrongAttempted(uint32_t flags, const void* id) {
    return (flags & FIRST_INC_STRONG) ? true : false;
}

void RefBase::onLastWeakRef(const void* id) {}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void* id) {
    auto* impl = static_cast<weakref_impl*>(this);
    impl->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* id) {
    auto* impl = static_cast<weakref_impl*>(this);
    int32_t previous = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    LOG_ALWAYS_FATAL_IF((previous & (kObjectAlive - 1)) == 0,
                        "decWeak() on %p without a matching weak reference", impl->mBase);
    if (previous == 1) {
        // The object is gone and this was the last reference.
        delete impl;
        return;
    }
    if (previous != kObjectAlive + 1) {
        return;
    }
    // Last weak reference to a live object.
    if ((impl->mFlags.load(std::memory_order_relaxed) & OBJECT_LIFETIME_MASK) ==
        OBJECT_LIFETIME_STRONG) {
        // It never had a strong reference (one would have deleted it), so
        // its owner deletes it.
        return;
    }
    impl->mBase->onLastWeakRef(id);
    if (impl->mStrong.load(std::memory_order_relaxed) != kInitialStrong) {
        // Frees impl too, through objectDestroyed().
        delete impl->mBase;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    auto* impl = static_cast<weakref_impl*>(this);
    int32_t current = impl->mStrong.load(std::memory_order_relaxed);
    while (current > 0 && current != kInitialStrong) {
        if (impl->mStrong.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    const bool strongLifetime = (impl->mFlags.load(std::memory_order_relaxed) &
                                 OBJECT_LIFETIME_MASK) == OBJECT_LIFETIME_STRONG;
    if (strongLifetime) {
        // Only an object that never had a strong reference may get its first
        // one here; one whose count reached zero is dying or dead.
        while (current > 0) {
            if (impl->mStrong.compare_exchange_weak(current, current + 1,
                                                    std::memory_order_relaxed)) {
                impl->takeFirstStrongIfInitial(current);
                return true;
            }
        }
        decWeak(id);
        return false;
    }
    // OBJECT_LIFETIME_WEAK: the object lives while weak references exist; it
    // decides whether it may be strongly referenced again.
    if (!impl->mBase->onIncStrongAttempted(FIRST_INC_STRONG, id)) {
        decWeak(id);
        return false;
    }
    impl->takeFirstStrongIfInitial(impl->mStrong.fetch_add(1, std::memory_order_relaxed));
    return true;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed) &
           (kObjectAlive - 1);
}

}  // namespace android

#pragma once

// Locks that say what they guard. A field declared GUARDED_BY(mLock) may be
// touched only with mLock held, a function declared REQUIRES(mLock) only be
// called with it held, and one declared EXCLUDES(mLock) only without it;
// ACQUIRED_AFTER states a lock order. Clang checks all of this at compile time
// (-Wthread-safety, and -Wthread-safety-beta for the order, on in every clang
// build); for other compilers the macros are empty.
//
// libstdc++'s mutexes carry no such annotations, so the runtime's shared state
// is guarded by the thin wrappers below: each is the standard mutex it holds,
// every member an inline call of the standard one, so that the checked code
// compiles to what the standard types give.
//
//   Mutex, TimedMutex, SharedMutex  the capabilities (std::mutex,
//                                   std::timed_mutex, std::shared_mutex)
//   MutexLock                       holds one for a scope (std::lock_guard);
//                                   also adopts one already taken
//   ReaderLock                      holds a SharedMutex shared for a scope
//   UniqueLock                      holds a Mutex, may let it go and take it
//                                   again, and waits on a condition variable
//                                   (std::unique_lock)
//
// A function that is given a UniqueLock by reference declares that it
// REQUIRES the mutex, and lets it go only through unlocked(): the analysis
// does not follow a lock into the functions it is passed to.
//
// A condition variable's predicate runs with the lock held: declare the
// lambda REQUIRES(mLock) so that it may read what the lock guards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define NERIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NERIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NERIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NERIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NERIX_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRED_AFTER(...) NERIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NERIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NERIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NERIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NERIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NERIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NERIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NERIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace android {
namespace base {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }

  private:
    friend class UniqueLock;
    std::mutex mMutex;
};

class CAPABILITY("mutex") TimedMutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    // A free mutex is taken without reading the clock.
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
            TRY_ACQUIRE(true) {
        return mMutex.try_lock() || mMutex.try_lock_until(deadline);
    }

  private:
    std::timed_mutex mMutex;
};

class CAPABILITY("shared mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mMutex.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mMutex.unlock_shared(); }

  private:
    std::shared_mutex mMutex;
};

// Holds `M` (Mutex, TimedMutex or SharedMutex) exclusively for its scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(M& mutex) ACQUIRE(mutex) : mMutex(mutex) { mMutex.lock(); }
    // Takes over `mutex`, already held by this thread (a try_lock that won).
    MutexLock(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mMutex(mutex) {}
    ~MutexLock() RELEASE() { mMutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    M& mMutex;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mMutex(mutex) {
        mMutex.lock_shared();
    }
    ~ReaderLock() RELEASE() { mMutex.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& mMutex;
};

// Holds a Mutex from construction, except between unlock() and lock(); the
// waits let it go while they wait, and hold it again when they return.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : mLock(mutex.mMutex) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { mLock.lock(); }
    void unlock() RELEASE() { mLock.unlock(); }
    // Runs `run` without the lock, and holds it again after. For a function
    // given the lock by reference, to which the lock is held throughout.
    template <class Run>
    void unlocked(Run run) {
        mLock.unlock();
        run();
        mLock.lock();
    }

    void wait(std::condition_variable& cv) { cv.wait(mLock); }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(mLock, deadline);
    }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(mLock, ready);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::condition_variable& cv,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        return cv.wait_until(mLock, deadline, ready);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                  Predicate ready) {
        return cv.wait_for(mLock, timeout, ready);
    }

  private:
    std::unique_lock<std::mutex> mLock;
};

}  // namespace base
}  // namespace android

// Compiled by clang with the thread-safety analysis, once per case
// (-DCASE_<name>), by the ThreadAnnotations tests (CMakeLists.txt): the
// sound case compiles, and each faulty one must fail with the analysis's
// diagnostic, which shows that the annotations and the wrappers reach it.

#include <android-base/thread_annotations.h>

#include <chrono>
#include <condition_variable>

using android::base::Mutex;
using android::base::MutexLock;
using android::base::ReaderLock;
using android::base::SharedMutex;
using android::base::TimedMutex;
using android::base::UniqueLock;

class Counter {
  public:
    void sound() {
        {
            MutexLock guard(mFirst);
            MutexLock second(mSecond);
            ++mCount;
            mOther = mCount;
        }
        {
            ReaderLock reading(mShared);
            mRead = mValue;
        }
        if (mTimed.try_lock_until(std::chrono::steady_clock::now())) {
            MutexLock adopted(mTimed, std::adopt_lock);
            ++mTimedCount;
        }
        UniqueLock lock(mFirst);
        lock.wait(mChanged, [this]() REQUIRES(mFirst) { return mCount > 0; });
        lock.unlocked([] {});
        bumpLocked();
        lock.unlock();
        lock.lock();
        ++mCount;
    }

    void faulty() {
#if defined(CASE_READ_WITHOUT_LOCK)
        mRead = mCount;
#elif defined(CASE_CALL_WITHOUT_LOCK)
        bumpLocked();
#elif defined(CASE_WRITE_UNDER_READER_LOCK)
        ReaderLock reading(mShared);
        ++mValue;
#elif defined(CASE_USE_AFTER_UNLOCK)
        UniqueLock lock(mFirst);
        lock.unlock();
        ++mCount;
#elif defined(CASE_FAILED_TRY_LOCK)
        mTimed.try_lock_until(std::chrono::steady_clock::now());
        MutexLock adopted(mTimed, std::adopt_lock);
        ++mTimedCount;
#elif defined(CASE_OUT_OF_ORDER)
        MutexLock second(mSecond);
        MutexLock first(mFirst);
#elif defined(CASE_HELD_WHEN_EXCLUDED)
        MutexLock guard(mFirst);
        excludesFirst();
#endif
    }

  private:
    void bumpLocked() REQUIRES(mFirst) {
        ++mCount;
    }
    void excludesFirst() EXCLUDES(mFirst) {}

    Mutex mFirst;
    std::condition_variable mChanged;
    int mCount GUARDED_BY(mFirst) = 0;
    Mutex mSecond ACQUIRED_AFTER(mFirst);
    int mOther GUARDED_BY(mSecond) = 0;
    SharedMutex mShared;
    int mValue GUARDED_BY(mShared) = 0;
    TimedMutex mTimed;
    int mTimedCount GUARDED_BY(mTimed) = 0;
    int mRead = 0;
};

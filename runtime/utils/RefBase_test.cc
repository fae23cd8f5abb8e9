/*
 * Checks the reference counting of RefBase through sp, wp and direct calls: when the hooks run,
 * when the object dies and when its counts block outlives it. Tracked writes its hooks to a log
 * that the tests compare as a sequence, and its two flags select weak lifetime and refusal of
 * revival. Further tests cover copying, a shared virtual base and the fatal checks on unbalanced
 * counts. The last one races promotions against the final release, using Counted to see
 * destructions from outside the object.
 */
#include <utils/RefBase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace {

using Log = std::vector<std::string>;

// Records its lifecycle hooks into a log owned by the test.
class Tracked : public virtual RefBase {
  public:
    explicit Tracked(Log* log, bool weakLifetime = false, bool allowRevival = true)
        : log_(log), allowRevival_(allowRevival) {
        // Set during construction, before a reference exists, so the first release already follows
        // the weak lifetime rule.
        if (weakLifetime) {
            extendObjectLifetime(OBJECT_LIFETIME_WEAK);
        }
    }
    // The destructor still writes to the log, so tests declare the log before their references:
    // locals are destroyed in reverse order.
    ~Tracked() override { log_->push_back("destroyed"); }

  protected:
    void onFirstRef() override { log_->push_back("onFirstRef"); }
    void onLastStrongRef(const void*) override { log_->push_back("onLastStrongRef"); }
    void onLastWeakRef(const void*) override { log_->push_back("onLastWeakRef"); }
    bool onIncStrongAttempted(uint32_t flags, const void* id) override {
        // Logged before the decision, so a refused revival leaves a trace as well.
        log_->push_back("onIncStrongAttempted");
        return allowRevival_ && RefBase::onIncStrongAttempted(flags, id);
    }

  private:
    Log* log_;
    bool allowRevival_;
};

TEST(RefBaseTest, HooksRunInOrderAndObjectDiesWithLastStrongRef) {
    Log log;
    sp<Tracked> first = new Tracked(&log);
    sp<Tracked> second = first;
    EXPECT_EQ(Log{"onFirstRef"}, log);
    EXPECT_EQ(2, first->getStrongCount());
    // Each strong reference also takes a weak one, so two sp and no wp give a weak count of 2.
    EXPECT_EQ(2, first->getWeakRefs()->getWeakCount());
    first.clear();
    EXPECT_EQ(Log{"onFirstRef"}, log);
    EXPECT_EQ(1, second->getStrongCount());
    second.clear();
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "destroyed"}), log);
}

TEST(RefBaseTest, CountsStartAtZeroAndWeakIncludesStrong) {
    Log log;
    auto* object = new Tracked(&log);
    EXPECT_EQ(0, object->getStrongCount());
    EXPECT_EQ(0, object->getWeakRefs()->getWeakCount());
    wp<Tracked> weak = object;
    EXPECT_EQ(1, object->getWeakRefs()->getWeakCount());
    sp<Tracked> strong = object;
    EXPECT_EQ(1, object->getStrongCount());
    // One from the wp and one that came with the sp.
    EXPECT_EQ(2, object->getWeakRefs()->getWeakCount());
    EXPECT_EQ(object, object->getWeakRefs()->refBase());
}

TEST(RefBaseTest, WeakReferenceOutlivesTheObject) {
    Log log;
    wp<Tracked> weak;
    {
        sp<Tracked> strong = new Tracked(&log);
        weak = strong;
        EXPECT_EQ(strong, weak.promote());
    }
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "destroyed"}), log);
    // With strong lifetime, a count that reached zero is final. The attempt gives back the weak
    // reference it took, so the weak count below is still 1, and the object is not asked, so the
    // log stays at three entries.
    EXPECT_EQ(nullptr, weak.promote());
    EXPECT_EQ(nullptr, weak.promote());
    // The counts block is still there for the remaining weak reference.
    EXPECT_EQ(1, weak.get_refs()->getWeakCount());
    EXPECT_EQ(3u, log.size());
}

TEST(RefBaseTest, ObjectWithoutStrongRefsIsLeftToItsOwner) {
    Log log;
    // Dropping the last weak reference to an object that never had a strong one leaves it alive,
    // so the explicit delete is its single destruction.
    auto* object = new Tracked(&log);
    { wp<Tracked> weak = object; }
    EXPECT_TRUE(log.empty());
    delete object;
    EXPECT_EQ(Log{"destroyed"}, log);
}

TEST(RefBaseTest, WeakReferenceMayOutliveAnOwnerDeletedObject) {
    Log log;
    auto* object = new Tracked(&log);
    wp<Tracked> weak = object;
    // Deleting takes the object's share out of the weak count but leaves the 1 held by `weak`, so
    // the counts block stays readable until that goes.
    delete object;
    EXPECT_EQ(Log{"destroyed"}, log);
    EXPECT_EQ(1, weak.get_refs()->getWeakCount());
}

TEST(RefBaseTest, PromotingANeverStrongObjectTakesTheFirstStrongRef) {
    Log log;
    auto* object = new Tracked(&log);
    wp<Tracked> weak = object;
    // The strong count starts at a large marker value, not at zero, which is how promote() tells
    // "never referenced" from "dead". The marker is subtracted on this first reference, leaving 1.
    sp<Tracked> strong = weak.promote();
    ASSERT_EQ(object, strong.get());
    EXPECT_EQ(1, object->getStrongCount());
    EXPECT_EQ(Log{"onFirstRef"}, log);
    strong.clear();
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "destroyed"}), log);
}

TEST(RefBaseTest, WeakLifetimeObjectLivesUntilLastWeakRef) {
    Log log;
    sp<Tracked> strong = new Tracked(&log, /*weakLifetime=*/true);
    wp<Tracked> weak = strong;
    strong.clear();
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef"}), log);
    // Revived through the object's consent; onFirstRef does not run again.
    sp<Tracked> revived = weak.promote();
    ASSERT_NE(nullptr, revived);
    EXPECT_EQ(1, revived->getStrongCount());
    revived.clear();
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "onIncStrongAttempted", "onLastStrongRef"}),
              log);
    // Strong references have come and gone, so releasing the last weak one runs onLastWeakRef and
    // then deletes the object.
    weak.clear();
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "onIncStrongAttempted", "onLastStrongRef",
                   "onLastWeakRef", "destroyed"}),
              log);
}

TEST(RefBaseTest, WeakLifetimeObjectMayRefuseRevival) {
    Log log;
    sp<Tracked> strong = new Tracked(&log, /*weakLifetime=*/true, /*allowRevival=*/false);
    wp<Tracked> weak = strong;
    EXPECT_NE(nullptr, weak.promote());  // strong refs exist: not asked
    strong.clear();
    // The object is asked once its strong count is zero. The single onIncStrongAttempted in the
    // log belongs to this call and not to the promotion above.
    EXPECT_EQ(nullptr, weak.promote());
    EXPECT_EQ((Log{"onFirstRef", "onLastStrongRef", "onIncStrongAttempted"}), log);
    weak.clear();
    EXPECT_EQ("destroyed", log.back());
}

TEST(RefBaseTest, ForceIncStrongRevivesAWeakLifetimeObject) {
    Log log;
    auto* object = new Tracked(&log, /*weakLifetime=*/true);
    wp<Tracked> weak = object;
    { sp<Tracked> strong = object; }
    EXPECT_EQ(0, object->getStrongCount());
    sp<Tracked> forced;
    // Forcing skips onIncStrongAttempted and raises the count from 0 to 1. The object still exists
    // at this point because `weak` holds it.
    forced.force_set(object);
    EXPECT_EQ(1, object->getStrongCount());
    forced.clear();
    weak.clear();
    EXPECT_EQ("destroyed", log.back());
}

class Copyable : public virtual RefBase {
  public:
    int value = 0;
};

TEST(RefBaseTest, CopiesGetCountsOfTheirOwn) {
    sp<Copyable> original = sp<Copyable>::make();
    original->value = 7;
    // Copy construction gives the new object a fresh counts block; sharing or copying the counts
    // would make one object's releases affect the other.
    sp<Copyable> copy = new Copyable(*original);
    EXPECT_EQ(7, copy->value);
    EXPECT_EQ(1, copy->getStrongCount());
    EXPECT_EQ(1, original->getStrongCount());
    EXPECT_NE(original->getWeakRefs(), copy->getWeakRefs());
    sp<Copyable> other = sp<Copyable>::make();
    sp<Copyable> otherAlias = other;
    *other = *original;
    EXPECT_EQ(7, other->value);
    // Assignment copies the value but leaves the target's counts alone: `other` and `otherAlias`
    // still make 2.
    EXPECT_EQ(2, other->getStrongCount());
    EXPECT_EQ(1, original->getStrongCount());
}

struct Left : public virtual RefBase {
    int left = 1;
};
struct Right : public virtual RefBase {
    int right = 2;
};
// Virtual inheritance in Left and Right leaves one RefBase here, and so one pair of counts. With
// two, references through different bases would be counted apart.
struct Both : public Left, public Right {
    explicit Both(Log* log) : log_(log) {}
    ~Both() override { log_->push_back("destroyed"); }
    Log* log_;
};

TEST(RefBaseTest, SharedVirtualBaseCountsOnce) {
    Log log;
    sp<Both> both = new Both(&log);
    sp<Left> left = both;
    sp<Right> right = both;
    sp<RefBase> base = left;
    EXPECT_EQ(4, both->getStrongCount());
    // The pointers may differ in address between bases, so both sides are compared as RefBase
    // pointers.
    EXPECT_EQ(static_cast<RefBase*>(both.get()), base.get());
    wp<Right> weakRight = right;
    both.clear();
    left.clear();
    base.clear();
    EXPECT_TRUE(log.empty());
    // `right` is the last strong reference now. The promoted temporary is released at the end of
    // the statement, so the clear() below destroys the object.
    EXPECT_EQ(2, weakRight.promote()->right);
    right.clear();
    EXPECT_EQ(Log{"destroyed"}, log);
    EXPECT_EQ(nullptr, weakRight.promote());
}

TEST(RefBaseDeathTest, DestroyingAStronglyHeldObjectIsFatal) {
    // This style runs the death test in a freshly executed process instead of continuing from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Log log;
                auto* object = new Tracked(&log);
                object->incStrong(nullptr);
                delete object;
            },
            "RefBase 0x[0-9a-f]+ destroyed while 1 strong references remain");
}

TEST(RefBaseDeathTest, UnbalancedDecStrongIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Log log;
                auto* object = new Tracked(&log);
                object->decStrong(nullptr);
            },
            "decStrong\\(\\) on 0x[0-9a-f]+ without a matching strong reference");
}

TEST(RefBaseDeathTest, UnbalancedDecWeakIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Log log;
                auto* object = new Tracked(&log);
                object->getWeakRefs()->decWeak(nullptr);
            },
            "decWeak\\(\\) on 0x[0-9a-f]+ without a matching weak reference");
}

// Counts destructions per object so that the race test can tell a resurrected
// or twice-freed object from a correct one.
class Counted : public virtual RefBase {
  public:
    Counted(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { destroyed_->fetch_add(1); }
    // Reads a counter owned by the test, which remains valid after the object is gone.
    bool alive() const { return destroyed_->load() == 0; }

  private:
    std::atomic<int>* destroyed_;
};

TEST(RefBaseTest, PromoteRacingTheLastDecStrongNeverResurrects) {
    constexpr int kRounds = 200;
    constexpr int kDroppers = 2;
    constexpr int kPromoters = 3;
    constexpr int kAttempts = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> destroyed{0};
        std::atomic<int> ready{0};
        std::atomic<bool> failure{false};
        wp<Counted> weak;
        std::vector<sp<Counted>> holders;
        {
            sp<Counted> object = sp<Counted>::make(&destroyed);
            weak = object;
            // `object` goes at the end of this block, which leaves the holders as the only strong
            // references: a count of 2, one for each dropper.
            holders.assign(kDroppers, object);
        }
        std::vector<std::thread> threads;
        // A spinning barrier: all five threads are released at about the same moment, which makes
        // the releases and promotions overlap.
        auto waitForAll = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < kDroppers + kPromoters) {
                std::this_thread::yield();
            }
        };
        for (int d = 0; d < kDroppers; ++d) {
            // `d` is captured by value because the loop changes it while threads start. Each
            // dropper clears its own element, so the vector needs no lock.
            threads.emplace_back([&, d] {
                waitForAll();
                holders[d].clear();
            });
        }
        for (int p = 0; p < kPromoters; ++p) {
            threads.emplace_back([&] {
                waitForAll();
                // A failed promotion means that the strong count has reached zero, so a later
                // success in the same thread would be a resurrection.
                bool failedOnce = false;
                for (int i = 0; i < kAttempts; ++i) {
                    sp<Counted> promoted = weak.promote();
                    if (!promoted) {
                        failedOnce = true;
                    } else if (failedOnce || !promoted->alive()) {
                        failure = true;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_FALSE(failure) << "round " << round << ": promoted a dead object";
        // All temporaries are released once the threads are joined. Whichever thread dropped the
        // last reference, there must be exactly one destruction: 0 would be a leak and 2 a double
        // free.
        ASSERT_EQ(1, destroyed.load()) << "round " << round;
        ASSERT_EQ(nullptr, weak.promote());
    }
}

}  // namespace
}  // namespace android

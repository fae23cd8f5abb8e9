/*
 * Exercises sp and wp on small RefBase objects whose destructors bump a counter owned by the test.
 * Most tests create an object, pass it through constructors, assignments or clear(), and check the
 * strong or weak count after each step. Others cover pointer comparisons, use of wp as a map key,
 * null handling, and the fatal check that keeps stack objects out of sp.
 */
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

namespace android {
namespace {

class Base : public virtual RefBase {
  public:
    explicit Base(int* destroyed = nullptr) : destroyed_(destroyed) {}
    ~Base() override {
        if (destroyed_ != nullptr) {
            ++*destroyed_;
        }
    }

  private:
    // Not owned, may be null. The int has to outlive the object, as the destructor writes to it.
    int* destroyed_;
};

class Derived : public Base {
  public:
    Derived(int value, int* destroyed) : Base(destroyed), value(value) {}
    int value;
};

TEST(StrongPointerTest, MakeForwardsArgumentsAndOwns) {
    int destroyed = 0;
    {
        sp<Derived> object = sp<Derived>::make(42, &destroyed);
        EXPECT_EQ(42, object->value);
        EXPECT_EQ(42, (*object).value);
        EXPECT_EQ(1, object->getStrongCount());
    }
    EXPECT_EQ(1, destroyed);
}

// The count follows the number of non-null sp objects: a and b make 2, base makes 3, and a move
// leaves it unchanged because the source becomes null.
TEST(StrongPointerTest, CopyAndMoveKeepTheCountRight) {
    int destroyed = 0;
    sp<Derived> a = sp<Derived>::make(1, &destroyed);
    Derived* raw = a.get();
    sp<Derived> b = a;
    EXPECT_EQ(2, raw->getStrongCount());
    sp<Derived> c = std::move(b);
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(2, raw->getStrongCount());
    sp<Base> base = c;  // converting copy
    EXPECT_EQ(3, raw->getStrongCount());
    sp<Base> moved = std::move(c);  // converting move
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(3, raw->getStrongCount());
    base = moved;  // same object: count unchanged
    EXPECT_EQ(3, raw->getStrongCount());
    sp<Base>& sameBase = base;
    base = sameBase;
    EXPECT_EQ(3, raw->getStrongCount());
    // Two references go here, moved and then base, which leaves a as the only owner: 3 - 2 = 1.
    moved = nullptr;
    base.clear();
    EXPECT_EQ(1, raw->getStrongCount());
    // The reference hides the self-move from the compiler's warnings. The object has to survive
    // it, since a holds the last reference.
    sp<Derived>& sameA = a;
    a = std::move(sameA);
    EXPECT_EQ(0, destroyed);
    a.clear();
    EXPECT_EQ(1, destroyed);
}

// Each assignment to p takes a different operator= overload, and the counters show that the object
// held before is released at once.
TEST(StrongPointerTest, AssignmentReleasesThePreviousObject) {
    int destroyedFirst = 0;
    int destroyedSecond = 0;
    sp<Base> p = new Derived(1, &destroyedFirst);
    p = new Derived(2, &destroyedSecond);  // from U*
    EXPECT_EQ(1, destroyedFirst);
    sp<Derived> third = sp<Derived>::make(3, nullptr);
    p = third;  // from sp<U>
    EXPECT_EQ(1, destroyedSecond);
    EXPECT_EQ(2, third->getStrongCount());
    // Object 4 reuses destroyedFirst, so that counter reaches 2 when p lets go of it below.
    p = sp<Derived>::make(4, &destroyedFirst);  // from sp<U>&&
    EXPECT_EQ(1, third->getStrongCount());
    Base* raw = new Base(&destroyedSecond);
    p = raw;  // from T*
    EXPECT_EQ(2, destroyedFirst);
    // The second hit on destroyedSecond: object 2 gave the first, the plain Base gives this one.
    p = nullptr;
    EXPECT_EQ(2, destroyedSecond);
    EXPECT_FALSE(p);
}

TEST(StrongPointerTest, ComparisonsLookAtPointers) {
    sp<Derived> d = sp<Derived>::make(1, nullptr);
    sp<Base> b = d;
    sp<Base> other = sp<Base>::make();
    sp<Base> null;
    Derived* raw = d.get();

    EXPECT_TRUE(b == d);
    EXPECT_TRUE(d == b);
    EXPECT_FALSE(b != d);
    EXPECT_TRUE(b == raw);
    EXPECT_TRUE(raw == b);
    EXPECT_TRUE(b != other);
    EXPECT_TRUE(b != other.get());
    EXPECT_TRUE(null == nullptr);
    EXPECT_TRUE(nullptr == null);
    EXPECT_TRUE(b != nullptr);
    EXPECT_TRUE(nullptr != b);
    EXPECT_FALSE(null);
    EXPECT_TRUE(b);

    // Heap addresses come in no fixed order, so the expected result is computed at run time. The
    // objects differ, so "greater" is exactly !less, and <= and >= agree with < and >.
    const bool less = std::less<Base*>()(b.get(), other.get());
    EXPECT_EQ(less, b < other);
    EXPECT_EQ(!less, b > other);
    EXPECT_EQ(less, b <= other);
    EXPECT_EQ(!less, b >= other);
    EXPECT_TRUE(b <= d && b >= d && !(b < d) && !(b > d));
    EXPECT_TRUE(null < b && b > null && nullptr < b && b > nullptr);
    EXPECT_TRUE(null <= nullptr && null >= nullptr);
    EXPECT_EQ(less, b.get() < other);
    EXPECT_EQ(less, b < other.get());
}

// Conversion to a virtual base may change the address, so the expected pointer is made by a cast.
// The count is shared all the same: clearing d leaves the object alive until base lets go.
TEST(StrongPointerTest, ConvertsAcrossAVirtualBase) {
    int destroyed = 0;
    sp<Derived> d = sp<Derived>::make(5, &destroyed);
    sp<RefBase> base = d;
    EXPECT_EQ(static_cast<RefBase*>(d.get()), base.get());
    EXPECT_TRUE(base == d);
    d.clear();
    EXPECT_EQ(0, destroyed);
    base.clear();
    EXPECT_EQ(1, destroyed);
}

TEST(StrongPointerTest, OnlyTheCallingThreadsStackCounts) {
    int local = 0;
    auto heap = std::make_unique<int>(0);
    EXPECT_TRUE(details::isOnCurrentStack(&local));
    EXPECT_FALSE(details::isOnCurrentStack(heap.get()));
    bool seenFromOtherThread = true;
    bool otherLocalOnItsStack = false;
    // Both threads have their own bounds. The main thread's local must look foreign here while
    // this thread's local is recognised. join() makes the captured results ready to read.
    std::thread([&] {
        int threadLocal = 0;
        seenFromOtherThread = details::isOnCurrentStack(&local);
        otherLocalOnItsStack = details::isOnCurrentStack(&threadLocal);
    }).join();
    EXPECT_FALSE(seenFromOtherThread);
    EXPECT_TRUE(otherLocalOnItsStack);
}

constexpr char kStackMessage[] =
        "sp<> constructed from a pointer to an object on the stack: objects managed by sp must "
        "live on the heap";

TEST(StrongPointerDeathTest, StackObjectIsFatal) {
    // This style runs the test binary anew for each death test instead of continuing in a bare
    // fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                Base onStack;
                sp<Base> p(&onStack);
            },
            kStackMessage);
    // Derived* to sp<Base> goes through the converting assignment, which hands over to the T*
    // overload where the check sits.
    EXPECT_DEATH(
            {
                Derived onStack(1, nullptr);
                sp<Base> p;
                p = &onStack;
            },
            kStackMessage);
    // Repeats the check on a thread other than the main one, whose bounds are looked up
    // separately.
    EXPECT_DEATH(std::thread([] {
                     Base onStack;
                     sp<Base> p = &onStack;
                 }).join(),
                 kStackMessage);
}

TEST(WeakPointerTest, ConversionsShareTheCountsBlock) {
    sp<Derived> d = sp<Derived>::make(1, nullptr);
    wp<Derived> fromSp = d;
    wp<Base> converted = fromSp;
    wp<Base> fromDerivedSp = d;
    wp<Base> fromRaw = d.get();
    EXPECT_EQ(converted.get_refs(), d->getWeakRefs());
    // Four wp objects plus one weak count that comes with the strong reference in d: 4 + 1 = 5.
    EXPECT_EQ(5, d->getWeakRefs()->getWeakCount());
    wp<Base> moved = std::move(converted);
    EXPECT_EQ(nullptr, converted.unsafe_get());
    EXPECT_EQ(nullptr, converted.get_refs());
    EXPECT_EQ(5, d->getWeakRefs()->getWeakCount());
    wp<Base> assigned;
    // The first assignment raises the count to 6. The next two each take a new weak reference and
    // drop the old one, and the move then takes over the reference of moved, which brings it back
    // to 5.
    assigned = fromSp;
    assigned = d;
    assigned = d.get();
    assigned = std::move(moved);
    EXPECT_EQ(5, d->getWeakRefs()->getWeakCount());
    assigned.clear();
    EXPECT_EQ(4, d->getWeakRefs()->getWeakCount());
    EXPECT_EQ(static_cast<Base*>(d.get()), fromRaw.promote().get());
}

TEST(WeakPointerTest, ComparisonsAndMapKeys) {
    sp<Derived> a = sp<Derived>::make(1, nullptr);
    sp<Derived> b = sp<Derived>::make(2, nullptr);
    wp<Derived> wa = a;
    wp<Derived> wa2 = a;
    wp<Derived> wb = b;
    EXPECT_TRUE(wa == wa2);
    EXPECT_FALSE(wa != wa2);
    EXPECT_TRUE(wa != wb);
    EXPECT_TRUE(wa == a);
    EXPECT_TRUE(a == wa);
    EXPECT_TRUE(wa != b);
    EXPECT_TRUE(wa == a.get());
    EXPECT_TRUE(wa != b.get());
    // Exactly one direction may hold for distinct objects. Which one depends on the addresses.
    EXPECT_NE(wa < wb, wb < wa);
    EXPECT_FALSE(wa < wa2);

    std::map<wp<Derived>, int> map;
    map[wa] = 1;
    map[wb] = 2;
    // wa2 is equivalent to wa, so this overwrites the value 1 and adds no entry.
    map[wa2] = 3;
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(3, map[wa]);
}

TEST(WeakPointerTest, NullPromotesToNull) {
    wp<Base> empty;
    EXPECT_EQ(nullptr, empty.promote());
    // The cast selects the constructor from T*, which skips createWeak() for null and leaves no
    // counts block.
    wp<Base> fromNull = static_cast<Base*>(nullptr);
    EXPECT_EQ(nullptr, fromNull.get_refs());
    EXPECT_EQ(nullptr, fromNull.promote());
}

}  // namespace
}  // namespace android

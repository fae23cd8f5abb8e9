/*
 * Checks how null, remote and local objects are turned into binders. Local test objects report a
 * descriptor, which selects one of two factories entered during static initialization, or none.
 * One factory counts the stubs it makes, and the tests compare that count and the content of
 * gBnMap to tell a reused stub from a new one and a refusal from a cached result.
 */
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../hwbinder/LoopbackTransport.h"

namespace android {
namespace hardware {
namespace {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

// An object that names its own interface.
class Named : public IBase {
  public:
    // Keeps the pointer without copying the characters, so they must outlive the object. The
    // string constants below do.
    explicit Named(const char* descriptor) : mDescriptor(descriptor) {}
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
        _hidl_cb(mDescriptor);
        return Void();
    }

  private:
    const char* const mDescriptor;
};

constexpr const char* kCounted = "nerix.test@1.0::ICounted";
constexpr const char* kUnserved = "nerix.test@1.0::IUnserved";
constexpr const char* kProxyMaker = "nerix.test@1.0::IProxyMaker";

// Runs on through the whole process, so a test reads it first and checks the difference. It is
// atomic because the factory may be reached from several threads.
std::atomic<int> gStubsMade{0};

// Stub factories of the test's interfaces, entered as an interface library
// enters its own.
[[maybe_unused]] const bool gFactoriesEntered = [] {
    details::getBnConstructorMap().set(kCounted, [](void* iface) {
        gStubsMade.fetch_add(1);
        return sp<IBinder>(new BnHwBase(static_cast<IBase*>(iface)));
    });
    // A broken factory: makes a proxy instead of a local stub.
    details::getBnConstructorMap().set(kProxyMaker, [](void* iface) {
        return details::makeLoopbackProxy(new BnHwBase(static_cast<IBase*>(iface)));
    });
    return true;
}();

TEST(CachedBinderTest, NullGivesNull) {
    EXPECT_EQ(nullptr, getOrCreateCachedBinder(nullptr));
}

TEST(CachedBinderTest, RemoteObjectGivesItsOwnBinder) {
    sp<IBinder> binder = details::makeLoopbackProxy(new BnHwBase(new IBase));
    sp<IBase> proxy = new BpHwBase(binder);
    EXPECT_EQ(binder, getOrCreateCachedBinder(proxy.get()));
}

TEST(CachedBinderTest, PlainBaseObjectGetsABaseStub) {
    sp<IBase> object = new IBase;
    sp<IBinder> binder = getOrCreateCachedBinder(object.get());
    ASSERT_NE(nullptr, binder);
    BHwBinder* local = binder->localBinder();
    ASSERT_NE(nullptr, local);
    auto* stub = dynamic_cast<BnHwBase*>(local);
    ASSERT_NE(nullptr, stub);
    // The stub must lead back to the very object asked about, or calls through it would land
    // elsewhere.
    EXPECT_EQ(object, stub->getImpl());
}

TEST(CachedBinderTest, OneStubPerObjectEvenWhenAskedAtOnce) {
    sp<IBase> object = new Named(kCounted);
    const int before = gStubsMade.load();
    constexpr int kThreads = 8;
    // Sized before the threads start, so each writes its own element and the vector is not
    // reallocated under them. The stored references also keep the stub alive until the comparisons
    // are done.
    std::vector<sp<IBinder>> got(kThreads);
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t) {
        askers.emplace_back([&, t] { got[t] = getOrCreateCachedBinder(object.get()); });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    ASSERT_NE(nullptr, got[0]);
    for (const sp<IBinder>& binder : got) {
        EXPECT_EQ(got[0], binder);
    }
    // Eight askers may add just one to the count: the first to take the lock makes the stub and
    // the others find it in the map.
    EXPECT_EQ(before + 1, gStubsMade.load());
    EXPECT_TRUE(details::gBnMap.contains(object.get()));
}

TEST(CachedBinderTest, ANewStubOnceTheOldOneIsGone) {
    sp<IBase> object = new Named(kCounted);
    const int before = gStubsMade.load();
    // The returned strong reference is a temporary that dies at the end of this statement. With
    // just a weak one left, the stub goes while the object stays.
    wp<IBinder> first = getOrCreateCachedBinder(object.get());
    EXPECT_EQ(nullptr, first.promote());
    // The stub took its entry with it.
    EXPECT_FALSE(details::gBnMap.contains(object.get()));
    sp<IBinder> second = getOrCreateCachedBinder(object.get());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(before + 2, gStubsMade.load());
    // `second` still holds the stub, so this call finds it in the map and the count stays at two
    // above the start.
    EXPECT_EQ(second, getOrCreateCachedBinder(object.get()));
    EXPECT_EQ(before + 2, gStubsMade.load());
}

TEST(CachedBinderTest, NoFactoryGivesNull) {
    sp<IBase> object = new Named(kUnserved);
    EXPECT_EQ(nullptr, getOrCreateCachedBinder(object.get()));
    EXPECT_FALSE(details::gBnMap.contains(object.get()));
}

TEST(CachedBinderTest, FactoryMakingNoLocalObjectGivesNullWithoutCaching) {
    sp<IBase> object = new Named(kProxyMaker);
    // The factory does return a binder, but a proxy has no local object behind it, so it is
    // refused before the map is written.
    EXPECT_EQ(nullptr, getOrCreateCachedBinder(object.get()));
    EXPECT_FALSE(details::gBnMap.contains(object.get()));
}

TEST(CachedBinderTest, StubTakesTheObjectsSchedulingAndSidSettings) {
    sp<IBase> object = new Named(kCounted);
    // Both settings are made on the object before its stub exists; the stub made afterwards must
    // show them.
    details::setMinSchedulerPolicy(object, SCHED_FIFO, 10);
    details::setRequestingSid(object, true);
    sp<IBinder> binder = getOrCreateCachedBinder(object.get());
    ASSERT_NE(nullptr, binder);
    BHwBinder* stub = binder->localBinder();
    ASSERT_NE(nullptr, stub);
    EXPECT_EQ(SCHED_FIFO, stub->getMinSchedulingPolicy());
    EXPECT_EQ(10, stub->getMinSchedulingPriority());
    EXPECT_TRUE(stub->isRequestingSid());
    details::setMinSchedulerPolicy(object, SCHED_OTHER, 0);
    details::setRequestingSid(object, false);
}

}  // namespace
}  // namespace hardware
}  // namespace android

#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "../hwbinder/LoopbackTransport.h"
#include "ServiceManagerHw.h"
#include "ServiceManagerImpl.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::BpHwServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::android::hidl::manager::V1_0::kTransactGet;

constexpr char kParent[] = "vendor.x@1.0::IParent";
// An upper bound, not a delay: a wait ends as soon as the expected events are there, so only a
// failing test takes this long.
constexpr std::chrono::seconds kEventually{30};

// A plain object with a given chain, served by the base interface's stub.
class Service : public IBase {
  public:
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // Two entries in the chain mean that one add() makes two registrations, one under kParent
        // and one under the base interface.
        cb(hidl_vec<hidl_string>{hidl_string(kParent), hidl_string(IBase::descriptor)});
        return Void();
    }
};

using Event = std::tuple<std::string, std::string, bool>;

// Records notifications, which arrive one-way on a binder thread.
class Recorder : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        std::lock_guard<std::mutex> guard(mLock);
        mEvents.emplace_back(fqName, name, preexisting);
        mChanged.notify_all();
        return Void();
    }
    Return<void> onDeparture(const hidl_string& fqName, const hidl_string& name) override {
        std::lock_guard<std::mutex> guard(mLock);
        mDepartures.push_back(std::string(fqName) + "/" + std::string(name));
        mChanged.notify_all();
        return Void();
    }
    std::vector<Event> waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kEventually, [&] { return mEvents.size() >= count; });
        return mEvents;
    }
    std::vector<std::string> waitForDepartures(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kEventually, [&] { return mDepartures.size() >= count; });
        return mDepartures;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
    std::vector<std::string> mDepartures;
};

// Keeps each cookie it is told of, so that a test can see both which link fired and how often.
class Obituary : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        std::lock_guard<std::mutex> guard(mLock);
        mCookies.push_back(cookie);
    }
    std::vector<uint64_t> cookies() {
        std::lock_guard<std::mutex> guard(mLock);
        return mCookies;
    }

  private:
    std::mutex mLock;
    std::vector<uint64_t> mCookies;
};

// The loopback proxy through which another process would reach `object`.
sp<IBinder> loopbackOf(IBase* object) {
    sp<IBinder> stub = getOrCreateCachedBinder(object);
    // An object without a stub gives null, which the first test would report through
    // registryBinder.
    return stub != nullptr ? makeLoopbackProxy(stub->localBinder()) : nullptr;
}

std::vector<std::string> listed(const sp<IServiceManager>& sm) {
    std::vector<std::string> names;
    // The names are copied into owned strings inside the callback, since the vector is lent only
    // for the duration of the call.
    EXPECT_TRUE(sm->list([&](const hidl_vec<hidl_string>& all) {
                      names.assign(all.begin(), all.end());
                  }).isOk());
    std::sort(names.begin(), names.end());
    return names;
}

// A registry reached through its stub and proxy, every call crossing the
// wire codec as it would between processes.
class ServiceManagerWireTest : public ::testing::Test {
  protected:
    // The three members depend on each other in this order: the binder wraps the registry and the
    // proxy wraps the binder. Members are initialised as declared, so reordering them would use an
    // unset pointer.
    sp<ServiceManager> registry = new ServiceManager;
    sp<IBinder> registryBinder = loopbackOf(registry.get());
    sp<IServiceManager> sm = new BpHwServiceManager(registryBinder);
};

TEST_F(ServiceManagerWireTest, LocalRegistriesAndNotificationsHaveStubs) {
    ASSERT_NE(registryBinder, nullptr);
    sp<Recorder> recorder = new Recorder;
    EXPECT_NE(getOrCreateCachedBinder(recorder.get()), nullptr);
}

TEST_F(ServiceManagerWireTest, AddGetListAndDumpCrossTheWire) {
    sp<Service> service = new Service;
    Return<bool> added = sm->add("default", service);
    // Whether the call got through and what it answered are two results: isOk() is asserted before
    // the answer is read.
    ASSERT_TRUE(added.isOk());
    EXPECT_TRUE(added);

    // The registry holds a proxy; the caller gets its own object back.
    Return<sp<IBase>> held = registry->get(kParent, "default");
    ASSERT_TRUE(held.isOk());
    EXPECT_TRUE(static_cast<sp<IBase>>(held)->isRemote());
    Return<sp<IBase>> found = sm->get(kParent, "default");
    ASSERT_TRUE(found.isOk());
    // Compares pointers: the service must come back as the very object that was added, not as a
    // proxy to it.
    EXPECT_EQ(static_cast<sp<IBase>>(found), service);
    Return<sp<IBase>> missing = sm->get(kParent, "missing");
    ASSERT_TRUE(missing.isOk());
    // An unknown instance is a successful call with a null result, not a transport error.
    EXPECT_EQ(static_cast<sp<IBase>>(missing), nullptr);

    EXPECT_EQ(listed(sm), (std::vector<std::string>{"android.hidl.base@1.0::IBase/default",
                                                    "vendor.x@1.0::IParent/default"}));
    std::vector<std::string> instances;
    ASSERT_TRUE(sm->listByInterface(kParent, [&](const hidl_vec<hidl_string>& names) {
                      instances.assign(names.begin(), names.end());
                  }).isOk());
    EXPECT_EQ(instances, std::vector<std::string>{"default"});

    std::vector<std::tuple<std::string, std::string, int32_t>> dump;
    ASSERT_TRUE(sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
                      for (const auto& info : infos) {
                          dump.emplace_back(info.interfaceName, info.instanceName, info.pid);
                      }
                  }).isOk());
    std::sort(dump.begin(), dump.end());
    // Both ends of the loopback live in this process, so the calling pid seen by the registry is
    // our own.
    const int32_t pid = getpid();
    EXPECT_EQ(dump, (std::vector<std::tuple<std::string, std::string, int32_t>>{
                            {IBase::descriptor, "default", pid}, {kParent, "default", pid}}));
}

TEST_F(ServiceManagerWireTest, RefusalsCrossTheWire) {
    // The null has to survive the trip as a null object, so that the registry itself refuses it
    // with false while the call still succeeds.
    Return<bool> added = sm->add("default", nullptr);
    ASSERT_TRUE(added.isOk());
    EXPECT_FALSE(added);
    Return<bool> registered = sm->registerForNotifications(kParent, "", nullptr);
    ASSERT_TRUE(registered.isOk());
    EXPECT_FALSE(registered);
}

TEST_F(ServiceManagerWireTest, NotificationsReachARemoteListener) {
    // withDefault(false) turns a failed call into false, so one assertion covers both the
    // transport and the answer.
    ASSERT_TRUE(sm->add("early", new Service).withDefault(false));
    sp<Recorder> recorder = new Recorder;
    Return<bool> registered = sm->registerForNotifications(kParent, "", recorder);
    ASSERT_TRUE(registered.isOk());
    EXPECT_TRUE(registered);
    // Waiting for the first event before adding "late" keeps the expected order of the two fixed.
    EXPECT_EQ(recorder->waitFor(1), (std::vector<Event>{Event{kParent, "early", true}}));

    ASSERT_TRUE(sm->add("late", new Service).withDefault(false));
    EXPECT_EQ(recorder->waitFor(2),
              (std::vector<Event>{Event{kParent, "early", true}, Event{kParent, "late", false}}));
}

TEST_F(ServiceManagerWireTest, ARegistrationIsDroppedWhenItsObjectDies) {
    sp<Service> mortal = new Service;
    sp<Service> other = new Service;
    ASSERT_TRUE(sm->add("mortal", mortal).withDefault(false));
    ASSERT_TRUE(sm->add("other", other).withDefault(false));
    // Reaches the binder on which the registry linked its death watch. The list is read right
    // after, without waiting, so the drop must be finished when sendObituary() returns. Both names
    // of "mortal" go, and both of "other" stay.
    loopbackOf(mortal.get())->remoteBinder()->sendObituary();
    EXPECT_EQ(listed(sm), (std::vector<std::string>{"android.hidl.base@1.0::IBase/other",
                                                    "vendor.x@1.0::IParent/other"}));
}

// Each listener hears of the departures it asked about: the first of the
// one that asked for "other" alone is other's, though mortal went first.
TEST_F(ServiceManagerWireTest, DeparturesReachTheListenersOfTheInstance) {
    sp<Service> mortal = new Service;
    sp<Service> other = new Service;
    ASSERT_TRUE(sm->add("mortal", mortal).withDefault(false));
    ASSERT_TRUE(sm->add("other", other).withDefault(false));
    sp<Recorder> all = new Recorder;
    sp<Recorder> one = new Recorder;
    ASSERT_TRUE(sm->registerForNotifications(kParent, "", all).withDefault(false));
    ASSERT_TRUE(sm->registerForNotifications(kParent, "other", one).withDefault(false));

    loopbackOf(mortal.get())->remoteBinder()->sendObituary();
    EXPECT_EQ(all->waitForDepartures(1),
              std::vector<std::string>{std::string(kParent) + "/mortal"});
    loopbackOf(other.get())->remoteBinder()->sendObituary();
    EXPECT_EQ(all->waitForDepartures(2),
              (std::vector<std::string>{std::string(kParent) + "/mortal",
                                        std::string(kParent) + "/other"}));
    EXPECT_EQ(one->waitForDepartures(1), std::vector<std::string>{std::string(kParent) + "/other"});
}

TEST_F(ServiceManagerWireTest, TheProxyAnswersTheBaseOperations) {
    std::vector<std::string> chain;
    ASSERT_TRUE(sm->interfaceChain([&](const hidl_vec<hidl_string>& names) {
                      chain.assign(names.begin(), names.end());
                  }).isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{IServiceManager::descriptor, IBase::descriptor}));
    std::string descriptor;
    ASSERT_TRUE(
            sm->interfaceDescriptor([&](const hidl_string& name) { descriptor = name; }).isOk());
    EXPECT_EQ(descriptor, IServiceManager::descriptor);
    EXPECT_TRUE(sm->ping().isOk());
    EXPECT_TRUE(sm->isRemote());
}

TEST_F(ServiceManagerWireTest, DeathLinksOnTheProxyAreToldOnce) {
    sp<Obituary> told = new Obituary;
    sp<Obituary> unlinked = new Obituary;
    ASSERT_TRUE(sm->linkToDeath(told, 7).withDefault(false));
    ASSERT_TRUE(sm->linkToDeath(unlinked, 8).withDefault(false));
    EXPECT_TRUE(sm->unlinkToDeath(unlinked).withDefault(false));
    // The first unlink used up the link, so a second one finds nothing. The default is true here
    // so that a failed call cannot pass for the expected false.
    EXPECT_FALSE(sm->unlinkToDeath(unlinked).withDefault(true));
    registryBinder->remoteBinder()->sendObituary();
    EXPECT_EQ(told->cookies(), std::vector<uint64_t>{7});
    // Cookie 8 was unlinked before the obituary, so only the link with cookie 7 may fire.
    EXPECT_EQ(unlinked->cookies(), std::vector<uint64_t>{});
    // Once the binder is known to be dead, a new link is refused with false, and ordinary calls
    // report a dead object.
    EXPECT_FALSE(sm->linkToDeath(new Obituary, 9).withDefault(true));
    Return<sp<IBase>> found = sm->get(kParent, "default");
    EXPECT_TRUE(found.isDeadObject());
}

TEST_F(ServiceManagerWireTest, CastsFindTheInterface) {
    // The base proxy does not show which interface is served behind the binder, so the cast has to
    // establish it.
    Return<sp<IServiceManager>> remote = IServiceManager::castFrom(new BpHwBase(registryBinder));
    ASSERT_TRUE(remote.isOk());
    sp<IServiceManager> cast = remote;
    ASSERT_NE(cast, nullptr);
    EXPECT_TRUE(cast->isRemote());
    // Shows that the cast result is a working registry proxy and not merely a non-null pointer.
    EXPECT_TRUE(cast->add("viaCast", new Service).withDefault(false));

    Return<sp<IServiceManager>> local = IServiceManager::castFrom(sp<IBase>(registry));
    ASSERT_TRUE(local.isOk());
    // Casting a local object gives the same object back, with no proxy in between.
    EXPECT_EQ(static_cast<sp<IServiceManager>>(local), registry);

    Return<sp<IServiceManager>> other = IServiceManager::castFrom(new Service);
    ASSERT_TRUE(other.isOk());
    // A cast to an interface the object does not have succeeds as a call and yields null, for
    // local objects as for remote ones.
    EXPECT_EQ(static_cast<sp<IServiceManager>>(other), nullptr);
    Return<sp<IServiceNotification>> notification =
            IServiceNotification::castFrom(new BpHwBase(registryBinder));
    ASSERT_TRUE(notification.isOk());
    EXPECT_EQ(static_cast<sp<IServiceNotification>>(notification), nullptr);
}

TEST_F(ServiceManagerWireTest, ABinderStandsForTheObjectBehindIt) {
    // The binder of a local stub leads back to the object itself, while the loopback binder to the
    // same registry gives a proxy.
    EXPECT_EQ(serviceManagerFromBinder(getOrCreateCachedBinder(registry.get())), registry);
    EXPECT_TRUE(serviceManagerFromBinder(registryBinder)->isRemote());
    EXPECT_EQ(serviceManagerFromBinder(nullptr), nullptr);
    sp<Service> service = new Service;
    EXPECT_EQ(baseFromBinder(getOrCreateCachedBinder(service.get())), service);
    // A valid binder of the wrong interface gives null, just as a null binder does.
    EXPECT_EQ(serviceManagerFromBinder(getOrCreateCachedBinder(service.get())), nullptr);
    sp<Recorder> recorder = new Recorder;
    EXPECT_EQ(notificationFromBinder(getOrCreateCachedBinder(recorder.get())), recorder);
}

// A get request with the given token, and with its strings or without.
void writeGetRequest(Parcel* data, const char* token, bool withStrings,
                     const std::vector<hidl_string>& strings) {
    // The token goes first, ahead of the arguments. The assertions here return only from this
    // helper, which is why it must be void; the calling test goes on.
    ASSERT_EQ(data->writeInterfaceToken(token), OK);
    if (!withStrings) {
        return;
    }
    for (const hidl_string& string : strings) {
        size_t handle;
        // A string travels in two parts: the hidl_string structure as a buffer, then its
        // characters as a buffer embedded in it. The handle and offset 0 tie the second to the
        // first.
        ASSERT_EQ(data->writeBuffer(&string, sizeof(string), &handle), OK);
        ASSERT_EQ(writeEmbeddedToParcel(string, data, handle, 0), OK);
    }
}

TEST_F(ServiceManagerWireTest, MalformedRequestsAreRefusedWithACode) {
    const std::vector<hidl_string> strings{hidl_string(kParent), hidl_string("default")};
    Parcel foreign;
    // The strings are right and only the token is wrong, so BAD_TYPE must come from the token
    // check.
    writeGetRequest(&foreign, IBase::descriptor, true, strings);
    Parcel reply;
    EXPECT_EQ(registryBinder->transact(kTransactGet, foreign, &reply), BAD_TYPE);

    Parcel truncated;
    // The token is right but the arguments are absent. The test accepts whichever error the stub
    // gives, as long as it is not OK.
    writeGetRequest(&truncated, IServiceManager::descriptor, false, strings);
    EXPECT_NE(registryBinder->transact(kTransactGet, truncated, &reply), OK);

    Parcel wellFormed;
    // The counter-check: the same helper with both parts right is accepted, so the two refusals
    // above are due to the parts that were altered.
    writeGetRequest(&wellFormed, IServiceManager::descriptor, true, strings);
    EXPECT_EQ(registryBinder->transact(kTransactGet, wellFormed, &reply), OK);
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/ServiceManagement.h>
#include <log/log.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ServiceManagerImpl.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// The two interfaces form a chain, child before parent, so a default FakeService is registered
// under three names: these two and the base interface.
constexpr char kChild[] = "vendor.x@1.1::IChild";
constexpr char kParent[] = "vendor.x@1.0::IParent";

// An object that may pose as living in another process: it keeps the death
// links made on it and tells them when die() is called.
template <typename Interface>
class Mortal : public Interface {
  public:
    bool isRemote() const override { return mRemote; }
    // Called from the subclass constructors, before the object is shared, because mRemote is not
    // guarded by the lock.
    void setRemote(bool remote) { mRemote = remote; }

    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        std::lock_guard<std::mutex> guard(mLock);
        // A dead object refuses new links, which is how the registry learns that a service died
        // before it could be watched.
        if (mDead) {
            return false;
        }
        mLinks.push_back(Link{recipient, cookie});
        return true;
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        std::lock_guard<std::mutex> guard(mLock);
        // Removes one link of this recipient per call and answers false when none is left.
        auto it = std::find_if(mLinks.begin(), mLinks.end(),
                               [&](const Link& link) { return link.recipient == recipient; });
        if (it == mLinks.end()) {
            return false;
        }
        mLinks.erase(it);
        return true;
    }
    // Lets a test see whether the registry still watches the object, which cannot be read from the
    // registry's own interface.
    size_t linkCount() {
        std::lock_guard<std::mutex> guard(mLock);
        return mLinks.size();
    }
    void die() {
        std::vector<Link> links;
        {
            std::lock_guard<std::mutex> guard(mLock);
            // The flag is set and the links are taken in one locked step, so a concurrent
            // linkToDeath() is either told of the death or refused. A second die() finds no links
            // and tells no one.
            mDead = true;
            links.swap(mLinks);
        }
        // The recipients run without the lock held, since they lead into other code that could
        // link or unlink on this object and would block on the same mutex.
        for (const Link& link : links) {
            link.recipient->serviceDied(link.cookie, wp<IBase>(this));
        }
    }

  private:
    struct Link {
        sp<hidl_death_recipient> recipient;
        uint64_t cookie;
    };
    bool mRemote = true;
    std::mutex mLock;
    bool mDead = false;
    std::vector<Link> mLinks;
};

// A service with a given interface chain (or a failing chain question).
class FakeService : public Mortal<IBase> {
  public:
    // Local by default, so that the registry makes no death link; tests that call die() to have
    // entries dropped pass true for `remote`.
    explicit FakeService(std::vector<std::string> chain = {kChild, kParent, IBase::descriptor},
                         bool remote = false)
        : mChain(std::move(chain)) {
        setRemote(remote);
    }
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (mChain.empty()) {
            // An empty chain stands for a failed question, not for an empty answer: the callback
            // is not called and the caller sees an error status.
            return Status::fromStatusT(DEAD_OBJECT);
        }
        // The strings must live until cb returns, so they are held in a local vector.
        std::vector<hidl_string> chain(mChain.begin(), mChain.end());
        cb(hidl_vec<hidl_string>(chain));
        return Void();
    }

  private:
    const std::vector<std::string> mChain;
};

using Event = std::tuple<std::string, std::string, bool>;  // fqName, name, preexisting

// Records the registrations it is told of; may answer with a failure.
class Recorder : public Mortal<IServiceNotification> {
  public:
    explicit Recorder(bool remote = false, status_t answer = OK) : mAnswer(answer) {
        setRemote(remote);
    }
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        std::lock_guard<std::mutex> guard(mLock);
        // Recorded before the answer is chosen, so a test can also count deliveries that were
        // answered with an error.
        mEvents.emplace_back(fqName, name, preexisting);
        if (mAnswer != OK) {
            return Status::fromStatusT(mAnswer);
        }
        return Void();
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents;
    }

  private:
    const status_t mAnswer;
    // Separate from the lock in Mortal, which is private there: one guards the events, the other
    // the death links.
    std::mutex mLock;
    std::vector<Event> mEvents;
};

std::vector<std::string> listed(const sp<IServiceManager>& sm) {
    std::vector<std::string> names;
    EXPECT_TRUE(sm->list([&](const hidl_vec<hidl_string>& all) {
                      names.assign(all.begin(), all.end());
                  }).isOk());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> instancesOf(const sp<IServiceManager>& sm, const std::string& fqName) {
    std::vector<std::string> names;
    EXPECT_TRUE(sm->listByInterface(fqName, [&](const hidl_vec<hidl_string>& all) {
                      names.assign(all.begin(), all.end());
                  }).isOk());
    std::sort(names.begin(), names.end());
    return names;
}

sp<IBase> lookup(const sp<IServiceManager>& sm, const std::string& fqName,
                 const std::string& name) {
    Return<sp<IBase>> found = sm->get(fqName, name);
    EXPECT_TRUE(found.isOk());
    // A failed call marks the test as failed and then reads as null, so callers need only compare
    // pointers.
    return found.isOk() ? static_cast<sp<IBase>>(found) : nullptr;
}

bool add(const sp<IServiceManager>& sm, const std::string& name, const sp<IBase>& service) {
    Return<bool> added = sm->add(name, service);
    // Merges a failed call with a refusal. Tests that expect false therefore show that nothing was
    // accepted, not which of the two happened.
    return added.isOk() && added;
}

bool listen(const sp<IServiceManager>& sm, const std::string& fqName, const std::string& name,
            const sp<IServiceNotification>& callback) {
    // Merges failure and refusal in the same way as add() above.
    Return<bool> registered = sm->registerForNotifications(fqName, name, callback);
    return registered.isOk() && registered;
}

class ServiceManagerTest : public ::testing::Test {
  protected:
    // Built anew for each test, so no registrations or listeners carry over.
    sp<IServiceManager> sm = new ServiceManager;
};

TEST_F(ServiceManagerTest, AnInstanceIsFoundUnderEveryInterfaceOfItsChain) {
    sp<FakeService> service = new FakeService;
    ASSERT_TRUE(add(sm, "default", service));
    // One add() is enough for all three lookups, and each returns the same object, not a copy or a
    // wrapper.
    EXPECT_EQ(lookup(sm, kChild, "default"), service);
    EXPECT_EQ(lookup(sm, kParent, "default"), service);
    EXPECT_EQ(lookup(sm, IBase::descriptor, "default"), service);
    // Both halves of the key must match: first the instance is unknown, then the interface.
    EXPECT_EQ(lookup(sm, kChild, "other"), nullptr);
    EXPECT_EQ(lookup(sm, "vendor.y@1.0::IOther", "default"), nullptr);
}

TEST_F(ServiceManagerTest, ListsNameEveryRegistration) {
    ASSERT_TRUE(add(sm, "default", new FakeService));
    ASSERT_TRUE(add(sm, "second", new FakeService({kParent, IBase::descriptor})));
    // Three entries come from the default chain and two from the shorter one, which makes five.
    EXPECT_EQ(listed(sm), (std::vector<std::string>{
                                  "android.hidl.base@1.0::IBase/default",
                                  "android.hidl.base@1.0::IBase/second",
                                  "vendor.x@1.0::IParent/default",
                                  "vendor.x@1.0::IParent/second",
                                  "vendor.x@1.1::IChild/default",
                          }));
    EXPECT_EQ(instancesOf(sm, kParent), (std::vector<std::string>{"default", "second"}));
    EXPECT_EQ(instancesOf(sm, kChild), std::vector<std::string>{"default"});
    // This name equals no registered interface but sorts just before the parent. The registry's
    // search lands on the parent's first entry, and the comparison of full names must then stop it
    // from being returned.
    EXPECT_EQ(instancesOf(sm, "vendor.x@1.0::IChil"), std::vector<std::string>{});
}

TEST_F(ServiceManagerTest, DebugDumpGivesTheServingPid) {
    ASSERT_TRUE(add(sm, "default", new FakeService({kParent, IBase::descriptor})));
    std::vector<std::tuple<std::string, std::string, int32_t>> dump;
    ASSERT_TRUE(sm->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
                      for (const auto& info : infos) {
                          dump.emplace_back(info.interfaceName, info.instanceName, info.pid);
                      }
                  }).isOk());
    std::sort(dump.begin(), dump.end());
    // The registry is called directly, with no transaction under way, so the pid recorded is that
    // of this process.
    const int32_t pid = getpid();
    EXPECT_EQ(dump, (std::vector<std::tuple<std::string, std::string, int32_t>>{
                            {IBase::descriptor, "default", pid},
                            {kParent, "default", pid},
                    }));
}

TEST_F(ServiceManagerTest, ANewRegistrationReplacesTheEarlierOne) {
    // Both pose as remote, since only remote objects are linked and the test follows the link
    // counts.
    sp<FakeService> first = new FakeService({kChild, kParent, IBase::descriptor}, true);
    sp<FakeService> second = new FakeService({kChild, kParent, IBase::descriptor}, true);
    ASSERT_TRUE(add(sm, "default", first));
    // One link although the service is registered under three interfaces: the link belongs to the
    // add() call, not to the single entry.
    EXPECT_EQ(first->linkCount(), 1u);
    ASSERT_TRUE(add(sm, "default", second));
    EXPECT_EQ(lookup(sm, kChild, "default"), second);
    EXPECT_EQ(instancesOf(sm, kChild), std::vector<std::string>{"default"});
    // The replaced object is no longer watched, and its death changes nothing.
    EXPECT_EQ(first->linkCount(), 0u);
    // The links were removed at the takeover, so this tells no recipient and the entries of the
    // second service stay.
    first->die();
    EXPECT_EQ(lookup(sm, kParent, "default"), second);
}

TEST_F(ServiceManagerTest, AnObjectRegisteredTwiceStaysWatchedForTheRemainingName) {
    sp<FakeService> service = new FakeService({kParent, IBase::descriptor}, true);
    ASSERT_TRUE(add(sm, "a", service));
    ASSERT_TRUE(add(sm, "b", service));
    // The two earlier calls made two links, each with its own recipient. Taking over "a" leaves
    // the first watch unused and unlinks it, while the one for "b" stays, hence a count of 1.
    ASSERT_TRUE(add(sm, "a", new FakeService({kParent, IBase::descriptor})));
    EXPECT_EQ(service->linkCount(), 1u);
    // Fires the link for "b" alone. The name "a" now belongs to the new local service and must
    // remain.
    service->die();
    EXPECT_EQ(instancesOf(sm, kParent), std::vector<std::string>{"a"});
}

TEST_F(ServiceManagerTest, RefusesWhatCannotBeRegistered) {
    // Still answers the question for its chain after die(), so it gets as far as the death link
    // and is refused there.
    sp<FakeService> dead = new FakeService({kParent, IBase::descriptor}, true);
    dead->die();
    struct Case {
        const char* what;
        sp<IBase> service;
    };
    // Each case stops at a different step of add(): the null check, the failed chain question and
    // the refused death link.
    for (const Case& c :
         {Case{"null", nullptr}, Case{"no chain", new FakeService(std::vector<std::string>{})},
          Case{"dead", dead}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(add(sm, "default", c.service));
    }
    // Matters most for the dead service: its entries were already in the table when the link
    // failed and had to be taken out again.
    EXPECT_EQ(listed(sm), std::vector<std::string>{});
}

TEST_F(ServiceManagerTest, ARegistrationWhoseProcessDiesIsDropped) {
    sp<FakeService> mortal = new FakeService({kChild, kParent, IBase::descriptor}, true);
    sp<FakeService> other = new FakeService({kParent, IBase::descriptor}, true);
    ASSERT_TRUE(add(sm, "default", mortal));
    ASSERT_TRUE(add(sm, "other", other));
    // The recipient is called on this thread, so the entries are gone when die() returns and no
    // wait is needed.
    mortal->die();
    EXPECT_EQ(lookup(sm, kChild, "default"), nullptr);
    EXPECT_EQ(lookup(sm, kParent, "default"), nullptr);
    // Only the entries made under the dead object's id are dropped, even though the other service
    // shares the interface.
    EXPECT_EQ(instancesOf(sm, kParent), std::vector<std::string>{"other"});
    EXPECT_EQ(lookup(sm, kParent, "other"), other);
}

TEST_F(ServiceManagerTest, LocalObjectsAreNotLinkedToDeath) {
    sp<FakeService> local = new FakeService({kParent, IBase::descriptor}, false);
    ASSERT_TRUE(add(sm, "default", local));
    EXPECT_EQ(local->linkCount(), 0u);
}

TEST_F(ServiceManagerTest, ListenersHearOfTheInstancesTheyAskedFor) {
    sp<Recorder> exact = new Recorder;
    sp<Recorder> any = new Recorder;
    sp<Recorder> otherName = new Recorder;
    sp<Recorder> parent = new Recorder;
    // The four differ in one respect each: exact name, no name, a name nobody registers, and the
    // parent interface instead of the child.
    ASSERT_TRUE(listen(sm, kChild, "default", exact));
    ASSERT_TRUE(listen(sm, kChild, "", any));
    ASSERT_TRUE(listen(sm, kChild, "other", otherName));
    ASSERT_TRUE(listen(sm, kParent, "default", parent));

    // Both services have the default chain, so each is entered under the child and the parent.
    // Still, no listener is told twice of one instance, because its interface matches a single
    // entry of the chain.
    ASSERT_TRUE(add(sm, "default", new FakeService));
    ASSERT_TRUE(add(sm, "second", new FakeService));

    EXPECT_EQ(exact->events(), (std::vector<Event>{Event{kChild, "default", false}}));
    EXPECT_EQ(any->events(), (std::vector<Event>{Event{kChild, "default", false},
                                                 Event{kChild, "second", false}}));
    EXPECT_EQ(otherName->events(), std::vector<Event>{});
    // The notice names the interface that was listened for, not the most derived one of the
    // service.
    EXPECT_EQ(parent->events(), (std::vector<Event>{Event{kParent, "default", false}}));
}

TEST_F(ServiceManagerTest, ALateListenerHearsOfEarlierRegistrationsAtOnce) {
    ASSERT_TRUE(add(sm, "default", new FakeService));
    ASSERT_TRUE(add(sm, "second", new FakeService));
    sp<Recorder> any = new Recorder;
    sp<Recorder> exact = new Recorder;
    ASSERT_TRUE(listen(sm, kParent, "", any));
    ASSERT_TRUE(listen(sm, kParent, "second", exact));
    // Present instances are told in the order of the registry's map, so "default" precedes
    // "second". They arrive before listen() returns, as the calls are direct.
    EXPECT_EQ(any->events(), (std::vector<Event>{Event{kParent, "default", true},
                                                 Event{kParent, "second", true}}));
    EXPECT_EQ(exact->events(), (std::vector<Event>{Event{kParent, "second", true}}));

    // Taking over an existing name counts as a new registration: the listener is told again, this
    // time with preexisting false.
    ASSERT_TRUE(add(sm, "second", new FakeService));
    EXPECT_EQ(exact->events(), (std::vector<Event>{Event{kParent, "second", true},
                                                   Event{kParent, "second", false}}));
}

TEST_F(ServiceManagerTest, RefusesANullListener) {
    EXPECT_FALSE(listen(sm, kParent, "default", nullptr));
}

TEST_F(ServiceManagerTest, AListenerWhoseProcessDiesIsForgotten) {
    // Poses as remote, so that the registry links to its death and die() reaches forget().
    sp<Recorder> mortal = new Recorder(true);
    ASSERT_TRUE(listen(sm, kParent, "", mortal));
    EXPECT_EQ(mortal->linkCount(), 1u);
    mortal->die();
    ASSERT_TRUE(add(sm, "default", new FakeService));
    // The listener was dropped before the add, so it must not be called at all.
    EXPECT_EQ(mortal->events(), std::vector<Event>{});
}

TEST_F(ServiceManagerTest, AListenerThatCannotBeReachedIsForgotten) {
    // Local, so it has no death link; only the DEAD_OBJECT answer to a notice can have it removed.
    sp<Recorder> unreachable = new Recorder(false, DEAD_OBJECT);
    sp<Recorder> failing = new Recorder(false, BAD_VALUE);
    ASSERT_TRUE(listen(sm, kParent, "", unreachable));
    ASSERT_TRUE(listen(sm, kParent, "", failing));
    ASSERT_TRUE(add(sm, "a", new FakeService));
    ASSERT_TRUE(add(sm, "b", new FakeService));
    // The notice for "a" is recorded and answered with DEAD_OBJECT. The listener is then
    // forgotten, so "b" never reaches it.
    EXPECT_EQ(unreachable->events(), (std::vector<Event>{Event{kParent, "a", false}}));
    // Any other failure is not taken as the end of the listener.
    EXPECT_EQ(failing->events().size(), 2u);
}

// Calls back into the registry from inside its notification. Holds it weakly:
// the registry holds the listener.
class Reentrant : public IServiceNotification {
  public:
    explicit Reentrant(const sp<IServiceManager>& sm) : mSm(sm) {}
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        sp<IServiceManager> sm = mSm.promote();
        // Both calls take the registry's lock. Were the notice delivered with that lock held, this
        // thread would block on a mutex it already owns.
        found = lookup(sm, fqName, name);
        names = listed(sm);
        return Void();
    }
    // Left public for the test to read. They are written during add() on the test's own thread, so
    // they need no lock.
    sp<IBase> found;
    std::vector<std::string> names;

  private:
    const wp<IServiceManager> mSm;
};

TEST_F(ServiceManagerTest, ListenersAreCalledWithoutTheRegistryLocked) {
    sp<Reentrant> reentrant = new Reentrant(sm);
    ASSERT_TRUE(listen(sm, kParent, "default", reentrant));
    sp<FakeService> service = new FakeService({kParent, IBase::descriptor});
    ASSERT_TRUE(add(sm, "default", service));
    // The lookup made inside the notice already finds the service: entries are in place before
    // listeners are called.
    EXPECT_EQ(reentrant->found, service);
    // One instance with a chain of two gives two list entries.
    EXPECT_EQ(reentrant->names.size(), 2u);
}

TEST_F(ServiceManagerTest, ConcurrentUseKeepsEveryRegistration) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    sp<Recorder> any = new Recorder;
    ASSERT_TRUE(listen(sm, kParent, "", any));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread 2 in round 7 uses "2.7", so no two threads ever take over each other's
                // names.
                std::string name = std::to_string(t) + "." + std::to_string(i);
                sp<FakeService> service = new FakeService({kParent, IBase::descriptor}, true);
                EXPECT_TRUE(add(sm, name, service));
                EXPECT_EQ(lookup(sm, kParent, name), service);
                // The result is not used; the call is there to walk the table while other threads
                // change it.
                listed(sm);
                // Holds for rounds 0, 5, 10, 15 and 20, so each thread kills five of its 25
                // services.
                if (i % 5 == 0) {
                    service->die();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each of the 4 threads leaves 25 - 5 = 20 services, 80 in all.
    EXPECT_EQ(instancesOf(sm, kParent).size(), size_t{kThreads * (kPerThread - kPerThread / 5)});
    // Deaths do not take events back, so all 100 registrations are counted. The recorder is local
    // and called within add(), so after the joins none is outstanding.
    EXPECT_EQ(any->events().size(), size_t{kThreads * kPerThread});
}

// Lookups through this process's service manager, with no service manager
// program reachable (its socket path leads nowhere).
class ServiceLookupTest : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite, so that the variables are in place when these
    // tests first ask for the service manager.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/nerix-lookup-XXXXXX";
        // mkdtemp fills in the X characters in place, so `dir` must be a writable array and holds
        // the real path afterwards.
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("NERIX_RUNTIME_DIR", dir, 1);
        setenv("NERIX_SERVICEMANAGER_SOCKET", (std::string(dir) + "/none.sock").c_str(), 1);
        setPassthroughAllowed(false);
    }
    // The timeout belongs to the whole process, and one test sets it to an hour. It is put back to
    // five seconds, the same value the last test expects as the default.
    void TearDown() override { setServiceWaitTimeout(std::chrono::seconds(5)); }

    // A name no other test uses.
    static std::string uniqueName() {
        // Yields "lookup1", "lookup2" and so on. Entries left by earlier tests stay in the shared
        // registry, so a reused name could be found by mistake. The counter has no lock and is
        // used from the main test thread only.
        static int next = 0;
        return "lookup" + std::to_string(++next);
    }
};

TEST_F(ServiceLookupTest, TheEmbeddedRegistryServesWithoutAProgram) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_FALSE(sm->isRemote());
    // Repeated calls must give the same object; otherwise registrations made through one would not
    // be seen through the other.
    EXPECT_EQ(defaultServiceManager(), sm);
}

// Registers twice in this process's own registry and answers whether that
// was said once, at info level, in words that do not read as a registration
// with the program (whose "registered ..." line only the program writes).
bool registeringWithoutTheProgramSaysSoOnce() {
    static std::vector<std::pair<int, std::string>>* const logged =
            new std::vector<std::pair<int, std::string>>;
    __android_log_set_logger(
            [](int prio, const char*, const char* msg) { logged->emplace_back(prio, msg); });
    sp<FakeService> service = new FakeService({kParent, IBase::descriptor});
    bool ok = registerAsServiceInternal(service, "first") == OK &&
              registerAsServiceInternal(service, "second") == OK;
    int notes = 0;
    for (const auto& [prio, msg] : *logged) {
        if (msg.find("no service manager program is running") != std::string::npos) {
            ok = ok && prio == ANDROID_LOG_INFO &&
                 msg.find("instance first") != std::string::npos &&
                 msg.find("no other process can reach it") != std::string::npos;
            ++notes;
        }
        ok = ok && !(prio >= ANDROID_LOG_INFO && msg.rfind("registered ", 0) == 0);
    }
    return ok && notes == 1;
}

// In a fresh process: the note comes once per process.
TEST(EmbeddedRegistryDeathTest, RegisteringWithoutTheProgramSaysSoOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(registeringWithoutTheProgramSaysSoOnce() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceLookupTest, RegisteredServiceIsFound) {
    const std::string name = uniqueName();
    sp<FakeService> service = new FakeService({kParent, IBase::descriptor});
    ASSERT_EQ(registerAsServiceInternal(service, name), OK);
    EXPECT_EQ(getRawServiceInternal(kParent, name, false, false), service);
    // The third argument asks for a wait when the instance is absent. It must change nothing for
    // one that is already registered.
    EXPECT_EQ(getRawServiceInternal(kParent, name, true, false), service);
}

TEST_F(ServiceLookupTest, RegistrationErrorsAreCodes) {
    // A null service gives BAD_VALUE, whereas one whose chain question fails gives UNKNOWN_ERROR.
    EXPECT_EQ(registerAsServiceInternal(nullptr, uniqueName()), BAD_VALUE);
    EXPECT_EQ(registerAsServiceInternal(new FakeService(std::vector<std::string>{}), uniqueName()),
              UNKNOWN_ERROR);
}

TEST_F(ServiceLookupTest, LookupWithoutRetryDoesNotWait) {
    // With an hour set, a lookup that waited by mistake would hang here rather than pass after a
    // short delay.
    setServiceWaitTimeout(std::chrono::hours(1));
    EXPECT_EQ(getRawServiceInternal(kParent, uniqueName(), false, false), nullptr);
}

TEST_F(ServiceLookupTest, LookupWithRetryGivesUpAfterTheTimeout) {
    // Short enough to run out in the test; nobody registers the name, so the wait can end only by
    // the timeout.
    setServiceWaitTimeout(std::chrono::milliseconds(50));
    EXPECT_EQ(getRawServiceInternal(kParent, uniqueName(), true, false), nullptr);
}

TEST_F(ServiceLookupTest, LookupWithRetryWakesWhenTheInstanceIsRegistered) {
    // Far longer than the test may take: only the registration ends the wait.
    setServiceWaitTimeout(std::chrono::hours(1));
    const std::string name = uniqueName();
    // The parent is second in this chain, so the waiter must be woken by an entry that is not the
    // service's first interface.
    sp<FakeService> service = new FakeService({kChild, kParent, IBase::descriptor});
    std::thread registrar([&] {
        // Gives the main thread time to begin waiting. If it is slower than that, the lookup finds
        // the service directly and the test still holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Another instance first: it must not end the wait.
        EXPECT_EQ(registerAsServiceInternal(new FakeService, name + ".other"), OK);
        EXPECT_EQ(registerAsServiceInternal(service, name), OK);
    });
    EXPECT_EQ(getRawServiceInternal(kParent, name, true, false), service);
    registrar.join();
}

// However often a process waits for an instance, and from however many
// threads, the registry holds one notification callback of it for that
// instance.
TEST_F(ServiceLookupTest, RepeatedWaitsLeaveOneRegistrationPerInstance) {
    // The cast relies on the embedded registry being in use, as no service manager program can be
    // reached here. listenerCount() is not part of the interface, so the concrete type is needed.
    auto* registry = static_cast<ServiceManager*>(defaultServiceManager().get());
    // Earlier waits in this process may have left listeners behind, so the test compares growth
    // instead of a fixed total.
    const size_t before = registry->listenerCount();
    setServiceWaitTimeout(std::chrono::milliseconds(5));
    const std::string first = uniqueName();
    const std::string second = uniqueName();
    std::vector<std::thread> waiters;
    // Four threads, five rounds and two names make 40 waits that time out, yet the count may rise
    // only by two, one for each name.
    for (int thread = 0; thread < 4; ++thread) {
        waiters.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(getRawServiceInternal(kParent, first, true, false), nullptr);
                EXPECT_EQ(getRawServiceInternal(kParent, second, true, false), nullptr);
            }
        });
    }
    for (std::thread& thread : waiters) {
        thread.join();
    }
    EXPECT_EQ(registry->listenerCount(), before + 2);
    // The shared callback still wakes a later wait.
    setServiceWaitTimeout(std::chrono::hours(1));
    sp<FakeService> service = new FakeService({kParent, IBase::descriptor});
    std::thread registrar([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(registerAsServiceInternal(service, first), OK);
    });
    // The callback for this name was registered during the waits above and is still in place, so
    // the final count must not have grown.
    EXPECT_EQ(getRawServiceInternal(kParent, first, true, false), service);
    registrar.join();
    EXPECT_EQ(registry->listenerCount(), before + 2);
}

// The wait's start value is read from the environment when the library is
// loaded; a re-executed child sees the value set here.
TEST(ServiceWaitDeathTest, TimeoutStartsFromTheEnvironment) {
    // This style runs the test program anew for each child, so the library is loaded again and
    // reads the variable set below. A plain fork would inherit the value the parent already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        int64_t expectedMs;
    };
    // A number such as "250" is taken as milliseconds, and "0" is valid and means no wait. With
    // the variable unset, and for "soon" and "-5", the value is 5000.
    for (const Case& c : {Case{"250", 250}, Case{"0", 0}, Case{nullptr, 5000}, Case{"soon", 5000},
                          Case{"-5", 5000}, Case{"", 5000}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("NERIX_SERVICE_WAIT_MS");
        } else {
            setenv("NERIX_SERVICE_WAIT_MS", c.value, 1);
        }
        // The comparison runs in the child, which can report only through its exit code: 0 for a
        // match and 1 otherwise.
        EXPECT_EXIT(_exit(serviceWaitTimeout().count() == c.expectedMs ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
    // Keeps the last case's value from reaching tests or child processes that run later.
    unsetenv("NERIX_SERVICE_WAIT_MS");
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

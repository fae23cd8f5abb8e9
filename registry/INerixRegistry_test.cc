#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <hwbinder/BpHwBinder.h>
#include <stdlib.h>
#include <utils/Errors.h>

#include "LoopbackTransport.h"
#include "interface/testing/nerix_testing.h"
#include "registry/testing/Child.h"
#include "registry/testing/TestNerix.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;
using testing::Child;
using testing::FakeNerix;
using testing::HalTrace;
using testing::instanceOf;
using testing::kMissingInstance;
using testing::kTestNerixMarker;
namespace details = ::android::hardware::details;

// Written out instead of taken from INerix::descriptor, so the notification tests compare against
// a value that does not come from the code under test.
constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";
constexpr char kForeignDescriptor[] = "vendor.zelkor.hardware.other@1.0::IOther";

// Every test process gets a socket directory of its own, so that no
// service manager program outside the test answers its lookups.
class PrivateRuntimeDir {
  public:
    PrivateRuntimeDir() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/nerix-registry-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            mPath = pattern;
            // Programs started through Child begin with this process's environment, so they
            // inherit both changes unless a test overrides them.
            setenv("NERIX_RUNTIME_DIR", mPath.c_str(), 1);
            unsetenv("NERIX_SERVICEMANAGER_SOCKET");
        }
    }
    ~PrivateRuntimeDir() {
        // The error_code overload reports filesystem errors without throwing, which matters in a
        // destructor. If mkdtemp failed, mPath is empty and nothing is removed.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};
// Built during static initialization, so the variables are in place before gtest runs the first
// test.
const PrivateRuntimeDir gRuntimeDir;

// Counts the interface-chain questions that reach it.
struct CountingNerix : FakeNerix {
    std::atomic<int> chainQuestions{0};
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        ++chainQuestions;
        // The qualified call gives the ordinary INerix answer, so counting does not change what
        // the caller sees.
        return INerix::interfaceChain(cb);
    }
};

// An object of another interface.
struct Foreign : IBase {
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // A chain runs from the most derived interface to IBase. INerix is absent from this one,
        // so a cast to INerix yields null.
        cb(hidl_vec<hidl_string>{kForeignDescriptor, IBase::descriptor});
        return Void();
    }
};

// Claims INerix when it is registered, then tells the truth: a registry
// entry under the INerix descriptor that is not an INerix.
struct ClaimsNerixOnce : IBase {
    std::atomic<bool> claimed{false};
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // exchange returns the previous value, so exactly one caller gets the INerix chain.
        // Registration uses that answer up, and the cast inside a later lookup gets the foreign
        // chain.
        if (!claimed.exchange(true)) {
            cb(hidl_vec<hidl_string>{kDescriptor, IBase::descriptor});
        } else {
            cb(hidl_vec<hidl_string>{kForeignDescriptor, IBase::descriptor});
        }
        return Void();
    }
};

// Says it is remote but is no proxy: it has no binder to reach it by.
struct RemoteWithoutBinder : IBase {
    // Replaces the default answer when set; left empty, the object claims to be an INerix.
    std::function<Return<void>(interfaceChain_cb)> onInterfaceChain;
    bool isRemote() const override { return true; }
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (onInterfaceChain) {
            return onInterfaceChain(cb);
        }
        cb(hidl_vec<hidl_string>{kDescriptor, IBase::descriptor});
        return Void();
    }
    // Agrees but drops the recipient, so this object never delivers a death notice.
    Return<bool> linkToDeath(const sp<hidl_death_recipient>&, uint64_t) override { return true; }
};

// `impl` as a peer process would see it: a proxy on a binder that carries
// every call through the wire codec to a stub.
struct Remote {
    // Kept beside the proxy so that tests can compare binder identity and cut the connection.
    sp<IBinder> binder;
    sp<INerix> proxy;
};
// The stub wraps impl, the loopback binder plays the handle a peer would hold, and the proxy
// marshals onto that. Calls still end in impl within this process, so a test can read its counters
// directly.
Remote remoteNerix(const sp<INerix>& impl) {
    Remote remote;
    remote.binder = details::makeLoopbackProxy(new BnHwNerix(impl));
    remote.proxy = new BpHwNerix(remote.binder);
    return remote;
}

// Gives null for a null argument and for anything that is not a BpHwNerix, since dynamic_cast
// yields null for both. The pointer is borrowed from the proxy and carries no reference of its
// own.
IBinder* binderOf(const sp<INerix>& nerix) {
    auto* proxy = dynamic_cast<BpHwNerix*>(nerix.get());
    return proxy != nullptr ? proxy->remote() : nullptr;
}

void killRemote(const sp<IBinder>& binder) {
    // The obituary marks the binder as dead, after which transactions on it fail with DEAD_OBJECT
    // without reaching the stub.
    binder->remoteBinder()->sendObituary();
}

// --- Lookup --------------------------------------------------------------

enum class Lookup { kGet, kTry };

// gtest finds this by argument-dependent lookup and prints the lookup's name in failure messages
// instead of a raw enum value.
void PrintTo(Lookup which, std::ostream* out) {
    *out << (which == Lookup::kGet ? "getService" : "tryGetService");
}

sp<INerix> lookUp(Lookup which, const std::string& name, bool getStub = false) {
    return which == Lookup::kGet ? INerix::getService(name, getStub)
                                 : INerix::tryGetService(name, getStub);
}

// Each test runs both lookups, under names of its own.
class LookupTest : public ::testing::TestWithParam<Lookup> {
  protected:
    // These settings are process-wide, so each test starts by resetting them. The zero wait keeps
    // getService from waiting for a name that never appears, and with passthrough off an ordinary
    // lookup can be answered only from the registry. Tests that need passthrough switch it on
    // themselves.
    void SetUp() override {
        details::setServiceWaitTimeout(std::chrono::milliseconds(0));
        details::setPassthroughAllowed(false);
        details::setPassthroughSearchPath(NERIX_TEST_IMPL_DIR);
    }
    // The tests do not undo their registrations, so the two parameter runs need separate names:
    // "local" becomes "local-get" and "local-try".
    std::string name(const std::string& base) const {
        return base + (GetParam() == Lookup::kGet ? "-get" : "-try");
    }
};

TEST_P(LookupTest, NothingRegisteredGivesNull) {
    EXPECT_EQ(lookUp(GetParam(), name("nothing")), nullptr);
}

TEST_P(LookupTest, LocalNerixIsReturnedItself) {
    sp<CountingNerix> impl = new CountingNerix;
    ASSERT_EQ(impl->registerAsService(name("local")), OK);

    sp<INerix> found = lookUp(GetParam(), name("local"));

    // Pointer equality shows that neither a proxy nor a wrapper was put in between. The cast makes
    // both sides INerix pointers.
    EXPECT_EQ(found.get(), static_cast<INerix*>(impl.get()));
}

TEST_P(LookupTest, ForeignLocalObjectGivesNull) {
    sp<ClaimsNerixOnce> foreign = new ClaimsNerixOnce;
    // Registers through the runtime directly because this object is not an INerix and so has no
    // INerix::registerAsService.
    ASSERT_EQ(details::registerAsServiceInternal(foreign, name("foreign")), OK);

    EXPECT_EQ(lookUp(GetParam(), name("foreign")), nullptr);
}

TEST_P(LookupTest, RemoteObjectGetsANewProxyWithoutBeingAsked) {
    sp<CountingNerix> impl = new CountingNerix;
    // The value 17 marks a reply as coming from this object; the last lines of the test look for
    // it through a looked-up proxy.
    impl->onEraseFileOrDirectory = [](const hidl_string&, const hidl_string&) {
        return Return<int32_t>(17);
    };
    Remote remote = remoteNerix(impl);
    ASSERT_EQ(remote.proxy->registerAsService(name("remote")), OK);
    // Registering may itself ask for the interface chain, so the count is taken afterwards. The
    // two lookups must leave it unchanged.
    const int questions = impl->chainQuestions.load();

    sp<INerix> first = lookUp(GetParam(), name("remote"));
    sp<INerix> second = lookUp(GetParam(), name("remote"));

    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->isRemote());
    EXPECT_NE(dynamic_cast<BpHwNerix*>(first.get()), nullptr);
    // Proxies are made afresh for each lookup, while the binder below them is shared. Three
    // distinct proxies therefore report the same binder address.
    EXPECT_NE(first, remote.proxy);
    EXPECT_NE(first, second);
    EXPECT_EQ(binderOf(first), remote.binder.get());
    EXPECT_EQ(binderOf(second), remote.binder.get());
    EXPECT_EQ(impl->chainQuestions.load(), questions);
    Return<int32_t> ret = first->EraseFileOrDirectory("a", "b");
    ASSERT_TRUE(ret.isOk());
    EXPECT_EQ(static_cast<int32_t>(ret), 17);
}

TEST_P(LookupTest, RemoteObjectWithoutABinderGivesNull) {
    sp<RemoteWithoutBinder> remote = new RemoteWithoutBinder;
    ASSERT_EQ(details::registerAsServiceInternal(remote, name("unreachable")), OK);

    // isRemote() sends the lookup into its proxy branch, where no binder can be had, so the result
    // is null and not a proxy over nothing.
    EXPECT_EQ(lookUp(GetParam(), name("unreachable")), nullptr);
}

// Not registered, but allowed in-process: the implementation library is
// loaded and handed back behind a passthrough wrapper.
TEST_P(LookupTest, PassthroughLoadsTheImplementationBehindAWrapper) {
    details::setPassthroughAllowed(true);
    // Has to exist before the lookup, because the first recorded section comes from the lookup
    // itself.
    HalTrace trace;

    sp<INerix> found = lookUp(GetParam(), name("loaded"));

    ASSERT_NE(found, nullptr);
    // The wrapper counts as local, so the lookup takes its casting branch and asks the wrapper for
    // its interface chain.
    EXPECT_FALSE(found->isRemote());
    EXPECT_NE(dynamic_cast<BsNerix*>(found.get()), nullptr);
    EXPECT_EQ(instanceOf(*found), name("loaded"));
    Return<int32_t> ret = found->EraseFileOrDirectory("a", "b");
    ASSERT_TRUE(ret.isOk());
    EXPECT_EQ(static_cast<int32_t>(ret), kTestNerixMarker);
    // The lookup's capability question went through the wrapper too.
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::interfaceChain::passthrough", "E",
                                        "B:HIDL::INerix::NerixReadFile::passthrough", "E",
                                        "B:HIDL::INerix::EraseFileOrDirectory::passthrough", "E"}));
}

TEST_P(LookupTest, PassthroughWithoutAnImplementationGivesNull) {
    details::setPassthroughAllowed(true);
    // Nothing here registers this name, so both lookups can use it without a suffix.
    EXPECT_EQ(lookUp(GetParam(), kMissingInstance), nullptr);
}

// getStub asks for the implementation itself, loaded in-process: neither the
// registered object nor a wrapper.
TEST_P(LookupTest, GetStubLoadsTheImplementationUnwrapped) {
    // An object registered under the same name makes the test tell apart a lookup that consults
    // the registry from one that loads the library. Passthrough stays off, as SetUp left it, so
    // getStub alone is enough to load.
    sp<CountingNerix> registered = new CountingNerix;
    ASSERT_EQ(registered->registerAsService(name("stub")), OK);

    sp<INerix> found = lookUp(GetParam(), name("stub"), true);

    ASSERT_NE(found, nullptr);
    EXPECT_NE(found.get(), static_cast<INerix*>(registered.get()));
    EXPECT_EQ(dynamic_cast<BsNerix*>(found.get()), nullptr);
    EXPECT_EQ(instanceOf(*found), name("stub"));
    Return<int32_t> ret = found->EraseFileOrDirectory("a", "b");
    ASSERT_TRUE(ret.isOk());
    EXPECT_EQ(static_cast<int32_t>(ret), kTestNerixMarker);
}

INSTANTIATE_TEST_SUITE_P(Lookups, LookupTest, ::testing::Values(Lookup::kGet, Lookup::kTry),
                         [](const ::testing::TestParamInfo<Lookup>& info) {
                             // gtest builds test names from this, so the results must be unique
                             // and contain only letters, digits and underscores.
                             return info.param == Lookup::kGet ? "getService" : "tryGetService";
                         });

// The implementation library registers "registers-late..." instances only
// when asked to load them, after the lookup's first look: getService looks
// again and finds the registration, tryGetService does not.
TEST(RetryTest, OnlyGetServiceLooksAgain) {
    // This test does not use the LookupTest fixture, so it makes all three settings itself.
    // Passthrough must be on, since the attempt to load the library is what triggers the late
    // registration.
    details::setServiceWaitTimeout(std::chrono::milliseconds(0));
    details::setPassthroughAllowed(true);
    details::setPassthroughSearchPath(NERIX_TEST_IMPL_DIR);

    // The two calls need different names: the first one's load leaves a registration behind, which
    // getService would otherwise find at its first look.
    EXPECT_EQ(INerix::tryGetService("registers-late-try"), nullptr);
    sp<INerix> found = INerix::getService("registers-late-get");

    ASSERT_NE(found, nullptr);
    // No wrapper means the object came from the registry on the second look, not from the
    // passthrough load.
    EXPECT_EQ(dynamic_cast<BsNerix*>(found.get()), nullptr);
    EXPECT_EQ(instanceOf(*found), "registers-late-get");
}

// --- Casting -------------------------------------------------------------

// Parents that cannot be viewed as INerix: null, with an ok status.
struct NotNerixCase {
    const char* name;
    // A factory rather than a ready object, so that each test run builds its own parent and
    // nothing is created during static initialization.
    std::function<sp<IBase>()> make;
};

const NotNerixCase kNotNerix[] = {
        {"Null", [] { return sp<IBase>(nullptr); }},
        {"LocalForeign", [] { return sp<IBase>(new Foreign); }},
        {"RemoteForeign",
         [] {
             // The foreign object sits behind a base stub and a base proxy, so the interface
             // question really travels through the loopback binder.
             return sp<IBase>(new BpHwBase(details::makeLoopbackProxy(new BnHwBase(new Foreign))));
         }},
};

void PrintTo(const NotNerixCase& c, std::ostream* out) {
    *out << c.name;
}

// Every parent is run with emitError both off and on, giving 3 x 2 = 6 tests.
class NotNerixCastTest : public ::testing::TestWithParam<std::tuple<NotNerixCase, bool>> {};

TEST_P(NotNerixCastTest, GivesNullWithAnOkStatus) {
    const auto& [parentCase, emitError] = GetParam();
    sp<IBase> parent = parentCase.make();

    Return<sp<INerix>> cast = INerix::castFrom(parent, emitError);

    // Being another interface is an answer and not a failure, so even emitError true leaves the
    // status ok.
    ASSERT_TRUE(cast.isOk());
    EXPECT_EQ(static_cast<sp<INerix>>(cast), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Parents, NotNerixCastTest,
                         ::testing::Combine(::testing::ValuesIn(kNotNerix), ::testing::Bool()),
                         [](const auto& info) {
                             // Joins the two parameters into names such as "Null_emitError" and
                             // "Null_quiet".
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_emitError" : "_quiet");
                         });

// Parents whose capability question fails: the failure comes back only when
// asked for.
struct FailedQuestionCase {
    const char* name;
    std::function<sp<IBase>()> make;
    int32_t exceptionCode;
    // OK when the failure is an exception from the object itself and not a transport error.
    status_t transactionError;
    // Empty means that the message is not compared.
    std::string message;
};

const FailedQuestionCase kFailedQuestions[] = {
        {"DeadRemote",
         [] {
             // Only the proxy leaves this function. It holds its own reference to the binder, so
             // the dead connection outlives the local Remote.
             Remote remote = remoteNerix(new FakeNerix);
             killRemote(remote.binder);
             return sp<IBase>(remote.proxy);
         },
         Status::EX_TRANSACTION_FAILED, ::android::DEAD_OBJECT, ""},
        {"BrokenChain",
         [] {
             // The missing binder plays no part here: the error status ends the cast before a
             // proxy could be built.
             sp<RemoteWithoutBinder> remote = new RemoteWithoutBinder;
             remote->onInterfaceChain = [](IBase::interfaceChain_cb) {
                 return Return<void>(
                         Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "chain broken"));
             };
             return sp<IBase>(remote);
         },
         Status::EX_ILLEGAL_STATE, OK, "chain broken"},
};

void PrintTo(const FailedQuestionCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedQuestionCastTest
    : public ::testing::TestWithParam<std::tuple<FailedQuestionCase, bool>> {};

TEST_P(FailedQuestionCastTest, ReportsTheFailureOnlyWithEmitError) {
    const auto& [c, emitError] = GetParam();
    sp<IBase> parent = c.make();

    Return<sp<INerix>> cast = INerix::castFrom(parent, emitError);

    // Without emitError a failed question looks the same as a foreign parent: null with an ok
    // status.
    if (!emitError) {
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<INerix>>(cast), nullptr);
        return;
    }
    ASSERT_FALSE(cast.isOk());
    EXPECT_EQ(cast.getStatus().exceptionCode(), c.exceptionCode);
    EXPECT_EQ(cast.getStatus().transactionError(), c.transactionError);
    if (!c.message.empty()) {
        EXPECT_EQ(cast.getStatus().exceptionMessage(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, FailedQuestionCastTest,
                         ::testing::Combine(::testing::ValuesIn(kFailedQuestions),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_emitError" : "_quiet");
                         });

TEST(CastTest, LocalNerixIsTheSameObject) {
    for (bool emitError : {false, true}) {
        // A fresh object for each round keeps the expected count at 1. A shared one would reach 2
        // in the second round.
        sp<CountingNerix> impl = new CountingNerix;
        Return<sp<INerix>> cast = INerix::castFrom(sp<IBase>(impl), emitError);
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<INerix>>(cast).get(), static_cast<INerix*>(impl.get()));
        EXPECT_EQ(impl->chainQuestions.load(), 1);
    }
}

TEST(CastTest, RemoteNerixGetsTwoDistinctProxiesOverItsBinder) {
    Remote remote = remoteNerix(new FakeNerix);
    // The IBase type selects the castFrom overload that goes through the runtime. Passing
    // remote.proxy itself would select the INerix overload, which returns its argument, and the
    // checks for new proxies would fail.
    sp<IBase> parent = remote.proxy;

    Return<sp<INerix>> first = INerix::castFrom(parent, true);
    Return<sp<INerix>> second = INerix::castFrom(parent, true);

    ASSERT_TRUE(first.isOk());
    ASSERT_TRUE(second.isOk());
    sp<INerix> a = first;
    sp<INerix> b = second;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, remote.proxy);
    EXPECT_NE(a, b);
    EXPECT_EQ(binderOf(a), remote.binder.get());
    EXPECT_EQ(binderOf(b), remote.binder.get());
}

TEST(CastTest, FromINerixIsTheIdentity) {
    Remote remote = remoteNerix(new FakeNerix);
    // Covers null, a local object and a proxy; each must come back as the same pointer, with no
    // question asked and no new proxy made.
    const sp<INerix> parents[] = {nullptr, new FakeNerix, remote.proxy};
    for (const sp<INerix>& parent : parents) {
        for (bool emitError : {false, true}) {
            Return<sp<INerix>> cast = INerix::castFrom(parent, emitError);
            ASSERT_TRUE(cast.isOk());
            EXPECT_EQ(static_cast<sp<INerix>>(cast), parent);
        }
    }
}

// --- Registration and notification ---------------------------------------

struct BrokenChainNerix : FakeNerix {
    Return<void> interfaceChain(interfaceChain_cb) override {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no chain");
    }
};

struct RegisterCase {
    const char* name;
    std::function<sp<INerix>()> make;
    bool accepted;
};

const RegisterCase kRegistrations[] = {
        {"Working", [] { return sp<INerix>(new CountingNerix); }, true},
        {"BrokenChain", [] { return sp<INerix>(new BrokenChainNerix); }, false},
};

void PrintTo(const RegisterCase& c, std::ostream* out) {
    *out << c.name;
}

class RegisterTest : public ::testing::TestWithParam<RegisterCase> {};

// The answer is the runtime's own, as it gives it for the same object.
TEST_P(RegisterTest, AnswersWhatTheRuntimeAnswers) {
    const RegisterCase& c = GetParam();
    sp<INerix> service = c.make();
    const std::string name = std::string("register-") + c.name;

    const status_t err = service->registerAsService(name);

    // The direct call uses a second name, such as "register-Working-direct", so the two
    // registrations of one object do not meet in the registry.
    EXPECT_EQ(err, details::registerAsServiceInternal(service, name + "-direct"));
    EXPECT_EQ(err == OK, c.accepted);
    details::setServiceWaitTimeout(std::chrono::milliseconds(0));
    sp<INerix> found = INerix::tryGetService(name);
    // An accepted local object is found as itself; a refused one must leave no entry behind.
    EXPECT_EQ(found, c.accepted ? service : sp<INerix>(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Services, RegisterTest, ::testing::ValuesIn(kRegistrations),
                         [](const ::testing::TestParamInfo<RegisterCase>& info) {
                             return info.param.name;
                         });

TEST(RegisterDeathTest, ObjectOnTheStackIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                FakeNerix onStack;
                // Dies before it has a status to return.
                (void)onStack.registerAsService("on-stack");
            },
            "must live on the heap");
}

struct Registration {
    std::string fqName;
    std::string name;
    bool preexisting;
    // Lets EXPECT_EQ compare whole vectors of notices, including the preexisting flag.
    bool operator==(const Registration& o) const {
        return fqName == o.fqName && name == o.name && preexisting == o.preexisting;
    }
};

std::ostream& operator<<(std::ostream& out, const Registration& r) {
    return out << r.fqName << "/" << r.name << (r.preexisting ? " (preexisting)" : "");
}

// Collects notices, which may arrive on another thread than the one that waits for them.
struct Listener : IServiceNotification {
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Converting to std::string copies the text, so the entries stay valid after the
            // call's own arguments are gone.
            mSeen.push_back({fqName, name, preexisting});
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        mCv.notify_all();
        return Void();
    }
    std::vector<Registration> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before sleeping and after each wake-up, so notices that came
        // early and spurious wake-ups are both handled. The wait has no time limit.
        mCv.wait(lock, [&] { return mSeen.size() >= count; });
        return mSeen;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Registration> mSeen;
};

TEST(NotificationTest, ToldOfRegistrationsBeforeAndAfter) {
    sp<CountingNerix> early = new CountingNerix;
    ASSERT_EQ(early->registerAsService("notify-early"), OK);
    sp<Listener> onEarly = new Listener;
    sp<Listener> onLate = new Listener;

    // The order of steps decides the flag: "notify-early" is registered before its listener, so
    // its notice says preexisting, while "notify-late" follows its listener and its notice does
    // not.
    EXPECT_TRUE(INerix::registerForNotifications("notify-early", onEarly));
    EXPECT_TRUE(INerix::registerForNotifications("notify-late", onLate));
    sp<CountingNerix> late = new CountingNerix;
    ASSERT_EQ(late->registerAsService("notify-late"), OK);

    EXPECT_EQ(onEarly->waitFor(1),
              (std::vector<Registration>{{kDescriptor, "notify-early", true}}));
    EXPECT_EQ(onLate->waitFor(1), (std::vector<Registration>{{kDescriptor, "notify-late", false}}));
}

TEST(NotificationTest, RefusalIsFalse) {
    // A null listener is refused, and the refusal reaches the caller as plain false.
    EXPECT_FALSE(INerix::registerForNotifications("notify-refused", nullptr));
}

// --- Between processes ---------------------------------------------------

using Environment = std::map<std::string, std::string>;

// The environment of processes that share a socket directory of their own.
Environment isolated(const std::string& name) {
    // Gives each test a subdirectory, so managers and clients of different tests cannot meet; it
    // goes away with the parent directory. The zero wait and disabled passthrough make a missing
    // service show up as "null" instead of a delay or a locally loaded object.
    return {{"NERIX_RUNTIME_DIR", gRuntimeDir.path() + "/" + name},
            {"NERIX_SERVICE_WAIT_MS", "0"},
            {"NERIX_PASSTHROUGH", "0"}};
}

std::vector<std::string> clientSays(const Environment& env, const std::string& instance,
                                    const std::string& mode) {
    Child client({NERIX_TEST_CLIENT, instance, mode}, env);
    // Output is read to its end before waiting for the exit; a client blocked on a full pipe would
    // otherwise never finish.
    std::vector<std::string> lines = client.readAll();
    // A non-fatal check, so the lines still reach the caller and show up in its own comparison.
    EXPECT_EQ(client.wait(), 0) << "client " << instance << " " << mode;
    return lines;
}

// A passthrough client, set up only through its environment.
TEST(EndToEndTest, PassthroughClientLoadsTheImplementationFromItsPath) {
    Environment env = isolated("passthrough");
    env["NERIX_PASSTHROUGH"] = "1";
    env["NERIX_PASSTHROUGH_PATH"] = NERIX_TEST_IMPL_DIR;

    // No service or manager was started for this directory, so the object can come only from the
    // library. "get" and "try" report the wrapper, while "stub" below differs in wrapper=0 alone.
    EXPECT_EQ(clientSays(env, "pt", "get"),
              (std::vector<std::string>{"remote=0 proxy=0 wrapper=1 instance=pt marker=4242"}));
    EXPECT_EQ(clientSays(env, "pt", "try"),
              (std::vector<std::string>{"remote=0 proxy=0 wrapper=1 instance=pt marker=4242"}));
    EXPECT_EQ(clientSays(env, "pt", "stub"),
              (std::vector<std::string>{"remote=0 proxy=0 wrapper=0 instance=pt marker=4242"}));

    // The same client with passthrough off finds nothing, which shows that the earlier answers
    // depended on the setting.
    env["NERIX_PASSTHROUGH"] = "0";
    EXPECT_EQ(clientSays(env, "pt", "get"), (std::vector<std::string>{"null"}));
}

#ifdef NERIX_SERVICEMANAGER
// A service manager program serving the processes of `env`, ready once it
// answers a listing.
class ServiceManagerProgram {
  public:
    explicit ServiceManagerProgram(const Environment& env) : mProgram({NERIX_SERVICEMANAGER}, env) {
        // Up to 6000 tries with a pause of 10 ms make at least 60 seconds before giving up, plus
        // the time the listings take. The loop ends early at the first success.
        for (int attempt = 0; attempt < 6000 && !mReady; ++attempt) {
            // Listings are expected to fail until the manager is up, so their error output is
            // discarded.
            Child list({NERIX_SERVICEMANAGER, "list"}, env, true);
            list.readAll();
            mReady = list.wait() == 0;
            if (!mReady) {
                usleep(10 * 1000);
            }
        }
    }
    bool ready() const { return mReady; }

  private:
    // Child's destructor kills the manager, so the program runs just as long as this object lives.
    Child mProgram;
    bool mReady = false;
};

// A service process publishes its implementation; client processes find it
// through the service manager program and reach it through a proxy.
TEST(EndToEndTest, ClientProcessReachesTheServiceProcess) {
    const Environment env = isolated("remote");
    // Declared before the service so that it is destroyed after it: the service is killed while
    // its manager is still running.
    ServiceManagerProgram manager(env);
    ASSERT_TRUE(manager.ready());
    Child service({NERIX_TEST_SERVICE, "e2e"}, env);
    std::string line;
    // Blocks until the service prints its line. Without this, the clients, which do not wait for a
    // service, could look too soon and print "null".
    ASSERT_TRUE(service.readLine(&line));
    ASSERT_EQ(line, "ready");

    // Across processes the object is a proxy and not a wrapper, but the instance name and marker
    // still come from the service's implementation.
    EXPECT_EQ(clientSays(env, "e2e", "get"),
              (std::vector<std::string>{"remote=1 proxy=1 wrapper=0 instance=e2e marker=4242"}));
    EXPECT_EQ(clientSays(env, "e2e", "try"),
              (std::vector<std::string>{"remote=1 proxy=1 wrapper=0 instance=e2e marker=4242"}));
    // A name nobody published gives "null" even with a running manager, so the answers above are
    // not given for just any name.
    EXPECT_EQ(clientSays(env, "elsewhere", "try"), (std::vector<std::string>{"null"}));
}

TEST(EndToEndTest, ClientProcessIsToldOfTheServiceProcess) {
    const Environment env = isolated("notify");
    ServiceManagerProgram manager(env);
    ASSERT_TRUE(manager.ready());
    Child client({NERIX_TEST_CLIENT, "e2e-notify", "notify"}, env);
    std::string line;
    ASSERT_TRUE(client.readLine(&line));
    // The listener must be in place before the service starts, since the expected notice says
    // preexisting=0, meaning that the registration came after the listener.
    ASSERT_EQ(line, "registered=1");

    Child service({NERIX_TEST_SERVICE, "e2e-notify"}, env);
    ASSERT_TRUE(service.readLine(&line));
    ASSERT_EQ(line, "ready");

    // readAll returns only once the client has closed its output, so this also checks that exactly
    // one notice was printed.
    EXPECT_EQ(client.readAll(), (std::vector<std::string>{std::string("notified ") + kDescriptor +
                                                          "/e2e-notify preexisting=0"}));
    EXPECT_EQ(client.wait(), 0);
}
#endif  // NERIX_SERVICEMANAGER

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

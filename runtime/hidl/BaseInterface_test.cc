#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/base/1.0/IHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>
#include <unistd.h>
#include <utils/misc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../hwbinder/LoopbackTransport.h"
#include "BaseWire.h"

namespace android {
namespace hardware {
namespace {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::base::V1_0::kIBaseHash;
namespace base = ::android::hidl::base::V1_0;

using namespace std::chrono_literals;
// An upper bound for waiting on a one-way call, not a delay: it is used up only when the notice
// fails to arrive.
constexpr auto kPatience = 20s;

using Hash = hidl_array<uint8_t, 32>;

// A small interface of the tests' own, on top of IBase.
struct ITestCalc : public IBase {
    // Hides the static member of the same name in IBase, which is why the base's name has to be
    // spelled IBase::descriptor below.
    static const char* descriptor;
    using echo_cb = std::function<void(const hidl_string&)>;

    virtual Return<int32_t> add(int32_t a, int32_t b) = 0;
    virtual Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) = 0;

    // The chain runs from the most derived interface to the base, and the tests compare it in that
    // order.
    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override {
        _hidl_cb({hidl_string(descriptor), hidl_string(IBase::descriptor)});
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
        _hidl_cb(descriptor);
        return Void();
    }
};
const char* ITestCalc::descriptor = "nerix.test@1.0::ITestCalc";

// The interface's own codes count up from FIRST_CALL_TRANSACTION. They must stay apart from the
// base codes, because the stub's switch sends everything it does not list to BnHwBase.
enum : uint32_t {
    kAdd = IBinder::FIRST_CALL_TRANSACTION,
    kEcho,
};

// The implementation, which records what reached it.
class TestCalc : public ITestCalc {
  public:
    Return<int32_t> add(int32_t a, int32_t b) override { return a + b; }
    Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) override {
        // The answer is a temporary that lives only until _hidl_cb returns, so a receiver that
        // wants to keep it has to copy it, as the tests do.
        _hidl_cb(std::string(text) + "!");
        return Void();
    }
    // Every option is followed by a semicolon, so an empty one still leaves a trace: {"-a",
    // "--verbose", ""} becomes "-a;--verbose;;".
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        std::string line;
        for (const hidl_string& option : options) {
            line += std::string(option) + ";";
        }
        // The null check must come first, as the next operand dereferences the handle. A handle
        // without exactly one descriptor is accepted and nothing is written.
        if (fd.getNativeHandle() != nullptr && fd->numFds == 1) {
            EXPECT_EQ(static_cast<ssize_t>(line.size()),
                      write(fd->data[0], line.data(), line.size()));
        }
        return Void();
    }
    Return<void> ping() override {
        pings.fetch_add(1);
        return Void();
    }
    Return<void> setHALInstrumentation() override {
        instrumentations.fetch_add(1);
        return Void();
    }
    Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override {
        // These values differ from the IBase defaults of -1, 0 and IS_64BIT, so a default answer
        // cannot pass for this one. The pointer value needs more than 32 bits and would expose a
        // truncated field.
        _hidl_cb(DebugInfo{4242, 0xfeedfacecafe, DebugInfo::Architecture::IS_32BIT});
        return Void();
    }
    // The call is one-way and may arrive on another thread after the caller has gone on, so the
    // count is changed under the lock and waiters are woken.
    Return<void> notifySyspropsChanged() override {
        std::lock_guard<std::mutex> guard(mLock);
        ++mSyspropNotices;
        mNoticed.notify_all();
        return Void();
    }

    bool waitSyspropNotice() {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate is checked before sleeping, so a notice that came in before the wait began
        // is not missed. The result is false if kPatience runs out.
        return mNoticed.wait_for(lock, kPatience, [this] { return mSyspropNotices > 0; });
    }

    // Atomic because calls may come in on a binder thread while the test thread reads the
    // counters.
    std::atomic<int> pings{0};
    std::atomic<int> instrumentations{0};

  private:
    std::mutex mLock;
    std::condition_variable mNoticed;
    // Guarded by mLock.
    int mSyspropNotices = 0;
};

// Stub of ITestCalc: its own two codes, then the base ones.
class BnHwTestCalc : public BnHwBase {
  public:
    // The implementation is handed to the base class for the base codes and also kept as an
    // ITestCalc, the type that add and echo need.
    explicit BnHwTestCalc(const sp<ITestCalc>& impl)
        : BnHwBase(impl, "nerix.test@1.0", "ITestCalc"), mImpl(impl) {}

    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override {
        switch (code) {
            case kAdd: {
                int32_t a, b;
                if (!data.enforceInterface(ITestCalc::descriptor)) {
                    return BAD_TYPE;
                }
                status_t err = data.readInt32(&a);
                if (err == OK) {
                    err = data.readInt32(&b);
                }
                if (err != OK) {
                    return err;
                }
                const int32_t sum = mImpl->add(a, b);
                err = Status::ok().writeToParcel(reply);
                return err == OK ? reply->writeInt32(sum) : err;
            }
            case kEcho: {
                const hidl_string* text;
                if (!data.enforceInterface(ITestCalc::descriptor)) {
                    return BAD_TYPE;
                }
                status_t err = details::readTopLevelString(data, &text);
                if (err != OK) {
                    return err;
                }
                Return<void> ret = mImpl->echo(*text, [&](const hidl_string& answer) {
                    err = Status::ok().writeToParcel(reply);
                    if (err == OK) {
                        err = details::writeTopLevelString(reply, answer);
                    }
                    if (err == OK) {
                        callback(*reply);
                    }
                });
                EXPECT_TRUE(ret.isOk());
                return err;
            }
            default:
                return BnHwBase::onTransact(code, data, reply, flags, callback);
        }
    }

  private:
    const sp<ITestCalc> mImpl;
};

// Proxy of ITestCalc's own methods (the base ones go through BpHwBase).
class BpHwTestCalc : public BpInterface<ITestCalc> {
  public:
    explicit BpHwTestCalc(const sp<IBinder>& remote) : BpInterface<ITestCalc>(remote) {}
    bool isRemote() const override { return true; }

    Return<int32_t> add(int32_t a, int32_t b) override {
        Parcel data;
        EXPECT_EQ(OK, data.writeInterfaceToken(ITestCalc::descriptor));
        EXPECT_EQ(OK, data.writeInt32(a));
        EXPECT_EQ(OK, data.writeInt32(b));
        Parcel reply;
        Status status;
        int32_t sum = 0;
        status_t err = remote()->transact(kAdd, data, &reply, 0, [&](Parcel& answer) {
            status_t readErr = status.readFromParcel(answer);
            if (readErr == OK && status.isOk()) {
                readErr = answer.readInt32(&sum);
            }
            if (readErr != OK) {
                status.setFromStatusT(readErr);
            }
        });
        if (err != OK) {
            status.setFromStatusT(err);
        }
        if (!status.isOk()) {
            return status;
        }
        return sum;
    }

    Return<void> echo(const hidl_string& text, echo_cb _hidl_cb) override {
        Parcel data;
        EXPECT_EQ(OK, data.writeInterfaceToken(ITestCalc::descriptor));
        EXPECT_EQ(OK, details::writeTopLevelString(&data, text));
        Parcel reply;
        Status status;
        status_t err = remote()->transact(kEcho, data, &reply, 0, [&](Parcel& answer) {
            const hidl_string* echoed;
            status_t readErr = status.readFromParcel(answer);
            if (readErr == OK && status.isOk()) {
                readErr = details::readTopLevelString(answer, &echoed);
                if (readErr == OK) {
                    _hidl_cb(*echoed);
                }
            }
            if (readErr != OK) {
                status.setFromStatusT(readErr);
            }
        });
        if (err != OK) {
            status.setFromStatusT(err);
        }
        return status;
    }
};

// A global, because the registered callback is a plain function with no place for state of its
// own.
std::atomic<int> gSyspropReports{0};
void countSyspropReport() {
    gSyspropReports.fetch_add(1);
}

// Stands in where a non-null recipient is needed but no notice matters.
struct NullRecipient : public hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

TEST(IBaseTest, Defaults) {
    sp<IBase> object = new IBase;
    EXPECT_FALSE(object->isRemote());
    EXPECT_STREQ("android.hidl.base@1.0::IBase", IBase::descriptor);

    std::vector<std::string> chain;
    EXPECT_TRUE(object->interfaceChain([&](const hidl_vec<hidl_string>& names) {
                          chain.assign(names.begin(), names.end());
                      }).isOk());
    EXPECT_EQ(std::vector<std::string>{IBase::descriptor}, chain);

    std::string descriptor;
    EXPECT_TRUE(object->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(IBase::descriptor, descriptor);

    std::vector<Hash> hashes;
    EXPECT_TRUE(object->getHashChain([&](const hidl_vec<Hash>& h) {
                          hashes.assign(h.begin(), h.end());
                      }).isOk());
    ASSERT_EQ(1u, hashes.size());
    // The bytes are written out instead of being taken from kIBaseHash, so that a change to the
    // constant is caught by the second comparison.
    const uint8_t expected[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94,
                                  0x26, 0xad, 0xae, 0x3e, 0xbe, 0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd,
                                  0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};
    EXPECT_EQ(Hash(expected), hashes[0]);
    EXPECT_EQ(Hash(expected), Hash(kIBaseHash));

    // Starts with values other than the expected ones, so the checks below fail if the callback
    // does not run.
    DebugInfo info{1, 1, DebugInfo::Architecture::UNKNOWN};
    EXPECT_TRUE(object->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(-1, info.pid);
    EXPECT_EQ(0u, info.ptr);
    EXPECT_EQ(DebugInfo::Architecture::IS_64BIT, info.arch);

    EXPECT_TRUE(object->ping().isOk());
    EXPECT_TRUE(object->setHALInstrumentation().isOk());
    EXPECT_TRUE(object->debug(hidl_handle(), hidl_vec<hidl_string>{}).isOk());

    sp<hidl_death_recipient> recipient = new NullRecipient;
    EXPECT_TRUE(object->linkToDeath(recipient, 1));
    // A local IBase refuses a null recipient, whereas the proxy accepts one, as
    // NullRecipientMatchesNull shows.
    EXPECT_FALSE(object->linkToDeath(nullptr, 1));
    EXPECT_TRUE(object->unlinkToDeath(recipient));
    EXPECT_FALSE(object->unlinkToDeath(nullptr));

    // Casting a local object to IBase must give back the same object and not a wrapper around it.
    EXPECT_EQ(object, static_cast<sp<IBase>>(IBase::castFrom(object)));
}

TEST(IBaseTest, NotifySyspropsChangedReportsTheChange) {
    add_sysprop_change_callback(countSyspropReport, 0);
    // The callback stays registered and the counter is global, so the test compares with the value
    // before the call and does not assume it starts at 0.
    const int before = gSyspropReports.load();
    sp<IBase> object = new IBase;
    EXPECT_TRUE(object->notifySyspropsChanged().isOk());
    EXPECT_EQ(before + 1, gSyspropReports.load());
}

// How the base proxy reaches the stub: straight into the local object, or
// through the loopback transport (codec and binder thread).
enum class Route { kDirect, kLoopback };

// Members are initialised in the order of their declaration and each builds on the ones before it,
// so they cannot be reordered freely. proxy and calc share one binder, which is how base methods
// and own methods are tested against the same stub.
class BaseTransactionsTest : public ::testing::TestWithParam<Route> {
  protected:
    sp<TestCalc> impl = new TestCalc;
    sp<BnHwTestCalc> stub = new BnHwTestCalc(impl);
    sp<IBinder> binder =
            GetParam() == Route::kDirect ? sp<IBinder>(stub) : details::makeLoopbackProxy(stub);
    sp<BpHwBase> proxy = new BpHwBase(binder);
    sp<BpHwTestCalc> calc = new BpHwTestCalc(binder);
};

TEST_P(BaseTransactionsTest, InterfaceChainDescriptorAndHashes) {
    // BpHwBase reports itself as remote on both routes, even when its binder is the local stub.
    EXPECT_TRUE(proxy->isRemote());
    std::vector<std::string> chain;
    ASSERT_TRUE(proxy->interfaceChain([&](const hidl_vec<hidl_string>& names) {
                         // The names are copied out, as the vector is the callee's and is meant
                         // for use during the callback.
                         chain.assign(names.begin(), names.end());
                     }).isOk());
    EXPECT_EQ((std::vector<std::string>{ITestCalc::descriptor, IBase::descriptor}), chain);

    std::string descriptor;
    ASSERT_TRUE(proxy->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(ITestCalc::descriptor, descriptor);

    std::vector<Hash> hashes;
    ASSERT_TRUE(proxy->getHashChain([&](const hidl_vec<Hash>& h) {
                         hashes.assign(h.begin(), h.end());
                     }).isOk());
    // TestCalc does not override getHashChain, so just the base's single hash comes back, although
    // the name chain has two entries.
    EXPECT_EQ(std::vector<Hash>{Hash(kIBaseHash)}, hashes);
}

TEST_P(BaseTransactionsTest, DebugInfoPingAndInstrumentation) {
    DebugInfo info{};
    // Counts the callback runs, since a result delivered twice would leave the same values in
    // info.
    int answers = 0;
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& i) {
                         info = i;
                         ++answers;
                     }).isOk());
    EXPECT_EQ(1, answers);
    EXPECT_EQ(4242, info.pid);
    EXPECT_EQ(0xfeedfacecafeu, info.ptr);
    EXPECT_EQ(DebugInfo::Architecture::IS_32BIT, info.arch);

    EXPECT_TRUE(proxy->ping().isOk());
    EXPECT_EQ(1, impl->pings);
    EXPECT_TRUE(proxy->setHALInstrumentation().isOk());
    EXPECT_EQ(1, impl->instrumentations);
}

TEST_P(BaseTransactionsTest, DebugWritesToTheGivenDescriptor) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    android::base::unique_fd readEnd(fds[0]);
    android::base::unique_fd writeEnd(fds[1]);
    native_handle_t* handle = native_handle_create(1, 0);
    ASSERT_NE(nullptr, handle);
    // The handle only borrows the descriptor; writeEnd remains its owner and closes it.
    handle->data[0] = writeEnd.get();
    hidl_handle fd;
    // With false the hidl_handle does not take ownership, so the native handle is deleted by hand
    // below. native_handle_delete frees the structure and leaves the descriptor open. It comes
    // before the assertion so that an early return does not leak it.
    fd.setTo(handle, false);
    Return<void> ret = proxy->debug(fd, hidl_vec<hidl_string>{"-a", "--verbose", ""});
    native_handle_delete(handle);
    ASSERT_TRUE(ret.isOk()) << ret.description();
    // The write end must be closed before reading, or the loop would wait forever for the end of
    // the pipe. Writing first and reading later works because the 14 bytes fit easily into the
    // pipe's buffer.
    writeEnd.reset();
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = read(readEnd.get(), buffer, sizeof(buffer))) > 0) {
        got.append(buffer, static_cast<size_t>(n));
    }
    // Also shows that no copy of the write end is left open anywhere.
    EXPECT_EQ("-a;--verbose;;", got);
}

TEST_P(BaseTransactionsTest, NotifySyspropsChangedIsOneWayAndReachesTheImplementation) {
    EXPECT_TRUE(proxy->notifySyspropsChanged().isOk());
    // A good result from the one-way call does not say that the implementation has run, so its
    // effect is waited for separately.
    EXPECT_TRUE(impl->waitSyspropNotice());
}

TEST_P(BaseTransactionsTest, OwnMethodsBesideTheBaseOnes) {
    Return<int32_t> sum = calc->add(40, 2);
    ASSERT_TRUE(sum.isOk());
    EXPECT_EQ(42, static_cast<int32_t>(sum));
    std::string echoed;
    ASSERT_TRUE(calc->echo("hello", [&](const hidl_string& s) { echoed = s; }).isOk());
    EXPECT_EQ("hello!", echoed);
}

TEST_P(BaseTransactionsTest, ManyCallersAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 200;
    // Threads count mismatches here, and the total is checked once after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Alternating the two methods mixes integer and string replies on one binder, 3200
                // calls in all.
                if (i % 2 == 0) {
                    Return<int32_t> sum = calc->add(t, i);
                    if (!sum.isOk() || static_cast<int32_t>(sum) != t + i) {
                        wrong.fetch_add(1);
                    }
                } else {
                    // The text is unique to each call, such as "3/7" for thread 3 and round 7, so
                    // a reply delivered to the wrong caller is noticed.
                    const std::string text = std::to_string(t) + "/" + std::to_string(i);
                    std::string echoed;
                    Return<void> ret = calc->echo(text, [&](const hidl_string& s) { echoed = s; });
                    if (!ret.isOk() || echoed != text + "!") {
                        wrong.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(0, wrong);
}

// The name generator labels the two runs Direct and Loopback in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Routes, BaseTransactionsTest,
                         ::testing::Values(Route::kDirect, Route::kLoopback),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return info.param == Route::kDirect ? "Direct" : "Loopback";
                         });

TEST(BnHwBaseTest, RefusesForeignTokensAndUnknownCodes) {
    sp<BnHwBase> stub = new BnHwBase(new TestCalc);
    // The loop takes every number between the two constants, so it counts on the base codes being
    // contiguous.
    for (uint32_t code = base::kTransactInterfaceChain;
         code <= base::kTransactNotifySyspropsChanged; ++code) {
        Parcel data;
        // The implementation does support ITestCalc, yet a base code must still come with the
        // token of IBase.
        ASSERT_EQ(OK, data.writeInterfaceToken(ITestCalc::descriptor));
        bool called = false;
        EXPECT_EQ(BAD_TYPE, stub->transact(code, data, nullptr, 0, [&](Parcel&) { called = true; }))
                << std::hex << code;
        EXPECT_FALSE(called);
    }
    Parcel data;
    ASSERT_EQ(OK, data.writeInterfaceToken(IBase::descriptor));
    // The token is right this time, so the code alone is at fault: kAdd means something to
    // BnHwTestCalc but not to a plain BnHwBase.
    EXPECT_EQ(UNKNOWN_TRANSACTION, stub->transact(kAdd, data, nullptr, 0, nullptr));
    EXPECT_EQ(UNKNOWN_TRANSACTION,
              stub->transact(base::kTransactNotifySyspropsChanged + 1, data, nullptr, 0, nullptr));
}

TEST(BnHwBaseTest, IdentityAndDefaults) {
    sp<IBase> impl = new TestCalc;
    sp<BnHwBase> stub = new BnHwBase(impl);
    EXPECT_EQ(impl, stub->getImpl());
    EXPECT_TRUE(stub->checkSubclass(IBase::descriptor));
    // The answer depends on what the stub was built as, not on its implementation, which is a
    // TestCalc here.
    EXPECT_FALSE(stub->checkSubclass(ITestCalc::descriptor));
}

TEST(BnHwBaseTest, FailedResultWriteAnswersTheCodeAndHandsNothingOn) {
    sp<BnHwBase> stub = new BnHwBase(new TestCalc);
    Parcel data;
    ASSERT_EQ(OK, data.writeInterfaceToken(IBase::descriptor));
    Parcel reply;
    // Room for the status, not for the chain.
    reply.setSizeLimit(8);
    bool called = false;
    // The failed write of the chain comes back as the result of the transaction, and the callback
    // is skipped so that nobody reads a reply that holds just a status.
    EXPECT_EQ(FAILED_TRANSACTION, stub->transact(base::kTransactInterfaceChain, data, &reply, 0,
                                                 [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
}

// An implementation whose interfaceChain misbehaves as told.
class MisbehavingBase : public IBase {
  public:
    // kNever reports success without having answered, which breaks the contract.
    // kFailWithoutAnswer also skips the callback but returns an error, and that is a valid way to
    // end a call.
    enum class Mode { kTwice, kNever, kFailWithoutAnswer };
    explicit MisbehavingBase(Mode mode) : mMode(mode) {}
    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override {
        switch (mMode) {
            case Mode::kTwice:
                _hidl_cb(hidl_vec<hidl_string>{});
                _hidl_cb(hidl_vec<hidl_string>{});
                return Void();
            case Mode::kNever:
                return Void();
            case Mode::kFailWithoutAnswer:
                return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not now");
        }
        return Void();
    }

  private:
    const Mode mMode;
};

[[nodiscard]] status_t askChain(const sp<IBase>& impl) {
    sp<BnHwBase> stub = new BnHwBase(impl);
    Parcel data;
    EXPECT_EQ(OK, data.writeInterfaceToken(IBase::descriptor));
    return stub->transact(base::kTransactInterfaceChain, data, nullptr, 0, nullptr);
}

TEST(BnHwBaseDeathTest, ResultCallbackMustRunExactlyOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call dies before it has a status to look at.
    EXPECT_DEATH((void)askChain(new MisbehavingBase(MisbehavingBase::Mode::kTwice)),
                 "interfaceChain: _hidl_cb called a second time, but must be called once.");
    EXPECT_DEATH((void)askChain(new MisbehavingBase(MisbehavingBase::Mode::kNever)),
                 "interfaceChain: _hidl_cb not called, but must be called once.");
}

TEST(BnHwBaseTest, FailedCallWithoutAnswerSendsItsStatus) {
    sp<BpHwBase> proxy = new BpHwBase(
            new BnHwBase(new MisbehavingBase(MisbehavingBase::Mode::kFailWithoutAnswer)));
    bool called = false;
    // The implementation's error code and message have to survive the trip through the reply, and
    // the proxy must not invent an empty chain.
    Return<void> ret = proxy->interfaceChain([&](const hidl_vec<hidl_string>&) { called = true; });
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(Status::EX_ILLEGAL_STATE, ret.getStatus().exceptionCode());
    EXPECT_EQ("not now", ret.getStatus().exceptionMessage());
    EXPECT_FALSE(called);
}

// A remote object that answers as scripted, for the proxy's failure paths.
class ScriptedRemote : public BHwBinder {
  public:
    // The four answers fail at successive stages: the transaction itself, the status in the reply,
    // the reading of that status, and the reading of the results after a good status.
    enum class Answer { kTransportCode, kRemoteException, kEmptyReply, kStatusWithoutResults };
    explicit ScriptedRemote(Answer answer) : mAnswer(answer) {}
    uint32_t lastCode = 0;
    uint32_t lastFlags = 0;
    bool sawBaseToken = false;

  protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override {
        lastCode = code;
        lastFlags = flags;
        sawBaseToken = data.enforceInterface(IBase::descriptor);
        switch (mAnswer) {
            case Answer::kTransportCode:
                return DEAD_OBJECT;
            case Answer::kRemoteException:
                return Status::fromExceptionCode(Status::EX_SECURITY, "no").writeToParcel(reply);
            case Answer::kEmptyReply:
                return OK;
            case Answer::kStatusWithoutResults:
                return Status::ok().writeToParcel(reply);
        }
        return OK;
    }

  private:
    const Answer mAnswer;
};

struct ProxyFailure {
    const char* name;
    ScriptedRemote::Answer answer;
    int32_t exception;
    // True for every row whose exception is EX_TRANSACTION_FAILED; the test then also expects a
    // non-OK transaction error.
    bool transactionFailed;  // a platform code rather than a remote exception
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const ProxyFailure& failure, std::ostream* os) {
    *os << failure.name;
}

class BpHwBaseFailureTest : public ::testing::TestWithParam<ProxyFailure> {};

TEST_P(BpHwBaseFailureTest, ResultsNeverReachTheCallerOnFailure) {
    const ProxyFailure& f = GetParam();
    sp<ScriptedRemote> remote = new ScriptedRemote(f.answer);
    sp<BpHwBase> proxy = new BpHwBase(remote);
    bool called = false;
    Return<void> ret = proxy->interfaceChain([&](const hidl_vec<hidl_string>&) { called = true; });
    // Token and code are checked first to show that the request was well formed and that the
    // failure comes from the answer.
    EXPECT_TRUE(remote->sawBaseToken);
    EXPECT_EQ(base::kTransactInterfaceChain, remote->lastCode);
    EXPECT_FALSE(called);
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(f.exception, ret.getStatus().exceptionCode());
    if (f.transactionFailed) {
        EXPECT_NE(OK, ret.getStatus().transactionError());
    }
    if (f.answer == ScriptedRemote::Answer::kTransportCode) {
        EXPECT_TRUE(ret.isDeadObject());
    }
    // A second method with a different result type must follow the same rule. `called` is still
    // false from the first call, so it can be reused.
    Return<void> debugInfo = proxy->getDebugInfo([&](const DebugInfo&) { called = true; });
    EXPECT_FALSE(debugInfo.isOk());
    EXPECT_FALSE(called);
}

INSTANTIATE_TEST_SUITE_P(
        Answers, BpHwBaseFailureTest,
        ::testing::Values(ProxyFailure{"TransportCode", ScriptedRemote::Answer::kTransportCode,
                                       Status::EX_TRANSACTION_FAILED, true},
                          ProxyFailure{"RemoteException", ScriptedRemote::Answer::kRemoteException,
                                       Status::EX_SECURITY, false},
                          ProxyFailure{"EmptyReply", ScriptedRemote::Answer::kEmptyReply,
                                       Status::EX_TRANSACTION_FAILED, true},
                          ProxyFailure{"StatusWithoutResults",
                                       ScriptedRemote::Answer::kStatusWithoutResults,
                                       Status::EX_TRANSACTION_FAILED, true}),
        [](const ::testing::TestParamInfo<ProxyFailure>& info) { return info.param.name; });

TEST(BpHwBaseTest, NotifySyspropsChangedIsSentOneWay) {
    sp<ScriptedRemote> remote = new ScriptedRemote(ScriptedRemote::Answer::kTransportCode);
    sp<BpHwBase> proxy = new BpHwBase(remote);
    Return<void> ret = proxy->notifySyspropsChanged();
    // The scripted remote returns DEAD_OBJECT, which shows that a one-way call still reports a
    // failure to send.
    EXPECT_TRUE(ret.isDeadObject());
    EXPECT_EQ(base::kTransactNotifySyspropsChanged, remote->lastCode);
    EXPECT_EQ(static_cast<uint32_t>(IBinder::FLAG_ONEWAY), remote->lastFlags);
    EXPECT_TRUE(remote->sawBaseToken);
}

// Records each notice as (cookie, who).
class RecordingRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        // Notices may come from another thread, so the two vectors are filled under the lock. The
        // tests read them without it right after sendObituary, and so count on delivery having
        // finished when that returns.
        std::lock_guard<std::mutex> guard(mLock);
        cookies.push_back(cookie);
        // The raw pointer is kept for comparing identity and is not dereferenced.
        whos.push_back(who.unsafe_get());
    }
    std::vector<uint64_t> cookies;
    std::vector<IBase*> whos;

  private:
    std::mutex mLock;
};

class BpHwBaseDeathLinkTest : public ::testing::Test {
  protected:
    sp<TestCalc> impl = new TestCalc;
    // The loopback proxy gives the links a remote binder to attach to, and the tests use that same
    // binder to announce the death.
    sp<IBinder> binder = details::makeLoopbackProxy(new BnHwTestCalc(impl));
    sp<BpHwBase> proxy = new BpHwBase(binder);
    sp<RecordingRecipient> recipient = new RecordingRecipient;
};

TEST_F(BpHwBaseDeathLinkTest, LinkedRecipientsHearOfTheDeathWithTheirCookies) {
    sp<RecordingRecipient> other = new RecordingRecipient;
    EXPECT_TRUE(proxy->linkToDeath(recipient, 1));
    // One recipient may be linked several times, each link with its own cookie. Cookies 1 and 2
    // belong to it here, and the unlink below takes away 2, so only 1 is reported.
    EXPECT_TRUE(proxy->linkToDeath(recipient, 2));
    EXPECT_TRUE(proxy->linkToDeath(other, 3));
    // The newest link of the recipient goes.
    EXPECT_TRUE(proxy->unlinkToDeath(recipient));
    binder->remoteBinder()->sendObituary();
    EXPECT_EQ(std::vector<uint64_t>{1}, recipient->cookies);
    // The notice names the proxy on which linkToDeath was called, not the binder beneath it.
    EXPECT_EQ(std::vector<IBase*>{proxy.get()}, recipient->whos);
    EXPECT_EQ(std::vector<uint64_t>{3}, other->cookies);
}

TEST_F(BpHwBaseDeathLinkTest, UnlinkOfAnUnknownRecipientFails) {
    sp<RecordingRecipient> stranger = new RecordingRecipient;
    EXPECT_FALSE(proxy->unlinkToDeath(stranger));
    EXPECT_TRUE(proxy->linkToDeath(recipient, 7));
    // Repeated now that a link exists: the recipient has to match, and a non-empty list is not
    // enough.
    EXPECT_FALSE(proxy->unlinkToDeath(stranger));
    EXPECT_FALSE(proxy->unlinkToDeath(nullptr));
    EXPECT_TRUE(proxy->unlinkToDeath(recipient));
    // The link went with the first unlink, so a second one finds nothing, and the obituary below
    // must reach nobody.
    EXPECT_FALSE(proxy->unlinkToDeath(recipient));
    binder->remoteBinder()->sendObituary();
    EXPECT_TRUE(recipient->cookies.empty());
}

TEST_F(BpHwBaseDeathLinkTest, NullRecipientMatchesNull) {
    // On the proxy a null recipient makes an ordinary link that a null unlink finds and removes
    // once.
    EXPECT_TRUE(proxy->linkToDeath(nullptr, 5));
    EXPECT_TRUE(proxy->unlinkToDeath(nullptr));
    EXPECT_FALSE(proxy->unlinkToDeath(nullptr));
}

TEST_F(BpHwBaseDeathLinkTest, AfterDeathLinksAreRefused) {
    binder->remoteBinder()->sendObituary();
    // A link made after the death is refused by the return value alone: the recipient is not told
    // late about a death that has already happened.
    EXPECT_FALSE(proxy->linkToDeath(recipient, 1));
    EXPECT_FALSE(proxy->unlinkToDeath(recipient));
    EXPECT_TRUE(proxy->ping().isDeadObject());
    EXPECT_TRUE(recipient->cookies.empty());
}

TEST_F(BpHwBaseDeathLinkTest, LinkHoldsTheRecipientWeakly) {
    wp<RecordingRecipient> weak = recipient;
    EXPECT_TRUE(proxy->linkToDeath(recipient, 1));
    // Drops the fixture's strong reference, the last one, so promote can succeed only if the link
    // kept the recipient alive.
    recipient.clear();
    EXPECT_EQ(nullptr, weak.promote());
    // There is nothing to compare afterwards; the check is that announcing the death copes with a
    // recipient that no longer exists.
    binder->remoteBinder()->sendObituary();
}

}  // namespace
}  // namespace hardware
}  // namespace android

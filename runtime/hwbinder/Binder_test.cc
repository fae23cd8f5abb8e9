#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IInterface.h>
#include <hwbinder/Parcel.h>

#include <atomic>
#include <ostream>
#include <vector>

namespace android {
namespace hardware {
namespace {

constexpr uint32_t kCode = IBinder::FIRST_CALL_TRANSACTION;

// How a handler treats the reply callback.
enum class Handler { kAnswerWithoutCallback, kCallBack, kCallBackTwice, kFail };

// Writes 42 into the reply, reading one int32 of the request first.
class ScriptedBinder : public BHwBinder {
  public:
    explicit ScriptedBinder(Handler handler) : mHandler(handler) {}

    // Filled in by onTransact() and read by the test once transact() has returned, on the same
    // thread, so they need no lock.
    int32_t requestValue = 0;
    uint32_t seenFlags = 0;
    bool sawCallback = false;

  protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override {
        seenFlags = flags;
        sawCallback = static_cast<bool>(callback);
        EXPECT_EQ(OK, data.readInt32(&requestValue));
        if (mHandler == Handler::kFail) {
            return BAD_VALUE;
        }
        EXPECT_EQ(OK, reply->writeInt32(42));
        if (mHandler == Handler::kCallBack || mHandler == Handler::kCallBackTwice) {
            callback(*reply);
        }
        if (mHandler == Handler::kCallBackTwice) {
            callback(*reply);
        }
        return OK;
    }

  private:
    const Handler mHandler;
};

// One row of the table: how the handler behaves, the status transact() must return and the exact
// number of callback runs.
struct CallbackCase {
    const char* name;
    Handler handler;
    status_t result;
    int callbacks;
};

// googletest finds this by argument type and prints the case name in failures instead of raw
// bytes.
void PrintTo(const CallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class BHwBinderReplyTest : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(BHwBinderReplyTest, CallbackRunsOnceBeforeOkAndNeverOnError) {
    const CallbackCase& c = GetParam();
    sp<ScriptedBinder> binder = new ScriptedBinder(c.handler);
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(7));
    Parcel reply;
    int callbacks = 0;
    int32_t answer = 0;
    status_t err = binder->transact(kCode, data, &reply, 0, [&](Parcel& r) {
        ++callbacks;
        // The caller's own parcel is handed on, not a copy.
        EXPECT_EQ(&reply, &r);
        // Reads without rewinding: the handler's write of 42 moved the position past it, and
        // transact() set it back to 0.
        EXPECT_EQ(OK, r.readInt32(&answer));
    });
    EXPECT_EQ(c.result, err);
    EXPECT_EQ(c.callbacks, callbacks);
    // The request was read from its start although it was just written.
    EXPECT_EQ(7, binder->requestValue);
    // In the failing case no callback runs and answer keeps its initial 0, so there is nothing to
    // compare.
    if (c.callbacks > 0) {
        EXPECT_EQ(42, answer);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Handlers, BHwBinderReplyTest,
        ::testing::Values(CallbackCase{"AnswersWithoutCallback", Handler::kAnswerWithoutCallback,
                                       OK, 1},
                          CallbackCase{"CallsBack", Handler::kCallBack, OK, 1},
                          CallbackCase{"CallsBackTwice", Handler::kCallBackTwice, OK, 1},
                          CallbackCase{"Fails", Handler::kFail, BAD_VALUE, 0}),
        [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

TEST(BHwBinderTest, OneWayNeverRunsTheCallback) {
    sp<ScriptedBinder> binder = new ScriptedBinder(Handler::kAnswerWithoutCallback);
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(3));
    bool called = false;
    // With a null reply the handler still writes its 42, into a parcel that transact() discards.
    EXPECT_EQ(OK, binder->transact(kCode, data, nullptr, IBinder::FLAG_ONEWAY,
                                   [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(binder->sawCallback);
    EXPECT_EQ(static_cast<uint32_t>(IBinder::FLAG_ONEWAY), binder->seenFlags);
    EXPECT_EQ(3, binder->requestValue);
}

TEST(BHwBinderTest, TwoWayWithoutReplyParcelStillAnswers) {
    sp<ScriptedBinder> binder = new ScriptedBinder(Handler::kCallBack);
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(1));
    int32_t answer = 0;
    // The reply exists only inside transact() here, so the callback is the one place where the
    // answer can be read.
    EXPECT_EQ(OK, binder->transact(kCode, data, nullptr, 0,
                                   [&](Parcel& r) { EXPECT_EQ(OK, r.readInt32(&answer)); }));
    EXPECT_EQ(42, answer);
}

TEST(BHwBinderTest, DefaultHandlerRefusesEveryCode) {
    sp<BHwBinder> binder = new BHwBinder;
    Parcel data;
    Parcel reply;
    bool called = false;
    // A plain BHwBinder has no handler of its own; its error result also keeps the callback from
    // running.
    EXPECT_EQ(UNKNOWN_TRANSACTION,
              binder->transact(kCode, data, &reply, 0, [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(BHwBinderTest, IdentityAndDeathLinks) {
    sp<BHwBinder> binder = new BHwBinder;
    EXPECT_EQ(binder.get(), binder->localBinder());
    EXPECT_EQ(nullptr, binder->remoteBinder());
    // The address of kCode merely serves as an id that no class uses.
    EXPECT_FALSE(binder->checkSubclass(&kCode));

    struct Recipient : IBinder::DeathRecipient {
        void binderDied(const wp<IBinder>&) override {}
    };
    sp<IBinder::DeathRecipient> recipient = new Recipient;
    EXPECT_EQ(INVALID_OPERATION, binder->linkToDeath(recipient));
    EXPECT_EQ(INVALID_OPERATION, binder->unlinkToDeath(recipient));
}

TEST(BHwBinderTest, SchedulingAndSidSettings) {
    sp<BHwBinder> binder = new BHwBinder;
    // The defaults, before anything is set: policy 0, priority 0 and no request for the caller's
    // context.
    EXPECT_EQ(0, binder->getMinSchedulingPolicy());
    EXPECT_EQ(0, binder->getMinSchedulingPriority());
    EXPECT_FALSE(binder->isRequestingSid());
    binder->setMinSchedulingPolicy(1, 99);
    binder->setRequestingSid(true);
    EXPECT_EQ(1, binder->getMinSchedulingPolicy());
    EXPECT_EQ(99, binder->getMinSchedulingPriority());
    EXPECT_TRUE(binder->isRequestingSid());
}

// Records cleanups as (id, object, cookie).
struct Cleanup {
    const void* id;
    void* object;
    void* cookie;
};
// Global because a cleanup function is a plain function pointer and cannot carry a test's state
// with it.
std::vector<Cleanup> gCleanups;

void recordCleanup(const void* id, void* object, void* cookie) {
    gCleanups.push_back(Cleanup{id, object, cookie});
}

class AttachedObjectsTest : public ::testing::Test {
  protected:
    void SetUp() override { gCleanups.clear(); }
    // Only the addresses of these are used, as distinct ids, objects and cookies; their values
    // play no part.
    int idA = 0, idB = 0, objA = 0, objB = 0, objC = 0, cookie = 0;
};

TEST_F(AttachedObjectsTest, DetachCleansUpOnce) {
    sp<BHwBinder> binder = new BHwBinder;
    binder->attachObject(&idA, &objA, &cookie, recordCleanup);
    EXPECT_EQ(&objA, binder->findObject(&idA));
    EXPECT_EQ(nullptr, binder->findObject(&idB));
    binder->detachObject(&idA);
    ASSERT_EQ(1u, gCleanups.size());
    EXPECT_EQ(&idA, gCleanups[0].id);
    EXPECT_EQ(&objA, gCleanups[0].object);
    EXPECT_EQ(&cookie, gCleanups[0].cookie);
    EXPECT_EQ(nullptr, binder->findObject(&idA));
    // The id is already gone, so this finds nothing and the count stays at 1.
    binder->detachObject(&idA);
    EXPECT_EQ(1u, gCleanups.size());
}

TEST_F(AttachedObjectsTest, ReplacingCleansUpTheOldObject) {
    sp<BHwBinder> binder = new BHwBinder;
    binder->attachObject(&idA, &objA, nullptr, recordCleanup);
    binder->attachObject(&idA, &objB, nullptr, recordCleanup);
    // Replacing cleans up objA at once, while objB stays attached and is cleaned up only when the
    // binder goes.
    ASSERT_EQ(1u, gCleanups.size());
    EXPECT_EQ(&objA, gCleanups[0].object);
    EXPECT_EQ(&objB, binder->findObject(&idA));
}

TEST_F(AttachedObjectsTest, DestructionCleansUpTheRest) {
    {
        // The binder's only reference lives in this block, so its destructor has run by the
        // closing brace.
        sp<BHwBinder> binder = new BHwBinder;
        binder->attachObject(&idA, &objA, nullptr, recordCleanup);
        binder->attachObject(&idB, &objB, nullptr, recordCleanup);
        binder->attachObject(&objC, &objC, nullptr, nullptr);  // no cleanup wanted
        binder->detachObject(&idA);
        ASSERT_EQ(1u, gCleanups.size());
    }
    // One record comes from detaching idA and one from the destructor for idB; objC was attached
    // without a function and adds none.
    ASSERT_EQ(2u, gCleanups.size());
    EXPECT_EQ(&objB, gCleanups[1].object);
}

// Reports its destruction.
class Watched : public BHwBinder {
  public:
    // The flag is written during destruction, so it must outlive the binder.
    explicit Watched(std::atomic<bool>* gone) : mGone(gone) {}
    ~Watched() override { mGone->store(true); }

  private:
    std::atomic<bool>* mGone;
};

struct IDummy : public virtual RefBase {};

class BpDummy : public BpInterface<IDummy> {
  public:
    explicit BpDummy(const sp<IBinder>& remote) : BpInterface<IDummy>(remote) {}
};

TEST(BpHwRefBaseTest, HoldsItsBinderStrongly) {
    std::atomic<bool> gone{false};
    // The proxy is the binder's only lasting owner: a weak hold would let it die at the end of
    // this statement and set gone.
    sp<BpDummy> proxy = new BpDummy(new Watched(&gone));
    EXPECT_FALSE(gone);
    EXPECT_NE(nullptr, proxy->remote());
    EXPECT_EQ(proxy->remote(), IInterface::asBinder(proxy.get()).get());
    // Drops the last reference to the proxy, whose destruction releases the binder in turn.
    proxy.clear();
    EXPECT_TRUE(gone);
}

TEST(IInterfaceTest, NullHasNoBinder) {
    // The cast selects the raw pointer overload; the next line covers the one taking an sp.
    EXPECT_EQ(nullptr, IInterface::asBinder(static_cast<const IInterface*>(nullptr)));
    EXPECT_EQ(nullptr, IInterface::asBinder(sp<IInterface>()));
}

}  // namespace
}  // namespace hardware
}  // namespace android

#include <gtest/gtest.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace {

constexpr uint64_t kNode = 0x1234;
constexpr uint32_t kCode = IBinder::FIRST_CALL_TRANSACTION + 4;

// Answers every call with `answer`, replying 99 first when that is OK.
class FakeTransport : public details::BinderTransport {
  public:
    [[nodiscard]] status_t transact(uint64_t node, uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags,
                                    const IBinder::TransactCallback& callback) override {
        ++calls;
        lastNode = node;
        lastCode = code;
        lastFlags = flags;
        data.setDataPosition(0);
        EXPECT_EQ(OK, data.readInt32(&lastValue));
        if (answer == OK && callback) {
            EXPECT_EQ(OK, reply->writeInt32(99));
            reply->setDataPosition(0);
            callback(*reply);
        }
        return answer;
    }
    void releaseNode(uint64_t node) override { released.push_back(node); }

    status_t answer = OK;
    int calls = 0;
    uint64_t lastNode = 0;
    uint32_t lastCode = 0;
    uint32_t lastFlags = 0;
    int32_t lastValue = 0;
    std::vector<uint64_t> released;
};

// Counts its notices and checks who died.
class CountingRecipient : public IBinder::DeathRecipient {
  public:
    explicit CountingRecipient(IBinder* expected = nullptr) : mExpected(expected) {}
    void binderDied(const wp<IBinder>& who) override {
        // Without an expected binder only the count is kept. The pointer is compared without
        // promoting, so the check takes no strong reference.
        if (mExpected != nullptr) {
            EXPECT_EQ(mExpected, who.unsafe_get());
        }
        // Atomic because a notice may arrive on another thread than the one that reads the count,
        // as in the racing test.
        deaths.fetch_add(1);
    }
    std::atomic<int> deaths{0};

  private:
    IBinder* const mExpected;
};

class BpHwBinderTest : public ::testing::Test {
  protected:
    // Declared before the proxy, whose initializer uses it.
    sp<FakeTransport> transport = new FakeTransport;
    sp<BpHwBinder> proxy = new BpHwBinder(transport, kNode);
};

TEST_F(BpHwBinderTest, ForwardsToItsTransport) {
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(5));
    Parcel reply;
    int32_t answer = 0;
    EXPECT_EQ(OK, proxy->transact(kCode, data, &reply, 0,
                                  [&](Parcel& r) { EXPECT_EQ(OK, r.readInt32(&answer)); }));
    EXPECT_EQ(1, transport->calls);
    EXPECT_EQ(kNode, transport->lastNode);
    EXPECT_EQ(kCode, transport->lastCode);
    EXPECT_EQ(5, transport->lastValue);
    EXPECT_EQ(99, answer);

    // The second call checks that a transport error comes back unchanged and that the flags are
    // passed through; it gives no callback.
    transport->answer = FAILED_TRANSACTION;
    EXPECT_EQ(FAILED_TRANSACTION, proxy->transact(kCode, data, &reply, IBinder::FLAG_ONEWAY));
    EXPECT_EQ(static_cast<uint32_t>(IBinder::FLAG_ONEWAY), transport->lastFlags);
}

TEST_F(BpHwBinderTest, Identity) {
    EXPECT_EQ(proxy.get(), proxy->remoteBinder());
    EXPECT_EQ(nullptr, proxy->localBinder());
    EXPECT_EQ(kNode, proxy->node());
    EXPECT_EQ(transport.get(), proxy->transport().get());
    EXPECT_FALSE(proxy->isDead());
}

TEST_F(BpHwBinderTest, AfterDeathEveryCallFailsWithoutTheTransport) {
    sp<CountingRecipient> recipient = new CountingRecipient;
    proxy->sendObituary();
    EXPECT_TRUE(proxy->isDead());
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(1));
    bool called = false;
    // The null reply is never touched, since the proxy refuses before the transport is involved.
    EXPECT_EQ(DEAD_OBJECT,
              proxy->transact(kCode, data, nullptr, 0, [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(0, transport->calls);
    // Both calls are refused because of the death alone: the recipient was never linked, yet
    // unlinking answers DEAD_OBJECT and not NAME_NOT_FOUND.
    EXPECT_EQ(DEAD_OBJECT, proxy->linkToDeath(recipient));
    EXPECT_EQ(DEAD_OBJECT, proxy->unlinkToDeath(recipient));
    EXPECT_EQ(0, recipient->deaths);
}

TEST_F(BpHwBinderTest, ObituaryTellsEachLinkOnceAndLetsGoOfRecipients) {
    sp<CountingRecipient> first = new CountingRecipient(proxy.get());
    sp<CountingRecipient> second = new CountingRecipient(proxy.get());
    int cookieA = 0, cookieB = 0;
    // One recipient with two cookies makes two separate links, hence the two notices expected
    // below.
    ASSERT_EQ(OK, proxy->linkToDeath(first, &cookieA));
    ASSERT_EQ(OK, proxy->linkToDeath(first, &cookieB));
    ASSERT_EQ(OK, proxy->linkToDeath(second));
    wp<CountingRecipient> weakSecond = second;
    second.clear();  // the link keeps it

    proxy->sendObituary();
    // The second obituary must add nothing: the count stays at 2 rather than reaching 4.
    proxy->sendObituary();
    EXPECT_EQ(2, first->deaths);
    // Told once, then released with the links.
    EXPECT_EQ(nullptr, weakSecond.promote());
}

TEST_F(BpHwBinderTest, LinkNeedsARecipient) {
    EXPECT_EQ(BAD_VALUE, proxy->linkToDeath(nullptr));
}

TEST_F(BpHwBinderTest, UnlinkMatchesRecipientAndCookie) {
    sp<CountingRecipient> recipient = new CountingRecipient;
    sp<CountingRecipient> other = new CountingRecipient;
    int cookie = 0, otherCookie = 0;
    ASSERT_EQ(OK, proxy->linkToDeath(recipient, &cookie));
    ASSERT_EQ(OK, proxy->linkToDeath(recipient, &cookie));
    ASSERT_EQ(OK, proxy->linkToDeath(recipient, &otherCookie));

    // Each of these two misses differs from the existing links in one part only, first the
    // recipient and then the cookie.
    EXPECT_EQ(NAME_NOT_FOUND, proxy->unlinkToDeath(other, &cookie));
    EXPECT_EQ(NAME_NOT_FOUND, proxy->unlinkToDeath(recipient, nullptr));
    wp<IBinder::DeathRecipient> removed;
    EXPECT_EQ(OK, proxy->unlinkToDeath(recipient, &cookie, 0, &removed));
    EXPECT_EQ(recipient.get(), removed.unsafe_get());
    // Two identical links were made, so a second unlink still succeeds and the third finds
    // nothing.
    EXPECT_EQ(OK, proxy->unlinkToDeath(recipient, &cookie));
    EXPECT_EQ(NAME_NOT_FOUND, proxy->unlinkToDeath(recipient, &cookie));

    // Only the link with the other cookie is left.
    proxy->sendObituary();
    EXPECT_EQ(1, recipient->deaths);
    EXPECT_EQ(0, other->deaths);
}

// A recipient that unlinks and links again from inside its notice: the
// obituary runs without the proxy's lock.
class ReentrantRecipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>& who) override {
        sp<IBinder> binder = who.promote();
        // The fixture still holds the proxy during the notice, so promotion must succeed.
        ASSERT_NE(nullptr, binder);
        // Either call would block on the proxy's mutex if the notice were given with it held, and
        // the test would hang.
        unlinkAnswer = binder->unlinkToDeath(this);
        linkAnswer = binder->linkToDeath(this);
    }
    status_t unlinkAnswer = OK;
    status_t linkAnswer = OK;
};

TEST_F(BpHwBinderTest, RecipientMayCallBackIntoTheDeadProxy) {
    sp<ReentrantRecipient> recipient = new ReentrantRecipient;
    ASSERT_EQ(OK, proxy->linkToDeath(recipient));
    proxy->sendObituary();
    EXPECT_EQ(DEAD_OBJECT, recipient->unlinkAnswer);
    EXPECT_EQ(DEAD_OBJECT, recipient->linkAnswer);
}

TEST_F(BpHwBinderTest, LinksRacingTheObituaryAreToldOrRefused) {
    constexpr int kThreads = 4;
    constexpr int kLinksPerThread = 200;
    struct Attempt {
        sp<CountingRecipient> recipient;
        status_t answer;
    };
    // One vector per thread, sized up front, so each linker appends to its own without a lock.
    std::vector<std::vector<Attempt>> attempts(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> linkers;
    for (int t = 0; t < kThreads; ++t) {
        linkers.emplace_back([&, t] {
            ready.fetch_add(1);
            // Holds the linkers until the count passes kThreads. With 4 linkers the count stops at
            // 4, and the killer's own increment to 5 releases them just as it starts the obituary.
            while (ready.load() <= kThreads) {
            }
            for (int i = 0; i < kLinksPerThread; ++i) {
                sp<CountingRecipient> recipient = new CountingRecipient(proxy.get());
                status_t answer = proxy->linkToDeath(recipient);
                attempts[t].push_back(Attempt{recipient, answer});
            }
        });
    }
    std::thread killer([&] {
        while (ready.load() < kThreads) {
        }
        ready.fetch_add(1);
        proxy->sendObituary();
    });
    // The notices are given inside sendObituary, so once the killer is joined every count is
    // final.
    killer.join();
    for (std::thread& linker : linkers) {
        linker.join();
    }
    for (const auto& perThread : attempts) {
        for (const Attempt& attempt : perThread) {
            // An accepted link must have been told exactly once and a refused one not at all; an
            // accepted link with no notice would be a lost one.
            if (attempt.answer == OK) {
                EXPECT_EQ(1, attempt.recipient->deaths);
            } else {
                EXPECT_EQ(DEAD_OBJECT, attempt.answer);
                EXPECT_EQ(0, attempt.recipient->deaths);
            }
        }
    }
}

int gCleanups = 0;
void countCleanup(const void*, void*, void*) {
    ++gCleanups;
}

TEST(BpHwBinderLifetimeTest, DestructionReleasesTheNodeAndCleansUp) {
    // The counter is global, so it is reset here rather than relying on its initial value.
    gCleanups = 0;
    sp<FakeTransport> transport = new FakeTransport;
    int id = 0, object = 0;
    {
        // The inner scope drops the only reference, so the destructor has run before the checks
        // that follow.
        sp<BpHwBinder> proxy = new BpHwBinder(transport, kNode);
        proxy->attachObject(&id, &object, nullptr, countCleanup);
        EXPECT_EQ(&object, proxy->findObject(&id));
    }
    EXPECT_EQ(1, gCleanups);
    EXPECT_EQ(std::vector<uint64_t>{kNode}, transport->released);

    // A dead proxy's node is released too: the transport decides what it means.
    {
        // A different node number tells this release apart from the first in the transport's list.
        sp<BpHwBinder> proxy = new BpHwBinder(transport, kNode + 1);
        proxy->sendObituary();
    }
    EXPECT_EQ((std::vector<uint64_t>{kNode, kNode + 1}), transport->released);
}

}  // namespace
}  // namespace hardware
}  // namespace android

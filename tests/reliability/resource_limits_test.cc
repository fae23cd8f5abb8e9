// Peers that misbehave on the wire (hostile.cc) against a service, while an
// ordinary client uses it: each is cut off within the transport's bounds
// (runtime/hwbinder/socket/WireMessage.h), nobody else waits for it, and the
// service is left with what it had.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "runtime/hwbinder/socket/WireMessage.h"
#include "stack.h"

namespace nerix::reliability {
namespace {

namespace details = ::android::hardware::details;

// What a connection cut off after a timeout may take beyond it: scheduling
// and the sanitizers' slowness.
constexpr long long kSlackMs = 5000;

class ReliabilityLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack.startServiceManager());
        ASSERT_TRUE(stack.startService("limits"));
        ASSERT_FALSE(stack.soleEndpoint().empty());
        service = stack.service().pid();
        idle = resourcesOf(service);
    }

    // An ordinary client, served in full while the hostile peer does its worst.
    ::testing::AssertionResult othersAreServed() {
        e2e::Process& client = stack.startClient(
                {"--instance", "limits", "--id", "1", "--threads", "4", "--calls", "100"});
        return stack.awaitExit(client, 0, std::chrono::seconds(30));
    }

    // The number after `word` in the output of `process`.
    static long long numberAfter(const e2e::Process& process, const std::string& word) {
        const std::string out = process.stdoutText();
        const size_t at = out.find(word + " ");
        return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + word.size() + 1);
    }

    Stack stack;
    pid_t service = 0;
    Resources idle;
};

// One process can take at most its share of the service's connections,
// introduced or not.
TEST_F(ReliabilityLimits, APeerHoldingManyConnectionsLocksNobodyOut) {
    e2e::Process& hostile = stack.startHostile(
            {"connections", std::to_string(details::kMaxConnectionsPerPeer + 44)});
    ASSERT_TRUE(stack.awaitOutput(hostile, "holding"));
    EXPECT_TRUE(othersAreServed());
    hostile.signal(SIGKILL);
    ASSERT_TRUE(stack.awaitExit(hostile, -SIGKILL));
    EXPECT_TRUE(stack.awaitResources(service, idle));
}

// A peer that sends a last message and goes at once: the end comes with the
// message, before the service takes the event that announces both, and is
// seen all the same, so no connection stays behind.
TEST_F(ReliabilityLimits, AnEndThatComesWithTheLastMessageClosesTheConnection) {
    e2e::Process& hostile = stack.startHostile({"lastwords", "200"});
    ASSERT_TRUE(stack.awaitExit(hostile, 0)) << outputOf(hostile);
    EXPECT_TRUE(stack.awaitResources(service, idle));
}

// The header's sizes are checked before anything is allocated for the body.
TEST_F(ReliabilityLimits, AnOversizeMessageIsRefusedUnread) {
    const size_t residentBefore = residentKiB(service);
    e2e::Process& hostile = stack.startHostile({"oversize"});
    ASSERT_TRUE(stack.awaitExit(hostile, 0));
    EXPECT_NE(hostile.stdoutText().find("refused FAILED_TRANSACTION"), std::string::npos)
            << outputOf(hostile);
    EXPECT_LT(residentKiB(service), residentBefore + 16 * 1024);
    EXPECT_TRUE(othersAreServed());
    EXPECT_TRUE(stack.awaitResources(service, idle));
}

// A connection that says nothing, or stops or dawdles in the middle of a
// message, is dropped kReceiveTimeoutMillis after its first byte.
TEST_F(ReliabilityLimits, AMessageThatNeverEndsIsDroppedAtTheReceiveTimeout) {
    e2e::Process& hostile = stack.startHostile({"endless"});
    ASSERT_TRUE(stack.awaitOutput(hostile, "closed"));
    EXPECT_TRUE(othersAreServed());
    ASSERT_TRUE(stack.awaitExit(hostile, 0));
    for (const char* which : {"closed silent", "closed stopped", "closed trickling"}) {
        const long long ms = numberAfter(hostile, which);
        EXPECT_GE(ms, 0) << which << outputOf(hostile);
        EXPECT_LE(ms, details::kReceiveTimeoutMillis + kSlackMs) << which << outputOf(hostile);
    }
    EXPECT_TRUE(stack.awaitResources(service, idle));
}

// A reply the peer does not read holds one connection of the service until
// a write makes no progress for kSendTimeoutMillis; the first blocked write
// may still move part of the reply, so that takes up to twice as long.
TEST_F(ReliabilityLimits, APeerThatStopsReadingLosesItsConnectionAndStallsNobody) {
    e2e::Process& hostile = stack.startHostile({"stall", "limits"});
    ASSERT_TRUE(stack.awaitOutput(hostile, "stalled"));
    EXPECT_TRUE(othersAreServed());
    ASSERT_TRUE(stack.awaitExit(hostile, 0));
    EXPECT_LE(numberAfter(hostile, "dropped"), 2 * details::kSendTimeoutMillis + kSlackMs)
            << outputOf(hostile);
    EXPECT_TRUE(stack.awaitResources(service, idle));
}

}  // namespace
}  // namespace nerix::reliability

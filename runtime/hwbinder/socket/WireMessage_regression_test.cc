// The rest of a message must come within kReceiveTimeoutMillis of its first
// byte, however the sender spreads it out: a peer that trickles a byte now
// and then must not hold a connection (its thread, its body buffer and its
// descriptors) for ever.

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "WireMessage.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Pacing {
    const char* name;
    size_t firstPiece;  // bytes sent at once
    size_t piece;       // then this many at a time
    milliseconds gap;   // between pieces
    status_t expected;
};

// The sender stops on its own a while after the receiver should have given
// up, so that a receiver that waits on fails instead of hanging.
constexpr milliseconds kSenderGivesUp{2 * kReceiveTimeoutMillis + 5000};
// Scheduling and sanitizer slowness beyond the timeout.
constexpr milliseconds kSlack{3000};
constexpr uint32_t kBodyBytes = 4096;

void PrintTo(const Pacing& pacing, std::ostream* os) {
    *os << pacing.name;
}

class WireMessageDeadlineTest : public ::testing::TestWithParam<Pacing> {};

TEST_P(WireMessageDeadlineTest, RestOfAMessageComesWithinTheReceiveTimeout) {
    const Pacing& pacing = GetParam();
    unique_fd sender;
    unique_fd receiver;
    ASSERT_EQ(socketPair(&sender, &receiver), OK);
    ASSERT_EQ(prepareConnection(receiver.get()), OK);

    WireMessageHeader header = makeHeader(kMessageTransaction);
    header.seq = 1;
    header.parcel.dataSize = kBodyBytes;
    std::vector<uint8_t> message(sizeof(header) + kBodyBytes, 0);
    std::memcpy(message.data(), &header, sizeof(header));

    std::atomic<bool> stop{false};
    std::thread send([&] {
        const auto start = Clock::now();
        size_t sent = 0;
        size_t piece = pacing.firstPiece;
        while (sent < message.size() && !stop && Clock::now() - start < kSenderGivesUp) {
            iovec iov{message.data() + sent, std::min(piece, message.size() - sent)};
            if (sendAll(sender.get(), &iov, 1, nullptr, 0) != OK) {
                return;
            }
            sent += iov.iov_len;
            piece = pacing.piece;
            std::this_thread::sleep_for(pacing.gap);
        }
    });

    const auto start = Clock::now();
    ReceivedMessage received;
    MessageReader reader;
    const status_t err = reader.read(receiver.get(), FirstByteWait::kForever, &received);
    const auto took = Clock::now() - start;
    stop = true;
    receiver.reset();
    send.join();

    EXPECT_EQ(err, pacing.expected);
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(took).count(),
              kReceiveTimeoutMillis + kSlack.count());
}

INSTANTIATE_TEST_SUITE_P(
        Pacings, WireMessageDeadlineTest,
        ::testing::Values(Pacing{"BodyTrickles", sizeof(WireMessageHeader), 1, milliseconds(250),
                                 TIMED_OUT},
                          Pacing{"HeaderTrickles", 1, 1, milliseconds(250), TIMED_OUT},
                          Pacing{"PiecesInTime", 20, 1500, milliseconds(100), OK}),
        [](const ::testing::TestParamInfo<Pacing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// The server's connection bounds follow the descriptors a process may open,
// and keep their promise: fewer than kLockoutProcesses processes that each
// take their share leave a share for a new one, and at low limits a share
// still holds what an ordinary caller opens.

#include "SocketServer.h"

#include <gtest/gtest.h>

namespace android {
namespace hardware {
namespace details {
namespace {

struct BoundsCase {
    rlim_t descriptors;
    ConnectionBounds expected;
};

TEST(ConnectionBoundsTest, FollowTheDescriptorLimit) {
    for (const BoundsCase& c : {
                 BoundsCase{1u << 20, {64, kMaxAcceptedConnections, kMaxConnectionsPerPeer, 32}},
                 BoundsCase{20000, {64, kMaxAcceptedConnections, kMaxConnectionsPerPeer, 32}},
                 BoundsCase{4160, {64, 4096, 64, 32}},
                 BoundsCase{1024, {64, 960, 15, 32}},
                 BoundsCase{320, {64, 256, 4, 32}},
                 BoundsCase{256, {64, 192, 4, 32}},
                 BoundsCase{192, {64, 128, 4, 24}},
                 BoundsCase{128, {64, 64, 4, 16}},
                 BoundsCase{100, {50, 50, 4, 12}},
                 BoundsCase{64, {32, 32, 4, 8}},
                 BoundsCase{10, {5, 5, 4, 1}},
                 BoundsCase{3, {1, 2, 2, 1}},
                 BoundsCase{1, {0, 1, 1, 1}},
         }) {
        SCOPED_TRACE(c.descriptors);
        const ConnectionBounds bounds = connectionBounds(c.descriptors);
        EXPECT_EQ(bounds.reserved, c.expected.reserved);
        EXPECT_EQ(bounds.total, c.expected.total);
        EXPECT_EQ(bounds.perPeer, c.expected.perPeer);
        EXPECT_EQ(bounds.dataPerPeer, c.expected.dataPerPeer);
        EXPECT_LE(bounds.reserved + bounds.total, std::max<rlim_t>(c.descriptors, 1));
        if (bounds.total >= kLockoutProcesses * kMinConnectionsPerPeer) {
            EXPECT_LE(kLockoutProcesses * bounds.perPeer, bounds.total)
                    << "processes that take their share lock a new one out";
        }
    }
}

// Every process that starts holds the shares of several peers, each with
// room for a caller's control connection, data connection and lane.
TEST(ConnectionBoundsTest, AProcessThatMayStartHasRoomForOrdinaryCallers) {
    for (rlim_t descriptors = kMinDescriptors; descriptors <= 4 * kMinDescriptors; ++descriptors) {
        SCOPED_TRACE(descriptors);
        const ConnectionBounds bounds = connectionBounds(descriptors);
        EXPECT_GE(bounds.perPeer, 3u);
        EXPECT_GE(bounds.total / bounds.perPeer, 8u);
        EXPECT_GE(bounds.reserved, descriptors / 4);
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// The server's connection bounds follow the descriptors a process may open,
// and keep their promise: fewer than kLockoutProcesses processes that each
// take their share leave a share for a new one.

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
                 BoundsCase{1u << 20, {kMaxAcceptedConnections, kMaxConnectionsPerPeer}},
                 BoundsCase{20000, {kMaxAcceptedConnections, kMaxConnectionsPerPeer}},
                 BoundsCase{4160, {4096, 64}},
                 BoundsCase{1024, {960, 15}},
                 BoundsCase{320, {256, 4}},
                 BoundsCase{100, {36, 1}},
                 BoundsCase{10, {1, 1}},
         }) {
        SCOPED_TRACE(c.descriptors);
        const ConnectionBounds bounds = connectionBounds(c.descriptors);
        EXPECT_EQ(bounds.total, c.expected.total);
        EXPECT_EQ(bounds.perPeer, c.expected.perPeer);
        if (bounds.total >= kLockoutProcesses) {
            EXPECT_LE(kLockoutProcesses * bounds.perPeer, bounds.total)
                    << "processes that take their share lock a new one out";
        }
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

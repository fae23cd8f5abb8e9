#pragma once

// How many descriptors a process of the runtime may open, and whether that
// is enough for it to start. A process raises its soft RLIMIT_NOFILE to the
// hard one and sizes its connection bounds by it (connectionBounds,
// SocketServer.h); below kMinDescriptors even an ordinary client and
// service could not keep their connections, so the programs refuse to start
// with a message that names the limit.

#include <sys/resource.h>

#include <string>

namespace android {
namespace hardware {
namespace details {

// The least hard RLIMIT_NOFILE a process of the runtime starts with: half for
// its own use (its standard streams, epoll sets, listener, its connections
// to the service manager and a service, the files it works on) and room for
// the shares of 8 peers.
constexpr rlim_t kMinDescriptors = 64;

// The descriptors this process may open: its soft RLIMIT_NOFILE, raised to
// the hard one first.
rlim_t descriptorLimit();
// Why a process that may open `descriptors` descriptors cannot run, for a
// message; empty when it can (kMinDescriptors or more).
std::string descriptorLimitProblem(rlim_t descriptors);

}  // namespace details
}  // namespace hardware
}  // namespace android

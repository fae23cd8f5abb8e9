#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <chrono>
#include <string>

namespace android {
namespace hardware {

// The service manager: the service manager program when one is listening on
// its socket, else the registry embedded in this process. Null only when
// neither can be had. What a process registers with the program and asks it
// to notify is made again with a restarted program (see claimInstance and
// addServiceManagerRestartListener below).
sp<::android::hidl::manager::V1_0::IServiceManager> defaultServiceManager();

namespace details {

// Looks up instance `instance` of interface `descriptor`.
// - getStub: load the implementation in this process (passthrough) and
//   return it as it is.
// - otherwise ask the service manager; when the instance is not registered
//   and passthrough is allowed, load the implementation and return it
//   wrapped by the interface's passthrough factory; else, with retry, wait
//   (bounded, see setServiceWaitTimeout) for a registration.
// Null when nothing is found.
sp<::android::hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor,
                                                             const std::string& instance,
                                                             bool retry, bool getStub);
// Publishes `service` under `name` with the service manager.
[[nodiscard]] status_t registerAsServiceInternal(
        const sp<::android::hidl::base::V1_0::IBase>& service, const std::string& name);

// How long a lookup with retry waits for a registration (NERIX_SERVICE_WAIT_MS,
// default 5000 ms).
void setServiceWaitTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds serviceWaitTimeout();
// Whether a lookup may fall back to loading the implementation in-process
// (NERIX_PASSTHROUGH=1).
void setPassthroughAllowed(bool allowed);
bool passthroughAllowed();
// Directories searched for "<package>@<version>-impl.so", colon-separated
// (NERIX_PASSTHROUGH_PATH; default: the directory of this library, then the
// dynamic loader's own search).
void setPassthroughSearchPath(const std::string& path);
std::string passthroughSearchPath();

// Why no service manager program can be reached, for a message: what is wrong
// with the settings that name its socket, or that nothing listens there.
std::string noServiceManagerReason();
// Why this process may not open the descriptors a process of the runtime
// needs (its hard RLIMIT_NOFILE is too low), naming the limit, its value and
// what is needed; empty when it may. Programs check it as they start.
std::string tooFewDescriptorsReason();

// Claims instance `instance` of `descriptor` for this process, until it ends:
// while it lives, no other process can claim it. Every registration with the
// service manager program claims its instance first (under the first
// interface of its chain), so that no other process can take an instance
// whose live owner will register it again with a restarted service manager.
// OK when claimed (or claimed already by this process); ALREADY_EXISTS when
// a live process holds it, with its pid in *holder (0 when not yet known);
// another status when the runtime directory cannot hold the claim.
[[nodiscard]] status_t claimInstance(const std::string& descriptor, const std::string& instance,
                                     pid_t* holder);

// Told when the service manager program dies and when a restarted one
// answers, on a thread of the runtime's (which the calls must not hold up
// for long).
class ServiceManagerRestartListener : public virtual RefBase {
  public:
    virtual void onServiceManagerDied() = 0;
    // This process's registrations are made again with the new service
    // manager before this is called, and its notification requests after,
    // so that what they are told by the new one comes after it.
    virtual void onServiceManagerRestarted() = 0;
};
// From now on, `listener` is told of the service manager program's deaths and
// restarts (none when this process uses its embedded registry).
void addServiceManagerRestartListener(const sp<ServiceManagerRestartListener>& listener);

}  // namespace details
}  // namespace hardware
}  // namespace android

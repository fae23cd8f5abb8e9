#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <utils/Errors.h>

#include <chrono>
#include <string>

namespace android {
namespace hardware {

// The service manager: the service manager program when one is listening on
// its socket, else the registry embedded in this process. Null only when
// neither can be had.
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
status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service,
                                   const std::string& name);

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

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

#include <hidl/ConcurrentMap.h>
#include <hwbinder/Binder.h>

#include <functional>
#include <string>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {
namespace details {

// Factories that build a stub (for the binder) or a passthrough wrapper for an
// implementation, keyed by interface descriptor; interface libraries enter
// theirs when they are loaded.
using BnConstructorMap = ConcurrentMap<std::string, std::function<sp<IBinder>(void*)>>;
using BsConstructorMap =
        ConcurrentMap<std::string, std::function<sp<::android::hidl::base::V1_0::IBase>(void*)>>;
BnConstructorMap& getBnConstructorMap();
BsConstructorMap& getBsConstructorMap();

// The live stub of each implementation, so that one object gets one stub.
extern ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>& gBnMap;

}  // namespace details
}  // namespace hardware
}  // namespace android

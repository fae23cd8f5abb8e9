#include <hidl/Static.h>

#include <android/hidl/base/1.0/IBase.h>

namespace android {
namespace hardware {
namespace details {

// The tables are filled by load-time constructors of interface libraries and
// read until the process ends, so they are made on first use and never
// destroyed.
BnConstructorMap& getBnConstructorMap() {
    static BnConstructorMap* const map = new BnConstructorMap;
    return *map;
}

BsConstructorMap& getBsConstructorMap() {
    static BsConstructorMap* const map = new BsConstructorMap;
    return *map;
}

// Never destroyed either: binder threads may still let go of stubs while the
// process exits, and each stub erases itself from the map.
ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>& gBnMap =
        *new ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>;

}  // namespace details
}  // namespace hardware
}  // namespace android

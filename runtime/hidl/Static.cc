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

namespace {

using BnMap = ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>;

// Storage for gBnMap that is never destroyed: at exit the runtime's threads
// may still let go of stubs, and each stub erases itself from the map.
union BnMapStorage {
    BnMapStorage() : map() {}
    ~BnMapStorage() {}
    BnMap map;
};
BnMapStorage gBnMapStorage __asm__("nerixrt_bn_map_storage");

}  // namespace

extern BnMap gBnMap __attribute__((alias("nerixrt_bn_map_storage")));

}  // namespace details
}  // namespace hardware
}  // namespace android

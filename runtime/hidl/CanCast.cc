// Tells whether an object implements the interface with a given name. Null gives false and the
// base interface gives true, both without calling the object. Otherwise its chain of interface
// names is searched for an exact match. A failed call returns its status, so "unknown" is not
// mistaken for "no".
#define LOG_TAG "hidl"

#include <hidl/HidlTransportSupport.h>
#include <log/log.h>

#include <cstring>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError) {
    if (interface == nullptr) {
        return false;
    }
    if (std::strcmp(castTo, IBase::descriptor) == 0) {
        return true;
    }
    bool found = false;
    Return<void> chained = interface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        for (const hidl_string& name : chain) {
            if (name == castTo) {
                found = true;
                // Leaves just the callback; the status of the call is still checked below.
                return;
            }
        }
    });
    if (!chained.isOk()) {
        if (emitError) {
            ALOGE("cannot tell whether the object is a %s: %s", castTo,
                  chained.description().c_str());
        }
        return chained.getStatus();
    }
    return found;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

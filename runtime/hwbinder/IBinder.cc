/*
 * Supplies the base answers: no subclass matches, and there is neither a local nor a remote
 * binder.
 */
#include <hwbinder/IBinder.h>

namespace android {
namespace hardware {

IBinder::IBinder() = default;

IBinder::~IBinder() = default;

bool IBinder::checkSubclass(const void* subclassID) const {
    return false;
}

BHwBinder* IBinder::localBinder() {
    return nullptr;
}

BpHwBinder* IBinder::remoteBinder() {
    return nullptr;
}

}  // namespace hardware
}  // namespace android

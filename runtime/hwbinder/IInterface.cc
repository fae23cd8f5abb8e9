/*
 * Gets an interface's binder through asBinderUnowned; the strong-pointer overload passes on its
 * raw pointer.
 */
#include <hwbinder/IInterface.h>

namespace android {
namespace hardware {

IInterface::IInterface() = default;

IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    return asBinderUnowned(iface);
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    return asBinder(iface.get());
}

}  // namespace hardware
}  // namespace android

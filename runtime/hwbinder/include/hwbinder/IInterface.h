#pragma once

#include <hwbinder/Binder.h>

namespace android {
namespace hardware {

// An interface object that can be reached through a binder.
class IInterface : public virtual RefBase {
  public:
    IInterface();
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);
    // The same binder without taking a reference, for a caller that holds
    // `iface` (and so its binder) for as long as it uses the result: a
    // proxy's call, which would otherwise make two atomic operations on the
    // binder's count, shared by every thread calling through it.
    static IBinder* asBinderUnowned(const IInterface* iface) {
        return iface == nullptr ? nullptr : const_cast<IInterface*>(iface)->onAsBinder();
    }

  protected:
    ~IInterface() override;
    virtual IBinder* onAsBinder() = 0;
};

// Base of a typed proxy: the interface, IInterface, then the remote binder.
template <typename INTERFACE>
class BpInterface : public INTERFACE, public IInterface, public BpHwRefBase {
  public:
    explicit BpInterface(const sp<IBinder>& remote) : BpHwRefBase(remote) {}

  protected:
    // The remote binder, without taking a reference.
    IBinder* onAsBinder() override { return remote(); }
};

}  // namespace hardware
}  // namespace android

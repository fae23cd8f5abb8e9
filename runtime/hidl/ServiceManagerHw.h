#pragma once

#include <android-base/thread_annotations.h>
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IInterface.h>

#include <cstdint>
#include <vector>

namespace android {
namespace hardware {
namespace details {

// The death links of one proxy: each recipient is wrapped so that the
// binder's death reaches it as serviceDied(cookie, proxy).
class ProxyDeathLinks {
  public:
    Return<bool> link(IBinder* remote, const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                      const sp<::android::hidl::base::V1_0::IBase>& proxy);
    Return<bool> unlink(IBinder* remote, const sp<hidl_death_recipient>& recipient);

  private:
    // Held while the binder links or unlinks, so taken before the binder's
    // own lock.
    android::base::Mutex mLock;
    std::vector<sp<hidl_binder_death_recipient>> mLinks GUARDED_BY(mLock);
};

// Base of the proxy of an interface extending IBase: the base operations
// travel as BpHwBase's do, and the death links are the proxy's own.
template <typename IChild>
struct BpHwChild : public BpInterface<IChild>, public HidlInstrumentor {
    using IBase = ::android::hidl::base::V1_0::IBase;
    using BpHwBase = ::android::hidl::base::V1_0::BpHwBase;

    BpHwChild(const sp<IBinder>& remote, const char* package, const char* interface)
        : BpInterface<IChild>(remote), HidlInstrumentor(package, interface) {}

    bool isRemote() const override { return true; }

    Return<void> interfaceChain(IBase::interfaceChain_cb _hidl_cb) override {
        return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        return BpHwBase::_hidl_debug(this, this, fd, options);
    }
    Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb _hidl_cb) override {
        return BpHwBase::_hidl_interfaceDescriptor(this, this, _hidl_cb);
    }
    Return<void> getHashChain(IBase::getHashChain_cb _hidl_cb) override {
        return BpHwBase::_hidl_getHashChain(this, this, _hidl_cb);
    }
    Return<void> setHALInstrumentation() override {
        return BpHwBase::_hidl_setHALInstrumentation(this, this);
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        return mDeathLinks.link(this->remote(), recipient, cookie, this);
    }
    Return<void> ping() override { return BpHwBase::_hidl_ping(this, this); }
    Return<void> getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) override {
        return BpHwBase::_hidl_getDebugInfo(this, this, _hidl_cb);
    }
    Return<void> notifySyspropsChanged() override {
        return BpHwBase::_hidl_notifySyspropsChanged(this, this);
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        return mDeathLinks.unlink(this->remote(), recipient);
    }

  private:
    ProxyDeathLinks mDeathLinks;
};

}  // namespace details
}  // namespace hardware

namespace hidl {
namespace manager {
namespace V1_0 {

// Transaction codes of IServiceManager. Requests open with the interface
// token IServiceManager::descriptor, replies with a Status; strings and
// string vectors travel as the base interface's do (BaseWire.h):
//
//   get                       request: fqName, name       reply: binder (null allowed)
//   add                       request: name, binder       reply: bool
//   list                      request: -                  reply: string vector
//   listByInterface           request: fqName             reply: string vector
//   registerForNotifications  request: fqName, name, binder   reply: bool
//   debugDump                 reply: a 16-byte buffer holding the vector, its
//                             element buffer (40 bytes per entry) embedded at 0,
//                             and each entry's two strings embedded in that
//
// A local object arrives as the implementation behind its stub; a remote one
// as a proxy.
enum : uint32_t {
    kTransactGet = 1,
    kTransactAdd = 2,
    kTransactList = 3,
    kTransactListByInterface = 4,
    kTransactRegisterForNotifications = 5,
    kTransactDebugDump = 6,
};

// Transaction codes of IServiceNotification, both one-way; requests open
// with the token IServiceNotification::descriptor:
//
//   onRegistration  request: fqName, name, bool (preexisting)
//   onDeparture     request: fqName, name
enum : uint32_t {
    kTransactOnRegistration = 1,
    kTransactOnDeparture = 2,
};

struct BnHwServiceManager : public ::android::hidl::base::V1_0::BnHwBase {
    explicit BnHwServiceManager(const ::android::sp<IServiceManager>& impl);

    [[nodiscard]] ::android::status_t onTransact(uint32_t code,
                                                 const ::android::hardware::Parcel& data,
                                                 ::android::hardware::Parcel* reply,
                                                 uint32_t flags = 0,
                                                 TransactCallback callback = nullptr) override;
    const char* transactionName(uint32_t code) const override;

  private:
    const ::android::sp<IServiceManager> mImpl;
};

struct BpHwServiceManager : public ::android::hardware::details::BpHwChild<IServiceManager> {
    // `program`: the proxy of the service manager program that
    // defaultServiceManager() hands out. A registration through it claims its
    // instance first (claimInstance), and what it takes is made again with a
    // restarted program (Reregistration.h).
    explicit BpHwServiceManager(const ::android::sp<::android::hardware::IBinder>& remote,
                                bool program = false);

    ::android::hardware::Return<::android::sp<::android::hidl::base::V1_0::IBase>> get(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name) override;
    ::android::hardware::Return<bool> add(
            const ::android::hardware::hidl_string& name,
            const ::android::sp<::android::hidl::base::V1_0::IBase>& service) override;
    ::android::hardware::Return<void> list(list_cb _hidl_cb) override;
    ::android::hardware::Return<void> listByInterface(
            const ::android::hardware::hidl_string& fqName, listByInterface_cb _hidl_cb) override;
    ::android::hardware::Return<bool> registerForNotifications(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name,
            const ::android::sp<IServiceNotification>& callback) override;
    ::android::hardware::Return<void> debugDump(debugDump_cb _hidl_cb) override;

  private:
    const bool mProgram;
};

struct BnHwServiceNotification : public ::android::hidl::base::V1_0::BnHwBase {
    explicit BnHwServiceNotification(const ::android::sp<IServiceNotification>& impl);

    [[nodiscard]] ::android::status_t onTransact(uint32_t code,
                                                 const ::android::hardware::Parcel& data,
                                                 ::android::hardware::Parcel* reply,
                                                 uint32_t flags = 0,
                                                 TransactCallback callback = nullptr) override;
    const char* transactionName(uint32_t code) const override;

  private:
    const ::android::sp<IServiceNotification> mImpl;
};

struct BpHwServiceNotification
    : public ::android::hardware::details::BpHwChild<IServiceNotification> {
    explicit BpHwServiceNotification(const ::android::sp<::android::hardware::IBinder>& remote);

    // One-way: return once the transaction is sent.
    ::android::hardware::Return<void> onRegistration(const ::android::hardware::hidl_string& fqName,
                                                     const ::android::hardware::hidl_string& name,
                                                     bool preexisting) override;
    ::android::hardware::Return<void> onDeparture(
            const ::android::hardware::hidl_string& fqName,
            const ::android::hardware::hidl_string& name) override;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
namespace details {

// The object a received binder stands for: the implementation behind a local
// stub, else a proxy on the binder. Null for a null binder, or for a local
// implementation of another interface.
sp<::android::hidl::base::V1_0::IBase> baseFromBinder(const sp<IBinder>& binder);
sp<::android::hidl::manager::V1_0::IServiceManager> serviceManagerFromBinder(
        const sp<IBinder>& binder);
// The same for the service manager program's object (see BpHwServiceManager).
sp<::android::hidl::manager::V1_0::IServiceManager> programServiceManagerFromBinder(
        const sp<IBinder>& binder);
sp<::android::hidl::manager::V1_0::IServiceNotification> notificationFromBinder(
        const sp<IBinder>& binder);

}  // namespace details
}  // namespace hardware
}  // namespace android

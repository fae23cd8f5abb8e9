#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <hidl/Static.h>

#include <string>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The runtime hands the factories the implementation as an IBase pointer.
INerix* implementationAt(void* iface) {
    return static_cast<INerix*>(static_cast<IBase*>(iface));
}

sp<IBinder> makeStub(void* iface) {
    if (iface == nullptr) {
        return nullptr;
    }
    return new BnHwNerix(sp<INerix>(implementationAt(iface)));
}

sp<IBase> makeWrapper(void* iface) {
    if (iface == nullptr) {
        return nullptr;
    }
    return new BsNerix(sp<INerix>(implementationAt(iface)));
}

}  // namespace

// Lets the runtime build a stub or a passthrough wrapper for any INerix
// while this library is loaded.
__attribute__((constructor)) static void static_constructor() {
    ::android::hardware::details::getBnConstructorMap().set(std::string(INerix::descriptor),
                                                            makeStub);
    ::android::hardware::details::getBsConstructorMap().set(std::string(INerix::descriptor),
                                                            makeWrapper);
}

__attribute__((destructor)) static void static_destructor() {
    ::android::hardware::details::getBnConstructorMap().erase(std::string(INerix::descriptor));
    ::android::hardware::details::getBsConstructorMap().erase(std::string(INerix::descriptor));
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

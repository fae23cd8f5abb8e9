// nerix_servicemanager_testservice NAME
//
// Registers an object whose interface chain is vendor.x@1.0::IParent, IBase
// as NAME with the service manager program, prints "registered", then serves
// it until killed. Exits 3 when no service manager program is running.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include <cstdio>

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

class Parent : public IBase {
  public:
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb(hidl_vec<hidl_string>{hidl_string("vendor.x@1.0::IParent"),
                                 hidl_string(IBase::descriptor)});
        return Void();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: nerix_servicemanager_testservice NAME\n");
        return 2;
    }
    if (::android::status_t err = ::android::hardware::configureRpcThreadpool(2, true);
        err != ::android::OK) {
        fprintf(stderr, "testservice: cannot size the thread pool: %s\n",
                ::android::statusToString(err).c_str());
        return 1;
    }
    sp<::android::hidl::manager::V1_0::IServiceManager> manager =
            ::android::hardware::defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        fprintf(stderr, "testservice: no service manager program\n");
        return 3;
    }
    sp<IBase> service = new Parent;
    ::android::status_t err =
            ::android::hardware::details::registerAsServiceInternal(service, argv[1]);
    if (err != ::android::OK) {
        fprintf(stderr, "testservice: registering failed: %s\n",
                ::android::statusToString(err).c_str());
        return 1;
    }
    printf("registered\n");
    fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Publishes a TestNerix as instance argv[1] and serves it until killed;
// prints "ready" once the instance is registered.

#include <hidl/HidlTransportSupport.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstdio>

#include "registry/testing/TestNerix.h"

using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::testing::TestNerix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s INSTANCE\n", argv[0]);
        return 2;
    }
    if (::android::status_t err = ::android::hardware::configureRpcThreadpool(1, true);
        err != ::android::OK) {
        std::fprintf(stderr, "configureRpcThreadpool: %d\n", err);
        return 1;
    }
    ::android::sp<INerix> service = new TestNerix(argv[1]);
    const ::android::status_t err = service->registerAsService(argv[1]);
    if (err != ::android::OK) {
        std::fprintf(stderr, "registerAsService(%s): %d\n", argv[1], err);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

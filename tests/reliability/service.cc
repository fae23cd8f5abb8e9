// nerix_reliability_service --instance NAME [--instance NAME...] [--threads N]
//
// Registers an EchoNerix (echo.h) as each NAME with the service manager
// program, prints "ready <pid>", then serves it until killed (the runtime
// registers it again with a restarted service manager). Exits 3 when no
// service manager program is running.

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "echo.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::defaultServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;

int usage() {
    std::fprintf(stderr,
                 "usage: nerix_reliability_service --instance NAME [--instance NAME...] "
                 "[--threads N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> instances;
    size_t threads = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--instance" && i + 1 < argc) {
            instances.emplace_back(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::strtoul(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (instances.empty() || threads == 0) {
        return usage();
    }

    if (::android::status_t err = ::android::hardware::configureRpcThreadpool(threads, true);
        err != ::android::OK) {
        std::fprintf(stderr, "reliability service: cannot size the thread pool: %s\n",
                     ::android::statusToString(err).c_str());
        return 3;
    }
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        std::fprintf(stderr, "reliability service: no service manager program\n");
        return 3;
    }
    sp<nerix::reliability::EchoNerix> service = new nerix::reliability::EchoNerix;
    for (const std::string& instance : instances) {
        if (::android::status_t err = service->registerAsService(instance); err != OK) {
            std::fprintf(stderr, "reliability service: registering %s failed: %s\n",
                         instance.c_str(), ::android::statusToString(err).c_str());
            return 1;
        }
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

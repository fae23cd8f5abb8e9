// nerix_reliability_service --instance NAME [--threads N] [--reregister]
//
// Registers an EchoNerix (echo.h) as NAME with the service manager program,
// prints "ready <pid>", then serves it until killed. With --reregister it
// also watches the service manager: when that dies, it registers again with
// the next one that starts and prints "reregistered". Exits 3 when no
// service manager program is running.

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "echo.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::wp;
using ::android::hardware::defaultServiceManager;
using ::android::hardware::hidl_death_recipient;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;

constexpr std::chrono::milliseconds kRetryInterval{100};

// Registers the service again each time the service manager it registered
// with dies, on a thread of its own (a death notification must not block).
class Reregistration : public hidl_death_recipient {
  public:
    Reregistration(sp<nerix::reliability::EchoNerix> service, std::string instance)
        : mService(std::move(service)), mInstance(std::move(instance)) {}

    // Watches the manager the service is registered with now.
    bool start() {
        if (!link()) {
            return false;
        }
        std::thread([self = sp<Reregistration>(this)] { self->loop(); }).detach();
        return true;
    }

    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mDied = true;
        }
        mWake.notify_one();
    }

  private:
    bool link() {
        sp<IServiceManager> manager = defaultServiceManager();
        if (manager == nullptr || !manager->isRemote()) {
            return false;
        }
        auto linked = manager->linkToDeath(this, 0);
        return linked.isOk() && linked;
    }

    void loop() {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mLock);
                mWake.wait(guard, [this] { return mDied; });
                mDied = false;
            }
            // Until a new manager takes the registration (and its death link).
            while (mService->registerAsService(mInstance) != OK || !link()) {
                std::this_thread::sleep_for(kRetryInterval);
            }
            std::printf("reregistered\n");
            std::fflush(stdout);
        }
    }

    const sp<nerix::reliability::EchoNerix> mService;
    const std::string mInstance;
    std::mutex mLock;
    std::condition_variable mWake;
    bool mDied = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: nerix_reliability_service --instance NAME [--threads N] "
                 "[--reregister]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string instance;
    size_t threads = 4;
    bool reregister = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reregister") {
            reregister = true;
        } else if (arg == "--instance" && i + 1 < argc) {
            instance = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::strtoul(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (instance.empty() || threads == 0) {
        return usage();
    }

    ::android::hardware::configureRpcThreadpool(threads, true);
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        std::fprintf(stderr, "reliability service: no service manager program\n");
        return 3;
    }
    sp<nerix::reliability::EchoNerix> service = new nerix::reliability::EchoNerix;
    if (::android::status_t err = service->registerAsService(instance); err != OK) {
        std::fprintf(stderr, "reliability service: registering failed: %s\n",
                     ::android::statusToString(err).c_str());
        return 1;
    }
    sp<Reregistration> reregistration =
            reregister ? new Reregistration(service, instance) : nullptr;
    if (reregistration != nullptr && !reregistration->start()) {
        std::fprintf(stderr, "reliability service: cannot watch the service manager\n");
        return 1;
    }
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

// Looks up instance argv[1] of INerix and prints what it found:
//   remote=<0|1> proxy=<0|1> wrapper=<0|1> instance=<name> marker=<n>
// or "null". argv[2] chooses the lookup: "get" (getService), "try"
// (tryGetService) or "stub" (getService with getStub). With "notify" it
// asks to be told of registrations of the instance instead, prints
// "registered=<0|1>", then "notified <descriptor>/<instance> preexisting=<0|1>"
// for the first one.

#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "registry/testing/TestNerix.h"

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::vendor::zelkor::hardware::nerix::V1_0::BpHwNerix;
using ::vendor::zelkor::hardware::nerix::V1_0::BsNerix;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::testing::instanceOf;

namespace {

// Runs one registry lookup, or one wait for a registration, per process and reports the outcome as
// text on stdout. main picks the path from argv[2]; notifyMode hands a FirstRegistration to the
// registry and blocks in wait() until onRegistration has filled mSeen. The callback and the waiter
// share mSeen under mMutex, and since wait() blocks its caller, the callback has to arrive on
// another thread.
class FirstRegistration : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // mSeen is never emptied again, so a non-empty value marks the first call as taken and
        // later registrations change nothing.
        if (mSeen.empty()) {
            mSeen = std::string(fqName) + "/" + std::string(name) +
                    " preexisting=" + (preexisting ? "1" : "0");
            mCv.notify_all();
        }
        return ::android::hardware::Void();
    }
    std::string wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a callback that ran before wait() was entered: the notification is
        // gone by then, but mSeen is already set.
        mCv.wait(lock, [this] { return !mSeen.empty(); });
        return mSeen;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::string mSeen;
};

int notifyMode(const char* instance) {
    sp<FirstRegistration> listener = new FirstRegistration;
    const bool registered = INerix::registerForNotifications(instance, listener);
    std::printf("registered=%d\n", registered ? 1 : 0);
    // Stdout to a pipe is fully buffered, so without the flush a reader would not see this line
    // while wait() blocks.
    std::fflush(stdout);
    if (!registered) {
        return 1;
    }
    std::printf("notified %s\n", listener->wait().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument count leaves mode empty, which ends in the usage message before argv[1]
    // is used.
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode == "notify") {
        return notifyMode(argv[1]);
    }
    if (mode != "get" && mode != "try" && mode != "stub") {
        std::fprintf(stderr, "usage: %s INSTANCE get|try|stub|notify\n", argv[0]);
        return 2;
    }
    sp<INerix> found = mode == "try"    ? INerix::tryGetService(argv[1])
                       : mode == "stub" ? INerix::getService(argv[1], true)
                                        : INerix::getService(argv[1]);
    if (found == nullptr) {
        std::printf("null\n");
        return 0;
    }
    // A failed call gives -1 here, while one that reaches a TestNerix gives 4242.
    const int32_t marker = found->EraseFileOrDirectory("", "").withDefault(-1);
    std::printf("remote=%d proxy=%d wrapper=%d instance=%s marker=%d\n", found->isRemote() ? 1 : 0,
                dynamic_cast<BpHwNerix*>(found.get()) != nullptr ? 1 : 0,
                dynamic_cast<BsNerix*>(found.get()) != nullptr ? 1 : 0, instanceOf(*found).c_str(),
                marker);
    return 0;
}

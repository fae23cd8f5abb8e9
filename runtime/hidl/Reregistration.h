#pragma once

// Following the service manager program across its restarts.
//
// The service manager keeps its registry in memory only: when it dies, what
// every process registered with it and every notification asked of it goes
// with it. So each process keeps what it asked of the program (the proxy
// BpHwServiceManager reports every registration and notification request
// the program took) and makes it all again with the next program that
// answers:
//
//   1. On the first registration or request (or restart listener), a death
//      link on the program's object, and one thread of this process's own,
//      which sleeps until that link fires.
//   2. Told of the death, the thread watches the directory of the program's
//      socket with inotify: a new program links its socket there once it
//      listens, so the thread tries to connect as soon as the name appears,
//      and besides every kRetryMillis in case an event is missed (the
//      directory replaced, or inotify unavailable). Nothing else runs while
//      no program answers: two connection attempts a second.
//   3. Once one answers, it links to the new program's death first (so that
//      a death during what follows starts the wait over), registers every
//      instance again, tells the restart listeners, then asks for every
//      notification again.
//
// Instances are registered again with the same objects, so clients holding
// proxies of them notice nothing, and lookups find them once the new program
// has them: within a connection attempt of its socket's appearance. While
// the program is gone, a lookup waits its bounded time and fails. A
// registration or request that does not get through (the new program is
// stopped or short of descriptors) is made again every kRetryMillis until it
// does; one the new program still refuses after kMaxRefusals tries is logged
// and kept, to be made again after the next restart.

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/IBinder.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace details {

class Reregistration {
  public:
    using IBase = ::android::hidl::base::V1_0::IBase;
    using IServiceManager = ::android::hidl::manager::V1_0::IServiceManager;
    using IServiceNotification = ::android::hidl::manager::V1_0::IServiceNotification;

    // A connection attempt at least this often while no program answers.
    static constexpr int kRetryMillis = 500;
    // A refusal is taken as final after this many more tries (5 s): a new
    // program refuses an object it cannot call back yet, as when this
    // process has not yet taken the program that died for dead.
    static constexpr int kMaxRefusals = 10;

    // Never destroyed: its thread may run until the process ends.
    static Reregistration& self();

    // `manager`, a proxy of the program, registered `service` as `name`
    // (`descriptor` first in its chain). A later registration under the same
    // descriptor and name replaces it.
    void registered(const sp<IServiceManager>& manager, const std::string& descriptor,
                    const std::string& name, const sp<IBase>& service);
    // `manager` took `callback` for registrations of `fqName` / `name`.
    void subscribed(const sp<IServiceManager>& manager, const std::string& fqName,
                    const std::string& name, const sp<IServiceNotification>& callback);
    void addListener(const sp<ServiceManagerRestartListener>& listener);

  private:
    class Obituary;
    struct Subscription {
        std::string fqName;
        std::string name;
        sp<IServiceNotification> callback;
    };

    Reregistration();
    // Links to the death of `manager` unless linked to it already, starting
    // the thread on first use.
    void follow(const sp<IServiceManager>& manager);
    void died(uint64_t generation);
    void loop();
    // Makes `call` until it gets through, with its answer in *out: a call
    // that fails but for the program's death (it is stopped, busy, out of
    // descriptors) is made again every kRetryMillis, and so is a refusal, up
    // to kMaxRefusals times. False when the program died.
    template <typename Call>
    bool getThrough(const std::string& what, const Call& call, Return<bool>* out);
    // Registers every instance again with `manager`; false when it died
    // meanwhile.
    bool registerAgain(const sp<IServiceManager>& manager);
    void subscribeAgain(const sp<IServiceManager>& manager);
    // Blocks until a program answers, and returns it; *found says how it
    // was found, for the log.
    sp<IServiceManager> awaitManager(const char** found);

    const sp<Obituary> mObituary;
    std::mutex mLock;
    std::condition_variable mWake;
    bool mStarted = false;
    bool mDied = false;
    // The program's object linked to, and the cookie of that link.
    sp<IBinder> mFollowed;
    uint64_t mGeneration = 0;
    std::map<std::pair<std::string, std::string>, sp<IBase>> mRegistrations;  // (descriptor, name)
    std::vector<Subscription> mSubscriptions;
    std::vector<sp<ServiceManagerRestartListener>> mListeners;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

#include <android-base/thread_annotations.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/TaskRunner.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace details {

// The registry of service instances: embedded in every process, and the
// registry the service manager program serves. An instance is registered
// under each interface of its chain; a remote instance or notification
// callback is forgotten when its process dies, and the listeners of a
// forgotten instance are told of its departure. Calls out (interface chains,
// notifications, death links) are made without the lock held. Departures are
// told on a thread of the registry's own (started at the first), so that a
// listener slow to take them never holds up the death notices behind them.
class ServiceManager : public ::android::hidl::manager::V1_0::IServiceManager {
  public:
    using IBase = ::android::hidl::base::V1_0::IBase;
    using IServiceNotification = ::android::hidl::manager::V1_0::IServiceNotification;

    ServiceManager();
    ~ServiceManager() override;

    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override;
    Return<bool> add(const hidl_string& name, const sp<IBase>& service) override;
    Return<void> list(list_cb _hidl_cb) override;
    Return<void> listByInterface(const hidl_string& fqName, listByInterface_cb _hidl_cb) override;
    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override;
    Return<void> debugDump(debugDump_cb _hidl_cb) override;

    // Notification callbacks registered and not yet forgotten.
    size_t listenerCount();

  private:
    class DeathWatch;
    struct Registration {
        sp<IBase> service;
        pid_t pid;
        uint64_t watch;
    };
    struct Listener {
        std::string fqName;
        std::string name;  // empty: every instance
        sp<IServiceNotification> callback;
        uint64_t watch;
    };
    struct Watched {
        sp<IBase> object;
        sp<DeathWatch> recipient;
    };
    struct Notice {
        sp<IServiceNotification> callback;
        uint64_t watch;
        std::string fqName;
        std::string name;
    };
    using Key = std::pair<std::string, std::string>;

    // Links a remote object to death; false when it is already dead.
    static bool linkWatch(const Watched& watched, uint64_t id);
    // Takes out the watches that no registration or listener uses any more,
    // so that their links are undone outside the lock.
    std::vector<Watched> takeUnusedWatchesLocked() REQUIRES(mLock);
    static void unlinkWatches(const std::vector<Watched>& watches);
    enum class Event { kRegistered, kPreexisting, kDeparted };

    // The listeners of `key`, as notices of it.
    void noticesLocked(const Key& key, std::vector<Notice>* out) REQUIRES(mLock);
    // Forgets every registration and listener made under `id`: its object
    // died (the listeners of its instances are told, when `announce`), or
    // its callback cannot be reached.
    void forget(uint64_t id, bool announce);
    // Delivers notices; a callback whose process is gone is forgotten.
    void deliver(const std::vector<Notice>& notices, Event event);

    // Deaths whose departures wait to be told, at most this many.
    static constexpr size_t kMaxQueuedDepartures = 4096;

    TaskRunner mDepartures;
    // Taken alone: callbacks and links to death run without it.
    android::base::Mutex mLock;
    uint64_t mNextWatch GUARDED_BY(mLock) = 1;
    std::map<Key, Registration> mRegistrations GUARDED_BY(mLock);
    std::vector<Listener> mListeners GUARDED_BY(mLock);
    std::map<uint64_t, Watched> mWatches GUARDED_BY(mLock);
};

}  // namespace details
}  // namespace hardware
}  // namespace android

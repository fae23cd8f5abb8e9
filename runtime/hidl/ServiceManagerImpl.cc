#define LOG_TAG "hidl"

#include "ServiceManagerImpl.h"

#include <hwbinder/IPCThreadState.h>
#include <log/log.h>

#include <set>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;

// Tells the registry that a watched object's process is gone; the cookie is
// the watch id.
class ServiceManager::DeathWatch : public hidl_death_recipient {
  public:
    explicit DeathWatch(const wp<ServiceManager>& manager) : mManager(manager) {}
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        sp<ServiceManager> manager = mManager.promote();
        if (manager != nullptr) {
            manager->forget(cookie, true);
        }
    }

  private:
    const wp<ServiceManager> mManager;
};

ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;

Return<sp<IBase>> ServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    const pid_t caller = IPCThreadState::self()->getCallingPid();
    android::base::MutexLock guard(mLock);
    auto it = mRegistrations.find(Key(fqName, name));
    if (it == mRegistrations.end()) {
        ALOGD("pid %d looked up %s/%s: not registered", caller, fqName.c_str(), name.c_str());
        return sp<IBase>(nullptr);
    }
    ALOGD("pid %d looked up %s/%s: served by pid %d", caller, fqName.c_str(), name.c_str(),
          it->second.pid);
    return it->second.service;
}

Return<bool> ServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    if (service == nullptr) {
        return false;
    }
    std::vector<std::string> chain;
    Return<void> asked = service->interfaceChain([&](const hidl_vec<hidl_string>& interfaces) {
        for (const hidl_string& interface : interfaces) {
            chain.emplace_back(interface);
        }
    });
    if (!asked.isOk() || chain.empty()) {
        ALOGW("refusing %s: no interface chain (%s)", name.c_str(), asked.description().c_str());
        return false;
    }
    const pid_t pid = IPCThreadState::self()->getCallingPid();
    const bool remote = service->isRemote();
    Watched watched{service, remote ? new DeathWatch(this) : nullptr};

    uint64_t id;
    std::vector<Notice> notices;
    std::vector<Registration> replaced;
    std::vector<Watched> unused;
    {
        android::base::MutexLock guard(mLock);
        id = mNextWatch++;
        for (const std::string& fqName : chain) {
            Registration registration{service, pid, id};
            auto [slot, inserted] = mRegistrations.try_emplace(Key(fqName, name), registration);
            if (!inserted) {
                ALOGD("%s/%s of pid %d is taken over by pid %d", fqName.c_str(), name.c_str(),
                      slot->second.pid, pid);
                replaced.push_back(std::move(slot->second));
                slot->second = std::move(registration);
            }
            noticesLocked(Key(fqName, name), &notices);
        }
        if (remote) {
            mWatches[id] = watched;
        }
        unused = takeUnusedWatchesLocked();
    }
    // Replaced objects are released and unlinked outside the lock.
    replaced.clear();
    unlinkWatches(unused);
    if (remote && !linkWatch(watched, id)) {
        // Nobody was told of it yet, so nobody is told of its end.
        ALOGW("refusing %s/%s: the object is dead", chain.front().c_str(), name.c_str());
        forget(id, false);
        return false;
    }
    // Only another process's object makes a registration others can reach:
    // a process's own registry holds only its own (see
    // registerAsServiceInternal), and says so in other words.
    if (remote) {
        ALOGI("registered %s/%s (pid %d)", chain.front().c_str(), name.c_str(), pid);
    } else {
        ALOGD("registered %s/%s (pid %d) with this process", chain.front().c_str(), name.c_str(),
              pid);
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        ALOGV("registered %s/%s (pid %d) as %s too", chain.front().c_str(), name.c_str(), pid,
              chain[i].c_str());
    }
    deliver(notices, Event::kRegistered);
    return true;
}

Return<void> ServiceManager::list(list_cb _hidl_cb) {
    std::vector<hidl_string> names;
    {
        android::base::MutexLock guard(mLock);
        for (const auto& entry : mRegistrations) {
            names.emplace_back(entry.first.first + "/" + entry.first.second);
        }
    }
    _hidl_cb(hidl_vec<hidl_string>(names));
    return Void();
}

Return<void> ServiceManager::listByInterface(const hidl_string& fqName,
                                             listByInterface_cb _hidl_cb) {
    std::vector<hidl_string> names;
    {
        android::base::MutexLock guard(mLock);
        for (auto it = mRegistrations.lower_bound(Key(fqName, std::string()));
             it != mRegistrations.end() && it->first.first == fqName; ++it) {
            names.emplace_back(it->first.second);
        }
    }
    _hidl_cb(hidl_vec<hidl_string>(names));
    return Void();
}

Return<bool> ServiceManager::registerForNotifications(const hidl_string& fqName,
                                                      const hidl_string& name,
                                                      const sp<IServiceNotification>& callback) {
    if (callback == nullptr || fqName.empty()) {
        return false;
    }
    const bool remote = callback->isRemote();
    Watched watched{callback, remote ? new DeathWatch(this) : nullptr};

    uint64_t id;
    std::vector<Notice> notices;
    {
        android::base::MutexLock guard(mLock);
        id = mNextWatch++;
        mListeners.push_back(Listener{fqName, name, callback, id});
        if (remote) {
            mWatches[id] = watched;
        }
        for (auto it = mRegistrations.lower_bound(Key(fqName, std::string()));
             it != mRegistrations.end() && it->first.first == fqName; ++it) {
            if (name.empty() || it->first.second == name) {
                notices.push_back(Notice{callback, id, fqName, it->first.second});
            }
        }
    }
    if (remote && !linkWatch(watched, id)) {
        forget(id, false);
        return false;
    }
    ALOGD("pid %d watches registrations of %s/%s", IPCThreadState::self()->getCallingPid(),
          fqName.c_str(), name.empty() ? "*" : name.c_str());
    deliver(notices, Event::kPreexisting);
    return true;
}

Return<void> ServiceManager::debugDump(debugDump_cb _hidl_cb) {
    std::vector<InstanceDebugInfo> infos;
    {
        android::base::MutexLock guard(mLock);
        for (const auto& entry : mRegistrations) {
            infos.push_back(InstanceDebugInfo{entry.first.first, entry.first.second,
                                              static_cast<int32_t>(entry.second.pid)});
        }
    }
    _hidl_cb(hidl_vec<InstanceDebugInfo>(infos));
    return Void();
}

size_t ServiceManager::listenerCount() {
    android::base::MutexLock guard(mLock);
    return mListeners.size();
}

bool ServiceManager::linkWatch(const Watched& watched, uint64_t id) {
    Return<bool> linked = watched.object->linkToDeath(watched.recipient, id);
    // A call that fails counts the same as a refused link.
    return linked.isOk() && static_cast<bool>(linked);
}

std::vector<ServiceManager::Watched> ServiceManager::takeUnusedWatchesLocked() {
    // The ids in use are gathered from both tables first, because one watch can be shared by
    // several registrations.
    std::set<uint64_t> used;
    for (const auto& entry : mRegistrations) {
        used.insert(entry.second.watch);
    }
    for (const Listener& listener : mListeners) {
        used.insert(listener.watch);
    }
    std::vector<Watched> unused;
    for (auto it = mWatches.begin(); it != mWatches.end();) {
        if (used.count(it->first) == 0) {
            unused.push_back(std::move(it->second));
            it = mWatches.erase(it);
        } else {
            ++it;
        }
    }
    return unused;
}

void ServiceManager::unlinkWatches(const std::vector<Watched>& watches) {
    for (const Watched& watched : watches) {
        Return<bool> unlinked = watched.object->unlinkToDeath(watched.recipient);
        // Failing means the object is already dead: nothing is left to undo.
        (void)unlinked.isOk();
    }
}

void ServiceManager::noticesLocked(const Key& key, std::vector<Notice>* out) {
    for (const Listener& listener : mListeners) {
        if (listener.fqName == key.first &&
            (listener.name.empty() || listener.name == key.second)) {
            out->push_back(Notice{listener.callback, listener.watch, key.first, key.second});
        }
    }
}

void ServiceManager::forget(uint64_t id, bool announce) {
    Watched gone;
    std::vector<Registration> dropped;
    std::vector<Listener> silenced;
    std::vector<Notice> departures;
    {
        android::base::MutexLock guard(mLock);
        for (auto it = mRegistrations.begin(); it != mRegistrations.end();) {
            if (it->second.watch == id) {
                ALOGI("dropped %s/%s (pid %d)", it->first.first.c_str(), it->first.second.c_str(),
                      it->second.pid);
                if (announce) {
                    noticesLocked(it->first, &departures);
                }
                dropped.push_back(std::move(it->second));
                it = mRegistrations.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = mListeners.begin(); it != mListeners.end();) {
            if (it->watch == id) {
                silenced.push_back(std::move(*it));
                it = mListeners.erase(it);
            } else {
                ++it;
            }
        }
        auto watch = mWatches.find(id);
        if (watch != mWatches.end()) {
            gone = std::move(watch->second);
            mWatches.erase(watch);
        }
    }
    // The last references to the objects may go here, outside the lock.
    if (departures.empty()) {
        return;
    }
    mDepartures.start(kMaxQueuedDepartures);
    sp<ServiceManager> self(this);
    if (!mDepartures.push([self, departures] { self->deliver(departures, Event::kDeparted); })) {
        ALOGW("departure of %s/%s not told: %zu deaths wait to be told already",
              departures.front().fqName.c_str(), departures.front().name.c_str(),
              kMaxQueuedDepartures);
    }
}

void ServiceManager::deliver(const std::vector<Notice>& notices, Event event) {
    for (const Notice& notice : notices) {
        Return<void> told = event == Event::kDeparted
                                    ? notice.callback->onDeparture(notice.fqName, notice.name)
                                    : notice.callback->onRegistration(notice.fqName, notice.name,
                                                                      event == Event::kPreexisting);
        if (told.isDeadObject()) {
            forget(notice.watch, true);
        } else if (!told.isOk()) {
            ALOGW("notification of %s/%s failed: %s", notice.fqName.c_str(), notice.name.c_str(),
                  told.description().c_str());
        }
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#define LOG_TAG "hidl"

#include "Reregistration.h"

#include <android-base/unique_fd.h>
#include <hidl/HidlBinderSupport.h>
#include <log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "socket.h"

namespace android {
namespace hardware {
namespace details {

using ::android::base::unique_fd;

// Wakes the thread when the program followed dies; the cookie tells an old
// program's link from the current one's.
class Reregistration::Obituary : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        Reregistration::self().died(cookie);
    }
};

Reregistration& Reregistration::self() {
    static Reregistration* const instance = new Reregistration;
    return *instance;
}

Reregistration::Reregistration() : mObituary(new Obituary) {}

void Reregistration::registered(const sp<IServiceManager>& manager, const std::string& descriptor,
                                const std::string& name, const sp<IBase>& service) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mRegistrations[{descriptor, name}] = service;
    }
    follow(manager);
}

void Reregistration::subscribed(const sp<IServiceManager>& manager, const std::string& fqName,
                                const std::string& name, const sp<IServiceNotification>& callback) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        bool known = false;
        for (const Subscription& s : mSubscriptions) {
            known = known || (s.fqName == fqName && s.name == name && s.callback == callback);
        }
        if (!known) {
            mSubscriptions.push_back(Subscription{fqName, name, callback});
        }
    }
    follow(manager);
}

void Reregistration::addListener(const sp<ServiceManagerRestartListener>& listener) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mListeners.push_back(listener);
    }
    sp<IServiceManager> manager = defaultServiceManager();
    if (manager != nullptr && manager->isRemote()) {
        follow(manager);
    }
}

void Reregistration::follow(const sp<IServiceManager>& manager) {
    sp<IBinder> binder = getOrCreateCachedBinder(manager.get());
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (binder == nullptr || binder == mFollowed) {
            return;
        }
        if (!mStarted) {
            try {
                std::thread([this] {
                    pthread_setname_np(pthread_self(), "HwSmRestart");
                    loop();
                }).detach();
            } catch (const std::system_error& e) {
                ALOGE("cannot follow the service manager across restarts: %s", e.what());
                return;
            }
            mStarted = true;
        }
        mFollowed = binder;
        generation = ++mGeneration;
    }
    Return<bool> linked = manager->linkToDeath(mObituary, generation);
    if (!linked.isOk() || !linked) {
        // Dead already: the wait for the next one starts at once.
        died(generation);
    }
}

void Reregistration::died(uint64_t generation) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (generation != mGeneration) {
            return;
        }
        mFollowed = nullptr;
        mDied = true;
    }
    mWake.notify_one();
}

sp<::android::hidl::manager::V1_0::IServiceManager> Reregistration::awaitManager(
        const char** found) {
    // Settings that worked for the program that died: an empty path (they
    // changed under us) leaves the timer alone to find the next.
    const std::string path = servicemanagerSocketPath(nullptr);
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    const std::string name = path.substr(dir.size());
    unique_fd events(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    int watch = -1;
    // What the attempt that finds the program follows, for the log: the
    // first attempt, an event in the directory, or the fallback timer.
    const char* cause = "at once";
    const auto takeEvents = [&] {
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while (events.ok() && (got = read(events.get(), buffer, sizeof(buffer))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_IGNORED) != 0) {
                    watch = -1;  // the directory went: watch the next one made there
                } else if (event->len != 0 && name == event->name) {
                    cause = "as its socket appeared";
                } else if (std::strcmp(cause, "on a retry") == 0) {
                    // A new program's socket is bound under another name
                    // first, and may be in place by the next attempt.
                    cause = "as its directory changed";
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    };
    for (;;) {
        // Watching before trying, so that a socket linked between the try
        // and the wait is not missed.
        if (events.ok() && watch < 0 && !dir.empty()) {
            watch = inotify_add_watch(
                    events.get(), dir.c_str(),
                    IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF);
        }
        sp<IServiceManager> manager = defaultServiceManager();
        if (manager != nullptr && manager->isRemote()) {
            // A socket linked just after the timer fired still counts as
            // the event it made.
            takeEvents();
            *found = cause;
            return manager;
        }
        cause = "on a retry";
        pollfd ready{events.get(), POLLIN, 0};
        poll(&ready, events.ok() ? 1 : 0, kRetryMillis);
        takeEvents();
    }
}

template <typename Call>
bool Reregistration::getThrough(const std::string& what, const Call& call, Return<bool>* out) {
    for (int refusals = 0, tries = 0;; ++tries) {
        Return<bool> answer = call();
        if (answer.isDeadObject()) {
            return false;
        }
        if (answer.isOk() && (answer || ++refusals > kMaxRefusals)) {
            *out = std::move(answer);
            return true;
        }
        if (tries == 0) {
            ALOGW("%s did not get through (%s); trying again every %d ms", what.c_str(),
                  answer.isOk() ? "refused" : answer.description().c_str(), kRetryMillis);
        }
        {
            std::unique_lock<std::mutex> guard(mLock);
            if (mWake.wait_for(guard, std::chrono::milliseconds(kRetryMillis),
                               [this] { return mDied; })) {
                return false;
            }
        }
    }
}

bool Reregistration::registerAgain(const sp<IServiceManager>& manager) {
    std::map<std::pair<std::string, std::string>, sp<IBase>> registrations;
    {
        std::lock_guard<std::mutex> guard(mLock);
        registrations = mRegistrations;
    }
    for (const auto& [key, service] : registrations) {
        const std::string instance = key.first + "/" + key.second;
        Return<bool> added = false;
        if (!getThrough(
                    "registering " + instance + " again",
                    [&, &name = key.second, &object = service] {
                        return manager->add(name, object);
                    },
                    &added)) {
            return false;
        }
        if (added) {
            ALOGI("registered %s again with the restarted service manager", instance.c_str());
        } else {
            ALOGE("the restarted service manager refused %s", instance.c_str());
        }
    }
    std::lock_guard<std::mutex> guard(mLock);
    return !mDied;
}

void Reregistration::subscribeAgain(const sp<IServiceManager>& manager) {
    std::vector<Subscription> subscriptions;
    {
        std::lock_guard<std::mutex> guard(mLock);
        subscriptions = mSubscriptions;
    }
    for (const Subscription& s : subscriptions) {
        const std::string watched = s.fqName + "/" + (s.name.empty() ? "*" : s.name);
        Return<bool> asked = false;
        if (!getThrough(
                    "asking again for notifications of " + watched,
                    [&] { return manager->registerForNotifications(s.fqName, s.name, s.callback); },
                    &asked)) {
            return;
        }
        if (!asked) {
            ALOGE("the restarted service manager refused notifications of %s", watched.c_str());
        }
    }
}

void Reregistration::loop() {
    for (;;) {
        std::vector<sp<ServiceManagerRestartListener>> listeners;
        // What a service does here is news for its log; a client's, only
        // when debugging.
        int priority;
        {
            std::unique_lock<std::mutex> guard(mLock);
            mWake.wait(guard, [this] { return mDied; });
            mDied = false;
            listeners = mListeners;
            priority = mRegistrations.empty() ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO;
        }
        LOG_PRI(priority, LOG_TAG, "the service manager died; waiting for it to restart");
        for (const auto& listener : listeners) {
            listener->onServiceManagerDied();
        }
        const char* found = nullptr;
        sp<IServiceManager> manager = awaitManager(&found);
        LOG_PRI(priority, LOG_TAG, "a new service manager answers (found %s)", found);
        // Linked first: should it die from here on, the loop starts over.
        follow(manager);
        if (!registerAgain(manager)) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(mLock);
            listeners = mListeners;
        }
        for (const auto& listener : listeners) {
            listener->onServiceManagerRestarted();
        }
        subscribeAgain(manager);
    }
}

void addServiceManagerRestartListener(const sp<ServiceManagerRestartListener>& listener) {
    Reregistration::self().addListener(listener);
}

}  // namespace details
}  // namespace hardware
}  // namespace android

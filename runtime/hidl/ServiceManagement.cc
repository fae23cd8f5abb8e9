#define LOG_TAG "hidl"

#include <hidl/ServiceManagement.h>

#include <android-base/thread_annotations.h>
#include <hidl/Static.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/ProcessState.h>
#include <log/log.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "DescriptorLimit.h"
#include "ServiceManagerHw.h"
#include "ServiceManagerImpl.h"
#include "Settings.h"
#include "socket.h"

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> gServiceWaitMs{nerix::settings::number(nerix::settings::kServiceWaitMs)};
std::atomic<bool> gPassthroughAllowed{nerix::settings::flag(nerix::settings::kPassthrough)};

// The directory this library was loaded from, where the implementations
// that ship with it are found.
std::string libraryDirectory() {
    Dl_info info;
    // The address of any object in this library would do, since dladdr maps it to the file that
    // contains it.
    if (dladdr(&gPassthroughAllowed, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    // "/opt/lib/x.so" gives "/opt/lib". A name without a slash gives an empty path, which the
    // search in loadPassthrough skips over.
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

struct SearchPath {
    std::mutex lock;
    std::string path;
};

SearchPath& searchPath() {
    static SearchPath* const instance = [] {
        auto* s = new SearchPath;
        s->path = nerix::settings::text(nerix::settings::kPassthroughPath);
        if (s->path.empty()) {
            s->path = libraryDirectory();
        }
        return s;
    }();
    return *instance;
}

// The registry embedded in this process.
const sp<details::ServiceManager>& embeddedServiceManager() {
    // Never destroyed, so threads still running at exit can go on using the registry.
    static const sp<details::ServiceManager>* const instance =
            new sp<details::ServiceManager>(new details::ServiceManager);
    return *instance;
}

// A local binder has no remote side and therefore counts as alive. The binder must not be null.
bool isDead(const sp<IBinder>& binder) {
    BpHwBinder* remote = binder->remoteBinder();
    return remote != nullptr && remote->isDead();
}

// Loads the implementation of `descriptor` ("pkg@ver::IName") from
// "pkg@ver-impl.so" and asks its HIDL_FETCH_IName for `instance`.
sp<IBase> loadPassthrough(const std::string& descriptor, const std::string& instance) {
    size_t separator = descriptor.find("::");
    if (separator == std::string::npos || separator == 0 || separator + 2 == descriptor.size() ||
        descriptor.find('@') > separator) {
        ALOGW("passthrough: %s is not an interface descriptor", descriptor.c_str());
        return nullptr;
    }
    const std::string library = descriptor.substr(0, separator) + "-impl.so";
    const std::string symbol = "HIDL_FETCH_" + descriptor.substr(separator + 2);

    void* handle = nullptr;
    std::string failure;
    std::string directories = details::passthroughSearchPath();
    // Walks the colon-separated entries until one loads. "/a::/b" gives "/a", an empty entry that
    // is skipped, and "/b"; after the last entry begin is one past the size, which ends the loop.
    for (size_t begin = 0; handle == nullptr && begin <= directories.size();) {
        size_t end = directories.find(':', begin);
        if (end == std::string::npos) {
            end = directories.size();
        }
        if (end > begin) {
            std::string path = directories.substr(begin, end - begin) + "/" + library;
            // A directory that simply lacks the library is passed over quietly, so that failure is
            // left for real load errors.
            if (access(path.c_str(), F_OK) == 0) {
                handle = dlopen(path.c_str(), RTLD_NOW);
                if (handle == nullptr && failure.empty()) {
                    // Read right after the failing dlopen, since a later call into the loader can
                    // replace the text. Only the first error is kept for the warning.
                    failure = dlerror();
                }
            }
        }
        begin = end + 1;
    }
    if (handle == nullptr) {
        // Without a slash in the name, dlopen follows the system's own search rules and also
        // matches libraries that are already loaded.
        handle = dlopen(library.c_str(), RTLD_NOW);
        if (handle == nullptr && failure.empty()) {
            failure = dlerror();
        }
    }
    if (handle == nullptr) {
        ALOGW("passthrough: cannot load %s: %s", library.c_str(), failure.c_str());
        return nullptr;
    }
    // The handle is never closed: the objects handed out run code inside the library, which must
    // therefore stay mapped.
    auto fetch = reinterpret_cast<IBase* (*)(const char*)>(dlsym(handle, symbol.c_str()));
    if (fetch == nullptr) {
        ALOGW("passthrough: %s has no %s", library.c_str(), symbol.c_str());
        return nullptr;
    }
    sp<IBase> impl = fetch(instance.c_str());
    if (impl == nullptr) {
        ALOGW("passthrough: %s gave no %s/%s", library.c_str(), descriptor.c_str(),
              instance.c_str());
    } else {
        ALOGD("passthrough: %s/%s loaded from %s", descriptor.c_str(), instance.c_str(),
              library.c_str());
    }
    return impl;
}

// The loaded implementation, wrapped for use as a service of `descriptor`.
sp<IBase> loadWrappedPassthrough(const std::string& descriptor, const std::string& instance) {
    sp<IBase> impl = loadPassthrough(descriptor, instance);
    if (impl == nullptr) {
        return nullptr;
    }
    // Looked up only after the load, so a factory that the library adds while it is being loaded
    // is found as well.
    auto wrap = details::getBsConstructorMap().get(descriptor, nullptr);
    if (wrap == nullptr) {
        ALOGW("passthrough: no passthrough wrapper for %s", descriptor.c_str());
        return nullptr;
    }
    // impl keeps the object alive only until this function returns, so the wrapper must take its
    // own reference during the call. The factory has to cast the pointer back to IBase*, the type
    // it had here.
    return wrap(static_cast<void*>(impl.get()));
}

// Wakes the lookups waiting for one instance when it is registered. One
// waiter per instance and service manager serves every wait of the process,
// so that waiting again does not leave another registration behind.
class RegistrationWaiter : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        {
            android::base::MutexLock guard(mLock);
            ++mRegistrations;
        }
        mWake.notify_all();
        return Void();
    }

    // Registrations told so far; a wait looks for one after this.
    uint64_t registrations() {
        android::base::MutexLock guard(mLock);
        return mRegistrations;
    }

    void waitFor(uint64_t seen, std::chrono::milliseconds timeout) {
        android::base::UniqueLock guard(mLock);
        guard.wait_for(mWake, timeout, [&]() REQUIRES(mLock) { return mRegistrations != seen; });
    }

  private:
    android::base::Mutex mLock;
    std::condition_variable mWake;
    uint64_t mRegistrations GUARDED_BY(mLock) = 0;
};

const char* whichManager(const sp<IServiceManager>& sm) {
    return sm->isRemote() ? "the service manager program" : "this process's registry";
}

// The waiter for `instance` of `descriptor` with `sm`, registered with it on
// first use; null when `sm` refuses it.
sp<RegistrationWaiter> waiterFor(const sp<IServiceManager>& sm, const std::string& descriptor,
                                 const std::string& instance) {
    struct Waiters {
        // Held while a new waiter is registered with the service manager.
        android::base::Mutex lock;
        // By whether the waiter is the program's: the runtime asks a
        // restarted program for the notifications the old one gave
        // (Reregistration.h), so one waiter serves every program.
        std::map<std::tuple<std::string, std::string, bool>, sp<RegistrationWaiter>> byInstance
                GUARDED_BY(lock);
    };
    static Waiters* const waiters = new Waiters;
    android::base::MutexLock guard(waiters->lock);
    sp<RegistrationWaiter>& entry = waiters->byInstance[{descriptor, instance, sm->isRemote()}];
    if (entry != nullptr) {
        return entry;
    }
    sp<RegistrationWaiter> waiter = new RegistrationWaiter;
    Return<bool> registered = sm->registerForNotifications(descriptor, instance, waiter);
    if (!registered.isOk() || !registered) {
        ALOGW("cannot wait for %s/%s: %s", descriptor.c_str(), instance.c_str(),
              registered.isOk() ? "refused" : registered.description().c_str());
        return nullptr;
    }
    entry = waiter;
    return waiter;
}

// What a lookup and its retries may wait for other processes in all: the
// call timeout in force when it began, across every call it makes (none
// without one, as each call then has its own default bound). The wait for a
// registration is not counted: --wait's time is on top.
class LookupBudget {
  public:
    LookupBudget()
        : mTimeout(details::callTimeoutMillis()), mDeadline(Clock::now() + millis(mTimeout)) {}

    // Spent when its time is up, or a call ran out of it (which may end a
    // moment early).
    bool spent() const { return mTimeout > 0 && (mRanOut || Clock::now() >= mDeadline); }
    void ranOut() { mRanOut = true; }
    int timeoutMillis() const { return mTimeout; }
    // Runs `call` with what is left as its call timeout.
    template <typename Call>
    auto within(Call&& call) const {
        if (mTimeout == 0) {
            return call();
        }
        details::ScopedCallTimeout bound(static_cast<int>(std::max<int64_t>(
                std::chrono::duration_cast<millis>(mDeadline - Clock::now()).count(), 1)));
        return call();
    }
    // Time spent waiting for a registration moves the deadline.
    void exclude(Clock::duration waited) { mDeadline += waited; }

  private:
    using millis = std::chrono::milliseconds;
    const int mTimeout;
    Clock::time_point mDeadline;
    bool mRanOut = false;
};

sp<IBase> lookup(const sp<IServiceManager>& sm, const std::string& descriptor,
                 const std::string& instance, LookupBudget* budget) {
    Return<sp<IBase>> found = budget->within([&] { return sm->get(descriptor, instance); });
    if (!found.isOk()) {
        if (found.getStatus().transactionError() == TIMED_OUT) {
            budget->ranOut();
        }
        ALOGW("looking up %s/%s failed: %s", descriptor.c_str(), instance.c_str(),
              found.description().c_str());
        return nullptr;
    }
    sp<IBase> service = found;
    ALOGD("lookup of %s/%s in %s: %s", descriptor.c_str(), instance.c_str(), whichManager(sm),
          service == nullptr    ? "not registered"
          : service->isRemote() ? "found in another process"
                                : "found in this process");
    return service;
}

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    struct Program {
        // Held while the service manager is looked up (the socket runtime's
        // locks come after it).
        android::base::Mutex lock;
        sp<IBinder> binder GUARDED_BY(lock);
        sp<IServiceManager> manager GUARDED_BY(lock);
    };
    static Program* const program = new Program;

    android::base::MutexLock guard(program->lock);
    if (program->binder == nullptr || isDead(program->binder)) {
        sp<IBinder> context = ProcessState::self()->getContextObject();
        if (context != nullptr && !isDead(context)) {
            program->manager = details::programServiceManagerFromBinder(context);
            program->binder = program->manager != nullptr ? context : nullptr;
        } else {
            program->binder = nullptr;
            program->manager = nullptr;
        }
    }
    if (program->manager != nullptr) {
        return program->manager;
    }
    return embeddedServiceManager();
}

namespace details {

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance,
                                bool retry, bool getStub) {
    if (getStub) {
        return loadPassthrough(descriptor, instance);
    }
    sp<IServiceManager> sm = defaultServiceManager();
    LookupBudget budget;
    sp<IBase> service = lookup(sm, descriptor, instance, &budget);
    if (service != nullptr) {
        return service;
    }
    if (passthroughAllowed()) {
        service = loadWrappedPassthrough(descriptor, instance);
        if (service != nullptr) {
            return service;
        }
    }
    if (!retry) {
        return nullptr;
    }
    // A lookup that ran out of time (a registered service that does not
    // answer) is not made again: the call timeout bounds them all.
    const auto outOfTime = [&] {
        if (!budget.spent()) {
            return false;
        }
        ALOGW("%s/%s: the call timeout of %d ms is spent, not looking again", descriptor.c_str(),
              instance.c_str(), budget.timeoutMillis());
        return true;
    };
    if (outOfTime()) {
        return nullptr;
    }
    if (sp<RegistrationWaiter> waiter =
                budget.within([&] { return waiterFor(sm, descriptor, instance); })) {
        // A shared waiter may have been told of a registration before this
        // wait began: look again after taking its count.
        const uint64_t seen = waiter->registrations();
        if (outOfTime()) {
            return nullptr;
        }
        service = lookup(sm, descriptor, instance, &budget);
        if (service != nullptr || outOfTime()) {
            return service;
        }
        ALOGD("waiting up to %lld ms for %s/%s to be registered",
              static_cast<long long>(serviceWaitTimeout().count()), descriptor.c_str(),
              instance.c_str());
        const Clock::time_point waitStart = Clock::now();
        waiter->waitFor(seen, serviceWaitTimeout());
        budget.exclude(Clock::now() - waitStart);
    }
    if (outOfTime()) {
        return nullptr;
    }
    service = lookup(sm, descriptor, instance, &budget);
    if (service == nullptr) {
        ALOGW("%s/%s is not registered", descriptor.c_str(), instance.c_str());
    }
    return service;
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    if (service == nullptr) {
        return BAD_VALUE;
    }
    sp<IServiceManager> sm = defaultServiceManager();
    ALOGD("registering %s with %s", name.c_str(), whichManager(sm));
    Return<bool> added = sm->add(name, service);
    if (!added.isOk()) {
        ALOGE("registering %s failed: %s", name.c_str(), added.description().c_str());
        status_t err = added.getStatus().transactionError();
        return err != OK ? err : UNKNOWN_ERROR;
    }
    if (!added) {
        ALOGE("the service manager refused %s", name.c_str());
        return UNKNOWN_ERROR;
    }
    if (!sm->isRemote()) {
        static std::once_flag told;
        std::call_once(told, [&] {
            ALOGI("no service manager program is running: instance %s, and every other this "
                  "process registers, is known to this process only; no other process can "
                  "reach it",
                  name.c_str());
        });
    }
    return OK;
}

void setServiceWaitTimeout(std::chrono::milliseconds timeout) {
    // Negative timeouts become 0, so -20 ms means no waiting. Relaxed ordering is enough because
    // the number guards no other data.
    gServiceWaitMs.store(std::max<int64_t>(timeout.count(), 0), std::memory_order_relaxed);
}

std::chrono::milliseconds serviceWaitTimeout() {
    return std::chrono::milliseconds(gServiceWaitMs.load(std::memory_order_relaxed));
}

void setPassthroughAllowed(bool allowed) {
    gPassthroughAllowed.store(allowed, std::memory_order_relaxed);
}

bool passthroughAllowed() {
    return gPassthroughAllowed.load(std::memory_order_relaxed);
}

// Replaces the whole path. A load already under way goes on with the copy it took at its start.
void setPassthroughSearchPath(const std::string& path) {
    SearchPath& s = searchPath();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path = path;
}

// Returns a copy, so the caller can walk the directories without holding the lock.
std::string passthroughSearchPath() {
    SearchPath& s = searchPath();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.path;
}

std::string noServiceManagerReason() {
    std::string why;
    const std::string path = servicemanagerSocketPath(nullptr, &why);
    if (path.empty()) {
        return why;
    }
    // A manager of another user that does not share with us is there but
    // out of reach: the socket or its directory keeps us out, or its user
    // is not one we may talk to.
    android::base::unique_fd probe;
    PeerCred cred{};
    if (connectAllowed(path, &probe, &cred) == PERMISSION_DENIED) {
        return "the service manager at " + path +
               " is another user's, and this user is not in its socket group "
               "(NERIX_SOCKET_GROUP) (" +
               statusToString(PERMISSION_DENIED) + ")";
    }
    return "no service manager at " + path + " (is nerix-servicemanager running?)";
}

std::string tooFewDescriptorsReason() {
    return descriptorLimitProblem(descriptorLimit());
}

}  // namespace details
}  // namespace hardware
}  // namespace android

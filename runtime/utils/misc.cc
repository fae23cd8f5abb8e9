#define LOG_TAG "misc"

#include <utils/misc.h>

#include <android-base/thread_annotations.h>
#include <log/log.h>

#include <algorithm>
#include <vector>

namespace android {

namespace {

struct Callback {
    sysprop_change_callback function;
    int priority;
};

android::base::Mutex gCallbacksMutex;
// Kept sorted by descending priority; equal priorities in registration order.
std::vector<Callback> gCallbacks GUARDED_BY(gCallbacksMutex);

}  // namespace

void add_sysprop_change_callback(sysprop_change_callback cb, int priority) {
    LOG_ALWAYS_FATAL_IF(cb == nullptr, "add_sysprop_change_callback() needs a callback");
    android::base::MutexLock lock(gCallbacksMutex);
    auto same = [cb](const Callback& c) { return c.function == cb; };
    if (std::any_of(gCallbacks.begin(), gCallbacks.end(), same)) {
        return;
    }
    auto position = std::find_if(gCallbacks.begin(), gCallbacks.end(),
                                 [priority](const Callback& c) { return c.priority < priority; });
    gCallbacks.insert(position, Callback{cb, priority});
}

void report_sysprop_change() {
    std::vector<Callback> callbacks;
    {
        android::base::MutexLock lock(gCallbacksMutex);
        callbacks = gCallbacks;
    }
    for (const Callback& callback : callbacks) {
        callback.function();
    }
}

}  // namespace android

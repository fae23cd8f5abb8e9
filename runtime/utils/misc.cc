// Keeps a process-wide, mutex-guarded list of callbacks in the order they are to run, and calls
// them on each report.
#define LOG_TAG "misc"

#include <utils/misc.h>

#include <log/log.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace android {

namespace {

struct Callback {
    sysprop_change_callback function;
    int priority;
};

std::mutex gCallbacksMutex;
// Kept sorted by descending priority; equal priorities in registration order.
std::vector<Callback> gCallbacks;

}  // namespace

void add_sysprop_change_callback(sysprop_change_callback cb, int priority) {
    LOG_ALWAYS_FATAL_IF(cb == nullptr, "add_sysprop_change_callback() needs a callback");
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    auto same = [cb](const Callback& c) { return c.function == cb; };
    // A repeat keeps the first priority, even if the new one differs.
    if (std::any_of(gCallbacks.begin(), gCallbacks.end(), same)) {
        return;
    }
    // Stops at the first strictly lower priority: adding 5 to 10, 5, -3 inserts before -3.
    auto position = std::find_if(gCallbacks.begin(), gCallbacks.end(),
                                 [priority](const Callback& c) { return c.priority < priority; });
    gCallbacks.insert(position, Callback{cb, priority});
}

void report_sysprop_change() {
    std::vector<Callback> callbacks;
    {
        // Callbacks run from a copy with the mutex released, so one may register another without
        // deadlock. The newcomer waits for the next report.
        std::lock_guard<std::mutex> lock(gCallbacksMutex);
        callbacks = gCallbacks;
    }
    for (const Callback& callback : callbacks) {
        callback.function();
    }
}

}  // namespace android

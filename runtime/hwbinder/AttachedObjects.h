#pragma once

#include <hwbinder/IBinder.h>

#include <map>
#include <mutex>
#include <utility>

namespace android {
namespace hardware {
namespace details {

// The objects a binder keeps for its users (attachObject and friends), shared
// by local objects and proxies. `Attached` is the binder's own record type
// with fields object, cleanupCookie and func. Cleanup functions run without
// the binder's lock, so they may use the binder.

// Attaching under an id already in use replaces that object, cleaning it up.
template <typename Attached>
void attachObject(std::mutex& lock, std::map<const void*, Attached>& objects, const void* objectID,
                  void* object, void* cleanupCookie, IBinder::object_cleanup_func func) {
    Attached previous{nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = objects.find(objectID);
        if (it != objects.end()) {
            previous = it->second;
        }
        objects[objectID] = Attached{object, cleanupCookie, func};
    }
    if (previous.func != nullptr) {
        previous.func(objectID, previous.object, previous.cleanupCookie);
    }
}

template <typename Attached>
void* findObject(std::mutex& lock, const std::map<const void*, Attached>& objects,
                 const void* objectID) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = objects.find(objectID);
    return it == objects.end() ? nullptr : it->second.object;
}

// Removes the object and cleans it up.
template <typename Attached>
void detachObject(std::mutex& lock, std::map<const void*, Attached>& objects,
                  const void* objectID) {
    Attached removed{nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = objects.find(objectID);
        if (it == objects.end()) {
            return;
        }
        removed = it->second;
        objects.erase(it);
    }
    if (removed.func != nullptr) {
        removed.func(objectID, removed.object, removed.cleanupCookie);
    }
}

// Cleans up every object; for the binder's destructor.
template <typename Attached>
void cleanupObjects(std::mutex& lock, std::map<const void*, Attached>& objects) {
    std::map<const void*, Attached> all;
    {
        std::lock_guard<std::mutex> guard(lock);
        all.swap(objects);
    }
    for (const auto& entry : all) {
        if (entry.second.func != nullptr) {
            entry.second.func(entry.first, entry.second.object, entry.second.cleanupCookie);
        }
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

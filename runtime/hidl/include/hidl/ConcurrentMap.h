#pragma once

#include <map>
#include <mutex>
#include <utility>

namespace android {
namespace hardware {

// A map guarded by its own mutex.
template <typename K, typename V>
class ConcurrentMap {
  public:
    // Inserts, or replaces the value of an existing key.
    void set(const K& key, V value) {
        std::lock_guard<std::mutex> lock(mMutex);
        setLocked(key, std::move(value));
    }
    // The value under `key`, or `def` when there is none.
    V get(const K& key, const V& def) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMap.find(key);
        return it == mMap.end() ? def : it->second;
    }
    bool contains(const K& key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.count(key) != 0;
    }
    // Erases the entry only when it exists and holds `value`.
    bool eraseIfEqual(const K& key, const V& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMap.find(key);
        if (it == mMap.end() || !(it->second == value)) {
            return false;
        }
        mMap.erase(it);
        return true;
    }
    size_t erase(const K& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.erase(key);
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.size();
    }

    // For a lookup and an insertion that must happen as one step.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mMutex); }
    // With the lock held: the value under `key`, or null.
    V* getLocked(const K& key) {
        auto it = mMap.find(key);
        return it == mMap.end() ? nullptr : &it->second;
    }
    void setLocked(const K& key, V value) { mMap[key] = std::move(value); }

  private:
    mutable std::mutex mMutex;
    std::map<K, V> mMap;
};

}  // namespace hardware
}  // namespace android

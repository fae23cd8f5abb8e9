#include <hidl/ConcurrentMap.h>
#include <hidl/HidlTransportSupport.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "Settings.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// The kernel's SCHED_NORMAL.
constexpr int32_t kSchedNormal = SCHED_OTHER;

// Facts about objects, keyed by address. An entry keeps a weak reference to
// its object, so that a later object at the same address is not taken for
// it; the entry itself lives until it is reset (SCHED_NORMAL/0, or not
// requesting) or the process ends. The stub of an object reads them when it
// is made.
template <typename V>
class FactTable {
  public:
    V get(const sp<IBase>& object, const V& def) const {
        if (object == nullptr) {
            return def;
        }
        Fact fact = mFacts.get(object.get(), Fact{});
        return fact.object.get_refs() == object->getWeakRefs() ? fact.value : def;
    }
    void set(const sp<IBase>& object, const V& value) {
        mFacts.set(object.get(), Fact{wp<IBase>(object), value});
    }
    void reset(const sp<IBase>& object) { mFacts.erase(object.get()); }

  private:
    struct Fact {
        wp<IBase> object;
        V value{};
    };
    ConcurrentMap<const IBase*, Fact> mFacts;
};

template <typename V>
FactTable<V>& factTable() {
    static auto* const table = new FactTable<V>;
    return *table;
}

std::atomic<bool> gDebuggable{nerix::settings::flag(nerix::settings::kDebuggable)};

}  // namespace

SchedPrio getMinSchedulerPolicy(const sp<IBase>& object) {
    return factTable<SchedPrio>().get(object, SchedPrio{kSchedNormal, 0});
}

void setMinSchedulerPolicy(const sp<IBase>& object, int32_t policy, int32_t priority) {
    if (object == nullptr) {
        return;
    }
    if (policy == kSchedNormal && priority == 0) {
        factTable<SchedPrio>().reset(object);
    } else {
        factTable<SchedPrio>().set(object, SchedPrio{policy, priority});
    }
}

bool getRequestingSid(const sp<IBase>& object) {
    return factTable<bool>().get(object, false);
}

void setRequestingSid(const sp<IBase>& object, bool requesting) {
    if (object == nullptr) {
        return;
    }
    if (requesting) {
        factTable<bool>().set(object, true);
    } else {
        factTable<bool>().reset(object);
    }
}

int32_t getPidIfSharable() {
    return debuggable() ? static_cast<int32_t>(getpid()) : -1;
}

bool debuggable() {
    return gDebuggable.load(std::memory_order_relaxed);
}

void setDebuggable(bool value) {
    gDebuggable.store(value, std::memory_order_relaxed);
}

::android::hidl::base::V1_0::DebugInfo debugInfoOf(const void* object) {
    using ::android::hidl::base::V1_0::DebugInfo;
    DebugInfo info{};
    info.pid = getPidIfSharable();
    info.ptr = debuggable() ? reinterpret_cast<uintptr_t>(object) : 0;
    info.arch = sizeof(void*) == 8 ? DebugInfo::Architecture::IS_64BIT
                                   : DebugInfo::Architecture::IS_32BIT;
    return info;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

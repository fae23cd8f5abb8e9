#include <hidl/ConcurrentMap.h>
#include <hidl/HidlTransportSupport.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// The kernel's SCHED_NORMAL.
constexpr int32_t kSchedNormal = SCHED_OTHER;

// Per-object facts, keyed by the object's address. An entry lives until it
// is reset (SCHED_NORMAL/0, or not requesting) or the process ends; the stub
// of an object reads them when it is made.
template <typename V>
ConcurrentMap<const IBase*, V>& factTable() {
    static auto* const table = new ConcurrentMap<const IBase*, V>;
    return *table;
}

bool envIsOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool> gDebuggable{envIsOne("NERIX_DEBUGGABLE")};

}  // namespace

SchedPrio getMinSchedulerPolicy(const sp<IBase>& object) {
    return factTable<SchedPrio>().get(object.get(), SchedPrio{kSchedNormal, 0});
}

void setMinSchedulerPolicy(const sp<IBase>& object, int32_t policy, int32_t priority) {
    if (object == nullptr) {
        return;
    }
    if (policy == kSchedNormal && priority == 0) {
        factTable<SchedPrio>().erase(object.get());
    } else {
        factTable<SchedPrio>().set(object.get(), SchedPrio{policy, priority});
    }
}

bool getRequestingSid(const sp<IBase>& object) {
    return factTable<bool>().get(object.get(), false);
}

void setRequestingSid(const sp<IBase>& object, bool requesting) {
    if (object == nullptr) {
        return;
    }
    if (requesting) {
        factTable<bool>().set(object.get(), true);
    } else {
        factTable<bool>().erase(object.get());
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

}  // namespace details
}  // namespace hardware
}  // namespace android

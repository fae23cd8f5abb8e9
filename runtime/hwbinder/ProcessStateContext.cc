/*
 * Forwards ProcessState's context-object calls to SocketRuntime::self() and hands back what it
 * returns, keeping no state of its own here.
 */
#include <hwbinder/ProcessState.h>

#include "SocketRuntime.h"

namespace android {
namespace hardware {

sp<IBinder> ProcessState::getContextObject() {
    return details::SocketRuntime::self().contextObject();
}

status_t ProcessState::becomeContextManager(const sp<IBinder>& object) {
    return details::SocketRuntime::self().becomeContextManager(object);
}

}  // namespace hardware
}  // namespace android

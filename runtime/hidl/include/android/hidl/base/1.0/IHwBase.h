#pragma once

#include <cstdint>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// Transaction codes of the base interface's operations. They lie above the
// codes any interface gives its own methods.
enum : uint32_t {
    kTransactInterfaceChain = 0x0f000001,
    kTransactDebug = 0x0f000002,
    kTransactInterfaceDescriptor = 0x0f000003,
    kTransactGetHashChain = 0x0f000004,
    kTransactSetHALInstrumentation = 0x0f000005,
    kTransactPing = 0x0f000006,
    kTransactGetDebugInfo = 0x0f000007,
    kTransactNotifySyspropsChanged = 0x0f000008,  // one-way
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

#pragma once

#include <cstdint>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// Transaction codes of INerix's methods; every other code belongs to the base
// interface.
enum : uint32_t {
    kTransactDirListFiles = 1,
    kTransactNerixWriteFile = 2,
    kTransactNerixReadFile = 3,
    kTransactEraseFileOrDirectory = 4,
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0

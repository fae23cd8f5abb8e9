// The passthrough implementation library of the registry's tests:
// vendor.zelkor.hardware.nerix@1.0-impl.so.

#include <utils/StrongPointer.h>

#include <cstring>

#include "registry/testing/TestNerix.h"

using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::testing::kMissingInstance;
using ::vendor::zelkor::hardware::nerix::V1_0::testing::kRegistersLatePrefix;
using ::vendor::zelkor::hardware::nerix::V1_0::testing::TestNerix;

extern "C" INerix* HIDL_FETCH_INerix(const char* name) {
    if (std::strcmp(name, kMissingInstance) == 0) {
        return nullptr;
    }
    if (std::strncmp(name, kRegistersLatePrefix, std::strlen(kRegistersLatePrefix)) == 0) {
        ::android::sp<INerix> late = new TestNerix(name);
        // Nothing here can report a failure: the test that asks for this
        // instance sees one as the instance missing.
        (void)late->registerAsService(name);
        return nullptr;
    }
    return new TestNerix(name);
}

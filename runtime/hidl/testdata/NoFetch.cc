#include <android/hidl/base/1.0/IBase.h>

// A library that loads but has no entry point for ITestFoo.
extern "C" ::android::hidl::base::V1_0::IBase* HIDL_FETCH_IOther(const char* instance) {
    return new ::android::hidl::base::V1_0::IBase;
}

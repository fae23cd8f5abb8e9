#pragma once

#include <android/hidl/base/1.0/IBase.h>

#include <string>

namespace nerix {
namespace test {

// The interface the passthrough test library implements.
struct ITestFoo : public ::android::hidl::base::V1_0::IBase {
    static constexpr char kDescriptor[] = "nerix.test.passthrough@1.0::ITestFoo";
    // The instance the library was asked for.
    virtual std::string instanceName() const = 0;
};

}  // namespace test
}  // namespace nerix

/*
 * Builds one implementation object for each request to its exported C entry point, handing over
 * the instance name that instanceName() later reports back.
 */
#include "TestFoo.h"

#include <cstring>

namespace nerix {
namespace test {
namespace {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

class TestFoo : public ITestFoo {
  public:
    explicit TestFoo(std::string instance) : mInstance(std::move(instance)) {}

    std::string instanceName() const override { return mInstance; }
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // The object's own interface comes first and its base last; a cast to either name can be
        // answered from this list.
        cb(hidl_vec<hidl_string>{hidl_string(kDescriptor), hidl_string(IBase::descriptor)});
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(kDescriptor));
        return Void();
    }

  private:
    const std::string mInstance;
};

}  // namespace
}  // namespace test
}  // namespace nerix

// The entry point passthrough loading looks for; instance "none" has no
// implementation.
extern "C" ::android::hidl::base::V1_0::IBase* HIDL_FETCH_ITestFoo(const char* instance) {
    if (std::strcmp(instance, "none") == 0) {
        return nullptr;
    }
    // No reference is taken here, so the caller must put the result in an sp to own it.
    return new nerix::test::TestFoo(instance);
}

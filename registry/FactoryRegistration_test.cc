/*
 * Checks the stub and wrapper factories that the library enters under the INerix descriptor in the
 * runtime's two constructor maps. The tests register nothing themselves, so they depend on the
 * library's load-time constructor having run in this process. The parameterized tests look a
 * factory up, hand it an implementation as a raw pointer, and judge the result by its type, its
 * link to that implementation and the reference counts. The last test reads the output of a
 * separate program, because unloading the library here would erase the entries the other tests
 * look up.
 */
#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <gtest/gtest.h>
#include <hidl/Static.h>

#include "interface/testing/nerix_testing.h"
#include "registry/testing/Child.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
using testing::Child;
using testing::FakeNerix;

// Spelled out rather than taken from INerix::descriptor, so a change to the registered key makes
// the lookups come back empty.
constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";

// An implementation whose INerix part does not start the object, so that
// its IBase pointer and its own address differ.
struct Padding {
    // The virtual destructor also fixes the layout: without a virtual function here, the Itanium
    // C++ ABI would place FakeNerix at offset zero despite the base order.
    virtual ~Padding() = default;
    int64_t padding = 0;
};
struct OffsetNerix : Padding, FakeNerix {};

struct ImplCase {
    const char* name;
    // Makes a fresh object on each call, so every test starts from a strong count of one.
    std::function<sp<FakeNerix>()> make;
};

const ImplCase kImpls[] = {
        {"Plain", [] { return sp<FakeNerix>(new FakeNerix); }},
        {"SecondBase", [] { return sp<FakeNerix>(new OffsetNerix); }},
};

// The runtime hands a factory the implementation as an IBase pointer.
void* asRuntimePointer(const sp<FakeNerix>& impl) {
    // The factory casts the void pointer back to IBase, so it must be made from exactly that type.
    // It carries no reference; the caller's sp has to outlive the factory call.
    return static_cast<void*>(static_cast<IBase*>(impl.get()));
}

void PrintTo(const ImplCase& c, std::ostream* out) {
    *out << c.name;
}

class FactoryTest : public ::testing::TestWithParam<ImplCase> {};

TEST_P(FactoryTest, StubFactoryBuildsANewBnHwNerixOnTheImplementation) {
    auto factory = ::android::hardware::details::getBnConstructorMap().get(kDescriptor, nullptr);
    ASSERT_TRUE(factory);
    sp<FakeNerix> impl = GetParam().make();
    ASSERT_EQ(impl->getStrongCount(), 1);

    sp<IBinder> first = factory(asRuntimePointer(impl));
    sp<IBinder> second = factory(asRuntimePointer(impl));

    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    // Borrowed from first, so it is valid only until first is cleared.
    auto* stub = dynamic_cast<BnHwNerix*>(first.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->getImpl().get(), static_cast<IBase*>(impl.get()));
    // Asks only for more than one, leaving open how many references a stub takes.
    EXPECT_GT(impl->getStrongCount(), 1);
    // Only the stubs held it: nothing is left over from the factory.
    first.clear();
    second.clear();
    EXPECT_EQ(impl->getStrongCount(), 1);
}

TEST_P(FactoryTest, PassthroughFactoryBuildsANewBsNerixOnTheImplementation) {
    auto factory = ::android::hardware::details::getBsConstructorMap().get(kDescriptor, nullptr);
    ASSERT_TRUE(factory);
    sp<FakeNerix> impl = GetParam().make();
    // Echoes arg4, so getting 31 back below shows that the call reached this object. The lambda
    // captures nothing and so adds no reference to the count.
    impl->onNerixWriteFile = [](const auto&, const auto&, const auto&, uint32_t arg4, uint8_t) {
        return Return<int32_t>(static_cast<int32_t>(arg4));
    };

    sp<IBase> first = factory(asRuntimePointer(impl));
    sp<IBase> second = factory(asRuntimePointer(impl));

    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    auto* wrapper = dynamic_cast<BsNerix*>(first.get());
    ASSERT_NE(wrapper, nullptr);
    Return<int32_t> ret = wrapper->NerixWriteFile("a", "b", "c", 31, 0);
    // Must come before the conversion below: reading the value of a failed Return aborts the
    // process.
    ASSERT_TRUE(ret.isOk());
    EXPECT_EQ(static_cast<int32_t>(ret), 31);
    // One reference for each wrapper, none left over from the factory.
    EXPECT_EQ(impl->getStrongCount(), 3);
    first.clear();
    second.clear();
    EXPECT_EQ(impl->getStrongCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Impls, FactoryTest, ::testing::ValuesIn(kImpls),
                         [](const ::testing::TestParamInfo<ImplCase>& info) {
                             // Becomes the test name's suffix, so names must be unique and use
                             // only letters and digits.
                             return info.param.name;
                         });

TEST(FactoryRegistrationTest, FactoriesBuildNothingWithoutAnImplementation) {
    auto stubs = ::android::hardware::details::getBnConstructorMap().get(kDescriptor, nullptr);
    auto wrappers = ::android::hardware::details::getBsConstructorMap().get(kDescriptor, nullptr);
    // Calling an empty function would throw, and a missing entry is not the same as a factory that
    // returns null.
    ASSERT_TRUE(stubs);
    ASSERT_TRUE(wrappers);
    EXPECT_EQ(stubs(nullptr), nullptr);
    EXPECT_EQ(wrappers(nullptr), nullptr);
}

// The probe program loads and unloads the library twice; each line is the
// state of both tables after one step.
TEST(FactoryRegistrationTest, LoadEntersAndUnloadErasesBothEntries) {
    Child probe({NERIX_LOAD_PROBE}, {});
    ASSERT_TRUE(probe.started());
    const std::vector<std::string> lines = probe.readAll();
    EXPECT_EQ(probe.wait(), 0);
    // The stub and wrapper fields tell who holds the INerix key, while stubs and wrappers count
    // entries. Loading over the sentinel keeps the count at 1, so the entry was replaced, not
    // added. After "erased" the key is gone but the count is still 1: that is the unrelated entry.
    EXPECT_EQ(lines, (std::vector<std::string>{
                             "start stub=none wrapper=none stubs=0 wrappers=0 resident=0",
                             // Loading replaces what another library stored.
                             "sentinel-set stub=sentinel wrapper=sentinel stubs=1 wrappers=1 "
                             "resident=0",
                             "loaded stub=library wrapper=library stubs=1 wrappers=1 resident=1",
                             "replaced stub=sentinel wrapper=sentinel stubs=1 wrappers=1 "
                             "resident=1",
                             // Unloading erases the key, whoever stored it last.
                             "unloaded stub=none wrapper=none stubs=0 wrappers=0 resident=0",
                             "reloaded stub=library wrapper=library stubs=1 wrappers=1 resident=1",
                             "erased stub=none wrapper=none stubs=1 wrappers=1 resident=1",
                             // Nothing left to erase: the unrelated entry stays.
                             "unloaded-again stub=none wrapper=none stubs=1 wrappers=1 "
                             "resident=0",
                     }));
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

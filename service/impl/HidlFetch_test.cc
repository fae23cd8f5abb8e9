/*
 * Loads the implementation library with dlopen, looks up HIDL_FETCH_INerix by name and checks what
 * it returns for usable and unusable values of NERIX_ROOT. The fixture opens the library before a
 * test and closes it afterwards. The tests set or unset the variable themselves before they call
 * the entry point, which reads it on every call.
 */
#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

using ::android::sp;
using ::android::hidl::base::V1_0::IBase;
using ::nerix::testing::Sandbox;
using ::nerix::testing::writeHostFile;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;

using Fetch = IBase* (*)(const char*);

// The entry point as passthrough loading finds it: by name, in the library
// file.
class HidlFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(NERIX_IMPL_LIBRARY, RTLD_NOW);
        ASSERT_NE(handle_, nullptr) << dlerror();
        fetch_ = reinterpret_cast<Fetch>(dlsym(handle_, "HIDL_FETCH_INerix"));
        ASSERT_NE(fetch_, nullptr) << dlerror();
    }
    // gtest runs this even when an assertion in SetUp failed, hence the null check. The sp locals
    // of the test body are released by now, so their objects are not destroyed after the library
    // is closed.
    void TearDown() override {
        unsetenv("NERIX_ROOT");
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }

    void* handle_ = nullptr;
    Fetch fetch_ = nullptr;
};

TEST_F(HidlFetchTest, ServesTheTreeBelowNerixRoot) {
    Sandbox sandbox;
    writeHostFile(sandbox.in("hello"), "hi");
    setenv("NERIX_ROOT", sandbox.root().c_str(), 1);

    // The entry point returns a raw pointer without a reference; this sp takes the first one and
    // so owns the object.
    sp<IBase> base = fetch_("default");
    ASSERT_NE(base, nullptr);
    sp<INerix> nerix = INerix::castFrom(base).withDefault(nullptr);
    ASSERT_NE(nerix, nullptr) << "the fetched object is not an INerix";
    EXPECT_FALSE(nerix->isRemote());

    int calls = 0;
    // A failing ASSERT in here leaves only the lambda, so the call is counted first and checked
    // after the return.
    auto ret = nerix->DirListFiles("", [&](const IFileListResult& result) {
        ++calls;
        EXPECT_EQ(result.header.status, 0);
        ASSERT_EQ(result.files.size(), 1u);
        EXPECT_EQ(result.files[0].name, "hello");
        EXPECT_EQ(result.files[0].attributes.size, 2u);
    });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    EXPECT_EQ(calls, 1);
}

TEST_F(HidlFetchTest, NoObjectWithoutAUsableRoot) {
    Sandbox sandbox;
    writeHostFile(sandbox.in("plain"), "x");
    unsetenv("NERIX_ROOT");
    EXPECT_EQ(sp<IBase>(fetch_("default")), nullptr) << "NERIX_ROOT unset";
    // The empty string ends in the same branch as an unset variable; a missing path and a regular
    // file get as far as ConfinedRoot::open and fail there.
    for (const std::string& root : {std::string(), sandbox.in("missing"), sandbox.in("plain")}) {
        setenv("NERIX_ROOT", root.c_str(), 1);
        EXPECT_EQ(sp<IBase>(fetch_("default")), nullptr) << "NERIX_ROOT=" << root;
    }
}

}  // namespace

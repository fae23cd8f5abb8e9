/*
 * Exercises loading implementations from shared libraries through getRawServiceInternal. With its
 * last argument true the call goes straight to the loader; with false it asks the registry first
 * and falls back to a wrapped implementation only when that is allowed. The fixture points the
 * search path at the test data, collects warnings and undoes the process-wide settings after each
 * test, since the tests share one process.
 */
#include <hidl/ServiceManagement.h>
#include <hidl/Static.h>
#include <log/log.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testdata/TestFoo.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;
using ::nerix::test::ITestFoo;

constexpr char kTestData[] = NERIX_PASSTHROUGH_TESTDATA_DIR;

// Warnings logged while a test runs.
std::mutex gWarningsLock;
std::vector<std::string> gWarnings;

// Installed as the process's logger, so it can run on whichever thread logs, hence the lock. Lower
// priorities, such as the debug line of a successful load, are dropped.
void captureWarnings(int prio, const char* tag, const char* msg) {
    if (prio >= ANDROID_LOG_WARN) {
        std::lock_guard<std::mutex> guard(gWarningsLock);
        gWarnings.emplace_back(msg);
    }
}

std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> guard(gWarningsLock);
    return gWarnings;
}

// A null object casts to null and yields the placeholder text, so a failed load shows up as a
// mismatch instead of a crash.
std::string instanceOf(const sp<IBase>& object) {
    auto* foo = dynamic_cast<ITestFoo*>(object.get());
    return foo != nullptr ? foo->instanceName() : std::string("<not an ITestFoo>");
}

// Wraps an implementation for passthrough use.
struct Wrapper : public IBase {
    // The loader passes a raw pointer and drops its own reference after wrapping, so the wrapper
    // has to hold a strong one.
    explicit Wrapper(const sp<IBase>& wrapped) : impl(wrapped) {}
    const sp<IBase> impl;
};

class PassthroughLoadingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // No service manager program is reachable: lookups use this process's
        // registry.
        char dir[] = "/tmp/nerix-passthrough-XXXXXX";
        // mkdtemp replaces the X's in place, which is why dir is a writable array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("NERIX_RUNTIME_DIR", dir, 1);
        setenv("NERIX_SERVICEMANAGER_SOCKET", (std::string(dir) + "/none.sock").c_str(), 1);
    }
    void SetUp() override {
        mSavedPath = passthroughSearchPath();
        setPassthroughSearchPath(kTestData);
        {
            std::lock_guard<std::mutex> guard(gWarningsLock);
            gWarnings.clear();
        }
        __android_log_set_logger(captureWarnings);
    }
    // These settings outlive a test. WithoutAWrapperFactoryTheLookupFindsNothing, for one, depends
    // on the factory of earlier tests being erased here.
    void TearDown() override {
        __android_log_set_logger(nullptr);
        setPassthroughSearchPath(mSavedPath);
        setPassthroughAllowed(false);
        getBsConstructorMap().erase(ITestFoo::kDescriptor);
    }

  private:
    std::string mSavedPath;
};

TEST_F(PassthroughLoadingTest, LoadsTheImplementationFoundOnTheSearchPath) {
    sp<IBase> impl = getRawServiceInternal(ITestFoo::kDescriptor, "alpha", false, true);
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(instanceOf(impl), "alpha");
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// The path splits into a missing directory, an empty entry that is skipped, a directory whose
// library dlopen rejects, and the test data. The loader remembers the dlopen error but logs it
// only if no directory works, so no warning is expected.
TEST_F(PassthroughLoadingTest, SearchesTheDirectoriesInOrderPastUnusableOnes) {
    char dir[] = "/tmp/nerix-badlib-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string bad = std::string(dir) + "/nerix.test.passthrough@1.0-impl.so";
    std::ofstream(bad) << "not a shared library";
    setPassthroughSearchPath(std::string("/nonexistent::") + dir + ":" + kTestData);

    sp<IBase> impl = getRawServiceInternal(ITestFoo::kDescriptor, "beta", false, true);
    EXPECT_EQ(instanceOf(impl), "beta");
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    unlink(bad.c_str());
    rmdir(dir);
}

TEST_F(PassthroughLoadingTest, FailuresGiveNullAndOneWarning) {
    struct Case {
        const char* what;
        const char* descriptor;
        const char* instance;
    };
    for (const Case& c : {
                 Case{"no such library", "nerix.test.absent@1.0::ITestFoo", "default"},
                 Case{"no entry point", "nerix.test.nosym@1.0::ITestFoo", "default"},
                 Case{"no instance", ITestFoo::kDescriptor, "none"},
                 Case{"not a descriptor", "ITestFoo", "default"},
                 Case{"no interface name", "nerix.test.passthrough@1.0::", "default"},
         }) {
        SCOPED_TRACE(c.what);
        {
            // Cleared for each case, so that the count of one below belongs to this case alone.
            std::lock_guard<std::mutex> guard(gWarningsLock);
            gWarnings.clear();
        }
        EXPECT_EQ(getRawServiceInternal(c.descriptor, c.instance, false, true), nullptr);
        EXPECT_EQ(warnings().size(), 1u);
    }
}

TEST_F(PassthroughLoadingTest, TheDynamicLoaderIsAskedAfterTheSearchPath) {
    // The threadsafe style re-executes the test program for the child, so libraries loaded by
    // earlier tests in this process are not present there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setPassthroughSearchPath("");
    // A fresh process does not find the library without the search path...
    EXPECT_EXIT(_exit(getRawServiceInternal(ITestFoo::kDescriptor, "gamma", false, true) == nullptr
                              ? 0
                              : 1),
                ::testing::ExitedWithCode(0), "");
    // ...but once it is loaded, the loader finds it by its plain name.
    setPassthroughSearchPath(kTestData);
    ASSERT_NE(getRawServiceInternal(ITestFoo::kDescriptor, "gamma", false, true), nullptr);
    // The loader never closes a library, so the one just loaded stays open and dlopen can match it
    // by name even though no directory is left to search.
    setPassthroughSearchPath("");
    EXPECT_EQ(instanceOf(getRawServiceInternal(ITestFoo::kDescriptor, "delta", false, true)),
              "delta");
}

TEST_F(PassthroughLoadingTest, LookupFallsBackToTheWrappedImplementationWhenAllowed) {
    // The void pointer was made from an IBase pointer, so it must be cast back to exactly that
    // type and not to ITestFoo.
    getBsConstructorMap().set(ITestFoo::kDescriptor, [](void* impl) -> sp<IBase> {
        return new Wrapper(static_cast<IBase*>(impl));
    });
    // A factory alone is not enough: with passthrough off, the lookup ends at the registry, and
    // retry being false it does not wait.
    EXPECT_EQ(getRawServiceInternal(ITestFoo::kDescriptor, "alpha", false, false), nullptr);

    setPassthroughAllowed(true);
    sp<IBase> found = getRawServiceInternal(ITestFoo::kDescriptor, "alpha", false, false);
    auto* wrapper = dynamic_cast<Wrapper*>(found.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(instanceOf(wrapper->impl), "alpha");
}

TEST_F(PassthroughLoadingTest, ARegisteredInstanceComesBeforePassthrough) {
    setPassthroughAllowed(true);
    getBsConstructorMap().set(ITestFoo::kDescriptor, [](void* impl) -> sp<IBase> {
        return new Wrapper(static_cast<IBase*>(impl));
    });
    sp<IBase> registered = getRawServiceInternal(ITestFoo::kDescriptor, "served", false, true);
    ASSERT_EQ(registerAsServiceInternal(registered, "served"), OK);
    // The factory is set and passthrough allowed, so a fallback would return a new Wrapper.
    // Getting the very object that was registered shows that the registry answered.
    EXPECT_EQ(getRawServiceInternal(ITestFoo::kDescriptor, "served", false, false), registered);
}

TEST_F(PassthroughLoadingTest, WithoutAWrapperFactoryTheLookupFindsNothing) {
    setPassthroughAllowed(true);
    EXPECT_EQ(getRawServiceInternal(ITestFoo::kDescriptor, "alpha", false, false), nullptr);
    // The one warning is about the absent factory; the "not registered" warning is reached only
    // when retry is true.
    EXPECT_EQ(warnings().size(), 1u);
}

// The settings' start values come from the environment, read by a
// re-executed child.
TEST(PassthroughLoadingDeathTest, StartFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsetenv("NERIX_PASSTHROUGH_PATH");
    unsetenv("NERIX_PASSTHROUGH");
    Dl_info info;
    // dladdr returns nonzero on success. The function's address leads to the file of the library
    // that holds it, whose directory is the expected default path.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&passthroughSearchPath), &info), 0);
    const std::string library = info.dli_fname;
    const std::string libraryDir = library.substr(0, library.rfind('/'));
    EXPECT_EXIT(_exit(passthroughSearchPath() == libraryDir && !passthroughAllowed() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");

    // The search path is read on first use and the passthrough switch when the library is loaded.
    // Setting both before the child starts covers the two moments.
    setenv("NERIX_PASSTHROUGH_PATH", "/a:/b", 1);
    setenv("NERIX_PASSTHROUGH", "1", 1);
    EXPECT_EXIT(_exit(passthroughSearchPath() == "/a:/b" && passthroughAllowed() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
    unsetenv("NERIX_PASSTHROUGH_PATH");
    unsetenv("NERIX_PASSTHROUGH");
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

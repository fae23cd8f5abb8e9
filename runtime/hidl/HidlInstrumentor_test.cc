/*
 * Checks that instrumented objects take a snapshot of the process-wide settings and change it just
 * when told to. Each test callback records an id, so the order of ids shows which callbacks an
 * object got. The fixture restores the flag and removes the callbacks it added, since the settings
 * are shared by the whole process. A threaded test swaps lists under running readers, and a death
 * test covers the value read at load time.
 */
#include <hidl/HidlSupport.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

// Which registered callbacks an object received, in order: each callback
// records its id when called.
std::vector<int> callbackIds(const HidlInstrumentor& object) {
    std::vector<int> ids;
    // The first argument smuggles in the address of `ids`; the callbacks made by recording() cast
    // it back and append to it.
    std::vector<void*> args{&ids};
    for (const InstrumentationCallback& cb : *object.getInstrumentationCallbacks()) {
        cb(SERVER_API_ENTRY, "", "", "", "", &args);
    }
    return ids;
}

// Works just with arguments laid out as callbackIds does it: the first must point at a vector of
// int, which the cast cannot check.
InstrumentationCallback recording(int id) {
    return [id](InstrumentationEvent, const char*, const char*, const char*, const char*,
                std::vector<void*>* args) {
        static_cast<std::vector<int>*>((*args)[0])->push_back(id);
    };
}

// Leaves the process-wide settings as it found them.
class HidlInstrumentorTest : public ::testing::Test {
  protected:
    void SetUp() override { mWasEnabled = instrumentationEnabled(); }
    void TearDown() override {
        // A test may already have removed one of these tokens; removing it again finds no entry
        // and does nothing.
        for (uint64_t token : mTokens) {
            removeInstrumentationCallback(token);
        }
        setInstrumentationEnabled(mWasEnabled);
    }
    void add(const std::string& package, int id) {
        mTokens.push_back(addInstrumentationCallback(package, recording(id)));
    }

    std::vector<uint64_t> mTokens;

  private:
    bool mWasEnabled = false;
};

TEST_F(HidlInstrumentorTest, NewObjectTakesTheSettings) {
    setInstrumentationEnabled(true);
    add("vendor.x@1.0", 1);
    HidlInstrumentor enabled("vendor.x@1.0", "IFoo");
    EXPECT_TRUE(enabled.isInstrumentationEnabled());
    EXPECT_EQ(callbackIds(enabled), std::vector<int>{1});

    setInstrumentationEnabled(false);
    HidlInstrumentor disabled("vendor.x@1.0", "IFoo");
    EXPECT_FALSE(disabled.isInstrumentationEnabled());
}

TEST_F(HidlInstrumentorTest, CallbacksMatchThePackageWithVersionInRegistrationOrder) {
    add("vendor.x@1.0", 1);
    add("", 2);
    add("vendor.x@1.1", 3);
    add("vendor.x", 4);
    add("vendor.x@1.0", 5);
    HidlInstrumentor object("vendor.x@1.0", "IFoo");
    // 1 and 5 match the package exactly and 2 was registered for all packages. 3 has another
    // version and 4 has none, so both are left out.
    EXPECT_EQ(callbackIds(object), (std::vector<int>{1, 2, 5}));
    HidlInstrumentor other("vendor.y@1.0", "IBar");
    EXPECT_EQ(callbackIds(other), std::vector<int>{2});
}

TEST_F(HidlInstrumentorTest, ReconfigurePublishesANewListAndLeavesTheOldOneAlone) {
    setInstrumentationEnabled(false);
    add("vendor.x@1.0", 1);
    HidlInstrumentor object("vendor.x@1.0", "IFoo");
    // Holding this pointer keeps the first list alive after the object has published another,
    // which also makes the address comparison below meaningful.
    auto before = object.getInstrumentationCallbacks();

    setInstrumentationEnabled(true);
    add("", 2);
    removeInstrumentationCallback(mTokens.front());
    // Nothing changes until the object is told to re-read the settings.
    EXPECT_FALSE(object.isInstrumentationEnabled());
    EXPECT_EQ(callbackIds(object), std::vector<int>{1});

    object.configureInstrumentation();
    auto after = object.getInstrumentationCallbacks();
    EXPECT_NE(before.get(), after.get());
    EXPECT_TRUE(object.isInstrumentationEnabled());
    EXPECT_EQ(callbackIds(object), std::vector<int>{2});
    // The old list still holds its one callback although that was unregistered meanwhile.
    EXPECT_EQ(before->size(), 1u);
}

TEST_F(HidlInstrumentorTest, RemovingAnUnknownTokenChangesNothing) {
    add("", 1);
    // Tokens are handed out in sequence, so one a thousand past the latest has not been issued
    // here.
    removeInstrumentationCallback(mTokens.back() + 1000);
    HidlInstrumentor object("vendor.x@1.0", "IFoo");
    EXPECT_EQ(callbackIds(object), std::vector<int>{1});
}

TEST_F(HidlInstrumentorTest, ReadersNeverSeeAListChangeUnderThem) {
    HidlInstrumentor object("vendor.x@1.0", "IFoo");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One list is held for the whole round; fetching it again for the loop could give
                // a different one from the one measured.
                auto callbacks = object.getInstrumentationCallbacks();
                size_t size = callbacks->size();
                std::vector<int> ids;
                std::vector<void*> args{&ids};
                for (const InstrumentationCallback& cb : *callbacks) {
                    cb(CLIENT_API_ENTRY, "", "", "", "", &args);
                }
                // Each callback adds exactly one id to this thread's own vector, so a differing
                // count would mean that the list changed during the round.
                ASSERT_EQ(ids.size(), size);
                object.isInstrumentationEnabled();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        setInstrumentationEnabled(i % 2 == 0);
        // Round 0 adds a callback, round 1 removes it, round 2 finds nothing to remove, and round
        // 3 adds again. The published list thus keeps switching between having and lacking a test
        // callback.
        if (i % 3 == 0) {
            add("", i);
        } else if (!mTokens.empty()) {
            removeInstrumentationCallback(mTokens.back());
            mTokens.pop_back();
        }
        object.configureInstrumentation(false);
    }
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
}

// The flag's start value is read from the environment when the library is
// loaded; a re-executed child sees the value set here.
TEST(HidlInstrumentorDeathTest, FlagStartsFromTheEnvironment) {
    // This style runs the test binary anew for the child, which loads the library again. A plain
    // fork would inherit the flag as already read in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* outer = getenv("NERIX_HAL_INSTRUMENTATION");
    // Copied because setenv and unsetenv below may invalidate what getenv returned.
    const std::string saved = outer != nullptr ? outer : "";
    struct Case {
        const char* value;
        int expectedExit;
    };
    for (const Case& c : {Case{"1", 1}, Case{"0", 0}, Case{"yes", 0}, Case{nullptr, 0}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("NERIX_HAL_INSTRUMENTATION");
        } else {
            setenv("NERIX_HAL_INSTRUMENTATION", c.value, 1);
        }
        // The child reports the flag through its exit code: 1 for on, 0 for off.
        EXPECT_EXIT(_exit(instrumentationEnabled() ? 1 : 0),
                    ::testing::ExitedWithCode(c.expectedExit), "");
    }
    if (outer != nullptr) {
        setenv("NERIX_HAL_INSTRUMENTATION", saved.c_str(), 1);
    } else {
        unsetenv("NERIX_HAL_INSTRUMENTATION");
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

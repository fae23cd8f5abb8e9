/*
 * Checks the answers INerix gives by default, calling them on a FakeNerix in the same process.
 * Results that arrive through a callback are copied out while it runs, and a counter proves that
 * it ran exactly once. The digests are compared as hex text. Two tests touch process-wide state,
 * the debuggable flag and the system property callbacks, so the flag is restored afterwards and
 * the report counter is reset before each case.
 */
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <unistd.h>
#include <utils/misc.h>

#include "interface/testing/nerix_testing.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using testing::FakeNerix;

// Gives 64 lower-case digits for the 32 bytes, the form sha256sum prints.
std::string hex(const hidl_array<uint8_t, 32>& digest) {
    std::string out;
    for (size_t i = 0; i < digest.size(); ++i) {
        // Two digits and the terminating NUL; 0x0b becomes "0b", as the width of 2 keeps the
        // leading zero.
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        out += byte;
    }
    return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed call
// therefore still returns, perhaps with an empty chain, and callers must assert the size before
// they index it.
std::vector<hidl_array<uint8_t, 32>> hashChainOf(INerix& nerix) {
    std::vector<hidl_array<uint8_t, 32>> chain;
    int calls = 0;
    Return<void> ret = nerix.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& value) {
        ++calls;
        // Copied here because the vector is only valid while the callback runs.
        chain = value;
    });
    EXPECT_TRUE(ret.isOk());
    EXPECT_EQ(calls, 1);
    return chain;
}

// The least that can be instantiated: the tests need a recipient to pass, not one that reacts.
struct DeathRecipient : public hidl_death_recipient {
    void serviceDied(uint64_t, const ::android::wp<IBase>&) override {}
};

TEST(INerixTest, IdentityAndChains) {
    sp<INerix> nerix = new FakeNerix;
    EXPECT_STREQ(INerix::descriptor, "vendor.zelkor.hardware.nerix@1.0::INerix");
    EXPECT_FALSE(nerix->isRemote());

    std::vector<std::string> chain;
    int calls = 0;
    EXPECT_TRUE(nerix->interfaceChain([&](const hidl_vec<hidl_string>& value) {
                         ++calls;
                         for (const hidl_string& s : value) {
                             // Entries are appended, so a second run of the callback would show in
                             // the chain as well as in the counter.
                             chain.push_back(s);
                         }
                     }).isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chain, (std::vector<std::string>{"vendor.zelkor.hardware.nerix@1.0::INerix",
                                               IBase::descriptor}));

    std::string descriptor;
    calls = 0;
    EXPECT_TRUE(nerix->interfaceDescriptor([&](const hidl_string& value) {
                         ++calls;
                         descriptor = value;
                     }).isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(descriptor, "vendor.zelkor.hardware.nerix@1.0::INerix");
}

TEST(INerixTest, HashChainEndsWithTheBaseDigest) {
    sp<INerix> nerix = new FakeNerix;
    auto chain = hashChainOf(*nerix);
    // Asserted, not expected, because the next line reads entry 1.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(hex(chain[1]), "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c");
}

// The own digest is the hash of the declaration file; this fails when the
// file changes and the constant is not updated with it.
TEST(INerixTest, OwnDigestIsTheHashOfTheDeclaration) {
    sp<INerix> nerix = new FakeNerix;
    auto chain = hashChainOf(*nerix);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(hex(chain[0]), NERIX_HAL_SHA256);
}

// The pid and address are shared only by a debuggable build.
TEST(INerixTest, DebugInfoNamesThisProcessOnlyWhenDebuggable) {
    sp<INerix> nerix = new FakeNerix;
    // The flag belongs to the whole process and the loop leaves it true, so it is put back at the
    // end. The checks in between are EXPECTs, which do not leave the test early and skip that
    // step.
    const bool saved = ::android::hardware::details::debuggable();
    for (bool debuggable : {false, true}) {
        SCOPED_TRACE(debuggable ? "debuggable" : "not debuggable");
        ::android::hardware::details::setDebuggable(debuggable);
        int calls = 0;
        INerix::DebugInfo info = {};
        EXPECT_TRUE(nerix->getDebugInfo([&](const INerix::DebugInfo& value) {
                             ++calls;
                             info = value;
                         }).isOk());
        EXPECT_EQ(calls, 1);
        // -1 and a null address stand for "not told". The architecture below is reported either
        // way.
        EXPECT_EQ(info.pid, debuggable ? getpid() : -1);
        EXPECT_EQ(info.ptr, debuggable ? reinterpret_cast<uintptr_t>(nerix.get()) : 0u);
        EXPECT_EQ(info.arch, INerix::DebugInfo::Architecture::IS_64BIT);
    }
    ::android::hardware::details::setDebuggable(saved);
}

TEST(INerixTest, DeathLinksAnswerWhetherARecipientWasGiven) {
    sp<INerix> nerix = new FakeNerix;
    sp<hidl_death_recipient> recipient = new DeathRecipient;
    // Both methods are wrapped to the same signature, so one loop can put each through the null
    // and the non-null case.
    struct Case {
        const char* name;
        std::function<Return<bool>(const sp<hidl_death_recipient>&)> call;
    };
    const Case cases[] = {
            {"linkToDeath", [&](const auto& r) { return nerix->linkToDeath(r, 7); }},
            {"unlinkToDeath", [&](const auto& r) { return nerix->unlinkToDeath(r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Return<bool> withNull = c.call(nullptr);
        // The value means something only if the call succeeded, so isOk() is asserted before the
        // result is read as a bool.
        ASSERT_TRUE(withNull.isOk());
        EXPECT_FALSE(withNull);
        Return<bool> withRecipient = c.call(recipient);
        ASSERT_TRUE(withRecipient.isOk());
        EXPECT_TRUE(withRecipient);
    }
    // Nothing was registered: the default keeps no reference.
    EXPECT_EQ(recipient->getStrongCount(), 1);
}

// Global because the callback is a plain function without a context argument, so it has nowhere
// else to count.
int gSyspropReports = 0;
void countSyspropReport() {
    ++gSyspropReports;
}

TEST(INerixTest, PlainDefaultsAnswerOk) {
    sp<INerix> nerix = new FakeNerix;
    ::android::add_sysprop_change_callback(countSyspropReport, 0);
    struct Case {
        const char* name;
        std::function<Return<void>()> call;
        // How many reports the call must cause: 1 for notifySyspropsChanged(), 0 for the others.
        int syspropReports;
    };
    const Case cases[] = {
            {"debug", [&] { return nerix->debug(hidl_handle(), hidl_vec<hidl_string>{"-a"}); }, 0},
            {"setHALInstrumentation", [&] { return nerix->setHALInstrumentation(); }, 0},
            {"ping", [&] { return nerix->ping(); }, 0},
            {"notifySyspropsChanged", [&] { return nerix->notifySyspropsChanged(); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row so that the count belongs to a single call; without this a report
        // from one row would be charged to the next.
        gSyspropReports = 0;
        Return<void> ret = c.call();
        EXPECT_TRUE(ret.isOk());
        EXPECT_EQ(ret.getStatus().exceptionMessage(), "");
        EXPECT_EQ(gSyspropReports, c.syspropReports);
    }
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

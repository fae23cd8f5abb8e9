/*
 * Exercises event delivery and trace sections with counted and real callback sources. The delivery
 * tests hand deliver() a source, an event, a method identity and argument addresses, then check
 * which calls reached the callbacks or how often the list was fetched. A process-wide allocation
 * counter, fed by replaced allocation operators, shows that a disabled delivery allocates nothing.
 * The trace tests switch the enabled tags between steps, compare the captured records, and match
 * the section names against the method constants.
 */
#include "interface/internal/instrumentation.h"

#include <gtest/gtest.h>

#include "interface/testing/nerix_testing.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <vector>

// Counts the allocations made by this process, to show that a delivery with
// instrumentation off builds nothing.
namespace {
std::atomic<size_t> gAllocations{0};
}  // namespace

void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so a request for 0 bytes
    // asks for 1 instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace vendor::zelkor::hardware::nerix::V1_0::instrumentation {
namespace {

using ::android::hardware::details::InstrumentationCallback;
using ::android::hardware::details::InstrumentationEvent;

// A list source that counts how often deliver() fetches its list.
struct CountingSource {
    std::shared_ptr<const InstrumentationCallbacks> list;
    mutable int fetches = 0;
};
// Found by argument-dependent lookup when deliverEnabled() is instantiated, because it shares a
// namespace with CountingSource; declared elsewhere, it would not be seen by the template in the
// header.
std::shared_ptr<const InstrumentationCallbacks> callbacksOf(const CountingSource& source) {
    ++source.fetches;
    return source.list;
}

struct Call {
    int callback;
    InstrumentationEvent event;
    std::string package, version, interface, method;
    // Only for comparing identity: the vector dies when the delivery ends, so this pointer must
    // not be followed later. `args` below keeps a copy of its elements.
    std::vector<void*>* vector;
    std::vector<void*> args;
};

// The callback keeps the bare pointer `calls`, so that vector must outlive each delivery made
// through it. The text arguments are copied into strings as the call is stored.
InstrumentationCallback recorder(int id, std::vector<Call>* calls) {
    return [id, calls](InstrumentationEvent event, const char* package, const char* version,
                       const char* interface, const char* method, std::vector<void*>* args) {
        calls->push_back({id, event, package, version, interface, method, args, *args});
    };
}

TEST(InstrumentationTest, DisabledDeliveryTouchesNothing) {
    bool called = false;
    CountingSource source;
    source.list = std::make_shared<const InstrumentationCallbacks>(InstrumentationCallbacks{
            [&](InstrumentationEvent, const char*, const char*, const char*, const char*,
                std::vector<void*>*) { called = true; }});
    int a = 1;
    uint8_t b = 2;

    // Read after the source and its list are built, and again before the first expectation, so
    // that neither the setup nor gtest's own allocations fall between the two counts.
    const size_t before = gAllocations.load();
    deliver(false, source, InstrumentationEvent::CLIENT_API_ENTRY, kNerixWriteFile, &a, &b);
    const size_t after = gAllocations.load();

    EXPECT_FALSE(called);
    EXPECT_EQ(source.fetches, 0);
    EXPECT_EQ(after, before);
}

TEST(InstrumentationTest, CallbacksRunInOrderWithOneVectorOfAddresses) {
    std::vector<Call> calls;
    CountingSource source;
    // The null entry in the middle must be skipped, since calling an empty function object would
    // throw. Three entries therefore give two calls, with ids 1 and 2.
    source.list = std::make_shared<const InstrumentationCallbacks>(
            InstrumentationCallbacks{recorder(1, &calls), nullptr, recorder(2, &calls)});
    ::android::hardware::hidl_string arg1("a");
    uint32_t arg4 = 4;
    uint8_t arg5 = 5;

    deliver(true, source, InstrumentationEvent::SERVER_API_ENTRY, kNerixWriteFile, &arg1, &arg4,
            &arg5);

    EXPECT_EQ(source.fetches, 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].callback, 1);
    EXPECT_EQ(calls[1].callback, 2);
    EXPECT_EQ(calls[0].vector, calls[1].vector);
    for (const Call& call : calls) {
        EXPECT_EQ(call.event, InstrumentationEvent::SERVER_API_ENTRY);
        EXPECT_EQ(call.package, "vendor.zelkor.hardware.nerix");
        EXPECT_EQ(call.version, "1.0");
        EXPECT_EQ(call.interface, "INerix");
        EXPECT_EQ(call.method, "NerixWriteFile");
        EXPECT_EQ(call.args, (std::vector<void*>{&arg1, &arg4, &arg5}));
    }
}

TEST(InstrumentationTest, EmptyOrMissingListDeliversNothing) {
    CountingSource empty;
    empty.list = std::make_shared<const InstrumentationCallbacks>();
    deliver(true, empty, InstrumentationEvent::CLIENT_API_EXIT, kPing);
    EXPECT_EQ(empty.fetches, 1);

    // Here the shared pointer itself is null: it is still fetched once, and the delivery returns
    // before dereferencing it.
    CountingSource missing;
    deliver(true, missing, InstrumentationEvent::CLIENT_API_EXIT, kPing);
    EXPECT_EQ(missing.fetches, 1);
}

TEST(InstrumentationTest, CopiedListAndInstrumentorAreSources) {
    std::vector<Call> calls;
    const auto copied = std::make_shared<const InstrumentationCallbacks>(
            InstrumentationCallbacks{recorder(7, &calls)});
    deliver(true, copied, InstrumentationEvent::PASSTHROUGH_EXIT, kNotifySyspropsChanged);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].package, "android.hidl.base");
    EXPECT_EQ(calls[0].interface, "IBase");
    EXPECT_EQ(calls[0].method, "notifySyspropsChanged");
    EXPECT_TRUE(calls[0].args.empty());

    // Built before the instrumentor, which reads the instrumentation settings when constructed;
    // the other way round, the event could go unrecorded. The name resolves to this library's
    // testing namespace, not to gtest's.
    testing::EventRecorder events;
    ::android::hardware::details::HidlInstrumentor instrumentor(kPackageWithVersion,
                                                                kInterfaceName);
    int value = 0;
    deliver(instrumentor.isInstrumentationEnabled(), instrumentor,
            InstrumentationEvent::PASSTHROUGH_ENTRY, kDirListFiles, &value);
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].event, InstrumentationEvent::PASSTHROUGH_ENTRY);
    EXPECT_EQ(recorded[0].method, "DirListFiles");
    EXPECT_EQ(recorded[0].args, (std::vector<void*>{&value}));
}

// Each end asks for the tag again: a section opened while the tag was on
// and closed after it went off is not closed in the trace, and the reverse.
TEST(InstrumentationTest, SectionsTestTheTagAtEachStep) {
    testing::HalTrace trace;
    beginSection(section::kDirListFilesClient);
    endSection(::android::OK);
    beginSection(section::kNerixReadFileServer);
    atrace_set_enabled_tags(0);
    endSection(::android::OK);
    // With no tags on, the end above and this opening leave no record. Once the HAL tag is back,
    // the next end is recorded, so the second "E" follows the NerixReadFile opening although it
    // was issued for ping.
    beginSection(section::kPingPassthrough);
    atrace_set_enabled_tags(ATRACE_TAG_ALWAYS | ATRACE_TAG_HAL);
    endSection(::android::OK);
    // ATRACE_TAG_ALWAYS without the HAL bit must suppress the opening: the helpers test that one
    // bit, not whether the mask is nonzero.
    atrace_set_enabled_tags(ATRACE_TAG_ALWAYS);
    beginSection(section::kDebugPassthrough);
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::client", "E",
                                        "B:HIDL::INerix::NerixReadFile::server", "E"}));
}

TEST(InstrumentationTest, SectionNamesNameInterfaceMethodAndPath) {
    const char* const names[] = {
            section::kDirListFilesClient,
            section::kNerixWriteFileClient,
            section::kNerixReadFileClient,
            section::kEraseFileOrDirectoryClient,
            section::kDirListFilesServer,
            section::kNerixWriteFileServer,
            section::kNerixReadFileServer,
            section::kEraseFileOrDirectoryServer,
            section::kDirListFilesPassthrough,
            section::kNerixWriteFilePassthrough,
            section::kNerixReadFilePassthrough,
            section::kEraseFileOrDirectoryPassthrough,
            section::kInterfaceChainPassthrough,
            section::kDebugPassthrough,
            section::kInterfaceDescriptorPassthrough,
            section::kGetHashChainPassthrough,
            section::kLinkToDeathPassthrough,
            section::kPingPassthrough,
            section::kGetDebugInfoPassthrough,
            section::kNotifySyspropsChangedPassthrough,
            section::kUnlinkToDeathPassthrough,
    };
    const Method methods[] = {
            kDirListFiles,   kNerixWriteFile, kNerixReadFile,       kEraseFileOrDirectory,
            kInterfaceChain, kDebug,          kInterfaceDescriptor, kGetHashChain,
            kLinkToDeath,    kPing,           kGetDebugInfo,        kNotifySyspropsChanged,
            kUnlinkToDeath};
    std::set<std::string> methodNames;
    for (const Method& m : methods) {
        methodNames.insert(m.name);
    }
    // Inherited operations carry INerix here too, though their Method constants say IBase, so only
    // the method part is looked up: "ping" from "HIDL::INerix::ping::passthrough".
    const std::regex form("HIDL::INerix::([A-Za-z]+)::(client|server|passthrough)");
    std::set<std::string> seen;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::cmatch match;
        ASSERT_TRUE(std::regex_match(name, match, form));
        EXPECT_EQ(methodNames.count(match[1].str()), 1u);
        seen.insert(name);
    }
    // 4 client, 4 server and 13 passthrough names make 21; two constants with the same text would
    // collapse in the set and lower the count.
    EXPECT_EQ(seen.size(), 21u);
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0::instrumentation

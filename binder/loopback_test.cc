// Proxy to stub through the runtime's loopback transport: every request and
// reply goes through the wire codec as between processes, and the stub runs
// on a binder thread.

#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>

#include <gtest/gtest.h>

#include "LoopbackTransport.h"
#include "interface/testing/nerix_testing.h"

#include <cstring>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::details::InstrumentationEvent;
using testing::EventRecorder;
using testing::FakeNerix;
using testing::HalTrace;

// Byte patterns for the plain-data blocks, so that any reordering or
// reinterpretation shows.
template <typename T>
T pattern(uint8_t seed) {
    T value;
    auto* bytes = reinterpret_cast<uint8_t*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The step of 37 is odd, so the values repeat only after 256 bytes and neighbours always
        // differ. Seed 1 gives 1, 38, 75 and so on; at i = 7 the sum 260 wraps to 4.
        bytes[i] = static_cast<uint8_t>(seed + 37 * i);
    }
    return value;
}

// The comparison covers the raw object, so it suits plain data only. Two equal hidl_string objects
// would differ here, since each holds its own pointer to its characters.
template <typename T>
bool sameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A test installs its handlers on `impl`, creates its recorders, calls connect() and only then
// uses `proxy`, which is null until that point. Handlers may capture locals of the test by
// reference, so no call may outlive the test body.
class LoopbackTest : public ::testing::Test {
  protected:
    // Made after the test's recorder, so both sides report to it.
    void connect() {
        stub = new BnHwNerix(impl);
        proxy = new BpHwNerix(::android::hardware::details::makeLoopbackProxy(stub));
    }

    sp<FakeNerix> impl = new FakeNerix;
    sp<BnHwNerix> stub;
    sp<BpHwNerix> proxy;
};

TEST_F(LoopbackTest, DirListFilesCarriesTheWholeListing) {
    IFileListResult list{};
    list.header = pattern<IFileListResult::Header>(1);
    // The names cover a short string, an empty one between two others, and one of 300 characters,
    // so a slip in the order or length of the embedded strings shows up.
    const std::vector<std::string> names = {"a", "", std::string(300, 'n')};
    list.files.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        list.files[i].name = names[i];
        // Seeds 50, 51 and 52 give each entry its own pattern, so swapped attributes would be
        // noticed.
        list.files[i].attributes = pattern<IFileInfo::Attributes>(static_cast<uint8_t>(50 + i));
    }
    std::string served;
    impl->onDirListFiles = [&](const hidl_string& path, INerix::DirListFiles_cb cb) {
        served = path;
        // The callback has to run exactly once per call, because the stub ends the process when it
        // is called twice or never.
        cb(list);
        return Void();
    };
    EventRecorder events;
    HalTrace trace;
    connect();

    const hidl_string path("/data/vendor/nerix");
    const IFileListResult* received = nullptr;
    int calls = 0;
    Return<void> ret = proxy->DirListFiles(path, [&](const IFileListResult& result) {
        ++calls;
        // The pointer is kept only to compare addresses later. The object lies in the reply parcel
        // and must not be read once the call has returned.
        received = &result;
        // A different address shows that the listing went through a parcel and was not handed over
        // by reference.
        EXPECT_NE(&result, &list);
        EXPECT_TRUE(sameBytes(result.header, list.header));
        ASSERT_EQ(result.files.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(std::string(result.files[i].name), names[i]);
            EXPECT_TRUE(sameBytes(result.files[i].attributes, list.files[i].attributes));
        }
    });
    ASSERT_TRUE(ret.isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(served, "/data/vendor/nerix");

    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].event, InstrumentationEvent::CLIENT_API_ENTRY);
    // The client's entry event points at the caller's own string, while the server's points at the
    // object in the request parcel, hence the inequality further down.
    EXPECT_EQ(recorded[0].args, (std::vector<void*>{const_cast<hidl_string*>(&path)}));
    EXPECT_EQ(recorded[1].event, InstrumentationEvent::SERVER_API_ENTRY);
    ASSERT_EQ(recorded[1].args.size(), 1u);
    EXPECT_NE(recorded[1].args[0], &path);
    EXPECT_EQ(recorded[2].event, InstrumentationEvent::SERVER_API_EXIT);
    // The server's exit event reports the object that the implementation passed to its callback.
    // The client's exit event reports the one read from the reply, the same address the caller's
    // callback received.
    EXPECT_EQ(recorded[2].args, (std::vector<void*>{&list}));
    EXPECT_EQ(recorded[3].event, InstrumentationEvent::CLIENT_API_EXIT);
    EXPECT_EQ(recorded[3].args, (std::vector<void*>{const_cast<IFileListResult*>(received)}));

    // The server's section nests inside the client's because the client waits for the reply. The
    // two end marks carry no name, so only their number and place can be checked.
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::client",
                                        "B:HIDL::INerix::DirListFiles::server", "E", "E"}));
}

TEST_F(LoopbackTest, AllFourMethodsRoundTrip) {
    IReadResult read{};
    read.header = pattern<IReadResult::Header>(9);
    // The explicit length of 7 counts "bin", the zero byte and "ary". A codec that measured the
    // string up to its terminator would deliver only 3 characters.
    read.data = hidl_string("bin\0ary", 7);
    impl->onDirListFiles = [](const hidl_string&, INerix::DirListFiles_cb cb) {
        cb(IFileListResult{});
        return Void();
    };
    impl->onNerixWriteFile = [](const hidl_string& a, const hidl_string& b, const hidl_string& c,
                                uint32_t arg4, uint8_t arg5) -> Return<int32_t> {
        EXPECT_EQ(std::string(a) + "|" + std::string(b) + "|" + std::string(c), "f||data");
        // The largest values of both unsigned types, together with the negative result, would
        // expose a narrowed or wrongly signed field.
        EXPECT_EQ(arg4, 0xffffffffu);
        EXPECT_EQ(arg5, 255);
        return -1;
    };
    impl->onNerixReadFile = [&](const hidl_string& a, const hidl_string& b,
                                INerix::NerixReadFile_cb cb) {
        EXPECT_EQ(std::string(a), "f");
        EXPECT_EQ(std::string(b), "opts");
        cb(read);
        return Void();
    };
    impl->onEraseFileOrDirectory = [](const hidl_string& a, const hidl_string& b) {
        EXPECT_EQ(std::string(a), "gone");
        EXPECT_EQ(std::string(b), "");
        // The lowest int32_t checks that the result keeps its sign bit and is not mistaken for a
        // transport error.
        return INT32_MIN;
    };
    EventRecorder events;
    HalTrace trace;
    connect();

    // Starting at 1 makes the later check for 0 prove that the callback ran and saw an empty
    // listing.
    size_t entries = 1;
    ASSERT_TRUE(proxy->DirListFiles("/", [&](const IFileListResult& r) {
                         entries = r.files.size();
                     }).isOk());
    EXPECT_EQ(entries, 0u);

    Return<int32_t> written = proxy->NerixWriteFile("f", "", "data", 0xffffffff, 255);
    ASSERT_TRUE(written.isOk());
    EXPECT_EQ(static_cast<int32_t>(written), -1);

    int reads = 0;
    ASSERT_TRUE(proxy->NerixReadFile("f", "opts", [&](const IReadResult& r) {
                         ++reads;
                         EXPECT_TRUE(sameBytes(r.header, read.header));
                         EXPECT_EQ(std::string(r.data), std::string("bin\0ary", 7));
                     }).isOk());
    EXPECT_EQ(reads, 1);

    Return<int32_t> erased = proxy->EraseFileOrDirectory("gone", "");
    ASSERT_TRUE(erased.isOk());
    EXPECT_EQ(static_cast<int32_t>(erased), INT32_MIN);

    const std::vector<InstrumentationEvent> callOrder = {
            InstrumentationEvent::CLIENT_API_ENTRY, InstrumentationEvent::SERVER_API_ENTRY,
            InstrumentationEvent::SERVER_API_EXIT, InstrumentationEvent::CLIENT_API_EXIT};
    std::vector<InstrumentationEvent> expected;
    // The calls run one after another, so their events do not interleave: call n, counted from 0,
    // owns the events 4n to 4n + 3, which makes 16 in total.
    for (int i = 0; i < 4; ++i) {
        expected.insert(expected.end(), callOrder.begin(), callOrder.end());
    }
    EXPECT_EQ(events.kinds(), expected);
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 16u);
    // Events 4 to 7 belong to the second call, NerixWriteFile: five arguments on each entry and
    // the single result on each exit.
    EXPECT_EQ(recorded[4].args.size(), 5u);
    EXPECT_EQ(recorded[5].args.size(), 5u);
    EXPECT_EQ(recorded[6].args.size(), 1u);
    EXPECT_EQ(recorded[7].args.size(), 1u);

    std::vector<std::string> sections;
    // The names must stand in the order of the calls made above, since the sections are compared
    // as one sequence.
    for (const char* method :
         {"DirListFiles", "NerixWriteFile", "NerixReadFile", "EraseFileOrDirectory"}) {
        sections.push_back(std::string("B:HIDL::INerix::") + method + "::client");
        sections.push_back(std::string("B:HIDL::INerix::") + method + "::server");
        sections.push_back("E");
        sections.push_back("E");
    }
    EXPECT_EQ(trace.sections(), sections);
}

// The stub holds no reference of its own to its implementation for a call:
// the transport's hold on the stub, which holds the implementation, lasts the
// call. Shown here with the node given up from inside the implementation, so
// that the call holds the last references to both; the reply and the exit
// event still come, and both go once the call is over.
TEST_F(LoopbackTest, NodeGivenUpDuringTheCallKeepsStubAndImplementationForIt) {
    struct Case {
        const char* name;
        bool resultCallback;  // NerixReadFile, else NerixWriteFile
    };
    const Case cases[] = {{"int32 result", false}, {"result callback", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        impl = new FakeNerix;
        EventRecorder events;
        connect();
        const uint64_t node = proxy->remote()->remoteBinder()->node();
        const ::android::wp<FakeNerix> weakImpl = impl;
        const ::android::wp<BnHwNerix> weakStub = stub;
        bool stubHeld = false;
        auto giveUp = [&] {
            ::android::hardware::details::LoopbackTransport::self().releaseNode(node);
            stubHeld = weakStub.promote() != nullptr && weakImpl.promote() != nullptr;
        };
        impl->onNerixWriteFile = [&](const hidl_string&, const hidl_string&, const hidl_string&,
                                     uint32_t, uint8_t) -> Return<int32_t> {
            giveUp();
            return 41;
        };
        impl->onNerixReadFile = [&](const hidl_string&, const hidl_string&,
                                    INerix::NerixReadFile_cb cb) {
            giveUp();
            IReadResult read{};
            read.data = "still here";
            cb(read);
            return Void();
        };
        impl.clear();
        stub.clear();

        std::string answer;
        if (c.resultCallback) {
            Return<void> ret = proxy->NerixReadFile(
                    "a", "b", [&](const IReadResult& result) { answer = result.data; });
            ASSERT_TRUE(ret.isOk());
            EXPECT_EQ(answer, "still here");
        } else {
            Return<int32_t> ret = proxy->NerixWriteFile("a", "b", "c", 1, 2);
            ASSERT_TRUE(ret.isOk());
            EXPECT_EQ(static_cast<int32_t>(ret), 41);
        }
        EXPECT_TRUE(stubHeld);
        const auto recorded = events.events();
        ASSERT_EQ(recorded.size(), 4u);
        EXPECT_EQ(recorded[2].event, InstrumentationEvent::SERVER_API_EXIT);
        EXPECT_EQ(weakStub.promote(), nullptr);
        EXPECT_EQ(weakImpl.promote(), nullptr);
        proxy.clear();
    }
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

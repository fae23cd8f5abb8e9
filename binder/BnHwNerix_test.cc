#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>

#include <android/hidl/base/1.0/IHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <unistd.h>

#include "interface/testing/nerix_testing.h"

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::InstrumentationEvent;
using ::android::hidl::base::V1_0::BnHwBase;
using testing::EventRecorder;
using testing::FakeNerix;
using testing::HalTrace;

// A request as the test lays it out: the token, then string and scalar
// items. The strings live here, since the parcel records their addresses.
class Request {
  public:
    // The default token is the one the stub expects. Passing another descriptor builds a request
    // that differs in nothing but its token.
    explicit Request(const char* token = INerix::descriptor) {
        EXPECT_EQ(mParcel.writeInterfaceToken(token), OK);
    }
    // A well-formed request for one of the four codes.
    explicit Request(uint32_t code) : Request() {
        // The layout has to match what the stub reads for that code, in the same order. The
        // default case serves the two codes that take just two strings, reading a file and
        // erasing.
        switch (code) {
            case kTransactDirListFiles:
                string("/dir");
                break;
            case kTransactNerixWriteFile:
                string("a").string("b").string("c").u32(4).u8(5);
                break;
            default:
                string("a").string("b");
                break;
        }
    }
    // Writes a string in two steps: the hidl_string object goes in as a buffer, then its
    // characters are attached as a child of that buffer through the handle, at offset 0.
    Request& string(const std::string& value) {
        // Held by pointer so that the object stays where it is when the vector grows. Stored by
        // value, a second string could move the first and leave the parcel with a dead address.
        mStrings.push_back(std::make_unique<hidl_string>(value));
        size_t handle = 0;
        EXPECT_EQ(mParcel.writeBuffer(mStrings.back().get(), sizeof(hidl_string), &handle), OK);
        EXPECT_EQ(::android::hardware::writeEmbeddedToParcel(*mStrings.back(), &mParcel, handle, 0),
                  OK);
        return *this;
    }
    // A string argument sent as a null object.
    Request& nullString() {
        // No characters are attached and nothing is added to mStrings, so stringAt does not count
        // this argument.
        size_t handle = 0;
        EXPECT_EQ(mParcel.writeBuffer(nullptr, 0, &handle), OK);
        return *this;
    }
    Request& u32(uint32_t value) {
        EXPECT_EQ(mParcel.writeUint32(value), OK);
        return *this;
    }
    Request& u8(uint8_t value) {
        EXPECT_EQ(mParcel.writeUint8(value), OK);
        return *this;
    }
    // Rewinds to the token so the stub reads from the start. Call it after the last item has been
    // added, since a later write would begin at position 0 and overwrite the token.
    const Parcel& parcel() {
        mParcel.setDataPosition(0);
        return mParcel;
    }
    // Counts the strings in the order they were added. The index is not checked, so it must be
    // below the number of string() calls.
    const hidl_string* stringAt(size_t i) const { return mStrings[i].get(); }

  private:
    // Declared before mParcel, so it is destroyed after it and the strings outlive the parcel that
    // points at them.
    std::vector<std::unique_ptr<hidl_string>> mStrings;
    Parcel mParcel;
};

// Stands in for the transport that would send the reply. It counts the calls, keeps the address of
// the last parcel, then runs the optional hook.
struct TransportCallback {
    int calls = 0;
    Parcel* parcel = nullptr;
    std::function<void(Parcel&)> onReply;
    // The returned function captures this, so the object must stay in place and alive for as long
    // as the stub may call it.
    IBinder::TransactCallback get() {
        return [this](Parcel& reply) {
            ++calls;
            parcel = &reply;
            // The hook is optional, and an empty std::function must not be called.
            if (onReply) {
                onReply(reply);
            }
        };
    }
};

class BnHwNerixTest : public ::testing::Test {
  protected:
    // In this style a death test starts the test binary anew and runs the test again up to the
    // dying statement, which avoids forking a process that may have threads. Setup code in the
    // death tests therefore runs in the child too.
    void SetUp() override { ::testing::GTEST_FLAG(death_test_style) = "threadsafe"; }

    // Made on demand, so that a test's EventRecorder exists before the stub.
    sp<BnHwNerix> stub() {
        // Later calls give back the same stub, so one test can send several requests to it.
        if (mStub == nullptr) {
            mStub = new BnHwNerix(impl);
        }
        return mStub;
    }

    sp<FakeNerix> impl = new FakeNerix;
    // Raised by the handlers that countCalls installs. It starts at 0 for each test because gtest
    // builds a new fixture every time.
    int implCalls = 0;

  private:
    sp<BnHwNerix> mStub;
};

// Follows one call from end to end: the string goes in by address, the result goes out by address,
// and trace, events and the hand-over happen in a fixed order.
TEST_F(BnHwNerixTest, DirListFilesAnswersFromTheImplementationsResult) {
    EventRecorder events;
    HalTrace trace;
    IFileListResult list{};
    list.header = {-13, 7};
    list.files.resize(2);
    list.files[0].name = "x";
    list.files[1].name = "yy";
    // Keeps the address rather than the text, so the check below can tell the request's own string
    // from an equal copy.
    const hidl_string* received = nullptr;
    impl->onDirListFiles = [&](const hidl_string& path, INerix::DirListFiles_cb cb) {
        received = &path;
        cb(list);
        return Void();
    };
    Request request(kTransactDirListFiles);
    Parcel reply;
    TransportCallback transport;
    transport.onReply = [&](Parcel& handed) {
        // The section is closed and the exit event delivered before the
        // reply is handed on.
        EXPECT_EQ(trace.sections().size(), 2u);
        EXPECT_EQ(events.events().size(), 2u);
        // The stub has just written the reply, so its position is at the end and must go back to 0
        // before reading.
        handed.setDataPosition(0);
        Status status;
        // A failing ASSERT leaves just this lambda, not the test, and needs the lambda to return
        // void.
        ASSERT_EQ(status.readFromParcel(handed), OK);
        EXPECT_TRUE(status.isOk());
        size_t handle = 0;
        const void* buffer = nullptr;
        ASSERT_EQ(handed.readBuffer(24, &handle, &buffer), OK);
        // The parcel stores the address of the buffer it was given. Getting &list back shows that
        // the implementation's own object was written, not a copy.
        EXPECT_EQ(buffer, &list);
        // Walks the nested data below the buffer, the file vector and the names, using the parent
        // handle. It fails if the stub left out the embedded parts.
        EXPECT_EQ(readEmbeddedFromParcel(list, handed, handle, 0), OK);
    };

    EXPECT_EQ(
            stub()->onTransact(kTransactDirListFiles, request.parcel(), &reply, 0, transport.get()),
            OK);

    EXPECT_EQ(received, request.stringAt(0));
    EXPECT_EQ(transport.calls, 1);
    EXPECT_EQ(transport.parcel, &reply);
    // One begin mark with the section name and one end mark, so the section is opened once and
    // closed once.
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::server", "E"}));
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].event, InstrumentationEvent::SERVER_API_ENTRY);
    // Event arguments are untyped pointers to the real arguments, hence the const_cast. The entry
    // event carries the path string, and the exit event below carries the result.
    EXPECT_EQ(recorded[0].args, (std::vector<void*>{const_cast<hidl_string*>(received)}));
    EXPECT_EQ(recorded[1].event, InstrumentationEvent::SERVER_API_EXIT);
    EXPECT_EQ(recorded[1].args, (std::vector<void*>{&list}));
    for (const auto& e : recorded) {
        EXPECT_EQ(e.package, "vendor.zelkor.hardware.nerix");
        EXPECT_EQ(e.version, "1.0");
        EXPECT_EQ(e.interface, "INerix");
        EXPECT_EQ(e.method, "DirListFiles");
    }
}

// The same path for a method with two strings: both must arrive as the request's own objects and
// in the order they were written.
TEST_F(BnHwNerixTest, NerixReadFilePassesTheStringsInPlace) {
    EventRecorder events;
    IReadResult result{};
    result.header = {0, 0xffffffff};
    result.data = "contents";
    std::vector<const hidl_string*> received;
    impl->onNerixReadFile = [&](const hidl_string& a, const hidl_string& b,
                                INerix::NerixReadFile_cb cb) {
        received = {&a, &b};
        cb(result);
        return Void();
    };
    Request request(kTransactNerixReadFile);
    Parcel reply;
    TransportCallback transport;
    transport.onReply = [&](Parcel& handed) {
        handed.setDataPosition(0);
        Status status;
        ASSERT_EQ(status.readFromParcel(handed), OK);
        size_t handle = 0;
        const void* buffer = nullptr;
        ASSERT_EQ(handed.readBuffer(24, &handle, &buffer), OK);
        EXPECT_EQ(buffer, &result);
    };

    EXPECT_EQ(stub()->onTransact(kTransactNerixReadFile, request.parcel(), &reply, 0,
                                 transport.get()),
              OK);
    EXPECT_EQ(transport.calls, 1);
    EXPECT_EQ(received,
              (std::vector<const hidl_string*>{request.stringAt(0), request.stringAt(1)}));
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 2u);
    // Two entries, one for each string argument. The exit event has a single one, the address of
    // the result.
    EXPECT_EQ(recorded[0].args.size(), 2u);
    EXPECT_EQ(recorded[1].args, (std::vector<void*>{&result}));
}

// The byte arrives whole, the result unchanged whatever its sign, and the
// events carry the addresses of the stub's own copies.
TEST_F(BnHwNerixTest, ScalarArgumentsAndResultsPassUnchanged) {
    EventRecorder events;
    // Values are copied out while the event is being delivered, because the pointers refer to the
    // stub's copies and may not be followed after the call.
    struct Seen {
        uint32_t arg4;
        uint8_t arg5;
        int32_t result;
    } seen{};
    // The callback refers to the local seen, so it has to be removed through this token before the
    // test returns.
    const uint64_t token = ::android::hardware::details::addInstrumentationCallback(
            "vendor.zelkor.hardware.nerix@1.0",
            [&](InstrumentationEvent event, const char*, const char*, const char*, const char*,
                std::vector<void*>* args) {
                // Three strings come first, so index 3 is the 32-bit argument and index 4 the
                // byte. The size check makes sure that both exist.
                if (event == InstrumentationEvent::SERVER_API_ENTRY && args->size() == 5) {
                    seen.arg4 = *static_cast<uint32_t*>((*args)[3]);
                    seen.arg5 = *static_cast<uint8_t*>((*args)[4]);
                } else if (event == InstrumentationEvent::SERVER_API_EXIT) {
                    // Reading an int32_t here is right because NerixWriteFile is the sole method
                    // called while the callback is registered. The erase call comes after its
                    // removal.
                    seen.result = *static_cast<int32_t*>((*args)[0]);
                }
            });
    struct Case {
        uint8_t arg5;
        int32_t result;
    };
    // 255 would show a byte cut down to a flag or taken as signed, while -1 and INT32_MIN would
    // show a negative result being treated as an error or altered.
    for (const Case c : {Case{0, -1}, Case{1, 0}, Case{255, INT32_MIN}}) {
        SCOPED_TRACE(int{c.arg5});
        uint8_t received = 0;
        impl->onNerixWriteFile = [&](const hidl_string&, const hidl_string&, const hidl_string&,
                                     uint32_t arg4, uint8_t arg5) -> Return<int32_t> {
            // The highest and lowest bits are both set, so a value shortened or clamped at either
            // end would not match.
            EXPECT_EQ(arg4, 0x80000001u);
            received = arg5;
            return c.result;
        };
        Request request;
        request.string("p").string("q").string("r").u32(0x80000001).u8(c.arg5);
        Parcel reply;
        TransportCallback transport;
        int32_t answered = 0;
        transport.onReply = [&](Parcel& handed) {
            handed.setDataPosition(0);
            Status status;
            ASSERT_EQ(status.readFromParcel(handed), OK);
            ASSERT_EQ(handed.readInt32(&answered), OK);
        };
        EXPECT_EQ(stub()->onTransact(kTransactNerixWriteFile, request.parcel(), &reply, 0,
                                     transport.get()),
                  OK);
        EXPECT_EQ(received, c.arg5);
        EXPECT_EQ(answered, c.result);
        EXPECT_EQ(seen.arg4, 0x80000001u);
        EXPECT_EQ(seen.arg5, c.arg5);
        EXPECT_EQ(seen.result, c.result);
    }
    ::android::hardware::details::removeInstrumentationCallback(token);

    // Here the reply is read after onTransact has returned instead of inside the hook. An int32_t
    // lies in the parcel by value, so no object of the implementation has to be alive still.
    impl->onEraseFileOrDirectory = [](const hidl_string&, const hidl_string&) { return -1; };
    Request request(kTransactEraseFileOrDirectory);
    Parcel reply;
    TransportCallback transport;
    EXPECT_EQ(stub()->onTransact(kTransactEraseFileOrDirectory, request.parcel(), &reply, 0,
                                 transport.get()),
              OK);
    ASSERT_EQ(transport.calls, 1);
    reply.setDataPosition(0);
    Status status;
    int32_t answered = 0;
    ASSERT_EQ(status.readFromParcel(reply), OK);
    ASSERT_EQ(reply.readInt32(&answered), OK);
    EXPECT_EQ(answered, -1);
}

// The codes the stub handles itself. Two tests below expect 4 implementation calls after one pass
// over this list, so a new entry changes those totals and needs a handler in countCalls and a
// layout in Request.
const uint32_t kCodes[] = {kTransactDirListFiles, kTransactNerixWriteFile, kTransactNerixReadFile,
                           kTransactEraseFileOrDirectory};

// Gives all four methods a handler that counts and then answers properly. The counter is held by
// pointer and must outlive the handlers.
void countCalls(FakeNerix* impl, int* calls) {
    impl->onDirListFiles = [calls](const hidl_string&, INerix::DirListFiles_cb cb) {
        ++*calls;
        // The callback has to be called exactly once or the stub ends the process. The result is a
        // temporary, so the address in the reply is good just until cb returns, and later checks
        // read no further than the status.
        cb(IFileListResult{});
        return Void();
    };
    impl->onNerixWriteFile = [calls](const hidl_string&, const hidl_string&, const hidl_string&,
                                     uint32_t, uint8_t) -> Return<int32_t> {
        ++*calls;
        return 0;
    };
    impl->onNerixReadFile = [calls](const hidl_string&, const hidl_string&,
                                    INerix::NerixReadFile_cb cb) {
        ++*calls;
        cb(IReadResult{});
        return Void();
    };
    impl->onEraseFileOrDirectory = [calls](const hidl_string&,
                                           const hidl_string&) -> Return<int32_t> {
        ++*calls;
        return 0;
    };
}

TEST_F(BnHwNerixTest, ForeignTokenIsRefusedWithoutTraceOrEvents) {
    EventRecorder events;
    HalTrace trace;
    countCalls(impl.get(), &implCalls);
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(code);
        Request request(::android::hidl::base::V1_0::IBase::descriptor);
        // Enough items for the longest method, so the token is the one thing wrong for
        // NerixWriteFile. The test looks for a refusal before any argument is read.
        request.string("a").string("b").string("c").u32(1).u8(1);
        Parcel reply;
        TransportCallback transport;
        EXPECT_EQ(stub()->onTransact(code, request.parcel(), &reply, 0, transport.get()), BAD_TYPE);
        EXPECT_EQ(transport.calls, 0);
        // The refusal is given by the return value alone and nothing is written to the reply.
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    EXPECT_EQ(implCalls, 0);
    EXPECT_TRUE(trace.sections().empty());
    EXPECT_TRUE(events.events().empty());
}

TEST_F(BnHwNerixTest, UnreadableArgumentStopsBeforeTheImplementation) {
    EventRecorder events;
    HalTrace trace;
    countCalls(impl.get(), &implCalls);

    Request truncated;
    // All but the final byte of NerixWriteFile, so the failure comes at the very last argument,
    // after four good reads.
    truncated.string("a").string("b").string("c").u32(4);
    Parcel probe;
    uint8_t byte = 0;
    // Reading from an empty parcel yields the platform's own status for missing data. The stub
    // must pass exactly that status on, so the test does not name the constant.
    const status_t atEnd = probe.readUint8(&byte);
    ASSERT_NE(atEnd, OK);
    Parcel reply;
    TransportCallback transport;
    EXPECT_EQ(stub()->onTransact(kTransactNerixWriteFile, truncated.parcel(), &reply, 0,
                                 transport.get()),
              atEnd);

    for (uint32_t code : kCodes) {
        SCOPED_TRACE(code);
        // With nothing after the token the first argument already fails. This asks for any error,
        // as reading a missing buffer need not give the same status as reading a missing byte.
        Request tokenOnly;
        Parcel out;
        EXPECT_NE(stub()->onTransact(code, tokenOnly.parcel(), &out, 0, transport.get()), OK);
        EXPECT_EQ(out.dataSize(), 0u);
    }
    // The same TransportCallback served the truncated call and the four token-only calls, so one
    // check covers all five.
    EXPECT_EQ(transport.calls, 0);
    EXPECT_EQ(implCalls, 0);
    EXPECT_TRUE(trace.sections().empty());
    EXPECT_TRUE(events.events().empty());
}

// A null where a string object must be is the caller's null pointer: the
// reply carries the null-pointer exception and nothing else happens.
TEST_F(BnHwNerixTest, NullStringArgumentIsAnsweredAsNullPointer) {
    EventRecorder events;
    HalTrace trace;
    countCalls(impl.get(), &implCalls);
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(code);
        Request request;
        // Nothing follows the null, even for methods that take more arguments. The expected answer
        // therefore also shows that the stub stops at the first null and does not read on.
        request.nullString();
        Parcel reply;
        TransportCallback transport;
        // The transaction itself succeeds. The exception travels as a status inside the reply,
        // which is left in the parcel without the transport callback being called.
        EXPECT_EQ(stub()->onTransact(code, request.parcel(), &reply, 0, transport.get()), OK);
        EXPECT_EQ(transport.calls, 0);
        reply.setDataPosition(0);
        Status status;
        ASSERT_EQ(status.readFromParcel(reply), OK);
        EXPECT_EQ(status.exceptionCode(), Status::EX_NULL_POINTER);
    }
    EXPECT_EQ(implCalls, 0);
    EXPECT_TRUE(trace.sections().empty());
    EXPECT_TRUE(events.events().empty());
}

TEST_F(BnHwNerixTest, OnewayFlagIsIgnoredForTheOwnCodes) {
    countCalls(impl.get(), &implCalls);
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(code);
        Request request(code);
        Parcel reply;
        TransportCallback transport;
        // Even with the one-way flag set, the reply is written and handed on as in an ordinary
        // call.
        EXPECT_EQ(stub()->onTransact(code, request.parcel(), &reply, IBinder::FLAG_ONEWAY,
                                     transport.get()),
                  OK);
        EXPECT_EQ(transport.calls, 1);
        reply.setDataPosition(0);
        // Starts as an error, so that isOk() below can come true only through the status read from
        // the reply.
        Status status = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE);
        ASSERT_EQ(status.readFromParcel(reply), OK);
        EXPECT_TRUE(status.isOk());
    }
    EXPECT_EQ(implCalls, 4);
}

// A handler given no transport callback still answers.
TEST_F(BnHwNerixTest, MissingTransportCallbackIsTolerated) {
    countCalls(impl.get(), &implCalls);
    for (uint32_t code : kCodes) {
        Request request(code);
        Parcel reply;
        // nullptr makes an empty TransactCallback, so the stub must check it before calling. The
        // answer is then found in the reply alone.
        EXPECT_EQ(stub()->onTransact(code, request.parcel(), &reply, 0, nullptr), OK);
        EXPECT_GT(reply.dataSize(), 0u);
    }
    EXPECT_EQ(implCalls, 4);
}

// Code that dispatches by table keeps the four handlers as one pointer type,
// the transport callback taken by value; each serves its own method and
// hands its reply on once.
using Handler = status_t (*)(BnHwBase*, const Parcel&, Parcel*, IBinder::TransactCallback);

TEST_F(BnHwNerixTest, HandlersKeptInATableOfOnePointerTypeServeTheirOwnMethods) {
    const Handler handlers[] = {&BnHwNerix::_hidl_DirListFiles, &BnHwNerix::_hidl_NerixWriteFile,
                                &BnHwNerix::_hidl_NerixReadFile,
                                &BnHwNerix::_hidl_EraseFileOrDirectory};
    static_assert(std::size(handlers) == std::size(kCodes), "a handler for every code");
    uint32_t served = 0;
    impl->onDirListFiles = [&](const hidl_string&, INerix::DirListFiles_cb cb) {
        served = kTransactDirListFiles;
        cb(IFileListResult{});
        return Void();
    };
    impl->onNerixWriteFile = [&](const hidl_string&, const hidl_string&, const hidl_string&,
                                 uint32_t, uint8_t) -> Return<int32_t> {
        served = kTransactNerixWriteFile;
        return 0;
    };
    impl->onNerixReadFile = [&](const hidl_string&, const hidl_string&,
                                INerix::NerixReadFile_cb cb) {
        served = kTransactNerixReadFile;
        cb(IReadResult{});
        return Void();
    };
    impl->onEraseFileOrDirectory = [&](const hidl_string&, const hidl_string&) -> Return<int32_t> {
        served = kTransactEraseFileOrDirectory;
        return 0;
    };
    for (size_t i = 0; i < std::size(handlers); ++i) {
        const uint32_t code = kCodes[i];
        SCOPED_TRACE(code);
        served = 0;
        Request request(code);
        Parcel reply;
        TransportCallback transport;
        EXPECT_EQ(handlers[i](stub().get(), request.parcel(), &reply, transport.get()), OK);
        EXPECT_EQ(served, code);
        EXPECT_EQ(transport.calls, 1);
        EXPECT_EQ(transport.parcel, &reply);
    }
}

// Makes a ping visible: the count shows whether a request that the stub leaves to its base class
// still reaches the implementation.
struct PingCountingNerix : public FakeNerix {
    Return<void> ping() override {
        ++pings;
        return Void();
    }
    int pings = 0;
};

TEST_F(BnHwNerixTest, OtherCodesGoToTheBaseStubUnchanged) {
    sp<PingCountingNerix> counting = new PingCountingNerix;
    sp<BnHwNerix> nerixStub = new BnHwNerix(counting);
    // A plain base stub over the same implementation serves as the yardstick. Its status and reply
    // size are what the stub must match, so no expected values are written down here.
    sp<BnHwBase> baseStub = new BnHwBase(counting);

    for (uint32_t code : {0u, 5u, 0x0effffffu}) {
        SCOPED_TRACE(code);
        Request request;
        Parcel reply;
        Parcel baseReply;
        Request sameRequest;
        const status_t expected = baseStub->onTransact(code, sameRequest.parcel(), &baseReply);
        EXPECT_EQ(nerixStub->onTransact(code, request.parcel(), &reply), expected);
        EXPECT_EQ(reply.dataSize(), baseReply.dataSize());
    }

    // Ping belongs to IBase, so the request carries that interface's token instead of INerix's.
    Request ping(::android::hidl::base::V1_0::IBase::descriptor);
    Parcel reply;
    TransportCallback transport;
    EXPECT_EQ(nerixStub->onTransact(::android::hidl::base::V1_0::kTransactPing, ping.parcel(),
                                    &reply, 0, transport.get()),
              OK);
    // The loop above sent no ping, so a count of 1 comes from this request alone.
    EXPECT_EQ(counting->pings, 1);
    EXPECT_EQ(transport.calls, 1);
}

// A result write that fails still closes the section and reports the exit,
// but the partial reply is not handed on.
TEST_F(BnHwNerixTest, FailedResultWriteIsNotHandedOn) {
    EventRecorder events;
    HalTrace trace;
    IFileListResult big{};
    big.files.resize(1);
    // Far larger than a bare status, so this result cannot fit into a reply limited to the status
    // size.
    big.files[0].name = std::string(8192, 'z');
    impl->onDirListFiles = [&](const hidl_string&, INerix::DirListFiles_cb cb) {
        cb(big);
        return Void();
    };
    Parcel statusOnly;
    // An OK status written to a scratch parcel measures how much room it takes. Used as a limit,
    // that lets the status in and makes the result after it fail.
    ASSERT_EQ(Status::ok().writeToParcel(&statusOnly), OK);

    // The 32-bit result shares the status's 8-byte data granule, so there no
    // room is left at all.
    struct Case {
        uint32_t code;
        size_t limit;
    };
    for (const Case c : {Case{kTransactDirListFiles, statusOnly.transactionSize()},
                         Case{kTransactNerixWriteFile, 0}}) {
        const uint32_t code = c.code;
        SCOPED_TRACE(code);
        Request request(code);
        Parcel reply;
        // Set before the call, so that the stub's own writes run into it.
        reply.setSizeLimit(c.limit);
        TransportCallback transport;
        EXPECT_NE(stub()->onTransact(code, request.parcel(), &reply, 0, transport.get()), OK);
        EXPECT_EQ(transport.calls, 0);
    }
    // Both calls fail, yet each leaves a complete begin and end pair, in the order of the cases.
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::server", "E",
                                        "B:HIDL::INerix::NerixWriteFile::server", "E"}));
    EXPECT_EQ(events.kinds(),
              (std::vector<InstrumentationEvent>{InstrumentationEvent::SERVER_API_ENTRY,
                                                 InstrumentationEvent::SERVER_API_EXIT,
                                                 InstrumentationEvent::SERVER_API_ENTRY,
                                                 InstrumentationEvent::SERVER_API_EXIT}));
}

using BnHwNerixDeathTest = BnHwNerixTest;

TEST_F(BnHwNerixDeathTest, ResultCallbackCalledTwiceEndsTheProcess) {
    impl->onDirListFiles = [](const hidl_string&, INerix::DirListFiles_cb cb) {
        cb(IFileListResult{});
        cb(IFileListResult{});
        return Void();
    };
    impl->onNerixReadFile = [](const hidl_string&, const hidl_string&,
                               INerix::NerixReadFile_cb cb) {
        cb(IReadResult{});
        cb(IReadResult{});
        return Void();
    };
    struct Case {
        uint32_t code;
        const char* message;
    };
    const Case cases[] = {
            {kTransactDirListFiles,
             "vendor.zelkor.hardware.nerix@1.0::Nerix: DirListFiles: _hidl_cb called a second "
             "time, but must be called once."},
            {kTransactNerixReadFile,
             "vendor.zelkor.hardware.nerix@1.0::Nerix: NerixReadFile: _hidl_cb called a second "
             "time, but must be called once."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The first answer is handed on before the second call ends it.
        EXPECT_DEATH(
                {
                    Request request(c.code);
                    Parcel reply;
                    TransportCallback transport;
                    transport.onReply = [](Parcel&) { std::fputs("handed on\n", stderr); };
                    // Dies inside the call, before there is a status to read.
                    (void)stub()->onTransact(c.code, request.parcel(), &reply, 0, transport.get());
                },
                std::string("handed on\n.*") + c.message);
    }
}

TEST_F(BnHwNerixDeathTest, ResultCallbackNeverCalledEndsTheProcess) {
    impl->onDirListFiles = [](const hidl_string&, INerix::DirListFiles_cb) { return Void(); };
    impl->onNerixReadFile = [](const hidl_string&, const hidl_string&, INerix::NerixReadFile_cb) {
        return Void();
    };
    struct Case {
        uint32_t code;
        const char* message;
    };
    const Case cases[] = {
            {kTransactDirListFiles,
             "vendor.zelkor.hardware.nerix@1.0::Nerix: DirListFiles: _hidl_cb not called, but "
             "must be called once."},
            {kTransactNerixReadFile,
             "vendor.zelkor.hardware.nerix@1.0::Nerix: NerixReadFile: _hidl_cb not called, but "
             "must be called once."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_DEATH(
                {
                    Request request(c.code);
                    Parcel reply;
                    // Dies inside the call, before there is a status to read.
                    (void)stub()->onTransact(c.code, request.parcel(), &reply, 0, nullptr);
                },
                c.message);
    }
}

// A failed Return from the implementation ends the process in the platform's
// own check, before the stub looks at its result callback.
TEST_F(BnHwNerixDeathTest, FailedImplementationReturnEndsTheProcess) {
    impl->onDirListFiles = [](const hidl_string&, INerix::DirListFiles_cb) -> Return<void> {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "listing broke");
    };
    impl->onNerixWriteFile = [](const hidl_string&, const hidl_string&, const hidl_string&,
                                uint32_t, uint8_t) -> Return<int32_t> {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "writing broke");
    };
    EXPECT_DEATH(
            {
                Request request(kTransactDirListFiles);
                Parcel reply;
                // Dies inside the call, before there is a status to read.
                (void)stub()->onTransact(kTransactDirListFiles, request.parcel(), &reply, 0,
                                         nullptr);
            },
            "listing broke");
    EXPECT_DEATH(
            {
                Request request(kTransactNerixWriteFile);
                Parcel reply;
                // Dies inside the call, before there is a status to read.
                (void)stub()->onTransact(kTransactNerixWriteFile, request.parcel(), &reply, 0,
                                         nullptr);
            },
            "retrieve value from failed HIDL call.*writing broke");
}

TEST_F(BnHwNerixTest, ConstructionTakesTheImplementationsSchedulingAndSid) {
    ::android::hardware::details::setMinSchedulerPolicy(impl, 1, -5);
    ::android::hardware::details::setRequestingSid(impl, true);
    // Built here and not through stub(), because the constructor reads these settings from the
    // implementation. They must be in place first.
    sp<BnHwNerix> made = new BnHwNerix(impl);
    EXPECT_EQ(made->getMinSchedulingPolicy(), 1);
    EXPECT_EQ(made->getMinSchedulingPriority(), -5);
    EXPECT_TRUE(made->isRequestingSid());
    EXPECT_EQ(made->getImpl(), sp<::android::hidl::base::V1_0::IBase>(impl));
}

TEST_F(BnHwNerixTest, DestructionErasesOnlyItsOwnMapEntry) {
    // The map belongs to the whole process and is keyed by the implementation's plain address. It
    // holds its stubs weakly, so an entry does not keep a stub alive.
    auto& map = ::android::hardware::details::gBnMap;
    const ::android::hidl::base::V1_0::IBase* key = impl.get();
    {
        sp<BnHwNerix> own = new BnHwNerix(impl);
        map.set(key, wp<BHwBinder>(own.get()));
    }
    // Leaving the block dropped the last strong reference, and the destructor took the entry out.
    EXPECT_FALSE(map.contains(key));

    sp<BnHwNerix> other = new BnHwNerix(impl);
    {
        sp<BnHwNerix> replaced = new BnHwNerix(impl);
        map.set(key, wp<BHwBinder>(replaced.get()));
        // The entry now names other, although replaced was registered under the same key a moment
        // ago. When replaced is destroyed it must see that the entry is no longer its own and
        // leave it.
        map.set(key, wp<BHwBinder>(other.get()));
    }
    ASSERT_TRUE(map.contains(key));
    EXPECT_EQ(map.get(key, nullptr).promote(), sp<BHwBinder>(other.get()));
    // Leaves nothing in the shared map for an object that later gets the same address.
    map.erase(key);
}

// Calls the two methods on the stub as ordinary C++ functions, without a parcel or onTransact.
TEST_F(BnHwNerixTest, PingAndDebugInfo) {
    EXPECT_TRUE(stub()->ping().isOk());
    // The setting is process-wide and the last pass leaves it on, so it is switched off again
    // after the loop to keep other tests unaffected.
    for (bool debuggable : {false, true}) {
        SCOPED_TRACE(debuggable);
        ::android::hardware::details::setDebuggable(debuggable);
        int calls = 0;
        INerix::DebugInfo info = {};
        EXPECT_TRUE(stub()->getDebugInfo([&](const INerix::DebugInfo& value) {
                              ++calls;
                              info = value;
                          }).isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(info.pid, ::android::hardware::details::getPidIfSharable());
        // The stub's address is given out just when debugging is on. Otherwise the field must be
        // 0.
        EXPECT_EQ(info.ptr, debuggable ? reinterpret_cast<uintptr_t>(stub().get()) : 0u);
        EXPECT_EQ(static_cast<int32_t>(info.arch), 1);
    }
    ::android::hardware::details::setDebuggable(false);
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

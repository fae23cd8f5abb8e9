#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>

#include <android/hidl/base/1.0/IHwBase.h>
#include <gtest/gtest.h>

#include "binder/internal/wire.h"
#include "interface/testing/nerix_testing.h"

#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::DEAD_OBJECT;
using ::android::FAILED_TRANSACTION;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::InstrumentationEvent;
using ::android::hidl::base::V1_0::IBase;
using testing::EventRecorder;
using testing::HalTrace;

// A binder that answers as the test scripts it and records what it was
// asked.
class ScriptedBinder : public IBinder {
  public:
    struct Call {
        uint32_t code;
        uint32_t flags;
    };
    using Script = std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply,
                                          const TransactCallback& callback)>;

    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags, TransactCallback callback) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back({code, flags});
        }
        data.setDataPosition(0);
        return script ? script(code, data, reply, callback) : ::android::UNKNOWN_TRANSACTION;
    }
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                                       uint32_t flags) override {
        std::lock_guard<std::mutex> lock(mMutex);
        EXPECT_EQ(cookie, nullptr);
        EXPECT_EQ(flags, 0u);
        mLinked.push_back(recipient);
        return linkAnswer;
    }
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                         uint32_t flags,
                                         wp<DeathRecipient>* outRecipient) override {
        std::lock_guard<std::mutex> lock(mMutex);
        EXPECT_EQ(cookie, nullptr);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(outRecipient, nullptr);
        mUnlinked.push_back(recipient);
        return unlinkAnswer;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<wp<DeathRecipient>> linked() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLinked;
    }
    std::vector<wp<DeathRecipient>> unlinked() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUnlinked;
    }

    // Set by a test before the call they affect; script is read without the lock, so it must not
    // be replaced while another thread is in transact.
    Script script;
    status_t linkAnswer = OK;
    status_t unlinkAnswer = OK;

  private:
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::vector<wp<DeathRecipient>> mLinked;  // weak: the proxy's list owns them
    std::vector<wp<DeathRecipient>> mUnlinked;
};

// Answers with the reply `write` puts in, as a two-way transport does.
ScriptedBinder::Script replyWith(std::function<void(Parcel*)> write) {
    // Copies write into the script, because the script outlives this function. Things that write
    // itself refers to, such as a local result object, must still live when the proxy is called.
    return [write](uint32_t, const Parcel&, Parcel* reply, const IBinder::TransactCallback& cb) {
        write(reply);
        reply->setDataPosition(0);
        // Methods with a callback result pass a handler and read inside it; those with a 32-bit
        // result pass none and read the reply after the return. OK is returned in both cases,
        // since an unreadable reply is not a transport error.
        if (cb) {
            cb(*reply);
        }
        return OK;
    };
}

ScriptedBinder::Script failWith(status_t code) {
    return [code](uint32_t, const Parcel&, Parcel*, const IBinder::TransactCallback&) {
        return code;
    };
}

class BpHwNerixTest : public ::testing::Test {
  protected:
    sp<BpHwNerix> proxy() {
        // Built on first use and then kept, so successive calls in a test share one list of death
        // links. The check has no lock; a test with threads has to call this before starting them.
        if (mProxy == nullptr) {
            mProxy = new BpHwNerix(binder);
        }
        return mProxy;
    }

    sp<ScriptedBinder> binder = new ScriptedBinder;

  private:
    sp<BpHwNerix> mProxy;
};

TEST_F(BpHwNerixTest, IsRemoteAndConstructsWithoutCalls) {
    EXPECT_TRUE(proxy()->isRemote());
    EXPECT_EQ(::android::hardware::IInterface::asBinder(proxy().get()), sp<IBinder>(binder));
    EXPECT_TRUE(binder->calls().empty());
}

// Each method sends its code, two-way, with the request its arguments make.
TEST_F(BpHwNerixTest, RequestsCarryTheArguments) {
    std::vector<std::string> strings;
    uint32_t arg4 = 0;
    uint8_t arg5 = 0;
    // Fails the call once its request is decoded, so no replies have to be built.
    binder->script = [&](uint32_t code, const Parcel& data, Parcel* reply,
                         const IBinder::TransactCallback& cb) {
        const hidl_string *a = nullptr, *b = nullptr, *c = nullptr;
        status_t err = OK;
        switch (code) {
            case kTransactDirListFiles:
                err = wire::readDirListFilesRequest(data, &a);
                break;
            case kTransactNerixWriteFile:
                err = wire::readNerixWriteFileRequest(data, &a, &b, &c, &arg4, &arg5);
                break;
            default:
                err = wire::readTwoStringRequest(data, &a, &b);
                break;
        }
        EXPECT_EQ(err, OK);
        strings.clear();
        for (const hidl_string* s : {a, b, c}) {
            // A null pointer means the request has no such string, so an empty one still counts:
            // the write below gives three entries, the middle one empty. They are copied because
            // the pointers lead into the parcel, which is gone when the call returns.
            if (s != nullptr) {
                strings.push_back(*s);
            }
        }
        return DEAD_OBJECT;
    };

    EXPECT_FALSE(proxy()->DirListFiles("/p", [](const IFileListResult&) {}).isOk());
    EXPECT_EQ(strings, (std::vector<std::string>{"/p"}));
    // 0xfffffffe needs all 32 bits and 255 is the largest uint8_t, so losing the top bits on the
    // way would show.
    EXPECT_FALSE(proxy()->NerixWriteFile("x", "", "z", 0xfffffffe, 255).isOk());
    EXPECT_EQ(strings, (std::vector<std::string>{"x", "", "z"}));
    EXPECT_EQ(arg4, 0xfffffffeu);
    EXPECT_EQ(arg5, 255);
    EXPECT_FALSE(proxy()->NerixReadFile("r1", "r2", [](const IReadResult&) {}).isOk());
    EXPECT_EQ(strings, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_FALSE(proxy()->EraseFileOrDirectory("e1", "e2").isOk());
    EXPECT_EQ(strings, (std::vector<std::string>{"e1", "e2"}));

    const auto calls = binder->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // The codes run from 1 to 4 in the order of the calls above, DirListFiles being 1 and
        // EraseFileOrDirectory 4; flags of 0 mean two-way.
        EXPECT_EQ(calls[i].code, i + 1);
        EXPECT_EQ(calls[i].flags, 0u);
    }
}

// The caller's callback gets the object from the reply, before the exit
// event; the section closes after both.
TEST_F(BpHwNerixTest, DirListFilesDeliversTheResultThenTheExitEvent) {
    EventRecorder events;
    HalTrace trace;
    IFileListResult list{};
    list.header = {3, 4};
    list.files.resize(1);
    list.files[0].name = "entry";
    binder->script =
            replyWith([&](Parcel* reply) { EXPECT_EQ(OK, wire::writeFileListReply(reply, list)); });
    const hidl_string path("/dir");
    int calls = 0;
    Return<void> ret = proxy()->DirListFiles(path, [&](const IFileListResult& result) {
        ++calls;
        EXPECT_EQ(&result, &list);
        EXPECT_EQ(std::string(result.files[0].name), "entry");
        EXPECT_EQ(events.events().size(), 1u);
        EXPECT_EQ(trace.sections().size(), 1u);
    });
    EXPECT_TRUE(ret.isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(trace.sections(),
              (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::client", "E"}));
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].event, InstrumentationEvent::CLIENT_API_ENTRY);
    EXPECT_EQ(recorded[0].args, (std::vector<void*>{const_cast<hidl_string*>(&path)}));
    EXPECT_EQ(recorded[1].event, InstrumentationEvent::CLIENT_API_EXIT);
    EXPECT_EQ(recorded[1].args, (std::vector<void*>{&list}));
    EXPECT_EQ(recorded[1].method, "DirListFiles");
}

TEST_F(BpHwNerixTest, ValueResultsPassUnchanged) {
    EventRecorder events;
    for (int32_t value : {-1, 0, INT32_MIN}) {
        SCOPED_TRACE(value);
        binder->script = replyWith(
                [value](Parcel* reply) { EXPECT_EQ(OK, wire::writeInt32Reply(reply, value)); });
        Return<int32_t> write = proxy()->NerixWriteFile("a", "b", "c", 1, 2);
        ASSERT_TRUE(write.isOk());
        EXPECT_EQ(static_cast<int32_t>(write), value);
        Return<int32_t> erase = proxy()->EraseFileOrDirectory("a", "b");
        ASSERT_TRUE(erase.isOk());
        EXPECT_EQ(static_cast<int32_t>(erase), value);
    }
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 12u);
    EXPECT_EQ(recorded[0].args.size(), 5u);
    EXPECT_EQ(recorded[1].event, InstrumentationEvent::CLIENT_API_EXIT);
    EXPECT_EQ(recorded[1].args.size(), 1u);
    EXPECT_EQ(recorded[2].method, "EraseFileOrDirectory");
    EXPECT_EQ(recorded[2].args.size(), 2u);
}

// The longest directory path a service accepts and the longest name leave
// room for the largest content in one transaction; more content is answered
// -EFBIG by the proxy itself, with nothing sent.
TEST_F(BpHwNerixTest, ContentUpToTheLimitIsSentAndMoreIsTooBig) {
    std::string dir;
    while (dir.size() + 256 <= PATH_MAX - 1) {
        dir += std::string(255, 'd') + "/";
    }
    dir += std::string(PATH_MAX - 1 - dir.size(), 'e');
    ASSERT_EQ(dir.size(), size_t{PATH_MAX - 1});
    const std::string name(NAME_MAX, 'n');
    size_t sent = 0;
    binder->script = [&sent](uint32_t, const Parcel& data, Parcel* reply,
                             const IBinder::TransactCallback&) {
        sent = data.transactionSize();
        EXPECT_EQ(OK, wire::writeInt32Reply(reply, 0));
        reply->setDataPosition(0);
        return OK;
    };
    EventRecorder events;
    const struct {
        size_t size;
        int32_t expected;
        size_t calls;
    } kCases[] = {
            {kMaxFileSize, 0, 1},
            {kMaxFileSize + 1, -EFBIG, 1},
            {Parcel::kDefaultSizeLimit, -EFBIG, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        const std::string content(c.size, 'c');
        Return<int32_t> ret = proxy()->NerixWriteFile(dir, name, content, 0644, 0);
        ASSERT_TRUE(ret.isOk()) << ret.description();
        EXPECT_EQ(static_cast<int32_t>(ret), c.expected);
        EXPECT_EQ(binder->calls().size(), c.calls);
    }
    EXPECT_LE(sent, Parcel::kDefaultSizeLimit);
    // Each refused call reports its result as an answered call does.
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 6u);
    for (size_t i = 0; i < recorded.size(); i += 2) {
        EXPECT_EQ(recorded[i].event, InstrumentationEvent::CLIENT_API_ENTRY);
        EXPECT_EQ(recorded[i + 1].event, InstrumentationEvent::CLIENT_API_EXIT);
    }
}

// Every way a call can fail, for both kinds of method: what the caller gets,
// whether its callback runs, and that only the entry event is delivered and
// the section is closed once.
TEST_F(BpHwNerixTest, FailuresReachTheCallerAsStatuses) {
    Parcel empty;
    Status unreadable;
    const status_t noStatusCode = unreadable.readFromParcel(empty);
    ASSERT_NE(noStatusCode, OK);

    struct Row {
        const char* name;
        ScriptedBinder::Script script;
        bool hugeArgument;
        bool sent;
        int32_t exception;  // expected exception code
        status_t error;     // expected transaction error (for EX_TRANSACTION_FAILED)
    };
    const Row rows[] = {
            {"request write fails", failWith(OK), true, false, Status::EX_TRANSACTION_FAILED,
             FAILED_TRANSACTION},
            {"transport fails", failWith(DEAD_OBJECT), false, true, Status::EX_TRANSACTION_FAILED,
             DEAD_OBJECT},
            {"status unreadable", replyWith([](Parcel*) {}), false, true,
             Status::EX_TRANSACTION_FAILED, noStatusCode},
            {"remote exception", replyWith([](Parcel* reply) {
                 EXPECT_EQ(OK,
                           Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "no such file")
                                   .writeToParcel(reply));
             }),
             false, true, Status::EX_ILLEGAL_ARGUMENT, OK},
            {"result unreadable",
             replyWith([](Parcel* reply) { EXPECT_EQ(OK, Status::ok().writeToParcel(reply)); }),
             false, true, Status::EX_TRANSACTION_FAILED, OK},
    };
    const std::string huge(2 * Parcel::kDefaultSizeLimit, 'h');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EventRecorder events;
        HalTrace trace;
        sp<ScriptedBinder> scripted = new ScriptedBinder;
        scripted->script = row.script;
        sp<BpHwNerix> proxy = new BpHwNerix(scripted);
        const hidl_string arg(row.hugeArgument ? huge : std::string("a"));
        int callbacks = 0;

        auto check = [&](const ::android::hardware::details::return_status& ret) {
            EXPECT_FALSE(ret.isOk());
            EXPECT_EQ(ret.getStatus().exceptionCode(), row.exception);
            if (row.error != OK) {
                EXPECT_EQ(ret.getStatus().transactionError(), row.error);
            } else if (row.exception == Status::EX_TRANSACTION_FAILED) {
                EXPECT_NE(ret.getStatus().transactionError(), OK);
            } else {
                EXPECT_EQ(ret.getStatus().exceptionMessage(), "no such file");
            }
        };
        check(proxy->DirListFiles(arg, [&](const IFileListResult&) { ++callbacks; }));
        check(proxy->NerixReadFile(arg, "b", [&](const IReadResult&) { ++callbacks; }));
        Return<int32_t> write = proxy->NerixWriteFile(arg, "b", "c", 1, 1);
        check(write);
        Return<int32_t> erase = proxy->EraseFileOrDirectory(arg, "b");
        check(erase);

        EXPECT_EQ(callbacks, 0);
        EXPECT_EQ(scripted->calls().size(), row.sent ? 4u : 0u);
        EXPECT_EQ(events.kinds(),
                  std::vector<InstrumentationEvent>(4, InstrumentationEvent::CLIENT_API_ENTRY));
        EXPECT_EQ(trace.sections(),
                  (std::vector<std::string>{"B:HIDL::INerix::DirListFiles::client", "E",
                                            "B:HIDL::INerix::NerixReadFile::client", "E",
                                            "B:HIDL::INerix::NerixWriteFile::client", "E",
                                            "B:HIDL::INerix::EraseFileOrDirectory::client", "E"}));
    }
}

// The base operations travel as the base proxy's own transactions.
TEST_F(BpHwNerixTest, BaseOperationsAreForwarded) {
    // Failing the transport is enough, as the code is recorded before the script runs, and each
    // Return must then report the failure.
    binder->script = failWith(DEAD_OBJECT);
    struct Row {
        const char* name;
        std::function<bool()> call;  // whether the Return was ok
        uint32_t code;
    };
    using namespace ::android::hidl::base::V1_0;
    const Row rows[] = {
            {"interfaceChain",
             [&] { return proxy()->interfaceChain([](const hidl_vec<hidl_string>&) {}).isOk(); },
             kTransactInterfaceChain},
            {"debug", [&] { return proxy()->debug(nullptr, {}).isOk(); }, kTransactDebug},
            {"interfaceDescriptor",
             [&] { return proxy()->interfaceDescriptor([](const hidl_string&) {}).isOk(); },
             kTransactInterfaceDescriptor},
            {"getHashChain", [&] { return proxy()->getHashChain([](const auto&) {}).isOk(); },
             kTransactGetHashChain},
            {"setHALInstrumentation", [&] { return proxy()->setHALInstrumentation().isOk(); },
             kTransactSetHALInstrumentation},
            {"ping", [&] { return proxy()->ping().isOk(); }, kTransactPing},
            {"getDebugInfo", [&] { return proxy()->getDebugInfo([](const DebugInfo&) {}).isOk(); },
             kTransactGetDebugInfo},
            {"notifySyspropsChanged", [&] { return proxy()->notifySyspropsChanged().isOk(); },
             kTransactNotifySyspropsChanged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = binder->calls().size();
        EXPECT_FALSE(row.call());
        const auto calls = binder->calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().code, row.code);
    }
}

struct Recipient : public hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

TEST_F(BpHwNerixTest, UnlinkRemovesTheNewestMatchingLink) {
    sp<hidl_death_recipient> recipient = new Recipient;
    ASSERT_TRUE(proxy()->linkToDeath(recipient, 1).withDefault(false));
    ASSERT_TRUE(proxy()->linkToDeath(recipient, 2).withDefault(false));
    // Holds weak references in linking order, index 0 for cookie 1 and index 1 for cookie 2, so
    // promote() can tell later which wrapper the proxy has let go.
    const auto linked = binder->linked();
    ASSERT_EQ(linked.size(), 2u);

    binder->unlinkAnswer = ::android::NAME_NOT_FOUND;
    Return<bool> first = proxy()->unlinkToDeath(recipient);
    ASSERT_TRUE(first.isOk());
    EXPECT_FALSE(first);
    ASSERT_EQ(binder->unlinked().size(), 1u);
    EXPECT_TRUE(binder->unlinked()[0] == linked[1]);
    // Removed even though the binder refused.
    EXPECT_EQ(linked[1].promote(), nullptr);
    EXPECT_NE(linked[0].promote(), nullptr);

    binder->unlinkAnswer = OK;
    EXPECT_TRUE(proxy()->unlinkToDeath(recipient).withDefault(false));
    ASSERT_EQ(binder->unlinked().size(), 2u);
    EXPECT_TRUE(binder->unlinked()[1] == linked[0]);
    EXPECT_EQ(linked[0].promote(), nullptr);

    // Both links are gone, so the search finds nothing and the binder is not asked: the count of
    // unlinks stays at 2.
    Return<bool> third = proxy()->unlinkToDeath(recipient);
    ASSERT_TRUE(third.isOk());
    EXPECT_FALSE(third);
    EXPECT_EQ(binder->unlinked().size(), 2u);
}

TEST_F(BpHwNerixTest, UnlinkMatchesByRecipientNullIncluded) {
    sp<hidl_death_recipient> linkedOne = new Recipient;
    sp<hidl_death_recipient> stranger = new Recipient;
    ASSERT_TRUE(proxy()->linkToDeath(linkedOne, 0).withDefault(false));
    ASSERT_TRUE(proxy()->linkToDeath(nullptr, 0).withDefault(false));

    // A failed Return would give the default true and fail this line, so false here is the proxy's
    // own answer.
    EXPECT_FALSE(proxy()->unlinkToDeath(stranger).withDefault(true));
    EXPECT_TRUE(binder->unlinked().empty());

    EXPECT_TRUE(proxy()->unlinkToDeath(nullptr).withDefault(false));
    ASSERT_EQ(binder->unlinked().size(), 1u);
    EXPECT_TRUE(binder->unlinked()[0] == binder->linked()[1]);
    EXPECT_TRUE(proxy()->unlinkToDeath(linkedOne).withDefault(false));
}

TEST_F(BpHwNerixTest, RefusedLinkStaysListed) {
    binder->linkAnswer = DEAD_OBJECT;
    sp<hidl_death_recipient> recipient = new Recipient;
    Return<bool> ret = proxy()->linkToDeath(recipient, 9);
    ASSERT_TRUE(ret.isOk());
    EXPECT_FALSE(ret);
    ASSERT_EQ(binder->linked().size(), 1u);
    // The proxy's list still holds the wrapper, though the binder turned the link down; the unlink
    // after it therefore finds an entry and passes the binder's OK on.
    EXPECT_NE(binder->linked()[0].promote(), nullptr);
    EXPECT_TRUE(proxy()->unlinkToDeath(recipient).withDefault(false));
    EXPECT_EQ(binder->unlinked().size(), 1u);
}

// Checks, as the proxy is being destroyed, that its list was already
// emptied when the last strong reference went.
struct CheckingProxy : public BpHwNerix {
    CheckingProxy(const sp<ScriptedBinder>& b, bool* emptied)
        : BpHwNerix(b), binder(b), emptied(emptied) {}
    // A derived destructor's body runs before the base destructor, which empties the list as well.
    // Finding the wrappers dead here thus shows that onLastStrongRef released them.
    ~CheckingProxy() override {
        *emptied = true;
        for (const auto& link : binder->linked()) {
            *emptied = *emptied && link.promote() == nullptr;
        }
    }
    sp<ScriptedBinder> binder;
    bool* emptied;
};

TEST_F(BpHwNerixTest, LastStrongReferenceEmptiesTheListFirst) {
    // Starts as false, so the test also fails if the destructor does not run.
    bool emptied = false;
    sp<hidl_death_recipient> recipient = new Recipient;
    {
        sp<BpHwNerix> checking = new CheckingProxy(binder, &emptied);
        // Links are needed, as the loop in the destructor would prove nothing over an empty
        // record.
        ASSERT_TRUE(checking->linkToDeath(recipient, 1).withDefault(false));
        ASSERT_TRUE(checking->linkToDeath(recipient, 2).withDefault(false));
    }
    EXPECT_TRUE(emptied);
    EXPECT_EQ(binder->linked().size(), 2u);
    EXPECT_TRUE(binder->unlinked().empty());
}

TEST_F(BpHwNerixTest, ConcurrentLinksAreAllKept) {
    sp<hidl_death_recipient> a = new Recipient;
    sp<hidl_death_recipient> b = new Recipient;
    // Fetched before the threads start, because proxy() creates the object without a lock.
    sp<BpHwNerix> shared = proxy();
    std::thread first([&] { EXPECT_TRUE(shared->linkToDeath(a, 1).withDefault(false)); });
    std::thread second([&] { EXPECT_TRUE(shared->linkToDeath(b, 2).withDefault(false)); });
    first.join();
    second.join();
    // Which thread links first is open, so the count is checked, and then that each recipient can
    // be found again.
    EXPECT_EQ(binder->linked().size(), 2u);
    EXPECT_TRUE(shared->unlinkToDeath(a).withDefault(false));
    EXPECT_TRUE(shared->unlinkToDeath(b).withDefault(false));
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

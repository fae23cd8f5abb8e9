#include "LoopbackTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ParcelCodec.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using namespace std::chrono_literals;

// Bounds the waits for one-way calls, so a call that never arrives fails the test instead of
// hanging it.
constexpr auto kPatience = 20s;

enum : uint32_t {
    kAdd = IBinder::FIRST_CALL_TRANSACTION,  // int32 a, int32 b -> int32 a + b
    kEcho,      // buffer of 16 bytes -> uint64 address seen, the same bytes as a buffer
    kCallBack,  // binder b, int32 x -> b.add(x, 1) as int32, then b itself
    kFail,      // int32 code -> answers that code
    kNote,      // int32 value (one-way) -> remembered
    kWrite,     // native handle with one fd -> "hi" written to it, int32 fd number seen
    kAppend,    // int32 value (one-way) -> appended to a log
    kIdentity,  // -> the calling pid as int32 and uid as uint32
};

constexpr size_t kEchoSize = 16;

std::string threadName() {
    // Linux thread names take at most 16 bytes with the terminator. Zeroing the array leaves an
    // empty string if the name cannot be read.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// The object behind the loopback in these tests.
class Calc : public BHwBinder {
  public:
    // The optional flag is set by the destructor, so a test can see when the last reference went.
    // It must outlive the object.
    explicit Calc(std::atomic<bool>* gone = nullptr) : mGone(gone) {}
    ~Calc() override {
        if (mGone != nullptr) {
            mGone->store(true);
        }
    }

    std::atomic<int> calls{0};

    std::thread::id lastThread() {
        std::lock_guard<std::mutex> guard(mLock);
        return mThread;
    }
    std::string lastThreadName() {
        std::lock_guard<std::mutex> guard(mLock);
        return mThreadName;
    }
    bool waitNote(int32_t* value) {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate makes a note that came before the wait count as well. The flag is not
        // reset here, so a later wait returns at once with the latest note.
        if (!mNoted.wait_for(lock, kPatience, [this] { return mHasNote; })) {
            return false;
        }
        *value = mNote;
        return true;
    }

  protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override {
        calls.fetch_add(1);
        {
            std::lock_guard<std::mutex> guard(mLock);
            mThread = std::this_thread::get_id();
            mThreadName = threadName();
        }
        switch (code) {
            case kAdd: {
                int32_t a, b;
                status_t err = data.readInt32(&a);
                if (err == OK) {
                    err = data.readInt32(&b);
                }
                return err == OK ? reply->writeInt32(a + b) : err;
            }
            case kEcho: {
                size_t handle;
                const void* buffer;
                status_t err = data.readBuffer(kEchoSize, &handle, &buffer);
                if (err == OK) {
                    err = reply->writeUint64(reinterpret_cast<uintptr_t>(buffer));
                }
                if (err == OK) {
                    // The request holds the bytes until the reply is sent.
                    err = reply->writeBuffer(buffer, kEchoSize, &handle);
                }
                return err;
            }
            case kCallBack: {
                sp<IBinder> peer;
                int32_t x;
                status_t err = data.readStrongBinder(&peer);
                if (err == OK) {
                    err = data.readInt32(&x);
                }
                if (err != OK) {
                    return err;
                }
                {
                    std::lock_guard<std::mutex> guard(mLock);
                    mPeerWasProxy = peer->remoteBinder() != nullptr;
                }
                Parcel request;
                EXPECT_EQ(OK, request.writeInt32(x));
                EXPECT_EQ(OK, request.writeInt32(1));
                int32_t sum = 0;
                err = peer->transact(kAdd, request, nullptr, 0, [&](Parcel& answer) {
                    EXPECT_EQ(OK, answer.readInt32(&sum));
                });
                if (err == OK) {
                    err = reply->writeInt32(sum);
                }
                if (err == OK) {
                    err = reply->writeStrongBinder(peer);
                }
                return err;
            }
            case kFail: {
                int32_t answer;
                status_t err = data.readInt32(&answer);
                return err == OK ? answer : err;
            }
            case kNote: {
                int32_t value;
                status_t err = data.readInt32(&value);
                std::lock_guard<std::mutex> guard(mLock);
                mNote = value;
                mHasNote = err == OK;
                mNoted.notify_all();
                return err;
            }
            case kAppend: {
                int32_t value;
                status_t err = data.readInt32(&value);
                const int overlapping = mAppending.fetch_add(1);
                std::this_thread::yield();
                std::lock_guard<std::mutex> guard(mLock);
                mOverlapped = mOverlapped || overlapping != 0;
                mLog.push_back(value);
                mAppending.fetch_sub(1);
                mNoted.notify_all();
                return err;
            }
            case kWrite: {
                const native_handle_t* handle;
                status_t err = data.readNullableNativeHandleNoDup(&handle);
                if (err != OK || handle == nullptr || handle->numFds != 1) {
                    return BAD_VALUE;
                }
                if (write(handle->data[0], "hi", 2) != 2) {
                    return -errno;
                }
                return reply->writeInt32(handle->data[0]);
            }
            case kIdentity: {
                IPCThreadState* self = IPCThreadState::self();
                status_t err = reply->writeInt32(self->getCallingPid());
                return err == OK ? reply->writeUint32(self->getCallingUid()) : err;
            }
            default:
                return BHwBinder::onTransact(code, data, reply, flags, callback);
        }
    }

  public:
    // Waits for `count` appends; false when they do not come.
    bool waitLog(size_t count, std::vector<int32_t>* log, bool* overlapped) {
        std::unique_lock<std::mutex> lock(mLock);
        // Waits for the size rather than for one signal, since the appends notify one by one and
        // some may have come before the wait.
        if (!mNoted.wait_for(lock, kPatience, [&] { return mLog.size() >= count; })) {
            return false;
        }
        *log = mLog;
        *overlapped = mOverlapped;
        return true;
    }
    bool peerWasProxy() {
        std::lock_guard<std::mutex> guard(mLock);
        return mPeerWasProxy;
    }

  private:
    // Null when the test does not care about the object's lifetime.
    std::atomic<bool>* const mGone;
    std::mutex mLock;
    std::condition_variable mNoted;
    std::thread::id mThread;
    std::string mThreadName;
    bool mPeerWasProxy = false;
    // Number of appends in progress. Atomic because it is raised before mLock is taken.
    std::atomic<int> mAppending{0};
    bool mOverlapped = false;
    std::vector<int32_t> mLog;
    bool mHasNote = false;
    int32_t mNote = 0;
};

[[nodiscard]] status_t add(const sp<IBinder>& binder, int32_t a, int32_t b, int32_t* sum) {
    Parcel data;
    EXPECT_EQ(OK, data.writeInt32(a));
    EXPECT_EQ(OK, data.writeInt32(b));
    Parcel reply;
    return binder->transact(kAdd, data, &reply, 0,
                            [&](Parcel& answer) { EXPECT_EQ(OK, answer.readInt32(sum)); });
}

class LoopbackTransportTest : public ::testing::Test {
  protected:
    // Declared first because the proxy's initializer needs it.
    sp<Calc> calc = new Calc;
    sp<IBinder> proxy = makeLoopbackProxy(calc);
};

TEST_F(LoopbackTransportTest, ProxyIsARemoteObjectOnTheLoopback) {
    ASSERT_NE(nullptr, proxy);
    BpHwBinder* remote = proxy->remoteBinder();
    ASSERT_NE(nullptr, remote);
    // The transport is one object for the whole process, so its address identifies it.
    EXPECT_EQ(&LoopbackTransport::self(), remote->transport().get());
    EXPECT_EQ(calc, LoopbackTransport::self().localFor(remote->node()));
    EXPECT_EQ(nullptr, makeLoopbackProxy(nullptr));
}

TEST_F(LoopbackTransportTest, TwoWayCallRunsAndAnswersOnTheCallingThread) {
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(40));
    ASSERT_EQ(OK, data.writeInt32(2));
    Parcel reply;
    int32_t sum = 0;
    std::thread::id callbackThread;
    ASSERT_EQ(OK, proxy->transact(kAdd, data, &reply, 0, [&](Parcel& answer) {
        callbackThread = std::this_thread::get_id();
        EXPECT_EQ(&reply, &answer);
        EXPECT_EQ(OK, answer.readInt32(&sum));
    }));
    EXPECT_EQ(42, sum);
    EXPECT_EQ(std::this_thread::get_id(), callbackThread);
    EXPECT_EQ(std::this_thread::get_id(), calc->lastThread());
}

// A thread serving another transport's call that makes a loopback call:
// the object sees this process as its caller, and the thread's own caller
// is back once the call returns.
TEST_F(LoopbackTransportTest, CallerIsThisProcessAndAnOuterCallerIsKept) {
    struct Case {
        const char* name;
        bool outer;
    } cases[] = {{"no outer caller", false}, {"serving a peer's call", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPCThreadState* state = IPCThreadState::self();
        if (c.outer) {
            // Plays the part of another transport serving a peer. The ids are made up and need
            // only differ from this process's own.
            state->setCallingIdentity(4321, 1234);
        }
        Parcel data;
        Parcel reply;
        pid_t seenPid = 0;
        uid_t seenUid = 0;
        ASSERT_EQ(OK, proxy->transact(kIdentity, data, &reply, 0, [&](Parcel& answer) {
            int32_t pid = 0;
            uint32_t uid = 0;
            EXPECT_EQ(OK, answer.readInt32(&pid));
            EXPECT_EQ(OK, answer.readUint32(&uid));
            seenPid = pid;
            seenUid = uid;
        }));
        EXPECT_EQ(getpid(), seenPid);
        EXPECT_EQ(geteuid(), seenUid);
        // With no outer caller the loopback must leave the identity unset; with one it must put
        // back 4321 and 1234 after having shown the object this process's ids.
        EXPECT_EQ(c.outer, state->hasCallingIdentity());
        EXPECT_EQ(c.outer ? 4321 : getpid(), state->getCallingPid());
        EXPECT_EQ(c.outer ? 1234u : geteuid(), state->getCallingUid());
        // The identity belongs to the thread and would otherwise carry over into the next test.
        state->clearCallingIdentity();
    }
}

TEST_F(LoopbackTransportTest, ManyCallersAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                int32_t sum = -1;
                // Calls stay below 1000, so every thread and call pair has its own sum: thread 3,
                // call 7 expects 3007. A reply delivered to the wrong caller therefore shows up as
                // a wrong sum.
                if (add(proxy, t * 1000, i, &sum) != OK || sum != t * 1000 + i) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(0, wrong);
    // 16 threads of 200 calls make 3200, so a call that was lost or run twice is noticed too.
    EXPECT_EQ(kThreads * kCalls, calc->calls);
}

TEST_F(LoopbackTransportTest, ServerErrorIsTheAnswerAndNoReplyIsHandedOn) {
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(PERMISSION_DENIED));
    bool called = false;
    EXPECT_EQ(PERMISSION_DENIED,
              proxy->transact(kFail, data, nullptr, 0, [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
    Parcel unknown;
    EXPECT_EQ(UNKNOWN_TRANSACTION, proxy->transact(0x777, unknown, nullptr, 0, nullptr));
}

TEST_F(LoopbackTransportTest, OneWayReturnsAtOnceAndRunsOnABinderThread) {
    Parcel data;
    ASSERT_EQ(OK, data.writeInt32(17));
    bool called = false;
    ASSERT_EQ(OK, proxy->transact(kNote, data, nullptr, IBinder::FLAG_ONEWAY,
                                  [&](Parcel&) { called = true; }));
    int32_t noted = 0;
    ASSERT_TRUE(calc->waitNote(&noted));
    EXPECT_EQ(17, noted);
    EXPECT_FALSE(called);
    EXPECT_NE(std::this_thread::get_id(), calc->lastThread());
    EXPECT_EQ(0u, calc->lastThreadName().rfind("HwBinder:", 0)) << calc->lastThreadName();
}

TEST_F(LoopbackTransportTest, OneWayCallsOfAnObjectRunOneAtATimeInOrder) {
    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        ASSERT_EQ(OK, data.writeInt32(i));
        ASSERT_EQ(OK, proxy->transact(kAppend, data, nullptr, IBinder::FLAG_ONEWAY));
    }
    std::vector<int32_t> log;
    bool overlapped = true;
    ASSERT_TRUE(calc->waitLog(kCalls, &log, &overlapped));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(static_cast<size_t>(kCalls), log.size());
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(i, log[i]);
    }
}

TEST_F(LoopbackTransportTest, BuffersArriveRelocatedBothWays) {
    uint8_t bytes[kEchoSize];
    for (size_t i = 0; i < kEchoSize; ++i) {
        // The largest value is 15 * 7 = 105, so nothing wraps and all 16 bytes differ; a shifted
        // or shortened copy cannot compare equal.
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    Parcel data;
    size_t handle;
    ASSERT_EQ(OK, data.writeBuffer(bytes, sizeof(bytes), &handle));
    Parcel reply;
    uint64_t seen = 0;
    std::vector<uint8_t> echoed;
    const void* echoedAt = nullptr;
    ASSERT_EQ(OK, proxy->transact(kEcho, data, &reply, 0, [&](Parcel& answer) {
        ASSERT_EQ(OK, answer.readUint64(&seen));
        size_t h;
        ASSERT_EQ(OK, answer.readBuffer(kEchoSize, &h, &echoedAt));
        const auto* p = static_cast<const uint8_t*>(echoedAt);
        // Copies the bytes out, so the content can be compared after the call along with the
        // addresses.
        echoed.assign(p, p + kEchoSize);
    }));
    // The server read a copy in its own parcel, not the caller's memory; the
    // reply came back as a copy too.
    EXPECT_NE(reinterpret_cast<uintptr_t>(bytes), seen);
    EXPECT_NE(static_cast<const void*>(bytes), echoedAt);
    EXPECT_NE(seen, reinterpret_cast<uintptr_t>(echoedAt));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kEchoSize), echoed);
}

TEST_F(LoopbackTransportTest, DescriptorsArriveDuplicated) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    android::base::unique_fd readEnd(fds[0]);
    android::base::unique_fd writeEnd(fds[1]);
    native_handle_t* handle = native_handle_create(1, 0);
    ASSERT_NE(nullptr, handle);
    handle->data[0] = writeEnd.get();
    Parcel data;
    ASSERT_EQ(OK, data.writeNativeHandleNoDup(handle));
    int32_t seenFd = -1;
    status_t err = proxy->transact(kWrite, data, nullptr, 0, [&](Parcel& answer) {
        EXPECT_EQ(OK, answer.readInt32(&seenFd));
    });
    native_handle_delete(handle);
    ASSERT_EQ(OK, err);
    EXPECT_NE(writeEnd.get(), seenFd);
    EXPECT_EQ(-1, fcntl(seenFd, F_GETFD)) << "the server's duplicate outlived its parcel";
    char got[2] = {};
    ASSERT_EQ(2, read(readEnd.get(), got, sizeof(got)));
    EXPECT_EQ(0, std::memcmp("hi", got, 2));
}

TEST_F(LoopbackTransportTest, ObjectsTravelAsAPeerWouldSeeThem) {
    // The call and the nested call back both run on the calling thread, so
    // a pool of one thread is enough.
    ASSERT_EQ(OK, ProcessState::self()->setThreadPoolConfiguration(1, false));
    sp<Calc> mine = new Calc;
    Parcel data;
    ASSERT_EQ(OK, data.writeStrongBinder(mine));
    ASSERT_EQ(OK, data.writeInt32(9));
    int32_t sum = 0;
    sp<IBinder> returned;
    ASSERT_EQ(OK, proxy->transact(kCallBack, data, nullptr, 0, [&](Parcel& answer) {
        EXPECT_EQ(OK, answer.readInt32(&sum));
        EXPECT_EQ(OK, answer.readStrongBinder(&returned));
    }));
    // The server asked the passed object for 9 + 1.
    EXPECT_EQ(10, sum);
    EXPECT_TRUE(calc->peerWasProxy());
    // Equal ids show that the nested call ran on the thread of the outer one and took no second
    // thread.
    EXPECT_EQ(calc->lastThread(), mine->lastThread());
    // Back home, the proxy is the object itself again.
    EXPECT_EQ(mine.get(), returned.get());
}

TEST_F(LoopbackTransportTest, OneProxyPerObjectWhichHoldsIt) {
    // While a proxy lives, asking again for the same object gives the same proxy.
    EXPECT_EQ(proxy.get(), makeLoopbackProxy(calc).get());
    std::atomic<bool> gone{false};
    sp<Calc> other = new Calc(&gone);
    // The strong reference is a temporary that dies at the end of this statement. The transport
    // itself keeps proxies weakly, so promotion must fail afterwards.
    wp<IBinder> weakProxy = makeLoopbackProxy(other);
    EXPECT_EQ(nullptr, weakProxy.promote());
    sp<IBinder> otherProxy = makeLoopbackProxy(other);
    // Read now, because the proxy is gone by the time the node is looked up below.
    const uint64_t node = otherProxy->remoteBinder()->node();
    other.clear();
    // The transport's node still holds the object for its proxy, although the test has dropped its
    // own reference.
    EXPECT_FALSE(gone);
    int32_t sum = 0;
    EXPECT_EQ(OK, add(otherProxy, 1, 2, &sum));
    EXPECT_EQ(3, sum);
    // Destroying the proxy releases its node on this thread, and with it the last reference to the
    // object, so the flag can be checked without waiting.
    otherProxy.clear();
    EXPECT_TRUE(gone);
    EXPECT_EQ(nullptr, LoopbackTransport::self().localFor(node));
}

TEST_F(LoopbackTransportTest, DeadProxyRefusesCalls) {
    // Marks only this proxy as dead. Its node stays in the transport, so the refusal below comes
    // from the proxy itself.
    proxy->remoteBinder()->sendObituary();
    int32_t sum = 0;
    EXPECT_EQ(DEAD_OBJECT, add(proxy, 1, 1, &sum));
    EXPECT_EQ(0, calc->calls);
}

TEST_F(LoopbackTransportTest, OversizeRequestFails) {
    std::vector<uint8_t> big(Parcel::kDefaultSizeLimit + 8);
    Parcel data;
    // Raises the sending parcel's own limit so that the write succeeds; the call must then fail
    // because the receiving side decodes under kDefaultSizeLimit.
    data.setSizeLimit(4 * Parcel::kDefaultSizeLimit);
    size_t handle;
    ASSERT_EQ(OK, data.writeBuffer(big.data(), big.size(), &handle));
    EXPECT_EQ(FAILED_TRANSACTION, proxy->transact(kEcho, data, nullptr, 0, nullptr));
    EXPECT_EQ(0, calc->calls);
}

TEST(LoopbackBindersTest, RefusesNamesItDidNotHandOut) {
    LoopbackBinders binders;
    sp<IBinder> out;
    // Nothing has been handed out yet, so no name at all can be valid.
    EXPECT_EQ(BAD_VALUE, binders.resolve(FlatBinder{0, 1}, &out));
    sp<Calc> calc = new Calc;
    FlatBinder flat{};
    ASSERT_EQ(OK, binders.flatten(calc, &flat));
    // One object was handed out, so its node is 1 and 2 is out of range. Node 0 is refused because
    // names start at 1, and the last case keeps a good node but changes the owner.
    EXPECT_EQ(BAD_VALUE, binders.resolve(FlatBinder{flat.owner, flat.node + 1}, &out));
    EXPECT_EQ(BAD_VALUE, binders.resolve(FlatBinder{flat.owner, 0}, &out));
    EXPECT_EQ(BAD_VALUE, binders.resolve(FlatBinder{flat.owner + 1, flat.node}, &out));
    // A refusal leaves the output as it was.
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(OK, binders.resolve(flat, &out));
    // The local object resolves to its loopback proxy. `out` keeps that proxy alive, so asking for
    // one here must give the same pointer.
    EXPECT_EQ(makeLoopbackProxy(calc), out);
}

// The first object record of a packed request, and where its fields lie.
constexpr size_t kRecordLength = offsetof(FlatObject, length);
// These offsets are used directly as positions in the message body, which holds only while the
// record lies at offset 0 of the data; the test asserts this before it applies a corruption.
constexpr size_t kRecordType = offsetof(FlatObject, type);
constexpr size_t kRecordPointer = offsetof(FlatObject, pointer);

// One way to damage a packed request, and the status its refusal must give. `apply` edits the
// message in place after packing, so everything it leaves alone stays valid.
struct Corruption {
    const char* name;
    bool withBinder;  // the request carries a binder rather than a buffer
    std::function<void(PackedParcel*)> apply;
    status_t expected;
};

void poke64(PackedParcel* message, size_t offset, uint64_t value) {
    // Copied bytewise, so the offset need not be aligned. The caller must keep offset + 8 within
    // the body.
    std::memcpy(message->body.data() + offset, &value, sizeof(value));
}

uint64_t peek64(const PackedParcel& message, size_t offset) {
    uint64_t value;
    std::memcpy(&value, message.body.data() + offset, sizeof(value));
    return value;
}

// Makes gtest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const Corruption& corruption, std::ostream* os) {
    *os << corruption.name;
}

class CorruptedRequestTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptedRequestTest, IsRefusedWithTheCodecsCodeBeforeTheObjectRuns) {
    const Corruption& c = GetParam();
    sp<Calc> calc = new Calc;
    sp<IBinder> proxy = makeLoopbackProxy(calc);
    sp<Calc> passenger = new Calc;
    uint8_t bytes[kEchoSize] = {1, 2, 3};
    Parcel data;
    size_t handle;
    if (c.withBinder) {
        // A binder followed by an int32 is what kCallBack reads, so the undamaged request would be
        // a proper call.
        ASSERT_EQ(OK, data.writeStrongBinder(passenger));
        ASSERT_EQ(OK, data.writeInt32(1));
    } else {
        ASSERT_EQ(OK, data.writeBuffer(bytes, sizeof(bytes), &handle));
    }
    LoopbackBinders binders;
    PackedParcel message;
    ASSERT_EQ(OK, ParcelCodec::pack(data, &binders, &message));
    ASSERT_EQ(1u, message.header.objectCount);
    // The record is the first thing in the data.
    ASSERT_EQ(0u, peek64(message, alignUp8(message.header.dataSize)));
    c.apply(&message);
    bool called = false;
    EXPECT_EQ(c.expected,
              LoopbackTransport::self().receive(
                      proxy->remoteBinder()->node(), c.withBinder ? kCallBack : kEcho,
                      std::move(message), &binders, 0, nullptr, [&](Parcel&) { called = true; }));
    EXPECT_FALSE(called);
    // The whole request must be decoded before the object is entered, so a bad record may not lead
    // to a partly served call.
    EXPECT_EQ(0, calc->calls);
}

INSTANTIATE_TEST_SUITE_P(
        Bodies, CorruptedRequestTest,
        ::testing::Values(
                Corruption{"MisalignedRecordOffset", false,
                           [](PackedParcel* m) { poke64(m, alignUp8(m->header.dataSize), 4); },
                           BAD_VALUE},
                Corruption{"RecordOutsideTheData", false,
                           [](PackedParcel* m) { poke64(m, alignUp8(m->header.dataSize), 4096); },
                           BAD_VALUE},
                Corruption{"BufferLongerThanSent", false,
                           [](PackedParcel* m) { poke64(m, kRecordLength, kEchoSize + 8); },
                           BAD_VALUE},
                Corruption{"UnknownRecordType", false,
                           [](PackedParcel* m) {
                               // The type is 32 bits wide, so it is copied by itself; poke64 would
                               // overwrite the four bytes after it as well.
                               uint32_t type = 77;
                               std::memcpy(m->body.data() + kRecordType, &type, sizeof(type));
                           },
                           BAD_VALUE},
                Corruption{"HeaderCountsMoreObjects", false,
                           [](PackedParcel* m) { m->header.objectCount = 2; }, BAD_VALUE},
                Corruption{"ForgedBinderNode", true,
                           [](PackedParcel* m) { poke64(m, kRecordLength, 2); }, BAD_VALUE},
                Corruption{"ForgedBinderOwner", true,
                           [](PackedParcel* m) {
                               // Flipping the lowest bit of the stored value guarantees an owner
                               // other than the real one, without the test having to know what
                               // that is.
                               poke64(m, kRecordPointer, peek64(*m, kRecordPointer) ^ 1);
                           },
                           BAD_VALUE}),
        [](const ::testing::TestParamInfo<Corruption>& info) { return info.param.name; });

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

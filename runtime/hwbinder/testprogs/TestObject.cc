#include "TestObject.h"

#include <cutils/native_handle.h>
#include <hwbinder/IPCThreadState.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace nerix_test {

using android::BAD_VALUE;
using android::OK;
using android::hardware::IPCThreadState;

namespace {

// Never destroyed: binder threads may still drop objects while the process exits.
struct Counters {
    std::mutex lock;
    // Shared by waitFor and by sleeping transactions, so changes are announced with notify_all;
    // notify_one could pick a waiter that does not care about the change.
    std::condition_variable changed;
    int live = 0;
    int sleepers = 0;
    // Counts for the whole process, across all its objects, and never goes down.
    int heldDeaths = 0;
    // A generation number rather than a flag: each sleeper compares it with the value it saw on
    // entry, so one increment ends every current sleep and nothing has to be reset.
    uint64_t wakeups = 0;
};

Counters& counters() {
    static Counters* const instance = new Counters;
    return *instance;
}

// Takes the counters lock itself, so the caller must not hold it. kSleep holds it already and
// therefore changes its counter directly.
void changeCounter(int Counters::*counter, int delta) {
    Counters& c = counters();
    std::lock_guard<std::mutex> guard(c.lock);
    c.*counter += delta;
    c.changed.notify_all();
}

// Ignores which binder died, so a single instance can watch any number of held proxies.
class HeldDeathCounter : public IBinder::DeathRecipient {
  public:
    void binderDied(const android::wp<IBinder>& who) override {
        changeCounter(&Counters::heldDeaths, 1);
    }
};

// Reads "int32 length-prefixed string" as echo sends them.
[[nodiscard]] status_t readText(const Parcel& parcel, std::string* out) {
    const char* text = nullptr;
    size_t length = 0;
    if (status_t err = parcel.readByteString(&text, &length); err != OK) {
        return err;
    }
    out->assign(text, length);
    return OK;
}

[[nodiscard]] status_t writeHandleWithFd(Parcel* parcel, int fd, native_handle_t** owned) {
    if (fd < 0) {
        return parcel->writeNativeHandleNoDup(nullptr);
    }
    *owned = native_handle_create(1, 0);
    if (*owned == nullptr) {
        return android::NO_MEMORY;
    }
    (*owned)->data[0] = fd;
    return parcel->writeNativeHandleNoDup(*owned);
}

// A native handle that refers to fds the caller still owns.
struct BorrowedHandle {
    native_handle_t* handle = nullptr;
    // native_handle_delete frees only the structure; native_handle_close would also close the
    // caller's fd.
    ~BorrowedHandle() {
        if (handle != nullptr) {
            native_handle_delete(handle);
        }
    }
};

// Sends a request and hands the reply to `read` inside the reply callback.
[[nodiscard]] status_t call(const sp<IBinder>& target, uint32_t code, const Parcel& data,
                            const std::function<status_t(const Parcel&)>& read) {
    Parcel reply;
    status_t readResult = OK;
    const status_t err = target->transact(code, data, &reply, 0, [&](Parcel& finished) {
        readResult = read ? read(finished) : OK;
    });
    return err != OK ? err : readResult;
}

}  // namespace

TestObject::TestObject() {
    changeCounter(&Counters::live, 1);
}

// Takes the counters lock, so the last reference to a TestObject must not be dropped while that
// lock is held.
TestObject::~TestObject() {
    changeCounter(&Counters::live, -1);
}

int TestObject::liveObjects() {
    std::lock_guard<std::mutex> guard(counters().lock);
    return counters().live;
}

int TestObject::sleepers() {
    std::lock_guard<std::mutex> guard(counters().lock);
    return counters().sleepers;
}

bool TestObject::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls as well, for conditions on state the counters do not track.
    for (;;) {
        // Runs without the counters lock, so the condition may call liveObjects() or make a
        // transaction. It is tested before the deadline, so even a zero timeout tests it once.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(counters().lock);
        // A change that lands between the test and this wait is noticed at most about 20 ms late.
        // With a 50 ms timeout and no notifications, the tests fall near 0, 20, 40 and 60 ms, and
        // the last one returns false.
        counters().changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void TestObject::wakeSleepers() {
    std::lock_guard<std::mutex> guard(counters().lock);
    // Reaches sleeps of all objects in the process, but only those already begun; a later one
    // records the new number and waits its own time.
    ++counters().wakeups;
    counters().changed.notify_all();
}

status_t TestObject::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                TransactCallback callback) {
    switch (code) {
        case kEcho: {
            int32_t value = 0;
            std::string text;
            status_t err = data.readInt32(&value);
            if (err == OK)
                err = readText(data, &text);
            if (err == OK)
                err = reply->writeInt32(value);
            if (err == OK)
                err = reply->writeByteString(text.data(), text.size());
            return err;
        }
        case kSleep: {
            int32_t millis = 0;
            const native_handle_t* notify = nullptr;
            status_t err = data.readInt32(&millis);
            if (err == OK)
                err = data.readNullableNativeHandleNoDup(&notify);
            if (err != OK) {
                return err;
            }
            Counters& c = counters();
            std::unique_lock<std::mutex> lock(c.lock);
            ++c.sleepers;
            c.changed.notify_all();
            if (notify != nullptr && notify->numFds == 1) {
                const char byte = 's';
                (void)!write(notify->data[0], &byte, 1);
            }
            const uint64_t wakeups = c.wakeups;
            c.changed.wait_for(lock, std::chrono::milliseconds(millis),
                               [&c, wakeups] { return c.wakeups != wakeups; });
            --c.sleepers;
            c.changed.notify_all();
            lock.unlock();
            return reply->writeInt32(0);
        }
        case kCallBack: {
            sp<IBinder> callee;
            int32_t value = 0;
            status_t err = data.readStrongBinder(&callee);
            if (err == OK)
                err = data.readInt32(&value);
            int32_t echoed = 0;
            std::string text;
            if (err == OK)
                err = echo(callee, value, "callback", &echoed, &text);
            if (err == OK)
                err = reply->writeInt32(echoed);
            return err;
        }
        case kHold: {
            sp<IBinder> object;
            if (status_t err = data.readStrongBinder(&object); err != OK) {
                return err;
            }
            if (object->remoteBinder() != nullptr) {
                // Never destroyed, like the counters it updates.
                static const auto* const counter =
                        new sp<IBinder::DeathRecipient>(new HeldDeathCounter);
                // Unlinked, the object's death would never count: the hold
                // fails instead.
                if (status_t err = object->linkToDeath(*counter); err != OK) {
                    return err;
                }
            }
            std::lock_guard<std::mutex> guard(mLock);
            mHeld.push_back(object);
            return reply->writeInt32(static_cast<int32_t>(mHeld.size()));
        }
        case kDropAll: {
            std::vector<sp<IBinder>> dropped;
            {
                std::lock_guard<std::mutex> guard(mLock);
                dropped.swap(mHeld);
            }
            return OK;
        }
        case kIdentity: {
            IPCThreadState* self = IPCThreadState::self();
            status_t err = reply->writeInt32(self->getCallingPid());
            if (err == OK)
                err = reply->writeInt32(static_cast<int32_t>(self->getCallingUid()));
            if (err == OK)
                err = reply->writeInt32(getpid());
            return err;
        }
        case kWriteFd: {
            const native_handle_t* handle = nullptr;
            std::string text;
            status_t err = data.readNullableNativeHandleNoDup(&handle);
            if (err == OK)
                err = readText(data, &text);
            if (err != OK) {
                return err;
            }
            if (handle == nullptr || handle->numFds != 1) {
                return BAD_VALUE;
            }
            return write(handle->data[0], text.data(), text.size()) ==
                                   static_cast<ssize_t>(text.size())
                           ? OK
                           : android::UNKNOWN_ERROR;
        }
        case kNewObject:
            return reply->writeStrongBinder(sp<IBinder>(new TestObject));
        case kHeldAt: {
            int32_t index = 0;
            if (status_t err = data.readInt32(&index); err != OK) {
                return err;
            }
            sp<IBinder> object;
            {
                std::lock_guard<std::mutex> guard(mLock);
                if (index < 0 || static_cast<size_t>(index) >= mHeld.size()) {
                    return BAD_VALUE;
                }
                object = mHeld[index];
            }
            return reply->writeStrongBinder(object);
        }
        case kRelay: {
            sp<IBinder> partner;
            int32_t depth = 0;
            status_t err = data.readStrongBinder(&partner);
            if (err == OK)
                err = data.readInt32(&depth);
            if (err != OK) {
                return err;
            }
            int32_t reached = 0;
            if (depth > 0 && (err = relay(partner, this, depth - 1, &reached)) != OK) {
                return err;
            }
            return reply->writeInt32(depth > 0 ? reached + 1 : 0);
        }
        case kLiveObjects:
            return reply->writeInt32(liveObjects());
        case kAppend: {
            int32_t value = 0;
            if (status_t err = data.readInt32(&value); err != OK) {
                return err;
            }
            {
                std::lock_guard<std::mutex> guard(mLock);
                mMostAppending = std::max(mMostAppending, ++mAppending);
            }
            // Long enough for appends that were let run at once to overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> guard(mLock);
            --mAppending;
            mAppended.push_back(value);
            return OK;
        }
        case kAppended: {
            std::lock_guard<std::mutex> guard(mLock);
            status_t err = reply->writeInt32(mMostAppending);
            if (err == OK)
                err = reply->writeInt32(static_cast<int32_t>(mAppended.size()));
            for (size_t i = 0; err == OK && i < mAppended.size(); ++i) {
                err = reply->writeInt32(mAppended[i]);
            }
            return err;
        }
        case kAppendTo: {
            sp<IBinder> object;
            int32_t value = 0;
            status_t err = data.readStrongBinder(&object);
            if (err == OK)
                err = data.readInt32(&value);
            return err == OK ? append(object, value) : err;
        }
        case kHeldDeaths: {
            std::lock_guard<std::mutex> guard(counters().lock);
            return reply->writeInt32(counters().heldDeaths);
        }
        case kSendBytes: {
            int32_t count = 0;
            if (status_t err = data.readInt32(&count); err != OK) {
                return err;
            }
            if (count < 0) {
                return BAD_VALUE;
            }
            // Written past the usual limit on purpose: the transport must refuse it.
            static const std::vector<uint8_t> bytes(4 * Parcel::kDefaultSizeLimit, 0x5a);
            if (static_cast<size_t>(count) > bytes.size()) {
                return BAD_VALUE;
            }
            reply->setSizeLimit(bytes.size() + 4096);
            size_t handle = 0;
            status_t err = reply->writeInt32(count);
            if (err == OK)
                err = reply->writeBuffer(bytes.data(), count, &handle);
            return err;
        }
        default:
            return BHwBinder::onTransact(code, data, reply, flags, callback);
    }
}

status_t echo(const sp<IBinder>& target, int32_t value, const std::string& text, int32_t* outValue,
              std::string* outText) {
    Parcel data;
    status_t err = data.writeInt32(value);
    if (err == OK)
        err = data.writeByteString(text.data(), text.size());
    if (err != OK) {
        return err;
    }
    return call(target, kEcho, data, [&](const Parcel& reply) {
        status_t readErr = reply.readInt32(outValue);
        return readErr == OK ? readText(reply, outText) : readErr;
    });
}

// Blocks until the remote sleep ends. The caller keeps ownership of notifyFd, and the default of
// -1 asks for no notification.
status_t sleepFor(const sp<IBinder>& target, int32_t millis, int notifyFd) {
    Parcel data;
    BorrowedHandle handle;
    status_t err = data.writeInt32(millis);
    if (err == OK)
        err = writeHandleWithFd(&data, notifyFd, &handle.handle);
    return err != OK ? err : call(target, kSleep, data, nullptr);
}

status_t callBack(const sp<IBinder>& target, const sp<IBinder>& callee, int32_t value,
                  int32_t* out) {
    Parcel data;
    status_t err = data.writeStrongBinder(callee);
    if (err == OK)
        err = data.writeInt32(value);
    if (err != OK) {
        return err;
    }
    return call(target, kCallBack, data,
                [out](const Parcel& reply) { return reply.readInt32(out); });
}

status_t hold(const sp<IBinder>& target, const sp<IBinder>& object, int32_t* held) {
    Parcel data;
    if (status_t err = data.writeStrongBinder(object); err != OK) {
        return err;
    }
    return call(target, kHold, data, [held](const Parcel& reply) {
        int32_t count = 0;
        status_t err = reply.readInt32(&count);
        // `held` may be null; if the count cannot be read, it receives 0 along with the error.
        if (held != nullptr) {
            *held = count;
        }
        return err;
    });
}

status_t dropAll(const sp<IBinder>& target) {
    Parcel data;
    return call(target, kDropAll, data, nullptr);
}

status_t identity(const sp<IBinder>& target, Identity* out) {
    Parcel data;
    return call(target, kIdentity, data, [out](const Parcel& reply) {
        status_t err = reply.readInt32(&out->callingPid);
        if (err == OK)
            err = reply.readInt32(&out->callingUid);
        if (err == OK)
            err = reply.readInt32(&out->pid);
        return err;
    });
}

// A negative fd travels as a null handle, which the serving side answers with BAD_VALUE.
status_t writeFd(const sp<IBinder>& target, int fd, const std::string& text) {
    Parcel data;
    BorrowedHandle handle;
    status_t err = writeHandleWithFd(&data, fd, &handle.handle);
    if (err == OK)
        err = data.writeByteString(text.data(), text.size());
    return err != OK ? err : call(target, kWriteFd, data, nullptr);
}

status_t newObject(const sp<IBinder>& target, sp<IBinder>* out) {
    Parcel data;
    return call(target, kNewObject, data,
                [out](const Parcel& reply) { return reply.readStrongBinder(out); });
}

status_t heldAt(const sp<IBinder>& target, int32_t index, sp<IBinder>* out) {
    Parcel data;
    if (status_t err = data.writeInt32(index); err != OK) {
        return err;
    }
    return call(target, kHeldAt, data,
                [out](const Parcel& reply) { return reply.readStrongBinder(out); });
}

status_t relay(const sp<IBinder>& target, const sp<IBinder>& partner, int32_t depth, int32_t* out) {
    Parcel data;
    status_t err = data.writeStrongBinder(partner);
    if (err == OK)
        err = data.writeInt32(depth);
    if (err != OK) {
        return err;
    }
    return call(target, kRelay, data, [out](const Parcel& reply) { return reply.readInt32(out); });
}

status_t liveObjects(const sp<IBinder>& target, int32_t* out) {
    Parcel data;
    return call(target, kLiveObjects, data,
                [out](const Parcel& reply) { return reply.readInt32(out); });
}

status_t sendBytes(const sp<IBinder>& target, int32_t count, std::vector<uint8_t>* out) {
    Parcel data;
    if (status_t err = data.writeInt32(count); err != OK) {
        return err;
    }
    return call(target, kSendBytes, data, [out](const Parcel& reply) {
        int32_t size = 0;
        size_t handle = 0;
        const void* bytes = nullptr;
        status_t err = reply.readInt32(&size);
        if (err == OK)
            err = reply.readBuffer(size, &handle, &bytes);
        if (err == OK) {
            const auto* begin = static_cast<const uint8_t*>(bytes);
            // Copies inside the callback, because `bytes` must not be used once the reply is gone.
            out->assign(begin, begin + size);
        }
        return err;
    });
}

status_t heldDeaths(const sp<IBinder>& target, int32_t* out) {
    Parcel data;
    return call(target, kHeldDeaths, data,
                [out](const Parcel& reply) { return reply.readInt32(out); });
}

status_t append(const sp<IBinder>& target, int32_t value) {
    Parcel data;
    if (status_t err = data.writeInt32(value); err != OK) {
        return err;
    }
    // Skips call() because there is no reply to read. OK does not show that the value was
    // appended; appended() fetches the list for that.
    return target->transact(kAppend, data, nullptr, IBinder::FLAG_ONEWAY);
}

status_t appended(const sp<IBinder>& target, int32_t* mostAtOnce, std::vector<int32_t>* values) {
    Parcel data;
    return call(target, kAppended, data, [&](const Parcel& reply) {
        int32_t count = 0;
        status_t err = reply.readInt32(mostAtOnce);
        if (err == OK)
            err = reply.readInt32(&count);
        // Sized before reading, so a failure leaves zeros in the rest: with a count of 3 and a
        // failing second read, the result is the first value, 0, 0. A failed or negative count
        // gives an empty list.
        values->assign(count > 0 ? count : 0, 0);
        for (int32_t& value : *values) {
            if (err == OK)
                err = reply.readInt32(&value);
        }
        return err;
    });
}

// Makes the target the sender of the one-way append, so `object` sees it coming from there rather
// than from this caller.
status_t appendTo(const sp<IBinder>& target, const sp<IBinder>& object, int32_t value) {
    Parcel data;
    status_t err = data.writeStrongBinder(object);
    if (err == OK)
        err = data.writeInt32(value);
    return err != OK ? err : call(target, kAppendTo, data, nullptr);
}

}  // namespace nerix_test

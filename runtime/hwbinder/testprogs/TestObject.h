#pragma once

// An object with its own transaction codes, served by the socket transport
// tests and by their peer program, plus a client call for each code.

#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nerix_test {

using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;

enum TestCode : uint32_t {
    kEcho = IBinder::FIRST_CALL_TRANSACTION,  // int32, string -> int32, string
    kSleep,        // int32 millis, optional handle whose fd gets a byte on entry
    kCallBack,     // binder, int32 -> the binder's echo of the int32
    kHold,         // binder -> number held (a held proxy is watched for death)
    kDropAll,      // drops every held binder
    kIdentity,     // -> calling pid, calling uid, own pid
    kWriteFd,      // handle with one fd, string: writes the string there
    kNewObject,    // -> a new object of this process
    kHeldAt,       // int32 index -> the held binder
    kRelay,        // binder partner, int32 depth -> depth, by calling the
                   // partner's relay with depth - 1 (and this object)
    kLiveObjects,  // -> objects of this class alive in the process
    kSendBytes,    // int32 count -> a buffer of that many bytes
    kHeldDeaths,   // -> how many held proxies died
    kAppend,       // int32: appends it to the object's list, taking a while
    kAppended,     // -> most appends that ran at once, then the list
    kAppendTo,     // binder, int32: a one-way append to the binder
};

class TestObject : public android::hardware::BHwBinder {
  public:
    TestObject();

    // Counters of this process, with a bounded wait for a condition on them.
    static int liveObjects();
    static int sleepers();
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // Ends every sleep in progress.
    static void wakeSleepers();

  protected:
    ~TestObject() override;
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override;

  private:
    std::mutex mLock;
    std::vector<sp<IBinder>> mHeld;
    std::vector<int32_t> mAppended;
    int32_t mAppending = 0;
    int32_t mMostAppending = 0;
};

struct Identity {
    int32_t callingPid = 0;
    int32_t callingUid = 0;
    int32_t pid = 0;
};

[[nodiscard]] status_t echo(const sp<IBinder>& target, int32_t value, const std::string& text,
                            int32_t* outValue, std::string* outText);
[[nodiscard]] status_t sleepFor(const sp<IBinder>& target, int32_t millis, int notifyFd = -1);
[[nodiscard]] status_t callBack(const sp<IBinder>& target, const sp<IBinder>& callee, int32_t value,
                                int32_t* out);
[[nodiscard]] status_t hold(const sp<IBinder>& target, const sp<IBinder>& object,
                            int32_t* held = nullptr);
[[nodiscard]] status_t dropAll(const sp<IBinder>& target);
[[nodiscard]] status_t identity(const sp<IBinder>& target, Identity* out);
[[nodiscard]] status_t writeFd(const sp<IBinder>& target, int fd, const std::string& text);
[[nodiscard]] status_t newObject(const sp<IBinder>& target, sp<IBinder>* out);
[[nodiscard]] status_t heldAt(const sp<IBinder>& target, int32_t index, sp<IBinder>* out);
[[nodiscard]] status_t relay(const sp<IBinder>& target, const sp<IBinder>& partner, int32_t depth,
                             int32_t* out);
[[nodiscard]] status_t liveObjects(const sp<IBinder>& target, int32_t* out);
[[nodiscard]] status_t sendBytes(const sp<IBinder>& target, int32_t count,
                                 std::vector<uint8_t>* out);
[[nodiscard]] status_t heldDeaths(const sp<IBinder>& target, int32_t* out);
// One-way.
[[nodiscard]] status_t append(const sp<IBinder>& target, int32_t value);
[[nodiscard]] status_t appended(const sp<IBinder>& target, int32_t* mostAtOnce,
                                std::vector<int32_t>* values);
[[nodiscard]] status_t appendTo(const sp<IBinder>& target, const sp<IBinder>& object,
                                int32_t value);

}  // namespace nerix_test

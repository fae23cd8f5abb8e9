// The proxy's four methods, each fed an arbitrary reply: a binder that
// answers every transaction with a parcel decoded from the fuzz input, as a
// transport hands on what a service sent. The caller's callback must run
// exactly when the call succeeds, with results that lie in the reply.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ::android::INVALID_OPERATION;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;
namespace fz = ::nerix::fuzz;

// Volatile, so the compiler has to keep the reads of the results that feed it.
volatile size_t gSink;

// Reads the byte after the contents, then copies all size() bytes. A string that points outside
// the reply is thereby really read, where a memory checker can notice it.
void touch(const hidl_string& string) {
    if (string.c_str()[string.size()] != '\0') {
        fz::fail("a result string without its NUL");
    }
    gSink = gSink + std::string(string.c_str(), string.size()).size();
}

// Answers every transaction with the fuzzed reply.
class ReplyingBinder : public IBinder {
  public:
    // Keeps a pointer into the fuzz input without copying it, so the input has to outlive the
    // binder.
    ReplyingBinder(uint32_t code, const uint8_t* reply, size_t size)
        : mCode(code), mReply(reply), mSize(size) {}

    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags, TransactCallback callback) override {
        if (code != mCode || flags != 0 || reply == nullptr) {
            fz::fail("the proxy sent another transaction than the method's");
        }
        status_t err = fz::decodeMessage(mReply, mSize, Parcel::kDefaultSizeLimit, 0, reply);
        if (err == OK && callback) {
            callback(*reply);
        }
        return err;
    }
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                                       uint32_t flags) override {
        return INVALID_OPERATION;
    }
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                         uint32_t flags,
                                         wp<DeathRecipient>* outRecipient) override {
        return INVALID_OPERATION;
    }
    void attachObject(const void* objectID, void* object, void* cleanupCookie,
                      object_cleanup_func func) override {}
    void* findObject(const void* objectID) const override { return nullptr; }
    void detachObject(const void* objectID) override {}

  private:
    const uint32_t mCode;
    const uint8_t* const mReply;
    const size_t mSize;
};

// A method with a result callback: the callback runs once exactly when the
// call succeeds.
void checkCallbackRuns(const Return<void>& ret, int calls) {
    // Catches both directions: a successful call with no callback or two, and a failed call whose
    // callback ran anyway.
    if (calls != (ret.isOk() ? 1 : 0)) {
        fz::fail("the result callback ran other than once per successful call");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::Input input(data, size);
    // The first byte picks the method: 6 % 4 = 2 gives the third code. It has to be read before
    // rest() and remaining(), which then cover just the reply. An empty input reads as 0 and gives
    // DirListFiles an empty reply.
    const uint32_t code = input.u8() % 4 + hal::kTransactDirListFiles;
    sp<hal::BpHwNerix> proxy =
            new hal::BpHwNerix(new ReplyingBinder(code, input.rest(), input.remaining()));
    const hidl_string path("/data/nerix");
    int calls = 0;
    switch (code) {
        case hal::kTransactDirListFiles: {
            // The results are read inside the callback, while the reply that holds them is still
            // there.
            Return<void> ret = proxy->DirListFiles(path, [&](const hal::IFileListResult& result) {
                ++calls;
                for (const hal::IFileInfo& file : result.files) {
                    touch(file.name);
                    gSink = gSink + file.attributes.size;
                }
            });
            checkCallbackRuns(ret, calls);
            break;
        }
        case hal::kTransactNerixWriteFile: {
            Return<int32_t> ret = proxy->NerixWriteFile(path, "name", "data", 4, 1);
            // Converting a failed Return to its value ends the process, so the value is read only
            // after isOk(). A malformed reply is an expected outcome here.
            if (ret.isOk()) {
                gSink = gSink + static_cast<size_t>(static_cast<int32_t>(ret));
            }
            break;
        }
        case hal::kTransactNerixReadFile: {
            Return<void> ret =
                    proxy->NerixReadFile(path, "name", [&](const hal::IReadResult& result) {
                        ++calls;
                        touch(result.data);
                    });
            checkCallbackRuns(ret, calls);
            break;
        }
        // The modulo leaves four codes and three have their own case, so this one is
        // EraseFileOrDirectory.
        default: {
            Return<int32_t> ret = proxy->EraseFileOrDirectory(path, "name");
            if (ret.isOk()) {
                gSink = gSink + static_cast<size_t>(static_cast<int32_t>(ret));
            }
            break;
        }
    }
    return 0;
}

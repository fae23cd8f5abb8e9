// BnHwNerix::onTransact with any code, flags and request, behind an
// implementation whose answers come from the fuzz input. Every reply the stub
// hands on must travel through the codec and read back, through the
// proxy's readers, as exactly what the implementation answered.

#include <fuzzer/FuzzedDataProvider.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binder/internal/wire.h"
#include "fuzz/fuzz_support.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;
namespace details = ::android::hardware::details;
namespace fz = ::nerix::fuzz;

// The size is passed along so that a NUL inside the string does not end the copy: "a\0b" gives
// three bytes, where a copy made from c_str() alone would give one.
std::string copyOf(const hidl_string& string) {
    return std::string(string.c_str(), string.size());
}

// What the implementation answered to the last call.
struct Answer {
    // Tells which of the members below holds the answer. It stays kNone until a method runs, so a
    // reply handed on without the implementation being called fails the kind check in
    // checkReply().
    enum Kind { kNone, kFileList, kRead, kValue } kind = kNone;
    hal::IFileListResult fileList;
    hal::IReadResult read;
    int32_t value = 0;
};

// Answers from the script: results with strings that hold NULs, empty,
// small and large lists (some past the transaction limit), negative errno
// statuses. Calls each result callback exactly once.
class ScriptedNerix : public hal::INerix {
  public:
    // The script and the answer belong to one input: start() takes the
    // input's script, finish() drops both, so nothing of an input (its
    // bytes, a megabyte of answer) stays behind it.
    void start(FuzzedDataProvider* script) {
        mScript = script;
        mAnswer = Answer();
    }
    void finish() {
        mScript = nullptr;
        mAnswer = Answer();
    }
    const Answer& answer() const { return mAnswer; }

    Return<void> DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) override {
        // The copy reads the argument over the whole size it claims, so a request string with a
        // wrong pointer or length shows here.
        mSeen += copyOf(path).size();
        mAnswer.kind = Answer::kFileList;
        // Built inside mAnswer rather than in a local, so that checkReply() can compare the reply
        // with the very object the callback was given.
        hal::IFileListResult& result = mAnswer.fileList;
        result.header.status = mScript->ConsumeIntegral<int32_t>();
        result.header.reserved = mScript->ConsumeIntegral<uint32_t>();
        size_t count = 0;
        // 0 matches no case and leaves the list empty. An exhausted script also ends up here,
        // because the provider then returns the lowest value of the range.
        switch (mScript->ConsumeIntegralInRange<int>(0, 2)) {
            case 1:
                count = mScript->ConsumeIntegralInRange<size_t>(1, 8);
                break;
            case 2:
                // Long names: the reply passes the transaction limit from
                // about 1000 entries on.
                count = mScript->ConsumeIntegralInRange<size_t>(100, 1200);
                break;
        }
        const hidl_string longName(std::string(1000, 'n'));
        // Sized before it is filled, since the loop writes the entries in place through
        // references.
        result.files.resize(count);
        for (size_t i = 0; i < count; ++i) {
            hal::IFileInfo& file = result.files[i];
            // The first eight names come from the script and may be empty or hold NULs. Later
            // entries share one 1000-character name, so even a list of 1200 takes no more than
            // their attributes from the script.
            file.name = i < 8 ? hidl_string(mScript->ConsumeRandomLengthString(64)) : longName;
            file.attributes.size = mScript->ConsumeIntegral<uint64_t>();
            file.attributes.mode = mScript->ConsumeIntegral<uint32_t>();
            file.attributes.mtime = mScript->ConsumeIntegral<uint32_t>();
        }
        // The callback has to run before the method returns: the interface promises the caller its
        // result by then.
        _hidl_cb(result);
        return Void();
    }

    Return<int32_t> NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                   const hidl_string& arg3, uint32_t arg4, uint8_t arg5) override {
        mSeen += copyOf(arg1).size() + copyOf(arg2).size() + copyOf(arg3).size() + arg4 + arg5;
        return value();
    }

    Return<void> NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                               NerixReadFile_cb _hidl_cb) override {
        mSeen += copyOf(arg1).size() + copyOf(arg2).size();
        mAnswer.kind = Answer::kRead;
        hal::IReadResult& result = mAnswer.read;
        result.header.status = mScript->ConsumeIntegral<int32_t>();
        result.header.reserved = mScript->ConsumeIntegral<uint32_t>();
        if (mScript->ConsumeBool()) {
            // Up to 1126400 zero bytes for the price of one length. Taking that content from the
            // script would need an input just as long.
            std::string data(mScript->ConsumeIntegralInRange<size_t>(0, 1100 * 1024), '\0');
            // Assigning a std::string makes the hidl_string hold its own copy, so the result stays
            // valid after `data` goes out of scope.
            result.data = data;
        } else {
            result.data = mScript->ConsumeRandomLengthString(256);
        }
        _hidl_cb(result);
        return Void();
    }

    Return<int32_t> EraseFileOrDirectory(const hidl_string& arg1,
                                         const hidl_string& arg2) override {
        mSeen += copyOf(arg1).size() + copyOf(arg2).size();
        return value();
    }

  private:
    // Shared by the two methods that return a number. The value is recorded before it is returned,
    // and it may be any 32-bit pattern, not just 0 or a negative errno.
    int32_t value() {
        mAnswer.kind = Answer::kValue;
        mAnswer.value = mScript->ConsumeIntegral<int32_t>();
        return mAnswer.value;
    }

    // Null until start() is called, so no interface method may run before that.
    FuzzedDataProvider* mScript = nullptr;
    Answer mAnswer;
    size_t mSeen = 0;
};

// Names are compared by length and bytes. The attributes can be compared as raw memory because
// their 8 + 4 + 4 bytes fill the 16-byte structure and leave no padding with arbitrary content.
bool sameFileInfo(const hal::IFileInfo& a, const hal::IFileInfo& b) {
    return copyOf(a.name) == copyOf(b.name) &&
           std::memcmp(&a.attributes, &b.attributes, sizeof(a.attributes)) == 0;
}

// The reply as the client reads it, against what the implementation answered.
void checkReply(uint32_t code, const Parcel& reply, const Answer& answer) {
    // The readers below work on this decoded parcel, not on the one the stub wrote, so an error in
    // encoding or decoding shows up as well as one in the stub.
    Parcel received;
    if (details::ParcelCodec::loopback(reply, &received, nullptr, nullptr) != OK) {
        fz::fail("a reply the stub handed on does not travel");
    }
    Status status;
    switch (code) {
        case hal::kTransactDirListFiles: {
            const hal::IFileListResult* result = nullptr;
            // The order of the tests matters: `result` is set by the reader, and it is
            // dereferenced only once the reader has returned OK and the status is good.
            if (answer.kind != Answer::kFileList ||
                hal::wire::readFileListReply(received, &status, &result) != OK || !status.isOk()) {
                fz::fail("DirListFiles: the reply does not read");
            }
            const hal::IFileListResult& expected = answer.fileList;
            // The header is compared as one block, so `reserved` has to come through unchanged
            // too.
            bool same =
                    std::memcmp(&result->header, &expected.header, sizeof(expected.header)) == 0 &&
                    result->files.size() == expected.files.size();
            // `same` is tested first: it ends the loop at the first difference, and when the sizes
            // differ it keeps the loop from indexing the received list past its end.
            for (size_t i = 0; same && i < expected.files.size(); ++i) {
                same = sameFileInfo(result->files[i], expected.files[i]);
            }
            if (!same) {
                fz::fail("DirListFiles: the reply differs from the answer");
            }
            break;
        }
        case hal::kTransactNerixReadFile: {
            const hal::IReadResult* result = nullptr;
            if (answer.kind != Answer::kRead ||
                hal::wire::readReadReply(received, &status, &result) != OK || !status.isOk()) {
                fz::fail("NerixReadFile: the reply does not read");
            }
            if (std::memcmp(&result->header, &answer.read.header, sizeof(answer.read.header)) !=
                        0 ||
                copyOf(result->data) != copyOf(answer.read.data)) {
                fz::fail("NerixReadFile: the reply differs from the answer");
            }
            break;
        }
        // The caller passes only codes from the interface's own range, so what remains here are
        // the methods that answer with an int32_t.
        default: {
            int32_t value = 0;
            if (answer.kind != Answer::kValue ||
                hal::wire::readInt32Reply(received, &status, &value) != OK || !status.isOk() ||
                value != answer.value) {
                fz::fail("a 32-bit result differs from the answer");
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedNerix* const impl = [] {
        auto* made = new ScriptedNerix;
        made->incStrong(nullptr);  // lives for the whole run
        return made;
    }();
    static hal::BnHwNerix* const stub = [] {
        auto* made = new hal::BnHwNerix(impl);
        made->incStrong(nullptr);
        return made;
    }();

    fz::Input input(data, size);
    const uint32_t code = input.u32();
    const uint32_t flags = input.u32();
    size_t messageSize;
    const uint8_t* message = input.take(input.u32(), &messageSize);
    FuzzedDataProvider script(input.rest(), input.remaining());

    Parcel request;
    if (fz::decodeMessage(message, messageSize, Parcel::kDefaultSizeLimit, 0, &request) != OK) {
        return 0;
    }
    impl->start(&script);
    const bool ownMethod =
            code >= hal::kTransactDirListFiles && code <= hal::kTransactEraseFileOrDirectory;
    int handedOn = 0;
    Parcel reply;
    status_t err = stub->onTransact(code, request, &reply, flags, [&](Parcel& finished) {
        if (++handedOn > 1) {
            fz::fail("the stub handed a reply on twice");
        }
        if (ownMethod) {
            checkReply(code, finished, impl->answer());
        } else {
            Parcel received;
            if (details::ParcelCodec::loopback(finished, &received, nullptr, nullptr) != OK) {
                fz::fail("a base reply does not travel");
            }
        }
    });
    if (ownMethod && handedOn == 1 && err != OK) {
        fz::fail("the stub handed a reply on and then failed the call");
    }
    if (ownMethod && handedOn == 0 && err == OK) {
        // Nothing was handed on: the reply as written must be an exception.
        Status status;
        if (status.readFromParcel(reply) != OK || status.isOk()) {
            fz::fail("the stub answered OK without a reply");
        }
    }
    impl->finish();
    return 0;
}

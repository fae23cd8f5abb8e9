#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <log/log.h>

#include "binder/internal/wire.h"
#include "interface/internal/instrumentation.h"

#include <cstdint>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace instr = instrumentation;

namespace {

using TransactCallback = IBinder::TransactCallback;

// Tag of the fatal messages about broken result callbacks.
constexpr char kLogTag[] = "vendor.zelkor.hardware.nerix@1.0::Nerix";

INerix* implOf(const sp<IBase>& base) {
    return static_cast<INerix*>(base.get());
}

// The rest of a handler once its request is read, for a method whose result
// comes through a callback: section and entry event, then `call(impl, cb)`
// calls the implementation (alive as long as the stub, which the transport
// holds for the call's length) with the result
// callback `cb`, which writes the reply with `writeReply`, ends the section,
// reports the exit and hands the reply to `done` when every write succeeded.
// The callback must be called exactly once: `calledTwice` and `notCalled` end
// the process otherwise. `args` are reported with the entry event.
template <typename Result, typename Call, typename CalledTwice, typename NotCalled,
          typename... Args>
[[nodiscard]] status_t serveResultCallback(BnHwBase* stub, bool instrumented, Parcel* reply,
                                           const TransactCallback& done, const char* sectionName,
                                           const instr::Method& method, Call call,
                                           status_t (*writeReply)(Parcel*, const Result&),
                                           CalledTwice calledTwice, NotCalled notCalled,
                                           Args*... args) {
    instr::beginSection(sectionName);
    instr::deliver(instrumented, *stub, instr::kServerEntry, method, args...);

    status_t err = OK;
    bool callbackCalled = false;
    auto onResult = [&](const Result& result) {
        if (callbackCalled) {
            calledTwice();
        }
        callbackCalled = true;
        err = writeReply(reply, result);
        instr::endSection(err);
        instr::deliver(instrumented, *stub, instr::kServerExit, method, &result);
        if (err == OK && done) {
            done(*reply);
        }
    };
    // The implementation takes the callback as a std::function, which keeps
    // a single pointer inline but allocates for a lambda with all of the
    // captures above.
    Return<void> ret = call(implOf(stub->getImpl()),
                            [onResult = &onResult](const Result& result) { (*onResult)(result); });
    ret.assertOk();
    if (!callbackCalled) {
        notCalled();
    }
    return err;
}

// The rest of a handler once its request is read, for a method with a 32-bit
// result: section and entry event, `call(impl)` on the implementation (alive
// as long as the stub), then the reply, the section's end, the exit event,
// and the reply handed to `done` when it was written. `args` are reported
// with the entry event.
template <typename Call, typename... Args>
[[nodiscard]] status_t serveInt32Result(BnHwBase* stub, bool instrumented, Parcel* reply,
                                        const TransactCallback& done, const char* sectionName,
                                        const instr::Method& method, Call call, Args*... args) {
    instr::beginSection(sectionName);
    instr::deliver(instrumented, *stub, instr::kServerEntry, method, args...);

    // Taking the value ends the process when the implementation failed.
    const int32_t result = call(implOf(stub->getImpl()));

    const status_t err = wire::writeInt32Reply(reply, result);
    instr::endSection(err);
    instr::deliver(instrumented, *stub, instr::kServerExit, method, &result);
    if (err == OK && done) {
        done(*reply);
    }
    return err;
}

// The four handlers' bodies, which take the transport callback by
// reference: onTransact calls them directly, and the stub's static handlers
// pass their own copy on.
[[nodiscard]] status_t serveDirListFiles(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                         Parcel* _hidl_reply, const TransactCallback& _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* path = nullptr;
    const status_t _hidl_err = wire::readDirListFilesRequest(_hidl_data, &path);
    if (_hidl_err != OK) {
        return _hidl_err;
    }
    return serveResultCallback(
            _hidl_this, instrumented, _hidl_reply, _hidl_cb, instr::section::kDirListFilesServer,
            instr::kDirListFiles,
            [&](INerix* impl, const auto& resultCb) { return impl->DirListFiles(*path, resultCb); },
            wire::writeFileListReply,
            [] {
                __android_log_assert(
                        nullptr, kLogTag,
                        "DirListFiles: _hidl_cb called a second time, but must be called once.");
            },
            [] {
                __android_log_assert(nullptr, kLogTag,
                                     "DirListFiles: _hidl_cb not called, but must be called once.");
            },
            path);
}

[[nodiscard]] status_t serveNerixWriteFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                           Parcel* _hidl_reply, const TransactCallback& _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    const hidl_string* arg3 = nullptr;
    uint32_t arg4 = 0;
    uint8_t arg5 = 0;
    const status_t _hidl_err =
            wire::readNerixWriteFileRequest(_hidl_data, &arg1, &arg2, &arg3, &arg4, &arg5);
    if (_hidl_err != OK) {
        return _hidl_err;
    }
    return serveInt32Result(
            _hidl_this, instrumented, _hidl_reply, _hidl_cb, instr::section::kNerixWriteFileServer,
            instr::kNerixWriteFile,
            [&](INerix* impl) { return impl->NerixWriteFile(*arg1, *arg2, *arg3, arg4, arg5); },
            arg1, arg2, arg3, &arg4, &arg5);
}

[[nodiscard]] status_t serveNerixReadFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                          Parcel* _hidl_reply, const TransactCallback& _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    const status_t _hidl_err = wire::readTwoStringRequest(_hidl_data, &arg1, &arg2);
    if (_hidl_err != OK) {
        return _hidl_err;
    }
    return serveResultCallback(
            _hidl_this, instrumented, _hidl_reply, _hidl_cb, instr::section::kNerixReadFileServer,
            instr::kNerixReadFile,
            [&](INerix* impl, const auto& resultCb) {
                return impl->NerixReadFile(*arg1, *arg2, resultCb);
            },
            wire::writeReadReply,
            [] {
                __android_log_assert(
                        nullptr, kLogTag,
                        "NerixReadFile: _hidl_cb called a second time, but must be called once.");
            },
            [] {
                __android_log_assert(
                        nullptr, kLogTag,
                        "NerixReadFile: _hidl_cb not called, but must be called once.");
            },
            arg1, arg2);
}

[[nodiscard]] status_t serveEraseFileOrDirectory(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                 Parcel* _hidl_reply,
                                                 const TransactCallback& _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    const status_t _hidl_err = wire::readTwoStringRequest(_hidl_data, &arg1, &arg2);
    if (_hidl_err != OK) {
        return _hidl_err;
    }
    return serveInt32Result(
            _hidl_this, instrumented, _hidl_reply, _hidl_cb,
            instr::section::kEraseFileOrDirectoryServer, instr::kEraseFileOrDirectory,
            [&](INerix* impl) { return impl->EraseFileOrDirectory(*arg1, *arg2); }, arg1, arg2);
}

}  // namespace

BnHwNerix::BnHwNerix(const sp<INerix>& _hidl_impl)
    : BnHwBase(_hidl_impl, instr::kPackageWithVersion, instr::kInterfaceName),
      _hidl_mImpl(_hidl_impl) {
    const auto prio = ::android::hardware::details::getMinSchedulerPolicy(_hidl_impl);
    setMinSchedulingPolicy(prio.sched_policy, prio.prio);
    setRequestingSid(::android::hardware::details::getRequestingSid(_hidl_impl));
}

BnHwNerix::~BnHwNerix() {
    // Only this stub's own entry goes: another stub may have replaced it.
    ::android::hardware::details::gBnMap.eraseIfEqual(_hidl_mImpl.get(),
                                                      wp<BHwBinder>(static_cast<BHwBinder*>(this)));
}

status_t BnHwNerix::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    status_t _hidl_err = OK;
    switch (_hidl_code) {
        case kTransactDirListFiles:
            _hidl_err = serveDirListFiles(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactNerixWriteFile:
            _hidl_err = serveNerixWriteFile(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactNerixReadFile:
            _hidl_err = serveNerixReadFile(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactEraseFileOrDirectory:
            _hidl_err = serveEraseFileOrDirectory(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        default:
            return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    }
    return wire::answerForHandlerResult(_hidl_err, _hidl_reply);
}

const char* BnHwNerix::transactionName(uint32_t _hidl_code) const {
    switch (_hidl_code) {
        case kTransactDirListFiles:
            return "INerix::DirListFiles";
        case kTransactNerixWriteFile:
            return "INerix::NerixWriteFile";
        case kTransactNerixReadFile:
            return "INerix::NerixReadFile";
        case kTransactEraseFileOrDirectory:
            return "INerix::EraseFileOrDirectory";
        default:
            return BnHwBase::transactionName(_hidl_code);
    }
}

Return<void> BnHwNerix::ping() {
    return Void();
}

Return<void> BnHwNerix::getDebugInfo(INerix::getDebugInfo_cb _hidl_cb) {
    _hidl_cb(::android::hardware::details::debugInfoOf(this));
    return Void();
}

status_t BnHwNerix::_hidl_DirListFiles(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                       Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return serveDirListFiles(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwNerix::_hidl_NerixWriteFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                         Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return serveNerixWriteFile(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwNerix::_hidl_NerixReadFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                        Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return serveNerixReadFile(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwNerix::_hidl_EraseFileOrDirectory(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                               Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return serveEraseFileOrDirectory(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

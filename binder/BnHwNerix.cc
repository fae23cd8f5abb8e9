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
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace instr = instrumentation;

namespace {

// Tag of the fatal messages about broken result callbacks.
constexpr char kLogTag[] = "vendor.zelkor.hardware.nerix@1.0::Nerix";

INerix* implOf(const sp<IBase>& base) {
    return static_cast<INerix*>(base.get());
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
            _hidl_err = _hidl_DirListFiles(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactNerixWriteFile:
            _hidl_err = _hidl_NerixWriteFile(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactNerixReadFile:
            _hidl_err = _hidl_NerixReadFile(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case kTransactEraseFileOrDirectory:
            _hidl_err = _hidl_EraseFileOrDirectory(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        default:
            return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    }
    return wire::answerForHandlerResult(_hidl_err, _hidl_reply);
}

Return<void> BnHwNerix::ping() {
    return Void();
}

Return<void> BnHwNerix::getDebugInfo(INerix::getDebugInfo_cb _hidl_cb) {
    INerix::DebugInfo info = {};
    info.pid = ::android::hardware::details::getPidIfSharable();
    info.ptr = ::android::hardware::details::debuggable() ? reinterpret_cast<uintptr_t>(this) : 0;
    info.arch = INerix::DebugInfo::Architecture::IS_64BIT;
    _hidl_cb(info);
    return Void();
}

status_t BnHwNerix::_hidl_DirListFiles(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                       Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* path = nullptr;
    status_t _hidl_err = wire::readDirListFilesRequest(_hidl_data, &path);
    if (_hidl_err != OK) {
        return _hidl_err;
    }

    instr::beginSection(instr::section::kDirListFilesServer);
    instr::deliver(instrumented, *_hidl_this, instr::kServerEntry, instr::kDirListFiles, path);

    bool _hidl_callbackCalled = false;
    sp<IBase> impl = _hidl_this->getImpl();
    Return<void> _hidl_ret = implOf(impl)->DirListFiles(*path, [&](const IFileListResult& result) {
        if (_hidl_callbackCalled) {
            __android_log_assert(nullptr, kLogTag,
                                 "DirListFiles: _hidl_cb called a second time, but must be called "
                                 "once.");
        }
        _hidl_callbackCalled = true;
        _hidl_err = wire::writeFileListReply(_hidl_reply, result);
        instr::endSection();
        instr::deliver(instrumented, *_hidl_this, instr::kServerExit, instr::kDirListFiles,
                       &result);
        if (_hidl_err == OK && _hidl_cb) {
            _hidl_cb(*_hidl_reply);
        }
    });
    impl.clear();
    _hidl_ret.assertOk();
    if (!_hidl_callbackCalled) {
        __android_log_assert(nullptr, kLogTag,
                             "DirListFiles: _hidl_cb not called, but must be called once.");
    }
    return _hidl_err;
}

status_t BnHwNerix::_hidl_NerixWriteFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                         Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    const hidl_string* arg3 = nullptr;
    uint32_t arg4 = 0;
    uint8_t arg5 = 0;
    status_t _hidl_err =
            wire::readNerixWriteFileRequest(_hidl_data, &arg1, &arg2, &arg3, &arg4, &arg5);
    if (_hidl_err != OK) {
        return _hidl_err;
    }

    instr::beginSection(instr::section::kNerixWriteFileServer);
    instr::deliver(instrumented, *_hidl_this, instr::kServerEntry, instr::kNerixWriteFile, arg1,
                   arg2, arg3, &arg4, &arg5);

    sp<IBase> impl = _hidl_this->getImpl();
    // Taking the value ends the process when the implementation failed.
    const int32_t result = implOf(impl)->NerixWriteFile(*arg1, *arg2, *arg3, arg4, arg5);
    impl.clear();

    _hidl_err = wire::writeInt32Reply(_hidl_reply, result);
    instr::endSection();
    instr::deliver(instrumented, *_hidl_this, instr::kServerExit, instr::kNerixWriteFile, &result);
    if (_hidl_err == OK && _hidl_cb) {
        _hidl_cb(*_hidl_reply);
    }
    return _hidl_err;
}

status_t BnHwNerix::_hidl_NerixReadFile(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                        Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    status_t _hidl_err = wire::readTwoStringRequest(_hidl_data, &arg1, &arg2);
    if (_hidl_err != OK) {
        return _hidl_err;
    }

    instr::beginSection(instr::section::kNerixReadFileServer);
    instr::deliver(instrumented, *_hidl_this, instr::kServerEntry, instr::kNerixReadFile, arg1,
                   arg2);

    bool _hidl_callbackCalled = false;
    sp<IBase> impl = _hidl_this->getImpl();
    Return<void> _hidl_ret =
            implOf(impl)->NerixReadFile(*arg1, *arg2, [&](const IReadResult& result) {
                if (_hidl_callbackCalled) {
                    __android_log_assert(
                            nullptr, kLogTag,
                            "NerixReadFile: _hidl_cb called a second time, but must be called "
                            "once.");
                }
                _hidl_callbackCalled = true;
                _hidl_err = wire::writeReadReply(_hidl_reply, result);
                instr::endSection();
                instr::deliver(instrumented, *_hidl_this, instr::kServerExit, instr::kNerixReadFile,
                               &result);
                if (_hidl_err == OK && _hidl_cb) {
                    _hidl_cb(*_hidl_reply);
                }
            });
    impl.clear();
    _hidl_ret.assertOk();
    if (!_hidl_callbackCalled) {
        __android_log_assert(nullptr, kLogTag,
                             "NerixReadFile: _hidl_cb not called, but must be called once.");
    }
    return _hidl_err;
}

status_t BnHwNerix::_hidl_EraseFileOrDirectory(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                               Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    const bool instrumented = _hidl_this->isInstrumentationEnabled();
    const hidl_string* arg1 = nullptr;
    const hidl_string* arg2 = nullptr;
    status_t _hidl_err = wire::readTwoStringRequest(_hidl_data, &arg1, &arg2);
    if (_hidl_err != OK) {
        return _hidl_err;
    }

    instr::beginSection(instr::section::kEraseFileOrDirectoryServer);
    instr::deliver(instrumented, *_hidl_this, instr::kServerEntry, instr::kEraseFileOrDirectory,
                   arg1, arg2);

    sp<IBase> impl = _hidl_this->getImpl();
    // Taking the value ends the process when the implementation failed.
    const int32_t result = implOf(impl)->EraseFileOrDirectory(*arg1, *arg2);
    impl.clear();

    _hidl_err = wire::writeInt32Reply(_hidl_reply, result);
    instr::endSection();
    instr::deliver(instrumented, *_hidl_this, instr::kServerExit, instr::kEraseFileOrDirectory,
                   &result);
    if (_hidl_err == OK && _hidl_cb) {
        _hidl_cb(*_hidl_reply);
    }
    return _hidl_err;
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

/*
 * Sends the four file operations to a remote service over hwbinder and turns what comes back into
 * a Return. A public method passes itself twice to a static counterpart, once as the interface and
 * once as the instrumentor; that one opens a trace section, delivers the entry event, lets a
 * shared helper run the transaction, and closes the section with the outcome. Base-interface calls
 * that need a transaction go to BpHwBase in the same way. Death recipients sit in a mutex-guarded
 * list, which holds them strongly until they are unlinked or the last strong reference to the
 * proxy goes.
 */
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

#include "binder/internal/wire.h"
#include "interface/internal/instrumentation.h"

#include <cerrno>
#include <iterator>

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_binder_death_recipient;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace instr = instrumentation;

namespace {

// A method whose result comes through a callback: `write` fills the request,
// `read` takes the status and the result from the reply. The caller's callback
// runs inside the reply handler, then the client-exit event; the result lives
// in the reply parcel and is valid only during that call.
template <typename Result, typename Callback, typename Write, typename Read>
Return<void> transactWithCallback(IInterface* self, HidlInstrumentor* instrumentor,
                                  bool instrumented, uint32_t code, const instr::Method& method,
                                  const Write& write, const Read& read, const Callback& callback) {
    Parcel data;
    Parcel reply;
    Status status;
    status_t err = write(&data);
    if (err == OK) {
        // The handler returns nothing to transact, so a decoding error leaves it through this
        // variable.
        status_t replyErr = OK;
        auto handleReply = [&](Parcel& received) {
            const Result* result = nullptr;
            replyErr = read(received, &status, &result);
            // An exception from the service leaves replyErr OK and stays in status, which is
            // returned as it is. Either way the callback and the exit event are skipped, so result
            // is dereferenced only after a successful read.
            if (replyErr != OK || !status.isOk()) {
                return;
            }
            callback(*result);
            instr::deliver(instrumented, *instrumentor, instr::kClientExit, method, result);
        };
        // Reached through one reference, which std::function stores without
        // allocating.
        err = IInterface::asBinderUnowned(self)->transact(
                code, data, &reply, 0, [&handleReply](Parcel& received) { handleReply(received); });
        // A transport error wins: replyErr counts only when transact itself succeeded.
        if (err == OK) {
            err = replyErr;
        }
    }
    // Overwrites status, so a partly read one cannot reach the caller; a service exception has err
    // OK and passes by.
    if (err != OK) {
        status.setFromStatusT(err);
    }
    return status;
}

// A method with a 32-bit result, read from the reply once transact returned.
template <typename Write>
Return<int32_t> transactWithValue(IInterface* self, HidlInstrumentor* instrumentor,
                                  bool instrumented, uint32_t code, const instr::Method& method,
                                  const Write& write) {
    Parcel data;
    Parcel reply;
    Status status;
    int32_t result = 0;
    status_t err = write(&data);
    if (err == OK) {
        err = IInterface::asBinderUnowned(self)->transact(code, data, &reply, 0, nullptr);
    }
    if (err == OK) {
        err = wire::readInt32Reply(reply, &status, &result);
    }
    if (err == OK) {
        // A decoded reply may still hold an exception. It is returned before deliver, so the exit
        // event marks calls that produced a value.
        if (!status.isOk()) {
            return status;
        }
        instr::deliver(instrumented, *instrumentor, instr::kClientExit, method, &result);
        return result;
    }
    status.setFromStatusT(err);
    return status;
}

// A 32-bit result the proxy answers itself, without a transaction; the
// caller sees it as it would see the service's.
Return<int32_t> refuseHere(bool instrumented, HidlInstrumentor& instrumentor,
                           const instr::Method& method, int32_t result) {
    instr::deliver(instrumented, instrumentor, instr::kClientExit, method, &result);
    return result;
}

}  // namespace

BpHwNerix::BpHwNerix(const sp<::android::hardware::IBinder>& _hidl_impl)
    : BpInterface<INerix>(_hidl_impl),
      HidlInstrumentor(instr::kPackageWithVersion, instr::kInterfaceName) {}

BpHwNerix::~BpHwNerix() {
    // Usually finds the list already emptied by onLastStrongRef. No lock is taken, since nobody
    // else may be using an object under destruction.
    while (!_hidl_mDeathRecipients.empty()) {
        _hidl_mDeathRecipients.pop_back();
    }
}

Return<void> BpHwNerix::_hidl_DirListFiles(IInterface* _hidl_this,
                                           HidlInstrumentor* _hidl_this_instrumentor,
                                           const hidl_string& path, DirListFiles_cb _hidl_cb) {
    // Read once, so the entry and exit events of one call go by the same answer even if
    // instrumentation is switched while the transaction runs.
    const bool instrumented = _hidl_this_instrumentor->isInstrumentationEnabled();
    instr::beginSection(instr::section::kDirListFilesClient);
    instr::deliver(instrumented, *_hidl_this_instrumentor, instr::kClientEntry,
                   instr::kDirListFiles, &path);
    Return<void> ret = transactWithCallback<IFileListResult>(
            _hidl_this, _hidl_this_instrumentor, instrumented, kTransactDirListFiles,
            instr::kDirListFiles,
            [&](Parcel* data) { return wire::writeDirListFilesRequest(data, path); },
            wire::readFileListReply, _hidl_cb);
    // There is no scope guard, so an early return added between beginSection and here would leave
    // the section open. Failed calls come this way too and pass their status on.
    instr::endSection(instr::statusOf(ret));
    return ret;
}

Return<int32_t> BpHwNerix::_hidl_NerixWriteFile(IInterface* _hidl_this,
                                                HidlInstrumentor* _hidl_this_instrumentor,
                                                const hidl_string& arg1, const hidl_string& arg2,
                                                const hidl_string& arg3, uint32_t arg4,
                                                uint8_t arg5) {
    const bool instrumented = _hidl_this_instrumentor->isInstrumentationEnabled();
    instr::beginSection(instr::section::kNerixWriteFileClient);
    // The entry event precedes the size test, so a refused write also shows an entry and an exit.
    // The comparison is strict: content of exactly kMaxFileSize bytes is sent, one byte more gives
    // -EFBIG. That answer is a value in a Return whose isOk() is true, so callers must look at the
    // number as well as the status.
    instr::deliver(instrumented, *_hidl_this_instrumentor, instr::kClientEntry,
                   instr::kNerixWriteFile, &arg1, &arg2, &arg3, &arg4, &arg5);
    // More content than a transaction can carry is answered here, as a
    // service would answer it, instead of failing as a transport error.
    Return<int32_t> ret =
            arg3.size() > kMaxFileSize
                    ? refuseHere(instrumented, *_hidl_this_instrumentor, instr::kNerixWriteFile,
                                 -EFBIG)
                    : transactWithValue(_hidl_this, _hidl_this_instrumentor, instrumented,
                                        kTransactNerixWriteFile, instr::kNerixWriteFile,
                                        [&](Parcel* data) {
                                            return wire::writeNerixWriteFileRequest(
                                                    data, arg1, arg2, arg3, arg4, arg5);
                                        });
    instr::endSection(instr::statusOf(ret));
    return ret;
}

Return<void> BpHwNerix::_hidl_NerixReadFile(IInterface* _hidl_this,
                                            HidlInstrumentor* _hidl_this_instrumentor,
                                            const hidl_string& arg1, const hidl_string& arg2,
                                            NerixReadFile_cb _hidl_cb) {
    const bool instrumented = _hidl_this_instrumentor->isInstrumentationEnabled();
    instr::beginSection(instr::section::kNerixReadFileClient);
    instr::deliver(instrumented, *_hidl_this_instrumentor, instr::kClientEntry,
                   instr::kNerixReadFile, &arg1, &arg2);
    // The request is written in the same two-string form as that of EraseFileOrDirectory, so the
    // transaction code is what tells the two apart.
    Return<void> ret = transactWithCallback<IReadResult>(
            _hidl_this, _hidl_this_instrumentor, instrumented, kTransactNerixReadFile,
            instr::kNerixReadFile,
            [&](Parcel* data) { return wire::writeTwoStringRequest(data, arg1, arg2); },
            wire::readReadReply, _hidl_cb);
    instr::endSection(instr::statusOf(ret));
    return ret;
}

Return<int32_t> BpHwNerix::_hidl_EraseFileOrDirectory(IInterface* _hidl_this,
                                                      HidlInstrumentor* _hidl_this_instrumentor,
                                                      const hidl_string& arg1,
                                                      const hidl_string& arg2) {
    const bool instrumented = _hidl_this_instrumentor->isInstrumentationEnabled();
    instr::beginSection(instr::section::kEraseFileOrDirectoryClient);
    instr::deliver(instrumented, *_hidl_this_instrumentor, instr::kClientEntry,
                   instr::kEraseFileOrDirectory, &arg1, &arg2);
    Return<int32_t> ret = transactWithValue(
            _hidl_this, _hidl_this_instrumentor, instrumented, kTransactEraseFileOrDirectory,
            instr::kEraseFileOrDirectory,
            [&](Parcel* data) { return wire::writeTwoStringRequest(data, arg1, arg2); });
    instr::endSection(instr::statusOf(ret));
    return ret;
}

Return<void> BpHwNerix::interfaceChain(interfaceChain_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
}

Return<void> BpHwNerix::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return BpHwBase::_hidl_debug(this, this, fd, options);
}

Return<void> BpHwNerix::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceDescriptor(this, this, _hidl_cb);
}

Return<void> BpHwNerix::getHashChain(getHashChain_cb _hidl_cb) {
    return BpHwBase::_hidl_getHashChain(this, this, _hidl_cb);
}

Return<void> BpHwNerix::setHALInstrumentation() {
    return BpHwBase::_hidl_setHALInstrumentation(this, this);
}

Return<bool> BpHwNerix::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // Death notices arrive as incoming binder work, so a process that has only made outgoing calls
    // needs pool threads to receive them.
    ProcessState::self()->startThreadPool();
    // The wrapper carries the caller's cookie, which is why the binder is given a null one below.
    // Linking a recipient twice makes two wrappers.
    sp<hidl_binder_death_recipient> binderRecipient =
            new hidl_binder_death_recipient(recipient, cookie, sp<IBase>(this));
    std::lock_guard<std::mutex> lock(_hidl_mMutex);
    // Listed before linking, because the binder keeps just a weak reference and the list is what
    // keeps the wrapper alive. When the link is refused the entry stays, the caller gets false,
    // and a later unlinkToDeath still finds it.
    _hidl_mDeathRecipients.push_back(binderRecipient);
    return remote()->linkToDeath(binderRecipient, nullptr, 0) == OK;
}

Return<void> BpHwNerix::ping() {
    return BpHwBase::_hidl_ping(this, this);
}

Return<void> BpHwNerix::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return BpHwBase::_hidl_getDebugInfo(this, this, _hidl_cb);
}

Return<void> BpHwNerix::notifySyspropsChanged() {
    return BpHwBase::_hidl_notifySyspropsChanged(this, this);
}

Return<bool> BpHwNerix::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    std::lock_guard<std::mutex> lock(_hidl_mMutex);
    // Searches from the newest entry: if one recipient was linked with cookie 1 and then 2, the
    // link with cookie 2 goes first. Matching is by recipient pointer, not by cookie, and null
    // matches an entry made with null.
    for (auto it = _hidl_mDeathRecipients.rbegin(); it != _hidl_mDeathRecipients.rend(); ++it) {
        if ((*it)->getRecipient() == recipient) {
            const status_t err = remote()->unlinkToDeath(*it, nullptr, 0, nullptr);
            // A reverse iterator's base() lies one past its element. For a list [A, B] with it on
            // B, it.base() is end(), while std::next(it).base() is B, the entry to erase. The
            // entry goes whatever err says, and the return that follows keeps the invalidated
            // iterator from being used.
            _hidl_mDeathRecipients.erase(std::next(it).base());
            return err == OK;
        }
    }
    // No match: the binder is not asked, and the caller gets a successful Return holding false, as
    // for a refused unlink.
    return false;
}

Return<void> BpHwNerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    return _hidl_DirListFiles(this, this, path, _hidl_cb);
}

Return<int32_t> BpHwNerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                          const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    return _hidl_NerixWriteFile(this, this, arg1, arg2, arg3, arg4, arg5);
}

Return<void> BpHwNerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                      NerixReadFile_cb _hidl_cb) {
    return _hidl_NerixReadFile(this, this, arg1, arg2, _hidl_cb);
}

Return<int32_t> BpHwNerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    return _hidl_EraseFileOrDirectory(this, this, arg1, arg2);
}

void BpHwNerix::onLastStrongRef(const void* id) {
    {
        // Runs before the destructor, which weak references can put off, so the recipients do not
        // linger with the object. The binder is not asked to unlink; the strong references are
        // simply dropped.
        std::lock_guard<std::mutex> lock(_hidl_mMutex);
        while (!_hidl_mDeathRecipients.empty()) {
            _hidl_mDeathRecipients.pop_back();
        }
    }
    // Comes after the list is emptied and the lock released, because this step gives up the
    // proxy's strong hold on the remote binder.
    BpHwRefBase::onLastStrongRef(id);
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

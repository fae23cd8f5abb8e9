#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0::BsNerix"

#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>

#include <log/log.h>

#include <cstddef>
#include <functional>

#include "interface/internal/instrumentation.h"

namespace vendor::zelkor::hardware::nerix::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hardware::details::InstrumentationEvent;

namespace instr = instrumentation;
namespace section = instrumentation::section;

namespace {

constexpr size_t kOnewayQueueLimit = 3000;
constexpr char kOnewayQueueFull[] = "Passthrough oneway function queue exceeds maximum size.";

template <typename... Args>
void report(const HidlInstrumentor& self, InstrumentationEvent event, const instr::Method& method,
            Args*... args) {
    instr::deliver(self.isInstrumentationEnabled(), self, event, method, args...);
}

// What the relay reaches the wrapper's call through: it lives on the
// wrapper's stack for the duration of the call.
template <typename Result>
struct RelayTarget {
    const HidlInstrumentor& self;
    const instr::Method& method;
    const std::function<void(const Result&)>& callerCb;
};

// What the implementation calls in place of the caller's callback: each
// result ends the section, is reported, then reaches the caller. Valid only
// while the wrapper's call is in progress. It holds one pointer, which a
// std::function stores without allocating.
template <typename Result>
std::function<void(const Result&)> relay(const RelayTarget<Result>& target) {
    return [&target](const Result& result) {
        instr::endSection(::android::OK);
        report(target.self, InstrumentationEvent::PASSTHROUGH_EXIT, target.method, &result);
        target.callerCb(result);
    };
}

// The end of a call that returns a value: the value is taken out into a
// copy, the section ends, and the exit event points at the copy. A failed
// status has no value to take (taking it would end the process); it goes
// back to the caller as a result that the caller still has to look at.
// Works on the caller's own Return, which the caller returns as it is.
// Inline, as it is most of what a value call adds to the direct call; the
// failed end is out of line.
template <typename T>
[[gnu::noinline]] void finishFailed(Return<T>& result) {
    instr::endSection(instr::statusOf(result));
    result = Return<T>(result.getStatus());
}

template <typename T>
[[gnu::always_inline]] inline void finishWithValue(const HidlInstrumentor& self,
                                                   const instr::Method& method, Return<T>& result) {
    if (!result.isOk()) {
        finishFailed(result);
        return;
    }
    const T value = result;
    instr::endSection(::android::OK);
    report(self, InstrumentationEvent::PASSTHROUGH_EXIT, method, &value);
}

void finishPlain(const HidlInstrumentor& self, const instr::Method& method,
                 const Return<void>& result) {
    instr::endSection(instr::statusOf(result));
    report(self, InstrumentationEvent::PASSTHROUGH_EXIT, method);
}

}  // namespace

BsNerix::BsNerix(const sp<INerix> impl)
    : HidlInstrumentor(instr::kPackageWithVersion, instr::kInterfaceName), mImpl(impl) {
    LOG_ALWAYS_FATAL_IF(mImpl == nullptr, "BsNerix needs an implementation to wrap");
    mOnewayQueue.start(kOnewayQueueLimit);
}

Return<void> BsNerix::addOnewayTask(std::function<void()> task) {
    if (!mOnewayQueue.push(task)) {
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, kOnewayQueueFull);
    }
    return Void();
}

Return<void> BsNerix::interfaceChain(interfaceChain_cb _hidl_cb) {
    instr::beginSection(section::kInterfaceChainPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kInterfaceChain);
    const RelayTarget<hidl_vec<hidl_string>> target{*this, instr::kInterfaceChain, _hidl_cb};
    return mImpl->interfaceChain(relay(target));
}

Return<void> BsNerix::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    instr::beginSection(section::kDebugPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kDebug, &fd, &options);
    Return<void> result = mImpl->debug(fd, options);
    finishPlain(*this, instr::kDebug, result);
    return result;
}

Return<void> BsNerix::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    instr::beginSection(section::kInterfaceDescriptorPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kInterfaceDescriptor);
    const RelayTarget<hidl_string> target{*this, instr::kInterfaceDescriptor, _hidl_cb};
    return mImpl->interfaceDescriptor(relay(target));
}

Return<void> BsNerix::getHashChain(getHashChain_cb _hidl_cb) {
    instr::beginSection(section::kGetHashChainPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kGetHashChain);
    const RelayTarget<hidl_vec<hidl_array<uint8_t, 32>>> target{*this, instr::kGetHashChain,
                                                                _hidl_cb};
    return mImpl->getHashChain(relay(target));
}

Return<void> BsNerix::setHALInstrumentation() {
    configureInstrumentation(true);
    return Void();
}

Return<bool> BsNerix::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    instr::beginSection(section::kLinkToDeathPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kLinkToDeath, &recipient,
           &cookie);
    Return<bool> result = mImpl->linkToDeath(recipient, cookie);
    finishWithValue(*this, instr::kLinkToDeath, result);
    return result;
}

Return<void> BsNerix::ping() {
    instr::beginSection(section::kPingPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kPing);
    Return<void> result = mImpl->ping();
    finishPlain(*this, instr::kPing, result);
    return result;
}

Return<void> BsNerix::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    instr::beginSection(section::kGetDebugInfoPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kGetDebugInfo);
    const RelayTarget<DebugInfo> target{*this, instr::kGetDebugInfo, _hidl_cb};
    return mImpl->getDebugInfo(relay(target));
}

Return<void> BsNerix::notifySyspropsChanged() {
    instr::beginSection(section::kNotifySyspropsChangedPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kNotifySyspropsChanged);
    // The task owns everything it uses, so it may run after the wrapper is
    // gone, and reports to the callbacks of the moment it was queued.
    return addOnewayTask([impl = mImpl, enabled = isInstrumentationEnabled(),
                          callbacks = getInstrumentationCallbacks()] {
        Return<void> result = impl->notifySyspropsChanged();
        // Nobody waits for this result; looking at it keeps a failure from
        // being fatal.
        result.isOk();
        // Ends, on this thread, the section the caller's thread began.
        instr::endSection(instr::statusOf(result));
        instr::deliver(enabled, callbacks, InstrumentationEvent::PASSTHROUGH_EXIT,
                       instr::kNotifySyspropsChanged);
    });
}

Return<bool> BsNerix::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    instr::beginSection(section::kUnlinkToDeathPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kUnlinkToDeath, &recipient);
    Return<bool> result = mImpl->unlinkToDeath(recipient);
    finishWithValue(*this, instr::kUnlinkToDeath, result);
    return result;
}

Return<void> BsNerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    instr::beginSection(section::kDirListFilesPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kDirListFiles, &path);
    const RelayTarget<IFileListResult> target{*this, instr::kDirListFiles, _hidl_cb};
    return mImpl->DirListFiles(path, relay(target));
}

Return<int32_t> BsNerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                        const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    instr::beginSection(section::kNerixWriteFilePassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kNerixWriteFile, &arg1, &arg2,
           &arg3, &arg4, &arg5);
    Return<int32_t> result = mImpl->NerixWriteFile(arg1, arg2, arg3, arg4, arg5);
    finishWithValue(*this, instr::kNerixWriteFile, result);
    return result;
}

Return<void> BsNerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                    NerixReadFile_cb _hidl_cb) {
    instr::beginSection(section::kNerixReadFilePassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kNerixReadFile, &arg1, &arg2);
    const RelayTarget<IReadResult> target{*this, instr::kNerixReadFile, _hidl_cb};
    return mImpl->NerixReadFile(arg1, arg2, relay(target));
}

Return<int32_t> BsNerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    instr::beginSection(section::kEraseFileOrDirectoryPassthrough);
    report(*this, InstrumentationEvent::PASSTHROUGH_ENTRY, instr::kEraseFileOrDirectory, &arg1,
           &arg2);
    Return<int32_t> result = mImpl->EraseFileOrDirectory(arg1, arg2);
    finishWithValue(*this, instr::kEraseFileOrDirectory, result);
    return result;
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

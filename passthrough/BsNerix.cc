#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0::BsNerix"

#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>

#include <cutils/trace.h>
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

// Whether the call has to be bracketed at this moment: the HAL trace tag or
// the wrapper's instrumentation flag is on. A call made while both are off
// pays this test, the implementation's call and this test again: everything
// else is out of line.
[[gnu::always_inline]] inline bool bracketing(const HidlInstrumentor& self) {
    return __builtin_expect(
            (atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0 || self.isInstrumentationEnabled(),
            0);
}

// The end of a call that returns a value: the value is taken out into a
// copy, the section ends, and the exit event points at the copy. A failed
// status has no value to take (taking it would end the process); it goes
// back to the caller as a result that the caller still has to look at.
// Works on the caller's own Return, which the caller returns as it is.
template <typename T>
[[gnu::noinline]] void finish(const HidlInstrumentor& self, const instr::Method& method,
                              Return<T>& result) {
    if (!result.isOk()) {
        instr::endSection(instr::statusOf(result));
        result = Return<T>(result.getStatus());
        return;
    }
    const T value = result;
    instr::endSection(::android::OK);
    report(self, InstrumentationEvent::PASSTHROUGH_EXIT, method, &value);
}

// The end of a call without a result: the exit event has no arguments.
[[gnu::noinline]] void finish(const HidlInstrumentor& self, const instr::Method& method,
                              Return<void>& result) {
    instr::endSection(instr::statusOf(result));
    report(self, InstrumentationEvent::PASSTHROUGH_EXIT, method);
}

// Forwarding of a call that hands back its result as its Return (a value,
// or nothing) to the implementation's `kCall`. The paths take the inputs as
// `kCall` declares them, so a scalar reaches the out-of-line path in a
// register and the entry event points at that path's own copy of it.
template <auto kCall>
struct ValueCall;

template <typename Result, typename... Params, Result (INerix::*kCall)(Params...)>
struct ValueCall<kCall> {
    // Each path has one named result, which the caller's return slot holds.
    [[gnu::always_inline]] static Result forward(const HidlInstrumentor& self, INerix& impl,
                                                 const char* sectionName,
                                                 const instr::Method& method, Params... args) {
        if (bracketing(self)) {
            return bracketed(self, impl, sectionName, method, args...);
        }
        return unbracketed(self, impl, method, args...);
    }

  private:
    // A call whose section began, or whose entry event went out, before the
    // implementation was called.
    [[gnu::noinline]] static Result bracketed(const HidlInstrumentor& self, INerix& impl,
                                              const char* sectionName, const instr::Method& method,
                                              Params... args) {
        instr::beginSection(sectionName);
        report(self, InstrumentationEvent::PASSTHROUGH_ENTRY, method, &args...);
        Result result = (impl.*kCall)(args...);
        finish(self, method, result);
        return result;
    }

    // A call that began with both the tag and the flag off. Both are tested
    // afresh at the exit, so the call still ends its section and reports its
    // exit when either was switched on meanwhile.
    [[gnu::always_inline]] static Result unbracketed(const HidlInstrumentor& self, INerix& impl,
                                                     const instr::Method& method, Params... args) {
        Result result = (impl.*kCall)(args...);
        if (bracketing(self)) {
            finish(self, method, result);
        }
        return result;
    }
};

// Forwarding of a call that hands its result to a callback, to the
// implementation's `kCall`, which receives a relay in place of the caller's
// callback. `kMethod` is what the events name.
template <auto kCall, const instr::Method& kMethod>
struct CallbackCall {
    template <typename Result>
    using Callback = std::function<void(const Result&)>;

    // The entry event points at `args`. The relay tests the tag and the flag
    // afresh at each result, so only the entry is skipped while both are off.
    template <typename Result, typename... Args>
    [[gnu::always_inline]] static Return<void> forward(const BsNerix& self, INerix& impl,
                                                       const char* sectionName,
                                                       const Callback<Result>& callerCb,
                                                       const Args&... args) {
        if (bracketing(self)) {
            return bracketed(self, impl, sectionName, callerCb, args...);
        }
        return (impl.*kCall)(args..., relay(self, callerCb));
    }

  private:
    // A call whose section began, or whose entry event went out, before the
    // implementation was called.
    template <typename Result, typename... Args>
    [[gnu::noinline]] static Return<void> bracketed(const BsNerix& self, INerix& impl,
                                                    const char* sectionName,
                                                    const Callback<Result>& callerCb,
                                                    const Args&... args) {
        instr::beginSection(sectionName);
        report(self, InstrumentationEvent::PASSTHROUGH_ENTRY, kMethod, &args...);
        return (impl.*kCall)(args..., relay(self, callerCb));
    }

    // What the implementation calls in place of the caller's callback: each
    // result goes straight on to the caller while the tag and the flag are
    // both off, else through passBracketed(). It holds the wrapper and the
    // caller's callback, both by reference, and nothing else, so it is valid
    // only while the wrapper's call is in progress; two pointers are a
    // target that a std::function keeps in its own storage, so building it
    // is four stores and allocates nothing. The implementation takes it by
    // value, so the wrapper destroys it after the call: one indirect call to
    // the function's manager, which std::function makes for any target.
    template <typename Result>
    [[gnu::always_inline]] static Callback<Result> relay(const BsNerix& self,
                                                         const Callback<Result>& callerCb) {
        return [&self, &callerCb](const Result& result) {
            if (bracketing(self)) {
                return passBracketed(self, callerCb, result);
            }
            callerCb(result);
        };
    }

    // A result that ends the section, or is reported pointing at it, on its
    // way to the caller.
    template <typename Result>
    [[gnu::noinline]] static void passBracketed(const BsNerix& self,
                                                const Callback<Result>& callerCb,
                                                const Result& result) {
        instr::endSection(::android::OK);
        report(self, InstrumentationEvent::PASSTHROUGH_EXIT, kMethod, &result);
        callerCb(result);
    }
};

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
    return CallbackCall<&INerix::interfaceChain, instr::kInterfaceChain>::forward(
            *this, *mImpl, section::kInterfaceChainPassthrough, _hidl_cb);
}

Return<void> BsNerix::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return ValueCall<&INerix::debug>::forward(*this, *mImpl, section::kDebugPassthrough,
                                              instr::kDebug, fd, options);
}

Return<void> BsNerix::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return CallbackCall<&INerix::interfaceDescriptor, instr::kInterfaceDescriptor>::forward(
            *this, *mImpl, section::kInterfaceDescriptorPassthrough, _hidl_cb);
}

Return<void> BsNerix::getHashChain(getHashChain_cb _hidl_cb) {
    return CallbackCall<&INerix::getHashChain, instr::kGetHashChain>::forward(
            *this, *mImpl, section::kGetHashChainPassthrough, _hidl_cb);
}

Return<void> BsNerix::setHALInstrumentation() {
    configureInstrumentation(true);
    return Void();
}

Return<bool> BsNerix::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    return ValueCall<&INerix::linkToDeath>::forward(*this, *mImpl, section::kLinkToDeathPassthrough,
                                                    instr::kLinkToDeath, recipient, cookie);
}

Return<void> BsNerix::ping() {
    return ValueCall<&INerix::ping>::forward(*this, *mImpl, section::kPingPassthrough,
                                             instr::kPing);
}

Return<void> BsNerix::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return CallbackCall<&INerix::getDebugInfo, instr::kGetDebugInfo>::forward(
            *this, *mImpl, section::kGetDebugInfoPassthrough, _hidl_cb);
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
    return ValueCall<&INerix::unlinkToDeath>::forward(
            *this, *mImpl, section::kUnlinkToDeathPassthrough, instr::kUnlinkToDeath, recipient);
}

Return<void> BsNerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    return CallbackCall<&INerix::DirListFiles, instr::kDirListFiles>::forward(
            *this, *mImpl, section::kDirListFilesPassthrough, _hidl_cb, path);
}

Return<int32_t> BsNerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                        const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    return ValueCall<&INerix::NerixWriteFile>::forward(
            *this, *mImpl, section::kNerixWriteFilePassthrough, instr::kNerixWriteFile, arg1, arg2,
            arg3, arg4, arg5);
}

Return<void> BsNerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                    NerixReadFile_cb _hidl_cb) {
    return CallbackCall<&INerix::NerixReadFile, instr::kNerixReadFile>::forward(
            *this, *mImpl, section::kNerixReadFilePassthrough, _hidl_cb, arg1, arg2);
}

Return<int32_t> BsNerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    return ValueCall<&INerix::EraseFileOrDirectory>::forward(
            *this, *mImpl, section::kEraseFileOrDirectoryPassthrough, instr::kEraseFileOrDirectory,
            arg1, arg2);
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0

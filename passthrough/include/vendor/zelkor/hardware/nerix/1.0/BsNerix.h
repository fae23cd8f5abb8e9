#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hidl/TaskRunner.h>
#include <utils/StrongPointer.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>
#include <functional>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// Stands between a caller and an INerix implementation loaded into the same
// process: every call is forwarded on the caller's thread inside a trace
// section and between passthrough instrumentation events, except
// notifySyspropsChanged, which runs later on the wrapper's own worker thread,
// and setHALInstrumentation, which the wrapper answers itself. Takes no lock;
// any number of threads may call it at once.
struct BsNerix : INerix, ::android::hardware::details::HidlInstrumentor {
    // `impl` must not be null.
    explicit BsNerix(const ::android::sp<INerix> impl);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void>
    debug(const ::android::hardware::hidl_handle& fd,
          const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    // Re-reads this process's instrumentation settings into the wrapper; the
    // implementation is not told.
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    // Queues the implementation's notifySyspropsChanged and returns at once;
    // fails with EX_TRANSACTION_FAILED when the queue is full.
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    ::android::hardware::Return<void> DirListFiles(const ::android::hardware::hidl_string& path,
                                                   DirListFiles_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> NerixWriteFile(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2,
            const ::android::hardware::hidl_string& arg3, uint32_t arg4, uint8_t arg5) override;
    ::android::hardware::Return<void> NerixReadFile(const ::android::hardware::hidl_string& arg1,
                                                    const ::android::hardware::hidl_string& arg2,
                                                    NerixReadFile_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> EraseFileOrDirectory(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2) override;

  private:
    // Queues a one-way call on mOnewayQueue.
    ::android::hardware::Return<void> addOnewayTask(std::function<void()> task);

    const ::android::sp<INerix> mImpl;
    // Declared last so that it is destroyed first: its worker is gone before
    // mImpl is released.
    ::android::hardware::details::TaskRunner mOnewayQueue;
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0

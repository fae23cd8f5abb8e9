#pragma once

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/IInterface.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// Client side of a remote INerix: each call becomes a transaction on the
// remote object's binder. The service methods take no lock and may run on
// any number of threads at once.
struct BpHwNerix : public ::android::hardware::BpInterface<INerix>,
                   public ::android::hardware::details::HidlInstrumentor {
    explicit BpHwNerix(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);
    ~BpHwNerix() override;

    typedef INerix Pure;

    bool isRemote() const override { return true; }

    // Marshalling of the four methods. They use nothing of the proxy but the
    // binder of `_hidl_this` and the flag and callbacks of the instrumentor.
    static ::android::hardware::Return<void> _hidl_DirListFiles(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_string& path, DirListFiles_cb _hidl_cb);
    static ::android::hardware::Return<int32_t> _hidl_NerixWriteFile(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2,
            const ::android::hardware::hidl_string& arg3, uint32_t arg4, uint8_t arg5);
    static ::android::hardware::Return<void> _hidl_NerixReadFile(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2, NerixReadFile_cb _hidl_cb);
    static ::android::hardware::Return<int32_t> _hidl_EraseFileOrDirectory(
            ::android::hardware::IInterface* _hidl_this,
            ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2);

    // The base operations travel through the base proxy's transactions.
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void>
    debug(const ::android::hardware::hidl_handle& fd,
          const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    // Reconfigures the remote side, not this proxy's instrumentor.
    ::android::hardware::Return<void> setHALInstrumentation() override;
    // Links a wrapper of `recipient` to the remote binder; the wrapper stays in
    // this proxy's list even when the binder refuses it.
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    // Unlinks and drops the newest wrapper made for `recipient`.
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

  protected:
    // Drops every death-recipient wrapper (newest first) before the base
    // class's own handling.
    void onLastStrongRef(const void* id) override;

  private:
    std::mutex _hidl_mMutex;
    std::vector<::android::sp<::android::hardware::hidl_binder_death_recipient>>
            _hidl_mDeathRecipients;
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0

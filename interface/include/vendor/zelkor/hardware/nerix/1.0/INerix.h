#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>
#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vendor::zelkor::hardware::nerix::V1_0 {

// The file service: every transport (binder proxy, passthrough wrapper) is an
// INerix, and the binder stub calls one.
struct INerix : public ::android::hidl::base::V1_0::IBase {
    // Lets callers write INerix::DebugInfo without naming the base package.
    typedef ::android::hidl::base::V1_0::DebugInfo DebugInfo;

    // "vendor.zelkor.hardware.nerix@1.0::INerix"
    static const char* descriptor;

    // Result callbacks: called exactly once, on the calling thread, before the
    // method returns; the result is valid only while the callback runs.
    using DirListFiles_cb = std::function<void(const IFileListResult& result)>;
    using NerixReadFile_cb = std::function<void(const IReadResult& result)>;

    // Right for an object that does its work in this process; a class that stands for an object
    // elsewhere has to override it.
    bool isRemote() const override { return false; }
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    // Writes the object's state for a person (what `nerix dump` shows); this
    // default writes nothing. The descriptor to write to is fd->data[0],
    // present when fd is not null and fd->numFds is at least 1: check both,
    // a caller may send no descriptor. It stays the caller's and is closed
    // when a remote call ends, so write during the call, or dup() it to keep
    // it. The reader is a client: write without blocking on it for long.
    // `options` are the caller's arguments, as it gave them.
    ::android::hardware::Return<void>
    debug(const ::android::hardware::hidl_handle& fd,
          const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;
    ~INerix() override {}

    // The four file operations. The library carries their strings and
    // numbers as they are; what they mean is the implementation's
    // convention. In the reference service's (README.md, "What the arguments
    // and results mean"), a directory is a path relative to the served root
    // ("" or "/" is the root), a name is one path component in it, and every
    // int32 result and every result header's status is 0 or a negative
    // errno (-ENOENT, -EXDEV for a path that would leave the root, ...): the
    // README's table says when each comes.

    // Lists the directory `path`: when header.status is 0, `files` holds
    // each entry's name, size, st_mode and mtime (seconds since the epoch).
    virtual ::android::hardware::Return<void> DirListFiles(
            const ::android::hardware::hidl_string& path, DirListFiles_cb _hidl_cb) = 0;
    // Writes the file arg2 in the directory arg1 with the content arg3:
    // every byte of it, its size counts (NULs included), at most
    // kMaxFileSize (types.h). arg4 gives the permission bits (at most 0777)
    // of a file the call creates; an existing file keeps its own. arg5 is 0
    // to replace the file, 1 to append to it (creating it when missing),
    // either all or nothing; anything else is -EINVAL. With the directory
    // bit S_IFDIR (040000) added to arg4 the call makes the directory arg2
    // in arg1 instead, with exactly those permission bits, one level per
    // call: arg3 must be empty and arg5 0, and an existing arg2 is -EEXIST.
    virtual ::android::hardware::Return<int32_t> NerixWriteFile(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2,
            const ::android::hardware::hidl_string& arg3, uint32_t arg4, uint8_t arg5) = 0;
    // Reads the file arg2 in the directory arg1: when header.status is 0,
    // `data` holds its whole content.
    virtual ::android::hardware::Return<void> NerixReadFile(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2, NerixReadFile_cb _hidl_cb) = 0;
    // Erases arg2 in the directory arg1: a file, a symlink (not its target)
    // or a directory with everything below it.
    virtual ::android::hardware::Return<int32_t> EraseFileOrDirectory(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2) = 0;

    // Casting, lookup and registration.
    static ::android::hardware::Return<::android::sp<INerix>> castFrom(
            const ::android::sp<INerix>& parent, bool emitError = false);
    static ::android::hardware::Return<::android::sp<INerix>> castFrom(
            const ::android::sp<::android::hidl::base::V1_0::IBase>& parent,
            bool emitError = false);
    // Waits (as long as the runtime's lookup does) for the instance.
    static ::android::sp<INerix> getService(const std::string& serviceName = "default",
                                            bool getStub = false);
    // Answers at once: null when the instance is not there.
    static ::android::sp<INerix> tryGetService(const std::string& serviceName = "default",
                                               bool getStub = false);
    [[nodiscard]] ::android::status_t registerAsService(const std::string& serviceName = "default");
    static bool registerForNotifications(
            const std::string& serviceName,
            const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>&
                    notification);
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0

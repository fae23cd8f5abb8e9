#pragma once

// The implementation that the registry's tests publish, look up and load:
// each answer says which instance gave it.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>
#include <string>
#include <utility>

namespace vendor::zelkor::hardware::nerix::V1_0::testing {

// EraseFileOrDirectory's answer: a call that returns it reached a TestNerix.
inline constexpr int32_t kTestNerixMarker = 4242;

// Instances the implementation library treats specially.
// HIDL_FETCH_INerix gives nothing for this one.
inline constexpr char kMissingInstance[] = "missing";
// For an instance whose name starts with this, HIDL_FETCH_INerix registers a
// TestNerix under that name, then gives nothing, so that only a lookup that
// looks again finds it.
inline constexpr char kRegistersLatePrefix[] = "registers-late";

struct TestNerix : INerix {
    explicit TestNerix(std::string instance) : mInstance(std::move(instance)) {}

    // A listing with one entry, named after the instance.
    ::android::hardware::Return<void> DirListFiles(const ::android::hardware::hidl_string& path,
                                                   DirListFiles_cb _hidl_cb) override {
        IFileInfo entry{};
        entry.name = mInstance;
        IFileListResult result{};
        result.files = ::android::hardware::hidl_vec<IFileInfo>{entry};
        _hidl_cb(result);
        return ::android::hardware::Void();
    }
    ::android::hardware::Return<int32_t> NerixWriteFile(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2,
            const ::android::hardware::hidl_string& arg3, uint32_t arg4, uint8_t arg5) override {
        return static_cast<int32_t>(arg4) + arg5;
    }
    ::android::hardware::Return<void> NerixReadFile(const ::android::hardware::hidl_string& arg1,
                                                    const ::android::hardware::hidl_string& arg2,
                                                    NerixReadFile_cb _hidl_cb) override {
        IReadResult result{};
        result.data = mInstance;
        _hidl_cb(result);
        return ::android::hardware::Void();
    }
    ::android::hardware::Return<int32_t> EraseFileOrDirectory(
            const ::android::hardware::hidl_string& arg1,
            const ::android::hardware::hidl_string& arg2) override {
        return kTestNerixMarker;
    }

  private:
    const std::string mInstance;
};

// The instance name that `nerix` answers in NerixReadFile, or "" when the
// call fails.
inline std::string instanceOf(INerix& nerix) {
    std::string instance;
    ::android::hardware::Return<void> ret =
            nerix.NerixReadFile("", "", [&](const IReadResult& result) { instance = result.data; });
    return ret.isOk() ? instance : std::string();
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0::testing

#pragma once

// Test helpers shared by the folders' tests: a scriptable INerix, a recorder
// of instrumentation events and a capture of HAL trace sections.

#include <cutils/trace.h>
#include <cutils/trace_capture.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::testing {

// An INerix whose four methods run the functions a test puts in; an unset
// function answers an empty result through the callback, or 0.
struct FakeNerix : public INerix {
    using hidl_string = ::android::hardware::hidl_string;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    std::function<Return<void>(const hidl_string&, DirListFiles_cb)> onDirListFiles;
    std::function<Return<int32_t>(const hidl_string&, const hidl_string&, const hidl_string&,
                                  uint32_t, uint8_t)>
            onNerixWriteFile;
    std::function<Return<void>(const hidl_string&, const hidl_string&, NerixReadFile_cb)>
            onNerixReadFile;
    std::function<Return<int32_t>(const hidl_string&, const hidl_string&)> onEraseFileOrDirectory;

    Return<void> DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) override {
        if (onDirListFiles) {
            return onDirListFiles(path, _hidl_cb);
        }
        _hidl_cb(IFileListResult{});
        return ::android::hardware::Void();
    }
    Return<int32_t> NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                   const hidl_string& arg3, uint32_t arg4, uint8_t arg5) override {
        if (onNerixWriteFile) {
            return onNerixWriteFile(arg1, arg2, arg3, arg4, arg5);
        }
        return 0;
    }
    Return<void> NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                               NerixReadFile_cb _hidl_cb) override {
        if (onNerixReadFile) {
            return onNerixReadFile(arg1, arg2, _hidl_cb);
        }
        _hidl_cb(IReadResult{});
        return ::android::hardware::Void();
    }
    Return<int32_t> EraseFileOrDirectory(const hidl_string& arg1,
                                         const hidl_string& arg2) override {
        if (onEraseFileOrDirectory) {
            return onEraseFileOrDirectory(arg1, arg2);
        }
        return 0;
    }
};

struct RecordedEvent {
    ::android::hardware::details::InstrumentationEvent event;
    std::string package;
    std::string version;
    std::string interface;
    std::string method;
    std::vector<void*> args;
};

// While alive: instrumentation is on and every event of objects made with the
// package "vendor.zelkor.hardware.nerix@1.0" is recorded. Make it before the
// objects under test: they read the settings when they are built.
class EventRecorder {
  public:
    EventRecorder() {
        mWasEnabled = ::android::hardware::details::instrumentationEnabled();
        ::android::hardware::details::setInstrumentationEnabled(true);
        mToken = ::android::hardware::details::addInstrumentationCallback(
                "vendor.zelkor.hardware.nerix@1.0",
                [this](::android::hardware::details::InstrumentationEvent event,
                       const char* package, const char* version, const char* interface,
                       const char* method, std::vector<void*>* args) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mEvents.push_back({event, package, version, interface, method, *args});
                });
    }
    ~EventRecorder() {
        ::android::hardware::details::removeInstrumentationCallback(mToken);
        ::android::hardware::details::setInstrumentationEnabled(mWasEnabled);
    }
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<RecordedEvent> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::vector<::android::hardware::details::InstrumentationEvent> kinds() const {
        std::vector<::android::hardware::details::InstrumentationEvent> out;
        for (const RecordedEvent& e : events()) {
            out.push_back(e.event);
        }
        return out;
    }

  private:
    mutable std::mutex mMutex;
    std::vector<RecordedEvent> mEvents;
    uint64_t mToken = 0;
    bool mWasEnabled = false;
};

// While alive: only the HAL trace tag is enabled and every section opened
// or closed in the process is recorded.
class HalTrace {
  public:
    HalTrace() : mSavedTags(atrace_get_enabled_tags()) { atrace_set_enabled_tags(ATRACE_TAG_HAL); }
    ~HalTrace() { atrace_set_enabled_tags(mSavedTags); }
    HalTrace(const HalTrace&) = delete;
    HalTrace& operator=(const HalTrace&) = delete;

    // "B:<name>" for an opening, "E" for a closing, in order.
    std::vector<std::string> sections() const {
        std::vector<std::string> out;
        for (const ::android::trace::Event& e : mCapture.events()) {
            out.push_back(e.begin ? "B:" + e.name : "E");
        }
        return out;
    }

  private:
    ::android::trace::Capture mCapture;
    uint64_t mSavedTags;
};

}  // namespace vendor::zelkor::hardware::nerix::V1_0::testing

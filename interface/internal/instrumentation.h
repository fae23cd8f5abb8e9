#pragma once

// Trace sections and instrumentation events of the three call paths (binder
// proxy, binder stub, passthrough wrapper), kept in one place so that every
// path names and reports calls the same way.
//
// Use:
//   beginSection(section::kDirListFilesClient);
//   deliver(enabled, instrumentor, kClientEntry, kDirListFiles, &path);
//   ...
//   endSection(status);
//
// Everything here is constant text; nothing is formatted at run time.

#include <cutils/trace.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>

#include <memory>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::instrumentation {

using ::android::hardware::details::InstrumentationCallbacks;
using ::android::hardware::details::InstrumentationEvent;

// The events this library produces; no other value is ever reported.
inline constexpr InstrumentationEvent kServerEntry = InstrumentationEvent::SERVER_API_ENTRY;
inline constexpr InstrumentationEvent kServerExit = InstrumentationEvent::SERVER_API_EXIT;
inline constexpr InstrumentationEvent kClientEntry = InstrumentationEvent::CLIENT_API_ENTRY;
inline constexpr InstrumentationEvent kClientExit = InstrumentationEvent::CLIENT_API_EXIT;
inline constexpr InstrumentationEvent kPassthroughEntry = InstrumentationEvent::PASSTHROUGH_ENTRY;
inline constexpr InstrumentationEvent kPassthroughExit = InstrumentationEvent::PASSTHROUGH_EXIT;

// Identity handed to each object's instrumentor.
inline constexpr char kPackageWithVersion[] = "vendor.zelkor.hardware.nerix@1.0";
inline constexpr char kInterfaceName[] = "INerix";

// Identification of a reported method, as the callbacks receive it.
struct Method {
    const char* package;
    const char* version;
    const char* interface;
    const char* name;
};

inline constexpr char kPackage[] = "vendor.zelkor.hardware.nerix";
inline constexpr char kBasePackage[] = "android.hidl.base";
inline constexpr char kVersion[] = "1.0";
inline constexpr char kBaseInterfaceName[] = "IBase";

inline constexpr Method kDirListFiles{kPackage, kVersion, kInterfaceName, "DirListFiles"};
inline constexpr Method kNerixWriteFile{kPackage, kVersion, kInterfaceName, "NerixWriteFile"};
inline constexpr Method kNerixReadFile{kPackage, kVersion, kInterfaceName, "NerixReadFile"};
inline constexpr Method kEraseFileOrDirectory{kPackage, kVersion, kInterfaceName,
                                              "EraseFileOrDirectory"};

// The inherited operations, reported by the passthrough wrapper only.
inline constexpr Method kInterfaceChain{kBasePackage, kVersion, kBaseInterfaceName,
                                        "interfaceChain"};
inline constexpr Method kDebug{kBasePackage, kVersion, kBaseInterfaceName, "debug"};
inline constexpr Method kInterfaceDescriptor{kBasePackage, kVersion, kBaseInterfaceName,
                                             "interfaceDescriptor"};
inline constexpr Method kGetHashChain{kBasePackage, kVersion, kBaseInterfaceName, "getHashChain"};
inline constexpr Method kLinkToDeath{kBasePackage, kVersion, kBaseInterfaceName, "linkToDeath"};
inline constexpr Method kPing{kBasePackage, kVersion, kBaseInterfaceName, "ping"};
inline constexpr Method kGetDebugInfo{kBasePackage, kVersion, kBaseInterfaceName, "getDebugInfo"};
inline constexpr Method kNotifySyspropsChanged{kBasePackage, kVersion, kBaseInterfaceName,
                                               "notifySyspropsChanged"};
inline constexpr Method kUnlinkToDeath{kBasePackage, kVersion, kBaseInterfaceName, "unlinkToDeath"};

// Trace section names: "HIDL::INerix::<method>::<path>".
namespace section {
inline constexpr char kDirListFilesClient[] = "HIDL::INerix::DirListFiles::client";
inline constexpr char kNerixWriteFileClient[] = "HIDL::INerix::NerixWriteFile::client";
inline constexpr char kNerixReadFileClient[] = "HIDL::INerix::NerixReadFile::client";
inline constexpr char kEraseFileOrDirectoryClient[] = "HIDL::INerix::EraseFileOrDirectory::client";

inline constexpr char kDirListFilesServer[] = "HIDL::INerix::DirListFiles::server";
inline constexpr char kNerixWriteFileServer[] = "HIDL::INerix::NerixWriteFile::server";
inline constexpr char kNerixReadFileServer[] = "HIDL::INerix::NerixReadFile::server";
inline constexpr char kEraseFileOrDirectoryServer[] = "HIDL::INerix::EraseFileOrDirectory::server";

inline constexpr char kDirListFilesPassthrough[] = "HIDL::INerix::DirListFiles::passthrough";
inline constexpr char kNerixWriteFilePassthrough[] = "HIDL::INerix::NerixWriteFile::passthrough";
inline constexpr char kNerixReadFilePassthrough[] = "HIDL::INerix::NerixReadFile::passthrough";
inline constexpr char kEraseFileOrDirectoryPassthrough[] =
        "HIDL::INerix::EraseFileOrDirectory::passthrough";
inline constexpr char kInterfaceChainPassthrough[] = "HIDL::INerix::interfaceChain::passthrough";
inline constexpr char kDebugPassthrough[] = "HIDL::INerix::debug::passthrough";
inline constexpr char kInterfaceDescriptorPassthrough[] =
        "HIDL::INerix::interfaceDescriptor::passthrough";
inline constexpr char kGetHashChainPassthrough[] = "HIDL::INerix::getHashChain::passthrough";
inline constexpr char kLinkToDeathPassthrough[] = "HIDL::INerix::linkToDeath::passthrough";
inline constexpr char kPingPassthrough[] = "HIDL::INerix::ping::passthrough";
inline constexpr char kGetDebugInfoPassthrough[] = "HIDL::INerix::getDebugInfo::passthrough";
inline constexpr char kNotifySyspropsChangedPassthrough[] =
        "HIDL::INerix::notifySyspropsChanged::passthrough";
inline constexpr char kUnlinkToDeathPassthrough[] = "HIDL::INerix::unlinkToDeath::passthrough";
}  // namespace section

// Opens a section when the HAL tag is enabled at this moment.
inline void beginSection(const char* name) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) {
        atrace_begin_body(name);
    }
}

// Closes the innermost section of this thread when the HAL tag is enabled at
// this moment (tested afresh: nothing is remembered from the opening). The
// end record carries `status`: OK, or the status code the call failed with.
inline void endSection(::android::status_t status) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) {
        atrace_end_body_with_status(status);
    }
}

// A call's status for its end record: OK, the transport's code, or
// UNKNOWN_ERROR for an exception that carries none.
[[nodiscard]] inline ::android::status_t statusOf(
        const ::android::hardware::details::return_status& ret) {
    if (ret.isOk()) {
        return ::android::OK;
    }
    const ::android::status_t err = ret.getStatus().transactionError();
    return err != ::android::OK ? err : ::android::UNKNOWN_ERROR;
}

// Where deliver() finds the callbacks: an object's instrumentor (its list as
// it stands), or a list copied earlier (a queued one-way task).
inline std::shared_ptr<const InstrumentationCallbacks> callbacksOf(
        const ::android::hardware::details::HidlInstrumentor& instrumentor) {
    return instrumentor.getInstrumentationCallbacks();
}
inline const std::shared_ptr<const InstrumentationCallbacks>& callbacksOf(
        const std::shared_ptr<const InstrumentationCallbacks>& copied) {
    return copied;
}

// The work of deliver() while instrumentation is on, out of line so that a
// call made while it is off pays only deliver()'s test of the flag.
template <typename Source, typename... Args>
[[gnu::noinline]] void deliverEnabled(const Source& source, InstrumentationEvent event,
                                      const Method& method, Args*... args) {
    std::vector<void*> arguments{const_cast<void*>(static_cast<const void*>(args))...};
    const std::shared_ptr<const InstrumentationCallbacks> callbacks = callbacksOf(source);
    if (callbacks == nullptr) {
        return;
    }
    for (const auto& callback : *callbacks) {
        if (!callback) {
            continue;
        }
        callback(event, method.package, method.version, method.interface, method.name, &arguments);
    }
}

// Delivers one event. Nothing at all happens unless `enabled`: the list is
// not fetched and no argument vector is built. Otherwise the addresses
// `args` (never values) go into one vector, every callback is called with it
// in list order on this thread, and the vector is released afterwards. An
// entry without a target is passed over rather than thrown at.
template <typename Source, typename... Args>
inline void deliver(bool enabled, const Source& source, InstrumentationEvent event,
                    const Method& method, Args*... args) {
    if (enabled) {
        deliverEnabled(source, event, method, args...);
    }
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0::instrumentation

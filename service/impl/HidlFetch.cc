#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0-impl"

#include <log/log.h>
#include <nerix/fs/confined_root.h>
#include <nerix/impl/Nerix.h>

#include <memory>
#include <string>
#include <utility>

#include "Settings.h"

// Passthrough entry point: the implementation serving the tree below
// $NERIX_ROOT, or null (with a log line) when that is unset or cannot be
// opened. Every instance name is served the same way.
extern "C" ::android::hidl::base::V1_0::IBase* HIDL_FETCH_INerix(const char* instance) {
    const std::string root = nerix::settings::text(nerix::settings::kRoot);
    if (root.empty()) {
        ALOGE("INerix/%s: NERIX_ROOT is not set; it names the directory to serve", instance);
        return nullptr;
    }
    std::unique_ptr<::nerix::fs::ConfinedRoot> confined;
    if (int err = ::nerix::fs::ConfinedRoot::open(root, &confined); err != 0) {
        ALOGE("INerix/%s: cannot serve NERIX_ROOT=%s: %s", instance, root.c_str(),
              ::nerix::fs::ConfinedRoot::openErrorText(err).c_str());
        return nullptr;
    }
    // No reference taken: the caller's sp owns the new object.
    return new ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix(std::move(confined),
                                                                              root);
}

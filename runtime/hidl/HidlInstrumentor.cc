#define LOG_TAG "hidl"

#include <android-base/thread_annotations.h>
#include <hidl/HidlSupport.h>
#include <log/log.h>

#include "Settings.h"

namespace android {
namespace hardware {
namespace details {

namespace {

struct Registered {
    uint64_t token;
    std::string package;
    InstrumentationCallback callback;
};

// The process-wide settings; never destroyed, so objects that outlive static
// destruction can still read them.
struct Settings {
    std::atomic<bool> enabled{false};
    android::base::Mutex lock;
    uint64_t nextToken GUARDED_BY(lock) = 1;
    std::vector<Registered> callbacks GUARDED_BY(lock);
};

Settings& settings() {
    static Settings* const instance = [] {
        auto* s = new Settings;
        s->enabled.store(nerix::settings::flag(nerix::settings::kHalInstrumentation));
        return s;
    }();
    return *instance;
}

// Reads the environment when the library is loaded rather than at first use.
[[maybe_unused]] const bool gSettingsLoaded = (settings(), true);

}  // namespace

void setInstrumentationEnabled(bool enabled) {
    settings().enabled.store(enabled, std::memory_order_release);
}

bool instrumentationEnabled() {
    return settings().enabled.load(std::memory_order_acquire);
}

uint64_t addInstrumentationCallback(const std::string& package, InstrumentationCallback cb) {
    Settings& s = settings();
    android::base::MutexLock guard(s.lock);
    uint64_t token = s.nextToken++;
    s.callbacks.push_back(Registered{token, package, std::move(cb)});
    return token;
}

void removeInstrumentationCallback(uint64_t token) {
    Settings& s = settings();
    android::base::MutexLock guard(s.lock);
    for (auto it = s.callbacks.begin(); it != s.callbacks.end(); ++it) {
        if (it->token == token) {
            s.callbacks.erase(it);
            return;
        }
    }
}

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mInstrumentationLibPackage(package), mInterfaceName(interface) {
    configureInstrumentation(false);
}

HidlInstrumentor::~HidlInstrumentor() = default;

void HidlInstrumentor::configureInstrumentation(bool log) {
    auto callbacks = std::make_shared<InstrumentationCallbacks>();
    bool enabled;
    {
        Settings& s = settings();
        android::base::MutexLock guard(s.lock);
        enabled = s.enabled.load(std::memory_order_acquire);
        for (const Registered& r : s.callbacks) {
            if (r.package.empty() || r.package == mInstrumentationLibPackage) {
                callbacks->push_back(r.callback);
            }
        }
    }
    size_t count = callbacks->size();
    std::shared_ptr<const InstrumentationCallbacks> published = std::move(callbacks);
    std::atomic_store_explicit(&mInstrumentationCallbacks, std::move(published),
                               std::memory_order_release);
    mEnableInstrumentation.store(enabled, std::memory_order_release);
    if (log) {
        ALOGI("%s::%s: instrumentation %s, %zu callback(s)", mInstrumentationLibPackage.c_str(),
              mInterfaceName.c_str(), enabled ? "on" : "off", count);
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

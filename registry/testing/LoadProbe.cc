// Loads and unloads the interface library (NERIX_LIBRARY) in a process that
// is not linked with it, and prints after each step what the runtime's
// factory tables hold under the INerix descriptor:
//   <step> stub=<entry> wrapper=<entry> stubs=<n> wrappers=<n> resident=<0|1>
// where an entry is "none", "sentinel" (this program's own factory),
// "library" (a factory inside the library) or "other", and n is the table's
// size less its size at the start.

#include <android/hidl/base/1.0/IBase.h>
#include <dlfcn.h>
#include <hidl/Static.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hidl::base::V1_0::IBase;
namespace details = ::android::hardware::details;

constexpr char kDescriptor[] = "vendor.zelkor.hardware.nerix@1.0::INerix";
constexpr char kOtherDescriptor[] = "vendor.zelkor.hardware.other@1.0::IOther";

sp<IBinder> sentinelStub(void*) {
    return nullptr;
}
sp<IBase> sentinelWrapper(void*) {
    return nullptr;
}

template <typename Factory>
std::string classify(const Factory& factory, void* sentinel) {
    if (!factory) {
        return "none";
    }
    using Pointer = typename Factory::result_type (*)(void*);
    const Pointer* target = factory.template target<Pointer>();
    if (target == nullptr) {
        return "other";
    }
    void* address = reinterpret_cast<void*>(*target);
    if (address == sentinel) {
        return "sentinel";
    }
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
        std::strcmp(info.dli_fname, NERIX_LIBRARY) == 0) {
        return "library";
    }
    return "other";
}

bool resident() {
    void* handle = dlopen(NERIX_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

size_t gStartStubs = 0;
size_t gStartWrappers = 0;

void show(const char* step) {
    auto& stubs = details::getBnConstructorMap();
    auto& wrappers = details::getBsConstructorMap();
    std::printf(
            "%s stub=%s wrapper=%s stubs=%zd wrappers=%zd resident=%d\n", step,
            classify(stubs.get(kDescriptor, nullptr), reinterpret_cast<void*>(&sentinelStub))
                    .c_str(),
            classify(wrappers.get(kDescriptor, nullptr), reinterpret_cast<void*>(&sentinelWrapper))
                    .c_str(),
            static_cast<ssize_t>(stubs.size() - gStartStubs),
            static_cast<ssize_t>(wrappers.size() - gStartWrappers), resident() ? 1 : 0);
    std::fflush(stdout);
}

void setSentinels() {
    details::getBnConstructorMap().set(kDescriptor, sentinelStub);
    details::getBsConstructorMap().set(kDescriptor, sentinelWrapper);
}

}  // namespace

int main() {
    gStartStubs = details::getBnConstructorMap().size();
    gStartWrappers = details::getBsConstructorMap().size();
    show("start");

    setSentinels();
    show("sentinel-set");

    void* handle = dlopen(NERIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    show("loaded");

    // Another library enters its own factories under the same key.
    setSentinels();
    show("replaced");

    dlclose(handle);
    show("unloaded");

    handle = dlopen(NERIX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    show("reloaded");

    // The entries are gone before the unload; an unrelated entry stays.
    details::getBnConstructorMap().erase(kDescriptor);
    details::getBsConstructorMap().erase(kDescriptor);
    details::getBnConstructorMap().set(kOtherDescriptor, sentinelStub);
    details::getBsConstructorMap().set(kOtherDescriptor, sentinelWrapper);
    show("erased");

    dlclose(handle);
    show("unloaded-again");
    return 0;
}

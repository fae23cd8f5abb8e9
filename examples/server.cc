// A service of your own: an INerix that keeps files in memory, in one flat
// directory (the root), published as instance NAME (default "example").
//
//   nerix-example-server [NAME]
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::zelkor::hardware::nerix::V1_0;

class MemoryNerix : public INerix {
  public:
    Return<void> DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) override {
        // Value-initialised, so the header's status is 0, meaning success, unless an error is
        // stored below.
        IFileListResult result{};
        std::lock_guard<std::mutex> guard(mLock);
        if (!isRoot(path)) {
            result.header.status = -ENOENT;
        } else {
            // The lock keeps the map's size fixed between this resize and the loop, so i stays
            // within files. Entries come out in name order, as std::map iterates.
            result.files.resize(mFiles.size());
            size_t i = 0;
            for (const auto& [name, content] : mFiles) {
                result.files[i].name = name;
                result.files[i].attributes.size = content.size();
                result.files[i].attributes.mode = 0100644;  // a regular file, rw-r--r--
                ++i;
            }
        }
        _hidl_cb(result);  // exactly once, on every path
        return Void();
    }

    Return<int32_t> NerixWriteFile(const hidl_string& dir, const hidl_string& name,
                                   const hidl_string& data, uint32_t /* mode: all are 0644 */,
                                   uint8_t flags) override {
        if (!isRoot(dir)) {
            return -ENOENT;
        }
        if (name.empty() || flags > 1) {
            return -EINVAL;
        }
        std::lock_guard<std::mutex> guard(mLock);
        std::string& content = mFiles[name];
        const std::string bytes(data.c_str(), data.size());  // binary-safe
        content = flags == 1 ? content + bytes : bytes;
        return 0;
    }

    Return<void> NerixReadFile(const hidl_string& dir, const hidl_string& name,
                               NerixReadFile_cb _hidl_cb) override {
        IReadResult result{};
        std::lock_guard<std::mutex> guard(mLock);
        auto found = mFiles.find(name);
        // Another directory and an unknown name give the same answer.
        if (!isRoot(dir) || found == mFiles.end()) {
            result.header.status = -ENOENT;
        } else {
            result.data = found->second;
        }
        _hidl_cb(result);
        return Void();
    }

    Return<int32_t> EraseFileOrDirectory(const hidl_string& dir, const hidl_string& name) override {
        std::lock_guard<std::mutex> guard(mLock);
        // The test on dir comes first and short-circuits, so a call for another directory erases
        // nothing. erase returns the number of entries removed, 0 or 1, so a second erase of the
        // same name yields -ENOENT.
        return isRoot(dir) && mFiles.erase(name) == 1 ? 0 : -ENOENT;
    }

  private:
    // Only the empty string and exactly "/" count as the root; "//" does not.
    static bool isRoot(const hidl_string& dir) { return dir.empty() || dir == "/"; }

    std::mutex mLock;
    std::map<std::string, std::string> mFiles;
};

int main(int argc, char** argv) {
    const std::string instance = argc > 1 ? argv[1] : "example";
    // Size the binder thread pool before anything else touches binder.
    if (::android::status_t err =
                ::android::hardware::configureRpcThreadpool(4, true /* this thread joins */);
        err != ::android::OK) {
        std::fprintf(stderr, "cannot size the thread pool: %s\n",
                     ::android::statusToString(err).c_str());
        return 1;
    }

    // Without the service manager program a registration would land in this
    // process's own registry, where no client can find it.
    if (!::android::hardware::defaultServiceManager()->isRemote()) {
        std::fprintf(stderr, "no service manager (is nerix-servicemanager running?)\n");
        return 1;
    }
    sp<MemoryNerix> service = new MemoryNerix;
    if (service->registerAsService(instance) != ::android::OK) {
        std::fprintf(stderr, "cannot register %s\n", instance.c_str());
        return 1;
    }
    std::printf("serving %s/%s\n", INerix::descriptor, instance.c_str());
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();  // serves calls until the process is stopped
    return 0;
}

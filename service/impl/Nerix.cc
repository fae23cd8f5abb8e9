#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0-impl"

#include <nerix/impl/Nerix.h>

#include <log/log.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::implementation {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::nerix::fs::ConfinedRoot;

namespace {

std::string_view view(const hidl_string& s) {
    return std::string_view(s.c_str(), s.size());
}

// Whole seconds (rounded down) of a time in nanoseconds, low 32 bits.
uint32_t mtimeSeconds(int64_t ns) {
    int64_t seconds = ns / 1000000000;
    if (ns % 1000000000 < 0) {
        --seconds;
    }
    return static_cast<uint32_t>(seconds);
}

}  // namespace

Nerix::Nerix(std::unique_ptr<ConfinedRoot> root) : mRoot(std::move(root)) {
    LOG_ALWAYS_FATAL_IF(mRoot == nullptr, "Nerix needs an opened root");
}

Return<void> Nerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    IFileListResult result{};
    std::vector<::nerix::fs::Entry> entries;
    int err = mRoot->list(view(path), &entries);
    if (err == 0) {
        size_t cost = 0;
        for (const auto& entry : entries) {
            cost += entry.name.size() + kListEntryCost;
        }
        if (cost > kMaxFileSize) {
            err = -EFBIG;
        }
    }
    if (err == 0) {
        result.files.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            IFileInfo& info = result.files[i];
            info.name = entries[i].name;
            info.attributes.size = entries[i].size;
            info.attributes.mode = entries[i].mode;
            info.attributes.mtime = mtimeSeconds(entries[i].mtimeNs);
        }
    }
    result.header.status = err;
    _hidl_cb(result);
    return Void();
}

Return<int32_t> Nerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                      const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    if ((arg4 & ~kPermissionBits) != 0) {
        return -EINVAL;
    }
    return mRoot->write(view(arg1), view(arg2), view(arg3), arg4, arg5, kMaxFileSize);
}

Return<void> Nerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                  NerixReadFile_cb _hidl_cb) {
    IReadResult result{};
    std::string content;
    result.header.status = mRoot->read(view(arg1), view(arg2), kMaxFileSize, &content);
    if (result.header.status == 0) {
        // Lent, not copied: `content` outlives the callback.
        result.data.setToExternal(content.c_str(), content.size());
    }
    _hidl_cb(result);
    return Void();
}

Return<int32_t> Nerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    return mRoot->erase(view(arg1), view(arg2));
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0::implementation

#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0-impl"

#include <nerix/impl/Nerix.h>

#include <hwbinder/ProcessState.h>
#include <log/log.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::implementation {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::nerix::fs::ConfinedRoot;

static_assert(Nerix::kDirectoryBit == S_IFDIR, "the directory bit is that of st_mode");

namespace {

// Borrows the bytes of `s`, which must outlive the view. The explicit size keeps an embedded NUL
// visible to ConfinedRoot instead of cutting the path short there.
std::string_view view(const hidl_string& s) {
    return std::string_view(s.c_str(), s.size());
}

// Whole seconds (rounded down) of a time in nanoseconds, low 32 bits.
uint32_t mtimeSeconds(int64_t ns) {
    int64_t seconds = ns / 1000000000;
    // Division truncates towards zero, so a negative time with a remainder needs one second less:
    // -1500000000 ns gives -1 with remainder -500000000 and becomes -2, while -2000000000 stays
    // -2.
    if (ns % 1000000000 < 0) {
        --seconds;
    }
    return static_cast<uint32_t>(seconds);
}

// Writes all of `text` to `fd` without ever blocking for long: the reader is
// a client, and a service does not wait on its clients. A reader that has
// gone (EPIPE) or takes nothing for kDumpWriteMillis ends the write.
void writeToReader(int fd, std::string_view text) {
    const int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK a full pipe would hold the thread inside write(), and the poll timeout
    // below would never come into play.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return;
    }
    // A closed pipe raises SIGPIPE on this thread: keep it pending instead of
    // ending the service, and take it back afterwards.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool raised = false;
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        // The timeout covers one stall, not the whole text: it starts afresh whenever the pipe is
        // full again. poll also returns above 0 when the reader has closed; the next write then
        // fails with EPIPE and ends the loop.
        if (n < 0 && errno == EAGAIN && poll(&writable, 1, Nerix::kDumpWriteMillis) > 0) {
            continue;
        }
        // Only EPIPE comes with a SIGPIPE to take back; after a timeout there is none from this
        // write.
        raised = n < 0 && errno == EPIPE;
        break;
    }
    if (raised) {
        const timespec now{0, 0};
        // The zero timeout takes a pending signal or returns at once. This has to happen before
        // the mask is restored, or the pending SIGPIPE would be delivered at that moment.
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // Puts back the caller's mask rather than unblocking SIGPIPE, so a thread that had it blocked
    // before keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

Nerix::Nerix(std::unique_ptr<ConfinedRoot> root, std::string rootPath)
    : mRoot(std::move(root)),
      mRootPath(std::move(rootPath)),
      mStarted(std::chrono::steady_clock::now()) {
    // Tests the member, because the parameter is already moved from and null here.
    LOG_ALWAYS_FATAL_IF(mRoot == nullptr, "Nerix needs an opened root");
}

// Returns `status` unchanged so that callers can count and answer in one expression. The counters
// order no other data, so relaxed increments are enough; a dump taken meanwhile may see a call as
// served before it shows as failed.
int32_t Nerix::count(Method method, int32_t status) {
    mCalls[method].served.fetch_add(1, std::memory_order_relaxed);
    if (status != 0) {
        mCalls[method].failed.fetch_add(1, std::memory_order_relaxed);
    }
    return status;
}

Return<void> Nerix::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    const native_handle_t* handle = fd.getNativeHandle();
    if (handle == nullptr || handle->numFds < 1) {
        return Void();
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - mStarted);
    std::string text = std::string(descriptor) + "\nroot: " + mRootPath +
                       "\nuptime: " + std::to_string(uptime.count()) + " s\n";
    if (options.size() != 0) {
        text += "options: none are taken; ignored:";
        for (const auto& option : options) {
            text += " " + std::string(view(option));
        }
        text += "\n";
    }
    // What the process configured, and every thread serving binder now:
    // those, the reserve and the one taking connections.
    text += "binder threads: " +
            std::to_string(::android::hardware::ProcessState::self()->getMaxThreads()) +
            " configured, " + std::to_string(::android::hardware::details::binderThreadCount()) +
            " running with the reserve and the connection acceptor\n";
    text += "calls:\n";
    constexpr const char* kNames[kMethods] = {"DirListFiles", "NerixWriteFile", "NerixReadFile",
                                              "EraseFileOrDirectory"};
    for (int method = 0; method < kMethods; ++method) {
        char line[128];
        std::snprintf(line, sizeof(line), "  %-21s served %" PRIu64 ", failed %" PRIu64 "\n",
                      kNames[method], mCalls[method].served.load(std::memory_order_relaxed),
                      mCalls[method].failed.load(std::memory_order_relaxed));
        text += line;
    }
    const auto connections = ::android::hardware::details::acceptedConnectionsByPeer();
    text += "connections:" + std::string(connections.empty() ? " none\n" : "\n");
    for (const auto& [pid, open] : connections) {
        text += "  pid " + std::to_string(pid) + ": " + std::to_string(open) + "\n";
    }
    writeToReader(handle->data[0], text);
    return Void();
}

Return<void> Nerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    IFileListResult result{};
    std::vector<::nerix::fs::Entry> entries;
    int err = mRoot->list(view(path), &entries);
    if (err == 0) {
        // Adds up the cost before any entry is copied, so a listing that is too large leaves
        // `files` empty. A 10-byte name costs 10 + 96 = 106.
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
    result.header.status = count(kDirListFiles, err);
    _hidl_cb(result);
    return Void();
}

Return<int32_t> Nerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                      const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    if ((arg4 & ~kPermissionBits) == kDirectoryBit) {
        // A directory holds no content, and is neither replaced nor appended to.
        if (arg3.size() != 0 || arg5 != ConfinedRoot::kReplace) {
            return count(kNerixWriteFile, -EINVAL);
        }
        return count(kNerixWriteFile, mRoot->makeDirectory(view(arg1), view(arg2), arg4));
    }
    if ((arg4 & ~kPermissionBits) != 0) {
        return count(kNerixWriteFile, -EINVAL);
    }
    return count(kNerixWriteFile,
                 mRoot->write(view(arg1), view(arg2), view(arg3), arg4, arg5, kMaxFileSize));
}

Return<void> Nerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                  NerixReadFile_cb _hidl_cb) {
    IReadResult result{};
    std::string content;
    result.header.status =
            count(kNerixReadFile, mRoot->read(view(arg1), view(arg2), kMaxFileSize, &content));
    // On an error `data` stays empty, whatever the read may have put into `content`.
    if (result.header.status == 0) {
        // Lent, not copied: `content` outlives the callback.
        result.data.setToExternal(content.c_str(), content.size());
    }
    _hidl_cb(result);
    return Void();
}

Return<int32_t> Nerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    return count(kEraseFileOrDirectory, mRoot->erase(view(arg1), view(arg2)));
}

}  // namespace vendor::zelkor::hardware::nerix::V1_0::implementation

// Claims of instances: which live process an instance belongs to, kept by
// the kernel rather than by the service manager, so that it holds while no
// service manager runs and across a restart.
//
// An instance is claimed by holding an exclusive flock on the file
// i-<16 hex digits>.lock in the runtime directory, the digits a 64-bit
// FNV-1a hash of "<descriptor>/<instance>" (instance names may hold any
// byte, a file name may not). The lock goes with the process, however it
// ends, so a claim never outlives its holder and nothing needs cleaning up
// after a kill. The holder writes its pid into the file for the message of
// whoever is refused.
//
// A holder that ends normally removes its files. Removal and claiming race
// safely: a claimer that locked a file checks afterwards that the path still
// names the file it locked, and starts over when it does not (it locked a
// file its last holder had already removed).

#include <hidl/ServiceManagement.h>

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "socket.h"

namespace android {
namespace hardware {
namespace details {

namespace {

using ::android::base::unique_fd;

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

// The pid a holder wrote into its file, 0 when it has not yet.
pid_t holderOf(int fd) {
    char text[16] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0) {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The claims this process holds, by "<descriptor>/<instance>". Never
// destroyed: registrations may be made until the very end.
struct Claims {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, unique_fd>> held;  // path, locked file
};

Claims& claims() {
    static Claims* const instance = new Claims;
    return *instance;
}

// Removes the claim files when the process ends normally (not in a forked
// child, which holds its parent's locks but not its claims).
struct ClaimFiles {
    const pid_t owner = getpid();
    ~ClaimFiles() {
        if (getpid() != owner) {
            return;
        }
        Claims& all = claims();
        std::lock_guard<std::mutex> guard(all.lock);
        for (const auto& entry : all.held) {
            unlink(entry.second.first.c_str());
        }
    }
};

ClaimFiles gClaimFiles;

}  // namespace

status_t claimInstance(const std::string& descriptor, const std::string& instance, pid_t* holder) {
    const std::string key = descriptor + "/" + instance;
    Claims& all = claims();
    std::lock_guard<std::mutex> guard(all.lock);
    if (all.held.count(key) != 0) {
        return OK;
    }
    status_t err = OK;
    const std::string dir = runtimeDir(&err);
    if (dir.empty()) {
        return err;
    }
    char name[32];
    snprintf(name, sizeof(name), "/i-%016" PRIx64 ".lock", fnv1a(key));
    const std::string path = dir + name;
    for (;;) {
        unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.ok()) {
            return -errno;
        }
        struct stat locked {};
        if (fstat(fd.get(), &locked) != 0) {
            return -errno;
        }
        if (!S_ISREG(locked.st_mode) || locked.st_uid != geteuid()) {
            return PERMISSION_DENIED;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                return -errno;
            }
            if (holder != nullptr) {
                *holder = holderOf(fd.get());
            }
            return ALREADY_EXISTS;
        }
        struct stat named {};
        if (stat(path.c_str(), &named) != 0 || !sameFile(named, locked)) {
            continue;  // removed by its last holder after we opened it
        }
        // The claim holds without the pid: only a refused claimer's message
        // would lack it.
        const std::string pid = std::to_string(getpid()) + "\n";
        const bool told =
                ftruncate(fd.get(), 0) == 0 &&
                pwrite(fd.get(), pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
        (void)told;
        all.held.emplace(key, std::make_pair(path, std::move(fd)));
        return OK;
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#include <nerix/fs/confined_root.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace nerix {
namespace fs {
namespace {

using android::base::unique_fd;

constexpr char kTempPrefix[] = ".nerix-tmp.";
// Attempts at a fresh temporary name before giving up with -EEXIST.
constexpr int kTempAttempts = 16;
// Attempts at resolving a `dir` that keeps being interrupted by renames.
constexpr int kResolveAttempts = 64;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kOpenFinal = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Names of the service's own temporary files, which clients never see.
bool isTempName(std::string_view name) {
    return name.substr(0, sizeof(kTempPrefix) - 1) == kTempPrefix;
}

// Kernel pseudo-filesystems: their files are the kernel's interfaces
// (process memory and environment, sysctls, device, cgroup and security
// controls), not stored content, so the service neither reads nor writes
// them nor erases below them. What <linux/magic.h> lacks is spelled out.
bool isPseudoFilesystem(__fsword_t type) {
    constexpr __fsword_t kConfigfsMagic = 0x62656570;
    constexpr __fsword_t kFuseCtlMagic = 0x65735543;
    constexpr __fsword_t kMqueueMagic = 0x19800202;
    switch (type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case kConfigfsMagic:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case kFuseCtlMagic:
        case kMqueueMagic:
        case RDTGROUP_SUPER_MAGIC:
        case USBDEVICE_SUPER_MAGIC:
        case NSFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// -EPERM when the opened `fd` lies on a kernel pseudo-filesystem. Asked of
// the descriptor, not of a path, so nothing can be swapped in between.
int checkServable(int fd) {
    struct statfs fs;
    while (::fstatfs(fd, &fs) != 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return isPseudoFilesystem(fs.f_type) ? -EPERM : 0;
}

int checkName(std::string_view name) {
    constexpr std::string_view kForbidden("/\0", 2);
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." ||
        name.find_first_of(kForbidden) != std::string_view::npos || isTempName(name)) {
        return -EINVAL;
    }
    return 0;
}

// Content operations only touch regular files.
int checkRegular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        return -EISDIR;
    }
    if (S_ISLNK(st.st_mode)) {
        return -ELOOP;
    }
    return -EINVAL;
}

// Opens `dir` strictly beneath `rootFd`; `access` is O_RDONLY or O_PATH.
int openBeneath(int rootFd, std::string_view dir, uint64_t access, unique_fd* out) {
    if (dir.find('\0') != std::string_view::npos) {
        return -EINVAL;
    }
    const std::string path = dir.empty() || dir == "/" ? std::string(".") : std::string(dir);
    open_how how{};
    how.flags = access | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // The kernel gives EAGAIN when any rename on the system coincides with
    // resolving a ".."; such a lookup is simply repeated.
    int eagainLeft = kResolveAttempts;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof(how));
        if (fd >= 0) {
            unique_fd opened(static_cast<int>(fd));
            const int rc = checkServable(opened.get());
            if (rc == 0) {
                *out = std::move(opened);
            }
            return rc;
        }
        if (errno != EINTR && (errno != EAGAIN || --eagainLeft == 0)) {
            return -errno;
        }
    }
}

// Stats the final component without following it; -ENOENT if it is missing.
int statFinal(int dirFd, const std::string& name, struct stat* st) {
    return ::fstatat(dirFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// Opens an existing regular file for reading. The type is checked before the
// open, so a FIFO or device is never opened, and again on the opened file in
// case the entry was swapped in between. `st` receives the stat of the
// opened file.
int openRegular(int dirFd, const std::string& name, unique_fd* out, struct stat* st) {
    int rc = statFinal(dirFd, name, st);
    if (rc == 0) {
        rc = checkRegular(*st);
    }
    if (rc != 0) {
        return rc;
    }
    unique_fd fd;
    do {
        fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | kOpenFinal));
    } while (!fd.ok() && errno == EINTR);
    if (!fd.ok()) {
        return -errno;
    }
    if (::fstat(fd.get(), st) != 0) {
        return -errno;
    }
    rc = checkRegular(*st);
    if (rc == 0) {
        // A pseudo-file mounted over a file of the tree.
        rc = checkServable(fd.get());
    }
    if (rc == 0) {
        *out = std::move(fd);
    }
    return rc;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int syncFd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return -errno;
        }
    }
    return 0;
}

int64_t toNanos(const timespec& ts) {
    int64_t ns;
    if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
        return ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    }
    return ns;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Names in the directory open as `dirFd`, without "." and "..".
int readNames(int dirFd, std::vector<std::string>* names) {
    unique_fd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dup.ok()) {
        return -errno;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dup.get()));
    if (!dir) {
        return -errno;
    }
    dup.release();
    ::rewinddir(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            return -errno;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names->emplace_back(name);
        }
    }
}

// Removes `name` below `parentFd`, descending into directories without
// following symlinks.
int removeEntry(int parentFd, const std::string& name) {
    if (::unlinkat(parentFd, name.c_str(), 0) == 0) {
        return 0;
    }
    if (errno != EISDIR) {
        return -errno;
    }
    unique_fd child(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.ok()) {
        return -errno;
    }
    // A pseudo-filesystem mounted below: removing there would remove kernel
    // objects (cgroups, configfs items), not files.
    int rc = checkServable(child.get());
    std::vector<std::string> names;
    if (rc == 0) {
        rc = readNames(child.get(), &names);
    }
    for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
        rc = removeEntry(child.get(), names[i]);
    }
    if (rc != 0) {
        return rc;
    }
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

// A fresh random name with the reserved prefix, or -errno.
int randomTempName(std::string* out) {
    // Requests this small are never cut short.
    uint64_t random = 0;
    ssize_t n;
    do {
        n = ::getrandom(&random, sizeof(random), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -errno;
    }
    char suffix[17];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(random));
    *out = std::string(kTempPrefix) + suffix;
    return 0;
}

// The new content of a replaced file, written where no client sees it and
// named only once it is complete.
//
// Where the filesystem has unnamed files (O_TMPFILE) the content goes to one
// in the target's directory: a crash while it is written leaves nothing
// behind. Only when it is complete does it get a reserved temporary name,
// for the moment before it is renamed over the target (a file cannot be
// linked over an existing name). Elsewhere the file has its reserved name
// from the start. Either way a crash can leave a reserved name behind, which
// clients never see and ConfinedRoot::removeLeftovers() removes.
class TempFile {
  public:
    explicit TempFile(int dirFd) : dirFd_(dirFd) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty()) {
            ::unlinkat(dirFd_, name_.c_str(), 0);
        }
    }

    int create() {
        int fd;
        do {
            fd = ::openat(dirFd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_.reset(fd);
            return 0;
        }
        // The filesystem has no unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR) {
            return -errno;
        }
        return nameFile([this](const std::string& name) {
            int fd;
            do {
                fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFinal, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                fd_.reset(fd);
            }
            return fd >= 0;
        });
    }

    int fd() const { return fd_.get(); }

    // Renames the complete file over `target`; from then on it is the target.
    int commit(const std::string& target) {
        if (name_.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
            const int rc = nameFile([this, &self](const std::string& name) {
                // Through /proc anyone may link an unnamed file; without /proc
                // only a caller with CAP_DAC_READ_SEARCH may link it directly.
                return ::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) ==
                               0 ||
                       (errno == ENOENT &&
                        ::linkat(fd_.get(), "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0);
            });
            if (rc != 0) {
                return rc;
            }
        }
        if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) {
            return -errno;
        }
        name_.clear();
        return 0;
    }

  private:
    // Gives the file a fresh reserved name through `make`, which answers
    // whether the name was taken; -errno on any failure but EEXIST.
    template <typename Make>
    int nameFile(const Make& make) {
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            std::string name;
            if (const int rc = randomTempName(&name); rc != 0) {
                return rc;
            }
            if (make(name)) {
                name_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) {
                return -errno;
            }
        }
        return -EEXIST;
    }

    const int dirFd_;
    std::string name_;  // empty while the file has no name
    unique_fd fd_;
};

// Gives `fd` the owner and group of `old` as far as this process may: any
// owner takes CAP_CHOWN; without it the owner stays this process's, and so
// does the group unless it is one of this process's groups.
int keepOwner(int fd, const struct stat& old) {
    const auto mayNot = [] { return errno == EPERM || errno == EINVAL; };
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
        return 0;
    }
    if (!mayNot()) {
        return -errno;
    }
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || mayNot()) {
        return 0;
    }
    return -errno;
}

// Puts `data` in place of dir/name as one step (see TempFile), with the
// permission bits `perms`, and with the owner and group of `owner` when it
// is not null.
int replaceFile(int dirFd, const std::string& name, std::string_view data, mode_t perms,
                const struct stat* owner) {
    TempFile temp(dirFd);
    int rc = temp.create();
    if (rc == 0 && owner != nullptr) {
        rc = keepOwner(temp.fd(), *owner);
    }
    if (rc == 0) {
        rc = ::fchmod(temp.fd(), perms) == 0 ? 0 : -errno;
    }
    if (rc == 0) {
        rc = writeAll(temp.fd(), data);
    }
    if (rc == 0) {
        rc = syncFd(temp.fd());
    }
    if (rc == 0) {
        rc = temp.commit(name);
    }
    if (rc == 0) {
        rc = syncFd(dirFd);
    }
    return rc;
}

// Reads the open file `fd`, `size` bytes long when it was opened, to its end
// into `out`. -EFBIG, and nothing read, when it is larger than `maxSize`
// bytes or grows beyond that while it is read.
int readWhole(int fd, off_t size, size_t maxSize, std::string* out) {
    if (static_cast<uint64_t>(size) > maxSize) {
        return -EFBIG;
    }
    std::string content;
    content.reserve(static_cast<size_t>(size));
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            break;
        }
        if (static_cast<size_t>(n) > maxSize - content.size()) {
            return -EFBIG;
        }
        content.append(chunk.data(), static_cast<size_t>(n));
    }
    *out = std::move(content);
    return 0;
}

// Appends to the existing regular file dir/name by replacing it with its
// old content followed by `data`: readers and crashes see the whole old or
// the whole new content, and a failure leaves the old. The new file keeps
// the old one's permission bits, and its owner and group where this
// process may give them.
int appendFile(int dirFd, const std::string& name, std::string_view data, size_t maxSize) {
    unique_fd fd;
    struct stat st;
    int rc = openRegular(dirFd, name, &fd, &st);
    std::string content;
    if (rc == 0) {
        rc = readWhole(fd.get(), st.st_size, maxSize - data.size(), &content);
    }
    if (rc != 0) {
        return rc;
    }
    content.append(data);
    return replaceFile(dirFd, name, content, st.st_mode & 0777, &st);
}

// Stats an open directory, the key of the names in it.
int statDir(int dirFd, struct stat* st) {
    return ::fstat(dirFd, st) == 0 ? 0 : -errno;
}

}  // namespace

// Holds one name for a writer until it goes; waits while another holds it.
class ConfinedRoot::NameLock {
  public:
    // `name` in the directory of stat `dir`: every path to the directory
    // gives the same key.
    NameLock(const ConfinedRoot& owner, const struct stat& dir, std::string_view name)
        : owner_(owner), key_(dir.st_dev, dir.st_ino, std::string(name)) {
        std::unique_lock<std::mutex> lock(owner_.namesMutex_);
        owner_.namesFree_.wait(lock, [this] { return owner_.busyNames_.count(key_) == 0; });
        owner_.busyNames_.insert(key_);
    }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    ~NameLock() {
        {
            std::lock_guard<std::mutex> lock(owner_.namesMutex_);
            owner_.busyNames_.erase(key_);
        }
        owner_.namesFree_.notify_all();
    }

  private:
    const ConfinedRoot& owner_;
    const NameKey key_;
};

int ConfinedRoot::open(const std::string& rootPath, std::unique_ptr<ConfinedRoot>* out) {
    if (out == nullptr || rootPath.find('\0') != std::string::npos) {
        return -EINVAL;
    }
    unique_fd fd(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
        return -errno;
    }
    if (const int rc = checkServable(fd.get()); rc != 0) {
        return rc;
    }
    out->reset(new ConfinedRoot(std::move(fd)));
    return 0;
}

int ConfinedRoot::list(std::string_view dir, std::vector<Entry>* out) const {
    if (out == nullptr) {
        return -EINVAL;
    }
    unique_fd dirFd;
    int rc = openBeneath(root_.get(), dir, O_RDONLY, &dirFd);
    std::vector<std::string> names;
    if (rc == 0) {
        rc = readNames(dirFd.get(), &names);
    }
    if (rc != 0) {
        return rc;
    }
    std::sort(names.begin(), names.end());
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (std::string& name : names) {
        if (isTempName(name)) {
            continue;
        }
        struct stat st;
        rc = statFinal(dirFd.get(), name, &st);
        if (rc == -ENOENT) {
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        entries.push_back(Entry{std::move(name), static_cast<uint64_t>(st.st_size), st.st_mode,
                                toNanos(st.st_mtim)});
    }
    *out = std::move(entries);
    return 0;
}

int ConfinedRoot::write(std::string_view dir, std::string_view name, std::string_view data,
                        uint32_t mode, uint8_t flags, size_t maxSize) const {
    if (flags != kReplace && flags != kAppend) {
        return -EINVAL;
    }
    if (data.size() > maxSize) {
        return -EFBIG;
    }
    int rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    unique_fd dirFd;
    rc = openBeneath(root_.get(), dir, O_RDONLY, &dirFd);
    if (rc != 0) {
        return rc;
    }
    struct stat dirSt;
    rc = statDir(dirFd.get(), &dirSt);
    if (rc != 0) {
        return rc;
    }
    // From looking at what is there to renaming the new file over it, no
    // other writer of this name in this service comes in between: an
    // append's copy of the old content would otherwise undo that writer's
    // work, or bring back a file it erased.
    const NameLock hold(*this, dirSt, name);
    const std::string target(name);
    struct stat st;
    rc = statFinal(dirFd.get(), target, &st);
    const bool exists = rc == 0;
    if (exists) {
        rc = checkRegular(st);
    } else if (rc == -ENOENT) {
        rc = 0;
    }
    if (rc != 0) {
        return rc;
    }
    if (flags == kAppend && exists) {
        return appendFile(dirFd.get(), target, data, maxSize);
    }
    return replaceFile(dirFd.get(), target, data, (exists ? st.st_mode : mode) & 0777, nullptr);
}

int ConfinedRoot::read(std::string_view dir, std::string_view name, size_t maxSize,
                       std::string* out) const {
    if (out == nullptr) {
        return -EINVAL;
    }
    int rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    unique_fd dirFd;
    rc = openBeneath(root_.get(), dir, O_PATH, &dirFd);
    unique_fd fd;
    struct stat st;
    if (rc == 0) {
        rc = openRegular(dirFd.get(), std::string(name), &fd, &st);
    }
    if (rc != 0) {
        return rc;
    }
    return readWhole(fd.get(), st.st_size, maxSize, out);
}

size_t ConfinedRoot::removeLeftovers() const {
    size_t removed = 0;
    // Directories by their path below the root, each reopened from the root
    // as a caller's `dir` would be: one descriptor open at a time however deep
    // the tree, and a path too long to open is one no caller can name.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        unique_fd dirFd;
        std::vector<std::string> names;
        if (openBeneath(root_.get(), dir, O_RDONLY, &dirFd) != 0 ||
            readNames(dirFd.get(), &names) != 0) {
            continue;
        }
        for (const std::string& name : names) {
            struct stat st;
            if (statFinal(dirFd.get(), name, &st) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(dir.empty() ? name : dir + "/" + name);
            } else if (S_ISREG(st.st_mode) && isTempName(name) &&
                       ::unlinkat(dirFd.get(), name.c_str(), 0) == 0) {
                ++removed;
            }
        }
    }
    return removed;
}

int ConfinedRoot::makeDirectory(std::string_view dir, std::string_view name, uint32_t mode) const {
    int rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    unique_fd dirFd;
    rc = openBeneath(root_.get(), dir, O_RDONLY, &dirFd);
    if (rc != 0) {
        return rc;
    }
    const std::string target(name);
    const mode_t perms = mode & 0777;
    if (::mkdirat(dirFd.get(), target.c_str(), perms) != 0) {
        return -errno;
    }
    // The umask may have taken bits away: set them on the directory made,
    // opened without following whatever may have replaced it since.
    unique_fd made(
            ::openat(dirFd.get(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.ok()) {
        return -errno;
    }
    if (::fchmod(made.get(), perms) != 0) {
        return -errno;
    }
    return syncFd(dirFd.get());
}

std::string ConfinedRoot::openErrorText(int err) {
    const int positive = -err;
    const char* name = strerrorname_np(positive);
    const std::string label = name != nullptr ? name : "E?";
    if (positive == EPERM) {
        return "it is on a kernel pseudo-filesystem (procfs, sysfs, debugfs, cgroup, ...), "
               "whose files are the kernel's interfaces, not content to serve (" +
               label + ")";
    }
    return std::string(std::strerror(positive)) + " (" + label + ")";
}

int ConfinedRoot::erase(std::string_view dir, std::string_view name) const {
    int rc = checkName(name);
    if (rc != 0) {
        return rc;
    }
    unique_fd dirFd;
    rc = openBeneath(root_.get(), dir, O_PATH, &dirFd);
    struct stat dirSt;
    if (rc == 0) {
        rc = statDir(dirFd.get(), &dirSt);
    }
    if (rc != 0) {
        return rc;
    }
    const NameLock hold(*this, dirSt, name);
    return removeEntry(dirFd.get(), std::string(name));
}

}  // namespace fs
}  // namespace nerix

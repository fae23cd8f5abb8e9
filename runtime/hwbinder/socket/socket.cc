#include "socket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "Settings.h"

namespace android {
namespace hardware {
namespace details {

using android::base::unique_fd;

namespace {

constexpr int kListenBacklog = 128;
// iovecs handed to one sendmsg, as many as the kernel takes; longer arrays go
// out over several calls.
constexpr size_t kSendWindow = IOV_MAX;

// Room for one SCM_RIGHTS message of kMaxFdsPerMessage descriptors, aligned for cmsghdr.
union ControlBuffer {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
};

[[nodiscard]] status_t statusFromErrno(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case ENOTCONN:
            return DEAD_OBJECT;
        case EAGAIN:
            return TIMED_OUT;
        case EACCES:
        case EPERM:
            return PERMISSION_DENIED;
        case ENOENT:
            return NAME_NOT_FOUND;
        case EEXIST:
        case EADDRINUSE:
            return ALREADY_EXISTS;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return NO_MEMORY;
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
            return BAD_VALUE;
        default:
            return -err;
    }
}

void setError(status_t* err, status_t value) {
    if (err != nullptr) {
        *err = value;
    }
}

// The group from NERIX_SOCKET_GROUP, or nullopt when none is configured;
// BAD_VALUE when it names no group.
[[nodiscard]] status_t configuredSocketGroup(std::optional<gid_t>* out) {
    const nerix::settings::Group group = nerix::settings::group(nerix::settings::kSocketGroup);
    *out = group.known ? std::optional<gid_t>(group.gid) : std::nullopt;
    return group.set && !group.known ? BAD_VALUE : OK;
}

// The effective gid is tested separately because getgroups need not include it in the
// supplementary list.
bool isMemberOf(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    // A call with size 0 only asks for the number of groups; the second call fills the list, and
    // just the first got entries are searched.
    const int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The configured socket group, checked to be one we may hand files to: one of
// ours, or any group for root, who may share through a group it is not in.
[[nodiscard]] status_t ownSocketGroup(std::optional<gid_t>* out) {
    status_t st = configuredSocketGroup(out);
    if (st == OK && out->has_value() && geteuid() != 0 && !isMemberOf(**out)) {
        st = PERMISSION_DENIED;
    }
    return st;
}

// The mode of a runtime directory its owner shares with the socket group:
// the members may search and list it, nobody else may do anything, and only
// the owner writes there, so that no member can take another's socket name.
constexpr mode_t kSharedDirMode = 0750;

// Why another user's runtime directory, described by st, is not for us.
// Another user's directory is ours to use only when it is shared with the
// socket group we are in (see runtimeDir()).
std::string foreignDirReason(const struct stat& st, const std::optional<gid_t>& group) {
    const std::string owner = "belongs to uid " + std::to_string(st.st_uid);
    const std::string self = "this user (uid " + std::to_string(geteuid()) + ")";
    const std::string gid = std::to_string(st.st_gid);
    const bool shared = (st.st_mode & 07777) == kSharedDirMode;
    if (shared && geteuid() != 0 && !isMemberOf(st.st_gid)) {
        return owner + " and is shared with group " + gid + ", which " + self + " is not in";
    }
    if (!group.has_value()) {
        return owner + ", not to " + self +
               (shared ? "; it is shared with group " + gid + ": set NERIX_SOCKET_GROUP=" + gid +
                                 " to use it"
                       : std::string());
    }
    return owner + ", not to " + self + ", and is not shared with NERIX_SOCKET_GROUP (it must " +
           "be in group " + std::to_string(*group) + " with mode 0750)";
}

[[nodiscard]] status_t makeAddress(const std::string& path, sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path) ||
        path.find('\0') != std::string::npos) {
        return BAD_VALUE;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return OK;
}

[[nodiscard]] status_t newSocket(int extraFlags, unique_fd* out) {
    out->reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0));
    return out->ok() ? OK : statusFromErrno(errno);
}

// connect(2) on a fresh socket; returns the raw errno (0 on success).
int connectErrno(int fd, const sockaddr_un& addr) {
    while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Removes the socket file at addr if nobody listens on it; ALREADY_EXISTS otherwise.
[[nodiscard]] status_t removeStaleSocket(const sockaddr_un& addr) {
    struct stat st {};
    if (lstat(addr.sun_path, &st) != 0) {
        return errno == ENOENT ? OK : statusFromErrno(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return ALREADY_EXISTS;
    }
    // Non-blocking so a live listener with a full backlog (EAGAIN) cannot stall us.
    unique_fd probe;
    if (status_t err = newSocket(SOCK_NONBLOCK, &probe); err != OK) {
        return err;
    }
    const int err = connectErrno(probe.get(), addr);
    if (err == 0 || err == EAGAIN) {
        return ALREADY_EXISTS;
    }
    if (err != ECONNREFUSED) {
        return statusFromErrno(err);
    }
    if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
        return statusFromErrno(errno);
    }
    return OK;
}

// One recvmsg into buf; appends every descriptor that came along to *received.
// This and recvInto are inlined into the few public readers, as sendOnce is
// into the writers: every call reads and writes through them, and the frames
// of the layers cost more than the work they do.
[[gnu::always_inline]] inline status_t recvChunk(int fd, void* buf, size_t cap, size_t* got,
                                                 std::vector<unique_fd>* received, int flags) {
    ControlBuffer control;
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof(control.bytes);
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const bool empty = (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return empty ? WOULD_BLOCK : statusFromErrno(errno);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received_fd;
            memcpy(&received_fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            received->emplace_back(received_fd);
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) {
        return BAD_VALUE;
    }
    if (n == 0) {
        return DEAD_OBJECT;
    }
    *got = static_cast<size_t>(n);
    return OK;
}

// Reads into buf until len bytes arrived (all) or after the first successful read.
[[gnu::always_inline]] inline status_t recvInto(int fd, char* buf, size_t len, bool all,
                                                size_t* got, std::vector<unique_fd>* fds,
                                                size_t maxFds, int flags) {
    // Descriptors go straight to the caller's list; those of a failed read,
    // and any where none may come, are closed.
    std::vector<unique_fd> refused;
    std::vector<unique_fd>* received = fds != nullptr ? fds : &refused;
    const size_t before = received->size();
    size_t done = 0;
    do {
        size_t n = 0;
        status_t st = recvChunk(fd, buf + done, len - done, &n, received, flags);
        if (st == OK && (fds == nullptr ? !refused.empty() : received->size() - before > maxFds)) {
            st = BAD_VALUE;
        }
        if (st != OK) {
            received->resize(before);
            return st;
        }
        done += n;
    } while (all && done < len);
    *got = done;
    return OK;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
timeval toTimeval(int millis) {
    return timeval{millis / 1000, (millis % 1000) * 1000};
}

}  // namespace

std::string runtimeDir(status_t* err, std::string* why) {
    std::string setting = "NERIX_RUNTIME_DIR";
    std::string path = nerix::settings::text(nerix::settings::kRuntimeDir);
    if (path.empty()) {
        const std::string xdg = nerix::settings::text(nerix::settings::kXdgRuntimeDir);
        setting = xdg.empty() ? "the default" : "XDG_RUNTIME_DIR";
        path = xdg.empty() ? "/tmp/nerix-" + std::to_string(geteuid()) : xdg + "/nerix";
    }
    const auto fail = [&](status_t status, const std::string& reason) {
        setError(err, status);
        if (why != nullptr) {
            *why = "runtime directory " + path + " (" + setting + ") " + reason + " (" +
                   statusToString(status) + ")";
        }
        return std::string();
    };
    const auto errnoReason = [](int e) {
        const char* name = strerrorname_np(e);
        return std::string(strerror(e)) + " (" + (name != nullptr ? name : "E?") + ")";
    };
    if (path[0] != '/') {
        return fail(BAD_VALUE, "is not " + nerix::settings::rule(nerix::settings::kRuntimeDir));
    }
    std::optional<gid_t> group;
    if (status_t st = ownSocketGroup(&group); st != OK) {
        return fail(st, st == PERMISSION_DENIED
                                ? "cannot be shared: NERIX_SOCKET_GROUP is not a group of this user"
                                : "cannot be shared: NERIX_SOCKET_GROUP names no group");
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int mkdirErr = errno;
        return fail(statusFromErrno(mkdirErr), "cannot be created: " + errnoReason(mkdirErr));
    }
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) {
        const int openErr = errno;
        // A symlink in our place may have been planted by someone else.
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return fail(PERMISSION_DENIED, "is a symlink");
        }
        if (openErr == ENOTDIR) {
            return fail(BAD_VALUE, "is not a directory");
        }
        if (openErr == EACCES && lstat(path.c_str(), &link) == 0 && S_ISDIR(link.st_mode) &&
            link.st_uid != geteuid()) {
            return fail(PERMISSION_DENIED, foreignDirReason(link, group));
        }
        return fail(statusFromErrno(openErr), "cannot be opened: " + errnoReason(openErr));
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
        const int statErr = errno;
        return fail(statusFromErrno(statErr), "cannot be examined: " + errnoReason(statErr));
    }
    if (st.st_uid != geteuid()) {
        // A member of the socket group uses the directory its owner shares
        // with the group as it is: the owner's services are found there,
        // and nothing of ours may be written there.
        if (!group.has_value() || st.st_gid != *group || (st.st_mode & 07777) != kSharedDirMode) {
            return fail(PERMISSION_DENIED, foreignDirReason(st, group));
        }
        setError(err, OK);
        return path;
    }
    const mode_t forbidden = group.has_value() ? 027 : 077;
    if ((st.st_mode & forbidden) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(PERMISSION_DENIED, std::string("is open to others (mode ") + mode +
                                               "); it must be " +
                                               (group.has_value() ? "0750" : "0700") + " or less");
    }
    if (group.has_value()) {
        if ((st.st_gid != *group && fchown(dir.get(), static_cast<uid_t>(-1), *group) != 0) ||
            ((st.st_mode & 07777) != kSharedDirMode && fchmod(dir.get(), kSharedDirMode) != 0)) {
            const int shareErr = errno;
            return fail(statusFromErrno(shareErr),
                        "cannot be shared with NERIX_SOCKET_GROUP: " + errnoReason(shareErr));
        }
    }
    setError(err, OK);
    return path;
}

std::string servicemanagerSocketPath(status_t* err, std::string* why) {
    std::string path = nerix::settings::text(nerix::settings::kServiceManagerSocket);
    if (path.empty()) {
        const std::string dir = runtimeDir(err, why);
        return dir.empty() ? dir : dir + "/servicemanager.sock";
    }
    if (path[0] != '/') {
        setError(err, BAD_VALUE);
        if (why != nullptr) {
            *why = "NERIX_SERVICEMANAGER_SOCKET " + path + " is not " +
                   nerix::settings::rule(nerix::settings::kServiceManagerSocket) + " (" +
                   statusToString(BAD_VALUE) + ")";
        }
        return {};
    }
    setError(err, OK);
    return path;
}

// *out is set only on success. A path where someone listens, or that holds something other than a
// socket, gives ALREADY_EXISTS.
status_t listenUnix(const std::string& path, unique_fd* out) {
    sockaddr_un addr;
    if (status_t st = makeAddress(path, &addr); st != OK) {
        return st;
    }
    std::optional<gid_t> group;
    if (status_t st = ownSocketGroup(&group); st != OK) {
        return st;
    }
    if (status_t st = removeStaleSocket(addr); st != OK) {
        return st;
    }
    // Bound and listening under a name of its own first, then linked to its
    // path (which fails when the path is taken), so that the path never names
    // a socket nobody listens on: another process that removes stale sockets
    // cannot take ours for one. A path too long for that name is bound as it
    // is.
    const size_t slash = path.rfind('/');
    // The pid separates processes and the counter separates calls within one, threads included.
    // For /run/x/a.sock, pid 1234 starts with /run/x/.bind-1234-0; the same directory is needed
    // because a hard link cannot cross file systems.
    static std::atomic<unsigned> next{0};
    char name[40];
    snprintf(name, sizeof(name), ".bind-%d-%u", getpid(), next++);
    // Without a slash, rfind gives npos, slash + 1 wraps to 0 and the name lands in the current
    // directory.
    const std::string staging = path.substr(0, slash + 1) + name;
    sockaddr_un bound;
    const bool staged = makeAddress(staging, &bound) == OK;
    if (!staged) {
        bound = addr;
    }
    unlink(bound.sun_path);  // left by a process of our pid that died
    unique_fd fd;
    if (status_t st = newSocket(0, &fd); st != OK) {
        return st;
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) != 0) {
        return statusFromErrno(errno);
    }
    // Nobody can connect before listen(), so the file mode is right before the first peer.
    if ((group.has_value() && chown(bound.sun_path, static_cast<uid_t>(-1), *group) != 0) ||
        chmod(bound.sun_path, group.has_value() ? 0660 : 0600) != 0 ||
        listen(fd.get(), kListenBacklog) != 0 ||
        (staged && link(bound.sun_path, addr.sun_path) != 0)) {
        // errno is read before unlink can change it. EEXIST from link means that another process
        // took the path after the stale check.
        const status_t st = errno == EEXIST ? ALREADY_EXISTS : statusFromErrno(errno);
        unlink(bound.sun_path);
        return st;
    }
    if (staged) {
        // Both names refer to the same socket file, so dropping the temporary one leaves the
        // listener reachable at its path.
        unlink(bound.sun_path);
    }
    *out = std::move(fd);
    return OK;
}

void removeStaleEndpoints(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(d)) {
        const size_t length = strlen(entry->d_name);
        if (strncmp(entry->d_name, "p-", 2) != 0 || length < 7 ||
            strcmp(entry->d_name + length - 5, ".sock") != 0) {
            continue;
        }
        const std::string path = dir + "/" + entry->d_name;
        struct stat st {};
        sockaddr_un addr;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
            makeAddress(path, &addr) != OK) {
            continue;
        }
        // Only a socket that refuses connection goes; a live one stays, and
        // one that cannot be removed is left for the next sweep.
        (void)removeStaleSocket(addr);
    }
    closedir(d);
}

status_t connectUnix(const std::string& path, unique_fd* out, int timeoutMillis) {
    sockaddr_un addr;
    if (status_t st = makeAddress(path, &addr); st != OK) {
        return st;
    }
    unique_fd fd;
    if (status_t st = newSocket(0, &fd); st != OK) {
        return st;
    }
    // connect(2) waits for room in the backlog as long as the send timeout.
    if (status_t st = timeoutMillis > 0 ? setSocketTimeouts(fd.get(), timeoutMillis, 0) : OK;
        st != OK) {
        return st;
    }
    if (const int err = connectErrno(fd.get(), addr); err != 0) {
        return statusFromErrno(err);
    }
    *out = std::move(fd);
    return OK;
}

// Only an interrupted call is retried; other errors go to the caller and leave *out untouched. The
// new socket is close-on-exec from the start.
status_t acceptUnix(int listenFd, unique_fd* out) {
    int fd;
    do {
        fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    out->reset(fd);
    return OK;
}

status_t peerCredentials(int fd, PeerCred* out) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return statusFromErrno(errno);
    }
    // The supplementary groups come as the kernel took them with the
    // credentials; ERANGE tells how much room they need. A kernel before
    // 4.13 tells none: only the primary group counts there.
    std::vector<gid_t> groups(16);
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            break;
        }
        if (errno == ENOPROTOOPT) {
            len = 0;
            break;
        }
        if (errno != ERANGE) {
            return statusFromErrno(errno);
        }
        groups.resize(len / sizeof(gid_t) + 1);
    }
    groups.resize(len / sizeof(gid_t));
    *out = PeerCred{cred.pid, cred.uid, cred.gid, std::move(groups)};
    return OK;
}

bool peerAllowed(const PeerCred& cred) {
    if (cred.uid == geteuid() || cred.uid == 0) {
        return true;
    }
    std::optional<gid_t> group;
    return configuredSocketGroup(&group) == OK && group.has_value() &&
           (cred.gid == *group ||
            std::find(cred.groups.begin(), cred.groups.end(), *group) != cred.groups.end());
}

status_t connectAllowed(const std::string& path, unique_fd* out, PeerCred* cred,
                        int timeoutMillis) {
    unique_fd fd;
    if (status_t err = connectUnix(path, &fd, timeoutMillis); err != OK) {
        return err;
    }
    if (status_t err = peerCredentials(fd.get(), cred); err != OK) {
        return err;
    }
    if (!peerAllowed(*cred)) {
        return PERMISSION_DENIED;
    }
    *out = std::move(fd);
    return OK;
}

namespace {

// One sendmsg of what iov holds from iov[*index] + *offset on (as much as
// one window takes), with the descriptors when given; moves the position
// past what went out.
[[gnu::always_inline]] inline status_t sendOnce(int fd, const iovec* iov, size_t iovcnt,
                                                size_t* index, size_t* offset, const int* fds,
                                                size_t nfds, int flags) {
    while (*index < iovcnt && *offset == iov[*index].iov_len) {
        ++*index;
        *offset = 0;
    }
    if (*index == iovcnt) {
        return OK;
    }
    // The caller's iovecs go as they are while one window holds them and the
    // first starts at its beginning (the kernel passes over empty ones);
    // otherwise a window starts where the last write stopped.
    iovec window[kSendWindow];
    const iovec* pieces = iov + *index;
    size_t count = iovcnt - *index;
    if (*offset != 0 || count > kSendWindow) {
        count = 0;
        window[count++] = {static_cast<char*>(iov[*index].iov_base) + *offset,
                           iov[*index].iov_len - *offset};
        for (size_t i = *index + 1; i < iovcnt && count < kSendWindow; ++i) {
            if (iov[i].iov_len > 0) {
                window[count++] = iov[i];
            }
        }
        pieces = window;
    }
    ControlBuffer control;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = count;
    if (nfds > 0) {
        msg.msg_control = control.bytes;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const bool full = (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return full ? WOULD_BLOCK : statusFromErrno(errno);
    }
    size_t left = static_cast<size_t>(sent);
    while (left > 0) {
        const size_t avail = iov[*index].iov_len - *offset;
        if (left < avail) {
            *offset += left;
            left = 0;
        } else {
            left -= avail;
            ++*index;
            *offset = 0;
        }
    }
    return OK;
}

bool sendArgumentsValid(const iovec* iov, size_t iovcnt, const int* fds, size_t nfds) {
    if ((iov == nullptr && iovcnt > 0) || (fds == nullptr && nfds > 0) ||
        nfds > kMaxFdsPerMessage) {
        return false;
    }
    if (nfds == 0) {
        return true;
    }
    // Descriptors need a byte to travel with.
    for (size_t i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Blocks until all bytes are out. An error after a partial send does not tell how much went, so
// the stream cannot be continued from a known point.
status_t sendAll(int fd, const iovec* iov, size_t iovcnt, const int* fds, size_t nfds) {
    if (!sendArgumentsValid(iov, iovcnt, fds, nfds)) {
        return BAD_VALUE;
    }
    // Position of the first unsent byte: iov[index], offset bytes in.
    size_t index = 0;
    size_t offset = 0;
    bool fdsPending = nfds > 0;
    while (index < iovcnt) {
        if (status_t err = sendOnce(fd, iov, iovcnt, &index, &offset, fdsPending ? fds : nullptr,
                                    fdsPending ? nfds : 0, 0);
            err != OK) {
            return err;
        }
        // The descriptors went with the first bytes; passing them again would give the peer
        // duplicates.
        fdsPending = false;
        while (index < iovcnt && offset == iov[index].iov_len) {
            ++index;
            offset = 0;
        }
    }
    return OK;
}

// Makes a single non-blocking attempt. When *sent is above zero the descriptors have gone too, so
// the caller must leave them out when it sends the rest.
status_t sendAvailable(int fd, const iovec* iov, size_t iovcnt, const int* fds, size_t nfds,
                       size_t* sent) {
    if (!sendArgumentsValid(iov, iovcnt, fds, nfds) || sent == nullptr) {
        return BAD_VALUE;
    }
    size_t index = 0;
    size_t offset = 0;
    const status_t err = sendOnce(fd, iov, iovcnt, &index, &offset, fds, nfds, MSG_DONTWAIT);
    *sent = 0;
    // Turns the position back into a byte count: lengths 4, 0 and 6 at index 2, offset 3 give 7. A
    // failed send leaves the position at no bytes, so *sent is 0.
    for (size_t i = 0; i < index; ++i) {
        *sent += iov[i].iov_len;
    }
    *sent += offset;
    return err;
}

status_t recvAll(int fd, void* buf, size_t len, std::vector<unique_fd>* fds, size_t maxFds) {
    if (buf == nullptr && len > 0) {
        return BAD_VALUE;
    }
    // Returns before recvInto, whose zero-byte read would look like a closed connection.
    if (len == 0) {
        return OK;
    }
    size_t got = 0;
    // A peer that closes partway through gives DEAD_OBJECT, even if some bytes had arrived.
    return recvInto(fd, static_cast<char*>(buf), len, true, &got, fds, maxFds, 0);
}

status_t recvSome(int fd, void* buf, size_t cap, size_t* got, std::vector<unique_fd>* fds,
                  size_t maxFds) {
    if (buf == nullptr || cap == 0 || got == nullptr) {
        return BAD_VALUE;
    }
    // Waits for the first data, then returns what one read delivers, which may be less than cap.
    return recvInto(fd, static_cast<char*>(buf), cap, false, got, fds, maxFds, 0);
}

status_t recvAvailable(int fd, void* buf, size_t cap, size_t* got, std::vector<unique_fd>* fds,
                       size_t maxFds) {
    if (buf == nullptr || cap == 0 || got == nullptr) {
        return BAD_VALUE;
    }
    // Like recvSome, but an empty socket gives WOULD_BLOCK at once; a closed one still gives
    // DEAD_OBJECT.
    return recvInto(fd, static_cast<char*>(buf), cap, false, got, fds, maxFds, MSG_DONTWAIT);
}

// A value of 0 means no time limit. When a limit runs out, the blocking calls above return
// TIMED_OUT.
status_t setSocketTimeouts(int fd, int sendMillis, int recvMillis) {
    if (sendMillis < 0 || recvMillis < 0) {
        return BAD_VALUE;
    }
    const timeval send = toTimeval(sendMillis);
    const timeval recv = toTimeval(recvMillis);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recv, sizeof(recv)) != 0) {
        return statusFromErrno(errno);
    }
    return OK;
}

// Makes two sockets already connected to each other, with no path involved; a and b change only on
// success.
status_t socketPair(unique_fd* a, unique_fd* b) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return statusFromErrno(errno);
    }
    a->reset(sv[0]);
    b->reset(sv[1]);
    return OK;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

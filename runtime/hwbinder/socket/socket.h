#pragma once

// Unix-domain stream socket primitives that carry binder transactions between
// processes. Plain blocking I/O; the only outside state read is the environment.
//
// Environment:
//   NERIX_RUNTIME_DIR            directory for sockets (absolute path)
//   XDG_RUNTIME_DIR              used as $XDG_RUNTIME_DIR/nerix when the above is unset
//   NERIX_SERVICEMANAGER_SOCKET  full path of the service manager's socket
//   NERIX_SOCKET_GROUP           group name or numeric gid allowed to connect

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include <android-base/unique_fd.h>
#include <utils/Errors.h>

namespace android {
namespace hardware {
namespace details {

// Most descriptors one message can carry (the kernel's SCM_RIGHTS limit).
constexpr size_t kMaxFdsPerMessage = 253;

// Directory that holds the sockets, created 0700 (0750 owned by the socket group when one is
// configured). A member of the socket group (root too) may also use another user's directory
// that is shared with that group: exactly 0750, in that group, not a symlink; it calls the
// services there but cannot serve there itself, since only the owner writes in it. Returns ""
// and sets *err (if given) on failure: PERMISSION_DENIED when it is a symlink, owned by someone
// else and not shared with us, too open, or the socket group is not ours (root may use any);
// BAD_VALUE when it is not an absolute path, not a directory, or the group is unknown. On
// failure *why (if given) says what is wrong, naming the path, the setting it came from and the
// status.
std::string runtimeDir(status_t* err, std::string* why = nullptr);

// Path of the service manager's socket: NERIX_SERVICEMANAGER_SOCKET (absolute) or
// runtimeDir()/servicemanager.sock. Returns "" and sets *err and *why (if given) on failure.
std::string servicemanagerSocketPath(status_t* err, std::string* why = nullptr);

// Binds and listens (backlog 128) at path; the socket file is 0600, or 0660 owned by the socket
// group. A stale socket file is replaced; ALREADY_EXISTS when someone is listening there or the
// path is another kind of file, BAD_VALUE when the path does not fit in sockaddr_un. A bad socket
// group fails as in runtimeDir().
[[nodiscard]] status_t listenUnix(const std::string& path, android::base::unique_fd* out);

// Removes the endpoint files (p-*.sock) of our user in dir that nobody listens on, left by
// processes that died without removing them; a live one is never touched.
void removeStaleEndpoints(const std::string& dir);

// Connects to the socket at path: NAME_NOT_FOUND when there is no such file, DEAD_OBJECT when
// nobody listens on it, PERMISSION_DENIED when we may not connect. A listener whose backlog is
// full (a stopped process, say) is waited for at most timeoutMillis (0: as long as it takes),
// then TIMED_OUT.
[[nodiscard]] status_t connectUnix(const std::string& path, android::base::unique_fd* out,
                                   int timeoutMillis = 0);

// Accepts one connection (close-on-exec). EMFILE/ENFILE/ENOBUFS/ENOMEM give NO_MEMORY,
// EAGAIN (receive timeout on the listener) TIMED_OUT, ECONNABORTED DEAD_OBJECT.
[[nodiscard]] status_t acceptUnix(int listenFd, android::base::unique_fd* out);

// Credentials of the process at the other end, taken when the connection was made (for the
// connecting side: when the other end started listening), supplementary groups included.
struct PeerCred {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
[[nodiscard]] status_t peerCredentials(int fd, PeerCred* out);

// Whether to talk to this peer: same uid as our euid, root, or (when a socket group is
// configured) a member of that group, by its primary gid or a supplementary one.
bool peerAllowed(const PeerCred& cred);

// connectUnix() to a process we may talk to (peerAllowed()), whose credentials go to *cred:
// PERMISSION_DENIED as well when it is not one.
[[nodiscard]] status_t connectAllowed(const std::string& path, android::base::unique_fd* out,
                                      PeerCred* cred, int timeoutMillis = 0);

// Writes every byte of the iovecs; fds (at most kMaxFdsPerMessage, and only with at least one
// byte) travel with the first byte. DEAD_OBJECT when the peer is gone, TIMED_OUT on a send
// timeout. After a failure part of the data may have been sent: the stream is no longer usable.
[[nodiscard]] status_t sendAll(int fd, const struct iovec* iov, size_t iovcnt, const int* fds,
                               size_t nfds);

// One write of as much of the iovecs as the socket takes now, the fds (as in sendAll) with its
// first byte; *sent tells how many bytes went. WOULD_BLOCK when none could go (fds unsent).
[[nodiscard]] status_t sendAvailable(int fd, const struct iovec* iov, size_t iovcnt, const int* fds,
                                     size_t nfds, size_t* sent);

// Reads exactly len bytes and appends the descriptors that came with them to *fds. Descriptors
// when fds is null, more than maxFds of them, or truncated control data give BAD_VALUE; EOF or a
// reset give DEAD_OBJECT; a receive timeout gives TIMED_OUT. On failure no descriptor is kept
// (all received ones are closed) and the stream is no longer usable.
[[nodiscard]] status_t recvAll(int fd, void* buf, size_t len,
                               std::vector<android::base::unique_fd>* fds, size_t maxFds);

// Like recvAll but returns after the first read that yields at least one byte (at most cap),
// storing the count in *got.
[[nodiscard]] status_t recvSome(int fd, void* buf, size_t cap, size_t* got,
                                std::vector<android::base::unique_fd>* fds, size_t maxFds);

// Like recvSome but never waits: WOULD_BLOCK when no byte has come yet.
[[nodiscard]] status_t recvAvailable(int fd, void* buf, size_t cap, size_t* got,
                                     std::vector<android::base::unique_fd>* fds, size_t maxFds);

// Sets the send and receive timeouts in milliseconds; 0 means block forever.
[[nodiscard]] status_t setSocketTimeouts(int fd, int sendMillis, int recvMillis);

// A connected pair of close-on-exec stream sockets.
[[nodiscard]] status_t socketPair(android::base::unique_fd* a, android::base::unique_fd* b);

}  // namespace details
}  // namespace hardware
}  // namespace android

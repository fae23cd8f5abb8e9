/*
 * Spawns a child process joined to this one by a Unix stream socket pair, and moves exact byte
 * counts over such sockets. start() gives the child one end and keeps the other, which stop()
 * later closes before it waits. The two transfer functions keep no state and work on the
 * descriptor they are given.
 */
#include "bench/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace nerix::bench {

using android::base::unique_fd;

namespace {

constexpr int kChildFd = 3;

}  // namespace

PeerProcess::~PeerProcess() {
    stop();
}

void PeerProcess::stop() {
    // Must come before the wait: a child that reads until end of stream would otherwise never
    // exit, and waitpid would block.
    mSocket.reset();
    if (mPid > 0) {
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        // Makes a repeated stop(), such as the destructor's, skip the wait.
        mPid = -1;
    }
}

bool PeerProcess::start(const std::string& program, const std::vector<std::string>& args) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return false;
    }
    unique_fd ours(pair[0]);
    unique_fd theirs(pair[1]);
    if (theirs.get() == kChildFd) {
        // dup2 onto itself would keep close-on-exec set.
        theirs.reset(fcntl(kChildFd, F_DUPFD_CLOEXEC, kChildFd + 1));
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must stay unchanged until the spawn.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 survives exec; the originals close there, so the child holds no copy
    // of our end.
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildFd);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself.
    if (err != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(err));
        return false;
    }
    mPid = pid;
    mSocket = std::move(ours);
    return true;
}

bool sendExactly(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer yields an error here instead of SIGPIPE.
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receiveExactly(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        // MSG_WAITALL can still return short, for example after a signal, hence the loop.
        const ssize_t n = recv(fd, p, size, MSG_WAITALL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace nerix::bench

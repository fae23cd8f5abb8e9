// One process cannot take every place a server accepts connections in:
// whether it introduces its connections under tokens of its own or says
// nothing at all, it gets its share of them and others are still
// let in. (The count went by token, and only from HELLO on, so one process
// could fill all kMaxAcceptedConnections and every other client found the
// server dead.)

#include <dirent.h>
#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SocketRuntime.h"
#include "SocketServer.h"
#include "WireMessage.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;

constexpr int kSilent = 8;
// Past its share, under tokens of its own.
constexpr int kIntroduced = kMaxConnectionsPerPeer + 8;
constexpr int kWaitMillis = 20000;

// This process's runtime directory, removed with what is left in it.
struct RuntimeDir {
    char path[32] = "/tmp/nerix-admission.XXXXXX";
    ~RuntimeDir() {
        if (DIR* d = opendir(path)) {
            while (dirent* entry = readdir(d)) {
                if (entry->d_name[0] != '.') {
                    unlink((std::string(path) + "/" + entry->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(path);
    }
};

// A child that holds connections; killed and reaped when it goes.
struct Holder {
    pid_t pid = -1;
    ~Holder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// In the forked child: only async-signal-safe calls. Opens kSilent
// connections that say nothing, then kIntroduced that each say HELLO under a
// token of their own and wait for the answer; reports how many were let in
// (answered, and not with a refusal).
[[noreturn]] void holdConnections(const sockaddr_un& address, const WireMessageHeader* hellos,
                                  int report) {
    int answered = 0;
    for (int i = 0; i < kSilent + kIntroduced; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(errno);
        }
        if (i < kSilent) {
            continue;
        }
        WireMessageHeader answer;
        if (send(fd, &hellos[i - kSilent], sizeof(answer), MSG_NOSIGNAL) == sizeof(answer) &&
            read(fd, &answer, sizeof(answer)) == sizeof(answer) && answer.status == 0) {
            ++answered;
        }
    }
    if (write(report, &answered, sizeof(answered)) != sizeof(answered)) {
        _exit(1);
    }
    for (;;) {
        pause();
    }
}

TEST(SocketAdmissionTest, OneProcessGetsItsShareOfConnectionsAndOthersAreLetIn) {
    RuntimeDir dir;
    ASSERT_NE(mkdtemp(dir.path), nullptr);
    ASSERT_EQ(setenv("NERIX_RUNTIME_DIR", dir.path, 1), 0);
    SocketRuntime& runtime = SocketRuntime::self();
    sp<BHwBinder> object = new BHwBinder;
    uint64_t node = 0;
    ASSERT_EQ(runtime.exportLocal(object, 1, &node), OK);  // now listening
    char name[32];
    snprintf(name, sizeof(name), "/p-%016" PRIx64 ".sock", runtime.token());
    const std::string path = std::string(dir.path) + name;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<WireMessageHeader> hellos(kIntroduced, makeHeader(kMessageHello));
    for (int i = 0; i < kIntroduced; ++i) {
        hellos[i].code = kWireVersion;
        hellos[i].txnFlags = kConnectionData;
        hellos[i].node = 0x5000 + i;
    }
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    unique_fd reportRead(report[0]);
    unique_fd reportWrite(report[1]);

    Holder holder;
    holder.pid = fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
        holdConnections(address, hellos.data(), reportWrite.get());
    }
    reportWrite.reset();
    pollfd ready{reportRead.get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, kWaitMillis), 1);
    int answered = -1;
    ASSERT_EQ(read(reportRead.get(), &answered, sizeof(answered)), sizeof(answered))
            << "the child could not connect";
    // The server raised its descriptor limit to the hard one.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(answered, static_cast<int>(connectionBounds(limit.rlim_max).perPeer) - kSilent);

    // This process is another peer: it is let in while the child holds on.
    unique_fd other;
    EXPECT_EQ(connectToPeer(path, 0x6000, kConnectionData, runtime.token(), &other), OK);
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

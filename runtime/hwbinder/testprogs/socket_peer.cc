// The other process of the socket transport tests.
//
//   socket_peer serve [--manager] [--register] [--threads N]
//       Serves a TestObject: as the service manager (--manager), and/or
//       handed to the service manager's object to hold (--register). Prints
//       "ready" once serving; exits 3 when it cannot become the manager.
//   socket_peer echo-client COUNT
//       Echoes COUNT values through the first object the manager holds;
//       exits 0 when every answer is right.
//   socket_peer hold-and-sleep
//       Takes a new object from the first object the manager holds, prints
//       "holding", then sleeps in a call to that object until killed.
//   socket_peer held-deaths COUNT
//       Waits (bounded) until COUNT proxies the manager's object holds have
//       died; exits 0 then.
//   socket_peer hold PATH COUNT
//       Opens COUNT data connections to the service manager's socket PATH,
//       each introduced as a process token of its own and used once; prints
//       "admitted N" (how many were let in), then "holding", and keeps them
//       until killed.
//   socket_peer stall PATH COUNT BYTES
//       Opens COUNT data connections to the service manager's socket PATH
//       and asks on each for BYTES bytes (kSendBytes), reads no answer,
//       prints "stalled" and stops itself (SIGSTOP) until killed.
//   socket_peer large-reads THREADS ROUNDS BYTES
//       THREADS threads first hold one data connection each to the manager's
//       object at once (a call that sleeps), then each asks ROUNDS times for
//       BYTES bytes (kSendBytes); prints "done" when every answer was whole
//       (else "failed") and keeps its connections until killed.
//   socket_peer hello PATH TOKEN [--nobody]
//       Connects to PATH and says HELLO as process TOKEN (hex); exits 0 when
//       the server closes the connection without answering, 1 when it
//       answers. With --nobody, as uid 65534 in group 65534 only, it exits 0 when the
//       server refuses it with PERMISSION_DENIED instead.

#include <grp.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestObject.h"
#include "WireMessage.h"
#include "socket.h"

using android::OK;
using android::sp;
using android::status_t;
using android::statusToString;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::ProcessState;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotManager = 3;

int fail(const char* what, status_t err) {
    fprintf(stderr, "socket_peer: %s: %s\n", what, statusToString(err).c_str());
    return kExitFailed;
}

void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

// The first object the service manager's object holds.
[[nodiscard]] status_t firstHeld(sp<IBinder>* out) {
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    if (manager == nullptr) {
        return android::NAME_NOT_FOUND;
    }
    return nerix_test::heldAt(manager, 0, out);
}

int serve(int argc, char** argv) {
    bool manager = false;
    bool registered = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--manager") == 0) {
            manager = true;
        } else if (strcmp(argv[i], "--register") == 0) {
            registered = true;
        } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            const status_t err =
                    ProcessState::self()->setThreadPoolConfiguration(atoi(argv[++i]), true);
            if (err != OK) {
                return fail("thread pool", err);
            }
        } else {
            return kExitUsage;
        }
    }
    sp<IBinder> root = new nerix_test::TestObject;
    if (manager) {
        if (status_t err = ProcessState::self()->becomeContextManager(root); err != OK) {
            fail("becomeContextManager", err);
            return kExitNotManager;
        }
    }
    if (registered) {
        sp<IBinder> contextObject = ProcessState::self()->getContextObject();
        if (contextObject == nullptr) {
            return fail("getContextObject", android::NAME_NOT_FOUND);
        }
        if (status_t err = nerix_test::hold(contextObject, root); err != OK) {
            return fail("hold", err);
        }
    }
    say("ready");
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

int echoClient(int count) {
    sp<IBinder> target;
    if (status_t err = firstHeld(&target); err != OK) {
        return fail("held object", err);
    }
    for (int i = 0; i < count; ++i) {
        int32_t value = 0;
        std::string text;
        if (status_t err = nerix_test::echo(target, i, "client", &value, &text); err != OK) {
            return fail("echo", err);
        }
        if (value != i || text != "client") {
            return kExitFailed;
        }
    }
    return 0;
}

int holdAndSleep() {
    sp<IBinder> target;
    sp<IBinder> object;
    if (status_t err = firstHeld(&target); err != OK) {
        return fail("held object", err);
    }
    if (status_t err = nerix_test::newObject(target, &object); err != OK) {
        return fail("new object", err);
    }
    say("holding");
    return fail("sleep", nerix_test::sleepFor(target, 600000));
}

int heldDeaths(int expected) {
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    if (manager == nullptr) {
        return fail("getContextObject", android::NAME_NOT_FOUND);
    }
    const bool reached = nerix_test::TestObject::waitFor(
            [&] {
                int32_t deaths = -1;
                return nerix_test::heldDeaths(manager, &deaths) == OK && deaths == expected;
            },
            std::chrono::seconds(20));
    return reached ? 0 : kExitFailed;
}

// One exchange after HELLO (an acquisition of the manager's object), so that
// the server does not take the connection for one that never speaks.
bool speak(int fd) {
    using namespace android::hardware::details;
    WireMessageHeader acquire = makeHeader(kMessageAcquire);
    acquire.seq = 1;
    MessageReader reader;
    ReceivedMessage answer;
    return sendMessage(fd, acquire, nullptr) == OK &&
           reader.read(fd, FirstByteWait::kBounded, &answer) == OK &&
           answer.header.type == kMessageAcquireResult;
}

int hold(const char* path, int count) {
    using namespace android::hardware::details;
    std::vector<android::base::unique_fd> held;
    for (int i = 0; i < count; ++i) {
        android::base::unique_fd fd;
        const uint64_t token = (uint64_t{static_cast<uint32_t>(getpid())} << 32) | (i + 1);
        if (connectUnix(path, &fd) == OK && prepareConnection(fd.get()) == OK &&
            clientHello(fd.get(), token, kConnectionData, 0) == OK && speak(fd.get())) {
            held.push_back(std::move(fd));
        }
    }
    printf("admitted %zu\n", held.size());
    say("holding");
    pause();
    return 0;
}

// Asks, on each of `count` connections of its own, the manager's object for
// `bytes` bytes, reads none of the answers and stops itself.
int stall(const char* path, int count, int bytes) {
    using namespace android::hardware::details;
    android::hardware::Parcel data;
    EncodedParcel encoded;
    if (data.writeInt32(bytes) != OK || ParcelCodec::encode(data, nullptr, &encoded) != OK) {
        return kExitFailed;
    }
    WireMessageHeader request = makeHeader(kMessageTransaction);
    request.code = nerix_test::kSendBytes;
    request.seq = 1;
    request.parcel = encoded.header;
    std::vector<android::base::unique_fd> held;
    for (int i = 0; i < count; ++i) {
        android::base::unique_fd fd;
        const uint64_t token = (uint64_t{static_cast<uint32_t>(getpid())} << 32) | (i + 1);
        if (connectUnix(path, &fd) != OK || prepareConnection(fd.get()) != OK ||
            clientHello(fd.get(), token, kConnectionData, 0) != OK ||
            sendMessage(fd.get(), request, &encoded) != OK) {
            return kExitFailed;
        }
        held.push_back(std::move(fd));
    }
    say("stalled");
    raise(SIGSTOP);
    pause();
    return 0;
}

// Presents `token` on one data connection to the server `serverToken` at
// `path`, calls its object `node` (which the test keeps busy) and waits to
// be killed.
int callAndWait(const char* path, uint64_t token, uint64_t serverToken, uint64_t node) {
    using namespace android::hardware::details;
    android::hardware::Parcel data;
    EncodedParcel encoded;
    if (ParcelCodec::encode(data, nullptr, &encoded) != OK) {
        return kExitFailed;
    }
    WireMessageHeader request = makeHeader(kMessageTransaction);
    request.seq = 1;
    request.node = node;
    request.parcel = encoded.header;
    android::base::unique_fd fd;
    if (connectUnix(path, &fd) != OK || prepareConnection(fd.get()) != OK ||
        clientHello(fd.get(), token, kConnectionData, serverToken) != OK ||
        sendMessage(fd.get(), request, &encoded) != OK) {
        return kExitFailed;
    }
    say("calling");
    pause();
    return 0;
}

int largeReads(int threads, int rounds, int bytes) {
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    if (manager == nullptr) {
        return fail("getContextObject", android::NAME_NOT_FOUND);
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            ok = ok && nerix_test::sleepFor(manager, 300) == OK;
            for (int i = 0; i < rounds; ++i) {
                std::vector<uint8_t> got;
                ok = ok && nerix_test::sendBytes(manager, bytes, &got) == OK &&
                     got.size() == static_cast<size_t>(bytes);
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    say(ok ? "done" : "failed");
    pause();
    return 0;
}

int hello(const char* path, const char* token, bool nobody) {
    using namespace android::hardware::details;
    const gid_t nogroup = 65534;
    if (nobody && (setgroups(1, &nogroup) != 0 || setgid(nogroup) != 0 || setuid(65534) != 0)) {
        return kExitUsage;
    }
    android::base::unique_fd fd;
    if (status_t err = connectUnix(path, &fd); err != OK) {
        return fail("connect", err);
    }
    if (prepareConnection(fd.get()) != OK) {
        return kExitFailed;
    }
    const uint64_t own = strtoull(token, nullptr, 16);
    status_t err = sendHello(fd.get(), own, kConnectionData);
    WireMessageHeader answer{};
    if (err == OK) {
        err = recvAll(fd.get(), &answer, sizeof(answer), nullptr, 0);
    }
    if (err == OK && answer.type == kMessageHello) {
        err = answer.status;  // a refusal's reason
    }
    return err == (nobody ? android::PERMISSION_DENIED : android::DEAD_OBJECT) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") {
        return serve(argc, argv);
    }
    if (mode == "echo-client" && argc == 3) {
        return echoClient(atoi(argv[2]));
    }
    if (mode == "hold-and-sleep" && argc == 2) {
        return holdAndSleep();
    }
    if (mode == "held-deaths" && argc == 3) {
        return heldDeaths(atoi(argv[2]));
    }
    if (mode == "hold" && argc == 4) {
        return hold(argv[2], atoi(argv[3]));
    }
    if (mode == "stall" && argc == 5) {
        return stall(argv[2], atoi(argv[3]), atoi(argv[4]));
    }
    if (mode == "large-reads" && argc == 5) {
        return largeReads(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    }
    if (mode == "call-and-wait" && argc == 6) {
        return callAndWait(argv[2], strtoull(argv[3], nullptr, 16), strtoull(argv[4], nullptr, 16),
                           strtoull(argv[5], nullptr, 16));
    }
    if (mode == "hello" && (argc == 4 || (argc == 5 && strcmp(argv[4], "--nobody") == 0))) {
        return hello(argv[2], argv[3], argc == 5);
    }
    fprintf(stderr, "socket_peer: bad arguments\n");
    return kExitUsage;
}

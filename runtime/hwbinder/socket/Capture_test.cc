// Capture of served calls (hwbinder/Capture.h) between real processes: this
// test process and a socket_peer serving a TestObject. A capture started
// in-process records the calls the peer makes into this process; one asked of
// the peer records what the peer serves, a passed descriptor as what it was;
// what is not a stream socket, or a capture over the bound, is refused.

#include <hwbinder/Capture.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestObject.h"

extern char** environ;

namespace android {
namespace hardware {
namespace {

using android::base::unique_fd;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};

// `socket_peer serve --manager`, ready when constructed; killed with the object.
class ManagerPeer {
  public:
    ManagerPeer() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        unique_fd readEnd(out[0]);
        unique_fd writeEnd(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        std::string args[] = {NERIX_SOCKET_PEER, "serve", "--manager"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv, environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        writeEnd.reset();
        std::string said;
        pollfd p{readEnd.get(), POLLIN, 0};
        while (said.find("ready\n") == std::string::npos && poll(&p, 1, kWait.count()) > 0) {
            char chunk[64];
            const ssize_t n = read(readEnd.get(), chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            said.append(chunk, size_t(n));
        }
        mReady = said.find("ready\n") != std::string::npos;
    }
    ~ManagerPeer() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    bool ready() const { return mReady; }
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
    bool mReady = false;
};

// The fields of a call record this test looks at (layout in hwbinder/Capture.h).
struct Call {
    uint8_t kind = 0;
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t code = 0;
    int32_t status = 0;
    std::string request;
    std::vector<uint32_t> requestObjects;
    std::string reply;
};

template <typename T>
T at(const std::string& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

size_t padded(size_t n) {
    return (n + 3) / 4 * 4;
}

Call parse(const std::string& record) {
    Call call;
    call.kind = uint8_t(record[1]);
    if (call.kind != kRecordCall) {
        return call;
    }
    call.pid = at<int32_t>(record, 28);
    call.uid = at<uint32_t>(record, 32);
    call.code = at<uint32_t>(record, 36);
    call.status = at<int32_t>(record, 44);
    size_t pos = 52 + padded(at<uint32_t>(record, 48));
    const uint32_t requestSize = at<uint32_t>(record, pos);
    call.request = record.substr(pos + 4, requestSize);
    pos += 4 + padded(requestSize);
    const uint32_t objects = at<uint32_t>(record, pos);
    pos += 4;
    for (uint32_t i = 0; i < objects; ++i) {
        const uint32_t kind = at<uint32_t>(record, pos);
        call.requestObjects.push_back(kind);
        pos += 4;
        if (kind == kObjectDescriptor) {
            call.requestObjects.push_back(at<uint32_t>(record, pos));
            pos += 4;
        }
    }
    call.reply = record.substr(pos + 4, at<uint32_t>(record, pos));
    return call;
}

// The next record of a capture stream, or "" when none comes in time.
std::string nextRecord(int stream) {
    std::string block;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (block.size() < 8 || block.size() < at<uint32_t>(block, 4)) {
        const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
        pollfd p{stream, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
            return "";
        }
        // One block at a time: never past its end.
        const size_t want =
                block.size() < 8 ? 8 - block.size() : at<uint32_t>(block, 4) - block.size();
        std::string chunk(want, '\0');
        const ssize_t n = read(stream, chunk.data(), want);
        if (n <= 0) {
            return "";
        }
        block.append(chunk, 0, size_t(n));
    }
    // An Enhanced Packet Block: its record starts 28 bytes in.
    return block.substr(28, at<uint32_t>(block, 20));
}

std::string& runtimeDirectory() {
    static std::string dir;
    return dir;
}

// Removes the runtime directory with the sockets left in it.
class RuntimeDirectoryEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { std::filesystem::remove_all(runtimeDirectory()); }
};

class CaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (runtimeDirectory().empty()) {
            char dir[] = "/tmp/nerix-capture-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            runtimeDirectory() = dir;
            ::testing::AddGlobalTestEnvironment(new RuntimeDirectoryEnvironment);
        }
        setenv("NERIX_RUNTIME_DIR", runtimeDirectory().c_str(), 1);
        unsetenv("NERIX_SERVICEMANAGER_SOCKET");
        unsetenv("NERIX_SOCKET_GROUP");
    }
    // One manager for the cases of a process: the runtime, which learns the
    // service manager once, belongs to the process.
    static std::unique_ptr<ManagerPeer>& started() {
        static std::unique_ptr<ManagerPeer> peer;
        return peer;
    }
    static ManagerPeer& peer() {
        if (started() == nullptr) {
            started() = std::make_unique<ManagerPeer>();
        }
        return *started();
    }
    static void TearDownTestSuite() { started().reset(); }

    // A capture of this process and the end its records come out of.
    void startCapture(std::unique_ptr<Capture>* capture, unique_fd* stream) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        stream->reset(ends[0]);
        ASSERT_EQ(Capture::start(unique_fd(ends[1]), capture), OK);
    }
};

// Answers kEcho with its int32, as the peer's callBack expects.
class EchoObject : public BHwBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                        TransactCallback) override {
        int32_t value = 0;
        const char* text = nullptr;
        size_t length = 0;
        status_t err = data.readInt32(&value);
        if (err == OK)
            err = data.readByteString(&text, &length);
        if (err == OK)
            err = reply->writeInt32(value);
        if (err == OK)
            err = reply->writeByteString(text, length);
        return err;
    }
};

TEST_F(CaptureTest, AProcessCapturesTheCallsItServesWithTheirRequestsAndReplies) {
    ASSERT_TRUE(peer().ready());
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    std::unique_ptr<Capture> capture;
    unique_fd stream;
    ASSERT_NO_FATAL_FAILURE(startCapture(&capture, &stream));
    EXPECT_TRUE(details::gCaptureAttached.load());

    sp<EchoObject> local = new EchoObject;
    for (int32_t value : {42, -7}) {
        int32_t echoed = 0;
        ASSERT_EQ(nerix_test::callBack(manager, local, value, &echoed), OK);
        ASSERT_EQ(echoed, value);
        const Call call = parse(nextRecord(stream.get()));
        EXPECT_EQ(call.kind, kRecordCall);
        EXPECT_EQ(call.code, uint32_t(nerix_test::kEcho));
        EXPECT_EQ(call.pid, peer().pid());
        EXPECT_EQ(call.uid, geteuid());
        EXPECT_EQ(call.status, OK);
        // The request's data (after its 16-byte header) starts with the
        // int32 the peer sent; the reply's with the one sent back.
        EXPECT_EQ(at<int32_t>(call.request, 16), value);
        EXPECT_EQ(at<int32_t>(call.reply, 16), value);
        EXPECT_TRUE(call.requestObjects.empty());
    }
    EXPECT_EQ(capture->counts().captured, 2u);
    EXPECT_EQ(capture->counts().dropped, 0u);
    capture.reset();
    EXPECT_FALSE(details::gCaptureAttached.load());
    // The runtime lets go of the socket: the reader sees its end.
    char byte;
    pollfd p{stream.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWait.count()), 1);
    EXPECT_EQ(read(stream.get(), &byte, 1), 0);
}

TEST_F(CaptureTest, AnotherProcessIsCapturedThroughAnyOfItsObjectsAndADescriptorShowsAsWhatItWas) {
    ASSERT_TRUE(peer().ready());
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    unique_fd stream;
    ASSERT_EQ(requestCapture(manager, &stream), OK);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    unique_fd readEnd(fds[0]);
    unique_fd writeEnd(fds[1]);
    ASSERT_EQ(nerix_test::writeFd(manager, writeEnd.get(), "through the pipe"), OK);
    const Call call = parse(nextRecord(stream.get()));
    EXPECT_EQ(call.code, uint32_t(nerix_test::kWriteFd));
    EXPECT_EQ(call.pid, getpid());
    ASSERT_EQ(call.requestObjects.size(), 2u);
    EXPECT_EQ(call.requestObjects[0], kObjectDescriptor);
    EXPECT_TRUE(S_ISFIFO(call.requestObjects[1])) << std::oct << call.requestObjects[1];
    // The reader going away ends the capture: the peer serves on.
    stream.reset();
    int32_t echoed = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 5, "after", &echoed, &text), OK);
    EXPECT_EQ(echoed, 5);
}

TEST_F(CaptureTest, OnlyAStreamSocketIsTakenAndNoMoreThanTheBoundOfCaptures) {
    struct Case {
        const char* name;
        int domain;
        int type;
    } refused[] = {{"Datagram", AF_UNIX, SOCK_DGRAM}, {"SequencedPacket", AF_UNIX, SOCK_SEQPACKET}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(socketpair(c.domain, c.type | SOCK_CLOEXEC, 0, ends), 0);
        unique_fd keep(ends[0]);
        std::unique_ptr<Capture> capture;
        EXPECT_EQ(Capture::start(unique_fd(ends[1]), &capture), BAD_VALUE);
        EXPECT_EQ(capture, nullptr);
    }
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    unique_fd pipeRead(pipeEnds[0]);
    std::unique_ptr<Capture> none;
    EXPECT_EQ(Capture::start(unique_fd(pipeEnds[1]), &none), BAD_VALUE);

    std::vector<std::unique_ptr<Capture>> captures(kMaxCaptures);
    std::vector<unique_fd> streams(kMaxCaptures);
    for (size_t i = 0; i < kMaxCaptures; ++i) {
        ASSERT_NO_FATAL_FAILURE(startCapture(&captures[i], &streams[i]));
    }
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    unique_fd extra(ends[0]);
    std::unique_ptr<Capture> overBound;
    EXPECT_EQ(Capture::start(unique_fd(ends[1]), &overBound), -EBUSY);
    // A place that frees up is taken again.
    captures.back().reset();
    unique_fd again;
    ASSERT_NO_FATAL_FAILURE(startCapture(&overBound, &again));
    captures.clear();
    EXPECT_TRUE(details::gCaptureAttached.load());
    overBound.reset();
    EXPECT_FALSE(details::gCaptureAttached.load());
}

}  // namespace
}  // namespace hardware
}  // namespace android

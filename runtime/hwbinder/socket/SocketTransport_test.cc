// The socket transport between real processes: this test process and copies
// of the socket_peer program (testprogs/), which serve TestObjects.
//
// Every case runs in a process of its own, however the program is run (see
// main() at the end): the runtime belongs to the process, and a case leaves
// it changed for the next one. The runtime directory is made once per
// process, so each case has its own.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SharedRegion.h"
#include "SocketRuntime.h"
#include "SocketServer.h"
#include "TestObject.h"
#include "ThreadPool.h"
#include "WireMessage.h"
#include "socket.h"

// Tests the socket transport end to end: this process is one binder process, and copies of
// socket_peer started through PeerProcess are the others. The fixture prepares a runtime directory
// and can start a manager peer, whose object many cases call to echo, pass references, pass
// descriptors or count live objects. Other cases write raw messages to that server, or play the
// manager themselves. Peers report progress as lines on standard output, so a case waits for the
// line before relying on that state. Releases, deaths and one-way calls take effect later than the
// call that causes them, so they are awaited, bounded by kWait.
extern char** environ;

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;
using nerix_test::TestObject;
using std::chrono::milliseconds;

// Generous bound on every wait, so that a bug fails a test instead of hanging it.
constexpr milliseconds kWait{20000};

// A started socket_peer, with `descriptors` as its hard RLIMIT_NOFILE when
// given (through prlimit, which execs it); killed and reaped when it goes.
class PeerProcess {
  public:
    explicit PeerProcess(std::vector<std::string> args, rlim_t descriptors = 0) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        mOut.reset(out[0]);
        unique_fd writeEnd(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        args.insert(args.begin(), NERIX_SOCKET_PEER);
        if (descriptors != 0) {
            const std::string limit = std::to_string(descriptors);
            args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit});
        }
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            mPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PeerProcess() {
        kill();
        exitStatus(kWait);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return mPid; }

    // Waits for the program to print `line`.
    bool waitForLine(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t end = mBuffered.find('\n');
            if (end != std::string::npos) {
                const std::string got = mBuffered.substr(0, end);
                // A line is used up whether it matches or not, so a test must wait for lines in
                // the order they are printed. With "ready" and "admitted 8" buffered, waiting for
                // "admitted 8" drops "ready" first; a later wait for "ready" would then fail.
                mBuffered.erase(0, end + 1);
                if (got == line) {
                    return true;
                }
                continue;
            }
            pollfd p{mOut.get(), POLLIN, 0};
            // Short polls bring the loop back to its deadline check at least about every 100 ms. A
            // poll that times out or is interrupted just goes round again.
            if (poll(&p, 1, 100) > 0) {
                char chunk[256];
                const ssize_t n = read(mOut.get(), chunk, sizeof(chunk));
                // Zero means the program closed its output, usually by exiting, so the line can no
                // longer come. Text left over without a newline is never matched.
                if (n <= 0) {
                    return false;
                }
                mBuffered.append(chunk, n);
            }
        }
        return false;
    }

    void kill() {
        // Once a child is reaped the kernel may give its pid to another process, so no signal is
        // sent after that. A child that has exited but is not reaped still owns its pid, and the
        // signal then does nothing.
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
        }
    }

    // The exit code, -1 when it did not exit normally in time.
    int exitStatus(milliseconds timeout) {
        if (mPid <= 0) {
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The status is kept after the first successful waitpid, because a second one for the same
        // child would fail. The destructor can therefore call this again after a test has already
        // read the exit code.
        while (!mReaped) {
            int status = 0;
            const pid_t got = waitpid(mPid, &status, WNOHANG);
            if (got == mPid) {
                mReaped = true;
                // Death by a signal gives -1, the same value as running out of time; only a normal
                // exit gives a code of 0 or more.
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            } else {
                std::this_thread::sleep_for(milliseconds(10));
            }
        }
        return mStatus;
    }

  private:
    pid_t mPid = -1;
    unique_fd mOut;
    // Output read from the pipe and not yet taken as lines. It may end in the middle of a line,
    // which the next read completes.
    std::string mBuffered;
    bool mReaped = false;
    int mStatus = -1;
};

// Answers kEcho like a TestObject and records who called.
class RecordingObject : public BHwBinder {
  public:
    // Written by the thread that serves the call and read by the test thread, hence atomic.
    std::atomic<pid_t> callerPid{0};
    std::atomic<uid_t> callerUid{0};

  protected:
    [[nodiscard]] status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, TransactCallback callback) override {
        if (code != nerix_test::kEcho) {
            return UNKNOWN_TRANSACTION;
        }
        callerPid = IPCThreadState::self()->getCallingPid();
        callerUid = IPCThreadState::self()->getCallingUid();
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

// Counts death notices, not dead processes: one recipient linked to two proxies of the same peer
// ends at 2. The notices come on a thread other than the test's, so the counter is atomic.
class CountingRecipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>& who) override { ++deaths; }
    std::atomic<int> deaths{0};
};

// For effects that have no reply to wait on, such as a release, a death notice or a one-way call.
// The condition may be evaluated many times, so it must bear repetition.
bool eventually(const std::function<bool()>& condition) {
    return TestObject::waitFor(condition, kWait);
}

// Asks the process of `target` how many TestObjects it has. A failed call gives -1, which no real
// count equals, so a broken connection cannot pass for an expected count.
int32_t remoteLiveObjects(const sp<IBinder>& target) {
    int32_t count = -1;
    return nerix_test::liveObjects(target, &count) == OK ? count : -1;
}

std::string hex(uint64_t value) {
    // Sixteen digits and the terminating zero. The padding matters, since endpoint names use all
    // 16 digits: 0x5eed becomes "0000000000005eed".
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, value);
    return text;
}

// Empty until SetUpTestSuite has made the directory; that function takes the empty value as its
// sign to do so.
std::string& runtimeDirectory() {
    static std::string dir;
    return dir;
}

// Removes the runtime directory with the sockets left in it.
std::string ownEndpoint() {
    // This path exists only while the process listens, which starts when it first exports an
    // object. Tests that use it therefore export something first.
    return runtimeDirectory() + "/p-" + hex(SocketRuntime::self().token()) + ".sock";
}

class RuntimeDirectoryEnvironment : public ::testing::Environment {
  public:
    // rmdir removes only an empty directory, so the files go first. Peers killed with SIGKILL
    // leave their sockets behind, so there usually are some. This goes one level deep, as unlink
    // does not remove directories.
    void TearDown() override {
        const std::string& dir = runtimeDirectory();
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* entry = readdir(d)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                    unlink((dir + "/" + entry->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
};

class SocketTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This runs once for each suite built on the fixture. The check makes the directory and
        // registers its cleanup a single time, since the runtime stays with the first directory it
        // used.
        if (runtimeDirectory().empty()) {
            // mkdtemp replaces the Xs in place, so it needs a writable array, and the name is
            // copied to runtimeDirectory() only after the call has succeeded.
            char dir[] = "/tmp/nerix-sockt-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            runtimeDirectory() = dir;
            ::testing::AddGlobalTestEnvironment(new RuntimeDirectoryEnvironment);
        }
        // Set before anything uses the runtime in this process, and inherited by peers through
        // `environ`, so both sides meet in the same directory. The two variables cleared below
        // keep values of the surrounding shell from reaching either side.
        setenv("NERIX_RUNTIME_DIR", runtimeDirectory().c_str(), 1);
        unsetenv("NERIX_SERVICEMANAGER_SOCKET");
        unsetenv("NERIX_SOCKET_GROUP");
    }

    static std::string managerPath() { return runtimeDirectory() + "/servicemanager.sock"; }

    // Starts a peer and waits until it serves.
    std::unique_ptr<PeerProcess> startPeer(std::vector<std::string> args, rlim_t descriptors = 0) {
        auto peer = std::make_unique<PeerProcess>(std::move(args), descriptors);
        EXPECT_GT(peer->pid(), 0);
        EXPECT_TRUE(peer->waitForLine("ready"));
        return peer;
    }

    // A service manager peer and its object.
    sp<IBinder> startManager(std::vector<std::string> extra = {}, rlim_t descriptors = 0) {
        std::vector<std::string> args = {"serve", "--manager"};
        args.insert(args.end(), extra.begin(), extra.end());
        mManager = startPeer(args, descriptors);
        sp<IBinder> object = ProcessState::self()->getContextObject();
        EXPECT_NE(object, nullptr);
        return object;
    }

    std::unique_ptr<PeerProcess> mManager;
};

TEST_F(SocketTransportTest, CallsReachThePeerWithTheCallersIdentity) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // A non-null remoteBinder shows that the object is a proxy. Without this check the calls below
    // could be served inside this process and prove nothing about the socket.
    ASSERT_NE(manager->remoteBinder(), nullptr);
    const std::string large(100000, 'x');
    // An empty text checks the zero length, a short one the ordinary case, and 100000 bytes a body
    // far larger than a message header.
    for (const std::string& text : {std::string(), std::string("hello"), large}) {
        int32_t value = 0;
        std::string echoed;
        ASSERT_EQ(nerix_test::echo(manager, -7, text, &value, &echoed), OK);
        EXPECT_EQ(value, -7);
        EXPECT_EQ(echoed, text);
    }
    nerix_test::Identity who;
    ASSERT_EQ(nerix_test::identity(manager, &who), OK);
    EXPECT_EQ(who.callingPid, getpid());
    EXPECT_EQ(static_cast<uid_t>(who.callingUid), geteuid());
    // Two different pids have to be right: the caller as the server sees it, which is this
    // process, and the process that ran the call, which is the manager.
    EXPECT_EQ(who.pid, mManager->pid());
    // Outside a transaction a thread answers for its own process.
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
}

TEST_F(SocketTransportTest, PeerCallsBackIntoTheCaller) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    sp<RecordingObject> local = new RecordingObject;
    int32_t echoed = 0;
    ASSERT_EQ(nerix_test::callBack(manager, local, 42, &echoed), OK);
    EXPECT_EQ(echoed, 42);
    // The object runs inside a call that this process began, yet the caller recorded is the
    // manager, which made the nested call. An identity carried over from the outer call would show
    // our own pid here.
    EXPECT_EQ(local->callerPid, mManager->pid());
    EXPECT_EQ(local->callerUid, geteuid());
}

TEST_F(SocketTransportTest, ExportedObjectLivesWhileThePeerHoldsIt) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // The counter covers the whole process, so the test compares against a baseline instead of a
    // fixed number.
    const int before = TestObject::liveObjects();
    {
        sp<IBinder> local = new TestObject;
        ASSERT_EQ(nerix_test::hold(manager, local), OK);
        // Coming back, our own object is itself, not a proxy.
        sp<IBinder> back;
        ASSERT_EQ(nerix_test::heldAt(manager, 0, &back), OK);
        EXPECT_EQ(back.get(), local.get());
    }
    // Both strong pointers of this process are gone by now. The one extra object lives by the
    // reference counted for the manager when it was exported.
    EXPECT_EQ(TestObject::liveObjects(), before + 1);
    ASSERT_EQ(nerix_test::dropAll(manager), OK);
    // dropAll has returned, but the manager's RELEASE travels separately on its lane, so the count
    // may fall a moment later.
    EXPECT_TRUE(eventually([&] { return TestObject::liveObjects() == before; }));
}

TEST_F(SocketTransportTest, PeerObjectIsReleasedWhenItsLastProxyGoes) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const int32_t before = remoteLiveObjects(manager);
    // The manager's root object is itself counted, so the baseline is at least 1. The check also
    // rules out the -1 of a failed call, which would make the later comparisons meaningless.
    ASSERT_GT(before, 0);
    sp<IBinder> object;
    ASSERT_EQ(nerix_test::newObject(manager, &object), OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(remoteLiveObjects(manager), before + 1);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(object, 5, "new", &value, &text), OK);
    EXPECT_EQ(value, 5);
    // The same object arriving again is the same proxy.
    ASSERT_EQ(nerix_test::hold(manager, object), OK);
    sp<IBinder> again;
    ASSERT_EQ(nerix_test::heldAt(manager, 0, &again), OK);
    EXPECT_EQ(again.get(), object.get());
    // With both pointers cleared, the last proxy here gives its references back. The count stays
    // at before + 1 because the manager still holds the object itself; only dropAll brings it
    // down.
    again.clear();
    object.clear();
    EXPECT_EQ(remoteLiveObjects(manager), before + 1);
    ASSERT_EQ(nerix_test::dropAll(manager), OK);
    EXPECT_TRUE(eventually([&] { return remoteLiveObjects(manager) == before; }));
}

TEST_F(SocketTransportTest, ThirdPartyReferencesAreAcquiredFromTheirOwner) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    std::unique_ptr<PeerProcess> owner = startPeer({"serve", "--register"});
    sp<IBinder> ownerRoot;
    // The registering peer handed its root object to the manager, where it is entry 0. We thus
    // receive from one process a reference to an object of another.
    ASSERT_EQ(nerix_test::heldAt(manager, 0, &ownerRoot), OK);
    nerix_test::Identity who;
    ASSERT_EQ(nerix_test::identity(ownerRoot, &who), OK);
    EXPECT_EQ(who.pid, owner->pid());
    // The owner sees our pid and not the manager's, so the call went straight to the owner instead
    // of being passed on by the process that gave us the reference.
    EXPECT_EQ(who.callingPid, getpid());

    // An object of the owner that only the manager and this process hold.
    const int32_t before = remoteLiveObjects(ownerRoot);
    {
        sp<IBinder> object;
        ASSERT_EQ(nerix_test::newObject(ownerRoot, &object), OK);
        // The object becomes entry 1 of the manager, after the registered root. The manager must
        // have its own reference from the owner before this call returns, because our proxy goes
        // at the end of the block.
        ASSERT_EQ(nerix_test::hold(manager, object), OK);
    }
    sp<IBinder> object;
    // Our reference is taken while the manager still holds the object. Once the manager drops it,
    // the count at the owner stays at before + 1 only if we acquired a reference of our own.
    ASSERT_EQ(nerix_test::heldAt(manager, 1, &object), OK);
    ASSERT_EQ(nerix_test::dropAll(manager), OK);
    EXPECT_EQ(remoteLiveObjects(ownerRoot), before + 1);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(object, 9, "third", &value, &text), OK);
    EXPECT_EQ(value, 9);
    object.clear();
    EXPECT_TRUE(eventually([&] { return remoteLiveObjects(ownerRoot) == before; }));
}

TEST_F(SocketTransportTest, OnewayCallsCarryReferencesSafely) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const int32_t before = remoteLiveObjects(manager);
    {
        // A proxy of the peer's own object, sent one-way and dropped at once.
        sp<IBinder> object;
        ASSERT_EQ(nerix_test::newObject(manager, &object), OK);
        Parcel data;
        ASSERT_EQ(data.writeStrongBinder(object), OK);
        // When this returns, the parcel and the proxy go out of scope at once. Since the parcel
        // names a proxy, the transport must wait until the peer has taken its reference, or the
        // object could die before the call runs.
        ASSERT_EQ(manager->transact(nerix_test::kHold, data, nullptr, IBinder::FLAG_ONEWAY), OK);
    }
    // A one-way call may still be running when the next call arrives.
    sp<IBinder> held;
    // heldAt fails as long as the one-way hold has not run, so it is repeated until the entry is
    // there.
    ASSERT_TRUE(eventually([&] { return nerix_test::heldAt(manager, 0, &held) == OK; }));
    held.clear();
    EXPECT_EQ(remoteLiveObjects(manager), before + 1);
    ASSERT_EQ(nerix_test::dropAll(manager), OK);
    EXPECT_TRUE(eventually([&] { return remoteLiveObjects(manager) == before; }));
}

TEST_F(SocketTransportTest, OnewayCallsRunOneAtATimeInTheOrderSent) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Other callers keep several connections busy meanwhile.
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 4; ++i) {
        others.emplace_back([&] {
            while (!done) {
                EXPECT_EQ(OK, nerix_test::sleepFor(manager, 1));
            }
        });
    }
    constexpr int32_t kCalls = 300;
    for (int32_t i = 0; i < kCalls; ++i) {
        ASSERT_EQ(nerix_test::append(manager, i), OK);
    }
    int32_t mostAtOnce = 0;
    std::vector<int32_t> values;
    EXPECT_TRUE(eventually([&] {
        return nerix_test::appended(manager, &mostAtOnce, &values) == OK &&
               values.size() == static_cast<size_t>(kCalls);
    }));
    done = true;
    for (std::thread& other : others) {
        other.join();
    }
    EXPECT_EQ(mostAtOnce, 1);
    std::vector<int32_t> expected(kCalls);
    for (int32_t i = 0; i < kCalls; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(values, expected);
}

TEST_F(SocketTransportTest, OnewayCallArrivesBeforeTheReleaseOfItsTarget) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // The peer calls our object one-way from inside our call, then drops its
    // only proxy to it at once.
    sp<IBinder> local = new TestObject;
    auto call =
            std::async(std::launch::async, [&] { return nerix_test::appendTo(manager, local, 7); });
    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(call.get(), OK);
    int32_t mostAtOnce = 0;
    std::vector<int32_t> values;
    // `local` is called directly here, not through a socket. Our pointer keeps the object alive,
    // but the peer names it by its exported node; a release that overtook the one-way call could
    // end that export before the 7 is appended.
    EXPECT_TRUE(eventually([&] {
        return nerix_test::appended(local, &mostAtOnce, &values) == OK &&
               values == std::vector<int32_t>{7};
    })) << values.size()
        << " values appended";
}

TEST_F(SocketTransportTest, EightThreadsCallAtOnce) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string text = "thread " + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                int32_t value = 0;
                std::string echoed;
                // Each number is used once over all threads: thread 3, call 5 sends 3 * 200 + 5 =
                // 605. A reply handed to the wrong caller therefore shows in the number, and one
                // from another thread in the text too.
                const int32_t sent = t * kCalls + i;
                if (nerix_test::echo(manager, sent, text, &value, &echoed) != OK || value != sent ||
                    echoed != text) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(SocketTransportTest, CallersBeyondTheConnectionCapWaitForAConnection) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Sixteen callers more than the pool has connections. Each call occupies its connection for 50
    // ms, so the surplus callers have to wait for one to come back and must not fail.
    constexpr size_t kCallers = kMaxDataConnectionsPerPeer + 16;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kCallers; ++i) {
        threads.emplace_back([&] {
            if (nerix_test::sleepFor(manager, 50) != OK) {
                ++failed;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
}

TEST_F(SocketTransportTest, ServerKilledMidCallFailsWaitingAndLaterCalls) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    sp<IBinder> other;
    ASSERT_EQ(nerix_test::newObject(manager, &other), OK);
    sp<CountingRecipient> recipient = new CountingRecipient;
    ASSERT_EQ(manager->linkToDeath(recipient), OK);
    // The same recipient is linked to two proxies of one process, so a single death has to deliver
    // exactly two notices.
    ASSERT_EQ(other->linkToDeath(recipient), OK);

    int notify[2];
    ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
    unique_fd readEnd(notify[0]);
    unique_fd writeEnd(notify[1]);
    // The peer gets the pipe's write end and uses it to show that the sleep has begun. Killing it
    // only after that makes sure the call is waiting for a reply, not still being sent. Ten
    // minutes of sleep is far beyond kWait, so the call can return in time only through the death.
    auto call = std::async(std::launch::async,
                           [&] { return nerix_test::sleepFor(manager, 600000, writeEnd.get()); });
    pollfd p{readEnd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWait.count()), 1) << "the peer never started sleeping";
    mManager->kill();

    ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(call.get(), DEAD_OBJECT);
    EXPECT_TRUE(eventually([&] { return recipient->deaths == 2; }));
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 1, "late", &value, &text), DEAD_OBJECT);
    // Linking to a proxy that is already dead fails at once; a recipient accepted here would wait
    // for a notice that was already given.
    EXPECT_EQ(manager->linkToDeath(recipient), DEAD_OBJECT);
    EXPECT_TRUE(manager->remoteBinder()->isDead());
    // Neither the late call nor the refused link may cause another notice, so the count is checked
    // once more at the end.
    EXPECT_EQ(recipient->deaths, 2);
}

TEST_F(SocketTransportTest, ClientKilledMidCallLosesItsReferences) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    sp<IBinder> root = new TestObject;
    // The manager keeps our root object so that the client process, started below, can get at an
    // object of ours.
    ASSERT_EQ(nerix_test::hold(manager, root), OK);
    const int before = TestObject::liveObjects();

    // The client takes a new object of ours, then sleeps in a call to us.
    PeerProcess client({"hold-and-sleep"});
    ASSERT_TRUE(client.waitForLine("holding"));
    EXPECT_EQ(TestObject::liveObjects(), before + 1);
    // The sleeper is a binder thread of this process running the client's call. Waiting for it
    // makes sure that the kill falls in the middle of that call.
    ASSERT_TRUE(eventually([] { return TestObject::sleepers() == 1; }));
    client.kill();
    // The count has to fall while our thread still sleeps in the client's call. The references go
    // with the client's connections and do not wait for the call to finish; the sleeper is woken
    // only afterwards.
    EXPECT_TRUE(eventually([&] { return TestObject::liveObjects() == before; }));
    TestObject::wakeSleepers();
    EXPECT_TRUE(eventually([] { return TestObject::sleepers() == 0; }));

    // Other clients are still served.
    PeerProcess other({"echo-client", "20"});
    EXPECT_EQ(other.exitStatus(kWait), 0);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 3, "still", &value, &text), OK);
}

TEST_F(SocketTransportTest, PeerTakenForDeadTakesUsForDeadToo) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const int before = TestObject::liveObjects();
    // The temporary pointer is gone after this statement, so the object lives only by the
    // reference counted for the manager.
    ASSERT_EQ(nerix_test::hold(manager, sp<IBinder>(new TestObject)), OK);
    sp<CountingRecipient> recipient = new CountingRecipient;
    ASSERT_EQ(manager->linkToDeath(recipient), OK);

    // Our control connection to the manager breaks while both processes live.
    sp<SocketPeer> peer;
    // Token 0 is the service manager, so this gives the peer object behind the `manager` proxy.
    ASSERT_EQ(SocketRuntime::self().peer(0, &peer), OK);
    // shutdown ends the stream for both sides but leaves the descriptor open. Closing it instead
    // would pull a number that SocketPeer owns from under the thread watching it.
    ASSERT_EQ(shutdown(peer->controlFd(), SHUT_RDWR), 0);
    EXPECT_TRUE(eventually([&] { return recipient->deaths == 1; }));
    // Taking the manager for dead also gives up the references counted for it, so our object goes
    // although the manager still runs.
    EXPECT_TRUE(eventually([&] { return TestObject::liveObjects() == before; }));
    // The same manager process still listens, but a peer taken for dead is not used again while it
    // lives, so there is no context object to be had.
    EXPECT_EQ(ProcessState::self()->getContextObject(), nullptr);

    // The manager lost its connections with us: for it, our object died.
    PeerProcess witness({"held-deaths", "1"});
    // The witness is another process, so the manager still serves it. It exits with 0 once the
    // manager reports one death among the objects it holds.
    EXPECT_EQ(witness.exitStatus(kWait + kWait), 0);
}

TEST_F(SocketTransportTest, ServiceManagerAbsentThenRestarted) {
    // With nobody listening the answer is null, and this failure must not be remembered, or the
    // manager started next would not be found.
    EXPECT_EQ(ProcessState::self()->getContextObject(), nullptr);

    sp<IBinder> first = startManager();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ProcessState::self()->getContextObject().get(), first.get());
    sp<CountingRecipient> recipient = new CountingRecipient;
    ASSERT_EQ(first->linkToDeath(recipient), OK);
    mManager->kill();
    ASSERT_TRUE(eventually([&] { return recipient->deaths == 1; }));
    EXPECT_EQ(ProcessState::self()->getContextObject(), nullptr);

    sp<IBinder> second = startManager();
    ASSERT_NE(second, nullptr);
    // `first` still keeps the old proxy alive, so its address cannot be reused and comparing
    // pointers is meaningful. The restarted manager is another process and needs a proxy of its
    // own.
    EXPECT_NE(second.get(), first.get());
    nerix_test::Identity who;
    ASSERT_EQ(nerix_test::identity(second, &who), OK);
    EXPECT_EQ(who.pid, mManager->pid());
}

TEST_F(SocketTransportTest, SecondServiceManagerIsRefused) {
    ASSERT_NE(startManager(), nullptr);
    // Started directly instead of through startPeer, because this peer is expected to exit with
    // code 3 and not to print "ready".
    PeerProcess second({"serve", "--manager"});
    EXPECT_EQ(second.exitStatus(kWait), 3);
}

// The binder threads of the manager's pool; the nesting goes two levels past
// them in the manager, so that the reserve threads serve the last ones, and
// any thread of a process must be able to serve any connection of it.
class SocketTransportNestingTest : public SocketTransportTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(SocketTransportNestingTest, NestedCallsPastAFullPoolDoNotDeadlock) {
    const int threads = GetParam();
    sp<IBinder> manager = startManager({"--threads", std::to_string(threads)});
    ASSERT_NE(manager, nullptr);
    sp<IBinder> local = new TestObject;
    // Each level calls back into the process that called it, while that
    // process's threads are taken by the levels below; the manager serves
    // every other level.
    const int32_t depth = 2 * (threads + 2);
    auto call = std::async(std::launch::async, [&] {
        int32_t reached = -1;
        const status_t err = nerix_test::relay(manager, local, depth, &reached);
        // Puts the result and the error into one number: a depth is positive and errors are
        // negative, so the comparison with `depth` below catches both a failure and a chain that
        // ended early.
        return err == OK ? reached : err;
    });
    const bool done = call.wait_for(kWait) == std::future_status::ready;
    if (!done) {
        // The future of std::async waits in its destructor for its thread. Killing the manager
        // makes a stuck call fail, so that a deadlock is reported instead of hanging the test
        // there.
        mManager->kill();
    }
    ASSERT_TRUE(done) << "nested calls deadlocked";
    EXPECT_EQ(call.get(), depth);
}

INSTANTIATE_TEST_SUITE_P(Pools, SocketTransportNestingTest, ::testing::Values(1, 8, 15),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Threads" + std::to_string(info.param);
                         });

TEST_F(SocketTransportTest, FileDescriptorsPassAcrossProcesses) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    unique_fd readEnd(fds[0]);
    unique_fd writeEnd(fds[1]);
    ASSERT_EQ(nerix_test::writeFd(manager, writeEnd.get(), "debug output"), OK);
    // A pipe ends only when every copy of its write end is closed. With ours gone, the loop below
    // also shows that the peer closes the descriptor it received, since otherwise read would not
    // return 0.
    writeEnd.reset();
    std::string got;
    char chunk[64];
    ssize_t n;
    while ((n = read(readEnd.get(), chunk, sizeof(chunk))) > 0) {
        got.append(chunk, n);
    }
    EXPECT_EQ(got, "debug output");
}

// Guards gLog, as whichever thread logs calls captureLog. The text keeps growing for the life of
// the process and is not cleared between captures.
std::mutex gLogLock;
std::string gLog;

void captureLog(int prio, const char* tag, const char* message) {
    std::lock_guard<std::mutex> guard(gLogLock);
    gLog += message;
    gLog += '\n';
}

TEST_F(SocketTransportTest, OversizeParcelsFailWithoutHarmingTheConnection) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    __android_log_set_logger(captureLog);
    // One byte above the limit, the smallest size that has to be refused.
    std::vector<uint8_t> big(Parcel::kDefaultSizeLimit + 1, 1);
    Parcel data;
    // The parcel has a limit of its own. It is raised so that writeBuffer accepts the data and the
    // refusal comes from the call.
    data.setSizeLimit(2 * big.size());
    size_t handle = 0;
    ASSERT_EQ(data.writeBuffer(big.data(), big.size(), &handle), OK);
    EXPECT_EQ(manager->transact(nerix_test::kEcho, data, nullptr), FAILED_TRANSACTION);
    __android_log_set_logger(nullptr);
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        EXPECT_NE(gLog.find(std::to_string(Parcel::kDefaultSizeLimit)), std::string::npos) << gLog;
    }

    // A reply over the limit is refused by the peer that would send it.
    std::vector<uint8_t> bytes;
    EXPECT_EQ(nerix_test::sendBytes(manager, Parcel::kDefaultSizeLimit + 8, &bytes),
              FAILED_TRANSACTION);
    // A reply of ordinary size after both refusals shows that the peer can still be called and
    // that its answers are not out of step.
    ASSERT_EQ(nerix_test::sendBytes(manager, 1000, &bytes), OK);
    EXPECT_EQ(bytes, std::vector<uint8_t>(1000, 0x5a));
}

// The mappings of regions `pid` has, as the kernel lists them.
size_t regionMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        // A shared memory file appears in the list as "/memfd:" and its name, one line per
        // mapping. The comparison adds 1 or 0, so the sum is the number of regions mapped. A
        // process that is gone counts as 0.
        count += line.find("/memfd:nerix-region") != std::string::npos;
    }
    return count;
}

// The body an echo of `length` bytes of text has on the wire.
uint64_t echoBodySize(size_t length) {
    // Builds the same two values an echo request carries and packs them without sending. The
    // integer's value does not matter, because its size is fixed.
    Parcel data;
    const std::string text(length, 'x');
    EXPECT_EQ(data.writeInt32(0), OK);
    EXPECT_EQ(data.writeByteString(text.data(), text.size()), OK);
    PackedParcel packed;
    EXPECT_EQ(ParcelCodec::pack(data, nullptr, &packed), OK);
    return ParcelCodec::bodySize(packed.header);
}

// Text in which a shifted, repeated or stale piece shows.
std::string patterned(size_t length, uint32_t seed) {
    // The seed settles the text, so a failure repeats from run to run, while different seeds give
    // different texts and bytes left from an earlier call do not pass for new ones.
    std::mt19937 random(seed);
    std::string text(length, '\0');
    for (char& c : text) {
        c = static_cast<char>('a' + random() % 26);
    }
    return text;
}

TEST_F(SocketTransportTest, LargeBodiesGoThroughARegionFromTheThresholdOnAndArriveExactly) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // The lengths below are worked out from kRegionThreshold, so the threshold in force has to be
    // that value or the expected region counts would be wrong.
    ASSERT_EQ(regionThreshold(), kRegionThreshold);
    // Looks for the longest text whose body is still below the threshold. The start leaves 256
    // bytes for what packing adds, and the loop goes up one byte at a time, so `under + 1` is the
    // first length that reaches the threshold.
    size_t under = kRegionThreshold - 256;
    while (echoBodySize(under + 1) < kRegionThreshold) {
        ++under;
    }
    size_t at = under + 1;
    ASSERT_GE(echoBodySize(at), kRegionThreshold);
    struct Case {
        const char* name;
        size_t length;
        size_t regions;  // ours once the call is done
    };
    // The order matters. The connection gets its region with the first body at the threshold and
    // keeps it, so the small call after that still counts one region although its own body goes
    // over the socket.
    const Case cases[] = {
            {"small", 100, 0},
            {"just under the threshold", under, 0},
            {"at the threshold", at, 1},
            {"near the transaction limit", Parcel::kDefaultSizeLimit - 4096, 1},
            {"small again, on the socket", 100, 1},
            {"at the threshold again", at, 1},
    };
    int32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = patterned(c.length, seed);
        int32_t value = 0;
        std::string echoed;
        ASSERT_EQ(nerix_test::echo(manager, seed, text, &value, &echoed), OK);
        EXPECT_EQ(value, seed);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which can be
        // close to the transaction limit in size.
        EXPECT_TRUE(echoed == text);
        // One caller uses one connection: at most one region, mapped on
        // both sides.
        EXPECT_EQ(regionMappings(getpid()), c.regions);
        EXPECT_EQ(regionMappings(mManager->pid()), c.regions);
        ++seed;
    }
}

TEST_F(SocketTransportTest, ALargeReplyOverTheSocketMovesTheNextOnesToARegion) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Stays 64 bytes under the limit to leave room for what the reply holds besides the bytes.
    const int32_t size = Parcel::kDefaultSizeLimit - 64;
    // The request is small, so nothing asks for a region before the first call. Its large reply
    // arrives over the socket and makes the connection want one; the second call sets it up, and
    // the third uses the same one again.
    for (size_t regions : {0, 1, 1}) {
        std::vector<uint8_t> bytes;
        ASSERT_EQ(nerix_test::sendBytes(manager, size, &bytes), OK);
        EXPECT_EQ(bytes, std::vector<uint8_t>(size, 0x5a));
        EXPECT_EQ(regionMappings(getpid()), regions);
    }
    // The limit holds as on the socket, and the connection goes on.
    std::vector<uint8_t> bytes;
    EXPECT_EQ(nerix_test::sendBytes(manager, Parcel::kDefaultSizeLimit + 8, &bytes),
              FAILED_TRANSACTION);
    ASSERT_EQ(nerix_test::sendBytes(manager, size, &bytes), OK);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
}

TEST_F(SocketTransportTest, WithoutSharedMemoryLargeBodiesGoThroughTheSocketAfterOneLogLine) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // memfd_create fails on this thread from now on: the case's process is
    // its own, and so is the one log line.
    sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The filter loads the system call number. If it is memfd_create, the next instruction answers
    // with EMFILE; otherwise the jump skips that one instruction and the call is allowed.
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Without this the kernel lets only a privileged process install a filter. The filter then
    // holds for this thread and whatever it starts later; the manager, started before, keeps its
    // memfd_create.
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    __android_log_set_logger(captureLog);
    // Three large calls, each of which would have reason to set up a region. After the first
    // failure the connection remembers that it has none, so the later calls do not try and log
    // again.
    for (int32_t seed = 1; seed <= 3; ++seed) {
        const std::string text = patterned(Parcel::kDefaultSizeLimit / 2, seed);
        int32_t value = 0;
        std::string echoed;
        ASSERT_EQ(nerix_test::echo(manager, seed, text, &value, &echoed), OK);
        EXPECT_TRUE(echoed == text);
    }
    __android_log_set_logger(nullptr);
    EXPECT_EQ(regionMappings(getpid()), 0u);
    std::lock_guard<std::mutex> guard(gLogLock);
    const std::string line =
            "large bodies go through the socket: cannot create a shared memory file";
    const size_t first = gLog.find(line);
    EXPECT_NE(first, std::string::npos) << gLog;
    // Searches on from just behind the first hit, so a second copy of the line fails the test. If
    // the line is missing altogether, first + 1 wraps to 0 and this search also finds nothing,
    // leaving the failure to the check before it.
    EXPECT_EQ(gLog.find(line, first + 1), std::string::npos) << gLog;
}

// A field of /proc/<pid>/status in bytes (its kB), -1 when missing.
int64_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // rfind from position 0 tests for a prefix. For "RssShmem:  123 kB" the part after the
        // colon goes to stoll, which skips the blanks and stops at the unit: 123 * 1024 = 125952.
        // This fits only the fields given in kB.
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return -1;
}

TEST_F(SocketTransportTest, RegionsOfManyConnectionsStayWithinTheirBoundAndGoWithThem) {
    sp<IBinder> manager = startManager({"--threads", "72"});
    ASSERT_NE(manager, nullptr);
    const pid_t server = mManager->pid();
    const int64_t sharedBefore = statusBytes(server, "RssShmem");
    ASSERT_GE(sharedBefore, 0);
    {
        // Two processes of 32 callers, each caller on a connection of its
        // own, reading 1 MiB bodies.
        const std::string bytes = std::to_string(Parcel::kDefaultSizeLimit - 64);
        PeerProcess first({"large-reads", "32", "4", bytes});
        PeerProcess second({"large-reads", "32", "4", bytes});
        ASSERT_TRUE(first.waitForLine("done"));
        ASSERT_TRUE(second.waitForLine("done"));
        const size_t regions = regionMappings(server);
        EXPECT_GT(regions, 0u);
        EXPECT_LE(regions, 2 * kMaxDataConnectionsPerPeer);
        // What the service holds of the regions is what it maps, and that
        // is bounded by its connections.
        EXPECT_LE(statusBytes(server, "RssShmem") - sharedBefore,
                  static_cast<int64_t>(regions * regionFileSize(kRegionSize)));
    }
    // The clients are gone: so are their regions.
    EXPECT_TRUE(eventually([&] { return regionMappings(server) == 0; }));
}

TEST_F(SocketTransportTest, PeerOfAnotherUidIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another uid";
    }
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Exporting an object makes this process listen.
    ASSERT_EQ(nerix_test::hold(manager, sp<IBinder>(new TestObject)), OK);
    const std::string path = ownEndpoint();
    // Open the file system's way in, so that only the server's check is left.
    ASSERT_EQ(chmod(runtimeDirectory().c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    PeerProcess nobody({"hello", path, "1234", "--nobody"});
    // The result is kept and the permissions are put back before it is checked, so the socket and
    // the directory are open to others only while the foreign process runs. Code 0 means it was
    // refused.
    const int status = nobody.exitStatus(kWait);
    chmod(path.c_str(), 0600);
    chmod(runtimeDirectory().c_str(), 0700);
    EXPECT_EQ(status, 0);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 1, "after", &value, &text), OK);
}

TEST_F(SocketTransportTest, TokenInUseByAnotherProcessIsRefused) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Shows the manager our own token, which is already bound to our pid by the connections we
    // opened. The program exits with 0 when its HELLO is refused and with 1 when it is admitted.
    PeerProcess impostor({"hello", managerPath(), hex(SocketRuntime::self().token())});
    EXPECT_EQ(impostor.exitStatus(kWait), 0);
    // The counterpart: the same program with an unused token is let in, so the refusal before it
    // was about the token and not about the program or the way it connects.
    PeerProcess newcomer({"hello", managerPath(), hex(0x5eed)});
    EXPECT_EQ(newcomer.exitStatus(kWait), 1);
}

// Holds every call in onTransact until let go.
class BlockingObject : public BHwBinder {
  public:
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kWait, [&] { return mEntered; });
    }
    void letGo() {
        std::lock_guard<std::mutex> guard(mLock);
        mLetGo = true;
        mChanged.notify_all();
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        std::unique_lock<std::mutex> guard(mLock);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait(guard, [&] { return mLetGo; });
        return OK;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mLetGo = false;
};

// A process gone leaves its connections until they are cleaned up, and one
// whose call is still being served stays until the call ends. Meanwhile a
// new process presenting its token (a restarted service manager is token 0
// again) is let in, on a share of its own; a token whose process is there
// stays its own.
TEST_F(SocketTransportTest, ATokenWhoseProcessIsGoneIsTakenAtOnceByANewOne) {
    struct Case {
        const char* name;
        bool ownerKilled;
        int newcomerExit;  // "hello" exits 1 when let in, 0 when refused
    };
    const Case cases[] = {{"owner gone", true, 1}, {"owner there", false, 0}};
    uint64_t token = 0x70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++token;
        sp<BlockingObject> object = new BlockingObject;
        uint64_t node = 0;
        ASSERT_EQ(SocketRuntime::self().exportLocal(object, token, &node), OK);
        PeerProcess owner({"call-and-wait", ownEndpoint(), hex(token),
                           hex(SocketRuntime::self().token()), hex(node)});
        ASSERT_TRUE(owner.waitForLine("calling"));
        ASSERT_TRUE(object->waitEntered());
        if (c.ownerKilled) {
            owner.kill();
            ASSERT_EQ(owner.exitStatus(kWait), -1);  // killed, reaped
        }
        PeerProcess newcomer({"hello", ownEndpoint(), hex(token)});
        EXPECT_EQ(newcomer.exitStatus(kWait), c.newcomerExit);
        object->letGo();
        owner.kill();
        owner.exitStatus(kWait);
        SocketRuntime::self().releaseExport(node, token, 1);
    }
}

TEST_F(SocketTransportTest, TokenOfAKnownEndpointIsRefused) {
    // We reached the manager's endpoint: token 0 is that process.
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    uint64_t node = 0;
    // Exporting makes this process listen at its own endpoint. The reference is counted for the
    // made-up peer token 0x77, so the test has to give it back itself at the end.
    ASSERT_EQ(SocketRuntime::self().exportLocal(new TestObject, 0x77, &node), OK);
    // Claims the manager's token towards us. No process has presented it here; it is bound because
    // we reached the manager's endpoint ourselves and know which process listens there.
    PeerProcess impostor({"hello", ownEndpoint(), hex(0)});
    EXPECT_EQ(impostor.exitStatus(kWait), 0);
    PeerProcess newcomer({"hello", ownEndpoint(), hex(0x5eed)});
    EXPECT_EQ(newcomer.exitStatus(kWait), 1);
    SocketRuntime::self().releaseExport(node, 0x77, 1);
}

TEST_F(SocketTransportTest, OnlyAFreshProcessBecomesTheManagerOfALocalObject) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    ProcessState& state = *ProcessState::self();
    // A null object and a proxy are both refused as arguments. They get BAD_VALUE although this
    // process is no longer fresh either, so the argument is checked before the state.
    EXPECT_EQ(state.becomeContextManager(nullptr), BAD_VALUE);
    EXPECT_EQ(state.becomeContextManager(manager), BAD_VALUE);
    // Peers know this process by its token already.
    EXPECT_EQ(state.becomeContextManager(sp<IBinder>(new TestObject)), INVALID_OPERATION);
}

// Raw access to a server, as a hostile peer has it.
unique_fd rawConnect(const std::string& path) {
    unique_fd fd;
    EXPECT_EQ(connectUnix(path, &fd), OK);
    // Sending may take 5 s and receiving up to kWait. The receive bound is what turns a server
    // that keeps a connection open into a reported failure in readUntilClosed.
    EXPECT_EQ(setSocketTimeouts(fd.get(), 5000, static_cast<int>(kWait.count())), OK);
    return fd;
}

// The cast is needed because iovec has no const form; sending does not write to the bytes.
void sendBytesRaw(int fd, const void* bytes, size_t size) {
    iovec iov{const_cast<void*>(bytes), size};
    EXPECT_EQ(sendAll(fd, &iov, 1, nullptr, 0), OK);
}

void sendHeader(int fd, const WireMessageHeader& header) {
    sendBytesRaw(fd, &header, sizeof(header));
}

// HELLO reuses the common header fields: the version goes in `code`, the kind of connection in
// `txnFlags` and the sender's token in `node`. The token here belongs to no real process.
WireMessageHeader hello(ConnectionKind kind) {
    WireMessageHeader header = makeHeader(kMessageHello);
    header.code = kWireVersion;
    header.txnFlags = kind;
    header.node = 0x5eed;
    return header;
}

// The server answers with a HELLO that carries its own token, 0 for the manager. A failed ASSERT
// leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void sayHello(int fd, ConnectionKind kind) {
    sendHeader(fd, hello(kind));
    WireMessageHeader answer{};
    ASSERT_EQ(recvAll(fd, &answer, sizeof(answer), nullptr, 0), OK);
    ASSERT_EQ(answer.type, kMessageHello);
    ASSERT_EQ(answer.node, 0u);
}

// Reads until the server closes; the status of a REPLY that came first, or 1.
[[nodiscard]] status_t readUntilClosed(int fd) {
    std::vector<uint8_t> got;
    uint8_t chunk[512];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            break;
        }
        if (n < 0) {
            ADD_FAILURE() << "the server kept the connection open: " << strerror(errno);
            return UNKNOWN_ERROR;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    WireMessageHeader header{};
    if (got.size() < sizeof(header)) {
        return 1;
    }
    memcpy(&header, got.data(), sizeof(header));
    return header.type == kMessageReply ? header.status : 1;
}

// A well-formed echo call with an empty parcel. The cases spoil one part of it at a time, so that
// a refusal can be traced to that part.
WireMessageHeader transaction(uint64_t node) {
    WireMessageHeader header = makeHeader(kMessageTransaction);
    header.code = nerix_test::kEcho;
    header.seq = 1;
    header.node = node;
    return header;
}

// In an offer `count` is the region's size, and the descriptor has to come with the same message;
// sendWithFd attaches it.
WireMessageHeader regionOffer() {
    WireMessageHeader header = makeHeader(kMessageRegion);
    header.seq = 1;
    header.count = kRegionSize;
    return header;
}

// The kernel gives the receiver a descriptor of its own, so the sender may close its copy as soon
// as this returns.
void sendWithFd(int fd, const WireMessageHeader& header, int passed) {
    iovec iov{const_cast<WireMessageHeader*>(&header), sizeof(header)};
    EXPECT_EQ(sendAll(fd, &iov, 1, &passed, 1), OK);
}

// Gives the connection a region the server accepts; ours to write into.
SharedRegion offerRegion(int fd) {
    SharedRegion region;
    EXPECT_EQ(SharedRegion::create(kRegionSize, &region), RegionError::kNone);
    sendWithFd(fd, regionOffer(), region.fd());
    // Reading the answer also takes it out of the stream. The next message the test reads is then
    // the reply to whatever it sends afterwards, which readUntilClosed counts on.
    WireMessageHeader answer{};
    EXPECT_EQ(recvAll(fd, &answer, sizeof(answer), nullptr, 0), OK);
    EXPECT_EQ(answer.type, kMessageRegionResult);
    EXPECT_EQ(answer.status, OK);
    return region;
}

// A transaction whose `size` bytes of body lie at `offset` of the region.
WireMessageHeader transactionInRegion(uint64_t offset, uint32_t size) {
    WireMessageHeader header = transaction(0);
    header.flags = kFlagBodyInRegion;
    // For a body in the region `count` is the offset, whereas in an offer it is the size.
    header.count = offset;
    header.parcel.dataSize = size;
    return header;
}

// One way to break the protocol towards a real server. The test opens a connection, greets as
// `hello` says, runs `send`, and compares what comes back before the close with `reply`.
struct HostileCase {
    const char* name;
    ConnectionKind hello;  // 0: nothing before the hostile bytes
    std::function<void(int fd)> send;
    status_t reply;  // 1: closed without a reply
};

std::vector<HostileCase> hostileCases() {
    // Each status expected below answers a transaction header on a data connection that was
    // greeted. The cases marked 1 are messages the server does not answer as a call, such as a
    // wrong type, a bad HELLO or a body that never arrives in full.
    return {
            {"GarbageInsteadOfHello", ConnectionKind(0),
             [](int fd) {
                 std::mt19937 random(7);
                 // The generator has a fixed seed, so the random bytes are the same on each run.
                 // They fill exactly one header, so the server has a whole message to judge.
                 uint8_t bytes[sizeof(WireMessageHeader)];
                 for (uint8_t& byte : bytes) {
                     byte = static_cast<uint8_t>(random());
                 }
                 sendBytesRaw(fd, bytes, sizeof(bytes));
             },
             1},
            {"HelloWithBadMagic", ConnectionKind(0),
             [](int fd) {
                 WireMessageHeader header = hello(kConnectionData);
                 header.magic ^= 1;
                 sendHeader(fd, header);
             },
             1},
            {"HelloOfAnotherVersion", ConnectionKind(0),
             [](int fd) {
                 WireMessageHeader header = hello(kConnectionData);
                 header.code = kWireVersion + 1;
                 sendHeader(fd, header);
             },
             1},
            {"TransactionBeforeHello", ConnectionKind(0),
             [](int fd) { sendHeader(fd, transaction(0)); }, 1},
            {"BadMagic", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 header.magic = 0;
                 sendHeader(fd, header);
             },
             BAD_VALUE},
            {"UnknownType", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 header.type = 99;
                 sendHeader(fd, header);
             },
             1},
            {"UnknownFlag", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 header.flags = 0x80;
                 sendHeader(fd, header);
             },
             BAD_VALUE},
            {"UnusedFieldSet", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = makeHeader(kMessageAcquire);
                 header.seq = 1;
                 // An ACQUIRE has no use for `count`. The rest of the message is in order, so it
                 // is the stray value that gets the connection closed.
                 header.count = 5;
                 sendHeader(fd, header);
             },
             1},
            {"OversizeAnnouncement", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 // Announces 512 MiB and sends none of it. The server has to refuse from the
                 // header alone, before it makes room for the body or waits for it.
                 header.parcel.dataSize = 512u << 20;
                 sendHeader(fd, header);
             },
             FAILED_TRANSACTION},
            {"TruncatedBody", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 header.parcel.dataSize = 64;
                 sendHeader(fd, header);
                 const uint8_t part[16] = {};
                 sendBytesRaw(fd, part, sizeof(part));
                 // Of the 64 bytes announced 16 were sent. Ending only our sending side makes the
                 // server run into the end of the stream 48 bytes early, while we can still read
                 // what it does.
                 shutdown(fd, SHUT_WR);
             },
             1},
            {"MalformedBody", kConnectionData,
             [](int fd) {
                 // One object record announced at a misaligned offset.
                 WireMessageHeader header = transaction(0);
                 // The body is 48 bytes of data followed by a table with one 8-byte offset, 56
                 // bytes in all. Setting byte 48 to 4 makes that offset 4 on a little-endian
                 // machine.
                 header.parcel.dataSize = 48;
                 header.parcel.objectCount = 1;
                 uint8_t body[56] = {};
                 body[48] = 4;
                 sendHeader(fd, header);
                 sendBytesRaw(fd, body, sizeof(body));
             },
             BAD_VALUE},
            {"DescriptorsTheParcelDoesNotClaim", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = transaction(0);
                 // Any open descriptor will do. The header announces an empty parcel, so the
                 // descriptor that arrives with it belongs to nothing.
                 int sent = STDERR_FILENO;
                 iovec iov{&header, sizeof(header)};
                 EXPECT_EQ(sendAll(fd, &iov, 1, &sent, 1), OK);
             },
             BAD_VALUE},
            {"UnknownNode", kConnectionData, [](int fd) { sendHeader(fd, transaction(12345)); },
             BAD_VALUE},
            {"ReplyNobodyWaitsFor", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = makeHeader(kMessageReply);
                 header.seq = 1;
                 sendHeader(fd, header);
             },
             1},
            {"FreeRefsUnasked", kConnectionData,
             [](int fd) {
                 WireMessageHeader header = makeHeader(kMessageFreeRefs);
                 header.seq = 1;
                 sendHeader(fd, header);
             },
             1},
            {"RegionWithoutDescriptor", kConnectionData,
             [](int fd) { sendHeader(fd, regionOffer()); }, 1},
            {"RegionOfAnotherSize", kConnectionData,
             [](int fd) {
                 SharedRegion region;
                 // The memory file and the announced size agree at 4096 bytes, so the refusal can
                 // only be about a size other than kRegionSize.
                 ASSERT_EQ(SharedRegion::create(4096, &region), RegionError::kNone);
                 WireMessageHeader header = regionOffer();
                 header.count = 4096;
                 sendWithFd(fd, header, region.fd());
             },
             1},
            {"RegionThatIsNoSharedMemory", kConnectionData,
             [](int fd) { sendWithFd(fd, regionOffer(), STDERR_FILENO); }, 1},
            {"RegionSmallerThanAnnounced", kConnectionData,
             [](int fd) {
                 SharedRegion region;
                 // The offer names the right size but the file behind it is shorter. Touching a
                 // mapping past the end of its file raises SIGBUS, so the server has to compare
                 // the two sizes before it uses the memory.
                 ASSERT_EQ(SharedRegion::create(4096, &region), RegionError::kNone);
                 sendWithFd(fd, regionOffer(), region.fd());
             },
             1},
            {"SecondRegion", kConnectionData,
             [](int fd) {
                 // The first offer is accepted, which makes the second, equally well-formed one
                 // wrong: a connection has one region for its whole life.
                 SharedRegion first = offerRegion(fd);
                 SharedRegion second;
                 ASSERT_EQ(SharedRegion::create(kRegionSize, &second), RegionError::kNone);
                 sendWithFd(fd, regionOffer(), second.fd());
             },
             1},
            {"BodyInRegionWithoutRegion", kConnectionData,
             [](int fd) { sendHeader(fd, transactionInRegion(0, 8)); }, BAD_VALUE},
            {"BodyPastTheRegionsEnd", kConnectionData,
             [](int fd) {
                 SharedRegion region = offerRegion(fd);
                 // The body starts 4 bytes before the end and is 8 long, so it begins inside the
                 // region and runs 4 bytes past it. Checking the start alone would let it through.
                 sendHeader(fd, transactionInRegion(kRegionSize - 4, 8));
             },
             BAD_VALUE},
            {"BodyOffsetThatWrapsAround", kConnectionData,
             [](int fd) {
                 SharedRegion region = offerRegion(fd);
                 // UINT64_MAX - 3 plus 8 wraps around to 4, which looks like an end well inside
                 // the region. The check has to hold without adding the two numbers first.
                 sendHeader(fd, transactionInRegion(UINT64_MAX - 3, 8));
             },
             BAD_VALUE},
            {"MalformedBodyInRegion", kConnectionData,
             [](int fd) {
                 // The misaligned object record of MalformedBody, in the region.
                 SharedRegion region = offerRegion(fd);
                 uint8_t body[56] = {};
                 body[48] = 4;
                 WritableSpan span;
                 ASSERT_EQ(region.reserve(sizeof(body), &span), RegionError::kNone);
                 iovec piece{body, sizeof(body)};
                 ASSERT_EQ(copyPieces(&piece, &piece + 1, span), RegionError::kNone);
                 // publish gives the offset at which the copied bytes lie, so the header can be
                 // built only after reserve and copyPieces. The 56 bytes are again 48 of data and
                 // one table entry.
                 WireMessageHeader header = transactionInRegion(region.publish(span).offset, 48);
                 header.parcel.objectCount = 1;
                 sendHeader(fd, header);
             },
             BAD_VALUE},
            {"BodyInRegionOnAOnewayCall", kConnectionData,
             [](int fd) {
                 SharedRegion region = offerRegion(fd);
                 WireMessageHeader header = transactionInRegion(0, 8);
                 // The region is accepted and the body lies inside it; only the type is changed,
                 // as a one-way call may not have its body there.
                 header.type = kMessageOneway;
                 sendHeader(fd, header);
             },
             1},
            {"SecondHello", kConnectionData, [](int fd) { sendHeader(fd, hello(kConnectionData)); },
             1},
            {"TransactionOnControlConnection", kConnectionControl,
             [](int fd) { sendHeader(fd, transaction(0)); }, 1},
    };
}

// GoogleTest finds this by argument lookup when it prints a parameter. Without it a failure would
// show the bytes of the struct.
void PrintTo(const HostileCase& hostile, std::ostream* os) {
    *os << hostile.name;
}

class SocketTransportHostileTest : public SocketTransportTest,
                                   public ::testing::WithParamInterface<HostileCase> {};

TEST_P(SocketTransportHostileTest, ConnectionIsDroppedAndOthersAreServed) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const HostileCase& hostile = GetParam();
    unique_fd fd = rawConnect(managerPath());
    ASSERT_TRUE(fd.ok());
    if (hostile.hello != 0) {
        ASSERT_NO_FATAL_FAILURE(sayHello(fd.get(), hostile.hello));
    }
    hostile.send(fd.get());
    EXPECT_EQ(readUntilClosed(fd.get()), hostile.reply);

    int32_t value = 0;
    std::string text;
    // The proxy has connections of its own, so this call shows that the server dropped only the
    // broken one and still runs.
    EXPECT_EQ(nerix_test::echo(manager, 11, "unaffected", &value, &text), OK);
    EXPECT_EQ(value, 11);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketTransportHostileTest, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // GoogleTest needs these names to be unique and made of letters,
                             // digits and underscores, so a new case has to keep to that.
                             return std::string(info.param.name);
                         });

// The client keeps writing into the region while the server takes its
// requests out: every answer is the reply to a request that passed the
// server's checks, or a refusal, and the server lives on.
TEST_F(SocketTransportTest, WritesIntoTheRegionAfterSendingYieldAValidMessageOrARefusal) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    Parcel data;
    const std::string text = patterned(4096, 3);
    ASSERT_EQ(data.writeInt32(7), OK);
    ASSERT_EQ(data.writeByteString(text.data(), text.size()), OK);
    PackedParcel packed;
    ASSERT_EQ(ParcelCodec::pack(data, nullptr, &packed), OK);
    const size_t size = packed.body.size();
    for (uint32_t round = 0; round < 20; ++round) {
        // Each round has a fresh connection and region, because a refusal ends the round with the
        // old connection no longer usable.
        unique_fd fd = rawConnect(managerPath());
        ASSERT_NO_FATAL_FAILURE(sayHello(fd.get(), kConnectionData));
        SharedRegion region = offerRegion(fd.get());
        // A mapping of our own for the mutator: the region's bytes are
        // shared below the address space, as with a hostile process.
        void* other =
                mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd(), 0);
        ASSERT_NE(other, MAP_FAILED);
        std::atomic<bool> stop{false};
        // Overwrites random bytes among the first `size` of the region, seeded by the round. It
        // works through the second mapping, so the main thread's own use of the region goes on
        // unhindered.
        std::thread mutator([&, round] {
            std::mt19937 random(round);
            auto* bytes = static_cast<uint8_t*>(other);
            while (!stop.load(std::memory_order_relaxed)) {
                bytes[random() % size] = static_cast<uint8_t>(random());
            }
        });
        for (uint32_t seq = 1; seq <= 50; ++seq) {
            // The answer to the previous request has been read by now, so its space can be given
            // back. Otherwise the region would fill up over the 50 requests.
            region.release();
            WritableSpan span;
            ASSERT_EQ(region.reserve(size, &span), RegionError::kNone);
            iovec piece{packed.body.data(), size};
            ASSERT_EQ(copyPieces(&piece, &piece + 1, span), RegionError::kNone);
            WireMessageHeader request = transactionInRegion(region.publish(span).offset, 0);
            // The region offer has already used seq 1 on this connection, so the requests run from
            // 2 to 51.
            request.seq = seq + 1;
            // The codec's header replaces the size of 0 passed above, so that the announced sizes
            // always fit the packed body and only the region's bytes vary.
            request.parcel = packed.header;
            sendHeader(fd.get(), request);
            WireMessageHeader answer{};
            ASSERT_EQ(recvAll(fd.get(), &answer, sizeof(answer), nullptr, 0), OK);
            ASSERT_EQ(answer.type, kMessageReply);
            ASSERT_EQ(answer.seq, request.seq);
            if (answer.status != OK) {
                break;  // refused by the server or by the object
            }
            std::vector<uint8_t> body(ParcelCodec::bodySize(answer.parcel));
            // The reply's body has to be taken out of the stream even though its content is not
            // checked, or the next header would be read from the middle of it.
            ASSERT_EQ(recvAll(fd.get(), body.data(), body.size(), nullptr, 0), OK);
        }
        // The thread has to be stopped and joined before the mapping goes, since a write after
        // munmap would crash the test.
        stop = true;
        mutator.join();
        munmap(other, kRegionSize);
    }
    int32_t value = 0;
    std::string echoed;
    EXPECT_EQ(nerix_test::echo(manager, 11, "unaffected", &value, &echoed), OK);
    EXPECT_EQ(value, 11);
}

TEST_F(SocketTransportTest, PeerThatStopsReadingDoesNotBlockOthers) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    unique_fd fd = rawConnect(managerPath());
    ASSERT_NO_FATAL_FAILURE(sayHello(fd.get(), kConnectionData));
    // Requests for large replies, until the server can write no more of them.
    Parcel data;
    // 64 replies of 256 KiB make 16 MiB that nobody reads, which is meant to be far more than the
    // socket takes before the server's send stalls.
    constexpr int32_t kReplyBytes = 256 * 1024;
    ASSERT_EQ(data.writeInt32(kReplyBytes), OK);
    EncodedParcel encoded;
    ASSERT_EQ(ParcelCodec::encode(data, nullptr, &encoded), OK);
    WireMessageHeader header = makeHeader(kMessageTransaction);
    header.code = nerix_test::kSendBytes;
    header.parcel = encoded.header;
    for (uint32_t seq = 1; seq <= 64; ++seq) {
        header.seq = seq;
        // The requests are small and go out one after another without reading any answer; that is
        // what leaves the server stuck in the middle of its replies.
        ASSERT_EQ(sendMessage(fd.get(), header, &encoded), OK);
    }
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 12, "other", &value, &text), OK);
    // The stuck connection is dropped once the server's send times out.
    pollfd p{fd.get(), POLLRDHUP, 0};
    EXPECT_EQ(poll(&p, 1, kSendTimeoutMillis + kWait.count()), 1);
    EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0);
}

// Each thread of a process has an entry in its task directory; the test for the dot leaves out "."
// and "..". A process that is gone gives 0.
size_t taskCount(pid_t pid) {
    size_t tasks = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = readdir(d)) {
            tasks += entry->d_name[0] != '.';
        }
        closedir(d);
    }
    return tasks;
}

// The bounds of a server started by this process (or a child, which has the
// same descriptor limit), which raises its soft limit to the hard one.
ConnectionBounds serverBounds() {
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return connectionBounds(limit.rlim_max);
}

// The most threads a socket_peer that serves may run: the pool's default,
// the reserve, the sweeper, the death watcher and its main thread.
size_t mostPeerThreads() {
    return BinderThreadPool::kDefaultMaxThreads + kReserveThreads + 3;
}

// A data connection that says nothing after HELLO is closed once its time
// is up; a control connection, which never says anything, stays.
TEST_F(SocketTransportTest, OnlyDataConnectionsThatNeverSpeakAreTimedOut) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    unique_fd data = rawConnect(managerPath());
    ASSERT_NO_FATAL_FAILURE(sayHello(data.get(), kConnectionData));
    unique_fd control = rawConnect(managerPath());
    ASSERT_NO_FATAL_FAILURE(sayHello(control.get(), kConnectionControl));
    pollfd p{data.get(), POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, kIdleIntroducedMillis + kWait.count()), 1);
    EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0);
    pollfd c{control.get(), POLLRDHUP, 0};
    // A zero timeout only looks at the present state. The control connection has been silent for
    // nearly as long as the data connection that was just closed, and must still be open.
    EXPECT_EQ(poll(&c, 1, 0), 0) << "the control connection was closed";
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 8, "after", &value, &text), OK);
}

// Opens a data connection claiming `token` to the server of token
// `serverToken`: OK when the server admitted it, WOULD_BLOCK when it refused.
[[nodiscard]] status_t introduce(const std::string& path, uint64_t token, unique_fd* out,
                                 uint64_t serverToken = 0) {
    if (status_t err = connectUnix(path, out); err != OK) {
        return err;
    }
    if (status_t err = prepareConnection(out->get()); err != OK) {
        return err;
    }
    return clientHello(out->get(), token, kConnectionData, serverToken);
}

bool admitted(const std::string& path, uint64_t token, unique_fd* out) {
    return introduce(path, token, out) == OK;
}

// A process gets its share of places, however many tokens it shows; others
// are still let in.
TEST_F(SocketTransportTest, ConnectionsOfOnePeerAreCapped) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const size_t share = serverBounds().perPeer;
    // Asks for 8 connections more than one process may have and expects exactly the share to be
    // let in. With a share of 16 it would try 24 and report "admitted 16".
    PeerProcess holder({"hold", managerPath(), std::to_string(share + 8)});
    ASSERT_TRUE(holder.waitForLine("admitted " + std::to_string(share)));
    unique_fd other;
    // Comes from this process, which has used little of its own share, while the holder's is full.
    EXPECT_TRUE(admitted(managerPath(), 0xdef, &other));
}

// It takes kLockoutProcesses processes to fill every place; a server that
// may open few descriptors has few places, so that this stays small.
TEST_F(SocketTransportTest, ConnectionsOfAllPeersAreCapped) {
    // Set before the manager starts, so that both serverBounds() and the manager work from 320
    // descriptors. Lowering the hard limit cannot be undone without privileges, so it stays for
    // the rest of the process.
    const rlimit few{320, 320};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);  // the manager inherits it
    const ConnectionBounds bounds = serverBounds();
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // Processes that take their whole share each, until no place is left.
    std::vector<std::unique_ptr<PeerProcess>> holders;
    // Starts as many holders as shares fit into the total, rounded up. Waiting for "holding" each
    // time lets one fill its places before the next begins.
    for (size_t taken = 0; taken < bounds.total; taken += bounds.perPeer) {
        holders.push_back(std::make_unique<PeerProcess>(
                std::vector<std::string>{"hold", managerPath(), std::to_string(bounds.perPeer)}));
        ASSERT_TRUE(holders.back()->waitForLine("holding"));
    }
    EXPECT_EQ(holders.size(), kLockoutProcesses);
    // Far below our own share, we are refused all the same, and told so.
    unique_fd refused;
    EXPECT_EQ(introduce(managerPath(), 0x1234, &refused), WOULD_BLOCK);
    // A call needs a new connection: it reports the refusal, and the
    // manager, alive, is not taken for dead.
    __android_log_set_logger(captureLog);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 3, "refused", &value, &text), WOULD_BLOCK);
    __android_log_set_logger(nullptr);
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        EXPECT_NE(gLog.find("refused: too many connections"), std::string::npos) << gLog;
    }
    EXPECT_FALSE(manager->remoteBinder()->isDead());
    // Kills and reaps the holders, which closes their connections. The server notices that in its
    // own time, so the call is repeated until a place is free.
    holders.clear();
    EXPECT_TRUE(
            eventually([&] { return nerix_test::echo(manager, 4, "after", &value, &text) == OK; }));
}

// A peer with few descriptors takes kMinConnectionsPerPeer connections of
// ours: the control connection and as many data connections as our calls
// at once need. A release then finds no room for the lane and goes on an
// idle connection of the pool; the peer lets the object go and is not
// taken for dead.
TEST_F(SocketTransportTest, AReleaseThePeerHasNoLaneForGoesOnThePool) {
    sp<IBinder> manager = startManager({}, kMinDescriptors);
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(connectionBounds(kMinDescriptors).perPeer, 4u);
    const int32_t before = remoteLiveObjects(manager);
    sp<IBinder> object;
    ASSERT_EQ(nerix_test::newObject(manager, &object), OK);
    EXPECT_EQ(remoteLiveObjects(manager), before + 1);
    // Three calls at once: three data connections beside the control one.
    std::vector<unique_fd> started;
    std::vector<std::future<status_t>> sleeping;
    for (int i = 0; i < 3; ++i) {
        int notify[2];
        ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
        started.emplace_back(notify[0]);
        unique_fd writeEnd(notify[1]);
        sleeping.push_back(std::async(std::launch::async, [&manager, fd = std::move(writeEnd)] {
            return nerix_test::sleepFor(manager, 1000, fd.get());
        }));
    }
    for (const unique_fd& fd : started) {
        pollfd p{fd.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWait.count()), 1) << "a call never started";
    }
    for (auto& call : sleeping) {
        EXPECT_EQ(call.get(), OK);
    }
    __android_log_set_logger(captureLog);
    object.clear();
    EXPECT_TRUE(eventually([&] { return remoteLiveObjects(manager) == before; }));
    __android_log_set_logger(nullptr);
    EXPECT_FALSE(manager->remoteBinder()->isDead());
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 6, "after", &value, &text), OK);
    std::lock_guard<std::mutex> guard(gLogLock);
    EXPECT_EQ(gLog.find("refused"), std::string::npos) << gLog;
}

// A fake service manager that answers one call with `answer`.
struct FakeReply {
    const char* name;
    std::function<void(int fd, const WireMessageHeader& request)> answer;
    status_t expected;
};

// Sends the header and body just as given, in one go. No sizes are compared, so a case can
// announce a body that never follows.
void answerWith(int fd, WireMessageHeader header, const void* body = nullptr, size_t size = 0) {
    std::vector<iovec> iov{{&header, sizeof(header)}};
    if (size > 0) {
        iov.push_back({const_cast<void*>(body), size});
    }
    EXPECT_EQ(sendAll(fd, iov.data(), iov.size(), nullptr, 0), OK);
}

std::vector<FakeReply> fakeReplies() {
    return {
            {"WrongSeq",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq + 1;
                 answerWith(fd, reply);
             },
             BAD_VALUE},
            {"AnswerOfAnotherType",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageAcquireResult);
                 reply.seq = request.seq;
                 answerWith(fd, reply);
             },
             BAD_VALUE},
            {"RefusalWithObjectsToFree",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq;
                 reply.status = NAME_NOT_FOUND;
                 // A reply that reports an error carries no objects, so the flag that says it
                 // holds references contradicts the status.
                 reply.flags = kFlagHoldsRefs;
                 answerWith(fd, reply);
             },
             BAD_VALUE},
            {"MalformedBody",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq;
                 reply.parcel.dataSize = 48;
                 reply.parcel.objectCount = 1;
                 uint8_t body[56] = {};
                 body[48] = 4;
                 answerWith(fd, reply, body, sizeof(body));
             },
             BAD_VALUE},
            {"ReferenceToAnObjectWeNeverSent",
             [](int fd, const WireMessageHeader& request) {
                 // A binder record naming an object of the caller's own.
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq;
                 reply.parcel.dataSize = sizeof(FlatObject);
                 reply.parcel.objectCount = 1;
                 // A parcel body with a single object: the record itself, then a table of one
                 // offset. Zero initialization makes that offset 0, where the record really
                 // starts, so its form is valid and only its content is wrong.
                 struct {
                     FlatObject object;
                     uint64_t offset;
                 } body{};
                 body.object.type = kObjectBinder;
                 // The two fields carry the owner's token and the node. With our own token the
                 // caller looks among the objects it exported, and 777 is not one of them.
                 body.object.pointer = SocketRuntime::self().token();
                 body.object.length = 777;
                 answerWith(fd, reply, &body, sizeof(body));
             },
             BAD_VALUE},
            {"BodyInARegionTheConnectionNeverHad",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq;
                 reply.flags = kFlagBodyInRegion;
                 reply.parcel.dataSize = 8;
                 answerWith(fd, reply);
             },
             BAD_VALUE},
            {"OversizeAnnouncement",
             [](int fd, const WireMessageHeader& request) {
                 WireMessageHeader reply = makeHeader(kMessageReply);
                 reply.seq = request.seq;
                 // 256 MiB announced and nothing sent. The caller has to fail on the header
                 // instead of waiting for bytes that do not come.
                 reply.parcel.buffersSize = 256u << 20;
                 answerWith(fd, reply);
             },
             FAILED_TRANSACTION},
            {"ClosedInsteadOfAnswering", [](int fd, const WireMessageHeader& request) {},
             DEAD_OBJECT},
    };
}

void PrintTo(const FakeReply& fake, std::ostream* os) {
    *os << fake.name;
}

class SocketTransportFakeServerTest : public SocketTransportTest,
                                      public ::testing::WithParamInterface<FakeReply> {};

TEST_P(SocketTransportFakeServerTest, MalformedAnswersFailTheCall) {
    unique_fd listener;
    // The socket must be listening before getContextObject connects. The server thread may be
    // slower than that, since connections wait in the backlog until they are accepted.
    ASSERT_EQ(listenUnix(managerPath(), &listener), OK);
    const FakeReply& fake = GetParam();
    std::thread server([&] {
        // Control connection first, then the call's data connection.
        unique_fd control;
        unique_fd data;
        uint64_t token = 0;
        ConnectionKind kind;
        MessageReader controlReader;
        MessageReader dataReader;
        ASSERT_EQ(acceptUnix(listener.get(), &control), OK);
        ASSERT_EQ(readHello(control.get(), &controlReader, &token, &kind), OK);
        ASSERT_EQ(sendHello(control.get(), 0, kind), OK);
        ASSERT_EQ(acceptUnix(listener.get(), &data), OK);
        ASSERT_EQ(readHello(data.get(), &dataReader, &token, &kind), OK);
        // Answers as the manager, whose token is 0, and gives the kind back as received. The
        // caller completes its connection only after this, and then sends the call.
        ASSERT_EQ(sendHello(data.get(), 0, kind), OK);
        ReceivedMessage request;
        ASSERT_EQ(dataReader.read(data.get(), FirstByteWait::kBounded, &request), OK);
        // Both connections close when this thread ends, after the case has answered. For the case
        // that does nothing, that close is the answer.
        fake.answer(data.get(), request.header);
    });
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 1, "fake", &value, &text), fake.expected);
    server.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketTransportFakeServerTest, ::testing::ValuesIn(fakeReplies()),
                         [](const ::testing::TestParamInfo<FakeReply>& info) {
                             return std::string(info.param.name);
                         });

// Accepts a connection on `listener` and answers its HELLO.
void acceptWithHello(int listener, unique_fd* fd, MessageReader* reader) {
    // The caller's token is read but not used. The reader is handed back to the caller because the
    // connection's later messages have to go through the same one.
    uint64_t token = 0;
    ConnectionKind kind;
    ASSERT_EQ(acceptUnix(listener, fd), OK);
    ASSERT_EQ(readHello(fd->get(), reader, &token, &kind), OK);
    ASSERT_EQ(sendHello(fd->get(), 0, kind), OK);
}

// Reads one echo call and answers it as the test object would.
void answerEcho(int fd, MessageReader* reader) {
    ReceivedMessage request;
    ASSERT_EQ(reader->read(fd, FirstByteWait::kBounded, &request), OK);
    ASSERT_EQ(request.header.code, nerix_test::kEcho);
    Parcel reply;
    // Returns the request's seq and a fixed text instead of the values sent, so a test that sees
    // "echo" knows this fake server answered.
    ASSERT_EQ(reply.writeInt32(request.header.seq), OK);
    ASSERT_EQ(reply.writeByteString("echo", 4), OK);
    EncodedParcel encoded;
    ASSERT_EQ(ParcelCodec::encode(reply, nullptr, &encoded), OK);
    WireMessageHeader answer = makeHeader(kMessageReply);
    answer.seq = request.header.seq;
    answer.parcel = encoded.header;
    ASSERT_EQ(sendMessage(fd, answer, &encoded), OK);
}

TEST_F(SocketTransportTest, PooledConnectionThePeerClosedIsReplaced) {
    unique_fd listener;
    ASSERT_EQ(listenUnix(managerPath(), &listener), OK);
    // A connection that never comes fails the test instead of hanging it.
    ASSERT_EQ(setSocketTimeouts(listener.get(), 0, static_cast<int>(kWait.count())), OK);
    std::promise<void> closed;
    std::thread server([&] {
        unique_fd control;
        unique_fd data;
        MessageReader controlReader;
        MessageReader first;
        MessageReader second;
        acceptWithHello(listener.get(), &control, &controlReader);
        acceptWithHello(listener.get(), &data, &first);
        answerEcho(data.get(), &first);
        // The connection is closed before the promise is set, so that once the test thread goes
        // on, the pooled connection is certain to be dead.
        data.reset();
        closed.set_value();
        acceptWithHello(listener.get(), &data, &second);
        answerEcho(data.get(), &second);
    });
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 1, "first", &value, &text), OK);
    // Without this wait the second call could go out while the old connection is still open, and
    // the case would not test a stale one.
    closed.get_future().wait();
    // The idle connection is closed at the other end: the call goes on a new one.
    EXPECT_EQ(nerix_test::echo(manager, 2, "second", &value, &text), OK);
    EXPECT_EQ(text, "echo");
    server.join();
}

// A new connection whose HELLO its caller gave up waiting for is kept, and
// the peer may answer it and close it before the next caller takes it up (as
// a peer closes an idle one): that caller's call goes on a new connection.
TEST_F(SocketTransportTest, AConnectionAnsweredAfterItsCallerGaveUpAndThenClosedIsReplaced) {
    unique_fd listener;
    ASSERT_EQ(listenUnix(managerPath(), &listener), OK);
    ASSERT_EQ(setSocketTimeouts(listener.get(), 0, static_cast<int>(kWait.count())), OK);
    std::promise<void> gaveUp;
    std::promise<void> closed;
    std::thread server([&] {
        unique_fd control;
        unique_fd late;
        unique_fd data;
        MessageReader controlReader;
        MessageReader lateReader;
        MessageReader reader;
        acceptWithHello(listener.get(), &control, &controlReader);
        ASSERT_EQ(acceptUnix(listener.get(), &late), OK);
        gaveUp.get_future().wait();
        uint64_t token = 0;
        ConnectionKind kind;
        ASSERT_EQ(readHello(late.get(), &lateReader, &token, &kind), OK);
        ASSERT_EQ(sendHello(late.get(), 0, kind), OK);
        late.reset();
        closed.set_value();
        acceptWithHello(listener.get(), &data, &reader);
        answerEcho(data.get(), &reader);
    });
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    int32_t value = 0;
    std::string text;
    setCallTimeoutMillis(200);
    EXPECT_EQ(nerix_test::echo(manager, 1, "unanswered", &value, &text), TIMED_OUT);
    setCallTimeoutMillis(0);
    gaveUp.set_value();
    closed.get_future().wait();
    EXPECT_EQ(nerix_test::echo(manager, 2, "second", &value, &text), OK);
    EXPECT_EQ(text, "echo");
    server.join();
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

namespace android {
namespace hardware {
namespace details {
namespace {

// Whether process `pid` is stopped (its state in /proc is 'T').
bool isStopped(pid_t pid) {
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[512] = {};
    const bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    // The state follows the command name, which is in parentheses.
    const char* end = strrchr(line, ')');
    // A line looks like "1234 (socket_peer) T 1". The last parenthesis is taken because a command
    // name may contain some itself; after it come a blank and the state letter. A process that
    // cannot be read counts as not stopped.
    return read && end != nullptr && end[1] == ' ' && end[2] == 'T';
}

// A paused peer is neither dead nor answering: with a call timeout set, the
// call says it timed out, and the peer serves again once it runs.
TEST_F(SocketTransportTest, CallToAPausedPeerTimesOutAndThePeerLives) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    int32_t value = 0;
    std::string text;
    // Opens the connections while the peer still runs, so the later timeout is about an answer
    // that does not come and not about connecting.
    ASSERT_EQ(nerix_test::echo(manager, 1, "before", &value, &text), OK);
    ASSERT_EQ(kill(mManager->pid(), SIGSTOP), 0);
    // The signal takes effect a little after kill returns, so the test waits for the state.
    // Otherwise the peer might still answer the call.
    ASSERT_TRUE(eventually([&] { return isStopped(mManager->pid()); }));
    setCallTimeoutMillis(500);
    __android_log_set_logger(captureLog);
    // Only stored here. The log capture, the timeout and the peer are first put back to normal,
    // and the result is checked after that.
    const status_t paused = nerix_test::echo(manager, 2, "paused", &value, &text);
    __android_log_set_logger(nullptr);
    setCallTimeoutMillis(0);
    ASSERT_EQ(kill(mManager->pid(), SIGCONT), 0);
    EXPECT_EQ(paused, TIMED_OUT);
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        EXPECT_NE(gLog.find("did not answer within 0.5 s"), std::string::npos) << gLog;
    }
    EXPECT_FALSE(manager->remoteBinder()->isDead());
    EXPECT_EQ(nerix_test::echo(manager, 3, "after", &value, &text), OK);
    // The peer may still answer the call that timed out once it runs again. The value 3 shows that
    // this late reply was not taken for the answer to the new call.
    EXPECT_EQ(value, 3);
}

// Far below the transport's default wait of 10 s: a wait that ends before
// it was bounded by the call timeout, not by the default.
constexpr milliseconds kBelowTheDefaultWait{5000};

// A peer that stops in the middle of its answer (here a fake service
// manager that sends part of one and then nothing) keeps a call with a
// timeout no longer than that: what has come of the answer does not buy it
// the rest of a message's own bound. The peer is not taken for dead.
struct CutAnswer {
    const char* name;
    size_t bodyBytesSent;  // of 64; the header is cut when none are sent
};

void PrintTo(const CutAnswer& cut, std::ostream* os) {
    *os << cut.name;
}

class SocketTransportCutAnswerTest : public SocketTransportTest,
                                     public ::testing::WithParamInterface<CutAnswer> {};

TEST_P(SocketTransportCutAnswerTest,
       ACallWithATimeoutEndsByItsDeadlineWhateverPartOfTheAnswerCame) {
    const CutAnswer& c = GetParam();
    unique_fd listener;
    ASSERT_EQ(listenUnix(managerPath(), &listener), OK);
    std::promise<void> callEnded;
    std::thread server([&, ended = callEnded.get_future()] {
        unique_fd control;
        unique_fd data;
        MessageReader controlReader;
        MessageReader dataReader;
        acceptWithHello(listener.get(), &control, &controlReader);
        acceptWithHello(listener.get(), &data, &dataReader);
        ReceivedMessage request;
        ASSERT_EQ(dataReader.read(data.get(), FirstByteWait::kBounded, &request), OK);
        WireMessageHeader reply = makeHeader(kMessageReply);
        reply.seq = request.header.seq;
        reply.parcel.dataSize = 64;
        const uint8_t body[64] = {};
        std::vector<iovec> iov{{&reply, c.bodyBytesSent > 0 ? sizeof(reply) : 8}};
        if (c.bodyBytesSent > 0) {
            iov.push_back({const_cast<uint8_t*>(body), c.bodyBytesSent});
        }
        ASSERT_EQ(sendAll(data.get(), iov.data(), iov.size(), nullptr, 0), OK);
        // Stopped: the connections stay open, nothing more comes.
        ended.wait();
    });
    sp<IBinder> manager = ProcessState::self()->getContextObject();
    ASSERT_NE(manager, nullptr);
    setCallTimeoutMillis(300);
    int32_t value = 0;
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    const status_t cut = nerix_test::echo(manager, 1, "cut", &value, &text);
    const auto took = std::chrono::steady_clock::now() - start;
    setCallTimeoutMillis(0);
    EXPECT_EQ(cut, TIMED_OUT);
    EXPECT_LT(took, kBelowTheDefaultWait);
    EXPECT_FALSE(manager->remoteBinder()->isDead());
    callEnded.set_value();
    server.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketTransportCutAnswerTest,
                         ::testing::Values(CutAnswer{"PartOfTheHeader", 0},
                                           CutAnswer{"TheHeaderAndPartOfTheBody", 16}),
                         [](const ::testing::TestParamInfo<CutAnswer>& info) {
                             return std::string(info.param.name);
                         });

// A peer stopped before anyone reached it takes new connections and answers
// none of their HELLOs. Every caller waits its own call timeout, then fails
// with TIMED_OUT; the peer is not taken for dead, and once it runs the
// connections waited on become its first ones.
TEST_F(SocketTransportTest, NewConnectionsToAPausedPeerWaitTheCallTimeoutOnly) {
    mManager = startPeer({"serve", "--manager"});
    ASSERT_EQ(kill(mManager->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return isStopped(mManager->pid()); }));
    setCallTimeoutMillis(300);
    const auto timed = [](const std::function<void()>& step) {
        const auto start = std::chrono::steady_clock::now();
        step();
        return std::chrono::steady_clock::now() - start;
    };
    sp<IBinder> manager;
    EXPECT_LT(timed([&] { manager = ProcessState::self()->getContextObject(); }),
              kBelowTheDefaultWait);
    ASSERT_NE(manager, nullptr);
    int32_t value = 0;
    std::string text;
    for (int32_t i = 0; i < 3; ++i) {
        status_t err = OK;
        EXPECT_LT(timed([&] { err = nerix_test::echo(manager, i, "paused", &value, &text); }),
                  kBelowTheDefaultWait);
        EXPECT_EQ(err, TIMED_OUT);
    }
    setCallTimeoutMillis(0);
    EXPECT_FALSE(manager->remoteBinder()->isDead());
    ASSERT_EQ(kill(mManager->pid(), SIGCONT), 0);
    EXPECT_EQ(nerix_test::echo(manager, 7, "after", &value, &text), OK);
    EXPECT_EQ(value, 7);
}

// Neither a one-way call nor a release that a paused peer cannot take makes
// it dead: the control connection stays, no recipient is told, and the
// release is kept and goes out once the peer answers again.
TEST_F(SocketTransportTest, APausedPeerIsNotTakenForDeadByWhatCannotBeSentToIt) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    sp<IBinder> extra;
    ASSERT_EQ(nerix_test::newObject(manager, &extra), OK);
    ASSERT_NE(extra, nullptr);
    const int32_t held = remoteLiveObjects(manager);
    ASSERT_GT(held, 0);
    sp<CountingRecipient> recipient = new CountingRecipient;
    ASSERT_EQ(manager->linkToDeath(recipient), OK);
    sp<SocketPeer> peer;
    ASSERT_EQ(SocketRuntime::self().peer(0, &peer), OK);

    ASSERT_EQ(kill(mManager->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return isStopped(mManager->pid()); }));
    setCallTimeoutMillis(300);
    // Both need the lane, a new connection whose HELLO stays unanswered.
    EXPECT_EQ(nerix_test::append(manager, 1), TIMED_OUT);
    extra.clear();
    setCallTimeoutMillis(0);
    pollfd control{peer->controlFd(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(poll(&control, 1, 0), 0) << "the control connection was ended";
    EXPECT_FALSE(peer->isDead());

    ASSERT_EQ(kill(mManager->pid(), SIGCONT), 0);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 2, "after", &value, &text), OK);
    EXPECT_TRUE(eventually([&] { return remoteLiveObjects(manager) == held - 1; }))
            << "the kept release never reached the peer";
    EXPECT_FALSE(peer->isDead());
    EXPECT_EQ(recipient->deaths, 0);
    EXPECT_EQ(manager->unlinkToDeath(recipient), OK);
}

// The state dump's view of the connections others hold with us.
TEST_F(SocketTransportTest, AcceptedConnectionsAreCountedByPeer) {
    uint64_t node = 0;
    ASSERT_EQ(SocketRuntime::self().exportLocal(new TestObject, 0x77, &node), OK);
    const uint64_t own = SocketRuntime::self().token();
    std::vector<unique_fd> held(3);
    for (size_t i = 0; i < held.size(); ++i) {
        // Connects this process to its own server, so the token expected in the answer is our own
        // and not the default 0. Three tokens are shown from one pid; the list counts by pid, so
        // it has a single entry of 3.
        ASSERT_EQ(introduce(ownEndpoint(), 0x9000 + i, &held[i], own), OK);
    }
    using ByPeer = std::vector<std::pair<pid_t, size_t>>;
    EXPECT_TRUE(eventually([&] { return acceptedConnectionsByPeer() == ByPeer{{getpid(), 3}}; }));
    held.pop_back();
    // Closing a connection is noticed by the server side in its own time, so the new count is
    // awaited rather than read once.
    EXPECT_TRUE(eventually([&] { return acceptedConnectionsByPeer() == ByPeer{{getpid(), 2}}; }));
    held.clear();
    EXPECT_TRUE(eventually([&] { return acceptedConnectionsByPeer().empty(); }));
    SocketRuntime::self().releaseExport(node, 0x77, 1);
}

// Counts the calls that reach it and answers them with an empty reply.
class CallCounter : public BHwBinder {
  public:
    std::atomic<int> calls{0};

  protected:
    [[nodiscard]] status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t,
                                      TransactCallback) override {
        ++calls;
        return OK;
    }
};

// The status of the answer to a transaction of `seq` with an empty parcel
// sent to `node` on a raw connection.
[[nodiscard]] status_t callRaw(int fd, MessageReader* reader, uint64_t node, uint32_t seq) {
    WireMessageHeader request = transaction(node);
    request.seq = seq;
    sendHeader(fd, request);
    ReceivedMessage answer;
    if (status_t err = reader->read(fd, FirstByteWait::kBounded, &answer); err != OK) {
        return err;
    }
    EXPECT_EQ(answer.header.type, kMessageReply);
    EXPECT_EQ(answer.header.seq, seq);
    return answer.header.status;
}

// A connection remembers the object its last call went to; once that object
// is no longer exported (whether something else still holds it or it is
// gone), the next call on the connection must not reach it. Giving up another
// object leaves the remembered one reachable.
TEST_F(SocketTransportTest, AConnectionNeverReachesAnObjectGivenUpSinceItsLastCall) {
    struct Case {
        const char* name;
        bool releaseTarget;  // else another object is given up
        bool keepTarget;     // the test holds the target as well
        status_t second;     // the answer to the second call
    };
    const Case cases[] = {
            {"target given up, still held here", true, true, BAD_VALUE},
            {"target given up and destroyed", true, false, BAD_VALUE},
            {"another object given up", false, false, OK},
    };
    const uint64_t own = SocketRuntime::self().token();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<CallCounter> target = new CallCounter;
        const wp<CallCounter> weak = target;
        uint64_t node = 0;
        uint64_t other = 0;
        ASSERT_EQ(SocketRuntime::self().exportLocal(target, 0x77, &node), OK);
        ASSERT_EQ(SocketRuntime::self().exportLocal(new CallCounter, 0x77, &other), OK);
        CallCounter* raw = target.get();
        if (!c.keepTarget) {
            target.clear();  // the export holds it alone
        }
        unique_fd fd;
        ASSERT_EQ(introduce(ownEndpoint(), 0x9100, &fd, own), OK);
        MessageReader reader;
        ASSERT_EQ(callRaw(fd.get(), &reader, node, 1), OK);
        ASSERT_EQ(raw->calls, 1);
        SocketRuntime::self().releaseExport(c.releaseTarget ? node : other, 0x77, 1);
        if (c.releaseTarget && !c.keepTarget) {
            // The server's thread may still hold it for a moment.
            ASSERT_TRUE(eventually([&] { return weak.promote() == nullptr; }));
        }
        EXPECT_EQ(callRaw(fd.get(), &reader, node, 2), c.second);
        if (c.keepTarget) {
            EXPECT_EQ(target->calls, 1);
        }
        if (!c.releaseTarget) {
            EXPECT_EQ(raw->calls, 2);
            SocketRuntime::self().releaseExport(node, 0x77, 1);
        } else {
            SocketRuntime::self().releaseExport(other, 0x77, 1);
        }
    }
}

// The same while the object is given up during the call: the call either
// reaches it (and is answered OK) or is refused, never both nor neither.
TEST_F(SocketTransportTest, ACallRacingTheObjectsReleaseReachesItOrIsRefused) {
    const uint64_t own = SocketRuntime::self().token();
    unique_fd fd;
    std::unique_ptr<MessageReader> reader;
    uint32_t seq = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        sp<CallCounter> target = new CallCounter;
        uint64_t node = 0;
        ASSERT_EQ(SocketRuntime::self().exportLocal(target, 0x77, &node), OK);
        if (!fd.ok()) {
            ASSERT_EQ(introduce(ownEndpoint(), 0x9200, &fd, own), OK);
            reader = std::make_unique<MessageReader>();
        }
        ASSERT_EQ(callRaw(fd.get(), reader.get(), node, ++seq), OK);
        std::thread release([node] { SocketRuntime::self().releaseExport(node, 0x77, 1); });
        const status_t second = callRaw(fd.get(), reader.get(), node, ++seq);
        release.join();
        ASSERT_TRUE(second == OK || second == BAD_VALUE) << statusToString(second);
        EXPECT_EQ(target->calls, second == OK ? 2 : 1);
        if (second != OK) {
            fd.reset();  // a refused transaction ends the connection
        }
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

namespace android {
namespace hardware {
namespace details {
namespace {

std::set<std::string> endpointFiles() {
    std::set<std::string> names;
    if (DIR* d = opendir(runtimeDirectory().c_str())) {
        while (dirent* entry = readdir(d)) {
            // Takes just the endpoints named after tokens; the manager's socket in the same
            // directory has another name and is left out.
            if (strncmp(entry->d_name, "p-", 2) == 0) {
                names.insert(entry->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// A killed process cannot remove its endpoint: the next process that starts
// serving in the directory does, and leaves a live process's alone.
TEST_F(SocketTransportTest, ServingRemovesTheEndpointsOfKilledProcessesOnly) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    std::unique_ptr<PeerProcess> live = startPeer({"serve", "--register"});
    const std::set<std::string> liveFiles = endpointFiles();
    ASSERT_EQ(liveFiles.size(), 1u);
    std::unique_ptr<PeerProcess> killed = startPeer({"serve", "--register"});
    std::set<std::string> killedFiles = endpointFiles();
    // What remains after taking out the live peer's file is the endpoint of the second peer, which
    // the test otherwise could not tell apart.
    for (const std::string& name : liveFiles) {
        killedFiles.erase(name);
    }
    ASSERT_EQ(killedFiles.size(), 1u);
    killed->kill();
    ASSERT_EQ(killed->exitStatus(kWait), -1);  // reaped, killed by the signal
    // Two files are expected here because no process has begun serving since the kill, so nothing
    // has cleared the dead one yet.
    ASSERT_EQ(endpointFiles().size(), 2u) << "the killed process removed its endpoint";

    uint64_t node = 0;
    // The first export makes this process start serving, and that start is what removes the
    // endpoint left behind.
    ASSERT_EQ(SocketRuntime::self().exportLocal(new TestObject, 0x77, &node), OK);
    const std::string own = "p-" + hex(SocketRuntime::self().token()) + ".sock";
    std::set<std::string> expected = liveFiles;
    expected.insert(own);
    EXPECT_EQ(endpointFiles(), expected);
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 5, "live", &value, &text), OK);
    SocketRuntime::self().releaseExport(node, 0x77, 1);
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

namespace android {
namespace hardware {
namespace details {
namespace {

// A process that asks for large replies on many connections and then stops
// reading (here: stops altogether) holds its replies in the server, not the
// server's threads: everyone else is served as before.
TEST_F(SocketTransportTest, APausedClientWithUnreadRepliesStallsNobody) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    // The program is told how many connections to open and how large a reply to ask for on each.
    // It uses as many connections as kMaxConnectionsPerPeer names, with replies just under the
    // limit.
    PeerProcess paused({"stall", managerPath(), std::to_string(kMaxConnectionsPerPeer),
                        std::to_string(Parcel::kDefaultSizeLimit - 64)});
    ASSERT_TRUE(paused.waitForLine("stalled"));
    ASSERT_TRUE(eventually([&] { return isStopped(paused.pid()); }));
    for (int32_t i = 0; i < 20; ++i) {
        int32_t value = 0;
        std::string text;
        ASSERT_EQ(nerix_test::echo(manager, i, "served", &value, &text), OK) << "call " << i;
        EXPECT_EQ(value, i);
    }
    // The count shows where the unsent replies wait: had each stuck connection kept a thread, the
    // manager would have more threads than a serving peer may run.
    EXPECT_LE(taskCount(mManager->pid()), mostPeerThreads());
}

// Idle connections cost the server no thread, and however many processes
// hold theirs, a new one is served.
TEST_F(SocketTransportTest, ProcessesHoldingIdleConnectionsLockNobodyOut) {
    sp<IBinder> manager = startManager();
    ASSERT_NE(manager, nullptr);
    const size_t share = serverBounds().perPeer;
    std::vector<std::unique_ptr<PeerProcess>> holders;
    // The holders are started together and waited for afterwards, so they compete for places, and
    // each must still get its whole share.
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<PeerProcess>(
                std::vector<std::string>{"hold", managerPath(), std::to_string(share)}));
    }
    for (const auto& holder : holders) {
        ASSERT_TRUE(holder->waitForLine("admitted " + std::to_string(share)));
    }
    int32_t value = 0;
    std::string text;
    EXPECT_EQ(nerix_test::echo(manager, 7, "newcomer", &value, &text), OK);
    // The holders' connections are idle, eight shares of them in all, and the number of threads
    // must not have grown with them.
    EXPECT_LE(taskCount(mManager->pid()), mostPeerThreads());
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// Every selected case in a process of its own. The runtime is the process's:
// one runtime directory, one token, one context manager, the peers it has
// learnt and the endpoints it has left, the connections a server counts by
// its pid; and one case installs a seccomp filter for good. So the cases
// cannot share a process: with one case selected (as ctest runs each) the
// program runs it in place; with more (the program run whole) it starts
// itself once per selected case, one after the other, and names the cases
// that failed.
namespace {

using android::base::unique_fd;

// Runs this program with `args` (args[0] is its name); its exit status, -1
// when it did not exit. Its standard output goes to `out` when given.
int runSelf(const std::vector<std::string>& args, std::string* out) {
    unique_fd readEnd;
    unique_fd writeEnd;
    if (out != nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return -1;
        }
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t runner = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A case still running when its runner is stopped (a timeout) stops
        // with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != runner ||
            (writeEnd.ok() && dup2(writeEnd.get(), STDOUT_FILENO) < 0)) {
            _exit(127);
        }
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    writeEnd.reset();
    if (pid < 0) {
        return -1;
    }
    if (out != nullptr) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(readEnd.get(), chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                out->append(chunk, n);
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The full names of the cases that `args` select, as the program lists them
// (suite lines end in '.', case lines are indented; comments follow '#');
// false when it cannot list them.
bool selectedCases(std::vector<std::string> args, std::vector<std::string>* cases) {
    args.push_back("--gtest_list_tests");
    std::string listing;
    if (runSelf(args, &listing) != 0) {
        return false;
    }
    std::istringstream lines(listing);
    std::string suite;
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('#'));
        const size_t first = name.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        const std::string word = name.substr(first, name.find_last_not_of(' ') + 1 - first);
        if (first == 0) {
            suite = word;
        } else {
            cases->push_back(suite + word);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> cases;
    if (!selectedCases(args, &cases)) {
        std::fprintf(stderr, "cannot list the selected cases\n");
        return 1;
    }
    if (cases.size() <= 1) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> failed;
    for (const std::string& name : cases) {
        std::vector<std::string> one = args;
        one.push_back("--gtest_filter=" + name);
        if (runSelf(one, nullptr) != 0) {
            failed.push_back(name);
        }
    }
    std::printf("[==========] %zu cases, each in a process of its own: %zu failed\n", cases.size(),
                failed.size());
    for (const std::string& name : failed) {
        std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    return failed.empty() ? 0 : 1;
}

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Static.h>

#include <android-base/unique_fd.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace {

using ::android::base::unique_fd;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

constexpr char kParent[] = "vendor.x@1.0::IParent";
// Generous bound for "this happens at all"; a hang shows up as a failure
// instead of a stuck test.
constexpr std::chrono::seconds kEventually{30};

// A child process running a program, with its output on pipes. Killed and
// reaped when it goes.
class Process {
  public:
    // Forks and executes args[0], with the whole vector as argv. When the pipes or the fork fail,
    // the failure is recorded and mPid stays -1, which the destructor takes as nothing to kill.
    explicit Process(std::vector<std::string> args) {
        int out[2];
        int err[2];
        // With O_CLOEXEC the child loses the original pipe descriptors at exec and keeps just the
        // copies that dup2() makes on 1 and 2, since dup2() clears the flag on the copy. Children
        // started later do not inherit these pipes either, so they cannot hold off end of output.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        mOut.reset(out[0]);
        mErr.reset(err[0]);
        // The parent's copies of the write ends close when the constructor returns. While one
        // stayed open, reading would block after the child's exit instead of reporting end of
        // output.
        unique_fd outWrite(out[1]);
        unique_fd errWrite(err[1]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            // argv points into the strings of args, so args must not change between here and the
            // exec.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(outWrite.get(), STDOUT_FILENO);
            dup2(errWrite.get(), STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached when exec fails. _exit() skips the exit handlers and stdio buffers copied
            // from the test process, and wait() then reports 127.
            _exit(127);
        }
        if (mPid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
        }
    }
    ~Process() {
        // Once wait() has collected the child, its pid may belong to another process, so it is
        // neither signalled nor waited for again.
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return mPid; }
    void signal(int sig) { kill(mPid, sig); }

    // Exit code, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        waitpid(mPid, &status, 0);
        mReaped = true;
        // Adds what is still in the pipes to what awaitOut() and awaitErr() have read already, so
        // out() and err() hold the full output after this call.
        readAll(mOut.get(), &mStdout);
        readAll(mErr.get(), &mStderr);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    // Reads stdout or stderr until `text` shows up; false at end of output
    // or after kEventually.
    bool awaitOut(const std::string& text) { return await(mOut.get(), &mStdout, text); }
    bool awaitErr(const std::string& text) { return await(mErr.get(), &mStderr, text); }

    const std::string& out() const { return mStdout; }
    const std::string& err() const { return mStderr; }

  private:
    // Appends to `seen` and searches all of it, so a text split over two reads is found, and one
    // that an earlier call already read matches without waiting. Bytes read past the match stay in
    // `seen` for the next call.
    static bool await(int fd, std::string* seen, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (seen->find(text) == std::string::npos) {
            // Recomputed on each pass, so the bound covers the whole call and a child that keeps
            // printing other text cannot extend it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[512];
            ssize_t got = read(fd, buffer, sizeof(buffer));
            // Zero means that the child closed its end, usually by exiting: the text can no longer
            // come, so the wait ends before the deadline.
            if (got <= 0) {
                return false;
            }
            seen->append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    static void readAll(int fd, std::string* seen) {
        char buffer[512];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
            seen->append(buffer, static_cast<size_t>(got));
        }
    }

    pid_t mPid = -1;
    bool mReaped = false;
    unique_fd mOut;
    unique_fd mErr;
    std::string mStdout;
    std::string mStderr;
};

// Runs the program to its end.
struct Finished {
    int status;
    std::string out;
    std::string err;
};
// Puts the program path in front, so {"list"} runs as {NERIX_SERVICEMANAGER, "list"}. The output
// is copied after wait(), which is what fills it.
Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), NERIX_SERVICEMANAGER);
    Process process(std::move(args));
    int status = process.wait();
    return Finished{status, process.out(), process.err()};
}

// A plain service object of this process.
class Parent : public IBase {
  public:
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // The chain runs from the most derived interface to IBase. The first name is the one under
        // which the tests look the object up.
        cb(hidl_vec<hidl_string>{hidl_string(kParent), hidl_string(IBase::descriptor)});
        return Void();
    }
};

// Lets a test block until a death notice arrives. mDied is set under the lock and never reset, so
// await() also succeeds when the notice came before the call, and a spurious wakeup does not end
// the wait. It returns false after kEventually.
class Obituary : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t, const wp<IBase>&) override {
        std::lock_guard<std::mutex> guard(mLock);
        mDied = true;
        mChanged.notify_all();
    }
    bool await() {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kEventually, [this] { return mDied; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDied = false;
};

// Copies the names inside the callback, as the vector is lent for the length of that call. A
// failed call records a test failure and gives an empty list, so an empty result alone does not
// prove that nothing is registered.
std::vector<std::string> instancesOf(const sp<IServiceManager>& sm, const std::string& fqName) {
    std::vector<std::string> names;
    EXPECT_TRUE(sm->listByInterface(fqName, [&](const hidl_vec<hidl_string>& all) {
                      names.assign(all.begin(), all.end());
                  }).isOk());
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every test runs its own service manager program, on a socket in a runtime
// directory of this test process's own.
class ServiceManagerProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the generated name over the X characters, so this has to be a writable
        // array and not a string literal.
        static char dir[] = "/tmp/nerix-sm-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        setenv("NERIX_RUNTIME_DIR", dir, 1);
        // Children inherit this environment. A socket setting left over from the caller could
        // point them away from the path that socketPath() expects.
        unsetenv("NERIX_SERVICEMANAGER_SOCKET");
        sRuntimeDir = dir;
    }
    static std::string socketPath() { return sRuntimeDir + "/servicemanager.sock"; }

    // The programs a test started are gone by now, and this process lets go
    // of the stubs it exported to them on a runtime thread. Waits for that:
    // the stub cache is destroyed at exit, and a stub leaving it after that
    // would touch freed memory.
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + kEventually;
        while (details::gBnMap.size() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop above also ends at the deadline; this check turns that case into a failure.
        EXPECT_EQ(details::gBnMap.size(), 0u);
    }

    // Starts the program and waits until it listens.
    std::unique_ptr<Process> startManager() {
        // The awaited line contains the socket path, so a match also shows that the program took
        // up this suite's runtime directory.
        auto manager = std::make_unique<Process>(std::vector<std::string>{NERIX_SERVICEMANAGER});
        EXPECT_TRUE(manager->awaitErr("servicemanager: listening on " + socketPath()))
                << manager->err();
        return manager;
    }
    // Needs a running manager. The test service prints "registered" after its registration
    // succeeded, so the name can be looked up as soon as this returns. If it exits early, its
    // output ends and the check fails without using up the time limit.
    std::unique_ptr<Process> startService(const std::string& name) {
        auto service = std::make_unique<Process>(std::vector<std::string>{NERIX_TESTSERVICE, name});
        EXPECT_TRUE(service->awaitOut("registered")) << service->err();
        return service;
    }

    static std::string sRuntimeDir;
};

std::string ServiceManagerProgramTest::sRuntimeDir;

TEST_F(ServiceManagerProgramTest, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool onStdout;
        const char* text;
    };
    for (const Case& c :
         {Case{{"--help"}, 0, true, "usage: nerix-servicemanager"},
          Case{{"list", "--help"}, 0, true, "usage: nerix-servicemanager"},
          Case{{"serve"}, 2, false, "unknown command: serve"},
          Case{{"list", "all"}, 2, false, "list takes no arguments"},
          Case{{"--version"}, 0, true, "nerix-servicemanager " NERIX_VERSION "\n"}}) {
        SCOPED_TRACE(c.args.back());
        Finished r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((c.onStdout ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
}

// As the nerix client does, exit 3 when no service manager can be reached.
TEST_F(ServiceManagerProgramTest, ListWithoutARunningManagerFails) {
    Finished r = run({"list"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("no service manager is running on " + socketPath()), std::string::npos)
            << r.err;
}

TEST_F(ServiceManagerProgramTest, ServesUntilTermOrInt) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        std::unique_ptr<Process> manager = startManager();
        EXPECT_EQ(run({"list"}).status, 0);
        manager->signal(sig);
        EXPECT_EQ(manager->wait(), 0);
        EXPECT_NE(manager->err().find("servicemanager: stopping"), std::string::npos)
                << manager->err();
        EXPECT_EQ(run({"list"}).status, 3);
    }
}

TEST_F(ServiceManagerProgramTest, ASecondManagerIsRefused) {
    std::unique_ptr<Process> manager = startManager();
    // With no arguments the program would serve, so run() returns here because the second one
    // gives up.
    Finished second = run({});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another service manager is already listening on " + socketPath()),
              std::string::npos)
            << second.err;
    // The refused program must not have disturbed the first one's socket.
    EXPECT_EQ(run({"list"}).status, 0);
}

TEST_F(ServiceManagerProgramTest, ListShowsEveryInstanceWithItsServingPid) {
    std::unique_ptr<Process> manager = startManager();
    std::unique_ptr<Process> alpha = startService("alpha");
    std::unique_ptr<Process> beta = startService("beta");
    Finished r = run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string a = std::to_string(alpha->pid());
    const std::string b = std::to_string(beta->pid());
    EXPECT_EQ(r.out, "android.hidl.base@1.0::IBase/alpha pid " + a + "\n" +
                             "android.hidl.base@1.0::IBase/beta pid " + b + "\n" +
                             "vendor.x@1.0::IParent/alpha pid " + a + "\n" +
                             "vendor.x@1.0::IParent/beta pid " + b + "\n");
}

TEST_F(ServiceManagerProgramTest, ThisProcessRegistersAndFindsItsObjectThroughTheProgram) {
    std::unique_ptr<Process> manager = startManager();
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_TRUE(sm->isRemote());
    sp<Parent> service = new Parent;
    ASSERT_EQ(details::registerAsServiceInternal(service, "mine"), OK);
    EXPECT_EQ(details::getRawServiceInternal(kParent, "mine", false, false), service);
    Finished r = run({"list"});
    EXPECT_NE(r.out.find("vendor.x@1.0::IParent/mine pid " + std::to_string(getpid())),
              std::string::npos)
            << r.out;
}

// Records the departures it is told of.
class Departures : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        return Void();
    }
    Return<void> onDeparture(const hidl_string& fqName, const hidl_string& name) override {
        std::lock_guard<std::mutex> guard(mLock);
        mGone.push_back(std::string(fqName) + "/" + std::string(name));
        mChanged.notify_all();
        return Void();
    }
    // The departures told once `count` have come (or after kEventually).
    std::vector<std::string> await(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kEventually, [&] { return mGone.size() >= count; });
        return mGone;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mGone;
};

// (This process's own registrations of earlier tests come back with every
// new program: only the other processes' are looked at.)
TEST_F(ServiceManagerProgramTest, AServiceWhoseProcessDiesIsDroppedAndItsListenersAreTold) {
    std::unique_ptr<Process> manager = startManager();
    std::unique_ptr<Process> doomed = startService("doomed");
    std::unique_ptr<Process> survivor = startService("survivor");
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_TRUE(contains(instancesOf(sm, kParent), "doomed"));
    sp<Departures> departures = new Departures;
    ASSERT_TRUE(sm->registerForNotifications(kParent, "", departures).withDefault(false));

    doomed->signal(SIGKILL);
    doomed->wait();
    EXPECT_EQ(departures->await(1), std::vector<std::string>{std::string(kParent) + "/doomed"});
    // The program learns of the death on its own time.
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    while (contains(instancesOf(sm, kParent), "doomed") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> left = instancesOf(sm, kParent);
    EXPECT_FALSE(contains(left, "doomed"));
    EXPECT_TRUE(contains(left, "survivor"));
}

// A registration claims its instance for its process while it lives, with
// or without a service manager to hold the registration.
TEST_F(ServiceManagerProgramTest, AnInstanceIsRefusedToAnotherProcessWhileItsHolderLives) {
    std::unique_ptr<Process> manager = startManager();
    sp<Parent> service = new Parent;
    ASSERT_EQ(details::registerAsServiceInternal(service, "held"), OK);
    Process second({NERIX_TESTSERVICE, "held"});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("registering failed: ALREADY_EXISTS"), std::string::npos)
            << second.err();
    EXPECT_NE(second.err().find(std::string("cannot register ") + kParent + "/held: live pid " +
                                std::to_string(getpid()) + " holds it\n"),
              std::string::npos)
            << second.err();

    // A holder killed lets go of its claim with its life.
    std::unique_ptr<Process> gone = startService("freed");
    gone->signal(SIGKILL);
    gone->wait();
    EXPECT_EQ(details::registerAsServiceInternal(service, "freed"), OK);
}

TEST_F(ServiceManagerProgramTest, ALookupWaitsForARegistrationFromAnotherProcess) {
    std::unique_ptr<Process> manager = startManager();
    // Far longer than the test may take: only the registration ends the wait.
    details::setServiceWaitTimeout(std::chrono::hours(1));
    std::unique_ptr<Process> late;
    std::thread starter([&] {
        // Gives the main thread time to enter the lookup first, so that the lookup really has to
        // wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        late = startService("late");
    });
    sp<IBase> found = details::getRawServiceInternal(kParent, "late", true, false);
    // Joined before the assertion, which returns from the test on failure: destroying a joinable
    // std::thread terminates the process. The join also completes the write to `late`.
    starter.join();
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->isRemote());
    EXPECT_TRUE(found->ping().isOk());
}

// A debuggable service tells its callers its pid (and the object's address);
// any other tells -1 and 0. The setting is the serving process's.
TEST_F(ServiceManagerProgramTest, DebugInfoNamesTheServingProcessWhenItIsDebuggable) {
    std::unique_ptr<Process> manager = startManager();
    for (const char* setting : {"1", "0"}) {
        SCOPED_TRACE(std::string("NERIX_DEBUGGABLE=") + setting);
        const std::string name = std::string("debuggable-") + setting;
        // The child takes its copy of the environment at fork, so the value must be set before
        // startService() and can be removed once that returns.
        setenv("NERIX_DEBUGGABLE", setting, 1);
        std::unique_ptr<Process> service = startService(name);
        unsetenv("NERIX_DEBUGGABLE");
        sp<IBase> found = details::getRawServiceInternal(kParent, name, false, false);
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(found->isRemote());
        DebugInfo info{};
        ASSERT_TRUE(found->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
        const bool debuggable = std::string(setting) == "1";
        // With "1" the pid is the child's and ptr is nonzero; with "0" they are -1 and 0. The
        // architecture is reported in both cases.
        EXPECT_EQ(info.pid, debuggable ? service->pid() : -1);
        EXPECT_EQ(info.ptr != 0, debuggable);
        EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    }
}

TEST_F(ServiceManagerProgramTest, ARestartedManagerGetsThisProcesssRegistrationsBack) {
    sp<Parent> service = new Parent;
    {
        std::unique_ptr<Process> first = startManager();
        sp<IServiceManager> sm = defaultServiceManager();
        ASSERT_TRUE(sm->isRemote());
        sp<Obituary> obituary = new Obituary;
        ASSERT_TRUE(sm->linkToDeath(obituary, 0).withDefault(false));
        ASSERT_EQ(details::registerAsServiceInternal(service, "kept"), OK);
        first->signal(SIGTERM);
        EXPECT_EQ(first->wait(), 0);
        ASSERT_TRUE(obituary->await());
    }
    std::unique_ptr<Process> second = startManager();
    const std::string kept = std::string(kParent) + "/kept pid " + std::to_string(getpid());
    const auto deadline = std::chrono::steady_clock::now() + kEventually;
    Finished r = run({"list"});
    while (r.out.find(kept) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r = run({"list"});
    }
    EXPECT_NE(r.out.find(kept), std::string::npos) << r.out;
    EXPECT_EQ(details::getRawServiceInternal(kParent, "kept", false, false), service);
}

}  // namespace
}  // namespace hardware
}  // namespace android

#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>
#include <utility>

#include <android-base/unique_fd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nerix::e2e {

const char* const kServiceManagerProgram = NERIX_SERVICEMANAGER_PROGRAM;
const char* const kServiceProgram = NERIX_SERVICE_PROGRAM;
const char* const kClientProgram = NERIX_CLIENT_PROGRAM;
const char* const kExampleClientProgram = NERIX_EXAMPLE_CLIENT_PROGRAM;
const char* const kExampleServerProgram = NERIX_EXAMPLE_SERVER_PROGRAM;
const char* const kEchoServiceProgram = NERIX_ECHO_SERVICE_PROGRAM;
const char* const kLoadClientProgram = NERIX_LOAD_CLIENT_PROGRAM;
const char* const kHostileProgram = NERIX_HOSTILE_PROGRAM;
const char* const kServiceReady = "vendor.zelkor.hardware.nerix@1.0-service: serving ";

namespace {

// Shared by the three waiting loops: Process::wait(), startServiceManager() and awaitOutput().
constexpr std::chrono::milliseconds kPollInterval{10};

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An exit code of 3 stays 3, and a child killed by SIGKILL gives -9. The waitpid() calls here do
// not ask for stopped children, so a status means either an exit or a signal.
int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Whether something accepts connections on the Unix socket at `path`.
bool accepts(const std::string& path) {
    android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its final NUL. One that is too long counts as not accepting, so
    // startServiceManager() runs into its deadline.
    if (!fd.ok() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket file appears at bind(), before the server listens, so its existence would prove
    // too little. The probe connection is closed on return.
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "NERIX_", 6) != 0) {
            env.emplace_back(*entry);
        }
    }
    // A later entry replaces an earlier one of the same name. NERIX_ variables were dropped above,
    // but an override can set them again.
    for (const auto& override : overrides) {
        // The name keeps its "=": "TZ=UTC" gives "TZ=", which leaves "TZDIR=..." alone. Each
        // override must contain "=", since without one the name is empty and matches every entry.
        const std::string name = override.substr(0, override.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) {
                                     return e.compare(0, name.size(), name) == 0;
                                 }),
                  env.end());
        env.push_back(override);
    }
    return env;
}

namespace {

// posix_spawn cannot change a child's user: a child of another identity is
// forked, and does only what is safe between fork and exec. Returns the pid,
// or 0 with *error set.
pid_t spawnAs(const Identity& identity, char* const* argv, char* const* envp,
              const std::string& stdinPath, const std::string& stdoutPath,
              const std::string& stderrPath, int* error) {
    const int in = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = 0;
    *error = 0;
    if (in < 0 || out < 0 || err < 0) {
        *error = errno;
    } else if ((pid = fork()) == 0) {
        sigset_t none;
        sigemptyset(&none);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0 ||
            setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
            setgid(identity.gid) != 0 || setuid(identity.uid) != 0) {
            _exit(126);
        }
        execve(argv[0], argv, envp);
        _exit(127);
    } else if (pid < 0) {
        *error = errno;
        pid = 0;
    }
    for (int fd : {in, out, err}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stdinPath, const std::string& stdoutPath,
                 const std::string& stderrPath, const std::optional<Identity>& identity)
    : mStdoutPath(stdoutPath), mStderrPath(stderrPath) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    if (identity) {
        mPid = spawnAs(*identity, args.data(), envp.data(), stdinPath, stdoutPath, stderrPath,
                       &mStartError);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    mStartError = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (mStartError == 0) {
        mPid = pid;
    }
}

Process::~Process() {
    // Once mStatus is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled any more.
    if (mPid != 0 && !mStatus) {
        kill(mPid, SIGKILL);
        int status;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Process::running() {
    // Polls once and, if the child has ended, reaps it and stores its status. The test is for a
    // missing value, so an exit code of 0 also counts as ended.
    return mPid != 0 && !wait(std::chrono::milliseconds(0));
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls return the stored status. A child that was
    // never started gives nullopt at once.
    if (mStatus || mPid == 0) {
        return mStatus;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status;
        const pid_t done = waitpid(mPid, &status, WNOHANG);
        if (done == mPid) {
            mStatus = decode(status);
            return mStatus;
        }
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid(" << mPid << "): " << std::strerror(errno);
            return std::nullopt;
        }
        // Checked after waitpid(), so a timeout of 0 still polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

void Process::signal(int sig) {
    // A child that has ended but is not yet reaped still holds its pid, so the signal cannot reach
    // another process.
    if (mPid != 0 && !mStatus) {
        kill(mPid, sig);
    }
}

std::string Process::stdoutText() const {
    return readFile(mStdoutPath);
}

std::string Process::stderrText() const {
    return readFile(mStderrPath);
}

std::ostream& operator<<(std::ostream& stream, const Result& result) {
    stream << "status ";
    if (result.status) {
        stream << *result.status;
    } else {
        stream << "(timed out)";
    }
    return stream << "\n--- stdout:\n" << result.out << "\n--- stderr:\n" << result.err;
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& scratch, const std::string& input,
           const std::optional<Identity>& identity) {
    const std::string in = scratch + ".in";
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    Process process(argv, env, in, scratch + ".out", scratch + ".err", identity);
    Result result;
    if (process.pid() == 0) {
        result.err = "cannot start " + argv[0] + ": " + std::strerror(process.startError());
        result.status = 127;
        return result;
    }
    result.status = process.wait(kRunTimeout);
    if (!result.status) {
        process.signal(SIGKILL);
        process.wait(kRunTimeout);
    }
    result.out = process.stdoutText();
    result.err = process.stderrText();
    return result;
}

// mRuntimeDir is built from mBase because `base` has been moved from by then. This relies on mBase
// being declared first.
Stack::Stack(std::string base) : mBase(std::move(base)), mRuntimeDir(mBase + "/run") {
    // Fails if the directory is already there, so two stacks cannot share one base directory.
    if (mkdir(mRuntimeDir.c_str(), 0700) != 0) {
        ADD_FAILURE() << "mkdir " << mRuntimeDir << ": " << std::strerror(errno);
    }
    mkdir((mBase + "/io").c_str(), 0700);
}

Stack::~Stack() {
    // A clean stop first, so that a hang at exit shows up as a test failure.
    for (auto& service : mServices) {
        // Services stop before the service manager. For one that has already ended the signal does
        // nothing and wait() returns the stored status. One that does not stop is killed later by
        // ~Process().
        service->signal(SIGTERM);
        EXPECT_TRUE(service->wait(kRunTimeout).has_value()) << "service did not stop";
    }
    if (mServiceManager) {
        mServiceManager->signal(SIGTERM);
        EXPECT_TRUE(mServiceManager->wait(kRunTimeout).has_value())
                << "service manager did not stop";
    }
}

std::vector<std::string> Stack::env() const {
    std::vector<std::string> overrides = {"NERIX_RUNTIME_DIR=" + mRuntimeDir, "TZ=UTC"};
    // Added last, so an entry from addEnvironment() can replace the two settings above.
    overrides.insert(overrides.end(), mExtraEnv.begin(), mExtraEnv.end());
    return cleanEnvironment(overrides);
}

std::string Stack::scratch(const std::string& name) {
    // The counter keeps the streams of repeated runs apart: the first name is "1-servicemanager"
    // if the service manager starts first.
    return mBase + "/io/" + std::to_string(++mCounter) + "-" + name;
}

std::vector<std::string> withDescriptorLimit(std::optional<unsigned> limit,
                                             std::vector<std::string> argv) {
    if (limit) {
        const std::string value = std::to_string(*limit);
        argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + value + ":" + value});
    }
    return argv;
}

::testing::AssertionResult Stack::startServiceManager() {
    const std::string io = scratch("servicemanager");
    mServiceManager = std::make_unique<Process>(
            withDescriptorLimit(mDescriptorLimit, {kServiceManagerProgram}), env(), "/dev/null",
            io + ".out", io + ".err", mIdentity);
    const std::string socket = mRuntimeDir + "/servicemanager.sock";
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (!accepts(socket)) {
        if (!mServiceManager->running()) {
            return ::testing::AssertionFailure()
                   << "nerix-servicemanager ended: " << mServiceManager->stderrText();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "nerix-servicemanager not listening on " << socket << " in time";
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Stack::startService(const std::string& root,
                                               const std::string& instance) {
    return startServiceProgram({kServiceProgram, "--root", root, "--instance", instance},
                               kServiceReady);
}

::testing::AssertionResult Stack::startServiceProgram(const std::vector<std::string>& argv,
                                                      const std::string& marker) {
    const std::string io = scratch("service");
    mServices.push_back(std::make_unique<Process>(withDescriptorLimit(mDescriptorLimit, argv),
                                                  env(), "/dev/null", io + ".out", io + ".err",
                                                  mIdentity));
    ::testing::AssertionResult ready = awaitOutput(*mServices.back(), marker);
    if (!ready) {
        return ::testing::AssertionFailure() << argv[0] << ": " << ready.message();
    }
    return ready;
}

::testing::AssertionResult awaitOutput(Process& process, const std::string& marker,
                                       std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both files are read again from the start in each round, so a marker written in several
    // pieces is still found.
    while ((process.stdoutText() + process.stderrText()).find(marker) == std::string::npos) {
        if (!process.running()) {
            return ::testing::AssertionFailure()
                   << "ended before writing '" << marker << "': " << process.stdoutText()
                   << process.stderrText();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "did not write '" << marker << "' in time: " << process.stdoutText()
                   << process.stderrText();
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return ::testing::AssertionSuccess();
}

Result Stack::nerix(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {kClientProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(withDescriptorLimit(mDescriptorLimit, argv), env(), scratch("nerix"), input,
               mIdentity);
}

std::unique_ptr<Process> Stack::startNerix(const std::vector<std::string>& args,
                                           const std::string& stdoutPath) {
    std::vector<std::string> argv = {kClientProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string io = scratch("nerix-started");
    return std::make_unique<Process>(withDescriptorLimit(mDescriptorLimit, argv), env(),
                                     "/dev/null", stdoutPath.empty() ? io + ".out" : stdoutPath,
                                     io + ".err", mIdentity);
}

Result Stack::serviceProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kServiceProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(withDescriptorLimit(mDescriptorLimit, argv), env(), scratch("service-run"),
               std::string(), mIdentity);
}

}  // namespace nerix::e2e

/*
 * Starts the processes of one reliability test and watches them. Each start method goes through
 * one helper, which gives the process its own output files in the sandbox and stores it in a
 * vector the stack owns. The await methods then poll output, exit status or resource counts until
 * a bound passes. They report failure as a gtest assertion result carrying diagnostics of the
 * process, so the calling test chooses whether to stop. The programs share a runtime directory
 * named in their environment, and that is also where the sockets are looked for.
 */
#include "stack.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <android-base/unique_fd.h>

#include <cstring>
#include <ostream>
#include <thread>

#include "runtime/hwbinder/socket/SocketServer.h"

namespace nerix::reliability {

namespace details = ::android::hardware::details;

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

// Whether something accepts connections on the Unix socket at `path`.
bool accepts(const std::string& path) {
    // The descriptor is closed on every return, so a successful probe leaves no open connection
    // behind.
    android::base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes. On Linux
    // sun_path has 108 bytes, so a path of 107 characters fits and one of 108 is refused.
    if (!fd.ok() || path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// bound, and one that comes true during the last sleep still counts. The wait can overrun the
// bound by about one poll interval plus the time the condition takes.
template <typename Done>
bool pollUntil(std::chrono::milliseconds bound, const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

}  // namespace

std::string outputOf(const e2e::Process& process) {
    return "\n--- stdout of pid " + std::to_string(process.pid()) + ":\n" + process.stdoutText() +
           "\n--- stderr:\n" + process.stderrText();
}

// mSandbox is declared before mRuntimeDir in the class and is therefore built first; swapping the
// two members would read the base path before it exists.
Stack::Stack() : mRuntimeDir(mSandbox.base() + "/run") {}

// The wait is handed over as text in milliseconds: 1000 becomes NERIX_SERVICE_WAIT_MS=1000.
std::vector<std::string> Stack::env(int serviceWaitMs) const {
    return e2e::cleanEnvironment({"NERIX_RUNTIME_DIR=" + mRuntimeDir,
                                  "NERIX_SERVICE_WAIT_MS=" + std::to_string(serviceWaitMs)});
}

// The pointer returned stays valid while later starts grow the vector, because the vector moves
// only the unique_ptr and not the process object. Tests rely on this when they hold references to
// several clients.
e2e::Process* Stack::start(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           std::vector<std::unique_ptr<e2e::Process>>* into) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // One counter serves all kinds of process, so a restarted service does not reuse its
    // predecessor's files: the third process started writes process-3.out and process-3.err.
    const std::string scratch = mSandbox.base() + "/process-" + std::to_string(++mCounter);
    into->push_back(std::make_unique<e2e::Process>(argv, env, "/dev/null", scratch + ".out",
                                                   scratch + ".err"));
    return into->back().get();
}

::testing::AssertionResult Stack::startServiceManager() {
    e2e::Process* manager = start(NERIX_SERVICEMANAGER_PROGRAM, {}, env(), &mManagers);
    if (manager->pid() == 0) {
        return ::testing::AssertionFailure() << "cannot start the service manager";
    }
    const std::string socket = mRuntimeDir + "/servicemanager.sock";
    // A connection is tried because a killed manager can leave its socket file behind, so the
    // file's presence proves nothing. Polling also stops when the manager dies, which reports an
    // early crash without waiting out the bound; the second running() check turns that case into a
    // failure.
    if (!pollUntil(kStartBound, [&] { return accepts(socket) || !manager->running(); }) ||
        !manager->running()) {
        return ::testing::AssertionFailure()
               << "the service manager does not listen on " << socket << outputOf(*manager);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Stack::startService(const std::string& instance,
                                               const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{"--instance", instance};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    e2e::Process* service = start(NERIX_RELIABILITY_SERVICE, args, env(), &mServices);
    return awaitOutput(*service, "ready", kStartBound);
}

// Returns without waiting for the client to get anywhere; callers follow up with awaitOutput() or
// awaitExit().
e2e::Process& Stack::startClient(const std::vector<std::string>& args, int serviceWaitMs) {
    return *start(NERIX_RELIABILITY_CLIENT, args, env(serviceWaitMs), &mClients);
}

e2e::Process& Stack::startHostile(const std::vector<std::string>& args) {
    std::vector<std::string> argv{soleEndpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    return *start(NERIX_RELIABILITY_HOSTILE, argv, env(), &mHostiles);
}

std::string Stack::soleEndpoint() const {
    std::vector<std::string> found;
    if (DIR* d = opendir(mRuntimeDir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // The prefix test leaves out servicemanager.sock. The length test must come before
            // compare(), since size() - 5 would wrap around for a shorter name and compare() would
            // throw.
            if (name.rfind("p-", 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".sock") == 0) {
                found.push_back(mRuntimeDir + "/" + name);
            }
        }
        closedir(d);
    }
    return found.size() == 1 ? found[0] : std::string();
}

::testing::AssertionResult Stack::awaitOutput(e2e::Process& process, const std::string& text,
                                              std::chrono::milliseconds bound) {
    bool seen = pollUntil(bound, [&] {
        return process.stdoutText().find(text) != std::string::npos || !process.running();
    });
    // Polling also ends when the process does, so the text is searched for again. This accepts
    // output written just before the exit, between the first search and the running() check.
    if (seen && process.stdoutText().find(text) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no \"" << text << "\" from pid " << process.pid() << outputOf(process);
}

::testing::AssertionResult Stack::awaitExit(e2e::Process& process, int status,
                                            std::chrono::milliseconds bound) {
    // An empty result means the bound passed first. An end with another status fails as well, so a
    // crash is not taken for the expected exit.
    std::optional<int> ended = process.wait(bound);
    if (!ended) {
        return ::testing::AssertionFailure() << "pid " << process.pid() << " still runs after "
                                             << bound.count() << " ms" << outputOf(process);
    }
    if (*ended != status) {
        return ::testing::AssertionFailure() << "pid " << process.pid() << " ended with " << *ended
                                             << ", not " << status << outputOf(process);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Stack::awaitResources(pid_t pid, const Resources& expected,
                                                 std::chrono::milliseconds bound) {
    // At rest the service runs one binder thread of the four it is
    // configured for (service.cc's default).
    const size_t mostThreads = expected.threads + 3 + details::kReserveThreads;
    // Declared outside the lambda so that the failure message can show the last sample taken.
    Resources now;
    if (pollUntil(bound, [&] {
            now = resourcesOf(pid);
            // Descriptors must match exactly, so a single one left open fails once the bound
            // passes. Threads have only a ceiling, because binder threads started under load may
            // stay.
            return now.fds == expected.fds && now.threads <= mostThreads;
        })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "pid " << pid << " has " << now << ", not " << expected.fds
           << " descriptors and at most " << mostThreads << " threads after " << bound.count()
           << " ms; its descriptors:\n"
           << descriptorsOf(pid);
}

}  // namespace nerix::reliability

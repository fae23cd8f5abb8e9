// vendor.zelkor.hardware.nerix@1.0-service: publishes the reference INerix,
// serving one directory tree, with the service manager.
#define LOG_TAG "vendor.zelkor.hardware.nerix@1.0-service"

#include <android-base/unique_fd.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/IPCThreadState.h>
#include <log/log.h>
#include <nerix/fs/confined_root.h>
#include <nerix/impl/Nerix.h>
#include <utils/Errors.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "format.h"

namespace {

using ::android::sp;
using ::android::base::unique_fd;
using ::nerix::tools::errnoText;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

constexpr char kProgram[] = "vendor.zelkor.hardware.nerix@1.0-service";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The bound on --threads, which the usage and the error both state.
constexpr unsigned long long kMaxThreads = 1024;

const std::string kUsage =
        "Usage: vendor.zelkor.hardware.nerix@1.0-service --root DIR [--instance NAME]\n"
        "                                                 [--threads N]\n"
        "Serves the directory tree below DIR as the INerix instance NAME until\n"
        "SIGTERM or SIGINT. A service manager (nerix-servicemanager) must be running.\n"
        "\n"
        "  --root DIR       directory to serve (required)\n"
        "  --instance NAME  instance name to register (default: default)\n"
        "  --threads N      binder threads serving calls, 1 to " +
        std::to_string(kMaxThreads) +
        " (default: 4)\n"
        "  --version        show the version\n"
        "  --help           show this help\n"
        "\n"
        "Exit status: 0 after a clean stop, 1 when the service cannot start,\n"
        "2 for a usage error.\n";

// An empty root stands for "--root not given", which parseOptions refuses at the end. The other
// two fields start at the defaults that the usage text states.
struct Options {
    std::string root;
    std::string instance = "default";
    size_t threads = 4;
};

// Ends the process itself, so callers need no path for a bad value. Fit only for the parsing
// stage, before run has set up anything that a destructor must take down.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(kExitUsage);
}

// Returns the status instead of exiting, so that run can return it and its locals, the signal
// watcher among them, are destroyed in order.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitFailure;
}

size_t parseThreads(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull takes a minus sign and wraps the value, hence the test for '-'. "8x" stops at the x
    // and fails on *end, an overflow sets errno (cleared above), and "0" and "1025" fall to the
    // range checks.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value == 0 ||
        value > kMaxThreads) {
        usageError("--threads wants a number from 1 to " + std::to_string(kMaxThreads) + ", not '" +
                   text + "'");
    }
    return static_cast<size_t>(value);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "--version") {
            const std::string text =
                    arg == "--help" ? kUsage : std::string(kProgram) + " " NERIX_VERSION "\n";
            std::exit(std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0
                              ? 0
                              : kExitFailure);
        }
        if (arg != "--root" && arg != "--instance" && arg != "--threads") {
            usageError("unknown argument '" + arg + "'");
        }
        if (i + 1 == argc) {
            usageError(arg + " needs a value");
        }
        const std::string value = argv[++i];
        if (arg == "--root") {
            options.root = value;
        } else if (arg == "--instance") {
            options.instance = value;
        } else {
            options.threads = parseThreads(value);
        }
    }
    if (options.root.empty()) {
        usageError("--root DIR is required");
    }
    if (options.instance.empty()) {
        usageError("--instance needs a non-empty name");
    }
    return options;
}

// Turns SIGTERM and SIGINT into a stop of the binder thread pool. Made before
// any other thread, so that every thread inherits the blocked signals and
// only this watcher sees them.
class StopOnSignal {
  public:
    // 0, or the errno that kept the watcher from starting.
    int start() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        // A signalfd delivers only signals that are blocked; left unblocked, SIGTERM would end the
        // process by its default action. pthread_sigmask returns the error number itself and does
        // not use errno.
        if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
            return err;
        }
        mSignals.reset(signalfd(-1, &signals, SFD_CLOEXEC));
        if (!mSignals.ok()) {
            return errno;
        }
        // Gives the destructor a way to wake the watcher, whose poll has no timeout.
        mQuit.reset(eventfd(0, EFD_CLOEXEC));
        if (!mQuit.ok()) {
            return errno;
        }
        // Started last, when both descriptors that watch() polls are valid.
        mThread = std::thread([this] { watch(); });
        return 0;
    }
    StopOnSignal() = default;
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    ~StopOnSignal() {
        // Not joinable when start() failed or was never called; then there is nobody to wake.
        if (mThread.joinable()) {
            // An eventfd takes an 8-byte count, and any nonzero one makes it readable. The join
            // must come before the members go, since watch() uses the descriptors and destroying a
            // joinable std::thread terminates the process.
            const uint64_t one = 1;
            (void)!write(mQuit.get(), &one, sizeof(one));
            mThread.join();
        }
    }

    // The signal that stopped the service, 0 when none did.
    int received() const { return mReceived.load(); }

  private:
    void watch() {
        pollfd fds[] = {{mSignals.get(), POLLIN, 0}, {mQuit.get(), POLLIN, 0}};
        while (true) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ALOGE("waiting for signals failed: %s", errnoText(errno).c_str());
                return;
            }
            // Looked at first, so a quit wins over a signal that arrives at the same moment: the
            // pool is not stopped and received() stays 0.
            if (fds[1].revents != 0) {
                return;
            }
            signalfd_siginfo info;
            if (read(mSignals.get(), &info, sizeof(info)) == sizeof(info)) {
                // Stored before the pool is stopped, so run finds the signal once
                // joinRpcThreadpool returns.
                mReceived.store(static_cast<int>(info.ssi_signo));
                ::android::hardware::IPCThreadState::self()->stopProcess();
                return;
            }
        }
    }

    unique_fd mSignals;
    unique_fd mQuit;
    // Written by the watcher thread and read by the thread in run, hence atomic.
    std::atomic<int> mReceived{0};
    std::thread mThread;
};

int run(const Options& options) {
    if (const std::string why = ::android::hardware::details::tooFewDescriptorsReason();
        !why.empty()) {
        return fail(why);
    }
    std::unique_ptr<::nerix::fs::ConfinedRoot> root;
    if (int err = ::nerix::fs::ConfinedRoot::open(options.root, &root); err != 0) {
        return fail("cannot serve --root " + options.root + ": " +
                    ::nerix::fs::ConfinedRoot::openErrorText(err));
    }
    if (access(options.root.c_str(), R_OK | X_OK) != 0) {
        return fail("cannot serve --root " + options.root + ": " + errnoText(errno));
    }

    StopOnSignal stopOnSignal;
    if (int err = stopOnSignal.start(); err != 0) {
        return fail("cannot watch for SIGTERM and SIGINT: " + errnoText(err));
    }
    if (::android::status_t err =
                ::android::hardware::configureRpcThreadpool(options.threads, true);
        err != ::android::OK) {
        return fail("cannot set up " + std::to_string(options.threads) +
                    " binder threads: " + ::android::statusToString(err));
    }

    sp<::android::hidl::manager::V1_0::IServiceManager> manager =
            ::android::hardware::defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        return fail(::android::hardware::details::noServiceManagerReason());
    }
    // The instance is this process's from here on, before the tree is
    // touched: a live owner keeps it even while the service manager is
    // restarting and has not heard from it again yet.
    const std::string fqName = std::string(INerix::descriptor) + "/" + options.instance;
    pid_t holder = 0;
    if (::android::status_t err = ::android::hardware::details::claimInstance(
                INerix::descriptor, options.instance, &holder);
        err == ::android::ALREADY_EXISTS) {
        return fail(fqName + " is already served by a running service" +
                    (holder != 0 ? " (pid " + std::to_string(holder) + ")" : ""));
    } else if (err != ::android::OK) {
        return fail("cannot claim " + fqName + ": " + ::android::statusToString(err));
    }

    // Temporary files of writes that an earlier service's crash cut short.
    if (const size_t removed = root->removeLeftovers(); removed != 0) {
        ALOGI("removed %zu leftover temporary files below %s", removed, options.root.c_str());
    }
    sp<Nerix> service = new Nerix(std::move(root), options.root);
    if (::android::status_t err = service->registerAsService(options.instance);
        err != ::android::OK) {
        // Only the service manager's own connection carries this refusal.
        return fail("cannot register " + fqName + ": " +
                    (err == ::android::WOULD_BLOCK
                             ? "the service manager refused: too many connections (WOULD_BLOCK)"
                             : ::android::statusToString(err)));
    }
    ALOGI("serving %s from %s (pid %d, %zu threads)", fqName.c_str(), options.root.c_str(),
          getpid(), options.threads);

    ::android::hardware::joinRpcThreadpool();

    const int signal = stopOnSignal.received();
    ALOGI("stopped %s (pid %d) on %s%s", fqName.c_str(), getpid(), signal != 0 ? "SIG" : "",
          signal != 0 ? sigabbrev_np(signal) : "request");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(parseOptions(argc, argv));
}

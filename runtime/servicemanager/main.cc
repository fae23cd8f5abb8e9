// nerix-servicemanager: the service manager program. Serves the registry of
// service instances to every process of the runtime, or lists what a running
// one holds.

#define LOG_TAG "servicemanager"

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>
#include <log/log.h>

#include <android-base/unique_fd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ServiceManagerHw.h"
#include "ServiceManagerImpl.h"
#include "format.h"
#include "socket.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::statusToString;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IPCThreadState;
using ::android::hardware::ProcessState;
using ::android::hidl::manager::V1_0::IServiceManager;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// As for the nerix client: the service manager cannot be reached.
constexpr int kExitUnreachable = 3;
// Threads serving registrations, lookups and notifications at once.
constexpr size_t kServingThreads = 8;

constexpr char kUsage[] =
        "usage: nerix-servicemanager [--help | --version]\n"
        "       nerix-servicemanager list [--help]\n"
        "\n"
        "Without a command, serves the service manager on its socket until\n"
        "SIGTERM or SIGINT; refuses to start when one is already listening.\n"
        "\n"
        "list  prints each instance the running service manager holds, one per\n"
        "      line as `nerix services` does: <descriptor>/<instance> pid <pid>\n"
        "      (names in nerix's escape form, ? for a pid it does not know)\n"
        "\n"
        "Exit status: 0 success, 1 the service manager cannot start or the list\n"
        "cannot be written, 2 usage error, 3 no service manager can be reached\n"
        "(list).\n"
        "\n"
        "The socket is NERIX_SERVICEMANAGER_SOCKET, else servicemanager.sock in\n"
        "NERIX_RUNTIME_DIR (or $XDG_RUNTIME_DIR/nerix).\n";

// Returns the exit status so that callers can report and leave in one statement.
int usageError(const char* what) {
    fprintf(stderr, "nerix-servicemanager: %s\n%s", what, kUsage);
    return kExitUsage;
}

// Blocks the stop signals, sizes the pool, registers the manager, then sleeps until a signal
// arrives. Each failure on the way prints its reason to stderr and returns kExitFailure.
int serve() {
    // Signals are taken from a descriptor, so every thread started from here
    // on must have them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        fprintf(stderr, "nerix-servicemanager: cannot block signals: %s\n", strerror(errno));
        return kExitFailure;
    }
    // Works only with the signals blocked as above; otherwise their default action would end the
    // process before the read below saw them.
    android::base::unique_fd signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signals.ok()) {
        fprintf(stderr, "nerix-servicemanager: cannot watch signals: %s\n", strerror(errno));
        return kExitFailure;
    }

    // False because this thread does not join the pool; it waits for signals instead.
    status_t err = ::android::hardware::configureRpcThreadpool(kServingThreads, false);
    if (err != OK) {
        fprintf(stderr, "nerix-servicemanager: cannot size the thread pool: %s\n",
                statusToString(err).c_str());
        return kExitFailure;
    }
    sp<::android::hardware::details::ServiceManager> manager =
            new ::android::hardware::details::ServiceManager;
    sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(manager.get());
    std::string why;
    // Resolved before registering, so that a missing path is reported with its reason and the
    // later messages can name the socket.
    const std::string path = ::android::hardware::details::servicemanagerSocketPath(nullptr, &why);
    if (path.empty()) {
        fprintf(stderr, "nerix-servicemanager: cannot serve: %s\n", why.c_str());
        return kExitFailure;
    }
    // A null binder becomes NO_INIT and so ends in the general failure branch below.
    err = binder != nullptr ? ProcessState::self()->becomeContextManager(binder)
                            : ::android::NO_INIT;
    // Kept apart from other errors only for its clearer message; the exit status is the same.
    if (err == ::android::ALREADY_EXISTS) {
        fprintf(stderr,
                "nerix-servicemanager: another service manager is already listening on %s\n",
                path.c_str());
        return kExitFailure;
    }
    if (err != OK) {
        fprintf(stderr, "nerix-servicemanager: cannot serve on %s: %s\n", path.c_str(),
                statusToString(err).c_str());
        return kExitFailure;
    }
    ALOGI("listening on %s", path.c_str());

    signalfd_siginfo info;
    ssize_t got;
    // Blocks until SIGTERM or SIGINT is delivered. An interrupted read is repeated; any other
    // failure leaves the loop and stops the service too.
    do {
        got = read(signals.get(), &info, sizeof(info));
    } while (got < 0 && errno == EINTR);
    // info is filled only by a full-sized read, so the signal number is looked at only then.
    ALOGI("stopping on %s", got == static_cast<ssize_t>(sizeof(info)) ? strsignal(info.ssi_signo)
                                                                      : "a failed signal read");
    IPCThreadState::self()->stopProcess();
    return 0;
}

int list() {
    sp<IBinder> context = ProcessState::self()->getContextObject();
    if (context == nullptr) {
        std::string why;
        const std::string path =
                ::android::hardware::details::servicemanagerSocketPath(nullptr, &why);
        if (path.empty()) {
            fprintf(stderr, "nerix-servicemanager: no service manager can be reached: %s\n",
                    why.c_str());
        } else {
            fprintf(stderr, "nerix-servicemanager: no service manager is running on %s\n",
                    path.c_str());
        }
        return kExitUnreachable;
    }
    sp<IServiceManager> manager = ::android::hardware::details::serviceManagerFromBinder(context);
    std::vector<std::tuple<std::string, std::string, int32_t>> entries;
    auto dumped =
            manager->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
                for (const auto& info : infos) {
                    entries.emplace_back(info.interfaceName, info.instanceName, info.pid);
                }
            });
    if (!dumped.isOk()) {
        fprintf(stderr, "nerix-servicemanager: cannot list the service manager: %s\n",
                dumped.description().c_str());
        return kExitUnreachable;
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [descriptor, instance, pid] : entries) {
        const std::string line = ::nerix::tools::instanceLine(descriptor, instance, pid);
        fputs(line.c_str(), stdout);
    }
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        fprintf(stderr, "nerix-servicemanager: cannot write standard output: %s\n",
                strerror(errno));
        return kExitFailure;
    }
    return 0;
}

// 0 when the process may open the descriptors it needs; else says why not.
int checkDescriptorLimit() {
    const std::string why = ::android::hardware::details::tooFewDescriptorsReason();
    if (why.empty()) {
        return 0;
    }
    fprintf(stderr, "nerix-servicemanager: %s\n", why.c_str());
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool help = std::find(args.begin(), args.end(), "--help") != args.end();
    if (!args.empty() && args[0] == "list") {
        if (help) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (args.size() != 1) {
            return usageError("list takes no arguments");
        }
        const int status = checkDescriptorLimit();
        return status != 0 ? status : list();
    }
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        printf("nerix-servicemanager %s\n", NERIX_VERSION);
        return fflush(stdout) == 0 ? 0 : kExitFailure;
    }
    if (!args.empty()) {
        return usageError(("unknown command: " + args[0]).c_str());
    }
    if (const int status = checkDescriptorLimit(); status != 0) {
        return status;
    }
    const int status = serve();
    // The runtime's threads may still be finishing calls: leave without
    // running static destructors under them.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

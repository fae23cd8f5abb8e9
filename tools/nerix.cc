// nerix: command-line client of the INerix file service.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <hwbinder/ProcessState.h>
#include <nerix/impl/Nerix.h>
#include <utils/StrongPointer.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <android-base/unique_fd.h>

#include "format.h"

namespace {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::nerix::tools::errnoName;
using ::nerix::tools::errnoText;
using ::nerix::tools::escapeName;
using ::nerix::tools::joinPath;
using ::nerix::tools::jsonString;
using ::nerix::tools::modeString;
using ::nerix::tools::unescapeName;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the service refused the operation, or output failed
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitTransport = 3;  // no service, or the call did not get through

// How long `dump` keeps reading after the service's debug call returned, for
// the rest of what it wrote; a service that keeps the descriptor open longer
// has its output cut there.
constexpr std::chrono::seconds kDumpDrain{5};

constexpr char kGeneralHelp[] =
        "Usage: nerix [OPTIONS] COMMAND [ARGS]\n"
        "Client of the INerix file service (vendor.zelkor.hardware.nerix@1.0).\n"
        "\n"
        "Commands:\n"
        "  ls [DIR]              list a directory (default: the root)\n"
        "  put DIR NAME [FILE]   write FILE (default: standard input) to DIR/NAME\n"
        "  cat DIR NAME          write the content of DIR/NAME to standard output\n"
        "  rm DIR NAME           erase DIR/NAME, a file or a whole directory\n"
        "  services              list the registered INerix instances and their pids\n"
        "  ping                  check that the instance answers\n"
        "  describe [INSTANCE]   show the instance's interface chain, hashes and debug facts\n"
        "  dump [INSTANCE] [ARGS]  ask the instance to write its state\n"
        "  watch                 print each registration of an INerix instance\n"
        "  help [COMMAND]        show this help, or the help of COMMAND\n"
        "\n"
        "DIR is relative to the root the service serves; \"\" and / are the root.\n"
        "\n"
        "Options (before or after the command; --opt=VALUE works too):\n"
        "  --instance NAME   instance to call (default: default)\n"
        "  --passthrough     load the implementation into this process instead of\n"
        "                    calling a running service; needs --root\n"
        "  --root DIR        directory the in-process implementation serves\n"
        "  --json            machine-readable output (JSON) on standard output\n"
        "  --escaped         DIR and NAME are in the escape form ls prints\n"
        "  --timeout MS      fail when the service has not answered within MS\n"
        "                    milliseconds in all (default 10000)\n"
        "  --wait[=MS]       wait for the instance to be registered (default 5000 ms)\n"
        "  --version         show the version\n"
        "  -h, --help        show help (of the command, when one is given)\n"
        "\n"
        "Without --wait the instance is looked up once, without waiting: a missing\n"
        "service fails at once.\n"
        "\n"
        "Exit status: 0 success, 1 the service refused the operation (the message\n"
        "names the errno) or the output could not be written, 2 usage error, 3 no\n"
        "service or the call failed on the way (for example the service died or\n"
        "did not answer in time).\n";

struct CommandInfo {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
    // How many leading arguments are a DIR and a NAME that --escaped decodes.
    size_t pathArgs;
    const char* help;
};

const CommandInfo kCommands[] = {
        {"ls", 0, 1, 1,
         "Usage: nerix ls [DIR]\n"
         "Lists DIR (default: the root), sorted by name: type and permissions,\n"
         "size in bytes, modification time (local), name.\n"
         "Names are shown in the escape form: a backslash as \\\\, newline, tab and\n"
         "carriage return as \\n, \\t, \\r, other control characters and bytes that\n"
         "are not UTF-8 as \\xNN. With --escaped, put, cat, rm and ls take names\n"
         "back in that form.\n"
         "With --json: an array of {\"name\", \"escaped\", \"size\", \"mode\", \"mtime\"};\n"
         "name is the name as a JSON string (bytes that are not UTF-8 become\n"
         "U+FFFD), escaped the exact name in the escape form, mode the st_mode\n"
         "number, mtime seconds since the epoch.\n"},
        {"put", 2, 3, 2,
         "Usage: nerix put [--mode OCTAL] [--append] DIR NAME [FILE]\n"
         "Writes the bytes of FILE (default: standard input) to DIR/NAME in one call.\n"
         "The file is replaced, or appended to with --append, all or nothing: a\n"
         "reader sees the old or the new content, and a failed write leaves the old.\n"
         "  --mode OCTAL  permissions of a file the call creates (default 0644);\n"
         "                an existing file keeps its own\n"
         "  --append      append instead of replacing (creates a missing file)\n"
         "With --json: {\"path\", \"size\"}.\n"},
        {"cat", 2, 2, 2,
         "Usage: nerix cat DIR NAME\n"
         "Writes the content of DIR/NAME, unchanged, to standard output (also with\n"
         "--json).\n"},
        {"rm", 2, 2, 2,
         "Usage: nerix rm DIR NAME\n"
         "Erases DIR/NAME: a file, a symlink (not its target) or a directory with\n"
         "everything below it. The root itself cannot be erased.\n"
         "With --json: {\"path\"}.\n"},
        {"services", 0, 0, 0,
         "Usage: nerix services\n"
         "Lists the INerix instances registered with the service manager and the\n"
         "pid serving each (? when the service manager does not know it).\n"
         "With --json: an array of {\"instance\", \"name\", \"pid\"}.\n"},
        {"ping", 0, 0, 0,
         "Usage: nerix ping\n"
         "Checks that the instance answers and says how it is reached (binder or\n"
         "passthrough).\n"
         "With --json: {\"instance\", \"transport\"}.\n"},
        {"describe", 0, 1, 0,
         "Usage: nerix describe [INSTANCE]\n"
         "Shows what the instance (default: --instance) says of itself: how it is\n"
         "reached, its descriptor, its interface chain with the hash of each\n"
         "interface (hex), and its debug facts: pid (-1 when it does not share it)\n"
         "and architecture.\n"
         "With --json: {\"instance\", \"transport\", \"descriptor\", \"interfaceChain\",\n"
         "\"hashChain\", \"pid\", \"architecture\"}.\n"},
        {"dump", 0, SIZE_MAX, 0,
         "Usage: nerix dump [INSTANCE] [ARGS]\n"
         "Asks the instance (default: --instance) to write its state, through its\n"
         "debug operation with ARGS, and copies what it writes to standard output.\n"
         "Put ARGS that start with -- after a --.\n"},
        {"watch", 0, 0, 0,
         "Usage: nerix watch\n"
         "Prints each registration of an INerix instance as it happens, first the\n"
         "ones already registered, until SIGINT or SIGTERM (exit 0):\n"
         "  registered <descriptor>/<instance>\n"
         "  registered <descriptor>/<instance> (before the watch)\n"
         "With --json: one {\"instance\", \"name\", \"preexisting\"} object per line.\n"},
        {"help", 0, 1, 0,
         "Usage: nerix help [COMMAND]\n"
         "Shows the general help, or the help of COMMAND.\n"},
};

const CommandInfo* findCommand(std::string_view name) {
    for (const auto& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

struct Options {
    std::string instance = "default";
    bool passthrough = false;
    std::optional<std::string> root;
    bool json = false;
    bool escaped = false;
    bool help = false;
    bool version = false;
    std::optional<uint32_t> mode;
    bool append = false;
    std::optional<int> timeoutMs;
    bool wait = false;
    std::optional<int> waitMs;
    const CommandInfo* command = nullptr;
    std::vector<std::string> args;
};

bool isCommand(const Options& options, std::string_view name) {
    return options.command != nullptr && name == options.command->name;
}

// "2.5 s", "10 s": a duration in milliseconds as people read it.
std::string secondsText(int64_t millis) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", static_cast<double>(millis) / 1000.0);
    return text;
}

class Client {
  public:
    explicit Client(const Options& options) : mOptions(options) {}

    int run();

  private:
    int ls();
    int put();
    int cat();
    int rm();
    int services();
    int ping();
    int describe();
    int dump();
    int watch();

    std::string fqName() const { return std::string(INerix::descriptor) + "/" + mOptions.instance; }
    // The service, or null after reporting why there is none.
    sp<INerix> connect();
    // The running service manager program, or null after reporting why none
    // can be reached.
    sp<IServiceManager> serviceManager();
    // The pid serving the instance when the service manager has it
    // registered (-1 when it does not know the pid), else nullopt.
    std::optional<int32_t> registeredPid();
    // Reports a call that did not get through; always kExitTransport.
    int transportFailure(const ::android::hardware::details::return_status& ret);
    // Gives the runtime's next calls what is left of the command's time, at
    // least kLastWordMillis: once it is spent, the calls that tell why a
    // lookup failed still get an answer from a process that runs.
    void narrowCallTimeout() const;
    static constexpr int64_t kLastWordMillis = 200;
    // Reports a refused operation on `what`: status is a negative errno.
    int refused(const std::string& what, int32_t status);
    int fail(int exitCode, const std::string& message, const char* errnoLabel = nullptr);
    // Writes `text` to standard output; false after reporting a failed write.
    bool emit(std::string_view text);

    const Options& mOptions;
    // The whole command waits for other processes at most this long, from
    // its start (after --wait's wait): --timeout, else NERIX_CALL_TIMEOUT_MS,
    // else the runtime's default wait; and where it came from, for the
    // message.
    int mTimeoutMillis = ::android::hardware::details::kDefaultWaitMillis;
    const char* mTimeoutSetting = nullptr;
    std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "nerix: %s\nTry 'nerix --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

std::optional<uint32_t> parseMode(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 8);
    if (value > Nerix::kPermissionBits) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Milliseconds from `min` up to a day.
int parseMillis(const std::string& option, const std::string& text, int min) {
    constexpr long kMaxMillis = 24L * 60 * 60 * 1000;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        value < min || value > kMaxMillis) {
        usageError(option + " wants milliseconds from " + std::to_string(min) + " to " +
                   std::to_string(kMaxMillis) + ", not '" + text + "'");
    }
    return static_cast<int>(value);
}

Options parseCommandLine(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!optionsEnd && word == "-h") {
            options.help = true;
            continue;
        }
        if (optionsEnd || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            positional.push_back(word);
            continue;
        }
        // "--name=value" is "--name value".
        const size_t equals = word.find('=');
        const std::string arg = word.substr(0, equals);
        std::optional<std::string> attached;
        if (equals != std::string::npos) {
            attached = word.substr(equals + 1);
        }
        const auto value = [&]() -> std::string {
            if (attached) {
                return *attached;
            }
            if (i + 1 == argc) {
                usageError(arg + " needs a value");
            }
            return argv[++i];
        };
        const auto flag = [&](bool* target) {
            if (attached) {
                usageError(arg + " takes no value");
            }
            *target = true;
        };
        if (arg == "--" && !attached) {
            optionsEnd = true;
        } else if (arg == "--instance") {
            options.instance = value();
            if (options.instance.empty()) {
                usageError("--instance needs a non-empty name");
            }
        } else if (arg == "--passthrough") {
            flag(&options.passthrough);
        } else if (arg == "--root") {
            options.root = value();
        } else if (arg == "--json") {
            flag(&options.json);
        } else if (arg == "--escaped") {
            flag(&options.escaped);
        } else if (arg == "--help") {
            flag(&options.help);
        } else if (arg == "--version") {
            flag(&options.version);
        } else if (arg == "--mode") {
            const std::string text = value();
            options.mode = parseMode(text);
            if (!options.mode) {
                usageError("--mode wants octal permission bits up to 0777, not '" + text + "'");
            }
        } else if (arg == "--append") {
            flag(&options.append);
        } else if (arg == "--timeout") {
            options.timeoutMs = parseMillis(arg, value(), 1);
        } else if (arg == "--wait") {
            // The value is optional, so it only comes attached.
            options.wait = true;
            if (attached) {
                options.waitMs = parseMillis(arg, *attached, 0);
            }
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }
    if (!positional.empty()) {
        options.command = findCommand(positional.front());
        if (options.command == nullptr) {
            usageError("unknown command '" + positional.front() + "'");
        }
        options.args.assign(positional.begin() + 1, positional.end());
    }
    if (options.help || options.version) {
        return options;
    }
    if (options.command == nullptr) {
        usageError("no command given");
    }
    const CommandInfo& command = *options.command;
    if (options.args.size() < command.minArgs || options.args.size() > command.maxArgs) {
        usageError(std::string(command.name) + ": wrong number of arguments; see 'nerix help " +
                   command.name + "'");
    }
    if ((options.mode || options.append) && !isCommand(options, "put")) {
        usageError("--mode and --append belong to put");
    }
    if (options.passthrough && !options.root) {
        usageError("--passthrough needs --root DIR");
    }
    if (options.root && !options.passthrough) {
        usageError("--root is for --passthrough");
    }
    if (options.escaped) {
        if (command.pathArgs == 0) {
            usageError("--escaped belongs to ls, put, cat and rm");
        }
        for (size_t k = 0; k < std::min(command.pathArgs, options.args.size()); ++k) {
            std::optional<std::string> name = unescapeName(options.args[k]);
            if (!name) {
                usageError("--escaped: '" + options.args[k] +
                           "' is not in the escape form (see 'nerix help ls')");
            }
            options.args[k] = std::move(*name);
        }
    }
    if ((isCommand(options, "describe") || isCommand(options, "dump")) && !options.args.empty()) {
        options.instance = options.args.front();
        options.args.erase(options.args.begin());
        if (options.instance.empty()) {
            usageError(std::string(command.name) + " needs a non-empty instance name");
        }
    }
    if (isCommand(options, "watch") && (options.passthrough || options.wait)) {
        usageError("watch takes neither --passthrough nor --wait");
    }
    return options;
}

// The folder of this program, to find the libraries installed beside it.
std::string programDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return ".";
    }
    const std::string file(path, static_cast<size_t>(length));
    return file.substr(0, file.rfind('/'));
}

// Reads all of `fd`, refusing (-EFBIG) more than `limit` bytes; 0 or -errno.
int readAll(int fd, size_t limit, std::string* out) {
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (n == 0) {
            return 0;
        }
        if (out->size() + static_cast<size_t>(n) > limit) {
            return -EFBIG;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
}

// 0 or -errno.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool Client::emit(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
        std::fflush(stdout) == 0) {
        return true;
    }
    const int err = errno;
    std::fprintf(stderr, "nerix: cannot write standard output: %s\n", errnoText(err).c_str());
    return false;
}

int Client::fail(int exitCode, const std::string& message, const char* errnoLabel) {
    std::fprintf(stderr, "nerix: %s\n", message.c_str());
    if (mOptions.json) {
        std::string json = "{\"error\":" + jsonString(message);
        if (errnoLabel != nullptr) {
            json += ",\"errno\":" + jsonString(errnoLabel);
        }
        emit(json + "}\n");
    }
    return exitCode;
}

int Client::transportFailure(const ::android::hardware::details::return_status& ret) {
    const status_t error = ret.getStatus().transactionError();
    if (error == ::android::DEAD_OBJECT) {
        return fail(kExitTransport, "service " + fqName() + " died during the call (DEAD_OBJECT)");
    }
    if (error == ::android::TIMED_OUT) {
        // The command's time ran out: that is how long it waited.
        const std::string setting =
                mTimeoutSetting != nullptr ? std::string(", ") + mTimeoutSetting : "";
        return fail(kExitTransport, "service " + fqName() + " did not answer within " +
                                            secondsText(mTimeoutMillis) + " (TIMED_OUT" + setting +
                                            ")");
    }
    if (error == ::android::WOULD_BLOCK) {
        return fail(kExitTransport,
                    "service " + fqName() + " refused: too many connections (WOULD_BLOCK)");
    }
    // Never reached: the service is someone else's, or lives elsewhere.
    if (error == ::android::PERMISSION_DENIED) {
        return fail(kExitTransport,
                    "service " + fqName() +
                            " is another user's, and this user is not in its "
                            "socket group (NERIX_SOCKET_GROUP) (PERMISSION_DENIED)");
    }
    if (error == ::android::NAME_NOT_FOUND) {
        return fail(kExitTransport, "service " + fqName() +
                                            " has no socket in this runtime directory (it "
                                            "stopped, or serves in another NERIX_RUNTIME_DIR) "
                                            "(NAME_NOT_FOUND)");
    }
    return fail(kExitTransport, "call to " + fqName() + " failed: " + ret.description());
}

int Client::refused(const std::string& what, int32_t status) {
    const std::string prefix = std::string(mOptions.command->name) + " " + escapeName(what) + ": ";
    if (status > 0) {
        return fail(kExitFailed, prefix + "unexpected result " + std::to_string(status));
    }
    const std::string name = errnoName(-status);
    const std::string text =
            -status == EXDEV ? "path leaves the served root (EXDEV)" : errnoText(-status);
    return fail(kExitFailed, prefix + text, name.c_str());
}

void Client::narrowCallTimeout() const {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - mStart)
                               .count();
    // --wait's wait for the registration comes on top.
    const int64_t allowed =
            mTimeoutMillis +
            (mOptions.wait ? ::android::hardware::details::serviceWaitTimeout().count() : 0);
    ::android::hardware::details::setCallTimeoutMillis(static_cast<int>(std::max<int64_t>(
            allowed - spent, std::min<int64_t>(mTimeoutMillis, kLastWordMillis))));
}

sp<IServiceManager> Client::serviceManager() {
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    // Without the program a process only has the registry embedded in
    // itself, which holds nothing this client could call.
    if (manager == nullptr || !manager->isRemote()) {
        fail(kExitTransport, ::android::hardware::details::noServiceManagerReason());
        return nullptr;
    }
    return manager;
}

std::optional<int32_t> Client::registeredPid() {
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    std::optional<int32_t> pid;
    if (manager != nullptr) {
        // A manager that does not answer knows of no pid.
        manager->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
                   for (const auto& info : infos) {
                       if (info.interfaceName == INerix::descriptor &&
                           info.instanceName == mOptions.instance) {
                           pid = info.pid;
                       }
                   }
               })
                .isOk();
    }
    return pid;
}

sp<INerix> Client::connect() {
    namespace details = ::android::hardware::details;
    if (mOptions.passthrough) {
        setenv("NERIX_ROOT", mOptions.root->c_str(), 1);
        if (getenv("NERIX_PASSTHROUGH_PATH") == nullptr) {
            details::setPassthroughSearchPath(programDirectory() + "/../lib");
        }
        details::setPassthroughAllowed(true);
    } else if (serviceManager() == nullptr) {
        return nullptr;
    }
    if (mOptions.waitMs) {
        details::setServiceWaitTimeout(std::chrono::milliseconds(*mOptions.waitMs));
    }
    narrowCallTimeout();
    sp<INerix> service = mOptions.wait ? INerix::getService(mOptions.instance)
                                       : INerix::tryGetService(mOptions.instance);
    if (service == nullptr) {
        narrowCallTimeout();
        if (mOptions.passthrough) {
            fail(kExitTransport, "cannot load the implementation for " + fqName() +
                                         " with --root " + *mOptions.root +
                                         " (see the log line above)");
        } else if (std::optional<int32_t> pid = registeredPid()) {
            // Asking once more tells a refusal or a timeout from the rest.
            narrowCallTimeout();
            Return<sp<::android::hidl::base::V1_0::IBase>> again =
                    serviceManager()->get(INerix::descriptor, mOptions.instance);
            const status_t why =
                    again.isOk() ? ::android::OK : again.getStatus().transactionError();
            if (why == ::android::WOULD_BLOCK || why == ::android::TIMED_OUT) {
                transportFailure(again);
                return nullptr;
            }
            fail(kExitTransport, "service " + fqName() +
                                         (*pid >= 0 ? " (pid " + std::to_string(*pid) + ")" : "") +
                                         " is registered but cannot be reached (see the warnings "
                                         "above)");
        } else if (mOptions.wait) {
            fail(kExitTransport, "no service " + fqName() + " registered within " +
                                         secondsText(details::serviceWaitTimeout().count()) +
                                         " (--wait)");
        } else {
            fail(kExitTransport, "no service " + fqName() + " (is the service running?)");
        }
        return nullptr;
    }
    if (mOptions.passthrough && service->isRemote()) {
        fail(kExitTransport, "--passthrough: " + fqName() +
                                     " is served by a running service; stop it or drop "
                                     "--passthrough");
        return nullptr;
    }
    narrowCallTimeout();
    return service;
}

int Client::ls() {
    const std::string dir = mOptions.args.empty() ? std::string() : mOptions.args[0];
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    int32_t status = 0;
    std::string output;
    auto ret = service->DirListFiles(dir, [&](const IFileListResult& result) {
        status = result.header.status;
        if (status != 0) {
            return;
        }
        if (mOptions.json) {
            output = "[";
            for (const auto& file : result.files) {
                if (output.size() > 1) {
                    output += ",";
                }
                const std::string_view name(file.name.c_str(), file.name.size());
                output += "{\"name\":" + jsonString(name) +
                          ",\"escaped\":" + jsonString(escapeName(name)) +
                          ",\"size\":" + std::to_string(file.attributes.size) +
                          ",\"mode\":" + std::to_string(file.attributes.mode) +
                          ",\"mtime\":" + std::to_string(file.attributes.mtime) + "}";
            }
            output += "]\n";
            return;
        }
        size_t sizeWidth = 1;
        for (const auto& file : result.files) {
            sizeWidth = std::max(sizeWidth, std::to_string(file.attributes.size).size());
        }
        for (const auto& file : result.files) {
            const time_t mtime = static_cast<time_t>(file.attributes.mtime);
            tm local{};
            char when[32] = "?";
            if (localtime_r(&mtime, &local) != nullptr) {
                std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
            }
            const std::string size = std::to_string(file.attributes.size);
            output += modeString(file.attributes.mode) + " " +
                      std::string(sizeWidth - size.size(), ' ') + size + " " + when + " " +
                      escapeName(std::string_view(file.name.c_str(), file.name.size())) + "\n";
        }
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (status != 0) {
        return refused(dir.empty() ? "/" : dir, status);
    }
    return emit(output) ? kExitOk : kExitFailed;
}

int Client::put() {
    const std::string& dir = mOptions.args[0];
    const std::string& name = mOptions.args[1];
    const std::string path = joinPath(dir, name);
    std::string data;
    if (mOptions.args.size() == 3) {
        const std::string& file = mOptions.args[2];
        android::base::unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        int err = fd.ok() ? readAll(fd.get(), Nerix::kMaxFileSize, &data) : -errno;
        if (err == -EFBIG) {
            return refused(path, err);
        }
        if (err != 0) {
            return fail(kExitFailed, "put: cannot read " + file + ": " + errnoText(-err),
                        errnoName(-err).c_str());
        }
    } else if (int err = readAll(STDIN_FILENO, Nerix::kMaxFileSize, &data); err != 0) {
        if (err == -EFBIG) {
            return refused(path, err);
        }
        return fail(kExitFailed, "put: cannot read standard input: " + errnoText(-err),
                    errnoName(-err).c_str());
    }
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    hidl_string content;
    content.setToExternal(data.c_str(), data.size());
    auto ret = service->NerixWriteFile(dir, name, content, mOptions.mode.value_or(0644),
                                       mOptions.append ? 1 : 0);
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (int32_t status = ret; status != 0) {
        return refused(path, status);
    }
    if (mOptions.json && !emit("{\"path\":" + jsonString(path) +
                               ",\"size\":" + std::to_string(data.size()) + "}\n")) {
        return kExitFailed;
    }
    return kExitOk;
}

int Client::cat() {
    const std::string& dir = mOptions.args[0];
    const std::string& name = mOptions.args[1];
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    int32_t status = 0;
    std::string content;
    auto ret = service->NerixReadFile(dir, name, [&](const IReadResult& result) {
        status = result.header.status;
        content.assign(result.data.c_str(), result.data.size());
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (status != 0) {
        return refused(joinPath(dir, name), status);
    }
    if (int err = writeAll(STDOUT_FILENO, content); err != 0) {
        return fail(kExitFailed, "cat: cannot write standard output: " + errnoText(-err),
                    errnoName(-err).c_str());
    }
    return kExitOk;
}

int Client::rm() {
    const std::string& dir = mOptions.args[0];
    const std::string& name = mOptions.args[1];
    const std::string path = joinPath(dir, name);
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    auto ret = service->EraseFileOrDirectory(dir, name);
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (int32_t status = ret; status != 0) {
        return refused(path, status);
    }
    if (mOptions.json && !emit("{\"path\":" + jsonString(path) + "}\n")) {
        return kExitFailed;
    }
    return kExitOk;
}

int Client::services() {
    sp<IServiceManager> manager = serviceManager();
    if (manager == nullptr) {
        return kExitTransport;
    }
    // Instance name -> serving pid.
    std::map<std::string, int32_t> instances;
    auto ret = manager->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
        for (const auto& info : infos) {
            if (info.interfaceName == INerix::descriptor) {
                instances[info.instanceName] = info.pid;
            }
        }
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    std::string output = mOptions.json ? "[" : "";
    for (const auto& [instance, pid] : instances) {
        const std::string fq = std::string(INerix::descriptor) + "/" + instance;
        const std::string pidText = pid >= 0 ? std::to_string(pid) : "?";
        if (mOptions.json) {
            output += (output.size() > 1 ? "," : "");
            output += "{\"instance\":" + jsonString(fq) + ",\"name\":" + jsonString(instance) +
                      ",\"pid\":" + std::to_string(pid) + "}";
        } else {
            output += escapeName(fq) + " pid " + pidText + "\n";
        }
    }
    if (mOptions.json) {
        output += "]\n";
    }
    return emit(output) ? kExitOk : kExitFailed;
}

int Client::ping() {
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    auto ret = service->ping();
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    const char* transport = service->isRemote() ? "binder" : "passthrough";
    const std::string output = mOptions.json
                                       ? "{\"instance\":" + jsonString(fqName()) +
                                                 ",\"transport\":" + jsonString(transport) + "}\n"
                                       : fqName() + " answers (" + transport + ")\n";
    return emit(output) ? kExitOk : kExitFailed;
}

std::string hex(const hidl_array<uint8_t, 32>& digest) {
    std::string out;
    for (size_t i = 0; i < 32; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        out += byte;
    }
    return out;
}

const char* architectureName(DebugInfo::Architecture arch) {
    switch (arch) {
        case DebugInfo::Architecture::IS_64BIT:
            return "64-bit";
        case DebugInfo::Architecture::IS_32BIT:
            return "32-bit";
        default:
            return "unknown";
    }
}

int Client::describe() {
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    std::string descriptor;
    auto ret = service->interfaceDescriptor(
            [&](const hidl_string& name) { descriptor.assign(name.c_str(), name.size()); });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    std::vector<std::string> chain;
    ret = service->interfaceChain([&](const hidl_vec<hidl_string>& names) {
        for (const auto& name : names) {
            chain.emplace_back(name.c_str(), name.size());
        }
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    std::vector<std::string> hashes;
    ret = service->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& digests) {
        for (const auto& digest : digests) {
            hashes.push_back(hex(digest));
        }
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    DebugInfo info{};
    ret = service->getDebugInfo([&](const DebugInfo& got) { info = got; });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    const char* transport = service->isRemote() ? "binder" : "passthrough";
    const char* arch = architectureName(info.arch);
    std::string output;
    if (mOptions.json) {
        const auto array = [](const std::vector<std::string>& items) {
            std::string out = "[";
            for (const auto& item : items) {
                out += (out.size() > 1 ? "," : "") + jsonString(item);
            }
            return out + "]";
        };
        output = "{\"instance\":" + jsonString(fqName()) +
                 ",\"transport\":" + jsonString(transport) +
                 ",\"descriptor\":" + jsonString(descriptor) +
                 ",\"interfaceChain\":" + array(chain) + ",\"hashChain\":" + array(hashes) +
                 ",\"pid\":" + std::to_string(info.pid) + ",\"architecture\":" + jsonString(arch) +
                 "}\n";
    } else {
        output = "instance      " + fqName() + "\ntransport     " + transport + "\ndescriptor    " +
                 descriptor + "\n";
        // The two chains run side by side: each interface with its hash.
        for (size_t i = 0; i < std::max(chain.size(), hashes.size()); ++i) {
            output += "interface     " + (i < chain.size() ? chain[i] : "?") + "\n" +
                      "hash          " + (i < hashes.size() ? hashes[i] : "?") + "\n";
        }
        output += "pid           " + std::to_string(info.pid) +
                  (info.pid < 0 ? " (not shared)" : "") + "\narchitecture  " + arch + "\n";
    }
    return emit(output) ? kExitOk : kExitFailed;
}

int Client::dump() {
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return fail(kExitFailed, "dump: cannot make a pipe: " + errnoText(errno));
    }
    android::base::unique_fd readEnd(ends[0]);
    android::base::unique_fd writeEnd(ends[1]);
    const std::unique_ptr<native_handle_t, int (*)(native_handle_t*)> handle(
            native_handle_create(1, 0), native_handle_delete);
    if (handle == nullptr) {
        return fail(kExitFailed, "dump: cannot make a native handle");
    }
    handle->data[0] = writeEnd.get();
    hidl_vec<hidl_string> options(mOptions.args.size());
    for (size_t i = 0; i < mOptions.args.size(); ++i) {
        options[i] = mOptions.args[i];
    }

    // The call runs beside the copying: a service may write more than the
    // pipe holds before it returns.
    std::atomic<bool> returned{false};
    Return<void> ret;
    std::thread caller([&] {
        ret = service->debug(hidl_handle(handle.get()), options);
        writeEnd.reset();
        returned = true;
    });
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    bool writeFailed = false;
    bool cut = false;
    char buffer[16 * 1024];
    while (true) {
        if (!drainUntil && returned) {
            drainUntil = std::chrono::steady_clock::now() + kDumpDrain;
        }
        if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) {
            cut = true;
            break;
        }
        pollfd ready{readEnd.get(), POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(readEnd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (!emit(std::string_view(buffer, static_cast<size_t>(n)))) {
            writeFailed = true;
            break;
        }
    }
    // A service still writing gets EPIPE, not a wait on us.
    readEnd.reset();
    caller.join();
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (writeFailed) {
        return kExitFailed;
    }
    if (cut) {
        return fail(kExitTransport, "dump: service " + fqName() +
                                            " kept the descriptor open; output cut " +
                                            secondsText(kDumpDrain.count() * 1000) +
                                            " after its debug call returned");
    }
    return kExitOk;
}

// Prints registrations as they come in on a binder thread.
class RegistrationPrinter : public IServiceNotification {
  public:
    explicit RegistrationPrinter(bool json) : mJson(json) {}

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        const std::string instance =
                std::string(fqName.c_str(), fqName.size()) + "/" + name.c_str();
        const std::string line =
                mJson ? "{\"instance\":" + jsonString(instance) + ",\"name\":" +
                                jsonString(std::string_view(name.c_str(), name.size())) +
                                ",\"preexisting\":" + (preexisting ? "true" : "false") + "}\n"
                      : "registered " + escapeName(instance) +
                                (preexisting ? " (before the watch)" : "") + "\n";
        std::lock_guard<std::mutex> guard(mLock);
        if (!mFailed && (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0)) {
            mFailed = true;
            mError = errno;
            // Wakes the main thread, which waits for a stop signal.
            kill(getpid(), SIGTERM);
        }
        return ::android::hardware::Void();
    }

    // The errno of a failed write to standard output, or 0.
    int writeError() {
        std::lock_guard<std::mutex> guard(mLock);
        return mFailed ? mError : 0;
    }

  private:
    const bool mJson;
    std::mutex mLock;
    bool mFailed = false;
    int mError = 0;
};

// Ends a watch when the service manager program goes away.
class ManagerObituary : public ::android::hardware::hidl_death_recipient {
  public:
    void serviceDied(uint64_t, const ::android::wp<::android::hidl::base::V1_0::IBase>&) override {
        mDied = true;
        kill(getpid(), SIGTERM);
    }
    bool died() const { return mDied; }

  private:
    std::atomic<bool> mDied{false};
};

int Client::watch() {
    // The stop signals were blocked in main, before any runtime thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sp<IServiceManager> manager = serviceManager();
    if (manager == nullptr) {
        return kExitTransport;
    }
    sp<ManagerObituary> obituary = new ManagerObituary;
    auto linked = manager->linkToDeath(obituary, 0);
    if (!linked.isOk()) {
        return transportFailure(linked);
    }
    sp<RegistrationPrinter> printer = new RegistrationPrinter(mOptions.json);
    auto registered = manager->registerForNotifications(INerix::descriptor, "", printer);
    if (!registered.isOk() &&
        registered.getStatus().transactionError() == ::android::PERMISSION_DENIED) {
        // The manager let us in, but the notifications need an endpoint of
        // ours, which another user's shared directory has no room for.
        return fail(kExitTransport,
                    "watch: this user cannot be notified in another user's runtime directory "
                    "(only its owner serves there) (PERMISSION_DENIED)");
    }
    if (!registered.isOk()) {
        return transportFailure(registered);
    }
    if (!registered) {
        return fail(kExitTransport, "the service manager refused to notify registrations of " +
                                            std::string(INerix::descriptor));
    }
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    if (int err = printer->writeError(); err != 0) {
        std::fprintf(stderr, "nerix: cannot write standard output: %s\n", errnoText(err).c_str());
        return kExitFailed;
    }
    if (obituary->died()) {
        return fail(kExitTransport, "the service manager went away (DEAD_OBJECT)");
    }
    return kExitOk;
}

int Client::run() {
    namespace details = ::android::hardware::details;
    if (mOptions.timeoutMs) {
        mTimeoutMillis = *mOptions.timeoutMs;
        mTimeoutSetting = "--timeout";
    } else if (details::callTimeoutMillis() > 0) {
        mTimeoutMillis = details::callTimeoutMillis();
        mTimeoutSetting = "NERIX_CALL_TIMEOUT_MS";
    }
    narrowCallTimeout();
    static const std::pair<std::string_view, int (Client::*)()> kRunners[] = {
            {"ls", &Client::ls},
            {"put", &Client::put},
            {"cat", &Client::cat},
            {"rm", &Client::rm},
            {"services", &Client::services},
            {"ping", &Client::ping},
            {"describe", &Client::describe},
            {"dump", &Client::dump},
            {"watch", &Client::watch},
    };
    for (const auto& [name, runner] : kRunners) {
        if (name == mOptions.command->name) {
            return (this->*runner)();
        }
    }
    // "help" is answered before a client is made.
    return kExitUsage;
}

int showHelp(const std::string& command) {
    if (command.empty()) {
        std::fputs(kGeneralHelp, stdout);
        return kExitOk;
    }
    const CommandInfo* info = findCommand(command);
    if (info == nullptr) {
        usageError("unknown command '" + command + "'");
    }
    std::fputs(info->help, stdout);
    return kExitOk;
}

int runCommandLine(const Options& options) {
    if (options.help) {
        return showHelp(options.command != nullptr ? options.command->name : "");
    }
    if (options.version) {
        std::printf("nerix %s (vendor.zelkor.hardware.nerix@1.0)\n", NERIX_VERSION);
        return kExitOk;
    }
    if (isCommand(options, "help")) {
        return showHelp(options.args.empty() ? "" : options.args[0]);
    }
    return Client(options).run();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseCommandLine(argc, argv);
    if (isCommand(options, "watch")) {
        // Taken with sigwait; every thread started from here on inherits the mask.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    }
    int status = runCommandLine(options);
    // Whatever is still buffered must reach its destination: a full disk or
    // a closed pipe is a failure, not a success with an empty file.
    // (A command that failed has said why already, a failed write included.)
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::fclose(stdout) != 0) &&
        status == kExitOk) {
        const int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "nerix: cannot write standard output: %s\n", errnoText(err).c_str());
        status = kExitFailed;
    }
    if (isCommand(options, "watch")) {
        // Runtime threads may still be delivering: leave without running
        // static destructors under them.
        std::fflush(stderr);
        _exit(status);
    }
    return status;
}

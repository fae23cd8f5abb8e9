// nerix: command-line client of the INerix file service.
#include <android/hidl/base/1.0/IHwBase.h>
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
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <android-base/unique_fd.h>

#include "capture.h"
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
using ::nerix::tools::instanceLine;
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
        "  rm [-r] DIR NAME      erase DIR/NAME: a file, or with -r a whole directory\n"
        "  mkdir [-p] DIR        make the directory DIR (-p: and its missing parents)\n"
        "  services              list the registered INerix instances and their pids\n"
        "  ping                  check that the instance answers\n"
        "  describe [INSTANCE]   show the instance's interfaces, hashes, methods and pid\n"
        "  dump [INSTANCE] [ARGS]  ask the instance to write its state\n"
        "  watch                 print registrations and departures of INerix instances\n"
        "  capture [INSTANCE]    record the calls the instance serves into a pcapng file\n"
        "  decode FILE           print a capture file by method and argument\n"
        "  replay FILE [INSTANCE]  send a capture's requests again and compare the replies\n"
        "  help [COMMAND]        show this help, or the help of COMMAND\n"
        "\n"
        "DIR is relative to the root the service serves: \"\" and / are the root, and\n"
        "a leading / changes nothing (/docs is docs).\n"
        "\n"
        "Options (before or after the command; --opt=VALUE works too; -- ends them):\n"
        "  --instance NAME   instance to call (default: default)\n"
        "  --passthrough     load the implementation into this process instead of\n"
        "                    calling a running service; needs --root\n"
        "  --root DIR        directory the in-process implementation serves\n"
        "  --json            machine-readable output (JSON) on standard output\n"
        "  --escaped         DIR and NAME are in the escape form ls prints\n"
        "  --timeout MS      fail when the service has not answered within MS\n"
        "                    milliseconds in all (default 10000)\n"
        "  --wait[=MS]       wait for the instance to be registered (default 5000 ms);\n"
        "                    --wait MS takes the next word only when it is a number\n"
        "  --version         show the version\n"
        "  -h, --help        show help (of the command, when one is given)\n"
        "\n"
        "Without --wait the instance is looked up once, without waiting: a missing\n"
        "service fails at once.\n"
        "\n"
        "Exit status: 0 success, 1 the service refused the operation (the message\n"
        "names the errno) or the output could not be written, 2 usage error, 3 no\n"
        "service manager, no service, or the call failed on the way (for example the\n"
        "service died or did not answer in time), or the descriptor limit is too\n"
        "low. With --json every failure also writes {\"error\", \"errno\", \"exit\"}\n"
        "to standard output.\n";

// One row per command, with three readers: parseCommandLine checks argument counts and decodes
// paths by it, showHelp prints its text, and Client::run picks the method by its name.
struct CommandInfo {
    const char* name;
    // Both bounds are inclusive and count the words after the command name, an instance name
    // included.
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
         "Usage: nerix rm [-r] DIR NAME\n"
         "Erases DIR/NAME: a file or a symlink (not its target); a directory, with\n"
         "everything below it, only with -r. The root itself cannot be erased.\n"
         "  -r, --recursive  erase a directory and everything below it\n"
         "With --json: {\"path\"}.\n"},
        {"mkdir", 1, 1, 1,
         "Usage: nerix mkdir [-p] [--mode OCTAL] DIR\n"
         "Makes the directory DIR; its parent must exist.\n"
         "  -p, --parents  make each missing parent too, one call per level; a DIR\n"
         "                 that is already a directory is no error\n"
         "  --mode OCTAL   permissions of the directories made (default 0755)\n"
         "With --json: {\"path\"}.\n"},
        {"services", 0, 0, 0,
         "Usage: nerix services\n"
         "Lists the INerix instances registered with the service manager and the\n"
         "pid serving each (? when the service manager does not know it).\n"
         "With --json: an array of {\"fqName\", \"instance\", \"pid\"}: fqName is\n"
         "<descriptor>/<instance>, instance what --instance calls it, pid -1 when\n"
         "the service manager does not know it.\n"},
        {"ping", 0, 0, 0,
         "Usage: nerix ping\n"
         "Checks that the instance answers and says how it is reached (binder or\n"
         "passthrough).\n"
         "With --json: {\"instance\", \"transport\"}.\n"},
        {"describe", 0, 1, 0,
         "Usage: nerix describe [INSTANCE]\n"
         "Shows what the instance (default: --instance) says of itself: how it is\n"
         "reached, its descriptor, its interface chain with the hash of each\n"
         "interface (hex), its methods (transaction code, name, arguments and\n"
         "results), the pid serving it as the service manager knows it (with\n"
         "--passthrough this process; ? when unknown) and its architecture.\n"
         "With --json: {\"instance\", \"transport\", \"descriptor\", \"interfaceChain\",\n"
         "\"hashChain\", \"methods\", \"pid\", \"architecture\"}; each method is\n"
         "{\"code\", \"name\", \"interface\", \"arguments\", \"results\"}, pid -1 when\n"
         "unknown.\n"},
        {"dump", 0, SIZE_MAX, 0,
         "Usage: nerix dump [INSTANCE] [ARGS]\n"
         "Asks the instance (default: --instance) to write its state, through its\n"
         "debug operation with ARGS, and copies what it writes to standard output.\n"
         "Put ARGS that start with - after a --; every word after -- is one of\n"
         "ARGS, never INSTANCE (nerix dump -- --all asks the default instance).\n"},
        {"watch", 0, 0, 0,
         "Usage: nerix watch\n"
         "Prints each registration of an INerix instance as it happens, first the\n"
         "ones already registered, and each departure (an instance gone with its\n"
         "process), until SIGINT or SIGTERM (exit 0). Keeps watching while the\n"
         "service manager restarts; the services register again with the new one.\n"
         "  registered <descriptor>/<instance> (before the watch)\n"
         "  registered <descriptor>/<instance>\n"
         "  dropped <descriptor>/<instance>\n"
         "  service manager died\n"
         "  service manager restarted\n"
         "  registered <descriptor>/<instance> (again)\n"
         "With --json: one object per line, {\"event\":\"registered\", \"fqName\",\n"
         "\"instance\", \"preexisting\", \"again\"}, {\"event\":\"dropped\", \"fqName\",\n"
         "\"instance\"}, {\"event\":\"managerDied\"}, {\"event\":\"managerRestarted\"}.\n"},
        {"capture", 0, 1, 0,
         "Usage: nerix capture [INSTANCE] [-o FILE] [--count N] [--duration S]\n"
         "Records every call the process serving INSTANCE (default: --instance)\n"
         "takes, from every client, with its request, reply, status and duration,\n"
         "into FILE (default: standard output) as pcapng, until SIGINT or SIGTERM,\n"
         "N records or S seconds. The file ends with a record of how many calls\n"
         "were captured and dropped (a reader that falls behind loses records).\n"},
        {"decode", 1, 1, 0,
         "Usage: nerix decode FILE [--json]\n"
         "Prints each record of a capture file: time, caller pid and uid,\n"
         "method(arguments), status and results. Names are in the escape form;\n"
         "contents are shown as their size and digest.\n"
         "With --json: one object per line, lossless (request and reply in their\n"
         "wire form and contents in base64).\n"},
        {"replay", 1, 2, 0,
         "Usage: nerix replay FILE [INSTANCE] [--pace]\n"
         "Sends the INerix requests of a capture file to INSTANCE (default:\n"
         "--instance) in the order they were served, and compares each reply with\n"
         "the captured one: status, a listing's entries by name, size and mode,\n"
         "a read's bytes, a write's or an erase's result. Prints each difference\n"
         "and a summary. Requests that passed a binder or a descriptor are listed\n"
         "as skipped; base-interface calls are not sent.\n"
         "The replay changes the target's tree: serve a copy.\n"
         "  --pace  keep the captured spacing between calls\n"
         "Exit status: 0 every reply matched, 1 some differed, 2 usage error, 3 no\n"
         "service or an unreadable file.\n"},
        {"help", 0, 1, 0,
         "Usage: nerix help [COMMAND]\n"
         "Shows the general help, or the help of COMMAND.\n"},
};

// Matches the whole name, so "serv" does not find services. Null means an unknown word, which both
// callers turn into a usage error.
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
    bool recursive = false;
    bool parents = false;
    std::optional<int> timeoutMs;
    bool wait = false;
    std::optional<int> waitMs;
    // Null when no command word was given, which parseCommandLine lets through only with --help or
    // --version.
    const CommandInfo* command = nullptr;
    // The words after the command name. When a Client sees them, --escaped paths are already
    // decoded and the instance name given to describe or dump has been moved to `instance`.
    std::vector<std::string> args;
};

bool isCommand(const Options& options, std::string_view name) {
    return options.command != nullptr && name == options.command->name;
}

// "2.5 s", "10 s": a duration in milliseconds as people read it.
std::string secondsText(int64_t millis) {
    // %g keeps six significant digits and drops trailing zeros: 1234567 gives 1234.57 s, and the
    // longest --timeout, 86400000, gives 86400 s.
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", static_cast<double>(millis) / 1000.0);
    return text;
}

// Whether failures are reported as JSON on standard output too: --json given
// before any --. Known before the rest of the command line is read, so that
// a usage error has that form as well.
bool gJsonFailures = false;

// Reports a failure: the message (and `hint`, a line of its own) on standard
// error and, with --json, {"error", "errno", "exit"} on standard output.
// Every failure of every command goes through here. Answers `exitCode`.
int report(int exitCode, const std::string& message, const std::string& errnoLabel,
           const std::string& hint = std::string()) {
    std::fprintf(stderr, "nerix: %s\n%s", message.c_str(), hint.c_str());
    if (gJsonFailures) {
        // An output that cannot take it has been reported as such already.
        const std::string json = "{\"error\":" + jsonString(message) +
                                 ",\"errno\":" + jsonString(errnoLabel) +
                                 ",\"exit\":" + std::to_string(exitCode) + "}\n";
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fflush(stdout);
    }
    return exitCode;
}

class Client {
  public:
    // Keeps a reference, not a copy: the Options must outlive the Client. Its command must not be
    // null, because run and refused read its name.
    explicit Client(const Options& options) : mOptions(options) {}

    int run();

  private:
    int ls();
    int put();
    int cat();
    int rm();
    int mkdir();
    int services();
    int ping();
    int describe();
    int dump();
    int watch();

    std::string fqName() const { return std::string(INerix::descriptor) + "/" + mOptions.instance; }
    // The service, or null after reporting why there is none.
    sp<INerix> connect();
    // Says why a lookup found no service: the service manager did not
    // answer, the instance is not registered, or its service refused or did
    // not answer.
    void reportMissing();
    // The running service manager program, or null after reporting why none
    // can be reached.
    sp<IServiceManager> serviceManager();
    // Sets *pid to the pid serving the instance when the service manager
    // has it registered (-1 when it does not know the pid), else nullopt.
    // The call's own outcome says whether the service manager answered.
    ::android::hardware::Return<void> registeredPid(std::optional<int32_t>* pid);
    // Reports a call to the service that did not get through; always
    // kExitTransport.
    int transportFailure(const ::android::hardware::details::return_status& ret);
    // Gives the runtime's next calls what is left of the command's time, at
    // least kLastWordMillis: once it is spent, the calls that tell why a
    // lookup failed still get an answer from a process that runs.
    void narrowCallTimeout() const;
    static constexpr int64_t kLastWordMillis = 200;
    // Gives the runtime's next calls kLastWordMillis (or less, the command's
    // timeout), for a question asked after the command's time ran out.
    void lastWordCallTimeout() const;
    // The same for a call to the service manager, which is named instead.
    int managerFailure(const ::android::hardware::details::return_status& ret);
    int failedCall(const std::string& callee,
                   const ::android::hardware::details::return_status& ret);
    // Reports a refused operation on `what`: status is a negative errno.
    // `mode` is the st_mode of what was named, when known: a refusal of a
    // symlink or a special file says which it is.
    int refused(const std::string& what, int32_t status,
                std::optional<uint32_t> mode = std::nullopt);
    // As refused(), for an operation on dir/name: a refusal that a symlink
    // or a special file can be the cause of looks up what dir/name is.
    int refusedEntry(const sp<INerix>& service, const std::string& dir, const std::string& name,
                     int32_t status);
    // The st_mode of dir/name as the listing of dir shows it (a symlink as a
    // symlink), or nullopt when dir cannot be listed or holds no such entry.
    std::optional<uint32_t> entryMode(const sp<INerix>& service, const std::string& dir,
                                      const std::string& name);
    int fail(int exitCode, const std::string& message, const std::string& errnoLabel) {
        return report(exitCode, message, errnoLabel);
    }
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
    // Whether the lookup is over: the runtime does not count its wait for a
    // registration against the lookup's calls, so --wait's time is given on
    // top to the calls after it.
    bool mLookedUp = false;
};

// A bad command line: one message, one hint (the help of `command`, when the
// problem is in its use), exit 2.
[[noreturn]] void usageError(const std::string& message, const char* command = nullptr) {
    report(kExitUsage, message, "EINVAL",
           command != nullptr ? "Try 'nerix help " + std::string(command) + "'.\n"
                              : std::string("Try 'nerix --help'.\n"));
    std::exit(kExitUsage);
}

// Takes one to four octal digits and nothing else, which rules out the blanks and signs strtoul
// would accept. Four digits reach at most 07777, so the conversion cannot overflow; the number is
// then held against Nerix::kPermissionBits. "0644" gives 420.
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

bool isNumber(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Milliseconds from `min` up to a day.
int parseMillis(const std::string& option, const std::string& text, int min) {
    constexpr long kMaxMillis = 24L * 60 * 60 * 1000;
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (!isNumber(text) || errno != 0 || value < min || value > kMaxMillis) {
        usageError(option + " wants milliseconds from " + std::to_string(min) + " to " +
                   std::to_string(kMaxMillis) + ", not '" + text + "'");
    }
    return static_cast<int>(value);
}

// A leading / names the root as "" does: "/docs" is "docs".
std::string fromRoot(const std::string& dir) {
    const size_t start = dir.find_first_not_of('/');
    return start == std::string::npos ? std::string() : dir.substr(start);
}

Options parseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        gJsonFailures = gJsonFailures || std::string_view(argv[i]) == "--json";
    }
    Options options;
    std::vector<std::string> positional;
    // How many positional words came before --.
    std::optional<size_t> beforeEnd;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!beforeEnd && word == "-h") {
            options.help = true;
            continue;
        }
        if (!beforeEnd && word == "-r") {
            options.recursive = true;
            continue;
        }
        if (!beforeEnd && word == "-p") {
            options.parents = true;
            continue;
        }
        if (beforeEnd || word.size() < 2 || word.compare(0, 2, "--") != 0) {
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
            beforeEnd = positional.size();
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
        } else if (arg == "--recursive") {
            flag(&options.recursive);
        } else if (arg == "--parents") {
            flag(&options.parents);
        } else if (arg == "--timeout") {
            options.timeoutMs = parseMillis(arg, value(), 1);
        } else if (arg == "--wait") {
            // The value is optional: a bare --wait takes the next word only
            // when it is a number, which no command and no --wait-less use
            // of the word could mean.
            options.wait = true;
            if (attached) {
                options.waitMs = parseMillis(arg, *attached, 0);
            } else if (i + 1 < argc && isNumber(argv[i + 1])) {
                options.waitMs = parseMillis(arg, argv[++i], 0);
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
        usageError(std::string(command.name) + ": wrong number of arguments", command.name);
    }
    const struct {
        bool given;
        const char* owner;
        const char* message;
    } kOwnOptions[] = {
            {options.append, "put", "--append belongs to put"},
            {options.mode.has_value() && !isCommand(options, "mkdir"), "put",
             "--mode belongs to put and mkdir"},
            {options.recursive, "rm", "-r (--recursive) belongs to rm"},
            {options.parents, "mkdir", "-p (--parents) belongs to mkdir"},
    };
    for (const auto& own : kOwnOptions) {
        if (own.given && !isCommand(options, own.owner)) {
            usageError(own.message, own.owner);
        }
    }
    if (options.passthrough && !options.root) {
        usageError("--passthrough needs --root DIR");
    }
    if (options.root && !options.passthrough) {
        usageError("--root is for --passthrough");
    }
    if (options.escaped) {
        if (command.pathArgs == 0) {
            usageError("--escaped belongs to ls, put, cat, rm and mkdir", command.name);
        }
        for (size_t k = 0; k < std::min(command.pathArgs, options.args.size()); ++k) {
            std::optional<std::string> name = unescapeName(options.args[k]);
            if (!name) {
                usageError("--escaped: '" + options.args[k] + "' is not in the escape form", "ls");
            }
            options.args[k] = std::move(*name);
        }
    }
    if (command.pathArgs != 0 && !options.args.empty()) {
        options.args[0] = fromRoot(options.args[0]);
    }
    // The instance of describe and dump comes before any --: after it, every
    // word is one of dump's ARGS.
    const bool instanceGiven = !options.args.empty() && (!beforeEnd || *beforeEnd > 1);
    if ((isCommand(options, "describe") || isCommand(options, "dump")) && instanceGiven) {
        options.instance = options.args.front();
        options.args.erase(options.args.begin());
        if (options.instance.empty()) {
            usageError(std::string(command.name) + " needs a non-empty instance name",
                       command.name);
        }
    }
    if (isCommand(options, "describe") && !options.args.empty()) {
        usageError("describe: wrong number of arguments", command.name);
    }
    if (isCommand(options, "watch") && (options.passthrough || options.wait)) {
        usageError("watch takes neither --passthrough nor --wait", command.name);
    }
    return options;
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
        // Checked before the append, so a buffer that starts empty never grows past limit, and
        // input of exactly limit bytes is accepted. An endless input is thus given up early
        // instead of filling memory.
        if (out->size() + static_cast<size_t>(n) > limit) {
            return -EFBIG;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
}

// 0 or -errno.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data; what it took is cut from the view and the rest
        // goes out in the next round.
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
    report(kExitFailed, "cannot write standard output: " + errnoText(err), errnoName(err));
    return false;
}

// The errno a runtime status stands for ("EPIPE" for DEAD_OBJECT), "EIO"
// for one that stands for none.
std::string statusErrnoName(status_t status) {
    return status < 0 && status > -4096 ? errnoName(-status) : "EIO";
}

int Client::transportFailure(const ::android::hardware::details::return_status& ret) {
    return failedCall("service " + fqName(), ret);
}

int Client::managerFailure(const ::android::hardware::details::return_status& ret) {
    return failedCall("the service manager", ret);
}

int Client::failedCall(const std::string& callee,
                       const ::android::hardware::details::return_status& ret) {
    const status_t error = ret.getStatus().transactionError();
    const std::string label =
            statusErrnoName(error != ::android::OK ? error : ::android::UNKNOWN_ERROR);
    if (error == ::android::DEAD_OBJECT) {
        return fail(kExitTransport, callee + " died during the call (DEAD_OBJECT)", label);
    }
    if (error == ::android::TIMED_OUT) {
        // The command's time ran out: that is how long it waited.
        const std::string setting =
                mTimeoutSetting != nullptr ? std::string(", ") + mTimeoutSetting : "";
        return fail(kExitTransport,
                    callee + " did not answer within " + secondsText(mTimeoutMillis) +
                            " (TIMED_OUT" + setting + ")",
                    label);
    }
    if (error == ::android::WOULD_BLOCK) {
        return fail(kExitTransport, callee + " refused: too many connections (WOULD_BLOCK)", label);
    }
    // Never reached: the service is someone else's, or lives elsewhere.
    if (error == ::android::PERMISSION_DENIED) {
        return fail(kExitTransport,
                    callee + " is another user's, and this user is not in its "
                             "socket group (NERIX_SOCKET_GROUP) (PERMISSION_DENIED)",
                    label);
    }
    if (error == ::android::NAME_NOT_FOUND) {
        return fail(kExitTransport,
                    callee + " has no socket in this runtime directory (it "
                             "stopped, or serves in another NERIX_RUNTIME_DIR) "
                             "(NAME_NOT_FOUND)",
                    label);
    }
    return fail(kExitTransport, "call to " + callee + " failed: " + ret.description(), label);
}

// What a file type is called in a refusal, or null for a regular file or a
// directory, which the errno itself explains.
const char* specialFileKind(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFIFO:
            return "a FIFO (named pipe)";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return nullptr;
    }
}

int Client::refused(const std::string& what, int32_t status, std::optional<uint32_t> mode) {
    const std::string prefix = std::string(mOptions.command->name) + " " +
                               (what.empty() ? "/" : escapeName(what)) + ": ";
    if (status >= 0) {
        return fail(kExitFailed, prefix + "unexpected result " + std::to_string(status), "EPROTO");
    }
    const int err = -status;
    const std::string name = errnoName(err);
    const char* kind = mode ? specialFileKind(*mode) : nullptr;
    const std::string limit = std::to_string(Nerix::kMaxFileSize) + " bytes";
    std::string text;
    if (kind != nullptr && (err == ELOOP || err == EINVAL)) {
        text = std::string("is ") + kind +
               (err == ELOOP ? "; the service does not follow a link it is asked to read or write"
                             : "; the service reads and writes regular files only") +
               " (" + name + ")";
    } else if (err == EXDEV) {
        text = "path leaves the served root (EXDEV)";
    } else if (err == EPERM) {
        text = "Operation not permitted (EPERM): on a kernel pseudo-filesystem (procfs, sysfs, "
               "cgroup, ...), which the service does not serve, or refused by the kernel";
    } else if (err == EFBIG && isCommand(mOptions, "ls")) {
        text = "File too large (EFBIG): the listing is more than one reply carries (" + limit +
               ", each entry its name plus " + std::to_string(Nerix::kListEntryCost) + " bytes)";
    } else if (err == EFBIG) {
        text = "File too large (EFBIG): a file the service reads or writes holds at most " + limit;
    } else {
        text = errnoText(err);
    }
    return fail(kExitFailed, prefix + text, name);
}

std::optional<uint32_t> Client::entryMode(const sp<INerix>& service, const std::string& dir,
                                          const std::string& name) {
    std::optional<uint32_t> mode;
    auto ret = service->DirListFiles(dir, [&](const IFileListResult& result) {
        for (const auto& file : result.files) {
            if (std::string_view(file.name.c_str(), file.name.size()) == name) {
                mode = file.attributes.mode;
            }
        }
    });
    return ret.isOk() ? mode : std::nullopt;
}

int Client::refusedEntry(const sp<INerix>& service, const std::string& dir, const std::string& name,
                         int32_t status) {
    std::optional<uint32_t> mode;
    if (status == -ELOOP || status == -EINVAL) {
        mode = entryMode(service, dir, name);
    }
    return refused(joinPath(dir, name), status, mode);
}

void Client::narrowCallTimeout() const {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - mStart)
                               .count();
    // --wait's wait for the registration comes on top.
    const int64_t allowed =
            mTimeoutMillis + (mOptions.wait && mLookedUp
                                      ? ::android::hardware::details::serviceWaitTimeout().count()
                                      : 0);
    ::android::hardware::details::setCallTimeoutMillis(static_cast<int>(std::max<int64_t>(
            allowed - spent, std::min<int64_t>(mTimeoutMillis, kLastWordMillis))));
}

void Client::lastWordCallTimeout() const {
    ::android::hardware::details::setCallTimeoutMillis(
            static_cast<int>(std::min<int64_t>(mTimeoutMillis, kLastWordMillis)));
}

sp<IServiceManager> Client::serviceManager() {
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    // Without the program a process only has the registry embedded in
    // itself, which holds nothing this client could call.
    if (manager == nullptr || !manager->isRemote()) {
        fail(kExitTransport, ::android::hardware::details::noServiceManagerReason(),
             "ECONNREFUSED");
        return nullptr;
    }
    return manager;
}

::android::hardware::Return<void> Client::registeredPid(std::optional<int32_t>* pid) {
    *pid = std::nullopt;
    return serviceManager()->debugDump(
            [&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
                for (const auto& info : infos) {
                    if (info.interfaceName == INerix::descriptor &&
                        info.instanceName == mOptions.instance) {
                        *pid = info.pid;
                    }
                }
            });
}

sp<INerix> Client::connect() {
    namespace details = ::android::hardware::details;
    if (mOptions.passthrough) {
        setenv("NERIX_ROOT", mOptions.root->c_str(), 1);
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
    mLookedUp = true;
    if (service == nullptr) {
        narrowCallTimeout();
        if (mOptions.passthrough) {
            fail(kExitTransport,
                 "cannot load the implementation for " + fqName() + " with --root " +
                         *mOptions.root + " (see the log line above)",
                 "ELIBACC");
        } else {
            reportMissing();
        }
        return nullptr;
    }
    if (mOptions.passthrough && service->isRemote()) {
        fail(kExitTransport,
             "--passthrough: " + fqName() +
                     " is served by a running service; stop it or drop "
                     "--passthrough",
             "EBUSY");
        return nullptr;
    }
    narrowCallTimeout();
    return service;
}

void Client::reportMissing() {
    namespace details = ::android::hardware::details;
    std::optional<int32_t> pid;
    if (auto listed = registeredPid(&pid); !listed.isOk()) {
        managerFailure(listed);
        return;
    }
    if (!pid) {
        fail(kExitTransport,
             "no service " + fqName() +
                     (mOptions.wait ? " registered within " +
                                              secondsText(details::serviceWaitTimeout().count()) +
                                              " (--wait)"
                                    : " (is the service running?)"),
             "ESRCH");
        return;
    }
    const std::string service =
            "service " + fqName() + (*pid >= 0 ? " (pid " + std::to_string(*pid) + ")" : "");
    // The service manager answers, so asking it once more tells the
    // service's refusal or timeout from the rest; the lookup has had the
    // command's time.
    lastWordCallTimeout();
    Return<sp<::android::hidl::base::V1_0::IBase>> again =
            serviceManager()->get(INerix::descriptor, mOptions.instance);
    const status_t why = again.isOk() ? ::android::OK : again.getStatus().transactionError();
    if (why == ::android::WOULD_BLOCK || why == ::android::TIMED_OUT) {
        failedCall(service, again);
        return;
    }
    fail(kExitTransport, service + " is registered but cannot be reached (see the warnings above)",
         "ECONNREFUSED");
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
        return refused(dir, status);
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
                        errnoName(-err));
        }
    } else if (int err = readAll(STDIN_FILENO, Nerix::kMaxFileSize, &data); err != 0) {
        if (err == -EFBIG) {
            return refused(path, err);
        }
        return fail(kExitFailed, "put: cannot read standard input: " + errnoText(-err),
                    errnoName(-err));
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
        return refusedEntry(service, dir, name, status);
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
        return refusedEntry(service, dir, name, status);
    }
    if (int err = writeAll(STDOUT_FILENO, content); err != 0) {
        return fail(kExitFailed, "cat: cannot write standard output: " + errnoText(-err),
                    errnoName(-err));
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
    // The service erases a directory whole; without -r the client does not
    // ask it to. (An entry that becomes a directory after this look is
    // erased all the same: the interface has no erase of files only.)
    if (!mOptions.recursive) {
        if (std::optional<uint32_t> mode = entryMode(service, dir, name); mode && S_ISDIR(*mode)) {
            return fail(kExitFailed,
                        "rm " + escapeName(path) +
                                ": is a directory; rm -r erases it with everything below it "
                                "(EISDIR)",
                        "EISDIR");
        }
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

int Client::mkdir() {
    // The path's levels: "a/b/c" is a, a/b and a/b/c, each made in the one
    // before it.
    std::vector<std::string> levels;
    const std::string& path = mOptions.args[0];
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        if (end > start) {
            levels.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (levels.empty()) {
        return fail(kExitFailed, "mkdir /: the root exists already (EEXIST)", "EEXIST");
    }
    sp<INerix> service = connect();
    if (service == nullptr) {
        return kExitTransport;
    }
    const uint32_t mode = S_IFDIR | mOptions.mode.value_or(0755);
    // Without -p only the last level is made.
    std::string parent;
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& name = levels[i];
        const std::string made = joinPath(parent, name);
        if (mOptions.parents || i + 1 == levels.size()) {
            auto ret = service->NerixWriteFile(parent, name, hidl_string(), mode, 0);
            if (!ret.isOk()) {
                return transportFailure(ret);
            }
            int32_t status = ret;
            if (status == -EEXIST && mOptions.parents) {
                // Only an existing directory (or a link to one in the tree,
                // which a path follows) is one less to make: one that lists.
                // Why anything else does not is the listing's answer.
                int32_t listed = -EEXIST;
                auto probe = service->DirListFiles(made, [&](const IFileListResult& result) {
                    listed = result.header.status;
                });
                if (!probe.isOk()) {
                    return transportFailure(probe);
                }
                status = listed == -EFBIG ? 0 : listed;
            }
            if (status != 0) {
                return refused(made, status);
            }
        }
        parent = made;
    }
    if (mOptions.json && !emit("{\"path\":" + jsonString(parent) + "}\n")) {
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
        return managerFailure(ret);
    }
    std::string output = mOptions.json ? "[" : "";
    for (const auto& [instance, pid] : instances) {
        const std::string fq = std::string(INerix::descriptor) + "/" + instance;
        if (mOptions.json) {
            output += (output.size() > 1 ? "," : "");
            output += "{\"fqName\":" + jsonString(fq) + ",\"instance\":" + jsonString(instance) +
                      ",\"pid\":" + std::to_string(pid) + "}";
        } else {
            output += instanceLine(INerix::descriptor, instance, pid);
        }
    }
    if (mOptions.json) {
        output += "]\n";
    }
    return emit(output) ? kExitOk : kExitFailed;
}

// Having the service object does not prove that the service answers, so a ping call is made on it.
// The transport is read off the object: a remote one is a running service, a local one is the
// implementation loaded into this process.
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

// Gives two lower-case digits for each of the 32 bytes, 64 characters in all. %02x keeps the
// leading zero, so 10 becomes 0a; the buffer holds two digits and the ending null byte.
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

// A method of INerix or of the base interface, as describe shows it.
struct MethodInfo {
    uint32_t code;
    const char* interface;
    const char* name;
    std::vector<const char*> arguments;
    std::vector<const char*> results;
    bool oneway;
};

constexpr char kBaseDescriptor[] = "android.hidl.base@1.0::IBase";

// The methods in the order of their codes: INerix's own, then the base
// interface's, with the types of INerix.hal and of the base interface.
const std::vector<MethodInfo> kMethods = [] {
    namespace base = ::android::hidl::base::V1_0;
    namespace nerix = ::vendor::zelkor::hardware::nerix::V1_0;
    const char* const own = INerix::descriptor;
    return std::vector<MethodInfo>{
            {nerix::kTransactDirListFiles,
             own,
             "DirListFiles",
             {"string path"},
             {"IFileListResult result"},
             false},
            {nerix::kTransactNerixWriteFile,
             own,
             "NerixWriteFile",
             {"string arg1", "string arg2", "string arg3", "uint32_t arg4", "uint8_t arg5"},
             {"int32_t result"},
             false},
            {nerix::kTransactNerixReadFile,
             own,
             "NerixReadFile",
             {"string arg1", "string arg2"},
             {"IReadResult result"},
             false},
            {nerix::kTransactEraseFileOrDirectory,
             own,
             "EraseFileOrDirectory",
             {"string arg1", "string arg2"},
             {"int32_t result"},
             false},
            {base::kTransactInterfaceChain,
             kBaseDescriptor,
             "interfaceChain",
             {},
             {"vec<string> descriptors"},
             false},
            {base::kTransactDebug,
             kBaseDescriptor,
             "debug",
             {"handle fd", "vec<string> options"},
             {},
             false},
            {base::kTransactInterfaceDescriptor,
             kBaseDescriptor,
             "interfaceDescriptor",
             {},
             {"string descriptor"},
             false},
            {base::kTransactGetHashChain,
             kBaseDescriptor,
             "getHashChain",
             {},
             {"vec<uint8_t[32]> hashchain"},
             false},
            {base::kTransactSetHALInstrumentation,
             kBaseDescriptor,
             "setHALInstrumentation",
             {},
             {},
             false},
            {base::kTransactPing, kBaseDescriptor, "ping", {}, {}, false},
            {base::kTransactGetDebugInfo,
             kBaseDescriptor,
             "getDebugInfo",
             {},
             {"DebugInfo info"},
             false},
            {base::kTransactNotifySyspropsChanged,
             kBaseDescriptor,
             "notifySyspropsChanged",
             {},
             {},
             true},
    };
}();

// "0x00000002 NerixWriteFile(string arg1, ...) generates (int32_t result)",
// as the interface definition spells a method.
std::string methodSignature(const MethodInfo& method) {
    const auto list = [](const std::vector<const char*>& items) {
        std::string out;
        for (const char* item : items) {
            out += (out.empty() ? "" : ", ") + std::string(item);
        }
        return out;
    };
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", method.code);
    return std::string(code) + " " + (method.oneway ? "oneway " : "") + method.name + "(" +
           list(method.arguments) + ")" +
           (method.results.empty() ? "" : " generates (" + list(method.results) + ")");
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
    // Through binder the service manager knows the serving pid whether or
    // not the service shares it; in-process it is this process.
    std::optional<int32_t> pid = getpid();
    if (service->isRemote()) {
        // A manager that does not answer knows of no pid.
        (void)registeredPid(&pid).isOk();
    }
    if (!pid || *pid < 0) {
        pid = info.pid >= 0 ? std::optional<int32_t>(info.pid) : std::nullopt;
    }
    std::string output;
    if (mOptions.json) {
        const auto array = [](const auto& items, const auto& item) {
            std::string out = "[";
            for (const auto& one : items) {
                out += (out.size() > 1 ? "," : "") + item(one);
            }
            return out + "]";
        };
        const auto string = [](const std::string& text) { return jsonString(text); };
        const auto words = [&](const std::vector<const char*>& list) {
            return array(list, [](const char* word) { return jsonString(word); });
        };
        output = "{\"instance\":" + jsonString(fqName()) +
                 ",\"transport\":" + jsonString(transport) +
                 ",\"descriptor\":" + jsonString(descriptor) +
                 ",\"interfaceChain\":" + array(chain, string) +
                 ",\"hashChain\":" + array(hashes, string) + ",\"methods\":" +
                 array(kMethods,
                       [&](const MethodInfo& method) {
                           return "{\"code\":" + std::to_string(method.code) +
                                  ",\"name\":" + jsonString(method.name) +
                                  ",\"interface\":" + jsonString(method.interface) +
                                  ",\"arguments\":" + words(method.arguments) +
                                  ",\"results\":" + words(method.results) + "}";
                       }) +
                 ",\"pid\":" + std::to_string(pid.value_or(-1)) +
                 ",\"architecture\":" + jsonString(arch) + "}\n";
    } else {
        output = "instance      " + fqName() + "\ntransport     " + transport + "\ndescriptor    " +
                 descriptor + "\n";
        // The two chains run side by side: each interface with its hash.
        for (size_t i = 0; i < std::max(chain.size(), hashes.size()); ++i) {
            output += "interface     " + (i < chain.size() ? chain[i] : "?") + "\n" +
                      "hash          " + (i < hashes.size() ? hashes[i] : "?") + "\n";
        }
        for (const MethodInfo& method : kMethods) {
            output += "method        " + methodSignature(method) + "\n";
        }
        output += "pid           " + (pid ? std::to_string(*pid) : std::string("?")) +
                  "\narchitecture  " + arch + "\n";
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
        const int err = errno;
        return fail(kExitFailed, "dump: cannot make a pipe: " + errnoText(err), errnoName(err));
    }
    android::base::unique_fd readEnd(ends[0]);
    android::base::unique_fd writeEnd(ends[1]);
    const std::unique_ptr<native_handle_t, int (*)(native_handle_t*)> handle(
            native_handle_create(1, 0), native_handle_delete);
    if (handle == nullptr) {
        return fail(kExitFailed, "dump: cannot make a native handle", "ENOMEM");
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
        return fail(kExitTransport,
                    "dump: service " + fqName() + " kept the descriptor open; output cut " +
                            secondsText(kDumpDrain.count() * 1000) +
                            " after its debug call returned",
                    "ETIMEDOUT");
    }
    return kExitOk;
}

// What `watch` prints, one line per event, from the runtime's threads:
// registrations and departures of instances, and the service manager's
// deaths and restarts. After a restart the runtime asks the new service
// manager for the notifications again, which tells the instances it has by
// then as already registered: those and later ones are "again" when they
// were registered as the last service manager died, never "before the
// watch".
class WatchLog {
  public:
    explicit WatchLog(bool json) : mJson(json) {}

    void registered(const std::string& fqName, const std::string& instance, bool preexisting) {
        std::lock_guard<std::mutex> guard(mLock);
        const bool before = preexisting && !mRestarted;
        const bool again = mBeforeRestart.erase(fqName) != 0;
        mRegistered.insert(fqName);
        printLocked(mJson ? "{\"event\":\"registered\",\"fqName\":" + jsonString(fqName) +
                                    ",\"instance\":" + jsonString(instance) +
                                    ",\"preexisting\":" + (before ? "true" : "false") +
                                    ",\"again\":" + (again ? "true" : "false") + "}"
                          : "registered " + escapeName(fqName) +
                                    (before  ? " (before the watch)"
                                     : again ? " (again)"
                                             : ""));
    }

    void departed(const std::string& fqName, const std::string& instance) {
        std::lock_guard<std::mutex> guard(mLock);
        mRegistered.erase(fqName);
        printLocked(mJson ? "{\"event\":\"dropped\",\"fqName\":" + jsonString(fqName) +
                                    ",\"instance\":" + jsonString(instance) + "}"
                          : "dropped " + escapeName(fqName));
    }

    void managerDied() {
        std::lock_guard<std::mutex> guard(mLock);
        mBeforeRestart.insert(mRegistered.begin(), mRegistered.end());
        mRegistered.clear();
        printLocked(mJson ? "{\"event\":\"managerDied\"}" : "service manager died");
    }

    void managerRestarted() {
        std::lock_guard<std::mutex> guard(mLock);
        mRestarted = true;
        printLocked(mJson ? "{\"event\":\"managerRestarted\"}" : "service manager restarted");
    }

    // The errno of a failed write to standard output, or 0.
    int writeError() {
        // The main thread asks while registrations may still be coming in, hence the lock.
        std::lock_guard<std::mutex> guard(mLock);
        return mFailed ? mError : 0;
    }

  private:
    void printLocked(const std::string& line) {
        if (!mFailed &&
            (std::fputs((line + "\n").c_str(), stdout) < 0 || std::fflush(stdout) != 0)) {
            mFailed = true;
            mError = errno;
            // Wakes the main thread, which waits for a stop signal.
            kill(getpid(), SIGTERM);
        }
    }

    const bool mJson;
    std::mutex mLock;
    bool mRestarted = false;
    std::set<std::string> mRegistered;
    // Registered when the service manager last died, and not seen since.
    std::set<std::string> mBeforeRestart;
    bool mFailed = false;
    int mError = 0;
};

// Hands the notifications of registrations and departures to the log.
class WatchNotification : public IServiceNotification {
  public:
    explicit WatchNotification(std::shared_ptr<WatchLog> log) : mLog(std::move(log)) {}

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        mLog->registered(qualified(fqName, name), std::string(name.c_str(), name.size()),
                         preexisting);
        return ::android::hardware::Void();
    }
    Return<void> onDeparture(const hidl_string& fqName, const hidl_string& name) override {
        mLog->departed(qualified(fqName, name), std::string(name.c_str(), name.size()));
        return ::android::hardware::Void();
    }

  private:
    // "<descriptor>/<instance>".
    static std::string qualified(const hidl_string& fqName, const hidl_string& name) {
        return std::string(fqName.c_str(), fqName.size()) + "/" +
               std::string(name.c_str(), name.size());
    }

    const std::shared_ptr<WatchLog> mLog;
};

// Hands the service manager's deaths and restarts to the log.
class WatchRestarts : public ::android::hardware::details::ServiceManagerRestartListener {
  public:
    explicit WatchRestarts(std::shared_ptr<WatchLog> log) : mLog(std::move(log)) {}
    void onServiceManagerDied() override { mLog->managerDied(); }
    void onServiceManagerRestarted() override { mLog->managerRestarted(); }

  private:
    const std::shared_ptr<WatchLog> mLog;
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
    auto log = std::make_shared<WatchLog>(mOptions.json);
    ::android::hardware::details::addServiceManagerRestartListener(new WatchRestarts(log));
    auto registered =
            manager->registerForNotifications(INerix::descriptor, "", new WatchNotification(log));
    if (!registered.isOk() &&
        registered.getStatus().transactionError() == ::android::PERMISSION_DENIED) {
        // The manager let us in, but the notifications need an endpoint of
        // ours, which another user's shared directory has no room for.
        return fail(kExitTransport,
                    "watch: this user cannot be notified in another user's runtime directory "
                    "(only its owner serves there) (PERMISSION_DENIED)",
                    "EPERM");
    }
    if (!registered.isOk()) {
        return managerFailure(registered);
    }
    if (!registered) {
        return fail(kExitTransport,
                    "the service manager refused to notify registrations of " +
                            std::string(INerix::descriptor),
                    "EACCES");
    }
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    if (int err = log->writeError(); err != 0) {
        return fail(kExitFailed, "cannot write standard output: " + errnoText(err), errnoName(err));
    }
    return kExitOk;
}

int Client::run() {
    namespace details = ::android::hardware::details;
    if (const std::string why = details::tooFewDescriptorsReason(); !why.empty()) {
        return fail(kExitTransport, why, "EMFILE");
    }
    if (mOptions.timeoutMs) {
        mTimeoutMillis = *mOptions.timeoutMs;
        mTimeoutSetting = "--timeout";
    } else if (details::callTimeoutMillis() > 0) {
        mTimeoutMillis = details::callTimeoutMillis();
        mTimeoutSetting = "NERIX_CALL_TIMEOUT_MS";
    }
    narrowCallTimeout();
    static const std::pair<std::string_view, int (Client::*)()> kRunners[] = {
            {"ls", &Client::ls},       {"put", &Client::put},
            {"cat", &Client::cat},     {"rm", &Client::rm},
            {"mkdir", &Client::mkdir}, {"services", &Client::services},
            {"ping", &Client::ping},   {"describe", &Client::describe},
            {"dump", &Client::dump},   {"watch", &Client::watch},
    };
    for (const auto& [name, runner] : kRunners) {
        if (name == mOptions.command->name) {
            return (this->*runner)();
        }
    }
    // "help" is answered before a client is made.
    return kExitUsage;
}

// An empty name means the general help. An unknown one can only come from help COMMAND, since
// --help passes a name already found in the table; it ends with status 2.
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

// The order matters: command may be null with --help or --version, so both are answered before
// anything that needs it. When both are given, help wins.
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
    if (const int status = nerix::tools::captureTools(argc, argv); status >= 0) {
        return status;
    }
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
        // Standard output is closed: the message goes to standard error only.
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

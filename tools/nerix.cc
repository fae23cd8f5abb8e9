// nerix: command-line client of the INerix file service.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Status.h>
#include <nerix/impl/Nerix.h>
#include <utils/StrongPointer.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <android-base/unique_fd.h>

#include "format.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::nerix::tools::errnoName;
using ::nerix::tools::errnoText;
using ::nerix::tools::joinPath;
using ::nerix::tools::jsonString;
using ::nerix::tools::modeString;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
using ::vendor::zelkor::hardware::nerix::V1_0::implementation::Nerix;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the service refused the operation (an errno)
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitTransport = 3;  // no service, or the call did not get through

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
        "  help [COMMAND]        show this help, or the help of COMMAND\n"
        "\n"
        "DIR is relative to the root the service serves; \"\" and / are the root.\n"
        "\n"
        "Options (before or after the command):\n"
        "  --instance NAME   instance to call (default: default)\n"
        "  --passthrough     load the implementation into this process instead of\n"
        "                    calling a running service; needs --root\n"
        "  --root DIR        directory the in-process implementation serves\n"
        "  --json            machine-readable output (JSON) on standard output\n"
        "  --help            show help (of the command, when one is given)\n"
        "\n"
        "The instance is looked up once, without waiting: a missing service fails\n"
        "at once.\n"
        "\n"
        "Exit status: 0 success, 1 the service refused the operation (the message\n"
        "names the errno), 2 usage error, 3 no service or the call failed on the\n"
        "way (for example the service died).\n";

struct CommandInfo {
    const char* name;
    size_t minArgs;
    size_t maxArgs;
    const char* help;
};

const CommandInfo kCommands[] = {
        {"ls", 0, 1,
         "Usage: nerix ls [DIR]\n"
         "Lists DIR (default: the root), sorted by name: type and permissions,\n"
         "size in bytes, modification time (local), name.\n"
         "With --json: an array of {\"name\", \"size\", \"mode\", \"mtime\"}; mode is the\n"
         "st_mode number, mtime seconds since the epoch.\n"},
        {"put", 2, 3,
         "Usage: nerix put [--mode OCTAL] [--append] DIR NAME [FILE]\n"
         "Writes the bytes of FILE (default: standard input) to DIR/NAME in one call.\n"
         "The file is replaced atomically, or appended to with --append.\n"
         "  --mode OCTAL  permissions of a file the call creates (default 0644);\n"
         "                an existing file keeps its own\n"
         "  --append      append instead of replacing (creates a missing file)\n"
         "With --json: {\"path\", \"size\"}.\n"},
        {"cat", 2, 2,
         "Usage: nerix cat DIR NAME\n"
         "Writes the content of DIR/NAME, unchanged, to standard output (also with\n"
         "--json).\n"},
        {"rm", 2, 2,
         "Usage: nerix rm DIR NAME\n"
         "Erases DIR/NAME: a file, a symlink (not its target) or a directory with\n"
         "everything below it. The root itself cannot be erased.\n"
         "With --json: {\"path\"}.\n"},
        {"services", 0, 0,
         "Usage: nerix services\n"
         "Lists the INerix instances registered with the service manager and the\n"
         "pid serving each (? when the service manager does not know it).\n"
         "With --json: an array of {\"instance\", \"name\", \"pid\"}.\n"},
        {"ping", 0, 0,
         "Usage: nerix ping\n"
         "Checks that the instance answers and says how it is reached (binder or\n"
         "passthrough).\n"
         "With --json: {\"instance\", \"transport\"}.\n"},
        {"help", 0, 1,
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
    bool help = false;
    std::optional<uint32_t> mode;
    bool append = false;
    const CommandInfo* command = nullptr;
    std::vector<std::string> args;
};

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

    std::string fqName() const { return std::string(INerix::descriptor) + "/" + mOptions.instance; }
    // The service, or null after reporting why there is none.
    sp<INerix> connect();
    // Reports a call that did not get through; always kExitTransport.
    int transportFailure(const ::android::hardware::details::return_status& ret);
    // Reports a refused operation on `what`: status is a negative errno.
    int refused(const std::string& what, int32_t status);
    int fail(int exitCode, const std::string& message, const char* errnoLabel = nullptr);

    const Options& mOptions;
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

Options parseCommandLine(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            positional.push_back(arg);
            continue;
        }
        const auto value = [&]() -> std::string {
            if (i + 1 == argc) {
                usageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--instance") {
            options.instance = value();
            if (options.instance.empty()) {
                usageError("--instance needs a non-empty name");
            }
        } else if (arg == "--passthrough") {
            options.passthrough = true;
        } else if (arg == "--root") {
            options.root = value();
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help") {
            options.help = true;
        } else if (arg == "--mode") {
            const std::string text = value();
            options.mode = parseMode(text);
            if (!options.mode) {
                usageError("--mode wants octal permission bits up to 0777, not '" + text + "'");
            }
        } else if (arg == "--append") {
            options.append = true;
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
    if (options.help) {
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
    if ((options.mode || options.append) && std::string_view(command.name) != "put") {
        usageError("--mode and --append belong to put");
    }
    if (options.passthrough && !options.root) {
        usageError("--passthrough needs --root DIR");
    }
    if (options.root && !options.passthrough) {
        usageError("--root is for --passthrough");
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

void printJson(const std::string& json) {
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
}

int Client::fail(int exitCode, const std::string& message, const char* errnoLabel) {
    std::fprintf(stderr, "nerix: %s\n", message.c_str());
    if (mOptions.json) {
        std::string json = "{\"error\":" + jsonString(message);
        if (errnoLabel != nullptr) {
            json += ",\"errno\":" + jsonString(errnoLabel);
        }
        printJson(json + "}");
    }
    return exitCode;
}

int Client::transportFailure(const ::android::hardware::details::return_status& ret) {
    if (ret.isDeadObject()) {
        return fail(kExitTransport, "service died during the call (DEAD_OBJECT)");
    }
    return fail(kExitTransport, "call failed: " + ret.description());
}

int Client::refused(const std::string& what, int32_t status) {
    const std::string command = mOptions.command->name;
    if (status > 0) {
        return fail(kExitFailed,
                    command + " " + what + ": unexpected result " + std::to_string(status));
    }
    const std::string name = errnoName(-status);
    return fail(kExitFailed, command + " " + what + ": " + errnoText(-status), name.c_str());
}

sp<INerix> Client::connect() {
    namespace details = ::android::hardware::details;
    if (mOptions.passthrough) {
        setenv("NERIX_ROOT", mOptions.root->c_str(), 1);
        if (getenv("NERIX_PASSTHROUGH_PATH") == nullptr) {
            details::setPassthroughSearchPath(programDirectory() + "/../lib");
        }
        details::setPassthroughAllowed(true);
    }
    sp<INerix> service = INerix::tryGetService(mOptions.instance);
    if (service == nullptr) {
        if (mOptions.passthrough) {
            fail(kExitTransport, "cannot load the implementation for " + fqName() +
                                         " with --root " + *mOptions.root +
                                         " (see the log line above)");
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
                output += "{\"name\":" +
                          jsonString(std::string_view(file.name.c_str(), file.name.size())) +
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
                      std::string(file.name.c_str(), file.name.size()) + "\n";
        }
    });
    if (!ret.isOk()) {
        return transportFailure(ret);
    }
    if (status != 0) {
        return refused(dir.empty() ? "/" : dir, status);
    }
    std::fputs(output.c_str(), stdout);
    return kExitOk;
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
    if (mOptions.json) {
        printJson("{\"path\":" + jsonString(path) + ",\"size\":" + std::to_string(data.size()) +
                  "}");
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
    if (mOptions.json) {
        printJson("{\"path\":" + jsonString(path) + "}");
    }
    return kExitOk;
}

int Client::services() {
    sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr || !manager->isRemote()) {
        return fail(kExitTransport,
                    "no service manager is running (is nerix-servicemanager "
                    "running?)");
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
            output += fq + " pid " + pidText + "\n";
        }
    }
    if (mOptions.json) {
        output += "]\n";
    }
    std::fputs(output.c_str(), stdout);
    return kExitOk;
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
    if (mOptions.json) {
        printJson("{\"instance\":" + jsonString(fqName()) +
                  ",\"transport\":" + jsonString(transport) + "}");
    } else {
        std::printf("%s answers (%s)\n", fqName().c_str(), transport);
    }
    return kExitOk;
}

int Client::run() {
    const std::string_view name = mOptions.command->name;
    if (name == "ls") {
        return ls();
    }
    if (name == "put") {
        return put();
    }
    if (name == "cat") {
        return cat();
    }
    if (name == "rm") {
        return rm();
    }
    if (name == "services") {
        return services();
    }
    return ping();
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

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseCommandLine(argc, argv);
    if (options.help) {
        return showHelp(options.command != nullptr ? options.command->name : "");
    }
    if (std::string_view(options.command->name) == "help") {
        return showHelp(options.args.empty() ? "" : options.args[0]);
    }
    const int status = Client(options).run();
    std::fflush(stdout);
    return status;
}

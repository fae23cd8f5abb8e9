#pragma once

// Runs the real programs for the end-to-end tests: child processes with
// captured output and bounded waits, and a per-test stack of service manager,
// service and client sharing one runtime directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nerix::e2e {

// How long a single program run or a readiness wait may take before the test
// gives up on it (generous: sanitizer builds are slow).
constexpr std::chrono::seconds kRunTimeout{60};
constexpr std::chrono::seconds kReadyTimeout{30};

// The environment of this process without any NERIX_* setting, plus
// `overrides` ("NAME=value").
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& overrides);

// Who a child runs as (for a test running as root): exactly these uid, gid
// and supplementary groups.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A running child. Its standard input comes from `stdinPath`, its output
// goes to the two files (opened as this process's user), and it runs as
// `identity` when one is given, else as this process's user. A child still
// running when the object goes is killed (SIGKILL) and reaped.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& stdinPath, const std::string& stdoutPath,
            const std::string& stderrPath, const std::optional<Identity>& identity = std::nullopt);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // 0 when it could not be started (see startError()).
    pid_t pid() const { return mPid; }
    int startError() const { return mStartError; }
    bool running();
    // The exit code, or -signal for a child killed by a signal; nullopt when
    // it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // What the child wrote so far.
    std::string stdoutText() const;
    std::string stderrText() const;

  private:
    pid_t mPid = 0;
    int mStartError = 0;
    std::optional<int> mStatus;
    std::string mStdoutPath;
    std::string mStderrPath;
};

struct Result {
    // Exit code, -signal, or nullopt when the run was cut off at the timeout.
    std::optional<int> status;
    std::string out;
    std::string err;
};
std::ostream& operator<<(std::ostream& stream, const Result& result);

// Waits (at most `timeout`) until `marker` appears in what `process` wrote to
// either stream; fails early when it ends first.
::testing::AssertionResult awaitOutput(Process& process, const std::string& marker,
                                       std::chrono::seconds timeout = kReadyTimeout);

// Runs a program to its end (at most kRunTimeout), feeding it `input`, as
// `identity` when given. `scratch` is a directory for the captured streams.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& scratch, const std::string& input = std::string(),
           const std::optional<Identity>& identity = std::nullopt);

// `argv` run with `limit` as its soft and hard RLIMIT_NOFILE, set before it
// starts (through prlimit, which execs it: the same process); nullopt:
// `argv` as it is.
std::vector<std::string> withDescriptorLimit(std::optional<unsigned> limit,
                                             std::vector<std::string> argv);

// One test's service manager, services and client calls. Every program gets
// NERIX_RUNTIME_DIR=<base>/run and TZ=UTC.
class Stack {
  public:
    explicit Stack(std::string base);
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack();

    std::vector<std::string> env() const;
    // Adds "NAME=value" to the environment of every program started from now on.
    void addEnvironment(const std::string& entry) { mExtraEnv.push_back(entry); }
    // Every program started from now on runs as `identity` (nullopt: as
    // this process's user).
    void setIdentity(std::optional<Identity> identity) { mIdentity = std::move(identity); }
    // Every program started from now on runs with `limit` as its
    // descriptor limit (withDescriptorLimit); nullopt: with this process's.
    void limitDescriptors(std::optional<unsigned> limit) { mDescriptorLimit = limit; }

    // Starts nerix-servicemanager and waits until its socket takes
    // connections.
    ::testing::AssertionResult startServiceManager();
    // Starts the service program on `root` and waits until it says it is
    // registered (kServiceReady).
    ::testing::AssertionResult startService(const std::string& root,
                                            const std::string& instance = "default");
    // Starts the program `argv` as a service and waits until `marker`
    // appears in its output.
    ::testing::AssertionResult startServiceProgram(const std::vector<std::string>& argv,
                                                   const std::string& marker);
    // The last service started.
    Process& service() { return *mServices.back(); }
    Process& serviceManager() { return *mServiceManager; }

    // Runs the nerix client with `args`.
    Result nerix(const std::vector<std::string>& args, const std::string& input = std::string());
    // Starts the nerix client with `args` and returns at once; its standard
    // output goes to `stdoutPath`, or to a file of its own when empty.
    std::unique_ptr<Process> startNerix(const std::vector<std::string>& args,
                                        const std::string& stdoutPath = std::string());
    // Runs the service program with `args` to its end.
    Result serviceProgram(const std::vector<std::string>& args);

    const std::string& runtimeDir() const { return mRuntimeDir; }

  private:
    std::string scratch(const std::string& name);

    std::string mBase;
    std::string mRuntimeDir;
    std::vector<std::string> mExtraEnv;
    std::optional<Identity> mIdentity;
    std::optional<unsigned> mDescriptorLimit;
    int mCounter = 0;
    std::unique_ptr<Process> mServiceManager;
    std::vector<std::unique_ptr<Process>> mServices;
};

// What the service program logs once it is registered. The runtime's own
// debug line on starting to serve comes before the registration and must
// not pass for it.
extern const char* const kServiceReady;

// Paths of the programs under test.
extern const char* const kServiceManagerProgram;
extern const char* const kServiceProgram;
extern const char* const kClientProgram;
extern const char* const kExampleClientProgram;
extern const char* const kExampleServerProgram;
// Answers every call from its arguments alone; an argument "sleep:<ms>:..."
// holds the answer back (tests/reliability/echo.h). Says "ready <pid>".
extern const char* const kEchoServiceProgram;
// Calls such a service from many threads and checks every answer
// (tests/reliability/client.cc); exits 0 when all were right.
extern const char* const kLoadClientProgram;
// `ENDPOINT connections N` holds N connections to the process listening on
// ENDPOINT and says "holding ..." (tests/reliability/hostile.cc).
extern const char* const kHostileProgram;

}  // namespace nerix::e2e

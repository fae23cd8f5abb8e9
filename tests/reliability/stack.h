#pragma once

// One reliability test's processes: a service manager, reliability services
// (service.cc) and clients (client.cc), all in a runtime directory of the
// test's own, with every wait bounded.

#include <gtest/gtest.h>
#include <nerix/testing/sandbox.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "resources.h"

namespace nerix::reliability {

// Sanitizer builds run the same tests with fewer calls, by about what they
// cost: a call takes some three times longer under the address sanitizer and
// six to seven times longer under the thread sanitizer (measured on this
// load), and those builds run the fuzzers and the whole suite besides. The
// dev build makes the full count.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kSanitizerSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSanitizerSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t kSanitizerSlowdown = 8;
#elif __has_feature(address_sanitizer)
constexpr uint64_t kSanitizerSlowdown = 4;
#else
constexpr uint64_t kSanitizerSlowdown = 1;
#endif
#else
constexpr uint64_t kSanitizerSlowdown = 1;
#endif

constexpr uint64_t scaled(uint64_t calls) {
    return calls / kSanitizerSlowdown;
}

// Bounds of the waits: generous, so only a hang or a lost event reaches them.
constexpr std::chrono::seconds kStartBound{30};
constexpr std::chrono::seconds kEventBound{60};
constexpr std::chrono::seconds kRunBound{240};

class Stack {
  public:
    Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    const std::string& runtimeDir() const { return mRuntimeDir; }
    // The environment of every program: this test's runtime directory and
    // lookups that wait at most `serviceWaitMs` for a registration.
    std::vector<std::string> env(int serviceWaitMs = 10000) const;

    // Starts nerix-servicemanager and waits until its socket takes
    // connections.
    ::testing::AssertionResult startServiceManager();
    e2e::Process& serviceManager() { return *mManagers.back(); }

    // Starts a reliability service and waits for its "ready".
    ::testing::AssertionResult startService(const std::string& instance,
                                            const std::vector<std::string>& extraArgs = {});
    e2e::Process& service() { return *mServices.back(); }

    // Starts a reliability client with `args` (see client.cc).
    e2e::Process& startClient(const std::vector<std::string>& args, int serviceWaitMs = 10000);
    // Starts a hostile peer of the service's endpoint (see hostile.cc).
    e2e::Process& startHostile(const std::vector<std::string>& args);
    // The socket file of the one process besides the service manager that
    // listens in the runtime directory (the service, before any client has
    // exported an object); empty when there is not exactly one.
    std::string soleEndpoint() const;

    // Waits until `process` has written `text` to its standard output.
    ::testing::AssertionResult awaitOutput(e2e::Process& process, const std::string& text,
                                           std::chrono::milliseconds bound = kEventBound);
    // Waits for `process` to end with `status` (an exit code, or -signal).
    ::testing::AssertionResult awaitExit(e2e::Process& process, int status,
                                         std::chrono::milliseconds bound = kRunBound);
    // Waits until a service started by startService() holds the descriptors
    // of `expected` again, and no more threads than `expected` with every
    // binder thread its server may make as calls come (its configured
    // threads and the reserve, see SocketServer.h) running: a service's
    // threads never depend on its connections.
    ::testing::AssertionResult awaitResources(pid_t pid, const Resources& expected,
                                              std::chrono::milliseconds bound = kEventBound);

  private:
    e2e::Process* start(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env,
                        std::vector<std::unique_ptr<e2e::Process>>* into);

    nerix::testing::Sandbox mSandbox;
    std::string mRuntimeDir;
    int mCounter = 0;
    std::vector<std::unique_ptr<e2e::Process>> mServices;
    std::vector<std::unique_ptr<e2e::Process>> mClients;
    std::vector<std::unique_ptr<e2e::Process>> mHostiles;
    std::vector<std::unique_ptr<e2e::Process>> mManagers;
};

// What a process wrote, for failure messages.
std::string outputOf(const e2e::Process& process);

}  // namespace nerix::reliability

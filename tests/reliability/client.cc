// nerix_reliability_client --instance NAME --id N --threads T --calls C
//                          [--slow-every K] [--until-dead --after-calls A]
//
// T threads make C calls each on the INerix instance NAME: the four methods
// in turn, with arguments unique to the call (client N, thread, call) and
// payloads of varying size, each reply checked against echo.h. Every K-th
// call asks the service to take 50 ms (not after a restart). Prints
// "loading" once every thread has had its first answer, then one
// "result ..." line. Exits 0 when every call was answered correctly and,
// afterwards, the process has the threads it had before the load (within
// kThreadExitBound) and at most T - 1 more descriptors (the connection pool may keep one idle
// connection per caller that ran at once).
//
// --until-dead: the calls go on until the service dies. The first failure of
// each thread and the 20 calls it makes after it must all be DEAD_OBJECT,
// each within kDeadCallBound; both death recipients linked to the proxy must
// be told exactly once. Then prints "dead", looks the service up again until
// a restarted one answers (within kReturnBound) and makes A checked calls
// per thread on it.

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <unistd.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo.h"
#include "resources.h"

namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::UNKNOWN_ERROR;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
using Clock = std::chrono::steady_clock;
namespace rel = ::nerix::reliability;

// A call to a dead service must fail at once; this is only the bound past
// which it counts as hanging.
constexpr std::chrono::seconds kDeadCallBound{5};
constexpr std::chrono::seconds kDeathBound{10};
// A joined thread is still listed in /proc until the kernel has finished its
// exit, which on a loaded machine can take a moment after join returned.
constexpr std::chrono::seconds kThreadExitBound{5};
constexpr std::chrono::seconds kReturnBound{60};
// How long the load may go on before the service is expected to have died.
constexpr std::chrono::seconds kLoadBound{120};
constexpr int kCallsAfterDeath = 20;

struct Options {
    std::string instance;
    unsigned id = 0;
    size_t threads = 0;
    uint64_t calls = 0;
    uint64_t slowEvery = 0;
    bool untilDead = false;
    uint64_t afterCalls = 0;
};

std::mutex gOutputLock;
std::atomic<bool> gFailed{false};

void say(const char* format, ...) {
    std::lock_guard<std::mutex> guard(gOutputLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void failure(const char* format, ...) {
    gFailed = true;
    std::lock_guard<std::mutex> guard(gOutputLock);
    va_list args;
    va_start(args, format);
    std::fputs("reliability client: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

enum class Outcome { kOk, kMismatch, kFailed };
struct CallResult {
    Outcome outcome;
    status_t error;  // the transport error of a failed call
};

CallResult failedWith(const Status& status) {
    status_t err = status.transactionError();
    return {Outcome::kFailed, err != OK ? err : UNKNOWN_ERROR};
}

// A call with a result callback: the callback runs exactly when the call
// succeeds, with the expected result.
template <typename Ret>
CallResult judge(const Ret& ret, int called, bool good) {
    if (!ret.isOk()) {
        return called == 0 ? failedWith(ret.getStatus()) : CallResult{Outcome::kMismatch, OK};
    }
    return called == 1 && good ? CallResult{Outcome::kOk, OK} : CallResult{Outcome::kMismatch, OK};
}

// Call `i` of the caller named `tag`.
CallResult callOnce(INerix& service, const std::string& tag, uint64_t i, bool slow) {
    const std::string prefix = slow ? "sleep:50:" : "";
    const std::string payload(i * 37 % 3000, static_cast<char>('a' + i % 26));
    const std::string index = std::to_string(i);
    int called = 0;
    bool good = false;
    switch (i % 4) {
        case 0: {
            const std::string path = prefix + "/dir/" + tag + "/" + index + payload.substr(0, 64);
            const rel::Listing expected = rel::expectedListing(path);
            auto ret = service.DirListFiles(path, [&](const IFileListResult& result) {
                ++called;
                good = rel::matches(result, expected);
            });
            return judge(ret, called, good);
        }
        case 1: {
            const std::string arg1 = prefix + tag;
            const uint32_t arg4 = static_cast<uint32_t>(i);
            const uint8_t arg5 = static_cast<uint8_t>(i);
            auto ret = service.NerixWriteFile(arg1, index, payload, arg4, arg5);
            if (!ret.isOk()) {
                return failedWith(ret.getStatus());
            }
            const bool same = static_cast<int32_t>(ret) ==
                              rel::expectedWrite(arg1, index, payload, arg4, arg5);
            return {same ? Outcome::kOk : Outcome::kMismatch, OK};
        }
        case 2: {
            const std::string arg1 = prefix + tag + "/" + index;
            const rel::Read expected = rel::expectedRead(arg1, payload);
            auto ret = service.NerixReadFile(arg1, payload, [&](const IReadResult& result) {
                ++called;
                good = rel::matches(result, expected);
            });
            return judge(ret, called, good);
        }
        default: {
            const std::string arg1 = prefix + tag;
            auto ret = service.EraseFileOrDirectory(arg1, index + payload.substr(0, 100));
            if (!ret.isOk()) {
                return failedWith(ret.getStatus());
            }
            const bool same = static_cast<int32_t>(ret) ==
                              rel::expectedErase(arg1, index + payload.substr(0, 100));
            return {same ? Outcome::kOk : Outcome::kMismatch, OK};
        }
    }
}

struct Counts {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> mismatched{0};
    std::atomic<uint64_t> failed{0};
};

// Runs `body(thread)` on `threads` threads and waits for them all.
template <typename Body>
void onThreads(size_t threads, const Body& body) {
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t) {
        running.emplace_back(body, t);
    }
    for (std::thread& thread : running) {
        thread.join();
    }
}

void count(Counts* counts, const CallResult& result, const std::string& tag, uint64_t i) {
    switch (result.outcome) {
        case Outcome::kOk:
            ++counts->ok;
            break;
        case Outcome::kMismatch:
            ++counts->mismatched;
            failure("%s call %llu: the reply does not match the call", tag.c_str(),
                    static_cast<unsigned long long>(i));
            break;
        case Outcome::kFailed:
            ++counts->failed;
            failure("%s call %llu failed: %s", tag.c_str(), static_cast<unsigned long long>(i),
                    ::android::statusToString(result.error).c_str());
            break;
    }
}

// C checked calls on each of T threads; "loading" once all of them had an
// answer.
void load(const sp<INerix>& service, const Options& options, const std::string& phase,
          uint64_t calls, uint64_t slowEvery, Counts* counts) {
    std::atomic<size_t> started{0};
    onThreads(options.threads, [&](size_t t) {
        const std::string tag = phase + std::to_string(options.id) + "." + std::to_string(t);
        for (uint64_t i = 0; i < calls; ++i) {
            const bool slow = slowEvery != 0 && i % slowEvery == 0;
            count(counts, callOnce(*service, tag, i, slow), tag, i);
            if (i == 0 && ++started == options.threads) {
                say("loading\n");
            }
        }
    });
}

class CountingRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override { ++mTold; }
    int told() const { return mTold; }

  private:
    std::atomic<int> mTold{0};
};

bool waitUntil(Clock::duration bound, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Calls until the service dies, then checks how the death shows.
void untilDead(const sp<INerix>& service, const Options& options, Counts* counts) {
    sp<CountingRecipient> recipients[] = {new CountingRecipient, new CountingRecipient};
    for (uint64_t cookie = 0; cookie < 2; ++cookie) {
        auto linked = service->linkToDeath(recipients[cookie], cookie);
        if (!linked.isOk() || !linked) {
            failure("linkToDeath refused");
        }
    }
    std::atomic<size_t> started{0};
    std::atomic<uint64_t> dead{0};
    onThreads(options.threads, [&](size_t t) {
        const std::string tag = "d" + std::to_string(options.id) + "." + std::to_string(t);
        const auto deadline = Clock::now() + kLoadBound;
        uint64_t i = 0;
        for (;; ++i) {
            if (Clock::now() >= deadline) {
                failure("%s: the service never died", tag.c_str());
                return;
            }
            const bool slow = options.slowEvery != 0 && i % options.slowEvery == 0;
            CallResult result = callOnce(*service, tag, i, slow);
            if (i == 0 && ++started == options.threads) {
                say("loading\n");
            }
            if (result.outcome != Outcome::kFailed) {
                count(counts, result, tag, i);
                continue;
            }
            if (result.error != DEAD_OBJECT) {
                count(counts, result, tag, i);
                return;
            }
            break;
        }
        ++dead;
        for (int k = 1; k <= kCallsAfterDeath; ++k) {
            const auto start = Clock::now();
            CallResult result = callOnce(*service, tag, i + k, false);
            if (Clock::now() - start > kDeadCallBound) {
                failure("%s: a call to the dead service took over %lld s", tag.c_str(),
                        static_cast<long long>(kDeadCallBound.count()));
            }
            if (result.outcome != Outcome::kFailed || result.error != DEAD_OBJECT) {
                failure("%s: call %d after the death did not fail with DEAD_OBJECT", tag.c_str(),
                        k);
            }
        }
    });
    if (dead != options.threads) {
        failure("%llu of %zu threads saw the death", static_cast<unsigned long long>(dead.load()),
                options.threads);
    }
    if (!waitUntil(kDeathBound, [&] { return recipients[0]->told() && recipients[1]->told(); })) {
        failure("the death recipients were not told within %lld s",
                static_cast<long long>(kDeathBound.count()));
    }
    // A second notice would come right after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& recipient : recipients) {
        if (recipient->told() != 1) {
            failure("a death recipient was told %d times", recipient->told());
        }
    }
    say("dead\n");
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--until-dead") {
            options->untilDead = true;
            continue;
        }
        const char* v = value();
        if (v == nullptr) {
            return false;
        }
        if (arg == "--instance") {
            options->instance = v;
        } else if (arg == "--id") {
            options->id = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--threads") {
            options->threads = std::strtoul(v, nullptr, 10);
        } else if (arg == "--calls") {
            options->calls = std::strtoull(v, nullptr, 10);
        } else if (arg == "--slow-every") {
            options->slowEvery = std::strtoull(v, nullptr, 10);
        } else if (arg == "--after-calls") {
            options->afterCalls = std::strtoull(v, nullptr, 10);
        } else {
            return false;
        }
    }
    return !options->instance.empty() && options->threads != 0 &&
           (options->calls != 0 || options->untilDead);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: nerix_reliability_client --instance NAME --id N --threads T "
                     "--calls C [--slow-every K] [--until-dead --after-calls A]\n");
        return 2;
    }
    sp<INerix> service = INerix::getService(options.instance);
    if (service == nullptr) {
        failure("%s is not registered", options.instance.c_str());
        return 1;
    }
    // One call of each method first: what the runtime sets up once (the
    // peer, its death watcher, a connection) is there before counting.
    Counts warmup;
    for (uint64_t i = 0; i < 4; ++i) {
        count(&warmup, callOnce(*service, "w" + std::to_string(options.id), i, false), "warm-up",
              i);
    }
    const rel::Resources before = rel::resourcesOf(getpid());

    Counts counts;
    if (!options.untilDead) {
        load(service, options, "c", options.calls, options.slowEvery, &counts);
        rel::Resources after;
        waitUntil(kThreadExitBound, [&] {
            after = rel::resourcesOf(getpid());
            return after.threads == before.threads;
        });
        say("result ok=%llu mismatched=%llu failed=%llu fds=%zu->%zu threads=%zu->%zu\n",
            static_cast<unsigned long long>(counts.ok.load()),
            static_cast<unsigned long long>(counts.mismatched.load()),
            static_cast<unsigned long long>(counts.failed.load()), before.fds, after.fds,
            before.threads, after.threads);
        if (counts.ok != options.calls * options.threads) {
            failure("%llu of %llu calls answered correctly",
                    static_cast<unsigned long long>(counts.ok.load()),
                    static_cast<unsigned long long>(options.calls * options.threads));
        }
        if (after.threads != before.threads) {
            failure("threads: %zu before the load, %zu after; now:\n%s", before.threads,
                    after.threads, rel::threadsOf(getpid()).c_str());
        }
        if (after.fds > before.fds + options.threads - 1) {
            failure("descriptors: %zu before the load, %zu after", before.fds, after.fds);
        }
        return gFailed ? 1 : 0;
    }

    untilDead(service, options, &counts);
    sp<INerix> restarted;
    if (!waitUntil(kReturnBound, [&] {
            restarted = INerix::getService(options.instance);
            if (restarted == nullptr) {
                return false;
            }
            auto pinged = restarted->ping();
            return pinged.isOk();
        })) {
        failure("no restarted service answered within %lld s",
                static_cast<long long>(kReturnBound.count()));
        return 1;
    }
    Counts after;
    load(restarted, options, "r", options.afterCalls, 0, &after);
    say("result ok=%llu mismatched=%llu failed=%llu restarted_ok=%llu\n",
        static_cast<unsigned long long>(counts.ok.load()),
        static_cast<unsigned long long>(counts.mismatched.load()),
        static_cast<unsigned long long>(counts.failed.load()),
        static_cast<unsigned long long>(after.ok.load()));
    if (after.ok != options.afterCalls * options.threads) {
        failure("%llu of %llu calls to the restarted service answered correctly",
                static_cast<unsigned long long>(after.ok.load()),
                static_cast<unsigned long long>(options.afterCalls * options.threads));
    }
    return gFailed ? 1 : 0;
}

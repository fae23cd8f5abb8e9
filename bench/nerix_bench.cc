// Every call path of INerix against the limit the machine allows, measured in
// one run: a direct call on the implementation for the in-process paths, a
// raw Unix-socket ping-pong of the same bytes for the cross-process ones.
// Google Benchmark's report goes to stderr; the summary tables (markdown) go
// to stdout.

#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BpHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/BsNerix.h>

#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Capture.h>
#include <hwbinder/ProcessState.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackTransport.h"
#include "bench/bench_nerix.h"
#include "bench/callgrind.h"
#include "bench/counters.h"
#include "bench/peer.h"
#include "bench/stats.h"
#include "socket/SharedRegion.h"

namespace nerix::bench {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::vendor::zelkor::hardware::nerix::V1_0::BnHwNerix;
using ::vendor::zelkor::hardware::nerix::V1_0::BpHwNerix;
using ::vendor::zelkor::hardware::nerix::V1_0::BsNerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IFileListResult;
using ::vendor::zelkor::hardware::nerix::V1_0::INerix;
using ::vendor::zelkor::hardware::nerix::V1_0::IReadResult;
using ::vendor::zelkor::hardware::nerix::V1_0::kMaxFileSize;
namespace hidl_details = ::android::hardware::details;

constexpr char kPackageWithVersion[] = "vendor.zelkor.hardware.nerix@1.0";
constexpr size_t kClientThreads = 8;

// ---------------------------------------------------------------- the cases

struct Arguments {
    hidl_string listSmall{kListSmallPath};
    hidl_string listLarge{kListLargePath};
    hidl_string readSmall{kReadSmallPath};
    hidl_string readLarge{kReadLargePath};
    hidl_string readMode{kReadMode};
    hidl_string writePath{kWritePath};
    hidl_string writeMode{kWriteMode};
    hidl_string writeData{kWriteData};
    hidl_string erasePath{kErasePath};
    hidl_string eraseMode{kEraseMode};
};

const Arguments& arguments() {
    static const Arguments instance;
    return instance;
}

bool listFiles(INerix& nerix, const hidl_string& path, size_t expected) {
    size_t entries = SIZE_MAX;
    Return<void> ret = nerix.DirListFiles(
            path, [&entries](const IFileListResult& list) { entries = list.files.size(); });
    return ret.isOk() && entries == expected;
}

bool readFile(INerix& nerix, const hidl_string& path, size_t expected) {
    size_t bytes = SIZE_MAX;
    Return<void> ret = nerix.NerixReadFile(
            path, arguments().readMode, [&bytes](const IReadResult& r) { bytes = r.data.size(); });
    return ret.isOk() && bytes == expected;
}

bool listSmall(INerix& nerix) {
    return listFiles(nerix, arguments().listSmall, kListSmallEntries);
}

bool listLarge(INerix& nerix) {
    return listFiles(nerix, arguments().listLarge, kListLargeEntries);
}

bool writeFile(INerix& nerix) {
    const Arguments& a = arguments();
    Return<int32_t> ret = nerix.NerixWriteFile(a.writePath, a.writeMode, a.writeData, 0644, 1);
    return ret.isOk() && static_cast<int32_t>(ret) == static_cast<int32_t>(a.writeData.size());
}

bool readSmall(INerix& nerix) {
    return readFile(nerix, arguments().readSmall, kReadSmallBytes);
}

bool readLarge(INerix& nerix) {
    return readFile(nerix, arguments().readLarge, largestReadPayload());
}

bool erase(INerix& nerix) {
    const Arguments& a = arguments();
    Return<int32_t> ret = nerix.EraseFileOrDirectory(a.erasePath, a.eraseMode);
    return ret.isOk() && static_cast<int32_t>(ret) == 0;
}

// The payloads of the sweep by size: 64 B to the largest content a write
// carries.
constexpr size_t kSweepPayloads[] = {64, 1024, 4096, 16384, 65536, 262144, kMaxFileSize};

// The sweep's writes, one function for each payload, as the cases' calls are.
template <size_t I>
bool writeSized(INerix& nerix) {
    static const hidl_string data(std::string(kSweepPayloads[I], 'x'));
    const Arguments& a = arguments();
    Return<int32_t> ret = nerix.NerixWriteFile(a.writePath, a.writeMode, data, 0644, 1);
    return ret.isOk() && static_cast<int32_t>(ret) == static_cast<int32_t>(data.size());
}
template <size_t... I>
constexpr std::array<bool (*)(INerix&), sizeof...(I)> sizedWrites(std::index_sequence<I...>) {
    return {writeSized<I>...};
}
constexpr auto kSizedWrites = sizedWrites(std::make_index_sequence<std::size(kSweepPayloads)>());

struct Case {
    std::string name;
    bool (*call)(INerix&);
    // Bytes one call moves each way, measured on the remote path: on the
    // client's socket and through its connection's shared region.
    uint64_t requestBytes = 0;
    uint64_t replyBytes = 0;
    // Whether the remote call's bodies went through the shared region.
    bool region = false;
    // Its raw ping-pong peers' sockets, one for each client thread calling.
    std::vector<int> rawFds{};
};

constexpr size_t kCaseCount = 6;

std::vector<Case> makeCases() {
    return {
            {"DirListFiles, 3 entries", listSmall},
            {"DirListFiles, 1000 entries", listLarge},
            {"NerixWriteFile", writeFile},
            {"NerixReadFile, 4 KiB", readSmall},
            {"NerixReadFile, " + std::to_string(largestReadPayload()) + " B", readLarge},
            {"EraseFileOrDirectory", erase},
    };
}

// ---------------------------------------------------------------- the paths

enum class Path {
    kDirect,
    kPassthrough,
    kPassthroughTraced,
    kLoopback,
    kRemote,
    kRemoteThreads,
    kRaw,
    kRawThreads,
};
constexpr Path kPaths[] = {Path::kDirect,        Path::kPassthrough, Path::kPassthroughTraced,
                           Path::kLoopback,      Path::kRaw,         Path::kRemote,
                           Path::kRemoteThreads, Path::kRawThreads};
constexpr size_t kPathCount = std::size(kPaths);

const char* pathName(Path path) {
    switch (path) {
        case Path::kDirect:
            return "direct";
        case Path::kPassthrough:
            return "passthrough";
        case Path::kPassthroughTraced:
            return "passthrough_traced";
        case Path::kLoopback:
            return "loopback";
        case Path::kRemote:
            return "remote";
        case Path::kRemoteThreads:
            return "remote_8threads";
        case Path::kRaw:
            return "raw_pingpong";
        case Path::kRawThreads:
            return "raw_pingpong_8pairs";
    }
    return "";
}

// Calls timed together as one sample: the in-process paths take a few
// nanoseconds, far below what one clock reading resolves (a reading takes
// about 30 ns here and moves in steps of 10 ns, so a difference of two
// 64-call samples moved in steps of 0.16 ns per call; with 256, 0.04 ns).
size_t callsPerSample(Path path) {
    switch (path) {
        case Path::kDirect:
        case Path::kPassthrough:
            return 256;
        case Path::kPassthroughTraced:
            return 8;
        default:
            return 1;
    }
}

// Samples of a path taken in a row before its partner's (below) are: a few
// remote calls back to back, so that the caches hold what a steady stream of
// calls keeps in them, yet close enough in time to the ping-pong's.
size_t samplesPerTurn(Path path) {
    return path == Path::kRemote ? 16 : 1;
}

// What one benchmark run measured; the last run of a benchmark (the one
// Google Benchmark reports) is the one kept.
struct Measurement {
    std::mutex lock;
    std::vector<int64_t> samples;
    uint64_t calls = 0;
    uint64_t callerAllocations = 0;
    uint64_t processAllocations = 0;
    double wallSeconds = 0;
    bool failed = false;

    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        samples.clear();
        calls = 0;
        callerAllocations = 0;
        processAllocations = 0;
        wallSeconds = 0;
        failed = false;
    }
};

// What calls of a path cost besides time, per call: counted over a stretch of
// calls after a few that warm up connections and buffers. The counts do not
// depend on the machine's load, so a regression shows in them even when the
// timings are noisy. "Client" is this process (for the in-process paths the
// calling thread and any thread serving it); "server" is the benchmark
// server process, for the remote path only.
struct PerCall {
    double instructions = 0;  // negative: the machine has no counter
    double syscalls = 0;
    double allocations = 0;
};

struct CallCounts {
    PerCall client;
    PerCall server;
    bool hasServer = false;
    bool valid = false;
    // The profile parts that hold the counted calls (bench/counters.h).
    uint64_t clientProfilePart = 0;
    uint64_t serverProfilePart = 0;
};

// The points of the pictures in BENCHMARKS.md: NerixWriteFile by payload
// through the passthrough (against the direct call), the remote path and its
// ping-pong; and calls per second of the remote path and of the ping-pongs
// by client threads, on the tables' NerixWriteFile.
struct PayloadPoint {
    size_t bytes = 0;
    Case c;
    Measurement passthrough;
    Measurement direct;
    Measurement remote;
    Measurement raw;
};
struct ThreadPoint {
    size_t threads = 0;
    Measurement remote;
    Measurement raw;
};
constexpr size_t kSweepThreads[] = {1, 2, 4, kClientThreads};

// Calls per second of a remote small call without a capture and with one
// attached to the benchmark server, one right after the other. With one
// thread each is paired with its raw ping-pong, as the remote path is.
struct CapturePoint {
    size_t caseIndex = 0;
    Path path = Path::kRemote;  // or kRemoteThreads
    Measurement without;
    Measurement with;
    Measurement rawWithout;
    Measurement rawWith;
    ::android::hardware::CaptureCounts records;  // of the last run with the capture
    bool attachFailed = false;
};
constexpr const char* kCapturedCases[] = {"NerixWriteFile", "DirListFiles, 3 entries"};

struct World {
    std::vector<Case> cases;
    sp<BenchNerix> impl;
    sp<INerix> passthrough;
    sp<INerix> tracedPassthrough;
    sp<BnHwNerix> loopbackStub;
    sp<INerix> loopback;
    PeerProcess server;
    sp<INerix> remote;
    // Per case, one ping-pong peer for each client thread of the threaded
    // path; the single-thread ping-pong uses the first.
    std::vector<std::vector<std::unique_ptr<PeerProcess>>> rawPeers;
    Measurement measurements[kPathCount][kCaseCount];
    std::deque<PayloadPoint> payloadSweep;
    std::deque<ThreadPoint> threadSweep;
    std::deque<CapturePoint> captureSweep;
    CallCounts counts[kPathCount][kCaseCount];
    // From --profiles: instructions per call from callgrind.
    bool profiled = false;
    std::vector<ProfiledCase> profiles;
};

World* gWorld = nullptr;

// The case whose calls per second the thread sweep draws: the smallest
// call, where the runtime's own work weighs most.
const Case& threadSweepCase(const World& world) {
    return *std::find_if(world.cases.begin(), world.cases.end(),
                         [](const Case& c) { return c.call == writeFile; });
}

INerix* targetOf(Path path) {
    switch (path) {
        case Path::kDirect:
            return gWorld->impl.get();
        case Path::kPassthrough:
            return gWorld->passthrough.get();
        case Path::kPassthroughTraced:
            return gWorld->tracedPassthrough.get();
        case Path::kLoopback:
            return gWorld->loopback.get();
        case Path::kRemote:
        case Path::kRemoteThreads:
            return gWorld->remote.get();
        case Path::kRaw:
        case Path::kRawThreads:
            return nullptr;
    }
    return nullptr;
}

using Clock = std::chrono::steady_clock;

int64_t nanosBetween(Clock::time_point begin, Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
}

// The limit of a path that is measured in the same iterations as the path
// itself, alternating with it, so that both see the same load on the
// machine: the direct call for the passthrough wrapper, the raw ping-pong for
// the remote call. Other paths have none (the path itself).
Path partnerOf(Path path) {
    switch (path) {
        case Path::kPassthrough:
            return Path::kDirect;
        case Path::kRemote:
            return Path::kRaw;
        default:
            return path;
    }
}

// Makes the calls of one path for one case.
class Caller {
  public:
    // `thread`: which of a threaded path's threads makes the calls.
    Caller(Path path, const Case& c, size_t thread = 0) : mCase(c), mTarget(targetOf(path)) {
        if (mTarget == nullptr) {
            mRawFd = c.rawFds[thread];
            mRawRequest.assign(c.requestBytes, 'q');
            mRawReply.resize(c.replyBytes);
        }
    }

    // One call; false when it failed.
    bool call() {
        if (mTarget != nullptr) {
            return mCase.call(*mTarget);
        }
        return sendExactly(mRawFd, mRawRequest.data(), mRawRequest.size()) &&
               receiveExactly(mRawFd, mRawReply.data(), mRawReply.size());
    }

  private:
    const Case& mCase;
    INerix* const mTarget;
    int mRawFd = -1;
    std::vector<char> mRawRequest;
    std::vector<char> mRawReply;
};

// ---------------------------------------------------------------- counts

constexpr Path kCountedPaths[] = {Path::kDirect, Path::kPassthrough, Path::kLoopback, Path::kRaw,
                                  Path::kRemote};
constexpr size_t kWarmUpCalls = 8;
constexpr size_t kDefaultCountedCalls = 1000;

PerCall perCall(const ProcessCounts& before, const ProcessCounts& after, size_t calls) {
    const double n = static_cast<double>(calls);
    PerCall p;
    p.instructions = before.instructions == kNoInstructions || after.instructions == kNoInstructions
                             ? -1
                             : static_cast<double>(after.instructions - before.instructions) / n;
    p.syscalls = static_cast<double>(after.syscalls - before.syscalls) / n;
    p.allocations = static_cast<double>(after.allocations - before.allocations) / n;
    return p;
}

CallCounts countCalls(Path path, size_t caseIndex, size_t calls) {
    Caller caller(path, gWorld->cases[caseIndex]);
    CallCounts counts;
    bool ok = true;
    for (size_t i = 0; i < kWarmUpCalls; ++i) {
        ok &= caller.call();
    }
    counts.hasServer = path == Path::kRemote;
    const int serverFd = gWorld->server.fd();
    ProcessCounts serverBefore;
    ProcessCounts serverAfter;
    if (counts.hasServer) {
        ok &= askCounts(serverFd, &serverBefore);
    }
    const ProcessCounts before = processCounts();
    for (size_t i = 0; i < calls; ++i) {
        ok &= caller.call();
    }
    const ProcessCounts after = processCounts();
    if (counts.hasServer) {
        ok &= askCounts(serverFd, &serverAfter);
        counts.server = perCall(serverBefore, serverAfter, calls);
        counts.serverProfilePart = serverAfter.profileMarks;
    }
    counts.client = perCall(before, after, calls);
    counts.clientProfilePart = after.profileMarks;
    counts.valid = ok;
    return counts;
}

// What one thread measured of one path in one run.
struct ThreadRun {
    std::vector<int64_t> samples;
    uint64_t callerAllocations = 0;
    uint64_t processAllocations = 0;
};

void record(Measurement& m, const ThreadRun& run, uint64_t calls, double wall, bool ok) {
    std::lock_guard<std::mutex> guard(m.lock);
    m.samples.insert(m.samples.end(), run.samples.begin(), run.samples.end());
    m.calls += calls;
    m.callerAllocations += run.callerAllocations;
    m.processAllocations += run.processAllocations;
    m.wallSeconds = std::max(m.wallSeconds, wall);
    m.failed |= !ok;
}

// Times `turn` samples of `batch` calls each. A path and its partner share
// this one copy of the timing loop, so that their samples differ only in the
// calls, not also in where each one's loop falls in the code (its cache lines
// and branch-predictor entries).
__attribute__((noinline)) void timeTurn(Caller& caller, size_t turn, size_t batch,
                                        std::vector<int64_t>* samples, bool* ok) {
    bool allOk = true;
    for (size_t sample = 0; sample < turn; ++sample) {
        const Clock::time_point begin = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            allOk &= caller.call();
        }
        samples->push_back(nanosBetween(begin, Clock::now()));
    }
    *ok &= allOk;
}

// Times samples of callsPerSample(path) calls, samplesPerTurn(path) in a
// row; with a partner, the turns of the two alternate in pairs, the path
// first in one iteration and the partner first in the next, so that what
// the first turn after a switch pays (caches and predictors set up by the
// other) falls on both alike.
// Into `m`, and the partner's samples into `pm`.
void runMeasured(benchmark::State& state, Path path, const Case& c, Measurement& m,
                 Measurement& pm) {
    const Path partner = partnerOf(path);
    const bool paired = partner != path;
    if (state.thread_index() == 0) {
        m.reset();
        if (paired) {
            pm.reset();
        }
    }
    const size_t batch = callsPerSample(path);
    const size_t turn = samplesPerTurn(path);
    Caller caller(path, c, static_cast<size_t>(state.thread_index()));
    Caller partnerCaller(partner, c);
    ThreadRun run;
    ThreadRun partnerRun;
    run.samples.reserve(static_cast<size_t>(state.max_iterations) * turn);
    partnerRun.samples.reserve(paired ? static_cast<size_t>(state.max_iterations) * turn : 0);
    if (path == Path::kPassthroughTraced) {
        atrace_set_enabled_tags(ATRACE_TAG_HAL);
    }

    bool ok = true;
    const uint64_t callerBefore = threadAllocations();
    const uint64_t processBefore = processAllocations();
    const Clock::time_point started = Clock::now();
    bool partnerFirst = false;
    for (auto _ : state) {
        if (!paired) {
            timeTurn(caller, turn, batch, &run.samples, &ok);
            continue;
        }
        if (!partnerFirst) {
            timeTurn(caller, turn, batch, &run.samples, &ok);
        }
        const uint64_t partnerBefore = threadAllocations();
        timeTurn(partnerCaller, turn, batch, &partnerRun.samples, &ok);
        partnerRun.callerAllocations += threadAllocations() - partnerBefore;
        if (partnerFirst) {
            timeTurn(caller, turn, batch, &run.samples, &ok);
        }
        partnerFirst = !partnerFirst;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // The partners (a direct call, a raw ping-pong) allocate on this thread
    // only, so everything else is the path's.
    partnerRun.processAllocations = partnerRun.callerAllocations;
    run.callerAllocations = threadAllocations() - callerBefore - partnerRun.callerAllocations;
    run.processAllocations = processAllocations() - processBefore - partnerRun.processAllocations;

    if (path == Path::kPassthroughTraced) {
        atrace_set_enabled_tags(0);
    }
    if (!ok) {
        state.SkipWithError("a call failed");
    }
    const uint64_t calls = state.iterations() * turn * batch;
    state.SetItemsProcessed(static_cast<int64_t>(calls));
    record(m, run, calls, wall, ok);
    if (paired) {
        record(pm, partnerRun, calls, wall, ok);
    }
}

void runBenchmark(benchmark::State& state, Path path, size_t caseIndex) {
    runMeasured(state, path, gWorld->cases[caseIndex],
                gWorld->measurements[static_cast<size_t>(path)][caseIndex],
                gWorld->measurements[static_cast<size_t>(partnerOf(path))][caseIndex]);
}

// The passthrough against the direct call, every case in each iteration: a
// sample of each case's passthrough and one of its direct call, in turn, the
// passthrough first in one iteration and the direct call first in the next.
// On a shared virtual machine the speed of this code changes by up to 1.45
// times for spells of a second or more, at the same clock rate (what the host
// runs beside the benchmark's thread is the likely cause), and slows the
// passthrough's extra instructions more than the direct call: measured one
// case after the other, each case took the speed of its spell, and the worst
// case was the one that ran in a slow one. In turn, every case sees the same
// spells.
void runPassthroughRotation(benchmark::State& state) {
    const size_t n = gWorld->cases.size();
    std::vector<std::unique_ptr<Caller>> passthrough;
    std::vector<std::unique_ptr<Caller>> direct;
    std::vector<ThreadRun> runs(n);
    std::vector<ThreadRun> directRuns(n);
    for (size_t i = 0; i < n; ++i) {
        gWorld->measurements[static_cast<size_t>(Path::kPassthrough)][i].reset();
        gWorld->measurements[static_cast<size_t>(Path::kDirect)][i].reset();
        passthrough.push_back(std::make_unique<Caller>(Path::kPassthrough, gWorld->cases[i]));
        direct.push_back(std::make_unique<Caller>(Path::kDirect, gWorld->cases[i]));
        runs[i].samples.reserve(static_cast<size_t>(state.max_iterations));
        directRuns[i].samples.reserve(static_cast<size_t>(state.max_iterations));
    }
    const size_t batch = callsPerSample(Path::kPassthrough);
    auto timed = [batch](Caller& caller, ThreadRun& run, bool* ok) {
        const uint64_t thread = threadAllocations();
        const uint64_t process = processAllocations();
        timeTurn(caller, 1, batch, &run.samples, ok);
        run.callerAllocations += threadAllocations() - thread;
        run.processAllocations += processAllocations() - process;
    };
    bool ok = true;
    bool directFirst = false;
    const Clock::time_point started = Clock::now();
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            if (directFirst) {
                timed(*direct[i], directRuns[i], &ok);
            }
            timed(*passthrough[i], runs[i], &ok);
            if (!directFirst) {
                timed(*direct[i], directRuns[i], &ok);
            }
        }
        directFirst = !directFirst;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    if (!ok) {
        state.SkipWithError("a call failed");
    }
    const uint64_t calls = state.iterations() * batch;
    state.SetItemsProcessed(static_cast<int64_t>(calls * n));
    for (size_t i = 0; i < n; ++i) {
        record(gWorld->measurements[static_cast<size_t>(Path::kPassthrough)][i], runs[i], calls,
               wall, ok);
        record(gWorld->measurements[static_cast<size_t>(Path::kDirect)][i], directRuns[i], calls,
               wall, ok);
    }
}

// ---------------------------------------------------------------- setup

// A directory for the socket transport's endpoints, removed at exit.
class RuntimeDir {
  public:
    RuntimeDir() {
        char name[] = "/tmp/nerix-bench-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            mPath = name;
            setenv("NERIX_RUNTIME_DIR", mPath.c_str(), 1);
            setenv("NERIX_SERVICEMANAGER_SOCKET", (mPath + "/servicemanager.sock").c_str(), 1);
        }
    }
    ~RuntimeDir() {
        if (!mPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    bool ok() const { return !mPath.empty(); }

  private:
    std::string mPath;
};

// The instrumentation callback of the traced passthrough benchmark.
void instrumentationCallback(hidl_details::InstrumentationEvent, const char*, const char*,
                             const char*, const char*, std::vector<void*>* args) {
    benchmark::DoNotOptimize(args->data());
}

bool startServer(World& world) {
    if (!world.server.start(NERIX_BENCH_SERVER, {"serve"})) {
        return false;
    }
    ::android::status_t served = -1;
    if (!receiveExactly(world.server.fd(), &served, sizeof(served)) || served != OK) {
        std::fprintf(stderr, "the benchmark server did not start (%d)\n", served);
        return false;
    }
    world.remote = new BpHwNerix(ProcessState::self()->getContextObject());
    return true;
}

// The bytes of one remote call of `c` (after one call that opens the
// connection), and `peers` ping-pong peers moving the same bytes.
bool measureWire(World& world, Case& c, size_t peers) {
    if (!c.call(*world.remote)) {
        std::fprintf(stderr, "%s: remote call failed\n", c.name.c_str());
        return false;
    }
    // A large body over the socket makes the connection offer a region on
    // its next call: the call measured is the one after that.
    c.call(*world.remote);
    const uint64_t sent = threadBytesSent();
    const uint64_t received = threadBytesReceived();
    const hidl_details::RegionTraffic before = hidl_details::threadRegionTraffic();
    c.call(*world.remote);
    const hidl_details::RegionTraffic after = hidl_details::threadRegionTraffic();
    c.region = after.sent != before.sent || after.received != before.received;
    c.requestBytes = threadBytesSent() - sent + (after.sent - before.sent);
    c.replyBytes = threadBytesReceived() - received + (after.received - before.received);
    std::vector<std::unique_ptr<PeerProcess>>& started = world.rawPeers.emplace_back();
    for (size_t t = 0; t < peers; ++t) {
        auto& peer = started.emplace_back(std::make_unique<PeerProcess>());
        if (!peer->start(NERIX_BENCH_SERVER, {"pingpong", std::to_string(c.requestBytes),
                                              std::to_string(c.replyBytes)})) {
            return false;
        }
        c.rawFds.push_back(peer->fd());
    }
    return true;
}

// The sweeps' writes, each measured on the wire with one ping-pong peer, and
// their thread counts.
bool setUpSweeps(World& world) {
    for (size_t i = 0; i < kSizedWrites.size(); ++i) {
        PayloadPoint& p = world.payloadSweep.emplace_back();
        p.bytes = kSweepPayloads[i];
        p.c.name = "NerixWriteFile, " + std::to_string(p.bytes) + " B";
        p.c.call = kSizedWrites[i];
        if (!p.c.call(*world.impl) || !measureWire(world, p.c, 1)) {
            return false;
        }
    }
    for (size_t threads : kSweepThreads) {
        world.threadSweep.emplace_back().threads = threads;
    }
    for (const char* name : kCapturedCases) {
        const auto c = std::find_if(world.cases.begin(), world.cases.end(),
                                    [name](const Case& k) { return k.name == name; });
        for (Path path : {Path::kRemote, Path::kRemoteThreads}) {
            CapturePoint& p = world.captureSweep.emplace_back();
            p.caseIndex = static_cast<size_t>(c - world.cases.begin());
            p.path = path;
        }
    }
    return true;
}

// Runs `p`'s path with a capture attached to the benchmark server for the
// whole run (thread 0 attaches it before the threads start their calls and
// detaches it once they are done).
void runCaptured(benchmark::State& state, CapturePoint& p) {
    const int server = gWorld->server.fd();
    if (state.thread_index() == 0) {
        ::android::status_t attached = -1;
        p.attachFailed = !sendExactly(server, &kAttachCapture, 1) ||
                         !receiveExactly(server, &attached, sizeof(attached)) || attached != OK;
    }
    runMeasured(state, p.path, gWorld->cases[p.caseIndex], p.with,
                p.path == Path::kRemote ? p.rawWith : p.with);
    if (state.thread_index() == 0) {
        p.attachFailed |= !sendExactly(server, &kDetachCapture, 1) ||
                          !receiveExactly(server, &p.records, sizeof(p.records));
        if (p.attachFailed) {
            state.SkipWithError("the capture could not be attached");
        }
    }
}

bool setUp(World& world) {
    atrace_set_enabled_tags(0);
    hidl_details::setInstrumentationEnabled(false);
    world.cases = makeCases();
    world.impl = new BenchNerix;
    world.passthrough = new BsNerix(world.impl);

    // The traced wrapper reads the instrumentation settings when it is made.
    hidl_details::setInstrumentationEnabled(true);
    const uint64_t token =
            hidl_details::addInstrumentationCallback(kPackageWithVersion, instrumentationCallback);
    world.tracedPassthrough = new BsNerix(world.impl);
    hidl_details::removeInstrumentationCallback(token);
    hidl_details::setInstrumentationEnabled(false);

    world.loopbackStub = new BnHwNerix(world.impl);
    world.loopback = new BpHwNerix(hidl_details::makeLoopbackProxy(world.loopbackStub));
    for (const Case& c : world.cases) {
        for (INerix* target : {static_cast<INerix*>(world.impl.get()), world.passthrough.get(),
                               world.tracedPassthrough.get(), world.loopback.get()}) {
            if (!c.call(*target)) {
                std::fprintf(stderr, "%s: in-process call failed\n", c.name.c_str());
                return false;
            }
        }
    }
    if (!startServer(world)) {
        return false;
    }
    for (Case& c : world.cases) {
        if (!measureWire(world, c, kClientThreads)) {
            return false;
        }
    }
    return true;
}

// Case by case, so that each path runs next to its limit and a change in the
// machine's load between them stays small.
void registerBenchmarks(World& world) {
    benchmark::RegisterBenchmark("passthrough/every case", runPassthroughRotation)->UseRealTime();
    for (size_t i = 0; i < world.cases.size(); ++i) {
        for (Path path : kPaths) {
            if (path == Path::kDirect || path == Path::kRaw || path == Path::kPassthrough) {
                continue;  // measured with the path they are the limit of, or all cases at once
            }
            const std::string name = std::string(pathName(path)) + "/" + world.cases[i].name;
            benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
                    name.c_str(),
                    [path, i](benchmark::State& state) { runBenchmark(state, path, i); });
            b->UseRealTime();
            // The cross-process paths wait on the scheduler: longer runs
            // steady their medians on a busy machine.
            if (path == Path::kRemote) {
                b->MinTime(2.0);
            }
            if (path == Path::kRemoteThreads || path == Path::kRawThreads) {
                b->Threads(kClientThreads)->MinTime(1.0);
            }
        }
    }
    // The pictures' points, paired as the tables' paths are.
    for (PayloadPoint& p : world.payloadSweep) {
        for (Path path : {Path::kPassthrough, Path::kRemote}) {
            const bool remote = path == Path::kRemote;
            Measurement& m = remote ? p.remote : p.passthrough;
            Measurement& pm = remote ? p.raw : p.direct;
            const std::string name = std::string("sweep/") + pathName(path) + "/" + p.c.name;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [path, &p, &m, &pm](benchmark::State& state) {
                                             runMeasured(state, path, p.c, m, pm);
                                         })
                    ->UseRealTime()
                    ->MinTime(0.5);
        }
    }
    const Case& write = threadSweepCase(world);
    for (ThreadPoint& t : world.threadSweep) {
        for (Path path : {Path::kRemoteThreads, Path::kRawThreads}) {
            Measurement& m = path == Path::kRemoteThreads ? t.remote : t.raw;
            const std::string name = std::string("sweep/") +
                                     (path == Path::kRemoteThreads ? "remote" : "raw_pingpong") +
                                     "_" + std::to_string(t.threads) + "threads/" + write.name;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [path, &write, &m](benchmark::State& state) {
                                             runMeasured(state, path, write, m, m);
                                         })
                    ->UseRealTime()
                    ->Threads(static_cast<int>(t.threads))
                    ->MinTime(0.5);
        }
    }
    for (CapturePoint& p : world.captureSweep) {
        const std::string name =
                std::string(pathName(p.path)) + "/" + world.cases[p.caseIndex].name;
        const int threads = p.path == Path::kRemote ? 1 : static_cast<int>(kClientThreads);
        benchmark::RegisterBenchmark(
                ("capture/without/" + name).c_str(),
                [&p](benchmark::State& state) {
                    runMeasured(state, p.path, gWorld->cases[p.caseIndex], p.without,
                                p.path == Path::kRemote ? p.rawWithout : p.without);
                })
                ->UseRealTime()
                ->Threads(threads)
                ->MinTime(1.0);
        benchmark::RegisterBenchmark(("capture/with/" + name).c_str(),
                                     [&p](benchmark::State& state) { runCaptured(state, p); })
                ->UseRealTime()
                ->Threads(threads)
                ->MinTime(1.0);
    }
}

// ---------------------------------------------------------------- report

struct Figures {
    Latency latency;
    double callsPerSecond = 0;
    double callerAllocationsPerCall = 0;
    double otherAllocationsPerCall = 0;
    bool valid = false;
};

Figures figuresOf(Path path, Measurement& m) {
    std::lock_guard<std::mutex> guard(m.lock);
    Figures f;
    if (m.failed || m.calls == 0) {
        return f;
    }
    const double calls = static_cast<double>(m.calls);
    f.latency = latencyOf(m.samples, callsPerSample(path));
    // Threads overlap: their calls over the wall time. One thread: its calls
    // over the time they took (without the partner's samples in between).
    double busyNanos = 0;
    for (int64_t sample : m.samples) {
        busyNanos += static_cast<double>(sample);
    }
    if (path == Path::kRemoteThreads || path == Path::kRawThreads) {
        f.callsPerSecond = m.wallSeconds > 0 ? calls / m.wallSeconds : 0;
    } else {
        f.callsPerSecond = busyNanos > 0 ? calls / (busyNanos * 1e-9) : 0;
    }
    f.callerAllocationsPerCall = static_cast<double>(m.callerAllocations) / calls;
    f.otherAllocationsPerCall =
            static_cast<double>(m.processAllocations - m.callerAllocations) / calls;
    f.valid = true;
    return f;
}

Figures figuresOf(Path path, size_t caseIndex) {
    return figuresOf(path, gWorld->measurements[static_cast<size_t>(path)][caseIndex]);
}

// What a paired path adds to its partner, per call: the median of the
// differences between each of its samples and the partner's sample taken
// with it, so that the machine's drift between samples cancels out.
double pairedDelta(Path path, size_t caseIndex) {
    const Measurement& m = gWorld->measurements[static_cast<size_t>(path)][caseIndex];
    const Measurement& pm = gWorld->measurements[static_cast<size_t>(partnerOf(path))][caseIndex];
    const size_t n = std::min(m.samples.size(), pm.samples.size());
    std::vector<int64_t> differences(n);
    for (size_t k = 0; k < n; ++k) {
        differences[k] = m.samples[k] - pm.samples[k];
    }
    return latencyOf(std::move(differences), callsPerSample(path)).median;
}

std::string signedNanos(double nanos) {
    return (nanos < 0 ? "-" : "+") + formatNanos(std::abs(nanos));
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string ratio(double value) {
    return fixed(value, 2) + "x";
}

std::string orFailed(const Figures& f, const std::string& text) {
    return f.valid ? text : "failed";
}

const char* verdict(bool met) {
    return met ? "met" : "**not met**";
}

// What a counted in-process path adds to the direct call in instructions
// per call: "+37"; n/a when either is not counted.
double instructionsOf(Path path, size_t caseIndex) {
    const CallCounts& c = gWorld->counts[static_cast<size_t>(path)][caseIndex];
    return c.valid ? c.client.instructions : -1;
}

std::string instructionsOverDirect(Path path, size_t caseIndex) {
    if (std::find(std::begin(kCountedPaths), std::end(kCountedPaths), path) ==
        std::end(kCountedPaths)) {
        return "";
    }
    const double over = instructionsOf(path, caseIndex);
    const double direct = instructionsOf(Path::kDirect, caseIndex);
    if (over < 0 || direct < 0) {
        return "n/a";
    }
    return (over >= direct ? "+" : "-") + fixed(std::abs(over - direct), 0);
}

void printInProcess() {
    std::printf("### In process\n\n");
    std::printf(
            "Per call. \"Other threads\" counts the allocations of any other thread that "
            "serves the call. \"Vs direct\": for the passthrough the median "
            "of the differences between each of its samples and the direct sample taken with "
            "it, for the others the difference of the medians; then the ratio of the "
            "medians. \"Instructions vs direct\": what the path adds to the direct call in "
            "user-space instructions per call, from the Counts table.\n\n");
    std::printf(
            "| Case | Path | Median | p99 | Calls/s | Allocations, caller | Allocations, "
            "other threads | Vs direct | Instructions vs direct |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        const Figures direct = figuresOf(Path::kDirect, i);
        for (Path path :
             {Path::kDirect, Path::kPassthrough, Path::kPassthroughTraced, Path::kLoopback}) {
            const Figures f = figuresOf(path, i);
            std::string versus = "";
            if (path != Path::kDirect && f.valid && direct.valid) {
                const double delta = path == Path::kPassthrough
                                             ? pairedDelta(path, i)
                                             : f.latency.median - direct.latency.median;
                versus = signedNanos(delta) + " (" +
                         ratio(f.latency.median / direct.latency.median) + ")";
            }
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        gWorld->cases[i].name.c_str(), pathName(path),
                        orFailed(f, formatNanos(f.latency.median)).c_str(),
                        orFailed(f, formatNanos(f.latency.p99)).c_str(),
                        orFailed(f, formatRate(f.callsPerSecond)).c_str(),
                        orFailed(f, fixed(f.callerAllocationsPerCall, 2)).c_str(),
                        orFailed(f, fixed(f.otherAllocationsPerCall, 2)).c_str(), versus.c_str(),
                        path == Path::kDirect ? "" : instructionsOverDirect(path, i).c_str());
        }
    }
    std::printf("\n");
}

// Which bodies this run sends through a region.
std::string regionSetting() {
    const size_t threshold = hidl_details::regionThreshold();
    return threshold == SIZE_MAX ? "regions off, NERIX_SHM_THRESHOLD=0"
                                 : "region from " + std::to_string(threshold) + " bytes on";
}

void printCrossProcess() {
    std::printf("### Between processes\n\n");
    std::printf(
            "Request and reply: bytes the client thread sent and received for one call, "
            "measured on its socket and in its connection's shared region; the raw ping-pong "
            "moves exactly these over a socket. Bodies: the path the remote call's bodies "
            "took (%s).\n\n",
            regionSetting().c_str());
    std::printf(
            "| Case | Bodies | Request B | Reply B | Raw median | Remote median | Remote / raw | "
            "Raw "
            "p99 | Remote p99 | Calls/s, 1 thread | Calls/s, %zu threads | Scaling | "
            "Raw scaling, %zu pairs | Allocations, client |\n",
            kClientThreads, kClientThreads);
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        const Case& c = gWorld->cases[i];
        const Figures raw = figuresOf(Path::kRaw, i);
        const Figures one = figuresOf(Path::kRemote, i);
        const Figures many = figuresOf(Path::kRemoteThreads, i);
        const Figures rawMany = figuresOf(Path::kRawThreads, i);
        const bool both = raw.valid && one.valid;
        std::printf("| %s | %s | %llu | %llu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    c.name.c_str(), c.region ? "region" : "socket",
                    static_cast<unsigned long long>(c.requestBytes),
                    static_cast<unsigned long long>(c.replyBytes),
                    orFailed(raw, formatNanos(raw.latency.median)).c_str(),
                    orFailed(one, formatNanos(one.latency.median)).c_str(),
                    both ? ratio(one.latency.median / raw.latency.median).c_str() : "failed",
                    orFailed(raw, formatNanos(raw.latency.p99)).c_str(),
                    orFailed(one, formatNanos(one.latency.p99)).c_str(),
                    orFailed(one, formatRate(one.callsPerSecond)).c_str(),
                    orFailed(many, formatRate(many.callsPerSecond)).c_str(),
                    one.valid && many.valid
                            ? ratio(many.callsPerSecond / one.callsPerSecond).c_str()
                            : "failed",
                    raw.valid && rawMany.valid
                            ? ratio(rawMany.callsPerSecond / raw.callsPerSecond).c_str()
                            : "failed",
                    orFailed(one, fixed(one.callerAllocationsPerCall, 2)).c_str());
    }
    std::printf("\n");
}

std::string countText(double value) {
    return value < 0 ? "n/a" : fixed(value, value >= 100 ? 0 : 2);
}

// Instructions are whole at any size; n/a when not counted.
std::string instructionsText(double value) {
    return value < 0 ? "n/a" : fixed(value, 0);
}

// The range of the counting wrappers' own instructions per call per side that
// the profile left out.
std::string excludedWrappers() {
    double least = std::numeric_limits<double>::max();
    double most = 0;
    for (const ProfiledCase& p : gWorld->profiles) {
        for (const SideInstructions* side : {&p.client, p.hasServer ? &p.server : nullptr}) {
            if (side != nullptr) {
                least = std::min(least, side->wrappers);
                most = std::max(most, side->wrappers);
            }
        }
    }
    if (most == 0) {
        return "none";
    }
    return least == most ? fixed(most, 0) : fixed(least, 0) + " to " + fixed(most, 0);
}

void printCounts() {
    std::printf("### Counts per call\n\n");
    std::printf(
            "Counted over a stretch of calls after a few that warm up (see \"Counts\" in "
            "README.md). Client: this process, with the threads that serve an in-process "
            "call; server: the benchmark server process. System calls: the calls of the counted "
            "wrappers, condition-variable waits and wakes included. ");
    if (gWorld->profiled) {
        std::printf(
                "Instructions: user-space ones from callgrind, in a counting run of this "
                "program before the timed one (each case called 100 and then 300 times; the "
                "difference over 200), without the counting wrappers' own instructions "
                "(%s per call per side here). Callgrind counts each byte that glibc's memcpy "
                "moves with `rep movsb` (its copy for large blocks) as one instruction, so "
                "the large-body figures are mostly their one copy of the body.\n\n",
                excludedWrappers().c_str());
    } else {
        std::printf(
                "Instructions: user-space ones from the CPU's counter, counting wrappers "
                "included; n/a where the machine has none (`scripts/bench` gives them from "
                "callgrind).\n\n");
    }
    std::printf(
            "| Case | Path | Instructions, client | Instructions, server | System calls, client "
            "| System calls, server | Allocations, client | Allocations, server |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        for (Path path : kCountedPaths) {
            const CallCounts& c = gWorld->counts[static_cast<size_t>(path)][i];
            if (!c.valid) {
                std::printf("| %s | %s | failed | failed | failed | failed | failed | failed |\n",
                            gWorld->cases[i].name.c_str(), pathName(path));
                continue;
            }
            auto server = [&c](double value) { return c.hasServer ? countText(value) : ""; };
            auto serverInstructions = [&c](double value) {
                return c.hasServer ? instructionsText(value) : "";
            };
            std::printf(
                    "| %s | %s | %s | %s | %s | %s | %s | %s |\n", gWorld->cases[i].name.c_str(),
                    pathName(path), instructionsText(c.client.instructions).c_str(),
                    serverInstructions(c.server.instructions).c_str(),
                    countText(c.client.syscalls).c_str(), server(c.server.syscalls).c_str(),
                    countText(c.client.allocations).c_str(), server(c.server.allocations).c_str());
        }
    }
    std::printf("\n");
}

struct Target {
    std::string what;
    std::string measured;
    std::string status;
};

// The calls whose payload is small: every case but the 1,000-entry listing
// and the largest read.
bool isSmall(size_t caseIndex) {
    return caseIndex != 1 && caseIndex != 4;
}

// The methods that return their result as a value rather than through a
// callback (NerixWriteFile, EraseFileOrDirectory).
bool isValueForm(size_t caseIndex) {
    return caseIndex == 2 || caseIndex == 5;
}

void printTargets() {
    std::vector<Target> targets;
    const size_t cores = std::thread::hardware_concurrency();
    const std::string invalid = "failed";
    double worstValueDelta = std::numeric_limits<double>::lowest();
    double worstCallbackDelta = std::numeric_limits<double>::lowest();
    // The passthrough's instructions over the direct call's, case by case.
    std::string valueInstructions;
    std::string callbackInstructions;
    double worstPassAllocs = 0;
    double worstLoopback = 0;
    double worstScaling = 1e9;
    // What the machine itself allows: the raw ping-pong on as many socket
    // pairs at once, each with its own peer process.
    double worstRawScaling = 1e9;
    bool valid = true;
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        const Figures direct = figuresOf(Path::kDirect, i);
        const Figures pass = figuresOf(Path::kPassthrough, i);
        const Figures loop = figuresOf(Path::kLoopback, i);
        const Figures one = figuresOf(Path::kRemote, i);
        const Figures many = figuresOf(Path::kRemoteThreads, i);
        const Figures raw = figuresOf(Path::kRaw, i);
        const Figures rawMany = figuresOf(Path::kRawThreads, i);
        valid &= direct.valid && pass.valid && loop.valid && one.valid && many.valid && raw.valid &&
                 rawMany.valid;
        const bool value = isValueForm(i);
        double& worstDelta = value ? worstValueDelta : worstCallbackDelta;
        worstDelta = std::max(worstDelta, pairedDelta(Path::kPassthrough, i));
        const std::string instructions = instructionsOverDirect(Path::kPassthrough, i);
        std::string& range = value ? valueInstructions : callbackInstructions;
        range += (range.empty() ? "" : ", ") + instructions;
        worstPassAllocs = std::max(worstPassAllocs,
                                   pass.callerAllocationsPerCall + pass.otherAllocationsPerCall);
        if (isSmall(i)) {
            worstLoopback = std::max(worstLoopback, loop.latency.median);
        }
        if (raw.callsPerSecond > 0) {
            worstRawScaling =
                    std::min(worstRawScaling, rawMany.callsPerSecond / raw.callsPerSecond);
        }
        if (one.callsPerSecond > 0) {
            worstScaling = std::min(worstScaling, many.callsPerSecond / one.callsPerSecond);
        }
    }
    targets.push_back(
            {"passthrough, tracing and instrumentation off, value forms: at most 3 ns above the "
             "direct call (median of paired differences, worst case)",
             signedNanos(worstValueDelta) + " (instructions " + valueInstructions + ")",
             verdict(worstValueDelta <= 3)});
    targets.push_back(
            {"passthrough, off, callback forms: at most 5 ns above the direct call (median of "
             "paired differences, worst case)",
             signedNanos(worstCallbackDelta) + " (instructions " + callbackInstructions + ")",
             verdict(worstCallbackDelta <= 5)});
    // The begin and end of a section test the tag with one load of the
    // enabled mask (cutils/trace.h), and deliver() tests the flag before it
    // builds anything (interface/internal/instrumentation.h); the
    // allocation count of the passthrough shows that no vector is built.
    targets.push_back(
            {"passthrough, off: no heap allocation per call, so no argument vector (worst case)",
             fixed(worstPassAllocs, 2), verdict(worstPassAllocs == 0)});
    targets.push_back({"loopback, small calls: at most 5 us per call (median, worst case)",
                       formatNanos(worstLoopback), verdict(worstLoopback <= 5000)});
    struct RatioTarget {
        size_t caseIndex;
        double limit;
    };
    for (const RatioTarget& t : {RatioTarget{2, 1.15}, RatioTarget{5, 1.15}, RatioTarget{0, 1.2},
                                 RatioTarget{3, 1.2}, RatioTarget{1, 1.5}, RatioTarget{4, 1.0}}) {
        const Figures raw = figuresOf(Path::kRaw, t.caseIndex);
        const Figures one = figuresOf(Path::kRemote, t.caseIndex);
        const double r = raw.valid && one.valid ? one.latency.median / raw.latency.median : 0;
        targets.push_back({"remote " + gWorld->cases[t.caseIndex].name + ": at most " +
                                   ratio(t.limit) + " the raw ping-pong",
                           r > 0 ? ratio(r) : invalid, r > 0 ? verdict(r <= t.limit) : invalid});
    }
    // What the shared region is for: the large bodies below the socket's copies.
    for (const RatioTarget& t : {RatioTarget{4, 0.5}, RatioTarget{1, 1.0}}) {
        const Figures raw = figuresOf(Path::kRaw, t.caseIndex);
        const Figures one = figuresOf(Path::kRemote, t.caseIndex);
        const double r = raw.valid && one.valid ? one.latency.median / raw.latency.median : 0;
        const Case& c = gWorld->cases[t.caseIndex];
        targets.push_back({"remote " + c.name + ", bodies through the shared region: at most " +
                                   ratio(t.limit) + " the raw ping-pong",
                           r > 0 ? ratio(r) : invalid,
                           !c.region ? "not applicable: bodies through the socket"
                                     : (r > 0 ? verdict(r <= t.limit) : invalid)});
    }

    // Counts: the raw ping-pong makes one send and one receive on each side.
    std::string worstSyscallCase;
    double worstSyscallExcess = std::numeric_limits<double>::lowest();
    std::string worstSyscalls;
    double worstInstructions = 0;
    std::string worstInstructionsCase;
    bool instructionsCounted = true;
    double worstRemoteAllocs = 0;
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        const CallCounts& raw = gWorld->counts[static_cast<size_t>(Path::kRaw)][i];
        const CallCounts& remote = gWorld->counts[static_cast<size_t>(Path::kRemote)][i];
        valid &= raw.valid && remote.valid;
        const double excess =
                std::max(remote.client.syscalls, remote.server.syscalls) - raw.client.syscalls;
        if (excess > worstSyscallExcess) {
            worstSyscallExcess = excess;
            worstSyscalls = gWorld->cases[i].name + ": client " +
                            countText(remote.client.syscalls) + ", server " +
                            countText(remote.server.syscalls) + ", raw " +
                            countText(raw.client.syscalls);
        }
        if (isSmall(i)) {
            instructionsCounted &=
                    remote.client.instructions >= 0 && remote.server.instructions >= 0;
            for (const auto& [side, value] : {std::pair{"client", remote.client.instructions},
                                              std::pair{"server", remote.server.instructions}}) {
                if (value > worstInstructions) {
                    worstInstructions = value;
                    worstInstructionsCase = gWorld->cases[i].name + ", " + side;
                }
            }
        }
        worstRemoteAllocs =
                std::max({worstRemoteAllocs, remote.client.allocations, remote.server.allocations});
    }
    targets.push_back(
            {"every case: the raw ping-pong's system calls per call on each side "
             "(worst case)",
             worstSyscalls, verdict(worstSyscallExcess <= 0)});
    targets.push_back(
            {"remote small calls: at most 2,500 user-space instructions per side per "
             "call (worst case)",
             instructionsCounted
                     ? worstInstructionsCase + ": " + instructionsText(worstInstructions)
                     : "n/a",
             instructionsCounted ? verdict(worstInstructions <= 2500)
                                 : "not counted: no CPU counter and no callgrind profile"});
    targets.push_back({"remote: at most 2 heap allocations per side per call (worst case)",
                       fixed(worstRemoteAllocs, 2), verdict(worstRemoteAllocs <= 2)});
    targets.push_back({std::to_string(kClientThreads) +
                               " client threads: at least 6x the calls per second of one "
                               "(worst case, on 8 or more cores)",
                       ratio(worstScaling) + " (raw ping-pong, " + std::to_string(kClientThreads) +
                               " pairs: " + ratio(worstRawScaling) + ")",
                       cores >= 8 ? verdict(worstScaling >= 6)
                                  : "not applicable: " + std::to_string(cores) + " cores"});

    std::printf("### Targets\n\n");
    std::printf("| Target | Measured | Status |\n|---|---:|---|\n");
    for (const Target& t : targets) {
        // A run that left cases out (a filter) or failed one judges nothing.
        std::printf("| %s | %s | %s |\n", t.what.c_str(), valid ? t.measured.c_str() : "failed",
                    valid ? t.status.c_str() : "not judged");
    }
    std::printf("\n");
}

// The points of the pictures, as tables; and as the data files that
// scripts/bench draws them from, into `plotData` when it is given.
void printSweeps(const std::string& plotData) {
    std::ofstream payload;
    std::ofstream threads;
    if (!plotData.empty()) {
        payload.open(plotData + "/payload.dat");
        threads.open(plotData + "/threads.dat");
        payload << "# payload_bytes passthrough_ns remote_ns raw_pingpong_ns (medians per call)\n";
        threads << "# client_threads remote_calls_per_s raw_pingpong_calls_per_s\n";
    }
    std::printf("### By payload\n\n");
    std::printf(
            "NerixWriteFile of each payload: median latency per call through the passthrough, "
            "the remote path and its raw ping-pong (each pair measured together, as in the "
            "tables above).\n\n");
    std::printf(
            "| Payload B | Bodies | Passthrough median | Remote median | Raw median | "
            "Remote / raw |\n");
    std::printf("|---:|---|---:|---:|---:|---:|\n");
    for (PayloadPoint& p : gWorld->payloadSweep) {
        const Figures passthrough = figuresOf(Path::kPassthrough, p.passthrough);
        const Figures remote = figuresOf(Path::kRemote, p.remote);
        const Figures raw = figuresOf(Path::kRaw, p.raw);
        const bool all = passthrough.valid && remote.valid && raw.valid;
        std::printf("| %zu | %s | %s | %s | %s | %s |\n", p.bytes, p.c.region ? "region" : "socket",
                    orFailed(passthrough, formatNanos(passthrough.latency.median)).c_str(),
                    orFailed(remote, formatNanos(remote.latency.median)).c_str(),
                    orFailed(raw, formatNanos(raw.latency.median)).c_str(),
                    all ? ratio(remote.latency.median / raw.latency.median).c_str() : "failed");
        if (all && payload.is_open()) {
            payload << p.bytes << ' ' << passthrough.latency.median << ' ' << remote.latency.median
                    << ' ' << raw.latency.median << '\n';
        }
    }
    std::printf("\n### By client threads\n\n");
    std::printf(
            "%s: calls per second of the remote path with each number of client threads on "
            "one proxy, and of as many raw ping-pong pairs at once.\n\n",
            threadSweepCase(*gWorld).name.c_str());
    std::printf("| Client threads | Remote calls/s | Raw calls/s | Remote / raw |\n");
    std::printf("|---:|---:|---:|---:|\n");
    for (ThreadPoint& t : gWorld->threadSweep) {
        const Figures remote = figuresOf(Path::kRemoteThreads, t.remote);
        const Figures raw = figuresOf(Path::kRawThreads, t.raw);
        const bool both = remote.valid && raw.valid;
        std::printf("| %zu | %s | %s | %s |\n", t.threads,
                    orFailed(remote, formatRate(remote.callsPerSecond)).c_str(),
                    orFailed(raw, formatRate(raw.callsPerSecond)).c_str(),
                    both ? ratio(remote.callsPerSecond / raw.callsPerSecond).c_str() : "failed");
        if (both && threads.is_open()) {
            threads << t.threads << ' ' << remote.callsPerSecond << ' ' << raw.callsPerSecond
                    << '\n';
        }
    }
    std::printf("\n");
}

void printCapture() {
    std::printf("### Capture\n\n");
    std::printf(
            "Calls per second of remote small calls without a capture and with one attached "
            "to the benchmark server (hwbinder/Capture.h: Capture::start in the server, on a "
            "socket a thread of the server reads and discards as fast as records come), "
            "measured one right after the other in this run, each with one client thread "
            "(paired with its raw ping-pong, as above) and with %zu threads on one proxy. "
            "Records: what the last run with the capture put into its buffer, and what it "
            "dropped for a full one. Without a capture a served call's cost is the Counts "
            "table's.\n\n",
            kClientThreads);
    std::printf(
            "| Case | Client threads | Calls/s without capture | Calls/s with capture | With / "
            "without | Records captured | Records dropped |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (CapturePoint& p : gWorld->captureSweep) {
        const Figures without = figuresOf(p.path, p.without);
        const Figures with = figuresOf(p.path, p.with);
        const bool both = without.valid && with.valid && !p.attachFailed;
        std::printf("| %s | %zu | %s | %s | %s | %s | %s |\n",
                    gWorld->cases[p.caseIndex].name.c_str(),
                    p.path == Path::kRemote ? size_t{1} : kClientThreads,
                    orFailed(without, formatRate(without.callsPerSecond)).c_str(),
                    both ? formatRate(with.callsPerSecond).c_str() : "failed",
                    both ? ratio(with.callsPerSecond / without.callsPerSecond).c_str() : "failed",
                    both ? std::to_string(p.records.captured).c_str() : "",
                    both ? std::to_string(p.records.dropped).c_str() : "");
    }
    std::printf("\n");
}

void printReport(const std::string& plotData) {
    std::printf(
            "Largest NerixReadFile payload whose reply fits the %zu-byte transaction limit: "
            "%zu bytes. Strings are 20 bytes. Direct and passthrough samples time %zu calls "
            "each, the traced passthrough %zu; latencies are per call.\n\n",
            ::android::hardware::Parcel::kDefaultSizeLimit, largestReadPayload(),
            callsPerSample(Path::kDirect), callsPerSample(Path::kPassthroughTraced));
    printTargets();
    printInProcess();
    printCrossProcess();
    printCounts();
    printCapture();
    printSweeps(plotData);
}

}  // namespace
}  // namespace nerix::bench

namespace nerix::bench {
namespace {

// Instructions per call from a callgrind profile of a counting run
// (bench/callgrind.h), when one is given: they replace the CPU counter's.
const ProfiledCase* profileOf(Path path, size_t caseIndex) {
    const std::string name = std::string(pathName(path)) + "/" + gWorld->cases[caseIndex].name;
    for (const ProfiledCase& p : gWorld->profiles) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

void countAll() {
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        for (Path path : kCountedPaths) {
            CallCounts& c = gWorld->counts[static_cast<size_t>(path)][i];
            c = countCalls(path, i, kDefaultCountedCalls);
            if (!gWorld->profiled) {
                continue;
            }
            const ProfiledCase* p = profileOf(path, i);
            c.client.instructions = p != nullptr ? p->client.instructions : -1;
            c.server.instructions = p != nullptr && p->hasServer ? p->server.instructions : -1;
        }
    }
}

// The calls of one case in a counting run: a few, then three times as many,
// so that the difference is the calls alone.
constexpr size_t kProfiledCalls[] = {100, 300};

// --count-only[=PATH/CASE]: no timing; every counted benchmark (or the one
// named) is called kProfiledCalls times, and stdout gets one Stretch line
// (bench/callgrind.h) per run of calls, for a profiler that dumps at each
// mark. --profiles=DIR: the Counts table takes its instructions from the
// profile of such a run in DIR. --print-profiles=DIR: prints the
// instructions per call of each case profiled in DIR, and nothing else.
struct Options {
    bool countOnly = false;
    std::string countName;  // empty: every counted benchmark
    std::string profiles;
    std::string printProfiles;
    std::string plotData;  // a directory for the sweeps' data files
};

bool parseOptions(int argc, char** argv, Options* out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char* option, std::string* into) {
            const size_t n = std::strlen(option);
            if (arg.compare(0, n, option) != 0) {
                return false;
            }
            *into = arg.substr(n);
            return true;
        };
        if (arg == "--count-only") {
            out->countOnly = true;
        } else if (value("--count-only=", &out->countName)) {
            out->countOnly = true;
        } else if (!value("--profiles=", &out->profiles) &&
                   !value("--print-profiles=", &out->printProfiles) &&
                   !value("--plot-data=", &out->plotData)) {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

int countOnly(const Options& options) {
    std::vector<Stretch> stretches;
    bool ok = true;
    for (size_t i = 0; i < gWorld->cases.size(); ++i) {
        for (Path path : kCountedPaths) {
            const std::string name = std::string(pathName(path)) + "/" + gWorld->cases[i].name;
            if (!options.countName.empty() && options.countName != name) {
                continue;
            }
            for (size_t calls : kProfiledCalls) {
                const CallCounts c = countCalls(path, i, calls);
                ok &= c.valid;
                Stretch s;
                s.name = name;
                s.calls = calls;
                s.clientPid = getpid();
                s.clientPart = c.clientProfilePart;
                if (c.hasServer) {
                    s.serverPid = gWorld->server.pid();
                    s.serverPart = c.serverProfilePart;
                }
                stretches.push_back(s);
            }
        }
    }
    // The peers leave before this program does, so that a profiler running
    // them has written their figures when it returns.
    gWorld->server.stop();
    for (auto& peers : gWorld->rawPeers) {
        for (auto& peer : peers) {
            peer->stop();
        }
    }
    if (stretches.empty()) {
        std::fprintf(stderr, "no such counted benchmark: %s\n", options.countName.c_str());
        return 2;
    }
    for (const Stretch& s : stretches) {
        std::printf("%s\n", formatStretch(s).c_str());
    }
    return ok ? 0 : 1;
}

int printProfiles(const std::string& dir) {
    std::vector<ProfiledCase> profiles;
    std::string error;
    if (!readProfiles(dir, &profiles, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (const ProfiledCase& p : profiles) {
        std::printf(
                "%s: user-space instructions per call (callgrind, counting wrappers "
                "excluded): client %.0f (wrappers %.0f)",
                p.name.c_str(), p.client.instructions, p.client.wrappers);
        if (p.hasServer) {
            std::printf(", server %.0f (wrappers %.0f)", p.server.instructions, p.server.wrappers);
        }
        std::printf("\n");
    }
    return 0;
}

int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        return 2;
    }
    if (!options.printProfiles.empty()) {
        return printProfiles(options.printProfiles);
    }
    RuntimeDir runtimeDir;
    if (!runtimeDir.ok()) {
        std::perror("mkdtemp");
        return 1;
    }
    // Never destroyed: proxies and binder threads may still be working with
    // the runtime when the process exits.
    gWorld = new World;
    if (!options.profiles.empty()) {
        std::string error;
        if (!readProfiles(options.profiles, &gWorld->profiles, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        gWorld->profiled = true;
    }
    if (!setUp(*gWorld)) {
        return 1;
    }
    if (options.countOnly) {
        return countOnly(options);
    }
    if (!setUpSweeps(*gWorld)) {
        return 1;
    }
    registerBenchmarks(*gWorld);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    countAll();
    printReport(options.plotData);
    return 0;
}

}  // namespace
}  // namespace nerix::bench

int main(int argc, char** argv) {
    // The trace sink is chosen when the trace library loads: the traced
    // benchmark writes its sections to a discarding one.
    if (getenv("NERIX_TRACE_FILE") == nullptr) {
        setenv("NERIX_TRACE_FILE", "/dev/null", 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    const int status = nerix::bench::run(argc, argv);
    std::fflush(stdout);
    // Skips the static destructors, which would race the runtime's threads.
    _exit(status);
}

// A message body through a connection's shared region against the raw
// Unix-socket ping-pong of the same bytes, in one run, body size by body
// size: where the region starts to pay (kRegionThreshold) and what it gains
// for the large replies (a 1 MiB read, a 1,000-entry listing).
//
// Every path runs between this process and a forked child, as a reply does:
// we send a 56-byte request; the child answers.
//   raw     header and body in one sendmsg from the child's private memory;
//           we read them into a buffer kept from call to call (the socket's
//           limit: no allocation, no decoding).
//   region     the child copies the body's pieces (two iovecs, as an
//              encoded reply has: parcel data and the file's buffer) into
//              the region we created and sent it, marks it ready and sends
//              the 56-byte header; we find it ready and copy the body out
//              into a new WireBlock, as a connection's reader would: its
//              copy, our wake-up and our copy one after the other.
//   pipelined  what the transport does with a reply (SharedRegion.h,
//              Wake-up): the child sends the header first, then copies,
//              publishing its progress, and we copy each published stretch
//              out while it writes the next, so that our wake-up and our
//              copy overlap its copy. Where waking is fast we may catch up
//              with it and sleep, and then both sides make a futex call more.
// Each round times every call; the paths take turns round by round, so all
// see the same load. Prints a Markdown table and the load average.
//
// Usage: nerix_shm_bench [ROUNDS]   (default 20)

#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peer.h"
#include "bench/stats.h"
#include "socket.h"
#include "socket/SharedRegion.h"

namespace {

namespace details = ::android::hardware::details;
namespace bench = ::nerix::bench;
using android::OK;
using android::base::unique_fd;
using details::RegionError;

constexpr size_t kHeaderBytes = sizeof(details::WireMessageHeader);
constexpr size_t kDataPiece = 256;  // the parcel data in front of a reply's buffer

enum Path : uint32_t { kRaw = 0, kRegion = 1, kPipelined = 2, kPaths = 3 };

// What we ask of the child, in the first bytes of a request header.
struct Request {
    uint32_t path;
    uint32_t seq;  // the ready word's value for this reply
    uint64_t bodyBytes;
};
static_assert(sizeof(Request) <= kHeaderBytes, "a request fits a header");

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "shm_bench: %s\n", what);
    std::exit(1);
}

// The child: answers requests until we close the socket.
int serve(int fd, size_t maxBody) {
    std::vector<unique_fd> fds;
    uint8_t header[kHeaderBytes];
    if (details::recvAll(fd, header, sizeof(header), &fds, 1) != OK || fds.size() != 1) {
        return 2;
    }
    details::SharedRegion region;
    if (RegionError err =
                details::SharedRegion::adopt(std::move(fds[0]), details::kRegionSize, &region);
        err != RegionError::kNone) {
        std::fprintf(stderr, "shm_bench child: %s\n", details::describe(err));
        return 3;
    }
    std::vector<uint8_t> body(maxBody, 'b');
    for (;;) {
        if (!bench::receiveExactly(fd, header, sizeof(header))) {
            return 0;
        }
        Request request;
        std::memcpy(&request, header, sizeof(request));
        const size_t bytes = static_cast<size_t>(request.bodyBytes);
        if (bytes < kDataPiece || bytes > maxBody) {
            return 4;
        }
        const iovec pieces[] = {{body.data(), kDataPiece},
                                {body.data() + kDataPiece, bytes - kDataPiece}};
        if (request.path == kRaw) {
            const iovec out[] = {{header, sizeof(header)}, pieces[0], pieces[1]};
            if (details::sendAll(fd, out, 3, nullptr, 0) != OK) {
                return 5;
            }
            continue;
        }
        // Our request means we are done with the last reply.
        region.release();
        details::WritableSpan span;
        if (region.reserve(bytes, &span) != RegionError::kNone) {
            return 6;
        }
        // The slice is known before the body is written; pipelined, the
        // header goes out first, so that our wake-up and copy run while the
        // child copies, and the progress and ready words say what is there.
        const bool pipelined = request.path == kPipelined;
        const details::RegionSlice slice{span.offset, span.size};
        std::memcpy(header + sizeof(Request), &slice, sizeof(slice));
        iovec whole{header, kHeaderBytes};
        region.markPending(request.seq);
        if (pipelined && details::sendAll(fd, &whole, 1, nullptr, 0) != OK) {
            return 7;
        }
        if (region.writeReply(request.seq, std::begin(pieces), std::end(pieces), span) !=
            RegionError::kNone) {
            return 8;
        }
        if (!pipelined && details::sendAll(fd, &whole, 1, nullptr, 0) != OK) {
            return 9;
        }
    }
}

class Child {
  public:
    explicit Child(size_t maxBody) {
        unique_fd ours;
        unique_fd theirs;
        if (details::socketPair(&ours, &theirs) != OK) {
            die("cannot make a socket pair");
        }
        mPid = fork();
        if (mPid < 0) {
            die("cannot fork");
        }
        if (mPid == 0) {
            ours.reset();
            _exit(serve(theirs.get(), maxBody));
        }
        mFd = std::move(ours);
        if (RegionError err = details::SharedRegion::create(details::kRegionSize, &mRegion);
            err != RegionError::kNone) {
            die(details::describe(err));
        }
        uint8_t header[kHeaderBytes] = {};
        const int fds[] = {mRegion.fd()};
        iovec out{header, sizeof(header)};
        if (details::sendAll(mFd.get(), &out, 1, fds, 1) != OK) {
            die("cannot send the region");
        }
        mRaw.resize(kHeaderBytes + maxBody);
    }
    ~Child() {
        mFd.reset();
        int status = 0;
        waitpid(mPid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "shm_bench: the child failed (%d)\n", status);
        }
    }

    // One call on `path` with a reply body of `bytes`; nanoseconds it took.
    int64_t call(Path path, size_t bytes) {
        const auto start = std::chrono::steady_clock::now();
        uint8_t header[kHeaderBytes] = {};
        const Request request{path, ++mSeq, bytes};
        std::memcpy(header, &request, sizeof(request));
        if (!bench::sendExactly(mFd.get(), header, sizeof(header))) {
            die("the child is gone");
        }
        if (path == kRaw) {
            if (!bench::receiveExactly(mFd.get(), mRaw.data(), kHeaderBytes + bytes)) {
                die("no raw reply");
            }
        } else {
            if (!bench::receiveExactly(mFd.get(), header, sizeof(header))) {
                die("no region reply");
            }
            details::RegionSlice slice;
            std::memcpy(&slice, header + sizeof(Request), sizeof(slice));
            details::WireBlock block;
            if (mRegion.copyReply(request.seq, slice, mFd.get(), 0, &block) != RegionError::kNone ||
                block.size() != bytes || block.data()[bytes - 1] != 'b') {
                die("a bad region reply");
            }
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
    }

  private:
    pid_t mPid = -1;
    unique_fd mFd;
    details::SharedRegion mRegion;
    std::vector<uint8_t> mRaw;
    uint32_t mSeq = 0;
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return 2;
    }
    const size_t sizes[] = {1024,      4096,       16384,      32768,      65536,
                            80 * 1024, 100 * 1024, 128 * 1024, 256 * 1024, 1 << 20};
    const size_t maxBody = 1 << 20;
    Child child(maxBody);

    std::printf("load average before: %s (%ld cores)\n\n", loadAverage().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf(
            "| Body B | Raw median | Region median | Region / raw | Pipelined median | Pipelined / "
            "raw | Raw p99 | Region p99 | Pipelined p99 |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t bytes : sizes) {
        // Fewer calls per round for the large bodies, so every size takes
        // about as long.
        const int perRound = bytes >= 256 * 1024 ? 25 : 100;
        std::vector<int64_t> samples[kPaths];
        for (int round = -1; round < rounds; ++round) {  // round -1 warms up
            for (uint32_t path = 0; path < kPaths; ++path) {
                for (int i = 0; i < perRound; ++i) {
                    const int64_t nanos = child.call(static_cast<Path>(path), bytes);
                    if (round >= 0) {
                        samples[path].push_back(nanos);
                    }
                }
            }
        }
        bench::Latency latency[kPaths];
        for (uint32_t path = 0; path < kPaths; ++path) {
            latency[path] = bench::latencyOf(samples[path], 1);
        }
        const double raw = latency[kRaw].median;
        std::printf("| %zu | %s | %s | %.2fx | %s | %.2fx | %s | %s | %s |\n", bytes,
                    bench::formatNanos(raw).c_str(),
                    bench::formatNanos(latency[kRegion].median).c_str(),
                    latency[kRegion].median / raw,
                    bench::formatNanos(latency[kPipelined].median).c_str(),
                    latency[kPipelined].median / raw, bench::formatNanos(latency[kRaw].p99).c_str(),
                    bench::formatNanos(latency[kRegion].p99).c_str(),
                    bench::formatNanos(latency[kPipelined].p99).c_str());
        std::fflush(stdout);
    }
    std::printf("\nload average after: %s\n", loadAverage().c_str());
    return 0;
}

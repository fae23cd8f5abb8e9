// The other process of the cross-process benchmarks, started by the
// benchmark with its end of a socket pair as descriptor 3.
//
//   nerix_bench_server serve
//       serves a BenchNerix through a BnHwNerix as the context object, writes
//       the registration's status_t to descriptor 3, then answers each byte
//       it reads there: kAttachCapture attaches a capture of the served calls
//       (hwbinder/Capture.h) whose reader, a thread of this process, reads
//       and discards every record, and answers the status_t;
//       kDetachCapture detaches it and answers its CaptureCounts; any other
//       byte is answered with the process's counts (bench/counters.h). It
//       exits when the benchmark closes its end.
//   nerix_bench_server pingpong REQUEST REPLY
//       the limit: reads REQUEST bytes from descriptor 3 and answers REPLY
//       bytes, until the benchmark closes its end.

#include <vendor/zelkor/hardware/nerix/1.0/BnHwNerix.h>

#include <android-base/unique_fd.h>
#include <errno.h>
#include <hwbinder/Capture.h>
#include <hwbinder/ProcessState.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_nerix.h"
#include "bench/counters.h"
#include "bench/peer.h"

namespace {

constexpr int kPeerFd = 3;

using ::android::hardware::Capture;

// A capture of this process's served calls and the reader that keeps up with
// it, as `nerix capture` would, but without writing the records anywhere.
class DrainedCapture {
  public:
    [[nodiscard]] ::android::status_t attach() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return -errno;
        }
        android::base::unique_fd reader(ends[0]);
        const ::android::status_t err =
                Capture::start(android::base::unique_fd(ends[1]), &mCapture);
        if (err == ::android::OK) {
            mReader = std::thread([fd = std::move(reader)] {
                char discarded[64 * 1024];
                while (read(fd.get(), discarded, sizeof(discarded)) > 0) {
                }
            });
        }
        return err;
    }

    // The counts of the capture, once it is detached and its reader has
    // seen its end.
    ::android::hardware::CaptureCounts detach() {
        ::android::hardware::CaptureCounts counts;
        if (mCapture != nullptr) {
            counts = mCapture->counts();
            mCapture.reset();
            mReader.join();
        }
        return counts;
    }

  private:
    std::unique_ptr<Capture> mCapture;
    std::thread mReader;
};

int serve() {
    using ::vendor::zelkor::hardware::nerix::V1_0::BnHwNerix;
    ::android::sp<nerix::bench::BenchNerix> impl = new nerix::bench::BenchNerix;
    ::android::sp<BnHwNerix> stub = new BnHwNerix(impl);
    const ::android::status_t err =
            ::android::hardware::ProcessState::self()->becomeContextManager(stub);
    if (write(kPeerFd, &err, sizeof(err)) != sizeof(err) || err != ::android::OK) {
        return 1;
    }
    // Uncounted reads, so that asking for the counts does not change them.
    DrainedCapture capture;
    char byte;
    while (syscall(SYS_read, kPeerFd, &byte, 1) > 0) {
        bool answered;
        if (byte == nerix::bench::kAttachCapture) {
            const ::android::status_t attached = capture.attach();
            answered = nerix::bench::sendExactly(kPeerFd, &attached, sizeof(attached));
        } else if (byte == nerix::bench::kDetachCapture) {
            const ::android::hardware::CaptureCounts counts = capture.detach();
            answered = nerix::bench::sendExactly(kPeerFd, &counts, sizeof(counts));
        } else {
            answered = nerix::bench::writeCounts(kPeerFd);
        }
        if (!answered) {
            break;
        }
    }
    // The binder threads may still be serving: leave without destructors.
    _exit(0);
}

int pingpong(size_t requestBytes, size_t replyBytes) {
    std::vector<char> request(requestBytes);
    std::vector<char> reply(replyBytes, 'r');
    while (nerix::bench::receiveExactly(kPeerFd, request.data(), request.size())) {
        if (!nerix::bench::sendExactly(kPeerFd, reply.data(), reply.size())) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return serve();
    }
    if (argc == 4 && std::strcmp(argv[1], "pingpong") == 0) {
        return pingpong(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    }
    std::fprintf(stderr, "usage: %s serve | pingpong REQUEST REPLY\n", argv[0]);
    return 2;
}

// Arbitrary bytes as a stream of sendmsg calls, some carrying descriptors,
// read back message by message the way a connection reads what a peer sent.
// Whatever the chunking, a message the reader accepts has exactly the body
// and the descriptors its header announces; one whose body it announces in
// the shared region has none on the socket, a slice inside the region, and
// takes its body from a region only when the connection has one.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "runtime/hwbinder/socket/SharedRegion.h"
#include "runtime/hwbinder/socket/WireMessage.h"
#include "runtime/hwbinder/socket/socket.h"

namespace {

using ::android::OK;
using ::android::base::unique_fd;
namespace details = ::android::hardware::details;
namespace fz = ::nerix::fuzz;

// Reading stops after this many messages: a stream of empty ones could
// otherwise take long.
constexpr int kMaxMessages = 4096;

// The descriptor chunks carry: one end of a pipe that lives as long as the
// process.
int descriptor() {
    static const int fd = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            fz::fail("cannot make a pipe");
        }
        return ends[0];
    }();
    return fd;
}

// The region of the connection the stream comes on, made once.
const details::SharedRegion& region() {
    static const details::SharedRegion* made = [] {
        auto* created = new details::SharedRegion;
        if (details::SharedRegion::create(details::kRegionSize, created) !=
            details::RegionError::kNone) {
            fz::fail("cannot make a region");
        }
        return created;
    }();
    return *made;
}

// Checks a message announcing its body in the region.
void checkInRegion(details::ReceivedMessage* message) {
    const uint64_t size = details::ParcelCodec::bodySize(message->header.parcel);
    if (message->body.size() != 0 || message->header.count > details::kRegionSize ||
        size > details::kRegionSize - message->header.count) {
        fz::fail("a body in the region came with bytes on the socket or past the region");
    }
    if (details::takeRegionBody(details::SharedRegion(), message) == OK) {
        fz::fail("a body in the region was taken without a region");
    }
    if (details::takeRegionBody(region(), message) != OK || message->body.size() != size) {
        fz::fail("a body inside the region was not copied out whole");
    }
}

void send(int fd, const uint8_t* data, size_t size) {
    fz::Input input(data, size);
    const int fds[fz::kFramingMaxFds] = {descriptor(), descriptor(), descriptor()};
    while (input.remaining() > 0) {
        const uint8_t control = input.u8();
        size_t length = input.u8();
        length |= size_t{input.u8()} << 8;
        size_t taken = 0;
        const uint8_t* bytes = input.take(length, &taken);
        if (taken == 0) {
            continue;
        }
        iovec iov{const_cast<uint8_t*>(bytes), taken};
        if (details::sendAll(fd, &iov, 1, fds, control % (fz::kFramingMaxFds + 1)) != OK) {
            return;  // the reader has stopped
        }
    }
}

// Writes each input's stream from a thread of its own, so that a stream
// larger than the socket's buffer cannot block the test. One thread serves
// the whole run: a thread per input would leave each dead thread's record
// in the sanitizer runtime, and memory would grow with every input. It holds
// nothing of a stream once the stream is written and its end closed.
class Writer {
  public:
    static Writer& instance() {
        static Writer* const made = new Writer;  // lives for the whole run
        return *made;
    }

    // Starts writing `data` to `sender`, then closes it. The bytes must stay
    // until finish() returns.
    void start(unique_fd sender, const uint8_t* data, size_t size) {
        const std::lock_guard<std::mutex> hold(mLock);
        mSender = std::move(sender);
        mData = data;
        mSize = size;
        mBusy = true;
        mChanged.notify_all();
    }

    // Waits until the stream is written (or the reader's end closed) and
    // the writer's end is closed.
    void finish() {
        std::unique_lock<std::mutex> hold(mLock);
        mChanged.wait(hold, [this] { return !mBusy; });
    }

  private:
    Writer() : mThread([this] { run(); }) {}

    void run() {
        std::unique_lock<std::mutex> hold(mLock);
        for (;;) {
            mChanged.wait(hold, [this] { return mBusy; });
            unique_fd sender = std::move(mSender);
            const uint8_t* const data = mData;
            const size_t size = mSize;
            mData = nullptr;
            mSize = 0;
            hold.unlock();
            send(sender.get(), data, size);
            sender.reset();
            hold.lock();
            mBusy = false;
            mChanged.notify_all();
        }
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    // The stream to write while mBusy; guarded by mLock.
    unique_fd mSender;
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    bool mBusy = false;
    std::thread mThread;  // last: starts once the fields above are made
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_fd sender;
    unique_fd receiver;
    if (details::socketPair(&sender, &receiver) != OK) {
        fz::fail("cannot make a socket pair");
    }
    Writer& writer = Writer::instance();
    writer.start(std::move(sender), data, size);
    details::MessageReader reader;
    for (int i = 0; i < kMaxMessages; ++i) {
        details::ReceivedMessage message;
        if (reader.read(receiver.get(), details::FirstByteWait::kForever, &message) != OK) {
            break;
        }
        const details::WireMessageHeader& header = message.header;
        if (header.flags & details::kFlagBodyInRegion) {
            checkInRegion(&message);
        } else if (message.body.size() != details::ParcelCodec::bodySize(header.parcel)) {
            fz::fail("a message came with another size than its header announces");
        }
        const size_t fds = header.type == details::kMessageRegion ? 1 : header.parcel.fdCount;
        if (message.fds.size() != fds) {
            fz::fail("a message came with other descriptors than its header announces");
        }
    }
    receiver.reset();
    writer.finish();
    return 0;
}

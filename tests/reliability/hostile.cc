// nerix_reliability_hostile ENDPOINT MODE
//
// A peer that misbehaves towards the process listening on ENDPOINT (its
// socket file, p-<token>.sock) at the level of the wire:
//   connections N    opens N connections, every other one introduced (HELLO,
//                    each with a token of its own), the rest silent; prints
//                    "holding <introduced> <refused>" and keeps them open
//   oversize         announces a transaction body far over the limit; prints
//                    "refused <status>" once the peer answered and closed
//   endless          announces a 1 MiB body and sends 100 bytes of it on one
//                    connection, sends nothing at all on a second, and a byte
//                    a second of the body on a third; prints "closed <which>
//                    <ms>" as the peer drops each one
//   stall INSTANCE   sends INSTANCE (looked up through the service manager) a
//                    request whose 900 kB reply it never reads; prints
//                    "stalled", then "dropped <ms>" when the peer gives up
//   lastwords N      N times: opens a connection, introduces it, sends a
//                    message that needs no answer and closes it at once, so
//                    that the message and the end come together; prints
//                    "said <n>"
// Exits 0 when the peer reacted as described, within kBound.

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>
#include <vendor/zelkor/hardware/nerix/1.0/IHwNerix.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "binder/internal/wire.h"
#include "runtime/hwbinder/ParcelCodec.h"
#include "runtime/hwbinder/socket/WireMessage.h"
#include "socket.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::base::unique_fd;
using ::android::hardware::Parcel;
using Clock = std::chrono::steady_clock;
namespace details = ::android::hardware::details;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;

// Longest the peer may take to drop a connection that breaks its bounds.
constexpr std::chrono::seconds kBound{30};

uint64_t freshToken() {
    uint64_t token = 0;
    while (token == 0 && getrandom(&token, sizeof(token), 0) != sizeof(token)) {
    }
    return token;
}

// The token in a socket file name p-<16 hex digits>.sock.
uint64_t tokenOf(const std::string& endpoint) {
    const size_t at = endpoint.rfind("/p-");
    return at == std::string::npos ? 0 : std::strtoull(endpoint.c_str() + at + 3, nullptr, 16);
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int fail(const char* what) {
    std::fprintf(stderr, "hostile: %s\n", what);
    return 1;
}

// An introduced data connection, or an invalid fd.
unique_fd introduce(const std::string& endpoint) {
    unique_fd fd;
    if (details::connectToPeer(endpoint, freshToken(), details::kConnectionData, tokenOf(endpoint),
                               &fd) != OK) {
        fd.reset();
    }
    return fd;
}

// Whether the peer closed `fd` within kBound (reading and dropping what
// it sends meanwhile).
bool closedByPeer(int fd) {
    const auto deadline = Clock::now() + kBound;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            return true;
        }
        char sink[4096];
        if (read(fd, sink, sizeof(sink)) <= 0) {
            return true;
        }
    }
    return false;
}

details::WireMessageHeader transactionHeader(uint64_t node, uint32_t dataSize) {
    details::WireMessageHeader header = details::makeHeader(details::kMessageTransaction);
    header.code = hal::kTransactNerixReadFile;
    header.seq = 1;
    header.node = node;
    header.parcel.dataSize = dataSize;
    return header;
}

bool sendRaw(int fd, const void* bytes, size_t size) {
    iovec iov{const_cast<void*>(bytes), size};
    return details::sendAll(fd, &iov, 1, nullptr, 0) == OK;
}

int holdConnections(const std::string& endpoint, size_t count) {
    std::vector<unique_fd> held;
    size_t introduced = 0;
    size_t refused = 0;
    for (size_t i = 0; i < count; ++i) {
        unique_fd fd;
        if (i % 2 == 0) {
            fd = introduce(endpoint);
            (fd.ok() ? introduced : refused) += 1;
        } else if (details::connectUnix(endpoint, &fd) != OK) {
            ++refused;
        }
        if (fd.ok()) {
            held.push_back(std::move(fd));
        }
    }
    std::printf("holding %zu %zu\n", introduced, refused);
    std::fflush(stdout);
    pause();
    return 0;
}

int lastWords(const std::string& endpoint, size_t count) {
    size_t said = 0;
    for (size_t i = 0; i < count; ++i) {
        unique_fd fd = introduce(endpoint);
        if (!fd.ok()) {
            return fail("not admitted");
        }
        // Giving back a reference to a node it never held changes nothing.
        details::WireMessageHeader release = details::makeHeader(details::kMessageRelease);
        release.node = 1;
        release.count = 1;
        said += sendRaw(fd.get(), &release, sizeof(release)) ? 1 : 0;
    }
    std::printf("said %zu\n", said);
    return said == count ? 0 : fail("could not send");
}

int oversize(const std::string& endpoint) {
    unique_fd fd = introduce(endpoint);
    if (!fd.ok()) {
        return fail("not admitted");
    }
    const details::WireMessageHeader header = transactionHeader(1, 512u << 20);
    if (!sendRaw(fd.get(), &header, sizeof(header))) {
        return fail("cannot send");
    }
    details::ReceivedMessage answer;
    details::MessageReader reader;
    const status_t err = reader.read(fd.get(), details::FirstByteWait::kBounded, &answer);
    if (err != OK || answer.header.type != details::kMessageReply) {
        return fail("no refusal");
    }
    std::printf("refused %s\n", ::android::statusToString(answer.header.status).c_str());
    std::fflush(stdout);
    return closedByPeer(fd.get()) ? 0 : fail("the connection stays open");
}

int endless(const std::string& endpoint) {
    const details::WireMessageHeader header = transactionHeader(1, 1u << 20);
    const std::vector<uint8_t> part(100, 0);
    unique_fd stopped = introduce(endpoint);
    unique_fd trickling = introduce(endpoint);
    unique_fd silent;
    if (!stopped.ok() || !trickling.ok() || details::connectUnix(endpoint, &silent) != OK) {
        return fail("not admitted");
    }
    if (!sendRaw(stopped.get(), &header, sizeof(header)) ||
        !sendRaw(stopped.get(), part.data(), part.size()) ||
        !sendRaw(trickling.get(), &header, sizeof(header))) {
        return fail("cannot send");
    }
    const auto start = Clock::now();
    struct Watched {
        const char* name;
        int fd;
        bool closed;
    } watched[] = {{"stopped", stopped.get(), false},
                   {"silent", silent.get(), false},
                   {"trickling", trickling.get(), false}};
    auto nextByte = start;
    while (msSince(start) < std::chrono::milliseconds(kBound).count()) {
        bool all = true;
        for (Watched& w : watched) {
            if (!w.closed) {
                pollfd p{w.fd, POLLIN | POLLRDHUP, 0};
                if (poll(&p, 1, 0) > 0) {
                    w.closed = true;
                    std::printf("closed %s %lld\n", w.name, msSince(start));
                    std::fflush(stdout);
                }
            }
            all = all && w.closed;
        }
        if (all) {
            return 0;
        }
        if (!watched[2].closed && Clock::now() >= nextByte) {
            // A send that fails means the peer is gone; the poll sees it.
            const uint8_t byte = 0;
            sendRaw(trickling.get(), &byte, 1);
            nextByte += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("a connection stays open");
}

int stall(const std::string& endpoint, const std::string& instance) {
    sp<hal::INerix> service = hal::INerix::getService(instance);
    if (service == nullptr) {
        return fail("no service");
    }
    sp<::android::hardware::IBinder> binder =
            ::android::hardware::getOrCreateCachedBinder(service.get());
    auto* proxy = binder != nullptr ? binder->remoteBinder() : nullptr;
    if (proxy == nullptr) {
        return fail("not a remote service");
    }
    Parcel request;
    const ::android::hardware::hidl_string name("stall");
    const ::android::hardware::hidl_string payload(std::string(900 * 1024, 'p'));
    details::EncodedParcel encoded;
    if (hal::wire::writeTwoStringRequest(&request, name, payload) != OK ||
        details::ParcelCodec::encode(request, nullptr, &encoded) != OK) {
        return fail("cannot write the request");
    }
    unique_fd fd = introduce(endpoint);
    if (!fd.ok()) {
        return fail("not admitted");
    }
    details::WireMessageHeader header = transactionHeader(proxy->node(), 0);
    header.parcel = encoded.header;
    if (details::sendMessage(fd.get(), header, &encoded) != OK) {
        return fail("cannot send");
    }
    std::printf("stalled\n");
    std::fflush(stdout);
    const auto start = Clock::now();
    // Not reading: only a hang-up from the peer ends the wait.
    while (msSince(start) < std::chrono::milliseconds(kBound).count()) {
        pollfd p{fd.get(), POLLRDHUP, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            std::printf("dropped %lld\n", msSince(start));
            std::fflush(stdout);
            return 0;
        }
    }
    return fail("the stalled connection stays open");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[1] == "connections") {
        return holdConnections(args[0], std::strtoul(args[2].c_str(), nullptr, 10));
    }
    if (args.size() == 3 && args[1] == "lastwords") {
        return lastWords(args[0], std::strtoul(args[2].c_str(), nullptr, 10));
    }
    if (args.size() == 2 && args[1] == "oversize") {
        return oversize(args[0]);
    }
    if (args.size() == 2 && args[1] == "endless") {
        return endless(args[0]);
    }
    if (args.size() == 3 && args[1] == "stall") {
        return stall(args[0], args[2]);
    }
    std::fprintf(stderr,
                 "usage: nerix_reliability_hostile ENDPOINT connections N | lastwords N | oversize "
                 "| endless "
                 "| stall INSTANCE\n");
    return 2;
}

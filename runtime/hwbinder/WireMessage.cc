/*
 * Sends and receives whole protocol messages on a socket, and opens connections with an exchange
 * of hellos. recvMessage reads a fixed-size header, checks it, and only then makes room for the
 * body it announces; decodeBody turns that body into a Parcel in a separate step. On the
 * connecting side, connectToPeer checks who listens and sets the socket's timeouts before any
 * message is exchanged. No state is kept between calls: whatever one step learns reaches the next
 * through its arguments.
 */
#include "WireMessage.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "socket.h"

namespace android {
namespace hardware {
namespace details {

using android::base::unique_fd;

namespace {

// Which header fields a message type may set; the others must be zero.
struct FieldUse {
    uint16_t flags;
    bool code;  // also txnFlags
    bool status;
    bool seq;
    bool node;
    bool count;
    bool parcel;  // for REPLY: only with status OK
};

// A type that is not listed gives false and leaves *out alone, and checkFraming then refuses the
// message whatever else it holds.
bool fieldUse(uint16_t type, FieldUse* out) {
    switch (type) {
        case kMessageHello:
            *out = {0, true, false, false, true, false, false};
            return true;
        case kMessageTransaction:
            *out = {kFlagNested, true, false, true, true, false, true};
            return true;
        case kMessageOneway:
            *out = {kFlagNested | kFlagHoldsRefs, true, false, true, true, false, true};
            return true;
        case kMessageReply:
            *out = {kFlagHoldsRefs, false, true, true, false, false, true};
            return true;
        case kMessageAcquire:
            *out = {0, false, false, true, true, false, false};
            return true;
        case kMessageAcquireResult:
            *out = {0, false, true, true, false, false, false};
            return true;
        case kMessageRelease:
            *out = {0, false, false, false, true, true, false};
            return true;
        case kMessageFreeRefs:
            *out = {0, false, false, true, false, false, false};
            return true;
        default:
            return false;
    }
}

bool isZero(const WireParcelHeader& p) {
    return p.dataSize == 0 && p.objectCount == 0 && p.buffersSize == 0 && p.fdCount == 0;
}

// Decides from the header and the number of descriptors alone, before any body is read. For
// example, a REPLY with status NO_MEMORY has no body, so its flags and parcel header must be zero
// and no descriptor may have come with it.
status_t checkFraming(const WireMessageHeader& h, size_t fdsReceived) {
    FieldUse use;
    // The order matters: fieldUse fills in `use`, which the terms after it read, and an unknown
    // type stops the evaluation before they do.
    if (h.magic != kWireMagic || !fieldUse(h.type, &use) || (h.flags & ~use.flags) != 0 ||
        (!use.code && (h.code != 0 || h.txnFlags != 0)) || (!use.status && h.status != 0) ||
        (!use.seq && h.seq != 0) || (!use.node && h.node != 0) || (!use.count && h.count != 0)) {
        return BAD_VALUE;
    }
    const bool body = use.parcel && (h.type != kMessageReply || h.status == OK);
    if (h.type == kMessageReply && !body && h.flags != 0) {
        return BAD_VALUE;  // a refusal carries no objects to free
    }
    if (!body) {
        return isZero(h.parcel) && fdsReceived == 0 ? OK : BAD_VALUE;
    }
    if (status_t err = ParcelCodec::checkHeader(h.parcel, kMaxBodySize); err != OK) {
        return err;
    }
    return fdsReceived == h.parcel.fdCount ? OK : BAD_VALUE;
}

// Reads exactly `length` bytes, the last of them before `deadline`. The
// socket's receive timeout bounds each read only: a peer that trickles its
// bytes would hold the connection for ever. Bytes that have come already are
// taken at once; only a read that would wait waits for them, until the
// deadline.
status_t recvBefore(int fd, uint8_t* buffer, size_t length,
                    std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < length) {
        // Rounded down to whole milliseconds, so 0.4 ms left counts as zero and ends the read.
        // poll below thus gets at least 1; a negative timeout would make it wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return TIMED_OUT;
        }
        size_t got = 0;
        const status_t err = recvAvailable(fd, buffer + done, length - done, &got, nullptr, 0);
        if (err == WOULD_BLOCK) {
            pollfd p{fd, POLLIN, 0};
            // When poll times out or a signal interrupts it, the loop goes round again and the
            // check at its top decides whether time is left.
            if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return -errno;
            }
            continue;
        }
        if (err != OK) {
            return err;
        }
        done += got;
    }
    return OK;
}

}  // namespace

// All other fields start at zero, as checkFraming demands of those the type does not use; callers
// set just the ones that it does.
WireMessageHeader makeHeader(MessageType type) {
    WireMessageHeader header{};
    header.magic = kWireMagic;
    header.type = type;
    return header;
}

status_t sendMessage(int fd, const WireMessageHeader& header, const EncodedParcel* parcel) {
    if (parcel == nullptr) {
        iovec iov{const_cast<WireMessageHeader*>(&header), sizeof(header)};
        return sendAll(fd, &iov, 1, nullptr, 0);
    }
    // Most parcels have a few buffers: their iovecs fit on the stack.
    constexpr size_t kInline = 16;
    iovec inlineIov[kInline];
    std::vector<iovec> heapIov;
    // One more than the body's pieces, for the header: 15 pieces make 16 entries and stay on the
    // stack, 16 pieces make 17 and go to the heap.
    const size_t count = parcel->body.size() + 1;
    iovec* iov = inlineIov;
    if (count > kInline) {
        heapIov.resize(count);
        iov = heapIov.data();
    }
    iov[0] = {const_cast<WireMessageHeader*>(&header), sizeof(header)};
    std::copy(parcel->body.begin(), parcel->body.end(), iov + 1);
    return sendAll(fd, iov, count, parcel->fds.data(), parcel->fds.size());
}

// With kForever, a timeout before the first byte starts the wait again, as on an idle connection;
// with kBounded it is returned. On failure *out may be partly filled.
status_t recvMessage(int fd, FirstByteWait wait, ReceivedMessage* out) {
    *out = ReceivedMessage();
    auto* bytes = reinterpret_cast<uint8_t*>(&out->header);
    size_t got = 0;
    status_t err;
    do {
        // Asks for no more than the header, so that body bytes stay in the socket until their
        // block exists. Descriptors are collected by this read only; the later ones pass no list
        // for them.
        err = recvSome(fd, bytes, sizeof(out->header), &got, &out->fds, kMaxFdsPerMessage);
    } while (err == TIMED_OUT && wait == FirstByteWait::kForever);
    // The time starts once the first bytes are in, so idle waiting does not count, and the rest of
    // the header and the body share it.
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMillis);
    if (err == OK && got < sizeof(out->header)) {
        err = recvBefore(fd, bytes + got, sizeof(out->header) - got, deadline);
    }
    if (err == OK) {
        err = checkFraming(out->header, out->fds.size());
    }
    if (err != OK) {
        return err;
    }
    const uint64_t size = ParcelCodec::bodySize(out->header.parcel);
    if (size == 0) {
        return OK;
    }
    if ((err = WireBlock::allocate(size, &out->body)) != OK) {
        return err;
    }
    return recvBefore(fd, out->body.data(), size, deadline);
}

// The body and descriptors are moved out of the message, so decode a message once; its header
// stays readable.
status_t decodeBody(ReceivedMessage* message, BinderResolver* resolver, Parcel* out) {
    return ParcelCodec::decode(message->header.parcel, std::move(message->body),
                               std::move(message->fds), resolver, kMaxBodySize, out);
}

// Needed before recvMessage is used on the descriptor: its kBounded wait ends only through the
// receive timeout set here.
status_t prepareConnection(int fd) {
    return setSocketTimeouts(fd, kSendTimeoutMillis, kReceiveTimeoutMillis);
}

namespace {

// A hello borrows general fields: code holds the protocol version, txnFlags the connection kind
// and node the sender's token.
WireMessageHeader helloHeader(uint64_t token, ConnectionKind kind) {
    WireMessageHeader hello = makeHeader(kMessageHello);
    hello.code = kWireVersion;
    hello.txnFlags = kind;
    hello.node = token;
    return hello;
}

}  // namespace

// The outputs are written only after every check has passed, and the kind is compared with both
// known values before the cast.
status_t readHello(int fd, uint64_t* peerToken, ConnectionKind* kind) {
    ReceivedMessage hello;
    if (status_t err = recvMessage(fd, FirstByteWait::kBounded, &hello); err != OK) {
        return err;
    }
    const WireMessageHeader& h = hello.header;
    if (h.type != kMessageHello || h.code != kWireVersion ||
        (h.txnFlags != kConnectionData && h.txnFlags != kConnectionControl)) {
        return BAD_VALUE;
    }
    *peerToken = h.node;
    *kind = static_cast<ConnectionKind>(h.txnFlags);
    return OK;
}

status_t sendHello(int fd, uint64_t ownToken, ConnectionKind kind) {
    return sendMessage(fd, helloHeader(ownToken, kind), nullptr);
}

// The client speaks first. The answer must carry the expected token and repeat the requested kind;
// otherwise another process, or a different sort of connection, is at the other end.
status_t clientHello(int fd, uint64_t ownToken, ConnectionKind kind, uint64_t expectedToken) {
    if (status_t err = sendHello(fd, ownToken, kind); err != OK) {
        return err;
    }
    uint64_t token = 0;
    ConnectionKind answered;
    if (status_t err = readHello(fd, &token, &answered); err != OK) {
        return err;
    }
    return token == expectedToken && answered == kind ? OK : BAD_VALUE;
}

// Each step runs only if those before it succeeded. On failure the local descriptor closes on
// return, and *out and *pid keep their old values.
status_t connectToPeer(const std::string& path, uint64_t ownToken, ConnectionKind kind,
                       uint64_t expectedToken, unique_fd* out, pid_t* pid) {
    unique_fd fd;
    PeerCred cred{};
    status_t err = connectUnix(path, &fd);
    if (err == OK) {
        err = peerCredentials(fd.get(), &cred);
    }
    // Checked before the hello, so that our token is not sent to a peer that is refused.
    if (err == OK && !peerAllowed(cred)) {
        err = PERMISSION_DENIED;
    }
    if (err == OK) {
        err = prepareConnection(fd.get());
    }
    if (err == OK) {
        err = clientHello(fd.get(), ownToken, kind, expectedToken);
    }
    if (err == OK) {
        *out = std::move(fd);
        if (pid != nullptr) {
            *pid = cred.pid;
        }
    }
    return err;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

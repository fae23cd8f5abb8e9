#include "WireMessage.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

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

bool fieldUse(uint16_t type, FieldUse* out) {
    switch (type) {
        case kMessageHello:
            *out = {0, true, true, false, true, false, false};
            return true;
        case kMessageTransaction:
            *out = {kFlagNested | kFlagBodyInRegion, true, false, true, true, false, true};
            return true;
        case kMessageOneway:
            *out = {kFlagNested | kFlagHoldsRefs, true, false, true, true, false, true};
            return true;
        case kMessageReply:
            *out = {kFlagHoldsRefs | kFlagBodyInRegion, false, true, true, false, false, true};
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
        case kMessageRegion:
            *out = {0, false, false, true, false, true, false};
            return true;
        case kMessageRegionResult:
            *out = {0, false, true, true, false, false, false};
            return true;
        default:
            return false;
    }
}

bool isZero(const WireParcelHeader& p) {
    return p.dataSize == 0 && p.objectCount == 0 && p.buffersSize == 0 && p.fdCount == 0;
}

// Checks every field but the count of descriptors that came; *fdCount is the
// count the message must bring, *bodySize the bytes of its body.
[[nodiscard]] status_t checkFields(const WireMessageHeader& h, uint32_t* fdCount,
                                   uint64_t* bodySize) {
    FieldUse use;
    if (h.magic != kWireMagic || !fieldUse(h.type, &use) || (h.flags & ~use.flags) != 0) {
        return BAD_VALUE;
    }
    const bool inRegion = (h.flags & kFlagBodyInRegion) != 0;
    if ((!use.code && (h.code != 0 || h.txnFlags != 0)) || (!use.status && h.status != 0) ||
        (!use.seq && h.seq != 0) || (!use.node && h.node != 0) ||
        (!use.count && !inRegion && h.count != 0)) {
        return BAD_VALUE;
    }
    if (h.type == kMessageRegion) {
        *fdCount = 1;
        *bodySize = 0;
        return h.count == kRegionSize && isZero(h.parcel) ? OK : BAD_VALUE;
    }
    const bool body = use.parcel && (h.type != kMessageReply || h.status == OK);
    if (h.type == kMessageReply && !body && h.flags != 0) {
        return BAD_VALUE;  // a refusal carries no objects to free
    }
    if (!body) {
        *fdCount = 0;
        *bodySize = 0;
        return isZero(h.parcel) ? OK : BAD_VALUE;
    }
    if (status_t err = ParcelCodec::checkHeader(h.parcel, kMaxBodySize); err != OK) {
        return err;
    }
    *fdCount = h.parcel.fdCount;
    *bodySize = ParcelCodec::bodySize(h.parcel);
    if (inRegion) {
        // Nothing of the body is on the socket; where it lies must be inside
        // a region (checkHeader bounded its size by kMaxBodySize).
        if (h.count > kRegionSize - *bodySize) {
            return BAD_VALUE;
        }
        *bodySize = 0;
    }
    return OK;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// By when the rest of a message must have come: the reader's given time
// (a call's deadline), else kReceiveTimeoutMillis after the first time a
// read of it had to wait. Until then every byte was there already, which
// takes no time worth bounding; so a message that came whole reads no clock.
class MessageDeadline {
  public:
    explicit MessageDeadline(std::optional<Clock::time_point> restBy)
        : mAt(restBy.value_or(Clock::time_point{})), mStarted(restBy.has_value()) {}

    Clock::time_point get() {
        if (!mStarted) {
            mAt = Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMillis);
            mStarted = true;
        }
        return mAt;
    }

  private:
    Clock::time_point mAt;
    bool mStarted;
};

namespace {

// Waits until `fd` is readable or the deadline passes.
[[nodiscard]] status_t waitReadable(int fd, MessageDeadline* deadline) {
    const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline->get() - Clock::now())
                    .count();
    if (left <= 0) {
        return TIMED_OUT;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        return -errno;
    }
    return OK;
}

// One read of whatever has come (at most `cap` bytes), waiting for it until
// `deadline`. Descriptors are refused when `fds` is null. The socket's
// receive timeout bounds each read only: a peer that trickles its bytes
// would hold the connection for ever.
[[nodiscard]] status_t recvSomeBefore(int fd, uint8_t* buffer, size_t cap, size_t* got,
                                      std::vector<unique_fd>* fds, MessageDeadline* deadline) {
    for (;;) {
        const status_t err =
                recvAvailable(fd, buffer, cap, got, fds, fds != nullptr ? kMaxFdsPerMessage : 0);
        if (err != WOULD_BLOCK) {
            return err;
        }
        if (status_t waited = waitReadable(fd, deadline); waited != OK) {
            return waited;
        }
    }
}

// Reads exactly `length` bytes, which carry no descriptors, the last of them
// before `deadline`.
[[nodiscard]] status_t recvBefore(int fd, uint8_t* buffer, size_t length,
                                  MessageDeadline* deadline) {
    for (size_t done = 0; done < length;) {
        size_t got = 0;
        if (status_t err =
                    recvSomeBefore(fd, buffer + done, length - done, &got, nullptr, deadline);
            err != OK) {
            return err;
        }
        done += got;
    }
    return OK;
}

// Copies `length` bytes, from N to 2N, as two moves of N bytes that overlap
// in the middle.
template <size_t N>
inline void copyHeadAndTail(uint8_t* to, const uint8_t* from, size_t length) {
    uint8_t head[N];
    uint8_t tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + length - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + length - N, tail, N);
}

// memcpy for the short pieces a message is made of: up to 32 bytes with two
// overlapping moves, longer ones by the library. The shortest (padding,
// string headers) are looked for first.
inline void copyShort(uint8_t* to, const void* from, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    if (length <= 16) {
        if (length >= 8) {
            copyHeadAndTail<8>(to, bytes, length);
        } else if (length >= 4) {
            copyHeadAndTail<4>(to, bytes, length);
        } else if (length > 0) {
            to[0] = bytes[0];
            to[length / 2] = bytes[length / 2];
            to[length - 1] = bytes[length - 1];
        }
    } else if (length <= 32) {
        copyHeadAndTail<16>(to, bytes, length);
    } else {
        std::memcpy(to, bytes, length);
    }
}

}  // namespace

OutgoingMessage::OutgoingMessage(const WireMessageHeader& header, const EncodedParcel* parcel)
    : mIov(mInlineIov) {
    if (parcel == nullptr) {
        mInlineIov[0] = {const_cast<WireMessageHeader*>(&header), sizeof(header)};
        mCount = 1;
        mSize = sizeof(header);
        return;
    }
    mFds = parcel->fds.data();
    mFdCount = parcel->fds.size();
    if ((header.flags & kFlagBodyInRegion) == 0 && stageWhole(header, parcel->body)) {
        return;
    }
    if (parcel->body.size() + 1 > kInline) {
        mHeapIov.resize(parcel->body.size() + 1);
        mIov = mHeapIov.data();
    }
    add(&header, sizeof(header));
    if ((header.flags & kFlagBodyInRegion) == 0) {
        for (const iovec& piece : parcel->body) {
            add(piece.iov_base, piece.iov_len);
        }
    }
}

bool OutgoingMessage::stageWhole(const WireMessageHeader& header, const IovecList& body) {
    // Most pieces of a small message are a few bytes (padding, string
    // headers, short strings): copied in place rather than by a call each.
    // A piece that does not fit leaves the rest to add(), which starts over.
    uint8_t* at = mStaging;
    copyShort(at, &header, sizeof(header));
    at += sizeof(header);
    size_t room = sizeof(mStaging) - sizeof(header);
    for (const iovec& piece : body) {
        const size_t length = piece.iov_len;
        if (length > room) {
            return false;
        }
        room -= length;
        copyShort(at, piece.iov_base, length);
        at += length;
    }
    const size_t size = static_cast<size_t>(at - mStaging);
    mInlineIov[0] = {mStaging, size};
    mCount = 1;
    mSize = size;
    return true;
}

void OutgoingMessage::add(const void* base, size_t length) {
    // The kernel pays for every iovec of a sendmsg far more than a copy of a
    // few hundred bytes costs: small pieces next to each other go out as one,
    // copied together; larger ones are sent from where they are.
    if (length == 0) {
        return;
    }
    mSize += length;
    if (length > kSmallPiece || mStaged + length > sizeof(mStaging)) {
        mIov[mCount++] = {const_cast<void*>(base), length};
        mLastStaged = false;
        return;
    }
    std::memcpy(mStaging + mStaged, base, length);
    if (mLastStaged) {
        mIov[mCount - 1].iov_len += length;
    } else {
        mIov[mCount++] = {mStaging + mStaged, length};
    }
    mStaged += length;
    mLastStaged = true;
}

void gatherFrom(const iovec* iov, size_t count, size_t from, std::vector<uint8_t>* out) {
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const uint8_t*>(iov[i].iov_base);
        const size_t length = iov[i].iov_len;
        if (from >= length) {
            from -= length;
            continue;
        }
        out->insert(out->end(), bytes + from, bytes + length);
        from = 0;
    }
}

status_t sendMessage(int fd, const WireMessageHeader& header, const EncodedParcel* parcel) {
    OutgoingMessage message(header, parcel);
    return sendAll(fd, message.iov(), message.iovCount(), message.fds(), message.fdCount());
}

status_t MessageReader::keepFds(uint64_t from, size_t got, std::vector<unique_fd>* fds) {
    // An honest stream has descriptors pending for the message being read
    // and for the one after it at most.
    if (mFdBatches.size() >= 2) {
        return BAD_VALUE;
    }
    mFdBatches.push_back(FdBatch{from, from + got, std::move(*fds)});
    return OK;
}

void MessageReader::consume(size_t bytes) {
    mBegin += bytes;
    mOffset += bytes;
    if (mBegin == mEnd) {
        mBegin = mEnd = 0;
    }
}

void MessageReader::compact() {
    if (mBuffer == nullptr) {
        mBuffer = std::make_unique<uint8_t[]>(kReadAhead);
    }
    if (mBegin > 0) {
        std::memmove(mBuffer.get(), mBuffer.get() + mBegin, buffered());
        mEnd -= mBegin;
        mBegin = 0;
    }
}

status_t MessageReader::fill(int fd, FirstByteWait wait) {
    compact();
    std::vector<unique_fd> fds;
    size_t got = 0;
    status_t err;
    const size_t space = kReadAhead - mEnd;
    do {
        err = recvSome(fd, mBuffer.get() + mEnd, space, &got, &fds, kMaxFdsPerMessage);
    } while (err == TIMED_OUT && wait == FirstByteWait::kForever);
    mDrained = err == OK && got < space && fds.empty();
    return err == OK ? addRead(got, &fds) : err;
}

status_t MessageReader::awaitInput(int fd) {
    return midMessage() ? OK : fill(fd, FirstByteWait::kBounded);
}

status_t MessageReader::readUntil(int fd, size_t want, MessageDeadline* deadline) {
    while (buffered() < want) {
        compact();
        std::vector<unique_fd> fds;
        size_t got = 0;
        status_t err =
                recvSomeBefore(fd, mBuffer.get() + mEnd, kReadAhead - mEnd, &got, &fds, deadline);
        if (err != OK || (err = addRead(got, &fds)) != OK) {
            return err;
        }
    }
    return OK;
}

status_t MessageReader::takeFds(uint64_t start, std::vector<unique_fd>* out) {
    if (mFdBatches.empty()) {
        return OK;
    }
    const FdBatch& batch = mFdBatches.front();
    if (batch.to > mOffset) {
        return OK;  // the read went on past this message: they are a later one's
    }
    if (batch.from > start || batch.to <= start) {
        return BAD_VALUE;  // they did not come with the first byte of any message
    }
    *out = std::move(mFdBatches.front().fds);
    mFdBatches.erase(mFdBatches.begin());
    return OK;
}

inline status_t MessageReader::takeBuffered(uint64_t size, WireBlock* out) {
    if (status_t err = WireBlock::allocate(size, out); err != OK) {
        return err;
    }
    std::memcpy(out->data(), mBuffer.get() + mBegin, size);
    consume(size);
    return OK;
}

status_t MessageReader::readBody(int fd, uint64_t size, MessageDeadline* deadline, WireBlock* out) {
    if (size <= kReadAhead) {
        status_t err = fillBefore(fd, size, deadline);
        return err == OK ? takeBuffered(size, out) : err;
    }
    if (status_t err = WireBlock::allocate(size, out); err != OK) {
        return err;
    }
    // The body's first bytes came with the header; the rest goes straight
    // into the block.
    const size_t head = buffered();
    std::memcpy(out->data(), mBuffer.get() + mBegin, head);
    consume(head);
    const status_t err = recvBefore(fd, out->data() + head, size - head, deadline);
    mOffset += size - head;
    return err;
}

status_t MessageReader::read(int fd, FirstByteWait wait, ReceivedMessage* out,
                             std::optional<std::chrono::steady_clock::time_point> restBy) {
    status_t err = buffered() > 0 ? OK : fill(fd, wait);
    // A small message usually came whole with the first read: then nothing
    // waits, and no clock is read.
    MessageDeadline deadline(restBy);
    if (err == OK) {
        err = fillBefore(fd, sizeof(out->header), &deadline);
    }
    if (err != OK) {
        return err;
    }
    const uint64_t start = mOffset;
    std::memcpy(&out->header, mBuffer.get() + mBegin, sizeof(out->header));
    uint32_t fdCount = 0;
    uint64_t size = 0;
    if ((err = checkFields(out->header, &fdCount, &size)) != OK) {
        return err;
    }
    consume(sizeof(out->header));
    // What *out held before gives way to this message's body and
    // descriptors (cheaper than making it anew, mostly empty as it is).
    if (size > 0) {
        // A small message's body came with its header.
        err = size <= buffered() ? takeBuffered(size, &out->body)
                                 : readBody(fd, size, &deadline, &out->body);
        if (err != OK) {
            return err;
        }
    } else if (out->body.size() > 0) {
        out->body = WireBlock();
    }
    out->fds.clear();
    return finish(start, fdCount, out);
}

status_t MessageReader::finish(uint64_t start, uint32_t fdCount, ReceivedMessage* out) {
    if (status_t err = takeFds(start, &out->fds); err != OK) {
        return err;
    }
    return out->fds.size() == fdCount ? OK : BAD_VALUE;
}

status_t MessageReader::fillNow(int fd) {
    compact();
    std::vector<unique_fd> fds;
    size_t got = 0;
    const size_t space = kReadAhead - mEnd;
    status_t err = recvAvailable(fd, mBuffer.get() + mEnd, space, &got, &fds, kMaxFdsPerMessage);
    // The kernel also ends a read after bytes that carried descriptors.
    mDrained = err == WOULD_BLOCK || (err == OK && got < space && fds.empty());
    return err == OK ? addRead(got, &fds) : err;
}

status_t MessageReader::readAvailable(int fd, ReceivedMessage* out) {
    Partial& partial = mPartial;
    if (!partial.active) {
        while (buffered() < sizeof(WireMessageHeader)) {
            if (status_t err = fillNow(fd); err != OK) {
                return err;
            }
        }
        const uint64_t start = mOffset;
        WireMessageHeader header;
        std::memcpy(&header, mBuffer.get() + mBegin, sizeof(header));
        uint32_t fdCount = 0;
        uint64_t size = 0;
        if (status_t err = checkFields(header, &fdCount, &size); err != OK) {
            out->header = header;  // the caller may answer a refused transaction
            return err;
        }
        consume(sizeof(header));
        if (size <= buffered()) {
            // Came whole with what was read, as a small message does: taken
            // at once, without the keeping of a partial one.
            if (size > 0) {
                if (status_t err = takeBuffered(size, &out->body); err != OK) {
                    return err;
                }
            } else if (out->body.size() > 0) {
                out->body = WireBlock();
            }
            out->header = header;
            out->fds.clear();
            return finish(start, fdCount, out);
        }
        partial.message.header = header;
        partial.start = start;
        partial.fdCount = fdCount;
        partial.filled = 0;
        if (status_t err = WireBlock::allocate(size, &partial.message.body); err != OK) {
            return err;
        }
        partial.active = true;
    }
    WireBlock& body = partial.message.body;
    const uint64_t size = body.size();
    while (partial.filled < size) {
        const uint64_t left = size - partial.filled;
        if (buffered() > 0) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(buffered(), left));
            std::memcpy(body.data() + partial.filled, mBuffer.get() + mBegin, take);
            consume(take);
            partial.filled += take;
            continue;
        }
        if (left <= kReadAhead) {
            if (status_t err = fillNow(fd); err != OK) {
                return err;
            }
            continue;
        }
        // The rest of a large body goes straight into its block; it carries
        // no descriptors.
        size_t got = 0;
        if (status_t err = recvAvailable(fd, body.data() + partial.filled,
                                         static_cast<size_t>(left), &got, nullptr, 0);
            err != OK) {
            mDrained = err == WOULD_BLOCK;
            return err;
        }
        mDrained = got < left;
        partial.filled += got;
        mOffset += got;
    }
    partial.active = false;
    out->header = partial.message.header;
    // Emptied, so that a next message without a body finds no size left.
    out->body = std::exchange(partial.message.body, WireBlock());
    out->fds.clear();
    return finish(partial.start, partial.fdCount, out);
}

status_t prepareConnection(int fd) {
    return setSocketTimeouts(fd, kSendTimeoutMillis, kReceiveTimeoutMillis);
}

namespace {

WireMessageHeader helloHeader(uint64_t token, ConnectionKind kind) {
    WireMessageHeader hello = makeHeader(kMessageHello);
    hello.code = kWireVersion;
    hello.txnFlags = kind;
    hello.node = token;
    return hello;
}

}  // namespace

namespace {

// Checks a HELLO whose framing is checked; *status is the answer a refusing
// server gives in it.
[[nodiscard]] status_t checkAnyHello(const WireMessageHeader& h, uint64_t* peerToken,
                                     ConnectionKind* kind, status_t* status) {
    if (h.type != kMessageHello || h.code != kWireVersion) {
        return BAD_VALUE;
    }
    *status = h.status;
    if (h.status != OK) {
        return OK;
    }
    if (h.txnFlags != kConnectionData && h.txnFlags != kConnectionControl) {
        return BAD_VALUE;
    }
    *peerToken = h.node;
    *kind = static_cast<ConnectionKind>(h.txnFlags);
    return OK;
}

[[nodiscard]] status_t readAnyHello(int fd, MessageReader* reader, uint64_t* peerToken,
                                    ConnectionKind* kind, status_t* status) {
    ReceivedMessage hello;
    if (status_t err = reader->read(fd, FirstByteWait::kBounded, &hello); err != OK) {
        return err;
    }
    return checkAnyHello(hello.header, peerToken, kind, status);
}

}  // namespace

status_t checkHello(const ReceivedMessage& hello, uint64_t* peerToken, ConnectionKind* kind) {
    status_t status = OK;
    if (status_t err = checkAnyHello(hello.header, peerToken, kind, &status); err != OK) {
        return err;
    }
    // Only a server refuses.
    return status == OK ? OK : BAD_VALUE;
}

status_t readHello(int fd, MessageReader* reader, uint64_t* peerToken, ConnectionKind* kind) {
    ReceivedMessage hello;
    if (status_t err = reader->read(fd, FirstByteWait::kBounded, &hello); err != OK) {
        return err;
    }
    return checkHello(hello, peerToken, kind);
}

status_t sendHello(int fd, uint64_t ownToken, ConnectionKind kind) {
    return sendMessage(fd, helloHeader(ownToken, kind), nullptr);
}

status_t sendRefusal(int fd, uint64_t ownToken, status_t why) {
    WireMessageHeader refusal = helloHeader(ownToken, ConnectionKind{});
    refusal.status = why;
    // A new connection's buffer is empty: the header fits, and a server
    // never waits for a peer it turns away.
    return send(fd, &refusal, sizeof(refusal), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(sizeof(refusal))
                   ? OK
                   : DEAD_OBJECT;
}

namespace {

// The server's answer to the HELLO we sent on `fd` (with result `sent`).
[[nodiscard]] status_t answerOfHello(int fd, status_t sent, ConnectionKind kind,
                                     uint64_t expectedToken) {
    // A server that turns us away may have answered and closed before our
    // HELLO went out: its answer is still there to read.
    uint64_t token = 0;
    ConnectionKind answered{};
    status_t status = OK;
    MessageReader reader;
    if (status_t err = readAnyHello(fd, &reader, &token, &answered, &status); err != OK) {
        return sent != OK ? sent : err;
    }
    if (status != OK) {
        // Refusal is the only answer a server gives in a HELLO; anything
        // else is a violation, never taken for the peer's death.
        return status == WOULD_BLOCK || status == PERMISSION_DENIED ? status : BAD_VALUE;
    }
    if (sent != OK) {
        return sent;
    }
    // The server speaks on a new connection only when asked.
    return token == expectedToken && answered == kind && reader.buffered() == 0 ? OK : BAD_VALUE;
}

}  // namespace

status_t clientHello(int fd, uint64_t ownToken, ConnectionKind kind, uint64_t expectedToken) {
    return answerOfHello(fd, sendHello(fd, ownToken, kind), kind, expectedToken);
}

status_t startHello(const std::string& path, uint64_t ownToken, ConnectionKind kind,
                    int timeoutMillis, PendingHello* out) {
    unique_fd fd;
    PeerCred cred{};
    status_t err = connectAllowed(path, &fd, &cred, timeoutMillis);
    if (err == OK) {
        // Our HELLO fits the empty buffer of a new connection: sending it
        // never waits.
        err = setSocketTimeouts(fd.get(), timeoutMillis, kReceiveTimeoutMillis);
    }
    if (err != OK) {
        return err;
    }
    out->sent = sendHello(fd.get(), ownToken, kind);
    out->sendTimeout = timeoutMillis;
    out->fd = std::move(fd);
    out->kind = kind;
    out->pid = cred.pid;
    return OK;
}

status_t finishHello(PendingHello* pending, uint64_t expectedToken, Clock::time_point deadline) {
    for (;;) {
        const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        pollfd p{pending->fd.get(), POLLIN, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            return TIMED_OUT;
        }
        if (ready > 0 || errno != EINTR) {
            break;  // the read tells what came
        }
    }
    // The answer is one message the server wrote at once: it is here whole.
    return answerOfHello(pending->fd.get(), pending->sent, pending->kind, expectedToken);
}

status_t connectToPeer(const std::string& path, uint64_t ownToken, ConnectionKind kind,
                       uint64_t expectedToken, unique_fd* out, pid_t* pid) {
    PendingHello pending;
    status_t err = startHello(path, ownToken, kind, kDefaultWaitMillis, &pending);
    if (err == OK && pid != nullptr) {
        *pid = pending.pid;
    }
    if (err == OK) {
        err = finishHello(&pending, expectedToken,
                          Clock::now() + std::chrono::milliseconds(kDefaultWaitMillis));
    }
    if (err == OK) {
        *out = std::move(pending.fd);
    }
    return err;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

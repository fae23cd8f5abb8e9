#pragma once

// Framing of the messages the socket transport exchanges on Unix stream
// sockets. Every field is little-endian.
//
// A message is one WireMessageHeader (56 bytes), followed, for TRANSACTION,
// ONEWAY and a REPLY with status OK, by the codec body of the parcel
// (ParcelCodec::bodySize(header.parcel) bytes, see ParcelCodec.h). The
// descriptors of the parcel's native handles travel with the first byte of
// the header (SCM_RIGHTS), exactly header.parcel.fdCount of them. A message is
// written with one sendAll of [header, body iovecs...]; the sender's first
// sendmsg carries the descriptors and no byte of another message.
//
//   uint32 magic      kWireMagic
//   uint16 type       MessageType
//   uint16 flags      MessageFlags
//   uint32 code       TRANSACTION/ONEWAY: transaction code; HELLO: kWireVersion
//   uint32 txnFlags   TRANSACTION/ONEWAY: the caller's flags; HELLO: ConnectionKind
//                     (zero in a refusal)
//   int32  status     REPLY/ACQUIRE_RESULT: the answer; the server's HELLO:
//                     WOULD_BLOCK or PERMISSION_DENIED when it refuses the
//                     connection
//   uint32 seq        a request's number on its connection, echoed by its answer
//   uint64 node       TRANSACTION/ONEWAY/ACQUIRE/RELEASE: the object; HELLO: the
//                     sender's process token
//   uint64 count      RELEASE: how many references the sender gives back;
//                     REGION: kRegionSize; with kFlagBodyInRegion: the body's
//                     offset in the connection's region
//   WireParcelHeader  the parcel of TRANSACTION/ONEWAY/REPLY; zero otherwise
//
// Fields a type does not use are zero.
//
// Large bodies (SharedRegion.h). A client may give a data connection a
// shared-memory region: REGION carries its descriptor (exactly one, no body,
// count = kRegionSize) and the server answers REGION_RESULT (status OK, or
// NO_MEMORY when it cannot map it: the connection goes on without). Once the
// region is set up, a TRANSACTION or a REPLY with status OK may carry
// kFlagBodyInRegion: its body is not on the socket but at offset `count` of
// the region, bodySize(header.parcel) bytes; the descriptors still travel
// with the header. A second REGION, the flag on another type or on a
// connection without a region, and a body beyond the region's end are
// protocol violations.
//
// Conversation on a data connection (client = the side that connected):
//   client HELLO(data) -> server HELLO(data), then any number of
//   client TRANSACTION -> server REPLY
//   client ONEWAY                (no answer; with kFlagHoldsRefs the server
//                                 answers FREE_REFS once it has taken the
//                                 references in the parcel)
//   client ACQUIRE -> server ACQUIRE_RESULT
//   client REGION -> server REGION_RESULT (once)
//   client RELEASE               (no answer)
//   a REPLY with kFlagHoldsRefs is answered by the client's FREE_REFS.
// On a control connection: client HELLO(control) -> server HELLO(control),
// then nothing. Its end tells each side the other is gone.
// A server over its connection bounds answers a new connection, at once and
// without reading it, with a refusal (a HELLO with status WOULD_BLOCK) and
// closes it: the client reports "too many connections" instead of taking the
// server for dead. A peer the server may not talk to (peerAllowed()) is
// refused the same way with PERMISSION_DENIED, after its HELLO, so that it
// learns it is not let in. Any other nonzero status in a HELLO is a
// violation.
//
// Anything else (bad magic or version, unknown type or flag, nonzero unused
// fields, a body where none belongs, a malformed body, an unknown node, an
// answer nobody asked for, a wrong seq, an oversize body, descriptors that do
// not match the parcel) is a protocol violation: the message is refused and
// the connection closed. A server first answers a refused TRANSACTION with a
// REPLY carrying the refusal's status (BAD_VALUE, FAILED_TRANSACTION for an
// oversize body); a REPLY with another status than OK has no body and no flags.
//
// Resource bounds:
//   body size               Parcel::kDefaultSizeLimit + kBodySlack bytes, checked
//                           before the body is allocated
//   descriptors per message kMaxFdsPerMessage (socket.h)
//   connections accepted    at most kMaxAcceptedConnections at once per
//                           process and kMaxConnectionsPerPeer from one peer
//                           process, less when the process may open fewer
//                           descriptors (connectionBounds, SocketServer.h)
//   data connections        an eighth of the descriptor limit, at most
//                           kMaxDataConnectionsPerPeer, opened to one peer;
//                           further callers wait for an idle one, and so does
//                           one refused another while some are open (nested
//                           calls and reference acquisitions do not wait)
//   send timeout            kSendTimeoutMillis: a peer that does not read for
//                           that long loses the connection (the timeout runs
//                           again after each partial write); a caller's sends
//                           have its call timeout instead when one is set
//   receive timeout         kReceiveTimeoutMillis for HELLO (a caller waits for
//                           the server's at most its call timeout, else
//                           kDefaultWaitMillis) and for the rest of
//                           a message once its first byte came (a blocking
//                           reader counts from its first wait for it); a data
//                           connection that has sent nothing since its HELLO is
//                           closed after kIdleIntroducedMillis (SocketServer.h),
//                           one that has waits for its next message without
//                           limit, and so does a control connection

#include <android-base/unique_fd.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utils/Errors.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ParcelCodec.h"

namespace android {
namespace hardware {
namespace details {

constexpr uint32_t kWireMagic = 0x4d42584e;  // "NXBM"
constexpr uint32_t kWireVersion = 1;

enum MessageType : uint16_t {
    kMessageHello = 1,
    kMessageTransaction = 2,
    kMessageOneway = 3,
    kMessageReply = 4,
    kMessageAcquire = 5,
    kMessageAcquireResult = 6,
    kMessageRelease = 7,
    kMessageFreeRefs = 8,
    kMessageRegion = 9,
    kMessageRegionResult = 10,
};

enum MessageFlags : uint16_t {
    // The caller is itself running a transaction from the receiving process.
    kFlagNested = 1,
    // The sender keeps the parcel's objects alive until the receiver's FREE_REFS.
    kFlagHoldsRefs = 2,
    // The body lies in the connection's shared region, at offset `count`.
    kFlagBodyInRegion = 4,
};

enum ConnectionKind : uint32_t {
    kConnectionData = 1,
    kConnectionControl = 2,
};

constexpr size_t kBodySlack = 4096;
constexpr size_t kMaxBodySize = Parcel::kDefaultSizeLimit + kBodySlack;
// A connection's shared region holds the largest message body.
constexpr size_t kRegionSize = kMaxBodySize;
constexpr size_t kMaxAcceptedConnections = 16384;
constexpr size_t kMaxConnectionsPerPeer = 64;
constexpr size_t kMaxDataConnectionsPerPeer = 32;
// A server gives a peer the transport's default wait (kDefaultWaitMillis,
// hwbinder/ProcessState.h) for a HELLO, the rest of a message and to take
// what it is sent, as a caller without a call timeout has it.
constexpr int kSendTimeoutMillis = kDefaultWaitMillis;
constexpr int kReceiveTimeoutMillis = kDefaultWaitMillis;

struct WireMessageHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t flags;
    uint32_t code;
    uint32_t txnFlags;
    int32_t status;
    uint32_t seq;
    uint64_t node;
    uint64_t count;
    WireParcelHeader parcel;
};
static_assert(sizeof(WireMessageHeader) == 56, "WireMessageHeader layout");

// A header of `type` with every other field zero.
inline WireMessageHeader makeHeader(MessageType type) {
    WireMessageHeader header{};
    header.magic = kWireMagic;
    header.type = type;
    return header;
}

// A received message whose framing has been checked; the body (if any) is
// still to be decoded with ParcelCodec::decode.
struct ReceivedMessage {
    WireMessageHeader header{};
    WireBlock body;
    std::vector<android::base::unique_fd> fds;
};

// A message laid out for sendmsg: the header alone (parcel null) or with an
// encoded parcel, whose memory (and the header's) must outlive it. With
// kFlagBodyInRegion in the header only the header and the parcel's
// descriptors go out: the body is in the region already.
class OutgoingMessage {
  public:
    OutgoingMessage(const WireMessageHeader& header, const EncodedParcel* parcel);
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    const iovec* iov() const { return mIov; }
    size_t iovCount() const { return mCount; }
    const int* fds() const { return mFds; }
    size_t fdCount() const { return mFdCount; }
    size_t size() const { return mSize; }

  private:
    static constexpr size_t kSmallPiece = 1024;
    static constexpr size_t kInline = 16;
    // A message that fits the staging buffer goes out as one piece, copied
    // there whole; false for a larger one, whose layout is then add()'s.
    bool stageWhole(const WireMessageHeader& header, const IovecList& body);
    // The pieces of a larger one: see add() in WireMessage.cc.
    void add(const void* base, size_t length);

    alignas(8) uint8_t mStaging[4 * kSmallPiece];
    size_t mStaged = 0;
    bool mLastStaged = false;
    iovec mInlineIov[kInline];
    std::vector<iovec> mHeapIov;
    iovec* mIov;
    size_t mCount = 0;
    size_t mSize = 0;
    const int* mFds = nullptr;
    size_t mFdCount = 0;
};

// The bytes of `iov` from offset `from` on.
void gatherFrom(const iovec* iov, size_t count, size_t from, std::vector<uint8_t>* out);

// Sends a header alone (parcel must be null) or with an encoded parcel.
[[nodiscard]] status_t sendMessage(int fd, const WireMessageHeader& header,
                                   const EncodedParcel* parcel);

// How long the first byte of a message may take to come.
enum class FirstByteWait { kForever, kBounded };

// By when the rest of a message must have come (WireMessage.cc).
class MessageDeadline;

// The receiving side of one connection. A read takes whatever the stream
// holds, up to kReadAhead bytes, so that a small message comes in one
// recvmsg; bytes of the messages after it (and their descriptors) wait here
// for the next call. A body larger than what came with its header is read
// straight into its block after the part that came.
//
// Descriptors travel with the first byte of their message, and the kernel
// ends a read after the bytes that carried them: the descriptors of a read
// belong to the message that starts in that read and reaches its end.
class MessageReader {
  public:
    static constexpr size_t kReadAhead = 8192;

    MessageReader() = default;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Receives the next message of `fd` and checks its framing. The socket's
    // receive timeout bounds the wait for its first byte when kBounded; the
    // rest of the message must come by `restBy` when given (a call's
    // deadline), else within kReceiveTimeoutMillis of the first read that has
    // to wait for it. DEAD_OBJECT
    // at the peer's end, TIMED_OUT, BAD_VALUE for a malformed message,
    // FAILED_TRANSACTION for an oversize body (refused unread). After an
    // error the stream is out of step: the connection must be closed.
    [[nodiscard]] status_t read(
            int fd, FirstByteWait wait, ReceivedMessage* out,
            std::optional<std::chrono::steady_clock::time_point> restBy = std::nullopt);

    // The same for a non-blocking socket, never waiting: takes what has
    // come and gives the message once all of it is there, WOULD_BLOCK
    // before (what came is kept for the next call). The caller bounds how
    // long a started message may take (see midMessage()).
    [[nodiscard]] status_t readAvailable(int fd, ReceivedMessage* out);
    // Waits up to the socket's receive timeout for input when none is kept
    // (an otherwise non-blocking socket, read with MSG_DONTWAIT, keeps a
    // receive timeout for this), and keeps what came for readAvailable():
    // one recvmsg that blocks, where an epoll wait and a read would be two.
    // TIMED_OUT when nothing came.
    [[nodiscard]] status_t awaitInput(int fd);
    // Whether part of a message has come and the rest is awaited.
    bool midMessage() const { return mPartial.active || buffered() > 0; }
    // Whether the last read of readAvailable() took everything the socket
    // held then (so that anything more will be announced as new input).
    bool drained() const { return mDrained; }

    // Bytes that came ahead of any message asked for.
    size_t buffered() const { return mEnd - mBegin; }

  private:
    // The descriptors one read brought, with the stream offsets of its bytes.
    struct FdBatch {
        uint64_t from;
        uint64_t to;
        std::vector<android::base::unique_fd> fds;
    };

    // Moves the buffered bytes to the front, making room behind them.
    void compact();
    // One read into the buffer, waiting for at most the socket's timeout
    // (forever with kForever).
    [[nodiscard]] status_t fill(int fd, FirstByteWait wait);
    // Reads until `want` bytes are buffered, the last before `deadline`.
    // Mostly they are already (a small message comes in one read): that is
    // looked at here, and only the reads are a call.
    [[nodiscard]] status_t fillBefore(int fd, size_t want, MessageDeadline* deadline) {
        return buffered() >= want ? OK : readUntil(fd, want, deadline);
    }
    [[nodiscard]] status_t readUntil(int fd, size_t want, MessageDeadline* deadline);
    // Counts `got` bytes more read, with the descriptors that came with them.
    [[nodiscard]] status_t addRead(size_t got, std::vector<android::base::unique_fd>* fds) {
        const uint64_t from = mOffset + buffered();
        mEnd += got;
        return fds->empty() ? OK : keepFds(from, got, fds);
    }
    [[nodiscard]] status_t keepFds(uint64_t from, size_t got,
                                   std::vector<android::base::unique_fd>* fds);
    void consume(size_t bytes);
    // Reads a body of `size` bytes (at least one) into a new block.
    [[nodiscard]] status_t readBody(int fd, uint64_t size, MessageDeadline* deadline,
                                    WireBlock* out);
    // The same for a body that is buffered whole.
    [[nodiscard]] status_t takeBuffered(uint64_t size, WireBlock* out);
    // The descriptors of the message read last, which began at stream offset
    // `start`; BAD_VALUE for descriptors no message can own.
    [[nodiscard]] status_t takeFds(uint64_t start, std::vector<android::base::unique_fd>* out);

    // A message of readAvailable() whose header has come, with the part of
    // its body that came; kept in place, so that a message costs no
    // allocation of its own.
    struct Partial {
        bool active = false;
        ReceivedMessage message;
        uint64_t start = 0;  // stream offset of its header
        uint32_t fdCount = 0;
        uint64_t filled = 0;
    };
    // One read of what has come into the buffer, never waiting.
    [[nodiscard]] status_t fillNow(int fd);
    // Whether the descriptors the message brought are the ones it announces.
    [[nodiscard]] status_t finish(uint64_t start, uint32_t fdCount, ReceivedMessage* out);

    Partial mPartial;
    bool mDrained = false;
    std::unique_ptr<uint8_t[]> mBuffer;
    size_t mBegin = 0;
    size_t mEnd = 0;
    uint64_t mOffset = 0;  // stream offset of mBuffer[mBegin]
    std::vector<FdBatch> mFdBatches;
};

// Turns a received body into a parcel (see ParcelCodec::decode).
[[nodiscard]] inline status_t decodeBody(ReceivedMessage* message, BinderResolver* resolver,
                                         Parcel* out) {
    return ParcelCodec::decode(message->header.parcel, std::move(message->body),
                               std::move(message->fds), resolver, kMaxBodySize, out);
}

// Applies the transport's send and receive timeouts to a new connection.
[[nodiscard]] status_t prepareConnection(int fd);

// Exchanges HELLO on a new connection: the client sends first and checks
// that the answer comes from `expectedToken`; WOULD_BLOCK or
// PERMISSION_DENIED when the server refused the connection.
[[nodiscard]] status_t clientHello(int fd, uint64_t ownToken, ConnectionKind kind,
                                   uint64_t expectedToken);

// A client's new connection whose HELLO went out and whose answer has not
// been read. A stopped server answers once it runs again, so a caller that
// gives up waiting keeps it for the next caller, who waits on the same one
// instead of opening another.
struct PendingHello {
    android::base::unique_fd fd;
    ConnectionKind kind{};
    pid_t pid = 0;        // the server's, from SO_PEERCRED
    status_t sent = OK;   // how sending our HELLO went
    int sendTimeout = 0;  // the socket's, in milliseconds
    bool waited = false;  // a caller gave up on it before
};
// Connects to the server at `path` (a process we may talk to), waiting at
// most `timeoutMillis` for a place in its backlog, and sends our HELLO.
[[nodiscard]] status_t startHello(const std::string& path, uint64_t ownToken, ConnectionKind kind,
                                  int timeoutMillis, PendingHello* out);
// Waits until `deadline` for the server's answer and checks that it comes
// from `expectedToken`. TIMED_OUT leaves *pending as it was, to be waited on
// again; after any other result it is spent.
[[nodiscard]] status_t finishHello(PendingHello* pending, uint64_t expectedToken,
                                   std::chrono::steady_clock::time_point deadline);
// Both, within kDefaultWaitMillis; *pid (when given) receives the server's
// pid once it is known, also when the server then refuses the connection.
[[nodiscard]] status_t connectToPeer(const std::string& path, uint64_t ownToken,
                                     ConnectionKind kind, uint64_t expectedToken,
                                     android::base::unique_fd* out, pid_t* pid = nullptr);
// The server's side: reads a checked HELLO (peer's token and kind), answers
// only through sendHello once the connection has been admitted.
[[nodiscard]] status_t readHello(int fd, MessageReader* reader, uint64_t* peerToken,
                                 ConnectionKind* kind);
// Checks a client's HELLO that came.
[[nodiscard]] status_t checkHello(const ReceivedMessage& hello, uint64_t* peerToken,
                                  ConnectionKind* kind);
[[nodiscard]] status_t sendHello(int fd, uint64_t ownToken, ConnectionKind kind);
// Turns a new connection away with `why`, WOULD_BLOCK or PERMISSION_DENIED
// (see the framing above); never waits.
[[nodiscard]] status_t sendRefusal(int fd, uint64_t ownToken, status_t why = WOULD_BLOCK);

}  // namespace details
}  // namespace hardware
}  // namespace android

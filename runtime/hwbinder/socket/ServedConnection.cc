#define LOG_TAG "hwbinder"

#include "ServedConnection.h"

#include <fcntl.h>
#include <hwbinder/IPCThreadState.h>
#include <log/log.h>
#include <sys/uio.h>
#include <unistd.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "CallRecorder.h"
#include "SocketRuntime.h"
#include "SocketServer.h"
#include "SocketTransport.h"

namespace android {
namespace hardware {
namespace details {

using android::base::unique_fd;

// The deadline is set at once, so that a peer that connects and never says hello is timed as well.
ServedConnection::ServedConnection(SocketServer* server, SocketRuntime* runtime, unique_fd fd,
                                   const PeerCred& cred)
    : mServer(server), mRuntime(runtime), mFd(std::move(fd)), mCred(cred), mAccepted(Clock::now()) {
    setDeadline();
}

ServedConnection::~ServedConnection() {
    // Forgotten by the runtime before the descriptor closes, so that nobody
    // shuts down a number reused by someone else.
    if (mStage != Stage::kAccepted) {
        mRuntime->leave(mPeer, mCred.pid, mFd.get(), mStage == Stage::kControl);
    }
    mServer->releaseQueued(mCred.pid, mPendingBytes);
    ALOGV("closed a %s connection of pid %d",
          mStage == Stage::kAccepted  ? "new"
          : mStage == Stage::kControl ? "control"
                                      : "data",
          mCred.pid);
}

void ServedConnection::setDeadline() {
    using std::chrono::milliseconds;
    Clock::time_point deadline{};
    if (mStage == Stage::kAccepted) {
        deadline = mAccepted + milliseconds(kReceiveTimeoutMillis);
    } else if (!mPending.empty()) {
        deadline = mLastProgress + milliseconds(kSendTimeoutMillis);
    } else if (mReader.midMessage()) {
        if (!mMidMessage) {
            mMidMessage = true;
            mMessageStarted = Clock::now();
        }
        deadline = mMessageStarted + milliseconds(kReceiveTimeoutMillis);
    } else if (mStage == Stage::kIntroduced) {
        deadline = mIntroduced + milliseconds(kIdleIntroducedMillis);
    }
    mDeadline.store(deadline == Clock::time_point{} ? 0 : deadline.time_since_epoch().count(),
                    std::memory_order_relaxed);
}

ServedConnection::Next ServedConnection::onEvent(bool hangup) {
    if (!mPending.empty()) {
        const status_t err = flush();
        if (err == WOULD_BLOCK) {
            setDeadline();
            return Next::kWrite;
        }
        if (err != OK) {
            return Next::kClose;
        }
    }
    for (;;) {
        ReceivedMessage message;
        const status_t err = mReader.readAvailable(mFd.get(), &message);
        if (err == WOULD_BLOCK) {
            setDeadline();
            return Next::kRead;
        }
        if (err != OK) {
            if (mStage != Stage::kAccepted && err != DEAD_OBJECT &&
                message.header.type == kMessageTransaction) {
                // A courtesy before the connection closes: if it cannot be
                // sent, the client learns from the close instead.
                (void)sendStatus(message.header.seq, err);
            }
            return drop(err);
        }
        mMidMessage = false;  // the next one, if begun, starts its own time
        if (mStage == Stage::kAccepted) {
            if (!admit(message)) {
                return Next::kClose;
            }
            continue;
        }
        // The peer never writes on its control connection: anything there is
        // a violation.
        if (mStage == Stage::kControl) {
            return Next::kClose;
        }
        mStage = Stage::kInUse;
        if (!serveData(&message)) {
            return Next::kClose;
        }
        if (!mPending.empty()) {
            // Nothing more is read until the peer has taken the answer.
            setDeadline();
            return Next::kWrite;
        }
        if (!hangup && !mReader.midMessage() && mReader.drained()) {
            // Nothing is left over, and whatever comes next is announced:
            // no read to find nothing.
            setDeadline();
            return Next::kRead;
        }
    }
}

// Running out of time here is not an error of the peer: it gives kQuiet, not kClose, and leaves
// the deadline as it was.
ServedConnection::Next ServedConnection::awaitMessage() {
    const status_t err = mReader.awaitInput(mFd.get());
    if (err == TIMED_OUT) {
        return Next::kQuiet;
    }
    return err == OK ? onEvent(false) : drop(err);
}

// DEAD_OBJECT is the ordinary end of a connection and is not worth a warning.
ServedConnection::Next ServedConnection::drop(status_t err) {
    if (err != DEAD_OBJECT) {
        ALOGW("dropping a connection of pid %d: %s", mCred.pid, statusToString(err).c_str());
    }
    return Next::kClose;
}

bool ServedConnection::admit(const ReceivedMessage& hello) {
    uint64_t token = 0;
    ConnectionKind kind;
    if (checkHello(hello, &token, &kind) != OK || token == mRuntime->token()) {
        return false;
    }
    if (!peerAllowed(mCred)) {
        ALOGD("refused a connection of pid %d: uid %u is neither ours nor in the socket group",
              mCred.pid, mCred.uid);
        // Best effort: the close that follows refuses it anyway.
        (void)sendRefusal(mFd.get(), mRuntime->token(), PERMISSION_DENIED);
        return false;
    }
    mPeer = token;
    const bool control = kind == kConnectionControl;
    if (status_t err = mRuntime->admit(mPeer, mCred.pid, mFd.get(), control); err != OK) {
        if (err == WOULD_BLOCK) {
            // Best effort, as above: the close refuses it anyway.
            (void)sendRefusal(mFd.get(), mRuntime->token());
        }
        return false;
    }
    mStage = control ? Stage::kControl : Stage::kIntroduced;
    mIntroduced = Clock::now();
    return sendHello(mFd.get(), mRuntime->token(), kind) == OK;
}

// False means that the connection must be closed, either for a breach of the protocol or because
// an answer could not be sent.
bool ServedConnection::serveData(ReceivedMessage* message) {
    const WireMessageHeader& header = message->header;
    // Any message of the client says it has taken our last reply out.
    mRegion.release();
    // After a reply that holds references, the next message must release them. If that reply had
    // seq 7, only a FreeRefs with seq 7 is accepted; a new transaction closes the connection.
    // Until then the binders stay in mPendingRefs, so that the objects live while the peer takes
    // its own references.
    if (!mPendingRefs.empty()) {
        if (header.type != kMessageFreeRefs || header.seq != mPendingSeq) {
            return false;
        }
        mPendingRefs.clear();
        return true;
    }
    switch (header.type) {
        case kMessageTransaction:
        case kMessageOneway:
            return serveTransaction(message);
        case kMessageAcquire:
            return serveAcquire(header);
        case kMessageRelease:
            mRuntime->releaseExport(header.node, mPeer, header.count);
            return true;
        case kMessageRegion:
            return serveRegion(message);
        default:
            return false;
    }
}

// Inlined into each of its two callers, so that the call without capture
// costs what it would without this template.
template <bool kCaptured>
inline __attribute__((always_inline)) bool ServedConnection::call(BHwBinder* target,
                                                                  const WireMessageHeader& header,
                                                                  const Parcel& data) {
    const bool oneway = header.type == kMessageOneway;
    IPCThreadState* thread = IPCThreadState::self();
    thread->setCallingIdentity(mCred.pid, mCred.uid);
    IncomingCall incoming(mPeer);
    // Nothing at all unless captured.
    struct NoRecorder {};
    std::conditional_t<kCaptured, std::optional<CallRecorder>, NoRecorder> recorder;
    if constexpr (kCaptured) {
        recorder.emplace(mCred.pid, mCred.uid, header.code, header.txnFlags, data);
    }
    Parcel reply;
    if (oneway) {
        const status_t err =
                target->transact(header.code, data, &reply, header.txnFlags | IBinder::FLAG_ONEWAY);
        thread->clearCallingIdentity();
        if constexpr (kCaptured) {
            recorder->finish(err);
        }
        return true;
    }
    // At most two pointers for the callback to capture, which std::function
    // keeps without allocating.
    struct Answer {
        ServedConnection* connection;
        uint32_t seq;
        bool replied;
        status_t sent;
    } answer{this, header.seq, false, OK};
    const uint32_t flags = header.txnFlags & ~uint32_t{IBinder::FLAG_ONEWAY};
    status_t err;
    if constexpr (kCaptured) {
        err = target->transact(header.code, data, &reply, flags,
                               [a = &answer, r = &recorder](Parcel& finished) {
                                   a->replied = true;
                                   (*r)->reply(finished);
                                   a->sent = a->connection->sendReply(a->seq, finished);
                               });
    } else {
        err = target->transact(header.code, data, &reply, flags, [a = &answer](Parcel& finished) {
            a->replied = true;
            a->sent = a->connection->sendReply(a->seq, finished);
        });
    }
    thread->clearCallingIdentity();
    if (!answer.replied) {
        err = err != OK ? err : UNKNOWN_ERROR;
        answer.sent = sendStatus(header.seq, err);
    }
    if constexpr (kCaptured) {
        recorder->finish(err);
    }
    return answer.sent == OK;
}

bool ServedConnection::serveTransaction(ReceivedMessage* message) {
    const WireMessageHeader& header = message->header;
    const bool oneway = header.type == kMessageOneway;
    Parcel data;
    SocketResolver resolver(mPeer);
    // A body in the region is copied out first: the client can still write
    // there, so only the copy is validated and used.
    status_t err = takeRegionBody(mRegion, message);
    if (err == OK) {
        err = decodeBody(message, &resolver, &data);
    }
    sp<BHwBinder> target;
    if (err == OK) {
        target = mRuntime->findExport(header.node, &mExportCache);
        err = target != nullptr ? OK : BAD_VALUE;
    }
    if (err != OK) {
        if (!oneway) {
            // The connection closes next: a status that cannot be sent
            // reaches the client as that close.
            (void)sendStatus(header.seq, err);
        }
        return false;
    }
    if (header.flags & kFlagHoldsRefs) {
        WireMessageHeader freeRefs = makeHeader(kMessageFreeRefs);
        freeRefs.seq = header.seq;
        if (send(freeRefs, nullptr) != OK) {
            return false;
        }
    }
    // The one test a call pays for capture (hwbinder/Capture.h).
    if (__builtin_expect(gCaptureAttached.load(std::memory_order_relaxed), false)) {
        return callCaptured(target.get(), header, data);
    }
    return call<false>(target.get(), header, data);
}

// Out of line, so that the call without capture keeps its own registers.
__attribute__((noinline)) bool ServedConnection::callCaptured(BHwBinder* target,
                                                              const WireMessageHeader& header,
                                                              const Parcel& data) {
    return call<true>(target, header, data);
}

bool ServedConnection::serveAcquire(const WireMessageHeader& header) {
    WireMessageHeader answer = makeHeader(kMessageAcquireResult);
    answer.seq = header.seq;
    // An object that is gone is a normal answer, and the connection stays open.
    answer.status = mRuntime->acquireExport(header.node, mPeer) ? OK : NAME_NOT_FOUND;
    return send(answer, nullptr) == OK;
}

bool ServedConnection::serveRegion(ReceivedMessage* message) {
    if (mRegionOffered) {
        return false;  // one region per connection
    }
    // Set before the attempt, so an offer that fails also uses up the connection's single one.
    mRegionOffered = true;
    WireMessageHeader answer = makeHeader(kMessageRegionResult);
    answer.seq = message->header.seq;
    // The message must carry a descriptor. A mapping that fails is answered with NO_MEMORY and the
    // connection goes on without a region; any other error closes it.
    const RegionError err =
            SharedRegion::adopt(std::move(message->fds.front()), kRegionSize, &mRegion);
    if (err == RegionError::kMap) {
        // Ours to bear: the client carries its bodies through the socket.
        ALOGW("large bodies of pid %d go through the socket: %s", mCred.pid, describe(err));
        answer.status = NO_MEMORY;
    } else if (err != RegionError::kNone) {
        ALOGW("dropping a connection of pid %d: %s", mCred.pid, describe(err));
        return false;
    }
    return send(answer, nullptr) == OK;
}

status_t ServedConnection::sendStatus(uint32_t seq, status_t status) {
    WireMessageHeader answer = makeHeader(kMessageReply);
    answer.seq = seq;
    answer.status = status;
    return send(answer, nullptr);
}

status_t ServedConnection::sendReply(uint32_t seq, Parcel& reply) {
    if (reply.transactionSize() > Parcel::kDefaultSizeLimit) {
        ALOGE("reply of %zu bytes exceeds the transaction limit of %zu bytes",
              reply.transactionSize(), Parcel::kDefaultSizeLimit);
        return sendStatus(seq, FAILED_TRANSACTION);
    }
    SocketFlattener flattener(mPeer);
    EncodedParcel encoded;
    if (status_t err = ParcelCodec::encode(reply, &flattener, &encoded); err != OK) {
        flattener.undo();
        return sendStatus(seq, err);
    }
    WireMessageHeader answer = makeHeader(kMessageReply);
    answer.seq = seq;
    answer.flags = flattener.holdsRefs() ? kFlagHoldsRefs : 0;
    answer.parcel = encoded.header;
    // The client's next message frees the region, and it sends none before
    // this reply: the region is free for it unless the body is small.
    bool inRegion = false;
    status_t err = OK;
    if (bodyForRegion(mRegion, encoded)) {
        err = sendThroughRegion(
                &mRegion, &answer, encoded,
                [this](const iovec& piece, const int* fds, size_t fdCount) {
                    return sendPieces(&piece, 1, piece.iov_len, fds, fdCount);
                },
                &inRegion);
    }
    if (err == OK && !inRegion) {
        err = send(answer, &encoded);
    }
    if (err != OK) {
        flattener.undo();
        return err;
    }
    if (flattener.holdsRefs()) {
        mPendingRefs = std::move(encoded.binders);
        mPendingSeq = seq;
    }
    return OK;
}

status_t ServedConnection::send(const WireMessageHeader& header, const EncodedParcel* parcel) {
    OutgoingMessage message(header, parcel);
    return sendPieces(message.iov(), message.iovCount(), message.size(), message.fds(),
                      message.fdCount());
}

status_t ServedConnection::sendPieces(const iovec* iov, size_t count, size_t size, const int* fds,
                                      size_t fdCount) {
    size_t sent = 0;
    if (mPending.empty()) {
        const status_t err = sendAvailable(mFd.get(), iov, count, fds, fdCount, &sent);
        if (err == OK && sent == size) {
            return OK;
        }
        if (err != OK && err != WOULD_BLOCK) {
            return err;
        }
    }
    // Kept for the peer to read later, within its process's bound.
    const size_t left = size - sent;
    if (!mServer->holdQueued(mCred.pid, left)) {
        ALOGD("dropping a connection of pid %d: over %zu bytes of unread replies", mCred.pid,
              kMaxQueuedBytesPerPeer);
        return NO_MEMORY;
    }
    Pending pending;
    gatherFrom(iov, count, sent, &pending.bytes);
    if (sent == 0) {
        for (size_t i = 0; i < fdCount; ++i) {
            pending.fds.emplace_back(fcntl(fds[i], F_DUPFD_CLOEXEC, 0));
            if (!pending.fds.back().ok()) {
                mServer->releaseQueued(mCred.pid, left);
                return NO_MEMORY;
            }
        }
    }
    if (mPending.empty()) {
        mLastProgress = Clock::now();
    }
    mPending.push_back(std::move(pending));
    mPendingBytes += left;
    return OK;
}

status_t ServedConnection::flush() {
    while (!mPending.empty()) {
        Pending& front = mPending.front();
        // Continues where the last send stopped: with 150 of 400 bytes gone, it starts at byte 150
        // and offers 250.
        iovec iov{front.bytes.data() + front.sent, front.bytes.size() - front.sent};
        std::vector<int> fds;
        for (const unique_fd& fd : front.fds) {
            fds.push_back(fd.get());
        }
        size_t sent = 0;
        const status_t err = sendAvailable(mFd.get(), &iov, 1, fds.data(), fds.size(), &sent);
        if (err != OK) {
            if (err != WOULD_BLOCK) {
                return err;
            }
            return WOULD_BLOCK;
        }
        // Cleared after the first successful send, so that the rest of the entry does not deliver
        // the descriptors again. When the socket is full they stay for the next try.
        front.fds.clear();
        front.sent += sent;
        // Kept in step with the server's count, so that the destructor returns exactly what is
        // still unsent.
        mPendingBytes -= sent;
        mServer->releaseQueued(mCred.pid, sent);
        mLastProgress = Clock::now();
        if (front.sent == front.bytes.size()) {
            mPending.pop_front();
        }
    }
    return OK;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

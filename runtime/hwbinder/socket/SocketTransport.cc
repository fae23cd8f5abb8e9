#define LOG_TAG "hwbinder"

#include "SocketTransport.h"

#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <log/log.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "LoopbackTransport.h"
#include "Settings.h"
#include "SocketRuntime.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {

using android::base::MutexLock;
using android::base::unique_fd;
using android::base::UniqueLock;

namespace {

// The limit itself still fits; one byte more is refused, before anything is exported or sent.
bool fitsLimit(const Parcel& parcel) {
    if (parcel.transactionSize() <= Parcel::kDefaultSizeLimit) {
        return true;
    }
    ALOGE("parcel of %zu bytes exceeds the transaction limit of %zu bytes",
          parcel.transactionSize(), Parcel::kDefaultSizeLimit);
    return false;
}

// 0 or less: no call timeout.
int callTimeoutFromSettings() {
    static_assert(nerix::settings::kTable[nerix::settings::kCallTimeoutMs].max <= INT_MAX);
    const int64_t ms = nerix::settings::number(nerix::settings::kCallTimeoutMs);
    return ms > 0 ? static_cast<int>(ms) : 0;
}

std::atomic<int> gCallTimeoutMillis{callTimeoutFromSettings()};
// The calling thread's narrower bound (ScopedCallTimeout); 0 when none.
__attribute__((tls_model("initial-exec"))) thread_local int tScopedCallTimeoutMillis = 0;

// Waits for the first byte of the answer to a call on `fd` until the call's
// deadline. A peer that takes longer is not dead (it may be paused or busy):
// the caller gets TIMED_OUT and the connection, out of step now, is closed.
[[nodiscard]] status_t awaitAnswerWithin(int fd, CallDeadline* deadline, pid_t peer) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, deadline->leftMillis());
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return OK;  // the read that follows tells what came
        }
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline->get()) {
            ALOGW("pid %d did not answer within %g s", peer, deadline->callTimeout() / 1000.0);
            return TIMED_OUT;
        }
    }
}

// The same when a call timeout is set and nothing of the answer is here yet;
// without one, all it costs a call is this look.
[[nodiscard]] inline status_t awaitAnswer(int fd, const MessageReader& reader,
                                          CallDeadline* deadline, pid_t peer) {
    return deadline->callTimeout() == 0 || reader.buffered() > 0
                   ? OK
                   : awaitAnswerWithin(fd, deadline, peer);
}

// By when the rest of an answer whose first byte came must be here: the
// call's deadline when it has a timeout (a peer stopped mid-answer ends the
// call in time), else a message's own bound (none given).
inline std::optional<std::chrono::steady_clock::time_point> restOfAnswerBy(CallDeadline* deadline) {
    if (deadline->callTimeout() == 0) {
        return std::nullopt;
    }
    return deadline->get();
}

// Gives a connection's sends the caller's bound; a look when it has it.
[[nodiscard]] status_t boundSends(int fd, int* sendTimeout, const CallDeadline& deadline) {
    const int bound = deadline.waitMillis();
    if (*sendTimeout == bound) {
        return OK;
    }
    *sendTimeout = bound;
    return setSocketTimeouts(fd, bound, kReceiveTimeoutMillis);
}

}  // namespace

CallDeadline CallDeadline::forCall() {
    const int scoped = tScopedCallTimeoutMillis;
    return CallDeadline(scoped > 0 ? scoped : gCallTimeoutMillis.load(std::memory_order_relaxed));
}

int CallDeadline::leftMillis() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              get() - std::chrono::steady_clock::now())
                              .count();
    return left > 1 ? static_cast<int>(std::min<int64_t>(left, INT_MAX)) : 1;
}

// Zero and negative values both turn the limit off.
void setCallTimeoutMillis(int timeoutMillis) {
    gCallTimeoutMillis.store(timeoutMillis > 0 ? timeoutMillis : 0, std::memory_order_relaxed);
}

int callTimeoutMillis() {
    return gCallTimeoutMillis.load(std::memory_order_relaxed);
}

ScopedCallTimeout::ScopedCallTimeout(int timeoutMillis) : mOuter(tScopedCallTimeoutMillis) {
    tScopedCallTimeoutMillis = std::max(timeoutMillis, 1);
}

ScopedCallTimeout::~ScopedCallTimeout() {
    tScopedCallTimeoutMillis = mOuter;
}

// Names a binder by its owner's token and its node there. A local object is exported to the
// destination, which counts a reference that undo() can take back; a proxy of another process is
// passed on under its owner's token.
status_t SocketFlattener::flatten(const sp<IBinder>& binder, FlatBinder* out) {
    if (binder == nullptr) {
        return BAD_VALUE;
    }
    SocketRuntime& runtime = SocketRuntime::self();
    if (BHwBinder* local = binder->localBinder()) {
        uint64_t node = 0;
        if (status_t err = runtime.exportLocal(sp<BHwBinder>(local), mDestination, &node);
            err != OK) {
            return err;
        }
        // Noted once per export, so an object that is in the parcel twice is released twice by
        // undo().
        mExported.push_back(node);
        *out = FlatBinder{runtime.token(), node};
        return OK;
    }
    BpHwBinder* remote = binder->remoteBinder();
    if (remote == nullptr) {
        return BAD_TYPE;
    }
    if (dynamic_cast<LoopbackTransport*>(remote->transport().get()) != nullptr) {
        // An in-process proxy stands for a local object: send that one.
        sp<BHwBinder> behind = LoopbackTransport::self().localFor(remote->node());
        return behind != nullptr ? flatten(behind, out) : BAD_VALUE;
    }
    auto* peer = dynamic_cast<SocketPeer*>(remote->transport().get());
    if (peer == nullptr) {
        return BAD_TYPE;
    }
    // The handle is not backed by a reference counted for the receiver, which has to get its own
    // from the owner while ours still lives. So transact() waits for an answer even when such a
    // call is oneway.
    mHoldsRefs = true;
    *out = FlatBinder{peer->token(), remote->node()};
    return OK;
}

// For a message that did not go out whole. Clearing the list makes a second call harmless to the
// counts.
void SocketFlattener::undo() {
    SocketRuntime& runtime = SocketRuntime::self();
    for (uint64_t node : mExported) {
        runtime.releaseExport(node, mDestination, 1);
    }
    mExported.clear();
}

status_t SocketResolver::resolve(const FlatBinder& flat, sp<IBinder>* out) {
    SocketRuntime& runtime = SocketRuntime::self();
    if (flat.owner == runtime.token()) {
        // A peer can only name our objects that we sent it.
        sp<BHwBinder> local = runtime.findExport(flat.node);
        if (local == nullptr) {
            return BAD_VALUE;
        }
        *out = local;
        return OK;
    }
    sp<SocketPeer> owner;
    status_t connected = OK;
    if (status_t err = runtime.peer(flat.owner, &owner, &connected); err != OK) {
        return err;
    }
    if (flat.owner == mSender || owner->isDead()) {
        // The sender counted the reference for us when it sent it.
        *out = owner->proxy(flat.node, flat.owner == mSender ? 1 : 0);
        return OK;
    }
    if (connected == WOULD_BLOCK || connected == TIMED_OUT) {
        // Asking the owner for a reference would only wait for it again.
        return connected;
    }
    const status_t err = owner->acquire(flat.node);
    if (err == OK) {
        *out = owner->proxy(flat.node, 1);
        return OK;
    }
    if (err == DEAD_OBJECT && owner->isDead()) {
        *out = owner->proxy(flat.node, 0);
        return OK;
    }
    // Without a reference of our own the object could go while we use it.
    // A refusal or a timeout of its owner is said as such, so that whoever
    // looked the object up can tell why it has none.
    return err == WOULD_BLOCK || err == TIMED_OUT ? err : BAD_VALUE;
}

SocketPeer::Lease::Lease(SocketPeer* peer, std::unique_ptr<DataConnection> connection,
                         bool mayBeClosed)
    : mPeer(peer), mConnection(std::move(connection)), mMayBeClosed(mayBeClosed) {}

SocketPeer::Lease::~Lease() {
    mPeer->giveBack(std::move(mConnection), mReusable);
}

SocketPeer::SocketPeer(uint64_t token, std::string path)
    : mToken(token),
      mPath(std::move(path)),
      mCap(connectionBounds(descriptorLimit()).dataPerPeer) {}

// Frees idle connections only; a leased one belongs to its lease.
SocketPeer::~SocketPeer() {
    for (std::atomic<DataConnection*>& slot : mIdle) {
        delete slot.exchange(nullptr);
    }
}

status_t SocketPeer::connect(uint64_t ownToken, CallDeadline* deadline) {
    // Every new data connection asks: once the answer is there, callers
    // take it without contending for the lock.
    if (mConnectAnswered.load(std::memory_order_acquire)) {
        return mConnectResult;
    }
    if (!mConnectLock.try_lock_until(deadline->get())) {
        // Another caller still waits for the peer's HELLO.
        isPassing(TIMED_OUT, *deadline, mPid);
        return TIMED_OUT;
    }
    MutexLock guard(mConnectLock, std::adopt_lock);
    if (mConnectTried) {
        return mConnectResult;
    }
    mOwnToken = ownToken;
    PendingHello answered;
    status_t err = handshake(&mControlHello, kConnectionControl, deadline, &answered);
    if (isPassing(err, *deadline, answered.pid)) {
        // The peer lives: a later call tries again.
        return err;
    }
    mConnectTried = true;
    if (err == OK && SocketRuntime::self().isBuried(mToken, answered.pid)) {
        err = DEAD_OBJECT;
    }
    mPid = answered.pid;
    if (err == OK) {
        MutexLock control(mControlLock);
        mControl = std::move(answered.fd);
    }
    if (err == OK) {
        err = SocketRuntime::self().watch(sp<SocketPeer>(this));
    }
    if (err != OK) {
        MutexLock lock(mLock);
        mDead = true;
    }
    mConnectResult = err;
    mConnectAnswered.store(true, std::memory_order_release);
    return err;
}

int SocketPeer::controlFd() const {
    MutexLock guard(mControlLock);
    return mControl.get();
}

status_t SocketPeer::deadStatus() {
    // Held by connect() until its answer is stored.
    MutexLock guard(mConnectLock);
    return mConnectResult == NAME_NOT_FOUND || mConnectResult == PERMISSION_DENIED ? mConnectResult
                                                                                   : DEAD_OBJECT;
}

bool SocketPeer::isDead() const {
    MutexLock guard(mLock);
    return mDead;
}

bool SocketPeer::isPassing(status_t err, const CallDeadline& deadline, pid_t pid) const {
    if (err == WOULD_BLOCK) {
        // Said as who refused: a caller of a service also talks to the
        // service manager, and the two refuse for their own reasons.
        const std::string process = pid != 0 ? " (pid " + std::to_string(pid) + ")" : "";
        ALOGW("connection to %s%s%s refused: too many connections",
              mToken == 0 ? "the service manager at " : "", mPath.c_str(), process.c_str());
        return true;
    }
    if (err == TIMED_OUT) {
        ALOGW("%s did not answer within %g s", mPath.c_str(), deadline.waitMillis() / 1000.0);
        return true;
    }
    return false;
}

status_t SocketPeer::handshake(std::optional<PendingHello>* pending, ConnectionKind kind,
                               CallDeadline* deadline, PendingHello* out) {
    if (!pending->has_value()) {
        PendingHello started;
        if (status_t err = startHello(mPath, mOwnToken, kind, deadline->leftMillis(), &started);
            err != OK) {
            return err;
        }
        pending->emplace(std::move(started));
    }
    const status_t err = finishHello(&**pending, mToken, deadline->get());
    if (err == TIMED_OUT) {
        (*pending)->waited = true;
        return err;  // the connection waits for the next caller
    }
    if (err == OK) {
        *out = std::move(**pending);
    } else {
        out->pid = (*pending)->pid;
    }
    pending->reset();
    return err;
}

status_t SocketPeer::openDataConnection(CallDeadline* deadline, bool quietRefusal,
                                        DataConnection* out) {
    // A connection we were not given yet leaves the control connection to
    // be made first.
    if (status_t err = connect(mOwnToken, deadline); err != OK) {
        return err;
    }
    // The connection an earlier caller gave up on, if there is one: a
    // stopped peer answers it first.
    std::optional<PendingHello> pending;
    {
        MutexLock lock(mLock);
        pending.swap(mDataHello);
    }
    PendingHello answered;
    status_t err = handshake(&pending, kConnectionData, deadline, &answered);
    if (err == TIMED_OUT) {
        MutexLock lock(mLock);
        if (!mDataHello.has_value() && !mDead) {
            mDataHello.swap(pending);
        }
    }
    out->fd = std::move(answered.fd);
    out->sendTimeout = answered.sendTimeout;
    out->waited = answered.waited;
    if (err == WOULD_BLOCK && quietRefusal) {
        ALOGD("pid %d refused another data connection: too many connections", answered.pid);
        return err;
    }
    // A refusal or a timeout is passing; anything else means the endpoint
    // is gone or refuses us, and for the caller the peer is dead.
    return err == OK || isPassing(err, *deadline, answered.pid) ? err : DEAD_OBJECT;
}

namespace {

// Where the calling thread starts looking in a pool's idle slots.
size_t firstSlot() {
    static std::atomic<size_t> next{0};
    __attribute__((tls_model("initial-exec"))) thread_local const size_t slot =
            next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

}  // namespace

// Takes a connection without mLock. With 4 slots and a start of 6 the order is 2, 3, 0, 1. The
// load merely skips empty slots cheaply; the exchange decides who gets the connection when two
// threads see the same one.
SocketPeer::DataConnection* SocketPeer::takeIdle() {
    const size_t first = firstSlot();
    for (size_t i = 0; i < mIdle.size(); ++i) {
        std::atomic<DataConnection*>& slot = mIdle[(first + i) % mIdle.size()];
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            if (DataConnection* idle = slot.exchange(nullptr)) {
                return idle;
            }
        }
    }
    return nullptr;
}

// On true the pool owns the connection, and another thread may already be using it; on false, with
// every slot full, the caller still owns it.
bool SocketPeer::putIdle(DataConnection* connection) {
    const size_t first = firstSlot();
    for (size_t i = 0; i < mIdle.size(); ++i) {
        DataConnection* empty = nullptr;
        if (mIdle[(first + i) % mIdle.size()].compare_exchange_strong(empty, connection)) {
            return true;
        }
    }
    return false;
}

// Needs mLock, for mOpen and mOpenFds. All waiters are woken, since several places may have become
// free and, after a death, each has to return.
void SocketPeer::drainIdleLocked() {
    for (std::atomic<DataConnection*>& slot : mIdle) {
        if (std::unique_ptr<DataConnection> idle{slot.exchange(nullptr)}) {
            forgetFdLocked(idle->fd.get());
            --mOpen;
        }
    }
    mIdleChanged.notify_all();
}

// Needs mLock and a descriptor that is in the list. The order of the list does not matter, so the
// last entry fills the gap.
void SocketPeer::forgetFdLocked(int fd) {
    auto it = std::find(mOpenFds.begin(), mOpenFds.end(), fd);
    *it = mOpenFds.back();
    mOpenFds.pop_back();
}

void SocketPeer::close(std::unique_ptr<DataConnection> connection, bool pooled) {
    MutexLock lock(mLock);
    // Forgotten before the descriptor closes, so that die() never shuts down
    // a number reused by someone else.
    forgetFdLocked(connection->fd.get());
    connection.reset();
    if (pooled) {
        --mOpen;
        mIdleChanged.notify_one();
    }
}

status_t SocketPeer::lease(bool mayExceedCap, CallDeadline* deadline, std::optional<Lease>* out) {
    if (mDead) {
        return deadStatus();
    }
    if (DataConnection* idle = takeIdle()) {
        out->emplace(this, std::unique_ptr<DataConnection>(idle), true);
        return OK;
    }
    return leaseAnother(mayExceedCap, deadline, out);
}

status_t SocketPeer::leaseAnother(bool mayExceedCap, CallDeadline* deadline,
                                  std::optional<Lease>* out) {
    // Set once the peer refused us another connection: this caller waits
    // for one of those it has.
    bool refused = false;
    for (;;) {
        bool othersOpen = false;
        {
            UniqueLock lock(mLock);
            for (;;) {
                if (mDead) {
                    return DEAD_OBJECT;
                }
                // A refused caller opens again only once none is left
                // to wait for.
                if ((mOpen < mCap && !(refused && mOpen > 0)) || mayExceedCap) {
                    othersOpen = mOpen > 0;
                    ++mOpen;
                    break;
                }
                // Counted before looking, so that a connection given back
                // after the look is announced to us.
                ++mWaiting;
                DataConnection* idle = takeIdle();
                // Each busy connection carries a call waiting for its reply:
                // as long as a reply may take, the call timeout if one is set.
                bool late = false;
                if (idle == nullptr && deadline->callTimeout() == 0) {
                    lock.wait(mIdleChanged);
                } else if (idle == nullptr) {
                    late = lock.wait_until(mIdleChanged, deadline->get()) ==
                           std::cv_status::timeout;
                }
                --mWaiting;
                if (late) {
                    ALOGW("pid %d did not answer within %g s", mPid.load(),
                          deadline->callTimeout() / 1000.0);
                    return TIMED_OUT;
                }
                if (idle != nullptr) {
                    lock.unlock();
                    out->emplace(this, std::unique_ptr<DataConnection>(idle), true);
                    return OK;
                }
            }
        }
        // A caller that may wait, refused another connection while some are
        // open, waits for one of those: the peer's share for us is smaller
        // than our cap (it may open fewer descriptors), and the call need
        // not fail, nor say anything. The next caller to find none idle
        // tries again, as the peer may have room by then.
        const bool mayWait = !mayExceedCap && othersOpen;
        auto connection = std::make_unique<DataConnection>();
        const status_t err = openDataConnection(deadline, mayWait, connection.get());
        MutexLock lock(mLock);
        if (err == WOULD_BLOCK && mayWait) {
            --mOpen;
            mIdleChanged.notify_one();
            refused = true;
            continue;
        }
        if (err != OK || mDead) {
            --mOpen;
            mIdleChanged.notify_one();
            return err != OK ? err : DEAD_OBJECT;
        }
        mOpenFds.push_back(connection->fd.get());
        const bool waited = connection->waited;
        out->emplace(this, std::move(connection), waited);
        return OK;
    }
}

void SocketPeer::giveBack(std::unique_ptr<DataConnection> connection, bool reusable) {
    if (!reusable || mDead || !putIdle(connection.get())) {
        close(std::move(connection), true);
        return;
    }
    connection.release();
    if (mDead || mWaiting > 0) {
        MutexLock lock(mLock);
        if (mDead) {
            drainIdleLocked();  // it may have come back after die() emptied the pool
        }
        mIdleChanged.notify_one();
    }
}

status_t SocketPeer::exchange(bool mayExceedCap, CallDeadline* deadline, WireMessageHeader* request,
                              const EncodedParcel* parcel, uint16_t answerType,
                              ReceivedMessage* answer, bool* sent,
                              std::optional<Lease>* connection) {
    for (;;) {
        if (status_t err = lease(mayExceedCap, deadline, connection); err != OK) {
            *sent = false;
            return err;
        }
        DataConnection* c = (*connection)->connection();
        const bool mayUseRegion = parcel != nullptr && request->type == kMessageTransaction;
        status_t err = boundSends(c->fd.get(), &c->sendTimeout, *deadline);
        if (err == OK && mayUseRegion) {
            err = prepareRegion(c, *parcel, deadline);
        }
        // A retry on another connection starts over.
        request->flags &= ~kFlagBodyInRegion;
        request->count = 0;
        request->seq = c->nextSeq++;
        bool inRegion = false;
        if (err == OK && mayUseRegion && bodyForRegion(c->region, *parcel)) {
            const int fd = c->fd.get();
            err = sendThroughRegion(
                    &c->region, request, *parcel,
                    [fd](const iovec& piece, const int* fds, size_t fdCount) {
                        return sendAll(fd, &piece, 1, fds, fdCount);
                    },
                    &inRegion);
        }
        if (err == OK && !inRegion) {
            err = sendMessage(c->fd.get(), *request, parcel);
        }
        *sent = err == OK;
        if (err == OK) {
            err = awaitAnswer(c->fd.get(), c->reader, deadline, mPid);
        }
        if (err == OK) {
            err = c->reader.read(c->fd.get(), FirstByteWait::kForever, answer,
                                 restOfAnswerBy(deadline));
        }
        if (err == OK) {
            // The peer took our request out before it answered.
            c->region.release();
            // The header is here, so the peer is answering: the body is the
            // rest of the message and has the rest of a message's bound, or
            // what is left of the call's.
            err = takeRegionReply(
                    c->region, c->fd.get(),
                    deadline->callTimeout() > 0 ? deadline->leftMillis() : kReceiveTimeoutMillis,
                    answer);
        }
        if (err == OK &&
            (answer->header.type != answerType || answer->header.seq != request->seq)) {
            err = BAD_VALUE;
        }
        if (err == OK && !c->region.valid() && answer->body.size() >= regionThreshold()) {
            c->wantRegion = true;
        }
        if (err == OK) {
            if (mReleasesHeld.load(std::memory_order_relaxed)) {
                sendHeldReleases();
            }
            return OK;
        }
        (*connection)->drop();
        // A peer that closed an idle connection read nothing of the message.
        const bool retry = !*sent && err == DEAD_OBJECT && (*connection)->mayBeClosed();
        connection->reset();
        if (!retry) {
            return err;
        }
    }
}

status_t SocketPeer::prepareRegion(DataConnection* c, const EncodedParcel& parcel,
                                   CallDeadline* deadline) {
    if (c->region.valid() || c->noRegion ||
        (!c->wantRegion && ParcelCodec::bodySize(parcel.header) < regionThreshold())) {
        return OK;
    }
    return offerRegion(c, deadline);
}

namespace {

// One line per process: every connection falls back the same way.
void logSocketFallback(const char* why) {
    // exchange() returns the old value, so one thread alone finds false and logs.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        ALOGW("large bodies go through the socket: %s", why);
    }
}

}  // namespace

status_t SocketPeer::offerRegion(DataConnection* c, CallDeadline* deadline) {
    SharedRegion region;
    if (RegionError err = SharedRegion::create(kRegionSize, &region); err != RegionError::kNone) {
        logSocketFallback(describe(err));
        c->noRegion = true;
        return OK;
    }
    WireMessageHeader offer = makeHeader(kMessageRegion);
    offer.seq = c->nextSeq++;
    offer.count = kRegionSize;
    const int fd = region.fd();
    iovec iov{&offer, sizeof(offer)};
    status_t err = sendAll(c->fd.get(), &iov, 1, &fd, 1);
    ReceivedMessage answer;
    if (err == OK) {
        err = awaitAnswer(c->fd.get(), c->reader, deadline, mPid);
    }
    if (err == OK) {
        err = c->reader.read(c->fd.get(), FirstByteWait::kForever, &answer,
                             restOfAnswerBy(deadline));
    }
    if (err != OK) {
        return err;
    }
    if (answer.header.type != kMessageRegionResult || answer.header.seq != offer.seq ||
        (answer.header.status != OK && answer.header.status != NO_MEMORY)) {
        return BAD_VALUE;
    }
    if (answer.header.status != OK) {
        logSocketFallback("the peer cannot map the shared memory");
        c->noRegion = true;
        return OK;
    }
    c->region = std::move(region);
    return OK;
}

status_t SocketPeer::sendOnLane(WireMessageHeader* message, const EncodedParcel* parcel,
                                CallDeadline* deadline, bool* sent) {
    *sent = false;
    MutexLock guard(mLaneLock);
    // Releases kept from before go first, as they were given first.
    if (status_t err = mHeldReleases.empty() ? OK : sendHeldReleasesLocked(deadline); err != OK) {
        return err;
    }
    return sendOnLaneLocked(message, parcel, deadline, sent);
}

status_t SocketPeer::sendOnLaneLocked(WireMessageHeader* message, const EncodedParcel* parcel,
                                      CallDeadline* deadline, bool* sent) {
    *sent = false;
    for (;;) {
        const bool fresh = mLane == nullptr;
        if (fresh) {
            auto connection = std::make_unique<DataConnection>();
            // A refused release goes on a connection of the pool instead.
            if (status_t err = openDataConnection(deadline, message->type == kMessageRelease,
                                                  connection.get());
                err != OK) {
                return err;
            }
            MutexLock lock(mLock);
            mOpenFds.push_back(connection->fd.get());
            mLane = std::move(connection);
        }
        if (mDead) {
            close(std::move(mLane), false);
            return DEAD_OBJECT;
        }
        const bool mayBeClosed = !fresh || mLane->waited;
        if (message->type == kMessageOneway) {
            message->seq = mLane->nextSeq++;
        }
        status_t err = boundSends(mLane->fd.get(), &mLane->sendTimeout, *deadline);
        if (err == OK) {
            err = sendMessage(mLane->fd.get(), *message, parcel);
        }
        if (err == OK) {
            *sent = true;
            return OK;
        }
        close(std::move(mLane), false);
        // The peer may have closed the lane while it was idle; a new one
        // that fails is the peer's end.
        if (!mayBeClosed || err != DEAD_OBJECT) {
            return err;
        }
    }
}

status_t SocketPeer::sendHeldReleasesLocked(CallDeadline* deadline) {
    while (!mHeldReleases.empty()) {
        if (isDead()) {
            // The peer gave up every reference of ours with its end.
            mHeldReleases.clear();
            break;
        }
        const auto [node, refs] = *mHeldReleases.begin();
        WireMessageHeader release = makeHeader(kMessageRelease);
        release.node = node;
        release.count = refs;
        bool sent = false;
        status_t err = sendOnLaneLocked(&release, nullptr, deadline, &sent);
        if (err == WOULD_BLOCK) {
            // The peer has no room for a lane (our data connections hold
            // our share). No one-way call is waiting on a lane then, so the
            // release goes on a connection of the pool, in order all the same.
            err = sendOnPool(release, deadline);
        }
        if (err != OK) {
            return err;
        }
        mHeldReleases.erase(mHeldReleases.begin());
    }
    mReleasesHeld.store(false, std::memory_order_relaxed);
    return OK;
}

status_t SocketPeer::transact(uint64_t node, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, const IBinder::TransactCallback& callback) {
    if (reply == nullptr) {
        // The reply is decoded (and checked) even when the caller wants none;
        // the parcel for it is made only then.
        Parcel scratch;
        return transact(node, code, data, &scratch, flags, callback);
    }
    if (!fitsLimit(data)) {
        return FAILED_TRANSACTION;
    }
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    const bool nested = IncomingCall::isFrom(mToken);
    SocketFlattener flattener(mToken);
    EncodedParcel encoded;
    status_t err = ParcelCodec::encode(data, &flattener, &encoded);
    if (err != OK) {
        flattener.undo();
        return err;
    }
    WireMessageHeader request = makeHeader(oneway ? kMessageOneway : kMessageTransaction);
    request.flags =
            (nested ? kFlagNested : 0) | (oneway && flattener.holdsRefs() ? kFlagHoldsRefs : 0);
    request.code = code;
    request.txnFlags = flags & ~uint32_t{IBinder::FLAG_ONEWAY};
    request.node = node;
    request.parcel = encoded.header;
    // Once the whole message went out the peer may have taken its
    // references: a later failure leaves them to the peer's release or death.
    bool sent = false;
    CallDeadline deadline = CallDeadline::forCall();
    if (oneway && !flattener.holdsRefs()) {
        err = sendOnLane(&request, &encoded, &deadline, &sent);
        if (!sent) {
            flattener.undo();
        }
        return err;
    }
    std::optional<Lease> connection;
    ReceivedMessage answer;
    err = exchange(nested, &deadline, &request, &encoded, oneway ? kMessageFreeRefs : kMessageReply,
                   &answer, &sent, &connection);
    if (err != OK) {
        if (!sent) {
            flattener.undo();
        }
        return err;
    }
    if (oneway) {
        return OK;
    }
    if (answer.header.status != OK) {
        return answer.header.status;
    }
    SocketResolver resolver(mToken);
    if ((err = decodeBody(&answer, &resolver, reply)) != OK) {
        connection->drop();
        return err;
    }
    if (answer.header.flags & kFlagHoldsRefs) {
        WireMessageHeader freeRefs = makeHeader(kMessageFreeRefs);
        freeRefs.seq = answer.header.seq;
        if (sendMessage(connection->connection()->fd.get(), freeRefs, nullptr) != OK) {
            connection->drop();
        }
    }
    connection.reset();
    if (callback) {
        callback(*reply);
    }
    return OK;
}

status_t SocketPeer::acquire(uint64_t node) {
    WireMessageHeader request = makeHeader(kMessageAcquire);
    request.node = node;
    ReceivedMessage answer;
    bool sent = false;
    std::optional<Lease> connection;
    CallDeadline deadline = CallDeadline::forCall();
    // Never waits for the pool: the caller may be the thread that would
    // give a connection back.
    if (status_t err = exchange(true, &deadline, &request, nullptr, kMessageAcquireResult, &answer,
                                &sent, &connection);
        err != OK) {
        return err;
    }
    return answer.header.status;
}

sp<BpHwBinder> SocketPeer::proxy(uint64_t node, uint64_t refs) {
    sp<BpHwBinder> result;
    bool created = false;
    bool dead;
    {
        MutexLock lock(mLock);
        auto [it, inserted] = mProxies.try_emplace(node);
        if (!inserted) {
            result = it->second.proxy.promote();
        }
        if (result == nullptr) {
            if (!inserted) {
                ++it->second.dying;
            }
            result = new BpHwBinder(sp<BinderTransport>(this), node);
            it->second.proxy = result;
            created = true;
        }
        it->second.refs += refs;
        dead = mDead;
    }
    if (dead && created) {
        result->sendObituary();
    }
    return result;
}

void SocketPeer::releaseNode(uint64_t node) {
    uint64_t refs = 0;
    {
        MutexLock lock(mLock);
        auto it = mProxies.find(node);
        if (it == mProxies.end()) {
            return;
        }
        if (it->second.dying > 0) {
            // A newer proxy holds the references now.
            --it->second.dying;
            return;
        }
        refs = it->second.refs;
        mProxies.erase(it);
        if (mDead) {
            return;
        }
    }
    if (refs > 0) {
        sendRelease(node, refs);
    }
}

void SocketPeer::sendRelease(uint64_t node, uint64_t refs) {
    CallDeadline deadline = CallDeadline::forCall();
    MutexLock guard(mLaneLock);
    mHeldReleases[node] += refs;
    mReleasesHeld.store(true, std::memory_order_relaxed);
    // A peer that does not take it now (stopped, say) is not dead: the
    // release stays held and goes with the next call to that peer.
    (void)sendHeldReleasesLocked(&deadline);
}

void SocketPeer::sendHeldReleases() {
    CallDeadline deadline = CallDeadline::forCall();
    MutexLock guard(mLaneLock);
    // What is not sent stays held for the next try.
    (void)sendHeldReleasesLocked(&deadline);
}

status_t SocketPeer::sendOnPool(const WireMessageHeader& message, CallDeadline* deadline) {
    for (;;) {
        // Never waits for the pool: the caller may hold a connection of it.
        std::optional<Lease> connection;
        if (status_t err = lease(true, deadline, &connection); err != OK) {
            return err;
        }
        DataConnection* c = connection->connection();
        status_t err = boundSends(c->fd.get(), &c->sendTimeout, *deadline);
        if (err == OK) {
            err = sendMessage(c->fd.get(), message, nullptr);
        }
        if (err == OK) {
            return OK;
        }
        connection->drop();
        // A peer that closed an idle connection read nothing of the message.
        if (err != DEAD_OBJECT || !connection->mayBeClosed()) {
            return err;
        }
    }
}

void SocketPeer::die() {
    std::vector<sp<BpHwBinder>> proxies;
    {
        MutexLock lock(mLock);
        if (mDead) {
            return;
        }
        mDead = true;
        // Calls blocked on the peer return at once.
        for (int fd : mOpenFds) {
            shutdown(fd, SHUT_RDWR);
        }
        drainIdleLocked();
        mDataHello.reset();
        for (auto& [node, entry] : mProxies) {
            if (sp<BpHwBinder> proxy = entry.proxy.promote()) {
                proxies.push_back(std::move(proxy));
            }
        }
    }
    {
        MutexLock guard(mControlLock);
        mControl.reset();
    }
    for (const sp<BpHwBinder>& proxy : proxies) {
        proxy->sendObituary();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#include "LoopbackTransport.h"

#include <fcntl.h>
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "ThreadPool.h"

namespace android {
namespace hardware {
namespace details {

namespace {

// The owner every loopback name carries; anything else is refused.
constexpr uint64_t kLoopbackOwner = 0x6c6f6f706261636bull;  // "loopback"

// This process's identity, read once: the transport is not used across a
// fork.
struct ProcessIdentity {
    pid_t pid = getpid();
    uid_t uid = geteuid();
};

const ProcessIdentity& processIdentity() {
    static const ProcessIdentity identity;
    return identity;
}

// Marks the thread as running a loopback transaction, whose caller is this
// process. A thread with no identity set already answers with this
// process's, so only one that is serving another transport's call (or an
// outer loopback call) needs it set, and gets its own back afterwards.
class IncomingCall {
  public:
    IncomingCall() : mState(IPCThreadState::self()), mOuter(mState->hasCallingIdentity()) {
        if (mOuter) {
            mOuterPid = mState->getCallingPid();
            mOuterUid = mState->getCallingUid();
            mState->setCallingIdentity(processIdentity().pid, processIdentity().uid);
        }
    }
    ~IncomingCall() {
        if (mOuter) {
            mState->setCallingIdentity(mOuterPid, mOuterUid);
        }
    }
    IncomingCall(const IncomingCall&) = delete;
    IncomingCall& operator=(const IncomingCall&) = delete;

  private:
    IPCThreadState* const mState;
    const bool mOuter;
    pid_t mOuterPid = 0;
    uid_t mOuterUid = 0;
};

}  // namespace

sp<IBinder> makeLoopbackProxy(const sp<BHwBinder>& local) {
    if (local == nullptr) {
        return nullptr;
    }
    return LoopbackTransport::self().proxyFor(local);
}

status_t LoopbackBinders::flatten(const sp<IBinder>& binder, FlatBinder* out) {
    if (binder == nullptr) {
        return BAD_VALUE;
    }
    mHandedOut.push_back(binder);
    out->owner = kLoopbackOwner;
    out->node = mHandedOut.size();
    return OK;
}

status_t LoopbackBinders::resolve(const FlatBinder& flat, sp<IBinder>* out) {
    if (flat.owner != kLoopbackOwner || flat.node == 0 || flat.node > mHandedOut.size()) {
        return BAD_VALUE;
    }
    const sp<IBinder>& binder = mHandedOut[flat.node - 1];
    if (BHwBinder* local = binder->localBinder()) {
        *out = LoopbackTransport::self().proxyFor(local);
        return OK;
    }
    BpHwBinder* proxy = binder->remoteBinder();
    if (proxy != nullptr && proxy->transport().get() == &LoopbackTransport::self()) {
        sp<BHwBinder> local = LoopbackTransport::self().localFor(proxy->node());
        if (local == nullptr) {
            return BAD_VALUE;
        }
        *out = local;
        return OK;
    }
    *out = binder;
    return OK;
}

LoopbackTransport& LoopbackTransport::self() {
    static sp<LoopbackTransport>* const instance = new sp<LoopbackTransport>(new LoopbackTransport);
    return **instance;
}

sp<BpHwBinder> LoopbackTransport::proxyFor(const sp<BHwBinder>& local) {
    android::base::MutexLock guard(mLock);
    auto it = mProxies.find(local.get());
    if (it != mProxies.end()) {
        sp<BpHwBinder> proxy = it->second.proxy.promote();
        if (proxy != nullptr) {
            return proxy;
        }
        // That proxy is going away; it releases only its own node.
    }
    const uint64_t node = mNextNode++;
    mNodes[node] = Node{local, std::make_shared<OneWayQueue>()};
    sp<BpHwBinder> proxy = new BpHwBinder(this, node);
    mProxies[local.get()] = Proxy{proxy, node};
    return proxy;
}

sp<BHwBinder> LoopbackTransport::localFor(uint64_t node) {
    android::base::MutexLock guard(mLock);
    auto it = mNodes.find(node);
    return it == mNodes.end() ? nullptr : it->second.local;
}

void LoopbackTransport::releaseNode(uint64_t node) {
    sp<BHwBinder> local;
    {
        android::base::MutexLock guard(mLock);
        auto it = mNodes.find(node);
        if (it == mNodes.end()) {
            return;
        }
        local = std::move(it->second.local);
        mNodes.erase(it);
        auto proxy = mProxies.find(local.get());
        if (proxy != mProxies.end() && proxy->second.node == node) {
            mProxies.erase(proxy);
        }
    }
    // The object's last reference may go here, outside the lock.
}

status_t LoopbackTransport::transact(uint64_t node, uint32_t code, const Parcel& data,
                                     Parcel* reply, uint32_t flags,
                                     const IBinder::TransactCallback& callback) {
    LoopbackBinders binders;
    PackedParcel request;
    status_t err = ParcelCodec::pack(data, &binders, &request);
    if (err != OK) {
        return err;
    }
    return receive(node, code, std::move(request), &binders, flags, reply, callback);
}

status_t LoopbackTransport::receive(uint64_t node, uint32_t code, PackedParcel request,
                                    BinderResolver* resolver, uint32_t flags, Parcel* reply,
                                    const IBinder::TransactCallback& callback) {
    sp<BHwBinder> local;
    std::shared_ptr<OneWayQueue> oneWay;
    {
        android::base::MutexLock guard(mLock);
        auto it = mNodes.find(node);
        if (it == mNodes.end()) {
            return DEAD_OBJECT;
        }
        local = it->second.local;
        oneWay = it->second.oneWay;
    }
    auto decodeInto = [&request, resolver](Parcel* received) {
        return ParcelCodec::decode(request.header, std::move(request.body), std::move(request.fds),
                                   resolver, Parcel::kDefaultSizeLimit, received);
    };

    if (flags & IBinder::FLAG_ONEWAY) {
        // Shared with the queued call, which runs after this returns.
        auto received = std::make_shared<Parcel>();
        if (status_t err = decodeInto(received.get()); err != OK) {
            return err;
        }
        {
            android::base::MutexLock guard(oneWay->lock);
            oneWay->calls.push_back([local, received, code, flags] {
                IncomingCall call;
                // A one-way call has no caller left to hear its status.
                (void)local->transact(code, *received, nullptr, flags);
            });
            if (oneWay->draining) {
                return OK;
            }
            oneWay->draining = true;
        }
        binderThreadPool().execute([oneWay] { drain(oneWay); });
        return OK;
    }

    // A two-way call runs on the calling thread, which would only wait for a
    // binder thread otherwise; the one-way calls queued before it are not
    // ordered against it, as between processes. The reply travels back
    // through the codec before the caller sees it.
    Parcel received;
    if (status_t err = decodeInto(&received); err != OK) {
        return err;
    }
    Parcel unwanted;
    Parcel* out = reply != nullptr ? reply : &unwanted;
    status_t replyErr = OK;
    status_t result;
    {
        IncomingCall call;
        LoopbackBinders replyBinders;
        Parcel serverReply;
        result = local->transact(code, received, &serverReply, flags, [&](Parcel& answer) {
            PackedParcel message;
            replyErr = ParcelCodec::pack(answer, &replyBinders, &message);
            if (replyErr == OK) {
                replyErr = ParcelCodec::decode(message.header, std::move(message.body),
                                               std::move(message.fds), &replyBinders,
                                               Parcel::kDefaultSizeLimit, out);
            }
        });
    }
    if (result != OK) {
        return result;
    }
    if (replyErr != OK) {
        return replyErr;
    }
    if (callback) {
        callback(*out);
    }
    return OK;
}

void LoopbackTransport::drain(const std::shared_ptr<OneWayQueue>& queue) {
    for (;;) {
        std::function<void()> call;
        {
            android::base::MutexLock guard(queue->lock);
            if (queue->calls.empty()) {
                queue->draining = false;
                return;
            }
            call = std::move(queue->calls.front());
            queue->calls.pop_front();
        }
        call();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#pragma once

#include <android-base/thread_annotations.h>
#include <android-base/unique_fd.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <utils/Errors.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ParcelCodec.h"

namespace android {
namespace hardware {
namespace details {

// A proxy that reaches `local` the way a peer process would: every request
// and reply goes through the wire codec (with its validation and relocation).
// A two-way call runs on the calling thread, a one-way call on a binder
// thread. One proxy per object while it lives; null for null.
sp<IBinder> makeLoopbackProxy(const sp<BHwBinder>& local);

// Carries the binder objects of one parcel through the loopback. The names it
// hands out are good for that parcel only, and it refuses any other. The
// receiver gets what a peer process would: a local object arrives as its
// loopback proxy, a loopback proxy as the local object behind it, and any
// other proxy as itself.
class LoopbackBinders : public BinderFlattener, public BinderResolver {
  public:
    [[nodiscard]] status_t flatten(const sp<IBinder>& binder, FlatBinder* out) override;
    [[nodiscard]] status_t resolve(const FlatBinder& flat, sp<IBinder>* out) override;

  private:
    std::vector<sp<IBinder>> mHandedOut;  // node n is mHandedOut[n - 1]
};

// The in-process transport: its nodes are local objects, each held while its
// proxy lives.
class LoopbackTransport : public BinderTransport {
  public:
    // The process's loopback transport; never destroyed, so proxies that
    // outlive static destruction can still release their nodes.
    static LoopbackTransport& self();

    sp<BpHwBinder> proxyFor(const sp<BHwBinder>& local);
    // The object behind a node, or null when the node is not ours.
    sp<BHwBinder> localFor(uint64_t node);

    // Two-way: the object runs the call on the calling thread, as the
    // driver would hand it to a thread that only waits for its reply, with
    // this process as the caller; the reply comes back through the codec into
    // *reply and the callback runs there too. One-way: returns once queued;
    // the one-way calls of one object run one at a time on a binder thread,
    // in the order sent. The process must not fork once it has used the
    // transport (its identity is read once).
    [[nodiscard]] status_t transact(uint64_t node, uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags,
                                    const IBinder::TransactCallback& callback) override;
    void releaseNode(uint64_t node) override;

    // The receiving half of transact: decodes `request` with `resolver` (the
    // binders that packed it), refusing it with the codec's code when it is
    // malformed, then runs it as transact does.
    [[nodiscard]] status_t receive(uint64_t node, uint32_t code, PackedParcel request,
                                   BinderResolver* resolver, uint32_t flags, Parcel* reply,
                                   const IBinder::TransactCallback& callback);

  private:
    LoopbackTransport() = default;
    struct Proxy {
        wp<BpHwBinder> proxy;
        uint64_t node;
    };
    // One-way calls waiting for an object, run in order by one task at a
    // time. Shared with that task, which finishes the queue even when the
    // node goes meanwhile.
    struct OneWayQueue {
        android::base::Mutex lock;
        std::deque<std::function<void()>> calls GUARDED_BY(lock);
        bool draining GUARDED_BY(lock) = false;
    };
    struct Node {
        sp<BHwBinder> local;
        std::shared_ptr<OneWayQueue> oneWay;
    };

    static void drain(const std::shared_ptr<OneWayQueue>& queue);

    // Taken alone, as is a queue's lock: neither is held while the other is
    // taken.
    android::base::Mutex mLock;
    std::map<uint64_t, Node> mNodes GUARDED_BY(mLock);
    std::map<const BHwBinder*, Proxy> mProxies GUARDED_BY(mLock);
    uint64_t mNextNode GUARDED_BY(mLock) = 1;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

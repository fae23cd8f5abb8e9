#include <hwbinder/BpHwBinder.h>

#include "AttachedObjects.h"

#include <utility>

namespace android {
namespace hardware {

BpHwBinder::BpHwBinder(const sp<details::BinderTransport>& transport, uint64_t node)
    : mTransport(transport), mNode(node) {}

BpHwBinder::~BpHwBinder() {
    details::cleanupObjects(mLock, mObjects);
    // Also after death: the transport knows whether there is anything to free.
    mTransport->releaseNode(mNode);
}

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
    if (isDead()) {
        return mTransport->deadStatus();
    }
    return mTransport->transact(mNode, code, data, reply, flags, callback);
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                                 uint32_t flags) {
    if (recipient == nullptr) {
        return BAD_VALUE;
    }
    std::lock_guard<std::mutex> guard(mLock);
    // Checked under the lock that sendObituary flips it under: a link is
    // either told or refused, never lost.
    if (mDead.load(std::memory_order_relaxed)) {
        return DEAD_OBJECT;
    }
    mLinks.push_back(Link{recipient, cookie, flags});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                   uint32_t flags, wp<DeathRecipient>* outRecipient) {
    sp<DeathRecipient> removed;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mDead.load(std::memory_order_relaxed)) {
            return DEAD_OBJECT;
        }
        // Goes from the newest link back and stops at the first match, so a recipient linked twice
        // with one cookie needs two unlinks. The flags are not compared.
        for (auto it = mLinks.rbegin(); it != mLinks.rend(); ++it) {
            if (recipient == it->recipient && it->cookie == cookie) {
                removed = std::move(it->recipient);
                // A reverse iterator's base() is one past its element, so the next one's base()
                // points at this link.
                mLinks.erase(std::next(it).base());
                break;
            }
        }
    }
    if (removed == nullptr) {
        return NAME_NOT_FOUND;
    }
    if (outRecipient != nullptr) {
        *outRecipient = removed;
    }
    // The last reference to the recipient may go here, outside the lock.
    return OK;
}

void BpHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                              object_cleanup_func func) {
    details::attachObject(mLock, mObjects, objectID, object, cleanupCookie, func);
}

void* BpHwBinder::findObject(const void* objectID) const {
    return details::findObject(mLock, mObjects, objectID);
}

void BpHwBinder::detachObject(const void* objectID) {
    details::detachObject(mLock, mObjects, objectID);
}

BpHwBinder* BpHwBinder::remoteBinder() {
    return this;
}

bool BpHwBinder::isDead() const {
    return mDead.load(std::memory_order_acquire);
}

void BpHwBinder::sendObituary() {
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // A repeated obituary ends here, so no link is told twice.
        if (mDead.load(std::memory_order_relaxed)) {
            return;
        }
        mDead.store(true, std::memory_order_release);
        // The local vector now holds the recipients and lets go of them on return, after the
        // notices.
        links.swap(mLinks);
    }
    const wp<IBinder> who(this);
    for (const Link& link : links) {
        link.recipient->binderDied(who);
    }
}

}  // namespace hardware
}  // namespace android

#pragma once

#include <hwbinder/IBinder.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace android {
namespace hardware {

namespace details {

// Carries transactions to the objects behind it: the objects of one peer
// process (socket transport), or local objects reached through the wire
// codec (loopback transport).
class BinderTransport : public virtual RefBase {
  public:
    // Two-way: the reply callback runs on this thread before OK is returned.
    [[nodiscard]] virtual status_t transact(uint64_t node, uint32_t code, const Parcel& data,
                                            Parcel* reply, uint32_t flags,
                                            const IBinder::TransactCallback& callback) = 0;
    // The last proxy for `node` is gone: the peer may release the object.
    virtual void releaseNode(uint64_t node) = 0;
    // What a call through a dead proxy fails with: DEAD_OBJECT, unless the
    // transport never reached the object's process and knows why.
    [[nodiscard]] virtual status_t deadStatus() { return DEAD_OBJECT; }
};

}  // namespace details

// A proxy for an object behind a transport.
class BpHwBinder : public IBinder {
  public:
    BpHwBinder(const sp<details::BinderTransport>& transport, uint64_t node);

    // DEAD_OBJECT once the object's process is gone (the transport's
    // deadStatus() when it was never reached).
    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags = 0, TransactCallback callback = nullptr) final;
    // DEAD_OBJECT when the object is already dead.
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                       uint32_t flags = 0) override;
    // Removes the newest link that matches recipient and cookie; NAME_NOT_FOUND
    // when there is none, DEAD_OBJECT after death.
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                         void* cookie = nullptr, uint32_t flags = 0,
                                         wp<DeathRecipient>* outRecipient = nullptr) override;
    void attachObject(const void* objectID, void* object, void* cleanupCookie,
                      object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;
    BpHwBinder* remoteBinder() override;

    bool isDead() const;
    uint64_t node() const { return mNode; }
    const sp<details::BinderTransport>& transport() const { return mTransport; }

    // The transport calls this once when the object's process is gone: every
    // linked recipient is told exactly once, and later calls fail.
    void sendObituary();

  protected:
    ~BpHwBinder() override;

  private:
    struct Link {
        sp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };
    struct Attached {
        void* object;
        void* cleanupCookie;
        object_cleanup_func func;
    };
    const sp<details::BinderTransport> mTransport;
    const uint64_t mNode;
    std::atomic<bool> mDead{false};
    mutable std::mutex mLock;
    std::vector<Link> mLinks;
    std::map<const void*, Attached> mObjects;
};

}  // namespace hardware
}  // namespace android

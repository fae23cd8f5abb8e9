#pragma once

#include <hwbinder/IBinder.h>

#include <atomic>
#include <map>
#include <mutex>

namespace android {
namespace hardware {

// A local object: transactions reach onTransact, on the caller's thread for
// a call inside the process, or on a binder thread for a call from a peer.
class BHwBinder : public IBinder {
  public:
    BHwBinder();

    // Runs onTransact on this thread. The reply callback runs once before
    // OK is returned: when onTransact did not hand the reply on itself and
    // answered OK, the reply as written is handed on.
    [[nodiscard]] status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                    uint32_t flags = 0, TransactCallback callback = nullptr) final;
    // A local object never dies on its own: both answer INVALID_OPERATION.
    [[nodiscard]] status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                       uint32_t flags = 0) override;
    [[nodiscard]] status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                         void* cookie = nullptr, uint32_t flags = 0,
                                         wp<DeathRecipient>* outRecipient = nullptr) override;
    void attachObject(const void* objectID, void* object, void* cleanupCookie,
                      object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;
    BHwBinder* localBinder() override;

    // Scheduling a caller asks of the thread that serves this object.
    int getMinSchedulingPolicy() const;
    int getMinSchedulingPriority() const;
    void setMinSchedulingPolicy(int policy, int priority);
    // Whether the caller's security context should be passed along.
    bool isRequestingSid() const;
    void setRequestingSid(bool requestSid);

    // The name of the method behind `code` ("IBase::ping"), for the verbose
    // log line of each call; nullptr when this object does not know it.
    virtual const char* transactionName(uint32_t code) const;

  protected:
    ~BHwBinder() override;
    [[nodiscard]] virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                              uint32_t flags = 0,
                                              TransactCallback callback = nullptr);

  private:
    struct Attached {
        void* object;
        void* cleanupCookie;
        object_cleanup_func func;
    };
    mutable std::mutex mObjectsLock;
    std::map<const void*, Attached> mObjects;
    std::atomic<int> mSchedPolicy{0};
    std::atomic<int> mSchedPriority{0};
    std::atomic<bool> mRequestingSid{false};
};

// Base of every proxy object: holds the binder of the remote object.
class BpHwRefBase : public virtual RefBase {
  protected:
    explicit BpHwRefBase(const sp<IBinder>& remote);
    ~BpHwRefBase() override;
    void onFirstRef() override;
    void onLastStrongRef(const void* id) override;
    bool onIncStrongAttempted(uint32_t flags, const void* id) override;

  public:
    IBinder* remote() const { return mRemote.get(); }

  private:
    BpHwRefBase(const BpHwRefBase&) = delete;
    BpHwRefBase& operator=(const BpHwRefBase&) = delete;
    const sp<IBinder> mRemote;
};

}  // namespace hardware
}  // namespace android

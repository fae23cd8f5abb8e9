#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>

namespace android {
namespace hardware {

class BHwBinder;
class BpHwBinder;
class Parcel;

// An object that can receive transactions: a local object (BHwBinder) or a
// proxy for an object in another process (BpHwBinder).
class IBinder : public virtual RefBase {
  public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x0effffff,
        FLAG_ONEWAY = 0x00000001,
    };

    // Runs with the finished reply, on the thread that called transact.
    using TransactCallback = std::function<void(Parcel&)>;

    // Told when the process holding the object dies.
    class DeathRecipient : public virtual RefBase {
      public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    typedef void (*object_cleanup_func)(const void* id, void* obj, void* cleanupCookie);

    IBinder();

    // Sends a transaction. Two-way: the reply callback runs on the calling
    // thread before transact returns OK; otherwise transact returns a code
    // and the callback does not run.
    [[nodiscard]] virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                            uint32_t flags = 0,
                                            TransactCallback callback = nullptr) = 0;
    [[nodiscard]] virtual status_t linkToDeath(const sp<DeathRecipient>& recipient,
                                               void* cookie = nullptr, uint32_t flags = 0) = 0;
    [[nodiscard]] virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient,
                                                 void* cookie = nullptr, uint32_t flags = 0,
                                                 wp<DeathRecipient>* outRecipient = nullptr) = 0;
    virtual bool checkSubclass(const void* subclassID) const;
    virtual void attachObject(const void* objectID, void* object, void* cleanupCookie,
                              object_cleanup_func func) = 0;
    virtual void* findObject(const void* objectID) const = 0;
    virtual void detachObject(const void* objectID) = 0;
    virtual BHwBinder* localBinder();
    virtual BpHwBinder* remoteBinder();

  protected:
    virtual ~IBinder();
};

}  // namespace hardware
}  // namespace android

/*
 * Turns calls on a remote base object into binder transactions and hands the results to the
 * caller's callbacks. The transaction methods pass themselves to the _hidl_ functions, which give
 * call a code plus functions that write the arguments and read the results in the forms of
 * BaseWire.h. Strings and vectors are lent out of the reply parcel, so a callback must copy what
 * it wants to keep. Death links send no base transaction: they work on the binder directly and
 * share _hidl_mDeathRecipients, guarded by _hidl_mMutex.
 */
#include <android/hidl/base/1.0/BpHwBase.h>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

#include <functional>
#include <utility>

#include "BaseWire.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_binder_death_recipient;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
namespace details = ::android::hardware::details;

namespace {

// Sends one base transaction (wire forms in BaseWire.h): the token, then what
// `writeArgs` adds. For a two-way call the reply's status is read, then
// `readResults` reads the results and hands them to the caller, inside the
// reply callback, while the reply parcel holds them.
Status call(IInterface* self, uint32_t code, uint32_t flags,
            const std::function<::android::status_t(Parcel*)>& writeArgs,
            const std::function<::android::status_t(const Parcel&)>& readResults) {
    Parcel data;
    Parcel reply;
    ::android::status_t err = data.writeInterfaceToken(IBase::descriptor);
    if (err == OK && writeArgs) {
        err = writeArgs(&data);
    }
    // A request that couldn't be built isn't sent; its error is returned as a Status, just as a
    // transport error is.
    if (err != OK) {
        return Status::fromStatusT(err);
    }
    // Starts as OK and stays so if no reply is read. For a one-way call, OK therefore means that
    // the transaction was sent, not that the implementation succeeded.
    Status status;
    err = IInterface::asBinderUnowned(self)->transact(
            code, data, &reply, flags, [&](Parcel& answer) {
                ::android::status_t readErr = status.readFromParcel(answer);
                // A failed status has no results after it, so reading stops there and the caller's
                // callback isn't run.
                if (readErr == OK && status.isOk() && readResults) {
                    readErr = readResults(answer);
                }
                // An unreadable reply overrides the peer's status, so the caller can't take a
                // half-read answer for success.
                if (readErr != OK) {
                    status.setFromStatusT(readErr);
                }
            });
    // Comes last so that a transport error wins over whatever status holds by then.
    if (err != OK) {
        status.setFromStatusT(err);
    }
    return status;
}

}  // namespace

BpHwBase::BpHwBase(const ::android::sp<IBinder>& _hidl_impl)
    : BpInterface<IBase>(_hidl_impl), details::HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

BpHwBase::~BpHwBase() = default;

// The binder is reached through _hidl_this rather than remote(), so any IInterface proxy will do;
// call sends the base token whatever that proxy's own interface is.
Return<void> BpHwBase::_hidl_interfaceChain(IInterface* _hidl_this,
                                            details::HidlInstrumentor* _hidl_this_instrumentor,
                                            interfaceChain_cb _hidl_cb) {
    return call(_hidl_this, kTransactInterfaceChain, 0, nullptr, [&](const Parcel& reply) {
        // Set by readStringVector only when every string was read, so err must be tested before it
        // is dereferenced.
        const hidl_vec<hidl_string>* chain;
        ::android::status_t err = details::readStringVector(reply, &chain);
        if (err == OK) {
            _hidl_cb(*chain);
        }
        return err;
    });
}

Return<void> BpHwBase::_hidl_debug(IInterface* _hidl_this,
                                   details::HidlInstrumentor* _hidl_this_instrumentor,
                                   const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    // Nothing is copied: the handle isn't duplicated and the strings are recorded by address, so
    // fd and options are borrowed until the transaction is sent. The handle goes first because the
    // stub reads it first.
    return call(
            _hidl_this, kTransactDebug, 0,
            [&](Parcel* data) {
                ::android::status_t err = data->writeNativeHandleNoDup(fd.getNativeHandle());
                if (err == OK) {
                    err = details::writeStringVector(data, options);
                }
                return err;
            },
            nullptr);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* _hidl_this,
                                                 details::HidlInstrumentor* _hidl_this_instrumentor,
                                                 interfaceDescriptor_cb _hidl_cb) {
    return call(_hidl_this, kTransactInterfaceDescriptor, 0, nullptr, [&](const Parcel& reply) {
        // Takes two reads, the 16-byte hidl_string and then its characters; name is set after both
        // succeed.
        const hidl_string* name;
        ::android::status_t err = details::readTopLevelString(reply, &name);
        if (err == OK) {
            _hidl_cb(*name);
        }
        return err;
    });
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* _hidl_this,
                                          details::HidlInstrumentor* _hidl_this_instrumentor,
                                          getHashChain_cb _hidl_cb) {
    return call(_hidl_this, kTransactGetHashChain, 0, nullptr, [&](const Parcel& reply) {
        const hidl_vec<hidl_array<uint8_t, 32>>* chain;
        // Filled by the read but not needed further, as digests embed nothing. Two digests arrive
        // as a 16-byte vector and a 64-byte element buffer.
        size_t elements;
        ::android::status_t err = details::readTopLevelVector(reply, &chain, &elements);
        if (err == OK) {
            _hidl_cb(*chain);
        }
        return err;
    });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(
        IInterface* _hidl_this, details::HidlInstrumentor* _hidl_this_instrumentor) {
    // Null for both functions makes a status-only exchange; call tests each before using it.
    return call(_hidl_this, kTransactSetHALInstrumentation, 0, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_ping(IInterface* _hidl_this,
                                  details::HidlInstrumentor* _hidl_this_instrumentor) {
    // OK needs a full round trip: the token accepted and the implementation's status read back.
    return call(_hidl_this, kTransactPing, 0, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* _hidl_this,
                                          details::HidlInstrumentor* _hidl_this_instrumentor,
                                          getDebugInfo_cb _hidl_cb) {
    return call(_hidl_this, kTransactGetDebugInfo, 0, nullptr, [&](const Parcel& reply) {
        // Unlike the strings and vectors, this is a local copy filled field by field; the
        // reference given to the callback ends with this function.
        DebugInfo info{};
        int32_t arch;
        ::android::status_t err = reply.readInt32(&info.pid);
        if (err == OK) {
            err = reply.readUint64(&info.ptr);
        }
        // The chained checks stop at the first field that can't be read, so the callback doesn't
        // see a partly filled info.
        if (err == OK) {
            err = reply.readInt32(&arch);
        }
        if (err == OK) {
            info.arch = static_cast<DebugInfo::Architecture>(arch);
            _hidl_cb(info);
        }
        return err;
    });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(
        IInterface* _hidl_this, details::HidlInstrumentor* _hidl_this_instrumentor) {
    return call(_hidl_this, kTransactNotifySyspropsChanged, IBinder::FLAG_ONEWAY, nullptr, nullptr);
}

Return<void> BpHwBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    // The object is passed twice because the function takes two of its bases: IInterface, to reach
    // the binder, and HidlInstrumentor.
    return _hidl_interfaceChain(this, this, _hidl_cb);
}

Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return _hidl_debug(this, this, fd, options);
}

Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return _hidl_interfaceDescriptor(this, this, _hidl_cb);
}

Return<void> BpHwBase::getHashChain(getHashChain_cb _hidl_cb) {
    return _hidl_getHashChain(this, this, _hidl_cb);
}

Return<void> BpHwBase::setHALInstrumentation() {
    return _hidl_setHALInstrumentation(this, this);
}

Return<bool> BpHwBase::linkToDeath(const ::android::sp<hidl_death_recipient>& recipient,
                                   uint64_t cookie) {
    // Deaths are reported by runtime threads, which the pool stands for.
    ProcessState::self()->startThreadPool();
    ::android::sp<hidl_binder_death_recipient> link =
            new hidl_binder_death_recipient(recipient, cookie, this);
    // Held over both steps, so unlinkToDeath on another thread can't find the entry before the
    // binder knows of it.
    std::lock_guard<std::mutex> guard(_hidl_mMutex);
    // The binder keeps just a weak reference to a death recipient; this strong one keeps the
    // wrapper alive. Linking the same recipient twice makes two entries.
    _hidl_mDeathRecipients.push_back(link);
    return remote()->linkToDeath(link, nullptr, 0) == OK;
}

Return<void> BpHwBase::ping() {
    return _hidl_ping(this, this);
}

Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return _hidl_getDebugInfo(this, this, _hidl_cb);
}

Return<void> BpHwBase::notifySyspropsChanged() {
    return _hidl_notifySyspropsChanged(this, this);
}

// Undoes one link per call, the newest first, since the search runs from the back. The result is
// false when no entry matches, and also when the binder refuses; in that second case the entry is
// already gone from the list.
Return<bool> BpHwBase::unlinkToDeath(const ::android::sp<hidl_death_recipient>& recipient) {
    ::android::sp<hidl_binder_death_recipient> link;
    bool unlinked;
    {
        std::lock_guard<std::mutex> guard(_hidl_mMutex);
        auto it = _hidl_mDeathRecipients.rbegin();
        while (it != _hidl_mDeathRecipients.rend() && (*it)->getRecipient() != recipient) {
            ++it;
        }
        if (it == _hidl_mDeathRecipients.rend()) {
            return false;
        }
        link = std::move(*it);
        // A reverse iterator's base() is one element further on, hence the step. With entries A,
        // B, C and it at B, it.base() is C, while std::next(it) is at A and its base() is B.
        _hidl_mDeathRecipients.erase(std::next(it).base());
        // link still holds the wrapper here, although its list entry has been erased.
        unlinked = remote()->unlinkToDeath(link) == OK;
    }
    // The wrapper's last reference may go here, outside the lock.
    return unlinked;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

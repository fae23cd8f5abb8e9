#define LOG_TAG "android.hidl.base@1.0::Base"

#include <android/hidl/base/1.0/BnHwBase.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <hidl/Status.h>
#include <log/log.h>

#include "BaseWire.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
namespace details = ::android::hardware::details;

namespace {

// Answers a call whose results come through the implementation's callback:
// the callback writes the status and the results and hands the reply on.
class ResultReply {
  public:
    ResultReply(const char* method, Parcel* reply, const BHwBinder::TransactCallback& callback)
        : mMethod(method), mReply(reply), mCallback(callback) {}

    // From inside the implementation's callback.
    template <typename WriteResults>
    void send(WriteResults writeResults) {
        // Without this stop, a second answer would be appended to a parcel that may already have
        // been handed on.
        if (mSent) {
            LOG_ALWAYS_FATAL("%s: _hidl_cb called a second time, but must be called once.",
                             mMethod);
        }
        // Set before anything is written, so a failed write still counts as the one answer: finish
        // then returns mErr and does not append a second status.
        mSent = true;
        mErr = Status::ok().writeToParcel(mReply);
        if (mErr == OK) {
            mErr = writeResults(mReply);
        }
        // The reply is handed on here, not in finish, because the parcel records addresses of
        // objects that the implementation may destroy once its callback returns. After a write
        // error this is skipped and the error goes out through finish.
        if (mErr == OK && mCallback) {
            mCallback(*mReply);
        }
    }

    // After the implementation returned: a failed call that never answered
    // is answered with its status.
    [[nodiscard]] ::android::status_t finish(
            const ::android::hardware::details::return_status& ret) {
        const bool ok = ret.isOk();
        if (mSent) {
            return mErr;
        }
        if (ok) {
            LOG_ALWAYS_FATAL("%s: _hidl_cb not called, but must be called once.", mMethod);
        }
        return sendStatus(ret.getStatus(), mReply, mCallback);
    }

    [[nodiscard]] static ::android::status_t sendStatus(
            const Status& status, Parcel* reply, const BHwBinder::TransactCallback& callback) {
        ::android::status_t err = status.writeToParcel(reply);
        if (err == OK && callback) {
            callback(*reply);
        }
        return err;
    }

  private:
    const char* const mMethod;
    Parcel* const mReply;
    // Refers to onTransact's own by-value parameter, which outlives the ResultReply declared in
    // the same call.
    const BHwBinder::TransactCallback& mCallback;
    bool mSent = false;
    ::android::status_t mErr = OK;
};

// Lets getOrCreateCachedBinder make a stub for a plain IBase object.
[[maybe_unused]] const bool gFactoryEntered = [] {
    // The pointer arrives as void*, so it must have been made from an IBase*; one made from
    // another base subobject would be cast wrongly.
    details::getBnConstructorMap().set(IBase::descriptor, [](void* iface) {
        return ::android::sp<::android::hardware::IBinder>(
                new BnHwBase(static_cast<IBase*>(iface)));
    });
    return true;
}();

}  // namespace

BnHwBase::BnHwBase(const ::android::sp<IBase>& _hidl_impl)
    : BnHwBase(_hidl_impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const ::android::sp<IBase>& _hidl_impl,
                   const std::string& HidlInstrumentor_package,
                   const std::string& HidlInstrumentor_interface)
    : details::HidlInstrumentor(HidlInstrumentor_package, HidlInstrumentor_interface),
      _hidl_mImpl(_hidl_impl) {
    // These settings are looked up by implementation object and copied into the binder here, so
    // they have to be made before the object's stub is built.
    const details::SchedPrio prio = details::getMinSchedulerPolicy(_hidl_impl);
    setMinSchedulingPolicy(prio.sched_policy, prio.prio);
    setRequestingSid(details::getRequestingSid(_hidl_impl));
}

// The map's key is the implementation's address. _hidl_mImpl is released after this body, so no
// other object can have taken that address while the entry is being erased.
BnHwBase::~BnHwBase() {
    // The cache may still name this stub; a newer stub's entry stays.
    details::gBnMap.eraseIfEqual(_hidl_mImpl.get(), ::android::wp<BHwBinder>(this));
}

// Compares addresses, not text: an equal string stored elsewhere doesn't match.
bool BnHwBase::checkSubclass(const void* subclassID) const {
    return subclassID == IBase::descriptor;
}

// Gives null for a code outside the base set, so test the result before using it as a string.
const char* BnHwBase::transactionName(uint32_t code) const {
    switch (code) {
        case kTransactInterfaceChain:
            return "IBase::interfaceChain";
        case kTransactDebug:
            return "IBase::debug";
        case kTransactInterfaceDescriptor:
            return "IBase::interfaceDescriptor";
        case kTransactGetHashChain:
            return "IBase::getHashChain";
        case kTransactSetHALInstrumentation:
            return "IBase::setHALInstrumentation";
        case kTransactPing:
            return "IBase::ping";
        case kTransactGetDebugInfo:
            return "IBase::getDebugInfo";
        case kTransactNotifySyspropsChanged:
            return "IBase::notifySyspropsChanged";
        default:
            return nullptr;
    }
}

::android::status_t BnHwBase::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                         Parcel* _hidl_reply, uint32_t _hidl_flags,
                                         TransactCallback _hidl_cb) {
    // Base transactions carry the base interface's token, whatever the
    // object's own interface.
    auto foreign = [&_hidl_data] { return !_hidl_data.enforceInterface(IBase::descriptor); };
    // enforceInterface also moves the read position past the token, so a case must call foreign()
    // once before it reads arguments.
    switch (_hidl_code) {
        case kTransactInterfaceChain: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            ResultReply answer("interfaceChain", _hidl_reply, _hidl_cb);
            Return<void> ret = _hidl_mImpl->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                // A chain of two strings makes four buffers: the 16-byte vector, a 32-byte element
                // buffer, and the characters embedded at offsets 0 and 16.
                answer.send(
                        [&](Parcel* reply) { return details::writeStringVector(reply, chain); });
            });
            return answer.finish(ret);
        }
        case kTransactDebug: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            // Read in the order the proxy writes: handle, then options. The descriptors stay in
            // the parcel's ownership, so an implementation that needs them after debug returns
            // must duplicate them.
            const native_handle_t* handle;
            ::android::status_t err = _hidl_data.readNullableNativeHandleNoDup(&handle);
            if (err != OK) {
                return err;
            }
            const hidl_vec<hidl_string>* options;
            err = details::readStringVector(_hidl_data, &options);
            if (err != OK) {
                return err;
            }
            Return<void> ret = _hidl_mImpl->debug(hidl_handle(handle), *options);
            return ResultReply::sendStatus(ret.getStatus(), _hidl_reply, _hidl_cb);
        }
        case kTransactInterfaceDescriptor: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            ResultReply answer("interfaceDescriptor", _hidl_reply, _hidl_cb);
            Return<void> ret = _hidl_mImpl->interfaceDescriptor([&](const hidl_string& name) {
                answer.send(
                        [&](Parcel* reply) { return details::writeTopLevelString(reply, name); });
            });
            return answer.finish(ret);
        }
        case kTransactGetHashChain: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            ResultReply answer("getHashChain", _hidl_reply, _hidl_cb);
            Return<void> ret =
                    _hidl_mImpl->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                        answer.send([&](Parcel* reply) {
                            // Receives the element buffer's handle, which goes unused because
                            // digests embed nothing. Three digests give a 16-byte vector and a
                            // 96-byte element buffer.
                            size_t elements;
                            return details::writeTopLevelVector(reply, chain, &elements);
                        });
                    });
            return answer.finish(ret);
        }
        case kTransactSetHALInstrumentation: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            // The stub is a HidlInstrumentor itself, so it is reconfigured here as well as passing
            // the call on.
            configureInstrumentation();
            Return<void> ret = _hidl_mImpl->setHALInstrumentation();
            return ResultReply::sendStatus(ret.getStatus(), _hidl_reply, _hidl_cb);
        }
        case kTransactPing: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            Return<void> ret = _hidl_mImpl->ping();
            return ResultReply::sendStatus(ret.getStatus(), _hidl_reply, _hidl_cb);
        }
        case kTransactGetDebugInfo: {
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            ResultReply answer("getDebugInfo", _hidl_reply, _hidl_cb);
            Return<void> ret = _hidl_mImpl->getDebugInfo([&](const DebugInfo& info) {
                // Scalars are copied into the parcel, so no address has to stay valid. The proxy
                // reads them in this same order, and the first failing write stops the rest.
                answer.send([&](Parcel* reply) {
                    ::android::status_t err = reply->writeInt32(info.pid);
                    if (err == OK) {
                        err = reply->writeUint64(info.ptr);
                    }
                    if (err == OK) {
                        err = reply->writeInt32(static_cast<int32_t>(info.arch));
                    }
                    return err;
                });
            });
            return answer.finish(ret);
        }
        case kTransactNotifySyspropsChanged: {
            // One-way: nothing to answer.
            if (foreign()) {
                return ::android::BAD_TYPE;
            }
            Return<void> ret = _hidl_mImpl->notifySyspropsChanged();
            // No caller waits for this outcome, so a failure is logged and the transaction still
            // counts as handled.
            if (!ret.isOk()) {
                ALOGW("notifySyspropsChanged: %s", ret.description().c_str());
            }
            return OK;
        }
        // Codes outside the base set go on with the request unread, since foreign() hasn't run for
        // them.
        default:
            return BHwBinder::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags,
                                         _hidl_cb);
    }
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

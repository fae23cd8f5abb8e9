#define LOG_TAG "hidl"

#include "ServiceManagerHw.h"

#include "BaseWire.h"
#include "Reregistration.h"

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Static.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::readStringVector;
using ::android::hardware::details::readTopLevelString;
using ::android::hardware::details::readTopLevelVector;
using ::android::hardware::details::writeStringVector;
using ::android::hardware::details::writeTopLevelString;
using ::android::hardware::details::writeTopLevelVector;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

// Part of the wire format as well as a name: proxies write this text as the request token, and a
// stub answers BAD_TYPE when it does not match. It is also the key of the stub factory and the
// first entry of the interface chain.
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";
const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";

namespace {

constexpr char kPackage[] = "android.hidl.manager@1.0";

using InstanceDebugInfo = IServiceManager::InstanceDebugInfo;
// Positions of the two string headers within one element. Added to the element's own start, they
// tell the parcel which header an embedded character buffer belongs to.
constexpr size_t kInterfaceNameOffset = offsetof(InstanceDebugInfo, interfaceName);
constexpr size_t kInstanceNameOffset = offsetof(InstanceDebugInfo, instanceName);

// A debug info vector: the vector's buffer, its element buffer embedded at 0,
// and each element's two strings embedded in the element buffer.
[[nodiscard]] status_t writeDebugInfos(Parcel* parcel, const hidl_vec<InstanceDebugInfo>& infos) {
    size_t elements;
    status_t err = writeTopLevelVector(parcel, infos, &elements);
    for (size_t i = 0; err == OK && i < infos.size(); ++i) {
        const size_t at = i * sizeof(InstanceDebugInfo);
        err = ::android::hardware::writeEmbeddedToParcel(infos[i].interfaceName, parcel, elements,
                                                         at + kInterfaceNameOffset);
        if (err == OK) {
            err = ::android::hardware::writeEmbeddedToParcel(infos[i].instanceName, parcel,
                                                             elements, at + kInstanceNameOffset);
        }
    }
    return err;
}

[[nodiscard]] status_t readDebugInfos(const Parcel& parcel,
                                      const hidl_vec<InstanceDebugInfo>** out) {
    const hidl_vec<InstanceDebugInfo>* infos;
    size_t elements;
    status_t err = readTopLevelVector(parcel, &infos, &elements);
    for (size_t i = 0; err == OK && i < infos->size(); ++i) {
        const size_t at = i * sizeof(InstanceDebugInfo);
        err = ::android::hardware::readEmbeddedFromParcel((*infos)[i].interfaceName, parcel,
                                                          elements, at + kInterfaceNameOffset);
        if (err == OK) {
            err = ::android::hardware::readEmbeddedFromParcel((*infos)[i].instanceName, parcel,
                                                              elements, at + kInstanceNameOffset);
        }
    }
    if (err == OK) {
        *out = infos;
    }
    return err;
}

// The items of requests, in the forms the table in ServiceManagerHw.h gives.
[[nodiscard]] status_t writeArg(Parcel* parcel, const hidl_string& string) {
    return writeTopLevelString(parcel, string);
}
[[nodiscard]] status_t writeArg(Parcel* parcel, const sp<IBinder>& binder) {
    return parcel->writeStrongBinder(binder);
}
[[nodiscard]] status_t writeArg(Parcel* parcel, bool value) {
    return parcel->writeBool(value);
}

[[nodiscard]] status_t readArg(const Parcel& parcel, const hidl_string** string) {
    return readTopLevelString(parcel, string);
}
[[nodiscard]] status_t readArg(const Parcel& parcel, sp<IBinder>* binder) {
    return parcel.readNullableStrongBinder(binder);
}
[[nodiscard]] status_t readArg(const Parcel& parcel, bool* value) {
    return parcel.readBool(value);
}

// A request: the interface token, then `args` in order. Each write runs only
// while every earlier one succeeded.
template <typename... Args>
[[nodiscard]] status_t writeRequest(Parcel* data, const char* descriptor, const Args&... args) {
    status_t err = data->writeInterfaceToken(descriptor);
    ((err = err == OK ? writeArg(data, args) : err), ...);
    return err;
}

// A request's arguments after its token, in order. Each read runs only while
// every earlier one succeeded.
template <typename... Args>
[[nodiscard]] status_t readArgs(const Parcel& data, Args*... args) {
    status_t err = OK;
    ((err = err == OK ? readArg(data, args) : err), ...);
    return err;
}

// The binder that carries `object` to another process, null for a null
// object. False when `object` is local and its interface has no stub.
bool binderFor(IBase* object, sp<IBinder>* binder) {
    // Leaves *binder alone, so callers must pass in an empty sp if a null object is to travel as a
    // null binder.
    if (object == nullptr) {
        return true;
    }
    *binder = ::android::hardware::getOrCreateCachedBinder(object);
    return *binder != nullptr;
}

// Sends a two-way call of IServiceManager with `args` after the token. The
// reply opens with a status; when that is ok, `read` takes the results while
// the reply is still valid.
template <typename... Args>
Status call(IBinder* remote, uint32_t code, const std::function<status_t(const Parcel&)>& read,
            const Args&... args) {
    Parcel data;
    status_t err = writeRequest(&data, IServiceManager::descriptor, args...);
    if (err != OK) {
        return Status::fromStatusT(err);
    }
    // Stands until the reply callback replaces it, so a transact that reports OK without
    // delivering a reply still ends as an error.
    Status result = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no reply");
    Parcel reply;
    // The lambda captures locals by reference, which works because a two-way transact runs it
    // before returning.
    err = remote->transact(code, data, &reply, 0, [&](Parcel& answer) {
        Status status;
        status_t readErr = status.readFromParcel(answer);
        if (readErr != OK) {
            result = Status::fromStatusT(readErr);
        } else if (!status.isOk()) {
            // The remote side's own failure is passed on as it is, and `read` is skipped because
            // replyWith writes no results after such a status.
            result = status;
        } else {
            // A failure to read the results becomes the call's status; OK turns into an ok status.
            result = Status::fromStatusT(read(answer));
        }
    });
    // A transport error takes precedence over whatever the callback left in result.
    if (err != OK) {
        return Status::fromStatusT(err);
    }
    return result;
}

// A call whose reply carries a bool.
template <typename... Args>
Return<bool> callForBool(IBinder* remote, uint32_t code, const Args&... args) {
    bool result = false;
    Status status = call(
            remote, code, [&](const Parcel& reply) { return reply.readBool(&result); }, args...);
    // The bool counts only under an ok status; otherwise the caller gets the status and the
    // initial false is dropped.
    if (!status.isOk()) {
        return status;
    }
    return result;
}

// A call whose reply carries one result, found in the reply by `read` and
// handed to `cb` there.
template <typename Result, typename Callback, typename... Args>
Return<void> callForResult(IBinder* remote, uint32_t code,
                           status_t (*read)(const Parcel&, const Result**), const Callback& cb,
                           const Args&... args) {
    Status status = call(
            remote, code,
            [&](const Parcel& reply) {
                // Points into the reply once read succeeds, and is left unset when it fails.
                const Result* result;
                status_t err = read(reply, &result);
                if (err == OK) {
                    // Runs inside the reply callback because the result's memory goes away with
                    // the reply. A callback that wants to keep the data has to copy it. On an
                    // error cb is not called at all.
                    cb(*result);
                }
                return err;
            },
            args...);
    if (!status.isOk()) {
        return status;
    }
    return Void();
}

// Finishes a stub's reply: the status, then (when ok) the results written by
// `write`; hands the reply on while the results' memory is still valid.
[[nodiscard]] status_t replyWith(Parcel* reply, const IBinder::TransactCallback& callback,
                                 const Status& status,
                                 const std::function<status_t(Parcel*)>& write) {
    status_t err = status.writeToParcel(reply);
    if (err == OK && status.isOk()) {
        err = write(reply);
    }
    if (err == OK && callback != nullptr) {
        callback(*reply);
    }
    return err;
}

[[nodiscard]] status_t noResults(Parcel*) {
    return OK;
}

// Answers a call whose result is a bool.
[[nodiscard]] status_t replyWithBool(Parcel* reply, const IBinder::TransactCallback& callback,
                                     const Return<bool>& result) {
    if (!result.isOk()) {
        return replyWith(reply, callback, result.getStatus(), noResults);
    }
    const bool value = result;
    return replyWith(reply, callback, Status::ok(),
                     [&](Parcel* out) { return out->writeBool(value); });
}

// Answers a call whose results come through a callback: `invoke(cb)` calls
// the implementation, and what it hands to `cb` is written by `write`.
template <typename Result, typename Invoke>
[[nodiscard]] status_t replyWithResults(Parcel* reply, const IBinder::TransactCallback& callback,
                                        status_t (*write)(Parcel*, const Result&), Invoke invoke) {
    status_t err = UNKNOWN_ERROR;
    bool answered = false;
    Return<void> ret = invoke([&](const Result& results) {
        answered = true;
        err = replyWith(reply, callback, Status::ok(),
                        [&](Parcel* out) { return write(out, results); });
    });
    if (!ret.isOk()) {
        return answered ? err : replyWith(reply, callback, ret.getStatus(), noResults);
    }
    return err;
}

}  // namespace

// IServiceManager

Return<void> IServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) {
    // Ordered from the most derived interface to the base.
    _hidl_cb({hidl_string(IServiceManager::descriptor), hidl_string(IBase::descriptor)});
    return Void();
}

Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(IServiceManager::descriptor));
    return Void();
}

Return<sp<IServiceManager>> IServiceManager::castFrom(const sp<IBase>& parent, bool emitError) {
    // For a local parent this yields the same object under the derived type; for a remote one it
    // makes a BpHwServiceManager on the parent's binder, after checking the parent's interface
    // chain for the descriptor.
    return ::android::hardware::details::castInterface<IServiceManager, IBase, BpHwServiceManager>(
            parent, IServiceManager::descriptor, emitError);
}

// The implementation is given to the base class, whose getImpl serves baseFromBinder and
// childFromBinder, and kept again as mImpl so that onTransact can call it without a cast.
BnHwServiceManager::BnHwServiceManager(const sp<IServiceManager>& impl)
    : BnHwBase(impl, kPackage, "IServiceManager"), mImpl(impl) {}

const char* BnHwServiceManager::transactionName(uint32_t code) const {
    switch (code) {
        case kTransactGet:
            return "IServiceManager::get";
        case kTransactAdd:
            return "IServiceManager::add";
        case kTransactList:
            return "IServiceManager::list";
        case kTransactListByInterface:
            return "IServiceManager::listByInterface";
        case kTransactRegisterForNotifications:
            return "IServiceManager::registerForNotifications";
        case kTransactDebugDump:
            return "IServiceManager::debugDump";
        default:
            return BnHwBase::transactionName(code);
    }
}

status_t BnHwServiceManager::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags, TransactCallback callback) {
    // This interface owns codes 1 to 6. Others go to the base class before the token is read, so
    // that it finds the parcel at its beginning.
    if (code < kTransactGet || code > kTransactDebugDump) {
        return BnHwBase::onTransact(code, data, reply, flags, callback);
    }
    // Besides checking the token, this moves the read position past it, so readArgs starts at the
    // first argument.
    if (!data.enforceInterface(IServiceManager::descriptor)) {
        return BAD_TYPE;
    }
    switch (code) {
        case kTransactGet: {
            // Both pointers refer to memory of the request and are good for the duration of this
            // transaction.
            const hidl_string* fqName;
            const hidl_string* name;
            status_t err = readArgs(data, &fqName, &name);
            if (err != OK) {
                return err;
            }
            Return<sp<IBase>> found = mImpl->get(*fqName, *name);
            if (!found.isOk()) {
                return replyWith(reply, callback, found.getStatus(), noResults);
            }
            sp<IBase> service = found;
            sp<IBinder> binder;
            // A service that cannot be sent is reported as a status in a normal reply, so the
            // caller gets an explanation instead of a bare transport error.
            if (!binderFor(service.get(), &binder)) {
                return replyWith(reply, callback,
                                 Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                                           "the service has no stub"),
                                 noResults);
            }
            // A null service reaches this point with a null binder and an ok status, so "not
            // found" and "failed" stay distinct for the caller.
            return replyWith(reply, callback, Status::ok(),
                             [&](Parcel* out) { return out->writeStrongBinder(binder); });
        }
        case kTransactAdd: {
            const hidl_string* name;
            sp<IBinder> binder;
            status_t err = readArgs(data, &name, &binder);
            if (err != OK) {
                return err;
            }
            // A service hosted in this process is passed on as its own implementation, a remote
            // one as a BpHwBase, and a null binder as null.
            Return<bool> added =
                    mImpl->add(*name, ::android::hardware::details::baseFromBinder(binder));
            return replyWithBool(reply, callback, added);
        }
        case kTransactList:
            // The Result type is deduced from the write function, which in turn fixes what the
            // generic lambda's `answer` accepts.
            return replyWithResults(reply, callback, writeStringVector,
                                    [&](const auto& answer) { return mImpl->list(answer); });
        case kTransactListByInterface: {
            const hidl_string* fqName;
            status_t err = readArgs(data, &fqName);
            if (err != OK) {
                return err;
            }
            return replyWithResults(reply, callback, writeStringVector, [&](const auto& answer) {
                return mImpl->listByInterface(*fqName, answer);
            });
        }
        case kTransactRegisterForNotifications: {
            const hidl_string* fqName;
            const hidl_string* name;
            sp<IBinder> binder;
            status_t err = readArgs(data, &fqName, &name, &binder);
            if (err != OK) {
                return err;
            }
            // The implementation sees a null callback both for a null binder and for a local stub
            // of some other interface.
            Return<bool> registered = mImpl->registerForNotifications(
                    *fqName, *name, ::android::hardware::details::notificationFromBinder(binder));
            return replyWithBool(reply, callback, registered);
        }
        case kTransactDebugDump:
            return replyWithResults(reply, callback, writeDebugInfos,
                                    [&](const auto& answer) { return mImpl->debugDump(answer); });
    }
    // Reached if a code passes the range test but has no case, so a new transaction needs both a
    // wider range and a case of its own.
    return UNKNOWN_TRANSACTION;
}

BpHwServiceManager::BpHwServiceManager(const sp<IBinder>& remote, bool program)
    : BpHwChild<IServiceManager>(remote, kPackage, "IServiceManager"), mProgram(program) {}

// An ok result may hold null, which is the remote side's way of saying that it returned no
// service. A service living in this process comes back as the implementation itself.
Return<sp<IBase>> BpHwServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    sp<IBase> service;
    auto readService = [&](const Parcel& reply) {
        sp<IBinder> binder;
        // If this read fails, its error ends up in the call's status, and whatever was stored in
        // service is discarded below.
        status_t readErr = reply.readNullableStrongBinder(&binder);
        service = ::android::hardware::details::baseFromBinder(binder);
        return readErr;
    };
    Status status = call(remote(), kTransactGet, readService, fqName, name);
    if (!status.isOk()) {
        return status;
    }
    return service;
}

Return<bool> BpHwServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    sp<IBinder> binder;
    if (!binderFor(service.get(), &binder)) {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT,
                                         "the service's interface has no stub");
    }
    if (!mProgram || service == nullptr) {
        return callForBool(remote(), kTransactAdd, name, binder);
    }
    // The instance is this process's before the program hears of it, and
    // stays so while it lives (ServiceManagement.h, claimInstance).
    std::string descriptor;
    Return<void> asked = service->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        if (chain.size() != 0) {
            descriptor = chain[0];
        }
    });
    if (!asked.isOk() || descriptor.empty()) {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT,
                                         "the service has no interface chain");
    }
    pid_t holder = 0;
    if (status_t err = ::android::hardware::details::claimInstance(descriptor, name, &holder);
        err != OK) {
        if (err == ALREADY_EXISTS) {
            ALOGE("cannot register %s/%s: %s holds it", descriptor.c_str(), name.c_str(),
                  holder != 0 ? ("live pid " + std::to_string(holder)).c_str()
                              : "another live process");
        } else {
            ALOGE("cannot claim %s/%s: %s", descriptor.c_str(), name.c_str(),
                  statusToString(err).c_str());
        }
        return Status::fromStatusT(err);
    }
    Return<bool> added = callForBool(remote(), kTransactAdd, name, binder);
    if (added.isOk() && added) {
        ::android::hardware::details::Reregistration::self().registered(this, descriptor, name,
                                                                        service);
    }
    return added;
}

Return<void> BpHwServiceManager::list(list_cb _hidl_cb) {
    return callForResult(remote(), kTransactList, readStringVector, _hidl_cb);
}

Return<void> BpHwServiceManager::listByInterface(const hidl_string& fqName,
                                                 listByInterface_cb _hidl_cb) {
    return callForResult(remote(), kTransactListByInterface, readStringVector, _hidl_cb, fqName);
}

Return<bool> BpHwServiceManager::registerForNotifications(
        const hidl_string& fqName, const hidl_string& name,
        const sp<IServiceNotification>& callback) {
    sp<IBinder> binder;
    if (!binderFor(callback.get(), &binder)) {
        return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "the callback has no stub");
    }
    Return<bool> registered =
            callForBool(remote(), kTransactRegisterForNotifications, fqName, name, binder);
    if (mProgram && registered.isOk() && registered) {
        ::android::hardware::details::Reregistration::self().subscribed(this, fqName, name,
                                                                        callback);
    }
    return registered;
}

Return<void> BpHwServiceManager::debugDump(debugDump_cb _hidl_cb) {
    return callForResult(remote(), kTransactDebugDump, readDebugInfos, _hidl_cb);
}

// IServiceNotification

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb({hidl_string(IServiceNotification::descriptor), hidl_string(IBase::descriptor)});
    return Void();
}

Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(IServiceNotification::descriptor));
    return Void();
}

Return<void> IServiceNotification::onDeparture(const hidl_string&, const hidl_string&) {
    return Void();
}

Return<sp<IServiceNotification>> IServiceNotification::castFrom(const sp<IBase>& parent,
                                                                bool emitError) {
    return ::android::hardware::details::castInterface<IServiceNotification, IBase,
                                                       BpHwServiceNotification>(
            parent, IServiceNotification::descriptor, emitError);
}

BnHwServiceNotification::BnHwServiceNotification(const sp<IServiceNotification>& impl)
    : BnHwBase(impl, kPackage, "IServiceNotification"), mImpl(impl) {}

const char* BnHwServiceNotification::transactionName(uint32_t code) const {
    switch (code) {
        case kTransactOnRegistration:
            return "IServiceNotification::onRegistration";
        case kTransactOnDeparture:
            return "IServiceNotification::onDeparture";
        default:
            return BnHwBase::transactionName(code);
    }
}

status_t BnHwServiceNotification::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags, TransactCallback callback) {
    if (code != kTransactOnRegistration && code != kTransactOnDeparture) {
        return BnHwBase::onTransact(code, data, reply, flags, callback);
    }
    if (!data.enforceInterface(IServiceNotification::descriptor)) {
        return BAD_TYPE;
    }
    const hidl_string* fqName;
    const hidl_string* name;
    bool preexisting = false;
    status_t err = code == kTransactOnRegistration ? readArgs(data, &fqName, &name, &preexisting)
                                                   : readArgs(data, &fqName, &name);
    if (err != OK) {
        return err;
    }
    Return<void> told = code == kTransactOnRegistration
                                ? mImpl->onRegistration(*fqName, *name, preexisting)
                                : mImpl->onDeparture(*fqName, *name);
    if (!told.isOk()) {
        ALOGW("%s of %s/%s failed: %s", transactionName(code), fqName->c_str(), name->c_str(),
              told.description().c_str());
    }
    return OK;
}

BpHwServiceNotification::BpHwServiceNotification(const sp<IBinder>& remote)
    : BpHwChild<IServiceNotification>(remote, kPackage, "IServiceNotification") {}

namespace {

// Sends a one-way call of IServiceNotification with `args` after the token.
template <typename... Args>
Return<void> tell(IBinder* remote, uint32_t code, const Args&... args) {
    Parcel data;
    status_t err = writeRequest(&data, IServiceNotification::descriptor, args...);
    if (err == OK) {
        Parcel reply;
        err = remote->transact(code, data, &reply, IBinder::FLAG_ONEWAY);
    }
    if (err != OK) {
        return Status::fromStatusT(err);
    }
    return Void();
}

}  // namespace

Return<void> BpHwServiceNotification::onRegistration(const hidl_string& fqName,
                                                     const hidl_string& name, bool preexisting) {
    return tell(remote(), kTransactOnRegistration, fqName, name, preexisting);
}

Return<void> BpHwServiceNotification::onDeparture(const hidl_string& fqName,
                                                  const hidl_string& name) {
    return tell(remote(), kTransactOnDeparture, fqName, name);
}

namespace {

// Stubs for local registries and notification callbacks that are handed to
// another process.
[[maybe_unused]] const bool gStubFactoriesEntered = [] {
    // Runs during static initialization. The descriptors used as keys can already be read then,
    // because pointers to string literals are initialized before any dynamic initializer runs.
    auto& stubs = ::android::hardware::details::getBnConstructorMap();
    stubs.set(IServiceManager::descriptor, [](void* iface) -> sp<IBinder> {
        // The erased pointer must have been an IBase pointer: a void pointer can be cast back only
        // to the type it came from, and the second cast then steps down to the derived interface.
        // The key guarantees nothing by itself, so descriptor and cast have to be kept in step.
        return new BnHwServiceManager(static_cast<IServiceManager*>(static_cast<IBase*>(iface)));
    });
    stubs.set(IServiceNotification::descriptor, [](void* iface) -> sp<IBinder> {
        return new BnHwServiceNotification(
                static_cast<IServiceNotification*>(static_cast<IBase*>(iface)));
    });
    return true;
}();

}  // namespace

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::BpHwServiceManager;
using ::android::hidl::manager::V1_0::BpHwServiceNotification;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

Return<bool> ProxyDeathLinks::link(IBinder* remote, const sp<hidl_death_recipient>& recipient,
                                   uint64_t cookie, const sp<IBase>& proxy) {
    if (recipient == nullptr) {
        return false;
    }
    sp<hidl_binder_death_recipient> wrapper =
            new hidl_binder_death_recipient(recipient, cookie, proxy);
    android::base::MutexLock guard(mLock);
    if (remote->linkToDeath(wrapper) != OK) {
        return false;
    }
    mLinks.push_back(wrapper);
    return true;
}

Return<bool> ProxyDeathLinks::unlink(IBinder* remote, const sp<hidl_death_recipient>& recipient) {
    android::base::MutexLock guard(mLock);
    for (auto it = mLinks.begin(); it != mLinks.end(); ++it) {
        if ((*it)->getRecipient() == recipient) {
            status_t err = remote->unlinkToDeath(*it);
            mLinks.erase(it);
            return err == OK;
        }
    }
    return false;
}

namespace {

// The implementation behind a local stub, when the binder is one.
BnHwBase* localStub(const sp<IBinder>& binder) {
    // Needs a non-null binder. localBinder gives null for a remote binder, and the cast gives null
    // for a local binder that is not a HIDL stub; callers treat both as remote.
    return dynamic_cast<BnHwBase*>(binder->localBinder());
}

// The IChild a received binder stands for: the implementation behind a local
// stub when it is one (null when it is not an IChild), else a new Proxy made
// with `args` after the binder.
template <typename IChild, typename Proxy, typename... Args>
sp<IChild> childFromBinder(const sp<IBinder>& binder, const Args&... args) {
    if (binder == nullptr) {
        return nullptr;
    }
    if (BnHwBase* stub = localStub(binder)) {
        Return<sp<IChild>> cast = IChild::castFrom(stub->getImpl());
        return cast.isOk() ? static_cast<sp<IChild>>(cast) : nullptr;
    }
    return new Proxy(binder, args...);
}

}  // namespace

sp<IBase> baseFromBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) {
        return nullptr;
    }
    if (BnHwBase* stub = localStub(binder)) {
        // No cast check is needed, since whatever a stub wraps is at least an IBase.
        return stub->getImpl();
    }
    // A proxy for the base operations alone; castFrom on the wanted interface gives one that can
    // make that interface's calls.
    return new BpHwBase(binder);
}

sp<IServiceManager> serviceManagerFromBinder(const sp<IBinder>& binder) {
    return childFromBinder<IServiceManager, BpHwServiceManager>(binder);
}

sp<IServiceManager> programServiceManagerFromBinder(const sp<IBinder>& binder) {
    return childFromBinder<IServiceManager, BpHwServiceManager>(binder, true);
}

sp<IServiceNotification> notificationFromBinder(const sp<IBinder>& binder) {
    return childFromBinder<IServiceNotification, BpHwServiceNotification>(binder);
}

}  // namespace details
}  // namespace hardware
}  // namespace android

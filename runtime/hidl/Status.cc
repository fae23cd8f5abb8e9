#define LOG_TAG "hidl"

#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>

#include <sstream>

namespace android {
namespace hardware {

namespace {

const char* exceptionName(int32_t exception) {
    switch (exception) {
        case Status::EX_NONE:
            return "EX_NONE";
        case Status::EX_SECURITY:
            return "EX_SECURITY";
        case Status::EX_BAD_PARCELABLE:
            return "EX_BAD_PARCELABLE";
        case Status::EX_ILLEGAL_ARGUMENT:
            return "EX_ILLEGAL_ARGUMENT";
        case Status::EX_NULL_POINTER:
            return "EX_NULL_POINTER";
        case Status::EX_ILLEGAL_STATE:
            return "EX_ILLEGAL_STATE";
        case Status::EX_NETWORK_MAIN_THREAD:
            return "EX_NETWORK_MAIN_THREAD";
        case Status::EX_UNSUPPORTED_OPERATION:
            return "EX_UNSUPPORTED_OPERATION";
        case Status::EX_HAS_REPLY_HEADER:
            return "EX_HAS_REPLY_HEADER";
        case Status::EX_TRANSACTION_FAILED:
            return "EX_TRANSACTION_FAILED";
        // Unknown codes give null, so description() prints the number instead: -42 with the
        // message "odd" becomes Status(-42): 'odd'.
        default:
            return nullptr;
    }
}

// A transaction failure always carries a failing code.
[[nodiscard]] status_t errorCodeFor(int32_t exception) {
    return exception == Status::EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK;
}

}  // namespace

Status::Status(int32_t exceptionCode, status_t errorCode, std::string message)
    : mException(exceptionCode), mErrorCode(errorCode), mMessage(std::move(message)) {}

Status Status::ok() {
    return Status();
}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    return fromExceptionCode(exceptionCode, "");
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    Status status;
    status.setException(exceptionCode, message);
    return status;
}

Status Status::fromStatusT(status_t status) {
    Status result;
    result.setFromStatusT(status);
    return result;
}

void Status::setException(int32_t exceptionCode, const char* message) {
    // EX_NONE resets all fields and drops the message, so a success never carries leftover text or
    // an error code.
    if (exceptionCode == EX_NONE) {
        *this = Status();
        return;
    }
    mException = exceptionCode;
    mErrorCode = errorCodeFor(exceptionCode);
    // Assigning a null pointer to a std::string is undefined, so null becomes an empty message.
    mMessage = message != nullptr ? message : "";
}

void Status::setFromStatusT(status_t status) {
    if (status == OK) {
        *this = Status();
        return;
    }
    mException = EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage = statusToString(status);
}

status_t Status::writeToParcel(Parcel* parcel) const {
    // A success is written as the exception code alone, four bytes. readFromParcel() stops at the
    // same point, so the two must change together.
    if (status_t err = parcel->writeInt32(mException); err != OK || mException == EX_NONE) {
        return err;
    }
    if (status_t err = parcel->writeByteString(mMessage.data(), mMessage.size()); err != OK) {
        return err;
    }
    return parcel->writeInt32(mErrorCode);
}

// Reads into locals and assigns *this only once everything has been accepted, so on an error the
// status keeps its old value.
status_t Status::readFromParcel(const Parcel& parcel) {
    int32_t exception;
    if (status_t err = parcel.readInt32(&exception); err != OK) {
        return err;
    }
    if (exception == EX_NONE) {
        *this = Status();
        return OK;
    }
    const char* message;
    size_t length;
    int32_t errorCode;
    if (status_t err = parcel.readByteString(&message, &length); err != OK) {
        return err;
    }
    if (status_t err = parcel.readInt32(&errorCode); err != OK) {
        return err;
    }
    // A transaction failure that carries no failing code is malformed.
    if (exception == EX_TRANSACTION_FAILED && errorCode == OK) {
        return BAD_VALUE;
    }
    *this = Status(exception, errorCode, std::string(message, length));
    return OK;
}

std::string Status::description() const {
    if (mException == EX_NONE) {
        return "No error";
    }
    std::ostringstream out;
    out << "Status(";
    if (const char* name = exceptionName(mException)) {
        out << name;
    } else {
        out << mException;
    }
    out << "): '" << mMessage << "'";
    return out.str();
}

std::ostream& operator<<(std::ostream& stream, const Status& status) {
    return stream << status.description();
}

namespace details {

namespace {

// An error nobody looked at must not disappear silently.
void requireChecked(const Status& status, bool checked) {
    if (!checked && !status.isOk()) {
        LOG_ALWAYS_FATAL("Failed HIDL return status not checked: %s", status.description().c_str());
    }
}

}  // namespace

return_status::return_status(return_status&& other) noexcept
    : mStatus(std::move(other.mStatus)), mCheckedStatus(other.mCheckedStatus) {
    // The moved-from status may still hold the failing code; without this flag its destructor
    // would end the process for an error the new object now answers for.
    other.mCheckedStatus = true;
}

return_status& return_status::operator=(return_status&& other) noexcept {
    // Moving onto itself loses nothing, so it must not trip the check below or mark an unchecked
    // failure as checked.
    if (this != &other) {
        // The status being replaced is lost like a destroyed one.
        requireChecked(mStatus, mCheckedStatus);
        mStatus = std::move(other.mStatus);
        mCheckedStatus = other.mCheckedStatus;
        other.mCheckedStatus = true;
    }
    return *this;
}

return_status::~return_status() {
    requireChecked(mStatus, mCheckedStatus);
}

// A success returns normally. A failure ends the process here with just the description, before
// the destructor could report it as unchecked.
void return_status::assertOk() const {
    if (!isOk()) {
        LOG_ALWAYS_FATAL("%s", mStatus.description().c_str());
    }
}

// Ends the process without testing the status, so call it only once the call is known to have
// failed.
void return_status::failedValueRetrieval() const {
    LOG_ALWAYS_FATAL("Attempted to retrieve value from failed HIDL call: %s",
                     mStatus.description().c_str());
}

}  // namespace details

}  // namespace hardware
}  // namespace android

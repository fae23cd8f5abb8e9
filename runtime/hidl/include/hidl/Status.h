#pragma once

#include <utils/Errors.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace android {
namespace hardware {

class Parcel;

// The status of a call: ok, an exception reported by the remote side, or a
// transaction failure with the platform status code that caused it.
class Status final {
  public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok();
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    // OK gives ok(); any other code a transaction failure carrying it.
    static Status fromStatusT(status_t status);

    Status() = default;
    Status(const Status&) = default;
    Status(Status&&) = default;
    Status& operator=(const Status&) = default;
    Status& operator=(Status&&) = default;

    // Wire form: the exception code; for a non-ok status then the message
    // and the platform status code.
    [[nodiscard]] status_t readFromParcel(const Parcel& parcel);
    [[nodiscard]] status_t writeToParcel(Parcel* parcel) const;

    void setException(int32_t exceptionCode, const char* message);
    // OK makes the status ok; any other code makes it a transaction failure
    // (EX_TRANSACTION_FAILED) carrying that code.
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    const std::string& exceptionMessage() const { return mMessage; }
    // The platform status code of a transaction failure; OK otherwise.
    [[nodiscard]] status_t transactionError() const {
        return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK;
    }
    bool isOk() const { return mException == EX_NONE; }
    std::string description() const;

  private:
    Status(int32_t exceptionCode, status_t errorCode, std::string message);

    int32_t mException = EX_NONE;
    status_t mErrorCode = OK;
    std::string mMessage;
};

std::ostream& operator<<(std::ostream& stream, const Status& status);

namespace details {

// The status part of a Return. A failed status must be looked at: a Return
// destroyed holding an error nobody checked ends the process, so an error
// from a call is never lost silently.
class return_status {
  public:
    return_status() = default;
    return_status(const Status& status) : mStatus(status) {}  // NOLINT
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    return_status(return_status&& other) noexcept;
    return_status& operator=(return_status&& other) noexcept;
    ~return_status();

    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    bool isDeadObject() const { return !isOk() && mStatus.transactionError() == DEAD_OBJECT; }
    // Ends the process when the status is an error; never returns then.
    void assertOk() const;
    // Taking the value of a Return: ends the process when the status is an
    // error, since there is no value then. Inline, as every value taken out
    // of a Return passes here; the fatal end is out of line.
    void onValueRetrieval() const {
        if (__builtin_expect(!isOk(), 0)) {
            failedValueRetrieval();
        }
    }

    std::string description() const {
        mCheckedStatus = true;
        return mStatus.description();
    }
    const Status& getStatus() const {
        mCheckedStatus = true;
        return mStatus;
    }

  private:
    [[noreturn]] void failedValueRetrieval() const;

    Status mStatus;
    mutable bool mCheckedStatus = false;
};

}  // namespace details

// The result of a call: a status and, when ok, a value.
template <typename T>
class Return : public details::return_status {
  public:
    Return(T value) : details::return_status(), mValue{std::move(value)} {}     // NOLINT
    Return(const Status& status) : details::return_status(status), mValue{} {}  // NOLINT
    Return(Return&& other) = default;
    Return& operator=(Return&& other) = default;
    ~Return() = default;

    // The value; fatal when the status is an error.
    operator T() const {  // NOLINT
        onValueRetrieval();
        return mValue;
    }
    T withDefault(T defaultValue) { return isOk() ? mValue : defaultValue; }

  private:
    T mValue;
};

template <>
class Return<void> : public details::return_status {
  public:
    Return() : details::return_status() {}
    Return(const Status& status) : details::return_status(status) {}  // NOLINT
    Return(Return&& other) = default;
    Return& operator=(Return&& other) = default;
    ~Return() = default;
};

inline Return<void> Void() {
    return Return<void>();
}

}  // namespace hardware
}  // namespace android

#include <hidl/Status.h>
#include <hwbinder/Parcel.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace android {
namespace hardware {
namespace {

TEST(StatusTest, FromStatusT) {
    EXPECT_TRUE(Status::fromStatusT(OK).isOk());
    EXPECT_EQ("No error", Status::fromStatusT(OK).description());

    Status dead = Status::fromStatusT(DEAD_OBJECT);
    EXPECT_FALSE(dead.isOk());
    EXPECT_EQ(Status::EX_TRANSACTION_FAILED, dead.exceptionCode());
    EXPECT_EQ(DEAD_OBJECT, dead.transactionError());
    EXPECT_EQ("DEAD_OBJECT", dead.exceptionMessage());
    EXPECT_EQ("Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT'", dead.description());

    // Starts from a failed status so that OK has something to clear: the message and the error
    // code must go along with the exception.
    Status reset = dead;
    reset.setFromStatusT(OK);
    EXPECT_TRUE(reset.isOk());
    EXPECT_EQ("", reset.exceptionMessage());
    EXPECT_EQ(OK, reset.transactionError());
}

TEST(StatusTest, FromExceptionCode) {
    // No status_t is given here, so the generic FAILED_TRANSACTION is filled in; a message, as
    // below, does not change that.
    Status failed = Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(FAILED_TRANSACTION, failed.transactionError());
    Status failedWithMessage = Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "gone");
    EXPECT_EQ(FAILED_TRANSACTION, failedWithMessage.transactionError());
    EXPECT_EQ("gone", failedWithMessage.exceptionMessage());

    Status illegal = Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad path");
    EXPECT_FALSE(illegal.isOk());
    // Only transaction failures carry an error code, so OK here does not mean success; isOk()
    // looks at the exception.
    EXPECT_EQ(OK, illegal.transactionError());
    EXPECT_EQ("Status(EX_ILLEGAL_ARGUMENT): 'bad path'", illegal.description());
    std::ostringstream stream;
    stream << illegal;
    EXPECT_EQ(illegal.description(), stream.str());

    // -42 has no name, so the number itself is printed.
    EXPECT_EQ("Status(-42): 'odd'", Status::fromExceptionCode(-42, "odd").description());
    EXPECT_TRUE(Status::fromExceptionCode(Status::EX_NONE, "ignored").isOk());
}

TEST(StatusTest, WireRoundTrip) {
    // Covers the short form of a success, an empty message, and a plain number as error code.
    const Status cases[] = {
            Status::ok(),
            Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "state"),
            Status::fromExceptionCode(Status::EX_SECURITY, ""),
            Status::fromStatusT(DEAD_OBJECT),
            Status::fromStatusT(-12345),
    };
    for (const Status& status : cases) {
        Parcel parcel;
        ASSERT_EQ(OK, status.writeToParcel(&parcel));
        ASSERT_EQ(OK, parcel.writeInt32(0x7a11));  // what follows stays readable
        // The stale error must vanish even when an ok status is read, where the parcel holds no
        // message to overwrite it with.
        Status read = Status::fromExceptionCode(Status::EX_NULL_POINTER, "stale");
        ASSERT_EQ(OK, read.readFromParcel(parcel)) << status;
        EXPECT_EQ(status.exceptionCode(), read.exceptionCode()) << status;
        EXPECT_EQ(status.exceptionMessage(), read.exceptionMessage()) << status;
        EXPECT_EQ(status.transactionError(), read.transactionError()) << status;
        EXPECT_EQ(status.description(), read.description());
        // The marker comes back only if the read consumed exactly the bytes that were written, no
        // more and no fewer.
        int32_t tail;
        ASSERT_EQ(OK, parcel.readInt32(&tail));
        EXPECT_EQ(0x7a11, tail);
    }
    Parcel okParcel;
    ASSERT_EQ(OK, Status::ok().writeToParcel(&okParcel));
    // One int32 and nothing after it.
    EXPECT_EQ(4u, okParcel.dataSize());
}

TEST(StatusTest, MalformedWireFormIsRefusedAndLeavesTheStatus) {
    struct Case {
        const char* name;
        void (*write)(Parcel*);
        status_t expected;
    } cases[] = {
            {"empty", [](Parcel*) {}, NOT_ENOUGH_DATA},
            {"exception without message",
             [](Parcel* p) { EXPECT_EQ(OK, p->writeInt32(Status::EX_ILLEGAL_ARGUMENT)); },
             NOT_ENOUGH_DATA},
            {"message without its NUL",
             [](Parcel* p) {
                 EXPECT_EQ(OK, p->writeInt32(Status::EX_ILLEGAL_ARGUMENT));
                 EXPECT_EQ(OK, p->writeUint32(4));
                 EXPECT_EQ(OK, p->writeUint32(0x64636261));  // "abcd"
                 EXPECT_EQ(OK, p->writeInt32(0x01010101));   // where the NUL should be
                 EXPECT_EQ(OK, p->writeInt32(0));
             },
             BAD_VALUE},
            {"message longer than the parcel",
             [](Parcel* p) {
                 EXPECT_EQ(OK, p->writeInt32(Status::EX_ILLEGAL_ARGUMENT));
                 EXPECT_EQ(OK, p->writeUint32(1000));
                 EXPECT_EQ(OK, p->writeInt32(0));
             },
             NOT_ENOUGH_DATA},
            {"missing error code",
             [](Parcel* p) {
                 EXPECT_EQ(OK, p->writeInt32(Status::EX_ILLEGAL_ARGUMENT));
                 EXPECT_EQ(OK, p->writeByteString("m", 1));
             },
             NOT_ENOUGH_DATA},
            {"transaction failure without a code",
             [](Parcel* p) {
                 EXPECT_EQ(OK, p->writeInt32(Status::EX_TRANSACTION_FAILED));
                 EXPECT_EQ(OK, p->writeByteString("m", 1));
                 EXPECT_EQ(OK, p->writeInt32(OK));
             },
             BAD_VALUE},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        c.write(&parcel);
        Status status = Status::fromExceptionCode(Status::EX_SECURITY, "kept");
        EXPECT_EQ(c.expected, status.readFromParcel(parcel)) << c.name;
        EXPECT_EQ(Status::EX_SECURITY, status.exceptionCode()) << c.name;
        EXPECT_EQ("kept", status.exceptionMessage()) << c.name;
    }
}

TEST(StatusTest, WriteFailureIsReported) {
    Parcel parcel;
    // The exception code takes four of the eight bytes, so the 14 characters of the message cannot
    // fit and the parcel's error must be passed on.
    parcel.setSizeLimit(8);
    EXPECT_EQ(FAILED_TRANSACTION,
              Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "a long message")
                      .writeToParcel(&parcel));
}

// The Status converts to a Return<int> that holds no value, and each call yields a fresh,
// unchecked failure.
Return<int> failingCall() {
    return Status::fromStatusT(DEAD_OBJECT);
}

// Each failing block uses a different accessor and then leaves its scope. If that accessor did not
// count as a check, the destructor would end the test process.
TEST(ReturnTest, CheckedErrorsAreNotFatal) {
    {
        Return<int> r = failingCall();
        EXPECT_FALSE(r.isOk());
    }
    {
        Return<int> r = failingCall();
        EXPECT_TRUE(r.isDeadObject());
    }
    {
        Return<void> r(Status::fromStatusT(UNKNOWN_ERROR));
        EXPECT_EQ(UNKNOWN_ERROR, r.getStatus().transactionError());
    }
    {
        Return<int> r = failingCall();
        EXPECT_EQ("Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT'", r.description());
    }
    {
        Return<int> r = failingCall();
        // Unlike the plain conversion to int, this accepts a failure and gives the fallback.
        EXPECT_EQ(-1, r.withDefault(-1));
    }
    {
        // An ok status needs no check, and its value is there.
        Return<int> r(5);
        int value = r;
        EXPECT_EQ(5, value);
        Return<void> v = Void();
    }
}

TEST(ReturnTest, MovingHandsOnTheObligation) {
    Return<int> source = failingCall();
    Return<int> target(std::move(source));
    // This check is needed: the move made target responsible for the error, and its destructor
    // would end the process otherwise.
    EXPECT_FALSE(target.isOk());
    // `source` was marked checked by the move; going out of scope is fine.
}

// The patterns are regular expressions, so the parentheses of the description are escaped.
TEST(ReturnDeathTest, UncheckedErrorEndsTheProcess) {
    EXPECT_DEATH({ Return<int> r = failingCall(); },
                 "Failed HIDL return status not checked: Status\\(EX_TRANSACTION_FAILED\\): "
                 "'DEAD_OBJECT'");
    // The duty holds for Return<void> too, and for exceptions other than transaction failures.
    EXPECT_DEATH({ Return<void> r(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "x")); },
                 "not checked: Status\\(EX_ILLEGAL_STATE\\): 'x'");
}

// In the first case target, destroyed before source, still holds the unchecked error. In the
// second the assignment itself ends the process, since the old failure would be lost under the new
// value 1.
TEST(ReturnDeathTest, MovedToUncheckedErrorEndsTheProcess) {
    EXPECT_DEATH(
            {
                Return<int> source = failingCall();
                Return<int> target(std::move(source));
            },
            "not checked");
    EXPECT_DEATH(
            {
                Return<int> overwritten = failingCall();
                overwritten = Return<int>(1);
            },
            "not checked");
}

TEST(ReturnDeathTest, AssertOkEndsTheProcessOnError) {
    EXPECT_DEATH(failingCall().assertOk(), "Status\\(EX_TRANSACTION_FAILED\\): 'DEAD_OBJECT'");
    Return<int> fine(3);
    // On a success assertOk() simply returns.
    fine.assertOk();
}

// The conversion to int ends the process, as a failed call has no value to hand out.
TEST(ReturnDeathTest, TakingTheValueOfAFailedCallEndsTheProcess) {
    EXPECT_DEATH(
            {
                Return<int> r = failingCall();
                int value = r;
                (void)value;
            },
            "Status\\(EX_TRANSACTION_FAILED\\): 'DEAD_OBJECT'");
}

}  // namespace
}  // namespace hardware
}  // namespace android

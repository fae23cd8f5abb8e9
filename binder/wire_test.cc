/*
 * Pins down how requests and replies are laid out in a Parcel, and how the matching readers treat
 * good, foreign and cut-short input. A typical test fills a Parcel, rewinds it with
 * setDataPosition(0) and reads it back, either item by item with plain Parcel calls, which fixes
 * the layout, or through the paired reader. Nothing crosses a process boundary, so a reader's
 * pointers can be compared with the addresses of the objects written. Those objects must therefore
 * stay alive as long as the parcel is read.
 */
#include "binder/internal/wire.h"

#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <vendor/zelkor/hardware/nerix/1.0/INerix.h>

#include <functional>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0::wire {
namespace {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::Status;

// Reads one string item the way the format lays it out: a 16-byte buffer,
// its characters (with the NUL) a child of it at offset 0.
void expectStringItem(const Parcel& parcel, const std::string& expected) {
    // gtest's ASSERT macros return from the enclosing function, which is why this helper is void.
    size_t handle = 0;
    size_t chars = 0;
    const void* buffer = nullptr;
    ASSERT_EQ(parcel.readBuffer(16, &handle, &buffer), OK);
    // The NUL counts towards the length: "first" is asked for as 6 bytes, and an empty string
    // still has a 1-byte child.
    ASSERT_EQ(parcel.readEmbeddedBuffer(expected.size() + 1, &chars, handle, 0, &buffer), OK);
    // The std::string is built up to the first NUL, so expected strings must not contain one
    // themselves.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer)), expected);
}

// Runs each writer from a table and takes its parcel apart without the readers, so a mistake
// shared by a writer and its reader cannot hide.
TEST(WireTest, RequestsAreTheTokenThenTheArgumentsInOrder) {
    const hidl_string a("first"), b(""), c("third argument");
    // One writer with the strings it must produce, in order; scalars marks the case that adds a
    // uint32 and a uint8 after them.
    struct Case {
        const char* name;
        std::function<status_t(Parcel*)> write;
        std::vector<std::string> strings;
        bool scalars;
    };
    const Case cases[] = {
            {"DirListFiles",
             [&](Parcel* p) { return writeDirListFilesRequest(p, a); },
             {"first"},
             false},
            {"NerixWriteFile",
             [&](Parcel* p) { return writeNerixWriteFileRequest(p, a, b, c, 0xfeedbeef, 255); },
             {"first", "", "third argument"},
             true},
            {"TwoStrings",
             [&](Parcel* p) { return writeTwoStringRequest(p, a, c); },
             {"first", "third argument"},
             false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Parcel parcel;
        ASSERT_EQ(test.write(&parcel), OK);
        parcel.setDataPosition(0);
        // The descriptor is spelled out instead of taken from INerix::descriptor, so a change of
        // that constant shows up here. The check also moves the read position past the token to
        // the first argument.
        ASSERT_TRUE(parcel.enforceInterface("vendor.zelkor.hardware.nerix@1.0::INerix"));
        for (const std::string& s : test.strings) {
            expectStringItem(parcel, s);
        }
        if (test.scalars) {
            uint32_t arg4 = 0;
            uint8_t arg5 = 0;
            EXPECT_EQ(parcel.readUint32(&arg4), OK);
            // The value has its top bit set, so it must come back as the same unsigned number.
            EXPECT_EQ(arg4, 0xfeedbeefu);
            EXPECT_EQ(parcel.readUint8(&arg5), OK);
            EXPECT_EQ(arg5, 255);
        }
        // Nothing may follow the expected items; an extra trailing item would pass every check
        // above and fail only here.
        EXPECT_EQ(parcel.dataAvail(), 0u);
    }
}

// Readers give the string objects that lie in the parcel: in this process
// they are the writer's own objects, not copies.
TEST(WireTest, RequestReadersYieldTheObjectsInPlace) {
    for (uint8_t arg5 : {uint8_t{0}, uint8_t{1}, uint8_t{255}}) {
        // Widened to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(int{arg5});
        const hidl_string a("a"), b("bb"), c("ccc");
        Parcel parcel;
        ASSERT_EQ(writeNerixWriteFileRequest(&parcel, a, b, c, 42, arg5), OK);
        parcel.setDataPosition(0);
        const hidl_string *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
        uint32_t r4 = 0;
        uint8_t r5 = 0;
        ASSERT_EQ(readNerixWriteFileRequest(parcel, &r1, &r2, &r3, &r4, &r5), OK);
        // Addresses are compared, not contents: an equal copy would fail.
        EXPECT_EQ(r1, &a);
        EXPECT_EQ(r2, &b);
        EXPECT_EQ(r3, &c);
        EXPECT_EQ(r4, 42u);
        EXPECT_EQ(r5, arg5);
    }

    const hidl_string path("/data/x");
    Parcel parcel;
    ASSERT_EQ(writeDirListFilesRequest(&parcel, path), OK);
    parcel.setDataPosition(0);
    const hidl_string* read = nullptr;
    ASSERT_EQ(readDirListFilesRequest(parcel, &read), OK);
    EXPECT_EQ(read, &path);
}

// Each reader gets a parcel that is well formed except for its token, which names IBase instead of
// INerix.
TEST(WireTest, ForeignTokenIsRefusedBeforeAnyArgument) {
    const hidl_string s("x");
    const hidl_string* out = nullptr;
    const hidl_string* out2 = nullptr;
    const hidl_string* out3 = nullptr;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    const std::function<status_t(const Parcel&)> readers[] = {
            [&](const Parcel& p) { return readDirListFilesRequest(p, &out); },
            [&](const Parcel& p) {
                return readNerixWriteFileRequest(p, &out, &out2, &out3, &u32, &u8);
            },
            [&](const Parcel& p) { return readTwoStringRequest(p, &out, &out2); },
    };
    for (const auto& read : readers) {
        Parcel parcel;
        ASSERT_EQ(parcel.writeInterfaceToken(::android::hidl::base::V1_0::IBase::descriptor), OK);
        size_t handle = 0;
        // A valid string follows the token, so the refusal cannot come from missing data, and a
        // reader that went on regardless would set out.
        ASSERT_EQ(parcel.writeBuffer(&s, sizeof(s), &handle), OK);
        ASSERT_EQ(::android::hardware::writeEmbeddedToParcel(s, &parcel, handle, 0), OK);
        parcel.setDataPosition(0);
        EXPECT_EQ(read(parcel), BAD_TYPE);
        EXPECT_EQ(out, nullptr);
    }
}

// The parcel is put together by hand because it has to stop one argument early: token, three
// strings and the uint32, but no final byte.
TEST(WireTest, WriteFileRequestEndingAfterArg4FailsAtTheByte) {
    const hidl_string a("a"), b("b"), c("c");
    Parcel parcel;
    ASSERT_EQ(parcel.writeInterfaceToken(INerix::descriptor), OK);
    for (const hidl_string* s : {&a, &b, &c}) {
        size_t handle = 0;
        ASSERT_EQ(parcel.writeBuffer(s, sizeof(*s), &handle), OK);
        ASSERT_EQ(::android::hardware::writeEmbeddedToParcel(*s, &parcel, handle, 0), OK);
    }
    ASSERT_EQ(parcel.writeUint32(7), OK);

    // What the byte's read answers at the end of this parcel.
    parcel.setDataPosition(parcel.dataSize());
    uint8_t probe = 0;
    const status_t atEnd = parcel.readUint8(&probe);
    // If reading at the end succeeded, the comparison below would accept a reader that never
    // noticed the missing byte.
    ASSERT_NE(atEnd, OK);

    parcel.setDataPosition(0);
    const hidl_string *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
    uint32_t r4 = 0;
    uint8_t r5 = 0;
    // The reader must pass on the Parcel's own error unchanged, so the expected value is the one
    // probed above and not a fixed constant.
    EXPECT_EQ(readNerixWriteFileRequest(parcel, &r1, &r2, &r3, &r4, &r5), atEnd);
    // Arguments read before the failure have already been stored, so outputs can be partly filled
    // when a reader returns an error.
    EXPECT_EQ(r4, 7u);
}

TEST(WireTest, StructureRepliesRoundTrip) {
    IFileListResult list{};
    list.header = {-2, 0xabcdef01};
    list.files.resize(2);
    list.files[0].name = "one";
    list.files[1].name = "two";
    Parcel parcel;
    ASSERT_EQ(writeFileListReply(&parcel, list), OK);
    parcel.setDataPosition(0);
    // Starts as an exception so that isOk() below proves the reader replaced it.
    Status status = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE);
    const IFileListResult* read = nullptr;
    ASSERT_EQ(readFileListReply(parcel, &status, &read), OK);
    EXPECT_TRUE(status.isOk());
    ASSERT_EQ(read, &list);

    IReadResult result{};
    result.data = "bytes";
    Parcel replyParcel;
    ASSERT_EQ(writeReadReply(&replyParcel, result), OK);
    replyParcel.setDataPosition(0);
    Status readStatus;
    // The status comes first, then the 24-byte structure and its data.
    ASSERT_EQ(readStatus.readFromParcel(replyParcel), OK);
    EXPECT_TRUE(readStatus.isOk());
    size_t handle = 0;
    const void* buffer = nullptr;
    // 24 bytes are the 8-byte header followed by the 16-byte string object.
    ASSERT_EQ(replyParcel.readBuffer(24, &handle, &buffer), OK);
    EXPECT_EQ(buffer, &result);
    // The characters hang off the string at offset 8, just past the header; 6 is the five letters
    // of "bytes" plus the NUL. The parent handle is passed by value, so reusing the variable for
    // the output does not disturb it.
    ASSERT_EQ(replyParcel.readEmbeddedBuffer(6, &handle, handle, 8, &buffer), OK);
}

TEST(WireTest, Int32RepliesCarryNegativeValues) {
    for (int32_t value : {0, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(value);
        Parcel parcel;
        ASSERT_EQ(writeInt32Reply(&parcel, value), OK);
        parcel.setDataPosition(0);
        Status status;
        // A value outside the tested set, so a reader that leaves the output alone fails for every
        // case, 0 included.
        int32_t read = 12345;
        ASSERT_EQ(readInt32Reply(parcel, &status, &read), OK);
        EXPECT_TRUE(status.isOk());
        EXPECT_EQ(read, value);
    }
}

// A reply whose status is an exception stops after the status.
TEST(WireTest, ReplyReadersStopAtAFailedStatus) {
    Parcel parcel;
    ASSERT_EQ(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad").writeToParcel(&parcel),
              OK);
    // A readable result is placed behind the exception on purpose: value staying 0 below shows
    // that the reader did not go on to it.
    ASSERT_EQ(parcel.writeInt32(99), OK);

    parcel.setDataPosition(0);
    Status status;
    int32_t value = 0;
    // OK here means only that the reply was read; the failure itself is carried by the status, so
    // callers have to look at both.
    EXPECT_EQ(readInt32Reply(parcel, &status, &value), OK);
    EXPECT_EQ(status.exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(status.exceptionMessage(), "bad");
    EXPECT_EQ(value, 0);

    // The same bytes are replayed through the structure reader, which must also stop before
    // looking for its buffer.
    parcel.setDataPosition(0);
    const IReadResult* result = nullptr;
    EXPECT_EQ(readReadReply(parcel, &status, &result), OK);
    EXPECT_FALSE(status.isOk());
    EXPECT_EQ(result, nullptr);
}

// The status says success but no structure follows, so the reader must report an error and leave
// the result pointer null.
TEST(WireTest, TruncatedStructureReplyFails) {
    Parcel parcel;
    ASSERT_EQ(Status::ok().writeToParcel(&parcel), OK);
    parcel.setDataPosition(0);
    Status status;
    const IFileListResult* result = nullptr;
    EXPECT_NE(readFileListReply(parcel, &status, &result), OK);
    EXPECT_EQ(result, nullptr);
}

TEST(WireTest, FailedResultWriteIsReported) {
    IFileListResult list{};
    list.files.resize(1);
    list.files[0].name = std::string(4096, 'n');
    Parcel parcel;
    // The 4096-character name cannot fit in 256 bytes, so the write has to fail part way and the
    // writer must return that error.
    parcel.setSizeLimit(256);
    EXPECT_NE(writeFileListReply(&parcel, list), OK);
}

// Other results pass through as they are and leave the reply empty. UNEXPECTED_NULL instead turns
// into OK with an exception written in the reply.
TEST(WireTest, OnlyUnexpectedNullBecomesANullPointerStatus) {
    for (status_t result : {OK, BAD_TYPE, ::android::BAD_VALUE, ::android::NOT_ENOUGH_DATA}) {
        Parcel reply;
        EXPECT_EQ(answerForHandlerResult(result, &reply), result);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    Parcel reply;
    EXPECT_EQ(answerForHandlerResult(UNEXPECTED_NULL, &reply), OK);
    reply.setDataPosition(0);
    Status status;
    ASSERT_EQ(status.readFromParcel(reply), OK);
    // -4 is the number of the null pointer exception on the wire, written out so that the encoded
    // value itself is checked.
    EXPECT_EQ(status.exceptionCode(), -4);
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0::wire

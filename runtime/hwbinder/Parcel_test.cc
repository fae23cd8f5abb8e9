#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <log/log.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations while a test asks for it.
namespace {
// Both atomics are initialized at compile time, so operator new below can run during the static
// initialization of other objects.
std::atomic<bool> gCountAllocations{false};
std::atomic<size_t> gAllocations{0};
}  // namespace

// Replaces the global allocator for the whole test binary. The default array forms forward here,
// so vectors, strings and new[] are all counted, but direct calls to malloc are not. The flag is
// tested on every allocation, so code outside a Counting scope leaves the counter alone.
void* operator new(size_t size) {
    if (gCountAllocations.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // becomes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced along with the plain one, so that memory from malloc goes back
// through free whichever form the compiler picks.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace android {
namespace hardware {
namespace {

using ::testing::HasSubstr;

// The layout of a hidl string or vector: data pointer at 0, count at 8.
struct WireString {
    const char* data;
    uint32_t size;
    uint32_t flags;
};
// Holds only with 8-byte pointers: 8 + 4 + 4 = 16. The tests pass byte offsets into these structs
// as parent offsets, so a layout change would move the pointer away from the slot they name.
static_assert(sizeof(WireString) == 16, "WireString layout");

// Because the name comes first, the pointer of entry i lies at i * sizeof(Entry) in an array,
// which is the parent offset used for its name buffer.
struct Entry {
    WireString name;
    uint32_t id;
};
// 16 bytes of name and 4 of id make 20, rounded up to 24 by the pointer's 8-byte alignment. The
// second entry's name pointer is therefore at offset 24.
static_assert(sizeof(Entry) == 24, "Entry layout");

// Counts allocations from its construction to its destruction, on all threads. The counter and
// flag are global, so a nested instance would reset the outer count and end the counting early.
class Counting {
  public:
    Counting() {
        // The reset comes before the flag is raised, so nothing counted in this scope is lost.
        gAllocations = 0;
        gCountAllocations = true;
    }
    ~Counting() { gCountAllocations = false; }
    size_t count() const { return gAllocations.load(); }
};

// Collects the error lines the library logs.
class LogCapture {
  public:
    // Old lines are cleared before the logger is installed, so each capture starts empty even
    // though the storage outlives the instance.
    LogCapture() {
        std::lock_guard<std::mutex> lock(sMutex);
        sLines.clear();
        __android_log_set_logger(&LogCapture::log);
    }
    ~LogCapture() { __android_log_set_logger(nullptr); }
    // Returns a copy made under the lock, so the caller can inspect it while other threads go on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(sMutex);
        return sLines;
    }

  private:
    // The callback is a plain function without a context argument, which is why the lines and
    // their mutex are static. Priorities rise with severity, so fatal messages are kept along with
    // errors.
    static void log(int prio, const char* tag, const char* msg) {
        if (prio >= ANDROID_LOG_ERROR) {
            std::lock_guard<std::mutex> lock(sMutex);
            sLines.emplace_back(msg);
        }
    }
    static std::mutex sMutex;
    static std::vector<std::string> sLines;
};
std::mutex LogCapture::sMutex;
std::vector<std::string> LogCapture::sLines;

// Writes the extreme values of each type, where a wrong sign extension or truncation would show,
// then reads them in the same order. Nothing in the data records a type, so the order of reads has
// to match the order of writes.
TEST(ParcelTest, ScalarsRoundTripInFourByteSlots) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt8(-128));
    ASSERT_EQ(OK, p.writeUint8(255));
    ASSERT_EQ(OK, p.writeInt16(-32768));
    ASSERT_EQ(OK, p.writeUint16(65535));
    ASSERT_EQ(OK, p.writeInt32(std::numeric_limits<int32_t>::min()));
    ASSERT_EQ(OK, p.writeUint32(0xdeadbeef));
    ASSERT_EQ(OK, p.writeInt64(std::numeric_limits<int64_t>::min()));
    ASSERT_EQ(OK, p.writeUint64(0x0123456789abcdefULL));
    ASSERT_EQ(OK, p.writeFloat(-1.5f));
    ASSERT_EQ(OK, p.writeDouble(3.25e300));
    ASSERT_EQ(OK, p.writeBool(true));
    ASSERT_EQ(OK, p.writeBool(false));
    // The six small integers take 24 bytes, the two 64-bit ones 16, the float 4, the double 8 and
    // the two bools 8, 60 in all. The double starts at 44, so 8-byte scalars get no alignment
    // padding; with it the total would be 64.
    EXPECT_EQ(4u * 6 + 8 * 2 + 4 + 8 + 4 * 2, p.dataSize());
    EXPECT_EQ(0u, p.objectsCount());

    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    bool b1;
    bool b2;
    ASSERT_EQ(OK, p.readInt8(&i8));
    ASSERT_EQ(OK, p.readUint8(&u8));
    ASSERT_EQ(OK, p.readInt16(&i16));
    ASSERT_EQ(OK, p.readUint16(&u16));
    ASSERT_EQ(OK, p.readInt32(&i32));
    ASSERT_EQ(OK, p.readUint32(&u32));
    ASSERT_EQ(OK, p.readInt64(&i64));
    ASSERT_EQ(OK, p.readUint64(&u64));
    ASSERT_EQ(OK, p.readFloat(&f));
    ASSERT_EQ(OK, p.readDouble(&d));
    ASSERT_EQ(OK, p.readBool(&b1));
    ASSERT_EQ(OK, p.readBool(&b2));
    EXPECT_EQ(-128, i8);
    EXPECT_EQ(255, u8);
    EXPECT_EQ(-32768, i16);
    EXPECT_EQ(65535, u16);
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), i32);
    EXPECT_EQ(0xdeadbeefu, u32);
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), i64);
    EXPECT_EQ(0x0123456789abcdefULL, u64);
    EXPECT_EQ(-1.5f, f);
    EXPECT_EQ(3.25e300, d);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2);
    EXPECT_EQ(p.dataSize(), p.dataPosition());
    EXPECT_EQ(0u, p.dataAvail());
}

TEST(ParcelTest, ReadsPastTheEndFailAndKeepThePosition) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(7));
    ASSERT_EQ(OK, p.writeInt32(8));
    // Four of the eight bytes remain, enough for an int32 but not for an int64. The failed read
    // must leave the position at 4, or the int32 read that follows would not find the 8.
    p.setDataPosition(4);
    int64_t i64;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt64(&i64));
    EXPECT_EQ(4u, p.dataPosition());
    int32_t i32;
    ASSERT_EQ(OK, p.readInt32(&i32));
    EXPECT_EQ(8, i32);
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&i32));
    uint8_t u8;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readUint8(&u8));
    const char* s;
    size_t len;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readByteString(&s, &len));
    // The largest possible position makes any sum of position and length wrap around. The bounds
    // check has to survive that, and so does rounding up to 8 for an object read, which would wrap
    // to 0.
    p.setDataPosition(std::numeric_limits<size_t>::max());
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&i32));
    EXPECT_EQ(0u, p.dataAvail());
    size_t handle;
    const void* buffer;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readBuffer(0, &handle, &buffer));
}

TEST(ParcelTest, ByteStringsKeepLengthAndEmbeddedNuls) {
    // The lengths lie on both sides of a 4-byte boundary: with its NUL, "abc" fills exactly one
    // word and "abcd" spills into a second. The string with embedded NULs needs an explicit
    // length, as the literal alone would end at the first one.
    const std::string cases[] = {"", "a", "abc", "abcd", std::string("x\0y\0", 4), "twelve chars"};
    Parcel p;
    for (const std::string& s : cases) {
        ASSERT_EQ(OK, p.writeByteString(s.data(), s.size()));
    }
    for (const std::string& s : cases) {
        const char* out;
        size_t len;
        size_t before = p.dataPosition();
        ASSERT_EQ(OK, p.readByteString(&out, &len));
        EXPECT_EQ(s, std::string(out, len));
        // The terminator is not part of the returned length, but it must be there so that callers
        // can use the pointer as a C string.
        EXPECT_EQ('\0', out[len]);
        EXPECT_EQ(0u, (p.dataPosition() - before) % 4);
    }
    EXPECT_EQ(0u, p.dataAvail());
}

TEST(ParcelTest, ByteStringWithoutNulOrBeyondTheDataIsRefused) {
    Parcel missingNul;
    // Builds the string by hand as a length word followed by its bytes. A length of 3 needs a NUL
    // at index 3, where this word has 0x64.
    ASSERT_EQ(OK, missingNul.writeUint32(3));
    ASSERT_EQ(OK, missingNul.writeUint32(0x64636261));  // "abcd": no NUL at [3]
    const char* out;
    size_t len;
    EXPECT_EQ(BAD_VALUE, missingNul.readByteString(&out, &len));
    // The length word was readable, yet the refusal must put the position back in front of it.
    EXPECT_EQ(0u, missingNul.dataPosition());

    Parcel tooLong;
    ASSERT_EQ(OK, tooLong.writeUint32(100));
    ASSERT_EQ(OK, tooLong.writeUint32(0));
    EXPECT_EQ(NOT_ENOUGH_DATA, tooLong.readByteString(&out, &len));

    Parcel huge;
    // Adding one for the NUL to this length in 32 bits would give 0, so a careless check would
    // accept the string with no bytes behind it.
    ASSERT_EQ(OK, huge.writeUint32(0xffffffff));
    EXPECT_EQ(NOT_ENOUGH_DATA, huge.readByteString(&out, &len));
}

TEST(ParcelTest, InterfaceTokenMustMatchExactly) {
    const char* kToken = "vendor.zelkor.hardware.nerix@1.0::INerix";
    struct Case {
        const char* expected;
        bool matches;
    } cases[] = {
            {"vendor.zelkor.hardware.nerix@1.0::INerix", true},
            {"vendor.zelkor.hardware.nerix@1.0::INeri", false},
            {"vendor.zelkor.hardware.nerix@1.0::INerix2", false},
            {"vendor.zelkor.hardware.nerix@1.0::Inerix", false},
            {"", false},
    };
    for (const Case& c : cases) {
        Parcel p;
        ASSERT_EQ(OK, p.writeInterfaceToken(kToken));
        EXPECT_EQ(c.matches, p.enforceInterface(c.expected)) << c.expected;
    }
    // A parcel with no data, and one whose data is not a token, must give false instead of reading
    // past the end.
    Parcel empty;
    EXPECT_FALSE(empty.enforceInterface(kToken));
    Parcel scalar;
    ASSERT_EQ(OK, scalar.writeInt32(-1));
    EXPECT_FALSE(scalar.enforceInterface(kToken));
}

// A parcel holding a vector of two named entries below a top-level buffer,
// then a binder and a null buffer.
class ObjectsTest : public ::testing::Test {
  protected:
    // Writes parents before children, since an embedded write needs the handle of its parent. The
    // int32 is at 0, and after 4 bytes of padding records 0 to 5 start at 8, 48, 88, 128, 168 and
    // 208. The last int32 follows at 248.
    void SetUp() override {
        names[0] = "first";
        names[1] = "second";
        for (size_t i = 0; i < 2; ++i) {
            // The pointers refer straight into the fixture's strings, so names must not change
            // once they are taken. The size leaves out the NUL, while the buffer written for the
            // name includes it.
            entries[i].name = {names[i].c_str(), static_cast<uint32_t>(names[i].size()), 0};
            entries[i].id = static_cast<uint32_t>(10 + i);
        }
        top = {reinterpret_cast<const char*>(entries), 2, 0};
        ASSERT_EQ(OK, parcel.writeInt32(99));
        ASSERT_EQ(OK, parcel.writeBuffer(&top, sizeof(top), &topHandle));
        // Parent offset 0 is the data pointer at the start of top, the slot that holds the address
        // of entries.
        ASSERT_EQ(OK, parcel.writeEmbeddedBuffer(entries, sizeof(entries), &entriesHandle,
                                                 topHandle, 0));
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(OK, parcel.writeEmbeddedBuffer(names[i].c_str(), names[i].size() + 1,
                                                     &nameHandles[i], entriesHandle,
                                                     i * sizeof(Entry)));
        }
        binder = new BHwBinder();
        ASSERT_EQ(OK, parcel.writeStrongBinder(binder));
        ASSERT_EQ(OK, parcel.writeBuffer(nullptr, 0, &nullHandle));
        ASSERT_EQ(OK, parcel.writeInt32(100));
    }

    // Moves the read position to the record of object `handle`.
    void seekObject(size_t handle) {
        // Records follow the first int32 at 8-aligned positions, 40 bytes each.
        parcel.setDataPosition(8 + 40 * handle);
    }

    // The parcel hands back the addresses it was given, so these arrays are the actual buffers
    // behind its records and have to stay alive and in place while it is read.
    std::string names[2];
    Entry entries[2];
    WireString top;
    sp<IBinder> binder;
    Parcel parcel;
    size_t topHandle = 0;
    size_t entriesHandle = 0;
    size_t nameHandles[2] = {};
    size_t nullHandle = 0;
};

TEST_F(ObjectsTest, EverythingReadsBackInOrder) {
    EXPECT_EQ(6u, parcel.objectsCount());
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}),
              (std::vector<size_t>{topHandle, entriesHandle, nameHandles[0], nameHandles[1]}));
    // The binder takes a handle as well, number 4, so the null buffer after it gets 5.
    EXPECT_EQ(5u, nullHandle);

    int32_t value;
    ASSERT_EQ(OK, parcel.readInt32(&value));
    EXPECT_EQ(99, value);
    size_t handle;
    const void* buffer;
    ASSERT_EQ(OK, parcel.readBuffer(sizeof(top), &handle, &buffer));
    EXPECT_EQ(topHandle, handle);
    const auto* vec = static_cast<const WireString*>(buffer);
    // The same address comes back, not a copy, so a reader in this process sees the writer's
    // memory.
    EXPECT_EQ(&top, vec);
    // The expected length is computed from the count in the parent just read: 2 * 24 = 48 bytes.
    // Each level supplies the length needed to read the one below it.
    ASSERT_EQ(OK,
              parcel.readEmbeddedBuffer(vec->size * sizeof(Entry), &handle, topHandle, 0, &buffer));
    EXPECT_EQ(entriesHandle, handle);
    const auto* readEntries = static_cast<const Entry*>(buffer);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(OK, parcel.readEmbeddedBuffer(readEntries[i].name.size + 1, &handle,
                                                entriesHandle, i * sizeof(Entry), &buffer));
        EXPECT_EQ(nameHandles[i], handle);
        EXPECT_EQ(names[i], static_cast<const char*>(buffer));
    }
    sp<IBinder> readBinder;
    ASSERT_EQ(OK, parcel.readStrongBinder(&readBinder));
    EXPECT_EQ(binder, readBinder);
    ASSERT_EQ(OK, parcel.readNullableBuffer(0, &handle, &buffer));
    EXPECT_EQ(nullHandle, handle);
    EXPECT_EQ(nullptr, buffer);
    ASSERT_EQ(OK, parcel.readInt32(&value));
    EXPECT_EQ(100, value);
}

// Runs one wrong read per row from a given byte position and expects both the status and an
// unmoved position. The positions depend on the layout made in SetUp: record n starts at 8 + 40 *
// n, so 88 is the first name, 168 the binder and 208 the null buffer.
TEST_F(ObjectsTest, MalformedObjectReadsAreRefused) {
    struct Case {
        const char* name;
        size_t position;
        // The lambdas capture the locals declared below by reference and use the fixture through
        // this, so the table is only usable inside this test body.
        std::function<status_t(const Parcel&)> read;
        status_t expected;
    };
    size_t handle;
    const void* buffer;
    sp<IBinder> out;
    const Case cases[] = {
            {"buffer where plain data lies", 0,
             [&](const Parcel& p) { return p.readBuffer(sizeof(top), &handle, &buffer); },
             BAD_VALUE},
            {"int32 over a record", 8,
             [&](const Parcel& p) {
                 int32_t v;
                 return p.readInt32(&v);
             },
             BAD_VALUE},
            {"int64 running into a record", 4,
             [&](const Parcel& p) {
                 int64_t v;
                 return p.readInt64(&v);
             },
             BAD_VALUE},
            {"byte string over a record", 8,
             [&](const Parcel& p) {
                 const char* s;
                 size_t n;
                 return p.readByteString(&s, &n);
             },
             BAD_VALUE},
            {"int32 inside a record", 8 + 40 * 4 + 8,
             [&](const Parcel& p) {
                 int32_t v;
                 return p.readInt32(&v);
             },
             BAD_VALUE},
            {"binder read of a buffer", 8,
             [&](const Parcel& p) { return p.readStrongBinder(&out); }, BAD_VALUE},
            {"buffer read of a binder", 8 + 40 * 4,
             [&](const Parcel& p) { return p.readBuffer(0, &handle, &buffer); }, BAD_VALUE},
            {"wrong length", 8,
             [&](const Parcel& p) { return p.readBuffer(sizeof(top) + 1, &handle, &buffer); },
             BAD_VALUE},
            {"shorter length", 8,
             [&](const Parcel& p) { return p.readBuffer(sizeof(top) - 8, &handle, &buffer); },
             BAD_VALUE},
            {"top-level read of an embedded buffer", 48,
             [&](const Parcel& p) { return p.readBuffer(sizeof(entries), &handle, &buffer); },
             BAD_VALUE},
            {"embedded read of a top-level buffer", 8,
             [&](const Parcel& p) {
                 return p.readEmbeddedBuffer(sizeof(top), &handle, 0, 0, &buffer);
             },
             BAD_VALUE},
            {"wrong parent handle", 88,
             [&](const Parcel& p) {
                 return p.readEmbeddedBuffer(names[0].size() + 1, &handle, topHandle, 0, &buffer);
             },
             BAD_VALUE},
            {"parent handle out of range", 88,
             [&](const Parcel& p) {
                 return p.readEmbeddedBuffer(names[0].size() + 1, &handle, 77, 0, &buffer);
             },
             BAD_VALUE},
            {"wrong parent offset", 128,
             [&](const Parcel& p) {
                 return p.readEmbeddedBuffer(names[1].size() + 1, &handle, entriesHandle, 0,
                                             &buffer);
             },
             BAD_VALUE},
            {"non-null read of a null buffer", 8 + 40 * 5,
             [&](const Parcel& p) { return p.readBuffer(0, &handle, &buffer); }, UNEXPECTED_NULL},
            {"non-null read of a null buffer of another length", 8 + 40 * 5,
             [&](const Parcel& p) { return p.readBuffer(16, &handle, &buffer); }, UNEXPECTED_NULL},
            {"nullable read of a null buffer with a length", 8 + 40 * 5,
             [&](const Parcel& p) { return p.readNullableBuffer(8, &handle, &buffer); }, BAD_VALUE},
            {"misaligned read of a record", 12,
             [&](const Parcel& p) { return p.readBuffer(sizeof(top), &handle, &buffer); },
             BAD_VALUE},
    };
    for (const Case& c : cases) {
        parcel.setDataPosition(c.position);
        EXPECT_EQ(c.expected, c.read(parcel)) << c.name;
        // Also covers position 12, from which an object read rounds up to 16: a refused read must
        // not keep the padding it skipped.
        EXPECT_EQ(c.position, parcel.dataPosition()) << c.name;
    }
}

// The buffer pointer is set on every path, so a caller that reads it after
// a failure finds null rather than whatever it held before.
TEST_F(ObjectsTest, AFailedBufferReadLeavesANullPointer) {
    struct Case {
        const char* name;
        size_t position;
        std::function<status_t(const void**)> read;
    };
    size_t handle;
    const Case cases[] = {
            {"no record there", 0,
             [&](const void** out) { return parcel.readBuffer(sizeof(top), &handle, out); }},
            {"wrong length", 8,
             [&](const void** out) { return parcel.readBuffer(sizeof(top) + 1, &handle, out); }},
            {"embedded read of a top-level buffer", 8,
             [&](const void** out) {
                 return parcel.readEmbeddedBuffer(sizeof(top), &handle, 0, 0, out);
             }},
            {"wrong parent handle", 88,
             [&](const void** out) {
                 return parcel.readEmbeddedBuffer(names[0].size() + 1, &handle, topHandle, 0, out);
             }},
            {"non-null read of a null buffer", 8 + 40 * 5,
             [&](const void** out) { return parcel.readBuffer(0, &handle, out); }},
    };
    for (const Case& c : cases) {
        parcel.setDataPosition(c.position);
        const void* buffer = &c;
        EXPECT_NE(OK, c.read(&buffer)) << c.name;
        EXPECT_EQ(nullptr, buffer) << c.name;
    }
}

TEST_F(ObjectsTest, ScalarsOverRecordsAlreadyReadAreRefused) {
    // Read up to the first name, then go back over what was read and into
    // the records still ahead.
    size_t handle;
    const void* buffer;
    // These reads end at 128, behind the first name's record. The positions tried below are thus
    // partly behind the reader and partly ahead, and protection of the records must not depend on
    // how far reading has come.
    parcel.setDataPosition(0);
    int32_t first;
    ASSERT_EQ(OK, parcel.readInt32(&first));
    ASSERT_EQ(OK, parcel.readBuffer(sizeof(top), &handle, &buffer));
    ASSERT_EQ(OK, parcel.readEmbeddedBuffer(sizeof(entries), &handle, topHandle, 0, &buffer));
    ASSERT_EQ(OK,
              parcel.readEmbeddedBuffer(names[0].size() + 1, &handle, entriesHandle, 0, &buffer));
    // The list takes first words, middles and ends of records: 48 + 36 = 84 is the last word of
    // the entries record, and 132 is the second word of the next name, not yet read.
    for (size_t position : {size_t{8}, size_t{8 + 16}, size_t{48}, size_t{48 + 36}, size_t{88},
                            size_t{128}, size_t{128 + 4}, size_t{168}}) {
        SCOPED_TRACE(position);
        parcel.setDataPosition(position);
        int32_t value;
        EXPECT_EQ(BAD_VALUE, parcel.readInt32(&value));
    }
}

// Scalars read in order before a record; a position moved forward inside
// what was read as plain keeps it plain, and a read from there that runs
// into the record is still refused.
TEST(ParcelTest, AScalarRunningIntoARecordIsRefusedAfterReadsBeforeIt) {
    const char payload[8] = {};
    Parcel p;
    size_t handle;
    ASSERT_EQ(OK, p.writeInt32(1));
    ASSERT_EQ(OK, p.writeInt32(2));
    ASSERT_EQ(OK, p.writeBuffer(payload, sizeof(payload), &handle));  // at 8
    const struct {
        const char* name;
        size_t position;
        bool wide;  // readInt64 rather than readInt32
        status_t expected;
        int64_t value;
    } cases[] = {
            {"the second scalar", 4, false, OK, 2},
            {"a wide one from the second", 4, true, BAD_VALUE, 0},
            {"from the middle of the second", 6, false, BAD_VALUE, 0},
            {"from inside the record", 8, false, BAD_VALUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.setDataPosition(0);
        int32_t first = 0;
        ASSERT_EQ(OK, p.readInt32(&first));
        p.setDataPosition(c.position);
        int64_t value = 0;
        int32_t narrow = 0;
        EXPECT_EQ(c.expected, c.wide ? p.readInt64(&value) : p.readInt32(&narrow));
        EXPECT_EQ(c.value, c.wide ? value : narrow);
        EXPECT_EQ(c.expected == OK ? c.position + 4 : c.position, p.dataPosition());
    }
}

TEST_F(ObjectsTest, EmbeddedReadChecksThePointerInTheParent) {
    // The entry now points elsewhere: its child no longer belongs to it.
    static const char kOther[] = "first";
    // The replacement has the same text at another address, so the refusal shows that the pointer
    // is compared and not the contents. The change is seen although the parcel was already
    // written, because the parent is examined at read time.
    entries[0].name.data = kOther;
    seekObject(nameHandles[0]);
    size_t handle;
    const void* buffer;
    EXPECT_EQ(BAD_VALUE,
              parcel.readEmbeddedBuffer(names[0].size() + 1, &handle, entriesHandle, 0, &buffer));
    entries[0].name.data = names[0].c_str();
    // No new seek is needed, since the refused read left the position at the record.
    EXPECT_EQ(OK,
              parcel.readEmbeddedBuffer(names[0].size() + 1, &handle, entriesHandle, 0, &buffer));
}

TEST(ParcelTest, TopLevelBufferIsNotReadAsAChild) {
    // The parent happens to hold the second buffer's address, but that
    // buffer was written as a top-level one.
    char child[8] = {};
    WireString parent{child, sizeof(child), 0};
    Parcel p;
    size_t parentHandle;
    size_t childHandle;
    ASSERT_EQ(OK, p.writeBuffer(&parent, sizeof(parent), &parentHandle));
    ASSERT_EQ(OK, p.writeBuffer(child, sizeof(child), &childHandle));
    // With no leading int32 the records start at 0 and 40, so this is the second one.
    p.setDataPosition(40);
    const void* buffer;
    size_t handle;
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedBuffer(sizeof(child), &handle, parentHandle, 0, &buffer));
    // The record itself is good: the same position works once it is read as the top-level buffer
    // it was written as.
    EXPECT_EQ(OK, p.readBuffer(sizeof(child), &handle, &buffer));
}

TEST_F(ObjectsTest, ReadingAnObjectAfterAnInt32SkipsThePadding) {
    parcel.setDataPosition(4);  // just after the leading int32
    size_t handle;
    const void* buffer;
    ASSERT_EQ(OK, parcel.readBuffer(sizeof(top), &handle, &buffer));
    // The position is rounded up from 4 to 8, then moves past the 40-byte record.
    EXPECT_EQ(48u, parcel.dataPosition());
}

TEST(ParcelTest, NullBinderRecords) {
    Parcel p;
    ASSERT_EQ(OK, p.writeStrongBinder(nullptr));
    // Starts with a real binder so that the two reads can be told apart: the refused one must
    // leave the output as it was, and the nullable one must overwrite it with null.
    sp<IBinder> out = new BHwBinder();
    EXPECT_EQ(UNEXPECTED_NULL, p.readStrongBinder(&out));
    EXPECT_NE(nullptr, out);
    p.setDataPosition(0);
    ASSERT_EQ(OK, p.readNullableStrongBinder(&out));
    EXPECT_EQ(nullptr, out);
}

TEST(ParcelTest, ParcelHoldsAStrongReferenceToItsBinders) {
    sp<IBinder> binder = new BHwBinder();
    wp<IBinder> weak = binder;
    {
        Parcel p;
        ASSERT_EQ(OK, p.writeStrongBinder(binder));
        binder.clear();
        // The caller's reference is gone by now, so promotion can succeed only through the
        // parcel's own. The promoted pointer is a temporary and does not keep the binder alive for
        // the check after the block.
        EXPECT_NE(nullptr, weak.promote());
    }
    EXPECT_EQ(nullptr, weak.promote());
}

TEST(ParcelTest, NativeHandlesReadBackTheWrittenHandle) {
    native_handle_t* handle = native_handle_create(2, 3);
    ASSERT_NE(nullptr, handle);
    // The two descriptors come first in data and the three ints after them. Descriptors 0 and 1
    // are the process's own standard streams; native_handle_delete frees the handle without
    // closing them.
    handle->data[0] = 0;
    handle->data[1] = 1;
    handle->data[2] = 7;
    handle->data[3] = -8;
    handle->data[4] = 9;
    Parcel p;
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(handle));
    EXPECT_EQ(40u + 3 * 4, p.dataSize());  // the record, then the ints
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(nullptr));
    ASSERT_EQ(OK, p.writeInt32(5));
    const native_handle_t* out;
    ASSERT_EQ(OK, p.readNullableNativeHandleNoDup(&out));
    // Getting the same pointer back means the caller still owns the handle, which is why it is
    // deleted here and only after the last read.
    EXPECT_EQ(handle, out);
    // The null handle must use up exactly its own data, or the int32 behind it would not read as
    // 5.
    ASSERT_EQ(OK, p.readNullableNativeHandleNoDup(&out));
    EXPECT_EQ(nullptr, out);
    int32_t value;
    ASSERT_EQ(OK, p.readInt32(&value));
    EXPECT_EQ(5, value);
    native_handle_delete(handle);
}

// Sets only the header of a handle, with no room for descriptors or ints behind it. The counts
// have to be refused before any data is touched, and a refused write must leave neither data nor a
// record.
TEST(ParcelTest, OversizedNativeHandlesAreRefused) {
    native_handle_t fake{};
    fake.version = sizeof(native_handle_t);
    Parcel p;
    fake.numFds = 1025;
    EXPECT_EQ(BAD_VALUE, p.writeNativeHandleNoDup(&fake));
    fake.numFds = 0;
    fake.numInts = 1025;
    EXPECT_EQ(BAD_VALUE, p.writeNativeHandleNoDup(&fake));
    fake.numInts = -1;
    EXPECT_EQ(BAD_VALUE, p.writeNativeHandleNoDup(&fake));
    EXPECT_EQ(0u, p.dataSize());
    EXPECT_EQ(0u, p.objectsCount());
}

TEST(ParcelTest, BadBufferWritesAreRefusedAndChangeNothing) {
    uint64_t parent[2] = {};
    Parcel p;
    size_t parentHandle;
    ASSERT_EQ(OK, p.writeBuffer(parent, sizeof(parent), &parentHandle));
    ASSERT_EQ(OK, p.writeStrongBinder(new BHwBinder()));
    // writeStrongBinder reports no handle, so it is filled in by hand: the binder is the second
    // object written.
    size_t binderHandle = 1;
    size_t before = p.dataSize();
    size_t handle;
    char child[8] = {};
    struct Case {
        const char* name;
        const void* buffer;
        size_t length;
        size_t parent;
        size_t offset;
    } cases[] = {
            {"no such parent", child, sizeof(child), 2, 0},
            {"parent is a binder", child, sizeof(child), binderHandle, 0},
            {"misaligned offset", child, sizeof(child), parentHandle, 4},
            {"slot past the parent", child, sizeof(child), parentHandle, 16},
            {"slot running out of the parent", child, sizeof(child), parentHandle, 12},
            {"null pointer with a length", nullptr, 8, parentHandle, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BAD_VALUE, p.writeEmbeddedBuffer(c.buffer, c.length, &handle, c.parent, c.offset))
                << c.name;
    }
    EXPECT_EQ(BAD_VALUE, p.writeBuffer(nullptr, 1, &handle));
    EXPECT_EQ(before, p.dataSize());
    EXPECT_EQ(2u, p.objectsCount());
    // Offset 8 is the last slot that fits, as 8 + 8 = 16. The slot holds zero and not the child's
    // address, and the write still succeeds: the pointer is compared on reading. Handle 2 shows
    // that the refused writes used up no numbers.
    EXPECT_EQ(OK, p.writeEmbeddedBuffer(child, sizeof(child), &handle, parentHandle, 8));
    EXPECT_EQ(2u, handle);
}

TEST(ParcelTest, TransactionSizeCountsDataObjectsAndPaddedBuffers) {
    char bytes[13] = {};
    Parcel p;
    EXPECT_EQ(0u, p.transactionSize());
    ASSERT_EQ(OK, p.writeInt32(1));
    // The data part is counted in multiples of 8, so a single 4-byte int32 counts as 8.
    EXPECT_EQ(8u, p.transactionSize());
    size_t handle;
    ASSERT_EQ(OK, p.writeBuffer(bytes, sizeof(bytes), &handle));
    ASSERT_EQ(OK, p.writeBuffer(nullptr, 0, &handle));
    // 4 + 4 padding + 2 records = 88 data bytes, 2 offsets, 13 bytes padded to 16.
    EXPECT_EQ(88u + 16 + 16, p.transactionSize());
}

// Fills a parcel exactly to its limit, then tries each kind of write in turn. A failing write must
// leave sizes, objects and readable contents unchanged and log one error line, and it must work
// once the limit is raised, so a failure leaves no lasting error state.
TEST(ParcelTest, SizeLimitFailsTheChosenWriteAndKeepsTheParcel) {
    char payload[64] = {};
    native_handle_t* handle = native_handle_create(0, 4);
    ASSERT_NE(nullptr, handle);
    struct Case {
        const char* name;
        std::function<status_t(Parcel*)> write;
    } cases[] = {
            {"int32", [](Parcel* p) { return p->writeInt32(1); }},
            {"int64", [](Parcel* p) { return p->writeInt64(1); }},
            {"byte string", [](Parcel* p) { return p->writeByteString("hello", 5); }},
            {"buffer",
             [&](Parcel* p) {
                 size_t h;
                 return p->writeBuffer(payload, sizeof(payload), &h);
             }},
            {"embedded buffer",
             [&](Parcel* p) {
                 size_t h;
                 return p->writeEmbeddedBuffer(payload, 8, &h, 0, 0);
             }},
            {"binder", [](Parcel* p) { return p->writeStrongBinder(new BHwBinder()); }},
            {"native handle", [&](Parcel* p) { return p->writeNativeHandleNoDup(handle); }},
    };
    for (const Case& c : cases) {
        Parcel p;
        size_t h;
        ASSERT_EQ(OK, p.writeInt32(42));
        ASSERT_EQ(OK, p.writeBuffer(payload, 16, &h));
        // Exactly what is there now: the next write must fail.
        p.setSizeLimit(p.transactionSize());
        size_t dataSize = p.dataSize();
        size_t objects = p.objectsCount();
        size_t total = p.transactionSize();
        LogCapture log;
        EXPECT_EQ(FAILED_TRANSACTION, c.write(&p)) << c.name;
        EXPECT_EQ(dataSize, p.dataSize()) << c.name;
        EXPECT_EQ(objects, p.objectsCount()) << c.name;
        EXPECT_EQ(total, p.transactionSize()) << c.name;
        ASSERT_EQ(1u, log.lines().size()) << c.name;
        // The error line must contain the current total as decimal digits, 72 here.
        EXPECT_THAT(log.lines()[0], HasSubstr(std::to_string(total))) << c.name;

        int32_t value;
        const void* buffer;
        ASSERT_EQ(OK, p.readInt32(&value));
        EXPECT_EQ(42, value);
        ASSERT_EQ(OK, p.readBuffer(16, &h, &buffer));
        EXPECT_EQ(payload, buffer);

        // With room again the same write goes through.
        p.setSizeLimit(Parcel::kDefaultSizeLimit);
        EXPECT_EQ(OK, c.write(&p)) << c.name;
    }
    native_handle_delete(handle);
}

// The limit counts the data rounded up to 8 bytes: a scalar that goes into
// that rounding adds nothing, so it fits a limit at the parcel's size, and
// nothing fits a limit lowered under it.
TEST(ParcelTest, AScalarInTheRoundingFitsALimitAtTheSizeAndNoneUnderIt) {
    const char payload[16] = {};
    const struct {
        const char* name;
        size_t under;  // how far under the parcel's size the limit goes
        status_t expected;
    } cases[] = {
            {"at the size", 0, OK},
            {"one byte under", 1, FAILED_TRANSACTION},
            {"a record under", 48, FAILED_TRANSACTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        size_t handle;
        ASSERT_EQ(OK, p.writeInt32(1));
        ASSERT_EQ(OK, p.writeBuffer(payload, sizeof(payload), &handle));
        ASSERT_EQ(OK, p.writeInt32(2));  // the data ends 4 bytes past an 8-aligned one
        const size_t total = p.transactionSize();
        p.setSizeLimit(total - c.under);
        LogCapture log;
        EXPECT_EQ(c.expected, p.writeInt32(3));
        EXPECT_EQ(total, p.transactionSize());
        // A scalar past the rounding never fits.
        EXPECT_EQ(FAILED_TRANSACTION, p.writeInt32(4));
    }
}

TEST(ParcelTest, HugeBufferLengthsHitTheSizeLimit) {
    Parcel p;
    size_t handle;
    char byte = 0;
    // Rounding this length up to 8 would wrap to 0, so the limit check must not rely on the
    // rounded sum. The buffer is really one byte long, so the refusal must also come without
    // reading it.
    EXPECT_EQ(FAILED_TRANSACTION,
              p.writeBuffer(&byte, std::numeric_limits<size_t>::max(), &handle));
    // The payload alone equals the limit, and the record and its offset push the total over it.
    EXPECT_EQ(FAILED_TRANSACTION, p.writeBuffer(&byte, Parcel::kDefaultSizeLimit, &handle));
    EXPECT_EQ(0u, p.objectsCount());
    EXPECT_EQ(Parcel::kDefaultSizeLimit, p.sizeLimit());
}

TEST(ParcelTest, FreeDataEmptiesButKeepsTheLimit) {
    Parcel p;
    p.setSizeLimit(4096);
    size_t handle;
    char bytes[8] = {};
    ASSERT_EQ(OK, p.writeBuffer(bytes, sizeof(bytes), &handle));
    ASSERT_EQ(OK, p.writeInt32(3));
    p.freeData();
    EXPECT_EQ(0u, p.dataSize());
    EXPECT_EQ(0u, p.objectsCount());
    EXPECT_EQ(0u, p.dataPosition());
    EXPECT_EQ(0u, p.transactionSize());
    // The limit is a setting and not content, so it survives while everything else starts over,
    // including the handle numbers.
    EXPECT_EQ(4096u, p.sizeLimit());
    int32_t value;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&value));
    ASSERT_EQ(OK, p.writeBuffer(bytes, sizeof(bytes), &handle));
    EXPECT_EQ(0u, handle);
}

TEST(ParcelTest, EmptyParcelAllocatesNothingAndARequestOnce) {
    size_t empty;
    {
        Counting counting;
        { Parcel p; }
        // The count is copied out so that the check itself runs after counting has stopped.
        empty = counting.count();
    }
    EXPECT_EQ(0u, empty);

    const char* strings[] = {"/data/nerix/a.txt", "hello world", "third"};
    WireString wire[3];
    for (size_t i = 0; i < 3; ++i) {
        wire[i] = {strings[i], static_cast<uint32_t>(std::strlen(strings[i])), 0};
    }
    Parcel p;
    size_t request;
    {
        Counting counting;
        ASSERT_EQ(OK, p.writeInterfaceToken("vendor.zelkor.hardware.nerix@1.0::INerix"));
        for (const WireString& s : wire) {
            size_t parent;
            size_t child;
            ASSERT_EQ(OK, p.writeBuffer(&s, sizeof(s), &parent));
            ASSERT_EQ(OK, p.writeEmbeddedBuffer(s.data, s.size + 1, &child, parent, 0));
        }
        ASSERT_EQ(OK, p.writeInt32(7));
        ASSERT_EQ(OK, p.writeUint64(8));
        request = counting.count();
    }
    // Six records, the token and two scalars may cost one allocation at most.
    EXPECT_LE(request, 1u);
}

TEST(ParcelTest, RecordsPastTheFirstFewReadBackInOrder) {
    // More records than the parcel keeps inline, with data between them.
    constexpr size_t kChildren = 20;
    std::vector<std::string> names;
    for (size_t i = 0; i < kChildren; ++i) {
        names.push_back("name-" + std::to_string(i));
    }
    std::vector<Entry> entries(kChildren);
    // The entries are filled in a second loop because push_back can move the strings, and short
    // strings keep their text inside the object, so earlier pointers would go stale.
    for (size_t i = 0; i < kChildren; ++i) {
        entries[i] = {{names[i].c_str(), static_cast<uint32_t>(names[i].size()), 0},
                      static_cast<uint32_t>(i)};
    }
    Parcel p;
    size_t top;
    ASSERT_EQ(OK, p.writeBuffer(entries.data(), kChildren * sizeof(Entry), &top));
    for (size_t i = 0; i < kChildren; ++i) {
        size_t handle;
        // The int32 in front of each record forces 4 bytes of padding, so each pair takes 48 bytes
        // and the records are not evenly packed behind the first one.
        ASSERT_EQ(OK, p.writeInt32(static_cast<int32_t>(i)));
        ASSERT_EQ(OK, p.writeEmbeddedBuffer(names[i].c_str(), names[i].size() + 1, &handle, top,
                                            i * sizeof(Entry)));
        EXPECT_EQ(i + 1, handle);
    }
    EXPECT_EQ(kChildren + 1, p.objectsCount());

    p.setDataPosition(0);
    size_t handle;
    const void* buffer;
    ASSERT_EQ(OK, p.readBuffer(kChildren * sizeof(Entry), &handle, &buffer));
    EXPECT_EQ(top, handle);
    for (size_t i = 0; i < kChildren; ++i) {
        int32_t value;
        ASSERT_EQ(OK, p.readInt32(&value));
        EXPECT_EQ(static_cast<int32_t>(i), value);
        ASSERT_EQ(OK, p.readEmbeddedBuffer(names[i].size() + 1, &handle, top, i * sizeof(Entry),
                                           &buffer));
        EXPECT_EQ(i + 1, handle);
        EXPECT_EQ(names[i], static_cast<const char*>(buffer));
    }
    // Every record is still found after the parcel is emptied and refilled.
    p.freeData();
    // Growing past the inline records must not leave old ones behind: after freeData the new
    // buffer is object 0 and the only one.
    ASSERT_EQ(OK, p.writeBuffer(entries.data(), sizeof(Entry), &handle));
    EXPECT_EQ(0u, handle);
    EXPECT_EQ(1u, p.objectsCount());
}

TEST(ParcelTest, ReservedRecordsWriteWithoutGrowingTheOffsets) {
    // A listing: one element buffer and a name under each entry. The hint
    // comes before any record, past the inline ones, or is far too large.
    constexpr size_t kEntries = 1000;
    std::vector<std::string> names;
    std::vector<Entry> entries(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
        names.push_back("entry-" + std::to_string(i));
    }
    for (size_t i = 0; i < kEntries; ++i) {
        entries[i] = {{names[i].c_str(), static_cast<uint32_t>(names[i].size()), 0},
                      static_cast<uint32_t>(i)};
    }
    const struct {
        size_t namesBefore;
        size_t hint;
    } kCases[] = {{0, kEntries + 1}, {20, kEntries - 20}, {0, SIZE_MAX}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.namesBefore << " names before a hint of " << c.hint);
        Parcel p;
        size_t top;
        ASSERT_EQ(OK, p.writeInt32(7));
        ASSERT_EQ(OK, p.writeBuffer(entries.data(), kEntries * sizeof(Entry), &top));
        // A failed ASSERT leaves only this lambda, so the loops calling it carry on to the next
        // name.
        auto writeName = [&](size_t i) {
            size_t handle;
            ASSERT_EQ(OK, p.writeEmbeddedBuffer(names[i].c_str(), names[i].size() + 1, &handle, top,
                                                i * sizeof(Entry)));
            EXPECT_EQ(i + 1, handle);
        };
        for (size_t i = 0; i < c.namesBefore; ++i) {
            writeName(i);
        }
        p.reserveBuffers(c.hint);
        size_t allocations;
        {
            Counting counting;
            for (size_t i = c.namesBefore; i < kEntries; ++i) {
                writeName(i);
            }
            allocations = counting.count();
        }
        // The bound is zero and not merely small: whatever room is needed has to be made in
        // reserveBuffers, before counting starts.
        EXPECT_EQ(0u, allocations);
        EXPECT_EQ(kEntries + 1, p.objectsCount());

        p.setDataPosition(0);
        int32_t value;
        ASSERT_EQ(OK, p.readInt32(&value));
        EXPECT_EQ(7, value);
        size_t handle;
        const void* buffer;
        ASSERT_EQ(OK, p.readBuffer(kEntries * sizeof(Entry), &handle, &buffer));
        for (size_t i = 0; i < kEntries; ++i) {
            ASSERT_EQ(OK, p.readEmbeddedBuffer(names[i].size() + 1, &handle, top, i * sizeof(Entry),
                                               &buffer));
            EXPECT_EQ(names[i], static_cast<const char*>(buffer));
        }
        EXPECT_EQ(0u, p.dataAvail());
    }
}

// Reading moves a position of its own and writing goes to the end of the data. After the first
// read both are at 4, so the next value is appended there and read next, and the rewind shows that
// the first was not overwritten.
TEST(ParcelTest, WritesAfterAReadKeepAppending) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    int32_t value;
    ASSERT_EQ(OK, p.readInt32(&value));
    ASSERT_EQ(OK, p.writeInt32(2));
    ASSERT_EQ(OK, p.readInt32(&value));
    EXPECT_EQ(2, value);
    p.setDataPosition(0);
    ASSERT_EQ(OK, p.readInt32(&value));
    EXPECT_EQ(1, value);
}

}  // namespace
}  // namespace hardware
}  // namespace android

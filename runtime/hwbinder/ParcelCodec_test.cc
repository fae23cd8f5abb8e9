#include "ParcelCodec.h"

#include <dirent.h>
#include <fcntl.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;

// The layout of a hidl string or vector: data pointer at 0, count at 8.
struct WireString {
    // In a received parcel this is the slot decode fills with the child's address. Being at offset
    // 0, the slot of element i in an array of these has parentOffset i * 16.
    const char* data;
    // For a string this leaves out the terminating NUL, so "ab" has size 2 but a buffer of 3
    // bytes. For the fixture's top-level vector it counts elements.
    uint32_t size;
    uint32_t flags;
};
// The tests use sizeof(WireString) both as the array stride and as the second name's parentOffset,
// so a different size would move the slots.
static_assert(sizeof(WireString) == 16, "WireString layout");

// The one owner that resolve accepts; a record naming 8 instead must be refused.
constexpr uint64_t kOwner = 7;

// Names binders by node ids it hands out and refuses any other.
class FakeTransport : public BinderFlattener, public BinderResolver {
  public:
    [[nodiscard]] status_t flatten(const sp<IBinder>& binder, FlatBinder* out) override {
        if (flattenError != OK) {
            return flattenError;
        }
        for (const auto& [node, known] : nodes) {
            if (known == binder) {
                *out = {kOwner, node};
                return OK;
            }
        }
        uint64_t node = nextNode++;
        nodes[node] = binder;
        *out = {kOwner, node};
        return OK;
    }
    [[nodiscard]] status_t resolve(const FlatBinder& flat, sp<IBinder>* out) override {
        auto it = nodes.find(flat.node);
        if (flat.owner != kOwner || it == nodes.end()) {
            return BAD_VALUE;
        }
        *out = it->second;
        return OK;
    }

    // Set to anything but OK to make the next flatten fail with that status.
    status_t flattenError = OK;
    std::map<uint64_t, sp<IBinder>> nodes;
    // Starting at 100 keeps node ids apart from the small indices a parcel uses for its own
    // binders, so a record left unrewritten would show up.
    uint64_t nextNode = 100;
};

// Answers OK without an object.
class NullResolver : public BinderResolver {
  public:
    [[nodiscard]] status_t resolve(const FlatBinder&, sp<IBinder>* out) override {
        *out = nullptr;
        return OK;
    }
};

// Owns both ends of a pipe. If pipe2 fails both ends stay unset, which the fixture's SetUp catches
// through read.ok().
class Pipe {
  public:
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    unique_fd read;
    unique_fd write;
};

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// only meaningful when compared with another count taken the same way.
size_t openFdCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Only EBADF means that the number is closed; another fcntl error still implies an open
// descriptor.
bool fdIsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A message as a peer would send it: the header, the body gathered into
// bytes, and the descriptors.
struct Message {
    WireParcelHeader header{};
    std::vector<uint8_t> body;
    // Borrowed numbers, still owned by the sender's handle; deliver duplicates them, so a message
    // can be delivered more than once.
    std::vector<int> fds;

    // Computed from the current header, so changing dataSize moves where the offsets list is
    // looked for. A test that builds its own body must set the header and size the body before it
    // calls setOffset.
    uint64_t objectsStart() const { return alignUp8(header.dataSize); }
    // Reads entry i of the offsets list with memcpy, as the body is plain bytes. There is no
    // bounds check: the list must lie inside the body.
    uint64_t offset(size_t i) const {
        uint64_t value;
        std::memcpy(&value, body.data() + objectsStart() + 8 * i, sizeof(value));
        return value;
    }
    void setOffset(size_t i, uint64_t value) {
        std::memcpy(body.data() + objectsStart() + 8 * i, &value, sizeof(value));
    }
    // Goes through the offsets list, so it returns whatever 40 bytes the current offset points at.
    // After setOffset the same index names a different place.
    FlatObject object(size_t i) const {
        FlatObject value;
        std::memcpy(&value, body.data() + offset(i), sizeof(value));
        return value;
    }
    void setObject(size_t i, const FlatObject& value) {
        std::memcpy(body.data() + offset(i), &value, sizeof(value));
    }
    // Copies the record out, applies the edit and writes it back at the same offset, leaving the
    // fields the edit does not touch as they were.
    void editObject(size_t i, const std::function<void(FlatObject*)>& edit) {
        FlatObject value = object(i);
        edit(&value);
        setObject(i, value);
    }
};

// Joins the pieces in order, as a peer would see them arrive. It must run while the encoded parcel
// and the buffers it points to are alive; afterwards the body is an independent copy, but the
// descriptors are still the sender's.
Message gather(const EncodedParcel& encoded) {
    Message message;
    message.header = encoded.header;
    for (const iovec& piece : encoded.body) {
        const auto* bytes = static_cast<const uint8_t*>(piece.iov_base);
        message.body.insert(message.body.end(), bytes, bytes + piece.iov_len);
    }
    message.fds = encoded.fds;
    return message;
}

Message encodeMessage(const Parcel& parcel, BinderFlattener* flattener) {
    EncodedParcel encoded;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function returns a Message.
    EXPECT_EQ(OK, ParcelCodec::encode(parcel, flattener, &encoded));
    Message message = gather(encoded);
    EXPECT_EQ(ParcelCodec::bodySize(message.header), message.body.size());
    return message;
}

// Receives `message` the way a transport does: a fresh block and dup'ed fds.
[[nodiscard]] status_t deliver(const Message& message, BinderResolver* resolver, Parcel* out,
                               size_t sizeLimit = Parcel::kDefaultSizeLimit) {
    WireBlock block;
    if (status_t err = WireBlock::allocate(message.body.size(), &block); err != OK) {
        return err;
    }
    if (!message.body.empty()) {
        std::memcpy(block.data(), message.body.data(), message.body.size());
    }
    std::vector<unique_fd> fds;
    for (int fd : message.fds) {
        fds.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    return ParcelCodec::decode(message.header, std::move(block), std::move(fds), resolver,
                               sizeLimit, out);
}

// Object handles of the parcel the fixture writes.
enum : size_t { kBinder, kTop, kNames, kFirstName, kSecondName, kHandle, kObjectCount };

// A binder, a vector of two strings below a top-level buffer, a native
// handle with one descriptor and one int, and scalars around them:
//   data [0, 4) int32, records at 8, 48, 88, 128, 168, 208, the handle's int
//   at 248, a byte string and an int64 after it.
class CodecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed pipe would otherwise surface later as confusing descriptor errors.
        ASSERT_TRUE(pipe.read.ok());
        strings[0] = {kFirst, 2, 0};
        strings[1] = {kSecond, 3, 0};
        // The same layout serves as the vector header: its data pointer leads to the two strings
        // and its size is the element count.
        top = {reinterpret_cast<const char*>(strings), 2, 0};
        handle = native_handle_create(1, 1);
        ASSERT_NE(nullptr, handle);
        // Only borrowed by the handle; the pipe member closes it.
        handle->data[0] = pipe.write.get();
        handle->data[1] = 0x5eed;
        binder = new BHwBinder();

        // Receives each handle but is not used: the parents below are named by the enum constants.
        // The writes must therefore stay in the order of that enum, where each object's position
        // is its handle.
        size_t h;
        ASSERT_EQ(OK, parcel.writeInt32(42));
        ASSERT_EQ(OK, parcel.writeStrongBinder(binder));
        ASSERT_EQ(OK, parcel.writeBuffer(&top, sizeof(top), &h));
        ASSERT_EQ(OK, parcel.writeEmbeddedBuffer(strings, sizeof(strings), &h, kTop, 0));
        // The length includes the NUL, so 3 bytes for "ab" and 4 for "xyz"; both are padded to 8
        // on the wire.
        ASSERT_EQ(OK, parcel.writeEmbeddedBuffer(kFirst, 3, &h, kNames, 0));
        // The second string's data pointer lies 16 bytes into the strings array, so that is this
        // child's slot in its parent.
        ASSERT_EQ(OK, parcel.writeEmbeddedBuffer(kSecond, 4, &h, kNames, sizeof(WireString)));
        ASSERT_EQ(OK, parcel.writeNativeHandleNoDup(handle));
        ASSERT_EQ(OK, parcel.writeByteString("tail", 4));
        ASSERT_EQ(OK, parcel.writeInt64(-5));
        // Catches a write that added or dropped an object, which would shift the handles the tests
        // rely on.
        ASSERT_EQ(size_t{kObjectCount}, parcel.objectsCount());
    }
    // Frees the handle structure without closing the descriptor inside it, which the pipe still
    // owns.
    void TearDown() override { native_handle_delete(handle); }

    // Reads the fixture's parcel back and checks it, in place.
    void expectFixture(const Parcel& in) {
        // The reads must follow the order of the writes in SetUp and start at position 0, as each
        // one advances the parcel.
        int32_t i32;
        ASSERT_EQ(OK, in.readInt32(&i32));
        EXPECT_EQ(42, i32);
        sp<IBinder> readBinder;
        ASSERT_EQ(OK, in.readStrongBinder(&readBinder));
        EXPECT_EQ(binder, readBinder);

        size_t h;
        const void* buffer;
        ASSERT_EQ(OK, in.readBuffer(sizeof(WireString), &h, &buffer));
        EXPECT_EQ(size_t{kTop}, h);
        const auto* vec = static_cast<const WireString*>(buffer);
        ASSERT_EQ(2u, vec->size);
        ASSERT_EQ(OK, in.readEmbeddedBuffer(vec->size * sizeof(WireString), &h, kTop, 0, &buffer));
        EXPECT_EQ(size_t{kNames}, h);
        // The address found through the parcel and the one stored in the parent must agree; this
        // is what shows that decode wrote the child's new address into the vector header.
        EXPECT_EQ(buffer, vec->data);
        const auto* names = static_cast<const WireString*>(buffer);
        const char* expected[] = {kFirst, kSecond};
        for (size_t i = 0; i < 2; ++i) {
            // The string's size leaves out the NUL that was sent with it, so the exact buffer
            // length is size + 1.
            ASSERT_EQ(OK, in.readEmbeddedBuffer(names[i].size + 1, &h, kNames,
                                                i * sizeof(WireString), &buffer));
            EXPECT_EQ(buffer, names[i].data);
            EXPECT_STREQ(expected[i], names[i].data);
        }

        const native_handle_t* readHandle;
        ASSERT_EQ(OK, in.readNullableNativeHandleNoDup(&readHandle));
        ASSERT_NE(nullptr, readHandle);
        ASSERT_EQ(1, readHandle->numFds);
        ASSERT_EQ(1, readHandle->numInts);
        EXPECT_EQ(0x5eed, readHandle->data[1]);
        // The descriptor reaches the same pipe.
        char byte = 'x';
        // The received descriptor has another number than the original, so its identity is tested
        // by use: a byte written through it must come out of the fixture's read end.
        ASSERT_EQ(1, write(readHandle->data[0], &byte, 1));
        char got = 0;
        ASSERT_EQ(1, read(pipe.read.get(), &got, 1));
        EXPECT_EQ('x', got);

        const char* tail;
        size_t length;
        ASSERT_EQ(OK, in.readByteString(&tail, &length));
        EXPECT_EQ("tail", std::string(tail, length));
        int64_t i64;
        ASSERT_EQ(OK, in.readInt64(&i64));
        EXPECT_EQ(-5, i64);
        // Nothing may be left over, which shows that the reads covered the whole of the data.
        EXPECT_EQ(0u, in.dataAvail());
    }

    static constexpr const char* kFirst = "ab";
    static constexpr const char* kSecond = "xyz";
    Pipe pipe;
    // Members rather than locals of SetUp, because the parcel records their addresses and encode
    // reads them only later, in the test body.
    WireString strings[2];
    WireString top;
    native_handle_t* handle = nullptr;
    sp<IBinder> binder;
    FakeTransport transport;
    Parcel parcel;
};

TEST_F(CodecTest, RoundTripReadsEverythingInPlace) {
    Message message = encodeMessage(parcel, &transport);
    EXPECT_EQ(parcel.dataSize(), message.header.dataSize);
    EXPECT_EQ(size_t{kObjectCount}, message.header.objectCount);
    // The top header takes 16 bytes, the two strings 32, and the names of 3 and 4 bytes take 8
    // each after padding, 64 in total.
    EXPECT_EQ(16u + 32 + 8 + 8, message.header.buffersSize);
    EXPECT_EQ(1u, message.header.fdCount);
    EXPECT_EQ(parcel.transactionSize(), message.body.size());

    Parcel received;
    ASSERT_EQ(OK, deliver(message, &transport, &received));
    EXPECT_EQ(parcel.dataSize(), received.dataSize());
    EXPECT_EQ(parcel.objectsCount(), received.objectsCount());
    EXPECT_EQ(parcel.transactionSize(), received.transactionSize());
    expectFixture(received);
}

// Buffers of lengths that need padding, round trip in order. Small ones are
// gathered into one piece only when the parcel has more buffers than the
// body's pieces keep in place; large ones always travel as their own.
struct PiecesCase {
    const char* name;
    size_t buffers;
    size_t largeEvery;  // every n-th buffer is large; 0: none
    size_t maxPieces;   // most pieces the body may take
};

// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const PiecesCase& c, std::ostream* out) {
    *out << c.name;
}

class CodecPiecesTableTest : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(CodecPiecesTableTest, BuffersRoundTripInOrderInFewPieces) {
    const PiecesCase& c = GetParam();
    std::vector<std::string> contents;
    for (size_t i = 0; i < c.buffers; ++i) {
        const bool large = c.largeEvery != 0 && i % c.largeEvery == 0;
        // Small buffers are 1 to 7 bytes long and large ones 513 to 519. None is a multiple of 8,
        // so every buffer needs padding, and the shortest large one is just past the gathering
        // limit.
        const size_t length = large ? kGatheredBufferLimit + 1 + i % 7 : i % 7 + 1;
        contents.push_back(std::string(length, static_cast<char>('a' + i % 26)));
    }
    Parcel parcel;
    // Runs only once the vector is complete. The parcel keeps the addresses of the contents, and a
    // growing vector would move its strings and leave those addresses dangling.
    for (const std::string& content : contents) {
        size_t h;
        ASSERT_EQ(OK, parcel.writeBuffer(content.data(), content.size(), &h));
    }
    EncodedParcel encoded;
    // No flattener is needed, as the parcel holds no binders.
    ASSERT_EQ(OK, ParcelCodec::encode(parcel, nullptr, &encoded));
    EXPECT_LE(encoded.body.size(), c.maxPieces);
    Message message = gather(encoded);
    ASSERT_EQ(ParcelCodec::bodySize(message.header), message.body.size());
    // Each buffer's padding on the wire is zero, gathered or not.
    size_t at = message.objectsStart() + 8 * message.header.objectCount;
    // Walks the buffers section, which begins after the padded data and 8 bytes of offset per
    // object. Each buffer moves the position by its padded length, so a buffer of 3 bytes has 5
    // padding bytes checked and the next one starts 8 further on.
    for (const std::string& content : contents) {
        const size_t slot = alignUp8(content.size());
        for (size_t pad = content.size(); pad < slot; ++pad) {
            ASSERT_EQ(0, message.body[at + pad]) << "buffer of " << content.size() << " bytes";
        }
        at += slot;
    }

    Parcel received;
    ASSERT_EQ(OK, deliver(message, nullptr, &received));
    for (const std::string& content : contents) {
        size_t h;
        const void* buffer;
        ASSERT_EQ(OK, received.readBuffer(content.size(), &h, &buffer));
        EXPECT_EQ(content, std::string(static_cast<const char*>(buffer), content.size()));
    }

    // Sent on, the received parcel goes in as few pieces, with the same
    // offsets and buffers (the records' pointers are each sender's own).
    EncodedParcel forwarded;
    ASSERT_EQ(OK, ParcelCodec::encode(received, nullptr, &forwarded));
    EXPECT_EQ(encoded.body.size(), forwarded.body.size());
    const Message resent = gather(forwarded);
    // Must be an ASSERT: the three-iterator std::equal below takes the second range to be at least
    // as long as the first.
    ASSERT_EQ(message.body.size(), resent.body.size());
    // Compares from the offsets list onwards. The data before it holds the records, whose pointers
    // differ between the two senders.
    EXPECT_TRUE(std::equal(message.body.begin() + message.objectsStart(), message.body.end(),
                           resent.body.begin() + message.objectsStart()));
}

// The piece limits follow from the counts. Four small buffers give 3 + 8 = 11 pieces, within the
// 16 kept in place. In the last case every third of 48 buffers is large, so 16 large ones with up
// to three pieces each, plus 4, allow 52.
INSTANTIATE_TEST_SUITE_P(Bodies, CodecPiecesTableTest,
                         ::testing::Values(
                                 // data, its padding, offsets, then each buffer and its padding
                                 PiecesCase{"FewSmallBuffersKeepTheirOwnPieces", 4, 0, 3 + 2 * 4},
                                 // data, padding, offsets and one gathered piece
                                 PiecesCase{"ManySmallBuffersTakeOnePiece", 1000, 0, 4},
                                 // past the pieces kept in place: each large buffer, its
                                 // padding and the gathered run after it
                                 PiecesCase{"LargeBuffersAmongSmallOnesKeepTheirOwn",
                                            3 * IovecList::kInline, 3, 4 + 3 * IovecList::kInline}),
                         [](const ::testing::TestParamInfo<PiecesCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so the cases are named without spaces.
                             return info.param.name;
                         });

// A parcel's storage is not zeroed when it grows, so every write fills its
// own padding: the message must not carry whatever the memory held before.
TEST(CodecPiecesTest, PaddingIsZeroWhateverTheStorageHeldBefore) {
    // Fills blocks of the sizes the parcel is about to ask for and frees them, so that the
    // allocator is likely to hand the same bytes back. A padding byte that no write clears would
    // then show up as 0xa5.
    for (size_t size : {size_t{512}, size_t{1024}}) {  // the first two capacities
        void* dirty = std::malloc(size);
        ASSERT_NE(nullptr, dirty);
        std::memset(dirty, 0xa5, size);
        std::free(dirty);
    }
    Parcel parcel;
    const uint64_t word = 1;
    size_t h;
    // The allocator keeps its own words at the start of a free block.
    ASSERT_EQ(OK, parcel.writeUint64(~uint64_t{0}));   // 0..7
    ASSERT_EQ(OK, parcel.writeUint64(~uint64_t{0}));   // 8..15
    ASSERT_EQ(OK, parcel.writeByteString("abc", 3));   // 16..23: length, "abc", NUL
    ASSERT_EQ(OK, parcel.writeInt32(-1));              // 24..27
    ASSERT_EQ(OK, parcel.writeBuffer(&word, 8, &h));   // 28..31 gap, record at 32
    ASSERT_EQ(OK, parcel.writeByteString("abcd", 4));  // 72..83: length, "abcd", NUL, 3 pad
    // Each uint8 takes 4 bytes of data, so these bring the size from 84 to 84 + 400 = 484, and the
    // storage has to grow on the way.
    for (int i = 0; i < 100; ++i) {                    // past the first capacity
        ASSERT_EQ(OK, parcel.writeUint8(0xff));
    }
    const Message message = encodeMessage(parcel, nullptr);
    ASSERT_EQ(484u, message.header.dataSize);
    // Byte 23 is the NUL of "abc", 28 to 31 the gap that aligns the record to 32, 80 the NUL of
    // "abcd" and 81 to 83 its padding.
    for (size_t at : {23, 28, 29, 30, 31, 80, 81, 82, 83}) {
        EXPECT_EQ(0, message.body[at]) << "byte " << at;
    }
    // Steps over the uint8 writes: the first byte of each group of four is the value and the other
    // three must be zero.
    for (size_t at = 84; at < 484; at += 4) {
        EXPECT_EQ(0xff, message.body[at]) << "byte " << at;
        EXPECT_EQ(0, message.body[at + 1] | message.body[at + 2] | message.body[at + 3])
                << "bytes after " << at;
    }
}

TEST_F(CodecTest, ReceivedBuffersLiveInTheReceivedParcel) {
    Parcel received;
    ASSERT_EQ(OK, deliver(encodeMessage(parcel, &transport), &transport, &received));
    // The record of the top-level buffer, so the read skips the int and the binder in front of it.
    received.setDataPosition(48);
    size_t h;
    const void* buffer;
    ASSERT_EQ(OK, received.readBuffer(sizeof(WireString), &h, &buffer));
    EXPECT_NE(static_cast<const void*>(&top), buffer);
    const auto* vec = static_cast<const WireString*>(buffer);
    // The child pointer inside the received copy must have been rewritten, or it would still lead
    // to the sender's array.
    EXPECT_NE(reinterpret_cast<const char*>(strings), vec->data);
    // The block holds the data, the offsets, then the buffers in order.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(buffer) + sizeof(WireString),
              reinterpret_cast<const uint8_t*>(vec->data));
}

TEST_F(CodecTest, ReceivedHandleOwnsItsDescriptorsAndIsBuiltPerRead) {
    // On the heap so that the test can destroy it midway and look at what happens to its
    // descriptors.
    auto received = std::make_unique<Parcel>();
    ASSERT_EQ(OK, deliver(encodeMessage(parcel, &transport), &transport, received.get()));
    received->setDataPosition(208);
    const native_handle_t* first;
    ASSERT_EQ(OK, received->readNullableNativeHandleNoDup(&first));
    received->setDataPosition(208);
    const native_handle_t* second;
    ASSERT_EQ(OK, received->readNullableNativeHandleNoDup(&second));
    // Two reads of one record build two handle objects, yet both carry the same descriptor number:
    // the parcel duplicates nothing per read and remains the owner.
    EXPECT_NE(first, second);
    int fd = first->data[0];
    EXPECT_EQ(fd, second->data[0]);
    EXPECT_NE(pipe.write.get(), fd);
    EXPECT_TRUE(fdIsOpen(fd));
    received.reset();
    // Reliable only because nothing opens a descriptor between the reset and this check; otherwise
    // the number could already be in use again.
    EXPECT_FALSE(fdIsOpen(fd));
    EXPECT_TRUE(fdIsOpen(pipe.write.get()));
}

// Decode checked the parents of a received parcel's records; a read must
// still name exactly the record's parent, slot and length, and the kind of
// buffer it is.
TEST_F(CodecTest, ReceivedEmbeddedReadsMustMatchTheirRecord) {
    Parcel received;
    ASSERT_EQ(OK, deliver(encodeMessage(parcel, &transport), &transport, &received));
    // A read as embedded in `parent` at `offset`, or as a top-level buffer.
    struct Case {
        const char* name;
        size_t length;
        bool embedded;
        size_t parent;
        size_t offset;
        status_t expected;
    };
    // Each refused case changes one thing about the accepted read. The case with length 4 matters
    // because 3 and 4 both pad to 8, so the comparison must use the exact length and not the
    // padded one.
    const Case kCases[] = {
            {"the record itself", 3, true, kNames, 0, OK},
            {"another parent", 3, true, kTop, 0, BAD_VALUE},
            {"another slot", 3, true, kNames, sizeof(WireString), BAD_VALUE},
            {"the record as its own parent", 3, true, kFirstName, 0, BAD_VALUE},
            {"another length", 4, true, kNames, 0, BAD_VALUE},
            {"as a top-level buffer", 3, false, 0, 0, BAD_VALUE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Positioned at the first name's record, as a reader of the fixture
        // would be after the vector's buffer.
        received.setDataPosition(128);
        size_t h = 0;
        const void* buffer = nullptr;
        ASSERT_EQ(c.expected, c.embedded ? received.readEmbeddedBuffer(c.length, &h, c.parent,
                                                                       c.offset, &buffer)
                                         : received.readBuffer(c.length, &h, &buffer));
        if (c.expected == OK) {
            EXPECT_EQ(size_t{kFirstName}, h);
            EXPECT_STREQ(kFirst, static_cast<const char*>(buffer));
        }
    }
}

TEST_F(CodecTest, EncodeRefersToTheBuffersWithoutCopying) {
    Parcel buffersOnly;
    size_t h;
    ASSERT_EQ(OK, buffersOnly.writeInt32(1));
    ASSERT_EQ(OK, buffersOnly.writeBuffer(&top, sizeof(top), &h));
    // In this parcel the top-level buffer is the first object, so its handle is 0 and not kTop.
    ASSERT_EQ(OK, buffersOnly.writeEmbeddedBuffer(strings, sizeof(strings), &h, 0, 0));
    EncodedParcel encoded;
    ASSERT_EQ(OK, ParcelCodec::encode(buffersOnly, nullptr, &encoded));
    // A copy of the data is made only when records need rewriting, which applies to binders and
    // handles; buffer records go out as they are.
    EXPECT_TRUE(encoded.data.empty());
    std::vector<const void*> bases;
    for (const iovec& piece : encoded.body) {
        bases.push_back(piece.iov_base);
    }
    // Both buffers are well under the gathering limit but still travel from their own memory,
    // because two buffers fit in the list's inline pieces.
    EXPECT_NE(std::find(bases.begin(), bases.end(), static_cast<void*>(&top)), bases.end());
    EXPECT_NE(std::find(bases.begin(), bases.end(), static_cast<void*>(strings)), bases.end());
    EXPECT_TRUE(encoded.binders.empty());
    EXPECT_TRUE(encoded.fds.empty());
}

TEST_F(CodecTest, EncodeCollectsBindersAndDescriptorsInRecordOrder) {
    sp<IBinder> second = new BHwBinder();
    ASSERT_EQ(OK, parcel.writeStrongBinder(nullptr));
    ASSERT_EQ(OK, parcel.writeStrongBinder(second));
    EncodedParcel encoded;
    ASSERT_EQ(OK, ParcelCodec::encode(parcel, &transport, &encoded));
    // The null binder written between the two is skipped, so positions in this list do not match
    // those of the binder records.
    EXPECT_EQ((std::vector<sp<IBinder>>{binder, second}), encoded.binders);
    // The very number the fixture put in its handle: encode borrows descriptors and duplicates
    // none.
    EXPECT_EQ(std::vector<int>{pipe.write.get()}, encoded.fds);
    EXPECT_EQ(parcel.dataSize(), encoded.data.size());
    // The wire record names the node instead of the parcel's own index.
    Message message = gather(encoded);
    FlatObject record = message.object(kBinder);
    EXPECT_EQ(kOwner, record.pointer);
    // The fixture's binder is the first one flattened and the map is ordered by node, so its first
    // key is this binder's id.
    EXPECT_EQ(transport.nodes.begin()->first, record.length);
}

TEST_F(CodecTest, FlattenerFailureFailsTheEncode) {
    EncodedParcel encoded;
    transport.flattenError = DEAD_OBJECT;
    EXPECT_EQ(DEAD_OBJECT, ParcelCodec::encode(parcel, &transport, &encoded));
    // A failed encode must not leave pieces behind that a caller could send.
    EXPECT_TRUE(encoded.body.empty());
    // Without a flattener a non-null binder cannot be named, so encode fails instead of dropping
    // it.
    EXPECT_EQ(BAD_VALUE, ParcelCodec::encode(parcel, nullptr, &encoded));
}

TEST_F(CodecTest, AReceivedParcelCanBeSentOn) {
    Parcel received;
    ASSERT_EQ(OK, deliver(encodeMessage(parcel, &transport), &transport, &received));
    int32_t value;
    // A received parcel can be read and encoded again but takes no more writes.
    EXPECT_EQ(INVALID_OPERATION, received.writeInt32(1));
    Parcel forwarded;
    // The second hop encodes from the received block, so pointers, binders and descriptors are all
    // translated once more.
    ASSERT_EQ(OK, deliver(encodeMessage(received, &transport), &transport, &forwarded));
    expectFixture(forwarded);
    // Encoding left the read position alone: the first int is still the next thing to read.
    ASSERT_EQ(OK, received.readInt32(&value));
}

TEST_F(CodecTest, LoopbackDeliversACopy) {
    Parcel out;
    ASSERT_EQ(OK, ParcelCodec::loopback(parcel, &out, &transport, &transport));
    expectFixture(out);
    // The source cannot also be the destination, as decoding would replace the parcel being sent.
    EXPECT_EQ(BAD_VALUE,
              ParcelCodec::loopback(parcel, const_cast<Parcel*>(&parcel), &transport, &transport));
}

TEST(CodecLimitsTest, LoopbackRefusesAnOversizedParcel) {
    std::vector<uint8_t> big(Parcel::kDefaultSizeLimit);
    Parcel in;
    // Raises the sender's own limit so that the write succeeds and the refusal comes from
    // loopback. The buffer alone fills the default limit, and its record and offset push the body
    // past it.
    in.setSizeLimit(2 * Parcel::kDefaultSizeLimit);
    size_t h;
    ASSERT_EQ(OK, in.writeBuffer(big.data(), big.size(), &h));
    Parcel out;
    // Gives the destination content, so that the size of 0 below shows that the failure emptied
    // it.
    ASSERT_EQ(OK, out.writeInt32(1));
    EXPECT_EQ(FAILED_TRANSACTION, ParcelCodec::loopback(in, &out, nullptr, nullptr));
    EXPECT_EQ(0u, out.dataSize());
}

TEST(CodecLimitsTest, EmptyParcelRoundTrips) {
    Parcel empty;
    EncodedParcel encoded;
    ASSERT_EQ(OK, ParcelCodec::encode(empty, nullptr, &encoded));
    EXPECT_EQ(0u, ParcelCodec::bodySize(encoded.header));
    EXPECT_TRUE(encoded.body.empty());
    Parcel out;
    // A body of zero bytes needs no allocation, so a default block is accepted.
    ASSERT_EQ(OK, ParcelCodec::decode(encoded.header, WireBlock(), {}, nullptr,
                                      Parcel::kDefaultSizeLimit, &out));
    EXPECT_EQ(0u, out.dataSize());
}

TEST(CodecLimitsTest, DecodeBytesChecksTheHeaderBeforeAllocating) {
    Parcel out;
    uint8_t shortInput[8] = {};
    EXPECT_EQ(BAD_VALUE, ParcelCodec::decodeBytes(shortInput, sizeof(shortInput), {}, nullptr,
                                                  Parcel::kDefaultSizeLimit, &out));
    EXPECT_EQ(CodecRefusal::kShortMessage, ParcelCodec::takeRefusal());
    // Announces a 4 GiB body but brings none.
    WireParcelHeader huge{0, 0, 0xfffffff8, 0};
    EXPECT_EQ(FAILED_TRANSACTION, ParcelCodec::decodeBytes(&huge, sizeof(huge), {}, nullptr,
                                                           Parcel::kDefaultSizeLimit, &out));
    WireParcelHeader manyObjects{8, 1000, 0, 0};
    std::vector<uint8_t> bytes(sizeof(manyObjects) + 8 + 8000);
    std::memcpy(bytes.data(), &manyObjects, sizeof(manyObjects));
    EXPECT_EQ(BAD_VALUE, ParcelCodec::decodeBytes(bytes.data(), bytes.size(), {}, nullptr,
                                                  Parcel::kDefaultSizeLimit, &out));
    EXPECT_EQ(CodecRefusal::kHeaderCounts, ParcelCodec::takeRefusal());
    EXPECT_EQ(FAILED_TRANSACTION, ParcelCodec::checkHeader(WireParcelHeader{1024, 0, 0, 0}, 1023));
    EXPECT_EQ(OK, ParcelCodec::checkHeader(WireParcelHeader{1024, 0, 0, 0}, 1024));
}

struct HostileCase {
    const char* name;
    std::function<void(Message*)> mutate;
    status_t expected;
    CodecRefusal refusal;  // the check that refused it, kNone for another's status
    size_t sizeLimit = Parcel::kDefaultSizeLimit;
};

TEST_F(CodecTest, HostileBodiesAreRefused) {
    const Message valid = encodeMessage(parcel, &transport);
    const HostileCase cases[] = {
            {"unchanged", [](Message*) {}, OK, CodecRefusal::kNone},
            {"truncated body", [](Message* m) { m->body.resize(m->body.size() - 8); }, BAD_VALUE,
             CodecRefusal::kBodySize},
            {"body longer than announced", [](Message* m) { m->body.resize(m->body.size() + 8); },
             BAD_VALUE, CodecRefusal::kBodySize},
            {"data size not matching the body", [](Message* m) { m->header.dataSize += 8; },
             BAD_VALUE, CodecRefusal::kBodySize},
            {"more objects than the data holds",
             [](Message* m) {
                 m->header.objectCount = 1000;
                 m->body.resize(ParcelCodec::bodySize(m->header));
             },
             BAD_VALUE, CodecRefusal::kHeaderCounts},
            {"misaligned offset", [](Message* m) { m->setOffset(kTop, m->offset(kTop) + 4); },
             BAD_VALUE, CodecRefusal::kRecordOffset},
            // The names buffer is read first now, at the top's index, and
            // names as its parent a record not before it: that check comes
            // before the order of the offsets.
            {"decreasing offsets",
             [](Message* m) {
                 uint64_t a = m->offset(kTop);
                 m->setOffset(kTop, m->offset(kNames));
                 m->setOffset(kNames, a);
             },
             BAD_VALUE, CodecRefusal::kParentIndex},
            {"decreasing offsets of well-formed records",
             [](Message* m) {
                 uint64_t a = m->offset(kFirstName);
                 m->setOffset(kFirstName, m->offset(kSecondName));
                 m->setOffset(kSecondName, a);
             },
             BAD_VALUE, CodecRefusal::kRecordOffset},
            {"overlapping well-formed records",
             [](Message* m) {
                 // A handle with three ints at 0, and at 24 a second handle
                 // record made of the first one's tail and its ints (in data
                 // room enough for two records, so that the header passes).
                 FlatObject handle{kObjectHandle, 0, 0, 0, 3, 0};
                 m->header = {80, 2, 0, 0};
                 m->body.assign(80 + 16, 0);
                 std::memcpy(m->body.data(), &handle, sizeof(handle));
                 m->setOffset(0, 0);
                 m->setOffset(1, 24);
                 m->fds.clear();
             },
             BAD_VALUE, CodecRefusal::kRecordOffset},
            {"record over a handle's ints",
             [](Message* m) {
                 // A handle with two ints at 0 that spell a null handle record,
                 // and a record listed at 40, where the ints are.
                 FlatObject handle{kObjectHandle, 0, 0, 0, 2, 0};
                 uint32_t ints[2] = {kObjectHandle, kFlagNull};
                 m->header = {80, 2, 0, 0};
                 m->body.assign(80 + 16, 0);
                 std::memcpy(m->body.data(), &handle, sizeof(handle));
                 std::memcpy(m->body.data() + sizeof(handle), ints, sizeof(ints));
                 m->setOffset(0, 0);
                 m->setOffset(1, 40);
                 m->fds.clear();
             },
             BAD_VALUE, CodecRefusal::kRecordOffset},
            {"overlapping records", [](Message* m) { m->setOffset(kNames, m->offset(kTop) + 8); },
             BAD_VALUE, CodecRefusal::kRecordOffset},
            {"record running out of the data",
             [](Message* m) { m->setOffset(kHandle, alignUp8(m->header.dataSize) - 8); }, BAD_VALUE,
             CodecRefusal::kRecordOffset},
            {"record far outside the data",
             [](Message* m) { m->setOffset(kHandle, uint64_t{1} << 62); }, BAD_VALUE,
             CodecRefusal::kRecordOffset},
            {"unknown record type",
             [](Message* m) { m->editObject(kBinder, [](FlatObject* o) { o->type = 9; }); },
             BAD_VALUE, CodecRefusal::kRecordType},
            {"unknown buffer flag",
             [](Message* m) { m->editObject(kTop, [](FlatObject* o) { o->flags |= 8; }); },
             BAD_VALUE, CodecRefusal::kBufferFlags},
            {"parent fields on a top-level buffer",
             [](Message* m) { m->editObject(kTop, [](FlatObject* o) { o->parentOffset = 8; }); },
             BAD_VALUE, CodecRefusal::kStrayParent},
            {"child naming itself as parent",
             [](Message* m) {
                 m->editObject(kNames, [](FlatObject* o) {
                     o->parent = kNames;
                     o->parentOffset = 8;  // a free slot
                 });
             },
             BAD_VALUE, CodecRefusal::kParentIndex},
            {"child before its parent",
             [](Message* m) {
                 m->editObject(kTop, [](FlatObject* o) {
                     o->flags = kFlagHasParent;
                     o->parent = kNames;
                     o->parentOffset = 8;
                 });
             },
             BAD_VALUE, CodecRefusal::kParentIndex},
            {"parent not a buffer",
             [](Message* m) { m->editObject(kNames, [](FlatObject* o) { o->parent = kBinder; }); },
             BAD_VALUE, CodecRefusal::kParentType},
            {"parent offset at the parent's end",
             [](Message* m) {
                 m->editObject(kSecondName, [](FlatObject* o) { o->parentOffset = 32; });
             },
             BAD_VALUE, CodecRefusal::kParentSlot},
            {"parent offset far out of range",
             [](Message* m) {
                 m->editObject(kSecondName, [](FlatObject* o) { o->parentOffset = ~uint64_t{7}; });
             },
             BAD_VALUE, CodecRefusal::kParentSlot},
            {"misaligned parent offset",
             [](Message* m) {
                 m->editObject(kSecondName, [](FlatObject* o) { o->parentOffset = 12; });
             },
             BAD_VALUE, CodecRefusal::kParentSlot},
            {"two children at one parent offset",
             [](Message* m) {
                 m->editObject(kSecondName, [](FlatObject* o) { o->parentOffset = 0; });
             },
             BAD_VALUE, CodecRefusal::kSharedSlot},
            {"null buffer with a length",
             [](Message* m) {
                 // The sizes still add up without that buffer's bytes.
                 m->editObject(kSecondName, [](FlatObject* o) { o->pointer = 0; });
                 m->header.buffersSize -= 8;
                 m->body.resize(m->body.size() - 8);
             },
             BAD_VALUE, CodecRefusal::kNullBuffer},
            {"buffer longer than the buffers section",
             [](Message* m) {
                 m->editObject(kFirstName, [](FlatObject* o) { o->length = uint64_t{1} << 40; });
             },
             BAD_VALUE, CodecRefusal::kBufferLength},
            {"buffer lengths exceeding the announced size",
             [](Message* m) { m->editObject(kFirstName, [](FlatObject* o) { o->length = 9; }); },
             BAD_VALUE, CodecRefusal::kBufferLength},
            {"buffer lengths short of the announced size",
             [](Message* m) {
                 m->header.buffersSize += 8;
                 m->body.resize(m->body.size() + 8);
             },
             BAD_VALUE, CodecRefusal::kBuffersLeft},
            {"oversize", [](Message*) {}, FAILED_TRANSACTION, CodecRefusal::kNone, 128},
            {"fd count above the records' claim",
             [](Message* m) {
                 m->header.fdCount = 2;
                 m->fds.push_back(m->fds[0]);
             },
             BAD_VALUE, CodecRefusal::kFdsClaimed},
            {"fds missing", [](Message* m) { m->fds.clear(); }, BAD_VALUE, CodecRefusal::kFdCount},
            {"handle claiming too many fds",
             [](Message* m) { m->editObject(kHandle, [](FlatObject* o) { o->length = 1025; }); },
             BAD_VALUE, CodecRefusal::kHandleCounts},
            {"handle claiming too many ints",
             [](Message* m) { m->editObject(kHandle, [](FlatObject* o) { o->parent = 1025; }); },
             BAD_VALUE, CodecRefusal::kHandleCounts},
            {"handle ints running into the next data",
             [](Message* m) {
                 // Move the handle to the end of the data: its int no longer fits.
                 uint64_t last = alignUp8(m->header.dataSize) - sizeof(FlatObject);
                 FlatObject handle = m->object(kHandle);
                 m->setOffset(kHandle, last);
                 m->setObject(kHandle, handle);
             },
             BAD_VALUE, CodecRefusal::kHandleInts},
            {"null binder naming a node",
             [](Message* m) {
                 m->editObject(kBinder, [](FlatObject* o) { o->flags = kFlagNull; });
             },
             BAD_VALUE, CodecRefusal::kBinderFields},
            {"binder the resolver refuses",
             [](Message* m) { m->editObject(kBinder, [](FlatObject* o) { o->length = 999; }); },
             BAD_VALUE, CodecRefusal::kNone},
            {"binder of another owner",
             [](Message* m) { m->editObject(kBinder, [](FlatObject* o) { o->pointer = 8; }); },
             BAD_VALUE, CodecRefusal::kNone},
    };
    size_t fdsBefore = openFdCount();
    for (const HostileCase& c : cases) {
        Message message = valid;
        c.mutate(&message);
        Parcel out;
        ASSERT_EQ(OK, out.writeInt32(1));
        ParcelCodec::takeRefusal();  // from none
        EXPECT_EQ(c.expected, deliver(message, &transport, &out, c.sizeLimit)) << c.name;
        const CodecRefusal refusal = ParcelCodec::takeRefusal();
        EXPECT_EQ(c.refusal, refusal) << c.name << ": refused for " << describe(refusal);
        if (c.expected != OK) {
            EXPECT_EQ(0u, out.dataSize()) << c.name;
            EXPECT_EQ(0u, out.objectsCount()) << c.name;
        }
    }
    EXPECT_EQ(fdsBefore, openFdCount());
}

TEST_F(CodecTest, BindersNeedAResolverThatAnswersWithAnObject) {
    Message message = encodeMessage(parcel, &transport);
    Parcel out;
    EXPECT_EQ(BAD_VALUE, deliver(message, nullptr, &out));
    EXPECT_EQ(CodecRefusal::kNoResolver, ParcelCodec::takeRefusal());
    NullResolver nullResolver;
    EXPECT_EQ(BAD_VALUE, deliver(message, &nullResolver, &out));
    EXPECT_EQ(CodecRefusal::kNullBinder, ParcelCodec::takeRefusal());
    EXPECT_EQ(0u, out.dataSize());
}

// Random corruption of a valid message: decode and the reads that follow must
// stay within bounds whatever the bytes say (run under the sanitizers).
TEST_F(CodecTest, CorruptedMessagesNeverReachOutOfBounds) {
    Message valid = encodeMessage(parcel, &transport);
    std::vector<uint8_t> bytes(sizeof(valid.header));
    std::memcpy(bytes.data(), &valid.header, sizeof(valid.header));
    bytes.insert(bytes.end(), valid.body.begin(), valid.body.end());
    std::mt19937 random(1234);
    size_t decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> corrupted = bytes;
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            corrupted[random() % corrupted.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        std::vector<unique_fd> fds;
        fds.emplace_back(fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, 0));
        Parcel out;
        if (ParcelCodec::decodeBytes(corrupted.data(), corrupted.size(), std::move(fds), &transport,
                                     Parcel::kDefaultSizeLimit, &out) != OK) {
            continue;
        }
        ++decoded;
        int32_t i32;
        sp<IBinder> b;
        size_t h;
        const void* buffer;
        // A corrupted parcel may refuse any read: what counts is that no
        // read reaches outside the body.
        (void)out.readInt32(&i32);
        (void)out.readNullableStrongBinder(&b);
        if (out.readBuffer(sizeof(WireString), &h, &buffer) == OK) {
            const auto* vec = static_cast<const WireString*>(buffer);
            if (out.readEmbeddedBuffer(size_t{vec->size} * sizeof(WireString), &h, h, 0, &buffer) ==
                OK) {
                const auto* names = static_cast<const WireString*>(buffer);
                for (size_t i = 0; i < vec->size; ++i) {
                    if (out.readEmbeddedBuffer(size_t{names[i].size} + 1, &h, kNames,
                                               i * sizeof(WireString), &buffer) == OK) {
                        EXPECT_EQ(buffer, names[i].data);
                    }
                }
            }
        }
        const native_handle_t* readHandle;
        (void)out.readNullableNativeHandleNoDup(&readHandle);
        const char* s;
        size_t length;
        (void)out.readByteString(&s, &length);
    }
    EXPECT_GT(decoded, 0u);
}

// Received parcels handed from thread to thread and freed there, so that
// each thread takes blocks another allocated and gives them back to its own
// keeping, and every thread ends with blocks kept (freed with it: the
// address sanitizer's leak check sees any left). Each parcel must still
// read what was sent into it.
TEST(ParcelCodecTest, ParcelsFreedOnOtherThreadsKeepTheirContentAndTheirBlocks) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::mutex mutex;
    std::vector<std::unique_ptr<Parcel>> handedOver;
    std::vector<int> mismatches(kThreads, 0);
    auto run = [&](int self) {
        // Of two sizes, so that blocks of both go round.
        const std::string text(self % 2 == 0 ? 24 : 600, static_cast<char>('a' + self));
        for (int round = 0; round < kRounds; ++round) {
            Parcel sent;
            size_t handle;
            const int32_t tag = self * kRounds + round;
            if (sent.writeInt32(tag) != OK ||
                sent.writeBuffer(text.data(), text.size(), &handle) != OK) {
                ++mismatches[self];
                continue;
            }
            auto received = std::make_unique<Parcel>();
            if (ParcelCodec::loopback(sent, received.get(), nullptr, nullptr) != OK) {
                ++mismatches[self];
                continue;
            }
            std::unique_ptr<Parcel> other;
            {
                std::lock_guard<std::mutex> lock(mutex);
                handedOver.push_back(std::move(received));
                if (handedOver.size() > 2) {
                    other = std::move(handedOver.front());
                    handedOver.erase(handedOver.begin());
                }
            }
            if (other == nullptr) {
                continue;
            }
            int32_t otherTag = -1;
            const void* bytes = nullptr;
            if (other->readInt32(&otherTag) != OK || otherTag < 0 ||
                otherTag >= kThreads * kRounds) {
                ++mismatches[self];
                continue;
            }
            const int from = otherTag / kRounds;
            const std::string expected(from % 2 == 0 ? 24 : 600, static_cast<char>('a' + from));
            if (other->readBuffer(expected.size(), &handle, &bytes) != OK ||
                std::memcmp(bytes, expected.data(), expected.size()) != 0) {
                ++mismatches[self];
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(run, i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads, 0), mismatches);
    // The last ones go on this thread.
    for (const auto& parcel : handedOver) {
        int32_t tag = -1;
        EXPECT_EQ(OK, parcel->readInt32(&tag));
        EXPECT_LT(tag, kThreads * kRounds);
    }
}

// A listing of the kind a run of buffers serves: element buffers with a name
// each, 32 bytes apart.
struct ListingEntry {
    WireString name;
    uint64_t attributes[2];
};
static_assert(sizeof(ListingEntry) == 32, "ListingEntry layout");

struct Listing {
    explicit Listing(size_t count) : names(count), entries(count) {
        for (size_t i = 0; i < count; ++i) {
            names[i] = "entry-" + std::to_string(i);
            entries[i].name = {names[i].c_str(), static_cast<uint32_t>(names[i].size()), 0};
            entries[i].attributes[0] = i;
            entries[i].attributes[1] = ~i;
        }
    }
    std::vector<std::string> names;
    std::vector<ListingEntry> entries;
};

// How a case departs from a well-formed listing at entry `at`.
enum class Flaw {
    kNone,
    kNullName,        // no characters, length 0: a null buffer
    kNullWithLength,  // no characters but a length
    kScalarBetween,   // an int32 written before the name (reads: a run broken by data)
};

TEST(ParcelCodecTest, ARunOfBuffersWritesWhatTheSingleWritesWould) {
    const struct {
        const char* what;
        size_t entries;
        size_t count;  // buffers in the run
        size_t firstOffset;
        size_t stride;
        size_t parent;  // kParentIsElements for the element buffer
        bool scalarBefore;
        size_t sizeLimit;  // 0: the default
        Flaw flaw;
        size_t at;
    } kCases[] = {
            {"none", 4, 0, 0, 32, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"past the inline records", 20, 20, 0, 32, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"a long listing", 1000, 1000, 0, 32, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"a second slot in each entry", 20, 20, 8, 32, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"after data that is not 8-aligned", 20, 20, 0, 32, SIZE_MAX, true, 0, Flaw::kNone, 0},
            {"a null name", 20, 20, 0, 32, SIZE_MAX, false, 0, Flaw::kNullName, 3},
            {"characters missing", 20, 20, 0, 32, SIZE_MAX, false, 0, Flaw::kNullWithLength, 5},
            {"the size limit reached midway", 100, 100, 0, 32, SIZE_MAX, false, 4000, Flaw::kNone,
             0},
            {"slots past the parent's end", 20, 25, 0, 32, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"a stride that is not 8-aligned", 20, 20, 0, 12, SIZE_MAX, false, 0, Flaw::kNone, 0},
            {"a first slot that is not 8-aligned", 20, 20, 4, 32, SIZE_MAX, false, 0, Flaw::kNone,
             0},
            {"a stride past the slot's end", 20, 20, 0, SIZE_MAX / 8 * 8, SIZE_MAX, false, 0,
             Flaw::kNone, 0},
            {"a parent that does not exist", 20, 20, 0, 32, 9, false, 0, Flaw::kNone, 0},
            {"a parent that is no buffer", 20, 20, 0, 32, 1, false, 0, Flaw::kNone, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Listing listing(c.entries);
        auto bufferOf = [&](size_t i) {
            const std::string& name = listing.names[i % c.entries];
            Parcel::BufferRef buffer{name.c_str(), name.size() + 1};
            if (i == c.at && c.flaw == Flaw::kNullName) {
                buffer = {nullptr, 0};
            } else if (i == c.at && c.flaw == Flaw::kNullWithLength) {
                buffer.data = nullptr;
            }
            return buffer;
        };
        sp<IBinder> binder = new BHwBinder();
        auto write = [&](Parcel* p, bool asRun) -> status_t {
            if (c.sizeLimit != 0) {
                p->setSizeLimit(c.sizeLimit);
            }
            size_t elements;
            EXPECT_EQ(OK, p->writeInt32(1));
            EXPECT_EQ(OK, p->writeStrongBinder(binder));
            EXPECT_EQ(OK, p->writeBuffer(listing.entries.data(), c.entries * sizeof(ListingEntry),
                                         &elements));
            if (c.scalarBefore) {
                EXPECT_EQ(OK, p->writeInt32(2));
            }
            const size_t parent = c.parent == SIZE_MAX ? elements : c.parent;
            if (asRun) {
                return p->writeEmbeddedBuffers(c.count, parent, c.firstOffset, c.stride, bufferOf);
            }
            for (size_t i = 0; i < c.count; ++i) {
                const Parcel::BufferRef buffer = bufferOf(i);
                size_t handle;
                if (status_t err = p->writeEmbeddedBuffer(buffer.data, buffer.length, &handle,
                                                          parent, c.firstOffset + i * c.stride);
                    err != OK) {
                    return err;
                }
            }
            return OK;
        };
        FakeTransport transport;
        Parcel single;
        Parcel run;
        const status_t expected = write(&single, false);
        EXPECT_EQ(expected, write(&run, true));
        EXPECT_EQ(single.dataSize(), run.dataSize());
        EXPECT_EQ(single.objectsCount(), run.objectsCount());
        EXPECT_EQ(single.transactionSize(), run.transactionSize());
        // Whatever the parcel is left with, it keeps being written the same.
        EXPECT_EQ(single.writeInt32(3), run.writeInt32(3));
        const Message fromSingle = encodeMessage(single, &transport);
        const Message fromRun = encodeMessage(run, &transport);
        EXPECT_EQ(0, std::memcmp(&fromSingle.header, &fromRun.header, sizeof(fromRun.header)));
        EXPECT_EQ(fromSingle.body, fromRun.body);
    }
}

TEST(ParcelCodecTest, ARunOfBuffersReadsWhatTheSingleReadsWould) {
    constexpr size_t kEntries = 40;
    const struct {
        const char* what;
        size_t count;  // buffers the reader asks for
        size_t stride;
        bool parentIsElements;
        Flaw flaw;  // in the written listing, at `at`
        size_t at;
        size_t wrongLengthAt;  // the reader expects one byte more there
        size_t refusedAt;      // the caller's own check refuses that one
    } kCases[] = {
            {"every name", kEntries, 32, true, Flaw::kNone, 0, SIZE_MAX, SIZE_MAX},
            {"fewer than written", 10, 32, true, Flaw::kNone, 0, SIZE_MAX, SIZE_MAX},
            {"more than written", kEntries + 1, 32, true, Flaw::kNone, 0, SIZE_MAX, SIZE_MAX},
            {"a length that differs", kEntries, 32, true, Flaw::kNone, 0, 7, SIZE_MAX},
            {"refused by the caller", kEntries, 32, true, Flaw::kNone, 0, SIZE_MAX, 12},
            {"refused first", kEntries, 32, true, Flaw::kNone, 0, SIZE_MAX, 0},
            {"a null name", kEntries, 32, true, Flaw::kNullName, 9, SIZE_MAX, SIZE_MAX},
            {"data in the run", kEntries, 32, true, Flaw::kScalarBetween, 20, SIZE_MAX, SIZE_MAX},
            {"another stride", kEntries, 16, true, Flaw::kNone, 0, SIZE_MAX, SIZE_MAX},
            {"another parent", kEntries, 32, false, Flaw::kNone, 0, SIZE_MAX, SIZE_MAX},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Listing listing(kEntries);
        Parcel written;
        size_t top;
        size_t elements;
        WireString vector{reinterpret_cast<const char*>(listing.entries.data()), kEntries, 0};
        ASSERT_EQ(OK, written.writeBuffer(&vector, sizeof(vector), &top));
        ASSERT_EQ(OK,
                  written.writeEmbeddedBuffer(listing.entries.data(),
                                              kEntries * sizeof(ListingEntry), &elements, top, 0));
        for (size_t i = 0; i < kEntries; ++i) {
            const std::string& name = listing.names[i];
            size_t handle;
            if (i == c.at && c.flaw == Flaw::kScalarBetween) {
                ASSERT_EQ(OK, written.writeInt32(5));
            }
            const bool isNull = i == c.at && c.flaw == Flaw::kNullName;
            ASSERT_EQ(OK, written.writeEmbeddedBuffer(isNull ? nullptr : name.c_str(),
                                                      isNull ? 0 : name.size() + 1, &handle,
                                                      elements, i * sizeof(ListingEntry)));
        }
        ASSERT_EQ(OK, written.writeInt32(42));
        Parcel received;
        ASSERT_EQ(OK, deliver(encodeMessage(written, nullptr), nullptr, &received));

        for (const Parcel* parcel : {&written, &received}) {
            SCOPED_TRACE(parcel == &written ? "written" : "received");
            const size_t parent = c.parentIsElements ? elements : top;
            auto lengthOf = [&](size_t i) {
                const size_t length = i < kEntries ? listing.names[i].size() + 1 : 1;
                return i == c.wrongLengthAt ? length + 1 : length;
            };
            std::vector<size_t> accepted;
            auto accept = [&](size_t i, const void* buffer) -> status_t {
                accepted.push_back(i);
                if (i == c.refusedAt) {
                    return UNKNOWN_ERROR;
                }
                return std::strcmp(static_cast<const char*>(buffer), listing.names[i].c_str()) == 0
                               ? OK
                               : BAD_VALUE;
            };
            struct Outcome {
                status_t status;
                std::vector<size_t> accepted;
                size_t position;
                status_t next;
                int32_t value;
            };
            auto read = [&](bool asRun) {
                accepted.clear();
                parcel->setDataPosition(0);
                size_t handle;
                const void* buffer;
                EXPECT_EQ(OK, parcel->readBuffer(sizeof(vector), &handle, &buffer));
                EXPECT_EQ(OK, parcel->readEmbeddedBuffer(kEntries * sizeof(ListingEntry), &handle,
                                                         top, 0, &buffer));
                status_t err = OK;
                if (asRun) {
                    err = parcel->readEmbeddedBuffers(c.count, parent, 0, c.stride, lengthOf,
                                                      accept);
                } else {
                    for (size_t i = 0; err == OK && i < c.count; ++i) {
                        err = parcel->readEmbeddedBuffer(lengthOf(i), &handle, parent, i * c.stride,
                                                         &buffer);
                        if (err == OK) {
                            err = accept(i, buffer);
                        }
                    }
                }
                Outcome outcome{err, accepted, parcel->dataPosition(), OK, 0};
                // What follows reads the same too.
                outcome.next = parcel->readInt32(&outcome.value);
                return outcome;
            };
            const Outcome single = read(false);
            const Outcome run = read(true);
            EXPECT_EQ(single.status, run.status);
            EXPECT_EQ(single.accepted, run.accepted);
            EXPECT_EQ(single.position, run.position);
            EXPECT_EQ(single.next, run.next);
            EXPECT_EQ(single.value, run.value);
            if (std::string(c.what) == "every name") {
                EXPECT_EQ(OK, run.status);
                EXPECT_EQ(kEntries, run.accepted.size());
                EXPECT_EQ(42, run.value);
            }
        }
    }
}

TEST(ParcelCodecTest, AReceivedParcelRefusesARunOfBuffers) {
    Listing listing(3);
    Parcel written;
    size_t elements;
    ASSERT_EQ(OK, written.writeBuffer(listing.entries.data(), 3 * sizeof(ListingEntry), &elements));
    Parcel received;
    ASSERT_EQ(OK, deliver(encodeMessage(written, nullptr), nullptr, &received));
    EXPECT_EQ(INVALID_OPERATION,
              received.writeEmbeddedBuffers(3, elements, 0, sizeof(ListingEntry), [&](size_t i) {
                  return Parcel::BufferRef{listing.names[i].c_str(), listing.names[i].size() + 1};
              }));
    EXPECT_EQ(1u, received.objectsCount());
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

#include <fcntl.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "../hwbinder/ParcelCodec.h"

namespace android {
namespace hardware {
namespace {

uint32_t storedSize(const hidl_string& s) {
    uint32_t size;
    // Goes by the bytes rather than size(), so the place of the field is checked too: four bytes
    // starting at offset 8.
    std::memcpy(&size, reinterpret_cast<const uint8_t*>(&s) + 8, sizeof(size));
    return size;
}

bool fdIsOpen(int fd) {
    // Just EBADF counts as closed. errno is looked at after a failed call alone, since a success
    // need not reset it.
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(HidlStringTest, EmptyStringPointsAtAnEmptyCString) {
    hidl_string empty;
    ASSERT_NE(nullptr, empty.c_str());
    EXPECT_STREQ("", empty.c_str());
    EXPECT_EQ(0u, empty.size());
    EXPECT_TRUE(empty.empty());
    // The cast selects the C string constructor; a bare null pointer constant would not say which
    // overload is meant.
    hidl_string fromNull(static_cast<const char*>(nullptr));
    ASSERT_NE(nullptr, fromNull.c_str());
    EXPECT_TRUE(fromNull.empty());
    hidl_string cleared("text");
    cleared.clear();
    ASSERT_NE(nullptr, cleared.c_str());
    EXPECT_TRUE(cleared.empty());
}

TEST(HidlStringTest, LayoutHasThePointerAtZeroAndTheSizeAtEight) {
    hidl_string s("hello");
    EXPECT_EQ(0u, hidl_string::kOffsetOfBuffer);
    const char* stored;
    std::memcpy(&stored, &s, sizeof(stored));
    EXPECT_EQ(s.c_str(), stored);
    EXPECT_EQ(5u, storedSize(s));
}

// The objects are sent as they lie in memory: the three bytes after the
// ownership flag must not carry what the memory held before.
template <typename T, typename Make>
void expectZeroPadding(Make make) {
    alignas(T) uint8_t storage[sizeof(T)];
    std::memset(storage, 0xa5, sizeof(storage));
    // `make` must build the object in place in this storage, which was filled with a nonzero
    // pattern so that a byte left unwritten shows up.
    T* object = make(storage);
    // Pointer (8 bytes), size (4) and flag (1) take bytes 0 to 12, so the check covers bytes 13,
    // 14 and 15.
    for (size_t i = 13; i < sizeof(T); ++i) {
        EXPECT_EQ(0, storage[i]) << "byte " << i;
    }
    // An object made by placement new is not destroyed with its storage, so its destructor is
    // called by hand.
    object->~T();
}

TEST(HidlStringTest, PaddingIsZeroHoweverMade) {
    static_assert(sizeof(hidl_string) == 16 && sizeof(hidl_vec<uint8_t>) == 16, "layout");
    const hidl_string source("text");
    hidl_vec<uint8_t> vecSource{1, 2, 3};
    expectZeroPadding<hidl_string>([](void* at) { return new (at) hidl_string; });
    expectZeroPadding<hidl_string>([](void* at) { return new (at) hidl_string("chars"); });
    expectZeroPadding<hidl_string>([&](void* at) { return new (at) hidl_string(source); });
    expectZeroPadding<hidl_string>(
            [](void* at) { return new (at) hidl_string(hidl_string("moved")); });
    expectZeroPadding<hidl_vec<uint8_t>>([](void* at) { return new (at) hidl_vec<uint8_t>; });
    expectZeroPadding<hidl_vec<uint8_t>>(
            [&](void* at) { return new (at) hidl_vec<uint8_t>(vecSource); });
    expectZeroPadding<hidl_vec<uint8_t>>(
            [](void* at) { return new (at) hidl_vec<uint8_t>(hidl_vec<uint8_t>(4)); });
}

TEST(HidlStringTest, CopiesOwnTheirCharactersAndKeepEmbeddedNuls) {
    // The explicit length keeps all five characters; without it the string would end at the first
    // NUL.
    const std::string source("a\0b\0c", 5);
    hidl_string fromStd(source);
    hidl_string fromChars(source.data(), source.size());
    for (const hidl_string* s : {&fromStd, &fromChars}) {
        EXPECT_EQ(5u, s->size());
        EXPECT_NE(source.data(), s->c_str());
        EXPECT_EQ(0, std::memcmp(source.data(), s->c_str(), 5));
        // Index 5 lies just past the counted characters, where copyFrom puts its own NUL.
        EXPECT_EQ('\0', s->c_str()[5]);
        EXPECT_EQ(source, static_cast<std::string>(*s));
    }
    hidl_string copy(fromStd);
    EXPECT_NE(fromStd.c_str(), copy.c_str());
    EXPECT_EQ(fromStd, copy);
    hidl_string assigned;
    assigned = fromStd;
    EXPECT_EQ(fromStd, assigned);
    EXPECT_NE(fromStd.c_str(), assigned.c_str());
}

TEST(HidlStringTest, MovesHandOverTheCharacters) {
    hidl_string source("moved text");
    // Remembered so that the same address turning up in the target proves a handover instead of a
    // copy.
    const char* chars = source.c_str();
    hidl_string moved(std::move(source));
    EXPECT_EQ(chars, moved.c_str());
    EXPECT_TRUE(source.empty());  // NOLINT: checking the moved-from state
    EXPECT_NE(nullptr, source.c_str());
    hidl_string target("old");
    target = std::move(moved);
    EXPECT_EQ(chars, target.c_str());
    EXPECT_EQ("moved text", target);
}

TEST(HidlStringTest, AssigningFromItsOwnCharactersWorks) {
    hidl_string s("self");
    // The source is the very buffer being replaced. It works because copyFrom fills the new buffer
    // before it releases the old one.
    s = s.c_str();
    EXPECT_EQ("self", s);
    hidl_string& alias = s;
    // Same object through another name, so copy assignment returns at its self-check.
    s = alias;
    EXPECT_EQ("self", s);
}

TEST(HidlStringTest, ExternalStringsReferWithoutOwning) {
    static const char kChars[] = "external\0tail";
    {
        hidl_string s;
        // The first eight characters are "external" and the ninth is a NUL, so c_str() is still a
        // proper C string although the array goes on.
        s.setToExternal(kChars, 8);
        EXPECT_EQ(kChars, s.c_str());
        EXPECT_EQ(8u, s.size());
        hidl_string copy(s);
        // Copying a borrowed string allocates, so the copy no longer depends on the static array.
        EXPECT_NE(kChars, copy.c_str());
        EXPECT_EQ("external", copy);
        hidl_string moved(std::move(s));
        // Moving allocates nothing: the new string borrows the same static characters.
        EXPECT_EQ(kChars, moved.c_str());
    }  // Nothing freed here: the static characters are not owned.
    EXPECT_STREQ("external", kChars);
}

TEST(HidlStringTest, Comparisons) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
        bool less;
    } cases[] = {
            {"abc", "abc", true, false},
            {"abc", "abd", false, true},
            {"ab", "abc", false, true},
            {"abc", "ab", false, false},
            {"", "", true, false},
            {std::string("a\0b", 3), std::string("a\0c", 3), false, true},
            {std::string("a\0", 2), "a", false, false},
    };
    // In the last two cases the NUL counts as a character. "a\0b" and "a\0c" differ at the third
    // byte, and "a\0" has length 2, so it does not sort before "a".
    for (const Case& c : cases) {
        hidl_string a(c.a);
        hidl_string b(c.b);
        EXPECT_EQ(c.equal, a == b) << c.a << " vs " << c.b;
        EXPECT_EQ(!c.equal, a != b) << c.a << " vs " << c.b;
        EXPECT_EQ(c.less, a < b) << c.a << " vs " << c.b;
        EXPECT_EQ(c.equal, a == c.b) << c.a << " vs " << c.b;
        EXPECT_EQ(!c.equal, a != c.b) << c.a << " vs " << c.b;
    }
    hidl_string abc("abc");
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE("abc" == abc);
    EXPECT_TRUE(abc != "abd");
    EXPECT_TRUE("abd" != abc);
    EXPECT_FALSE(abc == static_cast<const char*>(nullptr));
}

// 2^32 is one more than the size field can hold. The size is checked before anything else, so the
// single character behind the pointer is not read past.
TEST(HidlStringDeathTest, SizesAbove32BitsAreFatal) {
    static const char kChar = 'x';
    EXPECT_DEATH(
            {
                hidl_string s;
                s.setToExternal(&kChar, size_t{1} << 32);
            },
            "hidl_string size overflow");
}

// Both ways of giving a vector its size must refuse 2^32 elements. The expected message is a
// regular expression, hence the escaped caret.
TEST(HidlVecDeathTest, SizesAbove32BitsAreFatal) {
    EXPECT_DEATH(
            {
                hidl_vec<uint8_t> v;
                v.resize(size_t{1} << 32);
            },
            "2\\^32");
    static uint8_t byte;
    EXPECT_DEATH(
            {
                hidl_vec<uint8_t> v;
                v.setToExternal(&byte, size_t{1} << 32);
            },
            "2\\^32");
}

class HidlHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        // Room for one descriptor and one plain integer: data[0] is the pipe's write end and
        // data[1] a number that clones must carry over.
        native = native_handle_create(1, 1);
        ASSERT_NE(nullptr, native);
        native->data[0] = fds[1];
        native->data[1] = 77;
    }
    void TearDown() override {
        // The handle holds fds[1], so this closes the write end; the read end is not part of it
        // and is closed separately.
        native_handle_close(native);
        native_handle_delete(native);
        close(fds[0]);
    }

    int fds[2] = {-1, -1};
    native_handle_t* native = nullptr;
};

TEST_F(HidlHandleTest, ReferringHandleNeverCloses) {
    {
        hidl_handle h(native);
        EXPECT_EQ(native, h.getNativeHandle());
        EXPECT_EQ(77, h->data[1]);
    }
    // The handle object went out of scope without owning `native`, so the write end must still be
    // open for TearDown to close.
    EXPECT_TRUE(fdIsOpen(fds[1]));
}

TEST_F(HidlHandleTest, CopyClonesAndTheCloneClosesItsDescriptors) {
    hidl_handle original(native);
    // Declared outside the block so that the descriptor's number can still be checked once the
    // copy is gone.
    int clonedFd;
    {
        hidl_handle copy(original);
        ASSERT_NE(nullptr, copy.getNativeHandle());
        EXPECT_NE(native, copy.getNativeHandle());
        clonedFd = copy->data[0];
        EXPECT_NE(fds[1], clonedFd);
        EXPECT_EQ(77, copy->data[1]);
        char byte = 'c';
        // The byte goes in through the cloned descriptor and comes out of the original pipe, so
        // the clone has a new number but refers to the same open pipe.
        ASSERT_EQ(1, write(clonedFd, &byte, 1));
        char got = 0;
        ASSERT_EQ(1, read(fds[0], &got, 1));
        EXPECT_EQ('c', got);
    }
    // The copy's destructor closed the clone; the original's descriptor, checked next, must have
    // survived that.
    EXPECT_FALSE(fdIsOpen(clonedFd));
    EXPECT_TRUE(fdIsOpen(fds[1]));

    hidl_handle assigned;
    assigned = original;
    EXPECT_NE(native, assigned.getNativeHandle());
    hidl_handle empty;
    hidl_handle emptyCopy(empty);
    EXPECT_EQ(nullptr, emptyCopy.getNativeHandle());
}

TEST_F(HidlHandleTest, MoveTransfersOwnership) {
    native_handle_t* clone = native_handle_clone(native);
    ASSERT_NE(nullptr, clone);
    int fd = clone->data[0];
    hidl_handle owner;
    // From here on the handle object answers for the clone, so the test must not close or delete
    // it itself.
    owner.setTo(clone, true);
    hidl_handle moved(std::move(owner));
    EXPECT_EQ(nullptr, owner.getNativeHandle());  // NOLINT: checking the moved-from state
    EXPECT_EQ(clone, moved.getNativeHandle());
    EXPECT_TRUE(fdIsOpen(fd));
    // Assigning null releases the owned clone, which closes its descriptor at once and not just at
    // destruction.
    moved = static_cast<const native_handle_t*>(nullptr);
    EXPECT_FALSE(fdIsOpen(fd));
}

// A struct of the kind generated code sends: a name string among scalars.
struct Entry {
    uint32_t id;
    hidl_string name;
};

[[nodiscard]] status_t writeEntries(const hidl_vec<Entry>& entries, Parcel* parcel) {
    size_t top;
    if (status_t err = parcel->writeBuffer(&entries, sizeof(entries), &top); err != OK) {
        return err;
    }
    size_t child;
    if (status_t err = writeEmbeddedToParcel(entries, parcel, top, 0, &child); err != OK) {
        return err;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        status_t err = writeEmbeddedToParcel(entries[i].name, parcel, child,
                                             i * sizeof(Entry) + offsetof(Entry, name));
        if (err != OK) {
            return err;
        }
    }
    return OK;
}

[[nodiscard]] status_t readEntries(const Parcel& parcel, const hidl_vec<Entry>** out) {
    size_t top;
    const void* buffer;
    if (status_t err = parcel.readBuffer(sizeof(hidl_vec<Entry>), &top, &buffer); err != OK) {
        return err;
    }
    const auto* entries = static_cast<const hidl_vec<Entry>*>(buffer);
    size_t child;
    if (status_t err = readEmbeddedFromParcel(*entries, parcel, top, 0, &child); err != OK) {
        return err;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
        status_t err = readEmbeddedFromParcel((*entries)[i].name, parcel, child,
                                              i * sizeof(Entry) + offsetof(Entry, name));
        if (err != OK) {
            return err;
        }
    }
    *out = entries;
    return OK;
}

TEST(HidlParcelTest, VectorOfNamedStructsIsUsableInPlaceAfterTheWire) {
    hidl_vec<Entry> entries(3);
    // The three names cover ordinary text, no characters, and a NUL in the middle; ten is the
    // length of the last with its NUL counted.
    const std::string names[] = {"alpha", "", std::string("nul\0inside", 10)};
    for (size_t i = 0; i < 3; ++i) {
        entries[i].id = static_cast<uint32_t>(i + 1);
        entries[i].name = names[i];
    }
    Parcel sent;
    ASSERT_EQ(OK, writeEntries(entries, &sent));
    // One object for the vector, one for its element array and three for the names. The empty name
    // counts too, since its NUL still makes a buffer of one byte.
    EXPECT_EQ(5u, sent.objectsCount());

    // Read back locally, and after a trip through the wire form.
    Parcel received;
    ASSERT_EQ(OK, details::ParcelCodec::loopback(sent, &received, nullptr, nullptr));
    for (const Parcel* parcel : {&sent, &received}) {
        const hidl_vec<Entry>* read;
        ASSERT_EQ(OK, readEntries(*parcel, &read));
        ASSERT_EQ(3u, read->size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(i + 1, (*read)[i].id);
            EXPECT_EQ(names[i], static_cast<std::string>((*read)[i].name));
            // Reads one past the counted characters in place, which is where the terminator must
            // have travelled to.
            EXPECT_EQ('\0', (*read)[i].name.c_str()[names[i].size()]);
        }
    }
    const hidl_vec<Entry>* read;
    // The loop above has read this parcel to its end, so reading again needs a rewind.
    received.setDataPosition(0);
    ASSERT_EQ(OK, readEntries(received, &read));
    // Differing addresses show that the values came from the parcel's memory and not from the
    // vector still alive in this test.
    EXPECT_NE(&entries, read);
    EXPECT_NE(entries.data(), read->data());
    // The copy has elements and characters of its own, so it would stay valid after the parcel is
    // gone.
    hidl_vec<Entry> copy = *read;
    EXPECT_EQ(names[2], static_cast<std::string>(copy[2].name));
}

// With no elements the loops over names do nothing; the vector and its empty array are still
// written and read.
TEST(HidlParcelTest, EmptyVectorTravelsAsANullBuffer) {
    hidl_vec<Entry> entries;
    Parcel sent;
    ASSERT_EQ(OK, writeEntries(entries, &sent));
    Parcel received;
    ASSERT_EQ(OK, details::ParcelCodec::loopback(sent, &received, nullptr, nullptr));
    const hidl_vec<Entry>* read;
    ASSERT_EQ(OK, readEntries(received, &read));
    EXPECT_EQ(0u, read->size());
    EXPECT_EQ(nullptr, read->data());
}

TEST(HidlParcelTest, StringWithoutItsNulIsRefused) {
    // Three characters are counted, so the terminator is looked for at index 3 and 'd' is found
    // there. The fourth element also keeps the writer, which sends size plus one bytes, inside the
    // array.
    static const char kChars[4] = {'a', 'b', 'c', 'd'};
    hidl_string unterminated;
    unterminated.setToExternal(kChars, 3);  // breaks the trailing-NUL rule on purpose
    Parcel sent;
    size_t top;
    ASSERT_EQ(OK, sent.writeBuffer(&unterminated, sizeof(unterminated), &top));
    // Writing succeeds because the writer does not look at the last byte; the refusal comes from
    // the reader.
    ASSERT_EQ(OK, writeEmbeddedToParcel(unterminated, &sent, top, 0));

    Parcel received;
    ASSERT_EQ(OK, details::ParcelCodec::loopback(sent, &received, nullptr, nullptr));
    for (const Parcel* parcel : {&sent, &received}) {
        const void* buffer;
        ASSERT_EQ(OK, parcel->readBuffer(sizeof(hidl_string), &top, &buffer));
        const auto* s = static_cast<const hidl_string*>(buffer);
        EXPECT_EQ(BAD_VALUE, readEmbeddedFromParcel(*s, *parcel, top, 0));
    }
}

// Two strings share one parent buffer, 16 bytes apart, and their characters follow as buffers of 6
// and 7 bytes with the NULs. Each of the three refused reads gets one detail wrong, so that detail
// must be what is caught.
TEST(HidlParcelTest, StringReadChecksLengthParentAndOffset) {
    hidl_string first("first");
    hidl_string second("second");
    hidl_string pair[2] = {first, second};
    Parcel sent;
    size_t top;
    ASSERT_EQ(OK, sent.writeBuffer(pair, sizeof(pair), &top));
    ASSERT_EQ(OK, writeEmbeddedToParcel(pair[0], &sent, top, 0));
    ASSERT_EQ(OK, writeEmbeddedToParcel(pair[1], &sent, top, sizeof(hidl_string)));
    Parcel received;
    ASSERT_EQ(OK, details::ParcelCodec::loopback(sent, &received, nullptr, nullptr));
    const void* buffer;
    ASSERT_EQ(OK, received.readBuffer(sizeof(pair), &top, &buffer));
    const auto* read = static_cast<const hidl_string*>(buffer);
    // The place just after the parent. Going back to it after each refused read makes the next one
    // face the first string's buffer again.
    size_t position = received.dataPosition();

    // Asks for the 7 bytes of "second" where the 6 of "first" come next.
    EXPECT_EQ(BAD_VALUE, readEmbeddedFromParcel(read[1], received, top, 0));  // length
    received.setDataPosition(position);
    // Length and offset are right here, but the handle is not that of the buffer holding the pair.
    EXPECT_EQ(BAD_VALUE, readEmbeddedFromParcel(read[0], received, top + 1, 0));  // parent
    received.setDataPosition(position);
    EXPECT_EQ(BAD_VALUE,
              readEmbeddedFromParcel(read[0], received, top, sizeof(hidl_string)));  // offset
    received.setDataPosition(position);
    // With length, parent and offset all right, both strings can be read in the order they were
    // written.
    ASSERT_EQ(OK, readEmbeddedFromParcel(read[0], received, top, 0));
    ASSERT_EQ(OK, readEmbeddedFromParcel(read[1], received, top, sizeof(hidl_string)));
    EXPECT_EQ("first", read[0]);
    EXPECT_EQ("second", read[1]);
}

}  // namespace
}  // namespace hardware
}  // namespace android

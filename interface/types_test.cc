#include <vendor/zelkor/hardware/nerix/1.0/types.h>

#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vendor::zelkor::hardware::nerix::V1_0 {
namespace {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;

IFileListResult listOf(const std::vector<std::string>& names) {
    IFileListResult result{};
    result.files.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        result.files[i].name = names[i];
    }
    return result;
}

// Writes `result` as a top-level 24-byte buffer and its embedded data.
[[nodiscard]] status_t writeTopLevel(Parcel* parcel, const IFileListResult& result) {
    size_t handle = 0;
    status_t err = parcel->writeBuffer(&result, sizeof(result), &handle);
    return err != OK ? err : writeEmbeddedToParcel(result, parcel, handle, 0);
}

[[nodiscard]] status_t readTopLevel(const Parcel& parcel, const IFileListResult** result) {
    size_t handle = 0;
    const void* buffer = nullptr;
    status_t err = parcel.readBuffer(sizeof(IFileListResult), &handle, &buffer);
    if (err != OK) {
        return err;
    }
    *result = static_cast<const IFileListResult*>(buffer);
    return readEmbeddedFromParcel(**result, parcel, handle, 0);
}

TEST(TypesTest, EmptyListIsOneEmbeddedBufferOfLengthZero) {
    Parcel parcel;
    const IFileListResult empty{};
    ASSERT_EQ(writeTopLevel(&parcel, empty), OK);
    // The structure and its array: an empty list still files a second buffer, found below at
    // offset 8, where `files` lies.
    EXPECT_EQ(parcel.objectsCount(), 2u);

    parcel.setDataPosition(0);
    size_t top = 0;
    size_t files = 0;
    const void* buffer = nullptr;
    ASSERT_EQ(parcel.readBuffer(sizeof(IFileListResult), &top, &buffer), OK);
    EXPECT_EQ(parcel.readNullableEmbeddedBuffer(0, &files, top, 8, &buffer), OK);

    parcel.setDataPosition(0);
    const IFileListResult* read = nullptr;
    ASSERT_EQ(readTopLevel(parcel, &read), OK);
    EXPECT_EQ(read->files.size(), 0u);
}

// Below the structure: the array of entries at offset 8, then each name as a
// child of the array at 32 x index, in index order.
TEST(TypesTest, ThreeEntriesMakeFourEmbeddedBuffersInOrder) {
    const std::vector<std::string> names = {"alpha", "", "gamma-entry"};
    IFileListResult list = listOf(names);
    Parcel parcel;
    ASSERT_EQ(writeTopLevel(&parcel, list), OK);
    // One structure, one array and three names. The empty name counts too, since its terminator
    // makes a buffer of 1 byte.
    EXPECT_EQ(parcel.objectsCount(), 5u);

    parcel.setDataPosition(0);
    size_t top = 0;
    size_t array = 0;
    const void* buffer = nullptr;
    ASSERT_EQ(parcel.readBuffer(sizeof(IFileListResult), &top, &buffer), OK);
    ASSERT_EQ(parcel.readEmbeddedBuffer(3 * sizeof(IFileInfo), &array, top, 8, &buffer), OK);
    // The address is that of the caller's own array: the parcel passes the buffer on rather than a
    // copy.
    EXPECT_EQ(buffer, list.files.data());
    std::vector<size_t> handles = {top, array};
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(k);
        size_t name = 0;
        // The length includes the terminator: "gamma-entry" at k = 2 takes 11 + 1 = 12 bytes,
        // filed at offset 64 of the array.
        ASSERT_EQ(parcel.readEmbeddedBuffer(names[k].size() + 1, &name, array, 32 * k, &buffer),
                  OK);
        EXPECT_STREQ(static_cast<const char*>(buffer), names[k].c_str());
        handles.push_back(name);
    }
    // Handles come in write order.
    for (size_t i = 1; i < handles.size(); ++i) {
        EXPECT_GT(handles[i], handles[i - 1]);
    }

    parcel.setDataPosition(0);
    const IFileListResult* read = nullptr;
    ASSERT_EQ(readTopLevel(parcel, &read), OK);
    ASSERT_EQ(read->files.size(), 3u);
    for (size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(std::string(read->files[k].name), names[k]);
    }
}

TEST(TypesTest, ReadResultDataIsAChildAtOffsetEight) {
    IReadResult result{};
    result.data = "file contents";
    Parcel parcel;
    size_t top = 0;
    ASSERT_EQ(parcel.writeBuffer(&result, sizeof(result), &top), OK);
    ASSERT_EQ(writeEmbeddedToParcel(result, &parcel, top, 0), OK);
    EXPECT_EQ(parcel.objectsCount(), 2u);

    parcel.setDataPosition(0);
    size_t handle = 0;
    size_t data = 0;
    const void* buffer = nullptr;
    ASSERT_EQ(parcel.readBuffer(sizeof(IReadResult), &handle, &buffer), OK);
    ASSERT_EQ(parcel.readEmbeddedBuffer(result.data.size() + 1, &data, handle, 8, &buffer), OK);
    EXPECT_STREQ(static_cast<const char*>(buffer), "file contents");

    parcel.setDataPosition(0);
    ASSERT_EQ(parcel.readBuffer(sizeof(IReadResult), &handle, &buffer), OK);
    const auto* read = static_cast<const IReadResult*>(buffer);
    EXPECT_EQ(readEmbeddedFromParcel(*read, parcel, handle, 0), OK);
    EXPECT_EQ(std::string(read->data), "file contents");
}

// An IFileInfo nested at an offset passes that offset on to its name.
TEST(TypesTest, FileInfoNameFollowsTheParentOffset) {
    IFileInfo infos[2] = {};
    infos[1].name = "second";
    Parcel parcel;
    size_t top = 0;
    ASSERT_EQ(parcel.writeBuffer(infos, sizeof(infos), &top), OK);
    // infos[0] is never written as an entry, so the only child lies at offset 32, and the reader
    // must be given that same offset.
    ASSERT_EQ(writeEmbeddedToParcel(infos[1], &parcel, top, sizeof(IFileInfo)), OK);

    parcel.setDataPosition(0);
    size_t handle = 0;
    const void* buffer = nullptr;
    ASSERT_EQ(parcel.readBuffer(sizeof(infos), &handle, &buffer), OK);
    EXPECT_EQ(readEmbeddedFromParcel(infos[1], parcel, handle, sizeof(IFileInfo)), OK);
}

// A write that fails on entry 1 leaves entry 2 unwritten: the limit lets a
// short name through but not entry 1's long one.
TEST(TypesTest, WriteStopsAtTheFirstFailingEntry) {
    const IFileListResult list = listOf({"a", std::string(1000, 'x'), "z"});

    // The probe measures sizes with the real layout: the structure, the array and entry 0, then
    // entry 2 in place of entry 1 to learn what one more short name costs.
    Parcel probe;
    size_t top = 0;
    size_t array = 0;
    ASSERT_EQ(probe.writeBuffer(&list, sizeof(list), &top), OK);
    ASSERT_EQ(probe.writeEmbeddedBuffer(list.files.data(), 3 * sizeof(IFileInfo), &array, top, 8),
              OK);
    ASSERT_EQ(writeEmbeddedToParcel(list.files[0], &probe, array, 0), OK);
    const size_t beforeEntry1 = probe.transactionSize();
    ASSERT_EQ(writeEmbeddedToParcel(list.files[2], &probe, array, 64), OK);
    const size_t shortNameCost = probe.transactionSize() - beforeEntry1;

    Parcel parcel;
    // Leaves room for one more short name. Entry 1 needs 1001 bytes and fails, while "z" would
    // still fit, so a loop that carried on would leave 4 objects instead of 3.
    parcel.setSizeLimit(beforeEntry1 + shortNameCost);
    const status_t err = writeTopLevel(&parcel, list);
    EXPECT_NE(err, OK);
    EXPECT_EQ(parcel.objectsCount(), 3u);
}

// Three entries whose third lies on an inaccessible page: any look at it
// ends the test with a fault.
class GuardedEntries {
  public:
    GuardedEntries() {
        mPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mMapping = mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                        0);
        // mmap reports failure as MAP_FAILED, not null; storing null gives ok() and the destructor
        // one value to test.
        if (mMapping == MAP_FAILED) {
            mMapping = nullptr;
            return;
        }
        char* base = static_cast<char*>(mMapping);
        // Places the entries so that the third begins exactly at the second page. With 4096-byte
        // pages and 32-byte entries, they start at 4032, 4064 and 4096.
        mEntries = reinterpret_cast<IFileInfo*>(base + mPage - 2 * sizeof(IFileInfo));
        new (&mEntries[0]) IFileInfo{};
        new (&mEntries[1]) IFileInfo{};
        mprotect(base + mPage, mPage, PROT_NONE);
    }
    ~GuardedEntries() {
        if (mMapping != nullptr) {
            // Objects made with placement new need explicit destructor calls, and these must
            // precede munmap because the names live in the mapping. The third entry was never
            // constructed, so it is left alone.
            mEntries[1].~IFileInfo();
            mEntries[0].~IFileInfo();
            munmap(mMapping, 2 * mPage);
        }
    }
    GuardedEntries(const GuardedEntries&) = delete;
    GuardedEntries& operator=(const GuardedEntries&) = delete;

    bool ok() const { return mMapping != nullptr; }
    IFileInfo* entries() const { return mEntries; }

  private:
    size_t mPage = 0;
    void* mMapping = nullptr;
    IFileInfo* mEntries = nullptr;
};

TEST(TypesTest, ReadStopsAtTheFirstFailingEntry) {
    GuardedEntries guarded;
    ASSERT_TRUE(guarded.ok());
    IFileInfo* entries = guarded.entries();
    entries[0].name = "first";
    entries[1].name = "second";
    IFileListResult list{};
    // Refers to the entries without copying them; a copy of three would read the protected page.
    list.files.setToExternal(entries, 3);

    // Entry 1's characters are filed under the wrong offset of the array.
    Parcel parcel;
    size_t top = 0;
    size_t array = 0;
    size_t child = 0;
    ASSERT_EQ(parcel.writeBuffer(&list, sizeof(list), &top), OK);
    ASSERT_EQ(parcel.writeEmbeddedBuffer(entries, 3 * sizeof(IFileInfo), &array, top, 8), OK);
    ASSERT_EQ(::android::hardware::writeEmbeddedToParcel(entries[0].name, &parcel, array, 0), OK);
    ASSERT_EQ(parcel.writeEmbeddedBuffer(entries[1].name.c_str(), entries[1].name.size() + 1,
                                         &child, array, 0),
              OK);

    parcel.setDataPosition(0);
    const IFileListResult* read = nullptr;
    // Entry 0 passes, and entry 1 finds no child at offset 32. Going on to entry 2 would fault on
    // the protected page.
    EXPECT_NE(readTopLevel(parcel, &read), OK);
}

// A vector that claims entries but carries no data is refused before any
// entry is read (reading one would fault on the null pointer).
TEST(TypesTest, CountWithoutDataIsRefused) {
    IFileListResult list{};
    list.files.setToExternal(nullptr, 3);
    Parcel parcel;
    size_t top = 0;
    size_t array = 0;
    ASSERT_EQ(parcel.writeBuffer(&list, sizeof(list), &top), OK);
    // If the parcel refuses a null pointer with a length, an empty buffer is filed instead. Either
    // way the structure still claims 3 entries, 96 bytes, with no data behind them.
    if (parcel.writeEmbeddedBuffer(nullptr, 3 * sizeof(IFileInfo), &array, top, 8) != OK) {
        ASSERT_EQ(parcel.writeEmbeddedBuffer(nullptr, 0, &array, top, 8), OK);
    }

    parcel.setDataPosition(0);
    const IFileListResult* read = nullptr;
    EXPECT_NE(readTopLevel(parcel, &read), OK);
}

// The entries must lie in the buffer the parcel checked, not elsewhere.
TEST(TypesTest, EntriesOutsideTheCheckedBufferAreRefused) {
    IFileListResult list = listOf({"one"});
    // Copying a hidl_vec allocates a new array, so the entries are equal but lie at another
    // address. The parcel gets this copy while the structure still points at the original, and the
    // reader's comparison of the two addresses yields BAD_VALUE.
    hidl_vec<IFileInfo> elsewhere = list.files;
    Parcel parcel;
    size_t top = 0;
    size_t array = 0;
    ASSERT_EQ(parcel.writeBuffer(&list, sizeof(list), &top), OK);
    ASSERT_EQ(parcel.writeEmbeddedBuffer(elsewhere.data(), sizeof(IFileInfo), &array, top, 8), OK);
    ASSERT_EQ(writeEmbeddedToParcel(elsewhere[0], &parcel, array, 0), OK);

    parcel.setDataPosition(0);
    const IFileListResult* read = nullptr;
    EXPECT_NE(readTopLevel(parcel, &read), OK);
}

}  // namespace
}  // namespace vendor::zelkor::hardware::nerix::V1_0

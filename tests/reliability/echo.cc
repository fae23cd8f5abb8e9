/*
 * Computes a reply by hashing the bytes of a call's arguments and cutting status, counts and data
 * out of the hash. The expected functions hold that derivation; the EchoNerix methods wait if
 * asked, call them and pass on the outcome, so both ends of a call can work out the same answer.
 * Nothing here is kept between calls, so concurrent calls need no lock.
 */
#include "echo.h"

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <thread>

namespace nerix::reliability {

namespace {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace hal = ::vendor::zelkor::hardware::nerix::V1_0;

// FNV-1a: the XOR comes before the multiplication, which wraps modulo 2^64. Reading bytes as
// unsigned char keeps values from 0x80 up from being sign-extended into the high bits.
uint64_t fnv(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Copies by length, so NUL bytes inside the string survive; expectedRead puts one in its data.
std::string text(const hidl_string& s) {
    return std::string(s.c_str(), s.size());
}

// Waits as long as an argument's "sleep:<ms>:" prefix asks.
void sleepIfAsked(std::initializer_list<const hidl_string*> args) {
    for (const hidl_string* arg : args) {
        const std::string value = text(*arg);
        if (value.rfind("sleep:", 0) == 0) {
            // Skips the 6 characters of "sleep:", and strtol stops at the next colon: "sleep:50:x"
            // waits 50 ms. Without digits it yields 0. The waits of several arguments add up.
            const long ms = std::strtol(value.c_str() + 6, nullptr, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
}

}  // namespace

Listing expectedListing(const std::string& path) {
    const uint64_t hash = fnv(path);
    Listing listing{static_cast<int32_t>(hash % 3) * -1, static_cast<uint32_t>(hash >> 32), {}};
    // Gives 0 to 4 entries. For a path of 2 bytes, entry 2 has size 4 + hash % 977 and mode
    // 0100002, a regular file.
    for (uint32_t i = 0; i < hash % 5; ++i) {
        listing.entries.push_back({path + "#" + std::to_string(i), path.size() * i + hash % 977,
                                   0100000 | i, static_cast<uint32_t>(hash) + i});
    }
    return listing;
}

int32_t expectedWrite(const std::string& arg1, const std::string& arg2, const std::string& arg3,
                      uint32_t arg4, uint8_t arg5) {
    // The NULs keep the argument boundaries in the hash input: "ab", "c" and "a", "bc" would
    // otherwise be the same bytes.
    const uint64_t hash = fnv(arg1 + '\0' + arg2 + '\0' + arg3);
    // Widening arg5 first keeps the shift unsigned: 0x80 becomes 0x80000000 instead of overflowing
    // an int.
    return static_cast<int32_t>(static_cast<uint32_t>(hash) ^ arg4 ^ (uint32_t{arg5} << 24));
}

Read expectedRead(const std::string& arg1, const std::string& arg2) {
    const uint64_t hash = fnv(arg1 + '\0' + arg2);
    // The status runs from 0 down to -6. The data holds the arguments in swapped order around a
    // NUL, so a reply cut at that NUL does not match.
    return {-static_cast<int32_t>(hash % 7), static_cast<uint32_t>(hash),
            arg2 + std::string(1, '\0') + arg1 + std::to_string(hash)};
}

int32_t expectedErase(const std::string& arg1, const std::string& arg2) {
    return static_cast<int32_t>(fnv(arg2 + ':' + arg1) >> 16);
}

bool matches(const hal::IFileListResult& result, const Listing& expected) {
    if (result.header.status != expected.status || result.header.reserved != expected.reserved ||
        result.files.size() != expected.entries.size()) {
        return false;
    }
    // The size check above keeps files[i] in range.
    for (size_t i = 0; i < expected.entries.size(); ++i) {
        const hal::IFileInfo& file = result.files[i];
        const Entry& entry = expected.entries[i];
        if (text(file.name) != entry.name || file.attributes.size != entry.size ||
            file.attributes.mode != entry.mode || file.attributes.mtime != entry.mtime) {
            return false;
        }
    }
    return true;
}

bool matches(const hal::IReadResult& result, const Read& expected) {
    return result.header.status == expected.status && result.header.reserved == expected.reserved &&
           text(result.data) == expected.data;
}

Return<void> EchoNerix::DirListFiles(const hidl_string& path, DirListFiles_cb _hidl_cb) {
    sleepIfAsked({&path});
    const Listing listing = expectedListing(text(path));
    hal::IFileListResult result{};
    result.header.status = listing.status;
    result.header.reserved = listing.reserved;
    result.files.resize(listing.entries.size());
    for (size_t i = 0; i < listing.entries.size(); ++i) {
        const Entry& entry = listing.entries[i];
        result.files[i].name = entry.name;
        result.files[i].attributes = {entry.size, entry.mode, entry.mtime};
    }
    _hidl_cb(result);
    return Void();
}

Return<int32_t> EchoNerix::NerixWriteFile(const hidl_string& arg1, const hidl_string& arg2,
                                          const hidl_string& arg3, uint32_t arg4, uint8_t arg5) {
    sleepIfAsked({&arg1, &arg2, &arg3});
    return expectedWrite(text(arg1), text(arg2), text(arg3), arg4, arg5);
}

Return<void> EchoNerix::NerixReadFile(const hidl_string& arg1, const hidl_string& arg2,
                                      NerixReadFile_cb _hidl_cb) {
    sleepIfAsked({&arg1, &arg2});
    const Read read = expectedRead(text(arg1), text(arg2));
    hal::IReadResult result{};
    result.header.status = read.status;
    result.header.reserved = read.reserved;
    result.data = read.data;
    _hidl_cb(result);
    return Void();
}

Return<int32_t> EchoNerix::EraseFileOrDirectory(const hidl_string& arg1, const hidl_string& arg2) {
    sleepIfAsked({&arg1, &arg2});
    return expectedErase(text(arg1), text(arg2));
}

}  // namespace nerix::reliability

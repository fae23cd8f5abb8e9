// Reading capture files: every record of a whole file, and for a file cut or
// spoiled anywhere, the records before the damage and an error naming where
// it is.
#include "capture.h"

#include <gtest/gtest.h>
#include <hwbinder/Capture.h>

#include <cstring>
#include <string>
#include <vector>

namespace nerix::tools {
namespace {

using ::android::hardware::captureBlock;
using ::android::hardware::captureEndBlock;
using ::android::hardware::captureFileHeader;

void put32(std::string* out, uint32_t value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}
void put64(std::string* out, uint64_t value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A call record of `code` from `pid` with no parcels in it.
std::string callRecord(uint32_t code, int32_t pid) {
    std::string record;
    record += char(::android::hardware::kCaptureVersion);
    record += char(::android::hardware::kRecordCall);
    record.append(2, '\0');
    put64(&record, 11);  // monotonic
    put64(&record, 22);  // wall
    put64(&record, 33);  // duration
    put32(&record, uint32_t(pid));
    put32(&record, 1000);  // uid
    put32(&record, code);
    put32(&record, 0);  // flags
    put32(&record, 0);  // status
    put32(&record, 3);  // token
    record += "abc";
    record += '\0';
    for (int parcel = 0; parcel < 2; ++parcel) {
        put32(&record, 0);  // size
        put32(&record, 0);  // objects
    }
    return record;
}

struct Read {
    std::vector<CaptureRecord> records;
    std::string error;
};

Read readAll(const std::string& bytes) {
    Read read;
    read.error = readCaptureFile(
            bytes, [&](const CaptureRecord& record) { read.records.push_back(record); });
    return read;
}

class CaptureFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file = captureFileHeader();
        for (int i = 0; i < 3; ++i) {
            blockStarts.push_back(file.size());
            file += captureBlock(callRecord(uint32_t(i + 1), 100 + i), 1000);
        }
        blockStarts.push_back(file.size());
        file += captureEndBlock({3, 0});
    }
    std::string file;
    std::vector<size_t> blockStarts;
};

TEST_F(CaptureFileTest, AWholeFileGivesEveryRecordInOrder) {
    const Read read = readAll(file);
    EXPECT_EQ(read.error, "");
    ASSERT_EQ(read.records.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read.records[i].kind, ::android::hardware::kRecordCall);
        EXPECT_EQ(read.records[i].code, uint32_t(i + 1));
        EXPECT_EQ(read.records[i].pid, 100 + i);
        EXPECT_EQ(read.records[i].uid, 1000u);
        EXPECT_EQ(read.records[i].durationNs, 33u);
        EXPECT_EQ(read.records[i].token, "abc");
        EXPECT_EQ(read.records[i].offset, blockStarts[i]);
    }
    EXPECT_EQ(read.records[3].kind, ::android::hardware::kRecordEnd);
    EXPECT_EQ(read.records[3].count, 3u);
}

TEST_F(CaptureFileTest, AFileCutAnywhereGivesTheRecordsBeforeTheCutAndWhereItIs) {
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Read read = readAll(file.substr(0, cut));
        ASSERT_NE(read.error, "");
        // Every block wholly before the cut was read.
        size_t whole = 0;
        for (size_t i = 0; i < 3; ++i) {
            whole += blockStarts[i + 1] <= cut ? 1 : 0;
        }
        EXPECT_EQ(read.records.size(), whole);
        // The place named is the start of the block the cut is in.
        size_t start = 0;
        for (size_t at : blockStarts) {
            if (at <= cut && cut != 0) {
                start = at;
            }
        }
        if (cut >= blockStarts[0]) {
            EXPECT_NE(read.error.find("at byte offset " + std::to_string(start)), std::string::npos)
                    << read.error;
        }
    }
}

TEST_F(CaptureFileTest, SpoiledBytesAreNamedWithTheirBlocksOffset) {
    const size_t second = blockStarts[1];
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
        const char* error;
    } cases[] = {
            {"NotPcapng", 0, 0x12345678, "not a pcapng file"},
            {"BigEndianSection", 8, 0x4D3C2B1A, "not little-endian"},
            {"OtherLinkType", blockStarts[0] - 32 + 8, 1, "not a nerix capture"},
            {"HostileLength", second + 4, 0xfffffff0, "with only"},
            {"OddLength", second + 4, 13, "impossible length"},
            {"ClosingLengthDiffers", blockStarts[2] - 4, 8, "closing length"},
            {"CapturedLengthPastTheBlock", second + 20, 0x7fffffff, "packet block cut short"},
            {"UnknownVersion", second + 28, 9, "version 9"},
            {"UnknownKind", second + 28, 1 | (7 << 8), "unknown kind 7"},
            {"HostileTokenLength", second + 28 + 48, 0xfffffff0, "call record cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string spoiled = file;
        std::memcpy(&spoiled[c.at], &c.value, sizeof(c.value));
        const Read read = readAll(spoiled);
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
        if (c.at >= second && c.at < blockStarts[2]) {
            EXPECT_EQ(read.records.size(), 1u);
            EXPECT_NE(read.error.find("at byte offset " + std::to_string(second)),
                      std::string::npos)
                    << read.error;
        }
    }
}

TEST_F(CaptureFileTest, ARecordThatIsNotACallIsDescribedAsWhatItIs) {
    std::string dropped;
    dropped += char(::android::hardware::kCaptureVersion);
    dropped += char(::android::hardware::kRecordDropped);
    dropped.append(2, '\0');
    put64(&dropped, 1);
    put64(&dropped, 2);
    put64(&dropped, 7);
    const Read read =
            readAll(captureFileHeader() + captureBlock(dropped, 2) + captureEndBlock({0, 7}));
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_NE(describeRecord(read.records[0], false).find("7 records dropped here"),
              std::string::npos);
    EXPECT_NE(describeRecord(read.records[0], true).find("\"dropped\":7"), std::string::npos);
    EXPECT_NE(describeRecord(read.records[1], true).find("\"captured\":0,\"dropped\":7"),
              std::string::npos);
}

TEST(CaptureRecordTest, AnUnknownCodeOrAMalformedRequestIsShownRawWithWhatIsWrong) {
    CaptureRecord record;
    record.kind = ::android::hardware::kRecordCall;
    record.code = 77;
    record.request = std::string("\x01\x02\x03", 3);
    const std::string text = describeRecord(record, false);
    EXPECT_NE(text.find("code 77()"), std::string::npos) << text;
    EXPECT_NE(text.find("the request is malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("request 3 bytes AQID"), std::string::npos) << text;
    record.code = 1;  // DirListFiles
    EXPECT_NE(describeRecord(record, true).find("\"malformed\":\"the request is malformed"),
              std::string::npos);
}

}  // namespace
}  // namespace nerix::tools

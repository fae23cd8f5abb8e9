// MessageReader takes messages off a stream whatever way the kernel glues
// them, and gives each one exactly its own bytes and descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/IBinder.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "WireMessage.h"
#include "socket.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using android::base::unique_fd;

// One TRANSACTION: `dataSize` bytes of data, carrying `fds` descriptors.
struct Shape {
    uint32_t dataSize;
    uint32_t fds;
};

WireMessageHeader headerFor(const Shape& shape, uint32_t seq) {
    WireMessageHeader header = makeHeader(kMessageTransaction);
    header.seq = seq;
    header.parcel.dataSize = shape.dataSize;
    if (shape.fds > 0) {
        header.parcel.objectCount = 1;  // the record that would own them
        header.parcel.fdCount = shape.fds;
    }
    return header;
}

// The body of message `seq`: bytes that tell which message they belong to.
std::vector<uint8_t> bodyFor(const WireMessageHeader& header) {
    std::vector<uint8_t> body(ParcelCodec::bodySize(header.parcel));
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(header.seq * 31 + i);
    }
    return body;
}

class MessageReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketPair(&mSender, &mReceiver), OK);
        ASSERT_EQ(prepareConnection(mReceiver.get()), OK);
        ASSERT_EQ(pipe2(mPipe, O_CLOEXEC), 0);
    }
    void TearDown() override {
        close(mPipe[0]);
        close(mPipe[1]);
    }

    // Sends message `seq` of `shape` in one sendmsg, as the transport does.
    void send(const Shape& shape, uint32_t seq) {
        WireMessageHeader header = headerFor(shape, seq);
        std::vector<uint8_t> body = bodyFor(header);
        iovec iov[2] = {{&header, sizeof(header)}, {body.data(), body.size()}};
        std::vector<int> fds(shape.fds, mPipe[0]);
        ASSERT_EQ(sendAll(mSender.get(), iov, body.empty() ? 1 : 2, fds.data(), fds.size()), OK);
    }

    // Sends message `seq` of `shape` in sendmsg calls of `piece` bytes, the
    // descriptors with the first, and after each takes what a non-blocking
    // reader makes of what came into *got.
    void sendInPieces(const Shape& shape, uint32_t seq, size_t piece,
                      std::vector<ReceivedMessage>* got) {
        WireMessageHeader header = headerFor(shape, seq);
        std::vector<uint8_t> bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::vector<uint8_t> body = bodyFor(header);
        bytes.insert(bytes.end(), body.begin(), body.end());
        std::vector<int> fds(shape.fds, mPipe[0]);
        for (size_t at = 0; at < bytes.size(); at += piece) {
            iovec iov{bytes.data() + at, std::min(piece, bytes.size() - at)};
            ASSERT_EQ(sendAll(mSender.get(), &iov, 1, at == 0 ? fds.data() : nullptr,
                              at == 0 ? fds.size() : 0),
                      OK);
            for (;;) {
                ReceivedMessage message;
                const status_t err = mReader.readAvailable(mReceiver.get(), &message);
                if (err == WOULD_BLOCK) {
                    break;
                }
                ASSERT_EQ(err, OK);
                got->push_back(std::move(message));
            }
        }
    }

    void expectMessage(const Shape& shape, uint32_t seq) {
        ReceivedMessage message;
        ASSERT_EQ(mReader.read(mReceiver.get(), FirstByteWait::kBounded, &message), OK);
        expectMessage(shape, seq, message);
    }

    void expectMessage(const Shape& shape, uint32_t seq, const ReceivedMessage& message) {
        const WireMessageHeader expected = headerFor(shape, seq);
        EXPECT_EQ(message.header.seq, seq);
        EXPECT_EQ(message.header.parcel.dataSize, shape.dataSize);
        const std::vector<uint8_t> body = bodyFor(expected);
        ASSERT_EQ(message.body.size(), body.size());
        EXPECT_TRUE(body.empty() || std::memcmp(message.body.data(), body.data(), body.size()) == 0)
                << "message " << seq << " has another message's bytes";
        ASSERT_EQ(message.fds.size(), shape.fds) << "message " << seq;
        struct stat st {};
        for (const unique_fd& fd : message.fds) {
            EXPECT_EQ(fstat(fd.get(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }

    unique_fd mSender;
    unique_fd mReceiver;
    int mPipe[2] = {-1, -1};
    MessageReader mReader;
};

constexpr uint32_t kLarge = 3 * MessageReader::kReadAhead + 5;
// The body of this one ends one byte past the read-ahead with its header.
constexpr uint32_t kJustOver = MessageReader::kReadAhead - sizeof(WireMessageHeader) + 1;

struct Stream {
    const char* name;
    std::vector<Shape> messages;
};

void PrintTo(const Stream& stream, std::ostream* os) {
    *os << stream.name;
}

class MessageReaderStreamTest : public MessageReaderTest,
                                public ::testing::WithParamInterface<Stream> {};

// Every message is on the stream before the first read, so reads take
// several of them at once.
TEST_P(MessageReaderStreamTest, EveryMessageGetsItsOwnBytesAndDescriptors) {
    const std::vector<Shape>& messages = GetParam().messages;
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(send(messages[i], static_cast<uint32_t>(i + 1)));
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(expectMessage(messages[i], static_cast<uint32_t>(i + 1)));
    }
    EXPECT_EQ(mReader.buffered(), 0u);
}

// The same read into one message again and again, as a caller that tries
// again after a failure does: each message has nothing of the one before.
TEST_P(MessageReaderStreamTest, AMessageReadOverAnotherHasOnlyItsOwn) {
    const std::vector<Shape>& messages = GetParam().messages;
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(send(messages[i], static_cast<uint32_t>(i + 1)));
    }
    ReceivedMessage message;
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(mReader.read(mReceiver.get(), FirstByteWait::kBounded, &message), OK);
        ASSERT_NO_FATAL_FAILURE(expectMessage(messages[i], static_cast<uint32_t>(i + 1), message));
    }
}

// A connection that is never waited on gets its messages in whatever pieces
// they come, each whole once its last byte is there and not before.
TEST_P(MessageReaderStreamTest, MessagesThatComeInPiecesAreTakenAsTheyCome) {
    ASSERT_EQ(fcntl(mReceiver.get(), F_SETFL, O_NONBLOCK), 0);
    const std::vector<Shape>& messages = GetParam().messages;
    for (size_t piece : {size_t{1}, size_t{7}, sizeof(WireMessageHeader), size_t{5000}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        std::vector<ReceivedMessage> got;
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(
                    sendInPieces(messages[i], static_cast<uint32_t>(i + 1), piece, &got));
            ASSERT_EQ(got.size(), i + 1) << "message " << i + 1 << " is not whole yet";
            ASSERT_FALSE(mReader.midMessage());
        }
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_NO_FATAL_FAILURE(
                    expectMessage(messages[i], static_cast<uint32_t>(i + 1), got[i]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
        Streams, MessageReaderStreamTest,
        ::testing::Values(Stream{"SmallOnes", {{0, 0}, {20, 0}, {464, 0}, {0, 0}}},
                          Stream{"DescriptorsAfterAPlainMessage", {{20, 0}, {48, 2}, {20, 0}}},
                          Stream{"DescriptorsFirst", {{48, 3}, {20, 0}, {0, 0}}},
                          Stream{"DescriptorsTwiceInARow", {{48, 1}, {48, 2}, {48, 1}}},
                          Stream{"LargeBodiesAmongSmallOnes",
                                 {{20, 0}, {kLarge, 0}, {48, 1}, {kLarge, 2}, {20, 0}}},
                          Stream{"BodyJustOverTheReadAhead", {{kJustOver, 0}, {kJustOver, 1}}}),
        [](const ::testing::TestParamInfo<Stream>& info) { return std::string(info.param.name); });

TEST_F(MessageReaderTest, DescriptorsSentInTheMiddleOfAMessageAreRefused) {
    const Shape shape{64, 0};
    WireMessageHeader header = headerFor(shape, 1);
    std::vector<uint8_t> body = bodyFor(header);
    iovec first[2] = {{&header, sizeof(header)}, {body.data(), 8}};
    ASSERT_EQ(sendAll(mSender.get(), first, 2, nullptr, 0), OK);
    // Most often the reader has taken the first part by then, and the
    // descriptors come in a read of their own.
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        iovec iov{body.data() + 8, body.size() - 8};
        EXPECT_EQ(sendAll(mSender.get(), &iov, 1, &mPipe[0], 1), OK);
    });
    ReceivedMessage message;
    EXPECT_EQ(mReader.read(mReceiver.get(), FirstByteWait::kBounded, &message), BAD_VALUE);
    rest.join();
}

TEST_F(MessageReaderTest, MessageClaimingDescriptorsThatDidNotComeIsRefused) {
    WireMessageHeader header = headerFor({48, 1}, 1);
    std::vector<uint8_t> body = bodyFor(header);
    iovec iov[2] = {{&header, sizeof(header)}, {body.data(), body.size()}};
    ASSERT_EQ(sendAll(mSender.get(), iov, 2, nullptr, 0), OK);
    ReceivedMessage message;
    EXPECT_EQ(mReader.read(mReceiver.get(), FirstByteWait::kBounded, &message), BAD_VALUE);
}

TEST_F(MessageReaderTest, PeerEndAfterTheLastMessageIsDeadObject) {
    ASSERT_NO_FATAL_FAILURE(send({20, 0}, 1));
    mSender.reset();
    ASSERT_NO_FATAL_FAILURE(expectMessage({20, 0}, 1));
    ReceivedMessage message;
    EXPECT_EQ(mReader.read(mReceiver.get(), FirstByteWait::kBounded, &message), DEAD_OBJECT);
}

// An outgoing message is exactly its header and its pieces in order, however
// they are laid out for sendmsg: a small one as one piece, a larger one with
// its large pieces sent from where they are.
TEST(OutgoingMessageTest, CarriesTheHeaderAndEveryPieceInOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // lengths
        size_t iovecs;               // what sendmsg gets
    };
    std::vector<size_t> everyShortLength;
    for (size_t length = 0; length <= 40; ++length) {
        everyShortLength.push_back(length);
    }
    const Case cases[] = {
            {"every short length", everyShortLength, 1},
            {"a body that fills the staging", {2000, 7, 2033}, 1},
            {"one byte too many to stage whole", {2000, 7, 2034}, 4},
            {"small pieces around a large one", {20, 4, 5000, 3, 16}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> pieces;
        EncodedParcel parcel;
        std::vector<uint8_t> expected(sizeof(WireMessageHeader));
        WireMessageHeader header = makeHeader(kMessageTransaction);
        header.seq = 7;
        std::memcpy(expected.data(), &header, sizeof(header));
        for (size_t length : c.pieces) {
            std::vector<uint8_t> bytes(length);
            for (size_t i = 0; i < length; ++i) {
                bytes[i] = static_cast<uint8_t>(pieces.size() * 37 + i + 1);
            }
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            pieces.push_back(std::move(bytes));
        }
        for (std::vector<uint8_t>& bytes : pieces) {
            parcel.body.push_back({bytes.data(), bytes.size()});
        }
        const OutgoingMessage message(header, &parcel);
        EXPECT_EQ(message.iovCount(), c.iovecs);
        std::vector<uint8_t> sent;
        for (size_t i = 0; i < message.iovCount(); ++i) {
            const auto* bytes = static_cast<const uint8_t*>(message.iov()[i].iov_base);
            sent.insert(sent.end(), bytes, bytes + message.iov()[i].iov_len);
        }
        EXPECT_EQ(message.size(), expected.size());
        EXPECT_EQ(sent, expected);
    }
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android

// The test receiver's framings and records: command packets, data packets read from a socket,
// HID and image records.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "CommandFraming.h"
#include "DataFraming.h"
#include "DataRecords.h"
#include "HexBytes.h"
#include "Result.h"
#include "Socket.h"

using TSL::Test::FromHex;
using TSL::Test::ToHex;

namespace {

// The packet is a 2-byte length, a 2-byte checksum and then the text. Both header words go out
// high byte first, so length 2 shows as 00 02.
TEST(ReceiverCommandFraming, ShortHeaderCarriesLengthAndSeededChecksum) {
    // "{}" = 0x7B7D; seed = the first header word 0x0002; ~(0x7B7D + 0x0002) = 0x8480.
    EXPECT_EQ(ToHex(rcv::EncodeCommandPacket("{}", {})), "000284807b7d");
}

// The header grows to 8 bytes here, giving 8 + 2 + 300 = 310 in all. 0x40 in the first byte marks
// the long form, the text length 2 stays in byte 1, and 300 = 0x00012C fills bytes 3 to 5 as a
// 24-bit big-endian number.
TEST(ReceiverCommandFraming, LongHeaderCarriesBinaryLengthOutsideTheChecksum) {
    rcv::Bytes bin(300, 0xEE);
    rcv::Bytes p = rcv::EncodeCommandPacket("{}", bin);
    ASSERT_EQ(p.size(), 8u + 2 + 300);
    EXPECT_EQ(p[0], 0x40);
    EXPECT_EQ(p[1], 0x02);
    EXPECT_EQ(ToHex(p.data() + 3, 3), "00012c");
    rcv::CommandPacketParser parser;
    std::vector<rcv::CommandPacket> out;
    ASSERT_EQ(parser.feed(p.data(), p.size(), out), rcv::kOk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].longHeader);
    EXPECT_EQ(out[0].binary, bin);
}

class ReceiverCommandSplits : public testing::TestWithParam<size_t> {};

// Split points inside the first header, at its end, inside the text, between packets, in the second header.
INSTANTIATE_TEST_SUITE_P(Points, ReceiverCommandSplits, testing::Values(1, 3, 4, 7, 17, 18, 20));

// Each text is 14 bytes, so a packet is 4 + 14 = 18 and the stream 36. A split at 17 leaves the
// first packet one byte short, 18 falls exactly between the two, and 20 hands over half of the
// second header. An empty pending() at the end shows that no byte was left behind.
TEST_P(ReceiverCommandSplits, DeliversEachPacketOnceWhateverTheSplit) {
    rcv::Bytes stream = rcv::EncodeCommandPacket("{\"METHOD\":\"A\"}", {});
    rcv::Bytes second = rcv::EncodeCommandPacket("{\"METHOD\":\"B\"}", {});
    stream.insert(stream.end(), second.begin(), second.end());
    rcv::CommandPacketParser parser;
    std::vector<rcv::CommandPacket> out;
    const size_t at = GetParam();
    ASSERT_EQ(parser.feed(stream.data(), at, out), rcv::kOk);
    // Both feeds share one vector, so the parser has to append to it. With a split at 18, clearing
    // it would lose packet A.
    ASSERT_EQ(parser.feed(stream.data() + at, stream.size() - at, out), rcv::kOk);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "{\"METHOD\":\"A\"}");
    EXPECT_EQ(out[1].text, "{\"METHOD\":\"B\"}");
    EXPECT_EQ(parser.pending(), 0u);
}

TEST(ReceiverCommandFraming, CorruptTextStopsTheParserForGood) {
    rcv::Bytes p = rcv::EncodeCommandPacket("{\"METHOD\":\"A\"}", {});
    // Offset 6 is the third text byte, after the 4-byte header, so 'M' becomes 'L'. The header
    // stays intact and the length still reads 14, which leaves the checksum as the reason for the
    // refusal.
    p[6] ^= 1;
    rcv::CommandPacketParser parser;
    std::vector<rcv::CommandPacket> out;
    EXPECT_EQ(parser.feed(p.data(), p.size(), out), rcv::kInvalid);
    EXPECT_TRUE(out.empty());
    rcv::Bytes good = rcv::EncodeCommandPacket("{}", {});
    // The parser keeps its failed state, so even a well-formed packet is turned down. A connection
    // that goes on after such an error needs a new parser.
    EXPECT_EQ(parser.feed(good.data(), good.size(), out), rcv::kInvalid);
}

// The flags sit in the top two bits of the first header word: 2 << 14 = 0x8000, hence the first
// byte 0x80. The long header is marked by the lower of these bits, 0x40, which is clear here.
TEST(ReceiverCommandFraming, FlagBit15AloneIsAShortHeader) {
    rcv::CommandPacketOptions o;
    o.flags = 2;  // first byte 0x80
    rcv::Bytes p = rcv::EncodeCommandPacket("{}", {}, o);
    EXPECT_EQ(p[0], 0x80);
    rcv::CommandPacketParser parser;
    std::vector<rcv::CommandPacket> out;
    ASSERT_EQ(parser.feed(p.data(), p.size(), out), rcv::kOk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].longHeader);
    EXPECT_EQ(out[0].flags, 2);
}

// Just the 4 header bytes are fed. The announced length of 101 against a limit of 100 must be
// enough to refuse, before any text is waited for or stored.
TEST(ReceiverCommandFraming, RefusesTextLongerThanItsLimit) {
    rcv::CommandPacketParser parser(100);
    std::vector<rcv::CommandPacket> out;
    rcv::Bytes p = rcv::EncodeCommandPacket(std::string(101, ' '), {});
    EXPECT_EQ(parser.feed(p.data(), 4, out), rcv::kInvalid);
}

// ---- data packets over a socket pair ----

class ReceiverDataFraming : public testing::Test {
protected:
    // A stream socket keeps no packet boundaries, so the reader has to find them from the headers,
    // as it would over TCP. The key is the fixed run 100 to 131, which lets a test build a
    // matching cipher for each end.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mReader.reset(fds[0]);
        mWriter.reset(fds[1]);
        for (int i = 0; i < 32; ++i) mKey[i] = uint8_t(i + 100);
    }
    // The thread is joined before this returns, so the bytes are already in the socket's buffer
    // when a test starts to read. This suits short streams: nobody drains the socket while the
    // write is going on.
    void write(const rcv::Bytes& b, bool byteAtATime = false) {
        if (!byteAtATime) {
            ASSERT_EQ(rcv::WriteAll(mWriter.get(), b.data(), b.size(), 1000), rcv::kOk);
            return;
        }
        std::thread([fd = mWriter.get(), b] {
            for (uint8_t c : b) rcv::WriteAll(fd, &c, 1, 1000);
        }).join();
    }
    rcv::Fd mReader, mWriter;
    uint8_t mKey[32];
    // Readers get its address, so it has to outlive them; they are locals of the tests, while this
    // belongs to the fixture. It stays false throughout these tests.
    std::atomic<bool> mStop{false};
};

// A default-constructed cipher leaves the bytes as they are, so the layout can be compared
// directly: type, flags, 8 bytes of timestamp, 4 of length and 2 of checksum make a 16-byte
// header, with the payload after it.
TEST_F(ReceiverDataFraming, PlainHeaderLayoutAndChecksumByHand) {
    rcv::PacketCipher plain;
    const uint8_t payload[3] = {9, 8, 7};
    rcv::Bytes p = rcv::EncodeDataPacket(plain, 0, 1, 5, payload, 3, false, 0);
    // Words 0x0001 0x0500 0 0 0 0x0300 0 sum to 0x0801; complemented 0xF7FE, stored little-endian.
    EXPECT_EQ(ToHex(p), "0001" "0500000000000000" "03000000" "fef7" "090807");
}

// Four packets go through one cipher: a frame with a serial, another type, an end packet without
// payload, and a plain frame. They use 2 + 2 + 1 + 2 = 7 nonces, so the serial block takes none of
// its own.
TEST_F(ReceiverDataFraming, ReadsPacketsWrittenByteByByteWithTwoNoncesEach) {
    rcv::PacketCipher enc(rcv::CipherKind::ChaCha20, mKey, 40);
    rcv::Bytes stream;
    const uint8_t a[5] = {1, 2, 3, 4, 5};
    for (auto& piece : {rcv::EncodeDataPacket(enc, 0, 3, 77, a, 5, true, 9),
                        rcv::EncodeDataPacket(enc, 1, 1, 78, a, 4, false, 0),
                        rcv::EncodeDataPacket(enc, 255, 0, 0, nullptr, 0, false, 0),
                        rcv::EncodeDataPacket(enc, 0, 1, 79, a, 1, false, 0)})
        stream.insert(stream.end(), piece.begin(), piece.end());
    EXPECT_EQ(enc.counter(), 40u + 7);  // the end packet has no payload call
    write(stream, true);

    // The reader has its own cipher with the same key and the same first nonce, 40. Both sides
    // count up in step from there, so one skipped or extra nonce would make the following packets
    // unreadable.
    rcv::DataPacketReader reader(mReader.get(), rcv::PacketCipher(rcv::CipherKind::ChaCha20, mKey, 40), 1024, &mStop);
    rcv::DataPacket p;
    ASSERT_EQ(reader.next(p), rcv::kOk);
    EXPECT_TRUE(p.hasSerial);
    EXPECT_EQ(p.serial, 9u);
    EXPECT_EQ(p.header.timestamp, 77u);
    EXPECT_EQ(p.payload, rcv::Bytes(a, a + 5));
    ASSERT_EQ(reader.next(p), rcv::kOk);
    // The same packet object is filled again, so the reader must clear the serial mark left by the
    // packet before.
    EXPECT_FALSE(p.hasSerial);
    EXPECT_EQ(p.header.type, 1);
    EXPECT_EQ(p.payload.size(), 4u);
    ASSERT_EQ(reader.next(p), rcv::kOk);
    EXPECT_EQ(p.header.type, 255);
    EXPECT_TRUE(p.payload.empty());
    ASSERT_EQ(reader.next(p), rcv::kOk);
    EXPECT_EQ(p.header.timestamp, 79u);
    EXPECT_EQ(p.payload, rcv::Bytes(a, a + 1));
}

// Flags 3 include bit 2, which announces a serial on type 0. On type 1 it must be ignored, or the
// reader would take the first payload bytes for a serial.
TEST_F(ReceiverDataFraming, SerialFlagOnOtherTypesCarriesNoBlock) {
    rcv::PacketCipher enc(rcv::CipherKind::ChaCha20, mKey, 0);
    const uint8_t a[4] = {1, 2, 3, 4};
    write(rcv::EncodeDataPacket(enc, 1, 3, 0, a, 4, false, 0));
    rcv::DataPacketReader reader(mReader.get(), rcv::PacketCipher(rcv::CipherKind::ChaCha20, mKey, 0), 64, &mStop);
    rcv::DataPacket p;
    ASSERT_EQ(reader.next(p), rcv::kOk);
    EXPECT_FALSE(p.hasSerial);
    EXPECT_EQ(p.payload, rcv::Bytes(a, a + 4));
}

// The fault is applied while encoding; its two values spoil the checksum and replace the length
// field, where -1 keeps the real length. The writer's nonce starts at 0, so any other readerNonce
// puts the two ciphers out of step.
struct BadHeaderCase {
    const char* name;
    rcv::DataPacketFault fault;
    uint64_t readerNonce;
};

class ReceiverDataFramingFaults : public ReceiverDataFraming, public testing::WithParamInterface<BadHeaderCase> {};

// Each case breaks one thing. The announced 65 is one above the reader's limit of 64 and comes
// with a correct checksum, so the limit itself has to catch it.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverDataFramingFaults,
                         testing::Values(BadHeaderCase{"SpoiltChecksum", {true, -1}, 0},
                                         BadHeaderCase{"WrongNonce", {}, 1},
                                         BadHeaderCase{"LengthAboveLimit", {false, 65}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// In the length case 4 payload bytes are on the wire while 65 are announced, and the writing end
// stays open. A reader that acted on the length first would wait for bytes that never come instead
// of returning kInvalid.
TEST_P(ReceiverDataFramingFaults, RefusesHeaderBeforeTrustingItsLength) {
    rcv::PacketCipher enc(rcv::CipherKind::ChaCha20, mKey, 0);
    const uint8_t a[4] = {1, 2, 3, 4};
    write(rcv::EncodeDataPacket(enc, 0, 1, 0, a, 4, false, 0, GetParam().fault));
    rcv::DataPacketReader reader(mReader.get(),
                                 rcv::PacketCipher(rcv::CipherKind::ChaCha20, mKey, GetParam().readerNonce), 64, &mStop);
    rcv::DataPacket p;
    EXPECT_EQ(reader.next(p), rcv::kInvalid);
    EXPECT_FALSE(reader.error().empty());
}

// The full packet is 16 + 8 = 24 bytes. Cutting it to 20 leaves a valid header and half of the
// payload, so the stream ends inside the payload, and that must count as end of stream and not as
// a malformed packet.
TEST_F(ReceiverDataFraming, PeerCloseMidPacketIsEndOfStream) {
    rcv::PacketCipher enc;
    const uint8_t a[8] = {};
    rcv::Bytes p = rcv::EncodeDataPacket(enc, 0, 1, 0, a, 8, false, 0);
    p.resize(20);
    write(p);
    // Closing the writing end is what lets the reader see the end of the stream; otherwise it
    // would go on waiting for the last 4 bytes.
    mWriter.reset();
    rcv::DataPacketReader reader(mReader.get(), rcv::PacketCipher(), 64, &mStop);
    rcv::DataPacket out;
    EXPECT_EQ(reader.next(out), rcv::kEof);
}

// ---- records ----

TEST(ReceiverHidRecords, MouseRecordSizesWithAndWithoutImage) {
    rcv::MouseRecord m;
    m.timestamp = 3;
    m.value1 = 0.5f;
    EXPECT_EQ(rcv::EncodeMouse(m).size(), 37u);
    m.image.assign(100, 0xAB);
    m.imageKind = 2;
    rcv::Bytes b = rcv::EncodeMouse(m);
    // 154 = 37 bytes of fixed part + 17 of image header + 100 of image. The image header starts
    // with the kind at offset 37 and ends with the length at 50 to 53, so the image begins at 54.
    ASSERT_EQ(b.size(), 154u);
    EXPECT_EQ(b[37], 2);
    EXPECT_EQ(rcv::GetLe32(b.data() + 50), 100u);
    rcv::MouseRecord back;
    ASSERT_TRUE(rcv::DecodeMouse(b.data(), b.size(), back));
    EXPECT_EQ(back.image, m.image);
    EXPECT_FLOAT_EQ(back.value1, 0.5f);
}

struct MouseCase {
    size_t length;
    uint32_t imageLengthField;
    uint8_t imageKind;
    bool accepted;
};

class ReceiverMouseDecode : public testing::TestWithParam<MouseCase> {};

// The fixed part needs 37 bytes, so 36 fails. A record of 60 has room for 60 - 54 = 6 image bytes:
// a length field of 6 fits and 7 overruns. Kind 6 is refused though its length is right, and so is
// an image header with no image behind it.
INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverMouseDecode,
                         testing::Values(MouseCase{36, 0, 0, false}, MouseCase{37, 0, 0, true},
                                         MouseCase{60, 6, 0, true}, MouseCase{60, 7, 0, false},
                                         MouseCase{60, 6, 6, false}, MouseCase{54, 0, 0, false}));

TEST_P(ReceiverMouseDecode, AcceptsOnlyWellFormedRecords) {
    rcv::Bytes b(GetParam().length, 0);
    b[0] = rcv::kHidMouse;
    // Records shorter than 54 bytes have no complete image header, so writing these fields would
    // run past the buffer.
    if (b.size() >= 54) {
        b[37] = GetParam().imageKind;
        rcv::PutLe32(b.data() + 50, GetParam().imageLengthField);
    }
    rcv::MouseRecord m;
    EXPECT_EQ(rcv::DecodeMouse(b.data(), b.size(), m), GetParam().accepted);
}

// The record is 10 bytes plus 11 for each point, so two points make 32. The point count is at
// offset 9, and a point holds its id, one more byte, its state and two 4-byte floats.
TEST(ReceiverHidRecords, TouchRecordLayoutAndStrictReading) {
    rcv::TouchRecord t;
    t.timestamp = 42;
    t.points = {{1, 0, 1, 0.25f, 0.75f}, {2, 4, 2, 1.0f, 0.0f}};
    rcv::Bytes b = rcv::EncodeTouch(t);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[0], rcv::kHidTouch);
    EXPECT_EQ(b[9], 2);
    EXPECT_EQ(b[10], 1);   // id of point 0
    EXPECT_EQ(b[12], 1);   // state of point 0
    EXPECT_FLOAT_EQ(rcv::GetLeF32(b.data() + 13), 0.25f);
    rcv::TouchRecord back;
    ASSERT_TRUE(rcv::DecodeTouch(b.data(), b.size(), back));
    EXPECT_EQ(back.points.size(), 2u);
    // The length must match the point count exactly: one byte too few and one byte too many are
    // both refused.
    EXPECT_FALSE(rcv::DecodeTouch(b.data(), 31, back));
    b.push_back(0);
    EXPECT_FALSE(rcv::DecodeTouch(b.data(), 33, back));
    // Going back to 32 bytes makes sure that the next refusal comes from the state alone.
    b.pop_back();
    b[12] = 3;  // a state above 2 spoils the whole record
    EXPECT_FALSE(rcv::DecodeTouch(b.data(), b.size(), back));
    rcv::TouchRecord none;
    rcv::Bytes empty = rcv::EncodeTouch(none);
    // No points is a valid record: the 10 leading bytes with a count of 0.
    ASSERT_EQ(empty.size(), 10u);
    EXPECT_TRUE(rcv::DecodeTouch(empty.data(), empty.size(), back));
}

// The header is 1 + 4 + 4 + 1 + 4 + 4 + 4 = 22 bytes with little-endian numbers: 320 = 0x140 gives
// 40 01 00 00, and the data length 30000 = 0x7530 gives 30 75 00 00. The length comes from the
// call, not from the ImageHeader.
TEST(ReceiverImageRecord, LayoutOfAThumbnail) {
    rcv::Bytes jpeg(30000, 0x11);
    rcv::ImageHeader h{1, 7, 2, 4, 320, 180};
    rcv::Bytes b = rcv::EncodeImage(h, jpeg.data(), jpeg.size());
    ASSERT_EQ(b.size(), 30022u);
    EXPECT_EQ(ToHex(b.data(), 22), "01" "07000000" "02000000" "04" "40010000" "b4000000" "30750000");
    rcv::ImageHeader back;
    size_t off = 0, len = 0;
    ASSERT_TRUE(rcv::DecodeImage(b.data(), b.size(), back, off, len));
    EXPECT_EQ(len, 30000u);
    // 21 bytes is one short of the header, so there is no complete length field to read.
    EXPECT_FALSE(rcv::DecodeImage(b.data(), 21, back, off, len));
    b[0] = 2;
    EXPECT_FALSE(rcv::DecodeImage(b.data(), b.size(), back, off, len));
}

}  // namespace

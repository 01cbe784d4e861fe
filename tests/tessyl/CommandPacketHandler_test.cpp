// Command packet framing: exact header bytes, split streams, limits, binary parts and torn writes.
#include "CommandPacketHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TSLCommon.h"

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;

// RFC 1071 written out here so the handler's checksum is checked against an independent sum.
uint16_t InternetChecksum(const Bytes& bytes)
{
    // The 64-bit total holds the carries of every 16-bit word, so folding can wait until the end.
    uint64_t sum = 0;
    // Bytes pair up as big-endian words. An odd last byte becomes the high half of a word padded
    // with zero, so a lone 0x7B counts as 0x7B00.
    for (size_t i = 0; i < bytes.size(); i += 2)
        sum += static_cast<uint64_t>(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    // One fold can itself carry, hence a loop: 0x1FFFF folds to 0x10000 and then to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The packet as the wire carries it, built without the handler.
Bytes Packet(const std::string& text, const Bytes& binary = {}, unsigned char flags = 0, unsigned char reserved = 0)
{
    // Bit 14 of the first word marks the long header, and flags land in bits 14 and 15. Without a
    // binary part, pass flags 0 or 2: an odd value would set bit 14 on a two-byte header.
    Bytes header;
    const size_t n = text.size();
    if (binary.empty()) {
        // The casts keep the low eight bits, so a length of 300 (0x012C) becomes 01 2C. Lengths
        // above 0x3FFF would spill into the flag bits.
        header = {static_cast<unsigned char>(flags << 6 | n >> 8), static_cast<unsigned char>(n)};
    } else {
        const size_t b = binary.size();
        // The 0x40 is set whatever flags says, and the binary length follows as three big-endian
        // bytes: 70000 is 01 11 70.
        header = {static_cast<unsigned char>(flags << 6 | 0x40 | n >> 8), static_cast<unsigned char>(n), reserved,
                  static_cast<unsigned char>(b >> 16), static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)};
    }
    // The checksum covers header and text but not the binary part. On the wire it sits between the
    // two, so it is computed here before the packet is put together.
    Bytes covered = header;
    covered.insert(covered.end(), text.begin(), text.end());
    const uint16_t checksum = InternetChecksum(covered);
    Bytes packet = header;
    packet.push_back(static_cast<unsigned char>(checksum >> 8));
    packet.push_back(static_cast<unsigned char>(checksum));
    packet.insert(packet.end(), text.begin(), text.end());
    packet.insert(packet.end(), binary.begin(), binary.end());
    return packet;
}

// Stands at both ends of a handler: it keeps what parse() delivers and collects what write() hands
// over. The script queue lets a test dictate the count or error code reported for each hand-over,
// which is how partial sends and failures are staged.
class RecordingListener : public CommandPacketHandler::Listener {
public:
    void onPacketHandlerProcessTextData(CommandPacketHandler*, const char* text, int len) override
    {
        // Reading one past len is valid because the handler must place a zero after the text; this
        // check holds it to that.
        EXPECT_EQ(text[len], '\0');
        texts.emplace_back(text, static_cast<size_t>(len));
    }
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int size, unsigned char** buffer) override
    {
        // Recorded even when no buffer is offered, so tests can tell that a binary part was
        // announced from how it was delivered.
        announced.push_back(size);
        // Leaving *buffer untouched makes the handler fall back to delivering the part in chunks.
        // When whole is lent out, it must not be resized until the part is complete, because the
        // handler writes through the raw pointer.
        if (giveBuffer) {
            whole.assign(static_cast<size_t>(size), 0);
            *buffer = whole.data();
        }
    }
    void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const unsigned char* data, int len) override
    {
        // Copied, since the memory behind data may be refilled for the next chunk.
        chunks.emplace_back(data, data + len);
    }
    void onPacketHandlerError(CommandPacketHandler*, int) override { ADD_FAILURE() << "never called by the handler"; }
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override
    {
        // Writers on several threads arrive here. The lock protects a single hand-over of wire and
        // script; keeping the hand-overs of one packet together is left to write().
        std::lock_guard<std::mutex> lock(wireLock);
        int count = len;
        // An entry larger than len is capped to len. Zero or a negative code is reported as it
        // stands, and no bytes are stored for it.
        if (!script.empty()) {
            count = std::min(script.front(), len);
            script.pop_front();
        }
        if (count > 0)
            wire.insert(wire.end(), data, data + count);
        *sent = count;
    }

    // Joins the chunks so that content can be compared without depending on where the handler cut
    // it.
    Bytes binary() const
    {
        Bytes all;
        for (const Bytes& c : chunks)
            all.insert(all.end(), c.begin(), c.end());
        return all;
    }

    std::vector<std::string> texts;
    std::vector<int> announced;
    std::vector<Bytes> chunks;
    bool giveBuffer = false;
    Bytes whole;
    std::mutex wireLock;
    Bytes wire;
    std::deque<int> script;  // counts reported by the next hand-overs; empty: send all
};

class CommandPacketHandlerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. Tests that need another listener or
    // buffer must call release() first, because a second init() is refused as busy.
    void SetUp() override { ASSERT_EQ(handler.init(&listener, kBufferSize, nullptr), 0); }

    // Returns what parse() returns: the number of bytes consumed, or an error code.
    int feed(const Bytes& bytes) { return handler.parse(bytes.data(), static_cast<int>(bytes.size())); }

    static constexpr int kBufferSize = 16384;
    // Declared before handler, so it is destroyed after it and the handler's listener pointer
    // stays valid through its destructor.
    RecordingListener listener;
    CommandPacketHandler handler;
};

TEST_F(CommandPacketHandlerTest, WritesExactHeaderBytes)
{
    // The headers are spelled out by hand, so the handler and the Packet() helper are both held to
    // literal bytes.
    struct Case {
        const char* name;
        std::string text;
        Bytes binary;
        Bytes header;  // the bytes before the checksum
    };
    const Case cases[] = {
        {"empty text", "", {}, {0x00, 0x00}},
        {"short text", "{\"METHOD\":\"Nop\"}", {}, {0x00, 0x10}},
        {"length above 255", std::string(300, 'x'), {}, {0x01, 0x2C}},
        {"longest text", std::string(CommandPacketHandler::kMaxTextLength, 'y'), {}, {0x3F, 0xFF}},
        {"binary part", "{}", Bytes(5, 0xAB), {0x40, 0x02, 0x00, 0x00, 0x00, 0x05}},
        {"binary only", "", Bytes(0x012345, 1), {0x40, 0x00, 0x00, 0x01, 0x23, 0x45}},
        {"largest binary", std::string(0x3FFF, 'z'), Bytes(CommandPacketHandler::kMaxBinaryLength, 2),
         {0x7F, 0xFF, 0x00, 0x10, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        // The listener appends, so bytes of the previous case have to go first.
        listener.wire.clear();
        ASSERT_EQ(handler.write(c.text.data(), static_cast<int>(c.text.size()), c.binary.data(),
                                static_cast<int>(c.binary.size())),
                  0)
            << c.name;
        // Must be fatal: the next check forms an iterator header.size() bytes into wire. The 2 is
        // the checksum.
        ASSERT_GE(listener.wire.size(), c.header.size() + 2) << c.name;
        EXPECT_EQ(Bytes(listener.wire.begin(), listener.wire.begin() + static_cast<long>(c.header.size())), c.header)
            << c.name;
        EXPECT_EQ(listener.wire, Packet(c.text, c.binary)) << c.name;
    }
}

TEST_F(CommandPacketHandlerTest, ChecksumMatchesKnownValue)
{
    // Header 00 02 and text "{}": words 0x0002 + 0x7B7D = 0x7B7F, complement 0x8480.
    ASSERT_EQ(handler.write("{}", 2, nullptr, 0), 0);
    EXPECT_EQ(listener.wire, (Bytes{0x00, 0x02, 0x84, 0x80, '{', '}'}));
}

TEST_F(CommandPacketHandlerTest, StreamSplitAtEveryPointGivesTheSameCalls)
{
    const std::string first = "{\"METHOD\":\"KeepAlive\",\"ID\":1}";
    const std::string second = "{\"ID\":2,\"RESULT\":{}}";
    const Bytes bin = {1, 2, 3, 4, 5, 6, 7};
    // A short-header packet followed by a long-header one, 33 + 35 = 68 bytes, so the split passes
    // through both header forms, the checksums, the texts and the binary part.
    Bytes stream = Packet(first);
    const Bytes tail = Packet(second, bin, 0, 0x5A);
    stream.insert(stream.end(), tail.begin(), tail.end());

    // Both ends are included, so at split 0 and at the last split one of the calls gets no bytes
    // and has to return 0.
    for (size_t split = 0; split <= stream.size(); ++split) {
        handler.release();
        RecordingListener fresh;
        ASSERT_EQ(handler.init(&fresh, kBufferSize, nullptr), 0);
        const Bytes a(stream.begin(), stream.begin() + static_cast<long>(split));
        const Bytes b(stream.begin() + static_cast<long>(split), stream.end());
        EXPECT_EQ(handler.parse(a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()));
        EXPECT_EQ(handler.parse(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
        EXPECT_EQ(fresh.texts, (std::vector<std::string>{first, second})) << "split at " << split;
        EXPECT_EQ(fresh.announced, (std::vector<int>{7})) << "split at " << split;
        // Compared joined, because a split inside the binary part may deliver it in more than one
        // chunk. The announcement above must still come just once.
        EXPECT_EQ(fresh.binary(), bin) << "split at " << split;
        EXPECT_EQ(handler.getPacketReservedByte(), 0x5A);
    }
}

TEST_F(CommandPacketHandlerTest, OneByteAtATimeGivesTheSameCalls)
{
    const std::string text = "{\"METHOD\":\"StreamReady\",\"PARAMS\":{\"STREAM_ID\":3}}";
    Bytes stream = Packet(text);
    const Bytes again = Packet(text);
    stream.insert(stream.end(), again.begin(), again.end());
    // Each call must report its single byte as consumed, including those that finish a header or a
    // text, so all progress has to live in the handler between calls. The second copy shows that
    // it starts afresh after a packet.
    for (unsigned char byte : stream)
        ASSERT_EQ(handler.parse(&byte, 1), 1);
    EXPECT_EQ(listener.texts, (std::vector<std::string>{text, text}));
}

TEST_F(CommandPacketHandlerTest, WrittenPacketsParseBack)
{
    // The text fits the 16384-byte buffer, while the binary part exceeds it and needs all three
    // length bytes.
    const std::string text(5000, 'q');
    const Bytes bin(70000, 0x11);
    ASSERT_EQ(handler.write(text.data(), static_cast<int>(text.size()), bin.data(), static_cast<int>(bin.size())), 0);
    ASSERT_EQ(handler.write("{}", 2, nullptr, 0), 0);
    const Bytes wire = listener.wire;
    // One call takes both packets: 8 + 5000 + 70000 bytes, then 4 + 2.
    EXPECT_EQ(feed(wire), static_cast<int>(wire.size()));
    EXPECT_EQ(listener.texts, (std::vector<std::string>{text, "{}"}));
    EXPECT_EQ(listener.binary(), bin);
}

TEST_F(CommandPacketHandlerTest, EmptyTextIsConsumedSilently)
{
    const Bytes empty = Packet("");
    // Two header bytes plus two checksum bytes, all consumed although no callback follows.
    EXPECT_EQ(feed(empty), 4);
    // Built by hand because Packet() picks the short form when there is no binary part.
    Bytes emptyLong = {0x40, 0x00, 0x00, 0x00, 0x00, 0x00};  // long form, nothing announced
    const uint16_t checksum = InternetChecksum(emptyLong);
    emptyLong.push_back(static_cast<unsigned char>(checksum >> 8));
    emptyLong.push_back(static_cast<unsigned char>(checksum));
    EXPECT_EQ(feed(emptyLong), 8);
    EXPECT_TRUE(listener.texts.empty());
    EXPECT_TRUE(listener.announced.empty());
    // The stream stays in step.
    EXPECT_EQ(feed(Packet("{}")), 6);
    EXPECT_EQ(listener.texts, (std::vector<std::string>{"{}"}));
}

TEST_F(CommandPacketHandlerTest, OnlyBit14SelectsTheLongHeader)
{
    // Flags 2 sets bit 15 alone, which must not be taken for a longer header.
    const Bytes flagged = Packet("{\"a\":1}", {}, 2);  // first byte 0x80
    ASSERT_EQ(flagged[0], 0x80);
    EXPECT_EQ(feed(flagged), static_cast<int>(flagged.size()));
    EXPECT_EQ(listener.texts, (std::vector<std::string>{"{\"a\":1}"}));
    // The flags are the top two bits of the first byte, so they include the bit that selects the
    // long header: 0x80 gives 2, and 0xC0 below gives 3.
    EXPECT_EQ(handler.getPacketFlags(), 2);
    // A short header has no reserved byte, and the getter then reports 0.
    EXPECT_EQ(handler.getPacketReservedByte(), 0);

    const Bytes both = Packet("{}", Bytes{9}, 3, 7);  // first byte 0xC0: long header, flags 3
    EXPECT_EQ(feed(both), static_cast<int>(both.size()));
    EXPECT_EQ(handler.getPacketFlags(), 3);
    EXPECT_EQ(handler.getPacketReservedByte(), 7);
    EXPECT_EQ(listener.binary(), Bytes{9});
}

TEST_F(CommandPacketHandlerTest, RefusesCorruptedPackets)
{
    struct Case {
        const char* name;
        size_t index;  // byte to flip in a long packet
    };
    // Offsets in a long packet: header 0 to 5, checksum 6 and 7, text from 8. Flipping the low bit
    // of the text length turns 17 into 16, so the parser still gets enough bytes to reach the
    // checksum test instead of waiting for more.
    const Case cases[] = {
        {"text byte", 10},
        {"checksum byte", 6},
        {"reserved byte", 2},
        {"text length", 1},
    };
    const std::string text = "{\"METHOD\":\"Lock\"}";
    for (const Case& c : cases) {
        handler.release();
        RecordingListener fresh;
        ASSERT_EQ(handler.init(&fresh, kBufferSize, nullptr), 0);
        Bytes packet = Packet(text, Bytes{1, 2});
        // A single flipped bit shifts one word of the sum by a power of two, which the end-around
        // carry cannot cancel, so the mismatch is certain.
        packet[c.index] ^= 0x01;
        EXPECT_EQ(feed(packet), eErrorCodeInvalid) << c.name;
        EXPECT_TRUE(fresh.texts.empty()) << c.name;
        // The binary part is outside the checksum, but it comes after the text and so must be held
        // back once the check fails.
        EXPECT_TRUE(fresh.chunks.empty()) << c.name;
        // The stream is out of step: nothing more is taken until release.
        EXPECT_EQ(feed(Packet("{}")), eErrorCodeInvalid) << c.name;
    }
    // An empty text is checked too, although it is never handed on.
    handler.release();
    ASSERT_EQ(handler.init(&listener, kBufferSize, nullptr), 0);
    Bytes empty = Packet("");
    // Byte 3 is the low half of the checksum, which is 0xFFFF for an all-zero header.
    empty[3] ^= 0x80;
    EXPECT_EQ(feed(empty), eErrorCodeInvalid);
}

TEST_F(CommandPacketHandlerTest, TextLimitLeavesRoomForTheTerminator)
{
    struct Case {
        int bufferSize;
        int textLength;
        bool accepted;
    };
    // The assembled text needs one more byte for its zero: 1023 + 1 fills a 1024-byte buffer,
    // while 1024 + 1 does not fit. At the top, 16383 + 1 is exactly 16384.
    const Case cases[] = {
        {16384, CommandPacketHandler::kMaxTextLength, true},  // every text write accepts fits
        {1024, 1023, true},
        {1024, 1024, false},
        {1024, 5000, false},
    };
    for (const Case& c : cases) {
        handler.release();
        RecordingListener fresh;
        ASSERT_EQ(handler.init(&fresh, c.bufferSize, nullptr), 0);
        const Bytes packet = Packet(std::string(static_cast<size_t>(c.textLength), 't'));
        const int rc = feed(packet);
        if (c.accepted) {
            EXPECT_EQ(rc, static_cast<int>(packet.size())) << c.bufferSize << "/" << c.textLength;
            ASSERT_EQ(fresh.texts.size(), 1u);
            EXPECT_EQ(fresh.texts[0].size(), static_cast<size_t>(c.textLength));
        } else {
            EXPECT_EQ(rc, eErrorCodeInvalid) << c.bufferSize << "/" << c.textLength;
            EXPECT_TRUE(fresh.texts.empty());
        }
    }
}

TEST_F(CommandPacketHandlerTest, RefusesBinaryLongerThanTheLimit)
{
    // 0x100001 bytes announced; the header alone is refused.
    Bytes header = {0x40, 0x00, 0x00, 0x10, 0x00, 0x01};
    // The checksum is correct, which leaves the announced length, one above the limit of 0x100000,
    // as the reason for the refusal.
    const uint16_t checksum = InternetChecksum(header);
    header.push_back(static_cast<unsigned char>(checksum >> 8));
    header.push_back(static_cast<unsigned char>(checksum));
    EXPECT_EQ(feed(header), eErrorCodeInvalid);
    // The length must be refused before the listener is asked for a buffer of that size.
    EXPECT_TRUE(listener.announced.empty());
}

TEST_F(CommandPacketHandlerTest, BinaryPartGoesWholeIntoTheListenersBuffer)
{
    listener.giveBuffer = true;
    Bytes bin(40000);
    // The pattern repeats every 256 bytes, which does not divide 999, so a piece stored one piece
    // too early or late would show.
    for (size_t i = 0; i < bin.size(); ++i)
        bin[i] = static_cast<unsigned char>(i * 7);
    const Bytes packet = Packet("{}", bin);
    // Arrives in pieces, yet is handed on once.
    for (size_t at = 0; at < packet.size(); at += 999) {
        // The packet is 8 + 2 + 40000 bytes: 40 pieces of 999 and a last one of 50.
        const size_t n = std::min<size_t>(999, packet.size() - at);
        ASSERT_EQ(handler.parse(packet.data() + at, static_cast<int>(n)), static_cast<int>(n));
    }
    ASSERT_EQ(listener.chunks.size(), 1u);
    EXPECT_EQ(listener.chunks[0], bin);
    EXPECT_EQ(listener.whole, bin);
}

TEST_F(CommandPacketHandlerTest, BinaryPartComesInBufferSizedChunksWithoutAListenerBuffer)
{
    // SetUp has already initialized the handler; without release() the smaller buffer would be
    // refused.
    handler.release();
    ASSERT_EQ(handler.init(&listener, 1024, nullptr), 0);
    const Bytes bin(2 * 1024 + 100, 0x42);
    EXPECT_EQ(feed(Packet("", bin)), static_cast<int>(bin.size() + 8));
    ASSERT_EQ(listener.chunks.size(), 3u);
    // Binary chunks use the full 1024 bytes, whereas a text must leave one for its zero.
    EXPECT_EQ(listener.chunks[0].size(), 1024u);
    EXPECT_EQ(listener.chunks[1].size(), 1024u);
    EXPECT_EQ(listener.chunks[2].size(), 100u);
    EXPECT_EQ(listener.binary(), bin);
    EXPECT_TRUE(listener.texts.empty());
}

TEST_F(CommandPacketHandlerTest, RefusesBadArgumentsAndUseBeforeInit)
{
    CommandPacketHandler fresh;
    unsigned char byte = 0;
    EXPECT_EQ(fresh.write("{}", 2, nullptr, 0), eErrorCodeNotInitialized);
    EXPECT_EQ(fresh.parse(&byte, 1), eErrorCodeNotInitialized);
    // A length of zero is answered with 0 even before init.
    EXPECT_EQ(fresh.parse(&byte, 0), 0);
    EXPECT_EQ(fresh.init(nullptr, 4096, nullptr), eErrorCodeInvalid);
    EXPECT_EQ(fresh.init(&listener, CommandPacketHandler::kMinBufferSize - 1, nullptr), eErrorCodeInvalid);
    // Valid arguments, but SetUp has already initialized this handler. The refusal leaves it as it
    // was, so the write checks below reach their argument tests.
    EXPECT_EQ(handler.init(&listener, 4096, nullptr), eErrorCodeBusy);

    const std::string tooLong(CommandPacketHandler::kMaxTextLength + 1, 'x');
    const Bytes bin(CommandPacketHandler::kMaxBinaryLength + 1);
    EXPECT_EQ(handler.write(tooLong.data(), static_cast<int>(tooLong.size()), nullptr, 0), eErrorCodeInvalid);
    EXPECT_EQ(handler.write("{}", 2, bin.data(), static_cast<int>(bin.size())), eErrorCodeInvalid);
    EXPECT_EQ(handler.write("{}", -1, nullptr, 0), eErrorCodeInvalid);
    EXPECT_EQ(handler.write(nullptr, 2, nullptr, 0), eErrorCodeInvalid);
    // A null pointer is accepted only together with length zero, for the text above and the binary
    // part here.
    EXPECT_EQ(handler.write("{}", 2, nullptr, 3), eErrorCodeInvalid);
    // Every refusal must come before the first hand-over, otherwise a fragment would already be in
    // the stream.
    EXPECT_TRUE(listener.wire.empty());
}

TEST_F(CommandPacketHandlerTest, UsesTheCallersBuffer)
{
    handler.release();
    // Filled with a nonzero value, so the zero found after the text must have been written by the
    // parser.
    std::vector<unsigned char> own(2048, 0xEE);
    ASSERT_EQ(handler.init(&listener, static_cast<int>(own.size()), own.data()), 0);
    EXPECT_EQ(feed(Packet("{\"k\":1}")), 11);
    // Eight bytes are seven of text plus the literal's own terminator. The text starts at offset
    // 0, with no header in front of it.
    EXPECT_EQ(std::memcmp(own.data(), "{\"k\":1}", 8), 0);  // assembled in place, with its zero
    handler.release();                                      // forgets it without freeing
}

TEST_F(CommandPacketHandlerTest, ShortHandOverFailsAndStopsLaterWrites)
{
    struct Case {
        const char* name;
        std::deque<int> script;
        int result;
        bool broken;  // part of the packet is already in the stream
    };
    // Header with checksum (4 bytes) and text (2 bytes) are separate hand-overs, each using one
    // script entry: {4, 1} passes the header whole and half the text. An error code comes back
    // unchanged, while a short count becomes eErrorCodeFault.
    const Case cases[] = {
        {"header refused", {eErrorCodeTimeout}, eErrorCodeTimeout, false},
        {"header not taken", {0}, eErrorCodeFault, false},
        {"header half sent", {2}, eErrorCodeFault, true},
        {"text half sent", {4, 1}, eErrorCodeFault, true},
        {"text refused", {4, eErrorCodeEof}, eErrorCodeEof, true},
    };
    for (const Case& c : cases) {
        handler.release();
        RecordingListener fresh;
        ASSERT_EQ(handler.init(&fresh, kBufferSize, nullptr), 0);
        fresh.script = c.script;
        EXPECT_EQ(handler.write("{}", 2, nullptr, 0), c.result) << c.name;
        // The script is used up by now and the listener would take everything, so this result
        // shows the handler's own state. If no byte got out, writing goes on; after a torn packet,
        // the reader would misread whatever followed, so write() refuses.
        EXPECT_EQ(handler.write("{}", 2, nullptr, 0), c.broken ? eErrorCodeFault : 0) << c.name;
    }
}

TEST_F(CommandPacketHandlerTest, BinaryHandOverContinuesAfterPartialCounts)
{
    const Bytes bin(100, 0x33);
    // Entries 8 and 2 pass the header and text. The binary part then gets 30 + 50 + 20 = 100
    // bytes, with a zero count and a time-out between them that must be retried, unlike in the
    // header or text.
    listener.script = {8, 2, 30, 0, eErrorCodeTimeout, 50, 20};
    ASSERT_EQ(handler.write("{}", 2, bin.data(), static_cast<int>(bin.size())), 0);
    EXPECT_EQ(listener.wire, Packet("{}", bin));
}

TEST_F(CommandPacketHandlerTest, BinaryHandOverGivesUpOnRepeatedStallsAndErrors)
{
    struct Case {
        const char* name;
        std::deque<int> script;
        int result;
    };
    // An exhausted script would accept the rest and make write() return 0, so the handler has to
    // give up within the listed entries: by the fourth zero count or the third time-out, and at
    // the first end of stream or socket fault.
    const Case cases[] = {
        {"zero counts", {8, 2, 0, 0, 0, 0}, eErrorCodeFault},
        {"time-outs", {8, 2, 10, eErrorCodeTimeout, eErrorCodeTimeout, eErrorCodeTimeout}, eErrorCodeTimeout},
        {"end of stream", {8, 2, eErrorCodeEof}, eErrorCodeEof},
        {"socket fault", {8, 2, eErrorCodeIO}, eErrorCodeIO},
    };
    const Bytes bin(100, 0x33);
    for (const Case& c : cases) {
        handler.release();
        RecordingListener fresh;
        ASSERT_EQ(handler.init(&fresh, kBufferSize, nullptr), 0);
        fresh.script = c.script;
        EXPECT_EQ(handler.write("{}", 2, bin.data(), static_cast<int>(bin.size())), c.result) << c.name;
        // Header and text are already out in each case, so the packet is torn and later writes are
        // refused.
        EXPECT_EQ(handler.write("{}", 2, nullptr, 0), eErrorCodeFault) << c.name;
    }
}

TEST_F(CommandPacketHandlerTest, PacketsOfConcurrentWritersNeverInterleave)
{
    constexpr int kThreads = 4;
    constexpr int kPackets = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run.
        writers.emplace_back([this, t] {
            // Length, letter and binary content all depend on t: thread 2 sends 174 times 'c' with
            // 52 bytes of value 2. Bytes mixed in from another writer would then upset the
            // framing, the checksum or the comparison below.
            const std::string text(static_cast<size_t>(100 + t * 37), static_cast<char>('a' + t));
            const Bytes bin(static_cast<size_t>(50 + t), static_cast<unsigned char>(t));
            // ASSERT_EQ inside the lambda ends only this thread's loop; the packet count checked
            // later would then fall short as well.
            for (int i = 0; i < kPackets; ++i)
                ASSERT_EQ(handler.write(text.data(), static_cast<int>(text.size()), bin.data(),
                                        static_cast<int>(bin.size())),
                          0);
        });
    }
    // All writers must be done before wire is read below without its lock.
    for (std::thread& w : writers)
        w.join();

    CommandPacketHandler reader;
    RecordingListener parsed;
    ASSERT_EQ(reader.init(&parsed, kBufferSize, nullptr), 0);
    ASSERT_EQ(reader.parse(listener.wire.data(), static_cast<int>(listener.wire.size())),
              static_cast<int>(listener.wire.size()));
    ASSERT_EQ(parsed.texts.size(), static_cast<size_t>(kThreads * kPackets));
    // Each binary part is at most 53 bytes and arrives in one parse() call, so it makes a single
    // chunk and texts[i] pairs with chunks[i]. The check is fatal because the loop indexes both.
    ASSERT_EQ(parsed.chunks.size(), parsed.texts.size());
    for (size_t i = 0; i < parsed.texts.size(); ++i) {
        // The order of packets across threads is open, so the writer is recovered from the letter:
        // 'c' gives 2 and calls for 52 bytes of value 2.
        const int t = parsed.texts[i][0] - 'a';
        EXPECT_EQ(parsed.chunks[i], Bytes(static_cast<size_t>(50 + t), static_cast<unsigned char>(t)));
    }
}

}  // namespace
}  // namespace TSL

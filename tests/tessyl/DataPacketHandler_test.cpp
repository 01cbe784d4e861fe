// Data packet framing: header bytes, keystreams against OpenSSL and libsodium, resumable parsing, refusals, broken streams.
#include "DataPacketHandler.h"

#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "HexBytes.h"
#include "NewCounter.h"
#include "ReferenceCiphers.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::FromHex;
using Test::NewCallCount;
using Test::CryptoppChaCha20;
using Test::SodiumSalsa20;
using Test::ToHex;

// Used by each End that names no size of its own. The largest packet sent through such an End has
// 333 payload bytes, 365 with header and serial block, so size limits play no part in those tests.
constexpr int kBufferSize = 4096;

// Lowest byte first: LE(0x11223344, 4) gives 44 33 22 11. Bytes of v above the first n are
// dropped, and n must not exceed 8, because a shift by 64 bits is undefined.
Bytes LE(uint64_t v, int n)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Repeatable filler: the same n and seed give the same bytes, so the reading side can rebuild what
// was sent. i * 131 repeats after 256 bytes as an unsigned char; adding i >> 8 makes successive
// runs of 256 differ, so a block out of place shows up.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 131 + seed * 17 + (i >> 8));
    return b;
}

// RFC 1071 over big-endian words, written out here so that the handler's use of the
// library's checksum is checked against an independent one.
uint16_t InternetChecksum(const unsigned char* p, size_t n)
{
    // Words are taken in pairs, so n has to be even; a last odd byte would be left out. The
    // callers pass 14.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // One fold can itself carry, hence the loop. For the header ff01, eight ff bytes, 01000000 the
    // sum is 0x4FFFD, folds to 0x10001, then to 0x0002, and its complement is 0xFFFD.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The plain 16 header bytes as the peer expects them.
Bytes PlainHeader(uint8_t type, uint8_t flags, uint64_t timestamp, uint32_t length)
{
    // 1 + 1 + 8 + 4 bytes make the 14 that the checksum covers; it is computed before being
    // appended and brings the header to 16. The length counts the payload alone, without a serial
    // block.
    Bytes h = Cat({{type, flags}, LE(timestamp, 8), LE(length, 4)});
    const Bytes sum = LE(InternetChecksum(h.data(), h.size()), 2);
    h.insert(h.end(), sum.begin(), sum.end());
    return h;
}

// 4 bytes of serial and 12 reserved bytes. A reserved value other than 0 stands for a peer that
// fills them with something else.
Bytes SerialBlock(uint32_t serial, unsigned char reserved = 0)
{
    return Cat({LE(serial, 4), Bytes(12, reserved)});
}

// Has the signature of the reference ciphers, so that the unenciphered kind runs through the same
// loops; key and nonce play no part.
Bytes PlainCopy(const Bytes&, uint64_t, const Bytes& in)
{
    return in;
}

struct Kind {
    const char* name;
    unsigned int code;
    // Starts afresh from the given nonce on each call. The ciphers XOR a keystream onto the input,
    // so the same function enciphers and deciphers.
    Bytes (*reference)(const Bytes& key, uint64_t nonce, const Bytes& in);
};

// The order matters: DeliversSeveralPacketsOfOneChunkInOrder takes entry 2 and pairs it with a
// Salsa20 receiver.
const Kind kKinds[] = {
    {"plain", 0, PlainCopy},
    {"ChaCha20", kDataCipherChaCha20, CryptoppChaCha20},
    {"Salsa20", kDataCipherSalsa20, SodiumSalsa20},
};

const Bytes& TestKey()
{
    static const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f");
    return key;
}

// What the delegate sees. Each scripted entry answers one call: above 0 the number of
// bytes taken (at most what was offered), 0 or below returned as it is; kOverReport
// claims one byte more than was offered. Unscripted calls take everything.
constexpr int kOverReport = 1 << 30;

class WireSink final : public DataPacketHandler::Delegate {
public:
    // Counts the call before looking at the script, so refused and failed sends are counted too. A
    // result of 0 or below returns early and leaves wire untouched.
    int send(DataPacketHandler*, const char* data, int len) override
    {
        ++calls;
        int n = len;
        if (!script.empty()) {
            n = script.front();
            script.erase(script.begin());
            // Has to come before the clamp below, which would otherwise cut this large value down
            // to len and turn the false claim into an honest one.
            if (n == kOverReport)
                n = len + 1;
            else if (n <= 0)
                return n;
            else if (n > len)
                n = len;
        }
        // The minimum keeps an over-reported count from reading past the offered bytes: with n =
        // 33 and len = 32, 32 bytes are copied and 33 is returned.
        wire.insert(wire.end(), data, data + std::min(n, len));
        return n;
    }

    Bytes wire;
    std::vector<int> script;
    int calls = 0;
};

struct Packet {
    uint8_t type;
    uint8_t flags;
    uint64_t timestamp;
    uint32_t length;  // the header's
    Bytes data;       // what the listener got: serial block (if any) and payload

    // Compares the header fields as well as the data, so that one EXPECT_EQ on the vectors checks
    // order, number and content of the packets.
    bool operator==(const Packet&) const = default;
};

// Lets GoogleTest print a readable packet when a comparison fails. The int casts are needed
// because a uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Packet& p)
{
    return os << "{type " << int(p.type) << ", flags " << int(p.flags) << ", ts " << p.timestamp << ", length "
              << p.length << ", " << ToHex(p.data) << "}";
}

class PacketCollector final : public DataPacketHandler::Listener {
public:
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header, const char* data,
                                        int len) override
    {
        // Copies the data, since feed erases consumed bytes from its buffer after parse and the
        // tests compare later.
        packets.push_back({header->type, header->flags, header->timestamp, header->length,
                           Bytes(data, data + len)});
    }
    void onDataPacketHandlerError(DataPacketHandler*, int error) override
    {
        ADD_FAILURE() << "the handler reports errors by result, not by call: " << error;
    }

    std::vector<Packet> packets;
};

// One end of a channel: its cipher pair (same key, own nonces) and its handler.
struct End {
    // The two nonces are independent: a receiver reads a sender's stream when its decryptNonce
    // equals the sender's encryptNonce. The checks are EXPECT because the fatal ASSERT macros
    // return from the function and cannot be used in a constructor.
    End(unsigned int cipher, uint64_t encryptNonce, uint64_t decryptNonce, int bufferSize = kBufferSize)
        : enc(CreateDataEncryptor(cipher)), dec(CreateDataDecryptor(cipher))
    {
        EXPECT_EQ(enc->init(TestKey().data(), LE(encryptNonce, 8).data()), 0);
        EXPECT_EQ(dec->init(TestKey().data(), LE(decryptNonce, 8).data()), 0);
        EXPECT_EQ(handler.init(&collector, &sink, enc.get(), dec.get(), bufferSize), 0);
    }

    int write(uint8_t type, uint8_t flags, uint64_t timestamp, const Bytes& payload, unsigned int serial = 0)
    {
        return handler.write(type, flags, timestamp, reinterpret_cast<const char*>(payload.data()),
                             static_cast<int>(payload.size()), serial);
    }

    // Offers bytes the way the TCP client does: what parse leaves unconsumed is kept
    // and offered again in front of the next chunk. The parse result.
    int feed(const Bytes& chunk)
    {
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        const int rc = handler.parse(reinterpret_cast<const char*>(pending.data()), static_cast<int>(pending.size()));
        // Drops just what was consumed. If 24 bytes are offered and parse returns 16, the other 8
        // stay in front of the next chunk. On 0 or an error pending is kept whole.
        if (rc > 0)
            pending.erase(pending.begin(), pending.begin() + rc);
        return rc;
    }

    std::unique_ptr<DataEncryptor> enc;
    std::unique_ptr<DataDecryptor> dec;
    WireSink sink;
    PacketCollector collector;
    // Declared after the ciphers, the sink and the collector, and so destroyed before them: it was
    // given plain pointers to them.
    DataPacketHandler handler;
    Bytes pending;
};

class DataPacketHandlerTest : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so 1 must pass too.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(DataPacketHandlerTest, InitRefusesMissingPartsSmallBuffersAndASecondInit)
{
    auto enc = CreateDataEncryptor(0);
    auto dec = CreateDataDecryptor(0);
    WireSink sink;
    PacketCollector collector;
    struct Case {
        const char* name;
        bool listener, delegate, encryptor, decryptor;
        int bufferSize;
        int expected;
    };
    // The rows with a missing part use 17, a size the last row shows to be accepted, so the null
    // pointer is the sole reason for refusal. 17 is a 16-byte header plus one payload byte.
    const Case cases[] = {
        {"no listener", false, true, true, true, 17, -998},  {"no delegate", true, false, true, true, 17, -998},
        {"no encryptor", true, true, false, true, 17, -998}, {"no decryptor", true, true, true, false, 17, -998},
        {"buffer of 16", true, true, true, true, 16, -998},  {"buffer of 17", true, true, true, true, 17, 0},
    };
    for (const Case& c : cases) {
        // A new handler for each row, because a successful init would make the next one fail with
        // -994 whatever its arguments.
        DataPacketHandler handler;
        EXPECT_EQ(handler.init(c.listener ? &collector : nullptr, c.delegate ? &sink : nullptr,
                               c.encryptor ? enc.get() : nullptr, c.decryptor ? dec.get() : nullptr, c.bufferSize),
                  c.expected)
            << c.name;
    }
    DataPacketHandler handler;
    ASSERT_EQ(handler.init(&collector, &sink, enc.get(), dec.get(), 17), 0);
    EXPECT_EQ(handler.init(&collector, &sink, enc.get(), dec.get(), 17), -994);
    handler.release();
    EXPECT_EQ(handler.init(&collector, &sink, enc.get(), dec.get(), 17), 0);
}

TEST_F(DataPacketHandlerTest, WritesHeaderSerialBlockAndPayloadBytes)
{
    // Headers worked out by hand: fields little-endian, checksum over the big-endian
    // words of bytes 0 to 13, stored little-endian.
    struct Case {
        uint8_t type, flags;
        uint64_t timestamp;
        std::string payload;
        // Also set in rows whose packet has no serial block (5 and 99), to show that the value
        // then leaves no trace on the wire.
        unsigned int serial;
        const char* wire;
    };
    const Case cases[] = {
        // Keep-alive: type 4, 16-byte payload.
        {4, 0, 0, "05000000000000000700000000000000", 0,
         "0400000000000000000010000000ffeb"
         "05000000000000000700000000000000"},
        // Serial block announced: plain serial, 12 zero bytes, then the payload.
        {0, 0x03, 0x0102030405060708, "aabbcc", 0x11223344,
         "0003080706050403020103000000ece8"
         "44332211000000000000000000000000"
         "aabbcc"},
        // The serial flag on a type other than 0 announces nothing: no block.
        {1, 0x03, 0, "aabbcc", 5, "0103000000000000000003000000fcfb" "aabbcc"},
        // A sum that carries twice when folded.
        {0xFF, 0x01, 0xFFFFFFFFFFFFFFFF, "5a", 99, "ff01ffffffffffffffff01000000fdff5a"},
    };
    for (const Case& c : cases) {
        End end(0, 0, 0);
        ASSERT_EQ(end.write(c.type, c.flags, c.timestamp, FromHex(c.payload), c.serial), 0) << c.wire;
        EXPECT_EQ(ToHex(end.sink.wire), ToHex(FromHex(c.wire)));
        // Checks the PlainHeader helper against the bytes worked out by hand, since later tests
        // rely on it to build and judge headers.
        EXPECT_EQ(ToHex(end.sink.wire.data(), 16),
                  ToHex(PlainHeader(c.type, c.flags, c.timestamp, static_cast<uint32_t>(c.payload.size() / 2))));
    }
}

TEST_F(DataPacketHandlerTest, PacketsAreEncipheredUnderTwoCounterNoncesEach)
{
    struct Sent {
        uint8_t type, flags;
        uint64_t timestamp;
        size_t length;
        unsigned int serial;
    };
    // Lengths below, at and above the 64-byte keystream block of both ciphers. The first and last
    // rows carry a serial block: type 0 with the serial flag.
    const Sent sent[] = {
        {0, 0x03, 1000, 100, 7}, {1, 0x03, 2000, 64, 8}, {4, 0, 0, 16, 0}, {0, 0x00, 3000, 1, 0}, {0, 0x02, 4, 333, 9},
    };
    // Packet 0 uses ...FD for its header and ...FE for its payload, packet 1 uses ...FF and then
    // 0, packet 2 uses 1 and 2. The unsigned sums below wrap in the same way.
    const uint64_t initial = 0xFFFFFFFFFFFFFFFDull;  // the counter wraps within the run
    for (const Kind& kind : kKinds) {
        End end(kind.code, initial, 0);
        for (size_t k = 0; k < std::size(sent); ++k)
            ASSERT_EQ(end.write(sent[k].type, sent[k].flags, sent[k].timestamp, Pattern(sent[k].length, k),
                                sent[k].serial),
                      0);
        // Packet k: header under N + 2k, serial block plain, payload under N + 2k + 1.
        size_t at = 0;
        for (size_t k = 0; k < std::size(sent); ++k) {
            const Sent& s = sent[k];
            const std::string where = std::string(kind.name) + " packet " + std::to_string(k);
            const Bytes header(end.sink.wire.begin() + at, end.sink.wire.begin() + at + 16);
            at += 16;
            EXPECT_EQ(ToHex(kind.reference(TestKey(), initial + 2 * k, header)),
                      ToHex(PlainHeader(s.type, s.flags, s.timestamp, static_cast<uint32_t>(s.length))))
                << where;
            if (s.type == 0 && (s.flags & kDataPacketFlagSerial)) {
                // Compared with the wire bytes directly: the block is not enciphered and takes no
                // nonce, so the payload still follows the header's nonce by one.
                EXPECT_EQ(ToHex(end.sink.wire.data() + at, 16), ToHex(SerialBlock(s.serial))) << where;
                at += 16;
            }
            const Bytes payload(end.sink.wire.begin() + at, end.sink.wire.begin() + at + s.length);
            at += s.length;
            EXPECT_EQ(kind.reference(TestKey(), initial + 2 * k + 1, payload), Pattern(s.length, k)) << where;
        }
        // Accounts for the whole wire: nothing may follow the last packet.
        EXPECT_EQ(at, end.sink.wire.size()) << kind.name;
    }
}

// Three packets whose header, serial block and payload boundaries all fall at different
// places: a frame with a serial block, a configuration packet whose serial flag the
// parser must ignore (type 1), and a keep-alive.
struct Stream {
    Bytes wire;
    std::vector<Packet> expected;
};

// Gives 125 wire bytes: 16 + 16 + 40 for the frame, 16 + 5 for the configuration packet and 16 +
// 16 for the keep-alive. The expected data of the frame begins with its serial block, as the
// listener gets it.
Stream WriteStream(const Kind& kind, uint64_t nonce)
{
    End sender(kind.code, nonce, 0);
    Stream s;
    const Bytes frame = Pattern(40, 1), config = Pattern(5, 2), keepAlive = Pattern(16, 3);
    EXPECT_EQ(sender.write(0, 0x03, 77, frame, 0xA1B2C3D4), 0);
    EXPECT_EQ(sender.write(1, 0x03, 78, config), 0);
    EXPECT_EQ(sender.write(4, 0, 0, keepAlive), 0);
    s.wire = sender.sink.wire;
    s.expected = {
        {0, 0x03, 77, 40, Cat({SerialBlock(0xA1B2C3D4), frame})},
        {1, 0x03, 78, 5, config},
        {4, 0, 0, 16, keepAlive},
    };
    return s;
}

TEST_F(DataPacketHandlerTest, ParsesTheSameStreamAtEverySplitPoint)
{
    const uint64_t nonce = 0x0123456789ABCDEFull;
    for (const Kind& kind : kKinds) {
        const Stream s = WriteStream(kind, nonce);
        // Runs from 0 to the full size inclusive, so at both ends one of the two chunks is empty,
        // which parse must accept without an error.
        for (size_t split = 0; split <= s.wire.size(); ++split) {
            // A new receiver for each split, since the decryptor's counter has moved on after a
            // run and must start at the sender's nonce again.
            End receiver(kind.code, 0, nonce);
            const Bytes first(s.wire.begin(), s.wire.begin() + split), rest(s.wire.begin() + split, s.wire.end());
            ASSERT_GE(receiver.feed(first), 0) << kind.name << " split " << split;
            ASSERT_GE(receiver.feed(rest), 0) << kind.name << " split " << split;
            EXPECT_EQ(receiver.collector.packets, s.expected) << kind.name << " split " << split;
            EXPECT_TRUE(receiver.pending.empty()) << kind.name << " split " << split;
        }
        // And one byte at a time.
        End receiver(kind.code, 0, nonce);
        for (unsigned char b : s.wire)
            ASSERT_GE(receiver.feed({b}), 0) << kind.name;
        EXPECT_EQ(receiver.collector.packets, s.expected) << kind.name;
    }
}

TEST_F(DataPacketHandlerTest, ConsumesHeaderAndSerialBlockBeforeTheWholePayload)
{
    // A frame with a serial block and 20 payload bytes: 16 + 16 + 20 on the wire. Each
    // row offers the next chunk (the unconsumed rest is offered again in front of it).
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
        std::vector<int> results;
    };
    // Header and serial block are consumed as soon as each is complete, the payload only as a
    // whole. In the third row 32 bytes go at once, 19 payload bytes yield 0, and the last byte
    // releases all 20. In the second row the 8 bytes left over plus 28 new ones give 36.
    const Case cases[] = {
        {"15 bytes, then the 16th", {15, 1, 36}, {0, 16, 36}},
        {"header and half the block", {24, 28}, {16, 36}},
        {"header, block, part of the payload", {32, 19, 1}, {32, 0, 20}},
        {"all but the last byte", {51, 1}, {32, 20}},
        {"whole packet", {52}, {52}},
    };
    End sender(kDataCipherChaCha20, 5, 0);
    const Bytes payload = Pattern(20, 4);
    ASSERT_EQ(sender.write(0, 0x02, 1, payload, 7), 0);
    ASSERT_EQ(sender.sink.wire.size(), 52u);
    for (const Case& c : cases) {
        End receiver(kDataCipherChaCha20, 0, 5);
        size_t at = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const Bytes chunk(sender.sink.wire.begin() + at, sender.sink.wire.begin() + at + c.chunks[i]);
            at += c.chunks[i];
            EXPECT_EQ(receiver.feed(chunk), c.results[i]) << c.name << ", chunk " << i;
            // The listener hears of the packet with the last chunk and not before, even when
            // header and block were consumed earlier.
            EXPECT_EQ(receiver.collector.packets.size(), i + 1 == c.chunks.size() ? 1u : 0u) << c.name;
        }
        ASSERT_EQ(receiver.collector.packets.size(), 1u) << c.name;
        EXPECT_EQ(receiver.collector.packets[0].data, Cat({SerialBlock(7), payload})) << c.name;
    }
}

TEST_F(DataPacketHandlerTest, DeliversSeveralPacketsOfOneChunkInOrder)
{
    const Stream s = WriteStream(kKinds[2], 99);
    End receiver(kDataCipherSalsa20, 0, 99);
    // A single parse call has to go on through all three packets and return their total of 125
    // bytes, not stop after the first.
    EXPECT_EQ(receiver.feed(s.wire), static_cast<int>(s.wire.size()));
    EXPECT_EQ(receiver.collector.packets, s.expected);
}

TEST_F(DataPacketHandlerTest, RebuildsTheSerialBlockWithZeros)
{
    // Reserved bytes are the peer's and are not handed on.
    End receiver(0, 0, 0);
    // Put together by hand, since the handler's own write fills the reserved bytes with zeros and
    // could not produce 0xAA.
    const Bytes wire = Cat({PlainHeader(0, 0x02, 5, 3), SerialBlock(7, 0xAA), {1, 2, 3}});
    ASSERT_EQ(receiver.feed(wire), static_cast<int>(wire.size()));
    ASSERT_EQ(receiver.collector.packets.size(), 1u);
    EXPECT_EQ(ToHex(receiver.collector.packets[0].data), "07000000000000000000000000000000010203");
}

TEST_F(DataPacketHandlerTest, EmptyPayloadIsDeliveredWithoutSteppingTheDecryptor)
{
    // The peer sends a header announcing 0 bytes (one cipher call), then a full packet.
    const uint64_t nonce = 40;
    // The encryptor is used directly because the handler's write refuses an empty payload.
    auto peer = CreateDataEncryptor(kDataCipherChaCha20);
    ASSERT_EQ(peer->init(TestKey().data(), LE(nonce, 8).data()), 0);
    // Takes its argument by value and enciphers that copy in place. One call is one step of the
    // nonce counter.
    auto seal = [&](Bytes b) {
        EXPECT_EQ(peer->encrypt(b.data(), static_cast<int>(b.size()), b.data()), static_cast<int>(b.size()));
        return b;
    };
    const Bytes payload = Pattern(9, 5);
    // Elements of a braced list are evaluated from left to right, so the three calls take nonces
    // 40, 41 and 42 in wire order. A parser that stepped for the empty payload would try the
    // second header under 42 and fail its checksum.
    const Bytes wire = Cat({seal(PlainHeader(2, 0, 11, 0)), seal(PlainHeader(0, 1, 12, 9)), seal(payload)});

    End receiver(kDataCipherChaCha20, 0, nonce);
    ASSERT_EQ(receiver.feed(wire), static_cast<int>(wire.size()));
    const std::vector<Packet> expected = {{2, 0, 11, 0, {}}, {0, 1, 12, 9, payload}};
    EXPECT_EQ(receiver.collector.packets, expected);
}

TEST_F(DataPacketHandlerTest, CorruptHeaderFailsWithBothChecksumsAndStaysFailed)
{
    End receiver(0, 0, 0);
    Bytes wire = Cat({PlainHeader(1, 1, 123, 4), {9, 9, 9, 9}});
    const uint16_t stored = static_cast<uint16_t>(wire[14] | wire[15] << 8);
    // Flips one bit in the second timestamp byte, the low half of a checksum word. The word sum
    // goes from 0x8001 to 0x8041, so the stored checksum is 32766 and the computed one 32702.
    wire[3] ^= 0x40;
    const uint16_t computed = InternetChecksum(wire.data(), 14);

    testing::internal::CaptureStdout();
    EXPECT_EQ(receiver.feed(wire), -998);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CHECKSUM ERROR. " + std::to_string(computed) + " != " + std::to_string(stored)),
              std::string::npos)
        << out;
    EXPECT_TRUE(receiver.collector.packets.empty());

    // The decryptor has stepped past the bad header: nothing after it can be trusted.
    const Bytes good = Cat({PlainHeader(1, 1, 124, 1), {1}});
    // Calls parse directly, because feed would put the rejected bytes in front again. This way a
    // well-formed packet on its own is shown to be refused.
    EXPECT_EQ(receiver.handler.parse(reinterpret_cast<const char*>(good.data()), static_cast<int>(good.size())), -998);
    EXPECT_TRUE(receiver.collector.packets.empty());
}

TEST_F(DataPacketHandlerTest, RefusesPacketsLargerThanTheBufferBeforeDecipheringThem)
{
    // A 64-byte buffer holds the header, the serial block when one is read, and the payload.
    struct Case {
        int bufferSize;
        uint8_t type, flags;
        uint32_t length;
        int expected;  // 0: accepted
    };
    // 64 bytes less the 16-byte header leave 48, and 32 with a serial block. The two huge lengths
    // would turn negative as an int, and 0xFFFFFFFF + 16 wraps to 15 in 32 bits, which would seem
    // to fit.
    const Case cases[] = {
        {64, 1, 0x00, 48, 0},           {64, 1, 0x00, 49, -982}, {64, 0, 0x02, 32, 0}, {64, 0, 0x02, 33, -982},
        {64, 1, 0x02, 48, 0},  // no serial block on type 1
        {64, 0, 0x00, 0xFFFFFFFF, -982}, {64, 0, 0x02, 0x80000000, -982},
        // The smallest buffer has no room for a serial block, even with nothing after it.
        {17, 0, 0x00, 1, 0},            {17, 0, 0x02, 0, -982},
    };
    for (const Case& c : cases) {
        End receiver(0, 0, 0, c.bufferSize);
        const bool block = c.type == 0 && (c.flags & 0x02);
        // Only the header (and block) are offered: a refusal must not wait for the payload.
        Bytes wire = Cat({PlainHeader(c.type, c.flags, 1, c.length), block ? SerialBlock(3) : Bytes()});
        const int rc = receiver.feed(wire);
        if (c.expected < 0) {
            EXPECT_EQ(rc, c.expected) << "length " << c.length;
            // The refusal sticks: later bytes get -998, the result of a broken stream, rather than
            // -982 again.
            EXPECT_EQ(receiver.feed(Bytes(16, 0)), -998) << "length " << c.length;
            continue;
        }
        EXPECT_EQ(rc, static_cast<int>(wire.size())) << "length " << c.length;
        EXPECT_EQ(receiver.feed(Pattern(c.length, 0)), static_cast<int>(c.length));
        ASSERT_EQ(receiver.collector.packets.size(), 1u) << "length " << c.length;
    }
}

TEST_F(DataPacketHandlerTest, RefusedWritesSendNothingAndTakeNoCipherStep)
{
    End sender(kDataCipherChaCha20, 1, 0, 64);
    const Bytes ok = Pattern(10, 0);
    EXPECT_EQ(sender.handler.write(0, 0, 0, nullptr, 10, 0), -998);
    EXPECT_EQ(sender.write(0, 0, 0, Bytes()), -998);
    // One byte too many in both cases: 16 + 49 and 16 + 16 + 33 are 65 against a buffer of 64.
    EXPECT_EQ(sender.write(1, 0, 0, Pattern(49, 0)), -982);
    EXPECT_EQ(sender.write(0, 0x02, 0, Pattern(33, 0)), -982);
    EXPECT_EQ(sender.sink.calls, 0);
    EXPECT_EQ(sender.write(0, 0x02, 0, Pattern(32, 0)), 0);  // the largest that fits
    ASSERT_EQ(sender.write(1, 0, 9, ok), 0);

    // The receiver, stepping twice per packet, reads both.
    End receiver(kDataCipherChaCha20, 0, 1, 64);
    // The two accepted packets must have used nonces 1 to 4. Had a refused write stepped the
    // encryptor, the receiver would be out of step and the header checksum would fail.
    ASSERT_EQ(receiver.feed(sender.sink.wire), static_cast<int>(sender.sink.wire.size()));
    ASSERT_EQ(receiver.collector.packets.size(), 2u);
    EXPECT_EQ(receiver.collector.packets[1].data, ok);

    DataPacketHandler idle;
    EXPECT_EQ(idle.write(0, 0, 0, reinterpret_cast<const char*>(ok.data()), 10, 0), -997);
}

TEST_F(DataPacketHandlerTest, FailedSendBreaksTheStreamUntilReleased)
{
    // A 16-byte keep-alive is a 32-byte packet.
    struct Case {
        const char* name;
        std::vector<int> script;
        int expected;
        const char* line;
    };
    // A positive short count makes the handler send the rest: 5, 7 and 3 bytes are taken, then the
    // unscripted fourth call takes the remaining 17. A count above what was offered is an error,
    // not a success.
    const Case cases[] = {
        {"pieces", {5, 7, 3}, 0, nullptr},
        {"zero write", {0}, -989, "SEND: ZERO."},
        {"time-out", {-992}, -992, "SEND: TIMEOUT."},
        {"peer closed", {-991}, -991, "SEND: EOF."},
        {"broken", {-988}, -988, "SEND: -988."},
        {"half, then time-out", {16, -992}, -992, "SEND: TIMEOUT."},
        {"over-reported", {kOverReport}, -985, "SEND (CT): 33 != 32"},
    };
    for (const Case& c : cases) {
        End sender(kDataCipherSalsa20, 3, 0);
        sender.sink.script = c.script;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sender.write(4, 0, 0, Pattern(16, 0)), c.expected) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        }
        // Noted after the first write, so that the check below can show that the refused calls
        // never reached the delegate.
        const int calls = sender.sink.calls;
        if (c.expected == 0) {
            EXPECT_EQ(sender.sink.wire.size(), 32u) << c.name;
            EXPECT_EQ(sender.write(4, 0, 0, Pattern(16, 0)), 0) << c.name;
            continue;
        }
        // The cipher has stepped past a packet the peer did not get whole.
        EXPECT_EQ(sender.write(4, 0, 0, Pattern(16, 0)), -988) << c.name;
        EXPECT_EQ(sender.handler.send("x", 1), -988) << c.name;
        EXPECT_EQ(sender.sink.calls, calls) << c.name;
        // A new connection starts over.
        sender.handler.release();
        ASSERT_EQ(sender.handler.init(&sender.collector, &sender.sink, sender.enc.get(), sender.dec.get(), 64), 0);
        // The script was used up by the first write, so the sink now takes everything. The 64
        // bytes of buffer given above are ample for this 32-byte packet.
        EXPECT_EQ(sender.write(4, 0, 0, Pattern(16, 0)), 0) << c.name;
    }
}

TEST_F(DataPacketHandlerTest, ConcurrentWritersKeepEveryPacketWholeAndInStep)
{
    constexpr int kThreads = 4;
    constexpr int kPackets = 200;
    // The sink has no lock of its own, so its wire and counter stay intact only if the handler
    // lets one writer at a time through to send.
    End sender(kDataCipherChaCha20, 77, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; sender is
        // shared by reference.
        threads.emplace_back([&sender, t] {
            for (int i = 0; i < kPackets; ++i) {
                // Payload: thread, sequence, then filler of a size that varies.
                Bytes p = Cat({{static_cast<unsigned char>(t)}, LE(static_cast<uint64_t>(i), 4),
                               Pattern(static_cast<size_t>(1 + (i * 37 + t) % 300), static_cast<unsigned>(i))});
                EXPECT_EQ(sender.write(0, 0x02, static_cast<uint64_t>(t), p, static_cast<unsigned>(i)), 0);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();

    End receiver(kDataCipherChaCha20, 0, 77);
    // Deciphers in wire order from nonce 77. This works only if nonces were taken in the order in
    // which packets were sent, with no other writer between a header and its payload.
    ASSERT_EQ(receiver.feed(sender.sink.wire), static_cast<int>(sender.sink.wire.size()));
    ASSERT_EQ(receiver.collector.packets.size(), static_cast<size_t>(kThreads * kPackets));
    int next[kThreads] = {};
    for (const Packet& p : receiver.collector.packets) {
        // Bytes 0 to 15 are the serial block, 16 the thread, 17 to 20 the sequence number, and the
        // filler starts at 21. The low two sequence bytes are enough for numbers below 200.
        const int t = p.data[16];
        ASSERT_LT(t, kThreads);
        const int i = static_cast<int>(p.data[17] | p.data[18] << 8);
        EXPECT_EQ(p.timestamp, static_cast<uint64_t>(t));
        // Packets of different threads may interleave freely, but those of one thread must appear
        // in the order it wrote them.
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(ToHex(p.data.data(), 4), ToHex(LE(static_cast<uint64_t>(i), 4)));
        EXPECT_EQ(Bytes(p.data.begin() + 21, p.data.end()),
                  Pattern(static_cast<size_t>(1 + (i * 37 + t) % 300), static_cast<unsigned>(i)));
    }
}

// Keeps the last packet in a buffer reserved up front and sums what it receives, so that
// counting allocations sees only the handler's.
class Loopback final : public DataPacketHandler::Delegate, public DataPacketHandler::Listener {
public:
    explicit Loopback(size_t capacity) : last(capacity) {}
    int send(DataPacketHandler*, const char* data, int len) override
    {
        // Appends, because a packet may arrive in several sends. The buffer does not grow, so
        // lastLen must be set back to 0 before each packet.
        std::memcpy(last.data() + lastLen, data, static_cast<size_t>(len));
        lastLen += static_cast<size_t>(len);
        return len;
    }
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader*, const char* data, int len) override
    {
        ++packets;
        // An empty packet has no last byte to read, hence the test of len.
        sum += len > 0 ? static_cast<unsigned char>(data[len - 1]) : 0;
    }
    void onDataPacketHandlerError(DataPacketHandler*, int) override {}

    Bytes last;
    size_t lastLen = 0;
    int packets = 0;
    unsigned long sum = 0;
};

TEST_F(DataPacketHandlerTest, SteadyStatePacketsAllocateNothing)
{
    constexpr int kPayload = 65536;
    // Exactly the payload plus 16 bytes of header and 16 of serial block, so each packet fills the
    // handlers' buffers to the limit.
    constexpr int kBuffer = kPayload + 32;
    for (const Kind& kind : kKinds) {
        auto enc = CreateDataEncryptor(kind.code);
        auto dec = CreateDataDecryptor(kind.code);
        ASSERT_EQ(enc->init(TestKey().data(), LE(1, 8).data()), 0);
        // The same nonce as the encryptor's, since the reader parses what the writer has just
        // produced and both counters advance together.
        ASSERT_EQ(dec->init(TestKey().data(), LE(1, 8).data()), 0);
        Loopback io(kBuffer);
        DataPacketHandler writer, reader;
        ASSERT_EQ(writer.init(&io, &io, enc.get(), dec.get(), kBuffer), 0);
        ASSERT_EQ(reader.init(&io, &io, enc.get(), dec.get(), kBuffer), 0);
        const Bytes payload = Pattern(kPayload, 1);

        // Taken after both inits and the payload are done, so setup may allocate. The first packet
        // is already counted: there is no warm-up round.
        const long before = NewCallCount();
        for (int i = 0; i < 20; ++i) {
            io.lastLen = 0;
            EXPECT_EQ(writer.write(0, 0x02, 1, reinterpret_cast<const char*>(payload.data()), kPayload, 1), 0);
            EXPECT_EQ(reader.parse(reinterpret_cast<const char*>(io.last.data()), static_cast<int>(io.lastLen)),
                      kBuffer);
        }
        EXPECT_EQ(NewCallCount() - before, 0) << kind.name;
        EXPECT_EQ(io.packets, 20) << kind.name;
    }
}

}  // namespace
}  // namespace TSL

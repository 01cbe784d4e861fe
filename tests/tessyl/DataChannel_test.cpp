// Data channel over a scripted TCP client: open and close events in order, packets sent and received, keep-alives, broken sends.
#include "DataChannel.h"

#include "ChannelHandshake.h"
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "HexBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::FromHex;
using Test::ToHex;

// What the scripted TCP client was asked, and what it answers; owned by the test so that
// it outlives the client, which the channel deletes at close.
struct Connection {
    // Scripted answers.
    int openResult = 0;
    int startResult = 0;
    std::vector<int> sendResults;  // one per send, then everything is taken; kShort = len - 1
    // Recorded.
    int created = 0;
    std::string host;
    unsigned short port = 0;
    unsigned int tag = 0, id1 = 0, id2 = 0;
    // These starting values differ from what the channel is expected to pass (false, null and -1),
    // so a check that sees the expected value also shows that open was called and wrote it.
    bool ipv6 = true;
    const char* ext = "unset";
    int extLen = 0;
    TCPClient::Listener* listener = nullptr;
    int bufferSize = 0;
    int sendCalls = 0;
    int sendTimeoutMs = 0;
    Bytes sent;
    int preStops = 0, stops = 0, closes = 0, shutdowns = 0;
};
// Far larger than the packets sent in these tests, so it cannot be mistaken for a real byte count.
// The scripted send replaces it before returning.
constexpr int kShort = 1 << 30;

// Opens no socket. Calls leave their arguments or a count in the shared Connection and return the
// scripted answer, which lets a test choose how the connection behaves and then check how the
// channel used it.
class ScriptedTCPClient final : public TCPClient {
public:
    explicit ScriptedTCPClient(Connection* c) : mC(c) {}

    int open(const char* host, unsigned short port, unsigned int tag, unsigned int id1, unsigned int id2, bool ipv6,
             const char* ext, int extLen) override
    {
        mC->host = host;
        mC->port = port;
        mC->tag = tag;
        mC->id1 = id1;
        mC->id2 = id2;
        mC->ipv6 = ipv6;
        // Keeps the pointer, not the text, since the tests compare it with null.
        mC->ext = ext;
        mC->extLen = extLen;
        return mC->openResult;
    }
    int start(Listener* listener, int size, char*) override
    {
        // Keeping the listener lets a test play the receiver thread: it calls the channel's
        // callbacks directly, with no real thread or socket. It stays null until the channel has
        // started the client.
        mC->listener = listener;
        mC->bufferSize = size;
        return mC->startResult;
    }
    int send(const char* data, int len, int timeoutMs) override
    {
        ++mC->sendCalls;
        mC->sendTimeoutMs = timeoutMs;
        // Without a scripted result the whole packet is accepted. Scripted results are used up
        // from the front: with {kShort}, a 32-byte packet returns 31, and the send after it takes
        // everything again.
        int n = len;
        if (!mC->sendResults.empty()) {
            n = mC->sendResults.front();
            mC->sendResults.erase(mC->sendResults.begin());
            if (n == kShort)
                n = len - 1;
        }
        // Records just the bytes reported as taken, so a negative result leaves the record as it
        // was.
        if (n > 0)
            mC->sent.insert(mC->sent.end(), data, data + n);
        return n;
    }
    void preStop() override { ++mC->preStops; }
    void stop() override { ++mC->stops; }
    void close() override { ++mC->closes; }
    void shutdown() override { ++mC->shutdowns; }

private:
    Connection* const mC;
};

class TestChannel final : public DataChannel {
public:
    TestChannel(_ChannelType type, Connection* c) : DataChannel(type), mC(c) {}
    // Closes while this class's own part still exists. By the time the base destructor runs, mC is
    // gone and a virtual call no longer reaches this class. The Connection and the listener have
    // to outlive the channel, so the tests declare them first.
    ~TestChannel() override { close(); }

protected:
    std::unique_ptr<TCPClient> createTCPClient() override
    {
        ++mC->created;
        // A reopened channel gets a new client, but it records into the same Connection, so counts
        // and sent bytes run on across connections unless a test clears them.
        return std::make_unique<ScriptedTCPClient>(mC);
    }

private:
    Connection* const mC;
};

struct Received {
    unsigned char type, flags;
    uint64_t timestamp;
    Bytes data;
    bool operator==(const Received&) const = default;
};

// GoogleTest uses this to print packets when a comparison fails. The casts to int make type 5
// print as a number instead of a control character.
std::ostream& operator<<(std::ostream& os, const Received& r)
{
    return os << "{" << int(r.type) << ", " << int(r.flags) << ", " << r.timestamp << ", " << ToHex(r.data) << "}";
}

// Turns callbacks into plain strings, with the error code appended where there is one, so a single
// vector comparison checks which events came, in what order and with which code. Packets go to a
// list of their own, so their order relative to events is not recorded.
class Recorder final : public DataChannel::Listener {
public:
    void onDataChannelHandshakeFailed(DataChannel*, int error) override { add("handshake failed", error); }
    void onDataChannelHandshakeDone(DataChannel*) override { add("handshake done"); }
    void onDataChannelConnectionFailed(DataChannel*, int error) override { add("connection failed", error); }
    void onDataChannelConnected(DataChannel*) override { add("connected"); }
    void onDataChannelDisconnected(DataChannel*) override { add("disconnected"); }
    void onDataChannelDataReady(DataChannel* channel, unsigned char type, unsigned char flags, uint64_t timestamp,
                                const char* data, int len) override
    {
        // Copies the bytes, so the record stays valid whatever happens to the caller's buffer
        // after the callback.
        packets.push_back({type, flags, timestamp, Bytes(data, data + len)});
        if (onData)
            onData(channel);
    }
    void onDataChannelReadTimeout(DataChannel*) override { add("read timeout"); }
    void onDataChannelError(DataChannel*, int error) override { add("error", error); }

    std::vector<std::string> events;
    std::vector<Received> packets;
    // A plain function pointer, so a lambda stored here cannot capture; it gets the channel as its
    // argument instead. It runs inside the data callback, after the packet has been recorded.
    void (*onData)(DataChannel*) = nullptr;

private:
    void add(const char* what) { events.emplace_back(what); }
    void add(const char* what, int code) { events.push_back(std::string(what) + " " + std::to_string(code)); }
};

using Events = std::vector<std::string>;

ChannelConfig Config(uint32_t cipher, uint64_t encryptNonce, uint64_t decryptNonce, uint32_t bufferSize = 4096)
{
    // The braces zero every field first, so whatever is not set below has a known value.
    ChannelConfig c{};
    c.cipher = cipher;
    for (int i = 0; i < ChannelConfig::kKeySize; ++i)
        c.key[i] = static_cast<unsigned char>(0x40 + i);
    for (int i = 0; i < ChannelConfig::kNonceSize; ++i) {
        // Stores the nonces lowest byte first: 100 becomes 0x64 followed by zeros. The shift takes
        // the i-th byte of the 64-bit value, and the cast drops the rest.
        c.encryptNonce[i] = static_cast<unsigned char>(encryptNonce >> (8 * i));
        c.decryptNonce[i] = static_cast<unsigned char>(decryptNonce >> (8 * i));
    }
    c.bufferSize = bufferSize;
    return c;
}

// The receiver's end of the connection: encrypts what it sends under the channel's
// decrypt nonce and decrypts what it gets under the channel's encrypt nonce.
class Peer final : public DataPacketHandler::Delegate, public DataPacketHandler::Listener {
public:
    explicit Peer(const ChannelConfig& c) : mEnc(CreateDataEncryptor(c.cipher)), mDec(CreateDataDecryptor(c.cipher))
    {
        EXPECT_EQ(mEnc->init(c.key, c.decryptNonce), 0);
        EXPECT_EQ(mDec->init(c.key, c.encryptNonce), 0);
        // The peer passes itself as both delegate and listener, so write comes back through send
        // and parse comes back through onDataPacketHandlerProcessData.
        EXPECT_EQ(mHandler.init(this, this, mEnc.get(), mDec.get(), 1 << 16), 0);
    }
    Bytes packet(unsigned char type, unsigned char flags, uint64_t timestamp, const Bytes& payload,
                 unsigned int serial = 0)
    {
        // The handler's write hands its output to send, which appends to wire, so wire is cleared
        // first to hold this one packet, however many pieces it arrives in. The encryptor is kept
        // between calls, so packets have to reach the channel in the order they were built.
        wire.clear();
        EXPECT_EQ(mHandler.write(type, flags, timestamp, reinterpret_cast<const char*>(payload.data()),
                                 static_cast<int>(payload.size()), serial),
                  0);
        return wire;
    }
    int parse(const Bytes& bytes)
    {
        return mHandler.parse(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    int send(DataPacketHandler*, const char* data, int len) override
    {
        wire.insert(wire.end(), data, data + len);
        // Returning the full length tells the handler that everything was taken, so writing at the
        // peer does not fail for lack of room.
        return len;
    }
    void onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* h, const char* data, int len) override
    {
        got.push_back({h->type, h->flags, h->timestamp, Bytes(data, data + len)});
    }
    // Left empty because the tests judge the peer by parse's return value and the packets in got.
    void onDataPacketHandlerError(DataPacketHandler*, int) override {}

    Bytes wire;
    std::vector<Received> got;

private:
    std::unique_ptr<DataEncryptor> mEnc;
    std::unique_ptr<DataDecryptor> mDec;
    // Declared last and therefore destroyed first, before the encryptor and decryptor whose raw
    // pointers it was given.
    DataPacketHandler mHandler;
};

class DataChannelTest : public ::testing::Test {
protected:
    int open(TestChannel& channel, const ChannelConfig& config, unsigned int id1 = 11, unsigned int id2 = 22)
    {
        return channel.open(&recorder, "127.0.0.1", 7000, id1, id2, &config);
    }
    // Hands bytes to the channel as its TCP client would and returns what the channel put in used:
    // the number of bytes consumed, or a negative code when parsing fails. The channel must be
    // open, since the listener is recorded by start.
    int deliver(const Bytes& bytes)
    {
        int used = 0;
        connection.listener->onTCPClientDataReady(nullptr, reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &used);
        return used;
    }

    Connection connection;
    Recorder recorder;
};

TEST_F(DataChannelTest, OpenRefusesBadArgumentsWithoutAnyEvent)
{
    TestChannel channel(kChannelTypeVideo, &connection);
    const ChannelConfig config = Config(0, 0, 0);
    struct Case {
        const char* name;
        bool listener;
        const char* host;
        unsigned short port;
        bool config;
    };
    // Each row spoils one argument and keeps the others valid, so a row that is not refused points
    // at the missing check.
    const Case cases[] = {
        {"no listener", false, "127.0.0.1", 1, true}, {"no host", true, nullptr, 1, true},
        {"empty host", true, "", 1, true},            {"port 0", true, "127.0.0.1", 0, true},
        {"no configuration", true, "127.0.0.1", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(channel.open(c.listener ? &recorder : nullptr, c.host, c.port, 1, 2, c.config ? &config : nullptr),
                  -998)
            << c.name;
    }
    EXPECT_EQ(recorder.events, Events{});
    EXPECT_EQ(connection.created, 0);
}

TEST_F(DataChannelTest, OpenAndCloseReportTheirEventsInOrder)
{
    struct Case {
        const char* name;
        _ChannelType type;
        uint32_t bufferSize;
        int openResult, startResult;
        int expected;
        Events events;  // from open, then from close
        int created;    // TCP clients
    };
    // The rows stop open at successive stages. A bad type or buffer size is refused before a TCP
    // client exists, so close has nothing to report. Once a client was created, even a failed open
    // is followed by "disconnected" at close.
    const Case cases[] = {
        {"opened", kChannelTypeVideo, 4096, 0, 0, 0, {"handshake done", "connected", "disconnected"}, 1},
        {"unused type 5", static_cast<_ChannelType>(5), 4096, 0, 0, -995, {"connection failed -995"}, 0},
        {"buffer of 16", kChannelTypeAudio, 16, 0, 0, -998, {"connection failed -998"}, 0},
        {"handshake refused", kChannelTypeHid, 4096, -984, 0, -984,
         {"handshake failed -984", "connection failed -984", "disconnected"}, 1},
        {"receiver not started", kChannelTypeMedia, 4096, 0, -993, -993,
         {"handshake done", "connection failed -993", "disconnected"}, 1},
    };
    for (const Case& c : cases) {
        Connection conn;
        conn.openResult = c.openResult;
        conn.startResult = c.startResult;
        Recorder rec;
        TestChannel channel(c.type, &conn);
        const ChannelConfig config = Config(kDataCipherChaCha20, 1, 2, c.bufferSize);
        EXPECT_EQ(channel.open(&rec, "10.0.0.9", 7000, 11, 22, &config), c.expected) << c.name;
        channel.close();
        channel.close();  // closing a closed channel reports nothing
        EXPECT_EQ(rec.events, c.events) << c.name;
        EXPECT_EQ(conn.created, c.created) << c.name;
        // Equal counts show that a client is closed exactly once although close was called twice,
        // and that no close happens where no client was made.
        EXPECT_EQ(conn.closes, c.created) << c.name;
        // Stopped (joined) before closed, at open's failure or at close.
        EXPECT_EQ(conn.stops, c.created) << c.name;
    }
}

TEST_F(DataChannelTest, ClosedChannelOpensAgainWithFreshCiphers)
{
    const ChannelConfig config = Config(kDataCipherSalsa20, 100, 200);
    TestChannel channel(kChannelTypeVideo, &connection);
    for (int round = 0; round < 2; ++round) {
        // The record is shared by both rounds. Without clearing it, the second peer would start
        // parsing at the first connection's bytes.
        connection.sent.clear();
        ASSERT_EQ(open(channel, config), 0) << round;
        ASSERT_EQ(channel.sendKeepAlive(1, 2), 0);
        // Each connection starts from the configured nonces again.
        Peer peer(config);
        // A new peer starts from the configured nonces, so the second round parses only if
        // reopening also reset the channel's encryptor instead of carrying on from the first
        // connection.
        EXPECT_EQ(peer.parse(connection.sent), static_cast<int>(connection.sent.size())) << round;
        ASSERT_EQ(peer.got.size(), 1u) << round;
        channel.close();
    }
    EXPECT_EQ(connection.created, 2);
}

TEST_F(DataChannelTest, OpenHandshakesWithTheTypesTagAndBothIdentifiers)
{
    struct Case {
        _ChannelType type;
        unsigned int tag;
    };
    const Case cases[] = {
        {kChannelTypeVideo, VIDEO_PREFIX},
        {kChannelTypeAudio, AUDIO_PREFIX},
        {kChannelTypeHid, HID_PREFIX},
        {kChannelTypeMedia, MEDIA_PREFIX},
    };
    for (const Case& c : cases) {
        Connection conn;
        Recorder rec;
        TestChannel channel(c.type, &conn);
        const ChannelConfig config = Config(0, 0, 0, 262144);
        // The second identifier is close to the unsigned maximum, so a narrowing or a sign change
        // on the way to the client would show.
        ASSERT_EQ(channel.open(&rec, "10.0.0.9", 7001, 5, 0xFFFFFFFE, &config), 0);
        EXPECT_EQ(conn.host, "10.0.0.9");
        EXPECT_EQ(conn.port, 7001);
        EXPECT_EQ(conn.tag, c.tag);
        EXPECT_EQ(conn.id1, 5u);
        EXPECT_EQ(conn.id2, 0xFFFFFFFEu);
        EXPECT_FALSE(conn.ipv6);
        EXPECT_EQ(conn.ext, nullptr);
        EXPECT_EQ(conn.extLen, -1);
        EXPECT_EQ(conn.listener, &channel);
        EXPECT_EQ(conn.bufferSize, 262144);
    }
}

TEST_F(DataChannelTest, SecondOpenIsBusyAndKeepsTheFirstConnection)
{
    TestChannel channel(kChannelTypeVideo, &connection);
    const ChannelConfig config = Config(0, 0, 0);
    ASSERT_EQ(open(channel, config), 0);
    Recorder other;
    EXPECT_EQ(channel.open(&other, "10.0.0.1", 1, 1, 1, &config), -994);
    // The refused listener must hear nothing, because the connection still belongs to the first
    // one.
    EXPECT_EQ(other.events, Events{});
    EXPECT_EQ(connection.created, 1);
    // Sending still works, which shows that the refused open left the running connection
    // untouched.
    EXPECT_EQ(channel.sendKeepAlive(1, 2), 0);
}

TEST_F(DataChannelTest, KeepAliveIsAType4PacketOfSyncThenAck)
{
    // Cipher codes 0 and 3 are both plain: the packet shows as it is, still checksummed.
    for (uint32_t cipher : {0u, 3u}) {
        Connection conn;
        TestChannel channel(kChannelTypeHid, &conn);
        const ChannelConfig config = Config(cipher, 0, 0);
        ASSERT_EQ(channel.open(&recorder, "127.0.0.1", 7000, 1, 2, &config), 0);
        ASSERT_EQ(channel.sendKeepAlive(5, 7), 0);
        // The second half is the payload: sync 5 and then ack 7, eight bytes each with the lowest
        // byte first. With a real cipher these bytes would not be readable, hence the plain codes.
        EXPECT_EQ(ToHex(conn.sent), "0400000000000000000010000000ffeb"
                                    "05000000000000000700000000000000")
            << cipher;
        EXPECT_EQ(conn.sendTimeoutMs, DataChannel::kSendTimeoutMs);
        EXPECT_EQ(channel.keepAliveSync(), 5u);
        EXPECT_EQ(channel.keepAliveAck(), 7u);
    }
}

TEST_F(DataChannelTest, SentPacketsDecipherAtThePeerInOrder)
{
    // The encrypt nonce starts two below the 64-bit wrap-around. If it goes up by one per packet,
    // the three packets use ...FE, ...FF and 0, so both ends have to wrap in the same way.
    const ChannelConfig config = Config(kDataCipherChaCha20, 0xFFFFFFFFFFFFFFFEull, 9);
    TestChannel channel(kChannelTypeVideo, &connection);
    ASSERT_EQ(open(channel, config), 0);
    const Bytes frame = FromHex("00000001674d0028");
    ASSERT_EQ(channel.send(0, 0x03, 123456, reinterpret_cast<const char*>(frame.data()), 8, 42), 0);
    ASSERT_EQ(channel.sendKeepAlive(0x0102030405060708ull, 9), 0);
    ASSERT_EQ(channel.send(255, 0, 0, "\x01", 1, 0), 0);

    Peer peer(config);
    ASSERT_EQ(peer.parse(connection.sent), static_cast<int>(connection.sent.size()));
    // The type 0 packet arrives with 16 bytes in front of its data that begin with the serial
    // number, 42 being 0x2a. The type 255 packet has no such prefix, so its payload stays one byte
    // long.
    const std::vector<Received> expected = {
        {0, 0x03, 123456, FromHex("2a000000000000000000000000000000 00000001674d0028")},
        {4, 0, 0, FromHex("0807060504030201 0900000000000000")},
        {255, 0, 0, {1}},
    };
    EXPECT_EQ(peer.got, expected);
}

TEST_F(DataChannelTest, ReceivedKeepAlivesStayInTheChannelAndTheRestIsDelivered)
{
    const ChannelConfig config = Config(kDataCipherSalsa20, 1, 0x8000000000000000ull);
    TestChannel channel(kChannelTypeVideo, &connection);
    ASSERT_EQ(open(channel, config), 0);
    Peer peer(config);
    struct Case {
        unsigned char type, flags;
        bool delivered;
    };
    // Every type with bit 2 set is a keep-alive, except 255, the end of data.
    const Case cases[] = {
        {0, 0x02, true}, {1, 0x01, true}, {2, 0, true},    {4, 0, false},   {5, 0, false},
        {7, 0, false},   {8, 0, true},    {12, 0, false},  {255, 0, true},  {251, 0, true},
    };
    Bytes wire;
    std::vector<Received> expected;
    for (const Case& c : cases) {
        // Three bytes, each holding the type, so type 7 carries 07 07 07. A payload delivered
        // under the wrong type is then easy to spot.
        const Bytes payload(3, c.type);
        const Bytes p = peer.packet(c.type, c.flags, c.type * 10u, payload, 77);
        // All packets are joined into one buffer, so a single delivery has to split them. The
        // keep-alives among them must still be deciphered, or the packets behind them would not
        // come out right.
        wire.insert(wire.end(), p.begin(), p.end());
        if (c.delivered) {
            Bytes data = payload;
            // The serial 77 is passed for every packet but shows up for type 0 alone, as the first
            // byte of a 16-byte prefix.
            if (c.type == 0)
                data.insert(data.begin(), {77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            expected.push_back({c.type, c.flags, c.type * 10u, data});
        }
    }
    EXPECT_EQ(deliver(wire), static_cast<int>(wire.size()));
    // Bit 2 has the value 4, so 12 (8 + 4) is kept back while 251, which has every bit but that
    // one, is delivered.
    EXPECT_EQ(recorder.packets, expected);
}

TEST_F(DataChannelTest, CorruptHeaderIsAFatalParseResult)
{
    const ChannelConfig config = Config(kDataCipherChaCha20, 1, 2);
    TestChannel channel(kChannelTypeAudio, &connection);
    ASSERT_EQ(open(channel, config), 0);
    Peer peer(config);
    Bytes wire = peer.packet(0, 1, 5, Bytes(10, 1));
    wire[2] ^= 1;
    // One flipped bit in the third byte is enough. The negative code takes the place of a byte
    // count, so the caller can tell a broken stream from one that merely needs more data.
    EXPECT_EQ(deliver(wire), -998);
    EXPECT_TRUE(recorder.packets.empty());
}

TEST_F(DataChannelTest, ReceiveFailureIsReportedOnceAndStopsTheReceiver)
{
    struct Case {
        int code;
        const char* line;
    };
    const Case cases[] = {
        {-991, "DataChannel %p: ERROR: EOF."},
        {-988, "DataChannel %p: ERROR: IO."},
        {-992, "DataChannel %p: ERROR: TIMEOUT."},
        {-998, "DataChannel %p: ERROR: -998."},
    };
    for (const Case& c : cases) {
        Connection conn;
        Recorder rec;
        TestChannel channel(kChannelTypeVideo, &conn);
        const ChannelConfig config = Config(0, 0, 0);
        ASSERT_EQ(channel.open(&rec, "127.0.0.1", 7000, 1, 2, &config), 0);
        // Drops the events of opening, so the comparison below sees just what the failure caused.
        rec.events.clear();
        char line[96];
        // The table's text is used as the format. Printing the channel's address with the same %p
        // gives the text expected in the log on any platform.
        snprintf(line, sizeof(line), c.line, static_cast<void*>(&channel));
        // This second client shares the Connection, so a preStop is counted whether the channel
        // calls it on the client passed in or on its own.
        ScriptedTCPClient client(&conn);
        testing::internal::CaptureStdout();
        conn.listener->onTCPClientError(&client, c.code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(rec.events, Events{"error " + std::to_string(c.code)});
        EXPECT_EQ(conn.preStops, 1) << c.code;
    }
}

TEST_F(DataChannelTest, ReadTimeoutGoesToTheListener)
{
    TestChannel channel(kChannelTypeHid, &connection);
    const ChannelConfig config = Config(0, 0, 0);
    ASSERT_EQ(open(channel, config), 0);
    recorder.events.clear();
    connection.listener->onTCPClientReadTimeout(nullptr);
    connection.listener->onTCPClientReadTimeout(nullptr);
    // Two time-outs give two events, and no error event, so a quiet connection is not treated as a
    // failed one.
    EXPECT_EQ(recorder.events, (Events{"read timeout", "read timeout"}));
}

TEST_F(DataChannelTest, FailedSendShutsTheConnectionDownAndRefusesLaterPackets)
{
    struct Case {
        const char* name;
        int sendResult;
        int expected;
    };
    // A short write has no error code of its own: the client returns length minus one and the
    // channel is expected to turn that into -992. The negative results are passed on unchanged.
    const Case cases[] = {
        {"short: time ran out between writes", kShort, -992},
        {"nothing went out in time", -992, -992},
        {"peer closed", -991, -991},
        {"connection broken", -988, -988},
    };
    for (const Case& c : cases) {
        Connection conn;
        conn.sendResults = {c.sendResult};
        Recorder rec;
        TestChannel channel(kChannelTypeVideo, &conn);
        const ChannelConfig config = Config(kDataCipherChaCha20, 1, 2);
        ASSERT_EQ(channel.open(&rec, "127.0.0.1", 7000, 1, 2, &config), 0);
        rec.events.clear();
        EXPECT_EQ(channel.sendKeepAlive(1, 1), c.expected) << c.name;
        EXPECT_EQ(conn.shutdowns, 1) << c.name;
        // The peer's decryptor is out of step: nothing more goes out.
        EXPECT_EQ(channel.sendKeepAlive(2, 2), -988) << c.name;
        EXPECT_EQ(channel.send(0, 0, 0, "x", 1, 0), -988) << c.name;
        // The count stays at 1, which shows that the two later packets were refused before they
        // reached the client.
        EXPECT_EQ(conn.sendCalls, 1) << c.name;
        // Reported by the receiver thread when the shut-down socket ends, not from here.
        EXPECT_EQ(rec.events, Events{}) << c.name;
    }
}

TEST_F(DataChannelTest, SendIsRefusedWhileNotOpen)
{
    TestChannel channel(kChannelTypeVideo, &connection);
    // -997 means not open, both before the first open and after close. A connection that broke
    // while open gives -988 instead, so callers can tell the two apart.
    EXPECT_EQ(channel.sendKeepAlive(1, 2), -997);
    const ChannelConfig config = Config(0, 0, 0);
    ASSERT_EQ(open(channel, config), 0);
    channel.close();
    EXPECT_EQ(channel.send(1, 0, 0, "abc", 3, 0), -997);
    EXPECT_EQ(connection.sendCalls, 0);
}

TEST_F(DataChannelTest, CloseFromTheReceiverThreadIsRefused)
{
    TestChannel channel(kChannelTypeVideo, &connection);
    const ChannelConfig config = Config(0, 0, 0);
    ASSERT_EQ(open(channel, config), 0);
    // The callback runs on the thread that calls deliver, here the test's own. Other tests close
    // freely from that thread, so the refusal has to come from being inside the callback.
    recorder.onData = [](DataChannel* c) { c->close(); };
    Peer peer(config);
    const Bytes wire = peer.packet(1, 1, 0, Bytes(4, 0));
    EXPECT_EQ(deliver(wire), static_cast<int>(wire.size()));
    EXPECT_EQ(recorder.packets.size(), 1u);
    // The refused close must leave the client alone. Closing it here would pull the connection
    // away from under the parse that is still running, and the packet sent next would fail.
    EXPECT_EQ(connection.closes, 0);
    EXPECT_EQ(channel.sendKeepAlive(1, 2), 0);
}

}  // namespace
}  // namespace TSL

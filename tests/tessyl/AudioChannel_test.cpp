// Audio channel over a scripted connection: blocks out as single packets, the receive path, open and close events.
#include "AudioChannel.h"

#include "ChannelHandshake.h"
#include "ScriptedDataConnection.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TSL {
namespace {

using test::DataPacket;
using test::ScriptedDataConnection;
using ScriptedAudioChannel = test::ScriptedChannel<AudioChannel>;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

// Receive-side and connection calls, all on the test thread.
class Recorder final : public AudioChannel::Listener {
public:
    // Calls as text in arrival order, so one comparison catches missing, extra and misplaced calls
    // alike.
    Events events;

    void onAudioChannelHandshakeFailed(AudioChannel*, int e) override { add("handshake failed", e); }
    void onAudioChannelHandshakeDone(AudioChannel*) override { events.push_back("handshake done"); }
    void onAudioChannelConnectionFailed(AudioChannel*, int e) override { add("connection failed", e); }
    void onAudioChannelConnected(AudioChannel*) override { events.push_back("connected"); }
    void onAudioChannelDisconnected(AudioChannel*) override { events.push_back("disconnected"); }
    void onAudioChannelDataReady(AudioChannel*, uint64_t timestamp, const char* data, int len) override
    {
        // The length is passed explicitly because the payload is raw bytes, not a terminated
        // string; 'a' at timestamp 55 reads "block 55 a".
        events.push_back("block " + std::to_string(timestamp) + " " + std::string(data, len));
    }
    void onAudioChannelDataEnded(AudioChannel*) override { events.push_back("ended"); }
    void onAudioChannelReadTimeout(AudioChannel*) override { events.push_back("read timeout"); }
    void onAudioChannelError(AudioChannel*, int e) override { add("error", e); }

private:
    void add(const char* what, int code) { events.push_back(std::string(what) + " " + std::to_string(code)); }
};

class AudioChannelTest : public ::testing::Test {
protected:
    int open() { return channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config); }

    // Declaration order matters here: connection is built from config, and channel comes last so
    // that it is destroyed first, while the connection and listener it points at still exist.
    ChannelConfig config = test::ScriptedChannelConfig();
    ScriptedDataConnection connection{config};
    Recorder listener;
    ScriptedAudioChannel channel{&connection};
};

TEST_F(AudioChannelTest, OpensWithTheAudioTagAndTheStreamsIds)
{
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(connection.tag, AUDIO_PREFIX);
    EXPECT_EQ(connection.id1, 7u);
    EXPECT_EQ(connection.id2, 3u);
    EXPECT_EQ(listener.events, (Events{"handshake done", "connected"}));
    // The refused second open leaves the first one standing, as the "disconnected" from the close
    // below shows.
    EXPECT_EQ(open(), eErrorCodeBusy);
    channel.close();
    EXPECT_EQ(listener.events.back(), "disconnected");
}

TEST_F(AudioChannelTest, RefusesBadOpenArgumentsBeforeConnecting)
{
    AudioChannel::Listener* const none = nullptr;
    // Each call spoils one argument and keeps the rest as in open(), so a refusal can only come
    // from that argument.
    EXPECT_EQ(channel.open(none, "127.0.0.1", 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, nullptr, 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "", 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 0, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, nullptr), eErrorCodeInvalid);
    // No client was requested and no listener call was made, so the caller learns of the refusal
    // from the return value alone.
    EXPECT_EQ(connection.clientsCreated(), 0);
    EXPECT_TRUE(listener.events.empty());
}

TEST_F(AudioChannelTest, FailedReceiverStartReportsAndCloses)
{
    // Only start fails; openResult stays 0, which is why "handshake done" still precedes the
    // failure.
    connection.startResult = eErrorCodeNoResources;
    EXPECT_EQ(open(), eErrorCodeNoResources);
    EXPECT_EQ(listener.events, (Events{"handshake done", "connection failed -978", "disconnected"}));
    // The channel has closed itself by now, without the test calling close.
    EXPECT_EQ(channel.send(1, "x", 1), eErrorCodeNotInitialized);
}

TEST_F(AudioChannelTest, SendsEachBlockAsOnePacketWithTheBlockFlag)
{
    ASSERT_EQ(open(), 0);
    const Bytes block(9600, 0x5A);
    ASSERT_EQ(channel.send(123456, reinterpret_cast<const char*>(block.data()), 9600), 0);
    ASSERT_EQ(channel.send(123457, "ab", 2), 0);
    // Read without waiting, so this also relies on send handing its bytes to the client before it
    // returns. The fields are type, flags, timestamp, hasSerial, serial and payload.
    EXPECT_EQ(connection.sent(),
              (std::vector<DataPacket>{{0, 0x01, 123456, false, 0, block}, {0, 0x01, 123457, false, 0, Bytes{'a', 'b'}}}));
}

TEST_F(AudioChannelTest, ReturnsTheSendFailure)
{
    ASSERT_EQ(open(), 0);
    // Checked before any failure is scripted, so this code is the channel's own; the one below
    // comes from the client and must pass through unchanged.
    EXPECT_EQ(channel.send(1, nullptr, 4), eErrorCodeInvalid);
    connection.failSendsWith(eErrorCodeTimeout);
    EXPECT_EQ(channel.send(1, "abcd", 4), eErrorCodeTimeout);
}

TEST_F(AudioChannelTest, ReceivePathReportsEachPacketKind)
{
    struct Packet {
        unsigned char type, flags;
        Bytes payload;
    };
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        Events expected;
    };
    // Type 255 ends the stream, and a block after it must give an error instead of a block event.
    // Its one zero byte of payload sends it through the normal framing in deliver, not the branch
    // for empty payloads.
    const Case cases[] = {
        {"blocks, flags not looked at", {{0, 1, Bytes{'a'}}, {0, 0, Bytes{'b'}}}, {"block 55 a", "block 55 b"}},
        {"a configuration type is unknown here", {{1, 1, Bytes(16, 0)}}, {"error -998"}},
        {"keep-alive stays in the data channel", {{4, 0, Bytes(16, 0)}}, {}},
        {"block after the end", {{255, 0, Bytes{0}}, {0, 1, Bytes{'c'}}}, {"ended", "error -985"}},
    };
    for (const Case& c : cases) {
        // These locals hide the fixture's members. Each case needs a fresh set, because the ended
        // state and the cipher positions would otherwise carry over into the next case.
        ScriptedDataConnection connection(config);
        Recorder listener;
        ScriptedAudioChannel channel(&connection);
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
        for (const Packet& p : c.packets)
            connection.deliver(p.type, p.flags, 55, p.payload);
        // Every case starts with the two events of the open, so the keep-alive case expects
        // exactly these and nothing more.
        Events expected{"handshake done", "connected"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(listener.events, expected) << c.name;
    }
}

TEST_F(AudioChannelTest, ReopensAfterTheEndAndTakesBlocksAgain)
{
    ASSERT_EQ(open(), 0);
    connection.deliver(255, 0, 1, Bytes{0});
    channel.close();
    // The first connection's cipher has already moved on by one packet, while the reopened channel
    // starts its ciphers afresh, so the far end must be new as well.
    ScriptedDataConnection second(config);
    channel.use(&second);
    ASSERT_EQ(open(), 0);
    second.deliver(0, 1, 2, Bytes{'z'});
    // Getting a block event rather than the error for a block after the end shows that reopening
    // cleared the ended state.
    EXPECT_EQ(listener.events.back(), "block 2 z");
    channel.close();  // before the second connection goes
}

TEST_F(AudioChannelTest, PassesReadTimeoutsAndErrorsOn)
{
    ASSERT_EQ(open(), 0);
    connection.deliverReadTimeout();
    connection.deliverError(eErrorCodeIO);
    // No "disconnected" appears: neither a time-out nor an error closes the channel by itself, and
    // the error still arrives after the time-out.
    EXPECT_EQ(listener.events, (Events{"handshake done", "connected", "read timeout", "error -988"}));
}

}  // namespace
}  // namespace TSL

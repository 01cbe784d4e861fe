// Video channel over a scripted connection: configuration on change, frames, acknowledgement mode and its wait, the receive path.
#include "VideoChannel.h"

#include "ChannelHandshake.h"
#include "ScriptedDataConnection.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using test::DataPacket;
using test::LE32;
using ScriptedVideoChannel = test::ScriptedChannel<VideoChannel>;
using test::ScriptedDataConnection;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

constexpr uint16_t kAckMode = VideoChannel::kAckModeFlag;
constexpr int kNeverMs = 60000;  // a wait that only a wake-up can end within the test
// For waits that are meant to run out; it is kept small because such a test sits through the whole
// time.
constexpr int kShortMs = 20;

// An acknowledgement starts with the serial in little-endian order and is zero up to kAckSize, so
// Ack(5) begins 05 00 00 00.
Bytes Ack(uint32_t serial)
{
    Bytes out = LE32({serial});
    out.resize(VideoChannel::kAckSize, 0);
    return out;
}

// Every call as a line; calls come from the test thread and from senders.
class Recorder final : public VideoChannel::Listener {
public:
    // Returns a copy taken under the lock, so a test can walk the list while a sender thread is
    // still adding to it.
    Events events()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    bool has(const std::string& event)
    {
        const Events all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

    void onVideoChannelHandshakeFailed(VideoChannel*, int e) override { add("handshake failed " + std::to_string(e)); }
    void onVideoChannelHandshakeDone(VideoChannel*) override { add("handshake done"); }
    void onVideoChannelConnectionFailed(VideoChannel*, int e) override
    {
        add("connection failed " + std::to_string(e));
    }
    void onVideoChannelConnected(VideoChannel*) override { add("connected"); }
    void onVideoChannelDisconnected(VideoChannel*) override { add("disconnected"); }
    void onVideoChannelConfigChanged(VideoChannel*, _VideoCodec codec, int width, int height) override
    {
        add("config " + std::to_string(codec) + " " + std::to_string(width) + "x" + std::to_string(height));
    }
    // The text is built from data and len together, so the payload needs no terminating NUL. A key
    // frame reads "frame 77 key k", another one "frame 77 p".
    void onVideoChannelDataReady(VideoChannel*, uint64_t timestamp, bool keyFrame, const char* data, int len) override
    {
        add("frame " + std::to_string(timestamp) + (keyFrame ? " key " : " ") + std::string(data, len));
    }
    void onVideoChannelDataEnded(VideoChannel*) override { add("ended"); }
    void onVideoChannelReadTimeout(VideoChannel*) override { add("read timeout"); }
    void onVideoChannelError(VideoChannel*, int e) override { add("error " + std::to_string(e)); }
    void onVideoChannelDataAckTimeout(VideoChannel*, unsigned int serial) override
    {
        add("ack timeout " + std::to_string(serial));
    }
    void onVideoChannelDataAckReady(VideoChannel*, unsigned int serial) override
    {
        add("ack " + std::to_string(serial));
    }

private:
    void add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(std::move(event));
    }
    std::mutex mLock;
    Events mEvents;
};

// The order of the members matters. The connection is built from config and the channel points at
// the connection, and destruction runs the other way, so the channel goes first while its listener
// and connection are still alive.
class VideoChannelTest : public ::testing::Test {
protected:
    // The reply flags have to be set before the channel opens, because the handshake reply decides
    // the acknowledgement mode. A failed ASSERT here returns from this helper alone; the calling
    // test carries on.
    void open(uint16_t replyFlags)
    {
        connection.resultFlags = replyFlags;
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
    }
    // With acknowledgements on, this call blocks until the frame is acknowledged, the wait runs
    // out or the sender is woken. Tests that use kNeverMs therefore run it on a second thread.
    int sendFrame(bool keyFrame = false, int width = 1920, int height = 1080, int extra = 0,
                  const std::string& data = "frame")
    {
        return channel.send(1000, keyFrame, width, height, kVideoCodecH264, data.data(), static_cast<int>(data.size()),
                            extra);
    }
    // The serial block of the last frame sent.
    unsigned int lastSerial()
    {
        // EXPECT is used because ASSERT cannot stand in a function that returns a value; the check
        // below it then keeps back() off an empty list.
        const std::vector<DataPacket> sent = connection.sent();
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? 0 : sent.back().serial;
    }

    ChannelConfig config = test::ScriptedChannelConfig();
    ScriptedDataConnection connection{config};
    Recorder listener;
    ScriptedVideoChannel channel{&connection};
};

TEST_F(VideoChannelTest, OpensWithTheVideoTagAndIdsAndTakesTheModeFromTheReply)
{
    struct Case {
        uint16_t flags;
        bool ackMode;
    };
    // The top bit of the flags alone selects the mode: 0x7FFF, with all the other bits set, leaves
    // it off, and 0x8000 turns it on. Each case has its own connection and channel, which hide the
    // fixture's.
    for (const Case& c : {Case{0, false}, Case{0x7FFF, false}, Case{0x8000, true}, Case{0xFFFF, true}}) {
        ScriptedDataConnection connection(config);
        connection.resultFlags = c.flags;
        ScriptedVideoChannel channel(&connection);
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
        EXPECT_EQ(channel.isDataAck(), c.ackMode) << std::hex << c.flags;
        EXPECT_EQ(connection.tag, VIDEO_PREFIX);
        EXPECT_EQ(connection.id1, 7u);
        EXPECT_EQ(connection.id2, 3u);
        EXPECT_EQ(channel.clientId(), 7u);
        EXPECT_EQ(channel.streamId(), 3u);
        EXPECT_EQ(connection.bufferSize, static_cast<int>(config.bufferSize));
    }
}

TEST_F(VideoChannelTest, RefusesBadOpenArgumentsBeforeConnecting)
{
    VideoChannel::Listener* const none = nullptr;
    EXPECT_EQ(channel.open(none, "127.0.0.1", 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, nullptr, 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "", 42302, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 0, 7, 3, &config), eErrorCodeInvalid);
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, nullptr), eErrorCodeInvalid);
    // Arguments are checked before a client is created or the listener is told anything, so a
    // refused call leaves no trace. The successful open that follows on the same channel depends
    // on that.
    EXPECT_EQ(connection.clientsCreated(), 0);
    EXPECT_TRUE(listener.events().empty());

    open(0);
    // A second open on an open channel is refused, and the client count stays at 1, so the running
    // connection is not replaced.
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), eErrorCodeBusy);
    EXPECT_EQ(connection.clientsCreated(), 1);
}

TEST_F(VideoChannelTest, RefusedHandshakeReportsInOrderAndLeavesTheChannelReopenable)
{
    connection.openResult = eErrorCodeAccess;
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), eErrorCodeAccess);
    // A refused handshake ends in three calls, the last being the disconnect; -984 is
    // eErrorCodeAccess. The same channel must then open and send without being rebuilt.
    EXPECT_EQ(listener.events(), (Events{"handshake failed -984", "connection failed -984", "disconnected"}));

    connection.openResult = 0;
    EXPECT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
    EXPECT_EQ(sendFrame(), 0);
}

TEST_F(VideoChannelTest, SendsAConfigurationOnlyWhenCodecSizeOrExtraChange)
{
    open(0);
    struct Step {
        int width, height, extra;
        bool configFirst;
    };
    const Step steps[] = {
        {1920, 1080, 0, true},   // the first frame after open
        {1920, 1080, 0, false},  // same configuration
        {3840, 2160, 0, true},   // size changed
        {3840, 2160, 0, false},
        {3840, 2160, 9, true},  // extra alone changed
    };
    // Counts the packets seen so far, which is also the index of the next one. A step with a
    // configuration adds two, one without adds one: 2, 3, 5, 6 and 8 after the five steps.
    size_t expected = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(sendFrame(false, s.width, s.height, s.extra), 0);
        const std::vector<DataPacket> sent = connection.sent();
        if (s.configFirst) {
            ASSERT_GE(sent.size(), expected + 2);
            const DataPacket& config = sent[expected];
            EXPECT_EQ(config.type, 1);
            EXPECT_EQ(config.flags, 0x01);
            EXPECT_EQ(config.timestamp, 1000u);
            // The payload is four little-endian 32-bit words: codec, width, height, extra. The
            // leading 2 is kVideoCodecH264 as a number.
            EXPECT_EQ(config.payload, LE32({2, uint32_t(s.width), uint32_t(s.height), uint32_t(s.extra)}));
            ++expected;
        }
        ASSERT_EQ(sent.size(), expected + 1) << s.width << "x" << s.height << " extra " << s.extra;
        EXPECT_EQ(sent[expected].type, 0);
        ++expected;
    }
}

// Three packets go out for two frames because the configuration comes first, at index 0. Bit 0x01
// of the flags marks the key frame, and bit 0x02, which announces a serial block, stays clear.
TEST_F(VideoChannelTest, FramesCarryTheKeyFlagAndNoSerialBlockWithoutAcknowledgements)
{
    open(0);
    ASSERT_EQ(sendFrame(true, 1920, 1080, 0, "key"), 0);
    ASSERT_EQ(sendFrame(false, 1920, 1080, 0, "delta"), 0);
    const std::vector<DataPacket> sent = connection.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], (DataPacket{0, 0x01, 1000, false, 0, Bytes{'k', 'e', 'y'}}));
    EXPECT_EQ(sent[2], (DataPacket{0, 0x00, 1000, false, 0, Bytes{'d', 'e', 'l', 't', 'a'}}));
}

TEST_F(VideoChannelTest, RefusesAnEmptyFrameBeforeSendingAnything)
{
    open(0);
    EXPECT_EQ(channel.send(1, true, 1920, 1080, kVideoCodecH264, nullptr, 5, 0), eErrorCodeInvalid);
    EXPECT_EQ(channel.send(1, true, 1920, 1080, kVideoCodecH264, "x", 0, 0), eErrorCodeInvalid);
    // The first frame after open would be preceded by a configuration, so an empty list shows that
    // the data and its length are checked before that too.
    EXPECT_TRUE(connection.sent().empty());
}

TEST_F(VideoChannelTest, AFailedConfigurationSuppressesTheFrame)
{
    open(0);
    // The configuration is the first packet to go out, so it is the one that fails. Its error
    // comes back from send, and the frame is not tried, since the receiver would get it without
    // knowing its codec and size.
    connection.failSendsWith(eErrorCodeEof);
    EXPECT_EQ(sendFrame(), eErrorCodeEof);
    EXPECT_TRUE(connection.sent().empty());
    // A packet that did not go out leaves the connection out of step for good.
    EXPECT_EQ(sendFrame(), eErrorCodeIO);
}

TEST_F(VideoChannelTest, SendingBeforeOpenOrAfterCloseIsRefused)
{
    EXPECT_EQ(sendFrame(), eErrorCodeNotInitialized);
    open(kAckMode);
    channel.close();
    EXPECT_EQ(sendFrame(), eErrorCodeNotInitialized);
}

TEST_F(VideoChannelTest, AcknowledgedFrameEndsTheWaitAndTheNextCarriesTheNextSerial)
{
    open(kAckMode);
    ASSERT_EQ(channel.setAckTimeout(kNeverMs), 0);
    // The result starts at 1, so a 0 can come only from a send that has returned.
    std::atomic<int> result{1};
    std::thread sender([&] { result = sendFrame(true); });
    ASSERT_TRUE(connection.waitForSent(2));  // configuration and frame
    const DataPacket frame = connection.sent()[1];
    // 0x03 is the key flag 0x01 together with 0x02, which says a serial block is present.
    EXPECT_EQ(frame.flags, 0x03);
    EXPECT_TRUE(frame.hasSerial);
    EXPECT_EQ(frame.serial, 1u);
    connection.deliver(kDataPacketTypeVideoAck, 0, 1000, Ack(1));
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(listener.events().back(), "ack 1");
    EXPECT_FALSE(listener.has("ack timeout 1"));

    // The acknowledgement may come before the sender starts waiting.
    std::thread second([&] { result = sendFrame(); });
    // This returns once the frame is recorded, perhaps before the sender has begun to wait. The
    // channel has to remember an acknowledgement that arrives in that gap, or the sender would sit
    // out kNeverMs. Three packets suffice because the unchanged configuration is not repeated.
    ASSERT_TRUE(connection.waitForSent(3));
    EXPECT_EQ(lastSerial(), 2u);
    connection.deliver(kDataPacketTypeVideoAck, 0, 1000, Ack(2));
    second.join();
    EXPECT_EQ(result, 0);
}

TEST_F(VideoChannelTest, UnacknowledgedFrameTimesOutAndItsSerialIsReused)
{
    open(kAckMode);
    ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
    // Running out of time is no failure of send: it returns 0 and the listener hears of the
    // timeout. The serial moves on with an acknowledgement, not with a send, so the second frame
    // is numbered 1 again.
    EXPECT_EQ(sendFrame(), 0);
    EXPECT_EQ(lastSerial(), 1u);
    EXPECT_TRUE(listener.has("ack timeout 1"));
    EXPECT_EQ(sendFrame(), 0);
    EXPECT_EQ(lastSerial(), 1u);
}

TEST_F(VideoChannelTest, LateAcknowledgementMovesTheSerialOnWithoutEndingTheNextWait)
{
    open(kAckMode);
    ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
    EXPECT_EQ(sendFrame(), 0);
    connection.deliver(kDataPacketTypeVideoAck, 0, 1000, Ack(1));  // after the sender gave up

    ASSERT_EQ(channel.setAckTimeout(kNeverMs), 0);
    std::atomic<int> result{1};
    std::thread sender([&] { result = sendFrame(); });
    // The three packets are the configuration, frame 1 and frame 2. The second frame carries
    // serial 2 because the late acknowledgement of 1 was still taken into account.
    ASSERT_TRUE(connection.waitForSent(3));
    EXPECT_EQ(lastSerial(), 2u);
    connection.deliver(kDataPacketTypeVideoAck, 0, 1000, Ack(2));
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(listener.events(), (Events{"handshake done", "connected", "ack timeout 1", "ack 1", "ack 2"}));
}

TEST_F(VideoChannelTest, AcknowledgementTakesTheReceiversSerial)
{
    struct Case {
        uint32_t acked;
        uint32_t next;
    };
    // The next serial is the acknowledged one plus one, even if no such frame was sent, as with 5
    // and 6. For 0xFFFFFFFF the addition would wrap to 0, and the frame carries 1 instead.
    for (const Case& c : {Case{1, 2}, Case{5, 6}, Case{0xFFFFFFFF, 1}, Case{0, 1}}) {
        ScriptedDataConnection connection(config);
        connection.resultFlags = kAckMode;
        Recorder listener;
        ScriptedVideoChannel channel(&connection);
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
        ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
        connection.deliver(kDataPacketTypeVideoAck, 0, 5, Ack(c.acked));
        EXPECT_TRUE(listener.has("ack " + std::to_string(c.acked)));
        ASSERT_EQ(channel.send(6, false, 16, 16, kVideoCodecH264, "f", 1, 0), 0);
        EXPECT_EQ(connection.sent().back().serial, c.next) << "after an acknowledgement of " << c.acked;
    }
}

TEST_F(VideoChannelTest, ResetStartsTheSerialsAgainAtOne)
{
    open(kAckMode);
    // Without the reset this acknowledgement would make the next serial 42.
    connection.deliver(kDataPacketTypeVideoAck, 0, 5, Ack(41));
    channel.reset();
    ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
    EXPECT_EQ(sendFrame(), 0);
    EXPECT_EQ(lastSerial(), 1u);
}

TEST_F(VideoChannelTest, CloseAndWakeSenderEndAWaitWithoutATimeOutReport)
{
    for (bool viaClose : {false, true}) {
        ScriptedDataConnection connection(config);
        connection.resultFlags = kAckMode;
        Recorder listener;
        ScriptedVideoChannel channel(&connection);
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
        ASSERT_EQ(channel.setAckTimeout(kNeverMs), 0);
        std::atomic<int> result{1};
        std::thread sender(
            [&] { result = channel.send(1, true, 16, 16, kVideoCodecH264, "f", 1, 0); });
        // The wait for two packets, configuration and frame, makes sure the frame is out before
        // the wake-up. The sender may not be waiting yet, so both ways of ending the wait must
        // also work when they come first.
        ASSERT_TRUE(connection.waitForSent(2));
        if (viaClose)
            channel.close();
        else
            channel.wakeSender();
        sender.join();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(listener.has("ack timeout 1")) << (viaClose ? "close" : "wakeSender");
        // The wake-up lasts: the limit is still kNeverMs, so if the next send waited again the
        // test would hang for a minute. The three packets are the configuration and the two
        // frames.
        if (!viaClose) {
            // Once woken, later frames go out without a wait.
            EXPECT_EQ(channel.send(2, false, 16, 16, kVideoCodecH264, "g", 1, 0), 0);
            EXPECT_EQ(connection.sent().size(), 3u);
            EXPECT_FALSE(listener.has("ack timeout 1"));
        }
    }
}

TEST_F(VideoChannelTest, FramesSentAfterAnEndPacketAreStillPaced)
{
    open(kAckMode);
    ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
    // The end packet concerns the receive side. It must not switch off the wait on the send side,
    // where acknowledgements still control how fast frames go out.
    connection.deliver(kDataPacketTypeEnd, 0, 0, Bytes{0});
    ASSERT_TRUE(listener.has("ended"));

    // Unacknowledged frames each wait out the limit and report it: none goes out unpaced.
    EXPECT_EQ(sendFrame(), 0);
    EXPECT_EQ(sendFrame(), 0);
    const Events afterTwo = listener.events();
    // Both reports name serial 1, because an unacknowledged frame does not move the serial on.
    EXPECT_EQ(std::count(afterTwo.begin(), afterTwo.end(), "ack timeout 1"), 2);

    // An acknowledgement still ends the wait and moves the serial on.
    ASSERT_EQ(channel.setAckTimeout(kNeverMs), 0);
    std::atomic<int> result{1};
    std::thread sender([&] { result = sendFrame(); });
    ASSERT_TRUE(connection.waitForSent(4));  // configuration and three frames
    connection.deliver(kDataPacketTypeVideoAck, 0, 1000, Ack(1));
    sender.join();
    EXPECT_EQ(result, 0);
    const Events all = listener.events();
    EXPECT_EQ(std::count(all.begin(), all.end(), "ack timeout 1"), 2);
    EXPECT_EQ(all.back(), "ack 1");
    ASSERT_EQ(channel.setAckTimeout(kShortMs), 0);
    EXPECT_EQ(sendFrame(), 0);
    EXPECT_EQ(lastSerial(), 2u);
}

TEST_F(VideoChannelTest, ReceivePathReportsEachPacketKind)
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
    // Type 255 is odd as well but ends the stream, so it has to be told apart before the rule that
    // odd types are configurations. A configuration needs 12 bytes for codec, width and height;
    // the fourth word may be missing. In the results -998 is eErrorCodeInvalid.
    const Case cases[] = {
        {"configuration of 12 bytes", {{1, 1, LE32({2, 1280, 720})}}, {"config 2 1280x720"}},
        {"any odd type is a configuration", {{9, 1, LE32({2, 640, 480, 0})}}, {"config 2 640x480"}},
        {"configuration of 8 bytes", {{1, 1, LE32({2, 1280})}}, {"error -998"}},
        {"unknown even type", {{8, 0, Bytes{1}}}, {"error -998"}},
        {"keep-alive stays in the data channel", {{4, 0, Bytes(16, 0)}}, {}},
        {"frame", {{0, 1, Bytes{'k'}}, {0, 0, Bytes{'p'}}}, {"frame 77 key k", "frame 77 p"}},
        {"frame after the end", {{255, 0, Bytes{0}}, {0, 0, Bytes{'p'}}}, {"ended", "error -985"}},
        {"short acknowledgement is dropped", {{2, 0, Bytes{1, 0, 0}}}, {}},
        {"serial block without acknowledgement mode is not payload", {{0, 3, Bytes{'s'}}}, {"frame 77 key s"}},
    };
    for (const Case& c : cases) {
        ScriptedDataConnection connection(config);
        Recorder listener;
        ScriptedVideoChannel channel(&connection);
        ASSERT_EQ(channel.open(&listener, "127.0.0.1", 42302, 7, 3, &config), 0);
        for (const Packet& p : c.packets)
            connection.deliver(p.type, p.flags, 77, p.payload, 9);
        Events expected{"handshake done", "connected"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(listener.events(), expected) << c.name;
        // Acknowledgement mode is off here, so the received frames must draw no reply.
        EXPECT_TRUE(connection.sent().empty()) << c.name;
    }
}

TEST_F(VideoChannelTest, AcknowledgesEveryReceivedFrameInAcknowledgementMode)
{
    open(kAckMode);
    connection.deliver(0, 0x03, 4242, Bytes{'a', 'b'}, 1);
    connection.deliver(0, 0x02, 4343, Bytes{'c'}, 2);
    EXPECT_EQ(listener.events(), (Events{"handshake done", "connected", "frame 4242 key ab", "frame 4343 c"}));
    // The reply is a packet of type 2 that repeats the frame's timestamp and carries the frame's
    // serial in its payload. It has no serial block of its own.
    EXPECT_EQ(connection.sent(), (std::vector<DataPacket>{{2, 0, 4242, false, 0, Ack(1)},
                                                           {2, 0, 4343, false, 0, Ack(2)}}));
}

TEST_F(VideoChannelTest, DropsAFrameWithoutItsSerialBlockInAcknowledgementMode)
{
    open(kAckMode);
    // Flag 0x01 without 0x02 means no serial block, so there is no serial to acknowledge. The
    // frame goes neither to the listener nor into a reply, and no error is reported.
    connection.deliver(0, 0x01, 1, Bytes{'x'});
    EXPECT_EQ(listener.events(), (Events{"handshake done", "connected"}));
    EXPECT_TRUE(connection.sent().empty());
}

TEST_F(VideoChannelTest, PassesReadTimeoutsAndErrorsOn)
{
    open(0);
    connection.deliverReadTimeout();
    connection.deliverError(eErrorCodeEof);
    EXPECT_EQ(listener.events(), (Events{"handshake done", "connected", "read timeout", "error -991"}));
}

TEST_F(VideoChannelTest, AckTimeoutSettersRefuseValuesBelowOne)
{
    EXPECT_EQ(channel.setAckTimeout(0), eErrorCodeInvalid);
    EXPECT_EQ(VideoChannel::SetDefaultAckTimeout(-1), eErrorCodeInvalid);
    EXPECT_EQ(VideoChannel::DefaultAckTimeout(), VideoChannel::kDefaultAckTimeoutMs);
    // The default is shared by the whole class and read when a channel is built, which is why a
    // new channel is made here. It is put back at the end so that later tests start from the usual
    // limit.
    ASSERT_EQ(VideoChannel::SetDefaultAckTimeout(kShortMs), 0);
    ScriptedVideoChannel later(&connection);
    EXPECT_EQ(later.ackTimeout(), kShortMs);
    ASSERT_EQ(VideoChannel::SetDefaultAckTimeout(VideoChannel::kDefaultAckTimeoutMs), 0);
}

// Frames and acknowledgements race with a wake-up and the close, as when a stream closes
// while its media thread sends; run under ThreadSanitizer.
TEST_F(VideoChannelTest, SendingWhileClosingIsSafe)
{
    open(kAckMode);
    ASSERT_EQ(channel.setAckTimeout(kNeverMs), 0);
    std::atomic<int> sentFrames{0};
    std::thread sender([&] {
        // The loop runs until send fails, which happens once the channel is closed. Up to then
        // each acknowledgement releases the next frame.
        while (channel.send(1, false, 16, 16, kVideoCodecH264, "f", 1, 0) == 0)
            ++sentFrames;
    });
    for (uint32_t serial = 1; serial <= 50; ++serial) {
        // The configuration is packet 1, so frame number serial is packet serial + 1. Waiting for
        // it keeps an acknowledgement from arriving ahead of its frame.
        ASSERT_TRUE(connection.waitForSent(serial + 1));
        connection.deliver(kDataPacketTypeVideoAck, 0, 1, Ack(serial));
    }
    // The sender may be waiting on a frame that nobody will acknowledge. Waking it ends that wait,
    // and the close makes a following send fail, so the join can finish.
    channel.wakeSender();
    channel.close();
    sender.join();
    EXPECT_GE(sentFrames, 50);
    EXPECT_FALSE(listener.has("ack timeout 1"));
}

}  // namespace
}  // namespace TSL

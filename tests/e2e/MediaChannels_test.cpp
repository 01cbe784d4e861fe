// Video, audio, HID and media channels against the test receiver after a real log-in: what it deciphers and records, what it sends back.
#include "AudioChannel.h"
#include "HIDChannel.h"
#include "MediaChannel.h"
#include "VideoChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandChannel.h"
#include "LineLog.h"
#include "RPCCommon.h"
#include "ReceiverSession.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

// Upper bound in milliseconds for waits that are expected to succeed. Tests also use it as the
// acknowledgement timeout when no timeout line may appear, so a slow machine does not turn an
// "ack" line into an "ack timeout" line.
constexpr int kWaitMs = 10000;
constexpr uint32_t kVideoBufferSize = 2097152;
constexpr uint32_t kAudioBufferSize = 262144;
constexpr uint32_t kHidBufferSize = 262144;
constexpr uint32_t kMediaBufferSize = 2097152;
constexpr uint32_t kChaCha20 = 1;
constexpr int kShortAckTimeoutMs = 100;  // stands in for the 5,000 ms of a real session

// Repeatable test data: the same size and seed give the same bytes, so a test can rebuild what it
// sent instead of keeping it. The i >> 8 term stops the pattern from repeating every 256 bytes:
// with seed 1, byte 0 is 71 and byte 256 is 72, so data shifted by a whole 256-byte block is still
// noticed.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + seed * 71 + (i >> 8));
    return b;
}

// Borrows the vector's storage. A temporary passed here lives until the end of the full
// expression, which covers a send call written around it but nothing after that.
const char* Chars(const Bytes& b)
{
    return reinterpret_cast<const char*>(b.data());
}

// Taking int64_t makes enums and unsigned char values print as numbers; a byte 5 becomes "5" and
// not a control character.
std::string N(int64_t v)
{
    return std::to_string(v);
}

// Turns each callback into one line of text, so a test can compare a whole sequence of events,
// including the absence of unexpected ones, with a list of strings.
class VideoLines final : public VideoChannel::Listener, public test::LineLog {
public:
    void onVideoChannelHandshakeFailed(VideoChannel*, int e) override { add("handshake failed " + N(e)); }
    void onVideoChannelHandshakeDone(VideoChannel*) override { add("handshake done"); }
    void onVideoChannelConnectionFailed(VideoChannel*, int e) override { add("connection failed " + N(e)); }
    void onVideoChannelConnected(VideoChannel*) override { add("connected"); }
    void onVideoChannelDisconnected(VideoChannel*) override { add("disconnected"); }
    void onVideoChannelConfigChanged(VideoChannel*, _VideoCodec codec, int width, int height) override
    {
        add("config " + N(codec) + " " + N(width) + "x" + N(height));
    }
    void onVideoChannelDataReady(VideoChannel*, uint64_t timestamp, bool keyFrame, const char* data, int len) override
    {
        // The bytes are stored before the line is added. A test that has seen the line can then
        // read the frame; in the other order it could wake up while the vector is still being
        // changed.
        frames.push_back(Bytes(data, data + len));
        // Key frames get an extra word: "frame 700 key 3000" against "frame 701 3001".
        add("frame " + N(static_cast<int64_t>(timestamp)) + (keyFrame ? " key " : " ") + N(len));
    }
    void onVideoChannelDataEnded(VideoChannel*) override { add("ended"); }
    void onVideoChannelReadTimeout(VideoChannel*) override { add("read timeout"); }
    void onVideoChannelError(VideoChannel*, int e) override { add("error " + N(e)); }
    void onVideoChannelDataAckTimeout(VideoChannel*, unsigned int serial) override { add("ack timeout " + N(serial)); }
    void onVideoChannelDataAckReady(VideoChannel*, unsigned int serial) override { add("ack " + N(serial)); }

    std::vector<Bytes> frames;  // receiver thread only, read after the lines said they came
};

class AudioLines final : public AudioChannel::Listener, public test::LineLog {
public:
    void onAudioChannelHandshakeFailed(AudioChannel*, int e) override { add("handshake failed " + N(e)); }
    void onAudioChannelHandshakeDone(AudioChannel*) override { add("handshake done"); }
    void onAudioChannelConnectionFailed(AudioChannel*, int e) override { add("connection failed " + N(e)); }
    void onAudioChannelConnected(AudioChannel*) override { add("connected"); }
    void onAudioChannelDisconnected(AudioChannel*) override { add("disconnected"); }
    void onAudioChannelDataReady(AudioChannel*, uint64_t timestamp, const char* data, int len) override
    {
        // Stored before the line is added, for the same reason as the video frames: the "block"
        // line tells the test thread that the bytes are there.
        blocks.push_back(Bytes(data, data + len));
        add("block " + N(static_cast<int64_t>(timestamp)) + " " + N(len));
    }
    void onAudioChannelDataEnded(AudioChannel*) override { add("ended"); }
    void onAudioChannelReadTimeout(AudioChannel*) override { add("read timeout"); }
    void onAudioChannelError(AudioChannel*, int e) override { add("error " + N(e)); }

    std::vector<Bytes> blocks;
};

class HIDLines final : public HIDChannel::Listener, public test::LineLog {
public:
    void onHIDChannelHandshakeFailed(HIDChannel*, int e) override { add("handshake failed " + N(e)); }
    void onHIDChannelHandshakeDone(HIDChannel*) override { add("handshake done"); }
    void onHIDChannelConnectionFailed(HIDChannel*, int e) override { add("connection failed " + N(e)); }
    void onHIDChannelConnected(HIDChannel*) override { add("connected"); }
    void onHIDChannelDisconnected(HIDChannel*) override { add("disconnected"); }
    void onHIDChannelDataReady(HIDChannel*, uint64_t, const char* data, int len) override
    {
        // The cast keeps bytes from 0x80 up positive where char is signed. The record {0x05, 0x10}
        // gives "raw 2 first 5".
        add("raw " + N(len) + " first " + N(static_cast<unsigned char>(data[0])));
    }
    void onHIDChannelMouseEvent(HIDChannel*, const MouseEvent* m) override
    {
        // The image is built from pointer and length, so it needs no terminator and may contain
        // zero bytes; a null pointer becomes an empty string.
        std::string image = m->image ? std::string(m->image, m->imageLength) : "";
        // Multiplying by 4 lets fractions in steps of a quarter appear as whole numbers: 1.25 is
        // written as 5. Anything finer is cut off by the cast, so test values should be multiples
        // of 0.25.
        add("mouse " + N(static_cast<int64_t>(m->timestamp)) + " " + N(m->code1) + " " + N(m->code2) + " " +
            N(m->code3) + " " + N(static_cast<int64_t>(m->value1 * 4)) + " kind " + N(m->imageKind) + " image '" +
            image + "'");
    }
    // Writes one bracket per point with id, kind, state and both coordinates times 4. A point {3,
    // 1, 0, 2.5, 5} becomes "[3 1 0 10 20]".
    void onHIDChannelTouchEvent(HIDChannel*, const TouchEvent* t) override
    {
        std::string line = "touch " + N(static_cast<int64_t>(t->timestamp)) + " n=" + N(t->pointCount);
        for (int i = 0; i < t->pointCount; ++i)
            line += " [" + N(t->points[i].id) + " " + N(t->points[i].kind) + " " + N(t->points[i].state) + " " +
                    N(static_cast<int64_t>(t->points[i].x * 4)) + " " + N(static_cast<int64_t>(t->points[i].y * 4)) +
                    "]";
        add(line);
    }
    void onHIDChannelDataEnded(HIDChannel*) override { add("ended"); }
    void onHIDChannelReadTimeout(HIDChannel*) override { add("read timeout"); }
    void onHIDChannelError(HIDChannel*, int e) override { add("error " + N(e)); }
};

class MediaLines final : public MediaChannel::Listener, public test::LineLog {
public:
    void onMediaChannelHandshakeFailed(MediaChannel*, int e) override { add("handshake failed " + N(e)); }
    void onMediaChannelHandshakeDone(MediaChannel*) override { add("handshake done"); }
    void onMediaChannelConnectionFailed(MediaChannel*, int e) override { add("connection failed " + N(e)); }
    void onMediaChannelConnected(MediaChannel*) override { add("connected"); }
    void onMediaChannelDisconnected(MediaChannel*) override { add("disconnected"); }
    void onMediaChannelDataReady(MediaChannel*, unsigned int clientId, unsigned int streamId, _ImageFormat format,
                                 int width, int height, const char* data, int len) override
    {
        // Stored before the line is added, so a test that waited for "image" finds the bytes in
        // place.
        images.push_back(Bytes(data, data + len));
        add("image " + N(clientId) + " " + N(streamId) + " " + N(format) + " " + N(width) + "x" + N(height) + " " +
            N(len));
    }
    void onMediaChannelDataEnded(MediaChannel*) override { add("ended"); }
    void onMediaChannelReadTimeout(MediaChannel*) override { add("read timeout"); }
    void onMediaChannelError(MediaChannel*, int e) override { add("error " + N(e)); }

    std::vector<Bytes> images;
};

// A receiver and a command channel logged in with the PIN-code digest; the session key
// and nonces from the log-in make the channels' configurations.
class MediaChannelsE2ETest : public test::ReceiverSessionTest {
protected:
    // The HID and media channels belong to the session, so their configurations can be made here
    // from the log-in nonces. Video and audio configurations need the nonces of a particular
    // stream and come from openStream.
    void SetUp() override
    {
        rcv::Config config = BaseConfig();
        config.script.videoAck = false;
        // A failed log-in leaves SetUp at this point, before the configurations are made from
        // log-in results that do not exist. GoogleTest then skips the test body but still runs
        // TearDown.
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(config));
        hidConfig = channelConfig(kChaCha20, logInResult.hidNonce, logInParams.hidNonce, kHidBufferSize);
        mediaConfig = channelConfig(kChaCha20, logInResult.mediaNonce, logInParams.mediaNonce, kMediaBufferSize);
    }

    void TearDown() override
    {
        // The video channel is closed while the session still exists. This also runs after tests
        // that never opened the channel, so close() has to cope with that.
        video.close();
        closeSession(true);
    }

    // Opens a stream of that type on the receiver; fills the configurations of its channels.
    std::optional<rcv::StreamInfo> openStream(int32_t type, bool withAudio, ChannelConfig* video,
                                              ChannelConfig* audio)
    {
        const char* name = type == kStreamTypeScreenOutput ? "SCREEN0" : "VC";
        // Kept in a local because it holds this side's nonces. They are needed again once the
        // receiver has answered with its own, since a channel configuration takes one from each
        // side.
        const StreamConfig stream = StreamRequest(type, name, withAudio);
        auto info = requestStream(stream);
        // If the request is refused, the configurations stay untouched and the empty optional goes
        // to the caller, which must check it before opening a channel. Inside this method, video
        // is the parameter and hides the member channel of the same name.
        if (info) {
            *video = channelConfig(kChaCha20, info->receiverVideoNonce, stream.videoNonce, kVideoBufferSize);
            // Callers that want no sound pass a null audio pointer. The video pointer has no such
            // check and must always be given.
            if (audio != nullptr)
                *audio = channelConfig(kChaCha20, info->receiverAudioNonce, stream.audioNonce, kAudioBufferSize);
        }
        return info;
    }

    // An output screen stream with its video channel open, acknowledging as ackMode says.
    void openScreenVideo(bool ackMode)
    {
        // The current script is read, changed in one field and written back, which preserves its
        // other settings. This comes before the stream request, so the receiver already has the
        // wanted mode when it answers.
        rcv::Script script = receiver->script();
        script.videoAck = ackMode;
        receiver->setScript(script);
        ChannelConfig config{};
        const auto info = openStream(kStreamTypeScreenOutput, false, &config, nullptr);
        ASSERT_TRUE(info);
        // Remembered for waitForFrames and for the tests that ask the receiver what it recorded
        // for this stream.
        streamId = info->id;
        ASSERT_EQ(video.open(&videoLines, "127.0.0.1", receiver->port(), clientId, streamId, &config), 0);
        // The mode was set on the receiver only and is not an argument of open(), so this checks
        // that the channel took over the receiver's choice.
        EXPECT_EQ(video.isDataAck(), ackMode);
    }

    // Sends on the shared channel with a fixed codec. A test that leaves out width and height
    // keeps the picture size constant, so only its first frame should bring a configuration with
    // it.
    int sendFrame(uint64_t timestamp, const Bytes& data, bool keyFrame = false, int width = 1920, int height = 1080)
    {
        return video.send(timestamp, keyFrame, width, height, kVideoCodecH264, Chars(data),
                          static_cast<int>(data.size()), 0);
    }

    // Counts only frames of the stream that openScreenVideo opened, and returns false if the count
    // is not reached in time. Tests that open a stream themselves leave streamId at 0 and have to
    // wait with their own filter.
    bool waitForFrames(size_t count)
    {
        return receiver->events().waitForCount(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame && e.streamId == streamId; },
            count, kWaitMs);
    }

    ChannelConfig hidConfig{};
    ChannelConfig mediaConfig{};
    uint32_t streamId = 0;

    // The stream video channel most tests use; closed first in TearDown.
    VideoLines videoLines;
    // Declared after its listener: members are destroyed in reverse order, so the channel goes
    // first and its listener outlives it. The tests declare their local listeners and channels in
    // the same order.
    VideoChannel video;
};

TEST_F(MediaChannelsE2ETest, VideoConfigurationGoesOutOncePerChangeAndFramesInOrder)
{
    openScreenVideo(false);
    struct Frame {
        int width, height;
        bool keyFrame;
        size_t size;
    };
    // The size changes once, at index 3, so two configurations are expected for five frames. The
    // data sizes run from a single byte to 300 KiB.
    const Frame frames[] = {
        {1920, 1080, true, 200 * 1024}, {1920, 1080, false, 10 * 1024}, {1920, 1080, false, 1},
        {3840, 2160, true, 300 * 1024}, {3840, 2160, false, 4096},
    };
    // The index serves as timestamp offset and as pattern seed, so lost, swapped or mixed-up
    // frames show in the timestamps or the bytes.
    for (size_t k = 0; k < std::size(frames); ++k)
        ASSERT_EQ(sendFrame(100 + k, Pattern(frames[k].size, static_cast<unsigned>(k)), frames[k].keyFrame,
                            frames[k].width, frames[k].height),
                  0);
    // Without acknowledgements, a successful send does not show that the receiver has the frame,
    // so the records are read only after all five events.
    ASSERT_TRUE(waitForFrames(std::size(frames)));

    const auto configs = receiver->videoConfigs(streamId);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].width, 1920u);
    EXPECT_EQ(configs[0].height, 1080u);
    EXPECT_EQ(configs[0].codec, 2u);
    EXPECT_EQ(configs[0].timestamp, 100u);
    EXPECT_EQ(configs[1].width, 3840u);
    EXPECT_EQ(configs[1].height, 2160u);
    // A configuration carries the timestamp of the frame that caused it: 100 for index 0 and 103
    // for index 3, where the size changes.
    EXPECT_EQ(configs[1].timestamp, 103u);
    const auto received = receiver->videoFrames(streamId);
    ASSERT_EQ(received.size(), std::size(frames));
    for (size_t k = 0; k < received.size(); ++k) {
        EXPECT_EQ(received[k].timestamp, 100 + k);
        EXPECT_EQ(received[k].keyFrame, frames[k].keyFrame);
        EXPECT_FALSE(received[k].hasSerial);
        // Comparing inside EXPECT_TRUE makes a mismatch report the frame's index and not the
        // contents of large buffers.
        EXPECT_TRUE(received[k].data == Pattern(frames[k].size, static_cast<unsigned>(k))) << "frame " << k;
    }
}

TEST_F(MediaChannelsE2ETest, AcknowledgedFramesCarryRisingSerials)
{
    openScreenVideo(true);
    // Set before the first frame, because a timeout would make the next frame reuse its serial and
    // break the sequence checked below.
    ASSERT_EQ(video.setAckTimeout(kWaitMs), 0);
    for (uint64_t k = 0; k < 5; ++k)
        ASSERT_EQ(sendFrame(k, Pattern(5000, static_cast<unsigned>(k)), k == 0), 0);
    ASSERT_TRUE(waitForFrames(5));
    const auto frames = receiver->videoFrames(streamId);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_TRUE(frames[k].hasSerial);
        // Serials start at 1 while the index starts at 0.
        EXPECT_EQ(frames[k].serial, k + 1);
    }
    // Each send returned only after its acknowledgement.
    EXPECT_EQ(videoLines.matching("ack"), (Events{"ack 1", "ack 2", "ack 3", "ack 4", "ack 5"}));
}

TEST_F(MediaChannelsE2ETest, AcknowledgementFaultsOfTheReceiver)
{
    struct Case {
        const char* name;
        rcv::Faults faults;
        Events acks;            // the listener's acknowledgement lines after three frames
        std::vector<uint32_t> serials;  // the serials the receiver saw
    };
    rcv::Faults never;
    never.withholdAcks = true;
    rcv::Faults ahead;
    ahead.ackSerialDelta = 2;
    // The serial after an acknowledgement is the acknowledged one plus 1. With a delta of 2,
    // serial 1 is answered by 3, the next frame carries 4 and is answered by 6, and the third
    // carries 7 and is answered by 9. Without an answer nothing advances, so all three frames
    // carry 1.
    const Case cases[] = {
        {"never acknowledged: the serial is reused", never, {"ack timeout 1", "ack timeout 1", "ack timeout 1"}, {1, 1, 1}},
        {"acknowledged by serial + 2: the receiver's serial is taken", ahead, {"ack 3", "ack 6", "ack 9"}, {1, 4, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and script are in place before the stream is opened. Each case uses a new stream
        // and a new channel, so its serials start at 1 again.
        receiver->setFaults(c.faults);
        VideoLines lines;
        VideoChannel channel;
        ChannelConfig config{};
        rcv::Script script = receiver->script();
        script.videoAck = true;
        receiver->setScript(script);
        const auto info = openStream(kStreamTypeScreenOutput, false, &config, nullptr);
        ASSERT_TRUE(info);
        ASSERT_EQ(channel.open(&lines, "127.0.0.1", receiver->port(), clientId, info->id, &config), 0);
        // The case without acknowledgements waits out the timeout for every frame: about 300 ms
        // for three frames instead of 30 seconds. The other case gets the long limit, because
        // there a timeout would be a failure.
        ASSERT_EQ(channel.setAckTimeout(c.faults.withholdAcks ? kShortAckTimeoutMs : kWaitMs), 0);
        // A send that times out still returns 0; the missing acknowledgement shows only in the
        // listener's lines.
        for (uint64_t k = 0; k < 3; ++k)
            ASSERT_EQ(channel.send(k, false, 640, 480, kVideoCodecH264, "frame", 5, 0), 0);
        EXPECT_EQ(lines.matching("ack"), c.acks);
        std::vector<uint32_t> serials;
        for (const rcv::VideoFrame& f : receiver->videoFrames(info->id))
            serials.push_back(f.serial);
        EXPECT_EQ(serials, c.serials);
        channel.close();
    }
    // Back to normal behaviour before TearDown closes the session with this receiver.
    receiver->setFaults({});
}

TEST_F(MediaChannelsE2ETest, LateAcknowledgementEndsTheWaitOfTheFrameThatReusedItsSerial)
{
    rcv::Faults late;
    // Three times the timeout, so the first frame gives up after 100 ms while its acknowledgement
    // is still about 200 ms away. That gap lets the check after the first send see the timeout
    // line alone.
    late.ackDelayMs = 3 * kShortAckTimeoutMs;  // every acknowledgement, in order
    receiver->setFaults(late);
    openScreenVideo(true);
    ASSERT_EQ(video.setAckTimeout(kShortAckTimeoutMs), 0);
    ASSERT_EQ(sendFrame(1, Pattern(100, 1)), 0);
    EXPECT_EQ(videoLines.matching("ack"), (Events{"ack timeout 1"}));

    // The second frame carries serial 1 again; the first frame's late acknowledgement ends
    // its wait. The third carries serial 2 and is not fooled by the second frame's late
    // acknowledgement of serial 1: it waits for its own.
    ASSERT_EQ(video.setAckTimeout(kWaitMs), 0);
    ASSERT_EQ(sendFrame(2, Pattern(100, 2)), 0);
    ASSERT_EQ(sendFrame(3, Pattern(100, 3)), 0);
    // The second "ack 1" belongs to the second frame and arrives while the third is waiting. It is
    // reported to the listener but does not end that wait; "ack 2" does.
    EXPECT_EQ(videoLines.matching("ack"), (Events{"ack timeout 1", "ack 1", "ack 1", "ack 2"}));
    std::vector<uint32_t> serials;
    for (const rcv::VideoFrame& f : receiver->videoFrames(streamId))
        serials.push_back(f.serial);
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 1, 2}));
    receiver->setFaults({});
}

TEST_F(MediaChannelsE2ETest, AudioBlocksArriveWhole)
{
    // The video configuration is not used here, but openStream writes to it without a check.
    ChannelConfig videoConfig{}, audioConfig{};
    const auto info = openStream(kStreamTypeSpeakerOutput, true, &videoConfig, &audioConfig);
    ASSERT_TRUE(info);
    AudioLines lines;
    AudioChannel audio;
    ASSERT_EQ(audio.open(&lines, "127.0.0.1", receiver->port(), clientId, info->id, &audioConfig), 0);
    // Each block has its own seed and a timestamp 48000 after the one before, so the order and the
    // contents can be checked separately.
    for (uint64_t k = 0; k < 4; ++k)
        ASSERT_EQ(audio.send(48000 * k, Chars(Pattern(9600, static_cast<unsigned>(k))), 9600), 0);
    ASSERT_TRUE(receiver->events().waitForCount(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::AudioBlock && e.streamId == info->id; }, 4,
        kWaitMs));
    const auto blocks = receiver->audioBlocks(info->id);
    ASSERT_EQ(blocks.size(), 4u);
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(blocks[k].timestamp, 48000 * k);
        EXPECT_EQ(blocks[k].flags, 0x01);
        EXPECT_TRUE(blocks[k].data == Pattern(9600, static_cast<unsigned>(k)));
    }
    audio.close();
}

TEST_F(MediaChannelsE2ETest, InputStreamDeliversTheReceiversPicturesAndSoundAndAcknowledgesFrames)
{
    ChannelConfig videoConfig{}, audioConfig{};
    const auto info = openStream(kStreamTypeVideoConferenceInput, true, &videoConfig, &audioConfig);
    ASSERT_TRUE(info);
    AudioLines audioLines;
    AudioChannel audio;
    ASSERT_EQ(video.open(&videoLines, "127.0.0.1", receiver->port(), clientId, info->id, &videoConfig), 0);
    ASSERT_EQ(audio.open(&audioLines, "127.0.0.1", receiver->port(), clientId, info->id, &audioConfig), 0);
    // The test follows whichever mode the receiver chose for this stream; the acknowledgement
    // check and the raw packet further down depend on it.
    EXPECT_EQ(video.isDataAck(), receiver->stream(info->id)->videoAck);

    ASSERT_EQ(receiver->sendInputVideoConfig(info->id, 2, 1920, 1080), rcv::kOk);
    // Each frame is one byte longer than the last, 3000 to 3002, so the length in its line
    // identifies it as well as the timestamp.
    for (uint64_t k = 0; k < 3; ++k)
        ASSERT_EQ(receiver->sendInputFrame(info->id, 700 + k, k == 0, Pattern(3000 + k, 9)), rcv::kOk);
    ASSERT_EQ(receiver->sendInputAudio(info->id, 800, Pattern(1920, 4)), rcv::kOk);
    ASSERT_TRUE(videoLines.waitFor("frame", 3));
    ASSERT_TRUE(audioLines.waitFor("block"));
    // The full list is compared, so a repeated configuration or a stray error between the frames
    // would fail the test too.
    EXPECT_EQ(videoLines.lines(), (Events{"handshake done", "connected", "config 2 1920x1080", "frame 700 key 3000",
                                          "frame 701 3001", "frame 702 3002"}));
    ASSERT_EQ(videoLines.frames.size(), 3u);
    EXPECT_TRUE(videoLines.frames[2] == Pattern(3002, 9));
    EXPECT_TRUE(audioLines.blocks.at(0) == Pattern(1920, 4));
    if (video.isDataAck()) {
        EXPECT_EQ(receiver->inputAcks(info->id), (std::vector<uint32_t>{1, 2, 3}));
    }

    // After the end, a frame is an error and not a picture.
    ASSERT_EQ(receiver->sendEnd(rcv::ChannelKind::Video, info->id), rcv::kOk);
    // Built by hand to arrive after the end. In acknowledging mode it carries flag 0x02 and serial
    // 4, which follows the 1, 2 and 3 of the earlier frames, so the serial itself is in sequence.
    ASSERT_EQ(receiver->sendDataPacket(rcv::ChannelKind::Video, info->id, 0, video.isDataAck() ? 0x02 : 0, 9,
                                       Pattern(10, 1), video.isDataAck(), 4),
              rcv::kOk);
    ASSERT_TRUE(videoLines.waitFor("error"));
    EXPECT_EQ(videoLines.matching("ended"), (Events{"ended"}));
    EXPECT_EQ(videoLines.matching("error"), (Events{"error -985"}));
    audio.close();
}

TEST_F(MediaChannelsE2ETest, HIDRecordsTravelBothWays)
{
    HIDLines lines;
    HIDChannel hid;
    // A fixed stream word stands where the other channels pass a stream id, because this channel
    // belongs to the session. The receiver's HID calls accordingly take the session number.
    ASSERT_EQ(hid.open(&lines, "127.0.0.1", receiver->port(), clientId, rcv::kHidStreamWord, &hidConfig), 0);

    // This side's records, decoded by the receiver's own reader.
    MouseEvent mouse{};
    mouse.timestamp = 42;
    mouse.code1 = 1;
    mouse.code2 = 2;
    mouse.code3 = 3;
    mouse.value1 = 0.5f;
    const std::string cursor = "cursor-bitmap";
    MouseEvent withImage = mouse;
    withImage.imageKind = 2;
    withImage.imageLength = static_cast<uint32_t>(cursor.size());
    // Points into cursor, which has to stay alive until the send is done. The length is 13 and
    // leaves out the terminator.
    withImage.image = cursor.data();
    TouchEvent touch{};
    touch.timestamp = 43;
    touch.pointCount = 2;
    // The values are id, kind, state, x and y. The coordinates are exact in binary floating point,
    // so they can be compared for equality after the trip.
    touch.points[0] = {1, 0, 1, 0.25f, 0.75f};
    touch.points[1] = {2, 4, 2, 1.0f, 0.0f};
    ASSERT_EQ(hid.send(&mouse), 0);
    ASSERT_EQ(hid.send(&withImage), 0);
    ASSERT_EQ(hid.send(&touch, kHIDEventTypeRemoteTouch), 0);
    ASSERT_TRUE(receiver->events().waitForCount(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::HidRecord; }, 3, kWaitMs));
    const auto events = receiver->hidEvents(sessionNumber);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, rcv::HidEvent::Kind::Mouse);
    EXPECT_EQ(events[0].mouse.timestamp, 42u);
    EXPECT_EQ(events[0].mouse.code3, 3u);
    EXPECT_EQ(events[0].mouse.value1, 0.5f);
    EXPECT_TRUE(events[0].mouse.image.empty());
    EXPECT_EQ(events[1].mouse.imageKind, 2);
    EXPECT_EQ(std::string(events[1].mouse.image.begin(), events[1].mouse.image.end()), cursor);
    EXPECT_EQ(events[2].kind, rcv::HidEvent::Kind::RemoteTouch);
    ASSERT_EQ(events[2].touch.points.size(), 2u);
    EXPECT_EQ(events[2].touch.points[1].kind, 4);
    EXPECT_EQ(events[2].touch.points[1].state, 2);
    EXPECT_EQ(events[2].touch.points[0].y, 0.75f);

    // The receiver's records, then records only a broken sender would make.
    rcv::TouchRecord theirs;
    theirs.timestamp = 77;
    theirs.points = {{3, 1, 0, 2.5f, 5.f}};
    rcv::MouseRecord theirMouse;
    theirMouse.timestamp = 78;
    theirMouse.code1 = 9;
    theirMouse.value1 = 1.25f;
    theirMouse.imageKind = 5;
    theirMouse.image = {'p', 'n', 'g'};
    ASSERT_EQ(receiver->sendTouch(theirs, sessionNumber), rcv::kOk);
    ASSERT_EQ(receiver->sendMouse(theirMouse, sessionNumber), rcv::kOk);
    // Three touch records that must produce no line: one without its last byte, one with no points
    // and without its last byte, and one whose byte 12 is overwritten with 3.
    rcv::Bytes shortTouch = rcv::EncodeTouch(theirs);
    shortTouch.pop_back();
    rcv::Bytes nineBytes = rcv::EncodeTouch(rcv::TouchRecord{rcv::kHidTouch, 1, {}});
    nineBytes.pop_back();
    rcv::Bytes badState = rcv::EncodeTouch(theirs);
    badState[12] = 3;
    ASSERT_EQ(receiver->sendHidRaw(shortTouch, sessionNumber), rcv::kOk);
    ASSERT_EQ(receiver->sendHidRaw(nineBytes, sessionNumber), rcv::kOk);
    ASSERT_EQ(receiver->sendHidRaw(badState, sessionNumber), rcv::kOk);
    // Starts with a type that is delivered as raw bytes. Being sent last, it also marks the end:
    // once its line is there, the three bad records before it have been dealt with.
    ASSERT_EQ(receiver->sendHidRaw({0x05, 0x10}, sessionNumber), rcv::kOk);
    ASSERT_TRUE(lines.waitFor("raw"));
    // The bad records left neither a line nor an error and did not disconnect the channel, since
    // the valid records and the raw one are all that follow "connected".
    EXPECT_EQ(lines.lines(), (Events{"handshake done", "connected", "touch 77 n=1 [3 1 0 10 20]",
                                     "mouse 78 9 0 0 5 kind 5 image 'png'", "raw 2 first 5"}));
    hid.close();
}

TEST_F(MediaChannelsE2ETest, ImagesTravelBothWays)
{
    ChannelConfig videoConfig{};
    // The stream is opened only to get a real id for the image header; its video channel stays
    // closed.
    const auto info = openStream(kStreamTypeScreenOutput, false, &videoConfig, nullptr);
    ASSERT_TRUE(info);
    MediaLines lines;
    MediaChannel media;
    ASSERT_EQ(media.open(&lines, "127.0.0.1", receiver->port(), clientId, rcv::kMediaStreamWord, &mediaConfig), 0);

    const Bytes jpeg = Pattern(30000, 3);
    ASSERT_EQ(media.send(clientId, info->id, kImageFormatJPEG, 320, 180, Chars(jpeg), 30000), 0);
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::Image, kWaitMs));
    const auto images = receiver->images(sessionNumber);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].header.clientId, clientId);
    EXPECT_EQ(images[0].header.streamId, info->id);
    // kImageFormatJPEG travels as 4.
    EXPECT_EQ(images[0].header.format, 4);
    EXPECT_EQ(images[0].header.width, 320u);
    EXPECT_EQ(images[0].header.height, 180u);
    EXPECT_TRUE(images[0].data == jpeg);

    // The format is left at its default, which the expected line shows to be 4. Ids 5 and 6 are
    // made up, so the test also shows that the channel reports the header's ids as received and
    // does not replace them with its own.
    rcv::ImageHeader header;
    header.clientId = 5;
    header.streamId = 6;
    header.width = 64;
    header.height = 48;
    ASSERT_EQ(receiver->sendImage(header, Pattern(777, 8), sessionNumber), rcv::kOk);
    ASSERT_TRUE(lines.waitFor("image"));
    EXPECT_EQ(lines.matching("image"), (Events{"image 5 6 4 64x48 777"}));
    EXPECT_TRUE(lines.images.at(0) == Pattern(777, 8));
    media.close();
}

}  // namespace
}  // namespace TSL

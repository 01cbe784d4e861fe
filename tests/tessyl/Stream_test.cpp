// Stream over scripted channel connections: pre-open and open, channel keys and nonces, states, sends, received media, close and reset under a waiting sender.
#include "Stream.h"

#include "ChannelHandshake.h"
#include "DataPacketHandler.h"
#include "ScriptedDataConnection.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;
using test::DataPacket;
using test::LE32;
using test::ScriptedDataConnection;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

// The three ids differ, so passing the stream's own id where the receiver's belongs fails the id
// checks made on the scripted connections.
constexpr unsigned int kPeerClientId = 17;
constexpr unsigned int kStreamId = 5;
constexpr unsigned int kPeerStreamId = 101;
// No byte value occurs twice among the four nonces, so a swapped nonce or a reversed byte order
// changes the cipher stream instead of passing unnoticed.
constexpr uint64_t kReceiverVideoNonce = 0x0102030405060708;
constexpr uint64_t kReceiverAudioNonce = 0x1112131415161718;
constexpr uint64_t kOwnVideoNonce = 0xA1A2A3A4A5A6A7A8;
constexpr uint64_t kOwnAudioNonce = 0xB1B2B3B4B5B6B7B8;
constexpr unsigned short kPort = 42302;
// Put into a scripted connection's resultFlags, it makes video sends carry serials and wait for
// acknowledgements.
constexpr uint16_t kAckMode = VideoChannel::kAckModeFlag;
// Tests that let an acknowledgement time out wait this long per unacknowledged frame, so it is
// kept small.
constexpr int kShortAckMs = 20;
constexpr int kNeverAckMs = 60000;  // a wait that only a wake-up ends within the test
constexpr auto kLiveness = 20s;     // how long a woken sender may take to return

// Lowest byte first, whatever the host's byte order: 0x0102030405060708 becomes 08 07 06 05 04 03
// 02 01. The cast keeps the low eight bits of each shifted value.
Bytes LE64(uint64_t value) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    return out;
}

// The first argument is taken by value, so appending to it leaves the caller's vector as it was.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length is explicit because payloads have no terminating zero; zero bytes inside them are
// kept. It must not be negative, since it is converted to an unsigned size.
std::string Text(const void* data, int len) { return std::string(static_cast<const char*>(data), len); }

// Both data listeners; every call as a line, from any thread.
class DataRecorder final : public Stream::VideoDataListener, public Stream::AudioDataListener {
public:
    // The address is only compared with the stream named in each callback, so the recorder makes
    // no calls on it.
    explicit DataRecorder(Stream* expected) : mExpected(expected) {}

    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // recording.
    Events events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    // Compares whole lines, not parts of them: "ack 1" does not match "ack timeout 1". It searches
    // a copy, so the lock is not held during the search.
    bool has(const std::string& event) {
        const Events all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

    void onStreamHandleVideoConnectionFailed(Stream* s, int e) override { add(s, "video connection failed " + N(e)); }
    void onStreamHandleVideoConfigChanged(Stream* s, _VideoCodec codec, int width, int height) override {
        add(s, "video config " + N(codec) + " " + N(width) + "x" + N(height));
    }
    // The word "key" appears only for key frames: timestamp 90 gives "video 90 key from-receiver",
    // while an ordinary frame at 11 gives "video 11 pf".
    void onStreamHandleVideoData(Stream* s, unsigned long ts, bool key, const char* data, int len) override {
        add(s, "video " + N(ts) + (key ? " key " : " ") + Text(data, len));
    }
    void onStreamHandleVideoDataEnded(Stream* s) override { add(s, "video ended"); }
    void onStreamHandleVideoDataTimeout(Stream* s) override { add(s, "video timeout"); }
    void onStreamHandleVideoDataError(Stream* s, int e) override { add(s, "video error " + N(e)); }
    void onStreamHandleVideoDataAckReady(Stream* s, unsigned int serial) override { add(s, "ack " + N(serial)); }
    void onStreamHandleVideoDataAckTimeout(Stream* s, unsigned int serial) override {
        add(s, "ack timeout " + N(serial));
    }
    void onStreamHandleAudioConnectionFailed(Stream* s, int e) override { add(s, "audio connection failed " + N(e)); }
    // The audio callback has no key-frame argument, so a flag set on a delivered audio packet
    // leaves no trace in the recorded line.
    void onStreamHandleAudioData(Stream* s, unsigned long ts, const void* data, int len) override {
        add(s, "audio " + N(ts) + " " + Text(data, len));
    }
    void onStreamHandleAudioDataEnded(Stream* s) override { add(s, "audio ended"); }
    void onStreamHandleAudioDataTimeout(Stream* s) override { add(s, "audio timeout"); }
    void onStreamHandleAudioDataError(Stream* s, int e) override { add(s, "audio error " + N(e)); }

private:
    template <class T>
    static std::string N(T v) {
        return std::to_string(v);
    }
    // The expectation streams the event text, so it has to come before the move. It is not fatal:
    // an event with the wrong stream fails the test but is still recorded.
    void add(Stream* s, std::string event) {
        EXPECT_EQ(s, mExpected) << event;
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(std::move(event));
    }
    Stream* const mExpected;
    // Guards mEvents, which the test thread reads while sender threads may be adding to it.
    std::mutex mLock;
    Events mEvents;
};

// open() refuses a null owner, so the tests need a real one; its single callback turns any report
// into a test failure.
class Owner final : public Stream::Listener {
public:
    void onStreamError(Stream*, int) override { ADD_FAILURE() << "the stream never reports to its owner"; }
};

// Connects its channels to scripted connections, taken in turn from the two queues (a
// reset takes the next one), with the acknowledgement time-out the test chose.
class TestStream final : public Stream {
public:
    // The queues hold plain pointers and own nothing, so the connections must outlive the stream.
    // The tests ensure this by declaring them before it.
    std::deque<ScriptedDataConnection*> videoConnections;
    std::deque<ScriptedDataConnection*> audioConnections;
    // Read at the moment a video channel is created. Set it before opening; a later change reaches
    // only channels made afterwards, for example by a reset.
    int ackTimeoutMs = kShortAckMs;

protected:
    // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    VideoChannel* createVideoChannel() override {
        auto* channel = new test::ScriptedChannel<VideoChannel>(next(videoConnections));
        EXPECT_EQ(channel->setAckTimeout(ackTimeoutMs), 0);
        return channel;
    }
    AudioChannel* createAudioChannel() override {
        return new test::ScriptedChannel<AudioChannel>(next(audioConnections));
    }

private:
    static ScriptedDataConnection* next(std::deque<ScriptedDataConnection*>& queue) {
        EXPECT_FALSE(queue.empty()) << "the stream made more channels than the test scripted";
        ScriptedDataConnection* c = queue.front();
        // The last entry stays in the queue and serves all further requests. With {video, video2}
        // the first channel gets video, the second video2, and a third would get video2 again.
        if (queue.size() > 1)
            queue.pop_front();
        return c;
    }
};

// The defaults switch both channels on; passing a codec of zero leaves the matching channel out.
StreamConfig MakeConfig(int32_t videoCodec = kVideoCodecH264, int32_t audioCodec = kAudioCodecPCM16) {
    StreamConfig config;
    // Gives the fields not set below a defined value before the test's own values go in.
    Reset(&config);
    config.type = kStreamTypeScreenOutput;
    std::strcpy(config.name, "SCREEN0");
    config.encryptionType = 1;  // ChaCha20
    config.videoCodec = videoCodec;
    config.audioCodec = audioCodec;
    // These are the stream's own nonces, with which it deciphers what it receives. The receiver's
    // nonces are not part of the configuration; they arrive later as arguments of open().
    config.videoNonce = kOwnVideoNonce;
    config.audioNonce = kOwnAudioNonce;
    return config;
}

// What the receiver's side of a channel must be keyed with: the receiver's nonce is this
// side's encryption nonce, the stream's own is its decryption nonce.
ChannelConfig ReceiverSide(const unsigned char* key, uint64_t receiverNonce, uint64_t ownNonce, uint32_t bufferSize) {
    // Value-initialised, so fields not assigned below are zero.
    ChannelConfig c{};
    c.cipher = 1;
    // Copies exactly ChannelConfig::kKeySize bytes, so the caller's key must be at least that
    // long.
    std::memcpy(c.key, key, ChannelConfig::kKeySize);
    // Each vector holds eight bytes, so ChannelConfig::kNonceSize must not exceed eight or the
    // copies below would read past the end.
    const Bytes out = LE64(receiverNonce), in = LE64(ownNonce);
    std::memcpy(c.encryptNonce, out.data(), ChannelConfig::kNonceSize);
    std::memcpy(c.decryptNonce, in.data(), ChannelConfig::kNonceSize);
    c.bufferSize = bufferSize;
    return c;
}

// Filled with random bytes on construction. Two Key objects therefore do not match: the stream and
// its scripted connections must be given the same one.
struct Key {
    Key() { GenerateRandom(bytes, sizeof(bytes)); }
    unsigned char bytes[Stream::kKeySize];
};

// The buffer size is the one the stream itself uses for video, and the nonce pair must match the
// one open() and MakeConfig() hand to the stream.
ChannelConfig VideoSide(const Key& key) {
    return ReceiverSide(key.bytes, kReceiverVideoNonce, kOwnVideoNonce, Stream::kVideoBufferSize);
}
ChannelConfig AudioSide(const Key& key) {
    return ReceiverSide(key.bytes, kReceiverAudioNonce, kOwnAudioNonce, Stream::kAudioBufferSize);
}

// GoogleTest builds a new fixture for each test, so key, connections, stream and recorded events
// start fresh every time.
class StreamTest : public ::testing::Test {
protected:
    // Video gets a second connection for the tests that reset the channel; the first open uses
    // only the front one.
    void SetUp() override {
        stream.videoConnections = {&video, &video2};
        stream.audioConnections = {&audio};
    }

    // A fatal assertion here leaves only this helper, not the test that called it; the test runs
    // on with the failure recorded.
    void preOpen(const StreamConfig& c) { ASSERT_EQ(stream.preOpen(kPeerClientId, kStreamId, key.bytes, &c), 0); }
    // Returns the result instead of asserting it, so that tests can also check refusals. One
    // recorder serves as both listeners, and without listeners both pointers are null.
    int open(bool withListeners = true) {
        return stream.open("127.0.0.1", kPort, kPeerStreamId, kReceiverVideoNonce, kReceiverAudioNonce, &owner,
                           withListeners ? &data : nullptr, withListeners ? &data : nullptr);
    }
    // Goes through both steps in the required order: open() on a stream that was not pre-opened is
    // refused.
    void openStream(const StreamConfig& c = MakeConfig()) {
        preOpen(c);
        ASSERT_EQ(open(), 0);
    }
    // The timestamp is fixed at 40, and the length leaves out the string's terminating zero. The
    // default size is what the configuration packet ahead of the first frame announces.
    int sendFrame(const std::string& bytes, bool keyFrame = false, int width = 1920, int height = 1080) {
        return stream.sendVideo(40, keyFrame, width, height, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    // Drops the configuration and keep-alive packets, so that serials can be compared frame by
    // frame.
    static std::vector<DataPacket> framesOf(ScriptedDataConnection& c) {
        std::vector<DataPacket> out;
        for (const auto& p : c.sent())
            if (p.type == kDataPacketTypeData)
                out.push_back(p);
        return out;
    }

    // Declaration order matters. The key must exist before the connections copy it, the stream is
    // destroyed before the connections its queues point to, and the recorder needs the stream's
    // address.
    Key key;
    ScriptedDataConnection video{VideoSide(key)};
    ScriptedDataConnection video2{VideoSide(key)};
    ScriptedDataConnection audio{AudioSide(key)};
    Owner owner;
    TestStream stream;
    DataRecorder data{&stream};
};

// ---- Pre-open and open ----

TEST_F(StreamTest, PreOpenRefusesIdsOutOfRangeAndAMissingKeyOrConfig) {
    const StreamConfig config = MakeConfig();
    struct Case {
        unsigned int peerClientId, streamId;
        bool withKey, withConfig;
    };
    // Each case spoils one argument of an otherwise valid call: an id of zero, an id too large, no
    // key, or no configuration.
    for (const Case& c : {Case{0, kStreamId, true, true}, Case{Stream::kMaxPeerClientId + 1, kStreamId, true, true},
                          Case{kPeerClientId, 0, true, true}, Case{kPeerClientId, 65536, true, true},
                          Case{kPeerClientId, kStreamId, false, true}, Case{kPeerClientId, kStreamId, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.peerClientId << " " << c.streamId << " " << c.withKey << c.withConfig);
        EXPECT_EQ(stream.preOpen(c.peerClientId, c.streamId, c.withKey ? key.bytes : nullptr,
                                 c.withConfig ? &config : nullptr),
                  eErrorCodeInvalid);
        // A refusal must leave nothing behind. The loop reuses one stream, so a half-finished
        // pre-open would turn the next case's result into a busy error.
        EXPECT_EQ(stream.peerClientId(), Stream::kInvalidId);
    }
    // The largest ids are still accepted, which pins the upper limit from the inside.
    EXPECT_EQ(stream.preOpen(Stream::kMaxPeerClientId, Stream::kMaxStreamId, key.bytes, &config), 0);
    EXPECT_EQ(stream.preOpen(kPeerClientId, kStreamId, key.bytes, &config), eErrorCodeBusy);
    // Still the id of the first call, so the refused second call overwrote nothing. Pre-opening
    // does not change the state either: it stays closed until open().
    EXPECT_EQ(stream.streamId(), Stream::kMaxStreamId);
    EXPECT_EQ(stream.streamState(), kStreamStateClosed);
    EXPECT_TRUE(stream.isMuted());
    stream.close();
    EXPECT_EQ(stream.preOpen(kPeerClientId, kStreamId, key.bytes, &config), 0);  // pre-opened again
}

TEST_F(StreamTest, OpenRefusesBadArgumentsAStreamNotPreOpenedAndASecondOpen) {
    EXPECT_EQ(open(), eErrorCodeNotInitialized);
    preOpen(MakeConfig());
    // One character over the limit, the shortest host name that must be refused.
    const std::string longHost(Stream::kMaxHostLength + 1, 'h');
    EXPECT_EQ(stream.open("127.0.0.1", kPort, kPeerStreamId, 0, 0, nullptr, &data, &data), eErrorCodeInvalid);
    EXPECT_EQ(stream.open(nullptr, kPort, kPeerStreamId, 0, 0, &owner, &data, &data), eErrorCodeInvalid);
    EXPECT_EQ(stream.open(longHost.c_str(), kPort, kPeerStreamId, 0, 0, &owner, &data, &data), eErrorCodeInvalid);
    // The refusals come before any connection is made, and they leave the pre-open standing: the
    // valid open() that follows succeeds without another one.
    EXPECT_EQ(video.clientsCreated(), 0);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(open(), eErrorCodeBusy);
    // Still one: the refused second open did not touch the running channel.
    EXPECT_EQ(video.clientsCreated(), 1);
}

// Both channels must register under the receiver's stream id, 101, and not under this stream's own
// id, 5; the tag tells the two apart.
TEST_F(StreamTest, OpenConnectsBothChannelsWithTheReceiversIdsAndTheirBufferSizes) {
    openStream();
    EXPECT_EQ(stream.streamState(), kStreamStateOpened);
    EXPECT_EQ(stream.peerStreamId(), kPeerStreamId);
    struct Case {
        ScriptedDataConnection* connection;
        unsigned int tag;
        uint32_t bufferSize;
    };
    for (const Case& c : {Case{&video, VIDEO_PREFIX, Stream::kVideoBufferSize},
                          Case{&audio, AUDIO_PREFIX, Stream::kAudioBufferSize}}) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(c.connection->tag, c.tag);
        EXPECT_EQ(c.connection->id1, kPeerClientId);
        EXPECT_EQ(c.connection->id2, kPeerStreamId);
        EXPECT_EQ(c.connection->bufferSize, static_cast<int>(c.bufferSize));
        EXPECT_TRUE(c.connection->started);
    }
}

// The receiver's ciphers of the scripted connections are keyed independently of the stream:
// a nonce swapped or taken from the wrong side garbles what they read.
TEST_F(StreamTest, ChannelsEncipherUnderTheReceiversNonceAndDecipherUnderTheStreamsOwn) {
    openStream();
    ASSERT_EQ(sendFrame("frame-1", true), 0);
    ASSERT_EQ(stream.sendAudio(77, "pcm-block", 9), 0);
    const auto sentVideo = video.sent();
    // One call to sendVideo yields two packets, since the first frame on a new channel is preceded
    // by its configuration.
    ASSERT_EQ(sentVideo.size(), 2u);
    EXPECT_EQ(sentVideo[0].type, kDataPacketTypeVideoConfig);
    EXPECT_EQ(sentVideo[0].payload, LE32({kVideoCodecH264, 1920, 1080, 0}));
    EXPECT_EQ(sentVideo[1].flags, kDataPacketFlagKeyFrame);
    EXPECT_EQ(Text(sentVideo[1].payload.data(), static_cast<int>(sentVideo[1].payload.size())), "frame-1");
    const auto sentAudio = audio.sent();
    ASSERT_EQ(sentAudio.size(), 1u);
    EXPECT_EQ(sentAudio[0].timestamp, 77u);
    EXPECT_EQ(Text(sentAudio[0].payload.data(), 9), "pcm-block");

    // The other direction. The recorder is checked right after deliver() returns, so these tests
    // rely on the data having reached the listener by then.
    const std::string in = "from-receiver";
    video.deliver(kDataPacketTypeData, kDataPacketFlagKeyFrame, 90, Bytes(in.begin(), in.end()));
    audio.deliver(kDataPacketTypeData, kDataPacketFlagKeyFrame, 91, Bytes(in.begin(), in.end()));
    EXPECT_TRUE(data.has("video 90 key from-receiver"));
    EXPECT_TRUE(data.has("audio 91 from-receiver"));
}

// Each round leaves out one channel and keeps the other, to show that the two are independent: no
// connection is made for the missing one, while the other sends normally.
TEST_F(StreamTest, CodecZeroLeavesThatChannelOutAndItsSendsNotInitialized) {
    struct Case {
        int32_t videoCodec, audioCodec;
    };
    for (const Case& c : {Case{kVideoCodecNone, kAudioCodecPCM16}, Case{kVideoCodecH264, kAudioCodecNone}}) {
        SCOPED_TRACE(::testing::Message() << c.videoCodec << "/" << c.audioCodec);
        // Each round needs its own stream and connections, because the creation counts start from
        // zero. The stream comes last so that it is destroyed first.
        ScriptedDataConnection v(VideoSide(key));
        ScriptedDataConnection a(AudioSide(key));
        TestStream s;
        s.videoConnections = {&v};
        s.audioConnections = {&a};
        const StreamConfig config = MakeConfig(c.videoCodec, c.audioCodec);
        ASSERT_EQ(s.preOpen(kPeerClientId, kStreamId, key.bytes, &config), 0);
        ASSERT_EQ(s.open("127.0.0.1", kPort, kPeerStreamId, kReceiverVideoNonce, kReceiverAudioNonce, &owner, nullptr,
                         nullptr),
                  0);
        EXPECT_EQ(v.clientsCreated(), c.videoCodec != 0 ? 1 : 0);
        EXPECT_EQ(a.clientsCreated(), c.audioCodec != 0 ? 1 : 0);
        EXPECT_EQ(s.sendVideo(1, true, 640, 480, "f", 1, 0), c.videoCodec != 0 ? 0 : eErrorCodeNotInitialized);
        EXPECT_EQ(s.sendAudio(1, "a", 1), c.audioCodec != 0 ? 0 : eErrorCodeNotInitialized);
    }
}

// open() connects video before audio, so a refusal by the audio side comes when video is already
// up and has to be taken down again.
TEST_F(StreamTest, RefusedAudioChannelClosesTheVideoChannelAndUndoesThePreOpen) {
    audio.openResult = eErrorCodeAccess;
    preOpen(MakeConfig());
    EXPECT_EQ(open(), eErrorCodeAccess);
    EXPECT_TRUE(video.stopped);  // the video channel was connected, then closed again
    EXPECT_TRUE(data.has("audio connection failed " + std::to_string(eErrorCodeAccess)));
    // The failure also undoes the pre-open: the ids are invalid again, sends report not
    // initialized, and another open() would need a new preOpen() first.
    EXPECT_EQ(stream.peerClientId(), Stream::kInvalidId);
    EXPECT_EQ(stream.streamState(), kStreamStateClosed);
    EXPECT_EQ(sendFrame("late"), eErrorCodeNotInitialized);
    preOpen(MakeConfig());  // may be pre-opened again
}

// ---- States ----

TEST_F(StreamTest, StateMachineFollowsItsTable) {
    struct Step {
        const char* op;
        int result;
        _StreamState after;
    };
    // The operations without a result yield 0 here, so for them the result column proves nothing
    // and the state column carries the check.
    auto run = [&](const char* op) {
        const std::string o = op;
        if (o == "start")
            return stream.start();
        if (o == "resume")
            return stream.resume();
        if (o == "stop")
            stream.stop();
        else if (o == "pause")
            stream.pause();
        else if (o == "preClose")
            stream.preClose();
        return 0;
    };
    // Before open every change is refused or ignored.
    for (const Step& s : {Step{"start", eErrorCodeNotInitialized, kStreamStateClosed},
                          Step{"resume", eErrorCodeNotInitialized, kStreamStateClosed},
                          Step{"pause", 0, kStreamStateClosed}, Step{"stop", 0, kStreamStateClosed}}) {
        SCOPED_TRACE(s.op);
        EXPECT_EQ(run(s.op), s.result);
        EXPECT_EQ(stream.streamState(), s.after);
    }
    stream.setStreamState(kStreamStateStarted);
    EXPECT_EQ(stream.streamState(), kStreamStateClosed);  // the setter leaves a closed stream alone

    openStream();
    // The steps build on each other: each one starts in the state the previous one left, so
    // inserting or moving a step changes what the later ones test.
    for (const Step& s : {Step{"stop", 0, kStreamStateOpened}, Step{"pause", 0, kStreamStateOpened},
                          Step{"start", 0, kStreamStateStarted}, Step{"start", 0, kStreamStateStarted},
                          Step{"pause", 0, kStreamStatePaused}, Step{"pause", 0, kStreamStatePaused},
                          Step{"start", 0, kStreamStateStarted},  // from paused: as resume
                          Step{"pause", 0, kStreamStatePaused}, Step{"resume", 0, kStreamStateStarted},
                          Step{"resume", 0, kStreamStateStarted}, Step{"stop", 0, kStreamStateOpened},
                          Step{"resume", 0, kStreamStateStarted},  // from opened: as start
                          Step{"preClose", 0, kStreamStateClosed},
                          Step{"resume", eErrorCodeNotInitialized, kStreamStateClosed}}) {
        SCOPED_TRACE(s.op);
        EXPECT_EQ(run(s.op), s.result);
        EXPECT_EQ(stream.streamState(), s.after);
    }
}

// The serial restarts only when a stopped stream is started again; resuming after a pause
// continues the sequence.
TEST_F(StreamTest, StartingFromOpenedRestartsTheVideoSerialAtOne) {
    // Set before opening, so that the first frame already carries a serial and waits.
    video.resultFlags = kAckMode;
    openStream();
    ASSERT_EQ(stream.start(), 0);
    ASSERT_EQ(sendFrame("a"), 0);  // serial 1, not acknowledged in time
    // The first of the four values is the acknowledged serial. The send has already returned after
    // its 20 ms, so this acknowledgement finds no waiting sender but still moves the sequence on.
    video.deliver(kDataPacketTypeVideoAck, 0, 40, LE32({1, 0, 0, 0}));  // late: next is 2
    ASSERT_EQ(sendFrame("b"), 0);
    stream.pause();
    ASSERT_EQ(stream.resume(), 0);  // from paused: no restart
    video.deliver(kDataPacketTypeVideoAck, 0, 40, LE32({2, 0, 0, 0}));
    ASSERT_EQ(sendFrame("c"), 0);
    stream.stop();
    ASSERT_EQ(stream.start(), 0);  // from opened: restart
    ASSERT_EQ(sendFrame("d"), 0);
    std::vector<unsigned int> serials;
    for (const auto& f : framesOf(video)) {
        EXPECT_TRUE(f.hasSerial);
        serials.push_back(f.serial);
    }
    // "a" gets 1 and "b" gets 2, "c" follows the pause with 3, and "d" comes after stop and start
    // and begins again at 1.
    EXPECT_EQ(serials, (std::vector<unsigned int>{1, 2, 3, 1}));
    // Frame "a" causes both events: first the time-out while its sender waited, then the late
    // acknowledgement.
    EXPECT_TRUE(data.has("ack 1"));
    EXPECT_TRUE(data.has("ack timeout 1"));
}

// The stream manager starts the media source before the stream itself: a unit sent in between
// carries serial 1, and the start must not hand serial 1 to the next unit as well.
TEST_F(StreamTest, AUnitSentBeforeTheStartKeepsTheSerialsInSequence) {
    video.resultFlags = kAckMode;
    openStream();
    ASSERT_EQ(sendFrame("early"), 0);  // serial 1, not acknowledged in time
    video.deliver(kDataPacketTypeVideoAck, 0, 40, LE32({1, 0, 0, 0}));
    ASSERT_EQ(stream.start(), 0);
    ASSERT_EQ(sendFrame("first after start"), 0);
    std::vector<unsigned int> serials;
    for (const auto& f : framesOf(video))
        serials.push_back(f.serial);
    // Had the start restarted the sequence here, the result would be 1, 1.
    EXPECT_EQ(serials, (std::vector<unsigned int>{1, 2}));
}

TEST_F(StreamTest, MuteVolumeLayoutAndTheApplicationsValuesAreKept) {
    openStream();
    EXPECT_TRUE(stream.isMuted());
    EXPECT_EQ(stream.unmute(), 0);
    EXPECT_FALSE(stream.isMuted());
    EXPECT_EQ(stream.volume(), Stream::kDefaultVolume);
    stream.setVolume(7);
    EXPECT_EQ(stream.volume(), 7);
    const StreamLayoutRect rect{1, 2, 3, 4};
    stream.setStreamLayout(kStreamLayoutPositionFirst, &rect);
    stream.setStreamLayout(kStreamLayoutPositionLast, nullptr);  // keeps the rectangle
    EXPECT_EQ(stream.streamLayoutPosition(), kStreamLayoutPositionLast);
    EXPECT_EQ(stream.streamLayoutRect()->height, 4);

    // Only the address matters. The object behind it is a plain int, so this works only as long as
    // the stream stores the pointer and hands it back without using it.
    int sourceObject = 0;
    auto* source = reinterpret_cast<Source*>(&sourceObject);
    EXPECT_EQ(stream.attachSource(source), 0);
    // A second source is refused even if it is the same one; the slot is free again only after
    // detachSource(), which returns the old pointer and clears it.
    EXPECT_EQ(stream.attachSource(source), eErrorCodeBusy);
    EXPECT_EQ(stream.detachSource(), source);
    EXPECT_EQ(stream.source(), nullptr);
    stream.setUid("uid-1");
    stream.setUid(nullptr);
    // A null uid is stored as an empty string, so uid() does not return null.
    EXPECT_STREQ(stream.uid(), "");

    // Closing takes back what was changed above: the stream was unmuted and had a layout, and now
    // it is muted with no position and an empty rectangle.
    stream.close();
    EXPECT_TRUE(stream.isMuted());
    EXPECT_EQ(stream.streamLayoutPosition(), kStreamLayoutPositionNone);
    EXPECT_EQ(stream.streamLayoutRect()->height, 0);
}

// ---- Received media ----

TEST_F(StreamTest, ReceivedMediaAndChannelEventsReachTheDataListenersWithTheStream) {
    openStream();
    // Codec, width and height reach the listener; the fourth value, 9, does not appear in the
    // recorded event.
    video.deliver(kDataPacketTypeVideoConfig, 1, 10, LE32({kVideoCodecH264, 1280, 720, 9}));
    video.deliver(kDataPacketTypeData, 0, 11, {'p', 'f'});
    video.deliver(3, 0, 12, {1});  // too short for a configuration
    video.deliver(kDataPacketTypeEnd, 0, 13, {});
    audio.deliver(kDataPacketTypeData, 1, 14, {'s', 'n', 'd'});
    audio.deliver(1, 0, 15, {1});  // not an audio type
    audio.deliver(kDataPacketTypeEnd, 0, 16, {});
    video.deliverError(eErrorCodeEof);
    // Compares the complete list, so an extra, missing or reordered event fails. A malformed
    // packet gives -998 and does not end the channel, as the "ended" lines after it show; -991 is
    // the delivered end-of-file error.
    EXPECT_EQ(data.events(),
              (Events{"video config 2 1280x720", "video 11 pf", "video error -998", "video ended", "audio 14 snd",
                      "audio error -998", "audio ended", "video error -991"}));
}

// The recorder is not registered here and stays empty in any case; what counts is that the
// deliveries pass through null listeners without a call on them.
TEST_F(StreamTest, ReceivedMediaWithoutDataListenersIsDropped) {
    preOpen(MakeConfig());
    ASSERT_EQ(open(false), 0);
    video.deliver(kDataPacketTypeVideoConfig, 1, 10, LE32({kVideoCodecH264, 1280, 720, 0}));
    video.deliver(kDataPacketTypeData, 0, 11, {'p'});
    video.deliver(kDataPacketTypeEnd, 0, 12, {});
    audio.deliver(kDataPacketTypeData, 1, 13, {'s'});
    EXPECT_TRUE(data.events().empty());
}

// ---- Sends against close and reset ----

TEST_F(StreamTest, KeepAliveGoesOnTheVideoThenTheAudioChannel) {
    openStream();
    stream.sendKeepAlive(5, 7);
    // Sixteen bytes: 5 and then 7, each as eight bytes with the lowest first. Both channels carry
    // the same payload, and no configuration packet goes ahead of it.
    const Bytes payload = Concat(LE64(5), LE64(7));
    for (ScriptedDataConnection* c : {&video, &audio}) {
        const auto sent = c->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, kDataPacketTypeKeepAlive);
        EXPECT_EQ(sent[0].payload, payload);
    }
}

// Starts a sender that waits for an acknowledgement that never comes; returns its result.
std::future<int> SendAndWait(ScriptedDataConnection& c, Stream& s) {
    // The future's destructor waits for the thread, so a sender that is not woken holds up the end
    // of the test until its own time-out. The stream is captured by reference and must outlive the
    // sender.
    auto result = std::async(std::launch::async, [&s] { return s.sendVideo(40, true, 1920, 1080, "x", 1, 0); });
    // The count of two holds only for a connection that has sent nothing yet.
    EXPECT_TRUE(c.waitForSent(2));  // configuration and frame are out: it is waiting now
    return result;
}

// The frame had already gone out when the close came, so the woken sender reports success, and no
// acknowledgement time-out is announced.
TEST_F(StreamTest, CloseWakesASenderWaitingForItsAcknowledgement) {
    video.resultFlags = kAckMode;
    stream.ackTimeoutMs = kNeverAckMs;
    openStream();
    auto sender = SendAndWait(video, stream);
    stream.close();
    // 20 seconds is well below the 60-second acknowledgement time-out, so a ready result can only
    // come from the wake-up.
    ASSERT_EQ(sender.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0);
    EXPECT_FALSE(data.has("ack timeout 1"));
    EXPECT_EQ(sendFrame("after"), eErrorCodeNotInitialized);
}

TEST_F(StreamTest, ResetWakesTheSenderAndMovesTheStreamToANewConnection) {
    video.resultFlags = kAckMode;
    stream.ackTimeoutMs = kNeverAckMs;
    openStream();
    auto sender = SendAndWait(video, stream);
    // The stream stays open during a reset: its next video channel takes video2 from the queue,
    // and no new preOpen() or open() is needed.
    ASSERT_EQ(stream.resetVideoChannel(), 0);
    ASSERT_EQ(sender.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0);
    EXPECT_TRUE(video.stopped);
    EXPECT_EQ(video2.clientsCreated(), 1);
    // The new channel starts over: a configuration packet again, then the frame.
    ASSERT_EQ(sendFrame("next"), 0);
    const auto sent = video2.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, kDataPacketTypeVideoConfig);
    EXPECT_EQ(sent[1].payload, (Bytes{'n', 'e', 'x', 't'}));
    EXPECT_EQ(video.sent().size(), 2u);  // nothing more went to the old one
}

TEST_F(StreamTest, FailedResetLeavesSendsTryingAgain) {
    // Only the second connection refuses, so the open succeeds on the first one and the failure
    // comes with the reset.
    video2.openResult = eErrorCodeIO;
    openStream();
    EXPECT_EQ(stream.resetVideoChannel(), eErrorCodeIO);
    EXPECT_TRUE(data.has("video connection failed " + std::to_string(eErrorCodeIO)));
    // Try again, not "not initialized": the stream is still open and only lacks a video channel.
    // After a close the same call gives the other code.
    EXPECT_EQ(sendFrame("f"), eErrorCodeTryAgain);
    EXPECT_EQ(stream.sendAudio(1, "a", 1), 0);  // the audio channel is not touched
}

// Three threads send while the test thread closes the stream, once with plain video sends and once
// with a video sender held in its acknowledgement wait.
TEST_F(StreamTest, SendsWhileTheStreamClosesEndCleanly) {
    for (const bool ackMode : {false, true}) {
        SCOPED_TRACE(ackMode);
        ScriptedDataConnection v(VideoSide(key));
        ScriptedDataConnection a(AudioSide(key));
        v.resultFlags = ackMode ? kAckMode : 0;
        TestStream s;
        s.videoConnections = {&v};
        s.audioConnections = {&a};
        s.ackTimeoutMs = kNeverAckMs;
        DataRecorder listener(&s);
        const StreamConfig config = MakeConfig();
        ASSERT_EQ(s.preOpen(kPeerClientId, kStreamId, key.bytes, &config), 0);
        ASSERT_EQ(s.open("127.0.0.1", kPort, kPeerStreamId, kReceiverVideoNonce, kReceiverAudioNonce, &owner,
                         &listener, &listener),
                  0);
        std::atomic<int> unexpected{0};
        // Success before the close, try again while a channel is missing, and not initialized once
        // the stream is closed; any other result counts as a failure.
        auto isExpected = [](int r) { return r == 0 || r == eErrorCodeTryAgain || r == eErrorCodeNotInitialized; };
        std::vector<std::thread> senders;
        senders.emplace_back([&] {
            // Runs until the stream reports that it is closed. This makes the close the only way
            // out: if sends did not return this code afterwards, the join below would not finish.
            for (int r = 0; r != eErrorCodeNotInitialized;) {
                r = s.sendVideo(1, false, 640, 480, "v", 1, 0);
                unexpected += isExpected(r) ? 0 : 1;
            }
        });
        senders.emplace_back([&] {
            for (int r = 0; r != eErrorCodeNotInitialized;) {
                r = s.sendAudio(1, "a", 1);
                unexpected += isExpected(r) ? 0 : 1;
            }
        });
        senders.emplace_back([&] {
            // Keep-alives give no result to stop on, so their number is fixed; some may fall after
            // the close.
            for (int i = 0; i < 50; ++i)
                s.sendKeepAlive(i, i);
        });
        // Waits until traffic is under way on both channels, so that the close meets running
        // senders and not threads that have yet to start.
        ASSERT_TRUE(v.waitForSent(2));  // in acknowledgement mode the first frame then waits
        ASSERT_TRUE(a.waitForSent(2));
        s.close();
        // The threads hold references to the stream and the counters of this round, so they must
        // end before these go out of scope.
        for (auto& t : senders)
            t.join();
        EXPECT_EQ(unexpected, 0);
    }
}

}  // namespace
}  // namespace TSL

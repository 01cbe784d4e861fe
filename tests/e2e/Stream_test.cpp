// Streams against the test receiver after a real log-in: both channels up, frames and sound in order, acknowledgements given, late and never, input streams, keep-alives, reset, close under senders.
#include "InputStream.h"
#include "OutputStream.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CommandChannel.h"
#include "LineLog.h"
#include "RPCCommon.h"
#include "ReceiverSession.h"
#include "TSLCommon.h"
#include "TestReceiver.h"
#include "VideoChannel.h"

namespace TSL {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Events = std::vector<std::string>;

// Drives streams against a test receiver on loopback and compares what each side saw. A test calls
// openStream, which requests a stream over the logged-in session and connects a client object with
// the ids and nonces of the answer. Frames and sound are read back from the receiver's event log
// and stores; input travels the other way and ends as text lines and byte copies in DataLines.
// Results arrive while the test runs on, so received data is compared after waiting for the line
// or event that marks it. The acknowledgement time-out is a static default, shortened in SetUp and
// restored in TearDown.
constexpr int kWaitMs = 10000;
constexpr int32_t kChaCha20 = 1;
constexpr unsigned int kLocalStreamId = 1;
constexpr int kShortAckMs = 150;   // stands in for the 5,000 ms of a real session
constexpr int kNeverAckMs = 60000;  // a wait only a wake-up ends within the test
// Well under the 60 s of kNeverAckMs, so a sender that close failed to wake is still waiting when
// this limit passes, and the test fails.
constexpr auto kLiveness = 20s;
constexpr size_t kKeyFrameSize = 200 * 1024;
constexpr size_t kPFrameSize = 10 * 1024;
constexpr size_t kAudioBlockSize = 9600;  // 100 ms of 48 kHz mono 16-bit

// Byte values depend on position and seed, so lost, swapped or shifted data shows in a comparison.
// The i >> 8 term makes neighbouring 256-byte blocks differ: with seed 0, byte 0 is 0, while byte
// 256 is 256 * 13 + 1 = 3329, which is 1 modulo 256. Seeds below 256 that differ give buffers that
// differ in every byte, because 71 is odd.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + seed * 71 + (i >> 8));
    return b;
}

std::string N(int64_t v) { return std::to_string(v); }

// Both data listeners: every call as a line, received bytes kept, waits for lines.
class DataLines final : public Stream::VideoDataListener, public Stream::AudioDataListener, public test::LineLog {
public:
    // Returns a copy taken under the lock, so a test can compare it while callbacks go on storing.
    std::vector<Bytes> frames() {
        std::lock_guard<std::mutex> lock(mDataLock);
        return mFrames;
    }
    std::vector<Bytes> blocks() {
        std::lock_guard<std::mutex> lock(mDataLock);
        return mBlocks;
    }

    void onStreamHandleVideoConnectionFailed(Stream*, int e) override { add("video connection failed " + N(e)); }
    // The codec is written as its number: H.264 at 1280 by 720 gives "video config 2 1280x720".
    void onStreamHandleVideoConfigChanged(Stream*, _VideoCodec codec, int width, int height) override {
        add("video config " + N(codec) + " " + N(width) + "x" + N(height));
    }
    // The bytes go in before the line, so a test that has seen the line finds the frame in
    // mFrames. The inner block releases mDataLock before add runs. Key frames have an extra word:
    // "video 500 key 204800" against "video 501 10240".
    void onStreamHandleVideoData(Stream*, unsigned long ts, bool key, const char* data, int len) override {
        {
            std::lock_guard<std::mutex> lock(mDataLock);
            mFrames.emplace_back(data, data + len);
        }
        add("video " + N(static_cast<int64_t>(ts)) + (key ? " key " : " ") + N(len));
    }
    void onStreamHandleVideoDataEnded(Stream*) override { add("video ended"); }
    void onStreamHandleVideoDataTimeout(Stream*) override { add("video timeout"); }
    void onStreamHandleVideoDataError(Stream*, int e) override { add("video error " + N(e)); }
    // Neither "acked " nor "ack timeout" contains the other, so tests can search for one without
    // catching the other. The serial comes last, which lets a test ask for "ack timeout 1" in
    // particular.
    void onStreamHandleVideoDataAckReady(Stream*, unsigned int serial) override { add("acked " + N(serial)); }
    void onStreamHandleVideoDataAckTimeout(Stream*, unsigned int serial) override { add("ack timeout " + N(serial)); }
    void onStreamHandleAudioConnectionFailed(Stream*, int e) override { add("audio connection failed " + N(e)); }
    void onStreamHandleAudioData(Stream*, unsigned long ts, const void* data, int len) override {
        {
            std::lock_guard<std::mutex> lock(mDataLock);
            const auto* bytes = static_cast<const unsigned char*>(data);
            mBlocks.emplace_back(bytes, bytes + len);
        }
        add("audio " + N(static_cast<int64_t>(ts)) + " " + N(len));
    }
    void onStreamHandleAudioDataEnded(Stream*) override { add("audio ended"); }
    void onStreamHandleAudioDataTimeout(Stream*) override { add("audio timeout"); }
    void onStreamHandleAudioDataError(Stream*, int e) override { add("audio error " + N(e)); }

private:
    // Received bytes, stored before their line is added. mDataLock guards both.
    std::mutex mDataLock;
    std::vector<Bytes> mFrames;
    std::vector<Bytes> mBlocks;
};

// Stream errors are dropped here; the tests judge by return codes, data lines and the receiver's
// events.
class Owner final : public Stream::Listener {
public:
    void onStreamError(Stream*, int) override {}
};

// A receiver and a command channel logged in with the PIN-code digest. Streams are opened
// on the receiver with "OpenStream" as the client would, then connected with the answer.
class StreamE2ETest : public test::ReceiverSessionTest {
protected:
    // The short time-out is set before a stream exists. A fatal failure in here makes gtest skip
    // the test body, so no test runs without a log-in.
    void SetUp() override {
        ASSERT_EQ(VideoChannel::SetDefaultAckTimeout(kShortAckMs), 0);
        rcv::Config receiverConfig = BaseConfig();
        receiverConfig.script.videoAck = false;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(receiverConfig));
    }

    // The stream goes while the session is still up. The default time-out outlives the fixture, so
    // it is put back for the tests that follow in the same process.
    void TearDown() override {
        stream.reset();
        closeSession(true);
        VideoChannel::SetDefaultAckTimeout(VideoChannel::kDefaultAckTimeoutMs);
    }

    // Asks the receiver for a stream of that type and connects a stream object to it.
    void openStream(int32_t type, bool videoAck, bool withAudio = true) {
        // The script is changed before the stream is requested, so the stream is opened under the
        // new settings. Starting from the current script keeps its other fields as they were.
        rcv::Script script = receiver->script();
        script.videoAck = videoAck;
        script.inputVideoAck = videoAck;
        receiver->setScript(script);

        // These two types get an OutputStream and the name "SCREEN0"; every other type is taken as
        // input.
        const bool output = type == kStreamTypeScreenOutput || type == kStreamTypeSpeakerOutput;
        config = StreamRequest(type, output ? "SCREEN0" : "VC", withAudio);
        const auto info = requestStream(config);
        ASSERT_TRUE(info);
        peerStreamId = info->id;

        if (output)
            stream = std::make_unique<OutputStream>();
        else
            stream = std::make_unique<InputStream>();
        // kLocalStreamId is the client's own number for the stream. The receiver's number,
        // peerStreamId, goes to open, and the receiver's events and stored frames are looked up
        // under it.
        ASSERT_EQ(stream->preOpen(clientId, kLocalStreamId, sessionKey, &config), 0);
        // data is passed twice because DataLines is both the video and the audio listener.
        ASSERT_EQ(stream->open("127.0.0.1", receiver->port(), peerStreamId, info->receiverVideoNonce,
                               info->receiverAudioNonce, &owner, &data, &data),
                  0);
    }

    int send(const Bytes& frame, uint64_t timestamp, bool keyFrame, int width = 1920, int height = 1080) {
        return stream->sendVideo(timestamp, keyFrame, width, height, reinterpret_cast<const char*>(frame.data()),
                                 static_cast<int>(frame.size()), 0);
    }

    // count is the stream's total so far, not the number of new events since the call: after five
    // frames, the next one is awaited with 6.
    bool waitForReceived(rcv::EventKind kind, size_t count) {
        return receiver->events().waitForCount(
            [&](const rcv::Event& e) { return e.kind == kind && e.streamId == peerStreamId; }, count, kWaitMs);
    }

    StreamConfig config;
    uint32_t peerStreamId = 0;

    Owner owner;
    DataLines data;
    std::unique_ptr<Stream> stream;  // destroyed first: its channels call data
};

TEST_F(StreamE2ETest, OutputStreamConnectsBothChannelsAndTheReceiverAnnouncesItReady) {
    openStream(kStreamTypeScreenOutput, false);
    // The receiver's view may lag behind the client's successful open, so its stream record is
    // read after this event.
    ASSERT_TRUE(waitForReceived(rcv::EventKind::StreamReady, 1));
    const auto info = receiver->stream(peerStreamId);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->videoUp);
    EXPECT_TRUE(info->audioUp);
    EXPECT_EQ(info->clientVideoNonce, config.videoNonce);
    EXPECT_EQ(stream->streamState(), kStreamStateOpened);
    // Both handshakes named the receiver's client id and stream number.
    const auto handshakes = receiver->events().count([&](const rcv::Event& e) {
        // The command channel's handshake is in the same log; the channel test keeps it out and
        // leaves one for video and one for audio.
        return e.kind == rcv::EventKind::HandshakeAccepted && e.clientId == clientId && e.streamId == peerStreamId &&
               (e.channel == rcv::ChannelKind::Video || e.channel == rcv::ChannelKind::Audio);
    });
    EXPECT_EQ(handshakes, 2u);
}

TEST_F(StreamE2ETest, ConfigurationOncePerChangeThenFramesAndSoundInOrderAsSent) {
    openStream(kStreamTypeScreenOutput, false);
    struct Frame {
        int width, height;
        bool keyFrame;
    };
    // The size changes at indexes 0, 3 and 5, so seven frames must yield three configurations.
    // Going back to 1920x1080 at index 5 has to be announced again, although that size was used
    // before.
    const Frame plan[] = {{1920, 1080, true}, {1920, 1080, false}, {1920, 1080, false}, {1280, 720, true},
                          {1280, 720, false}, {1920, 1080, true},  {1920, 1080, false}};
    std::vector<Bytes> sent;
    for (size_t i = 0; i < std::size(plan); ++i) {
        sent.push_back(Pattern(plan[i].keyFrame ? kKeyFrameSize : kPFrameSize, static_cast<unsigned>(i)));
        ASSERT_EQ(send(sent.back(), 1000 + i, plan[i].keyFrame, plan[i].width, plan[i].height), 0) << i;
    }
    std::vector<Bytes> blocks;
    for (unsigned i = 0; i < 5; ++i) {
        // Audio seeds start at 100 and video seeds at 0, so no two buffers of this test share
        // their content.
        blocks.push_back(Pattern(kAudioBlockSize, 100 + i));
        ASSERT_EQ(stream->sendAudio(2000 + i, reinterpret_cast<const char*>(blocks.back().data()),
                                    static_cast<int>(blocks.back().size())),
                  0);
    }
    // Video and sound run over separate connections, so neither wait covers the other.
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, sent.size()));
    ASSERT_TRUE(waitForReceived(rcv::EventKind::AudioBlock, blocks.size()));

    const auto configs = receiver->videoConfigs(peerStreamId);
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].width, 1920u);
    EXPECT_EQ(configs[1].width, 1280u);
    EXPECT_EQ(configs[1].height, 720u);
    EXPECT_EQ(configs[2].width, 1920u);
    EXPECT_EQ(configs[0].codec, static_cast<uint32_t>(kVideoCodecH264));
    const auto frames = receiver->videoFrames(peerStreamId);
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].timestamp, 1000 + i);
        EXPECT_EQ(frames[i].keyFrame, plan[i].keyFrame);
        // The stream was opened without acknowledgements, so its frames carry no serial.
        EXPECT_FALSE(frames[i].hasSerial);
        EXPECT_TRUE(frames[i].data == sent[i]);
    }
    const auto received = receiver->audioBlocks(peerStreamId);
    ASSERT_EQ(received.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(received[i].timestamp, 2000 + i);
        EXPECT_TRUE(received[i].data == blocks[i]) << i;
    }
}

TEST_F(StreamE2ETest, AcknowledgedFramesCarryRisingSerialsAndReportEachAck) {
    openStream(kStreamTypeScreenOutput, true);
    ASSERT_EQ(stream->start(), 0);
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_EQ(send(Pattern(kPFrameSize, i), i, i == 0), 0);
    ASSERT_TRUE(data.waitFor("acked ", 5));
    // No wait may have run out: each acknowledgement has to come within the 150 ms set in SetUp.
    EXPECT_EQ(data.count("ack timeout"), 0u);
    std::vector<uint32_t> serials;
    for (const auto& f : receiver->videoFrames(peerStreamId)) {
        EXPECT_TRUE(f.hasSerial);
        serials.push_back(f.serial);
    }
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // A restart from opened begins at serial 1 again.
    stream->stop();
    ASSERT_EQ(stream->start(), 0);
    ASSERT_EQ(send(Pattern(kPFrameSize, 9), 9, true), 0);
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, 6));
    // back() is the sixth frame, sent after the restart. Numbering that simply went on would give
    // it 6.
    EXPECT_EQ(receiver->videoFrames(peerStreamId).back().serial, 1u);
}

// A send whose acknowledgement stays away returns 0 after its 150 ms, so the three take about 450
// ms together. The serial does not move on without an acknowledgement: the lines are "ack timeout
// 1" three times, not 1, 2 and 3.
TEST_F(StreamE2ETest, MissingAcknowledgementsAreReportedAndTheSerialIsRepeated) {
    openStream(kStreamTypeScreenOutput, true);
    rcv::Faults faults;
    faults.withholdAcks = true;
    receiver->setFaults(faults);
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_EQ(send(Pattern(kPFrameSize, i), i, i == 0), 0);  // each returns after its wait
    // Counted without a wait, because the time-out is reported before its send returns. The
    // receiver's side does need the wait that follows.
    EXPECT_EQ(data.count("ack timeout 1"), 3u);
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, 3));
    for (const auto& f : receiver->videoFrames(peerStreamId))
        EXPECT_EQ(f.serial, 1u);
}

TEST_F(StreamE2ETest, LateAcknowledgementsAreReportedAfterTheirTimeOutAndFramesStillArriveInOrder) {
    openStream(kStreamTypeScreenOutput, true);
    rcv::Faults faults;
    // 300 ms against a wait of 150 ms: the first frame times out at about 150 ms and its
    // acknowledgement comes at about 300 ms, when later frames are already on their way.
    faults.ackDelayMs = 2 * kShortAckMs;
    receiver->setFaults(faults);
    std::vector<Bytes> sent;
    for (unsigned i = 0; i < 4; ++i) {
        sent.push_back(Pattern(kPFrameSize, i));
        ASSERT_EQ(send(sent.back(), i, i == 0), 0);
    }
    // One time-out and two acknowledgements are lower limits; the exact numbers depend on how the
    // delays fall against the sends.
    ASSERT_TRUE(data.waitFor("ack timeout ", 1));
    ASSERT_TRUE(data.waitFor("acked ", 2));  // the late ones still arrive and are reported
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, sent.size()));
    const auto frames = receiver->videoFrames(peerStreamId);
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(frames[i].data == sent[i]) << i;
}

TEST_F(StreamE2ETest, InputStreamHandsTheReceiversPicturesAndSoundToItsDataListeners) {
    openStream(kStreamTypeVideoConferenceInput, true);
    ASSERT_EQ(receiver->sendInputVideoConfig(peerStreamId, kVideoCodecH264, 1280, 720), rcv::kOk);
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 3; ++i) {
        frames.push_back(Pattern(i == 0 ? kKeyFrameSize : kPFrameSize, 40 + i));
        ASSERT_EQ(receiver->sendInputFrame(peerStreamId, 500 + i, i == 0, frames.back()), rcv::kOk) << i;
    }
    const Bytes sound = Pattern(kAudioBlockSize, 7);
    ASSERT_EQ(receiver->sendInputAudio(peerStreamId, 600, sound), rcv::kOk);
    // The end is the last message on its channel, so once its line is there, everything sent
    // before it on that channel has been handed over.
    ASSERT_EQ(receiver->sendEnd(rcv::ChannelKind::Video, peerStreamId), rcv::kOk);
    ASSERT_EQ(receiver->sendEnd(rcv::ChannelKind::Audio, peerStreamId), rcv::kOk);
    ASSERT_TRUE(data.waitFor("video ended"));
    ASSERT_TRUE(data.waitFor("audio ended"));

    // Each channel keeps its own order; the two channels are separate connections.
    EXPECT_EQ(data.matching("video"), (Events{"video config 2 1280x720", "video 500 key " + N(kKeyFrameSize),
                                              "video 501 " + N(kPFrameSize), "video 502 " + N(kPFrameSize),
                                              "video ended"}));
    EXPECT_EQ(data.matching("audio"), (Events{"audio 600 " + N(kAudioBlockSize), "audio ended"}));
    EXPECT_EQ(data.frames(), frames);
    ASSERT_EQ(data.blocks().size(), 1u);
    EXPECT_EQ(data.blocks()[0], sound);
    // Three serials for three frames: the configuration and the end add none.
    EXPECT_EQ(receiver->inputAcks(peerStreamId), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(StreamE2ETest, KeepAliveReachesBothChannelsOfTheStream) {
    openStream(kStreamTypeScreenOutput, false);
    stream->sendKeepAlive(5, 7);
    // One call has to produce two packets, one for each channel.
    ASSERT_TRUE(waitForReceived(rcv::EventKind::KeepAlivePacket, 2));
    int video = 0, audio = 0;
    for (const auto& k : receiver->keepAlivePackets()) {
        // Packets of other streams or channels may be in the same list and must not be counted.
        if (k.streamId != peerStreamId)
            continue;
        EXPECT_EQ(k.sync, 5u);
        EXPECT_EQ(k.ack, 7u);
        // The comparison adds 1 when it holds and 0 otherwise, so a packet sent twice on one
        // channel shows as 2.
        video += k.channel == rcv::ChannelKind::Video;
        audio += k.channel == rcv::ChannelKind::Audio;
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
}

TEST_F(StreamE2ETest, ResetVideoChannelReconnectsAndTheNextFrameStartsWithAConfiguration) {
    openStream(kStreamTypeScreenOutput, false);
    ASSERT_EQ(send(Pattern(kPFrameSize, 1), 1, true), 0);
    // The first frame must have arrived before the reset, or the reconnect could cut it off and
    // spoil the counts below.
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, 1));
    ASSERT_EQ(stream->resetVideoChannel(), 0);
    ASSERT_EQ(send(Pattern(kPFrameSize, 2), 2, true), 0);
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, 2));
    // Both frames are 1920x1080, and on one connection a repeated size is not announced again. The
    // second configuration therefore comes from the reset.
    EXPECT_EQ(receiver->videoConfigs(peerStreamId).size(), 2u);
    const auto videoHandshakes = receiver->events().count([&](const rcv::Event& e) {
        return e.kind == rcv::EventKind::HandshakeAccepted && e.channel == rcv::ChannelKind::Video &&
               e.streamId == peerStreamId;
    });
    EXPECT_EQ(videoHandshakes, 2u);
    ASSERT_EQ(stream->resetAudioChannel(), 0);
    const Bytes block = Pattern(kAudioBlockSize, 3);
    ASSERT_EQ(stream->sendAudio(3, reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size())), 0);
    // No sound was sent before the audio reset, so this one block must have come over the new
    // connection.
    ASSERT_TRUE(waitForReceived(rcv::EventKind::AudioBlock, 1));
}

// Senders on every channel while the stream closes: every send ends with a result of its
// own, the one waiting for an acknowledgement is woken, and nothing races (ThreadSanitizer).
TEST_F(StreamE2ETest, SendersWhileTheStreamClosesAreWokenAndEndCleanly) {
    // Replaces the 150 ms of SetUp before the stream is opened. With 60 s the video sender can be
    // freed in time by close alone.
    ASSERT_EQ(VideoChannel::SetDefaultAckTimeout(kNeverAckMs), 0);
    openStream(kStreamTypeScreenOutput, true);
    rcv::Faults faults;
    faults.withholdAcks = true;
    receiver->setFaults(faults);
    std::atomic<int> unexpected{0};
    // Called from the video and audio threads, hence the atomic counter. Success, try-again and
    // not-initialized are the results a sender may see around a close.
    auto check = [&](int r) {
        if (r != 0 && r != eErrorCodeTryAgain && r != eErrorCodeNotInitialized)
            ++unexpected;
    };
    const Bytes frame = Pattern(kPFrameSize, 1);
    const Bytes block = Pattern(kAudioBlockSize, 2);
    auto video = std::async(std::launch::async, [&] {
        // The loop leaves on the not-initialized result, the answer of a closed stream, so close
        // is what ends both sender loops.
        for (int r = 0; r != eErrorCodeNotInitialized;) {
            r = send(frame, 1, false);
            check(r);
        }
    });
    auto audio = std::async(std::launch::async, [&] {
        for (int r = 0; r != eErrorCodeNotInitialized;) {
            r = stream->sendAudio(1, reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size()));
            check(r);
        }
    });
    auto keepAlive = std::async(std::launch::async, [&] {
        // A fixed number of rounds, as this loop looks at no result that could tell it to stop.
        for (int i = 0; i < 20; ++i)
            stream->sendKeepAlive(i, i);
    });
    ASSERT_TRUE(waitForReceived(rcv::EventKind::VideoFrame, 1));  // the video sender now waits
    ASSERT_TRUE(waitForReceived(rcv::EventKind::AudioBlock, 3));
    // close and not reset of the pointer: the sender threads still call the object and need it to
    // stay alive until they have seen the result.
    stream->close();
    // A time-out here is recorded without leaving the test. The futures come from std::async, so
    // their destructors wait for the threads before the locals they use go away.
    EXPECT_EQ(video.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(audio.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(keepAlive.wait_for(kLiveness), std::future_status::ready);
    EXPECT_EQ(unexpected, 0);
    // A wait ended by close must not be reported as an acknowledgement time-out.
    EXPECT_EQ(data.count("ack timeout"), 0u);
}

}  // namespace
}  // namespace TSL

// The receiver's data channels: stream readiness, frames and acknowledgements, audio, keep-alive packets,
// HID records both ways, images, the input stream it serves, and what it reports as client faults.
#include <gtest/gtest.h>

#include <future>

#include "ReceiverFixture.h"

namespace {

using fixture::ReceiverTest;

// The client picks these and sends both in every OpenStream. The receiver must encrypt what it
// sends on a channel with that channel's client nonce, so the two differ: a cipher set up with the
// wrong one would not decrypt.
constexpr uint64_t kClientVideoNonce = 0x1111;
constexpr uint64_t kClientAudioNonce = 0x2222;

// What the receiver answered to OpenStream. A streamId of 0 means that the request failed, since
// openStream then returns the defaults.
struct StreamSide {
    uint32_t streamId = 0;
    uint64_t receiverVideoNonce = 0, receiverAudioNonce = 0;
};

// The tests start the receiver first, then call openStream, which fills mLogin, and only then
// openChannel, which takes the client id and session key from mLogin. The tests for HID and images
// use the same openChannel with the nonces from the login in place of a stream's.
class ReceiverDataChannels : public ReceiverTest {
protected:
    // Logs in on mCmd and opens a stream of the given type; the answer's numbers in the result.
    StreamSide openStream(int type, int videoCodec = 2, int audioCodec = 1) {
        // A client id of 0 stands for not logged in yet, so a test may log in itself or open a
        // second stream without a second login.
        if (mLogin.clientId == 0) mLogin = logIn(mCmd);
        char b[1024];
        // Both nonces go out even when a codec is 0. The id is incremented here, inside the
        // argument list, and the wait below matches the response by the same mNextId; the first
        // request therefore carries 11.
        std::snprintf(b, sizeof b,
                      "{\"METHOD\":\"OpenStream\",\"ID\":%d,\"PARAMS\":{\"TYPE\":%d,\"NAME\":\"%s\",\"ENCRYPTION_TYPE\":1,"
                      "\"VIDEO_CODEC\":%d,\"WIDTH\":1920,\"HEIGHT\":1080,\"AUDIO_CODEC\":%d,\"SAMPLE_RATE\":48000,"
                      "\"NUM_OF_CHANNELS\":1,\"BITS_PER_CHANNEL\":16,\"FRAMES_PER_CHUNK\":4800,\"POSITION\":1,"
                      "\"VIDEO_NONCE\":%llu,\"AUDIO_NONCE\":%llu}}",
                      ++mNextId, type, scripted::B64(type == 3 ? "VC" : "SCREEN0").c_str(), videoCodec, audioCodec,
                      (unsigned long long)kClientVideoNonce, (unsigned long long)kClientAudioNonce);
        mCmd.send(b);
        StreamSide s;
        auto r = mCmd.waitForResponse(mNextId, 2000);
        // An error response or a time-out gives the zero StreamSide rather than a failed
        // assertion, so a test notices it through its streamId or through a channel that will not
        // open.
        if (!r || !r->HasMember("RESULT")) return s;
        s.streamId = (*r)["RESULT"]["STREAM_ID"].GetUint();
        s.receiverVideoNonce = (*r)["RESULT"]["VIDEO_NONCE"].GetUint64();
        s.receiverAudioNonce = (*r)["RESULT"]["AUDIO_NONCE"].GetUint64();
        return s;
    }

    // Does the handshake, then gives each direction its own cipher under the one session key: what
    // the client sends uses the receiver's nonce, what it reads uses the client's. Both ciphers
    // are new on every call, so a reopened channel starts from the nonces again. Returns false
    // when the handshake fails, and the ciphers are then left alone.
    bool openChannel(scripted::Data& d, uint32_t tag, uint32_t id2, uint64_t receiverNonce, uint64_t clientNonce) {
        if (!d.open(mReceiver->port(), mSecrets, tag, mLogin.clientId, id2)) return false;
        d.out = scripted::Cipher(mLogin.sessionKey, receiverNonce);
        d.in = scripted::Cipher(mLogin.sessionKey, clientNonce);
        return true;
    }

    // Builds the 16-byte video configuration payload from four little-endian 32-bit fields.
    // Config(2, 1920, 1080) gives 2 0 0 0, 80 07 00 00, 38 04 00 00 in hexadecimal, and four zero
    // bytes.
    static scripted::Bytes Config(uint32_t codec, uint32_t w, uint32_t h, uint32_t extra = 0) {
        scripted::Bytes b(16);
        scripted::Le(&b[0], codec, 4);
        scripted::Le(&b[4], w, 4);
        scripted::Le(&b[8], h, 4);
        scripted::Le(&b[12], extra, 4);
        return b;
    }

    // Waits until the receiver has recorded n violations or events of a kind; for ordering.
    bool waitKind(rcv::EventKind kind, size_t n = 1) {
        // The count is cumulative, not per call: a test that has already waited for one event of a
        // kind must ask for 2 to see the next. False after two seconds without enough events.
        return mReceiver->events().waitForCount([kind](const rcv::Event& e) { return e.kind == kind; }, n, 2000);
    }

    scripted::Command mCmd;
    scripted::LoginResult mLogin;
    int mNextId = 10;
};

// A codec of 0 asks for a stream without that channel, so the receiver must not wait for it before
// it announces readiness.
struct ReadyCase {
    const char* name;
    int videoCodec, audioCodec;
};

class ReceiverStreamReady : public ReceiverDataChannels, public testing::WithParamInterface<ReadyCase> {};

// The three useful combinations of channels; a stream with neither is not tried. The name becomes
// the suffix of the test's name, so it has to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Channels, ReceiverStreamReady,
                         testing::Values(ReadyCase{"VideoAndAudio", 2, 1}, ReadyCase{"VideoOnly", 2, 0},
                                         ReadyCase{"AudioOnly", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens the channels one at a time, video first, and looks for the announcement after each step,
// so that one sent too early is told apart from one sent on time.
TEST_P(ReceiverStreamReady, AnnouncesReadyOnceEveryExpectedChannelIsUp) {
    startReceiver();
    StreamSide s = openStream(1, GetParam().videoCodec, GetParam().audioCodec);
    ASSERT_NE(s.streamId, 0u);
    scripted::Data video, audio;
    if (GetParam().videoCodec) {
        ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
        EXPECT_EQ(video.handshake.flags, 0x8000);  // acknowledgement mode
    }
    if (GetParam().videoCodec && GetParam().audioCodec) {
        // Audio is still missing here, so 200 ms must pass in silence. With a single channel this
        // check would be wrong, because the stream is already complete.
        EXPECT_FALSE(mCmd.waitFor("StreamReady", 200));
    }
    if (GetParam().audioCodec) {
        ASSERT_TRUE(openChannel(audio, scripted::kAudio, s.streamId, s.receiverAudioNonce, kClientAudioNonce));
        EXPECT_EQ(audio.handshake.flags, 0);
    }
    auto ready = mCmd.waitFor("StreamReady", 2000);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["PARAMS"]["STREAM_ID"].GetUint(), s.streamId);
    // A channel the stream does not have is refused.
    scripted::Data extra;
    // Picks the channel the stream lacks. With both codecs the tag stays 0 and nothing is tried;
    // video only gives the audio tag; audio only gives 0 first and the video tag on the next line.
    uint32_t missingTag = GetParam().audioCodec ? 0 : scripted::kAudio;
    if (!GetParam().videoCodec) missingTag = scripted::kVideo;
    if (missingTag) {
        // The zero nonces do not matter, because the ciphers are set only after a handshake that
        // succeeds.
        EXPECT_FALSE(openChannel(extra, missingTag, s.streamId, 0, 0));
    }
}

// Covers three refusals: a foreign client id, an unknown stream id, and the right ids after the
// stream has been closed.
TEST_F(ReceiverDataChannels, RefusesStreamChannelsWithWrongIdentifiers) {
    startReceiver();
    StreamSide s = openStream(1);
    struct Ids {
        uint32_t id1, id2;
    };
    // Each pair has exactly one wrong id, so each of the two checks is exercised alone.
    for (Ids ids : {Ids{mLogin.clientId + 1, s.streamId}, Ids{mLogin.clientId, s.streamId + 1}}) {
        scripted::Data d;
        // Connects and shakes hands by hand, because openChannel returns only a bool and the test
        // needs the result code.
        ASSERT_TRUE(d.conn.connect(mReceiver->port()));
        auto r = scripted::Handshake(d.conn, mSecrets, scripted::kVideo, ids.id1, ids.id2, 0);
        EXPECT_EQ(r.result, rcv::kNotExist);
    }
    // The close travels on the command connection and the late handshake on a new one, so nothing
    // orders them. Without the wait for StreamClosed the handshake could arrive first and be
    // accepted.
    mCmd.send("{\"METHOD\":\"CloseStream\",\"PARAMS\":{\"STREAM_ID\":" + std::to_string(s.streamId) + ",\"REASON\":0}}");
    ASSERT_TRUE(waitKind(rcv::EventKind::StreamClosed));
    scripted::Data late;
    EXPECT_FALSE(openChannel(late, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
}

// Sends one configuration and three frames in lock-step, reading each acknowledgement before the
// next frame goes out, then compares the receiver's records with what was sent.
TEST_F(ReceiverDataChannels, RecordsFramesAndAcknowledgesEachInAckMode) {
    startReceiver();
    StreamSide s = openStream(1);
    scripted::Data video;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    ASSERT_TRUE(video.send(1, 0x01, 1000, Config(2, 1920, 1080)));
    for (uint32_t serial = 1; serial <= 3; ++serial) {
        scripted::Bytes frame = {0, 0, 0, 1, 0x65, uint8_t(serial)};
        // Flag 0x01 marks the key frame and 0x02 goes with the serial block, so the first frame
        // has 0x03 and the others 0x02. The timestamps 1001 to 1003 let each acknowledgement be
        // matched with its frame.
        ASSERT_TRUE(video.send(0, serial == 1 ? 0x03 : 0x02, 1000 + serial, frame, true, serial));
        auto ack = video.next(2000);
        ASSERT_TRUE(ack);
        EXPECT_TRUE(ack->checksumOk);
        EXPECT_EQ(ack->type, 2);
        EXPECT_EQ(ack->flags, 0);
        EXPECT_EQ(ack->timestamp, 1000 + serial);
        ASSERT_EQ(ack->payload.size(), 16u);
        // The serial fills the first four bytes of the acknowledgement, and the eight bytes after
        // it must be zero.
        EXPECT_EQ(scripted::FromLe(ack->payload.data(), 4), serial);
        EXPECT_EQ(scripted::FromLe(ack->payload.data() + 4, 8), 0u);
    }
    auto configs = mReceiver->videoConfigs(s.streamId);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].width, 1920u);
    EXPECT_EQ(configs[0].codec, 2u);
    auto frames = mReceiver->videoFrames(s.streamId);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].keyFrame);
    EXPECT_FALSE(frames[1].keyFrame);
    EXPECT_EQ(frames[2].serial, 3u);
    EXPECT_EQ(frames[2].data, (rcv::Bytes{0, 0, 0, 1, 0x65, 3}));
    // Three frames of 6 bytes make 18: neither the 16-byte configuration nor the serial blocks are
    // counted.
    EXPECT_EQ(mReceiver->stream(s.streamId)->videoBytes, 18u);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// The handshake flags tell the client which mode applies. With 0 it sends frames without a serial,
// and the receiver must take that as correct, not as the fault it would be in acknowledgement
// mode.
TEST_F(ReceiverDataChannels, WithoutAckModeFramesCarryNoSerialAndGetNoAck) {
    rcv::Config c = fixture::BaseConfig();
    c.script.videoAck = false;
    startReceiver(c);
    StreamSide s = openStream(1);
    scripted::Data video;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    EXPECT_EQ(video.handshake.flags, 0);
    video.send(1, 0x01, 0, Config(2, 1280, 720));
    video.send(0, 0x01, 5, {1, 2, 3});
    // next would return any packet, so this shows that neither the configuration nor the frame is
    // answered.
    EXPECT_FALSE(video.next(300));
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::VideoFrame, 1000));
    EXPECT_FALSE(mReceiver->videoFrames(s.streamId)[0].hasSerial);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// send runs on an open video channel in acknowledgement mode and commits one client fault;
// violationPart is a piece of the text the receiver must record for it.
struct VideoFaultCase {
    const char* name;
    std::function<void(scripted::Data&)> send;
    const char* violationPart;
};

class ReceiverVideoViolations : public ReceiverDataChannels, public testing::WithParamInterface<VideoFaultCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverVideoViolations,
    testing::Values(
        VideoFaultCase{"FrameBeforeConfiguration", [](scripted::Data& d) { d.send(0, 0x03, 0, {1}, true, 1); },
                       "before any configuration"},
        VideoFaultCase{"NoSerialInAckMode",
                       [](scripted::Data& d) {
                           // A valid configuration written out, since Config is a protected member
                           // of the fixture and cannot be reached here: 0x80, 7 is 1920 and 0x38,
                           // 4 is 1080. It has to come first, or the frame would be reported for
                           // lacking a configuration instead.
                           d.send(1, 0x01, 0, {2, 0, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0, 0, 0, 0, 0});
                           d.send(0, 0x01, 0, {1});
                       },
                       "without serial block"},
        VideoFaultCase{"SerialJump",
                       [](scripted::Data& d) {
                           d.send(1, 0x01, 0, {2, 0, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0, 0, 0, 0, 0});
                           d.send(0, 0x03, 0, {1}, true, 1);
                           // After serial 1 the receiver expects 2, so 5 is a jump.
                           d.send(0, 0x02, 0, {1}, true, 5);
                       },
                       "serial 5 after 1"},
        VideoFaultCase{"ShortConfiguration", [](scripted::Data& d) { d.send(1, 0x01, 0, {2, 0, 0, 0, 0, 0, 0, 0}); },
                       "configuration payload of 8"},
        VideoFaultCase{"DataAfterEnd",
                       [](scripted::Data& d) {
                           d.send(1, 0x01, 0, {2, 0, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0, 0, 0, 0, 0});
                           // Type 255 with an empty payload is the end packet. The frame after it
                           // is otherwise valid, with a first serial of 1, so only its position is
                           // at fault.
                           d.send(255, 0, 0, {});
                           d.send(0, 0x03, 0, {1}, true, 1);
                       },
                       "after an end packet"},
        VideoFaultCase{"SpoiltHeader", [](scripted::Data& d) { d.send(1, 0x01, 0, {1}, false, 0, true); },
                       "header checksum"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverVideoViolations, ReportsTheClientFault) {
    startReceiver();
    StreamSide s = openStream(1);
    scripted::Data video;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    GetParam().send(video);
    // Filters by channel as well as kind, so that a violation recorded elsewhere cannot satisfy
    // the test.
    auto v = mReceiver->events().waitFor(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::Violation && e.channel == rcv::ChannelKind::Video; },
        2000);
    ASSERT_TRUE(v);
    EXPECT_NE(v->text.find(GetParam().violationPart), std::string::npos) << v->text;
}

// Follows the serials through a receiver that acknowledges wrongly. It has to judge the next frame
// against the serial it acknowledged, not the one it received, or a client that obeys the
// acknowledgement would be blamed.
TEST_F(ReceiverDataChannels, AckFaultsWithholdOrShiftTheSerial) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.ackSerialDelta = 4;
    startReceiver(c);
    StreamSide s = openStream(1);
    scripted::Data video;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    video.send(1, 0x01, 0, Config(2, 640, 480));
    video.send(0, 0x03, 0, {1}, true, 1);
    auto ack = video.next(2000);
    ASSERT_TRUE(ack);
    // Serial 1 plus the delta of 4 is acknowledged as 5, so the client goes on with 6.
    EXPECT_EQ(scripted::FromLe(ack->payload.data(), 4), 5u);
    // A client takes the acknowledged serial as the expected one and goes on from it.
    video.send(0, 0x02, 0, {2}, true, 6);
    ASSERT_TRUE(video.next(2000));

    rcv::Faults f;
    f.withholdAcks = true;
    mReceiver->setFaults(f);
    // Frame 6 was acknowledged as 10, still with the delta, so the next serial is 11. The faults
    // were switched only after that acknowledgement had been read, so it could not be withheld by
    // mistake.
    video.send(0, 0x02, 0, {3}, true, 11);
    EXPECT_FALSE(video.next(300));
    video.send(0, 0x02, 0, {3}, true, 11);  // a client repeats the serial after its time-out
    // The four frames are serials 1, 6, 11 and 11 again: the repeat is recorded as a frame of its
    // own and is no violation.
    ASSERT_TRUE(mReceiver->events().waitForCount(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame; }, 4, 2000));
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

TEST_F(ReceiverDataChannels, RecordsAudioBlocksAndKeepAlivePackets) {
    startReceiver();
    StreamSide s = openStream(1);
    scripted::Data audio;
    ASSERT_TRUE(openChannel(audio, scripted::kAudio, s.streamId, s.receiverAudioNonce, kClientAudioNonce));
    // One chunk as openStream describes it: 4800 frames of one 16-bit channel are 9600 bytes.
    scripted::Bytes block(9600, 0x33);
    audio.send(0, 0x01, 77, block);
    // A keep-alive payload is two little-endian 64-bit numbers, sync and then ack. It goes out as
    // packet type 4.
    scripted::Bytes ka(16);
    scripted::Le(&ka[0], 5, 8);
    scripted::Le(&ka[8], 7, 8);
    audio.send(4, 0, 0, ka);
    // The packet follows the audio block on the same connection, so the test relies on the block
    // having been recorded by the time this event appears.
    ASSERT_TRUE(waitKind(rcv::EventKind::KeepAlivePacket));
    auto blocks = mReceiver->audioBlocks(s.streamId);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, 9600u);
    EXPECT_EQ(blocks[0].timestamp, 77u);
    auto kas = mReceiver->keepAlivePackets();
    ASSERT_EQ(kas.size(), 1u);
    EXPECT_EQ(kas[0].sync, 5u);
    EXPECT_EQ(kas[0].ack, 7u);
    EXPECT_EQ(kas[0].channel, rcv::ChannelKind::Audio);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

TEST_F(ReceiverDataChannels, HidRecordsTravelBothWays) {
    startReceiver();
    mLogin = logIn(mCmd);
    scripted::Data hid;
    // The HID channel belongs to the login and not to a stream, so 0xFFFFFFFF takes the place of
    // the stream id and the nonces come from the login.
    ASSERT_TRUE(openChannel(hid, scripted::kHid, 0xFFFFFFFF, mLogin.receiverHidNonce, mLogin.hidNonce));
    // The client's remote touch record (first byte 3) with two points, and a mouse record.
    scripted::Bytes touch = {3, 9, 0, 0, 0, 0, 0, 0, 0, 2};
    for (uint8_t id : {1, 2}) {
        // Each point has 11 bytes: the id, two single bytes, then x and y as little-endian floats.
        // Bytes 0, 0, 0x80, 0x3E are 0x3E800000, which is 0.25. Ten leading bytes and two points
        // make a record of 32 bytes.
        scripted::Bytes pt = {id, 0, 1, 0, 0, 0x80, 0x3E, 0, 0, 0x40, 0x3F};  // x 0.25, y 0.75
        touch.insert(touch.end(), pt.begin(), pt.end());
    }
    hid.send(0, 0x01, 9, touch);
    // A mouse record has a fixed length of 37 bytes and is recognised by a first byte of 1.
    scripted::Bytes mouse(37, 0);
    mouse[0] = 1;
    hid.send(0, 0x01, 10, mouse);
    ASSERT_TRUE(waitKind(rcv::EventKind::HidRecord, 2));
    auto events = mReceiver->hidEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, rcv::HidEvent::Kind::RemoteTouch);
    ASSERT_EQ(events[0].touch.points.size(), 2u);
    EXPECT_FLOAT_EQ(events[0].touch.points[1].y, 0.75f);
    EXPECT_EQ(events[1].kind, rcv::HidEvent::Kind::Mouse);

    rcv::TouchRecord t;
    t.timestamp = 44;
    t.points = {{5, 1, 2, 0.5f, 0.5f}};
    ASSERT_EQ(mReceiver->sendTouch(t), rcv::kOk);
    auto p = hid.next(2000);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->checksumOk);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->flags, 0x01);
    // Ten leading bytes and one point of 11 make 21. The receiver's touch record starts with 2
    // where the client's starts with 3, and byte 9 holds the number of points in both.
    ASSERT_EQ(p->payload.size(), 21u);
    EXPECT_EQ(p->payload[0], 2);
    EXPECT_EQ(p->payload[9], 1);
    rcv::MouseRecord m;
    m.code1 = 7;
    ASSERT_EQ(mReceiver->sendMouse(m), rcv::kOk);
    auto q = hid.next(2000);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->payload.size(), 37u);
    EXPECT_EQ(q->payload[9], 7);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// The receiver checks the ids only on images it gets. Its own sendImage passes on whatever header
// the test gives it, here client 3 and stream 4, which do not exist in this session.
TEST_F(ReceiverDataChannels, ImagesMustNameOneOfTheClientsStreams) {
    startReceiver();
    StreamSide s = openStream(1);
    scripted::Data media;
    ASSERT_TRUE(openChannel(media, scripted::kMedia, 0xFFFFFFFE, mLogin.receiverMediaNonce, mLogin.mediaNonce));
    // Builds a 22-byte header followed by n bytes of filler. The client id is at offset 1, the
    // stream id at 5, width at 10, height at 14 and the data size at 18, all little-endian.
    auto record = [](uint32_t cid, uint32_t sid, size_t n) {
        scripted::Bytes b(22 + n, 0xD8);
        b[0] = 1;
        scripted::Le(&b[1], cid, 4);
        scripted::Le(&b[5], sid, 4);
        b[9] = 4;
        scripted::Le(&b[10], 320, 4);
        scripted::Le(&b[14], 180, 4);
        scripted::Le(&b[18], n, 4);
        return b;
    };
    media.send(0, 0, 0, record(mLogin.clientId, s.streamId, 3000));
    ASSERT_TRUE(waitKind(rcv::EventKind::Image));
    auto imgs = mReceiver->images();
    ASSERT_EQ(imgs.size(), 1u);
    EXPECT_EQ(imgs[0].size, 3000u);
    EXPECT_EQ(imgs[0].header.width, 320u);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();

    media.send(0, 0, 0, record(mLogin.clientId, 1, 10));  // the client's own stream number, not the receiver's
    // No violation had been recorded before this image, so the first one to appear is its own.
    ASSERT_TRUE(waitKind(rcv::EventKind::Violation));

    rcv::ImageHeader h;
    h.clientId = 3;
    h.streamId = 4;
    h.width = 16;
    h.height = 9;
    ASSERT_EQ(mReceiver->sendImage(h, rcv::Bytes(100, 1)), rcv::kOk);
    auto p = media.next(2000);
    ASSERT_TRUE(p);
    // The 22-byte header and 100 bytes of data; the size at offset 18 counts the data alone.
    ASSERT_EQ(p->payload.size(), 122u);
    EXPECT_EQ(p->payload[0], 1);
    EXPECT_EQ(scripted::FromLe(&p->payload[18], 4), 100u);
}

// The roles are reversed on a stream of type 3: the receiver sends the media and the client
// acknowledges. The acknowledgement time-out is cut to 300 ms so that the unanswered frame does
// not hold up the test.
TEST_F(ReceiverDataChannels, ServesAnInputStreamAndWaitsForAcknowledgements) {
    rcv::Config c = fixture::BaseConfig();
    c.script.inputAckTimeoutMs = 300;
    startReceiver(c);
    StreamSide s = openStream(3);
    ASSERT_TRUE(mReceiver->stream(s.streamId)->input);
    scripted::Data video, audio;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    ASSERT_TRUE(openChannel(audio, scripted::kAudio, s.streamId, s.receiverAudioNonce, kClientAudioNonce));
    EXPECT_EQ(video.handshake.flags, 0x8000);
    ASSERT_TRUE(mCmd.waitFor("StreamReady", 2000));

    ASSERT_EQ(mReceiver->sendInputVideoConfig(s.streamId, 2, 1920, 1080), rcv::kOk);
    auto cfg = video.next(2000);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->type, 1);
    EXPECT_EQ(scripted::FromLe(&cfg->payload[4], 4), 1920u);

    // sendInputFrame does not return until the acknowledgement arrives or the time runs out, so it
    // runs on another thread while this one reads the frame and answers it.
    auto sent = std::async(std::launch::async, [&] { return mReceiver->sendInputFrame(s.streamId, 500, true, {9, 9}); });
    auto frame = video.next(2000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->flags, 0x03);
    ASSERT_TRUE(frame->hasSerial);
    EXPECT_EQ(frame->serial, 1u);
    EXPECT_EQ(frame->payload, (scripted::Bytes{9, 9}));
    // Same layout as the receiver's acknowledgements: 16 bytes with the serial in the first four.
    scripted::Bytes ack(16, 0);
    scripted::Le(&ack[0], frame->serial, 4);
    video.send(2, 0, frame->timestamp, ack);
    EXPECT_EQ(sent.get(), rcv::kOk);
    EXPECT_EQ(mReceiver->inputAcks(s.streamId), std::vector<uint32_t>{1});

    // No acknowledgement: the sender gives up and the serial stays for the next frame.
    EXPECT_EQ(mReceiver->sendInputFrame(s.streamId, 600, false, {8}), rcv::kTimeout);
    auto unacked = video.next(2000);
    ASSERT_TRUE(unacked);
    EXPECT_EQ(unacked->serial, 2u);
    auto again = std::async(std::launch::async, [&] { return mReceiver->sendInputFrame(s.streamId, 700, false, {7}); });
    auto repeat = video.next(2000);
    ASSERT_TRUE(repeat);
    // Serial 2 again, although the payload is a new one: only an acknowledged frame moves the
    // serial on.
    EXPECT_EQ(repeat->serial, 2u);
    scripted::Le(&ack[0], 2, 4);
    video.send(2, 0, repeat->timestamp, ack);
    EXPECT_EQ(again.get(), rcv::kOk);

    // Audio has no acknowledgement, so this call can be made without a second thread.
    ASSERT_EQ(mReceiver->sendInputAudio(s.streamId, 800, rcv::Bytes(480, 0)), rcv::kOk);
    auto block = audio.next(2000);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->flags, 0x01);
    EXPECT_EQ(block->payload.size(), 480u);
    ASSERT_EQ(mReceiver->sendEnd(rcv::ChannelKind::Video, s.streamId), rcv::kOk);
    auto end = video.next(2000);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, 255);
    EXPECT_TRUE(end->payload.empty());
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// Both sides must restart their ciphers on a new connection. If the receiver went on from where
// the first channel stopped, the second configuration would not decrypt.
TEST_F(ReceiverDataChannels, ReconnectedChannelStartsAgainFromTheInitialNonces) {
    startReceiver();
    StreamSide s = openStream(1);
    {
        scripted::Data video;
        ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
        video.send(1, 0x01, 0, Config(2, 640, 480));
        ASSERT_TRUE(waitKind(rcv::EventKind::VideoConfig));
        ASSERT_EQ(mReceiver->dropChannel(rcv::ChannelKind::Video, s.streamId), rcv::kOk);
        EXPECT_TRUE(video.conn.closedByPeer(2000));
    }
    // The receiver must have let go of the old channel before the same ids are used again, hence
    // the wait before the new handshake.
    ASSERT_TRUE(waitKind(rcv::EventKind::ChannelDown));
    scripted::Data again;
    ASSERT_TRUE(openChannel(again, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    again.send(1, 0x01, 0, Config(2, 1280, 720));
    ASSERT_TRUE(waitKind(rcv::EventKind::VideoConfig, 2));
    EXPECT_EQ(mReceiver->videoConfigs(s.streamId).back().width, 1280u);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// Adds up the frame bytes it is handed. The callback locks, as it may run on a thread of the
// receiver; the test reads the fields without the lock, and only after stop().
class CountingSink final : public rcv::MediaSink {
public:
    void onVideoFrame(const rcv::StreamInfo& s, const rcv::VideoFrame&, const uint8_t*, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex);
        bytes += len;
        stream = s.id;
    }
    std::mutex mutex;
    size_t bytes = 0;
    uint32_t stream = 0;
};

// With one record per stream the newest frame replaces the older, and with data not kept it has
// its size but no bytes. The sink must still get both frames in full.
TEST_F(ReceiverDataChannels, MediaSinkGetsFramesWhenDataIsNotKept) {
    CountingSink sink;
    rcv::Config c = fixture::BaseConfig();
    c.sink = &sink;
    c.script.keepMediaData = false;
    c.script.maxRecordsPerStream = 1;
    startReceiver(c);
    StreamSide s = openStream(1);
    scripted::Data video;
    ASSERT_TRUE(openChannel(video, scripted::kVideo, s.streamId, s.receiverVideoNonce, kClientVideoNonce));
    video.send(1, 0x01, 0, Config(2, 640, 480));
    video.send(0, 0x03, 0, scripted::Bytes(1000, 1), true, 1);
    video.send(0, 0x02, 0, scripted::Bytes(500, 2), true, 2);
    ASSERT_TRUE(waitKind(rcv::EventKind::VideoFrame, 2));
    auto frames = mReceiver->videoFrames(s.streamId);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size, 500u);
    EXPECT_TRUE(frames[0].data.empty());
    // The receiver belongs to the fixture and outlives the local sink, so it has to stop before
    // the sink goes out of scope. The total is then 1000 + 500 = 1500.
    mReceiver->stop();
    EXPECT_EQ(sink.bytes, 1500u);
    EXPECT_EQ(sink.stream, s.streamId);
}

}  // namespace

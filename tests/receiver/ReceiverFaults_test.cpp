// The receiver's fault switches not covered with their subjects: stream readiness withheld or late,
// spoilt and lying packets on demand, oversized texts, data after an end packet, faults on data handshakes.
#include <gtest/gtest.h>

#include "ReceiverFixture.h"

namespace {

using fixture::ReceiverTest;
using Mode = rcv::HandshakeFault::Mode;

// Shares one command connection and login among the fault tests. startReceiver has to come before
// the helper, because the faults under test are part of its configuration or are set on the
// running receiver.
class ReceiverFaults : public ReceiverTest {
protected:
    // Opens a stream without audio, so the video channel alone completes it and StreamReady is due
    // as soon as this returns. Returns the stream id, or 0 when the request or the handshake
    // fails.
    uint32_t loginAndOpenVideoStream(scripted::Data& video) {
        mLogin = logIn(mCmd);
        mCmd.send("{\"METHOD\":\"OpenStream\",\"ID\":3,\"PARAMS\":{\"TYPE\":1,\"NAME\":\"\",\"ENCRYPTION_TYPE\":1,"
                  "\"VIDEO_CODEC\":2,\"WIDTH\":1920,\"HEIGHT\":1080,\"AUDIO_CODEC\":0,\"SAMPLE_RATE\":0,"
                  "\"NUM_OF_CHANNELS\":0,\"BITS_PER_CHANNEL\":0,\"FRAMES_PER_CHUNK\":0,\"POSITION\":1,"
                  "\"VIDEO_NONCE\":5,\"AUDIO_NONCE\":6}}");
        auto r = mCmd.waitForResponse(3, 2000);
        if (!r || !r->HasMember("RESULT")) return 0;
        const uint32_t sid = (*r)["RESULT"]["STREAM_ID"].GetUint();
        if (!video.open(mReceiver->port(), mSecrets, scripted::kVideo, mLogin.clientId, sid)) return 0;
        video.out = scripted::Cipher(mLogin.sessionKey, (*r)["RESULT"]["VIDEO_NONCE"].GetUint64());
        // This is the VIDEO_NONCE of the request above; the two must be changed together or
        // nothing from the receiver will decrypt.
        video.in = scripted::Cipher(mLogin.sessionKey, 5);
        return sid;
    }

    scripted::Command mCmd;
    scripted::LoginResult mLogin;
};

TEST_F(ReceiverFaults, StreamReadyCanBeWithheldOrLate) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.withholdStreamReady = true;
    startReceiver(c);
    scripted::Data video;
    const uint32_t sid = loginAndOpenVideoStream(video);
    ASSERT_NE(sid, 0u);
    // All channels are up, so only the fault can explain the silence. The stream is not marked
    // ready either.
    EXPECT_FALSE(mCmd.waitFor("StreamReady", 300));
    EXPECT_FALSE(mReceiver->stream(sid)->ready);
    // Sent by hand instead, when the test decides.
    ASSERT_EQ(mReceiver->sendStreamReady(sid), rcv::kOk);
    EXPECT_TRUE(mCmd.waitFor("StreamReady", 1000));
}

// The first wait of 150 ms ends well before the 400 ms delay and must find nothing; the second
// covers the rest of the delay with a wide margin.
TEST_F(ReceiverFaults, StreamReadyDelayHoldsTheAnnouncement) {
    rcv::Config c = fixture::BaseConfig();
    c.script.streamReadyDelayMs = 400;
    startReceiver(c);
    scripted::Data video;
    ASSERT_NE(loginAndOpenVideoStream(video), 0u);
    EXPECT_FALSE(mCmd.waitFor("StreamReady", 150));
    EXPECT_TRUE(mCmd.waitFor("StreamReady", 2000));
}

TEST_F(ReceiverFaults, SpoiltAndLyingDataPacketsOnDemand) {
    startReceiver();
    scripted::Data video;
    const uint32_t sid = loginAndOpenVideoStream(video);
    ASSERT_NE(sid, 0u);
    // The last argument spoils the packet. The client still receives and parses it, and sees the
    // damage only in checksumOk.
    ASSERT_EQ(mReceiver->sendDataPacket(rcv::ChannelKind::Video, sid, 1, 1, 0, rcv::Bytes(16, 0), false, 0, true),
              rcv::kOk);
    auto p = video.next(2000);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->checksumOk);
}

// The receiver must not apply its own rules to what a test tells it to send: a frame goes out
// after the end packet, and so does type 9. The loop also checks that the order is kept.
TEST_F(ReceiverFaults, DataAfterEndAndUnknownTypesGoOutAsAsked) {
    startReceiver();
    scripted::Data video;
    const uint32_t sid = loginAndOpenVideoStream(video);
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(mReceiver->sendEnd(rcv::ChannelKind::Video, sid), rcv::kOk);
    ASSERT_EQ(mReceiver->sendDataPacket(rcv::ChannelKind::Video, sid, 0, 0x01, 3, {1, 2}), rcv::kOk);
    ASSERT_EQ(mReceiver->sendDataPacket(rcv::ChannelKind::Video, sid, 9, 0, 0, {7}), rcv::kOk);
    for (uint8_t type : {255, 0, 9}) {
        auto p = video.next(2000);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->checksumOk);
        EXPECT_EQ(p->type, type);
    }
}

TEST_F(ReceiverFaults, OversizedAndLyingTextsKeepTheirDeclaredLength) {
    startReceiver();
    ASSERT_EQ(logIn(mCmd).result, 0);
    // 16,380 bytes with a short header: a client with a 16,384-byte buffer cannot take it.
    const std::string big = "{\"METHOD\":\"Lock\",\"PAD\":\"" + std::string(16380 - 26, 'x') + "\"}";
    // The fixed text around the padding is 26 characters, 24 before it and 2 after, so 16,354 x's
    // bring the whole to 16,380.
    ASSERT_EQ(big.size(), 16380u);
    ASSERT_EQ(mReceiver->sendText(big), rcv::kOk);
    // Other messages may come first, so they are skipped until the Lock text appears or two
    // seconds pass without any message.
    auto t = mCmd.next(2000);
    while (t && t->find("\"Lock\"") == std::string::npos) t = mCmd.next(2000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 16380u);

    rcv::SendOptions lie;
    // The declared length is 3 although the text is longer, so the client takes only its first
    // three characters as the message.
    lie.lengthOverride = 3;
    ASSERT_EQ(mReceiver->sendText("{\"METHOD\":\"Unlock\"}", lie), rcv::kOk);
    bool sawShort = false;
    // Looks through at most five messages, since others may come before the short one; a time-out
    // counts as one try.
    for (int i = 0; i < 5 && !sawShort; ++i) {
        auto s = mCmd.next(500);
        sawShort = s && *s == "{\"M";
    }
    EXPECT_TRUE(sawShort);
}

TEST_F(ReceiverFaults, RawBytesAndUnknownMethodsGoOutUnchanged) {
    startReceiver();
    ASSERT_EQ(logIn(mCmd).result, 0);
    ASSERT_EQ(mReceiver->sendNotification("NoSuchMethod", "{\"A\":1}"), rcv::kOk);
    EXPECT_TRUE(mCmd.waitFor("NoSuchMethod", 1000));
    // sendRaw adds no framing of its own, so the test frames the text to let the client read it as
    // one message.
    ASSERT_EQ(mReceiver->sendRaw(scripted::Command::Frame("not json")), rcv::kOk);
    auto t = mCmd.next(1000);
    while (t && *t != "not json") t = mCmd.next(1000);
    ASSERT_TRUE(t);
}

// result is compared only when replies is true, so its value in the silent case has no effect.
struct DataHandshakeFaultCase {
    const char* name;
    rcv::HandshakeFault fault;
    bool replies;
    int32_t result;
};

class ReceiverDataHandshakeFaults : public ReceiverFaults, public testing::WithParamInterface<DataHandshakeFaultCase> {};

INSTANTIATE_TEST_SUITE_P(Modes, ReceiverDataHandshakeFaults,
                         testing::Values(DataHandshakeFaultCase{"RefuseOnce", {Mode::Refuse, rcv::kBusy, 0, 1}, true, rcv::kBusy},
                                         DataHandshakeFaultCase{"Silent", {Mode::Silent, 0, 0, 1}, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverDataHandshakeFaults, HidChannelFaultsAndRecovery) {
    rcv::Config c = fixture::BaseConfig();
    // The fault is set for the HID channel alone, so the login on the command connection goes
    // through as usual.
    c.faults.handshake[rcv::ChannelKind::Hid] = GetParam().fault;
    startReceiver(c);
    mLogin = logIn(mCmd);
    ASSERT_EQ(mLogin.result, 0);
    scripted::Conn first;
    ASSERT_TRUE(first.connect(mReceiver->port()));
    // The limit of 500 ms ends the silent case, where no reply comes and io is false. A bare
    // connection is used so that the result code can be read.
    auto r = scripted::Handshake(first, mSecrets, scripted::kHid, mLogin.clientId, 0xFFFFFFFF, 0, {}, 500);
    EXPECT_EQ(r.io, GetParam().replies);
    if (r.io) {
        EXPECT_EQ(r.result, GetParam().result);
    }
    // The fault applied once: a client that retries gets its channel.
    scripted::Data second;
    EXPECT_TRUE(second.open(mReceiver->port(), mSecrets, scripted::kHid, mLogin.clientId, 0xFFFFFFFF));
    EXPECT_TRUE(mReceiver->events().waitFor(rcv::EventKind::ChannelUp, 1000));
}

}  // namespace

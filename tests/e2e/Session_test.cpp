// Whole presentation sessions against the test receiver through the client's public operations: the screen stream with real H.264 from start to stop, the conference input, and touch-back.
#include "Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "H264Clip.h"
#include "MockStreamDelegate.h"
#include "RecordingClientListener.h"
#include "StreamManager.h"
#include "TSLCommon.h"
#include "TempDir.h"
#include "TestReceiver.h"

namespace TSL {
namespace {

namespace testkit = ::TSL::Test;
using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

// Upper limit for one wait, not a fixed delay. A call or event that never comes costs the test 15
// seconds before it fails.
constexpr int kWaitMs = 15000;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kSampleRate = 48000;
constexpr int kAudioChannels = 1;
constexpr int kBitsPerSample = 16;
constexpr int kFramesPerChunk = 4800;
// 4800 * 1 * 16 / 8 = 9600 bytes, which is 100 ms of sound at 48 kHz.
constexpr int kChunkBytes = kFramesPerChunk * kAudioChannels * kBitsPerSample / 8;
// Timestamps are the frame index times this whole number, so frame 150 is stamped 4950 and the
// last of 300 is stamped 9867. The tests recompute the same product to check what arrived.
constexpr uint64_t kFrameIntervalMs = 33;
constexpr char kSeedText[] = "session-e2e-seed18";  // 18 characters, throwaway

// Built on first use and then shared by every test in the process. A failure in Create is reported
// once, in the test that called first, and the object is returned even so.
const rcv::TestPki& Pki()
{
    static const rcv::TestPki pki = [] {
        rcv::TestPki made;
        EXPECT_EQ(rcv::TestPki::Create({}, made), rcv::kOk);
        return made;
    }();
    return pki;
}

// The test media, made once per run: 300 pictures with an IDR every 50.
struct Clip {
    // Stays false when the tools are missing, when making or reading the clip fails, or when the
    // split does not give one unit per picture. The tests that need the clip skip themselves then.
    bool ok = false;
    std::vector<unsigned char> bytes;
    std::vector<testkit::AccessUnit> units;
};

const Clip& TestClip()
{
    // Static like the clip and declared before it, so the directory exists when the lambda below
    // writes into it. The lambda can use it without a capture for the same reason.
    static testkit::TempDir dir("tsl-session-clip");
    static const Clip clip = [] {
        Clip made;
        testkit::H264ClipSpec spec;
        spec.frames = 300;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.keyInterval = 50;
        const std::string path = dir.file("clip.h264");
        // The order matters: each step needs the one before it, and the short circuit stops at the
        // first that fails, leaving ok false.
        if (!testkit::H264ToolsAvailable() || !testkit::MakeH264Clip(path, spec) ||
            !testkit::ReadWholeFile(path, &made.bytes)) {
            return made;
        }
        made.units = testkit::SplitAccessUnits(made.bytes);
        made.ok = made.units.size() == static_cast<size_t>(spec.frames);
        return made;
    }();
    return clip;
}

// Joins the frames in the given order with nothing between them, so that the result can be
// compared byte for byte with the clip file the units were cut from.
std::vector<unsigned char> Concatenated(const std::vector<rcv::VideoFrame>& frames)
{
    std::vector<unsigned char> all;
    for (const rcv::VideoFrame& f : frames) {
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    return all;
}

// A session between one client and the test receiver, both real, over loopback.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fresh random secrets for each test. The same values go to both ends: to the client
        // through the SetHandshake functions, to the receiver through config.handshake. If the two
        // differed, the ends would not share a handshake.
        rcv::HandshakeSecrets secrets;
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = kSeedText;
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(kSeedText), 0);

        // One token serves both sides: the receiver's script gets it here, and connectAndLogIn
        // passes the same bytes to logIn.
        token.resize(24);
        GenerateRandom(token.data(), static_cast<int>(token.size()));
        rcv::Config config;
        // Port 0 lets the system pick a free port, so parallel runs do not collide.
        // connectAndLogIn asks the receiver for the real one, which is why start comes before any
        // connect.
        config.port = 0;
        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(Pki());
        config.script.login = rcv::LoginPolicy::CheckDigest;
        config.script.accessToken = token;
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);

        // The application's identity; type 3 gets the HID channel that carries touch-back.
        CentralStore* store = CentralStore::SharedInstance();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(store->set(kAppType, static_cast<int>(Client::kAppTypeFastKeepAlive), true), 0);
        for (auto [key, text] : {std::pair{kAppName, "Presenter"}, std::pair{kAppVersion, "3.1.0"},
                                 std::pair{kVendor, "Kestrafin"}, std::pair{kModel, "PU-1"}}) {
            ASSERT_EQ(store->set(key, text, static_cast<int>(std::strlen(text)), true), 0);
        }

        ON_CALL(delegate, openStream(_, _, _)).WillByDefault(Return(0));
        // The manager is opened before the client, because client.open takes it; TearDown closes
        // them in the opposite order.
        ASSERT_EQ(manager.open(&managerListener, &delegate), 0);
        const std::string ca = Pki().caBundlePem();
        const std::string cert = Pki().clientCertPem();
        const std::string key = Pki().clientKeyPem();
        // The certificates, the key and the client id are all in place before client.open. The
        // lengths come from std::string::size, so they leave out the terminating zero.
        client.setRootCert(ca.data(), static_cast<int>(ca.size()));
        client.setClientCert(cert.data(), static_cast<int>(cert.size()));
        client.setClientKey(key.data(), static_cast<int>(key.size()));
        client.setUserClientId(1);
        ASSERT_EQ(client.open(&listener, &manager), 0);
    }

    // GoogleTest runs this even after a failed ASSERT in SetUp, so the receiver may not exist yet
    // and is checked before use.
    void TearDown() override
    {
        client.close();
        manager.close();
        if (receiver) {
            // Read after the client has closed, so protocol violations during the closing count
            // too.
            const auto violations = receiver->violations();
            // The message after the macro is evaluated only when the expectation fails, so front()
            // is not called on an empty list.
            EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
            receiver->stop();
        }
        // The handshake settings were made through free functions, not on the client object, so
        // destroying the fixture would not undo them for the next test.
        ClearHandshakeConfig();
    }

    // An ASSERT in here returns only from this helper. Tests therefore call it inside
    // ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    void connectAndLogIn()
    {
        // A result of 0 from connect or logIn is not yet success: the outcome comes as a listener
        // call, so each step waits for its own call before the next begins.
        ASSERT_EQ(client.connect("127.0.0.1", receiver->port()), 0);
        ASSERT_TRUE(listener.waitFor("onClientConnected", kWaitMs));
        // The PIN-code digest covers the receiver's announcements: log in once they are here.
        ASSERT_TRUE(listener.waitFor("onClientSetPinCodeConfig", kWaitMs));
        ASSERT_EQ(client.logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
        ASSERT_TRUE(listener.waitFor("onClientLoggedIn", kWaitMs));
    }

    // Opens a stream and waits for it to be ready: the stream, and the receiver's view of it.
    std::pair<Stream*, rcv::StreamInfo> open(_StreamType type, const char* name, Stream::VideoDataListener* video,
                                             Stream::AudioDataListener* audio)
    {
        // Counted before the request, since the report may come before openStream returns. With
        // one stream already opened, the wait below is for call number 2 and cannot be satisfied
        // by the old one.
        const size_t opened = listener.count("onClientStreamOpened");
        // EXPECT and ADD_FAILURE are used here because ASSERT needs a void function. On failure
        // the stream returned is null, and the callers stop on that.
        EXPECT_EQ(client.openStream(type, name, kWidth, kHeight, kVideoCodecH264, kSampleRate, kAudioChannels,
                                    kBitsPerSample, kFramesPerChunk, kAudioCodecPCM16, kStreamLayoutPositionFirst,
                                    video, audio),
                  0);
        auto ready = listener.waitFor("onClientStreamOpened", kWaitMs, opened + 1);
        if (!ready || ready->stream == nullptr) {
            ADD_FAILURE() << name << " did not open";
            return {nullptr, {}};
        }
        // A stream has two ids: streamId on the client's side and peerStreamId, by which the
        // receiver knows it. The receiver's helpers and events take the second.
        auto info = receiver->stream(ready->stream->peerStreamId());
        if (!info) {
            ADD_FAILURE() << name << " is unknown to the receiver";
            return {nullptr, {}};
        }
        // The info is a copy from the moment of opening. Later state, such as muted, has to be
        // asked of the receiver again.
        return {ready->stream, *info};
    }

    // Waits for the receiver to record a state change of a stream ("started", "paused", ...).
    bool receiverSaw(uint32_t peer, const std::string& what)
    {
        return receiver->events()
            .waitFor(
                [&](const rcv::Event& e) {
                    return e.kind == rcv::EventKind::StreamState && e.streamId == peer && e.text == what;
                },
                kWaitMs)
            .has_value();
    }

    // Returns the changes in the order recorded, so a test can compare the whole history and
    // notice a surplus, missing or misplaced entry.
    std::vector<std::string> receiverStates(uint32_t peer)
    {
        std::vector<std::string> states;
        for (const rcv::Event& e : receiver->events().snapshot()) {
            if (e.kind == rcv::EventKind::StreamState && e.streamId == peer) {
                states.push_back(e.text);
            }
        }
        return states;
    }

    // The n-th call of name, which must come.
    RecordingClientListener::Call reported(const char* name, size_t nth = 1)
    {
        auto call = listener.waitFor(name, kWaitMs, nth);
        EXPECT_TRUE(call) << name << " #" << nth << " never came";
        // A missing call has already failed the test above; the empty Call lets the caller's
        // comparisons run without reading an empty optional.
        return call.value_or(RecordingClientListener::Call{});
    }

    std::vector<unsigned char> token;
    std::unique_ptr<rcv::TestReceiver> receiver;
    ::testing::NiceMock<MockStreamDelegate> delegate;
    ::testing::NiceMock<MockStreamManagerListener> managerListener;
    StreamManager manager;
    RecordingClientListener listener;
    // Declared last so that it is destroyed first, while the listener, the manager and the mocks
    // it was opened with still exist.
    Client client;
};

// ---- The screen, from open to disconnect ----

TEST_F(SessionTest, ScreenStreamCarriesEveryFrameThroughAWholeSession)
{
    const Clip& clip = TestClip();
    if (!clip.ok) {
        GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are needed to make and check the clip";
    }
    ASSERT_NO_FATAL_FAILURE(connectAndLogIn());
    auto [screen, info] = open(kStreamTypeScreenOutput, "SCREEN0", nullptr, nullptr);
    ASSERT_NE(screen, nullptr);
    // sid goes into the client's operations and is expected in its reports; peer goes into
    // everything asked of the receiver. Mixing them up would address the wrong stream or none.
    const unsigned int sid = screen->streamId();
    const uint32_t peer = info.id;
    EXPECT_EQ(info.type, kStreamTypeScreenOutput);
    EXPECT_EQ(info.name, "SCREEN0");
    EXPECT_EQ(info.videoCodec, kVideoCodecH264);
    EXPECT_EQ(info.audioCodec, kAudioCodecPCM16);
    EXPECT_EQ(info.sampleRate, kSampleRate);
    EXPECT_EQ(info.channels, kAudioChannels);
    EXPECT_EQ(info.bitsPerChannel, kBitsPerSample);
    EXPECT_EQ(info.framesPerChunk, kFramesPerChunk);
    EXPECT_EQ(info.position, kStreamLayoutPositionFirst);

    // Atomic because the delegate may be called on a thread other than the test's.
    std::atomic<int> keyFramesAsked{0};
    // Set before startStream, since the call may follow at once. WillOnce also means exactly once:
    // pausing and resuming must not start the stream a second time.
    EXPECT_CALL(delegate, startStream(_, sid)).WillOnce(Return(0));
    EXPECT_CALL(delegate, reqStreamKeyFrame(_, sid)).WillOnce(Invoke([&](StreamManager*, unsigned int) {
        keyFramesAsked.fetch_add(1);
        return 0;
    }));

    ASSERT_EQ(client.startStream(sid, kStreamLayoutPositionFirst), 0);
    EXPECT_EQ(reported("onClientStreamStarted").streamId, sid);
    ASSERT_TRUE(receiverSaw(peer, "started"));

    // Half of 300 is 150, and with an IDR every 50 pictures unit 150 is a key frame. The second
    // half can thus answer the receiver's key frame request below.
    const size_t half = clip.units.size() / 2;
    std::vector<unsigned char> sound(kChunkBytes);
    // Sends the units from `from` up to but not including `to`. An ASSERT leaves only the lambda,
    // so the calls are wrapped in ASSERT_NO_FATAL_FAILURE. Timestamps follow the index, so the
    // pause between the halves leaves no gap in them.
    auto send = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const testkit::AccessUnit& unit = clip.units[i];
            ASSERT_EQ(screen->sendVideo(i * kFrameIntervalMs, unit.keyFrame, kWidth, kHeight,
                                        reinterpret_cast<const char*>(unit.data.data()),
                                        static_cast<int>(unit.data.size()), 0),
                      0)
                << "frame " << i;
            // One block of sound every 30 frames, each filled with its frame index cut to a byte:
            // frame 240 gives 240, frame 270 gives 270 - 256 = 14. The check at the end uses the
            // same cut.
            if (i % 30 == 0) {
                std::fill(sound.begin(), sound.end(), static_cast<unsigned char>(i));
                ASSERT_EQ(screen->sendAudio(i * kFrameIntervalMs, reinterpret_cast<const char*>(sound.data()),
                                            kChunkBytes),
                          0);
            }
        }
    };
    ASSERT_NO_FATAL_FAILURE(send(0, half));

    ASSERT_EQ(client.pauseStream(sid), 0);
    EXPECT_EQ(reported("onClientStreamPaused").streamId, sid);
    ASSERT_TRUE(receiverSaw(peer, "paused"));
    ASSERT_EQ(client.resumeStream(sid, kStreamLayoutPositionFirst), 0);
    EXPECT_EQ(reported("onClientStreamResumed").streamId, sid);
    ASSERT_EQ(client.mute(sid), 0);
    EXPECT_EQ(reported("onClientStreamMuted").streamId, sid);
    ASSERT_EQ(client.unmute(sid), 0);
    EXPECT_EQ(reported("onClientStreamUnmuted").streamId, sid);
    EXPECT_FALSE(receiver->stream(peer)->muted);

    // The receiver moves the stream; the client moves it somewhere else.
    rcv::LayoutChange change;
    // The receiver names the stream by its own id, while the report must carry sid, so this also
    // checks the translation between the two.
    change.streamId = peer;
    change.position = 2;
    change.x = 960;
    change.width = 960;
    change.height = 540;
    change.numOfProjectings = 2;
    change.fpsMaximum = 30;
    ASSERT_EQ(receiver->sendStreamLayoutChanged(change), rcv::kOk);
    const auto moved = reported("onClientStreamLayoutChanged");
    EXPECT_EQ(moved.streamId, sid);
    // The recorded call has general fields: for a layout change, type holds the position, value
    // the number of projectings and error the maximum frame rate. The 30 expected in error is not
    // a failure code.
    EXPECT_EQ(moved.type, 2);
    EXPECT_EQ(moved.rect.x, 960);
    EXPECT_EQ(moved.rect.width, 960);
    EXPECT_EQ(moved.rect.height, 540);
    EXPECT_EQ(moved.value, 2u);
    EXPECT_EQ(moved.error, 30);
    // Position 3 differs from the 2 the receiver just set, so the event can only come from the
    // client's request.
    ASSERT_EQ(client.setStreamLayoutPosition(sid, static_cast<_StreamLayoutPosition>(3)), 0);
    ASSERT_TRUE(receiverSaw(peer, "position 3"));

    // The receiver wants a key frame: the encoder hears of it, and the next frame is one.
    ASSERT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::KeyFrame, peer), rcv::kOk);
    ASSERT_TRUE(receiverSaw(peer, "ReqKeyFrame"));
    EXPECT_EQ(keyFramesAsked.load(), 1);
    ASSERT_TRUE(clip.units[half].keyFrame);
    ASSERT_NO_FATAL_FAILURE(send(half, clip.units.size()));

    ASSERT_EQ(client.stopStream(sid), 0);
    EXPECT_EQ(reported("onClientStreamStopped").streamId, sid);
    ASSERT_TRUE(receiverSaw(peer, "stopped"));
    // The exact history, in order. The receiver's own layout change leaves no entry, whereas its
    // key frame request does.
    EXPECT_EQ(receiverStates(peer), (std::vector<std::string>{"started", "paused", "resumed", "muted", "unmuted",
                                                               "position 3", "ReqKeyFrame", "stopped"}));

    const std::vector<rcv::VideoFrame> frames = receiver->videoFrames(peer);
    // ASSERT, because the loop indexes both lists by the same i.
    ASSERT_EQ(frames.size(), clip.units.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].keyFrame, clip.units[i].keyFrame) << "frame " << i;
        EXPECT_EQ(frames[i].timestamp, i * kFrameIntervalMs) << "frame " << i;
    }
    const std::vector<unsigned char> received = Concatenated(frames);
    // Compared inside EXPECT_TRUE so that a mismatch prints the message and not the contents of
    // both buffers.
    EXPECT_TRUE(received == clip.bytes) << "the receiver's stream differs from the clip";
    testkit::TempDir out("tsl-session-out");
    ASSERT_TRUE(testkit::WriteWholeFile(out.file("received.h264"), received));
    // Equal bytes show that nothing changed on the way; decoding them shows that the stream still
    // yields all 300 pictures.
    EXPECT_EQ(testkit::CountDecodedH264Frames(out.file("received.h264")), static_cast<int>(clip.units.size()));

    const std::vector<rcv::AudioBlock> blocks = receiver->audioBlocks(peer);
    // Rounded up: (300 + 29) / 30 = 10 blocks, for frames 0, 30 and so on to 270.
    ASSERT_EQ(blocks.size(), (clip.units.size() + 29) / 30);
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_EQ(blocks[b].data.size(), static_cast<size_t>(kChunkBytes));
        EXPECT_EQ(blocks[b].data.front(), static_cast<unsigned char>(b * 30)) << "block " << b;
    }

    ASSERT_EQ(client.disconnect(), 0);
    EXPECT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    // Nobody called closeStream here, so disconnecting has to close the open stream and report it.
    EXPECT_TRUE(listener.waitFor("onClientStreamClosed", kWaitMs));
    EXPECT_EQ(listener.count("onClientError"), 0u);
}

// ---- The conference input: the receiver sends ----

class CollectingMedia final : public Stream::VideoDataListener, public Stream::AudioDataListener {
public:
    struct Frame {
        unsigned long timestamp;
        bool keyFrame;
        std::vector<unsigned char> data;
    };

    // Returns a copy made under the lock, so the test can poll and inspect it while callbacks keep
    // appending.
    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mFrames;
    }
    std::vector<std::vector<unsigned char>> sound() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSound;
    }
    std::vector<std::string> configs() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mConfigs;
    }
    int errors() const { return mErrors.load(); }

    void onStreamHandleVideoConnectionFailed(Stream*, int) override { mErrors.fetch_add(1); }
    void onStreamHandleVideoConfigChanged(Stream*, _VideoCodec codec, int width, int height) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mConfigs.push_back(std::to_string(codec) + " " + std::to_string(width) + "x" + std::to_string(height));
    }
    void onStreamHandleVideoData(Stream*, unsigned long timestamp, bool keyFrame, const char* data, int len) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The bytes are copied during the callback, so nothing here depends on how long the
        // caller's buffer lives.
        mFrames.push_back({timestamp, keyFrame, {data, data + len}});
    }
    // Ends and timeouts are ignored; only failed connections and data errors raise the error
    // count.
    void onStreamHandleVideoDataEnded(Stream*) override {}
    void onStreamHandleVideoDataTimeout(Stream*) override {}
    void onStreamHandleVideoDataError(Stream*, int) override { mErrors.fetch_add(1); }
    void onStreamHandleVideoDataAckReady(Stream*, unsigned int) override {}
    void onStreamHandleVideoDataAckTimeout(Stream*, unsigned int) override {}
    void onStreamHandleAudioConnectionFailed(Stream*, int) override { mErrors.fetch_add(1); }
    void onStreamHandleAudioData(Stream*, unsigned long, const void* data, int len) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto* bytes = static_cast<const unsigned char*>(data);
        mSound.emplace_back(bytes, bytes + len);
    }
    void onStreamHandleAudioDataEnded(Stream*) override {}
    void onStreamHandleAudioDataTimeout(Stream*) override {}
    void onStreamHandleAudioDataError(Stream*, int) override { mErrors.fetch_add(1); }

private:
    mutable std::mutex mLock;
    std::vector<Frame> mFrames;
    std::vector<std::vector<unsigned char>> mSound;
    std::vector<std::string> mConfigs;
    std::atomic<int> mErrors{0};
};

TEST_F(SessionTest, ConferenceInputHandsTheReceiversFramesToTheApplication)
{
    const Clip& clip = TestClip();
    if (!clip.ok) {
        GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are needed to make and check the clip";
    }
    ASSERT_NO_FATAL_FAILURE(connectAndLogIn());
    CollectingMedia media;
    auto [vc, info] = open(kStreamTypeVideoConferenceInput, "VC", &media, &media);
    ASSERT_NE(vc, nullptr);
    const unsigned int sid = vc->streamId();
    const uint32_t peer = info.id;
    EXPECT_EQ(info.type, kStreamTypeVideoConferenceInput);
    EXPECT_TRUE(info.input);

    ASSERT_EQ(client.startStream(sid, kStreamLayoutPositionFirst), 0);
    EXPECT_EQ(reported("onClientStreamStarted").streamId, sid);

    // The application asks the receiver for a key frame of what it receives.
    ASSERT_EQ(client.reqKeyFrame(peer), 0);
    ASSERT_TRUE(receiverSaw(peer, "ReqKeyFrame"));

    // 100 frames cover two key frames, 0 and 50. Timestamps start at 1000, so the last one is 1000
    // + 99 * 33 = 4267.
    const size_t count = 100;
    ASSERT_EQ(receiver->sendInputVideoConfig(peer, kVideoCodecH264, kWidth, kHeight), rcv::kOk);
    std::vector<unsigned char> sent;
    for (size_t i = 0; i < count; ++i) {
        const testkit::AccessUnit& unit = clip.units[i];
        ASSERT_EQ(receiver->sendInputFrame(peer, 1000 + i * kFrameIntervalMs, unit.keyFrame, unit.data), rcv::kOk)
            << "frame " << i;
        sent.insert(sent.end(), unit.data.begin(), unit.data.end());
    }
    const rcv::Bytes sound(kChunkBytes, 0x5A);
    ASSERT_EQ(receiver->sendInputAudio(peer, 1000, sound), rcv::kOk);

    // In acknowledgement mode every frame was acknowledged before the next went out.
    EXPECT_EQ(receiver->inputAcks(peer).size(), count);
    // Frames and sound reach the listener through callbacks, so the test polls every 5 ms until
    // both are complete or the time is up. Running out of time does not fail here; the size checks
    // below do that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((media.frames().size() < count || media.sound().empty()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto frames = media.frames();
    ASSERT_EQ(frames.size(), count);
    std::vector<unsigned char> received;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].keyFrame, clip.units[i].keyFrame) << "frame " << i;
        EXPECT_EQ(frames[i].timestamp, 1000 + i * kFrameIntervalMs) << "frame " << i;
        received.insert(received.end(), frames[i].data.begin(), frames[i].data.end());
    }
    EXPECT_TRUE(received == sent) << "the application's frames differ from the receiver's";
    testkit::TempDir out("tsl-session-vc");
    ASSERT_TRUE(testkit::WriteWholeFile(out.file("vc.h264"), received));
    EXPECT_EQ(testkit::CountDecodedH264Frames(out.file("vc.h264")), static_cast<int>(count));
    // Exactly one entry: the codec number and the size from the single configuration sent. The
    // second key frame must not bring another.
    EXPECT_EQ(media.configs(), (std::vector<std::string>{"2 320x240"}));
    ASSERT_EQ(media.sound().size(), 1u);
    EXPECT_TRUE(media.sound()[0] == std::vector<unsigned char>(sound.begin(), sound.end()));
    EXPECT_EQ(media.errors(), 0);

    ASSERT_EQ(client.closeStream(sid), 0);
    EXPECT_EQ(reported("onClientStreamClosed").streamId, sid);
    ASSERT_TRUE(receiver->events().waitFor(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::StreamClosed && e.streamId == peer; }, kWaitMs));
}

// ---- Touch-back ----

TEST_F(SessionTest, TouchesOfTheReceiverReachTheApplicationWhileTheScreenStreams)
{
    ASSERT_NO_FATAL_FAILURE(connectAndLogIn());
    // Touches travel on the HID channel, which comes up separately from the login, so the test
    // waits for it before sending any.
    ASSERT_TRUE(receiver->events().waitFor(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Hid; },
        kWaitMs));
    auto [screen, info] = open(kStreamTypeScreenOutput, "SCREEN0", nullptr, nullptr);
    ASSERT_NE(screen, nullptr);
    client.enableTouchBack();
    // Passes 0 instead of the stream's id; the report must still name the screen stream.
    ASSERT_EQ(client.startStream(0, kStreamLayoutPositionFirst), 0);
    EXPECT_EQ(reported("onClientStreamStarted").streamId, screen->streamId());

    // The records carry one, two and two points with distinct timestamps, so a swapped record or a
    // lost point shows up below.
    const std::vector<rcv::TouchRecord> touches = {
        {rcv::kHidTouch, 1001, {{1, 0, 0, 0.25f, 0.75f}}},
        {rcv::kHidTouch, 1002, {{1, 0, 1, 0.30f, 0.70f}, {2, 1, 0, 0.90f, 0.10f}}},
        {rcv::kHidTouch, 1003, {{1, 0, 2, 0.35f, 0.65f}, {2, 1, 2, 0.85f, 0.15f}}},
    };
    for (const rcv::TouchRecord& touch : touches) {
        ASSERT_EQ(receiver->sendTouch(touch), rcv::kOk);
    }
    for (size_t n = 0; n < touches.size(); ++n) {
        // n + 1 because the calls are numbered from 1: record 0 is compared with the first call,
        // which also checks the order of arrival.
        const auto call = reported("onClientTouchEvent", n + 1);
        const rcv::TouchRecord& sent = touches[n];
        EXPECT_EQ(call.touch.timestamp, sent.timestamp);
        ASSERT_EQ(call.touch.pointCount, sent.points.size()) << "touch " << n;
        for (size_t p = 0; p < sent.points.size(); ++p) {
            EXPECT_EQ(call.touch.points[p].id, sent.points[p].id);
            EXPECT_EQ(call.touch.points[p].kind, sent.points[p].kind);
            EXPECT_EQ(call.touch.points[p].state, sent.points[p].state);
            // Compares within a few units of float precision, so a harmless rounding of the
            // coordinates does not fail the test.
            EXPECT_FLOAT_EQ(call.touch.points[p].x, sent.points[p].x);
            EXPECT_FLOAT_EQ(call.touch.points[p].y, sent.points[p].y);
        }
    }
    // A timeout of 0 fetches the first recorded call of each name without waiting, to compare the
    // threads they came on.
    EXPECT_NE(listener.waitFor("onClientTouchEvent", 0)->thread, listener.waitFor("onClientStreamStarted", 0)->thread)
        << "touches come on the HID channel's thread, not the event thread";
}

}  // namespace
}  // namespace TSL

// SourceEngine with x264 forwarding its access units to a real output stream against the test receiver: the units decode and the key-frame flag is set exactly on IDRs.
#include "SourceEngine.h"

#include "AudioCaptureEngine.h"
#include "CapturedLog.h"
#include "DebuggerSetting.h"
#include "OutputStream.h"
#include "ReceiverSession.h"
#include "RootPath.h"
#include "RunProgram.h"
#include "Stream.h"
#include "TempDir.h"
#include "rk_mpi_testctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace TSL {
namespace {

// Runs the engine with x264 into a real OutputStream and checks the outcome twice: on the frames
// the test receiver got, and on the engine's own encoded dump. Encoded units go from the engine
// through ForwardingEngine to the stream and from there to the receiver, whose events pace the
// test. The fixture's SetUp logs in a receiver session before the test opens a stream on it, and
// TearDown takes things down in the opposite direction: engine, stream, session. Both outputs are
// finally decoded with ffmpeg when it is installed.
constexpr unsigned int kLocalStreamId = 1;
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kWaitMs = 20000;

// True when the access unit holds an IDR slice.
bool HoldsIdr(const std::vector<unsigned char>& unit)
{
    // Looks for the three-byte start code, which also matches inside the four-byte form. The low
    // five bits of the next byte are the NAL unit type: 0x65 & 0x1f = 5, an IDR slice. Adding 3 to
    // i, rather than subtracting it from the size, keeps units shorter than four bytes from
    // wrapping around.
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5)
            return true;
    return false;
}

// Fills the two data listener places that open() asks for. The test sends on this stream and
// judges by what the receiver got, so incoming data and errors are ignored here.
class NoData final : public Stream::VideoDataListener, public Stream::AudioDataListener {
public:
    void onStreamHandleVideoConnectionFailed(Stream*, int) override {}
    void onStreamHandleVideoConfigChanged(Stream*, _VideoCodec, int, int) override {}
    void onStreamHandleVideoData(Stream*, unsigned long, bool, const char*, int) override {}
    void onStreamHandleVideoDataEnded(Stream*) override {}
    void onStreamHandleVideoDataTimeout(Stream*) override {}
    void onStreamHandleVideoDataError(Stream*, int) override {}
    void onStreamHandleVideoDataAckReady(Stream*, unsigned int) override {}
    void onStreamHandleVideoDataAckTimeout(Stream*, unsigned int) override {}
    void onStreamHandleAudioConnectionFailed(Stream*, int) override {}
    void onStreamHandleAudioData(Stream*, unsigned long, const void*, int) override {}
    void onStreamHandleAudioDataEnded(Stream*) override {}
    void onStreamHandleAudioDataTimeout(Stream*) override {}
    void onStreamHandleAudioDataError(Stream*, int) override {}
};

// Stream errors are ignored here; a broken stream shows up as a missed frame count at the
// receiver.
class Owner final : public Stream::Listener {
public:
    void onStreamError(Stream*, int) override {}
};

// Forwards every access unit to the stream, as the application's bridge does.
class ForwardingEngine final : public SourceEngine {
public:
    explicit ForwardingEngine(Stream* stream) : mStream(stream) {}
    // Stops deliveries while this class's overrides and its stream pointer still exist.
    ~ForwardingEngine() { Uninit(); }

    void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) override
    {
        // The unit's own meta is passed on unchanged, so the key-frame flag seen by the receiver
        // is the one the engine set. A result of 0 counts as sent.
        if (mStream->sendVideo(meta->timestamp, meta->keyFrame, meta->width, meta->height,
                               static_cast<const char*>(data), size, 0) == 0)
            sent.fetch_add(1);
    }
    void onAudioStreamArrived(AudioMeta*, const void*, int) override {}
    void onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) override {}
    void onSourceEngineEventNotify(int) override {}

    std::atomic<int> sent{0};

private:
    // Not owned; the stream must outlive this engine.
    Stream* mStream;
};

class SourceEngineStreamTest : public test::ReceiverSessionTest {
protected:
    void SetUp() override
    {
        // The skip comes before a session exists. TearDown still runs after it, which is why that
        // function checks the receiver before closing the session.
        if (!RkMpiTest::X264Available())
            GTEST_SKIP() << "the media framework stand-in was built without x264";
        // Starts from a clean state before the encoder and the video script are chosen.
        RkMpiTest::Reset();
        RkMpiTest::SetEncoder(RkMpiTest::EncoderKind::X264);
        RkMpiTest::VideoScript script;
        script.framesPerSecond = 60;
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
        // A static member, so a value left by an earlier test in the same process would carry
        // over.
        AudioCaptureEngine::m_iChannelNum = 0;
        // The debug configuration and the dump are written below this directory, so it has to
        // exist before the test opens files in it.
        std::filesystem::create_directories(root.path() + "/tmp");
        SetRootPrefix(root.path());
        rcv::Config receiverConfig = BaseConfig();
        receiverConfig.script.videoAck = false;
        // Without the wrapper a fatal failure inside the helper would return from the helper
        // alone, and SetUp would carry on without a session.
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(receiverConfig));
    }
    void TearDown() override
    {
        engine.reset();
        stream.reset();
        if (receiver)
            closeSession(true);
        SetRootPrefix("");
        RkMpiTest::Reset();
    }

    test::CapturedLog log;
    TSL::Test::TempDir root{"tsl-source-stream"};
    Owner owner;
    NoData data;
    StreamConfig config;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<ForwardingEngine> engine;  // goes first: it calls the stream
};

TEST_F(SourceEngineStreamTest, UnitsReachTheReceiverAndTheDumpDecodableWithKeyFramesMarkedExactly)
{
    config = StreamRequest(kStreamTypeScreenOutput, "SCREEN0", true);
    const auto info = requestStream(config);
    ASSERT_TRUE(info);
    stream = std::make_unique<OutputStream>();
    ASSERT_EQ(stream->preOpen(clientId, kLocalStreamId, sessionKey, &config), 0);
    ASSERT_EQ(stream->open("127.0.0.1", receiver->port(), info->id, info->receiverVideoNonce,
                           info->receiverAudioNonce, &owner, &data, &data),
              0);

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the settings are read.
    std::ofstream(root.path() + "/tmp/debug.conf")
        << R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"enc.h264"}})";
    DebuggerSetting settings;
    ASSERT_TRUE(settings.Init());
    engine = std::make_unique<ForwardingEngine>(stream.get());
    engine->SetResolution(kWidth, kHeight);
    engine->EnableDebugModeSE(&settings);
    // Started before Init, so the stream is already wanted when capture begins.
    ASSERT_EQ(engine->StartSource(0), 0);
    ASSERT_EQ(engine->Init(), 0);
    // Fifteen frames show that the stream is running, so the key frame requested next falls in
    // mid-stream and cannot be confused with the opening one.
    ASSERT_TRUE(receiver->events().waitForCount(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame && e.streamId == info->id; }, 15,
        kWaitMs));
    EXPECT_EQ(engine->RequestKeyFrame(0), 1);
    // The count covers the whole stream, so this waits for about fifteen more units, among which
    // the requested key frame must appear.
    ASSERT_TRUE(receiver->events().waitForCount(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame && e.streamId == info->id; }, 30,
        kWaitMs));
    engine->StopSource(0);

    const auto frames = receiver->videoFrames(info->id);
    ASSERT_GE(frames.size(), 30u);
    int idrs = 0;
    std::vector<unsigned char> clip;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<unsigned char> unit(frames[i].data.begin(), frames[i].data.end());
        // Compares the flag that travelled with the frame against the bytes themselves, so both a
        // missing and a surplus mark fail.
        EXPECT_EQ(frames[i].keyFrame, HoldsIdr(unit)) << "unit " << i;
        EXPECT_EQ(frames[i].timestamp, 0u);
        idrs += HoldsIdr(unit) ? 1 : 0;
        // Units are joined in arrival order into one Annex B stream, which ffmpeg can read without
        // a container.
        clip.insert(clip.end(), unit.begin(), unit.end());
    }
    EXPECT_TRUE(frames.front().keyFrame);
    // One IDR opens the stream and one answers the request, hence at least two.
    EXPECT_GE(idrs, 2) << "the requested key frame";

    // The checks above have already counted by now; without ffmpeg just the decoding is left out.
    if (TSL::Test::RunProgram({"ffmpeg", "-version"}) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string path = root.file("clip.h264");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size()));
    // With -xerror a decoding error ends ffmpeg with a failure code instead of being logged and
    // passed over.
    EXPECT_EQ(TSL::Test::RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}), 0);
    // The engine is shut down before its dump is read, so the file is no longer being written.
    engine->Uninit();
    EXPECT_EQ(TSL::Test::RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", root.path() + "/tmp/enc.h264", "-f",
                                     "null", "-"}),
              0)
        << "the encoded dump";
}

}  // namespace
}  // namespace TSL

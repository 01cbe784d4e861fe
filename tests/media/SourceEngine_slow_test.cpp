// SourceEngine over seconds of real capture: thumbnail sizes by stream state and the start delay, a 720p thumbnail, signal loss and return, the statistics line.
#include "SourceEngine.h"

#include "AudioCaptureEngine.h"
#include "DebuggerSetting.h"
#include "MediaEngineFixture.h"
#include "SourceEngineRecorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using TSL::test::FastTiming;
using TSL::test::MediaEngineFixture;
using TSL::test::RecordingEngine;
using Clock = std::chrono::steady_clock;

// The picture size a JPEG decodes to, 0x0 when it does not decode.
std::pair<unsigned, unsigned> JpegSize(const std::vector<uint8_t>& jpeg)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    std::pair<unsigned, unsigned> size{0, 0};
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        jpeg_start_decompress(&info);
        // Room for one decoded row, reused for each line. Reading down to the last line proves
        // more than the header, which alone would give the size even for a picture cut short.
        std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[1] = {row.data()};
            jpeg_read_scanlines(&info, rows, 1);
        }
        jpeg_finish_decompress(&info);
        size = {info.output_width, info.output_height};
    }
    // Reached whether or not the header was accepted, so the decompressor's memory is freed on
    // both paths.
    jpeg_destroy_decompress(&info);
    return size;
}

// Adds scripted frame rates and signal gaps to the media fixture. The tests here follow the
// engine's real periods, so they take seconds even with the shortened waits.
class SourceEngineSlow : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        // Static, so it is put back before each test rather than inherited from the one before.
        AudioCaptureEngine::m_iChannelNum = 0;
    }
    static void useScript(double fps, std::vector<RkMpiTest::TickSpan> noSignal = {})
    {
        // Signal gaps are given in frame ticks, so their length in seconds depends on the rate: 90
        // ticks at 30 frames a second are 3 s.
        RkMpiTest::VideoScript script;
        script.framesPerSecond = fps;
        script.noSignal = std::move(noSignal);
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    }
    void writeConfig(const std::string& text)
    {
        std::ofstream(root.path() + "/tmp/debug.conf", std::ios::binary | std::ios::trunc) << text;
    }
    static size_t thumbnailCount(RecordingEngine& engine)
    {
        // Takes the record lock itself, so it must not be called from inside Read or WaitFor.
        return engine.Read([&] { return engine.thumbnails.size(); });
    }
};

TEST_F(SourceEngineSlow, ThumbnailsAreSmallWhileStoppedCaptureSizedWhileStartedNoneWhilePaused)
{
    useScript(60);
    RecordingEngine engine;
    engine.SetResolution(64, 32);
    SourceEngine::Timing timing = FastTiming();
    timing.thumbnailStartDelay = std::chrono::milliseconds(4000);  // after the first offer (about 3 s)
    engine.SetTiming(timing);
    // Taken before Init, so the measured time includes the whole start delay and the lower bound
    // below cannot fail through late measuring.
    const auto started = Clock::now();
    ASSERT_EQ(engine.Init(), 0);

    ASSERT_TRUE(engine.WaitFor([&] { return !engine.thumbnails.empty(); }));
    EXPECT_GE(Clock::now() - started, timing.thumbnailStartDelay);
    engine.Read([&] {
        // The stream is still stopped, so the picture is 160x90 and not the 64x32 set as the
        // resolution. The meta and the decoded JPEG are checked separately, since either could be
        // wrong alone.
        EXPECT_EQ(engine.thumbnails[0].meta.width, 160);
        EXPECT_EQ(engine.thumbnails[0].meta.height, 90);
        EXPECT_EQ(JpegSize(engine.thumbnails[0].jpeg), std::make_pair(160u, 90u));
    });

    ASSERT_EQ(engine.StartSource(0), 0);
    // Counted after the start, so the thumbnail waited for is one recorded while the stream is
    // started.
    const size_t beforeStart = thumbnailCount(engine);
    ASSERT_TRUE(engine.WaitFor([&] { return engine.thumbnails.size() > beforeStart; }));
    engine.Read([&] {
        const auto& thumbnail = engine.thumbnails.back();
        EXPECT_EQ(thumbnail.meta.width, 64);
        EXPECT_EQ(thumbnail.meta.height, 32);
        EXPECT_EQ(JpegSize(thumbnail.jpeg), std::make_pair(64u, 32u));
    });

    ASSERT_EQ(engine.PauseSource(0), 0);
    // The baseline is read after PauseSource has returned; a thumbnail recorded later would break
    // the equality below.
    const size_t paused = thumbnailCount(engine);
    // Two offers (92 frames each) pass while paused.
    const uint64_t until = RkMpiTest::GetCounters().viFramesRead + 2 * SourceEngine::kThumbnailFramePeriod + 5;
    // Waits on frames read instead of on time: 2 * 92 + 5 = 189 frames, a little over 3 s at 60 a
    // second. A slow machine then waits longer but still passes both offers.
    ASSERT_TRUE(WaitUntil([&] { return RkMpiTest::GetCounters().viFramesRead >= until; }, std::chrono::seconds(20)));
    EXPECT_EQ(thumbnailCount(engine), paused);
}

TEST_F(SourceEngineSlow, AStartedStreamAt720pGives720pThumbnails)
{
    useScript(60);
    RecordingEngine engine;
    engine.SetResolution(1280, 720);
    engine.SetTiming(FastTiming());
    // Started before Init, so even the first thumbnail must have the capture size and index 0 can
    // be checked.
    ASSERT_EQ(engine.StartSource(0), 0);
    ASSERT_EQ(engine.Init(), 0);
    ASSERT_TRUE(engine.WaitFor([&] { return !engine.thumbnails.empty(); }));
    engine.Read([&] {
        EXPECT_EQ(engine.thumbnails[0].meta.width, 1280);
        EXPECT_EQ(engine.thumbnails[0].meta.height, 720);
        EXPECT_EQ(JpegSize(engine.thumbnails[0].jpeg), std::make_pair(1280u, 720u));
    });
}

TEST_F(SourceEngineSlow, SignalLossIsReportedAfterFourPeriodsAndItsReturnAtOnce)
{
    // 30 frames a second; none from 3 s to 9 s.
    useScript(30, {{90, 180}});
    // Turns on the statistics lines that the end of this test reads from the log.
    writeConfig(R"({"Performance_Info_Display":true})");
    DebuggerSetting settings;
    ASSERT_TRUE(settings.Init());
    RecordingEngine engine;
    engine.SetResolution(64, 32);
    engine.SetTiming(FastTiming());
    engine.EnableDebugModeSE(&settings);
    const auto started = Clock::now();
    ASSERT_EQ(engine.Init(), 0);

    // The first event is the loss. Its time is taken at once, before waiting for the return.
    ASSERT_TRUE(engine.WaitFor([&] { return !engine.events.empty(); }));
    const auto lostAfter = Clock::now() - started;
    ASSERT_TRUE(engine.WaitFor([&] { return engine.events.size() >= 2; }));
    // Event 0 reports the loss and 2 the return. The exact list also rules out a repeated loss
    // report during the remaining gap.
    engine.Read([&] { EXPECT_EQ(engine.events, (std::vector<int>{0, 2})); });
    // Loss at 3 s, reported on the fourth empty period: about 4.4 s later.
    EXPECT_GT(lostAfter, std::chrono::milliseconds(3000 + 3300));
    // Together the bounds allow 6.3 s to 9.5 s after the start, around the expected 7.4 s, which
    // leaves room for a slow machine.
    EXPECT_LT(lostAfter, std::chrono::milliseconds(3000 + 6500));
    EXPECT_GE(engine.GetNumFramePerSecond(), 20);

    const auto lines = log.messages.matching("The FPS of Screen Capture ");
    ASSERT_GE(lines.size(), 5u);
    int frames = -1, blocks = -1, thumbnails = -1;
    // Three converted fields prove the layout of the line, with its tabs, as well as the numbers.
    ASSERT_EQ(std::sscanf(lines.front().c_str(), "The FPS of Screen Capture %d\t%d\t%d", &frames, &blocks, &thumbnails),
              3);
    // The first line belongs to the time before the gap. A period lasts about 4.4 / 4 = 1.1 s, so
    // roughly 33 frames are expected at 30 a second.
    EXPECT_GE(frames, 20);
    EXPECT_LE(frames, 40) << "the counter restarts each period";
}

}  // namespace

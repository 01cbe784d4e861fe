// SourceEngine against the stand-in with the fake encoder: set-up failures, stream control and what arrives, sound times, queue limits, closing and restart, capture restart, the thumbnail slot, dumps.
#include "SourceEngine.h"

#include "AudioCaptureEngine.h"
#include "DebuggerSetting.h"
#include "MediaEngineFixture.h"
#include "MediaPlatform.h"
#include "SourceEngineRecorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using TSL::test::FastTiming;
using TSL::test::MediaEngineFixture;
using TSL::test::RecordingEngine;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
// One brightness byte per pixel and half as many colour bytes: 64 * 32 * 3 / 2 = 3072.
constexpr size_t kPictureBytes = kWidth * kHeight * 3 / 2;
constexpr int kSoundBlockBytes = 9600;

// Gives its tests a steady 60 frames a second and an engine with short waits that is neither
// initialised nor started, so a test picks the order of Init and StartSource itself.
class SourceEngineTest : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        // Static state that would otherwise leak from one test into the next.
        AudioCaptureEngine::m_iChannelNum = 0;
        RkMpiTest::VideoScript script;
        script.framesPerSecond = 60;  // a frame ready at every capture pass
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    }
    std::unique_ptr<RecordingEngine> makeEngine()
    {
        auto engine = std::make_unique<RecordingEngine>();
        engine->SetResolution(kWidth, kHeight);
        engine->SetTiming(FastTiming());
        return engine;
    }
    // Lets the capture read n more frames: the time the roads need to show what they pass.
    static void letFramesPass(uint64_t n)
    {
        // Counts from the present reading, so it can be called repeatedly. It needs a running
        // capture; without one the wait runs into its limit and fails.
        const uint64_t until = RkMpiTest::GetCounters().viFramesRead + n;
        ASSERT_TRUE(WaitUntil([&] { return RkMpiTest::GetCounters().viFramesRead >= until; }));
    }
    static size_t unitCount(RecordingEngine& engine)
    {
        return engine.Read([&] { return engine.units.size(); });
    }
    static size_t blockCount(RecordingEngine& engine)
    {
        return engine.Read([&] { return engine.blocks.size(); });
    }
    static RkMpiTest::FakeUnit parse(const RecordingEngine::Unit& unit)
    {
        RkMpiTest::FakeUnit parsed;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller gets a parsed unit that proves nothing.
        EXPECT_TRUE(RkMpiTest::ParseFakeUnit(unit.bytes.data(), unit.bytes.size(), &parsed));
        return parsed;
    }
    void writeDebugConf(const std::string& text)
    {
        std::ofstream(root.path() + "/tmp/debug.conf", std::ios::binary | std::ios::trunc) << text;
    }
    std::vector<uint8_t> readFile(const std::string& devicePath)
    {
        // Device paths begin with a slash and are joined to the test's root. A missing file gives
        // an empty vector, which the size checks of the callers catch.
        std::ifstream in(root.path() + devicePath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(SourceEngineTest, InitFailsWithTheLineOfTheEngineThatCannotStart)
{
    struct Case {
        const char* call;
        int32_t code;
        const char* line;
    } cases[] = {
        {"RK_MPI_VI_SetChnAttr", RK_ERR_VI_ILLEGAL_PARAM, "Screen Capture Init Failed"},
        {"RK_MPI_AI_SetPubAttr", RK_ERR_AI_ILLEGAL_PARAM, "Audio Capture Init Failed"},
        {"RK_MPI_VENC_CreateChn", RK_ERR_VENC_NOT_SUPPORT, "H264 Encoder Init Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Clears the counters and planned failures of the previous case, so the cases do not
        // affect one another.
        RkMpiTest::Reset();
        AudioCaptureEngine::m_iChannelNum = 0;
        // A fresh log per case, so a count of 1 refers to this case alone.
        TSL::test::CapturedLog lines;
        auto engine = makeEngine();
        // Planned just before Init, so the failure hits a call made by Init.
        RkMpiTest::FailNext(c.call, c.code);
        EXPECT_EQ(engine->Init(), -1098);
        EXPECT_EQ(lines.messages.count(c.line), 1u);
        // The output thread must not have been started by an Init that failed.
        EXPECT_EQ(lines.messages.count("Thread Function CalculOutputData is Start"), 0u);
        // A failed Init must still leave an engine that can be shut down normally.
        EXPECT_EQ(engine->Uninit(), 0);
    }
}

TEST_F(SourceEngineTest, SecondInitAndRepeatedUninitChangeNothing)
{
    auto engine = makeEngine();
    EXPECT_EQ(engine->Uninit(), 0);  // before any Init
    ASSERT_EQ(engine->Init(), 0);
    EXPECT_EQ(engine->Init(), 0);
    EXPECT_EQ(log.messages.count("Source Engine has Initial"), 1u);
    // One call each after two Inits shows that the second returned before touching the devices.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_EnableDev"), 1);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VENC_CreateChn"), 1);
    EXPECT_EQ(engine->Uninit(), 0);
    EXPECT_EQ(engine->Uninit(), 0);
    // Three because the Uninit before the first Init writes the line too.
    EXPECT_EQ(log.messages.count("Uninit Successfully and Over"), 3u);
    // No media block may still be out, which shows that shutdown gave back what capture and
    // encoding had taken.
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(SourceEngineTest, StreamControlDecidesWhatArrivesAndEachStartBeginsWithAKeyFrame)
{
    auto engine = makeEngine();
    ASSERT_EQ(engine->Init(), 0);
    // Without frames passing, an empty list would prove nothing; the capture must have run while
    // the stream was stopped.
    letFramesPass(5);
    EXPECT_EQ(unitCount(*engine), 0u) << "stopped: nothing is encoded";

    // The engine begins in the stopped state, so a stop before the first start is refused.
    EXPECT_EQ(engine->StopSource(0), -1098);
    EXPECT_EQ(log.messages.count("Already Stopped"), 1u);

    // Read before the start, so the comparison shows that StartSource itself asked the encoder for
    // a key frame.
    const uint64_t idrRequests = RkMpiTest::GetCounters().vencIdrRequests;
    ASSERT_EQ(engine->StartSource(0), 0);
    EXPECT_GT(RkMpiTest::GetCounters().vencIdrRequests, idrRequests);
    ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() >= 5 && !engine->blocks.empty(); }));
    EXPECT_TRUE(engine->Read([&] { return parse(engine->units.front()).idr; }));

    // Paused: encoding stops, sound is dropped.
    ASSERT_EQ(engine->PauseSource(0), 0);
    // Gives a frame that was already on its way to the encoder time to get there before the
    // baseline is taken.
    letFramesPass(2);
    const uint64_t sentWhilePaused = RkMpiTest::GetCounters().vencFramesSent;
    const uint64_t soundRead = RkMpiTest::GetCounters().aiFramesRead;
    const size_t blocksWhilePaused = blockCount(*engine);
    letFramesPass(8);
    // At least two more sound reads happened during the pause, so the missing blocks were dropped
    // and not merely absent.
    ASSERT_GT(RkMpiTest::GetCounters().aiFramesRead, soundRead + 1);
    EXPECT_EQ(RkMpiTest::GetCounters().vencFramesSent, sentWhilePaused);
    // One block may already have been on its way to the sink when the pause took effect.
    EXPECT_LE(blockCount(*engine), blocksWhilePaused + 1);

    // Resumed: the first unit after it is an IDR.
    const size_t beforeResume = unitCount(*engine);
    ASSERT_EQ(engine->ResumeSource(0), 0);
    ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() > beforeResume; }));
    EXPECT_TRUE(engine->Read([&] { return parse(engine->units[beforeResume]).idr; }));

    // Muted: video goes on, sound stops.
    ASSERT_EQ(engine->MuteSource(0), 0);
    EXPECT_TRUE(engine->GetMuteState());
    const size_t blocksMuted = blockCount(*engine);
    const size_t unitsMuted = unitCount(*engine);
    letFramesPass(10);
    // Video must keep growing here, otherwise a stalled engine would pass the sound check as well.
    EXPECT_GT(unitCount(*engine), unitsMuted);
    EXPECT_LE(blockCount(*engine), blocksMuted + 1);
    ASSERT_EQ(engine->UnmuteSource(0), 0);
    EXPECT_FALSE(engine->GetMuteState());

    // A start while started restarts the stream with a key frame.
    const size_t beforeRestart = unitCount(*engine);
    ASSERT_EQ(engine->StartSource(0), 0);
    // Waits for two new units, since the first may still come from before the restart. For the
    // same reason the check below searches the new units for an IDR instead of looking at the
    // first.
    ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() > beforeRestart + 1; }));
    EXPECT_TRUE(engine->Read([&] {
        for (size_t i = beforeRestart; i < engine->units.size(); ++i)
            if (parse(engine->units[i]).idr)
                return true;
        return false;
    }));

    // Stopped: nothing arrives once StopSource has returned.
    ASSERT_EQ(engine->StopSource(0), 0);
    // No allowance of one here, unlike for pause and mute: StopSource must not return while a
    // delivery can still follow.
    const size_t unitsStopped = unitCount(*engine);
    const size_t blocksStopped = blockCount(*engine);
    letFramesPass(10);
    EXPECT_EQ(unitCount(*engine), unitsStopped);
    EXPECT_EQ(blockCount(*engine), blocksStopped);

    engine->Read([&] {
        for (const auto& unit : engine->units) {
            const RkMpiTest::FakeUnit parsed = parse(unit);
            // The flag is compared with the unit's own content for the whole run, across pause,
            // resume and restart.
            EXPECT_EQ(unit.meta.keyFrame, parsed.idr) << "unit of frame " << parsed.frameStamp;
            EXPECT_EQ(unit.meta.width, kWidth);
            EXPECT_EQ(unit.meta.height, kHeight);
            // The meta says 30 although the script supplies 60 frames a second, so this field does
            // not follow the script's rate.
            EXPECT_EQ(unit.meta.fps, 30);
            EXPECT_EQ(unit.meta.timestamp, 0u);
        }
        return 0;
    });
}

TEST_F(SourceEngineTest, SoundBlocksCarryTheFeedEachWithItsOwnCaptureTime)
{
    std::vector<uint8_t> fed(kSoundBlockBytes * 8);
    // The i / 251 term breaks the 256-byte period of i * 7. Without it, blocks two apart would be
    // identical, since 2 * 9600 = 75 * 256, and a swap of the two would go unnoticed.
    for (size_t i = 0; i < fed.size(); ++i)
        fed[i] = static_cast<uint8_t>(i * 7 + i / 251);
    RkMpiTest::SoundFeed feed;
    feed.kind = RkMpiTest::SoundFeedKind::Buffer;
    feed.bytes = fed;
    ASSERT_TRUE(RkMpiTest::SetSoundFeed(AudioCaptureEngine::kBridgeCard, feed));

    auto engine = makeEngine();
    // Set before anything runs, so the very first block is caught.
    engine->HoldSound(true);
    // Started before the capture runs, so that no block of the feed is dropped.
    ASSERT_EQ(engine->StartSource(0), 0);
    ASSERT_EQ(engine->Init(), 0);
    // The sink holds the first block while the following ones wait in the queue.
    ASSERT_TRUE(WaitUntil([] { return RkMpiTest::GetCounters().aiFramesRead >= 9; }));
    engine->HoldSound(false);
    ASSERT_TRUE(engine->WaitFor([&] { return engine->blocks.size() >= 8; }));
    engine->StopSource(0);

    engine->Read([&] {
        std::vector<uint8_t> delivered;
        for (size_t i = 0; i < 8; ++i)
            delivered.insert(delivered.end(), engine->blocks[i].bytes.begin(), engine->blocks[i].bytes.end());
        EXPECT_TRUE(delivered == fed) << "blocks differ from the feed";
        // After the hold the queued blocks arrive almost together. Times taken at delivery would
        // therefore lie close to each other; steps between 50000 and 150000 show that a block kept
        // the time of its capture.
        for (size_t i = 1; i < 8; ++i) {
            const int64_t step =
                static_cast<int64_t>(engine->blocks[i].timestamp) - static_cast<int64_t>(engine->blocks[i - 1].timestamp);
            EXPECT_GT(step, 50000) << "block " << i;
            EXPECT_LT(step, 150000) << "block " << i;
        }
        return 0;
    });
}

TEST_F(SourceEngineTest, EncodedUnitsUpTo2MiBAreQueuedLargerOnesDropped)
{
    auto engine = makeEngine();
    // One byte over the limit. The units are pushed in directly, without Init or a start, so no
    // encoder output mixes with them.
    std::vector<unsigned char> unit(SourceEngine::kQueueMaxBlock + 1, 0x5a);
    engine->H264DataArrived(unit.data(), static_cast<unsigned>(unit.size()));
    EXPECT_EQ(log.messages.count("The queue of Video Data Dispatcher has no any space"), 1u);
    // An empty unit is refused with a message of its own, different from the one for a full queue.
    engine->H264DataArrived(unit.data(), 0);
    EXPECT_EQ(log.messages.count("Video Data or Size Error or Data nullptr"), 1u);
    // Exactly the limit must still fit. The same buffer is used, one byte shorter.
    engine->H264DataArrived(unit.data(), SourceEngine::kQueueMaxBlock);
    ASSERT_TRUE(engine->WaitFor([&] { return !engine->units.empty(); }));
    engine->Read([&] {
        // A single unit also shows that the two refused calls left nothing in the queue.
        ASSERT_EQ(engine->units.size(), 1u);
        EXPECT_EQ(engine->units[0].bytes.size(), static_cast<size_t>(SourceEngine::kQueueMaxBlock));
        // The last byte shows that the copy reached the end of the block.
        EXPECT_EQ(engine->units[0].bytes.back(), 0x5a);
    });
}

TEST_F(SourceEngineTest, NothingArrivesAfterCloseSourceAndRestartReopensTheThreeRoads)
{
    auto engine = makeEngine();
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_EQ(engine->StartSource(0), 0);
    // Both roads must have delivered before the close, so the later silence is the effect of
    // closing.
    ASSERT_TRUE(engine->WaitFor([&] { return !engine->units.empty() && !engine->blocks.empty(); }));

    ASSERT_EQ(engine->CloseSource(0, "test"), 0);
    EXPECT_EQ(log.messages.count("Close Source by test"), 1u);
    // The record is emptied after CloseSource has returned, so whatever appears in it afterwards
    // is a late delivery.
    engine->Clear();
    // A JPEG start marker followed by zeros. The engine is expected to pass thumbnail bytes
    // through as they are, so a real picture is not needed.
    unsigned char jpeg[16] = {0xff, 0xd8};
    engine->ThumbnailDataArrived(jpeg, sizeof(jpeg));
    letFramesPass(10);
    engine->Read([&] {
        EXPECT_TRUE(engine->units.empty());
        EXPECT_TRUE(engine->blocks.empty());
        EXPECT_TRUE(engine->thumbnails.empty());
    });
    // A second close succeeds, reports that the source is already closed and changes nothing else.
    EXPECT_EQ(engine->CloseSource(0, "again"), 0);
    EXPECT_EQ(log.messages.count("The Source is Closed"), 1u);

    // The owner reopens a closed source by restarting it.
    ASSERT_EQ(engine->Restart(), 0);
    // Restart alone is not relied on for the stream; it is started again before units and sound
    // are expected.
    ASSERT_EQ(engine->StartSource(0), 0);
    engine->ThumbnailDataArrived(jpeg, sizeof(jpeg));
    ASSERT_TRUE(engine->WaitFor(
        [&] { return !engine->units.empty() && !engine->blocks.empty() && !engine->thumbnails.empty(); }));
    engine->Read([&] {
        EXPECT_TRUE(parse(engine->units.front()).idr);
        EXPECT_EQ(engine->thumbnails[0].jpeg, std::vector<uint8_t>(jpeg, jpeg + sizeof(jpeg)));
    });
}

TEST_F(SourceEngineTest, AfterAStartOrResumeUnitsBeforeTheFirstIdrAreDropped)
{
    struct Case {
        const char* name;
        bool resume;  // start, pause and resume instead of a plain start
    };
    const Case cases[] = {{"start", false}, {"resume", true}};
    // Annex B access units whose first slice is a P slice (type 1) or an IDR slice (type 5).
    std::vector<unsigned char> slice = {0, 0, 0, 1, 0x41, 0x9a, 0x01};
    // Three NAL units in one access unit: 0x67 gives type 7 (SPS), 0x68 type 8 (PPS) and 0x65 type
    // 5 (IDR). The IDR is not the first of them, so the engine has to look past the parameter sets
    // to find it.
    std::vector<unsigned char> idr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, 0x02};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without Init the encoder adds no units of its own, so the order of input is exactly the
        // one pushed below.
        auto engine = makeEngine();
        ASSERT_EQ(engine->StartSource(0), 0);
        if (c.resume) {
            // Ends the dropping that began with the start, so what is dropped later is due to the
            // resume.
            engine->H264DataArrived(idr.data(), static_cast<unsigned>(idr.size()));
            ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() == 1; }));
            ASSERT_EQ(engine->PauseSource(0), 0);
            ASSERT_EQ(engine->ResumeSource(0), 0);
        }
        const size_t before = unitCount(*engine);
        // Three units go in and two must come out: the first slice has no IDR before it since the
        // start or resume, while the second follows one.
        engine->H264DataArrived(slice.data(), static_cast<unsigned>(slice.size()));
        engine->H264DataArrived(idr.data(), static_cast<unsigned>(idr.size()));
        engine->H264DataArrived(slice.data(), static_cast<unsigned>(slice.size()));
        ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() >= before + 2; }));
        // Leaves time for a surplus unit to arrive, which the wait for two would not notice.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine->Read([&] {
            ASSERT_EQ(engine->units.size(), before + 2);
            EXPECT_EQ(engine->units[before].bytes, idr);
            EXPECT_EQ(engine->units[before + 1].bytes, slice);
        });
    }
}

TEST_F(SourceEngineTest, UninitWaitsForTheRunningDeliveryAndNoneStartsAfterIt)
{
    auto engine = makeEngine();
    engine->HoldSound(true);
    ASSERT_EQ(engine->StartSource(0), 0);
    ASSERT_EQ(engine->Init(), 0);
    // The sound thread is now inside the callback and stays there until the hold ends.
    ASSERT_TRUE(engine->WaitFor([&] { return engine->soundCallsEntered == 1; }));
    // Runs on another thread because Uninit is expected to block, and this thread has to release
    // the hold.
    auto uninit = std::async(std::launch::async, [&] { return engine->Uninit(); });
    // The log line shows that Uninit has begun, so the timeout below measures its waiting and not
    // a late thread start.
    ASSERT_TRUE(log.messages.waitFor("Uninit"));
    EXPECT_EQ(uninit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "Uninit returned while the owner's code still ran";
    engine->HoldSound(false);
    EXPECT_EQ(uninit.get(), 0);
    const size_t units = unitCount(*engine);
    unsigned char byte = 1;
    // The three inputs are called after shutdown; they must neither deliver nor crash.
    engine->H264DataArrived(&byte, 1);
    engine->PCMDataArrived(&byte, 1);
    engine->ThumbnailDataArrived(&byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine->Read([&] {
        EXPECT_EQ(engine->units.size(), units);
        // The held block is the one delivery that was completed. Blocks queued behind it were
        // discarded with the shutdown.
        EXPECT_EQ(engine->blocks.size(), 1u);
        EXPECT_TRUE(engine->thumbnails.empty());
        EXPECT_EQ(engine->soundCallsEntered, 1);
    });
}

// Replaces the script of the base fixture, which would deliver pictures from the first frame on.
class SourceEngineCaptureRestart : public SourceEngineTest {
protected:
    void SetUp() override
    {
        SourceEngineTest::SetUp();
        // No picture for the first second: the capture decides it is not capturable.
        RkMpiTest::VideoScript script;
        script.framesPerSecond = 60;
        script.noSignal = {{0, 60}};
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    }
};

TEST_F(SourceEngineCaptureRestart, FramesAfterNoSignalRestartTheCaptureOnce)
{
    auto engine = makeEngine();
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_EQ(engine->StartSource(0), 0);
    // The restart is started by the engine itself once pictures return; the test makes no call for
    // it.
    ASSERT_TRUE(log.messages.waitFor("Restart Successfully"));
    // Units arriving after the restart show that the new capture is connected to the encoder
    // again.
    ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() >= 3; }));
    EXPECT_EQ(log.messages.count("The Screen Capturer Got some Error, so We want to Restart it"), 1u);
    EXPECT_EQ(log.messages.count("Restart Screen Capturer"), 1u);
    engine->Uninit();
    // One enabling for the first start and one for the restart. A third would mean that the
    // restart repeated itself.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_EnableChn"), 2);
}

TEST_F(SourceEngineCaptureRestart, UninitDuringTheRestartLeavesNothingRunning)
{
    auto engine = makeEngine();
    ASSERT_EQ(engine->Init(), 0);
    // This line appears as the restart begins, so the Uninit that follows can overlap it.
    ASSERT_TRUE(log.messages.waitFor("Restart Screen Capturer"));
    EXPECT_EQ(engine->Uninit(), 0);
    // The counter must stand still after Uninit; a capture brought up by the restart behind its
    // back would go on counting.
    const uint64_t read = RkMpiTest::GetCounters().viFramesRead;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(RkMpiTest::GetCounters().viFramesRead, read) << "a capture still runs";
    engine.reset();
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

// A wrapped block of the given bytes, released when the test is done with it.
struct WrappedBlock {
    explicit WrappedBlock(std::vector<unsigned char>& bytes)
    {
        // The block refers to the vector's memory, so the vector must outlive it and keep its
        // size. Declaring the block after the vector ensures this, since it is destroyed first.
        MB_EXT_CONFIG_S config{};
        config.virAddr = bytes.data();
        config.size = bytes.size();
        EXPECT_EQ(RK_MPI_SYS_CreateMB(&block, &config), 0);
    }
    ~WrappedBlock() { RK_MPI_MB_ReleaseMB(block); }
    MB_BLK block = nullptr;
};

TEST_F(SourceEngineTest, TheThumbnailSlotHoldsOneWholePicture)
{
    auto engine = makeEngine();
    std::vector<unsigned char> picture(kPictureBytes);
    // The pattern makes shifted or missing rows visible, which a picture of one value would hide.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<unsigned char>(i * 31);
    WrappedBlock block(picture);
    engine->SetYUVData(block.block, kWidth, kHeight);

    unsigned char* data = nullptr;
    int size = 0;
    // A call without a place for the data or for the size is refused, even with a picture waiting.
    EXPECT_FALSE(engine->GetYUVData(&data, nullptr));
    EXPECT_FALSE(engine->GetYUVData(nullptr, &size));
    int width = 0;
    int height = 0;
    ASSERT_TRUE(engine->GetYUVData(&data, &size, &width, &height)) << "a refused call keeps the copy";
    EXPECT_EQ(std::vector<unsigned char>(data, data + size), picture);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    // GetYUVData hands the buffer over to the caller, who must free it with delete[].
    delete[] data;
    EXPECT_FALSE(engine->GetYUVData(&data, &size)) << "taken";

    // A block shorter than the picture it is said to hold is not copied.
    engine->SetYUVData(block.block, kWidth * 2, kHeight);
    engine->SetYUVData(nullptr, kWidth, kHeight);
    EXPECT_EQ(log.messages.count("Backup Failed"), 2u);
    // The failed calls must also leave the slot empty, not marked as filled.
    EXPECT_FALSE(engine->GetYUVData(&data, &size));
}

TEST_F(SourceEngineTest, UninitDoesNotWaitOutTheThumbnailThreadsSleeps)
{
    struct Case {
        const char* name;
        bool fast;  // false: the 6 s delay before the first thumbnail
    } cases[] = {{"during the start delay", false}, {"waiting for an offer without frames", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RkMpiTest::Reset();
        AudioCaptureEngine::m_iChannelNum = 0;
        RkMpiTest::VideoScript script;
        // The gap lasts for the whole run, so no frame comes along to wake a thumbnail thread that
        // waits for an offer.
        script.noSignal = {{0, -1}};
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
        TSL::test::CapturedLog lines;
        RecordingEngine engine;
        engine.SetResolution(kWidth, kHeight);
        // Without this the engine keeps its default waits, and the thread is still in its start
        // delay when Uninit is called.
        if (c.fast)
            engine.SetTiming(FastTiming());
        ASSERT_EQ(engine.Init(), 0);
        if (c.fast) {
            // Makes sure the thread has left its short start delay, so that Uninit meets it in the
            // second kind of wait.
            ASSERT_TRUE(lines.messages.waitFor("Thread Function of EncodeThumbnail is Start"));
        }
        EXPECT_EQ(engine.Uninit(), 0);
        EXPECT_EQ(lines.messages.count("Thread Function EncodeThumbnail is Stop"), 1u);
        // No start line in the slow case shows that the thread left during its delay instead of
        // sitting it out first.
        EXPECT_EQ(lines.messages.count("Thread Function of EncodeThumbnail is Start"), c.fast ? 1u : 0u);
    }
}

TEST_F(SourceEngineTest, DumpsHoldTheEncodedStreamAndTheFirstRawFrames)
{
    writeDebugConf(R"({"OutputPath":"/tmp/","EncodedScreen":{"Enable":true,"Output":"enc.h264"},)"
                   R"("RawScreen":{"Enable":true,"Output":"raw.nv12","Count":3}})");
    DebuggerSetting settings;
    ASSERT_TRUE(settings.Init());
    auto engine = makeEngine();
    // Has to come before Init, so that the first captured frames already reach the dump.
    engine->EnableDebugModeSE(&settings);
    EXPECT_EQ(log.messages.count("Debug Mode On for YUV Screen"), 1u);
    EXPECT_EQ(log.messages.count("Debug Mode On for NAL Screen"), 1u);
    ASSERT_EQ(engine->StartSource(0), 0);
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_TRUE(engine->WaitFor([&] { return engine->units.size() >= 6; }));
    engine->Uninit();

    const std::vector<uint8_t> raw = readFile("/tmp/raw.nv12");
    // More than three frames were captured for six units, so a size of 3 * 3072 = 9216 bytes shows
    // that the count limit was kept.
    ASSERT_EQ(raw.size(), 3 * kPictureBytes);
    std::vector<uint8_t> expected(kPictureBytes);
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t* frame = raw.data() + i * kPictureBytes;
        // The frame number is read from the picture itself, so the check does not assume that the
        // dump begins at frame 0 or that the numbers are consecutive.
        const int64_t stamp = RkMpiTest::ReadFrameStamp(frame, kWidth, kHeight);
        ASSERT_GE(stamp, 0);
        // Drawing the same stamp again gives the picture the capture must have seen, for a
        // comparison byte by byte.
        RkMpiTest::DrawSyntheticPicture(expected.data(), kWidth, kHeight, stamp);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame)) << "frame " << i;
    }

    const std::vector<uint8_t> encoded = readFile("/tmp/enc.h264");
    std::vector<uint8_t> delivered;
    engine->Read([&] {
        for (const auto& unit : engine->units)
            delivered.insert(delivered.end(), unit.bytes.begin(), unit.bytes.end());
        return 0;
    });
    // The dump may be longer, because units can be written to it that were not delivered before
    // Uninit. The delivered ones must be its beginning, in the same order.
    ASSERT_GE(encoded.size(), delivered.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), encoded.begin()));
}

}  // namespace

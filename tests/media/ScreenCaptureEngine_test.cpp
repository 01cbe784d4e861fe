// ScreenCaptureEngine against the stand-in: device and channel set-up, failures per step, the latch, frames in order, stop and restart.
#include "ScreenCaptureEngine.h"

#include "MediaEngineFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using TSL::test::MediaEngineFixture;

// Runs ScreenCaptureEngine against a simulated media framework whose calls can be counted,
// recorded and made to fail. The path under test is SetCapturePars, BindCallback, Init, Start,
// frames on the engine's own thread, Stop and Uninit. Tests read the set-up from recorded call
// arguments and the running state from the callback's records, which both threads reach under
// mLock. The framework's count of blocks still out must be zero at the end, which shows that the
// frames taken were given back.
constexpr int kWidth = 64;
constexpr int kHeight = 32;

class ScreenCapture : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        // The base set-up resets the simulated framework, so the video script has to be set after
        // it.
        MediaEngineFixture::SetUp();
        useFastSource();
        engine.SetCapturePars(kWidth, kHeight, 30);
    }
    // A source faster than the 33 ms pass, so that every read finds a frame unless a
    // failure is injected.
    static void useFastSource()
    {
        RkMpiTest::VideoScript script;
        // 200 frames a second is one every 5 ms, about six for each 33 ms pass.
        script.framesPerSecond = 200;
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    }
    // Records the stamp of every frame the callback gets.
    void bindRecorder()
    {
        engine.BindCallback([this](rkVIDEO_FRAME_INFO_S frame, int width, int height) {
            const auto* bytes = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
            // -2 marks a frame whose memory has no address. The order test requires stamps of at
            // least 0, so such a frame fails there and does not go unnoticed.
            const int64_t stamp = bytes ? RkMpiTest::ReadFrameStamp(bytes, width, height) : -2;
            std::lock_guard<std::mutex> lock(mLock);
            // Counts calls made after the test has set stopped, which it does once Stop has
            // returned.
            if (stopped)
                ++afterStop;
            stamps.push_back(stamp);
            sizes.emplace_back(width, height);
        });
    }
    size_t frames()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return stamps.size();
    }

    // Members declared below the engine are destroyed before it, and the recorder uses them. A
    // test that binds the recorder therefore stops the engine within its body.
    ScreenCaptureEngine engine;
    std::mutex mLock;
    std::vector<int64_t> stamps;
    std::vector<std::pair<int, int>> sizes;
    bool stopped = false;
    int afterStop = 0;
};

TEST_F(ScreenCapture, FreshDeviceIsConfiguredEnabledAndBoundToPipe3)
{
    ASSERT_TRUE(engine.Init());
    EXPECT_TRUE(engine.IsInitial());
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_SetDevAttr"), 1);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_EnableDev"), 1);
    VI_DEV_BIND_PIPE_S bind{};
    // LastRecord fills in the argument of the latest such call, so these checks see what the
    // engine really passed on.
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VI_SetDevBindPipe", &bind));
    EXPECT_EQ(bind.pipeCount, 3u);
    EXPECT_EQ(bind.pipeIds[0], 3);
    for (int i = 1; i < VI_MAX_BIND_PIPE; ++i)
        EXPECT_EQ(bind.pipeIds[i], 0);

    VI_CHN_ATTR_S channel{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VI_SetChnAttr", &channel));
    EXPECT_EQ(channel.width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(channel.height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(channel.pixelFormat, RK_FMT_YUV420SP);
    EXPECT_EQ(channel.compressMode, RK_COMPRESS_MODE_NONE);
    EXPECT_EQ(channel.depth, 2u);
    EXPECT_EQ(channel.ispOpt.bufCount, 2u);
    EXPECT_EQ(channel.ispOpt.memoryType, VI_V4L2_MEMORY_TYPE_MMAP);
    EXPECT_STREQ(channel.ispOpt.entityName, "/dev/video0");
    EXPECT_TRUE(channel.ispOpt.noUseLibV4l2);
    EXPECT_FALSE(channel.mirror);
    EXPECT_FALSE(channel.flip);
    EXPECT_EQ(channel.frameRate.srcFrameRate, 0);
    EXPECT_EQ(channel.frameRate.dstFrameRate, 0);
}

TEST_F(ScreenCapture, ConfiguredAndEnabledDeviceIsLeftAsItIs)
{
    VI_DEV_ATTR_S attributes{};
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    // Brings device 3 into the configured and enabled state by direct calls before the engine
    // looks at it. The counts of 1 below therefore mean that the engine added none, and the bind
    // count of 0 shows that the binding step belongs to enabling the device.
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(3, &attributes), 0);
    ASSERT_EQ(RK_MPI_VI_EnableDev(3), 0);
    ASSERT_TRUE(engine.Init());
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_SetDevAttr"), 1);  // the test's own
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_EnableDev"), 1);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VI_SetDevBindPipe"), 0);
    EXPECT_EQ(log.messages.count("RK_MPI_VI_SetDevAttr already with Dev Id 3"), 1u);
    EXPECT_EQ(log.messages.count("RK_MPI_VI_GetDevIsEnable Already with Dev Id 3"), 1u);
}

TEST_F(ScreenCapture, EachFailingStepGivesItsResultAndLine)
{
    // The table separates two kinds of failure. The three device steps log their line and skip the
    // rest of the device set-up, yet Init goes on and gives true. A failure of the system start or
    // of the two channel steps gives false. The last code is one the engine has no text for, so it
    // must print the general one.
    const std::vector<TSL::test::FailingStep> steps = {
        {"RK_MPI_SYS_Init", RK_ERR_SYS_NOTREADY, false, "Fail to RK_MPI_SYS_Init because System attributes not configured",
         "RK_MPI_VI_SetChnAttr"},
        {"RK_MPI_VI_SetDevAttr", RK_ERR_VI_ILLEGAL_PARAM, true,
         "RK_MPI_VI_SetDevAttr Failed! Ret = 0xA0088003 with Dev Id 3 because Illegal parameter", "RK_MPI_VI_EnableDev"},
        {"RK_MPI_VI_EnableDev", RK_ERR_VI_BUSY, true, "RK_MPI_VI_EnableDev Failed! Ret = 0xA0088012 with Dev Id 3 because VI busy",
         "RK_MPI_VI_SetDevBindPipe"},
        {"RK_MPI_VI_SetDevBindPipe", RK_ERR_VI_INVALID_PIPEID, true,
         "RK_MPI_VI_SetDevBindPipe Failed! Ret = 0xA008800A with Dev Id 3 because Invalid pipe ID", nullptr},
        {"RK_MPI_VI_SetChnAttr", RK_ERR_VI_NOMEM, false, "RK_MPI_VI_SetChnAttr Failed! Ret = 0xA008800C because Out of memory",
         "RK_MPI_VI_EnableChn"},
        {"RK_MPI_VI_EnableChn", static_cast<int32_t>(0xA0080001), false,
         "RK_MPI_VI_EnableChn Failed! Ret = 0xA0080001 because Unknown VI error", nullptr},
    };
    TSL::test::ExpectEachFailingStep(
        steps, [] { return std::make_unique<ScreenCaptureEngine>(); },
        [](const TSL::test::FailingStep& step) {
            if (step.notCalled) {
                EXPECT_EQ(RkMpiTest::CallCount(step.notCalled), 0);
            }
            // The engine is still alive here, so the single exit call after a failed system start
            // comes from Init itself and not from the destructor.
            EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_SYS_Exit"), std::string(step.call) == "RK_MPI_SYS_Init" ? 1 : 0);
        });
}

TEST_F(ScreenCapture, ParametersAreCheckedBeforeTheyAreKept)
{
    // A width of 0 is turned down as a whole, so the height of 1080 is not kept either, although
    // the second line still logs the values asked for.
    engine.SetCapturePars(0, 1080, 30);
    EXPECT_EQ(log.messages.count("The Capture Parameter is not Invalid"), 1u);
    EXPECT_EQ(log.messages.count("Set Capture Parameter: Width 0 Height 1080 FPS 30"), 1u);
    ASSERT_TRUE(engine.Init());
    VI_CHN_ATTR_S channel{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VI_SetChnAttr", &channel));
    EXPECT_EQ(channel.width, static_cast<uint32_t>(kWidth));  // the previous values stand

    ScreenCaptureEngine unset;
    // Unlike SetCapturePars, SetResolution lets the zero reach the engine, and it is Init that
    // refuses it.
    unset.SetResolution(0, 1080);
    EXPECT_FALSE(unset.Init());
    EXPECT_EQ(log.messages.count("Resolution or FramePerSecond is not initial"), 1u);
}

TEST_F(ScreenCapture, FramesArriveInOrderWithTheSetSizeAndNoneAfterStop)
{
    bindRecorder();
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return frames() >= 5; }));
    EXPECT_TRUE(engine.IsThreadLive());
    EXPECT_TRUE(engine.IsCapturabled());
    ASSERT_TRUE(engine.Stop());
    {
        // Set only after Stop has returned, so a callback that sees it is one that Stop should
        // have waited for.
        std::lock_guard<std::mutex> lock(mLock);
        stopped = true;
    }
    EXPECT_FALSE(engine.IsThreadLive());
    // Taken between Stop and Uninit and compared afterwards, which shows that Uninit delivers no
    // further frame.
    const size_t atStop = frames();
    engine.Uninit();
    std::lock_guard<std::mutex> lock(mLock);
    EXPECT_EQ(afterStop, 0);
    EXPECT_EQ(stamps.size(), atStop);
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_GE(stamps[i], 0) << i;
        if (i > 0) {
            // Stamps must rise but may skip values, because the source makes more frames than the
            // engine reads.
            EXPECT_GT(stamps[i], stamps[i - 1]) << i;
        }
        EXPECT_EQ(sizes[i], std::make_pair(kWidth, kHeight));
    }
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
    EXPECT_EQ(log.messages.count("The thread function of ScreenCapture is Start"), 1u);
    EXPECT_EQ(log.messages.count("DoCapture is Over"), 1u);
}

// The latch is decided by the eleventh failed read before any frame, or by the first frame.
TEST_F(ScreenCapture, LatchIsDecidedOnceByTheFirstFrameOrTheEleventhFailure)
{
    struct Case {
        int failuresFirst;
        // Ten failures stay just below the limit, so the first frame still decides for true. With
        // eleven the latch is set to false, and the frames that follow do not change it.
        bool capturable;
    } cases[] = {{10, true}, {11, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failuresFirst);
        // Clears call counts and leftover injected failures, since the wait below counts reads
        // from zero for each case.
        RkMpiTest::Reset();
        useFastSource();
        TSL::test::CapturedLog lines;
        ScreenCaptureEngine fresh;
        fresh.SetCapturePars(kWidth, kHeight, 30);
        std::atomic<int> got{0};
        fresh.BindCallback([&](rkVIDEO_FRAME_INFO_S, int, int) { got.fetch_add(1); });
        ASSERT_TRUE(fresh.Init());
        // Injected after Init and before Start, so the failures meet the thread's very first
        // reads.
        if (c.failuresFirst > 0)
            RkMpiTest::FailNext("RK_MPI_VI_GetChnFrame", RK_ERR_VI_BUF_EMPTY, c.failuresFirst);
        ASSERT_TRUE(fresh.Start());
        // Frames have arrived by now, so the latch is decided before the second run of failures
        // begins.
        ASSERT_TRUE(WaitUntil([&] { return got.load() >= 3; }));
        // Later failures change nothing.
        RkMpiTest::FailNext("RK_MPI_VI_GetChnFrame", RK_ERR_VI_BUF_EMPTY, 12);
        // More than twenty reads beyond the first failures leave room for three good ones and the
        // twelve failing ones, 3 + 12 = 15.
        ASSERT_TRUE(WaitUntil([&] { return RkMpiTest::CallCount("RK_MPI_VI_GetChnFrame") > c.failuresFirst + 20; }));
        fresh.Stop();
        EXPECT_EQ(fresh.IsCapturabled(), c.capturable);
        EXPECT_EQ(lines.messages.count("Restart Ready"), c.capturable ? 0u : 1u);
        // A run of failures is one line (a count follows at most every ten seconds).
        EXPECT_LE(lines.messages.count("Fail to Get Frame 0xA008800E with Pip Id 3 Channel Id 0 because Buffer empty"), 2u);
        EXPECT_GE(lines.messages.count("Fail to Get Frame 0xA008800E with Pip Id 3 Channel Id 0 because Buffer empty"), 1u);
    }
}

TEST_F(ScreenCapture, StopWithoutStartReturnsAtOnce)
{
    EXPECT_TRUE(engine.Stop());
    // Stop logs its closing line even without a thread. "DoCapture is Over" belongs to the capture
    // thread and must be missing.
    EXPECT_EQ(log.messages.lines().back(), "Stop Screen Capture over");
    EXPECT_EQ(log.messages.count("DoCapture is Over"), 0u);
}

TEST_F(ScreenCapture, WithoutCallbackFramesAreReleasedAndTheLatchWaits)
{
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    // Waits for the second such line, so at least two frames were read with no callback bound.
    // They must not decide the latch, which turns true only after the recorder is bound.
    ASSERT_TRUE(log.messages.waitFor("VideoDataArrived is nullptr", 2));
    EXPECT_FALSE(engine.IsCapturabled());
    bindRecorder();  // bound while the thread runs
    ASSERT_TRUE(WaitUntil([&] { return frames() >= 2; }));
    EXPECT_TRUE(engine.IsCapturabled());
    engine.Stop();
    engine.Uninit();
    // Covers the frames read before the binding too: they reached no callback but still had to be
    // given back.
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

// The source engine's capture restart: Stop, Uninit, Init, Start on the same object.
TEST_F(ScreenCapture, RestartsAfterStopAndUninit)
{
    bindRecorder();
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return frames() >= 2; }));
    engine.Stop();
    engine.Uninit();
    // Uninit has to clear the initial state, so that the next Init sets the device and channel up
    // again.
    EXPECT_FALSE(engine.IsInitial());
    // The recorder keeps its stamps across the restart, so new frames are counted from this value.
    const size_t before = frames();
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return frames() >= before + 2; }));
    engine.Stop();
    engine.Uninit();
    EXPECT_EQ(log.messages.count("The thread function of ScreenCapture is Start"), 2u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(ScreenCapture, DestroyingARunningEngineStopsAndUninitialises)
{
    // Held by pointer so that the test chooses the moment of destruction, while the capture thread
    // is still running.
    auto running = std::make_unique<ScreenCaptureEngine>();
    running->SetCapturePars(kWidth, kHeight, 30);
    std::atomic<int> got{0};
    running->BindCallback([&](rkVIDEO_FRAME_INFO_S, int, int) { got.fetch_add(1); });
    ASSERT_TRUE(running->Init());
    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(WaitUntil([&] { return got.load() >= 1; }));
    running.reset();
    // The destructor alone must do both steps, and each line may appear only once.
    EXPECT_EQ(log.messages.count("Stop Screen Capture over"), 1u);
    EXPECT_EQ(log.messages.count("Uninit Over"), 1u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

}  // namespace

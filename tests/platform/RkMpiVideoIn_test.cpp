// The stand-in's video input: call sequences and codes, the producer ring, scripts, frame sizes and file sources.
#include <future>

#include "RkMpiTestTools.h"
#include "TempDir.h"

namespace {

using RkMpiTestTools::EnableVideoInput;
using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::StandinTest;

using RkMpiVideoIn = StandinTest;

// Reads one frame (waiting up to the hang guard), copies its bytes, releases it.
struct ReadFrame {
    // Holds zero until a read sets it. A failed read leaves bytes empty, so check result before
    // using the rest.
    int32_t result = 0;
    VIDEO_FRAME_INFO_S info{};
    // A copy taken while the frame was held, so it stays usable after the layer has its block
    // back.
    std::vector<uint8_t> bytes;
};
// The timeout goes to the layer unchanged: 0 polls, -1 waits without limit. A failing code is
// handed back for the test to judge. After success, info still carries size, timeRef and pts, but
// its block has been released and must not be touched.
ReadFrame Read(int32_t timeoutMs = kHangGuardMs) {
    ReadFrame r;
    r.result = RK_MPI_VI_GetChnFrame(0, 0, &r.info, timeoutMs);
    if (r.result == RK_SUCCESS) {
        // The copy has to come before the release, since the block belongs to the layer again
        // afterwards.
        auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(r.info.mbBlk));
        r.bytes.assign(p, p + RK_MPI_MB_GetSize(r.info.mbBlk));
        // EXPECT rather than ASSERT: gtest's fatal assertions need a void function, and this one
        // returns a value.
        EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 0, &r.info), RK_SUCCESS);
    }
    return r;
}

// Walks device 3 through its states: no attributes, configured, enabled, disabled. The same calls
// are repeated in different states, so the order of the lines is what is being tested.
TEST_F(RkMpiVideoIn, DeviceSetUpAnswersAsTheCaptureEngineExpects) {
    VI_DEV_ATTR_S attr{};
    EXPECT_EQ(RK_MPI_VI_GetDevAttr(3, &attr), RK_ERR_VI_NOT_CONFIG);
    EXPECT_EQ(RK_MPI_VI_EnableDev(3), RK_ERR_VI_NOT_CONFIG);
    EXPECT_EQ(RK_MPI_VI_SetDevAttr(3, &attr), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_GetDevAttr(3, &attr), RK_SUCCESS);
    // Checks just that the answer is not success, so the exact code for a configured but disabled
    // device stays open.
    EXPECT_NE(RK_MPI_VI_GetDevIsEnable(3), RK_SUCCESS);
    VI_DEV_BIND_PIPE_S bind{};
    bind.pipeCount = 1;
    bind.pipeIds[0] = 3;
    // Attributes alone do not allow a bind. The same call succeeds further down, once the device
    // is enabled.
    EXPECT_EQ(RK_MPI_VI_SetDevBindPipe(3, &bind), RK_ERR_VI_DEV_UNEXIST);
    EXPECT_EQ(RK_MPI_VI_EnableDev(3), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_GetDevIsEnable(3), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_EnableDev(3), RK_ERR_VI_DEV_EXIST);
    EXPECT_EQ(RK_MPI_VI_SetDevBindPipe(3, &bind), RK_SUCCESS);
    // Reads back the record of the latest bind call, which shows that the pipe number reached the
    // layer.
    VI_DEV_BIND_PIPE_S seen{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VI_SetDevBindPipe", &seen));
    EXPECT_EQ(seen.pipeIds[0], 3);
    EXPECT_EQ(RK_MPI_VI_DisableDev(3), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_DisableDev(3), RK_ERR_VI_DEV_UNEXIST);  // harmless
    // The attributes outlive the device's enabling, as a restart expects.
    EXPECT_EQ(RK_MPI_VI_GetDevAttr(3, &attr), RK_SUCCESS);
    // Disabling clears the enabled state but keeps the attributes, so a restart could go straight
    // to EnableDev.
    EXPECT_NE(RK_MPI_VI_GetDevIsEnable(3), RK_SUCCESS);
}

// The calls run while the table is being built, from top to bottom, and the loop compares stored
// results. Two rows break two rules at once and so fix the order of checks: a bad device number is
// reported before a null record, and a null record before a disabled channel.
TEST_F(RkMpiVideoIn, RefusedArgumentsHaveTheirCodes) {
    VI_CHN_ATTR_S good{};
    good.width = 320;
    good.height = 180;
    VI_CHN_ATTR_S odd = good;
    // NV12 shares one chroma pair between two neighbouring pixels in a row, so an odd width such
    // as 321 cannot be laid out.
    odd.width = 321;
    VI_CHN_ATTR_S rgb = good;
    rgb.pixelFormat = 5;
    VIDEO_FRAME_INFO_S frame{};
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"device out of range", RK_MPI_VI_GetDevAttr(VI_MAX_DEV_NUM, nullptr), RK_ERR_VI_INVALID_DEVID},
        {"no record", RK_MPI_VI_SetDevAttr(0, nullptr), RK_ERR_VI_NULL_PTR},
        {"pipe out of range", RK_MPI_VI_SetChnAttr(-1, 0, &good), RK_ERR_VI_INVALID_PIPEID},
        {"channel out of range", RK_MPI_VI_SetChnAttr(0, VI_MAX_CHN_NUM, &good), RK_ERR_VI_INVALID_CHNID},
        {"odd width", RK_MPI_VI_SetChnAttr(0, 0, &odd), RK_ERR_VI_ILLEGAL_PARAM},
        {"not NV12", RK_MPI_VI_SetChnAttr(0, 0, &rgb), RK_ERR_VI_NOT_SUPPORT},
        {"enable unconfigured", RK_MPI_VI_EnableChn(0, 1), RK_ERR_VI_NOT_CONFIG},
        {"read a disabled channel", RK_MPI_VI_GetChnFrame(0, 1, &frame, 33), RK_ERR_VI_UNEXIST},
        {"read without a record", RK_MPI_VI_GetChnFrame(0, 1, nullptr, 33), RK_ERR_VI_NULL_PTR},
        {"disable a disabled channel", RK_MPI_VI_DisableChn(0, 1), RK_ERR_VI_UNEXIST},
        {"release an unknown frame", RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), RK_ERR_VI_ILLEGAL_PARAM},
    };
    // A failing row is named by c.name and does not stop the later ones.
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST_F(RkMpiVideoIn, FramesComeInOrderWithExactSizeAndPts) {
    RkMpiTest::VideoScript script;
    // At 200 frames a second the 20 reads need about a tenth of a second.
    script.framesPerSecond = 200;
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    // 1280x720 pictures hold exactly 1,382,400 bytes: a reader assuming 1080p overruns them.
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(1280, 720));
    // Starts below 0 so that a first stamp of 0 passes. The pts starts at 0, so the first frame's
    // pts must already be above it.
    int64_t previous = -1;
    uint64_t previousPts = 0;
    for (int i = 0; i < 20; ++i) {
        ReadFrame r = Read();
        ASSERT_EQ(r.result, RK_SUCCESS);
        // 1280 x 720 = 921,600 luma bytes plus half as many, 460,800, for chroma.
        ASSERT_EQ(r.bytes.size(), 1382400u);
        EXPECT_EQ(r.info.width, 1280u);
        EXPECT_EQ(r.info.height, 720u);
        EXPECT_EQ(r.info.pixelFormat, RK_FMT_YUV420SP);
        // The stamp is read out of the picture's own bytes, so comparing it with timeRef and pts
        // shows that pixels and record belong to the same frame. Stamps need only grow, not by
        // exactly 1, because the ring of two may drop frames.
        int64_t stamp = RkMpiTest::ReadFrameStamp(r.bytes.data(), 1280, 720);
        EXPECT_GT(stamp, previous);
        EXPECT_EQ(int64_t(r.info.timeRef), stamp);
        EXPECT_GT(r.info.pts, previousPts);
        EXPECT_EQ(RkMpiTest::FramePts(stamp), r.info.pts);
        previous = stamp;
        previousPts = r.info.pts;
    }
    // Read gave back every frame, so no block may still be counted as out.
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
    EXPECT_EQ(RK_MPI_VI_EnableChn(0, 0), RK_ERR_VI_EXIST);
}

TEST_F(RkMpiVideoIn, RingKeepsTheNewestTwoWhenTheReaderIsLate) {
    RkMpiTest::VideoScript script;
    // One frame every 2 ms, so a reader that holds still falls behind quickly.
    script.framesPerSecond = 500;
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16));
    // Hold one frame while the producer runs on: it must never write into a held picture.
    ReadFrame first;
    // Calls the layer directly because Read would release the frame at once, and this test needs
    // it held.
    first.result = RK_MPI_VI_GetChnFrame(0, 0, &first.info, kHangGuardMs);
    ASSERT_EQ(first.result, RK_SUCCESS);
    auto* held = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(first.info.mbBlk));
    std::vector<uint8_t> copy(held, held + RK_MPI_MB_GetSize(first.info.mbBlk));
    // Wait until the producer has dropped frames for the late reader.
    for (int i = 0; i < 1000 && RkMpiTest::GetCounters().viFramesDropped < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above also ends after 1000 rounds of 5 ms, so the count has to be checked again
    // here.
    ASSERT_GE(RkMpiTest::GetCounters().viFramesDropped, 5u);
    // Reads the held block a second time, after the drops, and compares it with the copy taken
    // before them.
    EXPECT_EQ(std::vector<uint8_t>(held, held + copy.size()), copy);
    // The two declarators run in order, so a is the older of the two frames.
    ReadFrame a = Read(), b = Read();
    ASSERT_EQ(a.result, RK_SUCCESS);
    ASSERT_EQ(b.result, RK_SUCCESS);
    int64_t sa = RkMpiTest::ReadFrameStamp(a.bytes.data(), 64, 16);
    int64_t sb = RkMpiTest::ReadFrameStamp(b.bytes.data(), 64, 16);
    // For example, if frames 1 to 5 are dropped after frame 0 was taken, the next read gives 6 or
    // later, beyond 0 + 3.
    EXPECT_GT(sa, int64_t(first.info.timeRef) + 3);  // old frames were dropped, not queued
    EXPECT_GT(sb, sa);
    EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 0, &first.info), RK_SUCCESS);
    // A frame can be released once. The second try is treated like an unknown frame.
    EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 0, &first.info), RK_ERR_VI_ILLEGAL_PARAM);
}

// Script entries are pairs of first picture and count. Pictures 0 to 2 have no signal, 3 answers
// with an error, 4 arrives, 5 and 6 have no signal, then 7 and 8 arrive. That gives the expected
// 4, 7, 8 with one error.
TEST_F(RkMpiVideoIn, TimeOutWithoutSignalAndScriptedReadErrors) {
    RkMpiTest::VideoScript script;
    script.framesPerSecond = 100;
    script.noSignal = {{0, 3}, {5, 2}};
    script.readErrors = {{3, 1}};
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16, 16));  // deep ring: a slow reader loses nothing
    std::vector<int64_t> got;
    int errors = 0;
    while (got.size() < 3) {
        ReadFrame r = Read();
        // The scripted error is counted and reading goes on. Picture 3 is used up by it and does
        // not come back on the next read.
        if (r.result == int32_t(RK_ERR_VI_NOTREADY)) {
            ++errors;
            continue;
        }
        ASSERT_EQ(r.result, RK_SUCCESS);
        got.push_back(RkMpiTest::ReadFrameStamp(r.bytes.data(), 64, 16));
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(got, (std::vector<int64_t>{4, 7, 8}));

    // No signal at all: each read times out with "buffer empty".
    RkMpiTest::Reset();
    // A count of -1 has no end, so no picture ever arrives. The script keeps its 100 frames a
    // second, so a 33 ms wait spans about three frame times.
    script.noSignal = {{0, -1}};
    script.readErrors.clear();
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Read(33).result, RK_ERR_VI_BUF_EMPTY);
    // A timeout of 0 gives the same code as an expired wait.
    EXPECT_EQ(Read(0).result, RK_ERR_VI_BUF_EMPTY);
}

TEST_F(RkMpiVideoIn, DisableWakesABlockedReaderAndAllowsANewStart) {
    RkMpiTest::VideoScript script;
    script.noSignal = {{0, -1}};
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16));
    // With -1 and no signal, neither a timeout nor a frame can end this read, which leaves the
    // disable to do it.
    auto reader = std::async(std::launch::async, [] { return Read(-1).result; });
    // The reader must be inside the call before the channel is disabled. A read that starts
    // afterwards gets the same code, and the test would pass without any wake-up.
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_VI_GetChnFrame", 1, kHangGuardMs));
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 0), RK_SUCCESS);
    // Bounded wait first, because get() alone would block for as long as the reader does.
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), RK_ERR_VI_UNEXIST);
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 0), RK_ERR_VI_UNEXIST);
    RkMpiTest::SetVideoScript(RkMpiTest::VideoScript{});
    // No new SetChnAttr is needed: the channel's attributes survive the disable.
    EXPECT_EQ(RK_MPI_VI_EnableChn(0, 0), RK_SUCCESS);
    EXPECT_EQ(Read().result, RK_SUCCESS);
}

// Disabling the channel must not take back a block that a reader still holds. The picture's stamp
// still matches its record afterwards, and the release still works on the disabled channel.
TEST_F(RkMpiVideoIn, AFrameHeldAcrossDisableStaysValidUntilReleased) {
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16));
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 0, &frame, kHangGuardMs), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 0), RK_SUCCESS);
    auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(RkMpiTest::ReadFrameStamp(p, 64, 16), int64_t(frame.timeRef));
    EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 0, &frame), RK_SUCCESS);
    // The late release is counted too, so nothing stays out.
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(RkMpiVideoIn, InjectedCodesAnswerWithoutTakingAFrame) {
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16));
    // Two calls are to fail, so the third read goes through to a real frame.
    RkMpiTest::FailNext("RK_MPI_VI_GetChnFrame", RK_ERR_VI_BUSY, 2);
    EXPECT_EQ(Read().result, RK_ERR_VI_BUSY);
    EXPECT_EQ(Read().result, RK_ERR_VI_BUSY);
    EXPECT_EQ(Read().result, RK_SUCCESS);
    // For this call the record is the timeout argument, so the variable must be an int32_t, unlike
    // the bind record read in the device test.
    int32_t timeout = 0;
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VI_GetChnFrame", &timeout));
    EXPECT_EQ(timeout, kHangGuardMs);
}

// ---- File sources, made by ffmpeg at test time ----

class RkMpiVideoFiles : public StandinTest {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
    // own. The base class resets the layer first.
    void SetUp() override {
        StandinTest::SetUp();
        if (!RkMpiTestTools::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
    }
    // Five pictures of ffmpeg's test pattern as y4m and as the raw NV12 of the same pictures.
    void MakeClips(const std::string& y4m, const std::string& nv12) {
        // Both ffmpeg runs write their messages here, and a failed assertion prints them. ASSERT
        // leaves just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        std::string log = dir.file("ffmpeg.log");
        ASSERT_EQ(RkMpiTestTools::RunWithOutput({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc=size=96x64:rate=30", "-frames:v", "5", "-pix_fmt",
                                                 "yuv420p", "-y", y4m},
                                                log),
                  0)
            << RkMpiTestTools::ReadText(log);
        // Converts the y4m file instead of drawing the pattern again. Going from yuv420p to nv12
        // merely interleaves the chroma samples, so the two files can be compared byte for byte.
        ASSERT_EQ(RkMpiTestTools::RunWithOutput({"ffmpeg", "-v", "error", "-i", y4m, "-f", "rawvideo", "-pix_fmt",
                                                 "nv12", "-y", nv12},
                                                log),
                  0)
            << RkMpiTestTools::ReadText(log);
    }
    TSL::Test::TempDir dir{"rkmpi-video"};
};

TEST_F(RkMpiVideoFiles, Nv12AndY4mFilesComeBackByteEqualAndLoop) {
    std::string y4m = dir.file("clip.y4m"), nv12 = dir.file("clip.nv12");
    ASSERT_NO_FATAL_FAILURE(MakeClips(y4m, nv12));
    std::vector<uint8_t> expected = RkMpiTestTools::ReadBytes(nv12);
    // 96 x 64 x 3 / 2 = 9,216 bytes, so five pictures make 46,080.
    const size_t picture = 96 * 64 * 3 / 2;
    // Guards the offsets below: index 4 starts at 36,864 and needs the file to reach 46,080.
    ASSERT_EQ(expected.size(), 5 * picture);

    struct Case {
        const char* name;
        RkMpiTest::VideoSource source;
        std::string path;
    } cases[] = {{"nv12", RkMpiTest::VideoSource::Nv12File, nv12}, {"y4m", RkMpiTest::VideoSource::Y4mFile, y4m}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves device and channel enabled, so the layer is reset before they
        // are set up again.
        RkMpiTest::Reset();
        RkMpiTest::VideoScript script;
        script.source = c.source;
        script.path = c.path;
        script.framesPerSecond = 100;
        ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
        ASSERT_NO_FATAL_FAILURE(EnableVideoInput(96, 64, 16));  // deep ring: nothing dropped
        // Seven reads of a five-picture file: timeRef 5 and 6 must show pictures 0 and 1 again.
        for (int i = 0; i < 7; ++i) {
            ReadFrame r = Read();
            ASSERT_EQ(r.result, RK_SUCCESS);
            size_t index = r.info.timeRef % 5;  // the file loops
            EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), expected.begin() + index * picture))
                << "picture " << r.info.timeRef;
        }
    }
}

// Files are checked when the script is set, and the picture size against the channel when the
// channel is enabled.
TEST_F(RkMpiVideoFiles, UnusableFilesAreRefused) {
    std::string y4m = dir.file("clip.y4m"), nv12 = dir.file("clip.nv12");
    ASSERT_NO_FATAL_FAILURE(MakeClips(y4m, nv12));
    RkMpiTest::VideoScript script;
    script.source = RkMpiTest::VideoSource::Y4mFile;
    script.path = dir.file("missing.y4m");
    EXPECT_FALSE(RkMpiTest::SetVideoScript(script));
    script.path = nv12;  // no y4m header
    EXPECT_FALSE(RkMpiTest::SetVideoScript(script));
    script.source = RkMpiTest::VideoSource::Nv12File;
    // 100 x 64 would take 9,600 bytes a picture, and 46,080 / 9,600 is 4.8.
    script.width = 100;  // not a whole number of pictures
    script.height = 64;
    EXPECT_FALSE(RkMpiTest::SetVideoScript(script));
    // A size that does not match the channel is refused when it is enabled.
    script.width = 96;
    // At 96 x 64 the file holds exactly five pictures, so the same script is now accepted.
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    VI_CHN_ATTR_S chn{};
    // 64 x 96 needs as many bytes as 96 x 64, so a check of the byte count alone would miss this
    // mismatch.
    chn.width = 64;
    chn.height = 96;
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 0, &chn), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_EnableChn(0, 0), RK_ERR_VI_ILLEGAL_PARAM);
}

}  // namespace

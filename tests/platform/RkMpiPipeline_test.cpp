// The stand-in under the engines' thread pattern: capture, encode and extraction threads with IDR requests, torn down in the engines' order.
#include <atomic>
#include <thread>

#include "RkMpiTestTools.h"

namespace {

using RkMpiTestTools::EnableVideoInput;
using RkMpiTestTools::EncoderAttr;
using RkMpiTestTools::StandinTest;

using RkMpiPipeline = StandinTest;

// Three threads share the stop flag. The capture thread copies input frames into pool blocks and
// sends them, the extraction thread parses the encoded units, and the test's own thread asks for
// IDRs until enough units came.
TEST_F(RkMpiPipeline, CaptureEncodeExtractThenTearDownLeavesNothingOut) {
    constexpr uint32_t kWidth = 320, kHeight = 180;
    constexpr int kUnits = 60;
    RkMpiTest::VideoScript script;
    script.framesPerSecond = 240;
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(kWidth, kHeight));
    VENC_CHN_ATTR_S attr = EncoderAttr(kWidth, kHeight, H264E_PROFILE_HIGH, 60, 18000000);
    ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_SUCCESS);
    VENC_RECV_PIC_PARAM_S recv{-1};
    ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), RK_SUCCESS);
    MB_POOL_CONFIG_S config{};
    config.blockSize = 1920 * 1080 * 3 / 2;  // the engine's pool follows 1080p whatever the size
    config.blockCount = 2;
    MB_POOL pool = RK_MPI_MB_CreatePool(&config);
    ASSERT_GT(pool, 0);

    std::atomic<bool> run{true};
    std::thread capture([&] {
        while (run) {
            VIDEO_FRAME_INFO_S frame{};
            // The wait is bounded because the input is disabled only after this thread is joined;
            // a read without a limit could keep it from seeing run go false.
            if (RK_MPI_VI_GetChnFrame(0, 0, &frame, 33) != RK_SUCCESS)
                continue;
            MB_BLK blk = RK_MPI_MB_GetMB(pool, config.blockSize, true);
            if (blk) {
                // The length comes from the source block and must not exceed the pool's block
                // size: at 3/2 bytes a pixel, 320 by 180 needs 86,400 bytes of 3,110,400.
                memcpy(RK_MPI_MB_Handle2VirAddr(blk), RK_MPI_MB_Handle2VirAddr(frame.mbBlk),
                       RK_MPI_MB_GetSize(frame.mbBlk));
                VIDEO_FRAME_INFO_S send{};
                send.mbBlk = blk;
                send.width = send.virWidth = kWidth;
                send.height = send.virHeight = kHeight;
                RK_MPI_SYS_MmzFlushCache(blk, false);
                RK_MPI_VENC_SendFrame(0, &send, -1);
                // Released whatever the send returned, so a refused frame does not drain the
                // two-block pool.
                RK_MPI_MB_ReleaseMB(blk);
            }
            RK_MPI_VI_ReleaseChnFrame(0, 0, &frame);
        }
    });
    std::atomic<int> units{0};
    std::vector<int64_t> stamps;  // extraction thread only, read after its join
    std::thread extraction([&] {
        while (run) {
            VENC_PACK_S pack{};
            VENC_STREAM_S stream{&pack, 1, 0};
            if (RK_MPI_VENC_GetStream(0, &stream, 33) != RK_SUCCESS)
                continue;
            RkMpiTest::FakeUnit unit;
            // Parsed before the release, since the unit's bytes belong to the stream until then.
            if (RkMpiTest::ParseFakeUnit(static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk)), pack.len, &unit))
                stamps.push_back(unit.frameStamp);
            RK_MPI_VENC_ReleaseStream(0, &stream);
            ++units;
        }
    });
    // Gives up after 2,000 waits of 5 ms, about 10 s. An IDR is requested on each tenth pass,
    // roughly every 50 ms.
    for (int i = 0; i < 2000 && units < kUnits; ++i) {
        if (i % 10 == 0)
            RK_MPI_VENC_RequestIDR(0, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(units.load(), kUnits);

    // The engines' order: stop the capture, disable the input, stop and join the
    // extraction, destroy the channel and the pool.
    run = false;
    // Joined before the input goes down, so no frame is still held when the channel is disabled.
    capture.join();
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VI_DisableDev(0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_StopRecvFrame(0), RK_SUCCESS);
    extraction.join();
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_MB_DestroyPool(pool), RK_SUCCESS);

    // Stamps must strictly rise: 3 then 5 passes, as frames may be dropped, but a repeat or a step
    // back fails.
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]) << "unit " << i;
    RkMpiTest::Counters counters = RkMpiTest::GetCounters();
    EXPECT_EQ(counters.blocksOut, 0);
    EXPECT_EQ(counters.poolBlocksOut, 0);
    EXPECT_EQ(counters.badReleases, 0u);
    EXPECT_GE(counters.vencIdrs, 2u);
}

}  // namespace

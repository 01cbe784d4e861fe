// H264Encoder against the stand-in's fake encoder: channel records, Init and Encode failures, pool blocks, key frames, extraction.
#include "H264Encoder.h"

#include "MediaEngineFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

using TSL::test::MediaEngineFixture;

constexpr unsigned kWidth = 64;
constexpr unsigned kHeight = 32;
// 64 * 32 = 2048 luma bytes plus 1024 chroma bytes give 3072, the target size the refusal test
// expects in the log.
constexpr size_t kPictureBytes = kWidth * kHeight * 3 / 2;

// NV12 pictures in a pool of the test's own, as the capture's frames would be.
class PictureSource {
public:
    // The block size is free of the picture size so that a test can offer a block too big for the
    // encoder. A failed pool creation is not reported here; valid() tells.
    explicit PictureSource(uint64_t blockBytes, uint32_t blocks = 4) : mBlockBytes(blockBytes)
    {
        MB_POOL_CONFIG_S config{};
        config.blockSize = blockBytes;
        config.blockCount = blocks;
        config.preAllocate = true;
        mPool = RK_MPI_MB_CreatePool(&config);
    }
    // This runs at the end of a test body, often while the fixture's encoder is still initialised,
    // so each frame must have been released by then.
    ~PictureSource() { RK_MPI_MB_DestroyPool(mPool); }

    // A frame whose bytes are a pattern of seed; release with Release.
    rkVIDEO_FRAME_INFO_S Take(uint8_t seed, std::vector<uint8_t>* copy = nullptr)
    {
        rkVIDEO_FRAME_INFO_S frame{};
        // false asks for a block without waiting. If none comes, the null address check below
        // leaves the pattern and the copy out.
        frame.mbBlk = RK_MPI_MB_GetMB(mPool, mBlockBytes, false);
        auto* bytes = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
        // The values wrap at 256: seed 1 gives 1, 8, 15 and so on. Another seed shifts each byte,
        // so pictures can be told apart by checksum.
        for (uint64_t i = 0; bytes && i < mBlockBytes; ++i)
            bytes[i] = static_cast<uint8_t>(seed + i * 7);
        // The copy is made before the frame leaves this method, so the test keeps the expected
        // bytes after the block has been released and reused.
        if (copy && bytes)
            copy->assign(bytes, bytes + mBlockBytes);
        // The frame states the normal picture size even when the block is larger; in the refusal
        // test only the block size is out of line.
        frame.width = kWidth;
        frame.height = kHeight;
        return frame;
    }
    static void Release(const rkVIDEO_FRAME_INFO_S& frame) { RK_MPI_MB_ReleaseMB(frame.mbBlk); }
    bool valid() const { return mPool != MB_INVALID_POOLID; }

private:
    uint64_t mBlockBytes;
    MB_POOL mPool = MB_INVALID_POOLID;
};

class Encoder : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        encoder.SetEncodePars(kWidth, kHeight, 30);
        // The bytes are copied into units during the call, so the tests never depend on how long
        // the encoder's buffer lives.
        encoder.BindCallback([this](unsigned char* data, unsigned int size) {
            std::lock_guard<std::mutex> lock(mLock);
            units.emplace_back(data, data + size);
        });
    }
    size_t unitCount()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return units.size();
    }
    // Wait until unitCount() exceeds i before calling, since at() throws for a unit not yet
    // delivered. The check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    RkMpiTest::FakeUnit unit(size_t i)
    {
        std::lock_guard<std::mutex> lock(mLock);
        RkMpiTest::FakeUnit parsed;
        EXPECT_TRUE(RkMpiTest::ParseFakeUnit(units.at(i).data(), units.at(i).size(), &parsed)) << i;
        return parsed;
    }
    // The frame is released as soon as Encode returns, whether it succeeded or not. This relies on
    // Encode having taken its own copy of the picture, which the checksum test confirms.
    bool encodeOne(PictureSource& source, uint8_t seed, std::vector<uint8_t>* copy = nullptr)
    {
        const rkVIDEO_FRAME_INFO_S frame = source.Take(seed, copy);
        const bool ok = encoder.Encode(frame, kWidth, kHeight);
        PictureSource::Release(frame);
        return ok;
    }

    H264Encoder encoder;
    // Guards units, which the callback fills while the test's thread counts and reads them.
    std::mutex mLock;
    std::vector<std::vector<uint8_t>> units;
};

// The cases separate the two influences: at 1920x1080 only the profile changes with the rate, and
// at 30 frames a second only the bit rate changes with the size.
TEST_F(Encoder, ChannelRecordFollowsTheFrameRateAndSize)
{
    struct Case {
        unsigned width, height, fps;
        uint32_t profile;
        uint32_t bitRate;
    } cases[] = {
        {1920, 1080, 25, H264E_PROFILE_HIGH, 8000000},
        {1920, 1080, 30, H264E_PROFILE_MAIN, 8000000},
        {1920, 1080, 60, H264E_PROFILE_HIGH, 8000000},
        {1280, 720, 30, H264E_PROFILE_MAIN, 4000000},
        {3840, 2160, 30, H264E_PROFILE_MAIN, 20000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        RkMpiTest::Reset();
        // Each case needs an encoder of its own, because a second Init on one that is already set
        // up is refused.
        H264Encoder fresh;
        fresh.SetEncodePars(c.width, c.height, c.fps);
        ASSERT_TRUE(fresh.Init());
        VENC_CHN_ATTR_S attributes{};
        // This must be an ASSERT: an unfilled record is all zeros and would satisfy the checks
        // below that expect 0.
        ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VENC_CreateChn", &attributes));
        EXPECT_EQ(attributes.encAttr.codecType, RK_VIDEO_ID_AVC);
        EXPECT_EQ(attributes.encAttr.profile, c.profile);
        EXPECT_EQ(attributes.encAttr.picWidth, c.width);
        EXPECT_EQ(attributes.encAttr.picHeight, c.height);
        EXPECT_EQ(attributes.encAttr.virWidth, c.width);
        EXPECT_EQ(attributes.encAttr.virHeight, c.height);
        // The stream buffer count, level and rate control settings stay the same over all cases,
        // even at 3840x2160; only the bit rate follows the table.
        EXPECT_EQ(attributes.encAttr.streamBufCount, 10u);
        EXPECT_EQ(attributes.encAttr.h264.level, 4u);
        EXPECT_EQ(attributes.encAttr.pixelFormat, 0);
        EXPECT_EQ(attributes.encAttr.bufSize, 0u);
        EXPECT_EQ(attributes.encAttr.maxPicSize, 0u);
        EXPECT_EQ(attributes.rcAttr.rcMode, VENC_RC_MODE_H264CBR);
        EXPECT_EQ(attributes.rcAttr.h264Cbr.gop, 2048u);
        // Capture delivers at most about 30 pictures a second, so rate control runs at 30.
        EXPECT_EQ(attributes.rcAttr.h264Cbr.srcFrameRateNum, 30u);
        EXPECT_EQ(attributes.rcAttr.h264Cbr.srcFrameRateDen, 1u);
        EXPECT_EQ(attributes.rcAttr.h264Cbr.dstFrameRateNum, 30u);
        EXPECT_EQ(attributes.rcAttr.h264Cbr.dstFrameRateDen, 1u);
        EXPECT_EQ(attributes.rcAttr.h264Cbr.bitRate, c.bitRate);
        EXPECT_EQ(attributes.gopAttr.gopMode, 0);
        VENC_RECV_PIC_PARAM_S receive{};
        ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VENC_StartRecvFrame", &receive));
        EXPECT_EQ(receive.recvPicNum, -1);
        fresh.Uninit();
    }
}

// The single RK_MPI_VENC_CreateChn call shows that the second Init is refused before it reaches
// channel creation, and IsInitial that the refusal does not tear down the first channel.
TEST_F(Encoder, SecondInitFailsAndTheFirstChannelStays)
{
    ASSERT_TRUE(encoder.Init());
    EXPECT_FALSE(encoder.Init());
    EXPECT_EQ(log.messages.count("The H.264 parameters have been configured"), 1u);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VENC_CreateChn"), 1);
    EXPECT_TRUE(encoder.IsInitial());
}

TEST_F(Encoder, InitFailuresGiveTheirLines)
{
    struct Case {
        const char* call;
        int32_t code;
        const char* line;
    } cases[] = {
        {"RK_MPI_SYS_Init", RK_ERR_SYS_NOMEM, "Fail to RK_MPI_SYS_Init because Memory allocation failed"},
        {"RK_MPI_VENC_CreateChn", RK_ERR_VENC_EXIST, "RK_MPI_VENC_CreateChn Failed! ret=0xa0048004 because The Device is already exists"},
        {"RK_MPI_VENC_StartRecvFrame", RK_ERR_VENC_NOT_PERM,
         "RK_MPI_VENC_StartRecvFrame Failed! ret=0xA0048009 because No permission"},
        {"RK_MPI_MB_CreatePool", RK_ERR_SYS_NOMEM, "Create pool failed\n"},
    };
    // The expected lines are matched as text, so the case of the hex digits counts: channel
    // creation prints 0xa0048004 but StartRecvFrame prints 0xA0048009.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        RkMpiTest::Reset();
        // A capture for each case keeps the count at one per case. It is declared before the
        // encoder and so outlives it.
        TSL::test::CapturedLog lines;
        H264Encoder fresh;
        fresh.SetEncodePars(kWidth, kHeight, 30);
        // Armed directly before Init so that the failure falls on the call Init makes.
        RkMpiTest::FailNext(c.call, c.code);
        EXPECT_FALSE(fresh.Init());
        EXPECT_FALSE(fresh.IsInitial());
        EXPECT_EQ(lines.messages.count(c.line), 1u);
    }
}

TEST_F(Encoder, EncodeBeforeInitFailsAndStartsNoThread)
{
    PictureSource source(kPictureBytes);
    ASSERT_TRUE(source.valid());
    EXPECT_FALSE(encodeOne(source, 1));
    EXPECT_EQ(log.messages.count("The Input MB is nullptr or MB Pool didn't initialize\n"), 1u);
    EXPECT_EQ(log.messages.count("ExtraceEncodedFrame Beginning"), 0u);
    // A zeroed frame has no block, which tests the other refusal: the pool exists now but the
    // input is missing. The thread's first line is still absent afterwards, so neither Init nor a
    // refused frame should start extraction.
    rkVIDEO_FRAME_INFO_S empty{};
    ASSERT_TRUE(encoder.Init());
    EXPECT_FALSE(encoder.Encode(empty, kWidth, kHeight));
    EXPECT_EQ(log.messages.count("ExtraceEncodedFrame Beginning"), 0u);
}

TEST_F(Encoder, EncodedUnitsCarryTheCopiedPicturesInOrder)
{
    ASSERT_TRUE(encoder.Init());
    PictureSource source(kPictureBytes);
    std::vector<uint32_t> checksums;
    // Five pictures pass through a source of four blocks, so at least one block is filled again.
    // An encoder that still read the source's memory after Encode returned could give a later
    // picture's checksum.
    for (uint8_t seed = 1; seed <= 5; ++seed) {
        std::vector<uint8_t> copy;
        ASSERT_TRUE(encodeOne(source, seed, &copy));
        checksums.push_back(RkMpiTest::PictureChecksum(copy.data(), copy.size()));
    }
    // Encode returns before the unit is delivered, so the units have to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 5; }));
    for (size_t i = 0; i < 5; ++i) {
        const RkMpiTest::FakeUnit u = unit(i);
        EXPECT_EQ(u.checksum, checksums[i]) << i;
        EXPECT_EQ(u.inputIndex, i);
        EXPECT_EQ(u.width, kWidth);
        EXPECT_EQ(u.height, kHeight);
    }
    EXPECT_TRUE(unit(0).idr);
    EXPECT_EQ(log.messages.count("ExtraceEncodedFrame Beginning"), 1u);
    encoder.Uninit();
    // The line is counted without waiting, so the extraction thread must have finished by the time
    // Uninit returns.
    EXPECT_EQ(log.messages.count("ExtraceEncodedFrame End"), 1u);
    const RkMpiTest::Counters counters = RkMpiTest::GetCounters();
    EXPECT_EQ(counters.poolBlocksOut, 0);
}

// A refused frame gives its pool block back: two kept blocks would make the next GetMB
// wait for good on the capture thread.
TEST_F(Encoder, RefusedFramesGiveTheirPoolBlockBack)
{
    ASSERT_TRUE(encoder.Init());
    // 3072 + 1024 = 4096 bytes, the source size in the expected log line.
    PictureSource oversized(kPictureBytes + 1024);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(encodeOne(oversized, static_cast<uint8_t>(i)));
        EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 0) << i;
    }
    EXPECT_EQ(log.messages.count("Target Size 3072 Source Size 4096"), 3u);

    // The failure applies to one send only: the next picture from the same source goes through,
    // which also shows that the failed send left the encoder usable.
    RkMpiTest::FailNext("RK_MPI_VENC_SendFrame", RK_ERR_VENC_BUF_FULL);
    PictureSource normal(kPictureBytes);
    EXPECT_FALSE(encodeOne(normal, 9));
    EXPECT_EQ(log.messages.count("RK_MPI_VENC_SendFrame Failed! ret=0xA004800F because Buffer full"), 1u);
    EXPECT_TRUE(encodeOne(normal, 10));
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 1; }));
    encoder.Uninit();
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(Encoder, KeyFrameRequestMakesTheNextUnitAnIdr)
{
    ASSERT_TRUE(encoder.Init());
    PictureSource source(kPictureBytes);
    ASSERT_TRUE(encodeOne(source, 1));
    ASSERT_TRUE(encodeOne(source, 2));
    // Both earlier units must be out before the request; otherwise it could turn one of them into
    // the key frame and unit 2 would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 2; }));
    EXPECT_FALSE(unit(1).idr);
    ASSERT_TRUE(encoder.RequestKeyFrame());
    // Starts at -1 so that a record left unfilled cannot pass for the expected 0.
    int32_t instant = -1;
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VENC_RequestIDR", &instant));
    EXPECT_EQ(instant, 0);
    ASSERT_TRUE(encodeOne(source, 3));
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 3; }));
    EXPECT_TRUE(unit(2).idr);
    encoder.Uninit();
    // After Uninit the channel is gone, so the request fails with the framework's own error rather
    // than being reported as done.
    EXPECT_FALSE(encoder.RequestKeyFrame());
    EXPECT_EQ(log.messages.count("RK_MPI_VENC_RequestIDR Failed! ret=0xA0048005 because The Device does not exist"), 1u);
}

TEST_F(Encoder, StreamTimeOutsAreSilentOtherFailuresLogged)
{
    ASSERT_TRUE(encoder.Init());
    PictureSource source(kPictureBytes);
    ASSERT_TRUE(encodeOne(source, 1));
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 1; }));
    // With nothing to encode every read times out.
    ASSERT_TRUE(WaitUntil([&] { return RkMpiTest::CallCount("RK_MPI_VENC_GetStream") >= 5; }));
    EXPECT_EQ(log.messages.count("RK_MPI_VENC_GetStream failed"), 0u);
    RkMpiTest::FailNext("RK_MPI_VENC_GetStream", RK_ERR_VENC_NOT_PERM);
    // The failure strikes the next read on the extraction thread, so its line has to be waited
    // for.
    ASSERT_TRUE(log.messages.waitFor("RK_MPI_VENC_GetStream failed: 0xa0048009 because No permission"));
    ASSERT_TRUE(encodeOne(source, 2));  // reading goes on after the failure
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 2; }));
    encoder.Uninit();
}

TEST_F(Encoder, UnboundCallbackIsLoggedAndTheUnitReleased)
{
    // A separate encoder is needed because SetUp binds a callback to the fixture's own; for the
    // same reason encodeOne cannot be used here.
    H264Encoder unbound;
    unbound.SetEncodePars(kWidth, kHeight, 30);
    ASSERT_TRUE(unbound.Init());
    PictureSource source(kPictureBytes);
    const rkVIDEO_FRAME_INFO_S frame = source.Take(1);
    ASSERT_TRUE(unbound.Encode(frame, kWidth, kHeight));
    PictureSource::Release(frame);
    ASSERT_TRUE(log.messages.waitFor("The Binding Function is nullptr"));
    unbound.Uninit();
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(Encoder, UninitLeavesNothingAndInitStartsANewExtractionThread)
{
    ASSERT_TRUE(encoder.Init());
    PictureSource source(kPictureBytes);
    ASSERT_TRUE(encodeOne(source, 1));
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 1; }));
    encoder.Uninit();
    EXPECT_EQ(log.messages.count("Destroy the MB Pool"), 1u);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_VENC_DestroyChn"), 1);
    EXPECT_FALSE(encoder.IsInitial());
    ASSERT_TRUE(encoder.Init());
    ASSERT_TRUE(encodeOne(source, 2));
    // units is not cleared between the two runs, so the second run's first unit is the second in
    // the list.
    ASSERT_TRUE(WaitUntil([&] { return unitCount() >= 2; }));
    EXPECT_EQ(log.messages.count("ExtraceEncodedFrame Beginning"), 2u);
}

TEST(H264EncoderHelpers, RateControlNamesAndMonotonicClock)
{
    EXPECT_STREQ(GetStrRCMode(0), "CBR");
    EXPECT_STREQ(GetStrRCMode(1), "VBR");
    EXPECT_STREQ(GetStrRCMode(2), "AVBR");
    // Values on both sides of the known range, 3 and -1, must reach the fallback.
    EXPECT_STREQ(GetStrRCMode(3), "No-Define");
    EXPECT_STREQ(GetStrRCMode(-1), "No-Define");
    const int64_t a = get_monotonic_us();
    const int64_t b = get_monotonic_us();
    EXPECT_GT(a, 0);
    // Two reads can fall within the same microsecond, so equal times are allowed.
    EXPECT_LE(a, b);
}

}  // namespace

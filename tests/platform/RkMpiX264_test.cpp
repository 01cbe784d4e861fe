// The stand-in's x264 encoder checked with ffprobe and ffmpeg: profiles, rates, sizes, IDR placement, decode errors, CBR rate.
#include <set>

#include "RkMpiTestTools.h"
#include "TempDir.h"

namespace {

using RkMpiTestTools::EncoderAttr;
using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::RunWithOutput;
using RkMpiTestTools::StandinTest;

constexpr uint32_t kWidth = 320, kHeight = 180;
// 320 x 180 x 3 / 2 = 86,400 bytes of NV12.
constexpr size_t kPicture = kWidth * kHeight * 3 / 2;

// Each test encodes through the layer into a file, then lets ffprobe and ffmpeg judge that file.
class RkMpiX264 : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (!RkMpiTest::X264Available())
            GTEST_SKIP() << "built without libx264";
        if (!RkMpiTestTools::HaveProgram("ffprobe") || !RkMpiTestTools::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
        // Must come after the base SetUp, whose reset puts the layer back to its state as loaded.
        RkMpiTest::SetEncoder(RkMpiTest::EncoderKind::X264);
    }

    // Encodes frames synthetic pictures on channel 0 into an Annex B file, asking for an IDR
    // before each picture in requests. Returns the file's path; *idrs gets the pictures the
    // layer marked as IDR.
    std::string Encode(uint32_t profile, uint32_t fps, uint32_t bitRate, int frames, const std::set<int>& requests,
                       std::vector<int>* idrs = nullptr) {
        // The counter gives each clip of a test its own file.
        std::string path = mDir.file("out" + std::to_string(mFiles++) + ".h264");
        VENC_CHN_ATTR_S attr = EncoderAttr(kWidth, kHeight, profile, fps, bitRate);
        // EXPECT throughout, since this function returns a value and gtest's ASSERT would not
        // compile here.
        EXPECT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_SUCCESS);
        VENC_RECV_PIC_PARAM_S recv{-1};
        EXPECT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), RK_SUCCESS);
        MB_POOL_CONFIG_S config{};
        config.blockSize = kPicture;
        // Two blocks are enough because a picture's stream is fetched before the next picture is
        // drawn.
        config.blockCount = 2;
        MB_POOL pool = RK_MPI_MB_CreatePool(&config);
        std::ofstream out(path, std::ios::binary);
        for (int n = 0; n < frames; ++n) {
            if (requests.count(n)) {
                // The request has to precede SendFrame for picture n to become the IDR.
                EXPECT_EQ(RK_MPI_VENC_RequestIDR(0, false), RK_SUCCESS);
            }
            MB_BLK blk = RK_MPI_MB_GetMB(pool, kPicture, true);
            RkMpiTest::DrawSyntheticPicture(static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(blk)), kWidth, kHeight, n);
            VIDEO_FRAME_INFO_S frame{};
            frame.mbBlk = blk;
            frame.width = frame.virWidth = kWidth;
            frame.height = frame.virHeight = kHeight;
            EXPECT_EQ(RK_MPI_VENC_SendFrame(0, &frame, -1), RK_SUCCESS);
            // Gives up this loop's hold once the picture is sent, so the block must not be written
            // through blk after this.
            RK_MPI_MB_ReleaseMB(blk);
            // The caller supplies the pack that GetStream fills, here one for each picture.
            VENC_PACK_S pack{};
            VENC_STREAM_S stream{};
            stream.pack = &pack;
            stream.packCount = 1;
            // One picture in, one pack out. This lockstep is what lets pack.isIdr be credited to
            // picture n.
            int32_t got = RK_MPI_VENC_GetStream(0, &stream, kHangGuardMs);
            EXPECT_EQ(got, RK_SUCCESS) << "picture " << n;
            // Leaves the loop but still reaches the clean-up below.
            if (got != RK_SUCCESS)
                break;
            // Written before ReleaseStream, after which the pack's block is no longer ours to
            // read.
            out.write(static_cast<const char*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk)), pack.len);
            if (pack.isIdr && idrs)
                idrs->push_back(n);
            RK_MPI_VENC_ReleaseStream(0, &stream);
        }
        // Frees channel 0 so that the same test can call Encode again.
        EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
        RK_MPI_MB_DestroyPool(pool);
        return path;
    }

    // Standard error lands in the same report, so a message from ffprobe would also upset an exact
    // comparison. The report is overwritten by the next call.
    std::string Probe(const std::vector<std::string>& args) {
        std::string report = mDir.file("probe.txt");
        std::vector<std::string> argv = {"ffprobe", "-v", "error"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(RunWithOutput(argv, report), 0) << RkMpiTestTools::ReadText(report);
        return RkMpiTestTools::ReadText(report);
    }

    TSL::Test::TempDir mDir{"rkmpi-x264"};
    int mFiles = 0;
};

TEST_F(RkMpiX264, ProfileRateAndSizeAreWhatTheChannelAsked) {
    struct Case {
        uint32_t profile;
        uint32_t fps;
        const char* expected;
    } cases[] = {
        {H264E_PROFILE_MAIN, 30, "profile=Main\nwidth=320\nheight=180\nr_frame_rate=30/1\n"},
        {H264E_PROFILE_HIGH, 25, "profile=High\nwidth=320\nheight=180\nr_frame_rate=25/1\n"},
        {H264E_PROFILE_HIGH, 60, "profile=High\nwidth=320\nheight=180\nr_frame_rate=60/1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string path = Encode(c.profile, c.fps, 200000, 30, {});
        // The comparison is exact, so the expected text must keep ffprobe's field order and its
        // final newline.
        EXPECT_EQ(Probe({"-select_streams", "v:0", "-show_entries", "stream=profile,width,height,r_frame_rate", "-of",
                         "default=nw=1", path}),
                  c.expected);
    }
    // CPU time above zero shows that x264 itself did the work.
    EXPECT_GT(RkMpiTest::X264CpuNs(), 0u);
}

TEST_F(RkMpiX264, KeyFramesOnTheFirstEachRequestAndAGopAfterTheLastAtTheSetRate) {
    // Just long enough to pass the key frame due at 30 + 2048 = 2078.
    constexpr int kFrames = 2100;
    constexpr uint32_t kBitRate = 300000;  // bits a second
    constexpr int kFps = 30;
    std::vector<int> marked;
    std::string path = Encode(H264E_PROFILE_MAIN, kFps, kBitRate, kFrames, {10, 30}, &marked);
    // A request restarts the gop count. Counted from picture 0 or 10, further key frames would
    // fall at 2048 or 2058, and neither may appear.
    std::vector<int> expected = {0, 10, 30, 30 + 2048};
    EXPECT_EQ(marked, expected);

    std::string frames =
        Probe({"-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of", "default=nw=1", path});
    std::vector<int> keys;
    std::istringstream lines(frames);
    std::string line;
    int index = 0;
    while (std::getline(lines, line)) {
        // Such lines must not advance index, or later key frames would be given the wrong picture
        // number.
        if (line.rfind("key_frame=", 0) != 0)
            continue;  // side data of a picture
        if (line == "key_frame=1")
            keys.push_back(index);
        ++index;
    }
    EXPECT_EQ(index, kFrames) << frames.substr(0, 200);
    // What the decoder side sees must equal what the layer marked.
    EXPECT_EQ(keys, expected);

    // The stream decodes without a word from ffmpeg.
    std::string log = mDir.file("decode.txt");
    EXPECT_EQ(RunWithOutput({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, log), 0);
    EXPECT_EQ(RkMpiTestTools::ReadText(log), "");

    // CBR with filler: the mean rate lies within 10% of the set rate.
    double seconds = double(kFrames) / kFps;
    // 2100 pictures at 30 a second last 70 s, so 300,000 bits a second come to 2,625,000 bytes.
    // The test accepts about 2,362,500 to 2,887,500.
    double bitsPerSecond = double(RkMpiTestTools::ReadBytes(path).size()) * 8 / seconds;
    EXPECT_NEAR(bitsPerSecond, kBitRate, kBitRate * 0.10);
}

}  // namespace

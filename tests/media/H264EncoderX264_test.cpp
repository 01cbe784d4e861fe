// H264Encoder with the stand-in's x264 encoder: the stream it hands out decodes cleanly with the profile and size set.
#include "H264Encoder.h"

#include "MediaEngineFixture.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

using TSL::test::MediaEngineFixture;

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class X264Encoder : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        if (!RkMpiTest::X264Available())
            GTEST_SKIP() << "the media framework stand-in was built without libx264";
        if (TSL::Test::RunProgram({"ffprobe", "-version"}) != 0)
            GTEST_SKIP() << "ffprobe is not installed (scripts/install-deps.sh installs ffmpeg)";
        RkMpiTest::SetEncoder(RkMpiTest::EncoderKind::X264);
    }

    // Encodes count moving pictures of width x height and writes the units, as handed
    // out, one after another into a file; returns its path.
    std::string encode(unsigned width, unsigned height, unsigned fps, int count)
    {
        H264Encoder encoder;
        encoder.SetEncodePars(width, height, fps);
        std::mutex lock;
        std::string stream;
        int units = 0;
        encoder.BindCallback([&](unsigned char* data, unsigned int size) {
            std::lock_guard<std::mutex> guard(lock);
            stream.append(reinterpret_cast<const char*>(data), size);
            ++units;
        });
        EXPECT_TRUE(encoder.Init());
        const uint64_t pictureBytes = static_cast<uint64_t>(width) * height * 3 / 2;
        MB_POOL_CONFIG_S config{};
        config.blockSize = pictureBytes;
        config.blockCount = 2;
        config.preAllocate = true;
        const MB_POOL pool = RK_MPI_MB_CreatePool(&config);
        EXPECT_NE(pool, MB_INVALID_POOLID);
        for (int n = 0; n < count; ++n) {
            rkVIDEO_FRAME_INFO_S frame{};
            frame.mbBlk = RK_MPI_MB_GetMB(pool, pictureBytes, true);
            auto* bytes = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
            // Luma bars moving one row per picture, neutral chroma.
            for (unsigned y = 0; y < height; ++y)
                memset(bytes + static_cast<size_t>(y) * width, static_cast<int>((y + n * 4) & 0xF0), width);
            memset(bytes + static_cast<size_t>(width) * height, 128, pictureBytes - static_cast<uint64_t>(width) * height);
            EXPECT_TRUE(encoder.Encode(frame, width, height)) << n;
            RK_MPI_MB_ReleaseMB(frame.mbBlk);
        }
        EXPECT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            return units >= count;
        }, std::chrono::seconds(60)));
        encoder.Uninit();
        RK_MPI_MB_DestroyPool(pool);
        const std::string path = root.file("stream.h264");
        std::ofstream(path, std::ios::binary) << stream;
        return path;
    }

    // "profile,width,height,frames" as ffprobe reads the stream.
    std::string probe(const std::string& path)
    {
        const std::string report = root.file("probe.csv");
        EXPECT_EQ(TSL::Test::RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", "stream=profile,width,height,nb_read_frames", "-of",
                                         "csv=p=0", "-o", report, path}),
                  0);
        return Slurp(report);
    }
    // Decodes the whole stream; any decoding error fails it.
    bool decodesCleanly(const std::string& path)
    {
        return TSL::Test::RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}) == 0;
    }
};

TEST_F(X264Encoder, HighProfile720pStreamDecodesWithEveryPicture)
{
    const std::string path = encode(1280, 720, 60, 300);
    EXPECT_TRUE(decodesCleanly(path));
    EXPECT_EQ(probe(path), "High,1280,720,300\n");
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(X264Encoder, MainProfile2160pStreamDecodesWithEveryPicture)
{
    // Above 1920x1080: the pool is sized for the set picture, so no frame is refused.
    const std::string path = encode(3840, 2160, 30, 60);
    EXPECT_EQ(log.messages.count("Target Size"), 0u);
    EXPECT_TRUE(decodesCleanly(path));
    EXPECT_EQ(probe(path), "Main,3840,2160,60\n");
}

}  // namespace

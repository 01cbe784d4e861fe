// Media framework stand-in: pacing of the video and sound clocks (rate, jitter) and encoder CPU per 1080p picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "rk_mpi_standin.h"
#include "rk_mpi_testctl.h"

namespace {

// Longest wait for a picture, sound frame or encoded stream. It is far above the periods of about
// 16.7 ms and 100 ms used here, so a pacing run that reaches it has stalled and ends with an
// error.
constexpr int32_t kWaitMs = 2000;

// Mean and standard deviation of the gaps between successive time stamps (microseconds).
void ReportGaps(benchmark::State& state, const std::vector<uint64_t>& stamps, double expectedUs) {
    // Two gaps are the least that can show a spread; with fewer stamps the counters are left out.
    if (stamps.size() < 3)
        return;
    double sum = 0, sumSq = 0;
    size_t n = stamps.size() - 1;
    for (size_t i = 1; i < stamps.size(); ++i) {
        // The subtraction is unsigned, so the stamps must not decrease: a step backwards would
        // wrap to a huge gap.
        double gap = double(stamps[i] - stamps[i - 1]);
        sum += gap;
        sumSq += gap * gap;
    }
    double mean = sum / double(n);
    state.counters["gap_mean_us"] = mean;
    state.counters["gap_expected_us"] = expectedUs;
    // Standard deviation as the mean of the squares minus the square of the mean. Stamps 0, 100
    // and 210 give gaps 100 and 110, mean 105, and sqrt(11050 - 11025) = 5. Rounding can push the
    // difference just below zero for even gaps, and the max keeps sqrt from returning NaN.
    state.counters["jitter_us"] = std::sqrt(std::max(0.0, sumSq / double(n) - mean * mean));
    state.counters["rate_per_s"] = 1e6 / mean;
}

// The video producer at 60 pictures a second, 1080p, read as the capture engine does.
void BM_VideoPacing(benchmark::State& state) {
    RkMpiTest::Reset();
    RkMpiTest::VideoScript script;
    // The script is set before the device and channel are enabled, so the producer starts at this
    // rate.
    script.framesPerSecond = 60;
    RkMpiTest::SetVideoScript(script);
    VI_DEV_ATTR_S dev{};
    RK_MPI_VI_SetDevAttr(0, &dev);
    RK_MPI_VI_EnableDev(0);
    VI_CHN_ATTR_S chn{};
    chn.width = 1920;
    chn.height = 1080;
    chn.depth = 2;
    RK_MPI_VI_SetChnAttr(0, 0, &chn);
    RK_MPI_VI_EnableChn(0, 0);
    std::vector<uint64_t> stamps;
    for (auto _ : state) {
        VIDEO_FRAME_INFO_S frame{};
        if (RK_MPI_VI_GetChnFrame(0, 0, &frame, kWaitMs) != RK_SUCCESS) {
            state.SkipWithError("no frame");
            break;
        }
        // The gaps come from the producer's stamps, not from the moment this thread wakes, so a
        // late wake-up here does not count as jitter by itself.
        stamps.push_back(frame.pts);
        RK_MPI_VI_ReleaseChnFrame(0, 0, &frame);
    }
    ReportGaps(state, stamps, 1e6 / 60);
    // Read before the reset that ends the run.
    state.counters["dropped"] = double(RkMpiTest::GetCounters().viFramesDropped);
    RkMpiTest::Reset();
}
// 120 pictures at 60 a second take about two seconds and give 119 gaps. Real time is used because
// the thread mostly waits, which CPU time would not show.
BENCHMARK(BM_VideoPacing)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sound input clock in real time: 100 ms frames of 4,800 samples.
void BM_SoundPacing(benchmark::State& state) {
    RkMpiTest::Reset();
    AIO_ATTR_S attr{};
    attr.sampleRate = 48000;
    attr.bitWidth = AUDIO_BIT_WIDTH_16;
    attr.soundMode = AUDIO_SOUND_MODE_MONO;
    attr.frameCount = 4;
    // 4,800 samples at 48,000 a second last 0.1 s, the 100,000 microseconds passed to ReportGaps
    // below. Change the rate or the frame size and that figure must follow.
    attr.samplesPerFrame = 4800;
    attr.chnCount = 1;
    RK_MPI_AI_SetPubAttr(0, &attr);
    RK_MPI_AI_Enable(0);
    RK_MPI_AI_EnableChn(0, 0);
    std::vector<uint64_t> stamps;
    for (auto _ : state) {
        AUDIO_FRAME_S frame{};
        if (RK_MPI_AI_GetFrame(0, 0, &frame, nullptr, kWaitMs) != RK_SUCCESS) {
            state.SkipWithError("no frame");
            break;
        }
        stamps.push_back(frame.timeStamp);
        RK_MPI_AI_ReleaseFrame(0, 0, &frame, nullptr);
    }
    ReportGaps(state, stamps, 100000);
    RkMpiTest::Reset();
}
BENCHMARK(BM_SoundPacing)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 1080p picture through the encoder as the H.264 engine sends it; reports the
// encoder's CPU per picture (x264's own, or the fake's inside the layer) and the layer's
// CPU on the sending thread.
void EncodeBench(benchmark::State& state, RkMpiTest::EncoderKind kind, uint32_t profile, uint32_t fps, uint32_t bitRate) {
    RkMpiTest::Reset();
    // Checked before a channel exists, so this early return has nothing to destroy.
    if (kind == RkMpiTest::EncoderKind::X264 && !RkMpiTest::X264Available()) {
        state.SkipWithError("built without libx264");
        return;
    }
    RkMpiTest::SetEncoder(kind);
    constexpr uint32_t kWidth = 1920, kHeight = 1080;
    // One and a half bytes per pixel, as in 4:2:0 video: 1920 * 1080 * 3 / 2 = 3,110,400 bytes.
    constexpr size_t kPicture = size_t(kWidth) * kHeight * 3 / 2;
    VENC_CHN_ATTR_S attr{};
    attr.encAttr.codecType = RK_VIDEO_ID_AVC;
    attr.encAttr.profile = profile;
    attr.encAttr.picWidth = attr.encAttr.virWidth = kWidth;
    attr.encAttr.picHeight = attr.encAttr.virHeight = kHeight;
    attr.encAttr.streamBufCount = 10;
    attr.rcAttr.rcMode = VENC_RC_MODE_H264CBR;
    // Longer than the 120 pictures of the x264 runs, so those do not reach a second group and
    // mostly measure predicted pictures.
    attr.rcAttr.h264Cbr.gop = 2048;
    // Source and target rates are equal, so no frame rate conversion is requested.
    attr.rcAttr.h264Cbr.srcFrameRateNum = attr.rcAttr.h264Cbr.dstFrameRateNum = fps;
    attr.rcAttr.h264Cbr.srcFrameRateDen = attr.rcAttr.h264Cbr.dstFrameRateDen = 1;
    attr.rcAttr.h264Cbr.bitRate = bitRate;
    if (RK_MPI_VENC_CreateChn(0, &attr) != RK_SUCCESS) {
        state.SkipWithError("CreateChn failed");
        return;
    }
    VENC_RECV_PIC_PARAM_S recv{-1};
    RK_MPI_VENC_StartRecvFrame(0, &recv);
    MB_POOL_CONFIG_S config{};
    config.blockSize = kPicture;
    // Each block holds one whole picture. The loop takes one block per turn and waits for the
    // encoded stream before it takes the next.
    config.blockCount = 2;
    MB_POOL pool = RK_MPI_MB_CreatePool(&config);
    // A few distinct pictures, drawn once, so the benchmark measures the encoder, not the drawing.
    constexpr int kPictures = 8;
    std::vector<std::vector<uint8_t>> pictures(kPictures, std::vector<uint8_t>(kPicture));
    for (int i = 0; i < kPictures; ++i)
        RkMpiTest::DrawSyntheticPicture(pictures[size_t(i)].data(), kWidth, kHeight, i * 7);
    // Taken after setup and drawing, so the difference computed at the end covers only what this
    // thread spent in the layer during the loop.
    uint64_t layerBefore = RkMpiTest::LayerCpuNs(std::this_thread::get_id());
    uint64_t frames = 0;
    for (auto _ : state) {
        MB_BLK blk = RK_MPI_MB_GetMB(pool, kPicture, true);
        // The index wraps after eight pictures: frame 8 uses picture 0 again. This copy lies
        // inside the timed loop, so the time per iteration includes it, not just the encoding.
        memcpy(RK_MPI_MB_Handle2VirAddr(blk), pictures[frames % kPictures].data(), kPicture);
        VIDEO_FRAME_INFO_S frame{};
        frame.mbBlk = blk;
        frame.width = frame.virWidth = kWidth;
        frame.height = frame.virHeight = kHeight;
        RK_MPI_VENC_SendFrame(0, &frame, -1);
        // Gives back the caller's hold on the block as soon as the picture is sent; without it the
        // two blocks would soon run out.
        RK_MPI_MB_ReleaseMB(blk);
        VENC_PACK_S pack{};
        VENC_STREAM_S stream{};
        // The pack descriptor is the caller's storage and must outlive the GetStream and
        // ReleaseStream calls; there is room for one.
        stream.pack = &pack;
        stream.packCount = 1;
        // Only a stream that was obtained is released. A failed wait does not end the run, and its
        // picture still counts in the averages.
        if (RK_MPI_VENC_GetStream(0, &stream, kWaitMs) == RK_SUCCESS)
            RK_MPI_VENC_ReleaseStream(0, &stream);
        ++frames;
    }
    // Avoids a division by zero when the loop did not run.
    if (frames > 0) {
        if (kind == RkMpiTest::EncoderKind::X264)
            state.counters["x264_cpu_ms_per_frame"] = double(RkMpiTest::X264CpuNs()) / 1e6 / double(frames);
        // Nanoseconds to milliseconds, then per picture: 240,000,000 ns over 120 frames is 2 ms.
        state.counters["sender_layer_cpu_ms_per_frame"] =
            double(RkMpiTest::LayerCpuNs(std::this_thread::get_id()) - layerBefore) / 1e6 / double(frames);
    }
    RK_MPI_VENC_DestroyChn(0);
    RkMpiTest::Reset();
}

void BM_X264Cpu1080p60High(benchmark::State& state) {
    EncodeBench(state, RkMpiTest::EncoderKind::X264, H264E_PROFILE_HIGH, 60, 18000000);
}
BENCHMARK(BM_X264Cpu1080p60High)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_X264Cpu1080p30Main(benchmark::State& state) {
    EncodeBench(state, RkMpiTest::EncoderKind::X264, H264E_PROFILE_MAIN, 30, 96000);
}
BENCHMARK(BM_X264Cpu1080p30Main)->Iterations(120)->UseRealTime()->Unit(benchmark::kMillisecond);

// Same profile, rate and bit rate as the 60-picture x264 run, so the two differ only in the
// encoder. With no fixed iteration count here, the library chooses how many pictures to send.
void BM_FakeEncoder1080p(benchmark::State& state) {
    EncodeBench(state, RkMpiTest::EncoderKind::Fake, H264E_PROFILE_HIGH, 60, 18000000);
}
BENCHMARK(BM_FakeEncoder1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

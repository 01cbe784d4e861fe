// Source engine at 1080p30: encoded-road latency and rate, heap allocations and CPU per frame with the fake encoder and x264, and the cost of one thumbnail.
#include <benchmark/benchmark.h>

#include "AudioCaptureEngine.h"
#include "JPEGEncoder.h"
#include "LoggerTool.h"
#include "NewCounter.h"
#include "SourceEngine.h"
#include "rk_mpi_testctl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kMeasure = std::chrono::seconds(6);

// The engine's lines would go to syslog and the protocol logger; a benchmark drops them.
class QuietSink final : public LoggerTool::Sink {
public:
    void syslogLine(int, const char*) override {}
    void loggerLine(int, const char*) override {}
};

// Latency is this clock minus a picture's timestamp, so the timestamps must come from the same
// clock. Nanoseconds are cut to whole microseconds: 2 s and 1,999 ns give 2,000,001.
uint64_t MonotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Sums the CPU time of every thread in the process. The benchmark thread sleeps through the
// measured window, so its own thread clock would miss the engine's work.
uint64_t ProcessCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A consumer that does nothing but note, for fake units, how long each took from its
// picture's capture to its delivery.
class NoOpConsumer final : public SourceEngine {
public:
    // Uninit has to run here, while the overrides and the members they use still exist. By the
    // time the base destructor runs, mLock and the latency vector are gone and virtual calls no
    // longer reach this class.
    ~NoOpConsumer() { Uninit(); }

    void onVideoStreamArrived(VideoMeta*, const void* data, int size) override
    {
        // Counted ahead of every early return, because the fps figure and the wait in
        // BM_RoadsAlone depend on each delivery being seen, whether or not it parses as a fake
        // unit.
        units.fetch_add(1);
        if (!measureLatency.load())
            return;
        RkMpiTest::FakeUnit unit;
        if (!RkMpiTest::ParseFakeUnit(static_cast<const uint8_t*>(data), static_cast<size_t>(size), &unit))
            return;
        const uint64_t pts = RkMpiTest::FramePts(unit.frameStamp);
        if (pts == 0)
            return;
        const uint64_t now = MonotonicUs();
        std::lock_guard<std::mutex> lock(mLock);
        // Samples beyond the reserved capacity are dropped, so push_back never reallocates and
        // adds nothing to the allocation count being measured. Without a reserve nothing is
        // recorded.
        if (latenciesUs.size() < latenciesUs.capacity())
            latenciesUs.push_back(static_cast<double>(now - pts));
    }
    void onAudioStreamArrived(AudioMeta*, const void*, int) override {}
    void onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) override {}
    void onSourceEngineEventNotify(int) override {}

    // Returns a copy made under the lock, so the caller can sort and read it while deliveries go
    // on.
    std::vector<double> TakeLatencies()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return latenciesUs;
    }

    std::atomic<uint64_t> units{0};
    std::atomic<bool> measureLatency{false};
    std::vector<double> latenciesUs = std::vector<double>();

private:
    std::mutex mLock;
};

// Picks an existing sample without interpolating, rounding the index down: for 180 values, 0.99 *
// 179 = 177.21 selects index 177 of the sorted list. The fraction must lie between 0 and 1; an
// empty list gives 0. The argument is taken by value, so sorting leaves the caller's order alone.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// One started 1080p30 run: warm-up (key frames and every queue buffer grown), then the
// measured window.
void RunStarted(benchmark::State& state, RkMpiTest::EncoderKind encoder, bool started = true)
{
    QuietSink quiet;
    LoggerTool::Sink* previous = LoggerTool::SetSink(&quiet);
    RkMpiTest::Reset();
    RkMpiTest::SetEncoder(encoder);
    RkMpiTest::VideoScript script;
    script.framesPerSecond = 30;
    RkMpiTest::SetVideoScript(script);
    RkMpiTest::SetSoundClockSpeed(1);
    AudioCaptureEngine::m_iChannelNum = 0;
    {
        NoOpConsumer engine;
        // Room for far more than the roughly 180 units that six seconds at 30 frames per second
        // deliver. It must be reserved before measureLatency is set, since the callback fills only
        // existing capacity.
        engine.latenciesUs.reserve(4096);
        engine.SetResolution(kWidth, kHeight);
        engine.SetFramePerSecond(30);
        if (started)
            engine.StartSource(0);
        if (engine.Init() != 0) {
            state.SkipWithError("Init failed");
            LoggerTool::SetSink(previous);
            return;
        }
        for (int i = 0; i < 3; ++i) {
            engine.RequestKeyFrame(0);
            std::this_thread::sleep_for(kWarmUp / 3);
        }
        for (auto _ : state) {
            // These counters keep running from before the window, so each is read now and
            // subtracted after the sleep. Only the differences belong to the window.
            const uint64_t units = engine.units.load();
            const uint64_t frames = RkMpiTest::GetCounters().viFramesRead;
            const long news = TSL::Test::NewCallCount();
            const uint64_t cpu = ProcessCpuNs();
            const uint64_t x264 = RkMpiTest::X264CpuNs();
            const auto start = std::chrono::steady_clock::now();
            engine.measureLatency = true;
            std::this_thread::sleep_for(kMeasure);
            engine.measureLatency = false;
            // Rates divide by the time that really passed, so a sleep that overruns does not
            // inflate them.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double measuredFrames = static_cast<double>(RkMpiTest::GetCounters().viFramesRead - frames);
            const double x264Ns = static_cast<double>(RkMpiTest::X264CpuNs() - x264);
            const double processNs = static_cast<double>(ProcessCpuNs() - cpu);
            state.counters["fps"] = static_cast<double>(engine.units.load() - units) / seconds;
            state.counters["capture_fps"] = measuredFrames / seconds;
            // The floor of 1.0 keeps the division defined when no frame was captured in the
            // window.
            state.counters["news_per_frame"] =
                static_cast<double>(TSL::Test::NewCallCount() - news) / std::max(1.0, measuredFrames);
            // Everything but the x264 threads: the engine's threads together with the
            // stand-in's producer (drawing each 1080p picture) and its fake encoder.
            state.counters["cpu_us_per_frame_without_x264"] = (processNs - x264Ns) / 1000.0 / std::max(1.0, measuredFrames);
            if (x264Ns > 0)
                state.counters["x264_cpu_us_per_frame"] = x264Ns / 1000.0 / std::max(1.0, measuredFrames);
        }
        // Units that do not parse as fake ones leave no samples. The latency counters are then
        // left out instead of being reported as zero.
        const std::vector<double> latencies = engine.TakeLatencies();
        if (!latencies.empty()) {
            state.counters["latency_p50_us"] = Percentile(latencies, 0.50);
            state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
        }
    }
    // The inner block has already destroyed the engine, so whatever it logs while shutting down
    // still goes to the quiet sink. Restoring the sink also matters because quiet is a local that
    // dies with this function.
    LoggerTool::SetSink(previous);
}

void BM_StartedFake(benchmark::State& state)
{
    RunStarted(state, RkMpiTest::EncoderKind::Fake);
}
// One iteration is already a full six-second window, so the library must not pick a count of its
// own. Real time is used because this thread mostly sleeps.
BENCHMARK(BM_StartedFake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stopped: capture, frame road and thumbnail offers only, nothing encoded.
void BM_StoppedFake(benchmark::State& state)
{
    RunStarted(state, RkMpiTest::EncoderKind::Fake, false);
}
BENCHMARK(BM_StoppedFake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartedX264(benchmark::State& state)
{
    if (!RkMpiTest::X264Available()) {
        state.SkipWithError("built without x264");
        // Once an error is set, this loop ends without running its body.
        for (auto _ : state) {
        }
        return;
    }
    RunStarted(state, RkMpiTest::EncoderKind::X264);
}
BENCHMARK(BM_StartedX264)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own road code alone: an encoded unit and a sound block queued and delivered
// per iteration, without capture or encoder, after the buffers have grown.
void BM_RoadsAlone(benchmark::State& state)
{
    QuietSink quiet;
    LoggerTool::Sink* previous = LoggerTool::SetSink(&quiet);
    {
        // Init is not called here; the units and blocks are handed straight to the engine's
        // arrival methods below.
        NoOpConsumer engine;
        engine.StartSource(0);
        std::vector<unsigned char> unit(30000, 0x41);
        std::vector<unsigned char> block(9600, 0x10);
        auto once = [&] {
            // Read before queueing: a unit delivered before this load would already be in the
            // count, and the loop below would wait for a change that never comes. Only the video
            // unit is awaited, not the sound block.
            const uint64_t before = engine.units.load();
            engine.H264DataArrived(unit.data(), static_cast<unsigned>(unit.size()));
            engine.PCMDataArrived(block.data(), static_cast<unsigned>(block.size()));
            while (engine.units.load() == before)
                std::this_thread::yield();
        };
        for (int i = 0; i < 100; ++i)
            once();
        // Taken after the 100 untimed rounds, so their allocations stay out of news_per_unit.
        const long news = TSL::Test::NewCallCount();
        for (auto _ : state)
            once();
        state.counters["news_per_unit"] =
            static_cast<double>(TSL::Test::NewCallCount() - news) / static_cast<double>(state.iterations());
    }
    LoggerTool::SetSink(previous);
}
BENCHMARK(BM_RoadsAlone)->Unit(benchmark::kMicrosecond);

// One thumbnail from a 1080p picture as the thumbnail thread makes it: 160x90 (stopped)
// or 1920x1080 (started). libjpeg's memory comes from malloc and is not in the count.
void BM_Thumbnail(benchmark::State& state)
{
    const unsigned width = static_cast<unsigned>(state.range(0));
    const unsigned height = static_cast<unsigned>(state.range(1));
    // NV12 takes one and a half bytes per pixel: 2,073,600 bytes of luma, then 1,036,800 of
    // interleaved chroma, 3,110,400 in all. The chroma pointer passed below is therefore the start
    // plus kWidth * kHeight.
    std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2);
    RkMpiTest::DrawSyntheticPicture(picture.data(), kWidth, kHeight, 1);
    JPEGEncoder encoder(kWidth, kHeight);
    const long news = TSL::Test::NewCallCount();
    int64_t bytes = 0;
    for (auto _ : state) {
        unsigned char* argb = nullptr;
        unsigned char* jpeg = nullptr;
        int size = 0;
        // The conversion must come first, since the JPEG step reads the argb buffer it produces;
        // the short-circuit skips encoding when conversion fails.
        if (!encoder.NV12ToARGB(picture.data(), picture.data() + kWidth * kHeight, &argb, width, height) ||
            !encoder.EncodeToJpeg(&jpeg, argb, &size, width, height)) {
            state.SkipWithError("thumbnail failed");
            break;
        }
        bytes = size;
        // The caller owns both buffers and must release each in its own way: delete[] for the
        // pixels, free for the JPEG.
        delete[] argb;
        std::free(jpeg);
    }
    state.counters["news_per_thumbnail"] =
        static_cast<double>(TSL::Test::NewCallCount() - news) / static_cast<double>(state.iterations());
    // Size from the last iteration; the picture is the same each time.
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Thumbnail)->Args({160, 90})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

// Touch-back latency: a receiver touch event to its HID report on a FIFO, at 120 events a second and in bursts of 32, against a bare 13-byte write.
#include <benchmark/benchmark.h>

#include "RootPath.h"
#include "TessylImp.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReportBytes = TessylImp::kTouchReportBytes;
// Integer division gives 8333 us between events.
constexpr auto kEventGap = std::chrono::microseconds(1000000 / 120);
constexpr int kBurst = 32;

// A root prefix with "/dev/hidg0" as a FIFO that the benchmark reads as the host.
class FifoRoot {
public:
    // The reading end must be open before a writer comes along: a non-blocking open for writing
    // fails on a FIFO that has no reader. The root prefix is set last, when the device path
    // already exists.
    FifoRoot()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tsl-touchback-XXXXXX";
        mRoot = ::mkdtemp(pattern);
        std::filesystem::create_directories(mRoot + "/dev");
        mPath = mRoot + TessylImp::kHidDevicePath;
        ::mkfifo(mPath.c_str(), 0600);
        // Without O_NONBLOCK this open would block until a writer appears.
        mReader = ::open(mPath.c_str(), O_RDONLY | O_NONBLOCK);
        SetRootPrefix(mRoot);
    }
    ~FifoRoot()
    {
        SetRootPrefix("");
        ::close(mReader);
        std::filesystem::remove_all(mRoot);
    }
    int reader() const { return mReader; }
    const std::string& path() const { return mPath; }

    // Waits until one whole report has arrived.
    bool readReport()
    {
        uint8_t report[kReportBytes];
        size_t got = 0;
        // Asks only for the bytes still lacking, so it never eats into the next report when
        // several are queued. With 5 of 13 bytes read, the next read asks for 8.
        while (got < sizeof(report)) {
            // The one-second limit applies to each wait, not to the report as a whole.
            pollfd entry{mReader, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0)
                return false;
            const ssize_t n = ::read(mReader, report + got, sizeof(report) - got);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    std::string mRoot;
    std::string mPath;
    int mReader = -1;
};

TSL::TouchEvent OnePoint()
{
    TSL::TouchEvent event;
    event.pointCount = 1;
    event.points[0].state = 0;
    event.points[0].x = 0.5f;
    event.points[0].y = 0.25f;
    return event;
}

void Report(benchmark::State& state, std::vector<double>& micros, size_t deepest)
{
    // Also keeps the size() - 1 below from wrapping around on an empty vector.
    if (micros.empty())
        return;
    // Sorts the caller's vector in place, so the samples lose their time order.
    std::sort(micros.begin(), micros.end());
    // With 600 samples, the median is index 300 and the 99th percentile index 594.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["max_queue"] = static_cast<double>(deepest);
}

// The floor: one 13-byte write and its read on the same FIFO.
void BM_BareFifoWrite(benchmark::State& state)
{
    FifoRoot root;
    const int writer = ::open(root.path().c_str(), O_WRONLY | O_NONBLOCK);
    const uint8_t report[kReportBytes] = {16, 1, 0, 0, 0x20, 0, 0x10};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Write and read happen on the same thread, so this floor contains no hand-over between
        // threads.
        if (::write(writer, report, sizeof(report)) != kReportBytes || !root.readReport()) {
            state.SkipWithError("FIFO write failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(writer);
    Report(state, micros, 0);
}
BENCHMARK(BM_BareFifoWrite)->UseRealTime();

// One touch event 120 times a second: from onTouchEvent to the report read by the host.
void BM_TouchAt120PerSecond(benchmark::State& state)
{
    // Declared before imp, so the FIFO and prefix are there when the device is opened and are
    // removed only after imp is gone.
    FifoRoot root;
    TessylImp imp(TessylImpConfig{});
    if (!imp.InitTouchEvent()) {
        state.SkipWithError("touch device did not open");
        return;
    }
    const TSL::TouchEvent event = OnePoint();
    std::vector<double> micros;
    size_t deepest = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        imp.onTouchEvent("rx", &event);
        // Sampled after the call returns, so it shows what is queued at that moment, not the peak.
        deepest = std::max(deepest, imp.TouchQueueDepth());
        if (!root.readReport()) {
            state.SkipWithError("no report");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The pause keeps the sleep out of the reported time; the latency sample has already been
        // taken.
        state.PauseTiming();
        // Sleeping until a point counted from the start keeps the rate steady: after 333 us of
        // work, 8000 us remain.
        std::this_thread::sleep_until(start + kEventGap);
        state.ResumeTiming();
    }
    Report(state, micros, deepest);
    imp.CloseTouchEvent();
}
// 600 events at 120 a second take about 5 s. The count is fixed because the sleeps are not timed,
// and the library would otherwise pick far more iterations.
BENCHMARK(BM_TouchAt120PerSecond)->UseRealTime()->Iterations(600);

// Bursts of 32 events queued at once: each event's time to its report, and the queue depth.
void BM_TouchBurstsOf32(benchmark::State& state)
{
    FifoRoot root;
    TessylImp imp(TessylImpConfig{});
    if (!imp.InitTouchEvent()) {
        state.SkipWithError("touch device did not open");
        return;
    }
    const TSL::TouchEvent event = OnePoint();
    std::vector<double> micros;
    size_t deepest = 0;
    // The i-th report is matched with the i-th send time, which relies on one report per event, in
    // order.
    std::vector<Clock::time_point> sent(kBurst);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            sent[i] = Clock::now();
            imp.onTouchEvent("rx", &event);
        }
        deepest = std::max(deepest, imp.TouchQueueDepth());
        for (int i = 0; i < kBurst; ++i) {
            if (!root.readReport()) {
                state.SkipWithError("no report");
                return;
            }
            // Later events also include their wait behind earlier ones, so the high percentiles
            // reflect draining the burst.
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
        }
    }
    // Counts events, not bursts: 100 iterations are 3200 items.
    state.SetItemsProcessed(state.iterations() * kBurst);
    Report(state, micros, deepest);
    imp.CloseTouchEvent();
}
BENCHMARK(BM_TouchBurstsOf32)->UseRealTime();

}  // namespace

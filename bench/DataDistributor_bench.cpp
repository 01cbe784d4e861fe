// DataDistributor: push-to-callback latency, allocations per push in the steady state, pool memory under varying frame sizes.
#include "DataDistributor.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

// Every allocation of this program is counted.
namespace {
std::atomic<long> gAllocations{0};
}

// The replacements pair malloc with free; the compiler cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using TSL::DataDistributor;
using Clock = std::chrono::steady_clock;

int64_t NowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Reads the push time the producer wrote into the buffer and publishes the delay.
class TimingListener final : public DataDistributor::Listener {
public:
    void onDataDistributorDataReady(DataDistributor*, DataDistributor::_Data* data, int) override
    {
        int64_t pushed = 0;
        memcpy(&pushed, data->data(), sizeof(pushed));
        latency.store(NowNanos() - pushed, std::memory_order_relaxed);
        delivered.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> latency{0};
    std::atomic<long> delivered{0};
};

void WaitDelivered(const TimingListener& l, long n)
{
    while (l.delivered.load(std::memory_order_acquire) < n)
        std::this_thread::yield();
}

void WaitAllFree(DataDistributor& dd, int n)
{
    while (dd.freeBufferCount() != n)
        std::this_thread::yield();
}

long ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// One frame at a time: the time from push to the listener's callback, per listener count.
void BM_PushToCallbackLatency(benchmark::State& state)
{
    const int listeners = static_cast<int>(state.range(0));
    DataDistributor dd;
    DataDistributor::_Config config;
    dd.init(&config);
    std::vector<TimingListener> all(static_cast<size_t>(listeners));
    for (auto& l : all)
        dd.reg(&l);
    long pushed = 0;
    int64_t worst = 0;
    for (auto _ : state) {
        DataDistributor::_Data* d = dd.acquire(64 * 1024, 0);
        if (!d) {
            state.SkipWithError("pool empty");
            break;
        }
        const int64_t now = NowNanos();
        memcpy(d->data(), &now, sizeof(now));
        d->size = 64 * 1024;
        dd.push(d);
        ++pushed;
        int64_t slowest = 0;
        for (auto& l : all) {
            WaitDelivered(l, pushed);
            slowest = std::max<int64_t>(slowest, l.latency.load(std::memory_order_relaxed));
        }
        worst = std::max(worst, slowest);
        state.SetIterationTime(static_cast<double>(slowest) * 1e-9);
    }
    state.counters["worst_us"] = static_cast<double>(worst) / 1000.0;
    dd.release();
}
BENCHMARK(BM_PushToCallbackLatency)->Arg(1)->Arg(3)->UseManualTime();

// Producer at full speed with two listeners, after every buffer has had its first use:
// allocations counted per push (the goal is none).
void BM_SteadyStateAllocations(benchmark::State& state)
{
    DataDistributor dd;
    DataDistributor::_Config config;
    dd.init(&config);
    const int pool = config.maxListeners * config.queueCapacity;
    std::vector<DataDistributor::_Data*> warm;
    for (DataDistributor::_Data* d; (d = dd.acquire(256 * 1024, 0));)
        warm.push_back(d);
    for (auto* d : warm)
        dd.recycle(d);
    TimingListener a, b;
    dd.reg(&a);
    dd.reg(&b);
    const long before = gAllocations.load();
    long pushes = 0;
    for (auto _ : state) {
        DataDistributor::_Data* d = dd.acquire(1024 + static_cast<int>(pushes % 200) * 1024, 0);
        if (!d)
            continue;  // the listeners are behind: the frame is dropped, as the pipeline does
        const int64_t now = NowNanos();
        memcpy(d->data(), &now, sizeof(now));
        d->size = 1024;
        dd.push(d);
        ++pushes;
    }
    WaitAllFree(dd, pool);
    state.counters["allocs_per_push"] =
        pushes ? static_cast<double>(gAllocations.load() - before) / static_cast<double>(pushes) : 0.0;
    state.counters["pushes"] = static_cast<double>(pushes);
    dd.release();
}
BENCHMARK(BM_SteadyStateAllocations);

// Many frames of varying size (a largest-size key frame every 30, the rest up to 512 KiB)
// at full speed through one listener: what the pool holds afterwards.
void BM_PoolMemoryVaryingSizes(benchmark::State& state)
{
    for (auto _ : state) {
        const long rssBefore = ResidentBytes();
        DataDistributor dd;
        DataDistributor::_Config config;
        dd.init(&config);
        TimingListener l;
        dd.reg(&l);
        uint32_t seed = 12345;
        for (int i = 0; i < 5000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const int size = i % 30 == 0 ? config.maxDataSize : 1024 + static_cast<int>(seed % (512 * 1024));
            DataDistributor::_Data* d = dd.acquire(size, 0);
            if (!d)
                continue;
            memset(d->data(), i & 0xFF, static_cast<size_t>(size));  // touch it, as an encoder does
            d->size = size;
            dd.push(d);
        }
        WaitAllFree(dd, config.maxListeners * config.queueCapacity);
        state.counters["pool_MiB"] = static_cast<double>(dd.allocatedBytes()) / (1024.0 * 1024.0);
        state.counters["rss_growth_MiB"] = static_cast<double>(ResidentBytes() - rssBefore) / (1024.0 * 1024.0);
        state.counters["worst_case_MiB"] =
            static_cast<double>(config.maxListeners) * config.queueCapacity * config.maxDataSize / (1024.0 * 1024.0);
        dd.release();
    }
}
BENCHMARK(BM_PoolMemoryVaryingSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The caller's cost of handing a camera picture to the libkfuvc stand-in, against a bare copy of it.
#include "kfuvc.h"
#include "kfuvc_testctl.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A VC picture as the receiver sends it; 10 KiB and 200 KiB as in StreamSend_bench.
void BM_KfuvcEnqueue(benchmark::State& state)
{
    unsetenv("KFUVC_RECORD_DIR");
    kfuvc_test::Reset();
    kf_usbg_init(KF_USBG_MODE_CAMERA_ONLY, 0);
    std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5a);
    frame[0] = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kf_uvc_enqueue_frame(frame.data(), static_cast<int32_t>(frame.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["dropped"] = static_cast<double>(kfuvc_test::GetCounters().dropped);
    kfuvc_test::Reset();
}
BENCHMARK(BM_KfuvcEnqueue)->Arg(10 * 1024)->Arg(200 * 1024)->UseRealTime();

// The floor: one copy of the same picture into a kept buffer. Target: the enqueue at most 2x.
void BM_FrameCopy(benchmark::State& state)
{
    std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<unsigned char> copy(frame.size());
    for (auto _ : state) {
        memcpy(copy.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameCopy)->Arg(10 * 1024)->Arg(200 * 1024)->UseRealTime();

}  // namespace

// Cost of KF's media roads: an access unit through onVideoStreamArrived against the stream's own sendVideo, and a conference picture into the camera gadget against a copy of it.
#include "KF.h"
#include "NewCounter.h"
#include "RootPath.h"
#include "Stream.h"
#include "kfuvc.h"
#include "kfuvc_testctl.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned int kScreenSid = 5;
constexpr unsigned int kVcSid = 7;

// A stream whose send reads every byte once, standing for the channel's copy into its
// packet, so both roads do the same work per unit.
class ReadingStream final : public TSL::Stream {
public:
    ReadingStream(unsigned int sid, TSL::_StreamType type) : mSid(sid), mType(type) {}
    unsigned int streamId() override { return mSid; }
    TSL::_StreamType type() override { return mType; }
    int sendVideo(unsigned long, bool, int, int, const char* data, int size, int) override
    {
        uint64_t sum = 0;
        for (int i = 0; i < size; i += 64) {
            sum += static_cast<unsigned char>(data[i]);
        }
        benchmark::DoNotOptimize(sum);
        return 0;
    }

private:
    unsigned int mSid;
    TSL::_StreamType mType;
};

class QuietClient final : public TSL::Client {
public:
    int open(Listener*, TSL::StreamManager*) override { return 0; }
    void close() override {}
};

class BenchKF : public KF {
public:
    using KF::asClientListener;
    using KF::asSourceEngine;
    using KF::asVideoDataListener;
    using KF::createClient;
    using KF::mRegistryMutex;

protected:
    TSL::Client* newClient() override { return new QuietClient(); }
    int sourceControl(SourceOp, unsigned int) override { return 0; }
    void startUACPlayback() override {}
    void writeLog(LogKind, int, const char*) override {}
};

// One KF with a client whose screen and conference streams are open, shared by the runs.
struct Setup {
    ReadingStream screen{kScreenSid, TSL::kStreamTypeScreenOutput};
    ReadingStream vc{kVcSid, TSL::kStreamTypeVideoConferenceInput};
    ReadingStream speaker{8, TSL::kStreamTypeSpeakerOutput};
    BenchKF kf;
    TSL::Client* client = nullptr;

    Setup()
    {
        {
            std::lock_guard<std::mutex> lock(kf.mRegistryMutex);
            client = kf.createClient("10.0.0.2");
        }
        kf.asClientListener()->onClientStreamOpened(client, &screen);
        kf.asClientListener()->onClientStreamOpened(client, &vc);
        kf.asClientListener()->onClientStreamOpened(client, &speaker);
        kf.UVCInit(true);
    }
};

Setup& Shared()
{
    static Setup* setup = [] {
        SetRootPrefix("/nonexistent-kfdelivery-root");
        return new Setup();
    }();
    return *setup;
}

void Report(benchmark::State& state, long allocations)
{
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["allocs_per_unit"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// The floor: the stream's own send of the unit.
void BM_BareStreamSendVideo(benchmark::State& state)
{
    Setup& s = Shared();
    std::vector<char> unit(static_cast<size_t>(state.range(0)), 1);
    const long before = TSL::Test::NewCallCount();
    for (auto _ : state) {
        s.screen.sendVideo(0, false, 1920, 1080, unit.data(), static_cast<int>(unit.size()), 0);
    }
    Report(state, TSL::Test::NewCallCount() - before);
}

// The same unit delivered by the source through KF: target at most 1.05x the floor, no
// allocation per unit.
void BM_KFOnVideoStreamArrived(benchmark::State& state)
{
    Setup& s = Shared();
    std::vector<char> unit(static_cast<size_t>(state.range(0)), 1);
    VideoMeta meta;
    meta.width = 1920;
    meta.height = 1080;
    SourceEngine* source = s.kf.asSourceEngine();
    const long before = TSL::Test::NewCallCount();
    for (auto _ : state) {
        source->onVideoStreamArrived(&meta, unit.data(), static_cast<int>(unit.size()));
    }
    Report(state, TSL::Test::NewCallCount() - before);
}

// The floor of the camera road: one copy of the picture.
void BM_CopyOfCameraFrame(benchmark::State& state)
{
    std::vector<char> frame(static_cast<size_t>(state.range(0)), 2);
    std::vector<char> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A conference picture on the receiver thread into the gadget stand-in: target at most 2x
// the copy (the stand-in copies it into its queue and returns).
void BM_KFConferenceFrameToCamera(benchmark::State& state)
{
    Setup& s = Shared();
    kfuvc_test::Reset();
    kf_usbg_init(KF_USBG_MODE_CAMERA_AND_SOUND, 0);
    std::vector<char> frame(static_cast<size_t>(state.range(0)), 2);
    TSL::Stream::VideoDataListener* listener = s.kf.asVideoDataListener();
    for (auto _ : state) {
        listener->onStreamHandleVideoData(&s.vc, 0, false, frame.data(), static_cast<int>(frame.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    const kfuvc_test::Counters counters = kfuvc_test::GetCounters();
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(counters.dropped));
    kfuvc_test::Reset();
}

constexpr int64_t kSmallUnit = 10 * 1024;
constexpr int64_t kLargeUnit = 200 * 1024;

BENCHMARK(BM_BareStreamSendVideo)->Arg(kSmallUnit)->Arg(kLargeUnit);
BENCHMARK(BM_KFOnVideoStreamArrived)->Arg(kSmallUnit)->Arg(kLargeUnit);
BENCHMARK(BM_CopyOfCameraFrame)->Arg(kSmallUnit)->Arg(kLargeUnit);
BENCHMARK(BM_KFConferenceFrameToCamera)->Arg(kSmallUnit)->Arg(kLargeUnit);

}  // namespace

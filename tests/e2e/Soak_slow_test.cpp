// A presentation in real time for two minutes (TSL_SOAK_SECONDS to change): 1080p-sized video at 60 frames a second with sound and thumbnails, keep-alives, stream controls from both sides and a fresh stream every half minute; the heap, the resident set and the threads stay flat and nothing fails.
#include "FaultSession.h"

#include <malloc.h>

#include <cstdlib>
#include <shared_mutex>

namespace TSL::fault {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kDefaultSeconds = 120;
constexpr int kWarmUpSeconds = 15;          // sessions, buffers and pools settle first
constexpr int kStreamLifeSeconds = 30;      // then the stream is closed and a new one opened
constexpr int kControlCycleSeconds = 10;
constexpr int kFramesPerSecond = 60;
constexpr int kBlocksPerSecond = 10;        // 4,800 frames of 48 kHz mono 16-bit sound each
constexpr int kAudioBlockSize = 9600;
constexpr int kKeyFrameSize = 200 << 10;
constexpr int kMinPFrameSize = 8 << 10;
constexpr int kThumbnailSize = 30000;
// Growth allowed from the end of the warm-up to the end of the run. One leaked P frame per
// frame would be about 70 MiB over two minutes; allocator and receiver bookkeeping stay
// well below these.
constexpr long kHeapGrowthKib = 4096;
constexpr long kRssGrowthKib = 8192;

int SoakSeconds() {
    const char* text = std::getenv("TSL_SOAK_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > kWarmUpSeconds ? seconds : kDefaultSeconds;
}

struct Sample {
    long heapKib;
    long rssKib;
    int threads;
};

long StatusKib(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return -1;
}

Sample Take() {
    const struct mallinfo2 info = mallinfo2();
    return {static_cast<long>((info.uordblks + info.hblkhd) / 1024), StatusKib("VmRSS"), CountThreads()};
}

// The media side: a video thread at 60 frames a second (a key frame each second) and a
// sound thread at 10 blocks a second, sending on whichever stream the application presents.
// The stream pointer is guarded as the application guards its current stream: senders
// hold it shared for each send, the application takes it alone to change it.
class Presenter final {
public:
    Presenter() : mKeyFrame(kKeyFrameSize, '\x65'), mBlock(kAudioBlockSize, '\x01') {
        mVideo = std::thread([this] { videoLoop(); });
        mAudio = std::thread([this] { audioLoop(); });
    }
    ~Presenter() { stop(); }
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    void present(Stream* stream) {
        std::unique_lock<std::shared_mutex> lock(mLock);
        mStream = stream;
    }
    void forget() { present(nullptr); }
    void stop() {
        mStop.store(true);
        for (std::thread* t : {&mVideo, &mAudio}) {
            if (t->joinable()) {
                t->join();
            }
        }
    }

    std::atomic<long> framesSent{0};
    std::atomic<long> blocksSent{0};
    std::atomic<long> failures{0};
    std::atomic<int> lastFailure{0};

private:
    template <class Send>
    void paced(int perSecond, Send send) {
        const auto period = std::chrono::microseconds(1000000 / perSecond);
        auto next = std::chrono::steady_clock::now();
        uint64_t count = 0;
        while (!mStop.load()) {
            {
                std::shared_lock<std::shared_mutex> lock(mLock);
                if (mStream != nullptr) {
                    if (const int result = send(mStream, ++count); result != 0) {
                        failures.fetch_add(1);
                        lastFailure.store(result);
                    }
                }
            }
            next = std::max(next + period, std::chrono::steady_clock::now() - period);
            std::this_thread::sleep_until(next);
        }
    }

    void videoLoop() {
        std::vector<char> pFrame(kMinPFrameSize * 2, '\x41');
        paced(kFramesPerSecond, [&](Stream* stream, uint64_t n) {
            const bool key = n % kFramesPerSecond == 1;
            const int size = key ? kKeyFrameSize : kMinPFrameSize + static_cast<int>((n * 2654435761u) % kMinPFrameSize);
            const int result = stream->sendVideo(n, key, 1920, 1080, key ? mKeyFrame.data() : pFrame.data(), size, 0);
            framesSent.fetch_add(result == 0);
            return result;
        });
    }

    void audioLoop() {
        paced(kBlocksPerSecond, [&](Stream* stream, uint64_t n) {
            const int result = stream->sendAudio(n, mBlock.data(), static_cast<int>(mBlock.size()));
            blocksSent.fetch_add(result == 0);
            return result;
        });
    }

    const std::vector<char> mKeyFrame;
    const std::vector<char> mBlock;
    std::shared_mutex mLock;
    Stream* mStream = nullptr;  // guarded by mLock
    std::atomic<bool> mStop{false};
    std::thread mVideo;
    std::thread mAudio;
};

class SoakTest : public FaultSessionTest {
protected:
    bool realTime() const override { return true; }
    void configure(rcv::Config& config) override {
        config.script.videoAck = true;
        config.script.keepAliveIntervalMs = 3000;
        config.script.keepMediaData = false;
        config.script.maxRecordsPerStream = 16;
        config.script.mediaEvents = false;
    }

    void SetUp() override {
        if (kSanitized) {
            GTEST_SKIP() << "the soak runs in the normal build only: it keeps a real-time pace";
        }
        FaultSessionTest::SetUp();
    }

    // A new screen stream, started, handed to the presenter.
    unsigned int presentNewStream(Presenter& presenter) {
        const unsigned int streamId = openScreenStream();
        const size_t started = listener.count("onClientStreamStarted");
        EXPECT_EQ(client->startStream(streamId, kStreamLayoutPositionFirst), 0);
        EXPECT_TRUE(listener.waitFor("onClientStreamStarted", kWaitMs, started + 1));
        const auto opened = listener.waitFor("onClientStreamOpened", 0, listener.count("onClientStreamOpened"));
        presenter.present(opened ? opened->stream : nullptr);
        return streamId;
    }

    // One control and the report it must bring; the count is taken before the control is
    // posted, since its report may come before the poster looks.
    template <class Control>
    void control(Control post, const char* report) {
        const size_t seen = listener.count(report);
        ASSERT_EQ(post(), 0) << report;
        EXPECT_TRUE(listener.waitFor(report, kWaitMs, seen + 1)) << report;
    }
};

TEST_F(SoakTest, PresentingForMinutesKeepsHeapResidentSetAndThreadsFlat) {
    const int seconds = SoakSeconds();
    connect();
    logIn();
    Presenter presenter;
    listener.setHook([&](Client*, const RecordingClientListener::Call& call) {
        if (call.name == "onClientStreamWillBeClosed") {
            presenter.forget();  // the application lets go of the stream before it goes
        }
    });
    unsigned int streamId = presentNewStream(presenter);
    const std::vector<char> thumbnail(kThumbnailSize, '\x7f');

    std::vector<Sample> samples;
    const auto begin = std::chrono::steady_clock::now();
    for (int t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(t));
        if (client->hasForwardImage()) {
            EXPECT_EQ(client->forwardImage(0, kImageFormatJPEG, 320, 180, thumbnail.data(),
                                           static_cast<int>(thumbnail.size())),
                      0);
        }
        const uint32_t rsid = receiver->latestStream(kStreamTypeScreenOutput)->id;
        switch (t % kControlCycleSeconds) {
            case 2:
                control([&] { return client->pauseStream(streamId); }, "onClientStreamPaused");
                break;
            case 3:
                control([&] { return client->resumeStream(streamId, kStreamLayoutPositionFirst); }, "onClientStreamResumed");
                break;
            case 4:
                control([&] { return client->mute(streamId); }, "onClientStreamMuted");
                break;
            case 5:
                control([&] { return client->unmute(streamId); }, "onClientStreamUnmuted");
                break;
            case 6:
                control([&] { return client->setStreamVolume(streamId, static_cast<unsigned char>(20 + t % 60)); }, "onClientStreamVolumeChanged");
                break;
            case 7:
                EXPECT_EQ(client->setStreamLayoutPosition(streamId, static_cast<_StreamLayoutPosition>(1 + t % 14)), 0);
                EXPECT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::KeyFrame, rsid), rcv::kOk);
                break;
            case 8: {
                rcv::LayoutChange change;
                change.streamId = rsid;
                change.position = 1 + t % 14;
                const size_t seen = listener.count("onClientStreamLayoutChanged");
                EXPECT_EQ(receiver->sendStreamLayoutChanged(change), rcv::kOk);
                EXPECT_TRUE(listener.waitFor("onClientStreamLayoutChanged", kWaitMs, seen + 1));
                break;
            }
            default:
                break;
        }
        if (t % kStreamLifeSeconds == 0 && t < seconds) {
            control([&] { return client->closeStream(streamId); }, "onClientStreamClosed");
            streamId = presentNewStream(presenter);
        }
        samples.push_back(Take());
    }
    presenter.stop();
    listener.setHook(nullptr);

    // Flat: the last samples against the first after the warm-up, taken at the same point
    // of the control cycle, with the stream of that moment open.
    const Sample& settled = samples[kWarmUpSeconds - 1];
    long heapPeak = 0;
    long rssPeak = 0;
    for (size_t i = kWarmUpSeconds; i < samples.size(); ++i) {
        heapPeak = std::max(heapPeak, samples[i].heapKib);
        rssPeak = std::max(rssPeak, samples[i].rssKib);
        if ((i + 1) % kControlCycleSeconds == kWarmUpSeconds % kControlCycleSeconds) {
            EXPECT_EQ(samples[i].threads, settled.threads) << "threads at second " << i + 1;
        }
    }
    const Sample& last = samples.back();
    std::printf("soak: %d s, %ld frames, %ld sound blocks; heap %ld -> %ld KiB (peak %ld), resident %ld -> %ld KiB "
                "(peak %ld), threads %d -> %d\n",
                seconds, presenter.framesSent.load(), presenter.blocksSent.load(), settled.heapKib, last.heapKib,
                heapPeak, settled.rssKib, last.rssKib, rssPeak, settled.threads, last.threads);
    EXPECT_LE(heapPeak - settled.heapKib, kHeapGrowthKib);
    EXPECT_LE(rssPeak - settled.rssKib, kRssGrowthKib);

    EXPECT_EQ(presenter.failures.load(), 0) << "last failure " << presenter.lastFailure.load();
    EXPECT_GT(presenter.framesSent.load(), 0);
    long received = 0;
    for (const rcv::StreamInfo& stream : receiver->streams()) {
        received += static_cast<long>(stream.frames);
    }
    EXPECT_EQ(received, presenter.framesSent.load()) << "every frame arrived";
    for (const char* failure : {"onClientError", "onClientDisconnected", "onClientLoginFailed",
                                "onClientOpenStreamFailed", "onClientStartStreamFailed", "onClientResumeStreamFailed",
                                "onClientUnmuteStreamFailed"}) {
        EXPECT_EQ(listener.count(failure), 0u) << failure;
    }
    // Keep-alives went on all along (their cadence is the client tests' business).
    EXPECT_GE(receiver->messages("KeepAlive").size(), static_cast<size_t>(seconds / kControlCycleSeconds));
    EXPECT_EQ(client->state(), Client::LOGGED_IN);

    const size_t disconnects = listener.count("onClientDisconnected");
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs, disconnects + 1));
    expectReleased();
}

}  // namespace
}  // namespace TSL::fault

// A long presentation of Vup against the test receiver: screen, sound, thumbnails, a touch a second, layout notices and key-frame requests, a conference session a minute, in a long run a dropped session and a restarted Vup every two minutes, with Vup's figures compared to those after warm-up and every unit accounted for.
#include "VupConferenceFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

using namespace VupE2e;

constexpr int kNalIdr = 5;
constexpr int kDefaultSoakSeconds = 120;
// Past the first key-frame request and layout notice, so every periodic action has run once.
constexpr auto kWarmUp = 12s;
constexpr auto kTouchEvery = 1s;
constexpr auto kRequestEvery = 10s;
constexpr long kResidentGrowthKiB = 1024;
// A conference session starts soon after presenting, before the warm-up ends, and then this
// often.
constexpr auto kConferenceFirstAfter = 3s;
constexpr auto kConferenceEvery = 60s;
// A long run drops the session and restarts Vup this often; a run this long or shorter has
// one Vup from start to end.
constexpr auto kRestartEvery = 120s;

int SoakSeconds()
{
    const char* text = std::getenv("VUP_SOAK_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : kDefaultSoakSeconds;
}

constexpr size_t kKeptUnits = 600;

// An IDR unit that arrived after the receiver's clock read `afterMs`.
bool IdrSince(const std::vector<rcv::VideoFrame>& frames, uint64_t afterMs)
{
    for (const rcv::VideoFrame& frame : frames)
        if (frame.atMs > afterMs && HasNal(frame.data, kNalIdr))
            return true;
    return false;
}

std::string Serials(const std::vector<int64_t>& serials, size_t from)
{
    std::string text;
    for (size_t i = from; i < serials.size() && i < from + 8; ++i)
        text += std::to_string(serials[i]) + " ";
    return text;
}

class VupSoakTest : public VupConferenceTest {
protected:
    void configure(rcv::Config& config) override
    {
        // The latest units only: a long run at 1080p60 would otherwise keep gigabytes; every
        // unit's serial stays in the event log.
        config.script.maxRecordsPerStream = kKeptUnits;
    }

    // One Vup from its start to `end`: the periodic actions, then its figures against those
    // after warm-up, and the serials of every screen stream it sent. Ends with Vup running.
    void presentUntil(std::chrono::steady_clock::time_point end)
    {
        // Presenting by the LED daemon's play signal: automatic presenting leaves the
        // conference out.
        ASSERT_NO_FATAL_FAILURE(startVup({"-M"}));
        offered = false;
        const size_t beforePlay = harness->states().size();
        ASSERT_TRUE(harness->sendCtl(kStart));
        ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforePlay)) << harness->vupLog();
        const rcv::StreamInfo stream = presentingStream();
        ASSERT_NE(stream.id, 0u);

        const pid_t pid = harness->vup()->pid();
        const auto start = std::chrono::steady_clock::now();
        std::optional<TSL::Test::ProcessFigures> warm;
        auto nextTouch = start, nextRequest = start + kRequestEvery, nextConference = start + kConferenceFirstAfter;
        uint64_t touchTime = 1;
        size_t keyRequests = 0;
        while (std::chrono::steady_clock::now() < end) {
            const auto now = std::chrono::steady_clock::now();
            if (!warm && now >= start + kWarmUp)
                warm = TSL::Test::ReadProcessFigures(pid);
            if (now >= nextTouch) {
                rcv::TouchRecord touch;
                touch.timestamp = touchTime++;
                touch.points.push_back({1, 0, 0, 0.25f, 0.75f});
                EXPECT_EQ(receiver->sendTouch(touch), rcv::kOk);
                nextTouch += kTouchEvery;
            }
            if (now >= nextRequest) {
                rcv::LayoutChange layout;
                layout.streamId = stream.id;
                EXPECT_EQ(receiver->sendStreamLayoutChanged(layout), rcv::kOk);
                const uint64_t askedAt = receiver->events().elapsedMs();
                EXPECT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::KeyFrame, stream.id), rcv::kOk);
                ++keyRequests;
                EXPECT_TRUE(TSL::Test::WaitUntil(
                    [&] { return IdrSince(receiver->videoFrames(stream.id), askedAt); }, kDeadline))
                    << "no key frame followed key-frame request " << keyRequests;
                nextRequest += kRequestEvery;
            }
            if (now >= nextConference) {
                ASSERT_NO_FATAL_FAILURE(holdConference());
                nextConference += kConferenceEvery;
            }
            drainTouches();
            ASSERT_TRUE(harness->vup()->running()) << harness->vupLog();
            std::this_thread::sleep_for(50ms);  // the pace of the touches and requests, no wait on Vup
        }
        ASSERT_TRUE(warm) << "the run ended before its warm-up";

        TSL::Test::ProcessFigures now;
        EXPECT_TRUE(FiguresBackTo(pid, *warm, &now)) << Describe(now, *warm) << " after warm-up";
        if (kResidentFiguresMeaningful) {
            EXPECT_LT(now.residentKiB - warm->residentKiB, kResidentGrowthKiB)
                << "resident " << now.residentKiB << " KiB, after warm-up " << warm->residentKiB;
        }
        expectEveryUnitOnce();
        // The round's figures, for the record of a long run.
        const size_t units = VideoFramesSoFar(*receiver);
        std::printf("round of %lld s: %zu units, %zu conference sessions so far; threads %d -> %d, descriptors %d -> "
                    "%d, resident %ld -> %ld KiB after warm-up\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                            .count()),
                    units, conferences, warm->threads, now.threads, warm->descriptors, now.descriptors,
                    warm->residentKiB, now.residentKiB);
        std::fflush(stdout);
    }

    // One conference session beside the presentation: the receiver's offer for the first of a
    // Vup, the conference key for the next; the camera path; then the receiver stops the VC
    // stream and fails both, as it does when its call ends.
    void holdConference()
    {
        size_t from = harness->states().size();
        if (!offered) {
            ASSERT_EQ(receiver->sendVcAvailable(true, true, true), rcv::kOk);
            ASSERT_TRUE(harness->waitForStates({kInitialVirtualVcDevice, kHaveVcDevice}, kDeadline, from))
                << harness->vupLog();
            offered = true;
        } else {
            ASSERT_TRUE(sendKey(kConferenceKey));
        }
        const Conference c = conferenceStarted(last.vc, last.speaker);
        ASSERT_NE(c.vc, 0u);
        ASSERT_TRUE(harness->waitForStates({kVcConnectSuccess, kVcConnectSuccess}, kDeadline, from))
            << harness->vupLog();
        ASSERT_NO_FATAL_FAILURE(expectCameraPath(c.vc));
        from = harness->states().size();
        ASSERT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::Stop, c.vc), rcv::kOk);
        ASSERT_TRUE(harness->waitForStates({kVirtualVcReady}, kDeadline, from)) << harness->vupLog();
        from = harness->states().size();
        ASSERT_EQ(receiver->sendStreamError(c.vc, kStreamErrorCode), rcv::kOk);
        ASSERT_EQ(receiver->sendStreamError(c.speaker, kStreamErrorCode), rcv::kOk);
        ASSERT_TRUE(harness->waitForStates({kNoVcDevice}, kDeadline, from)) << harness->vupLog();
        last = c;
        ++conferences;
    }

    // What Vup wrote to the touch device so far.
    void drainTouches()
    {
        unsigned char buffer[4096];
        ssize_t n;
        while ((n = ::read(hidReader, buffer, sizeof buffer)) > 0)
            touchBytes += static_cast<size_t>(n);
    }

    // Every unit arrived in order: on each screen stream the serials of the video channel leave
    // no gap and repeat none.
    void expectEveryUnitOnce()
    {
        std::map<uint32_t, std::vector<int64_t>> serials;
        for (const rcv::Event& e : receiver->events().snapshot())
            if (e.kind == rcv::EventKind::VideoFrame && e.code != 0)
                serials[e.streamId].push_back(e.code);
        ASSERT_FALSE(serials.empty()) << "the units carry no serials";
        for (const auto& [id, list] : serials) {
            for (size_t i = 1; i < list.size(); ++i)
                ASSERT_EQ(list[i], list[i - 1] + 1)
                    << "stream " << id << ": a unit went missing or came twice after unit " << i - 1 << " of "
                    << list.size() << "; serials from there: " << Serials(list, i - 1);
        }
    }

    // The receiver drops the session; Vup reports the failure and is restarted by hand, as its
    // supervisor would, against the receiver back on the same port.
    void dropSessionAndRestart()
    {
        const size_t before = harness->states().size();
        const auto violations = receiver->violations();
        EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
        receiver->stop();
        ASSERT_TRUE(harness->waitForStates({kTessylFail}, kDeadline, before)) << harness->vupLog();
        if (harness->vup()->running()) {
            ASSERT_TRUE(harness->stopVup(kDeadline).has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
        }
        ASSERT_NO_FATAL_FAILURE(startReceiver(port));
        last = {};
        // The camera stand-in numbers its stills from 1 in each process: the next Vup records
        // into a folder of its own.
        const std::string gadget = harness->work().file("gadget");
        std::filesystem::rename(gadget, gadget + "-" + std::to_string(++restarts));
        std::filesystem::create_directories(gadget);
    }

    bool offered = false;  // the receiver offered the conference to this Vup
    Conference last;       // the streams of the latest conference session
    size_t conferences = 0;
    int restarts = 0;
    size_t touchBytes = 0;
};

TEST_F(VupSoakTest, LongPresentationKeepsItsFiguresAndLosesNoUnit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the soak runs in the normal build: a sanitizer's Vup cannot keep 1080p60 and its figures "
                    "say nothing of leaks";
#endif
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
    for (;;) {
        const auto roundEnd = std::min(end, std::chrono::steady_clock::now() + kRestartEvery);
        ASSERT_NO_FATAL_FAILURE(presentUntil(roundEnd));
        // A round too short for its warm-up is not started.
        if (end - std::chrono::steady_clock::now() < kWarmUp + kRequestEvery)
            break;
        ASSERT_NO_FATAL_FAILURE(dropSessionAndRestart());
    }
    drainTouches();
    EXPECT_GT(touchBytes, 0u) << "no touch reached hidg0";
    EXPECT_EQ(touchBytes % kTouchReportBytes, 0u) << "hidg0 got a torn report";
    EXPECT_GE(conferences, 1u);

    const std::optional<int> status = harness->stopVup(kDeadline);
    ASSERT_TRUE(status.has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
    EXPECT_EQ(*status, 0);
}

}  // namespace

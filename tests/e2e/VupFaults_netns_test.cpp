// Application faults of Vup end to end: a refused video or HID channel, the capture signal lost and back while presenting; each ends in its client state, without a reconnection of Vup's own, and leaves no threads or descriptors behind.
#include "VupDrive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace VupE2e;

// What main gives for a start-up that cannot finish: -1, which the process status carries
// as 255 and the harness reads back as a signed byte.
constexpr int kExitFailure = -1;
constexpr ssize_t kTouchReportBytes = 13;  // one HID touch report on hidg0

class VupFaultsTest : public VupE2eTest {
protected:
    void refuse(rcv::ChannelKind kind)
    {
        rcv::Faults faults;
        rcv::HandshakeFault refusal;
        refusal.mode = rcv::HandshakeFault::Mode::Refuse;
        faults.handshake[kind] = refusal;
        receiver->setFaults(faults);
    }

    size_t handshakesRefused(rcv::ChannelKind kind) const
    {
        return receiver->events().count([&](const rcv::Event& e) {
            return e.kind == rcv::EventKind::HandshakeRefused && e.channel == kind;
        });
    }

    // Vup presenting with the given options after the receiver's unlock (and, without
    // auto-present, the remote control's play).
    void present(const std::vector<std::string>& options)
    {
        ASSERT_NO_FATAL_FAILURE(startVup(options));
        const size_t beforeUnlock = harness->states().size();
        ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
        if (options.empty()) {
            ASSERT_TRUE(harness->sendCtl(kStart));
        }
        ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforeUnlock)) << harness->vupLog();
        stream = presentingStream();
        ASSERT_NE(stream.id, 0u);
    }

    // Vup restarted against the same receiver, faults cleared, presents again.
    void restartAndPresent()
    {
        receiver->setFaults({});
        if (harness->vup()->running()) {
            ASSERT_TRUE(harness->stopVup(kDeadline).has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
        }
        const size_t framesBefore = VideoFramesSoFar(*receiver);
        ASSERT_NO_FATAL_FAILURE(present({"-A", "1"}));
        EXPECT_TRUE(WaitForMoreFrames(*receiver, framesBefore)) << "the restarted Vup does not present";
    }

    void setSignal(const char* word) { harness->setMediaControl("signal", std::string(word) + "\n"); }

    rcv::StreamInfo stream;
};

// The receiver refuses every video channel: the screen stream never opens, the wait for it
// ends at its bound with TessylFail and the failure status; Vup does not connect again by
// itself, and a restarted one presents once the receiver takes the channel.
TEST_F(VupFaultsTest, RefusedVideoChannelEndsStartUpInFailureAndARestartedVupPresents)
{
    refuse(rcv::ChannelKind::Video);
    const size_t before = harness->states().size();
    ASSERT_TRUE(harness->startVup({"-L", address(), "-A", "1"}));
    const std::optional<int> status = harness->vup()->wait(kDeadline);
    ASSERT_TRUE(status.has_value()) << "Vup did not give up waiting for the stream: " << harness->vupLog();
    EXPECT_EQ(*status, kExitFailure) << harness->vupLog();
    EXPECT_TRUE(TSL::Test::ContainsInOrder(harness->states(), {kTessylFail}, before)) << harness->vupLog();
    EXPECT_FALSE(TSL::Test::ContainsInOrder(harness->states(), {kInitialFinish}, before))
        << "start-up reported itself finished without a stream";
    EXPECT_GE(handshakesRefused(rcv::ChannelKind::Video), 1u) << "the refusal never happened";
    EXPECT_EQ(receiver->sessions().size(), 1u) << "Vup connected again by itself";

    ASSERT_NO_FATAL_FAILURE(restartAndPresent());
}

// The receiver refuses the HID channel: log-in and presenting go on without it, and the
// receiver's touches reach nobody (the gadget's HID device stays empty).
TEST_F(VupFaultsTest, RefusedHidChannelLeavesPresentingAndNoTouchReachesTheGadget)
{
    refuse(rcv::ChannelKind::Hid);
    const int hid = ::open(harness->root().file("dev/hidg0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hid, 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(present({"-A", "1"}));
    EXPECT_GE(handshakesRefused(rcv::ChannelKind::Hid), 1u) << "the refusal never happened";
    const std::optional<TSL::Test::ProcessFigures> before = SettledFigures(harness->vup()->pid());
    ASSERT_TRUE(before);

    rcv::TouchRecord touch;
    rcv::TouchPoint point;
    point.state = 1;
    point.x = 0.5f;
    point.y = 0.5f;
    touch.points.push_back(point);
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(receiver->sendTouch(touch), rcv::kOk) << "a touch went out on a refused channel";
    const size_t framesBefore = VideoFramesSoFar(*receiver);
    EXPECT_TRUE(WaitForMoreFrames(*receiver, framesBefore)) << "presenting stopped: " << harness->vupLog();
    unsigned char report[64];
    EXPECT_EQ(::read(hid, report, sizeof report), -1) << "a report reached hidg0";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(receiver->sessions().size(), 1u) << "Vup connected again by itself";

    TSL::Test::ProcessFigures now;
    EXPECT_TRUE(FiguresBackTo(harness->vup()->pid(), *before, &now)) << Describe(now, *before);

    // With the channel taken again, the same touch reaches hidg0: the silence above was the
    // refusal's.
    ASSERT_NO_FATAL_FAILURE(restartAndPresent());
    ASSERT_TRUE(TSL::Test::WaitUntil([&] { return receiver->sendTouch(touch) == rcv::kOk; }, kDeadline))
        << "the restarted Vup has no HID channel";
    ssize_t got = -1;
    EXPECT_TRUE(TSL::Test::WaitUntil([&] { return (got = ::read(hid, report, sizeof report)) > 0; }, kDeadline))
        << "the touch did not reach hidg0";
    EXPECT_EQ(got % kTouchReportBytes, 0) << got << " bytes";
    ::close(hid);
}

// The capture loses its signal while presenting: presenting stops and DPUnsupport follows;
// when the signal comes back an auto-presenting unit presents again, any other reports
// Stop and waits for the presenter. Threads and descriptors come back to what presenting
// needed before the loss.
TEST_F(VupFaultsTest, SignalLostWhilePresentingStopsAndItsReturnFollowsThePresentMode)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int stateWhenBack;
    } cases[] = {
        {"auto-present", {"-A", "1"}, kStart},
        {"presented by hand", {}, kStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSignal("present");
        ASSERT_NO_FATAL_FAILURE(present(c.options));
        const std::optional<TSL::Test::ProcessFigures> before = SettledFigures(harness->vup()->pid());
        ASSERT_TRUE(before);

        const size_t eventsBefore = receiver->events().size();
        const size_t beforeLoss = harness->states().size();
        setSignal("lost");
        // The stop's own result (Stop) and DPUnsupport 200 ms after the loss, in either order
        // on a shortened clock.
        ASSERT_TRUE(TSL::Test::WaitUntil(
            [&] {
                const std::vector<int> since = statesSince(beforeLoss);
                return std::count(since.begin(), since.end(), kStop) > 0 &&
                       std::count(since.begin(), since.end(), kSignalLoss) > 0;
            },
            kDeadline))
            << harness->vupLog();
        EXPECT_TRUE(receiver->events().waitFor(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::StreamState && e.text == "stopped"; },
            kDeadlineMs, eventsBefore))
            << "the stream was not stopped";

        const size_t beforeBack = harness->states().size();
        const size_t eventsAtBack = receiver->events().size();
        // Nothing is captured while the signal is gone: the next frame is the first of the
        // presentation started again.
        const size_t firstAfter = receiver->videoFrames(stream.id).size();
        setSignal("present");
        ASSERT_TRUE(harness->waitForStates({c.stateWhenBack}, kDeadline, beforeBack)) << harness->vupLog();
        const bool restarted = receiver->events()
                                   .waitFor(
                                       [](const rcv::Event& e) {
                                           return e.kind == rcv::EventKind::StreamState && e.text == "started";
                                       },
                                       0, eventsAtBack)
                                   .has_value();
        if (c.stateWhenBack == kStart) {
            EXPECT_TRUE(restarted);
        } else {
            EXPECT_FALSE(restarted) << "presenting started again without the presenter";
            const size_t beforePlay = harness->states().size();
            ASSERT_TRUE(harness->sendCtl(kStart));
            ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforePlay)) << harness->vupLog();
        }
        EXPECT_TRUE(WaitForMoreFrames(*receiver, VideoFramesSoFar(*receiver))) << "presenting did not resume";
        std::string why;
        EXPECT_TRUE(ResumesWithKeyFrame(*receiver, stream.id, firstAfter, &why)) << why;
        EXPECT_EQ(receiver->sessions().size(), 1u) << "Vup connected again by itself";

        TSL::Test::ProcessFigures now;
        EXPECT_TRUE(FiguresBackTo(harness->vup()->pid(), *before, &now)) << Describe(now, *before);
        ASSERT_TRUE(harness->stopVup(kDeadline).has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
        // The next case starts on a fresh receiver: its session count starts again.
        const auto violations = receiver->violations();
        EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
        receiver->stop();
        ASSERT_NO_FATAL_FAILURE(startReceiver(0));
    }
}

}  // namespace

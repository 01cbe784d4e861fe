// The presenter's controls in an auto-present session end to end: the held play button against the receiver's layout notices, a storm of them, the receiver's lock, stop request and unlock.
#include "VupDrive.h"


namespace {

using namespace VupE2e;

constexpr const char* kModeratorControl = "moderatorControl";
constexpr auto kHoldRetry = std::chrono::milliseconds(300);

// Layout positions the receiver names in its notices.
constexpr int32_t kPositionAuto = 1;
constexpr int32_t kPositionFullScreen = 2;
constexpr int32_t kPositionSplit = 3;
constexpr int32_t kPositionHidden = 7;  // the capture pauses without the receiver being told

class VupControlTest : public VupE2eTest {
protected:
    // Vup presenting with -A 1 after the receiver's unlock.
    void present()
    {
        ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
        const size_t beforeUnlock = harness->states().size();
        ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
        ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforeUnlock)) << harness->vupLog();
        stream = presentingStream();
        ASSERT_NE(stream.id, 0u);
    }

    bool holdPlay() { return SendSystemSignal(*harness, "key", kPlayHeld); }

    // Waits for the n-th (from 1) message of method from Vup.
    bool waitForMessage(const char* method, size_t nth) const
    {
        return receiver->waitForMessage(method, kDeadlineMs, nth).has_value();
    }

    size_t messages(const char* method) const { return receiver->messages(method).size(); }

    int layoutNotice(int32_t position)
    {
        rcv::LayoutChange change;
        change.streamId = stream.id;
        change.position = position;
        return receiver->sendStreamLayoutChanged(change);
    }

    rcv::StreamInfo stream;
};

// The held play button switches the layout while presenting; until the receiver's layout
// notice comes, a second hold is refused. Which way the next hold goes follows the notice:
// full screen goes back to automatic, any other position to full screen, and a notice of
// the position already in force only frees the button.
TEST_F(VupControlTest, HeldPlayButtonSwitchesLayoutAsTheReceiversNoticesSay)
{
    ASSERT_NO_FATAL_FAILURE(present());

    ASSERT_TRUE(holdPlay());
    ASSERT_TRUE(waitForMessage("FullScreen", 1)) << harness->vupLog();
    // Held again while the button is taken: refused, whether Vup's bus thread gets to it
    // before or after the first notice frees the button (then the hold of the first step is
    // the one refused). Either way each notice lets exactly one hold through.
    ASSERT_TRUE(holdPlay());

    struct Step {
        int32_t notice;
        const char* nextHold;
    } steps[] = {
        {kPositionFullScreen, "AutoLayout"},
        {kPositionSplit, "FullScreen"},
        {kPositionSplit, "AutoLayout"},  // unchanged position: the hold's own record stands
    };
    size_t requests = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE("notice of position " + std::to_string(step.notice) + ", then a hold");
        const size_t fullScreen = messages("FullScreen"), autoLayout = messages("AutoLayout");
        ASSERT_EQ(layoutNotice(step.notice), rcv::kOk);
        // The notice frees the button on another thread than the holds': a hold that comes
        // first is refused, so hold until one is taken.
        const auto taken = [&] { return messages("FullScreen") + messages("AutoLayout") > fullScreen + autoLayout; };
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!taken() && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(holdPlay());
            TSL::Test::WaitUntil(taken, kHoldRetry);
        }
        ASSERT_TRUE(taken()) << "no hold was taken after the notice: " << harness->vupLog();
        ++requests;
        EXPECT_EQ(std::string(messages("FullScreen") > fullScreen ? "FullScreen" : "AutoLayout"), step.nextHold);
    }
    // Vup's bus thread takes the holds in order and its client sends in order: every hold
    // before the last one taken has been handled, refused or taken.
    EXPECT_EQ(messages("FullScreen") + messages("AutoLayout"), requests) << "a hold got through a taken button";
    EXPECT_TRUE(harness->vup()->running());
}

// Many layout notices in a row, the capture paused and resumed by the hidden position
// among them: Vup handles every one, stays up and keeps presenting, and the button is
// free afterwards.
TEST_F(VupControlTest, StormOfLayoutNoticesRunsToItsEndWhilePresenting)
{
    constexpr int kNotices = 200;
    constexpr int32_t kCycle[] = {kPositionFullScreen, kPositionHidden, kPositionSplit, kPositionHidden, kPositionAuto};
    ASSERT_NO_FATAL_FAILURE(present());

    for (int i = 0; i < kNotices; ++i)
        ASSERT_EQ(layoutNotice(kCycle[i % std::size(kCycle)]), rcv::kOk) << "notice " << i;
    // The storm ends on a shown position: the capture runs again.
    ASSERT_EQ(layoutNotice(kPositionFullScreen), rcv::kOk);
    ASSERT_TRUE(ClientCaughtUp(*receiver)) << "the storm did not end: " << harness->vupLog();
    ASSERT_TRUE(harness->vup()->running()) << harness->vupLog();

    EXPECT_TRUE(WaitForMoreFrames(*receiver, VideoFramesSoFar(*receiver)))
        << "presenting stopped after the storm: " << harness->vupLog();
    const size_t autoLayout = messages("AutoLayout");
    ASSERT_TRUE(holdPlay());
    EXPECT_TRUE(waitForMessage("AutoLayout", autoLayout + 1))
        << "the button stayed taken, or the last notice's full screen was not recorded";
    EXPECT_TRUE(harness->vup()->running());
}

// The receiver locks the unit while it presents: the held button asks for the moderator's
// control instead of switching the layout; the receiver's stop request stops presenting,
// and its unlock starts it again.
TEST_F(VupControlTest, LockForwardsModeratorControlAndStopAndUnlockFollowTheReceiver)
{
    ASSERT_NO_FATAL_FAILURE(present());

    const size_t forwardedBefore = messages("ForwardMessage");
    ASSERT_EQ(receiver->sendLock(), rcv::kOk);
    ASSERT_TRUE(ClientCaughtUp(*receiver)) << harness->vupLog();
    ASSERT_TRUE(holdPlay());
    ASSERT_TRUE(waitForMessage("ForwardMessage", forwardedBefore + 1)) << harness->vupLog();
    const rcv::ReceivedMessage forwarded = receiver->messages("ForwardMessage").back();
    EXPECT_NE(forwarded.text.find(kModeratorControl), std::string::npos) << forwarded.text;
    EXPECT_EQ(messages("FullScreen"), 0u) << "a locked unit switched its layout";

    const size_t beforeStop = harness->states().size();
    ASSERT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::Stop, stream.id), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kStop}, kDeadline, beforeStop)) << harness->vupLog();

    const size_t framesBefore = VideoFramesSoFar(*receiver);
    const size_t firstAfter = receiver->videoFrames(stream.id).size();
    const size_t beforeUnlock = harness->states().size();
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforeUnlock)) << harness->vupLog();
    EXPECT_TRUE(WaitForMoreFrames(*receiver, framesBefore)) << "presenting did not resume: " << harness->vupLog();
    std::string why;
    EXPECT_TRUE(ResumesWithKeyFrame(*receiver, stream.id, firstAfter, &why)) << why;
}

}  // namespace

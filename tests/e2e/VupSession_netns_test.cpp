// Whole Vup sessions against the test receiver: presenting from start-up to SIGINT, and the receiver failing under a running presentation.
#include "VupDrive.h"

#include <csignal>

namespace {

using namespace VupE2e;

constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr uint8_t kJpegStart[] = {0xff, 0xd8};

class VupSessionTest : public VupE2eTest {};

// The NAL types of the first units and how many units carry an IDR picture.
std::string DescribeUnits(const std::vector<rcv::VideoFrame>& frames)
{
    std::string text = "units " + std::to_string(frames.size()) + ", first:";
    size_t idr = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i < 3) {
            text += " [";
            for (int type : NalTypes(frames[i].data))
                text += std::to_string(type) + " ";
            text += "flags " + std::to_string(frames[i].flags) + "]";
        }
        idr += HasNal(frames[i].data, kNalIdr) ? 1 : 0;
    }
    return text + ", with IDR: " + std::to_string(idr);
}

// A presentation as a user has it: start-up under the moderator's control, the receiver's
// unlock, screen, thumbnails and sound, then SIGINT ending it with the receiver told.
TEST_F(VupSessionTest, AutoPresentSessionCarriesScreenThumbnailsAndSoundAndEndsAnnounced)
{
    if (::access("/usr/bin/ffprobe", X_OK) != 0)
        GTEST_SKIP() << "ffprobe is missing";
    ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
    EXPECT_EQ(statesSince(statesBefore), (std::vector<int>{kStop, kInitialFinish}))
        << "a fresh session is under the moderator's control";

    const size_t beforeUnlock = harness->states().size();
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforeUnlock)) << harness->vupLog();
    const rcv::StreamInfo stream = presentingStream();
    ASSERT_NE(stream.id, 0u);

    const std::vector<rcv::VideoFrame> frames = receiver->videoFrames(stream.id);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(HasNal(frames.front().data, kNalSps) && HasNal(frames.front().data, kNalIdr))
        << "the first unit is a key frame with its parameter sets; " << DescribeUnits(frames);
    EXPECT_GT(DecodedFrames(stream.id, "screen.h264"), 0) << "the screen's H.264 decodes";

    ASSERT_TRUE(TSL::Test::WaitUntil([&] { return !receiver->images().empty(); }, kDeadline))
        << "no thumbnail arrived";
    for (const rcv::ImageRecord& image : receiver->images()) {
        ASSERT_GE(image.data.size(), sizeof kJpegStart);
        EXPECT_TRUE(std::equal(std::begin(kJpegStart), std::end(kJpegStart), image.data.begin()))
            << "thumbnails are JPEG";
    }

    constexpr size_t kBlocks = 10;
    ASSERT_TRUE(TSL::Test::WaitUntil([&] { return receiver->audioBlocks(stream.id).size() >= kBlocks; }, kDeadline))
        << "sound did not arrive";
    for (const rcv::AudioBlock& block : receiver->audioBlocks(stream.id))
        EXPECT_EQ(block.size, kSoundBlockBytes);

    const size_t beforeStop = harness->states().size();
    const std::optional<int> status = harness->stopVup(kDeadline);
    ASSERT_TRUE(status.has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
    EXPECT_EQ(*status, 0) << "SIGINT is an orderly end";
    for (const char* method : {"StopStream", "LogOut", "ByeBye"})
        EXPECT_TRUE(receiver->waitForMessage(method, kDeadlineMs)) << method << " did not reach the receiver";
    EXPECT_TRUE(TSL::Test::ContainsInOrder(harness->states(), {kStop, kTessylFail}, beforeStop))
        << "states after SIGINT end in 1 and 6";
}

// The receiver goes away mid-stream: Vup reports the failure and does not reconnect by
// itself; a restarted Vup presents to the receiver back on the same port.
TEST_F(VupSessionTest, VanishedReceiverEndsInFailureAndARestartedVupPresentsAgain)
{
    if (::access("/usr/bin/ffprobe", X_OK) != 0)
        GTEST_SKIP() << "ffprobe is missing";
    ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
    ASSERT_NE(presentingStream().id, 0u);

    const size_t beforeLoss = harness->states().size();
    receiver->stop();
    ASSERT_TRUE(harness->waitForStates({kTessylFail}, kDeadline, beforeLoss))
        << harness->vupLog() << "\nVup's threads:\n" << TSL::Test::DescribeThreads(harness->vup()->pid());
    if (harness->vup()->running()) {
        ASSERT_TRUE(harness->stopVup(kDeadline).has_value()) << "Vup outlived SIGINT: " << harness->vupLog();
    }

    ASSERT_NO_FATAL_FAILURE(startReceiver(port));
    ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
    const rcv::StreamInfo stream = presentingStream();
    ASSERT_NE(stream.id, 0u);
    const std::vector<rcv::VideoFrame> frames = receiver->videoFrames(stream.id);
    EXPECT_TRUE(HasNal(frames.front().data, kNalIdr)) << "the new session starts with a key frame";
    EXPECT_GT(DecodedFrames(stream.id, "after-restart.h264"), 0);
}

// A receiver that stops talking while the screen streams: the keep-alive bound ends the
// session, the stream closes and Vup reports the failure.
TEST_F(VupSessionTest, SilentReceiverEndsTheSessionWithFailure)
{
    ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);
    const rcv::StreamInfo stream = presentingStream();
    ASSERT_NE(stream.id, 0u);

    const size_t beforeSilence = harness->states().size();
    const size_t eventsBefore = receiver->events().size();
    rcv::Faults faults;
    faults.silent = true;
    receiver->setFaults(faults);
    ASSERT_TRUE(harness->waitForStates({kTessylFail}, kDeadline, beforeSilence)) << harness->vupLog();
    const auto videoDown = receiver->events().waitFor(
        [&](const rcv::Event& e) {
            return e.kind == rcv::EventKind::ChannelDown && e.channel == rcv::ChannelKind::Video &&
                   e.streamId == stream.id;
        },
        kDeadlineMs, eventsBefore);
    EXPECT_TRUE(videoDown) << "the screen stream's video channel stayed open after the session failed; Vup: "
                           << harness->vupLog();
}

// Presenting, stopping and presenting again in one Vup: each later stop leaves the threads
// and descriptors the first one left, and resident memory within a few MiB of it.
TEST_F(VupSessionTest, RepeatedPresentationsLeaveThreadsDescriptorsAndMemoryAsTheFirst)
{
    constexpr long kResidentToleranceKiB = 8 * 1024;
    constexpr int kPresentations = 4;
    ASSERT_NO_FATAL_FAILURE(startVup({"-A", "1"}));
    ASSERT_EQ(receiver->sendUnlock(), rcv::kOk);

    std::optional<TSL::Test::ProcessFigures> first;
    size_t framesSoFar = 0;
    for (int round = 0; round < kPresentations; ++round) {
        SCOPED_TRACE("presentation " + std::to_string(round + 1));
        const size_t eventsBefore = receiver->events().size();
        if (round > 0) {
            const size_t beforePlay = harness->states().size();
            ASSERT_TRUE(harness->sendCtl(kStart));
            ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, beforePlay)) << harness->vupLog();
        }
        ASSERT_TRUE(TSL::Test::WaitUntil(
            [&] {
                return receiver->events().count([&](const rcv::Event& e) {
                           return e.kind == rcv::EventKind::VideoFrame;
                       }) >= framesSoFar + 30;
            },
            kDeadline))
            << "presenting again sent no frames";
        const size_t beforeStop = harness->states().size();
        ASSERT_TRUE(harness->sendCtl(kStop));
        ASSERT_TRUE(harness->waitForStates({kStop}, kDeadline, beforeStop)) << harness->vupLog();
        ASSERT_TRUE(receiver->events().waitFor(
            [&](const rcv::Event& e) {
                return (e.kind == rcv::EventKind::StreamState && e.text == "stopped") ||
                       e.kind == rcv::EventKind::StreamClosed;
            },
            kDeadlineMs, eventsBefore))
            << "the receiver did not hear the stop";
        framesSoFar = VideoFramesSoFar(*receiver);
        // The workers of the stopped stream end on their own after the close.
        const pid_t pid = harness->vup()->pid();
        if (!first) {
            first = SettledFigures(pid);
            ASSERT_TRUE(first) << "Vup's threads and descriptors did not settle";
            continue;
        }
        TSL::Test::ProcessFigures now;
        EXPECT_TRUE(FiguresBackTo(pid, *first, &now)) << Describe(now, *first) << " after the first presentation";
        if (kResidentFiguresMeaningful) {
            EXPECT_LT(now.residentKiB - first->residentKiB, kResidentToleranceKiB)
                << "resident " << now.residentKiB << " KiB, after the first presentation " << first->residentKiB;
        }
    }
}

}  // namespace

// Whole Vup conference sessions against the test receiver: the gadget's bring-up, camera, microphone and speaker paths, the laptop's controls, touches, the streams' end and a second session, a changed offer, and VC-only operation.
#include "VupConferenceFixture.h"

namespace {

using namespace VupE2e;

// A presenting unit that serves the conference from the receiver's offer to its second
// session: every path, the laptop's controls and touches, the stop and the failure of both
// streams in between.
TEST_F(VupConferenceTest, ConferenceCarriesEveryPathAndASecondSessionAfterTheStreamsFailed)
{
    ASSERT_NO_FATAL_FAILURE(startVup({"-M"}));
    EXPECT_EQ(statesSince(statesBefore), (std::vector<int>{kStop, kInitialFinish}));
    size_t from = harness->states().size();
    ASSERT_TRUE(harness->sendCtl(kStart));
    ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, from)) << harness->vupLog();
    ASSERT_NE(presentingStream().id, 0u);

    const Conference first = offerConference();
    ASSERT_NE(first.vc, 0u);
    ASSERT_NO_FATAL_FAILURE(expectEveryPath(first));

    // A touch point down at (0.5, 0.25), then lifted at the right edge.
    rcv::TouchRecord touch;
    touch.points = {{1, 0, 0, 0.5f, 0.25f}, {2, 0, 1, 1.0f, 0.75f}};
    ASSERT_EQ(receiver->sendTouch(touch), rcv::kOk);
    const std::vector<unsigned char> reports = readTouchReports(2 * kTouchReportBytes);
    const std::vector<unsigned char> expected = {16, 1, 0, 0x00, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 0,
                                                 16, 0, 0, 0x00, 0x40, 0x00, 0x30, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TSL::Test::Hex(reports), TSL::Test::Hex(expected)) << "two 13-byte touch reports";

    from = harness->states().size();
    ASSERT_EQ(receiver->sendStreamRequest(rcv::StreamRequest::Stop, first.vc), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kVirtualVcReady}, kDeadline, from)) << harness->vupLog();

    from = harness->states().size();
    const size_t stills = stillCount();
    ASSERT_EQ(receiver->sendStreamError(first.vc, kStreamErrorCode), rcv::kOk);
    ASSERT_EQ(receiver->sendStreamError(first.speaker, kStreamErrorCode), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kNoVcDevice}, kDeadline, from)) << harness->vupLog();
    std::vector<unsigned char> still;
    ASSERT_TRUE(TSL::Test::WaitUntil(
        [&] { return stillCount() > stills && (still = latestStill()) == blackPicture; }, kDeadline))
        << "no black picture at the camera after the VC stream closed";
    EXPECT_EQ(JpegSize(still), std::make_pair(1280, 720));

    from = harness->states().size();
    ASSERT_TRUE(sendKey(kConferenceKey));
    const Conference second = conferenceStarted(first.vc, first.speaker);
    ASSERT_NE(second.vc, 0u);
    EXPECT_TRUE(harness->waitForStates({kVcConnectSuccess, kVcConnectSuccess}, kDeadline, from)) << harness->vupLog();
    EXPECT_EQ(ReadWholeFile(gadgetFile("modes.txt")), "0\n") << "the gadget is set up once";
    ASSERT_NO_FATAL_FAILURE(expectEveryPath(second));
}

// An offer that changes while the conference runs switches the feature off for the rest of
// the run: both streams end and the conference key opens no new ones.
TEST_F(VupConferenceTest, ChangedOfferWhileRunningSwitchesTheFeatureOff)
{
    ASSERT_NO_FATAL_FAILURE(startVup({"-M"}));
    const Conference c = offerConference();
    ASSERT_NE(c.vc, 0u);

    size_t from = harness->states().size();
    ASSERT_EQ(receiver->sendVcAvailable(true, true, false), rcv::kOk);
    ASSERT_TRUE(harness->waitForStates({kNoVcDevice}, kDeadline, from)) << harness->vupLog();
    const auto closed = [&](uint32_t id) {
        return TSL::Test::WaitUntil([&] { return receiver->stream(id)->state == rcv::StreamState::Closed; }, kDeadline);
    };
    EXPECT_TRUE(closed(c.vc)) << "the VC stream stayed open";
    EXPECT_TRUE(closed(c.speaker)) << "the speaker stream stayed open";

    // The bus handles its signals one after the other: once the start of presenting that
    // follows the key is reported, the key has been handled.
    const size_t opens = receiver->messages("OpenStream").size();
    from = harness->states().size();
    ASSERT_TRUE(sendKey(kConferenceKey));
    ASSERT_TRUE(harness->sendCtl(kStart));
    ASSERT_TRUE(harness->waitForStates({kStart}, kDeadline, from)) << harness->vupLog();
    EXPECT_EQ(receiver->messages("OpenStream").size(), opens) << "the switched-off feature opened a stream";
    EXPECT_EQ(receiver->latestStream(kVcStream)->id, c.vc);
}

// A unit serving only the conference captures no screen, and carries every conference path.
TEST_F(VupConferenceTest, VcOnlyUnitCapturesNoScreenAndCarriesTheConferencePaths)
{
    ASSERT_NO_FATAL_FAILURE(startVup({"-D", "1", "-M"}));
    const Conference c = offerConference();
    ASSERT_NE(c.vc, 0u);
    ASSERT_NO_FATAL_FAILURE(expectEveryPath(c));

    for (const rcv::StreamInfo& stream : receiver->streams()) {
        if (stream.type == kScreenStream) {
            EXPECT_EQ(receiver->videoFrames(stream.id).size(), 0u) << "a VC-only unit sent screen frames";
            EXPECT_EQ(receiver->audioBlocks(stream.id).size(), 0u) << "a VC-only unit sent screen sound";
        }
    }
    EXPECT_TRUE(receiver->images().empty()) << "a VC-only unit sent thumbnails";
}

}  // namespace

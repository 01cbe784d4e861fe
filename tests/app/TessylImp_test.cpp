// The application facade: reports to slots and follow-up calls, layout changes, session gating, connecting by address, the black picture and debug mode.
#include "TessylImpFixture.h"

#include "AudioCaptureEngine.h"
#include "RunProgram.h"

#include <fstream>

namespace {

using TSL::test::RecordingKF;
using TSL::test::TessylImpFixture;
using Strings = std::vector<std::string>;

// Drives the application object imp from below: a test raises a report by calling one of the m_fn
// callbacks on kf, then looks at two records, slots() for what the application was told and
// kf->calls() for what went back down. Where whole lists are compared, an extra or misplaced entry
// fails as a missing one does.
class TessylImpFacade : public TessylImpFixture {};

// All rows run in one session on the same objects, so state carries over from row to row. The mute
// and volume rows still expect rx1 in their calls although the disconnected and logged-out rows
// ran before them.
TEST_F(TessylImpFacade, EachReportCallsItsSlotWithItsCodeAndItsFollowUp)
{
    struct Case {
        const char* name;
        std::function<void(KF&, UEventComm&)> fire;
        Strings slots;
        Strings calls;
    } cases[] = {
        {"connected", [](KF& k, UEventComm&) { k.m_fnOnClientConnected("rx1"); }, {}, {}},
        {"identifier", [](KF& k, UEventComm&) { k.m_fnOnClientSetPinCodeConfig("rx1", nullptr); }, {"ConnectionResult(0)"}, {}},
        {"null identifier", [](KF& k, UEventComm&) { k.m_fnOnClientSetPinCodeConfig(nullptr, nullptr); }, {}, {}},
        {"connection failed", [](KF& k, UEventComm&) { k.m_fnOnClientConnectionFailed("rx1", -5); }, {"ConnectionResult(1)"}, {}},
        {"disconnected", [](KF& k, UEventComm&) { k.m_fnOnClientDisconnected("rx1"); }, {"DisconnectionResult(0)"}, {}},
        {"logged in", [](KF& k, UEventComm&) { k.m_fnOnClientLoggedIn("rx1"); }, {"LoginResult(0)"}, {}},
        {"log-in failed", [](KF& k, UEventComm&) { k.m_fnOnClientLoginFailed("rx1", -3); }, {"LoginResult(1)"}, {}},
        {"logged out", [](KF& k, UEventComm&) { k.m_fnOnClientLoggedOut("rx1"); }, {"LogoutResult(0)"}, {}},
        {"stream opened", [](KF& k, UEventComm&) { k.m_fnOnClientStreamOpened("rx1", 4); }, {"StreamOpened"}, {}},
        {"stream will close", [](KF& k, UEventComm&) { k.m_fnOnClientStreamWillBeClosed("rx1", 4); }, {"ProjectionClosed"}, {}},
        {"stream closed", [](KF& k, UEventComm&) { k.m_fnOnClientStreamClosed("rx1", 4); }, {}, {}},
        {"open failed", [](KF& k, UEventComm&) { k.m_fnOnClientOpenStreamFailed("rx1", 4, -1); }, {}, {}},
        {"started", [](KF& k, UEventComm&) { k.m_fnOnClientStreamStarted("rx1", 4); }, {"PlayResult(0)"}, {}},
        {"start failed full", [](KF& k, UEventComm&) { k.m_fnOnClientStartStreamFailed("rx1", 4, -974); }, {"PlayResult(1)"}, {}},
        {"start failed", [](KF& k, UEventComm&) { k.m_fnOnClientStartStreamFailed("rx1", 4, -1); }, {"PlayResult(1)"}, {}},
        {"stopped", [](KF& k, UEventComm&) { k.m_fnOnClientStreamStopped("rx1", 4); }, {"StopResult(0)"}, {}},
        {"paused", [](KF& k, UEventComm&) { k.m_fnOnClientStreamPaused("rx1", 4); }, {}, {}},
        {"resumed", [](KF& k, UEventComm&) { k.m_fnOnClientStreamResumed("rx1", 4); }, {}, {}},
        {"resume failed", [](KF& k, UEventComm&) { k.m_fnOnClientResumeStreamFailed("rx1", 4, -2); }, {}, {}},
        {"muted", [](KF& k, UEventComm&) { k.m_fnOnDeviceMuted("rx1"); }, {}, {}},
        {"unmuted", [](KF& k, UEventComm&) { k.m_fnOnDeviceUnmuted("rx1"); }, {}, {}},
        {"locked", [](KF& k, UEventComm&) { k.m_fnOnDeviceLocked("rx1"); }, {"Locked"}, {}},
        {"unlocked", [](KF& k, UEventComm&) { k.m_fnOnDeviceUnlocked("rx1"); }, {"Unlocked"}, {}},
        {"kicked out", [](KF& k, UEventComm&) { k.m_fnOnClientKickOut("rx1", 2); }, {"KickOut"}, {}},
        {"one to many", [](KF& k, UEventComm&) { k.m_fnOnOne2ManyMaximumError("rx1"); }, {"One2ManyMaximumError"}, {}},
        {"time-out", [](KF& k, UEventComm&) { k.m_fnOnClientError("rx1", -992, TSL::Client::State{}); }, {"ErrorOccurred"}, {}},
        {"other error", [](KF& k, UEventComm&) { k.m_fnOnClientError("rx1", -991, TSL::Client::State{}); }, {}, {}},
        {"source engine", [](KF& k, UEventComm&) { k.m_fnOnSourceEngineNotify(5); }, {"SourceEngineEvent(5)"}, {}},
        {"conference offer", [](KF& k, UEventComm&) { k.m_fnOnVCAvailable(true, false, true, false); }, {"VCAvailable(1010)"}, {}},
        {"camera started", [](KF& k, UEventComm&) { k.m_fnOnClientUACStreamStarted("rx1", 6); }, {"UVCStarted"}, {}},
        {"camera stopped", [](KF& k, UEventComm&) { k.m_fnOnClientUACStreamStopped("rx1", 6); }, {"UVCStopped"}, {}},
        {"camera will close", [](KF& k, UEventComm&) { k.m_fnOnClientUACStreamWillBeClosed("rx1", 6); }, {"UACStreamClosed"}, {}},
        {"camera closed", [](KF& k, UEventComm&) { k.m_fnOnClientUACStreamClosed("rx1", 6); }, {"UACStreamGone"}, {}},
        {"camera open failed", [](KF& k, UEventComm&) { k.m_fnOnClientOpenUACStreamFailed("rx1", 6, -1); }, {"OpenUACStreamFailed"}, {}},
        {"speaker started", [](KF& k, UEventComm&) { k.m_fnOnClientSpeakerStreamStarted("rx1", 7); }, {"SpeakerStarted"}, {}},
        {"speaker stopped", [](KF& k, UEventComm&) { k.m_fnOnClientSpeakerStreamStopped("rx1", 7); }, {"SpeakerStopped"}, {}},
        {"speaker will close", [](KF& k, UEventComm&) { k.m_fnOnClientSpeakerStreamWillBeClosed("rx1", 7); }, {"SpeakerStreamClosed"}, {}},
        {"speaker closed", [](KF& k, UEventComm&) { k.m_fnOnClientSpeakerStreamClosed("rx1", 7); }, {"SpeakerStreamGone"}, {}},
        {"speaker open failed", [](KF& k, UEventComm&) { k.m_fnOnClientOpenSpeakerStreamFailed("rx1", 7, -1); }, {"OpenSpeakerStreamFailed"}, {}},
        {"video data", [](KF& k, UEventComm&) { k.m_fnOnStreamHandleVideoData(1, true, "x", 1); }, {}, {}},
        {"audio data", [](KF& k, UEventComm&) { k.m_fnOnStreamHandleAudioData(1, "x", 1); }, {}, {}},
        {"play to pc", [](KF&, UEventComm& e) { e.PlayToPC(true); }, {}, {"PlayToPC(1)"}},
        {"microphone mute", [](KF&, UEventComm& e) { e.VCMicrophoneMute(true); }, {}, {"SetVCMicrophoneMute(rx1,1)"}},
        {"speaker mute", [](KF&, UEventComm& e) { e.SpeakerMute(false); }, {}, {"SetSpeakerMute(rx1,0)"}},
        {"speaker volume", [](KF&, UEventComm& e) { e.SpeakerVolume(40); }, {}, {"SetSpeakerVolume(rx1,40)"}},
        {"play to unit", [](KF&, UEventComm& e) { e.PlayToWPS(false); }, {}, {}},
    };
    imp->BindCallback();
    openSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        c.fire(*kf, *events);
        EXPECT_EQ(slots(), c.slots);
        EXPECT_EQ(kf->calls(), c.calls);
    }
    // Codes -974 and -1 both give PlayResult(1), so this log line is what tells them apart. A
    // count of one also shows that the -1 row did not write it.
    EXPECT_EQ(log.messages.count("onClientStartStreamFailed by eErrorCodeIsFull"), 1u);
}

// After the null case, each flag is brought to true before a report is expected to clear it;
// otherwise the false checks would hold without any handler having run.
TEST_F(TessylImpFacade, ReportsSetAndClearTheSessionFlags)
{
    imp->BindCallback();
    kf->m_fnOnClientConnected(nullptr);
    EXPECT_FALSE(imp->IsConnected());
    kf->m_fnOnClientConnected("rx1");
    EXPECT_TRUE(imp->IsConnected());
    kf->m_fnOnClientSetPinCodeConfig("rx1", nullptr);
    EXPECT_EQ(imp->ClientId(), "rx1");
    kf->m_fnOnClientLoggedIn("rx1");
    EXPECT_TRUE(imp->IsLoggedIn());
    kf->m_fnOnClientLoginFailed("rx1", -1);
    EXPECT_FALSE(imp->IsLoggedIn());
    kf->m_fnOnClientLoggedIn("rx1");
    kf->m_fnOnClientLoggedOut("rx1");
    EXPECT_FALSE(imp->IsLoggedIn());
    kf->m_fnOnClientDisconnected("rx1");
    EXPECT_FALSE(imp->IsConnected());
    kf->m_fnOnClientConnected("rx1");
    kf->m_fnOnClientConnectionFailed("rx1", -1);
    EXPECT_FALSE(imp->IsConnected());
}

// The last position is remembered, so the steps depend on their order. The second 7 repeats the
// first and yields only SpecialRequest(1), with no new pause. Going from 2 to 3 calls
// InapparentResume() again although nothing was paused in between, because the call follows a
// change of position and not a change between paused and running.
TEST_F(TessylImpFacade, LayoutChangesPauseOrResumeTheCaptureOncePerNewPosition)
{
    struct Step {
        int position;
        Strings slots;
        Strings calls;
    } steps[] = {
        {7, {"SpecialRequest(1)", "StreamLayoutChanged(0)"}, {"InapparentPause()"}},
        {7, {"SpecialRequest(1)"}, {}},
        {2, {"SpecialRequest(1)", "StreamLayoutChanged(1)"}, {"InapparentResume()"}},
        {3, {"SpecialRequest(1)", "StreamLayoutChanged(0)"}, {"InapparentResume()"}},
        {3, {"SpecialRequest(1)"}, {}},
        {1, {"SpecialRequest(1)", "StreamLayoutChanged(0)"}, {"InapparentResume()"}},
    };
    imp->BindCallback();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.position);
        clearRecords();
        kf->m_fnOnStreamLayoutChanged("rx1", 4, static_cast<TSL::_StreamLayoutPosition>(step.position), nullptr, 0);
        EXPECT_EQ(slots(), step.slots);
        EXPECT_EQ(kf->calls(), step.calls);
    }
}

TEST_F(TessylImpFacade, LayoutReportsDoNothingInConferenceOnlyOperation)
{
    imp->m_fnStreamLayoutChanged = nullptr;
    imp->BindCallback();
    // With the slot set, position 7 gives SpecialRequest(1), StreamLayoutChanged(0) and a pause in
    // the test above; here none of the three may appear.
    kf->m_fnOnStreamLayoutChanged("rx1", 4, static_cast<TSL::_StreamLayoutPosition>(7), nullptr, 0);
    EXPECT_TRUE(slots().empty());
    EXPECT_TRUE(kf->calls().empty());
}

// Shutting down takes two phases: the switch-off asks for both stops, and each close waits for its
// stream's stopped report. The same two reports are sent before and after the switch-off, so the
// closes must come from the state it sets.
TEST_F(TessylImpFacade, SwitchingTheConferenceOffClosesStreamsAsSoonAsTheyStop)
{
    imp->BindCallback();
    openSession();
    kf->m_fnOnClientUACStreamStopped("rx1", 6);
    kf->m_fnOnClientSpeakerStreamStopped("rx1", 7);
    EXPECT_TRUE(kf->calls().empty()) << "without the switch-off, a stop closes nothing";

    imp->DisableVCFeature();
    EXPECT_EQ(kf->calls(), (Strings{"stopUACStream(rx1)", "stopSpeakerStream(rx1)"}));
    kf->clear();
    kf->m_fnOnClientUACStreamStopped("rx1", 6);
    kf->m_fnOnClientSpeakerStreamStopped("rx1", 7);
    EXPECT_EQ(kf->calls(), (Strings{"closeUACStream(rx1)", "closeSpeakerStream(rx1)"}));
}

TEST_F(TessylImpFacade, CameraStreamOpenedSetsUpTheCameraThenStartsTheStream)
{
    imp->BindCallback();
    openSession();
    kf->m_fnOnClientUACStreamOpened("rx1", 6);
    // The start may arrive after the report has returned, so the test polls for it. Once it is
    // there, the full list can be compared: UVCInit(1) must stand before it, since the camera has
    // to be set up before its stream starts.
    ASSERT_TRUE(WaitUntil([&] { return kf->called("startUACStream(rx1)"); }));
    EXPECT_EQ(kf->calls(), (Strings{"UVCInit(1)", "startUACStream(rx1)"}));
}

// Operations run first with no session, where nothing may reach kf, and then after reports have
// built the session up step by step.
TEST_F(TessylImpFacade, OperationsWaitForTheirSessionState)
{
    EXPECT_FALSE(imp->Connect(""));
    EXPECT_FALSE(imp->Login("unit", "ignored")) << "not connected";
    EXPECT_EQ(imp->Play(), 0);
    imp->Play(false);
    imp->Stop();
    imp->Pause();
    imp->Resume(true);
    imp->FullScreen();
    imp->AutoLayout();
    imp->ForwardMessage("{}");
    EXPECT_FALSE(imp->Disconnect());
    EXPECT_TRUE(kf->calls().empty());
    EXPECT_EQ(log.messages.count("Play Failed due to is not Login"), 1u);

    imp->BindCallback();
    kf->m_fnOnClientConnected("rx1");
    EXPECT_FALSE(imp->Login("", "ignored")) << "no name";
    kf->m_fnOnClientSetPinCodeConfig("rx1", nullptr);
    kf->m_fnOnClientLoggedIn("rx1");
    kf->clear();
    // A value other than 0, which Play also returns without a log-in, so the check shows that kf's
    // own result is passed through.
    kf->playResult = -7;
    EXPECT_EQ(imp->Play(), -7);
    // Resume(true) is passed on as 2, while Resume(false) and the call without an argument both
    // become 1.
    imp->Resume(true);
    imp->Resume(false);
    imp->Resume();
    imp->Play(true);
    // Disconnect uses up the identifier: the second call has nothing to name and returns false, so
    // the list ends with a single disconnect(rx1).
    EXPECT_TRUE(imp->Disconnect());
    EXPECT_FALSE(imp->Disconnect()) << "the identifier is gone";
    EXPECT_EQ(kf->calls(), (Strings{"play(rx1,1)", "resume(rx1,2)", "resume(rx1,1)", "resume(rx1,1)", "play(rx1,1)",
                                    "fullScreen(rx1)", "disconnect(rx1)"}));
}

TEST_F(TessylImpFacade, LoginHandsTheConfiguredTokenAndNeverLogsIt)
{
    imp->BindCallback();
    kf->m_fnOnClientConnected("rx1");
    kf->m_fnOnClientSetPinCodeConfig("rx1", nullptr);
    kf->clear();
    // The caller's second argument, other, does not appear in the recorded call; kToken takes its
    // place.
    EXPECT_TRUE(imp->Login("unit", "other"));
    EXPECT_EQ(kf->calls(), (Strings{std::string("logIn(rx1,unit,") + kToken + ")"}));
    for (const std::string& line : log.syslog.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// Connecting takes two steps: the address goes to addManualDevice, and connect gets the name that
// came out of it. With h:5000 the registry sees the port, yet connect is asked for h alone. When
// no receiver comes back, connect is skipped, Connect returns false and the application hears
// ConnectionResult(1).
TEST_F(TessylImpFacade, ConnectAsksForTheReceiverTheRegistryNamed)
{
    struct Case {
        const char* address;
        bool result;
        Strings calls;
        Strings slots;
    } cases[] = {
        {"h", true, {"addManualDevice(h)", "connect(h)"}, {}},
        {"h:5000", true, {"addManualDevice(h:5000)", "connect(h)"}, {}},
        {"refused", false, {"addManualDevice(refused)"}, {"ConnectionResult(1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        clearRecords();
        EXPECT_EQ(imp->Connect(c.address), c.result);
        EXPECT_EQ(kf->calls(), c.calls);
        EXPECT_EQ(slots(), c.slots);
        // The address is kept as typed, port included, and also after a refusal.
        EXPECT_EQ(imp->Address(), c.address);
    }
}

TEST_F(TessylImpFacade, SettingsReachTheProtocolFacadeBeforeItInitialises)
{
    EXPECT_EQ(constructionCalls, (Strings{"setLogLevel(7)", "setLogPath(/userdata/VupLog/,VupClient)"}));
    imp->SetResolution(1280, 720);
    imp->SetFramePerSecond(30);
    ASSERT_TRUE(imp->Init(true));
    const Strings calls = kf->calls();
    ASSERT_GE(calls.size(), 4u);
    // The test fixes just the opening four calls. Resolution, frame rate and conference mode have
    // to precede init(); whatever Init does afterwards is left open.
    EXPECT_EQ(Strings(calls.begin(), calls.begin() + 4),
              (Strings{"setResolution(1280,720)", "setFramePerSecond(30)", "setVCMode(1)", "init()"}));
}

TEST_F(TessylImpFacade, InitBindsAndStartsOnlyWhenTheProtocolFacadeInitialises)
{
    // The failure comes first and the same object is then initialised again, so a failed Init must
    // leave it able to start later.
    kf->initResult = -994;
    EXPECT_FALSE(imp->Init(false));
    EXPECT_EQ(log.messages.count("Failed to Initial KF"), 1u);
    EXPECT_EQ(log.messages.count("Init USB Event"), 0u);
    kf->initResult = 0;
    EXPECT_TRUE(imp->Init(true));
    EXPECT_EQ(log.messages.count("Init USB Event"), 1u);
    ASSERT_TRUE(kf->m_fnOnClientLoggedIn) << "bound by Init";
    EXPECT_NE(imp->CaptureEngine(), nullptr);
    EXPECT_EQ(imp->CaptureEngine()->GetCardName(), AudioCaptureEngine::kGadgetCard);
}

TEST_F(TessylImpFacade, CleanScreenSendsTheBlackPictureWhenItIsInstalled)
{
    EXPECT_FALSE(imp->CleanVCScreen());
    EXPECT_EQ(log.messages.count("Could not find the Black JPEG file"), 1u);
    EXPECT_TRUE(kf->calls().empty());

    std::filesystem::copy_file(TSL_BLACK_JPEG_PATH, root.path() + TessylImp::kBlackPicturePath);
    EXPECT_TRUE(imp->CleanVCScreen());
    // Taken from the source file rather than written as a number, so the picture can change
    // without touching this test; a match shows that the whole file was sent.
    const auto size = std::filesystem::file_size(TSL_BLACK_JPEG_PATH);
    EXPECT_EQ(kf->calls(), (Strings{"ClearVCScreen(" + std::to_string(size) + ")"}));
    // The length check protects the two index accesses below. FF D8 is the marker a JPEG file
    // starts with.
    ASSERT_GE(kf->lastPicture.size(), 4u);
    EXPECT_EQ(kf->lastPicture[0], 0xFF);
    EXPECT_EQ(kf->lastPicture[1], 0xD8);
}

TEST_F(TessylImpFacade, GeneratedBlackPictureIs1280By720)
{
    const std::string out = root.path() + "/probe.txt";
    const int status = TSL::Test::RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width,height", "-of", "csv=p=0", "-o", out, TSL_BLACK_JPEG_PATH});
    // A status of -1 is taken to mean that the program could not be run, which skips the test;
    // another non-zero status is a real failure.
    if (status == -1)
        GTEST_SKIP() << "ffprobe is not installed";
    ASSERT_EQ(status, 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "1280,720");
}

// The file decides, not the argument: true has no effect while it is missing, and false switches
// the output on once it exists.
TEST_F(TessylImpFacade, DebugModeNeedsTheDebugFile)
{
    imp->EnableDebugMode(true);
    EXPECT_TRUE(kf->calls().empty()) << "no /tmp/debug.conf: debug output stays off";

    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before EnableDebugMode reads it.
    std::ofstream(root.path() + "/tmp/debug.conf")
        << R"({"OutputPath":"/tmp/","VCAudioRecord":{"Enable":true,"Output":"speaker.pcm"}})";
    imp->EnableDebugMode(false);
    EXPECT_EQ(kf->calls(), (Strings{"EnableDebugMode()"}));
    EXPECT_EQ(log.messages.count("Debug Mode On for VC Speaker"), 1u);
    // The logged path joins OutputPath and Output, /tmp/ and speaker.pcm, without the test root;
    // the file itself is created below that root, as the next check shows.
    EXPECT_EQ(log.messages.count("Output Path: /tmp/speaker.pcm"), 1u);
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/tmp/speaker.pcm"));
}

}  // namespace

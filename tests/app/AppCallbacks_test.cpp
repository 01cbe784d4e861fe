// Tests of the application handlers and workers against a recording facade and state channel.
#include "AppCallbacks.h"
#include "AppTestSupport.h"
#include "AppTiming.h"
#include "RootPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace VupTest;

namespace {

// The fake gadget is installed as a plain function, so it cannot carry state of its own; the log
// it writes to and the result it returns live here instead. SetUp points this at the fixture's
// log, a test may redirect it for one row, and TearDown clears it again.
TSL::test::LineLog* gGadgetCalls = nullptr;
// Atomic because the bring-up that calls the fake runs on a worker thread while the test thread
// sets the value.
std::atomic<int> gGadgetResult{0};

// Stands in for the USB gadget bring-up: it logs its two arguments and returns the result the test
// chose. A call with mode 2 and flags 0 is logged as "gadget 2 0".
int FakeGadgetInit(int mode, int flags)
{
    // The log may be null between tests, and the fake then just returns its result.
    if (gGadgetCalls != nullptr)
        gGadgetCalls->add("gadget " + std::to_string(mode) + " " + std::to_string(flags));
    return gGadgetResult;
}

// The line the recording facade logs when a key press is passed to the moderator instead of being
// acted on; tests compare it with whole call lines.
const std::string kForward = std::string("ForwardMessage ") + kModeratorControlMessage;

class AppCallbacksTest : public testing::Test {
protected:
    // The state is reset before the fakes go in, so a test starts from known flags. TSImp and
    // DBComm are raw pointers into this fixture, which TearDown takes back before the fixture is
    // destroyed.
    void SetUp() override
    {
        ResetAppState();
        gGadgetCalls = &gadget;
        gGadgetResult = 0;
        SetUsbGadgetInit(FakeGadgetInit);
        TSImp = &facade;
        DBComm = &channel.bus;
    }
    void TearDown() override
    {
        // The workers must end first: they still use the facade, the channel and the gadget log
        // that the next lines take away.
        EXPECT_TRUE(WaitForWorkers());
        TSImp = nullptr;
        DBComm = nullptr;
        SetUsbGadgetInit(nullptr);
        gGadgetCalls = nullptr;
    }

    // A session that is up: connected, logged in, stream open, unlocked.
    void SessionUp()
    {
        IsConnected = true;
        IsLogin = true;
        IsStreamOpened = true;
        IsModeratorMode = false;
    }

    LogLines log;
    // The default targets of TSImp and DBComm. A test that points them at an object local to a
    // loop has to point them back here after the loop, because that object is gone by then.
    RecordingFacade facade;
    RecordingChannel channel;
    TSL::test::LineLog gadget;
};

TEST_F(AppCallbacksTest, ResultHandlersAnswerThePollAndReportFailures)
{
    // One handler call per row. The expected result 2 means that the handler left the poll
    // unanswered, since 2 is the value set before the call; states lists what must have gone out
    // on the bus, empty for none.
    struct Case {
        const char* name;
        void (*handler)(int);
        int code;
        bool streamOpen;
        bool networkAlive;
        int expectedResult;
        std::vector<int> states;
    };
    const Case cases[] = {
        {"connected", ConnectionResult, 0, false, true, 0, {}},
        {"connection refused", ConnectionResult, 1, false, true, 1, {6}},
        {"logged in", LoginResult, 0, false, true, 0, {}},
        {"log-in refused", LoginResult, 3, false, true, 1, {6}},
        {"logged out, network up", LogoutResult, 0, false, true, 0, {6}},
        {"logged out, network down", LogoutResult, 0, false, false, 0, {}},
        {"log-out failed", LogoutResult, 1, false, true, 2, {}},
        {"disconnected while streaming", DisconnectionResult, 0, true, true, 0, {6}},
        {"disconnected, network down", DisconnectionResult, 0, true, false, 0, {}},
        {"disconnected without a stream", DisconnectionResult, 0, false, true, 2, {}},
        {"stop failed", StopResult, 1, false, true, 1, {}},
        {"stopped", StopResult, 0, false, true, 0, {1}},
        {"play refused", PlayResult, 2, false, true, 1, {1}},
        {"playing", PlayResult, 0, false, true, 0, {0}},
    };
    // The poll must not end before the state is out: main may exit on the result.
    struct ResultAtSend : RecordingChannel {
        std::vector<int> seen;
        int Run(const std::vector<std::string>& argv) override
        {
            // Taken before the base class records the send, so it shows what a poll would have
            // read at the moment the state went out.
            seen.push_back(iResult);
            return RecordingChannel::Run(argv);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultAtSend states;
        DBComm = &states.bus;
        // The value of a poll still waiting. The handlers in the table publish 0 or 1, so a 2
        // afterwards proves that nothing was published, as in the row of the failed log-out.
        iResult = 2;
        IsStreamOpened = c.streamOpen;
        IsNetworkAlive = c.networkAlive;
        c.handler(c.code);
        EXPECT_EQ(iResult, c.expectedResult);
        EXPECT_EQ(states.sent(), c.states);
        // One 2 is expected for each state sent. For "logged out, network up" that is {2}; a
        // handler that published its result first would give {0}. Rows without a state expect an
        // empty list.
        EXPECT_EQ(states.seen, std::vector<int>(c.states.size(), 2)) << "the result is published after the state";
    }
    DBComm = &channel.bus;
}

TEST_F(AppCallbacksTest, ConnectAndLoginFlagsFollowTheirResults)
{
    ConnectionResult(0);
    LoginResult(0);
    EXPECT_TRUE(IsConnected);
    EXPECT_TRUE(IsLogin);
    LogoutResult(0);
    EXPECT_FALSE(IsLogin);
    // A disconnection without an open stream leaves the result unanswered, as the table above
    // shows, so the stream is opened first to take the full path.
    IsStreamOpened = true;
    DisconnectionResult(0);
    EXPECT_FALSE(IsConnected);
    EXPECT_FALSE(IsStreamOpened);
}

TEST_F(AppCallbacksTest, PlayResultReportsStartOrTheFirstFailure)
{
    // The state sent after a failure depends on the mode and on an earlier success: 1 in manual
    // mode, 6 for a first failure in auto-present mode, and none once a play has succeeded in that
    // mode.
    struct Case {
        const char* name;
        bool autoPresent;
        bool succeededBefore;
        int code;
        std::vector<int> states;
        int playState;
    };
    const Case cases[] = {
        {"started", false, false, 0, {0}, 1},
        {"first start failed, manual", false, false, 1, {1}, 0},
        {"first start failed, auto-present", true, false, 1, {6}, 0},
        {"later start failed", true, true, 1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingChannel states;
        DBComm = &states.bus;
        IsBYODAutoPresent = c.autoPresent;
        PlaySuccessed = c.succeededBefore;
        // Takes the action guard as a key press would, so the check below proves that PlayResult
        // releases it after a failure as well as after a start.
        SetMutex(true);
        PlayResult(c.code);
        EXPECT_EQ(states.sent(), c.states);
        EXPECT_EQ(PlayState, c.playState);
        EXPECT_EQ(iResult, c.code == 0 ? 0 : 1);
        EXPECT_FALSE(GetMutex());
    }
    // Checked after the loop: the start was the first row, and the three failures that followed
    // must not have changed the status.
    EXPECT_EQ(SourceEngineStatus, 2) << "a start means the capture has a signal";
    DBComm = &channel.bus;
}

TEST_F(AppCallbacksTest, KickOutStopsDisconnectsAndSilencesTheStopReport)
{
    SessionUp();
    PlayState = 1;
    OnKickOut();
    // The kick-out work ends with state 6, so once it has been seen both facade calls are already
    // in the log and can be compared without joining the worker.
    ASSERT_TRUE(channel.states.waitFor("state 6"));
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"Stop", "Disconnect"}));
    // The first stop result uses up the kick-out flag and sends nothing. The second finds the flag
    // cleared and reports as usual, which turns the states from {6} into {6, 1}.
    StopResult(0);
    EXPECT_EQ(channel.sent(), std::vector<int>{6}) << "the stop after a kick-out reports no Stop";
    EXPECT_FALSE(IsModeratorKickOut);
    StopResult(0);
    EXPECT_EQ(channel.sent(), (std::vector<int>{6, 1}));
}

TEST_F(AppCallbacksTest, KeyEventsTurnIntoFacadeCalls)
{
    // Keys 0 and 1 are press and hold of the presentation button, 2 and 3 press and hold of the
    // conference button. The flags are set before the key, and calls holds the complete list of
    // facade calls expected from it.
    struct Case {
        const char* name;
        int key;
        bool loggedIn;
        bool autoPresent;
        bool vcOnly;
        bool moderator;
        int playState;
        bool fullScreen;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"press, not logged in", 0, false, false, false, false, 0, false, {}},
        {"press, auto-present", 0, true, true, false, false, 0, false, {}},
        {"press, VC only", 0, true, false, true, false, 0, false, {}},
        {"press, moderator", 0, true, false, false, true, 0, false, {kForward}},
        {"press, idle", 0, true, false, false, false, 0, false, {"Play"}},
        {"press, presenting", 0, true, false, false, false, 1, false, {"Stop"}},
        {"hold, not logged in", 1, false, false, false, false, 1, false, {}},
        {"hold, VC only", 1, true, false, true, false, 1, false, {}},
        {"hold, moderator", 1, true, false, false, true, 1, false, {kForward}},
        {"hold, auto-present presenting", 1, true, true, false, false, 1, false, {"FullScreen"}},
        {"hold, presenting full screen", 1, true, false, false, false, 1, true, {"AutoLayout"}},
        {"hold, idle", 1, true, false, false, false, 0, true, {"PlayWithLayout 0"}},
        {"conference press, auto-present", 2, true, true, false, false, 0, false, {}},
        {"conference press, no offer", 2, true, false, false, false, 0, false, {}},
        {"conference hold, manual", 3, true, false, false, false, 1, false, {}},
        {"other key", 7, true, false, false, false, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFacade keys;
        TSImp = &keys;
        // A press that starts or stops a play keeps the action guard until its result arrives, and
        // no result arrives in this loop. Without the reset the next row's key would be skipped.
        ResetAppState();
        IsConnected = c.loggedIn;
        IsLogin = c.loggedIn;
        IsBYODAutoPresent = c.autoPresent;
        bIsVCOnly = c.vcOnly;
        IsModeratorMode = c.moderator;
        PlayState = c.playState;
        IsFullScreen = c.fullScreen;
        InputKeyState(c.key);
        EXPECT_EQ(keys.calls.lines(), c.calls);
        // A hold that changed the layout must also leave the flag in step: true after
        // "FullScreen", false after "AutoLayout" or "PlayWithLayout 0". The idle row starts with
        // the flag true and so shows it being cleared.
        if (c.key == 1 && c.calls.size() == 1 && c.calls[0] != kForward) {
            EXPECT_EQ(IsFullScreen, c.calls[0] == "FullScreen");
        }
        // Done inside the loop because the facade of this row is destroyed at the end of the pass,
        // and a worker still running would call into it.
        ASSERT_TRUE(WaitForWorkers());
    }
    TSImp = &facade;
}

TEST_F(AppCallbacksTest, ConferenceKeyFollowsTheOfferAndTheGadget)
{
    // The key needs an offer, an initialised gadget, and neither the disable nor the interrupt
    // flag. With no stream open it enables the feature; with open but stopped streams it restarts
    // video and then speaker; with running streams it does nothing.
    struct Case {
        const char* name;
        bool offered, disabled, gadgetUp, streamOpen, streamStopped, interrupted;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"offered, gadget up", true, false, true, false, false, false, {"EnableVCFeature"}},
        {"gadget not up", true, false, false, false, false, false, {}},
        {"interrupted by a closed session", true, false, true, false, false, true, {}},
        {"feature switched off", true, true, true, false, false, false, {}},
        {"streams stopped", true, false, true, true, true, false, {"StartVCStream", "StartSpeakerStream"}},
        {"streams running", true, false, true, true, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFacade keys;
        TSImp = &keys;
        // This loop does not reset the application state, so all six flags are set for each row; a
        // new flag that the key depends on has to be set here too.
        IsWPSSupportVC = c.offered;
        IsVCFunctionDisable = c.disabled;
        IsVCDeviceInitialed = c.gadgetUp;
        IsVCStreamOpened = c.streamOpen;
        IsVCStreamStopped = c.streamStopped;
        IsVCFunctionInterrupt = c.interrupted;
        InputKeyState(2);
        EXPECT_EQ(keys.calls.lines(), c.calls);
    }
    TSImp = &facade;
}

TEST_F(AppCallbacksTest, SecondPressWaitsForTheResultOfTheFirst)
{
    SessionUp();
    InputKeyState(0);
    InputKeyState(0);
    EXPECT_EQ(facade.calls.lines(), std::vector<std::string>{"Play"});
    EXPECT_TRUE(log.messages.waitFor("Input Key action is running. Skip this"));
    // The result of the first press releases the guard and marks the unit as presenting, which is
    // why the next press gives "Stop" and not a second "Play".
    PlayResult(0);
    InputKeyState(0);
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"Play", "Stop"}));
    // The "Stop" above holds the guard again. The notice with false leaves it held, so the hold is
    // dropped; the notice with true releases it, and the same hold then reaches the facade.
    SpecialRequest(false);
    InputKeyState(1);
    EXPECT_EQ(facade.calls.count("FullScreen"), 0u) << "only a releasing layout notice frees the guard";
    SpecialRequest(true);
    InputKeyState(1);
    EXPECT_EQ(facade.calls.count("FullScreen"), 1u);
}

TEST_F(AppCallbacksTest, KeysWithoutAFacadeAreDropped)
{
    TSImp = nullptr;
    // With a session up, the missing facade is what stops the keys, not the log-in check.
    SessionUp();
    for (int key = 0; key < 4; ++key)
        InputKeyState(key);
    SystemControl(0);
    EXPECT_TRUE(log.messages.waitFor("The Tessyl Object is not initial", 4));
    TSImp = &facade;
    EXPECT_TRUE(facade.calls.lines().empty());
}

TEST_F(AppCallbacksTest, ConferenceHoldInAutoPresentStopsAndLogsOut)
{
    SessionUp();
    IsBYODAutoPresent = true;
    InputKeyState(3);
    // The log-out is the last of the two calls and comes from a worker, so its arrival means that
    // the stop is already recorded.
    ASSERT_TRUE(facade.calls.waitFor("Logout"));
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"Stop", "Logout"}));
}

TEST_F(AppCallbacksTest, BusSignalsChangeNetworkAndPresenting)
{
    // Values 11, 13 and 14 mean that the network is down, 10, 12 and 15 that it is up. The order
    // makes the flag change in both directions more than once.
    const std::pair<int, bool> network[] = {{11, false}, {10, true}, {13, false}, {14, false}, {12, true}, {15, true}};
    for (const auto& [value, alive] : network) {
        NetworkingState(value);
        EXPECT_EQ(IsNetworkAlive, alive) << value;
    }
    // Control 0 plays and 1 stops. Control 2, the update and the interrupt must leave the facade
    // alone, which the exact list below checks.
    SystemControl(0);
    SystemControl(1);
    SystemControl(2);
    SystemUpdate(21);
    SystemInterrupt(1);
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"Play", "Stop"}));
}

// Each step: a capture-signal report; what follows it.
struct SignalStep {
    // 0 reports no signal, 2 a signal.
    int status;
    std::vector<int> statesAfter;  // every state so far
};

TEST_F(AppCallbacksTest, CaptureSignalReportsFollowTheirSequence)
{
    // A missing signal at start is reported as state 5 on the third report, and a fourth adds
    // nothing. Once a signal has been seen, its loss is reported at once and stops the play:
    // "silent start, signal, lost again" goes from {} to {1} to {1, 5} with one "Stop".
    struct Case {
        const char* name;
        bool autoPresent;
        bool locked;
        bool presenting;
        std::vector<SignalStep> steps;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"three reports without a signal", false, false, false,
         {{0, {}}, {0, {}}, {0, {5}}, {0, {5}}}, {}},
        {"signal at start, manual", false, false, false, {{2, {1}}, {2, {1}}}, {}},
        {"signal at start, auto-present", true, false, false, {{2, {}}}, {"Play"}},
        {"signal at start, auto-present but locked", true, true, false, {{2, {1}}}, {}},
        {"lost while presenting, then back", false, false, true, {{2, {0}}, {0, {0, 5}}, {2, {0, 5, 1}}}, {"Stop"}},
        {"lost and back with auto-present", true, false, true, {{0, {0, 5}}, {2, {0, 5}}}, {"Stop", "Play"}},
        {"silent start, signal, lost again", false, false, false, {{0, {}}, {2, {1}}, {0, {1, 5}}}, {"Stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        RecordingFacade engine;
        RecordingChannel states;
        TSImp = &engine;
        DBComm = &states.bus;
        IsBYODAutoPresent = c.autoPresent;
        IsLock = c.locked;
        // Presenting is entered through the real handler, not by setting a flag, so the signal
        // status is set along with it. It also sends state 0, which is why the expected lists of
        // these rows begin with 0.
        if (c.presenting)
            PlayResult(0);
        for (const SignalStep& step : c.steps) {
            SourceEngineEvent(step.status);
            EXPECT_EQ(states.sent(), step.statesAfter) << "after report " << step.status;
            // Lets the workers of this report finish before the next one arrives, so the order of
            // states and calls does not depend on thread timing.
            ASSERT_TRUE(WaitForWorkers());
        }
        EXPECT_EQ(engine.calls.lines(), c.calls);
    }
    TSImp = &facade;
    DBComm = &channel.bus;
}

TEST_F(AppCallbacksTest, ConferenceOfferChoosesTheGadget)
{
    // The offer decides the gadget mode: 0 for camera with sound, whether or not a speaker is
    // offered, 1 for the camera alone, 2 for sound with speaker. Other combinations bring nothing
    // up, and an empty offer reports state 9. The bring-up itself sends 13 when it begins and 10
    // when it has succeeded.
    struct Case {
        const char* name;
        bool camera, sound, speaker;
        const char* gadgetCall;  // null: no bring-up
        std::vector<int> states;
        std::array<unsigned char, 4> vcState;
    };
    const Case cases[] = {
        {"camera, sound and speaker", true, true, true, "gadget 0 0", {13, 10}, {1, 1, 1, 1}},
        {"camera and sound", true, true, false, "gadget 0 0", {13, 10}, {1, 1, 0, 1}},
        {"sound and speaker", false, true, true, "gadget 2 0", {13, 10}, {0, 1, 1, 1}},
        {"camera only", true, false, false, "gadget 1 0", {13, 10}, {1, 0, 0, 1}},
        {"sound only", false, true, false, nullptr, {}, {0, 0, 0, 0}},
        {"camera and speaker", true, false, true, nullptr, {}, {0, 0, 0, 0}},
        {"speaker only, no gadget", false, false, true, nullptr, {}, {0, 0, 0, 0}},
        {"nothing", false, false, false, nullptr, {9}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        // Marks start-up as finished; until then the bring-up would wait and the row could not
        // complete.
        IsTessylIniaial = true;
        RecordingFacade conference;
        RecordingChannel states;
        TSL::test::LineLog gadgetCalls;
        TSImp = &conference;
        DBComm = &states.bus;
        gGadgetCalls = &gadgetCalls;
        VCAvailable(c.camera, c.sound, c.speaker, false);
        ASSERT_TRUE(WaitForWorkers());
        EXPECT_EQ(states.sent(), c.states);
        EXPECT_EQ(gadgetCalls.lines(), c.gadgetCall ? std::vector<std::string>{c.gadgetCall} : std::vector<std::string>{});
        // The bytes stand for camera, sound, speaker and, last, a gadget that was brought up. An
        // offer without a bring-up leaves all four at 0: "camera and speaker" does not even record
        // its camera.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(gVCState[i], c.vcState[i]) << "byte " << i;
        if (c.gadgetCall != nullptr) {
            EXPECT_TRUE(IsVCDeviceInitialed);
            // Touch is taken down and set up again around the gadget change, so both calls must
            // appear, in this order.
            EXPECT_EQ(conference.calls.lines(), (std::vector<std::string>{"UninitTouchEvent", "ReInitTouchEvent"}));
        }
        // The offer counts as conference support even when no gadget fits it, as with sound only;
        // just the empty offer clears the flag.
        EXPECT_EQ(IsWPSSupportVC, c.camera || c.sound || c.speaker);
    }
    gGadgetCalls = &gadget;
    TSImp = &facade;
    DBComm = &channel.bus;
}

TEST_F(AppCallbacksTest, GadgetBringUpWaitsForTheEndOfStartUp)
{
    VCAvailable(true, true, true, false);
    ASSERT_TRUE(channel.states.waitFor("state 13"));
    EXPECT_TRUE(log.messages.waitFor("Initial Video Conference1 Device"));
    EXPECT_TRUE(gadget.lines().empty()) << "the gadget is rebuilt only after start-up";
    // The bring-up is now waiting on this flag, and setting it is all that lets the gadget call
    // and state 10 follow.
    IsTessylIniaial = true;
    ASSERT_TRUE(channel.states.waitFor("state 10"));
    EXPECT_EQ(gadget.lines(), std::vector<std::string>{"gadget 0 0"});
}

TEST_F(AppCallbacksTest, FailedGadgetReportsNoDeviceAndStaysUnset)
{
    gGadgetResult = -5;
    IsTessylIniaial = true;
    // With auto-conferencing on, a successful bring-up would enable the feature. Its absence from
    // the calls after the failure shows that the failed gadget stops this step too.
    IsBYOMAutoPresent = true;
    VCAvailable(true, true, false, false);
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(channel.sent(), (std::vector<int>{13, 9}));
    EXPECT_FALSE(IsVCDeviceInitialed);
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"UninitTouchEvent", "ReInitTouchEvent"}))
        << "touch comes back even when the gadget does not";
    // The next offer tries again.
    gGadgetResult = 0;
    VCAvailable(true, true, false, false);
    ASSERT_TRUE(facade.calls.waitFor("EnableVCFeature"));
    // Each attempt adds its own pair: 13 and 9 for the failure, 13 and 10 for the retry. Waiting
    // for the enable call is enough, because it comes after state 10.
    EXPECT_EQ(channel.sent(), (std::vector<int>{13, 9, 13, 10}));
}

TEST_F(AppCallbacksTest, ConferenceAutoStartNeedsItsMode)
{
    struct Case {
        const char* name;
        bool autoConference, occupied, firstOfferEmpty;
        bool started;
    };
    const Case cases[] = {
        {"auto-conferencing", true, false, false, true},
        {"no -M", false, false, false, false},
        {"occupied", true, true, false, false},
        {"first offer was empty", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        IsTessylIniaial = true;
        IsBYOMAutoPresent = c.autoConference;
        RecordingFacade conference;
        TSImp = &conference;
        // An empty offer that comes first switches the automatic start off for later offers, even
        // complete ones.
        if (c.firstOfferEmpty)
            VCAvailable(false, false, false, false);
        VCAvailable(true, true, true, c.occupied);
        ASSERT_TRUE(WaitForWorkers());
        // Counted and not compared as a list, because the gadget bring-up logs its touch calls in
        // the same facade.
        EXPECT_EQ(conference.calls.count("EnableVCFeature"), c.started ? 1u : 0u);
    }
    TSImp = &facade;
}

TEST_F(AppCallbacksTest, OfferWhileConferencing)
{
    IsVCDeviceInitialed = true;
    VCAvailable(true, true, true, false);
    EXPECT_EQ(channel.sent(), std::vector<int>{14}) << "gadget already up";
    // The gadget was marked as up by hand, so no bring-up filled these bytes. They describe the
    // running conference: the same offer again is merely told to retry, while the camera-only
    // offer no longer matches and disables the feature.
    gVCState[0] = 1;
    gVCState[1] = 1;
    gVCState[2] = 1;
    UVCStarted();
    SpeakerStarted();
    VCAvailable(true, true, true, false);
    EXPECT_TRUE(log.messages.waitFor("The VC is running. Please retry"));
    EXPECT_EQ(facade.calls.count("DisableVCFeature"), 0u);
    VCAvailable(true, false, false, false);
    EXPECT_EQ(facade.calls.count("DisableVCFeature"), 1u);
    EXPECT_TRUE(IsVCFunctionDisable);
    EXPECT_EQ(channel.sent(), (std::vector<int>{14, 11, 11, 9}));
    VCAvailable(true, true, true, false);
    EXPECT_TRUE(log.messages.waitFor("VC Function is Disable"));
    // The refused offer adds nothing to the four states already sent.
    EXPECT_EQ(channel.sent().size(), 4u);
}

TEST_F(AppCallbacksTest, AutoPresentRefusesConferenceOffers)
{
    IsBYODAutoPresent = true;
    VCAvailable(true, true, true, false);
    EXPECT_TRUE(channel.sent().empty());
    EXPECT_FALSE(IsWPSSupportVC);
}

// Start and stop reports of either stream drive the same flags and states. The eight reports from
// the first start on send five states in all, so the closes and failed opens at the end must not
// repeat the final 9.
TEST_F(AppCallbacksTest, ConferenceStreamReports)
{
    UVCStopped();
    UACStreamClosed();
    EXPECT_TRUE(channel.sent().empty()) << "reports without a running stream";
    UVCStarted();
    UVCStopped();
    EXPECT_TRUE(IsVCStreamStopped);
    SpeakerStarted();
    EXPECT_FALSE(IsVCStreamStopped);
    SpeakerStopped();
    SpeakerStreamClosed();
    UACStreamClosed();
    EXPECT_FALSE(IsVCStreamOpened);
    OpenUACStreamFailed();
    OpenSpeakerStreamFailed();
    EXPECT_EQ(channel.sent(), (std::vector<int>{11, 14, 11, 14, 9}));
}

// The states come in a fixed order, 6 for the screen path and then 9 for the conference path. The
// interrupt flag it leaves behind is the one that makes the conference key do nothing.
TEST_F(AppCallbacksTest, ProjectionClosedEndsBothPaths)
{
    SessionUp();
    IsVCStreamOpened = true;
    ProjectionClosed();
    EXPECT_FALSE(IsConnected);
    EXPECT_FALSE(IsStreamOpened);
    EXPECT_TRUE(IsVCFunctionInterrupt);
    EXPECT_EQ(channel.sent(), (std::vector<int>{6, 9}));
}

TEST_F(AppCallbacksTest, UnlockPresentsInAutoPresentMode)
{
    SessionUp();
    IsModeratorMode = true;
    IsBYODAutoPresent = true;
    // The facade answers the play at once, as the receiver would. PlayResult then sends state 0
    // and frees the guard, both of which are checked below.
    facade.onPlay = [] { PlayResult(0); };
    Unlocked();
    EXPECT_FALSE(IsModeratorMode);
    EXPECT_FALSE(IsLock);
    Unlocked();  // not under moderator control any more: nothing
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(facade.calls.lines(), std::vector<std::string>{"Play"});
    EXPECT_EQ(channel.sent(), std::vector<int>{0});
    EXPECT_FALSE(GetMutex());
}

TEST_F(AppCallbacksTest, UnlockWhileAnActionRunsOnlyWatches)
{
    SessionUp();
    IsModeratorMode = true;
    IsBYODAutoPresent = true;
    // Nothing in this test frees the guard, so the watching worker has to give up by itself;
    // otherwise the wait for the workers would fail.
    SetMutex(true);
    Unlocked();
    EXPECT_TRUE(log.messages.waitFor("Unlock action is running. Skip this"));
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_TRUE(facade.calls.lines().empty());
}

TEST_F(AppCallbacksTest, LockAgainDuringUnlockStopsAndAsksTheModerator)
{
    SessionUp();
    IsModeratorMode = true;
    IsBYODAutoPresent = true;
    // The receiver locks the unit again while the play of the unlock is under way.
    facade.onPlay = [] {
        // The play runs on a worker while the unlock handler is still finishing on the test
        // thread. Locking before the handler has cleared the flag would let it wipe out the new
        // lock, so the hook waits for the clear. This also requires the play to stay off the
        // handler's thread.
        while (IsModeratorMode)  // the unlock handler has returned
            std::this_thread::yield();
        Locked();
        PlayResult(0);
    };
    Unlocked();
    ASSERT_TRUE(WaitForWorkers());
    // When the play succeeds on a unit that is locked again, the unlock work takes it back with
    // "Stop" and then asks the moderator.
    EXPECT_EQ(facade.calls.lines(), (std::vector<std::string>{"Play", "Stop", kForward}));
}

// Without auto-present the unlock has nothing to present, so the facade must stay untouched.
TEST_F(AppCallbacksTest, LockAndManualUnlockOnlyChangeFlags)
{
    SessionUp();
    Locked();
    EXPECT_TRUE(IsLock);
    EXPECT_TRUE(IsModeratorMode);
    Unlocked();
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_FALSE(IsModeratorMode);
    EXPECT_TRUE(facade.calls.lines().empty());
}

TEST_F(AppCallbacksTest, ErrorOccurredDoesNotHoldTheReportingThread)
{
    struct Case {
        const char* name;
        bool screen, conference, gadget;
        bool closeScreen, closeConference;  // closed by the reporting thread after the report
        std::vector<int> states;
        const char* line;
    };
    const Case cases[] = {
        {"nothing open", false, false, false, false, false, {}, "BYOM and BYOD are all closed"},
        {"screen closes", true, false, false, true, false, {}, "BYOD is closed"},
        {"conference closes", false, true, false, false, true, {}, "BYOM is closed"},
        {"both close", true, true, false, true, true, {}, "All is closed"},
        {"screen stays", true, false, false, false, false, {6}, "Change the LED light to None for BYOD closed Accidentally"},
        {"screen closes, conference stays", true, true, true, true, false, {9}, "Change the LED light to None for BYOM closed Accidentally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        RecordingChannel states;
        DBComm = &states.bus;
        LogLines lines;
        IsStreamOpened = c.screen;
        IsVCStreamOpened = c.conference;
        IsVCDeviceInitialed = c.gadget;
        // Has to return before the flags change below: the count-down waits for closes made by
        // this same thread, so a handler that waited here would never see them.
        ErrorOccurred();
        // The closes the count-down waits for come on the thread that reported the error.
        if (c.closeScreen)
            IsStreamOpened = false;
        if (c.closeConference)
            IsVCStreamOpened = false;
        ASSERT_TRUE(WaitForWorkers());
        EXPECT_EQ(states.sent(), c.states);
        // The collector is new for each row, so the count covers this report alone and also
        // catches a line logged twice.
        EXPECT_EQ(lines.messages.count(c.line), 1u);
        // Both flags end up false even in the rows where nobody closed the path, so the worker
        // clears what stayed open.
        EXPECT_FALSE(IsStreamOpened);
        EXPECT_FALSE(IsVCStreamOpened);
    }
    DBComm = &channel.bus;
}

TEST_F(AppCallbacksTest, UnusedWorkersActOnTheFacade)
{
    IsFullScreen = true;
    StartThreadLogout();
    StartThreadPause();
    StartThreadResume();
    StartThreadRestartSE();
    ASSERT_TRUE(WaitForWorkers());
    // The four workers run side by side and may log in a different order each time, so the calls
    // are counted one by one and not compared as a list.
    for (const char* call : {"Logout", "Pause", "Resume 1", "RestartMediaProvider"})
        EXPECT_EQ(facade.calls.count(call), 1u) << call;
    EXPECT_EQ(channel.sent(), std::vector<int>{1}) << "a restart without auto-present reports Stop";
}

TEST_F(AppCallbacksTest, MarkerFilesAreFoundUnderTheRootPrefix)
{
    TSL::Test::TempDir root("vup-app");
    // The root prefix is shared by the whole process, so the old one is kept and put back at the
    // end for the tests that follow.
    const std::string previous = GetRootPrefix();
    SetRootPrefix(root.path());
    EXPECT_FALSE(IsParring());
    EXPECT_FALSE(IsDebugMode());
    // Opening an output file does not create its directory, so the marker files need tmp to exist
    // first.
    ASSERT_EQ(::mkdir(root.file("tmp").c_str(), 0755), 0);
    std::ofstream(root.file("tmp/pairring")).put('\n');
    std::ofstream(root.file("tmp/debug.conf")).put('\n');
    EXPECT_TRUE(IsParring());
    EXPECT_TRUE(IsDebugMode());
    SetRootPrefix(previous);
}

TEST(AppTimingTest, ScaleReadsOnlyNumbersFromOne)
{
    // Text that is missing, not wholly a number, infinite or below 1 gives 1.0: "5x" is refused
    // for its last character and "0.5" for its size, while "2.5" is taken as it stands.
    const std::pair<const char*, double> cases[] = {
        {nullptr, 1.0}, {"", 1.0}, {"50", 50.0}, {"2.5", 2.5}, {"0.5", 1.0}, {"-3", 1.0}, {"x", 1.0}, {"5x", 1.0}, {"inf", 1.0},
    };
    for (const auto& [text, scale] : cases)
        EXPECT_DOUBLE_EQ(ParseTimeScale(text), scale) << (text ? text : "(unset)");
    EXPECT_EQ(GetAppTiming().gadgetSettle, AppTiming::ms(250)) << "the test binary runs at scale 20";
}

}  // namespace

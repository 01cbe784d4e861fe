// Client stream control over a scripted command channel: start, stop, pause, resume, mute, unmute, volume, layout and key frames.
#include "Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedClientSession.h"

namespace TSL {
namespace {

using test::ScriptedClientSession;
using test::SentMessage;
using ::testing::_;
using ::testing::Return;

// Upper bound for waits on work done by another thread. A wait returns as soon as the awaited call
// or message is there, so only a failing test spends the full time. Waits of 0 look at calls
// already recorded.
constexpr int kWaitMs = ScriptedClientSession::kWaitMs;
// The receiver's numbers for the two streams. Commands carry these as STREAM_ID, while the
// listener and the delegate are given the client's own ids, kept in the fixture as conference and
// screen. Mixing the two breaks most checks here.
constexpr unsigned int kScreenPeer = 101;
constexpr unsigned int kConferencePeer = 102;
// Matches neither a client id nor a receiver number of the fixture's streams, so it serves for
// both kinds of failed lookup: as an argument to client calls and as the STREAM_ID of an answer.
constexpr unsigned int kUnknownStream = 999;
constexpr int kSendFailure = eErrorCodeIO;
constexpr int kDelegateRefusal = -1085;  // a media-side code, passed on unchanged

// A logged-in session with the video-conference input (opened first, so it has the lower
// stream id) and the screen output, the default stream.
class ClientStreamControlTest : public ::testing::Test {
protected:
    // Brings the session to the point where both streams are opened but neither is started. A
    // failed ASSERT in SetUp makes the framework skip the test body, so tests may rely on nonzero
    // ids and a valid screenStream.
    void SetUp() override
    {
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.connectAndLogIn());
        conference = session.openStream(kStreamTypeVideoConferenceInput, "VC", kConferencePeer);
        ASSERT_NE(conference, 0u);
        screen = session.openStream(kStreamTypeScreenOutput, "SCREEN0", kScreenPeer);
        ASSERT_NE(screen, 0u);
        // Waits for the second onClientStreamOpened. The screen is opened second, so this call
        // carries the screen's Stream and not the conference's.
        auto opened = session.listener.waitFor("onClientStreamOpened", kWaitMs, 2);
        ASSERT_TRUE(opened);
        screenStream = opened->stream;
        // Drops the calls of the setup, so that counts, names() and waits for the nth call refer
        // to the test's own actions.
        session.listener.clear();
    }

    Client& client() { return session.client(); }
    test::CommandChannelScript& script() { return session.script(); }

    // Names of the listener calls since the last clear.
    std::vector<std::string> names() const { return session.listener.names(); }

    // Starts the screen stream through an accepted request.
    void startScreen()
    {
        // Counted before the start is posted: the event thread may send it at once.
        const size_t before = script().sent("StartStream").size();
        ASSERT_EQ(client().startStream(screen, kStreamLayoutPositionFirst), 0);
        // With no earlier start, before is 0 and this waits for the first message. After one
        // earlier start it waits for the second, so the answer below cannot go out under the id of
        // an old request.
        auto request = script().waitForSent("StartStream", before + 1);
        ASSERT_TRUE(request);
        ASSERT_TRUE(session.answerStartStream(request->id, 0, kScreenPeer));
        ASSERT_TRUE(session.listener.waitFor("onClientStreamStarted", kWaitMs));
        // Leaves the listener log empty again. The script's log of sent messages is not cleared,
        // so its counts run on from the start of the session.
        session.listener.clear();
    }

    ScriptedClientSession session;
    // Ids given by the client, both nonzero after SetUp. An id of 0 passed to most controls stands
    // for the screen.
    unsigned int conference = 0;
    unsigned int screen = 0;
    // Borrowed from the listener call and not deleted here. Tests use it to read the state, mute
    // flag and volume the client has set on the stream itself.
    Stream* screenStream = nullptr;
};

// ---- Start ----

TEST_F(ClientStreamControlTest, StreamIdZeroStartsTheScreenStreamOnceReceiverAndDelegateAgree)
{
    // Set before the call under test, because the event thread may reach the delegate as soon as
    // the answer arrives. WillOnce also makes a second call to the delegate fail the test.
    EXPECT_CALL(session.delegate, startStream(_, screen)).WillOnce(Return(0));
    // The conference input has the lower id, so resolving 0 to screen shows that the default goes
    // by stream type and not by order. The position 3 has to come out unchanged as POSITION.
    ASSERT_EQ(client().startStream(0, static_cast<_StreamLayoutPosition>(3)), 0);

    auto request = script().waitForSent("StartStream");
    ASSERT_TRUE(request);
    // The answer below is matched to this request through its id.
    EXPECT_GT(request->id, 0);
    EXPECT_EQ(request->param("STREAM_ID"), kScreenPeer);
    EXPECT_EQ(request->param("POSITION"), 3);
    ASSERT_TRUE(session.answerStartStream(request->id, 0, kScreenPeer));

    auto started = session.listener.waitFor("onClientStreamStarted", kWaitMs);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->streamId, screen);
    EXPECT_EQ(screenStream->streamState(), kStreamStateStarted);
}

// One way for a start to fail. The receiver is asked first and the delegate only after it accepts,
// so delegateAnswer counts only where receiverResult is 0. In DelegateRefuses the receiver says 0,
// the delegate -1085, the listener hears -1085, and one StopStream tells the receiver to drop the
// stream it had accepted.
struct StartFailure {
    const char* name;
    int receiverResult;    // of the response, or -992 when none came in time
    int delegateAnswer;    // when asked
    int reported;          // the error of onClientStartStreamFailed
    bool stopSent;         // "StopStream" takes the start back
};

class ClientStartFailureTest : public ClientStreamControlTest,
                               public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ClientStartFailureTest, ReportsTheCodeThatStoppedIt)
{
    const StartFailure& c = GetParam();
    if (c.receiverResult == 0) {
        EXPECT_CALL(session.delegate, startStream(_, screen)).WillOnce(Return(c.delegateAnswer));
    } else {
        // A refusal or time-out must end the start before the media side is touched, which is why
        // no call is allowed for any stream.
        EXPECT_CALL(session.delegate, startStream(_, _)).Times(0);
    }
    ASSERT_EQ(client().startStream(screen, kStreamLayoutPositionFirst), 0);
    auto request = script().waitForSent("StartStream");
    ASSERT_TRUE(request);
    // For NoAnswerInTime the script hands over eErrorCodeTimeout as the result, so the case does
    // not have to sit through a real time limit.
    ASSERT_TRUE(session.answerStartStream(request->id, c.receiverResult, kScreenPeer));

    auto failed = session.listener.waitFor("onClientStartStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, screen);
    EXPECT_EQ(failed->error, c.reported);
    // Lets outstanding work finish before the counts. Without it, a StopStream or a started report
    // still on its way would be missed and the checks for zero would prove nothing.
    session.settle();
    auto stops = script().sent("StopStream");
    ASSERT_EQ(stops.size(), c.stopSent ? 1u : 0u);
    if (c.stopSent) {
        EXPECT_EQ(stops[0].param("STREAM_ID"), kScreenPeer);
    }
    EXPECT_EQ(session.listener.count("onClientStreamStarted"), 0u);
    EXPECT_EQ(screenStream->streamState(), kStreamStateOpened);
}

// The case name becomes part of the test's name, so it must be unique within the list and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, ClientStartFailureTest,
                         ::testing::Values(StartFailure{"ReceiverRefuses", eErrorCodeAccess, 0, eErrorCodeAccess, false},
                                           StartFailure{"NoAnswerInTime", eErrorCodeTimeout, 0, eErrorCodeTimeout, false},
                                           StartFailure{"DelegateRefuses", 0, kDelegateRefusal, kDelegateRefusal, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStreamControlTest, StartOfAnUnknownStreamFailsWithNotExistAndSendsNothing)
{
    // The call returns 0 even though the stream does not exist: the return value only says that
    // the request was queued. The stream is looked up later, and the outcome comes through the
    // listener.
    ASSERT_EQ(client().startStream(kUnknownStream, kStreamLayoutPositionFirst), 0);
    auto failed = session.listener.waitFor("onClientStartStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, kUnknownStream);
    EXPECT_EQ(failed->error, eErrorCodeNotExist);

    // Without a screen stream, 0 names none: the conference input is never the default.
    ASSERT_EQ(client().closeStream(screen), 0);
    ASSERT_TRUE(session.listener.waitFor("onClientStreamClosed", kWaitMs));
    ASSERT_EQ(client().startStream(0, kStreamLayoutPositionFirst), 0);
    // The first failure is still in the log, so the second one is asked for by count. A plain wait
    // would return the report for 999 again.
    failed = session.listener.waitFor("onClientStartStreamFailed", kWaitMs, 2);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, 0u);
    EXPECT_EQ(failed->error, eErrorCodeNotExist);
    session.settle();
    EXPECT_TRUE(script().sent("StartStream").empty());
}

TEST_F(ClientStreamControlTest, StartThatCannotBeRegisteredFailsWithNoResources)
{
    // Makes the registration of the request fail, which comes before the send. Nothing reaches the
    // channel.
    script().refuseRequests("StartStream");
    ASSERT_EQ(client().startStream(screen, kStreamLayoutPositionFirst), 0);
    auto failed = session.listener.waitFor("onClientStartStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, eErrorCodeNoResources);
    session.settle();
    EXPECT_TRUE(script().sent("StartStream").empty());
    // The channel itself did not fail, so the session stays logged in. A failed send, tested next,
    // ends the connection instead.
    EXPECT_EQ(client().state(), Client::LOGGED_IN);
}

TEST_F(ClientStreamControlTest, FailedStartSendReportsTheStartThenTearsTheConnectionDown)
{
    script().failSends("StartStream", kSendFailure);
    ASSERT_EQ(client().startStream(screen, kStreamLayoutPositionFirst), 0);
    // Waits for the last step of the teardown, so the calls that lead up to it are already
    // recorded when names() is copied.
    ASSERT_TRUE(session.listener.waitFor("onClientDisconnected", kWaitMs));

    const std::vector<std::string> calls = names();
    // Guards the three indexed reads below. Further calls may follow them, so only the first three
    // have their places fixed.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "onClientStartStreamFailed");
    EXPECT_EQ(calls[1], "onClientError");
    EXPECT_EQ(calls[2], "onClientWillDisconnect");
    EXPECT_EQ(session.listener.waitFor("onClientStartStreamFailed", 0)->error, kSendFailure);
    EXPECT_EQ(session.listener.waitFor("onClientError", 0)->error, kSendFailure);
    EXPECT_EQ(client().state(), Client::CLOSED);
    EXPECT_FALSE(script().isOpen());
}

TEST_F(ClientStreamControlTest, StartAnsweredAfterLogOutReportsNothing)
{
    EXPECT_CALL(session.delegate, startStream(_, _)).Times(0);
    ASSERT_EQ(client().startStream(screen, kStreamLayoutPositionFirst), 0);
    auto request = script().waitForSent("StartStream");
    ASSERT_TRUE(request);
    // The log-out is completed before the answer is delivered. That fixes the order under test:
    // the request is still unanswered when the session ends.
    ASSERT_EQ(client().logOut(), 0);
    ASSERT_TRUE(session.listener.waitFor("onClientLoggedOut", kWaitMs));

    // The receiver accepts, but the start it belongs to is gone. Neither the delegate nor the
    // listener may hear of it, not even as a failure.
    ASSERT_TRUE(session.answerStartStream(request->id, 0, kScreenPeer));
    session.settle();
    EXPECT_EQ(session.listener.count("onClientStreamStarted"), 0u);
    EXPECT_EQ(session.listener.count("onClientStartStreamFailed"), 0u);
}

// ---- Stop and pause ----

struct HaltCase {
    const char* name;
    // Takes the stream id as an argument so that one case can serve both tests: 0 for the default
    // stream and kUnknownStream for the failed lookup.
    std::function<int(Client&, unsigned int)> call;
    const char* method;
    const char* report;
    _StreamState state;  // of a started stream afterwards
};

class ClientHaltTest : public ClientStreamControlTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(ClientHaltTest, HaltsTheStreamTellsTheReceiverAndReports)
{
    const HaltCase& c = GetParam();
    startScreen();
    // Id 0 again stands for the screen, so the report has to name screen and the message
    // kScreenPeer.
    ASSERT_EQ(c.call(client(), 0), 0);

    auto report = session.listener.waitFor(c.report, kWaitMs);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->streamId, screen);
    // Report and message are awaited one after the other without comparing their times, so this
    // test sets no order between them.
    auto message = script().waitForSent(c.method);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("STREAM_ID"), kScreenPeer);
    EXPECT_EQ(screenStream->streamState(), c.state);
}

TEST_P(ClientHaltTest, OfAnUnknownStreamOnlyLogs)
{
    const HaltCase& c = GetParam();
    ASSERT_EQ(c.call(client(), kUnknownStream), 0);
    // Nothing is expected to happen, so there is no call to wait for. Settling gives a wrong
    // message or report the time to show up.
    session.settle();
    EXPECT_TRUE(script().sent(c.method).empty());
    EXPECT_EQ(session.listener.count(c.report), 0u);
}

// Both cases begin from a started stream. Stop returns it to kStreamStateOpened, the state it had
// before the start, while Pause has a state of its own.
INSTANTIATE_TEST_SUITE_P(
    Controls, ClientHaltTest,
    ::testing::Values(HaltCase{"Stop", [](Client& c, unsigned int id) { return c.stopStream(id); }, "StopStream",
                               "onClientStreamStopped", kStreamStateOpened},
                      HaltCase{"Pause", [](Client& c, unsigned int id) { return c.pauseStream(id); }, "PauseStream",
                               "onClientStreamPaused", kStreamStatePaused}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Resume ----

TEST_F(ClientStreamControlTest, ResumeOfAPausedStreamIsAskedOfTheReceiverThenMade)
{
    startScreen();
    ASSERT_EQ(client().pauseStream(screen), 0);
    ASSERT_TRUE(session.listener.waitFor("onClientStreamPaused", kWaitMs));
    EXPECT_CALL(session.delegate, resumeStream(_, screen)).WillOnce(Return(0));

    // Resume follows the same path as a start: the receiver is asked with STREAM_ID and POSITION,
    // and only after its answer of 0 is the delegate called and the state changed.
    ASSERT_EQ(client().resumeStream(0, static_cast<_StreamLayoutPosition>(2)), 0);
    auto request = script().waitForSent("ResumeStream");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->param("STREAM_ID"), kScreenPeer);
    EXPECT_EQ(request->param("POSITION"), 2);
    ASSERT_TRUE(session.answerResumeStream(request->id, 0, kScreenPeer));
    auto resumed = session.listener.waitFor("onClientStreamResumed", kWaitMs);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->streamId, screen);
    EXPECT_EQ(screenStream->streamState(), kStreamStateStarted);
}

TEST_F(ClientStreamControlTest, ResumeRefusedByTheDelegatePausesAgainOnBothSides)
{
    startScreen();
    ASSERT_EQ(client().pauseStream(screen), 0);
    ASSERT_TRUE(session.listener.waitFor("onClientStreamPaused", kWaitMs));
    // Removes the report of the test's own pause. The onClientStreamPaused expected below is then
    // the one caused by the refusal.
    session.listener.clear();
    EXPECT_CALL(session.delegate, resumeStream(_, screen)).WillOnce(Return(kDelegateRefusal));

    ASSERT_EQ(client().resumeStream(screen, kStreamLayoutPositionFirst), 0);
    auto request = script().waitForSent("ResumeStream");
    ASSERT_TRUE(request);
    ASSERT_TRUE(session.answerResumeStream(request->id, 0, kScreenPeer));
    auto failed = session.listener.waitFor("onClientResumeStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, kDelegateRefusal);
    // The whole log is compared, so the renewed pause must be reported before the failure and
    // nothing else may come between them.
    EXPECT_EQ(names(), (std::vector<std::string>{"onClientStreamPaused", "onClientResumeStreamFailed"}));
    // The sent messages were not cleared: the first PauseStream is the test's own, the second
    // takes back the resume that the receiver had already accepted.
    EXPECT_EQ(script().sent("PauseStream").size(), 2u);
    EXPECT_EQ(screenStream->streamState(), kStreamStatePaused);
}

TEST_F(ClientStreamControlTest, ResumeRefusedByTheReceiverReportsItsCode)
{
    EXPECT_CALL(session.delegate, resumeStream(_, _)).Times(0);
    // The stream is only opened here, neither started nor paused. The client still puts the
    // question to the receiver and leaves the verdict to its answer.
    ASSERT_EQ(client().resumeStream(screen, kStreamLayoutPositionFirst), 0);
    auto request = script().waitForSent("ResumeStream");
    ASSERT_TRUE(request);
    ASSERT_TRUE(session.answerResumeStream(request->id, eErrorCodeNotExist, kScreenPeer));
    auto failed = session.listener.waitFor("onClientResumeStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, screen);
    EXPECT_EQ(failed->error, eErrorCodeNotExist);
}

TEST_F(ClientStreamControlTest, ResumeOfAnUnknownStreamFailsWithNotExist)
{
    ASSERT_EQ(client().resumeStream(kUnknownStream, kStreamLayoutPositionFirst), 0);
    auto failed = session.listener.waitFor("onClientResumeStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, kUnknownStream);
    EXPECT_EQ(failed->error, eErrorCodeNotExist);
    EXPECT_TRUE(script().sent("ResumeStream").empty());
}

// ---- Mute and unmute ----

TEST_F(ClientStreamControlTest, MuteMutesTheSourceTellsTheReceiverAndReports)
{
    EXPECT_CALL(session.delegate, muteStream(_, screen)).WillOnce(Return(0));
    // The stream has not been started, so this also shows that an opened stream can be muted.
    ASSERT_EQ(client().mute(0), 0);
    auto muted = session.listener.waitFor("onClientStreamMuted", kWaitMs);
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->streamId, screen);
    auto message = script().waitForSent("MuteStream");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("STREAM_ID"), kScreenPeer);
    EXPECT_TRUE(screenStream->isMuted());
}

TEST_F(ClientStreamControlTest, MuteOfAnUnknownStreamIsNoResumeFailure)
{
    // Muting has no answer to wait for, and an unknown id is dropped without a report. The count
    // of resume failures makes sure the lookup does not borrow the report of another control.
    ASSERT_EQ(client().mute(kUnknownStream), 0);
    session.settle();
    EXPECT_EQ(session.listener.count("onClientResumeStreamFailed"), 0u);
    EXPECT_EQ(session.listener.count("onClientStreamMuted"), 0u);
    EXPECT_TRUE(script().sent("MuteStream").empty());
}

struct UnmuteAnswer {
    const char* name;
    int result;
    // A result of 0 is not enough for success. In ForAnotherStream the answer names 999, which no
    // stream has, so the unmute is reported as failed with eErrorCodeNotExist.
    unsigned int peerStreamId;  // the answer's STREAM_ID
    const char* report;
    // The failure reports of an answer carry Client::kInvalidId even though the request was made
    // for the screen. Only the accepted answer names the stream.
    bool reportsTheStream;  // else 0xFFFFFFFF
    int error;
};

class ClientUnmuteTest : public ClientStreamControlTest, public ::testing::WithParamInterface<UnmuteAnswer> {};

// The source is unmuted by the application once it hears of it: the client never asks the
// stream manager.
TEST_P(ClientUnmuteTest, AnnouncesTheRequestThenReportsTheAnswer)
{
    const UnmuteAnswer& c = GetParam();
    EXPECT_CALL(session.delegate, unmuteStream(_, _)).Times(0);
    ASSERT_EQ(client().unmute(0), 0);
    auto request = script().waitForSent("UnmuteStream");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->param("STREAM_ID"), kScreenPeer);
    // The wait of 0 is part of the check: once the request has been seen on the channel, the
    // announcement must already be in the log.
    auto announced = session.listener.waitFor("onClientUnmuteStream", 0);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->streamId, screen);

    ASSERT_TRUE(session.answerUnmute(request->id, c.result, c.peerStreamId));
    auto report = session.listener.waitFor(c.report, kWaitMs);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->streamId, c.reportsTheStream ? screen : Client::kInvalidId);
    EXPECT_EQ(report->error, c.error);
    EXPECT_EQ(names().front(), "onClientUnmuteStream");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClientUnmuteTest,
    ::testing::Values(UnmuteAnswer{"Accepted", 0, kScreenPeer, "onClientStreamUnmuted", true, 0},
                      UnmuteAnswer{"Refused", eErrorCodeAccess, kScreenPeer, "onClientUnmuteStreamFailed", false,
                                   eErrorCodeAccess},
                      UnmuteAnswer{"ForAnotherStream", 0, kUnknownStream, "onClientUnmuteStreamFailed", false,
                                   eErrorCodeNotExist}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStreamControlTest, UnmuteAnsweredAfterItsTimeOutReportsOnlyTheTimeOut)
{
    ASSERT_EQ(client().unmute(screen), 0);
    auto request = script().waitForSent("UnmuteStream");
    ASSERT_TRUE(request);
    // Raises the time-out by calling the channel's listener with the id and method name of the
    // real request, so no real time has to pass.
    ASSERT_TRUE(script().deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
        l->onCommandChannelRpcRequestTimeout(c, request->id, kMethodIdString[kMethodIdUnmuteStream]);
    }));
    auto failed = session.listener.waitFor("onClientUnmuteStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, eErrorCodeTimeout);

    // The time-out has used up the request, so this late acceptance finds nothing to complete. The
    // failure count stays at 1 and no success follows.
    ASSERT_TRUE(session.answerUnmute(request->id, 0, kScreenPeer));
    session.settle();
    EXPECT_EQ(session.listener.count("onClientStreamUnmuted"), 0u);
    EXPECT_EQ(session.listener.count("onClientUnmuteStreamFailed"), 1u);
}

// ---- Volume ----

TEST_F(ClientStreamControlTest, VolumeGoesToSourceReceiverAndListener)
{
    constexpr unsigned char kVolume = 80;
    // The volume is matched as well as the stream. The same 80 must then show up in the report, in
    // VOLUME and on the Stream itself.
    EXPECT_CALL(session.delegate, setStreamVolume(_, screen, kVolume)).WillOnce(Return(0));
    ASSERT_EQ(client().setStreamVolume(screen, kVolume), 0);
    auto changed = session.listener.waitFor("onClientStreamVolumeChanged", kWaitMs);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->streamId, screen);
    EXPECT_EQ(changed->value, kVolume);
    auto message = script().waitForSent("SetStreamVolume");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("STREAM_ID"), kScreenPeer);
    EXPECT_EQ(message->param("VOLUME"), kVolume);
    EXPECT_EQ(screenStream->volume(), kVolume);
}

TEST_F(ClientStreamControlTest, VolumeOfStreamIdZeroNamesNoStream)
{
    EXPECT_CALL(session.delegate, setStreamVolume(_, _, _)).Times(0);
    // Unlike start, mute and the layout controls, the volume call does not take 0 for the screen.
    // It names no stream and is dropped.
    ASSERT_EQ(client().setStreamVolume(0, 10), 0);
    session.settle();
    EXPECT_TRUE(script().sent("SetStreamVolume").empty());
    EXPECT_EQ(session.listener.count("onClientStreamVolumeChanged"), 0u);
}

// ---- Layout ----

struct LayoutCase {
    const char* name;
    std::function<int(Client&)> call;  // on stream id 0
    // Compared with the name of the sent message, so it has to be spelled exactly as the client
    // sends it.
    const char* method;
    int position;  // expected "POSITION", or -1 for none
};

class ClientLayoutTest : public ClientStreamControlTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ClientLayoutTest, OnlyTellsTheReceiverAboutTheDefaultStream)
{
    const LayoutCase& c = GetParam();
    // Layout is the receiver's business alone: the delegate has a layout call, but these controls
    // must not use it.
    EXPECT_CALL(session.delegate, setStreamLayout(_, _, _, _, _, _)).Times(0);
    ASSERT_EQ(c.call(client()), 0);
    auto message = script().waitForSent(c.method);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("STREAM_ID"), kScreenPeer);
    if (c.position >= 0) {
        EXPECT_EQ(message->param("POSITION"), c.position);
    }
    session.settle();
    // Layout controls have no success report. Checking for an empty log after settling catches a
    // report of any kind.
    EXPECT_TRUE(names().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ClientLayoutTest,
    ::testing::Values(LayoutCase{"FullScreen", [](Client& c) { return c.fullScreen(0); }, "FullScreen", -1},
                      LayoutCase{"AutoLayout", [](Client& c) { return c.autoLayout(0); }, "AutoLayout", -1},
                      LayoutCase{"Position",
                                 [](Client& c) {
                                     return c.setStreamLayoutPosition(0, static_cast<_StreamLayoutPosition>(5));
                                 },
                                 "SetStreamLayoutPostition", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Key frames ----

TEST_F(ClientStreamControlTest, ReceiverKeyFrameRequestForTheScreenReachesTheEncoder)
{
    // The request arrives with the receiver's number 101 and has to reach the delegate as the
    // client's own id, so this checks the translation between the two.
    EXPECT_CALL(session.delegate, reqStreamKeyFrame(_, screen)).WillOnce(Return(0));
    ASSERT_TRUE(script().deliver(
        [](CommandChannel::Listener* l, CommandChannel* c) { l->onCommandChannelReqKeyFrame(c, kScreenPeer); }));
    // The client also sends a ReqKeyFrame message of its own, naming the stream by the receiver's
    // number.
    auto answer = script().waitForSent("ReqKeyFrame");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->param("STREAM_ID"), kScreenPeer);
    ::testing::Mock::VerifyAndClearExpectations(&session.delegate);
}

TEST_F(ClientStreamControlTest, KeyFrameOfAnInputStreamIsAskedOfTheReceiverOnly)
{
    EXPECT_CALL(session.delegate, reqStreamKeyFrame(_, _)).Times(0);
    // This call takes the receiver's number, not the client's stream id as the other controls do.
    // An input stream has no encoder here, so the request goes out to the receiver.
    ASSERT_EQ(client().reqKeyFrame(kConferencePeer), 0);
    auto request = script().waitForSent("ReqKeyFrame");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->param("STREAM_ID"), kConferencePeer);
}

TEST_F(ClientStreamControlTest, KeyFrameForANumberNoStreamHasOnlyLogs)
{
    EXPECT_CALL(session.delegate, reqStreamKeyFrame(_, _)).Times(0);
    testing::internal::CaptureStdout();
    for (unsigned int number : {kUnknownStream, 0u}) {  // 0 is no default here
        ASSERT_EQ(client().reqKeyFrame(number), 0);
    }
    // Must come before the captured text is fetched, because the lines are written while the event
    // thread handles the two requests.
    session.settle();
    const std::string logged = testing::internal::GetCapturedStdout();
    // No stream has the number: the line names stream 0.
    size_t lines = 0;
    // Each search begins one character past the last match, so every occurrence is counted once.
    // The numbers 999 and 0 give one line each, hence the 2 below.
    for (size_t at = logged.find("THE STREAM #0 IS NOT EXIST."); at != std::string::npos;
         at = logged.find("THE STREAM #0 IS NOT EXIST.", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << logged;
    EXPECT_TRUE(script().sent("ReqKeyFrame").empty());
    EXPECT_EQ(session.listener.count("onClientResumeStreamFailed"), 0u);
}

// ---- A failed one-way send ends the connection ----

struct OneWayCase {
    const char* name;
    // Called with the client's id of the screen. The KeyFrame case ignores it and passes
    // kScreenPeer, since that call wants the receiver's number.
    std::function<int(Client&, unsigned int)> call;
    const char* method;
    const char* withheldReport;  // the success report that must not follow, or empty
};

class ClientOneWaySendFailureTest : public ClientStreamControlTest,
                                    public ::testing::WithParamInterface<OneWayCase> {};

TEST_P(ClientOneWaySendFailureTest, TearsTheConnectionDown)
{
    const OneWayCase& c = GetParam();
    // Set after the fixture has opened its streams, and for this one method, so the first failing
    // send is the one under test.
    script().failSends(c.method, kSendFailure);
    // Still returns 0, because the send happens later on the event thread. Its failure shows as
    // onClientError with the code of the send, followed by the end of the connection.
    ASSERT_EQ(c.call(client(), screen), 0);
    ASSERT_TRUE(session.listener.waitFor("onClientDisconnected", kWaitMs));
    auto error = session.listener.waitFor("onClientError", 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, kSendFailure);
    // FullScreen and KeyFrame have no success report and leave the name empty, so there is nothing
    // to count for them.
    if (c.withheldReport[0] != '\0') {
        EXPECT_EQ(session.listener.count(c.withheldReport), 0u);
    }
    EXPECT_EQ(client().state(), Client::CLOSED);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ClientOneWaySendFailureTest,
    ::testing::Values(
        OneWayCase{"Stop", [](Client& c, unsigned int id) { return c.stopStream(id); }, "StopStream",
                   "onClientStreamStopped"},
        OneWayCase{"Pause", [](Client& c, unsigned int id) { return c.pauseStream(id); }, "PauseStream",
                   "onClientStreamPaused"},
        OneWayCase{"Mute", [](Client& c, unsigned int id) { return c.mute(id); }, "MuteStream",
                   "onClientStreamMuted"},
        OneWayCase{"Volume", [](Client& c, unsigned int id) { return c.setStreamVolume(id, 7); },
                   "SetStreamVolume", "onClientStreamVolumeChanged"},
        OneWayCase{"FullScreen", [](Client& c, unsigned int id) { return c.fullScreen(id); }, "FullScreen", ""},
        OneWayCase{"KeyFrame", [](Client& c, unsigned int) { return c.reqKeyFrame(kScreenPeer); }, "ReqKeyFrame",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TSL

// The receiver's requests and notifications over a scripted command channel: stream controls by the receiver's numbers, layout changes, kick-out, and what reaches the listener in which state.
#include "Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedClientSession.h"

namespace TSL {
namespace {

using test::ScriptedClientSession;
using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Pointee;
using ::testing::Return;

constexpr int kWaitMs = ScriptedClientSession::kWaitMs;
// Numbers by which the receiver knows the streams. They are not the client's own stream ids, which
// openStream() returns, and the tests check which of the two appears where: messages carry the
// receiver's number, listener reports carry the client's id.
constexpr unsigned int kScreenPeer = 101;
constexpr unsigned int kSpeakerPeer = 103;
// Given to no stream in the fixture, so looking it up must fail.
constexpr unsigned int kUnknownPeer = 999;

using Receive = std::function<void(CommandChannel::Listener*, CommandChannel*)>;

// Logged in with the screen output (the default stream) and a speaker output.
class ClientReceiverRequestsTest : public ::testing::Test {
protected:
    // The log-in comes first, then the screen output, then the speaker output. Tests for unknown
    // numbers rely on the screen being the default stream, and those for known numbers use the
    // speaker, so that falling back to the default by mistake would show.
    void SetUp() override
    {
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.connectAndLogIn());
        screen = session.openStream(kStreamTypeScreenOutput, "SCREEN0", kScreenPeer);
        // 0 stands for a stream that could not be opened, which is also what the members hold
        // before SetUp().
        ASSERT_NE(screen, 0u);
        speaker = session.openStream(kStreamTypeSpeakerOutput, "SPEAKER", kSpeakerPeer);
        ASSERT_NE(speaker, 0u);
        // Connecting, logging in and opening streams leave reports of their own. Clearing them
        // lets a test take whatever it finds as the effect of its own request.
        session.listener.clear();
    }

    // Plays the receiver: the function gets the client's channel listener and the channel, and
    // calls the handler that an incoming message would reach.
    bool receive(const Receive& r) { return session.script().deliver(r); }

    ScriptedClientSession session;
    unsigned int screen = 0;
    unsigned int speaker = 0;
};

// ---- Stream controls ----

struct RequestCase {
    const char* name;
    // The stream number is an argument rather than part of the row, so each row serves both tests
    // below, once with a known number and once with an unknown one.
    std::function<void(CommandChannel::Listener*, CommandChannel*, unsigned int peer)> request;
    const char* method;  // what the client sends for it
    int position;        // the "POSITION" it must carry, or -1 for none
    // Empty for the requests that have no report at once. A start, for example, is reported when
    // its answer arrives, as ReceiverStartIsARequestWithItsOwnAnswer shows.
    const char* report;  // what the listener hears at once, or empty
};

class ClientReceiverControlTest : public ClientReceiverRequestsTest,
                                  public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ClientReceiverControlTest, ActsOnTheStreamTheReceiverNames)
{
    const RequestCase& c = GetParam();
    // The receiver's request makes the client act as if the application had asked: it sends its
    // own message for the stream, and for some requests it reports to the listener as well.
    ASSERT_TRUE(receive([&](CommandChannel::Listener* l, CommandChannel* ch) { c.request(l, ch, kSpeakerPeer); }));
    auto message = session.script().waitForSent(c.method);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("STREAM_ID"), kSpeakerPeer);
    // The mark for "no position" is -1 because 0 is a real expectation: a resume must carry it.
    if (c.position >= 0) {
        EXPECT_EQ(message->param("POSITION"), c.position);
    }
    if (c.report[0] != '\0') {
        auto report = session.listener.waitFor(c.report, kWaitMs);
        ASSERT_TRUE(report);
        // The report must name the stream by the client's own id, although the request named it by
        // 103.
        EXPECT_EQ(report->streamId, speaker);
    }
}

// A control for a number that the client doesn't know is not dropped but falls back to the screen
// stream. Layout changes behave differently: for an unknown number they do nothing.
TEST_P(ClientReceiverControlTest, ForAnUnknownNumberActsOnTheDefaultStream)
{
    const RequestCase& c = GetParam();
    ASSERT_TRUE(receive([&](CommandChannel::Listener* l, CommandChannel* ch) { c.request(l, ch, kUnknownPeer); }));
    auto message = session.script().waitForSent(c.method);
    ASSERT_TRUE(message);
    // The message carries 101, the number of the stream acted on, and not the 999 that came in.
    EXPECT_EQ(message->param("STREAM_ID"), kScreenPeer);
    if (c.report[0] != '\0') {
        auto report = session.listener.waitFor(c.report, kWaitMs);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->streamId, screen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientReceiverControlTest,
    ::testing::Values(
        RequestCase{"Stop",
                    [](auto* l, auto* c, unsigned int peer) { l->onCommandChannelReqStopStream(c, peer); },
                    "StopStream", -1, "onClientStreamStopped"},
        RequestCase{"Pause",
                    [](auto* l, auto* c, unsigned int peer) { l->onCommandChannelReqPauseStream(c, peer); },
                    "PauseStream", -1, "onClientStreamPaused"},
        RequestCase{"Mute",
                    [](auto* l, auto* c, unsigned int peer) { l->onCommandChannelReqMuteStream(c, peer); },
                    "MuteStream", -1, "onClientStreamMuted"},
        RequestCase{"Unmute",
                    [](auto* l, auto* c, unsigned int peer) { l->onCommandChannelReqUnmuteStream(c, peer); },
                    "UnmuteStream", -1, "onClientUnmuteStream"},
        RequestCase{"Start",
                    [](auto* l, auto* c, unsigned int peer) {
                        // The position that the receiver asks for must come back in the client's
                        // StartStream, so 4 is expected there too.
                        l->onCommandChannelReqStartStream(c, peer, static_cast<_StreamLayoutPosition>(4));
                    },
                    "StartStream", 4, ""},
        // A resume always asks for position 0.
        RequestCase{"Resume",
                    [](auto* l, auto* c, unsigned int peer) { l->onCommandChannelReqResumeStream(c, peer); },
                    "ResumeStream", 0, ""},
        RequestCase{"Position",
                    [](auto* l, auto* c, unsigned int peer) {
                        l->onCommandChannelReqSetStreamLayoutPosition(c, peer, static_cast<_StreamLayoutPosition>(6));
                    },
                    "SetStreamLayoutPostition", 6, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientReceiverRequestsTest, ReceiverStartIsARequestWithItsOwnAnswer)
{
    // The expectation is set before the request is delivered, because a mock has to know its
    // expectations before the call comes. The delegate must be asked once, for the client's own
    // stream id.
    EXPECT_CALL(session.delegate, startStream(_, speaker)).WillOnce(Return(0));
    ASSERT_TRUE(receive([](CommandChannel::Listener* l, CommandChannel* c) {
        l->onCommandChannelReqStartStream(c, kSpeakerPeer, kStreamLayoutPositionFirst);
    }));
    auto request = session.script().waitForSent("StartStream");
    ASSERT_TRUE(request);
    // A positive id marks a request that expects an answer, in contrast to one-way messages, which
    // carry -1.
    EXPECT_GT(request->id, 0);
    // The answer is matched to the request by its id, so the sent message has to be caught first.
    // It reports success with 0 and names the stream by the receiver's number; the listener then
    // hears of the start under the client's id.
    ASSERT_TRUE(session.answerStartStream(request->id, 0, kSpeakerPeer));
    auto started = session.listener.waitFor("onClientStreamStarted", kWaitMs);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->streamId, speaker);
}

// ---- Layout changes ----

TEST_F(ClientReceiverRequestsTest, LayoutChangeMovesTheNamedStream)
{
    // In order: the stream number, the position, x, y, width, height, the number of projectings
    // and the highest frame rate. The values all differ, so two fields swapped on their way to the
    // delegate or the listener would be noticed.
    const StreamLayoutChangedParams change{kSpeakerPeer, 2, 10, 20, 640, 360, 3, 30};
    // The rectangle arrives by pointer, so the matcher looks through it at the four fields rather
    // than comparing addresses.
    EXPECT_CALL(session.delegate,
                setStreamLayout(_, speaker, static_cast<_StreamLayoutPosition>(2),
                                Pointee(AllOf(Field(&StreamLayoutRect::x, 10), Field(&StreamLayoutRect::y, 20),
                                              Field(&StreamLayoutRect::width, 640),
                                              Field(&StreamLayoutRect::height, 360))),
                                3, 30))
        .WillOnce(Return(0));
    ASSERT_TRUE(receive(
        [&](CommandChannel::Listener* l, CommandChannel* c) { l->onCommandChannelStreamLayoutChanged(c, &change); }));
    auto changed = session.listener.waitFor("onClientStreamLayoutChanged", kWaitMs);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->streamId, speaker);
    // The recorder has general fields that each report uses in its own way: here type holds the
    // layout position, while value and error hold the two numbers named below.
    EXPECT_EQ(changed->type, 2);
    EXPECT_EQ(changed->rect.x, 10);
    EXPECT_EQ(changed->rect.height, 360);
    EXPECT_EQ(changed->value, 3u);  // NumOfProjectings
    EXPECT_EQ(changed->error, 30);  // FPSMaximum
}

TEST_F(ClientReceiverRequestsTest, LayoutChangeOfAnUnknownNumberChangesNothing)
{
    const StreamLayoutChangedParams change{kUnknownPeer, 2, 0, 0, 640, 360, 1, 30};
    // Times(0) turns any call into a failure, whatever its arguments, so a fallback to the default
    // stream would be caught as well.
    EXPECT_CALL(session.delegate, setStreamLayout(_, _, _, _, _, _)).Times(0);
    ASSERT_TRUE(receive(
        [&](CommandChannel::Listener* l, CommandChannel* c) { l->onCommandChannelStreamLayoutChanged(c, &change); }));
    // Gives a wrong report the time to arrive before its absence is checked.
    session.settle();
    EXPECT_EQ(session.listener.count("onClientStreamLayoutChanged"), 0u);
}

// ---- The receiver's word on the client ----

struct NoticeCase {
    // A notice from the receiver, the report that it must cause, and a check of what the report
    // carries. Notices without arguments have an empty check, since the arrival of the report is
    // all there is to see.
    const char* name;
    Receive receive;
    const char* report;
    std::function<void(const RecordingClientListener::Call&)> check;
};

class ClientNoticeTest : public ClientReceiverRequestsTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(ClientNoticeTest, ReachesTheListener)
{
    const NoticeCase& c = GetParam();
    ASSERT_TRUE(receive(c.receive));
    auto report = session.listener.waitFor(c.report, kWaitMs);
    ASSERT_TRUE(report);
    c.check(*report);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, ClientNoticeTest,
    ::testing::Values(
        NoticeCase{"Lock", [](auto* l, auto* c) { l->onCommandChannelLock(c); }, "onClientLocked", [](auto&) {}},
        NoticeCase{"Unlock", [](auto* l, auto* c) { l->onCommandChannelUnlock(c); }, "onClientUnlocked",
                   [](auto&) {}},
        NoticeCase{"RemoteViewOn", [](auto* l, auto* c) { l->onCommandChannelSetRemoteViewEnable(c, true); },
                   "onClientRemoteViewEnabled", [](const auto& call) { EXPECT_TRUE(call.flags[0]); }},
        NoticeCase{"RemoteViewOff", [](auto* l, auto* c) { l->onCommandChannelSetRemoteViewEnable(c, false); },
                   "onClientRemoteViewEnabled", [](const auto& call) { EXPECT_FALSE(call.flags[0]); }},
        NoticeCase{"KickOut", [](auto* l, auto* c) { l->onCommandChannelKickOut(c, 7); }, "onClientKickOut",
                   [](const auto& call) { EXPECT_EQ(call.error, 7); }},
        NoticeCase{"VCAvailable",
                   [](auto* l, auto* c) {
                       // The record lives on the stack of this function, so the client has to read
                       // it before the handler returns. The alternating values show when two
                       // neighbouring flags are swapped.
                       const VCDevicesParams devices{true, false, true, false};
                       l->onCommandChannelVCAvailable(c, &devices);
                   },
                   "onClientVCAvailable",
                   [](const auto& call) {
                       EXPECT_TRUE(call.flags[0]);
                       EXPECT_FALSE(call.flags[1]);
                       EXPECT_TRUE(call.flags[2]);
                       EXPECT_FALSE(call.flags[3]);
                   }},
        NoticeCase{"VCUnavailable", [](auto* l, auto* c) { l->onCommandChannelVCUnavailable(c); },
                   "onClientVCUnavailable", [](auto&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A kick-out is passed on to the application but does not end the session: the client stays logged
// in and the channel open until the application disconnects. What changes is that the later
// disconnect leaves out the farewell messages.
TEST_F(ClientReceiverRequestsTest, KickOutKeepsTheConnectionAndSilencesTheGoodbyes)
{
    ASSERT_TRUE(receive([](CommandChannel::Listener* l, CommandChannel* c) { l->onCommandChannelKickOut(c, 2); }));
    ASSERT_TRUE(session.listener.waitFor("onClientKickOut", kWaitMs));
    // Settling gives a wrong disconnect the time to begin, so that the state and the missing
    // report below mean something.
    session.settle();
    EXPECT_EQ(session.client().state(), Client::LOGGED_IN);
    EXPECT_TRUE(session.script().isOpen());
    EXPECT_EQ(session.listener.count("onClientWillDisconnect"), 0u);

    ASSERT_EQ(session.client().disconnect(), 0);
    // The messages are looked for after the disconnect has been reported, since a goodbye would
    // belong to the steps leading up to it.
    ASSERT_TRUE(session.listener.waitFor("onClientDisconnected", kWaitMs));
    EXPECT_TRUE(session.script().sent("LogOut").empty());
    EXPECT_TRUE(session.script().sent("ByeBye").empty());
}

// ---- Notifications that wait for the log-in ----

std::unique_ptr<StreamInformations> Informations(uint32_t clientId, uint32_t streamId, const char* name)
{
    // The caller gets ownership and hands it on to the handler, so each delivery needs a new
    // record.
    auto info = std::make_unique<StreamInformations>();
    info->clientId = clientId;
    info->streamId = streamId;
    info->name = name;
    info->st = 3;
    // Larger than 32 bits can hold (the limit is 4294967295), so a timestamp narrowed on the way
    // would not compare equal.
    info->ts = 1234567890123ULL;
    return info;
}

struct InformationsCase {
    const char* name;
    // These handlers share one signature, so a member pointer is enough to tell the rows apart,
    // and the calling code is written once as (l->*c.notify)(...).
    void (CommandChannel::Listener::*notify)(CommandChannel*, std::unique_ptr<StreamInformations>);
    const char* report;
};

// Used twice: LogInNotifications() turns the rows into full cases with checks, and the close test
// below uses them to fill the queue. A new handler with this signature needs just a row here to be
// covered by both.
const InformationsCase kInformationsCases[] = {
    {"NotifyClientLogIn", &CommandChannel::Listener::onCommandChannelNotifyClientLogIn, "onClientNotifyClientLogIn"},
    {"NotifyClientLogOut", &CommandChannel::Listener::onCommandChannelNotifyClientLogOut,
     "onClientNotifyClientLogOut"},
    {"NotifyStreamOpened", &CommandChannel::Listener::onCommandChannelNotifyStreamOpened,
     "onClientNotifyStreamOpened"},
    {"NotifyStreamClosed", &CommandChannel::Listener::onCommandChannelNotifyStreamClosed,
     "onClientNotifyStreamClosed"},
    {"NotifyStreamStarted", &CommandChannel::Listener::onCommandChannelNotifyStreamStarted,
     "onClientNotifyStreamStarted"},
    {"NotifyStreamStopped", &CommandChannel::Listener::onCommandChannelNotifyStreamStopped,
     "onClientNotifyStreamStopped"},
    {"NotifyStreamPaused", &CommandChannel::Listener::onCommandChannelNotifyStreamPaused,
     "onClientNotifyStreamPaused"},
    {"NotifyStreamResumed", &CommandChannel::Listener::onCommandChannelNotifyStreamResumed,
     "onClientNotifyStreamResumed"},
    {"NotifyStreamMuted", &CommandChannel::Listener::onCommandChannelNotifyStreamMuted, "onClientNotifyStreamMuted"},
    {"NotifyStreamUnmuted", &CommandChannel::Listener::onCommandChannelNotifyStreamUnmuted,
     "onClientNotifyStreamUnmuted"},
    {"NotifyStreamLayoutChanged", &CommandChannel::Listener::onCommandChannelNotifyStreamLayoutChanged,
     "onClientNotifyStreamLayoutChanged"},
};

// Every notification that needs a log-in begun, each with a marker the report must show.
struct Pending {
    const char* report;
    Receive receive;
    std::function<void(const RecordingClientListener::Call&)> check;
};

// Builds the list afresh for the caller: one entry for each row of the table above, then three for
// the notifications whose arguments have another form.
std::vector<Pending> LogInNotifications()
{
    std::vector<Pending> all;
    uint32_t marker = 500;
    for (const InformationsCase& c : kInformationsCases) {
        // Each row gets its own stream id, 501 for the first, 502 for the second and so on, so a
        // record delivered under the wrong report is noticed.
        const uint32_t streamId = ++marker;
        // Both functions capture by value, which copies the row and the id as well. They stay
        // usable after the loop has ended, and the test below delivers each of them twice.
        all.push_back({c.report,
                       [=](CommandChannel::Listener* l, CommandChannel* ch) {
                           (l->*c.notify)(ch, Informations(17, streamId, c.name));
                       },
                       [=](const RecordingClientListener::Call& call) {
                           EXPECT_EQ(call.informations.clientId, 17u) << c.name;
                           EXPECT_EQ(call.informations.streamId, streamId) << c.name;
                           EXPECT_EQ(call.informations.name, c.name);
                           EXPECT_EQ(call.informations.ts, 1234567890123ULL) << c.name;
                       }});
    }
    all.push_back({"onClientNotifyModeratorInformations",
                   [](CommandChannel::Listener* l, CommandChannel* ch) {
                       // The record is made inside the function because std::move gives it away: a
                       // second delivery would otherwise hand over a null pointer.
                       auto info = std::make_unique<ModeratorInformations>();
                       info->rvCt = 2;
                       // The streams are keyed by client and stream number together. The two
                       // different keys give two entries, which the check expects as
                       // moderatorStreams, while rvCt is what arrives as value.
                       info->streams[{17, 1}] = *Informations(17, 1, "a");
                       info->streams[{18, 4}] = *Informations(18, 4, "b");
                       l->onCommandChannelNotifyModeratorInformations(ch, std::move(info));
                   },
                   [](const RecordingClientListener::Call& call) {
                       EXPECT_EQ(call.moderatorStreams, 2u);
                       EXPECT_EQ(call.value, 2u);
                   }});
    all.push_back({"onClientForwardMessage",
                   [](CommandChannel::Listener* l, CommandChannel* ch) {
                       // The record starts zeroed, and snprintf limits the text to the size of the
                       // field and always terminates it.
                       ForwardMessageParams params{};
                       std::snprintf(params.message, sizeof(params.message), "%s", "{\"note\":\"hi\"}");
                       l->onCommandChannelForwardServerMessage(ch, &params);
                   },
                   [](const RecordingClientListener::Call& call) { EXPECT_EQ(call.text, "{\"note\":\"hi\"}"); }});
    all.push_back({"onClientNotifyRemoteViewCount",
                   [](CommandChannel::Listener* l, CommandChannel* ch) {
                       l->onCommandChannelNotifyRemoteViewCount(ch, 3);
                   },
                   [](const RecordingClientListener::Call& call) { EXPECT_EQ(call.value, 3u); }});
    return all;
}

// The same notifications are delivered in two states. Connected but not logged in, they must not
// reach the listener; once the log-in has begun they must, even though it has not been answered
// yet.
TEST(ClientNotificationStateTest, BeforeLogInOnlyLogsWhileLoggingInReachesTheListener)
{
    ScriptedClientSession session;
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.connect());
    const std::vector<Pending> all = LogInNotifications();

    for (const Pending& p : all) {
        ASSERT_TRUE(session.script().deliver(p.receive));
    }
    // All reports must be absent, so whatever the deliveries set off has to be finished before
    // counting.
    session.settle();
    for (const Pending& p : all) {
        EXPECT_EQ(session.listener.count(p.report), 0u) << p.report;
    }

    // With false the log-in is begun but not completed, which the next line confirms: the client
    // must still be in LOGGING_IN for the second half of the test.
    ASSERT_TRUE(session.logIn(false));
    ASSERT_EQ(session.client().state(), Client::LOGGING_IN);
    for (const Pending& p : all) {
        ASSERT_TRUE(session.script().deliver(p.receive));
    }
    session.settle();
    for (const Pending& p : all) {
        // No waiting is needed after settle(): the reports must be there already, so a timeout of
        // 0 is enough and a missing one fails at once.
        auto report = session.listener.waitFor(p.report, 0);
        ASSERT_TRUE(report) << p.report;
        p.check(*report);
    }
}

// The records belong to the queued events: closing with them still queued frees them
// (the sanitizer builds see a leak or a double free) and waits for nobody.
TEST(ClientNotificationStateTest, CloseWithInformationsQueuedReleasesThem)
{
    ScriptedClientSession session;
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.connectAndLogIn());
    // Twenty rounds over the eleven rows make 220 records, enough that close() is likely to find
    // some of them still waiting.
    for (int round = 0; round < 20; ++round) {
        for (const InformationsCase& c : kInformationsCases) {
            ASSERT_TRUE(session.script().deliver([&](CommandChannel::Listener* l, CommandChannel* ch) {
                (l->*c.notify)(ch, Informations(17, 1, c.name));
            }));
        }
    }
    // There is deliberately no settle() before this: it would drain the queue and leave close()
    // nothing to release. The state is read straight afterwards, so the client must be CLOSED by
    // the time the call returns.
    session.client().close();
    EXPECT_EQ(session.client().state(), Client::CLOSED);
}

}  // namespace
}  // namespace TSL

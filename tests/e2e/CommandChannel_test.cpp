// Command channel against the test receiver: open over handshake and TLS, requests answered, refused and unanswered, every notification, closing mid-message.
#include "CommandChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CommandChannelRecorder.h"
#include "RPCCommon.h"
#include "ReceiverSession.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

namespace TSL {
namespace {

using test::CommandChannelRecorder;
using test::Format;

// Upper bound for the waits on the receiver's own events and messages.
constexpr int kWaitMs = 10000;
// Short enough to sit out in real time. With a check every 20 ms, an unanswered request is
// reported roughly 300 to 320 ms after it was registered.
constexpr uint32_t kShortRequestTimeoutMs = 300;
constexpr uint32_t kShortCheckIntervalMs = 20;

// Matches a whole recorded call, so the caller has to spell out every field of it.
bool Contains(const std::vector<std::string>& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// For calls whose tail a test does not want to pin down. Searching backwards from position 0 can
// only match at the very start, so a prefix found later in a call does not count.
size_t CountPrefix(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// A receiver that accepts every log-in, and a command channel to it that each test opens.
class CommandChannelE2ETest : public test::ReceiverSessionTest {
protected:
    // The log-in policy has to be in the configuration before the receiver starts, and the timer
    // is set before any test opens the channel. A fatal failure inside startReceiver would only
    // leave that function, hence the wrapper that stops SetUp as well. No clock function is passed
    // with the timer; the tests here let real time pass.
    void SetUp() override
    {
        rcv::Config config = BaseConfig();
        config.script.login = rcv::LoginPolicy::AcceptAll;
        ASSERT_NO_FATAL_FAILURE(startReceiver(config));
        makeCommand();
        ASSERT_EQ(command->setRequestTimer({kShortRequestTimeoutMs, kShortCheckIntervalMs, nullptr}), 0);
    }

    // Runs even when a failed assertion made the test body return early.
    void TearDown() override { closeSession(false); }

    // Hands back the channel's own return code so that tests can compare it with what was
    // reported. The channel gets pointers to the fixture's capabilities and informations, so a
    // test that wants other values changes them before calling this.
    int open(CommandChannelRecorder& recorder)
    {
        return command->open(&recorder, "127.0.0.1", receiver->port(), 0, 0, &capabilities, &informations);
    }

    // Opens and waits for the receiver's three announcements.
    void openAndSettle()
    {
        // Five calls make up a complete opening: HandshakeDone, Connected, and the announcements
        // SetCapabilities, UpdateServerInformations and SetPinCodeConfig. Clearing the recorder
        // before all five are in would let a late announcement pass for the first call of the
        // actual test.
        ASSERT_EQ(open(commandListener), 0);
        ASSERT_TRUE(commandListener.waitForCalls(5));
        commandListener.clear();
    }

    // Registers the request before sending it, because the answer arrives on another thread and
    // must find its id already known. The same id goes into the JSON text and back to the caller,
    // who can look it up later. The checks are EXPECT_ ones since ASSERT_ cannot be used in a
    // function that returns a value.
    int sendLogIn()
    {
        const int id = command->regRequest(kMethodIdString[kMethodIdLogIn]);
        EXPECT_GT(id, 0);
        LogInParams params;
        Reset(&params);
        params.pinCodeLen = kPinCodeSize;
        // Any pin code will do, because the receiver is configured to accept every log-in.
        GenerateRandom(params.pinCode, kPinCodeSize);
        params.nonce = 1;
        params.timestamp = 2;
        params.hidNonce = 3;
        char text[kMessageBufferSize];
        EXPECT_GT(ToJsonString(&params, id, text, sizeof text), 0);
        EXPECT_EQ(command->send(text), 0);
        return id;
    }
};

TEST_F(CommandChannelE2ETest, OpensThroughHandshakeAndTlsAndHearsTheAnnouncements)
{
    ASSERT_EQ(open(commandListener), 0);
    ASSERT_TRUE(commandListener.waitForCalls(5));
    const auto calls = commandListener.calls();
    // Announcements may overtake Connected: they come on the receiver thread.
    EXPECT_EQ(calls.front(), "HandshakeDone");
    EXPECT_TRUE(Contains(calls, "Connected"));
    // The trailing space ends the compared part on a whole field; what follows it is left open.
    EXPECT_EQ(CountPrefix(calls, "SetCapabilities features=2 flags=0 version=1 1920x1080 "), 1u);
    EXPECT_TRUE(Contains(calls, "UpdateServerInformations host=test-receiver mac=02:00:5e:10:00:01 model=TR-1 "
                                "vendor=Kestrafin"));
    EXPECT_EQ(CountPrefix(calls, "SetPinCodeConfig type=1 len=4 "), 1u);

    const auto session = receiver->session();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->tls);
    EXPECT_EQ(session->clientSubject.find("test-client") != std::string::npos, true) << session->clientSubject;
    ASSERT_TRUE(session->extensionReceived);
    EXPECT_EQ(session->extension, rcv::Bytes{3});
    // The receiver's own extension block is kept for the client.
    EXPECT_NE(command->getHandshakeExtensionDataTimestamp(), ~0ull);

    // The calls are read straight after close with no wait, so Disconnected must have been
    // delivered by the time close returns. It has to be both the last call and the only one of its
    // kind.
    command->close();
    EXPECT_EQ(commandListener.calls().back(), "Disconnected");
    EXPECT_EQ(CountPrefix(commandListener.calls(), "Disconnected"), 1u);
}

// The command channel always announces an extension of its own: the application type's
// low byte, or a header of size 0 and no data when that byte is 0.
TEST_F(CommandChannelE2ETest, HandshakeAnnouncesAnExtensionWhateverTheApplicationType)
{
    // Only the low byte counts: 0x100 has low byte 0 and so gives no data, just like 0, while
    // 0x1FF gives the single byte 0xFF.
    struct Case {
        int32_t appType;
        rcv::Bytes extension;
    } cases[] = {{0, {}}, {0x100, {}}, {3, {3}}, {0x1FF, {0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appType);
        informations.appType = c.appType;
        // The receiver's event log keeps the entries of earlier rounds, so each round waits for
        // one more than it found. Waiting for a fixed count of 1 would succeed at once from the
        // second case on, and the checks could then see the previous session.
        const size_t before = receiver->events().count(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::ExtensionReceived; });
        ASSERT_EQ(open(commandListener), 0);
        ASSERT_TRUE(receiver->events().waitForCount(
            [](const rcv::Event& e) { return e.kind == rcv::EventKind::ExtensionReceived; }, before + 1, kWaitMs));
        const auto session = receiver->session();
        ASSERT_TRUE(session);
        // The flags are the same in all four cases, also in the two whose extension is empty.
        EXPECT_EQ(session->handshakeFlags, 0xC000);
        EXPECT_TRUE(session->extensionReceived);
        EXPECT_EQ(session->extension, c.extension);
        command->close();
    }
}

TEST_F(CommandChannelE2ETest, FailedOpenReportsBothFailuresAndNoDisconnect)
{
    rcv::Faults faults;
    faults.handshake[rcv::ChannelKind::Command].mode = rcv::HandshakeFault::Mode::Refuse;
    faults.handshake[rcv::ChannelKind::Command].code = rcv::kAccess;
    receiver->setFaults(faults);
    // The code is not compared with kAccess. What matters is that both failure reports carry the
    // very value open returned.
    const int rc = open(commandListener);
    EXPECT_NE(rc, 0);
    // Closing a channel that never got connected must add no Disconnected to the two failures.
    command->close();
    EXPECT_EQ(commandListener.calls(), (std::vector<std::string>{Format("HandshakeFailed %d", rc),
                                                          Format("ConnectionFailed %d", rc)}));
    EXPECT_EQ(command->send(R"({"METHOD":"Nop"})"), eErrorCodeNotInitialized);
    // The channel can be opened again once the receiver lets it.
    receiver->setFaults({});
    commandListener.clear();
    EXPECT_EQ(open(commandListener), 0);
}

// Follows one request all the way: registered and sent by sendLogIn, answered by the receiver,
// then matched by id and reported as a log-in result instead of a raw response.
TEST_F(CommandChannelE2ETest, AnsweredRequestReachesItsTypedResult)
{
    openAndSettle();
    sendLogIn();
    ASSERT_TRUE(commandListener.waitForCalls(1));
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>{"ResultOfLogin result=0 client=17"});
    const auto login = receiver->waitForMessage("LogIn", kWaitMs);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->kind, 1);
}

// A refusal comes through the same ResultOfLogin call as a success, with the receiver's error code
// as the result and client 0, so a listener has one place to learn how a log-in ended.
TEST_F(CommandChannelE2ETest, ErrorAnswerToLogInEndsTheLogIn)
{
    rcv::Faults faults;
    faults.errorResponse["LogIn"] = rcv::kAccess;
    receiver->setFaults(faults);
    openAndSettle();
    sendLogIn();
    ASSERT_TRUE(commandListener.waitForCalls(1));
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>{Format("ResultOfLogin result=%d client=0", rcv::kAccess)});
}

// The time-out is also delivered as a log-in result, here with -992. By then the request has been
// taken out of the registry, which is why unregistering its id yields null.
TEST_F(CommandChannelE2ETest, UnansweredRequestTimesOut)
{
    rcv::Faults faults;
    faults.withholdResponse = {"LogIn"};
    receiver->setFaults(faults);
    openAndSettle();
    const int id = sendLogIn();
    ASSERT_TRUE(commandListener.waitForCalls(1));
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>{"ResultOfLogin result=-992 client=0"});
    EXPECT_EQ(command->unregRequest(id), nullptr);
}

// Nothing was registered, so id 4242 matches no request. The Lock sent last serves as a marker:
// once it arrives the two texts before it have been handled, and a list holding only Lock shows
// that neither caused a call nor an error.
TEST_F(CommandChannelE2ETest, ResponseWithAnUnknownIdIsDroppedAndTheChannelStaysOpen)
{
    openAndSettle();
    ASSERT_EQ(receiver->sendText(R"({"ID":4242,"RESULT":{"RESULT":0}})"), rcv::kOk);
    ASSERT_EQ(receiver->sendText(R"({"METHOD":"NoSuchMethod","ID":5})"), rcv::kOk);
    ASSERT_EQ(receiver->sendLock(), rcv::kOk);
    ASSERT_TRUE(commandListener.waitForCalls(1));
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>{"Lock"});
    EXPECT_TRUE(receiver->messages("", 0).empty()) << "nothing is answered";
}

// One row of the parameterised test. The name becomes part of the test's name, so it has to be
// unique and made of characters gtest accepts there.
struct NoticeCase {
    const char* name;
    std::function<int(rcv::TestReceiver&)> send;
    std::string call;  // prefix of the one expected call
};

// Lets gtest print a row by its name when it reports a parameter.
std::ostream& operator<<(std::ostream& os, const NoticeCase& c)
{
    return os << c.name;
}

rcv::StreamInformation Alice()
{
    rcv::StreamInformation s;
    s.clientId = 17;
    s.streamId = 101;
    s.name = "Alice";
    s.st = 3;
    s.av = "2.9";
    s.ts = 12345;
    return s;
}
// Alice() as the recorder prints her. The fields she leaves unset are expected as 0, so a change
// to either one needs the same change in the other.
const std::string kAlice = "cid=17 sid=101 name=Alice st=3 as=0 ps=0 at=0 ot=0 av=2.9 ts=12345";

// Builds the rows in three groups: notices with their own arguments, stream requests that share
// one sender, and stream notices that all carry Alice.
std::vector<NoticeCase> NoticeCases()
{
    using R = rcv::TestReceiver;
    std::vector<NoticeCase> cases = {
        {"Capabilities", [](R& r) { return r.sendCapabilities(); }, "SetCapabilities features=2 flags=0 version=1"},
        {"ServerInformations", [](R& r) { return r.sendServerInformations(); }, "UpdateServerInformations host=test-receiver"},
        {"PinCodeConfig", [](R& r) { return r.sendPinCodeConfig(); }, "SetPinCodeConfig type=1 len=4"},
        {"KeepAlive", [](R& r) { return r.sendKeepAlive(); }, "KeepAlive sync="},
        {"StreamReady", [](R& r) { return r.sendStreamReady(101); }, "StreamReady 101"},
        {"StreamError", [](R& r) { return r.sendStreamError(101, -5); }, "StreamError 101 -5"},
        {"StreamLayoutChanged",
         [](R& r) {
             // Only these three fields are set; the 0,0 1920x1080 and n=1 in the expected call
             // come from the defaults of LayoutChange.
             rcv::LayoutChange change;
             change.streamId = 101;
             change.position = 2;
             change.fpsMaximum = 30;
             return r.sendStreamLayoutChanged(change);
         },
         "StreamLayoutChanged sid=101 pos=2 0,0 1920x1080 n=1 fps=30"},
        {"Lock", [](R& r) { return r.sendLock(); }, "Lock"},
        {"Unlock", [](R& r) { return r.sendUnlock(); }, "Unlock"},
        {"RemoteViewEnabled", [](R& r) { return r.sendSetRemoteViewEnable(true); }, "SetRemoteViewEnable 1"},
        {"RemoteViewDisabled", [](R& r) { return r.sendSetRemoteViewEnable(false); }, "SetRemoteViewEnable 0"},
        {"KickOut", [](R& r) { return r.sendKickOut(3); }, "KickOut 3"},
        {"RemoteViewCount", [](R& r) { return r.sendRemoteViewCount(2); }, "NotifyRemoteViewCount 2"},
        {"ModeratorInformations", [](R& r) { return r.sendModeratorInformations({Alice()}, 1, 4); },
         "NotifyModeratorInformations rv=1/4 [" + kAlice + "]"},
        {"ForwardServerMessage", [](R& r) { return r.sendForwardServerMessage(R"({"say":"hi"})"); },
         R"(ForwardServerMessage {"say":"hi"})"},
        {"VCAvailable", [](R& r) { return r.sendVcAvailable(true, false, true, true); }, "VCAvailable 1 0 1 1"},
        {"VCUnavailable", [](R& r) { return r.sendVcUnavailable(); }, "VCUnavailable"},
        {"ChannelReset", [](R& r) { return r.sendChannelReset(101, 2, 3); }, "NotifyChannelReset sid=101 reason=2 type=3"},
    };
    // Every request is sent with the value 4, but only Start and SetLayoutPosition are expected to
    // pass it on to the listener.
    const struct {
        rcv::StreamRequest request;
        const char* call;
    } requests[] = {
        {rcv::StreamRequest::Mute, "ReqMuteStream 101"},
        {rcv::StreamRequest::Unmute, "ReqUnmuteStream 101"},
        {rcv::StreamRequest::Start, "ReqStartStream 101 4"},
        {rcv::StreamRequest::Stop, "ReqStopStream 101"},
        {rcv::StreamRequest::Pause, "ReqPauseStream 101"},
        {rcv::StreamRequest::Resume, "ReqResumeStream 101"},
        {rcv::StreamRequest::KeyFrame, "ReqKeyFrame 101"},
        {rcv::StreamRequest::SetLayoutPosition, "ReqSetStreamLayoutPosition 101 4"},
    };
    for (const auto& r : requests) {
        // Copied so that the lambda can capture it by value: it runs long after this function has
        // returned and its local table is gone.
        const rcv::StreamRequest request = r.request;
        cases.push_back({rcv::StreamRequestMethod(request),
                         [request](R& rr) { return rr.sendStreamRequest(request, 101, 4); }, r.call});
    }
    const rcv::StreamNotice notices[] = {
        rcv::StreamNotice::ClientLogIn,   rcv::StreamNotice::ClientLogOut,        rcv::StreamNotice::StreamOpened,
        rcv::StreamNotice::StreamClosed,  rcv::StreamNotice::StreamStarted,       rcv::StreamNotice::StreamStopped,
        rcv::StreamNotice::StreamPaused,  rcv::StreamNotice::StreamResumed,       rcv::StreamNotice::StreamMuted,
        rcv::StreamNotice::StreamUnmuted, rcv::StreamNotice::StreamLayoutChanged,
    };
    for (rcv::StreamNotice notice : notices) {
        // The listener call is expected to bear the same name as the method on the wire, so one
        // expression serves all these notices.
        cases.push_back({rcv::StreamNoticeMethod(notice),
                         [notice](R& r) { return r.sendStreamNotice(notice, Alice()); },
                         std::string(rcv::StreamNoticeMethod(notice)) + " " + kAlice});
    }
    return cases;
}

// Each row is a test of its own, with a fresh receiver and channel from SetUp.
class CommandChannelNoticeTest : public CommandChannelE2ETest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(CommandChannelNoticeTest, ReceiverMessageReachesTheListener)
{
    openAndSettle();
    ASSERT_EQ(GetParam().send(*receiver), rcv::kOk);
    ASSERT_TRUE(commandListener.waitForCalls(1));
    const auto calls = commandListener.calls();
    // One message must cause exactly one call. Only its beginning is compared, since some rows,
    // such as KeepAlive, leave out a value that follows.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind(GetParam().call, 0), 0u) << calls[0];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CommandChannelNoticeTest, ::testing::ValuesIn(NoticeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandChannelE2ETest, BrokenPacketEndsTheConnectionWithOneError)
{
    openAndSettle();
    rcv::SendOptions spoiled;
    spoiled.spoilChecksum = true;
    ASSERT_EQ(receiver->sendText(R"({"METHOD":"Lock"})", spoiled), rcv::kOk);
    ASSERT_TRUE(commandListener.waitForCalls(1));
    // Sent after the broken packet to show that nothing more is delivered. The result is ignored
    // because the connection may already be down.
    receiver->sendUnlock();
    command->close();
    EXPECT_EQ(commandListener.calls(), (std::vector<std::string>{"Error -998", "Disconnected"}));
}

// The error's number is left open; the test only demands a single error, followed by the
// Disconnected that close adds.
TEST_F(CommandChannelE2ETest, ReceiverDroppingTheSessionIsOneError)
{
    openAndSettle();
    ASSERT_EQ(receiver->dropSession(), rcv::kOk);
    ASSERT_TRUE(commandListener.waitForCalls(1));
    command->close();
    const auto calls = commandListener.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("Error ", 0), 0u);
    EXPECT_EQ(calls[1], "Disconnected");
}

TEST_F(CommandChannelE2ETest, CloseWhileTheReceiverIsMidMessage)
{
    openAndSettle();
    // The padding makes the text more than 400 bytes long, which at 5 ms a byte takes over two
    // seconds to send. After the 100 ms pause below only a small part of it can have gone out.
    const std::string text = R"({"METHOD":"ForwardServerMessage","PARAMS":{"FORWARD_MESSAGE":{"pad":")" +
                             std::string(400, 'x') + R"("}}})";
    rcv::SendOptions slow;
    slow.byteAtATime = true;
    slow.byteDelayMs = 5;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        receiver->sendText(text, slow);
        sending = false;
    });
    // Wait for the first bytes to arrive; the whole text takes seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(sending) << "the text went out faster than expected; nothing was mid-message";
    command->close();
    // The thread uses text, slow and sending by reference, so it has to end before they go out of
    // scope.
    sender.join();
    // Closing in the middle of a message is an ordinary close: no error, and no call for the part
    // that had arrived.
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>{"Disconnected"});
}

TEST_F(CommandChannelE2ETest, ReopenedChannelHearsNothingOfTheOldSession)
{
    rcv::Faults faults;
    faults.withholdResponse = {"LogIn"};
    receiver->setFaults(faults);
    openAndSettle();
    sendLogIn();
    // Closes with the log-in still unanswered, leaving a request that must not outlive the
    // session.
    command->close();
    commandListener.clear();
    receiver->setFaults({});
    ASSERT_EQ(open(commandListener), 0);
    ASSERT_TRUE(commandListener.waitForCalls(5));
    // Well past the old request's time-out, the new session hears only its own answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortRequestTimeoutMs));
    sendLogIn();
    // The five calls of the opening plus the answer to the new log-in.
    ASSERT_TRUE(commandListener.waitForCalls(6));
    // Two more check intervals, so that a stray second result would still be recorded before the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortCheckIntervalMs));
    const auto calls = commandListener.calls();
    EXPECT_EQ(CountPrefix(calls, "ResultOfLogin"), 1u);
    EXPECT_EQ(CountPrefix(calls, "ResultOfLogin result=0 "), 1u);
}

// Sends from several threads while the receiver talks: every text arrives whole, and each
// thread's texts in its own order.
TEST_F(CommandChannelE2ETest, ConcurrentSendsArriveWholeAndInOrderPerThread)
{
    openAndSettle();
    constexpr int kThreads = 3;
    constexpr int kPerThread = 50;
    constexpr int kLocks = 20;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string text =
                    Format(R"({"METHOD":"ForwardMessage","PARAMS":{"FORWARD_MESSAGE":{"t":%d,"i":%d}}})", t, i);
                EXPECT_EQ(command->send(text.c_str()), 0);
            }
        });
    }
    // Keeps traffic flowing the other way during the sends, so that both directions are busy at
    // once.
    for (int i = 0; i < kLocks; ++i) {
        receiver->sendLock();
    }
    for (auto& s : senders) {
        s.join();
    }
    ASSERT_TRUE(receiver->waitForMessage("ForwardMessage", kWaitMs, kThreads * kPerThread));
    // The number expected next from each thread. Threads may interleave freely, but if thread 1
    // delivered 0 and then 2, next[1] would be 1 and the comparison below would fail.
    std::vector<int> next(kThreads, 0);
    for (const auto& m : receiver->messages("ForwardMessage")) {
        int t = -1;
        int i = -1;
        const auto params = rcv::ParamsText(m);
        ASSERT_TRUE(params);
        ASSERT_EQ(std::sscanf(params->c_str(), R"({"FORWARD_MESSAGE":{"t":%d,"i":%d}})", &t, &i), 2) << *params;
        ASSERT_TRUE(t >= 0 && t < kThreads) << *params;
        EXPECT_EQ(i, next[t]++);
    }
    ASSERT_TRUE(commandListener.waitForCalls(kLocks));
    // Exactly twenty Locks and nothing else, so the sends caused neither an error nor a lost
    // notice.
    EXPECT_EQ(commandListener.calls(), std::vector<std::string>(kLocks, "Lock"));
    // Whatever the receiver itself found wrong with the incoming traffic also fails the test, one
    // failure per finding.
    for (const auto& v : receiver->violations()) {
        ADD_FAILURE() << rcv::FormatEvent(v);
    }
}

}  // namespace
}  // namespace TSL

// Forwarded messages and moderator requests over a scripted command channel: what each sends, argument rules, and failures that keep the session.
#include "Client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ScriptedClientSession.h"

namespace TSL {
namespace {

using test::ScriptedClientSession;

constexpr int kWaitMs = ScriptedClientSession::kWaitMs;
// The receiver's numbers pass unchanged: large ones show a sign or width slip.
constexpr unsigned int kClientId = 0xFFFFFFF0u;
constexpr unsigned int kStreamId = 0xFFFFFFF1u;
// Small and different from the pair above, so that a swapped "from" and "to", or client and
// stream, changes the expected JSON.
constexpr unsigned int kOtherClientId = 5;
constexpr unsigned int kOtherStreamId = 6;

class ClientMessagesTest : public ::testing::Test {
protected:
    // A fatal failure in here keeps the test body from running, so each test can rely on a client
    // that is connected and logged in.
    void SetUp() override
    {
        ASSERT_TRUE(session.ok());
        ASSERT_TRUE(session.connectAndLogIn());
    }

    Client& client() { return session.client(); }
    test::CommandChannelScript& script() { return session.script(); }

    ScriptedClientSession session;
};

// One row per client method. The call is stored as a function so that a single test body can drive
// methods with quite different arguments.
struct MessageCase {
    const char* name;
    std::function<int(Client&)> call;
    const char* method;
    const char* params;  // the expected "PARAMS" as JSON text; empty for none
};

class ClientMessageTest : public ClientMessagesTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ClientMessageTest, SendsItsMessageWithItsParameters)
{
    const MessageCase& c = GetParam();
    // A result of 0 means that the request was accepted, not that it was sent: the same calls give
    // 0 without a connection too. The proof is therefore the message that the script records,
    // which the test has to wait for.
    ASSERT_EQ(c.call(client()), 0);
    auto message = script().waitForSent(c.method);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, -1) << "a one-way message carries no request id";
    EXPECT_TRUE(message->paramsEqual(c.params)) << message->text;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ClientMessageTest,
    ::testing::Values(
        MessageCase{"ForwardMessage", [](Client& c) { return c.forwardMessage("{\"slide\":3,\"go\":true}"); },
                    "ForwardMessage", R"({"FORWARD_MESSAGE":{"slide":3,"go":true}})"},
        MessageCase{"RefreshModeratorInformations", [](Client& c) { return c.refreshModeratorInformations(); },
                    "RefreshModeratorInformations", ""},
        MessageCase{"ReqSetRemoteView", [](Client& c) { return c.reqSetRemoteView(kRemoteViewStateOn); },
                    "ReqSetRemoteView", "1"},
        MessageCase{"ReqSwapStreamLayoutPosition",
                    [](Client& c) {
                        // The numbers must come out as unsigned: 0xFFFFFFF0 is 4294967280 in the
                        // JSON, where a signed 32-bit conversion would give -16.
                        return c.reqSwapStreamLayoutPosition(kClientId, kStreamId, kOtherClientId, kOtherStreamId);
                    },
                    "ReqSwapStreamLayoutPosition",
                    R"({"FROM_CLIENT_ID":4294967280,"FROM_STREAM_ID":4294967281,"TO_CLIENT_ID":5,"TO_STREAM_ID":6})"},
        MessageCase{"Req2KickOut", [](Client& c) { return c.req2KickOut(kClientId, 3); }, "Req2KickOut",
                    R"({"CLIENT_ID":4294967280,"REASON":3})"},
        MessageCase{"Req2StartStream",
                    [](Client& c) { return c.req2StartStream(kStreamId, static_cast<_StreamLayoutPosition>(9)); },
                    "Req2StartStream", R"({"STREAM_ID":4294967281,"POSITION":9})"},
        MessageCase{"Req2StopStream", [](Client& c) { return c.req2StopStream(kStreamId); }, "Req2StopStream",
                    R"({"STREAM_ID":4294967281})"},
        MessageCase{"Req2PauseStream", [](Client& c) { return c.req2PauseStream(kStreamId); }, "Req2PauseStream",
                    R"({"STREAM_ID":4294967281})"},
        MessageCase{"Req2ResumeStream", [](Client& c) { return c.req2ResumeStream(kStreamId); }, "Req2ResumeStream",
                    R"({"STREAM_ID":4294967281})"},
        MessageCase{"Req2MuteStream", [](Client& c) { return c.req2MuteStream(kClientId, kStreamId); },
                    "Req2MuteStream", R"({"CLIENT_ID":4294967280,"STREAM_ID":4294967281})"},
        MessageCase{"Req2UnmuteStream", [](Client& c) { return c.req2UnmuteStream(kClientId, kStreamId); },
                    "Req2UnmuteStream", R"({"CLIENT_ID":4294967280,"STREAM_ID":4294967281})"},
        MessageCase{"Req2SetStreamLayoutPosition",
                    [](Client& c) {
                        // 12 lies within the accepted range of 1 to 14, so it must pass unchanged;
                        // ClientModeratorPositionTest covers the ends of the range and the values
                        // outside it.
                        return c.req2SetStreamLayoutPosition(kClientId, kStreamId,
                                                             static_cast<_StreamLayoutPosition>(12));
                    },
                    "Req2SetStreamLayoutPosition", R"({"CLIENT_ID":4294967280,"STREAM_ID":4294967281,"POSITION":12})"},
        MessageCase{"Req2KickOutAll", [](Client& c) { return c.req2KickOutAll(4); }, "Req2KickOutAll", "4"},
        MessageCase{"Req2StopAll", [](Client& c) { return c.req2StopAll(); }, "Req2StopAll", ""},
        MessageCase{"Req2MuteAll", [](Client& c) { return c.req2MuteAll(); }, "Req2MuteAll", ""},
        MessageCase{"Req2UnmuteAll", [](Client& c) { return c.req2UnmuteAll(); }, "Req2UnmuteAll", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A JSON object text of exactly length characters.
std::string ObjectOfLength(size_t length)
{
    // The frame takes 8 characters, 6 in the head and 2 in the tail, so a length of 1023 leaves
    // 1015 for the filler. The length must be at least 8: below that the unsigned subtraction
    // wraps round to a huge count.
    const std::string head = "{\"m\":\"";
    const std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ClientMessagesTest, ForwardMessageTakesUpTo1023Characters)
{
    // kForwardMessageSize is the first length refused, so the longest text accepted is one
    // character shorter. Both sides of that limit are tried here.
    const std::string longest = ObjectOfLength(kForwardMessageSize - 1);
    ASSERT_EQ(client().forwardMessage(longest.c_str()), 0);
    auto message = script().waitForSent("ForwardMessage");
    ASSERT_TRUE(message);
    EXPECT_NE(message->text.find(longest), std::string::npos) << "the whole text travels";

    // Too long, empty and null texts are refused by the return value itself, unlike a failed send,
    // which the caller doesn't see.
    EXPECT_EQ(client().forwardMessage(ObjectOfLength(kForwardMessageSize).c_str()), eErrorCodeInvalid);
    EXPECT_EQ(client().forwardMessage(""), eErrorCodeInvalid);
    EXPECT_EQ(client().forwardMessage(nullptr), eErrorCodeInvalid);
    // settle() sends a ForwardMessage of its own behind whatever is already queued. Once it
    // returns, a refused text that had slipped through would have raised the count below from 2 to
    // 3.
    session.settle();
    EXPECT_EQ(script().sent("ForwardMessage").size(), 2u);  // the longest and the settling one
}

// A position as the caller gives it, and the one that the message must carry for it.
struct PositionCase {
    const char* name;
    int given;
    int sent;
};

class ClientModeratorPositionTest : public ClientMessagesTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(ClientModeratorPositionTest, KeepsPositionsOneToFourteenAndMakesOthersOne)
{
    const PositionCase& c = GetParam();
    // A position out of range is no error: the call still gives 0 and the correction shows only in
    // the message.
    ASSERT_EQ(client().req2SetStreamLayoutPosition(1, 2, static_cast<_StreamLayoutPosition>(c.given)), 0);
    auto message = script().waitForSent("Req2SetStreamLayoutPosition");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->param("POSITION"), c.sent);
}

// The values sit on both sides of each limit: 0 and 15 just outside, 1 and 14 just inside. -3
// checks that a negative number becomes 1 as well.
INSTANTIATE_TEST_SUITE_P(Positions, ClientModeratorPositionTest,
                         ::testing::Values(PositionCase{"Zero", 0, 1}, PositionCase{"Fifteen", 15, 1},
                                           PositionCase{"Negative", -3, 1}, PositionCase{"First", 1, 1},
                                           PositionCase{"Last", 14, 14}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientMessagesTest, FailedModeratorSendKeepsTheSession)
{
    // The failure is tied to one method name, so the other messages, including the one that
    // settle() sends, still go through.
    script().failSends("Req2StopAll", eErrorCodeIO);
    // The call gives 0 although the send is set to fail, so the error code never comes back to the
    // caller this way.
    ASSERT_EQ(client().req2StopAll(), 0);
    // The checks below are for things that must not happen. Without settling first they could pass
    // merely because the failing send had not run yet.
    session.settle();
    EXPECT_EQ(session.listener.count("onClientError"), 0u);
    EXPECT_EQ(session.listener.count("onClientWillDisconnect"), 0u);
    EXPECT_EQ(client().state(), Client::LOGGED_IN);
    EXPECT_TRUE(script().isOpen());

    // A result of 0 lifts the failure, and the same request is made again to show that the client
    // still uses the channel after the error.
    script().failSends("Req2StopAll", 0);
    ASSERT_EQ(client().req2StopAll(), 0);
    EXPECT_TRUE(script().waitForSent("Req2StopAll"));
}

TEST(ClientMessagesStateTest, ModeratorRequestsGoOutBeforeLogInToo)
{
    // Built by hand rather than through the fixture, whose SetUp() would log in. Here the session
    // stops at connected, which is enough for a moderator request.
    ScriptedClientSession session;
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session.connect());
    ASSERT_EQ(session.client().req2MuteAll(), 0);
    EXPECT_TRUE(session.script().waitForSent("Req2MuteAll"));
}

TEST(ClientMessagesStateTest, WithoutAConnectionNothingIsSentAndNothingBreaks)
{
    // There is no connect() here, so the requests are accepted with 0 and then dropped without an
    // error to the listener.
    ScriptedClientSession session;
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.client().req2KickOutAll(1), 0);
    EXPECT_EQ(session.client().forwardMessage("{\"a\":1}"), 0);
    session.settle();
    // The list is empty as a whole: even the message that settle() adds for itself does not go out
    // without a connection.
    EXPECT_TRUE(session.script().sent().empty());
    EXPECT_EQ(session.listener.count("onClientError"), 0u);
}

}  // namespace
}  // namespace TSL

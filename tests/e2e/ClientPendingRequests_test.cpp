// Client against the test receiver: requests still waiting for their answers when a session or connection ends must not act on the next one.
#include "ClientSessionFixture.h"

namespace TSL {
namespace {

// The command channel's request clock in these tests, and how often the checker read it.
std::atomic<uint32_t> gRequestNow{0};
std::atomic<int> gRequestClockReads{0};

uint32_t RequestNow() {
    gRequestClockReads.fetch_add(1);
    return gRequestNow.load();
}

class ClientPendingRequestsTest : public ClientSessionTest {
protected:
    int openScreen() {
        return client->openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                                  kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
    }

    unsigned int openReadyScreen() {
        size_t opened = listener.count("onClientStreamOpened");
        EXPECT_EQ(openScreen(), 0);
        auto ready = listener.waitFor("onClientStreamOpened", kSessionWaitMs, opened + 1);
        EXPECT_TRUE(ready);
        return ready ? ready->streamId : 0;
    }

    // Lets the request checker look at the registry at least once at the current time.
    void letCheckerLook() {
        int before = gRequestClockReads.load();
        ASSERT_TRUE(waitUntil([&] { return gRequestClockReads.load() >= before + 2; }));
    }

    // Returns once the client has handled everything queued before: a connect while
    // connected fails at once and leaves the connection as it is.
    void settle() {
        size_t failed = listener.count("onClientConnectionFailed");
        ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
        ASSERT_TRUE(listener.waitFor("onClientConnectionFailed", kSessionWaitMs, failed + 1));
    }
};

// The second connection numbers its requests from 1 again, so its "StartStream" gets the
// id that the first connection's unanswered one had.
TEST_F(ClientPendingRequestsTest, UnansweredStartOfAnEndedConnectionDoesNotRefuseTheNextConnectionsStart) {
    rcv::Faults faults;
    faults.withholdResponse.insert("StartStream");
    receiver->setFaults(faults);
    connect();
    logIn();
    unsigned int first = openReadyScreen();
    ASSERT_NE(first, 0u);
    ASSERT_EQ(client->startStream(first, kStreamLayoutPositionFirst), 0);
    ASSERT_TRUE(receiver->waitForMessage("StartStream", kSessionWaitMs));
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));

    receiver->setFaults(rcv::Faults{});
    connect();
    logIn();
    unsigned int second = openReadyScreen();
    ASSERT_NE(second, 0u);
    ASSERT_EQ(client->startStream(second, kStreamLayoutPositionFirst), 0);
    auto started = listener.waitFor("onClientStreamStarted", kSessionWaitMs);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->streamId, second);
    EXPECT_EQ(listener.count("onClientStartStreamFailed"), 0u);
}

// A log-out while logging in ends that log-in; its request must not live on, or its
// time-out is taken for the outcome of the next log-in on the same connection.
TEST_F(ClientPendingRequestsTest, LogInAbandonedByALogOutDoesNotDecideTheNextLogIn) {
    constexpr uint32_t kTimeoutMs = 300;
    CommandChannel::SetDefaultRequestTimer({kTimeoutMs, 10, RequestNow});
    gRequestNow.store(0);
    rcv::Faults faults;
    faults.withholdResponse.insert("LogIn");
    receiver->setFaults(faults);
    connect();

    ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
    ASSERT_TRUE(receiver->waitForMessage("LogIn", kSessionWaitMs));
    ASSERT_EQ(client->logOut(), 0);
    auto abandoned = listener.waitFor("onClientLoginFailed", kSessionWaitMs);
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(abandoned->error, -979);

    gRequestNow.store(kTimeoutMs - 100);
    ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
    ASSERT_TRUE(receiver->waitForMessage("LogIn", kSessionWaitMs, 2));

    // The first request would have expired by now, the second not yet.
    gRequestNow.store(kTimeoutMs + 50);
    letCheckerLook();
    settle();
    EXPECT_EQ(listener.count("onClientLoginFailed"), 1u);
    EXPECT_EQ(client->state(), Client::LOGGING_IN);

    gRequestNow.store(2 * kTimeoutMs);
    auto timedOut = listener.waitFor("onClientLoginFailed", kSessionWaitMs, 2);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->error, -992);
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
}

// A log-out closes every stream: an unmute still waiting for its answer then reports
// nothing, rather than a failure for a stream the application was told is closed.
TEST_F(ClientPendingRequestsTest, UnmuteWaitingAtALogOutReportsNothingAfterIt) {
    constexpr uint32_t kTimeoutMs = 300;
    CommandChannel::SetDefaultRequestTimer({kTimeoutMs, 10, RequestNow});
    gRequestNow.store(0);
    rcv::Faults faults;
    faults.withholdResponse.insert("UnmuteStream");
    receiver->setFaults(faults);
    connect();
    logIn();
    unsigned int screen = openReadyScreen();
    ASSERT_NE(screen, 0u);
    ASSERT_EQ(client->unmute(screen), 0);
    ASSERT_TRUE(receiver->waitForMessage("UnmuteStream", kSessionWaitMs));
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));

    gRequestNow.store(2 * kTimeoutMs);
    letCheckerLook();
    settle();
    EXPECT_EQ(listener.count("onClientUnmuteStreamFailed"), 0u);
}

}  // namespace
}  // namespace TSL

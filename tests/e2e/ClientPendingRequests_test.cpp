// Client against the test receiver: requests still waiting for their answers when a session or connection ends must not act on the next one.
#include "ClientSessionFixture.h"

namespace TSL {
namespace {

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

}  // namespace
}  // namespace TSL

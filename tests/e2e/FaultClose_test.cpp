// The application closes the client in the middle of each phase while the receiver misbehaves: close returns, reports nothing, leaves no connection, thread or queued record behind, and the same client opens and logs in again.
#include "FaultSession.h"

#include <functional>

namespace TSL::fault {
namespace {

using Mode = rcv::HandshakeFault::Mode;

constexpr int kFloodCount = 3000;

class CloseFaultTest;

// Where the client is when the application closes it.
struct ClosePoint {
    const char* name;
    std::function<void(CloseFaultTest&)> reach;  // brings the client there
    // Whether reports may be on their way while close begins (the receiver keeps talking);
    // for the others close must report nothing at all. Either way nothing comes after it.
    bool busy = false;
};
void PrintTo(const ClosePoint& c, std::ostream* os) { *os << c.name; }

class CloseFaultTest : public FaultSessionTest, public ::testing::WithParamInterface<ClosePoint> {
public:
    void arm(const rcv::Faults& faults) { receiver->setFaults(faults); }
    bool waitForMessage(const char* method) { return receiver->waitForMessage(method, kWaitMs).has_value(); }
    void logInWithoutWaiting() {
        ASSERT_EQ(client->logIn(kUserName, token.data(), static_cast<int>(token.size())), 0);
    }

    // The receiver pours record-carrying notifications in from a thread of its own while
    // the client closes; each queued notification owns its record.
    void pour() {
        flood = std::thread([this] {
            rcv::StreamInformation info;
            info.clientId = 3;
            info.streamId = 9;
            info.name = "flood";
            for (int i = 0; i < kFloodCount; ++i) {
                if (receiver->sendStreamNotice(rcv::StreamNotice::StreamOpened, info) != rcv::kOk) {
                    break;
                }
            }
        });
    }
    void TearDown() override {
        if (flood.joinable()) {
            flood.join();
        }
        FaultSessionTest::TearDown();
    }

    std::thread flood;
};

const ClosePoint kClosePoints[] = {
    {"WhileTheHandshakeIsUnanswered",
     [](CloseFaultTest& t) {
         rcv::Faults faults;
         faults.handshake[rcv::ChannelKind::Command] = {Mode::Silent, 0, 0, -1};
         t.arm(faults);
         ASSERT_EQ(t.client->connect(kLoopback, t.receiver->port()), 0);
         ASSERT_TRUE(t.receiver->events().waitFor(rcv::EventKind::Accepted, kWaitMs));
     }},
    {"WhileTheLogInIsUnanswered",
     [](CloseFaultTest& t) {
         t.connect();
         rcv::Faults faults;
         faults.withholdResponse.insert("LogIn");
         t.arm(faults);
         t.logInWithoutWaiting();
         ASSERT_TRUE(t.waitForMessage("LogIn"));
     }},
    {"WhileAStreamWaitsForItsAnswer",
     [](CloseFaultTest& t) {
         t.connect();
         t.logIn();
         rcv::Faults faults;
         faults.withholdResponse.insert("OpenStream");
         t.arm(faults);
         ASSERT_EQ(t.requestScreenStream(), 0);
         ASSERT_TRUE(t.waitForMessage("OpenStream"));
     }},
    {"WhileAStreamWaitsToBeReady",
     [](CloseFaultTest& t) {
         t.connect();
         t.logIn();
         rcv::Faults faults;
         faults.withholdStreamReady = true;
         t.arm(faults);
         ASSERT_EQ(t.requestScreenStream(), 0);
         ASSERT_TRUE(t.receiver->events().waitFor(
             [](const rcv::Event& e) {
                 return e.kind == rcv::EventKind::ChannelUp && e.channel == rcv::ChannelKind::Audio;
             },
             kWaitMs));
     }},
    {"WhileNotificationsPourIn",
     [](CloseFaultTest& t) {
         t.connect();
         t.logIn();
         t.pour();
         ASSERT_TRUE(t.listener.waitFor("onClientNotifyStreamOpened", kWaitMs));
     },
     true},
};

TEST_P(CloseFaultTest, ReturnsReportsNothingHoldsNothingAndTheClientOpensAgain) {
    GetParam().reach(*this);
    const size_t before = listener.calls().size();
    client->close();
    const size_t closed = listener.calls().size();
    EXPECT_EQ(client->state(), Client::CLOSED);
    if (!GetParam().busy) {
        EXPECT_EQ(closed, before) << "close makes no listener call";
    }
    if (flood.joinable()) {
        flood.join();  // its sends fail once the connection is gone
    }
    expectClosed();
    EXPECT_EQ(listener.calls().size(), closed) << "nothing is reported after close";

    receiver->setFaults({});
    useTls(Pki());
    ASSERT_EQ(client->open(&listener, &manager), 0);
    expectReconnects();
}

INSTANTIATE_TEST_SUITE_P(Application, CloseFaultTest, ::testing::ValuesIn(kClosePoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TSL::fault

// Client against the test receiver: connect and its failures, the announcements, log-in, keep-alive cadence, silence limits, log-out, disconnect, reconnect, close and recycling.
#include "ClientSessionFixture.h"

#include <cerrno>

#include "ObjectRecycler.h"

#include <condition_variable>
#include <mutex>

namespace TSL {
namespace {

using Names = std::vector<std::string>;

// Names of the received messages in the order the receiver holds them. The tests compare the whole
// list, so a message that is missing, repeated or out of place fails the check, not just one that
// never came.
std::vector<std::string> Methods(const rcv::TestReceiver& receiver) {
    std::vector<std::string> methods;
    for (const rcv::ReceivedMessage& message : receiver.messages()) {
        methods.push_back(message.method);
    }
    return methods;
}

// Counts what has been recorded up to this moment and does not wait, so a caller expecting an
// event still on its way has to poll it, as the log-out test does with waitUntil.
size_t CountEvents(rcv::TestReceiver& receiver, rcv::EventKind kind, rcv::ChannelKind channel) {
    return receiver.events().count([&](const rcv::Event& e) { return e.kind == kind && e.channel == channel; });
}

// ---- Connect ----

using ClientConnectTest = ClientSessionTest;

// Each case makes one obstacle and returns the port to connect to; the loop then demands the same
// outcome from all three: one failure report with a negative code, state CLOSED and no connected
// report.
TEST_F(ClientConnectTest, FailedConnectsReportOneFailureAndEndClosed) {
    // A second set of keys with a self-signed server certificate. The fixture's client is not
    // given this material, so a receiver using it cannot be verified.
    rcv::TestPki foreign;
    rcv::TestPkiOptions selfSigned;
    selfSigned.serverCert = rcv::ServerCertKind::SelfSigned;
    ASSERT_EQ(rcv::TestPki::Create(selfSigned, foreign), rcv::kOk);

    struct Case {
        const char* what;
        // A receiver created by a case is handed out through other, which the loop keeps until the
        // end of the iteration, so it is still listening while the client connects.
        std::function<uint16_t(std::unique_ptr<rcv::TestReceiver>& other)> prepare;
    } cases[] = {
        {"nothing listening",
         [&](std::unique_ptr<rcv::TestReceiver>& other) {
             rcv::Config config;
             config.port = 0;
             config.handshake = secrets;
             config.tls = rcv::ServerTlsFrom(SessionPki());
             other = std::make_unique<rcv::TestReceiver>(config);
             EXPECT_EQ(other->start(), rcv::kOk);
             // The port has to be read while the receiver runs. Starting on port 0 and stopping
             // again yields a real port number on which nobody listens any more.
             uint16_t port = other->port();
             other->stop();
             return port;
         }},
        {"handshake never answered",
         [&](std::unique_ptr<rcv::TestReceiver>&) {
             TCPClient::_Timeouts timeouts = TCPClient::DefaultTimeouts();
             // The receiver will stay silent in this case, so only the client's own time-out can
             // end the connect. 300 ms brings that failure quickly.
             timeouts.handshakeMs = 300;
             TCPClient::SetDefaultTimeouts(timeouts);
             rcv::Faults faults;
             faults.handshake[rcv::ChannelKind::Command].mode = rcv::HandshakeFault::Mode::Silent;
             receiver->setFaults(faults);
             return receiver->port();
         }},
        {"server certificate the client cannot verify",
         [&](std::unique_ptr<rcv::TestReceiver>& other) {
             rcv::Config config;
             config.port = 0;
             config.handshake = secrets;
             config.tls = rcv::ServerTlsFrom(foreign);
             other = std::make_unique<rcv::TestReceiver>(config);
             EXPECT_EQ(other->start(), rcv::kOk);
             return other->port();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder is shared by the cases; without this the names of an earlier case would
        // show up in the exact comparison below.
        listener.clear();
        // Takes back the silent handshake that the second case leaves on the fixture's receiver.
        receiver->setFaults({});
        std::unique_ptr<rcv::TestReceiver> other;
        uint16_t port = c.prepare(other);
        // A result of 0 says only that the connect was taken on. Its failure arrives later as a
        // report, which is why every case expects 0 here.
        ASSERT_EQ(client->connect("127.0.0.1", port), 0);
        auto failed = listener.waitFor("onClientConnectionFailed", kSessionWaitMs);
        ASSERT_TRUE(failed);
        // Only the sign is checked, because the cases fail at different stages of the connect.
        EXPECT_LT(failed->error, 0);
        EXPECT_EQ(client->state(), Client::CLOSED);
        // A later event would come after this one: a disconnect now shows what the connect left.
        ASSERT_EQ(client->disconnect(), 0);
        ASSERT_TRUE(listener.waitFor("onClientWillDisconnect", kSessionWaitMs));
        // The three excluded names belong to the disconnect just made. What is left must be
        // exactly these two, so a second failure or a late connected report would be noticed.
        EXPECT_EQ(listener.namesExcept({"onClientLoggedOut", "onClientWillDisconnect", "onClientDisconnected"}),
                  (Names{"onClientWillConnectTo", "onClientConnectionFailed"}));
        // The time-outs are process-wide and the second case shortened them; the third must run
        // with the saved ones again.
        TCPClient::SetDefaultTimeouts(savedTcp);
    }
}

TEST_F(ClientConnectTest, ConnectExchangesInformationsAndCapabilities) {
    connect();
    ASSERT_TRUE(listener.waitFor("onClientUpdateServerInformations", kSessionWaitMs));
    // The receiver announces itself as soon as TLS is up, whatever it has read: the client's
    // reports say nothing about how far the receiver has got with the client's two messages.
    ASSERT_TRUE(waitUntil([&] {
        // The session is fetched anew on each poll and may still be null, hence the test of s
        // before its fields.
        auto s = receiver->session();
        return s && s->haveInfo && s->haveCaps;
    }));
    auto session = receiver->session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->haveInfo);
    EXPECT_EQ(session->info.appName, "Presenter");
    EXPECT_EQ(session->info.appType, Client::kAppTypeFastKeepAlive);
    EXPECT_EQ(session->info.osType, GetOSType());
    ASSERT_TRUE(session->haveCaps);
    EXPECT_EQ(session->caps.osType, GetOSType());
    EXPECT_EQ(session->caps.version, GetVersion());
    // The nonce differs from run to run, so the one thing to check is that it was filled in.
    EXPECT_NE(session->caps.nonce, 0u);
    EXPECT_EQ(Methods(*receiver), (Names{"UpdateClientInformations", "SetCapabilities"}));

    // With a wait of 0 this asks for a report that is already recorded; the waits above have given
    // the announcements time to arrive.
    auto capabilities = listener.waitFor("onClientSetCapabilities", 0);
    ASSERT_TRUE(capabilities);
    EXPECT_EQ(capabilities->capabilities.features, rcv::kFeatureMediaChannel);
    EXPECT_EQ(capabilities->capabilities.width, 1920u);
    EXPECT_EQ(listener.waitFor("onClientUpdateServerInformations", 0)->hostname, "test-receiver");
    auto pin = listener.waitFor("onClientSetPinCodeConfig", 0);
    EXPECT_EQ(pin->pinCodeConfig.pinCodeType, 1);
    EXPECT_EQ(pin->pinCodeConfig.pinCodeLen, 4);
    EXPECT_TRUE(client->isReqLogin());
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
    EXPECT_EQ(listener.names()[0], "onClientWillConnectTo");
    EXPECT_EQ(listener.names()[1], "onClientConnected");
}

// The first two cases differ only in the pass phrase, so the changed outcome can come only from
// decrypting the client key. The third sets nothing on the client and must still connect through
// the process defaults.
TEST_F(ClientConnectTest, ClientKeyPassPhraseAndProcessDefaultsAreTheTlsMaterial) {
    const std::string passphrase = "throwaway-pass-phrase";
    rcv::TestPkiOptions options;
    options.clientKeyPassphrase = passphrase;
    rcv::TestPki encrypted;
    ASSERT_EQ(rcv::TestPki::Create(options, encrypted), rcv::kOk);
    rcv::Config config;
    config.port = 0;
    config.handshake = secrets;
    config.tls = rcv::ServerTlsFrom(encrypted);
    config.script.keepAliveIntervalMs = 0;
    rcv::TestReceiver other(config);
    ASSERT_EQ(other.start(), rcv::kOk);

    auto set = [](Client& c, const std::string& ca, const std::string& cert, const std::string& key,
                  const std::string& phrase) {
        c.setRootCert(ca.data(), static_cast<int>(ca.size()));
        c.setClientCert(cert.data(), static_cast<int>(cert.size()));
        c.setClientKey(key.data(), static_cast<int>(key.size()));
        c.setClientKeyPassphrase(phrase.data(), static_cast<int>(phrase.size()));
    };
    struct Case {
        const char* what;
        std::function<void(Client&)> material;
        // The port has to match the material: the first two cases use the receiver built from the
        // encrypted set, the third the fixture's receiver, which belongs to SessionPki.
        uint16_t port;
        const char* outcome;
    } cases[] = {
        {"encrypted key with its pass phrase",
         [&](Client& c) {
             set(c, encrypted.caBundlePem(), encrypted.clientCertPem(), encrypted.clientKeyPem(), passphrase);
         },
         other.port(), "onClientConnected"},
        {"encrypted key with another pass phrase",
         [&](Client& c) {
             set(c, encrypted.caBundlePem(), encrypted.clientCertPem(), encrypted.clientKeyPem(), "not-it");
         },
         other.port(), "onClientConnectionFailed"},
        {"nothing set: the process defaults",
         [&](Client&) {
             // Runs when the loop reaches this case, not when the table is built, so the two
             // earlier cases never see these defaults. It has to stay the last case, since the
             // defaults are cleared only after the loop.
             Client::SetDefaultTlsMaterial(SessionPki().caBundlePem().c_str(), SessionPki().clientCertPem().c_str(),
                                           SessionPki().clientKeyPem().c_str(), nullptr);
         },
         receiver->port(), "onClientConnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the client so that it is destroyed after it: the client holds a pointer
        // to this listener from open on.
        RecordingClientListener recorder;
        // A new client for each case, so no key or pass phrase carries over from the one before.
        SessionClient fresh;
        c.material(fresh);
        ASSERT_EQ(fresh.open(&recorder, &manager), 0);
        ASSERT_EQ(fresh.connect("127.0.0.1", c.port), 0);
        auto outcome = recorder.waitFor(c.outcome, kSessionWaitMs);
        ASSERT_TRUE(outcome);
        // Exactly one of the two outcomes may be reported; together with the wait above this rules
        // out the opposite one.
        EXPECT_EQ(recorder.count("onClientConnected") + recorder.count("onClientConnectionFailed"), 1u);
        fresh.close();
    }
    // The defaults outlive this test in the process, so they are cleared before another test
    // creates a client.
    Client::SetDefaultTlsMaterial(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(other.violations().empty());
}

class ClientModeratorTest : public ClientSessionTest {
protected:
    int32_t appType() const override { return Client::kAppTypeModerator; }
    // The receiver then announces no features at all, and so no media channel, which is the
    // condition the moderator test needs.
    void configure(rcv::Config& config) override { config.script.features = 0; }
};

// Here the client itself ends the session: it says ByeBye, reports a kick-out with its own reason
// code and closes. The application never gets to see the capabilities that caused it.
TEST_F(ClientModeratorTest, ModeratorMeetingAReceiverWithoutMediaFeatureLeaves) {
    ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    EXPECT_TRUE(receiver->waitForMessage("ByeBye", kSessionWaitMs));
    auto kicked = listener.waitFor("onClientKickOut", kSessionWaitMs);
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->error, Client::kModeratorKickOutReason);
    EXPECT_EQ(listener.count("onClientSetCapabilities"), 0u);
    EXPECT_EQ(client->state(), Client::CLOSED);
}

// ---- Log-in ----

using ClientLogInTest = ClientSessionTest;

// Stands in for the system's random call and fails the way such a call does, with -1 and errno
// set.
long NoEntropy(void*, unsigned long, unsigned int) {
    errno = EPERM;
    return -1;
}

// A log-in needs fresh nonces: without any random source it fails with the code, and the
// next one, with the source back, succeeds.
TEST_F(ClientLogInTest, LogInWithoutARandomSourceFailsAndTheNextSucceeds) {
    connect();
    // Both sources must fail, the function and the device path, or the client could fall back on
    // the other. This is done only after connecting, because the connect needs random numbers too.
    SetRandomSources({NoEntropy, "/nonexistent/random"});
    ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
    auto failed = listener.waitFor("onClientLoginFailed", kSessionWaitMs);
    // Restored before the assertion, which would leave the test at once and the process without a
    // random source.
    SetRandomSources(DefaultRandomSources());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, -988);
    // The failure has to come before anything is sent: no LogIn may have reached the receiver.
    EXPECT_EQ(receiver->events().count([](const rcv::Event& e) {
        return e.kind == rcv::EventKind::MessageReceived && e.method == "LogIn";
    }), 0u);
    logIn();
}

TEST_F(ClientLogInTest, AcceptedLogInOpensTheSideChannelsUnderTheSessionKey) {
    connect();
    logIn();
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
    EXPECT_EQ(client->peerClientId(), 17u);
    EXPECT_FALSE(client->isReqLogin());
    auto session = receiver->session();
    ASSERT_TRUE(session && session->loggedIn);
    EXPECT_EQ(session->userName, "presenter");
    // The receiver's key is copied into a vector only to give both sides the same type for the
    // comparison.
    EXPECT_EQ(std::vector<unsigned char>(session->sessionKey.begin(), session->sessionKey.end()), client->sessionKey());
    EXPECT_TRUE(session->hidUp);
    EXPECT_TRUE(session->mediaUp);
    EXPECT_TRUE(client->hasForwardImage());

    // The receiver reads what the client enciphered: both sides hold the same key and nonces.
    MouseEvent mouse;
    mouse.code1 = 0x51;
    // 0.25 is exact in binary floating point, so it can be compared for equality after its trip
    // through the channel.
    mouse.value2 = 0.25f;
    ASSERT_EQ(client->sendMouseEvent(&mouse), 0);
    ASSERT_TRUE(waitUntil([&] { return !receiver->hidEvents().empty(); }));
    auto hid = receiver->hidEvents().front();
    EXPECT_EQ(hid.kind, rcv::HidEvent::Kind::Mouse);
    EXPECT_EQ(hid.mouse.code1, 0x51u);
    EXPECT_EQ(hid.mouse.value2, 0.25f);
}

TEST_F(ClientLogInTest, RefusedLogInReportsTheRefusalThenTheReceiversPinConfiguration) {
    connect();
    // Flipping all bits of a byte changes it whatever its value, for example 0x3C becomes 0xC3, so
    // the token is certain to be wrong.
    token[0] ^= 0xFF;  // not the token the receiver expects
    ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
    auto failed = listener.waitFor("onClientLoginFailed", kSessionWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, rcv::kAccess);
    // Asks for the second report of this name; the first came with the announcements after
    // connecting.
    auto pin = listener.waitFor("onClientSetPinCodeConfig", kSessionWaitMs, 2);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->pinCodeConfig.pinCodeType, 1);
    EXPECT_EQ(pin->pinCodeConfig.pinCodeLen, 4);
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
    Names names = listener.names();
    // Only the last two names are compared, which fixes the order: first the refusal, then the new
    // pin configuration.
    EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"onClientLoginFailed", "onClientSetPinCodeConfig"}));
}

TEST_F(ClientLogInTest, LogInWithoutAnAnswerOrWithAnErrorAnswerCarriesNoPinConfiguration) {
    struct Case {
        const char* what;
        std::function<void(rcv::Faults&)> fault;
        int expected;
    } cases[] = {
        {"no answer", [](rcv::Faults& f) { f.withholdResponse.insert("LogIn"); }, -992},
        {"error answer", [](rcv::Faults& f) { f.errorResponse["LogIn"] = rcv::kNotSupported; }, rcv::kNotSupported},
    };
    // A shorter request timer makes the unanswered log-in fail soon. The error answer does not
    // depend on it.
    CommandChannel::SetDefaultRequestTimer({300, 50, nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rcv::Faults faults;
        c.fault(faults);
        // Replaces the faults of the previous case, so only one of the two is in force at a time.
        receiver->setFaults(faults);
        listener.clear();
        connect();
        ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
        auto failed = listener.waitFor("onClientLoginFailed", kSessionWaitMs);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, c.expected);
        EXPECT_EQ(client->state(), Client::LOGGED_OUT);
        ASSERT_EQ(client->disconnect(), 0);
        // The disconnect is reported after all that went before, so the counts below are final and
        // a late second report cannot slip past them.
        ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
        EXPECT_EQ(listener.count("onClientSetPinCodeConfig"), 1u);  // the announcement only
        EXPECT_EQ(listener.count("onClientLoginFailed"), 1u);
    }
}

// ---- Keep-alive ----

struct Cadence {
    int32_t appType;
    // The least time between two requests expected for this application type while logged in.
    uint32_t intervalMs;
};

class ClientKeepAliveTest : public ClientSessionTest, public ::testing::WithParamInterface<Cadence> {
protected:
    int32_t appType() const override { return GetParam().appType; }
};

// With made-up values of 1000 for the tick and 5000 for the interval, the clock reads 1000 at the
// first request, 6000 after the logged-out stretch, 7000 at the second request, 11000 with none
// due, and 12000 at the third.
TEST_P(ClientKeepAliveTest, OneRequestAfterConnectingThenOnePerIntervalOnceLoggedIn) {
    const uint32_t interval = GetParam().intervalMs;
    connect();
    advance(Client::kEventLoopHookIntervalMs);  // the first tick: one request
    // The clock is moved on only after the request has arrived; otherwise the first tick might be
    // handled with a later time.
    ASSERT_TRUE(receiver->waitForMessage("KeepAlive", kSessionWaitMs));
    advance(interval);  // logged out: no more
    logIn();
    advance(Client::kEventLoopHookIntervalMs);  // more than an interval since the first: one
    advance(interval - Client::kEventLoopHookIntervalMs);  // less than an interval since: none
    advance(Client::kEventLoopHookIntervalMs);  // an interval since: one
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(receiver->waitForMessage("LogOut", kSessionWaitMs));  // everything before it has arrived
    // The full list also proves the quiet stretches: a request sent while logged out would stand
    // before LogIn, and one sent too early would make a third after it.
    EXPECT_EQ(Methods(*receiver), (Names{"UpdateClientInformations", "SetCapabilities", "KeepAlive", "LogIn",
                                         "KeepAlive", "KeepAlive", "LogOut"}));
    auto first = receiver->messages("KeepAlive").front();
    EXPECT_EQ(rcv::ParamUint(first, "ACK"), 0u);
    EXPECT_NE(rcv::ParamUint(first, "SYNC"), 0u);
}

// The test names are built from the application type, and GoogleTest wants them unique, so each
// type can be listed only once.
INSTANTIATE_TEST_SUITE_P(AppTypes, ClientKeepAliveTest,
                         ::testing::Values(Cadence{Client::kAppTypeFastKeepAlive, Client::kFastKeepAliveIntervalMs},
                                           Cadence{Client::kAppTypeHid, Client::kKeepAliveIntervalMs}),
                         [](const auto& info) { return "AppType" + std::to_string(info.param.appType); });

using ClientDataKeepAliveTest = ClientSessionTest;

// The clock stops one tick short of the data interval and then completes it, so a second packet is
// due exactly at the end.
TEST_F(ClientDataKeepAliveTest, HidKeepAlivesGoOutOncePerMinuteCarryingTheRequestsSync) {
    connect();
    logIn();
    advance(Client::kEventLoopHookIntervalMs);  // the first tick: request and data keep-alives
    ASSERT_TRUE(receiver->waitForMessage("KeepAlive", kSessionWaitMs));
    // The packet travels on the HID channel, so the arrival of the request on the command channel
    // does not show that it is there; it is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !receiver->keepAlivePackets().empty(); }));
    advance(Client::kDataKeepAliveIntervalMs - Client::kEventLoopHookIntervalMs);
    advance(Client::kEventLoopHookIntervalMs);
    ASSERT_TRUE(waitUntil([&] { return receiver->keepAlivePackets().size() >= 2; }));
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(receiver->waitForMessage("LogOut", kSessionWaitMs));
    auto packets = receiver->keepAlivePackets();
    ASSERT_EQ(packets.size(), 2u);
    auto requests = receiver->messages("KeepAlive");
    EXPECT_EQ(packets[0].channel, rcv::ChannelKind::Hid);
    // Each packet must carry the SYNC of the request of its own time: the first packet that of the
    // first request, the second that of the latest.
    EXPECT_EQ(packets[0].sync, rcv::ParamUint(requests.front(), "SYNC").value_or(0));
    EXPECT_EQ(packets[1].sync, rcv::ParamUint(requests.back(), "SYNC").value_or(0));
}

// ---- Silence ----

struct Silence {
    // Becomes the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    int32_t appType;
    // Whether the client logs in before the silence begins; the limit differs between the two
    // states.
    bool logIn;
    uint32_t limitMs;
};

class ClientSilenceTest : public ClientSessionTest, public ::testing::WithParamInterface<Silence> {
protected:
    int32_t appType() const override { return GetParam().appType; }
    // The receiver holds back its keep-alives from the start, so once the log-in is done the
    // client hears nothing more.
    void configure(rcv::Config& config) override { config.faults.withholdKeepAlive = true; }
};

// Two clocks are at work: the silence is measured on the one that advance moves, while the read
// time-outs that trigger the check pass in real time. Hence both the advances and a real sleep.
TEST_P(ClientSilenceTest, ConnectionEndsOnceTheReceiverIsSilentForItsLimit) {
    TCPClient::_Timeouts timeouts = TCPClient::DefaultTimeouts();
    timeouts.readIdleMs = 50;  // read time-outs, which the silence limits are checked on, come often
    TCPClient::SetDefaultTimeouts(timeouts);
    connect();
    if (GetParam().logIn) {
        logIn();
    }
    advance(GetParam().limitMs - Client::kEventLoopHookIntervalMs);
    // At 50 ms each, about six time-outs pass here, so the limit really is checked and found not
    // yet reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several read time-outs below the limit
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_NE(client->state(), Client::CLOSED);
    // This last tick brings the silence exactly to the limit: limit minus one tick, plus one tick.
    advance(Client::kEventLoopHookIntervalMs);
    auto error = listener.waitFor("onClientError", kSessionWaitMs);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, -992);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    EXPECT_EQ(client->state(), Client::CLOSED);
    // A client that is not logged in when the connection ends also gets one log-in failure; a
    // logged-in one gets none.
    EXPECT_EQ(listener.count("onClientLoginFailed"), GetParam().logIn ? 0u : 1u);
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::SessionClosed, kSessionWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ClientSilenceTest,
    ::testing::Values(Silence{"FastLoggedIn", Client::kAppTypeFastKeepAlive, true, Client::kFastSilenceLimitMs},
                      Silence{"LoggedIn", Client::kAppTypeHid, true, Client::kSilenceLimitMs},
                      Silence{"LoggedOut", Client::kAppTypeFastKeepAlive, false, Client::kLoggedOutSilenceLimitMs}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Log-out, disconnect, reconnect, close ----

using ClientLifecycleTest = ClientSessionTest;

TEST_F(ClientLifecycleTest, LogOutTellsTheReceiverAndClosesTheSideChannels) {
    connect();
    logIn();
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedOut", kSessionWaitMs));
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
    EXPECT_FALSE(client->hasForwardImage());
    EXPECT_EQ(client->sendMouseEvent(nullptr), -998);  // no HID channel any more
    ASSERT_TRUE(receiver->waitForMessage("LogOut", kSessionWaitMs));
    EXPECT_TRUE(waitUntil([&] {
        // The channels go down on their own connections after the log-out, so this is polled. Each
        // must go down exactly once.
        return CountEvents(*receiver, rcv::EventKind::ChannelDown, rcv::ChannelKind::Hid) == 1 &&
               CountEvents(*receiver, rcv::EventKind::ChannelDown, rcv::ChannelKind::Media) == 1;
    }));
}

TEST_F(ClientLifecycleTest, DisconnectSaysByeByeReportsOnceAndTheSameClientConnectsAgain) {
    connect();
    logIn();
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    EXPECT_EQ(client->state(), Client::CLOSED);
    auto bye = receiver->waitForMessage("ByeBye", kSessionWaitMs);
    ASSERT_TRUE(bye);
    EXPECT_EQ(rcv::ParamsAsInt(*bye), 0);
    // ByeBye has to be the last message; nothing may follow the farewell.
    EXPECT_EQ(Methods(*receiver).back(), "ByeBye");

    connect();  // handled after everything the disconnect queued
    EXPECT_EQ(listener.count("onClientConnected"), 2u);
    EXPECT_EQ(listener.count("onClientConnectionFailed"), 0u);
    EXPECT_EQ(listener.count("onClientWillDisconnect"), 1u);
    EXPECT_EQ(listener.count("onClientDisconnected"), 1u);
    EXPECT_EQ(receiver->sessions().size(), 2u);
    // A complete log-in shows that nothing of the first session stands in the way of the second.
    logIn();
}

TEST_F(ClientLifecycleTest, ConnectWhileConnectedFailsAndKeepsTheConnection) {
    connect();
    ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
    auto failed = listener.waitFor("onClientConnectionFailed", kSessionWaitMs);
    ASSERT_TRUE(failed);
    // The refusal comes as a report, not as the return value, and leaves the state as it was.
    EXPECT_EQ(failed->error, -994);
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
    // Proves that the first connection still works; the single session below shows that the second
    // attempt never reached the receiver.
    logIn();
    EXPECT_EQ(receiver->sessions().size(), 1u);
}

TEST_F(ClientLifecycleTest, CloseEndsEverythingWithoutAReport) {
    connect();
    logIn();
    // Drops the reports of connecting and logging in, so that whatever is recorded afterwards must
    // come from the close.
    listener.clear();
    client->close();
    EXPECT_TRUE(listener.names().empty());
    EXPECT_EQ(client->state(), Client::CLOSED);
    // After a close the call itself is refused with -997, unlike a connect on an open client,
    // which returns 0 and reports its failure later.
    EXPECT_EQ(client->connect("127.0.0.1", receiver->port()), -997);
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::SessionClosed, kSessionWaitMs));
}

TEST_F(ClientLifecycleTest, DisconnectOrCloseWhileConnectingEndsCleanly) {
    rcv::Faults faults;
    // The receiver delays its handshake answer, so the disconnect and later the close arrive while
    // the connect is still under way.
    faults.handshake[rcv::ChannelKind::Command] = {rcv::HandshakeFault::Mode::Delay, rcv::kAccess, 200, -1};
    receiver->setFaults(faults);
    ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    // Either outcome is allowed, since the connect may finish or be cut short, but it must be
    // reported exactly once.
    EXPECT_EQ(listener.count("onClientConnected") + listener.count("onClientConnectionFailed"), 1u);
    EXPECT_EQ(client->state(), Client::CLOSED);

    // The delay is still set on the receiver, so this connect is slow as well.
    ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
    client->close();  // joins the event thread in the middle of the connect
    EXPECT_EQ(client->state(), Client::CLOSED);
}

// The report runs on the client's own event thread, which a close has to join, and a thread cannot
// join itself. So the client is only handed over there, and the recycler's thread deletes it.
TEST_F(ClientLifecycleTest, ClientRecycledFromItsDisconnectReportGoesAwayOnTheRecyclerThread) {
    ObjectRecycler<Client> recycler;
    ASSERT_EQ(recycler.start(), 0);
    connect();
    logIn();
    // Written by the hook on the reporting thread and read only after the recycler has stopped.
    std::thread::id reportThread;
    listener.setHook([&](Client* c, const RecordingClientListener::Call& call) {
        if (call.name == "onClientDisconnected") {
            reportThread = std::this_thread::get_id();
            recycler.recycle(c);  // the application lets go of it from its own report
        }
    });
    // The fixture gives up ownership before the connection is broken; otherwise it and the
    // recycler would both delete the client. From here on the test must not use client.
    SessionClient* released = client.release();
    (void)released;
    ASSERT_EQ(receiver->dropSession(), rcv::kOk);  // the connection breaks under the logged-in client
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kSessionWaitMs));
    recycler.stop();  // the client has been deleted once this returns
    EXPECT_EQ(listener.count("onClientError"), 1u);
    EXPECT_EQ(listener.count("onClientDisconnected"), 1u);
    // Confirms that the hook ran on another thread than the test's, so the client really was
    // handed over from inside its own report.
    EXPECT_NE(reportThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace TSL

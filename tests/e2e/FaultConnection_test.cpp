// Faults of the receiver from the TCP connect to the end of log-in: refused, broken, silent and late handshakes, server certificates the client must not trust, TLS peers that stall or talk nonsense, connections dropped and answers withheld, late or refused during log-in, side channels refused or dropped.
#include "FaultSession.h"

#include "HIDChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <map>

namespace TSL::fault {
namespace {

using Names = std::vector<std::string>;

constexpr int kAnyFailure = 1;  // any negative code
constexpr int kRejectionCode = 7;  // a receiver's refusal need not be negative
constexpr int kLateMs = 1000;      // answers later than every shortened limit

const rcv::TestPki& PkiOf(rcv::ServerCertKind kind, bool revokedServer = false) {
    static std::map<std::pair<int, bool>, rcv::TestPki> made;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    auto key = std::pair{static_cast<int>(kind), revokedServer};
    auto it = made.find(key);
    if (it == made.end()) {
        rcv::TestPkiOptions options;
        options.serverCert = kind;
        options.withCrl = revokedServer;
        options.revokeServer = revokedServer;
        rcv::TestPki pki;
        EXPECT_EQ(rcv::TestPki::Create(options, pki), rcv::kOk);
        it = made.emplace(key, std::move(pki)).first;
    }
    return it->second;
}

// A peer on loopback that answers the command channel's handshake record correctly and
// then does not speak TLS: it stays silent, sends bytes that are no TLS record, or hangs up.
class HandshakeOnlyPeer final {
public:
    enum class After { Silence, Garbage, HangUp };

    HandshakeOnlyPeer(const rcv::HandshakeSecrets& secrets, After after) : mCodec(secrets), mAfter(after) {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(mListener, 1) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~HandshakeOnlyPeer() {
        mStop.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
        if (mListener >= 0) {
            ::close(mListener);
        }
    }
    HandshakeOnlyPeer(const HandshakeOnlyPeer&) = delete;
    HandshakeOnlyPeer& operator=(const HandshakeOnlyPeer&) = delete;

    uint16_t port() const { return mPort; }

private:
    // Waits for fd to be readable, a slice at a time, until stopped.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!mStop.load()) {
            if (poll(&p, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        if (!readable(mListener)) {
            return;
        }
        const int fd = accept(mListener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        uint8_t record[rcv::kHandshakeRecordSize];
        size_t got = 0;
        while (got < sizeof record && readable(fd)) {
            const ssize_t n = recv(fd, record + got, sizeof record - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got == sizeof record) {
            rcv::HandshakeReply reply;  // accepted, no extensions
            reply.checksum = mCodec.replyChecksum(reply);
            uint8_t out[rcv::kHandshakeReplySize];
            mCodec.encodeReply(reply, out);
            (void)!send(fd, out, sizeof out, MSG_NOSIGNAL);
            if (mAfter == After::Garbage) {
                const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n this is no TLS record at all";
                (void)!send(fd, junk, sizeof junk, MSG_NOSIGNAL);
            }
            if (mAfter != After::HangUp) {
                char sink[512];
                while (readable(fd) && recv(fd, sink, sizeof sink, 0) > 0) {
                }
            }
        }
        ::close(fd);
    }

    rcv::HandshakeCodec mCodec;
    const After mAfter;
    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

class ConnectFaultTest;

// A fault before the connection is up, and the code its one report carries.
struct ConnectFault {
    const char* name;
    std::function<uint16_t(ConnectFaultTest&)> arrange;  // sets the fault up; the port to connect to
    int code;  // of onClientConnectionFailed; kAnyFailure: any negative code
};
void PrintTo(const ConnectFault& c, std::ostream* os) { *os << c.name; }

class ConnectFaultTest : public FaultSessionTest, public ::testing::WithParamInterface<ConnectFault> {
public:
    uint16_t commandHandshake(rcv::HandshakeFault::Mode mode, int32_t code = rcv::kAccess, int delayMs = 0) {
        rcv::Faults faults;
        faults.handshake[rcv::ChannelKind::Command] = {mode, code, delayMs, -1};
        receiver->setFaults(faults);
        return receiver->port();
    }
    // A receiver presenting another server certificate; the client trusts that PKI's CA
    // and presents its client certificate, so the server certificate is the only fault.
    uint16_t otherReceiver(const rcv::TestPki& pki) {
        useTls(pki);
        rcv::Config config = receiverConfig();
        config.tls = rcv::ServerTlsFrom(pki);
        other = StartReceiver(config);
        return other->port();
    }
    // A loopback port bound but not listening, and kept so for the test: no other process
    // can take it meanwhile, and a connect to it is refused.
    uint16_t nothingListening() {
        unbound = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_TRUE(unbound >= 0 && bind(unbound, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(unbound, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        return ntohs(address.sin_port);
    }
    void TearDown() override {
        if (unbound >= 0) {
            ::close(unbound);
        }
        FaultSessionTest::TearDown();
    }
    uint16_t handshakeOnly(HandshakeOnlyPeer::After after) {
        peer = std::make_unique<HandshakeOnlyPeer>(secrets, after);
        return peer->port();
    }

    std::unique_ptr<rcv::TestReceiver> other;
    std::unique_ptr<HandshakeOnlyPeer> peer;
    int unbound = -1;
};

using Mode = rcv::HandshakeFault::Mode;
using After = HandshakeOnlyPeer::After;

const ConnectFault kConnectFaults[] = {
    {"NothingListening", [](ConnectFaultTest& t) { return t.nothingListening(); }, kAnyFailure},
    {"HandshakeRefused", [](ConnectFaultTest& t) { return t.commandHandshake(Mode::Refuse); }, eErrorCodeAccess},
    {"HandshakeRefusedWithAPositiveCode",
     [](ConnectFaultTest& t) { return t.commandHandshake(Mode::Refuse, kRejectionCode); }, kRejectionCode},
    {"HandshakeReplyWithBadChecksum", [](ConnectFaultTest& t) { return t.commandHandshake(Mode::BadChecksum); },
     eErrorCodeInvalid},
    {"HandshakeNeverAnswered", [](ConnectFaultTest& t) { return t.commandHandshake(Mode::Silent); },
     eErrorCodeTimeout},
    {"HandshakeAnsweredTooLate", [](ConnectFaultTest& t) { return t.commandHandshake(Mode::Delay, 0, kLateMs); },
     eErrorCodeTimeout},
    {"HangUpAfterTheHandshakeRecord", [](ConnectFaultTest& t) { return t.commandHandshake(Mode::Close); },
     kAnyFailure},
    {"OversizedHandshakeExtension",
     [](ConnectFaultTest& t) { return t.commandHandshake(Mode::OversizedExtension); }, eErrorCodeInvalid},
    {"SelfSignedServerCertificate",
     [](ConnectFaultTest& t) { return t.otherReceiver(PkiOf(rcv::ServerCertKind::SelfSigned)); }, eErrorCodeFault},
    {"ServerCertificateOfAnUnknownCa",
     [](ConnectFaultTest& t) { return t.otherReceiver(PkiOf(rcv::ServerCertKind::OtherCa)); }, eErrorCodeFault},
    {"ExpiredServerCertificate",
     [](ConnectFaultTest& t) { return t.otherReceiver(PkiOf(rcv::ServerCertKind::Expired)); }, eErrorCodeFault},
    {"RevokedServerCertificate",
     [](ConnectFaultTest& t) { return t.otherReceiver(PkiOf(rcv::ServerCertKind::CaSigned, true)); },
     eErrorCodeFault},
    {"SilenceInsteadOfTls", [](ConnectFaultTest& t) { return t.handshakeOnly(After::Silence); }, kAnyFailure},
    {"GarbageInsteadOfTls", [](ConnectFaultTest& t) { return t.handshakeOnly(After::Garbage); }, kAnyFailure},
    {"HangUpInsteadOfTls", [](ConnectFaultTest& t) { return t.handshakeOnly(After::HangUp); }, kAnyFailure},
};

TEST_P(ConnectFaultTest, ReportsOneConnectionFailureHoldsNothingAndConnectsAgain) {
    const ConnectFault& fault = GetParam();
    const uint16_t port = fault.arrange(*this);
    ASSERT_EQ(client->connect(kLoopback, port), 0);
    const auto failed = listener.waitFor("onClientConnectionFailed", kWaitMs);
    ASSERT_TRUE(failed);
    if (fault.code == kAnyFailure) {
        EXPECT_LT(failed->error, 0);
    } else {
        EXPECT_EQ(failed->error, fault.code);
    }
    EXPECT_EQ(client->state(), Client::CLOSED);
    EXPECT_EQ(settledReports(), (Names{"onClientWillConnectTo", "onClientConnectionFailed"}));
    peer.reset();
    other.reset();
    expectReleased();
    useTls(Pki());
    expectReconnects();
}

INSTANTIATE_TEST_SUITE_P(BeforeTheConnectionIsUp, ConnectFaultTest, ::testing::ValuesIn(kConnectFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Late, but within the limits: nothing fails ----

using LateAnswerTest = FaultSessionTest;

TEST_F(LateAnswerTest, HandshakeAndLogInAnsweredJustInTimeStillLogIn) {
    rcv::Faults faults;
    faults.handshake[rcv::ChannelKind::Command] = {Mode::Delay, 0, kHandshakeMs / 3, -1};
    faults.responseDelayMs["LogIn"] = static_cast<int>(kRequestTimeoutMs / 3);
    receiver->setFaults(faults);
    connect();
    ASSERT_EQ(client->logIn(kUserName, token.data(), static_cast<int>(token.size())), 0);
    ASSERT_TRUE(listener.waitFor("onClientLoggedIn", kWaitMs));
    EXPECT_EQ(listener.count("onClientLoginFailed"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

// ---- Log-in faults that keep the connection ----

// A fault of the log-in's answer, and the code of its one onClientLoginFailed.
struct LogInFault {
    const char* name;
    std::function<void(rcv::Faults&)> arrange;
    int code;
};
void PrintTo(const LogInFault& c, std::ostream* os) { *os << c.name; }

class LogInFaultTest : public FaultSessionTest, public ::testing::WithParamInterface<LogInFault> {};

const LogInFault kLogInFaults[] = {
    {"AnswerWithheld", [](rcv::Faults& f) { f.withholdResponse.insert("LogIn"); }, eErrorCodeTimeout},
    {"AnswerAfterTheTimeOut", [](rcv::Faults& f) { f.responseDelayMs["LogIn"] = kLateMs; }, eErrorCodeTimeout},
    {"ErrorAnswer", [](rcv::Faults& f) { f.errorResponse["LogIn"] = eErrorCodeIO; }, eErrorCodeIO},
    {"SilentReceiver", [](rcv::Faults& f) { f.silent = true; }, eErrorCodeTimeout},
};

TEST_P(LogInFaultTest, FailsOnceAndKeepsTheConnectionUntilTheApplicationEndsIt) {
    rcv::Faults faults;
    GetParam().arrange(faults);
    if (faults.silent) {
        // Nothing is announced: the log-in goes out without the receiver's records.
        receiver->setFaults(faults);
        ASSERT_EQ(client->connect(kLoopback, receiver->port()), 0);
        ASSERT_TRUE(listener.waitFor("onClientConnected", kWaitMs));
    } else {
        connect();
        receiver->setFaults(faults);
    }
    const size_t before = reports().size();
    ASSERT_EQ(client->logIn(kUserName, token.data(), static_cast<int>(token.size())), 0);
    const auto failed = listener.waitFor("onClientLoginFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, GetParam().code);
    if (faults.responseDelayMs.count("LogIn") != 0) {
        // The answer arrives after the client gave up on it: it must change nothing.
        ASSERT_TRUE(receiver->events().waitFor(
            [](const rcv::Event& e) {
                return e.kind == rcv::EventKind::MessageSent && e.text.find("\"CLIENT_ID\"") != std::string::npos;
            },
            kWaitMs));
        // Behind it on the same connection: once the client reports this, it has read the answer.
        const size_t announced = listener.count("onClientSetPinCodeConfig");
        ASSERT_EQ(receiver->sendPinCodeConfig(), rcv::kOk);
        ASSERT_TRUE(listener.waitFor("onClientSetPinCodeConfig", kWaitMs, announced + 1));
    }
    const Names after = settledReports();
    EXPECT_EQ(Names(after.begin() + static_cast<long>(before), after.end()), (Names{"onClientLoginFailed"}));
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);

    // The receiver may have taken the log-in it did not answer: the application starts over.
    const size_t disconnects = listener.count("onClientDisconnected");
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs, disconnects + 1));
    expectReleased();
    expectReconnects();
}

INSTANTIATE_TEST_SUITE_P(AnswersToLogIn, LogInFaultTest, ::testing::ValuesIn(kLogInFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The connection dropped after it came up ----

// A drop of the command connection, the reports it must cause (after the ones already
// made) and the state the log-in was in.
struct DropFault {
    const char* name;
    const char* onMethod;  // the client's message on which the receiver hangs up
    bool logInFirst;       // log in before the drop is armed
    Names reports;
};
void PrintTo(const DropFault& c, std::ostream* os) { *os << c.name; }

class DropFaultTest : public FaultSessionTest, public ::testing::WithParamInterface<DropFault> {};

const DropFault kDropFaults[] = {
    {"OnTheClientsCapabilities", "SetCapabilities", false,
     {"onClientConnected", "onClientLoginFailed", "onClientError", "onClientWillDisconnect", "onClientDisconnected"}},
    {"OnTheLogIn", "LogIn", false,
     {"onClientLoginFailed", "onClientError", "onClientWillDisconnect", "onClientDisconnected"}},
    {"OnAKeepAliveOnceLoggedIn", "KeepAlive", true,
     {"onClientError", "onClientWillDisconnect", "onClientDisconnected"}},
};

TEST_P(DropFaultTest, EndsTheConnectionOnceWithEndOfStreamAndConnectsAgain) {
    const DropFault& fault = GetParam();
    size_t before = 0;
    rcv::Faults faults;
    faults.dropOnMethod.insert(fault.onMethod);
    if (std::strcmp(fault.onMethod, "SetCapabilities") == 0) {
        receiver->setFaults(faults);
        ASSERT_EQ(client->connect(kLoopback, receiver->port()), 0);
        before = 1;  // onClientWillConnectTo
    } else {
        connect();
        if (fault.logInFirst) {
            logIn();
        }
        before = reports().size();
        receiver->setFaults(faults);
        if (fault.logInFirst) {
            // The first tick on the client's clock sends a keep-alive request.
            gNow.fetch_add(Client::kFastKeepAliveIntervalMs);
        } else {
            ASSERT_EQ(client->logIn(kUserName, token.data(), static_cast<int>(token.size())), 0);
        }
    }
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    const Names after = settledReports();
    EXPECT_EQ(Names(after.begin() + static_cast<long>(std::min(before, after.size())), after.end()), fault.reports);
    for (const auto& call : listener.calls()) {
        if (call.name == "onClientError" || call.name == "onClientLoginFailed") {
            EXPECT_EQ(call.error, eErrorCodeEof) << call.name;
        }
    }
    EXPECT_EQ(client->state(), Client::CLOSED);
    expectReleased();
    expectReconnects();
}

INSTANTIATE_TEST_SUITE_P(ReceiverHangsUp, DropFaultTest, ::testing::ValuesIn(kDropFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Side channels ----

using SideChannelFaultTest = FaultSessionTest;

TEST_F(SideChannelFaultTest, RefusedHidAndMediaChannelsDoNotFailTheLogIn) {
    rcv::Faults faults;
    faults.handshake[rcv::ChannelKind::Hid] = {Mode::Refuse, rcv::kAccess, 0, 1};
    faults.handshake[rcv::ChannelKind::Media] = {Mode::BadChecksum, 0, 0, 1};
    receiver->setFaults(faults);
    connect();
    logIn();
    EXPECT_EQ(listener.count("onClientLoginFailed"), 0u);
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

TEST_F(SideChannelFaultTest, DroppedHidAndMediaChannelsAreReopenedWithoutEndingTheSession) {
    connect();
    logIn();
    const auto session = receiver->session();
    ASSERT_TRUE(session);
    const auto ups = [&](rcv::ChannelKind kind) {
        return receiver->events().count([&](const rcv::Event& e) {
            return e.kind == rcv::EventKind::ChannelUp && e.channel == kind;
        });
    };
    for (rcv::ChannelKind kind : {rcv::ChannelKind::Hid, rcv::ChannelKind::Media}) {
        SCOPED_TRACE(rcv::ChannelKindName(kind));
        const size_t before = ups(kind);
        ASSERT_EQ(receiver->dropChannel(kind, static_cast<uint32_t>(session->number)), rcv::kOk);
        EXPECT_TRUE(receiver->events().waitForCount(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; },
            before + 1, kWaitMs));
    }
    MouseEvent mouse{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int sent = client->sendMouseEvent(&mouse);
    while (sent == eErrorCodeTryAgain && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent = client->sendMouseEvent(&mouse);
    }
    EXPECT_EQ(sent, 0) << "the reopened HID channel carries records";
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(listener.count("onClientDisconnected"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}


TEST_F(SideChannelFaultTest, SendersKeepGoingWhileTheReceiverDropsBothSideChannelsAgainAndAgain) {
    constexpr int kDrops = 8;
    connect();
    logIn();
    const auto session = receiver->session();
    ASSERT_TRUE(session);
    const auto ups = [&](rcv::ChannelKind kind) {
        return receiver->events().count(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; });
    };
    // The application's senders: mouse and touch records from one thread, images from another.
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> sent{0};
    std::atomic<int> lastUnexpected{0};
    const auto expect = [&](int result, std::initializer_list<int> allowed) {
        if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
            unexpected.fetch_add(1);
            lastUnexpected.store(result);
        }
    };
    std::thread records([&] {
        MouseEvent mouse{};
        TouchEvent touch{};
        touch.pointCount = 1;
        while (!stop.load()) {
            for (int result : {client->sendMouseEvent(&mouse), client->sendRemoteTouchEvent(&touch)}) {
                // Sent; the channel being reset; or the broken channel's own failure before
                // the client has seen it break. Never "no HID channel" (-998).
                expect(result, {0, eErrorCodeTryAgain, eErrorCodeEof, eErrorCodeIO, eErrorCodeFault});
                sent.fetch_add(result == 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread images([&] {
        const std::vector<char> image(20000, '\x11');
        while (!stop.load()) {
            // No stream to name the image by, or the channel being reset; never "no media
            // channel" (-995).
            expect(client->forwardImage(0, kImageFormatJPEG, 160, 90, image.data(), static_cast<int>(image.size())),
                   {eErrorCodeNotExist, eErrorCodeTryAgain});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A channel that breaks again soon after its reopen is reopened after a growing pause
    // of the client's clock, which the test moves on until the channel is back.
    constexpr int kMaxPauseSteps = 300;
    for (int i = 0; i < kDrops; ++i) {
        for (rcv::ChannelKind kind : {rcv::ChannelKind::Hid, rcv::ChannelKind::Media}) {
            const size_t before = ups(kind);
            ASSERT_EQ(receiver->dropChannel(kind, static_cast<uint32_t>(session->number)), rcv::kOk);
            const auto back = [&] {
                return receiver->events().waitForCount(
                    [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; },
                    before + 1, 20);
            };
            for (int step = 0; step < kMaxPauseSteps && !back(); ++step) {
                advance(Client::kEventLoopHookIntervalMs);
            }
            ASSERT_TRUE(back()) << rcv::ChannelKindName(kind) << " drop " << i;
        }
    }
    const int sentBefore = sent.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (sent.load() < sentBefore + 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    records.join();
    images.join();
    EXPECT_GE(sent.load(), sentBefore + 10) << "records go out on the last HID channel";
    EXPECT_EQ(unexpected.load(), 0) << "last unexpected result " << lastUnexpected.load();
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(listener.count("onClientDisconnected"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
    EXPECT_EQ(Hold(receiver->port()).connections, idle.connections + 3) << "one HID and one media channel";
}

// ---- Over and over ----

using RepeatedFaultTest = FaultSessionTest;

TEST_F(RepeatedFaultTest, SessionsDroppedOneAfterAnotherLeaveNothingBehind) {
    constexpr int kSessions = 12;
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(i);
        connect();
        logIn();
        const size_t disconnects = listener.count("onClientDisconnected");
        ASSERT_EQ(receiver->dropSession(), rcv::kOk);
        ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs, disconnects + 1));
        expectReleased();
    }
    EXPECT_EQ(listener.count("onClientError"), static_cast<size_t>(kSessions));
    expectReconnects();
}

}  // namespace
}  // namespace TSL::fault

// KF with real clients against the test receiver on loopback: a session from connect to disconnect, release in the middle of one, commands racing a disconnect.
#include "KFFixture.h"

#include "AppConfig.h"
#include "ChannelHandshake.h"
#include "TestPki.h"
#include "TestReceiver.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace TSL::test {
namespace {

// Runs a TestKF with its real clients against a TestReceiver in the same process and follows each
// session through the callbacks KF fires. SetUp gives both ends matching handshake secrets,
// certificates and token, starts the receiver, then registers it with KF under the loopback
// address. The callbacks append lines to one log, and the tests wait for those lines because a
// command's return value does not yet mean that the session has moved on. TearDown ends KF before
// the receiver and then clears the process-wide settings.
constexpr const char* kAddress = "127.0.0.1";

// Built on first use and then shared, so the certificates are made once per process. The lambda
// uses EXPECT because ASSERT contains a plain return, which does not compile where a value is
// returned.
const rcv::TestPki& Pki()
{
    static const rcv::TestPki pki = [] {
        rcv::TestPki made;
        EXPECT_EQ(rcv::TestPki::Create({}, made), rcv::kOk);
        return made;
    }();
    return pki;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class KFSessionTest : public KFTest {
protected:
    void SetUp() override
    {
        KFTest::SetUp();
        // Fresh random secrets for each test. The same object later goes into the receiver's
        // config, since both ends must hold identical bytes for the handshake to succeed.
        rcv::HandshakeSecrets secrets;
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = "kf-session-seed-18";
        // A failed ASSERT here skips the test body but still runs TearDown, possibly before the
        // receiver exists.
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(secrets.seedText.c_str()), 0);

        // A printable token: KF hands the application's text on as bytes.
        unsigned char random[8];
        GenerateRandom(random, sizeof random);
        token = "token-";
        for (unsigned char byte : random) {
            // Folds each byte into a to z, so 200 gives 200 % 26 = 18, the letter s. No zero byte
            // can appear, and c_str() therefore carries the whole token.
            token += static_cast<char>('a' + byte % 26);
        }
        rcv::Config config;
        // Port 0 lets the system choose a free port, so the real number is known only after
        // start(); addDevice below asks for it then.
        config.port = 0;
        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(Pki());
        config.script.accessToken.assign(token.begin(), token.end());
        config.script.keepAliveIntervalMs = 0;
        config.script.videoAck = false;
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);

        AppConfig app;
        app.rootCert = Pki().caBundlePem();
        app.clientCert = Pki().clientCertPem();
        app.clientKey = Pki().clientKeyPem();
        SetAppConfig(app);

        kf = std::make_unique<TestKF>(&script);
        kf->realClients = true;
        kf->setVCMode(true);
        // Builds a callback that logs "Name uid". The auto... parameter swallows whatever follows
        // the UID, so one lambda fits callbacks with different argument lists.
        auto report = [this](const char* name) {
            return [this, name](const char* uid, auto...) { reports.add(std::string(name) + " " + uid); };
        };
        kf->m_fnOnClientConnected = report("Connected");
        kf->m_fnOnClientLoggedIn = report("LoggedIn");
        kf->m_fnOnClientSetPinCodeConfig = report("PinCodeConfig");
        kf->m_fnOnClientStreamOpened = report("StreamOpened");
        kf->m_fnOnClientStreamStarted = report("StreamStarted");
        kf->m_fnOnClientStreamWillBeClosed = report("StreamWillBeClosed");
        kf->m_fnOnClientStreamClosed = report("StreamClosed");
        kf->m_fnOnClientDisconnected = report("Disconnected");
        kf->m_fnOnClientConnectionFailed = report("ConnectionFailed");
        kf->m_fnOnClientLoginFailed = report("LoginFailed");
        ASSERT_EQ(kf->init(), 0);
        ASSERT_EQ(kf->deviceManager()->addDevice(kAddress, nullptr, kAddress, receiver->port(), false), 0);
    }
    void TearDown() override
    {
        // KF goes first: its callbacks write into reports, and its clients should be finished
        // before the receiver is judged and stopped.
        kf.reset();
        if (receiver) {
            auto violations = receiver->violations();
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // reached on an empty list.
            EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
            receiver->stop();
        }
        SetAppConfig({});
        ClearHandshakeConfig();
        KFTest::TearDown();
    }

    // Connected, logged in and the screen stream open; returns the receiver's UID as KF
    // knows it afterwards (the log-in may re-key it by the receiver's MAC address).
    std::string present()
    {
        // EXPECT only, as this method returns a string. Callers detect a failed session by
        // asserting that the returned UID is not empty.
        EXPECT_EQ(kf->connect(kAddress), 0);
        EXPECT_TRUE(reports.waitFor("Connected "));
        // The log-in's digest covers the receiver's PIN-code announcement.
        EXPECT_TRUE(reports.waitFor("PinCodeConfig "));
        // UCID 1 is the handle that stays the same here, while the UID behind it may change at
        // log-in; hence the second lookup at the end.
        const std::string uid = kf->getUIDByUCID(1);
        EXPECT_EQ(kf->logIn(uid.c_str(), "presenter", token.c_str()), 0);
        EXPECT_TRUE(reports.waitFor("LoggedIn ")) << Joined(kf->lines.lines()) << Joined(reports.lines());
        EXPECT_TRUE(reports.waitFor("StreamOpened "));
        return kf->getUIDByUCID(1);
    }

    // Must be the same text in the receiver's script and in logIn().
    std::string token;
    std::unique_ptr<rcv::TestReceiver> receiver;
    LineLog reports;
};

TEST_F(KFSessionTest, PresentsFromConnectToDisconnect)
{
    const std::string uid = present();
    ASSERT_FALSE(uid.empty());
    // A stream id of 0 means no current stream; the checks after the disconnect rely on the same
    // convention.
    EXPECT_NE(kf->currentStreamId(), 0u);
    EXPECT_TRUE(kf->isSending());
    EXPECT_EQ(kf->deviceManager()->getState(uid.c_str()), kDeviceStateConnected);

    EXPECT_EQ(kf->play(uid.c_str(), 1), 0);
    ASSERT_TRUE(reports.waitFor("StreamStarted "));
    EXPECT_TRUE(kf->sources.waitFor("Start 0"));
    EXPECT_EQ(kf->deviceManager()->getState(uid.c_str()), kDeviceStateProjecting);

    EXPECT_EQ(kf->disconnect(uid.c_str()), 0);
    ASSERT_TRUE(reports.waitFor("Disconnected "));
    // The screen stream's close came first and ended the source; nothing is left of the session.
    EXPECT_EQ(reports.count("StreamWillBeClosed "), 1u);
    EXPECT_TRUE(kf->sources.waitFor("Close "));
    EXPECT_EQ(kf->currentStreamId(), 0u);
    EXPECT_EQ(kf->getUCIDByUID(uid.c_str()), -1);
    EXPECT_EQ(kf->getUIDByUCID(1), "");
    EXPECT_EQ(kf->getStreamType(kf->currentStreamId()), kStreamTypeNone);
    EXPECT_EQ(reports.count("Disconnected "), 1u);
}

TEST_F(KFSessionTest, ReleaseInTheMiddleOfASessionEndsItQuietly)
{
    const std::string uid = present();
    ASSERT_FALSE(uid.empty());
    // Nothing is waited for after this call: the checks below hold only if release() finishes its
    // work before returning.
    kf->release();
    // The client was deleted by the time release returned: the receiver sees the session end.
    EXPECT_EQ(kf->getUIDByUCID(1), "");
    EXPECT_EQ(kf->currentStreamId(), 0u);
    EXPECT_EQ(reports.count("Disconnected "), 0u) << "a closed client reports nothing";
    // And KF comes up again for a new session.
    ASSERT_EQ(CentralStore::SharedInstance()->start(), 0);
    // The store has to be running before it is set, and both steps come before init().
    ASSERT_EQ(CentralStore::SharedInstance()->set(kDeviceFinderBroadcastOpen, false, true), 0);
    ASSERT_EQ(kf->init(), 0);
}

TEST_F(KFSessionTest, CommandsRacingADisconnectFindTheClientOrNot)
{
    const std::string uid = present();
    ASSERT_FALSE(uid.empty());
    std::atomic<bool> running{true};
    std::thread commands([&] {
        while (running) {
            // A braced list is evaluated left to right, so the five commands are issued in the
            // order written on each pass.
            const int results[] = {kf->mute(uid.c_str()), kf->unmute(uid.c_str()), kf->reqKeyFrame(uid.c_str()),
                                   kf->forwardMessage(uid.c_str(), "{\"A\":1}"), kf->stop(uid.c_str())};
            for (int r : results) {
                // Posted, no client or stream any more, or the session already gone.
                EXPECT_TRUE(r == 0 || r == eErrorCodeNotExist || r == eErrorCodeNotInitialized) << r;
            }
        }
    });
    // EXPECT rather than ASSERT until the join: returning early would destroy a joinable
    // std::thread, which terminates the process.
    EXPECT_EQ(kf->disconnect(uid.c_str()), 0);
    EXPECT_TRUE(reports.waitFor("Disconnected "));
    // Cleared only after the disconnect report, so commands also keep arriving once the client is
    // gone.
    running = false;
    commands.join();
    EXPECT_EQ(kf->getUCIDByUID(uid.c_str()), -1);
    EXPECT_EQ(reports.count("Disconnected "), 1u) << "one report per connection";
}

}  // namespace
}  // namespace TSL::test

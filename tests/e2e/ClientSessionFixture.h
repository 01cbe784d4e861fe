// A Client against the test receiver on loopback: throwaway PKI and handshake secrets, a stream manager with mock delegate, a recording listener and a hand-driven clock.
#pragma once

#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "Client.h"
#include "CommandChannel.h"
#include "TCPClient.h"
#include "TSLCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MockStreamDelegate.h"
#include "RecordingClientListener.h"
#include "TestReceiver.h"

namespace TSL {

inline constexpr int kSessionWaitMs = 10000;

inline const rcv::TestPki& SessionPki() {
    static const rcv::TestPki pki = [] {
        rcv::TestPki made;
        EXPECT_EQ(rcv::TestPki::Create({}, made), rcv::kOk);
        return made;
    }();
    return pki;
}

// The client's clock in these tests: it moves only when a test moves it.
inline std::atomic<uint32_t> gSessionNow{1000000};
inline uint32_t SessionNow() { return gSessionNow.load(); }

// Reaches what the tests look at; closes in its own destructor so that the event thread
// never meets the object half destroyed.
class SessionClient : public Client {
public:
    ~SessionClient() override {
        releaseHooks();
        close();
    }

    int hooks() const { return mHooks.load(); }
    // Touch records that arrived on the HID channel, delivered or dropped.
    int touchesArrived() const { return mTouches.load(); }
    std::vector<unsigned char> sessionKey() const { return {mSessionKey, mSessionKey + sizeof(mSessionKey)}; }
    // The screen-streaming flag that a started screen stream sets.
    void setScreenStreaming(bool on) { mScreenStreaming.store(on); }
    // Channel failures reported so far (by the channels, the receiver or the application).
    uint64_t resetReports() const { return mResetSerial.load(); }

    // While held, the event thread stops at its next time-out hook until released, so that
    // events posted meanwhile queue up behind it.
    void holdHooks() {
        std::lock_guard<std::mutex> lock(mHoldLock);
        mHold = true;
    }
    void releaseHooks() {
        {
            std::lock_guard<std::mutex> lock(mHoldLock);
            mHold = false;
        }
        mHoldSignal.notify_all();
    }
    bool hookHeld() const { return mHeld.load(); }

protected:
    void eventLoopTimeout(unsigned int now) override {
        {
            std::unique_lock<std::mutex> lock(mHoldLock);
            mHeld.store(mHold);
            mHoldSignal.wait(lock, [&] { return !mHold; });
            mHeld.store(false);
        }
        Client::eventLoopTimeout(now);
        mHooks.fetch_add(1);
    }
    void onHIDChannelTouchEvent(HIDChannel* channel, const TouchEvent* touch) override {
        Client::onHIDChannelTouchEvent(channel, touch);
        mTouches.fetch_add(1);
    }

private:
    std::mutex mHoldLock;
    std::condition_variable mHoldSignal;
    bool mHold = false;  // guarded by mHoldLock
    std::atomic<bool> mHeld{false};
    std::atomic<int> mHooks{0};
    std::atomic<int> mTouches{0};
};

class ClientSessionTest : public ::testing::Test {
protected:
    // Changes to the receiver and the client before they start.
    virtual void configure(rcv::Config&) {}
    virtual int32_t appType() const { return Client::kAppTypeFastKeepAlive; }

    void SetUp() override {
        savedTcp = TCPClient::DefaultTimeouts();
        savedRequests = CommandChannel::DefaultRequestTimer();
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = "client-e2e-seed-18";
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(secrets.seedText.c_str()), 0);

        token.resize(20);
        GenerateRandom(token.data(), static_cast<int>(token.size()));
        rcv::Config config;
        config.port = 0;
        config.handshake = secrets;
        config.tls = rcv::ServerTlsFrom(SessionPki());
        config.script.accessToken = token;
        config.script.keepAliveIntervalMs = 0;
        config.script.answerKeepAlive = true;
        config.script.videoAck = false;
        configure(config);
        receiver = std::make_unique<rcv::TestReceiver>(config);
        ASSERT_EQ(receiver->start(), rcv::kOk);

        CentralStore* store = CentralStore::SharedInstance();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(store->set(kAppType, static_cast<int>(appType()), true), 0);
        for (auto [key, text] : {std::pair{kAppName, "Presenter"}, std::pair{kAppVersion, "2.9.0"},
                                 std::pair{kVendor, "Kestrafin"}, std::pair{kModel, "PU-1"}}) {
            ASSERT_EQ(store->set(key, text, static_cast<int>(std::strlen(text)), true), 0);
        }

        ASSERT_EQ(manager.open(&managerListener, &delegate), 0);
        client = std::make_unique<SessionClient>();
        client->setUserClientId(1);
        ASSERT_EQ(client->setTiming({SessionNow, 2}), 0);
        const std::string ca = SessionPki().caBundlePem();
        const std::string cert = SessionPki().clientCertPem();
        const std::string key = SessionPki().clientKeyPem();
        client->setRootCert(ca.data(), static_cast<int>(ca.size()));
        client->setClientCert(cert.data(), static_cast<int>(cert.size()));
        client->setClientKey(key.data(), static_cast<int>(key.size()));
        ASSERT_EQ(client->open(&listener, &manager), 0);
    }

    void TearDown() override {
        client.reset();
        manager.close();
        if (receiver) {
            auto violations = receiver->violations();
            EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
            receiver->stop();
        }
        ClearHandshakeConfig();
        TCPClient::SetDefaultTimeouts(savedTcp);
        CommandChannel::SetDefaultRequestTimer(savedRequests);
    }

    // Each waits for its own report, also when an earlier connection made one.
    void connect() {
        size_t connected = listener.count("onClientConnected");
        size_t announced = listener.count("onClientSetPinCodeConfig");
        ASSERT_EQ(client->connect("127.0.0.1", receiver->port()), 0);
        ASSERT_TRUE(listener.waitFor("onClientConnected", kSessionWaitMs, connected + 1));
        ASSERT_TRUE(listener.waitFor("onClientSetPinCodeConfig", kSessionWaitMs, announced + 1));
    }

    void logIn() {
        size_t loggedIn = listener.count("onClientLoggedIn");
        ASSERT_EQ(client->logIn("presenter", token.data(), static_cast<int>(token.size())), 0);
        ASSERT_TRUE(listener.waitFor("onClientLoggedIn", kSessionWaitMs, loggedIn + 1));
    }

    // Moves the client's clock on by ms in steps of one hook interval, letting each step's
    // hook run before the next.
    void advance(uint32_t ms) {
        while (ms > 0) {
            uint32_t step = ms < Client::kEventLoopHookIntervalMs ? ms : Client::kEventLoopHookIntervalMs;
            int before = client->hooks();
            gSessionNow.fetch_add(step);
            ms -= step;
            if (step == Client::kEventLoopHookIntervalMs) {
                waitUntil([&] { return client->hooks() > before; });
            }
        }
    }

    template <class Predicate>
    static bool waitUntil(Predicate done, int timeoutMs = kSessionWaitMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    rcv::HandshakeSecrets secrets;
    TCPClient::_Timeouts savedTcp;
    CommandChannel::_RequestTimer savedRequests;
    std::vector<unsigned char> token;
    std::unique_ptr<rcv::TestReceiver> receiver;
    ::testing::NiceMock<MockStreamDelegate> delegate;
    ::testing::NiceMock<MockStreamManagerListener> managerListener;
    StreamManager manager;
    RecordingClientListener listener;
    std::unique_ptr<SessionClient> client;
};

}  // namespace TSL

// The fault suite's client against the test receiver: throwaway secrets and PKI, every time-out shortened and a hand-driven client clock (or real time, for the soak), and the checks that a fault leaves the client with one outcome, nothing held and a clean way back.
#pragma once

#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "Client.h"
#include "CommandChannel.h"
#include "TCPClient.h"
#include "TSLCommon.h"
#include "VideoChannel.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MockStreamDelegate.h"
#include "RecordingClientListener.h"
#include "TestReceiver.h"

namespace TSL::fault {

inline constexpr int kWaitMs = 10000;
inline constexpr char kLoopback[] = "127.0.0.1";
inline constexpr char kUserName[] = "presenter";

// Limits shortened so that every fault ends in well under a second. The request time-out
// stays above the receiver's round trip under the sanitizers.
inline constexpr int kConnectMs = 2000;
inline constexpr int kHandshakeMs = 300;
inline constexpr int kTlsHandshakeMs = 500;
inline constexpr uint32_t kRequestTimeoutMs = 400;
inline constexpr uint32_t kRequestCheckMs = 20;
inline constexpr int kAckTimeoutMs = 200;

inline const rcv::TestPki& Pki() {
    static const rcv::TestPki pki = [] {
        rcv::TestPki made;
        EXPECT_EQ(rcv::TestPki::Create({}, made), rcv::kOk);
        return made;
    }();
    return pki;
}

// The client's clock: it moves only when a test moves it, so silence and attach limits
// pass in an instant while the real time-outs below stay short and real.
inline std::atomic<uint32_t> gNow{5000000};
inline uint32_t Now() { return gNow.load(); }

// Closes in its own destructor, before its members go; counts the time-out hook's runs.
class FaultClient : public Client {
public:
    ~FaultClient() override { close(); }
    int hooks() const { return mHooks.load(); }
    // What a started screen stream sets; touches reach the application only while it is.
    void setScreenStreaming(bool on) { mScreenStreaming.store(on); }

protected:
    void eventLoopTimeout(unsigned int now) override {
        Client::eventLoopTimeout(now);
        mHooks.fetch_add(1);
    }

private:
    std::atomic<int> mHooks{0};
};

// What the process holds: its threads, and its TCP connections whose far end is the
// receiver's port (the receiver runs in this process too, but its own sockets have that
// port as their near end). Sockets are matched to this process's descriptors by inode, so
// a connection the client closed no longer counts while the kernel still winds it down.
struct Holdings {
    int threads = 0;
    int connections = 0;
    std::string detail;  // the connections' table rows, for a failure's message

    bool operator==(const Holdings& other) const {
        return threads == other.threads && connections == other.connections;
    }
};

inline std::set<unsigned long> SocketInodes() {
    std::set<unsigned long> inodes;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return inodes;
    }
    while (dirent* entry = readdir(fds)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0) {
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) {
                inodes.insert(inode);
            }
        }
    }
    closedir(fds);
    return inodes;
}

inline int CountThreads() {
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            threads += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return threads;
}

inline Holdings Hold(uint16_t port) {
    Holdings held;
    held.threads = CountThreads();
    const std::set<unsigned long> inodes = SocketInodes();
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = remote.rfind(':');
            if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port &&
                inodes.count(inode) != 0) {
                ++held.connections;
                held.detail += " [" + local + " -> " + remote + " state " + state + "]";
            }
        }
    }
    return held;
}

inline std::string Describe(const Holdings& held) {
    return std::to_string(held.threads) + " threads, " + std::to_string(held.connections) + " connections" +
           held.detail;
}

// A receiver of its own for cases that need another configuration (another PKI, nothing
// listening); stopped with the test.
inline std::unique_ptr<rcv::TestReceiver> StartReceiver(const rcv::Config& config) {
    auto receiver = std::make_unique<rcv::TestReceiver>(config);
    EXPECT_EQ(receiver->start(), rcv::kOk);
    return receiver;
}

// Public throughout: the suites' tables of cases act on the fixture from outside it.
class FaultSessionTest : public ::testing::Test {
public:
    // Changes to the receiver's configuration before it starts.
    virtual void configure(rcv::Config&) {}
    // The suite's shortened limits and hand-driven clock; a run in real time turns them off.
    virtual bool realTime() const { return false; }

    void SetUp() override {
        savedTcp = TCPClient::DefaultTimeouts();
        savedRequests = CommandChannel::DefaultRequestTimer();
        savedAck = VideoChannel::DefaultAckTimeout();
        if (!realTime()) {
            TCPClient::_Timeouts timeouts = savedTcp;
            timeouts.connectMs = kConnectMs;
            timeouts.handshakeMs = kHandshakeMs;
            timeouts.tlsHandshakeMs = kTlsHandshakeMs;
            ASSERT_EQ(TCPClient::SetDefaultTimeouts(timeouts), 0);
            ASSERT_EQ(CommandChannel::SetDefaultRequestTimer({kRequestTimeoutMs, kRequestCheckMs, nullptr}), 0);
            ASSERT_EQ(VideoChannel::SetDefaultAckTimeout(kAckTimeoutMs), 0);
        }

        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = "fault-suite-seed18";
        ASSERT_EQ(SetHandshakeKey(secrets.key.data(), kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(secrets.seedText.c_str()), 0);
        token.resize(16);
        GenerateRandom(token.data(), static_cast<int>(token.size()));

        receiver = StartReceiver(receiverConfig());
        ASSERT_TRUE(receiver->running());

        CentralStore* store = CentralStore::SharedInstance();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(store->set(kAppType, static_cast<int>(Client::kAppTypeFastKeepAlive), true), 0);
        for (auto [key, text] : {std::pair{kAppName, "Presenter"}, std::pair{kAppVersion, "2.9.0"},
                                 std::pair{kVendor, "Kestrafin"}, std::pair{kModel, "PU-1"}}) {
            ASSERT_EQ(store->set(key, text, static_cast<int>(std::strlen(text)), true), 0);
        }
        ASSERT_EQ(manager.open(&managerListener, &delegate), 0);
        client = std::make_unique<FaultClient>();
        client->setUserClientId(1);
        if (!realTime()) {
            ASSERT_EQ(client->setTiming({Now, 2}), 0);
        }
        useTls(Pki());
        unopened = Hold(receiver->port());
        ASSERT_EQ(client->open(&listener, &manager), 0);
        idle = Hold(receiver->port());
    }

    void TearDown() override {
        client.reset();
        manager.close();
        if (receiver) {
            const auto violations = receiver->violations();
            EXPECT_TRUE(violations.empty()) << rcv::FormatEvent(violations.front());
            receiver->stop();
        }
        ClearHandshakeConfig();
        TCPClient::SetDefaultTimeouts(savedTcp);
        CommandChannel::SetDefaultRequestTimer(savedRequests);
        VideoChannel::SetDefaultAckTimeout(savedAck);
    }

    // The client trusts that PKI's CA and presents its client certificate (close forgets both).
    void useTls(const rcv::TestPki& pki) {
        const std::string ca = pki.caBundlePem();
        client->setRootCert(ca.data(), static_cast<int>(ca.size()));
        client->setClientCert(pki.clientCertPem().data(), static_cast<int>(pki.clientCertPem().size()));
        client->setClientKey(pki.clientKeyPem().data(), static_cast<int>(pki.clientKeyPem().size()));
    }

    // The receiver's configuration: this suite's secrets, PKI and token, then configure.
    rcv::Config receiverConfig() {
        rcv::Config config;
        config.port = 0;
        config.handshake = secrets;
        config.handshakeTimeoutMs = 2000;
        config.tls = rcv::ServerTlsFrom(Pki());
        config.script.accessToken = token;
        config.script.keepAliveIntervalMs = 0;
        config.script.videoAck = false;
        configure(config);
        return config;
    }

    // Each waits for its own report, also when an earlier connection made one.
    void connect() {
        const size_t connected = listener.count("onClientConnected");
        const size_t announced = listener.count("onClientSetPinCodeConfig");
        ASSERT_EQ(client->connect(kLoopback, receiver->port()), 0);
        ASSERT_TRUE(listener.waitFor("onClientConnected", kWaitMs, connected + 1));
        ASSERT_TRUE(listener.waitFor("onClientSetPinCodeConfig", kWaitMs, announced + 1));
    }

    void logIn() {
        const size_t loggedIn = listener.count("onClientLoggedIn");
        ASSERT_EQ(client->logIn(kUserName, token.data(), static_cast<int>(token.size())), 0);
        ASSERT_TRUE(listener.waitFor("onClientLoggedIn", kWaitMs, loggedIn + 1));
    }

    // Everything the client reports of what has happened so far, without the announcements:
    // a marker goes through the event queue behind all of it (disconnect when the client is
    // closed, log-out when it is connected and logged out), and the reports before the
    // marker's are the final ones.
    std::vector<std::string> settledReports() {
        const bool closed = client->state() == Client::CLOSED;
        EXPECT_NE(client->state(), Client::LOGGED_IN) << "a logged-in client has no silent marker";
        const char* marker = closed ? "onClientWillDisconnect" : "onClientLoggedOut";
        const size_t seen = listener.count(marker);
        EXPECT_EQ(closed ? client->disconnect() : client->logOut(), 0);
        EXPECT_TRUE(listener.waitFor(marker, kWaitMs, seen + 1)) << marker;
        // The marker's own reports (a disconnect's onClientDisconnected may follow) are cut off.
        std::vector<std::string> names = reports();
        size_t markers = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == marker && ++markers == seen + 1) {
                names.resize(i);
                break;
            }
        }
        return names;
    }

    // After a fault: the client's connections are gone and so are the threads they ran,
    // back to what the open client held before the test began.
    void expectReleased() { expectHolding(idle); }
    // After close: not even the event thread is left.
    void expectClosed() { expectHolding(unopened); }
    void expectHolding(const Holdings& expected) {
        Holdings now = Hold(receiver->port());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!(now == expected) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = Hold(receiver->port());
        }
        EXPECT_EQ(now, expected) << "holds " << Describe(now) << ", held " << Describe(expected) << " before";
    }

    // Moves the client's clock on by ms, one hook interval at a time, letting each step's
    // hook run before the next.
    void advance(uint32_t ms) {
        while (ms > 0) {
            const uint32_t step = std::min(ms, Client::kEventLoopHookIntervalMs);
            const int before = client->hooks();
            gNow.fetch_add(step);
            ms -= step;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (step == Client::kEventLoopHookIntervalMs && client->hooks() <= before &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // The screen stream as the application opens it, without data listeners (the client
    // takes what comes and resets broken channels). Its local id once the receiver reported
    // it ready, or 0.
    unsigned int openScreenStream() {
        const size_t opened = listener.count("onClientStreamOpened");
        EXPECT_EQ(requestScreenStream(), 0);
        const auto call = listener.waitFor("onClientStreamOpened", kWaitMs, opened + 1);
        EXPECT_TRUE(call) << "no onClientStreamOpened";
        return call ? call->streamId : 0;
    }
    int requestScreenStream() {
        return client->openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16,
                                  4800, kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
    }

    // The application's way back after a failure: the same client connects and logs in.
    void expectReconnects() {
        receiver->setFaults({});
        connect();
        logIn();
        EXPECT_EQ(client->state(), Client::LOGGED_IN);
        // The count that expectReleased trusts sees the live session: its command, HID and
        // media connections.
        Holdings session = Hold(receiver->port());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (session.connections != idle.connections + 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            session = Hold(receiver->port());
        }
        EXPECT_EQ(session.connections, idle.connections + 3) << Describe(session);
    }

    // The listener's reports without the receiver's announcements and keep-alive noise,
    // from index from on.
    std::vector<std::string> reports(size_t from = 0) const {
        std::vector<std::string> names = listener.namesExcept(
            {"onClientSetCapabilities", "onClientUpdateServerInformations", "onClientSetPinCodeConfig"});
        return {names.begin() + static_cast<long>(std::min(from, names.size())), names.end()};
    }

    rcv::HandshakeSecrets secrets;
    std::vector<unsigned char> token;
    TCPClient::_Timeouts savedTcp;
    CommandChannel::_RequestTimer savedRequests;
    int savedAck = 0;
    std::unique_ptr<rcv::TestReceiver> receiver;
    ::testing::NiceMock<MockStreamDelegate> delegate;
    ::testing::NiceMock<MockStreamManagerListener> managerListener;
    StreamManager manager;
    RecordingClientListener listener;
    std::unique_ptr<FaultClient> client;
    Holdings unopened;  // before the client was opened
    Holdings idle;      // the open client before it connected
};

}  // namespace TSL::fault

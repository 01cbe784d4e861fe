// Device registry end to end: the real finder on a stepped clock in this process's namespace, a receiver answering searches from a peer namespace across a veth pair; its record added, expired, and dropped and found again with the network.
#include "DeviceManager.h"

#include "DeviceManagerFixtures.h"
#include "FinderFixtures.h"
#include "NetnsPair.h"
#include "Socket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {


constexpr const char* kUnitIf = "tsldm0";
constexpr const char* kUnitIp = "10.83.0.1";
constexpr const char* kPeerIf = "tsldm1";
constexpr const char* kPeerIp = "10.83.0.2";
constexpr const char* kGroup = "239.255.255.250";
constexpr const char* kMac = "02:11:22:33:44:55";
constexpr uint16_t kSsdpPort = 1900;
constexpr int kMaxAgeSeconds = 30;

// Answers every search that reaches the group in the peer namespace, while answering is on.
class AnsweringReceiver {
public:
    std::atomic<bool> answering{true};

    bool open(const test::PeerNamespace& peer)
    {
        bool ok = false;
        peer.runInside([&] {
            ok = mGroup.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 &&
                 mGroup.setReuseAddrFlag(true) == 0 && mGroup.bind(kGroup, kSsdpPort) == 0 &&
                 mGroup.addMembership(kGroup, kPeerIp) == 0 &&
                 mSender.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 &&
                 mSender.bind(kPeerIp, 0) == 0;
        });
        if (!ok)
            return false;
        mRunning = true;
        mThread = std::thread([this] { run(); });
        return true;
    }

    ~AnsweringReceiver()
    {
        mRunning = false;
        if (mThread.joinable())
            mThread.join();
    }

private:
    void run()
    {
        const std::string answer = test::Answer(
            test::With(test::With(test::ReceiverHeaders(kMac, kPeerIp), "CACHE-CONTROL",
                                  "max-age=" + std::to_string(kMaxAgeSeconds)),
                       "IF", std::string(kPeerIf) + ":02:BB:00:00:00:02:" + kPeerIp));
        while (mRunning) {
            pollfd fd = {mGroup.readFd(), POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            char buf[2048];
            char ip[Socket::kIPv4TextSize] = {};
            unsigned short port = 0;
            const int n = mGroup.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port);
            if (n <= 0 || !answering || std::string(buf, size_t(n)).rfind("M-SEARCH", 0) != 0)
                continue;
            mSender.sendTo(answer.data(), int(answer.size()), ip, port);
        }
    }

    Socket mGroup, mSender;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
};

// The registry with the real finder on the test's clock.
class SteppedDeviceManager : public DeviceManager {
public:
    explicit SteppedDeviceManager(DeviceFinderBroadcast::Clock* clock) : mClock(clock) {}
    ~SteppedDeviceManager() override { close(); }

protected:
    DeviceFinderBroadcast* newFinder() override { return new DeviceFinderBroadcast(mClock); }

private:
    DeviceFinderBroadcast::Clock* mClock;
};

class DeviceManagerNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Before anything starts the store: its thread runs the finder's start and must live here.
        sReady = test::EnterPrivateNetwork(sWhy) && sPeer.create(sWhy) && build();
    }

    static bool build()
    {
        return test::LinkToPeer({kUnitIf, kUnitIp, kPeerIf, kPeerIp}, sPeer, sWhy);
    }

    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
        ASSERT_TRUE(receiver.open(sPeer));
        test::WriteIdentity({});
        test::WriteSwitches(false, false);
        ASSERT_EQ(0, CentralStore::SharedInstance()->set(kDeviceFinderBroadcastOpen, true, true));
        ASSERT_EQ(0, dm.open(&listener));
    }

    void TearDown() override { dm.close(); }

    // Steps the finder's two threads one pass at a time until the listener has count lines
    // starting with prefix; false after limit passes.
    bool stepUntil(const std::string& prefix, size_t count, int limit)
    {
        for (int i = 0; i < limit; ++i) {
            if (listener.log.count(prefix) >= count)
                return true;
            if (!clock.step(1000))
                return false;
        }
        return listener.log.waitFor(prefix, count);
    }

    static bool sReady;
    static std::string sWhy;
    static test::PeerNamespace sPeer;

    AnsweringReceiver receiver;
    test::StepClock clock;
    test::RecordingDeviceListener listener;
    SteppedDeviceManager dm{&clock};
};

bool DeviceManagerNetns::sReady = false;
std::string DeviceManagerNetns::sWhy;
test::PeerNamespace DeviceManagerNetns::sPeer;

TEST_F(DeviceManagerNetns, FoundReceiverIsAddedUnderItsMacAndRemovedAtMaxAge)
{
    ASSERT_TRUE(stepUntil("Added", 1, 3));
    EXPECT_EQ((std::vector<std::string>{std::string("Added ") + kMac}), listener.lines());
    const auto dev = listener.copy(kMac);
    EXPECT_EQ("rx01", dev._DeviceDesc::name);
    EXPECT_EQ(kPeerIp, dev._DeviceDesc::ip);
    EXPECT_EQ(42302, dev._DeviceDesc::port);
    EXPECT_EQ(kMac, dev.attributes.at("mac"));
    EXPECT_FALSE(dev.manual);
    EXPECT_EQ(DeviceManager::kSourceFinder, dev.sources);
    receiver.answering = false;
    ASSERT_TRUE(stepUntil("Removed", 1, kMaxAgeSeconds + 5)) << "never expired";
    EXPECT_EQ(-987, dm.bookmark(kMac));
    EXPECT_TRUE(listener.faults().empty());
}

TEST_F(DeviceManagerNetns, NetworkLossDropsOrTakesOfflineAndItsReturnFindsAgain)
{
    ASSERT_TRUE(stepUntil("Added", 1, 3));
    ASSERT_EQ(0, dm.setNetworkAvailable(false));
    ASSERT_TRUE(listener.log.waitFor("Removed"));
    EXPECT_EQ(kDeviceStateOffline, dm.getState(kMac));
    ASSERT_EQ(0, dm.setNetworkAvailable(true));
    ASSERT_TRUE(stepUntil("Added", 2, 5)) << "not found again";
    // Bookmarked, it stays through the loss, OFFLINE, and comes back to STANDBY.
    ASSERT_EQ(0, dm.bookmark(kMac));
    ASSERT_EQ(0, dm.setNetworkAvailable(false));
    ASSERT_TRUE(listener.log.waitFor(std::string("StateChanged ") + kMac + " STANDBY OFFLINE"));
    EXPECT_EQ(1u, listener.log.count("Removed"));
    EXPECT_TRUE(dm.isBookmarked(kMac));
    ASSERT_EQ(0, dm.setNetworkAvailable(true));
    ASSERT_TRUE(stepUntil(std::string("StateChanged ") + kMac + " OFFLINE STANDBY", 1, 5));
    EXPECT_EQ(2u, listener.log.count("Added"));
    EXPECT_TRUE(listener.faults().empty());
}

}  // namespace
}  // namespace TSL

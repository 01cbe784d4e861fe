// SimpleBroadcast in a private network namespace (port 1900 is its own there): arguments, the interface set and its changed flag, rebuilds, what arrives where, cut and empty datagrams, signals, a network without a multicast route.
#include "SimpleBroadcast.h"

#include "LineLog.h"
#include "NetnsPair.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace TSL {
namespace {

using test::RunCommand;

// Runs SimpleBroadcast on two veth interfaces built once for the suite, and judges it by its
// return codes and by the callbacks that Recorder turns into text lines. Each test starts with an
// opened sb, hands it an interface set through set() and then starts it with the recorder. The
// callbacks come from sb's own thread, so a test waits for a line such as "Opened" before it sends
// anything. Plain sockets from sendFrom play the other side.
constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kPort = 1900;
constexpr const char* kIfA = "tslsba0";
constexpr const char* kIpA = "10.81.0.1";
constexpr const char* kIfB = "tslsbb0";
constexpr const char* kIpB = "10.81.1.1";

using Info = CentralStore::_NetworkInterfaceInformation;

Info Record(const char* name, const char* ip, const char* netmask = "255.255.255.0")
{
    // Zeroing the record first matters: strncpy copies at most size - 1 characters, and the last
    // byte stays the terminating NUL.
    Info info{};
    strncpy(info.name, name, sizeof(info.name) - 1);
    strncpy(info.ip, ip, sizeof(info.ip) - 1);
    strncpy(info.netmask, netmask, sizeof(info.netmask) - 1);
    std::string bcast(ip);
    bcast = bcast.substr(0, bcast.rfind('.')) + ".255";
    strncpy(info.broadcast, bcast.c_str(), sizeof(info.broadcast) - 1);
    strncpy(info.mac, "02:00:00:00:00:01", sizeof(info.mac) - 1);
    return info;
}

class Recorder final : public SimpleBroadcast::Listener {
public:
    void onSimpleBroadcastBegin(SimpleBroadcast*) override { log.add("Begin"); }
    void onSimpleBroadcastSocketOpened(SimpleBroadcast*) override { log.add("Opened"); }
    void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast*, int error) override
    {
        log.add("OpenFailed " + std::to_string(error));
    }
    void onSimpleBroadcastRecv(SimpleBroadcast*, const char* data, int length, unsigned int ifIndex, const char* ifName,
                               void* address, unsigned int addressLength) override
    {
        char ip[Socket::kIPv4TextSize] = {};
        unsigned short port = 0;
        Socket::SocketAddr from{};
        // Copies no more than the local address holds, whatever length the caller reports.
        memcpy(&from, address, std::min<size_t>(addressLength, sizeof(from)));
        Socket::GetIpAndPort(from, ip, sizeof(ip), port);
        // Looks one byte past the datagram, which relies on the receiver keeping room for a
        // terminator behind the data. The result goes into the line as "nul" or "open".
        const bool terminated = data[length] == '\0';
        log.add("Recv " + std::string(ifName) + " " + std::to_string(ifIndex) + " " + std::to_string(length) + " " +
                (terminated ? "nul " : "open ") + ip + " " + std::string(data, size_t(std::min(length, 16))));
    }
    void onSimpleBroadcastError(SimpleBroadcast*, int error) override { log.add("Error " + std::to_string(error)); }
    void onSimpleBroadcastEnd(SimpleBroadcast*) override { log.add("End"); }

    test::LineLog log;
};

class SimpleBroadcastNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No route at all besides the two subnets: no default and no multicast route.
        sReady = test::EnterPrivateNetwork(sWhy);
        // Both ends of a veth pair have to be up before the link carries traffic, so the unused
        // peers are raised too. "brd +" lets ip derive the broadcast address from the /24.
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", kIfA, "type", "veth", "peer", "name", "tslsba1"},
            {"ip", "link", "add", kIfB, "type", "veth", "peer", "name", "tslsbb1"},
            {"ip", "addr", "add", std::string(kIpA) + "/24", "brd", "+", "dev", kIfA},
            {"ip", "addr", "add", std::string(kIpB) + "/24", "brd", "+", "dev", kIfB},
            {"ip", "link", "set", kIfA, "up"},
            {"ip", "link", "set", "tslsba1", "up"},
            {"ip", "link", "set", kIfB, "up"},
            {"ip", "link", "set", "tslsbb1", "up"},
        };
        for (const auto& s : steps) {
            // After the first failure the remaining steps are skipped, so sWhy keeps naming the
            // step that went wrong, for example "link add tslsba0".
            if (sReady && !RunCommand(s)) {
                sReady = false;
                sWhy = "interface set-up failed: " + s[1] + " " + s[2] + " " + s[3];
            }
        }
    }
    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
        ASSERT_EQ(sb.open(kGroup, kPort), 0);
    }

    // Returns the changed flag of setNetworkInterfaces. The map holds pointers into mRecords, a
    // member, so the records stay alive after this call until the next set().
    bool set(std::vector<Info> records)
    {
        mRecords = std::move(records);
        SimpleBroadcast::NetworkInterfaceMap map;
        for (auto& r : mRecords)
            map.emplace(r.name, &r);
        return sb.setNetworkInterfaces(&map);
    }

    // A plain sender socket; multicast leaves on fromIp with loop-back on.
    static int sendFrom(const char* fromIp, const std::string& data, const char* to)
    {
        Socket tx;
        if (tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) != 0 || tx.bind(fromIp, 0) != 0 ||
            tx.setMulticastIf(fromIp) != 0 || tx.setMulticastLoop(true) != 0)
            return -1;
        return tx.sendTo(data.data(), int(data.size()), to, kPort);
    }

    static bool sReady;
    static std::string sWhy;
    // Members are destroyed in reverse order, so sb goes first, while its listener and the records
    // still exist. Keep it declared last.
    std::vector<Info> mRecords;
    Recorder rec;
    SimpleBroadcast sb;
};

bool SimpleBroadcastNetns::sReady = false;
std::string SimpleBroadcastNetns::sWhy;

TEST_F(SimpleBroadcastNetns, ArgumentsAndLifecycle)
{
    SimpleBroadcast other;
    EXPECT_EQ(other.open("", kPort), eErrorCodeInvalid);
    EXPECT_EQ(other.open(nullptr, kPort), eErrorCodeInvalid);
    EXPECT_EQ(other.open(kGroup, 0), eErrorCodeInvalid);
    EXPECT_EQ(other.open(std::string(64, '1').c_str(), kPort), eErrorCodeInvalid);
    EXPECT_EQ(sb.open(kGroup, kPort), eErrorCodeBusy);
    EXPECT_STREQ(sb.ip(), kGroup);
    EXPECT_EQ(sb.port(), kPort);
    sb.close();
    EXPECT_EQ(sb.open(kGroup, kPort), 0) << "open, close, open";

    EXPECT_EQ(sb.start(nullptr), eErrorCodeInvalid);
    ASSERT_EQ(sb.start(&rec), 0);
    EXPECT_EQ(sb.start(&rec), eErrorCodeBusy);
    EXPECT_EQ(sb.multicast(kIfA, "x", 1), eErrorCodeNotExist) << "no socket before any interface";
    EXPECT_EQ(sb.sendTo(nullptr, "x", 1, kIpA, kPort), eErrorCodeNotInitialized);
    // A length of 0 returns 0 even with no interface set, while the one-byte send above fails for
    // want of a socket.
    EXPECT_EQ(sb.sendTo(kIfA, "x", 0, kIpA, kPort), 0);
    EXPECT_EQ(sb.broadcast(nullptr, "x", 1), eErrorCodeInvalid);
    sb.stop();
    // stop() returns after "End" has been logged, so the list can be compared without waiting. No
    // "Opened" appears because no interface set was given.
    EXPECT_EQ(rec.log.lines(), (std::vector<std::string>{"Begin", "End"}));

    void* handle = nullptr;
    EXPECT_EQ(sb.openMulticastSocket(kIpA, 0, kGroup, &handle), eErrorCodeInvalid);
    EXPECT_EQ(sb.openMulticastSocket(kIpA, kPort, "1.2.3", &handle), eErrorCodeInvalid);
    EXPECT_EQ(sb.openMulticastSocket(kIpA, kPort, kGroup, nullptr), eErrorCodeInvalid);
    // The caller owns the handle and gives it back through closeMulticastSocket, which also has to
    // take a null one.
    ASSERT_EQ(sb.openMulticastSocket(kIpA, kPort, kGroup, &handle), 0);
    sb.closeMulticastSocket(handle);
    sb.closeMulticastSocket(nullptr);
}

TEST_F(SimpleBroadcastNetns, ChangedFlagFollowsTheSet)
{
    EXPECT_FALSE(set({})) << "empty onto empty";
    EXPECT_TRUE(set({Record(kIfA, kIpA)}));
    // The flag compares with what the thread has taken up, not with the previous call, so the same
    // set counts as changed until a start has built it.
    EXPECT_TRUE(set({Record(kIfA, kIpA)})) << "the first change is not taken up yet";
    ASSERT_EQ(sb.start(&rec), 0);
    ASSERT_TRUE(rec.log.waitFor("Opened"));
    EXPECT_FALSE(set({Record(kIfA, kIpA)})) << "same set: unchanged";
    EXPECT_TRUE(set({Record(kIfA, kIpA, "255.255.0.0")})) << "changed netmask";
    // LineLog counts from the start of the test, so a second "Opened" means a rebuild and the
    // third one below another.
    ASSERT_TRUE(rec.log.waitFor("Opened", 2)) << "rebuilt";
    EXPECT_TRUE(set({})) << "emptied";
    ASSERT_TRUE(rec.log.waitFor("Opened", 3)) << "the group socket alone";
    EXPECT_EQ(sb.multicast(kIfA, "x", 1), eErrorCodeNotExist);
    // A null interface name selects the group socket, which is open even when the interface set is
    // empty.
    EXPECT_EQ(sb.sendTo(nullptr, "x", 1, kIpA, 9), 1) << "the group socket exists";
}

TEST_F(SimpleBroadcastNetns, TenInterfacesGetEightRecordsInNameOrder)
{
    std::vector<Info> ten;
    // None of these names exists as an interface, and all ten records share the one address that
    // does. tslfake0 to tslfake7 fill the eight places; 8 and 9 are left out.
    for (int i = 0; i < 10; ++i)
        ten.push_back(Record(("tslfake" + std::to_string(i)).c_str(), kIpA));
    EXPECT_TRUE(set(ten));
    ASSERT_EQ(sb.start(&rec), 0);
    // The same ten again: the two beyond the pool do not count as new every time.
    ASSERT_TRUE(rec.log.waitFor("Opened"));
    EXPECT_FALSE(set(ten));
    EXPECT_EQ(sb.multicast("tslfake7", "x", 1), 1);
    EXPECT_EQ(sb.multicast("tslfake8", "x", 1), eErrorCodeNotExist);
}

// Without a multicast or default route a join "on any interface" fails (ENODEV); the
// group socket joins on each interface address instead, so the build succeeds.
TEST_F(SimpleBroadcastNetns, BuildsWithoutAnyMulticastRouteAndReceivesEverywhere)
{
    ASSERT_TRUE(set({Record(kIfA, kIpA), Record(kIfB, kIpB)}));
    ASSERT_EQ(sb.start(&rec), 0);
    ASSERT_TRUE(rec.log.waitFor("Opened"));
    EXPECT_EQ(rec.log.count("OpenFailed"), 0u);
    std::string maddr;
    // The kernel's own list of joined groups shows that the join reached the second interface, not
    // just the first.
    test::RunCapture({"ip", "maddr", "show", "dev", kIfB}, &maddr);
    EXPECT_NE(maddr.find(kGroup), std::string::npos) << maddr;

    // Sent to the interface's own address, so this one arrives on the interface socket. The group
    // datagram further down arrives on the group socket.
    ASSERT_GT(sendFrom(kIpB, "unicast-b", kIpB), 0);
    ASSERT_TRUE(rec.log.waitFor("Recv " + std::string(kIfB)));
    EXPECT_EQ(rec.log.matching("Recv")[0],
              "Recv " + std::string(kIfB) + " " + std::to_string(if_nametoindex(kIfB)) + " 9 nul " + kIpB + " unicast-b");

    ASSERT_GT(sendFrom(kIpA, "group-a", kGroup), 0);
    ASSERT_TRUE(rec.log.waitFor("Recv " + std::string(kIfA)));
    EXPECT_EQ(rec.log.matching("Recv " + std::string(kIfA))[0],
              "Recv " + std::string(kIfA) + " " + std::to_string(if_nametoindex(kIfA)) + " 7 nul " + kIpA + " group-a")
        << "the group socket names the interface from the packet information";
}

TEST_F(SimpleBroadcastNetns, LongAndEmptyDatagramsAndSignalsKeepItReceiving)
{
    ASSERT_TRUE(set({Record(kIfA, kIpA)}));
    ASSERT_EQ(sb.start(&rec), 0);
    ASSERT_TRUE(rec.log.waitFor("Opened"));

    ASSERT_EQ(sendFrom(kIpA, std::string(9000, 'L'), kIpA), 9000);
    ASSERT_TRUE(rec.log.waitFor("Recv"));
    const std::string cut = "Recv " + std::string(kIfA) + " " + std::to_string(if_nametoindex(kIfA)) + " 8191 nul ";
    // rfind with position 0 tests for a prefix. The sender and the text that follow in the line
    // are left out of the comparison.
    EXPECT_EQ(rec.log.matching("Recv")[0].rfind(cut, 0), 0u) << "cut to 8,191 bytes and NUL-terminated";

    // Sending an empty datagram succeeds with 0 bytes. The two sockets report it with different
    // codes, which tells which of them received it, and neither may stop receiving afterwards.
    ASSERT_EQ(sendFrom(kIpA, "", kIpA), 0);
    ASSERT_TRUE(rec.log.waitFor("Error -991")) << "empty datagram on an interface socket";
    ASSERT_EQ(sendFrom(kIpA, "", kGroup), 0);
    ASSERT_TRUE(rec.log.waitFor("Error -985")) << "empty datagram on the group socket";

    // Every thread of the process gets a signal that interrupts waits.
    struct sigaction action {};
    // The empty handler keeps SIGUSR1 from ending the process. sa_flags stays 0, so SA_RESTART is
    // off and an interrupted wait returns with EINTR.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    for (int round = 0; round < 5; ++round) {
        // /proc/self/task has one entry per thread, named by its thread id. tgkill reaches exactly
        // that thread, while a signal sent to the process could be taken by any of them.
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.')
                    syscall(SYS_tgkill, getpid(), atoi(e->d_name), SIGUSR1);
            closedir(dir);
        }
        usleep(20000);
    }
    ASSERT_GT(sendFrom(kIpA, "after", kGroup), 0);
    // The cut datagram was the first "Recv" line and the empty ones were logged as errors, so this
    // is the second and the unicast below the third.
    ASSERT_TRUE(rec.log.waitFor("Recv " + std::string(kIfA), 2));
    ASSERT_GT(sendFrom(kIpA, "unicast", kIpA), 0);
    ASSERT_TRUE(rec.log.waitFor("Recv " + std::string(kIfA), 3));
    EXPECT_EQ(rec.log.count("End"), 0u) << "only stop ends the thread";
    sb.stop();
    // The old handler comes back after stop(), when sb's thread has ended.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rec.log.count("End"), 1u);
}

TEST_F(SimpleBroadcastNetns, SendOperationsUseTheInterfaceSocket)
{
    ASSERT_TRUE(set({Record(kIfA, kIpA)}));
    ASSERT_EQ(sb.start(&rec), 0);
    ASSERT_TRUE(rec.log.waitFor("Opened"));
    Socket rx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    // Port 0 makes the kernel choose a free port, which rx.port() then reports to the senders
    // below.
    ASSERT_EQ(rx.bind(kIpA, 0), 0);
    EXPECT_EQ(sb.sendTo(kIfA, "hello", 5, kIpA, rx.port()), 5);
    EXPECT_EQ(sb.sendTo("nothere", "hello", 5, kIpA, rx.port()), eErrorCodeNotExist);
    ASSERT_EQ(rx.isReadyToRead(2000), 0);
    char buf[16];
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    ASSERT_EQ(rx.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port), 5);
    EXPECT_STREQ(ip, kIpA);
    EXPECT_EQ(port, kPort) << "sent from the interface socket's port";
    // Both calls return the number of bytes sent, here 1; whether the datagrams arrive is not
    // checked.
    EXPECT_EQ(sb.broadcast(kIfA, "b", 1), 1);
    EXPECT_EQ(sb.multicast(kIfA, "m", 1), 1);
}

}  // namespace
}  // namespace TSL

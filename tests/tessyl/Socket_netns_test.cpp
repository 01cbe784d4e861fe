// Socket against real interfaces in a private network namespace: interface listing, multicast membership, packet info, device binding.
#include "Socket.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace TSL {
namespace {

// Two veth pairs and a few interfaces whose names the listing must skip. Addresses come
// from 10.77.0.0/16, which exists only inside the namespace.
constexpr const char* kSenderIf = "tslv0";
constexpr const char* kSenderIp = "10.77.1.1";
constexpr const char* kReceiverIf = "tslv1";
constexpr const char* kReceiverIp = "10.77.2.1";
constexpr const char* kSenderMac = "02:ab:cd:ef:01:23";
constexpr const char* kGroup = "239.255.255.250";
// 15 characters, the longest name the system keeps, and the same name with one more.
constexpr const char* kLongestIf = "tslbindtodevice";
constexpr const char* kOneTooLong = "tslbindtodevice2";

// Runs a program with its arguments (never through a shell); true when it exited with 0.
bool Run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// Moves this process into a network namespace of its own: directly when privileged,
// otherwise inside a new user namespace that maps the caller to root.
bool EnterPrivateNetwork(std::string& why)
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + strerror(errno);
        return false;
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = "cannot map the user into the new user namespace";
        return false;
    }
    return true;
}

bool BuildTopology(std::string& why)
{
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", kSenderIf, "type", "veth", "peer", "name", kReceiverIf},
        {"ip", "link", "set", kSenderIf, "address", kSenderMac},
        {"ip", "addr", "add", std::string(kSenderIp) + "/24", "brd", "+", "dev", kSenderIf},
        {"ip", "addr", "add", "10.77.3.1/24", "brd", "+", "dev", kSenderIf},
        {"ip", "addr", "add", std::string(kReceiverIp) + "/24", "brd", "+", "dev", kReceiverIf},
        {"ip", "addr", "add", "10.77.5.1", "peer", "10.77.5.2", "dev", kReceiverIf},
        {"ip", "link", "set", kSenderIf, "up"},
        {"ip", "link", "set", kReceiverIf, "up"},
        // Names the listing skips, each with an address it would otherwise list.
        {"ip", "link", "add", "lomain", "type", "veth", "peer", "name", "ipsec0"},
        {"ip", "link", "add", "pdp_ip0", "type", "veth", "peer", "name", "tslx0"},
        {"ip", "addr", "add", "10.77.8.1/24", "brd", "+", "dev", "lomain"},
        {"ip", "addr", "add", "10.77.9.1/24", "brd", "+", "dev", "ipsec0"},
        {"ip", "addr", "add", "10.77.10.1/24", "brd", "+", "dev", "pdp_ip0"},
        {"ip", "link", "add", kLongestIf, "type", "veth", "peer", "name", "tslpeer"},
    };
    for (const auto& step : steps) {
        if (!Run(step)) {
            why = "setting up interfaces failed at: " + step[1] + " " + step[2] + " " + step[3];
            return false;
        }
    }
    // The multicast path leaves one interface and enters the other on the same host, so
    // the receiving side must accept a source address that is its own.
    for (const char* conf : {"all", kReceiverIf}) {
        const std::string base = std::string("/proc/sys/net/ipv4/conf/") + conf;
        if (!WriteFile(base + "/accept_local", "1") || !WriteFile(base + "/rp_filter", "0")) {
            why = std::string("cannot relax source checks on ") + conf;
            return false;
        }
    }
    return true;
}

class SocketNetns : public ::testing::Test {
protected:
    // Once per process: every suite of this file shares the namespace.
    static void SetUpTestSuite()
    {
        static const bool ready = EnterPrivateNetwork(sWhy) && BuildTopology(sWhy);
        sReady = ready;
    }

    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
    }

    static bool sReady;
    static std::string sWhy;
};

bool SocketNetns::sReady = false;
std::string SocketNetns::sWhy;

using Record = std::tuple<std::string, std::string, std::string, std::string, std::string>;

TEST_F(SocketNetns, ListsUsableIPv4AddressesOnly)
{
    Socket::_NetworkInterfaceInformation list[16];
    const int n = Socket::GetNetworkInterfaceInformation(list, 16);
    ASSERT_GE(n, 0);
    std::vector<Record> got;
    for (int i = 0; i < n; ++i)
        got.emplace_back(list[i].name, list[i].ip, list[i].netmask, list[i].broadcast, list[i].mac);
    std::sort(got.begin(), got.end());
    const std::string receiverMac = got.empty() ? "" : std::get<4>(got.back());
    const std::vector<Record> want = {
        {kSenderIf, kSenderIp, "255.255.255.0", "10.77.1.255", "02:AB:CD:EF:01:23"},
        {kSenderIf, "10.77.3.1", "255.255.255.0", "10.77.3.255", "02:AB:CD:EF:01:23"},
        {kReceiverIf, kReceiverIp, "255.255.255.0", "10.77.2.255", receiverMac},
        {kReceiverIf, "10.77.5.1", "255.255.255.255", "10.77.5.2", receiverMac},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(receiverMac.size(), 17u) << "upper-case colon-separated MAC expected";
}

TEST_F(SocketNetns, ListingStopsAtMax)
{
    Socket::_NetworkInterfaceInformation list[2];
    memset(list, 0x5A, sizeof(list));
    EXPECT_EQ(Socket::GetNetworkInterfaceInformation(list, 1), 1);
    EXPECT_EQ(static_cast<unsigned char>(list[1].name[0]), 0x5A) << "wrote a second record";
}

// One datagram from the sender interface to the group, and where (if anywhere) it lands.
struct MulticastCase {
    const char* name;
    const char* joinOn;    // interface address of the membership
    bool loop;             // the sender's own copy
    bool dropFirst;        // leave the group again before the datagram is sent
    const char* arrivesOn; // interface name, or null for nothing
};

class SocketNetnsMulticast : public SocketNetns, public ::testing::WithParamInterface<MulticastCase> {};

TEST_P(SocketNetnsMulticast, MembershipDecidesDelivery)
{
    const MulticastCase& c = GetParam();
    Socket rx, tx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(rx.setReuseAddrFlag(true), 0);
    ASSERT_EQ(rx.bind(nullptr, 0), 0);
    ASSERT_EQ(rx.setPacketInfoFlag(true), 0);
    ASSERT_EQ(rx.addMembership(kGroup, c.joinOn), 0);
    if (c.dropFirst) {
        ASSERT_EQ(rx.dropMembership(kGroup, c.joinOn), 0);
    }
    ASSERT_EQ(tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(tx.bind(kSenderIp, 0), 0);
    ASSERT_EQ(tx.setMulticastIf(kSenderIp), 0);
    ASSERT_EQ(tx.setMulticastLoop(c.loop), 0);
    ASSERT_EQ(tx.setMulticastTtl(1), 0);
    ASSERT_EQ(tx.sendTo("M-SEARCH", 8, kGroup, rx.port()), 8);

    const int ready = rx.isReadyToRead(c.arrivesOn ? 2000 : 300);
    if (!c.arrivesOn) {
        EXPECT_EQ(ready, eErrorCodeTimeout);
        return;
    }
    ASSERT_EQ(ready, 0);
    char buf[16] = {};
    char ifName[IF_NAMESIZE] = {};
    unsigned int ifIndex = 0;
    Socket::SocketAddr from{};
    unsigned int fromLen = sizeof(from);
    ASSERT_EQ(rx.recvMsg(buf, sizeof(buf), ifIndex, ifName, from, fromLen), 8);
    EXPECT_EQ(ifIndex, if_nametoindex(c.arrivesOn));
    EXPECT_STREQ(ifName, c.arrivesOn);
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    ASSERT_EQ(Socket::GetIpAndPort(from, ip, sizeof(ip), port), 0);
    EXPECT_STREQ(ip, kSenderIp);
    EXPECT_EQ(port, tx.port());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketNetnsMulticast,
    ::testing::Values(MulticastCase{"JoinedOnReceivingInterface", kReceiverIp, false, false, kReceiverIf},
                      MulticastCase{"JoinedOnOtherInterfaceOnly", "10.77.8.1", false, false, nullptr},
                      MulticastCase{"DroppedMembership", kReceiverIp, false, true, nullptr},
                      MulticastCase{"LoopCopyOnSendingInterface", kSenderIp, true, false, kSenderIf},
                      MulticastCase{"NoLoopCopyWhenLoopOff", kSenderIp, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketNetns, BindToDeviceTakesLongestNameAndRefusesOneMore)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(s.bindToDevice(kLongestIf), 0);
    // Cut to 15 characters the longer name would be the interface above: refused instead.
    EXPECT_EQ(s.bindToDevice(kOneTooLong), eErrorCodeInvalid);
    char bound[IF_NAMESIZE] = {};
    int len = sizeof(bound);
    ASSERT_EQ(s.getSocketOptions(SO_BINDTODEVICE, bound, &len), 0);
    EXPECT_STREQ(bound, kLongestIf);
    EXPECT_EQ(s.bindToDevice("tslnothere"), eErrorCodeFault);
}

TEST_F(SocketNetns, BoundDeviceLimitsWhatArrives)
{
    Socket rx, tx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(rx.bind(nullptr, 0), 0);
    ASSERT_EQ(rx.bindToDevice(kReceiverIf), 0);
    ASSERT_EQ(tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    // Local traffic to 127.0.0.1 comes in on lo, not on the bound interface.
    ASSERT_EQ(tx.sendTo("one", 3, "127.0.0.1", rx.port()), 3);
    EXPECT_EQ(rx.isReadyToRead(300), eErrorCodeTimeout);
    ASSERT_EQ(rx.bindToDevice(""), 0);
    ASSERT_EQ(tx.sendTo("two", 3, "127.0.0.1", rx.port()), 3);
    ASSERT_EQ(rx.isReadyToRead(2000), 0);
    char buf[4] = {};
    Socket::SocketAddr from{};
    unsigned int fromLen = sizeof(from);
    EXPECT_EQ(rx.recvFrom(buf, sizeof(buf), from, fromLen), 3);
    EXPECT_EQ(std::string(buf, 3), "two");
}

TEST_F(SocketNetns, IfNameFindsIndexOfNamedInterface)
{
    Socket s;
    s.setIfName(kReceiverIf);
    EXPECT_EQ(s.getIfIndex(), if_nametoindex(kReceiverIf));
    EXPECT_NE(s.getIfIndex(), 0u);
}

}  // namespace
}  // namespace TSL

// Socket::GetNetworkInterfaceInformation in a private namespace: several addresses of one interface in the system's order, and a link set down stays listed.
#include "Socket.h"

#include "NetnsPair.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace TSL {
namespace {

using test::RunCommand;
using test::RunCapture;

// Checks the socket interface listing against real veth links made with the ip tool inside a
// private network namespace. The links are built once for the whole suite and shared by its tests,
// and when that set-up fails each test skips itself and gives the recorded reason. One test takes
// its expected order from ip's own output, the other changes the shared links as it runs.
constexpr const char* kMultiIf = "tslmulti0";
constexpr const char* kDownIf = "tsldown0";

class SocketInterfaceListNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The && matters: build() adds links only once the private namespace has been entered, so
        // a failed entry leaves the host's interfaces untouched.
        sReady = test::EnterPrivateNetwork(sWhy) && build();
    }
    static bool build()
    {
        // Added out of numeric order, so a sorted listing would not match the system's.
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", kMultiIf, "type", "veth", "peer", "name", "tslmulti1"},
            {"ip", "addr", "add", "10.78.9.1/24", "brd", "+", "dev", kMultiIf},
            {"ip", "addr", "add", "10.78.2.1/24", "brd", "+", "dev", kMultiIf},
            {"ip", "addr", "add", "10.78.5.1/16", "brd", "+", "dev", kMultiIf},
            {"ip", "link", "set", kMultiIf, "up"},
            {"ip", "link", "add", kDownIf, "type", "veth", "peer", "name", "tsldown1"},
            {"ip", "addr", "add", "10.79.1.1/24", "brd", "+", "dev", kDownIf},
            {"ip", "link", "set", kDownIf, "up"},
            {"ip", "link", "set", kDownIf, "down"},
        };
        // Stops at the first failure, since later steps need the earlier links. Each step has at
        // least four words, so s[3] exists; a failed first step reports "link add tslmulti0".
        for (const auto& s : steps) {
            if (!RunCommand(s)) {
                sWhy = "interface set-up failed: " + s[1] + " " + s[2] + " " + s[3];
                return false;
            }
        }
        return true;
    }
    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
    }

    // The IPv4 addresses of name as the listing gives them, in its order.
    static std::vector<std::string> listed(const char* name)
    {
        Socket::_NetworkInterfaceInformation list[16];
        const int n = Socket::GetNetworkInterfaceInformation(list, 16);
        std::vector<std::string> ips;
        for (int i = 0; i < n; ++i)
            if (std::string(list[i].name) == name)
                ips.push_back(list[i].ip);
        return ips;
    }

    static bool sReady;
    static std::string sWhy;
};

bool SocketInterfaceListNetns::sReady = false;
std::string SocketInterfaceListNetns::sWhy;

TEST_F(SocketInterfaceListNetns, AddressesOfOneInterfaceComeInTheSystemsOrder)
{
    std::string out;
    ASSERT_EQ(RunCapture({"ip", "-4", "-o", "addr", "show", "dev", kMultiIf}, &out), 0);
    std::vector<std::string> want;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            if (w == "inet" && words >> w)
                want.push_back(w.substr(0, w.find('/')));
    }
    // Pinning the count keeps two empty lists from comparing equal.
    ASSERT_EQ(want.size(), 3u) << out;
    EXPECT_EQ(listed(kMultiIf), want);
}

TEST_F(SocketInterfaceListNetns, LinkSetDownStaysListedWhileItKeepsItsAddress)
{
    EXPECT_EQ(listed(kDownIf), std::vector<std::string>{"10.79.1.1"});
    // The link stays down throughout, so the address is all that changes between the two checks.
    ASSERT_TRUE(RunCommand({"ip", "addr", "flush", "dev", kDownIf}));
    EXPECT_TRUE(listed(kDownIf).empty()) << "gone once the address goes";
}

}  // namespace
}  // namespace TSL

// The receiver finder on a stepped clock with scripted interfaces and a recording transport: the M-SEARCH bytes and switches, the watcher's schedule, the alive check and expiry (also across the tick's wrap), notifications.
#include "DeviceFinderBroadcast.h"

#include "FinderFixtures.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TSL {
namespace {

using test::Answer;
using test::ReceiverHeaders;
using test::With;

// Drives a receiver finder by hand: a stepped clock supplies the time, fake interfaces feed its
// scans, and a log keeps what it hands to the transport. A test sets interfaces, opens and starts
// the finder through startWith, steps the clock so the watcher runs, and then compares the log.
// Answers are injected through receive, and the listener's Added and Removed operations show what
// the finder made of them. Because time moves only by steps, the limits of 12 s, 20 s and 1,800 s
// are checked to the second.
constexpr const char* kWlan = "wlan0";
constexpr const char* kWlanMac = "02:11:22:33:44:55";
constexpr const char* kWlanIp = "192.168.1.20";

// Builds the complete expected datagram, which the tests compare as one string, so header order,
// the CRLF line ends and the closing empty line all count.
std::string Request(const std::string& target, const std::string& userAgent, const std::string& ifLine)
{
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + target +
           "\r\nUSER-AGENT: " + userAgent + "\r\nIF: " + ifLine + "\r\n\r\n";
}

const std::string kDefaultRequest = Request("urn:Kestrafin:service:Tessyl:2.0",
                                            "Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*",
                                            "wlan0:02:11:22:33:44:55:192.168.1.20");

// Counts the watcher's scans.
class CountingFinder final : public test::TestFinder {
public:
    using TestFinder::TestFinder;
    int scans() const { return mScans.load(); }

protected:
    int scanNetworkInterfaces(Socket::_NetworkInterfaceInformation* list, int max) override
    {
        // Counts before delegating, so a scan is included whatever the fixture's scan returns.
        ++mScans;
        return TestFinder::scanNetworkInterfaces(list, max);
    }

private:
    std::atomic<int> mScans{0};
};

class Finder : public ::testing::Test {
protected:
    // The start tick is a parameter so that a derived fixture can place the clock just before the
    // 32-bit wrap.
    explicit Finder(uint32_t start = 100000) : clock(start) {}

    // Identity and switches are written before open and start, so the finder comes up with them
    // already in place. A failed ASSERT here leaves only this helper; the test body carries on.
    void startWith(const test::Identity& id = {}, bool multicastOnly = false, bool broadcastOnly = false)
    {
        test::WriteIdentity(id);
        test::WriteSwitches(multicastOnly, broadcastOnly);
        ASSERT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), 0);
        ASSERT_EQ(finder.start(), 0);
        EXPECT_EQ(finder.start(), 0) << "a second start does nothing";
    }

    // Closes the finder while the clock, log and listener it points to are still alive.
    void TearDown() override { finder.close(); }

    // The answer arrives through the transport's listener operation, as a datagram would.
    void receive(const std::string& bytes)
    {
        finder.onSimpleBroadcastRecv(nullptr, bytes.data(), int(bytes.size()), 3, kWlan, nullptr, 0);
    }

    // Counts multicast copies only. With both switches off a search also sends a broadcast copy,
    // so on a single interface this yields one per search, not two.
    size_t searches() const { return log.count("multicast"); }

    // Advances in separate one-second steps because the watcher acts per step: steps(28) gives it
    // 28 passes, while a single long step would not show when something happened.
    void steps(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(clock.step(1000)) << "pass " << i;
    }

    test::StepClock clock;
    test::SendLog log;
    test::RecordingFinderListener listener;
    // Declared last because it takes the addresses of the clock and log: it is built after them
    // and destroyed before them.
    CountingFinder finder{&clock, &log};
};

TEST_F(Finder, FirstScanSearchesEveryInterfaceInNameOrder)
{
    // Given in reverse name order, so the eth0-first result below proves sorting and not mere
    // pass-through.
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp), test::Interface("eth0", "02:00:00:00:00:01", "10.1.2.3")});
    startWith();
    EXPECT_TRUE(log.all().empty()) << "nothing before the first scan";
    ASSERT_TRUE(clock.step(1000));
    const auto sends = log.all();
    // One interface hand-over plus two copies for each of two interfaces makes 1 + 2 * 2 = 5. This
    // must be an ASSERT, since the indexing below relies on the size.
    ASSERT_EQ(sends.size(), 5u);
    EXPECT_EQ(sends[0].kind, "interfaces");
    EXPECT_EQ(sends[0].data, "eth0,wlan0");
    const std::string ethRequest = Request("urn:Kestrafin:service:Tessyl:2.0",
                                           "Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*",
                                           "eth0:02:00:00:00:00:01:10.1.2.3");
    const std::vector<std::tuple<std::string, std::string, std::string>> want = {
        {"broadcast", "eth0", ethRequest},
        {"multicast", "eth0", ethRequest},
        {"broadcast", kWlan, kDefaultRequest},
        {"multicast", kWlan, kDefaultRequest},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        // The offset of one skips the "interfaces" entry at the front of the log.
        EXPECT_EQ(sends[i + 1].kind, std::get<0>(want[i])) << i;
        EXPECT_EQ(sends[i + 1].ifName, std::get<1>(want[i])) << i;
        EXPECT_EQ(sends[i + 1].data, std::get<2>(want[i])) << i;
    }
    steps(3);
    EXPECT_EQ(log.all().size(), 5u) << "unchanged interfaces: no new search";
}

struct SwitchCase {
    const char* name;
    bool multicastOnly;
    bool broadcastOnly;
    std::vector<std::string> kinds;
};

// Finder already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FinderSwitches : public Finder, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(FinderSwitches, DecideTheCopies)
{
    const SwitchCase& c = GetParam();
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith({}, c.multicastOnly, c.broadcastOnly);
    ASSERT_TRUE(clock.step(1000));
    std::vector<std::string> kinds;
    for (const auto& s : log.all())
        if (s.kind != "interfaces")
            kinds.push_back(s.kind);
    // Compares order as well as content: where both copies are sent, broadcast goes first. Setting
    // both switches gives the same result as setting neither.
    EXPECT_EQ(kinds, c.kinds);
}

// The lambda turns the row's name into the test suffix, so names must be unique and contain no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, FinderSwitches,
    ::testing::Values(SwitchCase{"Neither", false, false, {"broadcast", "multicast"}},
                      SwitchCase{"MulticastOnly", true, false, {"multicast"}},
                      SwitchCase{"BroadcastOnly", false, true, {"broadcast"}},
                      SwitchCase{"Both", true, true, {"broadcast", "multicast"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
    const char* name;
    test::Identity id;
    std::string target;
    std::string userAgent;
};

class FinderIdentity : public Finder, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(FinderIdentity, ShapesTheRequest)
{
    const IdentityCase& c = GetParam();
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith(c.id);
    ASSERT_TRUE(clock.step(1000));
    ASSERT_GE(searches(), 1u);
    // The last log entry is the multicast copy of the search, as both switches are off here.
    EXPECT_EQ(log.all().back().data, Request(c.target, c.userAgent, "wlan0:02:11:22:33:44:55:192.168.1.20"));
}

// Sets just three fields; the others keep the defaults of test::Identity, which is why the version
// numbers are the same in the rows below.
test::Identity Id(const char* name, int type, const char* vendor)
{
    test::Identity id;
    id.name = name;
    id.type = type;
    id.vendor = vendor;
    return id;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinderIdentity,
    ::testing::Values(
        IdentityCase{"BlankInNameOnlyInUserAgent", Id("My App", 3, "Kestrafin"), "urn:Kestrafin:service:Tessyl:2.0",
                     "Tessyl_ButtonClient My_App/1.0.0.64 Tessyl/2.9.0.0 MODEL/*"},
        IdentityCase{"OwnVendor", Id("VupClient", 3, "Acme"), "urn:Acme:service:Tessyl:2.0",
                     "Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*"},
        IdentityCase{"TypeWithoutName", Id("VupClient", 5, "Kestrafin"), "urn:Kestrafin:service:Tessyl:2.0",
                     "UNKNOWN VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*"},
        IdentityCase{"Receiver", Id("VupClient", 1, "Kestrafin"), "urn:Kestrafin:service:Tessyl:2.0",
                     "Tessyl_WPS VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*"}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer arrives at age 0. Twelve steps bring no search, the 13th brings the second, and three
// more bring the total to five at 16 s. Both limits are strict: an age equal to the limit does not
// yet trigger anything.
TEST_F(Finder, SilentReceiverIsAskedAgainThenExpiresAtItsLifetime)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    ASSERT_TRUE(clock.step(1000));
    ASSERT_EQ(searches(), 1u);
    receive(Answer());
    ASSERT_EQ(listener.ops(), std::vector<std::string>{"Added"});

    steps(12);
    EXPECT_EQ(searches(), 1u) << "12 s is not yet more than 12 s";
    steps(1);
    EXPECT_EQ(searches(), 2u) << "asked again after 12 s";
    steps(3);
    EXPECT_EQ(searches(), 5u) << "then every second";

    // 1,800 s after the answer: still there; one second later: gone.
    ASSERT_TRUE(clock.step(1800000 - 16000));
    EXPECT_EQ(listener.count("Removed"), 0u);
    steps(1);
    ASSERT_EQ(listener.count("Removed"), 1u);
    const auto removed = listener.reports().back().record;
    EXPECT_EQ(removed.attributes.size(), 5u) << "expiry reports the table's five attributes";
    EXPECT_EQ(removed.attributes.at("mac"), "02:11:22:33:44:55");
}

// Runs 40 s with a lifetime of 20 s, so the receiver would expire midway if a repeated answer did
// not renew its age. The single "Added" also shows that identical answers cause no further
// reports.
TEST_F(Finder, AnsweringReceiverStays)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    ASSERT_TRUE(clock.step(1000));
    receive(Answer(With(ReceiverHeaders(), "CACHE-CONTROL", "max-age=20")));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(clock.step(1000));
        receive(Answer(With(ReceiverHeaders(), "CACHE-CONTROL", "max-age=20")));
    }
    EXPECT_EQ(listener.ops(), std::vector<std::string>{"Added"});
}

TEST_F(Finder, DatagramsAfterStopAreDiscarded)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    finder.stop();
    receive(Answer());
    EXPECT_TRUE(listener.ops().empty());
}

class FinderNearWrap : public Finder {
protected:
    // Starts 3,000 ms below the largest tick. The first step leaves 2,000 ms, the answer is
    // received there, and the third step after it wraps the tick to 999, well before the 12 s and
    // 20 s limits.
    FinderNearWrap() : Finder(0xFFFFFFFFu - 3000) {}
};

// Ages are unsigned differences: the 32-bit tick wrapping 49.7 days after start changes
// nothing.
TEST_F(FinderNearWrap, SearchAgainAndExpiryWorkAcrossTheWrap)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    ASSERT_TRUE(clock.step(1000));
    ASSERT_EQ(searches(), 1u);
    receive(Answer(With(ReceiverHeaders(), "CACHE-CONTROL", "max-age=20")));
    steps(12);
    EXPECT_EQ(searches(), 1u);
    steps(1);
    EXPECT_EQ(searches(), 2u) << "asked again across the wrap";
    // 12 + 1 + 7 = 20 s, exactly the max-age, so the receiver is still held; the next step makes
    // it 21 s.
    steps(7);
    EXPECT_EQ(listener.count("Removed"), 0u);
    steps(1);
    EXPECT_EQ(listener.count("Removed"), 1u) << "expired across the wrap";
}

// The first 28 scans come one per step; the 29th comes at step 36, eight seconds after the 28th.
// The test then removes the interface to show the return to the fast schedule.
TEST_F(Finder, WatcherScansEverySecondThenEveryEighth)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    steps(28);
    EXPECT_EQ(finder.scans(), 28);
    steps(7);
    EXPECT_EQ(finder.scans(), 28);
    steps(1);
    EXPECT_EQ(finder.scans(), 29) << "every 8 s once settled";

    // Unplugged: the next scan removes it, the transport learns it, the receivers go.
    receive(Answer());
    ASSERT_EQ(listener.count("Added"), 1u);
    finder.setInterfaces({});
    // Eight steps are enough to reach the next slow scan, due at step 44. The receiver is then
    // only 8 s old, so its removal a step later comes from the lost interface and not from its
    // age.
    steps(8);
    EXPECT_EQ(log.all().back().kind, "interfaces");
    EXPECT_EQ(log.all().back().data, "");
    steps(1);
    EXPECT_EQ(listener.count("Removed"), 1u);
    const int before = finder.scans();
    steps(3);
    EXPECT_EQ(finder.scans(), before + 3) << "every second while none exists";
}

TEST_F(Finder, TransportErrorMakesWatcherScanEverySecond)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    // Goes past the 28 fast scans. Without the error the next scan would come at step 36, so the
    // three steps that follow would add none.
    steps(30);
    const int settled = finder.scans();
    finder.onSimpleBroadcastError(nullptr, eErrorCodeFault);
    steps(3);
    EXPECT_EQ(finder.scans(), settled + 3);
}

// The system lists one record per address; the finder keeps the first one, so the second
// address never makes the interface look changed.
TEST_F(Finder, SecondAddressOfAnInterfaceCausesNoRebuild)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp), test::Interface(kWlan, kWlanMac, "10.9.9.9")});
    startWith();
    steps(5);
    EXPECT_EQ(log.count("interfaces"), 1u);
    EXPECT_EQ(searches(), 1u);
    EXPECT_EQ(log.all().back().data, kDefaultRequest);
}

TEST_F(Finder, AddressChangeHandsTheSetOverAndSearches)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    steps(1);
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, "192.168.1.21")});
    steps(1);
    EXPECT_EQ(log.count("interfaces"), 2u);
    EXPECT_EQ(searches(), 2u);
    // Looks for the whole IF line with its CRLF, so a search still carrying the old address fails.
    EXPECT_NE(log.all().back().data.find("IF: wlan0:02:11:22:33:44:55:192.168.1.21\r\n"), std::string::npos);
}

TEST_F(Finder, RefreshSearchesAndRestartStartsAfresh)
{
    finder.setInterfaces({test::Interface(kWlan, kWlanMac, kWlanIp)});
    startWith();
    steps(1);
    receive(Answer());
    CentralStore* store = CentralStore::SharedInstance();
    ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryRefresh, true), 0);
    // No clock step lies between the notification and this check, so the search must be sent
    // within notify itself.
    EXPECT_EQ(searches(), 2u) << "one immediate search";

    ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryRestart, true), 0);
    // The restart reports the known receiver as removed at once, without waiting for a scan.
    EXPECT_EQ(listener.ops(), (std::vector<std::string>{"Added", "Removed"}));
    steps(1);
    EXPECT_EQ(searches(), 3u) << "the restarted finder searches at its first scan";

    ASSERT_EQ(store->notify(CentralStore::kNotificationNameNetworkIsNotAvailable, true), 0);
    // The restart emptied the table, so an accepted answer would be reported as a second "Added";
    // the count staying at 1 shows the drop.
    receive(Answer());
    EXPECT_EQ(listener.count("Added"), 1u) << "stopped: datagrams are dropped";
}

}  // namespace
}  // namespace TSL

// The receiver finder end to end: the finder in this process's own namespace, a scripted receiver on plain sockets in a peer namespace across a veth pair, the wire checked with ss, ip maddr and tshark.
#include "DeviceFinderBroadcast.h"

#include "FinderFixtures.h"
#include "NetnsPair.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Headers;
using test::Message;
using test::ReceiverHeaders;
using test::RunCapture;
using test::RunCommand;
using test::With;
using test::Without;

// Exchanges real datagrams between the finder and a scripted receiver, with scan time supplied by
// a stepped clock. A test scripts the replies, steps the clock to make the finder scan, and waits
// on the receiver's record of searches or on the listener's reports. The receiver answers from its
// own thread, with its replies and its record shared under one lock. The namespaces and the link
// are made once for the suite, while the receiver, clock and finder are new for each test, so a
// test that changes the interface's addresses must restore them.
constexpr const char* kUnitIf = "tslfa0";
constexpr const char* kUnitIp = "10.82.0.1";
constexpr const char* kUnitMac = "02:AA:00:00:00:01";
constexpr const char* kPeerIf = "tslfb0";
constexpr const char* kPeerIp = "10.82.0.2";
constexpr const char* kBroadcastIp = "10.82.0.255";
constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kPort = 1900;

// Compared byte for byte with what arrives, so it must change together with the interface name,
// the address and the MAC that build() sets. The MAC is expected in upper case although it is set
// in lower case.
const std::string kSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: urn:Kestrafin:service:Tessyl:2.0\r\nUSER-AGENT: Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 "
    "MODEL/*\r\nIF: tslfa0:02:AA:00:00:00:01:10.82.0.1\r\n\r\n";

// A receiver on plain sockets in the peer namespace: one socket on the broadcast address
// and one on the group, so it knows how each search came; it answers searches that come by
// multicast with the datagrams the test scripted.
class ScriptedReceiver {
public:
    // The sender is kept as "ip:port", which lets tests check the source port as well as the
    // address.
    struct Got {
        std::string kind;  // "broadcast" or "multicast"
        std::string from;
        std::string data;
    };

    bool open(const test::PeerNamespace& peer)
    {
        bool ok = false;
        // A socket stays in the network namespace it was created in. Once opened here, the sockets
        // can be used from the thread below and from the test's own threads.
        peer.runInside([&] {
            // Binding to the broadcast and group addresses, not to the host's own, makes each
            // socket receive only datagrams sent to that address. The sender names its multicast
            // interface because no route would choose one. The chain stops at the first step that
            // fails.
            ok = bindTo(mBroadcast, kBroadcastIp) && bindTo(mMulticast, kGroup) &&
                 mMulticast.addMembership(kGroup, kPeerIp) == 0 && mSender.open(Socket::kAddressFamilyIPv4,
                                                                                Socket::kSocketTypeDatagram) == 0 &&
                 mSender.bind(kPeerIp, 0) == 0 && mSender.setMulticastIf(kPeerIp) == 0 &&
                 mSender.setMulticastTtl(1) == 0;
        });
        if (!ok)
            return false;
        // Set before the thread starts, or run() could find it false and end at once.
        mRunning = true;
        mThread = std::thread([this] { run(); });
        return true;
    }

    // The thread sees the cleared flag after at most one 50 ms poll and is joined before the
    // sockets it reads are destroyed. After a failed open there is no thread to join.
    ~ScriptedReceiver()
    {
        mRunning = false;
        if (mThread.joinable())
            mThread.join();
    }

    // Replaces the whole script, and an empty list makes the receiver silent. A search already
    // being answered keeps the replies it copied.
    void answerWith(std::vector<std::string> replies)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReplies = std::move(replies);
    }

    int send(const std::string& data, const char* ip)
    {
        return mSender.sendTo(data.data(), int(data.size()), ip, kPort);
    }

    // Returns a copy, since the thread may append to the record while the caller reads.
    std::vector<Got> got()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mGot;
    }

    // Counts from the receiver's start, not from this call, so tests take searches() beforehand
    // and wait for that number plus the new ones. The limit is real time, not the stepped clock's.
    bool waitForSearches(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, test::kWaitLimit, [&] { return searchesLocked() >= n; });
    }

    size_t searches()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return searchesLocked();
    }

private:
    // The reuse flag has to be set before bind to have an effect on it.
    static bool bindTo(Socket& s, const char* ip)
    {
        return s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 && s.setReuseAddrFlag(true) == 0 &&
               s.bind(ip, kPort) == 0;
    }

    // The caller must hold mLock. The finder sends each search twice, by broadcast and by
    // multicast, so counting one kind counts each search once.
    size_t searchesLocked() const
    {
        return size_t(std::count_if(mGot.begin(), mGot.end(), [](const Got& g) { return g.kind == "multicast"; }));
    }

    void run()
    {
        while (mRunning) {
            pollfd fds[2] = {{mBroadcast.readFd(), POLLIN, 0}, {mMulticast.readFd(), POLLIN, 0}};
            // A timeout or an error leads back to the test of mRunning, which is how the thread
            // notices that it should stop.
            if (::poll(fds, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                Socket& s = i == 0 ? mBroadcast : mMulticast;
                char buf[9000];
                char ip[Socket::kIPv4TextSize] = {};
                unsigned short port = 0;
                const int n = s.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port);
                // Only errors are skipped; an empty datagram gives 0 and is recorded.
                if (n < 0)
                    continue;
                // The script is copied under the lock and sent after its release, so a test
                // reading the record does not wait for the sends.
                std::vector<std::string> replies;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    mGot.push_back({i == 0 ? "broadcast" : "multicast", std::string(ip) + ":" + std::to_string(port),
                                    std::string(buf, size_t(n))});
                    // Only the multicast copy is answered, otherwise each search would bring every
                    // reply twice.
                    if (i == 1)
                        replies = mReplies;
                    mChanged.notify_all();
                }
                // Replies go to the address and port the search came from, as unicast from the
                // sender's own port.
                for (const auto& r : replies)
                    mSender.sendTo(r.data(), int(r.size()), ip, port);
            }
        }
    }

    Socket mBroadcast, mMulticast, mSender;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Got> mGot;
    std::vector<std::string> mReplies;
};

class FinderNetns : public ::testing::Test {
protected:
    // The steps depend on each other in this order, and the first to fail leaves its reason in
    // sWhy, which each test then shows as its reason for skipping.
    static void SetUpTestSuite()
    {
        // Before anything starts the store: its thread starts the finder and must live here.
        sReady = test::EnterPrivateNetwork(sWhy) && sPeer.create(sWhy) && build();
    }

    // The fixed MAC is what allows the expected search text to be a constant.
    static bool build()
    {
        // No default route and no multicast route: a network whose access point gives no gateway.
        return test::LinkToPeer({kUnitIf, kUnitIp, kPeerIf, kPeerIp}, sPeer, sWhy,
                                {{"ip", "link", "set", kUnitIf, "address", "02:aa:00:00:00:01"}});
    }

    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
        ASSERT_TRUE(receiver.open(sPeer));
        test::WriteIdentity({});
        test::WriteSwitches(false, false);
    }

    // gtest calls this even after SetUp has skipped or failed, so the finder may never have been
    // opened. Closing here ends its work before the fixture's members are destroyed.
    void TearDown() override { finder.close(); }

    // Opened with automatic start; the first step of the clock makes the first scan.
    void startAndFind()
    {
        // Replies to the first search must be scripted before this call, because the receiver
        // answers as soon as that search arrives.
        ASSERT_EQ(finder.open(&listener, kPort, 0, true), 0);
        ASSERT_TRUE(clock.step(1000));
        ASSERT_TRUE(receiver.waitForSearches(1)) << "no M-SEARCH after the first scan";
    }

    // Each step is one second on the finder's clock, so n steps are n seconds of its time,
    // whatever the real time taken.
    void steps(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(clock.step(1000));
    }

    static bool sReady;
    static std::string sWhy;
    static test::PeerNamespace sPeer;

    ScriptedReceiver receiver;
    test::StepClock clock;
    test::RecordingFinderListener listener;
    // Holds the clock's address, so it comes after the clock and is destroyed before it.
    test::TestFinder finder{&clock};
};

bool FinderNetns::sReady = false;
std::string FinderNetns::sWhy;
test::PeerNamespace FinderNetns::sPeer;

// Describes a receiver at the peer's end of the link. Different MACs make different receivers, so
// one script can play several.
Headers PeerHeaders(const std::string& mac = "02:11:22:33:44:55")
{
    return With(ReceiverHeaders(mac, kPeerIp), "IF", std::string(kPeerIf) + ":02:BB:00:00:00:02:" + kPeerIp);
}

TEST_F(FinderNetns, FindsReceiverAcrossTheVeth)
{
    receiver.answerWith({Answer(PeerHeaders())});
    startAndFind();
    ASSERT_TRUE(listener.waitFor("Added"));

    const auto got = receiver.got();
    // Both copies must be there before they are indexed. The wait in startAndFind() counts the
    // multicast copy, which is sent second.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].kind, "broadcast") << "broadcast first, then multicast";
    EXPECT_EQ(got[1].kind, "multicast");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[size_t(i)].from, std::string(kUnitIp) + ":1900");
        EXPECT_EQ(got[size_t(i)].data, kSearch);
    }
    const _TSLDevice r = listener.reports()[0].record;
    EXPECT_EQ(r.id, "rx01");
    EXPECT_EQ(r.ip, kPeerIp);
    EXPECT_EQ(r.port, 42302);
    EXPECT_EQ(r.attributes.at("ifName"), kPeerIf);
    EXPECT_EQ(r.attributes.at("mac"), "02:11:22:33:44:55");
    EXPECT_EQ(r.attributes.at("wifiSSID"), "office");

    std::string sockets, joins;
    RunCapture({"ss", "-uln"}, &sockets);
    RunCapture({"ip", "maddr", "show", "dev", kUnitIf}, &joins);
    // Two sockets are expected on port 1900, one bound to the interface's address and one to the
    // wildcard address.
    EXPECT_NE(sockets.find(std::string(kUnitIp) + ":1900"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find("0.0.0.0:1900"), std::string::npos) << sockets;
    EXPECT_NE(joins.find(kGroup), std::string::npos) << "joined without any multicast route\n" << joins;
}

TEST_F(FinderNetns, ScriptedRepliesAndNotifies)
{
    const std::string big = Answer(PeerHeaders("02:11:22:33:44:99")) + std::string(9000, 'z');
    // Three of the six are accepted: the MACs ending in 55, 99 and 03. The 404 answer, the one
    // without a lifetime and the empty datagram add nothing. The IF value of seven pieces still
    // adds its receiver, with an empty interface name.
    receiver.answerWith({
        Answer(PeerHeaders()),
        Message("HTTP/1.1 404 Missing", PeerHeaders("02:11:22:33:44:01")),
        Answer(Without(PeerHeaders("02:11:22:33:44:02"), "CACHE-CONTROL")),
        std::string(),
        big,
        Answer(With(PeerHeaders("02:11:22:33:44:03"), "IF", "a:b:c:d:e:f:g")),
    });
    startAndFind();
    ASSERT_TRUE(listener.waitFor("Added", 3));
    // Keyed by MAC, so the comparison does not depend on the order in which the reports came.
    std::map<std::string, std::string> added;
    for (const auto& r : listener.reports())
        added[r.record.attributes.at("mac")] = r.record.attributes.at("ifName");
    const std::map<std::string, std::string> want = {
        {"02:11:22:33:44:55", kPeerIf}, {"02:11:22:33:44:99", kPeerIf}, {"02:11:22:33:44:03", ""}};
    EXPECT_EQ(added, want) << "the 9,000-byte answer is read from its first 8,191 bytes";

    // Announcements by multicast; a lifetime of 0 removes a known receiver.
    const Headers notify = With(Without(PeerHeaders("02:11:22:33:44:77"), "ST"), "NT", "urn:Kestrafin:service:Tessyl:2.0");
    ASSERT_GT(receiver.send(Message("NOTIFY * HTTP/1.1", notify), kGroup), 0);
    ASSERT_TRUE(listener.waitFor("Added", 4));
    ASSERT_GT(receiver.send(Message("NOTIFY * HTTP/1.1", With(notify, "CACHE-CONTROL", "max-age=0")), kGroup), 0);
    ASSERT_TRUE(listener.waitFor("Removed"));
    EXPECT_EQ(listener.reports().back().record.attributes.at("mac"), "02:11:22:33:44:77");
    // An empty datagram is sent to the finder's own address and then to the group, reaching it by
    // both ways. sendTo returns 0 for these, hence the equality where the other sends check for
    // more than 0.
    ASSERT_EQ(receiver.send(std::string(), kUnitIp), 0);
    ASSERT_EQ(receiver.send(std::string(), kGroup), 0);
    // A MAC not used before, so that the fifth "Added" can only come from a datagram read after
    // the empty ones.
    ASSERT_GT(receiver.send(Message("NOTIFY * HTTP/1.1", With(notify, "USN", "uuid:rx09:02:11:22:33:44:78:urn:Kestrafin:service:Tessyl:2.0")), kGroup), 0);
    ASSERT_TRUE(listener.waitFor("Added", 5)) << "still receiving after empty datagrams";
}

TEST_F(FinderNetns, SilentReceiverSearchedAgainThenRemovedAtMaxAge)
{
    receiver.answerWith({Answer(With(PeerHeaders(), "CACHE-CONTROL", "max-age=30"))});
    startAndFind();
    ASSERT_TRUE(listener.waitFor("Added"));
    // From here nothing renews the 30 s lifetime, and the steps below count against it.
    receiver.answerWith({});
    const size_t first = receiver.searches();
    steps(12);
    EXPECT_EQ(receiver.searches(), first);
    steps(1);
    ASSERT_TRUE(receiver.waitForSearches(first + 1)) << "asked again after 12 s";
    steps(2);
    ASSERT_TRUE(receiver.waitForSearches(first + 3)) << "then every second";
    // The steps so far are 12 + 1 + 2 + 15 = 30, and the receiver is still listed; the 31st
    // removes it.
    steps(15);
    EXPECT_EQ(listener.count("Removed"), 0u);
    steps(1);
    EXPECT_EQ(listener.count("Removed"), 1u) << "gone at its max-age";
}

TEST_F(FinderNetns, AddressLossRemovesAndAddressChangeRebuilds)
{
    receiver.answerWith({Answer(PeerHeaders())});
    startAndFind();
    ASSERT_TRUE(listener.waitFor("Added"));
    // Takes the address away while the interface itself stays, so the loss has to be noticed from
    // the address alone.
    ASSERT_TRUE(RunCommand({"ip", "addr", "flush", "dev", kUnitIf}));
    steps(2);
    EXPECT_TRUE(listener.waitFor("Removed")) << "within two passes of losing the address";

    // Taken before the new address exists, so the search counted next must come from the rebuilt
    // sockets.
    const size_t before = receiver.searches();
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", "10.82.0.3/24", "brd", "+", "dev", kUnitIf}));
    steps(1);
    ASSERT_TRUE(receiver.waitForSearches(before + 1)) << "rebuilt sockets search from the new address";
    EXPECT_EQ(receiver.got().back().from, "10.82.0.3:1900");
    ASSERT_TRUE(listener.waitFor("Added", 2));
    // Put the fixture's address back for the next test.
    ASSERT_TRUE(RunCommand({"ip", "addr", "flush", "dev", kUnitIf}));
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", std::string(kUnitIp) + "/24", "brd", "+", "dev", kUnitIf}));
}

TEST_F(FinderNetns, SecondAddressDoesNotRebuildPerScan)
{
    // Added before the finder opens, so its first scan already sees both addresses.
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", "10.82.5.1/24", "brd", "+", "dev", kUnitIf}));
    startAndFind();
    const size_t searches = receiver.searches();
    // No replies are scripted, so no receiver is known whose ageing could cause a search. Any new
    // search in these five scans would come from the sockets being rebuilt.
    steps(5);
    EXPECT_EQ(receiver.searches(), searches) << "an unchanged interface makes no new search";
    EXPECT_EQ(receiver.got().back().data, kSearch) << "the first address is the one used";
    ASSERT_TRUE(RunCommand({"ip", "addr", "del", "10.82.5.1/24", "dev", kUnitIf}));
}

TEST_F(FinderNetns, RefreshAndRestart)
{
    receiver.answerWith({Answer(PeerHeaders())});
    startAndFind();
    ASSERT_TRUE(listener.waitFor("Added"));
    CentralStore* store = CentralStore::SharedInstance();
    const size_t before = receiver.searches();
    // A refresh searches without a step of the clock, while the restart below needs one before the
    // receiver is found again.
    ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryRefresh, true), 0);
    ASSERT_TRUE(receiver.waitForSearches(before + 1));
    ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryRestart, true), 0);
    // Read without waiting, so this relies on the restart having been handled by the time notify
    // returns.
    EXPECT_EQ(listener.count("Removed"), 1u);
    ASSERT_TRUE(clock.step(1000));
    ASSERT_TRUE(listener.waitFor("Added", 2)) << "found again after the restart";
}

// Start, stop and restart on the store's thread while datagrams pour in (run under TSan).
TEST_F(FinderNetns, StartStopRestartAmidDatagrams)
{
    receiver.answerWith({Answer(PeerHeaders())});
    startAndFind();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Headers notify = With(Without(PeerHeaders("02:11:22:33:44:66"), "ST"), "NT", "urn:Kestrafin:service:Tessyl:2.0");
        const std::string announce = Message("NOTIFY * HTTP/1.1", notify);
        const std::string answer = Answer(PeerHeaders("02:11:22:33:44:67"));
        // Traffic comes both ways, announcements to the group and answers to the finder's own
        // address, with two MACs that differ from the scripted receiver's.
        while (flooding) {
            receiver.send(announce, kGroup);
            receiver.send(answer, kUnitIp);
            std::this_thread::sleep_for(1ms);
        }
    });
    CentralStore* store = CentralStore::SharedInstance();
    // Each round goes through a restart, a scan, a stop, a start and another scan, so sockets are
    // closed and opened while datagrams keep arriving.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryRestart, true), 0);
        ASSERT_TRUE(clock.step(1000));
        ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryStop, true), 0);
        ASSERT_EQ(store->notify(CentralStore::kNotificationNameDeviceDiscoveryStart, true), 0);
        ASSERT_TRUE(clock.step(1000));
    }
    // The flood is ended and joined before the counts are compared, so no new traffic is being
    // sent by then.
    flooding = false;
    flood.join();
    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    // Each "Added" without a matching "Removed" must still be in the table, however the stops and
    // the datagrams interleaved.
    EXPECT_EQ(listener.count("Added") - listener.count("Removed"), list.size());
}

// The wire as an outside tool reads it, from the peer's side of the veth.
TEST_F(FinderNetns, TsharkSeesBothCopiesFromPort1900)
{
    if (!RunCommand({"tshark", "--version"}))
        GTEST_SKIP() << "tshark is not installed";
    startAndFind();
    std::string out;
    // The capture blocks until it has four datagrams or 30 s have passed, so it needs a thread of
    // its own while searches are made. It runs in the peer's namespace through the descriptor
    // passed last.
    std::thread capture([&] {
        RunCapture({"tshark", "-i", kPeerIf, "-n", "-c", "4", "-a", "duration:30", "-f",
                    std::string("udp dst port 1900 and src host ") + kUnitIp, "-T", "fields", "-e", "ip.dst", "-e",
                    "udp.srcport", "-e", "ip.ttl", "-e", "udp.payload"},
                   &out, sPeer.fd());
    });
    // Searches until tshark has caught its four datagrams (its start-up takes a while).
    CentralStore* store = CentralStore::SharedInstance();
    const int64_t deadline = TickMillis() + 30000;
    std::atomic<bool> done{false};
    std::thread poke([&] {
        while (!done && TickMillis() < deadline) {
            store->notify(CentralStore::kNotificationNameDeviceDiscoveryRefresh, true);
            std::this_thread::sleep_for(200ms);
        }
    });
    // The capture must finish first, because the searches that feed it have to go on until then;
    // only after that is the other thread told to stop.
    capture.join();
    done = true;
    poke.join();

    // tshark prints the payload as hex digits, so the expected text is put in the same form: "M"
    // becomes "4d".
    std::string hex;
    for (unsigned char c : kSearch) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    std::istringstream lines(out);
    std::string line;
    std::map<std::string, int> byDestination;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string dst, port, ttl, payload;
        // The order must match that of the -e fields above: destination, source port, TTL,
        // payload.
        f >> dst >> port >> ttl >> payload;
        ++byDestination[dst];
        EXPECT_EQ(port, "1900") << line;
        EXPECT_EQ(payload, hex) << line;
        if (dst == kGroup) {
            EXPECT_EQ(ttl, "1") << "multicast leaves with TTL 1";
        }
    }
    // Checked before the lookups below, because operator[] would insert a missing destination and
    // hide its absence from the size.
    EXPECT_EQ(byDestination.size(), 2u) << out;
    // At least one of each, not two and two, since the capture may begin between the two copies of
    // a search.
    EXPECT_GE(byDestination[kGroup], 1) << out;
    EXPECT_GE(byDestination[kBroadcastIp], 1) << out;
}

}  // namespace
}  // namespace TSL

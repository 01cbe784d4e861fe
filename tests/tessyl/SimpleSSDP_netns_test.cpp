// SimpleSSDP across a veth pair: its datagram parser, the exact bytes of its four messages as a plain socket in the peer namespace receives them, the answer to a search, close under waiting threads, and an announcer found by the receiver finder and by a searcher.
#include "SimpleSSDP.h"

#include "DeviceFinderBroadcast.h"
#include "FinderFixtures.h"
#include "LineLog.h"
#include "NetnsPair.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;
using test::Message;
using test::RunCapture;
using test::RunCommand;

// Tests SimpleSSDP from three sides: bytes fed straight into its parser, plain sockets that
// compare whole datagrams, and other programs that listen in the peer namespace. One veth link and
// one peer namespace are built for the suite and shared by the tests. A socket belongs to the
// namespace it was opened in, so peer sockets are opened through runInside and can then be used
// from here. An object opened with a USN announces, and one opened without a USN searches.
// QuickClock lets ages and repeat periods pass without real waiting.
constexpr const char* kHereIf = "tslsa0";
constexpr const char* kHereIp = "10.83.0.1";
constexpr const char* kPeerIf = "tslsb0";
constexpr const char* kPeerIp = "10.83.0.2";
constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kPort = 1900;
constexpr const char* kTarget = "urn:Kestrafin:service:Tessyl:2.0";
// Holds the receiver's id "rx02" and then its MAC, 02:11:22:33:44:66, before the target. The
// finder test at the end expects both to be taken from here.
constexpr const char* kUsn = "uuid:rx02:02:11:22:33:44:66:urn:Kestrafin:service:Tessyl:2.0";
constexpr const char* kServer = "Tessyl_WPS Receiver/1.2 Tessyl/2.9.0.0 MODEL/X1";

// A settable clock with short waits, so a test moves the periods without waiting them.
class QuickClock final : public SimpleSSDP::Clock {
public:
    uint32_t now() override { return mNow.load(); }
    // Bounds each wait to 20 ms, so a thread notices an advanced clock soon after the test has
    // moved it.
    int waitMillis() override { return 20; }
    void advance(uint32_t ms) { mNow += ms; }

private:
    // Atomic because the test advances the time while the threads of SimpleSSDP read it.
    std::atomic<uint32_t> mNow{500000};
};

class Recorder final : public SimpleSSDP::Listener {
public:
    void onSimpleSSDPAdded(SimpleSSDP*, SimpleSSDP::_Device* d) override { add("Added", d); }
    void onSimpleSSDPUpdated(SimpleSSDP*, SimpleSSDP::_Device* d) override { add("Updated", d); }
    void onSimpleSSDPRemoved(SimpleSSDP*, SimpleSSDP::_Device* d) override { add("Removed", d); }
    test::LineLog log;

private:
    // Each line holds the USN, host and port, the age in seconds and the server text, in that
    // order. Tests compare whole lines, so a change of format breaks the expected strings below.
    void add(const char* op, SimpleSSDP::_Device* d)
    {
        log.add(std::string(op) + " " + d->usn + " " + d->host + ":" + std::to_string(d->port) + " " +
                std::to_string(d->maxAge) + " " + d->server);
    }
};

class TestSSDP final : public SimpleSSDP {
public:
    using SimpleSSDP::SimpleSSDP;
    // handlePacket takes a writable buffer, so it gets a copy and the caller's text stays as it
    // was. The packet is handled on the calling thread, and the listener has been called by the
    // time this returns.
    int feed(const std::string& bytes, Socket::SocketAddr* from)
    {
        std::string copy = bytes;
        return handlePacket(copy.data(), int(copy.size()), from, Socket::kIPv4AddrLength);
    }
};

// A plain socket on port 1900 joined to the group, in either namespace.
class Capture {
public:
    // Address reuse has to be set before bind, since SimpleSSDP uses the same port. joinOn picks
    // the interface both for receiving the group and for sending. The chain stops at the first
    // failing step.
    bool open(const char* joinOn)
    {
        return s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 && s.setReuseAddrFlag(true) == 0 &&
               s.bind(nullptr, kPort) == 0 && s.addMembership(kGroup, joinOn) == 0 && s.setMulticastIf(joinOn) == 0;
    }
    // The next datagram, or "" after the limit.
    std::string next(int ms = 5000)
    {
        if (s.isReadyToRead(ms) != 0)
            return std::string();
        char buf[4096];
        Socket::SocketAddr from{};
        unsigned int len = sizeof(from);
        const int n = s.recvFrom(buf, sizeof(buf), from, len);
        Socket::GetIpAndPort(from, fromIp, sizeof(fromIp), fromPort);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    Socket s;
    char fromIp[Socket::kIPv4TextSize] = {};
    unsigned short fromPort = 0;
};

class SimpleSSDPNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each step runs only if the one before succeeded, so sWhy describes the first failure.
        sReady = test::EnterPrivateNetwork(sWhy) && sPeer.create(sWhy) && build();
    }
    static bool build()
    {
        // The join on the default interface needs a route for the group, on both sides.
        return test::LinkToPeer({kHereIf, kHereIp, kPeerIf, kPeerIp}, sPeer, sWhy,
                                {{"ip", "route", "add", "224.0.0.0/4", "dev", kHereIf}},
                                {{"ip", "route", "add", "224.0.0.0/4", "dev", kPeerIf}});
    }
    void SetUp() override
    {
        if (!sReady)
            GTEST_SKIP() << sWhy;
    }

    // An announcer as the receiver would run it.
    static void configure(SimpleSSDP& a, const char* host)
    {
        a.setLocation(host, 42302);
        a.setUserAgent(kServer);
    }

    static Socket::SocketAddr Address(const char* ip, unsigned short port)
    {
        Socket::SocketAddr a{};
        unsigned int len = 0;
        Socket::InitSocketAddr(a, len, ip, port, Socket::kAddressFamilyIPv4);
        return a;
    }

    static bool sReady;
    static std::string sWhy;
    static test::PeerNamespace sPeer;
};

bool SimpleSSDPNetns::sReady = false;
std::string SimpleSSDPNetns::sWhy;
test::PeerNamespace SimpleSSDPNetns::sPeer;

// These headers serve both for a NOTIFY and for the answer to a search. They carry NT and no ST,
// and the parser accepts such an answer all the same.
test::Headers AliveHeaders(const std::string& cache = "max-age=1800", const std::string& location = "10.83.0.9:42302")
{
    return {{"HOST", "239.255.255.250:1900"}, {"CACHE-CONTROL", cache}, {"NT", kTarget}, {"NTS", "ssdp:alive"},
            {"LOCATION", location},           {"USN", kUsn},            {"SERVER", kServer}};
}

TEST_F(SimpleSSDPNetns, OpenChecksItsArguments)
{
    SimpleSSDP s;
    EXPECT_EQ(s.open(kTarget, kUsn, "", kPort), eErrorCodeInvalid);
    EXPECT_EQ(s.open(kTarget, kUsn, kGroup, 0), eErrorCodeInvalid);
    EXPECT_EQ(s.open("", kUsn, kGroup, kPort), eErrorCodeInvalid) << "a USN needs a target";
    // A target of 256 characters is refused even without a USN.
    EXPECT_EQ(s.open(std::string(256, 't').c_str(), nullptr, kGroup, kPort), eErrorCodeInvalid);
    EXPECT_LT(s.open(kTarget, kUsn, "not-an-address", kPort), 0) << "closed again on a socket failure";
    ASSERT_EQ(s.open(kTarget, kUsn, kGroup, kPort), 0);
    EXPECT_EQ(s.open(kTarget, kUsn, kGroup, kPort), eErrorCodeBusy);
    Recorder r;
    EXPECT_EQ(s.start(nullptr), eErrorCodeInvalid);
    ASSERT_EQ(s.start(&r), 0);
    EXPECT_EQ(s.start(&r), eErrorCodeBusy);
    s.stop();  // no location yet: no bye-bye, threads still end
    s.close();
    // close() undoes open(), so a start afterwards needs a new open, whereas stop() alone leaves
    // the object open.
    EXPECT_EQ(s.start(&r), eErrorCodeNotInitialized);
}

// line is a bare pointer, so the text behind it has to live as long as the registered cases. That
// is why the expected lines are constants of the namespace.
struct SSDPCase {
    const char* name;
    bool announcer;
    std::string bytes;
    int result;
    const char* line;  // what the listener heard first, or null
};

class SimpleSSDPCases : public SimpleSSDPNetns, public ::testing::WithParamInterface<SSDPCase> {};

TEST_P(SimpleSSDPCases, HandlePacket)
{
    const SSDPCase& c = GetParam();
    QuickClock clock;
    TestSSDP ssdp(&clock);
    // The USN decides the role: with one the object is an announcer and handles searches, without
    // one it is a searcher and keeps a table of devices.
    ASSERT_EQ(ssdp.open(kTarget, c.announcer ? kUsn : nullptr, kGroup, kPort), 0);
    configure(ssdp, kHereIp);
    Recorder rec;
    ASSERT_EQ(ssdp.start(&rec), 0);
    // The answer to an accepted search goes to the sender's address, which is a loopback address
    // here, away from the veth link.
    Socket::SocketAddr from = Address("127.0.0.1", 9);
    EXPECT_EQ(ssdp.feed(c.bytes, &from), c.result);
    if (c.line) {
        ASSERT_FALSE(rec.log.lines().empty());
        EXPECT_EQ(rec.log.lines()[0], c.line);
    } else {
        EXPECT_TRUE(rec.log.lines().empty());
    }
    // rec is declared after ssdp and so is destroyed first. Closing here ends the threads while
    // their listener still exists.
    ssdp.close();
}

const std::string kAddedLine = std::string("Added ") + kUsn + " 10.83.0.9:42302 1800 " + kServer;
// Ages are kept in seconds that still fit 31 bits as milliseconds.
const std::string kClampedLine = std::string("Added ") + kUsn + " 10.83.0.9:42302 2147483 " + kServer;

// The status line is judged by its number of words: "HTTP/1.1 200 All Good" has four and is
// invalid, while "HTTP/1.1 404 Missing" has the right three and fails on its code. The junk line
// goes in at offset 17, which is the 15 characters of "HTTP/1.1 200 OK" plus its CR LF, so it
// becomes the first header. A search has to carry ssdp:discover in quotes, and an unquoted one
// gives eErrorCodeNotSupported. GET is passed over with 0, whereas an unknown start line is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSSDPCases,
    ::testing::Values(
        SSDPCase{"UnquotedMan", true, Message("M-SEARCH * HTTP/1.1", {{"ST", kTarget}, {"MAN", "ssdp:discover"}}), eErrorCodeNotSupported, nullptr},
        SSDPCase{"QuotedMan", true, Message("M-SEARCH * HTTP/1.1", {{"ST", kTarget}, {"MAN", "\"ssdp:discover\""}}), 0, nullptr},
        SSDPCase{"SearchOfOtherTarget", true, Message("M-SEARCH * HTTP/1.1", {{"ST", "urn:x"}, {"MAN", "\"ssdp:discover\""}}), eErrorCodeInvalid, nullptr},
        SSDPCase{"SearchWithoutMan", true, Message("M-SEARCH * HTTP/1.1", {{"ST", kTarget}}), eErrorCodeInvalid, nullptr},
        SSDPCase{"FourFieldStatus", false, Message("HTTP/1.1 200 All Good", AliveHeaders()), eErrorCodeInvalid, nullptr},
        SSDPCase{"OneWordStatusNot200", false, Message("HTTP/1.1 404 Missing", AliveHeaders()), eErrorCodeFault, nullptr},
        SSDPCase{"Answer", false, Message("HTTP/1.1 200 OK", AliveHeaders()), 0, kAddedLine.c_str()},
        SSDPCase{"BlanksRoundEquals", false, Message("HTTP/1.1 200 OK", AliveHeaders("no-cache, max-age = 1800")), 0, kAddedLine.c_str()},
        SSDPCase{"NoMaxAge", false, Message("HTTP/1.1 200 OK", AliveHeaders("no-cache")), eErrorCodeInvalid, nullptr},
        SSDPCase{"LocationWithSecondColon", false, Message("HTTP/1.1 200 OK", AliveHeaders("max-age=1800", "http://10.83.0.9:42302")), eErrorCodeInvalid, nullptr},
        SSDPCase{"NotifyAlive", false, Message("NOTIFY * HTTP/1.1", AliveHeaders()), 0, kAddedLine.c_str()},
        SSDPCase{"NotifyOtherNts", false, Message("NOTIFY * HTTP/1.1", test::With(AliveHeaders(), "NTS", "ssdp:update")), eErrorCodeNotSupported, nullptr},
        SSDPCase{"NotifyOfOtherTarget", false, Message("NOTIFY * HTTP/1.1", test::With(AliveHeaders(), "NT", "urn:x")), eErrorCodeInvalid, nullptr},
        SSDPCase{"MaxAgeBeyond32BitMillis", false, Message("HTTP/1.1 200 OK", AliveHeaders("max-age=4294968")), 0, kClampedLine.c_str()},
        SSDPCase{"MaxAgeOf11Digits", false, Message("HTTP/1.1 200 OK", AliveHeaders("max-age=99999999999")), 0, kClampedLine.c_str()},
        SSDPCase{"LineWithoutColonSkipped", false, Message("HTTP/1.1 200 OK", AliveHeaders()).insert(17, "junk\r\n"), 0, kAddedLine.c_str()},
        SSDPCase{"LastLineWithoutCrLf", false, "HTTP/1.1 200 OK\r\nUSN: x", eErrorCodeInvalid, nullptr},
        SSDPCase{"OtherMethod", true, Message("GET / HTTP/1.1", {}), 0, nullptr},
        SSDPCase{"OtherStartLine", true, Message("HELLO there friend", {}), eErrorCodeNotSupported, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A clamped age lasts its (long) lifetime instead of expiring at once; a bye-bye removes.
TEST_F(SimpleSSDPNetns, SearcherTableAgesAndByeBye)
{
    QuickClock clock;
    TestSSDP searcher(&clock);
    ASSERT_EQ(searcher.open(kTarget, nullptr, kGroup, kPort), 0);
    Recorder rec;
    ASSERT_EQ(searcher.start(&rec), 0);
    Socket::SocketAddr from = Address("127.0.0.1", 9);
    // 4,294,968 s is 4,294,968,000 ms, which would wrap in 32 bits to 704 ms. The age is cut to
    // 2,147,483 s, or 2,147,483,000 ms, which stays under 2^31. With the wrapped value the entry
    // would be gone after the 5 s step below.
    ASSERT_EQ(searcher.feed(Message("HTTP/1.1 200 OK", AliveHeaders("max-age=4294968")), &from), 0);
    EXPECT_EQ(rec.log.lines()[0], std::string("Added ") + kUsn + " 10.83.0.9:42302 2147483 " + kServer);
    clock.advance(5000);
    std::this_thread::sleep_for(100ms);  // a few monitor passes (20 ms each) look at the age
    // An "Updated" line needs an entry that is still in the table; an expired one would have been
    // added afresh.
    ASSERT_EQ(searcher.feed(Message("HTTP/1.1 200 OK", AliveHeaders("max-age=30")), &from), 0);
    ASSERT_TRUE(rec.log.waitFor("Updated")) << "not expired in between";
    clock.advance(29000);
    // Arrives 29 s into a max-age of 30 s and starts the age again. The next step then brings the
    // entry to exactly 30 s, which is enough to remove it.
    ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", AliveHeaders("max-age=30")), &from), 0);
    clock.advance(30000);
    ASSERT_TRUE(rec.log.waitFor("Removed")) << "expired at max-age on the next pass";

    ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", AliveHeaders()), &from), 0);
    // A bye-bye needs no LOCATION and no CACHE-CONTROL; the USN alone finds the entry.
    const test::Headers bye = {{"NT", kTarget}, {"NTS", "ssdp:byebye"}, {"USN", kUsn}};
    ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", bye), &from), 0);
    // One removal came from the expiry above and one from this bye-bye, which takes effect before
    // feed returns.
    EXPECT_EQ(rec.log.count("Removed"), 2u);
    EXPECT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", bye), &from), 0) << "unknown USN: nothing";
    searcher.close();
}

TEST_F(SimpleSSDPNetns, SearcherTableIsBounded)
{
    QuickClock clock;
    TestSSDP searcher(&clock);
    ASSERT_EQ(searcher.open(kTarget, nullptr, kGroup, kPort), 0);
    Recorder rec;
    ASSERT_EQ(searcher.start(&rec), 0);
    Socket::SocketAddr from = Address("127.0.0.1", 9);
    // The loop runs one past the limit, with a new USN each time. The last packet still returns 0
    // but adds nothing, so a full table is not an error for the sender. The clock stands still, so
    // no entry expires to make room.
    for (size_t i = 0; i <= SimpleSSDP::kMaxDevices; ++i)
        ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", test::With(AliveHeaders(), "USN", "uuid:" + std::to_string(i))), &from), 0);
    EXPECT_EQ(rec.log.count("Added"), SimpleSSDP::kMaxDevices);
    const test::Headers bye = {{"NT", kTarget}, {"NTS", "ssdp:byebye"}, {"USN", "uuid:0"}};
    // Frees one place by removing the first device, so the next new USN can be added.
    ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", bye), &from), 0);
    ASSERT_EQ(searcher.feed(Message("NOTIFY * HTTP/1.1", test::With(AliveHeaders(), "USN", "uuid:new")), &from), 0);
    EXPECT_EQ(rec.log.count("Added"), SimpleSSDP::kMaxDevices + 1) << "room again after a bye-bye";
    searcher.close();
}

// Ends each line with CR LF and adds the empty line that closes the header block. The result is
// compared as a whole, so the order of the headers counts as well as their text.
std::string Expected(std::vector<std::string> lines)
{
    std::string m;
    for (const auto& l : lines)
        m += l + "\r\n";
    return m + "\r\n";
}

TEST_F(SimpleSSDPNetns, MessagesOnTheWire)
{
    Capture peer;
    bool opened = false;
    // The capture joins the group before the first send, so no message can be missed. Only the
    // opening has to happen inside the peer namespace.
    sPeer.runInside([&] { opened = peer.open(kPeerIp); });
    ASSERT_TRUE(opened);

    SimpleSSDP a;
    ASSERT_EQ(a.open(kTarget, kUsn, kGroup, kPort), 0);
    // Sending needs open() but not start(), so the messages can be checked one by one without
    // threads adding their own.
    EXPECT_EQ(a.sendNotifyAlivePacket(), eErrorCodeInvalid) << "no location yet";
    EXPECT_EQ(a.sendNotifyByeByePacket(), eErrorCodeInvalid);
    configure(a, kHereIp);
    SimpleSSDP searcher;
    ASSERT_EQ(searcher.open(kTarget, nullptr, kGroup, kPort), 0);
    searcher.setUserAgent("Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*");
    EXPECT_EQ(searcher.sendNotifyAlivePacket(), eErrorCodeInvalid) << "a searcher has no USN";

    ASSERT_EQ(searcher.sendMsearchPacket(), 0);
    EXPECT_EQ(peer.next(), Expected({"M-SEARCH * HTTP/1.1", "HOST: 239.255.255.250:1900", "MAN: \"ssdp:discover\"",
                                     "MX: 1", std::string("ST: ") + kTarget,
                                     "USER-AGENT: Tessyl_ButtonClient VupClient/1.0.0.64 Tessyl/2.9.0.0 MODEL/*"}))
        << "the refused sends put nothing on the wire";
    ASSERT_EQ(a.sendNotifyAlivePacket(), 0);
    // An announcer without a setTTL call sends max-age=180.
    const std::vector<std::string> aliveHead = {"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900",
                                                "CACHE-CONTROL: max-age=180", std::string("NT: ") + kTarget,
                                                "NTS: ssdp:alive", "LOCATION: 10.83.0.1:42302", std::string("USN: ") + kUsn,
                                                std::string("SERVER: ") + kServer};
    EXPECT_EQ(peer.next(), Expected(aliveHead));

    a.setHeader("OPT", "NM=2,SSID=office");
    a.setHeader("IF", "wlan0:02:AA:BB:CC:DD:EE:10.83.0.1");
    // The name, the separator and 300 characters are too long for one line, so this header is left
    // out, as the expected messages below show.
    a.setHeader("BAD", std::string(300, 'v').c_str());  // refused: the line would pass 254
    // 10 lies under the lower limit, so the messages carry 40, and that is the value the search
    // answer further down shows too.
    a.setTTL(10);
    ASSERT_EQ(a.sendNotifyAlivePacket(), 0);
    std::vector<std::string> withHeaders = aliveHead;
    withHeaders[2] = "CACHE-CONTROL: max-age=40";
    // IF was set after OPT but comes first, since extra headers go out sorted by name and after
    // the fixed ones.
    withHeaders.push_back("IF: wlan0:02:AA:BB:CC:DD:EE:10.83.0.1");
    withHeaders.push_back("OPT: NM=2,SSID=office");
    EXPECT_EQ(peer.next(), Expected(withHeaders)) << "extra headers in name order, TTL at least 40";
    ASSERT_EQ(a.sendNotifyByeByePacket(), 0);
    EXPECT_EQ(peer.next(), Expected({"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", std::string("NT: ") + kTarget,
                                     "NTS: ssdp:byebye", std::string("USN: ") + kUsn, std::string("SERVER: ") + kServer,
                                     "IF: wlan0:02:AA:BB:CC:DD:EE:10.83.0.1", "OPT: NM=2,SSID=office"}));

    // A search from the peer is answered once, by unicast, from the echo socket.
    Recorder rec;
    ASSERT_EQ(a.start(&rec), 0);
    // Reading this alive also empties the peer's queue, so that the bye-bye at the end is the next
    // datagram there.
    EXPECT_NE(peer.next().find("NTS: ssdp:alive"), std::string::npos) << "start announces at once";
    Socket asker;
    sPeer.runInside([&] {
        // With loop-back off, the searches do not reach the capture socket in the same namespace,
        // where they would be read in place of the bye-bye.
        opened = asker.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 && asker.bind(kPeerIp, 0) == 0 &&
                 asker.setMulticastIf(kPeerIp) == 0 && asker.setMulticastLoop(false) == 0;
    });
    ASSERT_TRUE(opened);
    const std::string unquoted = Message("M-SEARCH * HTTP/1.1", {{"HOST", "239.255.255.250:1900"}, {"MAN", "ssdp:discover"}, {"MX", "1"}, {"ST", kTarget}});
    const std::string quoted = Message("M-SEARCH * HTTP/1.1", {{"HOST", "239.255.255.250:1900"}, {"MAN", "\"ssdp:discover\""}, {"MX", "1"}, {"ST", kTarget}});
    // The unquoted search goes first, so an answer to it would be one too many. Three searches are
    // sent in total, two answers are read, and the last wait has to time out.
    ASSERT_GT(asker.sendTo(unquoted.data(), int(unquoted.size()), kGroup, kPort), 0);
    ASSERT_GT(asker.sendTo(quoted.data(), int(quoted.size()), kGroup, kPort), 0);
    ASSERT_EQ(asker.isReadyToRead(5000), 0);
    char buf[2048];
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    const int n = asker.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              Expected({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=40", std::string("ST: ") + kTarget,
                        "LOCATION: 10.83.0.1:42302", std::string("USN: ") + kUsn, "EXT:", std::string("SERVER: ") + kServer,
                        "IF: wlan0:02:AA:BB:CC:DD:EE:10.83.0.1", "OPT: NM=2,SSID=office"}));
    EXPECT_STREQ(ip, kHereIp);
    // Only the quoted search was answered: a second quoted one gives the next answer.
    ASSERT_GT(asker.sendTo(quoted.data(), int(quoted.size()), kGroup, kPort), 0);
    ASSERT_EQ(asker.isReadyToRead(5000), 0);
    // The same length as before is enough here, as the first answer was compared byte for byte.
    EXPECT_EQ(asker.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port), n);
    EXPECT_EQ(asker.isReadyToRead(200), eErrorCodeTimeout) << "one answer per search";
    a.stop();
    // stop() on an announcer with a location sends the bye-bye itself, so no call to
    // sendNotifyByeByePacket is needed.
    EXPECT_NE(peer.next().find("NTS: ssdp:byebye"), std::string::npos) << "stop says bye-bye";
}

TEST_F(SimpleSSDPNetns, CloseWhileBothThreadsWait)
{
    for (int round = 0; round < 5; ++round) {
        SimpleSSDP s;  // the real clock: both threads sit in their 1 s waits
        ASSERT_EQ(s.open(kTarget, nullptr, kGroup, kPort), 0);
        Recorder rec;
        ASSERT_EQ(s.start(&rec), 0);
        // close() is called with no stop() before it, so it has to wake and end both threads
        // itself. It also has to finish while rec, destroyed before s, still exists.
        s.close();
        EXPECT_EQ(s.start(&rec), eErrorCodeNotInitialized) << "closed";
        ASSERT_EQ(s.open(kTarget, nullptr, kGroup, kPort), 0) << "opens again";
    }
}

// The announcer in the peer namespace, as a receiver would run it; the finder and a
// searcher here.
TEST_F(SimpleSSDPNetns, FinderAndSearcherFindTheAnnouncer)
{
    test::WriteIdentity({});
    test::WriteSwitches(false, false);
    test::StepClock finderClock;
    test::RecordingFinderListener found;
    test::TestFinder finder(&finderClock);
    // The finder and the searcher here both use port 1900, so the two have to be able to share it.
    ASSERT_EQ(finder.open(&found, kPort, 0, false), 0);
    ASSERT_EQ(finder.start(), 0);
    ASSERT_TRUE(finderClock.step(1000));

    QuickClock searcherClock;
    SimpleSSDP searcher(&searcherClock);
    ASSERT_EQ(searcher.open(kTarget, nullptr, kGroup, kPort), 0);
    Recorder heard;
    ASSERT_EQ(searcher.start(&heard), 0);

    QuickClock clock;
    SimpleSSDP announcer(&clock);
    int rc = -1;
    // Opened inside the peer namespace but started from this one. The sockets therefore have to be
    // made in open(); if start() made them, they would belong to this side.
    sPeer.runInside([&] { rc = announcer.open(kTarget, kUsn, kGroup, kPort); });
    ASSERT_EQ(rc, 0);
    configure(announcer, kPeerIp);
    announcer.setHeader("OPT", "NM=2,SSID=office,MSS=1400");
    // Joins the interface name, a MAC and the address with colons. This MAC differs from the one
    // in the USN, so the checks below can tell which of the two the finder reports.
    announcer.setHeader("IF", (std::string(kPeerIf) + ":02:BB:00:00:00:02:" + kPeerIp).c_str());
    announcer.setTTL(40);
    Recorder none;
    ASSERT_EQ(announcer.start(&none), 0);

    ASSERT_TRUE(found.waitFor("Added")) << "from the alive";
    // Takes a copy of the record, so the checks do not depend on later reports.
    const _TSLDevice r = found.reports()[0].record;
    EXPECT_EQ(r.id, "rx02");
    EXPECT_EQ(r.ip, kPeerIp);
    EXPECT_EQ(r.port, 42302);
    // Comes from MSS=1400 in the OPT header, as wifiSSID comes from SSID=office in the same
    // header.
    EXPECT_EQ(r.mss, 1400);
    EXPECT_EQ(r.attributes.at("wifiSSID"), "office");
    EXPECT_EQ(r.attributes.at("ifName"), kPeerIf);
    // This is the MAC from the USN, not the 02:BB:00:00:00:02 of the IF header; from IF the finder
    // takes the interface name.
    EXPECT_EQ(r.attributes.at("mac"), "02:11:22:33:44:66");
    ASSERT_TRUE(heard.log.waitFor("Added"));
    EXPECT_EQ(heard.log.lines()[0], std::string("Added ") + kUsn + " " + kPeerIp + ":42302 40 " + kServer);

    // The finder's search is answered: the receiver stays and nothing changes.
    ASSERT_EQ(CentralStore::SharedInstance()->notify(CentralStore::kNotificationNameDeviceDiscoveryRefresh, true), 0);
    // Moves only the announcer's clock. The finder and the searcher have clocks of their own, so
    // no entry ages through this step.
    clock.advance(20000);  // TTL 40: an alive every 20 s
    ASSERT_TRUE(heard.log.waitFor("Updated")) << "the next alive";

    announcer.stop();
    ASSERT_TRUE(heard.log.waitFor("Removed")) << "the searcher takes the bye-bye";
    EXPECT_EQ(found.count("Removed"), 0u) << "the bye-bye carries no LOCATION: the finder ignores it";
    // Brings the finder's clock 40 s forward, exactly the max-age, and the receiver is still kept.
    // It goes with the next second, whereas the searcher's table drops an entry already at its
    // exact age.
    ASSERT_TRUE(finderClock.step(40000));
    EXPECT_EQ(found.count("Removed"), 0u);
    ASSERT_TRUE(finderClock.step(1000));
    EXPECT_EQ(found.count("Removed"), 1u) << "gone at its max-age";
    // Closing here ends the threads before the listeners declared after these objects are
    // destroyed.
    announcer.close();
    searcher.close();
    finder.close();
}

// A program in the peer namespace whose output lines arrive while it runs.
class Watcher {
public:
    bool start(const std::vector<std::string>& args, int netnsFd)
    {
        int fds[2];
        // Close-on-exec keeps the original pipe ends out of the started program. The copies made
        // by dup2 below do not carry the flag, so its standard output stays open.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        mPid = fork();
        if (mPid == 0) {
            // The child changes its network namespace before exec, so the program runs in the
            // peer's while this process stays where it is. Exit code 126 stands for a failure here
            // and 127 for a program that could not be run.
            if (setns(netnsFd, CLONE_NEWNET) != 0)
                _exit(126);
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(fds[1], STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execvp needs a null pointer at the end of the list. The other pointers refer to the
            // strings in args, which stay alive until exec replaces the process.
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // _exit leaves without running the exit handlers and without flushing the output
            // buffers copied from the parent, which would print their text twice.
            _exit(127);
        }
        ::close(fds[1]);
        // The write end was closed just before, so the read below reports the end of the output
        // once the program has ended. With that end still open here, the reader would wait for
        // ever.
        mFd = fds[0];
        mReader = std::thread([this] {
            std::string partial;
            char buf[512];
            ssize_t n;
            // An interrupted read is tried again. It returns -1, which the max below turns into an
            // append of 0 bytes.
            while ((n = ::read(mFd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                partial.append(buf, size_t(std::max<ssize_t>(n, 0)));
                size_t nl;
                // One read may bring several lines or part of one. Whole lines are taken off the
                // front and the rest waits for the next read.
                while ((nl = partial.find('\n')) != std::string::npos) {
                    lines.add(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
            // Keeps a last line that the program did not end with a newline.
            if (!partial.empty())
                lines.add(partial);
        });
        return mPid > 0;
    }
    // Waits for the program's own end (bounded by its arguments).
    void finish()
    {
        // The reader ends when the program's output does, so joining it comes first and waitpid
        // then collects the exit status. Resetting the members lets the destructor call this again
        // without effect.
        if (mReader.joinable())
            mReader.join();
        if (mPid > 0)
            waitpid(mPid, nullptr, 0);
        mPid = -1;
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }
    ~Watcher()
    {
        // Ends the program at once, so the join in finish() does not wait out its time limit. The
        // test for a positive id matters, since kill with -1 would signal every process it may
        // reach.
        if (mPid > 0)
            kill(mPid, SIGKILL);
        finish();
    }
    test::LineLog lines;

private:
    pid_t mPid = -1;
    int mFd = -1;
    std::thread mReader;
};

// Repeats send every 200 ms until the watcher printed a line starting with prefix.
bool RepeatUntil(Watcher& w, const std::string& prefix, const std::function<void()>& send)
{
    const int64_t deadline = TickMillis() + 20000;
    while (TickMillis() < deadline) {
        send();
        // Four checks 50 ms apart make up the 200 ms between sends. Repeating is needed because
        // the program starts slowly and misses what was sent before it listened.
        for (int i = 0; i < 4; ++i) {
            if (w.lines.count(prefix) > 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
    }
    return false;
}

TEST_F(SimpleSSDPNetns, GssdpDiscoverSeesAliveAndByeBye)
{
    if (!RunCommand({"gssdp-discover", "--help"}))
        GTEST_SKIP() << "gssdp-discover (gupnp-tools) is not installed";
    SimpleSSDP a;
    ASSERT_EQ(a.open(kTarget, kUsn, kGroup, kPort), 0);
    configure(a, kHereIp);
    Watcher w;
    // The announcer is opened but not started, so what the program sees are the messages sent from
    // the two loops below.
    ASSERT_TRUE(w.start({"gssdp-discover", "-i", kPeerIf, "-m", "all", "-t", kTarget, "-n", "25"}, sPeer.fd()));
    ASSERT_TRUE(RepeatUntil(w, "resource available", [&] { a.sendNotifyAlivePacket(); }))
        << "gssdp-discover printed:\n" << testing::PrintToString(w.lines.lines());
    // Runs after an alive has been seen, so the program knows the resource that the bye-bye
    // withdraws.
    ASSERT_TRUE(RepeatUntil(w, "resource unavailable", [&] { a.sendNotifyByeByePacket(); }));
    const auto lines = w.lines.lines();
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    EXPECT_NE(all.find(kUsn), std::string::npos) << all;
    EXPECT_NE(all.find("10.83.0.1:42302"), std::string::npos) << all;
}

std::string Hex(const std::string& bytes)
{
    std::string hex;
    // Reading the characters as unsigned matters: a negative char would print as eight digits and
    // be cut to "ff". "NT" gives "4e54", lower case without separators, as in tshark's udp.payload
    // field.
    for (unsigned char c : bytes) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    return hex;
}

TEST_F(SimpleSSDPNetns, TsharkReadsTheMessages)
{
    if (!RunCommand({"tshark", "--version"}))
        GTEST_SKIP() << "tshark is not installed";
    SimpleSSDP a;
    ASSERT_EQ(a.open(kTarget, kUsn, kGroup, kPort), 0);
    configure(a, kHereIp);
    Recorder rec;
    // The announcer has to be started here, as its threads answer the searches sent below.
    ASSERT_EQ(a.start(&rec), 0);
    Socket asker;
    bool opened = false;
    sPeer.runInside([&] {
        opened = asker.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram) == 0 && asker.bind(kPeerIp, 0) == 0 &&
                 asker.setMulticastIf(kPeerIp) == 0 && asker.setMulticastLoop(false) == 0;
    });
    ASSERT_TRUE(opened);
    const std::string search = Message("M-SEARCH * HTTP/1.1", {{"HOST", "239.255.255.250:1900"}, {"MAN", "\"ssdp:discover\""}, {"MX", "1"}, {"ST", kTarget}});

    Watcher w;
    // -l makes tshark write out each packet's line at once, so the lines can be read while it
    // runs. The filter keeps only packets from this side and so drops the searches. Five fields
    // are asked for, and the splitting further down relies on that number and order.
    ASSERT_TRUE(w.start({"tshark", "-i", kPeerIf, "-n", "-l", "-a", "duration:25", "-f",
                         std::string("udp and src host ") + kHereIp, "-T", "fields", "-E", "separator=|", "-e",
                         "http.request.method", "-e", "http.cache_control", "-e", "http.location", "-e", "http.server",
                         "-e", "udp.payload"},
                        sPeer.fd()));
    // Until tshark has seen an alive, an answer and a bye-bye (its start takes a while).
    const auto seenAll = [&] {
        bool alive = false, bye = false, ok = false;
        for (const auto& l : w.lines.lines()) {
            // The alive may show up as decoded text or as hex within the payload, so either form
            // counts.
            alive |= l.find("ssdp:alive") != std::string::npos || l.find(Hex("NTS: ssdp:alive")) != std::string::npos;
            bye |= l.find(Hex("NTS: ssdp:byebye")) != std::string::npos;
            // An answer has no request method, so its first field is empty and the line begins
            // with the separator.
            ok |= l.rfind("|", 0) == 0 && l.find(Hex("HTTP/1.1 200 OK")) != std::string::npos;
        }
        return alive && bye && ok;
    };
    const int64_t deadline = TickMillis() + 20000;
    // Each round sends an alive, a search and a bye-bye, so packets lost while tshark starts are
    // made up for by a later round. The deadline of 20 s lies within tshark's own 25 s.
    while (!seenAll() && TickMillis() < deadline) {
        a.sendNotifyAlivePacket();
        asker.sendTo(search.data(), int(search.size()), kGroup, kPort);
        a.sendNotifyByeByePacket();
        std::this_thread::sleep_for(200ms);
    }
    // Ends the announcer's threads while rec, destroyed before a, still exists.
    a.close();
    ASSERT_TRUE(seenAll()) << testing::PrintToString(w.lines.lines());

    // No setTTL or setHeader was called in this test, so the messages carry the default max-age of
    // 180 and no extra headers.
    const std::string aliveBytes = Expected({"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", "CACHE-CONTROL: max-age=180",
                                             std::string("NT: ") + kTarget, "NTS: ssdp:alive", "LOCATION: 10.83.0.1:42302",
                                             std::string("USN: ") + kUsn, std::string("SERVER: ") + kServer});
    const std::string byeBytes = Expected({"NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", std::string("NT: ") + kTarget,
                                           "NTS: ssdp:byebye", std::string("USN: ") + kUsn, std::string("SERVER: ") + kServer});
    const std::string okBytes = Expected({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=180", std::string("ST: ") + kTarget,
                                          "LOCATION: 10.83.0.1:42302", std::string("USN: ") + kUsn, "EXT:",
                                          std::string("SERVER: ") + kServer});
    bool checkedAlive = false, checkedBye = false, checkedOk = false;
    for (const auto& l : w.lines.lines()) {
        std::vector<std::string> f;
        size_t start = 0, bar;
        // Empty fields are kept, so a missing value does not shift the ones behind it. The part
        // after the last separator is added below the loop.
        while ((bar = l.find('|', start)) != std::string::npos) {
            f.push_back(l.substr(start, bar - start));
            start = bar + 1;
        }
        f.push_back(l.substr(start));
        // Other output, such as a message from tshark itself, does not split into five fields and
        // is passed over.
        if (f.size() != 5)
            continue;
        // Comparing the whole payload picks out the packet type and checks its bytes at once. A
        // line that matches none of the three is ignored, and the flags make sure that each type
        // was seen.
        if (f[4] == Hex(aliveBytes)) {
            checkedAlive = true;
            EXPECT_EQ(f[0], "NOTIFY");
            EXPECT_EQ(f[1], "max-age=180");
            EXPECT_EQ(f[2], "10.83.0.1:42302");
            EXPECT_EQ(f[3], kServer);
        } else if (f[4] == Hex(byeBytes)) {
            checkedBye = true;
            EXPECT_EQ(f[0], "NOTIFY");
            // A bye-bye has neither CACHE-CONTROL nor LOCATION, so the method and the server are
            // the fields left to compare.
            EXPECT_EQ(f[3], kServer);
        } else if (f[4] == Hex(okBytes)) {
            checkedOk = true;
        }
    }
    EXPECT_TRUE(checkedAlive && checkedBye && checkedOk) << testing::PrintToString(w.lines.lines());
}

}  // namespace
}  // namespace TSL

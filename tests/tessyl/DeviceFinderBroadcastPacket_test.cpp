// The finder's answer parser: datagrams into handlePacket of an opened finder, the codes, the table changes and the records each report carries.
#include "DeviceFinderBroadcast.h"

#include "FinderFixtures.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace TSL {
namespace {

using test::Answer;
using test::Headers;
using test::Message;
using test::ReceiverHeaders;
using test::With;
using test::Without;

// Drives the finder's parser with hand-built answers and checks each outcome from two sides: the
// reports the listener got and the device table. Each test starts with a newly opened finder that
// is never started, so what the table holds comes from the datagrams the test feeds. Within one
// test the table and the recorded reports persist from feed to feed, so the order of the feeds
// matters. The table-driven cases cover single datagrams, while the tests after them cover
// sequences, vendors, the cap and failures of open.
class FinderPacket : public ::testing::Test {
protected:
    // The identity is written before the open because the vendor decides which search targets this
    // finder accepts. A test that wants another vendor must close the finder first, since a second
    // open returns eErrorCodeBusy. The ASSERT inside returns only from this helper, not from the
    // test that called it.
    void open(const std::string& vendor = "Kestrafin")
    {
        test::Identity id;
        id.vendor = vendor;
        test::WriteIdentity(id);
        ASSERT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), 0);
    }
    void SetUp() override { open(); }

    test::StepClock clock;
    test::RecordingFinderListener listener;
    // Declared last so that it is destroyed first, while the clock and the listener it points to
    // still exist.
    test::TestFinder finder{&clock};
};

// The return code and the table effect are separate fields because 0 does not mean that a receiver
// was added: another client's M-SEARCH and an answer without a lifetime both return 0 and leave
// the table empty.
struct PacketCase {
    const char* name;
    std::string bytes;
    int result;
    bool added;
};

// Builds a valid answer of exactly the given size. The size must be at least that of the plain
// answer plus an empty padding header, or the unsigned subtraction wraps round to a huge count.
std::string Padded(size_t total)
{
    Headers h = ReceiverHeaders();
    // The base counts the unpadded answer and the 9 bytes of an empty "X-PAD: " line with its
    // CRLF. With a base of 400, a total of 8191 would need 7791 filler characters.
    const size_t base = Answer(h).size() + std::string("X-PAD: \r\n").size();
    h.emplace_back("X-PAD", std::string(total - base, 'p'));
    return Answer(h);
}

std::string WithNuls()
{
    // The length is passed explicitly because a string built from the bare literal would end at
    // the NUL. The 52 bytes are 47 up to "X1", the NUL and the 4 of "junk".
    std::string m = Answer(With(ReceiverHeaders(), "SERVER", std::string("Tessyl_WPS Receiver/1.2 Tessyl/2.9.0.0 MODEL/X1\0junk", 52)));
    // A second NUL sits inside a header of its own, again with its length given: 12 bytes
    // including the CRLF. The insertion needs an "EXT:" header in the answer, since insert throws
    // when find returns npos.
    m.insert(m.find("EXT:"), std::string("X-NUL: a\0b\r\n", 12));
    return m;
}

class FinderPacketCases : public FinderPacket, public ::testing::WithParamInterface<PacketCase> {};

// Every case runs on a fresh fixture, so the table is empty before its single feed and one entry
// can only come from that datagram.
TEST_P(FinderPacketCases, ResultAndTable)
{
    const PacketCase& c = GetParam();
    EXPECT_EQ(finder.feed(c.bytes), c.result);
    EXPECT_EQ(listener.ops(), c.added ? std::vector<std::string>{"Added"} : std::vector<std::string>{});
    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    // The table is checked as well as the reports, so a receiver stored without a report, or
    // reported without being stored, fails too.
    EXPECT_EQ(list.size(), c.added ? 1u : 0u);
}

// Const, so each case starts from the same accepted headers and differs only in the change it
// names.
const Headers kValid = ReceiverHeaders();

// Some inputs rest on byte counts. "HTTP/1.1 200 OK" and its CRLF take 17 bytes, so insert(17)
// puts the garbage line right after the status line. Cutting 4 bytes removes the last header's
// CRLF together with the empty line, which is refused, while leaving out only the empty line is
// accepted. A max-age of 2147484 s is 2,147,484,000 ms, just above the signed 32-bit limit of
// 2,147,483,647. The two 8191-byte cases show that a missing line end, not the size, causes the
// refusal. Case names must be unique and alphanumeric for gtest.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinderPacketCases,
    ::testing::Values(
        PacketCase{"StatusOk", Answer(), 0, true},
        PacketCase{"NotifyAnnouncement", Message("NOTIFY * HTTP/1.1", With(Without(kValid, "ST"), "NT", "urn:Kestrafin:service:Tessyl:2.0")), 0, true},
        PacketCase{"NtLookedUpBeforeSt", Message("NOTIFY * HTTP/1.1", With(kValid, "NT", "urn:Other:service:Tessyl:2.0")), eErrorCodeInvalid, false},
        PacketCase{"Status404FourPieces", Message("HTTP/1.1 404 Not Found", kValid), eErrorCodeInvalid, false},
        PacketCase{"Status404", Message("HTTP/1.1 404 Missing", kValid), eErrorCodeInvalid, false},
        PacketCase{"ReasonOfTwoWords", Message("HTTP/1.1 200 All Good", kValid), eErrorCodeInvalid, false},
        PacketCase{"Http10", Message("HTTP/1.0 200 OK", kValid), eErrorCodeNotSupported, false},
        PacketCase{"OtherClientsSearch", Message("M-SEARCH * HTTP/1.1", kValid), 0, false},
        PacketCase{"NoLineEnd", "HTTP/1.1 200 OK", eErrorCodeInvalid, false},
        PacketCase{"Empty", std::string(), eErrorCodeInvalid, false},
        PacketCase{"LastHeaderWithoutCrLf", Answer().substr(0, Answer().size() - 4), eErrorCodeInvalid, false},
        PacketCase{"NoEmptyLine", Message("HTTP/1.1 200 OK", kValid, false), 0, true},
        PacketCase{"ForeignSearchTarget", Answer(With(kValid, "ST", "urn:Other:service:Tessyl:2.0")), eErrorCodeInvalid, false},
        PacketCase{"NoTarget", Answer(Without(kValid, "ST")), eErrorCodeInvalid, false},
        PacketCase{"HeaderNamesAreExact", Answer(With(Without(kValid, "ST"), "St", "urn:Kestrafin:service:Tessyl:2.0")), eErrorCodeInvalid, false},
        PacketCase{"UsnWithoutMac", Answer(With(kValid, "USN", "uuid:rx01::urn:Kestrafin:service:Tessyl:2.0")), eErrorCodeInvalid, false},
        PacketCase{"UsnWithoutUuid", Answer(With(kValid, "USN", "uid:rx01:02:11:22:33:44:55:urn:Kestrafin:service:Tessyl:2.0")), eErrorCodeInvalid, false},
        PacketCase{"UsnOfOtherTarget", Answer(With(kValid, "USN", "uuid:rx01:02:11:22:33:44:55:urn:Kestrafin:service:Other:2.0")), eErrorCodeInvalid, false},
        PacketCase{"LocationWithScheme", Answer(With(kValid, "LOCATION", "http://192.168.1.10:42302/desc")), eErrorCodeInvalid, false},
        PacketCase{"LocationPort0", Answer(With(kValid, "LOCATION", "192.168.1.10:0")), eErrorCodeInvalid, false},
        PacketCase{"LocationPort65536", Answer(With(kValid, "LOCATION", "192.168.1.10:65536")), eErrorCodeInvalid, false},
        PacketCase{"LocationPort65535", Answer(With(kValid, "LOCATION", "192.168.1.10:65535")), 0, true},
        PacketCase{"LocationShortAddress", Answer(With(kValid, "LOCATION", "1.2.3:42302")), eErrorCodeInvalid, false},
        PacketCase{"EmptyLocation", Answer(With(kValid, "LOCATION", "")), eErrorCodeInvalid, false},
        PacketCase{"NoServer", Answer(Without(kValid, "SERVER")), eErrorCodeInvalid, false},
        PacketCase{"ServerOfAClient", Answer(With(kValid, "SERVER", "Tessyl_Client Rx/1 Tessyl/2.9.0.0 MODEL/X")), eErrorCodeNotSupported, false},
        PacketCase{"ServerOfThreeTokens", Answer(With(kValid, "SERVER", "Tessyl_WPS Rx/1 Tessyl/2.9.0.0")), eErrorCodeInvalid, false},
        PacketCase{"ServerTokenWithoutSlash", Answer(With(kValid, "SERVER", "Tessyl_WPS Rx Tessyl/2.9.0.0 MODEL/X")), eErrorCodeInvalid, false},
        PacketCase{"NoMaxAge", Answer(Without(kValid, "CACHE-CONTROL")), 0, false},
        PacketCase{"MaxAge0", Answer(With(kValid, "CACHE-CONTROL", "max-age=0")), 0, false},
        PacketCase{"MaxAgeNegative", Answer(With(kValid, "CACHE-CONTROL", "max-age=-5")), 0, false},
        PacketCase{"MaxAgeOverflowing32Bits", Answer(With(kValid, "CACHE-CONTROL", "max-age=2147484")), 0, true},
        PacketCase{"MaxAgeOf12Digits", Answer(With(kValid, "CACHE-CONTROL", "max-age=99999999999")), 0, true},
        PacketCase{"MaxAgeAmongOtherItems", Answer(With(kValid, "CACHE-CONTROL", "no-cache, max-age = 1800")), 0, true},
        PacketCase{"LineWithoutColonSkipped", Message("HTTP/1.1 200 OK", kValid).insert(17, "garbage line\r\n"), 0, true},
        PacketCase{"NulBytes", WithNuls(), 0, true},
        PacketCase{"Datagram8191Bytes", Padded(8191), 0, true},
        PacketCase{"Datagram8191BytesNoLineEnd", std::string(8191, 'x'), eErrorCodeInvalid, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FinderPacket, AddedRecordCarriesEveryField)
{
    ASSERT_EQ(finder.feed(Answer()), 0);
    const auto reports = listener.reports();
    // Stops the test here if the count is wrong, because the next line indexes the first report.
    ASSERT_EQ(reports.size(), 1u);
    const _TSLDevice& r = reports[0].record;
    EXPECT_EQ(r.id, "rx01");
    EXPECT_EQ(r.index, 0xFFFFFFFFu);
    EXPECT_EQ(r.name, "rx01");
    EXPECT_EQ(r.ip, "192.168.1.10");
    EXPECT_EQ(r.port, 42302);
    EXPECT_EQ(r.mss, 1400);
    EXPECT_EQ(r.ss, 3);
    // The whole map is compared, so an unexpected extra attribute fails just as a missing one
    // does.
    const std::map<std::string, std::string> want = {
        {"appVer", "1.2"},          {"vendor", "Kestrafin"},     {"protVer", "2.9.0.0"},
        {"mac", "02:11:22:33:44:55"}, {"model", "X1"},            {"tslName", "Tessyl"},
        {"tslVersion", "2.9.0.0"},  {"ifName", "wlan0"},         {"ifMAC", "02:AA:BB:CC:DD:EE"},
        {"ifIP", "192.168.1.10"},   {"wifiNetworkMode", "2"},    {"wifiSSID", "office"},
        {"osdIP", "192.168.1.11"},
    };
    EXPECT_EQ(r.attributes, want);

    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    ASSERT_EQ(list.size(), 1u);
    // The listed copy has 6 attributes where the report had 13: the protocol version under
    // "protVer", the interface and Wi-Fi values and "osdIP" appear only in the report. The MSS is
    // in both.
    const std::map<std::string, std::string> listed = {
        {"appVer", "1.2"}, {"vendor", "Kestrafin"}, {"mac", "02:11:22:33:44:55"},
        {"model", "X1"},   {"tslName", "Tessyl"},   {"tslVersion", "2.9.0.0"},
    };
    EXPECT_EQ(list[0].attributes, listed);
    EXPECT_EQ(list[0].mss, 1400);
}

// One receiver goes through its whole life here, and each step relies on the state the step before
// it left.
TEST_F(FinderPacket, RepeatsUpdatesAndRemovals)
{
    ASSERT_EQ(finder.feed(Answer()), 0);
    ASSERT_EQ(finder.feed(Answer()), 0);
    EXPECT_EQ(listener.ops(), std::vector<std::string>{"Added"}) << "an unchanged answer reports nothing";

    ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders(), "SERVER", "Tessyl_WPS Receiver/9 Tessyl/3.0 MODEL/Y2"))), 0);
    EXPECT_EQ(listener.count("Updated"), 0u) << "versions and model alone are no change";

    // Same SERVER as in the step before, but the port moves from 42302 to 42303, and that is what
    // triggers the report. The record then mixes sources: the model and "protVer" come from the
    // table, "tslVersion" from this message.
    ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders("02:11:22:33:44:55", "192.168.1.10", "42303"), "SERVER",
                                      "Tessyl_WPS Receiver/9 Tessyl/3.0 MODEL/Y2"))),
              0);
    ASSERT_EQ(listener.count("Updated"), 1u);
    const auto updated = listener.reports().back().record;
    EXPECT_EQ(updated.port, 42303);
    EXPECT_EQ(updated.attributes.at("model"), "X1") << "the first answer's model stays";
    EXPECT_EQ(updated.attributes.at("tslVersion"), "3.0") << "this message's protocol version";
    EXPECT_EQ(updated.attributes.at("protVer"), "2.9.0.0") << "the table's protocol version";

    // Several values change in this one message, yet it adds a single report, taking the count
    // from 1 to 2.
    ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders(), "OPT", "MSS=1200"))), 0);
    EXPECT_EQ(listener.count("Updated"), 2u) << "port back, MSS, SS and Wi-Fi values changed";

    // The message before this one had no SSID in its OPT header, so the "office" checked below
    // shows that the removal record is filled from the message that caused it.
    ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders(), "CACHE-CONTROL", "max-age=0"))), 0);
    ASSERT_EQ(listener.count("Removed"), 1u);
    const auto removed = listener.reports().back().record;
    EXPECT_EQ(removed.attributes.at("mac"), "02:11:22:33:44:55");
    EXPECT_EQ(removed.attributes.at("wifiSSID"), "office") << "a removal by message carries the message's values";
    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    EXPECT_TRUE(list.empty());
}

TEST_F(FinderPacket, OptionalHeadersIfAndOpt)
{
    // Bad optional values do not cost the receiver its place: each case is still added, with the
    // value replaced. Network modes 7 and -1 become "0" while 5 is kept. The IF value here has 7
    // colon-separated pieces where a full one has 8 (name, six MAC bytes, address), and all three
    // interface attributes come out empty.
    const struct {
        const char* name;
        const char* header;
        const char* value;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"NetworkModeOutOfRange", "OPT", "NM=7,SSID=office", {{"wifiNetworkMode", "0"}, {"wifiSSID", "office"}}},
        {"NegativeNetworkMode", "OPT", "NM=-1", {{"wifiNetworkMode", "0"}}},
        {"EmptyItemSkipped", "OPT", "SSID=,NM=5", {{"wifiSSID", ""}, {"wifiNetworkMode", "5"}}},
        {"LaterItemWins", "OPT", "SSID=a,SSID=b", {{"wifiSSID", "b"}}},
        {"IfOfSevenPieces", "IF", "wlan0:02:AA:BB:CC:DD:192.168.1.10", {{"ifName", ""}, {"ifMAC", ""}, {"ifIP", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener.clear();
        // All cases use the same MAC, so without this the later answers would meet a known
        // receiver instead of being added.
        finder.removeAllDevices();
        // Drops whatever the removal reported, so that the single report expected below is the one
        // for this case's answer.
        listener.clear();
        ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders(), c.header, c.value))), 0);
        const auto reports = listener.reports();
        ASSERT_EQ(reports.size(), 1u);
        // Only the named keys are compared. at() throws on a missing key, so an attribute expected
        // to be empty must still be present.
        for (const auto& [key, value] : c.want)
            EXPECT_EQ(reports[0].record.attributes.at(key), value) << key;
    }
}

TEST_F(FinderPacket, AnyVendorAcceptsEveryTessylTarget)
{
    finder.close();
    open("*");
    // ST and USN change together because a USN that names another target than ST is refused.
    const Headers other = With(With(ReceiverHeaders(), "ST", "urn:Other:service:Tessyl:2.0"), "USN",
                               "uuid:rx07:02:11:22:33:44:77:urn:Other:service:Tessyl:2.0");
    ASSERT_EQ(finder.feed(Answer(other)), 0);
    ASSERT_EQ(listener.count("Added"), 1u);
    EXPECT_EQ(listener.reports()[0].record.attributes.at("vendor"), "Other");
    // A bare target with no vendor part is still refused, even when any vendor is accepted.
    EXPECT_EQ(finder.feed(Answer(With(other, "ST", "Tessyl:2."))), eErrorCodeInvalid);
}

TEST_F(FinderPacket, OwnVendorTargetIsAccepted)
{
    finder.close();
    open("Acme");
    // The MAC differs from the default one, so this answer and the default answer count as two
    // receivers and give two "Added" reports.
    const Headers acme = With(With(ReceiverHeaders(), "ST", "urn:Acme:service:Tessyl:2.0"), "USN",
                              "uuid:rx08:02:11:22:33:44:88:urn:Acme:service:Tessyl:2.0");
    EXPECT_EQ(finder.feed(Answer(acme)), 0);
    EXPECT_EQ(finder.feed(Answer()), 0) << "the default target stays accepted";
    EXPECT_EQ(listener.count("Added"), 2u);
}

// Any LAN host can claim receivers: the table stops growing at its cap, known ones still
// update, and a removal makes room again.
TEST_F(FinderPacket, TableIsBounded)
{
    // Puts the index into the last two bytes: 300 is 0x012C and gives "02:00:00:00:01:2C". The
    // text is 17 characters plus the NUL, and the values stay distinct up to 65535.
    auto macOf = [](size_t i) {
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:00:%02X:%02X", unsigned(i >> 8), unsigned(i & 0xFF));
        return std::string(mac);
    };
    // The <= sends one receiver more than the cap. That last answer still returns 0, so only the
    // counts below show that it was not added.
    for (size_t i = 0; i <= DeviceFinderBroadcast::kMaxReceivers; ++i)
        ASSERT_EQ(finder.feed(Answer(ReceiverHeaders(macOf(i)))), 0);
    EXPECT_EQ(listener.count("Added"), DeviceFinderBroadcast::kMaxReceivers);
    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    EXPECT_EQ(list.size(), DeviceFinderBroadcast::kMaxReceivers);

    // A new address for a known MAC is reported as an update although the table is full.
    ASSERT_EQ(finder.feed(Answer(ReceiverHeaders(macOf(0), "192.168.1.99"))), 0);
    EXPECT_EQ(listener.count("Updated"), 1u);
    ASSERT_EQ(finder.feed(Answer(With(ReceiverHeaders(macOf(1)), "CACHE-CONTROL", "max-age=0"))), 0);
    // The receiver turned away in the loop is accepted now that entry 1 is gone. The count reaches
    // the cap plus one because it adds up reports and does not fall with removals.
    ASSERT_EQ(finder.feed(Answer(ReceiverHeaders(macOf(DeviceFinderBroadcast::kMaxReceivers)))), 0);
    EXPECT_EQ(listener.count("Added"), DeviceFinderBroadcast::kMaxReceivers + 1);
}

TEST_F(FinderPacket, LongMacsThatMatchInTheFieldAreOneReceiver)
{
    // Both MACs are 40 characters long and differ only in the last one, while keeping six
    // colon-separated pieces like an ordinary MAC.
    const std::string longMac = "0211223344556677889900AA:BB:CC:DD:EE:FF";
    ASSERT_EQ(finder.feed(Answer(ReceiverHeaders(longMac + "1"))), 0);
    ASSERT_EQ(finder.feed(Answer(ReceiverHeaders(longMac + "2"))), 0);
    std::vector<_TSLDevice> list;
    finder.getDeviceList(list);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(listener.count("Added"), 1u);
}

TEST_F(FinderPacket, InitStringBuildsIdentity)
{
    // Seen through the request the finder would send: see the search tests; here only
    // the failures of open.
    finder.close();
    // Each lambda is called on the spot to build a default identity with one field changed.
    const struct {
        const char* name;
        test::Identity id;
        int result;
    } cases[] = {
        {"Type9", [] { test::Identity i; i.type = 9; return i; }(), eErrorCodeInvalid},
        {"TypeMinus1", [] { test::Identity i; i.type = -1; return i; }(), eErrorCodeInvalid},
        {"NoModel", [] { test::Identity i; i.writeModel = false; return i; }(), eErrorCodeNotExist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteIdentity(c.id);
        EXPECT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), c.result);
        // The same code a second time shows that the failed open left nothing behind; a finder
        // that had stayed open would answer eErrorCodeBusy.
        EXPECT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), c.result) << "left closed";
    }
    // A good identity comes first, so the next two refusals can only be due to the null listener
    // and port 0.
    test::WriteIdentity({});
    EXPECT_EQ(finder.open(nullptr, DeviceFinderBroadcast::kPort, 0, false), eErrorCodeInvalid);
    EXPECT_EQ(finder.open(&listener, 0, 0, false), eErrorCodeInvalid);
    ASSERT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), 0);
    EXPECT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), eErrorCodeBusy);
}

}  // namespace
}  // namespace TSL

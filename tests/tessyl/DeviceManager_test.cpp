// Device registry: each operation's checks and results, the listener calls of every handler in order, retention, merges and re-keys, list selection, TXT parsing, and calls from the listener.
#include "DeviceManager.h"

#include "DeviceManagerFixtures.h"
#include "HexBytes.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace TSL {
namespace {

using test::Discovery;
using test::RecordingDeviceListener;
using test::TestDeviceManager;
using Lines = std::vector<std::string>;
using DescMap = std::map<std::string, DeviceManager::_DeviceDesc>;

// Serves as both name and address of the typed records. With no MAC given, a record is keyed by
// this text, so the same constant is also the uid that the listener lines and later calls use.
constexpr const char* kAddr = "10.0.0.5";
constexpr uint16_t kTslPort = 42302;
constexpr const char* kMac = "02:11:22:33:44:55";

// Fills a zeroed struct and copies at most size minus one bytes into each field, so the last byte
// stays zero and a longer text is cut instead of running on. LogInTextsAreReadWithinTheirFields
// covers fields without a terminator by filling them itself.
ServerInformations Info(const char* host, const char* mac, const char* model = "M1", const char* vendor = "V1")
{
    ServerInformations info{};
    strncpy(info.hostname, host, sizeof(info.hostname) - 1);
    strncpy(info.mac, mac, sizeof(info.mac) - 1);
    strncpy(info.model, model, sizeof(info.model) - 1);
    strncpy(info.vendor, vendor, sizeof(info.vendor) - 1);
    return info;
}

// An open registry without a finder, its recording listener, and the lines since the last mark.
class DeviceManagerTest : public ::testing::Test {
protected:
    // The switch has to go off before open, because open is the step that starts a finder.
    // Switched later, real discovery reports could mix with the lines a test expects.
    void SetUp() override
    {
        test::SwitchFinderOff();
        ASSERT_EQ(0, dm.open(&listener));
    }

    // Returns the lines logged since the previous call and moves the mark to the end. After one
    // Added has been read, mSeen is 1, so a following unlock yields just its Unlocked line. No
    // waiting is needed here: the tests count on an operation's listener calls being logged by the
    // time it returns.
    Lines fresh()
    {
        const Lines all = listener.lines();
        Lines out(all.begin() + long(mSeen), all.end());
        mSeen = all.size();
        return out;
    }

    // Enters a record and throws away its Added line, together with any line not yet read, so the
    // next fresh() starts at the step under test. A failed ASSERT in here leaves this helper but
    // not the calling test.
    void addByHand(const char* addr = kAddr, const char* mac = nullptr, bool bookmarked = false)
    {
        ASSERT_EQ(0, dm.addDevice(addr, mac, addr, kTslPort, bookmarked));
        fresh();
    }

    // The record is taken by value because the handler wants a pointer to a non-const one: table
    // rows that are const can be passed, and each call works on its own copy. No finder object is
    // needed, so null stands in its place.
    int discover(_TSLDevice t) { return dm.onDeviceFinderBroadcastAdded(nullptr, &t); }
    int lose(_TSLDevice t) { return dm.onDeviceFinderBroadcastRemoved(nullptr, &t); }

    // The discovery port 7000 differs from kTslPort on purpose. After a merge the port alone tells
    // which of the two records a value came from.
    static _TSLDevice Seen(const char* id = "Room-7", const char* mac = kMac, const char* ip = "10.0.0.9")
    {
        return Discovery(id, ip, 7000, {{"mac", mac}, {"model", "WPS"}});
    }

    // Declared before dm, so it is destroyed after it. The registry keeps calling the listener it
    // was opened with, which therefore has to outlive it.
    RecordingDeviceListener listener;
    TestDeviceManager dm;

private:
    // Number of listener lines already handed out by fresh(). It can only grow along with the log,
    // which keeps the iterator arithmetic there within range.
    size_t mSeen = 0;
};

// ---- Operations: checks, closed registry, unknown and known records ----

struct OpRow {
    const char* name;
    std::function<int(DeviceManager&, const char* id)> call;
    // What the call gives on an open registry for an id without a record. Removing such an id
    // counts as done and gives 0, while the other operations in the table give -987.
    int unknownResult;
    Lines knownLines;  // on a hand-entered STANDBY record kAddr
};

const StreamLayoutRect kRect = {0, 0, 960, 540};
// The MAC is empty so that the log-in renames the record without re-keying it. With a MAC, the
// expected lines would stand under a different uid than kAddr.
const ServerInformations kInfoNoMac = Info("Room A", "");
const ServerCapabilities kCaps = {1, 0, 2, 1920, 1080, 0, 0};

const std::vector<OpRow>& OpRows()
{
    // Rows with no expected lines ask for what a new record already is: STANDBY, unbookmarked,
    // muted and locked. Such a call succeeds silently. The setRemoteViewEnable row expects a
    // disabled report although it asks for true, because the record has no capabilities yet and so
    // feature bit zero is not set; the call still returns 0.
    static const std::vector<OpRow> rows = {
        {"removeDevice", [](DeviceManager& m, const char* id) { return m.removeDevice(id); }, 0,
         {"Removed 10.0.0.5"}},
        {"setNameAndTxt", [](DeviceManager& m, const char* id) { return m.setNameAndTxt(id, "Room", nullptr, 0); },
         -987, {"Updated 10.0.0.5"}},
        {"setServerInformations",
         [](DeviceManager& m, const char* id) { return m.setServerInformations(id, &kInfoNoMac); }, -987,
         {"NameChanged 10.0.0.5 10.0.0.5 Room A", "VendorAndModelUpdated 10.0.0.5 V1 M1"}},
        {"setServerCapabilities",
         [](DeviceManager& m, const char* id) { return m.setServerCapabilities(id, &kCaps, "{}"); }, -987,
         {"CapabilitiesUpdated 10.0.0.5"}},
        {"resetStateToStandby", [](DeviceManager& m, const char* id) { return m.resetStateToStandby(id); }, -987, {}},
        {"bookmark", [](DeviceManager& m, const char* id) { return m.bookmark(id); }, -987,
         {"BookmarkChanged 10.0.0.5 1"}},
        {"unbookmark", [](DeviceManager& m, const char* id) { return m.unbookmark(id); }, -987, {}},
        {"mute", [](DeviceManager& m, const char* id) { return m.mute(id, 7); }, -987, {}},
        {"unmute", [](DeviceManager& m, const char* id) { return m.unmute(id, 7); }, -987, {"Unmuted 10.0.0.5 7"}},
        {"lock", [](DeviceManager& m, const char* id) { return m.lock(id); }, -987, {}},
        {"unlock", [](DeviceManager& m, const char* id) { return m.unlock(id); }, -987, {"Unlocked 10.0.0.5"}},
        {"setRemoteViewEnable", [](DeviceManager& m, const char* id) { return m.setRemoteViewEnable(id, true); },
         -987, {"RemoteViewDisabled 10.0.0.5"}},
        {"setState", [](DeviceManager& m, const char* id) { return m.setState(id, kDeviceStateConnected); }, -987,
         {"StateChanged 10.0.0.5 STANDBY CONNECTED"}},
        {"setLayout",
         [](DeviceManager& m, const char* id) {
             // The listener line shows the arguments in call order: stream 3, position 2, the
             // rectangle, then 2 for the number of projectings.
             return m.setLayout(id, 3, static_cast<_StreamLayoutPosition>(2), &kRect, 2);
         },
         -987, {"StreamLayoutChanged 10.0.0.5 3 2 0,0,960,540 2"}},
        {"getNameAndAddress",
         [](DeviceManager& m, const char* id) {
             // All three outputs are supplied, since a null one is refused with -998 as well and
             // would hide which check on the id gave the result.
             std::string name, address;
             unsigned short port = 0;
             return m.getNameAndAddress(id, &name, &address, &port);
         },
         -987, {}},
    };
    return rows;
}

TEST_F(DeviceManagerTest, EachOperationChecksIdThenOpenThenRecord)
{
    DeviceManager closed;
    // Each row gets its own registry and listener, because rows such as removeDevice and setState
    // would otherwise change the record that the next row starts from.
    for (const OpRow& row : OpRows()) {
        SCOPED_TRACE(row.name);
        RecordingDeviceListener l;
        DeviceManager m;
        ASSERT_EQ(0, m.open(&l));
        ASSERT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
        // One line is there by now, the Added of the record. Everything the row itself causes is
        // measured from this point.
        const size_t before = l.lines().size();
        EXPECT_EQ(-998, row.call(m, nullptr));
        EXPECT_EQ(-998, row.call(m, ""));
        // The empty id on a closed registry fails both checks, so the code returned shows their
        // order: -998 for the argument and not -997 for the closed registry. The next line passes
        // a good id and gets as far as -997.
        EXPECT_EQ(-998, row.call(closed, ""));  // the arguments come first
        EXPECT_EQ(-997, row.call(closed, kAddr));
        EXPECT_EQ(row.unknownResult, row.call(m, "10.0.0.6"));
        EXPECT_EQ(before, l.lines().size()) << "no call for refused or unknown ids";
        EXPECT_EQ(0, row.call(m, kAddr));
        const Lines all = l.lines();
        EXPECT_EQ(row.knownLines, Lines(all.begin() + long(before), all.end()));
        EXPECT_TRUE(l.faults().empty());
    }
}

TEST_F(DeviceManagerTest, PointerArgumentsAreRefusedBeforeAnythingIsPosted)
{
    addByHand();
    std::string name, address;
    unsigned short port = 0;
    DescMap out;
    // In each row the remaining arguments are valid and kAddr has a record, so -998 can come from
    // the named argument alone. The cast in the last row picks the removeDevice overload that
    // takes a record instead of an id.
    const struct {
        const char* what;
        std::function<int()> call;
    } rows[] = {
        {"null info", [&] { return dm.setServerInformations(kAddr, nullptr); }},
        {"null caps", [&] { return dm.setServerCapabilities(kAddr, nullptr, "{}"); }},
        {"null rect", [&] { return dm.setLayout(kAddr, 1, kStreamLayoutPositionFirst, nullptr, 1); }},
        {"empty name", [&] { return dm.setNameAndTxt(kAddr, "", nullptr, 0); }},
        {"null name", [&] { return dm.setNameAndTxt(kAddr, nullptr, nullptr, 0); }},
        {"null name out", [&] { return dm.getNameAndAddress(kAddr, nullptr, &address, &port); }},
        {"null address out", [&] { return dm.getNameAndAddress(kAddr, &name, nullptr, &port); }},
        {"null port out", [&] { return dm.getNameAndAddress(kAddr, &name, &address, nullptr); }},
        {"null list", [&] { return dm.getDeviceList(true, true, nullptr); }},
        {"null connected list", [&] { return dm.getConnectedDeviceList(nullptr); }},
        {"null bookmarked list", [&] { return dm.getBookmarkedDeviceList(true, nullptr); }},
        {"empty add name", [&] { return dm.addDevice("", nullptr, kAddr, kTslPort, false); }},
        {"empty add address", [&] { return dm.addDevice("A", nullptr, "", kTslPort, false); }},
        {"null add address", [&] { return dm.addDevice("A", nullptr, nullptr, kTslPort, false); }},
        {"add port 0", [&] { return dm.addDevice("A", nullptr, "10.0.0.7", 0, false); }},
        {"null finder record", [&] { return dm.onDeviceFinderBroadcastAdded(nullptr, nullptr); }},
        {"null removed record", [&] { return dm.removeDevice(static_cast<_TSLDevice*>(nullptr), 1); }},
    };
    for (const auto& row : rows)
        EXPECT_EQ(-998, row.call()) << row.what;
    // The null finder records are silent here too. This differs from a record that is present but
    // has no MAC, which also gives -998 but sends the listener an Error line, as
    // MacAttributeIsExactlyMacOrMacInCapitals shows.
    EXPECT_EQ(Lines{}, fresh());
}


// ---- Queries and their failure defaults ----

TEST_F(DeviceManagerTest, QueriesGiveTheFlagOrTheirFailureDefault)
{
    // The record is moved away from the failure defaults where possible: bookmarked, unmuted and
    // PROJECTING. An answer that came from a default instead of the record would then differ from
    // the known row.
    addByHand(kAddr, nullptr, true);
    ASSERT_EQ(0, dm.unmute(kAddr, 1));
    ASSERT_EQ(0, dm.setState(kAddr, kDeviceStateProjecting));
    fresh();
    DeviceManager closed;
    const struct {
        const char* what;
        DeviceManager* m;
        const char* id;
        // The failure defaults are not uniform. An unknown id on an open registry reads as muted
        // and locked, while a null or empty id or a closed registry reads as neither. In all the
        // failing rows the record counts as manual, not bookmarked and OFFLINE, so callers cannot
        // tell a missing record from an offline one by getState.
        bool manual, bookmarked, muted, locked;
        _DeviceState state;
    } rows[] = {
        {"known", &dm, kAddr, true, true, false, true, kDeviceStateProjecting},
        {"unknown", &dm, "10.0.0.6", true, false, true, true, kDeviceStateOffline},
        {"null id", &dm, nullptr, true, false, false, false, kDeviceStateOffline},
        {"empty id", &dm, "", true, false, false, false, kDeviceStateOffline},
        {"closed", &closed, kAddr, true, false, false, false, kDeviceStateOffline},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.manual, row.m->isManual(row.id));
        EXPECT_EQ(row.bookmarked, row.m->isBookmarked(row.id));
        EXPECT_EQ(row.muted, row.m->isMuted(row.id));
        EXPECT_EQ(row.locked, row.m->isLocked(row.id));
        EXPECT_EQ(row.state, row.m->getState(row.id));
    }
    // The strings start with other contents so that it shows that the call replaces them.
    std::string name = "x", address = "y";
    unsigned short port = 0;
    ASSERT_EQ(0, dm.getNameAndAddress(kAddr, &name, &address, &port));
    EXPECT_EQ(kAddr, name);
    EXPECT_EQ(kAddr, address);
    EXPECT_EQ(kTslPort, port);
    EXPECT_EQ(Lines{}, fresh());
}

// ---- Hand-entered records ----

TEST_F(DeviceManagerTest, AddDeviceByAddressOrMacAndOnlyOnce)
{
    ASSERT_EQ(0, dm.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
    // Adding a known uid again succeeds but leaves the record alone, hence a single Added line for
    // kAddr below.
    ASSERT_EQ(0, dm.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
    ASSERT_EQ(0, dm.addDevice("Board", kMac, "10.0.0.8", 7000, true));
    EXPECT_EQ((Lines{"Added 10.0.0.5", "Added 02:11:22:33:44:55"}), fresh());
    const auto byAddress = listener.copy(kAddr);
    EXPECT_EQ("", byAddress.mac);
    EXPECT_EQ(kAddr, byAddress._DeviceDesc::name);
    EXPECT_TRUE(byAddress.manual);
    EXPECT_TRUE(byAddress.muted);
    EXPECT_TRUE(byAddress.locked);
    EXPECT_FALSE(byAddress.bookmarked);
    EXPECT_EQ(kDeviceStateStandby, byAddress.state);
    // Until a layout is set, the stream id holds the reserved value kNoStreamId and the rectangle
    // holds -1, so "no layout yet" can be told from a real rectangle at 0,0.
    EXPECT_EQ(DeviceManager::kNoStreamId, byAddress.streamId);
    EXPECT_EQ(-1, byAddress.layoutRect.x);
    EXPECT_EQ(-1, byAddress.layoutRect.height);
    // The qualified name selects the discovery part, which has its own name, address and port.
    // Typing in a record fills only the outer fields, so this port stays 0 while the outer one is
    // kTslPort.
    EXPECT_EQ(0u, byAddress._TSLDevice::port);
    EXPECT_TRUE(byAddress.attributes.empty());
    const auto byMac = listener.copy(kMac);
    EXPECT_EQ(kMac, byMac.mac);
    EXPECT_EQ("10.0.0.8", byMac._DeviceDesc::ip);
    EXPECT_TRUE(byMac.bookmarked);
}

TEST_F(DeviceManagerTest, RemovingKeepsBookmarkedRecordsOfflineAndAddingBringsThemBack)
{
    addByHand("10.0.0.1", nullptr, true);
    addByHand("10.0.0.2");
    addByHand("10.0.0.3", nullptr, true);
    ASSERT_EQ(0, dm.setState("10.0.0.3", kDeviceStateConnected));
    fresh();
    ASSERT_EQ(0, dm.removeDevice("10.0.0.1"));
    ASSERT_EQ(0, dm.removeDevice("10.0.0.1"));  // told again though OFFLINE already
    EXPECT_EQ((Lines{"StateChanged 10.0.0.1 STANDBY OFFLINE", "StateChanged 10.0.0.1 OFFLINE OFFLINE"}), fresh());
    // The false here does not clear the bookmark. For a uid that already has a record the call
    // just brings it from OFFLINE back to STANDBY.
    ASSERT_EQ(0, dm.addDevice("10.0.0.1", nullptr, "10.0.0.1", kTslPort, false));
    EXPECT_EQ((Lines{"StateChanged 10.0.0.1 OFFLINE STANDBY"}), fresh());
    EXPECT_TRUE(dm.isBookmarked("10.0.0.1")) << "a known uid keeps its record";
    // Records are handled in key order. An explicit removal also takes a bookmarked CONNECTED
    // record offline, whereas a discovery loss leaves a busy record as it is.
    ASSERT_EQ(0, dm.removeAllDevices());
    EXPECT_EQ((Lines{"StateChanged 10.0.0.1 STANDBY OFFLINE", "Removed 10.0.0.2",
                     "StateChanged 10.0.0.3 CONNECTED OFFLINE"}),
              fresh());
    EXPECT_TRUE(listener.faults().empty());
}

// ---- Retention ----

TEST_F(DeviceManagerTest, RetentionDropsIdleUnbookmarkedRecordsThatAreHandEnteredOrUnseen)
{
    enum Kind { kManual, kSeen, kUnseen };
    const char* kKindName[] = {"manual", "seen", "unseen"};
    const _DeviceState states[] = {kDeviceStateOffline, kDeviceStateStandby, kDeviceStateConnecting,
                                   kDeviceStateConnected, kDeviceStateDisconnecting};
    // Walks through three kinds, two bookmark settings and five final states, which makes 30
    // cases, each with a new registry. Each case brings the record to PROJECTING, adjusts what
    // decides retention while that state protects it, and then lets one last setState trigger the
    // decision.
    for (Kind kind : {kManual, kSeen, kUnseen}) {
        for (bool bookmarked : {false, true}) {
            for (_DeviceState state : states) {
                SCOPED_TRACE(std::string(kKindName[kind]) + (bookmarked ? " bookmarked " : " ") +
                             kDeviceStateString[state]);
                RecordingDeviceListener l;
                DeviceManager m;
                ASSERT_EQ(0, m.open(&l));
                std::string uid = kAddr;
                if (kind == kManual) {
                    // Entered as bookmarked even for the unbookmarked cases. The bookmark is taken
                    // away further down, once the record is busy and cannot be dropped for it.
                    ASSERT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, true));
                } else {
                    _TSLDevice t = Seen();
                    uid = kMac;
                    ASSERT_EQ(0, m.onDeviceFinderBroadcastAdded(nullptr, &t));
                    ASSERT_EQ(0, m.bookmark(kMac));
                }
                // Busy first, so that nothing below drops it before the last step.
                ASSERT_EQ(0, m.setState(uid.c_str(), kDeviceStateProjecting));
                if (kind == kUnseen) {
                    _TSLDevice t = Seen();
                    // The loss arrives while the record is PROJECTING, so the record stays and
                    // merely stops counting as seen by discovery. In STANDBY the same report would
                    // remove it or take it OFFLINE at once.
                    ASSERT_EQ(0, m.onDeviceFinderBroadcastRemoved(nullptr, &t));
                }
                if (!bookmarked) {
                    ASSERT_EQ(0, m.unbookmark(uid.c_str()));
                }
                ASSERT_EQ(0, m.setState(uid.c_str(), state));
                const bool idle = state == kDeviceStateOffline || state == kDeviceStateStandby;
                // The retention rule: a record goes when it is idle, not bookmarked and not
                // currently seen by discovery. A typed record set to STANDBY without a bookmark is
                // dropped, the same one set to CONNECTING stays, and a seen one stays even when
                // OFFLINE.
                const bool dropped = idle && !bookmarked && kind != kSeen;
                EXPECT_EQ(dropped ? 1u : 0u, l.log.count("Removed"));
                // A dropped record has no state any more, so getState gives its OFFLINE default
                // even if the last state set was STANDBY.
                EXPECT_EQ(dropped ? kDeviceStateOffline : state, m.getState(uid.c_str()));
                const Lines all = l.lines();
                // The state change is told before the removal. For a dropped record it is
                // therefore the last line but one, otherwise the last.
                EXPECT_EQ("StateChanged " + uid + " PROJECTING " + kDeviceStateString[state],
                          all[all.size() - (dropped ? 2 : 1)]);
                EXPECT_TRUE(l.faults().empty());
            }
        }
    }
}

TEST_F(DeviceManagerTest, StandbyOfAHandEnteredRecordReportsTheStateThenRemoves)
{
    addByHand();
    ASSERT_EQ(0, dm.setState(kAddr, kDeviceStateConnected));
    ASSERT_EQ(0, dm.unmute(kAddr, 4));
    ASSERT_EQ(0, dm.unlock(kAddr));
    // The bookmark keeps the record through the reset. Without it the record would be dropped, and
    // the isMuted and isLocked checks below would get true merely as the default for an unknown
    // id.
    ASSERT_EQ(0, dm.bookmark(kAddr));
    fresh();
    // The reset puts muting and locking back as well, but reports the state change alone, with no
    // Muted or Locked line.
    ASSERT_EQ(0, dm.resetStateToStandby(kAddr));
    EXPECT_EQ((Lines{"StateChanged 10.0.0.5 CONNECTED STANDBY"}), fresh());
    EXPECT_TRUE(dm.isMuted(kAddr));
    EXPECT_TRUE(dm.isLocked(kAddr));
    // Taking the bookmark off a typed record in STANDBY removes its last reason to stay, so the
    // removal follows at once, after the bookmark line.
    ASSERT_EQ(0, dm.unbookmark(kAddr));
    EXPECT_EQ((Lines{"BookmarkChanged 10.0.0.5 0", "Removed 10.0.0.5"}), fresh());
}

// ---- Setters report changes only ----

TEST_F(DeviceManagerTest, SettersReportOnlyChanges)
{
    const struct {
        const char* what;
        // The commas inside the rows run the calls from left to right. In the first row the record
        // starts muted, so unmute with 2 and mute with 3 each change something, and mute with 4
        // finds it muted and stays silent. Calls that change nothing do not drop the record
        // either, although it is idle and unbookmarked.
        std::function<void(DeviceManager&)> run;
        Lines lines;
    } rows[] = {
        {"mute twice after unmute",
         [](DeviceManager& m) { m.unmute(kAddr, 2), m.mute(kAddr, 3), m.mute(kAddr, 4); },
         {"Unmuted 10.0.0.5 2", "Muted 10.0.0.5 3"}},
        {"unlock twice, lock", [](DeviceManager& m) { m.unlock(kAddr), m.unlock(kAddr), m.lock(kAddr); },
         {"Unlocked 10.0.0.5", "Locked 10.0.0.5"}},
        {"bookmark twice", [](DeviceManager& m) { m.bookmark(kAddr), m.bookmark(kAddr); },
         {"BookmarkChanged 10.0.0.5 1"}},
        {"same state", [](DeviceManager& m) { m.setState(kAddr, kDeviceStateStandby); }, {}},
        {"standby when standby", [](DeviceManager& m) { m.resetStateToStandby(kAddr); }, {}},
        {"layout each time",
         [](DeviceManager& m) {
             // Layouts are not compared with the stored one: the same call made twice is reported
             // twice.
             m.setLayout(kAddr, 1, kStreamLayoutPositionFirst, &kRect, 1);
             m.setLayout(kAddr, 1, kStreamLayoutPositionFirst, &kRect, 1);
         },
         {"StreamLayoutChanged 10.0.0.5 1 1 0,0,960,540 1", "StreamLayoutChanged 10.0.0.5 1 1 0,0,960,540 1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingDeviceListener l;
        DeviceManager m;
        ASSERT_EQ(0, m.open(&l));
        ASSERT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
        row.run(m);
        const Lines all = l.lines();
        // Skips the Added line that comes from setting up the record.
        EXPECT_EQ(row.lines, Lines(all.begin() + 1, all.end()));
    }
}

TEST_F(DeviceManagerTest, LayoutIsStoredWithTheStream)
{
    addByHand();
    const StreamLayoutRect rect = {10, 20, 640, 360};
    // Each argument has a value of its own, so two of them stored in each other's place would show
    // up in the copy.
    ASSERT_EQ(0, dm.setLayout(kAddr, 9, static_cast<_StreamLayoutPosition>(4), &rect, 3));
    const auto copy = listener.copy(kAddr);
    EXPECT_EQ(9u, copy.streamId);
    EXPECT_EQ(4, int(copy.layoutPosition));
    EXPECT_EQ(640, copy.layoutRect.width);
    EXPECT_EQ(3, copy.numOfProjectings);
}

TEST_F(DeviceManagerTest, RemoteViewFollowsFeatureBitZero)
{
    const struct {
        uint64_t features;
        // Traced for features 0x2: bit zero is clear, so the first enable and the second one each
        // report disabled, and the final disable is silent. For 0x1 the enable is reported, the
        // first disable is reported, and the second disable is silent. Either way two lines
        // result.
        Lines enableThenDisable;
        bool enabled;
    } rows[] = {
        {0x1, {"RemoteViewEnabled 10.0.0.5", "RemoteViewDisabled 10.0.0.5"}, true},
        {0x3, {"RemoteViewEnabled 10.0.0.5", "RemoteViewDisabled 10.0.0.5"}, true},
        // Refused: reported disabled, stays off, so a second enable is refused again and
        // the disable finds nothing to change.
        {0x2, {"RemoteViewDisabled 10.0.0.5", "RemoteViewDisabled 10.0.0.5"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.features);
        RecordingDeviceListener l;
        DeviceManager m;
        ASSERT_EQ(0, m.open(&l));
        ASSERT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
        ServerCapabilities caps{};
        caps.features = row.features;
        ASSERT_EQ(0, m.setServerCapabilities(kAddr, &caps, nullptr));
        ASSERT_EQ(0, m.setRemoteViewEnable(kAddr, true));
        EXPECT_EQ(row.enabled, l.copy(kAddr).remoteViewEnabled);
        EXPECT_EQ(row.enabled, l.copy(kAddr).remoteViewSupported);
        // Rows that were enabled get a disable here, and refused rows get a second enable. Both
        // then end with the same disable, which has nothing left to change.
        ASSERT_EQ(0, m.setRemoteViewEnable(kAddr, row.enabled ? false : true));
        ASSERT_EQ(0, m.setRemoteViewEnable(kAddr, false));
        const Lines all = l.lines();
        // Skips two set-up lines, the Added and the CapabilitiesUpdated.
        EXPECT_EQ(row.enableThenDisable, Lines(all.begin() + 2, all.end()));
    }
}

TEST_F(DeviceManagerTest, CapabilitiesAreCopiedAndOptKeptWhenNull)
{
    addByHand();
    ServerCapabilities caps = {0x5, 7, 3, 3840, 2160, 11, 12};
    ASSERT_EQ(0, dm.setServerCapabilities(kAddr, &caps, "{\"a\":1}"));
    caps.width = 1280;
    // A null text means "leave as it is", so the structure is replaced while the earlier text
    // stays.
    ASSERT_EQ(0, dm.setServerCapabilities(kAddr, &caps, nullptr));
    const auto copy = listener.copy(kAddr);
    EXPECT_EQ(1280u, copy.capabilities.width);
    EXPECT_EQ(12u, copy.capabilities.timestamp);
    EXPECT_EQ("{\"a\":1}", copy.capabilitiesOpt);
    // Setting capabilities does not turn remote view on by itself; that takes a
    // setRemoteViewEnable call.
    EXPECT_FALSE(copy.remoteViewEnabled);
}

// ---- Lists ----

TEST_F(DeviceManagerTest, ListsSelectByStateAndBookmarkAndKeepEntriesAlreadyThere)
{
    addByHand("10.0.0.1");                  // STANDBY
    addByHand("10.0.0.2");                  // CONNECTED
    addByHand("10.0.0.3", nullptr, true);   // bookmarked STANDBY
    addByHand("10.0.0.4", nullptr, true);   // bookmarked PAUSED
    addByHand("10.0.0.5");                  // CONNECTING: not connected
    ASSERT_EQ(0, dm.setState("10.0.0.2", kDeviceStateConnected));
    ASSERT_EQ(0, dm.setState("10.0.0.4", kDeviceStatePaused));
    ASSERT_EQ(0, dm.setState("10.0.0.5", kDeviceStateConnecting));
    using Keys = std::vector<std::string>;
    const struct {
        const char* what;
        std::function<int(DescMap*)> query;
        Keys keys;
    } rows[] = {
        {"all", [&](DescMap* o) { return dm.getDeviceList(true, true, o); },
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {"idle and unbookmarked", [&](DescMap* o) { return dm.getDeviceList(false, false, o); },
         {"10.0.0.1", "10.0.0.5"}},
        {"without connected", [&](DescMap* o) { return dm.getDeviceList(false, true, o); },
         {"10.0.0.1", "10.0.0.3", "10.0.0.5"}},
        {"without bookmarked", [&](DescMap* o) { return dm.getDeviceList(true, false, o); },
         {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {"connected", [&](DescMap* o) { return dm.getConnectedDeviceList(o); }, {"10.0.0.2", "10.0.0.4"}},
        {"bookmarked", [&](DescMap* o) { return dm.getBookmarkedDeviceList(true, o); }, {"10.0.0.3", "10.0.0.4"}},
        {"bookmarked idle", [&](DescMap* o) { return dm.getBookmarkedDeviceList(false, o); }, {"10.0.0.3"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DescMap out;
        // The map is seeded with one key that some queries select and one that belongs to no
        // record. Queries add to the caller's map: they must neither clear it nor overwrite an
        // entry whose key is already there.
        out["10.0.0.1"].name = "kept";
        out["0.caller"].name = "caller's";
        ASSERT_EQ(0, row.query(&out));
        EXPECT_EQ("caller's", out["0.caller"].name);
        out.erase("0.caller");
        const bool selectsFirst = std::find(row.keys.begin(), row.keys.end(), "10.0.0.1") != row.keys.end();
        if (!selectsFirst)
            out.erase("10.0.0.1");
        Keys keys;
        for (const auto& [key, desc] : out)
            keys.push_back(key);
        EXPECT_EQ(row.keys, keys);
        if (selectsFirst) {
            EXPECT_EQ("kept", out["10.0.0.1"].name);
        }
        for (const auto& [key, desc] : out) {
            // The seeded entry keeps the caller's contents and so has no uid from the registry.
            // The other entries must carry their own key as uid.
            if (key != "10.0.0.1") {
                EXPECT_EQ(key, desc.uid);
            }
        }
    }
}

TEST_F(DeviceManagerTest, KeysAreOrderedByUnsignedBytes)
{
    // The first byte 0xC3 is 195 unsigned, above the 90 of Z and the 97 of a, so this key comes
    // last. Compared as signed chars it would be -61 and come first. removeAllDevices makes the
    // order visible because it works through the records by key.
    addByHand("\xC3\xA9t\xC3\xA9");
    addByHand("Zed");
    addByHand("alpha");
    ASSERT_EQ(0, dm.removeAllDevices());
    EXPECT_EQ((Lines{"Removed Zed", "Removed alpha", "Removed \xC3\xA9t\xC3\xA9"}), fresh());
}

// ---- Discovery reports ----

TEST_F(DeviceManagerTest, DiscoveryAddsUnderTheMacAndReportsOnlyChanges)
{
    ASSERT_EQ(0, discover(Seen()));
    EXPECT_EQ((Lines{"Added 02:11:22:33:44:55"}), fresh());
    const auto added = listener.copy(kMac);
    EXPECT_EQ("Room-7", added._DeviceDesc::name);
    EXPECT_EQ("10.0.0.9", added._DeviceDesc::ip);
    EXPECT_EQ(7000, added._DeviceDesc::port);
    EXPECT_EQ(kMac, added.mac);
    EXPECT_FALSE(added.manual);
    EXPECT_EQ(1u, added.sources);
    EXPECT_EQ("WPS", added.attributes.at("model"));
    const struct {
        const char* what;
        // The rows build on each other: each is compared with what the row before left behind and
        // changes one field, so their order matters. A new name gives the general Updated first
        // and then NameChanged with the old and the new name.
        _TSLDevice record;
        Lines lines;
    } rows[] = {
        {"the same again", Seen(), {}},
        {"mss", Discovery("Room-7", "10.0.0.9", 7000, {{"mac", kMac}}, 1400), {"Updated 02:11:22:33:44:55"}},
        {"ss", Discovery("Room-7", "10.0.0.9", 7000, {{"mac", kMac}}, 1400, 2), {"Updated 02:11:22:33:44:55"}},
        {"port", Discovery("Room-7", "10.0.0.9", 7001, {{"mac", kMac}}, 1400, 2), {"Updated 02:11:22:33:44:55"}},
        {"address", Discovery("Room-7", "10.0.0.10", 7001, {{"mac", kMac}}, 1400, 2), {"Updated 02:11:22:33:44:55"}},
        {"name", Discovery("Hall", "10.0.0.10", 7001, {{"mac", kMac}}, 1400, 2),
         {"Updated 02:11:22:33:44:55", "NameChanged 02:11:22:33:44:55 Room-7 Hall"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0, discover(row.record));
        // Checked against the lines of this report alone, since fresh() has already consumed those
        // of the earlier rows.
        EXPECT_EQ(row.lines, fresh());
    }
    // The discovery part's texts and attributes stay those of the first report.
    EXPECT_EQ("WPS", listener.copy(kMac).attributes.at("model"));
    EXPECT_EQ("Room-7", listener.copy(kMac).id);
    EXPECT_TRUE(listener.faults().empty());
}

TEST_F(DeviceManagerTest, MacAttributeIsExactlyMacOrMacInCapitals)
{
    const struct {
        const char* what;
        // Only the exact keys mac and MAC count, and mac wins when both are present. Other
        // spellings, and keys that merely begin alike, leave the record without a uid, so it is
        // refused.
        std::map<std::string, std::string> attributes;
        int result;
        Lines lines;
    } rows[] = {
        {"capitals only", {{"MAC", "AA"}}, 0, {"Added AA"}},
        {"both: lower case wins", {{"MAC", "AA"}, {"mac", "BB"}}, 0, {"Added BB"}},
        {"mixed case", {{"Mac", "CC"}}, -998, {"Error -998"}},
        {"longer key", {{"macs", "DD"}, {"ma", "EE"}}, -998, {"Error -998"}},
        {"none", {}, -998, {"Error -998"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, discover(Discovery("R", "10.0.0.9", 7000, row.attributes)));
        // A loss follows the same key rules as a discovery. The conditional turns any failure into
        // -998 for the comparison, and for accepted rows the loss also clears the record before
        // the next row.
        EXPECT_EQ(row.result, lose(Discovery("R", "10.0.0.9", 7000, row.attributes)) == 0 ? 0 : -998);
        Lines lines = fresh();
        if (row.result == 0) {
            EXPECT_EQ(row.lines[0], lines.at(0));
        } else {
            // One Error line comes from the discovery and one from the loss.
            EXPECT_EQ((Lines{"Error -998", "Error -998"}), lines);
        }
    }
}

TEST_F(DeviceManagerTest, DiscoveryLossRemovesOrTakesBookmarkedOffline)
{
    ASSERT_EQ(0, discover(Seen("A", "02:00:00:00:00:0A")));
    ASSERT_EQ(0, discover(Seen("B", "02:00:00:00:00:0B")));
    ASSERT_EQ(0, discover(Seen("C", "02:00:00:00:00:0C")));
    ASSERT_EQ(0, dm.bookmark("02:00:00:00:00:0B"));
    // CONNECTED makes this record busy, so its loss below changes neither its state nor its
    // presence and sends no line.
    ASSERT_EQ(0, dm.setState("02:00:00:00:00:0C", kDeviceStateConnected));
    fresh();
    ASSERT_EQ(0, lose(Seen("A", "02:00:00:00:00:0A")));
    ASSERT_EQ(0, lose(Seen("B", "02:00:00:00:00:0B")));
    ASSERT_EQ(0, lose(Seen("C", "02:00:00:00:00:0C")));   // busy: kept as it is
    ASSERT_EQ(0, lose(Seen("D", "02:00:00:00:00:0D")));   // unknown
    EXPECT_EQ((Lines{"Removed 02:00:00:00:00:0A", "StateChanged 02:00:00:00:00:0B STANDBY OFFLINE"}), fresh());
    // The report equals the first one, so nothing but the state is told. The bookmarked record was
    // kept, which is why there is no second Added.
    ASSERT_EQ(0, discover(Seen("B", "02:00:00:00:00:0B")));
    EXPECT_EQ((Lines{"StateChanged 02:00:00:00:00:0B OFFLINE STANDBY"}), fresh());
    EXPECT_TRUE(listener.faults().empty());
}

TEST_F(DeviceManagerTest, AHandEnteredRecordTakesTheWholeDiscoveryPartWhenFirstSeen)
{
    addByHand("10.0.0.9", kMac);
    ASSERT_EQ(0, dm.removeDevice(kMac));   // not bookmarked: gone
    ASSERT_EQ(0, dm.addDevice("Typed", kMac, "10.0.0.9", 7000, true));
    ASSERT_EQ(0, dm.removeDevice(kMac));   // bookmarked: OFFLINE
    fresh();
    // Address and port already equal those of the report. The Updated line therefore comes from
    // the discovery part being filled for the first time, followed by the new name and the return
    // from OFFLINE.
    ASSERT_EQ(0, discover(Seen()));
    EXPECT_EQ((Lines{"Updated 02:11:22:33:44:55", "NameChanged 02:11:22:33:44:55 Typed Room-7",
                     "StateChanged 02:11:22:33:44:55 OFFLINE STANDBY"}),
              fresh());
    const auto copy = listener.copy(kMac);
    // Once discovery has seen it, the record no longer counts as typed in, so from then on
    // retention treats it as a discovered one.
    EXPECT_FALSE(copy.manual);
    EXPECT_EQ(7000, copy._TSLDevice::port);
    EXPECT_EQ("Room-7", copy.id);
    EXPECT_EQ("WPS", copy.attributes.at("model"));
}

// ---- Log-in: server informations ----

// A receiver typed in by address, found by discovery under its MAC, bookmarked there; the
// log-in then names the MAC: the two become one record under the MAC.
TEST_F(DeviceManagerTest, LogInMergesTheDiscoveredRecordIntoTheTypedOne)
{
    addByHand("10.0.0.9");
    ASSERT_EQ(0, discover(Seen()));
    ASSERT_EQ(0, dm.bookmark(kMac));
    // The typed record is the connected one and the discovered one stays idle, which is what
    // allows the merge. The next test has it the other way round.
    ASSERT_EQ(0, dm.setState("10.0.0.9", kDeviceStateConnected));
    fresh();
    const ServerInformations info = Info("Boardroom", kMac);
    ASSERT_EQ(0, dm.setServerInformations("10.0.0.9", &info));
    // The discovered record is removed first so that its key is free when the typed record takes
    // it. UIDChanged gives the record's new uid, then the old and the new one, and all later lines
    // use the new uid. The bookmark line appears because the bookmark passes over from the removed
    // record.
    EXPECT_EQ((Lines{"Removed 02:11:22:33:44:55", "UIDChanged 02:11:22:33:44:55 10.0.0.9 02:11:22:33:44:55",
                     "NameChanged 02:11:22:33:44:55 10.0.0.9 Boardroom", "BookmarkChanged 02:11:22:33:44:55 1",
                     "VendorAndModelUpdated 02:11:22:33:44:55 V1 M1"}),
              fresh());
    // The streamed front() is evaluated only when the check fails, that is, when the list is not
    // empty.
    EXPECT_TRUE(listener.faults().empty()) << listener.faults().front();
    const auto merged = listener.mirror();
    ASSERT_EQ(1u, merged.size());
    const auto& dev = merged.at(kMac);
    // State, address and outer port come from the typed record, which holds the connection. The
    // bookmark, the sources and the discovery part with its port 7000 come from the discovered
    // one.
    EXPECT_EQ(kDeviceStateConnected, dev.state);
    EXPECT_EQ("10.0.0.9", dev._DeviceDesc::ip);
    EXPECT_EQ(kTslPort, dev._DeviceDesc::port);
    EXPECT_FALSE(dev.manual) << "manual only when both were";
    EXPECT_TRUE(dev.bookmarked);
    EXPECT_EQ(1u, dev.sources);
    EXPECT_EQ("Room-7", dev.id);
    EXPECT_EQ(7000, dev._TSLDevice::port);
    EXPECT_EQ("M1", dev.attributes.at("model")) << "the log-in's model survives the merge";
    EXPECT_EQ("V1", dev.attributes.at("vendor"));
    EXPECT_EQ(-987, dm.bookmark("10.0.0.9"));
    // Discovery now reaches the merged record.
    ASSERT_EQ(0, lose(Seen()));
    // The loss is matched to the merged record by its MAC, but the record is CONNECTED and so
    // stays as it is.
    EXPECT_EQ(kDeviceStateConnected, dm.getState(kMac));
}

TEST_F(DeviceManagerTest, LogInOntoABusyDiscoveredRecordIsRepeatedWithoutRekey)
{
    addByHand("10.0.0.9");
    ASSERT_EQ(0, discover(Seen()));
    ASSERT_EQ(0, dm.setState(kMac, kDeviceStateConnected));
    fresh();
    const ServerInformations info = Info("Boardroom", kMac);
    ASSERT_EQ(0, dm.setServerInformations("10.0.0.9", &info));
    // The MAC belongs to a record that is in use, so the typed record is neither merged, re-keyed
    // nor renamed. Repeated names both uids, and vendor and model are still stored under the old
    // address key.
    EXPECT_EQ((Lines{"Repeated 10.0.0.9 02:11:22:33:44:55", "VendorAndModelUpdated 10.0.0.9 V1 M1"}), fresh());
    EXPECT_EQ(kDeviceStateStandby, dm.getState("10.0.0.9"));
    EXPECT_EQ(kDeviceStateConnected, dm.getState(kMac));
}

TEST_F(DeviceManagerTest, LogInRekeysToTheMacOnceThenOnlyRenames)
{
    addByHand("10.0.0.9");
    const ServerInformations info = Info("Boardroom", kMac);
    ASSERT_EQ(0, dm.setServerInformations("10.0.0.9", &info));
    EXPECT_EQ((Lines{"UIDChanged 02:11:22:33:44:55 10.0.0.9 02:11:22:33:44:55",
                     "NameChanged 02:11:22:33:44:55 10.0.0.9 Boardroom",
                     "VendorAndModelUpdated 02:11:22:33:44:55 V1 M1"}),
              fresh());
    // From here on the record answers to the MAC, so the second log-in has to use that as its id.
    ASSERT_EQ(0, dm.setServerInformations(kMac, &info));
    EXPECT_EQ(Lines{}, fresh()) << "an identical log-in reports nothing";
    const ServerInformations renamed = Info("Lobby", kMac, "M2");
    ASSERT_EQ(0, dm.setServerInformations(kMac, &renamed));
    EXPECT_EQ((Lines{"NameChanged 02:11:22:33:44:55 Boardroom Lobby",
                     "VendorAndModelUpdated 02:11:22:33:44:55 V1 M2"}),
              fresh());
    EXPECT_TRUE(listener.faults().empty());
}

TEST_F(DeviceManagerTest, LogInWithoutMacOnlyRenamesAndKeepsTheRecordReachable)
{
    addByHand("10.0.0.9");
    // An empty MAC must not become the key. If it did, the record could not be reached any more,
    // because an empty id is refused with -998.
    const ServerInformations info = Info("Boardroom", "");
    ASSERT_EQ(0, dm.setServerInformations("10.0.0.9", &info));
    EXPECT_EQ((Lines{"NameChanged 10.0.0.9 10.0.0.9 Boardroom", "VendorAndModelUpdated 10.0.0.9 V1 M1"}), fresh());
    EXPECT_EQ(0, dm.bookmark("10.0.0.9"));
    EXPECT_EQ("10.0.0.9", listener.copy("10.0.0.9").uid);
}

TEST_F(DeviceManagerTest, LogInTextsAreReadWithinTheirFields)
{
    addByHand("10.0.0.9");
    ServerInformations info{};
    memset(info.hostname, 'h', sizeof(info.hostname));  // no terminator anywhere
    memset(info.mac, 'M', sizeof(info.mac));
    memset(info.model, 'm', sizeof(info.model));
    memset(info.vendor, 'v', sizeof(info.vendor));
    ASSERT_EQ(0, dm.setServerInformations("10.0.0.9", &info));
    // The full field length is expected: reading stops at the end of the field when no terminator
    // is found. The result also shows that the MAC text becomes the uid without its format being
    // checked.
    const std::string mac(sizeof(info.mac), 'M');
    const auto copy = listener.copy(mac);
    EXPECT_EQ(mac, copy.uid);
    EXPECT_EQ(std::string(sizeof(info.hostname), 'h'), copy._DeviceDesc::name);
    EXPECT_EQ(std::string(sizeof(info.vendor), 'v'), copy.attributes.at("vendor"));
}

// ---- TXT data ----

std::string TxtBytes(const std::string& hex)
{
    // The hex text may contain blanks to set off the entries. The string is built from a range and
    // not from a C string, so zero bytes inside a block are kept.
    const auto bytes = Test::FromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(DeviceManagerTest, SetNameAndTxtRekeysToTheTxtMacAndSaysSoBeforeTheUpdate)
{
    addByHand("10.0.0.9");
    // This leaves two records, one under the address and one under the MAC that the TXT block is
    // about to name.
    ASSERT_EQ(0, discover(Seen()));   // the record the new key displaces
    fresh();
    // "mac=02:11:22:33:44:55", "k=v"
    const std::string txt = TxtBytes("15 6d61633d30323a31313a32323a33333a34343a3535 03 6b3d76");
    // The first length byte, hex 15, is 21: four bytes of "mac=" and seventeen of the address. The
    // name changes as well, but this call reports it through Updated and sends no NameChanged.
    ASSERT_EQ(0, dm.setNameAndTxt("10.0.0.9", "Named", txt.data(), int(txt.size())));
    EXPECT_EQ((Lines{"Removed 02:11:22:33:44:55", "UIDChanged 02:11:22:33:44:55 10.0.0.9 02:11:22:33:44:55",
                     "Updated 02:11:22:33:44:55"}),
              fresh());
    EXPECT_TRUE(listener.faults().empty());
    const auto copy = listener.copy(kMac);
    EXPECT_EQ("Named", copy._DeviceDesc::name);
    EXPECT_EQ("v", copy.attributes.at("k"));
    // A record with a discovery part takes the name only; a malformed block is not an error.
    ASSERT_EQ(0, discover(Seen()));
    fresh();
    // An entry of length 1, which parseTxt refuses with -998. setNameAndTxt still returns 0 and
    // applies the name.
    const std::string bad = TxtBytes("01 41");
    ASSERT_EQ(0, dm.setNameAndTxt(kMac, "Again", bad.data(), int(bad.size())));
    EXPECT_EQ((Lines{"Updated 02:11:22:33:44:55"}), fresh());
    EXPECT_EQ(0, dm.setNameAndTxt(kMac, "Again", nullptr, 5));
}

TEST_F(DeviceManagerTest, TxtEntriesFollowTheirRules)
{
    using Pairs = std::map<std::string, std::string>;
    const struct {
        const char* what;
        // Each entry is a length byte followed by that many bytes. Two kinds of bad length differ:
        // an entry of length 1 makes the block invalid, while one reaching past the end, such as
        // 05 with three bytes left, or a length of 0 just ends the parsing with success. Pairs
        // read before an invalid entry stay in the record. A key that is empty after trimming, or
        // cut to nothing by a NUL, is refused.
        const char* hex;
        int result;
        Pairs pairs;
    } rows[] = {
        {"key=value", "03 613d62", 0, {{"a", "b"}}},
        {"key only: the whole entry", "03 616263", 0, {{"abc", ""}}},
        {"ends in =", "02 613d", 0, {{"a", ""}}},
        {"empty key", "02 3d78", -998, {}},
        {"value holds =", "05 613d623d63", 0, {{"a", "b=c"}}},
        {"L=1 after a good entry", "03 613d62 01 63 03 643d65", -998, {{"a", "b"}}},
        {"past len: stops quietly", "03 613d62 05 633d64", 0, {{"a", "b"}}},
        {"L=0 stops", "03 613d62 00 03 633d64", 0, {{"a", "b"}}},
        {"duplicate: first wins", "03 613d31 03 613d32", 0, {{"a", "1"}}},
        {"blanks trimmed", "09 20206b2020203d2076", 0, {{"k", "v"}}},
        {"blank key", "03 203d76", -998, {}},
        {"NUL cuts the key", "03 003d76", -998, {}},
        {"255 bytes", nullptr, 0, {{std::string(254, 'k'), ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string txt;
        // The row without hex text is the longest entry a single length byte allows: 254 letters
        // and the "=" make 255. It only parses if that byte is read as unsigned, since as a signed
        // char it would be -1.
        if (row.hex)
            txt = TxtBytes(row.hex);
        else
            txt = std::string(1, char(255)) + std::string(254, 'k') + "=";
        _TSLDevice record;
        EXPECT_EQ(row.result, dm.parseTxt(txt.data(), int(txt.size()), &record));
        EXPECT_EQ(row.pairs, Pairs(record.attributes.begin(), record.attributes.end()));
    }
    _TSLDevice record;
    EXPECT_EQ(-998, dm.parseTxt(nullptr, 3, &record));
    // The literal is split because a hex escape takes in all the hex digits that follow: written
    // in one piece, the a would become part of the escape.
    EXPECT_EQ(-998, dm.parseTxt("\x01" "a", 0, &record));
    EXPECT_EQ(-998, dm.parseTxt("\x01" "a", 2, nullptr));
}

// ---- Lifecycle ----

TEST_F(DeviceManagerTest, OpenRefusesAndCloseKeepsRecordsForAReopen)
{
    // A second open gives -994. The null listener below gives -998 although the registry is open,
    // so the argument is checked first here too.
    EXPECT_EQ(-994, dm.open(&listener));
    EXPECT_EQ(-998, dm.open(nullptr));
    addByHand();
    EXPECT_EQ(0, dm.close());
    EXPECT_EQ(-997, dm.bookmark(kAddr));
    EXPECT_EQ(kDeviceStateOffline, dm.getState(kAddr));
    RecordingDeviceListener second;
    // Records live in the registry and not in the open session. The new listener is not told about
    // those already there: its log holds nothing but the bookmark made after the reopen.
    ASSERT_EQ(0, dm.open(&second));
    EXPECT_EQ(kDeviceStateStandby, dm.getState(kAddr));
    ASSERT_EQ(0, dm.bookmark(kAddr));
    EXPECT_EQ((Lines{"BookmarkChanged 10.0.0.5 1"}), second.lines());
    EXPECT_EQ(Lines{}, fresh());
}

TEST_F(DeviceManagerTest, DestructionFreesRecordsWithoutTellingTheListener)
{
    {
        RecordingDeviceListener l;
        DeviceManager m;
        ASSERT_EQ(0, m.open(&l));
        ASSERT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, true));
        m.close();
        // Closing takes no record offline and removes none as far as the listener can tell; the
        // one line is the Added.
        EXPECT_EQ(1u, l.lines().size());
    }
    SUCCEED();
}

// ---- Calls from the listener ----

TEST_F(DeviceManagerTest, ListenerCallingInIsRefusedInsteadOfHanging)
{
    addByHand();
    std::vector<int> results;
    std::vector<bool> flags;
    // Starts with a value that a refused getState does not return, so OFFLINE further down must
    // have come from the call.
    _DeviceState state = kDeviceStateConnected;
    bool once = false;
    listener.onEveryCall = [&](DeviceManager* m) {
        // Lets the body run for the first listener call only, so the vectors hold exactly one set
        // of results.
        if (std::exchange(once, true))
            return;
        // The listener runs on the event thread. An operation waiting there for its own event
        // would wait for the very thread that has to handle it, so it is refused with -994, and
        // close is refused likewise.
        results.push_back(m->bookmark(kAddr));
        results.push_back(m->removeAllDevices());
        results.push_back(m->addDevice("A", nullptr, "10.0.0.7", 1, false));
        results.push_back(m->close());
        // Queries cannot report a refusal and fall back to defaults. They match those for an
        // unknown id, with muted and locked true, and not those of a closed registry.
        flags.push_back(m->isManual(kAddr));
        flags.push_back(m->isBookmarked(kAddr));
        flags.push_back(m->isMuted(kAddr));
        flags.push_back(m->isLocked(kAddr));
        state = m->getState(kAddr);
    };
    ASSERT_EQ(0, dm.unlock(kAddr));
    EXPECT_EQ((std::vector<int>{-994, -994, -994, -994}), results);
    EXPECT_EQ((std::vector<bool>{true, false, true, true}), flags);
    EXPECT_EQ(kDeviceStateOffline, state);
    EXPECT_EQ(kDeviceStateStandby, dm.getState(kAddr)) << "still open and working";
}

// A loop that ends without taking its queue: the callers queued then must still be answered.
class StalledDeviceManager : public DeviceManager {
public:
    // Closes while this class's overrides and counter still exist. Left to the base destructor,
    // the event thread could still be running after they are gone.
    ~StalledDeviceManager() override { close(); }
    std::atomic<int> posted{0};

protected:
    // Leaves the queue untouched, so a posted event stays there until close.
    void eventLoopTask() override {}
    int post(_Event* event) override
    {
        const int rc = DeviceManager::post(event);
        // Counted after the base call has returned, so a nonzero count means that the event is
        // already in the queue.
        ++posted;
        return rc;
    }
};

TEST_F(DeviceManagerTest, CallersQueuedWhenTheLoopIsUndoneHearNotOpen)
{
    RecordingDeviceListener l;
    StalledDeviceManager m;
    ASSERT_EQ(0, m.open(&l));
    int result = 0;
    // The call needs its own thread, because bookmark blocks until its event is answered and
    // nothing here handles it.
    std::thread caller([&] { result = m.bookmark(kAddr); });
    // Closing before the event is queued would also give -997, but from the check for a closed
    // registry. Waiting for the count makes sure that it is the queued caller that gets the
    // answer.
    while (m.posted == 0)
        std::this_thread::yield();
    EXPECT_EQ(0, m.close());
    // The join comes before result is read, which makes the other thread's write visible here. It
    // would hang if close left the queued caller unanswered.
    caller.join();
    EXPECT_EQ(-997, result);
    EXPECT_EQ(Lines{}, l.lines());
}

// ---- Log lines ----

TEST_F(DeviceManagerTest, LogLinesNameTheRefusedRecordTheBadBlockAndTheRefusedCall)
{
    addByHand();
    // The logger is shared by the whole process, so the level is raised just for the captured part
    // and set to Warning again afterwards.
    Logger::SharedInstance()->setLevel(Logger::kLevelInfo);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-998, discover(Discovery("R", "10.0.0.9", 7000, {{"Mac", "CC"}, {"ip", "x"}})));
    _TSLDevice record;
    // A good entry "a=b" followed by one of length 1: the first gives the key and value line in
    // the log, the second the error and the dump.
    const std::string txt = TxtBytes("03 613d62 01 63");
    EXPECT_EQ(-998, dm.parseTxt(txt.data(), int(txt.size()), &record));
    bool once = false;
    // Calls back into the registry once, to provoke the log line about an event posted from its
    // own thread.
    listener.onEveryCall = [&](DeviceManager* m) {
        if (!std::exchange(once, true))
            m->bookmark(kAddr);
    };
    ASSERT_EQ(0, dm.unlock(kAddr));
    const std::string out = testing::internal::GetCapturedStdout();
    Logger::SharedInstance()->setLevel(Logger::kLevelWarning);
    // Each text is searched for on its own, so neither the order of the lines nor other output
    // between them matters.
    for (const char* line : {
             "CB DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastAdded() R R 10.0.0.9:7000",
             "TSL DEVICE FINDER: THE TXT OF THE DEVICE R_0 (R 10.0.0.9:7000) IS INVALID.",
             "   Mac=CC\n",
             "   ip=x\n",
             "TSL DEVICE TXT ERROR",
             "HEX DUMP: ",
             "TSL DEVICE TXT: \"a\"=\"b\"",
             "event 10 posted from its own event thread; refused.",
         })
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

TEST_F(DeviceManagerTest, AFinderThatCannotOpenIsOnlyLogged)
{
    // No identity in the store: the finder refuses to open.
    CentralStore::SharedInstance()->remove(kAppName);
    ASSERT_EQ(0, CentralStore::SharedInstance()->set(kDeviceFinderBroadcastOpen, true, true));
    testing::internal::CaptureStdout();
    RecordingDeviceListener l;
    DeviceManager m;
    const int opened = m.open(&l);
    const std::string out = testing::internal::GetCapturedStdout();
    // The capture is ended and the switch turned off before the result is asserted. A failing
    // ASSERT returns at once, and the switch would otherwise stay on in the shared store for the
    // tests that follow.
    test::SwitchFinderOff();
    ASSERT_EQ(0, opened);
    EXPECT_NE(std::string::npos, out.find("OPEN BROADCAST DEVICE DISCOVERY FAILED. (")) << out;
    // Without its finder the registry is still fully open: typed records can be added and queried,
    // and it closes normally.
    EXPECT_EQ(0, m.addDevice(kAddr, nullptr, kAddr, kTslPort, false));
    EXPECT_EQ(kDeviceStateStandby, m.getState(kAddr));
    EXPECT_EQ(0, m.close());
}

}  // namespace
}  // namespace TSL

// KF's receiver copies and lists fed by a real device registry, hand-entered addresses, bookmark texts and the receivers' JSON objects.
#include "CentralStore.h"
#include "KFMediaFixture.h"
#include "RunProgram.h"

#include <fstream>

namespace TSL::test {
namespace {

using Device = DeviceManager::_Device;

// Makes KF's own registry reachable, so that a test can change a device's state there and see what
// KF's copies and lists make of it.
class DeviceKF : public MediaKF {
public:
    using KF::deviceManager;
};

class KFDevicesTest : public MediaTest {
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        // Discovery is turned off before init, so that receivers on the real network cannot slip
        // into the lists, which the tests compare in full.
        ASSERT_EQ(0, CentralStore::SharedInstance()->set("DEVICE_FINDER_BROADCAST_OPEN", false, true));
        kf.m_fnOnDeviceMuted = [this](const char* uid) { told.add(std::string("muted ") + uid); };
        kf.m_fnOnDeviceUnmuted = [this](const char* uid) { told.add(std::string("unmuted ") + uid); };
        kf.m_fnOnDeviceLocked = [this](const char* uid) { told.add(std::string("locked ") + uid); };
        kf.m_fnOnDeviceUnlocked = [this](const char* uid) { told.add(std::string("unlocked ") + uid); };
        ASSERT_EQ(kf.init(), 0);
        registry = kf.deviceManager();
    }

    // The uids in each of the three lists, as their texts name them.
    std::vector<std::string> lists()
    {
        // Index 0 holds the connected receivers, 1 the bookmarked ones that are not connected, 2
        // the rest. The uids of a list are joined by spaces, and an empty list gives "".
        std::vector<std::string> out;
        for (const std::string& text : kf.updateDeviceList()) {
            Json json;
            // Each text is a bare JSON array. Wrapping it as the member L gives the parser an
            // object at the top and the array a key to be fetched by.
            const std::string wrapped = "{\"L\":" + text + "}";
            EXPECT_EQ(json.parse(wrapped.c_str()), 0) << text;
            rapidjson::Value& list = json.getValue("L");
            std::string uids;
            for (uint32_t i = 0; i < json.arraySize(list); ++i) {
                uids += (i == 0 ? "" : " ") + std::string(json.getStringValue(json.valueAt(list, i), "UID", "?"));
            }
            out.push_back(uids);
        }
        return out;
    }

    // Declared before kf and so destroyed after it, because the callbacks held by kf write here.
    LineLog told;
    DeviceKF kf;
    DeviceManager* registry = nullptr;
};

TEST_F(KFDevicesTest, HandEnteredAddresses)
{
    struct Case {
        const char* text;
        const char* uid;  // "" refused
        unsigned short port;
    };
    // A port that is missing, empty or 0 becomes 42302, and 65535 is the highest one taken. 65536
    // must be refused, not wrapped: in 16 bits it would turn into 0 and pass as the default.
    // Trailing letters refuse the whole entry, so "h9:80a" is not read as port 80.
    const Case cases[] = {
        {"h1", "h1", 42302},       {"h2:8000", "h2", 8000}, {"h3:0", "h3", 42302}, {"h4:", "h4", 42302},
        {"h5:65535", "h5", 65535}, {"h6:70000", "", 0},     {"h7:65536", "", 0},   {"::1", "", 0},
        {"h8:x", "", 0},           {"h9:80a", "", 0},       {":80", "", 0},        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kf.addManualDevice(c.text), c.uid);
        if (*c.uid != '\0') {
            std::string name, address;
            unsigned short port = 0;
            ASSERT_EQ(registry->getNameAndAddress(c.uid, &name, &address, &port), 0);
            EXPECT_EQ(address, c.uid);
            EXPECT_EQ(port, c.port);
        }
    }
    EXPECT_EQ(kf.addManualDevice(nullptr), "");
    // Only the five accepted hosts are listed, so a refused text leaves no record behind.
    EXPECT_EQ(lists(), (std::vector<std::string>{"", "", "h1 h2 h3 h4 h5"}));
}

TEST_F(KFDevicesTest, ListsFollowStateAndBookmarkChanges)
{
    ASSERT_EQ(kf.addManualDevice("10.0.0.1"), "10.0.0.1");
    ASSERT_EQ(kf.addManualDevice("10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(lists(), (std::vector<std::string>{"", "", "10.0.0.1 10.0.0.2"}));

    ASSERT_EQ(kf.bookmark("10.0.0.1"), 0);
    EXPECT_EQ(lists(), (std::vector<std::string>{"", "10.0.0.1", "10.0.0.2"}));
    EXPECT_NE(kf.saveBookmarkList()[1].find("\"UID\":\"10.0.0.1\""), std::string::npos);

    // A connected receiver is in the connected list whatever its bookmark, at once.
    ASSERT_EQ(registry->setState("10.0.0.1", kDeviceStateConnected), 0);
    ASSERT_EQ(registry->setState("10.0.0.2", kDeviceStateProjecting), 0);
    EXPECT_EQ(lists(), (std::vector<std::string>{"10.0.0.1 10.0.0.2", "", ""}));
    // The first text is compared with itself, so this line pins the number of texts and the empty
    // second one. The next two lines look into the first: it holds the bookmarked receiver but not
    // the one that is merely connected.
    EXPECT_EQ(kf.saveBookmarkList(), (std::vector<std::string>{kf.saveBookmarkList()[0], "[]"}));
    EXPECT_NE(kf.saveBookmarkList()[0].find("10.0.0.1"), std::string::npos);
    EXPECT_EQ(kf.saveBookmarkList()[0].find("10.0.0.2"), std::string::npos);

    ASSERT_EQ(registry->setState("10.0.0.1", kDeviceStateStandby), 0);
    // The bookmark outlived the connection, so the receiver returns to the second list and not to
    // the third.
    EXPECT_EQ(lists(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", ""}));

    // A hand-entered receiver gone offline goes with its bookmark.
    ASSERT_EQ(registry->setState("10.0.0.1", kDeviceStateOffline), 0);
    ASSERT_EQ(kf.unbookmark("10.0.0.1"), 0);
    EXPECT_EQ(lists(), (std::vector<std::string>{"10.0.0.2", "", ""}));
}

TEST_F(KFDevicesTest, MuteAndLockAreToldOnChangesOnly)
{
    ASSERT_EQ(kf.addManualDevice("10.0.0.3"), "10.0.0.3");
    // The callbacks run with KF's locks released: one that reads KF's lists does not hang.
    kf.m_fnOnDeviceUnlocked = [this](const char* uid) {
        // Reading the lists inside the callback would block here if KF still held a lock that
        // updateDeviceList needs.
        EXPECT_EQ(kf.updateDeviceList().size(), 3u);
        told.add(std::string("unlocked ") + uid);
    };
    // A new record starts muted and locked.
    registry->mute("10.0.0.3", 1);
    registry->unlock("10.0.0.3");
    registry->unlock("10.0.0.3");
    registry->unmute("10.0.0.3", 1);
    registry->mute("10.0.0.3", 1);
    registry->mute("10.0.0.3", 1);
    registry->lock("10.0.0.3");
    // Seven calls give four lines: the first mute, the second unlock and the last mute find the
    // state already set and stay silent.
    EXPECT_EQ(told.lines(), (std::vector<std::string>{"unlocked 10.0.0.3", "unmuted 10.0.0.3", "muted 10.0.0.3",
                                                      "locked 10.0.0.3"}));
}

TEST_F(KFDevicesTest, BookmarkTextRegistersWellFormedEntriesOnly)
{
    // Neither text may register anything: the first does not parse, and in the second FavoriteList
    // is an object instead of an array.
    kf.loadBookmarkList("not json");
    kf.loadBookmarkList("{\"FavoriteList\":{}}");
    kf.loadBookmarkList(
        "{\"FavoriteList\":[null,5,{\"Name\":\"Room\",\"IP\":\"10.0.0.5\"},"
        "{\"Name\":\"Hall\",\"IP\":\"10.0.0.6\",\"MAC\":\"AA:BB:CC:DD:EE:FF\"},"
        "{\"Name\":\"\",\"IP\":\"10.0.0.7\"},{\"Name\":\"X\",\"IP\":7}]}");
    // Two of the six entries survive. null and 5 are not objects, one name is empty and one IP is
    // a number. Room has no MAC and takes its IP as uid, while Hall takes its MAC.
    EXPECT_EQ(lists(), (std::vector<std::string>{"", "10.0.0.5 AA:BB:CC:DD:EE:FF", ""}));
    std::string name, address;
    unsigned short port = 0;
    ASSERT_EQ(registry->getNameAndAddress("AA:BB:CC:DD:EE:FF", &name, &address, &port), 0);
    // The entry names no port, so the default 42302 is filled in.
    EXPECT_EQ(name + " " + address + " " + std::to_string(port), "Hall 10.0.0.6 42302");
}

TEST_F(KFDevicesTest, IdentifierChangeOntoAnExistingCopyLeavesOneCopyAndMovesTheClient)
{
    DeviceManager::Listener* listener = kf.asDeviceManagerListener();
    // One receiver is known twice at the same address: by address and connected, by MAC and in
    // standby. The listener is called directly, so the registry has no part in this test.
    Device byAddress = Device::Manual("10.0.0.9", "", "Old", "10.0.0.9", 42302, true, false, kDeviceStateConnected);
    Device byMac = Device::Manual("AA:BB", "AA:BB", "Disc", "10.0.0.9", 42302, false, false, kDeviceStateStandby);
    listener->onDeviceManagerDeviceAdded(nullptr, &byAddress);
    listener->onDeviceManagerDeviceAdded(nullptr, &byMac);
    MediaClient* client = kf.addClient("10.0.0.9");
    ASSERT_NE(client, nullptr);

    // Keeps the connected state of the first copy under the uid of the second. The name New
    // differs from both Old and Disc, which shows that the surviving copy was refreshed from this
    // record.
    Device merged = byAddress;
    merged.uid = "AA:BB";
    merged.mac = "AA:BB";
    merged.TSL::DeviceManager::_DeviceDesc::name = "New";
    listener->onDeviceManagerDeviceUIDChanged(nullptr, &merged, "10.0.0.9", "AA:BB");
    EXPECT_EQ(lists(), (std::vector<std::string>{"AA:BB", "", ""}));
    EXPECT_NE(kf.updateDeviceList()[0].find("\"NAME\":\"New\""), std::string::npos);
    // The client made under the old uid is carried over and keeps its number 1, while the old uid
    // no longer finds anything.
    EXPECT_EQ(client->uid(), "AA:BB");
    EXPECT_EQ(kf.getUCIDByUID("AA:BB"), 1);
    EXPECT_EQ(kf.getUCIDByUID("10.0.0.9"), -1);
}

TEST_F(KFDevicesTest, ReceiverObjectIsValidJsonWhateverThePeerAnnounces)
{
    Device d = Device::Manual("u\"1", "m\\1", "", "10.0.0.1", 8000, true, true, kDeviceStateProjecting);
    // Mixes what a JSON writer must escape (quote, backslash, control characters) with valid
    // two-byte and three-byte UTF-8 and a lone 0xFF, which UTF-8 never allows.
    const std::string name = std::string("q\"b\\s\x01\x1f\n\t caf\xC3\xA9 \xE6\x97\xA5 bad\xFF end");
    d.TSL::DeviceManager::_DeviceDesc::name = name;
    // Two keys differ only in case. The check below expects a single VENDOR with the value Upper,
    // placed before MODEL.
    d.attributes = {{"MODEL", "M2"}, {"VENDOR", "Upper"}, {"vendor", "lower"}};
    d.numOfProjectings = 3;
    const std::string text = KF::toJsonString(&d);
    const std::string file = root.path() + "/device.json";
    std::ofstream(file) << text;
    // Only the invalid byte changes: it becomes U+FFFD, three bytes in UTF-8. The rest must come
    // back exactly.
    const std::string expectedName = std::string("q\"b\\s\x01\x1f\n\t caf\xC3\xA9 \xE6\x97\xA5 bad\xEF\xBF\xBD end");
    // keys_unsorted returns the keys in file order, so the comparison fixes their order as well as
    // their names.
    const std::string check =
        "keys_unsorted == [\"MAC\",\"UID\",\"NAME\",\"IP\",\"PORT\",\"MANUAL\",\"BOOKMARKED\",\"MUTED\",\"LOCKED\","
        "\"REMOTE_VIEW_ENABLED\",\"STATE\",\"STREAM_ID\",\"STREAM_LAYOUT_POSITION\",\"STREAM_LAYOUT_RECT_X\","
        "\"STREAM_LAYOUT_RECT_Y\",\"STREAM_LAYOUT_RECT_WIDTH\",\"STREAM_LAYOUT_RECT_HEIGHT\",\"NUM_OF_PROJECTINGS\","
        "\"VENDOR\",\"MODEL\"] and .NAME == $n and .UID == \"u\\\"1\" and .MAC == \"m\\\\1\" and .PORT == 8000 "
        "and .STATE == 5 and .BOOKMARKED and .NUM_OF_PROJECTINGS == 3 and .VENDOR == \"Upper\" and .MODEL == \"M2\"";
    // With -e, jq exits non-zero when the check yields false, and it also fails on text that is
    // not JSON. The name goes in through --arg, so it needs no escaping inside the filter.
    EXPECT_EQ(TSL::Test::RunProgram({"jq", "-e", "--arg", "n", expectedName, check, file}), 0) << text;
    EXPECT_EQ(KF::toJsonString(nullptr), "{}");
}

}  // namespace
}  // namespace TSL::test

// Central store network-interface registry: the added/changed/removed diff, bad lists, read-back and removal.
#include "CentralStore.h"

#include "TSLCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace TSL {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A private store: the shared one never comes back from stop().
class PrivateStore : public CentralStore {
public:
    PrivateStore() = default;
    ~PrivateStore() override { stop(); }  // before the event thread can see a half-destroyed object
};

// Records the registry's deliveries with the record as it was at the call.
class InterfaceRecorder final : public CentralStore::NetworkInterfaceListener {
public:
    struct Delivery {
        std::string kind;  // added, changed, removed
        // Held by value, so a test can still read the texts after the callback has returned and
        // after the store has changed or removed its own record.
        CentralStore::_NetworkInterfaceInformation info;
    };

    // Returns a copy made under the lock, so the caller can walk through it while the event thread
    // goes on recording.
    std::vector<Delivery> deliveries() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries;
    }
    std::vector<std::string> summary() const
    {
        // Goes through deliveries() and formats its copy, so the lock is not held while the lines
        // are built. Each line reads like "added eth0", in the order of delivery.
        std::vector<std::string> lines;
        for (const Delivery& d : deliveries())
            lines.push_back(d.kind + " " + d.info.name);
        return lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mDeliveries.clear();
    }

    void onCentralStoreNetworkInterfaceAdded(CentralStore*, CentralStore::_NetworkInterfaceInformation* info) override
    {
        record("added", info);
    }
    void onCentralStoreNetworkInterfaceChanged(CentralStore*, CentralStore::_NetworkInterfaceInformation* info) override
    {
        record("changed", info);
    }
    void onCentralStoreNetworkInterfaceRemoved(CentralStore*, CentralStore::_NetworkInterfaceInformation* info) override
    {
        record("removed", info);
    }

private:
    void record(const char* kind, const CentralStore::_NetworkInterfaceInformation* info)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mDeliveries.push_back({kind, *info});
    }

    mutable std::mutex mLock;  // guards mDeliveries
    std::vector<Delivery> mDeliveries;
};

// Builds one list element without spaces, its members in the order in which the store writes them
// back. That lets tests compare readBack() with List() as plain text. The arguments go in
// unescaped, so a quote or backslash has to arrive already escaped for JSON.
std::string Interface(const std::string& name, const std::string& ip, const std::string& mac = "00:11:22:33:44:55")
{
    return "{\"NAME\":\"" + name + "\",\"MAC\":\"" + mac + "\",\"IP\":\"" + ip +
           "\",\"NETMASK\":\"255.255.255.0\",\"BROADCAST\":\"192.168.1.255\"}";
}

std::string List(const std::vector<std::string>& elements)
{
    // An empty vector gives {"LIST":[]}, the valid list that holds no interfaces.
    std::string text = "{\"LIST\":[";
    for (size_t i = 0; i < elements.size(); ++i)
        text += (i ? "," : "") + elements[i];
    return text + "]}";
}

const std::string kEth0 = Interface("eth0", "192.168.1.2");
const std::string kWlan0 = Interface("wlan0", "192.168.1.3");

class CentralStoreInterfaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so tests can rely on a started
        // store with the recorder already registered before the first list is set.
        ASSERT_EQ(store.start(), eErrorCodeSuccess);
        ASSERT_EQ(store.reg(&recorder), eErrorCodeSuccess);
    }

    std::string readBack()
    {
        // The buffer holds no zero beforehand, so the string returned below ends at the terminator
        // the store wrote.
        std::vector<char> buffer(4096, 'x');
        EXPECT_EQ(store.getNetworkInterfaces(buffer.data(), int(buffer.size())), eErrorCodeSuccess);
        return buffer.data();
    }

    InterfaceRecorder recorder;  // outlives the store
    PrivateStore store;
};

TEST_F(CentralStoreInterfaces, NewInterfacesAreAddedInListOrderAndTheSameListAgainTellsNobody)
{
    const std::string list = List({kWlan0, kEth0});
    // With true the call waits for the outcome. The deliveries are complete when it returns, so
    // the recorder can be read without further waiting.
    ASSERT_EQ(store.setNetworkInterfaces(list.c_str(), true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added wlan0", "added eth0"));
    const auto d = recorder.deliveries();
    EXPECT_STREQ(d[0].info.ip, "192.168.1.3");
    EXPECT_STREQ(d[1].info.mac, "00:11:22:33:44:55");
    EXPECT_STREQ(d[1].info.netmask, "255.255.255.0");
    EXPECT_STREQ(d[1].info.broadcast, "192.168.1.255");

    recorder.clear();
    // Each interface is compared with its registered record. Equal texts lead to no delivery,
    // neither "changed" nor "added".
    ASSERT_EQ(store.setNetworkInterfaces(list.c_str(), true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), IsEmpty());
}

TEST_F(CentralStoreInterfaces, ChangedTextsAndMissingInterfacesAreToldOnce)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kEth0, kWlan0}).c_str(), true), eErrorCodeSuccess);
    recorder.clear();
    ASSERT_EQ(store.setNetworkInterfaces(List({Interface("wlan0", "10.0.0.9")}).c_str(), true), eErrorCodeSuccess);
    // Interfaces in the new list are handled first, and those it no longer names are removed
    // afterwards. Here wlan0 has a new IP and eth0 is missing, so "changed" comes before
    // "removed".
    EXPECT_THAT(recorder.summary(), ElementsAre("changed wlan0", "removed eth0"));
    EXPECT_STREQ(recorder.deliveries()[0].info.ip, "10.0.0.9");
    EXPECT_EQ(readBack(), List({Interface("wlan0", "10.0.0.9")}));
}

TEST_F(CentralStoreInterfaces, EmptyListRemovesEveryInterfaceInNameOrder)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kWlan0, kEth0, Interface("br0", "1.2.3.4")}).c_str(), true),
              eErrorCodeSuccess);
    recorder.clear();
    ASSERT_EQ(store.setNetworkInterfaces("{\"LIST\":[]}", true), eErrorCodeSuccess);
    // The list was given as wlan0, eth0, br0, yet the removals come in name order, because they
    // follow the registry and not the earlier list.
    EXPECT_THAT(recorder.summary(), ElementsAre("removed br0", "removed eth0", "removed wlan0"));
    EXPECT_EQ(readBack(), "{\"LIST\":[]}");
}

struct TextCase {
    const char* label;
    const char* text;
};

// GoogleTest calls this when it prints a parameter, so a failure shows the label.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "LIST an
// object" becomes "LIST_an_object". Labels must still differ after this replacement, since names
// within a suite must be unique. The cast is needed because isalnum is undefined for negative char
// values.
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info)
{
    std::string name = info.param.label;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class CentralStoreBadList : public CentralStoreInterfaces, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CentralStoreBadList, IsRefusedAndChangesNothing)
{
    // One interface is registered first so that a wrongly accepted text becomes visible: taking
    // {"LIST":[]} followed by " x" as an empty list would deliver "removed eth0" and change the
    // text read back.
    const std::string before = List({kEth0});
    ASSERT_EQ(store.setNetworkInterfaces(before.c_str(), true), eErrorCodeSuccess);
    recorder.clear();
    // The same text is sent twice. Only the waiting call can report the refusal; the other returns
    // success once its request is queued, and the read-back below is answered after both.
    EXPECT_EQ(store.setNetworkInterfaces(GetParam().text, true), eErrorCodeInvalid);
    EXPECT_EQ(store.setNetworkInterfaces(GetParam().text, false), eErrorCodeSuccess) << "nobody hears the outcome";
    EXPECT_EQ(readBack(), before);
    EXPECT_THAT(recorder.summary(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Texts, CentralStoreBadList,
                         ::testing::Values(TextCase{"no LIST", "{\"OTHER\":[]}"},
                                           TextCase{"LIST an object", "{\"LIST\":{}}"},
                                           TextCase{"LIST a string", "{\"LIST\":\"eth0\"}"},
                                           TextCase{"not JSON", "LIST"},
                                           TextCase{"an array", "[{\"LIST\":[]}]"},
                                           TextCase{"text after the object", "{\"LIST\":[]} x"},
                                           TextCase{"lower-case member", "{\"list\":[]}"}),
                         CaseName);

class CentralStoreIncompleteElement : public CentralStoreInterfaces, public ::testing::WithParamInterface<TextCase> {};

// The element is skipped; eth0, which the list no longer holds complete, goes.
TEST_P(CentralStoreIncompleteElement, IsSkippedAndItsRegisteredInterfaceRemoved)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kEth0, kWlan0}).c_str(), true), eErrorCodeSuccess);
    recorder.clear();
    ASSERT_EQ(store.setNetworkInterfaces(List({kWlan0, GetParam().text}).c_str(), true), eErrorCodeSuccess);
    // wlan0 has the same texts in both lists and so gives no delivery. The unusable element does
    // not cause the whole list to be refused.
    EXPECT_THAT(recorder.summary(), ElementsAre("removed eth0"));
    EXPECT_EQ(readBack(), List({kWlan0}));
}

// TextCase keeps just a pointer, so this text needs static lifetime; c_str() of a temporary would
// dangle by the time the test runs. 64 characters is one more than the longest name accepted in
// the long-texts test below.
const std::string kName64 = Interface(std::string(64, 'e'), "1.1.1.1");

INSTANTIATE_TEST_SUITE_P(
    Elements, CentralStoreIncompleteElement,
    ::testing::Values(
        TextCase{"empty IP", "{\"NAME\":\"eth0\",\"MAC\":\"m\",\"IP\":\"\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}"},
        TextCase{"no BROADCAST", "{\"NAME\":\"eth0\",\"MAC\":\"m\",\"IP\":\"i\",\"NETMASK\":\"n\"}"},
        TextCase{"numeric MAC", "{\"NAME\":\"eth0\",\"MAC\":1,\"IP\":\"i\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}"},
        TextCase{"empty NAME", "{\"NAME\":\"\",\"MAC\":\"m\",\"IP\":\"i\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}"},
        TextCase{"not an object", "\"eth0\""},
        TextCase{"name of 64 characters", kName64.c_str()}),
    CaseName);

TEST_F(CentralStoreInterfaces, MembersMayComeInAnyOrderAmongOthers)
{
    const char* element =
        "{\"BROADCAST\":\"b\",\"EXTRA\":5,\"IP\":\"i\",\"NETMASK\":\"n\",\"MAC\":\"m\",\"NAME\":\"usb0\"}";
    ASSERT_EQ(store.setNetworkInterfaces(("{\"X\":1,\"LIST\":[" + std::string(element) + "]}").c_str(), true),
              eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added usb0"));
    // The read-back is rebuilt from the five known members in fixed order, so EXTRA, X and the
    // order of the input are gone.
    EXPECT_EQ(readBack(), "{\"LIST\":[{\"NAME\":\"usb0\",\"MAC\":\"m\",\"IP\":\"i\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}]}");
}

TEST_F(CentralStoreInterfaces, LongTextsAreCutToTheirFieldsAndSettingThemAgainIsNoChange)
{
    // The three lengths probe the fields: a MAC of 25 is cut to 19 characters, an IP of 70 to 63,
    // and a name of 63 just fits. An over-long name is treated differently from the other texts:
    // its element is skipped, not cut.
    const std::string mac(25, 'm');
    const std::string ip(70, '9');
    const std::string name(63, 'n');
    const std::string list = List({Interface(name, ip, mac)});
    ASSERT_EQ(store.setNetworkInterfaces(list.c_str(), true), eErrorCodeSuccess);
    const auto d = recorder.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(std::string(d[0].info.name), name);
    EXPECT_EQ(std::string(d[0].info.mac), mac.substr(0, 19));
    EXPECT_EQ(std::string(d[0].info.ip), ip.substr(0, 63));

    recorder.clear();
    // The comparison has to use the cut texts. Comparing the 25 characters given with the 19
    // stored would report a change each time the same list is set.
    ASSERT_EQ(store.setNetworkInterfaces(list.c_str(), true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), IsEmpty());
    // 18 times "m" and then "X" makes 19 characters, so the difference lies in the last character
    // that is kept and must count as a change.
    ASSERT_EQ(store.setNetworkInterfaces(List({Interface(name, ip, mac.substr(0, 18) + "X")}).c_str(), true),
              eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("changed " + name));
}

TEST_F(CentralStoreInterfaces, ReadBackListsInNameOrderAndParsesBackWithoutChange)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kWlan0, kEth0}).c_str(), true), eErrorCodeSuccess);
    const std::string text = readBack();
    EXPECT_EQ(text, List({kEth0, kWlan0}));
    recorder.clear();
    ASSERT_EQ(store.setNetworkInterfaces(text.c_str(), true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), IsEmpty());
}

TEST_F(CentralStoreInterfaces, TextsWithQuotesAndBackslashesReadBackAsValidJson)
{
    const std::string element =
        "{\"NAME\":\"we\\\"ird\",\"MAC\":\"a\\\\b\",\"IP\":\"tab\\there\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}";
    ASSERT_EQ(store.setNetworkInterfaces(List({element}).c_str(), true), eErrorCodeSuccess);
    ASSERT_THAT(recorder.summary(), ElementsAre("added we\"ird"));
    EXPECT_STREQ(recorder.deliveries()[0].info.ip, "tab\there");
    // The text is checked by parsing it again, not by comparing strings, since JSON allows more
    // than one way to escape a character. Silence from the recorder shows that the same texts came
    // back.
    const std::string text = readBack();
    recorder.clear();
    ASSERT_EQ(store.setNetworkInterfaces(text.c_str(), true), eErrorCodeSuccess) << text;
    EXPECT_THAT(recorder.summary(), IsEmpty()) << text;
}

TEST_F(CentralStoreInterfaces, ReadBackIsCutToTheBufferAndAlwaysTerminated)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kEth0}).c_str(), true), eErrorCodeSuccess);
    char buffer[12];
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 10 gives 9 characters and the terminator in buffer[9]. The "x" in buffer[10] shows
    // that nothing was written past the stated size.
    ASSERT_EQ(store.getNetworkInterfaces(buffer, 10), eErrorCodeSuccess);
    EXPECT_EQ(std::string(buffer), List({kEth0}).substr(0, 9));
    EXPECT_EQ(buffer[10], 'x');
    ASSERT_EQ(store.getNetworkInterfaces(buffer, 1), eErrorCodeSuccess);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(CentralStoreInterfaces, RemovingOneOrAllInterfaces)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kWlan0, kEth0, Interface("br0", "1.2.3.4")}).c_str(), true),
              eErrorCodeSuccess);
    recorder.clear();
    // A name too long to be registered is an invalid argument, while a well-formed but unknown
    // name is reported as not existing. Without waiting, the unknown name yields success, as the
    // lookup happens after the call has returned.
    EXPECT_EQ(store.removeNetworkInterface(std::string(64, 'e').c_str(), true), eErrorCodeInvalid);
    EXPECT_EQ(store.removeNetworkInterface("eth1", true), eErrorCodeNotExist);
    EXPECT_EQ(store.removeNetworkInterface("eth1", false), eErrorCodeSuccess);
    EXPECT_EQ(store.removeNetworkInterface("eth0", true), eErrorCodeSuccess);
    EXPECT_EQ(store.removeNetworkInterface("eth0", true), eErrorCodeNotExist);
    EXPECT_THAT(recorder.summary(), ElementsAre("removed eth0"));
    // The delivery still carries the full record of the interface being removed, not just its
    // name.
    EXPECT_STREQ(recorder.deliveries()[0].info.ip, "192.168.1.2");

    recorder.clear();
    ASSERT_EQ(store.removeAllNetworkInterfaces(true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("removed br0", "removed wlan0"));
    EXPECT_EQ(readBack(), "{\"LIST\":[]}");
}

TEST_F(CentralStoreInterfaces, ListenersAreToldOnceEachInRegistrationOrderUntilUnregistered)
{
    InterfaceRecorder second;
    ASSERT_EQ(store.reg(&second), eErrorCodeSuccess);
    ASSERT_EQ(store.reg(&recorder), eErrorCodeSuccess);  // already registered
    ASSERT_EQ(store.setNetworkInterfaces(List({kEth0}).c_str(), true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added eth0"));
    EXPECT_THAT(second.summary(), ElementsAre("added eth0"));

    // This listener is a local that is destroyed before the fixture's store, so it must be
    // unregistered here. The repeated call shows that removing an absent listener is no error.
    ASSERT_EQ(store.unreg(&second), eErrorCodeSuccess);
    ASSERT_EQ(store.unreg(&second), eErrorCodeSuccess);
    ASSERT_EQ(store.removeAllNetworkInterfaces(true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added eth0", "removed eth0"));
    EXPECT_THAT(second.summary(), ElementsAre("added eth0"));
}

TEST_F(CentralStoreInterfaces, RegistryAndItsListenersOutliveStopAndStart)
{
    ASSERT_EQ(store.setNetworkInterfaces(List({kEth0}).c_str(), true), eErrorCodeSuccess);
    store.stop();
    char buffer[64];
    EXPECT_EQ(store.getNetworkInterfaces(buffer, int(sizeof buffer)), eErrorCodeNotInitialized);
    ASSERT_EQ(store.start(), eErrorCodeSuccess);
    // Nothing was set after the restart, so eth0 comes from before stop(). The recorder was not
    // registered again either, yet it hears the removal below.
    EXPECT_EQ(readBack(), List({kEth0}));
    ASSERT_EQ(store.removeNetworkInterface("eth0", true), eErrorCodeSuccess);
    EXPECT_THAT(recorder.summary(), ElementsAre("added eth0", "removed eth0"));
}

}  // namespace
}  // namespace TSL

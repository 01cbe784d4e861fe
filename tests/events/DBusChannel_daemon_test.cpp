// The session-bus channel on a private bus: the name, a second instance, rule numbers, the
// texts of incoming signals, sending, and a bus that goes away.
#include "dbus_channel.h"

#include "QuenloBus.h"
#include "QuenloFakes.h"
#include "RunProgram.h"
#include "event_record.h"

#include <gtest/gtest.h>

#include <chrono>

namespace KFSYS {
namespace {

using test::PrivateBus;

// Every non-empty text the channel gives until one equal to last has come (or the limit).
std::vector<std::string> TextsUntil(dbus_channel& channel, const std::string& last)
{
    std::vector<std::string> texts;
    const auto end = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (std::chrono::steady_clock::now() < end) {
        // False means the connection is gone, so there is no point in waiting for the limit.
        if (!channel.readWrite(100)) {
            break;
        }
        std::string text;
        // One read can bring in several messages, so all of them are taken before reading again.
        while (!(text = channel.popMessage()).empty()) {
            texts.push_back(text);
            if (text == last) {
                // Stops at the first match; texts behind it stay in the channel for the next call.
                return texts;
            }
        }
    }
    // After the limit or a lost bus the caller gets what came so far, and its comparison fails
    // instead of hanging.
    return texts;
}

// Expects the numbers 0 to 3, so these must be the first subscriptions on a fresh connection. An
// empty sender is accepted like a null one.
void SubscribeAll(dbus_channel& channel)
{
    ASSERT_EQ(channel.subscribe(nullptr, kSysInterface, "update"), 0);
    ASSERT_EQ(channel.subscribe(nullptr, kWpsInterface, "state"), 1);
    ASSERT_EQ(channel.subscribe(nullptr, kSysInterface, "net"), 2);
    ASSERT_EQ(channel.subscribe("", kSysInterface, "eventd"), 3);
}

TEST(DBusChannel, OwnsItsNameAndASecondInstanceLeavesItWithTheFirst)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    dbus_channel first;
    ASSERT_TRUE(first.init(kBusName));
    // The bus's own name for the owner, kept to show that the second request did not move the
    // name.
    const std::string owner = test::NameOwner(kBusName);
    EXPECT_FALSE(owner.empty());

    // The first owner did not allow replacement: the second request is only queued, which
    // init refuses, and the name stays where it was.
    dbus_channel second;
    EXPECT_FALSE(second.init(kBusName));
    EXPECT_EQ(test::NameOwner(kBusName), owner);
    EXPECT_TRUE(first.readWrite(10));

    // The name has to be free again at once, with no queued second instance taking it over.
    first.uninit();
    EXPECT_TRUE(test::NameOwner(kBusName).empty());
}

TEST(DBusChannel, RulesCountFromZeroAndARefusedRuleIsMinusOne)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    dbus_channel channel;
    ASSERT_TRUE(channel.init(kBusName));
    SubscribeAll(channel);
    // A refused rule uses up no number: 3 was the last one given, and the next valid rule gets 4.
    EXPECT_EQ(channel.subscribe(nullptr, "not an interface", "x"), dbus_channel::kRefused);
    EXPECT_EQ(channel.subscribe(nullptr, kSysInterface, "key"), 4);
    EXPECT_TRUE(channel.removeMatch(1));
    // Numbers restart with a new connection.
    ASSERT_TRUE(channel.init(kBusName));
    EXPECT_EQ(channel.subscribe(nullptr, kSysInterface, "update"), 0);
}

// The value part appears only for an int32 argument, so a string and a missing argument give the
// same text. The object path plays no part, as the last row shows.
TEST(DBusChannel, SignalTexts)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    dbus_channel channel;
    ASSERT_TRUE(channel.init(kBusName));
    SubscribeAll(channel);
    const std::string sys = kSysInterface;
    const std::string wps = kWpsInterface;
    struct Case {
        const char* path;
        std::string interfaceMember;
        const char* arg;
        std::string text;
    };
    const std::vector<Case> cases = {
        {kSysPath, sys + ".update", "int32:21", "interface='" + sys + "',member='update',value=21"},
        {kSysPath, sys + ".net", "int32:-5", "interface='" + sys + "',member='net',value=-5"},
        {"/com/kestrafin/corvash/wps", wps + ".state", "string:0", "interface='" + wps + "',member='state'"},
        {"/com/kestrafin/corvash/wps", wps + ".state", "", "interface='" + wps + "',member='state'"},
        {"/some/other/path", sys + ".eventd", "int32:1", "interface='" + sys + "',member='eventd',value=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interfaceMember + " " + c.arg);
        ASSERT_EQ(test::DbusSend(c.path, c.interfaceMember, c.arg), 0);
        // Comparing the whole list also shows that no extra text came before the expected one.
        EXPECT_EQ(TextsUntil(channel, c.text), std::vector<std::string>{c.text});
    }
}

TEST(DBusChannel, SignalsOutsideTheRulesGiveNoText)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    dbus_channel channel;
    ASSERT_TRUE(channel.init(kBusName));
    SubscribeAll(channel);
    const std::string sys = kSysInterface;
    // Addressed to the daemon's name, so the bus delivers them although no rule asks for them.
    for (const char* im : {"com.kestrafin.corvash.other.update", "com.kestrafin.corvash.sys.key"}) {
        // Built by hand because the signal needs a destination, which the DbusSend calls here do
        // not give.
        std::vector<std::string> argv = {"dbus-send", "--session", "--type=signal", std::string("--dest=") + kBusName,
                                         kSysPath, im, "int32:3"};
        ASSERT_EQ(TSL::Test::RunProgram(argv), 0);
    }
    ASSERT_EQ(test::DbusSend(kSysPath, sys + ".update", "int32:22"), 0);
    // This signal matches a rule and is sent last, so finding its text alone shows that the two
    // before it gave none.
    const std::string marker = "interface='" + sys + "',member='update',value=22";
    EXPECT_EQ(TextsUntil(channel, marker), std::vector<std::string>{marker});
}

TEST(DBusChannel, SendsOneInt32)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    // Created before sending, or the signal would pass unheard.
    test::BusListener listener;
    dbus_channel channel;
    ASSERT_TRUE(channel.init(kBusName));
    ASSERT_TRUE(channel.sendSignal(kSysPath, kSysInterface, "key", 3));
    ASSERT_TRUE(channel.readWrite(100));
    EXPECT_TRUE(listener.waitFor("key 3"));
}

TEST(DBusChannel, LostBusIsReportedByReadWrite)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    dbus_channel channel;
    ASSERT_TRUE(channel.init(kBusName));
    bus.stop();
    bool alive = true;
    // The first calls may still succeed, so the loss gets up to 100 rounds to show.
    for (int i = 0; i < 100 && alive; ++i) {
        alive = channel.readWrite(100);
    }
    EXPECT_FALSE(alive);
    EXPECT_EQ(channel.popMessage(), "");
    // Once lost, the connection stays lost, even for a call that does not wait.
    EXPECT_FALSE(channel.readWrite(0));
}

TEST(DBusChannel, WithoutABusInitFails)
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-bus", 1);
    dbus_channel channel;
    EXPECT_FALSE(channel.init(kBusName));
    // After a failed init, the calls return their failure values without needing a connection.
    EXPECT_EQ(channel.subscribe(nullptr, kSysInterface, "net"), dbus_channel::kRefused);
    EXPECT_FALSE(channel.readWrite(0));
    EXPECT_FALSE(channel.sendSignal(kSysPath, kSysInterface, "key", 0));
}

// A null part is left out of the rule. When parsing, a missing key gives an empty string, and a
// value without its closing quote runs to the end of the text.
TEST(DBusChannelRules, BuildAndParse)
{
    EXPECT_EQ(dbus_channel::buildRule(nullptr, kSysInterface, "update"),
              "type='signal',interface='com.kestrafin.corvash.sys',member='update'");
    EXPECT_EQ(dbus_channel::buildRule(":1.4", nullptr, "x"), "type='signal',sender=':1.4',member='x'");
    std::string s, i, m;
    dbus_channel::parseRule("type='signal',sender=':1.4',member='x'", s, i, m);
    EXPECT_EQ(s, ":1.4");
    EXPECT_EQ(i, "");
    EXPECT_EQ(m, "x");
    dbus_channel::parseRule("interface='open", s, i, m);
    EXPECT_EQ(i, "open");
}

}  // namespace
}  // namespace KFSYS

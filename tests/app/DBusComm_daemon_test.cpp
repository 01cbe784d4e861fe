// The session-bus channel on a private dbus-daemon: signals received through dbus-send, states seen by a listener, a lost bus.
#include "DBusComm.h"

#include "AppBus.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

namespace {

using vup::test::PrivateBus;
using vup::test::SignalRecorder;

// Runs the channel against a dbus-daemon private to the test. Incoming signals come from Send, a
// separate dbus-send process whose exit status it returns, and the bound handlers write them into
// a LineLog; outgoing states are caught by a SignalRecorder on the same bus. Delivery is
// asynchronous, so a test waits for the last expected line before it compares the whole list. An
// empty arg makes Send leave the argument out, which gives a signal without a body.
int Send(const std::string& path, const std::string& interfaceMember, const std::string& arg)
{
    std::vector<std::string> argv = {"dbus-send", "--session", "--type=signal", path, interfaceMember};
    if (!arg.empty()) {
        argv.push_back(arg);
    }
    return TSL::Test::RunProgram(argv);
}

TEST(DBusCommDaemon, SysSignalsReachTheirHandlersAndTheRestIsIgnored)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    TSL::test::LineLog log;
    DBusComm channel;
    // The handlers hold log by reference; log is declared before channel and so outlives it.
    auto bind = [&log](const char* name) { return [&log, name](int v) { log.add(std::string(name) + " " + std::to_string(v)); }; };
    channel.KeyEvent = bind("key");
    channel.NetEvent = bind("net");
    channel.UpdateEvent = bind("update");
    channel.BridgeChipEvent = bind("lt7911d");
    channel.ControlEvent = bind("ctl");
    ASSERT_TRUE(channel.Init());

    const std::string sys = "/com/kestrafin/corvash/sys";
    struct Signal {
        std::string path, member, arg;
    } signals[] = {
        {sys, "com.kestrafin.corvash.sys.key", "int32:3"},
        {sys, "com.kestrafin.corvash.sys.eventd", "int32:1"},          // not for Vup
        {sys, "com.kestrafin.corvash.sys.net", "string:10"},           // no int32
        {sys, "com.kestrafin.corvash.sys.net", ""},                    // no argument
        {sys, "com.corvash.sys.net", "int32:11"},                      // foreign interface
        {"/com/kestrafin/corvash/wps", "com.kestrafin.corvash.wps.state", "int32:8"},  // not subscribed
        {sys, "com.kestrafin.corvash.sys.net", "int32:10"},
        {sys, "com.kestrafin.corvash.sys.update", "int32:21"},
        {sys, "com.kestrafin.corvash.sys.lt7911d", "int32:33"},
        {"/other/path", "com.kestrafin.corvash.sys.ctl", "int32:0"},   // the interface decides
        {sys, "com.kestrafin.corvash.sys.ctl", "int32:1"},
    };
    for (const Signal& s : signals) {
        ASSERT_EQ(Send(s.path, s.member, s.arg), 0) << s.member;
    }
    // This is the last signal sent, so its line marks the end of the traffic. Of the eleven
    // signals six leave a line, and the exact comparison below also shows that the other five
    // reached no handler.
    ASSERT_TRUE(log.waitFor("ctl 1"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"key 3", "net 10", "update 21", "lt7911d 33", "ctl 0", "ctl 1"}));
    channel.Uninit();
}

TEST(DBusCommDaemon, EachStateIsOneSignalWithOneInt32)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    // The match is in place before the first state is sent, so no state is missed.
    SignalRecorder listener("type='signal',interface='com.kestrafin.corvash.wps'");
    ASSERT_TRUE(listener.ok());
    DBusComm channel;
    ASSERT_TRUE(channel.Init());
    // SendDBusEvent takes no channel and goes through this global, which is set back to null
    // before the local channel ends.
    DBComm = &channel;
    for (int state : {8, 1, 0, 6}) {
        EXPECT_EQ(SendDBusEvent("test", __LINE__, state), 0) << state;
    }
    DBComm = nullptr;
    ASSERT_TRUE(listener.log.waitFor("/com/kestrafin/corvash/wps com.kestrafin.corvash.wps.state 6"));
    EXPECT_EQ(listener.log.lines(), (std::vector<std::string>{
                                        "/com/kestrafin/corvash/wps com.kestrafin.corvash.wps.state 8",
                                        "/com/kestrafin/corvash/wps com.kestrafin.corvash.wps.state 1",
                                        "/com/kestrafin/corvash/wps com.kestrafin.corvash.wps.state 0",
                                        "/com/kestrafin/corvash/wps com.kestrafin.corvash.wps.state 6",
                                    }));
}

TEST(DBusCommDaemon, WithoutABusInitAndReportsFail)
{
    // The final 1 replaces an address that is already set, so a session bus running on the machine
    // can't let Init succeed.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vup-test-bus", 1);
    DBusComm channel;
    EXPECT_FALSE(channel.Init());
    EXPECT_EQ(channel.ChangeWPSClientState(8), -1);
    channel.Uninit();
}

TEST(DBusCommDaemon, UninitReturnsWhenIdleAndAfterTheBusHasGone)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    {
        DBusComm idle;
        ASSERT_TRUE(idle.Init());
        idle.Uninit();  // no traffic: the dispatch time-out lets the loop see the flag
        ASSERT_TRUE(idle.Init()) << "a channel can be opened again";
    }
    TSL::test::LineLog log;
    DBusComm channel;
    channel.NetEvent = [&log](int v) { log.add("net " + std::to_string(v)); };
    ASSERT_TRUE(channel.Init());
    ASSERT_EQ(Send("/com/kestrafin/corvash/sys", "com.kestrafin.corvash.sys.net", "int32:10"), 0);
    // A delivered signal proves that the dispatch loop is running before the bus is taken away.
    ASSERT_TRUE(log.waitFor("net 10"));
    bus.stop();  // the process goes on without its bus
    channel.Uninit();
    // With the bus stopped and the channel closed, a report has to fail with -1 and not hang or
    // pretend success.
    EXPECT_EQ(channel.ChangeWPSClientState(1), -1);
}

}  // namespace

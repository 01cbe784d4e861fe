// The session-bus channel without a bus: the dbus-send argument vectors, failed sends, handler dispatch and state names.
#include "DBusComm.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Records every argument vector and answers with a set exit status.
class RecordingRunner final : public CommandRunner {
public:
    // Starts no process: status plays the part of the dbus-send exit status. The lock covers only
    // Run; the tests read calls and change status without it, which holds as long as the sends run
    // on the test's own thread.
    int Run(const std::vector<std::string>& argv) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        calls.push_back(argv);
        return status;
    }
    std::mutex mLock;
    std::vector<std::vector<std::string>> calls;
    int status = 0;
};

TEST(DBusCommSend, StateAndRestartSignalsAreOneArgumentVectorEach)
{
    RecordingRunner runner;
    // The channel gets a pointer to the runner, so the runner is declared first and outlives it.
    DBusComm channel(&runner);
    EXPECT_EQ(channel.ChangeWPSClientState(8), 0);
    EXPECT_EQ(channel.SetSysRestartEvent(1), 0);
    const std::vector<std::vector<std::string>> expected = {
        {"dbus-send", "--session", "--type=signal", "/com/kestrafin/corvash/wps", "com.kestrafin.corvash.wps.state", "int32:8"},
        {"dbus-send", "--session", "--type=signal", "/com/kestrafin/corvash/sys", "com.kestrafin.corvash.sys.eventd", "int32:1"},
    };
    EXPECT_EQ(runner.calls, expected);

    runner.status = 1;
    EXPECT_EQ(channel.ChangeWPSClientState(6), -1) << "a failed dbus-send is a failed report";
    runner.status = -1;
    EXPECT_EQ(channel.SetSysRestartEvent(0), -1) << "dbus-send that could not be run";
}

TEST(DBusCommSend, SendDBusEventNeedsTheChannel)
{
    RecordingRunner runner;
    DBusComm channel(&runner);
    // The global has to be null on entry, so a test that sets it must also clear it.
    ASSERT_EQ(DBComm.load(), nullptr);
    EXPECT_EQ(SendDBusEvent("main", 1, 8), -1);
    EXPECT_EQ(SetSysRestartEvent(1), -1);
    EXPECT_TRUE(runner.calls.empty());

    DBComm = &channel;
    EXPECT_EQ(SendDBusEvent("main", 2, 1), 0);
    // A status of 3 still comes back as -1: callers learn that the send failed, not how.
    runner.status = 3;
    EXPECT_EQ(SendDBusEvent("ConnectionResult", 3, 6), -1);
    DBComm = nullptr;
    // Both sends made with the channel set are recorded, the failed one included; the two made
    // before it was set never reached the runner.
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[0].back(), "int32:1");
    EXPECT_EQ(runner.calls[1].back(), "int32:6");
}

TEST(DBusCommReceive, EachMemberReachesItsOwnHandler)
{
    // No Init and no bus here: ReceiveWPSSysEvent runs the handler in the calling thread, so calls
    // needs no lock.
    DBusComm channel;
    std::vector<std::string> calls;
    auto bind = [&calls](const char* name) { return [&calls, name](int v) { calls.push_back(name + std::to_string(v)); }; };
    struct Case {
        const char* member;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {"key", -1, {}},  // nothing bound yet
        {"eventd", 0, {}},
        {"state", 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(channel.ReceiveWPSSysEvent(c.member, 3), c.result) << c.member;
    }
    EXPECT_TRUE(calls.empty());

    channel.KeyEvent = bind("key");
    channel.NetEvent = bind("net");
    channel.UpdateEvent = bind("update");
    channel.BridgeChipEvent = bind("lt7911d");
    channel.ControlEvent = bind("ctl");
    for (const char* member : {"key", "net", "update", "lt7911d", "ctl", "eventd"}) {
        EXPECT_EQ(channel.ReceiveWPSSysEvent(member, 10), 0) << member;
    }
    // Six members were delivered but five entries are expected, because eventd returns 0 without
    // calling a handler.
    EXPECT_EQ(calls, (std::vector<std::string>{"key10", "net10", "update10", "lt7911d10", "ctl10"}));
}

TEST(DBusCommNames, StateNamesAndTheUnknownOnes)
{
    struct Case {
        int state;
        const char* name;
    } cases[] = {{0, "Start"}, {1, "Stop"}, {6, "TessylFail"}, {8, "InitialFinish"}, {14, "VirtualVCReady"},
                 {15, "UNKNOWN State Code"}, {-1, "UNKNOWN State Code"}};
    for (const Case& c : cases) {
        // Codes outside the table, such as 15 and -1, must give a printable text and not a null
        // pointer.
        EXPECT_STREQ(GetWPSStateString(c.state), c.name) << c.state;
    }
}

}  // namespace

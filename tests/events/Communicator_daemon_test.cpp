// The communicator on a private bus: signals in through dbus-send become LED patterns, flag files,
// restarts and switch changes; the local sources' events go out as signals; start-up failures,
// a lost bus and shutdown.
#include "communicator.h"

#include "Log.h"
#include "QuenloBus.h"
#include "QuenloFakes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::LedRecorder;
using test::PrivateBus;

// Runs a communicator against a private session bus and a fake root directory, and watches what
// comes out at the far end. Signals sent with dbus-send are followed to LED writes, flag files,
// restart calls or log lines; events from the local sources are followed to the signals a bus
// listener hears. The effects arrive some time after the send, so the tests wait with a limit, and
// often send one more known signal as a marker before they check that something did not happen.
// Subscriptions are made before start. The last tests do without a bus and check the failure
// results, the signal parser and the hardware probes.
const std::string kSys = kSysInterface;
const std::string kWps = kWpsInterface;
const char* kWpsPath = "/com/kestrafin/corvash/wps";

// Log lines, and waits for them.
class LogLines {
public:
    // The sink holds a pointer to this object. Tests create it before subscribeAndStart, so that
    // lines logged during start are kept too.
    LogLines()
    {
        SetLogSink([this](int, const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(mLock);
                mLines.push_back(line);
            }
            // The lock is released first, so that a woken waiter can take it at once.
            mChanged.notify_all();
        });
    }
    // Takes the sink off again; otherwise the next log line would go through a pointer to a
    // destroyed object.
    ~LogLines() { SetLogSink(nullptr); }

    bool waitFor(const std::string& part)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // The condition is checked before sleeping, so a line that came before this call counts as
        // well. On timeout the result is that of a last check.
        return mChanged.wait_for(lock, test::kWaitLimit, [&] { return countLocked(part) > 0; });
    }
    size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mLock);
        return countLocked(part);
    }

private:
    // The caller must hold mLock.
    size_t countLocked(const std::string& part)
    {
        size_t n = 0;
        for (const auto& l : mLines) {
            // Adds one for each line that holds the text, however often the text occurs in it.
            n += l.find(part) != std::string::npos;
        }
        return n;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

// A missing file gives an empty string, the same as an empty one.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds a communicator that is built but not started, so each test can choose its subscriptions,
// key device and bridge-chip settings first.
class CommunicatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.ok()) {
            // The skip leaves SetUp here and the test body does not run, but TearDown still does,
            // with comm null.
            GTEST_SKIP() << "no private session bus: " << bus.reason();
        }
        std::filesystem::create_directories(dir.file("tmp"));
        std::filesystem::create_directories(dir.file("etc/init.d"));
        std::filesystem::create_directories(dir.file("dev/input"));
        std::ofstream(dir.file("etc/init.d/S80_zVupDaemon")) << "#!/bin/sh\n";
        sys.expect(restart);
        // Whatever LedRecorder the factory makes gets the same shared state, so the writes can be
        // read after the recorder itself is gone.
        comm = std::make_unique<communicator>(sys, dir.path(),
                                              [this] { return std::make_unique<LedRecorder>(leds); });
    }
    void TearDown() override
    {
        if (comm) {
            comm->stop();
        }
        // Closed after stop, so the key source keeps its writer for as long as it runs; -1 means
        // no test opened one.
        if (keyWriter >= 0) {
            close(keyWriter);
        }
    }

    // By default there is no key device, no bridge chip and no restart. Device 0 stands for
    // dev/input/event0 under the fake root.
    void subscribeAndStart(int device = -1, bool bridge = false, bool restartSwitch = false)
    {
        for (uint8_t type : {kEventUpdate, kEventClientState, kEventNet, kEventRestartSwitch}) {
            ASSERT_TRUE(comm->subscribe(type));
        }
        ASSERT_TRUE(comm->start(device, false, bridge, restartSwitch));
    }

    // Declared first and so destroyed last: the communicator goes while the bus object still
    // exists.
    PrivateBus bus;
    TSL::Test::TempDir dir{"quenlo-comm"};
    const std::vector<std::string> restart{dir.file("etc/init.d/S80_zVupDaemon"), "restart"};
    FakeSysOps sys;
    std::shared_ptr<LedRecorder::State> leds = std::make_shared<LedRecorder::State>();
    std::unique_ptr<communicator> comm;
    int keyWriter = -1;
};

TEST_F(CommunicatorTest, UpdateSignalBlinksLed1AndWritesTheFlagFile)
{
    LogLines log;
    subscribeAndStart();
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".update", "int32:21"), 0);
    // Colour 3 and colour 2 in turn.
    EXPECT_TRUE(test::WaitForWrites(*leds, {"0x21 0x0", "0x20 0x0", "0x22 0xaa"}));
    EXPECT_TRUE(test::WaitForWrites(*leds, {"0x21 0x55", "0x20 0x0", "0x22 0x0"}));
    // Read without a wait, so it relies on the flag being written by the time the second colour is
    // seen.
    EXPECT_EQ(ReadFile(dir.file("tmp/updating")), "1\n");
}

// The local 17 is only sent on, as 17 - 6 = 11. The communicator is subscribed to net itself, so
// its own signal comes back to it, and it is that 11 that turns LED 1 red.
TEST_F(CommunicatorTest, LocalDisconnectGoesOutAsNet11AndComesBackAsRedLed1)
{
    // Has to listen before the event is pushed, since the bus does not keep signals for late
    // listeners.
    test::BusListener listener;
    subscribeAndStart();
    event_record local;
    local.type = kEventNet;
    local.interface = kSysInterface;
    local.member = "net";
    local.value = 17;
    comm->push_event(local);
    EXPECT_TRUE(listener.waitFor("net 11"));
    EXPECT_TRUE(test::WaitForWrites(*leds, {"0x21 0x55", "0x20 0x0", "0x22 0x0"}));
}

TEST_F(CommunicatorTest, RequestRestartRunsTheInitScriptAndLeavesTheLeds)
{
    subscribeAndStart();
    // Waits for the LED writes of start, so that they are in before the list is cleared below.
    ASSERT_TRUE(test::WaitForWrites(*leds, {"0x22 0x0"}));
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "int32:7"), 0);
    ASSERT_TRUE(sys.waitForCalls(restart, 1));
    test::ClearWrites(*leds);
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "int32:8"), 0);
    // State 8 changes no LED, so the 1 after it serves as the marker: once its colour appears, the
    // 7 and the 8 have been handled and the restart count is final.
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "int32:1"), 0);
    EXPECT_TRUE(test::WaitForWrites(*leds, {"0x21 0xa", "0x20 0xa", "0x22 0x20"}));
    EXPECT_EQ(sys.callCount(restart), 1u);
}

TEST_F(CommunicatorTest, StateWithoutAnInt32IsDroppedNotTakenAsStart)
{
    LogLines log;
    subscribeAndStart();
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "string:0"), 0);
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", ""), 0);
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".eventd", "string:x"), 0);
    // A valid signal sent last; when its line is logged, the three before it have been dealt with
    // and the zero counts below mean something.
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "int32:1"), 0);
    ASSERT_TRUE(log.waitFor("Get wps event: 1!!"));
    EXPECT_EQ(log.count("Get wps event: 0!!"), 0u);
    EXPECT_EQ(log.count("Get a event daemon set event"), 0u);
    // One for the string, one for the missing argument and one for the eventd string.
    EXPECT_EQ(log.count("no int32 value, dropped"), 3u);
}

TEST_F(CommunicatorTest, PairingMarkerSilencesClientStatesAndDpCheckSilencesNetwork)
{
    LogLines log;
    subscribeAndStart();
    std::ofstream(dir.file("tmp/pairring")) << "1\n";
    ASSERT_EQ(test::DbusSend(kWpsPath, kWps + ".state", "int32:0"), 0);
    // The marker file may go only after the state was handled; removed earlier, the 0 could be
    // taken as a real start.
    ASSERT_TRUE(log.waitFor("Pairing, ignore all event!!"));
    std::filesystem::remove(dir.file("tmp/pairring"));
    // Value 26 makes the dispatcher ignore network events, so the 11 that follows is dropped
    // although the marker file is gone.
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".update", "int32:26"), 0);
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".net", "int32:11"), 0);
    ASSERT_TRUE(log.waitFor("Pairing or Under Vup-U, ignore all event!!"));
    EXPECT_EQ(log.count("EVENT_WIFI_DISCONNECTED"), 0u);
}

TEST_F(CommunicatorTest, EventdSwitchesTheBridgeChipRestart)
{
    LogLines log;
    subscribeAndStart(-1, true, false);
    EXPECT_FALSE(comm->bridgeChip().restartEnabled());
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".eventd", "int32:1"), 0);
    // The switch is changed after the signal has travelled over the bus, so the log line is
    // awaited before the flag is read.
    ASSERT_TRUE(log.waitFor("enable_restart_vup: enable=1"));
    EXPECT_TRUE(comm->bridgeChip().restartEnabled());
    ASSERT_EQ(test::DbusSend(kSysPath, kSys + ".eventd", "int32:0"), 0);
    ASSERT_TRUE(log.waitFor("enable_restart_vup: enable=0"));
    EXPECT_FALSE(comm->bridgeChip().restartEnabled());
}

TEST_F(CommunicatorTest, ButtonsAndBridgeChipGoOutAsSignals)
{
    test::BusListener listener;
    const std::string device = dir.file("dev/input/event0");
    // A named pipe stands in for the input device and must exist before start opens it.
    ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
    // Opened for reading and writing, because on Linux a write-only open would block until a
    // reader came.
    keyWriter = open(device.c_str(), O_RDWR);
    ASSERT_GE(keyWriter, 0);
    subscribeAndStart(0, true, true);
    for (int32_t value : {kKeyValuePress, kKeyValueRelease}) {
        InputEvent e{0, 0, kEvKey, kKeyCamera, value};
        ASSERT_EQ(write(keyWriter, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
    EXPECT_TRUE(listener.waitFor("key 2"));
    union sigval v;
    v.sival_int = kDriverValue34;
    ASSERT_EQ(sigqueue(getpid(), kBridgeSignal, v), 0);
    EXPECT_TRUE(listener.waitFor("lt7911d 34"));
    v.sival_int = kDriverValue30;
    ASSERT_EQ(sigqueue(getpid(), kBridgeSignal, v), 0);
    EXPECT_TRUE(listener.waitFor("lt7911d 30"));
    // The signal for the 30 and the restart are separate results, so the restart gets its own
    // wait.
    EXPECT_TRUE(sys.waitForCalls(restart, 1));
}

// True means accepted, not that a bus rule exists: key and unknown types succeed as well.
TEST_F(CommunicatorTest, SubscriptionsOfOtherTypesAreAcceptedWithoutARule)
{
    EXPECT_TRUE(comm->subscribe(kEventKey));
    EXPECT_TRUE(comm->subscribe(kEventUnknown));
    EXPECT_TRUE(comm->subscribe(kEventNet));
    EXPECT_TRUE(comm->unsubscribe(kEventNet));
}

TEST_F(CommunicatorTest, LostBusIsReportedOnceAndStopStillEndsEverything)
{
    // Atomic because the handler may run on another thread. The communicator is stopped inside the
    // test, before this local goes.
    std::atomic<int> lost{0};
    comm->setBusLostHandler([&] { lost.fetch_add(1); });
    subscribeAndStart();
    bus.stop();
    // Up to 1000 pauses of 10 ms, about ten seconds in all.
    for (int i = 0; i < 1000 && lost.load() == 0; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(lost.load(), 1);
    comm->stop();
    const auto w = test::Writes(*leds);
    ASSERT_GE(w.size(), 11u);
    // The final LED write still comes after the bus is lost, so stop has shut the LEDs down
    // without it.
    EXPECT_EQ(w.back(), "0x25 0x0");
    EXPECT_EQ(lost.load(), 1);
}

TEST(CommunicatorNoBus, SubscribeAndStartFail)
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-bus", 1);
    FakeSysOps sys;
    TSL::Test::TempDir dir("quenlo-nobus");
    communicator comm(sys, dir.path());
    EXPECT_FALSE(comm.hasChannel());
    EXPECT_FALSE(comm.subscribe(kEventUpdate));
    EXPECT_FALSE(comm.start(-1, false, false, false));
    // stop must also be harmless after a start that failed.
    comm.stop();
}

// For the wps interface any member gives a client state, while for sys the member picks the type.
// The interface is compared whole, so sysx is dropped.
TEST(CommunicatorParse, SignalTextsBecomeRecordsOrAreDropped)
{
    struct Case {
        std::string text;
        uint8_t type;
        int32_t value;
    };
    const std::vector<Case> cases = {
        {"interface='com.kestrafin.corvash.sys',member='update',value=21", kEventUpdate, 21},
        {"interface='com.kestrafin.corvash.wps',member='anything',value=7", kEventClientState, 7},
        {"interface='com.kestrafin.corvash.sys',member='key',value=1", kEventKey, 1},
        {"interface='com.kestrafin.corvash.sys',member='net',value=-3", kEventNet, -3},
        {"interface='com.kestrafin.corvash.sys',member='lt7911d',value=30", kEventBridgeChip, 30},
        {"interface='com.kestrafin.corvash.sys',member='eventd',value=0", kEventRestartSwitch, 0},
        // Dropped: no value, a value that is no number, unknown member or interface.
        {"interface='com.kestrafin.corvash.wps',member='state'", kEventUnknown, kNoAction},
        {"interface='com.kestrafin.corvash.sys',member='eventd',value=x", kEventUnknown, kNoAction},
        {"interface='com.kestrafin.corvash.sys',member='ctl',value=0", kEventUnknown, kNoAction},
        {"interface='com.kestrafin.corvash.sysx',member='net',value=10", kEventUnknown, kNoAction},
        {"member='net',value=10", kEventUnknown, kNoAction},
        {"", kEventUnknown, kNoAction},
    };
    for (const Case& c : cases) {
        const event_record r = communicator::parse_event(c.text);
        EXPECT_EQ(r.type, c.type) << c.text;
        if (c.type != kEventUnknown) {
            EXPECT_EQ(r.value, c.value) << c.text;
            // The parser leaves interface empty, unlike the local record pushed in the net test,
            // which sets it.
            EXPECT_TRUE(r.interface.empty());
        }
    }
}

// Both probes are false while their files are missing, false again with 0 and with a list lacking
// usb_dual_en, and true once the files hold 1 and usb_dual_en.
TEST(CommunicatorProbes, DpSupportAndDualMode)
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-bus", 1);
    FakeSysOps sys;
    TSL::Test::TempDir dir("quenlo-probe");
    communicator comm(sys, dir.path());
    EXPECT_FALSE(comm.checkDpSupport());
    EXPECT_FALSE(comm.checkDualModeEnabled());
    std::filesystem::create_directories(dir.file("sys/bus/i2c/devices/4-002b"));
    std::filesystem::create_directories(dir.file("etc/init.d"));
    std::ofstream(dir.file("sys/bus/i2c/devices/4-002b/rx_hdp")) << "0\n";
    std::ofstream(dir.file("etc/init.d/.usb_config")) << "usb_adb_en\nusb_ums_en\n";
    EXPECT_FALSE(comm.checkDpSupport());
    EXPECT_FALSE(comm.checkDualModeEnabled());
    std::ofstream(dir.file("sys/bus/i2c/devices/4-002b/rx_hdp")) << "1\n";
    std::ofstream(dir.file("etc/init.d/.usb_config")) << "usb_adb_en\nusb_dual_en\n";
    EXPECT_TRUE(comm.checkDpSupport());
    EXPECT_TRUE(comm.checkDualModeEnabled());
}

}  // namespace
}  // namespace KFSYS

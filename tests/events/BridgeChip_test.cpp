// The bridge-chip source: driver values arriving as real-time signal 44, the lt7911d values they
// become, and the Vup restart armed by 34 or a CSI-bandwidth report.
#include "lt7911devent_monitor.h"

#include "QuenloFakes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::RecordingEventSink;

// Queues real signals to its own process and follows each one through the bridge-chip monitor and
// its handler into a recording sink, while a fake system layer counts the Vup restarts. The
// fixture keeps monitor, handler and sink together, and a test sends a value only after the record
// of the one before has arrived, so the order of records is fixed. The later tests need no signal:
// they check how the restart script is chosen, how event numbers become lt7911d values, and how a
// rise of the interrupt counter is reported.
class BridgeChipTest : public ::testing::Test {
protected:
    BridgeChipTest()
    {
        std::filesystem::create_directories(dir.file("etc/init.d"));
        std::ofstream(dir.file("etc/init.d/S80_zVupDaemon")) << "#!/bin/sh\n";
        // The fake counts calls by the whole argument list, so this must be the same list the
        // monitor builds from the script it finds under dir.
        sys.expect(restart);
    }
    // The body runs before any member is destroyed, so the monitor stops while the handler and
    // sink it reports to still exist.
    ~BridgeChipTest() override { monitor.stop(); }

    // Sends one driver value as the driver does and waits for its record.
    void driver(int value)
    {
        // Taken before the signal is sent; read afterwards, it could already include the new
        // record, and the wait for one more would run into its limit.
        const size_t before = sink.size();
        union sigval v;
        v.sival_int = value;
        // Real-time signals are queued and not merged, so two equal values in a row still give two
        // records.
        ASSERT_EQ(sigqueue(getpid(), kBridgeSignal, v), 0);
        ASSERT_TRUE(sink.waitForSize(before + 1)) << value;
    }

    // One more value through the monitor's thread: whatever the values before it started
    // (a restart) has finished when its record arrives.
    void flush() { driver(7); }

    TSL::Test::TempDir dir{"quenlo-bridge"};
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order.
    const std::vector<std::string> restart{dir.file("etc/init.d/S80_zVupDaemon"), "restart"};
    FakeSysOps sys;
    RecordingEventSink sink;
    lt7911devent_handler handler{sink};
    lt7911devent_monitor monitor{sys, dir.path()};
};

// The 34 arms the restart, the first 30 carries it out and disarms it, and the second 30 finds
// nothing armed. The closing 39 is the 7 that flush sends.
TEST_F(BridgeChipTest, ThirtyAfterThirtyFourRestartsVupOnce)
{
    ASSERT_TRUE(monitor.start(&handler, true));
    driver(kDriverValue34);
    driver(kDriverValue30);
    driver(kDriverValue30);
    flush();
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{34, 30, 30, 39}));
    EXPECT_EQ(sys.callCount(restart), 1u);
    for (const auto& e : sink.events()) {
        EXPECT_EQ(e.type, kEventBridgeChip);
        EXPECT_EQ(e.member, "lt7911d");
    }
}

TEST_F(BridgeChipTest, CsiBandwidthReportArmsTheRestartToo)
{
    ASSERT_TRUE(monitor.start(&handler, true));
    driver(kDriverCsiBandwidthLack);
    driver(kDriverValue30);
    flush();
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{33, 30, 39}));
    EXPECT_EQ(sys.callCount(restart), 1u);
}

TEST_F(BridgeChipTest, SwitchOffMeansNoRestart)
{
    ASSERT_TRUE(monitor.start(&handler, false));
    driver(kDriverValue34);
    driver(kDriverValue30);
    // Switched on later (eventd 1), then off again between the arming and the 30.
    monitor.enable_restart_vup(true);
    driver(kDriverValue34);
    // driver has already waited for the record of the 34, so the switch goes off between the two
    // signals and the 30 must not restart.
    monitor.enable_restart_vup(false);
    driver(kDriverValue30);
    flush();
    // The switch governs the restart alone; the values are reported all the same.
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{34, 30, 34, 30, 39}));
    EXPECT_EQ(sys.callCount(restart), 0u);
}

TEST_F(BridgeChipTest, OtherValuesAreThirtyNine)
{
    ASSERT_TRUE(monitor.start(&handler, true));
    driver(7);
    driver(0);
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{39, 39}));
}

TEST_F(BridgeChipTest, SignalsAfterStopAreNotReported)
{
    ASSERT_TRUE(monitor.start(&handler, true));
    driver(kDriverValue34);
    monitor.stop();
    union sigval v;
    v.sival_int = kDriverValue30;
    // The default action of a real-time signal ends the process, so the test also depends on this
    // signal staying blocked, handled or ignored after stop.
    ASSERT_EQ(sigqueue(getpid(), kBridgeSignal, v), 0);
    // A fresh start drops what came in between.
    RecordingEventSink later;
    // A second sink keeps the two runs apart: a 30 left over from the pause would show up in
    // later, ahead of the 39.
    lt7911devent_handler laterHandler(later);
    ASSERT_TRUE(monitor.start(&laterHandler, true));
    v.sival_int = 7;
    ASSERT_EQ(sigqueue(getpid(), kBridgeSignal, v), 0);
    ASSERT_TRUE(later.waitForSize(1));
    monitor.stop();  // before later goes
    EXPECT_EQ(later.values(), (std::vector<int32_t>{39}));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{34}));
    EXPECT_EQ(sys.callCount(restart), 0u);
}

// An entry that holds the mark is used under its own name, as S99_zVupDaemon.sh shows; without
// one, or without the directory, the name falls back to S80_zVupDaemon.
TEST(BridgeChipScript, RestartCommandFromTheInitDirectory)
{
    struct Case {
        const char* name;
        std::vector<std::string> entries;  // nullptr-free; empty list with makeDir false: no directory
        bool makeDir;
        const char* script;
    };
    const std::vector<Case> cases = {
        {"S80_zVupDaemon present", {"S40usbdevice.sh", "S80_zVupDaemon"}, true, "S80_zVupDaemon"},
        {"another name holding the mark", {"S99_zVupDaemon.sh"}, true, "S99_zVupDaemon.sh"},
        {"no matching entry", {"S40usbdevice.sh"}, true, "S80_zVupDaemon"},
        {"no directory", {}, false, "S80_zVupDaemon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSL::Test::TempDir dir("quenlo-init");
        if (c.makeDir) {
            std::filesystem::create_directories(dir.file("etc/init.d"));
        }
        for (const auto& e : c.entries) {
            std::ofstream(dir.file("etc/init.d/" + e)) << "#!/bin/sh\n";
        }
        FakeSysOps sys;
        lt7911devent_monitor monitor(sys, dir.path());
        monitor.initStartScriptName();
        EXPECT_EQ(monitor.restartCommand(),
                  (std::vector<std::string>{dir.file(std::string("etc/init.d/") + c.script), "restart"}));
    }
}

// Events 1 to 5 become 30 to 34 (1 + 29 = 30), 255 becomes 39, and the neighbours 0 and 6 become
// kNoAction.
TEST(BridgeChipHandler, EventsBecomeLt7911dValues)
{
    RecordingEventSink sink;
    lt7911devent_handler handler(sink);
    for (int event : {1, 2, 3, 4, 5, 255, 0, 6}) {
        handler.event_happened(static_cast<uint8_t>(event));
    }
    EXPECT_EQ(sink.values(false), (std::vector<int32_t>{30, 31, 32, 33, 34, 39, kNoAction, kNoAction}));
}

TEST(BridgeChipInterrupts, CounterReportsOnlyARise)
{
    TSL::Test::TempDir dir("quenlo-irq");
    std::filesystem::create_directories(dir.file("proc"));
    // Each call replaces the whole file. The row with 99 has a longer name that starts with
    // lt7911d, so a count of 5 shows that the name is matched whole.
    auto writeCount = [&](int n) {
        std::ofstream(dir.file("proc/interrupts")) << "           CPU0\n 17:   " << 99
                                                   << "  GICv3  lt7911d_irq_x: x\n 18:   " << n
                                                   << "  GICv3  lt7911d: irq\n";
    };
    FakeSysOps sys;
    RecordingEventSink sink;
    lt7911devent_handler handler(sink);
    lt7911devent_monitor monitor(sys, dir.path());
    ASSERT_TRUE(monitor.start(&handler, false));
    writeCount(5);
    EXPECT_EQ(monitor.interruptCount("lt7911d"), 5);
    // The first look sees 5 and counts it as a rise, the second sees 5 again and reports nothing,
    // and the 6 is a rise once more, which makes two records of 30.
    EXPECT_TRUE(monitor.checkInterrupts("lt7911d", kBridgeValue30));
    EXPECT_FALSE(monitor.checkInterrupts("lt7911d", kBridgeValue30));
    writeCount(6);
    EXPECT_TRUE(monitor.checkInterrupts("lt7911d", kBridgeValue30));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{30, 30}));
    EXPECT_EQ(monitor.interruptCount("nothing"), 0);
    monitor.stop();
}

}  // namespace
}  // namespace KFSYS

// Update signals on a private session bus named in the root's /tmp/dbus_env, as dbus-monitor
// sees them; and the parsing of that file.
#include "HandlerFixture.h"
#include "TextFiles.h"
#include "UpdateSignal.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

// Checks how the bus address is read from the env file, then sends update signals over a real bus.
// The fixture starts a private dbus-daemon, writes its address into dbus_env under the test root
// and has dbus-monitor log what it sees to a file; realSignals makes RecordingOps run the real
// dbus-send. updates() parses the values back out of that log. The env file must be there before
// the first signal, and the monitor must be listening before the signals under test.
extern char** environ;

namespace KFSYS::Test {
namespace {

TEST(BusAddress, ShAssignmentsOfTheEnvFile)
{
    // Quotes and the closing ; are dropped, the comma and = inside stay, and the bare export line
    // adds nothing.
    EXPECT_EQ(BusAddressFromEnvFile("DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/b,guid=1';\nexport "
                                    "DBUS_SESSION_BUS_ADDRESS;\nDBUS_SESSION_BUS_PID=12;\n"),
              "unix:path=/tmp/b,guid=1");
    EXPECT_EQ(BusAddressFromEnvFile("export DBUS_SESSION_BUS_ADDRESS=\"unix:abstract=/tmp/x\"\n"), "unix:abstract=/tmp/x");
    EXPECT_EQ(BusAddressFromEnvFile("DBUS_SESSION_BUS_ADDRESS=unix:path=/a;\n"), "unix:path=/a");
    EXPECT_EQ(BusAddressFromEnvFile("DBUS_SESSION_BUS_PID=12\n"), std::nullopt);
    EXPECT_EQ(BusAddressFromEnvFile("DBUS_SESSION_BUS_ADDRESS='unterminated\n"), std::nullopt);
}

class PrivateBus : public HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that method, so the skip has to be passed
        // on here.
        if (IsSkipped())
            return;
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-monitor", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon or dbus-monitor is not installed";
        PosixSysOps real("");
        RunOptions capture;
        capture.captureOutput = true;
        // With --fork the command returns while the bus lives on, so run() can end. The bus is
        // then no child of the test: its pid has to come from the second output line, and TearDown
        // can signal it but not wait for it.
        const RunResult bus = real.run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, capture);
        const auto lines = split(bus.output, "\n");
        if (bus.status != 0 || lines.size() < 2)
            GTEST_SKIP() << "cannot start a private dbus-daemon";
        mAddress = lines[0];
        mBusPid = std::atoi(lines[1].c_str());
        put("/tmp/dbus_env", "DBUS_SESSION_BUS_ADDRESS='" + mAddress + "';\nexport DBUS_SESSION_BUS_ADDRESS;\n");

        std::vector<std::string> argv{"dbus-monitor", "--address", mAddress,
                                      "type='signal',interface='com.kestrafin.corvash.sys'"};
        std::vector<char*> a;
        for (std::string& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.file("monitor").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&mMonitorPid, "dbus-monitor", &actions, nullptr, a.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ops.realSignals = true;
        // A probe signal until the monitor shows it: then it is listening.
        bool ready = false;
        // A signal sent before the monitor has subscribed is lost, not queued, hence a new probe
        // each round, up to 100 rounds with 50 ms in each.
        for (int i = 0; i < 100 && !ready; ++i) {
            sendUpdateSignal(ops, 99);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ready = monitored().find("int32 99") != std::string::npos;
        }
        ASSERT_TRUE(ready) << "dbus-monitor never saw a signal";
    }
    // gtest calls this after a skipped or failed SetUp too, so both pids may still be -1, and kill
    // with -1 would signal every process the user may reach.
    void TearDown() override
    {
        if (mMonitorPid > 0) {
            ::kill(mMonitorPid, SIGTERM);
            ::waitpid(mMonitorPid, nullptr, 0);
        }
        if (mBusPid > 0)
            ::kill(mBusPid, SIGTERM);
    }
    std::string monitored() { return ReadFile(dir.file("monitor")).value_or(""); }
    // The update values after the probes, in order.
    std::vector<int> updates()
    {
        std::vector<int> values;
        const std::string text = monitored();
        for (size_t at = text.find("member=update"); at != std::string::npos; at = text.find("member=update", at + 1)) {
            const size_t v = text.find("int32 ", at);
            // The monitor may be halfway through writing a signal; its value is then picked up by
            // the next call.
            if (v == std::string::npos)
                break;
            const int value = std::atoi(text.c_str() + v + 6);
            if (value != 99)
                values.push_back(value);
        }
        return values;
    }

    std::string mAddress;
    pid_t mBusPid = -1;
    pid_t mMonitorPid = -1;
};

TEST_F(PrivateBus, PairingUpdateAndDisplayPortStatesReachTheBus)
{
    put("/sys/bus/i2c/devices/2-002b/rx_hdp", "0\n");
    ASSERT_TRUE(handler.paring_process(R"(#{"essid":"n","wifisec":"none","target_addr":"t"}#)"));
    ASSERT_FALSE(handler.paring_process(R"(#{"essid":"n","wifisec":"none"}#)"));
    EXPECT_EQ(request(Frame(2901), 2), Frame(2902));
    EXPECT_EQ(request(Frame(2801), 2), Frame(2803));
    std::vector<int> seen;
    for (int i = 0; i < 100 && seen.size() < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Parsed afresh from the whole log, so seen is replaced, not added to.
        seen = updates();
    }
    EXPECT_EQ(seen, (std::vector<int>{20, 23, 20, 25, 21, 26}));
}

}  // namespace
}  // namespace KFSYS::Test

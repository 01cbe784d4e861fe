// The command table over the line: each request's reply bytes, the commands it runs, its
// update signals, the files it leaves and its sleeps (recorded, never slept).
#include "HandlerFixture.h"

#include <functional>

namespace KFSYS::Test {
namespace {

using Trace = std::vector<std::string>;

struct Case {
    const char* name;
    std::string frame;
    std::function<void(HandlerFixture&)> setUp;
    std::string reply;
    Trace trace;
    std::vector<std::string> waitFor;  // a command that marks the end of a request without reply
    std::function<void(HandlerFixture&)> check;
};

class CommandTableTest : public HandlerFixture {
protected:
    void run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        ops.clear();
        if (c.setUp)
            c.setUp(*this);
        const std::string got = request(c.frame, c.reply.size());
        if (!c.waitFor.empty()) {
            EXPECT_TRUE(ops.waitFor(c.waitFor));
        }
        EXPECT_EQ(got, c.reply);
        EXPECT_EQ(pty.readRest(), "") << "more than one reply";
        EXPECT_EQ(trace(), c.trace);
        if (c.check)
            c.check(*this);
    }
    void expectScript(const std::string& devicePath, const std::string& arg, std::function<void()> effect = {})
    {
        RecordingOps::Answer a;
        a.effect = std::move(effect);
        ops.expect({R(devicePath), arg}, a);
    }
};

RecordingOps::Answer Answered(const std::string& output, int status)
{
    RecordingOps::Answer a;
    a.output = output;
    a.status = status;
    return a;
}

void SetState(HandlerFixture& f, int32_t state)
{
    f.handler.upgradeState = state;
}

TEST_F(CommandTableTest, RepliesCommandsAndSignalsPerRequest)
{
    ops.expect({"reboot"});
    const std::string version = "#{\"UARTCMD_VER\":\"v1.11\"}";
    const Case cases[] = {
        {"handshake", Frame(1001), {}, Frame(1002), {}, {}, {}},
        {"handshake ignores its payload", Frame(1001, "#{\"x\":1}#"), {}, Frame(1002), {}, {}, {}},
        {"reboot", Frame(1301), {}, Frame(1302), {"reboot"}, {}, [](HandlerFixture& f) {
             ASSERT_EQ(f.ops.sleeps().size(), 1u);
             EXPECT_EQ(f.ops.sleeps()[0], std::chrono::seconds(2));
         }},
        {"sync", Frame(1401), {}, Frame(1402), {"sync"}, {}, {}},
        {"host update failure 1211", Frame(1211), {}, "", {"signal:25", "sync"}, {"sync"}, {}},
        {"host update failure 1221", Frame(1221), {}, "", {"signal:25", "sync"}, {"sync"}, {}},
        {"host update failure 1231", Frame(1231), {}, "", {"signal:25", "sync"}, {"sync"}, {}},
        {"announce updating", Frame(2901), {}, Frame(2902), {"signal:21"}, {}, {}},
        {"announce failure", Frame(3101), {}, Frame(3102), {"signal:25"}, {}, {}},
        {"protocol version whatever the payload", Frame(3001, "junk"), {}, Frame(3002, version), {}, {}, {}},
        {"update state idle", Frame(2401), [](HandlerFixture& f) { SetState(f, 0); }, Frame(2402), {}, {}, {}},
        {"update state done", Frame(2401), [](HandlerFixture& f) { SetState(f, 1); }, Frame(2402), {}, {}, {}},
        {"update state failed", Frame(2401), [](HandlerFixture& f) { SetState(f, 2); }, Frame(2403), {}, {}, {}},
        {"update state running", Frame(2401), [](HandlerFixture& f) { SetState(f, 3); }, Frame(2404), {}, {}, {}},
        {"adb on", Frame(1711),
         [](HandlerFixture& f) {
             f.put("/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration", "uvc_adb_acm\n");
         },
         Frame(1712, "#{\"usb_adb\":\"true\"}"), {}, {}, {}},
        {"adb off", Frame(1711),
         [](HandlerFixture& f) {
             f.put("/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration", "uvc_acm\n");
         },
         Frame(1712, "#{\"usb_adb\":\"false\"}"), {}, {}, {}},
        {"adb unreadable", Frame(1711),
         [](HandlerFixture& f) {
             std::filesystem::remove(
                 f.R("/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration"));
         },
         Frame(1712, "#{\"usb_adb\":\"false\"}"), {}, {}, {}},
        {"legacy frame by its first two bytes 0x7B23", "#{\"sync\":\"true\"}#", {}, "", {"sync"}, {"sync"}, {}},
        {"payload ends at the first zero byte", Frame(3301, std::string("#{\"auto_present\":\"1\"}\0#{\"auto_present\":\"2\"}#", 45)),
         [](HandlerFixture& f) { f.put("/userdata/cfg/target.ini", "WIFISSID=\"n\"\n"); }, Frame(3302), {"sync"}, {},
         [](HandlerFixture& f) {
             EXPECT_EQ(f.get("/userdata/cfg/target.ini"), "WIFISSID=\"n\"\nAUTO_PRESENTING=\"1\"\n");
         }},
    };
    for (const Case& c : cases)
        run(c);
}

TEST_F(CommandTableTest, FirmwareUpdateAnswersFirstThenRecordsItsResultAndReboots)
{
    ops.expect({"reboot"});
    struct Outcome {
        bool scriptLeavesFile;
        const char* content;
        bool completedLine;
    };
    for (const Outcome& o : {Outcome{true, "applied\nresult=Success\n", true}, Outcome{false, "result=Failure\n", false}}) {
        SCOPED_TRACE(o.content);
        std::filesystem::remove(R("/userdata/cfg/.rUpdateCfg"));
        ops.clear();
        clearLog();
        expectScript("/etc/init.d/xS99_checkUpdate", "start", [this, o] {
            // The reply went out before the script ran.
            EXPECT_EQ(pty.read(2), Frame(1204));
            if (o.scriptLeavesFile)
                put("/userdata/cfg/.rUpdateCfg", "applied\n");
        });
        request(Frame(1201), 0);
        ASSERT_TRUE(ops.waitFor({"reboot"}));
        EXPECT_EQ(trace(), (Trace{"$ROOT/etc/init.d/xS99_checkUpdate start", "sync", "reboot"}));
        EXPECT_EQ(get("/userdata/cfg/.rUpdateCfg"), o.content);
        EXPECT_EQ(logged("upgrade completed. please reboot"), o.completedLine);
        EXPECT_EQ(ops.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
    }
}

TEST_F(CommandTableTest, OneByteFrameIsIgnoredWithoutALogLine)
{
    const size_t before = logLines().size();
    handler.dataReceived("\x01", 1, &channel);
    EXPECT_EQ(logLines().size(), before);
    EXPECT_EQ(pty.readRest(), "");
    EXPECT_TRUE(ops.calls().empty());
}

TEST_F(CommandTableTest, DisplayPortSwitchOutcomesAllEndWithSignal26)
{
    const std::string hotPlug = "/sys/bus/i2c/devices/2-002b/rx_hdp";
    ops.expect({"killall", "wpa_supplicant"});

    // The DisplayPort input is not usable: Wi-Fi and Vup are left alone.
    put(hotPlug, "0\n");
    EXPECT_EQ(request(Frame(2801), 2), Frame(2803));
    EXPECT_EQ(trace(), (Trace{"signal:26"}));

    // Vup runs: its whole first number gets SIGKILL.
    ops.clear();
    put(hotPlug, "1\n");
    ops.expect({"pidof", "Vup"}, Answered("12345 678\n", 0));
    EXPECT_EQ(request(Frame(2801), 2), Frame(2802));
    EXPECT_EQ(trace(), (Trace{"killall wpa_supplicant", "pidof Vup", "signal:26"}));
    EXPECT_EQ(ops.kills(), (std::vector<std::pair<pid_t, int>>{{12345, SIGKILL}}));

    // No Vup but its init script: 21 looks over 10 s, then the script's processes go.
    ops.clear();
    ops.expect({"pidof", "Vup"}, Answered("", 1));
    put("/etc/init.d/S80_zVupDaemon", "");
    ops.expect({"killall", "S80_zVupDaemon"});
    EXPECT_EQ(request(Frame(2801), 2), Frame(2804));
    EXPECT_EQ(ops.countOf({"pidof", "Vup"}), 21u);
    EXPECT_EQ(ops.countOf({"killall", "S80_zVupDaemon"}), 1u);
    EXPECT_EQ(ops.sleeps().size(), 20u);
    EXPECT_EQ(ops.signalValues(), (std::vector<int>{26}));
    EXPECT_TRUE(handler.scriptKilled);

    // After a script kill only two looks; without a script the flag drops again.
    ops.clear();
    std::filesystem::remove(R("/etc/init.d/S80_zVupDaemon"));
    EXPECT_EQ(request(Frame(2801), 2), Frame(2804));
    EXPECT_EQ(ops.countOf({"pidof", "Vup"}), 2u);
    EXPECT_EQ(ops.signalValues(), (std::vector<int>{26}));
    EXPECT_FALSE(handler.scriptKilled);
}

TEST_F(CommandTableTest, FailedPairingThatOffersNewerFirmwareStillSwitchesToMassStorage)
{
    put("/etc/version", "RK_MODEL=x\nRK_VERSION=1.0.7.12\n");
    put("/tmp/.usb_config", "usb_acm_en\nusb_ums_en\nusb_adb_en\n");
    expectScript("/etc/init.d/S40usbdevice.sh", "restart", [this] { EXPECT_FALSE(channel.isOpen()); });
    expectScript("/etc/init.d/S41_Tavrel", "restart");
    // No network name: the record fails.
    EXPECT_EQ(request(Frame(1101, "#{\"target_addr\":\"10.0.0.2\",\"fw_ver\":\"1.0.8.0\"}#"), 2), Frame(1103));
    ASSERT_TRUE(ops.waitFor({R("/etc/init.d/S41_Tavrel"), "restart"}));
    EXPECT_EQ(trace(), (Trace{"sync", "signal:20", "signal:25", "sync", "sync", "$ROOT/etc/init.d/S40usbdevice.sh restart",
                              "signal:21", "sync", "$ROOT/etc/init.d/S41_Tavrel restart"}));
    EXPECT_EQ(get("/tmp/.usb_config"), "usb_acm_en\nusb_adb_en\nusb_ums_en\n");
    EXPECT_FALSE(handler.needFwUpdate);
}

}  // namespace
}  // namespace KFSYS::Test

// USB gadget lists (1501/1601/1701) and the legacy text protocol: list contents, replies,
// the released line and the commands that follow.
#include "HandlerFixture.h"
#include "UsbMode.h"

namespace KFSYS::Test {
namespace {

using Trace = std::vector<std::string>;

// Both gadget scripts are registered here because every accepted switch ends in one or both of
// them. The base SetUp must run first, since the expectations are added to what it prepares.
class UsbTest : public HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        ops.expect({R("/etc/init.d/S40usbdevice.sh"), "restart"});
        ops.expect({R("/etc/init.d/S41_Tavrel"), "restart"});
    }
};

// Calls USBCtrlFun directly, without the channel, so only the return value and the two list files
// are judged. An accepted switch takes its line out and appends it again: acm, adb, uvc with adb
// on becomes acm, uvc, adb. Mass storage on drops adb and uvc from the list in force but leaves
// the kept list as it was. With both switches on in one object, adb still ends up after ums.
TEST_F(UsbTest, SwitchPayloadsAndTheListsTheyLeave)
{
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        std::string inForce;  // /tmp/.usb_config afterwards
        std::string kept;     // /etc/init.d/.usb_config afterwards
    };
    const std::string inForce = "usb_acm_en\nusb_adb_en\nusb_uvc_en\n";
    // This list lacks the uvc line that the list in force has, so a result written to the wrong
    // file shows up at once.
    const std::string kept = "usb_acm_en\nusb_adb_en\n";
    const Case cases[] = {
        {"adb on keeps one line in each list", R"(#{"usb_adb":"true"})", true, "usb_acm_en\nusb_uvc_en\nusb_adb_en\n",
         "usb_acm_en\nusb_adb_en\n"},
        {"adb off", R"(#{"usb_adb":"false"}#)", true, "usb_acm_en\nusb_uvc_en\n", "usb_acm_en\n"},
        {"ums on replaces the list in force only", R"(#{"usb_ums":"true"})", true, "usb_acm_en\nusb_ums_en\n", kept},
        {"ums on with adb on keeps adb", R"(#{"usb_adb":"true","usb_ums":"true"})", true,
         "usb_acm_en\nusb_ums_en\nusb_adb_en\n", "usb_acm_en\nusb_adb_en\n"},
        {"ums off", R"(#{"usb_ums":"false"})", true, "usb_acm_en\nusb_adb_en\nusb_uvc_en\n", kept},
        {"adb on then ums off in two segments", R"(#{"usb_adb":"true"}#{"usb_ums":"false"})", true,
         "usb_acm_en\nusb_uvc_en\nusb_adb_en\n", kept},
        {"a value other than true or false", R"(#{"usb_adb":"yes"})", false, inForce, kept},
        {"no #", R"({"usb_adb":"true"})", false, inForce, kept},
        {"not JSON", "#usb_adb#", false, inForce, kept},
        {"not a string", R"(#{"usb_adb":true})", false, inForce, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written again for each case, as an accepted payload edits them and the
        // next case counts on the starting lists. A refused payload must leave them byte for byte
        // as they are here.
        put("/tmp/.usb_config", inForce);
        put("/etc/init.d/.usb_config", kept);
        EXPECT_EQ(USBCtrlFun(ops, c.payload), c.ok);
        EXPECT_EQ(get("/tmp/.usb_config"), c.inForce);
        EXPECT_EQ(get("/etc/init.d/.usb_config"), c.kept);
    }
}

// Goes through the real channel, because the point is the order: reply, sync, line released,
// gadget restarted. The reply code is the request code plus 1 on success (1501 gives 1502) and
// plus 2 on failure (1501 gives 1503). Codes 1501 and 1601 also restart the daemon, while 1701
// stops after the gadget.
TEST_F(UsbTest, ReplyFirstThenTheLineIsReleasedBeforeTheGadgetRestarts)
{
    struct Case {
        uint16_t code;
        bool restartsDaemon;
    };
    for (const Case& c : {Case{1501, true}, Case{1601, true}, Case{1701, false}}) {
        SCOPED_TRACE(c.code);
        // Drops the calls recorded for the previous code, so that the trace and the sleeps
        // compared below belong to this one.
        ops.clear();
        RecordingOps::Answer gadget;
        gadget.effect = [this] { EXPECT_FALSE(channel.isOpen()) << "the line must be released first"; };
        ops.expect({R("/etc/init.d/S40usbdevice.sh"), "restart"}, gadget);
        EXPECT_EQ(request(Frame(c.code, R"(#{"usb_adb":"true"})"), 2), Frame(c.code + 1));
        // The restart follows the reply, so the trace may be read only after this wait; otherwise
        // the comparison would race with the commands.
        ASSERT_TRUE(ops.waitFor({R("/etc/init.d/S40usbdevice.sh"), "restart"}));
        Trace expected{"sync", "$ROOT/etc/init.d/S40usbdevice.sh restart"};
        if (c.restartsDaemon) {
            ASSERT_TRUE(ops.waitFor({R("/etc/init.d/S41_Tavrel"), "restart"}));
            expected.push_back("$ROOT/etc/init.d/S41_Tavrel restart");
        }
        EXPECT_EQ(trace(), expected);
        // Exactly one pause of one second is expected for each code, whether or not the daemon is
        // restarted too.
        EXPECT_EQ(ops.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
        // The line comes back (the same pty here) and is answered again.
        std::string reply;
        // The channel may not be open again yet, so the request is repeated up to 40 times until
        // something comes back. The content of the answer is not looked at, only that there is
        // one.
        for (int i = 0; i < 40 && reply.empty(); ++i)
            reply = request(Frame(1001), 2).empty() ? "" : "ok";
        EXPECT_EQ(reply, "ok");
        // Earlier tries may be answered late. Those bytes are drained here so that they are not
        // taken for the reply to the next request.
        pty.readRest();
    }
    EXPECT_EQ(request(Frame(1501, R"(#{"usb_adb":"maybe"})"), 2), Frame(1503));
}

class LegacyTest : public HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        ops.expect({"reboot"});
        ops.expect({R("/etc/init.d/xS99_checkUpdate"), "start"});
        ops.expect({R("/etc/init.d/S40usbdevice.sh"), "restart"});
    }
    // A legacy frame handed straight to the handler (no case here releases the line).
    std::string legacy(const std::string& text)
    {
        handler.dataReceivedOld(text.data(), static_cast<int>(text.size()), &channel);
        return pty.readRest();
    }
};

// Each frame runs against an empty log and no store. A pairing gives signal 20 first, then 23 for
// success or 25 for failure, and the store is written even when the pairing fails. Values are
// escaped for double quotes: n"q is stored as n\"q and a$b as a\$b. A missing psk or target
// address leaves its line out.
TEST_F(LegacyTest, ObjectsAndWhatTheyDo)
{
    const std::string wpa2 = R"({"essid":"n\"q","psk":"a$b","wifisec":"wpa2psk/aes","target_addr":"t"})";
    struct Case {
        const char* name;
        std::string frame;
        std::string reply;
        Trace trace;
        std::optional<std::string> store;  // nullopt: none written
    };
    const Case cases[] = {
        {"update true wins over pairing values", R"(#{"update":"true","essid":"n"}#)", "PCpu,update_ack",
         {"$ROOT/etc/init.d/xS99_checkUpdate start", "reboot"}, std::nullopt},
        {"update false announces a failed update", R"(#{"update":"false"}#)", "", {"signal:25", "sync"}, std::nullopt},
        {"sync true only syncs", R"(#{"sync":"true","essid":"n","target_addr":"t"}#)", "", {"sync"}, std::nullopt},
        {"sync false does nothing", R"(#{"sync":"false","essid":"n"}#)", "", {}, std::nullopt},
        {"reboot without a sync", R"(#{"reboot":"true"}#)", "", {"reboot"}, std::nullopt},
        {"wpa2 pairing, escaped and encoded", "#" + wpa2 + "#", "pair,pair_success",
         {"sync", "signal:20", "signal:23", "sync", "sync"},
         "WIFISSID=\"n\\\"q\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"a\\$b\"\nTARGETADDR=\"t\"\n"},
        {"wpa3 stores its pass phrase", R"(#{"essid":"n","psk":"pw","wifisec":"wpa3sae/aes","target_addr":"t"}#)",
         "pair,pair_success", {"sync", "signal:20", "signal:23", "sync", "sync"},
         "WIFISSID=\"n\"\nWIFISEC=\"wpa3sae/aes\"\nWIFIPWD=\"pw\"\nTARGETADDR=\"t\"\n"},
        {"unknown variant fails", R"(#{"essid":"n","wifisec":"wpa9","target_addr":"t"}#)", "pair,pair_fail",
         {"sync", "signal:20", "signal:25", "sync", "sync"}, "WIFISSID=\"n\"\nWIFISEC=\"wpa9\"\nTARGETADDR=\"t\"\n"},
        {"no target address fails, auto-present is not a legacy line",
         R"(#{"essid":"n","wifisec":"none","auto_present":"1"}#)", "pair,pair_fail",
         {"sync", "signal:20", "signal:25", "sync", "sync"}, "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\n"},
        {"no # is dropped", R"({"reboot":"true"})", "", {}, std::nullopt},
        {"unparsable segments are skipped", R"(#{bad#{"sync":"true"}#)", "", {"sync"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops.clear();
        // Without this, a store left by an earlier pairing would make the existence check fail for
        // the cases that must write none.
        std::filesystem::remove(R("/userdata/cfg/target.ini"));
        EXPECT_EQ(legacy(c.frame), c.reply);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(exists("/userdata/cfg/target.ini"), c.store.has_value());
        if (c.store) {
            EXPECT_EQ(get("/userdata/cfg/target.ini"), *c.store);
        }
    }
}

TEST_F(LegacyTest, AnUnwritableStoreAnswersPairFail)
{
    // With the folder gone the store cannot be written. The frame itself is complete, so the
    // failure comes from the store alone.
    std::filesystem::remove_all(R("/userdata/cfg"));
    EXPECT_EQ(legacy(R"(#{"essid":"n","wifisec":"none","target_addr":"t"}#)"), "pair,pair_fail");
    EXPECT_EQ(ops.signalValues(), (std::vector<int>{20, 25}));
}

// The list in force already has the adb line and must not get a second one, while the kept list
// gains it. The 17 passed to request is the length of "pair,pair_success".
TEST_F(LegacyTest, AdbSwitchEditsBothListsAndReleasesTheLine)
{
    put("/tmp/.usb_config", "usb_acm_en\nusb_adb_en\n");
    put("/etc/init.d/.usb_config", "usb_acm_en\n");
    RecordingOps::Answer gadget;
    gadget.effect = [this] { EXPECT_FALSE(channel.isOpen()); };
    ops.expect({R("/etc/init.d/S40usbdevice.sh"), "restart"}, gadget);
    EXPECT_EQ(request(R"(#{"essid":"n","wifisec":"none","target_addr":"t","usb_adb_en":"true"}#)", 17),
              "pair,pair_success");
    ASSERT_TRUE(ops.waitFor({R("/etc/init.d/S40usbdevice.sh"), "restart"}));
    EXPECT_EQ(get("/tmp/.usb_config"), "usb_acm_en\nusb_adb_en\n");
    EXPECT_EQ(get("/etc/init.d/.usb_config"), "usb_acm_en\nusb_adb_en\n");
}

TEST_F(LegacyTest, NewerFirmwareSwitchesToMassStorageAndSkipsTheUsbSwitches)
{
    put("/etc/version", "RK_VERSION=1.0.7.12\n");
    put("/tmp/.usb_config", "usb_acm_en\n");
    put("/etc/init.d/.usb_config", "usb_acm_en\n");
    EXPECT_EQ(request(R"(#{"essid":"n","wifisec":"none","target_addr":"t","fw_ver":"1.0.8.0","usb_adb_en":"true"}#)", 17),
              "pair,pair_success");
    ASSERT_TRUE(ops.waitFor({R("/etc/init.d/S40usbdevice.sh"), "restart"}));
    // The trace holds four syncs and the last one closes it, so waiting for the fourth makes sure
    // signal 21 has been recorded as well.
    ASSERT_TRUE(ops.waitFor({"sync"}, 4));
    EXPECT_EQ(trace(), (Trace{"sync", "signal:20", "signal:23", "sync", "sync", "$ROOT/etc/init.d/S40usbdevice.sh restart",
                              "signal:21", "sync"}));
    EXPECT_EQ(get("/tmp/.usb_config"), "usb_acm_en\nusb_ums_en\n");
    EXPECT_EQ(get("/etc/init.d/.usb_config"), "usb_acm_en\n");
}

}  // namespace
}  // namespace KFSYS::Test

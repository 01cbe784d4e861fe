// Pairing (1101), the store's line format as sh reads it, the read-back (3201) and the
// auto-present edit (3301).
#include "HandlerFixture.h"
#include "Pairing.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <unistd.h>

#include <optional>

namespace KFSYS::Test {
namespace {

// Sends pairing and store requests to the handler and checks the store file, the update signals
// and the replies. Some tests call paring_process directly and look at its result; others send
// frames over the pseudo-terminal, so that framing and reply codes take part. The table tests run
// their rows against one fixture, so each row first resets the store and whatever record it
// checks. Shell quoting is tested both as exact bytes and by letting dash source the file.
constexpr const char* kStore = "/userdata/cfg/target.ini";
// No row expects this text after a write, so finding it again proves that the store was left
// alone.
constexpr const char* kOldStore = "WIFISSID=\"old\"\nTARGETADDR=\"1.1.1.1\"\n";

// ok and store are separate results: a record that fails can still have written part of its lines.
struct PairCase {
    const char* name;
    std::string payload;
    bool ok;
    std::string store;  // the store afterwards; kOldStore when untouched
    // In the rows each handled record gives 20 and then 23 for success or 25 for failure; a
    // request without a usable record gives none.
    std::vector<int> signalValues;
};

class PairingTest : public HandlerFixture {};

TEST_F(PairingTest, RecordsAndTheirStoreLines)
{
    const std::string wpa2 = R"({"essid":"net","psk":"pw","wifisec":"wpa2psk/aes","target_addr":"10.0.0.2"})";
    const std::string wpa2Lines = "WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pw\"\nTARGETADDR=\"10.0.0.2\"\n";
    // In the encoding row the quotes around the phrase are dropped and its single backslash
    // becomes four, doubled once for the Wi-Fi scripts and once more for sh. A refused value loses
    // only its own line; the others are still written and the record ends with 25. Failure sticks:
    // in the last row the second record is complete and stored whole, yet it reports 25 and the
    // call returns false.
    const PairCase cases[] = {
        {"no # at all stores nothing and fails", wpa2, false, kOldStore, {}},
        {"one object between #", "#" + wpa2 + "#", true, wpa2Lines, {20, 23}},
        {"a # inside the pass phrase is joined again",
         R"(#{"essid":"net","psk":"a#b##c","wifisec":"wpa2psk/aes","target_addr":"10.0.0.2"}#)", true,
         "WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"a#b##c\"\nTARGETADDR=\"10.0.0.2\"\n", {20, 23}},
        {"pass phrase encoding", R"(#{"essid":"n","psk":"\"a$b\\c&d/e|f`g\"","wifisec":"wpa3mix","target_addr":"t"}#)",
         true, "WIFISSID=\"n\"\nWIFISEC=\"wpa3mix\"\nWIFIPWD=\"a\\$b\\\\\\\\c\\&d\\/e\\|f\\`g\"\nTARGETADDR=\"t\"\n",
         {20, 23}},
        {"none ignores a given psk", R"(#{"essid":"n","psk":"x","wifisec":"none","target_addr":"t"}#)", true,
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", {20, 23}},
        {"open/wep without a key", R"(#{"essid":"n","wifisec":"open/wep","target_addr":"t"}#)", true,
         "WIFISSID=\"n\"\nWIFISEC=\"open/wep\"\nTARGETADDR=\"t\"\n", {20, 23}},
        {"eap lines in order", R"(#{"essid":"n","wifisec":"wpaeap","eap_method":"PEAP","eap_id":"me","eap_pwd":"s$1","target_addr":"t","auto_present":"1"}#)",
         true, "WIFISSID=\"n\"\nWIFISEC=\"wpaeap\"\nEAPMETHOD=\"PEAP\"\nEAPID=\"me\"\nEAPPW=\"s\\$1\"\nTARGETADDR=\"t\"\nAUTO_PRESENTING=\"1\"\n",
         {20, 23}},
        {"variant in capitals is unknown", R"(#{"essid":"n","wifisec":"WPA2PSK/AES","target_addr":"t"}#)", false,
         "WIFISSID=\"n\"\nWIFISEC=\"WPA2PSK/AES\"\nTARGETADDR=\"t\"\n", {20, 25}},
        {"no target address", R"(#{"essid":"n","wifisec":"none"}#)", false,
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\n", {20, 25}},
        {"name with quote, backslash, backquote and dollar", R"(#{"essid":"a\"b\\c`d$e","wifisec":"none","target_addr":"t"}#)",
         true, "WIFISSID=\"a\\\"b\\\\c\\`d\\$e\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", {20, 23}},
        {"target address with a command is refused", R"j(#{"essid":"n","wifisec":"none","target_addr":"$(reboot)"}#)j", false,
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\n", {20, 25}},
        {"variant with a backquote is refused", R"(#{"essid":"n","wifisec":"none`x`","target_addr":"t"}#)", false,
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", {20, 25}},
        {"auto-present with a quote is refused", R"(#{"essid":"n","wifisec":"none","target_addr":"t","auto_present":"1\" x"}#)",
         false, "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", {20, 25}},
        {"values end at a line feed", R"(#{"essid":"n\nx","wifisec":"none","target_addr":"t\nWIFISSID=\"evil\""}#)", true,
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", {20, 23}},
        {"nothing parses", "#{\"essid\":\"n\"#", false, kOldStore, {}},
        {"not an object", "#5#", false, kOldStore, {}},
        {"a stored record then unparsable rest", "#" + wpa2 + "#{\"essid\"", false, wpa2Lines, {20, 23}},
        {"two objects, the second replaces the first", "#" + wpa2 + "##" + R"({"essid":"b","wifisec":"none","target_addr":"t"})" + "#",
         true, "WIFISSID=\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", {20, 23, 20, 23}},
        {"once a record failed later ones report 25", R"(#{"essid":"n"}#)" + wpa2 + "#", false, wpa2Lines, {20, 25, 20, 25}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        put(kStore, kOldStore);
        // Signals pile up in ops, so without this a row would also see those of the rows before
        // it.
        ops.clear();
        EXPECT_EQ(handler.paring_process(c.payload), c.ok);
        EXPECT_EQ(get(kStore), c.store);
        EXPECT_EQ(ops.signalValues(), c.signalValues);
        // An untouched store is the file put() wrote, so the mode and the marker file are expected
        // only after a pairing write.
        if (c.store != kOldStore) {
            EXPECT_EQ(modeOf(kStore), 0600u);
            EXPECT_TRUE(exists("/tmp/pairring"));
        }
    }
}

TEST_F(PairingTest, AnUnwritableStoreFailsTheRequest)
{
    // A missing folder stops the write even when the test runs as root, which a change of
    // permissions would not.
    std::filesystem::remove_all(R("/userdata/cfg"));
    EXPECT_FALSE(handler.paring_process(R"(#{"essid":"n","wifisec":"none","target_addr":"t"}#)"));
    EXPECT_EQ(ops.signalValues(), (std::vector<int>{20, 25}));
}

TEST_F(PairingTest, FirmwareOfferSetsTheUpdateFlagOnlyWhenNewer)
{
    put("/etc/version", "RK_VERSION=1.0.7.12\n");
    for (const auto& [offer, newer] : {std::pair{"1.0.7.12", false}, std::pair{"1.0.7.2", false},
                                       std::pair{"1.0.8", false}, std::pair{"1.0.8.0", true}}) {
        // The handler lives through the whole loop, so a flag set by one offer would carry over to
        // the next.
        handler.needFwUpdate = false;
        handler.paring_process(std::string(R"(#{"essid":"n","wifisec":"none","target_addr":"t","fw_ver":")") + offer +
                               "\"}#");
        EXPECT_EQ(handler.needFwUpdate, newer) << offer;
    }
}

// The store as dash sources it, values printed back separated by zero bytes.
std::vector<std::string> Sourced(const std::string& store, const std::string& cwd)
{
    PosixSysOps real("");
    RunOptions o;
    o.captureOutput = true;
    // A touch x that escapes the quoting leaves its file here, where the caller looks for it.
    o.workingDirectory = cwd;
    // The word sh becomes $0 and the store path $1, so the path is never spliced into the script
    // text.
    const RunResult r = real.run({"dash", "-c",
                                  ". \"$1\"; printf '%s\\0' \"$WIFISSID\" \"$EAPMETHOD\" \"$EAPID\" \"$EAPPW\" "
                                  "\"$WIFIPWD\" \"$TARGETADDR\"",
                                  "sh", store},
                                 o);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> values;
    std::string v;
    for (char c : r.output) {
        // Each value ends with a zero byte, which no shell variable can hold, so an empty value
        // still keeps its place and the indexes stay fixed: 4 is WIFIPWD, 5 is TARGETADDR.
        if (c == '\0') {
            values.push_back(v);
            v.clear();
        } else {
            v += c;
        }
    }
    return values;
}

TEST_F(PairingTest, HostTextComesBackExactlyWhenScriptsSourceTheStore)
{
    if (::access("/bin/dash", X_OK) != 0 && ::access("/usr/bin/dash", X_OK) != 0)
        GTEST_SKIP() << "dash is not installed";
    // Holds the four characters that stay special inside double quotes in sh, namely quote,
    // dollar, backquote and backslash, plus some that matter once a quote has been closed early.
    const std::string nasty = "a\"b'c;d$(touch x)e`touch x`f\\g$HOME";
    rapidjson::Document doc;
    doc.SetObject();
    auto& al = doc.GetAllocator();
    auto add = [&](const char* k, const std::string& v) {
        // Passing the allocator makes both values copy their text; nasty + "1" is a temporary that
        // is gone before the document is written out.
        doc.AddMember(rapidjson::Value(k, al), rapidjson::Value(v.c_str(), al), al);
    };
    add("essid", nasty);
    add("wifisec", "wpaeap");
    // The suffixes differ so that two swapped fields cannot pass.
    add("eap_method", nasty + "1");
    add("eap_id", nasty + "2");
    add("eap_pwd", nasty + "3");
    add("target_addr", "192.168.1.20");
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    doc.Accept(w);
    ASSERT_TRUE(handler.paring_process("#" + std::string(sb.GetString()) + "#"));
    const auto eap = Sourced(R(kStore), dir.path());
    ASSERT_EQ(eap.size(), 6u);
    EXPECT_EQ(eap[0], nasty);
    EXPECT_EQ(eap[1], nasty + "1");
    EXPECT_EQ(eap[2], nasty + "2");
    EXPECT_EQ(eap[3], nasty + "3");
    EXPECT_EQ(eap[5], "192.168.1.20");

    ASSERT_TRUE(handler.paring_process(
        R"j(#{"essid":"n","wifisec":"open/wep","wep_key":"k$(touch x)\"`touch x`\\;","target_addr":"t"}#)j"));
    // The WEP key also lands in WIFIPWD, but without the extra script encoding, so it comes back
    // exactly as sent.
    EXPECT_EQ(Sourced(R(kStore), dir.path())[4], "k$(touch x)\"`touch x`\\;");

    // The pass phrase keeps the encoding the Wi-Fi scripts undo themselves.
    ASSERT_TRUE(handler.paring_process(
        R"j(#{"essid":"n","wifisec":"wpa2psk/aes","psk":"p$(touch x)\"\\&/|`touch x`","target_addr":"t"}#)j"));
    // Sourcing removes only the sh layer: the backslash comes back doubled and &, / and | keep one
    // in front, while the dollar and the backquotes are bare again.
    EXPECT_EQ(Sourced(R(kStore), dir.path())[4], "p$(touch x)\"\\\\\\&\\/\\|`touch x`");
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST_F(PairingTest, PassPhrasesNeverReachTheLog)
{
    put("/etc/version", "RK_VERSION=1.0.7.12\n");
    const std::string request =
        R"(#{"essid":"n","wifisec":"wpaeap","eap_pwd":"SECRET-EAP","psk":"SECRET-PSK","wep_key":"SECRET-WEP","target_addr":"t"}#)";
    // The local string hides the fixture's request(), hence this->.
    EXPECT_EQ(this->request(Frame(1101, request), 2), Frame(1102));
    // The same secrets also go in by the old entry point, which gets the payload without the code
    // bytes.
    handler.dataReceivedOld(request.data(), static_cast<int>(request.size()), &channel);
    pty.readRest();
    // Without this check an empty log would pass the loop below. The spelling is the one the
    // handler logs.
    EXPECT_TRUE(logged("request cmmmand code: 1101"));
    for (const std::string& line : logLines())
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(PairingTest, LongRequestInOneWriteAndInThreeQuickOnesIsStoredWhole)
{
    const std::string psk(280, 'p');
    const std::string payload = "#{\"essid\":\"" + std::string(250, 'e') + "\",\"psk\":\"" + psk +
                                "\",\"wifisec\":\"wpa2psk/aes\",\"target_addr\":\"10.1.2.3\"}#";
    const std::string frame = Frame(1101, payload);
    // The frame comes to 604 bytes, 2 of code and 602 of payload, and the check keeps it long if
    // the texts are edited.
    ASSERT_GT(frame.size(), 600u);
    EXPECT_EQ(request(frame, 2), Frame(1102));
    EXPECT_NE(get(kStore).find("WIFIPWD=\"" + psk + "\""), std::string::npos);

    // With the first store gone, the last check can only be met by the split request.
    std::filesystem::remove(R(kStore));
    ASSERT_TRUE(pty.write(frame.substr(0, 200)));
    ASSERT_TRUE(pty.write(frame.substr(200, 200)));
    ASSERT_TRUE(pty.write(frame.substr(400)));
    EXPECT_EQ(pty.read(2), Frame(1102));
    // Had the writes been taken as separate requests, further replies would follow the first.
    EXPECT_EQ(pty.readRest(), "");
    // The address stands at the very end of the payload, so finding it shows that the third write
    // arrived too.
    EXPECT_NE(get(kStore).find("TARGETADDR=\"10.1.2.3\""), std::string::npos);
}

TEST_F(PairingTest, PairDataReadBack)
{
    struct Case {
        const char* name;
        std::optional<std::string> store;
        std::string reply;  // empty: 3203
        const char* logLine;
    };
    // The first row undoes the sh escapes and applies those of JSON: a\"b\$c in the store means
    // a"b$c and is sent as a\"b$c. EAPPW and WIFIPWD are in that store but not in the reply.
    const Case cases[] = {
        {"whole store, secrets left out",
         "WIFISSID=\"a\\\"b\\$c\"\nWIFISEC=\"wpaeap\"\nEAPPW=\"x\"\nWIFIPWD=\"y\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n"
         "AUTO_PRESENTING=\"1\"\n",
         Frame(3202, R"(#{"WIFISSID":"a\"b$c","WIFISEC":"wpaeap","KEYMGMT":"NONE","TARGETADDR":"t","AUTO_PRESENTING":"1"})"),
         "Pair Data: "},
        {"a later line replaces an earlier one", "WIFISSID=\"a\"\nWIFISSID=\"b\"\n", Frame(3202, R"(#{"WIFISSID":"b"})"),
         "Pair Data: "},
        {"no network name", "TARGETADDR=\"t\"\n", Frame(3203), "Cannot find SSID!"},
        {"no store", std::nullopt, Frame(3203), "Open /userdata/cfg/target.ini failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows wait for the same "Pair Data: " text, so an old line would satisfy the later
        // one.
        clearLog();
        std::filesystem::remove(R(kStore));
        if (c.store)
            put(kStore, *c.store);
        EXPECT_EQ(request(Frame(3201), c.reply.size()), c.reply);
        EXPECT_TRUE(logged(c.logLine));
    }
}

TEST_F(PairingTest, AutoPresentEdit)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string payload;
        uint16_t reply;
        std::optional<std::string> after;
    };
    const std::string base = "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n";
    // The second row takes its value from the second object, as the first has no auto_present.
    // Unlike in pairing, where a refused value only loses its line, refused text here leaves the
    // whole file as it was.
    const Case cases[] = {
        {"appended after the last line", base, R"(#{"auto_present":"1"}#)", 3302, base + "AUTO_PRESENTING=\"1\"\n"},
        {"replaced in place", "AUTO_PRESENTING=\"1\"\n" + base, R"(#{"x":1}#{"auto_present":"0"}#)", 3302,
         "AUTO_PRESENTING=\"0\"\n" + base},
        {"no member writes an empty value", base, R"(#{"other":"1"}#)", 3302, base + "AUTO_PRESENTING=\"\"\n"},
        {"no # leaves the store", base, R"({"auto_present":"1"})", 3303, base},
        {"refused text leaves the store", base, R"(#{"auto_present":"1\";reboot;\""}#)", 3303, base},
        {"no store", std::nullopt, R"(#{"auto_present":"1"}#)", 3303, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(R(kStore));
        if (c.before)
            put(kStore, *c.before);
        EXPECT_EQ(request(Frame(3301, c.payload), 2), Frame(c.reply));
        // A failed edit must not create a store that was not there.
        EXPECT_EQ(exists(kStore), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(get(kStore), *c.after);
            if (c.reply == 3302) {
                EXPECT_EQ(modeOf(kStore), 0600u);
            }
        }
    }
}

}  // namespace
}  // namespace KFSYS::Test

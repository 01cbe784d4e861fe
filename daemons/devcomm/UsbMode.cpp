// Gadget list edits as file operations, and the DisplayPort switch.
#include "UsbMode.h"

#include "Log.h"
#include "Pairing.h"
#include "TextFiles.h"
#include "UpdateSignal.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

namespace KFSYS {

// Edits the two USB function lists and frees the DisplayPort output. Each list holds one word per
// line; an edit reads a list, drops or adds a word and writes it back. USBCtrlFun applies a
// request to the lists but restarts no gadget. switchToDisplayPort ends the Vup process, or the
// script matching kVupScriptPart when no Vup turns up, and remembers that through scriptKilled for
// the next call.
const char* const kUsbConfigInForce = "/tmp/.usb_config";
const char* const kUsbConfigKept = "/etc/init.d/.usb_config";

namespace {

constexpr const char* kAdbWord = "usb_adb_en";
constexpr const char* kUmsWord = "usb_ums_en";
constexpr const char* kAcmWord = "usb_acm_en";
constexpr const char* kHotPlugFile = "/sys/bus/i2c/devices/2-002b/rx_hdp";
constexpr const char* kInitFolder = "/etc/init.d";
constexpr const char* kVupScriptPart = "zVupDaemon";
constexpr mode_t kListMode = 0644;
// The count is of waits, not looks: 20 means 21 looks over about 10 seconds, and 1 means two looks
// half a second apart.
constexpr int kVupTries = 20;
constexpr int kVupTriesAfterScriptKill = 1;
constexpr std::chrono::milliseconds kVupPoll{500};
constexpr std::chrono::milliseconds kAfterKill{200};

void WriteList(SysOps& ops, const char* list, const std::string& content)
{
    if (!WriteFileAtomic(ops.path(list), content, kListMode))
        LogNotice("cannot write %s\n", list);
}

// One line starting with "1" is enough. A file that cannot be opened counts as unsupported and is
// logged as 0.
bool CheckDpSupport(SysOps& ops)
{
    std::string last = "0";
    bool usable = false;
    if (auto lines = ReadLines(ops.path(kHotPlugFile))) {
        for (const std::string& line : *lines) {
            last = line;
            if (!line.empty() && line[0] == '1') {
                usable = true;
                break;
            }
        }
    }
    LogNotice("%s - rx_hdp=%s, supported is %d\n", "checkDpSupport", last.c_str(), usable ? 1 : 0);
    return usable;
}

// The first process number pidof prints, or 0.
pid_t FindVup(SysOps& ops)
{
    RunOptions capture;
    capture.captureOutput = true;
    const RunResult r = ops.run({"pidof", "Vup"}, capture);
    if (!r.started)
        return 0;
    const std::string line = cutAtLineFeed(r.output);
    // strtol stops at the first space, so "123 456" gives 123; empty output gives 0, which callers
    // read as not running.
    const long pid = std::strtol(line.c_str(), nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Stops at the first folder entry containing the name part. True means an entry was found,
// whatever killall returned.
bool KillVupScript(SysOps& ops)
{
    const std::string folder = ops.path(kInitFolder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        LogNotice("%s - Can not open %s\n", "kill_zVupDaemon", kInitFolder);
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find(kVupScriptPart) == std::string::npos)
            continue;
        LogNotice("%s - Find %s\n", "kill_zVupDaemon", name.c_str());
        LogNotice("%s - command: killall %s\n", "kill_zVupDaemon", name.c_str());
        ops.run({"killall", name});
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// Drops each line that contains the word anywhere, not just exact matches. A list that cannot be
// read is left alone. The rewrite ends every line with a line feed, so a word appended next starts
// on its own line.
void RemoveListWord(SysOps& ops, const char* list, const char* word)
{
    auto lines = ReadLines(ops.path(list));
    if (!lines)
        return;
    std::string content;
    for (const std::string& line : *lines)
        if (line.find(word) == std::string::npos)
            content += line + "\n";
    WriteList(ops, list, content);
}

void AppendListWord(SysOps& ops, const char* list, const char* word)
{
    if (!AppendFile(ops.path(list), std::string(word) + "\n"))
        LogNotice("cannot append to %s\n", list);
}

// Removing first keeps one entry per list however often a function is enabled.
void EnableInBothLists(SysOps& ops, const char* word)
{
    DisableInBothLists(ops, word);
    AppendListWord(ops, kUsbConfigInForce, word);
    AppendListWord(ops, kUsbConfigKept, word);
}

void DisableInBothLists(SysOps& ops, const char* word)
{
    RemoveListWord(ops, kUsbConfigInForce, word);
    RemoveListWord(ops, kUsbConfigKept, word);
}

// adb and ums live across segments: a segment with usb_adb "true" followed by one with usb_ums
// "true" ends with acm, ums and adb in force. Returns false when neither switch ends as "true" or
// "false"; write failures are only logged.
bool USBCtrlFun(SysOps& ops, const std::string& payload)
{
    if (payload.find('#') == std::string::npos)
        return false;
    std::string adb;
    std::string ums;
    for (const std::string& segment : split(payload, "#")) {
        rapidjson::Document doc;
        if (segment.empty() || !ParseJson(segment, doc) || !doc.IsObject())
            continue;
        for (auto [name, holder] : {std::pair{"usb_adb", &adb}, std::pair{"usb_ums", &ums}}) {
            // A missing or non-string member keeps the value from an earlier segment.
            if (const rapidjson::Value* value = StringValue(doc, name))
                *holder = removeLineFeeds(value->GetString());
        }
        // Every segment acts on the holders as they now stand.
        if (adb == "true") {
            LogNotice("%s - Enable adb\n", "USBCtrlFun");
            EnableInBothLists(ops, kAdbWord);
        } else if (adb == "false") {
            LogNotice("%s - Disable adb\n", "USBCtrlFun");
            DisableInBothLists(ops, kAdbWord);
        } else {
            // Any other text is forgotten, so it neither acts in later segments nor counts as
            // success.
            adb.clear();
        }
        // Must follow the adb step, because "true" here replaces the whole list in force. The kept
        // list is not changed for ums.
        if (ums == "true") {
            LogNotice("%s - Enable ums\n", "USBCtrlFun");
            // The list in force becomes the serial and mass-storage functions; adb stays
            // when it is on, or the same request would answer success and lose it.
            std::string content = std::string(kAcmWord) + "\n" + kUmsWord + "\n";
            if (adb == "true")
                content += std::string(kAdbWord) + "\n";
            WriteList(ops, kUsbConfigInForce, content);
        } else if (ums == "false") {
            LogNotice("%s - Disable ums\n", "USBCtrlFun");
            RemoveListWord(ops, kUsbConfigInForce, kUmsWord);
            ops.run({"sync"});
        } else {
            ums.clear();
        }
    }
    if (adb.empty() && ums.empty())
        return false;
    ops.run({"sync"});
    return true;
}

// Every way out sends kSignalDisplayPortChecked, so a listener hears the end of the check whatever
// the result. scriptKilled is both read and written: after a script was found, the next call waits
// only briefly for Vup.
uint16_t switchToDisplayPort(SysOps& ops, bool& scriptKilled)
{
    if (!CheckDpSupport(ops)) {
        LogNotice("USB doesn't support DP\n");
        sendUpdateSignal(ops, kSignalDisplayPortChecked);
        return kDpUnavailable;
    }
    // Done only after the support check, so an unsupported port leaves wpa_supplicant running.
    ops.run({"killall", "wpa_supplicant"});
    for (int tries = scriptKilled ? kVupTriesAfterScriptKill : kVupTries;; --tries) {
        LogNotice("pool time is %d\n", tries);
        if (const pid_t pid = FindVup(ops)) {
            LogNotice("find Vup PID\n");
            // The result is only logged; kDpVupKilled is returned even if the process had already
            // gone.
            const int ret = ops.kill(pid, SIGKILL);
            LogNotice("kill pid: %d ,ret:%d\n", static_cast<int>(pid), ret);
            ops.sleepFor(kAfterKill);
            sendUpdateSignal(ops, kSignalDisplayPortChecked);
            return kDpVupKilled;
        }
        // Tested after the look and before the sleep, so the last round does not wait for nothing.
        if (tries == 0)
            break;
        ops.sleepFor(kVupPoll);
    }
    LogNotice("Can't find Vup PID\n");
    // Overwrites the flag, so a call that finds no script brings back the long wait next time.
    scriptKilled = KillVupScript(ops);
    sendUpdateSignal(ops, kSignalDisplayPortChecked);
    return kDpNoVup;
}

}  // namespace KFSYS

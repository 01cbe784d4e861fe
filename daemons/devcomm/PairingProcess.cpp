// The pairing request (1101) and the legacy text protocol: both store records in the pairing
// store and announce the pairing states.
#include "DataHandler.h"

#include "DeviceInfo.h"
#include "Log.h"
#include "Pairing.h"
#include "TextFiles.h"
#include "UpdateSignal.h"
#include "UsbMode.h"

#include <cstring>

namespace KFSYS {

namespace {

// Turns pairing requests into records in the pairing store and announces each outcome as an update
// signal. paring_process rejoins JSON objects that were cut at a delimiter inside a value, then
// hands each one to storeRecord. dataReceivedOld parses every segment on its own and lets
// legacyObject choose between a command and a record. Both routes write through StorePairRecord
// and share one failed flag per request; it is never cleared, so after one failure the later
// records of that request are announced as failed too.
constexpr std::chrono::seconds kAfterStoreWrite{3};
constexpr const char* kUpdateCheckScript = "/etc/init.d/xS99_checkUpdate";
constexpr const char* kUsbGadgetScript = "/etc/init.d/S40usbdevice.sh";

// True when the text holds more than the "#" characters an empty segment leaves.
bool HoldsData(const std::string& kept)
{
    return kept.find_first_not_of('#') != std::string::npos;
}

// Writes one record into the pairing store between the "pairing started" signal and the
// "pair completed" line; the caller sends the result. `failed` is set when the store
// could not be written (or the record was refused), never cleared.
void StorePairRecord(SysOps& ops, const PairRecord& record, bool legacy, bool& failed, const char* tag)
{
    MarkPairing(ops);
    LogNotice("%s - Set LED to pairing status\n", tag);
    sendUpdateSignal(ops, kSignalPairingStarted);
    // BuildPairStore may set failed and still return text. The write goes ahead either way, so the
    // flag, not the write, carries a refusal.
    const std::string content = BuildPairStore(record, legacy, failed);
    if (WritePairStore(ops, content)) {
        ops.sleepFor(kAfterStoreWrite);
    } else {
        LogError("%s - cannot write %s\n", tag, kPairStoreFile);
        failed = true;
    }
    LogNotice("%s - Set LED to pair compeleted status\n", tag);
}

}  // namespace

// Splitting knows nothing of JSON, so a "#" inside a value cuts its object. With {"psk":"a#b"} the
// piece {"psk":"a fails to parse and is kept with its delimiter put back; joined to b"} it parses.
// The result is true only when at least one record was handled and nothing failed.
bool DataHandler::paring_process(const std::string& payload)
{
    const char* const tag = "paring_process";
    if (payload.find(delimiter) == std::string::npos) {
        LogNotice("%s - no record in the request\n", tag);
        LogNotice("paring failed\n");
        return false;
    }
    std::string kept;
    bool failed = false;
    int stored = 0;
    int index = 1;
    for (std::string segment : split(payload, delimiter)) {
        const int loop = index++;
        if (segment.empty()) {
            LogDebug("%s - Loop%d: input_str is empty", tag, loop);
            // A "#" inside a value that was cut; between whole objects there is nothing to restore.
            if (!kept.empty())
                kept += delimiter;
            // For a value a##b the empty middle segment adds the second delimiter to kept, so both
            // are there when b arrives.
            continue;
        }
        if (!kept.empty())
            segment = kept + segment;
        rapidjson::Document doc;
        if (!ParseJson(segment, doc)) {
            LogNotice("%s - Json parse fail!!", tag);
            kept = segment + delimiter;
            continue;
        }
        // The kept text is now used up; left in place it would be put in front of the next object
        // and make that one unparsable.
        kept.clear();
        if (!doc.IsObject()) {
            LogNotice("%s - segment is not a JSON object", tag);
            failed = true;
            continue;
        }
        storeRecord(ReadPairRecord(doc), failed);
        ++stored;
    }
    // Text still kept after the last segment never became complete JSON. The request then fails
    // even if earlier records were stored.
    if (HoldsData(kept)) {
        LogNotice("%s - an incomplete record was dropped\n", tag);
        failed = true;
    }
    // A payload of delimiters alone gives only empty segments, which set no failure by themselves.
    if (stored == 0)
        failed = true;
    if (failed) {
        LogNotice("paring failed\n");
        return false;
    }
    return true;
}

// The outcome is announced before the firmware check. needFwUpdate is set here but never cleared,
// so one newer fw_ver among several records is enough; unlike legacyObject, this route only notes
// the need.
void DataHandler::storeRecord(const PairRecord& record, bool& failed)
{
    const char* const tag = "paring_process";
    StorePairRecord(ops, record, false, failed, tag);
    sendUpdateSignal(ops, failed ? kSignalFailed : kSignalPairingCompleted);
    ops.run({"sync"});
    if (record.fw_ver.empty())
        LogNotice("%s - fw_ver is empty\n", tag);
    else if (isNewerFirmware(ops, record.fw_ver))
        needFwUpdate = true;
}

void DataHandler::dataReceivedOld(const char* data, int length, DevCommunication* channel)
{
    if (data == nullptr || length <= 0 || channel == nullptr)
        return;
    // The text ends at the first zero byte or at length, whichever comes first, so a frame without
    // a terminator is not read past its end.
    const std::string text(data, strnlen(data, static_cast<size_t>(length)));
    // Legacy frames carry pass phrases: the data is never logged.
    LogNotice("%s - Data: %s,  len:%d\n", "dataReceivedOld", "", length);
    if (text.find(delimiter) == std::string::npos)
        return;
    bool failed = false;
    for (const std::string& segment : split(text, delimiter)) {
        rapidjson::Document doc;
        if (segment.empty() || !ParseJson(segment, doc) || !doc.IsObject())
            continue;
        // A command or a firmware hand-over ends the frame: objects after it are not looked at.
        if (!legacyObject(doc, failed, *channel))
            break;
    }
}

// Commands come before pairing, in the order update, sync, reboot. The first non-empty one decides
// and the object's other members are ignored, even when its value is not "true". Returns false
// when the caller must stop.
bool DataHandler::legacyObject(const rapidjson::Value& object, bool& failed, DevCommunication& channel)
{
    const char* const tag = "dataReceivedOld";
    const std::string update = StringMember(object, "update");
    const std::string sync = StringMember(object, "sync");
    const std::string reboot = StringMember(object, "reboot");
    if (!update.empty()) {
        if (update == "true") {
            // The acknowledgement goes out first because the update script and the reboot follow
            // within this same call.
            channel.sendString("PCpu", {"update_ack"});
            LogNotice("%s - update\n", tag);
            ops.run({ops.path(kUpdateCheckScript), "start"});
            LogNotice("%s - after update, reboot\n", tag);
            ops.run({"reboot"});
        } else {
            LogNotice("%s - Set LED to update fail status\n", tag);
            sendUpdateSignal(ops, kSignalFailed);
            ops.run({"sync"});
        }
        return false;
    }
    if (!sync.empty()) {
        if (sync == "true") {
            LogNotice("%s - sync\n", tag);
            ops.run({"sync"});
        }
        return false;
    }
    if (!reboot.empty()) {
        if (reboot == "true") {
            LogNotice("%s - reboot\n", tag);
            ops.run({"reboot"});
        }
        return false;
    }

    const PairRecord record = ReadPairRecord(object);
    StorePairRecord(ops, record, true, failed, tag);
    channel.sendString("pair", {failed ? "pair_fail" : "pair_success"});
    sendUpdateSignal(ops, failed ? kSignalFailed : kSignalPairingCompleted);
    ops.run({"sync"});

    if (record.fw_ver.empty()) {
        LogNotice("%s - fw_ver is empty\n", tag);
    } else if (isNewerFirmware(ops, record.fw_ver)) {
        LogNotice("%s - need update FW to %s\n", tag, record.fw_ver.c_str());
        // The pair result has to be sent before this point, since the channel closes ahead of the
        // gadget restart.
        channel.close();
        // Removing before appending leaves exactly one entry. Only the list in force changes; the
        // kept list stays as it was.
        RemoveListWord(ops, kUsbConfigInForce, "usb_ums_en");
        AppendListWord(ops, kUsbConfigInForce, "usb_ums_en");
        ops.run({"sync"});
        ops.run({ops.path(kUsbGadgetScript), "restart"});
        LogNotice("%s - Set LED to updating status\n", tag);
        sendUpdateSignal(ops, kSignalUpdating);
        ops.run({"sync"});
        // Returning here skips the USB switches below, so they cannot undo the mass-storage entry
        // just added.
        return false;
    }

    struct Switch {
        const char* member;
        const char* word;
        const char* enableLine;
        const char* disableLine;
    };
    static const Switch kSwitches[] = {
        {"usb_adb_en", "usb_adb_en", "%s - Enable adb\n", "%s - Disable adb\n"},
        {"usb_ums_en", "usb_ums_en", "%s - Enable ums\n", "%s - Disable ums\n"},
    };
    bool switched = false;
    for (const Switch& s : kSwitches) {
        const std::string value = StringMember(object, s.member);
        if (value.empty())
            continue;
        switched = true;
        // Any other non-empty text, such as "1", disables the function; a missing member leaves
        // its lists alone.
        if (value == "true") {
            LogNotice(s.enableLine, tag);
            EnableInBothLists(ops, s.word);
        } else {
            LogNotice(s.disableLine, tag);
            DisableInBothLists(ops, s.word);
        }
    }
    // One restart after the loop covers both switches.
    if (switched) {
        LogNotice("%s - restart S40usbdevice.sh\n", tag);
        channel.close();
        ops.run({ops.path(kUsbGadgetScript), "restart"});
    }
    ops.run({"sync"});
    return true;
}

}  // namespace KFSYS

// The numeric command protocol: one table row per request code, and the steps the
// dispatcher runs itself (update start, reboot, sync, update states, ADB query, mass storage).
#include "DataHandler.h"

#include "DeviceInfo.h"
#include "Log.h"
#include "Pairing.h"
#include "TextFiles.h"
#include "UpdateSignal.h"
#include "UsbMode.h"
#include "Upgrade.h"

#include <cstring>
#include <iterator>

namespace KFSYS {

namespace {

// Must stay the same path as in Daemon.cpp, whose start-up report reads what onUpdate writes here.
constexpr const char* kUpdateResultFile = "/userdata/cfg/.rUpdateCfg";
constexpr const char* kUpdateCheckScript = "/etc/init.d/xS99_checkUpdate";
constexpr const char* kUsbGadgetScript = "/etc/init.d/S40usbdevice.sh";
constexpr const char* kOwnInitScript = "/etc/init.d/S41_Tavrel";
constexpr const char* kGadgetConfiguration = "/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration";
constexpr size_t kGadgetLineMax = 95;
constexpr std::chrono::seconds kBeforeUpdate{2};
constexpr std::chrono::seconds kBeforeReboot{2};
constexpr std::chrono::seconds kBeforeGadgetRestart{1};
constexpr uint16_t kUpdateStarted = 1204;
constexpr uint16_t kOkOffset = 1;    // XX01 is answered XX02 on success
constexpr uint16_t kFailOffset = 2;  // and XX03 on failure

}  // namespace

// A row sets either step or query and leaves the other null. The dispatcher tests step first and
// otherwise calls query unchecked, so a row with neither would call through a null pointer.
struct DataHandler::Command {
    uint16_t code;
    // One of the three: a step of its own, a query that fills a reply text, or an action
    // whose result chooses XX02 or XX03 (with the text, if it filled one).
    void (DataHandler::*step)(uint16_t, const std::string&, DevCommunication&);
    // False is answered with XX03, true with XX02, which carries the reply text if there is one.
    bool (DataHandler::*query)(const std::string&, std::string&);
    // Payloads that may carry pass phrases are not logged.
    bool secretPayload;
};

using H = DataHandler;

// The request codes the daemon knows; every other code is a legacy frame.
const H::Command H::kCommands[] = {
    {1001, &H::onHandshake, nullptr, false},
    {1101, &H::onPairing, nullptr, true},
    {1201, &H::onUpdate, nullptr, false},
    {1211, &H::onHostUpdateFailed, nullptr, false},
    {1221, &H::onHostUpdateFailed, nullptr, false},
    {1231, &H::onHostUpdateFailed, nullptr, false},
    {1301, &H::onReboot, nullptr, false},
    {1401, &H::onSync, nullptr, false},
    {1501, &H::onUsbFunctions, nullptr, false},
    {1601, &H::onUsbFunctions, nullptr, false},
    {1701, &H::onUsbFunctions, nullptr, false},
    {1711, &H::onAdbStatus, nullptr, false},
    {1801, nullptr, &H::queryFirmwareVersion, false},
    {1901, nullptr, &H::queryModel, false},
    {2001, nullptr, &H::queryMac, false},
    {2101, nullptr, &H::querySerial, false},
    {2111, nullptr, &H::actionSetSerial, false},
    {2201, nullptr, &H::queryLt7911Version, false},
    {2301, nullptr, &H::actionLt7911Upgrade, false},
    {2401, &H::onUpgradeState, nullptr, false},
    {2801, &H::onDisplayPort, nullptr, false},
    {2901, &H::onAnnounceUpdating, nullptr, false},
    {3001, nullptr, &H::queryUartVersion, false},
    {3101, &H::onAnnounceFailed, nullptr, false},
    {3201, nullptr, &H::queryPairData, false},
    {3301, nullptr, &H::actionAutoPresent, false},
};

DataHandler::~DataHandler()
{
    // Destroying a std::thread that is still joinable ends the process, and the worker uses this
    // object's state, so destruction waits for it to finish.
    if (mWorker.joinable())
        mWorker.join();
}

void DataHandler::dataReceived(const char* data, int length, DevCommunication* channel)
{
    // A frame needs at least the two code bytes.
    if (length < 2 || data == nullptr || channel == nullptr)
        return;
    // Low byte first: E9 03 gives 0x03E9, which is 1001. The casts matter where char is signed: E9
    // would otherwise widen to a negative number and set all the upper bits.
    const uint16_t code =
        static_cast<uint16_t>(static_cast<unsigned char>(data[0]) | (static_cast<unsigned char>(data[1]) << 8));
    const char* payloadStart = data + 2;
    // The payload ends at its first zero byte or at the end of the frame, so zero filling is
    // dropped and no terminator is needed. A frame of two bytes has an empty payload.
    const std::string payload(payloadStart, strnlen(payloadStart, static_cast<size_t>(length - 2)));

    const Command* command = nullptr;
    // The scan runs through the whole table, so of two rows with the same code the later would
    // win; keep the codes unique.
    for (const Command& c : kCommands)
        if (c.code == code)
            command = &c;
    // An unknown code counts as secret too: the frame is then legacy text whose content has not
    // been looked at yet.
    const bool secret = command == nullptr || command->secretPayload;
    LogNotice("request cmmmand code: %d, data:%s\n", code, secret ? "" : payload.c_str());

    if (command == nullptr) {
        LogNotice("Unknow Command code, it's old protocol\n");
        // Legacy frames have no code, so the handler gets the whole frame with the first two
        // bytes. Text starting with {" reads as 0x227B, or 8827, which is no row of the table.
        dataReceivedOld(data, length, channel);
        return;
    }
    // A step sends its own replies, if any; the code below answers only for queries and actions.
    if (command->step != nullptr) {
        (this->*command->step)(code, payload, *channel);
        return;
    }
    // For 2001 a filled text goes out as message 2002 and a failure as bare 2003. An action such
    // as 2111 leaves the text empty and gets bare 2112.
    std::string reply;
    if ((this->*command->query)(payload, reply)) {
        if (reply.empty())
            channel->sendCmd({static_cast<uint16_t>(code + kOkOffset)});
        else
            channel->sendMsg(static_cast<uint16_t>(code + kOkOffset), reply.c_str(), static_cast<int>(reply.size()));
    } else {
        channel->sendCmd({static_cast<uint16_t>(code + kFailOffset)});
    }
}

void DataHandler::onHandshake(uint16_t code, const std::string&, DevCommunication& channel)
{
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
}

void DataHandler::onPairing(uint16_t code, const std::string& payload, DevCommunication& channel)
{
    const bool ok = paring_process(payload);
    // The answer must go out before the possible switch below, which closes the channel.
    channel.sendCmd({static_cast<uint16_t>(code + (ok ? kOkOffset : kFailOffset))});
    // Tested whatever the pairing result, so a failed pairing can still lead to the switch if the
    // flag is set.
    if (needFwUpdate)
        switchToMassStorage(channel);
}

void DataHandler::switchToMassStorage(DevCommunication& channel)
{
    // The serial device belongs to the USB gadget restarted below, so it is released first.
    channel.close();
    // Taken out before it is added, so a word already present is not listed twice.
    RemoveListWord(ops, kUsbConfigInForce, "usb_ums_en");
    AppendListWord(ops, kUsbConfigInForce, "usb_ums_en");
    // The changed USB configuration is flushed before the gadget script is restarted.
    ops.run({"sync"});
    ops.run({ops.path(kUsbGadgetScript), "restart"});
    LogNotice("%s - Set LED to updating status\n", "dataReceived");
    // Cleared so that a later pairing does not switch again.
    needFwUpdate = false;
    sendUpdateSignal(ops, kSignalUpdating);
    ops.run({"sync"});
    // Comes last, because restarting the daemon's own script can end this process.
    ops.run({ops.path(kOwnInitScript), "restart"});
}

// Runs entirely on the receive thread, so no other frame is handled until it returns. The host
// gets 1204 at once; the outcome follows as 1202 or 1203 from ReportLastUpdate after the reboot.
void DataHandler::onUpdate(uint16_t, const std::string&, DevCommunication& channel)
{
    channel.sendCmd({kUpdateStarted});
    ops.sleepFor(kBeforeUpdate);
    ops.run({ops.path(kUpdateCheckScript), "start"});
    const std::string result = ops.path(kUpdateResultFile);
    // A result file that can be read once the script has run counts as success. Either branch
    // flushes its line to storage, since the reboot that follows must not lose it.
    if (ReadFile(result, 0)) {
        AppendFile(result, "result=Success\n");
        ops.run({"sync"});
        LogNotice("upgrade completed. please reboot\n");
    } else {
        AppendFile(result, "result=Failure\n");
        ops.run({"sync"});
    }
    ops.sleepFor(kBeforeReboot);
    LogNotice("%s - after update, reboot\n", "dataReceived");
    ops.run({"reboot"});
}

// Shared by 1211, 1221 and 1231, which differ only in the logged code. The host gets no reply.
void DataHandler::onHostUpdateFailed(uint16_t code, const std::string&, DevCommunication&)
{
    LogNotice("Update failed. error code:%d\n", code);
    LogNotice("%s - Set LED to update fail status\n", "DoUpdateFail");
    sendUpdateSignal(ops, kSignalFailed);
    ops.run({"sync"});
}

void DataHandler::onReboot(uint16_t code, const std::string&, DevCommunication& channel)
{
    // Answered before the pause, which gives the reply time to leave before the unit goes down.
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
    LogNotice("%s - reboot\n", "dataReceived");
    ops.sleepFor(kBeforeReboot);
    ops.run({"reboot"});
}

void DataHandler::onSync(uint16_t code, const std::string&, DevCommunication& channel)
{
    // Sent before the sync runs, so 1402 confirms the request and not the finished flush.
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
    LogNotice("%s - sync\n", "dataReceived");
    ops.run({"sync"});
}

void DataHandler::onUsbFunctions(uint16_t code, const std::string& payload, DevCommunication& channel)
{
    // On failure the gadget and the channel stay as they are, and the host gets XX03, for example
    // 1503.
    if (!USBCtrlFun(ops, payload)) {
        channel.sendCmd({static_cast<uint16_t>(code + kFailOffset)});
        return;
    }
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
    // Lets the reply leave before the line is closed.
    ops.sleepFor(kBeforeGadgetRestart);
    // The serial device goes away with the gadget: release it first.
    channel.close();
    LogNotice("%s - restart S40usbdevice.sh\n", "dataReceived");
    ops.run({ops.path(kUsbGadgetScript), "restart"});
    // 1701 keeps the daemon; its receive loop opens the line again once it is back.
    if (code != 1701)
        ops.run({ops.path(kOwnInitScript), "restart"});
}

void DataHandler::onAdbStatus(uint16_t code, const std::string&, DevCommunication& channel)
{
    // An unreadable file is no failure here: the line stays empty and the host still gets 1712,
    // with "false".
    const auto data = ReadFile(ops.path(kGadgetConfiguration), kGadgetLineMax);
    std::string line;
    if (data) {
        const size_t lf = data->find('\n');
        // Only the first line counts, kept with its line end; "adb" may stand anywhere in it.
        line = lf == std::string::npos ? *data : data->substr(0, lf + 1);
    }
    LogNotice("%s - output: %s\n", "getAdbStatus", line.c_str());
    const std::string reply = JsonReply({{"usb_adb", line.find("adb") != std::string::npos ? "true" : "false"}});
    LogNotice("ADB enabled: %s\n", reply.c_str());
    channel.sendMsg(static_cast<uint16_t>(code + kOkOffset), reply.c_str(), static_cast<int>(reply.size()));
}

void DataHandler::onUpgradeState(uint16_t, const std::string&, DevCommunication& channel)
{
    // The worker thread writes this state, hence the atomic load. Idle and done both answer 2402,
    // running 2404, and anything else, such as failed, 2403.
    switch (upgradeState.load()) {
    case kUpgradeIdle:
    case kUpgradeDone:
        channel.sendCmd({2402});
        break;
    case kUpgradeRunning:
        channel.sendCmd({2404});
        break;
    default:
        channel.sendCmd({2403});
        break;
    }
}

void DataHandler::onDisplayPort(uint16_t, const std::string&, DevCommunication& channel)
{
    const uint16_t reply = switchToDisplayPort(ops, scriptKilled);
    // Only kDpVupKilled and kDpUnavailable pass through unchanged; every other result is sent as
    // kDpNoVup.
    channel.sendCmd({reply == kDpVupKilled || reply == kDpUnavailable ? reply : static_cast<uint16_t>(kDpNoVup)});
}

void DataHandler::onAnnounceUpdating(uint16_t code, const std::string&, DevCommunication& channel)
{
    LogNotice("%s - Set LED to updating status\n", "ctrlLEDtoUpdating");
    // Signals first and then answers 2902; there is no failure reply.
    sendUpdateSignal(ops, kSignalUpdating);
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
}

void DataHandler::onAnnounceFailed(uint16_t code, const std::string&, DevCommunication& channel)
{
    LogNotice("%s - Set LED to update fail status\n", "ctrlLEDtoUpdateFail");
    // Raises the same signal as onHostUpdateFailed, but this request is answered, with 3102.
    sendUpdateSignal(ops, kSignalFailed);
    channel.sendCmd({static_cast<uint16_t>(code + kOkOffset)});
}

// Like the queries after it, it leaves the sending to the dispatcher: the text goes out under
// 1802, and false becomes 1803.
bool DataHandler::queryFirmwareVersion(const std::string&, std::string& reply)
{
    return getVersionFileValue(ops, "RK_VERSION", reply);
}

bool DataHandler::queryModel(const std::string&, std::string& reply)
{
    return getVersionFileValue(ops, "RK_MODEL", reply);
}

bool DataHandler::queryMac(const std::string&, std::string& reply)
{
    return getMacAddr(ops, reply);
}

bool DataHandler::querySerial(const std::string&, std::string& reply)
{
    return getSerialNum(ops, reply);
}

bool DataHandler::queryLt7911Version(const std::string&, std::string& reply)
{
    return getLt7911Version(ops, reply);
}

bool DataHandler::queryUartVersion(const std::string&, std::string& reply)
{
    return getUartCmdVersion(reply);
}

bool DataHandler::queryPairData(const std::string&, std::string& reply)
{
    // Reads the stored record anew for each request, so 3202 carries what is stored at that
    // moment.
    return readPairData(ops, reply);
}

bool DataHandler::actionSetSerial(const std::string& payload, std::string&)
{
    // Only a result of 1 counts as success; the text stays empty, so the answer is bare 2112 or
    // 2113.
    return setSerNum(ops, payload) == 1;
}

bool DataHandler::actionLt7911Upgrade(const std::string& payload, std::string&)
{
    // 2302 means that a worker was running or had finished, not that the chip was updated; the
    // host asks for the outcome with 2401.
    return lt7911Upgrade(payload) == 1;
}

bool DataHandler::actionAutoPresent(const std::string& payload, std::string&)
{
    // The result alone picks bare 3302 or 3303.
    return setAutoPresent(ops, payload);
}

}  // namespace KFSYS

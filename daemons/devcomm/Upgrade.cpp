// The bridge-chip update request and its worker, and the serial-number store.
#include "Upgrade.h"

#include "DataHandler.h"
#include "Log.h"
#include "Pairing.h"
#include "TextFiles.h"

namespace KFSYS {

// Checks and starts a bridge-chip firmware update from the shared image, and stores the serial
// number. lt7911Upgrade mounts the image, picks the first checksum list that passes every test and
// starts updateWorker on a thread of its own. upgradeState links the two: it refuses a second
// request during a run and decides who unmounts the image.
const char* const kUmsImage = "/userdata/ums_shared.img";
const char* const kUmsMount = "/mnt/ums";

namespace {

constexpr const char* kMountedNeedle = "/mnt/um";
constexpr const char* kBridgeI2c = "/dev/i2c-4";
constexpr size_t kListMax = 64 * 1024;
constexpr std::chrono::seconds kAfterWorkerStart{1};

void Unmount(SysOps& ops)
{
    RunOptions fromRoot;
    // A working directory inside the mount would keep it busy and make umount fail.
    fromRoot.workingDirectory = ops.path("/");
    ops.run({"umount", ops.path(kUmsMount) + "/"}, fromRoot);
}

}  // namespace

// The name is appended to the mount folder, so absolute names and any ".." are refused, even in
// "a..b". The firmware name derives from it and becomes a program argument, hence no leading dash.
bool IsSafeImageName(const std::string& name)
{
    return !name.empty() && name[0] != '/' && name[0] != '-' && name.find("..") == std::string::npos;
}

// Only a dot after the last slash starts an extension: "fw/a.1.md5" gives "fw/a.1.bin", while
// "v1.2/list" gives "v1.2/list.bin".
std::string FirmwareFileOf(const std::string& listName)
{
    const size_t slash = listName.rfind('/');
    const size_t dot = listName.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return listName + ".bin";
    return listName.substr(0, dot) + ".bin";
}

bool ListNamesFile(const std::string& list, const std::string& file)
{
    for (const std::string& line : split(list, "\n")) {
        // "<hash>  <name>" (text mode) or "<hash> *<name>" (binary mode).
        const size_t space = line.find(' ');
        // The name begins two characters after the hash's end. A shorter line is skipped because
        // substr would throw past the end.
        if (space == std::string::npos || space + 2 > line.size())
            continue;
        std::string name = line.substr(space + 2);
        if (!name.empty() && name.back() == '\r')
            name.pop_back();
        if (name == file)
            return true;
    }
    return false;
}

int DataHandler::lt7911Upgrade(const std::string& payload)
{
    // Tested before the mount is touched, because a running worker is still reading from it.
    if (upgradeState == kUpgradeRunning) {
        LogNotice("--- upgrade is in prograss\n");
        return 0;
    }
    // A result left by an earlier run must not decide the answer to this request.
    upgradeState = kUpgradeIdle;
    const std::string mount = ops.path(kUmsMount);
    RunOptions capture;
    capture.captureOutput = true;
    const RunResult df = ops.run({"df"}, capture);
    // An image that is already mounted is used as it is; if df cannot be started, a mount is
    // tried.
    if (!df.started || df.output.find(ops.path(kMountedNeedle)) == std::string::npos) {
        LogNotice("mount ums image.\n");
        // Read-only: the host writes the image over USB; the unit only reads the firmware.
        const RunResult m = ops.run({"mount", "-o", "ro", ops.path(kUmsImage), mount + "/"});
        if (m.status != 0) {
            LogNotice("upgrade lt7911 failed: mount ums error.\n");
            return 0;
        }
    }
    if (payload.find('#') != std::string::npos) {
        for (const std::string& segment : split(payload, "#")) {
            rapidjson::Document doc;
            if (segment.empty() || !ParseJson(segment, doc) || !doc.IsObject())
                continue;
            const std::string name = removeLineFeeds(StringMember(doc, "name"));
            const std::string version = removeLineFeeds(StringMember(doc, "version"));
            if (name.empty() || version.empty())
                continue;
            if (!IsSafeImageName(name)) {
                LogNotice("lt7911 fw list name refused: %s\n", name.c_str());
                continue;
            }
            const std::string listPath = mount + "/" + name;
            auto list = ReadFile(listPath, kListMax);
            if (!list)
                continue;
            const std::string firmware = FirmwareFileOf(name);
            // Without this test md5sum could pass on other files of the list, and firmware it
            // never checked would be flashed.
            if (!ListNamesFile(*list, firmware)) {
                LogNotice("lt7911 fw list %s has no entry for %s\n", name.c_str(), firmware.c_str());
                continue;
            }
            LogNotice("Find lt7911 fw: md5sum -c %s\n", listPath.c_str());
            RunOptions inImage;
            // Names in the list are relative to the image's top folder.
            inImage.workingDirectory = mount;
            if (ops.run({"md5sum", "-c", listPath}, inImage).status != 0)
                continue;
            // Set before the thread starts; set afterwards, it could overwrite the worker's final
            // state.
            upgradeState = kUpgradeRunning;
            // Assigning to a std::thread that is still joinable ends the whole process.
            if (mWorker.joinable())
                mWorker.join();  // the earlier run has ended: the state was not running
            mWorker = std::thread(&DataHandler::updateWorker, this, firmware);
            // The pause gives a quick failure time to show in the state read below.
            ops.sleepFor(kAfterWorkerStart);
            LogNotice("lt7911 upgrade request completed.\n");
            // One update per request: a second flash must never start beside the first.
            break;
        }
    }
    // Read once, so both comparisons see the same value even if the worker finishes in between.
    // Done and running answer 1 and leave unmounting to the worker.
    const int32_t state = upgradeState;
    if (state == kUpgradeDone || state == kUpgradeRunning)
        return 1;
    Unmount(ops);
    return 0;
}

// Takes its own copy of the name, as it can outlive the request that started it.
void DataHandler::updateWorker(std::string firmware)
{
    LogNotice("lt7911 updating....\n");
    RunOptions inImage;
    inImage.workingDirectory = ops.path(kUmsMount);
    const RunResult r = ops.run({"lt7911d_update", ops.path(kBridgeI2c), firmware}, inImage);
    if (r.status == 0) {
        // Unmounting comes before the state change: once the state says done, a new request may
        // rely on the mount.
        Unmount(ops);
        upgradeState = kUpgradeDone;
    } else {
        LogNotice("lt7911 update failed: status %d\n", r.status);
        upgradeState = kUpgradeFailed;
    }
}

// The last string "SerialNum" wins: segments with A and then B store B, and an empty last one
// gives 0. The serial is a single argument, so no shell interprets it.
int setSerNum(SysOps& ops, const std::string& payload)
{
    if (payload.find('#') == std::string::npos)
        return 0;
    std::string serial;
    for (const std::string& segment : split(payload, "#")) {
        rapidjson::Document doc;
        if (segment.empty() || !ParseJson(segment, doc) || !doc.IsObject())
            continue;
        const rapidjson::Value* value = StringValue(doc, "SerialNum");
        if (value == nullptr)
            continue;
        serial = removeLineFeeds(value->GetString());
        LogNotice("%s - Get SerialNum %s\n", "setSerNum", serial.c_str());
    }
    if (serial.empty())
        return 0;
    LogNotice("%s - run %s%s\n", "setSerNum", "vendor_storage -w VENDOR_SN_ID -t string -i ", serial.c_str());
    const RunResult r = ops.run({"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", serial});
    return r.status == 0 ? 1 : 0;
}

}  // namespace KFSYS

// The daemon's frame handler: the numeric command protocol, the legacy text protocol, and
// the state they share (firmware offer, bridge-chip update, DisplayPort script kill).
//
// Threads: dataReceived and dataReceivedOld run on the receive thread, one frame at a time.
// The bridge-chip update worker shares only upgradeState (atomic) with it; the handler owns
// the worker and joins it when destroyed.
#pragma once

#include "DevCommunication.h"
#include "Pairing.h"
#include "SysOps.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace KFSYS {

// Bridge-chip update states.
enum UpgradeState : int32_t { kUpgradeIdle = 0, kUpgradeDone = 1, kUpgradeFailed = 2, kUpgradeRunning = 3 };

class DataHandler final : public cb_interface {
public:
    explicit DataHandler(SysOps& ops) : ops(ops) {}
    ~DataHandler() override;

    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    void dataReceived(const char* data, int length, DevCommunication* channel) override;
    void dataReceivedOld(const char* data, int length, DevCommunication* channel) override;

    // Stores the records of a pairing payload; false when any failed or none was stored.
    bool paring_process(const std::string& payload);
    // 1 when an update worker runs or has finished by the time it returns, else 0.
    int lt7911Upgrade(const std::string& payload);

    SysOps& ops;
    const std::string delimiter = "#";
    std::atomic<int32_t> upgradeState{kUpgradeIdle};
    bool needFwUpdate = false;
    bool scriptKilled = false;

    struct Command;

private:
    static const Command kCommands[];

    // The command steps, one per row of the command table.
    void onHandshake(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onPairing(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onUpdate(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onHostUpdateFailed(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onReboot(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onSync(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onUsbFunctions(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onAdbStatus(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onUpgradeState(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onDisplayPort(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onAnnounceUpdating(uint16_t code, const std::string& payload, DevCommunication& channel);
    void onAnnounceFailed(uint16_t code, const std::string& payload, DevCommunication& channel);

    bool queryFirmwareVersion(const std::string& payload, std::string& reply);
    bool queryModel(const std::string& payload, std::string& reply);
    bool queryMac(const std::string& payload, std::string& reply);
    bool querySerial(const std::string& payload, std::string& reply);
    bool queryLt7911Version(const std::string& payload, std::string& reply);
    bool queryUartVersion(const std::string& payload, std::string& reply);
    bool queryPairData(const std::string& payload, std::string& reply);
    bool actionSetSerial(const std::string& payload, std::string& reply);
    bool actionLt7911Upgrade(const std::string& payload, std::string& reply);
    bool actionAutoPresent(const std::string& payload, std::string& reply);

    // After a pairing that offered newer firmware: the unit shows up as mass storage.
    void switchToMassStorage(DevCommunication& channel);
    // One stored pairing record of a 1101 request.
    void storeRecord(const PairRecord& record, bool& failed);
    // Acts on one object of a legacy frame; false when the frame ends with it.
    bool legacyObject(const rapidjson::Value& object, bool& failed, DevCommunication& channel);
    void updateWorker(std::string firmware);

    std::thread mWorker;  // the bridge-chip updater; joined before the next one and at the end
};

}  // namespace KFSYS

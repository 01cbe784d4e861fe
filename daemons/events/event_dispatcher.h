// What each event does: the signals sent, the LED patterns and flag files of the state handlers.
#pragma once

#include "SysOps.h"
#include "dbus_channel.h"
#include "event_record.h"
#include "led_control.h"

#include <functional>
#include <string>
#include <vector>

namespace KFSYS {

// Values of the update signal.
enum UpdateValue : int32_t {
    kUpdatePairing = 20,
    kUpdateUpdating = 21,
    kUpdateOver = 22,
    kUpdatePairCompleted = 23,
    kUpdate24 = 24,
    kUpdateFailed = 25,
    kUpdateDpCheckDone = 26,
};

// Client states of Vup.
enum ClientState : int32_t {
    kStateStart = 0,
    kStateStop = 1,
    kStatePause = 2,
    kStateDpUnsupport = 5,
    kStateTessylFail = 6,
    kStateRequestRestart = 7,
    kStateInitialFinish = 8,
    kStateNoVcDevice = 9,
    kStateHaveVcDevice = 10,
    kStateVcConnectSuccess = 11,
    kStateVcConnectFail = 12,
    kStateInitialVirtualVc = 13,
    kStateVirtualVcReady = 14,
};

inline constexpr const char* kPairingFlag = "/tmp/pairring";
inline constexpr const char* kUpdatingFlag = "/tmp/updating";

// Runs on the dispatch thread only: every flag here, and every send, LED pattern, flag file
// and restart, happens on that one thread in queue order. sender and leds may be null
// (no bus: nothing is done; no LEDs: patterns are skipped).
class event_dispatcher final {
public:
    struct Flags {
        bool netUp = false;
        bool playing = false;
        bool initDone = false;
        bool clientFailed = false;
        bool ignoreNetEvents = false;
    };

    event_dispatcher(SysOps& sys, std::string root) : mSys(sys), mRoot(std::move(root)) {}

    void setSender(signal_sender* sender) { mSender = sender; }
    void setLeds(led_patterns* leds) { mLeds = leds; }
    // Called with the restart switch's new state (the bridge-chip monitor's enable_restart_vup).
    void setRestartSwitch(std::function<void(bool)> onSwitch) { mOnSwitch = std::move(onSwitch); }

    void event_handler(const event_record& event);

    void set_update_state_color(int32_t value);
    void set_sys_state_color(int32_t value);
    void set_wps_state_color(int32_t value);
    bool checkPairing();

    const Flags& flags() const { return mFlags; }
    // Vup's restart: its init script under the root, "restart".
    std::vector<std::string> restartCommand() const;

private:
    bool writeFlagFile(const char* path, const char* text);
    void send(const char* member, int32_t value);

    SysOps& mSys;
    const std::string mRoot;
    signal_sender* mSender = nullptr;
    led_patterns* mLeds = nullptr;
    std::function<void(bool)> mOnSwitch;
    Flags mFlags;
};

}  // namespace KFSYS

// What each event does: the signals sent, the LED patterns and flag files of the state handlers.
#include "event_dispatcher.h"

#include "Log.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KFSYS {
namespace {

// Carries out queued event records one at a time; a record may end in a bus signal, an LED
// pattern, a flag file, a restart or nothing. event_handler chooses by record type and hands net,
// client-state and update values to the three set_* handlers, two of which look the value up in a
// table and act on the matching row. checkPairing can make the net and client-state handlers
// return before they change anything. mFlags carries what one event leaves for a later one, such
// as clientFailed, which a client state sets and a net event uses up.
constexpr const char* kRestartScript = "/etc/init.d/S80_zVupDaemon";

// Network values: 10 to 15 arrive from the bus (the daemon's own `net` signals and other
// senders), 16 to 19 from the local monitor, which are sent on as 10 to 13.
constexpr int32_t kNetBusMax = 15;
constexpr int32_t kNetLocalMax = 19;
// A local change takes two passes: 17 goes out as 11, and when 11 arrives from the bus it is
// within kNetBusMax, so it reaches set_sys_state_color and is not sent again.
constexpr int32_t kNetLocalToBus = 6;

enum class Flag { None, PairingOn, PairingOff, UpdatingOn, UpdatingOff };

enum Colour : int { kOff = 0, kGreen = 1, kRed = 2, kBlue = 3, kPale = 5, kMagenta = 6, kOrange = 7, kVcIdle = 8, kVcOn = 9 };

// One update value and its effects. A log text must take a string first and then an integer,
// because both are passed for every row that has one; a text with only %s leaves the value unused.
struct UpdateRow {
    int32_t value;
    const char* log;  // formatted with the handler's name and the value; nullptr for none
    bool blink;
    int colourA;
    int colourB;
    Flag flag;
    bool ignoreNet;
};

// The size must equal the number of rows. A larger one would add zeroed rows, and an update value
// of 0 would then match one and set LED 1 to kOff.
constexpr std::array<UpdateRow, 7> kUpdateRows = {{
    {kUpdatePairing, "%s -- get EVENT_VUP_PAIRING\n", true, kGreen, kOff, Flag::PairingOn, false},
    {kUpdateUpdating, "[VornTest] %s: EVENT_VUP_UPDATING %d\n", true, kBlue, kRed, Flag::UpdatingOn, false},
    {kUpdateOver, nullptr, true, kGreen, kOff, Flag::UpdatingOff, false},
    {kUpdatePairCompleted, "%s -- get EVENT_VUP_PAIR_COMPLETED\n", false, kGreen, kOff, Flag::PairingOff, false},
    {kUpdate24, nullptr, true, kGreen, kOff, Flag::None, false},
    {kUpdateFailed, "[VornTest] %s: EVENT_VUP_PAIR_FAIL %d\n", false, kRed, kOff, Flag::None, false},
    {kUpdateDpCheckDone, nullptr, true, kGreen, kOff, Flag::None, true},
}};

enum class Led { None, One, Two };
// Keep is distinct from Clear so that a state such as kStatePause can change the LED and leave
// mFlags.playing as it was.
enum class Playing { Keep, Set, Clear };

struct StateRow {
    int32_t state;
    Playing playing;
    bool clearFailed;
    bool setFailed;
    bool setInitDone;
    bool restart;
    Led led;
    bool blink;
    int colour;
};

// State 6, for example, sets clientFailed and shows orange on LED 1 without blinking, while state
// 13 touches no flag and blinks LED 2 in kVcIdle.
constexpr std::array<StateRow, 13> kStateRows = {{
    {kStateStart, Playing::Set, true, false, false, false, Led::One, false, kBlue},
    {kStateStop, Playing::Clear, false, false, false, false, Led::One, false, kPale},
    {kStatePause, Playing::Keep, false, false, false, false, Led::One, false, kPale},
    {kStateDpUnsupport, Playing::Keep, false, false, false, false, Led::One, false, kMagenta},
    {kStateTessylFail, Playing::Keep, false, true, false, false, Led::One, false, kOrange},
    {kStateRequestRestart, Playing::Keep, false, false, false, true, Led::None, false, kOff},
    {kStateInitialFinish, Playing::Keep, false, false, true, false, Led::None, false, kOff},
    {kStateNoVcDevice, Playing::Keep, false, false, false, false, Led::Two, false, kOff},
    {kStateHaveVcDevice, Playing::Keep, false, false, false, false, Led::Two, false, kVcIdle},
    {kStateVcConnectSuccess, Playing::Keep, false, false, false, false, Led::Two, false, kVcOn},
    {kStateVcConnectFail, Playing::Keep, false, false, false, false, Led::Two, false, kVcIdle},
    {kStateInitialVirtualVc, Playing::Keep, false, false, false, false, Led::Two, true, kVcIdle},
    {kStateVirtualVcReady, Playing::Keep, false, false, false, false, Led::Two, false, kVcIdle},
}};

}  // namespace

std::vector<std::string> event_dispatcher::restartCommand() const
{
    return {RootPath(mRoot, kRestartScript), "restart"};
}

// Does not test mSender; event_handler has already returned when it is null, so a new caller must
// make the same check.
void event_dispatcher::send(const char* member, int32_t value)
{
    mSender->sendSignal(kSysPath, kSysInterface, member, value);
}

void event_dispatcher::event_handler(const event_record& event)
{
    Log(LOG_DEBUG, "%s - event: %d\n", "event_handler", event.type);
    // The key handler queues a record for every press and release it is told of, with kNoAction
    // unless a short press has just ended; those records stop here.
    if (!mSender || event.value == kNoAction) {
        return;
    }
    switch (event.type) {
    case kEventKey:
        send("key", event.value);
        break;
    case kEventNet:
        // There is no lower bound: a value such as 3 also goes to the handler, where it matches no
        // case and changes nothing.
        if (event.value <= kNetBusMax) {
            set_sys_state_color(event.value);
        } else if (event.value <= kNetLocalMax) {
            send("net", event.value - kNetLocalToBus);
        } else {
            // Sending value - 6 back out would come back as the next event, again and again.
            Log(LOG_NOTICE, "%s - net value %d out of range, dropped\n", "event_handler", event.value);
        }
        break;
    case kEventClientState:
        set_wps_state_color(event.value);
        break;
    case kEventUpdate:
        set_update_state_color(event.value);
        break;
    case kEventBridgeChip:
        send("lt7911d", event.value);
        break;
    case kEventRestartSwitch:
        Log(LOG_NOTICE, "%s - Get a event daemon set event\n", "event_handler");
        // Values other than 0 and 1 are ignored rather than read as on, and an unset callback is
        // tested because calling an empty std::function throws.
        if ((event.value == 0 || event.value == 1) && mOnSwitch) {
            mOnSwitch(event.value == 1);
        }
        break;
    default:
        break;
    }
}

bool event_dispatcher::checkPairing()
{
    struct stat st;
    const bool pairing = stat(RootPath(mRoot, kPairingFlag).c_str(), &st) == 0;
    Log(LOG_NOTICE, "%s - pairing=%d\n", "checkPairing", pairing ? 1 : 0);
    return pairing;
}

bool event_dispatcher::writeFlagFile(const char* path, const char* text)
{
    const std::string full = RootPath(mRoot, path);
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log(LOG_ERR, "%s - open %s failed: %s\n", "writeFlagFile", full.c_str(), strerror(errno));
        return false;
    }
    const size_t length = strlen(text);
    bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    // fsync and close stand to the left of && so that they run even after a failed write; the
    // other order would leave the descriptor open.
    ok = fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        Log(LOG_ERR, "%s - write %s failed: %s\n", "writeFlagFile", full.c_str(), strerror(errno));
    }
    return ok;
}

void event_dispatcher::set_update_state_color(int32_t value)
{
    const char* name = "set_update_state_color";
    Log(LOG_NOTICE, "%s - Get update event: %d!!\n", name, value);
    for (const UpdateRow& row : kUpdateRows) {
        if (row.value != value) {
            continue;
        }
        if (row.log) {
            Log(LOG_NOTICE, row.log, name, value);
        }
        // No method clears this flag again, so after value 26 net events are ignored for as long
        // as this dispatcher exists.
        if (row.ignoreNet) {
            mFlags.ignoreNetEvents = true;
        }
        if (mLeds) {
            mLeds->setLED1Ex(row.blink, row.colourA, row.colourB);
        }
        switch (row.flag) {
        case Flag::PairingOn: writeFlagFile(kPairingFlag, "1\n"); break;
        case Flag::PairingOff: writeFlagFile(kPairingFlag, "0\n"); break;
        case Flag::UpdatingOn: writeFlagFile(kUpdatingFlag, "1\n"); break;
        case Flag::UpdatingOff: writeFlagFile(kUpdatingFlag, "0\n"); break;
        case Flag::None: break;
        }
        return;
    }
}

void event_dispatcher::set_sys_state_color(int32_t value)
{
    const char* name = "set_sys_state_color";
    Log(LOG_NOTICE, "%s - Get net event: %d!!\n", name, value);
    // An ignored event does not touch mFlags either, so netUp and playing keep the values from the
    // last net event that was let through.
    if (checkPairing() || mFlags.ignoreNetEvents) {
        Log(LOG_NOTICE, "%s - Pairing or Under Vup-U, ignore all event!!\n", name);
        return;
    }
    switch (value) {
    case 11: case 13: case 17: case 19:
        mFlags.netUp = false;
        mFlags.playing = false;
        Log(LOG_NOTICE, "%s: EVENT_WIFI_DISCONNECTED %d\n", name, value);
        if (mLeds) {
            mLeds->setLED1Ex(false, kRed, kOff);
        }
        break;
    case 10: case 12: case 16: case 18:
        Log(LOG_NOTICE, "%s: EVENT_WIFI_CONNECTED %d\n", name, value);
        mFlags.netUp = true;
        // A connection that follows a client failure uses up clientFailed and leaves playing
        // alone. After state 6, the first 10 sets netUp and clears clientFailed; only a second 10
        // or 12 reaches the line that clears playing.
        if (mFlags.clientFailed) {
            mFlags.clientFailed = false;
            break;
        }
        mFlags.playing = false;
        Log(LOG_NOTICE, "%s: Do not control LED here and let Vup app control LED.\n", name);
        break;
    case 14: case 15:
        Log(LOG_NOTICE, "%s: EVENT_WIFI_CONNECTING: %d!!\n", name, value);
        if (mLeds) {
            mLeds->setLED1Ex(true, kPale, kOff);
        }
        break;
    default:
        break;
    }
}

void event_dispatcher::set_wps_state_color(int32_t value)
{
    const char* name = "set_wps_state_color";
    Log(LOG_NOTICE, "%s - Get wps event: %d!!\n", name, value);
    if (checkPairing()) {
        Log(LOG_NOTICE, "%s - Pairing, ignore all event!!\n", name);
        return;
    }
    // A state without a row, such as 3 or 4, runs out of the loop with no effect beyond the log
    // line.
    for (const StateRow& row : kStateRows) {
        if (row.state != value) {
            continue;
        }
        if (row.playing == Playing::Set) {
            mFlags.playing = true;
        } else if (row.playing == Playing::Clear) {
            mFlags.playing = false;
        }
        if (row.clearFailed) {
            mFlags.clientFailed = false;
        }
        if (row.setFailed) {
            mFlags.clientFailed = true;
        }
        if (row.setInitDone) {
            mFlags.initDone = true;
        }
        if (mLeds && row.led == Led::One) {
            mLeds->setLED1Ex(row.blink, row.colour, kOff);
        } else if (mLeds && row.led == Led::Two) {
            mLeds->setLED2Ex(row.blink, row.colour, kOff);
        }
        if (row.restart) {
            // Waits for the script on the dispatch thread; the queue stays open to producers.
            mSys.run(restartCommand());
        }
        return;
    }
}

}  // namespace KFSYS

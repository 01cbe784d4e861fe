// The pairing and update states on the session bus: one "update" signal with one int32.
#pragma once

#include "SysOps.h"

#include <optional>
#include <string>

namespace KFSYS {

// Values the daemon sends.
enum UpdateSignalValue : int {
    kSignalPairingStarted = 20,
    kSignalUpdating = 21,
    kSignalPairingCompleted = 23,
    kSignalFailed = 25,
    kSignalDisplayPortChecked = 26,
};

// The bus address of the sh assignment DBUS_SESSION_BUS_ADDRESS='...' in the text, if any.
std::optional<std::string> BusAddressFromEnvFile(const std::string& text);

// Runs dbus-send --session --type=signal /com/kestrafin/corvash/sys
// com.kestrafin.corvash.sys.update int32:<value>, on the bus named in /tmp/dbus_env when that
// file names one, else on the daemon's own session bus. The outcome is logged, not returned.
void sendUpdateSignal(SysOps& ops, int value);

}  // namespace KFSYS

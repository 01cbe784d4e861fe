// USB gadget function lists and the switch to DisplayPort over USB.
#pragma once

#include "SysOps.h"

#include <string>

namespace KFSYS {

extern const char* const kUsbConfigInForce;  // "/tmp/.usb_config", until the next boot
extern const char* const kUsbConfigKept;     // "/etc/init.d/.usb_config", across boots

// Reply codes of switchToDisplayPort.
enum DisplayPortReply : uint16_t { kDpVupKilled = 2802, kDpUnavailable = 2803, kDpNoVup = 2804 };

// Drops every line of the list holding word (as sed '/word/d' does); a missing list stays missing.
void RemoveListWord(SysOps& ops, const char* list, const char* word);
// Appends word as a line, creating the list.
void AppendListWord(SysOps& ops, const char* list, const char* word);
// Both lists end with exactly one line of word.
void EnableInBothLists(SysOps& ops, const char* word);
void DisableInBothLists(SysOps& ops, const char* word);

// Applies "usb_adb" and "usb_ums" of the payload's objects; true when either had a valid value.
bool USBCtrlFun(SysOps& ops, const std::string& payload);
// Tests the hot-plug line, stops Wi-Fi and Vup; returns the reply code. Sends update signal 26
// on every outcome.
uint16_t switchToDisplayPort(SysOps& ops, bool& scriptKilled);

}  // namespace KFSYS

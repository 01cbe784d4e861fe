// The device information queries and the dotted-version tools.
#pragma once

#include "SysOps.h"

#include <string>

namespace KFSYS {

extern const char* const kUartCmdVersion;  // "v1.11"

// Each fills reply with "#" and a one-member JSON object; false when there is no value.
bool getUartCmdVersion(std::string& reply);
bool getVersionFileValue(SysOps& ops, const std::string& key, std::string& reply);
bool getLt7911Version(SysOps& ops, std::string& reply);
bool getSerialNum(SysOps& ops, std::string& reply);
bool getMacAddr(SysOps& ops, std::string& reply);

// Positive when a is newer than b, negative when older, 0 when equal as far as both go.
int32_t compareVersion(const std::string& a, const std::string& b);
// RK_VERSION of /etc/version, the last such line with its line feed; "0" without one.
std::string getRkVersion(SysOps& ops);
// True for a four-field version newer than getRkVersion().
bool isNewerFirmware(SysOps& ops, const std::string& version);

}  // namespace KFSYS

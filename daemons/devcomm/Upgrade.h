// The bridge-chip firmware update's file rules and the serial-number store.
#pragma once

#include "SysOps.h"

#include <string>

namespace KFSYS {

extern const char* const kUmsImage;  // "/userdata/ums_shared.img"
extern const char* const kUmsMount;  // "/mnt/ums"

// A checksum-list name the update accepts: inside the image, not an option.
bool IsSafeImageName(const std::string& name);
// The firmware file of a checksum list: its name without the last extension, plus ".bin".
std::string FirmwareFileOf(const std::string& listName);
// True when the md5sum-style list has an entry for exactly file.
bool ListNamesFile(const std::string& list, const std::string& file);

// Stores "SerialNum" of the payload with vendor_storage; 1 on success, else 0.
int setSerNum(SysOps& ops, const std::string& payload);

}  // namespace KFSYS

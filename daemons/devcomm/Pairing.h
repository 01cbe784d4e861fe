// The pairing store /userdata/cfg/target.ini: records from the host, the KEY="value" lines
// that scripts source, and the read-back and auto-present edits.
#pragma once

#include "SysOps.h"

#include <rapidjson/document.h>

#include <string>

namespace KFSYS {

extern const char* const kPairStoreFile;  // "/userdata/cfg/target.ini"
extern const char* const kPairingMarker;  // "/tmp/pairring"

// The members of one pairing object; each a text, empty when missing or not a string, cut at
// its first line feed.
struct PairRecord {
    std::string essid, psk, target_addr, wifisec, eap_method, phase2_method, eap_id, eap_pwd, wep_key, fw_ver,
        auto_present;
};

// Strict JSON, one value with only white space around it.
bool ParseJson(const std::string& text, rapidjson::Document& doc);
// The member when it is a string, else null.
const rapidjson::Value* StringValue(const rapidjson::Value& object, const char* name);
// A string member cut at its first line feed (and at a zero byte); empty otherwise.
std::string StringMember(const rapidjson::Value& object, const char* name);
PairRecord ReadPairRecord(const rapidjson::Value& object);

// Backslash before ", \, ` and $: safe inside a double-quoted value that sh sources.
std::string EscapeStoreValue(const std::string& value);
// The pass-phrase encoding the Wi-Fi scripts expect (quotes stripped; \ doubled twice;
// ", `, $, &, / and | led by a backslash).
std::string encode_wifipassd(const std::string& psk);
// Values stored as received may not hold ", `, $, \ or control bytes.
bool IsPlainStoreValue(const std::string& value);

// The store's text for one record; sets failed when the record is incomplete or refused.
// legacy: the older hosts' form (no AUTO_PRESENTING line; an empty "wifisec" is no failure).
std::string BuildPairStore(const PairRecord& record, bool legacy, bool& failed);
// Replaces the store whole, mode 0600; false when it could not be written.
bool WritePairStore(SysOps& ops, const std::string& content);
// The marker that a pairing has begun since boot.
void MarkPairing(SysOps& ops);

// The pairing-data reply for 3201; false when the store has no network name.
bool readPairData(SysOps& ops, std::string& reply);
// Rewrites only the AUTO_PRESENTING line; false when nothing was written.
bool setAutoPresent(SysOps& ops, const std::string& payload);

}  // namespace KFSYS

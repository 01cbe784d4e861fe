// Pairing records, the store's line format and its whole-file writes.
#include "Pairing.h"

#include "Log.h"
#include "TextFiles.h"

#include <rapidjson/error/en.h>

#include <sys/stat.h>

namespace KFSYS {

// Turns pairing requests into the KEY="value" lines of the pairing store, and reads and edits that
// store. ReadPairRecord collects the strings of a parsed JSON object, BuildPairStore checks and
// escapes them into lines, and WritePairStore replaces the whole file. readPairData turns selected
// lines back into a reply, while setAutoPresent changes one setting and copies the other lines.
// BuildPairStore returns its text even when it sets failed, so that text may be incomplete.
const char* const kPairStoreFile = "/userdata/cfg/target.ini";
const char* const kPairingMarker = "/tmp/pairring";

namespace {

constexpr mode_t kStoreMode = 0600;  // the store holds pass phrases

// Decides which credential lines BuildPairStore adds after WIFISEC.
enum class Security { Eap, PassPhrase, None, Wep };

struct Variant {
    const char* name;
    Security security;
};

// "wifisec" values, compared exactly.
constexpr Variant kVariants[] = {
    {"wpaeap", Security::Eap},          {"wpa2psk/aes", Security::PassPhrase}, {"wpa3sae/aes", Security::PassPhrase},
    {"wpa3mix", Security::PassPhrase},  {"none", Security::None},              {"open/wep", Security::Wep},
    {"shared/wep", Security::Wep},
};

const Variant* FindVariant(const std::string& name)
{
    for (const Variant& v : kVariants)
        if (name == v.name)
            return &v;
    return nullptr;
}

// Adds the quotes but escapes nothing, so value must already be escaped or have passed
// IsPlainStoreValue.
std::string Line(const char* key, const std::string& value)
{
    return std::string(key) + "=\"" + value + "\"\n";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text. Replacing "$" by "\$" would otherwise find the
    // same "$" again and never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A KEY="value" line's value: after the first "=", one pair of surrounding quotes removed.
std::string LineValue(const std::string& line)
{
    std::string value = line.substr(line.find('=') + 1);
    // The size test keeps a lone quote from counting as both ends. Quotes further in stay.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string UnescapeStoreValue(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // The zero stands for "no next character", so a backslash at the very end is copied as it
        // is.
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        // Undoes EscapeStoreValue: a\$b becomes a$b. A backslash before another character is kept,
        // so a\nb stays unchanged.
        if (value[i] == '\\' && (next == '"' || next == '\\' || next == '`' || next == '$')) {
            out += next;
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

bool ParseJson(const std::string& text, rapidjson::Document& doc)
{
    doc.Parse(text.c_str(), text.size());
    return !doc.HasParseError();
}

// Gives null alike for a non-object, an absent member and a value that is no string. The tests run
// in this order because RapidJSON's member lookup requires an object and its operator[] an
// existing member. The result points into object and must not outlive it.
const rapidjson::Value* StringValue(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name))
        return nullptr;
    const rapidjson::Value& value = object[name];
    return value.IsString() ? &value : nullptr;
}

std::string StringMember(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = StringValue(object, name);
    // An absent or non-string member comes back empty, which BuildPairStore takes as not given.
    // Cutting at the line feed keeps a value from starting a store line of its own.
    return value != nullptr ? cutAtLineFeed(std::string(value->GetString())) : std::string();
}

PairRecord ReadPairRecord(const rapidjson::Value& object)
{
    PairRecord r;
    r.essid = StringMember(object, "essid");
    r.psk = StringMember(object, "psk");
    r.target_addr = StringMember(object, "target_addr");
    r.wifisec = StringMember(object, "wifisec");
    r.eap_method = StringMember(object, "eap_method");
    r.phase2_method = StringMember(object, "phase2_method");
    r.eap_id = StringMember(object, "eap_id");
    r.eap_pwd = StringMember(object, "eap_pwd");
    r.wep_key = StringMember(object, "wep_key");
    r.fw_ver = StringMember(object, "fw_ver");
    r.auto_present = StringMember(object, "auto_present");
    return r;
}

std::string EscapeStoreValue(const std::string& value)
{
    std::string out;
    for (char c : value) {
        // The four characters a POSIX shell still treats specially inside double quotes: pa$s"1
        // becomes pa\$s\"1.
        if (c == '"' || c == '\\' || c == '`' || c == '$')
            out += '\\';
        out += c;
    }
    return out;
}

std::string encode_wifipassd(const std::string& psk)
{
    std::string text = psk;
    // Drops one pair of surrounding quotes; a lone quote is both front and back and leaves an
    // empty text.
    if (!text.empty() && text.front() == '"' && text.back() == '"')
        text = text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
    // Backslashes first: the later kinds insert backslashes that must stay single.
    ReplaceAll(text, "\\", "\\\\\\\\");
    // These get one backslash each, whereas a backslash in the input has already become four:
    // a\b&c ends as a\\\\b\&c.
    for (const char* c : {"\"", "`", "$", "&", "/", "|"})
        ReplaceAll(text, c, std::string("\\") + c);
    return text;
}

bool IsPlainStoreValue(const std::string& value)
{
    // Read as unsigned, so UTF-8 bytes from 0x80 up pass; as signed characters they would fall
    // below 0x20. An empty value passes too.
    for (unsigned char c : value)
        if (c == '"' || c == '`' || c == '$' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Sets failed but never clears it, so the caller has to start it at false. Building goes on after
// a failure: a request without essid still gets its TARGETADDR line, though none of the security
// lines.
std::string BuildPairStore(const PairRecord& r, bool legacy, bool& failed)
{
    std::string store;
    if (r.essid.empty()) {
        failed = true;
    } else {
        store += Line("WIFISSID", EscapeStoreValue(r.essid));
        if (r.wifisec.empty()) {
            // Only a legacy request may leave wifisec out; it then gets neither a WIFISEC line nor
            // any credentials.
            failed = failed || !legacy;
        } else if (!IsPlainStoreValue(r.wifisec)) {
            LogNotice("paring_process - wifisec refused: quotes, $, \\ or control bytes\n");
            failed = true;
        } else {
            store += Line("WIFISEC", r.wifisec);
            // An unknown name sets failed with its WIFISEC line already in the text.
            const Variant* variant = FindVariant(r.wifisec);
            if (variant == nullptr) {
                LogNotice("paring_process - unknown wifisec %s\n", r.wifisec.c_str());
                failed = true;
            } else {
                switch (variant->security) {
                case Security::Eap: {
                    const std::pair<const char*, const std::string*> eap[] = {{"EAPMETHOD", &r.eap_method},
                                                                              {"EAPPHASE2", &r.phase2_method},
                                                                              {"EAPID", &r.eap_id},
                                                                              {"EAPPW", &r.eap_pwd}};
                    // Empty EAP settings are left out without counting as a failure; the same goes
                    // for an empty psk or wep_key below.
                    for (const auto& [key, value] : eap)
                        if (!value->empty())
                            store += Line(key, EscapeStoreValue(*value));
                    break;
                }
                case Security::PassPhrase:
                    if (!r.psk.empty())
                        store += Line("WIFIPWD", encode_wifipassd(r.psk));
                    break;
                case Security::None:
                    store += "KEYMGMT=\"NONE\"\n";
                    break;
                case Security::Wep:
                    // Shares the WIFIPWD key with pass phrases but not their escaping: a&b is
                    // stored as it is here, and as a\&b there.
                    if (!r.wep_key.empty())
                        store += Line("WIFIPWD", EscapeStoreValue(r.wep_key));
                    break;
                }
            }
        }
    }
    if (r.target_addr.empty()) {
        failed = true;
    } else if (!IsPlainStoreValue(r.target_addr)) {
        LogNotice("paring_process - target_addr refused: quotes, $, \\ or control bytes\n");
        failed = true;
    } else {
        store += Line("TARGETADDR", r.target_addr);
    }
    // For a legacy request auto_present is ignored, not refused.
    if (!legacy && !r.auto_present.empty()) {
        if (IsPlainStoreValue(r.auto_present)) {
            store += Line("AUTO_PRESENTING", r.auto_present);
        } else {
            LogNotice("paring_process - auto_present refused: quotes, $, \\ or control bytes\n");
            failed = true;
        }
    }
    return store;
}

bool WritePairStore(SysOps& ops, const std::string& content)
{
    return WriteFileAtomic(ops.path(kPairStoreFile), content, kStoreMode);
}

void MarkPairing(SysOps& ops)
{
    AppendFile(ops.path(kPairingMarker), "");
    ops.run({"sync"});
}

bool readPairData(SysOps& ops, std::string& reply)
{
    // Keys read back, in reply order; the pass phrase and EAP settings never leave the unit.
    static const char* const kKeys[] = {"WIFISSID", "WIFISEC", "KEYMGMT", "TARGETADDR", "AUTO_PRESENTING"};
    std::string values[std::size(kKeys)];
    auto lines = ReadLines(ops.path(kPairStoreFile));
    if (!lines)
        LogError("Open /userdata/cfg/target.ini failed\n");
    // A store that cannot be read counts as one without lines, so it ends in the missing SSID
    // failure below.
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) {
        for (size_t k = 0; k < std::size(kKeys); ++k) {
            // The key must open the line and be followed at once by "=". If a key occurs twice,
            // the later line wins.
            if (line.rfind(std::string(kKeys[k]) + "=", 0) == 0) {
                values[k] = LineValue(line);
                break;
            }
        }
    }
    // Only the SSID is stored escaped among these keys; BuildPairStore refuses the others if they
    // hold a character that would need it.
    values[0] = UnescapeStoreValue(values[0]);
    if (values[0].empty()) {
        LogError("Cannot find SSID!\n");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> members;
    // Keys without a value are left out: a store for an open network, written without
    // auto_present, gives WIFISSID, WIFISEC, KEYMGMT and TARGETADDR.
    for (size_t k = 0; k < std::size(kKeys); ++k)
        if (!values[k].empty())
            members.emplace_back(kKeys[k], values[k]);
    reply = JsonReply(members);
    LogNotice("Pair Data: %s\n", reply.c_str());
    return true;
}

bool setAutoPresent(SysOps& ops, const std::string& payload)
{
    if (payload.find('#') == std::string::npos)
        return false;
    std::string value;
    // Takes the first segment that is an object with a string auto_present and skips the rest. In
    // x#{"auto_present":"1"} the "x" is no JSON object, and the second segment yields "1".
    for (const std::string& segment : split(payload, "#")) {
        rapidjson::Document doc;
        if (segment.empty() || !ParseJson(segment, doc) || !doc.IsObject())
            continue;
        if (const rapidjson::Value* v = StringValue(doc, "auto_present")) {
            value = cutAtLineFeed(std::string(v->GetString()));
            // Logged before the check below, hence the test here that keeps control bytes out of
            // the log.
            LogNotice("%s - Get auto preset: %s\n", "setAutoPresent", IsPlainStoreValue(value) ? value.c_str() : "");
            break;
        }
    }
    // An empty value is plain, so a payload whose segments lack the member stores
    // AUTO_PRESENTING="", which readPairData then leaves out.
    if (!IsPlainStoreValue(value)) {
        LogNotice("%s - auto_present refused: quotes, $, \\ or control bytes\n", "setAutoPresent");
        return false;
    }
    auto lines = ReadLines(ops.path(kPairStoreFile));
    if (!lines) {
        LogError("%s - Cannot open target.ini", "setAutoPresent");
        return false;
    }
    const std::string newLine = cutAtLineFeed(Line("AUTO_PRESENTING", value));
    bool replaced = false;
    std::string content;
    for (const std::string& line : *lines) {
        // Every line of this key is replaced in place, so the order of the store is kept; the new
        // line goes to the end only if there was none.
        if (line.rfind("AUTO_PRESENTING=", 0) == 0) {
            content += newLine + "\n";
            replaced = true;
        } else {
            content += line + "\n";
        }
    }
    if (!replaced)
        content += newLine + "\n";
    if (!WritePairStore(ops, content))
        return false;
    // Asks the system to write its buffered file data out; the outcome does not change the result.
    ops.run({"sync"});
    return true;
}

}  // namespace KFSYS

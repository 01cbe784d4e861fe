// The table of well-formed client messages.
#include "ClientRules.h"

#include <cstdint>

#include "Crypto.h"

namespace rcv {

namespace {

// Holds one rule for each known client method and checks parsed messages against it.
// CheckClientMessage() looks the method up with Find(), compares the message form, then the kind
// of PARAMS, and passes each listed key that is present to CheckValue(), which returns an empty
// text or a reason. A wrong kind of message, an unknown method or unsuitable PARAMS ends the check
// early, while a wrong form or a bad key just adds a fault. The table is constant after its first
// use.
enum class Type { Int32, Uint32, Uint64, Text, Base64, Bool, Object };
enum class Form { Request, Notification };
// Integer and None end the check once PARAMS itself has been looked at, so keys in such a rule
// would not be read.
enum class Params { Object, Integer, None };

// One parameter of a method. The defaults describe a required key without limits, so a brace form
// such as the one for FORWARD_MESSAGE needs just a name and a type.
struct Key {
    const char* name;
    Type type;
    bool required = true;
    int64_t min = INT64_MIN;  // integer range (checked for Int32)
    int64_t max = INT64_MAX;
    size_t maxBytes = 0;      // text and Base64: most bytes (decoded), 0 = no limit
    bool nonEmpty = false;    // text and Base64: at least one byte
};

struct Rule {
    const char* method;
    Form form;
    Params params;
    std::vector<Key> keys;
};

constexpr size_t kNameBytes = 255;
constexpr size_t kAppVersionBytes = 63;
// Counted after Base64 decoding; 32 bytes arrive as 44 characters.
constexpr size_t kPinDigestBytes = 32;
constexpr int64_t kMaxPosition = 14;

// The default bounds admit whatever fits in 32 bits, as for WIDTH; Int("OS_TYPE", 0, 7) accepts 0
// and 7 and reports 8.
Key Int(const char* n, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX) { return {n, Type::Int32, true, lo, hi}; }
Key U32(const char* n) { return {n, Type::Uint32}; }
Key U64(const char* n, bool required = true) { return {n, Type::Uint64, required}; }
// Text made this way must be present and hold at least one byte. The two zeros are the integer
// range, which CheckValue() does not read for text.
Key Text(const char* n, size_t maxBytes) { return {n, Type::Text, true, 0, 0, maxBytes, true}; }
// An optional key may be absent, but its limits apply once it is present: NAME may be empty, yet
// not above 255 decoded bytes.
Key B64(const char* n, bool required, size_t maxBytes, bool nonEmpty) {
    return {n, Type::Base64, required, 0, 0, maxBytes, nonEmpty};
}

// The table is built on the first call and not changed afterwards, so the pointers Find() returns
// stay valid. Method and key names must match the client's spelling exactly, including
// SetStreamLayoutPostition, which CommandSession looks up in the same form. A method without a
// rule is reported as unknown, even when a handler exists for it.
const std::vector<Rule>& Rules() {
    static const std::vector<Rule> rules = {
        {"UpdateClientInformations", Form::Notification, Params::Object,
         {B64("APP_NAME", true, kNameBytes, true), Text("APP_VERSION", kAppVersionBytes), Text("MODEL", kNameBytes),
          Text("VENDOR", kNameBytes), Int("OS_TYPE", 0, 7), {"VERSION", Type::Uint32, false}, Int("APP_TYPE", 0, 8)}},
        {"SetCapabilities", Form::Notification, Params::Object,
         {U64("FEATURES"), U32("FLAGS"), Int("OS_TYPE", 0, 7), U32("VERSION"), U64("NONCE"), U64("TIMESTAMP")}},
        {"LogIn", Form::Request, Params::Object,
         {B64("USERNAME", false, kNameBytes, false), B64("PIN_CODE", true, kPinDigestBytes, false), U64("NONCE"),
          U64("TIMESTAMP"), U64("HID_NONCE"), U64("MEDIA_NONCE", false)}},
        {"LogOut", Form::Notification, Params::Object, {U64("TIMESTAMP")}},
        {"ByeBye", Form::Notification, Params::Integer, {}},
        {"KeepAlive", Form::Notification, Params::Object, {U64("SYNC"), U64("ACK")}},
        {"OpenStream", Form::Request, Params::Object,
         {Int("TYPE", 0, 4), B64("NAME", false, kNameBytes, false), Int("ENCRYPTION_TYPE", 0, 2),
          Int("VIDEO_CODEC", 0, 2), Int("WIDTH"), Int("HEIGHT"), Int("AUDIO_CODEC", 0, 1), Int("SAMPLE_RATE"),
          Int("NUM_OF_CHANNELS"), Int("BITS_PER_CHANNEL"), Int("FRAMES_PER_CHUNK"), Int("POSITION", 0, kMaxPosition),
          U64("VIDEO_NONCE"), U64("AUDIO_NONCE")}},
        {"CloseStream", Form::Notification, Params::Object, {U32("STREAM_ID"), Int("REASON")}},
        {"StartStream", Form::Request, Params::Object, {U32("STREAM_ID"), Int("POSITION", 0, kMaxPosition)}},
        {"StopStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"PauseStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"ResumeStream", Form::Request, Params::Object, {U32("STREAM_ID"), Int("POSITION", 0, kMaxPosition)}},
        {"MuteStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"UnmuteStream", Form::Request, Params::Object, {U32("STREAM_ID")}},
        {"SetStreamVolume", Form::Notification, Params::Object, {U32("STREAM_ID"), U32("VOLUME")}},
        {"FullScreen", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"AutoLayout", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"SetStreamLayoutPostition", Form::Notification, Params::Object,
         {U32("STREAM_ID"), Int("POSITION", 0, kMaxPosition)}},
        {"ReqKeyFrame", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"ForwardMessage", Form::Notification, Params::Object, {{"FORWARD_MESSAGE", Type::Object}}},
        {"RefreshModeratorInformations", Form::Notification, Params::None, {}},
        {"ReqSetRemoteView", Form::Notification, Params::Integer, {}},
        {"ReqSwapStreamLayoutPosition", Form::Notification, Params::Object,
         {U32("FROM_CLIENT_ID"), U32("FROM_STREAM_ID"), U32("TO_CLIENT_ID"), U32("TO_STREAM_ID")}},
        {"Req2KickOut", Form::Notification, Params::Object, {U32("CLIENT_ID"), Int("REASON")}},
        {"Req2StartStream", Form::Notification, Params::Object, {U32("STREAM_ID"), Int("POSITION", 0, kMaxPosition)}},
        {"Req2StopStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"Req2PauseStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"Req2ResumeStream", Form::Notification, Params::Object, {U32("STREAM_ID")}},
        {"Req2MuteStream", Form::Notification, Params::Object, {U32("CLIENT_ID"), U32("STREAM_ID")}},
        {"Req2UnmuteStream", Form::Notification, Params::Object, {U32("CLIENT_ID"), U32("STREAM_ID")}},
        {"Req2SetStreamLayoutPosition", Form::Notification, Params::Object,
         {U32("CLIENT_ID"), U32("STREAM_ID"), Int("POSITION", 1, kMaxPosition)}},
        {"Req2KickOutAll", Form::Notification, Params::Integer, {}},
        {"Req2StopAll", Form::Notification, Params::None, {}},
        {"Req2MuteAll", Form::Notification, Params::None, {}},
        {"Req2UnmuteAll", Form::Notification, Params::None, {}},
    };
    return rules;
}

// Names are compared with case, one rule after another; null means an unknown method.
const Rule* Find(const std::string& method) {
    for (const auto& r : Rules())
        if (method == r.method) return &r;
    return nullptr;
}

const char* TypeName(Type t) {
    switch (t) {
    case Type::Int32: return "a 32-bit integer";
    case Type::Uint32: return "an unsigned 32-bit integer";
    case Type::Uint64: return "an unsigned 64-bit integer";
    case Type::Text: return "a string";
    case Type::Base64: return "a Base64 string";
    case Type::Bool: return "true or false";
    case Type::Object: return "an object";
    }
    return "?";
}

// Empty when the value fits the key, else what is wrong with it.
std::string CheckValue(const Key& k, const rapidjson::Value& v) {
    switch (k.type) {
    case Type::Int32:
        // The type test precedes the getter because rapidjson asserts when a value is read as a
        // type it does not hold. For OS_TYPE, 9 gives "9 outside 0 to 7", while 3000000000 fails
        // IsInt() and gives "not a 32-bit integer".
        if (!v.IsInt()) return "not " + std::string(TypeName(k.type));
        if (v.GetInt() < k.min || v.GetInt() > k.max)
            return std::to_string(v.GetInt()) + " outside " + std::to_string(k.min) + " to " + std::to_string(k.max);
        return {};
    case Type::Uint32: return v.IsUint() ? "" : "not " + std::string(TypeName(k.type));
    case Type::Uint64: return v.IsUint64() ? "" : "not " + std::string(TypeName(k.type));
    case Type::Bool: return v.IsBool() ? "" : "not " + std::string(TypeName(k.type));
    case Type::Object: return v.IsObject() ? "" : "not " + std::string(TypeName(k.type));
    case Type::Text:
    case Type::Base64: {
        if (!v.IsString()) return "not " + std::string(TypeName(k.type));
        // The explicit length keeps text that follows an embedded zero byte.
        std::string text(v.GetString(), v.GetStringLength());
        size_t bytes = text.size();
        if (k.type == Type::Base64) {
            Bytes decoded;
            if (!Base64Decode(text, decoded)) return "not valid Base64";
            // From here on the limits count decoded bytes, not Base64 characters.
            bytes = decoded.size();
        }
        if (k.nonEmpty && bytes == 0) return "empty";
        if (k.maxBytes && bytes > k.maxBytes) return std::to_string(bytes) + " bytes, above " + std::to_string(k.maxBytes);
        return {};
    }
    }
    return {};
}

}  // namespace

bool IsClientRequestMethod(const std::string& method) {
    const Rule* r = Find(method);
    // An unknown method has no rule and therefore gives false.
    return r && r->form == Form::Request;
}

std::vector<std::string> CheckClientMessage(const Envelope& env, const rapidjson::Value& root) {
    std::vector<std::string> faults;
    if (env.kind != MessageKind::Request && env.kind != MessageKind::Notification) {
        faults.push_back(std::string("a client sent a ") + MessageKindName(env.kind));
        // Other kinds have no rule to compare with, so this is the one fault returned.
        return faults;
    }
    const Rule* rule = Find(env.method);
    if (!rule) {
        faults.push_back("unknown method \"" + env.method + "\"");
        return faults;
    }
    // The check goes on after a wrong form, so a LogIn without ID that also lacks NONCE yields two
    // faults.
    if ((rule->form == Form::Request) != (env.kind == MessageKind::Request))
        faults.push_back(env.method + (rule->form == Form::Request ? " must be a request with an ID"
                                                                   : " must be a notification without ID"));
    const rapidjson::Value* params = Member(root, "PARAMS");
    switch (rule->params) {
    case Params::None:
        if (params) faults.push_back(env.method + " carries PARAMS");
        return faults;
    case Params::Integer:
        if (!params || !params->IsInt()) faults.push_back(env.method + " PARAMS is not an integer");
        return faults;
    case Params::Object: break;
    }
    if (!params || !params->IsObject()) {
        faults.push_back(env.method + " PARAMS is not an object");
        return faults;
    }
    // Keys the rule does not name are not reported; each named key adds at most one fault.
    for (const Key& k : rule->keys) {
        const rapidjson::Value* v = Member(*params, k.name);
        if (!v) {
            // VERSION, for example, may be missing from UpdateClientInformations but not from
            // SetCapabilities.
            if (k.required) faults.push_back(env.method + " lacks " + k.name);
            continue;
        }
        std::string why = CheckValue(k, *v);
        if (!why.empty()) faults.push_back(env.method + " " + k.name + ": " + why);
    }
    return faults;
}

}  // namespace rcv

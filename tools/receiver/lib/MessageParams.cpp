// Typed reads of a received message's PARAMS, for tests.
#include "Crypto.h"
#include "Json.h"
#include "TestReceiver.h"

namespace rcv {

namespace {

// Parses the message and hands its PARAMS value (or null) to read.
template <class T, class F>
std::optional<T> WithParams(const ReceivedMessage& m, F read) {
    // The document is local and parsed anew on each call, so read must return values that own
    // their data, not pointers into it.
    rapidjson::Document doc;
    doc.Parse(m.text.c_str(), m.text.size());
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    const rapidjson::Value* params = Member(doc, "PARAMS");
    // A missing PARAMS ends here without calling read; "PARAMS":null does reach it, as a JSON
    // null.
    if (!params) return std::nullopt;
    return read(*params);
}

}  // namespace

// Limited to 32 bits despite the return type: 3000000000 gives nullopt here, while ParamUint
// accepts it.
std::optional<int64_t> ParamInt(const ReceivedMessage& m, const char* key) {
    return WithParams<int64_t>(m, [key](const rapidjson::Value& p) { return GetInt32(p, key); });
}

std::optional<uint64_t> ParamUint(const ReceivedMessage& m, const char* key) {
    return WithParams<uint64_t>(m, [key](const rapidjson::Value& p) { return GetUint64(p, key); });
}

std::optional<std::string> ParamString(const ReceivedMessage& m, const char* key) {
    return WithParams<std::string>(m, [key](const rapidjson::Value& p) { return GetString(p, key); });
}

std::optional<std::string> ParamBase64(const ReceivedMessage& m, const char* key) {
    auto text = ParamString(m, key);
    Bytes b;
    // A missing key, a non-string value and undecodable Base64 all give the same nullopt.
    if (!text || !Base64Decode(*text, b)) return std::nullopt;
    return std::string(b.begin(), b.end());
}

std::optional<bool> ParamBool(const ReceivedMessage& m, const char* key) {
    return WithParams<bool>(m, [key](const rapidjson::Value& p) { return GetBool(p, key); });
}

// For messages whose PARAMS is itself a number, such as "PARAMS":3. The keyed reads give nullopt
// there, since Member finds nothing in a non-object.
std::optional<int64_t> ParamsAsInt(const ReceivedMessage& m) {
    return WithParams<int64_t>(m, [](const rapidjson::Value& p) -> std::optional<int64_t> {
        if (!p.IsInt()) return std::nullopt;
        return p.GetInt();
    });
}

// The value is written out again in compact form, so spacing can differ from m.text.
std::optional<std::string> ParamsText(const ReceivedMessage& m) {
    return WithParams<std::string>(m, [](const rapidjson::Value& p) -> std::optional<std::string> { return ToText(p); });
}

}  // namespace rcv

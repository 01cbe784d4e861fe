// The command channel's JSON: envelope classification, message builders, typed member reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace rcv {

// The message kinds of the envelope; the numbers are the protocol's.
enum class MessageKind : int { None = 0, Request = 1, Response = 2, ErrorResponse = 3, Notification = 4 };
const char* MessageKindName(MessageKind kind);

struct Envelope {
    MessageKind kind = MessageKind::None;
    std::string method;   // requests and notifications
    int32_t id = -1;      // requests and responses
    int32_t errorCode = 0;
    std::string errorMessage;
};

// Parses text into doc and classifies it: "METHOD" (string) with "ID" (int32, not -1) is a request,
// without "ID" a notification; "ID" with "RESULT" a response, with "ERROR" (an integer, or an object
// with an integer "CODE" and an optional string "MESSAGE") an error response. false with a reason.
bool ParseEnvelope(const std::string& text, rapidjson::Document& doc, Envelope& out, std::string& why);

// The "PARAMS" (or "RESULT") member of a parsed root, or null.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key);

// Typed reads of an object's member, with the integer ranges of the protocol's value types.
std::optional<int64_t> GetInt32(const rapidjson::Value& object, const char* key);
std::optional<uint64_t> GetUint32(const rapidjson::Value& object, const char* key);
std::optional<uint64_t> GetUint64(const rapidjson::Value& object, const char* key);
std::optional<std::string> GetString(const rapidjson::Value& object, const char* key);
std::optional<bool> GetBool(const rapidjson::Value& object, const char* key);

// Compact text of a value.
std::string ToText(const rapidjson::Value& value);

// Writes one JSON object member by member, in call order (the order the receiver's records use).
class ObjectBuilder final {
public:
    ObjectBuilder();
    ObjectBuilder& i32(const char* key, int32_t v);
    ObjectBuilder& u32(const char* key, uint32_t v);
    ObjectBuilder& u64(const char* key, uint64_t v);
    ObjectBuilder& boolean(const char* key, bool v);
    ObjectBuilder& text(const char* key, const std::string& v);
    ObjectBuilder& base64(const char* key, const std::string& v);  // the Base64 form of v's bytes
    ObjectBuilder& raw(const char* key, const std::string& json);  // ready JSON, inserted unchanged
    std::string str();                                             // closes the object

private:
    rapidjson::StringBuffer mBuffer;
    rapidjson::Writer<rapidjson::StringBuffer> mWriter;
    bool mClosed = false;
};

// {"METHOD":m} or {"METHOD":m,"PARAMS":params} (params: ready JSON; empty means none).
std::string NotificationText(const std::string& method, const std::string& params = "");
// {"ID":id,"RESULT":result}
std::string ResponseText(int32_t id, const std::string& result);
// {"ID":id,"ERROR":code}, or with a message {"ID":id,"ERROR":{"CODE":code,"MESSAGE":base64(message)}}
std::string ErrorResponseText(int32_t id, int32_t code, const std::string& message = "");

}  // namespace rcv

// The command channel's JSON over RapidJSON.
#include "Json.h"

#include <limits>

#include "Crypto.h"

namespace rcv {

// Classifies the command channel's messages, reads typed members from them and builds outgoing
// ones. ParseEnvelope fills a document and an envelope, and the typed getters then go through
// Member to look into that document. In the other direction ObjectBuilder streams members into a
// buffer, and the three text functions at the end compose their envelopes with it.
const char* MessageKindName(MessageKind kind) {
    switch (kind) {
    case MessageKind::Request: return "request";
    case MessageKind::Response: return "response";
    case MessageKind::ErrorResponse: return "error";
    case MessageKind::Notification: return "notification";
    default: return "none";
    }
}

// RapidJSON's FindMember requires an object, so other values are turned away first. The returned
// pointer refers into the given value and is usable only while its document lives unchanged.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// METHOD is looked at before RESULT and ERROR, so a message carrying METHOD and RESULT is still a
// request or notification. After a false return, out may be partly filled; only why is meant to be
// read then.
bool ParseEnvelope(const std::string& text, rapidjson::Document& doc, Envelope& out, std::string& why) {
    out = Envelope{};
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        why = "not JSON";
        return false;
    }
    if (!doc.IsObject()) {
        why = "not a JSON object";
        return false;
    }
    const rapidjson::Value* method = Member(doc, "METHOD");
    const rapidjson::Value* id = Member(doc, "ID");
    if (method) {
        if (!method->IsString()) {
            why = "METHOD is not a string";
            return false;
        }
        // The explicit length keeps a string whole even if it contains an escaped zero character.
        out.method.assign(method->GetString(), method->GetStringLength());
        if (!id) {
            out.kind = MessageKind::Notification;
            return true;
        }
        // -1 is refused because Envelope uses it for "no ID". IsInt also refuses 2147483648 and
        // 1.0.
        if (!id->IsInt() || id->GetInt() == -1) {
            why = "request ID is not a 32-bit integer other than -1";
            return false;
        }
        out.kind = MessageKind::Request;
        out.id = id->GetInt();
        return true;
    }
    if (!id) {
        why = "neither METHOD nor ID";
        return false;
    }
    // Unlike a request, a response with an unusable ID still passes: "ID":"7" is reported with id
    // -1.
    out.id = id->IsInt() ? id->GetInt() : -1;
    // Presence is what counts: "RESULT":null is a response, and RESULT wins when ERROR is there
    // too.
    if (Member(doc, "RESULT")) {
        out.kind = MessageKind::Response;
        return true;
    }
    const rapidjson::Value* error = Member(doc, "ERROR");
    if (!error) {
        why = "ID without RESULT or ERROR";
        return false;
    }
    out.kind = MessageKind::ErrorResponse;
    if (error->IsInt()) {
        out.errorCode = error->GetInt();
        return true;
    }
    const rapidjson::Value* code = error->IsObject() ? Member(*error, "CODE") : nullptr;
    if (!code) {
        why = "ERROR is neither an integer nor an object with CODE";
        return false;
    }
    // A CODE that is not a 32-bit integer does not fail the parse; the message stays an error
    // response with code 0.
    out.errorCode = code->IsInt() ? code->GetInt() : 0;
    if (const rapidjson::Value* message = Member(*error, "MESSAGE")) {
        if (!message->IsString()) {
            why = "ERROR MESSAGE is not a string";
            return false;
        }
        // Stored as carried: a message built by ErrorResponseText is still Base64 here.
        out.errorMessage.assign(message->GetString(), message->GetStringLength());
    }
    return true;
}

// The result type is wider than the accepted range: 2147483647 is returned, 2147483648 gives
// nullopt.
std::optional<int64_t> GetInt32(const rapidjson::Value& o, const char* key) {
    const rapidjson::Value* v = Member(o, key);
    if (!v || !v->IsInt()) return std::nullopt;
    return v->GetInt();
}

std::optional<uint64_t> GetUint32(const rapidjson::Value& o, const char* key) {
    const rapidjson::Value* v = Member(o, key);
    if (!v || !v->IsUint()) return std::nullopt;
    return v->GetUint();
}

// Takes integers from 0 to 2^64-1; a negative number, a fraction or a quoted number gives nullopt.
std::optional<uint64_t> GetUint64(const rapidjson::Value& o, const char* key) {
    const rapidjson::Value* v = Member(o, key);
    if (!v || !v->IsUint64()) return std::nullopt;
    return v->GetUint64();
}

std::optional<std::string> GetString(const rapidjson::Value& o, const char* key) {
    const rapidjson::Value* v = Member(o, key);
    if (!v || !v->IsString()) return std::nullopt;
    return std::string(v->GetString(), v->GetStringLength());
}

std::optional<bool> GetBool(const rapidjson::Value& o, const char* key) {
    const rapidjson::Value* v = Member(o, key);
    if (!v || !v->IsBool()) return std::nullopt;
    return v->GetBool();
}

std::string ToText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// mWriter keeps a reference to mBuffer, so mBuffer must stay declared before it. The object is
// opened here and closed by str().
ObjectBuilder::ObjectBuilder() : mWriter(mBuffer) { mWriter.StartObject(); }

// The writer expects a key and then exactly one value, which each setter writes as a pair. Keys
// are not compared with earlier ones, so using one twice writes it twice.
ObjectBuilder& ObjectBuilder::i32(const char* key, int32_t v) {
    mWriter.Key(key);
    mWriter.Int(v);
    return *this;
}

ObjectBuilder& ObjectBuilder::u32(const char* key, uint32_t v) {
    mWriter.Key(key);
    mWriter.Uint(v);
    return *this;
}

ObjectBuilder& ObjectBuilder::u64(const char* key, uint64_t v) {
    mWriter.Key(key);
    mWriter.Uint64(v);
    return *this;
}

ObjectBuilder& ObjectBuilder::boolean(const char* key, bool v) {
    mWriter.Key(key);
    mWriter.Bool(v);
    return *this;
}

ObjectBuilder& ObjectBuilder::text(const char* key, const std::string& v) {
    mWriter.Key(key);
    mWriter.String(v.c_str(), rapidjson::SizeType(v.size()));
    return *this;
}

ObjectBuilder& ObjectBuilder::base64(const char* key, const std::string& v) { return text(key, Base64Encode(v)); }

// The text is not checked. It must be one complete JSON value, as an empty string would leave the
// key without a value. The type argument does not limit it to objects: a number or array goes in
// as well.
ObjectBuilder& ObjectBuilder::raw(const char* key, const std::string& json) {
    mWriter.Key(key);
    mWriter.RawValue(json.c_str(), json.size(), rapidjson::kObjectType);
    return *this;
}

std::string ObjectBuilder::str() {
    // The flag lets str() be called again with the same result, since EndObject may run only once.
    // Members must be added before the first call.
    if (!mClosed) {
        mWriter.EndObject();
        mClosed = true;
    }
    return std::string(mBuffer.GetString(), mBuffer.GetSize());
}

std::string NotificationText(const std::string& method, const std::string& params) {
    ObjectBuilder b;
    b.text("METHOD", method);
    // Without this test an empty params would produce "PARAMS": with nothing after it.
    if (!params.empty()) b.raw("PARAMS", params);
    return b.str();
}

std::string ResponseText(int32_t id, const std::string& result) {
    ObjectBuilder b;
    b.i32("ID", id).raw("RESULT", result);
    return b.str();
}

std::string ErrorResponseText(int32_t id, int32_t code, const std::string& message) {
    ObjectBuilder b;
    b.i32("ID", id);
    if (message.empty()) {
        b.i32("ERROR", code);
    } else {
        // The inner object is finished by its own str() before it goes in as raw text. With id 7,
        // code 5 and message "no" the result is {"ID":7,"ERROR":{"CODE":5,"MESSAGE":"bm8="}}.
        ObjectBuilder error;
        error.i32("CODE", code).base64("MESSAGE", message);
        b.raw("ERROR", error.str());
    }
    return b.str();
}

}  // namespace rcv

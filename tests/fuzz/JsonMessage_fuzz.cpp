// Fuzzes the message envelope with peer text: classification, the envelope fields, typed reads of PARAMS and RESULT, and the written text read back alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Json.h"
#include "JsonMessage.h"

namespace {

using TSL::Json;
using TSL::JsonMessage;
using rapidjson::Value;

// What the message holds before each input, so a refused input shows what it left.
constexpr const char kEarlierText[] = R"({"METHOD":"KeepAlive","ID":7,"PARAMS":{"SYNC":1,"ACK":2}})";
constexpr const char kEarlierMethod[] = "KeepAlive";
constexpr int kEarlierId = 7;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool SameText(const char* a, const char* b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Reads a value the way the method readers do: every typed getter on every member and
// element, down to the document's nesting limit. A getter gives the member's value when
// it has the getter's kind, else the default.
void Read(Json& doc, Value& v, int depth)
{
    Check(depth <= Json::kMaxNestingDepth + 1);
    if (doc.isObjectValue(v)) {
        for (rapidjson::SizeType i = 0; i < v.MemberCount(); ++i) {
            const Value& name = (v.MemberBegin() + i)->name;
            const char* key = name.GetString();
            Value& found = doc.getValue(v, key);
            if (name.GetStringLength() > 0 && std::strlen(key) == name.GetStringLength())
                Check(doc.hasMember(v, key) && !(&found == &Json::NullValue()));
            Check(doc.getIntValue(v, key, -7) == (doc.isIntValue(found) ? found.GetInt() : -7));
            Check(doc.getUintValue(v, key, 7u) == (doc.isUintValue(found) ? found.GetUint() : 7u));
            Check(doc.getUint64Value(v, key, 9u) == (doc.isUint64Value(found) ? found.GetUint64() : 9u));
            Check(doc.getInt64Value(v, key, -9) == (doc.isInt64Value(found) ? found.GetInt64() : -9));
            Check(doc.getBoolValue(v, key, true) == (doc.isBoolValue(found) ? found.GetBool() : true));
            Check(doc.getStringValue(v, key, nullptr) == (doc.isStringValue(found) ? found.GetString() : nullptr));
            doc.getFloatValue(v, key, 0.5f);
            doc.getDoubleValue(v, key, 0.5);
            Read(doc, (v.MemberBegin() + i)->value, depth + 1);
        }
        return;
    }
    const uint32_t size = doc.arraySize(v);
    for (uint32_t i = 0; i < size; ++i)
        Read(doc, doc.valueAt(v, static_cast<int32_t>(i)), depth + 1);
}

// What parse took from the envelope follows from the kind it found.
void CheckEnvelope(JsonMessage& m)
{
    const int type = m.getType();
    Check(type >= JsonMessage::kTypeRequest && type <= JsonMessage::kTypeNotification);
    Check(m.getRoot() != nullptr && m.stringify() != nullptr);
    Json& doc = *m.getRoot();
    switch (type) {
    case JsonMessage::kTypeRequest:
        Check(m.getMethod() != nullptr && m.getId() != JsonMessage::kNoId);
        Check(m.getId() == doc.getIntValue(JsonMessage::kJsonId, JsonMessage::kNoId));
        break;
    case JsonMessage::kTypeNotification:
        Check(m.getMethod() != nullptr && m.getId() == JsonMessage::kNoId);
        Check(!doc.hasMember(JsonMessage::kJsonId));
        break;
    case JsonMessage::kTypeResponse:
        Check(m.getMethod() == nullptr && doc.hasMember(JsonMessage::kJsonResult));
        break;
    default:
        Check(m.getMethod() == nullptr && doc.hasMember(JsonMessage::kJsonError));
        break;
    }
    if (m.getMethod() != nullptr)
        Check(m.getMethod() == doc.getStringValue(JsonMessage::kJsonMethod, nullptr));
    if (type != JsonMessage::kTypeErrorResponse)
        Check(m.getErrorCode() == 0 && m.getErrorMessage() == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();  // up to the first NUL, as a peer's text is read

    JsonMessage message;
    Check(message.parse(kEarlierText) == 0);
    if (message.parse(text) != 0) {
        if (std::strlen(text) < 2) {
            // Refused at once: the message keeps what it held.
            Check(message.getType() == JsonMessage::kTypeRequest && message.getId() == kEarlierId &&
                  SameText(message.getMethod(), kEarlierMethod));
        } else {
            Check(message.getType() == JsonMessage::kTypeNone && message.getId() == JsonMessage::kNoId &&
                  message.getMethod() == nullptr && message.getErrorMessage() == nullptr &&
                  message.stringify() == nullptr);
            Check(&message.getParams() == &Json::NullValue() && &message.getResult() == &Json::NullValue());
        }
        return 0;
    }
    CheckEnvelope(message);

    Json& doc = *message.getRoot();
    Value& params = message.getParams();
    Value& result = message.getResult();
    Check(&params == &doc.getValue(JsonMessage::kJsonParams));
    Check(&result == &doc.getValue(JsonMessage::kJsonResult));
    Read(doc, params, 1);
    Read(doc, result, 1);

    // The written text is the same envelope again.
    const std::string written = message.stringify();
    JsonMessage again;
    Check(again.parse(written.c_str()) == 0);
    Check(again.getType() == message.getType() && again.getId() == message.getId() &&
          again.getErrorCode() == message.getErrorCode() && SameText(again.getMethod(), message.getMethod()) &&
          SameText(again.getErrorMessage(), message.getErrorMessage()));
    return 0;
}

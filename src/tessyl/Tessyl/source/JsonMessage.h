// One command-channel text message: the request, response, error and notification envelope.
#pragma once

#include <memory>
#include <string>

#include "Json.h"

namespace TSL {

// Holds one message in its own Json document. parse classifies a received text by
// its envelope keys; the create operations build the four kinds. The method, the
// error message and the values getParams/getResult hand out point into the document
// and are valid until the next parse, create operation, release or destruction.
// No lock: one thread at a time (the command channel's receiving thread parses a
// message and runs its handlers on it).
class JsonMessage {
public:
    enum Type : int {
        kTypeNone = 0,
        kTypeRequest = 1,
        kTypeResponse = 2,
        kTypeErrorResponse = 3,
        kTypeNotification = 4,
    };
    static constexpr int kNoId = -1;

    // Envelope keys.
    static constexpr const char* kJsonResult = "RESULT";
    static constexpr const char* kJsonParams = "PARAMS";
    static constexpr const char* kJsonMethod = "METHOD";
    static constexpr const char* kJsonId = "ID";
    static constexpr const char* kJsonError = "ERROR";
    static constexpr const char* kJsonCode = "CODE";
    static constexpr const char* kJsonMessage = "MESSAGE";

    // printf patterns of the envelope for writers that format message text directly.
    // An unquoted %s embeds ready JSON text; a quoted %s is inserted unescaped, so
    // only texts known to need no escaping (Base64, names from the method table) go there.
    static constexpr const char* kNotificationWithJsonStringParamPattern = "{\"METHOD\":\"%s\",\"PARAMS\":%s}";
    static constexpr const char* kNotificationWithStringParamPattern = "{\"METHOD\":\"%s\",\"PARAMS\":\"%s\"}";
    static constexpr const char* kNotificationWithUint64ParamPattern = "{\"METHOD\":\"%s\",\"PARAMS\":%llu}";
    static constexpr const char* kNotificationWithInt32ParamPattern = "{\"METHOD\":\"%s\",\"PARAMS\":%d}";
    static constexpr const char* kNotificationPattern = "{\"METHOD\":\"%s\"}";
    static constexpr const char* kResponseWithErrorMessagePattern = "{\"ID\":%d,\"ERROR\":{\"CODE\":%d,\"MESSAGE\":\"%s\"}}";
    static constexpr const char* kResponseWithErrorCodePattern = "{\"ID\":%d,\"ERROR\":%d}";
    static constexpr const char* kResponseWithJsonStringResultPattern = "{\"ID\":%d,\"RESULT\":%s}";
    static constexpr const char* kResponseWithStringResultPattern = "{\"ID\":%d,\"RESULT\":\"%s\"}";
    static constexpr const char* kResponseWithInt32ResultPattern = "{\"ID\":%d,\"RESULT\":%d}";
    static constexpr const char* kResponsePattern = kResponseWithJsonStringResultPattern;
    static constexpr const char* kRequestWithJsonStringParamPattern = "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":%s}";
    static constexpr const char* kRequestWithStringParamPattern = "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":\"%s\"}";
    static constexpr const char* kRequestWithInt32ParamPattern = "{\"METHOD\":\"%s\",\"ID\":%d,\"PARAMS\":%d}";
    static constexpr const char* kRequestPattern = "{\"METHOD\":\"%s\",\"ID\":%d}";

    // A text that fails to parse is shown on standard error cut to this many bytes,
    // escaped: it comes from the peer and may carry key material.
    static constexpr int kMaxShownInvalidTextBytes = 96;

    JsonMessage() = default;
    JsonMessage(const JsonMessage&) = delete;
    JsonMessage& operator=(const JsonMessage&) = delete;
    virtual ~JsonMessage();

    // Belong to the owner: never interpreted, freed or cleared (not even by release).
    virtual void setUserData(void* userData);
    virtual void* getUserData();
    virtual void setBinaryData(const unsigned char* data, int size);
    virtual const unsigned char* getBinaryData();
    virtual int getBinaryDataSize();

    virtual int getType();
    virtual const char* getMethod();  // what parse read; null after a create operation
    virtual int getId();              // what parse read; -1 after a create operation
    virtual int getErrorCode();
    virtual const char* getErrorMessage();

    // 0, or -998. A null or one-byte text is refused at once and the message keeps
    // what it held; any other failure leaves the message empty and is shown on
    // standard error.
    virtual int parse(const char* text);

    // Each replaces what the message held and returns 0. String parameters and results
    // are written as JSON strings (escaped), never as embedded JSON; a null one is null.
    virtual int createRequest(const char* method, int id);
    virtual int createRequest(const char* method, int id, int params);
    virtual int createRequest(const char* method, int id, const char* params);
    virtual int createResponse(int id, int result);
    virtual int createResponse(int id, const char* result);
    // A null or empty message gives the integer form "ERROR":code.
    virtual int createErrorResponse(int id, int code, const char* message);
    virtual int createNotification(const char* method);
    virtual int createNotification(const char* method, int params);
    virtual int createNotification(const char* method, const char* params);

    // Drops the document and the envelope fields; user data and attachment stay.
    virtual void release();
    virtual Json* getRoot();
    // The "PARAMS" / "RESULT" value, or Json::NullValue() when absent or the message is empty.
    virtual rapidjson::Value& getParams();
    virtual rapidjson::Value& getResult();
    // The document's text, or null when the message is empty.
    virtual const char* stringify();
    // The text the message was parsed from, or null when it was built here (or is empty).
    // Values read from the document are cut from it where they must travel unchanged.
    const char* sourceText() const { return mSource.empty() ? nullptr : mSource.c_str(); }

private:
    Json& startDocument(int type);
    bool classify();
    rapidjson::Value& member(const char* key);

    std::unique_ptr<Json> mDocument;
    std::string mSource;  // the parsed text; empty for a message built here
    void* mUserData = nullptr;
    int mType = kTypeNone;
    int mId = kNoId;
    const char* mMethod = nullptr;  // into mDocument
    int mErrorCode = 0;
    const char* mErrorMessage = nullptr;  // into mDocument
    const unsigned char* mBinaryData = nullptr;  // the owner's
    int mBinaryDataSize = 0;
};

}  // namespace TSL

// The command-channel message envelope: classifying received texts and building the four kinds.
#include "JsonMessage.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "TSLCommon.h"

namespace TSL {

namespace {

// The shortest text worth parsing; anything shorter is refused without a word.
constexpr size_t kMinTextBytes = 2;

// Writes the refused text, cut and with every byte outside printable ASCII (and the
// backslash) escaped, so peer bytes can neither flood nor steer the console.
void showInvalidText(const char* text) {
    const size_t shownBytes = JsonMessage::kMaxShownInvalidTextBytes;
    // The scan goes one byte past the limit, so a length of 97 means "more than 96" without
    // reading a long text to its end. A text of exactly 96 bytes is shown whole, without dots.
    const size_t length = strnlen(text, shownBytes + 1);
    std::string shown;
    // In the worst case each byte becomes four characters and the three dots follow: 96 * 4 + 3 =
    // 387.
    shown.reserve(shownBytes * 4 + 3);
    for (size_t i = 0; i < length && i < shownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is doubled so that the four typed characters \x0A in a text cannot be
        // taken for an escaped newline byte.
        if (c == '\\') {
            shown += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    if (length > shownBytes) {
        shown += "...";
    }
    std::fprintf(stderr, "[E] JsonMessage: It is an invalid JSON string! (%d)\nJSON=%s\n", eErrorCodeInvalid,
                 shown.c_str());
    std::fflush(stderr);
}

}  // namespace

JsonMessage::~JsonMessage() {
    release();
}

void JsonMessage::setUserData(void* userData) { mUserData = userData; }
void* JsonMessage::getUserData() { return mUserData; }

void JsonMessage::setBinaryData(const unsigned char* data, int size) {
    mBinaryData = data;
    mBinaryDataSize = size;
}
const unsigned char* JsonMessage::getBinaryData() { return mBinaryData; }
int JsonMessage::getBinaryDataSize() { return mBinaryDataSize; }

int JsonMessage::getType() { return mType; }
const char* JsonMessage::getMethod() { return mMethod; }
int JsonMessage::getId() { return mId; }
int JsonMessage::getErrorCode() { return mErrorCode; }
const char* JsonMessage::getErrorMessage() { return mErrorMessage; }

int JsonMessage::parse(const char* text) {
    // The limit stops strnlen after two bytes, so a long text is not scanned here.
    if (text == nullptr || strnlen(text, kMinTextBytes) < kMinTextBytes) {
        return eErrorCodeInvalid;
    }
    // classify sets just the fields of the kind it finds, so the rest must start from their
    // defaults. Without this, a response parsed after a request would keep a method pointer into
    // the freed document.
    release();
    mDocument = std::make_unique<Json>();
    if (mDocument->parse(text) != eErrorCodeSuccess || !classify()) {
        showInvalidText(text);
        // classify can fail after it has set fields: {"METHOD":"A","ID":-1} already has the
        // request type when it is refused. Releasing again clears such leftovers.
        release();
        return eErrorCodeInvalid;
    }
    mSource = text;
    return eErrorCodeSuccess;
}

// Sets the kind and the envelope fields from the parsed root; false when the
// envelope is none of the four kinds. "PARAMS" is never looked at here, and
// members that a kind does not test are ignored.
bool JsonMessage::classify() {
    Json& doc = *mDocument;
    // The order of the tests decides mixed texts: METHOD wins over RESULT and ERROR, so
    // {"METHOD":"A","ID":3,"RESULT":1} is request 3.
    if (doc.hasMember(kJsonMethod)) {
        mMethod = doc.getStringValue(kJsonMethod, nullptr);
        if (mMethod == nullptr) {
            return false;
        }
        // The absence of the key makes a notification, not its value. An unusable ID is refused
        // below instead of turning a request into a notification.
        if (!doc.hasMember(kJsonId)) {
            mType = kTypeNotification;
            return true;
        }
        mType = kTypeRequest;
        mId = doc.getIntValue(kJsonId, kNoId);
        return mId != kNoId;  // -1 is reserved for "no id", also for a non-integer one
    }
    if (!doc.hasMember(kJsonId)) {
        return false;
    }
    mId = doc.getIntValue(kJsonId, kNoId);  // a response without a usable id is still a response
    // RESULT is tested ahead of ERROR, so a text with both is a plain response and its error code
    // stays 0.
    if (doc.hasMember(kJsonResult)) {
        mType = kTypeResponse;
        return true;
    }
    if (!doc.hasMember(kJsonError)) {
        return false;
    }
    mType = kTypeErrorResponse;
    rapidjson::Value& error = doc.getValue(kJsonError);
    // Two shapes are accepted: "ERROR":5 gives code 5 and no message, and
    // "ERROR":{"CODE":5,"MESSAGE":"x"} gives both.
    if (doc.isIntValue(error)) {
        mErrorCode = error.GetInt();
        return true;
    }
    if (!doc.isObjectValue(error) || !doc.hasMember(error, kJsonCode)) {
        return false;
    }
    mErrorCode = doc.getIntValue(error, kJsonCode, 0);
    // MESSAGE may be missing, but one that yields no string makes parse refuse the whole text.
    if (doc.hasMember(error, kJsonMessage)) {
        mErrorMessage = doc.getStringValue(error, kJsonMessage, nullptr);
        return mErrorMessage != nullptr;
    }
    return true;
}

int JsonMessage::createRequest(const char* method, int id) {
    // startDocument frees the old document before method is written, so method must not be a
    // pointer that this same message handed out.
    Json& doc = startDocument(kTypeRequest);
    doc.setValue(kJsonMethod, method);
    doc.setValue(kJsonId, id);
    return eErrorCodeSuccess;
}

int JsonMessage::createRequest(const char* method, int id, int params) {
    // The shorter form has to run first: it resets the message and leaves mDocument set for the
    // line that adds params.
    createRequest(method, id);
    mDocument->setValue(kJsonParams, params);
    return eErrorCodeSuccess;
}

int JsonMessage::createRequest(const char* method, int id, const char* params) {
    createRequest(method, id);
    mDocument->setValue(kJsonParams, params);
    return eErrorCodeSuccess;
}

int JsonMessage::createResponse(int id, int result) {
    Json& doc = startDocument(kTypeResponse);
    doc.setValue(kJsonId, id);
    doc.setValue(kJsonResult, result);
    return eErrorCodeSuccess;
}

int JsonMessage::createResponse(int id, const char* result) {
    Json& doc = startDocument(kTypeResponse);
    doc.setValue(kJsonId, id);
    doc.setValue(kJsonResult, result);
    return eErrorCodeSuccess;
}

int JsonMessage::createErrorResponse(int id, int code, const char* message) {
    Json& doc = startDocument(kTypeErrorResponse);
    // This must follow startDocument, whose release sets the error code back to 0.
    mErrorCode = code;
    doc.setValue(kJsonId, id);
    if (message == nullptr || message[0] == '\0') {
        doc.setValue(kJsonError, code);
        return eErrorCodeSuccess;
    }
    rapidjson::Value& error = doc.setObjectValue(kJsonError);
    doc.setValue(error, kJsonCode, code);
    doc.setValue(error, kJsonMessage, message);
    // The text is read back from the document, so getErrorMessage does not depend on the caller's
    // buffer after this call.
    mErrorMessage = doc.getStringValue(error, kJsonMessage, nullptr);
    return eErrorCodeSuccess;
}

int JsonMessage::createNotification(const char* method) {
    Json& doc = startDocument(kTypeNotification);
    doc.setValue(kJsonMethod, method);
    return eErrorCodeSuccess;
}

int JsonMessage::createNotification(const char* method, int params) {
    createNotification(method);
    mDocument->setValue(kJsonParams, params);
    return eErrorCodeSuccess;
}

int JsonMessage::createNotification(const char* method, const char* params) {
    createNotification(method);
    mDocument->setValue(kJsonParams, params);
    return eErrorCodeSuccess;
}

void JsonMessage::release() {
    // mMethod and mErrorMessage can point into this document, so they are nulled along with it.
    mDocument.reset();
    mSource.clear();
    mType = kTypeNone;
    mId = kNoId;
    mMethod = nullptr;
    mErrorCode = 0;
    mErrorMessage = nullptr;
}

Json* JsonMessage::getRoot() { return mDocument.get(); }

rapidjson::Value& JsonMessage::getParams() { return member(kJsonParams); }
rapidjson::Value& JsonMessage::getResult() { return member(kJsonResult); }

const char* JsonMessage::stringify() {
    return mDocument ? mDocument->stringify() : nullptr;
}

Json& JsonMessage::startDocument(int type) {
    release();
    // The type is set after release, which would otherwise put it back to kTypeNone.
    mType = type;
    mDocument = std::make_unique<Json>();
    return *mDocument;
}

rapidjson::Value& JsonMessage::member(const char* key) {
    // An empty message has no document to ask, so the pointer is tested before the key.
    if (!mDocument || !mDocument->hasMember(key)) {
        return Json::NullValue();
    }
    return mDocument->getValue(key);
}

}  // namespace TSL

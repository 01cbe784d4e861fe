// Tests of the command-channel message envelope: classification, creation, round trips, patterns.
#include "JsonMessage.h"

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "TSLCommon.h"

namespace TSL {
namespace {

// The start of what parse prints for refused text; the text itself follows on the second line. The
// number is the code in parse's return value, so the string depends on the value of
// eErrorCodeInvalid.
constexpr const char* kShownLine = "[E] JsonMessage: It is an invalid JSON string! (-998)\nJSON=";

// Runs parse with standard error captured.
int ParseCapturing(JsonMessage& message, const char* text, std::string* shown) {
    // The capture surrounds parse alone, so whatever ends up in shown was printed by that call.
    testing::internal::CaptureStderr();
    const int result = message.parse(text);
    *shown = testing::internal::GetCapturedStderr();
    return result;
}

// The state of a message that holds nothing, whether new or emptied by a failed parse. An id of -1
// stands for "no id".
void ExpectEmpty(JsonMessage& message) {
    EXPECT_EQ(message.getType(), JsonMessage::kTypeNone);
    EXPECT_EQ(message.getId(), -1);
    EXPECT_EQ(message.getMethod(), nullptr);
    EXPECT_EQ(message.getErrorCode(), 0);
    EXPECT_EQ(message.getErrorMessage(), nullptr);
    EXPECT_EQ(message.getRoot(), nullptr);
    EXPECT_EQ(message.stringify(), nullptr);
    // Compares addresses: a missing value is returned as the one shared null value. This tells it
    // apart from a JSON null that is really present in the message.
    EXPECT_EQ(&message.getParams(), &Json::NullValue());
    EXPECT_EQ(&message.getResult(), &Json::NullValue());
}

// The defaults describe an empty message, so a refused case needs no more than its name, text and
// result, and an accepted case lists only what differs.
struct ParseCase {
    const char* name;
    const char* text;
    int result;
    int type = JsonMessage::kTypeNone;
    int id = -1;
    const char* method = nullptr;
    int errorCode = 0;
    const char* errorMessage = nullptr;
};
// GoogleTest finds this function by argument type and uses it to print the parameter, which gives
// the case name in place of a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

ParseCase Refused(const char* name, const char* text) {
    return {name, text, eErrorCodeInvalid};
}

class JsonMessageParse : public testing::TestWithParam<ParseCase> {};

// Runs each text through a new message and follows one of two paths: a refused text must be shown
// on standard error and leave the message empty, an accepted one must print nothing and fill
// exactly the fields the case names.
TEST_P(JsonMessageParse, ClassifiesByEnvelopeKeys) {
    const ParseCase& c = GetParam();
    JsonMessage message;
    std::string shown;
    ASSERT_EQ(ParseCapturing(message, c.text, &shown), c.result);
    if (c.result != 0) {
        // The refused texts in this table are short and hold no backslashes or control characters,
        // so they are shown unchanged. Cutting and escaping have their own test below.
        EXPECT_EQ(shown, std::string(kShownLine) + c.text + "\n");
        ExpectEmpty(message);
        return;
    }
    EXPECT_EQ(shown, "");
    EXPECT_EQ(message.getType(), c.type);
    EXPECT_EQ(message.getId(), c.id);
    if (c.method == nullptr) {
        EXPECT_EQ(message.getMethod(), nullptr);
    } else {
        EXPECT_STREQ(message.getMethod(), c.method);
    }
    EXPECT_EQ(message.getErrorCode(), c.errorCode);
    if (c.errorMessage == nullptr) {
        EXPECT_EQ(message.getErrorMessage(), nullptr);
    } else {
        EXPECT_STREQ(message.getErrorMessage(), c.errorMessage);
    }
    // An accepted text leaves a document behind, whereas an empty message has a null root.
    ASSERT_NE(message.getRoot(), nullptr);
}

constexpr int kRequest = JsonMessage::kTypeRequest;
constexpr int kResponse = JsonMessage::kTypeResponse;
constexpr int kError = JsonMessage::kTypeErrorResponse;
constexpr int kNotification = JsonMessage::kTypeNotification;

// METHOD decides first: with an ID it is a request, without one a notification. Otherwise RESULT
// makes a response, and failing that ERROR an error response. A request's ID must be a 32-bit
// integer other than -1, which means "no id"; 3000000000 exceeds 2147483647 and 5.0 is not an
// integer. A response with an unusable ID is still accepted and reports -1. ERROR is an integer or
// an object with a CODE; a CODE of text counts as 0, but a missing CODE or a MESSAGE that is not
// text refuses the message.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonMessageParse,
    testing::Values(
        ParseCase{"Notification", R"({"METHOD":"KeepAlive"})", 0, kNotification, -1, "KeepAlive"},
        ParseCase{"Request", R"({"METHOD":"LogIn","ID":5,"PARAMS":{}})", 0, kRequest, 5, "LogIn"},
        ParseCase{"RequestInAnyMemberOrder", R"({"PARAMS":[1],"ID":0,"METHOD":"LogIn"})", 0, kRequest, 0, "LogIn"},
        ParseCase{"RequestWithNegativeId", R"({"METHOD":"X","ID":-2147483648})", 0, kRequest, std::numeric_limits<int>::min(), "X"},
        ParseCase{"RequestIgnoresResultAndError", R"({"METHOD":"X","ID":2,"RESULT":1,"ERROR":3})", 0, kRequest,
                  2, "X"},
        ParseCase{"Response", R"({"ID":5,"RESULT":0})", 0, kResponse, 5},
        ParseCase{"ResponseWithUnusableId", R"({"ID":"a","RESULT":0})", 0, kResponse, -1},
        ParseCase{"ResponseIgnoresError", R"({"ID":5,"RESULT":1,"ERROR":2})", 0, kResponse, 5},
        ParseCase{"ErrorCode", R"({"ID":5,"ERROR":-990})", 0, kError, 5, nullptr, -990},
        ParseCase{"ErrorObject", R"({"ID":5,"ERROR":{"CODE":-994,"MESSAGE":"busy"}})", 0, kError, 5, nullptr, -994,
                  "busy"},
        ParseCase{"ErrorObjectWithoutMessage", R"({"ID":5,"ERROR":{"CODE":-994}})", 0, kError, 5, nullptr, -994},
        ParseCase{"ErrorObjectWithTextCode", R"({"ID":5,"ERROR":{"CODE":"x"}})", 0, kError, 5, nullptr, 0},
        Refused("RequestIdMinusOne", R"({"METHOD":"X","ID":-1})"),
        Refused("RequestIdText", R"({"METHOD":"X","ID":"5"})"),
        Refused("RequestIdNull", R"({"METHOD":"X","ID":null})"),
        Refused("RequestIdBeyondInt32", R"({"METHOD":"X","ID":3000000000})"),
        Refused("RequestIdFraction", R"({"METHOD":"X","ID":5.0})"),
        Refused("MethodNotText", R"({"METHOD":5})"),
        Refused("MethodNull", R"({"METHOD":null,"ID":1})"),
        Refused("ErrorWithoutCode", R"({"ID":5,"ERROR":{"MESSAGE":"x"}})"),
        Refused("ErrorMessageNotText", R"({"ID":5,"ERROR":{"CODE":1,"MESSAGE":7}})"),
        Refused("ErrorText", R"({"ID":5,"ERROR":"x"})"),
        Refused("ErrorFraction", R"({"ID":5,"ERROR":1.5})"),
        Refused("ErrorBeyondInt32", R"({"ID":5,"ERROR":3000000000})"),
        Refused("IdOnly", R"({"ID":5})"),
        Refused("ParamsOnly", R"({"PARAMS":{}})"),
        Refused("EmptyObject", "{}"),
        Refused("TopLevelArray", "[]"),
        Refused("NotJson", "hello"),
        Refused("TrailingText", R"({"METHOD":"X"} {"METHOD":"Y"})")),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(JsonMessage, NewMessageIsEmpty) {
    JsonMessage message;
    ExpectEmpty(message);
}

// Null and texts under two characters are turned away before the old message is touched, because
// even "{}" needs two. This is the one kind of refusal here that keeps the earlier content.
TEST(JsonMessage, TooShortTextIsRefusedSilentlyAndKeepsTheMessage) {
    JsonMessage message;
    ASSERT_EQ(message.parse(R"({"METHOD":"LogIn","ID":5,"PARAMS":{"A":1}})"), 0);
    // The cast gives the list a single element type; a bare nullptr next to string literals would
    // not let it be deduced.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{"}) {
        std::string shown;
        EXPECT_EQ(ParseCapturing(message, text, &shown), eErrorCodeInvalid);
        EXPECT_EQ(shown, "");
        EXPECT_EQ(message.getType(), kRequest);
        EXPECT_EQ(message.getId(), 5);
        EXPECT_STREQ(message.getMethod(), "LogIn");
        // The parameters can still be read, so the document itself has survived and not just the
        // type, id and method.
        EXPECT_EQ(message.getParams()["A"].GetInt(), 1);
    }
}

// Text long enough to be parsed replaces the old message even when it is refused. The message
// first holds an id, an error code and an error text, so a leftover of any of them would be
// noticed.
TEST(JsonMessage, FailedParseEmptiesAFullMessage) {
    JsonMessage message;
    ASSERT_EQ(message.parse(R"({"ID":5,"ERROR":{"CODE":-994,"MESSAGE":"busy"}})"), 0);
    std::string shown;
    // Classification had already read the method when the id turned out unusable.
    EXPECT_EQ(ParseCapturing(message, R"({"METHOD":"X","ID":-1})", &shown), eErrorCodeInvalid);
    ExpectEmpty(message);
}

TEST(JsonMessage, RefusedTextIsShownCutAndEscaped) {
    // Peer bytes: terminal control sequences, a backslash, a line feed and a long tail
    // that stands for key material further into the text.
    const std::string head = "{\"N\":\"\x1B[2J\\q\n";
    // head is 13 bytes long: 6 for the opening up to the quote, 4 for the control sequence, then
    // the backslash, the q and the line feed. The tail is long enough for the text to go past the
    // display limit.
    const std::string text = head + std::string(300, 'k') + "TAIL";
    JsonMessage message;
    std::string shown;
    ASSERT_EQ(ParseCapturing(message, text.c_str(), &shown), eErrorCodeInvalid);

    // What is shown on screen: a control byte becomes \x and two hex digits, and a backslash is
    // doubled. The 13 bytes of head take up 20 characters this way.
    const std::string escapedHead = "{\"N\":\"\\x1B[2J\\\\q\\x0A";
    // The limit counts bytes of the original text and not the longer escaped form, so head.size()
    // is subtracted here and not escapedHead.size(). The dots mark the cut, and "TAIL" must not
    // appear.
    const size_t keptTail = JsonMessage::kMaxShownInvalidTextBytes - head.size();
    EXPECT_EQ(shown, std::string(kShownLine) + escapedHead + std::string(keptTail, 'k') + "...\n");
}

TEST(JsonMessage, ParamsAndResultAreValuesOfTheDocument) {
    JsonMessage message;
    ASSERT_EQ(message.parse(R"({"METHOD":"OpenStream","ID":3,"PARAMS":{"STREAM_ID":7,"NAME":"s"}})"), 0);
    // A reference into the message's own document and not a copy. It is valid for this message
    // only until the next parse replaces the document, and is not used after that.
    rapidjson::Value& params = message.getParams();
    ASSERT_TRUE(params.IsObject());
    EXPECT_EQ(params["STREAM_ID"].GetInt(), 7);
    // The lookup goes through the root document but starts at params, so the same helper serves
    // nested objects.
    EXPECT_EQ(message.getRoot()->getStringValue(params, "NAME", nullptr), std::string("s"));
    EXPECT_EQ(&message.getResult(), &Json::NullValue());

    ASSERT_EQ(message.parse(R"({"ID":3,"RESULT":[1,2]})"), 0);
    EXPECT_EQ(message.getResult().Size(), 2u);
    // The parameters of the first text must not show through once a response has been parsed.
    EXPECT_EQ(&message.getParams(), &Json::NullValue());
}

// The second text has no ID, so a result of 1 would be left over from the first. The written form
// also holds the second text alone, not a merge of the two.
TEST(JsonMessage, SecondParseReplacesTheFirst) {
    JsonMessage message;
    ASSERT_EQ(message.parse(R"({"METHOD":"First","ID":1})"), 0);
    ASSERT_EQ(message.parse(R"({"METHOD":"Second","PARAMS":2})"), 0);
    EXPECT_EQ(message.getType(), kNotification);
    EXPECT_EQ(message.getId(), -1);
    EXPECT_STREQ(message.getMethod(), "Second");
    EXPECT_STREQ(message.stringify(), R"({"METHOD":"Second","PARAMS":2})");
}

// The user pointer and the attachment belong to the caller and are separate from the JSON content.
// The message stores their addresses without copying, so the caller must keep both alive.
TEST(JsonMessage, OwnerDataOutlivesReleaseAndParse) {
    JsonMessage message;
    int owner = 0;
    const unsigned char attachment[3] = {1, 2, 3};
    message.setUserData(&owner);
    message.setBinaryData(attachment, sizeof attachment);
    ASSERT_EQ(message.parse(R"({"METHOD":"X"})"), 0);
    message.release();
    std::string shown;
    // "{}" is long enough to be parsed and is then refused, so this takes the path that empties
    // the message.
    ParseCapturing(message, "{}", &shown);
    EXPECT_EQ(message.getUserData(), &owner);
    EXPECT_EQ(message.getBinaryData(), attachment);
    EXPECT_EQ(message.getBinaryDataSize(), 3);
}

// One way of creating a message and what should come of it. The id and method are what a receiver
// reads from the text, not what the creating object reports.
struct CreateCase {
    const char* name;
    std::function<int(JsonMessage&)> create;
    const char* text;
    int type;
    int id;  // what the text carries
    const char* method;
    int errorCode = 0;
    const char* errorMessage = nullptr;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class JsonMessageCreate : public testing::TestWithParam<CreateCase> {};

// Looks at the sending side: the exact text, including the order of its members, and the fields of
// the object that created it.
TEST_P(JsonMessageCreate, WritesTheEnvelope) {
    const CreateCase& c = GetParam();
    JsonMessage message;
    // Fills the message with an error first. A create call that did not clear it would leave code
    // 5 or the text "old" behind, which the checks below would notice.
    ASSERT_EQ(message.parse(R"({"ID":9,"ERROR":{"CODE":5,"MESSAGE":"old"}})"), 0);
    ASSERT_EQ(c.create(message), 0);
    EXPECT_STREQ(message.stringify(), c.text);
    EXPECT_EQ(message.getType(), c.type);
    // The id and method fields report only what parse read.
    EXPECT_EQ(message.getId(), -1);
    EXPECT_EQ(message.getMethod(), nullptr);
    // Unlike the id and method, the error code and message are available on the creating object
    // too.
    EXPECT_EQ(message.getErrorCode(), c.errorCode);
    if (c.errorMessage == nullptr) {
        EXPECT_EQ(message.getErrorMessage(), nullptr);
    } else {
        EXPECT_STREQ(message.getErrorMessage(), c.errorMessage);
    }
}

// Looks at the receiving side: the text goes from one message to another, and there the id and
// method must appear as well.
TEST_P(JsonMessageCreate, ReadsBackWhatWasCreated) {
    const CreateCase& c = GetParam();
    JsonMessage sent;
    ASSERT_EQ(c.create(sent), 0);
    JsonMessage received;
    ASSERT_EQ(received.parse(sent.stringify()), 0);
    EXPECT_EQ(received.getType(), c.type);
    EXPECT_EQ(received.getId(), c.id);
    if (c.method == nullptr) {
        EXPECT_EQ(received.getMethod(), nullptr);
    } else {
        EXPECT_STREQ(received.getMethod(), c.method);
    }
    EXPECT_EQ(received.getErrorCode(), c.errorCode);
    if (c.errorMessage == nullptr) {
        EXPECT_EQ(received.getErrorMessage(), nullptr);
    } else {
        EXPECT_STREQ(received.getErrorMessage(), c.errorMessage);
    }
    // Compares the values by content. When both messages lack the member, each side gives the
    // shared null value and the comparison holds.
    EXPECT_TRUE(received.getParams() == sent.getParams());
    EXPECT_TRUE(received.getResult() == sent.getResult());
}

// Text arguments are always written as JSON strings with the needed escapes, so {"A":1} passed as
// text stays a string and does not become an object. An error with a null or empty message is
// written in the short form, with the bare code as ERROR. Id 0 is an ordinary id.
INSTANTIATE_TEST_SUITE_P(
    Kinds, JsonMessageCreate,
    testing::Values(
        CreateCase{"Request", [](JsonMessage& m) { return m.createRequest("KeepAlive", 7); },
                   R"({"METHOD":"KeepAlive","ID":7})", kRequest, 7, "KeepAlive"},
        CreateCase{"RequestWithInt", [](JsonMessage& m) { return m.createRequest("LogIn", 7, 3); },
                   R"({"METHOD":"LogIn","ID":7,"PARAMS":3})", kRequest, 7, "LogIn"},
        CreateCase{"RequestWithText", [](JsonMessage& m) { return m.createRequest("SetName", 0, "a\"b\\"); },
                   R"({"METHOD":"SetName","ID":0,"PARAMS":"a\"b\\"})", kRequest, 0, "SetName"},
        CreateCase{"Response", [](JsonMessage& m) { return m.createResponse(7, -1); }, R"({"ID":7,"RESULT":-1})",
                   kResponse, 7, nullptr},
        CreateCase{"ResponseWithText", [](JsonMessage& m) { return m.createResponse(7, "ok"); },
                   R"({"ID":7,"RESULT":"ok"})", kResponse, 7, nullptr},
        CreateCase{"ResponseWithJsonLookingText", [](JsonMessage& m) { return m.createResponse(7, "{\"A\":1}"); },
                   R"({"ID":7,"RESULT":"{\"A\":1}"})", kResponse, 7, nullptr},
        CreateCase{"ErrorWithMessage", [](JsonMessage& m) { return m.createErrorResponse(7, -998, "bad"); },
                   R"({"ID":7,"ERROR":{"CODE":-998,"MESSAGE":"bad"}})", kError, 7, nullptr, -998, "bad"},
        CreateCase{"ErrorWithEmptyMessage", [](JsonMessage& m) { return m.createErrorResponse(7, -992, ""); },
                   R"({"ID":7,"ERROR":-992})", kError, 7, nullptr, -992},
        CreateCase{"ErrorWithoutMessage", [](JsonMessage& m) { return m.createErrorResponse(7, -992, nullptr); },
                   R"({"ID":7,"ERROR":-992})", kError, 7, nullptr, -992},
        CreateCase{"Notification", [](JsonMessage& m) { return m.createNotification("StreamReady"); },
                   R"({"METHOD":"StreamReady"})", kNotification, -1, "StreamReady"},
        CreateCase{"NotificationWithInt", [](JsonMessage& m) { return m.createNotification("ByeBye", 2); },
                   R"({"METHOD":"ByeBye","PARAMS":2})", kNotification, -1, "ByeBye"},
        CreateCase{"NotificationWithText", [](JsonMessage& m) { return m.createNotification("Note", "l1\nl2"); },
                   R"({"METHOD":"Note","PARAMS":"l1\nl2"})", kNotification, -1, "Note"}),
    [](const testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// The printf patterns, filled in as a writer would, read back as the kinds they stand for.
struct PatternCase {
    // The name becomes part of the GoogleTest test name, so it is limited to letters, digits and
    // underscores and must be unique within the table.
    const char* name;
    std::string text;
    int type;
    int id;
    const char* method;
    int errorCode;
    const char* errorMessage;
    const char* payload;  // the "PARAMS" or "RESULT" value as JSON text, or null when absent
};
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

// Fills in a pattern with snprintf. The arguments must match the pattern's conversions in type and
// order. snprintf returns the full length even when it cuts the output, so the result has to stay
// below 256 characters for the returned string to be right.
template <typename... Args>
std::string Format(const char* pattern, Args... args) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, static_cast<size_t>(length));
}

class JsonMessagePattern : public testing::TestWithParam<PatternCase> {};

// Parses a filled-in pattern and compares it with the kind it stands for. The text is added to the
// main failure messages, since it is built at run time and cannot be read off the table.
TEST_P(JsonMessagePattern, ReadsBackAsItsKind) {
    const PatternCase& c = GetParam();
    JsonMessage message;
    ASSERT_EQ(message.parse(c.text.c_str()), 0) << c.text;
    EXPECT_EQ(message.getType(), c.type);
    EXPECT_EQ(message.getId(), c.id);
    // First checks that the method is present exactly when expected; the text is then compared
    // only if both sides have one.
    EXPECT_EQ(message.getMethod() == nullptr, c.method == nullptr);
    if (c.method != nullptr && message.getMethod() != nullptr) {
        EXPECT_STREQ(message.getMethod(), c.method);
    }
    EXPECT_EQ(message.getErrorCode(), c.errorCode);
    EXPECT_EQ(message.getErrorMessage() == nullptr, c.errorMessage == nullptr);
    if (c.errorMessage != nullptr && message.getErrorMessage() != nullptr) {
        EXPECT_STREQ(message.getErrorMessage(), c.errorMessage);
    }
    // Responses carry their value in RESULT, requests and notifications in PARAMS. An error
    // response has neither, so its parameters must be the shared null value.
    rapidjson::Value& payload = c.type == kResponse ? message.getResult() : message.getParams();
    if (c.payload == nullptr) {
        EXPECT_EQ(&payload, &Json::NullValue());
    } else {
        Json expected;
        // Wraps the expected value in an object, so that numbers and strings can be parsed the
        // same way as objects and arrays. The values are then compared as JSON, so spacing and
        // number formatting play no part.
        ASSERT_EQ(expected.parse((std::string("{\"v\":") + c.payload + "}").c_str()), 0);
        EXPECT_TRUE(payload == expected.getValue("v")) << c.text;
    }
}

using M = JsonMessage;
// The JSON patterns insert their argument as it is, so "[1,2]" reads back as an array; the string
// patterns put quotes around it, so "QUJD" reads back as text. snprintf does no escaping, so a
// writer must pass text that is already valid inside a JSON string. The largest unsigned 64-bit
// number checks that no digit is lost through a signed or floating-point type.
INSTANTIATE_TEST_SUITE_P(
    Patterns, JsonMessagePattern,
    testing::Values(
        PatternCase{"NotificationWithJson", Format(M::kNotificationWithJsonStringParamPattern, "M", "{\"A\":[1]}"),
                    kNotification, -1, "M", 0, nullptr, "{\"A\":[1]}"},
        PatternCase{"NotificationWithText", Format(M::kNotificationWithStringParamPattern, "M", "QUJD"),
                    kNotification, -1, "M", 0, nullptr, "\"QUJD\""},
        PatternCase{"NotificationWithUint64",
                    Format(M::kNotificationWithUint64ParamPattern, "M", 18446744073709551615ull), kNotification, -1,
                    "M", 0, nullptr, "18446744073709551615"},
        PatternCase{"NotificationWithInt32", Format(M::kNotificationWithInt32ParamPattern, "M", -5), kNotification,
                    -1, "M", 0, nullptr, "-5"},
        PatternCase{"Notification", Format(M::kNotificationPattern, "M"), kNotification, -1, "M", 0, nullptr, nullptr},
        PatternCase{"ErrorWithMessage", Format(M::kResponseWithErrorMessagePattern, 3, -994, "busy"), kError, 3,
                    nullptr, -994, "busy", nullptr},
        PatternCase{"ErrorWithCode", Format(M::kResponseWithErrorCodePattern, 3, -990), kError, 3, nullptr, -990,
                    nullptr, nullptr},
        PatternCase{"ResponseWithJson", Format(M::kResponseWithJsonStringResultPattern, 3, "[1,2]"), kResponse, 3,
                    nullptr, 0, nullptr, "[1,2]"},
        PatternCase{"ResponseWithText", Format(M::kResponseWithStringResultPattern, 3, "ok"), kResponse, 3, nullptr,
                    0, nullptr, "\"ok\""},
        PatternCase{"ResponseWithInt32", Format(M::kResponseWithInt32ResultPattern, 3, -1), kResponse, 3, nullptr, 0,
                    nullptr, "-1"},
        PatternCase{"Response", Format(M::kResponsePattern, 3, "{}"), kResponse, 3, nullptr, 0, nullptr, "{}"},
        PatternCase{"RequestWithJson", Format(M::kRequestWithJsonStringParamPattern, "M", 4, "{\"B\":true}"),
                    kRequest, 4, "M", 0, nullptr, "{\"B\":true}"},
        PatternCase{"RequestWithText", Format(M::kRequestWithStringParamPattern, "M", 4, "s"), kRequest, 4, "M", 0,
                    nullptr, "\"s\""},
        PatternCase{"RequestWithInt32", Format(M::kRequestWithInt32ParamPattern, "M", 4, 9), kRequest, 4, "M", 0,
                    nullptr, "9"},
        PatternCase{"Request", Format(M::kRequestPattern, "M", 4), kRequest, 4, "M", 0, nullptr, nullptr}),
    [](const testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

// Patterns and create functions are two ways to write the same message, and must agree byte for
// byte, not just in meaning. One message object serves all comparisons, as each create call
// replaces its content.
TEST(JsonMessage, PatternsWriteTheCreatedTexts) {
    JsonMessage message;
    message.createRequest("KeepAlive", 7);
    EXPECT_EQ(Format(M::kRequestPattern, "KeepAlive", 7), message.stringify());
    message.createRequest("LogIn", 7, 3);
    EXPECT_EQ(Format(M::kRequestWithInt32ParamPattern, "LogIn", 7, 3), message.stringify());
    message.createResponse(7, "ok");
    EXPECT_EQ(Format(M::kResponseWithStringResultPattern, 7, "ok"), message.stringify());
    message.createErrorResponse(7, -998, "bad");
    EXPECT_EQ(Format(M::kResponseWithErrorMessagePattern, 7, -998, "bad"), message.stringify());
    // An empty error text gives the short form, so the matching pattern is the one with the code
    // alone.
    message.createErrorResponse(7, -992, "");
    EXPECT_EQ(Format(M::kResponseWithErrorCodePattern, 7, -992), message.stringify());
    message.createNotification("StreamReady", 1);
    EXPECT_EQ(Format(M::kNotificationWithInt32ParamPattern, "StreamReady", 1), message.stringify());
}

}  // namespace
}  // namespace TSL

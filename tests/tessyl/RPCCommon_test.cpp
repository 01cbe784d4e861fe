// Tests of the method vocabulary and of every writer: exact texts, buffer fit, escaping and raw JSON values.
#include "RPCCommon.h"

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Base64.h"
#include "JsonMessage.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

// A writer under test: fills buffer of size bytes, returns what the codec returns.
using Writer = std::function<int(char* buffer, int size)>;

// Runs the writer on a buffer far larger than the sample texts and builds the string from the
// returned count, not from the terminator, so a wrong count shows up as a wrong text. On a
// negative code it records a failure and returns the empty string, which lets the caller go on to
// its own comparison.
std::string Write(const Writer& write) {
    char buffer[4096];
    const int n = write(buffer, sizeof buffer);
    EXPECT_GE(n, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Relies on the codec's own parser as the judge, so the texts that the writers produce are held to
// the rules of the reading side.
bool IsJsonObjectText(const std::string& text) {
    JsonMessage message;
    return message.parse(text.c_str()) == eErrorCodeSuccess;
}

// The records of the representative messages, filled with values that show their encoding.
LogInParams SampleLogIn() {
    LogInParams p;
    Reset(&p);
    std::strcpy(p.username, "alice");
    // The bytes run 0, 1, 2 and so on, so the first one is zero. A writer that took the PIN code
    // for a C string would stop at once; the expected Base64 text, which begins AAEC, needs the
    // length from pinCodeLen.
    for (int i = 0; i < kPinCodeSize; ++i) {
        p.pinCode[i] = static_cast<unsigned char>(i);
    }
    p.pinCodeLen = kPinCodeSize;
    p.nonce = 1;
    p.timestamp = 2;
    p.hidNonce = 3;
    p.mediaNonce = 4;
    return p;
}

StreamConfig SampleScreenStream() {
    StreamConfig p;
    // Reset comes before the fields are filled because the concurrency test compares this record
    // with a decoded one by memcmp. Bytes that no field assignment touches, such as the tail of
    // name, must be the same in both.
    Reset(&p);
    p.type = kStreamTypeScreenOutput;
    std::strcpy(p.name, "SCREEN0");
    p.encryptionType = 1;
    p.videoCodec = kVideoCodecH264;
    p.width = 1920;
    p.height = 1080;
    p.audioCodec = kAudioCodecPCM16;
    p.sampleRate = 48000;
    p.numOfChannels = 1;
    p.bitsPerChannel = 16;
    p.framesPerChunk = 4800;
    p.position = kStreamLayoutPositionFirst;
    // The largest unsigned 64-bit value must appear as 18446744073709551615. A signed conversion
    // would print -1, and a detour through double would round it.
    p.videoNonce = UINT64_MAX;
    p.audioNonce = 5;
    return p;
}

ClientInformations SampleClientInformations() {
    ClientInformations p;
    Reset(&p);
    // Of the four texts only appName is expected in Base64, as VnVwQ2xpZW50; appVersion, model and
    // vendor go out as plain JSON strings.
    std::strcpy(p.appName, "VupClient");
    std::strcpy(p.appVersion, "1.0.0.64");
    std::strcpy(p.model, "*");
    std::strcpy(p.vendor, "Kestrafin");
    p.osType = 3;
    // The wire carries this in decimal: 0x02000000 is 33554432 and 0x00090000 is 589824, together
    // the 34144256 of the expected texts.
    p.version = 0x02090000;
    p.appType = 3;
    return p;
}

TEST(RPCCommonVocabulary, MethodNamesStandAtTheirWireNumbers) {
    // The index of each entry is its method number, so a new name belongs at the end; one inserted
    // in the middle shifts all that follow. Spelling is compared literally, including Postition at
    // 22, which differs from the Position in entries 35 and 60.
    static const char* const kExpected[] = {
        "Nop", "SetCapabilities", "UpdateClientInformations", "UpdateServerInformations", "SetPinCodeConfig",
        "LogIn", "LogOut", "ByeBye", "KeepAlive", "OpenStream", "SetStreamName", "StreamReady", "StreamError",
        "CloseStream", "StartStream", "StopStream", "PauseStream", "ResumeStream", "MuteStream", "UnmuteStream",
        "FullScreen", "AutoLayout", "SetStreamLayoutPostition", "StreamLayoutChanged", "Lock", "Unlock",
        "SetRemoteViewEnable", "KickOut", "ReqMuteStream", "ReqUnmuteStream", "ReqStartStream", "ReqStopStream",
        "ReqPauseStream", "ReqResumeStream", "ReqKeyFrame", "ReqSetStreamLayoutPosition", "ForwardMessage",
        "NotifyRemoteViewCount", "RefreshModeratorInformations", "NotifyModeratorInformations",
        "NotifyClientLogIn", "NotifyClientLogOut", "NotifyStreamOpened", "NotifyStreamClosed",
        "NotifyStreamStarted", "NotifyStreamStopped", "NotifyStreamPaused", "NotifyStreamResumed",
        "NotifyStreamMuted", "NotifyStreamUnmuted", "NotifyStreamLayoutChanged", "ReqSetRemoteView",
        "ReqSwapStreamLayoutPosition", "Req2KickOut", "Req2StartStream", "Req2StopStream", "Req2PauseStream",
        "Req2ResumeStream", "Req2MuteStream", "Req2UnmuteStream", "Req2SetStreamLayoutPosition",
        "Req2KickOutAll", "Req2StopAll", "Req2MuteAll", "Req2UnmuteAll", "ForwardServerMessage", "VCAvailable",
        "VCUnavailable", "NotifyChannelReset", "SetStreamVolume",
    };
    // Ties the list to the enumeration at compile time, so the loop below can't run past either
    // end when a method is added on one side only.
    static_assert(std::size(kExpected) == kMethodIdCount);
    for (int id = 0; id < kMethodIdCount; ++id) {
        EXPECT_STREQ(kMethodIdString[id], kExpected[id]) << "method " << id;
    }
    // The loop compares strings by index and says nothing about the enumerators. These three pin
    // constants to their numbers near the middle and at the end, where an inserted or removed
    // enumerator would show as a shift.
    EXPECT_EQ(kMethodIdSetStreamLayoutPostition, 22);
    EXPECT_EQ(kMethodIdForwardServerMessage, 65);
    EXPECT_EQ(kMethodIdSetStreamVolume, 69);
}

TEST(RPCCommonVocabulary, ParameterKeysAreSpelledAsThePeerExpects) {
    const std::pair<const char*, const char*> keys[] = {
        {kJsonKeyFlags, "FLAGS"}, {kJsonKeyFeatures, "FEATURES"}, {kJsonKeyTimestamp, "TIMESTAMP"},
        {kJsonKeyNonce, "NONCE"}, {kJsonKeyVersion, "VERSION"}, {kJsonKeyOSType, "OS_TYPE"},
        {kJsonKeyAppVersion, "APP_VERSION"}, {kJsonKeyAppName, "APP_NAME"}, {kJsonKeyAppType, "APP_TYPE"},
        {kJsonKeyVendor, "VENDOR"}, {kJsonKeyModel, "MODEL"}, {kJsonKeyWidth, "WIDTH"},
        {kJsonKeyHeight, "HEIGHT"}, {kJsonKeyOpt, "OPT"}, {kJsonKeyMAC, "MAC"}, {kJsonKeyHostname, "HOSTNAME"},
        {kJsonKeyPinCodeLen, "PIN_CODE_LEN"}, {kJsonKeyPinCodeType, "PIN_CODE_TYPE"},
        {kJsonKeyPinCode, "PIN_CODE"}, {kJsonKeyUsername, "USERNAME"}, {kJsonKeyMediaNonce, "MEDIA_NONCE"},
        {kJsonKeyHIDNonce, "HID_NONCE"}, {kJsonKeyClientId, "CLIENT_ID"}, {kJsonKeyResult, "RESULT"},
        {kJsonKeyACK, "ACK"}, {kJsonKeySYNC, "SYNC"}, {kJsonKeyName, "NAME"}, {kJsonKeyType, "TYPE"},
        {kJsonKeyAudioNonce, "AUDIO_NONCE"}, {kJsonKeyVideoNonce, "VIDEO_NONCE"},
        {kJsonKeyPosition, "POSITION"}, {kJsonKeyFramesPerChunk, "FRAMES_PER_CHUNK"},
        {kJsonKeyBitsPerChannel, "BITS_PER_CHANNEL"}, {kJsonKeyNumOfChannels, "NUM_OF_CHANNELS"},
        {kJsonKeySampleRate, "SAMPLE_RATE"}, {kJsonKeyAudioCodec, "AUDIO_CODEC"},
        {kJsonKeyVideoCodec, "VIDEO_CODEC"}, {kJsonKeyEncryptionType, "ENCRYPTION_TYPE"},
        {kJsonKeyStreamId, "STREAM_ID"}, {kJsonKeyErrorCode, "ERROR_CODE"}, {kJsonKeyReason, "REASON"},
        {kJsonKeyVolume, "VOLUME"}, {kJsonKeyFPSMaximum, "FPS_MAXIMUM"},
        {kJsonKeyNumOfProjectings, "NUM_OF_PROJECTINGS"}, {kJsonKeyY, "Y"}, {kJsonKeyX, "X"},
        {kJsonKeyForwardMessage, "FORWARD_MESSAGE"}, {kJsonKeyUVC, "UVC"}, {kJsonKeyUAC, "UAC"},
        {kJsonKeySpeaker, "SPEAKER"}, {kJsonKeyOccupy, "OCCUPY"}, {kJsonKeyChannelType, "CHANNEL_TYPE"},
        {kJsonKeyHIDChannelOn, "HID_CHANNEL_ON"},
    };
    // The count is a literal, so whoever adds or removes a pair has to change it too. It guards
    // this list against a lost entry and isn't derived from the header.
    static_assert(std::size(keys) == 53);
    for (const auto& [constant, text] : keys) {
        EXPECT_STREQ(constant, text);
    }
}

// The client hashes the exact images of these records into its log-in digest.
TEST(RPCCommonVocabulary, CapabilityRecordsHaveThePackedImageOfTheDigest) {
    // The offsets prove that there is no padding: nonce starts at 20 and timestamp follows 8 bytes
    // later at 28, which ends the record at 36. Where 64-bit integers are aligned to 8 bytes, an
    // unpacked record could not place nonce at 20, and the hashed image would differ.
    EXPECT_EQ(sizeof(ClientCapabilities), 36u);
    EXPECT_EQ(offsetof(ClientCapabilities, nonce), 20u);
    EXPECT_EQ(offsetof(ClientCapabilities, timestamp), 28u);
    EXPECT_EQ(sizeof(ServerCapabilities), 40u);
    EXPECT_EQ(sizeof(PinCodeConfig), 24u);
}

// One row of the exact-text table: name only labels a failure, write produces the text, and
// expected is the whole message, so the order of the members counts as well as their values.
struct ExactCase {
    const char* name;
    Writer write;
    const char* expected;
};

TEST(RPCCommonWriters, WriteTheExactWireText) {
    const LogInParams logIn = SampleLogIn();
    const StreamConfig screen = SampleScreenStream();
    const ClientInformations informations = SampleClientInformations();
    ClientCapabilities caps;
    Reset(&caps);
    // The value is 2 to the power of 40, written as 1099511627776, and shows that the upper half
    // of a 64-bit field survives. The flags below are the largest 32-bit value, which a signed
    // conversion would print as -1.
    caps.features = 0x10000000000ull;
    caps.flags = 4294967295u;
    caps.osType = 3;
    caps.version = 0x02090000;
    caps.nonce = 9;
    caps.timestamp = 1700000000000ull;
    StartStreamParams start{4294967295u, kStreamLayoutPositionLast};
    ClientKeepAliveParams keepAlive{1, 2};
    // The result field selects the shape of the log-in answer. Zero gives the client id and the
    // four session values; the refused record further down, with -984, gives the PIN code settings
    // instead.
    ResultOfLogin accepted;
    Reset(&accepted);
    accepted.clientId = 7;
    accepted.nonce = 11;
    accepted.timestamp = 12;
    accepted.hidNonce = 13;
    accepted.mediaNonce = 14;
    accepted.pinCodeType = 2;  // not part of the accepted shape
    ResultOfLogin refused;
    Reset(&refused);
    refused.result = -984;
    refused.clientId = 7;  // not part of the refused shape
    refused.pinCodeType = 2;
    refused.pinCodeLen = 6;
    // The refused shape reuses the keys NONCE and TIMESTAMP but fills them from the pinCode
    // fields, hence 21 and 22 in its text. In the accepted shape the same keys carry nonce and
    // timestamp, 11 and 12.
    refused.pinCodeNonce = 21;
    refused.pinCodeTimestamp = 22;
    // The two failures below take different shapes. A failed open becomes a top-level ERROR of
    // -998 without a stream id, whereas a failed start remains a RESULT that holds STREAM_ID 5
    // beside ERROR_CODE -990. These records are filled by member order, so reordering a struct
    // changes what the values mean here.
    ResultOfOpenStream openFailed{eErrorCodeInvalid, 0, 0, 0};
    ResultOfOpenStream opened{0, 5, 6, 7};
    ResultOfStartStream startFailed{eErrorCodeCancel, 5};
    ResultOfStartStream started{0, 5};
    ReqSwapStreamLayoutPosition swap{1, 2, 3, 4};
    VCDevicesParams devices{true, false, true, false};
    // Only the text and its terminator are set, and the rest of the array stays indeterminate, so
    // the writer must stop at the terminator. The text is already JSON and is expected unquoted
    // and unescaped as the value of FORWARD_MESSAGE.
    ForwardMessageParams forward;
    std::strcpy(forward.message, "{\"a\":[1,\"x\"]}");
    StreamLayoutChangedParams layout{5, 2, 960, 0, 960, 540, 2, 30};
    StreamErrorParams streamError{3, -988};
    SetStreamNameParams named{3, "SCREEN0"};

    // The lambdas capture the records above by reference, which holds because table and records
    // live in the same scope. Requests and answers take an id and print it as ID, notifications
    // take none, and answers have no METHOD. Adjacent raw literals join without a line break, so
    // each expected text is a single line.
    const ExactCase cases[] = {
        {"LogIn", [&](char* b, int s) { return ToJsonString(&logIn, 7, b, s); },
         R"({"METHOD":"LogIn","ID":7,"PARAMS":{"USERNAME":"YWxpY2U=",)"
         R"("PIN_CODE":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","NONCE":1,"TIMESTAMP":2,"HID_NONCE":3,)"
         R"("MEDIA_NONCE":4}})"},
        {"OpenStream", [&](char* b, int s) { return ToJsonString(&screen, 3, b, s); },
         R"({"METHOD":"OpenStream","ID":3,"PARAMS":{"TYPE":1,"NAME":"U0NSRUVOMA==","ENCRYPTION_TYPE":1,)"
         R"("VIDEO_CODEC":2,"WIDTH":1920,"HEIGHT":1080,"AUDIO_CODEC":1,"SAMPLE_RATE":48000,"NUM_OF_CHANNELS":1,)"
         R"("BITS_PER_CHANNEL":16,"FRAMES_PER_CHUNK":4800,"POSITION":1,"VIDEO_NONCE":18446744073709551615,)"
         R"("AUDIO_NONCE":5}})"},
        {"StartStream", [&](char* b, int s) { return ToJsonString(&start, 9, b, s); },
         R"({"METHOD":"StartStream","ID":9,"PARAMS":{"STREAM_ID":4294967295,"POSITION":14}})"},
        {"SetCapabilities", [&](char* b, int s) { return ToJsonString(&caps, b, s); },
         R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":1099511627776,"FLAGS":4294967295,"OS_TYPE":3,)"
         R"("VERSION":34144256,"NONCE":9,"TIMESTAMP":1700000000000}})"},
        {"UpdateClientInformations", [&](char* b, int s) { return ToJsonString(&informations, b, s); },
         R"({"METHOD":"UpdateClientInformations","PARAMS":{"APP_NAME":"VnVwQ2xpZW50","APP_VERSION":"1.0.0.64",)"
         R"("MODEL":"*","VENDOR":"Kestrafin","OS_TYPE":3,"VERSION":34144256,"APP_TYPE":3}})"},
        {"KeepAlive", [&](char* b, int s) { return ToJsonString(&keepAlive, b, s); },
         R"({"METHOD":"KeepAlive","PARAMS":{"SYNC":1,"ACK":2}})"},
        {"LogIn accepted", [&](char* b, int s) { return ToJsonString(&accepted, 7, b, s); },
         R"({"ID":7,"RESULT":{"RESULT":0,"CLIENT_ID":7,"NONCE":11,"TIMESTAMP":12,"HID_NONCE":13,)"
         R"("MEDIA_NONCE":14}})"},
        {"LogIn refused", [&](char* b, int s) { return ToJsonString(&refused, 7, b, s); },
         R"({"ID":7,"RESULT":{"RESULT":-984,"PIN_CODE_TYPE":2,"PIN_CODE_LEN":6,"NONCE":21,"TIMESTAMP":22}})"},
        {"OpenStream failed", [&](char* b, int s) { return ToJsonString(&openFailed, 4, b, s); },
         R"({"ID":4,"ERROR":-998})"},
        {"OpenStream opened", [&](char* b, int s) { return ToJsonString(&opened, 4, b, s); },
         R"({"ID":4,"RESULT":{"STREAM_ID":5,"VIDEO_NONCE":6,"AUDIO_NONCE":7}})"},
        {"StartStream failed", [&](char* b, int s) { return ToJsonString(&startFailed, 1, b, s); },
         R"({"ID":1,"RESULT":{"STREAM_ID":5,"ERROR_CODE":-990}})"},
        {"StartStream started", [&](char* b, int s) { return ToJsonString(&started, 1, b, s); },
         R"({"ID":1,"RESULT":{"STREAM_ID":5}})"},
        {"ReqSwapStreamLayoutPosition", [&](char* b, int s) { return ToJsonString(&swap, b, s); },
         R"({"METHOD":"ReqSwapStreamLayoutPosition","PARAMS":{"FROM_CLIENT_ID":1,"FROM_STREAM_ID":2,)"
         R"("TO_CLIENT_ID":3,"TO_STREAM_ID":4}})"},
        {"VCAvailable", [&](char* b, int s) { return ToJsonString(&devices, b, s); },
         R"({"METHOD":"VCAvailable","PARAMS":{"UVC":true,"UAC":false,"SPEAKER":true,"OCCUPY":false}})"},
        {"ForwardMessage", [&](char* b, int s) { return ToJsonString(&forward, b, s); },
         R"({"METHOD":"ForwardMessage","PARAMS":{"FORWARD_MESSAGE":{"a":[1,"x"]}}})"},
        {"StreamLayoutChanged", [&](char* b, int s) { return ToJsonString(&layout, b, s); },
         R"({"METHOD":"StreamLayoutChanged","PARAMS":{"STREAM_ID":5,"POSITION":2,"X":960,"Y":0,"WIDTH":960,)"
         R"("HEIGHT":540,"NUM_OF_PROJECTINGS":2,"FPS_MAXIMUM":30}})"},
        {"StreamError", [&](char* b, int s) { return ToJsonString(&streamError, b, s); },
         R"({"METHOD":"StreamError","PARAMS":{"STREAM_ID":3,"ERROR_CODE":-988}})"},
        {"SetStreamName", [&](char* b, int s) { return ToJsonString(&named, b, s); },
         R"({"METHOD":"SetStreamName","PARAMS":{"STREAM_ID":3,"NAME":"U0NSRUVOMA=="}})"},
        {"ByeBye", [](char* b, int s) { return NotificationIntParamToJsonString(kMethodIdByeBye, 0, b, s); },
         R"({"METHOD":"ByeBye","PARAMS":0})"},
        {"Req2StopAll", [](char* b, int s) { return NotificationToJsonString(kMethodIdReq2StopAll, b, s); },
         R"({"METHOD":"Req2StopAll"})"},
        {"Req2SetStreamLayoutPosition",
         [](char* b, int s) {
             // The position is cast from the plain number 4 and must come out as that number,
             // since the wire carries the numeric value and not a name.
             return NotificationWithContentIdAndLayoutPositionToJsonString(
                 kMethodIdReq2SetStreamLayoutPosition, 2, 3, static_cast<_StreamLayoutPosition>(4), b, s);
         },
         R"({"METHOD":"Req2SetStreamLayoutPosition","PARAMS":{"CLIENT_ID":2,"STREAM_ID":3,"POSITION":4}})"},
        {"Req2StartStream",
         [](char* b, int s) {
             return NotificationWithStreamIdAndLayoutPositionToJsonString(kMethodIdReq2StartStream, 8,
                                                                           kStreamLayoutPositionFirst, b, s);
         },
         R"({"METHOD":"Req2StartStream","PARAMS":{"STREAM_ID":8,"POSITION":1}})"},
        {"Req2MuteStream",
         [](char* b, int s) {
             // Despite its name this builder writes both CLIENT_ID and STREAM_ID, in that order.
             // The client id lies above the signed 32-bit range and would print as -294967296 if
             // it were converted to int.
             return NotificationWithContentIdToJsonString(kMethodIdReq2MuteStream, 4000000000u, 1, b, s);
         },
         R"({"METHOD":"Req2MuteStream","PARAMS":{"CLIENT_ID":4000000000,"STREAM_ID":1}})"},
        {"Req2StopStream",
         [](char* b, int s) { return NotificationWithStreamIdToJsonString(kMethodIdReq2StopStream, 6, b, s); },
         R"({"METHOD":"Req2StopStream","PARAMS":{"STREAM_ID":6}})"},
        {"client id",
         [](char* b, int s) { return NotificationWithClientIdToJsonString(kMethodIdReq2KickOutAll, 6, b, s); },
         R"({"METHOD":"Req2KickOutAll","PARAMS":{"CLIENT_ID":6}})"},
        {"bool", [](char* b, int s) { return NotificationBoolParamToJsonString(kMethodIdReqSetRemoteView, true, b, s); },
         R"({"METHOD":"ReqSetRemoteView","PARAMS":true})"},
        {"raw params",
         [](char* b, int s) {
             // Raw parameters may be any single JSON value, here an array with a nested object.
             // That is wider than the rule for OPT and for forwarded messages, where a later test
             // expects the array [1] to be refused.
             return NotificationWithJsonStringToJsonString(kMethodIdReqSetRemoteView, "[1,{\"k\":null}]", b, s);
         },
         R"({"METHOD":"ReqSetRemoteView","PARAMS":[1,{"k":null}]})"},
        {"int result", [](char* b, int s) { return IntResultToJsonString(3, eErrorCodeTimeout, b, s); },
         R"({"ID":3,"RESULT":-992})"},
        {"error with message", [](char* b, int s) { return ErrorResultToJsonString(5, -994, "busy", b, s); },
         R"({"ID":5,"ERROR":{"CODE":-994,"MESSAGE":"YnVzeQ=="}})"},
        {"error without message", [](char* b, int s) { return ErrorResultToJsonString(5, -994, "", b, s); },
         R"({"ID":5,"ERROR":-994})"},
        {"error with null message", [](char* b, int s) { return ErrorResultToJsonString(5, -994, nullptr, b, s); },
         R"({"ID":5,"ERROR":-994})"},
    };
    for (const ExactCase& c : cases) {
        const std::string text = Write(c.write);
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_TRUE(IsJsonObjectText(text)) << c.name << ": " << text;
    }
}

TEST(RPCCommonWriters, ServerCapabilitiesInsertOptOrAnEmptyObject) {
    ServerCapabilities caps{1, 2, 3, 1920, 1080, 4, 5};
    // The prefix stops right after the colon of OPT. Each case adds its expected value and then
    // two braces, one that closes PARAMS and one that closes the message.
    const std::string prefix =
        R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":1,"FLAGS":2,"VERSION":3,"WIDTH":1920,"HEIGHT":1080,)"
        R"("NONCE":4,"TIMESTAMP":5,"OPT":)";
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "{}"},
        {"", "{}"},
        {"{", "{}"},  // shorter than two characters counts as none
        {"{\"hid\":true}", "{\"hid\":true}"},
    };
    // A text of fewer than two characters is replaced by the empty object instead of being
    // refused, so a single brace still yields a valid message. Longer text must be a complete
    // object: the refusal test expects an error for the unclosed {"a":1.
    for (const auto& c : cases) {
        const char* opt = c.first;
        const std::string text = Write([&](char* b, int s) { return ToJsonString(&caps, opt, b, s); });
        EXPECT_EQ(text, prefix + c.second + "}}") << (opt ? opt : "(null)");
        EXPECT_TRUE(IsJsonObjectText(text)) << text;
    }
}

TEST(RPCCommonWriters, EscapeTextFieldsButNotBase64OrRawValues) {
    ServerInformations info;
    Reset(&info);
    std::strcpy(info.hostname, "room \"A\"");
    std::strcpy(info.mac, "a\"b\\c\n\x01");
    std::strcpy(info.model, "tab\there");
    std::strcpy(info.vendor, "K");
    const std::string text = Write([&](char* b, int s) { return ToJsonString(&info, b, s); });
    EXPECT_EQ(text,
              R"({"METHOD":"UpdateServerInformations","PARAMS":{"HOSTNAME":"cm9vbSAiQSI=",)"
              R"("MAC":"a\"b\\c\n\u0001","MODEL":"tab\there","VENDOR":"K"}})");
    ASSERT_TRUE(IsJsonObjectText(text));

    JsonMessage message;
    ASSERT_EQ(message.parse(text.c_str()), eErrorCodeSuccess);
    ServerInformations back;
    // Both records must start from the same image, because the comparison below also covers the
    // bytes behind the terminator of each text, which decoding a shorter string need not touch.
    Reset(&back);
    EXPECT_EQ(JsonTo(&message, &back), eErrorCodeSuccess);
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
}

TEST(RPCCommonWriters, ErrorMessageTravelsInBase64OnlyBelow256Characters) {
    // The two lengths sit on either side of the limit: one character below it still travels, while
    // a message of exactly kMaxErrorMessageLength characters is already too long.
    const std::string longest(kMaxErrorMessageLength - 1, 'm');
    const std::string tooLong(kMaxErrorMessageLength, 'm');

    const std::string withMessage =
        Write([&](char* b, int s) { return ErrorResultToJsonString(2, -998, longest.c_str(), b, s); });
    JsonMessage message;
    ASSERT_EQ(message.parse(withMessage.c_str()), eErrorCodeSuccess) << withMessage;
    EXPECT_EQ(message.getType(), JsonMessage::kTypeErrorResponse);
    EXPECT_EQ(message.getErrorCode(), -998);
    ASSERT_NE(message.getErrorMessage(), nullptr);
    // The parser hands the message back still in Base64, so the test decodes it here. The longest
    // accepted message is one byte shorter than this array and fits.
    unsigned char decoded[kMaxErrorMessageLength];
    const int n = Base64Decode(message.getErrorMessage(), static_cast<int>(std::strlen(message.getErrorMessage())),
                               decoded, sizeof decoded);
    // A negative result from the decoder would turn into a huge length in the string constructor.
    // Taking 0 instead gives an empty string and an ordinary mismatch.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n > 0 ? n : 0), longest);

    // A message that is too long is dropped whole, not cut, and the error shrinks to its bare
    // code, the same shape as for an empty or null message.
    EXPECT_EQ(Write([&](char* b, int s) { return ErrorResultToJsonString(2, -998, tooLong.c_str(), b, s); }),
              R"({"ID":2,"ERROR":-998})");
}

// Every writer family, including texts that grow when escaped and Base64 at the very end.
std::vector<std::pair<const char*, Writer>> FitCases() {
    // The records are static because the returned writers outlive this function. Their lambdas
    // capture nothing and refer to these objects directly; with ordinary locals captured by
    // reference they would dangle.
    static const LogInParams logIn = SampleLogIn();
    static const StreamConfig screen = SampleScreenStream();
    static const ClientInformations escaped = [] {
        ClientInformations p = SampleClientInformations();
        std::strcpy(p.appVersion, "\"\\\"\\\x1f");
        return p;
    }();
    static const ServerCapabilities caps{1, 2, 3, 4, 5, 6, 7};
    static const ForwardMessageParams forward = [] {
        ForwardMessageParams p;
        std::memset(&p, 0, sizeof p);
        std::strcpy(p.message, "{\"k\":\"v\"}");
        return p;
    }();
    // The last row ends in a padded value: abcd encodes to YWJjZA==, so the small buffers also cut
    // through the Base64 text, its padding and the closing braces.
    return {
        {"request with Base64", [](char* b, int s) { return ToJsonString(&logIn, 1, b, s); }},
        {"OpenStream", [](char* b, int s) { return ToJsonString(&screen, 1, b, s); }},
        {"escaped texts", [](char* b, int s) { return ToJsonString(&escaped, b, s); }},
        {"raw OPT", [](char* b, int s) { return ToJsonString(&caps, "{\"a\":1}", b, s); }},
        {"forward", [](char* b, int s) { return ToJsonString(&forward, b, s); }},
        {"builder", [](char* b, int s) { return NotificationWithContentIdToJsonString(kMethodIdReq2MuteStream, 1, 2, b, s); }},
        {"bare notification", [](char* b, int s) { return NotificationToJsonString(kMethodIdReq2MuteAll, b, s); }},
        {"error with Base64 last", [](char* b, int s) { return ErrorResultToJsonString(1, -998, "abcd", b, s); }},
    };
}

// A message of n characters fits a buffer of n + 1 bytes. In any smaller buffer the writer
// returns -982 and leaves the empty text, so no cut (invalid) JSON is ever sent; it never
// touches a byte past the size it was given.
TEST(RPCCommonWriters, RefuseWithOverflowAndEmptyBufferWhenTheTextDoesNotFit) {
    constexpr char kCanary = 'Z';
    for (const auto& [name, write] : FitCases()) {
        const std::string full = Write(write);
        ASSERT_FALSE(full.empty()) << name;
        ASSERT_TRUE(IsJsonObjectText(full)) << name << ": " << full;
        const int n = static_cast<int>(full.size());
        // For the bare notification {"METHOD":"Req2MuteAll"}, n is 24: sizes 1 to 24 must be
        // refused and 25 must succeed. Size 0 is left out because it counts as an invalid
        // argument, not as an overflow.
        for (int size = 1; size <= n + 1; ++size) {
            // The allocation is larger than the size passed on, so an overrun lands in canary
            // bytes that belong to the test. Even at size n + 1 there are 7 of them left, and a
            // fresh buffer for each size keeps earlier writes out of the check.
            std::vector<char> buffer(static_cast<size_t>(n) + 8, kCanary);
            const int rc = write(buffer.data(), size);
            if (size == n + 1) {
                EXPECT_EQ(rc, n) << name;
                // Built from the pointer alone, so this also depends on the terminator at index n,
                // which the returned count leaves out.
                EXPECT_EQ(std::string(buffer.data()), full) << name;
            } else {
                ASSERT_EQ(rc, eErrorCodeOverflow) << name << " in " << size << " bytes";
                // Only the first byte is specified after an overflow. The other bytes within the
                // given size may hold remains of the attempt.
                EXPECT_EQ(buffer[0], '\0') << name << " in " << size << " bytes";
            }
            for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], kCanary) << name << " wrote byte " << i << " of a " << size << "-byte buffer";
            }
        }
    }
}

TEST(RPCCommonWriters, RefuseMissingBufferOrRecord) {
    const StopStreamParams stop{1};
    char buffer[64] = "unchanged";
    EXPECT_EQ(ToJsonString(&stop, nullptr, 64), eErrorCodeInvalid);
    EXPECT_EQ(ToJsonString(&stop, buffer, 0), eErrorCodeInvalid);
    EXPECT_EQ(ToJsonString(&stop, buffer, -1), eErrorCodeInvalid);
    // Checked before the calls with a null record, since only a refusal for the buffer size is
    // required to leave the contents alone.
    EXPECT_STREQ(buffer, "unchanged");
    // The cast selects the overload; a bare nullptr would not say which record type is meant.
    EXPECT_EQ(ToJsonString(static_cast<const StopStreamParams*>(nullptr), buffer, sizeof buffer), eErrorCodeInvalid);
    EXPECT_EQ(ToJsonString(static_cast<const ResultOfLogin*>(nullptr), 1, buffer, sizeof buffer), eErrorCodeInvalid);
    EXPECT_EQ(IntResultToJsonString(1, 0, nullptr, 16), eErrorCodeInvalid);
}

// Each of these would put a text on the wire that the receiver's parser refuses.
TEST(RPCCommonWriters, RefuseValuesThatWouldMakeTheMessageInvalid) {
    LogInParams tooLongPin = SampleLogIn();
    // One more than the array holds. Encoding that many bytes would read beyond pinCode, so the
    // length has to be checked before the bytes are touched.
    tooLongPin.pinCodeLen = kPinCodeSize + 1;
    const StreamConfig screen = SampleScreenStream();
    ForwardMessageParams unterminated;
    // Fills the whole array and leaves no terminator, so the writer has to bound its search for
    // the end by the size of the field.
    std::memset(unterminated.message, '{', sizeof unterminated.message);
    const ServerCapabilities caps{};
    // The brackets are balanced, 70 opening and 70 closing, so the text is well formed and its
    // depth is the only ground for refusing it.
    const std::string deep = std::string(70, '[') + std::string(70, ']');

    // Method id 70 is the first number after the last name and -1 lies before the first, so both
    // ends of the range check are tried; either one used as an index would read outside the name
    // table.
    const std::vector<std::pair<std::string, Writer>> cases = {
        {"PIN code longer than its field", [&](char* b, int s) { return ToJsonString(&tooLongPin, 1, b, s); }},
        {"request id -1", [&](char* b, int s) { return ToJsonString(&screen, -1, b, s); }},
        {"forward without terminator", [&](char* b, int s) { return ToJsonString(&unterminated, b, s); }},
        {"method id 70", [](char* b, int s) { return NotificationToJsonString(static_cast<MethodId>(70), b, s); }},
        {"method id -1",
         [](char* b, int s) { return NotificationIntParamToJsonString(static_cast<MethodId>(-1), 1, b, s); }},
        {"null raw params",
         [](char* b, int s) { return NotificationWithJsonStringToJsonString(kMethodIdNop, nullptr, b, s); }},
        {"nesting beyond the parser's limit",
         [&](char* b, int s) { return NotificationWithJsonStringToJsonString(kMethodIdNop, deep.c_str(), b, s); }},
    };
    // Raw values that are not exactly one JSON object: a member injected after the object, cut
    // and trailing text, and values of other kinds.
    const char* const notObjects[] = {"[1]", "\"x\"", "12", "{\"a\":1", "{}, \"METHOD\":\"Lock\"", "{}}", "{} x",
                                      "{'a':1}"};
    std::vector<std::pair<std::string, Writer>> all = cases;
    for (const char* text : notObjects) {
        // The pointer is captured by value because the writers run after this loop has ended, when
        // its variable is gone. The literals it points to last for the whole program.
        all.emplace_back(std::string("forward ") + text, [text](char* b, int s) {
            ForwardMessageParams p;
            std::memset(&p, 0, sizeof p);
            std::strcpy(p.message, text);
            return ToJsonString(&p, b, s);
        });
        all.emplace_back(std::string("OPT ") + text,
                         [&caps, text](char* b, int s) { return ToJsonString(&caps, text, b, s); });
    }
    // Tested apart from the list above because raw parameters need not be an object. Here the text
    // is refused for holding two values where one is allowed.
    all.emplace_back("raw params not JSON", [](char* b, int s) {
        return NotificationWithJsonStringToJsonString(kMethodIdNop, "1 2", b, s);
    });
    for (const auto& [name, write] : all) {
        char buffer[2048];
        // The fill makes the check of the first byte meaningful: a zero there can only come from
        // the writer. With a usable buffer a refused value must leave the empty text, unlike a
        // refused size, which leaves the buffer as it was.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(write(buffer, sizeof buffer), eErrorCodeInvalid) << name;
        EXPECT_EQ(buffer[0], '\0') << name;
    }
}

// The client writes on its event thread while the command channel reads on its receiving
// thread: the codec must keep no state of its own.
TEST(RPCCommonWriters, WritersAndReadersRunConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // The reference text is produced before any thread starts, so it can't be affected by the
    // concurrent calls it is compared with.
    const std::string expected = Write([](char* b, int s) {
        const StreamConfig screen = SampleScreenStream();
        return ToJsonString(&screen, 1, b, s);
    });
    // Each thread counts in its own element, so no lock is needed. The element type must stay an
    // ordinary object such as int: vector<bool> packs its elements into shared words, and
    // neighbouring writes would race.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t while the threads
        // run. The rest is shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            const StreamConfig screen = SampleScreenStream();
            for (int i = 0; i < kRounds; ++i) {
                char buffer[kMessageBufferSize];
                JsonMessage message;
                StreamConfig back;
                Reset(&back);
                // The order of the conditions matters: the text is compared and parsed only after
                // a successful write, and the record is read only from a message that parsed. Each
                // round uses its own buffer, message and record, so a mismatch points to state
                // shared inside the codec.
                if (ToJsonString(&screen, 1, buffer, sizeof buffer) < 0 || expected != buffer ||
                    message.parse(buffer) != eErrorCodeSuccess || JsonTo(&message, &back) != eErrorCodeSuccess ||
                    std::memcmp(&back, &screen, sizeof back) != 0) {
                    ++mismatches[t];
                }
            }
        });
    }
    // Joining must come before the counts are read; it makes the increments of the threads visible
    // here and keeps the captured locals alive for as long as they are used.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Comparing the whole vector shows in a failure which thread saw mismatches and how many of
    // its rounds were affected.
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace TSL

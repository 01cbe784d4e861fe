// The JSON method codec of the command channel: method names, parameter keys, records and their readers and writers.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace TSL {

class JsonMessage;

// ---------------------------------------------------------------------------------------------
// Vocabulary

// Every method of the command channel, in wire order; the spellings are the peer's and are
// kept exactly, "SetStreamLayoutPostition" included.
#define TSL_METHOD_NAMES(X)                                                                     \
    X(Nop) X(SetCapabilities) X(UpdateClientInformations) X(UpdateServerInformations)           \
    X(SetPinCodeConfig) X(LogIn) X(LogOut) X(ByeBye) X(KeepAlive) X(OpenStream)                 \
    X(SetStreamName) X(StreamReady) X(StreamError) X(CloseStream) X(StartStream) X(StopStream)  \
    X(PauseStream) X(ResumeStream) X(MuteStream) X(UnmuteStream) X(FullScreen) X(AutoLayout)    \
    X(SetStreamLayoutPostition) X(StreamLayoutChanged) X(Lock) X(Unlock)                        \
    X(SetRemoteViewEnable) X(KickOut) X(ReqMuteStream) X(ReqUnmuteStream) X(ReqStartStream)     \
    X(ReqStopStream) X(ReqPauseStream) X(ReqResumeStream) X(ReqKeyFrame)                        \
    X(ReqSetStreamLayoutPosition) X(ForwardMessage) X(NotifyRemoteViewCount)                    \
    X(RefreshModeratorInformations) X(NotifyModeratorInformations) X(NotifyClientLogIn)         \
    X(NotifyClientLogOut) X(NotifyStreamOpened) X(NotifyStreamClosed) X(NotifyStreamStarted)    \
    X(NotifyStreamStopped) X(NotifyStreamPaused) X(NotifyStreamResumed) X(NotifyStreamMuted)    \
    X(NotifyStreamUnmuted) X(NotifyStreamLayoutChanged) X(ReqSetRemoteView)                     \
    X(ReqSwapStreamLayoutPosition) X(Req2KickOut) X(Req2StartStream) X(Req2StopStream)          \
    X(Req2PauseStream) X(Req2ResumeStream) X(Req2MuteStream) X(Req2UnmuteStream)                \
    X(Req2SetStreamLayoutPosition) X(Req2KickOutAll) X(Req2StopAll) X(Req2MuteAll)              \
    X(Req2UnmuteAll) X(ForwardServerMessage) X(VCAvailable) X(VCUnavailable)                    \
    X(NotifyChannelReset) X(SetStreamVolume)

// The method number is the name's index in kMethodIdString.
enum MethodId : int32_t {
#define TSL_METHOD_ID(name) kMethodId##name,
    TSL_METHOD_NAMES(TSL_METHOD_ID)
#undef TSL_METHOD_ID
    kMethodIdCount
};
static_assert(kMethodIdCount == 70);

inline constexpr const char* kMethodIdString[kMethodIdCount] = {
#define TSL_METHOD_STRING(name) #name,
    TSL_METHOD_NAMES(TSL_METHOD_STRING)
#undef TSL_METHOD_STRING
};

// Parameter keys, as the peer spells them.
inline constexpr const char* kJsonKeyFlags = "FLAGS";
inline constexpr const char* kJsonKeyFeatures = "FEATURES";
inline constexpr const char* kJsonKeyTimestamp = "TIMESTAMP";
inline constexpr const char* kJsonKeyNonce = "NONCE";
inline constexpr const char* kJsonKeyVersion = "VERSION";
inline constexpr const char* kJsonKeyOSType = "OS_TYPE";
inline constexpr const char* kJsonKeyAppVersion = "APP_VERSION";
inline constexpr const char* kJsonKeyAppName = "APP_NAME";
inline constexpr const char* kJsonKeyAppType = "APP_TYPE";
inline constexpr const char* kJsonKeyVendor = "VENDOR";
inline constexpr const char* kJsonKeyModel = "MODEL";
inline constexpr const char* kJsonKeyWidth = "WIDTH";
inline constexpr const char* kJsonKeyHeight = "HEIGHT";
inline constexpr const char* kJsonKeyOpt = "OPT";
inline constexpr const char* kJsonKeyMAC = "MAC";
inline constexpr const char* kJsonKeyHostname = "HOSTNAME";
inline constexpr const char* kJsonKeyPinCodeLen = "PIN_CODE_LEN";
inline constexpr const char* kJsonKeyPinCodeType = "PIN_CODE_TYPE";
inline constexpr const char* kJsonKeyPinCode = "PIN_CODE";
inline constexpr const char* kJsonKeyUsername = "USERNAME";
inline constexpr const char* kJsonKeyMediaNonce = "MEDIA_NONCE";
inline constexpr const char* kJsonKeyHIDNonce = "HID_NONCE";
inline constexpr const char* kJsonKeyClientId = "CLIENT_ID";
inline constexpr const char* kJsonKeyResult = "RESULT";
inline constexpr const char* kJsonKeyACK = "ACK";
inline constexpr const char* kJsonKeySYNC = "SYNC";
inline constexpr const char* kJsonKeyName = "NAME";
inline constexpr const char* kJsonKeyType = "TYPE";
inline constexpr const char* kJsonKeyAudioNonce = "AUDIO_NONCE";
inline constexpr const char* kJsonKeyVideoNonce = "VIDEO_NONCE";
inline constexpr const char* kJsonKeyPosition = "POSITION";
inline constexpr const char* kJsonKeyFramesPerChunk = "FRAMES_PER_CHUNK";
inline constexpr const char* kJsonKeyBitsPerChannel = "BITS_PER_CHANNEL";
inline constexpr const char* kJsonKeyNumOfChannels = "NUM_OF_CHANNELS";
inline constexpr const char* kJsonKeySampleRate = "SAMPLE_RATE";
inline constexpr const char* kJsonKeyAudioCodec = "AUDIO_CODEC";
inline constexpr const char* kJsonKeyVideoCodec = "VIDEO_CODEC";
inline constexpr const char* kJsonKeyEncryptionType = "ENCRYPTION_TYPE";
inline constexpr const char* kJsonKeyStreamId = "STREAM_ID";
inline constexpr const char* kJsonKeyErrorCode = "ERROR_CODE";
inline constexpr const char* kJsonKeyReason = "REASON";
inline constexpr const char* kJsonKeyVolume = "VOLUME";
inline constexpr const char* kJsonKeyFPSMaximum = "FPS_MAXIMUM";
inline constexpr const char* kJsonKeyNumOfProjectings = "NUM_OF_PROJECTINGS";
inline constexpr const char* kJsonKeyY = "Y";
inline constexpr const char* kJsonKeyX = "X";
inline constexpr const char* kJsonKeyForwardMessage = "FORWARD_MESSAGE";
inline constexpr const char* kJsonKeyUVC = "UVC";
inline constexpr const char* kJsonKeyUAC = "UAC";
inline constexpr const char* kJsonKeySpeaker = "SPEAKER";
inline constexpr const char* kJsonKeyOccupy = "OCCUPY";
inline constexpr const char* kJsonKeyChannelType = "CHANNEL_TYPE";
inline constexpr const char* kJsonKeyHIDChannelOn = "HID_CHANNEL_ON";  // carried by no record

// Values of the stream records' int32 fields.
enum _StreamType : int32_t {
    kStreamTypeNone = 0,
    kStreamTypeScreenOutput = 1,
    kStreamTypeRemoteViewInput = 2,
    kStreamTypeVideoConferenceInput = 3,
    kStreamTypeSpeakerOutput = 4,
};
enum _VideoCodec : int32_t {
    kVideoCodecNone = 0,
    kVideoCodecH264 = 2,
};
enum _AudioCodec : int32_t {
    kAudioCodecNone = 0,
    kAudioCodecPCM16 = 1,  // 16-bit PCM
};
// 0 is "no position"; the receiver lays streams out at 1 to 14.
enum _StreamLayoutPosition : int32_t {
    kStreamLayoutPositionNone = 0,
    kStreamLayoutPositionFirst = 1,
    kStreamLayoutPositionLast = 14,
};

// Widths of the records' character arrays, terminator included.
inline constexpr int kNameFieldSize = 256;        // names, model, vendor, host name
inline constexpr int kAppVersionFieldSize = 64;
inline constexpr int kMacFieldSize = 24;
inline constexpr int kPinCodeSize = 32;           // the PIN-code digest
inline constexpr int kInformationsReservedSize = 66;
inline constexpr int kForwardMessageSize = 1024;  // a JSON object text with its terminator
// The command channel formats every message into a buffer of this size, "ForwardMessage"
// into one of kForwardMessageBufferSize.
inline constexpr int kMessageBufferSize = 1024;
inline constexpr int kForwardMessageBufferSize = 2048;
// ErrorResultToJsonString carries a message only when it is shorter than this.
inline constexpr int kMaxErrorMessageLength = 256;

// ---------------------------------------------------------------------------------------------
// Records. Plain fixed-size records without owned memory: Reset zero-fills them; numbers are
// host order, texts are zero-terminated within their arrays.

// "SetCapabilities" sent by the client. Packed to 4 so that its image is the 36 bytes
// (no padding) that the log-in digest covers.
#pragma pack(push, 4)
struct ClientCapabilities {
    uint64_t features;
    uint32_t flags;
    int32_t osType;  // 0 to 7
    uint32_t version;
    uint64_t nonce;
    uint64_t timestamp;
};
#pragma pack(pop)
static_assert(sizeof(ClientCapabilities) == 36);

// "SetCapabilities" sent by the receiver; its optional "OPT" object travels beside the record.
struct ServerCapabilities {
    uint64_t features;
    uint32_t flags;
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint64_t nonce;
    uint64_t timestamp;
};
static_assert(sizeof(ServerCapabilities) == 40);

// "UpdateClientInformations". appName travels in Base64, the other texts as JSON strings.
struct ClientInformations {
    char appName[kNameFieldSize];
    char appVersion[kAppVersionFieldSize];
    char model[kNameFieldSize];
    char vendor[kNameFieldSize];
    int32_t osType;   // 0 to 7
    uint32_t version;
    int32_t appType;  // 0 to 8
    char reserved[kInformationsReservedSize];
};

// "UpdateServerInformations". hostname travels in Base64.
struct ServerInformations {
    char hostname[kNameFieldSize];
    char mac[kMacFieldSize];
    char model[kNameFieldSize];
    char vendor[kNameFieldSize];
    char reserved[kInformationsReservedSize];
};

// "SetPinCodeConfig" sent by the receiver.
struct PinCodeConfig {
    int32_t pinCodeType;  // 1 to 4
    int32_t pinCodeLen;
    uint64_t nonce;
    uint64_t timestamp;
};
static_assert(sizeof(PinCodeConfig) == 24);

// "LogIn" request. pinCode holds pinCodeLen valid bytes (the digest); the reader stores the
// Base64 decoder's result in pinCodeLen (byte count, or its negative code).
struct LogInParams {
    char username[kNameFieldSize];
    unsigned char pinCode[kPinCodeSize];
    int32_t pinCodeLen;
    uint64_t nonce;
    uint64_t timestamp;
    uint64_t hidNonce;
    uint64_t mediaNonce;
};

// Response to "LogIn". result >= 0: accepted, with the client id and the receiver's nonces;
// result < 0: refused, with the receiver's PIN-code configuration.
struct ResultOfLogin {
    int32_t result;
    uint32_t clientId;
    uint64_t nonce;
    uint64_t timestamp;
    uint64_t hidNonce;
    int32_t pinCodeType;
    int32_t pinCodeLen;
    uint64_t pinCodeNonce;
    uint64_t pinCodeTimestamp;
    uint64_t mediaNonce;
};

struct LogOutParams {
    uint64_t timestamp;
};

struct ClientKeepAliveParams {
    uint64_t sync;
    uint64_t ack;
};

struct ServerKeepAliveParams {
    uint64_t sync;
    uint64_t ack;
};

// "OpenStream" request: the whole configuration of one stream.
struct StreamConfig {
    int32_t type;  // a _StreamType
    char name[kNameFieldSize];
    int32_t encryptionType;  // data-packet cipher, 0 to 2
    int32_t videoCodec;      // a _VideoCodec
    int32_t width;
    int32_t height;
    int32_t audioCodec;  // an _AudioCodec
    int32_t sampleRate;
    int32_t numOfChannels;
    int32_t bitsPerChannel;
    int32_t framesPerChunk;
    int32_t position;  // a _StreamLayoutPosition
    uint64_t videoNonce;
    uint64_t audioNonce;
};

// Response to "OpenStream": the receiver's stream number and channel nonces, or in result
// the (negative) code of an error response.
struct ResultOfOpenStream {
    int32_t result;
    uint32_t streamId;
    uint64_t videoNonce;
    uint64_t audioNonce;
};

struct SetStreamNameParams {
    uint32_t streamId;
    char name[kNameFieldSize];
};

struct StreamReadyParams {
    uint32_t streamId;
    uint32_t reserved;
};

struct StreamErrorParams {
    uint32_t streamId;
    int32_t errorCode;
};

struct CloseStreamParams {
    uint32_t streamId;
    int32_t reason;
};

struct StartStreamParams {
    uint32_t streamId;
    int32_t position;
};

struct StopStreamParams {
    uint32_t streamId;
};

struct PauseStreamParams {
    uint32_t streamId;
};

struct ResumeStreamParams {
    uint32_t streamId;
    int32_t position;  // the reader gives 1 when "POSITION" is missing or out of range
};

struct MuteStreamParams {
    uint32_t streamId;
};

struct UnmuteStreamParams {
    uint32_t streamId;
};

struct SetStreamVolumeParams {
    uint32_t streamId;
    uint32_t volume;
};

// Responses to "StartStream", "ResumeStream" and "UnmuteStream": result 0, or a negative code.
struct ResultOfStartStream {
    int32_t result;
    uint32_t streamId;
};

struct ResultOfResumeStream {
    int32_t result;
    uint32_t streamId;
};

struct ResultOfUnmuteStream {
    int32_t result;
    uint32_t streamId;
};

struct FullScreenParams {
    uint32_t streamId;
};

struct AutoLayoutParams {
    uint32_t streamId;
};

struct SetStreamLayoutPostitionParams {
    uint32_t streamId;
    int32_t position;
};

// "StreamLayoutChanged": where the receiver has placed a stream on its screen.
struct StreamLayoutChangedParams {
    uint32_t streamId;
    int32_t position;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t numOfProjectings;
    int32_t fpsMaximum;
};

// Keys "FROM_CLIENT_ID", "FROM_STREAM_ID", "TO_CLIENT_ID", "TO_STREAM_ID".
struct ReqSwapStreamLayoutPosition {
    uint32_t fromClientId;
    uint32_t fromStreamId;
    uint32_t toClientId;
    uint32_t toStreamId;
};

struct Req2KickOutParams {
    uint32_t clientId;
    int32_t reason;
};

// "VCAvailable": the receiver's conference devices.
struct VCDevicesParams {
    bool uvc;
    bool uac;
    bool speaker;
    bool occupy;
};

struct ChannelResetParams {
    uint32_t streamId;
    int32_t reason;
    int32_t channelType;
};

// "ForwardMessage" (and, when read, "ForwardServerMessage"): an application-defined JSON
// object text, carried as the raw value of "FORWARD_MESSAGE".
struct ForwardMessageParams {
    char message[kForwardMessageSize];
};

struct ForwardServerMessageParams {
    char message[kForwardMessageSize];
};

// The receiver's requests to act on one of the client's streams.
struct ReqStartStream {
    uint32_t streamId;
    int32_t position;
};

struct ReqStopStream {
    uint32_t streamId;
};

struct ReqPauseStream {
    uint32_t streamId;
};

struct ReqResumeStream {
    uint32_t streamId;
};

struct ReqKeyFrame {
    uint32_t streamId;
};

struct ReqMuteStreamParams {
    uint32_t streamId;
};

struct ReqUnmuteStreamParams {
    uint32_t streamId;
};

struct ReqSetStreamLayoutPositionParams {
    uint32_t streamId;
    int32_t position;
};

// The client asks the receiver for a key frame of a stream it receives; the same message as
// ReqKeyFrame.
struct ReqKeyFrameParams {
    uint32_t streamId;
};

// One stream of one client, ordered by client, then stream (both unsigned).
struct ContentID {
    uint32_t clientId = 0;
    uint32_t streamId = 0;

    friend auto operator<=>(const ContentID&, const ContentID&) = default;
};

// One stream's informations as the receiver reports them (short keys "cid", "sid", "name",
// "st", "as", "ps", "at", "ot", "av", "ts"). Owns its texts; copied by value.
struct StreamInformations {
    uint32_t clientId = 0;
    uint32_t streamId = 0;
    std::string name;
    int32_t st = 0;
    int32_t as = 0;
    int32_t ps = 0;
    int32_t at = 0;
    int32_t ot = 0;
    std::string av;
    uint64_t ts = 0;
};

// "NotifyModeratorInformations": the summary object "rv" and every stream, one per ContentID.
struct ModeratorInformations {
    int32_t rvSt = 0;
    int32_t rvCt = 0;
    std::map<ContentID, StreamInformations> streams;
};

// ---------------------------------------------------------------------------------------------
// Functions. All are reentrant: no state beyond the caller's records and buffers, so any
// thread may call them (the client's event thread writes, the command channel's receiving
// thread reads).
//
// Writers, ToJsonString(record, [id,] buffer, size), write one compact message and its
// terminator into the caller's buffer and return the text's length (at most size - 1). They
// never send a broken text: -998 for a null record or buffer, a size below 1, a method id
// outside 0 to 69, a request id of -1, a PIN code longer than its field or a raw JSON value
// that is not one well-formed JSON object (or value, for the bare-JSON builder); -982 when the
// text does not fit. On either failure the buffer holds the empty text and the failure has
// been logged here, so callers need only stop.
//
// Readers, JsonTo(message, record), fill the record from a parsed message: 0, or -998 when a
// required key is missing, of another JSON type or out of range. They still read every other
// key; a field whose key failed keeps its content unless its record presets it. They log
// nothing: the command channel reports.

void Reset(ClientCapabilities* p);
void Reset(ServerCapabilities* p);
void Reset(ClientInformations* p);
void Reset(ServerInformations* p);
void Reset(PinCodeConfig* p);
void Reset(LogInParams* p);
void Reset(ResultOfLogin* p);
void Reset(LogOutParams* p);
void Reset(ClientKeepAliveParams* p);
void Reset(ServerKeepAliveParams* p);
void Reset(StreamConfig* p);
void Reset(ResultOfOpenStream* p);
void Reset(SetStreamNameParams* p);
void Reset(StreamReadyParams* p);
void Reset(StreamErrorParams* p);
void Reset(CloseStreamParams* p);
void Reset(StartStreamParams* p);
void Reset(StopStreamParams* p);
void Reset(PauseStreamParams* p);
void Reset(ResumeStreamParams* p);
void Reset(MuteStreamParams* p);
void Reset(UnmuteStreamParams* p);
void Reset(ResultOfStartStream* p);
void Reset(ResultOfResumeStream* p);
void Reset(ResultOfUnmuteStream* p);
void Reset(FullScreenParams* p);
void Reset(AutoLayoutParams* p);
void Reset(SetStreamLayoutPostitionParams* p);
void Reset(StreamLayoutChangedParams* p);
void Reset(ReqStartStream* p);
void Reset(ReqStopStream* p);
void Reset(ReqPauseStream* p);
void Reset(ReqResumeStream* p);
void Reset(ReqKeyFrame* p);
void Reset(ReqMuteStreamParams* p);
void Reset(ReqUnmuteStreamParams* p);
void Reset(ReqSetStreamLayoutPositionParams* p);
void Reset(ReqKeyFrameParams* p);

// Capabilities, informations, log-in and keep-alive.
int ToJsonString(const ClientCapabilities* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ClientCapabilities* p);
// opt is inserted as the raw "OPT" object; null or shorter than 2 characters writes "{}".
int ToJsonString(const ServerCapabilities* p, const char* opt, char* buffer, int size);
// With a buffer and optSize > 0, "OPT" is copied there as compact JSON text; the buffer gets
// the empty text when "OPT" is missing, not an object or does not fit. "OPT" never changes
// the result.
int JsonTo(JsonMessage* message, ServerCapabilities* p, char* opt, int optSize);
int ToJsonString(const ClientInformations* p, char* buffer, int size);
// Clears each text and presets osType 0, version 0, appType 2 before reading its key; an
// empty or too long text fails like a missing key.
int JsonTo(JsonMessage* message, ClientInformations* p);
int ToJsonString(const ServerInformations* p, char* buffer, int size);
// Clears each field before reading its key; an empty or too long text fails.
int JsonTo(JsonMessage* message, ServerInformations* p);
int ToJsonString(const PinCodeConfig* p, char* buffer, int size);
int JsonTo(JsonMessage* message, PinCodeConfig* p);
int ToJsonString(const LogInParams* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, LogInParams* p);
int ToJsonString(const ResultOfLogin* p, int id, char* buffer, int size);
// Reads the "RESULT" object; never leaves result >= 0 when it fails (result -998 then, or the
// receiver's own negative refusal code).
int JsonTo(JsonMessage* message, ResultOfLogin* p);
int ToJsonString(const LogOutParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, LogOutParams* p);
int ToJsonString(const ClientKeepAliveParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ClientKeepAliveParams* p);
int ToJsonString(const ServerKeepAliveParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ServerKeepAliveParams* p);

// Streams. The four response readers turn an error response into result (its code, or -999
// when the code is not negative) and return 0; a response that fails to read returns -998
// with result -998 unless it carried a negative code of its own.
int ToJsonString(const StreamConfig* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, StreamConfig* p);
// A negative result is written as the error response {"ID":id,"ERROR":result}.
int ToJsonString(const ResultOfOpenStream* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, ResultOfOpenStream* p);
int ToJsonString(const SetStreamNameParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, SetStreamNameParams* p);
int ToJsonString(const StreamReadyParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, StreamReadyParams* p);
int ToJsonString(const StreamErrorParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, StreamErrorParams* p);
int ToJsonString(const CloseStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, CloseStreamParams* p);
int ToJsonString(const StartStreamParams* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, StartStreamParams* p);
int ToJsonString(const StopStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, StopStreamParams* p);
int ToJsonString(const PauseStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, PauseStreamParams* p);
int ToJsonString(const ResumeStreamParams* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, ResumeStreamParams* p);
int ToJsonString(const MuteStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, MuteStreamParams* p);
int ToJsonString(const UnmuteStreamParams* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, UnmuteStreamParams* p);
int ToJsonString(const SetStreamVolumeParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, SetStreamVolumeParams* p);
// A negative result is written as "ERROR_CODE" after "STREAM_ID".
int ToJsonString(const ResultOfStartStream* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, ResultOfStartStream* p);
int ToJsonString(const ResultOfResumeStream* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, ResultOfResumeStream* p);
int ToJsonString(const ResultOfUnmuteStream* p, int id, char* buffer, int size);
int JsonTo(JsonMessage* message, ResultOfUnmuteStream* p);

// Layout, control, conference and forwarding.
int ToJsonString(const FullScreenParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, FullScreenParams* p);
int ToJsonString(const AutoLayoutParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, AutoLayoutParams* p);
int ToJsonString(const SetStreamLayoutPostitionParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, SetStreamLayoutPostitionParams* p);
int ToJsonString(const StreamLayoutChangedParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, StreamLayoutChangedParams* p);
int ToJsonString(const ReqSwapStreamLayoutPosition* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqSwapStreamLayoutPosition* p);
int ToJsonString(const Req2KickOutParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, Req2KickOutParams* p);
int ToJsonString(const VCDevicesParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, VCDevicesParams* p);
int ToJsonString(const ChannelResetParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ChannelResetParams* p);
// The message must be one JSON object text.
int ToJsonString(const ForwardMessageParams* p, char* buffer, int size);
int ToJsonString(const ForwardServerMessageParams* p, char* buffer, int size);
// Reads "ForwardMessage" and "ForwardServerMessage": "FORWARD_MESSAGE" must be an object whose
// compact text has 1 to 1,023 characters; it is stored with its terminator. Otherwise -998
// and message untouched.
int JsonTo(JsonMessage* message, ForwardMessageParams* p);

// The receiver's stream requests.
int ToJsonString(const ReqStartStream* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqStartStream* p);
int ToJsonString(const ReqStopStream* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqStopStream* p);
int ToJsonString(const ReqPauseStream* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqPauseStream* p);
int ToJsonString(const ReqResumeStream* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqResumeStream* p);
int ToJsonString(const ReqKeyFrame* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqKeyFrame* p);
int ToJsonString(const ReqMuteStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqMuteStreamParams* p);
int ToJsonString(const ReqUnmuteStreamParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqUnmuteStreamParams* p);
int ToJsonString(const ReqSetStreamLayoutPositionParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqSetStreamLayoutPositionParams* p);
int ToJsonString(const ReqKeyFrameParams* p, char* buffer, int size);
int JsonTo(JsonMessage* message, ReqKeyFrameParams* p);

// Response writers: {"ID":id,"RESULT":value}; {"ID":id,"ERROR":{"CODE":code,"MESSAGE":base64}}
// when the message is given, not empty and shorter than 256 characters, else {"ID":id,"ERROR":code}.
int IntResultToJsonString(int id, int value, char* buffer, int size);
int ErrorResultToJsonString(int id, int code, const char* message, char* buffer, int size);

// Notification builders for the methods whose parameters are one value or a few ids.
int NotificationToJsonString(MethodId method, char* buffer, int size);
int NotificationIntParamToJsonString(MethodId method, int value, char* buffer, int size);
int NotificationBoolParamToJsonString(MethodId method, bool value, char* buffer, int size);
// json must be one well-formed JSON value; it is inserted unchanged as "PARAMS".
int NotificationWithJsonStringToJsonString(MethodId method, const char* json, char* buffer, int size);
int NotificationWithClientIdToJsonString(MethodId method, uint32_t clientId, char* buffer, int size);
int NotificationWithStreamIdToJsonString(MethodId method, uint32_t streamId, char* buffer, int size);
int NotificationWithContentIdToJsonString(MethodId method, uint32_t clientId, uint32_t streamId,
                                          char* buffer, int size);
int NotificationWithContentIdAndLayoutPositionToJsonString(MethodId method, uint32_t clientId,
                                                           uint32_t streamId,
                                                           _StreamLayoutPosition position,
                                                           char* buffer, int size);
int NotificationWithStreamIdAndLayoutPositionToJsonString(MethodId method, uint32_t streamId,
                                                          _StreamLayoutPosition position,
                                                          char* buffer, int size);

// Id readers of "PARAMS": 0 when every key passed, else -998; an output whose key failed is
// left as it was. POSITION must be 0 to 14.
int GetStreamId(JsonMessage* message, uint32_t* streamId);
int GetStreamIdAndLayoutPosition(JsonMessage* message, uint32_t* streamId,
                                 _StreamLayoutPosition* position);
int GetClientId(JsonMessage* message, uint32_t* clientId);
int GetContentId(JsonMessage* message, uint32_t* clientId, uint32_t* streamId);
int GetContentIdAndLayoutPosition(JsonMessage* message, uint32_t* clientId, uint32_t* streamId,
                                  _StreamLayoutPosition* position);

// Informations readers: take what "PARAMS" holds and never fail (0; -998 only for a null
// argument). "cid" and "sid" accept any integer from -2^31 to 2^32 - 1 and keep its 32-bit
// pattern. GetStreamInformations reads the object "stream" into the record; a key that is
// missing or of another type leaves its field. GetModeratorInformations adds every object of
// the array "streams" (the first one wins for a repeated ContentID) and reads "rv".
int GetStreamInformations(JsonMessage* message, StreamInformations* info);
int GetModeratorInformations(JsonMessage* message, ModeratorInformations* info);

}  // namespace TSL

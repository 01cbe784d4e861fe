// Tests of the record readers: write-read round trips, failing keys, presets, raw objects, responses and id readers.
#include "RPCCommon.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "JsonMessage.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

// Bytes a reader must not touch show up as this pattern.
constexpr unsigned char kUntouched = 0xA5;

// Sets the raw bytes, padding included, so R has to be a plain record without members that own
// memory. A 32-bit field then reads 0xA5A5A5A5, which is negative when signed.
template <class R>
R Untouched() {
    R r;
    std::memset(&r, kUntouched, sizeof r);
    return r;
}

// Clears the tails of character arrays and the padding too. The byte comparisons below depend on
// that, since a copied text fills its array only up to the terminator.
template <class R>
R Cleared() {
    R r;
    std::memset(&r, 0, sizeof r);
    return r;
}

std::unique_ptr<JsonMessage> Parsed(const std::string& text) {
    auto message = std::make_unique<JsonMessage>();
    EXPECT_EQ(message->parse(text.c_str()), eErrorCodeSuccess) << text;
    return message;
}

// The text with key of the envelope member object ("PARAMS" or "RESULT") replaced by the
// JSON value raw, or removed when raw is null.
std::string WithMember(const std::string& text, const char* object, const char* key, const char* raw) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_TRUE(doc.IsObject() && doc.HasMember(object)) << text;
    rapidjson::Value& target = doc[object];
    // Does nothing when the key is absent, so the helper can also add a key the text never had.
    target.RemoveMember(key);
    if (raw != nullptr) {
        rapidjson::Document value;
        value.Parse(raw);
        EXPECT_FALSE(value.HasParseError()) << raw;
        // Key and value are copied into the allocator of doc. The parsed value ends with this
        // block, and doc must not point into its memory when it is written out.
        target.AddMember(rapidjson::Value(key, doc.GetAllocator()), rapidjson::Value(value, doc.GetAllocator()),
                         doc.GetAllocator());
    }
    // The whole message is written anew: blanks vanish, the changed key moves to the end, and a
    // number such as 1e3 comes out as 1000.0. Tests that depend on the exact text must not go
    // through here.
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    return out.GetString();
}

// Takes the writer's return value as the length of the text. On 0 or a negative code the test is
// marked failed and an empty string goes back, which the caller's parse then rejects.
template <class R, class Write>
std::string Written(const R& record, Write write) {
    char buffer[4096];
    const int n = write(&record, buffer, static_cast<int>(sizeof buffer));
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Writes the record, parses the text as a peer would, reads it back: the same bytes.
template <class R, class Write>
void ExpectRoundTrip(const char* name, const R& in, Write write) {
    const std::string text = Written(in, write);
    JsonMessage message;
    ASSERT_EQ(message.parse(text.c_str()), eErrorCodeSuccess) << name << ": " << text;
    // Fields that the reader does not fill stay zero and have to be zero in the input as well.
    // That is why an input record leaves out the fields that its shape of the message does not
    // carry.
    R out = Cleared<R>();
    EXPECT_EQ(JsonTo(&message, &out), eErrorCodeSuccess) << name << ": " << text;
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0) << name << ": " << text;
}

// A record given by its fields; whole records compare bytewise only without padding.
template <class R>
R Filled(const R& r) {
    // Stops the build for a record with padding. A float or double member would stop it as well,
    // because equal values of those can have different bytes.
    static_assert(std::has_unique_object_representations_v<R>, "padding would make the comparison flaky");
    return r;
}

// Generic, so that the record type picks the ToJsonString overload. The parameter order is the one
// in which Written calls it.
auto Notification = [](const auto* p, char* b, int s) { return ToJsonString(p, b, s); };
// Responses go through this one too. The 11 is the message id; it belongs to the envelope and the
// record readers do not hand it back.
auto Request = [](const auto* p, char* b, int s) { return ToJsonString(p, 11, b, s); };

TEST(RPCCommonRoundTrip, CapabilityLogInAndKeepAliveRecords) {
    ClientCapabilities clientCaps = Cleared<ClientCapabilities>();
    // UINT64_MAX and the odd 0x0123456789abcdef have no exact double, so equal bytes show that the
    // numbers travelled as integers all the way.
    clientCaps = {UINT64_MAX, UINT32_MAX, 7, 0x02090000, 0x0123456789abcdefull, 1700000000123ull};
    ExpectRoundTrip("ClientCapabilities", clientCaps, Notification);

    PinCodeConfig pin = Cleared<PinCodeConfig>();
    // Type 4 is the largest that is accepted. The length is held only to the int32 range, so even
    // INT32_MIN comes back.
    pin = {4, INT32_MIN, UINT64_MAX, 1};
    ExpectRoundTrip("PinCodeConfig", pin, Notification);

    ClientInformations client = Cleared<ClientInformations>();
    // A quote, a two-byte UTF-8 character and, in the model below, a backslash: a writer that
    // copied the text without escaping it would produce broken JSON.
    std::strcpy(client.appName, "Vup \"Client\" \xc3\xa9");
    // The longest text that fits: all bytes but the last, which stays zero from Cleared and ends
    // the string.
    std::memset(client.appVersion, 'v', sizeof client.appVersion - 1);
    std::strcpy(client.model, "model \\ 1");
    std::memset(client.vendor, 'k', sizeof client.vendor - 1);
    client.osType = 0;
    client.version = UINT32_MAX;
    // The top of the accepted range; the preset test below shows 9 being refused.
    client.appType = 8;
    ExpectRoundTrip("ClientInformations", client, Notification);

    ServerInformations server = Cleared<ServerInformations>();
    std::memset(server.hostname, 'h', sizeof server.hostname - 1);  // 255 bytes, 340 in Base64
    std::strcpy(server.mac, "00:11:22:33:44:55");
    std::strcpy(server.model, "R1");
    std::strcpy(server.vendor, "K");
    ExpectRoundTrip("ServerInformations", server, Notification);

    LogInParams logIn = Cleared<LogInParams>();
    std::strcpy(logIn.username, "user");
    // Bytes from 0xFF downwards, so the code is binary and not text. Its size cannot be found by
    // looking for a terminator, hence the separate length field.
    for (int i = 0; i < kPinCodeSize; ++i) {
        logIn.pinCode[i] = static_cast<unsigned char>(0xFF - i);
    }
    logIn.pinCodeLen = kPinCodeSize;
    logIn.nonce = 1;
    logIn.timestamp = 2;
    logIn.hidNonce = UINT64_MAX;
    logIn.mediaNonce = 4;
    ExpectRoundTrip("LogInParams", logIn, Request);

    // Result 0 selects the accepted shape, with a client id and the session's nonces. The PIN
    // fields stay zero.
    ResultOfLogin accepted = Cleared<ResultOfLogin>();
    accepted.result = 0;
    accepted.clientId = UINT32_MAX;
    accepted.nonce = 1;
    accepted.timestamp = 2;
    accepted.hidNonce = 3;
    accepted.mediaNonce = 4;
    ExpectRoundTrip("ResultOfLogin accepted", accepted, Request);

    // A negative result selects the other shape, which describes the PIN code to use. The client
    // id has to stay zero here, because the reader ignores it in this shape and a set value would
    // not come back.
    ResultOfLogin refused = Cleared<ResultOfLogin>();
    refused.result = -1;
    refused.pinCodeType = 1;
    refused.pinCodeLen = 6;
    refused.pinCodeNonce = UINT64_MAX;
    refused.pinCodeTimestamp = 9;
    ExpectRoundTrip("ResultOfLogin refused", refused, Request);

    ExpectRoundTrip("LogOutParams", Filled(LogOutParams{UINT64_MAX}), Notification);
    ExpectRoundTrip("ClientKeepAliveParams", Filled(ClientKeepAliveParams{1, UINT64_MAX}), Notification);
    ExpectRoundTrip("ServerKeepAliveParams", Filled(ServerKeepAliveParams{UINT64_MAX, 0}), Notification);

    ServerCapabilities serverCaps = Filled(ServerCapabilities{1, 2, 3, 4, UINT32_MAX, 6, UINT64_MAX});
    // This writer takes the optional JSON text as an extra argument and the reader takes a buffer
    // for it, so the record cannot use ExpectRoundTrip.
    const std::string text = Written(serverCaps, [](const ServerCapabilities* p, char* b, int s) {
        return ToJsonString(p, "{\"HID\": [1, 2]}", b, s);
    });
    auto message = Parsed(text);
    ServerCapabilities back = Cleared<ServerCapabilities>();
    char opt[64];
    EXPECT_EQ(JsonTo(message.get(), &back, opt, sizeof opt), eErrorCodeSuccess);
    EXPECT_EQ(std::memcmp(&back, &serverCaps, sizeof back), 0);
    // The object comes back in compact form, without the blanks it was given with.
    EXPECT_STREQ(opt, "{\"HID\":[1,2]}");
}

TEST(RPCCommonRoundTrip, StreamRecords) {
    StreamConfig config = Cleared<StreamConfig>();
    // Audio and video fields are all filled whatever the type is: keys are checked one by one
    // against their own ranges, not against each other.
    config.type = kStreamTypeSpeakerOutput;
    std::strcpy(config.name, "SCREEN0");
    config.encryptionType = 2;
    config.videoCodec = kVideoCodecH264;
    // Sizes are limited by the int32 range alone; no check for a sensible picture size takes
    // place.
    config.width = INT32_MIN;
    config.height = INT32_MAX;
    config.audioCodec = kAudioCodecPCM16;
    config.sampleRate = 48000;
    config.numOfChannels = 2;
    config.bitsPerChannel = 16;
    config.framesPerChunk = 4800;
    config.position = kStreamLayoutPositionLast;
    config.videoNonce = UINT64_MAX;
    config.audioNonce = 1;
    ExpectRoundTrip("StreamConfig", config, Request);

    ExpectRoundTrip("ResultOfOpenStream", Filled(ResultOfOpenStream{0, UINT32_MAX, 2, UINT64_MAX}), Request);
    // An open-stream error travels as an error response, which holds a code and no stream id or
    // nonces. Those fields have to be zero here, or they would be lost on the way.
    ExpectRoundTrip("ResultOfOpenStream error", Filled(ResultOfOpenStream{eErrorCodeBusy, 0, 0, 0}), Request);
    SetStreamNameParams named = Cleared<SetStreamNameParams>();
    named.streamId = 3;
    std::strcpy(named.name, "camera");
    ExpectRoundTrip("SetStreamNameParams", named, Notification);
    ExpectRoundTrip("StreamReadyParams", Filled(StreamReadyParams{UINT32_MAX, 0}), Notification);
    ExpectRoundTrip("StreamErrorParams", Filled(StreamErrorParams{1, INT32_MIN}), Notification);
    ExpectRoundTrip("CloseStreamParams", Filled(CloseStreamParams{1, -7}), Notification);
    ExpectRoundTrip("StartStreamParams", Filled(StartStreamParams{1, 0}), Request);
    ExpectRoundTrip("StopStreamParams", Filled(StopStreamParams{UINT32_MAX}), Notification);
    ExpectRoundTrip("PauseStreamParams", Filled(PauseStreamParams{2}), Notification);
    ExpectRoundTrip("ResumeStreamParams", Filled(ResumeStreamParams{2, 14}), Request);
    ExpectRoundTrip("MuteStreamParams", Filled(MuteStreamParams{2}), Notification);
    ExpectRoundTrip("UnmuteStreamParams", Filled(UnmuteStreamParams{2}), Request);
    ExpectRoundTrip("SetStreamVolumeParams", Filled(SetStreamVolumeParams{2, UINT32_MAX}), Notification);
    ExpectRoundTrip("ResultOfStartStream", Filled(ResultOfStartStream{0, 5}), Request);
    // Unlike the open-stream error, this one keeps its stream id 5: the code is sent beside the id
    // within the result, so the peer knows which stream failed.
    ExpectRoundTrip("ResultOfStartStream error", Filled(ResultOfStartStream{eErrorCodeCancel, 5}), Request);
    ExpectRoundTrip("ResultOfResumeStream error", Filled(ResultOfResumeStream{INT32_MIN, 5}), Request);
    ExpectRoundTrip("ResultOfUnmuteStream", Filled(ResultOfUnmuteStream{0, UINT32_MAX}), Request);
}

TEST(RPCCommonRoundTrip, LayoutControlConferenceAndRequestRecords) {
    ExpectRoundTrip("FullScreenParams", Filled(FullScreenParams{7}), Notification);
    ExpectRoundTrip("AutoLayoutParams", Filled(AutoLayoutParams{7}), Notification);
    ExpectRoundTrip("SetStreamLayoutPostitionParams", Filled(SetStreamLayoutPostitionParams{7, 3}), Notification);
    // Positions on the layout may be negative, here -960 for a stream that starts left of the
    // origin.
    ExpectRoundTrip("StreamLayoutChangedParams",
                    Filled(StreamLayoutChangedParams{7, 3, -960, 0, 960, 540, 4, INT32_MIN}), Notification);
    ExpectRoundTrip("ReqSwapStreamLayoutPosition",
                    Filled(ReqSwapStreamLayoutPosition{1, 2, UINT32_MAX, 4}), Notification);
    ExpectRoundTrip("Req2KickOutParams", Filled(Req2KickOutParams{UINT32_MAX, -1}), Notification);
    ExpectRoundTrip("VCDevicesParams", Filled(VCDevicesParams{true, false, true, true}), Notification);
    ExpectRoundTrip("ChannelResetParams", Filled(ChannelResetParams{1, 2, 3}), Notification);
    ForwardMessageParams forward = Cleared<ForwardMessageParams>();
    // Written without blanks, and nested with a negative fraction inside. The message is an object
    // within PARAMS, not a quoted string, so it has to be valid JSON by itself.
    std::strcpy(forward.message, "{\"cmd\":\"x\",\"n\":[1,2,{\"d\":-1.5}]}");
    ExpectRoundTrip("ForwardMessageParams", forward, Notification);

    ExpectRoundTrip("ReqStartStream", Filled(ReqStartStream{9, 14}), Notification);
    ExpectRoundTrip("ReqStopStream", Filled(ReqStopStream{9}), Notification);
    ExpectRoundTrip("ReqPauseStream", Filled(ReqPauseStream{9}), Notification);
    ExpectRoundTrip("ReqResumeStream", Filled(ReqResumeStream{9}), Notification);
    ExpectRoundTrip("ReqKeyFrame", Filled(ReqKeyFrame{9}), Notification);
    ExpectRoundTrip("ReqMuteStreamParams", Filled(ReqMuteStreamParams{9}), Notification);
    ExpectRoundTrip("ReqUnmuteStreamParams", Filled(ReqUnmuteStreamParams{9}), Notification);
    ExpectRoundTrip("ReqSetStreamLayoutPositionParams", Filled(ReqSetStreamLayoutPositionParams{9, 0}),
                    Notification);
    ExpectRoundTrip("ReqKeyFrameParams", Filled(ReqKeyFrameParams{UINT32_MAX}), Notification);

    // The server's forwarding record is read with the client's.
    ForwardServerMessageParams serverForward;
    // Cleared so that the text ends in zeros and no stray bytes reach the writer.
    std::memset(&serverForward, 0, sizeof serverForward);
    std::strcpy(serverForward.message, "{}");
    auto message = Parsed(Written(serverForward, Notification));
    EXPECT_STREQ(message->getMethod(), "ForwardServerMessage");
    ForwardMessageParams read = Cleared<ForwardMessageParams>();
    EXPECT_EQ(JsonTo(message.get(), &read), eErrorCodeSuccess);
    EXPECT_STREQ(read.message, "{}");
}

// One failing key: removed (value null) or replaced by a JSON value of the wrong kind or range.
struct KeyCase {
    const char* key;
    // JSON text and not a bare value: the string 1 has to be given as a quoted "1", otherwise it
    // is the number.
    const char* value;
    size_t offset;  // of the field that must keep its content
    // May span neighbouring fields when one key fills two of them, as PIN_CODE does with the code
    // and its length.
    size_t size;
};

// Expands to two initializers, the last two members of KeyCase, so it is of use only inside such a
// brace list.
#define AT(R, member) offsetof(R, member), sizeof(R::member)

// For each case the reader returns -998, leaves that one field as it was and still reads
// every other key.
template <class R>
int ReadRecord(JsonMessage* message, R* record) {
    // JsonTo is overloaded and has no single address to pass on. This wrapper fixes the overload
    // by the record type and so can serve as the default reader below.
    return JsonTo(message, record);
}

template <class R, class Read = int (*)(JsonMessage*, R*)>
void ExpectEachKeyFails(const std::string& text, const char* object, std::initializer_list<KeyCase> cases,
                        Read read = &ReadRecord<R>) {
    auto valid = Parsed(text);
    // The baseline comes from a patterned record too, so bytes that no key fills look the same
    // here and in each case's result.
    R all = Untouched<R>();
    // Fatal, because without a readable baseline each case would fail for a reason of its own and
    // say nothing about its key.
    ASSERT_EQ(read(valid.get(), &all), eErrorCodeSuccess) << text;
    for (const KeyCase& c : cases) {
        const std::string mutated = WithMember(text, object, c.key, c.value);
        auto message = Parsed(mutated);
        // A new record for each case, so no value from an earlier case can hide a field that was
        // left alone.
        R out = Untouched<R>();
        EXPECT_EQ(read(message.get(), &out), eErrorCodeInvalid) << mutated;
        R expected;
        // A byte copy carries any padding along, which a plain assignment need not do; the
        // comparison below looks at padding as well.
        std::memcpy(&expected, &all, sizeof expected);
        // With FLAGS removed, for example, the four bytes of flags are expected to read 0xA5A5A5A5
        // and the other fields to hold their values. A reader that stored a key in a neighbouring
        // field would leave the pattern at the wrong offset.
        std::memset(reinterpret_cast<unsigned char*>(&expected) + c.offset, kUntouched, c.size);
        // Looks at the whole record, so a reader that stops at the first failing key is caught by
        // the later fields it left unread.
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << "other fields wrong after " << mutated;
    }
}

TEST(RPCCommonReaders, RefuseEachMissingMistypedOrOutOfRangeRequiredKey) {
    using CC = ClientCapabilities;
    // The type is accepted from 0 to 7. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each
    // one above its field's range. 3.0 and 1e3 have whole values but count as floating-point
    // numbers, so the reader refuses them.
    ExpectEachKeyFails<CC>(Written(Filled(CC{1, 2, 3, 4, 5, 6}), Notification), "PARAMS",
                           {{"FEATURES", nullptr, AT(CC, features)},
                            {"FEATURES", "\"1\"", AT(CC, features)},
                            {"FLAGS", "4294967296", AT(CC, flags)},
                            {"FLAGS", "-1", AT(CC, flags)},
                            {"OS_TYPE", "8", AT(CC, osType)},
                            {"OS_TYPE", "-1", AT(CC, osType)},
                            {"OS_TYPE", "3.0", AT(CC, osType)},
                            {"VERSION", nullptr, AT(CC, version)},
                            {"NONCE", "-1", AT(CC, nonce)},
                            {"NONCE", "18446744073709551616", AT(CC, nonce)},
                            {"TIMESTAMP", "1e3", AT(CC, timestamp)}});

    using SC = ServerCapabilities;
    // Passes no optional text to the writer and no buffer to the reader, which leaves the required
    // keys alone under test.
    ExpectEachKeyFails<SC>(Written(Filled(SC{1, 2, 3, 4, 5, 6, 7}),
                                   [](const SC* p, char* b, int s) { return ToJsonString(p, nullptr, b, s); }),
                           "PARAMS",
                           {{"FEATURES", "true", AT(SC, features)},
                            {"FLAGS", nullptr, AT(SC, flags)},
                            {"VERSION", nullptr, AT(SC, version)},
                            {"WIDTH", "4294967296", AT(SC, width)},
                            {"HEIGHT", nullptr, AT(SC, height)},
                            {"NONCE", nullptr, AT(SC, nonce)},
                            {"TIMESTAMP", "null", AT(SC, timestamp)}},
                           [](JsonMessage* m, SC* p) { return JsonTo(m, p, nullptr, 0); });

    using PC = PinCodeConfig;
    // The accepted types run from 1 to 4, so 0 fails here although many other fields take it.
    // 2147483648 is 2^31, one above the int32 range.
    ExpectEachKeyFails<PC>(Written(Filled(PC{2, 6, 7, 8}), Notification), "PARAMS",
                           {{"PIN_CODE_TYPE", "0", AT(PC, pinCodeType)},
                            {"PIN_CODE_TYPE", "5", AT(PC, pinCodeType)},
                            {"PIN_CODE_LEN", "2147483648", AT(PC, pinCodeLen)},
                            {"PIN_CODE_LEN", nullptr, AT(PC, pinCodeLen)},
                            {"NONCE", nullptr, AT(PC, nonce)},
                            {"TIMESTAMP", nullptr, AT(PC, timestamp)}});

    using LI = LogInParams;
    LI logIn = Cleared<LI>();
    // With length 0 the code would be written as an empty string, and the baseline would then keep
    // the pattern in the length field.
    logIn.pinCodeLen = kPinCodeSize;
    logIn.nonce = 1;
    // The first case covers the code and its length as one range, which is right only while the
    // length directly follows the array. USERNAME and MEDIA_NONCE have no case, since a missing
    // one does not fail the reader.
    ExpectEachKeyFails<LI>(Written(logIn, Request), "PARAMS",
                           {{"PIN_CODE", nullptr, offsetof(LI, pinCode), sizeof(LI::pinCode) + sizeof(LI::pinCodeLen)},
                            {"NONCE", nullptr, AT(LI, nonce)},
                            {"TIMESTAMP", "-5", AT(LI, timestamp)},
                            {"HID_NONCE", nullptr, AT(LI, hidNonce)}});

    using SCfg = StreamConfig;
    // Only type and position get a value; zero is within range for the encryption, the codecs, the
    // sizes and the nonces, so the baseline still reads.
    SCfg config = Cleared<SCfg>();
    config.type = 1;
    config.position = 1;
    // Each value is the first outside its range: encryption types end at 2 and positions at 14,
    // and -2147483649 is one below the int32 range. A quoted 1080 is a string and is not
    // converted.
    ExpectEachKeyFails<SCfg>(Written(config, Request), "PARAMS",
                             {{"TYPE", "5", AT(SCfg, type)},
                              {"ENCRYPTION_TYPE", "3", AT(SCfg, encryptionType)},
                              {"VIDEO_CODEC", "3", AT(SCfg, videoCodec)},
                              {"WIDTH", "1.0", AT(SCfg, width)},
                              {"HEIGHT", "\"1080\"", AT(SCfg, height)},
                              {"AUDIO_CODEC", "2", AT(SCfg, audioCodec)},
                              {"SAMPLE_RATE", "2147483648", AT(SCfg, sampleRate)},
                              {"NUM_OF_CHANNELS", nullptr, AT(SCfg, numOfChannels)},
                              {"BITS_PER_CHANNEL", nullptr, AT(SCfg, bitsPerChannel)},
                              {"FRAMES_PER_CHUNK", "-2147483649", AT(SCfg, framesPerChunk)},
                              {"POSITION", "15", AT(SCfg, position)},
                              {"POSITION", "-1", AT(SCfg, position)},
                              {"VIDEO_NONCE", "-1", AT(SCfg, videoNonce)},
                              {"AUDIO_NONCE", nullptr, AT(SCfg, audioNonce)}});

    using SLC = StreamLayoutChangedParams;
    // FPS_MAXIMUM has no case because the reader does not require it.
    ExpectEachKeyFails<SLC>(Written(Filled(SLC{1, 2, 3, 4, 5, 6, 7, 8}), Notification), "PARAMS",
                            {{"STREAM_ID", "-1", AT(SLC, streamId)},
                             {"POSITION", "15", AT(SLC, position)},
                             {"X", nullptr, AT(SLC, x)},
                             {"Y", nullptr, AT(SLC, y)},
                             {"WIDTH", nullptr, AT(SLC, width)},
                             {"HEIGHT", nullptr, AT(SLC, height)},
                             {"NUM_OF_PROJECTINGS", nullptr, AT(SLC, numOfProjectings)}});

    using SW = ReqSwapStreamLayoutPosition;
    ExpectEachKeyFails<SW>(Written(Filled(SW{1, 2, 3, 4}), Notification), "PARAMS",
                           {{"FROM_CLIENT_ID", nullptr, AT(SW, fromClientId)},
                            {"FROM_STREAM_ID", "-1", AT(SW, fromStreamId)},
                            {"TO_CLIENT_ID", nullptr, AT(SW, toClientId)},
                            {"TO_STREAM_ID", nullptr, AT(SW, toStreamId)}});

    using VC = VCDevicesParams;
    // A number is not taken as a truth value, and neither is the quoted word. OCCUPY is left out,
    // as it cannot fail the reader.
    ExpectEachKeyFails<VC>(Written(Filled(VC{true, false, true, true}), Notification), "PARAMS",
                           {{"UVC", "1", AT(VC, uvc)}, {"UAC", nullptr, AT(VC, uac)}, {"SPEAKER", "\"true\"", AT(VC, speaker)}});

    ExpectEachKeyFails<StreamErrorParams>(Written(Filled(StreamErrorParams{1, 2}), Notification), "PARAMS",
                                          {{"STREAM_ID", nullptr, AT(StreamErrorParams, streamId)},
                                           {"ERROR_CODE", nullptr, AT(StreamErrorParams, errorCode)}});
    // The reason may be negative but has to fit an int32; this value is one too large.
    ExpectEachKeyFails<CloseStreamParams>(Written(Filled(CloseStreamParams{1, 2}), Notification), "PARAMS",
                                          {{"REASON", "2147483648", AT(CloseStreamParams, reason)}});
    ExpectEachKeyFails<StartStreamParams>(Written(Filled(StartStreamParams{1, 2}), Request), "PARAMS",
                                          {{"STREAM_ID", nullptr, AT(StartStreamParams, streamId)},
                                           {"POSITION", "15", AT(StartStreamParams, position)}});
    ExpectEachKeyFails<StopStreamParams>(Written(Filled(StopStreamParams{1}), Notification), "PARAMS",
                                         {{"STREAM_ID", "4294967296", AT(StopStreamParams, streamId)}});
    // The volume is unsigned: -1 is refused and not turned into the largest volume.
    ExpectEachKeyFails<SetStreamVolumeParams>(Written(Filled(SetStreamVolumeParams{1, 2}), Notification), "PARAMS",
                                              {{"VOLUME", "-1", AT(SetStreamVolumeParams, volume)}});
    ExpectEachKeyFails<Req2KickOutParams>(Written(Filled(Req2KickOutParams{1, 2}), Notification), "PARAMS",
                                          {{"CLIENT_ID", "-1", AT(Req2KickOutParams, clientId)},
                                           {"REASON", nullptr, AT(Req2KickOutParams, reason)}});
    ExpectEachKeyFails<ChannelResetParams>(Written(Filled(ChannelResetParams{1, 2, 3}), Notification), "PARAMS",
                                           {{"CHANNEL_TYPE", nullptr, AT(ChannelResetParams, channelType)}});
    ExpectEachKeyFails<ReqStartStream>(Written(Filled(ReqStartStream{1, 2}), Notification), "PARAMS",
                                       {{"POSITION", "15", AT(ReqStartStream, position)}});
    ExpectEachKeyFails<ClientKeepAliveParams>(Written(Filled(ClientKeepAliveParams{1, 2}), Notification), "PARAMS",
                                              {{"SYNC", nullptr, AT(ClientKeepAliveParams, sync)},
                                               {"ACK", "-1", AT(ClientKeepAliveParams, ack)}});
    ExpectEachKeyFails<LogOutParams>(Written(Filled(LogOutParams{1}), Notification), "PARAMS",
                                     {{"TIMESTAMP", nullptr, AT(LogOutParams, timestamp)}});
}

TEST(RPCCommonReaders, MatchKeysExactlyAndTakeTheirFirstOccurrence) {
    StopStreamParams out{77};
    // The lower-case key counts as missing, so the required id fails and the 77 stays.
    EXPECT_EQ(JsonTo(Parsed(R"({"METHOD":"StopStream","PARAMS":{"stream_id":5}})").get(), &out), eErrorCodeInvalid);
    EXPECT_EQ(out.streamId, 77u);
    EXPECT_EQ(JsonTo(Parsed(R"({"METHOD":"StopStream","PARAMS":{"STREAM_ID":5,"STREAM_ID":6}})").get(), &out),
              eErrorCodeSuccess);
    // The second STREAM_ID is ignored and does not replace the first one.
    EXPECT_EQ(out.streamId, 5u);
}

TEST(RPCCommonReaders, MessageWithoutParamsChangesNoField) {
    auto message = Parsed(R"({"METHOD":"OpenStream","ID":1})");
    StreamConfig config = Untouched<StreamConfig>();
    // Without PARAMS all the required keys are missing at once, and still not a byte of the record
    // changes.
    EXPECT_EQ(JsonTo(message.get(), &config), eErrorCodeInvalid);
    const StreamConfig untouched = Untouched<StreamConfig>();
    EXPECT_EQ(std::memcmp(&config, &untouched, sizeof config), 0);
    EXPECT_EQ(JsonTo(nullptr, &config), eErrorCodeInvalid);
    // The cast picks the overload; a bare nullptr would match the reader of any record.
    EXPECT_EQ(JsonTo(message.get(), static_cast<StreamConfig*>(nullptr)), eErrorCodeInvalid);
}

TEST(RPCCommonReaders, ClientInformationsPresetTheirFieldsBeforeEachKey) {
    // The record is built in a lambda called on the spot, which keeps the half-filled object out
    // of the test's scope. All keys but the one under test come from it.
    const std::string valid = Written(
        [] {
            ClientInformations p = Cleared<ClientInformations>();
            std::strcpy(p.appName, "VupClient");
            std::strcpy(p.appVersion, "1.0.0.64");
            std::strcpy(p.model, "*");
            std::strcpy(p.vendor, "Kestrafin");
            p.osType = 3;
            p.version = 5;
            p.appType = 3;
            return p;
        }(),
        Notification);

    struct Case {
        const char* key;
        const char* value;
        int rc;
        const char* appVersion;
        // Null stands for the longest model name that fits, which has no literal here.
        const char* model;
        uint32_t version;
        int32_t appType;
    };
    // One character more than the field can hold beside its terminator, while the next text fits
    // exactly. Both strings have to outlive the table, which keeps pointers into them.
    const std::string longModel = "\"" + std::string(kNameFieldSize, 'm') + "\"";
    const std::string longestModel = "\"" + std::string(kNameFieldSize - 1, 'm') + "\"";
    // What a failing key leaves behind is a preset and not the old content: VERSION gives 0 and is
    // no error, APP_TYPE gives 2 and texts become empty, both with an error code. An overlong
    // model is dropped whole and not cut short.
    const Case cases[] = {
        {"VERSION", nullptr, eErrorCodeSuccess, "1.0.0.64", "*", 0, 3},
        {"APP_TYPE", "9", eErrorCodeInvalid, "1.0.0.64", "*", 5, 2},
        {"APP_TYPE", nullptr, eErrorCodeInvalid, "1.0.0.64", "*", 5, 2},
        {"APP_VERSION", "\"\"", eErrorCodeInvalid, "", "*", 5, 3},
        {"APP_VERSION", "7", eErrorCodeInvalid, "", "*", 5, 3},
        {"MODEL", longModel.c_str(), eErrorCodeInvalid, "1.0.0.64", "", 5, 3},
        {"MODEL", longestModel.c_str(), eErrorCodeSuccess, "1.0.0.64", nullptr, 5, 3},
    };
    for (const Case& c : cases) {
        const std::string text = WithMember(valid, "PARAMS", c.key, c.value);
        // Starts from the pattern, so a 0, a 2 or an empty text in the results can only have been
        // written by the reader.
        ClientInformations out = Untouched<ClientInformations>();
        EXPECT_EQ(JsonTo(Parsed(text).get(), &out), c.rc) << text;
        EXPECT_STREQ(out.appName, "VupClient") << text;
        EXPECT_STREQ(out.appVersion, c.appVersion) << text;
        EXPECT_EQ(std::string(out.model), c.model ? c.model : std::string(kNameFieldSize - 1, 'm')) << text;
        EXPECT_EQ(out.version, c.version) << text;
        EXPECT_EQ(out.appType, c.appType) << text;
    }
}

TEST(RPCCommonReaders, ServerInformationsRefuseEmptyAndTooLongTexts) {
    const std::string valid =
        R"({"METHOD":"UpdateServerInformations","PARAMS":{"HOSTNAME":"dW5pdC03","MAC":"00:11","MODEL":"M","VENDOR":"V"}})";
    ServerInformations out = Untouched<ServerInformations>();
    EXPECT_EQ(JsonTo(Parsed(valid).get(), &out), eErrorCodeSuccess);
    // The host name travels as Base64: dW5pdC03 decodes to these six characters. The other three
    // texts are sent as they are.
    EXPECT_STREQ(out.hostname, "unit-7");

    // The longest address that still leaves room for its terminator; the text below it is one
    // character too long.
    const std::string mac23 = "\"" + std::string(kMacFieldSize - 1, 'a') + "\"";
    const std::string mac24 = "\"" + std::string(kMacFieldSize, 'a') + "\"";
    // AA== decodes to a single zero byte, which is an empty text once it is read as a C string.
    // dW5 has three characters, and Base64 comes in groups of four.
    const std::pair<const char*, std::string> failing[] = {
        {"HOSTNAME", "\"\""}, {"MAC", "\"\""}, {"MAC", mac24}, {"VENDOR", "null"},
        // A name that is not Base64, or decodes to nothing, is an empty name.
        {"HOSTNAME", "\"dW5\""}, {"HOSTNAME", "\"AA==\""}};
    for (const auto& [key, value] : failing) {
        // Reset for each case, so that a value read by the one before cannot pass for this one's.
        out = Untouched<ServerInformations>();
        EXPECT_EQ(JsonTo(Parsed(WithMember(valid, "PARAMS", key, value.c_str())).get(), &out), eErrorCodeInvalid)
            << key << " " << value;
    }
    out = Untouched<ServerInformations>();
    EXPECT_EQ(JsonTo(Parsed(WithMember(valid, "PARAMS", "MAC", "\"\"")).get(), &out), eErrorCodeInvalid);
    // The failing key leaves an empty, terminated text and not the pattern, so the field can still
    // be printed after an error.
    EXPECT_STREQ(out.mac, "");
    EXPECT_EQ(JsonTo(Parsed(WithMember(valid, "PARAMS", "MAC", mac23.c_str())).get(), &out), eErrorCodeSuccess);
    EXPECT_EQ(std::string(out.mac), std::string(kMacFieldSize - 1, 'a'));
}

TEST(RPCCommonReaders, ServerCapabilitiesCopyOptOnlyWhenItIsAnObjectThatFits) {
    const std::string valid = R"({"METHOD":"SetCapabilities","PARAMS":{"FEATURES":1,"FLAGS":2,"VERSION":3,)"
                              R"("WIDTH":4,"HEIGHT":5,"NONCE":6,"TIMESTAMP":7,"OPT":{ "a" : [ 1, 2 ] }}})";
    struct Case {
        const char* opt;  // null: no "OPT"
        // The space offered to the reader, which may be less than the real buffer; the terminator
        // has to fit into it as well.
        int optSize;
        const char* copied;
    };
    // An object of n characters needs n + 1 bytes: {} goes into 3, and {"a":1}, which is 7 long,
    // fits into 8 but not into 7. Whatever cannot be copied gives an empty text and no error, so
    // callers have to look at the buffer and not at the return code.
    const Case cases[] = {
        {nullptr, 64, ""},
        {"[1]", 64, ""},
        {"\"x\"", 64, ""},
        {"{ \"a\" : [ 1, 2 ] }", 64, "{\"a\":[1,2]}"},
        {"{\"a\":\"\\\"q\\\"\"}", 64, "{\"a\":\"\\\"q\\\"\"}"},
        {"{}", 3, "{}"},
        {"{\"a\":1}", 7, ""},  // would lose its closing brace: never handed on cut
        {"{\"a\":1}", 8, "{\"a\":1}"},
    };
    for (const Case& c : cases) {
        // The blanks in a case's object are already gone when the reader sees it, because
        // WithMember writes the message anew.
        const std::string text = WithMember(valid, "PARAMS", "OPT", c.opt);
        ServerCapabilities caps = Cleared<ServerCapabilities>();
        char opt[64];
        // Filled without a terminator, so an empty result has to come from the reader itself.
        std::memset(opt, 'x', sizeof opt);
        EXPECT_EQ(JsonTo(Parsed(text).get(), &caps, opt, c.optSize), eErrorCodeSuccess) << text;
        EXPECT_STREQ(opt, c.copied) << text;
        EXPECT_EQ(caps.timestamp, 7u);
    }
    // Without a buffer "OPT" is not looked at.
    ServerCapabilities caps = Cleared<ServerCapabilities>();
    char untouched[4] = "abc";
    // A size of 0 leaves the buffer alone, without even a terminator. A null buffer is accepted
    // whatever size is named with it.
    EXPECT_EQ(JsonTo(Parsed(valid).get(), &caps, untouched, 0), eErrorCodeSuccess);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(JsonTo(Parsed(valid).get(), &caps, nullptr, 64), eErrorCodeSuccess);
}

TEST(RPCCommonReaders, LogInDecodesPinCodeAndKeepsOptionalKeysOptional) {
    const std::string valid = R"({"METHOD":"LogIn","ID":1,"PARAMS":{"USERNAME":"YWxpY2U=",)"
                              R"("PIN_CODE":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","NONCE":1,"TIMESTAMP":2,)"
                              R"("HID_NONCE":3,"MEDIA_NONCE":4}})";
    LogInParams out = Untouched<LogInParams>();
    ASSERT_EQ(JsonTo(Parsed(valid).get(), &out), eErrorCodeSuccess);
    EXPECT_STREQ(out.username, "alice");
    EXPECT_EQ(out.pinCodeLen, kPinCodeSize);
    // The Base64 text holds the bytes 0 to 31 in order, so the last byte equals its index.
    EXPECT_EQ(out.pinCode[31], 31);

    // An empty PIN code: the field is cleared, its length kept, the result unaffected.
    out = Untouched<LogInParams>();
    EXPECT_EQ(JsonTo(Parsed(WithMember(valid, "PARAMS", "PIN_CODE", "\"\"")).get(), &out), eErrorCodeSuccess);
    const unsigned char zeros[kPinCodeSize] = {};
    EXPECT_EQ(std::memcmp(out.pinCode, zeros, sizeof zeros), 0);
    // The length still holds the fill pattern. A caller that does not preset it cannot tell an
    // empty code from this field alone.
    EXPECT_EQ(static_cast<uint32_t>(out.pinCodeLen), 0xA5A5A5A5u);

    // A PIN code longer than its field is not decoded; its length reports the decoder's code.
    out = Untouched<LogInParams>();
    // 64 Base64 characters stand for 48 bytes, more than the 32 of the field.
    const std::string tooLong = "\"" + std::string(64, 'A') + "\"";
    EXPECT_EQ(JsonTo(Parsed(WithMember(valid, "PARAMS", "PIN_CODE", tooLong.c_str())).get(), &out),
              eErrorCodeSuccess);
    EXPECT_EQ(std::memcmp(out.pinCode, zeros, sizeof zeros), 0);
    // The call reports success in spite of this, so the sign of the length has to be checked
    // before it is used as a size.
    EXPECT_LT(out.pinCodeLen, 0);

    // USERNAME and MEDIA_NONCE are optional; a non-string name leaves the field.
    out = Untouched<LogInParams>();
    // Two changes in one message: the inner call swaps the name for a number, the outer one
    // removes the media nonce.
    std::string text = WithMember(WithMember(valid, "PARAMS", "USERNAME", "5"), "PARAMS", "MEDIA_NONCE", nullptr);
    EXPECT_EQ(JsonTo(Parsed(text).get(), &out), eErrorCodeSuccess);
    EXPECT_EQ(static_cast<unsigned char>(out.username[0]), kUntouched);
    EXPECT_EQ(out.mediaNonce, 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(out.hidNonce, 3u);

    // A zero-length PIN code is written as the empty string.
    LogInParams empty = Cleared<LogInParams>();
    // The search text fixes more than the empty code: the order of the two keys, the missing
    // blanks and the comma before the next key.
    EXPECT_NE(Written(empty, Request).find(R"("USERNAME":"","PIN_CODE":"",)"), std::string::npos);
}

TEST(RPCCommonReaders, OptionalFieldsAndDefaults) {
    // ResumeStream: POSITION from 0 to 14 is taken, anything else gives 1.
    const std::pair<const char*, int32_t> positions[] = {
        {nullptr, 1}, {"15", 1}, {"-1", 1}, {"\"3\"", 1}, {"0", 0}, {"14", 14}};
    for (const auto& [value, expected] : positions) {
        // The base text has no POSITION, so the null case sends it as it stands.
        const std::string text =
            WithMember(R"({"METHOD":"ResumeStream","ID":1,"PARAMS":{"STREAM_ID":5}})", "PARAMS", "POSITION", value);
        ResumeStreamParams out = Untouched<ResumeStreamParams>();
        EXPECT_EQ(JsonTo(Parsed(text).get(), &out), eErrorCodeSuccess) << text;
        EXPECT_EQ(out.position, expected) << text;
    }
    ResumeStreamParams resume{5, 9};
    // The call fails for want of a stream id, yet the position is set to its default first. The 9
    // is gone even though the read failed, unlike the readers that leave a record alone.
    EXPECT_EQ(JsonTo(Parsed(R"({"METHOD":"ResumeStream","ID":1})").get(), &resume), eErrorCodeInvalid);
    EXPECT_EQ(resume.position, 1);

    // StreamConfig: no NAME leaves the name; an empty NAME clears it.
    StreamConfig config = Cleared<StreamConfig>();
    config.type = 1;
    std::strcpy(config.name, "SCREEN0");
    const std::string withName = Written(config, Request);
    StreamConfig out = Cleared<StreamConfig>();
    // Shows whether the reader clears the name before it looks for the key.
    std::strcpy(out.name, "kept");
    EXPECT_EQ(JsonTo(Parsed(WithMember(withName, "PARAMS", "NAME", nullptr)).get(), &out), eErrorCodeSuccess);
    EXPECT_STREQ(out.name, "kept");
    EXPECT_EQ(JsonTo(Parsed(WithMember(withName, "PARAMS", "NAME", "\"\"")).get(), &out), eErrorCodeSuccess);
    // The same record is read into again, so the name that was kept a moment ago is the one being
    // cleared.
    EXPECT_STREQ(out.name, "");

    // OCCUPY and FPS_MAXIMUM never fail their readers.
    VCDevicesParams devices{false, false, false, true};
    EXPECT_EQ(JsonTo(Parsed(R"({"METHOD":"VCAvailable","PARAMS":{"UVC":true,"UAC":false,"SPEAKER":true,"OCCUPY":1}})")
                         .get(),
                     &devices),
              eErrorCodeSuccess);
    EXPECT_TRUE(devices.uvc);
    EXPECT_FALSE(devices.uac);
    // The 1 is not a truth value, so the true set beforehand stays and the call succeeds.
    EXPECT_TRUE(devices.occupy);

    // The last field is preset to 25 and has no key in the message, which makes it the one value
    // that must survive.
    StreamLayoutChangedParams layout = Filled(StreamLayoutChangedParams{0, 0, 0, 0, 0, 0, 0, 25});
    EXPECT_EQ(JsonTo(Parsed(R"({"METHOD":"StreamLayoutChanged","PARAMS":{"STREAM_ID":1,"POSITION":2,"X":960,)"
                            R"("Y":0,"WIDTH":960,"HEIGHT":540,"NUM_OF_PROJECTINGS":2}})")
                         .get(),
                     &layout),
              eErrorCodeSuccess);
    EXPECT_EQ(layout.x, 960);
    EXPECT_EQ(layout.height, 540);
    EXPECT_EQ(layout.fpsMaximum, 25);
}

TEST(RPCCommonReaders, ForwardedObjectIsStoredWithItsTerminatorOnlyWhenItFits) {
    const std::string base = R"({"METHOD":"ForwardServerMessage","PARAMS":{}})";
    // {"k":"..."} is 8 characters around the string.
    const std::string fits = "{\"k\":\"" + std::string(kForwardMessageSize - 1 - 8, 'x') + "\"}";
    // One character longer, exactly the size of the field, so the terminator has no room and the
    // object is refused.
    const std::string tooLong = "{\"k\":\"" + std::string(kForwardMessageSize - 8, 'x') + "\"}";
    // 1,023 characters as received that would grow if written again ("1e20" as a decimal).
    const std::string fitsAsReceived =
        "{\"n\":1e20,\"k\":\"" + std::string(kForwardMessageSize - 1 - 17, 'x') + "\"}";
    struct Case {
        std::string value;  // empty: no key
        int rc;
        std::string stored;  // empty: untouched
    };
    // A forwarded object is carried as its own text: spacing, number forms and escapes stay.
    const Case cases[] = {
        {"{}", eErrorCodeSuccess, "{}"},
        {"{ \"a\" : { } }", eErrorCodeSuccess, "{ \"a\" : { } }"},
        {R"({"v":4.444444444444444e38,"w":[0.1,1E2,-0],"s":"\u00e9\/"})", eErrorCodeSuccess,
         R"({"v":4.444444444444444e38,"w":[0.1,1E2,-0],"s":"\u00e9\/"})"},
        {fitsAsReceived, eErrorCodeSuccess, fitsAsReceived},
        {fits, eErrorCodeSuccess, fits},
        {tooLong, eErrorCodeInvalid, ""},
        {"\"{}\"", eErrorCodeInvalid, ""},
        {"[1]", eErrorCodeInvalid, ""},
        {"", eErrorCodeInvalid, ""},
    };
    for (const Case& c : cases) {
        // Spliced in as text: a rewriting helper would change the very bytes under test.
        const std::string text =
            c.value.empty() ? base
                            : R"({"METHOD":"ForwardServerMessage","PARAMS":{"FORWARD_MESSAGE":)" + c.value + "}}";
        // The pattern fill serves both outcomes: it shows that a refused object left no byte
        // behind and that an accepted one brought its own terminator.
        ForwardMessageParams out = Untouched<ForwardMessageParams>();
        EXPECT_EQ(JsonTo(Parsed(text).get(), &out), c.rc) << c.value.substr(0, 40);
        if (c.stored.empty()) {
            const ForwardMessageParams untouched = Untouched<ForwardMessageParams>();
            // The messages quote only the first 40 characters of a value, since some of these run
            // to the full size of the field.
            EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << c.value.substr(0, 40);
        } else {
            EXPECT_EQ(std::string(out.message), c.stored);  // terminated although the record was not cleared
        }
    }
}

// Log-in result: a failed read never leaves a result that reads as an accepted log-in.
TEST(RPCCommonResponses, LogInResultNeverReadsAsSuccessWhenItFails) {
    // The sign of the inner RESULT decides which keys are required and where they go: 0 asks for
    // the client id and the session's nonces, a negative value for the PIN code's type and length.
    const std::string accepted = R"({"ID":1,"RESULT":{"RESULT":0,"CLIENT_ID":7,"NONCE":11,"TIMESTAMP":12,)"
                                 R"("HID_NONCE":13,"MEDIA_NONCE":14}})";
    const std::string refused = R"({"ID":1,"RESULT":{"RESULT":-5,"PIN_CODE_TYPE":2,"PIN_CODE_LEN":6,"NONCE":21,)"
                                R"("TIMESTAMP":22,"CLIENT_ID":99}})";
    struct Case {
        const char* name;
        std::string text;
        int rc;
        int32_t result;
    };
    // An incomplete accepted answer has its 0 replaced by the invalid code, while an incomplete
    // refusal keeps its -5, which is negative already. A bare error response also ends as invalid
    // here and does not hand on its own code.
    const Case cases[] = {
        {"accepted", accepted, eErrorCodeSuccess, 0},
        {"refused", refused, eErrorCodeSuccess, -5},
        {"no RESULT key", WithMember(accepted, "RESULT", "RESULT", nullptr), eErrorCodeInvalid, eErrorCodeInvalid},
        {"RESULT a string", WithMember(accepted, "RESULT", "RESULT", "\"0\""), eErrorCodeInvalid, eErrorCodeInvalid},
        {"no NONCE", WithMember(accepted, "RESULT", "NONCE", nullptr), eErrorCodeInvalid, eErrorCodeInvalid},
        {"no MEDIA_NONCE", WithMember(accepted, "RESULT", "MEDIA_NONCE", nullptr), eErrorCodeInvalid,
         eErrorCodeInvalid},
        {"refused without PIN_CODE_LEN", WithMember(refused, "RESULT", "PIN_CODE_LEN", nullptr), eErrorCodeInvalid,
         -5},
        {"refused with PIN_CODE_TYPE 5", WithMember(refused, "RESULT", "PIN_CODE_TYPE", "5"), eErrorCodeInvalid, -5},
        {"error response", R"({"ID":1,"ERROR":-992})", eErrorCodeInvalid, eErrorCodeInvalid},
    };
    for (const Case& c : cases) {
        // A cleared record already reads as accepted, because result is 0. It is the reader that
        // has to overwrite it when something is missing.
        ResultOfLogin out = Cleared<ResultOfLogin>();
        EXPECT_EQ(JsonTo(Parsed(c.text).get(), &out), c.rc) << c.name;
        EXPECT_EQ(out.result, c.result) << c.name;
    }
    ResultOfLogin out = Cleared<ResultOfLogin>();
    ASSERT_EQ(JsonTo(Parsed(refused).get(), &out), eErrorCodeSuccess);
    EXPECT_EQ(out.clientId, 0u);  // the refused shape has no client id
    // The key NONCE has two targets: nonce in the accepted shape, pinCodeNonce in the refused one.
    // The client id of 99 in the message is ignored.
    EXPECT_EQ(out.pinCodeNonce, 21u);
    EXPECT_EQ(out.nonce, 0u);
}

TEST(RPCCommonResponses, StreamResponsesTurnErrorsIntoNegativeResults) {
    struct Case {
        const char* text;
        int rc;
        int32_t result;
        uint32_t streamId;
    };
    // The record starts with stream 77; an error response or a failed read leaves it.
    const Case openCases[] = {
        {R"({"ID":1,"RESULT":{"STREAM_ID":5,"VIDEO_NONCE":6,"AUDIO_NONCE":7}})", eErrorCodeSuccess, 0, 5},
        {R"({"ID":1,"ERROR":-992})", eErrorCodeSuccess, eErrorCodeTimeout, 77},
        {R"({"ID":1,"ERROR":{"CODE":-994,"MESSAGE":"YnVzeQ=="}})", eErrorCodeSuccess, eErrorCodeBusy, 77},
        {R"({"ID":1,"ERROR":0})", eErrorCodeSuccess, eErrorCodeUnknown, 77},
        {R"({"ID":1,"ERROR":5})", eErrorCodeSuccess, eErrorCodeUnknown, 77},
        {R"({"ID":1,"ERROR":{"CODE":"x"}})", eErrorCodeSuccess, eErrorCodeUnknown, 77},
        {R"({"ID":1,"RESULT":{"VIDEO_NONCE":6,"AUDIO_NONCE":7}})", eErrorCodeInvalid, eErrorCodeInvalid, 77},
        {R"({"ID":1,"RESULT":0})", eErrorCodeInvalid, eErrorCodeInvalid, 77},
    };
    // An error response is a successful read with a negative result. The error may be a plain
    // number or an object with a CODE; a code that is 0, positive or not a number becomes unknown,
    // since 0 would read as success.
    for (const Case& c : openCases) {
        // The 1 is neither success nor an error code, so a result that the reader forgot to set
        // stands out.
        ResultOfOpenStream out{1, 77, 88, 99};
        EXPECT_EQ(JsonTo(Parsed(c.text).get(), &out), c.rc) << c.text;
        EXPECT_EQ(out.result, c.result) << c.text;
        EXPECT_EQ(out.streamId, c.streamId) << c.text;
        // Among the cases, success together with the untouched stream 77 occurs just for the error
        // responses.
        if (c.rc == eErrorCodeSuccess && c.streamId == 77) {  // an error response reads nothing else
            EXPECT_EQ(out.videoNonce, 88u) << c.text;
        }
    }

    // Here a result may carry a code of its own beside the id. A code of the wrong kind is passed
    // over and leaves 0. Without an id the read fails, but a code that was sent is kept as the
    // result; if there is none either, the result becomes invalid.
    const Case startCases[] = {
        {R"({"ID":1,"RESULT":{"STREAM_ID":5}})", eErrorCodeSuccess, 0, 5},
        {R"({"ID":1,"RESULT":{"STREAM_ID":5,"ERROR_CODE":-990}})", eErrorCodeSuccess, eErrorCodeCancel, 5},
        {R"({"ID":1,"RESULT":{"STREAM_ID":5,"ERROR_CODE":"x"}})", eErrorCodeSuccess, 0, 5},
        {R"({"ID":1,"ERROR":-988})", eErrorCodeSuccess, eErrorCodeIO, 77},
        {R"({"ID":1,"ERROR":0})", eErrorCodeSuccess, eErrorCodeUnknown, 77},
        {R"({"ID":1,"RESULT":{"ERROR_CODE":-990}})", eErrorCodeInvalid, eErrorCodeCancel, 77},
        {R"({"ID":1,"RESULT":{}})", eErrorCodeInvalid, eErrorCodeInvalid, 77},
    };
    // The start, resume and unmute readers run over the same table, so a change to one of them
    // alone shows up here.
    for (const Case& c : startCases) {
        ResultOfStartStream start{1, 77};
        EXPECT_EQ(JsonTo(Parsed(c.text).get(), &start), c.rc) << c.text;
        EXPECT_EQ(start.result, c.result) << c.text;
        EXPECT_EQ(start.streamId, c.streamId) << c.text;
        ResultOfResumeStream resume{1, 77};
        EXPECT_EQ(JsonTo(Parsed(c.text).get(), &resume), c.rc) << c.text;
        EXPECT_EQ(resume.result, c.result) << c.text;
        ResultOfUnmuteStream unmute{1, 77};
        EXPECT_EQ(JsonTo(Parsed(c.text).get(), &unmute), c.rc) << c.text;
        EXPECT_EQ(unmute.result, c.result) << c.text;
    }
}

TEST(RPCCommonIdReaders, StoreEachPassedKeyAndLeaveTheRest) {
    struct Case {
        const char* params;
        int rc;
        uint32_t clientId;
        uint32_t streamId;
        int32_t position;
    };
    // Outputs start as client 70, stream 71, position 7.
    const Case cases[] = {
        {R"({"CLIENT_ID":4294967295,"STREAM_ID":3,"POSITION":14})", eErrorCodeSuccess, 4294967295u, 3, 14},
        {R"({"CLIENT_ID":1,"STREAM_ID":3,"POSITION":15})", eErrorCodeInvalid, 1, 3, 7},
        {R"({"CLIENT_ID":-1,"STREAM_ID":4294967296,"POSITION":0})", eErrorCodeInvalid, 70, 71, 0},
        {R"({"STREAM_ID":3.0,"POSITION":"1"})", eErrorCodeInvalid, 70, 71, 7},
        {R"([1,2])", eErrorCodeInvalid, 70, 71, 7},
    };
    for (const Case& c : cases) {
        auto message = Parsed(std::string(R"({"METHOD":"Req2SetStreamLayoutPosition","PARAMS":)") + c.params + "}");
        uint32_t clientId = 70;
        uint32_t streamId = 71;
        // No case sends a 7, so finding it afterwards means that the position was not written.
        _StreamLayoutPosition position = static_cast<_StreamLayoutPosition>(7);
        EXPECT_EQ(GetContentIdAndLayoutPosition(message.get(), &clientId, &streamId, &position), c.rc) << c.params;
        EXPECT_EQ(clientId, c.clientId) << c.params;
        EXPECT_EQ(streamId, c.streamId) << c.params;
        EXPECT_EQ(position, c.position) << c.params;

        // Works because no case sends 71, or 70 for the client: a value that changed is a key that
        // passed.
        const bool streamPassed = streamId != 71;
        uint32_t single = 71;
        // Reads the one key by itself, so it can succeed on a message that the combined reader has
        // just refused.
        EXPECT_EQ(GetStreamId(message.get(), &single), streamPassed ? eErrorCodeSuccess : eErrorCodeInvalid);
        EXPECT_EQ(single, c.streamId) << c.params;
        single = 70;
        EXPECT_EQ(GetClientId(message.get(), &single), clientId != 70 ? eErrorCodeSuccess : eErrorCodeInvalid);
        EXPECT_EQ(single, c.clientId) << c.params;
    }

    auto start = Parsed(R"({"METHOD":"ReqStartStream","PARAMS":{"STREAM_ID":9,"POSITION":15}})");
    uint32_t streamId = 0;
    _StreamLayoutPosition position = kStreamLayoutPositionFirst;
    EXPECT_EQ(GetStreamIdAndLayoutPosition(start.get(), &streamId, &position), eErrorCodeInvalid);
    // Stored although the call failed. Callers have to check the return code, because a changed
    // output does not mean that the whole message was good.
    EXPECT_EQ(streamId, 9u);
    EXPECT_EQ(position, kStreamLayoutPositionFirst);
    EXPECT_EQ(GetStreamId(start.get(), nullptr), eErrorCodeInvalid);
    EXPECT_EQ(GetStreamId(nullptr, &streamId), eErrorCodeInvalid);
}

// What the builders write, the id readers read.
TEST(RPCCommonIdReaders, ReadWhatTheBuildersWrite) {
    char buffer[kMessageBufferSize];
    // The id lies above the int32 range, so a builder or reader that used a signed number would
    // not bring it back. Fatal, since the buffer has no defined content if nothing was written.
    ASSERT_GT(NotificationWithContentIdToJsonString(kMethodIdReq2MuteStream, 3000000000u, 2, buffer, sizeof buffer), 0);
    uint32_t clientId = 0;
    uint32_t streamId = 0;
    // The buffer is read as a C string, so the builder has to have put a terminator behind the
    // text.
    EXPECT_EQ(GetContentId(Parsed(buffer).get(), &clientId, &streamId), eErrorCodeSuccess);
    EXPECT_EQ(clientId, 3000000000u);
    EXPECT_EQ(streamId, 2u);

    ASSERT_GT(NotificationWithStreamIdAndLayoutPositionToJsonString(kMethodIdReq2StartStream, 4,
                                                                    kStreamLayoutPositionLast, buffer, sizeof buffer),
              0);
    // Preset to a value other than the expected one. The buffer and the stream id are reused from
    // above, where the id was 2 and not 4.
    _StreamLayoutPosition position = kStreamLayoutPositionNone;
    EXPECT_EQ(GetStreamIdAndLayoutPosition(Parsed(buffer).get(), &streamId, &position), eErrorCodeSuccess);
    EXPECT_EQ(streamId, 4u);
    EXPECT_EQ(position, kStreamLayoutPositionLast);
}

}  // namespace
}  // namespace TSL

// The method codec: one table of field rules per record, and the writer and reader that every table drives.
#include "RPCCommon.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "Base64.h"
#include "Json.h"
#include "JsonMessage.h"
#include "Logger.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

// ---------------------------------------------------------------------------------------------
// Field rules

// How a field travels. Texts are zero-terminated character arrays; kBase64Bytes is a byte
// array whose valid length sits in an int32 field of the same record; kRawObject is a JSON
// object text inserted unescaped.
enum class Kind : uint8_t { kInt32, kUint32, kUint64, kBool, kText, kBase64Text, kBase64Bytes, kRawObject };

// Bits joined with | into Field::rules, so kPreset | kNonEmpty is 4 | 2 = 6. Apart from
// kOnlyWhenNegative they matter only when a record is read: WriteField puts out an optional field
// like any other.
enum Rule : uint8_t {
    // Has no bit of its own, so code cannot test for it with &; it means that kOptional is absent.
    // ReadFields then fails the record, yet still reads the fields that follow.
    kRequired = 0,
    kOptional = 1 << 0,          // a failure never changes the result
    kNonEmpty = 1 << 1,          // an empty string fails like a missing key
    kPreset = 1 << 2,            // set to the preset (texts: cleared) before the key is looked up
    // WriteField tests this by loading an int32 at the field's offset, so the bit belongs on
    // kInt32 rows only.
    kOnlyWhenNegative = 1 << 3,  // written only when the value is negative
};

// What a record member holds, so that a table row cannot name a member of another type.
enum class Storage : uint8_t { kInt32, kUint32, kUint64, kBool, kChars, kBytes };

// Compares exact types at compile time, without conversions: an enum, a short or a std::string
// member falls through to the last branch, where the static_assert stops the build. Widening the
// codec needs a new Storage value here, a Kind, and a case in both WriteField and ReadField.
template <class T>
constexpr Storage StorageOf() {
    if constexpr (std::is_same_v<T, int32_t>) {
        return Storage::kInt32;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return Storage::kUint32;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return Storage::kUint64;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Storage::kBool;
    } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
        return Storage::kChars;
    } else {
        static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, unsigned char>,
                      "a record member the codec cannot carry");
        return Storage::kBytes;
    }
}

// Place and shape of one member, as TSL_AT takes them from the compiler. For arrays, size is the
// whole array, the terminator's byte included.
struct Slot {
    size_t offset;
    size_t size;
    Storage storage;
};

// The slot of one member of record R.
#define TSL_AT(R, member) \
    Slot { offsetof(R, member), sizeof(R::member), StorageOf<std::remove_cv_t<decltype(R::member)>>() }

// Both ends are inclusive. ReadField applies the range to received numbers; WriteField does not
// look at it, so an outside value is sent and then fails in a reader that uses the same table.
struct Range {
    int32_t min;
    int32_t max;
};

// Lets any int32 through, which leaves RapidJSON's IsInt as the only test of the number.
constexpr Range kAnyInt32{INT32_MIN, INT32_MAX};
constexpr Range kOsTypeRange{0, 7};
constexpr Range kAppTypeRange{0, 8};
constexpr Range kPinCodeTypeRange{1, 4};
// The bounds are taken from the enumeration's ends, so a stream type numbered above
// kStreamTypeSpeakerOutput is refused on reading until the upper bound moves with it.
constexpr Range kStreamTypeRange{kStreamTypeNone, kStreamTypeSpeakerOutput};
constexpr Range kEncryptionTypeRange{0, 2};
constexpr Range kVideoCodecRange{kVideoCodecNone, kVideoCodecH264};
constexpr Range kAudioCodecRange{kAudioCodecNone, kAudioCodecPCM16};
constexpr Range kPositionRange{kStreamLayoutPositionNone, kStreamLayoutPositionLast};

// The application type a client reports when its informations do not say.
constexpr int32_t kDefaultAppType = 2;

// Prefixes of the composed keys of a layout swap.
constexpr const char* kFromPrefix = "FROM_";
constexpr const char* kToPrefix = "TO_";

// One table row, the complete recipe for carrying a member in both directions. Rows are constants
// built by the factory functions below, which check the member's type; filling a Field by hand
// skips those checks.
struct Field {
    const char* prefix;  // joined before key, or null
    const char* key;
    Kind kind;
    uint8_t rules;
    // Sixteen bits are enough because MakeField refuses, at compile time, a member that ends
    // beyond 65535 bytes.
    uint16_t offset;
    uint16_t size;
    // Stays 0 for the other kinds, which do not read it.
    uint16_t countOffset;  // kBase64Bytes: the int32 holding the valid byte count
    Range range;           // kInt32 only
    int32_t preset;        // with kPreset, for numbers
};

// Called only when a table row does not match its member; being not constexpr, it stops
// the compilation of that table.
void TableRowDoesNotMatchMember() {}

// Used inside constant expressions: with a true argument the branch is not evaluated, and with a
// false one the evaluation reaches a call that cannot be constant, so the mistake shows up while
// building and not on a peer's message.
constexpr void Expect(bool matches) {
    if (!matches) {
        TableRowDoesNotMatchMember();
    }
}

// The common end of the factory functions. It leaves prefix null and countOffset 0; the prefixed
// Uint32 and Base64Bytes fill those in afterwards.
constexpr Field MakeField(const char* key, Kind kind, Slot slot, uint8_t rules, Range range = kAnyInt32,
                          int32_t preset = 0) {
    // Testing the sum covers both narrowing casts below. A member at offset 65000 with 600 bytes
    // ends at 65600 and is refused, although each number alone would fit.
    Expect(slot.offset + slot.size <= UINT16_MAX);
    return Field{nullptr, key, kind, rules, static_cast<uint16_t>(slot.offset), static_cast<uint16_t>(slot.size),
                 0, range, preset};
}

// The range must not be reversed, or no number could pass. The preset is not compared with the
// range: it is stored as it stands, even when it is a value the peer could not send.
constexpr Field Int32(const char* key, Slot slot, Range range = kAnyInt32, uint8_t rules = kRequired,
                      int32_t preset = 0) {
    Expect(slot.storage == Storage::kInt32 && range.min <= range.max);
    return MakeField(key, Kind::kInt32, slot, rules, range, preset);
}

constexpr Field Uint32(const char* key, Slot slot, uint8_t rules = kRequired) {
    Expect(slot.storage == Storage::kUint32);
    return MakeField(key, Kind::kUint32, slot, rules);
}

// Picked over the other Uint32 when two strings come first. The parts stay separate in the row;
// putKey writes them one after the other and FindMember joins them for the lookup.
constexpr Field Uint32(const char* prefix, const char* key, Slot slot) {
    Field f = Uint32(key, slot);
    f.prefix = prefix;
    return f;
}

constexpr Field Uint64(const char* key, Slot slot, uint8_t rules = kRequired) {
    Expect(slot.storage == Storage::kUint64);
    return MakeField(key, Kind::kUint64, slot, rules);
}

constexpr Field Bool(const char* key, Slot slot, uint8_t rules = kRequired) {
    Expect(slot.storage == Storage::kBool);
    return MakeField(key, Kind::kBool, slot, rules);
}

// More than one byte is demanded because one byte goes to the terminator, which would leave a
// one-byte array no room for text.
constexpr Field Text(const char* key, Slot slot, uint8_t rules = kRequired) {
    Expect(slot.storage == Storage::kChars && slot.size > 1);
    return MakeField(key, Kind::kText, slot, rules);
}

// The member holds the plain text and only the wire carries Base64, so the array is sized for the
// decoded form plus terminator.
constexpr Field Base64Text(const char* key, Slot slot, uint8_t rules = kRequired) {
    Expect(slot.storage == Storage::kChars && slot.size > 1);
    return MakeField(key, Kind::kBase64Text, slot, rules);
}

// Both slots must come from the same record, because reader and writer apply the two offsets to
// one record pointer. The row is marked required here, so a caller cannot make such a field
// optional.
constexpr Field Base64Bytes(const char* key, Slot bytes, Slot count) {
    Expect(bytes.storage == Storage::kBytes && count.storage == Storage::kInt32);
    Field f = MakeField(key, Kind::kBase64Bytes, bytes, kRequired);
    f.countOffset = static_cast<uint16_t>(count.offset);
    return f;
}

// The smallest object text is "{}", which takes three bytes with its terminator; hence the size
// above 2.
constexpr Field RawObject(const char* key, Slot slot) {
    Expect(slot.storage == Storage::kChars && slot.size > 2);
    return MakeField(key, Kind::kRawObject, slot, kRequired);
}

using Fields = std::span<const Field>;

// ---------------------------------------------------------------------------------------------
// Record tables, keys in wire order.

constexpr Field kClientCapabilitiesFields[] = {
    Uint64(kJsonKeyFeatures, TSL_AT(ClientCapabilities, features)),
    Uint32(kJsonKeyFlags, TSL_AT(ClientCapabilities, flags)),
    Int32(kJsonKeyOSType, TSL_AT(ClientCapabilities, osType), kOsTypeRange),
    Uint32(kJsonKeyVersion, TSL_AT(ClientCapabilities, version)),
    Uint64(kJsonKeyNonce, TSL_AT(ClientCapabilities, nonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(ClientCapabilities, timestamp)),
};

// The message also carries an "OPT" object, which has no row because no record member holds it.
// The ServerCapabilities overloads of ToJsonString and JsonTo handle it beside this table.
constexpr Field kServerCapabilitiesFields[] = {
    Uint64(kJsonKeyFeatures, TSL_AT(ServerCapabilities, features)),
    Uint32(kJsonKeyFlags, TSL_AT(ServerCapabilities, flags)),
    Uint32(kJsonKeyVersion, TSL_AT(ServerCapabilities, version)),
    Uint32(kJsonKeyWidth, TSL_AT(ServerCapabilities, width)),
    Uint32(kJsonKeyHeight, TSL_AT(ServerCapabilities, height)),
    Uint64(kJsonKeyNonce, TSL_AT(ServerCapabilities, nonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(ServerCapabilities, timestamp)),
};

// For texts that have to arrive: when the key is missing, empty or unusable, the member ends up
// empty instead of keeping older content, and the record fails.
constexpr uint8_t kPresetNonEmpty = kPreset | kNonEmpty;

// A preset does not make a field optional. Without the keys for osType and appType the record
// holds 0 and 2, but reading still returns -998; only a missing version, preset to 0 and optional,
// is forgiven.
constexpr Field kClientInformationsFields[] = {
    Base64Text(kJsonKeyAppName, TSL_AT(ClientInformations, appName), kPresetNonEmpty),
    Text(kJsonKeyAppVersion, TSL_AT(ClientInformations, appVersion), kPresetNonEmpty),
    Text(kJsonKeyModel, TSL_AT(ClientInformations, model), kPresetNonEmpty),
    Text(kJsonKeyVendor, TSL_AT(ClientInformations, vendor), kPresetNonEmpty),
    Int32(kJsonKeyOSType, TSL_AT(ClientInformations, osType), kOsTypeRange, kPreset, 0),
    Uint32(kJsonKeyVersion, TSL_AT(ClientInformations, version), kPreset | kOptional),
    Int32(kJsonKeyAppType, TSL_AT(ClientInformations, appType), kAppTypeRange, kPreset, kDefaultAppType),
};

// One missing text fails the record, but the other texts are still stored, so a caller that
// accepts partial data can use them despite the error.
constexpr Field kServerInformationsFields[] = {
    Base64Text(kJsonKeyHostname, TSL_AT(ServerInformations, hostname), kPresetNonEmpty),
    Text(kJsonKeyMAC, TSL_AT(ServerInformations, mac), kPresetNonEmpty),
    Text(kJsonKeyModel, TSL_AT(ServerInformations, model), kPresetNonEmpty),
    Text(kJsonKeyVendor, TSL_AT(ServerInformations, vendor), kPresetNonEmpty),
};

constexpr Field kPinCodeConfigFields[] = {
    Int32(kJsonKeyPinCodeType, TSL_AT(PinCodeConfig, pinCodeType), kPinCodeTypeRange),
    Int32(kJsonKeyPinCodeLen, TSL_AT(PinCodeConfig, pinCodeLen)),
    Uint64(kJsonKeyNonce, TSL_AT(PinCodeConfig, nonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(PinCodeConfig, timestamp)),
};

// The optional rows have no preset, so a missing user name or media nonce leaves what the record
// held before. Reset the record first if absence has to be recognisable.
constexpr Field kLogInFields[] = {
    Base64Text(kJsonKeyUsername, TSL_AT(LogInParams, username), kOptional),
    Base64Bytes(kJsonKeyPinCode, TSL_AT(LogInParams, pinCode), TSL_AT(LogInParams, pinCodeLen)),
    Uint64(kJsonKeyNonce, TSL_AT(LogInParams, nonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(LogInParams, timestamp)),
    Uint64(kJsonKeyHIDNonce, TSL_AT(LogInParams, hidNonce)),
    Uint64(kJsonKeyMediaNonce, TSL_AT(LogInParams, mediaNonce), kOptional),
};

// Both shapes of a log-in result begin with "RESULT", whose sign picks the shape.
constexpr Field kLoginAcceptedFields[] = {
    Int32(kJsonKeyResult, TSL_AT(ResultOfLogin, result)),
    Uint32(kJsonKeyClientId, TSL_AT(ResultOfLogin, clientId)),
    Uint64(kJsonKeyNonce, TSL_AT(ResultOfLogin, nonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(ResultOfLogin, timestamp)),
    Uint64(kJsonKeyHIDNonce, TSL_AT(ResultOfLogin, hidNonce)),
    Uint64(kJsonKeyMediaNonce, TSL_AT(ResultOfLogin, mediaNonce)),
};

// The keys for nonce and timestamp are the same as in the accepted shape but land in other
// members, pinCodeNonce and pinCodeTimestamp. The shape must therefore be known before these keys
// are read.
constexpr Field kLoginRefusedFields[] = {
    Int32(kJsonKeyResult, TSL_AT(ResultOfLogin, result)),
    Int32(kJsonKeyPinCodeType, TSL_AT(ResultOfLogin, pinCodeType), kPinCodeTypeRange),
    Int32(kJsonKeyPinCodeLen, TSL_AT(ResultOfLogin, pinCodeLen)),
    Uint64(kJsonKeyNonce, TSL_AT(ResultOfLogin, pinCodeNonce)),
    Uint64(kJsonKeyTimestamp, TSL_AT(ResultOfLogin, pinCodeTimestamp)),
};

constexpr Field kLogOutFields[] = {
    Uint64(kJsonKeyTimestamp, TSL_AT(LogOutParams, timestamp)),
};

// A variable template, because the client's and the server's keep-alive are distinct types with
// equally named members; the offsets are taken anew for each R.
template <class R>
constexpr Field kKeepAliveFields[] = {
    Uint64(kJsonKeySYNC, TSL_AT(R, sync)),
    Uint64(kJsonKeyACK, TSL_AT(R, ack)),
};

// Drives both the writing and the reading of the request. The enumerated members are held to their
// ranges, while sizes and audio figures accept any int32, so their plausibility is the caller's
// business. A missing name leaves the member untouched.
constexpr Field kStreamConfigFields[] = {
    Int32(kJsonKeyType, TSL_AT(StreamConfig, type), kStreamTypeRange),
    Base64Text(kJsonKeyName, TSL_AT(StreamConfig, name), kOptional),
    Int32(kJsonKeyEncryptionType, TSL_AT(StreamConfig, encryptionType), kEncryptionTypeRange),
    Int32(kJsonKeyVideoCodec, TSL_AT(StreamConfig, videoCodec), kVideoCodecRange),
    Int32(kJsonKeyWidth, TSL_AT(StreamConfig, width)),
    Int32(kJsonKeyHeight, TSL_AT(StreamConfig, height)),
    Int32(kJsonKeyAudioCodec, TSL_AT(StreamConfig, audioCodec), kAudioCodecRange),
    Int32(kJsonKeySampleRate, TSL_AT(StreamConfig, sampleRate)),
    Int32(kJsonKeyNumOfChannels, TSL_AT(StreamConfig, numOfChannels)),
    Int32(kJsonKeyBitsPerChannel, TSL_AT(StreamConfig, bitsPerChannel)),
    Int32(kJsonKeyFramesPerChunk, TSL_AT(StreamConfig, framesPerChunk)),
    Int32(kJsonKeyPosition, TSL_AT(StreamConfig, position), kPositionRange),
    Uint64(kJsonKeyVideoNonce, TSL_AT(StreamConfig, videoNonce)),
    Uint64(kJsonKeyAudioNonce, TSL_AT(StreamConfig, audioNonce)),
};

// The record's result member has no row: ReadStreamResponse sets it from the kind of response, and
// a negative one is written as "ERROR" in place of these fields.
constexpr Field kOpenStreamResultFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(ResultOfOpenStream, streamId)),
    Uint64(kJsonKeyVideoNonce, TSL_AT(ResultOfOpenStream, videoNonce)),
    Uint64(kJsonKeyAudioNonce, TSL_AT(ResultOfOpenStream, audioNonce)),
};

// The answers to "StartStream", "ResumeStream" and "UnmuteStream": a negative result travels
// as "ERROR_CODE".
template <class R>
constexpr Field kStreamResultFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(R, streamId)),
    Int32(kJsonKeyErrorCode, TSL_AT(R, result), kAnyInt32, kOptional | kOnlyWhenNegative),
};

// Serves any record with a uint32_t streamId. The name in the message comes from the method given
// beside the table, so one table can stand behind many methods.
template <class R>
constexpr Field kStreamIdFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(R, streamId)),
};

// The position member must be a plain int32_t; StorageOf would not accept an enumeration.
template <class R>
constexpr Field kStreamIdPositionFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(R, streamId)),
    Int32(kJsonKeyPosition, TSL_AT(R, position), kPositionRange),
};

template <class R>
constexpr Field kStreamIdReasonFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(R, streamId)),
    Int32(kJsonKeyReason, TSL_AT(R, reason)),
};

// A message without a usable name still passes. A name that is a string but does not decode clears
// the member, whereas a missing key leaves it alone.
constexpr Field kSetStreamNameFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(SetStreamNameParams, streamId)),
    Base64Text(kJsonKeyName, TSL_AT(SetStreamNameParams, name), kOptional),
};

// The code is written whatever its sign, unlike the one in kStreamResultFields, which appears only
// when negative.
constexpr Field kStreamErrorFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(StreamErrorParams, streamId)),
    Int32(kJsonKeyErrorCode, TSL_AT(StreamErrorParams, errorCode)),
};

// The preset and kOptional together give a default: when the position is missing, not an integer
// or out of range, the record keeps kStreamLayoutPositionFirst and reading succeeds.
constexpr Field kResumeStreamFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(ResumeStreamParams, streamId)),
    Int32(kJsonKeyPosition, TSL_AT(ResumeStreamParams, position), kPositionRange, kPreset | kOptional,
          kStreamLayoutPositionFirst),
};

// Being unsigned, the volume fails when the peer sends a negative number; up to 4294967295 there
// is no other limit here.
constexpr Field kSetStreamVolumeFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(SetStreamVolumeParams, streamId)),
    Uint32(kJsonKeyVolume, TSL_AT(SetStreamVolumeParams, volume)),
};

// All but the frame rate maximum are needed. That one has no preset, so a message without it
// leaves the member as the caller set it.
constexpr Field kStreamLayoutChangedFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(StreamLayoutChangedParams, streamId)),
    Int32(kJsonKeyPosition, TSL_AT(StreamLayoutChangedParams, position), kPositionRange),
    Int32(kJsonKeyX, TSL_AT(StreamLayoutChangedParams, x)),
    Int32(kJsonKeyY, TSL_AT(StreamLayoutChangedParams, y)),
    Int32(kJsonKeyWidth, TSL_AT(StreamLayoutChangedParams, width)),
    Int32(kJsonKeyHeight, TSL_AT(StreamLayoutChangedParams, height)),
    Int32(kJsonKeyNumOfProjectings, TSL_AT(StreamLayoutChangedParams, numOfProjectings)),
    Int32(kJsonKeyFPSMaximum, TSL_AT(StreamLayoutChangedParams, fpsMaximum), kAnyInt32, kOptional),
};

// Two key constants serve four members; the prefixes keep the ends of the swap apart within one
// flat object.
constexpr Field kSwapLayoutFields[] = {
    Uint32(kFromPrefix, kJsonKeyClientId, TSL_AT(ReqSwapStreamLayoutPosition, fromClientId)),
    Uint32(kFromPrefix, kJsonKeyStreamId, TSL_AT(ReqSwapStreamLayoutPosition, fromStreamId)),
    Uint32(kToPrefix, kJsonKeyClientId, TSL_AT(ReqSwapStreamLayoutPosition, toClientId)),
    Uint32(kToPrefix, kJsonKeyStreamId, TSL_AT(ReqSwapStreamLayoutPosition, toStreamId)),
};

constexpr Field kKickOutFields[] = {
    Uint32(kJsonKeyClientId, TSL_AT(Req2KickOutParams, clientId)),
    Int32(kJsonKeyReason, TSL_AT(Req2KickOutParams, reason)),
};

// A missing occupy is tolerated and leaves the member unchanged, so reset or initialise the record
// before reading.
constexpr Field kVCDevicesFields[] = {
    Bool(kJsonKeyUVC, TSL_AT(VCDevicesParams, uvc)),
    Bool(kJsonKeyUAC, TSL_AT(VCDevicesParams, uac)),
    Bool(kJsonKeySpeaker, TSL_AT(VCDevicesParams, speaker)),
    Bool(kJsonKeyOccupy, TSL_AT(VCDevicesParams, occupy), kOptional),
};

constexpr Field kChannelResetFields[] = {
    Uint32(kJsonKeyStreamId, TSL_AT(ChannelResetParams, streamId)),
    Int32(kJsonKeyReason, TSL_AT(ChannelResetParams, reason)),
    Int32(kJsonKeyChannelType, TSL_AT(ChannelResetParams, channelType)),
};

template <class R>
constexpr Field kForwardFields[] = {
    RawObject(kJsonKeyForwardMessage, TSL_AT(R, message)),
};

// The values of the notification builders.
struct ClientIdValue {
    uint32_t clientId;
};
// An aggregate that the builder fills with braces in declaration order. Both members are uint32_t,
// so swapping their declarations would exchange the ids on the wire without a compiler error.
struct ContentIdValues {
    uint32_t clientId;
    uint32_t streamId;
};
struct ContentIdPositionValues {
    uint32_t clientId;
    uint32_t streamId;
    // Declared as int32_t because StorageOf matches exact types; the builder's position converts
    // when the struct is initialised.
    int32_t position;
};

constexpr Field kClientIdFields[] = {
    Uint32(kJsonKeyClientId, TSL_AT(ClientIdValue, clientId)),
};

template <class R>
constexpr Field kContentIdFields[] = {
    Uint32(kJsonKeyClientId, TSL_AT(R, clientId)),
    Uint32(kJsonKeyStreamId, TSL_AT(R, streamId)),
};

// The range has no effect on writing: the builder sends the position it is given, and the
// receiving side decides.
constexpr Field kContentIdPositionFields[] = {
    Uint32(kJsonKeyClientId, TSL_AT(ContentIdPositionValues, clientId)),
    Uint32(kJsonKeyStreamId, TSL_AT(ContentIdPositionValues, streamId)),
    Int32(kJsonKeyPosition, TSL_AT(ContentIdPositionValues, position), kPositionRange),
};

// The single values of the id readers, each read straight into the caller's output.
constexpr Field kStreamIdValue = Uint32(kJsonKeyStreamId, Slot{0, sizeof(uint32_t), Storage::kUint32});
constexpr Field kClientIdValue = Uint32(kJsonKeyClientId, Slot{0, sizeof(uint32_t), Storage::kUint32});
// Its slot is written by hand, since the target is the caller's variable and not a record member.
// This bypasses StorageOf, so the check below has to vouch for the size.
constexpr Field kPositionValue =
    Int32(kJsonKeyPosition, Slot{0, sizeof(_StreamLayoutPosition), Storage::kInt32}, kPositionRange);
// Store copies four bytes to the caller's pointer: a narrower type would be overrun and a wider
// one only partly set.
static_assert(sizeof(_StreamLayoutPosition) == sizeof(int32_t));

// ---------------------------------------------------------------------------------------------
// Raw JSON texts

// Output stream for RapidJSON's writer that never writes past its array but keeps counting,
// so a text that does not fit is known as such.
class BoundedStream final {
public:
    using Ch = char;

    // The capacity leaves out the terminator, which the stream does not write; the user adds it
    // afterwards.
    BoundedStream(char* out, size_t capacity) : mOut(out), mCapacity(capacity) {}
    BoundedStream(const BoundedStream&) = delete;
    BoundedStream& operator=(const BoundedStream&) = delete;

    // With capacity 4 and a text of 6 characters, the first 4 are stored, the length becomes 6 and
    // fits() turns false.
    void Put(char c) {
        if (mLength < mCapacity) {
            mOut[mLength] = c;
        }
        // Counts outside the test on purpose; counting only stored characters would make a cut
        // text look complete.
        ++mLength;
    }
    // RapidJSON's writer expects this function of an output stream; there is nothing buffered to
    // push out.
    void Flush() {}
    // The characters asked for, which is also the number stored only while fits() holds.
    size_t length() const { return mLength; }
    bool fits() const { return mLength <= mCapacity; }

private:
    char* mOut;
    size_t mCapacity;
    size_t mLength = 0;
};

// Scratch memory on the stack for RapidJSON's own stacks, so short texts cost no heap.
constexpr size_t kRapidJsonScratchSize = 1024;

// Writes a value of a parsed message back as compact JSON text plus terminator into out.
// Returns the text's length, or -1 (out then holds the empty text) when it needs more than
// size - 1 characters.
int WriteCompact(const rapidjson::Value& value, char* out, int size) {
    // The pool puts its own bookkeeping and aligned blocks into this array and turns to the heap
    // only when it is used up, hence the strictest alignment.
    alignas(std::max_align_t) char scratch[kRapidJsonScratchSize];
    rapidjson::MemoryPoolAllocator<> pool(scratch, sizeof scratch);
    // Size must be at least 1, since the subtraction is unsigned. A size of 1 gives capacity 0,
    // which no JSON value fits, so the result is -1 and an empty text.
    BoundedStream stream(out, static_cast<size_t>(size) - 1);
    rapidjson::Writer<BoundedStream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>
        writer(stream, &pool);
    // Accept walks the value and feeds the writer; it stops with false when the writer refuses
    // something, such as a double that is not finite. An overflow does not stop it and shows only
    // in fits().
    if (!value.Accept(writer) || !stream.fits()) {
        // Discards the characters already stored, so the caller does not find the beginning of a
        // cut text.
        out[0] = '\0';
        return -1;
    }
    // In bounds, because a text that fits is at most size - 1 characters long.
    out[stream.length()] = '\0';
    return static_cast<int>(stream.length());
}

// Accepts the events of exactly one JSON value nested no deeper than maxDepth containers.
class ShapeChecker final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ShapeChecker> {
public:
    explicit ShapeChecker(int maxDepth) : mMaxDepth(maxDepth) {}

    // The base class sends the events without a handler of their own here: numbers, strings,
    // literals and object keys. A scalar at the root thereby marks the value as started without
    // making the root an object.
    bool Default() {
        mStarted = true;
        return true;
    }
    bool StartObject() {
        // Must look at mStarted before the next line sets it. For [{}] the array has started the
        // value already, so the inner object does not count as the root.
        mRootIsObject = mRootIsObject || !mStarted;
        mStarted = true;
        // Returning false makes the reader stop with an error, so the depth limit also bounds the
        // reader's recursion. With a limit of 2, [[1]] passes and [[[1]]] stops at its third
        // bracket.
        return ++mDepth <= mMaxDepth;
    }
    bool EndObject(rapidjson::SizeType) {
        --mDepth;
        return true;
    }
    bool StartArray() {
        mStarted = true;
        return ++mDepth <= mMaxDepth;
    }
    bool EndArray(rapidjson::SizeType) {
        --mDepth;
        return true;
    }
    // Says something only after a parse without error, since the flag is set at the very first
    // event.
    bool rootIsObject() const { return mRootIsObject; }

private:
    int mMaxDepth;
    int mDepth = 0;
    bool mStarted = false;
    bool mRootIsObject = false;
};

// True when text is one well-formed JSON value (an object, when objectOnly) that, placed at
// enclosingDepth containers deep in a message, keeps the message within the nesting a peer's
// parser accepts.
bool IsJsonText(const char* text, bool objectOnly, int enclosingDepth) {
    // The text is checked as a stream of events and no document is built, so the cost in memory is
    // the reader's own stack, which begins in this scratch.
    alignas(std::max_align_t) char scratch[kRapidJsonScratchSize];
    rapidjson::MemoryPoolAllocator<> pool(scratch, sizeof scratch);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(&pool);
    // The text may use only the levels its surroundings leave free: at depth 2 that is
    // kMaxNestingDepth - 2.
    ShapeChecker checker(Json::kMaxNestingDepth - enclosingDepth);
    rapidjson::StringStream in(text);
    // Besides bad syntax and excess depth, an empty text and anything but white space after the
    // value count as errors. The latter matters because the text is pasted into a message, where a
    // trailing ',"X":1' would add members.
    if (reader.Parse<rapidjson::kParseDefaultFlags>(in, checker).IsError()) {
        return false;
    }
    return !objectOnly || checker.rootIsObject();
}

// A raw value of a record sits in "PARAMS" inside the message object.
constexpr int kRawMemberDepth = 2;
// The bare JSON parameter of a notification sits in the message object itself.
constexpr int kRawParamsDepth = 1;

// ---------------------------------------------------------------------------------------------
// Writing

// Appends one message to a caller's buffer, never past its end and always leaving room for the
// terminator. A message that does not fit, or that a caller's value would make malformed,
// leaves the buffer empty: the framing drops an empty packet, so nothing broken goes out.
class MessageWriter final {
public:
    // what names the message in the log line of a failure.
    MessageWriter(const char* what, char* buffer, int size)
        : mWhat(what), mBuffer(buffer), mCapacity(static_cast<size_t>(size) - 1) {}
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    // Works like BoundedStream: storing stops at the capacity, counting goes on, and finish()
    // compares the two.
    void put(char c) {
        if (mLength < mCapacity) {
            mBuffer[mLength] = c;
        }
        ++mLength;
    }

    void put(std::string_view s) {
        // Also protects the subtraction inside, which is unsigned. With capacity 10 and length 8,
        // a text of 5 stores 2 characters and the length becomes 13, so any later put() only
        // counts.
        if (mLength < mCapacity) {
            std::memcpy(mBuffer + mLength, s.data(), std::min(s.size(), mCapacity - mLength));
        }
        mLength += s.size();
    }

    // A JSON string with its quotes; the characters that JSON does not allow raw are escaped.
    void putQuoted(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        put('"');
        for (const char c : s) {
            // Where char is signed, the bytes of non-ASCII characters are negative and would pass
            // for control characters in the comparison with 0x20.
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                if (u < 0x20) {
                    const char escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
                    put(std::string_view(escaped, sizeof escaped));
                } else {
                    // Everything from 0x20 up goes out as it is, which keeps the bytes of UTF-8
                    // sequences together.
                    put(c);
                }
            }
        }
        put('"');
    }

    template <class Integer>
    void putNumber(Integer value) {
        // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run
        // out of room and its error code needs no test.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        put(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

    // The Base64 form of len bytes with its quotes, encoded in place.
    void putBase64(const unsigned char* data, int len) {
        put('"');
        // A length below 1 leaves just the two quotes, an empty string.
        if (len > 0) {
            // Four characters for each started group of three bytes: 3 bytes give 4 * (5 / 3) = 4
            // characters, 4 bytes give 4 * (6 / 3) = 8.
            const size_t encoded = 4 * ((static_cast<size_t>(len) + 2) / 3);
            // All or nothing, unlike put(), because the encoder writes straight into the buffer.
            // When there is no room, only the length grows, so that finish() reports the overflow
            // with the full size needed.
            if (mLength + encoded <= mCapacity) {
                Base64Encode(data, len, mBuffer + mLength, static_cast<int>(encoded));
            }
            mLength += encoded;
        }
        put('"');
    }

    // Keys are written without escaping, so prefix and key must be constants that hold no quote,
    // backslash or control character.
    void putKey(const char* prefix, const char* key) {
        if (!mFirstMember) {
            put(',');
        }
        mFirstMember = false;
        put('"');
        if (prefix != nullptr) {
            put(prefix);
        }
        put(key);
        put("\":");
    }

    // Opens an object member; the members that follow are separated by commas.
    void beginObject() {
        put('{');
        // The first key of the new object must not be preceded by a comma.
        mFirstMember = true;
    }
    void endObject() {
        put('}');
        // Back in the enclosing object, which now has at least this member, so the next key there
        // needs a comma. This is why one flag is enough for nested objects.
        mFirstMember = false;
    }

    // Marks the message as failed without ending the caller's flow: the remaining puts still run,
    // and finish() throws the result away. Only the first reason is logged, as the later ones
    // often follow from it.
    void refuse(const char* reason) {
        if (!mRefused) {
            Logger::SharedInstance()->error("RPCCommon: \"%s\" not written: %s", mWhat, reason);
        }
        mRefused = true;
    }

    // The text's length, or -998 / -982 with the buffer emptied.
    int finish() {
        // Looked at before the length, so a message that is both refused and too long returns -998
        // and not -982.
        if (mRefused) {
            mBuffer[0] = '\0';
            return eErrorCodeInvalid;
        }
        if (mLength > mCapacity) {
            // Both figures include the terminator, so the first is the buffer size that would have
            // been enough.
            Logger::SharedInstance()->error("RPCCommon: \"%s\" needs %zu bytes, the buffer holds %zu", mWhat,
                                            mLength + 1, mCapacity + 1);
            mBuffer[0] = '\0';
            return eErrorCodeOverflow;
        }
        // The length is at most mCapacity here, which is the index of the buffer's last byte.
        mBuffer[mLength] = '\0';
        return static_cast<int>(mLength);
    }

private:
    const char* mWhat;
    // The caller's memory, not owned. Until finish() runs it has no terminator and may hold part
    // of a message, so each path that creates a writer must end with finish().
    char* mBuffer;
    size_t mCapacity;  // characters, the terminator excluded
    size_t mLength = 0;  // characters the message needs so far, even past the capacity
    bool mFirstMember = true;
    // Once set it stays set; there is no way back to a valid message.
    bool mRefused = false;
};

// Copies bytes instead of casting the pointer, which avoids alignment and aliasing trouble. T must
// be the member's real type, which the factory functions ensured for each kind.
template <class T>
T Load(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const std::byte*>(record) + offset, sizeof value);
    return value;
}

// The number of bytes written follows from the argument's type, so callers cast to the exact
// member type first; passing a wider integer would run into the next member.
template <class T>
void Store(void* record, size_t offset, T value) {
    std::memcpy(static_cast<std::byte*>(record) + offset, &value, sizeof value);
}

// The result need not be terminated when the array is full, so its users measure it with strnlen
// and the field's size.
const char* CharsAt(const void* record, const Field& f) {
    return reinterpret_cast<const char*>(static_cast<const std::byte*>(record) + f.offset);
}

void WriteField(MessageWriter& w, const Field& f, const void* record) {
    // Decided before the key is written; leaving later would strand a key without a value in the
    // message.
    if ((f.rules & kOnlyWhenNegative) != 0 && Load<int32_t>(record, f.offset) >= 0) {
        return;
    }
    w.putKey(f.prefix, f.key);
    switch (f.kind) {
    case Kind::kInt32: w.putNumber(Load<int32_t>(record, f.offset)); break;
    case Kind::kUint32: w.putNumber(Load<uint32_t>(record, f.offset)); break;
    case Kind::kUint64: w.putNumber(Load<uint64_t>(record, f.offset)); break;
    case Kind::kBool: w.put(Load<bool>(record, f.offset) ? "true" : "false"); break;
    // An array filled to its last byte is written whole and not read beyond. A reader with the
    // same array size then refuses it, as it insists on room for the terminator.
    case Kind::kText: w.putQuoted(std::string_view(CharsAt(record, f), strnlen(CharsAt(record, f), f.size))); break;
    case Kind::kBase64Text: {
        const char* text = CharsAt(record, f);
        // The length stops at the first zero character, so the terminator is not encoded.
        w.putBase64(reinterpret_cast<const unsigned char*>(text), static_cast<int>(strnlen(text, f.size)));
        break;
    }
    case Kind::kBase64Bytes: {
        // The count comes from the record and not from the wire. One larger than the array would
        // make the encoder read past the member, so it is refused and an empty string stands in; a
        // negative one passes the test and also gives an empty string.
        const int32_t count = Load<int32_t>(record, f.countOffset);
        const bool fits = count <= static_cast<int32_t>(f.size);
        if (!fits) {
            w.refuse("the byte count exceeds its field");
        }
        w.putBase64(reinterpret_cast<const unsigned char*>(CharsAt(record, f)), fits ? count : 0);
        break;
    }
    case Kind::kRawObject: {
        const char* text = CharsAt(record, f);
        // The terminator must be established first, because IsJsonText reads until it finds one.
        // The left side of || is evaluated first and keeps an unterminated array from reaching it.
        if (strnlen(text, f.size) == f.size || !IsJsonText(text, true, kRawMemberDepth)) {
            w.refuse("the forwarded text is not one JSON object");
        } else {
            // Pasted without quotes or escapes, so the peer sees an object and not a string. This
            // is acceptable only because the whole text has just been checked.
            w.put(text);
        }
        break;
    }
    }
}

// Puts the rows out in table order, so the order of a table is the order on the wire. An empty
// table gives {}.
void WriteFields(MessageWriter& w, Fields fields, const void* record) {
    w.beginObject();
    for (const Field& f : fields) {
        WriteField(w, f, record);
    }
    w.endObject();
}

// Has to run before a MessageWriter is made, whose constructor subtracts 1 from the size and
// assumes a buffer. On failure the buffer is left as it is, not emptied.
bool CanWrite(const char* what, const void* record, char* buffer, int size) {
    if (record == nullptr || buffer == nullptr || size < 1) {
        Logger::SharedInstance()->error("RPCCommon: \"%s\" not written: no record or no buffer (size %d)", what,
                                        size);
        return false;
    }
    return true;
}

// The id serves as an index into kMethodIdString, so it has to pass here before a name is looked
// up for an id that comes from a caller.
bool ValidMethod(MethodId method) {
    return method >= 0 && method < kMethodIdCount;
}

// {"METHOD":"name"
void OpenNotification(MessageWriter& w, MethodId method) {
    // Leaves the message object open; the caller adds the closing brace after the parameters. The
    // envelope is written with plain puts, so it does not touch the comma flag used by putKey().
    w.put("{\"METHOD\":\"");
    w.put(kMethodIdString[method]);
    w.put('"');
}

// {"METHOD":"name","ID":id
void OpenRequest(MessageWriter& w, MethodId method, int id) {
    OpenNotification(w, method);
    w.put(",\"ID\":");
    w.putNumber(id);
}

// {"ID":id
void OpenResponse(MessageWriter& w, int id) {
    w.put("{\"ID\":");
    w.putNumber(id);
}

// Starts with a comma because the envelope member before it has been written already and putKey()
// is not involved.
constexpr std::string_view kParamsMember = ",\"PARAMS\":";
constexpr std::string_view kResultMember = ",\"RESULT\":";
// Names responses in log lines only; it is not part of any message.
constexpr const char* kResponseName = "response";

// A request whose id the peer's envelope parser refuses must not be written.
constexpr int kNoRequestId = -1;

// Returns the length of the text or a negative code. A method without an entry in kMethodIdString
// must not get here, as the name is looked up before anything is checked.
int WriteNotification(MethodId method, Fields fields, const void* record, char* buffer, int size) {
    if (!CanWrite(kMethodIdString[method], record, buffer, size)) {
        return eErrorCodeInvalid;
    }
    MessageWriter w(kMethodIdString[method], buffer, size);
    OpenNotification(w, method);
    w.put(kParamsMember);
    WriteFields(w, fields, record);
    w.put('}');
    return w.finish();
}

int WriteRequest(MethodId method, int id, Fields fields, const void* record, char* buffer, int size) {
    if (!CanWrite(kMethodIdString[method], record, buffer, size)) {
        return eErrorCodeInvalid;
    }
    MessageWriter w(kMethodIdString[method], buffer, size);
    // Writing goes on after the refusal, but finish() then empties the buffer and returns -998, so
    // the request cannot go out with this id.
    if (id == kNoRequestId) {
        w.refuse("a request needs an id other than -1");
    }
    OpenRequest(w, method, id);
    w.put(kParamsMember);
    WriteFields(w, fields, record);
    w.put('}');
    return w.finish();
}

// Unlike a request, a response takes any id as it is, since it only repeats the one it answers.
int WriteResponse(int id, Fields fields, const void* record, char* buffer, int size) {
    if (!CanWrite(kResponseName, record, buffer, size)) {
        return eErrorCodeInvalid;
    }
    MessageWriter w(kResponseName, buffer, size);
    OpenResponse(w, id);
    w.put(kResultMember);
    WriteFields(w, fields, record);
    w.put('}');
    return w.finish();
}

// ---------------------------------------------------------------------------------------------
// Reading

// Longest composed key: a prefix joined to a key constant.
constexpr size_t kMaxComposedKey = 64;

const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* key) {
    // RapidJSON's own FindMember may be called only on objects, so any other value is treated as
    // having no members. A message whose parameters are a number or an array thus fails field by
    // field instead of asserting.
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto it = object.FindMember(key);  // the first member of that name
    return it == object.MemberEnd() ? nullptr : &it->value;
}

const rapidjson::Value* FindMember(const rapidjson::Value& object, const Field& f) {
    if (f.prefix == nullptr) {
        return FindMember(object, f.key);
    }
    char key[kMaxComposedKey];
    const int length = std::snprintf(key, sizeof key, "%s%s", f.prefix, f.key);
    // snprintf returns the length it would have needed, so 64 or more means the key was cut.
    // Searching for a cut key could hit a different member, so the field counts as missing.
    if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
        return nullptr;
    }
    return FindMember(object, key);
}

void PresetField(const Field& f, void* record) {
    std::byte* at = static_cast<std::byte*>(record) + f.offset;
    switch (f.kind) {
    case Kind::kInt32: Store(record, f.offset, f.preset); break;
    case Kind::kUint32: Store(record, f.offset, static_cast<uint32_t>(f.preset)); break;
    case Kind::kUint64: Store(record, f.offset, static_cast<uint64_t>(f.preset)); break;
    case Kind::kBool: Store(record, f.offset, f.preset != 0); break;
    // Texts and byte arrays are zeroed to the end, which leaves an empty, terminated text.
    default: std::memset(at, 0, f.size); break;
    }
}

// Texts are taken up to their first zero character.
bool ReadString(const rapidjson::Value& v, const Field& f, void* record) {
    if (!v.IsString()) {
        return false;
    }
    const char* s = v.GetString();
    const size_t length = std::strlen(s);
    char* field = reinterpret_cast<char*>(static_cast<std::byte*>(record) + f.offset);
    // Plain text is checked before the member is touched, so a refused text leaves the old content
    // unless kPreset has cleared it. A char[16] takes at most 15 characters.
    if (f.kind == Kind::kText) {
        // A text that would lose its terminator, or be cut, is refused like a bad number.
        if (((f.rules & kNonEmpty) != 0 && length == 0) || length > f.size - 1u) {
            return false;
        }
        // Clears the whole array and not just one terminator, so nothing of a longer earlier text
        // stays behind the new one.
        std::memset(field, 0, f.size);
        std::memcpy(field, s, length);
        return true;
    }
    // Base64 kinds are cleared first, so a string that fails later does not leave the old value,
    // in contrast to plain text above.
    std::memset(field, 0, f.size);
    if ((f.rules & kNonEmpty) != 0 && length == 0) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(field);
    if (f.kind == Kind::kBase64Text) {
        // Leaves room for the terminator; a text that does not decode, or decodes to more,
        // is left empty, and then fails a field that must not be empty.
        Base64Decode(s, static_cast<int>(length), bytes, f.size - 1);
        return (f.rules & kNonEmpty) == 0 || field[0] != '\0';
    }
    // The decoder may fill the whole array here, since bytes carry no terminator and their number
    // is kept in the separate count member.
    const int32_t count = Base64Decode(s, static_cast<int>(length), bytes, f.size);
    Store(record, f.countOffset, count);
    return true;
}

// The text of the message that ReadParams is reading on this thread, or null: a field
// kept as JSON text (kRawObject) is cut from it, so that a forwarded object travels byte
// for byte (written again, its numbers could change in the last place at every hop, and
// its length could grow past the limit).
thread_local const char* tReadingText = nullptr;

class ReadingText final {
public:
    // Remembers the previous pointer instead of assuming null, so a read nested in another on the
    // same thread gives the outer one its text back.
    explicit ReadingText(const char* text) : mSaved(tReadingText) { tReadingText = text; }
    // Runs on each way out of ReadParams, so the pointer does not outlast the read for which it
    // was set.
    ~ReadingText() { tReadingText = mSaved; }
    ReadingText(const ReadingText&) = delete;
    ReadingText& operator=(const ReadingText&) = delete;

private:
    const char* mSaved;
};

// Finds, in a message's text, the object that is the value of the first member key of the
// first "PARAMS" member of the message object (the members the reader's FindMember picks).
class ParamsMemberSpan final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ParamsMemberSpan> {
public:
    // Keeps a reference to the stream and reads positions from it, so in must be the very stream
    // the reader consumes, and it must outlive this object.
    ParamsMemberSpan(const rapidjson::StringStream& in, const char* key) : mIn(in), mKey(key) {}

    // False when the member is missing, is not an object, or the text ended first: mEnd is set
    // only at the target's closing brace.
    bool found() const { return mEnd > mBegin; }
    size_t begin() const { return mBegin; }
    size_t length() const { return mEnd - mBegin; }

    bool Default() {
        // A scalar uses up the expectation set by its key. Otherwise, after "PARAMS":5, the next
        // object in the text would be taken for the parameters.
        mNext = Next::kNone;
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        mNext = Next::kNone;
        // Depth 1 is the message object itself. The name is marked as seen whatever its value
        // turns out to be, so a second "PARAMS" is ignored just as the document lookup ignores it.
        if (mDepth == 1 && !mParamsSeen && Is(s, n, JsonMessage::kJsonParams)) {
            mParamsSeen = true;
            mNext = Next::kParams;
        } else if (mDepth == 2 && mInParams && !mKeySeen && Is(s, n, mKey)) {
            mKeySeen = true;
            mNext = Next::kTarget;
        }
        return true;
    }
    // For {"PARAMS":{"K":{}}} and the key K, the third brace sits at position 15. The stream
    // stands at 16 by then, so mBegin is 15; the closing brace moves it to 17, so the length is 2.
    bool StartObject() {
        ++mDepth;
        if (mNext == Next::kParams) {
            mInParams = true;
        } else if (mNext == Next::kTarget) {
            mBegin = mIn.Tell() - 1;  // the '{' is taken already
            // From here on only the closing brace at this same depth ends the span; objects nested
            // in the target close at greater depths.
            mTargetDepth = mDepth;
        }
        mNext = Next::kNone;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        // mTargetDepth is -1 until the target opens, and no depth seen here equals that.
        if (mDepth == mTargetDepth) {
            mEnd = mIn.Tell();  // the '}' is taken already
            // Stopping makes the reader report a termination error, so the caller must ask found()
            // and not the parse result.
            return false;       // nothing more to look for
        }
        // Leaving an object at this level ends the parameters, so members of later objects at the
        // same depth are not searched.
        if (mDepth == 2) {
            mInParams = false;
        }
        --mDepth;
        return true;
    }
    bool StartArray() {
        mNext = Next::kNone;
        // Arrays count as levels too, so that objects inside them are not mistaken for members of
        // the message or of its parameters.
        ++mDepth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --mDepth;
        return true;
    }

private:
    enum class Next { kNone, kParams, kTarget };
    // The lengths are compared first, so a key that merely begins with the wanted name does not
    // match.
    static bool Is(const char* s, rapidjson::SizeType n, const char* key) {
        return std::strlen(key) == n && std::memcmp(s, key, n) == 0;
    }

    const rapidjson::StringStream& mIn;
    const char* mKey;
    // What the value after the latest key is expected to be; each value event and each new key
    // resets it.
    Next mNext = Next::kNone;
    int mDepth = 0;
    int mTargetDepth = -1;
    bool mParamsSeen = false;
    bool mInParams = false;
    bool mKeySeen = false;
    size_t mBegin = 0;
    size_t mEnd = 0;
};

bool ReadRawObject(const rapidjson::Value& v, const Field& f, void* record) {
    // Tests the parsed value before any text is scanned. Both lookups take the first member of a
    // name, so the span found below belongs to this same value.
    if (!v.IsObject()) {
        return false;
    }
    char* field = static_cast<char*>(static_cast<void*>(static_cast<std::byte*>(record) + f.offset));
    // A composed key cannot be searched in the text, since the scan compares with f.key alone;
    // such a field would take the rewritten form below.
    if (tReadingText != nullptr && f.prefix == nullptr) {
        rapidjson::StringStream in(tReadingText);
        ParamsMemberSpan span(in, f.key);
        rapidjson::Reader reader;
        // A second pass over the whole message, used only for positions. The result is ignored
        // because a successful scan ends early on purpose.
        reader.Parse<rapidjson::kParseDefaultFlags>(in, span);
        if (span.found()) {
            // The limit applies to the text as received.
            if (span.length() + 1 > f.size) {
                return false;
            }
            // The member is touched only after the size check, so an object that is too long
            // leaves the old content in place.
            std::memcpy(field, tReadingText + span.begin(), span.length());
            field[span.length()] = '\0';
            return true;
        }
    }
    // The way out when there is no source text or no span: the parsed value is written again as
    // compact JSON. It goes through a local array because WriteCompact empties its output on
    // failure, which would otherwise wipe the member.
    std::array<char, kForwardMessageSize> text;
    static_assert(sizeof text >= sizeof(ForwardMessageParams::message));
    // WriteCompact is told f.size as its limit, so the local array must be at least that large.
    if (f.size > text.size()) {
        return false;
    }
    const int length = WriteCompact(v, text.data(), f.size);
    if (length < 1) {
        return false;
    }
    std::memcpy(static_cast<std::byte*>(record) + f.offset, text.data(), static_cast<size_t>(length) + 1);
    return true;
}

// True when the key passed and its value is stored.
bool ReadField(const rapidjson::Value& object, const Field& f, void* record) {
    // Comes before the lookup, so every later way of failing leaves the preset and not an older
    // value.
    if ((f.rules & kPreset) != 0) {
        PresetField(f, record);
    }
    const rapidjson::Value* v = FindMember(object, f);
    if (v == nullptr) {
        return false;
    }
    switch (f.kind) {
    case Kind::kInt32:
        // IsInt accepts only integers that fit 32 bits with sign: 3000000000 and 1.0 both fail
        // before the range is looked at, and GetInt is called only after it has passed.
        if (!v->IsInt() || v->GetInt() < f.range.min || v->GetInt() > f.range.max) {
            return false;
        }
        Store(record, f.offset, static_cast<int32_t>(v->GetInt()));
        return true;
    case Kind::kUint32:
        // Negative numbers fail here, -1 for example, and so does anything above 4294967295. The
        // informations readers further down are more tolerant with ids.
        if (!v->IsUint()) {
            return false;
        }
        Store(record, f.offset, static_cast<uint32_t>(v->GetUint()));
        return true;
    case Kind::kUint64:
        if (!v->IsUint64()) {
            return false;
        }
        Store(record, f.offset, static_cast<uint64_t>(v->GetUint64()));
        return true;
    case Kind::kBool:
        if (!v->IsBool()) {
            return false;
        }
        Store(record, f.offset, v->IsTrue());
        return true;
    case Kind::kText:
    case Kind::kBase64Text:
    case Kind::kBase64Bytes: return ReadString(*v, f, record);
    case Kind::kRawObject: return ReadRawObject(*v, f, record);
    }
    // Not reached by any enumerator, as each case above returns.
    return false;
}

// Does not stop at the first failure: the fields that pass are stored even when the result is
// -998. Members of the object that no row names are ignored.
int ReadFields(const rapidjson::Value& object, Fields fields, void* record) {
    bool passed = true;
    for (const Field& f : fields) {
        // The read stands on the left of && so that it also runs for optional fields; only its
        // failure is forgiven for them.
        if (!ReadField(object, f, record) && (f.rules & kOptional) == 0) {
            passed = false;
        }
    }
    return passed ? eErrorCodeSuccess : eErrorCodeInvalid;
}

int ReadParams(JsonMessage* message, Fields fields, void* record) {
    if (message == nullptr || record == nullptr) {
        return eErrorCodeInvalid;
    }
    // Must stay alive during ReadFields, which finds the text through the thread-local pointer; as
    // an unnamed temporary it would be gone before the next line.
    const ReadingText reading(message->sourceText());
    return ReadFields(message->getParams(), fields, record);
}

// A response that failed to read must never read as a success.
int FailedResponse(int rc, int32_t* result) {
    // Replaces only a result that looks like success: with rc -998, a result of 0 becomes -998,
    // while a refusal of -5 that was read already is kept.
    if (rc != eErrorCodeSuccess && *result >= 0) {
        *result = eErrorCodeInvalid;
    }
    return rc;
}

// The result an error response stands for: its code, or -999 when the peer sent no negative code.
int32_t ErrorResponseResult(JsonMessage* message) {
    const int code = message->getErrorCode();
    // A peer's code of 0 or above would read as success to the users of result, so it is replaced.
    return code < 0 ? code : eErrorCodeUnknown;
}

// Readers of the responses to "OpenStream", "StartStream", "ResumeStream" and "UnmuteStream".
template <class R>
int ReadStreamResponse(JsonMessage* message, R* p, Fields fields) {
    if (message == nullptr || p == nullptr) {
        return eErrorCodeInvalid;
    }
    // Returns success because the message itself was understood; the peer's refusal is in
    // p->result. Callers must check both, and the other members are not touched on this path.
    if (message->getType() == JsonMessage::kTypeErrorResponse) {
        p->result = ErrorResponseResult(message);
        return eErrorCodeSuccess;
    }
    // Success is assumed before the fields are read, because a good response does not mention its
    // result: the code is optional in one table and absent from the other.
    p->result = eErrorCodeSuccess;
    return FailedResponse(ReadFields(message->getResult(), fields, p), &p->result);
}

template <class R>
void ZeroFill(R* p) {
    // The codec depends on the same two properties: offsetof needs standard layout, and copying
    // members as bytes needs a trivially copyable type. Adding a std::string to a record stops the
    // build here.
    static_assert(std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>);
    if (p != nullptr) {
        std::memset(p, 0, sizeof *p);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The records that follow one pattern, one row each.

#define TSL_RESET(R) \
    void Reset(R* p) { ZeroFill(p); }

// Defines writer and reader from one table, so the two directions cannot drift apart in keys or
// rules. The method matters only to the writer; the reader does not compare it and relies on the
// caller having picked the right record.
#define TSL_NOTIFICATION(R, method, fields)                                                     \
    int ToJsonString(const R* p, char* buffer, int size) {                                      \
        return WriteNotification(method, fields, p, buffer, size);                              \
    }                                                                                           \
    int JsonTo(JsonMessage* message, R* p) { return ReadParams(message, fields, p); }

// As TSL_NOTIFICATION, with the request's id passed beside the record. JsonTo does not return that
// id; it belongs to the envelope.
#define TSL_REQUEST(R, method, fields)                                                          \
    int ToJsonString(const R* p, int id, char* buffer, int size) {                              \
        return WriteRequest(method, id, fields, p, buffer, size);                               \
    }                                                                                           \
    int JsonTo(JsonMessage* message, R* p) { return ReadParams(message, fields, p); }

// A negative result is sent inside "RESULT" as "ERROR_CODE", so the receiver still learns which
// stream is meant.
#define TSL_STREAM_RESPONSE(R)                                                                  \
    int ToJsonString(const R* p, int id, char* buffer, int size) {                              \
        return WriteResponse(id, kStreamResultFields<R>, p, buffer, size);                      \
    }                                                                                           \
    int JsonTo(JsonMessage* message, R* p) { return ReadStreamResponse(message, p, kStreamResultFields<R>); }

// Resetting before JsonTo gives defined values to members whose key is missing, since a field
// without kPreset is then left as it was.
TSL_RESET(ClientCapabilities)
TSL_RESET(ServerCapabilities)
TSL_RESET(ClientInformations)
TSL_RESET(ServerInformations)
TSL_RESET(PinCodeConfig)
TSL_RESET(LogInParams)
TSL_RESET(ResultOfLogin)
TSL_RESET(LogOutParams)
TSL_RESET(ClientKeepAliveParams)
TSL_RESET(ServerKeepAliveParams)
TSL_RESET(StreamConfig)
TSL_RESET(ResultOfOpenStream)
TSL_RESET(SetStreamNameParams)
TSL_RESET(StreamReadyParams)
TSL_RESET(StreamErrorParams)
TSL_RESET(CloseStreamParams)
TSL_RESET(StartStreamParams)
TSL_RESET(StopStreamParams)
TSL_RESET(PauseStreamParams)
TSL_RESET(ResumeStreamParams)
TSL_RESET(MuteStreamParams)
TSL_RESET(UnmuteStreamParams)
TSL_RESET(ResultOfStartStream)
TSL_RESET(ResultOfResumeStream)
TSL_RESET(ResultOfUnmuteStream)
TSL_RESET(FullScreenParams)
TSL_RESET(AutoLayoutParams)
TSL_RESET(SetStreamLayoutPostitionParams)
TSL_RESET(StreamLayoutChangedParams)
TSL_RESET(ReqStartStream)
TSL_RESET(ReqStopStream)
TSL_RESET(ReqPauseStream)
TSL_RESET(ReqResumeStream)
TSL_RESET(ReqKeyFrame)
TSL_RESET(ReqMuteStreamParams)
TSL_RESET(ReqUnmuteStreamParams)
TSL_RESET(ReqSetStreamLayoutPositionParams)
TSL_RESET(ReqKeyFrameParams)

TSL_NOTIFICATION(ClientCapabilities, kMethodIdSetCapabilities, kClientCapabilitiesFields)
TSL_NOTIFICATION(ClientInformations, kMethodIdUpdateClientInformations, kClientInformationsFields)
TSL_NOTIFICATION(ServerInformations, kMethodIdUpdateServerInformations, kServerInformationsFields)
TSL_NOTIFICATION(PinCodeConfig, kMethodIdSetPinCodeConfig, kPinCodeConfigFields)
TSL_REQUEST(LogInParams, kMethodIdLogIn, kLogInFields)
TSL_NOTIFICATION(LogOutParams, kMethodIdLogOut, kLogOutFields)
TSL_NOTIFICATION(ClientKeepAliveParams, kMethodIdKeepAlive, kKeepAliveFields<ClientKeepAliveParams>)
TSL_NOTIFICATION(ServerKeepAliveParams, kMethodIdKeepAlive, kKeepAliveFields<ServerKeepAliveParams>)

TSL_REQUEST(StreamConfig, kMethodIdOpenStream, kStreamConfigFields)
TSL_NOTIFICATION(SetStreamNameParams, kMethodIdSetStreamName, kSetStreamNameFields)
TSL_NOTIFICATION(StreamReadyParams, kMethodIdStreamReady, kStreamIdFields<StreamReadyParams>)
TSL_NOTIFICATION(StreamErrorParams, kMethodIdStreamError, kStreamErrorFields)
TSL_NOTIFICATION(CloseStreamParams, kMethodIdCloseStream, kStreamIdReasonFields<CloseStreamParams>)
TSL_REQUEST(StartStreamParams, kMethodIdStartStream, kStreamIdPositionFields<StartStreamParams>)
TSL_NOTIFICATION(StopStreamParams, kMethodIdStopStream, kStreamIdFields<StopStreamParams>)
TSL_NOTIFICATION(PauseStreamParams, kMethodIdPauseStream, kStreamIdFields<PauseStreamParams>)
TSL_REQUEST(ResumeStreamParams, kMethodIdResumeStream, kResumeStreamFields)
TSL_NOTIFICATION(MuteStreamParams, kMethodIdMuteStream, kStreamIdFields<MuteStreamParams>)
TSL_REQUEST(UnmuteStreamParams, kMethodIdUnmuteStream, kStreamIdFields<UnmuteStreamParams>)
TSL_NOTIFICATION(SetStreamVolumeParams, kMethodIdSetStreamVolume, kSetStreamVolumeFields)
TSL_STREAM_RESPONSE(ResultOfStartStream)
TSL_STREAM_RESPONSE(ResultOfResumeStream)
TSL_STREAM_RESPONSE(ResultOfUnmuteStream)

TSL_NOTIFICATION(FullScreenParams, kMethodIdFullScreen, kStreamIdFields<FullScreenParams>)
TSL_NOTIFICATION(AutoLayoutParams, kMethodIdAutoLayout, kStreamIdFields<AutoLayoutParams>)
TSL_NOTIFICATION(SetStreamLayoutPostitionParams, kMethodIdSetStreamLayoutPostition,
                 kStreamIdPositionFields<SetStreamLayoutPostitionParams>)
TSL_NOTIFICATION(StreamLayoutChangedParams, kMethodIdStreamLayoutChanged, kStreamLayoutChangedFields)
TSL_NOTIFICATION(ReqSwapStreamLayoutPosition, kMethodIdReqSwapStreamLayoutPosition, kSwapLayoutFields)
TSL_NOTIFICATION(Req2KickOutParams, kMethodIdReq2KickOut, kKickOutFields)
TSL_NOTIFICATION(VCDevicesParams, kMethodIdVCAvailable, kVCDevicesFields)
TSL_NOTIFICATION(ChannelResetParams, kMethodIdNotifyChannelReset, kChannelResetFields)
TSL_NOTIFICATION(ForwardMessageParams, kMethodIdForwardMessage, kForwardFields<ForwardMessageParams>)

TSL_NOTIFICATION(ReqStartStream, kMethodIdReqStartStream, kStreamIdPositionFields<ReqStartStream>)
TSL_NOTIFICATION(ReqStopStream, kMethodIdReqStopStream, kStreamIdFields<ReqStopStream>)
TSL_NOTIFICATION(ReqPauseStream, kMethodIdReqPauseStream, kStreamIdFields<ReqPauseStream>)
TSL_NOTIFICATION(ReqResumeStream, kMethodIdReqResumeStream, kStreamIdFields<ReqResumeStream>)
TSL_NOTIFICATION(ReqKeyFrame, kMethodIdReqKeyFrame, kStreamIdFields<ReqKeyFrame>)
TSL_NOTIFICATION(ReqMuteStreamParams, kMethodIdReqMuteStream, kStreamIdFields<ReqMuteStreamParams>)
TSL_NOTIFICATION(ReqUnmuteStreamParams, kMethodIdReqUnmuteStream, kStreamIdFields<ReqUnmuteStreamParams>)
TSL_NOTIFICATION(ReqSetStreamLayoutPositionParams, kMethodIdReqSetStreamLayoutPosition,
                 kStreamIdPositionFields<ReqSetStreamLayoutPositionParams>)
TSL_NOTIFICATION(ReqKeyFrameParams, kMethodIdReqKeyFrame, kStreamIdFields<ReqKeyFrameParams>)

#undef TSL_RESET
#undef TSL_NOTIFICATION
#undef TSL_REQUEST
#undef TSL_STREAM_RESPONSE

// ---------------------------------------------------------------------------------------------
// The records with a shape of their own.

int ToJsonString(const ServerCapabilities* p, const char* opt, char* buffer, int size) {
    const char* what = kMethodIdString[kMethodIdSetCapabilities];
    if (!CanWrite(what, p, buffer, size)) {
        return eErrorCodeInvalid;
    }
    static constexpr const char* kEmptyOpt = "{}";
    // The shortest object has two characters, so a null, empty or one-character text stands for no
    // options and is sent as {}.
    if (opt == nullptr || std::strlen(opt) < 2) {
        opt = kEmptyOpt;
    }
    MessageWriter w(what, buffer, size);
    // Two levels, message and parameters, already enclose the options. After a refusal the writing
    // below still runs, and finish() discards it.
    if (!IsJsonText(opt, true, kRawMemberDepth)) {
        w.refuse("\"OPT\" is not one JSON object");
    }
    OpenNotification(w, kMethodIdSetCapabilities);
    w.put(kParamsMember);
    w.beginObject();
    // Loops over the rows itself instead of using WriteFields, which would close the object before
    // "OPT" could join it.
    for (const Field& f : kServerCapabilitiesFields) {
        WriteField(w, f, p);
    }
    w.putKey(nullptr, kJsonKeyOpt);
    w.put(opt);
    w.endObject();
    w.put('}');
    return w.finish();
}

int JsonTo(JsonMessage* message, ServerCapabilities* p, char* opt, int optSize) {
    if (message == nullptr || p == nullptr) {
        return eErrorCodeInvalid;
    }
    const rapidjson::Value& params = message->getParams();
    const int rc = ReadFields(params, kServerCapabilitiesFields, p);
    // The options do not influence rc: when they are missing or not an object, the caller gets an
    // empty text and the result still speaks for the fields alone. They are written anew from the
    // parsed value, so the peer's spacing is not kept.
    if (opt != nullptr && optSize > 0) {
        opt[0] = '\0';
        const rapidjson::Value* v = FindMember(params, kJsonKeyOpt);
        if (v != nullptr && v->IsObject()) {
            WriteCompact(*v, opt, optSize);  // a text that does not fit stays empty, never cut
        }
    }
    return rc;
}

int ToJsonString(const ResultOfLogin* p, int id, char* buffer, int size) {
    // Kept apart because choosing the shape below reads p->result.
    if (p == nullptr) {
        return WriteResponse(id, {}, p, buffer, size);  // refused and logged there
    }
    // A result of 0 or above sends the client id and nonces; a negative one sends what the client
    // needs to know about the pin code for another attempt.
    return WriteResponse(id, p->result < 0 ? Fields(kLoginRefusedFields) : Fields(kLoginAcceptedFields), p, buffer,
                         size);
}

int JsonTo(JsonMessage* message, ResultOfLogin* p) {
    if (message == nullptr || p == nullptr) {
        return eErrorCodeInvalid;
    }
    const rapidjson::Value& result = message->getResult();
    // The result is read with the accepted table's first row before the shape is known, which
    // works only while that row names the same member in both tables.
    static_assert(kLoginAcceptedFields[0].offset == kLoginRefusedFields[0].offset);
    bool passed = ReadField(result, kLoginAcceptedFields[0], p);
    // When "RESULT" could not be read, this uses the value the caller left in the record, for
    // example 0 after a Reset, and so the accepted shape.
    const Fields shape = p->result < 0 ? Fields(kLoginRefusedFields) : Fields(kLoginAcceptedFields);
    // ReadFields stands before && passed so that the other members are read even after a failed
    // result; subspan(1) skips the row that was read above.
    passed = ReadFields(result, shape.subspan(1), p) == eErrorCodeSuccess && passed;
    return FailedResponse(passed ? eErrorCodeSuccess : eErrorCodeInvalid, &p->result);
}

int ToJsonString(const ResultOfOpenStream* p, int id, char* buffer, int size) {
    // A refused stream is answered at the envelope level: id 7 and result -998 give
    // {"ID":7,"ERROR":-998}, with no "RESULT". A null p skips this branch and is rejected by
    // WriteResponse.
    if (p != nullptr && p->result < 0) {
        if (!CanWrite(kResponseName, p, buffer, size)) {
            return eErrorCodeInvalid;
        }
        MessageWriter w(kResponseName, buffer, size);
        OpenResponse(w, id);
        w.put(",\"ERROR\":");
        w.putNumber(p->result);
        w.put('}');
        return w.finish();
    }
    return WriteResponse(id, kOpenStreamResultFields, p, buffer, size);
}

int JsonTo(JsonMessage* message, ResultOfOpenStream* p) {
    return ReadStreamResponse(message, p, kOpenStreamResultFields);
}

int ToJsonString(const ForwardServerMessageParams* p, char* buffer, int size) {
    return WriteNotification(kMethodIdForwardServerMessage, kForwardFields<ForwardServerMessageParams>, p, buffer,
                             size);
}

// ---------------------------------------------------------------------------------------------
// Response writers

int IntResultToJsonString(int id, int value, char* buffer, int size) {
    // There is no record here; the address of the parameter satisfies the check, which leaves
    // buffer and size as what is really tested.
    if (!CanWrite(kResponseName, &value, buffer, size)) {
        return eErrorCodeInvalid;
    }
    MessageWriter w(kResponseName, buffer, size);
    OpenResponse(w, id);
    w.put(kResultMember);
    w.putNumber(value);
    w.put('}');
    return w.finish();
}

int ErrorResultToJsonString(int id, int code, const char* message, char* buffer, int size) {
    if (!CanWrite(kResponseName, &code, buffer, size)) {
        return eErrorCodeInvalid;
    }
    // Looks at no more than kMaxErrorMessageLength characters, so a length equal to that limit
    // means the message is too long or unterminated.
    const size_t length = message == nullptr ? 0 : strnlen(message, kMaxErrorMessageLength);
    MessageWriter w(kResponseName, buffer, size);
    OpenResponse(w, id);
    // A message that is too long is left out and not cut, and the bare code is sent:
    // {"ID":7,"ERROR":-998}. With a message, "ERROR" becomes an object holding the code and the
    // Base64 text.
    if (length > 0 && length < static_cast<size_t>(kMaxErrorMessageLength)) {
        w.put(",\"ERROR\":{\"CODE\":");
        w.putNumber(code);
        w.put(",\"MESSAGE\":");
        w.putBase64(reinterpret_cast<const unsigned char*>(message), static_cast<int>(length));
        w.put('}');
    } else {
        w.put(",\"ERROR\":");
        // The code is not checked for its sign; ErrorResponseResult turns one that is not negative
        // into -999 on the receiving side.
        w.putNumber(code);
    }
    w.put('}');
    return w.finish();
}

// ---------------------------------------------------------------------------------------------
// Notification builders

namespace {

// The method's name for log lines, valid for any id.
const char* MethodName(MethodId method) {
    // Needed because these builders take the id from their caller, and log lines are written
    // before the id has been refused.
    return ValidMethod(method) ? kMethodIdString[method] : "invalid method";
}

// The builders' common frame: PARAMS written by params, when given.
template <class WriteParams>
int BuildNotification(MethodId method, char* buffer, int size, WriteParams&& params) {
    // The address of method only stands in for a record, which is not null by construction.
    if (!CanWrite(MethodName(method), &method, buffer, size)) {
        return eErrorCodeInvalid;
    }
    MessageWriter w(MethodName(method), buffer, size);
    if (!ValidMethod(method)) {
        // The bounds in this text are fixed words, while the check itself follows kMethodIdCount;
        // keep them in step when methods are added.
        w.refuse("the method id is outside 0 to 69");
        return w.finish();
    }
    OpenNotification(w, method);
    // The callback adds the complete parameter member, comma included, or nothing at all. It may
    // call refuse(), which finish() then turns into -998.
    params(w);
    w.put('}');
    return w.finish();
}

// The lambda captures by reference and runs before BuildNotification returns, so callers may pass
// the address of a local struct.
int BuildWithFields(MethodId method, Fields fields, const void* values, char* buffer, int size) {
    return BuildNotification(method, buffer, size, [&](MessageWriter& w) {
        w.put(kParamsMember);
        WriteFields(w, fields, values);
    });
}

}  // namespace

// Writes no "PARAMS" member at all, which differs from an empty object.
int NotificationToJsonString(MethodId method, char* buffer, int size) {
    return BuildNotification(method, buffer, size, [](MessageWriter&) {});
}

// The number is the value of "PARAMS" itself, not a member of an object, so the table-driven
// readers cannot read it.
int NotificationIntParamToJsonString(MethodId method, int value, char* buffer, int size) {
    return BuildNotification(method, buffer, size, [&](MessageWriter& w) {
        w.put(kParamsMember);
        w.putNumber(value);
    });
}

int NotificationBoolParamToJsonString(MethodId method, bool value, char* buffer, int size) {
    return BuildNotification(method, buffer, size, [&](MessageWriter& w) {
        w.put(kParamsMember);
        w.put(value ? "true" : "false");
    });
}

int NotificationWithJsonStringToJsonString(MethodId method, const char* json, char* buffer, int size) {
    return BuildNotification(method, buffer, size, [&](MessageWriter& w) {
        // Any JSON value is accepted here, scalars and arrays too, in contrast to forwarded
        // messages. Returning after the refusal is enough, as the frame still calls finish(),
        // which empties the buffer.
        if (json == nullptr || !IsJsonText(json, false, kRawParamsDepth)) {
            w.refuse("\"PARAMS\" is not one JSON value");
            return;
        }
        w.put(kParamsMember);
        w.put(json);
    });
}

int NotificationWithClientIdToJsonString(MethodId method, uint32_t clientId, char* buffer, int size) {
    const ClientIdValue values{clientId};
    return BuildWithFields(method, kClientIdFields, &values, buffer, size);
}

int NotificationWithStreamIdToJsonString(MethodId method, uint32_t streamId, char* buffer, int size) {
    // Borrowed as a carrier for the single id; the method in the message is still the one the
    // caller gave.
    const StopStreamParams values{streamId};
    return BuildWithFields(method, kStreamIdFields<StopStreamParams>, &values, buffer, size);
}

int NotificationWithContentIdToJsonString(MethodId method, uint32_t clientId, uint32_t streamId, char* buffer,
                                          int size) {
    // The braces fill the members in declaration order, client first.
    const ContentIdValues values{clientId, streamId};
    return BuildWithFields(method, kContentIdFields<ContentIdValues>, &values, buffer, size);
}

int NotificationWithContentIdAndLayoutPositionToJsonString(MethodId method, uint32_t clientId, uint32_t streamId,
                                                           _StreamLayoutPosition position, char* buffer,
                                                           int size) {
    const ContentIdPositionValues values{clientId, streamId, position};
    return BuildWithFields(method, kContentIdPositionFields, &values, buffer, size);
}

int NotificationWithStreamIdAndLayoutPositionToJsonString(MethodId method, uint32_t streamId,
                                                          _StreamLayoutPosition position, char* buffer,
                                                          int size) {
    // Also a borrowed carrier, which relies on StartStreamParams declaring streamId before
    // position.
    const StartStreamParams values{streamId, position};
    return BuildWithFields(method, kStreamIdPositionFields<StartStreamParams>, &values, buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Id readers

namespace {

// Reads each (field, output) pair in order; every output whose key failed stays as it was.
template <size_t N>
int ReadValues(JsonMessage* message, const std::array<std::pair<const Field*, void*>, N>& values) {
    if (message == nullptr) {
        return eErrorCodeInvalid;
    }
    const rapidjson::Value& params = message->getParams();
    bool passed = true;
    // A separate loop before any reading, so a null output makes the call fail without having
    // changed the others.
    for (const auto& [field, out] : values) {
        if (out == nullptr) {
            return eErrorCodeInvalid;
        }
    }
    for (const auto& [field, out] : values) {
        // The read comes first in the expression, so one failed key does not keep the later ones
        // from being stored.
        passed = ReadField(params, *field, out) && passed;
    }
    return passed ? eErrorCodeSuccess : eErrorCodeInvalid;
}

}  // namespace

int GetStreamId(JsonMessage* message, uint32_t* streamId) {
    return ReadValues<1>(message, {{{&kStreamIdValue, streamId}}});
}

// The outputs are independent: with a good stream id and a position out of range, the id is
// stored, the position stays as it was and the result is -998.
int GetStreamIdAndLayoutPosition(JsonMessage* message, uint32_t* streamId, _StreamLayoutPosition* position) {
    return ReadValues<2>(message, {{{&kStreamIdValue, streamId}, {&kPositionValue, position}}});
}

int GetClientId(JsonMessage* message, uint32_t* clientId) {
    return ReadValues<1>(message, {{{&kClientIdValue, clientId}}});
}

int GetContentId(JsonMessage* message, uint32_t* clientId, uint32_t* streamId) {
    return ReadValues<2>(message, {{{&kClientIdValue, clientId}, {&kStreamIdValue, streamId}}});
}

// The outputs are plain pointers in the array, so the compiler cannot notice a field paired with
// the wrong one; keep each pair together when changing this.
int GetContentIdAndLayoutPosition(JsonMessage* message, uint32_t* clientId, uint32_t* streamId,
                                  _StreamLayoutPosition* position) {
    return ReadValues<3>(
        message, {{{&kClientIdValue, clientId}, {&kStreamIdValue, streamId}, {&kPositionValue, position}}});
}

// ---------------------------------------------------------------------------------------------
// Stream and moderator informations

namespace {

// More tolerant than a kUint32 row: a peer's -1 is stored as 4294967295. Any other value leaves
// the output as it was, and the caller is not told.
void ReadInformationsId(const rapidjson::Value& object, const char* key, uint32_t* out) {
    const rapidjson::Value* v = FindMember(object, key);
    if (v == nullptr) {
        return;
    }
    // Ids are 32-bit patterns: a peer may send them signed or unsigned.
    if (v->IsUint()) {
        *out = v->GetUint();
    } else if (v->IsInt()) {
        *out = static_cast<uint32_t>(v->GetInt());
    }
}

// A missing, fractional or too large number keeps the value already in the output, which thereby
// acts as the default.
void ReadInformationsInt(const rapidjson::Value& object, const char* key, int32_t* out) {
    const rapidjson::Value* v = FindMember(object, key);
    if (v != nullptr && v->IsInt()) {
        *out = v->GetInt();
    }
}

void ReadInformationsText(const rapidjson::Value& object, const char* key, std::string* out) {
    const rapidjson::Value* v = FindMember(object, key);
    if (v != nullptr && v->IsString()) {
        out->assign(v->GetString());  // up to the first zero character
    }
}

// Written out by hand because the codec's tables cannot carry std::string members. No field is
// required, so an incomplete object simply fills fewer members.
void ReadStreamObject(const rapidjson::Value& object, StreamInformations* info) {
    ReadInformationsId(object, "cid", &info->clientId);
    ReadInformationsId(object, "sid", &info->streamId);
    ReadInformationsText(object, "name", &info->name);
    ReadInformationsInt(object, "st", &info->st);
    ReadInformationsInt(object, "as", &info->as);
    ReadInformationsInt(object, "ps", &info->ps);
    ReadInformationsInt(object, "at", &info->at);
    ReadInformationsInt(object, "ot", &info->ot);
    ReadInformationsText(object, "av", &info->av);
    if (const rapidjson::Value* v = FindMember(object, "ts"); v != nullptr && v->IsUint64()) {
        info->ts = v->GetUint64();
    }
}

}  // namespace

int GetStreamInformations(JsonMessage* message, StreamInformations* info) {
    if (message == nullptr || info == nullptr) {
        return eErrorCodeInvalid;
    }
    const rapidjson::Value* stream = FindMember(message->getParams(), "stream");
    if (stream != nullptr && stream->IsObject()) {
        ReadStreamObject(*stream, info);
    }
    // Success means only that there was a message and an output: without a "stream" object, info
    // comes back unchanged.
    return eErrorCodeSuccess;
}

int GetModeratorInformations(JsonMessage* message, ModeratorInformations* info) {
    if (message == nullptr || info == nullptr) {
        return eErrorCodeInvalid;
    }
    const rapidjson::Value& params = message->getParams();
    if (const rapidjson::Value* streams = FindMember(params, "streams"); streams != nullptr && streams->IsArray()) {
        for (const rapidjson::Value& element : streams->GetArray()) {
            if (!element.IsObject()) {
                continue;
            }
            // Made anew for each element, so members missing from one entry do not inherit the
            // values of the entry before.
            StreamInformations stream;
            ReadStreamObject(element, &stream);
            // The key is built from the ids before the entry is handed over. Streams already in
            // the map from an earlier call also stay, since try_emplace does not replace them.
            const ContentID id{stream.clientId, stream.streamId};
            info->streams.try_emplace(id, std::move(stream));  // the first entry of an id stays
        }
    }
    // Read independently of the streams, so either part may be missing without affecting the other
    // or the result.
    if (const rapidjson::Value* rv = FindMember(params, "rv"); rv != nullptr && rv->IsObject()) {
        ReadInformationsInt(*rv, "st", &info->rvSt);
        ReadInformationsInt(*rv, "ct", &info->rvCt);
    }
    return eErrorCodeSuccess;
}

}  // namespace TSL

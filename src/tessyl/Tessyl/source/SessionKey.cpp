// The PIN-code digest and session key: HMAC-SHA256 over fixed little-endian byte layouts.
#include "SessionKey.h"

#include "Hmac.h"
#include "Logger.h"
#include "RPCCommon.h"
#include "TSLCommon.h"

#include <cryptopp/secblock.h>

#include <cstring>

namespace TSL {
namespace {

// Gathers log-in values into zeroed fixed-size buffers and runs a keyed hash over them.
// ImageWriter writes the integers byte by byte, and PutKey uses it to lay four 64-bit values out
// as a 32-byte block. CalculatePinCodeDigest checks its arguments through Refuse, fills the input
// record by record and signs it; GenerateKey needs only two such blocks, one as key and one as
// message. Both keep their state in locals, and a new Hmac gets its key before the digest is
// taken.
constexpr int kClientCapabilitiesOffset = 0;
// Each offset is the sum of the field widths before it: the client record takes 8+4+4+4+8+8 = 36
// bytes, the server record 8+4+4+4+4+8+8 = 40, so the third starts at 76 and its 4+4+8+8 = 24
// bytes end at 100. Adding or widening a field moves everything behind it.
constexpr int kServerCapabilitiesOffset = 36;
constexpr int kPinCodeConfigOffset = 76;
constexpr int kKeyWords = 4;
constexpr int kWordSize = 8;
static_assert(kKeyWords * kWordSize == Hmac::kKeySize);
static_assert(kPinCodeDigestSize == Hmac::kDigestSize && kSessionKeySize == Hmac::kDigestSize);
// 100 + 255 + 32 = 387, so the longest name with the most extra bytes fills the input exactly.
static_assert(kPinCodeDigestRecordsSize + kMaxPinCodeUserNameLength + kMaxPinCodeExtraLength ==
              kPinCodeDigestInputSize);

// Writes little-endian fields one after another, whatever the host's order and the
// records' packing.
class ImageWriter final {
public:
    explicit ImageWriter(unsigned char* at) : mAt(at) {}
    // Shifts out the lowest byte first: put(0x01020304, 4) stores 04 03 02 01. There is no bounds
    // check, so the caller's buffer must have room for the fields chained on it.
    ImageWriter& put(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            *mAt++ = static_cast<unsigned char>(v >> (8 * i));
        return *this;
    }
    ImageWriter& u32(uint32_t v) { return put(v, 4); }
    // Negative values go out in two's complement: -2 becomes FE FF FF FF.
    ImageWriter& i32(int32_t v) { return put(static_cast<uint32_t>(v), 4); }
    ImageWriter& u64(uint64_t v) { return put(v, 8); }
    const unsigned char* end() const { return mAt; }

private:
    unsigned char* mAt;
};

void PutKey(unsigned char* key, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    ImageWriter(key).u64(a).u64(b).u64(c).u64(d);
}

// Logs the reason and hands back the code, so a failed check can end the digest in one return
// statement.
int Refuse(const char* what)
{
    Logger::SharedInstance()->error("CalculatePinCodeDigest: %s. (%s)", what, GetErrorString(eErrorCodeInvalid));
    return eErrorCodeInvalid;
}

}  // namespace

int CalculatePinCodeDigest(const ClientCapabilities* client, const ServerCapabilities* server,
                           const PinCodeConfig* pinCodeConfig, const char* userName, const unsigned char* extra,
                           int extraLen, uint64_t nonce, uint64_t timestamp, unsigned char* digest)
{
    if (client == nullptr || server == nullptr || pinCodeConfig == nullptr)
        return Refuse("missing record");
    if (userName == nullptr || digest == nullptr)
        return Refuse(userName == nullptr ? "missing user name" : "missing digest buffer");
    // Looks one character past the limit only, so an unterminated name is not read on.
    const size_t nameLength = strnlen(userName, kMaxPinCodeUserNameLength + 1);
    if (nameLength > kMaxPinCodeUserNameLength)
        return Refuse("user name longer than 255 characters");
    // Zero and negative lengths both mean no extra bytes, and extra may then be null.
    const size_t extraLength = extraLen > 0 ? static_cast<size_t>(extraLen) : 0;
    if (extraLength > kMaxPinCodeExtraLength)
        return Refuse("more than 32 extra bytes");
    if (extraLength > 0 && extra == nullptr)
        return Refuse("missing extra bytes");

    // Wiped when they go: the input holds the token, the key the log-in nonces.
    CryptoPP::FixedSizeSecBlock<unsigned char, kPinCodeDigestInputSize> input;
    CryptoPP::FixedSizeSecBlock<unsigned char, Hmac::kKeySize> key;
    unsigned char* const in = input.data();
    // The digest covers all 387 bytes, so the part behind a short name must hold zeros for equal
    // arguments to give equal digests.
    std::memset(in, 0, kPinCodeDigestInputSize);
    ImageWriter(in + kClientCapabilitiesOffset)
        .u64(client->features)
        .u32(client->flags)
        .i32(client->osType)
        .u32(client->version)
        .u64(client->nonce)
        .u64(client->timestamp);
    ImageWriter(in + kServerCapabilitiesOffset)
        .u64(server->features)
        .u32(server->flags)
        .u32(server->version)
        .u32(server->width)
        .u32(server->height)
        .u64(server->nonce)
        .u64(server->timestamp);
    ImageWriter(in + kPinCodeConfigOffset)
        .i32(pinCodeConfig->pinCodeType)
        .i32(pinCodeConfig->pinCodeLen)
        .u64(pinCodeConfig->nonce)
        .u64(pinCodeConfig->timestamp);
    // With the name "alice" the extra bytes start at 100 + 5 = 105.
    std::memcpy(in + kPinCodeDigestRecordsSize, userName, nameLength);
    if (extraLength > 0)
        std::memcpy(in + kPinCodeDigestRecordsSize + nameLength, extra, extraLength);

    PutKey(key.data(), pinCodeConfig->nonce, pinCodeConfig->timestamp, nonce, timestamp);
    Hmac mac;
    mac.setKey(key.data());
    return mac.calculateDigest(in, kPinCodeDigestInputSize, digest);
}

// GenerateKey(1, 2, 3, 4) uses 1, 2, 3, 4 as key and 4, 3, 2, 1 as message, so both ends must pass
// the values in the same order to get the same key.
int GenerateKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d, unsigned char* out)
{
    if (out == nullptr) {
        Logger::SharedInstance()->error("GenerateKey: missing key buffer. (%s)", GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    CryptoPP::FixedSizeSecBlock<unsigned char, Hmac::kKeySize> key;
    CryptoPP::FixedSizeSecBlock<unsigned char, Hmac::kKeySize> message;
    PutKey(key.data(), a, b, c, d);
    PutKey(message.data(), d, c, b, a);
    Hmac mac;
    mac.setKey(key.data());
    return mac.calculateDigest(message.data(), Hmac::kKeySize, out);
}

}  // namespace TSL

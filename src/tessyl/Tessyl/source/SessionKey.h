// The log-in secrets: the PIN-code digest that proves the client's configuration and token, and the session key of the data channels.
#pragma once

#include <cstdint>

namespace TSL {

struct ClientCapabilities;
struct ServerCapabilities;
struct PinCodeConfig;

// Sizes of the digest's input: three record images, then the user name and the extra
// bytes, zero-filled to the end.
inline constexpr int kPinCodeDigestInputSize = 387;
inline constexpr int kPinCodeDigestRecordsSize = 100;  // 36 + 40 + 24 bytes of records
inline constexpr int kMaxPinCodeUserNameLength = 255;
inline constexpr int kMaxPinCodeExtraLength = 32;
inline constexpr int kPinCodeDigestSize = 32;
inline constexpr int kSessionKeySize = 32;

// HMAC-SHA256 of the 387-byte input (the records' little-endian images at offsets 0, 36
// and 76, the user name's characters at 100 without terminator, the extra bytes right
// after, zeros to the end) under the key made of the PIN-code configuration's nonce and
// timestamp, then nonce and timestamp (the client's, as sent in the log-in request), each
// a little-endian u64. Writes kPinCodeDigestSize bytes to digest and returns 0.
// The extra bytes (the access token) are used only when extraLen is above 0.
// -998, with nothing written, for a null record, name or digest, for a name longer than
// 255 characters or more than 32 extra bytes (so the input cannot overflow), or for null
// extra bytes with extraLen above 0. Reentrant; nothing secret outlives the call.
int CalculatePinCodeDigest(const ClientCapabilities* client, const ServerCapabilities* server,
                           const PinCodeConfig* pinCodeConfig, const char* userName, const unsigned char* extra,
                           int extraLen, uint64_t nonce, uint64_t timestamp, unsigned char* digest);

// The 32-byte session key: HMAC-SHA256 of the message d, c, b, a under the key a, b, c, d,
// each a little-endian u64. The log-in passes the receiver's nonce and timestamp, then the
// client's. 0, or -998 for a null key buffer. Reentrant.
int GenerateKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d, unsigned char* key);

}  // namespace TSL

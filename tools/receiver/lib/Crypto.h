// The receiver's own primitives over OpenSSL: AES-256-CFB128, HMAC-SHA256, Base64, random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Bytes.h"

namespace rcv {

constexpr size_t kAesKeySize = 32;
constexpr size_t kAesIvSize = 16;
constexpr size_t kHmacKeySize = 32;
constexpr size_t kDigestSize = 32;

// Enciphers (or deciphers) len bytes as one message that starts at the IV: every call is
// independent. in and out may be the same buffer. Returns kOk or kFault.
int AesCfb256(bool encrypt, const uint8_t key[kAesKeySize], const uint8_t iv[kAesIvSize],
              const uint8_t* in, size_t len, uint8_t* out);

// HMAC-SHA256 of data under a key of any length. Returns kOk or kFault.
int HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len,
               uint8_t out[kDigestSize]);

// Standard alphabet with '=' padding.
std::string Base64Encode(const uint8_t* data, size_t len);
inline std::string Base64Encode(const std::string& text) {
    return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Strict: the length must be a multiple of 4, only alphabet characters, padding only at the end.
// The empty text decodes to no bytes. Returns false for anything else.
bool Base64Decode(const std::string& text, Bytes& out);

// Bytes from the system's random source (OpenSSL's DRBG).
void RandomBytes(uint8_t* out, size_t len);
uint64_t RandomU64();

// Milliseconds since the Unix epoch (wall clock), as the protocol's timestamps.
uint64_t WallClockMillis();
// Monotonic milliseconds, for every interval and time-out of the receiver.
uint64_t SteadyMillis();

}  // namespace rcv

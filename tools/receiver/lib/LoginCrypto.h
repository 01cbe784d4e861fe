// The log-in secrets: byte images of the capability records, the PIN-code digest and the session key.
#pragma once

#include <cstdint>
#include <string>

#include "Bytes.h"
#include "Crypto.h"

namespace rcv {

// The client's "SetCapabilities" values, as received.
struct ClientCaps {
    uint64_t features = 0;
    uint32_t flags = 0;
    int32_t osType = 0;
    uint32_t version = 0;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

// The receiver's "SetCapabilities" values, as sent.
struct ServerCaps {
    uint64_t features = 0;
    uint32_t flags = 0;
    uint32_t version = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

// The PIN-code configuration the client last heard ("SetPinCodeConfig", or a refused log-in).
struct PinConfig {
    int32_t type = 1;
    int32_t length = 0;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

constexpr size_t kClientCapsImageSize = 36;
constexpr size_t kServerCapsImageSize = 40;
constexpr size_t kPinConfigImageSize = 24;
constexpr size_t kDigestInputSize = 387;
constexpr size_t kMaxUserNameLength = 255;
constexpr size_t kMaxAccessTokenLength = 32;

// Packed little-endian images, in field order, as the digest covers them.
Bytes ClientCapsImage(const ClientCaps& c);
Bytes ServerCapsImage(const ServerCaps& s);
Bytes PinConfigImage(const PinConfig& p);

// The "PIN_CODE" a client must send: HMAC-SHA256 over the 387-byte block (the three images,
// the user name's bytes, the access token, zero tail) under the key made of the PIN-code
// configuration's nonce and timestamp and the client's log-in nonce and timestamp.
// Returns kInvalid when the name or token is too long, else kOk.
int PinCodeDigest(const ClientCaps& client, const ServerCaps& server, const PinConfig& pin,
                  const std::string& userName, const Bytes& accessToken, uint64_t clientNonce,
                  uint64_t clientTimestamp, uint8_t out[kDigestSize]);

// The data channels' 32-byte key: HMAC-SHA256 keyed with the receiver's nonce and timestamp and
// the client's log-in nonce and timestamp (in that order), over the same four in reverse order.
void SessionKey(uint64_t receiverNonce, uint64_t receiverTimestamp, uint64_t clientNonce,
                uint64_t clientTimestamp, uint8_t out[kDigestSize]);

}  // namespace rcv

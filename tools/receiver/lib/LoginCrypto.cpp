// The log-in secrets of the receiver side.
#include "LoginCrypto.h"

#include <cstring>

#include "Result.h"

namespace rcv {

// Packs the capability and PIN records into unpadded little-endian images and derives the log-in
// digest and the session key with HMAC-SHA256. PinCodeDigest joins the three images with the name
// and token; SessionKey needs just the four nonces and timestamps. Field order and widths are part
// of the result, so changing either changes the digest.
Bytes ClientCapsImage(const ClientCaps& c) {
    Bytes b;
    LeWriter(b).u64(c.features).u32(c.flags).i32(c.osType).u32(c.version).u64(c.nonce).u64(c.timestamp);
    return b;
}

Bytes ServerCapsImage(const ServerCaps& s) {
    Bytes b;
    LeWriter(b).u64(s.features).u32(s.flags).u32(s.version).u32(s.width).u32(s.height).u64(s.nonce).u64(s.timestamp);
    return b;
}

Bytes PinConfigImage(const PinConfig& p) {
    Bytes b;
    LeWriter(b).i32(p.type).i32(p.length).u64(p.nonce).u64(p.timestamp);
    return b;
}

int PinCodeDigest(const ClientCaps& client, const ServerCaps& server, const PinConfig& pin,
                  const std::string& userName, const Bytes& accessToken, uint64_t clientNonce,
                  uint64_t clientTimestamp, uint8_t out[kDigestSize]) {
    // These limits make the block fit: 36+40+24+255+32 = 387, so the zero tail's length cannot go
    // below zero.
    if (userName.size() > kMaxUserNameLength || accessToken.size() > kMaxAccessTokenLength) return kInvalid;
    Bytes block;
    block.reserve(kDigestInputSize);
    LeWriter w(block);
    // The copied length is the constant, not the image's own size, so a changed field list needs
    // its constant changed too.
    w.raw(ClientCapsImage(client).data(), kClientCapsImageSize);
    w.raw(ServerCapsImage(server).data(), kServerCapsImageSize);
    w.raw(PinConfigImage(pin).data(), kPinConfigImageSize);
    w.raw(userName.data(), userName.size());
    w.raw(accessToken.data(), accessToken.size());
    // Name and token follow each other without length or separator. A 2-byte name and a 32-byte
    // token fill 134 bytes, leaving 253 zeros.
    w.zeros(kDigestInputSize - block.size());

    Bytes key;
    LeWriter(key).u64(pin.nonce).u64(pin.timestamp).u64(clientNonce).u64(clientTimestamp);
    return HmacSha256(key.data(), key.size(), block.data(), block.size(), out);
}

void SessionKey(uint64_t receiverNonce, uint64_t receiverTimestamp, uint64_t clientNonce,
                uint64_t clientTimestamp, uint8_t out[kDigestSize]) {
    Bytes key, message;
    LeWriter(key).u64(receiverNonce).u64(receiverTimestamp).u64(clientNonce).u64(clientTimestamp);
    // The order of the four values is reversed, not their bytes: each stays little-endian.
    LeWriter(message).u64(clientTimestamp).u64(clientNonce).u64(receiverTimestamp).u64(receiverNonce);
    HmacSha256(key.data(), key.size(), message.data(), message.size(), out);
}

}  // namespace rcv

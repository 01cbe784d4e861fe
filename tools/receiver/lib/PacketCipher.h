// The data channels' packet cipher: ChaCha20 (64-bit nonce form), Salsa20 or plain, one nonce per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rcv {

constexpr size_t kSessionKeySize = 32;

// The cipher codes of a stream's "ENCRYPTION_TYPE" and of every data channel's set-up.
enum class CipherKind : uint32_t { Plain = 0, ChaCha20 = 1, Salsa20 = 2 };

// Any code other than 1 and 2 is the plain kind.
CipherKind CipherKindFromCode(uint32_t code);
const char* CipherKindName(CipherKind kind);

// One direction of a data channel. Each non-empty apply() is its own stream-cipher message:
// the keystream restarts at block 0 with the current counter as the 8-byte nonce (little-endian),
// and the counter then grows by one. An empty call uses no nonce. The plain kind copies.
//
// ChaCha20 comes from OpenSSL with a 16-byte IV of the 64-bit block counter (0) followed by the
// 8-byte nonce; Salsa20 from libsodium. Not thread-safe: each direction is used by one thread
// at a time (the owner's send lock, or the connection's reading thread).
class PacketCipher final {
public:
    PacketCipher() = default;
    PacketCipher(CipherKind kind, const uint8_t key[kSessionKeySize], uint64_t nonce);

    // Transforms len bytes from in to out (which may be the same buffer). Returns kOk or kFault.
    int apply(const uint8_t* in, size_t len, uint8_t* out);

    CipherKind kind() const { return mKind; }
    uint64_t counter() const { return mCounter; }

private:
    CipherKind mKind = CipherKind::Plain;
    uint8_t mKey[kSessionKeySize] = {};
    uint64_t mCounter = 0;
};

// The raw keystream functions, exposed for known-answer tests: XOR of len bytes with the
// stream that starts at the given 64-bit block counter under the 8-byte nonce.
int ChaCha20Xor(const uint8_t key[kSessionKeySize], const uint8_t nonce[8], uint64_t blockCounter,
                const uint8_t* in, size_t len, uint8_t* out);
int Salsa20Xor(const uint8_t key[kSessionKeySize], const uint8_t nonce[8], const uint8_t* in, size_t len,
               uint8_t* out);

}  // namespace rcv

// The data channels' packet cipher over OpenSSL's ChaCha20 and libsodium's Salsa20.
#include "PacketCipher.h"

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "Bytes.h"
#include "Result.h"

namespace rcv {

// Turns a cipher code into a kind and enciphers the packets of one channel direction. Each
// non-empty apply() call writes the running counter out as an 8-byte nonce, hands the data to the
// function for its kind and then moves the counter on. Both ciphers XOR with a keystream, so the
// same call enciphers and deciphers, provided both ends start from the same key and nonce and make
// the same sequence of non-empty calls.
CipherKind CipherKindFromCode(uint32_t code) {
    switch (code) {
    case 1: return CipherKind::ChaCha20;
    case 2: return CipherKind::Salsa20;
    default: return CipherKind::Plain;
    }
}

const char* CipherKindName(CipherKind kind) {
    switch (kind) {
    case CipherKind::ChaCha20: return "ChaCha20";
    case CipherKind::Salsa20: return "Salsa20";
    default: return "plain";
    }
}

PacketCipher::PacketCipher(CipherKind kind, const uint8_t key[kSessionKeySize], uint64_t nonce)
    : mKind(kind), mCounter(nonce) {
    std::memcpy(mKey, key, kSessionKeySize);
}

int PacketCipher::apply(const uint8_t* in, size_t len, uint8_t* out) {
    if (len == 0) return kOk;
    uint8_t nonce[8];
    PutLe64(nonce, mCounter);
    int rc = kOk;
    switch (mKind) {
    case CipherKind::ChaCha20: rc = ChaCha20Xor(mKey, nonce, 0, in, len, out); break;
    case CipherKind::Salsa20: rc = Salsa20Xor(mKey, nonce, in, len, out); break;
    case CipherKind::Plain:
        // memmove rather than memcpy, because the two buffers may overlap without being equal.
        if (in != out) std::memmove(out, in, len);
        break;
    }
    // This also runs after a failed or plain call. From nonce 7, calls of 10, 0 and 5 bytes use 7
    // and 8 and leave 9.
    ++mCounter;
    return rc;
}

namespace {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

int ChaCha20Xor(const uint8_t key[kSessionKeySize], const uint8_t nonce[8], uint64_t blockCounter,
                const uint8_t* in, size_t len, uint8_t* out) {
    if (len == 0) return kOk;
    uint8_t iv[16];
    // Bytes 0 to 7 hold the block counter and bytes 8 to 15 the nonce, the layout EVP_chacha20
    // expects.
    PutLe64(iv, blockCounter);
    std::memcpy(iv + 8, nonce, 8);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv) != 1) return kFault;
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &outLen, in, int(len)) != 1 || size_t(outLen) != len) return kFault;
    return kOk;
}

int Salsa20Xor(const uint8_t key[kSessionKeySize], const uint8_t nonce[8], const uint8_t* in, size_t len,
               uint8_t* out) {
    if (len == 0) return kOk;
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. The static runs it once, and its outcome stands for later calls.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return kFault;
    return crypto_stream_salsa20_xor(out, in, len, nonce, key) == 0 ? kOk : kFault;
}

}  // namespace rcv

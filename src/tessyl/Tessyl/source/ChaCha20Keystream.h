// The ChaCha20 keystream behind the ChaCha20 packet ciphers, run by OpenSSL: one independent message per call, nonced by a counter.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace TSL {

// The first-published ChaCha20 (20 rounds, 64-bit block counter, 8-byte nonce), which is
// what Crypto++'s ChaCha computes, through OpenSSL's EVP_chacha20. OpenSSL takes a 16-byte
// IV holding the four last state words: the 8 counter bytes (zero: every message starts at
// block 0) and then the 8 nonce bytes.
//
// Every non-empty apply() is its own message under the nonce given by the counter's 8
// little-endian bytes; the counter then grows by one (modulo 2^64). Both ends of a
// channel must make the same sequence of non-empty calls.
//
// One cipher context per object, keyed once at init and only re-IVed per call: no
// allocation per packet. No lock: the owner serialises the calls (the packet handler's
// lock for an encryptor, the channel's receiver thread alone for a decryptor).
class ChaCha20Keystream final {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 8;

    // owner and self name the cipher object in log lines ("DataEncryptorChaCha20 %p").
    ChaCha20Keystream(const char* owner, const void* self);
    ~ChaCha20Keystream();
    ChaCha20Keystream(const ChaCha20Keystream&) = delete;
    ChaCha20Keystream& operator=(const ChaCha20Keystream&) = delete;

    // Null key or nonce keeps the stored one. -994 while a context exists (nothing
    // changes), -993 when OpenSSL cannot make one.
    int init(const unsigned char* key, const unsigned char* nonce);
    // Frees the context, which wipes its key schedule; key and counter stay.
    void release();
    // XORs len bytes of keystream from in into out (the same buffer or apart, never
    // partly overlapping) and returns len. len < 1 uses no keystream and leaves the
    // counter. -997 before init, -998 for a null buffer, -985 when OpenSSL refuses the
    // call; nothing counts as sent then and the counter stays.
    int apply(const unsigned char* in, int len, unsigned char* out);

private:
    static constexpr int kIvSize = 16;

    const char* const mOwner;
    const void* const mSelf;
    unsigned char mKey[kKeySize] = {};  // zero until the first init with a key; wiped by the destructor
    uint64_t mCounter = 0;              // the next call's nonce
    EVP_CIPHER_CTX* mContext = nullptr;  // owned; present between init and release
};

}  // namespace TSL

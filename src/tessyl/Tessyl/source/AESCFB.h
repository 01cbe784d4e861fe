// AES-256 in CFB mode (full 16-byte feedback): one encryption and one decryption stream under one key and IV.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>

namespace TSL {

// Both directions start from the stored key and IV and then run on from call to call,
// also in the middle of a block, until setKey, setIv or updateKeyAndIv restarts them.
// The two streams are independent: encrypting does not move the decryption stream.
//
// Not thread-safe: the streams carry state between calls, so a shared object needs the
// caller's lock (the logger holds its own; the handshake builds one object per call).
class AESCFB {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kIvSize = 16;

    // Starts under a fresh random key and IV, so a new object never encrypts under a
    // predictable key; callers that share a key set it with setKey and setIv.
    AESCFB();
    virtual ~AESCFB() = default;

    AESCFB(const AESCFB&) = delete;
    AESCFB& operator=(const AESCFB&) = delete;

    // Copy kKeySize (kIvSize) bytes and restart both streams. -998 for a null pointer.
    virtual int setKey(const unsigned char* key);
    virtual const unsigned char* key() const;
    virtual int setIv(const unsigned char* iv);
    virtual const unsigned char* iv() const;

    // Pass len bytes from in to out (both len bytes; they may be the same buffer) and
    // return len. -998 for a null pointer or a negative len; 0 bytes is a no-op.
    virtual int encrypt(const unsigned char* in, int len, unsigned char* out);
    virtual int decrypt(const unsigned char* in, int len, unsigned char* out);

    // Fill the stored key (IV) with fresh random bytes; no effect until updateKeyAndIv.
    // 0, or -988 (and zero bytes) when the system gives no random bytes.
    virtual int generateKey();
    virtual int generateIv();
    // Key both directions with the stored key and IV, restarting both streams.
    virtual void updateKeyAndIv();

private:
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption mEncryptor;
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption mDecryptor;
    // Wiped when the object goes.
    CryptoPP::FixedSizeSecBlock<unsigned char, kKeySize> mKey;
    CryptoPP::FixedSizeSecBlock<unsigned char, kIvSize> mIv;
};

}  // namespace TSL

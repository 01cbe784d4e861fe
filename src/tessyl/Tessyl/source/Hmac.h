// HMAC-SHA256 under a 32-byte key.
#pragma once

#include <cryptopp/hmac.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

namespace TSL {

// Each digest stands alone: the MAC is ready for the next message under the same key
// as soon as a digest is out, so results never depend on earlier calls.
//
// Not thread-safe: the MAC object is reused between calls, so a shared object needs
// the caller's lock.
class Hmac {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kDigestSize = 32;

    // Starts under a fresh random key; callers that share a key set it with setKey.
    Hmac();
    virtual ~Hmac() = default;

    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    // Copies kKeySize bytes and re-keys. -998 for a null pointer.
    virtual int setKey(const unsigned char* key);
    virtual const unsigned char* key() const;
    // Writes the kDigestSize-byte MAC of len bytes into digest. -998 for a null pointer
    // or len < 1.
    virtual int calculateDigest(const unsigned char* data, int len, unsigned char* digest);
    // Fills the stored key with fresh random bytes; no effect until updateKey. 0, or -988
    // (and a zero key) when the system gives no random bytes.
    virtual int generateKey();
    // Keys the MAC with the stored key.
    virtual void updateKey();

private:
    CryptoPP::HMAC<CryptoPP::SHA256> mMac;
    // Wiped when the object goes.
    CryptoPP::FixedSizeSecBlock<unsigned char, kKeySize> mKey;
};

}  // namespace TSL

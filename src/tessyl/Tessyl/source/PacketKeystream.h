// The keystream behind the Salsa20 packet ciphers: one independent message per call, nonced by a counter.
#pragma once

#include "Logger.h"
#include "TSLCommon.h"

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/secblock.h>

#include <cstdint>
#include <optional>

namespace TSL {

// Cipher is a Crypto++ stream cipher with a 32-byte key, an 8-byte IV and a 64-bit block
// counter (CryptoPP::Salsa20::Encryption; it would serve CryptoPP::ChaCha::Encryption as
// well, but ChaCha20 runs through OpenSSL, see ChaCha20Keystream).
//
// Every non-empty apply() is its own message: the keystream restarts at block 0 under the
// nonce given by the counter's 8 little-endian bytes, and the counter then grows by one
// (modulo 2^64). Both ends of a channel must therefore make the same sequence of
// non-empty calls. The cipher is keyed once at init and only resynchronised per call,
// which gives the same keystream without an allocation per packet.
//
// No lock: the owner serialises the calls (the packet handler's lock for an encryptor,
// the channel's receiver thread alone for a decryptor).
template <class Cipher>
class PacketKeystream final {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 8;
    static constexpr int kRounds = 20;

    // owner and self name the cipher object in log lines ("DataEncryptorChaCha20 %p").
    PacketKeystream(const char* owner, const void* self) : mOwner(owner), mSelf(self) { mKey.CleanNew(kKeySize); }
    PacketKeystream(const PacketKeystream&) = delete;
    PacketKeystream& operator=(const PacketKeystream&) = delete;

    // Null key or nonce keeps the stored one. -994 while a cipher exists (nothing changes).
    int init(const unsigned char* key, const unsigned char* nonce)
    {
        if (mCipher) {
            Logger::SharedInstance()->error("%s %p: INIT: already initialized. (%s)", mOwner, mSelf,
                                            GetErrorString(eErrorCodeBusy));
            return eErrorCodeBusy;
        }
        if (key != nullptr)
            mKey.Assign(key, kKeySize);
        if (nonce != nullptr)
            mCounter = u64(nonce);
        // Keyed here once; the IV is required by Crypto++ and replaced on every call.
        unsigned char iv[kNonceSize];
        store(iv);
        const CryptoPP::ConstByteArrayParameter ivParam(static_cast<const CryptoPP::byte*>(iv), kNonceSize);
        mCipher.emplace();
        mCipher->SetKey(mKey.data(), kKeySize,
                        CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), kRounds)(CryptoPP::Name::IV(), ivParam));
        return eErrorCodeSuccess;
    }

    // Destroys the cipher, which wipes its key schedule; key and counter stay.
    void release() { mCipher.reset(); }

    // XORs len bytes of keystream from in into out (they may be the same buffer) and
    // returns len. len < 1 uses no keystream and leaves the counter. -997 before init,
    // -998 for a null buffer; nothing is written then.
    int apply(const unsigned char* in, int len, unsigned char* out)
    {
        if (len < 1)
            return len;
        if (!mCipher || in == nullptr || out == nullptr) {
            const int code = mCipher ? eErrorCodeInvalid : eErrorCodeNotInitialized;
            Logger::SharedInstance()->error("%s %p: %s (%d bytes). (%s)", mOwner, mSelf,
                                            mCipher ? "null buffer" : "not initialized", len, GetErrorString(code));
            return code;
        }
        unsigned char iv[kNonceSize];
        store(iv);
        mCipher->Resynchronize(iv, kNonceSize);
        mCipher->ProcessData(out, in, static_cast<size_t>(len));
        ++mCounter;
        return len;
    }

private:
    void store(unsigned char* iv) const
    {
        for (int i = 0; i < kNonceSize; ++i)
            iv[i] = static_cast<unsigned char>(mCounter >> (8 * i));
    }

    const char* const mOwner;
    const void* const mSelf;
    CryptoPP::FixedSizeSecBlock<unsigned char, kKeySize> mKey;  // zero until the first init with a key
    uint64_t mCounter = 0;                                    // the next call's nonce
    std::optional<Cipher> mCipher;                            // present between init and release
};

}  // namespace TSL

// The ChaCha20 packet keystream over one OpenSSL cipher context, re-IVed per call.
#include "ChaCha20Keystream.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <openssl/crypto.h>

#include <cstring>

namespace TSL {

namespace {

Logger* Log()
{
    return Logger::SharedInstance();
}

}  // namespace

ChaCha20Keystream::ChaCha20Keystream(const char* owner, const void* self) : mOwner(owner), mSelf(self) {}

// Release comes first so the context's key schedule is gone; the plain key copy is then wiped with
// OPENSSL_cleanse, which the compiler may not drop as it could a memset on a dying object.
ChaCha20Keystream::~ChaCha20Keystream()
{
    release();
    OPENSSL_cleanse(mKey, sizeof mKey);
}

int ChaCha20Keystream::init(const unsigned char* key, const unsigned char* nonce)
{
    if (mContext != nullptr) {
        Log()->error("%s %p: INIT: already initialized. (%s)", mOwner, mSelf, GetErrorString(eErrorCodeBusy));
        return eErrorCodeBusy;
    }
    // Key and counter are stored before the context is made, so they stay set even when init
    // fails.
    if (key != nullptr)
        std::memcpy(mKey, key, kKeySize);
    if (nonce != nullptr)
        mCounter = u64(nonce);
    mContext = EVP_CIPHER_CTX_new();
    // Keyed here once; every call sets its own IV.
    if (mContext == nullptr || EVP_EncryptInit_ex(mContext, EVP_chacha20(), nullptr, mKey, nullptr) != 1) {
        Log()->error("%s %p: INIT: no cipher context. (%s)", mOwner, mSelf, GetErrorString(eErrorCodeNoMem));
        // Puts mContext back to null, so a later init is not refused as busy.
        release();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void ChaCha20Keystream::release()
{
    EVP_CIPHER_CTX_free(mContext);  // cleanses the key schedule
    mContext = nullptr;
}

int ChaCha20Keystream::apply(const unsigned char* in, int len, unsigned char* out)
{
    // Tested before the context and the buffers: an empty call returns 0 even before init, and a
    // negative length goes back to the caller unchanged.
    if (len < 1)
        return len;
    if (mContext == nullptr || in == nullptr || out == nullptr) {
        const int code = mContext != nullptr ? eErrorCodeInvalid : eErrorCodeNotInitialized;
        Log()->error("%s %p: %s (%d bytes). (%s)", mOwner, mSelf,
                     mContext != nullptr ? "null buffer" : "not initialized", len, GetErrorString(code));
        return code;
    }
    // Block counter 0, then the nonce, both little-endian.
    unsigned char iv[kIvSize] = {};
    // Fills the upper half of the IV, lowest byte first: counter 0x0102 gives iv[8] = 0x02, iv[9]
    // = 0x01 and zeros up to iv[15].
    for (int i = 0; i < kNonceSize; ++i)
        iv[kNonceSize + i] = static_cast<unsigned char>(mCounter >> (8 * i));
    int written = 0;
    // Cipher and key are null here, so OpenSSL keeps both and takes just the new IV, which also
    // drops any unused keystream of the previous call.
    if (EVP_EncryptInit_ex(mContext, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(mContext, out, &written, in, len) != 1 || written != len) {
        Log()->error("%s %p: cipher call refused (%d bytes). (%s)", mOwner, mSelf, len,
                     GetErrorString(eErrorCodeFault));
        return eErrorCodeFault;
    }
    // Moves on after success alone; reusing a counter for a second message would repeat its
    // keystream.
    ++mCounter;
    return len;
}

}  // namespace TSL

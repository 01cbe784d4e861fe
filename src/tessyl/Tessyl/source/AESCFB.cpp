// AES-256-CFB streams over Crypto++, with keys and IVs drawn from its auto-seeded pool.
// The logger encrypts its files with this class under its own lock, so diagnostics here
// go straight to standard error instead of through the logger.
#include "AESCFB.h"

#include "TSLCommon.h"

#include <cryptopp/osrng.h>

#include <cstdio>

namespace TSL {
namespace {

// Bytes of system entropy the pool takes in before each draw.
constexpr unsigned int kReseedBytes = 32;

int DrawRandom(unsigned char* out, int len)
{
    try {
        CryptoPP::AutoSeededRandomPool pool;
        pool.Reseed(false, kReseedBytes);
        pool.GenerateBlock(out, static_cast<size_t>(len));
        return eErrorCodeSuccess;
    } catch (const CryptoPP::Exception& e) {
        // The kernel source below fails (and zeroes out) rather than hand out a weak key.
        fprintf(stderr, "[E] AESCFB: random pool failed (%s); using the kernel source\n", e.what());
        fflush(stderr);
        return GenerateRandom(out, len);
    }
}

// Bad arguments are refused with -998 and one line on standard error.
int Refuse(const AESCFB* self, const char* op)
{
    fprintf(stderr, "[E] AESCFB %p: %s: bad arguments. (%s)\n", static_cast<const void*>(self), op,
            GetErrorString(eErrorCodeInvalid));
    fflush(stderr);
    return eErrorCodeInvalid;
}

}  // namespace

AESCFB::AESCFB()
{
    generateKey();
    generateIv();
    updateKeyAndIv();
}

int AESCFB::setKey(const unsigned char* key)
{
    if (key == nullptr) {
        return Refuse(this, "setKey");
    }
    mKey.Assign(key, kKeySize);
    updateKeyAndIv();
    return eErrorCodeSuccess;
}

const unsigned char* AESCFB::key() const
{
    return mKey.data();
}

int AESCFB::setIv(const unsigned char* iv)
{
    if (iv == nullptr) {
        return Refuse(this, "setIv");
    }
    mIv.Assign(iv, kIvSize);
    updateKeyAndIv();
    return eErrorCodeSuccess;
}

const unsigned char* AESCFB::iv() const
{
    return mIv.data();
}

int AESCFB::encrypt(const unsigned char* in, int len, unsigned char* out)
{
    if (in == nullptr || out == nullptr || len < 0) {
        return Refuse(this, "encrypt");
    }
    mEncryptor.ProcessData(out, in, static_cast<size_t>(len));
    return len;
}

int AESCFB::decrypt(const unsigned char* in, int len, unsigned char* out)
{
    if (in == nullptr || out == nullptr || len < 0) {
        return Refuse(this, "decrypt");
    }
    mDecryptor.ProcessData(out, in, static_cast<size_t>(len));
    return len;
}

int AESCFB::generateKey()
{
    return DrawRandom(mKey.data(), kKeySize);
}

int AESCFB::generateIv()
{
    return DrawRandom(mIv.data(), kIvSize);
}

void AESCFB::updateKeyAndIv()
{
    mEncryptor.SetKeyWithIV(mKey.data(), kKeySize, mIv.data(), kIvSize);
    mDecryptor.SetKeyWithIV(mKey.data(), kKeySize, mIv.data(), kIvSize);
}

}  // namespace TSL

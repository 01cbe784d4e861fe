// HMAC-SHA256 over Crypto++, with keys drawn from its auto-seeded pool.
#include "Hmac.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <cryptopp/osrng.h>

namespace TSL {
namespace {

// Bytes of system entropy the pool takes in before each draw.
constexpr unsigned int kReseedBytes = 32;

}  // namespace

Hmac::Hmac()
{
    generateKey();
    updateKey();
}

int Hmac::setKey(const unsigned char* key)
{
    if (key == nullptr) {
        Logger::SharedInstance()->error("Hmac %p: setKey: null key. (%s)", static_cast<void*>(this),
                                        GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    mKey.Assign(key, kKeySize);
    updateKey();
    return eErrorCodeSuccess;
}

const unsigned char* Hmac::key() const
{
    return mKey.data();
}

int Hmac::calculateDigest(const unsigned char* data, int len, unsigned char* digest)
{
    if (data == nullptr || digest == nullptr || len < 1) {
        Logger::SharedInstance()->error("Hmac %p: calculateDigest: bad arguments (%d bytes). (%s)",
                                        static_cast<void*>(this), len, GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    // CalculateDigest restarts the MAC under the same key once the digest is out.
    mMac.CalculateDigest(digest, data, static_cast<size_t>(len));
    return eErrorCodeSuccess;
}

int Hmac::generateKey()
{
    try {
        CryptoPP::AutoSeededRandomPool pool;
        pool.Reseed(false, kReseedBytes);
        pool.GenerateBlock(mKey.data(), kKeySize);
        return eErrorCodeSuccess;
    } catch (const CryptoPP::Exception& e) {
        // The kernel source below fails (and zeroes out) rather than hand out a weak key.
        Logger::SharedInstance()->error("Hmac %p: random pool failed (%s); using the kernel source",
                                        static_cast<void*>(this), e.what());
        return GenerateRandom(mKey.data(), kKeySize);
    }
}

void Hmac::updateKey()
{
    mMac.SetKey(mKey.data(), kKeySize);
}

}  // namespace TSL

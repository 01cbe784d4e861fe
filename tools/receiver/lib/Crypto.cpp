// The receiver's own primitives over OpenSSL.
#include "Crypto.h"

#include <chrono>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "Result.h"

namespace rcv {

namespace {
// Wraps OpenSSL's cipher, HMAC, Base64 and random calls, plus two chrono clocks, in free functions
// that keep no state of their own between calls. The cipher and HMAC wrappers reduce OpenSSL's
// results to kOk or kFault, while Base64Decode answers with a bool. A unique_ptr with this deleter
// owns the cipher context, so early returns free it too.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

int AesCfb256(bool encrypt, const uint8_t key[kAesKeySize], const uint8_t iv[kAesIvSize],
              const uint8_t* in, size_t len, uint8_t* out) {
    if (len == 0) return kOk;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return kFault;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return kFault;
    int outLen = 0;
    // CFB works as a stream cipher: there is no padding and as many bytes come out as go in, so
    // one update completes the message without a final call.
    if (EVP_CipherUpdate(ctx.get(), out, &outLen, in, int(len)) != 1 || size_t(outLen) != len) return kFault;
    return kOk;
}

int HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[kDigestSize]) {
    unsigned int outLen = 0;
    if (!HMAC(EVP_sha256(), key, int(keyLen), data, len, out, &outLen) || outLen != kDigestSize) return kFault;
    return kOk;
}

std::string Base64Encode(const uint8_t* data, size_t len) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 5 bytes need 4 * 2 + 1 = 9, and the resize then trims to the 8 reported.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(len));
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

bool Base64Decode(const std::string& text, Bytes& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() % 4 != 0) return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (c == '=') {
            // Padding fits only in the last two places, and the pad > 0 test below refuses a
            // letter after it: "QQ==" passes, "QQ=A" does not.
            if (i + 2 < text.size()) return false;
            ++pad;
        } else if (!alphabet || pad > 0) {
            return false;
        }
    }
    out.resize(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, and taking off pad = 2
    // leaves one byte.
    out.resize(size_t(n) - pad);
    return true;
}

void RandomBytes(uint8_t* out, size_t len) {
    if (RAND_bytes(out, int(len)) != 1) {
        // The DRBG cannot fail once seeded on Linux; fall back to the OS source all the same.
        RAND_priv_bytes(out, int(len));
    }
}

uint64_t RandomU64() {
    uint8_t b[8];
    RandomBytes(b, sizeof b);
    return GetLe64(b);
}

uint64_t WallClockMillis() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t SteadyMillis() {
    using namespace std::chrono;
    // The steady clock's epoch is unspecified, so only the difference between two values has a
    // meaning.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace rcv

// AES-256-CFB128 against the NIST SP 800-38A vectors and OpenSSL, streaming across calls and restarts.
#include "AESCFB.h"

#include "HexBytes.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::FromHex;
using Test::ToHex;

// NIST SP 800-38A, F.3.17 (CFB128-AES256.Encrypt) and F.3.18 (.Decrypt) share key, IV and texts.
const char* const kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kNistIv = "000102030405060708090a0b0c0d0e0f";
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kNistCipher =
    "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471";

// One-shot AES-256-CFB128 from OpenSSL, the independent reference.
Bytes OpenSslCfb(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(n, static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

class AESCFBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cipher.setKey(key.data()), 0);
        ASSERT_EQ(cipher.setIv(iv.data()), 0);
    }

    // Runs the text through one direction in pieces of the given sizes, in place.
    Bytes run(Bytes text, const std::vector<int>& pieces, bool encrypt)
    {
        int at = 0;
        for (int n : pieces) {
            unsigned char* p = text.data() + at;
            EXPECT_EQ(encrypt ? cipher.encrypt(p, n, p) : cipher.decrypt(p, n, p), n);
            at += n;
        }
        EXPECT_EQ(at, static_cast<int>(text.size()));
        return text;
    }

    const Bytes key = FromHex(kNistKey);
    const Bytes iv = FromHex(kNistIv);
    AESCFB cipher;
};

TEST_F(AESCFBTest, MatchesNistVectorsInBothDirections)
{
    const Bytes plain = FromHex(kNistPlain);
    const Bytes sealed = FromHex(kNistCipher);
    EXPECT_EQ(ToHex(run(plain, {64}, true)), ToHex(sealed));
    EXPECT_EQ(ToHex(run(sealed, {64}, false)), ToHex(plain));
    // The reference itself agrees with the published vector.
    EXPECT_EQ(ToHex(OpenSslCfb(key, iv, plain, true)), ToHex(sealed));
}

TEST_F(AESCFBTest, StreamContinuesAcrossCallsAtAnySplit)
{
    // 10 + 6 is the classic split inside a block; the others cross block edges unevenly,
    // include empty calls and end on a partial block.
    const std::vector<std::vector<int>> splits = {
        {16}, {10, 6}, {1, 15, 16, 5}, {17, 20}, {0, 37}, {3, 0, 3, 31}, {15, 1, 1, 20},
    };
    for (const auto& pieces : splits) {
        const int total = std::accumulate(pieces.begin(), pieces.end(), 0);
        const Bytes plain = Pattern(static_cast<size_t>(total));
        const Bytes expected = OpenSslCfb(key, iv, plain, true);

        ASSERT_EQ(cipher.setIv(iv.data()), 0);
        const Bytes sealed = run(plain, pieces, true);
        EXPECT_EQ(ToHex(sealed), ToHex(expected)) << "split " << ::testing::PrintToString(pieces);

        // Decryption has its own stream: restarting only the key keeps the split free.
        ASSERT_EQ(cipher.setKey(key.data()), 0);
        std::vector<int> reversed(pieces.rbegin(), pieces.rend());
        EXPECT_EQ(ToHex(run(sealed, reversed, false)), ToHex(plain)) << "split " << ::testing::PrintToString(pieces);
    }
}

TEST_F(AESCFBTest, DirectionsKeepIndependentStreams)
{
    const Bytes plain = Pattern(40);
    const Bytes sealed = OpenSslCfb(key, iv, plain, true);
    Bytes out(40);
    // Encrypting first must not move the decryption stream off its start.
    ASSERT_EQ(cipher.encrypt(plain.data(), 23, out.data()), 23);
    ASSERT_EQ(cipher.decrypt(sealed.data(), 40, out.data()), 40);
    EXPECT_EQ(ToHex(out), ToHex(plain));
}

TEST_F(AESCFBTest, SetIvAndSetKeyRestartTheStream)
{
    const Bytes plain = Pattern(16);
    const Bytes whole = OpenSslCfb(key, iv, plain, true);
    const Bytes restarted = OpenSslCfb(key, iv, Bytes(plain.begin() + 10, plain.end()), true);

    for (bool viaKey : {false, true}) {
        ASSERT_EQ(cipher.setIv(iv.data()), 0);
        Bytes out(16);
        cipher.encrypt(plain.data(), 10, out.data());
        ASSERT_EQ(viaKey ? cipher.setKey(key.data()) : cipher.setIv(iv.data()), 0);
        cipher.encrypt(plain.data() + 10, 6, out.data() + 10);
        EXPECT_EQ(ToHex(out.data() + 10, 6), ToHex(restarted)) << (viaKey ? "setKey" : "setIv");
        EXPECT_NE(ToHex(out.data() + 10, 6), ToHex(whole.data() + 10, 6));
    }
}

TEST_F(AESCFBTest, GeneratedKeyAndIvTakeEffectOnlyOnUpdate)
{
    const Bytes plain = FromHex(kNistPlain);
    cipher.generateKey();
    cipher.generateIv();
    EXPECT_NE(ToHex(cipher.key(), AESCFB::kKeySize), kNistKey);
    EXPECT_NE(ToHex(cipher.iv(), AESCFB::kIvSize), kNistIv);
    // Still the old key schedule and stream.
    EXPECT_EQ(ToHex(run(plain, {64}, true)), ToHex(FromHex(kNistCipher)));

    const Bytes newKey(cipher.key(), cipher.key() + AESCFB::kKeySize);
    const Bytes newIv(cipher.iv(), cipher.iv() + AESCFB::kIvSize);
    cipher.updateKeyAndIv();
    EXPECT_EQ(ToHex(run(plain, {64}, true)), ToHex(OpenSslCfb(newKey, newIv, plain, true)));
}

TEST(AESCFB, NewObjectsEncryptUnderTheirOwnRandomKey)
{
    AESCFB a;
    AESCFB b;
    EXPECT_NE(ToHex(a.key(), AESCFB::kKeySize), ToHex(b.key(), AESCFB::kKeySize));
    EXPECT_NE(ToHex(a.iv(), AESCFB::kIvSize), ToHex(b.iv(), AESCFB::kIvSize));

    const Bytes plain = Pattern(32);
    Bytes outA(32), outB(32);
    a.encrypt(plain.data(), 32, outA.data());
    b.encrypt(plain.data(), 32, outB.data());
    EXPECT_NE(ToHex(outA), ToHex(outB));
    // And really under the key it reports.
    const Bytes keyA(a.key(), a.key() + AESCFB::kKeySize);
    const Bytes ivA(a.iv(), a.iv() + AESCFB::kIvSize);
    EXPECT_EQ(ToHex(outA), ToHex(OpenSslCfb(keyA, ivA, plain, true)));
}

TEST_F(AESCFBTest, RefusesNullBuffersAndNegativeLengths)
{
    unsigned char buf[16] = {};
    EXPECT_EQ(cipher.setKey(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(cipher.setIv(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(cipher.encrypt(nullptr, 16, buf), eErrorCodeInvalid);
    EXPECT_EQ(cipher.encrypt(buf, 16, nullptr), eErrorCodeInvalid);
    EXPECT_EQ(cipher.decrypt(buf, -1, buf), eErrorCodeInvalid);
    // None of these touched the key or the streams.
    EXPECT_EQ(ToHex(cipher.key(), AESCFB::kKeySize), kNistKey);
    EXPECT_EQ(ToHex(run(FromHex(kNistPlain), {64}, true)), ToHex(FromHex(kNistCipher)));
}

}  // namespace
}  // namespace TSL

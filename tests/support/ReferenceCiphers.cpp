// Independent ChaCha20 (Crypto++, OpenSSL) and Salsa20 (libsodium) keystreams under a 64-bit nonce.
#include "ReferenceCiphers.h"

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/chacha.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace TSL::Test {

using Bytes = std::vector<unsigned char>;

// Shifts rather than copies memory, so the order does not depend on the host: 0x0102 gives 02 01
// and six zeros.
Bytes NonceBytes(uint64_t nonce)
{
    Bytes b(8);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(nonce >> (8 * i));
    return b;
}

// ProcessData XORs the keystream into the input, so an all-zero input returns the bare keystream.
Bytes CryptoppChaCha20(const Bytes& key, uint64_t nonce, const Bytes& in)
{
    const Bytes iv = NonceBytes(nonce);
    CryptoPP::ChaCha::Encryption cipher;
    cipher.SetKey(key.data(), key.size(),
                  CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 20)(
                      CryptoPP::Name::IV(), CryptoPP::ConstByteArrayParameter(iv.data(), iv.size())));
    Bytes out(in.size());
    cipher.ProcessData(out.data(), in.data(), in.size());
    return out;
}

Bytes OpenSslChaCha20(const Bytes& key, uint64_t nonce, const Bytes& in)
{
    // These eight zeros are the block counter and must come before the nonce; swapped, the cipher
    // would start at another block under another nonce.
    Bytes iv(8, 0);
    const Bytes n = NonceBytes(nonce);
    iv.insert(iv.end(), n.begin(), n.end());
    Bytes out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    // The length is passed as an int, so the input must stay below 2 GiB.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes SodiumSalsa20(const Bytes& key, uint64_t nonce, const Bytes& in)
{
    Bytes out(in.size());
    const Bytes n = NonceBytes(nonce);
    // The 0 is the starting block counter, which keeps this in step with the ChaCha20 helpers.
    EXPECT_EQ(crypto_stream_salsa20_xor_ic(out.data(), in.data(), in.size(), n.data(), 0, key.data()), 0);
    return out;
}

}  // namespace TSL::Test

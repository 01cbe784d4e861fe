// HMAC-SHA256 against RFC 4231 and OpenSSL; digests independent of earlier calls and of re-keying order.
#include "Hmac.h"

#include "HexBytes.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::FromHex;
using Test::ToHex;

Bytes Repeat(unsigned char b, size_t n)
{
    return Bytes(n, b);
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A key shorter than 32 bytes, zero-padded to 32: HMAC pads every key to the block
// size with zeros, so the MAC is that of the short key.
Bytes Padded(Bytes key)
{
    // resize would also cut a longer key and so change its MAC. The keys passed here are 4 to 25
    // bytes long, so it only ever adds zeros.
    key.resize(Hmac::kKeySize, 0);
    return key;
}

// The reference value, computed by OpenSSL in one call. It takes the key at its real length, so it
// can be given a short key as well as the padded one.
std::string OpenSslHmac(const Bytes& key, const Bytes& data)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac, &macLen);
    return ToHex(mac, macLen);
}

// Computes a digest that is expected to succeed and returns it as hex. The buffer starts as zeros,
// so a failed call gives a defined text and not stack contents.
std::string Digest(Hmac& mac, const Bytes& data)
{
    unsigned char digest[Hmac::kDigestSize] = {};
    EXPECT_EQ(mac.calculateDigest(data.data(), static_cast<int>(data.size()), digest), 0);
    return ToHex(digest, sizeof digest);
}

struct Rfc4231Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;  // case 5 publishes only the first 128 bits
};

// RFC 4231 test cases 1 to 5: those whose key fits in 32 bytes.
const std::vector<Rfc4231Case>& Rfc4231()
{
    // Built on the first call and kept until the program ends, so tests can hold references to
    // single cases.
    static const std::vector<Rfc4231Case> cases = {
        {"case 1", Repeat(0x0b, 20), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5", Repeat(0x0c, 20), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
    };
    return cases;
}

TEST(Hmac, MatchesRfc4231WithZeroPaddedKeys)
{
    // One object is keyed again for each case, which also shows that setKey replaces the previous
    // key at once, without a call to updateKey.
    Hmac mac;
    for (const Rfc4231Case& c : Rfc4231()) {
        const Bytes key = Padded(c.key);
        ASSERT_EQ(mac.setKey(key.data()), 0);
        const std::string digest = Digest(mac, c.data);
        // Compares as many hex digits as were published: 64 for cases 1 to 4, and 32 for case 5,
        // whose 128 bits are 16 bytes.
        EXPECT_EQ(digest.substr(0, strlen(c.mac)), c.mac) << c.name;
        // Checked under the short key and under its padded form. That both agree confirms that the
        // padding in Padded does not alter the MAC.
        EXPECT_EQ(digest, OpenSslHmac(c.key, c.data)) << c.name;
        EXPECT_EQ(digest, OpenSslHmac(key, c.data)) << c.name << ", padded key";
    }
}

// HMAC feeds one full 64-byte key block into the hash before the data, so the data starts on a
// block boundary and the edges depend on its own length. With 55 bytes, 55 + 9 = 64 still fits in
// one block; with 56 the padding needs another.
TEST(Hmac, AgreesWithOpenSslAcrossBlockBoundaries)
{
    Hmac mac;
    Bytes key(Hmac::kKeySize);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xF0 ^ i);
    ASSERT_EQ(mac.setKey(key.data()), 0);
    // SHA-256 blocks are 64 bytes; the padding needs 9, so 55/56 and 63/64/65 are the edges.
    for (size_t n : {1, 31, 55, 56, 63, 64, 65, 119, 1000}) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        EXPECT_EQ(Digest(mac, data), OpenSslHmac(key, data)) << n << " bytes";
    }
}

TEST(Hmac, DigestDoesNotDependOnEarlierCalls)
{
    // Case 2 has its full MAC published, so the whole digest can be compared at the end.
    const Rfc4231Case& c = Rfc4231()[1];
    const Bytes key = Padded(c.key);
    Hmac mac;
    ASSERT_EQ(mac.setKey(key.data()), 0);
    const std::string first = Digest(mac, c.data);
    EXPECT_EQ(Digest(mac, c.data), first);
    Digest(mac, Text("something else in between"));
    unsigned char digest[Hmac::kDigestSize];
    // The pointer is null but the length is valid, so the call is refused for the pointer. The
    // next digest must then start from a fresh state under the same key.
    EXPECT_EQ(mac.calculateDigest(nullptr, 8, digest), eErrorCodeInvalid);  // a refused call leaves no trace
    EXPECT_EQ(Digest(mac, c.data), first);
    EXPECT_EQ(first, c.mac);
}

// Changing to a random key takes two steps. After generateKey, key() already returns the new key
// while digests still use the old one; updateKey then puts the new key into use. This leaves time
// to hand the new key on before it is applied.
TEST(Hmac, GeneratedKeyTakesEffectOnlyOnUpdate)
{
    const Rfc4231Case& c = Rfc4231()[0];
    const Bytes key = Padded(c.key);
    Hmac mac;
    ASSERT_EQ(mac.setKey(key.data()), 0);
    mac.generateKey();
    // A copy of the new key, so that OpenSSL can be given the same bytes after the switch.
    const Bytes fresh(mac.key(), mac.key() + Hmac::kKeySize);
    EXPECT_NE(ToHex(fresh), ToHex(key));
    EXPECT_EQ(Digest(mac, c.data), c.mac);
    mac.updateKey();
    EXPECT_EQ(Digest(mac, c.data), OpenSslHmac(fresh, c.data));
}

// A new object can be used without setKey. Its key() is already the key in force, with no
// updateKey needed, as the comparison with OpenSSL shows. The two inequalities rest on random
// 32-byte keys being different, which fails only with negligible probability.
TEST(Hmac, NewObjectsStartUnderTheirOwnRandomKey)
{
    Hmac a;
    Hmac b;
    const Bytes keyA(a.key(), a.key() + Hmac::kKeySize);
    EXPECT_NE(ToHex(keyA), ToHex(b.key(), Hmac::kKeySize));
    const Bytes data = Text("Hi There");
    EXPECT_NE(Digest(a, data), Digest(b, data));
    EXPECT_EQ(Digest(a, data), OpenSslHmac(keyA, data));
}

// Empty data is refused although HMAC itself is defined for it, so callers need at least one byte.
// A negative length is refused in the same way.
TEST(Hmac, RefusesNullPointersAndEmptyData)
{
    Hmac mac;
    const unsigned char data[4] = {1, 2, 3, 4};
    unsigned char digest[Hmac::kDigestSize] = {};
    const unsigned char untouched[Hmac::kDigestSize] = {};
    EXPECT_EQ(mac.setKey(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(mac.calculateDigest(data, 0, digest), eErrorCodeInvalid);
    EXPECT_EQ(mac.calculateDigest(data, -1, digest), eErrorCodeInvalid);
    EXPECT_EQ(mac.calculateDigest(nullptr, 4, digest), eErrorCodeInvalid);
    EXPECT_EQ(mac.calculateDigest(data, 4, nullptr), eErrorCodeInvalid);
    // The digest buffer was zeroed at the start, so equality shows that no refused call wrote to
    // it.
    EXPECT_EQ(ToHex(digest, sizeof digest), ToHex(untouched, sizeof untouched));
}

}  // namespace
}  // namespace TSL

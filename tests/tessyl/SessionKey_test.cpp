// PIN-code digest and session key against HMAC-SHA256 from OpenSSL over byte images built field by field here.
#include "SessionKey.h"

#include "HexBytes.h"
#include "RPCCommon.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::ToHex;

// Appends the low n bytes of v, lowest first, whatever the host's byte order: Put(b, 0x0102, 4)
// adds 02 01 00 00. n must not exceed 8, because a shift by 64 bits is undefined.
void Put(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes OpenSslHmac(const Bytes& key, const Bytes& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC returns null on failure and otherwise sets len, 32 for SHA-256, which trims the larger
    // buffer. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out, &len),
              nullptr);
    return Bytes(out, out + len);
}

// Every field holds bytes of its own, so a field left out or put at the wrong offset shows.
struct Records {
    // The negative osType checks that the sign bits survive: as uint32_t it is 0xCECDCCCC, so its
    // image is CC CC CD CE.
    ClientCapabilities client{0x1112131415161718ull, 0x21222324u, -0x31323334, 0x41424344u, 0x5152535455565758ull,
                              0x6162636465666768ull};
    ServerCapabilities server{0x7172737475767778ull, 0x81828384u,           0x91929394u, 0xA1A2A3A4u,
                              0xB1B2B3B4u,           0xC1C2C3C4C5C6C7C8ull, 0xD1D2D3D4D5D6D7D8ull};
    PinCodeConfig pin{4, 6, 0xE1E2E3E4E5E6E7E8ull, 0xF1F2F3F4F5F6F7F8ull};
};

// The input as the receiver rebuilds it: records at 0, 36 and 76, name at 100, the extra
// bytes after it, zeros up to 387.
Bytes DigestInput(const Records& r, const std::string& name, const Bytes& extra)
{
    // Fields are appended one at a time instead of copying the structs, so the expected bytes do
    // not depend on the layout the compiler gives the records. The size checks after each record
    // catch a field added here with the wrong width.
    Bytes in;
    Put(in, r.client.features, 8);
    Put(in, r.client.flags, 4);
    Put(in, static_cast<uint32_t>(r.client.osType), 4);
    Put(in, r.client.version, 4);
    Put(in, r.client.nonce, 8);
    Put(in, r.client.timestamp, 8);
    EXPECT_EQ(in.size(), 36u);
    Put(in, r.server.features, 8);
    Put(in, r.server.flags, 4);
    Put(in, r.server.version, 4);
    Put(in, r.server.width, 4);
    Put(in, r.server.height, 4);
    Put(in, r.server.nonce, 8);
    Put(in, r.server.timestamp, 8);
    // The receiver record takes 8 + 4 * 4 + 8 + 8 = 40 bytes, which moves the end from 36 to 76.
    EXPECT_EQ(in.size(), 76u);
    Put(in, static_cast<uint32_t>(r.pin.pinCodeType), 4);
    Put(in, static_cast<uint32_t>(r.pin.pinCodeLen), 4);
    Put(in, r.pin.nonce, 8);
    Put(in, r.pin.timestamp, 8);
    EXPECT_EQ(in.size(), 100u);
    // The name goes in without a terminator or length, so the extra bytes start right behind it
    // and not at a fixed offset.
    in.insert(in.end(), name.begin(), name.end());
    in.insert(in.end(), extra.begin(), extra.end());
    // With "alice" and a 32-byte token the content ends at 100 + 5 + 32 = 137, and 250 zero bytes
    // follow. The padding is part of what is hashed.
    in.resize(387, 0);
    return in;
}

// Four words make the 32-byte keys and messages used below. Their order matters, while the bytes
// inside each word stay lowest first.
Bytes Words(std::initializer_list<uint64_t> words)
{
    Bytes b;
    for (uint64_t w : words)
        Put(b, w, 8);
    return b;
}

// The bytes run upward from 0xA0, so for the lengths used here none is zero and a dropped token
// byte cannot pass for padding.
Bytes Token(size_t n)
{
    Bytes t(n);
    for (size_t i = 0; i < n; ++i)
        t[i] = static_cast<unsigned char>(0xA0 + i);
    return t;
}

TEST(PinCodeDigest, MatchesHmacOverTheRecordImagesNameAndToken)
{
    const uint64_t nonce = 0x0102030405060708ull, timestamp = 1734000000123ull;
    struct Case {
        const char* name;
        std::string userName;
        Bytes token;
        // Kept apart from token.size() so that a case can offer eight real bytes with a length of
        // 0 or -1 and expect none of them in the digest.
        int tokenLen;   // as passed
        Bytes digested;  // the token bytes that take part
    };
    // The longest case fills the input exactly, 100 + 255 + 32 = 387, leaving no padding.
    const Case cases[] = {
        {"empty name, no token", "", {}, 0, {}},
        {"name and full token", "alice", Token(32), 32, Token(32)},
        {"longest name and token fill the input", std::string(255, 'n'), Token(32), 32, Token(32)},
        {"token length 0 copies nothing", "bob", Token(8), 0, {}},
        {"negative token length copies nothing", "bob", Token(8), -1, {}},
        {"short token", "carol", Token(5), 5, Token(5)},
    };
    const Records r;
    for (const Case& c : cases) {
        unsigned char digest[32];
        // An empty token goes in as a null pointer, so these cases also show that null is accepted
        // when the length is 0. ASSERT stops the test on failure, before the uninitialised digest
        // would be compared.
        ASSERT_EQ(CalculatePinCodeDigest(&r.client, &r.server, &r.pin, c.userName.c_str(),
                                         c.token.empty() ? nullptr : c.token.data(), c.tokenLen, nonce, timestamp,
                                         digest),
                  0)
            << c.name;
        // The key is the PIN-code record's nonce and timestamp followed by the two values passed
        // to the call. The record's pair is thus used twice, here and inside the message.
        const Bytes key = Words({r.pin.nonce, r.pin.timestamp, nonce, timestamp});
        EXPECT_EQ(ToHex(digest, 32), ToHex(OpenSslHmac(key, DigestInput(r, c.userName, c.digested)))) << c.name;
    }
}

TEST(PinCodeDigest, EveryReceiverCapabilityFieldTakesPart)
{
    const Records base;
    unsigned char reference[32];
    ASSERT_EQ(CalculatePinCodeDigest(&base.client, &base.server, &base.pin, "u", nullptr, 0, 1, 2, reference), 0);
    // Each entry flips a single bit. The top-bit flips, 63 or 31, would go unnoticed if the field
    // were cut to a narrower width. Lambdas without captures convert to the plain function
    // pointers stored here.
    void (*const changes[])(ServerCapabilities&) = {
        [](ServerCapabilities& s) { s.features ^= 1ull << 63; }, [](ServerCapabilities& s) { s.flags ^= 1; },
        [](ServerCapabilities& s) { s.version ^= 1u << 31; },    [](ServerCapabilities& s) { s.width ^= 1; },
        [](ServerCapabilities& s) { s.height ^= 1u << 31; },     [](ServerCapabilities& s) { s.nonce ^= 1; },
        [](ServerCapabilities& s) { s.timestamp ^= 1ull << 63; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        // A fresh set of records for each round keeps earlier flips from piling up, so a changed
        // digest is due to field i alone.
        Records r;
        changes[i](r.server);
        unsigned char digest[32];
        ASSERT_EQ(CalculatePinCodeDigest(&r.client, &r.server, &r.pin, "u", nullptr, 0, 1, 2, digest), 0);
        EXPECT_NE(ToHex(digest, 32), ToHex(reference, 32)) << "field " << i;
    }
}

TEST(PinCodeDigest, RefusesMissingPartsAndOversizedNameOrTokenWithoutWriting)
{
    const Records r;
    // One byte over the accepted 32, as the name below is one character over the accepted 255.
    const Bytes token = Token(33);
    const std::string longName(256, 'x');
    unsigned char digest[32];
    struct Case {
        const char* name;
        const ClientCapabilities* client;
        const ServerCapabilities* server;
        const PinCodeConfig* pin;
        const char* userName;
        const unsigned char* token;
        int tokenLen;
        unsigned char* out;
    };
    const Case cases[] = {
        {"no client record", nullptr, &r.server, &r.pin, "u", nullptr, 0, digest},
        {"no receiver record", &r.client, nullptr, &r.pin, "u", nullptr, 0, digest},
        {"no PIN-code record", &r.client, &r.server, nullptr, "u", nullptr, 0, digest},
        {"no user name", &r.client, &r.server, &r.pin, nullptr, nullptr, 0, digest},
        {"no output", &r.client, &r.server, &r.pin, "u", nullptr, 0, nullptr},
        {"name of 256", &r.client, &r.server, &r.pin, longName.c_str(), nullptr, 0, digest},
        {"token of 33", &r.client, &r.server, &r.pin, "u", token.data(), 33, digest},
        {"null token with a length", &r.client, &r.server, &r.pin, "u", nullptr, 1, digest},
    };
    for (const Case& c : cases) {
        // The fill is renewed for each case, so 32 untouched bytes print as 64 times 'e' and any
        // byte written before the refusal shows up.
        std::fill(std::begin(digest), std::end(digest), 0xEE);
        EXPECT_EQ(CalculatePinCodeDigest(c.client, c.server, c.pin, c.userName, c.token, c.tokenLen, 1, 2, c.out),
                  -998)
            << c.name;
        EXPECT_EQ(ToHex(digest, 32), std::string(64, 'e')) << c.name;
    }
}

TEST(SessionKey, MatchesHmacOfTheReversedWordsUnderTheWords)
{
    struct Case {
        uint64_t a, b, c, d;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0x1122334455667788ull, 1734000000000ull, 0x8877665544332211ull, 1734000000500ull},
        {~0ull, 1, ~0ull - 1, 2},
    };
    for (const Case& c : cases) {
        unsigned char key[32];
        ASSERT_EQ(GenerateKey(c.a, c.b, c.c, c.d, key), 0);
        // Only the order of the words is reversed in the message, not the bytes within them: the
        // key is a, b, c, d and the message d, c, b, a.
        EXPECT_EQ(ToHex(key, 32), ToHex(OpenSslHmac(Words({c.a, c.b, c.c, c.d}), Words({c.d, c.c, c.b, c.a}))));
    }
}

TEST(SessionKey, SwappingReceiverAndClientValuesGivesAnotherKey)
{
    const uint64_t receiverNonce = 5, receiverTimestamp = 6, clientNonce = 7, clientTimestamp = 8;
    unsigned char one[32], other[32];
    // The arguments are positional. This call keys with 5, 6, 7, 8 over 8, 7, 6, 5, the next with
    // 7, 8, 5, 6 over 6, 5, 8, 7, so both ends must pass the receiver's pair in the same place to
    // get equal keys.
    ASSERT_EQ(GenerateKey(receiverNonce, receiverTimestamp, clientNonce, clientTimestamp, one), 0);
    ASSERT_EQ(GenerateKey(clientNonce, clientTimestamp, receiverNonce, receiverTimestamp, other), 0);
    EXPECT_NE(ToHex(one, 32), ToHex(other, 32));
    EXPECT_EQ(GenerateKey(1, 2, 3, 4, nullptr), -998);
}

}  // namespace
}  // namespace TSL

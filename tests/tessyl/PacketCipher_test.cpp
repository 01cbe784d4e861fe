// Data packet ciphers against Crypto++'s ChaCha and libsodium's Salsa20 under the per-call counter nonces.
#include "DataDecryptor.h"
#include "DataEncryptor.h"

#include "HexBytes.h"
#include "NewCounter.h"
#include "ReferenceCiphers.h"
#include "TSLCommon.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using Test::FromHex;
using Test::NewCallCount;
using Test::NonceBytes;
using Test::CryptoppChaCha20;
using Test::SodiumSalsa20;
using Test::ToHex;

// Byte i is the low eight bits of i * 131 + seed * 17 + (i >> 8); with seed 1 the run starts 17,
// 148, 23. The product alone repeats after 256 bytes, so the shifted term moves the sequence on in
// each further 256-byte stretch, and data taken from the wrong stretch does not compare equal.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 131 + seed * 17 + (i >> 8));
    return b;
}

struct Kind {
    const char* name;
    unsigned int code;
    // Takes the nonce as an argument and the input of one call, so a test can ask for the expected
    // bytes of any single call without replaying the ones before it.
    Bytes (*reference)(const Bytes& key, uint64_t nonce, const Bytes& in);
};

// The order matters: the RFC 8439 test takes entry 0 as ChaCha20.
const Kind kStreamKinds[] = {
    {"ChaCha20", kDataCipherChaCha20, CryptoppChaCha20},
    {"Salsa20", kDataCipherSalsa20, SodiumSalsa20},
};

// One channel end: an encryptor and a decryptor of one kind under one key and nonce.
struct Pair {
    // Both ends start at the same nonce but count their own calls. A test therefore has to decrypt
    // in the order and in the pieces in which it encrypted, or the two counters part. The checks
    // are EXPECT because a fatal gtest assertion cannot be used in a constructor.
    Pair(const Kind& kind, const Bytes& key, uint64_t nonce)
        : enc(CreateDataEncryptor(kind.code)), dec(CreateDataDecryptor(kind.code))
    {
        // These bytes end with the constructor while the ciphers are used long after it, so init
        // has to take what it needs before it returns.
        const Bytes n = NonceBytes(nonce);
        EXPECT_EQ(enc->init(key.data(), n.data()), 0);
        EXPECT_EQ(dec->init(key.data(), n.data()), 0);
    }
    // One call uses up one nonce, whatever its length. The output is as long as the input, and the
    // cipher returns that length. ASSERT is not possible here because the helper returns a value.
    Bytes encrypt(const Bytes& in)
    {
        Bytes out(in.size());
        EXPECT_EQ(enc->encrypt(in.data(), static_cast<int>(in.size()), out.data()), static_cast<int>(in.size()));
        return out;
    }
    // Steps only the decryptor's counter; the encryptor's stays where it is.
    Bytes decrypt(const Bytes& in)
    {
        Bytes out(in.size());
        EXPECT_EQ(dec->decrypt(in.data(), static_cast<int>(in.size()), out.data()), static_cast<int>(in.size()));
        return out;
    }
    std::unique_ptr<DataEncryptor> enc;
    std::unique_ptr<DataDecryptor> dec;
};

class PacketCipherTest : public ::testing::Test {
protected:
    // sodium_init gives 0 on the first call, 1 when the library is already set up and -1 on
    // failure, so anything from 0 up is accepted. It has to run before the Salsa20 reference is
    // used.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // 32 bytes running from 0xC0 to 0xDF, written as two halves of 16.
    const Bytes key = FromHex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf d0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
};

TEST_F(PacketCipherTest, PacketsMatchReferenceUnderCounterNonces)
{
    // Initial nonces: an ordinary one, one whose low byte carries on the first step, one
    // that carries from the low 32-bit word into the high one, and one that wraps modulo
    // 2^64 within the sequence.
    const uint64_t nonces[] = {0x0807060504030201ull, 0x00000000000000FFull, 0x00000000FFFFFFFDull,
                               0xFFFFFFFFFFFFFFFCull};
    // Payload sizes around the 64-byte keystream block and the wide multi-block paths, up
    // to a large key frame.
    const size_t payloads[] = {1, 16, 63, 64, 65, 255, 256, 257, 1000, 4099, (1u << 20) + 3};
    // Each end makes 22 calls per nonce, two for each of the 11 payload sizes. From
    // 0xFFFFFFFFFFFFFFFC the fifth call, the header of packet 2, is the one under nonce 0; from
    // 0xFFFFFFFD the payload of packet 1 is the first with a carry into the high word.
    for (const Kind& kind : kStreamKinds) {
        for (uint64_t n : nonces) {
            // Made outside the packet loop so that the counters run on from packet to packet. A
            // new pair per packet would test the starting nonce and its successor only.
            Pair ends(kind, key, n);
            for (size_t k = 0; k < std::size(payloads); ++k) {
                const Bytes header = Pattern(16, static_cast<unsigned>(k));
                const Bytes payload = Pattern(payloads[k], static_cast<unsigned>(k + 100));
                const std::string where = std::string(kind.name) + ", nonce " + ToHex(NonceBytes(n)) + ", packet " +
                                          std::to_string(k);
                // Packet k: header under N + 2k, payload under N + 2k + 1.
                const Bytes sealedHeader = ends.encrypt(header);
                const Bytes sealedPayload = ends.encrypt(payload);
                // The nonce sum is unsigned and wraps modulo 2^64, which is the wrap the cipher's
                // counter has to show.
                EXPECT_EQ(ToHex(sealedHeader), ToHex(kind.reference(key, n + 2 * k, header))) << where;
                EXPECT_EQ(ToHex(sealedPayload), ToHex(kind.reference(key, n + 2 * k + 1, payload))) << where;
                // Header first, then payload, as they were encrypted: swapped calls would each run
                // under the other's nonce.
                EXPECT_EQ(ends.decrypt(sealedHeader), header) << where;
                EXPECT_EQ(ends.decrypt(sealedPayload), payload) << where;
            }
        }
    }
}

TEST_F(PacketCipherTest, ChaCha20MatchesRfc8439VectorsOnThe64BitNonceLayout)
{
    // RFC 8439 A.1 test vector 1: zero key, zero nonce, block counter 0 (the same block
    // in either layout).
    {
        Pair ends(kStreamKinds[0], Bytes(32, 0), 0);
        // Encrypting zeros gives the bare keystream, since the cipher XORs it onto the input, so
        // the result can be compared with the published block directly.
        EXPECT_EQ(ToHex(ends.encrypt(Bytes(64, 0))),
                  "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                  "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
    }
    // RFC 8439 2.4.2: nonce 00000000 0000004a 00000000 with block counter 1. Its first
    // nonce word is 0, so it is the 64-bit-nonce stream under nonce 0000004a00000000 from
    // block 1 on: one call whose first 64 bytes stand in for block 0.
    const std::string sunscreen =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    // The 64 zero bytes use up block 0, so the text that follows starts exactly at block 1.
    Bytes in(64, 0);
    in.insert(in.end(), sunscreen.begin(), sunscreen.end());
    auto enc = CreateDataEncryptor(kDataCipherChaCha20);
    Bytes keyBytes(32);
    for (int i = 0; i < 32; ++i)
        keyBytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    // Given as raw bytes and not through NonceBytes, so the vector's own byte order reaches the
    // cipher unchanged.
    const Bytes nonce = FromHex("0000004a00000000");
    ASSERT_EQ(enc->init(keyBytes.data(), nonce.data()), 0);
    Bytes out(in.size());
    ASSERT_EQ(enc->encrypt(in.data(), static_cast<int>(in.size()), out.data()), static_cast<int>(in.size()));
    // Skips the 64 bytes of block 0 and compares the 114 bytes of the text.
    EXPECT_EQ(ToHex(out.data() + 64, sunscreen.size()),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST_F(PacketCipherTest, SameBytesTwiceEncryptDifferentlyAndDecryptInOrder)
{
    const Bytes plain = Pattern(16, 7);
    for (const Kind& kind : kStreamKinds) {
        Pair ends(kind, key, 42);
        const Bytes first = ends.encrypt(plain);
        const Bytes second = ends.encrypt(plain);
        // The calls run under nonces 42 and 43. A counter that stood still would give equal
        // ciphertexts, and their XOR would then reveal the XOR of the plaintexts.
        EXPECT_NE(first, second) << kind.name;
        EXPECT_NE(first, plain) << kind.name;
        EXPECT_EQ(ends.decrypt(first), plain) << kind.name;
        EXPECT_EQ(ends.decrypt(second), plain) << kind.name;
    }
}

TEST_F(PacketCipherTest, EmptyCallUsesNoNonce)
{
    const Bytes plain = Pattern(20, 3);
    for (const Kind& kind : kStreamKinds) {
        Pair ends(kind, key, 1000);
        // Shows a write through the output pointer although the length is 0.
        unsigned char untouched = 0x5A;
        EXPECT_EQ(ends.enc->encrypt(plain.data(), 0, &untouched), 0) << kind.name;
        EXPECT_EQ(ends.dec->decrypt(plain.data(), 0, &untouched), 0) << kind.name;
        EXPECT_EQ(untouched, 0x5A) << kind.name;
        // Still nonce 1000 after the empty call, then 1001. If an empty call took a step on one
        // end only, the packets after it would no longer decrypt.
        EXPECT_EQ(ToHex(ends.encrypt(plain)), ToHex(kind.reference(key, 1000, plain))) << kind.name;
        EXPECT_EQ(ToHex(ends.encrypt(plain)), ToHex(kind.reference(key, 1001, plain))) << kind.name;
    }
}

TEST_F(PacketCipherTest, AllOnesNonceWrapsToZero)
{
    const Bytes plain = Pattern(33, 9);
    for (const Kind& kind : kStreamKinds) {
        Pair ends(kind, key, UINT64_MAX);
        // The call under the largest nonce is an ordinary one; the step after it goes to 0 and
        // reports no error.
        EXPECT_EQ(ToHex(ends.encrypt(plain)), ToHex(kind.reference(key, UINT64_MAX, plain))) << kind.name;
        EXPECT_EQ(ToHex(ends.encrypt(plain)), ToHex(kind.reference(key, 0, plain))) << kind.name;
    }
}

TEST_F(PacketCipherTest, InitOnceUntilReleaseThenRestartsFromTheGivenNonce)
{
    const Bytes plain = Pattern(24, 5);
    const Bytes otherKey(32, 0x77);
    for (const Kind& kind : kStreamKinds) {
        auto enc = CreateDataEncryptor(kind.code);
        const Bytes n5 = NonceBytes(5);
        const Bytes n9 = NonceBytes(9);
        Bytes out(plain.size());
        // Encrypts the same plaintext once more and so moves the counter by one. The nonces in the
        // checks below follow from counting these calls.
        auto step = [&] {
            EXPECT_EQ(enc->encrypt(plain.data(), static_cast<int>(plain.size()), out.data()),
                      static_cast<int>(plain.size()));
            return ToHex(out);
        };
        ASSERT_EQ(enc->init(key.data(), n5.data()), 0);
        // A second init without release is refused as busy. The step after it still matches the
        // first key and nonce 5, so neither the new key nor the 9 was taken over.
        EXPECT_EQ(enc->init(otherKey.data(), n9.data()), eErrorCodeBusy) << kind.name;
        EXPECT_EQ(step(), ToHex(kind.reference(key, 5, plain))) << kind.name << ": the refused init changed nothing";

        enc->release();
        ASSERT_EQ(enc->init(otherKey.data(), n9.data()), 0);
        EXPECT_EQ(step(), ToHex(kind.reference(otherKey, 9, plain))) << kind.name;
        EXPECT_EQ(step(), ToHex(kind.reference(otherKey, 10, plain))) << kind.name;

        // Null pointers keep the stored key and the counter where it stands.
        enc->release();
        // Nonces 9 and 10 are used up, so the next step runs under 11. Release therefore must not
        // wipe the key or the counter.
        ASSERT_EQ(enc->init(nullptr, nullptr), 0);
        EXPECT_EQ(step(), ToHex(kind.reference(otherKey, 11, plain))) << kind.name;
        enc->release();
        // Key and nonce are replaced independently: the new key goes on at 12, where the old one
        // stopped.
        ASSERT_EQ(enc->init(key.data(), nullptr), 0);
        EXPECT_EQ(step(), ToHex(kind.reference(key, 12, plain))) << kind.name;
    }
}

TEST_F(PacketCipherTest, RefusesUseBeforeInitAndNullBuffersWithoutStepping)
{
    const Bytes plain = Pattern(16, 1);
    for (const Kind& kind : kStreamKinds) {
        auto enc = CreateDataEncryptor(kind.code);
        auto dec = CreateDataDecryptor(kind.code);
        Bytes out(16, 0xEE);
        EXPECT_EQ(enc->encrypt(plain.data(), 16, out.data()), eErrorCodeNotInitialized) << kind.name;
        EXPECT_EQ(dec->decrypt(plain.data(), 16, out.data()), eErrorCodeNotInitialized) << kind.name;
        // The fill of 0xEE must survive, so a refused call neither writes nor falls back to
        // copying its input.
        EXPECT_EQ(out, Bytes(16, 0xEE)) << kind.name << ": never the plain bytes";

        const Bytes n = NonceBytes(77);
        ASSERT_EQ(enc->init(key.data(), n.data()), 0);
        EXPECT_EQ(enc->encrypt(nullptr, 16, out.data()), eErrorCodeInvalid) << kind.name;
        EXPECT_EQ(enc->encrypt(plain.data(), 16, nullptr), eErrorCodeInvalid) << kind.name;
        ASSERT_EQ(enc->encrypt(plain.data(), 16, out.data()), 16);
        // Nonce 77 is still unused after the two refused null-pointer calls; a step taken on
        // either would show here.
        EXPECT_EQ(ToHex(out), ToHex(kind.reference(key, 77, plain))) << kind.name;
    }
}

TEST_F(PacketCipherTest, EncryptsInPlace)
{
    for (const Kind& kind : kStreamKinds) {
        Pair ends(kind, key, 3);
        const Bytes plain = Pattern(300, 4);
        // A copy, because the call overwrites its own input and the plaintext is needed for both
        // comparisons.
        Bytes buf = plain;
        ASSERT_EQ(ends.enc->encrypt(buf.data(), 300, buf.data()), 300);
        EXPECT_EQ(ToHex(buf), ToHex(kind.reference(key, 3, plain))) << kind.name;
        ASSERT_EQ(ends.dec->decrypt(buf.data(), 300, buf.data()), 300);
        EXPECT_EQ(buf, plain) << kind.name;
    }
}

TEST_F(PacketCipherTest, OtherCipherCodesCopyUnchanged)
{
    const Bytes plain = Pattern(50, 2);
    // Values other than the two stream codes, up to the largest unsigned one, all have to end in
    // the plain copying kind and not in a null object.
    for (unsigned int code : {0u, 3u, 255u, 0xFFFFFFFFu}) {
        auto enc = CreateDataEncryptor(code);
        auto dec = CreateDataDecryptor(code);
        // The nonce bytes are a temporary that lives until the end of this statement, long enough
        // for the call itself.
        EXPECT_EQ(enc->init(key.data(), NonceBytes(1).data()), 0) << code;
        EXPECT_EQ(enc->init(key.data(), NonceBytes(1).data()), 0) << code << ": the plain kind holds no state";
        EXPECT_EQ(dec->init(nullptr, nullptr), 0) << code;
        // The second round shows that nothing is carried over from call to call.
        for (int round = 0; round < 2; ++round) {
            Bytes out(plain.size());
            ASSERT_EQ(enc->encrypt(plain.data(), 50, out.data()), 50);
            EXPECT_EQ(out, plain) << code;
            Bytes back(plain.size());
            ASSERT_EQ(dec->decrypt(out.data(), 50, back.data()), 50);
            EXPECT_EQ(back, plain) << code;
        }
        unsigned char untouched = 1;
        EXPECT_EQ(enc->encrypt(plain.data(), 0, &untouched), 0);
        EXPECT_EQ(untouched, 1);
    }
}

TEST_F(PacketCipherTest, SteadyStatePacketsAllocateNothing)
{
    const Bytes header = Pattern(16, 0);
    const Bytes payload = Pattern(65536, 1);
    Bytes out(payload.size());
    for (const Kind& kind : kStreamKinds) {
        Pair ends(kind, key, 11);
        ends.enc->encrypt(header.data(), 16, out.data());  // first use settles any lazy state
        // Taken after the first use, so that a one-time set-up is not counted.
        const long before = NewCallCount();
        // The ciphers are called directly because Pair::encrypt and Pair::decrypt allocate a
        // result vector per call. What the decryptor makes of these bytes does not matter here.
        for (int k = 0; k < 50; ++k) {
            ends.enc->encrypt(header.data(), 16, out.data());
            ends.enc->encrypt(payload.data(), static_cast<int>(payload.size()), out.data());
            ends.dec->decrypt(out.data(), 16, out.data());
        }
        EXPECT_EQ(NewCallCount() - before, 0) << kind.name;
    }
}

}  // namespace
}  // namespace TSL

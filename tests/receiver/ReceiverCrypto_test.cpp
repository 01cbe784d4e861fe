// The test receiver's own primitives against published vectors: AES-256-CFB128, HMAC-SHA256,
// ChaCha20 in the 64-bit-nonce layout, Base64, the Internet checksum, and the per-call packet nonces.
#include <gtest/gtest.h>

#include <cstring>
#include <sodium.h>

#include "Checksum.h"
#include "Crypto.h"
#include "HexBytes.h"
#include "LoginCrypto.h"
#include "PacketCipher.h"
#include "Result.h"

using TSL::Test::FromHex;
using TSL::Test::ToHex;

namespace {

// NIST SP 800-38A, F.3.13 / F.3.14 (CFB128-AES256).
TEST(ReceiverAesCfb, MatchesNistVectorBothWays) {
    // Four 16-byte blocks under a 32-byte key, so the feedback from one block to the next is
    // covered as well as the first block.
    auto key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
    auto plain = FromHex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                         "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
                               "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471";
    std::vector<unsigned char> out(plain.size());
    ASSERT_EQ(rcv::AesCfb256(true, key.data(), iv.data(), plain.data(), plain.size(), out.data()), rcv::kOk);
    EXPECT_EQ(ToHex(out), cipher);
    std::vector<unsigned char> back(out.size());
    // Deciphers our own output with the flag turned. CFB runs AES forwards in both directions, and
    // the flag decides which side is the ciphertext to feed back.
    ASSERT_EQ(rcv::AesCfb256(false, key.data(), iv.data(), out.data(), out.size(), back.data()), rcv::kOk);
    EXPECT_EQ(back, plain);
}

TEST(ReceiverAesCfb, EveryCallStartsAgainFromTheIv) {
    // Handshake records and extension blocks are separate messages: enciphering header and data
    // in one call gives other bytes than two calls, and two calls give the same prefix twice.
    std::vector<unsigned char> key(32, 7), iv(16, 9), data(24, 0x55), one(24), two(24);
    rcv::AesCfb256(true, key.data(), iv.data(), data.data(), 24, one.data());
    rcv::AesCfb256(true, key.data(), iv.data(), data.data(), 12, two.data());
    rcv::AesCfb256(true, key.data(), iv.data(), data.data() + 12, 12, two.data() + 12);
    EXPECT_EQ(std::memcmp(one.data(), two.data(), 12), 0);
    // The single call carries on through its keystream here, while the second short call began
    // again at the IV.
    EXPECT_NE(std::memcmp(one.data() + 12, two.data() + 12, 12), 0);
    // Equal plaintext under a restarted keystream gives equal ciphertext.
    EXPECT_EQ(std::memcmp(two.data(), two.data() + 12, 12), 0);
}

// The key is hex in a std::string because one case builds it at run time. The data is plain text,
// and mac is lower-case hex.
struct HmacCase {
    const char* name;
    std::string keyHex;
    std::string data;
    const char* mac;
};

class ReceiverHmac : public testing::TestWithParam<HmacCase> {};

// RFC 4231 test cases 1, 2 and 6.
INSTANTIATE_TEST_SUITE_P(Rfc4231, ReceiverHmac,
                         testing::Values(
                             HmacCase{"Case1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
                                      "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
                             HmacCase{"Case2", "4a656665", "what do ya want for nothing?",
                                      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
                             HmacCase{"Case6", [] {
                                          // Makes a key of 131 bytes. That exceeds SHA-256's
                                          // 64-byte block, so HMAC must hash the key before using
                                          // it.
                                          std::string k;
                                          for (int i = 0; i < 131; ++i) k += "aa";
                                          return k;
                                      }(),
                                      "Test Using Larger Than Block-Size Key - Hash Key First",
                                      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverHmac, MatchesVector) {
    auto key = FromHex(GetParam().keyHex);
    unsigned char mac[32];
    ASSERT_EQ(rcv::HmacSha256(key.data(), key.size(), reinterpret_cast<const unsigned char*>(GetParam().data.data()),
                              GetParam().data.size(), mac),
              rcv::kOk);
    EXPECT_EQ(ToHex(mac, 32), GetParam().mac);
}

// RFC 8439 vectors mapped onto the 64-bit-nonce layout: block counter in IV bytes 0 to 7 (the RFC's
// counter word and the first nonce word), the 8-byte nonce from the RFC's last two nonce words.
TEST(ReceiverChaCha20, MatchesRfc8439KeystreamWithCounterZero) {
    unsigned char key[32] = {}, nonce[8] = {}, zeros[64] = {}, out[64];
    // XOR with zeros leaves the bare keystream, which is what the vector lists.
    ASSERT_EQ(rcv::ChaCha20Xor(key, nonce, 0, zeros, 64, out), rcv::kOk);
    EXPECT_EQ(ToHex(out, 64), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

TEST(ReceiverChaCha20, MatchesRfc8439BlockWithCounterInIvBytes) {
    auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // RFC nonce 00000009 0000004a 00000000 with counter 1: 64-bit counter 0x0900000000000001.
    auto nonce = FromHex("0000004a00000000");
    unsigned char zeros[64] = {}, out[64];
    // In little-endian order the counter is 01 00 00 00 00 00 00 09: the RFC's block counter 1,
    // followed by its first nonce word 00000009.
    ASSERT_EQ(rcv::ChaCha20Xor(key.data(), nonce.data(), 0x0900000000000001ull, zeros, 64, out), rcv::kOk);
    EXPECT_EQ(ToHex(out, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// Here the RFC's first nonce word is zero, so the 64-bit counter is simply 1. The text is 114
// bytes, one full block and 50 bytes of the next, so it also covers the step to counter 2 and a
// partial block.
TEST(ReceiverChaCha20, MatchesRfc8439SunscreenCiphertext) {
    auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto nonce = FromHex("0000004a00000000");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    std::vector<unsigned char> out(text.size());
    ASSERT_EQ(rcv::ChaCha20Xor(key.data(), nonce.data(), 1, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size(), out.data()),
              rcv::kOk);
    EXPECT_EQ(ToHex(out), "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                          "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                          "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                          "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(ReceiverChaCha20, AgreesWithLibsodiumOriginalChaCha20) {
    // libsodium's crypto_stream_chacha20 is the original 64-bit-nonce form: an independent check
    // of the layout for counters that do not fit the RFC's 32-bit word.
    ASSERT_GE(sodium_init(), 0);
    unsigned char key[32], nonce[8], in[300], ours[300], theirs[300];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(0xF0 + i);
    for (int i = 0; i < 300; ++i) in[i] = uint8_t(i);
    // 300 bytes take five blocks. Starting at 0xFFFFFFFF, the second block already needs
    // 0x100000000, so the carry into the upper half happens within one call.
    for (uint64_t counter : {0ull, 1ull, 0xFFFFFFFFull, 0x100000000ull}) {
        ASSERT_EQ(rcv::ChaCha20Xor(key, nonce, counter, in, sizeof in, ours), rcv::kOk);
        crypto_stream_chacha20_xor_ic(theirs, in, sizeof in, nonce, counter, key);
        EXPECT_EQ(ToHex(ours, sizeof ours), ToHex(theirs, sizeof theirs)) << "counter " << counter;
    }
}

// The counter serves as the nonce and moves on by one for each call that has data. Both ends must
// therefore make the same sequence of non-empty calls.
TEST(ReceiverPacketCipher, UsesOneNonceValuePerNonEmptyCall) {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(255 - i);
    const uint64_t start = 0xFFFFFFFFFFFFFFFFull;  // wraps to 0 after the first call
    rcv::PacketCipher cipher(rcv::CipherKind::ChaCha20, key, start);
    unsigned char data[16], out1[16], out2[16], empty[1];
    std::memset(data, 0x11, sizeof data);
    ASSERT_EQ(cipher.apply(data, 16, out1), rcv::kOk);
    // If this call used up a nonce, out2 would be made with 1 instead of 0 and the checks below
    // would fail.
    ASSERT_EQ(cipher.apply(data, 0, empty), rcv::kOk);  // no nonce used
    ASSERT_EQ(cipher.apply(data, 16, out2), rcv::kOk);
    // The two calls with data used 0xFFFFFFFFFFFFFFFF and 0, which leaves 1 for the next.
    EXPECT_EQ(cipher.counter(), 1u);

    unsigned char n0[8], n1[8], want1[16], want2[16];
    // The nonces for the first and second call with data. Each repeats one byte value, so they
    // read the same in either byte order.
    for (int i = 0; i < 8; ++i) {
        n0[i] = 0xFF;
        n1[i] = 0;
    }
    // Block counter 0: every packet starts its own keystream, and just the nonce tells packets
    // apart.
    rcv::ChaCha20Xor(key, n0, 0, data, 16, want1);
    rcv::ChaCha20Xor(key, n1, 0, data, 16, want2);
    EXPECT_EQ(ToHex(out1, 16), ToHex(want1, 16));
    EXPECT_EQ(ToHex(out2, 16), ToHex(want2, 16));
}

TEST(ReceiverPacketCipher, Salsa20RestartsAtEachNonceAndPlainCopies) {
    unsigned char key[32] = {1, 2, 3};
    // Two ciphers with the same key and start stand for the two ends of a connection.
    rcv::PacketCipher a(rcv::CipherKind::Salsa20, key, 5), b(rcv::CipherKind::Salsa20, key, 5);
    unsigned char data[40], x[40], y[40], z[40];
    std::memset(data, 0xA5, sizeof data);
    a.apply(data, 40, x);
    a.apply(data, 40, y);
    // Equal input gives different output because the second call has moved on to nonce 6.
    EXPECT_NE(std::memcmp(x, y, 40), 0);
    // The first call on b uses nonce 5, as the first call on a did, so the same XOR undoes it.
    b.apply(x, 40, z);
    EXPECT_EQ(std::memcmp(z, data, 40), 0);
    // Code 3 maps to Plain, and code 0 below must leave the data unchanged as well.
    EXPECT_EQ(rcv::CipherKindFromCode(3), rcv::CipherKind::Plain);
    rcv::PacketCipher plain(rcv::CipherKindFromCode(0), key, 0);
    plain.apply(data, 40, z);
    EXPECT_EQ(std::memcmp(z, data, 40), 0);
}

struct Base64Case {
    const char* plain;
    const char* encoded;
};

class ReceiverBase64 : public testing::TestWithParam<Base64Case> {};

// RFC 4648 section 10.
INSTANTIATE_TEST_SUITE_P(Rfc4648, ReceiverBase64,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                                         Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"}));

// Checks both directions separately against the table, so an error shared by encoder and decoder
// cannot cancel out.
TEST_P(ReceiverBase64, EncodesAndDecodes) {
    EXPECT_EQ(rcv::Base64Encode(GetParam().plain), GetParam().encoded);
    rcv::Bytes back;
    ASSERT_TRUE(rcv::Base64Decode(GetParam().encoded, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), GetParam().plain);
}

TEST(ReceiverBase64Strict, RefusesWhatNoEncoderWrites) {
    rcv::Bytes out;
    // In order: one padding sign too few, a digit after padding, a lone digit whose 6 bits cannot
    // make a byte, a character outside the alphabet, and padding before the last digit.
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zm=v"}) EXPECT_FALSE(rcv::Base64Decode(bad, out)) << bad;
}

TEST(ReceiverChecksum, MatchesRfc1071ExampleAndSeeds) {
    const unsigned char rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2DDF0. Folding the carry gives 0xDDF0 + 2 = 0xDDF2, and its complement
    // is 0x220D.
    EXPECT_EQ(rcv::InternetChecksum(rfc, sizeof rfc, 0), 0x220D);
    const unsigned char abc[] = {'a', 'b', 'c'};
    // An odd last byte counts as the high half of a word: 0x6162 + 0x6300 = 0xC462. The checksum
    // below is its complement, 0x3B9D.
    EXPECT_EQ(rcv::WordSum(abc, 3), 0xC462u);
    EXPECT_EQ(rcv::InternetChecksum(abc, 3, 0), 0x3B9D);
    // With length 0 the sum is 0 and its complement 0xFFFF, and a null pointer is accepted.
    EXPECT_EQ(rcv::InternetChecksum(nullptr, 0, 0), 0xFFFF);
    // A seed is a head start of the sum: header and body chained give the checksum of both.
    EXPECT_EQ(rcv::InternetChecksum(rfc + 4, 4, rcv::WordSum(rfc, 4)), 0x220D);
}

TEST(ReceiverLoginCrypto, DigestCoversEveryByteOfTheFixedBlock) {
    // The field values differ within each record, so swapping two unequal fields there would show
    // up in the digest.
    rcv::ClientCaps c{1, 2, 3, 4, 5, 6};
    rcv::ServerCaps s{7, 8, 9, 1920, 1080, 10, 11};
    rcv::PinConfig p{1, 4, 12, 13};
    // The block is 387 bytes: 36 + 40 + 24 + name + token + zeros, keyed by four u64.
    rcv::Bytes block;
    rcv::LeWriter w(block);
    // 8 + 4 + 4 + 4 + 8 + 8 = 36 bytes. The server's line makes 40 and the pin's 24, so the name
    // starts at offset 100.
    w.u64(1).u32(2).i32(3).u32(4).u64(5).u64(6);
    w.u64(7).u32(8).u32(9).u32(1920).u32(1080).u64(10).u64(11);
    w.i32(1).i32(4).u64(12).u64(13);
    w.raw("user", 4).raw("tok", 3);
    // Name and token end at 107, and the remaining 280 bytes are zeros. The resize must follow the
    // writes, because the writer appends.
    block.resize(387, 0);
    rcv::Bytes key;
    // The key is the last two values of the pin record, then the two numbers passed as arguments,
    // 32 bytes in all.
    rcv::LeWriter(key).u64(12).u64(13).u64(100).u64(200);
    unsigned char want[32], got[32];
    rcv::HmacSha256(key.data(), key.size(), block.data(), block.size(), want);
    ASSERT_EQ(rcv::PinCodeDigest(c, s, p, "user", rcv::Bytes{'t', 'o', 'k'}, 100, 200, got), rcv::kOk);
    EXPECT_EQ(ToHex(got, 32), ToHex(want, 32));

    s.height = 1081;  // one field of the receiver's record changes the digest
    rcv::PinCodeDigest(c, s, p, "user", rcv::Bytes{'t', 'o', 'k'}, 100, 200, got);
    EXPECT_NE(ToHex(got, 32), ToHex(want, 32));
    // A 256-byte name is refused even though 100 + 256 would fit into the 387 bytes, so the limit
    // is on the name itself.
    EXPECT_EQ(rcv::PinCodeDigest(c, s, p, std::string(256, 'u'), {}, 1, 2, got), rcv::kInvalid);
}

// The four numbers form the HMAC key in the order given and the message in reverse.
TEST(ReceiverLoginCrypto, SessionKeyUsesKeyAndMessageInOppositeOrders) {
    rcv::Bytes key, message;
    rcv::LeWriter(key).u64(1).u64(2).u64(3).u64(4);
    rcv::LeWriter(message).u64(4).u64(3).u64(2).u64(1);
    unsigned char want[32], got[32], swapped[32];
    rcv::HmacSha256(key.data(), key.size(), message.data(), message.size(), want);
    rcv::SessionKey(1, 2, 3, 4, got);
    EXPECT_EQ(ToHex(got, 32), ToHex(want, 32));
    // Swapping the two pairs gives a different key, so both ends must pass the numbers in the same
    // order.
    rcv::SessionKey(3, 4, 1, 2, swapped);
    EXPECT_NE(ToHex(got, 32), ToHex(swapped, 32));
}

}  // namespace

// Handshake records against an independent AES-256-CFB128 and RFC 1071; configuration rules.
#include "ChannelHandshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "TSLCommon.h"

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;

// Throwaway key material, fresh for every test.
struct Material {
    unsigned char key[kHandshakeKeySize];
    // CFB128 reads only 16 IV bytes, taken from the start of this array, yet the configuration
    // test has a 16-byte block refused. The two sizes are therefore different things, and code
    // that passes the block on must use the constant.
    unsigned char ivBlock[kHandshakeIvBlockSize];
    std::string seed;

    Material()
    {
        RAND_bytes(key, sizeof key);
        RAND_bytes(ivBlock, sizeof ivBlock);
        unsigned char raw[kHandshakeChecksumSeedLength];
        RAND_bytes(raw, sizeof raw);
        // Maps each random byte to '!' (33) through '~' (126): a remainder of 0 gives 33 and 93
        // gives 126. No NUL can occur, so c_str() hands over the seed at its full length.
        for (unsigned char c : raw)
            seed.push_back(static_cast<char>('!' + c % 94));
    }
};

// OpenSSL's AES-256-CFB128 from the start of the IV.
Bytes OpenSslCfb(const Material& m, const Bytes& in, bool encrypt)
{
    Bytes out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // A new context on each call restarts the keystream from the IV. The checks are EXPECT because
    // ASSERT macros return without a value and cannot be used in a function that returns Bytes.
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, m.key, m.ivBlock, encrypt ? 1 : 0), 1);
    // CFB works as a stream cipher, so the output is as long as the input and no final call or
    // padding is needed, even for one byte.
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// RFC 1071 over the seed text followed by the covered bytes (the text's length is even,
// so this equals seeding with its word sum).
uint16_t IndependentChecksum(const std::string& seed, const Bytes& covered)
{
    Bytes all(seed.begin(), seed.end());
    all.insert(all.end(), covered.begin(), covered.end());
    uint64_t sum = 0;
    // Words are read high byte first, although the records themselves are little-endian. An odd
    // last byte becomes the high half of a word whose low half is zero.
    for (size_t i = 0; i < all.size(); i += 2)
        sum += static_cast<uint64_t>(all[i]) << 8 | (i + 1 < all.size() ? all[i + 1] : 0);
    // One fold may carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and the
    // second pass gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Appends the low n bytes of v, lowest first: 0xC000 with n = 2 gives 00 C0. Building images this
// way keeps the expected bytes independent of host byte order and struct layout.
void PutLe(Bytes& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The setters take no context object, so the configuration outlives a single call and has to be
// installed before each test and cleared after it. GoogleTest builds a new fixture per test, which
// gives each one its own material.
class ChannelHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SetHandshakeKey(m.key, kHandshakeKeySize), 0);
        ASSERT_EQ(SetHandshakeIvBlock(m.ivBlock, kHandshakeIvBlockSize), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed(m.seed.c_str()), 0);
    }
    void TearDown() override { ClearHandshakeConfig(); }

    Material m;
};

TEST_F(ChannelHandshakeTest, RecordMatchesIndependentChecksumAndCipher)
{
    const _HandshakePacket cases[] = {
        {COMMAND_PREFIX, 0, 0, 0xC000, 0},
        {COMMAND_PREFIX, 0, 0, 0x8000, 0},
        {DATA_PREFIX, 0x01020304, 0xA0B0C0D0, 0, 0},
        {VIDEO_PREFIX, 17, 65535, 0, 0},
        {AUDIO_PREFIX, 17, 65535, 0, 0},
        {HID_PREFIX, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
        {MEDIA_PREFIX, 1, 0, 0, 0},
    };
    // Iterates by copy because the loop fills in the checksum of an entry from a const array.
    for (_HandshakePacket packet : cases) {
        Bytes image;
        PutLe(image, packet.tag, 4);
        PutLe(image, packet.id1, 4);
        PutLe(image, packet.id2, 4);
        PutLe(image, packet.flags, 2);
        // The image holds 14 bytes here (4 + 4 + 4 + 2). The checksum must be taken before its own
        // two bytes are appended, since it covers only the fields in front of it.
        const uint16_t expected = IndependentChecksum(m.seed, image);
        packet.checksum = CalculateHandshakePacketCheckSum(&packet);
        EXPECT_EQ(packet.checksum, expected) << std::hex << packet.tag;
        PutLe(image, expected, 2);

        unsigned char out[kHandshakePacketSize];
        ASSERT_EQ(EncryptHandshakePacket(&packet, out), kHandshakePacketSize);
        EXPECT_EQ(Bytes(out, out + kHandshakePacketSize), OpenSslCfb(m, image, true)) << std::hex << packet.tag;

        // The receiver's half reads it back.
        _HandshakePacket back{};
        ASSERT_EQ(DecryptHandshakePacket(out, &back), kHandshakePacketSize);
        EXPECT_EQ(back.tag, packet.tag);
        EXPECT_EQ(back.id1, packet.id1);
        EXPECT_EQ(back.id2, packet.id2);
        EXPECT_EQ(back.flags, packet.flags);
        EXPECT_EQ(back.checksum, packet.checksum);
    }
}

// Runs the opposite way to the record test: OpenSSL enciphers the reply, the code under test
// deciphers it, and enciphering it again must restore the same bytes.
TEST_F(ChannelHandshakeTest, ReplyMatchesIndependentChecksumAndCipher)
{
    struct Case {
        int32_t result;
        uint16_t flags;
    };
    const Case cases[] = {{0, 0}, {0, 0x8000}, {0, 0xC000}, {-5, 0}, {0x7FFFFFFF, 0x1234}};
    for (const Case& c : cases) {
        Bytes image;
        // The cast keeps the two's complement bits, so -5 becomes 0xFFFFFFFB and is stored as FB
        // FF FF FF.
        PutLe(image, static_cast<uint32_t>(c.result), 4);
        PutLe(image, c.flags, 2);
        const uint16_t checksum = IndependentChecksum(m.seed, image);
        PutLe(image, checksum, 2);

        _HandshakeResultPacket reply{};
        ASSERT_EQ(DecryptHandshakeResultPacket(OpenSslCfb(m, image, true).data(), &reply), kHandshakeResultPacketSize);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.flags, c.flags);
        EXPECT_EQ(reply.checksum, checksum);
        // The reply already carries its checksum at this point, so a match shows that the stored
        // field does not enter the calculation.
        EXPECT_EQ(CalculateHandshakeResultPacketCheckSum(&reply), checksum);

        unsigned char out[kHandshakeResultPacketSize];
        ASSERT_EQ(EncryptHandshakeResultPacket(&reply, out), kHandshakeResultPacketSize);
        EXPECT_EQ(Bytes(out, out + kHandshakeResultPacketSize), OpenSslCfb(m, image, true));
    }
}

TEST_F(ChannelHandshakeTest, ChecksumDependsOnTheSeed)
{
    _HandshakePacket packet = {COMMAND_PREFIX, 0, 0, 0xC000, 0};
    const uint16_t first = CalculateHandshakePacketCheckSum(&packet);
    // Replaces the seed set by SetUp while the packet stays the same. The text has 18 characters,
    // the length that is accepted.
    ASSERT_EQ(SetHandshakeChecksumSeed("an-other-seed-text"), 0);
    EXPECT_NE(CalculateHandshakePacketCheckSum(&packet), first);
}

TEST_F(ChannelHandshakeTest, ExtensionHeaderImageIsLittleEndianWithoutPadding)
{
    // Every byte within a field is different, so a swapped or shifted byte shows up in the
    // comparison. The fields take 2 + 8 + 2 = 12 bytes, with no alignment gap before the 64-bit
    // timestamp.
    const _HandshakeExtensionHeader header = {0xA1B2, 0x0102030405060708ull, 0x0400};
    unsigned char image[kHandshakeExtensionHeaderSize];
    WriteHandshakeExtensionHeader(&header, image);
    const Bytes expected = {0xB2, 0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x04};
    EXPECT_EQ(Bytes(image, image + sizeof image), expected);
    _HandshakeExtensionHeader back{};
    ReadHandshakeExtensionHeader(image, &back);
    EXPECT_EQ(back.flags, header.flags);
    EXPECT_EQ(back.timestamp, header.timestamp);
    EXPECT_EQ(back.size, header.size);
}

TEST_F(ChannelHandshakeTest, EveryBlockStartsAgainFromTheIv)
{
    const Bytes header(kHandshakeExtensionHeaderSize, 0x5C);
    const Bytes data = {3};
    unsigned char outHeader[kHandshakeExtensionHeaderSize];
    unsigned char outData[1];
    // Header and data go through separate calls, and each result must equal an OpenSSL run that
    // starts at the IV. No cipher state may carry over from one call to the next.
    ASSERT_EQ(EncryptHandshakeExtensionData(reinterpret_cast<const char*>(header.data()), 12, outHeader), 12);
    ASSERT_EQ(EncryptHandshakeExtensionData(reinterpret_cast<const char*>(data.data()), 1, outData), 1);
    EXPECT_EQ(Bytes(outHeader, outHeader + 12), OpenSslCfb(m, header, true));
    EXPECT_EQ(Bytes(outData, outData + 1), OpenSslCfb(m, data, true));

    // Deciphering header and data as one stream gives a wrong data byte.
    Bytes joined(outHeader, outHeader + 12);
    joined.push_back(outData[0]);
    const Bytes asOne = OpenSslCfb(m, joined, false);
    EXPECT_NE(asOne[12], data[0]);

    unsigned char plain[1];
    ASSERT_EQ(DecryptHandshakeExtensionData(outData, 1, plain), 1);
    EXPECT_EQ(plain[0], data[0]);
}

// Uses plain TEST because the fixture would configure everything beforehand, while this test has
// to begin with nothing set.
TEST(ChannelHandshakeConfig, RefusesWrongMaterialAndCiphersNothingWithoutIt)
{
    ClearHandshakeConfig();
    const Material m;
    _HandshakePacket packet = {DATA_PREFIX, 1, 2, 0, 0};
    unsigned char out[kHandshakePacketSize];
    EXPECT_EQ(EncryptHandshakePacket(&packet, out), eErrorCodeNotInitialized);
    EXPECT_FALSE(IsHandshakeConfigured());

    EXPECT_EQ(SetHandshakeKey(m.key, kHandshakeKeySize - 1), eErrorCodeInvalid);
    EXPECT_EQ(SetHandshakeKey(nullptr, kHandshakeKeySize), eErrorCodeInvalid);
    EXPECT_EQ(SetHandshakeIvBlock(m.ivBlock, 16), eErrorCodeInvalid);
    // 17 and 19 characters sit on either side of the accepted 18, so both a shorter and a longer
    // seed are refused.
    EXPECT_EQ(SetHandshakeChecksumSeed("seventeen-chars-x"), eErrorCodeInvalid);
    EXPECT_EQ(SetHandshakeChecksumSeed("nineteen-characters"), eErrorCodeInvalid);
    EXPECT_EQ(SetHandshakeChecksumSeed(nullptr), eErrorCodeInvalid);

    ASSERT_EQ(SetHandshakeKey(m.key, kHandshakeKeySize), 0);
    // Also shows that the 16-byte IV block refused above was not stored.
    EXPECT_EQ(EncryptHandshakePacket(&packet, out), eErrorCodeNotInitialized);  // no IV yet
    ASSERT_EQ(SetHandshakeIvBlock(m.ivBlock, kHandshakeIvBlockSize), 0);
    // Enciphering needs only the key and IV. The seed matters to the checksum, which the caller
    // computes separately, so this succeeds while IsHandshakeConfigured() is still false.
    EXPECT_EQ(EncryptHandshakePacket(&packet, out), kHandshakePacketSize);
    EXPECT_FALSE(IsHandshakeConfigured());  // no seed yet
    ASSERT_EQ(SetHandshakeChecksumSeed(m.seed.c_str()), 0);
    EXPECT_TRUE(IsHandshakeConfigured());

    // Checked while fully configured, so the error can only come from the arguments and not from
    // missing setup.
    EXPECT_EQ(EncryptHandshakePacket(nullptr, out), eErrorCodeInvalid);
    EXPECT_EQ(EncryptHandshakeExtensionData("x", -1, out), eErrorCodeInvalid);
    // There is no TearDown here, so this call also keeps the material from reaching later tests.
    ClearHandshakeConfig();
    EXPECT_FALSE(IsHandshakeConfigured());
    EXPECT_EQ(EncryptHandshakePacket(&packet, out), eErrorCodeNotInitialized);
}

}  // namespace
}  // namespace TSL

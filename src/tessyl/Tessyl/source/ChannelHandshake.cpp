// The channel handshake's key material, record images, checksums and ciphers.
#include "ChannelHandshake.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "AESCFB.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

// The shared key material. Wiped when cleared and when the process ends.
struct HandshakeConfig {
    std::mutex lock;  // guards every member
    unsigned char key[kHandshakeKeySize] = {};
    unsigned char iv[AESCFB::kIvSize] = {};
    unsigned int seed = 0;
    // Presence is tracked apart from the values, because the arrays and the seed hold some value
    // from the start and cannot show whether a setter has run.
    bool hasKey = false;
    bool hasIv = false;
    bool hasSeed = false;

    // Takes no lock itself: ClearHandshakeConfig already holds it, and locking a std::mutex twice
    // on one thread is undefined.
    void wipe()
    {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        seed = 0;
        hasKey = hasIv = hasSeed = false;
    }
    ~HandshakeConfig() { wipe(); }
};

// Built on first use, which C++ makes thread-safe, and destroyed at normal process exit, when the
// destructor wipes it.
HandshakeConfig& Config()
{
    static HandshakeConfig config;
    return config;
}

// Hands out a copy so the checksum runs without the lock. It reports no error when the seed is
// unset; the value is then 0.
unsigned int Seed()
{
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    return config.seed;
}

void Put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Shifting byte by byte gives little-endian output on any host: 0x434F4E44 is written as 44 4E 4F
// 43.
void Put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes fields at fixed offsets instead of copying the struct, so host byte order and padding do
// not reach the wire. The checksum sits in the last two bytes, which lets the checksum functions
// leave it out by shortening the length.
void PacketImage(const _HandshakePacket* packet, unsigned char* out)
{
    Put32(out, packet->tag);
    Put32(out + 4, packet->id1);
    Put32(out + 8, packet->id2);
    Put16(out + 12, packet->flags);
    Put16(out + 14, packet->checksum);
}

void ResultImage(const _HandshakeResultPacket* packet, unsigned char* out)
{
    // The cast keeps the bits of a negative result: -1 becomes FF FF FF FF, and the decrypting
    // side casts it back.
    Put32(out, static_cast<uint32_t>(packet->result));
    Put16(out + 4, packet->flags);
    Put16(out + 6, packet->checksum);
}

enum class Direction { kEncrypt, kDecrypt };

// One message from the start of the IV; in and out may be the same buffer.
int Cipher(Direction direction, const unsigned char* in, int len, unsigned char* out)
{
    // A length of 0 passes this test and goes on to the key check.
    if (in == nullptr || out == nullptr || len < 0)
        return eErrorCodeInvalid;
    // A new cipher object per call, so no chaining state passes from one record to the next.
    AESCFB aes;
    {
        // Key and IV are read under one hold of the lock, so no setter can run between the two
        // reads; the scope ends before the ciphering, which needs no lock.
        HandshakeConfig& config = Config();
        std::lock_guard<std::mutex> lock(config.lock);
        if (!config.hasKey || !config.hasIv)
            return eErrorCodeNotInitialized;
        aes.setKey(config.key);
        aes.setIv(config.iv);
    }
    return direction == Direction::kEncrypt ? aes.encrypt(in, len, out) : aes.decrypt(in, len, out);
}

}  // namespace

int SetHandshakeKey(const unsigned char* key, int len)
{
    // A refused value leaves the earlier key in force; there is no partial update.
    if (key == nullptr || len != kHandshakeKeySize)
        return eErrorCodeInvalid;
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    std::memcpy(config.key, key, sizeof config.key);
    config.hasKey = true;
    return eErrorCodeSuccess;
}

int SetHandshakeIvBlock(const unsigned char* block, int len)
{
    if (block == nullptr || len != kHandshakeIvBlockSize)
        return eErrorCodeInvalid;
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    // Copies the size of the IV field, not of the block, so the rest of the 32 bytes is checked
    // for length and then ignored.
    std::memcpy(config.iv, block, sizeof config.iv);
    config.hasIv = true;
    return eErrorCodeSuccess;
}

int SetHandshakeChecksumSeed(const char* text)
{
    if (text == nullptr || std::strlen(text) != static_cast<size_t>(kHandshakeChecksumSeedLength))
        return eErrorCodeInvalid;
    // Summed before the lock is taken; the text itself is not kept.
    const unsigned int seed =
        static_cast<unsigned int>(CalcuateSum(reinterpret_cast<const unsigned char*>(text), kHandshakeChecksumSeedLength));
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    config.seed = seed;
    config.hasSeed = true;
    return eErrorCodeSuccess;
}

void ClearHandshakeConfig()
{
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    config.wipe();
}

// Stricter than the ciphers, which need just key and IV: with the seed missing they still run
// while this returns false.
bool IsHandshakeConfigured()
{
    HandshakeConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.lock);
    return config.hasKey && config.hasIv && config.hasSeed;
}

// The image includes the packet's checksum field but the sum stops two bytes short, so that field
// may hold anything. Tag, ids and flags must have their final values first. The packet must not be
// null.
uint16_t CalculateHandshakePacketCheckSum(const _HandshakePacket* packet)
{
    unsigned char image[kHandshakePacketSize];
    PacketImage(packet, image);
    return static_cast<uint16_t>(CalculateChecksum(image, kHandshakePacketSize - 2, Seed()) & 0xFFFF);
}

uint16_t CalculateHandshakeResultPacketCheckSum(const _HandshakeResultPacket* packet)
{
    unsigned char image[kHandshakeResultPacketSize];
    ResultImage(packet, image);
    return static_cast<uint16_t>(CalculateChecksum(image, kHandshakeResultPacketSize - 2, Seed()) & 0xFFFF);
}

// Offsets 0, 2 and 10 make 12 packed bytes, where the struct in memory has padding before its
// 64-bit field. Output is plain text; enciphering is a separate step.
void WriteHandshakeExtensionHeader(const _HandshakeExtensionHeader* header, unsigned char* out)
{
    Put16(out, header->flags);
    Put64(out + 2, header->timestamp);
    Put16(out + 10, header->size);
}

void ReadHandshakeExtensionHeader(const unsigned char* in, _HandshakeExtensionHeader* header)
{
    header->flags = u16(in);
    header->timestamp = u64(in + 2);
    header->size = u16(in + 10);
}

// Enciphers the checksum field as it stands, so the caller fills it beforehand.
int EncryptHandshakePacket(const _HandshakePacket* packet, unsigned char* out)
{
    if (packet == nullptr || out == nullptr)
        return eErrorCodeInvalid;
    unsigned char image[kHandshakePacketSize];
    PacketImage(packet, image);
    return Cipher(Direction::kEncrypt, image, kHandshakePacketSize, out);
}

// The record is written after the decryption succeeded, so on an error it keeps its old contents.
// The checksum is unpacked but not compared here. A null input is caught in Cipher.
int DecryptHandshakePacket(const unsigned char* in, _HandshakePacket* packet)
{
    if (packet == nullptr)
        return eErrorCodeInvalid;
    unsigned char image[kHandshakePacketSize];
    const int rc = Cipher(Direction::kDecrypt, in, kHandshakePacketSize, image);
    if (rc < 0)
        return rc;
    packet->tag = u32(image);
    packet->id1 = u32(image + 4);
    packet->id2 = u32(image + 8);
    packet->flags = u16(image + 12);
    packet->checksum = u16(image + 14);
    return rc;
}

int EncryptHandshakeResultPacket(const _HandshakeResultPacket* packet, unsigned char* out)
{
    if (packet == nullptr || out == nullptr)
        return eErrorCodeInvalid;
    unsigned char image[kHandshakeResultPacketSize];
    ResultImage(packet, image);
    return Cipher(Direction::kEncrypt, image, kHandshakeResultPacketSize, out);
}

int DecryptHandshakeResultPacket(const unsigned char* in, _HandshakeResultPacket* packet)
{
    if (packet == nullptr)
        return eErrorCodeInvalid;
    unsigned char image[kHandshakeResultPacketSize];
    const int rc = Cipher(Direction::kDecrypt, in, kHandshakeResultPacketSize, image);
    if (rc < 0)
        return rc;
    // Goes back through int32_t so that negative results keep their sign.
    packet->result = static_cast<int32_t>(u32(image));
    packet->flags = u16(image + 4);
    packet->checksum = u16(image + 6);
    return rc;
}

// The output needs room for len bytes, as CFB adds no padding. The size limits for extension data
// are not checked here.
int EncryptHandshakeExtensionData(const char* in, int len, unsigned char* out)
{
    return Cipher(Direction::kEncrypt, reinterpret_cast<const unsigned char*>(in), len, out);
}

int DecryptHandshakeExtensionData(const unsigned char* in, int len, unsigned char* out)
{
    return Cipher(Direction::kDecrypt, in, len, out);
}

}  // namespace TSL

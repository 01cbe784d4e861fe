// The channel handshake: channel tags, the handshake records, their checksums and ciphers, and the shared key material.
#pragma once

#include <cstdint>

namespace TSL {

// Channel tags: four-character constants, sent little-endian (so "DNOC" on the wire).
constexpr unsigned int COMMAND_PREFIX = 0x434F4E44;
constexpr unsigned int DATA_PREFIX = 0x44415441;
constexpr unsigned int VIDEO_PREFIX = 0x5649454F;
constexpr unsigned int AUDIO_PREFIX = 0x4155494F;
constexpr unsigned int HID_PREFIX = 0x48494420;
constexpr unsigned int MEDIA_PREFIX = 0x4D454941;

// Flag bits of the client's record (command channel only) and of the receiver's reply.
constexpr uint16_t kHandshakeFlagExtensionSupport = 0x8000;  // extension data understood
constexpr uint16_t kHandshakeFlagExtensionFollows = 0x4000;  // an extension block follows

constexpr int kHandshakePacketSize = 16;
constexpr int kHandshakeResultPacketSize = 8;
constexpr int kHandshakeExtensionHeaderSize = 12;
constexpr int kMaxHandshakeExtensionDataSize = 1024;  // accepted from the receiver
constexpr int kMaxClientExtensionDataSize = 1023;     // sent by the client

constexpr int kHandshakeKeySize = 32;
constexpr int kHandshakeIvBlockSize = 32;  // only the first 16 bytes are the IV
constexpr int kHandshakeChecksumSeedLength = 18;

// The client's record: 16 bytes little-endian on the wire, checksum over bytes 0-13.
struct _HandshakePacket {
    uint32_t tag;
    uint32_t id1;
    uint32_t id2;
    uint16_t flags;
    uint16_t checksum;
};

// The receiver's reply: 8 bytes little-endian, checksum over bytes 0-5. result 0 accepts.
struct _HandshakeResultPacket {
    int32_t result;
    uint16_t flags;
    uint16_t checksum;
};

// Precedes the extension data: 12 bytes little-endian, enciphered on its own.
struct _HandshakeExtensionHeader {
    uint16_t flags;
    uint64_t timestamp;  // wall-clock milliseconds since the Unix epoch at sending
    uint16_t size;       // extension data bytes that follow
};

// Key material shared with the receiver: process-wide configuration, set before the
// first connection, never compiled in and never logged. Each setter copies the value
// (-998 for a null pointer or a wrong length); the copies are wiped by
// ClearHandshakeConfig and at exit. Safe to call from any thread.
int SetHandshakeKey(const unsigned char* key, int len);         // kHandshakeKeySize bytes
int SetHandshakeIvBlock(const unsigned char* block, int len);   // kHandshakeIvBlockSize bytes
int SetHandshakeChecksumSeed(const char* text);                 // exactly 18 characters
void ClearHandshakeConfig();
// True once key, IV block and seed are all set.
bool IsHandshakeConfigured();

// RFC 1071 over the record's first 14 (reply: 6) bytes, seeded with the sum of the seed text.
uint16_t CalculateHandshakePacketCheckSum(const _HandshakePacket* packet);
uint16_t CalculateHandshakeResultPacketCheckSum(const _HandshakeResultPacket* packet);

// The byte image of an extension header, and back.
void WriteHandshakeExtensionHeader(const _HandshakeExtensionHeader* header, unsigned char* out);
void ReadHandshakeExtensionHeader(const unsigned char* in, _HandshakeExtensionHeader* header);

// AES-256-CFB under the handshake key, each call starting again from the IV, so every
// record and block is enciphered on its own. They return the bytes processed, -998 for
// a null pointer or negative length, -997 while key or IV are not set.
int EncryptHandshakePacket(const _HandshakePacket* packet, unsigned char* out);       // 16 bytes out
int DecryptHandshakeResultPacket(const unsigned char* in, _HandshakeResultPacket* packet);  // 8 bytes in
int EncryptHandshakeExtensionData(const char* in, int len, unsigned char* out);
int DecryptHandshakeExtensionData(const unsigned char* in, int len, unsigned char* out);
// The receiver's halves of the same format.
int EncryptHandshakeResultPacket(const _HandshakeResultPacket* packet, unsigned char* out);  // 8 bytes out
int DecryptHandshakePacket(const unsigned char* in, _HandshakePacket* packet);             // 16 bytes in

}  // namespace TSL

// The channel handshake's records, channel tags and their AES-256-CFB encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rcv {

// The kind of a connection, named by the tag of its handshake record. The numbers are the
// protocol's channel types (5 is unused).
enum class ChannelKind : uint8_t { Command = 0, Data = 1, Video = 2, Audio = 3, Hid = 4, Media = 6 };

constexpr uint32_t kCommandTag = 0x434F4E44;  // bytes on the wire "DNOC"
constexpr uint32_t kDataTag = 0x44415441;     // "ATAD"
constexpr uint32_t kVideoTag = 0x5649454F;    // "OEIV"
constexpr uint32_t kAudioTag = 0x4155494F;    // "OIUA"
constexpr uint32_t kHidTag = 0x48494420;      // " DIH"
constexpr uint32_t kMediaTag = 0x4D454941;    // "AIEM"

uint32_t TagOf(ChannelKind kind);
std::optional<ChannelKind> ChannelKindFromTag(uint32_t tag);
const char* ChannelKindName(ChannelKind kind);  // "command", "video", ...

constexpr size_t kHandshakeRecordSize = 16;
constexpr size_t kHandshakeReplySize = 8;
constexpr size_t kExtensionHeaderSize = 12;
constexpr size_t kMaxExtensionSize = 1024;

// Reply flags: the receiver understands extension data / an extension block follows.
// On a video channel's reply bit 15 asks for frame acknowledgements instead.
constexpr uint16_t kReplyFlagExtensions = 0x8000;
constexpr uint16_t kReplyFlagExtensionFollows = 0x4000;
constexpr uint16_t kReplyFlagVideoAck = 0x8000;
// The two flags a command channel's record carries (support, and an extension of its own).
constexpr uint16_t kRecordFlagExtensions = 0x8000;
constexpr uint16_t kRecordFlagExtensionFollows = 0x4000;

// Identifier words of the HID and media channels' records (the second word).
constexpr uint32_t kHidStreamWord = 0xFFFFFFFF;
constexpr uint32_t kMediaStreamWord = 0xFFFFFFFE;

// The handshake values shared with the client: configuration, never compiled in, never logged.
struct HandshakeSecrets {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 32> ivBlock{};  // the first 16 bytes are the IV
    std::string seedText;               // the 18-character text whose word sum seeds the checksums

    uint32_t seed() const;
    bool valid() const { return !seedText.empty(); }
};

struct HandshakeRecord {
    uint32_t tag = 0;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint16_t flags = 0;
    uint16_t checksum = 0;
};

struct HandshakeReply {
    int32_t result = 0;
    uint16_t flags = 0;
    uint16_t checksum = 0;
};

struct ExtensionHeader {
    uint16_t flags = 0;
    uint64_t timestamp = 0;
    uint16_t size = 0;
};

// Builds and reads the records. Every record, reply, extension header and extension block is
// its own AES-256-CFB message that starts again from the IV. Stateless apart from the secrets.
class HandshakeCodec final {
public:
    explicit HandshakeCodec(const HandshakeSecrets& secrets) : mSecrets(secrets) {}

    uint16_t recordChecksum(const HandshakeRecord& r) const;
    uint16_t replyChecksum(const HandshakeReply& r) const;

    // Deciphers 16 bytes; fills the record as carried (its checksum field included).
    HandshakeRecord decodeRecord(const uint8_t in[kHandshakeRecordSize]) const;
    // Enciphers a record with its checksum field as given (callers compute it, or spoil it).
    void encodeRecord(const HandshakeRecord& r, uint8_t out[kHandshakeRecordSize]) const;

    HandshakeReply decodeReply(const uint8_t in[kHandshakeReplySize]) const;
    void encodeReply(const HandshakeReply& r, uint8_t out[kHandshakeReplySize]) const;

    ExtensionHeader decodeExtensionHeader(const uint8_t in[kExtensionHeaderSize]) const;
    void encodeExtensionHeader(const ExtensionHeader& h, uint8_t out[kExtensionHeaderSize]) const;

    // One block of extension data in either direction.
    void cipher(bool encrypt, const uint8_t* in, size_t len, uint8_t* out) const;

private:
    HandshakeSecrets mSecrets;
};

}  // namespace rcv

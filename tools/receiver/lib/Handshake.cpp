// The channel handshake's records and their encoding.
#include "Handshake.h"

#include "Bytes.h"
#include "Checksum.h"
#include "Crypto.h"

namespace rcv {

namespace {

// Turns handshake records, replies and extension headers into enciphered little-endian images and
// back, and maps channel kinds to tags and names through one table. Encoding packs the fields at
// fixed offsets into a local buffer and then enciphers it; decoding does the reverse. The checksum
// methods work on the plain fields and are not called by the encoders or decoders, so a caller
// computes a checksum before encoding and compares it after decoding.
struct TagRow {
    ChannelKind kind;
    uint32_t tag;
    const char* name;
};

constexpr TagRow kTags[] = {
    {ChannelKind::Command, kCommandTag, "command"}, {ChannelKind::Data, kDataTag, "data"},
    {ChannelKind::Video, kVideoTag, "video"},       {ChannelKind::Audio, kAudioTag, "audio"},
    {ChannelKind::Hid, kHidTag, "hid"},             {ChannelKind::Media, kMediaTag, "media"},
};

}  // namespace

// A kind without a row, such as the number 5, gives 0, which is no row's tag.
uint32_t TagOf(ChannelKind kind) {
    for (const auto& row : kTags)
        if (row.kind == kind) return row.tag;
    return 0;
}

std::optional<ChannelKind> ChannelKindFromTag(uint32_t tag) {
    for (const auto& row : kTags)
        if (row.tag == tag) return row.kind;
    return std::nullopt;
}

const char* ChannelKindName(ChannelKind kind) {
    for (const auto& row : kTags)
        if (row.kind == kind) return row.name;
    return "unknown";
}

uint32_t HandshakeSecrets::seed() const {
    return WordSum(reinterpret_cast<const uint8_t*>(seedText.data()), seedText.size());
}

// Covers the 14 bytes (4+4+4+2) before the checksum field. The offsets must stay the same as in
// encodeRecord, or the sum no longer describes what is sent.
uint16_t HandshakeCodec::recordChecksum(const HandshakeRecord& r) const {
    uint8_t b[14];
    PutLe32(b, r.tag);
    PutLe32(b + 4, r.id1);
    PutLe32(b + 8, r.id2);
    PutLe16(b + 12, r.flags);
    return InternetChecksum(b, sizeof b, mSecrets.seed());
}

uint16_t HandshakeCodec::replyChecksum(const HandshakeReply& r) const {
    uint8_t b[6];
    PutLe32(b, uint32_t(r.result));
    PutLe16(b + 4, r.flags);
    return InternetChecksum(b, sizeof b, mSecrets.seed());
}

// Key and IV are passed afresh on each call, so a message must be handled in one call, not in
// pieces. CFB keeps the length: out needs room for len bytes.
void HandshakeCodec::cipher(bool encrypt, const uint8_t* in, size_t len, uint8_t* out) const {
    AesCfb256(encrypt, mSecrets.key.data(), mSecrets.ivBlock.data(), in, len, out);
}

HandshakeRecord HandshakeCodec::decodeRecord(const uint8_t in[kHandshakeRecordSize]) const {
    uint8_t b[kHandshakeRecordSize];
    cipher(false, in, sizeof b, b);
    HandshakeRecord r;
    r.tag = GetLe32(b);
    r.id1 = GetLe32(b + 4);
    r.id2 = GetLe32(b + 8);
    r.flags = GetLe16(b + 12);
    r.checksum = GetLe16(b + 14);
    return r;
}

void HandshakeCodec::encodeRecord(const HandshakeRecord& r, uint8_t out[kHandshakeRecordSize]) const {
    uint8_t b[kHandshakeRecordSize];
    PutLe32(b, r.tag);
    PutLe32(b + 4, r.id1);
    PutLe32(b + 8, r.id2);
    PutLe16(b + 12, r.flags);
    PutLe16(b + 14, r.checksum);
    cipher(true, b, sizeof b, out);
}

HandshakeReply HandshakeCodec::decodeReply(const uint8_t in[kHandshakeReplySize]) const {
    uint8_t b[kHandshakeReplySize];
    cipher(false, in, sizeof b, b);
    HandshakeReply r;
    // The word is read unsigned and reinterpreted, so 0xFFFFFFFF comes back as -1.
    r.result = int32_t(GetLe32(b));
    r.flags = GetLe16(b + 4);
    r.checksum = GetLe16(b + 6);
    return r;
}

void HandshakeCodec::encodeReply(const HandshakeReply& r, uint8_t out[kHandshakeReplySize]) const {
    uint8_t b[kHandshakeReplySize];
    PutLe32(b, uint32_t(r.result));
    PutLe16(b + 4, r.flags);
    PutLe16(b + 6, r.checksum);
    cipher(true, b, sizeof b, out);
}

ExtensionHeader HandshakeCodec::decodeExtensionHeader(const uint8_t in[kExtensionHeaderSize]) const {
    uint8_t b[kExtensionHeaderSize];
    cipher(false, in, sizeof b, b);
    ExtensionHeader h;
    h.flags = GetLe16(b);
    // The 8-byte timestamp sits unaligned at offset 2 (2+8+2 = 12 bytes), so the image cannot be
    // copied straight onto the padded struct.
    h.timestamp = GetLe64(b + 2);
    h.size = GetLe16(b + 10);
    return h;
}

void HandshakeCodec::encodeExtensionHeader(const ExtensionHeader& h, uint8_t out[kExtensionHeaderSize]) const {
    uint8_t b[kExtensionHeaderSize];
    PutLe16(b, h.flags);
    PutLe64(b + 2, h.timestamp);
    PutLe16(b + 10, h.size);
    cipher(true, b, sizeof b, out);
}

}  // namespace rcv

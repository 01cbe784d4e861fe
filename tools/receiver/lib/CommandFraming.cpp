// Command-channel packets.
#include "CommandFraming.h"

#include <cstdio>

#include "Checksum.h"
#include "Result.h"

namespace rcv {

// Builds command packets and takes them apart again from a byte stream. Both sides checksum the
// header without its last two bytes together with the text; the binary part is not covered. The
// parser keeps incomplete bytes between calls and, after one bad packet, refuses further input.
Bytes EncodeCommandPacket(const std::string& text, const Bytes& binary, const CommandPacketOptions& o) {
    const bool longHeader = o.longHeader || !binary.empty();
    const size_t headerSize = longHeader ? kLongHeaderSize : kShortHeaderSize;
    const size_t textLength = o.lengthOverride >= 0 ? size_t(o.lengthOverride) : text.size();
    Bytes out(headerSize);
    uint16_t first = uint16_t((textLength & 0x3FFF) | (uint16_t(o.flags & 3) << 14));
    if (longHeader) first |= uint16_t(kLongHeaderBit) << 8;
    // For 300 bytes of text, flags 2 and a long header, the value is 0x012C | 0x8000 | 0x4000 =
    // 0xC12C.
    PutBe16(out.data(), first);
    if (longHeader) {
        out[2] = o.reserved;
        out[3] = uint8_t(binary.size() >> 16);
        out[4] = uint8_t(binary.size() >> 8);
        out[5] = uint8_t(binary.size());
    }
    // The summed header part is 2 or 6 bytes long, so the text starts on a word boundary and the
    // two sums can be added.
    uint16_t checksum = InternetChecksum(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                         WordSum(out.data(), headerSize - 2));
    if (o.spoilChecksum) checksum ^= 0x5A5A;
    PutBe16(out.data() + headerSize - 2, checksum);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), binary.begin(), binary.end());
    return out;
}

int CommandPacketParser::feed(const uint8_t* data, size_t len, std::vector<CommandPacket>& out) {
    if (mBroken) return kInvalid;
    mBuffer.insert(mBuffer.end(), data, data + len);
    size_t at = 0;
    for (;;) {
        const size_t left = mBuffer.size() - at;
        if (left < kShortHeaderSize) break;
        const uint8_t* h = mBuffer.data() + at;
        const bool longHeader = (h[0] & kLongHeaderBit) != 0;
        const size_t headerSize = longHeader ? kLongHeaderSize : kShortHeaderSize;
        if (left < headerSize) break;
        const size_t textLength = GetBe16(h) & 0x3FFF;
        const size_t binaryLength = longHeader ? (size_t(h[3]) << 16 | size_t(h[4]) << 8 | h[5]) : 0;
        // Tested before the body is complete, so an oversized length is refused without buffering
        // that many bytes.
        if (textLength > mMaxText || binaryLength > kMaxCommandBinary) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "packet too large: text %zu, binary %zu", textLength, binaryLength);
            mError = msg;
            mBroken = true;
            return kInvalid;
        }
        // The bytes stay in mBuffer for the next call; 10 bytes of text in a short packet need 14.
        if (left < headerSize + textLength + binaryLength) break;
        const uint8_t* text = h + headerSize;
        const uint16_t carried = GetBe16(h + headerSize - 2);
        const uint16_t computed = InternetChecksum(text, textLength, WordSum(h, headerSize - 2));
        if (carried != computed) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "packet checksum 0x%04X, expected 0x%04X", carried, computed);
            mError = msg;
            mBroken = true;
            return kInvalid;
        }
        CommandPacket p;
        p.text.assign(reinterpret_cast<const char*>(text), textLength);
        p.binary.assign(text + textLength, text + textLength + binaryLength);
        // The lower of these two bits is the long-header mark, so flags is never 0 in a long
        // packet.
        p.flags = uint8_t(h[0] >> 6);
        p.reserved = longHeader ? h[2] : 0;
        p.longHeader = longHeader;
        out.push_back(std::move(p));
        at += headerSize + textLength + binaryLength;
    }
    // One erase serves the whole call; what remains is the start of an incomplete packet.
    mBuffer.erase(mBuffer.begin(), mBuffer.begin() + long(at));
    return kOk;
}

}  // namespace rcv

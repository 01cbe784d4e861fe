// Command-channel packets: the 4- or 8-byte big-endian header with its checksum, the text, a binary part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Bytes.h"

namespace rcv {

constexpr size_t kShortHeaderSize = 4;
constexpr size_t kLongHeaderSize = 8;
constexpr size_t kMaxCommandText = 16383;       // 14 bits of length
constexpr size_t kMaxCommandBinary = 1048576;
// The client parses into a 16,384-byte buffer: text plus header must stay below it.
constexpr size_t kClientCommandBuffer = 16384;
constexpr uint8_t kLongHeaderBit = 0x40;        // in the first header byte

struct CommandPacketOptions {
    bool longHeader = false;   // forced on when a binary part is given
    uint8_t flags = 0;         // the two top bits, 0 to 3 (bit 14 is the long-header mark itself)
    uint8_t reserved = 0;      // long header only
    bool spoilChecksum = false;
    // Overrides the text length written into the header (an oversized or lying header); -1 = true length.
    long lengthOverride = -1;
};

// One packet's bytes. The text length and binary length are not checked here: the caller may
// build broken packets on purpose. Without a binary part and without longHeader the short header
// is used.
Bytes EncodeCommandPacket(const std::string& text, const Bytes& binary, const CommandPacketOptions& options = {});

struct CommandPacket {
    std::string text;
    Bytes binary;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    bool longHeader = false;
};

// Incremental parser of the received byte stream: feed() takes any split of the stream and hands
// out every complete packet once. A bad header or checksum stops it for good (the connection is
// then unusable). One parser per connection, used by one thread.
class CommandPacketParser final {
public:
    explicit CommandPacketParser(size_t maxText = kMaxCommandText) : mMaxText(maxText) {}

    // kOk (packets appended to out, possibly none) or kInvalid (see error()).
    int feed(const uint8_t* data, size_t len, std::vector<CommandPacket>& out);
    const std::string& error() const { return mError; }
    // Bytes held of a packet not yet complete.
    size_t pending() const { return mBuffer.size(); }

private:
    size_t mMaxText;
    Bytes mBuffer;
    std::string mError;
    bool mBroken = false;
};

}  // namespace rcv

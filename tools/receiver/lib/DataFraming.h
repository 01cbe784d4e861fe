// Data-channel packets: the 16-byte little-endian header, the optional serial block, the payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bytes.h"
#include "PacketCipher.h"

namespace rcv {

constexpr size_t kDataHeaderSize = 16;
constexpr size_t kSerialBlockSize = 16;

// Packet types.
constexpr uint8_t kPacketData = 0;         // frame, audio block, HID or image record
constexpr uint8_t kPacketVideoConfig = 1;  // codec, width, height, extra
constexpr uint8_t kPacketAck = 2;          // a video frame's acknowledgement
constexpr uint8_t kPacketKeepAlive = 4;    // sync and ack
constexpr uint8_t kPacketEnd = 255;        // end of data

// Header flags.
constexpr uint8_t kFlagKeyFrame = 0x01;  // also set on audio, HID and configuration packets
constexpr uint8_t kFlagSerial = 0x02;    // a serial block follows the header (frames only)

constexpr size_t kVideoConfigSize = 16;
constexpr size_t kAckPayloadSize = 16;
constexpr size_t kKeepAlivePayloadSize = 16;

struct DataHeader {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint64_t timestamp = 0;
    uint32_t length = 0;
    uint16_t checksum = 0;
};

// Checksum of a plain header's first 14 bytes (seed 0).
uint16_t DataHeaderChecksum(const uint8_t plain[kDataHeaderSize]);
void PutDataHeader(const DataHeader& h, uint8_t out[kDataHeaderSize]);  // writes h.checksum as given
DataHeader GetDataHeader(const uint8_t plain[kDataHeaderSize]);

// Ways to spoil a packet on purpose.
struct DataPacketFault {
    bool spoilChecksum = false;
    long lengthOverride = -1;  // header announces this payload length instead of the true one
};

// The wire bytes of one packet: the header enciphered as one call, the serial block (when
// withSerial) in the clear, the payload enciphered as a second call (none when empty).
Bytes EncodeDataPacket(PacketCipher& encryptor, uint8_t type, uint8_t flags, uint64_t timestamp,
                       const uint8_t* payload, size_t len, bool withSerial, uint32_t serial,
                       const DataPacketFault& fault = {});

struct DataPacket {
    DataHeader header;
    bool hasSerial = false;
    uint32_t serial = 0;
    Bytes payload;
};

// Reads whole packets from a connected socket, deciphering and checking each header before it
// trusts its length. Used by the connection's one reading thread.
class DataPacketReader final {
public:
    DataPacketReader(int fd, PacketCipher decryptor, size_t maxPayload, const std::atomic<bool>* stop)
        : mFd(fd), mDecryptor(decryptor), mMaxPayload(maxPayload), mStop(stop) {}

    // kOk, kEof (the peer closed), kCancel (stop), kIo, or kInvalid: a header whose checksum
    // does not match, or a length above the limit (see error()); the stream is then lost.
    int next(DataPacket& out);
    const std::string& error() const { return mError; }

private:
    int mFd;
    PacketCipher mDecryptor;
    size_t mMaxPayload;
    const std::atomic<bool>* mStop;
    std::string mError;
};

}  // namespace rcv

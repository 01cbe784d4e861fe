// Data-channel packets.
#include "DataFraming.h"

#include <cstdio>

#include "Checksum.h"
#include "Result.h"
#include "Socket.h"

namespace rcv {

// Turns data-channel packets into wire bytes and back. EncodeDataPacket fills in the header and
// its checksum, then passes header and payload through the cipher in separate calls;
// DataPacketReader::next reads from the socket and deciphers with the same split and order. Both
// sides use this checksum, which stops at byte 13 because the checksum field itself sits at 14.
uint16_t DataHeaderChecksum(const uint8_t plain[kDataHeaderSize]) { return InternetChecksum(plain, 14, 0); }

void PutDataHeader(const DataHeader& h, uint8_t out[kDataHeaderSize]) {
    out[0] = h.type;
    out[1] = h.flags;
    PutLe64(out + 2, h.timestamp);
    PutLe32(out + 10, h.length);
    PutLe16(out + 14, h.checksum);
}

DataHeader GetDataHeader(const uint8_t plain[kDataHeaderSize]) {
    DataHeader h;
    h.type = plain[0];
    h.flags = plain[1];
    h.timestamp = GetLe64(plain + 2);
    h.length = GetLe32(plain + 10);
    h.checksum = GetLe16(plain + 14);
    return h;
}

Bytes EncodeDataPacket(PacketCipher& encryptor, uint8_t type, uint8_t flags, uint64_t timestamp,
                       const uint8_t* payload, size_t len, bool withSerial, uint32_t serial,
                       const DataPacketFault& fault) {
    // The header's length counts the payload alone: 100 bytes with a serial make a 132-byte packet
    // that announces 100.
    Bytes out(kDataHeaderSize + (withSerial ? kSerialBlockSize : 0) + len);
    // An overridden length is set before the checksum is computed, so the header still verifies
    // and the reader gets as far as acting on the false length.
    DataHeader h{type, flags, timestamp, uint32_t(fault.lengthOverride >= 0 ? size_t(fault.lengthOverride) : len), 0};
    PutDataHeader(h, out.data());
    h.checksum = DataHeaderChecksum(out.data());
    // XOR with a nonzero mask changes the value whatever it was, so the reader's comparison is
    // sure to fail.
    if (fault.spoilChecksum) h.checksum ^= 0xA5A5;
    PutDataHeader(h, out.data());
    encryptor.apply(out.data(), kDataHeaderSize, out.data());
    size_t at = kDataHeaderSize;
    if (withSerial) {
        PutLe32(out.data() + at, serial);  // the other 12 bytes stay zero
        at += kSerialBlockSize;
    }
    if (len > 0) encryptor.apply(payload, len, out.data() + at);
    return out;
}

int DataPacketReader::next(DataPacket& out) {
    uint8_t header[kDataHeaderSize];
    int rc = ReadExact(mFd, header, sizeof header, -1, mStop);
    if (rc != kOk) return rc;
    mDecryptor.apply(header, sizeof header, header);
    out.header = GetDataHeader(header);
    const uint16_t computed = DataHeaderChecksum(header);
    if (computed != out.header.checksum) {
        char msg[80];
        std::snprintf(msg, sizeof msg, "header checksum 0x%04X, expected 0x%04X", out.header.checksum, computed);
        mError = msg;
        return kInvalid;
    }
    if (out.header.length > mMaxPayload) {
        mError = "payload length " + std::to_string(out.header.length) + " above " + std::to_string(mMaxPayload);
        return kInvalid;
    }
    // The flag counts only on data packets. A caller that encodes with withSerial must therefore
    // also pass kPacketData and kFlagSerial, or the serial block would be read as payload.
    out.hasSerial = out.header.type == kPacketData && (out.header.flags & kFlagSerial);
    out.serial = 0;
    if (out.hasSerial) {
        uint8_t block[kSerialBlockSize];
        rc = ReadExact(mFd, block, sizeof block, -1, mStop);
        if (rc != kOk) return rc;
        out.serial = GetLe32(block);
    }
    // The length has passed the checksum and the limit by now, so this allocation stays within
    // mMaxPayload. A failed read below leaves out partly filled.
    out.payload.resize(out.header.length);
    if (out.header.length > 0) {
        rc = ReadExact(mFd, out.payload.data(), out.payload.size(), -1, mStop);
        if (rc != kOk) return rc;
        mDecryptor.apply(out.payload.data(), out.payload.size(), out.payload.data());
    }
    return kOk;
}

}  // namespace rcv

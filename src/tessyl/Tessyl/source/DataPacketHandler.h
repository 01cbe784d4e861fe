// Framing of data-channel packets: 16-byte checksummed headers, optional serial blocks, payloads enciphered per packet.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>

namespace TSL {

class DataEncryptor;
class DataDecryptor;

// Packet types the channels use; a type with bit 2 set is a keep-alive, except the end of data.
enum DataPacketType : unsigned char {
    kDataPacketTypeData = 0,
    kDataPacketTypeVideoConfig = 1,
    kDataPacketTypeVideoAck = 2,
    kDataPacketTypeKeepAlive = 4,
    kDataPacketTypeEnd = 255,
};
inline constexpr unsigned char kDataPacketKeepAliveTypeBit = 0x04;

// Header flags.
enum DataPacketFlag : unsigned char {
    kDataPacketFlagKeyFrame = 0x01,  // video key frame; set on every audio and HID packet
    kDataPacketFlagSerial = 0x02,    // a serial block follows the header (type 0 only)
};

// The header exactly as it travels (little-endian fields, no padding). Handed to the
// listener in host order.
#pragma pack(push, 1)
struct DataPacketHeader {
    uint8_t type;
    uint8_t flags;
    uint64_t timestamp;
    uint32_t length;    // payload bytes; the serial block is not counted
    uint16_t checksum;  // Internet checksum of bytes 0 to 13 of the plain header, seed 0
};
#pragma pack(pop)
static_assert(sizeof(DataPacketHeader) == 16);

// One data channel's packets on its TCP connection. A packet is the header (one cipher
// call), a plain 16-byte serial block when the flags announce it (u32 serial, 12 zero
// bytes), and the payload (a second cipher call). Both ends must make the same sequence
// of cipher calls, so a packet that was enciphered but did not go out whole puts the
// connection out of step for good: write then refuses every later packet (-988) until
// release, and the delegate is expected to end the connection.
//
// Threads: write may run on several threads at once (media, receiver, event thread);
// mLock keeps each packet's cipher calls and bytes together and guards the transmit side.
// parse runs only on the connection's receiver thread, takes no lock and alone uses the
// decryptor and the receive side. init belongs to the owner before the receiver starts;
// release takes mLock and must not run while parse can still be called.
//
// Memory: both buffers are allocated at init; no packet allocates. A received payload
// is deciphered straight into the receive buffer and handed on in place.
class DataPacketHandler {
public:
    static constexpr int kHeaderSize = 16;
    static constexpr int kSerialBlockSize = 16;
    static constexpr int kChecksummedSize = 14;  // header bytes the checksum covers
    static constexpr int kMinBufferSize = kHeaderSize + 1;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Writes as many of len bytes as it can: their number (at least 1), 0, or a
        // negative code. Called under the handler's lock.
        virtual int send(DataPacketHandler* handler, const char* data, int len) = 0;
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        // One packet, on the receiver thread: the plain header, then len bytes (the
        // rebuilt serial block, when present, followed by the plain payload). Both point
        // into the receive buffer and are valid only during the call.
        virtual void onDataPacketHandlerProcessData(DataPacketHandler* handler, DataPacketHeader* header,
                                                    const char* data, int len) = 0;
        // For listeners that want a common error path; the handler reports its errors
        // through parse's result and never calls it.
        virtual void onDataPacketHandlerError(DataPacketHandler* handler, int error) = 0;
    };

    DataPacketHandler();
    virtual ~DataPacketHandler();

    DataPacketHandler(const DataPacketHandler&) = delete;
    DataPacketHandler& operator=(const DataPacketHandler&) = delete;

    // Binds the four objects (none owned; the cryptors already initialised) and allocates
    // both buffers of bufferSize bytes: a packet with its serial block must fit them.
    // -998 for a null object or bufferSize below kMinBufferSize, -994 while bound, -993
    // when the buffers cannot be had.
    virtual int init(Listener* listener, Delegate* delegate, DataEncryptor* encryptor, DataDecryptor* decryptor,
                     int bufferSize);
    // Frees the buffers and forgets the four objects; init may follow.
    virtual void release();

    // Consumes received bytes (those not consumed are offered again with the next ones):
    // the count consumed, 0 to wait for more. A header, its serial block and its payload
    // may each end up in a later call. -998 for a header whose checksum fails, -982 for a
    // packet larger than the buffer (refused before its payload is deciphered), -997
    // before init; the decryptor is out of step then, so every later call fails the same
    // way until release.
    virtual int parse(const char* data, int len);

    // Frames, enciphers and sends one packet: 0, or -998 for a null or empty payload,
    // -997 before init, -982 for a packet larger than the buffer (nothing enciphered),
    // -988 once a packet has failed; or the failure of this packet's send (-989 zero
    // write, -985 short hand-over, the delegate's code), after which the handler is
    // broken. The serial block follows the header when flags has kDataPacketFlagSerial
    // and the type is 0, the only type on which the peer reads one.
    virtual int write(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len,
                      unsigned int serial);
    // Hands len bytes to the delegate until all are written: the total, 0 for len < 1,
    // -989 when the delegate wrote nothing, or the delegate's negative code.
    virtual int send(const char* data, int len);

private:
    int sendLocked(const char* data, int len);
    int failParse(int code);
    void resetParser();
    void releaseLocked();

    std::mutex mLock;

    // Bound by init, cleared by release. The transmit side is guarded by mLock.
    Listener* mListener = nullptr;
    Delegate* mDelegate = nullptr;
    DataEncryptor* mEncryptor = nullptr;
    DataDecryptor* mDecryptor = nullptr;
    std::unique_ptr<unsigned char[]> mTxBuffer;
    std::unique_ptr<unsigned char[]> mRxBuffer;
    int mBufferSize = 0;
    bool mWriteBroken = false;  // a packet went out partly or not at all; guarded by mLock

    // Receiver thread only: the packet being parsed. mReceived is 0 with no header
    // pending, 16 after the header, 32 after the header and its serial block.
    unsigned int mReceived = 0;
    DataPacketHeader* mCurrentHeader = nullptr;  // the start of mRxBuffer while a header is pending
    bool mSerialAwaited = false;                 // the header announced a block not yet received
    unsigned int mPendingSerial = 0;
    bool mParseFailed = false;
};

}  // namespace TSL

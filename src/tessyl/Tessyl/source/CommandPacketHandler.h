// Framing of command-channel texts: checksummed big-endian headers out, a resumable parser in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace TSL {

// A packet is a 4-byte header (text only) or an 8-byte header (text and a binary part),
// then the text, then the binary part. The checksum covers the header bytes before it
// and the text; the binary part is not covered.
//
// Threads: parse runs on the connection's receiver thread only and takes no lock; write
// may run on any thread and holds mWriteLock for a whole packet, so the pieces of two
// packets never interleave. init and release belong to the owner, and release must not
// run while the receiver thread can still call parse.
class CommandPacketHandler {
public:
    static constexpr int kShortHeaderSize = 4;
    static constexpr int kLongHeaderSize = 8;
    static constexpr int kMaxTextLength = 0x3FFF;  // 14 bits of the first header word
    static constexpr int kMaxBinaryLength = 1048576;
    static constexpr int kMinBufferSize = 1024;
    static constexpr unsigned char kLongHeaderBit = 0x40;  // in the first header byte
    // Consecutive zero counts or time-outs tolerated while a binary part is handed over.
    static constexpr int kMaxSendRetries = 3;

    class Listener {
    public:
        virtual ~Listener() = default;
        // A complete, checked text; text[len] is 0. Valid only during the call.
        virtual void onPacketHandlerProcessTextData(CommandPacketHandler* handler, const char* text, int len) = 0;
        // A binary part of size bytes follows. Store a buffer of at least size bytes in
        // *buffer to get it whole; leave it null to get it in chunks through the
        // handler's own buffer. The buffer stays the listener's.
        virtual void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* handler, int size, unsigned char** buffer) = 0;
        // The whole binary part (listener's buffer) or one chunk of it (handler's buffer).
        virtual void onPacketHandlerProcessBinaryData(CommandPacketHandler* handler, const unsigned char* data, int len) = 0;
        // Declared for listeners that want a common error path; the handler reports its
        // errors by return value and never calls it.
        virtual void onPacketHandlerError(CommandPacketHandler* handler, int code) = 0;
        // The handler's only output: send len bytes and store the count sent or a
        // negative code in *sent. Called under the handler's write lock.
        virtual void onPacketHandlerReadyToSend(const char* data, int len, int* sent) = 0;
    };

    CommandPacketHandler();
    virtual ~CommandPacketHandler();

    CommandPacketHandler(const CommandPacketHandler&) = delete;
    CommandPacketHandler& operator=(const CommandPacketHandler&) = delete;

    // size is the text buffer's capacity (at least kMinBufferSize); a text is accepted
    // when it leaves room for its terminating zero. A null buffer makes an own one; a
    // given buffer stays the caller's and must outlive release().
    virtual int init(Listener* listener, int size, unsigned char* buffer);
    virtual void release();

    // The two top bits of the last header, and its reserved byte (0 after a short one).
    virtual uint8_t getPacketFlags();
    virtual uint8_t getPacketReservedByte();

    // Consumes the whole input (the bytes of an unfinished part are kept for the next
    // call) and returns len; 0 for len < 1; -997 before init; -998 for a bad header or
    // checksum, after which every call returns -998 until release.
    virtual int parse(const unsigned char* data, int len);

    // One packet: a long header when binaryLen > 0. 0, -998 for bad lengths, -997 before
    // init, the listener's negative count, or -985 for a short hand-over. Once part of a
    // packet has gone out and the rest fails, the stream is out of step: every later
    // write returns -985 until release.
    virtual int write(const char* text, int textLen, const unsigned char* binary, int binaryLen);

    // The checksum of the current text under the current header's seed.
    virtual unsigned short calculateChecksum();

private:
    enum ParseState {
        kStateHeader = 0,
        kStateLongHeader = 1,
        kStateText = 2,
        kStateBinaryChunks = 3,
        kStateBinaryWhole = 4,
    };

    int onHeaderComplete();
    int onLongHeaderComplete();
    int onTextComplete();
    int checkEmptyText();
    void announceBinary();
    void resetParser();
    // Hands len bytes to the listener; the count it reports.
    int handOver(const char* data, int len);
    int handOverBinary(const unsigned char* binary, int len);

    Listener* mListener = nullptr;
    unsigned char mHeader[kLongHeaderSize] = {};
    std::unique_ptr<unsigned char[]> mOwnBuffer;
    unsigned char* mBuffer = nullptr;  // the text buffer: mOwnBuffer or the caller's
    int mBufferSize = 0;
    unsigned char* mBinaryBuffer = nullptr;  // the listener's, for the current part only
    int mBinaryReceived = 0;
    int mReceived = 0;  // bytes of the current part (header, text or chunk)
    int mState = kStateHeader;
    int mHeaderSize = kShortHeaderSize;
    uint8_t mFlags = 0;
    uint8_t mReservedByte = 0;
    int mTextLength = 0;
    int mBinaryLength = 0;
    uint16_t mChecksum = 0;  // carried by the current header
    bool mParseFailed = false;

    std::mutex mWriteLock;     // held for a whole write and for release
    bool mWriteBroken = false;  // guarded by mWriteLock
};

}  // namespace TSL

// Data packet framing: header building and checking, the two cipher calls per packet, the resumable in-place parser.
#include "DataPacketHandler.h"

#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <cstring>
#include <new>

namespace TSL {

namespace {

// Turns payloads into encrypted data packets and rebuilds packets from received bytes. write makes
// a checksummed header, runs the encryptor once for the header and once for the payload, and sends
// the result through the delegate. parse mirrors this with the decryptor and remembers how far it
// got, so a packet can be completed over several calls before the listener receives it. A failure
// that leaves the cipher calls out of step sets a flag for that direction, and the flag stays set
// until release. Both directions need init first.
constexpr unsigned int kChecksumMask = 0xFFFF;
constexpr int kSerialSize = 4;  // the u32 at the start of a serial block
// The two non-zero values of mReceived: 16 with a header pending, 32 once its serial block has
// been read too. parse tests for 32 to decide whether to rebuild the block in front of the
// payload.
constexpr unsigned int kReceivedHeader = DataPacketHandler::kHeaderSize;
constexpr unsigned int kReceivedSerial = DataPacketHandler::kHeaderSize + DataPacketHandler::kSerialBlockSize;

Logger* Log()
{
    return Logger::SharedInstance();
}

// Shifts instead of copying memory, so the result does not depend on the host's byte order: 0x0102
// stored in 2 bytes gives 02 01. bytes must not exceed 8, the width of v.
void StoreLE(unsigned char* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Covers the first 14 bytes only, so the writer can compute it before the checksum field is filled
// and the parser can compare it with the stored field.
unsigned int HeaderChecksum(const unsigned char* header)
{
    return CalculateChecksum(header, DataPacketHandler::kChecksummedSize, 0) & kChecksumMask;
}

// Writer and parser share this rule: a block announced on another type would be
// left unread by the peer and tear the stream.
bool HasSerialBlock(unsigned char type, unsigned char flags)
{
    return type == kDataPacketTypeData && (flags & kDataPacketFlagSerial) != 0;
}

// The wire header is little-endian; the listener reads the fields in host order.
void HeaderToHostOrder(DataPacketHeader* header)
{
    if constexpr (std::endian::native == std::endian::big) {
        // The conversion is done in place: each right-hand side is read completely before the
        // assignment overwrites the same bytes. type and flags are single bytes and need no
        // conversion.
        const auto* p = reinterpret_cast<const unsigned char*>(header);
        header->timestamp = u64(p + 2);
        header->length = u32(p + 10);
        header->checksum = u16(p + 14);
    }
}

}  // namespace

DataPacketHandler::DataPacketHandler() = default;

DataPacketHandler::~DataPacketHandler()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        releaseLocked();
    }
    Log()->log(Logger::kLevelInfo, "DataPacketHandler %p: RELEASED (FREE).", static_cast<void*>(this));
}

int DataPacketHandler::init(Listener* listener, Delegate* delegate, DataEncryptor* encryptor,
                            DataDecryptor* decryptor, int bufferSize)
{
    void* self = this;
    std::lock_guard<std::mutex> lock(mLock);
    if (listener == nullptr || delegate == nullptr || encryptor == nullptr || decryptor == nullptr ||
        bufferSize < kMinBufferSize) {
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: INIT: invalid argument (buffer %d). (%s)", self,
                   bufferSize, GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    // mListener doubles as the mark of a bound handler. It is set only after both allocations
    // succeed, so a failed init can simply be tried again.
    if (mListener != nullptr) {
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: INIT: already initialized. (%s)", self,
                   GetErrorString(eErrorCodeBusy));
        return eErrorCodeBusy;
    }
    // Not value-initialised: a video channel's buffers are megabytes, and every byte
    // handed on has been written first.
    const size_t size = static_cast<size_t>(bufferSize);
    mTxBuffer.reset(new (std::nothrow) unsigned char[size]);
    mRxBuffer.reset(new (std::nothrow) unsigned char[size]);
    // If either buffer is missing, both are dropped, so the handler never stays half allocated.
    if (!mTxBuffer || !mRxBuffer) {
        mTxBuffer.reset();
        mRxBuffer.reset();
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: INIT: no memory for %d bytes. (%s)", self, bufferSize,
                   GetErrorString(eErrorCodeNoMem));
        return eErrorCodeNoMem;
    }
    mListener = listener;
    mDelegate = delegate;
    mEncryptor = encryptor;
    mDecryptor = decryptor;
    mBufferSize = bufferSize;
    mWriteBroken = false;
    resetParser();
    mParseFailed = false;
    Log()->log(Logger::kLevelInfo, "DataPacketHandler %p: INITIALIZED.", self);
    return eErrorCodeSuccess;
}

void DataPacketHandler::release()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        releaseLocked();
    }
    Log()->log(Logger::kLevelInfo, "DataPacketHandler %p: RELEASED.", static_cast<void*>(this));
}

// The caller holds mLock. Clearing mListener and mDelegate is what makes later parse and write
// calls answer "not initialized".
void DataPacketHandler::releaseLocked()
{
    mBufferSize = 0;
    mTxBuffer.reset();
    mRxBuffer.reset();
    resetParser();
    mParseFailed = false;
    mWriteBroken = false;
    mListener = nullptr;
    mDelegate = nullptr;
    mEncryptor = nullptr;
    mDecryptor = nullptr;
}

// Leaves mParseFailed alone, so that failParse can set it and still discard the pending packet
// here.
void DataPacketHandler::resetParser()
{
    mReceived = 0;
    mCurrentHeader = nullptr;
    mSerialAwaited = false;
    mPendingSerial = 0;
}

// Returns its argument so that parse can fail in one statement. Later parse calls then return
// eErrorCodeInvalid without touching the decryptor.
int DataPacketHandler::failParse(int code)
{
    mParseFailed = true;
    resetParser();
    return code;
}

// Handles as many packets as the chunk holds. With 50 bytes, a first packet of 16 + 10 takes 26,
// the next header takes 16 more, and if that header announces 20 bytes the 8 left are too few: the
// result is 42, and the caller offers those 8 again with what follows.
int DataPacketHandler::parse(const char* data, int len)
{
    void* self = this;
    if (len < 1)
        return 0;
    if (mParseFailed)
        return eErrorCodeInvalid;
    if (mListener == nullptr || data == nullptr) {
        const int code = mListener == nullptr ? eErrorCodeNotInitialized : eErrorCodeInvalid;
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: PARSE: %s. (%s)", self,
                   mListener == nullptr ? "not initialized" : "null data", GetErrorString(code));
        return code;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    unsigned char* const rx = mRxBuffer.get();
    int offset = 0;
    for (;;) {
        // A header already accepted in an earlier call must not be decrypted again, as that would
        // add a cipher call the sender never made. A non-zero mReceived skips this block.
        if (mReceived == 0) {
            if (len - offset < kHeaderSize)
                return offset;
            const int rc = mDecryptor->decrypt(in + offset, kHeaderSize, rx);
            if (rc != kHeaderSize)
                return failParse(rc < 0 ? rc : eErrorCodeFault);
            offset += kHeaderSize;
            mReceived = kReceivedHeader;
            const unsigned int computed = HeaderChecksum(rx);
            const unsigned int stored = u16(rx + kChecksummedSize);
            // Checked before any field is used, so a header damaged on the way or decrypted out of
            // step is stopped before its length matters.
            if (computed != stored) {
                Log()->log(Logger::kLevelError, "DataPacketHandler %p: CHECKSUM ERROR. %u != %u", self, computed,
                           stored);
                HexDump(reinterpret_cast<const char*>(rx), kHeaderSize, 0);
                return failParse(eErrorCodeInvalid);
            }
            mCurrentHeader = reinterpret_cast<DataPacketHeader*>(rx);
            HeaderToHostOrder(mCurrentHeader);
            mSerialAwaited = HasSerialBlock(mCurrentHeader->type, mCurrentHeader->flags);
            // The length is the peer's: refuse what the buffers cannot hold before
            // anything is deciphered into them.
            const int room = mBufferSize - kHeaderSize - (mSerialAwaited ? kSerialBlockSize : 0);
            // The 64-bit comparison keeps a length of 0xFFFFFFFF at 4294967295 instead of turning
            // it into -1. With a buffer of 100 and a serial block, room is 100 - 16 - 16 = 68, so
            // 69 is refused.
            if (static_cast<int64_t>(mCurrentHeader->length) > room) {  // room < 0: no space for the block
                Log()->log(Logger::kLevelError, "DataPacketHandler %p: PACKET TOO LARGE. %u > %d (%s)", self,
                           static_cast<unsigned int>(mCurrentHeader->length), room,
                           GetErrorString(eErrorCodeOverflow));
                return failParse(eErrorCodeOverflow);
            }
        }
        if (mSerialAwaited) {
            // The block may arrive in a later chunk than its header: the header stays pending.
            if (len - offset < kSerialBlockSize)
                return offset;
            // Kept in a member because the block counts as consumed here, while the payload may
            // only come with a later chunk. Only the first four bytes are read; the other twelve
            // are skipped.
            mPendingSerial = u32(in + offset);
            offset += kSerialBlockSize;
            mReceived = kReceivedSerial;
            mSerialAwaited = false;
        }
        // The cast loses nothing, since the length was checked against room when the header was
        // accepted.
        const int length = static_cast<int>(mCurrentHeader->length);
        if (len - offset < length)
            return offset;

        unsigned char* payload = rx + kHeaderSize;
        int delivered = length;
        // The block is rebuilt directly before the payload, so the listener gets one continuous
        // run: 10 payload bytes with a serial become 26 delivered.
        if (mReceived == kReceivedSerial) {
            StoreLE(payload, mPendingSerial, kSerialSize);
            std::memset(payload + kSerialSize, 0, kSerialBlockSize - kSerialSize);
            payload += kSerialBlockSize;
            delivered += kSerialBlockSize;
        }
        const int rc = mDecryptor->decrypt(in + offset, length, payload);
        if (rc != length)
            return failParse(rc < 0 ? rc : eErrorCodeFault);
        offset += length;
        DataPacketHeader* const header = mCurrentHeader;
        // The pointer is saved first because resetParser clears mCurrentHeader. The bytes stay in
        // the receive buffer until the next header is decrypted over them.
        resetParser();
        mListener->onDataPacketHandlerProcessData(this, header, reinterpret_cast<const char*>(rx + kHeaderSize),
                                                  delivered);
        if (offset == len)
            return offset;
    }
}

int DataPacketHandler::write(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len,
                             unsigned int serial)
{
    void* self = this;
    if (data == nullptr || len < 1) {
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: WRITE: no payload (%d bytes). (%s)", self, len,
                   GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mDelegate == nullptr) {
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: WRITE: not initialized. (%s)", self,
                   GetErrorString(eErrorCodeNotInitialized));
        return eErrorCodeNotInitialized;
    }
    // Reported once, when the packet that broke the stream failed.
    if (mWriteBroken)
        return eErrorCodeIO;
    // The flag on another type still travels in the header but adds no block: type 1 with flag
    // 0x02 puts the payload at offset 16, type 0 at 32.
    const bool withSerial = HasSerialBlock(type, flags);
    const int payloadOffset = kHeaderSize + (withSerial ? kSerialBlockSize : 0);
    // Tested before the first cipher call, so a refused packet leaves the stream usable.
    // Subtracting from the buffer size avoids the overflow that adding to a large len could cause.
    if (len > mBufferSize - payloadOffset) {
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: WRITE: packet too large. %d > %d (%s)", self, len,
                   mBufferSize - payloadOffset, GetErrorString(eErrorCodeOverflow));
        return eErrorCodeOverflow;
    }

    unsigned char header[kHeaderSize];
    header[0] = type;
    header[1] = flags;
    StoreLE(header + 2, timestamp, 8);
    StoreLE(header + 10, static_cast<uint32_t>(len), 4);
    // Must come last, since the checksum covers all the fields stored above.
    StoreLE(header + kChecksummedSize, HeaderChecksum(header), 2);

    unsigned char* const tx = mTxBuffer.get();
    // A failed call does not step the cipher, so only a failure after the header's call
    // leaves the stream out of step.
    int rc = mEncryptor->encrypt(header, kHeaderSize, tx);
    if (rc != kHeaderSize)
        return rc < 0 ? rc : eErrorCodeFault;
    // The block goes out in plain form and takes no cipher call, so it does not disturb the
    // sequence of two calls per packet.
    if (withSerial) {
        StoreLE(tx + kHeaderSize, serial, kSerialSize);
        std::memset(tx + kHeaderSize + kSerialSize, 0, kSerialBlockSize - kSerialSize);
    }
    rc = mEncryptor->encrypt(reinterpret_cast<const unsigned char*>(data), len, tx + payloadOffset);
    // The header has already used a cipher step, but none of its bytes will be sent, so the peer
    // could not follow any later packet.
    if (rc != len) {
        mWriteBroken = true;
        return rc < 0 ? rc : eErrorCodeFault;
    }

    const int total = payloadOffset + len;
    const int sent = sendLocked(reinterpret_cast<const char*>(tx), total);
    if (sent == total)
        return eErrorCodeSuccess;
    mWriteBroken = true;
    if (sent < 1)
        return sent;
    // sendLocked returns either a failure or at least the full length, so this point is reached
    // only when the delegate reports more bytes than it was offered.
    Log()->log(Logger::kLevelError, "DataPacketHandler %p: SEND (CT): %d != %d", self, sent, total);
    return eErrorCodeFault;
}

// Sends the bytes as they are, without header or encryption. It shares mWriteBroken with write,
// because a partial send here also leaves the peer in the middle of something.
int DataPacketHandler::send(const char* data, int len)
{
    if (len < 1)
        return 0;
    std::lock_guard<std::mutex> lock(mLock);
    if (mDelegate == nullptr || data == nullptr) {
        const int code = mDelegate == nullptr ? eErrorCodeNotInitialized : eErrorCodeInvalid;
        Log()->log(Logger::kLevelError, "DataPacketHandler %p: SEND: %s. (%s)", static_cast<void*>(this),
                   mDelegate == nullptr ? "not initialized" : "null data", GetErrorString(code));
        return code;
    }
    if (mWriteBroken)
        return eErrorCodeIO;
    const int sent = sendLocked(data, len);
    if (sent != len)
        mWriteBroken = true;
    return sent;
}

// The caller holds mLock. On failure the result is the code alone, not the bytes already accepted,
// so callers must treat any failure as a possibly partial send.
int DataPacketHandler::sendLocked(const char* data, int len)
{
    void* self = this;
    int total = 0;
    while (total < len) {
        const int n = mDelegate->send(this, data + total, len - total);
        // Ends the loop instead of retrying, which could spin while holding the lock.
        if (n == 0) {
            Log()->log(Logger::kLevelWarning, "DataPacketHandler %p: SEND: ZERO.", self);
            return eErrorCodeTryAgain;
        }
        if (n < 0) {
            if (n == eErrorCodeTimeout)
                Log()->log(Logger::kLevelWarning, "DataPacketHandler %p: SEND: TIMEOUT.", self);
            else if (n == eErrorCodeEof)
                Log()->log(Logger::kLevelError, "DataPacketHandler %p: SEND: EOF.", self);
            else
                Log()->log(Logger::kLevelError, "DataPacketHandler %p: SEND: %d.", self, n);
            return n;
        }
        total += n;
    }
    return total;
}

}  // namespace TSL

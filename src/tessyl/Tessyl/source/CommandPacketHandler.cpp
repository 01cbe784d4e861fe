// Command packet framing: header writing, the checksum and the resumable parser.
#include "CommandPacketHandler.h"

#include <algorithm>
#include <cstring>

#include "Logger.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

Logger* Log()
{
    return Logger::SharedInstance();
}

// The checksum of text under the header bytes that precede the checksum field.
uint16_t PacketChecksum(const unsigned char* header, int headerSize, const unsigned char* text, int textLen)
{
    // The checksum field is the last two bytes of either header, so the seed covers 2 bytes of a
    // short header and 6 of a long one. Writer and parser both come through here, so a change
    // alters both directions at once.
    const unsigned int seed = static_cast<unsigned int>(CalcuateSum(header, headerSize - 2));
    return static_cast<uint16_t>(CalculateChecksum(text, textLen, seed) & 0xFFFF);
}

}  // namespace

CommandPacketHandler::CommandPacketHandler() = default;

CommandPacketHandler::~CommandPacketHandler()
{
    // Inside a destructor the virtual call resolves to this class's release, not to an override in
    // a derived class.
    release();
    Log()->log(Logger::kLevelInfo, "CommandPacketHandler %p: RELEASED (FREE).", static_cast<void*>(this));
}

int CommandPacketHandler::init(Listener* listener, int size, unsigned char* buffer)
{
    if (listener == nullptr || size < kMinBufferSize)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mWriteLock);
    // A non-null mListener is the mark of an initialized handler, so a second init without a
    // release is refused and leaves the running state untouched.
    if (mListener != nullptr)
        return eErrorCodeBusy;
    if (buffer == nullptr) {
        // The nothrow form turns a failed allocation into a return code; mListener is still null
        // at that point, so init can simply be called again.
        mOwnBuffer.reset(new (std::nothrow) unsigned char[size]);
        if (!mOwnBuffer)
            return eErrorCodeNoMem;
        buffer = mOwnBuffer.get();
    }
    mBuffer = buffer;
    mBufferSize = size;
    mListener = listener;
    mWriteBroken = false;
    resetParser();
    mParseFailed = false;
    Log()->log(Logger::kLevelInfo, "CommandPacketHandler %p: INITIALIZED.", static_cast<void*>(this));
    return eErrorCodeSuccess;
}

void CommandPacketHandler::release()
{
    // Waits for a packet being written. The mutex is not recursive, so release must not be called
    // from onPacketHandlerReadyToSend, which runs with it held.
    std::lock_guard<std::mutex> lock(mWriteLock);
    resetParser();
    mParseFailed = false;
    mWriteBroken = false;
    // Frees only a buffer made by init; a caller's buffer is just forgotten below.
    mOwnBuffer.reset();
    mBuffer = nullptr;
    mBufferSize = 0;
    mListener = nullptr;
    Log()->log(Logger::kLevelInfo, "CommandPacketHandler %p: RELEASED.", static_cast<void*>(this));
}

// Drops a half-received part and expects a new header next. The failure mark and the buffers are
// left alone, so init and release handle those themselves.
void CommandPacketHandler::resetParser()
{
    std::memset(mHeader, 0, sizeof mHeader);
    mState = kStateHeader;
    mHeaderSize = kShortHeaderSize;
    mReceived = 0;
    mFlags = 0;
    mReservedByte = 0;
    mTextLength = 0;
    mBinaryLength = 0;
    mBinaryReceived = 0;
    mBinaryBuffer = nullptr;
    mChecksum = 0;
}

uint8_t CommandPacketHandler::getPacketFlags()
{
    return mFlags;
}

uint8_t CommandPacketHandler::getPacketReservedByte()
{
    return mReservedByte;
}

unsigned short CommandPacketHandler::calculateChecksum()
{
    // Reads the text from mBuffer, so the result is meaningful only until the first binary chunk
    // overwrites that buffer.
    return PacketChecksum(mHeader, mHeaderSize, mBuffer, mTextLength);
}

// ---- parsing -------------------------------------------------------------------------

int CommandPacketHandler::parse(const unsigned char* data, int len)
{
    if (len < 1)
        return 0;
    if (mListener == nullptr)
        return eErrorCodeNotInitialized;
    // Packet boundaries are known only from the lengths in earlier headers, so after a bad one
    // there is no point at which parsing could pick up again.
    if (mParseFailed)
        return eErrorCodeInvalid;

    const int total = len;
    // Each pass fills one part. A 4-byte header and 5 bytes of text arriving as 3 and 6 bytes: the
    // first call stores 3 header bytes and stops; the second takes 1 byte to finish the header,
    // then 5 for the text.
    while (len > 0) {
        // Where the current part goes and how long it is.
        unsigned char* part = nullptr;
        int partSize = 0;
        switch (mState) {
        case kStateHeader:
            part = mHeader;
            partSize = kShortHeaderSize;
            break;
        case kStateLongHeader:
            // The second half goes behind the first four bytes, which must stay in place because
            // the checksum runs over the joined header.
            part = mHeader + kShortHeaderSize;
            partSize = kLongHeaderSize - kShortHeaderSize;
            break;
        case kStateText:
            part = mBuffer;
            partSize = mTextLength;
            break;
        case kStateBinaryChunks:
            part = mBuffer;
            // mBinaryReceived moves only when a chunk is full, so a chunk split over several calls
            // keeps the same size. With a 1024-byte buffer, 2500 bytes arrive as 1024, 1024 and
            // 452.
            partSize = std::min(mBufferSize, mBinaryLength - mBinaryReceived);
            break;
        case kStateBinaryWhole:
            part = mBinaryBuffer;
            partSize = mBinaryLength;
            break;
        }

        const int take = std::min(partSize - mReceived, len);
        std::memcpy(part + mReceived, data, static_cast<size_t>(take));
        mReceived += take;
        data += take;
        len -= take;
        if (mReceived < partSize)
            break;  // the input ended inside this part; the next call continues it
        // Cleared before the completion step so that whichever part comes next starts at offset 0.
        mReceived = 0;

        int rc = eErrorCodeSuccess;
        switch (mState) {
        case kStateHeader:
            rc = onHeaderComplete();
            break;
        case kStateLongHeader:
            rc = onLongHeaderComplete();
            break;
        case kStateText:
            rc = onTextComplete();
            break;
        case kStateBinaryChunks:
            mBinaryReceived += partSize;
            mListener->onPacketHandlerProcessBinaryData(this, mBuffer, partSize);
            if (mBinaryReceived == mBinaryLength)
                mState = kStateHeader;
            break;
        case kStateBinaryWhole:
            mBinaryReceived = partSize;
            mListener->onPacketHandlerProcessBinaryData(this, mBinaryBuffer, partSize);
            // The buffer belongs to the listener, so the pointer is not kept beyond the call that
            // hands it back.
            mBinaryBuffer = nullptr;
            mState = kStateHeader;
            break;
        }
        // Packets completed earlier in the same input have already been delivered; the caller gets
        // the error code instead of a count.
        if (rc != eErrorCodeSuccess) {
            mParseFailed = true;
            return rc;
        }
    }
    return total;
}

int CommandPacketHandler::onHeaderComplete()
{
    mFlags = static_cast<uint8_t>(mHeader[0] >> 6);
    // The length is the low 6 bits of byte 0 and all of byte 1: 0x41 0x02 gives flags 1, a long
    // header and a text of 0x0102 = 258 bytes.
    mTextLength = (mHeader[0] & 0x3F) << 8 | mHeader[1];
    mReservedByte = 0;
    // A short header carries no binary length; a value left from the previous packet would make
    // onTextComplete announce a binary part that never comes.
    mBinaryLength = 0;
    mBinaryReceived = 0;
    const bool isLong = (mHeader[0] & kLongHeaderBit) != 0;
    mHeaderSize = isLong ? kLongHeaderSize : kShortHeaderSize;
    // The text is assembled in mBuffer and followed by a zero byte.
    if (mTextLength >= mBufferSize) {
        // Refused before any text byte is copied, which keeps the copy in parse within mBuffer. A
        // 1024-byte buffer takes at most 1023 bytes of text.
        Log()->log(Logger::kLevelError, "PacketHandler %p: INVALID PACKET.", static_cast<void*>(this));
        return eErrorCodeInvalid;
    }
    if (isLong) {
        mState = kStateLongHeader;
        return eErrorCodeSuccess;
    }
    mChecksum = static_cast<uint16_t>(mHeader[2] << 8 | mHeader[3]);
    // An empty part gets no state of its own, since its completion would have to wait for the next
    // input byte. The state is still kStateHeader here.
    if (mTextLength == 0)
        return checkEmptyText();  // nothing to hand on; the next header follows
    mState = kStateText;
    return eErrorCodeSuccess;
}

int CommandPacketHandler::onLongHeaderComplete()
{
    mReservedByte = mHeader[2];
    // Three bytes can express up to 16777215, well above kMaxBinaryLength, hence the check below.
    // 0x00 0x09 0xC4 gives 2500.
    mBinaryLength = mHeader[3] << 16 | mHeader[4] << 8 | mHeader[5];
    mChecksum = static_cast<uint16_t>(mHeader[6] << 8 | mHeader[7]);
    if (mBinaryLength > kMaxBinaryLength) {
        Log()->log(Logger::kLevelError, "PacketHandler %p: INVALID PACKET.", static_cast<void*>(this));
        return eErrorCodeInvalid;
    }
    if (mTextLength > 0) {
        mState = kStateText;
        return eErrorCodeSuccess;
    }
    const int rc = checkEmptyText();
    if (rc != eErrorCodeSuccess)
        return rc;
    if (mBinaryLength > 0)
        announceBinary();
    else
        mState = kStateHeader;
    return eErrorCodeSuccess;
}

// Compares the computed checksum with the carried one for a text of any length; onTextComplete
// uses it for non-empty texts too.
int CommandPacketHandler::checkEmptyText()
{
    const uint16_t computed = calculateChecksum();
    if (computed != mChecksum) {
        Log()->log(Logger::kLevelError, "PacketHandler %p: CHECKSUM ERROR. (0x%04X != 0x%04X)", static_cast<void*>(this),
                   computed, mChecksum);
        return eErrorCodeInvalid;
    }
    return eErrorCodeSuccess;
}

int CommandPacketHandler::onTextComplete()
{
    // Checked before the listener sees the text or is asked for a binary buffer.
    const int rc = checkEmptyText();
    if (rc != eErrorCodeSuccess)
        return rc;
    mBuffer[mTextLength] = 0;
    mListener->onPacketHandlerProcessTextData(this, reinterpret_cast<const char*>(mBuffer), mTextLength);
    if (mBinaryLength > 0)
        announceBinary();
    else
        mState = kStateHeader;
    return eErrorCodeSuccess;
}

void CommandPacketHandler::announceBinary()
{
    // Starts as null so that a listener which stores nothing gets the chunked delivery.
    unsigned char* buffer = nullptr;
    mListener->onPacketHandlerAcquireBinaryDataBuffer(this, mBinaryLength, &buffer);
    mBinaryBuffer = buffer;
    mBinaryReceived = 0;
    mState = buffer != nullptr ? kStateBinaryWhole : kStateBinaryChunks;
}

// ---- writing -------------------------------------------------------------------------

int CommandPacketHandler::handOver(const char* data, int len)
{
    // A listener that stores no count is taken to have sent nothing.
    int sent = 0;
    mListener->onPacketHandlerReadyToSend(data, len, &sent);
    return sent;
}

int CommandPacketHandler::write(const char* text, int textLen, const unsigned char* binary, int binaryLen)
{
    // The unsigned casts let one comparison reject negative lengths too: -1 becomes a huge value.
    if (static_cast<unsigned int>(textLen) > static_cast<unsigned int>(kMaxTextLength) ||
        static_cast<unsigned int>(binaryLen) > static_cast<unsigned int>(kMaxBinaryLength) ||
        (textLen > 0 && text == nullptr) || (binaryLen > 0 && binary == nullptr))
        return eErrorCodeInvalid;

    std::lock_guard<std::mutex> lock(mWriteLock);
    if (mListener == nullptr)
        return eErrorCodeNotInitialized;
    if (mWriteBroken)
        return eErrorCodeFault;

    unsigned char header[kLongHeaderSize];
    int headerSize = kShortHeaderSize;
    // The length fits in 14 bits, so the top two bits start clear. 300 is written as 0x01 0x2C, or
    // 0x41 0x2C once the long-header bit is added.
    header[0] = static_cast<unsigned char>(textLen >> 8);
    header[1] = static_cast<unsigned char>(textLen);
    if (binaryLen > 0) {
        headerSize = kLongHeaderSize;
        header[0] |= kLongHeaderBit;
        header[2] = 0;  // reserved
        header[3] = static_cast<unsigned char>(binaryLen >> 16);
        header[4] = static_cast<unsigned char>(binaryLen >> 8);
        header[5] = static_cast<unsigned char>(binaryLen);
    }
    // Computed only after the length and flag bytes are set, because they are part of the seed.
    const uint16_t checksum =
        PacketChecksum(header, headerSize, reinterpret_cast<const unsigned char*>(text), textLen);
    header[headerSize - 2] = static_cast<unsigned char>(checksum >> 8);
    header[headerSize - 1] = static_cast<unsigned char>(checksum);

    // A negative count from the first hand-over means nothing went out; from then on any
    // shortfall leaves a torn packet in the stream.
    int sent = handOver(reinterpret_cast<const char*>(header), headerSize);
    if (sent == headerSize && textLen > 0) {
        sent = handOver(text, textLen);
        // The header is already out, so even a count of zero or a negative one breaks the stream
        // here. Unlike the binary part, the text is not retried.
        if (sent != textLen) {
            mWriteBroken = true;
            Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
            return sent < 0 ? sent : eErrorCodeFault;
        }
    } else if (sent != headerSize) {
        // A zero or negative count leaves the stream in step, so this write fails but later ones
        // may still go ahead.
        mWriteBroken = sent > 0;  // part of the header is in the stream
        Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
        return sent < 0 ? sent : eErrorCodeFault;
    }
    if (binaryLen > 0) {
        const int rc = handOverBinary(binary, binaryLen);
        if (rc != eErrorCodeSuccess) {
            // The header has announced the binary part, so the stream is broken even if none of
            // its bytes went out.
            mWriteBroken = true;
            return rc;
        }
    }
    return eErrorCodeSuccess;
}

// Resumes after partial hand-overs: if 400 of 1000 bytes are taken, the next call offers the
// remaining 600 from offset 400.
int CommandPacketHandler::handOverBinary(const unsigned char* binary, int len)
{
    int done = 0;
    int retries = 0;
    while (done < len) {
        const int sent = handOver(reinterpret_cast<const char*>(binary) + done, len - done);
        // A count above what was offered would push done past len, so it is treated as a fault.
        if (sent > len - done) {
            Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
            return eErrorCodeFault;
        }
        if (sent > 0) {
            done += sent;
            // Progress clears the counter, so only failures in a row add up.
            retries = 0;
            continue;
        }
        if (sent == 0) {
            Log()->log(Logger::kLevelWarning, "PacketHandler %p: SEND: ZERO.", static_cast<void*>(this));
        } else if (sent == eErrorCodeTimeout) {
            Log()->log(Logger::kLevelWarning, "PacketHandler %p: SEND: TIMEOUT.", static_cast<void*>(this));
        } else if (sent == eErrorCodeEof) {
            Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: EOF.", static_cast<void*>(this));
            return eErrorCodeEof;
        } else {
            Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
            return sent;
        }
        // Only zero counts and time-outs get here. With a limit of 3, the third one in a row ends
        // the attempt, so two repeats are made.
        if (++retries >= kMaxSendRetries) {
            Log()->log(Logger::kLevelError, "PacketHandler %p: SEND: GIVEN UP. (%d)", static_cast<void*>(this), sent);
            return sent == 0 ? eErrorCodeFault : sent;
        }
    }
    return eErrorCodeSuccess;
}

}  // namespace TSL

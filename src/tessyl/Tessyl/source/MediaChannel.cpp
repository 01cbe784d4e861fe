// Media channel: the image record layout, its validation on receipt, and the channel's events.
#include "MediaChannel.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace TSL {

namespace {

constexpr unsigned char kImageFlags = 0;
constexpr uint64_t kImageTimestamp = 0;
constexpr unsigned char kMaxAcceptedKind = 1;

// Offsets of the image record.
constexpr int kKind = 0;
constexpr int kClientId = 1;
constexpr int kStreamId = 5;
constexpr int kFormat = 9;
constexpr int kWidth = 10;
constexpr int kHeight = 14;
// The fields are packed with no alignment gaps. This last one covers bytes 18 to 21, so the image
// starts at 22, which must stay equal to kRecordHeaderSize.
constexpr int kLength = 18;

Logger* Log()
{
    return Logger::SharedInstance();
}

// Stores the low bytes of v, least significant first, whatever the host's byte order: a width of
// 1280 (0x500) in 4 bytes becomes 00 05 00 00. bytes must not exceed 4, since a shift by 32 or
// more is undefined for a 32-bit value.
void Put(char* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

MediaChannel::MediaChannel() : DataChannel(kChannelTypeMedia) {}

MediaChannel::~MediaChannel()
{
    // Must run while this class's members still exist: the base destructor comes later, when the
    // listener callbacks and the buffer are already gone. It also runs on a channel that was never
    // opened.
    MediaChannel::close();
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: released.", static_cast<void*>(this));
}

int MediaChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1,
                       unsigned int id2, const ChannelConfig* config)
{
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    // Claims the channel in one atomic step, so of two competing calls one gets eErrorCodeBusy and
    // leaves the first one's listener in place. From here on every failure has to go through
    // close, or the channel would stay busy.
    Listener* expected = nullptr;
    if (!mListener.compare_exchange_strong(expected, listener))
        return eErrorCodeBusy;
    // The handshake words are the channel's identifiers: the receiver's client id and stream number.
    setClientId(id1);
    setStreamId(id2);

    bool allocated;
    {
        // The lock ends with this block, before the handshake, so a listener callback that calls
        // send during DataChannel::open does not meet a lock its own thread already holds.
        std::lock_guard<std::mutex> lock(mTxLock);
        mTxBuffer.reset(new (std::nothrow) char[kTxBufferSize]);
        allocated = mTxBuffer != nullptr;
        mTxBufferSize = allocated ? kTxBufferSize : 0;
        // One packet carries the 16-byte header and the record in the channel's buffer.
        const unsigned int packetRoom =
            config->bufferSize > DataPacketHandler::kHeaderSize
                ? static_cast<unsigned int>(config->bufferSize) - DataPacketHandler::kHeaderSize
                : 0;
        // The smaller of the two limits applies. A bufferSize of 65536 leaves 65520 bytes for the
        // record and so 65498 for the image; a bufferSize of 16 or less gives 0, and send then
        // refuses every image.
        mMaxRecordSize = std::min(mTxBufferSize, packetRoom);
    }
    mFirstPacketSeen = false;
    // Stands as the result when the buffer could not be allocated, since the base open is skipped
    // then.
    int result = eErrorCodeNoMem;
    if (allocated)
        result = DataChannel::open(this, host, port, id1, id2, config);  // reports its own failures
    else
        Log()->log(Logger::kLevelError, "MediaChannel %p: open failed. (%d)", static_cast<void*>(this), result);
    if (result != eErrorCodeSuccess) {
        // Frees the buffer and gives up the listener claim, so that open can be tried again on the
        // same object.
        close();
        return result;
    }
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: opened. (%u, %u)", static_cast<void*>(this), clientId(),
               streamId());
    return eErrorCodeSuccess;
}

std::unique_ptr<TCPClient> MediaChannel::createConnection()
{
    return DataChannel::createTCPClient();
}

std::unique_ptr<TCPClient> MediaChannel::createTCPClient()
{
    std::unique_ptr<TCPClient> client = createConnection();
    // Only a borrowed pointer: ownership goes to the caller with the return value, and close
    // resets it after the base has closed.
    mTcpClient = client.get();
    return client;
}

void MediaChannel::close()
{
    // Set before the base shuts down, so an image still arriving meanwhile is reported as an error
    // instead of being delivered.
    mEnded = true;
    DataChannel::close();
    mTcpClient = nullptr;
    {
        // Waits for a send that is still using the buffer. A later send finds no buffer and
        // returns eErrorCodeNotInitialized.
        std::lock_guard<std::mutex> lock(mTxLock);
        mTxBuffer.reset();
        mTxBufferSize = 0;
        mMaxRecordSize = 0;
    }
    // Cleared after DataChannel::close, so events raised during the shutdown still reach the
    // listener. From here open can claim the channel again.
    mListener = nullptr;
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: closed.", static_cast<void*>(this));
}

unsigned int MediaChannel::maxImageLength() const
{
    // Read once without mTxLock, so the test and the subtraction use the same value even if close
    // sets it to 0 in between.
    const unsigned int maxRecord = mMaxRecordSize;
    return maxRecord > kRecordHeaderSize ? maxRecord - kRecordHeaderSize : 0;
}

int MediaChannel::send(unsigned int clientId, unsigned int streamId, _ImageFormat format, unsigned int width,
                       unsigned int height, const char* data, unsigned int len)
{
    if (data == nullptr)
        return eErrorCodeInvalid;
    int result;
    {
        std::lock_guard<std::mutex> lock(mTxLock);
        if (!mTxBuffer)
            return eErrorCodeNotInitialized;
        // The sum is made in 64 bits: in 32 bits a len of 4294967295 plus 22 would wrap to 21 and
        // pass the test.
        if (uint64_t{kRecordHeaderSize} + len > mMaxRecordSize) {
            Log()->log(Logger::kLevelError, "MediaChannel %p: send image failed. (%d)", static_cast<void*>(this),
                       eErrorCodeOverflow);
            return eErrorCodeOverflow;
        }
        const _ImageRecord record{kRecordKind, clientId, streamId, format, width, height, data, len};
        const int size = WriteImageRecord(&record, mTxBuffer.get(), static_cast<int>(mTxBufferSize));
        // Still under mTxLock, because the packet is sent from the shared buffer and another image
        // must not overwrite it before the call returns.
        result = DataChannel::send(kDataPacketTypeData, kImageFlags, kImageTimestamp, mTxBuffer.get(), size, 0);
    }
    if (result != eErrorCodeSuccess)
        Log()->log(Logger::kLevelError, "MediaChannel %p: send image failed. (%d)", static_cast<void*>(this), result);
    return result;
}

int MediaChannel::WriteImageRecord(const _ImageRecord* record, char* out, int capacity)
{
    const uint64_t size = uint64_t{kRecordHeaderSize} + record->length;
    // A negative capacity is refused first, as the cast would turn it into a huge limit. Passing
    // this test also means that size fits the int returned at the end.
    if (capacity < 0 || size > static_cast<uint64_t>(capacity))
        return eErrorCodeOverflow;
    Put(out + kKind, record->kind, 1);
    Put(out + kClientId, record->clientId, 4);
    Put(out + kStreamId, record->streamId, 4);
    Put(out + kFormat, static_cast<uint32_t>(record->format), 1);
    Put(out + kWidth, record->width, 4);
    Put(out + kHeight, record->height, 4);
    Put(out + kLength, record->length, 4);
    // An empty image may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (record->length > 0)
        memcpy(out + kRecordHeaderSize, record->image, record->length);
    return static_cast<int>(size);
}

int MediaChannel::ReadImageRecord(const char* data, int len, _ImageRecord* out)
{
    if (len < kRecordHeaderSize)
        return eErrorCodeInvalid;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (p[kKind] > kMaxAcceptedKind)
        return eErrorCodeInvalid;
    const uint32_t length = u32(p + kLength);
    // The subtraction cannot go negative after the first length check. With len 30 there is room
    // for 8 image bytes: a length of 8 passes and 9 is refused. A shorter length passes too, and
    // the bytes behind the image are ignored.
    if (length > static_cast<uint32_t>(len - kRecordHeaderSize))
        return eErrorCodeInvalid;
    out->kind = p[kKind];
    out->clientId = u32(p + kClientId);
    out->streamId = u32(p + kStreamId);
    // Taken as sent, so the listener may see values that _ImageFormat does not name; the enum's
    // fixed int type can hold them.
    out->format = static_cast<_ImageFormat>(p[kFormat]);
    out->width = u32(p + kWidth);
    out->height = u32(p + kHeight);
    out->length = length;
    out->image = data + kRecordHeaderSize;
    return eErrorCodeSuccess;
}

void MediaChannel::onDataChannelDataReady(DataChannel*, unsigned char type, unsigned char flags, uint64_t timestamp,
                                          const char* data, int len)
{
    // Loaded once, so the pointer that was tested is the one used below even if mListener changes
    // meanwhile.
    Listener* listener = mListener;
    if (listener == nullptr)
        return;
    if (!mFirstPacketSeen) {
        mFirstPacketSeen = true;
        Log()->log(Logger::kLevelInfo, "MediaChannel %p: data ready: c=0x%02X, f=0x%02X t=%llu n=%d",
                   static_cast<void*>(this), type, flags, static_cast<unsigned long long>(timestamp), len);
    }

    _ImageRecord record;
    if (type == kDataPacketTypeEnd) {
        mEnded = true;
        listener->onMediaChannelDataEnded(this);
    } else if (type != kDataPacketTypeData) {
        listener->onMediaChannelError(this, eErrorCodeInvalid);
    } else if (mEnded) {
        // Reached only by data packets, so an unknown type is reported as invalid even after the
        // end.
        listener->onMediaChannelError(this, eErrorCodeFault);
    } else if (ReadImageRecord(data, len, &record) == eErrorCodeSuccess) {
        // A record that ReadImageRecord refuses is dropped without telling the listener, and the
        // next packet is handled as usual.
        listener->onMediaChannelDataReady(this, record.clientId, record.streamId, record.format,
                                          static_cast<int>(record.width), static_cast<int>(record.height),
                                          record.image, static_cast<int>(record.length));
    }
}

void MediaChannel::onDataChannelHandshakeFailed(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "MediaChannel %p: handshake failed. (%d)", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onMediaChannelHandshakeFailed(this, error);
}

void MediaChannel::onDataChannelHandshakeDone(DataChannel*)
{
    // Before the receiver thread starts: an image that arrives at once must find the channel open.
    mEnded = false;
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: handshake done.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onMediaChannelHandshakeDone(this);
}

void MediaChannel::onDataChannelConnectionFailed(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "MediaChannel %p: open failed. (%d)", static_cast<void*>(this), error);
    // The listener is still set here when the base open fails, because open calls close only after
    // DataChannel::open has returned.
    if (Listener* listener = mListener)
        listener->onMediaChannelConnectionFailed(this, error);
}

void MediaChannel::onDataChannelConnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: opened. (%p)", static_cast<void*>(this),
               static_cast<void*>(mTcpClient));
    if (Listener* listener = mListener)
        listener->onMediaChannelConnected(this);
}

void MediaChannel::onDataChannelDisconnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "MediaChannel %p: closed.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onMediaChannelDisconnected(this);
}

void MediaChannel::onDataChannelReadTimeout(DataChannel*)
{
    if (Listener* listener = mListener)
        listener->onMediaChannelReadTimeout(this);
}

// Handles errors raised by the base. Those found in onDataChannelDataReady go straight to the
// listener and are not logged here.
void MediaChannel::onDataChannelError(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "MediaChannel %p: error: %d.", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onMediaChannelError(this, error);
}

}  // namespace TSL

// HID channel: mouse and touch record layouts, their validation on receipt, and the channel's events.
#include "HIDChannel.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <bit>
#include <cstring>
#include <new>

namespace TSL {

namespace {

// Turns mouse and touch events into byte records and back, and carries them between a data channel
// and one listener. A typed send takes mTxLock, grows the shared buffer, writes the record there
// and passes it to the raw send, which hands it to the base as a packet. On receipt the data
// callback filters by packet type and mEnded, handleRecord picks a reader by the first byte, and
// the listener gets the result. open claims the listener slot before it allocates anything, and
// close gives it up after the buffers are gone.
constexpr unsigned char kRecordFlags = 0x01;

// Offsets of the mouse record.
constexpr int kMouseTimestamp = 1;
// Each offset is the previous one plus the size of its fields: 1 type byte and 8 of timestamp give
// 9, three 4-byte codes give 21, and four floats give 37, which is also kMouseRecordSize.
constexpr int kMouseCodes = 9;    // code1-3
constexpr int kMouseValues = 21;  // value1-4
constexpr int kMouseImageKind = 37;
constexpr int kMouseImageWords = 38;
constexpr int kMouseImageValues = 42;
// The 4-byte length ends at 54, which is kMouseImageRecordSize, where the image bytes begin.
constexpr int kMouseImageLength = 50;

// Offsets of the touch record and, from each point's start, of its fields.
constexpr int kTouchTimestamp = 1;
constexpr int kTouchPointCount = 9;
constexpr int kPointId = 0;
constexpr int kPointKind = 1;
constexpr int kPointState = 2;
constexpr int kPointX = 3;
// y ends at 11, which must stay equal to kTouchPointSize because the next point starts there.
constexpr int kPointY = 7;

Logger* Log()
{
    return Logger::SharedInstance();
}

// Shifting makes the bytes little-endian on any host and needs no alignment of p: 0x0102 in two
// bytes is stored as 02, 01. Bits above the given width are dropped.
void Put(char* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
void Put8(char* p, uint32_t v) { Put(p, v, 1); }
void Put16(char* p, uint16_t v) { Put(p, v, 2); }
void Put32(char* p, uint32_t v) { Put(p, v, 4); }
void Put64(char* p, uint64_t v) { Put(p, v, 8); }
void PutF32(char* p, float v) { Put32(p, std::bit_cast<uint32_t>(v)); }

// Plain char may be signed, so a byte of 0xFF could read as -1; through this view it reads as 255.
const unsigned char* U(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

// A length of 0 or above kMaxImageLength counts as no image, and the event goes out as the plain
// 37-byte record. Sizing and writing both ask here, so they cannot disagree about the layout.
bool HasImagePart(const MouseEvent* mouse)
{
    return mouse->imageLength >= 1 && mouse->imageLength <= MouseEvent::kMaxImageLength;
}

bool IsTouchType(int type)
{
    return type == kHIDEventTypeTouch || type == kHIDEventTypeRemoteTouch;
}

}  // namespace

HIDChannel::HIDChannel() : DataChannel(kChannelTypeHid) {}

HIDChannel::~HIDChannel()
{
    // Closing must happen while this class's callbacks and buffers still exist; in the base's
    // destructor they would already be gone.
    HIDChannel::close();
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: RELEASED.", static_cast<void*>(this));
}

int HIDChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config)
{
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    // The exchange lets just one of two competing opens in; the other gets eErrorCodeBusy before
    // it has touched identifiers or buffers. The slot stays taken until close clears it.
    Listener* expected = nullptr;
    if (!mListener.compare_exchange_strong(expected, listener))
        return eErrorCodeBusy;
    // The handshake words are the channel's identifiers: the receiver's client id and stream number.
    setClientId(id1);
    setStreamId(id2);

    {
        std::lock_guard<std::mutex> lock(mTxLock);
        mTxBuffer.reset(new (std::nothrow) char[kTxBufferStep]);
        mTxBufferSize = mTxBuffer ? kTxBufferStep : 0;
    }
    mImageBuffer.reset(new (std::nothrow) char[MouseEvent::kMaxImageLength]);
    mReceivedBytes = 0;
    // This result stands when either buffer could not be allocated; otherwise the base's open
    // replaces it.
    int result = eErrorCodeNoMem;
    if (mTxBuffer && mImageBuffer)
        result = DataChannel::open(this, host, port, id1, id2, config);  // reports its own failures
    else
        Log()->log(Logger::kLevelError, "HIDChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), result);
    if (result != eErrorCodeSuccess) {
        // Undoes whatever part succeeded and empties the listener slot, without which the next
        // open would be answered with eErrorCodeBusy.
        close();
        return result;
    }
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: OPENED. (%u, %u)", static_cast<void*>(this), clientId(),
               streamId());
    return eErrorCodeSuccess;
}

std::unique_ptr<TCPClient> HIDChannel::createConnection()
{
    return DataChannel::createTCPClient();
}

std::unique_ptr<TCPClient> HIDChannel::createTCPClient()
{
    std::unique_ptr<TCPClient> client = createConnection();
    // Only a borrowed pointer: ownership leaves with the returned unique_ptr, so close must null
    // this one.
    mTcpClient = client.get();
    return client;
}

void HIDChannel::close()
{
    // Set before the base closes, so a data packet still arriving meanwhile is reported as
    // eErrorCodeFault and not parsed.
    mEnded = true;
    // Must come before the image buffer and listener are dropped: the receiver thread uses both
    // without a lock and has to be finished first.
    DataChannel::close();
    mTcpClient = nullptr;
    {
        // A sender on another thread may be halfway through a record. Once the lock is free again,
        // later typed sends find no buffer and return eErrorCodeNotInitialized.
        std::lock_guard<std::mutex> lock(mTxLock);
        mTxBuffer.reset();
        mTxBufferSize = 0;
    }
    mImageBuffer.reset();
    mListener = nullptr;
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: CLOSED.", static_cast<void*>(this));
}

int HIDChannel::reallocateTxBuffer(int size)
{
    if (size <= mTxBufferSize)
        return mTxBufferSize;
    // Rounds up to whole steps: 1025 gives 2048 / 1024 * 1024 = 2048. The largest mouse record, 54
    // + 261888 = 261942 bytes, needs 262144.
    const int rounded = (size + kTxBufferStep - 1) / kTxBufferStep * kTxBufferStep;
    char* grown = new (std::nothrow) char[rounded];
    if (grown == nullptr)
        return eErrorCodeNoMem;
    // The old contents are not carried over, so a caller must size the buffer before writing into
    // it. When allocation fails, the old buffer and its size remain in use.
    mTxBuffer.reset(grown);
    mTxBufferSize = rounded;
    return mTxBufferSize;
}

int HIDChannel::send(const MouseEvent* mouse)
{
    if (mouse == nullptr)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mTxLock);
    if (!mTxBuffer)
        return eErrorCodeNotInitialized;
    if (reallocateTxBuffer(MouseRecordSize(mouse)) < 0)
        return eErrorCodeNoMem;
    const int size = WriteMouseRecord(mouse, mTxBuffer.get(), mTxBufferSize);
    // The lock is still held here because the record lies in the shared buffer until the packet
    // send returns.
    return size < 0 ? size : send(mouse->timestamp, mTxBuffer.get(), size);
}

int HIDChannel::send(const TouchEvent* touch, _HIDEventType type)
{
    // Too many points must be refused here: for 33, TouchRecordSize would leave room for none
    // while the count byte still said 33.
    if (touch == nullptr || touch->pointCount > TouchEvent::kMaxPoints || !IsTouchType(type))
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mTxLock);
    if (!mTxBuffer)
        return eErrorCodeNotInitialized;
    if (reallocateTxBuffer(TouchRecordSize(touch)) < 0)
        return eErrorCodeNoMem;
    const int size = WriteTouchRecord(touch, type, mTxBuffer.get(), mTxBufferSize);
    return size < 0 ? size : send(touch->timestamp, mTxBuffer.get(), size);
}

int HIDChannel::send(uint64_t timestamp, const char* data, int len)
{
    // Takes no lock: the typed sends arrive holding mTxLock, which is not recursive, and a raw
    // caller brings its own bytes.
    const int result = DataChannel::send(kDataPacketTypeData, kRecordFlags, timestamp, data, len, 0);
    if (result != eErrorCodeSuccess)
        Log()->log(Logger::kLevelError, "HIDChannel %p: SEND HID DATA FAILED. (%d)", static_cast<void*>(this), result);
    return result;
}

int HIDChannel::MouseRecordSize(const MouseEvent* mouse)
{
    return HasImagePart(mouse) ? kMouseImageRecordSize + static_cast<int>(mouse->imageLength) : kMouseRecordSize;
}

int HIDChannel::WriteMouseRecord(const MouseEvent* mouse, char* out, int capacity)
{
    // This check and the capacity check precede the first write, so a refusal leaves out
    // untouched.
    if (HasImagePart(mouse) && mouse->image == nullptr)
        return eErrorCodeInvalid;
    const int size = MouseRecordSize(mouse);
    if (capacity < size)
        return eErrorCodeOverflow;
    Put8(out, kHIDEventTypeMouse);
    Put64(out + kMouseTimestamp, mouse->timestamp);
    const uint32_t codes[] = {mouse->code1, mouse->code2, mouse->code3};
    for (int i = 0; i < 3; ++i)
        Put32(out + kMouseCodes + 4 * i, codes[i]);
    const float values[] = {mouse->value1, mouse->value2, mouse->value3, mouse->value4};
    for (int i = 0; i < 4; ++i)
        PutF32(out + kMouseValues + 4 * i, values[i]);
    if (HasImagePart(mouse)) {
        Put8(out + kMouseImageKind, mouse->imageKind);
        Put16(out + kMouseImageWords, mouse->imageWord1);
        Put16(out + kMouseImageWords + 2, mouse->imageWord2);
        PutF32(out + kMouseImageValues, mouse->imageValue1);
        PutF32(out + kMouseImageValues + 4, mouse->imageValue2);
        Put32(out + kMouseImageLength, mouse->imageLength);
        memcpy(out + kMouseImageRecordSize, mouse->image, mouse->imageLength);
    }
    return size;
}

int HIDChannel::TouchRecordSize(const TouchEvent* touch)
{
    const int count = touch->pointCount <= TouchEvent::kMaxPoints ? touch->pointCount : 0;
    return kTouchRecordSize + kTouchPointSize * count;
}

int HIDChannel::WriteTouchRecord(const TouchEvent* touch, _HIDEventType type, char* out, int capacity)
{
    const int size = TouchRecordSize(touch);
    if (capacity < size)
        return eErrorCodeOverflow;
    Put8(out, type);
    Put64(out + kTouchTimestamp, touch->timestamp);
    Put8(out + kTouchPointCount, touch->pointCount);
    // Derived from the checked size, so the loop cannot run past the capacity tested above: 32
    // points make 362 bytes, and (362 - 10) / 11 is 32 again.
    const int count = (size - kTouchRecordSize) / kTouchPointSize;
    for (int i = 0; i < count; ++i) {
        const TouchEvent::_Point& point = touch->points[i];
        char* p = out + kTouchRecordSize + kTouchPointSize * i;
        Put8(p + kPointId, point.id);
        Put8(p + kPointKind, point.kind);
        Put8(p + kPointState, point.state);
        PutF32(p + kPointX, point.x);
        PutF32(p + kPointY, point.y);
    }
    return size;
}

int HIDChannel::ReadMouseRecord(const char* data, int len, MouseEvent* out, char* imageBuffer)
{
    if (len < kMouseRecordSize || U(data)[0] != kHIDEventTypeMouse)
        return eErrorCodeInvalid;
    const unsigned char* p = U(data);
    MouseEvent event;
    event.timestamp = u64(p + kMouseTimestamp);
    event.code1 = u32(p + kMouseCodes);
    event.code2 = u32(p + kMouseCodes + 4);
    event.code3 = u32(p + kMouseCodes + 8);
    event.value1 = f32(p + kMouseValues);
    event.value2 = f32(p + kMouseValues + 4);
    event.value3 = f32(p + kMouseValues + 8);
    event.value4 = f32(p + kMouseValues + 12);
    // A payload of 37 to 53 bytes is accepted as a mouse record without image; its extra bytes are
    // ignored and the image fields keep their defaults.
    if (len >= kMouseImageRecordSize) {
        event.imageKind = p[kMouseImageKind];
        event.imageWord1 = u16(p + kMouseImageWords);
        event.imageWord2 = u16(p + kMouseImageWords + 2);
        event.imageValue1 = f32(p + kMouseImageValues);
        event.imageValue2 = f32(p + kMouseImageValues + 4);
        event.imageLength = u32(p + kMouseImageLength);
        // len is at least 54 here, so the difference is not negative and the cast keeps its value.
        // With len 60, an imageLength up to 6 passes. The kMaxImageLength test keeps the copy
        // inside imageBuffer.
        if (event.imageKind > MouseEvent::kMaxImageKind || event.imageLength > MouseEvent::kMaxImageLength ||
            event.imageLength > static_cast<uint32_t>(len - kMouseImageRecordSize))
            return eErrorCodeInvalid;
        if (event.imageLength > 0) {
            memcpy(imageBuffer, data + kMouseImageRecordSize, event.imageLength);
            event.image = imageBuffer;
        }
    }
    *out = event;
    return eErrorCodeSuccess;
}

int HIDChannel::ReadTouchRecord(const char* data, int len, TouchEvent* out)
{
    if (len < kTouchRecordSize || U(data)[0] != kHIDEventTypeTouch)
        return eErrorCodeInvalid;
    const unsigned char* p = U(data);
    const int count = p[kTouchPointCount];
    // Unlike the mouse reader, this one wants the exact length: three points must arrive as 10 +
    // 33 = 43 bytes.
    if (count > TouchEvent::kMaxPoints || len != kTouchRecordSize + kTouchPointSize * count)
        return eErrorCodeInvalid;
    // Checks every point before anything is stored, so a bad last point does not leave a
    // half-updated event.
    for (int i = 0; i < count; ++i) {
        const unsigned char* point = p + kTouchRecordSize + kTouchPointSize * i;
        if (point[kPointKind] > TouchEvent::kMaxKind || point[kPointState] > TouchEvent::kMaxState)
            return eErrorCodeInvalid;
    }
    out->timestamp = u64(p + kTouchTimestamp);
    out->pointCount = static_cast<uint8_t>(count);
    // Entries past pointCount are not cleared; in a reused event they still hold points of earlier
    // records.
    for (int i = 0; i < count; ++i) {
        const unsigned char* point = p + kTouchRecordSize + kTouchPointSize * i;
        out->points[i] = {point[kPointId], point[kPointKind], point[kPointState], f32(point + kPointX),
                          f32(point + kPointY)};
    }
    return eErrorCodeSuccess;
}

// Needs len of at least 1 and a listener that is set, both ensured by the data callback. A mouse
// or touch record its reader refuses is dropped without telling the listener.
void HIDChannel::handleRecord(uint64_t timestamp, const char* data, int len)
{
    Listener* listener = mListener;
    switch (U(data)[0]) {
    case kHIDEventTypeMouse:
        if (ReadMouseRecord(data, len, &mMouseEvent, mImageBuffer.get()) == eErrorCodeSuccess)
            listener->onHIDChannelMouseEvent(this, &mMouseEvent);
        break;
    case kHIDEventTypeTouch:
        if (ReadTouchRecord(data, len, &mTouchEvent) == eErrorCodeSuccess)
            listener->onHIDChannelTouchEvent(this, &mTouchEvent);
        break;
    // kHIDEventTypeRemoteTouch has no case of its own, so such a record is delivered as raw bytes.
    default:
        listener->onHIDChannelDataReady(this, timestamp, data, len);
        break;
    }
}

void HIDChannel::onDataChannelDataReady(DataChannel*, unsigned char type, unsigned char flags, uint64_t timestamp,
                                        const char* data, int len)
{
    Listener* listener = mListener;
    if (listener == nullptr)
        return;
    // The byte total doubles as a first-packet mark, which keeps the log to one line once bytes
    // have arrived.
    if (mReceivedBytes == 0)
        Log()->log(Logger::kLevelInfo, "HIDChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                   static_cast<void*>(this), type, flags, static_cast<unsigned long long>(timestamp), len);
    mReceivedBytes += static_cast<uint64_t>(len);

    // The type is tested before mEnded, so a repeated end packet is reported again and an unknown
    // type gives eErrorCodeInvalid even after the end. An empty data packet gets no callback,
    // since handleRecord must read a first byte.
    if (type == kDataPacketTypeEnd) {
        mEnded = true;
        listener->onHIDChannelDataEnded(this);
    } else if (type != kDataPacketTypeData) {
        listener->onHIDChannelError(this, eErrorCodeInvalid);
    } else if (mEnded) {
        listener->onHIDChannelError(this, eErrorCodeFault);
    } else if (len > 0) {
        handleRecord(timestamp, data, len);
    }
}

void HIDChannel::onDataChannelHandshakeFailed(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "HIDChannel %p: HANDSHAKE FAILED. (%d)", static_cast<void*>(this), error);
    // A single load into a local makes the null test and the call use the same pointer.
    if (Listener* listener = mListener)
        listener->onHIDChannelHandshakeFailed(this, error);
}

void HIDChannel::onDataChannelHandshakeDone(DataChannel*)
{
    // Before the receiver thread starts: a record that arrives at once must find the channel open.
    mEnded = false;
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: HANDSHAKE DONE.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onHIDChannelHandshakeDone(this);
}

void HIDChannel::onDataChannelConnectionFailed(DataChannel*, int error)
{
    // open writes its own failure line only for missing buffers, so a failed connection is logged
    // here.
    Log()->log(Logger::kLevelError, "HIDChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onHIDChannelConnectionFailed(this, error);
}

void HIDChannel::onDataChannelConnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: OPENED. (%p)", static_cast<void*>(this),
               static_cast<void*>(mTcpClient));
    if (Listener* listener = mListener)
        listener->onHIDChannelConnected(this);
}

void HIDChannel::onDataChannelDisconnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "HIDChannel %p: CLOSED.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onHIDChannelDisconnected(this);
}

void HIDChannel::onDataChannelReadTimeout(DataChannel*)
{
    if (Listener* listener = mListener)
        listener->onHIDChannelReadTimeout(this);
}

void HIDChannel::onDataChannelError(DataChannel*, int error)
{
    // Base errors share this listener method with those the data callback raises itself; only the
    // code tells them apart.
    Log()->log(Logger::kLevelError, "HIDChannel %p: ERROR: %d.", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onHIDChannelError(this, error);
}

}  // namespace TSL

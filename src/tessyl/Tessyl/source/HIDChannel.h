// The HID data channel: mouse, touch and raw input records in both directions, with their byte layouts.
#pragma once

#include "DataChannel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace TSL {

// The first byte of an HID payload; any other value marks raw HID data.
enum _HIDEventType : unsigned char {
    kHIDEventTypeMouse = 1,
    kHIDEventTypeTouch = 2,        // the receiver's touches: the only touch kind read on receipt
    kHIDEventTypeRemoteTouch = 3,  // the touches this side sends
};

// Values carried unchanged; the system gives them no meaning of its own.
struct MouseEvent {
    static constexpr uint32_t kMaxImageKind = 5;
    static constexpr uint32_t kMaxImageLength = 261888;  // 0x3FF00

    uint64_t timestamp = 0;
    uint32_t code1 = 0;
    uint32_t code2 = 0;
    uint32_t code3 = 0;
    float value1 = 0;
    float value2 = 0;
    float value3 = 0;
    float value4 = 0;
    uint32_t imageKind = 0;  // 0 to kMaxImageKind
    uint16_t imageWord1 = 0;
    uint16_t imageWord2 = 0;
    float imageValue1 = 0;
    float imageValue2 = 0;
    uint32_t imageLength = 0;     // 0: no image
    const char* image = nullptr;  // imageLength bytes, not owned; null without image
};

struct TouchEvent {
    static constexpr int kMaxPoints = 32;
    static constexpr uint32_t kMaxKind = 4;
    static constexpr uint32_t kMaxState = 2;

    struct _Point {
        uint8_t id = 0;
        uint32_t kind = 0;   // 0 to kMaxKind
        uint32_t state = 0;  // 0 to kMaxState
        float x = 0;
        float y = 0;
    };

    uint64_t timestamp = 0;
    uint8_t pointCount = 0;  // the first pointCount points are valid, at most kMaxPoints
    _Point points[kMaxPoints];
};

// Channel type 4, opened by the client after log-in. Records travel as type 0 packets
// with flags 0x01, all fields little-endian:
//   mouse: 1, timestamp u64, code1-3 u32, value1-4 f32 (37 bytes), then, only with an
//          image, imageKind u8, imageWord1-2 u16, imageValue1-2 f32, imageLength u32 and
//          the image bytes (54 + imageLength bytes);
//   touch: 2 or 3, timestamp u64, pointCount u8, then per point id u8, kind u8, state u8,
//          x f32, y f32 (10 + 11 per point).
//
// Threads: open and close on the owner's thread (never the receiver thread). The three
// senders may run on any thread; the mouse and touch senders share the transmit buffer
// under mTxLock. The receive path runs on the channel's receiver thread and calls the
// listener there; the records it hands out are the channel's own, overwritten by the
// next packet.
class HIDChannel : public DataChannel, private DataChannel::Listener {
public:
    static constexpr int kMouseRecordSize = 37;
    static constexpr int kMouseImageRecordSize = 54;  // without the image bytes
    static constexpr int kTouchRecordSize = 10;       // without points
    static constexpr int kTouchPointSize = 11;
    static constexpr int kTxBufferStep = 1024;

    class Listener {
    public:
        virtual ~Listener() = default;
        // On the thread that calls open or close.
        virtual void onHIDChannelHandshakeFailed(HIDChannel* channel, int error) = 0;
        virtual void onHIDChannelHandshakeDone(HIDChannel* channel) = 0;
        virtual void onHIDChannelConnectionFailed(HIDChannel* channel, int error) = 0;
        virtual void onHIDChannelConnected(HIDChannel* channel) = 0;
        virtual void onHIDChannelDisconnected(HIDChannel* channel) = 0;
        // On the receiver thread; data, mouse and touch are valid during the call only.
        virtual void onHIDChannelDataReady(HIDChannel* channel, uint64_t timestamp, const char* data, int len) = 0;
        virtual void onHIDChannelMouseEvent(HIDChannel* channel, const MouseEvent* mouse) = 0;
        virtual void onHIDChannelTouchEvent(HIDChannel* channel, const TouchEvent* touch) = 0;
        virtual void onHIDChannelDataEnded(HIDChannel* channel) = 0;
        virtual void onHIDChannelReadTimeout(HIDChannel* channel) = 0;
        // -998 for a packet of an unknown type, -985 for data after the end.
        virtual void onHIDChannelError(HIDChannel* channel, int error) = 0;
    };

    HIDChannel();
    ~HIDChannel() override;

    // Connects and handshakes on this thread. -998 for a null listener or configuration,
    // a null or empty host or port 0; -994 while open; -993 without memory for the buffers.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config);
    void close() override;

    // 0 or the packet's failure; -998 for a null record, or an image length of 1 to
    // kMaxImageLength without image bytes; -997 while closed; -993 when the buffer cannot grow.
    virtual int send(const MouseEvent* mouse);
    // type is kHIDEventTypeTouch or kHIDEventTypeRemoteTouch (-998 otherwise, and for a
    // null record or more than kMaxPoints points).
    virtual int send(const TouchEvent* touch, _HIDEventType type);
    // Raw bytes as one packet: 0 or the packet's failure.
    virtual int send(uint64_t timestamp, const char* data, int len);
    // Makes the transmit buffer hold at least size bytes (a multiple of kTxBufferStep):
    // its size, or -993. Callers hold mTxLock.
    virtual int reallocateTxBuffer(int size);

    // The record layouts, shared by the channel and its tests. Each writer returns the
    // record's size, or -982 when capacity is too small (nothing written then).
    static int MouseRecordSize(const MouseEvent* mouse);
    static int WriteMouseRecord(const MouseEvent* mouse, char* out, int capacity);
    static int TouchRecordSize(const TouchEvent* touch);
    static int WriteTouchRecord(const TouchEvent* touch, _HIDEventType type, char* out, int capacity);
    // Readers of a received payload: 0 and the record filled, or -998 for a record to be
    // dropped (out is then unspecified). The mouse reader copies an image into
    // imageBuffer (MouseEvent::kMaxImageLength bytes) and points out->image at it.
    static int ReadMouseRecord(const char* data, int len, MouseEvent* out, char* imageBuffer);
    static int ReadTouchRecord(const char* data, int len, TouchEvent* out);

protected:
    // The TCP client of the next open; tests put a scripted one in its place.
    virtual std::unique_ptr<TCPClient> createConnection();

private:
    // Takes the client from createConnection and remembers it for the open line and the handshake reply.
    std::unique_ptr<TCPClient> createTCPClient() final;
    // The base's open and packet send stay for this class's own use: callers go through
    // the kind's open (with its listener) and its sends.
    using DataChannel::open;
    using DataChannel::send;

    void onDataChannelHandshakeFailed(DataChannel* channel, int error) override;
    void onDataChannelHandshakeDone(DataChannel* channel) override;
    void onDataChannelConnectionFailed(DataChannel* channel, int error) override;
    void onDataChannelConnected(DataChannel* channel) override;
    void onDataChannelDisconnected(DataChannel* channel) override;
    void onDataChannelDataReady(DataChannel* channel, unsigned char type, unsigned char flags, uint64_t timestamp,
                                const char* data, int len) override;
    void onDataChannelReadTimeout(DataChannel* channel) override;
    void onDataChannelError(DataChannel* channel, int error) override;

    void handleRecord(uint64_t timestamp, const char* data, int len);

    // The base's connection, between open and close: owner's thread only.
    TCPClient* mTcpClient = nullptr;
    // Set by open, cleared by close after the receiver thread has ended.
    std::atomic<Listener*> mListener{nullptr};

    std::mutex mTxLock;  // guards mTxBuffer and mTxBufferSize
    std::unique_ptr<char[]> mTxBuffer;
    int mTxBufferSize = 0;

    // Receiver thread only, between open and close.
    std::unique_ptr<char[]> mImageBuffer;
    MouseEvent mMouseEvent;
    TouchEvent mTouchEvent;
    uint64_t mReceivedBytes = 0;  // 0: nothing received since open

    std::atomic<bool> mEnded{true};
};

}  // namespace TSL

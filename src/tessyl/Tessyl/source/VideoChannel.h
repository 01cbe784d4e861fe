// The video data channel of a stream: configuration packets on change, frames, and the acknowledgement mode.
#pragma once

#include "DataChannel.h"
#include "EventCount.h"
#include "RPCCommon.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace TSL {

// Channel type 2. Packets, all payload integers little-endian:
//   0 frame: flags 0x01 key frame, 0x02 in acknowledgement mode (a serial block follows
//     the header); the payload is one encoded access unit.
//   1 configuration (every odd type on receipt): flags 0x01; codec, width, height and
//     extra as u32 (at least the first three on receipt).
//   2 acknowledgement: serial u32 and 12 zero bytes; the timestamp is the frame's.
//   255 end of data (received only).
//
// Acknowledgement mode is what the receiver's handshake reply asks for (flag 0x8000).
// Then every frame carries the current serial, and the sender waits after each frame
// until it is acknowledged, at most the acknowledgement time-out (5,000 ms): exactly one
// frame may be unacknowledged. A frame that was not acknowledged is followed by one
// with the same serial. On an input stream this side acknowledges every frame it
// receives.
//
// Threads:
// - open and close on the owner's thread (the stream's), never on the receiver thread.
// - send on one media thread at a time (the stream's video lock); in acknowledgement
//   mode it blocks there up to the time-out per frame.
// - The receive path, including the acknowledgements it sends, runs on the channel's
//   receiver thread and calls the listener there.
// - wakeSender, reset, isDataAck and the time-out setters may run on any thread.
// mSerial, mEnded and mSenderReleased are atomics shared between the sender and the
// receiver thread; every change that may end a sender's wait is followed by a
// notification of mAckEvents, so a waiting sender cannot miss it, and a sender whose
// acknowledgement is already there neither sleeps nor reads the clock.
class VideoChannel : public DataChannel, private DataChannel::Listener {
public:
    static constexpr int kDefaultAckTimeoutMs = 5000;
    static constexpr int kConfigSize = 16;        // codec, width, height, extra
    static constexpr int kMinConfigSize = 12;     // what a received configuration must hold
    static constexpr int kAckSize = 16;           // serial and 12 zero bytes
    static constexpr int kMinAckSize = 4;
    static constexpr int kSerialBlockSize = 16;   // ahead of a received frame in acknowledgement mode
    static constexpr uint16_t kAckModeFlag = 0x8000;  // in the receiver's handshake reply

    class Listener {
    public:
        virtual ~Listener() = default;
        // On the thread that calls open or close.
        virtual void onVideoChannelHandshakeFailed(VideoChannel* channel, int error) = 0;
        virtual void onVideoChannelHandshakeDone(VideoChannel* channel) = 0;
        virtual void onVideoChannelConnectionFailed(VideoChannel* channel, int error) = 0;
        virtual void onVideoChannelConnected(VideoChannel* channel) = 0;
        virtual void onVideoChannelDisconnected(VideoChannel* channel) = 0;
        // On the receiver thread; data is valid during the call only.
        virtual void onVideoChannelConfigChanged(VideoChannel* channel, _VideoCodec codec, int width, int height) = 0;
        virtual void onVideoChannelDataReady(VideoChannel* channel, uint64_t timestamp, bool keyFrame,
                                             const char* data, int len) = 0;
        virtual void onVideoChannelDataEnded(VideoChannel* channel) = 0;
        virtual void onVideoChannelReadTimeout(VideoChannel* channel) = 0;
        // -998 for a malformed or unknown packet, -985 for a frame after the end.
        virtual void onVideoChannelError(VideoChannel* channel, int error) = 0;
        // On the sending thread: the frame with this serial was not acknowledged in time.
        virtual void onVideoChannelDataAckTimeout(VideoChannel* channel, unsigned int serial) = 0;
        // On the receiver thread: the receiver acknowledged this serial.
        virtual void onVideoChannelDataAckReady(VideoChannel* channel, unsigned int serial) = 0;
    };

    // The acknowledgement time-out that new channels take (milliseconds, at least 1;
    // -998 otherwise). Tests shorten it.
    static int SetDefaultAckTimeout(int milliseconds);
    static int DefaultAckTimeout();

    VideoChannel();
    ~VideoChannel() override;

    // Connects and handshakes on this thread. -998 for a null listener or configuration,
    // a null or empty host or port 0; -994 while open.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config);
    // Wakes a waiting sender first, then closes the connection.
    void close() override;

    // Sends one frame, after a configuration packet when codec, size or extra changed
    // since the last one sent. 0, also when the acknowledgement did not come in time
    // (reported through onVideoChannelDataAckTimeout); or the failure of a packet, after
    // which the frame counts as not sent (a failed configuration is sent again next time).
    virtual int send(uint64_t timestamp, bool keyFrame, int width, int height, _VideoCodec codec, const char* data,
                     int len, int extra);
    virtual bool isDataAck();
    // The next frame carries serial 1.
    virtual void reset();

    // Marks the channel ended and wakes a sender waiting for an acknowledgement, which
    // returns 0 at once; later frames are still sent but not waited for (until the next
    // open). A received end packet does not do this: frames sent after it still wait. Takes no lock
    // that a sender holds, so an owner calls it before it takes its own lock around send
    // to close or replace the channel.
    virtual void wakeSender();

    // This channel's acknowledgement time-out (milliseconds, at least 1; -998 otherwise).
    int setAckTimeout(int milliseconds);
    int ackTimeout() const;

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

    void handleAck(const char* data, int len);
    void handleFrame(unsigned char flags, uint64_t timestamp, const char* data, int len);
    int sendConfigIfChanged(uint64_t timestamp, _VideoCodec codec, int width, int height, int extra);
    void waitForAck(unsigned int serial);

    static std::atomic<int> sDefaultAckTimeoutMs;

    // The base's connection, between open and close: owner's thread only.
    TCPClient* mTcpClient = nullptr;
    // Set by open, cleared by close after the receiver thread has ended.
    std::atomic<Listener*> mListener{nullptr};

    // The last configuration sent: cleared by open, then the sending thread's.
    uint32_t mLastCodec = 0;
    uint32_t mLastWidth = 0;
    uint32_t mLastHeight = 0;
    uint32_t mLastExtra = 0;

    EventCount mAckEvents;  // notified by each acknowledgement, reset and wakeSender
    std::atomic<uint32_t> mSerial{1};  // of the frame awaiting its acknowledgement; never 0
    // Closed or an end packet received: received frames are refused.
    std::atomic<bool> mEnded{true};
    // Closed or woken: sends do not wait for acknowledgements. Cleared by open.
    std::atomic<bool> mSenderReleased{true};
    std::atomic<bool> mAckMode{false};  // fixed when the handshake is done
    std::atomic<int> mAckTimeoutMs;

    uint64_t mReceivedBytes = 0;  // receiver thread only; 0: nothing received since open
};

}  // namespace TSL

// The media data channel: single images tagged with the receiver's ids of the stream they belong to.
#pragma once

#include "DataChannel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace TSL {

// The image record's format byte; the screen thumbnails are JPEG.
enum _ImageFormat : int {
    kImageFormatJPEG = 4,
};

// Channel type 6, opened by the client after log-in when the receiver offers it. One
// image is one type 0 packet (flags 0, timestamp 0) whose payload is the image record,
// little-endian: kind u8 (1; 0 or 1 accepted), client id u32, stream id u32, format u8,
// width u32, height u32, image length u32, then the image bytes.
//
// Threads: open and close on the owner's thread (never the receiver thread); send on any thread (mTxLock keeps the
// one transmit buffer to one image at a time). The receive path runs on the channel's
// receiver thread and calls the listener there.
class MediaChannel : public DataChannel, private DataChannel::Listener {
public:
    static constexpr int kRecordHeaderSize = 22;
    static constexpr int kTxBufferSize = 2097152;
    static constexpr unsigned char kRecordKind = 1;

    // One image record as it travels; image points into the payload it was read from.
    struct _ImageRecord {
        unsigned char kind = kRecordKind;
        uint32_t clientId = 0;
        uint32_t streamId = 0;
        _ImageFormat format = kImageFormatJPEG;
        uint32_t width = 0;
        uint32_t height = 0;
        const char* image = nullptr;
        uint32_t length = 0;
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        // On the thread that calls open or close.
        virtual void onMediaChannelHandshakeFailed(MediaChannel* channel, int error) = 0;
        virtual void onMediaChannelHandshakeDone(MediaChannel* channel) = 0;
        virtual void onMediaChannelConnectionFailed(MediaChannel* channel, int error) = 0;
        virtual void onMediaChannelConnected(MediaChannel* channel) = 0;
        virtual void onMediaChannelDisconnected(MediaChannel* channel) = 0;
        // On the receiver thread; data is valid during the call only.
        virtual void onMediaChannelDataReady(MediaChannel* channel, unsigned int clientId, unsigned int streamId,
                                             _ImageFormat format, int width, int height, const char* data,
                                             int len) = 0;
        virtual void onMediaChannelDataEnded(MediaChannel* channel) = 0;
        virtual void onMediaChannelReadTimeout(MediaChannel* channel) = 0;
        // -998 for a packet of an unknown type, -985 for an image after the end.
        virtual void onMediaChannelError(MediaChannel* channel, int error) = 0;
    };

    MediaChannel();
    ~MediaChannel() override;

    // Connects and handshakes on this thread. -998 for a null listener or configuration,
    // a null or empty host or port 0; -994 while open; -993 without memory for the buffer.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config);
    void close() override;

    // Sends one image: 0 or the packet's failure; -998 for null data, -982 for an image
    // that does not fit one packet (maxImageLength), refused before anything is copied;
    // -997 while closed.
    virtual int send(unsigned int clientId, unsigned int streamId, _ImageFormat format, unsigned int width,
                     unsigned int height, const char* data, unsigned int len);
    // The largest image send takes on this channel: 0 while closed.
    unsigned int maxImageLength() const;

    // The record layout, shared by the channel and its tests. The writer returns the
    // record's size, or -982 when capacity is too small (nothing written then); the
    // reader 0 with out filled, or -998 for a record to be dropped.
    static int WriteImageRecord(const _ImageRecord* record, char* out, int capacity);
    static int ReadImageRecord(const char* data, int len, _ImageRecord* out);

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

    // The base's connection, between open and close: owner's thread only.
    TCPClient* mTcpClient = nullptr;
    // Set by open, cleared by close after the receiver thread has ended.
    std::atomic<Listener*> mListener{nullptr};

    std::mutex mTxLock;  // guards mTxBuffer and mTxBufferSize
    std::unique_ptr<char[]> mTxBuffer;
    unsigned int mTxBufferSize = 0;
    // The largest record one packet carries in this channel's buffers; changes under mTxLock.
    std::atomic<unsigned int> mMaxRecordSize{0};

    bool mFirstPacketSeen = false;  // receiver thread only
    std::atomic<bool> mEnded{true};
};

}  // namespace TSL

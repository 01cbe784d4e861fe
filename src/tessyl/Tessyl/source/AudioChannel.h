// The audio data channel of a stream: each block of sound samples as one packet, in both directions.
#pragma once

#include "DataChannel.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace TSL {

// Channel type 3. A block is one type 0 packet with flags 0x01; the channel does not
// look inside it (its format is the stream's).
//
// Threads: open and close on the owner's thread (never the receiver thread); send on the thread that delivers
// sound (the stream serialises it); the receive path runs on the channel's receiver
// thread and calls the listener there. There is no acknowledgement and no waiting.
class AudioChannel : public DataChannel, private DataChannel::Listener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // On the thread that calls open or close.
        virtual void onAudioChannelHandshakeFailed(AudioChannel* channel, int error) = 0;
        virtual void onAudioChannelHandshakeDone(AudioChannel* channel) = 0;
        virtual void onAudioChannelConnectionFailed(AudioChannel* channel, int error) = 0;
        virtual void onAudioChannelConnected(AudioChannel* channel) = 0;
        virtual void onAudioChannelDisconnected(AudioChannel* channel) = 0;
        // On the receiver thread; data is valid during the call only.
        virtual void onAudioChannelDataReady(AudioChannel* channel, uint64_t timestamp, const char* data, int len) = 0;
        virtual void onAudioChannelDataEnded(AudioChannel* channel) = 0;
        virtual void onAudioChannelReadTimeout(AudioChannel* channel) = 0;
        // -998 for a packet of an unknown type, -985 for a block after the end.
        virtual void onAudioChannelError(AudioChannel* channel, int error) = 0;
    };

    AudioChannel();
    ~AudioChannel() override;

    // Connects and handshakes on this thread. -998 for a null listener or configuration,
    // a null or empty host or port 0; -994 while open.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config);
    void close() override;

    // One block as one packet: 0 or the packet's failure.
    virtual int send(uint64_t timestamp, const char* data, int len);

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
    uint64_t mReceivedBytes = 0;  // receiver thread only; 0: nothing received since open
    std::atomic<bool> mEnded{true};
};

}  // namespace TSL

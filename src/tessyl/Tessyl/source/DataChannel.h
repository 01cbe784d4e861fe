// One data connection with a receiver: its own handshaken TCP connection, packet framing, cipher pair and keep-alive packets.
#pragma once

#include "Channel.h"
#include "DataPacketHandler.h"
#include "TCPClient.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace TSL {

class DataEncryptor;
class DataDecryptor;

// The set-up of a data channel; the channel keeps a copy while open and wipes its key at close.
struct ChannelConfig {
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 8;

    uint32_t cipher;                         // 1 ChaCha20, 2 Salsa20, any other value plain
    unsigned char key[kKeySize];             // the session key
    unsigned char encryptNonce[kNonceSize];  // initial nonce of this side's encryptor
    unsigned char decryptNonce[kNonceSize];  // initial nonce of this side's decryptor
    // Bytes of each packet buffer and of the TCP receive buffer; at least 17.
    uint32_t bufferSize;
};

// Base of the video, audio, HID and media channels.
//
// Threads:
// - open and close run on the owner's thread; close joins the receiver thread, so it
//   must never run on it (it refuses there). The connection events (handshake failed or
//   done, connection failed, connected, disconnected) arrive on that owner's thread.
// - The receiver thread parses what arrives and calls onDataChannelDataReady,
//   onDataChannelReadTimeout and onDataChannelError; these must not block on a lock
//   that a closing thread may hold.
// - send and sendKeepAlive may run on any thread.
//
// Locks: one per packet, the packet handler's (for the whole packet, its TCP sends
// included). close releases the handler, which waits for a packet under way and cuts
// every later send off from the TCP client, before it closes and deletes the client.
// No listener is ever called while the lock is held.
//
// A packet that fails to go out whole leaves the receiver's decryptor out of step, so the
// connection is then over: the handler refuses every later packet, the TCP client is shut
// down, and the receiver thread reports the end through onDataChannelError. The owner
// closes the channel and opens a new one.
class DataChannel : public Channel,
                    public DataPacketHandler::Delegate,
                    public DataPacketHandler::Listener,
                    public TCPClient::Listener {
public:
    static constexpr int kSendTimeoutMs = 8000;  // per TCP send
    static constexpr int kKeepAlivePayloadSize = 16;

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onDataChannelHandshakeFailed(DataChannel* channel, int error) = 0;
        virtual void onDataChannelHandshakeDone(DataChannel* channel) = 0;
        virtual void onDataChannelConnectionFailed(DataChannel* channel, int error) = 0;
        virtual void onDataChannelConnected(DataChannel* channel) = 0;
        virtual void onDataChannelDisconnected(DataChannel* channel) = 0;
        // One received packet: the serial block, when present, ahead of the payload. The
        // bytes are valid only during the call.
        virtual void onDataChannelDataReady(DataChannel* channel, unsigned char type, unsigned char flags,
                                            uint64_t timestamp, const char* data, int len) = 0;
        // No incoming bytes for the TCP client's read idle time (10,000 ms), and again
        // after each further one.
        virtual void onDataChannelReadTimeout(DataChannel* channel) = 0;
        // Receiving has stopped for good; the channel stays open until closed.
        virtual void onDataChannelError(DataChannel* channel, int error) = 0;
    };

    explicit DataChannel(_ChannelType type);
    ~DataChannel() override;

    // The owner's time-outs for the TCP clients that later opens create (tests shorten
    // the 10,000 ms read idle time). -998 for a value below 1.
    int setTimeouts(const TCPClient::_Timeouts& timeouts);
    // How long one TCP send may take (kSendTimeoutMs unless set). -998 below 1.
    int setSendTimeoutMs(int timeoutMs);

    using Channel::open;
    void close() override;

    // Connects to host:port, runs the handshake with this type's tag and the two
    // identifier words, and starts receiving. 0; -998 for a bad argument (no event),
    // -994 while open (no event); otherwise the failure, after onDataChannelHandshakeFailed
    // when connect or handshake failed, onDataChannelConnectionFailed, and
    // onDataChannelDisconnected once a TCP client existed.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ChannelConfig* config);
    // A keep-alive packet (type 4, flags 0, timestamp 0) carrying sync and ack.
    virtual int sendKeepAlive(uint64_t sync, uint64_t ack);
    // One packet: 0 or a negative code; -997 while not open, -988 once the connection broke.
    virtual int send(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len,
                     unsigned int serial);
    // Creates the cipher pair of config's kind, keyed with its key and the two nonces. 0.
    virtual int initCryptor(const ChannelConfig* config);
    virtual void releaseCryptor();
    // Hands one received packet to the listener.
    virtual void processData(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len);

    // DataPacketHandler::Delegate: under the handler's lock, from the sending thread.
    int send(DataPacketHandler* handler, const char* data, int len) override;
    // DataPacketHandler::Listener and TCPClient::Listener: on the receiver thread.
    void onDataPacketHandlerProcessData(DataPacketHandler* handler, DataPacketHeader* header, const char* data,
                                        int len) override;
    void onDataPacketHandlerError(DataPacketHandler* handler, int error) override;
    void onTCPClientDataReady(TCPClient* client, const char* data, int size, int* used) override;
    void onTCPClientReadTimeout(TCPClient* client) override;
    void onTCPClientError(TCPClient* client, int error) override;

    // The payload of the last keep-alive packet sent.
    uint64_t keepAliveSync() const { return mKeepAliveSync.load(std::memory_order_relaxed); }
    uint64_t keepAliveAck() const { return mKeepAliveAck.load(std::memory_order_relaxed); }

protected:
    // The connection's TCP client; tests put a scripted one in its place.
    virtual std::unique_ptr<TCPClient> createTCPClient();

private:
    int failOpen(int error);

    Listener* mListener = nullptr;  // set by open, cleared by close (owner's thread)
    ChannelConfig mConfig{};
    TCPClient::_Timeouts mTimeouts;
    std::atomic<int> mSendTimeoutMs{kSendTimeoutMs};
    // Replaced only by open (before mConnected rises) and close (after the handler's
    // release), on the owner's thread; senders reach it under the handler's lock.
    std::unique_ptr<TCPClient> mTcpClient;
    unsigned int mCipher = 0;
    std::unique_ptr<DataEncryptor> mEncryptor;
    std::unique_ptr<DataDecryptor> mDecryptor;
    DataPacketHandler mHandler;
    // From the end of a successful open to the start of close: sends are let through.
    std::atomic<bool> mConnected{false};
    std::atomic<uint64_t> mKeepAliveSync{0};
    std::atomic<uint64_t> mKeepAliveAck{0};
};

}  // namespace TSL

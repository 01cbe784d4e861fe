// The far end of one data channel without a socket: a scripted TCP client, and the receiver's packet ciphers on both directions.
#pragma once

#include "DataChannel.h"
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"
#include "TCPClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace TSL::test {

// One packet as the channel sent it, or as the test has the receiver send it. serial is
// the serial block's value when the packet carried one (hasSerial).
struct DataPacket {
    unsigned char type = 0;
    unsigned char flags = 0;
    uint64_t timestamp = 0;
    bool hasSerial = false;
    unsigned int serial = 0;
    std::vector<unsigned char> payload;
    bool operator==(const DataPacket&) const = default;
};

// A channel kind's test subclass hands createClient() out from its TCP client hook. The
// connection must outlive the channel's open (the client only points at it).
//
// What the channel sends is deciphered with the receiver's decryptor (keyed with the
// channel's encrypt nonce) and kept as packets; what the test delivers is enciphered
// with the receiver's encryptor (the channel's decrypt nonce) and handed to the
// channel's receive path on the calling thread, which stands in for the receiver
// thread. The channel may send from any thread meanwhile (mLock guards the sent side).
class ScriptedDataConnection final : private DataPacketHandler::Delegate, private DataPacketHandler::Listener {
public:
    static constexpr std::chrono::seconds kWaitLimit{20};

    explicit ScriptedDataConnection(const ChannelConfig& config);
    ~ScriptedDataConnection() override;

    ScriptedDataConnection(const ScriptedDataConnection&) = delete;
    ScriptedDataConnection& operator=(const ScriptedDataConnection&) = delete;

    std::unique_ptr<TCPClient> createClient();

    // Scripted answers of the client, before open.
    int openResult = 0;
    int startResult = 0;
    uint16_t resultFlags = 0;  // the handshake reply's flags
    // Every send from now on answers this (0: take every byte).
    void failSendsWith(int code);

    // Frames one packet as the receiver would and hands its bytes to the channel; returns
    // what the channel consumed.
    int deliver(unsigned char type, unsigned char flags, uint64_t timestamp, const std::vector<unsigned char>& payload,
                unsigned int serial = 0);
    // As the TCP client's read time-out and receive failure would.
    void deliverReadTimeout();
    void deliverError(int code);

    std::vector<DataPacket> sent();
    // Waits until count packets have been sent; false when they were not within kWaitLimit.
    bool waitForSent(size_t count);

    // What the channel did with its client.
    int clientsCreated() const { return mCreated; }
    unsigned int tag = 0, id1 = 0, id2 = 0;
    int bufferSize = 0;
    bool started = false;
    bool stopped = false;

private:
    class Client;

    int send(DataPacketHandler* handler, const char* data, int len) override;
    void onDataPacketHandlerProcessData(DataPacketHandler* handler, DataPacketHeader* header, const char* data,
                                        int len) override;
    void onDataPacketHandlerError(DataPacketHandler* handler, int error) override;

    int clientSend(const char* data, int len);

    TCPClient* mClient = nullptr;             // the channel's, while it exists
    TCPClient::Listener* mListener = nullptr;  // the channel, once started
    int mCreated = 0;

    // The receiver's ciphers and framing: mOut for what the test delivers (test thread),
    // mIn for what the channel sends (under mLock).
    std::unique_ptr<DataEncryptor> mEncryptor;
    std::unique_ptr<DataDecryptor> mDecryptor;
    DataPacketHandler mOut;
    DataPacketHandler mIn;
    std::vector<unsigned char> mWire;  // the bytes of the packet mOut framed

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<unsigned char> mPending;  // sent bytes not yet parsed
    std::vector<DataPacket> mSent;
    int mSendResult = 0;
};

// A channel kind (VideoChannel, AudioChannel, HIDChannel, MediaChannel) whose next open
// connects to the scripted connection instead of a socket.
template <class Kind>
class ScriptedChannel final : public Kind {
public:
    explicit ScriptedChannel(ScriptedDataConnection* connection) : mConnection(connection) {}
    // The connection of the next open (a reopened channel starts its ciphers again).
    void use(ScriptedDataConnection* connection) { mConnection = connection; }

protected:
    std::unique_ptr<TCPClient> createConnection() override { return mConnection->createClient(); }

private:
    ScriptedDataConnection* mConnection;
};

// ChaCha20 with a throwaway key and distinct nonces, so that a cipher step out of place
// on either side garbles the next packet.
ChannelConfig ScriptedChannelConfig(uint32_t bufferSize = 1 << 16);

// Little-endian u32 values, back to back.
std::vector<unsigned char> LE32(std::initializer_list<uint32_t> values);

}  // namespace TSL::test

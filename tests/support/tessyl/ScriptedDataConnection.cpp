// The far end of one data channel without a socket: scripted TCP client, receiver-side framing and ciphers.
#include "ScriptedDataConnection.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

namespace TSL::test {

namespace {

// Plays the receiver's side of one data channel in memory, so a channel can be opened, fed and
// observed without a network. The channel gets a Client from createClient, and that client
// forwards open, start, stop and send to the connection that made it. Bytes the channel sends pass
// through clientSend into mIn, which deciphers them and records whole packets under mLock. In the
// other direction deliver frames and enciphers a packet through mOut, then calls the listener that
// start stored. Deliveries therefore work only between a successful start and the client's stop or
// destruction.
constexpr int kPeerBufferSize = 4 << 20;

}  // namespace

// Answers as scripted and passes what the channel sends to the connection.
class ScriptedDataConnection::Client final : public TCPClient {
public:
    explicit Client(ScriptedDataConnection* c) : mC(c) {}
    // Clears the back pointer only if it still names this client, because a later createClient may
    // already have pointed it at a newer one.
    ~Client() override
    {
        if (mC->mClient == this)
            mC->mClient = nullptr;
    }

    // Host and port are ignored. The tag and ids are stored even when openResult is a failure, so
    // a test can still check what was asked for.
    int open(const char*, unsigned short, unsigned int tag, unsigned int id1, unsigned int id2, bool, const char*,
             int) override
    {
        mC->tag = tag;
        mC->id1 = id1;
        mC->id2 = id2;
        return mC->openResult;
    }
    int start(Listener* listener, int size, char*) override
    {
        mC->bufferSize = size;
        // A scripted start failure leaves the listener unset, so nothing can be delivered to a
        // channel that never started.
        if (mC->startResult == 0) {
            mC->mListener = listener;
            mC->started = true;
        }
        return mC->startResult;
    }
    void preStop() override {}
    void stop() override
    {
        mC->stopped = true;
        // From here deliver fails the test, while the time-out and error calls do nothing.
        mC->mListener = nullptr;
    }
    void close() override {}
    void shutdown() override {}
    int send(const char* data, int len, int) override { return mC->clientSend(data, len); }
    uint16_t getResultPacketFlags() override { return mC->resultFlags; }

private:
    ScriptedDataConnection* const mC;
};

ScriptedDataConnection::ScriptedDataConnection(const ChannelConfig& config)
    : mEncryptor(CreateDataEncryptor(config.cipher)), mDecryptor(CreateDataDecryptor(config.cipher))
{
    // The receiver enciphers under the channel's decrypt nonce and deciphers under its encrypt nonce.
    EXPECT_EQ(mEncryptor->init(config.key, config.decryptNonce), 0);
    EXPECT_EQ(mDecryptor->init(config.key, config.encryptNonce), 0);
    static DataEncryptor unusedEncryptor;
    static DataDecryptor unusedDecryptor;
    // Each handler works in one direction only, so its other cipher slot gets a static placeholder
    // that outlives every connection. What mOut writes arrives in send, and what mIn parses
    // arrives in onDataPacketHandlerProcessData. The buffer is 4 << 20 = 4194304 bytes.
    EXPECT_EQ(mOut.init(this, this, mEncryptor.get(), &unusedDecryptor, kPeerBufferSize), 0);
    EXPECT_EQ(mIn.init(this, this, &unusedEncryptor, mDecryptor.get(), kPeerBufferSize), 0);
}

ScriptedDataConnection::~ScriptedDataConnection()
{
    mOut.release();
    mIn.release();
}

std::unique_ptr<TCPClient> ScriptedDataConnection::createClient()
{
    ++mCreated;
    auto client = std::make_unique<Client>(this);
    // The caller owns the client; this raw pointer is only for passing to listener calls, and
    // Client's destructor resets it.
    mClient = client.get();
    return client;
}

void ScriptedDataConnection::failSendsWith(int code)
{
    std::lock_guard<std::mutex> lock(mLock);
    mSendResult = code;
}

int ScriptedDataConnection::clientSend(const char* data, int len)
{
    // Held across the parse, which records packets through a callback on this same thread. That
    // callback must not lock mLock again, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mLock);
    // A refused send drops its bytes: nothing is parsed, recorded or notified.
    if (mSendResult != 0)
        return mSendResult;
    // A send need not end on a packet edge, so bytes the parser leaves unused wait here for the
    // next send.
    mPending.insert(mPending.end(), data, data + len);
    const int used = mIn.parse(reinterpret_cast<const char*>(mPending.data()), static_cast<int>(mPending.size()));
    EXPECT_GE(used, 0) << "the channel sent bytes the receiver cannot parse";
    if (used > 0)
        mPending.erase(mPending.begin(), mPending.begin() + used);
    mChanged.notify_all();
    return len;
}

void ScriptedDataConnection::onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header,
                                                            const char* data, int len)
{
    // Called by mIn's parse under mLock.
    DataPacket packet{header->type, header->flags, header->timestamp, false, 0, {}};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The serial block leads the payload, so it is taken off and payload holds only the content a
    // test compares.
    if (header->type == kDataPacketTypeData && (header->flags & kDataPacketFlagSerial) != 0) {
        packet.hasSerial = true;
        packet.serial = u32(bytes);
        bytes += DataPacketHandler::kSerialBlockSize;
        len -= DataPacketHandler::kSerialBlockSize;
    }
    packet.payload.assign(bytes, bytes + len);
    mSent.push_back(std::move(packet));
}

void ScriptedDataConnection::onDataPacketHandlerError(DataPacketHandler*, int) {}

int ScriptedDataConnection::send(DataPacketHandler*, const char* data, int len)
{
    // Appends, so a packet written in several pieces still ends up whole; deliver empties mWire
    // before each packet.
    mWire.insert(mWire.end(), data, data + len);
    return len;
}

int ScriptedDataConnection::deliver(unsigned char type, unsigned char flags, uint64_t timestamp,
                                    const std::vector<unsigned char>& payload, unsigned int serial)
{
    mWire.clear();
    if (payload.empty()) {
        // The framing refuses to write an empty payload, so its header is built here: one
        // cipher call, as the channel's parser expects for a packet without payload.
        unsigned char header[DataPacketHandler::kHeaderSize] = {type, flags};
        // Puts the timestamp in bytes 2 to 9, lowest byte first: 0x0102 gives 02 01 and six zeros.
        // Bytes 10 to 13 stay zero from the initialiser.
        for (int i = 0; i < 8; ++i)
            header[2 + i] = static_cast<unsigned char>(timestamp >> (8 * i));
        // Computed once type, flags and timestamp are in place; the low 16 bits are stored low
        // byte first, so 0xABCD becomes CD AB.
        const unsigned int checksum = CalculateChecksum(header, DataPacketHandler::kChecksummedSize, 0) & 0xFFFF;
        header[14] = static_cast<unsigned char>(checksum);
        header[15] = static_cast<unsigned char>(checksum >> 8);
        mWire.resize(sizeof(header));
        // Uses the same encryptor as mOut, so the key stream stays in step when packets with and
        // without payload are mixed.
        mEncryptor->encrypt(header, sizeof(header), mWire.data());
    } else {
        EXPECT_EQ(mOut.write(type, flags, timestamp, reinterpret_cast<const char*>(payload.data()),
                             static_cast<int>(payload.size()), serial),
                  0);
    }
    if (mListener == nullptr || mClient == nullptr) {
        ADD_FAILURE() << "no started channel to deliver to";
        return -1;
    }
    int used = 0;
    mListener->onTCPClientDataReady(mClient, reinterpret_cast<const char*>(mWire.data()),
                                    static_cast<int>(mWire.size()), &used);
    return used;
}

void ScriptedDataConnection::deliverReadTimeout()
{
    if (mListener != nullptr)
        mListener->onTCPClientReadTimeout(mClient);
}

void ScriptedDataConnection::deliverError(int code)
{
    if (mListener != nullptr)
        mListener->onTCPClientError(mClient, code);
}

std::vector<DataPacket> ScriptedDataConnection::sent()
{
    // Returns a copy taken under the lock, since the channel may be sending from another thread.
    // Packets accumulate from construction on.
    std::lock_guard<std::mutex> lock(mLock);
    return mSent;
}

bool ScriptedDataConnection::waitForSent(size_t count)
{
    std::unique_lock<std::mutex> lock(mLock);
    // count is the total since construction, not the number of new packets, so a total already
    // reached returns true at once.
    return mChanged.wait_for(lock, kWaitLimit, [&] { return mSent.size() >= count; });
}

ChannelConfig ScriptedChannelConfig(uint32_t bufferSize)
{
    ChannelConfig c{};
    c.cipher = 1;
    for (int i = 0; i < ChannelConfig::kKeySize; ++i)
        c.key[i] = static_cast<unsigned char>(0xA0 + i);
    for (int i = 0; i < ChannelConfig::kNonceSize; ++i) {
        // Encrypt bytes run 01, 02, 03 and decrypt bytes 80, 81, 82, so the two nonces differ at
        // every position.
        c.encryptNonce[i] = static_cast<unsigned char>(i + 1);
        c.decryptNonce[i] = static_cast<unsigned char>(0x80 + i);
    }
    c.bufferSize = bufferSize;
    return c;
}

// LE32({1, 256}) gives 01 00 00 00 00 01 00 00.
std::vector<unsigned char> LE32(std::initializer_list<uint32_t> values)
{
    std::vector<unsigned char> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

}  // namespace TSL::test

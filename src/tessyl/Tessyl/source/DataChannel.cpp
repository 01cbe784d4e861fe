// The data channel: open with handshake, packet sending under the handler's lock, receiving on the TCP client's thread, close.
#include "DataChannel.h"

#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <cryptopp/misc.h>

#include <algorithm>
#include <cstdint>

namespace TSL {

namespace {

Logger* Log()
{
    return Logger::SharedInstance();
}

// The channel whose receiver callback this thread is running, so that close can refuse
// to join its own thread.
thread_local const DataChannel* tReceivingChannel = nullptr;

class ReceiverScope final {
public:
    explicit ReceiverScope(const DataChannel* channel) : mPrevious(tReceivingChannel) { tReceivingChannel = channel; }
    ~ReceiverScope() { tReceivingChannel = mPrevious; }
    ReceiverScope(const ReceiverScope&) = delete;
    ReceiverScope& operator=(const ReceiverScope&) = delete;

private:
    const DataChannel* const mPrevious;
};

// Receive failures with a name of their own in the error line.
struct ErrorName {
    int code;
    const char* name;
};
constexpr ErrorName kErrorNames[] = {
    {eErrorCodeEof, "EOF"},
    {eErrorCodeIO, "IO"},
    {eErrorCodeTimeout, "TIMEOUT"},
};

bool AcceptedType(_ChannelType type)
{
    switch (type) {
    case kChannelTypeCommand:
    case kChannelTypeData:
    case kChannelTypeVideo:
    case kChannelTypeAudio:
    case kChannelTypeHid:
    case kChannelTypeMedia:
        return true;
    }
    return false;
}

// The keep-alive types (bit 2 set) stay in the channel; the end of data goes on.
bool IsKeepAlive(unsigned char type)
{
    return (type & kDataPacketKeepAliveTypeBit) != 0 && type != kDataPacketTypeEnd;
}

}  // namespace

DataChannel::DataChannel(_ChannelType type) : Channel(type), mTimeouts(TCPClient::DefaultTimeouts()) {}

DataChannel::~DataChannel()
{
    close();
    Log()->log(Logger::kLevelInfo, "DataChannel %p: RELEASED.", static_cast<void*>(this));
}

int DataChannel::setTimeouts(const TCPClient::_Timeouts& timeouts)
{
    if (timeouts.connectMs < 1 || timeouts.handshakeMs < 1 || timeouts.tlsHandshakeMs < 1 || timeouts.readIdleMs < 1)
        return eErrorCodeInvalid;
    mTimeouts = timeouts;
    return eErrorCodeSuccess;
}

int DataChannel::setSendTimeoutMs(int timeoutMs)
{
    if (timeoutMs < 1)
        return eErrorCodeInvalid;
    mSendTimeoutMs = timeoutMs;
    return eErrorCodeSuccess;
}

std::unique_ptr<TCPClient> DataChannel::createTCPClient()
{
    return std::make_unique<TCPClient>();
}

int DataChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                      const ChannelConfig* config)
{
    void* self = this;
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr) {
        Log()->log(Logger::kLevelError, "DataChannel %p: OPEN: invalid argument. (%s)", self,
                   GetErrorString(eErrorCodeInvalid));
        return eErrorCodeInvalid;
    }
    if (mListener != nullptr) {
        Log()->log(Logger::kLevelError, "DataChannel %p: OPEN: already open. (%s)", self,
                   GetErrorString(eErrorCodeBusy));
        return eErrorCodeBusy;
    }
    mListener = listener;
    mConfig = *config;
    mKeepAliveSync = 0;
    mKeepAliveAck = 0;

    initCryptor(&mConfig);
    const int bufferSize = static_cast<int>(std::min<uint32_t>(mConfig.bufferSize, INT32_MAX));
    int rc = mHandler.init(this, this, mEncryptor.get(), mDecryptor.get(), bufferSize);
    if (rc != eErrorCodeSuccess)
        return failOpen(rc);
    if (!AcceptedType(type())) {
        Log()->log(Logger::kLevelError, "DataChannel %p: OPEN: channel type %d not supported. (%s)", self,
                   static_cast<int>(type()), GetErrorString(eErrorCodeNotSupported));
        return failOpen(eErrorCodeNotSupported);
    }

    // No send reaches the client before mConnected is set below.
    mTcpClient = createTCPClient();
    mTcpClient->setTimeouts(mTimeouts);
    // No TLS and no extension data on a data connection.
    rc = mTcpClient->open(host, port, ChannelTag(type()), id1, id2, false, nullptr, -1);
    if (rc != eErrorCodeSuccess) {
        mListener->onDataChannelHandshakeFailed(this, rc);
        return failOpen(rc);
    }
    mListener->onDataChannelHandshakeDone(this);
    // Sends are allowed before the receiver thread starts: a packet that arrives at
    // once may need an answer (a frame's acknowledgement) from that very thread.
    mConnected = true;
    rc = mTcpClient->start(this, bufferSize, nullptr);
    if (rc != eErrorCodeSuccess)
        return failOpen(rc);
    Log()->log(Logger::kLevelInfo, "DataChannel %p: OPENED. (%p)", self, static_cast<void*>(mTcpClient.get()));
    mListener->onDataChannelConnected(this);
    return eErrorCodeSuccess;
}

int DataChannel::failOpen(int error)
{
    Log()->log(Logger::kLevelError, "DataChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), error);
    mListener->onDataChannelConnectionFailed(this, error);
    close();
    return error;
}

void DataChannel::close()
{
    void* self = this;
    if (tReceivingChannel == this) {
        Log()->log(Logger::kLevelError, "DataChannel %p: CLOSE ON THE RECEIVER THREAD REFUSED.", self);
        return;
    }
    mConnected = false;
    // The receiver thread may itself be sending (a video acknowledgement): it is joined
    // first. Releasing the handler then waits, under the handler's lock, for a packet
    // another thread is sending, and leaves no path from a send to the TCP client, which
    // can then be closed without a lock of its own.
    if (mTcpClient)
        mTcpClient->stop();
    mHandler.release();
    if (mTcpClient) {
        mTcpClient->close();
        mTcpClient.reset();
        if (mListener != nullptr)
            mListener->onDataChannelDisconnected(this);
    }
    releaseCryptor();
    CryptoPP::SecureWipeBuffer(mConfig.key, sizeof(mConfig.key));
    Log()->log(Logger::kLevelInfo, "DataChannel %p: CLOSED.", self);
    mListener = nullptr;
}

int DataChannel::initCryptor(const ChannelConfig* config)
{
    mCipher = config->cipher;
    mEncryptor = CreateDataEncryptor(mCipher);
    mDecryptor = CreateDataDecryptor(mCipher);
    mEncryptor->init(config->key, config->encryptNonce);
    mDecryptor->init(config->key, config->decryptNonce);
    return eErrorCodeSuccess;
}

void DataChannel::releaseCryptor()
{
    if (mEncryptor)
        mEncryptor->release();
    if (mDecryptor)
        mDecryptor->release();
    mEncryptor.reset();
    mDecryptor.reset();
    mCipher = 0;
}

int DataChannel::sendKeepAlive(uint64_t sync, uint64_t ack)
{
    mKeepAliveSync.store(sync, std::memory_order_relaxed);
    mKeepAliveAck.store(ack, std::memory_order_relaxed);
    unsigned char payload[kKeepAlivePayloadSize];
    for (int i = 0; i < 8; ++i) {
        payload[i] = static_cast<unsigned char>(sync >> (8 * i));
        payload[8 + i] = static_cast<unsigned char>(ack >> (8 * i));
    }
    return send(kDataPacketTypeKeepAlive, 0, 0, reinterpret_cast<const char*>(payload), kKeepAlivePayloadSize, 0);
}

int DataChannel::send(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len,
                      unsigned int serial)
{
    // Checked before the handler: a packet refused here takes no cipher step.
    if (!mConnected)
        return eErrorCodeNotInitialized;
    return mHandler.write(type, flags, timestamp, data, len, serial);
}

int DataChannel::send(DataPacketHandler*, const char* data, int len)
{
    // Under the handler's lock, which close takes before it closes the client.
    if (!mTcpClient)
        return eErrorCodeIO;
    const int sent = mTcpClient->send(data, len, mSendTimeoutMs.load(std::memory_order_relaxed));
    if (sent == len)
        return sent;
    // Enciphered bytes that did not go out whole: the peer cannot follow any more. The
    // receiver thread reports the end; nothing is called back from here.
    mTcpClient->shutdown();
    return sent < 0 ? sent : eErrorCodeTimeout;
}

void DataChannel::onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header, const char* data,
                                                 int len)
{
    if (IsKeepAlive(header->type))
        return;
    processData(header->type, header->flags, header->timestamp, data, len);
}

void DataChannel::processData(unsigned char type, unsigned char flags, uint64_t timestamp, const char* data, int len)
{
    mListener->onDataChannelDataReady(this, type, flags, timestamp, data, len);
}

void DataChannel::onDataPacketHandlerError(DataPacketHandler*, int error)
{
    Log()->callback("DataPacketHandler::Listener::onDataPacketHandlerError() %p %d", static_cast<void*>(this), error);
    if (mTcpClient)
        mTcpClient->preStop();
    if (mListener != nullptr)
        mListener->onDataChannelError(this, error);
}

void DataChannel::onTCPClientDataReady(TCPClient*, const char* data, int size, int* used)
{
    ReceiverScope scope(this);
    *used = mHandler.parse(data, size);
}

void DataChannel::onTCPClientReadTimeout(TCPClient*)
{
    ReceiverScope scope(this);
    mListener->onDataChannelReadTimeout(this);
}

void DataChannel::onTCPClientError(TCPClient* client, int error)
{
    ReceiverScope scope(this);
    const char* name = nullptr;
    for (const ErrorName& e : kErrorNames) {
        if (e.code == error)
            name = e.name;
    }
    if (name != nullptr)
        Log()->log(Logger::kLevelError, "DataChannel %p: ERROR: %s.", static_cast<void*>(this), name);
    else
        Log()->log(Logger::kLevelError, "DataChannel %p: ERROR: %d.", static_cast<void*>(this), error);
    client->preStop();
    mListener->onDataChannelError(this, error);
}

}  // namespace TSL

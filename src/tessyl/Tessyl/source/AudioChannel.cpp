// Audio channel: sound blocks out as packets, received blocks up to the stream, and the channel's events.
#include "AudioChannel.h"

#include "Logger.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

// Goes out with each block. The receive path logs the flags of incoming packets but does not test
// them.
constexpr unsigned char kBlockFlags = 0x01;

Logger* Log()
{
    return Logger::SharedInstance();
}

}  // namespace

AudioChannel::AudioChannel() : DataChannel(kChannelTypeAudio) {}

// Closes before the members go, because the receiver thread calls back into this object until
// close has ended it.
AudioChannel::~AudioChannel()
{
    AudioChannel::close();
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: RELEASED.", static_cast<void*>(this));
}

int AudioChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1,
                       unsigned int id2, const ChannelConfig* config)
{
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    // Claims the channel by swapping the listener in for null in one atomic step, so of two
    // competing open calls one gets past this point and the other returns eErrorCodeBusy. The
    // argument checks come first, so a refused call leaves no claim behind.
    Listener* expected = nullptr;
    if (!mListener.compare_exchange_strong(expected, listener))
        return eErrorCodeBusy;
    // The handshake words are the channel's identifiers: the receiver's client id and stream number.
    setClientId(id1);
    setStreamId(id2);

    // Reset before the base opens, since from then on the counter belongs to the receiver thread.
    mReceivedBytes = 0;
    const int result = DataChannel::open(this, host, port, id1, id2, config);
    if (result != eErrorCodeSuccess) {
        // Gives up the listener claim as well; otherwise a later open would return eErrorCodeBusy.
        close();
        return result;
    }
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: OPENED. (%u, %u)", static_cast<void*>(this), clientId(),
               streamId());
    return eErrorCodeSuccess;
}

std::unique_ptr<TCPClient> AudioChannel::createConnection()
{
    // The qualified call goes straight to the base. An unqualified one would dispatch to this
    // class's override, which calls createConnection again, and recurse without end.
    return DataChannel::createTCPClient();
}

std::unique_ptr<TCPClient> AudioChannel::createTCPClient()
{
    std::unique_ptr<TCPClient> client = createConnection();
    // A borrowed pointer: ownership goes to the caller with the return value, so close has to drop
    // it.
    mTcpClient = client.get();
    return client;
}

void AudioChannel::close()
{
    // Set first, so that a block arriving while the base shuts down is reported as eErrorCodeFault
    // and not delivered as sound. The listener is cleared only after the base's close, so
    // callbacks made during it still get through.
    mEnded = true;
    DataChannel::close();
    mTcpClient = nullptr;
    mListener = nullptr;
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: CLOSED.", static_cast<void*>(this));
}

int AudioChannel::send(uint64_t timestamp, const char* data, int len)
{
    const int result = DataChannel::send(kDataPacketTypeData, kBlockFlags, timestamp, data, len, 0);
    if (result != eErrorCodeSuccess)
        Log()->log(Logger::kLevelError, "AudioChannel %p: SEND AUDIO FAILED. (%d)", static_cast<void*>(this), result);
    return result;
}

void AudioChannel::onDataChannelDataReady(DataChannel*, unsigned char type, unsigned char flags, uint64_t timestamp,
                                          const char* data, int len)
{
    // One load into a local, so the null test and the calls below use the same pointer.
    Listener* listener = mListener;
    if (listener == nullptr)
        return;
    // Logs the first packet only. A packet with len 0 leaves the counter at 0, so the line repeats
    // until one with bytes arrives.
    if (mReceivedBytes == 0)
        Log()->log(Logger::kLevelInfo, "AudioChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                   static_cast<void*>(this), type, flags, static_cast<unsigned long long>(timestamp), len);
    mReceivedBytes += static_cast<uint64_t>(len);

    if (type == kDataPacketTypeData) {
        // Only a completed handshake clears mEnded, so after an end packet further blocks become
        // errors until the channel is opened again.
        if (mEnded)
            listener->onAudioChannelError(this, eErrorCodeFault);
        else
            listener->onAudioChannelDataReady(this, timestamp, data, len);
    } else if (type == kDataPacketTypeEnd) {
        mEnded = true;
        listener->onAudioChannelDataEnded(this);
    } else {
        listener->onAudioChannelError(this, eErrorCodeInvalid);
    }
}

void AudioChannel::onDataChannelHandshakeFailed(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "AudioChannel %p: HANDSHAKE FAILED. (%d)", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onAudioChannelHandshakeFailed(this, error);
}

void AudioChannel::onDataChannelHandshakeDone(DataChannel*)
{
    // Before the receiver thread starts: a block that arrives at once must find the channel open.
    mEnded = false;
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: HANDSHAKE DONE.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onAudioChannelHandshakeDone(this);
}

void AudioChannel::onDataChannelConnectionFailed(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "AudioChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onAudioChannelConnectionFailed(this, error);
}

void AudioChannel::onDataChannelConnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: OPENED. (%p)", static_cast<void*>(this),
               static_cast<void*>(mTcpClient));
    if (Listener* listener = mListener)
        listener->onAudioChannelConnected(this);
}

void AudioChannel::onDataChannelDisconnected(DataChannel*)
{
    Log()->log(Logger::kLevelInfo, "AudioChannel %p: CLOSED.", static_cast<void*>(this));
    if (Listener* listener = mListener)
        listener->onAudioChannelDisconnected(this);
}

void AudioChannel::onDataChannelReadTimeout(DataChannel*)
{
    if (Listener* listener = mListener)
        listener->onAudioChannelReadTimeout(this);
}

void AudioChannel::onDataChannelError(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "AudioChannel %p: ERROR: %d.", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onAudioChannelError(this, error);
}

}  // namespace TSL

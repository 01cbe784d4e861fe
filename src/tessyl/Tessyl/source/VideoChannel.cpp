// Video channel: configuration packets on change, frames, acknowledgements and the sender's wait for them.
#include "VideoChannel.h"

#include "Logger.h"
#include "TSLCommon.h"


namespace TSL {

namespace {

// Sends and receives video frames over a DataChannel and passes its events on to one Listener.
// send puts a configuration packet ahead of a frame whenever the format changed and, in
// acknowledgement mode, blocks until mSerial moves off the frame's serial, the sender is released
// or a time-out ends the wait. Acknowledgements come in through onDataChannelDataReady, where
// handleAck advances mSerial and wakes the sender; received frames go to handleFrame, which
// answers them in that mode. The handshake callback settles the mode and resets the per-connection
// state, and a null mListener means that the channel can be opened.
constexpr unsigned char kConfigFlags = 0x01;
constexpr unsigned char kAckFlags = 0;
// Passed for packets that carry no serial; no frame can bear it, since NextSerial skips 0.
constexpr unsigned int kNoSerial = 0;

Logger* Log()
{
    return Logger::SharedInstance();
}

// Writes the low byte first, whatever the host's byte order, so that u32 reads the value back:
// 0x12345678 is stored as 78 56 34 12.
void Put32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

const unsigned char* U(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

// Serials run 1, 2, ... 4294967295, 1: 0 is never used.
uint32_t NextSerial(uint32_t serial)
{
    return serial == UINT32_MAX ? 1 : serial + 1;
}

}  // namespace

std::atomic<int> VideoChannel::sDefaultAckTimeoutMs{kDefaultAckTimeoutMs};

int VideoChannel::SetDefaultAckTimeout(int milliseconds)
{
    if (milliseconds < 1)
        return eErrorCodeInvalid;
    // Only channels constructed later pick this up; existing ones keep their own value.
    sDefaultAckTimeoutMs = milliseconds;
    return eErrorCodeSuccess;
}

int VideoChannel::DefaultAckTimeout()
{
    return sDefaultAckTimeoutMs;
}

VideoChannel::VideoChannel() : DataChannel(kChannelTypeVideo), mAckTimeoutMs(sDefaultAckTimeoutMs.load()) {}

VideoChannel::~VideoChannel()
{
    VideoChannel::close();
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: RELEASED.", static_cast<void*>(this));
}

int VideoChannel::setAckTimeout(int milliseconds)
{
    if (milliseconds < 1)
        return eErrorCodeInvalid;
    // Applies from the next wait on; one in progress keeps the deadline it computed at its start.
    mAckTimeoutMs = milliseconds;
    return eErrorCodeSuccess;
}

int VideoChannel::ackTimeout() const
{
    return mAckTimeoutMs;
}

int VideoChannel::open(Listener* listener, const char* host, unsigned short port, unsigned int id1,
                       unsigned int id2, const ChannelConfig* config)
{
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    Listener* expected = nullptr;
    // Claims the channel in one atomic step: of two racing open calls one stores its listener and
    // the other gets eErrorCodeBusy, leaving the first listener in place.
    if (!mListener.compare_exchange_strong(expected, listener))
        return eErrorCodeBusy;
    // The handshake words are the channel's identifiers: the receiver's client id and stream number.
    setClientId(id1);
    setStreamId(id2);

    mReceivedBytes = 0;
    const int result = DataChannel::open(this, host, port, id1, id2, config);
    if (result != eErrorCodeSuccess) {
        // Gives the claim back by clearing mListener; otherwise a later open would return
        // eErrorCodeBusy.
        close();
        return result;
    }
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: OPENED. (%u, %u) ack:%d", static_cast<void*>(this), clientId(),
               streamId(), mAckMode ? 1 : 0);
    return eErrorCodeSuccess;
}

std::unique_ptr<TCPClient> VideoChannel::createConnection()
{
    // The qualified name is needed: an unqualified call would find VideoChannel::createTCPClient,
    // which calls this method, and recurse without end.
    return DataChannel::createTCPClient();
}

std::unique_ptr<TCPClient> VideoChannel::createTCPClient()
{
    std::unique_ptr<TCPClient> client = createConnection();
    mTcpClient = client.get();
    return client;
}

void VideoChannel::close()
{
    // Order matters. A sender blocked in waitForAck is released first, then the connection is
    // closed, and mListener is cleared last, so that events raised during DataChannel::close still
    // reach the listener and no new open can claim the channel before that.
    wakeSender();
    DataChannel::close();
    mTcpClient = nullptr;
    mListener = nullptr;
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: CLOSED.", static_cast<void*>(this));
}

void VideoChannel::wakeSender()
{
    // The flags are set before the notification, because a woken sender tests mSenderReleased
    // again. Both stay set until the next handshake, so later sends don't wait and received frames
    // are refused.
    mEnded = true;
    mSenderReleased = true;
    mAckEvents.notifyAll();
}

bool VideoChannel::isDataAck()
{
    return mAckMode;
}

void VideoChannel::reset()
{
    // Moving the serial also releases a sender that waits on another one: with 5 pending, 1 != 5
    // ends its wait.
    mSerial = 1;
    mAckEvents.notifyAll();
}

int VideoChannel::send(uint64_t timestamp, bool keyFrame, int width, int height, _VideoCodec codec,
                       const char* data, int len, int extra)
{
    if (data == nullptr || len < 1)
        return eErrorCodeInvalid;
    int result = sendConfigIfChanged(timestamp, codec, width, height, extra);
    if (result == eErrorCodeSuccess) {
        // Mode and serial are captured before the packet leaves. The acknowledgement may be
        // handled before waitForAck starts; mSerial then differs from this copy already and the
        // wait returns at once.
        const bool ackMode = mAckMode;
        const uint32_t serial = mSerial;
        unsigned char flags = keyFrame ? kDataPacketFlagKeyFrame : 0;
        if (ackMode)
            flags |= kDataPacketFlagSerial;
        result = DataChannel::send(kDataPacketTypeData, flags, timestamp, data, len, serial);
        if (result == eErrorCodeSuccess) {
            // A time-out is reported through the listener only; send still returns success, since
            // the packet was sent.
            if (ackMode)
                waitForAck(serial);
            return eErrorCodeSuccess;
        }
    }
    Log()->log(Logger::kLevelError, "VideoChannel %p: SEND VIDEO FAILED. (%d)", static_cast<void*>(this), result);
    return result;
}

int VideoChannel::sendConfigIfChanged(uint64_t timestamp, _VideoCodec codec, int width, int height, int extra)
{
    const uint32_t config[] = {static_cast<uint32_t>(codec), static_cast<uint32_t>(width),
                               static_cast<uint32_t>(height), static_cast<uint32_t>(extra)};
    if (config[0] == mLastCodec && config[1] == mLastWidth && config[2] == mLastHeight && config[3] == mLastExtra)
        return eErrorCodeSuccess;
    char payload[kConfigSize];
    // Four little-endian words at offsets 0, 4, 8 and 12: codec, width, height, extra. A width of
    // 1920 (0x780) is stored as 80 07 00 00.
    for (int i = 0; i < 4; ++i)
        Put32(payload + 4 * i, config[i]);
    const int result =
        DataChannel::send(kDataPacketTypeVideoConfig, kConfigFlags, timestamp, payload, kConfigSize, kNoSerial);
    if (result == eErrorCodeSuccess) {
        // Remembered only after a successful send, so that a failed configuration is tried again
        // with the next frame.
        mLastCodec = config[0];
        mLastWidth = config[1];
        mLastHeight = config[2];
        mLastExtra = config[3];
    }
    return result;
}

void VideoChannel::waitForAck(unsigned int serial)
{
    // Any acknowledgement that moves the serial on ends the wait: also one for a frame
    // whose sender gave up earlier, which carried the same serial. An end packet does
    // not: only close and wakeSender release the sender.
    const auto released = [&] { return mSenderReleased || mSerial != serial; };
    if (released())
        return;  // already acknowledged: no clock read, no system call
    bool answered = true;
    {
        // One deadline covers the whole wait: waking up without being released doesn't extend it.
        const timespec deadline = EventCount::DeadlineIn(mAckTimeoutMs.load());
        EventCount::Waiter waiter(mAckEvents);
        // Tested again once the waiter exists, so an acknowledgement that arrived after the early
        // test above isn't slept through.
        while (!released()) {
            if (!waiter.wait(deadline)) {
                answered = released();  // one that came with the deadline still counts
                break;
            }
        }
    }
    if (!answered)
        if (Listener* listener = mListener)
            listener->onVideoChannelDataAckTimeout(this, serial);
}

void VideoChannel::handleAck(const char* data, int len)
{
    void* self = this;
    if (len < kMinAckSize) {
        Log()->log(Logger::kLevelWarning, "VideoChannel %p: short acknowledgement dropped. (%d)", self, len);
        return;
    }
    const uint32_t serial = u32(U(data));
    if (serial == 1)
        Log()->log(Logger::kLevelInfo, "VideoChannel %p: received the first ack", self);
    const uint32_t expected = mSerial;
    if (expected != serial)
        Log()->log(Logger::kLevelWarning, "VideoChannel %p: serial number is wrong. need:%u recv:%u", self, expected,
                   serial);
    // The listener hears of the acknowledgement before mSerial moves, so its callback returns
    // before this acknowledgement releases the sender.
    if (Listener* listener = mListener)
        listener->onVideoChannelDataAckReady(this, serial);
    // Follows the received serial even when it isn't the expected one: needing 7 and receiving 5
    // sets 6, which still releases a sender waiting on 7. The store precedes notifyAll, or a woken
    // sender could see the old serial and sleep on.
    mSerial = NextSerial(serial);
    mAckEvents.notifyAll();
}

void VideoChannel::handleFrame(unsigned char flags, uint64_t timestamp, const char* data, int len)
{
    void* self = this;
    Listener* listener = mListener;
    const bool keyFrame = (flags & kDataPacketFlagKeyFrame) != 0;
    // The framing puts the serial block ahead of the payload whenever the flags announce it.
    const bool hasBlock = (flags & kDataPacketFlagSerial) != 0;
    if (hasBlock && len < kSerialBlockSize) {
        Log()->log(Logger::kLevelWarning, "VideoChannel %p: frame without its serial block dropped. (%d)", self, len);
        return;
    }
    if (!mAckMode) {
        if (hasBlock)
            listener->onVideoChannelDataReady(this, timestamp, keyFrame, data + kSerialBlockSize,
                                              len - kSerialBlockSize);
        else
            listener->onVideoChannelDataReady(this, timestamp, keyFrame, data, len);
        return;
    }
    if (!hasBlock) {
        Log()->log(Logger::kLevelWarning, "VideoChannel %p: frame without its serial block dropped. (%d)", self, len);
        return;
    }
    const uint32_t serial = u32(U(data));
    // The frame is acknowledged only after the listener returns, so the time it takes holds back a
    // sender that waits for the answer.
    listener->onVideoChannelDataReady(this, timestamp, keyFrame, data + kSerialBlockSize, len - kSerialBlockSize);
    if (serial == 1)
        Log()->log(Logger::kLevelInfo, "VideoChannel %p: received the first frame", self);
    char ack[kAckSize] = {};
    Put32(ack, serial);
    const int result = DataChannel::send(kDataPacketTypeVideoAck, kAckFlags, timestamp, ack, kAckSize, kNoSerial);
    if (result != eErrorCodeSuccess)
        Log()->log(Logger::kLevelError, "VideoChannel %p: SEND VIDEO FAILED. (%d)", self, result);
}

void VideoChannel::onDataChannelDataReady(DataChannel*, unsigned char type, unsigned char flags, uint64_t timestamp,
                                          const char* data, int len)
{
    void* self = this;
    Listener* listener = mListener;
    if (listener == nullptr)
        return;
    if (mReceivedBytes == 0) {
        Log()->callback("DataChannel::Listener::onDataChannelDataReady() %p", self);
        Log()->log(Logger::kLevelInfo, "VideoChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d", self, type,
                   flags, static_cast<unsigned long long>(timestamp), len);
    }
    mReceivedBytes += static_cast<uint64_t>(len);

    // The order of the tests decides: the end packet first, then any other odd type as
    // configuration, then acknowledgements. Those are handled even after the end, since mEnded is
    // tested only for data frames.
    if (type == kDataPacketTypeEnd) {
        // Frames received from now on are refused; frames sent are still paced by their
        // acknowledgements (or the time-out), never sent unpaced.
        mEnded = true;
        listener->onVideoChannelDataEnded(this);
    } else if ((type & 1) != 0) {
        // Passes on codec, width and height, but not the fourth word that sendConfigIfChanged
        // writes.
        if (len >= kMinConfigSize)
            listener->onVideoChannelConfigChanged(this, static_cast<_VideoCodec>(u32(U(data))),
                                                  static_cast<int>(u32(U(data) + 4)),
                                                  static_cast<int>(u32(U(data) + 8)));
        else
            listener->onVideoChannelError(this, eErrorCodeInvalid);
    } else if (type == kDataPacketTypeVideoAck) {
        handleAck(data, len);
    } else if (type != kDataPacketTypeData) {
        listener->onVideoChannelError(this, eErrorCodeInvalid);
    } else if (mEnded) {
        listener->onVideoChannelError(this, eErrorCodeFault);
    } else {
        handleFrame(flags, timestamp, data, len);
    }
}

void VideoChannel::onDataChannelHandshakeFailed(DataChannel*, int error)
{
    void* self = this;
    Log()->callback("DataChannel::Listener::onDataChannelHandshakeFailed() %p: %d", self, error);
    Log()->log(Logger::kLevelError, "VideoChannel %p: HANDSHAKE FAILED. (%d)", self, error);
    if (Listener* listener = mListener)
        listener->onVideoChannelHandshakeFailed(this, error);
}

void VideoChannel::onDataChannelHandshakeDone(DataChannel*)
{
    void* self = this;
    // Set up before the receiver thread starts, so that a packet arriving at once finds
    // the mode, the serial and the channel open.
    mLastCodec = mLastWidth = mLastHeight = mLastExtra = 0;
    // Without a client there is no acknowledgement mode; otherwise the flags of the handshake's
    // result packet decide.
    mAckMode = mTcpClient != nullptr && (mTcpClient->getResultPacketFlags() & kAckModeFlag) != 0;
    // The first frame carries serial 1, and the zeroed format above makes any non-zero
    // configuration go out ahead of it.
    mSerial = 1;
    mEnded = false;
    mSenderReleased = false;
    Log()->callback("DataChannel::Listener::onDataChannelHandshakeDone() %p", self);
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: HANDSHAKE DONE.", self);
    if (Listener* listener = mListener)
        listener->onVideoChannelHandshakeDone(this);
}

void VideoChannel::onDataChannelConnectionFailed(DataChannel*, int error)
{
    void* self = this;
    Log()->callback("DataChannel::Listener::onDataChannelConnectionFailed() %p %d", self, error);
    Log()->log(Logger::kLevelError, "VideoChannel %p: OPEN FAILED. (%d)", self, error);
    if (Listener* listener = mListener)
        listener->onVideoChannelConnectionFailed(this, error);
}

void VideoChannel::onDataChannelConnected(DataChannel*)
{
    void* self = this;
    Log()->callback("DataChannel::Listener::onDataChannelConnected() %p", self);
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: OPENED. (%p)", self, static_cast<void*>(mTcpClient));
    if (Listener* listener = mListener)
        listener->onVideoChannelConnected(this);
}

// Reports the loss without touching mSerial or mSenderReleased, so it doesn't itself release a
// sender that is still waiting.
void VideoChannel::onDataChannelDisconnected(DataChannel*)
{
    void* self = this;
    Log()->callback("DataChannel::Listener::onDataChannelDisconnected() %p", self);
    Log()->log(Logger::kLevelInfo, "VideoChannel %p: CLOSED.", self);
    if (Listener* listener = mListener)
        listener->onVideoChannelDisconnected(this);
}

void VideoChannel::onDataChannelReadTimeout(DataChannel*)
{
    if (Listener* listener = mListener)
        listener->onVideoChannelReadTimeout(this);
}

// Reports only: the channel's state stays as it is and nothing is closed here.
void VideoChannel::onDataChannelError(DataChannel*, int error)
{
    Log()->log(Logger::kLevelError, "VideoChannel %p: ERROR: %d.", static_cast<void*>(this), error);
    if (Listener* listener = mListener)
        listener->onVideoChannelError(this, error);
}

}  // namespace TSL

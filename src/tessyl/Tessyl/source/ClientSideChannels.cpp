// The client's HID and media channels: opening after log-in, touch-back, images, channel resets with bounded retries, and the client as the data listener of streams without one.
#include "Client.h"

#include "Logger.h"

#include <cstring>

namespace TSL {

namespace {

// Puts the lowest byte first: 0x0102 gives out[0] = 0x02, out[1] = 0x01 and zeros after that. out
// needs room for kNonceSize bytes, and kNonceSize must not exceed 8, since shifting a 64-bit value
// by 64 or more is undefined.
void PutNonce(unsigned char* out, uint64_t nonce) {
    for (int i = 0; i < ChannelConfig::kNonceSize; ++i) {
        out[i] = static_cast<unsigned char>(nonce >> (8 * i));  // little-endian
    }
}

// The configuration holds the session key: leave none of it on the stack.
void Wipe(ChannelConfig* config) {
    // Through a volatile pointer the zeros count as observable writes. A plain memset of a struct
    // that nobody reads again could be dropped by the optimizer as a dead store.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(config);
    for (size_t i = 0; i < sizeof(*config); ++i) {
        p[i] = 0;
    }
}

}  // namespace

// Returns a copy that holds the session key, so each caller passes it to Wipe as soon as open has
// returned. The nonces are named from this side: encryptNonce is for what the client sends,
// decryptNonce for what it receives.
ChannelConfig Client::dataChannelConfig(uint64_t encryptNonce, uint64_t decryptNonce, uint32_t bufferSize) const {
    ChannelConfig config{};
    config.cipher = 1;  // ChaCha20
    std::memcpy(config.key, mSessionKey, ChannelConfig::kKeySize);
    PutNonce(config.encryptNonce, encryptNonce);
    PutNonce(config.decryptNonce, decryptNonce);
    config.bufferSize = bufferSize;
    return config;
}

// ---- Opening and closing (event thread) ----
// A channel connects outside its lock (which would hold the application's senders for the
// whole connect) and is published under it; only the event thread opens and closes, so
// nothing else can create one in between.

int Client::openHIDChannel() {
    {
        std::lock_guard<std::mutex> lock(mHidLock);
        if (mHidChannel != nullptr) {
            return eErrorCodeBusy;
        }
    }
    HIDChannel* channel = createHIDChannel();
    if (channel == nullptr) {
        return eErrorCodeNoMem;
    }
    ChannelConfig config = dataChannelConfig(mPeerHidNonce, mHidNonce, kHidBufferSize);
    int result = channel->open(this, mHost, mPort, mPeerClientId.load(), kHidStreamId, &config);
    // Comes before the result is looked at, so that the failure path wipes the key too.
    Wipe(&config);
    if (result != eErrorCodeSuccess) {
        // The channel was never published, so no sender can hold it and no lock is needed.
        // mHidReady stays as it was: during a reset that is false, which keeps the senders on "try
        // again" until the next attempt.
        delete channel;
        return result;
    }
    std::lock_guard<std::mutex> lock(mHidLock);
    mHidChannel = channel;
    // Ready only once the senders can reach the channel: between its handshake and this
    // store they would otherwise find no channel and hear -998, not -989.
    mHidReady.store(true);
    return eErrorCodeSuccess;
}

void Client::closeHIDChannel() {
    HIDChannel* channel;
    {
        std::lock_guard<std::mutex> lock(mHidLock);
        // Senders use the channel while holding this lock, so taking the pointer waits for a
        // running send to end, and later senders find null. After that nothing but this function
        // can reach the channel.
        channel = mHidChannel;
        mHidChannel = nullptr;
    }
    // Outside the lock: the channel's receiver thread, which close joins, may be in a
    // listener call that sends.
    delete channel;
}

// Takes the same steps as openHIDChannel. The media channel has a lock of its own, so a long image
// send does not hold up mouse and touch events.
int Client::openMediaChannel() {
    {
        std::lock_guard<std::mutex> lock(mMediaLock);
        if (mMediaChannel != nullptr) {
            return eErrorCodeBusy;
        }
    }
    MediaChannel* channel = createMediaChannel();
    if (channel == nullptr) {
        return eErrorCodeNoMem;
    }
    ChannelConfig config = dataChannelConfig(mPeerMediaNonce, mMediaNonce, kMediaBufferSize);
    int result = channel->open(this, mHost, mPort, mPeerClientId.load(), kMediaStreamId, &config);
    Wipe(&config);
    if (result != eErrorCodeSuccess) {
        delete channel;
        return result;
    }
    std::lock_guard<std::mutex> lock(mMediaLock);
    mMediaChannel = channel;
    mMediaReady.store(true);  // as for the HID channel
    return eErrorCodeSuccess;
}

void Client::closeMediaChannel() {
    MediaChannel* channel;
    {
        std::lock_guard<std::mutex> lock(mMediaLock);
        channel = mMediaChannel;
        mMediaChannel = nullptr;
    }
    delete channel;
}

// ---- Sending on the caller's thread ----

int Client::sendMouseEvent(const MouseEvent* event) {
    // The flag tells two absences apart. While it is false a channel is on its way and the caller
    // can try again; when it is true and there is still no channel, there is none to wait for.
    if (!mHidReady.load()) {
        return eErrorCodeTryAgain;
    }
    // Held across the send, or closeHIDChannel could delete the channel in the middle of it.
    std::lock_guard<std::mutex> lock(mHidLock);
    if (mHidChannel == nullptr) {
        return eErrorCodeInvalid;
    }
    return mHidChannel->send(event);
}

int Client::sendRemoteTouchEvent(const TouchEvent* event) {
    if (!mHidReady.load()) {
        return eErrorCodeTryAgain;
    }
    std::lock_guard<std::mutex> lock(mHidLock);
    if (mHidChannel == nullptr) {
        return eErrorCodeInvalid;
    }
    return mHidChannel->send(event, kHIDEventTypeRemoteTouch);
}

// Gives a snapshot: the channel may be gone once the lock is released. forwardImage uses it to
// refuse early, and eventHandlerForwardImage checks the pointer again under the lock before it
// sends.
bool Client::hasForwardImage() {
    std::lock_guard<std::mutex> lock(mMediaLock);
    return mMediaChannel != nullptr;
}

// Blocks the caller until the event thread is done with the image. The event carries the bare data
// pointer and the address of a waiter on this stack, so neither the caller's buffer nor this frame
// may go away before wait returns.
int Client::forwardImage(unsigned int streamId, _ImageFormat format, int width, int height, const char* data,
                         int length) {
    // A channel being reset is absent for a while: that is "try again", not "no channel".
    if (!mMediaReady.load()) {
        return eErrorCodeTryAgain;
    }
    if (!hasForwardImage()) {
        return eErrorCodeNotSupported;
    }
    if (data == nullptr || length < 1 || length > kMaxImageLength) {
        return eErrorCodeInvalid;
    }
    if (std::this_thread::get_id() == mLoopThread.load()) {
        logLine(Logger::kLevelError, "forwardImage on the client's own event thread refused (it would wait for itself).");
        return eErrorCodeBusy;
    }
    _Event* event = newEvent(kEventForwardImage);
    if (event == nullptr) {
        return eErrorCodeNoMem;
    }
    ConditionVariable waiter;
    waiter.setIntArg1(eErrorCodeCancel);  // what a caller hears when the event is dropped unhandled
    event->waiter = &waiter;
    event->payload.image = _ImagePayload{streamId, format, width, height, data, length};
    // An event that was not queued is still owned here, so it is released at once. Waiting would
    // be pointless, as nothing is going to handle it.
    int result = post(event);
    if (result != eErrorCodeSuccess) {
        releaseEvent(event);
        return result;
    }
    waiter.wait();
    return waiter.intArg1();
}

// Runs while forwardImage waits, which keeps image.data valid. The receiving side is addressed by
// the peer's client and stream numbers, so the local id must first lead to a Stream.
void Client::eventHandlerForwardImage(_Event* event) {
    const _ImagePayload& image = event->payload.image;
    unsigned int streamId = defaultStreamId(image.streamId);
    int result;
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        logLine(Logger::kLevelError, "THE STREAM #%u IS NOT EXIST.", streamId);
        result = eErrorCodeNotExist;
    } else {
        std::lock_guard<std::mutex> lock(mMediaLock);
        result = mMediaChannel == nullptr
                     ? static_cast<int>(eErrorCodeNotSupported)
                     : mMediaChannel->send(stream->peerClientId(), stream->peerStreamId(), image.format,
                                           static_cast<unsigned int>(image.width),
                                           static_cast<unsigned int>(image.height), image.data,
                                           static_cast<unsigned int>(image.length));
    }
    // Replaces the eErrorCodeCancel that forwardImage put in. It has to happen before the waiter
    // is woken, since the caller then reads the value and leaves the frame that the waiter lives
    // in.
    if (event->waiter != nullptr) {
        event->waiter->setIntArg1(result);
    }
}

// ---- Resets ----

void Client::eventHandlerChannelReset(_Event* event) {
    // Turns a failure report into one close and one reopen. A report is dropped if the state or
    // the stream no longer fits, or if a reopen covers it already; otherwise the channel is closed
    // and attemptReopen takes over.
    const _ChannelResetPayload& reset = event->payload.channelReset;
    int type = reset.channelType;
    State state = currentState();
    if (state == CLOSED) {
        logLine(Logger::kLevelError, "reset the channel %d on the closed state.", type);
        return;
    }
    if (state == LOGGED_OUT) {
        logLine(Logger::kLevelError, "reset the channel %d on the logged-out state.", type);
        return;
    }
    logLine(Logger::kLevelInfo, "reset the channel %d. (%d)", type, reset.reason);
    // The HID and media channels exist once per client, so their retry entries have kInvalidId in
    // the key. Video and audio entries have the local stream id there, and one stream can have
    // both.
    unsigned int streamId = kInvalidId;
    if (type != kChannelTypeHid && type != kChannelTypeMedia) {
        streamId = reset.streamId;
        // A report from the receiver names the stream by the receiver's number, which takes
        // precedence and is translated. The client's own error callbacks pass the local id.
        if (reset.peerStreamId != kInvalidId) {
            streamId = mappedStreamId(reset.peerStreamId);
            if (streamId == kInvalidId) {
                logLine(Logger::kLevelError, "the stream (PSID=%u) is not exist.", reset.peerStreamId);
                return;
            }
        }
        if (findStream(streamId) == nullptr) {
            logLine(Logger::kLevelError, "the stream #%u is not exist.", streamId);
            return;
        }
        if (type != kChannelTypeVideo && type != kChannelTypeAudio) {
            return;
        }
    }
    // One failure is often reported twice: by the channel itself and by the receiver's
    // "NotifyChannelReset". The second report must not close the channel that the first
    // one's reopen brought up, nor count as a failure of its own.
    auto it = mChannelRetries.find({type, streamId});
    if (it != mChannelRetries.end()) {
        // A failed reopen is waiting for retryChannels. Starting another one here would skip the
        // delay and use up an attempt.
        if (it->second.due) {
            logLine(Logger::kLevelVerbose, "the channel %d (#%u) is being reopened already.", type, streamId);
            return;
        }
        // Serials order the reports against the last successful open. If the counter stood at 8
        // when the channel opened, a report with serial 8 is about the channel before it and is
        // dropped, while 9 is handled.
        if (reset.serial <= it->second.openedAfter) {
            logLine(Logger::kLevelVerbose, "the channel %d (#%u) was reopened after that failure.", type, streamId);
            return;
        }
    }
    if (type == kChannelTypeHid) {
        // Cleared before the close, so that a sender arriving in the gap hears "try again". The
        // close must come before attemptReopen, because openHIDChannel answers eErrorCodeBusy
        // while a channel is stored.
        mHidReady.store(false);
        closeHIDChannel();
    } else if (type == kChannelTypeMedia) {
        mMediaReady.store(false);
        closeMediaChannel();
    }
    // A stream's reset closes its channel itself; its senders hear -989 until the new
    // channel's handshake is done, also while a failed reopen waits for its next attempt.
    attemptReopen(type, streamId, now());
}

// Doubles the delay with each failure up to the cap. With a first delay of 500 and a cap of 3000,
// say, failures 1 to 4 give 500, 1000, 2000 and 3000, the last cut down from 4000. Doubling stops
// at the cap, so a high failure count does not keep it growing.
uint32_t Client::channelRetryDelay(int failures) {
    uint32_t delay = kChannelResetFirstDelayMs;
    for (int i = 1; i < failures && delay < kChannelResetMaxDelayMs; ++i) {
        delay *= 2;
    }
    return delay < kChannelResetMaxDelayMs ? delay : kChannelResetMaxDelayMs;
}

void Client::attemptReopen(int type, unsigned int streamId, uint32_t time) {
    int result;
    switch (type) {
        case kChannelTypeHid:
            result = openHIDChannel();
            break;
        case kChannelTypeMedia:
            result = openMediaChannel();
            break;
        default: {
            Stream* stream = findStream(streamId);
            // The stream can be closed while its retry waits. Its entry goes too, or retryChannels
            // would come back to it on every pass.
            if (stream == nullptr) {
                mChannelRetries.erase({type, streamId});
                return;
            }
            result = type == kChannelTypeVideo ? stream->resetVideoChannel() : stream->resetAudioChannel();
            break;
        }
    }
    if (result == eErrorCodeSuccess) {
        channelOpened(type, streamId);
    } else {
        channelOpenFailed(type, streamId, time, result);
    }
}

// The entry stays after a success, because openedAfter lets eventHandlerChannelReset recognize
// late reports about the old channel. Setting failures to 0 gives the next outage its full number
// of attempts, starting with the shortest delay.
void Client::channelOpened(int type, unsigned int streamId) {
    _ChannelRetry& retry = mChannelRetries[{type, streamId}];
    retry.failures = 0;
    retry.due = false;
    retry.openedAfter = mResetSerial.load();
}

void Client::channelOpenFailed(int type, unsigned int streamId, uint32_t time, int result) {
    auto key = std::make_pair(type, streamId);
    _ChannelRetry& retry = mChannelRetries[key];
    retry.due = false;
    retry.failures++;
    if (retry.failures >= kMaxChannelResetAttempts) {
        // Logged before the erase, since retry refers into the entry. With the entry gone, a later
        // reset counts from zero again.
        logLine(Logger::kLevelError, "the channel %d (#%u) did not open after %d attempts. (%d)", type, streamId,
                retry.failures, result);
        mChannelRetries.erase(key);
        // No reopen is coming any more: the senders hear that there is no channel.
        if (type == kChannelTypeHid) {
            mHidReady.store(true);
        } else if (type == kChannelTypeMedia) {
            mMediaReady.store(true);
        } else if (Stream* stream = findStream(streamId)) {
            if (type == kChannelTypeVideo) {
                stream->giveUpVideoChannel();
            } else {
                stream->giveUpAudioChannel();
            }
        }
        report<&Listener::onClientError>(result);
        return;
    }
    uint32_t delay = channelRetryDelay(retry.failures);
    retry.due = true;
    // Counted from the time handed in, not from the end of the attempt: time 1000 and delay 500
    // give 1500, even if the connect itself took 300.
    retry.dueTime = time + delay;
    logLine(Logger::kLevelWarning, "the channel %d (#%u) did not open. (%d) Next attempt in %u ms.", type, streamId,
            result, delay);
}

// Waiting entries are looked at only here, so an attempt comes no earlier than its dueTime and as
// late as the next call. Attempts run one after the other on the calling thread.
void Client::retryChannels(uint32_t time) {
    State state = currentState();
    if (state != LOGGING_IN && state != LOGGED_IN) {
        mChannelRetries.clear();
        mHidReady.store(true);  // no reopen is coming: senders hear that there is no channel
        mMediaReady.store(true);
        return;
    }
    for (auto it = mChannelRetries.begin(); it != mChannelRetries.end();) {
        // Copies of the key, not references: they are still needed when attemptReopen erases the
        // entry.
        auto [type, streamId] = it->first;
        // The signed difference stays right when the 32-bit clock wraps. With dueTime 0x10, time
        // 0xFFFFFFF8 gives -24, not due yet, and time 0x10 gives 0, due. Delays must therefore
        // stay below 2^31 ms.
        bool due = it->second.due && static_cast<int32_t>(time - it->second.dueTime) >= 0;
        ++it;  // attemptReopen may erase the entry
        if (due) {
            attemptReopen(type, streamId, time);
        }
    }
}

// ---- HIDChannel::Listener ----

void Client::onHIDChannelHandshakeFailed(HIDChannel*, int) {}
void Client::onHIDChannelHandshakeDone(HIDChannel*) {}  // ready once openHIDChannel has stored it

// The open that failed returns the failure itself, and its caller retries it; resetting here
// would open again at once.
void Client::onHIDChannelConnectionFailed(HIDChannel*, int error) {
    Logger::SharedInstance()->log(Logger::kLevelError, "%s #%u error:%d", "onHIDChannelConnectionFailed",
                                  mUserClientId.load(), error);
}

void Client::onHIDChannelConnected(HIDChannel*) {}
void Client::onHIDChannelDisconnected(HIDChannel*) {}
void Client::onHIDChannelDataReady(HIDChannel*, uint64_t, const char*, int) {}

// The peer's input reaches the listener only while touch-back is enabled and a screen output
// stream is running; otherwise it is dropped without a log line.
void Client::onHIDChannelMouseEvent(HIDChannel*, const MouseEvent* mouse) {
    if (mTouchBackEnabled.load() && mScreenStreaming.load()) {
        report<&Listener::onClientMouseEvent>(mouse);
    }
}

void Client::onHIDChannelTouchEvent(HIDChannel*, const TouchEvent* touch) {
    if (mTouchBackEnabled.load() && mScreenStreaming.load()) {
        report<&Listener::onClientTouchEvent>(touch);
    }
}

void Client::onHIDChannelDataEnded(HIDChannel*) {}
void Client::onHIDChannelReadTimeout(HIDChannel*) {}

// Hands the failure to resetChannel instead of closing here. The receiver thread may be making
// this call, and a close joins that thread, so it would wait for itself. The error goes to the
// log, while the reset gives eErrorCodeTryAgain as its reason.
void Client::onHIDChannelError(HIDChannel*, int error) {
    Logger::SharedInstance()->log(Logger::kLevelError, "%s #%u error:%d", "onHIDChannelError", mUserClientId.load(),
                                  error);
    if (currentState() != CLOSED) {
        resetChannel(kInvalidId, kChannelTypeHid, eErrorCodeTryAgain);
    }
}

// ---- MediaChannel::Listener ----

void Client::onMediaChannelHandshakeFailed(MediaChannel*, int) {}
void Client::onMediaChannelHandshakeDone(MediaChannel*) {}  // ready once openMediaChannel has stored it

void Client::onMediaChannelConnectionFailed(MediaChannel*, int error) {
    Logger::SharedInstance()->log(Logger::kLevelError, "%s #%u error:%d", "onMediaChannelConnectionFailed",
                                  mUserClientId.load(), error);
}

void Client::onMediaChannelConnected(MediaChannel*) {}
void Client::onMediaChannelDisconnected(MediaChannel*) {}

void Client::onMediaChannelDataReady(MediaChannel*, unsigned int clientId, unsigned int streamId, _ImageFormat format,
                                     int width, int height, const char* data, int len) {
    report<&Listener::onClientImageThumbnailDataReady>(clientId, streamId, format, width, height, data, len);
}

void Client::onMediaChannelDataEnded(MediaChannel*) {}
void Client::onMediaChannelReadTimeout(MediaChannel*) {}

void Client::onMediaChannelError(MediaChannel*, int error) {
    Logger::SharedInstance()->log(Logger::kLevelError, "%s #%u error:%d", "onMediaChannelError", mUserClientId.load(),
                                  error);
    if (currentState() != CLOSED) {
        resetChannel(kInvalidId, kChannelTypeMedia, eErrorCodeTryAgain);
    }
}

// ---- Stream::Listener and the data listeners of streams opened without their own ----

void Client::onStreamError(Stream*, int) {}

namespace {

void LogStreamChannelError(const char* operation, unsigned int userClientId, Stream* stream, int error) {
    Logger::SharedInstance()->log(Logger::kLevelError, "%s #%u-%u type:%d error:%d", operation, userClientId,
                                  stream->streamId(), static_cast<int>(stream->type()), error);
}

}  // namespace

// Only logs. In a reopen, resetVideoChannel returns its failure to attemptReopen, which arranges
// the next try; a reset from here would add a second one.
void Client::onStreamHandleVideoConnectionFailed(Stream* stream, int error) {
    LogStreamChannelError("onStreamHandleVideoConnectionFailed", mUserClientId.load(), stream, error);
}

void Client::onStreamHandleVideoConfigChanged(Stream*, _VideoCodec, int, int) {}
void Client::onStreamHandleVideoData(Stream*, unsigned long, bool, const char*, int) {}
void Client::onStreamHandleVideoDataEnded(Stream*) {}
void Client::onStreamHandleVideoDataTimeout(Stream*) {}

// A stream that is already closed needs no new channel. The reset passes the id and not the
// pointer, and eventHandlerChannelReset looks the stream up again, as it may be gone by then.
void Client::onStreamHandleVideoDataError(Stream* stream, int error) {
    LogStreamChannelError("onStreamHandleVideoDataError", mUserClientId.load(), stream, error);
    if (currentState() != CLOSED && stream->streamState() != kStreamStateClosed) {
        resetChannel(stream->streamId(), kChannelTypeVideo, eErrorCodeTryAgain);
    }
}

void Client::onStreamHandleVideoDataAckReady(Stream*, unsigned int) {}
void Client::onStreamHandleVideoDataAckTimeout(Stream*, unsigned int) {}

void Client::onStreamHandleAudioConnectionFailed(Stream* stream, int error) {
    LogStreamChannelError("onStreamHandleAudioConnectionFailed", mUserClientId.load(), stream, error);
}

void Client::onStreamHandleAudioData(Stream*, unsigned long, const void*, int) {}
void Client::onStreamHandleAudioDataEnded(Stream*) {}
void Client::onStreamHandleAudioDataTimeout(Stream*) {}

// Resets the audio alone: its retry entry has its own type in the key, so the video channel of the
// same stream is left running.
void Client::onStreamHandleAudioDataError(Stream* stream, int error) {
    LogStreamChannelError("onStreamHandleAudioDataError", mUserClientId.load(), stream, error);
    if (currentState() != CLOSED && stream->streamState() != kStreamStateClosed) {
        resetChannel(stream->streamId(), kChannelTypeAudio, eErrorCodeTryAgain);
    }
}

}  // namespace TSL

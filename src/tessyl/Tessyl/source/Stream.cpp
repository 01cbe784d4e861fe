// One media stream: pre-open and open, its video and audio channels, states, sends and the channels' events.
#include "Stream.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <cstring>

namespace TSL {

namespace {

constexpr int kInfo = Logger::kLevelInfo;
constexpr int kWarning = Logger::kLevelWarning;
constexpr int kError = Logger::kLevelError;

// A nonce travels as the 8 bytes of its value, least significant first.
void PutNonce(uint64_t value, unsigned char out[ChannelConfig::kNonceSize]) {
    for (int i = 0; i < ChannelConfig::kNonceSize; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

// The prefix is joined to the format at compile time, so format has to be a string literal. The
// macro reads mPeerClientId and mStreamId and therefore works only inside Stream's methods.
// __VA_OPT__ adds the comma only when arguments follow, so a plain message compiles too.
#define STREAM_LOG(level, format, ...) \
    Logger::SharedInstance()->log(level, "Stream #%u-%u: " format, mPeerClientId, mStreamId __VA_OPT__(, ) __VA_ARGS__)

Stream::Stream() = default;

// close() does nothing more for a stream that was already closed. Otherwise it frees the channels
// here, while the locks and listener fields they use still exist.
Stream::~Stream() {
    close();
    STREAM_LOG(kInfo, "RELEASED.");
}

// ---- The application's values ----

void Stream::setUserClientId(unsigned int id) { mUserClientId = id; }
unsigned int Stream::userClientId() { return mUserClientId; }
void Stream::setUserStreamId(unsigned int id) { mUserStreamId = id; }
unsigned int Stream::userStreamId() { return mUserStreamId; }
void Stream::setUserData(void* data) { mUserData = data; }
void* Stream::userData() { return mUserData; }
// A null uid is stored as an empty string, so uid() returns a valid C string. The pointer uid()
// hands out is good only until the next setUid or the end of the stream.
void Stream::setUid(const char* uid) { mUid = uid != nullptr ? uid : ""; }
const char* Stream::uid() { return mUid.c_str(); }

// The source is stored only if none is attached, in one atomic step, so of two threads attaching
// at once one gets eErrorCodeBusy. Attaching the same source twice is also Busy; detachSource has
// to come first.
int Stream::attachSource(Source* source) {
    Source* none = nullptr;
    return mSource.compare_exchange_strong(none, source) ? eErrorCodeSuccess : eErrorCodeBusy;
}

// The exchange reads and clears in one step, so two callers can't both receive the same source.
// The stream doesn't delete it.
Source* Stream::detachSource() { return mSource.exchange(nullptr); }
Source* Stream::source() { return mSource; }

unsigned int Stream::peerClientId() { return mPeerClientId; }
unsigned int Stream::streamId() { return mStreamId; }
unsigned int Stream::peerStreamId() { return mPeerStreamId; }
const char* Stream::streamName() { return mConfig.name; }
_StreamType Stream::type() { return static_cast<_StreamType>(mConfig.type); }
const StreamConfig* Stream::config() { return &mConfig; }

// ---- Pre-open, open and close ----

int Stream::preOpen(unsigned int peerClientId, unsigned int streamId, const unsigned char* key,
                    const StreamConfig* config) {
    if (peerClientId < 1 || peerClientId > kMaxPeerClientId || streamId < 1 || streamId > kMaxStreamId ||
        key == nullptr || config == nullptr) {
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    // A valid mPeerClientId is the mark of a pre-opened stream. It stays set until closeLocked, so
    // a second preOpen needs a close in between.
    if (mPeerClientId != kInvalidId) {
        return eErrorCodeBusy;
    }
    mPeerClientId = peerClientId;
    mStreamId = streamId;
    mConfig = *config;
    // The name comes from the caller's struct and may fill the array without a terminator. Ending
    // it here lets streamName() return it as a C string; a name that fills the array loses its
    // last byte.
    mConfig.name[sizeof(mConfig.name) - 1] = '\0';
    std::memcpy(mKey, key, kKeySize);
    mState = kStreamStateClosed;
    mMuted = true;
    mLayoutPosition = kStreamLayoutPositionNone;
    mLayoutRect = StreamLayoutRect{};
    STREAM_LOG(kInfo, "PRE-OPENED.");
    return eErrorCodeSuccess;
}

// Needs an earlier preOpen, and succeeds once per pre-open because mListener marks the stream as
// open. The two data listeners may be null, in which case their events are dropped; listener may
// not. A host of exactly kMaxHostLength characters is accepted.
int Stream::open(const char* host, unsigned short port, unsigned int peerStreamId, unsigned long videoNonce,
                 unsigned long audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                 AudioDataListener* audioDataListener) {
    if (listener == nullptr || host == nullptr || std::strlen(host) > kMaxHostLength) {
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    if (mListener != nullptr) {
        return eErrorCodeBusy;
    }
    if (mPeerClientId == kInvalidId) {
        return eErrorCodeNotInitialized;
    }
    // All of this is set before the channels are opened, because openVideoChannel and
    // openAudioChannel take the address, ids and nonces from these fields. The resets read them
    // again later.
    mHost = host;
    mListener = listener;
    mPeerStreamId = peerStreamId;
    mReceiverVideoNonce = videoNonce;
    mReceiverAudioNonce = audioNonce;
    mPort = port;
    {
        // The listeners are in place before a channel exists, so even its first event finds them.
        std::lock_guard<std::mutex> listenerLock(mVideoListenerLock);
        mVideoDataListener = videoDataListener;
    }
    {
        std::lock_guard<std::mutex> listenerLock(mAudioListenerLock);
        mAudioDataListener = audioDataListener;
    }
    int result = openVideoChannel();
    if (result == eErrorCodeSuccess) {
        result = openAudioChannel();
    }
    if (result != eErrorCodeSuccess) {
        STREAM_LOG(kError, "OPEN FAILED. (%d)", result);
        // Undoes a half-finished open, for example a video channel that opened before the audio
        // channel failed. It clears the pre-open as well, so a retry has to start from preOpen.
        closeLocked();
        return result;
    }
    mState = kStreamStateOpened;
    STREAM_LOG(kInfo, "OPENED. PSID=%u", mPeerStreamId);
    return eErrorCodeSuccess;
}

void Stream::preClose() {
    // Not stop(): close calls this under the lifecycle lock, and a closing stream needs no new
    // serial.
    if (mState != kStreamStateClosed) {
        leaveRun();
        mState = kStreamStateClosed;
    }
}

void Stream::close() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    closeLocked();
}

// Expects mLifecycleLock to be held, which lets open call it on failure without locking twice. It
// runs for a stream that was only pre-opened too, since either mark is enough.
void Stream::closeLocked() {
    if (mListener == nullptr && mPeerClientId == kInvalidId) {
        return;  // neither open nor pre-opened: nothing to undo
    }
    Stream::preClose();  // this close's own bookkeeping, whatever a subclass adds to preClose
    // The channels go before the listeners are cleared, so an event raised while a channel closes
    // can still be delivered.
    releaseAudioChannel();
    releaseVideoChannel();
    {
        std::lock_guard<std::mutex> listenerLock(mVideoListenerLock);
        mVideoDataListener = nullptr;
    }
    {
        std::lock_guard<std::mutex> listenerLock(mAudioListenerLock);
        mAudioDataListener = nullptr;
    }
    mState = kStreamStateClosed;
    mMuted = true;
    mLayoutPosition = kStreamLayoutPositionNone;
    mLayoutRect = StreamLayoutRect{};
    // Logged before mPeerClientId is cleared, because the log prefix prints it. Clearing both
    // marks afterwards is what lets preOpen and open succeed again.
    STREAM_LOG(kInfo, "CLOSED.");
    mListener = nullptr;
    mPeerClientId = kInvalidId;
}

// ---- Channels (mLifecycleLock held) ----

VideoChannel* Stream::createVideoChannel() { return new VideoChannel(); }
AudioChannel* Stream::createAudioChannel() { return new AudioChannel(); }

// Each direction has its own nonce. Sending encrypts with the one the receiver gave to open, and
// receiving decrypts with the one from this stream's own config.
ChannelConfig Stream::channelConfig(uint64_t encryptNonce, uint64_t decryptNonce, uint32_t bufferSize) const {
    ChannelConfig config{};
    config.cipher = static_cast<uint32_t>(mConfig.encryptionType);
    std::memcpy(config.key, mKey, kKeySize);
    PutNonce(encryptNonce, config.encryptNonce);
    PutNonce(decryptNonce, config.decryptNonce);
    config.bufferSize = bufferSize;
    return config;
}

// The channel pointer is changed only with both mLifecycleLock and mVideoLock held, so holding
// either one is enough to read it. That is why stop can use the first and the senders the second.
// A stream without a video codec succeeds here with no channel.
int Stream::openVideoChannel() {
    if (mConfig.videoCodec != kVideoCodecNone) {
        const ChannelConfig config = channelConfig(mReceiverVideoNonce, mConfig.videoNonce, kVideoBufferSize);
        int result;
        {
            std::lock_guard<std::mutex> lock(mVideoLock);
            mVideoChannel = createVideoChannel();
            result = mVideoChannel->open(this, mHost.c_str(), mPort, mPeerClientId, mPeerStreamId, &config);
        }
        if (result != eErrorCodeSuccess) {
            STREAM_LOG(kError, "failed to create video channel. (%d)", result);
            // mVideoLock has to be free by now, because releaseVideoChannel takes it itself and a
            // std::mutex can't be locked twice by one thread. The inner block above ends for that
            // reason.
            releaseVideoChannel();
            return result;
        }
    }
    STREAM_LOG(kInfo, "created video channel.");
    return eErrorCodeSuccess;
}

int Stream::openAudioChannel() {
    if (mConfig.audioCodec != kAudioCodecNone) {
        const ChannelConfig config = channelConfig(mReceiverAudioNonce, mConfig.audioNonce, kAudioBufferSize);
        int result;
        {
            std::lock_guard<std::mutex> lock(mAudioLock);
            mAudioChannel = createAudioChannel();
            result = mAudioChannel->open(this, mHost.c_str(), mPort, mPeerClientId, mPeerStreamId, &config);
        }
        if (result != eErrorCodeSuccess) {
            STREAM_LOG(kError, "failed to create audio channel. (%d)", result);
            releaseAudioChannel();
            return result;
        }
    }
    STREAM_LOG(kInfo, "created audio channel.");
    return eErrorCodeSuccess;
}

void Stream::releaseVideoChannel() {
    if (mVideoChannel == nullptr) {
        return;
    }
    STREAM_LOG(kInfo, "release video channel.");
    // A sender may hold mVideoLock for its whole acknowledgement wait: end the wait first,
    // and keep later senders out until the channel is gone.
    mVideoReleasing = true;
    mVideoChannel->wakeSender();
    {
        // Getting the lock means no send is inside the channel. A sender that was queued for it
        // sees mVideoReleasing and returns eErrorCodeTryAgain, or finds the pointer null once the
        // flag is down.
        std::lock_guard<std::mutex> lock(mVideoLock);
        mVideoChannel->close();
        delete mVideoChannel;
        mVideoChannel = nullptr;
    }
    mVideoReleasing = false;
}

void Stream::releaseAudioChannel() {
    if (mAudioChannel == nullptr) {
        return;
    }
    STREAM_LOG(kInfo, "release audio channel.");
    mAudioReleasing = true;  // an audio send never waits: only keep later senders out
    {
        std::lock_guard<std::mutex> lock(mAudioLock);
        mAudioChannel->close();
        delete mAudioChannel;
        mAudioChannel = nullptr;
    }
    mAudioReleasing = false;
}

// Replaces only the video channel and leaves the stream's state and listeners alone. If the new
// channel fails to open, mVideoReady stays false and sendVideo keeps answering eErrorCodeTryAgain
// until giveUpVideoChannel is called.
int Stream::resetVideoChannel() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    STREAM_LOG(kInfo, "reset the video channel.");
    mVideoReady = false;  // true again when the new channel's handshake is done
    releaseVideoChannel();
    return openVideoChannel();
}

int Stream::resetAudioChannel() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    STREAM_LOG(kInfo, "reset the audio channel.");
    mAudioReady = false;
    releaseAudioChannel();
    return openAudioChannel();
}

// Meant for after a failed reset, which leaves no channel behind. With the flag raised, sendVideo
// gets past its first check and answers eErrorCodeNotInitialized instead of eErrorCodeTryAgain, so
// the caller learns that retrying won't help.
void Stream::giveUpVideoChannel() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    mVideoReady = true;  // sendVideo then finds no channel
}

void Stream::giveUpAudioChannel() {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    mAudioReady = true;
}

// ---- Sends ----

int Stream::sendVideo(unsigned long timestamp, bool keyFrame, int width, int height, const char* data, int len,
                      int extra) {
    // Checked before locking, so a caller gets its answer at once while a reset or handshake is
    // under way.
    if (!mVideoReady) {
        return eErrorCodeTryAgain;
    }
    // Held for the whole send, including any wait for an acknowledgement. Sends therefore run one
    // at a time, and the channel can't be deleted under them.
    std::lock_guard<std::mutex> lock(mVideoLock);
    if (mVideoReleasing) {
        return eErrorCodeTryAgain;
    }
    if (mVideoChannel == nullptr) {
        return eErrorCodeNotInitialized;
    }
    return mVideoChannel->send(timestamp, keyFrame, width, height, static_cast<_VideoCodec>(mConfig.videoCodec),
                               data, len, extra);
}

int Stream::sendAudio(unsigned long timestamp, const char* data, int len) {
    if (!mAudioReady) {
        return eErrorCodeTryAgain;
    }
    std::lock_guard<std::mutex> lock(mAudioLock);
    if (mAudioReleasing) {
        return eErrorCodeTryAgain;
    }
    if (mAudioChannel == nullptr) {
        return eErrorCodeNotInitialized;
    }
    return mAudioChannel->send(timestamp, data, len);
}

// Doesn't look at the ready flags, so a keep-alive can go out before the handshake is done. The
// video lock is dropped before the audio lock is taken, so the two are never held together.
void Stream::sendKeepAlive(unsigned long sync, unsigned long ack) {
    {
        std::lock_guard<std::mutex> lock(mVideoLock);
        if (mVideoChannel != nullptr && !mVideoReleasing) {
            mVideoChannel->sendKeepAlive(sync, ack);
        }
    }
    std::lock_guard<std::mutex> lock(mAudioLock);
    if (mAudioChannel != nullptr && !mAudioReleasing) {
        mAudioChannel->sendKeepAlive(sync, ack);
    }
}

// ---- State ----

void Stream::setStreamState(_StreamState state) {
    if (mState != kStreamStateClosed) {
        mState = state;
    }
}

_StreamState Stream::streamState() { return static_cast<_StreamState>(mState.load()); }

// Starting a running stream is a harmless success, and a paused one is handed to resume. A closed
// stream gets eErrorCodeNotInitialized.
int Stream::start() {
    switch (mState.load()) {
    case kStreamStateOpened:
        // The serial was set to 1 by the channel's open or by the last stop, not here: the
        // stream manager starts the media source before the stream, so a first unit may
        // already be on the wire with serial 1, and a reset now would number the next one 1
        // as well.
        mState = kStreamStateStarted;
        return eErrorCodeSuccess;
    case kStreamStatePaused:
        return resume();
    case kStreamStateStarted:
        return eErrorCodeSuccess;
    default:
        return eErrorCodeNotInitialized;
    }
}

// Moves a paused or started stream back to opened and returns true only to the caller that made
// the change. A failed exchange reloads state, so if pause turns started into paused in between,
// the loop tries again with paused. After a success state still holds the old value, which the
// return tests.
bool Stream::leaveRun() {
    int32_t state = mState;
    while ((state == kStreamStatePaused || state == kStreamStateStarted) &&
           !mState.compare_exchange_weak(state, kStreamStateOpened)) {
    }
    return state == kStreamStatePaused || state == kStreamStateStarted;
}

void Stream::stop() {
    // Of two simultaneous stops only one gets past this, so the serial is reset once per run.
    if (!leaveRun()) {
        return;
    }
    // The next start numbers its units from 1 again. The source was stopped before the
    // stream, so no unit of this run is still on its way.
    std::lock_guard<std::mutex> lock(mLifecycleLock);  // not mVideoLock: a sender may wait under it
    if (mVideoChannel != nullptr) {
        mVideoChannel->reset();
    }
}

void Stream::pause() {
    int32_t started = kStreamStateStarted;
    // Only a started stream can be paused; in any other state the exchange fails and nothing
    // changes.
    mState.compare_exchange_strong(started, kStreamStatePaused);
}

int Stream::resume() {
    switch (mState.load()) {
    case kStreamStateOpened:
        return start();
    case kStreamStatePaused:
        mState = kStreamStateStarted;
        return eErrorCodeSuccess;
    case kStreamStateStarted:
        return eErrorCodeSuccess;
    default:
        return eErrorCodeNotInitialized;
    }
}

void Stream::reqKeyFrame() {}
void Stream::mute() { mMuted = true; }
int Stream::unmute() {
    mMuted = false;
    return eErrorCodeSuccess;
}
bool Stream::isMuted() { return mMuted; }
void Stream::setVolume(unsigned char volume) { mVolume = volume; }
unsigned char Stream::volume() { return mVolume; }

// A null rect changes the position and keeps the rectangle set earlier. streamLayoutRect returns a
// pointer to the member itself, so a later call here changes what its holder sees.
void Stream::setStreamLayout(_StreamLayoutPosition position, const StreamLayoutRect* rect) {
    mLayoutPosition = position;
    if (rect != nullptr) {
        mLayoutRect = *rect;
    }
}

_StreamLayoutPosition Stream::streamLayoutPosition() { return mLayoutPosition; }
const StreamLayoutRect* Stream::streamLayoutRect() { return &mLayoutRect; }

// ---- Video channel events ----

void Stream::onVideoChannelHandshakeFailed(VideoChannel*, int) {}
// Opens the gate for sendVideo, which answers eErrorCodeTryAgain while the flag is false.
void Stream::onVideoChannelHandshakeDone(VideoChannel*) { mVideoReady = true; }

void Stream::onVideoChannelConnectionFailed(VideoChannel*, int error) {
    // The lock stays held during the callback, here and in the other video events. closeLocked
    // takes it to clear the listener, so once that is done no callback is running and none will
    // follow. For the same reason a callback must not close this stream from its own thread: it
    // would wait for itself.
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener != nullptr) {
        mVideoDataListener->onStreamHandleVideoConnectionFailed(this, error);
    }
}

void Stream::onVideoChannelConnected(VideoChannel*) {}
void Stream::onVideoChannelDisconnected(VideoChannel*) {}

void Stream::onVideoChannelConfigChanged(VideoChannel*, _VideoCodec codec, int width, int height) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener == nullptr) {
        STREAM_LOG(kWarning, "DROP VIDEO CONFIG DATA.");
        return;
    }
    mVideoDataListener->onStreamHandleVideoConfigChanged(this, codec, width, height);
}

// The data pointer is passed straight on without a copy. With no listener the unit is dropped with
// a warning, while the audio counterpart drops it silently.
void Stream::onVideoChannelDataReady(VideoChannel*, uint64_t timestamp, bool keyFrame, const char* data,
                                     int len) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener == nullptr) {
        STREAM_LOG(kWarning, "DROP VIDEO DATA. (%d)", len);
        return;
    }
    mVideoDataListener->onStreamHandleVideoData(this, timestamp, keyFrame, data, len);
}

void Stream::onVideoChannelDataEnded(VideoChannel*) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener == nullptr) {
        STREAM_LOG(kWarning, "DROP VIDEO END DATA.");
        return;
    }
    mVideoDataListener->onStreamHandleVideoDataEnded(this);
}

void Stream::onVideoChannelReadTimeout(VideoChannel*) {}

void Stream::onVideoChannelError(VideoChannel*, int error) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener != nullptr) {
        mVideoDataListener->onStreamHandleVideoDataError(this, error);
    }
}

void Stream::onVideoChannelDataAckTimeout(VideoChannel*, unsigned int serial) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener != nullptr) {
        mVideoDataListener->onStreamHandleVideoDataAckTimeout(this, serial);
    }
}

void Stream::onVideoChannelDataAckReady(VideoChannel*, unsigned int serial) {
    std::lock_guard<std::mutex> lock(mVideoListenerLock);
    if (mVideoDataListener != nullptr) {
        mVideoDataListener->onStreamHandleVideoDataAckReady(this, serial);
    }
}

// ---- Audio channel events ----

void Stream::onAudioChannelHandshakeFailed(AudioChannel*, int) {}
// The audio gate is separate from the video one, so audio can be sent before the video handshake
// is done, and the other way round.
void Stream::onAudioChannelHandshakeDone(AudioChannel*) { mAudioReady = true; }

void Stream::onAudioChannelConnectionFailed(AudioChannel*, int error) {
    // Audio events have their own lock, so a slow video callback doesn't hold them up. The rule
    // about not closing the stream from inside a callback applies here too.
    std::lock_guard<std::mutex> lock(mAudioListenerLock);
    if (mAudioDataListener != nullptr) {
        mAudioDataListener->onStreamHandleAudioConnectionFailed(this, error);
    }
}

void Stream::onAudioChannelConnected(AudioChannel*) {}
void Stream::onAudioChannelDisconnected(AudioChannel*) {}

void Stream::onAudioChannelDataReady(AudioChannel*, uint64_t timestamp, const char* data, int len) {
    std::lock_guard<std::mutex> lock(mAudioListenerLock);
    if (mAudioDataListener != nullptr) {
        mAudioDataListener->onStreamHandleAudioData(this, timestamp, data, len);
    }
}

void Stream::onAudioChannelDataEnded(AudioChannel*) {
    std::lock_guard<std::mutex> lock(mAudioListenerLock);
    if (mAudioDataListener != nullptr) {
        mAudioDataListener->onStreamHandleAudioDataEnded(this);
    }
}

void Stream::onAudioChannelReadTimeout(AudioChannel*) {}

void Stream::onAudioChannelError(AudioChannel*, int error) {
    std::lock_guard<std::mutex> lock(mAudioListenerLock);
    if (mAudioDataListener != nullptr) {
        mAudioDataListener->onStreamHandleAudioDataError(this, error);
    }
}

}  // namespace TSL

// One media stream to a receiver: a video and an audio data channel, the stream's state, its data listeners and its sends.
#pragma once

#include "AudioChannel.h"
#include "DataChannel.h"
#include "RPCCommon.h"
#include "VideoChannel.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace TSL {

// An object of the application's that it attaches to a stream; the stream only keeps it.
class Source;

enum _StreamState : int32_t {
    kStreamStateClosed = 0,   // not open
    kStreamStateOpened = 1,   // open and stopped
    kStreamStatePaused = 2,
    kStreamStateStarted = 3,
};

// A stream's rectangle on the receiver's screen; -1 where unknown.
struct StreamLayoutRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// An output stream sends the unit's pictures and sound (sendVideo, sendAudio); an input
// stream hands the receiver's to its data listeners. The stream manager creates, pre-opens
// and deletes streams; the client opens them once the receiver has answered "OpenStream".
// The state machine is bookkeeping only: it changes no packets, except that starting from
// state 1 restarts the video serial at 1.
//
// Threads and locks:
// - mLifecycleLock serialises preOpen, open, close and the channel resets, and guards the
//   identity (ids, configuration, key, host, port, nonces) and mListener. preOpen and close
//   run on the stream manager's thread, open and the resets on the client's.
// - mVideoLock (mAudioLock) is held for each whole send on that channel, the up-to-5,000 ms
//   acknowledgement wait included, and while the channel is created or released. The
//   channel pointer is written under both it and mLifecycleLock, so it may be read under
//   either. Before a release takes the channel lock it wakes a sender waiting for an
//   acknowledgement, so a close or reset never waits out that wait.
// - mVideoListenerLock (mAudioListenerLock) guards the data listener and every call into
//   it; close clears the listener under it, so no data call begins after close.
// - The channels call in on their receiver threads (data, errors) and on the thread that
//   opens them (connection events). Data listeners are called there, under their lock: they
//   must return promptly and must not open, close, reset or change the state of the stream.
// - State, mute, volume, ready flags and the application's numbers are atomics; the layout
//   is set and read on the stream manager's thread.
class Stream : private VideoChannel::Listener, private AudioChannel::Listener {
public:
    // The owner (the client). The stream itself never calls it.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onStreamError(Stream* stream, int error) = 0;
    };

    // Incoming video and the video channel's events, on that channel's threads.
    class VideoDataListener {
    public:
        virtual ~VideoDataListener() = default;
        virtual void onStreamHandleVideoConnectionFailed(Stream* stream, int error) = 0;
        virtual void onStreamHandleVideoConfigChanged(Stream* stream, _VideoCodec codec, int width, int height) = 0;
        // data is valid during the call only.
        virtual void onStreamHandleVideoData(Stream* stream, unsigned long timestamp, bool keyFrame, const char* data,
                                             int len) = 0;
        virtual void onStreamHandleVideoDataEnded(Stream* stream) = 0;
        virtual void onStreamHandleVideoDataTimeout(Stream* stream) = 0;  // never called by the stream
        virtual void onStreamHandleVideoDataError(Stream* stream, int error) = 0;
        virtual void onStreamHandleVideoDataAckReady(Stream* stream, unsigned int serial) = 0;
        virtual void onStreamHandleVideoDataAckTimeout(Stream* stream, unsigned int serial) = 0;
    };

    // Incoming sound and the audio channel's events, on that channel's threads.
    class AudioDataListener {
    public:
        virtual ~AudioDataListener() = default;
        virtual void onStreamHandleAudioConnectionFailed(Stream* stream, int error) = 0;
        // data is valid during the call only.
        virtual void onStreamHandleAudioData(Stream* stream, unsigned long timestamp, const void* data, int len) = 0;
        virtual void onStreamHandleAudioDataEnded(Stream* stream) = 0;
        virtual void onStreamHandleAudioDataTimeout(Stream* stream) = 0;  // never called by the stream
        virtual void onStreamHandleAudioDataError(Stream* stream, int error) = 0;
    };

    static constexpr unsigned int kInvalidId = 0xFFFFFFFF;
    static constexpr unsigned int kMaxPeerClientId = 16777215;
    static constexpr unsigned int kMaxStreamId = 65535;
    static constexpr int kKeySize = 32;
    static constexpr int kMaxHostLength = 255;
    static constexpr unsigned char kDefaultVolume = 50;
    static constexpr uint32_t kVideoBufferSize = 2097152;
    static constexpr uint32_t kAudioBufferSize = 262144;

    Stream();
    // Closes the stream.
    ~Stream() override;

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The application's numbers and data, kept for it.
    virtual void setUserClientId(unsigned int id);
    virtual unsigned int userClientId();
    virtual void setUserStreamId(unsigned int id);
    virtual unsigned int userStreamId();
    virtual void setUserData(void* data);
    virtual void* userData();
    // The receiver's UID as the application names it; null sets the empty string.
    // Set and read on the client's thread.
    virtual void setUid(const char* uid);
    virtual const char* uid();
    // 0, or -994 when a source is attached already.
    virtual int attachSource(Source* source);
    // The attached source, which the stream then forgets.
    virtual Source* detachSource();
    virtual Source* source();

    virtual unsigned int peerClientId();
    virtual unsigned int streamId();
    virtual unsigned int peerStreamId();
    virtual const char* streamName();
    virtual _StreamType type();
    virtual const StreamConfig* config();

    // Takes the receiver's client id, the local stream number, a copy of the 32-byte session
    // key and of config; state 0. -998 for an id out of range or a null key or config, -994
    // when pre-opened already.
    virtual int preOpen(unsigned int peerClientId, unsigned int streamId, const unsigned char* key,
                        const StreamConfig* config);
    // Connects the video channel (when the configuration has a video codec), then the audio
    // channel (with an audio codec), to host:port with the receiver's stream number and
    // nonces; state 1. -998 for a null listener or host or a host over 255 characters,
    // -994 when open already, -997 when not pre-opened; a channel's failure closes the
    // stream (it is no longer pre-opened) and is returned.
    virtual int open(const char* host, unsigned short port, unsigned int peerStreamId, unsigned long videoNonce,
                     unsigned long audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                     AudioDataListener* audioDataListener);
    // Stops a stream that is not closed and sets state 0.
    virtual void preClose();
    // Releases both channels, clears the listeners and the pre-open; may be pre-opened again.
    virtual void close();

    // Changes the state only when it is not 0.
    virtual void setStreamState(_StreamState state);
    virtual _StreamState streamState();
    // State 0: -997; 1: state 3, the serial as the open or the last stop left it (1); 2: as
    // resume; 3: 0.
    virtual int start();
    // State 2 or 3 becomes 1, and the video serial restarts at 1 for the next start.
    virtual void stop();
    // State 3 becomes 2.
    virtual void pause();
    // State 0: -997; 1: as start; 2: state 3; 3: 0.
    virtual int resume();
    // Nothing: key frames are asked of the media side through the stream manager.
    virtual void reqKeyFrame();
    virtual void mute();
    virtual int unmute();  // 0
    virtual bool isMuted();
    virtual void setVolume(unsigned char volume);
    virtual unsigned char volume();
    // Copies rect when it is not null.
    virtual void setStreamLayout(_StreamLayoutPosition position, const StreamLayoutRect* rect);
    virtual _StreamLayoutPosition streamLayoutPosition();
    virtual const StreamLayoutRect* streamLayoutRect();

    // One access unit on the video channel with the stream's codec, on the caller's thread;
    // in acknowledgement mode it waits for the receiver's acknowledgement. -989 while the
    // channel is being reset or released, -997 without a video channel, else the channel's
    // result. extra is carried in the configuration packet (the application passes 0).
    virtual int sendVideo(unsigned long timestamp, bool keyFrame, int width, int height, const char* data, int len,
                          int extra);
    // One block of sound on the audio channel: -989 while it is being reset or released,
    // -997 without one, else the channel's result.
    virtual int sendAudio(unsigned long timestamp, const char* data, int len);
    // A keep-alive packet on the video channel, then on the audio channel.
    virtual void sendKeepAlive(unsigned long sync, unsigned long ack);
    // Closes the channel and connects a new one: 0 or the failure. Sends answer -989 until
    // the new channel's handshake is done.
    virtual int resetVideoChannel();
    virtual int resetAudioChannel();
    // No reset of that channel is coming any more: while it has none, its senders answer -997
    // instead of -989.
    void giveUpVideoChannel();
    void giveUpAudioChannel();

protected:
    // The channel objects open connects; tests put configured ones in their place.
    virtual VideoChannel* createVideoChannel();
    virtual AudioChannel* createAudioChannel();

private:
    // State 2 or 3 becomes 1; true when it did. No lock.
    bool leaveRun();
    // mLifecycleLock held by the callers of these.
    int openVideoChannel();
    int openAudioChannel();
    void releaseVideoChannel();
    void releaseAudioChannel();
    ChannelConfig channelConfig(uint64_t encryptNonce, uint64_t decryptNonce, uint32_t bufferSize) const;
    void closeLocked();

    // VideoChannel::Listener
    void onVideoChannelHandshakeFailed(VideoChannel* channel, int error) override;
    void onVideoChannelHandshakeDone(VideoChannel* channel) override;
    void onVideoChannelConnectionFailed(VideoChannel* channel, int error) override;
    void onVideoChannelConnected(VideoChannel* channel) override;
    void onVideoChannelDisconnected(VideoChannel* channel) override;
    void onVideoChannelConfigChanged(VideoChannel* channel, _VideoCodec codec, int width, int height) override;
    void onVideoChannelDataReady(VideoChannel* channel, uint64_t timestamp, bool keyFrame, const char* data,
                                 int len) override;
    void onVideoChannelDataEnded(VideoChannel* channel) override;
    void onVideoChannelReadTimeout(VideoChannel* channel) override;
    void onVideoChannelError(VideoChannel* channel, int error) override;
    void onVideoChannelDataAckTimeout(VideoChannel* channel, unsigned int serial) override;
    void onVideoChannelDataAckReady(VideoChannel* channel, unsigned int serial) override;

    // AudioChannel::Listener
    void onAudioChannelHandshakeFailed(AudioChannel* channel, int error) override;
    void onAudioChannelHandshakeDone(AudioChannel* channel) override;
    void onAudioChannelConnectionFailed(AudioChannel* channel, int error) override;
    void onAudioChannelConnected(AudioChannel* channel) override;
    void onAudioChannelDisconnected(AudioChannel* channel) override;
    void onAudioChannelDataReady(AudioChannel* channel, uint64_t timestamp, const char* data, int len) override;
    void onAudioChannelDataEnded(AudioChannel* channel) override;
    void onAudioChannelReadTimeout(AudioChannel* channel) override;
    void onAudioChannelError(AudioChannel* channel, int error) override;

    std::mutex mLifecycleLock;
    Listener* mListener = nullptr;  // the stream counts as open while it is set

    std::mutex mVideoListenerLock;
    VideoDataListener* mVideoDataListener = nullptr;
    std::mutex mAudioListenerLock;
    AudioDataListener* mAudioDataListener = nullptr;

    std::string mUid;
    std::atomic<unsigned int> mUserClientId{kInvalidId};
    std::atomic<unsigned int> mUserStreamId{kInvalidId};
    std::atomic<void*> mUserData{nullptr};
    std::atomic<Source*> mSource{nullptr};

    // Identity: written by preOpen and close, read in between.
    unsigned int mPeerClientId = kInvalidId;
    unsigned int mStreamId = kInvalidId;
    StreamConfig mConfig{};
    unsigned char mKey[kKeySize] = {};
    unsigned int mPeerStreamId = kInvalidId;
    uint64_t mReceiverVideoNonce = 0;
    uint64_t mReceiverAudioNonce = 0;
    std::string mHost;
    unsigned short mPort = 0;

    std::atomic<int32_t> mState{kStreamStateClosed};
    std::atomic<bool> mMuted{true};
    std::atomic<unsigned char> mVolume{kDefaultVolume};
    _StreamLayoutPosition mLayoutPosition = kStreamLayoutPositionNone;
    StreamLayoutRect mLayoutRect{};

    std::mutex mVideoLock;
    VideoChannel* mVideoChannel = nullptr;  // owned
    std::atomic<bool> mVideoReady{true};     // false from a reset until the new handshake is done
    std::atomic<bool> mVideoReleasing{false};  // a release is waking the sender and taking the lock
    std::mutex mAudioLock;
    AudioChannel* mAudioChannel = nullptr;  // owned
    std::atomic<bool> mAudioReady{true};
    std::atomic<bool> mAudioReleasing{false};
};

}  // namespace TSL

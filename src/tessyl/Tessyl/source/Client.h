// The session with one receiver: command channel, log-in, keep-alive, streams, HID and media channels, all driven by one event thread.
#pragma once

#include "Channel.h"
#include "CommandChannel.h"
#include "ConditionVariable.h"
#include "HIDChannel.h"
#include "Logger.h"
#include "MediaChannel.h"
#include "RPCCommon.h"
#include "SessionKey.h"
#include "Stream.h"
#include "StreamManager.h"
#include "TSLCommon.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace TSL {

// "ReqSetRemoteView" carries the state as its integer.
enum _RemoteViewState : int32_t {
    kRemoteViewStateOff = 0,
    kRemoteViewStateOn = 1,
};

// One connection of the unit with one receiver. Every public operation checks its arguments
// and queues an event; one event thread handles the events in arrival order through a table
// of 84 handlers, and everything the client learns goes up through its Listener. A client is
// used for one receiver, then closed, and deleted by the ObjectRecycler (never from one of
// its own listener calls, which run on the thread its destructor joins).
//
// Threads:
// - The posting operations may be called from any thread. mQueueLock guards mQueue and the
//   test of mRunning in post; it is never held while an event is dispatched.
// - The event thread runs every handler and therefore every listener call, except
//   onClientMouseEvent, onClientTouchEvent and onClientImageThumbnailDataReady, which come on
//   the HID or media channel's receiver thread.
// - The connection state, the records, the stream tables, the request registry and the
//   keep-alive times belong to the event thread (after open), and to close once the thread
//   has stopped. Values the application reads from other threads are atomics, or copies
//   taken under mRecordsLock.
// - mHidLock and mMediaLock guard the two channel pointers against the application's
//   sending threads; a channel is taken out under its lock and deleted outside it.
// - open and close belong to the application's thread and must not run on the event
//   thread (close joins it); forwardImage waits for the event thread and refuses to run on it.
// - The command channel calls the CommandChannel::Listener operations on its receiver
//   thread, its request checker thread, and (while opening or closing) on the event thread;
//   each only queues an event and never waits for the event thread, so closing the channel
//   from the event thread cannot meet a receiver thread waiting for it.
//
// Connections: every command channel the client opens gets a new serial number, and each
// event the channel causes carries the serial of its connection. Once that connection has
// ended, its late events are dropped, so they can never act on the next connection.
class Client : private CommandChannel::Listener,
               private HIDChannel::Listener,
               private MediaChannel::Listener,
               private Stream::Listener,
               private Stream::VideoDataListener,
               private Stream::AudioDataListener {
public:
    // Everything the client reports. Operations run on the client's event thread, except the
    // mouse, touch and image operations (HID or media receiver thread). They may call the
    // client's posting operations; they must not call close, delete the client or wait for
    // it (forwardImage). Records passed by pointer are valid during the call only.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onClientWillConnectTo(Client* client, const char* host, unsigned short port) = 0;
        virtual void onClientConnectionFailed(Client* client, int error) = 0;
        virtual void onClientConnected(Client* client) = 0;
        virtual void onClientWillDisconnect(Client* client) = 0;
        // Once per connection (and once for a disconnect without one): state CLOSED.
        virtual void onClientDisconnected(Client* client) = 0;
        virtual void onClientSetCapabilities(Client* client, const ServerCapabilities* capabilities,
                                             const char* options) = 0;
        virtual void onClientUpdateServerInformations(Client* client, const ServerInformations* informations) = 0;
        virtual void onClientSetPinCodeConfig(Client* client, const PinCodeConfig* config) = 0;
        virtual void onClientLoginFailed(Client* client, int error) = 0;
        virtual void onClientLoggedIn(Client* client) = 0;
        virtual void onClientLoggedOut(Client* client) = 0;
        virtual void onClientOpenStreamFailed(Client* client, unsigned int streamId, _StreamType type, int error) = 0;
        virtual void onClientStreamOpened(Client* client, Stream* stream) = 0;
        virtual void onClientStreamWillBeClosed(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamClosed(Client* client, unsigned int streamId) = 0;
        virtual void onClientStartStreamFailed(Client* client, unsigned int streamId, int error) = 0;
        virtual void onClientStreamStarted(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamStopped(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamPaused(Client* client, unsigned int streamId) = 0;
        virtual void onClientResumeStreamFailed(Client* client, unsigned int streamId, int error) = 0;
        virtual void onClientStreamResumed(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamMuted(Client* client, unsigned int streamId) = 0;
        virtual void onClientUnmuteStreamFailed(Client* client, unsigned int streamId, int error) = 0;
        virtual void onClientUnmuteStream(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamUnmuted(Client* client, unsigned int streamId) = 0;
        virtual void onClientStreamVolumeChanged(Client* client, unsigned int streamId, unsigned char volume) = 0;
        virtual void onClientStreamLayoutChanged(Client* client, unsigned int streamId, _StreamLayoutPosition position,
                                                 const StreamLayoutRect* rect, int numOfProjectings,
                                                 int fpsMaximum) = 0;
        virtual void onClientLocked(Client* client) = 0;
        virtual void onClientUnlocked(Client* client) = 0;
        virtual void onClientRemoteViewEnabled(Client* client, bool enabled) = 0;
        virtual void onClientKickOut(Client* client, int reason) = 0;
        virtual void onClientMouseEvent(Client* client, const MouseEvent* event) = 0;
        virtual void onClientTouchEvent(Client* client, const TouchEvent* event) = 0;
        virtual void onClientError(Client* client, int error) = 0;
        virtual void onClientCommandError(Client* client, int error) = 0;
        virtual void onClientImageThumbnailDataReady(Client* client, unsigned int clientId, unsigned int streamId,
                                                     _ImageFormat format, int width, int height, const char* data,
                                                     int length) = 0;
        virtual void onClientNotifyRemoteViewCount(Client* client, unsigned int count) = 0;
        virtual void onClientNotifyModeratorInformations(Client* client, ModeratorInformations* informations) = 0;
        virtual void onClientNotifyClientLogIn(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyClientLogOut(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamOpened(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamClosed(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamStarted(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamStopped(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamPaused(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamResumed(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamMuted(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamUnmuted(Client* client, StreamInformations* informations) = 0;
        virtual void onClientNotifyStreamLayoutChanged(Client* client, StreamInformations* informations) = 0;
        virtual void onClientForwardMessage(Client* client, const char* text) = 0;
        virtual void onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) = 0;
        virtual void onClientVCUnavailable(Client* client) = 0;
    };

    enum State : uint32_t {
        CLOSED = 0,      // not open, or the connection is gone
        LOGGED_OUT = 1,  // open, or connected without log-in
        LOGGING_IN = 2,  // a "LogIn" request is on its way
        LOGGED_IN = 3,
    };

    enum _EventCode : int32_t {
        kEventNop = 0,
        kEventRpcRequestTimeout = 1,
        kEventRpcError = 2,
        kEventRpcResponse = 3,
        kEventReadTimeout = 4,
        kEventError = 5,
        kEventConnect = 6,
        kEventConnected = 7,
        kEventConnectFailed = 8,
        kEventDisconnect = 9,
        kEventDisconnected = 10,
        kEventSetCapabilities = 11,
        kEventUpdateServerInformations = 12,
        kEventSetPinCodeConfig = 13,
        kEventLogIn = 14,
        kEventResultOfLogin = 15,
        kEventLogOut = 16,
        kEventReqKeepAlive = 17,
        kEventKeepAlive = 18,
        kEventOpenStream = 19,
        kEventResultOfOpenStream = 20,
        kEventStreamReady = 21,
        kEventStreamError = 22,
        kEventCloseStream = 23,
        kEventStartStream = 24,
        kEventResultOfStartStream = 25,
        kEventStopStream = 26,
        kEventPauseStream = 27,
        kEventResumeStream = 28,
        kEventResultOfResumeStream = 29,
        kEventMuteStream = 30,
        kEventUnmuteStream = 31,
        kEventResultOfUnmute = 32,
        kEventSetStreamVolume = 33,
        kEventFullScreen = 34,
        kEventAutoLayout = 35,
        kEventSetStreamLayoutPosition = 36,
        kEventStreamLayoutChanged = 37,
        kEventLocked = 38,
        kEventUnlocked = 39,
        kEventRemoteViewEnabled = 40,
        kEventKickOut = 41,
        kEventReqMuteStream = 42,
        kEventReqUnmuteStream = 43,
        kEventReqStartStream = 44,
        kEventReqStopStream = 45,
        kEventReqPauseStream = 46,
        kEventReqResumeStream = 47,
        kEventReqKeyFrame = 48,
        kEventReqSetStreamLayoutPosition = 49,
        kEventForwardMessage = 50,
        kEventForwardServerMessage = 51,
        kEventForwardImage = 52,
        kEventNotifyRemoteViewCount = 53,
        kEventRefreshModeratorInformations = 54,
        kEventNotifyModeratorInformations = 55,
        kEventNotifyClientLogIn = 56,
        kEventNotifyClientLogOut = 57,
        kEventNotifyStreamOpened = 58,
        kEventNotifyStreamClosed = 59,
        kEventNotifyStreamStarted = 60,
        kEventNotifyStreamStopped = 61,
        kEventNotifyStreamPaused = 62,
        kEventNotifyStreamResumed = 63,
        kEventNotifyStreamMuted = 64,
        kEventNotifyStreamUnmuted = 65,
        kEventNotifyStreamLayoutChanged = 66,
        kEventReqSetRemoteView = 67,
        kEventReqSwapStreamLayoutPosition = 68,
        kEventReq2KickOut = 69,
        kEventReq2StartStream = 70,
        kEventReq2StopStream = 71,
        kEventReq2PauseStream = 72,
        kEventReq2ResumeStream = 73,
        kEventReq2MuteStream = 74,
        kEventReq2UnmuteStream = 75,
        kEventReq2SetStreamLayoutPosition = 76,
        kEventReq2KickOutAll = 77,
        kEventReq2StopAll = 78,
        kEventReq2MuteAll = 79,
        kEventReq2UnmuteAll = 80,
        kEventVCAvailable = 81,
        kEventVCUnavailable = 82,
        kEventChannelReset = 83,
        kEventCount = 84
    };

    // ---- Sizes and timings ----
    static constexpr unsigned int kInvalidId = 0xFFFFFFFF;
    static constexpr unsigned int kHidStreamId = 0xFFFFFFFF;    // second handshake word of the HID channel
    static constexpr unsigned int kMediaStreamId = 0xFFFFFFFE;  // and of the media channel
    static constexpr int kHostSize = 256;                       // at most 255 characters
    static constexpr int kMaxNameLength = 255;                  // user and stream names
    static constexpr int kMaxTokenLength = 32;                  // the access token
    static constexpr int kOptionsSize = 4096;                   // the receiver's options text, terminated
    static constexpr int kRpcMessageSize = 256;                 // an error answer's text, terminated
    static constexpr int kMaxForwardMessageLength = kForwardMessageSize - 1;
    // "UpdateClientInformations" with every text at its longest does not fit kMessageBufferSize.
    static constexpr int kInformationsBufferSize = 4096;
    static constexpr unsigned short kRefusedPort = 20324;  // never connected to
    static constexpr int kMaxImageLength = 2096896;

    // Application types: 2 and 3 open the HID channel at log-in, 3 keeps short timings,
    // 4 is a moderator and needs the receiver's media feature.
    static constexpr int32_t kAppTypeHid = 2;
    static constexpr int32_t kAppTypeFastKeepAlive = 3;
    static constexpr int32_t kAppTypeModerator = 4;
    static constexpr uint64_t kServerFeatureMediaChannel = 0x2;
    static constexpr int kModeratorKickOutReason = 3;

    // In milliseconds of the client's clock (TickMillis unless a test sets one).
    static constexpr uint32_t kEventLoopHookIntervalMs = 1000;
    static constexpr uint32_t kKeepAliveIntervalMs = 10000;
    static constexpr uint32_t kFastKeepAliveIntervalMs = 3000;
    static constexpr uint32_t kSilenceLimitMs = 30000;
    static constexpr uint32_t kFastSilenceLimitMs = 9000;
    static constexpr uint32_t kLoggedOutSilenceLimitMs = 180000;
    static constexpr uint32_t kDataKeepAliveIntervalMs = 60000;
    static constexpr uint32_t kAttachTimeoutMs = 15000;
    // A channel that fails to (re)open is tried again after 1, 2, 4 ... s (never more than
    // kChannelResetMaxDelayMs apart) until kMaxChannelResetAttempts opens in a row failed;
    // an open that succeeds ends the series.
    static constexpr int kMaxChannelResetAttempts = 4;
    static constexpr uint32_t kChannelResetFirstDelayMs = 1000;
    static constexpr uint32_t kChannelResetMaxDelayMs = 16000;
    static constexpr uint32_t kHidBufferSize = 262144;
    static constexpr uint32_t kMediaBufferSize = 2097152;

    // The client's clock: wrapping milliseconds, callable from any thread. Tests drive it by
    // hand and shorten how long the idle event thread sleeps between looks at it.
    using Clock = uint32_t (*)();
    struct _Timing {
        Clock clock = nullptr;                       // null: TickMillis
        uint32_t idleWaitMs = kEventLoopHookIntervalMs;  // the idle thread's longest sleep
    };

    // ---- Event record ----
    // Payloads of the events; the comment names the events that use each.
    struct _RpcPayload {  // 1 RpcRequestTimeout, 2 RpcError, 3 RpcResponse
        int32_t id;
        const char* method;  // an entry of kMethodIdString, or the channel's constant
        int32_t code;        // 2
        char message[kRpcMessageSize];  // 2
    };
    struct _ConnectPayload {  // 6 Connect
        char host[kHostSize];
        uint16_t port;
    };
    struct _CapabilitiesPayload {  // 11 SetCapabilities
        ServerCapabilities capabilities;
        char options[kOptionsSize];
    };
    struct _LogInPayload {  // 14 LogIn
        char userName[kMaxNameLength + 1];
        unsigned char token[kMaxTokenLength];
        int32_t tokenLength;
    };
    struct _OpenStreamPayload {  // 19 OpenStream
        StreamConfig config;
        Stream::VideoDataListener* video;  // null: the client takes the data and drops it
        Stream::AudioDataListener* audio;
    };
    struct _ResultPayload {  // 20 ResultOfOpenStream, 25 ResultOfStartStream, 29 ResultOfResumeStream, 32 ResultOfUnmute
        int32_t id;             // the request id
        int32_t result;         // 0 or the receiver's negative code; -992 timed out
        uint32_t peerStreamId;  // 20, 32
        uint64_t videoNonce;    // 20
        uint64_t audioNonce;    // 20
    };
    // 21 StreamReady (peerStreamId), 22 StreamError (streamId, value = error), 23 CloseStream,
    // 24 StartStream (position), 26 StopStream, 27 PauseStream, 28 ResumeStream (position),
    // 30 MuteStream, 31 UnmuteStream, 33 SetStreamVolume (value = volume), 34 FullScreen,
    // 35 AutoLayout, 36 SetStreamLayoutPosition (position); the receiver's requests 42 to 49
    // (peerStreamId, position for 44 and 49); 48 ReqKeyFrame (peerStreamId).
    struct _StreamPayload {
        uint32_t streamId;
        uint32_t peerStreamId;
        int32_t position;  // a _StreamLayoutPosition
        int32_t value;
    };
    struct _ImagePayload {  // 52 ForwardImage; the caller waits, so data is only borrowed
        uint32_t streamId;
        _ImageFormat format;
        int32_t width;
        int32_t height;
        const char* data;
        int32_t length;
    };
    struct _Req2Payload {  // 69 to 80, the moderator requests
        uint32_t clientId;
        uint32_t streamId;
        int32_t position;
        int32_t reason;
    };
    struct _ChannelResetPayload {  // 83 ChannelReset
        uint32_t peerStreamId;  // kInvalidId: use streamId
        uint32_t streamId;
        int32_t reason;
        int32_t channelType;  // a _ChannelType
        uint64_t serial;      // from mResetSerial when the failure was reported
    };
    union _Payload {
        _RpcPayload rpc;
        int32_t code;  // 5 Error, 8 ConnectFailed
        _ConnectPayload connect;
        _CapabilitiesPayload capabilities;
        ServerInformations serverInformations;  // 12
        PinCodeConfig pinCodeConfig;            // 13
        _LogInPayload logIn;
        ResultOfLogin resultOfLogin;     // 15
        ServerKeepAliveParams keepAlive;  // 18
        _OpenStreamPayload openStream;
        _ResultPayload result;
        _StreamPayload stream;
        StreamLayoutChangedParams layoutChanged;  // 37
        bool flag;                                // 40 RemoteViewEnabled
        int32_t value;                            // 41 KickOut reason, 53 count, 67 state, 77 reason
        char text[kForwardMessageSize];           // 50 ForwardMessage, 51 ForwardServerMessage
        _ImagePayload image;
        // 55 and 56 to 66: owned by the event, freed with it (handled or not).
        ModeratorInformations* moderatorInformations;
        StreamInformations* streamInformations;
        ReqSwapStreamLayoutPosition swap;  // 68
        _Req2Payload req2;
        VCDevicesParams vcDevices;  // 81
        _ChannelResetPayload channelReset;
    };
    // Allocated zero-filled by newEvent, freed by releaseEvent after dispatch. A handler
    // dispatched synchronously from another gets a record on that handler's stack, made
    // with InitEvent.
    struct _Event {
        int32_t code;                // 0 to kEventCount - 1
        ConditionVariable* waiter;   // signalled after dispatch; on the poster's stack
        uint32_t connection;         // serial of the command connection that caused it; 0: the application
        _Payload payload;
    };
    static void InitEvent(_Event* event, _EventCode code);

    // Process-wide TLS material for clients whose application set no client certificate
    // (PEM texts, copied; null clears one). dhPem is handed to every command channel. Any thread.
    static void SetDefaultTlsMaterial(const char* caPem, const char* certPem, const char* keyPem,
                                      const char* dhPem);

    Client();
    // Closes the client; must not run on its own event thread.
    virtual ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ---- Records and identity (any thread) ----
    // The records below are written on the event thread: read them from listener calls.
    virtual const ClientCapabilities* getClientCapabilities();
    // Take effect at the next connect; open clears them.
    virtual void setClientCapabilitiesFeatures(unsigned long features);
    virtual void setClientCapabilitiesFlags(unsigned int flags);
    virtual const ServerCapabilities* getServerCapabilities();
    virtual const char* getServerCapabilitiesOptJsonString();
    virtual const ServerInformations* getServerInformations();
    virtual unsigned int peerClientId();
    virtual State state();
    virtual void setUid(const char* uid);  // null: empty
    virtual std::string uid();
    virtual void setUserClientId(unsigned int id);
    virtual unsigned int userClientId();  // 4294967295 until set; leads every log line
    virtual void setUserData(void* data);
    virtual void* userData();
    virtual void enableTouchBack();
    virtual void disableTouchBack();
    virtual bool isTouchBackEnabled();
    virtual bool isReqLogin();  // the receiver has asked for a PIN code
    virtual PinCodeConfig pinCodeConfig();

    // ---- TLS material: copied; takes effect at the next connect. A length below 1 is ignored. ----
    virtual void setRootCert(const char* data, int len);
    virtual void setClientCert(const char* data, int len);
    virtual void setClientKey(const char* data, int len);
    virtual void setClientKeyPassphrase(const char* data, int len);
    virtual void setVerifyServerCert(bool verify);

    // Before open: -998 for a clock poll of 0, -994 while open.
    int setTiming(const _Timing& timing);

    // ---- Life ----
    // Binds both (not owned), reads the application's identity from the central store,
    // resets the records and starts the event thread. -998 for a null argument, -994 when
    // open, -993 when the thread cannot start.
    virtual int open(Listener* listener, StreamManager* manager);
    // Unbinds the listener, lets the event thread finish what is queued (without reports),
    // then closes streams and channels. Makes no listener call. Not on the event thread.
    virtual void close();

    // ---- Posting operations: 0, -997 when not open, -998 for bad arguments; outcomes come
    // through the listener. ----
    virtual int connect(const char* host, unsigned short port);
    virtual int disconnect();
    virtual int logIn(const char* userName, const unsigned char* token, int tokenLen);
    virtual int logOut();
    virtual int openStream(_StreamType type, const char* name, int width, int height, _VideoCodec videoCodec,
                           int sampleRate, int channels, int bitsPerChannel, int framesPerChunk,
                           _AudioCodec audioCodec, _StreamLayoutPosition position, Stream::VideoDataListener* video,
                           Stream::AudioDataListener* audio);
    virtual int closeStream(unsigned int streamId);
    // Stream id 0 names the first screen-output stream (not for volume and key frame).
    virtual int startStream(unsigned int streamId, _StreamLayoutPosition position);
    virtual int stopStream(unsigned int streamId);
    virtual int pauseStream(unsigned int streamId);
    virtual int resumeStream(unsigned int streamId, _StreamLayoutPosition position);
    virtual int reqKeyFrame(unsigned int peerStreamId);  // the receiver's stream number
    virtual int mute(unsigned int streamId);
    virtual int unmute(unsigned int streamId);
    virtual int setStreamVolume(unsigned int streamId, unsigned char volume);
    virtual int fullScreen(unsigned int streamId);
    virtual int autoLayout(unsigned int streamId);
    virtual int setStreamLayoutPosition(unsigned int streamId, _StreamLayoutPosition position);

    // ---- HID and media, on the caller's thread ----
    // -989 while the HID channel is being reset, -998 without one, else the send's result.
    virtual int sendMouseEvent(const MouseEvent* event);
    virtual int sendRemoteTouchEvent(const TouchEvent* event);
    virtual int forwardMessage(const char* text);  // -998 for null, empty or over 1,023 characters
    virtual bool hasForwardImage();                 // a media channel exists
    // Waits until the event thread has sent the image (data is borrowed until then):
    // 0; -995 without a media channel; -998 for null data or a length outside 1 to
    // 2,096,896; -989 while the media channel is being reset; -987 for an unknown stream;
    // -994 on the event thread; else the send's result.
    virtual int forwardImage(unsigned int streamId, _ImageFormat format, int width, int height, const char* data,
                             int length);

    // ---- Moderator requests (the ids are the receiver's) ----
    virtual int refreshModeratorInformations();
    virtual int reqSetRemoteView(_RemoteViewState state);
    virtual int reqSwapStreamLayoutPosition(unsigned int fromClientId, unsigned int fromStreamId,
                                            unsigned int toClientId, unsigned int toStreamId);
    virtual int req2KickOut(unsigned int clientId, int reason);
    virtual int req2StartStream(unsigned int streamId, _StreamLayoutPosition position);
    virtual int req2StopStream(unsigned int streamId);
    virtual int req2PauseStream(unsigned int streamId);
    virtual int req2ResumeStream(unsigned int streamId);
    virtual int req2MuteStream(unsigned int clientId, unsigned int streamId);
    virtual int req2UnmuteStream(unsigned int clientId, unsigned int streamId);
    // A position outside 1 to 14 becomes 1.
    virtual int req2SetStreamLayoutPosition(unsigned int clientId, unsigned int streamId,
                                            _StreamLayoutPosition position);
    virtual int req2KickOutAll(int reason);
    virtual int req2StopAll();
    virtual int req2MuteAll();
    virtual int req2UnmuteAll();

    // Closes and reopens a channel: HID or media (stream id ignored), or a stream's video or audio.
    virtual int resetChannel(unsigned int streamId, _ChannelType type, int reason);
    // As if the receiver had kicked the client out.
    virtual int kickOut(int reason);

protected:
    // ---- Event-thread operations (and close's, once the thread has stopped) ----
    // The request registry: start, resume and unmute requests awaiting their responses.
    // reg: 0, or -986 when the id is registered. unreg: the stream id, kInvalidId when none.
    virtual int reg(int id, unsigned int streamId);
    virtual unsigned int unreg(int id);
    // The stream tables. addStream: 0, or -986 when the id is in the table (an existing
    // mapping of the peer stream id is kept). removeStream: the stream, null when unknown.
    virtual int addStream(unsigned int streamId, unsigned int peerStreamId, Stream* stream);
    virtual Stream* removeStream(unsigned int streamId);
    // 0, -994 when the channel exists, or the open's failure (the channel is deleted then).
    virtual int openHIDChannel();
    virtual void closeHIDChannel();
    virtual int openMediaChannel();
    virtual void closeMediaChannel();
    virtual void closeAllStreams();  // cancelAllOpeningStreams, then closeAllOpenedStreams
    virtual void cancelAllOpeningStreams();  // each reports onClientOpenStreamFailed(-979)
    virtual void closeAllOpenedStreams();    // WillBeClosed and Closed for each; nothing sent
    virtual void closeAllStreamsAndChannels();

    // The channels the client opens; tests put their own in place.
    virtual CommandChannel* createCommandChannel(const char* caPem, const char* certPem, const char* keyPem,
                                                 const char* keyPassPhrase, const char* dhPem, bool verify);
    virtual HIDChannel* createHIDChannel();
    virtual MediaChannel* createMediaChannel();

    // ---- Event machinery ----
    // 0; -994 when running or a thread exists; -993 when the thread cannot start.
    virtual int startEventLoop();
    // Lets the thread dispatch what is queued and end, then frees anything left.
    virtual void stopEventLoop();
    virtual void releaseEvent(_Event* event);
    // 0 and the event is the queue's; -997 when not running (the caller still owns it).
    virtual int post(_Event* event);
    virtual void initEventTable();
    virtual void eventLoopTask();
    // About once a second on the event thread: keep-alives, attach waits, channel retries.
    virtual void eventLoopTimeout(unsigned int now);
    virtual void processEvent(_Event* event);
    bool loopRunning();  // the running flag, under mQueueLock

    // ---- Helpers for the handlers (event thread) ----
    using EventHandler = void (Client::*)(_Event* event);

    // A zero-filled event of code, or null without memory.
    static _Event* newEvent(_EventCode code);
    // Builds, posts and frees on failure: post's result.
    template <class Fill>
    int postEvent(_EventCode code, Fill&& fill) {
        _Event* event = newEvent(code);
        if (event == nullptr) {
            return eErrorCodeNoMem;
        }
        fill(event->payload);
        int result = post(event);
        if (result != eErrorCodeSuccess) {
            releaseEvent(event);
        }
        return result;
    }
    int postEvent(_EventCode code) {
        return postEvent(code, [](_Payload&) {});
    }
    // An event of the current command connection (stamped with its serial).
    template <class Fill>
    int postConnectionEvent(_EventCode code, Fill&& fill) {
        _Event* event = newEvent(code);
        if (event == nullptr) {
            return eErrorCodeNoMem;
        }
        event->connection = mConnectionSerial.load();
        fill(event->payload);
        int result = post(event);
        if (result != eErrorCodeSuccess) {
            releaseEvent(event);
        }
        return result;
    }
    // Runs another event's handler at once with a record on the caller's stack.
    void dispatchNow(_EventCode code, const _Payload& payload);

    // Calls a listener operation when a listener is bound:
    //     report<&Listener::onClientError>(code);
    template <auto Operation, class... Args>
    void report(Args&&... args) {
        if (Listener* listener = mListener.load()) {
            (listener->*Operation)(this, std::forward<Args>(args)...);
        }
    }

    // One line "Client #<user client id>: <message>" at level (4 error, 5 warning, 7 info, 9 verbose).
    void logLine(int level, const char* format, ...) TSL_PRINTF(3, 4);
    // "CLOSED", "LOGGED-OUT", "LOGGING-IN", "LOGGED-IN" (the words of the log lines).
    static const char* StateName(State state);
    State currentState() const { return mState.load(); }
    void setState(State state) { mState.store(state); }
    uint32_t now() const;

    // The stream tables. A stream id of 0 means the first stream of type 1 in stream-id
    // order (0 again when there is none); findStream gives null for an unknown id.
    unsigned int defaultStreamId(unsigned int streamId);
    Stream* findStream(unsigned int streamId);
    // The stream id of a receiver's stream number: the first stream, in stream-id order,
    // whose peerStreamId() matches; 0 when none does.
    unsigned int streamIdOfPeer(unsigned int peerStreamId);
    // Through the peer-streams table: kInvalidId when the number is not there.
    unsigned int mappedStreamId(unsigned int peerStreamId);

    // Command channel use. sendCommand: a text a codec writer produced (length is the
    // writer's result: a negative one is returned without sending), on the channel when
    // there is one: 0, or -997 without a channel, or the send's failure.
    bool hasCommandChannel() const { return mCommandChannel != nullptr; }
    int sendCommand(const char* text, int length);
    // regRequest(method) and reg(id, streamId): 0 with *id set, or -978 (nothing left
    // registered). unregisterRequest undoes both.
    int registerRequest(MethodId method, unsigned int streamId, int* id);
    void unregisterRequest(int id);
    // "Send RPC command failed. (e)" at level 4.
    void logSendFailure(int error);
    // The end of a connection after a failure e: onClientError(e), onClientWillDisconnect,
    // closeAllStreamsAndChannels, the command channel closed, CLOSED, onClientDisconnected,
    // the channel deleted. The handler's own failure report comes before it.
    void teardown(int error);

    // ---- Steps of the stream-control, receiver-request and message handlers ----
    // ClientStreamControl.cpp:
    // The stream a control names: *streamId 0 means the default stream when useDefault (and
    // *streamId is replaced by its id); null after the "THE STREAM #%u IS NOT EXIST." line.
    Stream* controlledStream(unsigned int* streamId, bool useDefault);
    // A one-way message about a stream, sent when a command channel exists (skipped without
    // one). false when the send failed: the failure is logged and the connection torn down,
    // so the handler stops.
    bool notifyReceiver(const char* text, int length);
    // Registers a "StartStream", "ResumeStream" or "UnmuteStream" request for the stream and
    // sends it. Each failure ends in failed(streamId, code) on the listener: -978 without a
    // channel or when the request cannot be registered, the writer's code, or a failed
    // send's code (logged first, and followed by teardown).
    void requestReceiver(MethodId method, unsigned int streamId, Stream* stream, _StreamLayoutPosition position,
                         void (Listener::*failed)(Client*, unsigned int, int));
    // ClientReceiverRequests.cpp:
    // Runs the control handler of a receiver's request (42 to 47, 49) for the stream it names.
    void forwardReceiverRequest(const _Event* request, _EventCode control);
    // True in LOGGING-IN and LOGGED-IN; otherwise logs "<name> on the closed state." or
    // "<name> on the logged-out state." at level 4.
    bool acceptsNotification(const char* name);
    // ClientMessages.cpp:
    // Writes the message of a moderator or forward event (50, 54, 67 to 80) and sends it when
    // a command channel exists; a failure is only logged ("<name> send failed. (%d)").
    void sendMessage(const _Event* event);

    // ---- Handlers: Client.cpp ----
    void eventHandlerNop(_Event* event);
    void eventHandlerRpcRequestTimeout(_Event* event);
    void eventHandlerRpcError(_Event* event);
    void eventHandlerRpcResponse(_Event* event);
    void eventHandlerReadTimeout(_Event* event);
    void eventHandlerError(_Event* event);
    void eventHandlerConnect(_Event* event);
    void eventHandlerConnected(_Event* event);
    void eventHandlerConnectFailed(_Event* event);
    void eventHandlerDisconnect(_Event* event);
    void eventHandlerDisconnected(_Event* event);
    void eventHandlerSetCapabilities(_Event* event);
    void eventHandlerUpdateServerInformations(_Event* event);
    void eventHandlerSetPinCodeConfig(_Event* event);
    void eventHandlerLogIn(_Event* event);
    void eventHandlerResultOfLogin(_Event* event);
    void eventHandlerLogOut(_Event* event);
    void eventHandlerReqKeepAlive(_Event* event);
    void eventHandlerKeepAlive(_Event* event);
    void eventHandlerOpenStream(_Event* event);
    void eventHandlerResultOfOpenStream(_Event* event);
    void eventHandlerStreamReady(_Event* event);
    void eventHandlerStreamError(_Event* event);
    void eventHandlerCloseStream(_Event* event);
    void eventHandlerForwardImage(_Event* event);
    void eventHandlerChannelReset(_Event* event);

    // ---- Handlers: ClientStreamControl.cpp ----
    void eventHandlerStartStream(_Event* event);
    void eventHandlerResultOfStartStream(_Event* event);
    void eventHandlerStopStream(_Event* event);
    void eventHandlerPauseStream(_Event* event);
    void eventHandlerResumeStream(_Event* event);
    void eventHandlerResultOfResumeStream(_Event* event);
    void eventHandlerMuteStream(_Event* event);
    void eventHandlerUnmuteStream(_Event* event);
    void eventHandlerResultOfUnmute(_Event* event);
    void eventHandlerSetStreamVolume(_Event* event);
    void eventHandlerFullScreen(_Event* event);
    void eventHandlerAutoLayout(_Event* event);
    void eventHandlerSetStreamLayoutPosition(_Event* event);
    void eventHandlerReqKeyFrame(_Event* event);

    // ---- Handlers: ClientReceiverRequests.cpp ----
    void eventHandlerStreamLayoutChanged(_Event* event);
    void eventHandlerLocked(_Event* event);
    void eventHandlerUnlocked(_Event* event);
    void eventHandlerRemoteViewEnabled(_Event* event);
    void eventHandlerKickOut(_Event* event);
    void eventHandlerReqMuteStream(_Event* event);
    void eventHandlerReqUnmuteStream(_Event* event);
    void eventHandlerReqStartStream(_Event* event);
    void eventHandlerReqStopStream(_Event* event);
    void eventHandlerReqPauseStream(_Event* event);
    void eventHandlerReqResumeStream(_Event* event);
    void eventHandlerReqSetStreamLayoutPosition(_Event* event);
    void eventHandlerForwardServerMessage(_Event* event);
    void eventHandlerNotifyRemoteViewCount(_Event* event);
    void eventHandlerNotifyModeratorInformations(_Event* event);
    void eventHandlerNotifyClientLogIn(_Event* event);
    void eventHandlerNotifyClientLogOut(_Event* event);
    void eventHandlerNotifyStreamOpened(_Event* event);
    void eventHandlerNotifyStreamClosed(_Event* event);
    void eventHandlerNotifyStreamStarted(_Event* event);
    void eventHandlerNotifyStreamStopped(_Event* event);
    void eventHandlerNotifyStreamPaused(_Event* event);
    void eventHandlerNotifyStreamResumed(_Event* event);
    void eventHandlerNotifyStreamMuted(_Event* event);
    void eventHandlerNotifyStreamUnmuted(_Event* event);
    void eventHandlerNotifyStreamLayoutChanged(_Event* event);
    void eventHandlerVCAvailable(_Event* event);
    void eventHandlerVCUnavailable(_Event* event);

    // ---- Handlers: ClientMessages.cpp ----
    void eventHandlerForwardMessage(_Event* event);
    void eventHandlerRefreshModeratorInformations(_Event* event);
    void eventHandlerReqSetRemoteView(_Event* event);
    void eventHandlerReqSwapStreamLayoutPosition(_Event* event);
    void eventHandlerReq2KickOut(_Event* event);
    void eventHandlerReq2StartStream(_Event* event);
    void eventHandlerReq2StopStream(_Event* event);
    void eventHandlerReq2PauseStream(_Event* event);
    void eventHandlerReq2ResumeStream(_Event* event);
    void eventHandlerReq2MuteStream(_Event* event);
    void eventHandlerReq2UnmuteStream(_Event* event);
    void eventHandlerReq2SetStreamLayoutPosition(_Event* event);
    void eventHandlerReq2KickOutAll(_Event* event);
    void eventHandlerReq2StopAll(_Event* event);
    void eventHandlerReq2MuteAll(_Event* event);
    void eventHandlerReq2UnmuteAll(_Event* event);

    // ---- Fields: the event thread's (see Threads above) unless a lock or atomic says otherwise ----
    std::atomic<Listener*> mListener{nullptr};  // set by open, cleared by close; not owned
    StreamManager* mStreamManager = nullptr;    // set by open, cleared by close; not owned
    char mHost[kHostSize] = {};
    uint16_t mPort = 0;
    std::atomic<unsigned int> mUserClientId{kInvalidId};
    std::atomic<void*> mUserData{nullptr};
    std::atomic<unsigned int> mPeerClientId{kInvalidId};
    std::atomic<bool> mVerifyServerCert{true};
    // Features and Flags as the application set them, copied into the record at connect.
    std::atomic<uint64_t> mCapabilitiesFeatures{0};
    std::atomic<uint32_t> mCapabilitiesFlags{0};
    ClientCapabilities mClientCapabilities{};
    ServerCapabilities mServerCapabilities{};
    char mServerOptions[kOptionsSize] = {};
    ClientInformations mClientInformations{};
    ServerInformations mServerInformations{};
    unsigned char mAccessToken[kMaxTokenLength] = {};
    int32_t mAccessTokenLength = 0;
    std::atomic<bool> mLoginRequested{false};
    LogInParams mLogInParams{};
    // The "LogIn" request on its way (0: none), and how many answers to log-ins that a
    // log-out abandoned are still to come on this connection (their results carry no id).
    int mLogInRequestId = 0;
    int mAbandonedLogInAnswers = 0;
    uint64_t mReceiverNonce = 0;
    uint64_t mReceiverTimestamp = 0;
    unsigned char mSessionKey[kSessionKeySize] = {};
    ClientKeepAliveParams mClientKeepAlive{};
    ServerKeepAliveParams mServerKeepAlive{};
    bool mDisconnecting = true;  // suppresses error reports while disconnecting or closing
    bool mKickedOut = false;     // no more keep-alives, "LogOut" or "ByeBye" until the next open
    std::atomic<State> mState{CLOSED};
    CommandChannel* mCommandChannel = nullptr;  // owned
    // Serial of the current (or last) command connection; written on the event thread
    // before a channel opens, read by the channel's threads to stamp their events.
    std::atomic<uint32_t> mConnectionSerial{0};
    bool mDisconnectReported = true;  // onClientDisconnected told for this connection
    uint32_t mLastServerKeepAliveTime = 0;
    uint32_t mLastKeepAliveRequestTime = 0;
    uint32_t mLastDataKeepAliveTime = 0;
    bool mKeepAliveRequestSent = false;  // on this connection
    bool mDataKeepAliveSent = false;     // on this connection
    uint64_t mHidNonce = 0;                  // own, sent in "LogIn"
    uint64_t mPeerHidNonce = 0;              // the receiver's, from its result
    std::mutex mHidLock;
    HIDChannel* mHidChannel = nullptr;  // owned; guarded by mHidLock
    std::atomic<bool> mHidReady{true};
    uint64_t mMediaNonce = 0;
    uint64_t mPeerMediaNonce = 0;
    std::mutex mMediaLock;
    MediaChannel* mMediaChannel = nullptr;  // owned; guarded by mMediaLock
    std::atomic<bool> mMediaReady{true};

    struct _PendingOpen {
        Stream* stream;
        Stream::VideoDataListener* video;
        Stream::AudioDataListener* audio;
    };
    std::map<int, _PendingOpen> mPendingOpens;       // request id -> stream awaiting "OpenStream"'s answer
    std::map<int, unsigned int> mRequests;           // request id -> stream id (start, resume, unmute)
    std::map<unsigned int, uint32_t> mAttachWaits;   // stream id -> when its channels began to open
    std::map<unsigned int, Stream*> mStreams;        // stream id -> stream (the stream manager's)
    std::map<unsigned int, unsigned int> mPeerStreams;  // peer stream id -> stream id
    std::atomic<bool> mTouchBackEnabled{false};
    std::atomic<bool> mScreenStreaming{false};  // a type-1 stream is started; read on the HID thread

    // Channels that were reset or failed to open, by channel type and stream id (kInvalidId
    // for HID and media): a failed open is tried again from the time-out hook with growing
    // delays; openedAfter keeps reports of a failure that a later open already mended from
    // closing the new channel.
    struct _ChannelRetry {
        int failures = 0;  // opens in a row that failed, in the current series
        bool due = false;  // a reopen waits for dueTime; the channel is closed meanwhile
        uint32_t dueTime = 0;
        uint64_t openedAfter = 0;  // mResetSerial when the channel last opened
    };
    std::map<std::pair<int, unsigned int>, _ChannelRetry> mChannelRetries;
    // Numbers every reported channel failure (any thread), so the event thread can tell a
    // report made before the channel's latest open from one about the new channel.
    std::atomic<uint64_t> mResetSerial{0};

    std::mutex mQueueLock;
    std::deque<_Event*> mQueue;  // guarded by mQueueLock
    ConditionVariable mQueueSignal;
    std::thread mThread;
    std::atomic<std::thread::id> mLoopThread{};  // the event thread's id while it runs
    bool mRunning = false;                       // guarded by mQueueLock
    EventHandler mEventTable[kEventCount] = {};
    _Timing mTiming;  // fixed while open

private:
    // A NUL-terminated copy of a secret or certificate text, wiped when freed.
    class Text final {
    public:
        Text() = default;
        Text(const char* data, int len);
        ~Text();
        Text(const Text&) = delete;
        Text& operator=(const Text&) = delete;
        Text(Text&& other) noexcept;
        Text& operator=(Text&& other) noexcept;
        const char* get() const { return mData; }  // null when none
        explicit operator bool() const { return mData != nullptr; }
        Text copy() const;

    private:
        void wipe();
        char* mData = nullptr;
        int mLength = 0;
    };
    struct _TlsMaterial {
        Text ca;
        Text cert;
        Text key;
        Text passphrase;
        Text dh;
    };

    // Handler steps shared by several handlers.
    // In LOGGING-IN: back to LOGGED-OUT and onClientLoginFailed(error); else nothing.
    void failPendingLogin(int error);
    // A log-out ends the log-in on its way: its request is unregistered, or its answer,
    // already on the way, is marked to be dropped.
    void abandonLogIn();
    void reportDisconnected();
    void closeCommandChannel();  // close, delete and forget
    void sendKeepAlives(uint32_t time);
    void expireAttachWaits(uint32_t time);
    // Channel resets: the reopen runs at once; each failed open is tried again after a
    // growing delay, from the time-out hook; when kMaxChannelResetAttempts opens in a row
    // have failed, onClientError reports the last failure. A successful open ends the series.
    void attemptReopen(int type, unsigned int streamId, uint32_t time);
    // An open (at log-in or a reopen) that failed with result: the next attempt, or the end.
    void channelOpenFailed(int type, unsigned int streamId, uint32_t time, int result);
    void channelOpened(int type, unsigned int streamId);
    void retryChannels(uint32_t time);
    static uint32_t channelRetryDelay(int failures);
    ChannelConfig dataChannelConfig(uint64_t encryptNonce, uint64_t decryptNonce, uint32_t bufferSize) const;
    bool isStale(const _Event* event) const;
    void readIdentity();
    // Copies the TLS material for the next command channel into mChannelTls: the
    // application's when it set a client certificate (true), else the defaults (false).
    bool takeChannelTls();
    void releaseChannelTls();

protected:
    // The interfaces the client implements; subclasses (tests) may observe them.
    // CommandChannel::Listener: each posts one event (on the channel's threads).
    void onCommandChannelRpcRequestTimeout(CommandChannel* channel, int id, const char* method) override;
    void onCommandChannelRpcError(CommandChannel* channel, int id, const char* method, int code,
                                  const char* message) override;
    void onCommandChannelRpcResponse(CommandChannel* channel, int id, const char* method,
                                     JsonMessage* message) override;
    void onCommandChannelReadTimeout(CommandChannel* channel) override;
    void onCommandChannelError(CommandChannel* channel, int code) override;
    void onCommandChannelHandshakeFailed(CommandChannel* channel, int code) override;
    void onCommandChannelHandshakeDone(CommandChannel* channel) override;
    void onCommandChannelConnectionFailed(CommandChannel* channel, int code) override;
    void onCommandChannelConnected(CommandChannel* channel) override;
    void onCommandChannelDisconnected(CommandChannel* channel) override;
    void onCommandChannelSetCapabilities(CommandChannel* channel, const ServerCapabilities* capabilities,
                                         const char* options) override;
    void onCommandChannelUpdateServerInformations(CommandChannel* channel,
                                                  const ServerInformations* informations) override;
    void onCommandChannelSetPinCodeConfig(CommandChannel* channel, const PinCodeConfig* config) override;
    void onCommandChannelResultOfLogin(CommandChannel* channel, const ResultOfLogin* result) override;
    void onCommandChannelResultOfOpenStream(CommandChannel* channel, int id,
                                            const ResultOfOpenStream* result) override;
    void onCommandChannelResultOfStartStream(CommandChannel* channel, int id,
                                             const ResultOfStartStream* result) override;
    void onCommandChannelResultOfResumeStream(CommandChannel* channel, int id,
                                              const ResultOfResumeStream* result) override;
    void onCommandChannelResultOfUnmute(CommandChannel* channel, int id, unsigned int streamId,
                                        int result) override;
    void onCommandChannelStreamLayoutChanged(CommandChannel* channel,
                                             const StreamLayoutChangedParams* params) override;
    void onCommandChannelKeepAlive(CommandChannel* channel, const ServerKeepAliveParams* params) override;
    void onCommandChannelStreamReady(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelStreamError(CommandChannel* channel, unsigned int streamId, int error) override;
    void onCommandChannelLock(CommandChannel* channel) override;
    void onCommandChannelUnlock(CommandChannel* channel) override;
    void onCommandChannelSetRemoteViewEnable(CommandChannel* channel, bool enable) override;
    void onCommandChannelKickOut(CommandChannel* channel, int reason) override;
    void onCommandChannelReqMuteStream(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqUnmuteStream(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqStartStream(CommandChannel* channel, unsigned int streamId,
                                        _StreamLayoutPosition position) override;
    void onCommandChannelReqStopStream(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqPauseStream(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqResumeStream(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqKeyFrame(CommandChannel* channel, unsigned int streamId) override;
    void onCommandChannelReqSetStreamLayoutPosition(CommandChannel* channel, unsigned int streamId,
                                                    _StreamLayoutPosition position) override;
    void onCommandChannelNotifyRemoteViewCount(CommandChannel* channel, unsigned int count) override;
    void onCommandChannelNotifyModeratorInformations(CommandChannel* channel,
                                                     std::unique_ptr<ModeratorInformations> info) override;
    void onCommandChannelNotifyClientLogIn(CommandChannel* channel, std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyClientLogOut(CommandChannel* channel,
                                            std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamOpened(CommandChannel* channel,
                                            std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamClosed(CommandChannel* channel,
                                            std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamStarted(CommandChannel* channel,
                                             std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamStopped(CommandChannel* channel,
                                             std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamPaused(CommandChannel* channel,
                                            std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamResumed(CommandChannel* channel,
                                             std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamMuted(CommandChannel* channel, std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamUnmuted(CommandChannel* channel,
                                             std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelNotifyStreamLayoutChanged(CommandChannel* channel,
                                                   std::unique_ptr<StreamInformations> info) override;
    void onCommandChannelForwardServerMessage(CommandChannel* channel, const ForwardMessageParams* params) override;
    void onCommandChannelVCAvailable(CommandChannel* channel, const VCDevicesParams* params) override;
    void onCommandChannelVCUnavailable(CommandChannel* channel) override;
    void onCommandChannelNotifyChannelReset(CommandChannel* channel, const ChannelResetParams* params) override;
    void postInformations(_EventCode code, std::unique_ptr<StreamInformations> info);

    // HIDChannel::Listener (connection events on the event thread; the rest on the HID receiver thread).
    void onHIDChannelHandshakeFailed(HIDChannel* channel, int error) override;
    void onHIDChannelHandshakeDone(HIDChannel* channel) override;
    void onHIDChannelConnectionFailed(HIDChannel* channel, int error) override;
    void onHIDChannelConnected(HIDChannel* channel) override;
    void onHIDChannelDisconnected(HIDChannel* channel) override;
    void onHIDChannelDataReady(HIDChannel* channel, uint64_t timestamp, const char* data, int len) override;
    void onHIDChannelMouseEvent(HIDChannel* channel, const MouseEvent* mouse) override;
    void onHIDChannelTouchEvent(HIDChannel* channel, const TouchEvent* touch) override;
    void onHIDChannelDataEnded(HIDChannel* channel) override;
    void onHIDChannelReadTimeout(HIDChannel* channel) override;
    void onHIDChannelError(HIDChannel* channel, int error) override;

    // MediaChannel::Listener (likewise).
    void onMediaChannelHandshakeFailed(MediaChannel* channel, int error) override;
    void onMediaChannelHandshakeDone(MediaChannel* channel) override;
    void onMediaChannelConnectionFailed(MediaChannel* channel, int error) override;
    void onMediaChannelConnected(MediaChannel* channel) override;
    void onMediaChannelDisconnected(MediaChannel* channel) override;
    void onMediaChannelDataReady(MediaChannel* channel, unsigned int clientId, unsigned int streamId,
                                 _ImageFormat format, int width, int height, const char* data, int len) override;
    void onMediaChannelDataEnded(MediaChannel* channel) override;
    void onMediaChannelReadTimeout(MediaChannel* channel) override;
    void onMediaChannelError(MediaChannel* channel, int error) override;

    // Stream::Listener.
    void onStreamError(Stream* stream, int error) override;

    // Stream::VideoDataListener and AudioDataListener, for streams opened without data
    // listeners: the data is dropped, a broken channel is reset (stream channel threads).
    void onStreamHandleVideoConnectionFailed(Stream* stream, int error) override;
    void onStreamHandleVideoConfigChanged(Stream* stream, _VideoCodec codec, int width, int height) override;
    void onStreamHandleVideoData(Stream* stream, unsigned long timestamp, bool keyFrame, const char* data,
                                 int len) override;
    void onStreamHandleVideoDataEnded(Stream* stream) override;
    void onStreamHandleVideoDataTimeout(Stream* stream) override;
    void onStreamHandleVideoDataError(Stream* stream, int error) override;
    void onStreamHandleVideoDataAckReady(Stream* stream, unsigned int serial) override;
    void onStreamHandleVideoDataAckTimeout(Stream* stream, unsigned int serial) override;
    void onStreamHandleAudioConnectionFailed(Stream* stream, int error) override;
    void onStreamHandleAudioData(Stream* stream, unsigned long timestamp, const void* data, int len) override;
    void onStreamHandleAudioDataEnded(Stream* stream) override;
    void onStreamHandleAudioDataTimeout(Stream* stream) override;
    void onStreamHandleAudioDataError(Stream* stream, int error) override;

private:
    // The application's TLS material (mTlsLock), and the copy the current command channel
    // borrows (event thread; lives as long as that channel).
    std::mutex mTlsLock;
    _TlsMaterial mTls;
    _TlsMaterial mChannelTls;
    std::mutex mRecordsLock;      // guards mPinCodeConfig and mUid
    PinCodeConfig mPinCodeConfig{};
    std::string mUid;
};

}  // namespace TSL

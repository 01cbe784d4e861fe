// The TLS command channel to a receiver: numbered requests with a time-out checker, and every received message decoded for the listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Channel.h"
#include "CommandPacketHandler.h"
#include "ConditionVariable.h"
#include "JsonMessage.h"
#include "RPCCommon.h"
#include "TCPClient.h"

namespace TSL {

// One client's control connection: a TCPClient that runs the channel handshake with the
// command tag and continues in TLS, the packet framing, the registry of the client's
// requests waiting for their responses, and the method table that turns each request and
// notification of the receiver into one Listener call. The channel writes no JSON of its
// own: the client formats its requests with the codec and hands the texts to send.
//
// Calling order: construct; open (blocking); for each request regRequest(method) for the
// id, format the text with that id, send it, and unregRequest(id) when send failed;
// responses, error answers and time-outs arrive through the listener; close; delete.
//
// Threads:
// - The owner's thread (the client's event thread) calls open, send, regRequest,
//   unregRequest and close. open makes the first listener calls on it (HandshakeDone or
//   HandshakeFailed, Connected or ConnectionFailed) and close the last (Disconnected).
// - The TCP client's receiver thread delivers every incoming message and connection
//   event, and makes every listener call they cause.
// - The request checker thread reports time-outs.
// - mSendLock is held for a whole send and a whole close, which joins the other two
//   threads: a listener operation must therefore never call send or close itself (the
//   client posts them to its event thread), and no listener call waits for the owner's
//   thread (records that own memory are handed over, not lent).
// - mRegistryLock guards the registry and the id counter; it is never held during a
//   listener call.
// - mListener and the request timer change only while neither thread runs (open, close).
class CommandChannel : public Channel, public CommandPacketHandler::Listener, public TCPClient::Listener {
public:
    // Every operation runs on the receiver thread or the checker thread (see above) and must
    // return promptly without calling send or close. Plain records passed by pointer live on
    // the channel's stack and are valid only during the call; the informations records,
    // which own growable texts and maps, are handed over whole: the listener owns them.
    class Listener {
    public:
        virtual ~Listener() = default;
        // A request without a typed result operation below got no response in time.
        virtual void onCommandChannelRpcRequestTimeout(CommandChannel* channel, int id, const char* method) = 0;
        // An error answer to a request without a typed result operation ("Nop" excepted).
        // message is the answer's text, empty when it had none.
        virtual void onCommandChannelRpcError(CommandChannel* channel, int id, const char* method, int code,
                                              const char* message) = 0;
        // A response to a request without a typed result operation.
        virtual void onCommandChannelRpcResponse(CommandChannel* channel, int id, const char* method,
                                                 JsonMessage* message) = 0;
        // No incoming bytes for the TCP client's read idle time (10,000 ms).
        virtual void onCommandChannelReadTimeout(CommandChannel* channel) = 0;
        // A fatal error of the connection or of a message; reported once per connection,
        // after which nothing more is dispatched. The listener closes the channel.
        virtual void onCommandChannelError(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelHandshakeFailed(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelHandshakeDone(CommandChannel* channel) = 0;
        virtual void onCommandChannelConnectionFailed(CommandChannel* channel, int code) = 0;
        virtual void onCommandChannelConnected(CommandChannel* channel) = 0;
        // From close, on the owner's thread, when the channel had been opened.
        virtual void onCommandChannelDisconnected(CommandChannel* channel) = 0;
        // options: the "OPT" object as compact text (at most 4,095 characters), or empty.
        virtual void onCommandChannelSetCapabilities(CommandChannel* channel, const ServerCapabilities* capabilities,
                                                     const char* options) = 0;
        virtual void onCommandChannelUpdateServerInformations(CommandChannel* channel,
                                                              const ServerInformations* informations) = 0;
        virtual void onCommandChannelSetPinCodeConfig(CommandChannel* channel, const PinCodeConfig* config) = 0;
        // The typed results: the response, or a negative result for an error answer (its
        // code), a response that could not be read, or a time-out (-992).
        virtual void onCommandChannelResultOfLogin(CommandChannel* channel, const ResultOfLogin* result) = 0;
        virtual void onCommandChannelResultOfOpenStream(CommandChannel* channel, int id,
                                                        const ResultOfOpenStream* result) = 0;
        virtual void onCommandChannelResultOfStartStream(CommandChannel* channel, int id,
                                                         const ResultOfStartStream* result) = 0;
        // No time-out reaches these two: a missing answer to "ResumeStream" or
        // "UnmuteStream" is an onCommandChannelRpcRequestTimeout.
        virtual void onCommandChannelResultOfResumeStream(CommandChannel* channel, int id,
                                                          const ResultOfResumeStream* result) = 0;
        virtual void onCommandChannelResultOfUnmute(CommandChannel* channel, int id, unsigned int streamId,
                                                    int result) = 0;
        virtual void onCommandChannelStreamLayoutChanged(CommandChannel* channel,
                                                         const StreamLayoutChangedParams* params) = 0;
        virtual void onCommandChannelKeepAlive(CommandChannel* channel, const ServerKeepAliveParams* params) = 0;
        virtual void onCommandChannelStreamReady(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelStreamError(CommandChannel* channel, unsigned int streamId, int error) = 0;
        virtual void onCommandChannelLock(CommandChannel* channel) = 0;
        virtual void onCommandChannelUnlock(CommandChannel* channel) = 0;
        virtual void onCommandChannelSetRemoteViewEnable(CommandChannel* channel, bool enable) = 0;
        virtual void onCommandChannelKickOut(CommandChannel* channel, int reason) = 0;
        virtual void onCommandChannelReqMuteStream(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqUnmuteStream(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqStartStream(CommandChannel* channel, unsigned int streamId,
                                                    _StreamLayoutPosition position) = 0;
        virtual void onCommandChannelReqStopStream(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqPauseStream(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqResumeStream(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqKeyFrame(CommandChannel* channel, unsigned int streamId) = 0;
        virtual void onCommandChannelReqSetStreamLayoutPosition(CommandChannel* channel, unsigned int streamId,
                                                                _StreamLayoutPosition position) = 0;
        virtual void onCommandChannelNotifyRemoteViewCount(CommandChannel* channel, unsigned int count) = 0;
        virtual void onCommandChannelNotifyModeratorInformations(CommandChannel* channel,
                                                                 std::unique_ptr<ModeratorInformations> info) = 0;
        virtual void onCommandChannelNotifyClientLogIn(CommandChannel* channel,
                                                       std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyClientLogOut(CommandChannel* channel,
                                                        std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamOpened(CommandChannel* channel,
                                                        std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamClosed(CommandChannel* channel,
                                                        std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamStarted(CommandChannel* channel,
                                                         std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamStopped(CommandChannel* channel,
                                                         std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamPaused(CommandChannel* channel,
                                                        std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamResumed(CommandChannel* channel,
                                                         std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamMuted(CommandChannel* channel,
                                                       std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamUnmuted(CommandChannel* channel,
                                                         std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelNotifyStreamLayoutChanged(CommandChannel* channel,
                                                               std::unique_ptr<StreamInformations> info) = 0;
        virtual void onCommandChannelForwardServerMessage(CommandChannel* channel,
                                                          const ForwardMessageParams* params) = 0;
        virtual void onCommandChannelVCAvailable(CommandChannel* channel, const VCDevicesParams* params) = 0;
        virtual void onCommandChannelVCUnavailable(CommandChannel* channel) = 0;
        virtual void onCommandChannelNotifyChannelReset(CommandChannel* channel, const ChannelResetParams* params) = 0;
    };

    // One request waiting for its response. method is the caller's string (an entry of
    // kMethodIdString), kept by reference.
    struct RequestInfo {
        const char* method;
        int32_t id;
        uint32_t time;  // registration, in milliseconds of the request clock
    };

    static constexpr int kBufferSize = 16384;  // the TCP client's receive and the framer's text buffer
    static constexpr int kSendTimeoutMs = 8000;
    static constexpr int32_t kFirstRequestId = 1;
    static constexpr int32_t kLastRequestId = 2147483647;  // followed by kFirstRequestId
    static constexpr int kMaxOptionsLength = 4095;        // of the "SetCapabilities" options text

    // The request checker: a request is reported when more than timeoutMs have passed since
    // its registration; the registry is looked at every intervalMs. clock gives milliseconds
    // (wrapping u32; TickMillis by default) and must be callable from any thread.
    using RequestClock = uint32_t (*)();
    static constexpr uint32_t kRequestTimeoutMs = 10000;
    static constexpr uint32_t kRequestCheckIntervalMs = 1000;
    struct _RequestTimer {
        uint32_t timeoutMs = kRequestTimeoutMs;
        uint32_t intervalMs = kRequestCheckIntervalMs;
        RequestClock clock = nullptr;  // null: TickMillis
    };
    // New channels take the process-wide default (tests shorten it); -998 for a time-out or
    // an interval of 0. Any thread.
    static int SetDefaultRequestTimer(const _RequestTimer& timer);
    static _RequestTimer DefaultRequestTimer();

    // The id regRequest gives after id.
    static constexpr int32_t FollowingRequestId(int32_t id) { return id >= kLastRequestId ? kFirstRequestId : id + 1; }

    // The TLS material is borrowed and must stay valid while the channel may open:
    // caPem holds CA certificates and CRLs, keyPassPhrase and dhPem may be null.
    CommandChannel(const char* caPem, const char* certPem, const char* keyPem, const char* keyPassPhrase,
                   const char* dhPem, bool verify);
    ~CommandChannel() override;

    // Before open; -998 for a time-out or an interval of 0, -994 while open.
    int setRequestTimer(const _RequestTimer& timer);

    // Ends the connection and the checker, forgets every registered request and the
    // listener. Safe to call on a channel that is not open. Owner's thread only.
    void close() override;
    using Channel::open;
    // Connects with the channel handshake (one extension byte: the low 8 bits of the
    // application type, none when they are 0) and TLS, then starts receiving. 0, -998
    // for bad arguments, -994 when already open, -993 when a thread cannot start, or the
    // TCP client's code; every failure after the argument checks is also reported through
    // onCommandChannelConnectionFailed and leaves the channel closed.
    virtual int open(Listener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
                     const ClientCapabilities* capabilities, const ClientInformations* informations);
    // One framed text: 0, -998 for a null text, -997 when not connected, or the framer's code.
    virtual int send(const char* text);
    // The new request's id, or -998 for a null method, -997 when not open, -978 when the
    // next id is still waiting.
    virtual int regRequest(const char* method);
    // The method of the removed request, or null when id is not registered.
    virtual const char* unregRequest(int id);
    // What the TCP client's handshake left; flags 0, timestamp all ones, size 0 and null
    // without a TCP client. Owner's thread.
    virtual uint16_t getHandshakeExtensionDataFlags();
    virtual uint64_t getHandshakeExtensionDataTimestamp();
    virtual uint16_t getHandshakeExtensionDataSize();
    virtual const unsigned char* getHandshakeExtensionData();

    // CommandPacketHandler::Listener, on the receiver thread.
    void onPacketHandlerProcessTextData(CommandPacketHandler* handler, const char* text, int len) override;
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* handler, int size, unsigned char** buffer) override;
    void onPacketHandlerProcessBinaryData(CommandPacketHandler* handler, const unsigned char* data, int len) override;
    void onPacketHandlerError(CommandPacketHandler* handler, int code) override;
    // Under mSendLock, on the sender's thread.
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override;

    // TCPClient::Listener, on the receiver thread.
    void onTCPClientDataReady(TCPClient* client, const char* data, int size, int* used) override;
    void onTCPClientReadTimeout(TCPClient* client) override;
    void onTCPClientError(TCPClient* client, int code) override;

protected:
    // The steps of open before the connection: keeps the listener, readies the framer and
    // the dispatch, starts the request checker. open runs it first; a test drives the
    // dispatcher and the registry through it without a socket, feeding received bytes to
    // onTCPClientDataReady or texts to onPacketHandlerProcessTextData on one thread, and
    // ends with close. 0, -998, -994 when a listener is set, -993.
    int attach(Listener* listener);

private:
    struct MethodHandlers;  // the method table, CommandChannelHandlers.cpp
    enum class TypedResult : int;

    static TypedResult TypedResultOf(const char* method);

    int startRequestChecker();
    void stopRequestChecker();
    void requestCheckerTask();
    uint32_t now() const;

    void dispatch(JsonMessage* message);
    void handleRequest(JsonMessage* message);
    void handleNotification(JsonMessage* message);
    void handleResponse(JsonMessage* message);
    void handleError(JsonMessage* message);
    // Delivers a typed result: read from message when given, else a reset record carrying
    // failure (an error answer's code or -992).
    void deliverResult(TypedResult kind, int id, const char* method, JsonMessage* message, int failure);
    // Stops the connection's receiver and reports code, once; later input is dropped.
    void fail(int code);

    void* self() { return this; }

    // TLS material, borrowed.
    const char* const mCaPem;
    const char* const mCertPem;
    const char* const mKeyPem;
    const char* const mKeyPassPhrase;
    const char* const mDhPem;
    const bool mVerify;

    Listener* mListener = nullptr;
    // Created by open, replaced and deleted only under mSendLock by the owner's thread;
    // the receiver thread uses it only while it runs.
    std::unique_ptr<TCPClient> mTcp;
    bool mOpened = false;  // owner's thread
    CommandPacketHandler mPacketHandler;
    std::mutex mSendLock;

    // Receiver thread only (attach resets them before it starts): the message being
    // handled, and whether a fatal error has already ended the dispatch.
    JsonMessage mMessage;
    bool mFailed = false;

    _RequestTimer mTimer;
    std::mutex mRegistryLock;
    int32_t mNextRequestId = kFirstRequestId;    // guarded by mRegistryLock
    std::map<int32_t, RequestInfo> mRequests;    // guarded by mRegistryLock
    ConditionVariable mCheckerWake;
    std::atomic<bool> mCheckerRunning{false};
    std::thread mChecker;
};

}  // namespace TSL

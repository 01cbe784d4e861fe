// The command channel's method table: one row per method the client accepts from the receiver, each reading its message and calling one listener operation.
#include <cstring>
#include <map>
#include <string_view>

#include "CommandChannel.h"
#include "Logger.h"
#include "TSLCommon.h"

namespace TSL {

namespace {

// Fetches the shared logger at each use, so no logger pointer is kept in this file.
Logger* Log()
{
    return Logger::SharedInstance();
}

// What a reader falls back to, and what the stream-id readers preset.
constexpr unsigned int kNoStreamId = 0xFFFFFFFF;
// Passed on when the parameter is not a 32-bit integer, so the listener cannot tell such a message
// from one that really carries 1.
constexpr int kDefaultKickOutReason = 1;
constexpr unsigned int kDefaultRemoteViewCount = 0;

// A method name from the peer, fit for one log line: at most this many characters, each
// outside printable ASCII shown as '?'.
constexpr size_t kMaxShownNameLength = 64;

// Returned by value with its characters inside, so a log call can use text for as long as the
// variable lives and nothing is allocated. The extra element holds the terminator.
struct ShownName {
    char text[kMaxShownNameLength + 1];
};

ShownName Show(const char* name)
{
    // The zero fill supplies the terminator: the loop writes at most text[0] to text[63], so
    // text[64] stays '\0', and a shorter name is followed by zeros.
    ShownName shown{};
    if (name == nullptr) {
        return shown;
    }
    for (size_t i = 0; i < kMaxShownNameLength && name[i] != '\0'; ++i) {
        // With the cast, bytes from 0x80 up compare as 128 to 255 whether or not plain char is
        // signed, so they fail the upper bound below and are shown as '?'.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        shown.text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return shown;
}

}  // namespace

// Every handler runs on the receiver thread inside the dispatch of one message, reads the
// message into a zeroed record (or one value) on its stack and calls the listener. When the
// reading fails, the row's rule decides: the first group of methods ends the connection,
// the stream requests and the informations and device notifications are dropped, and the
// three one-value methods fall back to a default. No handler answers the receiver.
struct CommandChannel::MethodHandlers {
    using Handler = void (*)(CommandChannel& channel, JsonMessage& message, MethodId id);

    // One row of the table. The handler is given the row's id because many rows share one handler
    // or template, which needs the id to name the method in its log lines.
    struct Entry {
        // Also the index into kMethodIdString, whose text is the name that Find matches against
        // the message.
        MethodId id;
        const char* line;  // logged as "CommandChannel %p: <line>"
        // Level of the line that Run logs. The keep-alive row is the only one at verbose; the
        // others use info.
        int level;
        // A plain function pointer, so a handler keeps no state of its own: what it needs comes
        // from the channel, the message and the id.
        Handler handle;
    };

    static const Entry kEntries[];

    // A malformed message of a method the session cannot do without.
    static void Fatal(CommandChannel& c, MethodId id, int code)
    {
        Log()->log(Logger::kLevelError, "CommandChannel %p: INVALID %s. (%d)", c.self(), kMethodIdString[id], code);
        // The reader's code goes on to fail, which stops the receiver and reports the code once.
        // Callers return straight after this, so the listener operation of the malformed message
        // is not called.
        c.fail(code);
    }

    // The mild counterpart of Fatal: one warning and nothing else. The listener hears nothing of
    // the message, the connection stays up and later messages are handled as usual.
    static void Drop(CommandChannel& c, MethodId id, int code)
    {
        Log()->log(Logger::kLevelWarning, "CommandChannel %p: INVALID %s DROPPED. (%d)", c.self(), kMethodIdString[id],
                   code);
    }

    // Its row still matters: without it the method would be logged as unsupported instead of being
    // accepted without effect.
    static void Nop(CommandChannel&, JsonMessage&, MethodId) {}

    // The methods a client sends and never serves.
    static void Refuse(CommandChannel& c, JsonMessage&, MethodId id)
    {
        // Only logged: the message is not read, the listener is not called and the connection goes
        // on.
        Log()->log(Logger::kLevelError, "CommandChannel %p: ****** NOT SUPPORT THIS METHOD - %s ******", c.self(),
                   kMethodIdString[id]);
    }

    // Written out instead of using FatalRecord because its reader fills two outputs, the record
    // and the options text, and the listener operation takes both.
    static void SetCapabilities(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        ServerCapabilities capabilities;
        // This record is declared without an initializer, unlike the R record{} of the templates,
        // so Reset must give it its starting values before the reader runs.
        Reset(&capabilities);
        // Room for 4,095 characters and the terminator. It starts as an empty text, and like the
        // record it lives on this stack, so a listener that needs it after the call must copy it.
        char options[kMaxOptionsLength + 1] = {};
        const int rc = JsonTo(&m, &capabilities, options, sizeof options);
        if (rc != eErrorCodeSuccess) {
            return Fatal(c, id, rc);
        }
        c.mListener->onCommandChannelSetCapabilities(&c, &capabilities, options);
    }

    // Both the record type and the listener operation are template arguments, so each instance is
    // an ordinary function that fits Handler and can stand in a table row. R selects the JsonTo
    // overload that does the reading.
    template <class R, void (Listener::*Op)(CommandChannel*, const R*)>
    static void FatalRecord(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        R record{};
        const int rc = JsonTo(&m, &record);
        if (rc != eErrorCodeSuccess) {
            // Returning here keeps a record that was read only in part away from the listener.
            return Fatal(c, id, rc);
        }
        (c.mListener->*Op)(&c, &record);
    }

    // The same path as FatalRecord except for the failure rule. Choosing between the two in a
    // table row therefore decides whether a malformed message of that method costs the connection
    // or just the message.
    template <class R, void (Listener::*Op)(CommandChannel*, const R*)>
    static void DroppableRecord(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        R record{};
        const int rc = JsonTo(&m, &record);
        if (rc != eErrorCodeSuccess) {
            return Drop(c, id, rc);
        }
        (c.mListener->*Op)(&c, &record);
    }

    // Hands the listener the bare id instead of the record. A message that cannot be read ends the
    // connection here, while StreamRequest, which also delivers one stream id, merely drops it.
    static void StreamReady(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        StreamReadyParams params{};
        const int rc = JsonTo(&m, &params);
        if (rc != eErrorCodeSuccess) {
            return Fatal(c, id, rc);
        }
        c.mListener->onCommandChannelStreamReady(&c, params.streamId);
    }

    // The error code delivered here is part of a well-formed message about one stream, so it goes
    // to the listener as data. Only a failed reading reaches Fatal.
    static void StreamError(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        StreamErrorParams params{};
        const int rc = JsonTo(&m, &params);
        if (rc != eErrorCodeSuccess) {
            return Fatal(c, id, rc);
        }
        c.mListener->onCommandChannelStreamError(&c, params.streamId, params.errorCode);
    }

    // The parameters are not looked at, so a message of such a method takes effect even when it
    // carries some.
    template <void (Listener::*Op)(CommandChannel*)>
    static void NoParams(CommandChannel& c, JsonMessage&, MethodId)
    {
        (c.mListener->*Op)(&c);
    }

    // Only JSON true enables; 1, "true" or nothing do not.
    static void SetRemoteViewEnable(CommandChannel& c, JsonMessage& m, MethodId)
    {
        // There is no failure path: a message with unusable parameters still reaches the listener,
        // and acts as a disable.
        c.mListener->onCommandChannelSetRemoteViewEnable(&c, m.getParams().IsTrue());
    }

    // The kick-out is delivered whatever the parameters hold, so a badly formed reason cannot
    // suppress it. For example, 3 gives 3, while "3" or 2147483648, one past the largest 32-bit
    // int, gives the default 1.
    static void KickOut(CommandChannel& c, JsonMessage& m, MethodId)
    {
        const rapidjson::Value& params = m.getParams();
        c.mListener->onCommandChannelKickOut(&c, params.IsInt() ? params.GetInt() : kDefaultKickOutReason);
    }

    // A count is never negative: anything but a 32-bit unsigned number counts 0.
    static void NotifyRemoteViewCount(CommandChannel& c, JsonMessage& m, MethodId)
    {
        const rapidjson::Value& params = m.getParams();
        // For example, 5 gives 5, while -1, 2.5 and 4294967296 all give 0. The listener is called
        // in each case and cannot tell such a 0 from a real count of zero.
        c.mListener->onCommandChannelNotifyRemoteViewCount(&c, params.IsUint() ? params.GetUint()
                                                                               : kDefaultRemoteViewCount);
    }

    // Serves the receiver's requests that name just a stream; rows differ only in the operation. A
    // bad id drops this one request and leaves the session running.
    template <void (Listener::*Op)(CommandChannel*, unsigned int)>
    static void StreamRequest(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        // On a failed reading the handler returns before the listener call, so this preset is not
        // passed on as if it were a stream.
        uint32_t streamId = kNoStreamId;
        const int rc = GetStreamId(&m, &streamId);
        if (rc != eErrorCodeSuccess) {
            return Drop(c, id, rc);
        }
        (c.mListener->*Op)(&c, streamId);
    }

    // StreamRequest with a layout position added, for starting a stream and for moving one.
    template <void (Listener::*Op)(CommandChannel*, unsigned int, _StreamLayoutPosition)>
    static void StreamPositionRequest(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        uint32_t streamId = kNoStreamId;
        _StreamLayoutPosition position = kStreamLayoutPositionNone;
        // One result code covers both values: if it reports a failure, neither the id nor the
        // position reaches the listener.
        const int rc = GetStreamIdAndLayoutPosition(&m, &streamId, &position);
        if (rc != eErrorCodeSuccess) {
            return Drop(c, id, rc);
        }
        (c.mListener->*Op)(&c, streamId, position);
    }

    // The informations records own texts and maps: the listener gets its own heap copy, so
    // this thread never waits for the one that consumes it.
    template <void (Listener::*Op)(CommandChannel*, std::unique_ptr<StreamInformations>)>
    static void StreamInformationsNotice(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        // Allocated before the reading because the reader fills it in place. If the message is
        // dropped, the unique_ptr frees the record on return; otherwise the move below makes the
        // listener its owner.
        auto info = std::make_unique<StreamInformations>();
        const int rc = GetStreamInformations(&m, info.get());
        if (rc != eErrorCodeSuccess) {
            return Drop(c, id, rc);
        }
        (c.mListener->*Op)(&c, std::move(info));
    }

    // Follows StreamInformationsNotice step by step, but is written out because it has its own
    // record type and reader function.
    static void NotifyModeratorInformations(CommandChannel& c, JsonMessage& m, MethodId id)
    {
        auto info = std::make_unique<ModeratorInformations>();
        const int rc = GetModeratorInformations(&m, info.get());
        if (rc != eErrorCodeSuccess) {
            return Drop(c, id, rc);
        }
        // After the move info is null here, so nothing may read the record past this call.
        c.mListener->onCommandChannelNotifyModeratorInformations(&c, std::move(info));
    }

    static const Entry* Find(const char* name);
    static void Run(CommandChannel& c, JsonMessage& m, const Entry& entry);
};

namespace {

// Short names that keep the table rows below readable.
constexpr int kInfo = Logger::kLevelInfo;
constexpr int kVerbose = Logger::kLevelVerbose;

}  // namespace

// Methods missing here ("UpdateClientInformations", "ForwardMessage",
// "RefreshModeratorInformations", "ReqSetRemoteView", "ReqSwapStreamLayoutPosition", the
// "Req2" family and "SetStreamVolume") are unknown to the channel and logged as such.
const CommandChannel::MethodHandlers::Entry CommandChannel::MethodHandlers::kEntries[] = {
    {kMethodIdNop, "methodHandlerNop()", kInfo, &Nop},
    {kMethodIdSetCapabilities, "methodHandlerSetCapabilities()", kInfo, &SetCapabilities},
    {kMethodIdUpdateServerInformations, "methodHandlerUpdateServerInformations()", kInfo,
     &FatalRecord<ServerInformations, &Listener::onCommandChannelUpdateServerInformations>},
    {kMethodIdSetPinCodeConfig, "methodHandlerSetPinCodeConfig()", kInfo,
     &FatalRecord<PinCodeConfig, &Listener::onCommandChannelSetPinCodeConfig>},
    {kMethodIdLogIn, "methodHandlerLogIn()", kInfo, &Refuse},
    {kMethodIdLogOut, "methodHandlerLogOut()", kInfo, &Refuse},
    {kMethodIdByeBye, "methodHandlerByeBye()", kInfo, &Refuse},
    {kMethodIdKeepAlive, "methodHandlerKeepAlive()", kVerbose,
     &FatalRecord<ServerKeepAliveParams, &Listener::onCommandChannelKeepAlive>},
    {kMethodIdOpenStream, "methodHandlerOpenStream()", kInfo, &Refuse},
    {kMethodIdSetStreamName, "methodHandlerSetStreamName()", kInfo, &Refuse},
    {kMethodIdStreamReady, "methodHandlerStreamReady()", kInfo, &StreamReady},
    {kMethodIdStreamError, "methodHandlerStreamError()", kInfo, &StreamError},
    {kMethodIdCloseStream, "methodHandlerCloseStream()", kInfo, &Refuse},
    {kMethodIdStartStream, "methodHandlerStartStream()", kInfo, &Refuse},
    {kMethodIdStopStream, "methodHandlerStopStream()", kInfo, &Refuse},
    {kMethodIdPauseStream, "methodHandlerPauseStream()", kInfo, &Refuse},
    {kMethodIdResumeStream, "methodHandlerResumeStream()", kInfo, &Refuse},
    {kMethodIdMuteStream, "methodHandlerMuteStream()", kInfo, &Refuse},
    {kMethodIdUnmuteStream, "methodHandlerUnmuteStream()", kInfo, &Refuse},
    {kMethodIdFullScreen, "methodHandlerFullScreen()", kInfo, &Refuse},
    {kMethodIdAutoLayout, "methodHandlerAutoLayout()", kInfo, &Refuse},
    {kMethodIdSetStreamLayoutPostition, "methodHandlerSetStreamLayoutPosition()", kInfo, &Refuse},
    {kMethodIdStreamLayoutChanged, "methodHandlerStreamLayoutChanged()", kInfo,
     &FatalRecord<StreamLayoutChangedParams, &Listener::onCommandChannelStreamLayoutChanged>},
    {kMethodIdLock, "methodHandlerLock()", kInfo, &NoParams<&Listener::onCommandChannelLock>},
    {kMethodIdUnlock, "methodHandlerUnlock()", kInfo, &NoParams<&Listener::onCommandChannelUnlock>},
    {kMethodIdSetRemoteViewEnable, "methodHandlerSetRemoteViewEnable()", kInfo, &SetRemoteViewEnable},
    {kMethodIdKickOut, "methodHandlerKickOut()", kInfo, &KickOut},
    {kMethodIdReqMuteStream, "methodHandlerReqMuteStream()", kInfo,
     &StreamRequest<&Listener::onCommandChannelReqMuteStream>},
    {kMethodIdReqUnmuteStream, "methodHandlerReqUnmuteStream()", kInfo,
     &StreamRequest<&Listener::onCommandChannelReqUnmuteStream>},
    {kMethodIdReqStartStream, "methodHandlerReqStartStream()", kInfo,
     &StreamPositionRequest<&Listener::onCommandChannelReqStartStream>},
    {kMethodIdReqStopStream, "methodHandlerReqStopStream()", kInfo,
     &StreamRequest<&Listener::onCommandChannelReqStopStream>},
    {kMethodIdReqPauseStream, "methodHandlerReqPauseStream()", kInfo,
     &StreamRequest<&Listener::onCommandChannelReqPauseStream>},
    {kMethodIdReqResumeStream, "methodHandlerReqResumeStream()", kInfo,
     &StreamRequest<&Listener::onCommandChannelReqResumeStream>},
    {kMethodIdReqKeyFrame, "methodHandlerReqKeyFrame()", kInfo, &StreamRequest<&Listener::onCommandChannelReqKeyFrame>},
    {kMethodIdReqSetStreamLayoutPosition, "methodHandlerReqSetStreamLayoutPosition()", kInfo,
     &StreamPositionRequest<&Listener::onCommandChannelReqSetStreamLayoutPosition>},
    {kMethodIdNotifyRemoteViewCount, "methodHandlerNotifyRemoteViewCount()", kInfo, &NotifyRemoteViewCount},
    {kMethodIdNotifyModeratorInformations, "methodHandlerNotifyModeratorInformations()", kInfo,
     &NotifyModeratorInformations},
    {kMethodIdNotifyClientLogIn, "methodHandlerNotifyClientLogIn()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyClientLogIn>},
    {kMethodIdNotifyClientLogOut, "methodHandlerNotifyClientLogOut()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyClientLogOut>},
    {kMethodIdNotifyStreamOpened, "methodHandlerNotifyStreamOpened()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamOpened>},
    {kMethodIdNotifyStreamClosed, "methodHandlerNotifyStreamClosed()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamClosed>},
    {kMethodIdNotifyStreamStarted, "methodHandlerNotifyStreamStarted()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamStarted>},
    {kMethodIdNotifyStreamStopped, "methodHandlerNotifyStreamStopped()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamStopped>},
    {kMethodIdNotifyStreamPaused, "methodHandlerNotifyStreamPaused()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamPaused>},
    {kMethodIdNotifyStreamResumed, "methodHandlerNotifyStreamResumed()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamResumed>},
    {kMethodIdNotifyStreamMuted, "methodHandlerNotifyStreamMuted()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamMuted>},
    {kMethodIdNotifyStreamUnmuted, "methodHandlerNotifyStreamUnmuted()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamUnmuted>},
    {kMethodIdNotifyStreamLayoutChanged, "methodHandlerNotifyStreamLayoutChanged()", kInfo,
     &StreamInformationsNotice<&Listener::onCommandChannelNotifyStreamLayoutChanged>},
    {kMethodIdForwardServerMessage, "ForwardServerMessage", kInfo,
     &DroppableRecord<ForwardMessageParams, &Listener::onCommandChannelForwardServerMessage>},
    {kMethodIdVCAvailable, "methodHandlerVCAvailable()", kInfo,
     &DroppableRecord<VCDevicesParams, &Listener::onCommandChannelVCAvailable>},
    {kMethodIdVCUnavailable, "methodHandlerVCUnavailable()", kInfo,
     &NoParams<&Listener::onCommandChannelVCUnavailable>},
    {kMethodIdNotifyChannelReset, "methodHandlerNotifyChannelReset", kInfo,
     &DroppableRecord<ChannelResetParams, &Listener::onCommandChannelNotifyChannelReset>},
};

// Finds the row for a method name, or null when the table has none. The match is exact, so a name
// that differs only in case is unknown.
const CommandChannel::MethodHandlers::Entry* CommandChannel::MethodHandlers::Find(const char* name)
{
    // Built on the first call and shared by every channel. The language makes that first
    // initialization thread-safe, and the map is only read afterwards. Its keys are views and its
    // values pointers, so they rely on kMethodIdString and kEntries staying in place.
    static const std::map<std::string_view, const Entry*> byName = [] {
        std::map<std::string_view, const Entry*> map;
        for (const Entry& entry : kEntries) {
            // emplace keeps the first entry for a key: a second row with the same method name
            // would be ignored without any message, so each name may have one row only.
            map.emplace(kMethodIdString[entry.id], &entry);
        }
        return map;
    }();
    // Must come before the lookup, since making a string_view from a null pointer is undefined
    // behaviour.
    if (name == nullptr) {
        return nullptr;
    }
    const auto it = byName.find(name);
    return it != byName.end() ? it->second : nullptr;
}

// Shared last step of requests and notifications. The row's line is logged before the handler
// runs, so an INVALID line from Fatal or Drop follows the line of the method it belongs to.
void CommandChannel::MethodHandlers::Run(CommandChannel& c, JsonMessage& m, const Entry& entry)
{
    Log()->log(entry.level, "CommandChannel %p: %s", c.self(), entry.line);
    entry.handle(c, m, entry.id);
}

// The id serves only the log lines here. It is not handed to the listener, which therefore cannot
// tell whether a method came as a request or as a notification.
void CommandChannel::handleRequest(JsonMessage* message)
{
    // For logging only. Find below gets the unaltered name, so neither the cut at 64 characters
    // nor a '?' can influence which handler runs.
    const ShownName name = Show(message->getMethod());
    Log()->log(Logger::kLevelInfo, "CommandChannel %p: handleRequest() %s %d", self(), name.text, message->getId());
    const MethodHandlers::Entry* entry = MethodHandlers::Find(message->getMethod());
    if (entry == nullptr) {
        // No answer goes back: the receiver's request simply stays unanswered.
        Log()->log(Logger::kLevelError, "CommandChannel %p: NOT SUPPORT THIS METHOD - METHOD=%s, ID=%d", self(),
                   name.text, message->getId());
        // An unknown method does not count as a fatal error: fail is not called, so the messages
        // after it are still handled.
        return;
    }
    MethodHandlers::Run(*this, *message, *entry);
}

// Uses the same table as handleRequest, so a method has the same effect in either form. What
// differs is the logging: the entry line is verbose rather than info, and there is no id to show.
void CommandChannel::handleNotification(JsonMessage* message)
{
    const ShownName name = Show(message->getMethod());
    Log()->log(Logger::kLevelVerbose, "CommandChannel %p: handleNotification() %s", self(), name.text);
    const MethodHandlers::Entry* entry = MethodHandlers::Find(message->getMethod());
    if (entry == nullptr) {
        Log()->log(Logger::kLevelError, "CommandChannel %p: NOT SUPPORT THIS NOTIFICATION - METHOD=%s", self(),
                   name.text);
        // As with requests, an unknown name costs this message only.
        return;
    }
    // Run logs at the row's own level, so most notifications still leave an info line although the
    // one above is verbose.
    MethodHandlers::Run(*this, *message, *entry);
}

}  // namespace TSL

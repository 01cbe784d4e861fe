// Forwarded messages and moderator requests: one-way messages written and sent on the client's event thread.
#include "Client.h"

#include "Logger.h"

#include <cstring>

namespace TSL {

namespace {

// What a message carries, read from the event's payload.
enum class Carries {
    Nothing,
    Int,                  // value
    Text,                 // text, the forwarded JSON object
    Swap,                 // swap
    KickOut,              // req2 client id and reason
    Stream,               // req2 stream id
    StreamAndPosition,    // req2 stream id and position
    Content,              // req2 client id and stream id
    ContentAndPosition,   // req2 client id, stream id and position
    Reason,               // req2 reason
};

// Pairs the method a message names with the payload fields WriteMessage may read for it. The two
// must agree: a wrong Carries value makes the writer take its parameters from fields the event was
// not filled with.
struct Message {
    MethodId method;
    Carries carries;
};

// The message of an event code; kMethodIdNop for a code that sends none.
constexpr Message MessageOf(int code) {
    // The event code alone picks the message. For example, kEventReq2MuteStream gives
    // kMethodIdReq2MuteStream with Content, so WriteMessage reads the client id and stream id from
    // req2 and leaves its reason and position alone. A new message needs a case here as well as
    // its handler below.
    switch (code) {
        case Client::kEventForwardMessage: return {kMethodIdForwardMessage, Carries::Text};
        case Client::kEventRefreshModeratorInformations: return {kMethodIdRefreshModeratorInformations, Carries::Nothing};
        case Client::kEventReqSetRemoteView: return {kMethodIdReqSetRemoteView, Carries::Int};
        case Client::kEventReqSwapStreamLayoutPosition: return {kMethodIdReqSwapStreamLayoutPosition, Carries::Swap};
        case Client::kEventReq2KickOut: return {kMethodIdReq2KickOut, Carries::KickOut};
        case Client::kEventReq2StartStream: return {kMethodIdReq2StartStream, Carries::StreamAndPosition};
        case Client::kEventReq2StopStream: return {kMethodIdReq2StopStream, Carries::Stream};
        case Client::kEventReq2PauseStream: return {kMethodIdReq2PauseStream, Carries::Stream};
        case Client::kEventReq2ResumeStream: return {kMethodIdReq2ResumeStream, Carries::Stream};
        case Client::kEventReq2MuteStream: return {kMethodIdReq2MuteStream, Carries::Content};
        case Client::kEventReq2UnmuteStream: return {kMethodIdReq2UnmuteStream, Carries::Content};
        case Client::kEventReq2SetStreamLayoutPosition:
            return {kMethodIdReq2SetStreamLayoutPosition, Carries::ContentAndPosition};
        case Client::kEventReq2KickOutAll: return {kMethodIdReq2KickOutAll, Carries::Reason};
        case Client::kEventReq2StopAll: return {kMethodIdReq2StopAll, Carries::Nothing};
        case Client::kEventReq2MuteAll: return {kMethodIdReq2MuteAll, Carries::Nothing};
        case Client::kEventReq2UnmuteAll: return {kMethodIdReq2UnmuteAll, Carries::Nothing};
        // sendMessage takes kMethodIdNop as "nothing to send" and returns without logging, so a
        // code left out of this table is dropped silently.
        default: return {kMethodIdNop, Carries::Nothing};
    }
}

// The message's text in buffer: its length, or the writer's failure (logged by the codec).
int WriteMessage(const Message& message, const Client::_Payload& p, char* buffer, int size) {
    const MethodId method = message.method;
    // Used only by the StreamAndPosition and ContentAndPosition cases; for other messages the
    // value means nothing and is ignored.
    const auto position = static_cast<_StreamLayoutPosition>(p.req2.position);
    switch (message.carries) {
        case Carries::Nothing:
            return NotificationToJsonString(method, buffer, size);
        case Carries::Int:
            return NotificationIntParamToJsonString(method, p.value, buffer, size);
        // The method is not passed on here, nor for Swap and KickOut: the type of the parameters
        // selects the ToJsonString overload. Changing the method in the table would therefore not
        // change what these three cases write.
        case Carries::Text: {
            ForwardMessageParams params;
            // Copies the whole array whatever the length of the text, so p.text must be at least
            // as large as params.message.
            std::memcpy(params.message, p.text, sizeof(params.message));
            // Guarantees an end for the string. A text that fills the array loses its last
            // character; a shorter, terminated one is unaffected.
            params.message[sizeof(params.message) - 1] = '\0';
            return ToJsonString(&params, buffer, size);
        }
        // The payload already holds the parameters in the form the codec takes, so they are
        // written without a copy.
        case Carries::Swap:
            return ToJsonString(&p.swap, buffer, size);
        case Carries::KickOut: {
            const Req2KickOutParams params{p.req2.clientId, p.req2.reason};
            return ToJsonString(&params, buffer, size);
        }
        case Carries::Stream:
            return NotificationWithStreamIdToJsonString(method, p.req2.streamId, buffer, size);
        case Carries::StreamAndPosition:
            return NotificationWithStreamIdAndLayoutPositionToJsonString(method, p.req2.streamId, position, buffer,
                                                                         size);
        case Carries::Content:
            return NotificationWithContentIdToJsonString(method, p.req2.clientId, p.req2.streamId, buffer, size);
        case Carries::ContentAndPosition:
            return NotificationWithContentIdAndLayoutPositionToJsonString(method, p.req2.clientId, p.req2.streamId,
                                                                          position, buffer, size);
        // Shares the integer writer with Int, but the number comes from req2.reason and not from
        // value.
        case Carries::Reason:
            return NotificationIntParamToJsonString(method, p.req2.reason, buffer, size);
    }
    // Each enumerator returns inside the switch, so this is reached only by a Carries value
    // outside the enumeration.
    return eErrorCodeInvalid;
}

}  // namespace

// Failures here are only logged: unlike the stream controls, these messages never end the
// connection.
void Client::sendMessage(const _Event* event) {
    const Message message = MessageOf(event->code);
    // Checked before any text is written. Without a command channel the message is dropped, not
    // queued for later, and nothing is logged.
    if (message.method == kMethodIdNop || !hasCommandChannel()) {
        return;
    }
    // One stack buffer, sized for forwarded text, serves every message. The others are held to
    // kMessageBufferSize, which must therefore not exceed kForwardMessageBufferSize.
    char text[kForwardMessageBufferSize];
    const int size = message.carries == Carries::Text ? kForwardMessageBufferSize : kMessageBufferSize;
    const int length = WriteMessage(message, event->payload, text, size);
    // Only a negative result counts as a failure; any other value is passed to sendCommand as the
    // length.
    if (length < 0) {
        return;  // the codec has said why
    }
    int result = sendCommand(text, length);
    if (result != eErrorCodeSuccess) {
        // The method id is also the index into kMethodIdString, so that table must stay in step
        // with the enumeration.
        logLine(Logger::kLevelError, "%s send failed. (%d)", kMethodIdString[message.method], result);
    }
}

// The handlers from here on are identical because sendMessage goes by event->code, not by which
// handler called it. An event passed to the wrong handler would still send the message of its own
// code.
void Client::eventHandlerForwardMessage(_Event* event) { sendMessage(event); }
void Client::eventHandlerRefreshModeratorInformations(_Event* event) { sendMessage(event); }
void Client::eventHandlerReqSetRemoteView(_Event* event) { sendMessage(event); }
void Client::eventHandlerReqSwapStreamLayoutPosition(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2KickOut(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2StartStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2StopStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2PauseStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2ResumeStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2MuteStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2UnmuteStream(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2SetStreamLayoutPosition(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2KickOutAll(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2StopAll(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2MuteAll(_Event* event) { sendMessage(event); }
void Client::eventHandlerReq2UnmuteAll(_Event* event) { sendMessage(event); }

}  // namespace TSL

// The receiver's requests and notifications, handled on the client's event thread.
#include "Client.h"

#include "Logger.h"

#include <cstring>

namespace TSL {

// ---- The receiver's stream controls ----

// The receiver names the stream by its own number; one the client does not have falls back
// to the default stream, as the control handlers take stream id 0.
void Client::forwardReceiverRequest(const _Event* request, _EventCode control) {
    const _StreamPayload& asked = request->payload.stream;
    _Payload payload;
    std::memset(static_cast<void*>(&payload), 0, sizeof(payload));
    payload.stream.streamId = streamIdOfPeer(asked.peerStreamId);
    if (payload.stream.streamId == 0) {
        logLine(Logger::kLevelWarning, "THE STREAM (PSID=%u) IS NOT EXIST: THE DEFAULT STREAM IS USED.",
                asked.peerStreamId);
    }
    // A resume always asks for layout position 0; start and move carry the receiver's.
    if (control == kEventStartStream || control == kEventSetStreamLayoutPosition) {
        payload.stream.position = asked.position;
    }
    dispatchNow(control, payload);
}

void Client::eventHandlerReqMuteStream(_Event* event) { forwardReceiverRequest(event, kEventMuteStream); }
void Client::eventHandlerReqUnmuteStream(_Event* event) { forwardReceiverRequest(event, kEventUnmuteStream); }
void Client::eventHandlerReqStartStream(_Event* event) { forwardReceiverRequest(event, kEventStartStream); }
void Client::eventHandlerReqStopStream(_Event* event) { forwardReceiverRequest(event, kEventStopStream); }
void Client::eventHandlerReqPauseStream(_Event* event) { forwardReceiverRequest(event, kEventPauseStream); }
void Client::eventHandlerReqResumeStream(_Event* event) { forwardReceiverRequest(event, kEventResumeStream); }
void Client::eventHandlerReqSetStreamLayoutPosition(_Event* event) {
    forwardReceiverRequest(event, kEventSetStreamLayoutPosition);
}

// ---- Where the receiver shows a stream ----

void Client::eventHandlerStreamLayoutChanged(_Event* event) {
    const StreamLayoutChangedParams& layout = event->payload.layoutChanged;
    unsigned int streamId = mappedStreamId(layout.streamId);
    if (streamId == kInvalidId) {
        logLine(Logger::kLevelError, "THE STREAM (PSID=%u) IS NOT EXIST.", layout.streamId);
        return;
    }
    if (findStream(streamId) == nullptr) {
        logLine(Logger::kLevelError, "THE STREAM #%u IS NOT EXIST.", streamId);
        return;
    }
    if (currentState() != LOGGED_IN) {
        return;
    }
    const auto position = static_cast<_StreamLayoutPosition>(layout.position);
    const StreamLayoutRect rect{layout.x, layout.y, layout.width, layout.height};
    mStreamManager->setStreamLayout(streamId, position, &rect, layout.numOfProjectings, layout.fpsMaximum);
    report<&Listener::onClientStreamLayoutChanged>(streamId, position, &rect, layout.numOfProjectings,
                                                   layout.fpsMaximum);
}

// ---- The receiver's word on the client ----

void Client::eventHandlerLocked(_Event*) { report<&Listener::onClientLocked>(); }
void Client::eventHandlerUnlocked(_Event*) { report<&Listener::onClientUnlocked>(); }

void Client::eventHandlerRemoteViewEnabled(_Event* event) {
    report<&Listener::onClientRemoteViewEnabled>(event->payload.flag);
}

// The connection stays: the application decides whether to disconnect.
void Client::eventHandlerKickOut(_Event* event) {
    mKickedOut = true;
    report<&Listener::onClientKickOut>(static_cast<int>(event->payload.value));
}

void Client::eventHandlerVCAvailable(_Event* event) {
    const VCDevicesParams& devices = event->payload.vcDevices;
    report<&Listener::onClientVCAvailable>(devices.uvc, devices.uac, devices.speaker, devices.occupy);
}

void Client::eventHandlerVCUnavailable(_Event*) { report<&Listener::onClientVCUnavailable>(); }

// ---- Notifications for a client that has begun to log in ----

bool Client::acceptsNotification(const char* name) {
    State state = currentState();
    if (state == LOGGING_IN || state == LOGGED_IN) {
        return true;
    }
    logLine(Logger::kLevelError, "%s on the %s state.", name, state == CLOSED ? "closed" : "logged-out");
    return false;
}

void Client::eventHandlerForwardServerMessage(_Event* event) {
    if (acceptsNotification("ForwardServerMessage")) {
        event->payload.text[sizeof(event->payload.text) - 1] = '\0';
        report<&Listener::onClientForwardMessage>(event->payload.text);
    }
}

void Client::eventHandlerNotifyRemoteViewCount(_Event* event) {
    if (acceptsNotification("NotifyRemoteViewCount")) {
        report<&Listener::onClientNotifyRemoteViewCount>(static_cast<unsigned int>(event->payload.value));
    }
}

// The informations records belong to the event (the command channel handed them over) and
// are freed with it: the listener borrows them for the call.
void Client::eventHandlerNotifyModeratorInformations(_Event* event) {
    if (acceptsNotification("NotifyModeratorInformations")) {
        report<&Listener::onClientNotifyModeratorInformations>(event->payload.moderatorInformations);
    }
}

#define TSL_STREAM_INFORMATIONS_NOTICES(X)                                                                    \
    X(NotifyClientLogIn) X(NotifyClientLogOut) X(NotifyStreamOpened) X(NotifyStreamClosed)                    \
    X(NotifyStreamStarted) X(NotifyStreamStopped) X(NotifyStreamPaused) X(NotifyStreamResumed)                \
    X(NotifyStreamMuted) X(NotifyStreamUnmuted) X(NotifyStreamLayoutChanged)

#define TSL_STREAM_INFORMATIONS_HANDLER(name)                                          \
    void Client::eventHandler##name(_Event* event) {                                    \
        if (acceptsNotification(#name)) {                                               \
            report<&Listener::onClient##name>(event->payload.streamInformations);       \
        }                                                                               \
    }
TSL_STREAM_INFORMATIONS_NOTICES(TSL_STREAM_INFORMATIONS_HANDLER)
#undef TSL_STREAM_INFORMATIONS_HANDLER
#undef TSL_STREAM_INFORMATIONS_NOTICES

}  // namespace TSL

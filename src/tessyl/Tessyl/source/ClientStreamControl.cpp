// Stream control on the client's event thread: start, stop, pause, resume, mute, unmute, volume, layout and key frames.
#include "Client.h"

#include "Logger.h"

#include <cstring>

namespace TSL {

namespace {

// These are the streams the client sends, so a key frame for them has to be made on this side.
bool IsOutput(_StreamType type) { return type == kStreamTypeScreenOutput || type == kStreamTypeSpeakerOutput; }

}  // namespace

// ---- Shared steps ----

Stream* Client::controlledStream(unsigned int* streamId, bool useDefault) {
    // The id is passed by pointer so that the resolved default gets back to the caller, whose
    // manager calls and reports must name the same stream. Handlers of responses pass false, as
    // their id is already settled. A missing stream is logged here, but telling the listener is
    // left to the caller.
    if (useDefault) {
        *streamId = defaultStreamId(*streamId);
    }
    Stream* stream = findStream(*streamId);
    if (stream == nullptr) {
        logLine(Logger::kLevelError, "THE STREAM #%u IS NOT EXIST.", *streamId);
    }
    return stream;
}

// True means that the caller may go on, not that the message went out: with no command channel or
// a negative length nothing is sent, and the local change still stands. False means that teardown
// has run, so a caller with a report to make returns without it.
bool Client::notifyReceiver(const char* text, int length) {
    // A writer that failed has logged why; the connection itself is fine.
    if (!hasCommandChannel() || length < 0) {
        return true;
    }
    int result = sendCommand(text, length);
    if (result != eErrorCodeSuccess) {
        logSendFailure(result);
        teardown(result);
        return false;
    }
    return true;
}

// Sends a request whose answer arrives later as an event of its own. The stream id is kept under
// the request id, and the result handlers get it back from unreg. stream must not be null, and
// position plays no part in an unmute.
void Client::requestReceiver(MethodId method, unsigned int streamId, Stream* stream, _StreamLayoutPosition position,
                             void (Listener::*failed)(Client*, unsigned int, int)) {
    // The listener method is a run-time argument here, so it is called through the member pointer;
    // report takes its method as a template argument. Without a listener the failure goes
    // unreported.
    auto fail = [&](int error) {
        if (Listener* listener = mListener.load()) {
            (listener->*failed)(this, streamId, error);
        }
    };
    int id = 0;
    // Comes before the message is built, because the id goes into the message and the answer is
    // matched by it.
    if (registerRequest(method, streamId, &id) != eErrorCodeSuccess) {
        fail(eErrorCodeNoResources);
        return;
    }
    char text[kMessageBufferSize];
    int length;
    if (method == kMethodIdStartStream) {
        const StartStreamParams params{stream->peerStreamId(), position};
        length = ToJsonString(&params, id, text, sizeof(text));
    } else if (method == kMethodIdResumeStream) {
        const ResumeStreamParams params{stream->peerStreamId(), position};
        length = ToJsonString(&params, id, text, sizeof(text));
    } else {
        const UnmuteStreamParams params{stream->peerStreamId()};
        length = ToJsonString(&params, id, text, sizeof(text));
    }
    int result = sendCommand(text, length);
    if (result == eErrorCodeSuccess) {
        return;  // the response decides
    }
    // No answer is expected for this id any more. Forgetting it first keeps the same request from
    // being reported again as timed out.
    unregisterRequest(id);
    // The message could not be written, which says nothing about the connection, so there is no
    // teardown.
    if (length < 0) {
        fail(result);
        return;
    }
    logSendFailure(result);
    fail(result);
    // Comes last, so that the listener hears of the failed request before the effects of the
    // teardown.
    teardown(result);
}

// ---- Start ----

void Client::eventHandlerStartStream(_Event* event) {
    // Starting has two halves: this one asks the receiver, and eventHandlerResultOfStartStream
    // starts the media side once the receiver has agreed. Outside LOGGED_IN the event ends in the
    // log, with no call to the listener.
    State state = currentState();
    if (state != LOGGED_IN) {
        logLine(Logger::kLevelError, "****** START STREAM ON THE %s STATE. ******", StateName(state));
        return;
    }
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        report<&Listener::onClientStartStreamFailed>(streamId, eErrorCodeNotExist);
        return;
    }
    requestReceiver(kMethodIdStartStream, streamId, stream,
                    static_cast<_StreamLayoutPosition>(event->payload.stream.position),
                    &Listener::onClientStartStreamFailed);
}

// The second half of a start. unreg takes the request out of the books, so a repeated answer with
// the same id ends at the first check.
void Client::eventHandlerResultOfStartStream(_Event* event) {
    const _ResultPayload& response = event->payload.result;
    unsigned int streamId = unreg(response.id);
    if (streamId == kInvalidId) {
        return;  // answered already (timed out), or forgotten by a log-out
    }
    if (response.result != eErrorCodeSuccess) {
        logLine(Logger::kLevelError, "START STREAM FAILED. (%u, %d)", streamId, response.result);
        if (currentState() == LOGGED_IN) {
            report<&Listener::onClientStartStreamFailed>(streamId, response.result);
        }
        return;
    }
    // The stream may have been closed while the receiver was answering, so it is looked up again
    // by its id; the request keeps no pointer to it.
    Stream* stream = controlledStream(&streamId, false);
    if (stream == nullptr) {
        if (currentState() == LOGGED_IN) {
            report<&Listener::onClientStartStreamFailed>(streamId, eErrorCodeNotExist);
        }
        return;
    }
    // The state is read after startStream, not before. If it is no longer LOGGED_IN by then, the
    // screen flag stays as it was and the listener hears nothing.
    int refusal = mStreamManager->startStream(streamId);
    if (refusal == eErrorCodeSuccess) {
        if (currentState() == LOGGED_IN) {
            if (stream->type() == kStreamTypeScreenOutput) {
                // Lets touch-back through: until this is set, onHIDChannelMouseEvent and
                // onHIDChannelTouchEvent drop what arrives.
                mScreenStreaming.store(true);
            }
            report<&Listener::onClientStreamStarted>(streamId);
        }
        return;
    }
    // The receiver has started showing a stream the media side will not feed: take it back.
    const StopStreamParams stop{stream->peerStreamId()};
    char text[kMessageBufferSize];
    if (!notifyReceiver(text, ToJsonString(&stop, text, sizeof(text)))) {
        return;
    }
    if (currentState() == LOGGED_IN) {
        report<&Listener::onClientStartStreamFailed>(streamId, refusal);
    }
}

// ---- Stop and pause ----

void Client::eventHandlerStopStream(_Event* event) {
    // Unlike a start, a stop does not wait for the receiver: the media side stops first, then the
    // receiver is told. Without a command channel the local stop still takes effect, and the state
    // check decides whether the listener hears of it.
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        return;
    }
    if (stream->type() == kStreamTypeScreenOutput) {
        mScreenStreaming.store(false);
    }
    mStreamManager->stopStream(streamId);
    // stopStream has to leave the Stream object alive, as the peer's number is read from it
    // afterwards.
    const StopStreamParams stop{stream->peerStreamId()};
    char text[kMessageBufferSize];
    if (!notifyReceiver(text, ToJsonString(&stop, text, sizeof(text)))) {
        return;
    }
    if (currentState() == LOGGED_IN) {
        report<&Listener::onClientStreamStopped>(streamId);
    }
}

// Keeps the order of a stop: flag, media side, message, report. It also undoes a resume that the
// media side refused, so it must stay callable from within another handler.
void Client::eventHandlerPauseStream(_Event* event) {
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        return;
    }
    if (stream->type() == kStreamTypeScreenOutput) {
        mScreenStreaming.store(false);
    }
    mStreamManager->pauseStream(streamId);
    const PauseStreamParams pause{stream->peerStreamId()};
    char text[kMessageBufferSize];
    if (!notifyReceiver(text, ToJsonString(&pause, text, sizeof(text)))) {
        return;
    }
    if (currentState() == LOGGED_IN) {
        report<&Listener::onClientStreamPaused>(streamId);
    }
}

// ---- Resume ----

void Client::eventHandlerResumeStream(_Event* event) {
    // Asks the receiver first, as a start does; the media side goes on in the result handler. Here
    // a missing stream is reported as a failed resume.
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        report<&Listener::onClientResumeStreamFailed>(streamId, eErrorCodeNotExist);
        return;
    }
    requestReceiver(kMethodIdResumeStream, streamId, stream,
                    static_cast<_StreamLayoutPosition>(event->payload.stream.position),
                    &Listener::onClientResumeStreamFailed);
}

// Differs from the start's result handler when the media side refuses: there only the receiver is
// told to stop, here the stream is paused on both sides.
void Client::eventHandlerResultOfResumeStream(_Event* event) {
    const _ResultPayload& response = event->payload.result;
    unsigned int streamId = unreg(response.id);
    if (streamId == kInvalidId) {
        return;
    }
    if (response.result != eErrorCodeSuccess) {
        logLine(Logger::kLevelError, "RESUME STREAM FAILED. (%u, %d)", streamId, response.result);
        if (currentState() == LOGGED_IN) {
            report<&Listener::onClientResumeStreamFailed>(streamId, response.result);
        }
        return;
    }
    Stream* stream = controlledStream(&streamId, false);
    if (stream == nullptr) {
        if (currentState() == LOGGED_IN) {
            report<&Listener::onClientResumeStreamFailed>(streamId, eErrorCodeNotExist);
        }
        return;
    }
    int refusal = mStreamManager->resumeStream(streamId);
    if (refusal == eErrorCodeSuccess) {
        if (currentState() == LOGGED_IN) {
            if (stream->type() == kStreamTypeScreenOutput) {
                mScreenStreaming.store(true);
            }
            report<&Listener::onClientStreamResumed>(streamId);
        }
        return;
    }
    // Pause it again on both sides; a failed send tears the connection down, and the state
    // check below then keeps the failure report back.
    _Payload pause;
    // Clears the fields that are not set below, so that the pause handler reads no indeterminate
    // values.
    std::memset(static_cast<void*>(&pause), 0, sizeof(pause));
    pause.stream.streamId = streamId;
    // The pause is complete when this returns. While logged in, the listener hears for stream 5
    // first onClientStreamPaused(5), then onClientResumeStreamFailed(5, refusal).
    dispatchNow(kEventPauseStream, pause);
    if (currentState() == LOGGED_IN) {
        report<&Listener::onClientResumeStreamFailed>(streamId, refusal);
    }
}

// ---- Mute and unmute ----

void Client::eventHandlerMuteStream(_Event* event) {
    // Done in one step, without an answer from the receiver. The report has no state check, so a
    // mute without a command channel is reported as well.
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        return;  // the listener has no mute failure to hear of
    }
    mStreamManager->muteStream(streamId);
    const MuteStreamParams mute{stream->peerStreamId()};
    char text[kMessageBufferSize];
    if (!notifyReceiver(text, ToJsonString(&mute, text, sizeof(text)))) {
        return;
    }
    report<&Listener::onClientStreamMuted>(streamId);
}

// The listener hears twice of an unmute that succeeds: onClientUnmuteStream when it is requested,
// and onClientStreamUnmuted when the receiver has accepted it.
void Client::eventHandlerUnmuteStream(_Event* event) {
    unsigned int streamId = event->payload.stream.streamId;
    Stream* stream = controlledStream(&streamId, true);
    if (stream == nullptr) {
        report<&Listener::onClientUnmuteStreamFailed>(streamId, eErrorCodeNotExist);
        return;
    }
    // Comes before the request, since requestReceiver can report a failure right away and the
    // listener would otherwise hear the two in reverse order.
    report<&Listener::onClientUnmuteStream>(streamId);
    requestReceiver(kMethodIdUnmuteStream, streamId, stream, kStreamLayoutPositionNone,
                    &Listener::onClientUnmuteStreamFailed);
}

// An accepted unmute only reaches the listener: the application unmutes its source itself.
void Client::eventHandlerResultOfUnmute(_Event* event) {
    const _ResultPayload& response = event->payload.result;
    // unreg only tells whether the request is still open; the stream is found by the peer's number
    // in the answer. Failures reported from this handler carry kInvalidId, while those from
    // requestReceiver carry the stream's id.
    if (unreg(response.id) == kInvalidId) {
        return;  // answered already (timed out), or forgotten by a log-out
    }
    if (response.result != eErrorCodeSuccess) {
        report<&Listener::onClientUnmuteStreamFailed>(kInvalidId, response.result);
        return;
    }
    unsigned int streamId = mappedStreamId(response.peerStreamId);
    if (streamId == kInvalidId) {
        logLine(Logger::kLevelError, "THE STREAM (PSID=%u) IS NOT EXIST.", response.peerStreamId);
        report<&Listener::onClientUnmuteStreamFailed>(kInvalidId, eErrorCodeNotExist);
        return;
    }
    if (controlledStream(&streamId, false) == nullptr) {
        report<&Listener::onClientUnmuteStreamFailed>(kInvalidId, eErrorCodeNotExist);
        return;
    }
    report<&Listener::onClientStreamUnmuted>(streamId);
}

// ---- Volume ----

// The stream id is taken as it is: 0 names no stream here.
void Client::eventHandlerSetStreamVolume(_Event* event) {
    unsigned int streamId = event->payload.stream.streamId;
    // Keeps the low 8 bits, so the usable range is 0 to 255; 256 would come out as 0. The stream
    // manager, the message and the report all get this narrowed value.
    unsigned char volume = static_cast<unsigned char>(event->payload.stream.value);
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        logLine(Logger::kLevelError, "the stream #%u is not exist.", streamId);
        return;
    }
    mStreamManager->setStreamVolume(streamId, volume);
    const SetStreamVolumeParams params{stream->peerStreamId(), volume};
    char text[kMessageBufferSize];
    if (!notifyReceiver(text, ToJsonString(&params, text, sizeof(text)))) {
        return;
    }
    report<&Listener::onClientStreamVolumeChanged>(streamId, volume);
}

// ---- Layout: messages to the receiver only ----

void Client::eventHandlerFullScreen(_Event* event) {
    // Nothing changes on this side and no report follows, so the result of notifyReceiver is not
    // needed: after a failed send it has already done the teardown.
    unsigned int streamId = event->payload.stream.streamId;
    if (Stream* stream = controlledStream(&streamId, true)) {
        const FullScreenParams params{stream->peerStreamId()};
        char text[kMessageBufferSize];
        notifyReceiver(text, ToJsonString(&params, text, sizeof(text)));
    }
}

void Client::eventHandlerAutoLayout(_Event* event) {
    unsigned int streamId = event->payload.stream.streamId;
    if (Stream* stream = controlledStream(&streamId, true)) {
        const AutoLayoutParams params{stream->peerStreamId()};
        char text[kMessageBufferSize];
        notifyReceiver(text, ToJsonString(&params, text, sizeof(text)));
    }
}

// A start or a resume carries a position of its own; this message changes it apart from them,
// passing the value on as the event holds it.
void Client::eventHandlerSetStreamLayoutPosition(_Event* event) {
    unsigned int streamId = event->payload.stream.streamId;
    if (Stream* stream = controlledStream(&streamId, true)) {
        const SetStreamLayoutPostitionParams params{stream->peerStreamId(), event->payload.stream.position};
        char text[kMessageBufferSize];
        notifyReceiver(text, ToJsonString(&params, text, sizeof(text)));
    }
}

// ---- Key frames ----

// The event names the stream by the receiver's number (0 is no default here). The message
// goes to the receiver either way: for a stream the receiver sends it asks for a key frame,
// for one the client sends it answers the receiver's request. An output stream's encoder
// must also make the key frame, which only the media side can do: the stream manager asks
// its delegate.
void Client::eventHandlerReqKeyFrame(_Event* event) {
    unsigned int peerStreamId = event->payload.stream.peerStreamId;
    unsigned int streamId = streamIdOfPeer(peerStreamId);
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        logLine(Logger::kLevelError, "THE STREAM #%u IS NOT EXIST.", streamId);  // 0 when none has the number
        return;
    }
    if (IsOutput(stream->type())) {
        // A refusal is only logged and the message still goes out, so the receiver gets its answer
        // even when no key frame was made.
        int result = mStreamManager->reqStreamKeyFrame(streamId);
        if (result != eErrorCodeSuccess) {
            logLine(Logger::kLevelWarning, "KEY FRAME OF THE STREAM #%u NOT MADE. (%d)", streamId, result);
        }
    }
    // Sends back the number that the receiver itself used, so no mapping is needed on the way out.
    const ReqKeyFrameParams params{peerStreamId};
    char text[kMessageBufferSize];
    notifyReceiver(text, ToJsonString(&params, text, sizeof(text)));
}

}  // namespace TSL

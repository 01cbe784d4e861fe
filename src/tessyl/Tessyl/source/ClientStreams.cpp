// The client's streams: opening with "OpenStream", the receiver's "StreamReady" and "StreamError", closing, the attach time-out and the bulk closes.
#include "Client.h"

#include "Logger.h"

namespace TSL {

// ---- Tables ----

int Client::addStream(unsigned int streamId, unsigned int peerStreamId, Stream* stream) {
    // mStreams decides whether the id is free: emplace leaves an existing entry alone, and its
    // false result becomes eErrorCodeExist before the peer table or the log is touched.
    if (!mStreams.emplace(streamId, stream).second) {
        return eErrorCodeExist;
    }
    mPeerStreams.emplace(peerStreamId, streamId);  // an earlier mapping stays
    logLine(Logger::kLevelInfo, "STREAM ADDED: SID=%u, PSID=%u.", streamId, peerStreamId);
    return eErrorCodeSuccess;
}

// Takes the stream out of both tables but does not close it. The returned pointer is still used by
// the callers, so they call mStreamManager->closeStream afterwards. Null means the id was not in
// the table, which callers read as already closed or never added.
Stream* Client::removeStream(unsigned int streamId) {
    auto it = mStreams.find(streamId);
    if (it == mStreams.end()) {
        return nullptr;
    }
    Stream* stream = it->second;
    unsigned int peerStreamId = stream->peerStreamId();
    auto peer = mPeerStreams.find(peerStreamId);
    // The mapping goes only if it belongs to this stream. If streams 5 and 6 both name peer 9,
    // addStream keeps 9 => 5; removing 6 must leave that entry, or messages for peer 9 would no
    // longer reach stream 5.
    if (peer != mPeerStreams.end() && peer->second == streamId) {
        mPeerStreams.erase(peer);
    }
    mStreams.erase(it);
    logLine(Logger::kLevelInfo, "STREAM REMOVED: SID=%u, PSID=%u.", streamId, peerStreamId);
    return stream;
}

// ---- Opening ----

void Client::eventHandlerOpenStream(_Event* event) {
    const _OpenStreamPayload& open = event->payload.openStream;
    State state = currentState();
    if (state != LOGGED_IN) {
        logLine(Logger::kLevelError, "****** OPEN STREAM ON THE %s STATE. ******", StateName(state));
        // No stream exists at this point, so the failure carries kInvalidId and kStreamTypeNone
        // instead of real values.
        report<&Listener::onClientOpenStreamFailed>(kInvalidId, kStreamTypeNone, static_cast<int>(eErrorCodeAccess));
        return;
    }
    Stream* stream = nullptr;
    int error = mStreamManager->openStream(mPeerClientId.load(), mUserClientId.load(), mSessionKey, &open.config,
                                           &stream);
    // Success without a stream also counts as a failure and is reported as eErrorCodeFault, so the
    // listener never gets a success code in a failure call.
    if (error != eErrorCodeSuccess || stream == nullptr) {
        report<&Listener::onClientOpenStreamFailed>(kInvalidId, static_cast<_StreamType>(open.config.type),
                                                    error != eErrorCodeSuccess ? error : eErrorCodeFault);
        return;
    }
    stream->setUid(uid().c_str());
    // Type and id are copied now because the failure paths below still need them around
    // closeStream.
    _StreamType type = stream->type();
    unsigned int streamId = stream->streamId();
    // regRequest returns either a request id or an error code in the same int, so a missing
    // channel is folded into the same check: zero or less means there is no id to send with.
    int id = mCommandChannel != nullptr ? mCommandChannel->regRequest(kMethodIdString[kMethodIdOpenStream])
                                        : static_cast<int>(eErrorCodeNoResources);
    if (id <= 0) {
        report<&Listener::onClientOpenStreamFailed>(streamId, type, static_cast<int>(eErrorCodeNoResources));
        mStreamManager->closeStream(streamId);
        return;
    }
    // Recorded before the send, so the answer finds its entry however soon it comes. The listeners
    // chosen by the application wait here until eventHandlerResultOfOpenStream passes them to the
    // stream.
    mPendingOpens[id] = _PendingOpen{stream, open.video, open.audio};
    char buffer[kMessageBufferSize];
    error = sendCommand(buffer, ToJsonString(&open.config, id, buffer, sizeof(buffer)));
    if (error != eErrorCodeSuccess) {
        logSendFailure(error);
        // Undoes the registration and the pending entry first, so that neither a request time-out
        // nor the teardown below can report this open a second time. The teardown comes last, once
        // this stream has been reported and closed.
        mCommandChannel->unregRequest(id);
        mPendingOpens.erase(id);
        report<&Listener::onClientOpenStreamFailed>(streamId, type, error);
        mStreamManager->closeStream(streamId);
        teardown(error);
    }
}

// Second step of an open. A good answer moves the stream from mPendingOpens into the stream tables
// and starts its attach wait, then connects it; each failure falls out of the switch or the if
// chain to the shared clean-up at the end.
void Client::eventHandlerResultOfOpenStream(_Event* event) {
    const _ResultPayload& result = event->payload.result;
    auto it = mPendingOpens.find(result.id);
    // No entry means the open was already settled, for example by cancelAllOpeningStreams, so a
    // late result is dropped without a report.
    if (it == mPendingOpens.end()) {
        return;
    }
    _PendingOpen pending = it->second;
    mPendingOpens.erase(it);
    Stream* stream = pending.stream;
    unsigned int streamId = stream->streamId();
    _StreamType type = stream->type();
    int error = result.result;
    if (error != eErrorCodeSuccess) {
        logLine(Logger::kLevelError, "OPEN STREAM - RESULT: %d", error);
    } else if ((error = addStream(streamId, result.peerStreamId, stream)) == eErrorCodeSuccess) {
        // The wait starts before the connection is made, so the time spent in stream->open counts
        // towards kAttachTimeoutMs.
        mAttachWaits[streamId] = now();
        switch (type) {
            case kStreamTypeScreenOutput:
            case kStreamTypeSpeakerOutput:
            case kStreamTypeRemoteViewInput:
            case kStreamTypeVideoConferenceInput: {
                Stream::VideoDataListener* video = pending.video;
                Stream::AudioDataListener* audio = pending.audio;
                // Without a listener from the application the client itself receives the data.
                // Video and audio are decided separately, so one may go to the application and the
                // other to the client.
                if (video == nullptr) {
                    video = this;
                }
                if (audio == nullptr) {
                    audio = this;
                }
                // Connects both channels on this thread.
                error = stream->open(mHost, mPort, result.peerStreamId, result.videoNonce, result.audioNonce, this,
                                     video, audio);
                if (error == eErrorCodeSuccess) {
                    return;  // the receiver's "StreamReady" completes the open
                }
                bool output = type == kStreamTypeScreenOutput || type == kStreamTypeSpeakerOutput;
                logLine(Logger::kLevelError, output ? "OPEN OUTPUT STREAM ERROR. (%d)" : "OPEN INPUT STREAM ERROR. (%d)",
                        error);
                break;
            }
            default:
                error = eErrorCodeNotSupported;
                break;
        }
    }
    // Shared failure path for a refused request, a failed connection and an unsupported type. The
    // wait is dropped first; left behind, it would later log an attach time-out for a stream that
    // has already been reported as failed.
    mAttachWaits.erase(streamId);
    report<&Listener::onClientOpenStreamFailed>(streamId, type, error);
    removeStream(streamId);
    mStreamManager->closeStream(streamId);
}

// Last step of an open. The receiver names the stream by its own id, which mPeerStreams translates
// to the local one before the attach wait is ended and the listener told.
void Client::eventHandlerStreamReady(_Event* event) {
    State state = currentState();
    if (state != LOGGED_IN) {
        logLine(Logger::kLevelError, "****** STREAM READY ON THE %s STATE. ******", StateName(state));
        return;
    }
    unsigned int peerStreamId = event->payload.stream.peerStreamId;
    unsigned int streamId = mappedStreamId(peerStreamId);
    if (streamId == kInvalidId) {
        logLine(Logger::kLevelError, "THE PEER STREAM ID #%u IS NOT EXIST.", peerStreamId);
        logLine(Logger::kLevelError, "  PSID => SID");
        for (const auto& [peer, id] : mPeerStreams) {
            logLine(Logger::kLevelError, "  %u => %u", peer, id);
        }
        return;
    }
    // Only a stream still waiting becomes open, and only once.
    if (mAttachWaits.erase(streamId) == 0) {
        return;
    }
    // The wait can outlive the stream when it was closed while attaching, so the table is asked
    // again before anything is reported as opened.
    if (Stream* stream = findStream(streamId)) {
        report<&Listener::onClientStreamOpened>(stream);
    }
}

void Client::eventHandlerStreamError(_Event* event) {
    State state = currentState();
    if (state != LOGGED_IN) {
        logLine(Logger::kLevelError, "****** STREAM ERROR ON THE %s STATE. ******", StateName(state));
        return;
    }
    unsigned int peerStreamId = event->payload.stream.peerStreamId;
    int error = event->payload.stream.value;
    unsigned int streamId = mappedStreamId(peerStreamId);
    if (streamId == kInvalidId) {
        logLine(Logger::kLevelError, "THE STREAM (PSID=%u) IS NOT EXIST.", peerStreamId);
        return;
    }
    // Whether a wait was still running decides how the error is told: a stream that never became
    // ready failed to open, while one that was ready is reported as closed.
    bool attaching = mAttachWaits.erase(streamId) != 0;
    Stream* stream = removeStream(streamId);
    if (attaching || stream == nullptr) {
        // removeStream leaves the stream object in place, so its type can still be read here;
        // closeStream has to come after this report.
        report<&Listener::onClientOpenStreamFailed>(streamId, stream != nullptr ? stream->type() : kStreamTypeNone,
                                                    error);
        mStreamManager->closeStream(streamId);
        return;
    }
    // An open stream the receiver gave up: the application hears it closed.
    logLine(Logger::kLevelError, "STREAM #%u ERROR. (%d)", streamId, error);
    report<&Listener::onClientStreamWillBeClosed>(streamId);
    mStreamManager->closeStream(streamId);
    report<&Listener::onClientStreamClosed>(streamId);
}

// ---- Closing ----

void Client::eventHandlerCloseStream(_Event* event) {
    State state = currentState();
    if (state != LOGGED_IN) {
        logLine(Logger::kLevelError, "****** CLOSE STREAM ON THE %s STATE. ******", StateName(state));
        return;
    }
    unsigned int streamId = event->payload.stream.streamId;
    mStreamManager->muteStream(streamId);
    Stream* stream = removeStream(streamId);
    if (stream == nullptr) {
        return;
    }
    // A stream closed while it attaches keeps its attach wait: its expiry only logs, as
    // the stream is no longer in the table.
    int error = eErrorCodeSuccess;
    // Without a command channel the receiver cannot be told, but the local close still goes
    // through and the application hears both closing events.
    if (mCommandChannel != nullptr) {
        CloseStreamParams params{};
        // The receiver knows the stream by the peer id, not by the local one the application
        // passed in.
        params.streamId = stream->peerStreamId();
        params.reason = 0;
        char buffer[kMessageBufferSize];
        error = sendCommand(buffer, ToJsonString(&params, buffer, sizeof(buffer)));
    }
    report<&Listener::onClientStreamWillBeClosed>(streamId);
    mStreamManager->closeStream(streamId);
    report<&Listener::onClientStreamClosed>(streamId);
    // A failed send is held back until the stream is closed and reported, so the teardown does not
    // meet a half-closed stream.
    if (error != eErrorCodeSuccess) {
        logSendFailure(error);
        teardown(error);
    }
}

void Client::expireAttachWaits(uint32_t time) {
    for (auto it = mAttachWaits.begin(); it != mAttachWaits.end();) {
        // Modular: a clock that wrapped since the open expires nothing early.
        if (time - it->second < kAttachTimeoutMs) {
            ++it;
            continue;
        }
        // The id is copied before the erase, which invalidates the iterator; erase returns the
        // next entry, so the loop must not advance again.
        unsigned int streamId = it->first;
        it = mAttachWaits.erase(it);
        logLine(Logger::kLevelError, "WAITING FOR THE STREAM #%u TO ATTACH CHANNELS TIMEOUT.", streamId);
        if (Stream* stream = removeStream(streamId)) {
            report<&Listener::onClientOpenStreamFailed>(streamId, stream->type(), static_cast<int>(eErrorCodeTimeout));
            mStreamManager->closeStream(streamId);
        }
    }
}

// Covers both halves of an open: streams that were answered and now wait to attach, which are
// already in mStreams, and requests still unanswered, which are only in mPendingOpens. Both end
// with eErrorCodeInterrupted.
void Client::cancelAllOpeningStreams() {
    for (const auto& [streamId, time] : mAttachWaits) {
        Stream* stream = removeStream(streamId);
        if (stream == nullptr) {
            continue;  // closed while it attached: reported closed already
        }
        report<&Listener::onClientOpenStreamFailed>(streamId, stream->type(), static_cast<int>(eErrorCodeInterrupted));
        mStreamManager->closeStream(streamId);
    }
    mAttachWaits.clear();
    for (const auto& [id, pending] : mPendingOpens) {
        // The registry entry goes too, so that the request checker does not later time out an open
        // that has just been reported as interrupted.
        if (mCommandChannel != nullptr) {
            mCommandChannel->unregRequest(id);
        }
        unreg(id);
        unsigned int streamId = pending.stream->streamId();
        report<&Listener::onClientOpenStreamFailed>(streamId, pending.stream->type(),
                                                    static_cast<int>(eErrorCodeInterrupted));
        mStreamManager->closeStream(streamId);
    }
    mPendingOpens.clear();
}

// Reports whatever is left in mStreams as closed. Streams still attaching must be gone by then, or
// they would be announced as closed without ever having been opened. The tables are emptied after
// the loop because it walks mStreams directly.
void Client::closeAllOpenedStreams() {
    for (const auto& [streamId, stream] : mStreams) {
        report<&Listener::onClientStreamWillBeClosed>(streamId);
        mStreamManager->closeStream(streamId);
        report<&Listener::onClientStreamClosed>(streamId);
    }
    mPeerStreams.clear();
    mStreams.clear();
}

void Client::closeAllStreams() {
    // This order matters: cancelling takes the attaching streams out of mStreams and reports them
    // as failed opens, which leaves just the opened ones for the second call.
    cancelAllOpeningStreams();
    closeAllOpenedStreams();
    mScreenStreaming.store(false);
    // Their start, resume and unmute requests went with them: a late answer or time-out
    // finds no entry and is dropped, instead of failing a stream already reported closed.
    mRequests.clear();
}

void Client::closeAllStreamsAndChannels() {
    closeAllStreams();
    closeHIDChannel();
    closeMediaChannel();
    mChannelRetries.clear();
}

}  // namespace TSL

// A Client::Listener that records every call with its arguments and thread, with waits for tests.
#include "RecordingClientListener.h"

#include <algorithm>
#include <chrono>

namespace TSL {

// Fills in what every record has: the name and the current thread. It runs inside the report
// itself, so the id is that of the thread the client called on. The other fields keep their
// initial values until the handler sets them.
RecordingClientListener::Call RecordingClientListener::make(const char* name) const {
    Call call;
    call.name = name;
    call.thread = std::this_thread::get_id();
    return call;
}

// The common end of every report: run the hook, append the call, wake the waiters. With reports on
// two threads at once, the list order follows the end of the hooks, not their start.
void RecordingClientListener::record(Client* client, Call call) {
    Hook hook;
    {
        // The hook is copied under the lock but run without it. It can therefore call count(),
        // clear() or setHook() on this object without deadlock, and a setHook() meanwhile does not
        // destroy the hook that is running.
        std::lock_guard<std::mutex> lock(mMutex);
        hook = mHook;
    }
    // The hook first: a test that waits for this call must find the hook's work done (it
    // may recycle the client, or write into the test's frame).
    if (hook) {
        // During the hook the call is not in the list yet: in the hook of the first report,
        // calls() is still empty. The client is not touched after this line, so the hook may
        // dispose of it.
        hook(client, call);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }
    // All waiters are woken because each may wait for a different name; those whose call has not
    // come go back to sleep.
    mChanged.notify_all();
}

// Returns a copy, which later reports and clear() do not change. A stream pointer in it is copied
// as a pointer only.
std::vector<RecordingClientListener::Call> RecordingClientListener::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

// With nothing to ignore, every name is kept.
std::vector<std::string> RecordingClientListener::names() const { return namesExcept({}); }

// Keeps order and repeats: recorded A, B, A with B ignored gives A, A. Names are compared whole,
// so the list must hold full method names such as "onClientConnected".
std::vector<std::string> RecordingClientListener::namesExcept(const std::vector<std::string>& ignore) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> names;
    for (const Call& call : mCalls) {
        if (std::find(ignore.begin(), ignore.end(), call.name) == ignore.end()) {
            names.push_back(call.name);
        }
    }
    return names;
}

// Counts what was recorded since the last clear() and does not wait; use waitFor() first when the
// report may still be on its way.
size_t RecordingClientListener::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::count_if(mCalls.begin(), mCalls.end(), [&](const Call& call) { return call.name == name; });
}

// Returns the nth call of that name, counted from 1 over the whole list and not from the moment of
// waiting, so a call recorded earlier is returned at once. An empty result means the time ran out.
// With nth 0 nothing can match, because the first hit already counts as 1.
std::optional<RecordingClientListener::Call> RecordingClientListener::waitFor(const std::string& name, int timeoutMs,
                                                                              size_t nth) const {
    std::unique_lock<std::mutex> lock(mMutex);
    std::optional<Call> found;
    // The result of wait_for is not needed, because found is set exactly when the condition held.
    mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Starts from zero at each wake-up because the whole list is scanned again; a count
        // carried over would count old calls twice.
        size_t seen = 0;
        for (const Call& call : mCalls) {
            // The count rises only when the name matches. For A, B, A and the second A, seen goes
            // to 1, skips B, reaches 2 at the third entry, and that entry is returned.
            if (call.name == name && ++seen == nth) {
                // Copied while the lock is held, so the result stays valid after a later clear().
                found = call;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Forgets the calls but keeps the hook. Later waitFor() calls count from 1 again.
void RecordingClientListener::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

// Applies to reports that copy the hook after this. One that already has its copy still runs the
// old hook, so whatever that hook refers to must outlive the report.
void RecordingClientListener::setHook(Hook hook) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHook = std::move(hook);
}

// Shared by the reports that carry one stream record. The record is copied, so the caller's object
// may go away afterwards; with null, the call is still recorded and its informations keep their
// initial value.
void RecordingClientListener::recordInformations(Client* client, const char* name,
                                                 const StreamInformations* informations) {
    Call call = make(name);
    if (informations != nullptr) {
        call.informations = *informations;
    }
    record(client, std::move(call));
}

void RecordingClientListener::onClientWillConnectTo(Client* client, const char* host, unsigned short port) {
    Call call = make("onClientWillConnectTo");
    // A std::string must not be built from a null pointer, so null is recorded as empty text. A
    // test cannot tell the two apart.
    call.text = host != nullptr ? host : "";
    // The port goes into the general-purpose value field, whose meaning depends on the report.
    call.value = port;
    record(client, std::move(call));
}

void RecordingClientListener::onClientConnectionFailed(Client* client, int error) {
    Call call = make("onClientConnectionFailed");
    call.error = error;
    record(client, std::move(call));
}

void RecordingClientListener::onClientConnected(Client* client) { record(client, make("onClientConnected")); }
void RecordingClientListener::onClientWillDisconnect(Client* client) { record(client, make("onClientWillDisconnect")); }
void RecordingClientListener::onClientDisconnected(Client* client) { record(client, make("onClientDisconnected")); }

void RecordingClientListener::onClientSetCapabilities(Client* client, const ServerCapabilities* capabilities,
                                                      const char* options) {
    Call call = make("onClientSetCapabilities");
    // Copied without a check, so capabilities must not be null, unlike options below.
    call.capabilities = *capabilities;
    call.text = options != nullptr ? options : "";
    record(client, std::move(call));
}

void RecordingClientListener::onClientUpdateServerInformations(Client* client,
                                                               const ServerInformations* informations) {
    Call call = make("onClientUpdateServerInformations");
    // Only the host name is kept; a test that needs other fields has to add them to Call.
    call.hostname = informations->hostname;
    record(client, std::move(call));
}

void RecordingClientListener::onClientSetPinCodeConfig(Client* client, const PinCodeConfig* config) {
    Call call = make("onClientSetPinCodeConfig");
    call.pinCodeConfig = *config;
    record(client, std::move(call));
}

void RecordingClientListener::onClientLoginFailed(Client* client, int error) {
    Call call = make("onClientLoginFailed");
    call.error = error;
    record(client, std::move(call));
}

void RecordingClientListener::onClientLoggedIn(Client* client) { record(client, make("onClientLoggedIn")); }
void RecordingClientListener::onClientLoggedOut(Client* client) { record(client, make("onClientLoggedOut")); }

void RecordingClientListener::onClientOpenStreamFailed(Client* client, unsigned int streamId, _StreamType type,
                                                       int error) {
    Call call = make("onClientOpenStreamFailed");
    call.streamId = streamId;
    call.type = type;
    call.error = error;
    record(client, std::move(call));
}

void RecordingClientListener::onClientStreamOpened(Client* client, Stream* stream) {
    Call call = make("onClientStreamOpened");
    // Only the pointer is kept, so it is usable just as long as the stream exists. The ids and the
    // type are read out now and stay readable after the stream is gone.
    call.stream = stream;
    call.streamId = stream->streamId();
    // The peer's id for the stream goes into value, next to this side's own id in streamId.
    call.value = stream->peerStreamId();
    call.type = stream->type();
    record(client, std::move(call));
}

namespace {

// Takes the call by value and returns it, so a handler can fill and pass on the result of make()
// in one expression, without a named variable.
RecordingClientListener::Call WithStream(RecordingClientListener::Call call, unsigned int streamId) {
    call.streamId = streamId;
    return call;
}

// As WithStream, for the failure reports, which also carry an error code.
RecordingClientListener::Call WithStreamError(RecordingClientListener::Call call, unsigned int streamId, int error) {
    call.streamId = streamId;
    call.error = error;
    return call;
}

}  // namespace

// Recorded under its own name, apart from onClientStreamClosed, so a test can check the order of
// the two.
void RecordingClientListener::onClientStreamWillBeClosed(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamWillBeClosed"), streamId));
}
void RecordingClientListener::onClientStreamClosed(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamClosed"), streamId));
}
void RecordingClientListener::onClientStartStreamFailed(Client* client, unsigned int streamId, int error) {
    record(client, WithStreamError(make("onClientStartStreamFailed"), streamId, error));
}
void RecordingClientListener::onClientStreamStarted(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamStarted"), streamId));
}
void RecordingClientListener::onClientStreamStopped(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamStopped"), streamId));
}
void RecordingClientListener::onClientStreamPaused(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamPaused"), streamId));
}
void RecordingClientListener::onClientResumeStreamFailed(Client* client, unsigned int streamId, int error) {
    record(client, WithStreamError(make("onClientResumeStreamFailed"), streamId, error));
}
void RecordingClientListener::onClientStreamResumed(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamResumed"), streamId));
}
void RecordingClientListener::onClientStreamMuted(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamMuted"), streamId));
}
void RecordingClientListener::onClientUnmuteStreamFailed(Client* client, unsigned int streamId, int error) {
    record(client, WithStreamError(make("onClientUnmuteStreamFailed"), streamId, error));
}
// Not the same report as onClientStreamUnmuted below. Names are compared whole, so waiting for one
// does not find the other.
void RecordingClientListener::onClientUnmuteStream(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientUnmuteStream"), streamId));
}
void RecordingClientListener::onClientStreamUnmuted(Client* client, unsigned int streamId) {
    record(client, WithStream(make("onClientStreamUnmuted"), streamId));
}

void RecordingClientListener::onClientStreamVolumeChanged(Client* client, unsigned int streamId,
                                                          unsigned char volume) {
    Call call = WithStream(make("onClientStreamVolumeChanged"), streamId);
    // The volume is widened from unsigned char, so value lies between 0 and 255.
    call.value = volume;
    record(client, std::move(call));
}

void RecordingClientListener::onClientStreamLayoutChanged(Client* client, unsigned int streamId,
                                                          _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                                          int numOfProjectings, int fpsMaximum) {
    Call call = WithStream(make("onClientStreamLayoutChanged"), streamId);
    // The position shares the type field, which other reports use for a stream type or an image
    // format; read it according to the call's name.
    call.type = position;
    // Without a rectangle, rect keeps its initial value and the other fields are still recorded.
    if (rect != nullptr) {
        call.rect = *rect;
    }
    // The conversion to unsigned wraps a negative count: -1 would be recorded as 4294967295 with a
    // 32-bit int.
    call.value = static_cast<unsigned int>(numOfProjectings);
    // The error field holds the frame-rate limit here, so a non-zero value does not mean failure.
    call.error = fpsMaximum;
    record(client, std::move(call));
}

void RecordingClientListener::onClientLocked(Client* client) { record(client, make("onClientLocked")); }
void RecordingClientListener::onClientUnlocked(Client* client) { record(client, make("onClientUnlocked")); }

void RecordingClientListener::onClientRemoteViewEnabled(Client* client, bool enabled) {
    Call call = make("onClientRemoteViewEnabled");
    // Uses the first flag only; the other three keep their initial values.
    call.flags[0] = enabled;
    record(client, std::move(call));
}

void RecordingClientListener::onClientKickOut(Client* client, int reason) {
    Call call = make("onClientKickOut");
    // The reason for the kick-out is stored as the error.
    call.error = reason;
    record(client, std::move(call));
}

void RecordingClientListener::onClientMouseEvent(Client* client, const MouseEvent* event) {
    Call call = make("onClientMouseEvent");
    call.mouse = *event;
    call.mouse.image = nullptr;  // the channel's buffer, gone after the call
    record(client, std::move(call));
}

void RecordingClientListener::onClientTouchEvent(Client* client, const TouchEvent* event) {
    Call call = make("onClientTouchEvent");
    call.touch = *event;
    record(client, std::move(call));
}

void RecordingClientListener::onClientError(Client* client, int error) {
    Call call = make("onClientError");
    call.error = error;
    record(client, std::move(call));
}

void RecordingClientListener::onClientCommandError(Client* client, int error) {
    Call call = make("onClientCommandError");
    call.error = error;
    record(client, std::move(call));
}

void RecordingClientListener::onClientImageThumbnailDataReady(Client* client, unsigned int clientId,
                                                              unsigned int streamId, _ImageFormat format, int width,
                                                              int height, const char* data, int length) {
    Call call = WithStream(make("onClientImageThumbnailDataReady"), streamId);
    // Two ids arrive here: the client's goes into value, the stream's into streamId.
    call.value = clientId;
    call.type = format;
    call.width = width;
    call.height = height;
    // The bytes are copied, so the caller may reuse its buffer after the report. A null pointer or
    // a length of zero or less leaves data empty; a negative length would otherwise give an end
    // before the start.
    if (data != nullptr && length > 0) {
        call.data.assign(data, data + length);
    }
    record(client, std::move(call));
}

void RecordingClientListener::onClientNotifyRemoteViewCount(Client* client, unsigned int count) {
    Call call = make("onClientNotifyRemoteViewCount");
    call.value = count;
    record(client, std::move(call));
}

void RecordingClientListener::onClientNotifyModeratorInformations(Client* client,
                                                                  ModeratorInformations* informations) {
    Call call = make("onClientNotifyModeratorInformations");
    if (informations != nullptr) {
        // Only the number of streams is kept, not their records, and value holds rvCt. With null
        // both keep their initial values, but the report still appears in the list.
        call.moderatorStreams = informations->streams.size();
        call.value = static_cast<unsigned int>(informations->rvCt);
    }
    record(client, std::move(call));
}

void RecordingClientListener::onClientNotifyClientLogIn(Client* client, StreamInformations* informations) {
    // The name is passed as text, so a renamed method needs its string changed as well; the
    // compiler does not notice a mismatch.
    recordInformations(client, "onClientNotifyClientLogIn", informations);
}
void RecordingClientListener::onClientNotifyClientLogOut(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyClientLogOut", informations);
}
void RecordingClientListener::onClientNotifyStreamOpened(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamOpened", informations);
}
void RecordingClientListener::onClientNotifyStreamClosed(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamClosed", informations);
}
void RecordingClientListener::onClientNotifyStreamStarted(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamStarted", informations);
}
void RecordingClientListener::onClientNotifyStreamStopped(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamStopped", informations);
}
void RecordingClientListener::onClientNotifyStreamPaused(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamPaused", informations);
}
void RecordingClientListener::onClientNotifyStreamResumed(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamResumed", informations);
}
void RecordingClientListener::onClientNotifyStreamMuted(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamMuted", informations);
}
void RecordingClientListener::onClientNotifyStreamUnmuted(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamUnmuted", informations);
}
void RecordingClientListener::onClientNotifyStreamLayoutChanged(Client* client, StreamInformations* informations) {
    recordInformations(client, "onClientNotifyStreamLayoutChanged", informations);
}

void RecordingClientListener::onClientForwardMessage(Client* client, const char* text) {
    Call call = make("onClientForwardMessage");
    call.text = text != nullptr ? text : "";
    record(client, std::move(call));
}

void RecordingClientListener::onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) {
    Call call = make("onClientVCAvailable");
    // The index is the only key to these flags: 0 is uvc, 1 uac, 2 speaker, 3 occupy.
    call.flags[0] = uvc;
    call.flags[1] = uac;
    call.flags[2] = speaker;
    call.flags[3] = occupy;
    record(client, std::move(call));
}

void RecordingClientListener::onClientVCUnavailable(Client* client) { record(client, make("onClientVCUnavailable")); }

}  // namespace TSL

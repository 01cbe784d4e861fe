// A Client::Listener that records every call with its arguments and thread, with waits for tests.
#pragma once

#include "Client.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace TSL {

// Thread-safe: the client calls it on its event thread and its HID and media receiver
// threads, the test reads and waits on its own. One mutex guards the calls; the hook runs
// on the calling thread, outside the lock, before the call is recorded: a waiter woken by
// the call finds the hook finished (the hook does not see its own call yet).
class RecordingClientListener : public Client::Listener {
public:
    // One listener call. name is the operation's name ("onClientConnected"); the other
    // fields hold its arguments where it has them, copied (records are valid only during
    // the call).
    struct Call {
        std::string name;
        std::thread::id thread;
        unsigned int streamId = 0;
        int error = 0;  // error codes, reasons
        int type = 0;   // stream type, layout position, image format
        unsigned int value = 0;  // volume, count, client id
        std::string text;        // host, options, forwarded message
        Stream* stream = nullptr;
        PinCodeConfig pinCodeConfig{};
        ServerCapabilities capabilities{};
        std::string hostname;  // of the server informations
        StreamLayoutRect rect{};
        int width = 0;
        int height = 0;
        bool flags[4] = {};
        MouseEvent mouse{};
        TouchEvent touch{};
        std::vector<char> data;  // an image
        StreamInformations informations;
        size_t moderatorStreams = 0;
    };
    using Hook = std::function<void(Client* client, const Call& call)>;

    std::vector<Call> calls() const;
    std::vector<std::string> names() const;
    // Names of the calls, without those in ignore (keep-alive noise, for example).
    std::vector<std::string> namesExcept(const std::vector<std::string>& ignore) const;
    size_t count(const std::string& name) const;
    // The n-th call (from 1) of that name, waiting up to timeoutMs for it.
    std::optional<Call> waitFor(const std::string& name, int timeoutMs, size_t nth = 1) const;
    void clear();
    // Runs for each call before it is recorded (null: none).
    void setHook(Hook hook);

    void onClientWillConnectTo(Client* client, const char* host, unsigned short port) override;
    void onClientConnectionFailed(Client* client, int error) override;
    void onClientConnected(Client* client) override;
    void onClientWillDisconnect(Client* client) override;
    void onClientDisconnected(Client* client) override;
    void onClientSetCapabilities(Client* client, const ServerCapabilities* capabilities,
                                 const char* options) override;
    void onClientUpdateServerInformations(Client* client, const ServerInformations* informations) override;
    void onClientSetPinCodeConfig(Client* client, const PinCodeConfig* config) override;
    void onClientLoginFailed(Client* client, int error) override;
    void onClientLoggedIn(Client* client) override;
    void onClientLoggedOut(Client* client) override;
    void onClientOpenStreamFailed(Client* client, unsigned int streamId, _StreamType type, int error) override;
    void onClientStreamOpened(Client* client, Stream* stream) override;
    void onClientStreamWillBeClosed(Client* client, unsigned int streamId) override;
    void onClientStreamClosed(Client* client, unsigned int streamId) override;
    void onClientStartStreamFailed(Client* client, unsigned int streamId, int error) override;
    void onClientStreamStarted(Client* client, unsigned int streamId) override;
    void onClientStreamStopped(Client* client, unsigned int streamId) override;
    void onClientStreamPaused(Client* client, unsigned int streamId) override;
    void onClientResumeStreamFailed(Client* client, unsigned int streamId, int error) override;
    void onClientStreamResumed(Client* client, unsigned int streamId) override;
    void onClientStreamMuted(Client* client, unsigned int streamId) override;
    void onClientUnmuteStreamFailed(Client* client, unsigned int streamId, int error) override;
    void onClientUnmuteStream(Client* client, unsigned int streamId) override;
    void onClientStreamUnmuted(Client* client, unsigned int streamId) override;
    void onClientStreamVolumeChanged(Client* client, unsigned int streamId, unsigned char volume) override;
    void onClientStreamLayoutChanged(Client* client, unsigned int streamId, _StreamLayoutPosition position,
                                     const StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum) override;
    void onClientLocked(Client* client) override;
    void onClientUnlocked(Client* client) override;
    void onClientRemoteViewEnabled(Client* client, bool enabled) override;
    void onClientKickOut(Client* client, int reason) override;
    void onClientMouseEvent(Client* client, const MouseEvent* event) override;
    void onClientTouchEvent(Client* client, const TouchEvent* event) override;
    void onClientError(Client* client, int error) override;
    void onClientCommandError(Client* client, int error) override;
    void onClientImageThumbnailDataReady(Client* client, unsigned int clientId, unsigned int streamId,
                                         _ImageFormat format, int width, int height, const char* data,
                                         int length) override;
    void onClientNotifyRemoteViewCount(Client* client, unsigned int count) override;
    void onClientNotifyModeratorInformations(Client* client, ModeratorInformations* informations) override;
    void onClientNotifyClientLogIn(Client* client, StreamInformations* informations) override;
    void onClientNotifyClientLogOut(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamOpened(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamClosed(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamStarted(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamStopped(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamPaused(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamResumed(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamMuted(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamUnmuted(Client* client, StreamInformations* informations) override;
    void onClientNotifyStreamLayoutChanged(Client* client, StreamInformations* informations) override;
    void onClientForwardMessage(Client* client, const char* text) override;
    void onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) override;
    void onClientVCUnavailable(Client* client) override;

private:
    Call make(const char* name) const;
    void record(Client* client, Call call);
    void recordInformations(Client* client, const char* name, const StreamInformations* informations);

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Call> mCalls;  // guarded by mMutex
    Hook mHook;                // guarded by mMutex
};

}  // namespace TSL

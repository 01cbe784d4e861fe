// A Client::Listener whose every report does nothing: a base for peers that care about a few reports only.
#pragma once

#include "Client.h"

namespace TSL {

// A derived listener overrides just the reports it needs and inherits empty bodies for the rest.
// The class holds no state and takes no lock, so the reports here may arrive on several threads at
// once. If the base interface gains another pure virtual method, this class becomes abstract, and
// its users stop compiling, until an empty body is added here.
class NullClientListener : public Client::Listener {
public:
    // Mark overrides in derived classes with override too. A method whose parameters differ
    // slightly would only hide this one, and calls through Client::Listener would still reach the
    // empty body.
    void onClientConnected(Client*) override {}
    void onClientLoggedIn(Client*) override {}
    // The stream pointer is neither stored nor released here; a derived class that wants to use
    // the stream has to take the pointer from this call.
    void onClientStreamOpened(Client*, Stream*) override {}
    void onClientWillConnectTo(Client*, const char*, unsigned short) override {}
    void onClientConnectionFailed(Client*, int) override {}
    void onClientWillDisconnect(Client*) override {}
    void onClientDisconnected(Client*) override {}
    void onClientSetCapabilities(Client*, const ServerCapabilities*, const char*) override {}
    void onClientUpdateServerInformations(Client*, const ServerInformations*) override {}
    void onClientSetPinCodeConfig(Client*, const PinCodeConfig*) override {}
    void onClientLoginFailed(Client*, int) override {}
    void onClientLoggedOut(Client*) override {}
    void onClientOpenStreamFailed(Client*, unsigned int, _StreamType, int) override {}
    void onClientStreamWillBeClosed(Client*, unsigned int) override {}
    void onClientStreamClosed(Client*, unsigned int) override {}
    void onClientStartStreamFailed(Client*, unsigned int, int) override {}
    void onClientStreamStarted(Client*, unsigned int) override {}
    void onClientStreamStopped(Client*, unsigned int) override {}
    void onClientStreamPaused(Client*, unsigned int) override {}
    void onClientResumeStreamFailed(Client*, unsigned int, int) override {}
    void onClientStreamResumed(Client*, unsigned int) override {}
    void onClientStreamMuted(Client*, unsigned int) override {}
    void onClientUnmuteStreamFailed(Client*, unsigned int, int) override {}
    void onClientUnmuteStream(Client*, unsigned int) override {}
    void onClientStreamUnmuted(Client*, unsigned int) override {}
    void onClientStreamVolumeChanged(Client*, unsigned int, unsigned char) override {}
    // Parameters stay unnamed throughout because the bodies do not use them, which avoids
    // unused-parameter warnings.
    void onClientStreamLayoutChanged(Client*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int, int) override {}
    void onClientLocked(Client*) override {}
    void onClientUnlocked(Client*) override {}
    void onClientRemoteViewEnabled(Client*, bool) override {}
    void onClientKickOut(Client*, int) override {}
    void onClientMouseEvent(Client*, const MouseEvent*) override {}
    void onClientTouchEvent(Client*, const TouchEvent*) override {}
    void onClientError(Client*, int) override {}
    void onClientCommandError(Client*, int) override {}
    // The image bytes are ignored, so a peer that wants thumbnails must override this and read the
    // data itself.
    void onClientImageThumbnailDataReady(Client*, unsigned int, unsigned int, _ImageFormat, int, int, const char*, int) override {}
    void onClientNotifyRemoteViewCount(Client*, unsigned int) override {}
    // Takes a raw pointer and does not delete it, as do the StreamInformations reports below, so
    // an override can follow the same rule and copy what it needs.
    void onClientNotifyModeratorInformations(Client*, ModeratorInformations*) override {}
    void onClientNotifyClientLogIn(Client*, StreamInformations*) override {}
    void onClientNotifyClientLogOut(Client*, StreamInformations*) override {}
    void onClientNotifyStreamOpened(Client*, StreamInformations*) override {}
    void onClientNotifyStreamClosed(Client*, StreamInformations*) override {}
    void onClientNotifyStreamStarted(Client*, StreamInformations*) override {}
    void onClientNotifyStreamStopped(Client*, StreamInformations*) override {}
    void onClientNotifyStreamPaused(Client*, StreamInformations*) override {}
    void onClientNotifyStreamResumed(Client*, StreamInformations*) override {}
    void onClientNotifyStreamMuted(Client*, StreamInformations*) override {}
    void onClientNotifyStreamUnmuted(Client*, StreamInformations*) override {}
    void onClientNotifyStreamLayoutChanged(Client*, StreamInformations*) override {}
    void onClientForwardMessage(Client*, const char*) override {}
    void onClientVCAvailable(Client*, bool, bool, bool, bool) override {}
    void onClientVCUnavailable(Client*) override {}
};

}  // namespace TSL

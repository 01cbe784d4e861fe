// The operations of the application facade that the application's handlers and workers call.
#pragma once

#include <string>

// What the free functions around main ask of the one receiver session. main hands in the
// application facade behind this interface (TSImp); tests hand in a recording one. The
// operations run on the caller's thread (main, the D-Bus receive thread, the facade's
// reporting thread or a worker) and must be safe to call from any of them.
class AppFacade {
public:
    virtual ~AppFacade() = default;

    virtual bool Connect(std::string address) = 0;
    virtual bool Disconnect() = 0;
    virtual bool Login(std::string name, std::string unused) = 0;
    virtual bool Logout() = 0;
    virtual int Play() = 0;
    // Presents with full-screen or automatic layout.
    virtual void PlayWithLayout(bool fullScreen) = 0;
    virtual int Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume(bool fullScreen) = 0;
    virtual void FullScreen() = 0;
    virtual void AutoLayout() = 0;
    virtual void ForwardMessage(std::string json) = 0;
    virtual void EnableVCFeature() = 0;
    virtual void DisableVCFeature() = 0;
    virtual void StartVCStream() = 0;
    virtual void StartSpeakerStream() = 0;
    virtual void UninitTouchEvent() = 0;
    virtual void ReInitTouchEvent() = 0;
    virtual void RestartMediaProvider() = 0;
};

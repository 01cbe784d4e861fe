// Interim protocol facade (class InterimKF) for building the application facade before the real one lands: the report members and the operations it calls.
#pragma once

#include "Client.h"
#include "HIDChannel.h"
#include "RPCCommon.h"
#include "Stream.h"

#include <cstdint>
#include <functional>
#include <string>

// Declares a facade whose operations do nothing, so that a caller can be built and run against it
// and a test can override just the operations it wants to watch. Calls go in through the virtual
// operations, and reports are meant to come back through the public std::function members, which
// the owner of the object fills in. The operations with a body here raise no report, so a caller
// that waits for one after connect or play waits in vain unless a derived class or a test calls
// the member itself. Apart from those members the object holds no state.
class DebuggerSetting;

// The protocol facade's names and signatures of what the application facade uses, every
// operation virtual so tests can record calls; every body does nothing and succeeds. Used
// (as TessylImpKF) while src/app/KF.h lacks operations the application facade calls.
class InterimKF {
public:
    InterimKF() = default;
    // Virtual, so a derived recorder can be deleted through a pointer to this class.
    virtual ~InterimKF() = default;
    InterimKF(const InterimKF&) = delete;
    InterimKF& operator=(const InterimKF&) = delete;

    // Every report member starts out empty, and calling an empty std::function throws
    // std::bad_function_call, so whoever raises a report must test the member first. No lock
    // guards them: assign them before another thread can call them.
    std::function<void(const char*)> m_fnOnDeviceMuted;
    std::function<void(const char*)> m_fnOnDeviceUnmuted;
    std::function<void(const char*)> m_fnOnDeviceLocked;
    std::function<void(const char*)> m_fnOnDeviceUnlocked;
    std::function<void(const char*, int)> m_fnOnClientConnectionFailed;
    std::function<void(const char*)> m_fnOnClientConnected;
    std::function<void(const char*)> m_fnOnClientDisconnected;
    // The raw pointer says nothing about lifetime; a handler that needs the data after it returns
    // should copy it.
    std::function<void(const char*, const TSL::PinCodeConfig*)> m_fnOnClientSetPinCodeConfig;
    std::function<void(const char*, int)> m_fnOnClientKickOut;
    std::function<void(const char*, int)> m_fnOnClientLoginFailed;
    std::function<void(const char*)> m_fnOnClientLoggedIn;
    std::function<void(const char*)> m_fnOnClientLoggedOut;
    std::function<void(const char*, unsigned, int)> m_fnOnClientOpenStreamFailed;
    // The second argument is int here but unsigned in the two closing reports below. std::function
    // converts between the two silently, so a handler with the wrong one still compiles.
    std::function<void(const char*, int)> m_fnOnClientStreamOpened;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamWillBeClosed;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamClosed;
    std::function<void(const char*, unsigned, int)> m_fnOnClientStartStreamFailed;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamStarted;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamStopped;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamPaused;
    std::function<void(const char*, unsigned, int)> m_fnOnClientResumeStreamFailed;
    std::function<void(const char*, unsigned)> m_fnOnClientStreamResumed;
    std::function<void(const char*, int, TSL::Client::State)> m_fnOnClientError;
    std::function<void(const char*)> m_fnOnOne2ManyMaximumError;
    std::function<void(int)> m_fnOnSourceEngineNotify;
    std::function<void(const char*, unsigned, TSL::_StreamLayoutPosition, const TSL::StreamLayoutRect*, int)>
        m_fnOnStreamLayoutChanged;
    std::function<void(const char*, const TSL::TouchEvent*)> m_fnOnTouchEvent;
    std::function<void(const char*, int)> m_fnOnClientUACStreamOpened;
    std::function<void(const char*, int)> m_fnOnClientUACStreamStarted;
    std::function<void(const char*, int)> m_fnOnClientUACStreamStopped;
    std::function<void(const char*, unsigned)> m_fnOnClientUACStreamClosed;
    std::function<void(const char*, unsigned)> m_fnOnClientUACStreamWillBeClosed;
    std::function<void(const char*, unsigned, int)> m_fnOnClientOpenUACStreamFailed;
    std::function<void(const char*, int)> m_fnOnClientSpeakerStreamOpened;
    std::function<void(const char*, int)> m_fnOnClientSpeakerStreamStarted;
    std::function<void(const char*, int)> m_fnOnClientSpeakerStreamStopped;
    std::function<void(const char*, unsigned)> m_fnOnClientSpeakerStreamClosed;
    std::function<void(const char*, unsigned)> m_fnOnClientSpeakerStreamWillBeClosed;
    std::function<void(const char*, unsigned, int)> m_fnOnClientOpenSpeakerStreamFailed;
    // This report and the next begin with a 64-bit number instead of text, so a handler shaped
    // like the ones above does not compile here.
    std::function<void(uint64_t, bool, const char*, int)> m_fnOnStreamHandleVideoData;
    std::function<void(uint64_t, const void*, int)> m_fnOnStreamHandleAudioData;
    // With four bools in a row the compiler cannot notice swapped arguments; keep the order the
    // same at both ends.
    std::function<void(bool, bool, bool, bool)> m_fnOnVCAvailable;

    // Zero stands for success, so a caller goes on along its normal path.
    virtual int init() { return 0; }
    virtual void release() {}
    virtual void setResolution(int, int) {}
    virtual void setFramePerSecond(int) {}
    virtual void setVCMode(bool) {}
    virtual void setLogPath(const char*, const char*) {}
    virtual void setLogLevel(int) {}

    // The registered uid of the address ("host" for "host:port"); empty when refused.
    virtual std::string addManualDevice(const char* address);
    // Raises neither m_fnOnClientConnected nor m_fnOnClientConnectionFailed.
    virtual void connect(const char*) {}
    virtual void disconnect(const char*) {}
    virtual void logIn(const char*, const char*, const char*) {}
    virtual void logOut(const char*) {}
    virtual int32_t play(const char*, int) { return 0; }
    virtual void stop(const char*) {}
    virtual void pause(const char*) {}
    virtual void resume(const char*, int) {}
    virtual void fullScreen(const char*) {}
    virtual void autoLayout(const char*) {}
    virtual int32_t forwardMessage(const char*, const char*) { return 0; }

    // The eight stream operations keep no record of what is open or started, so they return 0 in
    // any order, even for a close without an open.
    virtual int32_t openInputUACStream(const char*, const char*) { return 0; }
    virtual int32_t openOutputSpeakerStream(const char*, const char*) { return 0; }
    virtual int32_t closeUACStream(const char*) { return 0; }
    virtual int32_t closeSpeakerStream(const char*) { return 0; }
    virtual int32_t startUACStream(const char*) { return 0; }
    virtual int32_t startSpeakerStream(const char*) { return 0; }
    virtual int32_t stopUACStream(const char*) { return 0; }
    virtual int32_t stopSpeakerStream(const char*) { return 0; }

    // The buffer is not read, and the 0 means success, not a number of bytes taken.
    virtual int32_t sendAudio(uint32_t, const char*, int32_t) { return 0; }
    virtual int32_t RestartSourceEngine() { return 0; }
    // The type is only declared in this header, which is enough for a pointer; an override that
    // looks inside needs its full definition.
    virtual void EnableDebugMode(DebuggerSetting*) {}
    virtual int32_t InapparentPause() { return 0; }
    virtual int32_t InapparentResume() { return 0; }

    virtual void UVCInit(bool) {}
    virtual void PlayToPC(bool) {}
    virtual void ClearVCScreen(const char*, int32_t) {}
    virtual void SetVCMicrophoneMute(const char*, bool) {}
    virtual void SetSpeakerMute(const char*, bool) {}
    virtual void SetSpeakerVolume(const char*, uint32_t) {}
};

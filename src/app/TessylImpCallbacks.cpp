// The application facade's report methods: protocol facade reports and USB gadget events turned into flags, slots and follow-up calls.
#include "TessylImp.h"

#include "AudioCaptureEngine.h"

namespace {

// Reports hand a null identifier when the session has none yet.
const char* Text(const char* id)
{
    return id != nullptr ? id : "";
}

// Slots run synchronously on the thread that delivers the report and are read without a lock.
// Rebinding one while reports arrive is a data race, and a slot that blocks holds up that
// reporting thread.
template <typename Slot, typename... Args>
void Call(const Slot& slot, Args... args)
{
    if (slot)
        slot(args...);
}

}  // namespace

void TessylImp::onDeviceMuted(const char* id)
{
    mLogger->SetLogMessage("onDeviceMuted %s", Text(id));
}

void TessylImp::onDeviceUnmuted(const char* id)
{
    mLogger->SetLogMessage("onDeviceUnmuted %s", Text(id));
}

void TessylImp::onDeviceLocked(const char* id)
{
    mLogger->SetLogMessage("onDeviceLocked %s", Text(id));
    Call(m_fnLocked);
}

void TessylImp::onDeviceUnlocked(const char* id)
{
    mLogger->SetLogMessage("onDeviceUnlocked %s", Text(id));
    Call(m_fnUnlocked);
}

// The result slots take 1 for failure and 0 for success, here and in the login and play reports
// below. The error code itself goes to the log and not to the application.
void TessylImp::onClientConnectionFailed(const char*, int error)
{
    mLogger->SetLogMessage("onClientConnectionFailed %d", error);
    // Cleared before the slot runs, so a slot that asks IsConnected() sees the new state. The
    // login and disconnect reports keep the same order.
    mConnected = false;
    Call(m_fnConnectionResult, 1);
}

void TessylImp::onClientDisconnected(const char* id)
{
    mLogger->SetLogMessage("onClientDisconnected %s", Text(id));
    mConnected = false;
    Call(m_fnDisconnectionResult, 0);
}

// Sets the flag without telling the application: m_fnConnectionResult gets its 0 from
// onClientSetPinCodeConfig, once the identifier is stored. A null identifier leaves mConnected as
// it was.
void TessylImp::onClientConnected(const char* id)
{
    mLogger->SetLogMessage("onClientConnected %s", Text(id));
    if (id != nullptr)
        mConnected = true;
}

void TessylImp::onClientSetPinCodeConfig(const char* id, const TSL::PinCodeConfig*)
{
    mLogger->SetLogMessage("onClientSetPinCodeConfig %s", Text(id));
    if (id == nullptr)
        return;
    // Stored before the slot runs, so a slot that reads ClientId() or goes straight on to the next
    // session step finds this session's identifier. The null check above keeps a missing
    // identifier from replacing the stored one or reporting success.
    setClientId(id);
    Call(m_fnConnectionResult, 0);
}

void TessylImp::onClientLoginFailed(const char*, int error)
{
    mLogger->SetLogMessage("onClientLoginFailed %d", error);
    mLoggedIn = false;
    Call(m_fnLoginResult, 1);
}

void TessylImp::onClientLoggedIn(const char* id)
{
    mLogger->SetLogMessage("onClientLoggedIn %s", Text(id));
    mLoggedIn = true;
    Call(m_fnLoginResult, 0);
}

void TessylImp::onClientLoggedOut(const char* id)
{
    mLogger->SetLogMessage("onClientLoggedOut %s", Text(id));
    mLoggedIn = false;
    Call(m_fnLogoutResult, 0);
}

void TessylImp::onClientOpenStreamFailed(const char* id, unsigned, int)
{
    mLogger->SetLogMessage("onClientOpenStreamFailed %s", Text(id));
}

void TessylImp::onClientStreamOpened(const char* id, int)
{
    mLogger->SetLogMessage("onClientStreamOpened %s", Text(id));
    Call(m_fnStreamOpened);
}

void TessylImp::onClientStreamWillBeClosed(const char* id, unsigned)
{
    mLogger->SetLogMessage("onClientStreamWillBeClosed %s", Text(id));
    // The application hears of the end of the projection here, ahead of the close.
    // onClientStreamClosed just logs, so one close does not raise the slot twice.
    Call(m_fnProjectionClosed);
}

void TessylImp::onClientStreamClosed(const char* id, unsigned sid)
{
    // The cast gives %d in the format the int it expects.
    mLogger->SetLogMessage("onClientStreamClosed %s %d", Text(id), static_cast<int>(sid));
}

void TessylImp::onClientStartStreamFailed(const char* id, unsigned sid, int error)
{
    mLogger->SetLogMessage("onClientStartStreamFailed %s %d %d", Text(id), static_cast<int>(sid), error);
    // The full error (-974) adds a readable log line and nothing else; the slot below gets 1
    // whatever the code was.
    if (error == kFullError)
        mLogger->SetLogMessage("onClientStartStreamFailed by %s", "eErrorCodeIsFull");
    Call(m_fnPlayResult, 1);
}

void TessylImp::onClientStreamStarted(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientStreamStarted %s %d", Text(id), static_cast<int>(sid));
    Call(m_fnPlayResult, 0);
}

void TessylImp::onClientStreamStopped(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientStreamStopped %s %d", Text(id), static_cast<int>(sid));
    Call(m_fnStopResult, 0);
}

void TessylImp::onClientStreamPaused(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientStreamPaused %s %d", Text(id), static_cast<int>(sid));
}

void TessylImp::onClientResumeStreamFailed(const char* id, unsigned sid, int error)
{
    mLogger->SetLogMessage("onClientResumeStreamFailed %s %d %d", Text(id), static_cast<int>(sid), error);
}

void TessylImp::onClientStreamResumed(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientStreamResumed %s %d", Text(id), static_cast<int>(sid));
}

void TessylImp::onClientError(const char* id, int error, TSL::Client::State)
{
    mLogger->SetLogMessage("onClientError %s %d", Text(id), error);
    // Of the codes reported here, only the timeout (-992) reaches the application. Another one,
    // such as -974, ends in the log line above.
    if (error == kTimeOutError)
        Call(m_fnErrorOccurred);
}

void TessylImp::onOne2ManyMaximumError(const char* id)
{
    mLogger->SetLogMessage("onOne2ManyMaximumError %s", Text(id));
    Call(m_fnOne2ManyMaximumError);
}

void TessylImp::onClientKickOut(const char* id, int reason)
{
    mLogger->SetLogMessage("onClientKickOut %s reason :%d", Text(id), reason);
    Call(m_fnKickOut);
}

void TessylImp::onSourceEngineNotify(int status)
{
    Call(m_fnSourceEngineEvent, status);
}

void TessylImp::onStreamLayoutChanged(const char*, unsigned, TSL::_StreamLayoutPosition position,
                                      const TSL::StreamLayoutRect*, int)
{
    mLogger->SetLogMessage("onStreamLayoutChanged");
    // Unbound in VC-only operation: layout reports then change nothing.
    if (!m_fnStreamLayoutChanged)
        return;
    // Raised before the repeat check, so a report with an unchanged position still triggers it.
    Call(m_fnSpecialRequest, true);
    const int now = static_cast<int>(position);
    // Storing and comparing are one atomic step, so if two threads report the same new position
    // just one goes on. mLastPosition starts at 1, so the reports 1, 2, 2, 7, 1 give: nothing;
    // slot true and resume; nothing; slot false and pause; slot false and resume.
    if (mLastPosition.exchange(now) == now)
        return;
    // Hidden and every layout other than full screen pass false to the slot; the call that follows
    // tells them apart, a pause for 7 and a resume for the rest.
    if (now == kLayoutHidden) {
        m_fnStreamLayoutChanged(false);
        if (mKF)
            mKF->InapparentPause();
    } else {
        m_fnStreamLayoutChanged(now == kLayoutFullScreen);
        if (mKF)
            mKF->InapparentResume();
    }
}

void TessylImp::onVCAvailable(bool camera, bool sound, bool speaker, bool occupied)
{
    mLogger->SetLogMessage("onVCAvailable %d %d %d %d", camera, sound, speaker, occupied);
    Call(m_fnVCAvailable, camera, sound, speaker, occupied);
}

void TessylImp::onStreamHandleVideoData(uint64_t, bool, const char*, int) {}

void TessylImp::onStreamHandleAudioData(uint64_t, const void*, int) {}

void TessylImp::onClientUACStreamOpened(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientUACStreamOpened %s %d", Text(id), sid);
    if (!mKF)
        return;
    mLogger->SetLogMessage("Init VCToolkits");
    // Finishes on the reporting thread before the helper exists, so StartVCStream runs after it.
    mKF->UVCInit(true);
    // Run on a helper so the reporting thread is not held by the start. Capturing this relies on
    // Uninit joining the helpers before the object goes.
    startHelper([this] { StartVCStream(); });
}

void TessylImp::onClientUACStreamStarted(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientUACStreamStarted %s %d", Text(id), sid);
    Call(m_fnUVCStarted);
}

void TessylImp::onClientUACStreamStopped(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientUACStreamStopped %s %d", Text(id), sid);
    Call(m_fnUVCStopped);
    // With mCloseOnStop set, the stop report carries the shutdown on to the close. The application
    // has already had its stopped slot by then.
    if (mCloseOnStop.load() && mKF) {
        mLogger->SetLogMessage("Close the VC Stream");
        // ClientId() returns a temporary copy, so the pointer is valid for the duration of this
        // call and no longer.
        mKF->closeUACStream(ClientId().c_str());
    }
}

void TessylImp::onClientUACStreamWillBeClosed(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientUACStreamWillBeClosed %s %d", Text(id), static_cast<int>(sid));
    // The screen is cleaned before the slot here, and again after the slot when the closed report
    // arrives.
    CleanVCScreen();
    Call(m_fnUACStreamClosed);
}

void TessylImp::onClientUACStreamClosed(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientUACStreamClosed %s %d", Text(id), static_cast<int>(sid));
    Call(m_fnUACStreamGone);
    CleanVCScreen();
}

void TessylImp::onClientOpenUACStreamFailed(const char* id, unsigned sid, int error)
{
    mLogger->SetLogMessage("onClientOpenUACStreamFailed %s %d %d", Text(id), static_cast<int>(sid), error);
    Call(m_fnOpenUACStreamFailed);
}

void TessylImp::onClientSpeakerStreamOpened(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientSpeakerStreamOpened %s %d", Text(id), sid);
    // Both flags are set before capture or the worker can start. With mDataPass still false,
    // onCapturedBlock would discard the first blocks; with mSpeakerClosing still true, the worker
    // would take them off the queue without sending them.
    mSpeakerClosing = false;
    mDataPass = true;
    if (!mKF)
        return;
    // The first stream sets the capture up; every later one only restarts the worker,
    // which the previous stream's closing stopped.
    if (mCapture && !mCapture->IsInitial())
        startHelper([this] { InitACToolkits(); });
    else if (mCapture)
        startVCSpeakerProcessInput();
    // Does not wait for the first stream's capture set-up, which may still be running on its
    // helper.
    mKF->startSpeakerStream(ClientId().c_str());
}

void TessylImp::onClientSpeakerStreamStarted(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientSpeakerStreamStarted %s %d", Text(id), sid);
    Call(m_fnSpeakerStarted);
}

void TessylImp::onClientSpeakerStreamStopped(const char* id, int sid)
{
    mLogger->SetLogMessage("onClientSpeakerStreamStopped %s %d", Text(id), sid);
    // Stops new blocks from being queued but leaves the worker running, so blocks already queued
    // are still sent until the closing report arrives.
    mDataPass = false;
    Call(m_fnSpeakerStopped);
    if (mCloseOnStop.load() && mKF) {
        mLogger->SetLogMessage("Close the Speaker Stream");
        mKF->closeSpeakerStream(ClientId().c_str());
    }
}

void TessylImp::onClientSpeakerStreamWillBeClosed(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientSpeakerStreamWillBeClosed %s %d", Text(id), static_cast<int>(sid));
    // Raised before the worker is stopped, so a block it has already taken but not yet checked is
    // dropped instead of sent to a closing stream.
    mSpeakerClosing = true;
    // A lost session closes without a stopped report: capture must stop queueing here too.
    mDataPass = false;
    // Joins the worker, so the slot below runs with no sender left. For the same reason this
    // report must not be delivered on the worker's own thread.
    stopVCSpeakerProcessInput();
    Call(m_fnSpeakerStreamClosed);
}

void TessylImp::onClientSpeakerStreamClosed(const char* id, unsigned sid)
{
    mLogger->SetLogMessage("onClientSpeakerStreamClosed %s %d", Text(id), static_cast<int>(sid));
    Call(m_fnSpeakerStreamGone);
}

void TessylImp::onClientOpenSpeakerStreamFailed(const char* id, unsigned sid, int error)
{
    mLogger->SetLogMessage("onClientOpenSpeakerStreamFailed %s %d %d", Text(id), static_cast<int>(sid), error);
    Call(m_fnOpenSpeakerStreamFailed);
}

void TessylImp::onUEventPlayToWPS(bool on)
{
    mLogger->SetLogMessage("onUEventPlayToWPS %d", on);
    // Read by onCapturedBlock for each block: while false, speaker sound is discarded before it is
    // queued. Blocks queued earlier still go out.
    mPlayToUnit = on;
}

void TessylImp::onUEventPlayToPC(bool on)
{
    mLogger->SetLogMessage("onUEventPlayToPC %d", on);
    // An event that arrives while mKF is empty is logged and then lost, as nothing keeps it for
    // later. The mute and volume events below behave the same way.
    if (mKF)
        mKF->PlayToPC(on);
}

void TessylImp::onUEventVCMicrophoneSetMute(bool mute)
{
    mLogger->SetLogMessage("onUEventVCMicrophoneSetMute Mute %d", mute);
    if (mKF)
        mKF->SetVCMicrophoneMute(ClientId().c_str(), mute);
}

void TessylImp::onUEventSpeakerSetMute(bool mute)
{
    mLogger->SetLogMessage("onUEventSpeakerSetMute Mute %d", mute);
    if (mKF)
        mKF->SetSpeakerMute(ClientId().c_str(), mute);
}

void TessylImp::onUEventSpeakerSetVolume(uint32_t volume)
{
    mLogger->SetLogMessage("onUEventSpeakerSetVolume Mute %d", static_cast<int>(volume));
    if (mKF)
        mKF->SetSpeakerVolume(ClientId().c_str(), volume);
}

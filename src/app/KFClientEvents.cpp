// KF as every client's listener: receiver states, the stream tables, the screen source and the reports to the application.
#include "KF.h"

#include <utility>

namespace {

// The announced screen sound is 16-bit mono in chunks of 4800 frames, so one chunk carries 4800 x
// 1 x 2 = 9600 bytes. The rate is not fixed here: onClientLoggedIn takes it from
// GetAudioSampleRate(), so the time a chunk covers follows the capture. At 48000 Hz it would be
// 100 ms.
constexpr const char* kScreenStreamName = "SCREEN0";
constexpr int kScreenChannels = 1;
constexpr int kScreenBitsPerChannel = 16;
constexpr int kScreenFramesPerChunk = 4800;

// Reports upwards through an application slot, which may be unbound.
template <typename Slot, typename... Args>
void report(const Slot& slot, Args&&... args)
{
    // An unbound slot drops the report silently. A bound one is called directly from the handler,
    // which is why the handlers below let go of the locks they take before reporting. Keep it so,
    // or application code that calls back into KF could block on a lock this thread already holds.
    if (slot) {
        slot(std::forward<Args>(args)...);
    }
}

}  // namespace

// The UID of the reporting client; empty (after the not-exist line unless silent) when the
// client has left the registry.
#define KF_UID_OR_RETURN(client, signature, silent)                                                           \
    const uint32_t ucid = (client)->userClientId();                                                            \
    const std::string uid = getUIDByUCID(ucid);                                                                \
    if (uid.empty()) {                                                                                         \
        if (!(silent)) {                                                                                       \
            logLine(4, "****** THE CLIENT #%u IS NOT EXIST. (L%d:%s) ******", ucid, __LINE__, signature);      \
        }                                                                                                      \
        return;                                                                                                \
    }

// Expands inside the handler, so __LINE__ names the place that met the odd type. It only logs and
// does not return: whatever follows the switch, such as table cleanup, still runs.
#define KF_UNKNOWN_TYPE(sid, signature) \
    logLine(4, "****** THE TYPE OF STREAM #%u IS UNKNOWN. (L%d:%s) ******", sid, __LINE__, signature)

// ---------------------------------------------------------------------------------------------
// Connection

void KF::onClientWillConnectTo(TSL::Client* client, const char* host, unsigned short port)
{
    // A null host is logged as an empty string, because %s must not be given a null pointer.
    callbackLine("TSL::Client::Listener::onClientWillConnectTo() %p %u %s:%u", static_cast<void*>(client),
                 client->userClientId(), host != nullptr ? host : "", port);
    // The silent form: a client without a registered UID ends the handler with no log line, so the
    // empty signature is never printed. The macro also declares ucid and uid in the handler's
    // scope, so it can be used once per scope and neither name may be declared again.
    KF_UID_OR_RETURN(client, "", true);
    setDeviceState(uid, TSL::kDeviceStateConnecting);
}

// Ends an attempt that never reached a connection. The device goes Offline here, whereas
// onClientDisconnected leaves it in Standby.
void KF::onClientConnectionFailed(TSL::Client* client, int error)
{
    callbackLine("TSL::Client::Listener::onClientConnectionFailed() %u %d", client->userClientId(), error);
    KF_UID_OR_RETURN(client, "", true);
    setDeviceState(uid, TSL::kDeviceStateOffline);
    // The registry lets go of the client before the application hears of the failure, so a slot
    // that reacts by connecting again does not meet the old entry. From here on the handler works
    // with its own copy of the UID and does not touch client.
    releaseClientByUID(uid.c_str());
    report(m_fnOnClientConnectionFailed, uid.c_str(), error);
}

// Only passes the news on. The device state does not become Connected until onClientLoggedIn,
// since a connected client may still have to log in.
void KF::onClientConnected(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientConnected() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    report(m_fnOnClientConnected, uid.c_str());
}

void KF::onClientWillDisconnect(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientWillDisconnect() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    setDeviceState(uid, TSL::kDeviceStateDisconnecting);
}

// Same order as a failed connection: state first, then release, then report. The UID is copied out
// of the registry beforehand, so it stays valid for the report after the release.
void KF::onClientDisconnected(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientDisconnected() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    setDeviceState(uid, TSL::kDeviceStateStandby);
    releaseClientByUID(uid.c_str());
    report(m_fnOnClientDisconnected, uid.c_str());
}

// The capabilities are only logged; nothing here is stored or changes how the streams are opened.
void KF::onClientSetCapabilities(TSL::Client* client, const TSL::ServerCapabilities* caps, const char*)
{
    callbackLine("TSL::Client::Listener::onClientSetCapabilities() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    if (caps != nullptr) {
        // The 64-bit feature mask is printed as two 32-bit halves, high half first, each padded to
        // eight digits. A mask with 5 in the high half and 3 in the low half reads
        // 0x0000000500000003.
        logLine(7, "SERVER CAPABILITIES: 0x%08X%08X 0x%08X %ux%u", static_cast<unsigned>(caps->features >> 32),
                static_cast<unsigned>(caps->features & 0xFFFFFFFFu), caps->flags, caps->width, caps->height);
    }
}

void KF::onClientUpdateServerInformations(TSL::Client* client, const TSL::ServerInformations* infos)
{
    callbackLine("TSL::Client::Listener::onClientUpdateServerInformations() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    // Both the log line and the device manager call need the data, so a null pointer ends the
    // handler before either one.
    if (infos == nullptr) {
        return;
    }
    logLine(7, "SERVER INFORMATIONS: %s %s %s %s", infos->vendor, infos->mac, infos->hostname, infos->model);
    if (mDeviceManager != nullptr) {
        mDeviceManager->setServerInformations(uid.c_str(), infos);
    }
}

void KF::onClientSetPinCodeConfig(TSL::Client* client, const TSL::PinCodeConfig* config)
{
    // A null config is logged as type 0, so a 0 in the log does not prove that a config came.
    callbackLine("TSL::Client::Listener::onClientSetPinCodeConfig() %u %d", client->userClientId(),
                 config != nullptr ? config->pinCodeType : 0);
    KF_UID_OR_RETURN(client, "", true);
    // The config pointer is passed on as it came, including null, so the slot has to check it
    // before reading.
    report(m_fnOnClientSetPinCodeConfig, uid.c_str(), config);
}

// A failed login changes no device state and does not release the client; both are left to the
// connection callbacks.
void KF::onClientLoginFailed(TSL::Client* client, int error)
{
    callbackLine("TSL::Client::Listener::onClientLoginFailed() %u %d", client->userClientId(), error);
    KF_UID_OR_RETURN(client, "", true);
    report(m_fnOnClientLoginFailed, uid.c_str(), error);
}

// Login is the point where the screen stream is requested. The application is told first, then the
// open request goes out, and last the device becomes Connected, the state from which
// onClientStreamStarted moves it to Projecting.
void KF::onClientLoggedIn(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientLoggedIn() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    report(m_fnOnClientLoggedIn, uid.c_str());
    {
        // The client is looked up again under the lock, and the lock is held through openStream(),
        // so the entry cannot be removed from the registry between the lookup and the request. If
        // it has already gone, no stream is requested.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto it = mClients.find(ucid);
        if (it != mClients.end()) {
            apiLine("TSL::Client::openStream() %s %d", it->second->uid().c_str(), 2);
            // The outcome comes as onClientStreamOpened or onClientOpenStreamFailed. The sound
            // is announced at the rate the capture really runs at.
            it->second->openStream(TSL::kStreamTypeScreenOutput, kScreenStreamName, mWidth, mHeight,
                                   TSL::kVideoCodecH264, GetAudioSampleRate(), kScreenChannels, kScreenBitsPerChannel,
                                   kScreenFramesPerChunk, TSL::kAudioCodecPCM16, TSL::kStreamLayoutPositionFirst,
                                   nullptr, nullptr);
        }
    }
    setDeviceState(uid, TSL::kDeviceStateConnected);
    client->enableTouchBack();
}

// Works from the registry entry rather than the UID. A client that is no longer registered is
// skipped without a log line, and the device state is left to the disconnect callbacks.
void KF::onClientLoggedOut(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientLoggedOut() %u", client->userClientId());
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mClients.find(client->userClientId());
    if (it != mClients.end()) {
        apiLine("TSL::Client::closeStream() %s %u", it->second->uid().c_str(), 0u);
        it->second->closeStream(0);
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

void KF::onClientOpenStreamFailed(TSL::Client* client, unsigned int sid, TSL::_StreamType type, int error)
{
    static constexpr const char* kSignature =
        "virtual void KF::onClientOpenStreamFailed(TSL::Client*, uint32_t, TSL::StreamType, int32_t)";
    callbackLine("TSL::Client::Listener::onClientOpenStreamFailed() %u %u %d %d", client->userClientId(), sid,
                 static_cast<int>(type), error);
    KF_UID_OR_RETURN(client, kSignature, false);
    // A stream that never opened has no table entry, so getStreamType() yields kStreamTypeNone and
    // the type argument decides. For example, a screen stream refused at login is not recorded and
    // still reaches the ScreenOutput case through type.
    const TSL::_StreamType recorded = getStreamType(sid);
    // Only a stream still attaching fails to open, and it was never reported open: its kind
    // is the one the client names.
    switch (recorded != TSL::kStreamTypeNone ? recorded : type) {
    case TSL::kStreamTypeScreenOutput:
        logLine(4, "****** #%u-%u ERROR: %d (L%d:%s) ******", ucid, sid, error, __LINE__, kSignature);
        report(m_fnOnClientOpenStreamFailed, uid.c_str(), sid, error);
        break;
    // The empty case is deliberate: a known kind with nothing to report must not fall through to
    // the unknown-type line.
    case TSL::kStreamTypeRemoteViewInput:
        break;
    case TSL::kStreamTypeVideoConferenceInput:
        report(m_fnOnClientOpenUACStreamFailed, uid.c_str(), sid, error);
        break;
    case TSL::kStreamTypeSpeakerOutput:
        report(m_fnOnClientOpenSpeakerStreamFailed, uid.c_str(), sid, error);
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
    // A recorded stream that failed has ended: nothing may point at it any more.
    if (recorded != TSL::kStreamTypeNone) {
        // The shared pointers to the stream are dropped first and the table rows after. The three
        // rows go under one lock, so a reader such as the scan in onClientLocked sees either a
        // complete record or none.
        forgetStream(sid);
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        mStreams.erase(sid);
        mStreamTypes.erase(sid);
        mStreamClients.erase(sid);
    }
}

// Records the stream in the tables, then publishes it to the part that uses it: the screen sender,
// the conference input or the speaker. The tables are filled before the application is told, so a
// slot that looks up the stream by its number finds it.
void KF::onClientStreamOpened(TSL::Client* client, TSL::Stream* stream)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamOpened(TSL::Client*, TSL::Stream*)";
    const unsigned int sid = stream->streamId();
    const TSL::_StreamType type = stream->type();
    callbackLine("TSL::Client::Listener::onClientStreamOpened() %u %p %u", client->userClientId(),
                 static_cast<void*>(stream), sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        // A number already in the tables keeps its first record. The handler still goes on to the
        // switch, so the report is made in this case too.
        if (mStreams.count(sid) != 0) {
            logLine(4, "****** THE STREAM #%u IS EXIST. (L%d:%s) ******", sid, __LINE__, kSignature);
        } else {
            mStreams[sid] = stream;
            mStreamTypes[sid] = type;
            mStreamClients[sid] = ucid;
        }
    }
    switch (type) {
    case TSL::kStreamTypeScreenOutput:
        // mCurrentStreamLock is taken before mRegistryMutex. Code that needs both must keep this
        // order, or two threads can each wait for the lock the other one holds.
        mCurrentStreamLock.lockWrite();
        // The first screen stream stays current. If stream 3 opens and then stream 5, the pointer
        // remains on 3; 5 is recorded and reported but does not replace it.
        if (mCurrentStream == nullptr) {
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            mCurrentStream = mStreams[sid];
        }
        mCurrentStreamLock.unlockWrite();
        report(m_fnOnClientStreamOpened, uid.c_str(), static_cast<int>(sid));
        // Raised after the current stream is set and the application has been told, so whoever
        // sees the flag also has a stream to send to. onClientStreamWillBeClosed lowers it again.
        mSending = true;
        break;
    case TSL::kStreamTypeRemoteViewInput:
        report(m_fnOnClientStreamOpened, uid.c_str(), static_cast<int>(sid));
        break;
    case TSL::kStreamTypeVideoConferenceInput: {
        {
            // mVcStream is guarded by the registry mutex, unlike the screen and speaker pointers,
            // which have locks of their own. The first conference input is kept while the pointer
            // is set. The inner block ends the lock before the report.
            std::lock_guard<std::mutex> lock(mRegistryMutex);
            if (mVcStream == nullptr) {
                mVcStream = stream;
            }
        }
        report(m_fnOnClientUACStreamOpened, uid.c_str(), static_cast<int>(sid));
        break;
    }
    case TSL::kStreamTypeSpeakerOutput:
        // Playback is set going before the speaker stream is published, and mVcReady is raised
        // last, when both are in place. Raising it earlier would announce a conference path that
        // has no speaker stream yet. A later speaker stream replaces the pointer, where the screen
        // and conference pointers keep the first.
        startUACPlayback();
        report(m_fnOnClientSpeakerStreamOpened, uid.c_str(), static_cast<int>(sid));
        mSpeakerStreamLock.lockWrite();
        mSpeakerStream = stream;
        mSpeakerStreamLock.unlockWrite();
        mVcReady = true;
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

// First of the two closing steps. It stops use of the stream while the object still exists, but
// leaves the table rows in place, because onClientStreamClosed reads the type once more before
// erasing them.
void KF::onClientStreamWillBeClosed(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamWillBeClosed(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamWillBeClosed() %u %u", client->userClientId(), sid);
    // The stream object ends right after this call, whoever the client is now.
    const TSL::_StreamType type = getStreamType(sid);
    // Sending is switched off before forgetStream() drops the pointers. This and the call below
    // come ahead of the UID check, since that check may return early and would leave pointers to a
    // stream about to end.
    if (type == TSL::kStreamTypeScreenOutput) {
        mSending = false;
    }
    forgetStream(sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (type) {
    case TSL::kStreamTypeScreenOutput:
        // The source is closed before it is uninitialised, and both are done by the time the
        // application is told, so its slot finds the screen source already shut down.
        sourceControl(SourceOp::Close, sid);
        sourceControl(SourceOp::Uninit, sid);
        report(m_fnOnClientStreamWillBeClosed, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeRemoteViewInput:
        break;
    case TSL::kStreamTypeVideoConferenceInput:
        // Closing either half, conference input or speaker, ends readiness. Among these handlers
        // only a speaker stream opening sets it again, so reopening the input alone is not enough.
        mVcReady = false;
        report(m_fnOnClientUACStreamWillBeClosed, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeSpeakerOutput:
        mVcReady = false;
        report(m_fnOnClientSpeakerStreamWillBeClosed, uid.c_str(), sid);
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamClosed(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamClosed(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamClosed() %u %u", client->userClientId(), sid);
    const uint32_t ucid = client->userClientId();
    const std::string uid = getUIDByUCID(ucid);
    // Written out instead of using KF_UID_OR_RETURN, because the macro would return and skip the
    // erasing below. A stream whose client has already left must still lose its rows, or its
    // number would count as existing at the next open.
    if (uid.empty()) {
        logLine(4, "****** THE CLIENT #%u IS NOT EXIST. (L%d:%s) ******", ucid, __LINE__, kSignature);
    } else {
        switch (getStreamType(sid)) {
        case TSL::kStreamTypeScreenOutput:
            report(m_fnOnClientStreamClosed, uid.c_str(), sid);
            break;
        case TSL::kStreamTypeRemoteViewInput:
            break;
        case TSL::kStreamTypeVideoConferenceInput:
            report(m_fnOnClientUACStreamClosed, uid.c_str(), sid);
            break;
        case TSL::kStreamTypeSpeakerOutput:
            report(m_fnOnClientSpeakerStreamClosed, uid.c_str(), sid);
            break;
        default:
            KF_UNKNOWN_TYPE(sid, kSignature);
            break;
        }
    }
    // Erased last, since the switch above needs the recorded type. The lock is taken only now, so
    // the report slots run without it.
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mStreams.erase(sid);
    mStreamTypes.erase(sid);
    mStreamClients.erase(sid);
}

// The stream stays recorded after a failed start: unlike a failed open, nothing is erased, and the
// device state and the screen source are left as they were.
void KF::onClientStartStreamFailed(TSL::Client* client, unsigned int sid, int error)
{
    static constexpr const char* kSignature =
        "virtual void KF::onClientStartStreamFailed(TSL::Client*, uint32_t, int32_t)";
    callbackLine("TSL::Client::Listener::onClientStartStreamFailed() %u %u %d", client->userClientId(), sid, error);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
    case TSL::kStreamTypeRemoteViewInput:
        report(m_fnOnClientStartStreamFailed, uid.c_str(), sid, error);
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamStarted(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamStarted(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamStarted() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
        // The listed states are those a start may leave: Connected for a first start, Paused for
        // one that follows a pause. A device that is already Disconnecting is not in the list and
        // so is not asked to project.
        moveDeviceState(uid, {TSL::kDeviceStateConnected, TSL::kDeviceStatePaused}, TSL::kDeviceStateProjecting);
        // Start, Stop, Pause and Resume go to the source with 0, while Close, Uninit, Mute and
        // Unmute carry the stream number.
        sourceControl(SourceOp::Start, 0);
        report(m_fnOnClientStreamStarted, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeRemoteViewInput:
        report(m_fnOnClientStreamStarted, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeVideoConferenceInput: {
        // Stopping a stream only pauses playback, so a second start finds the thread alive. The
        // sequence is Start() the first time, Pause() on stop, then Resume() on the next start.
        // The lock covers the test and the call together, and ends before the report.
        std::lock_guard<std::mutex> lock(mPlaybackMutex);
        if (mPlayback != nullptr) {
            if (!mPlayback->IsThreadLive()) {
                mPlayback->Start();
            } else {
                mPlayback->Resume();
            }
        }
    }
        report(m_fnOnClientUACStreamStarted, uid.c_str(), static_cast<int>(sid));
        break;
    case TSL::kStreamTypeSpeakerOutput:
        report(m_fnOnClientSpeakerStreamStarted, uid.c_str(), static_cast<int>(sid));
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamStopped(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamStopped(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamStopped() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
        // The mirror of the start: Projecting and Paused both fall back to Connected, so the
        // device can start again without a new login.
        moveDeviceState(uid, {TSL::kDeviceStateProjecting, TSL::kDeviceStatePaused}, TSL::kDeviceStateConnected);
        sourceControl(SourceOp::Stop, 0);
        report(m_fnOnClientStreamStopped, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeRemoteViewInput:
        report(m_fnOnClientStreamStopped, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeVideoConferenceInput: {
        // Reported before the playback mutex is taken, because the lock lasts to the end of this
        // case and the slot must not run under it.
        report(m_fnOnClientUACStreamStopped, uid.c_str(), static_cast<int>(sid));
        std::lock_guard<std::mutex> lock(mPlaybackMutex);
        // The thread is paused, not ended, which is what lets the next start resume it. A player
        // that was never started is left alone.
        if (mPlayback != nullptr && mPlayback->IsThreadLive()) {
            mPlayback->Pause();
        }
        break;
    }
    case TSL::kStreamTypeSpeakerOutput:
        report(m_fnOnClientSpeakerStreamStopped, uid.c_str(), static_cast<int>(sid));
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamPaused(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamPaused(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamPaused() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
        // Set without a list of allowed states, unlike start, stop and resume, which use
        // moveDeviceState().
        setDeviceState(uid, TSL::kDeviceStatePaused);
        sourceControl(SourceOp::Pause, 0);
        report(m_fnOnClientStreamPaused, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeRemoteViewInput:
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientResumeStreamFailed(TSL::Client* client, unsigned int sid, int error)
{
    static constexpr const char* kSignature =
        "virtual void KF::onClientResumeStreamFailed(TSL::Client*, uint32_t, int32_t)";
    callbackLine("TSL::Client::Listener::onClientResumeStreamFailed() %u %u %d", client->userClientId(), sid, error);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
        logLine(4, "****** #%u-%u ERROR: %d (L%d:%s) ******", ucid, sid, error, __LINE__, kSignature);
        // The stream is still paused after a failed resume, so the device state is put to Paused
        // again before the application is told. The source gets no command, because nothing began
        // to run.
        setDeviceState(uid, TSL::kDeviceStatePaused, false);
        report(m_fnOnClientResumeStreamFailed, uid.c_str(), sid, error);
        break;
    case TSL::kStreamTypeRemoteViewInput:
    case TSL::kStreamTypeVideoConferenceInput:
    case TSL::kStreamTypeSpeakerOutput:
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamResumed(TSL::Client* client, unsigned int sid)
{
    static constexpr const char* kSignature = "virtual void KF::onClientStreamResumed(TSL::Client*, uint32_t)";
    callbackLine("TSL::Client::Listener::onClientStreamResumed() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, kSignature, false);
    switch (getStreamType(sid)) {
    case TSL::kStreamTypeScreenOutput:
        // Only Paused may turn into Projecting here. A device that has moved on in the meantime,
        // for instance to Disconnecting, is not in the list.
        moveDeviceState(uid, {TSL::kDeviceStatePaused}, TSL::kDeviceStateProjecting);
        sourceControl(SourceOp::Resume, 0);
        report(m_fnOnClientStreamResumed, uid.c_str(), sid);
        break;
    case TSL::kStreamTypeRemoteViewInput:
        break;
    default:
        KF_UNKNOWN_TYPE(sid, kSignature);
        break;
    }
}

void KF::onClientStreamMuted(TSL::Client* client, unsigned int sid)
{
    callbackLine("TSL::Client::Listener::onClientStreamMuted() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, "virtual void KF::onClientStreamMuted(TSL::Client*, uint32_t)", false);
    sourceControl(SourceOp::Mute, sid);
    // The device manager is called only when its record differs, so a mute it already knows of is
    // not repeated. The source has been muted by then in either case.
    if (mDeviceManager != nullptr && !mDeviceManager->isMuted(uid.c_str())) {
        apiLine("TSL::DeviceManager::mute() %s", uid.c_str());
        mDeviceManager->mute(uid.c_str(), sid);
    }
}

void KF::onClientUnmuteStreamFailed(TSL::Client* client, unsigned int sid, int error)
{
    static constexpr const char* kSignature =
        "virtual void KF::onClientUnmuteStreamFailed(TSL::Client*, uint32_t, int32_t)";
    callbackLine("TSL::Client::Listener::onClientUnmuteStreamFailed() %u %u %d", client->userClientId(), sid, error);
    KF_UID_OR_RETURN(client, kSignature, false);
    // A failed unmute is only logged. The source and the device manager keep their muted state,
    // which still matches the stream.
    logLine(4, "****** #%u-%u ERROR: %d (L%d:%s) ******", ucid, sid, error, __LINE__, kSignature);
}

// Unmuting comes in two callbacks: this one brings the device manager's record up to date, and
// onClientStreamUnmuted lets the source go on. Neither does the other's part.
void KF::onClientUnmuteStream(TSL::Client* client, unsigned int sid)
{
    callbackLine("TSL::Client::Listener::onClientUnmuteStream() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, "virtual void KF::onClientUnmuteStream(TSL::Client*, uint32_t)", false);
    if (mDeviceManager != nullptr && mDeviceManager->isMuted(uid.c_str())) {
        apiLine("TSL::DeviceManager::unmute() %s", uid.c_str());
        mDeviceManager->unmute(uid.c_str(), sid);
    }
}

void KF::onClientStreamUnmuted(TSL::Client* client, unsigned int sid)
{
    callbackLine("TSL::Client::Listener::onClientStreamUnmuted() %u %u", client->userClientId(), sid);
    KF_UID_OR_RETURN(client, "virtual void KF::onClientStreamUnmuted(TSL::Client*, uint32_t)", false);
    sourceControl(SourceOp::Unmute, sid);
    logLine(7, "STREAM MUTED: %s %u", uid.c_str(), sid);
}

// Volume changes are logged and go no further, so no UID is looked up.
void KF::onClientStreamVolumeChanged(TSL::Client* client, unsigned int sid, unsigned char volume)
{
    callbackLine("TSL::Client::Listener::onClientStreamVolumeChanged() %u %d %d", client->userClientId(),
                 static_cast<int>(sid), static_cast<int>(volume));
}

void KF::onClientStreamLayoutChanged(TSL::Client* client, unsigned int sid, TSL::_StreamLayoutPosition position,
                                     const TSL::StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum)
{
    // A null rect is replaced by one with -1 in all four fields, so the log and setLayout() can
    // use r without testing. It lives on this stack frame, so the pointer given to setLayout() is
    // good only during the call.
    const TSL::StreamLayoutRect none{-1, -1, -1, -1};
    const TSL::StreamLayoutRect& r = rect != nullptr ? *rect : none;
    callbackLine("TSL::Client::Listener::onClientStreamLayoutChanged() %u %u %d (%d, %d) %dx%d %d %d",
                 client->userClientId(), sid, static_cast<int>(position), r.x, r.y, r.width, r.height,
                 numOfProjectings, fpsMaximum);
    KF_UID_OR_RETURN(client,
                     "virtual void KF::onClientStreamLayoutChanged(TSL::Client*, uint32_t, TSL::StreamLayoutPosition, "
                     "const TSL::StreamLayoutRect*, int32_t, int32_t)",
                     false);
    apiLine("TSL::DeviceManager::setLayout() %s %u %d (%d, %d) %dx%d %d", uid.c_str(), sid,
            static_cast<int>(position), r.x, r.y, r.width, r.height, numOfProjectings);
    if (mDeviceManager != nullptr) {
        // fpsMaximum is not passed on; it appears only in the callback log.
        mDeviceManager->setLayout(uid.c_str(), sid, position, &r, numOfProjectings);
    }
}

// ---------------------------------------------------------------------------------------------
// Moderator, input and errors

void KF::onClientLocked(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientLocked() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "virtual void KF::onClientLocked(TSL::Client*)", false);
    // A device already marked as locked ends the handler here, so a repeated lock report does not
    // mute the stream again.
    if (mDeviceManager == nullptr || mDeviceManager->isLocked(uid.c_str())) {
        return;
    }
    apiLine("TSL::DeviceManager::lock() %s", uid.c_str());
    mDeviceManager->lock(uid.c_str());
    // 0 means that this client has no screen stream, in which case nothing is muted below.
    unsigned int found = 0;
    {
        // The tables, not the stream objects: a listed stream may be ending on another thread.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        // Type and owner are in separate tables, so both are checked for each number. If client 4
        // owns screen stream 9 and speaker stream 10, found becomes 9. The loop does not stop at a
        // match, so with several screen streams the last one visited is taken.
        for (const auto& [sid, type] : mStreamTypes) {
            auto owner = mStreamClients.find(sid);
            if (type == TSL::kStreamTypeScreenOutput && owner != mStreamClients.end() && owner->second == ucid) {
                found = sid;
            }
        }
    }
    // The number was copied out so that the device manager is called without the registry mutex
    // held.
    if (found != 0) {
        apiLine("TSL::DeviceManager::mute() %s %u %u", uid.c_str(), ucid, found);
        mDeviceManager->mute(uid.c_str(), found);
    }
}

// Lifts the lock only. The mute that onClientLocked applied is not undone here; that comes through
// onClientUnmuteStream.
void KF::onClientUnlocked(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientUnlocked() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "virtual void KF::onClientUnlocked(TSL::Client*)", false);
    if (mDeviceManager != nullptr && mDeviceManager->isLocked(uid.c_str())) {
        apiLine("TSL::DeviceManager::unlock() %s", uid.c_str());
        // The registry's unlocked report tells the application (once per change).
        mDeviceManager->unlock(uid.c_str());
    }
}

void KF::onClientRemoteViewEnabled(TSL::Client* client, bool enabled)
{
    callbackLine("TSL::Client::Listener::onClientRemoteViewEnabled() %u %d", client->userClientId(),
                 enabled ? 1 : 0);
    KF_UID_OR_RETURN(client, "virtual void KF::onClientRemoteViewEnabled(TSL::Client*, bool)", false);
    apiLine("TSL::DeviceManager::setRemoteViewEnable() %s %d", uid.c_str(), enabled ? 1 : 0);
    if (mDeviceManager != nullptr) {
        mDeviceManager->setRemoteViewEnable(uid.c_str(), enabled);
    }
}

// Reports the reason and leaves the client registered, with its streams and device state
// unchanged.
void KF::onClientKickOut(TSL::Client* client, int reason)
{
    callbackLine("TSL::Client::Listener::onClientKickOut() %u %d", client->userClientId(), reason);
    KF_UID_OR_RETURN(client, "virtual void KF::onClientKickOut(TSL::Client*, int32_t)", false);
    logLine(5, "KICK OUT: %s %d", uid.c_str(), reason);
    report(m_fnOnClientKickOut, uid.c_str(), reason);
}

// Mouse events are ignored; of the two input callbacks only touch is passed on.
void KF::onClientMouseEvent(TSL::Client*, const TSL::MouseEvent*) {}

void KF::onClientTouchEvent(TSL::Client* client, const TSL::TouchEvent* event)
{
    callbackLine("TSL::Client::Listener::onClientTouchEvent() %u", client->userClientId());
    KF_UID_OR_RETURN(client, "", true);
    // The event pointer goes to the slot unchecked and uncopied, so the slot has to test it for
    // null itself.
    report(m_fnOnTouchEvent, uid.c_str(), event);
}

void KF::onClientError(TSL::Client* client, int error)
{
    callbackLine("TSL::Client::Listener::onClientError() %u %d", client->userClientId(), error);
    // The state is read on entry so that both log lines can show it, even for a client without a
    // UID. An error alone does not release the client or change its device state.
    const TSL::Client::State state = client->state();
    const uint32_t ucid = client->userClientId();
    const std::string uid = getUIDByUCID(ucid);
    if (uid.empty()) {
        logLine(4, "CLIENT ERROR: THE CLIENT (UCID=%u) IS NOT EXIST. (ERR=%d, STATE=%d)", ucid, error,
                static_cast<int>(state));
        return;
    }
    logLine(4, "CLIENT ERROR: UCID=%u, UID=%s, ERR=%d, STATE=%d.", ucid, uid.c_str(), error,
            static_cast<int>(state));
    report(m_fnOnClientError, uid.c_str(), error, state);
}

void KF::onClientCommandError(TSL::Client*, int) {}

void KF::onClientImageThumbnailDataReady(TSL::Client*, unsigned int, unsigned int, TSL::_ImageFormat, int, int,
                                         const char*, int)
{
}

// These notifications have no effect here. The empty bodies are there so that KF has a definition
// for each of them.
void KF::onClientNotifyRemoteViewCount(TSL::Client*, unsigned int) {}
void KF::onClientNotifyModeratorInformations(TSL::Client*, TSL::ModeratorInformations*) {}
void KF::onClientNotifyClientLogIn(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyClientLogOut(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamOpened(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamClosed(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamStarted(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamStopped(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamPaused(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamResumed(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamMuted(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamUnmuted(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientNotifyStreamLayoutChanged(TSL::Client*, TSL::StreamInformations*) {}
void KF::onClientForwardMessage(TSL::Client*, const char*) {}

// ---------------------------------------------------------------------------------------------
// Conference availability

void KF::onClientVCAvailable(TSL::Client* client, bool uvc, bool uac, bool speaker, bool occupy)
{
    callbackLine("TSL::Client::Listener::onClientVCAvailable() %u %d %d %d %d", client->userClientId(), uvc ? 1 : 0,
                 uac ? 1 : 0, speaker ? 1 : 0, occupy ? 1 : 0);
    // Availability is reported without a UID, so no registry lookup is needed and the report goes
    // out even for a client that has left the registry.
    report(m_fnOnVCAvailable, uvc, uac, speaker, occupy);
}

void KF::onClientVCUnavailable(TSL::Client* client)
{
    callbackLine("TSL::Client::Listener::onClientVCUnavailable() %u", client->userClientId());
    // Uses the same slot with all four flags false, so the application learns of both changes in
    // one place.
    report(m_fnOnVCAvailable, false, false, false, false);
}

#undef KF_UID_OR_RETURN
#undef KF_UNKNOWN_TYPE

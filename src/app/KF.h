// KF: the application's facade over the protocol library — clients, device registry, stream manager and media source.
#pragma once

#include "AudioPlaybackEngine.h"
#include "Client.h"
#include "DeviceManager.h"
#include "MediaDump.h"
#include "ObjectRecycler.h"
#include "ReadWriteLock.h"
#include "SourceEngine.h"
#include "Stream.h"
#include "StreamManager.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DebuggerSetting;

// One KF owns the device registry, the stream manager, one TSL::Client per receiver
// connection and (through its base SourceEngine) the media pipeline. It listens to all of
// them and reports upwards through the std::function members, which the application binds
// before init() and never changes afterwards.
//
// Threads and locks:
// - Commands (connect, play, ...) run on the application's threads; the TSL::Client::Listener
//   operations on each client's event thread (touch, mouse and thumbnail on its HID or media
//   receiver thread); the registry listener on the registry's event thread; the delegate on
//   the stream manager's thread; media deliveries on the pipeline's delivery threads.
// - mRegistryMutex (not recursive) guards the device table and lists, the client, UID and
//   stream tables and the VC stream. With it held KF calls only posting client operations
//   and the recycler's recycle(): never a device-registry operation (it waits for the
//   registry's thread, whose listener takes this mutex), never a callback member, never the
//   recycler's stop (a deleted client closes its streams through the stream manager, whose
//   delegate takes this mutex).
// - mCurrentStreamLock guards mCurrentStream, mSpeakerStreamLock guards mSpeakerStream.
//   Order: a stream lock first, then mRegistryMutex. The sending flag is cleared before the
//   current-stream write lock is taken, so senders stop queueing behind the writer.
// - A stream object belongs to its client and ends when its stream closes; KF drops every
//   pointer to a stream when the client announces it will be closed. Walks over the stream
//   table read the type and stream-client tables, never the stream objects.
// - A client is handed to the recycler, whose thread deletes it; never on its own event thread.
//
// The operations the application facade (TessylImp) calls are virtual, so its tests can stand
// a recording KF in for the real sessions; their results are those documented here.
class KF : private TSL::DeviceManager::Listener,
           private TSL::StreamManager::Delegate,
           private TSL::StreamManager::Listener,
           private TSL::Client::Listener,
           private TSL::Stream::VideoDataListener,
           private TSL::Stream::AudioDataListener,
           private SourceEngine {
public:
    KF();
    ~KF() override;

    KF(const KF&) = delete;
    KF& operator=(const KF&) = delete;

    // ---- Callback members: bound before init(); an empty one is skipped. The uid text is
    // valid during the call only. ----
    std::function<void(const char* uid)> m_fnOnDeviceMuted;
    std::function<void(const char* uid)> m_fnOnDeviceUnmuted;
    std::function<void(const char* uid)> m_fnOnDeviceLocked;
    std::function<void(const char* uid)> m_fnOnDeviceUnlocked;
    std::function<void(const char* uid, int error)> m_fnOnClientConnectionFailed;
    std::function<void(const char* uid)> m_fnOnClientConnected;
    std::function<void(const char* uid)> m_fnOnClientDisconnected;
    std::function<void(const char* uid, const TSL::PinCodeConfig*)> m_fnOnClientSetPinCodeConfig;
    std::function<void(const char* uid, int reason)> m_fnOnClientKickOut;
    std::function<void(const char* uid, int error)> m_fnOnClientLoginFailed;
    std::function<void(const char* uid)> m_fnOnClientLoggedIn;
    std::function<void(const char* uid)> m_fnOnClientLoggedOut;
    std::function<void(const char* uid, unsigned sid, int error)> m_fnOnClientOpenStreamFailed;
    std::function<void(const char* uid, int sid)> m_fnOnClientStreamOpened;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamWillBeClosed;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamClosed;
    std::function<void(const char* uid, unsigned sid, int error)> m_fnOnClientStartStreamFailed;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamStarted;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamStopped;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamPaused;
    std::function<void(const char* uid, unsigned sid, int error)> m_fnOnClientResumeStreamFailed;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientStreamResumed;
    std::function<void(const char* uid, int error, TSL::Client::State state)> m_fnOnClientError;
    std::function<void(const char* uid)> m_fnOnOne2ManyMaximumError;
    std::function<void(int event)> m_fnOnSourceEngineNotify;
    std::function<void(const char* uid, unsigned sid, TSL::_StreamLayoutPosition, const TSL::StreamLayoutRect*, int)>
        m_fnOnStreamLayoutChanged;
    std::function<void(const char* uid, const TSL::TouchEvent*)> m_fnOnTouchEvent;
    std::function<void(const char* uid, int sid)> m_fnOnClientUACStreamOpened;
    std::function<void(const char* uid, int sid)> m_fnOnClientUACStreamStarted;
    std::function<void(const char* uid, int sid)> m_fnOnClientUACStreamStopped;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientUACStreamClosed;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientUACStreamWillBeClosed;
    std::function<void(const char* uid, unsigned sid, int error)> m_fnOnClientOpenUACStreamFailed;
    std::function<void(const char* uid, int sid)> m_fnOnClientSpeakerStreamOpened;
    std::function<void(const char* uid, int sid)> m_fnOnClientSpeakerStreamStarted;
    std::function<void(const char* uid, int sid)> m_fnOnClientSpeakerStreamStopped;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientSpeakerStreamClosed;
    std::function<void(const char* uid, unsigned sid)> m_fnOnClientSpeakerStreamWillBeClosed;
    std::function<void(const char* uid, unsigned sid, int error)> m_fnOnClientOpenSpeakerStreamFailed;
    std::function<void(uint64_t ts, bool keyFrame, const char* data, int len)> m_fnOnStreamHandleVideoData;
    std::function<void(uint64_t ts, const void* data, int len)> m_fnOnStreamHandleAudioData;
    std::function<void(bool, bool, bool, bool)> m_fnOnVCAvailable;

    // ---- Life ----
    // 0; -994 when called again while initialised; -993 when the recycler cannot start; the
    // codes of the registry's, the stream manager's and the media source's start unchanged
    // (what was created stays for release()).
    virtual int init();
    // Retires every client (deleted by the time it returns), deletes the registry and the
    // stream manager, ends the media source and stops the central store. Again: harmless.
    virtual void release();
    static KF* SharedInstance();
    static void ReleaseSharedInstance();

    // ---- Settings, read by init() ----
    virtual void setResolution(int width, int height);
    virtual void setFramePerSecond(int fps);
    virtual void setVCMode(bool vcOnly);

    // ---- Logging (the process-wide TSL::Logger); texts are written verbatim ----
    virtual void setLogPath(const char* folder, const char* name);
    virtual void setLogLevel(int level);
    void logOp(int op);
    void logOp(int op, const char* text);
    void logApi(const char* text);
    void logCallback(const char* text);
    void log(int level, const char* text);
    bool CheckLogVerifyFile();

    // ---- Commands (application threads). Results: 0 posted; -998 refused arguments; -987
    // unknown receiver, client or stream; else the client's code. A client whose call answers
    // -997 (its session is gone) is released and reported disconnected. ----
    virtual int connect(const char* uid);
    virtual int logIn(const char* uid, const char* name, const char* token);
    virtual int logOut(const char* uid);
    virtual int play(const char* uid, int position);
    virtual int stop(const char* uid);
    virtual int pause(const char* uid);
    virtual int resume(const char* uid, int position);
    int mute(const char* uid);
    int unmute(const char* uid);
    virtual int fullScreen(const char* uid);
    virtual int autoLayout(const char* uid);
    int32_t reqKeyFrame(const char* uid);
    virtual int32_t forwardMessage(const char* uid, const char* message);
    virtual int disconnect(const char* uid);
    int32_t openRemoteViewStream(const char* uid, const char* name, int width, int height);
    int32_t closeRemoteViewStream(const char* uid);
    int32_t startRemoteViewStream(const char* uid, void* unused);
    int32_t stopRemoteViewStream(const char* uid);
    virtual int32_t openInputUACStream(const char* uid, const char* name);
    virtual int32_t openOutputSpeakerStream(const char* uid, const char* name);
    virtual int32_t closeUACStream(const char* uid);
    virtual int32_t closeSpeakerStream(const char* uid);
    virtual int32_t startUACStream(const char* uid);
    virtual int32_t startSpeakerStream(const char* uid);
    virtual int32_t stopUACStream(const char* uid);
    virtual int32_t stopSpeakerStream(const char* uid);
    // The log texts of one command (KFOperations.cpp).
    struct CommandText;

    // ---- Conference controls (the uevent thread) ----
    virtual int32_t SetVCMicrophoneMute(const char* uid, bool mute);
    virtual int32_t SetSpeakerMute(const char* uid, bool mute);
    virtual int32_t SetSpeakerVolume(const char* uid, uint32_t volume);

    // Reads "/etc/KF.cfg" (under the root prefix) into the conference sample rate and chunk
    // value; false, values untouched, when it is missing or malformed.
    bool ReadCfg();
    uint32_t vcSampleRate() const { return mVcSampleRate; }
    uint32_t vcFramesPerChunk() const { return mVcFramesPerChunk; }

    // Registry lookups (they take the registry mutex).
    std::string getUIDByUCID(uint32_t ucid);
    int getUCIDByUID(const char* uid);
    TSL::_StreamType getStreamType(uint32_t sid);
    TSL::_StreamType removeStreamType(uint32_t sid);
    int getUCIDByStreamID(uint32_t sid);
    int removeUCIDByStreamID(uint32_t sid);

    // Own operations, reached by nothing in the system: each writes its callback line.
    virtual void onClientVCStreamOpened(TSL::Client* client);
    virtual void onClientOpenVCStreamFailed(TSL::Client* client, int error);
    virtual void onClientVCStreamStarted(TSL::Client* client);
    virtual void onClientStartVCStreamFailed(TSL::Client* client, int error);

protected:
    // ---- Seams, so tests replace the outside world ----
    // A new, unopened client; createClient opens and registers it.
    virtual TSL::Client* newClient();
    // The registry init() creates and opens.
    virtual TSL::DeviceManager* newDeviceManager();
    enum class SourceOp { Init, Uninit, Open, Close, Start, Stop, Pause, Resume, Mute, Unmute };
    // One control of the media source; Init applies the resolution and frame rate first,
    // Close names its cause "Tessyl Notify".
    virtual int sourceControl(SourceOp op, unsigned int sid);
    // Starts the USB audio playback for the speaker stream (a thread of its own).
    virtual void startUACPlayback();
    enum class LogKind { Log, Api, Callback };
    // Every line KF writes passes here, already formatted.
    virtual void writeLog(LogKind kind, int level, const char* text);

    // ---- Client registry; "held": the caller holds mRegistryMutex ----
    int regClient(TSL::Client* client);                // held
    TSL::Client* unregClient(uint32_t ucid);           // held
    TSL::Client* createClient(const char* uid);        // held
    void releaseClient(TSL::Client* client);           // held
    void releaseClientByUID(const char* uid);          // locks
    TSL::DeviceManager* deviceManager() { return mDeviceManager; }
    TSL::StreamManager* streamManager() { return mStreamManager; }
    // The streams KF sends on; for tests and diagnostics, under their locks.
    unsigned int currentStreamId();
    unsigned int speakerStreamId();
    unsigned int vcStreamId();
    bool isSending() const { return mSending.load(); }
    bool isVCReady() const { return mVcReady.load(); }

    std::mutex mRegistryMutex;

private:
    struct Target {
        TSL::Client* client = nullptr;
        uint32_t ucid = 0;
        std::string uid;
    };

    // ---- TSL::DeviceManager::Listener ----
    void onDeviceManagerDeviceAdded(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceRemoved(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceBookmarkChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                              bool bookmarked) override;
    void onDeviceManagerDeviceMuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                    unsigned int sid) override;
    void onDeviceManagerDeviceUnmuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                      unsigned int sid) override;
    void onDeviceManagerDeviceLocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceUnlocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceRemoteViewEnabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceRemoteViewDisabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerDeviceStateChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                           TSL::_DeviceState oldState, TSL::_DeviceState newState) override;
    void onDeviceManagerDeviceStreamLayoutChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                                  unsigned int sid, TSL::_StreamLayoutPosition position,
                                                  const TSL::StreamLayoutRect* rect, int numOfProjectings) override;
    void onDeviceManagerDeviceUIDChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                         const char* oldUid, const char* newUid) override;
    void onDeviceManagerDeviceNameChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                          const char* oldName, const char* newName) override;
    void onDeviceManagerDeviceRepeated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                       const TSL::DeviceManager::_Device* other) override;
    void onDeviceManagerDeviceVendorAndModelUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                                    const char* vendor, const char* model) override;
    void onDeviceManagerDeviceCapabilitiesUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev) override;
    void onDeviceManagerError(TSL::DeviceManager*, int error) override;

    // ---- TSL::StreamManager::Delegate ----
    int openStream(TSL::StreamManager*, unsigned int sid, const TSL::StreamConfig* config) override;
    int closeStream(TSL::StreamManager*, unsigned int sid) override;
    int startStream(TSL::StreamManager*, unsigned int sid) override;
    int stopStream(TSL::StreamManager*, unsigned int sid) override;
    int pauseStream(TSL::StreamManager*, unsigned int sid) override;
    int resumeStream(TSL::StreamManager*, unsigned int sid) override;
    int reqStreamKeyFrame(TSL::StreamManager*, unsigned int sid) override;
    int muteStream(TSL::StreamManager*, unsigned int sid) override;
    int unmuteStream(TSL::StreamManager*, unsigned int sid) override;
    int setStreamVolume(TSL::StreamManager*, unsigned int sid, unsigned char volume) override;
    int setStreamLayout(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition position,
                        const TSL::StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum) override;

    // ---- TSL::StreamManager::Listener ----
    void onStreamManagerStreamOpened(TSL::StreamManager*, TSL::Stream* stream) override;
    void onStreamManagerStreamClosed(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamStarted(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamStopped(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamPaused(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamResumed(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamMuted(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamUnmuted(TSL::StreamManager*, unsigned int sid) override;
    void onStreamManagerStreamVolumeChanged(TSL::StreamManager*, unsigned int sid, unsigned char volume) override;
    void onStreamManagerStreamLayoutChanged(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition position,
                                            const TSL::StreamLayoutRect* rect, int numOfProjectings,
                                            int fpsMaximum) override;

    // ---- TSL::Client::Listener ----
    void onClientWillConnectTo(TSL::Client* client, const char* host, unsigned short port) override;
    void onClientConnectionFailed(TSL::Client* client, int error) override;
    void onClientConnected(TSL::Client* client) override;
    void onClientWillDisconnect(TSL::Client* client) override;
    void onClientDisconnected(TSL::Client* client) override;
    void onClientSetCapabilities(TSL::Client* client, const TSL::ServerCapabilities* caps, const char* opt) override;
    void onClientUpdateServerInformations(TSL::Client* client, const TSL::ServerInformations* infos) override;
    void onClientSetPinCodeConfig(TSL::Client* client, const TSL::PinCodeConfig* config) override;
    void onClientLoginFailed(TSL::Client* client, int error) override;
    void onClientLoggedIn(TSL::Client* client) override;
    void onClientLoggedOut(TSL::Client* client) override;
    void onClientOpenStreamFailed(TSL::Client* client, unsigned int sid, TSL::_StreamType type, int error) override;
    void onClientStreamOpened(TSL::Client* client, TSL::Stream* stream) override;
    void onClientStreamWillBeClosed(TSL::Client* client, unsigned int sid) override;
    void onClientStreamClosed(TSL::Client* client, unsigned int sid) override;
    void onClientStartStreamFailed(TSL::Client* client, unsigned int sid, int error) override;
    void onClientStreamStarted(TSL::Client* client, unsigned int sid) override;
    void onClientStreamStopped(TSL::Client* client, unsigned int sid) override;
    void onClientStreamPaused(TSL::Client* client, unsigned int sid) override;
    void onClientResumeStreamFailed(TSL::Client* client, unsigned int sid, int error) override;
    void onClientStreamResumed(TSL::Client* client, unsigned int sid) override;
    void onClientStreamMuted(TSL::Client* client, unsigned int sid) override;
    void onClientUnmuteStreamFailed(TSL::Client* client, unsigned int sid, int error) override;
    void onClientUnmuteStream(TSL::Client* client, unsigned int sid) override;
    void onClientStreamUnmuted(TSL::Client* client, unsigned int sid) override;
    void onClientStreamVolumeChanged(TSL::Client* client, unsigned int sid, unsigned char volume) override;
    void onClientStreamLayoutChanged(TSL::Client* client, unsigned int sid, TSL::_StreamLayoutPosition position,
                                     const TSL::StreamLayoutRect* rect, int numOfProjectings,
                                     int fpsMaximum) override;
    void onClientLocked(TSL::Client* client) override;
    void onClientUnlocked(TSL::Client* client) override;
    void onClientRemoteViewEnabled(TSL::Client* client, bool enabled) override;
    void onClientKickOut(TSL::Client* client, int reason) override;
    void onClientMouseEvent(TSL::Client* client, const TSL::MouseEvent* event) override;
    void onClientTouchEvent(TSL::Client* client, const TSL::TouchEvent* event) override;
    void onClientError(TSL::Client* client, int error) override;
    void onClientCommandError(TSL::Client* client, int error) override;
    void onClientImageThumbnailDataReady(TSL::Client* client, unsigned int clientId, unsigned int sid,
                                         TSL::_ImageFormat format, int width, int height, const char* data,
                                         int length) override;
    void onClientNotifyRemoteViewCount(TSL::Client* client, unsigned int count) override;
    void onClientNotifyModeratorInformations(TSL::Client* client, TSL::ModeratorInformations* infos) override;
    void onClientNotifyClientLogIn(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyClientLogOut(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamOpened(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamClosed(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamStarted(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamStopped(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamPaused(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamResumed(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamMuted(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamUnmuted(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientNotifyStreamLayoutChanged(TSL::Client* client, TSL::StreamInformations* infos) override;
    void onClientForwardMessage(TSL::Client* client, const char* text) override;
    void onClientVCAvailable(TSL::Client* client, bool uvc, bool uac, bool speaker, bool occupy) override;
    void onClientVCUnavailable(TSL::Client* client) override;

    // ---- TSL::Stream::VideoDataListener / AudioDataListener (the conference streams) ----
    void onStreamHandleVideoConnectionFailed(TSL::Stream* stream, int error) override;
    void onStreamHandleVideoConfigChanged(TSL::Stream* stream, TSL::_VideoCodec codec, int width, int height) override;
    void onStreamHandleVideoData(TSL::Stream* stream, unsigned long timestamp, bool keyFrame, const char* data,
                                 int size) override;
    void onStreamHandleVideoDataEnded(TSL::Stream* stream) override;
    void onStreamHandleVideoDataTimeout(TSL::Stream* stream) override;
    void onStreamHandleVideoDataError(TSL::Stream* stream, int error) override;
    void onStreamHandleVideoDataAckReady(TSL::Stream* stream, unsigned int serial) override;
    void onStreamHandleVideoDataAckTimeout(TSL::Stream* stream, unsigned int serial) override;
    void onStreamHandleAudioConnectionFailed(TSL::Stream* stream, int error) override;
    void onStreamHandleAudioData(TSL::Stream* stream, unsigned long timestamp, const void* data, int size) override;
    void onStreamHandleAudioDataEnded(TSL::Stream* stream) override;
    void onStreamHandleAudioDataTimeout(TSL::Stream* stream) override;
    void onStreamHandleAudioDataError(TSL::Stream* stream, int error) override;

    // ---- SourceEngine deliveries ----
    void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) override;
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int size) override;
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size) override;
    void onSourceEngineEventNotify(int event) override;

    // ---- Helpers ----
    void logLine(int level, const char* format, ...) TSL_PRINTF(3, 4);
    void apiLine(const char* format, ...) TSL_PRINTF(2, 3);
    void callbackLine(const char* format, ...) TSL_PRINTF(2, 3);
    void ThreadLoopingFun();
    void InitUACPlayback();
    // The registry's state for uid, with the API line (setState) or without (getState).
    void setDeviceState(const std::string& uid, TSL::_DeviceState state, bool withApiLine = true);
    TSL::_DeviceState deviceState(const std::string& uid);
    // Sets uid's state to `to` (with the API line) when it is now one of `from`.
    void moveDeviceState(const std::string& uid, std::initializer_list<TSL::_DeviceState> from,
                         TSL::_DeviceState to);
    // Finds uid's client under the held registry mutex; -987 after its log line.
    int findClientHeld(const char* uid, int line, const char* signature, Target* out);
    // The first stream of type in the stream table, 0 when none (held).
    unsigned int firstStreamOfTypeHeld(TSL::_StreamType type);
    // The common pattern of the commands: look uid up, write the API line, call the client;
    // on failure write the failure lines, release the client when its session is gone and
    // report that once the mutex is free.
    int runCommand(const char* uid, const CommandText& text, int line, TSL::_StreamType streamType,
                   unsigned int sid, const std::function<void(const Target&, unsigned int sid)>& api,
                   const std::function<int(TSL::Client*, unsigned int sid)>& call);
    int conferenceControl(const char* uid, bool speaker, int line, const char* signature, const char* emptyLine,
                          const char* apiFormat, const char* failure, const char* second,
                          const std::function<int(TSL::Client*, unsigned int sid)>& call);
    void reportSessionLost(const std::string& uid);
    // Drops every pointer KF keeps to stream sid (it is about to end).
    void forgetStream(unsigned int sid);
    void refreshAllDeviceListHeld();

    // ---- Members ----
    AudioPlaybackEngine* mPlayback = nullptr;  // created once by InitUACPlayback, guarded by mPlaybackMutex
    std::mutex mPlaybackMutex;
    std::atomic<bool> mPlayToPc{false};
    std::atomic<bool> mUvcReady{false};
    bool mVcOnly = false;
    int mWidth = 3840;
    int mHeight = 2160;
    int mFrameRate = 0;
    uint32_t mVcSampleRate = 0;
    uint32_t mVcFramesPerChunk = 0;
    TSL::DeviceManager* mDeviceManager = nullptr;
    TSL::StreamManager* mStreamManager = nullptr;
    std::map<std::string, TSL::DeviceManager::_Device> mDevices;  // KF's copies, by uid
    std::deque<TSL::DeviceManager::_Device*> mConnectedList;
    std::deque<TSL::DeviceManager::_Device*> mBookmarkList;
    std::deque<TSL::DeviceManager::_Device*> mDiscoveredList;
    uint32_t mNextUcid = 1;
    std::map<uint32_t, TSL::Client*> mClients;        // UCID to client, owned until recycled
    std::map<std::string, uint32_t> mUids;            // UID to UCID
    std::map<uint32_t, TSL::Stream*> mStreams;        // streams reported open; never dereferenced in walks
    std::map<uint32_t, TSL::_StreamType> mStreamTypes;
    std::map<uint32_t, uint32_t> mStreamClients;      // stream id to UCID
    TSL::Stream* mVcStream = nullptr;                 // guarded by mRegistryMutex
    TSL::Stream* mSpeakerStream = nullptr;            // guarded by mSpeakerStreamLock
    TSL::Stream* mCurrentStream = nullptr;            // guarded by mCurrentStreamLock
    TSL::ReadWriteLock mCurrentStreamLock;
    TSL::ReadWriteLock mSpeakerStreamLock;
    TSL::ObjectRecycler<TSL::Client> mRecycler;
    std::thread mStatistics;
    std::atomic<uint32_t> mVideoCount{0};
    std::atomic<uint32_t> mSecondCount{0};
    std::atomic<uint32_t> mThumbnailCount{0};
    std::atomic<bool> mStatisticsRunning{false};
    std::atomic<bool> mVcReady{false};
    std::atomic<bool> mSending{false};
    MediaDump* mRecordAudioDump = nullptr;
    std::atomic<bool> mPerformanceOutput{false};  // read by the statistics thread
    // Set by EnableDebugMode on the application's thread after the path beside it; read by
    // the sound delivery thread and the UAC playback starter.
    std::atomic<bool> mDumpRecordAudio{false};
    std::atomic<bool> mDumpPlaybackVcAudio{false};
    std::string mRecordAudioDumpPath;
    std::string mPlaybackVcDumpPath;
    std::thread mPlaybackStarter;                     // the last UAC playback start; joined by release
    std::mutex mPlaybackStarterMutex;

    // Media bridge, receiver lists and conference media
public:
    // Media to the receiver; the stream id is not used: the current (screen) stream, or for
    // the three-argument sendAudio the speaker stream. -987 without that stream, else its code.
    int sendVideo(uint32_t sid, uint64_t timestamp, bool keyFrame, int32_t width, int32_t height, const char* data,
                  int32_t size);
    int sendAudio(uint32_t sid, uint64_t timestamp, const char* data, int32_t size);
    virtual int sendAudio(uint32_t sid, const char* data, int32_t size);
    // One JPEG picture on the current stream's client; 0, -987 without stream or client, else
    // the client's code. The client is pinned, not locked, while the picture is handed over.
    int sendThumbnail(uint32_t sid, int32_t width, int32_t height, const char* data, int32_t size);
    void detachCurrentStream();
    // Asks the client of stream sid to reset one of its data channels (reason -989).
    void ResetChannel(uint32_t sid, TSL::_ChannelType type);
    virtual int RestartSourceEngine();
    virtual void EnableDebugMode(DebuggerSetting* settings);
    virtual int InapparentPause();
    virtual int InapparentResume();
    int GetNumFramePerSecond();

    // Registers a receiver typed in as "host" or "host:port" (port 1-65535; none or 0 gives
    // 42302); the uid registered, empty when the text is refused.
    virtual std::string addManualDevice(const char* address);
    void loadBookmarkList(const char* json);
    int bookmark(const char* uid);
    int unbookmark(const char* uid);
    static std::string toJsonString(const TSL::DeviceManager::_Device* device);
    void refreshAllDeviceList();
    // The list texts: connected, bookmarked, discovered.
    std::vector<std::string> updateDeviceList();
    // The bookmarked receivers of the connected list, then the bookmark list.
    std::vector<std::string> saveBookmarkList();
    std::vector<std::string> saveBookmark(TSL::DeviceManager::_Device* device);

    virtual void UVCInit(bool ready);
    virtual void PlayToPC(bool recording);
    virtual void ClearVCScreen(const char* jpeg, int32_t size);

protected:
    // More seams: the encoder's key-frame request (1 taken, 0 refused) and the camera gadget.
    virtual int sourceKeyFrame(unsigned int sid);
    virtual int enqueueCameraFrame(const void* data, int32_t size);
    // The interfaces KF implements, for tests that play the library's side.
    TSL::StreamManager::Delegate* asStreamManagerDelegate() { return this; }
    TSL::Client::Listener* asClientListener() { return this; }
    TSL::StreamManager::Listener* asStreamManagerListener() { return this; }
    TSL::DeviceManager::Listener* asDeviceManagerListener() { return this; }
    TSL::Stream::VideoDataListener* asVideoDataListener() { return this; }
    TSL::Stream::AudioDataListener* asAudioDataListener() { return this; }
    SourceEngine* asSourceEngine() { return this; }
    // Held: a client that a thumbnail is being handed to is recycled by its last unpin
    // instead; true when the hand-over was deferred so.
    bool deferRecycleIfPinnedHeld(TSL::Client* client);
    uint32_t videoUnitsCounted() const { return mVideoCount.load(); }
    uint32_t thumbnailsCounted() const { return mThumbnailCount.load(); }

private:
    struct Pin {
        int uses = 0;
        bool recycle = false;
    };
    void pinClientHeld(TSL::Client* client);
    void unpinClient(TSL::Client* client);
    // The client of stream sid through the stream-client table (held).
    TSL::Client* clientOfStreamHeld(unsigned int sid, uint32_t* ucid);
    // "[" the receivers' objects joined by "," "]"; bookmarkedOnly skips the others.
    static std::string listText(const std::deque<TSL::DeviceManager::_Device*>& list, bool bookmarkedOnly);
    void saveBookmarkListHeld();
    std::mutex mPinMutex;                    // after mRegistryMutex
    std::map<TSL::Client*, Pin> mPins;
    std::atomic<bool> mKeyFrameAsked{false};     // refused units asked for one IDR already
    std::vector<std::string> mSavedBookmarks;    // the last saveBookmarkList texts
};

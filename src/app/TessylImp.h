// The application's one handle on the protocol facade: session operations, report slots, touch-back and conference speaker paths.
#pragma once

#include "DebuggerSetting.h"
#include "HIDChannel.h"
#include "KF.h"
#include "LoggerTool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AudioCaptureEngine;
class MediaDump;
class UEventComm;

// What the facade is handed instead of built-in values. The token is a secret: it goes
// to the log-in only and is never written to a log line.
struct TessylImpConfig {
    std::string loginToken;  // the receiver log-in access token
};

// Threads: the session operations run on the application's threads (main, D-Bus receive,
// workers); the on-methods on the protocol facade's reporting threads and the uevent
// monitor's thread. Flags shared between them are atomic; the client identifier and the
// receiver address are copied under mIdentityLock. The touch-back worker and the speaker
// worker each own a bounded queue under its own mutex. Helper threads started by reports
// (stream start, speaker set-up) are joined by Uninit, so none outlives the object.
class TessylImp {
public:
    using KFFactory = std::function<std::unique_ptr<KF>()>;
    using UEventCommFactory = std::function<std::unique_ptr<UEventComm>()>;

    // Fixed device paths, under the root prefix.
    static constexpr const char* kHidDevicePath = "/dev/hidg0";
    static constexpr const char* kBlackPicturePath = "/usr/share/Vup/bkscreen720.jpg";
    static constexpr const char* kLogFolder = "/userdata/VupLog/";
    static constexpr const char* kLogName = "VupClient";
    static constexpr int kKFLogLevel = 7;

    // Touch reports: identifier 16, contact, 0, X and Y little-endian, six zero bytes.
    static constexpr int kTouchReportBytes = 13;
    static constexpr uint8_t kTouchReportId = 16;
    static constexpr int kTouchScale = 16384;  // logical maximum of both axes
    static constexpr int kHidWriteWaitMillis = 100;
    static constexpr int kCloseWaitStepMillis = 100;

    // Queue bounds: the oldest entry goes when a new one finds the queue full.
    static constexpr size_t kTouchQueueLimit = 64;
    static constexpr size_t kSpeakerQueueLimit = 32;  // about 3 s of 100 ms blocks

    static constexpr int kLayoutFullScreen = 2;
    static constexpr int kLayoutHidden = 7;
    static constexpr int kPositionAuto = 1;
    static constexpr int kPositionFullScreen = 2;
    static constexpr int kTimeOutError = -992;
    static constexpr int kFullError = -974;

    // The factories default to a plain KF and UEventComm; tests hand in recording ones.
    explicit TessylImp(TessylImpConfig config, KFFactory makeKF = {}, UEventCommFactory makeUEventComm = {});
    virtual ~TessylImp();
    TessylImp(const TessylImp&) = delete;
    TessylImp& operator=(const TessylImp&) = delete;

    // Application slots: an empty slot is skipped. Bind before Init.
    std::function<void(int)> m_fnConnectionResult;
    std::function<void(int)> m_fnDisconnectionResult;
    std::function<void(int)> m_fnLoginResult;
    std::function<void(int)> m_fnLogoutResult;
    std::function<void(int)> m_fnPlayResult;
    std::function<void(int)> m_fnStopResult;
    std::function<void()> m_fnStreamOpened;
    std::function<void()> m_fnProjectionClosed;
    std::function<void()> m_fnKickOut;
    std::function<void()> m_fnLocked;
    std::function<void()> m_fnUnlocked;
    std::function<void(int)> m_fnSourceEngineEvent;
    std::function<void()> m_fnOne2ManyMaximumError;
    std::function<void(bool)> m_fnStreamLayoutChanged;
    std::function<void(bool)> m_fnSpecialRequest;
    std::function<void(bool, bool, bool, bool)> m_fnVCAvailable;
    std::function<void()> m_fnUVCStarted;
    std::function<void()> m_fnSpeakerStarted;
    std::function<void()> m_fnUVCStopped;
    std::function<void()> m_fnSpeakerStopped;
    std::function<void()> m_fnUACStreamGone;
    std::function<void()> m_fnSpeakerStreamGone;
    std::function<void()> m_fnOpenSpeakerStreamFailed;
    std::function<void()> m_fnOpenUACStreamFailed;
    std::function<void()> m_fnSpeakerStreamClosed;
    std::function<void()> m_fnUACStreamClosed;
    std::function<void()> m_fnErrorOccurred;

    // Lifecycle.
    virtual bool Init(bool vcOnly);
    virtual void Uninit();
    virtual void BindCallback();

    // Session operations on the one receiver session.
    virtual bool Connect(std::string address);
    virtual bool Disconnect();
    virtual bool Login(std::string name, std::string unused);
    virtual bool Logout();
    virtual int Play();
    virtual void Play(bool fullScreen);
    virtual int Stop();
    virtual void Pause();
    virtual void Resume();
    virtual void Resume(bool fullScreen);
    virtual void FullScreen();
    virtual void AutoLayout();
    virtual void ForwardMessage(std::string json);

    // Settings handed to the protocol facade by Init.
    virtual void SetResolution(int width, int height);
    virtual void SetFramePerSecond(int fps);
    virtual void SetLogPath(std::string path);
    virtual void SetDataPassState(bool on);
    virtual bool GetDataPassState() const;

    // Debug dumps ("/tmp/debug.conf").
    virtual void EnableDebugMode(bool on);
    virtual void DebugReady(std::string path);

    // Conference streams.
    virtual void EnableVCFeature();
    virtual void DisableVCFeature();
    virtual void OpenVCStream();
    virtual void OpenSpeakerStream();
    virtual void StartVCStream();
    virtual void StartSpeakerStream();
    virtual void CloseVCStream();
    virtual void CloseSpeakerStream();
    virtual bool InitVCToolkits();
    virtual void RestartMediaProvider();
    virtual bool CleanVCScreen();

    // Touch-back path.
    virtual bool InitTouchEvent();
    virtual bool ReInitTouchEvent();
    virtual void UninitTouchEvent();
    virtual bool CloseTouchEvent();
    // Writes the report of one point (state 0 or 2: contact, 1: lifted) to fd with a
    // bounded wait; 0 when all 13 bytes went out, else 1. The last argument is unused.
    int hidg_touch_paint(int fd, int state, double x, double y, int);
    // The report bytes of one point; false for a state that has no report or a
    // coordinate that is not a finite number.
    static bool BuildTouchReport(int state, double x, double y, uint8_t (&report)[kTouchReportBytes]);

    // Conference speaker path.
    virtual bool InitACToolkits();
    bool startVCSpeakerProcessInput();
    bool stopVCSpeakerProcessInput();
    bool startTEProcessInput();
    bool stopTEProcessInput();

    // Reports of the protocol facade (first argument: the client identifier).
    void onDeviceMuted(const char* id);
    void onDeviceUnmuted(const char* id);
    void onDeviceLocked(const char* id);
    void onDeviceUnlocked(const char* id);
    void onClientConnectionFailed(const char* id, int error);
    void onClientDisconnected(const char* id);
    void onClientConnected(const char* id);
    void onClientSetPinCodeConfig(const char* id, const TSL::PinCodeConfig* config);
    void onClientLoginFailed(const char* id, int error);
    void onClientLoggedIn(const char* id);
    void onClientLoggedOut(const char* id);
    void onClientOpenStreamFailed(const char* id, unsigned sid, int error);
    void onClientStreamOpened(const char* id, int sid);
    void onClientStreamWillBeClosed(const char* id, unsigned sid);
    void onClientStreamClosed(const char* id, unsigned sid);
    void onClientStartStreamFailed(const char* id, unsigned sid, int error);
    void onClientStreamStarted(const char* id, unsigned sid);
    void onClientStreamStopped(const char* id, unsigned sid);
    void onClientStreamPaused(const char* id, unsigned sid);
    void onClientResumeStreamFailed(const char* id, unsigned sid, int error);
    void onClientStreamResumed(const char* id, unsigned sid);
    void onClientError(const char* id, int error, TSL::Client::State state);
    void onOne2ManyMaximumError(const char* id);
    void onClientKickOut(const char* id, int reason);
    void onSourceEngineNotify(int status);
    void onStreamLayoutChanged(const char* id, unsigned sid, TSL::_StreamLayoutPosition position,
                               const TSL::StreamLayoutRect* rect, int);
    void onTouchEvent(const char* id, const TSL::TouchEvent* event);
    void onClientUACStreamOpened(const char* id, int sid);
    void onClientUACStreamClosed(const char* id, unsigned sid);
    void onClientUACStreamStarted(const char* id, int sid);
    void onClientUACStreamStopped(const char* id, int sid);
    void onClientSpeakerStreamOpened(const char* id, int sid);
    void onClientSpeakerStreamClosed(const char* id, unsigned sid);
    void onClientSpeakerStreamStarted(const char* id, int sid);
    void onClientSpeakerStreamStopped(const char* id, int sid);
    void onClientOpenSpeakerStreamFailed(const char* id, unsigned sid, int error);
    void onClientUACStreamWillBeClosed(const char* id, unsigned sid);
    void onClientSpeakerStreamWillBeClosed(const char* id, unsigned sid);
    void onClientOpenUACStreamFailed(const char* id, unsigned sid, int error);
    void onVCAvailable(bool camera, bool sound, bool speaker, bool occupied);
    void onStreamHandleVideoData(uint64_t ts, bool keyFrame, const char* data, int len);
    void onStreamHandleAudioData(uint64_t ts, const void* data, int len);

    // USB gadget events.
    void onUEventPlayToWPS(bool on);
    void onUEventPlayToPC(bool on);
    void onUEventVCMicrophoneSetMute(bool mute);
    void onUEventSpeakerSetMute(bool mute);
    void onUEventSpeakerSetVolume(uint32_t volume);

    // State seen by the application and tests.
    bool IsConnected() const { return mConnected.load(); }
    bool IsLoggedIn() const { return mLoggedIn.load(); }
    bool IsTouchEnabled() const { return mTouchEnabled.load(); }
    bool IsSpeakerRunning() const { return mSpeakerRunning.load(); }
    std::string ClientId() const;
    std::string Address() const;
    size_t TouchQueueDepth() const;
    size_t SpeakerQueueDepth() const;
    uint64_t TouchDropped() const { return mTouchDropped.load(); }
    uint64_t SpeakerDropped() const { return mSpeakerDropped.load(); }
    uint64_t TouchReportsFailed() const { return mTouchWriteFailed.load(); }
    AudioCaptureEngine* CaptureEngine() const { return mCapture.get(); }

private:
    bool initTouchLocked();
    bool closeTouchLocked();
    void TEProcessInputTask();
    void VCSpeakerInputTask();
    void onCapturedBlock(const unsigned char* data, unsigned int size);
    // Starts a helper thread that Uninit joins; refused once Uninit began.
    void startHelper(std::function<void()> work);
    void joinHelpers();
    void setClientId(const char* id);

    const TessylImpConfig mConfig;
    std::unique_ptr<KF> mKF;
    std::atomic<bool> mDataPass{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mLoggedIn{false};
    int mWidth = 0;
    int mHeight = 0;
    int mFps = 0;
    std::atomic<int> mLastPosition{1};  // last stream layout position reported
    mutable std::mutex mIdentityLock;
    std::string mAddress;   // guarded by mIdentityLock
    std::string mClientId;  // guarded by mIdentityLock; empty while no session exists
    std::string mLogPath;   // stored, not read
    std::unique_ptr<LoggerTool> mLogger;
    std::atomic<bool> mSpeakerClosing{false};
    std::atomic<bool> mPlayToUnit{true};
    std::atomic<bool> mSpeakerDump{false};
    std::atomic<bool> mCloseOnStop{false};
    std::unique_ptr<AudioCaptureEngine> mCapture;
    std::unique_ptr<UEventComm> mUEvent;
    // Created once by DebugReady before mSpeakerDump is set; never replaced.
    std::unique_ptr<MediaDump> mDump;

    std::mutex mCaptureSetup;  // one capture set-up at a time

    // Speaker worker. mSpeakerControl orders start and stop from different threads.
    std::mutex mSpeakerControl;
    std::atomic<bool> mSpeakerRunning{false};
    std::thread mSpeakerThread;  // guarded by mSpeakerControl
    mutable std::mutex mSpeakerLock;
    std::condition_variable mSpeakerWake;
    std::deque<std::vector<uint8_t>> mSpeakerQueue;  // guarded by mSpeakerLock
    std::atomic<uint64_t> mSpeakerDropped{0};

    // Touch-back worker. mTouchControl orders open, close and reopen.
    std::mutex mTouchControl;
    std::atomic<int> mHidFd{-1};
    std::atomic<bool> mWriting{false};
    std::atomic<bool> mTouchEnabled{false};
    std::atomic<bool> mTouchRunning{false};
    std::thread mTouchThread;  // guarded by mTouchControl
    mutable std::mutex mTouchLock;
    std::condition_variable mTouchWake;
    std::deque<TSL::TouchEvent> mTouchQueue;  // guarded by mTouchLock
    std::atomic<uint64_t> mTouchDropped{0};
    std::atomic<uint64_t> mTouchWriteFailed{0};

    std::mutex mHelperLock;
    std::vector<std::thread> mHelpers;  // guarded by mHelperLock
    bool mStopping = false;             // guarded by mHelperLock

    DebuggerSetting mDebugSetting;
};

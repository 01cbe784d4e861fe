// The application facade: lifecycle, callback binding, session, settings, debug and conference operations.
#include "TessylImp.h"

#include "AudioCaptureEngine.h"
#include "MediaDump.h"
#include "RootPath.h"
#include "UEventComm.h"

#include <chrono>
#include <fstream>
#include <iterator>

namespace {

// The wait EnableVCFeature puts between opening the speaker stream and opening the VC stream. It
// is slept on the calling thread.
constexpr auto kSpeakerBeforeVC = std::chrono::seconds(1);

}  // namespace

// An empty factory argument selects the real KF or UEventComm. A factory that is passed in may
// return null, so the other methods test mKF and mUEvent before using them.
TessylImp::TessylImp(TessylImpConfig config, KFFactory makeKF, UEventCommFactory makeUEventComm)
    : mConfig(std::move(config))
{
    mKF = makeKF ? makeKF() : std::make_unique<KF>();
    if (mKF) {
        mKF->setLogLevel(kKFLogLevel);
        mKF->setLogPath(kLogFolder, kLogName);
    }
    mUEvent = makeUEventComm ? makeUEventComm() : std::make_unique<UEventComm>();
    // Created without condition, because the other methods log through mLogger with no null check.
    mLogger = std::make_unique<LoggerTool>();
    mLogger->SetLogger("TessylImp");
}

TessylImp::~TessylImp()
{
    // Uninit logs, joins the helpers and releases KF, so it has to run while the logger and KF
    // still exist, ahead of every reset below.
    Uninit();
    // The uevent monitor's thread calls into KF: it goes first.
    if (mUEvent)
        mUEvent->Uninit();
    mUEvent.reset();
    if (mCapture)
        mCapture->Stop();
    mCapture.reset();
    if (mDump)
        mDump->Close();
    mDump.reset();
    mKF.reset();
    // The logger goes last, so it outlives the capture engine, the dump and KF while they are torn
    // down.
    mLogger.reset();
}

// Can be called again after Uninit or after a failure: BindCallback overwrites the earlier
// bindings and the capture engine is reused. It returns false when there is no KF or when KF's own
// init reports non-zero; in the second case the bindings and the capture engine stay in place.
bool TessylImp::Init(bool vcOnly)
{
    if (!mKF)
        return false;
    {
        // Undoes the stop flag left by joinHelpers; without this, startHelper would drop all work
        // after the first Uninit. The lock is the one under which startHelper reads the flag.
        std::lock_guard<std::mutex> lock(mHelperLock);
        mStopping = false;
    }
    // Bound before KF and the event monitor start, so an event raised during start-up already
    // finds its handler.
    BindCallback();
    // SetResolution and SetFramePerSecond only store their values; this is where Init hands them
    // to KF, before its init call.
    mKF->setResolution(mWidth, mHeight);
    mKF->setFramePerSecond(mFps);
    mKF->setVCMode(vcOnly);
    if (!mCapture)
        mCapture = std::make_unique<AudioCaptureEngine>(true);
    if (mKF->init() != 0) {
        mLogger->SetLogMessage("Failed to Initial KF");
        return false;
    }
    mLogger->SetLogMessage("Init USB Event");
    if (mUEvent) {
        // Started only once KF has initialised, since the monitor's thread calls into KF.
        mUEvent->Init();
        mUEvent->MonitorStart();
    }
    InitTouchEvent();
    // A new session starts unconnected, and Login refuses to send anything while this is false.
    mConnected = false;
    return true;
}

// The destructor calls this again even after an explicit Uninit. On such a second pass the helper
// list is empty unless Init ran in between, and the two flags decide whether touch and speaker
// input still need stopping.
void TessylImp::Uninit()
{
    mLogger->SetLogMessage("Uninit");
    // Helpers call back into this object; none may start or run past this point.
    joinHelpers();
    if (mTouchEnabled.load())
        CloseTouchEvent();
    if (mSpeakerRunning.load())
        stopVCSpeakerProcessInput();
    // Releases KF but keeps the object, so a later Init can work on the same instance. Touch and
    // speaker input are shut down first, while KF is still initialised.
    if (mKF)
        mKF->release();
}

// Every handler holds a bare this pointer, so this object must outlive any call KF or the event
// monitor can make. When adding a handler, match the placeholders to its parameters: std::bind
// silently ignores surplus arguments from the caller, so a forgotten one shows up only if the
// member function then gets too few.
void TessylImp::BindCallback()
{
    if (!mKF)
        return;
    KF& kf = *mKF;
    using namespace std::placeholders;
    kf.m_fnOnDeviceMuted = std::bind(&TessylImp::onDeviceMuted, this, _1);
    kf.m_fnOnDeviceUnmuted = std::bind(&TessylImp::onDeviceUnmuted, this, _1);
    kf.m_fnOnDeviceLocked = std::bind(&TessylImp::onDeviceLocked, this, _1);
    kf.m_fnOnDeviceUnlocked = std::bind(&TessylImp::onDeviceUnlocked, this, _1);
    kf.m_fnOnClientConnectionFailed = std::bind(&TessylImp::onClientConnectionFailed, this, _1, _2);
    kf.m_fnOnClientDisconnected = std::bind(&TessylImp::onClientDisconnected, this, _1);
    kf.m_fnOnClientConnected = std::bind(&TessylImp::onClientConnected, this, _1);
    kf.m_fnOnClientSetPinCodeConfig = std::bind(&TessylImp::onClientSetPinCodeConfig, this, _1, _2);
    kf.m_fnOnClientLoginFailed = std::bind(&TessylImp::onClientLoginFailed, this, _1, _2);
    kf.m_fnOnClientLoggedIn = std::bind(&TessylImp::onClientLoggedIn, this, _1);
    kf.m_fnOnClientLoggedOut = std::bind(&TessylImp::onClientLoggedOut, this, _1);
    kf.m_fnOnClientOpenStreamFailed = std::bind(&TessylImp::onClientOpenStreamFailed, this, _1, _2, _3);
    kf.m_fnOnClientStreamOpened = std::bind(&TessylImp::onClientStreamOpened, this, _1, _2);
    kf.m_fnOnClientStreamWillBeClosed = std::bind(&TessylImp::onClientStreamWillBeClosed, this, _1, _2);
    kf.m_fnOnClientStreamClosed = std::bind(&TessylImp::onClientStreamClosed, this, _1, _2);
    kf.m_fnOnClientStartStreamFailed = std::bind(&TessylImp::onClientStartStreamFailed, this, _1, _2, _3);
    kf.m_fnOnClientStreamStarted = std::bind(&TessylImp::onClientStreamStarted, this, _1, _2);
    kf.m_fnOnClientStreamStopped = std::bind(&TessylImp::onClientStreamStopped, this, _1, _2);
    kf.m_fnOnClientStreamPaused = std::bind(&TessylImp::onClientStreamPaused, this, _1, _2);
    kf.m_fnOnClientResumeStreamFailed = std::bind(&TessylImp::onClientResumeStreamFailed, this, _1, _2, _3);
    kf.m_fnOnClientStreamResumed = std::bind(&TessylImp::onClientStreamResumed, this, _1, _2);
    kf.m_fnOnClientError = std::bind(&TessylImp::onClientError, this, _1, _2, _3);
    kf.m_fnOnOne2ManyMaximumError = std::bind(&TessylImp::onOne2ManyMaximumError, this, _1);
    kf.m_fnOnClientKickOut = std::bind(&TessylImp::onClientKickOut, this, _1, _2);
    kf.m_fnOnSourceEngineNotify = std::bind(&TessylImp::onSourceEngineNotify, this, _1);
    kf.m_fnOnStreamLayoutChanged = std::bind(&TessylImp::onStreamLayoutChanged, this, _1, _2, _3, _4, _5);
    kf.m_fnOnTouchEvent = std::bind(&TessylImp::onTouchEvent, this, _1, _2);
    kf.m_fnOnClientUACStreamOpened = std::bind(&TessylImp::onClientUACStreamOpened, this, _1, _2);
    kf.m_fnOnClientUACStreamClosed = std::bind(&TessylImp::onClientUACStreamClosed, this, _1, _2);
    kf.m_fnOnClientUACStreamStarted = std::bind(&TessylImp::onClientUACStreamStarted, this, _1, _2);
    kf.m_fnOnClientUACStreamStopped = std::bind(&TessylImp::onClientUACStreamStopped, this, _1, _2);
    kf.m_fnOnClientSpeakerStreamOpened = std::bind(&TessylImp::onClientSpeakerStreamOpened, this, _1, _2);
    kf.m_fnOnClientSpeakerStreamClosed = std::bind(&TessylImp::onClientSpeakerStreamClosed, this, _1, _2);
    kf.m_fnOnClientSpeakerStreamStarted = std::bind(&TessylImp::onClientSpeakerStreamStarted, this, _1, _2);
    kf.m_fnOnClientSpeakerStreamStopped = std::bind(&TessylImp::onClientSpeakerStreamStopped, this, _1, _2);
    kf.m_fnOnClientOpenSpeakerStreamFailed = std::bind(&TessylImp::onClientOpenSpeakerStreamFailed, this, _1, _2, _3);
    kf.m_fnOnClientUACStreamWillBeClosed = std::bind(&TessylImp::onClientUACStreamWillBeClosed, this, _1, _2);
    kf.m_fnOnClientSpeakerStreamWillBeClosed =
        std::bind(&TessylImp::onClientSpeakerStreamWillBeClosed, this, _1, _2);
    kf.m_fnOnClientOpenUACStreamFailed = std::bind(&TessylImp::onClientOpenUACStreamFailed, this, _1, _2, _3);
    kf.m_fnOnVCAvailable = std::bind(&TessylImp::onVCAvailable, this, _1, _2, _3, _4);
    kf.m_fnOnStreamHandleVideoData = std::bind(&TessylImp::onStreamHandleVideoData, this, _1, _2, _3, _4);
    kf.m_fnOnStreamHandleAudioData = std::bind(&TessylImp::onStreamHandleAudioData, this, _1, _2, _3);
    if (mUEvent) {
        UEventComm& events = *mUEvent;
        events.PlayToWPS = std::bind(&TessylImp::onUEventPlayToWPS, this, _1);
        events.PlayToPC = std::bind(&TessylImp::onUEventPlayToPC, this, _1);
        events.VCMicrophoneMute = std::bind(&TessylImp::onUEventVCMicrophoneSetMute, this, _1);
        events.SpeakerMute = std::bind(&TessylImp::onUEventSpeakerSetMute, this, _1);
        events.SpeakerVolume = std::bind(&TessylImp::onUEventSpeakerSetVolume, this, _1);
    }
}

// Returns a copy made under the lock, so the caller's text stays whole if the id changes
// meanwhile. In calls written as ClientId().c_str() the temporary lives until the end of that
// statement, and the pointer must not be kept longer.
std::string TessylImp::ClientId() const
{
    std::lock_guard<std::mutex> lock(mIdentityLock);
    return mClientId;
}

std::string TessylImp::Address() const
{
    std::lock_guard<std::mutex> lock(mIdentityLock);
    return mAddress;
}

// The id must not be null, because assigning a null pointer to a std::string is undefined.
void TessylImp::setClientId(const char* id)
{
    std::lock_guard<std::mutex> lock(mIdentityLock);
    mClientId = id;
}

// True means the request was handed to KF, not that a connection exists. An empty address or a
// missing KF returns false without calling m_fnConnectionResult, while an address KF refuses is
// also reported through it.
bool TessylImp::Connect(std::string address)
{
    if (address.empty() || !mKF)
        return false;
    {
        std::lock_guard<std::mutex> lock(mIdentityLock);
        // Address() returns the text as typed, even if the registry refuses it below; the uid used
        // for connecting is not stored here.
        mAddress = address;
    }
    // The registry names a receiver entered by address after its host; connecting the
    // text as typed ("host:port") would find no receiver and never report.
    const std::string uid = mKF->addManualDevice(address.c_str());
    if (uid.empty()) {
        mLogger->SetLogMessage("Connect refused the address %s", address.c_str());
        // The result callback is optional. It runs on the caller's thread, before Connect returns.
        if (m_fnConnectionResult)
            m_fnConnectionResult(1);
        return false;
    }
    mKF->connect(uid.c_str());
    return true;
}

bool TessylImp::Disconnect()
{
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mIdentityLock);
        if (mClientId.empty())
            return false;
        // Taking the id and emptying the member in one locked step lets only one of two
        // simultaneous calls disconnect: the first gets, say, "A", and the second finds an empty
        // id and returns false. The lock is released before KF is called, so a callback that asks
        // for ClientId() cannot deadlock.
        id.swap(mClientId);
    }
    if (mKF)
        mKF->disconnect(id.c_str());
    return true;
}

// The second argument is ignored; the token sent comes from the configuration. True means the
// login was requested.
bool TessylImp::Login(std::string name, std::string)
{
    if (!mConnected.load() || name.empty() || !mKF)
        return false;
    mLogger->SetLogMessage("Login to %s", name.c_str());
    mKF->logIn(ClientId().c_str(), name.c_str(), mConfig.loginToken.c_str());
    return true;
}

bool TessylImp::Logout()
{
    mLogger->SetLogMessage("Logout");
    if (mKF)
        mKF->logOut(ClientId().c_str());
    return true;
}

// Without a login or a KF nothing is sent and the result is 0.
int TessylImp::Play()
{
    if (!mLoggedIn.load() || !mKF)
        return 0;
    mLogger->SetLogMessage("Play");
    return mKF->play(ClientId().c_str(), kPositionAuto);
}

// Differs from Play() even when fullScreen is false, since it follows the play request with an
// explicit layout request.
void TessylImp::Play(bool fullScreen)
{
    if (!mLoggedIn.load() || !mKF) {
        mLogger->SetLogMessage("Play Failed due to is not Login");
        return;
    }
    // One copy serves both requests, so play and layout address the same client even if Disconnect
    // empties the stored id in between.
    const std::string id = ClientId();
    mKF->play(id.c_str(), kPositionAuto);
    if (id.empty())
        return;
    if (fullScreen) {
        mLogger->SetLogMessage("Set Layout to Full Screen");
        mKF->fullScreen(id.c_str());
    } else {
        mLogger->SetLogMessage("Set Layout to Auto");
        mKF->autoLayout(id.c_str());
    }
}

int TessylImp::Stop()
{
    if (!mLoggedIn.load() || !mKF)
        return 0;
    mLogger->SetLogMessage("Stop");
    mKF->stop(ClientId().c_str());
    return 0;
}

void TessylImp::Pause()
{
    if (!mLoggedIn.load() || !mKF)
        return;
    mLogger->SetLogMessage("Pause");
    mKF->pause(ClientId().c_str());
}

void TessylImp::Resume()
{
    Resume(false);
}

// The position travels inside the resume request itself, unlike Play(bool), which sends the layout
// separately.
void TessylImp::Resume(bool fullScreen)
{
    if (!mLoggedIn.load() || !mKF)
        return;
    mLogger->SetLogMessage("Resume");
    mKF->resume(ClientId().c_str(), fullScreen ? kPositionFullScreen : kPositionAuto);
}

// Depends on a known client id rather than on the login flag, as do AutoLayout and ForwardMessage.
void TessylImp::FullScreen()
{
    const std::string id = ClientId();
    if (id.empty() || !mKF)
        return;
    mLogger->SetLogMessage("Set Layout to Full Screen");
    mKF->fullScreen(id.c_str());
}

void TessylImp::AutoLayout()
{
    const std::string id = ClientId();
    if (id.empty() || !mKF)
        return;
    mLogger->SetLogMessage("Set Layout to Auto");
    mKF->autoLayout(id.c_str());
}

void TessylImp::ForwardMessage(std::string json)
{
    const std::string id = ClientId();
    if (id.empty() || !mKF)
        return;
    mLogger->SetLogMessage("Forward Message %s", json.c_str());
    mKF->forwardMessage(id.c_str(), json.c_str());
}

// Stored only; a change made while running does not reach KF from here but with the next Init.
void TessylImp::SetResolution(int width, int height)
{
    mWidth = width;
    mHeight = height;
}

void TessylImp::SetFramePerSecond(int fps)
{
    mFps = fps;
}

void TessylImp::SetLogPath(std::string path)
{
    mLogPath = std::move(path);
}

void TessylImp::SetDataPassState(bool on)
{
    mDataPass = on;
}

bool TessylImp::GetDataPassState() const
{
    return mDataPass.load();
}

void TessylImp::EnableDebugMode(bool on)
{
    mLogger->SetLogMessage("Enable Debug Mode %d", on ? 1 : 0);
    if (!mKF || !mDebugSetting.Init())
        return;
    std::string path;
    if (mDebugSetting.IsDumpRecordVCAudio(path))
        DebugReady(path);
    // KF receives the address of a member, so mDebugSetting must stay alive while KF may use it.
    // The destructor resets mKF in its body, before members are destroyed.
    mKF->EnableDebugMode(&mDebugSetting);
}

// The dump object is created on first use and kept for later calls. mSpeakerDump is raised only
// after Open has been called, so code that tests the flag does not reach a dump that is still
// being set up.
void TessylImp::DebugReady(std::string path)
{
    mLogger->SetLogMessage("Debug Ready");
    if (!mDump)
        mDump = std::make_unique<MediaDump>();
    if (!mDump->Init())
        return;
    mLogger->SetLogMessage("Debug Mode On for VC Speaker");
    mLogger->SetLogMessage("Output Path: %s", path.c_str());
    mDump->Open(path.c_str());
    mSpeakerDump = true;
}

// Opens the speaker first, waits, then opens the VC input, so the caller is blocked for at least
// one second. Avoid calling it from a thread that must stay responsive.
void TessylImp::EnableVCFeature()
{
    if (!mKF)
        return;
    const std::string id = ClientId();
    mLogger->SetLogMessage("Enable Speaker function %s", id.c_str());
    mLogger->SetLogMessage("Open Speaker Stream");
    mKF->openOutputSpeakerStream(id.c_str(), "Speaker");
    std::this_thread::sleep_for(kSpeakerBeforeVC);
    mLogger->SetLogMessage("Enable VC function %s", id.c_str());
    mLogger->SetLogMessage("Open VC Stream");
    // The id is read afresh because it may have changed during the wait. If a Disconnect came in
    // that second, the copy taken above would still name the old client.
    mKF->openInputUACStream(ClientId().c_str(), "VC");
}

void TessylImp::DisableVCFeature()
{
    if (!mKF)
        return;
    // Raised before the stop requests, so a stop callback that arrives during those calls already
    // sees it. This method itself only asks for the streams to stop.
    mCloseOnStop = true;
    const std::string id = ClientId();
    mLogger->SetLogMessage("Disable VC Function");
    mKF->stopUACStream(id.c_str());
    mLogger->SetLogMessage("Disable Speaker Function");
    mKF->stopSpeakerStream(id.c_str());
}

// Opens the input alone, without the speaker stream and the wait that EnableVCFeature adds.
// Starting it is a separate request, made by StartVCStream.
void TessylImp::OpenVCStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Open VC Stream");
    mKF->openInputUACStream(ClientId().c_str(), "VC");
}

void TessylImp::OpenSpeakerStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Open Speaker Stream");
    mKF->openOutputSpeakerStream(ClientId().c_str(), "Speaker");
}

void TessylImp::StartVCStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Start VC Stream");
    mKF->startUACStream(ClientId().c_str());
}

void TessylImp::StartSpeakerStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Start Speaker Stream");
    mKF->startSpeakerStream(ClientId().c_str());
}

// Requests the close directly, without the stop request that DisableVCFeature makes.
void TessylImp::CloseVCStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Close the VC Stream");
    mKF->closeUACStream(ClientId().c_str());
}

void TessylImp::CloseSpeakerStream()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Close the Speaker Stream");
    mKF->closeSpeakerStream(ClientId().c_str());
}

bool TessylImp::InitVCToolkits()
{
    if (!mKF)
        return false;
    mLogger->SetLogMessage("Init VCToolkits");
    mKF->UVCInit(true);
    return true;
}

void TessylImp::RestartMediaProvider()
{
    if (!mKF)
        return;
    mLogger->SetLogMessage("Restart Source Engine");
    mKF->RestartSourceEngine();
}

// Sends a stored black picture to the VC screen. The file is read again on each call, and a file
// that cannot be opened gives false.
bool TessylImp::CleanVCScreen()
{
    if (!mKF)
        return false;
    mLogger->SetLogMessage("Clean VC Screen");
    std::ifstream file(RootPath(kBlackPicturePath), std::ios::binary);
    if (!file) {
        mLogger->SetLogMessage("Could not find the Black JPEG file");
        return false;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. Stream buffer iterators copy each byte, whereas formatted extraction would skip
    // whitespace values and damage the image.
    const std::vector<char> picture((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The buffer belongs to this function and is freed on return, so the pointer is valid only
    // until then.
    if (!file.bad() && !picture.empty())
        mKF->ClearVCScreen(picture.data(), static_cast<int32_t>(picture.size()));
    return true;
}

// Checking the flag and adding the thread under one lock means a helper is either in the list
// joinHelpers takes or never started. Work offered after stopping is dropped without notice.
// Finished helpers stay in the list until joinHelpers collects them.
void TessylImp::startHelper(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(mHelperLock);
    if (mStopping)
        return;
    mHelpers.emplace_back(std::move(work));
}

// Sets the flag and takes the whole list in one locked step, then joins with the lock released. A
// running helper may itself call startHelper, which needs that lock; joining while holding it
// would leave both threads waiting for each other.
void TessylImp::joinHelpers()
{
    std::vector<std::thread> helpers;
    {
        std::lock_guard<std::mutex> lock(mHelperLock);
        mStopping = true;
        helpers.swap(mHelpers);
    }
    for (std::thread& helper : helpers) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable
        // terminates the program. With three helpers where the second one called Uninit, the first
        // and third are joined and the second is detached.
        if (helper.get_id() == std::this_thread::get_id())
            helper.detach();  // Uninit from a helper itself: it ends on return
        else if (helper.joinable())
            helper.join();
    }
}

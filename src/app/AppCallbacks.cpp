// The application layer of the presentation client: facade and bus handlers, one-shot workers and client-state reports.
#include "AppCallbacks.h"

#include "AppTiming.h"
#include "LoggerTool.h"
#include "RootPath.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>

// Turns facade results, bus events and key presses into updates of process-wide atomic flags,
// SendDBusEvent reports and calls back into the facade held in TSImp. Delayed facade calls, the
// gadget build and the error count-down run on detached workers started through StartWorker. Play
// and Stop are answered later by PlayResult and StopResult, which record the outcome and free the
// key-action guard that InputKeyState or Unlocked took. Each flag is atomic by itself, but no
// group of them is read as one snapshot. iResult starts at 2, which no result handler here writes:
// they store 0 for success and 1 for failure.
std::atomic<int> iResult{2};
std::atomic<bool> IsStreamOpened{false};
std::atomic<bool> IsModeratorMode{true};
std::atomic<bool> IsTessylIniaial{false};
std::atomic<bool> bIsVCOnly{false};
std::atomic<bool> IsBYODAutoPresent{false};
std::atomic<bool> IsBYODPassiveAutoPresent{false};
std::atomic<bool> IsBYOMAutoPresent{false};

std::atomic<bool> IsConnected{false};
std::atomic<bool> IsLogin{false};
std::atomic<bool> IsLock{false};
std::atomic<bool> IsFullScreen{false};
// 1 after a successful PlayResult, 0 after a failed one or a successful StopResult. A failed
// StopResult leaves it as it was.
std::atomic<int> PlayState{0};
// Latched by the first successful PlayResult and not cleared by a stop, so play failures after
// that are logged but send no state event.
std::atomic<bool> PlaySuccessed{false};
std::atomic<int> SourceEngineStatus{0};
// Latched by the first non-zero source status, or once iNoDataDurationSec has run out. From then
// on SourceEngineEvent reacts to changes only.
std::atomic<bool> HasReceivedData{false};
// Counts SourceEngineEvent calls with status 0, not elapsed time, so its real length depends on
// how often the source reports.
std::atomic<int> iNoDataDurationSec{3};
std::atomic<bool> IsNetworkAlive{true};
std::atomic<bool> IsWPSSupportVC{false};
std::atomic<bool> IsBYOMOccupied{false};
std::atomic<bool> IsFirstTimeGotVCEvent{true};
std::atomic<bool> IsInterruptVCAutoPlay{false};
std::atomic<bool> IsVCFunctionDisable{false};
std::atomic<bool> IsVCDeviceInitialed{false};
std::atomic<bool> IsVCStreamOpened{false};
std::atomic<bool> IsVCStreamStopped{false};
// Set when a conference is lost. It stops key 2 from enabling the feature and keeps
// VCAutoPlayCheck waiting.
std::atomic<bool> IsVCFunctionInterrupt{false};
std::atomic<bool> IsModeratorKickOut{false};

// Camera, sound and speaker of the offer the gadget was started for, then 1 in the last slot.
// CompareVCOffer checks later offers against the first three.
std::array<std::atomic<unsigned char>, 4> gVCState{};

// May be null. Users load it once into a local and test that copy, so the test and the call see
// the same pointer. Loading does not keep the facade alive: it must outlast workers still using
// it, some of which hold the pointer across a sleep.
std::atomic<AppFacade*> TSImp{nullptr};

namespace {

LoggerTool& ApplicationLogger()
{
    // A function-local static is built once, on first use and thread-safely, so the logger also
    // works while other globals are still being initialised.
    static LoggerTool* logger = [] {
        auto* tool = new LoggerTool;  // lives as long as the process: detached workers log late
        tool->SetLogger("Implement");
        return tool;
    }();
    return *logger;
}

constexpr int kNoSignal = 0;
constexpr int kSignalPresent = 2;

// Gadget modes of the camera-gadget library.
constexpr int kGadgetCameraAndSound = 0;
constexpr int kGadgetCameraOnly = 1;
constexpr int kGadgetSoundOnly = 2;

// Null until SetUsbGadgetInit is called. StartVCDeviceWorker treats null like a failed gadget,
// with result -1.
std::atomic<UsbGadgetInit> gUsbGadgetInit{nullptr};

// The key-action guard (IsRestar): held only around its own read or write.
std::mutex ThreadMutex;
bool IsRestar = false;  // guarded by ThreadMutex

std::mutex gWorkersLock;
int gLiveWorkers = 0;  // guarded by gWorkersLock

#define APP_LOG(...) ApplicationLogger().SetLogMessage(__VA_ARGS__)

// Starts a detached one-shot worker named name (the thread name is cut to the 15
// characters the kernel keeps).
template <typename Body>
void StartWorker(const char* name, Body body)
{
    {
        // Counted before the thread exists, so LiveAppWorkers cannot read 0 between the start of a
        // worker and its first instruction.
        std::lock_guard<std::mutex> lock(gWorkersLock);
        ++gLiveWorkers;
    }
    // Only the pointer to the name is captured, so name must outlive the worker. The callers in
    // this file pass string literals.
    std::thread([name, body = std::move(body)]() mutable {
        char threadName[16] = {};
        std::snprintf(threadName, sizeof threadName, "%s", name);
        pthread_setname_np(pthread_self(), threadName);
        body();
        // An early return inside body leaves only body, so the count still drops.
        std::lock_guard<std::mutex> lock(gWorkersLock);
        --gLiveWorkers;
    }).detach();
}

const AppTiming& T()
{
    return GetAppTiming();
}

// A one-shot worker named name that logs its name, waits the worker delay and then hands
// the facade, when there is one, to act.
template <typename Act>
void StartFacadeWorker(const char* name, Act act)
{
    StartWorker(name, [name, act = std::move(act)] {
        APP_LOG("%s", name);
        AppSleep(T().workerDelay);
        // Read after the delay, so a facade set or cleared in the meantime is respected.
        if (AppFacade* facade = TSImp.load())
            act(*facade);
    });
}

bool FileExists(const char* devicePath)
{
    // Existence is tested by opening for reading, so a file that exists but cannot be read counts
    // as absent.
    std::FILE* file = std::fopen(RootPath(devicePath).c_str(), "r");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

void ForwardModeratorControl(AppFacade* facade)
{
    facade->ForwardMessage(kModeratorControlMessage);
}

void ThreadPlay()
{
    StartFacadeWorker("ThreadPlay", [](AppFacade& facade) { facade.Play(); });
}

void ThreadStop()
{
    StartFacadeWorker("ThreadStop", [](AppFacade& facade) { facade.Stop(); });
}

void ThreadVCAutoPlay()
{
    StartFacadeWorker("ThreadVCAutoPlay", [](AppFacade& facade) { facade.EnableVCFeature(); });
}

void ThreadKickout()
{
    StartWorker("ThreadKickout", [] {
        APP_LOG("ThreadKickout");
        AppSleep(T().workerDelay);
        // Must be set before Stop: the StopResult that follows consumes it and leaves out its
        // kStateStop report, so the kick-out is announced by the kStateTessylFail below instead.
        IsModeratorKickOut = true;
        if (AppFacade* facade = TSImp.load()) {
            facade->Stop();
            facade->Disconnect();
        }
        SendDBusEvent("ThreadKickout", __LINE__, kStateTessylFail);
    });
}

void ThreadFunUnlock()
{
    StartWorker("ThreadFunUnlock", [] {
        APP_LOG("ThreadFunUnlock");
        AppSleep(T().workerDelay);
        if (AppFacade* facade = TSImp.load())
            facade->Play();
        AppSleep(T().unlockSettle);
        // Frees the guard that Unlocked took, even when there was no facade or no PlayResult came.
        // After a PlayResult the guard is already free and this changes nothing.
        SetMutex(false);
    });
}

void ThreadFunWaiting()
{
    // Applies to auto-presenting clients only: once the running key action is over, a presentation
    // still going on in moderator mode is stopped and the moderator control message is sent.
    StartWorker("ThreadFunWaiting", [] {
        if (!IsBYODAutoPresent)
            return;
        // The wait is bounded: after kGuardPollRounds polls the worker goes on even if the guard
        // is still held.
        for (int round = 0; round < AppTiming::kGuardPollRounds && GetMutex(); ++round)
            AppSleep(T().guardPoll);
        if (IsModeratorMode && PlayState != 0) {
            APP_LOG("ThreadStop");
            AppSleep(T().workerDelay);
            if (AppFacade* facade = TSImp.load())
                facade->Stop();
            // Called directly because this is already a worker; the call sleeps for another worker
            // delay before it sends.
            ThreadFunForwardMsg();
        }
    });
}

// One conference-device case: what the receiver offers, and the gadget that serves it.
struct VCDeviceCase {
    bool camera, sound, speaker;
    int number;        // 0: no gadget serves this offer
    int gadgetMode;
    const char* worker;
    const char* line;  // the worker's first log line
};

// Covers the six offers that include a camera or a sound input; VCAvailable handles the other two
// before it looks here. Rows with number 0 have null worker and line pointers, so they must never
// reach StartVCDeviceWorker.
constexpr VCDeviceCase kVCDeviceCases[] = {
    {true, true, true, 1, kGadgetCameraAndSound, "ThreadInitVCDevice", "Initial Video Conference1 Device"},
    {true, true, false, 2, kGadgetCameraAndSound, "ThreadInitVCDevice", "Initial Video Conference1 Device"},
    {false, true, true, 3, kGadgetSoundOnly, "ThreadInitACDevice", "Initial Audio Conference Device"},
    {true, false, false, 4, kGadgetCameraOnly, "ThreadInitOnlyVideoDevice", "Initial Video Conference2 Device"},
    {false, true, false, 0, 0, nullptr, nullptr},
    {true, false, true, 0, 0, nullptr, nullptr},
};

// Brings up the USB conference gadget once start-up has finished. The touch device goes
// away while the gadget is rebuilt and is opened again afterwards, whether or not the
// gadget came up; a failed gadget reports NoVCDevice and stays unset.
void StartVCDeviceWorker(const VCDeviceCase& entry)
{
    // The entry is copied into the worker, and its strings are literals, so nothing here depends
    // on the caller's lifetime.
    StartWorker(entry.worker, [entry] {
        APP_LOG("%s", entry.line);
        SendDBusEvent(entry.worker, __LINE__, kStateInitialVirtualVCDevice);
        // Polls without a limit: if start-up never sets the flag, this worker stays alive and the
        // gadget is not built.
        while (!IsTessylIniaial)
            AppSleep(T().initialisedPoll);
        if (AppFacade* facade = TSImp.load())
            facade->UninitTouchEvent();
        const UsbGadgetInit init = gUsbGadgetInit.load();
        const int result = init != nullptr ? init(entry.gadgetMode, 0) : -1;
        if (result != 0)
            APP_LOG("kf_usbg_init(%d) failed: %d", entry.gadgetMode, result);
        AppSleep(T().gadgetSettle);
        // Set only after the settling time, because VCAvailable and key 2 take this flag to mean
        // the gadget can be used at once.
        if (result == 0)
            IsVCDeviceInitialed = true;
        // Loaded again because the gadget build and the settling time have passed since the first
        // load.
        if (AppFacade* facade = TSImp.load())
            facade->ReInitTouchEvent();
        if (result != 0) {
            SendDBusEvent(entry.worker, __LINE__, kStateNoVCDevice);
            return;
        }
        SendDBusEvent(entry.worker, __LINE__, kStateHaveVCDevice);
        // Comes after IsVCDeviceInitialed is set, since the check waits for that flag.
        VCAutoPlayCheck();
    });
}

// A conference stream runs while the offer changes: the same offer is a retry, a changed
// one switches the feature off for the rest of the run.
void CompareVCOffer(bool camera, bool sound, bool speaker)
{
    APP_LOG("Compare the previous and current state");
    // With camera, sound and speaker recorded as 1, 1, 1, a repeated 1, 1, 1 only logs a retry,
    // while 1, 1, 0 goes on to disable the feature.
    if (gVCState[0] == camera && gVCState[1] == sound && gVCState[2] == speaker) {
        APP_LOG("The VC is running. Please retry");
        return;
    }
    APP_LOG("The Device State is Change. Disable the VC Feature");
    IsVCFunctionDisable = true;
    if (AppFacade* facade = TSImp.load())
        facade->DisableVCFeature();
    SendDBusEvent("VCAvailable", __LINE__, kStateNoVCDevice);
}

// Handles only the step from 2 to 0. The stop runs on a worker, but the pause before the report
// blocks the calling thread, and SourceEngineStatus stays 2 until the report is out.
void SignalLost()
{
    if (SourceEngineStatus != kSignalPresent)
        return;
    ThreadStop();
    APP_LOG("Change LED event with iDB_Unsupport");
    AppSleep(T().signalLossReport);
    SendDBusEvent("SourceEngineEvent", __LINE__, kStateDPUnsupport);
    SourceEngineStatus = kNoSignal;
}

// Handles only the step from 0 to 2; any other status, such as 1, is ignored. An unlocked
// auto-presenting client starts playing again, others just report that they are stopped.
void SignalBack(int status)
{
    if (status != kSignalPresent || SourceEngineStatus != kNoSignal)
        return;
    if (IsBYODAutoPresent && !IsLock) {
        ThreadPlay();
    } else {
        APP_LOG("Change LED event with iStop");
        SendDBusEvent("SourceEngineEvent", __LINE__, kStateStop);
    }
    SourceEngineStatus = kSignalPresent;
}

// The count-down of a session time-out: waits for what was open to close, and marks what
// is still open after the last round as lost.
void CountDownAfterError(bool screenWasOpen, bool conferenceWasOpen)
{
    for (int count = AppTiming::kErrorCountRounds; count > 0; --count) {
        APP_LOG("Start to Count %d", count);
        AppSleep(T().errorCountStep);
        // Only what was open at the start is waited for. If both were open and just the screen
        // closes, no test below matches and the count runs to its end, after which the conference
        // is marked lost.
        const bool screenOpen = IsStreamOpened;
        const bool conferenceOpen = IsVCStreamOpened;
        if (screenWasOpen && conferenceWasOpen && !screenOpen && !conferenceOpen) {
            APP_LOG("All is closed");
            return;
        }
        if (!screenWasOpen && conferenceWasOpen && !conferenceOpen) {
            APP_LOG("BYOM is closed");
            return;
        }
        if (screenWasOpen && !conferenceWasOpen && !screenOpen) {
            APP_LOG("BYOD is closed");
            return;
        }
    }
    if (IsStreamOpened) {
        APP_LOG("Change the LED light to None for BYOD closed Accidentally");
        // With the network down the report is left out, but the stream is still marked closed.
        if (IsNetworkAlive)
            SendDBusEvent("ErrorOccurred", __LINE__, kStateTessylFail);
        IsStreamOpened = false;
    }
    // A built gadget counts as well as an open stream, so this branch can also run when the
    // time-out began with only the screen open.
    if (IsVCStreamOpened || IsVCDeviceInitialed) {
        APP_LOG("Change the LED light to None for BYOM closed Accidentally");
        IsVCStreamOpened = false;
        IsVCFunctionInterrupt = true;
        SendDBusEvent("ErrorOccurred", __LINE__, kStateNoVCDevice);
    }
}

}  // namespace

// The same logger that APP_LOG uses, not a second one; this initialiser creates it if nothing has
// logged before.
LoggerTool* m_objLogger = &ApplicationLogger();

void SetUsbGadgetInit(UsbGadgetInit init)
{
    gUsbGadgetInit = init;
}

bool GetMutex()
{
    std::lock_guard<std::mutex> lock(ThreadMutex);
    return IsRestar;
}

void SetMutex(bool running)
{
    std::lock_guard<std::mutex> lock(ThreadMutex);
    IsRestar = running;
}

void ReleaseMutex()
{
    std::lock_guard<std::mutex> lock(ThreadMutex);
    if (IsRestar)
        IsRestar = false;
}

// Sets the guard unless it is set already; true when this caller set it.
static bool TakeMutex()
{
    // Test and set share one lock, so of two simultaneous key presses only one wins. GetMutex
    // followed by SetMutex(true) would let both through.
    std::lock_guard<std::mutex> lock(ThreadMutex);
    if (IsRestar)
        return false;
    IsRestar = true;
    return true;
}

// Resets the session flags only. PlayState, the guard and the conference flags keep their values.
void InitParams()
{
    IsModeratorMode = true;
    IsLock = false;
    IsStreamOpened = false;
    IsFullScreen = false;
    IsConnected = false;
    IsLogin = false;
}

void Wait(int ms)
{
    // Zero and negative times return at once.
    if (ms > 0)
        AppSleep(AppTiming::ms(ms));
}

const char* GetProductName()
{
    return "Vup";
}

bool IsParring()
{
    return FileExists("/tmp/pairring");
}

bool IsDebugMode()
{
    return FileExists("/tmp/debug.conf");
}

int LiveAppWorkers()
{
    std::lock_guard<std::mutex> lock(gWorkersLock);
    return gLiveWorkers;
}

// The result is stored last, so whoever polls iResult finds the connection flag or the failure
// report already in place.
void ConnectionResult(int code)
{
    APP_LOG("ConnectionResult %d", code);
    if (code == 0) {
        IsConnected = true;
        iResult = 0;
        return;
    }
    SendDBusEvent("ConnectionResult", __LINE__, kStateTessylFail);
    iResult = 1;
}

void DisconnectionResult(int code)
{
    APP_LOG("DisconnectionResult %d", code);
    // Without an open stream even a successful disconnect is only logged: IsConnected and iResult
    // stay unchanged.
    if (code != 0 || !IsStreamOpened)
        return;
    IsConnected = false;
    // While the network is down nothing is announced and the stream stays marked open.
    if (IsNetworkAlive) {
        SendDBusEvent("DisconnectionResult", __LINE__, kStateTessylFail);
        IsStreamOpened = false;
    }
    iResult = 0;
}

void LoginResult(int code)
{
    APP_LOG("LoginResult %d", code);
    if (code == 0) {
        IsLogin = true;
        iResult = 0;
        return;
    }
    SendDBusEvent("LoginResult", __LINE__, kStateTessylFail);
    iResult = 1;
}

void LogoutResult(int code)
{
    APP_LOG("LogoutResult %d", code);
    if (code != 0)
        return;
    IsLogin = false;
    if (IsNetworkAlive)
        SendDBusEvent("LogoutResult", __LINE__, kStateTessylFail);
    iResult = 0;
}

void PlayResult(int code)
{
    APP_LOG("PlayResult %d\tModerator %d", code, IsModeratorMode.load() ? 1 : 0);
    // The result and the key-action guard are released once the outcome is recorded and
    // announced, so that whoever polls the result or waits on the guard sees the new
    // presenting state, and a state it sends itself follows this one.
    if (code == 0) {
        PlayState = 1;
        SourceEngineStatus = kSignalPresent;
        SendDBusEvent("PlayResult", __LINE__, kStateStart);
        PlaySuccessed = true;
        iResult = 0;
        SetMutex(false);
        return;
    }
    PlayState = 0;
    if (!PlaySuccessed) {
        if (IsBYODAutoPresent) {
            APP_LOG("ModeratorMode %d\tPlaySuccessed %d", IsModeratorMode.load() ? 1 : 0, PlaySuccessed.load() ? 1 : 0);
            SendDBusEvent("PlayResult", __LINE__, kStateTessylFail);
        } else {
            SendDBusEvent("PlayResult", __LINE__, kStateStop);
        }
    }
    iResult = 1;
    SetMutex(false);
}

void StopResult(int code)
{
    APP_LOG("StopResult %d", code);
    // A failed stop keeps PlayState, since the presentation may still be running, but frees the
    // guard so that the next key press is not refused.
    if (code != 0) {
        iResult = 1;
        SetMutex(false);
        return;
    }
    PlayState = 0;
    // The exchange reads and clears the flag in one step, so a kick-out silences one stop report
    // and the next one is sent again.
    if (!IsModeratorKickOut.exchange(false))
        SendDBusEvent("StopResult", __LINE__, kStateStop);
    iResult = 0;
    SetMutex(false);
}

void StreamOpened()
{
    APP_LOG("StreamOpened");
    IsStreamOpened = true;
}

void ProjectionClosed()
{
    APP_LOG("ProjectionClosed");
    // 0 is the success code, so this takes the path of a normal disconnect.
    if (IsStreamOpened)
        DisconnectionResult(0);
    if (IsVCStreamOpened) {
        APP_LOG("Change the LED light to None");
        IsVCFunctionInterrupt = true;
        SendDBusEvent("ProjectionClosed", __LINE__, kStateNoVCDevice);
    }
}

void OnKickOut()
{
    APP_LOG("OnKickOut");
    ThreadKickout();
}

void Locked()
{
    APP_LOG("Locked");
    IsLock = true;
    IsModeratorMode = true;
}

void Unlocked()
{
    APP_LOG("Unlocked");
    // Needs the moderator flag as it was before the unlock, which is why that flag is cleared only
    // at the end.
    if (IsModeratorMode && IsBYODAutoPresent && IsConnected && IsStreamOpened) {
        if (!TakeMutex()) {
            APP_LOG("Unlock action is running. Skip this");
        } else {
            APP_LOG("Switching to Play");
            ThreadFunUnlock();
        }
        // Started whether or not the guard was won, so it may wait for an action that someone else
        // began.
        ThreadFunWaiting();
    }
    IsModeratorMode = false;
    IsLock = false;
}

void SourceEngineEvent(int status)
{
    APP_LOG("SourceEngineEvent %d %d", status, SourceEngineStatus.load());
    if (!HasReceivedData) {
        if (status == kNoSignal) {
            // Starting from 3, the third zero status reports the missing source and latches
            // HasReceivedData, so this report is sent once. Non-zero statuses end the count early.
            if (--iNoDataDurationSec == 0) {
                SendDBusEvent("SourceEngineEvent", __LINE__, kStateDPUnsupport);
                APP_LOG("The Screen Capturer may occur some error");
                HasReceivedData = true;
            }
            // SourceEngineStatus can be 2 before any source data has come, because a successful
            // PlayResult sets it. Only then is there a signal to lose.
            if (SourceEngineStatus == kNoSignal)
                return;
            APP_LOG("Start to Handle");
            SignalLost();
            return;
        }
        HasReceivedData = true;
        if (status == SourceEngineStatus)
            return;
        APP_LOG("Start to Handle");
        SignalBack(status);
        return;
    }
    if (status == SourceEngineStatus)
        return;
    APP_LOG("Start to Handle");
    if (status == kNoSignal)
        SignalLost();
    else
        SignalBack(status);
}

void One2ManyMaximumError()
{
    APP_LOG("One2ManyMaximumError");
}

void StreamLayoutChanged(bool fullScreen)
{
    APP_LOG("StreamLayoutChanged: %s", fullScreen ? "Full Screen" : "Not Full Screen");
    IsFullScreen = fullScreen;
}

// A release frees the key-action guard without waiting for a play or stop result; false is only
// logged.
void SpecialRequest(bool release)
{
    APP_LOG("SpecialRequest %d", release ? 1 : 0);
    if (release)
        SetMutex(false);
}

void VCAvailable(bool camera, bool sound, bool speaker, bool occupied)
{
    APP_LOG("VCAvailable %d %d %d %d", camera, sound, speaker, occupied);
    // Both early returns come before anything is stored, so a disabled or auto-presenting client
    // keeps its earlier occupied and support flags.
    if (IsVCFunctionDisable) {
        APP_LOG("VC Function is Disable");
        return;
    }
    if (IsBYODAutoPresent) {
        APP_LOG("The AUTO Presentation of BYOD is Unsupport VC Feature");
        return;
    }
    IsBYOMOccupied = occupied;
    if (!camera && !sound) {
        IsWPSSupportVC = speaker;
        // The exchange runs first, so any first offer uses up the flag. Only a first offer with no
        // device at all blocks auto-play; an empty offer after a usable one does not.
        if (IsFirstTimeGotVCEvent.exchange(false) && !speaker)
            IsInterruptVCAutoPlay = true;
        if (IsVCStreamOpened) {
            CompareVCOffer(camera, sound, speaker);
        } else if (speaker) {
            if (IsVCDeviceInitialed) {
                SendDBusEvent("VCAvailable", __LINE__, kStateVirtualVCReady);
                APP_LOG("The Virtual Device of VC is built");
            } else {
                APP_LOG("Unknown Case");
            }
        } else {
            APP_LOG("The VC Device is invalid or unavailable");
            SendDBusEvent("VCAvailable", __LINE__, kStateNoVCDevice);
        }
        return;
    }
    IsWPSSupportVC = true;
    IsFirstTimeGotVCEvent = false;
    if (IsVCStreamOpened) {
        CompareVCOffer(camera, sound, speaker);
        return;
    }
    // A gadget is built once: a later offer just reports it ready, even if its devices differ from
    // the recorded ones.
    if (IsVCDeviceInitialed) {
        SendDBusEvent("VCAvailable", __LINE__, kStateVirtualVCReady);
        APP_LOG("The Virtual Device of VC is built");
        return;
    }
    for (const VCDeviceCase& entry : kVCDeviceCases) {
        if (entry.camera != camera || entry.sound != sound || entry.speaker != speaker)
            continue;
        // An offer of sound alone, for example, finds its row here and ends in the log line below,
        // with no worker and nothing recorded.
        if (entry.number == 0)
            break;
        // Recorded before the worker starts, so the offer is already there to compare when a
        // stream opens.
        gVCState[0] = camera;
        gVCState[1] = sound;
        gVCState[2] = speaker;
        gVCState[3] = 1;
        APP_LOG("Start up the Virtual device of VC by Case %d", entry.number);
        StartVCDeviceWorker(entry);
        return;
    }
    APP_LOG("Unknown Case");
}

// Camera and speaker starts share this path. Clearing the stopped flag matters for key 2, which
// restarts streams only while it is set.
static void ConferenceStarted(const char* from)
{
    APP_LOG("%s", from);
    IsVCStreamOpened = true;
    IsVCStreamStopped = false;
    SendDBusEvent(from, __LINE__, kStateVCConnectSuccess);
}

// The stream stays marked open after a stop; key 2 relies on that to restart it instead of
// enabling the feature afresh.
static void ConferenceStopped(const char* from)
{
    APP_LOG("%s", from);
    if (!IsVCStreamOpened)
        return;
    IsVCStreamStopped = true;
    SendDBusEvent(from, __LINE__, kStateVirtualVCReady);
}

// Whichever of the two streams closes first clears the flag and reports; the second close finds it
// cleared and only logs.
static void ConferenceClosed(const char* from)
{
    APP_LOG("%s", from);
    if (!IsVCStreamOpened)
        return;
    IsVCStreamOpened = false;
    APP_LOG("Change the LED light to None");
    SendDBusEvent(from, __LINE__, kStateNoVCDevice);
}

void UVCStarted() { ConferenceStarted("UVCStarted"); }
void SpeakerStarted() { ConferenceStarted("SpeakerStarted"); }
void UVCStopped() { ConferenceStopped("UVCStopped"); }
void SpeakerStopped() { ConferenceStopped("SpeakerStopped"); }
void UACStreamClosed() { ConferenceClosed("UACStreamClosed"); }
void SpeakerStreamClosed() { ConferenceClosed("SpeakerStreamClosed"); }
void OpenUACStreamFailed() { APP_LOG("OpenUACStreamFailed"); }
void OpenSpeakerStreamFailed() { APP_LOG("OpenSpeakerStreamFailed"); }

// Runs on a worker: the facade reports the time-out on the thread whose closes the
// count-down waits for.
void ErrorOccurred()
{
    APP_LOG("ErrorOccurred");
    // Read here rather than in the worker: a close arriving before the worker runs would otherwise
    // look like a stream that was never open.
    const bool screenWasOpen = IsStreamOpened;
    const bool conferenceWasOpen = IsVCStreamOpened;
    if (!screenWasOpen && !conferenceWasOpen) {
        APP_LOG("BYOM and BYOD are all closed");
        return;
    }
    StartWorker("ThreadErrorOccurred", [screenWasOpen, conferenceWasOpen] {
        CountDownAfterError(screenWasOpen, conferenceWasOpen);
    });
}

void InputKeyState(int key)
{
    APP_LOG("InputKeyState: %d Current: %d", key, PlayState.load());
    AppFacade* facade = TSImp.load();
    if (facade == nullptr) {
        APP_LOG("The Tessyl Object is not initial");
        return;
    }
    switch (key) {
    // Key 0 switches between play and stop. In moderator mode it only forwards a request and
    // leaves the guard alone.
    case 0:
        if (!IsConnected || !IsLogin || IsBYODAutoPresent)
            return;
        if (bIsVCOnly) {
            APP_LOG("Only VC mode. Skip this Action");
        } else if (IsModeratorMode) {
            ForwardModeratorControl(facade);
        } else if (!TakeMutex()) {
            // Taking the guard is part of this condition, so the branches below run with it held.
            // PlayResult or StopResult frees it; a press before that is skipped.
            APP_LOG("Input Key action is running. Skip this");
        } else if (PlayState != 0) {
            facade->Stop();
        } else {
            facade->Play();
        }
        return;
    // Key 1 switches the layout while presenting, and otherwise starts presenting in the
    // non-full-screen layout. Unlike key 0 it also works for auto-presenting clients.
    case 1:
        if (!IsConnected || !IsLogin)
            return;
        if (bIsVCOnly) {
            APP_LOG("Only VC mode. Skip this Action");
        } else if (IsModeratorMode) {
            ForwardModeratorControl(facade);
        } else if (!TakeMutex()) {
            APP_LOG("Input Key action is running. Skip this");
        } else if (PlayState == 1) {
            if (IsFullScreen) {
                facade->AutoLayout();
                IsFullScreen = false;
                APP_LOG("Switch to Auto Layout");
            } else {
                facade->FullScreen();
                IsFullScreen = true;
                APP_LOG("Switch to Full Screen");
            }
        } else {
            facade->PlayWithLayout(false);
            IsFullScreen = false;
        }
        return;
    // Key 2 restarts a stopped conference stream, or enables the feature when none is open. The
    // latter needs a built gadget and no earlier interruption.
    case 2:
        if (IsBYODAutoPresent)
            return;
        if (!IsWPSSupportVC || IsVCFunctionDisable) {
            APP_LOG("The WPS didn't exist any VC Device or has been disable");
            return;
        }
        if (IsVCStreamOpened) {
            if (IsVCDeviceInitialed && IsVCStreamStopped) {
                facade->StartVCStream();
                facade->StartSpeakerStream();
            } else {
                APP_LOG("The VC Streaming is PLAY");
            }
        } else if (IsVCDeviceInitialed && !IsVCFunctionInterrupt) {
            facade->EnableVCFeature();
        }
        return;
    // Key 3 acts only on auto-presenting clients; the stop and logout run on a worker.
    case 3:
        if (IsBYODAutoPresent) {
            APP_LOG("Stop and Disconnect");
            OnDisconnect();
        }
        return;
    default:
        APP_LOG("Receive Other KeyEvent %d", key);
        return;
    }
}

// 10 and 12 mean the network is up, 11 and 13 that it is down; other values leave the flag alone.
// While it is down, several handlers hold back their failure reports.
void NetworkingState(int value)
{
    APP_LOG("NetworkingState: %d", value);
    switch (value) {
    case 10:
    case 12:
        IsNetworkAlive = true;
        break;
    case 11:
    case 13:
        IsNetworkAlive = false;
        break;
    default:
        break;
    }
}

void SystemUpdate(int value)
{
    APP_LOG("SystemUpdate: %d", value);
}

void SystemInterrupt(int value)
{
    APP_LOG("SystemInterrupt: %d", value);
}

// 0 plays and 1 stops, regardless of moderator mode and without taking the key-action guard. Other
// values are only logged.
void SystemControl(int value)
{
    APP_LOG("SystemControl: %d", value);
    AppFacade* facade = TSImp.load();
    if (facade == nullptr)
        return;
    if (value == 0)
        facade->Play();
    else if (value == 1)
        facade->Stop();
}

void OnDisconnect()
{
    APP_LOG("OnDisconnect");
    StartWorker("ThreadDisconnect", [] { ThreadDisconnect(); });
}

// Runs on the calling thread and sleeps between stop and logout, so callers that must not block
// use OnDisconnect.
void ThreadDisconnect()
{
    APP_LOG("ThreadDisconnect");
    AppFacade* facade = TSImp.load();
    if (facade == nullptr)
        return;
    facade->Stop();
    AppSleep(T().disconnectGap);
    facade->Logout();
}

// Sleeps on the calling thread, so call it from a worker, as ThreadFunWaiting does.
void ThreadFunForwardMsg()
{
    AppSleep(T().workerDelay);
    if (AppFacade* facade = TSImp.load()) {
        APP_LOG("ThreadFunForwardMsg");
        ForwardModeratorControl(facade);
    }
}

void VCAutoPlayCheck()
{
    APP_LOG("Check the Auto Presentation mechanism of BYOM ");
    if (!IsBYOMAutoPresent) {
        APP_LOG("The Auto Presentation of BYOM is not Trigger");
        return;
    }
    if (IsBYOMOccupied) {
        APP_LOG("The VC feature of WPS is Occupied by someone");
        return;
    }
    if (IsInterruptVCAutoPlay) {
        APP_LOG("Interrupt the AutoPlay");
        return;
    }
    // Has no time limit, so this function belongs on a worker. After a gadget build the device
    // flag is already set, and only an interruption can hold it here.
    while (!IsVCDeviceInitialed || IsVCFunctionInterrupt)
        AppSleep(T().autoPlayPoll);
    ThreadVCAutoPlay();
}

void StartThreadLogout()
{
    StartFacadeWorker("ThreadLogout", [](AppFacade& facade) { facade.Logout(); });
}

void StartThreadPause()
{
    StartFacadeWorker("ThreadPause", [](AppFacade& facade) { facade.Pause(); });
}

void StartThreadResume()
{
    // IsFullScreen is read when the worker acts, after its delay, so a layout change made in
    // between is picked up.
    StartFacadeWorker("ThreadResume", [](AppFacade& facade) { facade.Resume(IsFullScreen); });
}

void StartThreadRestartSE()
{
    StartWorker("ThreadRestartSE", [] {
        APP_LOG("ThreadRestartSE");
        AppSleep(T().workerDelay);
        AppFacade* facade = TSImp.load();
        if (facade == nullptr)
            return;
        // After the restart an auto-presenting client waits one more worker delay before it plays;
        // any other client only reports that it is stopped.
        facade->RestartMediaProvider();
        if (IsBYODAutoPresent) {
            AppSleep(T().workerDelay);
            facade->Play();
        } else {
            SendDBusEvent("ThreadRestartSE", __LINE__, kStateStop);
        }
    });
}

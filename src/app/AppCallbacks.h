// The application layer of the presentation client: process-wide flags, the facade and bus handlers, and the one-shot workers.
#pragma once

#include "AppFacade.h"
#include "DBusComm.h"

#include <array>
#include <atomic>

class LoggerTool;

// Process-wide state shared by main, the handlers and the workers. Every flag is an atomic
// word: the handlers run on the facade's reporting thread, the bus handlers on the D-Bus
// receive thread, the workers on their own threads and main on the main thread.
extern std::atomic<int> iResult;  // pending start-up action: 2 pending, 0 done, 1 failed
extern std::atomic<bool> IsStreamOpened;
extern std::atomic<bool> IsModeratorMode;
extern std::atomic<bool> IsTessylIniaial;
extern std::atomic<bool> bIsVCOnly;
extern std::atomic<bool> IsBYODAutoPresent;
extern std::atomic<bool> IsBYODPassiveAutoPresent;
extern std::atomic<bool> IsBYOMAutoPresent;

extern std::atomic<bool> IsConnected;
extern std::atomic<bool> IsLogin;
extern std::atomic<bool> IsLock;
extern std::atomic<bool> IsFullScreen;
extern std::atomic<int> PlayState;
extern std::atomic<bool> PlaySuccessed;
extern std::atomic<int> SourceEngineStatus;
extern std::atomic<bool> HasReceivedData;
extern std::atomic<int> iNoDataDurationSec;
extern std::atomic<bool> IsNetworkAlive;
extern std::atomic<bool> IsWPSSupportVC;
extern std::atomic<bool> IsBYOMOccupied;
extern std::atomic<bool> IsFirstTimeGotVCEvent;
extern std::atomic<bool> IsInterruptVCAutoPlay;
extern std::atomic<bool> IsVCFunctionDisable;
extern std::atomic<bool> IsVCDeviceInitialed;
extern std::atomic<bool> IsVCStreamOpened;
extern std::atomic<bool> IsVCStreamStopped;
extern std::atomic<bool> IsVCFunctionInterrupt;
extern std::atomic<bool> IsModeratorKickOut;

// The conference-device case last set up: camera, sound, speaker offered, and 1 once a case
// was set up. Written and read on the facade's reporting thread.
extern std::array<std::atomic<unsigned char>, 4> gVCState;

// The application facade; null until main has made it. Not owned here; whoever sets it
// keeps it alive while any handler or worker may run. The session-bus channel DBComm and
// SendDBusEvent, which reports a client state through it, come with DBusComm.h.
extern std::atomic<AppFacade*> TSImp;
// The application's logger, tag "Implement".
extern LoggerTool* m_objLogger;

// The USB gadget set-up of the camera-gadget library (kf_usbg_init); main sets it before
// the facade reports. Null: every bring-up fails.
using UsbGadgetInit = int (*)(int mode, int flags);
void SetUsbGadgetInit(UsbGadgetInit init);

// The moderator-control message forwarded when the unit is under a moderator's control.
inline constexpr const char* kModeratorControlMessage = "{\"method\":\"moderatorControl\",\"visibility\":true}";

// Client states (one int32 on the session bus).
enum ClientState {
    kStateStart = 0,
    kStateStop = 1,
    kStateDPUnsupport = 5,
    kStateTessylFail = 6,
    kStateInitialFinish = 8,
    kStateNoVCDevice = 9,
    kStateHaveVCDevice = 10,
    kStateVCConnectSuccess = 11,
    kStateInitialVirtualVCDevice = 13,
    kStateVirtualVCReady = 14,
};

// Facade handlers (the facade's reporting thread).
void ConnectionResult(int code);
void DisconnectionResult(int code);
void LoginResult(int code);
void LogoutResult(int code);
void PlayResult(int code);
void StopResult(int code);
void StreamOpened();
void ProjectionClosed();
void OnKickOut();
void Locked();
void Unlocked();
void SourceEngineEvent(int status);
void One2ManyMaximumError();
void StreamLayoutChanged(bool fullScreen);
void SpecialRequest(bool release);
void VCAvailable(bool camera, bool sound, bool speaker, bool occupied);
void UVCStarted();
void SpeakerStarted();
void UVCStopped();
void SpeakerStopped();
void UACStreamClosed();
void SpeakerStreamClosed();
void OpenUACStreamFailed();
void OpenSpeakerStreamFailed();
void ErrorOccurred();

// Session-bus handlers (the D-Bus receive thread).
void InputKeyState(int key);
void NetworkingState(int value);
void SystemUpdate(int value);
void SystemInterrupt(int value);
void SystemControl(int value);

// Helpers.
bool IsParring();    // "/tmp/pairring" exists (under the root prefix)
bool IsDebugMode();  // "/tmp/debug.conf" exists (under the root prefix)
bool GetMutex();
void SetMutex(bool running);
void ReleaseMutex();
void InitParams();
void Wait(int ms);
const char* GetProductName();
void OnDisconnect();
void VCAutoPlayCheck();

// Workers: each runs detached, logs its name, waits and acts on TSImp. ThreadDisconnect
// is also called directly by main.
void ThreadDisconnect();
void ThreadFunForwardMsg();
void StartThreadLogout();
void StartThreadPause();
void StartThreadResume();
void StartThreadRestartSE();

// How many workers are still running; tests wait for 0 before they take TSImp away.
int LiveAppWorkers();

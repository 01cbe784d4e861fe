// The session-bus channel of Vup: system signals in through libdbus, client states out through dbus-send.
#pragma once

#include "CommandRunner.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct DBusConnection;
struct DBusMessage;

// Receives the key, net, update, lt7911d and ctl signals of the system interface on its own
// thread and hands each value to the matching handler; sends the client state as a `state`
// signal by running dbus-send through the command seam.
//
// Threads: Init and Uninit from the owner's thread. The handlers run on the receive thread,
// one message at a time, from Init on; bind them before Init. ChangeWPSClientState and
// SetSysRestartEvent may be called from any thread and block it until dbus-send has ended.
class DBusComm final {
public:
    static constexpr const char* kStatePath = "/com/kestrafin/corvash/wps";
    static constexpr const char* kStateInterface = "com.kestrafin.corvash.wps";
    static constexpr const char* kSysPath = "/com/kestrafin/corvash/sys";
    static constexpr const char* kSysInterface = "com.kestrafin.corvash.sys";
    static constexpr const char* kMatchRule = "type='signal',interface='com.kestrafin.corvash.sys'";
    // How long one read-write-dispatch pass waits, so Uninit returns within it.
    static constexpr int kDispatchTimeoutMs = 100;

    // runner: the command seam (not owned, outlives this object); null: the real one.
    explicit DBusComm(CommandRunner* runner = nullptr);
    ~DBusComm();
    DBusComm(const DBusComm&) = delete;
    DBusComm& operator=(const DBusComm&) = delete;

    std::function<void(int)> KeyEvent;
    std::function<void(int)> NetEvent;
    std::function<void(int)> UpdateEvent;
    std::function<void(int)> BridgeChipEvent;
    std::function<void(int)> ControlEvent;

    // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS, subscribes to the system
    // interface and starts the receive thread. False with the bus's error printed.
    bool Init();
    void Uninit();

    // 0 when dbus-send sent the signal; -1 (logged) when it could not be run or failed.
    int ChangeWPSClientState(int state);
    int SetSysRestartEvent(int n);

    // Hands value to the handler of member: 0, or -1 when that handler is not bound; other
    // members give 0 without a call. Receive thread.
    int ReceiveWPSSysEvent(const std::string& member, int value);

private:
    static unsigned callbackFun(DBusConnection* connection, DBusMessage* message, void* user);
    void ForLoop();
    int SendSignal(const char* path, const char* interface, const char* member, int value);

    CommandRunner* mRunner;
    DBusConnection* mConnection = nullptr;  // owned; released by Uninit
    std::thread mThread;
    const std::string mStatePath = kStatePath;
    const std::string mStateInterface = kStateInterface;
    const std::string mSysInterface = kSysInterface;
    std::atomic<bool> mRunning{false};
};

// The process's one channel, set by main once its Init has succeeded; read by SendDBusEvent
// from any thread.
extern std::atomic<DBusComm*> DBComm;

// The application's one entry for client-state reports: logs who reports what and sends it.
// Returns ChangeWPSClientState's result, or -1 when there is no channel.
int SendDBusEvent(const char* from, int line, int state);
int SetSysRestartEvent(int n);
// The name of a client state; "UNKNOWN State Code" outside 0 to 14.
const char* GetWPSStateString(int state);

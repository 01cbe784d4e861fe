// The bridge-chip source: the driver's real-time signal 44 with a value, and the Vup restart it arms.
#pragma once

#include "SysOps.h"
#include "event_record.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace KFSYS {

enum BridgeEvent : uint8_t {
    kBridgeValue30 = 1,
    kBridgeCsiBandwidthLack = 4,
    kBridgeValue34 = 5,
    kBridgeOther = 255,
};

inline constexpr int kBridgeSignal = 44;
inline constexpr int kDriverValue30 = 30;
inline constexpr int kDriverValue34 = 34;
inline constexpr int kDriverCsiBandwidthLack = 0x80000;

// The signal handler only writes {signal, value} into a process-wide pipe; the monitor's
// thread reads it and does the rest. restartEnabled is written by the dispatch thread
// (enable_restart_vup) and read here; restartArmed belongs to the monitor's thread.
class lt7911devent_monitor final {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(uint8_t event) = 0;
    };

    static constexpr int kDetectIntervalS = 2;

    lt7911devent_monitor(SysOps& sys, std::string root);
    ~lt7911devent_monitor() { stop(); }
    lt7911devent_monitor(const lt7911devent_monitor&) = delete;
    lt7911devent_monitor& operator=(const lt7911devent_monitor&) = delete;

    // Installs the handler of signal 44 and starts the monitor's thread.
    bool start(event_notify* handler, bool restartSwitch);
    // Ends the thread and forgets the handler; the signal handler stays installed and its
    // values are dropped while no monitor runs.
    void stop();

    void enable_restart_vup(bool on);
    bool restartEnabled() const { return mRestartEnabled.load(); }

    // What a driver value does (the monitor's thread; tests call it directly).
    void handleValue(int signalNumber, int value);

    // The restart command: the first init script whose name holds "zVupDaemon", "restart".
    void initStartScriptName();
    const std::vector<std::string>& restartCommand() const { return mRestartCommand; }

    // The interrupt counter (no caller in the daemon): the count of name's line in
    // /proc/interrupts; when it is above the highest seen, event goes to the handler.
    long interruptCount(const std::string& name);
    bool checkInterrupts(const std::string& name, uint8_t event);

private:
    void monitorLoop();
    void report(uint8_t event);

    SysOps& mSys;
    const std::string mRoot;
    std::vector<std::string> mRestartCommand;
    std::atomic<bool> mRestartEnabled{false};
    bool mRestartArmed = false;
    long mHighestInterrupts = 0;
    std::atomic<bool> mRunning{false};
    int mWakeFd = -1;
    std::thread mThread;
    event_notify* mHandler = nullptr;
};

// Queues bridge-chip records: 30 to 34 for the events 1 to 5, 39 for any other value.
class lt7911devent_handler final : public lt7911devent_monitor::event_notify {
public:
    static constexpr int32_t kValueBase = 29;
    static constexpr int32_t kValueOther = 39;

    explicit lt7911devent_handler(event_sink& sink) : mSink(sink) {}
    void event_happened(uint8_t event) override;

private:
    event_sink& mSink;
};

}  // namespace KFSYS

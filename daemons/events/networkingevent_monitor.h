// The Wi-Fi source: the manager's first status word on the FIFO, then a link check once a second.
#pragma once

#include "SysOps.h"
#include "event_record.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace KFSYS {

enum NetEvent : uint8_t {
    kNetWifiUp = 1,
    kNetWifiDown = 2,
    kNetOtherUp = 3,
    kNetOtherDown = 4,
    kNetNone = 255,
};

enum InterfaceKind : uint8_t { kKindWifi = 1, kKindOther = 2 };
enum InterfaceStatus : uint8_t { kStatusUnknown = 0, kStatusUp = 2, kStatusDown = 3 };

// Words the Wi-Fi manager writes into the FIFO.
inline constexpr const char* kFifoWordNoEvent = "WL-ST-01";
inline constexpr const char* kFifoWordFailed = "WL-ST-12";
inline constexpr size_t kFifoWordLength = 8;

// Threads: start() and stop() from the owner; listen_looper on the monitor's own thread,
// which alone touches the interface list and the last reported event.
class networkingevent_monitor final {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(uint8_t event) = 0;
    };

    static constexpr int kPollMs = 1000;
    static constexpr size_t kNameLength = 9;

    networkingevent_monitor(SysOps& sys, std::string root) : mSys(sys), mRoot(std::move(root)) {}
    ~networkingevent_monitor() { stop(); }
    networkingevent_monitor(const networkingevent_monitor&) = delete;
    networkingevent_monitor& operator=(const networkingevent_monitor&) = delete;

    // Before start(): one more interface to watch (the daemon watches kind 1, "wlan0").
    void watch(uint8_t kind, const std::string& name);
    bool start(event_notify* handler);
    void stop();

    // Up or down by the link test of the interface's kind (iw for "wlan0...", else ifconfig).
    bool interface_is_up(const std::string& name);

private:
    struct Interface {
        uint8_t kind;
        uint8_t status;
        std::string name;  // at most kNameLength - 1 characters
    };

    void listen_looper();
    // Waits for the FIFO's first word; false when stopped first.
    bool readFifoWord(std::string& word);
    void report(uint8_t event);

    SysOps& mSys;
    const std::string mRoot;
    std::vector<Interface> mInterfaces;
    uint8_t mLast = kNetNone;
    std::atomic<bool> mRunning{false};
    int mWakeFd = -1;
    std::thread mThread;
    event_notify* mHandler = nullptr;
};

// Queues network records: value 16 to 19 for the events 1 to 4 (sent on as `net` 10 to 13).
class netevent_handler final : public networkingevent_monitor::event_notify {
public:
    static constexpr int32_t kLocalValueBase = 15;

    explicit netevent_handler(event_sink& sink) : mSink(sink) {}
    void event_happened(uint8_t event) override;

private:
    event_sink& mSink;
};

}  // namespace KFSYS

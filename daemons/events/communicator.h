// The daemon's hub: bus channel, event queue, dispatch thread, LEDs and the three sources.
#pragma once

#include "SysOps.h"
#include "dbus_channel.h"
#include "event_dispatcher.h"
#include "event_record.h"
#include "keyevent_listener.h"
#include "led_control.h"
#include "lt7911devent_monitor.h"
#include "networkingevent_monitor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace KFSYS {

// Threads, in the order stop() ends them:
//   event_looper - polls the bus (readWrite 100 ms), parses each signal text, queues it;
//   dispatch     - takes the queue in order and runs event_dispatcher with no lock held;
//   the key reader, the network monitor and the bridge-chip monitor (their own threads);
//   the LED worker (led_control), destroyed last.
// start(), stop(), subscribe() and unsubscribe() belong to the owner's thread; push_event()
// may be called from any thread.
class communicator final : public event_sink {
public:
    using LedSinkFactory = std::function<std::unique_ptr<register_sink>()>;

    static constexpr int kReadWriteMs = 100;
    static constexpr int kDispatchWaitMs = 5000;

    // Connects to the session bus under the daemon's name (no channel when that fails).
    // leds makes the register sink; by default the driver's file under root.
    communicator(SysOps& sys, std::string root, LedSinkFactory leds = {});
    ~communicator() override;

    communicator(const communicator&) = delete;
    communicator& operator=(const communicator&) = delete;

    // Adds the bus rule of an event type (1 net, 2 client state, 3 update, 5 restart switch).
    // False without a channel or when the bus refused the rule.
    bool subscribe(uint8_t type);
    bool unsubscribe(uint8_t type);

    // deviceNumber below 0 leaves the buttons out.
    bool start(int deviceNumber, bool networkOn, bool bridgeChipOn, bool restartSwitch);
    void stop();

    void push_event(const event_record& event) override;
    // Parses a signal text of the channel and queues its record, or logs and drops it.
    void insert_event(const std::string& text);
    // The record of a signal text; type kEventUnknown when it is to be dropped.
    static event_record parse_event(const std::string& text);

    // Called once on the bus thread when the bus connection is lost; the bus thread ends.
    void setBusLostHandler(std::function<void()> onLost) { mOnBusLost = std::move(onLost); }

    // Probes without a caller in the daemon.
    bool checkDpSupport();
    bool checkDualModeEnabled();

    bool hasChannel() const { return mChannel != nullptr; }
    led_control* leds() { return mLeds.get(); }
    lt7911devent_monitor& bridgeChip() { return mBridge; }
    networkingevent_monitor& network() { return mNetwork; }

private:
    struct Subscription {
        int number;
        uint8_t type;
    };

    bool makeChannel();
    void event_looper();
    void dispatchLoop();

    SysOps& mSys;
    const std::string mRoot;
    LedSinkFactory mLedFactory;
    std::thread mLooper;
    std::thread mDispatch;
    std::atomic<bool> mRunning{false};
    std::vector<Subscription> mSubscriptions;
    std::unique_ptr<dbus_channel> mChannel;
    std::unique_ptr<led_control> mLeds;
    event_queue mQueue;
    event_dispatcher mDispatcher;
    keyevent_listener mKeys;
    keyevent_handler mKeyHandler;
    networkingevent_monitor mNetwork;
    netevent_handler mNetHandler;
    lt7911devent_monitor mBridge;
    lt7911devent_handler mBridgeHandler;
    std::function<void()> mOnBusLost;
};

}  // namespace KFSYS

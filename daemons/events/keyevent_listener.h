// The two buttons: the input-device reader and the handler that turns presses into key events.
#pragma once

#include "SysOps.h"
#include "event_record.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace KFSYS {

enum KEY_EVENT : uint8_t {
    kPlayPressed = 1,
    kPlayReleased = 2,
    kConferencePressed = 3,
    kConferenceReleased = 4,
    kOtherKey = 255,
};

// Values of the `key` signal.
inline constexpr int32_t kKeyPlayShort = 0;
inline constexpr int32_t kKeyPlayLong = 1;
inline constexpr int32_t kKeyConferenceShort = 2;
inline constexpr int32_t kKeyConferenceLong = 3;

// One Linux input event as a 64-bit kernel hands it out (struct input_event).
struct InputEvent {
    int64_t seconds;
    int64_t microseconds;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEvent) == 24, "input_event of a 64-bit system");

inline constexpr uint16_t kEvKey = 1;
inline constexpr uint16_t kKeyPlay = 207;    // KEY_PLAY
inline constexpr uint16_t kKeyCamera = 212;  // KEY_CAMERA
inline constexpr int32_t kKeyValueRelease = 0;
inline constexpr int32_t kKeyValuePress = 1;

// Reads the key device on its own thread and reports presses and releases of the two
// buttons. Hold times are measured on the same thread: after every wake-up the handler's
// pollHolds() runs, and the listener sleeps no longer than the delay it returns, so no
// thread outlives stop().
class keyevent_listener final {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(KEY_EVENT event) = 0;
        // Checks the hold timers; milliseconds until the next check is due, -1 for none.
        virtual int pollHolds() { return -1; }
    };

    // A device that reads end-of-file or fails is closed, and reopened after this pause.
    static constexpr int kReopenDelayMs = 1000;
    static constexpr int kIdleWaitMs = 1000;

    explicit keyevent_listener(SysOps& sys) : mSys(sys) {}
    ~keyevent_listener() { stop(); }
    keyevent_listener(const keyevent_listener&) = delete;
    keyevent_listener& operator=(const keyevent_listener&) = delete;

    // Opens the device read-only; false (logged) when it cannot be opened.
    bool start(const std::string& path, event_notify* handler);
    void stop();

    // How often the device was lost (end of file or read error) and reopening began.
    int deviceLosses() const { return mLosses.load(); }

private:
    bool openDevice();
    void key_looper();
    void readOne();

    SysOps& mSys;
    std::string mPath;
    int mFd = -1;      // key_looper's once started
    int mWakeFd = -1;  // eventfd that stop() signals
    std::atomic<bool> mRunning{false};
    std::atomic<int> mLosses{0};
    std::thread mThread;
    event_notify* mHandler = nullptr;
};

// Turns presses and releases into key records: a short press on release, a long press once
// the button has been held for the hold time (checked every kHoldCheckMs from the press, so
// a play hold shows at about 600 ms and a conference hold at 2,000 ms). Runs on the key
// thread only; times come from the monotonic clock of the seam.
class keyevent_handler final : public keyevent_listener::event_notify {
public:
    static constexpr int kHoldCheckMs = 200;
    static constexpr int kPlayHoldMs = 500;
    static constexpr int kConferenceHoldMs = 2000;

    keyevent_handler(event_sink& sink, SysOps& sys) : mSink(sink), mSys(sys) {}

    void event_happened(KEY_EVENT event) override;
    int pollHolds() override;

private:
    struct Button {
        const char* name;
        KEY_EVENT releaseEvent;
        int32_t shortValue;
        int32_t longValue;
        int holdMs;
        uint8_t marker = kNoAction;  // the press event, or 255 after a release
        bool down = false;
        bool longSent = false;
        int64_t pressMs = 0;
        int64_t nextCheckMs = 0;
    };

    void press(Button& button, KEY_EVENT event);
    void release(Button& button, KEY_EVENT event, event_record& record);
    static event_record KeyRecord(int32_t value);

    event_sink& mSink;
    SysOps& mSys;
    Button mPlay{"play", kPlayReleased, kKeyPlayShort, kKeyPlayLong, kPlayHoldMs};
    Button mConference{"conference", kConferenceReleased, kKeyConferenceShort, kKeyConferenceLong, kConferenceHoldMs};
};

}  // namespace KFSYS

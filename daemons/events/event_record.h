// The event record every source hands to the daemon, the bus names it carries, and the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace KFSYS {

// Bus names shared with Vup and Tavrel.
inline constexpr const char* kBusName = "com.kestrafin.corvash.Quenlo";
inline constexpr const char* kSysPath = "/com/kestrafin/corvash/sys";
inline constexpr const char* kSysInterface = "com.kestrafin.corvash.sys";
inline constexpr const char* kWpsInterface = "com.kestrafin.corvash.wps";

enum EventType : uint8_t {
    kEventKey = 0,
    kEventNet = 1,
    kEventClientState = 2,
    kEventUpdate = 3,
    kEventBridgeChip = 4,
    kEventRestartSwitch = 5,
    kEventUnknown = 255,  // never queued
};

// A value with nothing to do; the dispatcher drops it.
inline constexpr int32_t kNoAction = 255;

struct event_record {
    uint8_t type = kEventUnknown;
    std::string sender;     // not filled by any source
    std::string interface;  // kSysInterface from the local sources, empty from the bus
    std::string member;     // "key", "net" or "lt7911d" from the local sources
    int32_t value = kNoAction;
};

// Where the sources' handlers queue their records (the communicator; a recorder in tests).
// push_event may be called from any thread.
class event_sink {
public:
    virtual ~event_sink() = default;
    virtual void push_event(const event_record& event) = 0;
};

// First-in first-out queue of records, one mutex and one condition variable. Producers are
// every source thread and the bus thread; the one consumer is the dispatch thread.
class event_queue final {
public:
    void push(const event_record& event)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mEvents.push_back(event);
        }
        mChanged.notify_all();
    }

    // Takes the oldest record into out; waits up to timeoutMs while the queue is empty and
    // no wake() came. False when nothing was taken.
    bool pop(event_record& out, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !mEvents.empty() || mWoken; });
        mWoken = false;
        if (mEvents.empty()) {
            return false;
        }
        out = std::move(mEvents.front());
        mEvents.pop_front();
        return true;
    }

    // Releases a waiting pop() at once (shutdown).
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mWoken = true;
        }
        mChanged.notify_all();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.clear();
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents.size();
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<event_record> mEvents;  // guarded by mLock
    bool mWoken = false;               // guarded by mLock
};

}  // namespace KFSYS

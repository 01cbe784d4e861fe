// A counter of events that threads can wait on until it moves, over the Linux futex: no system call when nobody sleeps.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace TSL {

// The hand-over between a thread that waits for a condition and the threads that make it
// true, for a condition held in atomics of the caller's (a video channel's serial and its
// closing flag).
//
//   Waiter:                                   Notifier:
//     if (condition()) return;   // fast path    make the condition true (atomic store)
//     EventCount::Waiter w(events);              events.notifyAll();
//     while (!condition())
//         if (!w.wait(deadline)) break;
//
// A notification that comes between the waiter's check and its sleep moves the count, so
// the sleep returns at once: nothing is lost. notifyAll makes a system call only while a
// waiter is registered, and a condition already true costs the waiter none.
//
// Any thread may call any operation. The condition's atomics carry the data; the
// sequentially consistent order of the count, the waiter count and those stores is what
// keeps a notifier from skipping the wake-up of a waiter about to sleep.
class EventCount final {
public:
    // Registered for its lifetime; wait sleeps until the count moves past the value it
    // read before the caller's last check of its condition.
    class Waiter final {
    public:
        explicit Waiter(EventCount& events);
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        // Sleeps until a notification after the last wait (or construction) or until
        // deadline (CLOCK_MONOTONIC) has passed: false once it has. Re-reads the count
        // for the next round; the caller checks its condition after each call.
        bool wait(const timespec& deadline);

    private:
        EventCount& mEvents;
        uint32_t mSeen;
    };

    EventCount() = default;
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;

    void notifyAll();

    // The absolute CLOCK_MONOTONIC time milliseconds from now: one clock read.
    static timespec DeadlineIn(int milliseconds);

private:
    std::atomic<uint32_t> mCount{0};
    std::atomic<int> mWaiters{0};
};

}  // namespace TSL

// A frame or block counter of the media statistics, and the step that turns frames per period into signal events.
#pragma once

#include <atomic>
#include <cstdint>

// One counter that producers bump on their threads while the statistics thread reads and
// restarts it. Every operation is atomic.
class MediaPerformanceManager {
public:
    MediaPerformanceManager() = default;
    ~MediaPerformanceManager() {}

    void ZeroCounter() { mCounter.store(0); }
    // Adds 1; gives the value before.
    uint32_t SetCounter() { return mCounter.fetch_add(1); }
    uint32_t GetCounter() const { return mCounter.load(); }
    // Reads and zeroes in one exchange, so a count that lands in between is not lost.
    uint32_t TakeCounter() { return mCounter.exchange(0); }

private:
    std::atomic<uint32_t> mCounter{0};
};

// Signal presence from the frames of each statistics period. The state lives as long as
// its owner; Restart gives a fresh run of the thread (previous state and countdown) while
// the signal state keeps its value.
struct SignalPresence {
    static constexpr int kNoSignal = 0;
    static constexpr int kWeakSignal = 1;
    static constexpr int kSignalPresent = 2;
    static constexpr int kPreviousAtStart = 3;  // counts as present
    static constexpr int kCountdownStart = 3;
    static constexpr int kLowestWeak = 10;      // 10 to 19: weak
    static constexpr int kUnchanged = 20;       // exactly 20: keeps the state
    static constexpr int kNoEvent = -1;

    int signalState = kNoSignal;
    int previous = kPreviousAtStart;
    int countdown = kCountdownStart;

    void Restart()
    {
        previous = kPreviousAtStart;
        countdown = kCountdownStart;
    }
    // One period of frames; gives 0 (no signal), 2 (signal present) or kNoEvent.
    int Step(int frames);
};

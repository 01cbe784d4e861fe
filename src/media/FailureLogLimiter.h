// Rate limit for a failure that repeats: the first one is logged, then a count at most once an interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// Used by one thread (the engine thread whose call keeps failing); not thread-safe.
class FailureLogLimiter final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kDefaultInterval{10000};

    explicit FailureLogLimiter(std::chrono::milliseconds interval = kDefaultInterval, Clock clock = {});

    // One failure. True when it is to be logged; then suppressed tells how many failures
    // went unlogged since the previous line (0 for the first of a run).
    bool OnFailure(int& suppressed);
    // A success ends the run: the next failure is logged at once.
    void OnSuccess();

private:
    std::chrono::steady_clock::time_point now() const;

    std::chrono::milliseconds mInterval;
    Clock mClock;
    bool mInRun = false;
    int mSuppressed = 0;
    std::chrono::steady_clock::time_point mLastLine{};
};

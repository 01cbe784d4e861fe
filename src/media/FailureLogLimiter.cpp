// Rate limit for repeated failure lines.
#include "FailureLogLimiter.h"

#include <utility>

// Decides for each failure whether to log it, by keeping a run that OnFailure opens and OnSuccess
// closes, timed by the given clock or else by steady_clock.
FailureLogLimiter::FailureLogLimiter(std::chrono::milliseconds interval, Clock clock)
    : mInterval(interval), mClock(std::move(clock))
{
}

std::chrono::steady_clock::time_point FailureLogLimiter::now() const
{
    return mClock ? mClock() : std::chrono::steady_clock::now();
}

bool FailureLogLimiter::OnFailure(int& suppressed)
{
    const auto t = now();
    // With an interval of 10 s, failures at 0, 4 and 12 s give a line, silence, then a line with
    // suppressed = 1.
    if (!mInRun || t - mLastLine >= mInterval) {
        suppressed = mInRun ? mSuppressed : 0;
        mInRun = true;
        mSuppressed = 0;
        mLastLine = t;
        return true;
    }
    ++mSuppressed;
    return false;
}

void FailureLogLimiter::OnSuccess()
{
    mInRun = false;
    mSuppressed = 0;
}

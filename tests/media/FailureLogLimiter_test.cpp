// Repeated-failure lines and retry pauses: the first failure, then a count once an interval; pauses double to a ceiling.
#include "FailureLogLimiter.h"

#include "EngineThreadTools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FailureLogLimiter, LogsTheFirstFailureThenACountOnceAnInterval)
{
    Clock::time_point now{};
    FailureLogLimiter limiter(10000ms, [&] { return now; });
    struct Step {
        std::chrono::milliseconds advance;
        bool success;      // a success instead of a failure
        bool logged;
        int suppressed;
    } steps[] = {
        {0ms, false, true, 0},       // first of a run
        {33ms, false, false, 0},
        {33ms, false, false, 0},
        {9000ms, false, false, 0},
        {934ms, false, true, 3},     // ten seconds after the first line: three went unlogged
        {5000ms, false, false, 0},
        {5000ms, false, true, 1},
        {1ms, true, false, 0},       // a success ends the run
        {1ms, false, true, 0},       // logged at once, nothing counted
    };
    int index = 0;
    for (const Step& step : steps) {
        now += step.advance;
        if (step.success) {
            limiter.OnSuccess();
        } else {
            int suppressed = -1;
            EXPECT_EQ(limiter.OnFailure(suppressed), step.logged) << index;
            if (step.logged) {
                EXPECT_EQ(suppressed, step.suppressed) << index;
            }
        }
        ++index;
    }
}

TEST(RetryBackOff, DoublesFromOneMillisecondToAHundredAndStartsAgainAfterReset)
{
    RetryBackOff backOff;
    std::vector<long> pauses;
    for (int i = 0; i < 9; ++i)
        pauses.push_back(static_cast<long>(backOff.Next().count()));
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 100, 100}));
    backOff.Reset();
    EXPECT_EQ(backOff.Next(), 1ms);
}

TEST(InterruptiblePause, WakeCutsThePauseShortAndClearForgetsAnUntakenWake)
{
    InterruptiblePause pause;
    pause.Wake();
    EXPECT_FALSE(pause.PauseFor(10000ms));  // the wake came first and is not lost
    EXPECT_TRUE(pause.PauseFor(1ms));
    pause.Wake();
    pause.Clear();
    EXPECT_TRUE(pause.PauseFor(1ms));
}

}  // namespace

// MediaPerformanceManager counters and the signal-presence step over runs of period frame counts.
#include "MediaPerformanceManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Tests the frame counter and the signal-presence logic, which are independent of each other. The
// counter is raised by one thread while another takes its value and resets it, and the sum of all
// takes must equal the number of counts. SignalPresence is fed one frame count per period; each
// Step returns an event or none and updates signalState, and the table compares whole runs because
// an event depends on the periods before it.
TEST(MediaPerformanceManagerTest, CountsAndTakesWithoutLosingConcurrentCounts)
{
    MediaPerformanceManager counter;
    // SetCounter returns the value from before the increment, so the first call gives 0.
    EXPECT_EQ(counter.SetCounter(), 0u);
    EXPECT_EQ(counter.SetCounter(), 1u);
    EXPECT_EQ(counter.GetCounter(), 2u);
    EXPECT_EQ(counter.TakeCounter(), 2u);
    EXPECT_EQ(counter.GetCounter(), 0u);

    constexpr int kPerThread = 20000;
    uint64_t taken = 0;
    std::thread producer([&] {
        for (int i = 0; i < kPerThread; ++i)
            counter.SetCounter();
    });
    for (int i = 0; i < 1000; ++i)
        taken += counter.TakeCounter();
    producer.join();
    // Collects what was counted after the last take in the loop; the producer has ended, so the
    // sum is final.
    taken += counter.TakeCounter();
    EXPECT_EQ(taken, static_cast<uint64_t>(kPerThread));
}

struct SignalCase {
    const char* name;
    std::vector<int> frames;  // one entry a period
    std::vector<int> events;  // the event of each period, -1 for none
    int finalState;
};

class SignalPresenceTest : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalPresenceTest, GivesTheEventsOfTheRun)
{
    const SignalCase& c = GetParam();
    SignalPresence signal;
    std::vector<int> events;
    for (int frames : c.frames)
        events.push_back(signal.Step(frames));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(signal.signalState, c.finalState);
}

constexpr int N = SignalPresence::kNoEvent;

// In "LostThenBack" the first zero follows a 33, the fourth zero gives event 0, the eighth gives
// it again, and the returning 33 gives event 2. A value of 20 leaves a present signal present but
// counts as low when there was none. Event 2 is the same for 15 and 33; only the final state
// differs, 1 against 2.
INSTANTIATE_TEST_SUITE_P(
    Runs, SignalPresenceTest,
    testing::Values(
        SignalCase{"SteadyThirty", {33, 33, 33, 33, 33}, {N, N, N, N, N}, 2},
        SignalCase{"SteadyFifteenIsPresent", {16, 16, 16}, {N, N, N}, 1},
        SignalCase{"LostThenBack",
                   {33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 33},
                   {N, N, N, N, 0, N, N, N, 0, N, 2},
                   2},
        SignalCase{"OneLowPeriodBetweenHigh", {33, 5, 33, 33}, {N, N, 2, N}, 2},
        SignalCase{"TwentyKeepsAPresentState", {33, 20, 20, 20, 20, 20}, {N, N, N, N, N, N}, 2},
        SignalCase{"TwentyCountsLowFromNoSignal", {0, 20, 20, 20, 15}, {N, N, N, 0, 2}, 1},
        SignalCase{"FirstTwentyAtConstructionIsLow", {20, 20, 20, 20}, {N, N, N, 0}, 0},
        SignalCase{"NineLowTenHigh", {9, 10, 9, 19, 21}, {N, 2, N, 2, N}, 2}),
    [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

TEST(SignalPresenceRestartTest, AFreshRunKeepsTheSignalState)
{
    SignalPresence signal;
    for (int i = 0; i < 4; ++i)
        signal.Step(0);
    signal.Restart();
    EXPECT_EQ(signal.signalState, SignalPresence::kNoSignal);
    // Previous state 3 counts as present: a high sample reports nothing, a low one counts down afresh.
    EXPECT_EQ(signal.Step(33), N);
    // This is the first low period since the restart, so it gives no event even though four were
    // counted before.
    EXPECT_EQ(signal.Step(0), N);
}

}  // namespace

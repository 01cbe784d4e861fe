// Counting condition variable: remembered signals, time-outs, notifications and the deadline race.
#include "ConditionVariable.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;

// Waits until `n` callers are counted as blocked (notifyOne only acts on them).
void WaitUntilBlocked(ConditionVariable& cv, std::atomic<int>& entered, int n)
{
    // Each thread raises the counter just before it calls wait, so reaching n shows that the
    // threads have started, and the pause after the loop covers the step from there to being
    // blocked.
    while (entered.load() < n)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // let them reach the condition
    (void)cv;
}

TEST(ConditionVariable, SignalBeforeWaitIsNotLost)
{
    ConditionVariable cv;
    cv.signal();
    std::thread waiter([&] { cv.wait(); });
    waiter.join();
    // The join shows that the one signal was consumed. A zero time-out then polls without blocking
    // and must find nothing left.
    EXPECT_EQ(cv.wait(0), eErrorCodeTimeout);
}

TEST(ConditionVariable, PendingSignalsAccumulate)
{
    ConditionVariable cv;
    cv.signal();
    cv.signal();
    EXPECT_EQ(cv.wait(0), eErrorCodeSuccess);
    EXPECT_EQ(cv.wait(0), eErrorCodeSuccess);
    EXPECT_EQ(cv.wait(0), eErrorCodeTimeout);
}

TEST(ConditionVariable, NotificationsWithNobodyWaitingAreForgotten)
{
    ConditionVariable cv;
    cv.notifyOne();
    cv.notifyAll();
    EXPECT_EQ(cv.wait(50), eErrorCodeTimeout);
}

TEST(ConditionVariable, TimedWaitWithdrawsSoTheNextSignalStaysPending)
{
    ConditionVariable cv;
    // A wait that times out has to take itself off the count of waiters. If either of these two
    // stayed counted, the signal below would be spent on a caller that has gone and the last poll
    // would fail.
    EXPECT_EQ(cv.wait(0), eErrorCodeTimeout);
    EXPECT_EQ(cv.wait(1), eErrorCodeTimeout);
    cv.signal();
    EXPECT_EQ(cv.wait(0), eErrorCodeSuccess);
}

TEST(ConditionVariable, SecondsAndMillisecondsAddUp)
{
    ConditionVariable cv;
    const int64_t start = TickMillis();
    EXPECT_EQ(cv.wait(0, 120), eErrorCodeTimeout);
    // Checks a lower bound alone, because the scheduler may wake the thread later than asked.
    EXPECT_GE(TickMillis() - start, 120);
}

TEST(ConditionVariable, SignalReleasesOneBlockedWaiter)
{
    ConditionVariable cv;
    std::atomic<int> entered{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            ++entered;
            cv.wait();
            ++released;
        });
    WaitUntilBlocked(cv, entered, 2);
    cv.signal();
    while (released.load() < 1)
        std::this_thread::sleep_for(1ms);
    // The loop above ends at the first release. This pause gives a second thread, if one signal
    // had woken both, time to raise the count before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(released.load(), 1);
    // The second waiter is still blocked without a time limit, so the joins below would hang
    // without this notification.
    cv.notifyOne();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 2);
}

TEST(ConditionVariable, NotifyAllReleasesEveryBlockedWaiterAndClearsTheCount)
{
    ConditionVariable cv;
    std::atomic<int> entered{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            ++entered;
            cv.wait();
        });
    WaitUntilBlocked(cv, entered, 3);
    cv.notifyAll();
    for (auto& t : waiters)
        t.join();
    // The count is 0: a notification now is forgotten and a wait times out.
    cv.notifyOne();
    EXPECT_EQ(cv.wait(0), eErrorCodeTimeout);
}

TEST(ConditionVariable, TimedWaitReturnsSuccessWhenSignalled)
{
    ConditionVariable cv;
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        // Both arguments are stored before the signal, and the main thread reads them before it
        // joins, so signal and wait alone must make them visible.
        cv.setIntArg1(7);
        cv.setPtrArg(&cv);
        cv.signal();
    });
    EXPECT_EQ(cv.wait(10000), eErrorCodeSuccess);
    EXPECT_EQ(cv.intArg1(), 7);
    EXPECT_EQ(cv.ptrArg(), &cv);
    signaller.join();
}

// A signal that lands around a waiter's deadline is either consumed by that waiter
// (it returns 0) or stays pending (it returned -992 first): never both, never neither.
TEST(ConditionVariable, SignalAtTheDeadlineIsCountedExactlyOnce)
{
    for (int round = 0; round < 200; ++round) {
        ConditionVariable cv;
        std::atomic<bool> go{false};
        std::thread signaller([&] {
            while (!go.load())
                ;
            // The delay cycles through 0, 500, 1000 and 1500 microseconds to land the signal at
            // different points around the deadline; round 6, for example, gives 6 % 4 * 500 =
            // 1000.
            std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 500));
            cv.signal();
        });
        go = true;
        const int first = cv.wait(1);
        // After the join the signal has certainly been given, so the next poll cannot miss it
        // merely by running too early.
        signaller.join();
        const int second = cv.wait(0);
        if (first == eErrorCodeSuccess)
            EXPECT_EQ(second, eErrorCodeTimeout) << "round " << round;
        else
            EXPECT_EQ(second, eErrorCodeSuccess) << "round " << round;
        // Whichever call took the signal, it is spent by now; success here would mean that it was
        // counted twice.
        EXPECT_EQ(cv.wait(0), eErrorCodeTimeout) << "round " << round;
    }
}

TEST(ConditionVariable, ResetKeepsPendingSignals)
{
    ConditionVariable cv;
    cv.signal();
    cv.signal();
    testing::internal::CaptureStderr();
    cv.reset();
    // Pending signals without a blocked waiter must not trigger the warning that the next test
    // expects.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv.wait(0), eErrorCodeSuccess);
    EXPECT_EQ(cv.wait(0), eErrorCodeSuccess);
}

TEST(ConditionVariable, ResetWithBlockedWaitersWarnsWithTheirCount)
{
    ConditionVariable cv;
    std::atomic<int> entered{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            ++entered;
            // A timed wait lets the threads end by themselves, so the joins do not depend on reset
            // waking anybody.
            cv.wait(300);
        });
    WaitUntilBlocked(cv, entered, 2);
    testing::internal::CaptureStderr();
    cv.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[W] ConditionVariable::mCounter(2) > 0\n");
    for (auto& t : waiters)
        t.join();
}

}  // namespace
}  // namespace TSL

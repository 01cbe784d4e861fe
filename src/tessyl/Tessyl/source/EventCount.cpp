// Event counter over FUTEX_WAIT_BITSET with an absolute monotonic deadline, and its wake-up.
#include "EventCount.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace TSL {

namespace {

// Sleeps threads on a futex until a counter moves. A waiter registers, records the count and
// sleeps only while the count still equals that record; a notifier moves the count first and then
// looks for registered waiters.
constexpr long kNanosPerSecond = 1000000000L;
constexpr long kNanosPerMilli = 1000000L;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the counter itself");

uint32_t* Word(std::atomic<uint32_t>& count)
{
    return reinterpret_cast<uint32_t*>(&count);
}

}  // namespace

EventCount::Waiter::Waiter(EventCount& events) : mEvents(events)
{
    // Registering before reading the count means a notifier that moves the count after this read
    // also sees the waiter.
    mEvents.mWaiters.fetch_add(1);
    mSeen = mEvents.mCount.load();
}

EventCount::Waiter::~Waiter()
{
    mEvents.mWaiters.fetch_sub(1);
}

bool EventCount::Waiter::wait(const timespec& deadline)
{
    // Returns at once (EAGAIN) when the count has moved since mSeen was read.
    const long rc = syscall(SYS_futex, Word(mEvents.mCount), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, mSeen,
                            &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    // A signal or an already moved count returns true as well, so true does not prove the
    // condition.
    const bool timedOut = rc != 0 && errno == ETIMEDOUT;
    mSeen = mEvents.mCount.load();
    return !timedOut;
}

void EventCount::notifyAll()
{
    mCount.fetch_add(1);
    if (mWaiters.load() > 0)
        syscall(SYS_futex, Word(mCount), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

timespec EventCount::DeadlineIn(int milliseconds)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With tv_nsec at 700000000, 1500 ms gives 2200000000: two seconds carry and 200000000 stays,
    // below the one second the kernel demands.
    const long long nanos = static_cast<long long>(now.tv_nsec) + static_cast<long long>(milliseconds) * kNanosPerMilli;
    now.tv_sec += static_cast<time_t>(nanos / kNanosPerSecond);
    now.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return now;
}

}  // namespace TSL

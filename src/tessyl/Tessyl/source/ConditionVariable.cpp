// Counting condition variable: signals before a wait are remembered, timed waits withdraw.
#include "ConditionVariable.h"

#include "TSLCommon.h"

#include <chrono>
#include <cstdio>

namespace TSL {

ConditionVariable::~ConditionVariable() { reset(); }

void ConditionVariable::reset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCounter > 0) {
        fprintf(stderr, "[W] ConditionVariable::mCounter(%d) > 0\n", mCounter);
        fflush(stderr);
        mCounter = 0;
    }
}

void ConditionVariable::wait()
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (++mCounter <= 0)
        return;  // consumed a pending signal
    mCondition.wait(lock, [this] { return mReleases > 0; });
    --mReleases;
}

int ConditionVariable::wait(unsigned int seconds, unsigned int milliseconds)
{
    return wait(seconds * 1000 + milliseconds);
}

int ConditionVariable::wait(unsigned int milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(mMutex);
    if (++mCounter <= 0)
        return eErrorCodeSuccess;
    // A release that lands just before the deadline still counts as a release:
    // withdrawing then would consume the signal twice.
    if (mCondition.wait_until(lock, deadline, [this] { return mReleases > 0; })) {
        --mReleases;
        return eErrorCodeSuccess;
    }
    --mCounter;
    return eErrorCodeTimeout;
}

void ConditionVariable::signal()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCounter-- > 0) {
        ++mReleases;
        mCondition.notify_one();
    }
}

void ConditionVariable::notifyOne()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCounter > 0) {
        --mCounter;
        ++mReleases;
        mCondition.notify_one();
    }
}

void ConditionVariable::notifyAll()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCounter > 0) {
        mReleases += mCounter;
        mCounter = 0;
        mCondition.notify_all();
    }
}

}  // namespace TSL

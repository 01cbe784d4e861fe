// Small tools of the engine threads: a callback slot safe to rebind while the thread runs, an interruptible pause, the retry back-off.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A bound callback that the owner may replace from its control thread while the engine's
// thread calls it: the thread takes a reference under the mutex and calls it outside, so a
// rebind never waits for a running call and a running call keeps its function alive.
template <class Function>
class CallbackSlot final {
public:
    void Set(Function function)
    {
        auto fresh = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
        std::lock_guard<std::mutex> lock(mLock);
        mFunction = std::move(fresh);
    }
    std::shared_ptr<const Function> Get() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mFunction;
    }

private:
    mutable std::mutex mLock;
    std::shared_ptr<const Function> mFunction;  // guarded by mLock
};

// A pause of an engine thread that its Stop cuts short. Any thread may call Wake.
class InterruptiblePause final {
public:
    // Waits up to duration or until Wake; false when woken.
    bool PauseFor(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(mLock);
        const bool woken = mWake.wait_for(lock, duration, [this] { return mWoken; });
        mWoken = false;
        return !woken;
    }
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mWoken = true;
        }
        mWake.notify_all();
    }
    // Forgets a wake that no pause took (before a new thread starts).
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWoken = false;
    }

private:
    std::mutex mLock;
    std::condition_variable mWake;
    bool mWoken = false;  // guarded by mLock
};

// The pause before retrying a failed platform call: 1 ms, doubling up to 100 ms; a
// success starts again at 1 ms. Used by one thread.
class RetryBackOff final {
public:
    static constexpr std::chrono::milliseconds kFirst{1};
    static constexpr std::chrono::milliseconds kLimit{100};

    std::chrono::milliseconds Next()
    {
        const std::chrono::milliseconds pause = mNext;
        mNext = std::min(mNext * 2, kLimit);
        return pause;
    }
    void Reset() { mNext = kFirst; }

private:
    std::chrono::milliseconds mNext = kFirst;
};

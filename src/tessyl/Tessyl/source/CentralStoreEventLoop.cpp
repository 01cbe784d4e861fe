// The store's event thread: the queue, the loop with its once-a-second hook, start and stop.
#include "CentralStore.h"

#include "Logger.h"
#include "TSLCommon.h"

#include <system_error>

namespace TSL {

namespace {
constexpr unsigned int kLoopWakeMillis = 1000;      // longest sleep of an idle loop
constexpr unsigned int kTimeoutHookAfterMillis = 999;  // the hook runs once more than this has passed
}  // namespace

int CentralStore::startEventLoop()
{
    if (mRunning || mThread.joinable())
        return eErrorCodeBusy;
    mRunning = true;
    if (launchEventThread() != eErrorCodeSuccess) {
        Logger::SharedInstance()->error("CentralStore: the event thread did not start: %s",
                                        GetErrorString(eErrorCodeNoMem));
        stopEventLoop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

int CentralStore::launchEventThread()
{
    try {
        mThread = std::thread(&CentralStore::eventLoopTask, this);
    } catch (const std::system_error&) {
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void CentralStore::stopEventLoop()
{
    const bool wasRunning = mRunning.exchange(false);
    if (!wasRunning && !mThread.joinable())
        return;
    mWakeup.signal();
    if (mThread.joinable())
        mThread.join();  // the thread drains the queue before it ends
    // Left over only when the thread never started: posted while the flag was briefly set.
    std::deque<_Event*> leftover;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        leftover.swap(mQueue);
    }
    for (_Event* event : leftover) {
        event->complete(eErrorCodeNotInitialized);
        releaseEvent(event);
    }
}

void CentralStore::releaseEvent(_Event* event) { delete event; }

int CentralStore::post(_Event* event)
{
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (!mRunning)
            return eErrorCodeNotInitialized;
        wasEmpty = mQueue.empty();
        mQueue.push_back(event);
    }
    // The loop sleeps only on an empty queue; one wake-up per time it fills is enough.
    if (wasEmpty)
        mWakeup.signal();
    return eErrorCodeSuccess;
}

void CentralStore::processEvent(_Event* event)
{
    // Through a local: g++ 12 miscompiles a call through an indexed member-pointer array
    // under -fsanitize=undefined.
    const auto handler = mHandlers[event->code];
    (this->*handler)(event);
}

void CentralStore::eventLoopTimeout(unsigned int) {}

unsigned int CentralStore::currentTick() { return static_cast<unsigned int>(TickMillis()); }

void CentralStore::eventLoopTask()
{
    mEventThreadId = std::this_thread::get_id();
    unsigned int lastHook = currentTick();
    const auto runHookWhenDue = [this, &lastHook] {
        const unsigned int now = currentTick();
        if (now - lastHook > kTimeoutHookAfterMillis) {  // unsigned: the tick may wrap
            lastHook = now;
            eventLoopTimeout(now);
        }
    };
    const auto handle = [this](_Event* event) {
        processEvent(event);
        event->complete(eErrorCodeSuccess);  // a handler that gave no result answers 0
        releaseEvent(event);
    };
    // Takes the first queued event off, or null.
    const auto take = [this]() -> _Event* {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (mQueue.empty())
            return nullptr;
        _Event* event = mQueue.front();
        mQueue.pop_front();
        return event;
    };

    while (mRunning) {
        _Event* event = take();
        if (event == nullptr) {
            if (!mRunning)
                break;
            runHookWhenDue();
            mWakeup.wait(kLoopWakeMillis);
            continue;
        }
        handle(event);
        runHookWhenDue();
    }
    // Stopping: nothing enters the queue any more; answer everything still in it.
    while (_Event* event = take())
        handle(event);
    mEventThreadId = std::thread::id();
}

}  // namespace TSL

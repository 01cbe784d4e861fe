// Device registry's time-out hook: a derived registry's eventLoopTimeout runs on the event thread about once a second while the loop is idle and between events.
#include "DeviceManager.h"

#include "DeviceManagerFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TSL {
namespace {

class HookedDeviceManager : public DeviceManager {
public:
    ~HookedDeviceManager() override { close(); }

    // Waits (generously) until the hook has run count times; true when it has.
    bool waitForHooks(int count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mHooks >= count; });
    }
    bool ranOnEventThreadOnly()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mOnEventThread;
    }
    // The event thread's id, learnt from a listener call.
    std::thread::id eventThread;

protected:
    void eventLoopTimeout(unsigned int) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (std::this_thread::get_id() != eventThread)
            mOnEventThread = false;
        ++mHooks;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mHooks = 0;
    bool mOnEventThread = true;
};

TEST(DeviceManagerTimeout, HookRunsOnTheEventThreadWhileIdle)
{
    test::SwitchFinderOff();
    test::RecordingDeviceListener listener;
    HookedDeviceManager dm;
    // Learn the event thread before the first hook can run (it needs more than 999 ms).
    listener.onEveryCall = [&](DeviceManager*) { dm.eventThread = std::this_thread::get_id(); };
    ASSERT_EQ(0, dm.open(&listener));
    ASSERT_EQ(0, dm.addDevice("10.0.0.5", nullptr, "10.0.0.5", 42302, false));
    listener.onEveryCall = nullptr;
    ASSERT_TRUE(dm.waitForHooks(2)) << "the hook never ran";
    ASSERT_EQ(0, dm.bookmark("10.0.0.5"));  // still serving events between hooks
    EXPECT_TRUE(dm.ranOnEventThreadOnly());
}

}  // namespace
}  // namespace TSL

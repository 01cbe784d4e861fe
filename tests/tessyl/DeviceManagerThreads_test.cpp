// Device registry under concurrent callers: eight callers amid finder reports each get their own results in post order, and close answers the callers queued before it and refuses later ones.
#include "DeviceManager.h"

#include "DeviceManagerFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using test::Discovery;
using test::RecordingDeviceListener;
using Lines = std::vector<std::string>;

// Puts the device registry under load from several threads and checks what callers get back
// against what the listener was told. The first test runs eight callers, each on its own device,
// beside a thread that keeps adding and removing five others, and then rebuilds each caller's
// expected report sequence. The second holds the event thread inside a listener call, queues work
// behind it, begins to close, and only then lets go. Its waits on the queued count and the
// stopping flag fix that order without sleeps.
constexpr int kCallers = 8;
constexpr int kRounds = 40;
constexpr uint16_t kPort = 42302;

class DeviceManagerThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { test::SwitchFinderOff(); }
};

TEST_F(DeviceManagerThreadsTest, EightCallersAmidFinderReportsGetTheirOwnResultsInOrder)
{
    // Declared before the registry, so it outlives it and stays valid for reports made until the
    // registry is gone.
    RecordingDeviceListener listener;
    DeviceManager dm;
    ASSERT_EQ(0, dm.open(&listener));
    std::atomic<bool> reporting{true};
    std::atomic<int> finderFailures{0};
    std::thread finder([&] {
        // The flag is read only between rounds, so an add that succeeded is followed by its remove
        // before the thread ends.
        for (int i = 0; reporting; ++i) {
            _TSLDevice t = Discovery("R" + std::to_string(i % 5), "10.0.9." + std::to_string(i % 5), 7000,
                                     {{"mac", "02:00:00:00:09:0" + std::to_string(i % 5)}});
            if (dm.onDeviceFinderBroadcastAdded(nullptr, &t) != 0 || dm.onDeviceFinderBroadcastRemoved(nullptr, &t) != 0)
                ++finderFailures;
        }
    });
    std::vector<std::thread> callers;
    // One slot per caller, sized before any thread starts: the threads write to different elements
    // and need no lock, and the test reads them after joining.
    std::vector<std::string> failures(kCallers);
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            const std::string uid = "10.0.1." + std::to_string(c);
            auto expect = [&](bool ok, const char* what, int round) {
                // Keeps only the first failure, since later ones in the same caller may just
                // follow from it.
                if (!ok && failures[c].empty())
                    failures[c] = std::string(what) + " in round " + std::to_string(round);
            };
            expect(dm.addDevice(uid.c_str(), nullptr, uid.c_str(), kPort, true) == 0, "add", 0);
            for (int r = 0; r < kRounds; ++r) {
                // Cycles through four consecutive states: rounds 0 to 3 use Connecting + 0 to + 3,
                // and round 4 is back at Connecting. Neighbouring rounds differ, so setState has a
                // real change to report.
                const auto state = static_cast<_DeviceState>(kDeviceStateConnecting + r % 4);
                expect(dm.setState(uid.c_str(), state) == 0, "setState", r);
                expect(dm.getState(uid.c_str()) == state, "getState", r);
                // Unmute comes before mute, so a round ends muted and the next unmute has
                // something to change.
                expect(dm.unmute(uid.c_str(), unsigned(r)) == 0 && !dm.isMuted(uid.c_str()), "unmute", r);
                expect(dm.mute(uid.c_str(), unsigned(r)) == 0 && dm.isMuted(uid.c_str()), "mute", r);
                std::string name, address;
                unsigned short port = 0;
                expect(dm.getNameAndAddress(uid.c_str(), &name, &address, &port) == 0 && address == uid &&
                           port == kPort,
                       "getNameAndAddress", r);
            }
        });
    }
    for (auto& t : callers)
        t.join();
    // Cleared only after the callers are joined, so finder reports keep coming until the last
    // caller is done.
    reporting = false;
    finder.join();
    EXPECT_EQ(0, finderFailures.load());
    for (int c = 0; c < kCallers; ++c)
        EXPECT_EQ("", failures[c]) << "caller " << c;
    // Each caller's reports come in the order it posted.
    const Lines all = listener.lines();
    for (int c = 0; c < kCallers; ++c) {
        const std::string uid = "10.0.1." + std::to_string(c);
        Lines mine;
        for (const auto& line : all)
            if (line.find(" " + uid) != std::string::npos)
                mine.push_back(line);
        // One Added line and three per round give 1 + 3 * 40 = 121 lines, which must match
        // exactly.
        Lines expected = {"Added " + uid};
        _DeviceState previous = kDeviceStateStandby;
        for (int r = 0; r < kRounds; ++r) {
            const auto state = static_cast<_DeviceState>(kDeviceStateConnecting + r % 4);
            expected.push_back("StateChanged " + uid + " " + kDeviceStateString[previous] + " " +
                               kDeviceStateString[state]);
            previous = state;
            expected.push_back("Unmuted " + uid + " " + std::to_string(r));
            expected.push_back("Muted " + uid + " " + std::to_string(r));
        }
        EXPECT_EQ(expected, mine) << "caller " << c;
    }
    EXPECT_TRUE(listener.faults().empty());
}

// Holds the event thread inside a listener call until the test lets it go.
class GatedListener : public RecordingDeviceListener {
public:
    void onDeviceManagerDeviceLocked(DeviceManager* m, const _Device* dev) override
    {
        {
            std::unique_lock<std::mutex> lock(mLock);
            mInside = true;
            mChanged.notify_all();
            // Waiting gives up the mutex, so waitInside and release can take it meanwhile. Once
            // open, the gate stays open and later calls pass straight through.
            mChanged.wait(lock, [&] { return mOpen; });
        }
        RecordingDeviceListener::onDeviceManagerDeviceLocked(m, dev);
    }
    void waitInside()
    {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [&] { return mInside; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    // Separate from the base class's private mutex of the same name, which guards the mirror.
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mInside = false;
    bool mOpen = false;
};

class CountingDeviceManager : public DeviceManager {
public:
    // Closes here because once the base destructor runs, virtual calls no longer reach the
    // overrides below.
    ~CountingDeviceManager() override { close(); }
    std::atomic<int> queued{0};
    std::atomic<bool> stopping{false};

protected:
    void stopEventLoop() override
    {
        // Set before the base call: the test opens the gate only after seeing this flag, so
        // setting it afterwards could leave both sides waiting.
        stopping = true;
        DeviceManager::stopEventLoop();
    }
    int post(_Event* event) override
    {
        const int rc = DeviceManager::post(event);
        // Counts only accepted events, and only after the base has taken them.
        if (rc == 0)
            ++queued;
        return rc;
    }
};

TEST_F(DeviceManagerThreadsTest, CloseAnswersQueuedCallersAndRefusesLaterOnes)
{
    GatedListener listener;
    CountingDeviceManager dm;
    ASSERT_EQ(0, dm.open(&listener));
    for (int c = 0; c < kCallers; ++c) {
        const std::string uid = "10.0.2." + std::to_string(c);
        ASSERT_EQ(0, dm.addDevice(uid.c_str(), nullptr, uid.c_str(), kPort, false));
    }
    // Unlocks first so that the lock below is a real change and reaches the gated listener call.
    ASSERT_EQ(0, dm.unlock("10.0.2.0"));
    const int before = dm.queued;
    std::thread holder([&] { EXPECT_EQ(0, dm.lock("10.0.2.0")); });
    listener.waitInside();
    // Starts at 1, a value the final check rejects, so a bookmark call that never stored its
    // result is noticed.
    std::vector<int> results(kCallers, 1);
    std::vector<std::thread> callers;
    for (int c = 1; c < kCallers; ++c)
        callers.emplace_back([&, c] { results[c] = dm.bookmark(("10.0.2." + std::to_string(c)).c_str()); });
    while (dm.queued < before + kCallers)  // the holder's event and the seven bookmarks
        std::this_thread::yield();
    std::thread closer([&] { EXPECT_EQ(0, dm.close()); });
    // close has let the finder go and is stopping the held loop.
    while (!dm.stopping)
        std::this_thread::yield();
    // Released only once stopping has begun, so the seven bookmarks are still queued at that point
    // and must be answered during the close.
    listener.release();
    closer.join();
    holder.join();
    for (auto& t : callers)
        t.join();
    for (int c = 1; c < kCallers; ++c)
        EXPECT_EQ(0, results[c]) << "caller " << c;
    EXPECT_EQ(size_t(kCallers - 1), listener.log.count("BookmarkChanged"));
    EXPECT_EQ(-997, dm.bookmark("10.0.2.1"));
    // This device was bookmarked successfully above, so false here comes from the registry being
    // closed, not from the device's own state.
    EXPECT_FALSE(dm.isBookmarked("10.0.2.1"));
}

}  // namespace
}  // namespace TSL

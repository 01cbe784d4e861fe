// Object recycler: deletion on its own thread in arrival order, stop drains the queue, self-recycling objects.
#include "ObjectRecycler.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;

// What the tracked objects' destructors record: their tag and the deleting thread.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> deleted;
    std::vector<std::thread::id> threads;

    void record(int tag) {
        std::lock_guard<std::mutex> lock(mutex);
        deleted.push_back(tag);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return deleted.size() >= n; });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return deleted;
    }
};

class Tracked {
public:
    Tracked(Journal& journal, int tag) : mJournal(journal), mTag(tag) {}
    virtual ~Tracked() { mJournal.record(mTag); }

private:
    Journal& mJournal;
    int mTag;
};

// Holds its destructor until released, to keep the recycler's thread busy.
class Blocking final : public Tracked {
public:
    Blocking(Journal& journal, int tag, std::atomic<bool>& entered, std::atomic<bool>& release)
        : Tracked(journal, tag), mEntered(entered), mRelease(release) {}
    ~Blocking() override {
        mEntered = true;
        while (!mRelease)
            std::this_thread::sleep_for(1ms);
    }

private:
    std::atomic<bool>& mEntered;
    std::atomic<bool>& mRelease;
};

TEST(ObjectRecycler, DeletesInArrivalOrderOnItsOwnThread)
{
    Journal journal;
    ObjectRecycler<Tracked> recycler;
    ASSERT_EQ(recycler.start(), 0);
    for (int tag = 1; tag <= 3; ++tag)
        recycler.recycle(new Tracked(journal, tag));
    ASSERT_TRUE(journal.waitForCount(3));
    EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
    for (auto id : journal.threads)
        EXPECT_NE(id, std::this_thread::get_id());
    recycler.stop();
}

TEST(ObjectRecycler, StartTwiceIsBusyAndRestartsAfterStop)
{
    Journal journal;
    ObjectRecycler<Tracked> recycler;
    ASSERT_EQ(recycler.start(), 0);
    EXPECT_EQ(recycler.start(), eErrorCodeBusy);
    recycler.stop();
    ASSERT_EQ(recycler.start(), 0);
    recycler.recycle(new Tracked(journal, 7));
    ASSERT_TRUE(journal.waitForCount(1));
    recycler.stop();
}

TEST(ObjectRecycler, StopDeletesWhatIsStillQueuedBeforeItReturns)
{
    Journal journal;
    std::atomic<bool> entered{false}, release{false};
    ObjectRecycler<Tracked> recycler;
    ASSERT_EQ(recycler.start(), 0);
    recycler.recycle(new Blocking(journal, 1, entered, release));
    while (!entered)
        std::this_thread::sleep_for(1ms);
    // The thread is inside the first destructor; two more wait behind it.
    recycler.recycle(new Tracked(journal, 2));
    recycler.recycle(new Tracked(journal, 3));
    std::thread stopper([&] { recycler.stop(); });
    std::this_thread::sleep_for(20ms);
    release = true;
    stopper.join();
    EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
}

TEST(ObjectRecycler, ObjectsQueuedWithoutAThreadAreDeletedByStopAndByTheDestructor)
{
    Journal journal;
    {
        ObjectRecycler<Tracked> recycler;
        recycler.recycle(new Tracked(journal, 1));
        recycler.recycle(nullptr);
        recycler.recycle(new Tracked(journal, 2));
        recycler.stop();
        EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2}));
        recycler.recycle(new Tracked(journal, 3));  // after stop: kept until destruction
        EXPECT_EQ(journal.snapshot().size(), 2u);
    }
    EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
}

// An object with an event thread of its own whose destructor joins that thread, and which
// hands itself to the recycler from that thread: deleting it there would deadlock.
class SelfRecycling final {
public:
    SelfRecycling(ObjectRecycler<SelfRecycling>& recycler, Journal& journal)
        : mJournal(journal), mThread([this, &recycler] {
              while (!mConstructed)
                  std::this_thread::yield();
              recycler.recycle(this);  // from its own "listener callback"
              mThreadId = std::this_thread::get_id();
              mDone = true;
          }) {
        mConstructed = true;
    }
    ~SelfRecycling() {
        mThread.join();
        EXPECT_NE(std::this_thread::get_id(), mThreadId);
        EXPECT_TRUE(mDone);
        mJournal.record(0);
    }

private:
    Journal& mJournal;
    std::atomic<bool> mConstructed{false};
    std::atomic<bool> mDone{false};
    std::thread::id mThreadId;
    std::thread mThread;
};

TEST(ObjectRecycler, ObjectRecycledFromItsOwnThreadIsDeletedAfterThatThreadEnds)
{
    Journal journal;
    ObjectRecycler<SelfRecycling> recycler;
    ASSERT_EQ(recycler.start(), 0);
    for (int i = 0; i < 4; ++i)
        new SelfRecycling(recycler, journal);
    ASSERT_TRUE(journal.waitForCount(4));
    recycler.stop();
}

}  // namespace
}  // namespace TSL

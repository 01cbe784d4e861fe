// DataDistributor: configuration, allocation sizes, fan-out with a blocked listener, water levels, discards, release and pool memory.
#include "DataDistributor.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Every allocation of this test program is counted, so a test can show that the steady
// state allocates nothing.
namespace {
std::atomic<long> gAllocations{0};
}

// The replacements pair malloc with free; the compiler cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    // Relaxed order is enough, as the counter is a plain total and guards no other data.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, but operator new has to return a usable pointer even for size 0,
    // so one byte is requested instead.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Sized deallocation has to be replaced together with the plain form, so that memory from malloc
// goes back to free whichever one the compiler picks.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace TSL {
namespace {

using namespace std::chrono_literals;
using Data = DataDistributor::_Data;
using Config = DataDistributor::_Config;

// What a listener was told, on which thread.
struct Event {
    enum Kind { kReady, kDiscarded, kLow, kHigh } kind;
    int stamp;  // first int of the buffer for ready and discarded; the level otherwise
    int remaining;
    std::thread::id thread;
    bool intact;  // the buffer still held what the producer wrote
};

// Records every call; its delivery can be held at a gate to make the queue fill up.
class RecordingListener final : public DataDistributor::Listener {
public:
    // The tests record far fewer events than this, so adding one does not grow the vector.
    // Otherwise the recorder's own allocations would be counted in the steady-state test.
    RecordingListener() { mEvents.reserve(16384); }

    void onDataDistributorDataReady(DataDistributor*, Data* data, int remaining) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mInCallback;
        mChanged.notify_all();
        // Waiting at the gate gives up the mutex, so discards and warnings can still be recorded,
        // and events read, while the delivery is held. The ready event is added after the gate, so
        // a held buffer does not show up as delivered yet.
        mChanged.wait(lock, [this] { return !mGated; });
        --mInCallback;
        add(lock, Event::kReady, data, remaining);
        ++mReadyCount;
        // Runs with mMutex held, so the function must not call back into this listener's own
        // methods, which would lock the same mutex again.
        if (onReady)
            onReady(data);
    }
    void onDataDistributorDataDiscarded(DataDistributor*, Data* data) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Does not stop at the gate. A discard can run on the thread that pushes, which would
        // otherwise block while the test holds the gate.
        add(lock, Event::kDiscarded, data, 0);
    }
    void onDataDistributorLowWaterLevelWarning(DataDistributor*, int level) override { level_(Event::kLow, level); }
    void onDataDistributorHighWaterLevelWarning(DataDistributor*, int level) override { level_(Event::kHigh, level); }

    void gate(bool closed)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mGated = closed;
        mChanged.notify_all();
    }
    // Waits (bounded) until the delivery thread sits in onDataDistributorDataReady.
    bool waitInCallback()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Close the gate first. While it is open, the count goes up and down again under one hold
        // of the mutex, so a waiting test would not get to see it.
        return mChanged.wait_for(lock, 5s, [this] { return mInCallback > 0; });
    }
    bool waitForEvents(size_t n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts all kinds of event since construction, so callers pass a running total that
        // includes warnings and discards.
        return mChanged.wait_for(lock, 5s, [&] { return mEvents.size() >= n; });
    }
    bool waitForReady(int n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 5s, [&] { return mReadyCount >= n; });
    }
    std::vector<Event> events()
    {
        // Returns a copy taken under the lock, so a test can walk through it while the delivery
        // thread goes on adding events.
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::vector<int> stamps(Event::Kind kind)
    {
        std::vector<int> out;
        for (const Event& e : events())
            if (e.kind == kind)
                out.push_back(e.stamp);
        return out;
    }

    std::function<void(Data*)> onReady;  // extra work inside the ready callback

private:
    void add(std::unique_lock<std::mutex>&, Event::Kind kind, Data* data, int remaining)
    {
        int stamp = 0;
        memcpy(&stamp, data->data(), sizeof(stamp));
        // Repeats the pattern written by Produce: from offset 4 on, byte i is the low byte of
        // stamp + i, so stamp 7 puts 11 at offset 4. A buffer refilled for another stamp while it
        // was still held would normally break the match.
        bool intact = data->size >= 8;
        for (int i = 4; intact && i < data->size; ++i)
            intact = data->data()[i] == static_cast<unsigned char>(stamp + i);
        mEvents.push_back({kind, stamp, remaining, std::this_thread::get_id(), intact});
        mChanged.notify_all();
    }
    void level_(Event::Kind kind, int level)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Warnings carry no buffer, so the level takes the place of the stamp and intact is simply
        // true.
        mEvents.push_back({kind, level, 0, std::this_thread::get_id(), true});
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
    bool mGated = false;
    int mInCallback = 0;
    int mReadyCount = 0;
};

// Fills a buffer so that any listener can check it was not reused while it held it.
Data* Produce(DataDistributor& dd, int stamp, int size = 64)
{
    // Does not wait: an empty pool gives null, which callers have to check or let push refuse.
    Data* d = dd.acquire(size, 0);
    if (!d)
        return nullptr;
    memcpy(d->data(), &stamp, sizeof(stamp));
    for (int i = 4; i < size; ++i)
        d->data()[i] = static_cast<unsigned char>(stamp + i);
    // The listener's check runs over data->size bytes, so the size has to be set before the buffer
    // is pushed. It must be at least 8 for the buffer to count as intact.
    d->size = size;
    return d;
}

bool WaitForFreeBuffers(DataDistributor& dd, int n)
{
    // Polls for at least five seconds in steps of a millisecond. Polling is needed because a
    // listener records its event inside the callback, while the buffer goes back to the pool after
    // the callback has returned.
    for (int i = 0; i < 5000; ++i) {
        if (dd.freeBufferCount() == n)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class DataDistributorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(dd.init(&config), 0); }
    // With the default configuration this is 16 * 20 = 320.
    int poolSize() const { return config.maxListeners * config.queueCapacity; }

    // Declared before the distributor, so they outlive its delivery threads.
    RecordingListener l1, l2, l3;
    Config config;
    DataDistributor dd;
};

// ---------------------------------------------------------------------------------------
// Configuration and buffers

TEST(DataDistributorConfig, DefaultsAsDesigned)
{
    const Config c;
    const int got[] = {c.maxListeners,      c.queueCapacity, c.lowWaterLevel, c.highWaterLevel,
                       c.bufferCount,       c.initialBufferSize, c.maxDataSize, c.roundingClass};
    const int want[] = {16, 20, 4, 16, 320, 1024, 2097152, 3};
    // Compares by position, so both lists have to keep the same field order and length.
    EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want)));
}

TEST(DataDistributorConfig, RefusesFieldsThatMustBePositive)
{
    const struct {
        const char* name;
        // A pointer to member lets one loop spoil a different field per row while the rest of the
        // configuration keeps its valid defaults.
        int Config::*field;
    } cases[] = {
        {"listeners", &Config::maxListeners},
        {"queue capacity", &Config::queueCapacity},
        {"initial buffer size", &Config::initialBufferSize},
        {"largest data size", &Config::maxDataSize},
    };
    for (const auto& c : cases) {
        for (int bad : {0, -1}) {
            Config config;
            config.*c.field = bad;
            DataDistributor dd;
            EXPECT_EQ(dd.init(&config), eErrorCodeInvalid) << c.name << " " << bad;
            // A refused init must leave no pool behind, so even the smallest request gets nothing.
            EXPECT_EQ(dd.acquire(1, 0), nullptr) << c.name;
        }
    }
    DataDistributor dd;
    EXPECT_EQ(dd.init(nullptr), eErrorCodeInvalid);
}

TEST(DataDistributorConfig, InitSizesPoolFromListenersAndCapacity)
{
    Config config;
    config.maxListeners = 3;
    config.queueCapacity = 5;
    config.bufferCount = 1;
    DataDistributor dd;
    ASSERT_EQ(dd.init(&config), 0);
    // The pool holds 3 * 5 buffers, enough to fill every listener's queue with different ones. The
    // bufferCount of 1 set above does not limit it.
    EXPECT_EQ(dd.freeBufferCount(), 15);
    EXPECT_EQ(dd.allocatedBytes(), 0) << "buffers get memory only when first acquired";
}

TEST(DataDistributorConfig, SecondInitOnlyAfterReleaseWithAllBuffersBack)
{
    Config config;
    DataDistributor dd;
    ASSERT_EQ(dd.init(&config), 0);
    EXPECT_EQ(dd.init(&config), eErrorCodeBusy);
    Data* held = dd.acquire(10, 0);
    ASSERT_NE(held, nullptr);
    dd.release();
    EXPECT_EQ(dd.init(&config), eErrorCodeBusy) << "a buffer of the old pool is still out";
    // This was the last buffer of the released pool to come back. From here on nothing refers to
    // the old memory, and a new pool can be set up.
    dd.recycle(held);
    EXPECT_EQ(dd.init(&config), 0);
    EXPECT_NE(dd.acquire(10, 0), nullptr);
}

TEST(DataDistributorConfig, AllocationSizeFollowsRoundingClass)
{
    const struct {
        int roundingClass;
        int request;
        int capacity;
    } cases[] = {
        {3, 1, 8192},       {3, 8192, 8192},     {3, 8193, 16384},      {3, 2097152, 2097152},
        {0, 1, 1024},       {0, 1025, 2048},     {8, 1, 262144},        {9, 1, 131072},
        {-1, 131073, 262144}, {100, 5, 131072},
    };
    // The rows show capacities in steps of 1024 << class for classes 0, 3 and 8: in class 3 the
    // step is 8192, so 8193 bytes get 16384. Classes 9, -1 and 100 fall outside that range and use
    // steps of 131072, so 131073 bytes get 262144.
    for (const auto& c : cases) {
        Config config;
        config.roundingClass = c.roundingClass;
        DataDistributor dd;
        ASSERT_EQ(dd.init(&config), 0);
        Data* d = dd.acquire(c.request, 0);
        ASSERT_NE(d, nullptr) << c.roundingClass << "/" << c.request;
        EXPECT_EQ(d->capacity(), c.capacity) << c.roundingClass << "/" << c.request;
        EXPECT_EQ(d->refCount(), 0);
        d->data()[c.request - 1] = 1;  // the whole request is usable
        dd.recycle(d);
    }
}

TEST_F(DataDistributorTest, RefusesSizesOutsideOneToLargest)
{
    EXPECT_EQ(dd.acquire(0, 0), nullptr);
    EXPECT_EQ(dd.acquire(-5, 0), nullptr);
    EXPECT_EQ(dd.acquire(config.maxDataSize + 1, 0), nullptr);
    // The largest size itself is allowed; one byte more was refused above.
    EXPECT_NE(dd.acquire(config.maxDataSize, 0), nullptr);
}

TEST_F(DataDistributorTest, LargeEnoughFreeBufferIsReusedWithoutNewMemory)
{
    Data* big = dd.acquire(100000, 0);
    ASSERT_NE(big, nullptr);
    dd.recycle(big);
    const int64_t before = dd.allocatedBytes();
    Data* again = dd.acquire(5000, 0);
    // Any free buffer with enough capacity will do, so a request for 5000 bytes gets the big one
    // back rather than memory for an unused one.
    EXPECT_EQ(again, big);
    EXPECT_EQ(dd.allocatedBytes(), before);
    // Larger than anything free: that buffer's memory is replaced, not added to.
    dd.recycle(again);
    Data* bigger = dd.acquire(300000, 0);
    ASSERT_NE(bigger, nullptr);
    // The total equals the new capacity alone, so the old block was freed when the buffer grew.
    EXPECT_EQ(dd.allocatedBytes(), bigger->capacity());
}

TEST_F(DataDistributorTest, PushWithoutListenerReturnsBufferAtOnce)
{
    Data* d = Produce(dd, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dd.freeBufferCount(), poolSize() - 1);
    EXPECT_EQ(dd.push(d), 0);
    // Checked without waiting: with nobody to deliver to, push gives the buffer back before it
    // returns.
    EXPECT_EQ(dd.freeBufferCount(), poolSize());
    EXPECT_EQ(dd.acquire(64, 0), d);
}

TEST_F(DataDistributorTest, RefusesForeignBuffers)
{
    DataDistributor other;
    ASSERT_EQ(other.init(&config), 0);
    Data* foreign = other.acquire(10, 0);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(dd.push(foreign), eErrorCodeInvalid);
    EXPECT_EQ(dd.push(nullptr), eErrorCodeInvalid);
    // recycle reports nothing, so the unchanged count is the proof that the foreign buffer did not
    // enter this pool. It is then returned to its owner below.
    dd.recycle(foreign);
    EXPECT_EQ(dd.freeBufferCount(), poolSize());
    other.recycle(foreign);
}

TEST_F(DataDistributorTest, SecondRecycleOfAFreeBufferIsIgnored)
{
    Data* d = dd.acquire(10, 0);
    ASSERT_NE(d, nullptr);
    dd.recycle(d);
    dd.recycle(d);
    EXPECT_EQ(dd.freeBufferCount(), poolSize());
    EXPECT_EQ(dd.acquire(10, 0), d);
    // If the second recycle had put the buffer on the free list again, two callers would now hold
    // the same memory.
    EXPECT_NE(dd.acquire(10, 0), d) << "handed out twice";
}

// ---------------------------------------------------------------------------------------
// Registration

TEST_F(DataDistributorTest, RegTwiceIsRefusedAndUnknownUnregChangesNothing)
{
    RecordingListener& a = l1;
    RecordingListener& b = l2;
    EXPECT_EQ(dd.reg(nullptr), eErrorCodeInvalid);
    EXPECT_EQ(dd.reg(&a), 0);
    // A listener that is already registered is refused with the same code as one that is unknown
    // to unreg.
    EXPECT_EQ(dd.reg(&a), eErrorCodeNotExist);
    EXPECT_EQ(dd.unreg(&b), eErrorCodeNotExist);
    ASSERT_EQ(dd.push(Produce(dd, 7)), 0);
    ASSERT_TRUE(a.waitForEvents(1));
    EXPECT_EQ(a.stamps(Event::kReady), std::vector<int>{7}) << "delivered once, not twice";
}

TEST(DataDistributorRegistration, ListenerRegisteredBeforeInitGetsConfiguredCapacity)
{
    RecordingListener l;
    DataDistributor dd;
    ASSERT_EQ(dd.reg(&l), 0);
    Config config;
    config.queueCapacity = 2;
    config.highWaterLevel = 2;
    ASSERT_EQ(dd.init(&config), 0);
    l.gate(true);
    ASSERT_EQ(dd.push(Produce(dd, 1)), 0);
    // Buffer 1 has to be out of the queue before the next pushes. Then 2 and 3 fill the two
    // places, the second of them reaching the high level of 2, and 4 finds the queue full.
    ASSERT_TRUE(l.waitInCallback());
    for (int i = 2; i <= 4; ++i)
        ASSERT_EQ(dd.push(Produce(dd, i)), 0);
    // No waiting is needed here, because the warning and the discard are reported on the pushing
    // thread before push returns.
    EXPECT_EQ(l.stamps(Event::kHigh), std::vector<int>{2});
    EXPECT_EQ(l.stamps(Event::kDiscarded), std::vector<int>{4});
    l.gate(false);
    dd.release();
}

TEST_F(DataDistributorTest, UnregDropsQueuedBuffersSilently)
{
    RecordingListener& l = l1;
    ASSERT_EQ(dd.reg(&l), 0);
    l.gate(true);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(dd.push(Produce(dd, i)), 0);
    ASSERT_TRUE(l.waitInCallback());
    // Runs on another thread because unreg has to wait for the delivery that the gate is holding.
    // Called from here, it would block the thread that is to open the gate.
    auto unreg = std::async(std::launch::async, [&] { return dd.unreg(&l); });
    // Gives unreg time to take effect first. If the gate opened earlier, buffer 2 could still be
    // delivered.
    std::this_thread::sleep_for(20ms);
    l.gate(false);
    EXPECT_EQ(unreg.get(), 0);
    EXPECT_EQ(l.stamps(Event::kReady), std::vector<int>{1});
    EXPECT_TRUE(l.stamps(Event::kDiscarded).empty());
    // The full count right after unreg shows that it returned both the queued buffers and the one
    // being delivered before it ended.
    EXPECT_EQ(dd.freeBufferCount(), poolSize());
}

TEST_F(DataDistributorTest, ListenerCannotUnregOrReleaseFromItsOwnThread)
{
    RecordingListener& l = l1;
    std::promise<std::pair<int, int>> result;
    // Both calls run on the delivery thread, and both would have to wait for that same thread to
    // finish, so they must refuse instead of blocking. A promise can be set just once, which is
    // why the test pushes a single buffer.
    l.onReady = [&](Data*) { result.set_value({dd.unreg(&l), dd.release()}); };
    ASSERT_EQ(dd.reg(&l), 0);
    ASSERT_EQ(dd.push(Produce(dd, 1)), 0);
    auto f = result.get_future();
    // The wait is bounded, so calls that block each other show up as a failed check here.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_pair(int{eErrorCodeBusy}, int{eErrorCodeBusy}));
}

// ---------------------------------------------------------------------------------------
// Fan-out, water levels and discards

TEST_F(DataDistributorTest, FanOutKeepsFastListenersWhileOneIsBlocked)
{
    RecordingListener& blocked = l1;
    RecordingListener& fast1 = l2;
    RecordingListener& fast2 = l3;
    const auto producer = std::this_thread::get_id();
    ASSERT_EQ(dd.reg(&blocked), 0);
    ASSERT_EQ(dd.reg(&fast1), 0);
    ASSERT_EQ(dd.reg(&fast2), 0);
    blocked.gate(true);
    ASSERT_EQ(dd.push(Produce(dd, 1)), 0);
    ASSERT_TRUE(blocked.waitInCallback());  // holds buffer 1; the queue is empty again

    // Paced by the fast listeners, so that only the blocked one falls behind.
    constexpr int kPushes = 30;
    for (int i = 2; i <= kPushes; ++i) {
        ASSERT_EQ(dd.push(Produce(dd, i)), 0) << i;
        // Waits for this buffer before pushing the next, so the fast queues stay nearly empty and
        // cause no warnings or discards of their own. Ready events are counted rather than all
        // events, so nothing else could satisfy the wait.
        ASSERT_TRUE(fast1.waitForReady(i));
        ASSERT_TRUE(fast2.waitForReady(i));
    }

    std::vector<int> all;
    for (int i = 1; i <= kPushes; ++i)
        all.push_back(i);
    for (RecordingListener* fast : {&fast1, &fast2}) {
        EXPECT_EQ(fast->stamps(Event::kReady), all);
        for (const Event& e : fast->events())
            EXPECT_TRUE(e.intact) << "buffer " << e.stamp << " was reused while held";
    }

    // The blocked listener: warned when its queue reached 16 (push 17), then, with 20
    // waiting (pushes 2..21), every further push discarded for it on the producer's thread.
    std::vector<Event> early = blocked.events();
    // One warning and 30 - 21 = 9 discards, for pushes 22 to 30. Buffer 1 is still at the gate and
    // has not been recorded.
    ASSERT_EQ(early.size(), 1u + (kPushes - 21));
    EXPECT_EQ(early[0].kind, Event::kHigh);
    EXPECT_EQ(early[0].stamp, config.highWaterLevel);
    EXPECT_EQ(early[0].thread, producer);
    for (size_t i = 1; i < early.size(); ++i) {
        EXPECT_EQ(early[i].kind, Event::kDiscarded);
        // The entry at index 1 is push 22 and the one at index 9 is push 30, so the newest buffer
        // is dropped and the queued ones are kept.
        EXPECT_EQ(early[i].stamp, static_cast<int>(21 + i));
        EXPECT_EQ(early[i].thread, producer);
    }

    blocked.gate(false);
    // The 10 early events, the 21 deliveries and the low-water warning make 32.
    ASSERT_TRUE(blocked.waitForEvents(early.size() + 21 + 1));
    std::vector<int> ready, remaining;
    std::thread::id deliveryThread;
    int lowAfter = -1;
    for (const Event& e : blocked.events()) {
        if (e.kind == Event::kReady) {
            ready.push_back(e.stamp);
            remaining.push_back(e.remaining);
            deliveryThread = e.thread;
            EXPECT_TRUE(e.intact) << "buffer " << e.stamp << " was reused while queued";
        } else if (e.kind == Event::kLow) {
            EXPECT_EQ(e.stamp, config.lowWaterLevel);
            EXPECT_EQ(e.thread, deliveryThread);
            // Events are kept in order, so the last ready stamp seen so far is the delivery that
            // came just before the warning.
            lowAfter = ready.back();
        }
    }
    std::vector<int> want, wantRemaining;
    for (int i = 1; i <= 21; ++i) {
        want.push_back(i);
        // Buffer 1 left an empty queue behind when it was taken, so it reports 0. Buffer 2 is
        // taken from a full queue of 20 and reports 19, and the numbers fall from there to 0 at
        // buffer 21.
        wantRemaining.push_back(i == 1 ? 0 : 21 - i);
    }
    EXPECT_EQ(ready, want);
    EXPECT_EQ(remaining, wantRemaining);
    EXPECT_EQ(lowAfter, 21 - config.lowWaterLevel) << "low-water warning after the delivery leaving 4";
    EXPECT_NE(deliveryThread, producer);
    EXPECT_TRUE(WaitForFreeBuffers(dd, poolSize()));
}

TEST_F(DataDistributorTest, BufferReturnsOnlyWhenEveryListenerIsDone)
{
    RecordingListener& slow = l1;
    RecordingListener& quick = l2;
    ASSERT_EQ(dd.reg(&slow), 0);
    ASSERT_EQ(dd.reg(&quick), 0);
    slow.gate(true);
    Data* d = Produce(dd, 5);
    ASSERT_EQ(dd.push(d), 0);
    ASSERT_TRUE(quick.waitForEvents(1));
    ASSERT_TRUE(slow.waitInCallback());
    // The quick listener records its event before it gives up its reference. The pause lets that
    // happen, so that the one reference left is the slow listener's.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dd.freeBufferCount(), poolSize() - 1);
    EXPECT_EQ(d->refCount(), 1);
    slow.gate(false);
    EXPECT_TRUE(WaitForFreeBuffers(dd, poolSize()));
}

// discardAllData with n buffers queued behind the one being delivered; then one more push.
struct DiscardCase {
    const char* name;
    int queued;
};

class DataDistributorDiscard : public DataDistributorTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DataDistributorDiscard, DiscardsWhatIsQueuedAndDeliversWhatComesLater)
{
    const int queued = GetParam().queued;
    RecordingListener& l = l1;
    ASSERT_EQ(dd.reg(&l), 0);
    l.gate(true);
    ASSERT_EQ(dd.push(Produce(dd, 1)), 0);
    ASSERT_TRUE(l.waitInCallback());
    for (int i = 0; i < queued; ++i)
        ASSERT_EQ(dd.push(Produce(dd, 2 + i)), 0);
    // Buffer 1 is already being delivered and is not affected; the request covers what is waiting
    // behind it at this moment.
    dd.discardAllData();
    l.gate(false);
    // Waiting for the discards before the next push keeps buffer 100 clearly later than the
    // request. It also shows that the request does not stay in force: with nothing queued, it must
    // not swallow that buffer.
    ASSERT_TRUE(l.waitForEvents(1 + queued));
    const int later = 100;
    ASSERT_EQ(dd.push(Produce(dd, later)), 0);
    ASSERT_TRUE(l.waitForEvents(2 + queued));

    std::vector<int> discarded;
    for (int i = 0; i < queued; ++i)
        discarded.push_back(2 + i);
    EXPECT_EQ(l.stamps(Event::kDiscarded), discarded);
    EXPECT_EQ(l.stamps(Event::kReady), (std::vector<int>{1, later}));
    std::thread::id delivery;
    for (const Event& e : l.events()) {
        // Ready events come from the delivery thread, so they supply the thread that the discards
        // are compared with.
        if (e.kind == Event::kReady)
            delivery = e.thread;
    }
    for (const Event& e : l.events()) {
        if (e.kind == Event::kDiscarded) {
            EXPECT_EQ(e.thread, delivery) << "requested discards run on the listener's thread";
        }
    }
    EXPECT_TRUE(WaitForFreeBuffers(dd, poolSize()));
}

// Runs the test once per row. The lambda turns the row's name into the test's name, where
// GoogleTest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DataDistributorDiscard,
                         ::testing::Values(DiscardCase{"ThreeQueued", 3}, DiscardCase{"NothingQueued", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Waiting for buffers, release

class DataDistributorSmallPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pool gets 1 * 2 buffers although bufferCount keeps its default of 320. SetUp takes
        // both, so the tests of this fixture start with an empty pool.
        config.maxListeners = 1;
        config.queueCapacity = 2;
        ASSERT_EQ(dd.init(&config), 0);
        a = dd.acquire(10, 0);
        b = dd.acquire(10, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }

    Config config;
    DataDistributor dd;
    Data* a = nullptr;
    Data* b = nullptr;
};

TEST_F(DataDistributorSmallPool, EmptyPoolGivesNothingWithoutWaitAndAfterTimedWait)
{
    EXPECT_EQ(dd.acquire(10, 0), nullptr);
    const int64_t start = TickMillis();
    EXPECT_EQ(dd.acquire(10, 100), nullptr);
    EXPECT_GE(TickMillis() - start, 100);
}

TEST_F(DataDistributorSmallPool, WaitingAcquireGetsARecycledBuffer)
{
    std::thread giver([&] {
        std::this_thread::sleep_for(50ms);
        dd.recycle(b);
    });
    // Getting b, the very buffer that was given back, shows that the recycle ended the wait and
    // that no other buffer was made.
    EXPECT_EQ(dd.acquire(10, 5000), b);
    giver.join();
}

TEST_F(DataDistributorSmallPool, ReleaseWakesUnlimitedAcquireWithNothing)
{
    auto waiting = std::async(std::launch::async, [&] { return dd.acquire(10, -1); });
    // Still not finished after 50 ms, so the call is really blocked when release comes.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    dd.release();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
    for (int ms : {0, 50, -1})
        EXPECT_EQ(dd.acquire(10, ms), nullptr) << ms;
    // Buffers the producer held across the release are freed when they come back.
    dd.recycle(a);
    dd.recycle(b);
    EXPECT_EQ(dd.allocatedBytes(), 0);
}

TEST_F(DataDistributorTest, ReleaseWithBuffersQueuedAndOutFreesEverything)
{
    RecordingListener& l = l1;
    ASSERT_EQ(dd.reg(&l), 0);
    l.gate(true);
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(dd.push(Produce(dd, i, 100000)), 0);
    ASSERT_TRUE(l.waitInCallback());
    Data* out = Produce(dd, 9, 100000);
    ASSERT_NE(out, nullptr);
    // release waits for the delivery held at the gate, so it needs a thread of its own while this
    // one opens the gate.
    auto released = std::async(std::launch::async, [&] { return dd.release(); });
    std::this_thread::sleep_for(20ms);
    l.gate(false);
    EXPECT_EQ(released.get(), 0);
    // Buffers 2 to 5 were still queued. They are dropped without being delivered, and their memory
    // is freed.
    EXPECT_EQ(l.stamps(Event::kReady), std::vector<int>{1});
    EXPECT_EQ(dd.allocatedBytes(), out->capacity()) << "only the producer's buffer keeps memory";
    EXPECT_EQ(dd.push(out), 0);  // no listener left: straight back, and freed
    EXPECT_EQ(dd.allocatedBytes(), 0);
}

// ---------------------------------------------------------------------------------------
// Steady state

TEST_F(DataDistributorTest, PoolMemoryStaysBoundedAsFrameSizesVary)
{
    // Three frames in flight at a time, each of any size up to the largest: only buffers
    // that are in flight together may ever hold memory, not every buffer of the pool.
    constexpr int kInFlight = 3;
    uint32_t seed = 1;
    for (int round = 0; round < 2000; ++round) {
        Data* frames[kInFlight];
        for (Data*& frame : frames) {
            // A fixed seed gives the same sequence of sizes in each run, and unsigned arithmetic
            // wraps by definition. The sizes derived from it go from 8 to one below the largest
            // allowed.
            seed = seed * 1664525u + 1013904223u;
            // Only the size matters here: filling megabytes byte by byte six thousand times
            // took minutes in the sanitizer builds.
            const int size = 8 + static_cast<int>(seed % static_cast<uint32_t>(config.maxDataSize - 8));
            frame = dd.acquire(size, 0);
            ASSERT_NE(frame, nullptr) << round;
            // Touches every requested byte, so a buffer with too little memory would be noticed by
            // the sanitizers.
            memset(frame->data(), round & 0xFF, static_cast<size_t>(size));
            frame->size = size;
        }
        for (Data* d : frames)
            ASSERT_EQ(dd.push(d), 0);  // no listener: straight back to the pool
    }
    // The limit is 3 * 2097152 = 6291456 bytes. To stay below it, the pool has to reuse or replace
    // the memory of the few buffers in use instead of growing one unused buffer after another.
    EXPECT_LE(dd.allocatedBytes(), kInFlight * int64_t{config.maxDataSize}) << "buffers grew across the pool";
}

TEST_F(DataDistributorTest, SteadyStateAllocatesNothing)
{
    ASSERT_EQ(dd.reg(&l1), 0);
    ASSERT_EQ(dd.reg(&l2), 0);
    const auto run = [&](int from, int n) {
        for (int i = from; i < from + n; ++i) {
            // Sizes go through 1000 to 5000 bytes, so stamp 7 gets 1000 + 2 * 1000 = 3000. Two
            // listeners can hold far fewer than 320 buffers, so the pool does not run empty here.
            Data* d = Produce(dd, i, 1000 + (i % 5) * 1000);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(dd.push(d), 0);
        }
        // The recorder counts from the beginning, so the second run waits for 100 + 1000 events
        // and not just for its own. A discard counts too, so the wait also ends if a listener
        // falls behind.
        ASSERT_TRUE(l1.waitForEvents(static_cast<size_t>(from + n)));
        ASSERT_TRUE(l2.waitForEvents(static_cast<size_t>(from + n)));
        ASSERT_TRUE(WaitForFreeBuffers(dd, poolSize()));
    };
    // Every buffer gets its memory first: how many are in flight at once varies from run
    // to run, and a buffer's first use is allowed to allocate.
    std::vector<Data*> all;
    // Takes buffers until acquire returns null. Asking for 5000 bytes gives them room for the
    // largest size used by run, so none has to grow later.
    for (Data* d; (d = dd.acquire(5000, 0));)
        all.push_back(d);
    ASSERT_EQ(static_cast<int>(all.size()), poolSize());
    for (Data* d : all)
        dd.recycle(d);
    // A first run gets one-time allocations out of the way, so that the count taken next starts
    // from a settled state.
    run(0, 100);
    const long before = gAllocations.load();
    run(100, 1000);
    // The counter covers all threads of the program, so this includes the delivery threads and the
    // listeners as well as push and acquire.
    EXPECT_EQ(gAllocations.load() - before, 0);
}

}  // namespace
}  // namespace TSL

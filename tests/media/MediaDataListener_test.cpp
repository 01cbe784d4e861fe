// MediaDataListener on a real DataDistributor: delivery to the sink, force stop, the busy state, queue warnings, tags, the stop hand-shake.
#include "MediaDataListener.h"

#include "CapturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TSL::DataDistributor;
using TSL::test::CapturedLog;
using namespace std::chrono_literals;

// Runs a MediaDataListener on a real DataDistributor and watches it from two sides: the blocks
// that reach its sink and the lines it logs. A test binds a sink, registers the listener and
// pushes blocks, which the distributor hands over on a thread of its own, so results are waited
// for and not read at once. GatedSink can hold that thread inside a sink call, which makes the
// busy state and a full queue repeatable. Waits on the sink give up after this deadline, so a lost
// block ends in a failed test and not in a hang.
constexpr auto kDeadline = 10s;

// A sink that records what it got and can be held at a gate.
class GatedSink {
public:
    // Records the block and announces it before waiting at the gate, so a held call already counts
    // as entered. The bytes are copied because the buffer goes back to the distributor's pool
    // after the call.
    void operator()(unsigned char* data, int size)
    {
        std::unique_lock<std::mutex> lock(mLock);
        mBlocks.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(size));
        ++mEntered;
        mChanged.notify_all();
        // The wait gives up mLock while it sleeps; otherwise open(), waitEntered() and blocks()
        // could not run while a call is held. With the gate open it returns at once.
        mChanged.wait(lock, [this] { return mOpen; });
    }
    // Needs no notification: closing affects calls that reach the gate later and wakes nobody.
    void close()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    // The count runs from the sink's construction and is compared with >=, so blocks that arrived
    // before the wait began are included. Returns false when the deadline passes.
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kDeadline, [&] { return mEntered >= count; });
    }
    std::vector<std::string> blocks()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mBlocks;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = true;
    int mEntered = 0;
    std::vector<std::string> mBlocks;
};

// One distributor with the source engine's levels and one listener under test.
class ListenerFixture : public testing::Test {
protected:
    void SetUp() override
    {
        DataDistributor::_Config config;
        config.maxListeners = 2;  // room for blocks in the sink, the queue and discarded ones
        config.queueCapacity = 20;
        config.lowWaterLevel = 4;
        config.highWaterLevel = 16;
        ASSERT_EQ(queue.init(&config), 0);
    }
    // Releases the distributor before the members are destroyed. The gate and the listener are
    // declared after the queue and so go first, while the queue could still be delivering to them.
    void TearDown() override { queue.release(); }

    // Wraps the gate in a lambda because its mutex makes it impossible to copy; the test and the
    // sink then share one object.
    void bindGate() { listener.BindSink([this](unsigned char* d, int n) { gate(d, n); }); }
    void reg() { ASSERT_EQ(queue.reg(&listener), 0); }
    void push(const std::string& text)
    {
        DataDistributor::_Data* data = queue.acquire(static_cast<int>(text.size()), 5000);
        ASSERT_NE(data, nullptr);
        memcpy(data->data(), text.data(), text.size());
        data->size = static_cast<int>(text.size());
        // A block discarded because the queue is full must give 0 here as well:
        // FullQueueDiscardsAndBothWaterLevelsWarn pushes one block too many through this helper.
        ASSERT_EQ(queue.push(data), 0);
    }

    CapturedLog log;
    DataDistributor queue;
    MediaDataListener listener{MediaDataListener::kKindVideo, false};
    GatedSink gate;
};

TEST_F(ListenerFixture, HandsEachBlockToTheSinkInOrder)
{
    bindGate();
    reg();
    for (const char* text : {"one", "two", "three"})
        push(text);
    ASSERT_TRUE(gate.waitEntered(3));
    EXPECT_EQ(gate.blocks(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(log.logger.count("[VideoDataListener] Drop"), 0u);
}

TEST_F(ListenerFixture, ForceStopDropsBlocksWithoutCallingTheSinkUntilCleared)
{
    bindGate();
    reg();
    listener.ForceStop(true);
    push("a");
    push("b");
    // Both drops must be seen before the stop is cleared. A block still queued at that moment
    // would reach the sink, and the list would no longer be just "c".
    ASSERT_TRUE(log.logger.waitFor("[VideoDataListener] Drop data for Stopping", 2));
    listener.ForceStop(false);
    push("c");
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_EQ(gate.blocks(), std::vector<std::string>{"c"});
}

TEST_F(ListenerFixture, WithoutASinkBlocksAreConsumedSilently)
{
    reg();
    constexpr int kPool = 40;
    // Fewer than the low-water level, so not even a warning is logged.
    for (int i = 0; i < 3; ++i)
        push("x");
    // Every buffer comes back only once the listener has let go of it.
    std::vector<DataDistributor::_Data*> taken;
    // Takes 40 buffers, which equals maxListeners 2 times queueCapacity 20, and returns none in
    // between, so a buffer the listener had kept would be missed here.
    for (int i = 0; i < kPool; ++i) {
        DataDistributor::_Data* data = queue.acquire(1, 10000);
        ASSERT_NE(data, nullptr) << i;
        taken.push_back(data);
    }
    for (DataDistributor::_Data* data : taken)
        queue.recycle(data);
    EXPECT_TRUE(log.logger.lines().empty());
}

TEST_F(ListenerFixture, TransmissionIsNotOverOnlyWhileTheSinkRuns)
{
    bindGate();
    reg();
    EXPECT_TRUE(listener.GetTransmissionState());
    // Closed before the push, so the sink call cannot finish before the state is read.
    gate.close();
    push("held");
    ASSERT_TRUE(gate.waitEntered(1));
    EXPECT_FALSE(listener.GetTransmissionState());
    gate.open();
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // open() only wakes the delivery thread; the sink call returns a little later, so the state is
    // polled.
    while (!listener.GetTransmissionState() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(listener.GetTransmissionState());
    EXPECT_GE(log.logger.count("[VideoDataListener] Transmission Over: N"), 1u);
    // Two answers of Y are certain, one before the block and one after it. The polling may add
    // more lines, hence >=.
    EXPECT_GE(log.logger.count("[VideoDataListener] Transmission Over: Y"), 2u);
}

// One block held in the sink, twenty queued behind it, the twenty-second discarded; on
// the way up the high-water warning, on the way down the low-water warning.
TEST_F(ListenerFixture, FullQueueDiscardsAndBothWaterLevelsWarn)
{
    bindGate();
    reg();
    gate.close();
    push("0");
    // Block 0 has to be inside the sink before the queue is filled, so that it takes up no queue
    // place. Then 1 to 20 fill the capacity of 20, and 21 is the one discarded.
    ASSERT_TRUE(gate.waitEntered(1));
    for (int i = 1; i < 22; ++i)
        push(std::to_string(i));
    EXPECT_EQ(log.logger.count("[VideoDataListener] *** Discard the latest data due to the queue is full ***"), 1u);
    // An exact list and not a minimum: the warning comes once at size 16 and is not repeated at 17
    // to 20.
    EXPECT_EQ(log.logger.matching("[VideoDataListener] *** Get the Notify of High WaterLevel"),
              std::vector<std::string>{
                  "[VideoDataListener] *** Get the Notify of High WaterLevel Warning and the queue size 16 ***"});
    gate.open();
    // Blocks 0 to 20 make 21 calls. The text "21" never arrives, as the order check below
    // confirms.
    ASSERT_TRUE(gate.waitEntered(21));
    ASSERT_TRUE(log.logger.waitFor("[VideoDataListener] *** Get the Notify of Low WaterLevel"));
    EXPECT_EQ(log.logger.matching("[VideoDataListener] *** Get the Notify of Low WaterLevel"),
              std::vector<std::string>{
                  "[VideoDataListener] *** Get the Notify of Low WaterLevel Warning and the queue size 4 ***"});
    const std::vector<std::string> blocks = gate.blocks();
    ASSERT_EQ(blocks.size(), 21u);
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(blocks[static_cast<size_t>(i)], std::to_string(i));
}

TEST(MediaDataListener, TagFollowsTheKind)
{
    // Kinds 1 and 2 have tags of their own; 3, 7 and 0 share the thumbnail tag, so an unknown kind
    // is accepted and not refused.
    struct Case {
        int kind;
        const char* tag;
    } cases[] = {
        {1, "AudioDataListener"}, {2, "VideoDataListener"}, {3, "ThumbnailDataListener"},
        {7, "ThumbnailDataListener"}, {0, "ThumbnailDataListener"},
    };
    for (const Case& c : cases) {
        // A new capture for each kind, so that the one state query must leave exactly one line.
        CapturedLog log;
        MediaDataListener listener(c.kind, false);
        EXPECT_TRUE(listener.GetTransmissionState());
        EXPECT_EQ(log.logger.lines(), std::vector<std::string>{std::string("[") + c.tag + "] Transmission Over: Y"})
            << c.kind;
        EXPECT_EQ(listener.GetKind(), c.kind);
    }
}

TEST(MediaDataListener, ErrorAndWarningTexts)
{
    CapturedLog log;
    MediaDataListener listener(MediaDataListener::kKindAudio, true);
    EXPECT_TRUE(listener.GetFlag());
    // Both notifications are called directly with a null distributor, so the texts must come from
    // the number passed in alone.
    listener.onDataDistributorError(nullptr, -985);
    listener.onDataDistributorLowWaterLevelWarning(nullptr, 4);
    EXPECT_EQ(log.logger.lines(), (std::vector<std::string>{
                                      "[AudioDataListener] *** Get the Error Code of Media Data Listener -985 ***",
                                      "[AudioDataListener] *** Get the Notify of Low WaterLevel Warning and the queue "
                                      "size 4 ***",
                                  }));
}

// The control thread's stop: ForceStop(true), then wait for GetTransmissionState(). Once
// both have happened no sink call may start, while a producer keeps pushing.
TEST_F(ListenerFixture, NoSinkCallStartsAfterForceStopAndTransmissionOver)
{
    std::atomic<bool> stopped{false};
    std::atomic<int> violations{0};
    std::atomic<int> calls{0};
    listener.BindSink([&](unsigned char*, int) {
        // stopped is raised only after the listener has reported the transmission over, so a call
        // that sees it set has started too late.
        if (stopped.load())
            violations.fetch_add(1);
        calls.fetch_add(1);
    });
    reg();
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        while (producing.load()) {
            // Null means that no buffer is free at the moment, and the producer yields and tries
            // again. The push result is ignored because a full queue is expected here.
            if (DataDistributor::_Data* data = queue.acquire(8, 0)) {
                data->size = 8;
                queue.push(data);
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int round = 0; round < 40; ++round) {
        // Waits for a new sink call first, so that the stop meets a stream that is really flowing.
        // The deadline taken next covers both waits of the round.
        const int before = calls.load();
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (calls.load() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        listener.ForceStop(true);
        while (!listener.GetTransmissionState() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        stopped.store(true);
        // Two more drops while stopped is set prove that blocks kept coming during the window.
        // Without them, zero violations could simply mean that nothing was delivered.
        const size_t drops = log.logger.count("[VideoDataListener] Drop data for Stopping");
        const bool dropping = log.logger.waitFor("[VideoDataListener] Drop data for Stopping", drops + 2);
        // The flag goes down before the stop is cleared. In the opposite order a permitted sink
        // call could still see it set and be counted as a violation.
        stopped.store(false);
        listener.ForceStop(false);
        if (!dropping) {
            // Records the failure and leaves the loop. A fatal assertion would return from the
            // body with the producer still joinable, and destroying such a thread ends the
            // process.
            ADD_FAILURE() << "no drops after the stop in round " << round;
            break;
        }
    }
    producing.store(false);
    producer.join();
    // The sink uses this body's locals: its delivery thread ends before they do.
    ASSERT_EQ(queue.unreg(&listener), 0);
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace

// A SourceEngine whose deliveries are recorded for tests, with a sound sink that can be held.
#pragma once

#include "SourceEngine.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace TSL::test {

// Turns the engine's four delivery callbacks into recorded lists that a test can wait on and
// inspect. A callback copies its bytes and meta under one mutex, then wakes the condition variable
// on which WaitFor re-checks its predicate. The sound callback can also be parked inside the call
// with HoldSound, which keeps the engine's sound delivery busy while a test looks at queues or
// shutdown. Tests read the public lists inside Read or WaitFor, because deliveries may still be
// adding to them.
class RecordingEngine final : public SourceEngine {
public:
    struct Unit {
        std::vector<uint8_t> bytes;
        VideoMeta meta;
    };
    struct Block {
        std::vector<uint8_t> bytes;
        uint64_t timestamp;
    };
    struct Thumbnail {
        std::vector<uint8_t> jpeg;
        ThumbnailMeta meta;
    };

    RecordingEngine() = default;
    // The owner stops deliveries before its members go.
    ~RecordingEngine() { Uninit(); }

    void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto* bytes = static_cast<const uint8_t*>(data);
        units.push_back({std::vector<uint8_t>(bytes, bytes + size), *meta});
        mChanged.notify_all();
    }
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int size) override
    {
        std::unique_lock<std::mutex> lock(mLock);
        // Counted before the wait, so a test can tell that a delivery is inside the callback
        // although its block is not yet recorded.
        ++soundCallsEntered;
        mChanged.notify_all();
        // The wait gives up the lock, so video, thumbnails and Read go on while sound is held.
        mChanged.wait(lock, [this] { return !mHoldSound; });
        const auto* bytes = static_cast<const uint8_t*>(data);
        blocks.push_back({std::vector<uint8_t>(bytes, bytes + size), meta->timestamp});
        mChanged.notify_all();
    }
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        thumbnails.push_back({std::vector<uint8_t>(bytes, bytes + size), *meta});
        mChanged.notify_all();
    }
    void onSourceEngineEventNotify(int event) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        events.push_back(event);
        mChanged.notify_all();
    }

    void HoldSound(bool hold)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mHoldSound = hold;
        mChanged.notify_all();
    }
    // Waits until done() holds (called under the record lock); false after the limit.
    template <class Done>
    bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate runs with the lock already held, so it must read the lists directly;
        // calling Read or HoldSound from it would lock the same mutex twice.
        return mChanged.wait_for(lock, limit, [&] { return done(); });
    }
    template <class Reader>
    auto Read(Reader read)
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Plain auto returns by value, so the result stays valid after the lock is released.
        return read();
    }
    void Clear()
    {
        // The count of entered sound calls and the hold state survive a Clear.
        std::lock_guard<std::mutex> lock(mLock);
        units.clear();
        blocks.clear();
        thumbnails.clear();
        events.clear();
    }

    using SourceEngine::OnPassAudioData;
    using SourceEngine::OnPassScreenThumbnail;
    using SourceEngine::OnPassVideoData;

    // Guarded by the record lock (Read, WaitFor).
    std::vector<Unit> units;
    std::vector<Block> blocks;
    std::vector<Thumbnail> thumbnails;
    std::vector<int> events;
    int soundCallsEntered = 0;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mHoldSound = false;
};

// Waits short enough for tests; the statistics tick stays real.
inline SourceEngine::Timing FastTiming()
{
    SourceEngine::Timing timing;
    timing.thumbnailStartDelay = std::chrono::milliseconds(10);
    timing.thumbnailPause = std::chrono::milliseconds(10);
    timing.drainPoll = std::chrono::milliseconds(2);
    timing.providerPoll = std::chrono::milliseconds(5);
    timing.dataFlowSettle = std::chrono::milliseconds(2);
    return timing;
}

}  // namespace TSL::test

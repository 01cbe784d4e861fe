// The libkfuvc stand-in: gadget modes recorded, camera frames copied into a bounded queue
// that a consumer thread drains into the record folder.
#include "kfuvc.h"
#include "kfuvc_testctl.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Plays the gadget library inside the process: the C calls and the kfuvc_test functions all
// forward to one Gadget. A successful init sets the mode and starts the consumer thread; enqueue
// then copies frames into the queue. The consumer writes each frame to the record folder, keeps a
// copy for frames() and hands the buffer back for reuse. The threads share this state under mLock
// and signal each other through mChanged.
constexpr int kRefused = -1;
constexpr const char* kRecordDirVariable = "KFUVC_RECORD_DIR";
constexpr const char* kStreamFileName = "camera.h264";
// One line a kf_usbg_init call: the mode it was given, as a decimal number.
constexpr const char* kModesFileName = "modes.txt";
constexpr uint8_t kJpegStart[] = {0xFF, 0xD8};

bool HasCamera(int mode)
{
    // Sound only and the initial -1 both fail here, so enqueue refuses frames until a camera mode
    // is set.
    return mode == KF_USBG_MODE_CAMERA_AND_SOUND || mode == KF_USBG_MODE_CAMERA_ONLY;
}

// Writes all of data to fd; false on an error.
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            return false;
        }
        // write may take only part of the data: with 60 of 100 bytes taken, the next round offers
        // the other 40.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The one gadget of the process. mLock guards everything below it; the consumer thread
// takes frames off mQueue and writes them with the lock released.
class Gadget final {
public:
    // The thread uses the lock, the queue and the counters, so it must end before they are
    // destroyed. Destroying a joinable std::thread would also terminate the process.
    ~Gadget() { stopConsumer(); }

    int init(int mode)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // Recorded before any test, so calls that are refused or have an injected result are
        // listed too.
        mModes.push_back(mode);
        // A test outside the process reads the modes from the record folder.
        if (const char* dir = getenv(kRecordDirVariable); dir != nullptr && *dir != '\0') {
            recordMode(dir, mode);
        }
        // Returns before mMode is set and the consumer started, so even an injected 0 does not
        // make enqueue accept frames.
        if (mInitInjected) {
            return mInitResult;
        }
        if (mode < KF_USBG_MODE_CAMERA_AND_SOUND || mode > KF_USBG_MODE_SOUND_ONLY) {
            return kRefused;
        }
        mMode = mode;
        // A later init changes only the mode; the thread and its record folder stay until reset().
        // mStopping must be cleared here because stopConsumer leaves it true.
        if (!mConsumer.joinable()) {
            const char* dir = getenv(kRecordDirVariable);
            mRecordDir = dir ? dir : "";
            mStopping = false;
            mConsumer = std::thread([this] { consume(); });
        }
        return 0;
    }

    int enqueue(const void* data, int32_t size)
    {
        std::vector<uint8_t> buffer;
        {
            std::lock_guard<std::mutex> lock(mLock);
            // An injected 0 counts as enqueued although no frame is queued, so consumed will not
            // catch up with enqueued in that case.
            if (mEnqueueInjected) {
                (mEnqueueResult == 0 ? mCounters.enqueued : mCounters.refused)++;
                return mEnqueueResult;
            }
            if (!data || size <= 0 || size > kfuvc_test::kMaxFrameSize || !HasCamera(mMode)) {
                mCounters.refused++;
                return kRefused;
            }
            // A reused buffer keeps its capacity, so the assign below allocates only when the new
            // frame is larger.
            if (!mFree.empty()) {
                buffer = std::move(mFree.back());
                mFree.pop_back();
            }
        }
        // The copy runs without the lock so a consumer write never waits on it.
        const auto* bytes = static_cast<const uint8_t*>(data);
        buffer.assign(bytes, bytes + size);
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Tested under the second lock, as other producers may have added frames during the
            // copy. With 16 frames waiting, the 17th pushes out the oldest and 16 remain; the lost
            // frame stays in enqueued and is also counted in dropped.
            if (mQueue.size() >= kfuvc_test::kQueueCapacity) {
                recycle(std::move(mQueue.front()));
                mQueue.pop_front();
                mCounters.dropped++;
            }
            mQueue.push_back(std::move(buffer));
            mCounters.enqueued++;
        }
        // The consumer and the waitConsumed callers share this condition variable, so waking just
        // one thread might wake the wrong one.
        mChanged.notify_all();
        return 0;
    }

    void reset()
    {
        // Called before taking mLock, since the consumer needs that lock to finish and the join
        // would otherwise never return.
        stopConsumer();
        std::lock_guard<std::mutex> lock(mLock);
        mQueue.clear();
        mFree.clear();
        mModes.clear();
        mKept.clear();
        mCounters = {};
        mMode = -1;
        mInitInjected = mEnqueueInjected = mStalled = false;
        mStillNumber = 0;
    }

    void injectInit(bool on, int result)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mInitInjected = on;
        mInitResult = result;
    }
    void injectEnqueue(bool on, int result)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnqueueInjected = on;
        mEnqueueResult = result;
    }
    void stall(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStalled = on;
        }
        // The consumer's wait condition includes mStalled, so clearing the stall must wake it even
        // when no new frame arrives.
        mChanged.notify_all();
    }

    std::vector<int> modes()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mModes;
    }
    kfuvc_test::Counters counters()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCounters;
    }
    std::vector<std::vector<uint8_t>> frames()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return {mKept.begin(), mKept.end()};
    }
    bool waitConsumed(uint64_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // The count runs from the last reset, not from this call, so the wait ends at once if
        // enough frames are already consumed.
        return mChanged.wait_for(lock, limit, [&] { return mCounters.consumed >= count; });
    }

private:
    void stopConsumer()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Set under the lock so that the consumer cannot miss the wake-up between testing its
            // condition and going to sleep.
            mStopping = true;
        }
        mChanged.notify_all();
        if (mConsumer.joinable()) {
            mConsumer.join();
        }
    }

    void recycle(std::vector<uint8_t> buffer)
    {
        // Keeps at most 16 spare buffers; a further one is freed when the parameter goes out of
        // scope.
        if (mFree.size() < kfuvc_test::kQueueCapacity) {
            mFree.push_back(std::move(buffer));
        }
    }

    // Consumer thread: one frame at a time, written with the lock released.
    void consume()
    {
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            // A stop wins over waiting frames and over a stall: whatever is still queued is
            // neither written nor counted as consumed.
            mChanged.wait(lock, [&] { return mStopping || (!mStalled && !mQueue.empty()); });
            if (mStopping) {
                return;
            }
            std::vector<uint8_t> frame = std::move(mQueue.front());
            mQueue.pop_front();
            const std::string dir = mRecordDir;
            // 0 marks a frame that is not a still. A JPEG, a stream unit and another JPEG get 1, 0
            // and 2, and the number advances even when nothing is recorded.
            const unsigned still = isStill(frame) ? ++mStillNumber : 0;
            lock.unlock();
            if (!dir.empty()) {
                record(dir, still, frame);
            }
            std::vector<uint8_t> kept = frame;  // copied here so producers never wait on it
            lock.lock();
            if (mKept.size() >= kfuvc_test::kKeptFrames) {
                mKept.pop_front();
            }
            mKept.push_back(std::move(kept));
            recycle(std::move(frame));
            // Counted after the file write and the move into mKept, so once waitConsumed returns,
            // the frames it waited for have been through both.
            mCounters.consumed++;
            mChanged.notify_all();
        }
    }

    static bool isStill(const std::vector<uint8_t>& frame)
    {
        // The size test comes first so that memcmp never reads beyond a frame of one byte.
        return frame.size() >= sizeof(kJpegStart) && memcmp(frame.data(), kJpegStart, sizeof(kJpegStart)) == 0;
    }

    static void recordMode(const std::string& dir, int mode)
    {
        const std::string path = dir + "/" + kModesFileName;
        // O_APPEND adds to lines already in the file, including those left by an earlier run.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const std::string line = std::to_string(mode) + "\n";
        if (fd < 0 || !WriteAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
            fprintf(stderr, "kfuvc stand-in: cannot write %s\n", path.c_str());
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    // Stills each to still-NNNN.jpg (numbered from 1), everything else appended to the stream.
    // A still is written under a hidden name and renamed, so a reader never sees half of it.
    static void record(const std::string& dir, unsigned still, const std::vector<uint8_t>& frame)
    {
        std::string path = dir + "/" + kStreamFileName;
        std::string partial;
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
        // Still 7 becomes still-0007.jpg. O_TRUNC clears a leftover partial file of the same name,
        // while the stream keeps growing by appending.
        if (still) {
            char name[32];
            snprintf(name, sizeof(name), "still-%04u.jpg", still);
            path = dir + "/" + name;
            partial = dir + "/." + name;
            flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC;
        }
        const std::string& target = partial.empty() ? path : partial;
        const int fd = open(target.c_str(), flags, 0644);
        bool written = fd >= 0 && WriteAll(fd, frame.data(), frame.size());
        if (fd >= 0) {
            // close stands first in the expression so that it runs even after a failed write; its
            // own error also marks the frame as not written.
            written = close(fd) == 0 && written;
        }
        if (written && !partial.empty()) {
            written = rename(partial.c_str(), path.c_str()) == 0;
        }
        if (!written) {
            fprintf(stderr, "kfuvc stand-in: cannot write %s\n", path.c_str());
        }
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::thread mConsumer;
    bool mStopping = false;
    int mMode = -1;  // no gadget set up
    std::string mRecordDir;
    std::deque<std::vector<uint8_t>> mQueue;
    std::vector<std::vector<uint8_t>> mFree;  // buffers to reuse, so steady traffic allocates nothing
    std::deque<std::vector<uint8_t>> mKept;
    std::vector<int> mModes;
    kfuvc_test::Counters mCounters;
    bool mInitInjected = false;
    int mInitResult = 0;
    bool mEnqueueInjected = false;
    int mEnqueueResult = 0;
    bool mStalled = false;
    unsigned mStillNumber = 0;
};

Gadget& TheGadget()
{
    // Built on first use, which C++ makes thread-safe, and destroyed at normal exit, where the
    // destructor joins the consumer.
    static Gadget gadget;
    return gadget;
}

}  // namespace

extern "C" int kf_usbg_init(int mode, int /*reserved*/)
{
    return TheGadget().init(mode);
}

extern "C" int kf_uvc_enqueue_frame(const void* data, int32_t size)
{
    return TheGadget().enqueue(data, size);
}

namespace kfuvc_test {

void Reset() { TheGadget().reset(); }
void InjectInitResult(bool on, int result) { TheGadget().injectInit(on, result); }
void InjectEnqueueResult(bool on, int result) { TheGadget().injectEnqueue(on, result); }
void Stall(bool on) { TheGadget().stall(on); }
std::vector<int> Modes() { return TheGadget().modes(); }
Counters GetCounters() { return TheGadget().counters(); }
std::vector<std::vector<uint8_t>> Frames() { return TheGadget().frames(); }
bool WaitConsumed(uint64_t count, std::chrono::milliseconds limit) { return TheGadget().waitConsumed(count, limit); }

}  // namespace kfuvc_test

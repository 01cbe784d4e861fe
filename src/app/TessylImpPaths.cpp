// The application facade's two producer-consumer paths: receiver touches to the USB touch device, USB speaker sound to the receiver.
#include "TessylImp.h"

#include "AudioCaptureEngine.h"
#include "MediaDump.h"
#include "RootPath.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Pause after each block the speaker worker handles: a full backlog of 32 blocks takes at least 32
// ms to drain instead of going out in one burst.
constexpr auto kSpeakerPace = std::chrono::milliseconds(1);
// A drop is logged the first time and then once per this many.
constexpr uint64_t kDropLogEvery = 100;

// A fraction of the screen as a logical axis value: truncated towards zero, clamped to
// 0..scale. False for NaN and infinities.
bool AxisValue(double fraction, int scale, uint16_t& value)
{
    if (!std::isfinite(fraction))
        return false;
    // With scale 16384, a fraction of 0.3 gives 4915.2 and so 4915; 1.2 is clamped to 16384 and
    // -0.1 to 0. Clamping comes before the cast because converting an out-of-range double to
    // uint16_t is undefined.
    const double scaled = std::trunc(fraction * scale);
    value = static_cast<uint16_t>(std::clamp(scaled, 0.0, static_cast<double>(scale)));
    return true;
}

// Writes all of data to a non-blocking descriptor, waiting for room at most waitMillis
// in all. False on an error or when the wait ran out.
bool WriteBounded(int fd, const uint8_t* data, size_t size, int waitMillis)
{
    // One deadline for the whole write, on the steady clock so that a change of system time cannot
    // stretch it. Partial writes and interrupted waits use up the same budget.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
    size_t done = 0;
    while (done < size) {
        // Tried before any waiting, so a device with room costs no poll.
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A real error ends the write at once. A full device, or a write that took nothing, goes
        // on to wait for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        // The remainder is cut to whole milliseconds, so with 0.9 ms left it counts as 0 and the
        // write gives up.
        if (left <= 0)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        // A timeout or an interrupted wait goes round to one more write attempt and then the
        // deadline check. The returned events are not inspected: if the descriptor has failed, the
        // next write reports it.
        if (::poll(&entry, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

bool TessylImp::BuildTouchReport(int state, double x, double y, uint8_t (&report)[kTouchReportBytes])
{
    uint8_t contact = 0;
    switch (state) {
    case 0:
    case 2:
        contact = 1;
        break;
    case 1:
        contact = 0;
        break;
    default:
        return false;
    }
    uint16_t ax = 0;
    uint16_t ay = 0;
    if (!AxisValue(x, kTouchScale, ax) || !AxisValue(y, kTouchScale, ay))
        return false;
    // Clears byte 2 and bytes 7 to 12, which nothing below sets.
    std::memset(report, 0, sizeof(report));
    report[0] = kTouchReportId;
    report[1] = contact;
    // Low byte first: x = 0.3 becomes 4915, or 0x1333, sent as 0x33 then 0x13. The maximum 16384
    // is 0x4000 and still fits the two bytes.
    report[3] = static_cast<uint8_t>(ax & 0xFF);
    report[4] = static_cast<uint8_t>(ax >> 8);
    report[5] = static_cast<uint8_t>(ay & 0xFF);
    report[6] = static_cast<uint8_t>(ay >> 8);
    return true;
}

int TessylImp::hidg_touch_paint(int fd, int state, double x, double y, int)
{
    uint8_t report[kTouchReportBytes];
    if (!BuildTouchReport(state, x, y, report))
        return 1;
    // Lets closeTouchLocked see a report in flight. A point that has no report returned above,
    // without touching this flag or the failure count.
    mWriting = true;
    const bool written = WriteBounded(fd, report, sizeof(report), kHidWriteWaitMillis);
    mWriting = false;
    if (!written) {
        // A host that stopped reading: the report is dropped so the queue moves on.
        mTouchWriteFailed.fetch_add(1);
        mLogger->SetLogMessage("Write Hid Failed!");
        return 1;
    }
    return 0;
}

bool TessylImp::InitTouchEvent()
{
    std::lock_guard<std::mutex> control(mTouchControl);
    return initTouchLocked();
}

// Expects mTouchControl to be held. ReInitTouchEvent needs this form because it already holds that
// non-recursive mutex across close and open.
bool TessylImp::initTouchLocked()
{
    mLogger->SetLogMessage("Initial Touch Event");
    if (mTouchEnabled.load())
        return true;  // open already, its worker running
    // No O_CREAT: a gadget without its HID function must not leave a regular file in
    // /dev. Non-blocking so a host that does not read cannot hold the worker.
    const int fd = ::open(RootPath(kHidDevicePath).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        mLogger->SetLogMessage("Unable to Init Touch Feature");
        return false;
    }
    // Published before the worker starts, since the worker reads mHidFd for each point it writes.
    mHidFd = fd;
    if (!startTEProcessInput()) {
        ::close(fd);
        mHidFd = -1;
        mLogger->SetLogMessage("Unable to Init Touch Feature");
        return false;
    }
    // Raised last: until then onTouchEvent turns events away, so none is queued for a device that
    // failed to open or a worker that failed to start.
    mTouchEnabled = true;
    return true;
}

// Takes no lock itself and relies on the caller holding mTouchControl, which guards mTouchThread.
// The speaker counterpart locks for itself.
bool TessylImp::startTEProcessInput()
{
    mLogger->SetLogMessage("Start the Process of Touch Event");
    if (mTouchThread.joinable()) {
        mLogger->SetLogMessage("The thread function of Touch Event is already running");
        return false;
    }
    // Set before the thread exists; a worker that found it false would leave at its first check.
    mTouchRunning = true;
    try {
        mTouchThread = std::thread(&TessylImp::TEProcessInputTask, this);
    } catch (const std::system_error&) {
        mTouchRunning = false;
        return false;
    }
    return true;
}

bool TessylImp::stopTEProcessInput()
{
    mLogger->SetLogMessage("Stop the thread function of Touch Event");
    {
        // Changing the flag under the queue lock closes the gap between the worker's test of its
        // condition and its going to sleep. Without it the notification could fall into that gap
        // and the join would hang.
        std::lock_guard<std::mutex> lock(mTouchLock);
        mTouchRunning = false;
    }
    mTouchWake.notify_all();
    if (mTouchThread.joinable())
        mTouchThread.join();
    std::lock_guard<std::mutex> lock(mTouchLock);
    // Touches not yet written are discarded, so a reopened device does not replay them.
    mTouchQueue.clear();
    return true;
}

bool TessylImp::CloseTouchEvent()
{
    std::lock_guard<std::mutex> control(mTouchControl);
    return closeTouchLocked();
}

bool TessylImp::closeTouchLocked()
{
    mLogger->SetLogMessage("Close Touch Event");
    {
        // Under the queue lock, so no event checked before the flag fell is queued after it.
        std::lock_guard<std::mutex> lock(mTouchLock);
        if (!mTouchEnabled.load())
            return false;
        // Also ends the worker's loop over the points of the current event, so at most the point
        // being written is completed.
        mTouchEnabled = false;
    }
    // A report in flight ends within its bounded wait.
    while (mWriting.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(kCloseWaitStepMillis));
    stopTEProcessInput();
    // The descriptor is closed after the worker is joined. Closed earlier, its number could be
    // reused by another open and receive touch reports.
    const int fd = mHidFd.exchange(-1);
    if (fd == -1 || ::close(fd) != 0)
        return false;
    mLogger->SetLogMessage("Close Touch Event Feature Successfully");
    return true;
}

void TessylImp::UninitTouchEvent()
{
    CloseTouchEvent();
}

bool TessylImp::ReInitTouchEvent()
{
    std::lock_guard<std::mutex> control(mTouchControl);
    mLogger->SetLogMessage("Reinit Touch Event");
    // The result is ignored on purpose of the flow: false for a path that was not open is no
    // obstacle to opening it now.
    closeTouchLocked();
    const bool enabled = initTouchLocked();
    mTouchEnabled = enabled;
    if (enabled)
        mLogger->SetLogMessage("The ability of touch evnet is supported After enable the VC Feature");
    else
        mLogger->SetLogMessage("The ability of touch evnet is unsupported After enable the VC Feature");
    return enabled;
}

void TessylImp::onTouchEvent(const char*, const TSL::TouchEvent* event)
{
    if (event == nullptr)
        return;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mTouchLock);
        if (!mTouchEnabled.load())
            return;
        // With 64 events waiting, the 65th pushes out the oldest and the depth stays 64, so fresh
        // touches win over stale ones.
        if (mTouchQueue.size() >= kTouchQueueLimit) {
            mTouchQueue.pop_front();
            dropped = mTouchDropped.fetch_add(1) + 1;
        }
        mTouchQueue.push_back(*event);
    }
    mTouchWake.notify_one();
    // The count is 0 when nothing was dropped, which never matches; drops 1, 101 and 201 are
    // logged. Done after the lock is released, so logging does not hold up the worker.
    if (dropped % kDropLogEvery == 1)
        mLogger->SetLogMessage("Touch queue full: %llu events dropped", static_cast<unsigned long long>(dropped));
}

void TessylImp::TEProcessInputTask()
{
    mLogger->SetLogMessage("The thread function of Touch Event is Start");
    for (;;) {
        TSL::TouchEvent event;
        {
            std::unique_lock<std::mutex> lock(mTouchLock);
            // The condition is tested again after each wake-up, so a spurious one does no harm.
            mTouchWake.wait(lock, [this] { return !mTouchRunning.load() || !mTouchQueue.empty(); });
            // Checked before the queue, so a stop request wins over waiting events.
            if (!mTouchRunning.load())
                break;
            event = mTouchQueue.front();
            mTouchQueue.pop_front();
        }
        // Written outside the queue lock so the receiver thread never waits on the host.
        const int count = std::min<int>(event.pointCount, TSL::TouchEvent::kMaxPoints);
        for (int i = 0; i < count && mTouchEnabled.load(); ++i) {
            const TSL::TouchEvent::_Point& point = event.points[i];
            // A point at exactly 0, 0 ends the list: if the second of three is 0, 0, only the
            // first is written. An unknown state, by contrast, skips just its own point.
            if (point.x == 0 && point.y == 0)
                break;
            if (point.state > 2)
                continue;
            hidg_touch_paint(mHidFd.load(), static_cast<int>(point.state), point.x, point.y, 0);
        }
    }
    mLogger->SetLogMessage("The thread function of Touch Event is Stop");
}

size_t TessylImp::TouchQueueDepth() const
{
    std::lock_guard<std::mutex> lock(mTouchLock);
    return mTouchQueue.size();
}

size_t TessylImp::SpeakerQueueDepth() const
{
    std::lock_guard<std::mutex> lock(mSpeakerLock);
    return mSpeakerQueue.size();
}

bool TessylImp::InitACToolkits()
{
    // Keeps helpers started by overlapping opened reports from binding and initialising the same
    // engine at once.
    std::lock_guard<std::mutex> setup(mCaptureSetup);
    mLogger->SetLogMessage("Initial Speaker Setting");
    if (!mCapture)
        return false;
    // Installed before the worker starts the capture thread that calls it.
    mCapture->BindCallback([this](unsigned char* data, unsigned int size) { onCapturedBlock(data, size); });
    if (mCapture->Init())
        startVCSpeakerProcessInput();
    return true;
}

void TessylImp::onCapturedBlock(const unsigned char* data, unsigned int size)
{
    // Either flag being false drops the block here, on the capture side, so unwanted sound never
    // takes up queue space.
    if (data == nullptr || size == 0 || !mDataPass.load() || !mPlayToUnit.load())
        return;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mSpeakerLock);
        if (mSpeakerQueue.size() >= kSpeakerQueueLimit) {
            mSpeakerQueue.pop_front();
            dropped = mSpeakerDropped.fetch_add(1) + 1;
        }
        // Copies the bytes, so the queue does not depend on the capture buffer after this returns.
        mSpeakerQueue.emplace_back(data, data + size);
    }
    mSpeakerWake.notify_one();
    if (dropped % kDropLogEvery == 1)
        mLogger->SetLogMessage("Speaker queue full: %llu blocks dropped", static_cast<unsigned long long>(dropped));
}

bool TessylImp::startVCSpeakerProcessInput()
{
    std::lock_guard<std::mutex> control(mSpeakerControl);
    mLogger->SetLogMessage("Start the VC Speaker Process");
    // A thread stays joinable until it is joined, even if its function has ended, so a new start
    // succeeds only after stopVCSpeakerProcessInput.
    if (mSpeakerThread.joinable()) {
        mLogger->SetLogMessage("The VC Speaker Process is Running");
        return false;
    }
    mSpeakerRunning = true;
    try {
        mSpeakerThread = std::thread(&TessylImp::VCSpeakerInputTask, this);
    } catch (const std::system_error&) {
        mSpeakerRunning = false;
        return false;
    }
    return true;
}

bool TessylImp::stopVCSpeakerProcessInput()
{
    std::lock_guard<std::mutex> control(mSpeakerControl);
    mLogger->SetLogMessage("Stop the VC Speaker Process");
    {
        // Taken for the same reason as in stopTEProcessInput: the worker must not miss the wake-up
        // and leave the join waiting.
        std::lock_guard<std::mutex> lock(mSpeakerLock);
        mSpeakerRunning = false;
    }
    mSpeakerWake.notify_all();
    if (mSpeakerThread.joinable())
        mSpeakerThread.join();
    // Blocks left behind belong to the stream that ended; the next one starts fresh.
    std::lock_guard<std::mutex> lock(mSpeakerLock);
    mSpeakerQueue.clear();
    return true;
}

void TessylImp::VCSpeakerInputTask()
{
    mLogger->SetLogMessage("The thread function of VC Speaker is Start");
    if (mCapture)
        mCapture->Start();
    for (;;) {
        std::vector<uint8_t> block;
        {
            std::unique_lock<std::mutex> lock(mSpeakerLock);
            mSpeakerWake.wait(lock, [this] { return !mSpeakerRunning.load() || !mSpeakerQueue.empty(); });
            if (!mSpeakerRunning.load())
                break;
            // Swapping takes over the buffer without copying the sound, which keeps the lock short
            // for the capture thread.
            block.swap(mSpeakerQueue.front());
            mSpeakerQueue.pop_front();
        }
        if (!block.empty()) {
            // Dumped before the closing check, so the dump can hold blocks that were not sent.
            if (mSpeakerDump.load() && mDump)
                mDump->Output(static_cast<const void*>(block.data()), static_cast<int>(block.size()));
            if (!mSpeakerClosing.load() && mKF)
                mKF->sendAudio(0, reinterpret_cast<const char*>(block.data()), static_cast<int32_t>(block.size()));
        }
        std::this_thread::sleep_for(kSpeakerPace);
    }
    mLogger->SetLogMessage("The thread function of VC Speaker is Stop");
}

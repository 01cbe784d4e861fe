// The media source engine: the frame, encoded, sound and thumbnail roads, their queues and deliveries, stream control and the statistics threads.
#include "SourceEngine.h"

#include "AudioCaptureEngine.h"
#include "DataDistributor.h"
#include "DebuggerSetting.h"
#include "ErrorCode.h"
#include "H264Encoder.h"
#include "JPEGEncoder.h"
#include "LoggerTool.h"
#include "MediaDataListener.h"
#include "MediaDump.h"
#include "MediaPerformanceManager.h"
#include "MediaPlatform.h"
#include "ReadWriteLock.h"
#include "ScreenCaptureEngine.h"
#include "ThumbnailBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr auto kStatisticsTick = std::chrono::milliseconds(100);
// Ten ticks bring the count from 10 to 0 and the eleventh acts, so a period lasts eleven sleeps of
// 100 ms, about 1.1 s. A 30 fps source gives roughly 33 frames in it, which is the number
// SignalPresence::Step judges.
constexpr int kTicksPerPeriod = 10;  // the countdown: act when a tick finds it at 0
constexpr auto kPeriodWaitPoll = std::chrono::milliseconds(1);
constexpr int kCloseByCapacity = 128;
constexpr int kNalTypeMask = 0x1f;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSlice = 1;

// Sound blocks carry their capture time, thumbnails their size, ahead of the bytes in
// the queue buffer, so each delivery describes its own block.
constexpr int kAudioPrefix = sizeof(uint64_t);
constexpr int kThumbnailPrefix = 2 * sizeof(int32_t);

// True when the first picture slice of an Annex B access unit is an IDR slice.
bool StartsWithIdrSlice(const unsigned char* data, int size)
{
    // The bound keeps the header byte at i + 3 inside the data, and input shorter than four bytes
    // skips the loop. A four-byte start code is found too, one position later, since it ends in
    // the same three bytes.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        // The low five bits hold the unit type: 0x65 gives 5, an IDR slice, and 0x41 gives 1,
        // another slice. A parameter set such as 0x67 gives 7, and the search goes on behind it.
        const int type = data[i + 3] & kNalTypeMask;
        if (type == kNalIdrSlice)
            return true;
        if (type == kNalSlice)
            return false;
        // Together with the loop's own step this moves past the three start code bytes.
        i += 2;
    }
    return false;
}

// The largest even size of the picture's shape that fits within the limits.
void FitWithin(int width, int height, int maxWidth, int maxHeight, int* outWidth, int* outHeight)
{
    // A picture that already fits is not enlarged; its sides are just rounded down to even
    // numbers.
    if (width <= maxWidth && height <= maxHeight) {
        *outWidth = width & ~1;
        *outHeight = height & ~1;
        return;
    }
    // The smaller ratio wins so that both sides fit. A 1280x722 picture within 640x480 has ratios
    // 0.5 and about 0.66; 0.5 gives 640x361, and clearing the low bit makes it 640x360.
    const double scale = std::min(static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height);
    *outWidth = std::max(2, static_cast<int>(width * scale) & ~1);
    *outHeight = std::max(2, static_cast<int>(height * scale) & ~1);
}

void ConfigureQueue(TSL::DataDistributor::_Config* config)
{
    // All three queues get the same limits. maxDataSize is also what the roads compare a block
    // with before they ask for a buffer.
    config->maxListeners = SourceEngine::kQueueListeners;
    config->queueCapacity = SourceEngine::kQueueCapacity;
    config->lowWaterLevel = SourceEngine::kQueueLowWater;
    config->highWaterLevel = SourceEngine::kQueueHighWater;
    config->bufferCount = SourceEngine::kQueueBuffers;
    config->initialBufferSize = SourceEngine::kQueueInitialBufferSize;
    config->maxDataSize = SourceEngine::kQueueMaxBlock;
    config->roundingClass = SourceEngine::kQueueRoundingClass;
}

}  // namespace

// The frame road's entry: keeps the platform's frame type out of the engine's header.
struct SourceEngineRoads {
    static void Frame(SourceEngine* engine, rkVIDEO_FRAME_INFO_S frame, int width, int height)
    {
        // The block handle and the address of this by-value frame are good for the length of the
        // call, so OnScreenFrame must not keep either.
        engine->OnScreenFrame(frame.mbBlk, width, height, &frame);
    }
};

// One queue of the engine, named for its lines.
struct QueueRow {
    // Pointers to members let one static table serve every engine object; the constructor applies
    // them to its own members.
    std::unique_ptr<TSL::DataDistributor> SourceEngine::*queue;
    std::unique_ptr<MediaDataListener> SourceEngine::*listener;
    const char* setLine;
    const char* registerLine;
};

SourceEngine::SourceEngine()
    : mCapture(std::make_unique<ScreenCaptureEngine>()),
      mEncoder(std::make_unique<H264Encoder>()),
      mJpeg(std::make_unique<JPEGEncoder>()),
      mSound(std::make_unique<AudioCaptureEngine>()),
      mMuteLock(std::make_unique<TSL::ReadWriteLock>())
{
    mLogger = std::make_unique<LoggerTool>();
    mLogger->SetLogger("SourceEngine");
    mVideoListener = std::make_unique<MediaDataListener>(MediaDataListener::kKindVideo, false);
    // The sinks capture this, so the engine must outlive whatever calls them. The destructor sees
    // to that by waiting for deliveries and releasing the queues before the members go.
    mVideoListener->BindSink([this](unsigned char* data, int size) { OnPassVideoData(data, size); });
    mAudioListener = std::make_unique<MediaDataListener>(MediaDataListener::kKindAudio, false);
    mAudioListener->BindSink([this](unsigned char* data, int size) { OnPassAudioData(data, size); });
    mThumbnailListener = std::make_unique<MediaDataListener>(MediaDataListener::kKindThumbnail, false);
    mThumbnailListener->BindSink([this](unsigned char* data, int size) { OnPassScreenThumbnail(data, size); });

    static const QueueRow kQueues[] = {
        {&SourceEngine::mVideoQueue, &SourceEngine::mVideoListener, "Set Video Data Dispatcher Successfully",
         "The Video Data Listener is register"},
        {&SourceEngine::mAudioQueue, &SourceEngine::mAudioListener, "Set Audio Data Dispatcher Successfully",
         "The Audio Data Listener is register"},
        {&SourceEngine::mThumbnailQueue, &SourceEngine::mThumbnailListener,
         "Set Thumbnail Data Dispatcher Successfully", "The Screen Thumbnail Listener is register"},
    };
    for (const QueueRow& row : kQueues) {
        auto& queue = this->*row.queue;
        queue = std::make_unique<TSL::DataDistributor>();
        TSL::DataDistributor::_Config config;
        ConfigureQueue(&config);
        if (queue->init(&config) == 0)
            mLogger->SetLogMessage("%s", row.setLine);
        // The queue receives a plain pointer while the engine keeps ownership, so the listener has
        // to exist before this call and stay until the queue is released.
        if (queue->reg((this->*row.listener).get()) == 0)
            mLogger->SetLogMessage("%s", row.registerLine);
    }
    mFrameCounter = std::make_unique<MediaPerformanceManager>();
    mAudioCounter = std::make_unique<MediaPerformanceManager>();
    mThumbnailCounter = std::make_unique<MediaPerformanceManager>();
}

SourceEngine::~SourceEngine()
{
    mLogger->SetLogMessage("Destructor");
    Uninit();
    // Uninit can return while a thumbnail delivery is still running. Such a delivery uses this
    // object's members, so it has to end before they are destroyed.
    AwaitDeliveries();
    StopRestartThread();
    mAudioQueue->release();
    mLogger->SetLogMessage("Release Audio Data Dispatcher");
    mVideoQueue->release();
    mLogger->SetLogMessage("Release Video Data Dispatcher");
    mThumbnailQueue->release();
    mLogger->SetLogMessage("Release Thumbnail Data Dispatcher");
    if (mRawDump)
        mRawDump->Close();
    if (mEncodedDump)
        mEncodedDump->Close();
    // The engines stop their threads before the roads they call go.
    mCapture.reset();
    mEncoder.reset();
    mSound.reset();
}

// ---- Life cycle ----

int SourceEngine::Init()
{
    // Bound before the check for an earlier Init and well before the threads start, so the first
    // frame and the first sound block already find a receiver.
    mCapture->BindCallback([this](rkVIDEO_FRAME_INFO_S frame, int width, int height) {
        SourceEngineRoads::Frame(this, frame, width, height);
    });
    mEncoder->BindCallback([this](unsigned char* data, unsigned int size) { H264DataArrived(data, size); });
    mSound->BindCallback([this](unsigned char* data, unsigned int size) { OnPcmBlock(data, size); });
    if (mInitialised.load()) {
        mLogger->SetLogMessage("Source Engine has Initial");
        return 0;
    }

    // Reopens the gates that Uninit shut. With mClosed or mDeliveryClosed left up, each sink would
    // return before calling the owner.
    mClosed = false;
    {
        std::lock_guard<std::mutex> lock(mDeliveryLock);
        mDeliveryClosed = false;
    }
    // A stop before the last Uninit left the thumbnail listener discarding.
    mThumbnailListener->ForceStop(false);
    {
        std::lock_guard<std::mutex> lock(mRestartLock);
        mRestartBarred = false;
    }

    mLogger->SetLogMessage("%dx%d %d", mWidth, mHeight, mFps);
    // Capture and encoder get the same values, before their own Init. A later SetResolution or
    // SetFramePerSecond reaches them when Init next runs in full, as in Restart.
    mCapture->SetCapturePars(mWidth, mHeight, mFps);
    mEncoder->SetEncodePars(static_cast<unsigned>(mWidth), static_cast<unsigned>(mHeight),
                            static_cast<unsigned>(mFps));
    // A failure from here on returns with the parts already set up left as they are and
    // mInitialised still false; Uninit is what takes them down.
    if (!mCapture->Init()) {
        mLogger->SetLogMessage("Screen Capture Init Failed");
        return iErrorCodeFault;
    }
    mCaptureInitialised = true;
    // Video deliveries report these copies, so a setter called while the stream runs does not
    // change the size described to the receiver.
    mMetaWidth = mWidth;
    mMetaHeight = mHeight;
    mMetaFps = mFps;
    mLogger->SetLogMessage("Screen Capture Init Successfully");
    if (!mSound->Init()) {
        mLogger->SetLogMessage("Audio Capture Init Failed");
        return iErrorCodeFault;
    }
    mSoundInitialised = true;
    mLogger->SetLogMessage("Audio Capture Init Successfully");
    if (!mEncoder->Init()) {
        mLogger->SetLogMessage("H264 Encoder Init Failed");
        return iErrorCodeFault;
    }
    mInitialised = true;
    // Sources start only after all three engines are set up, since a frame can reach the encoder
    // through OnScreenFrame straight away.
    mCapture->Start();
    mSound->Start();
    StartUpFrameCounter();
    StartGenerateThumbnail();
    StartDataCalculate();
    return 0;
}

int SourceEngine::Uninit()
{
    mLogger->SetLogMessage("Uninit");
    // The three threads share one run flag, so this first call already tells all of them to end;
    // the next two mainly join the rest.
    ShutDownFrameCounter();
    StopGenerateThumbnail();
    StopDataCalculate();
    // No delivery starts from here on; the ones running are awaited below.
    mClosed = true;
    {
        std::lock_guard<std::mutex> lock(mDeliveryLock);
        mDeliveryClosed = true;
    }
    {
        std::lock_guard<std::mutex> lock(mRestartLock);
        mRestartBarred = true;
    }
    // The order matters twice. The bar above keeps OnScreenFrame from starting another restart
    // after this join, and the restart thread itself stops and starts the capture, so it has to be
    // gone before mCapture->Stop below.
    StopRestartThread();
    // The fault code for a stream that is already stopped is of no interest here.
    StopSource(0);
    mCapture->Stop();
    mSound->Stop();
    // A bounded wait: after the last try the shutdown goes on whatever the threads report.
    for (int i = 0; i < kProviderStopTries; ++i) {
        if (!mCapture->IsThreadLive() && !mSound->IsThreadLive()) {
            mLogger->SetLogMessage("The Media Provider is Stop");
            break;
        }
        std::this_thread::sleep_for(mTiming.providerPoll);
    }
    // DataFlowController leaves the thumbnail listener alone, so it takes over the current off
    // state here. Init lifts it again.
    mThumbnailListener->ForceStop(mDataFlowOff.load());
    for (int i = 0; i < kThumbnailDrainTries; ++i) {
        mLogger->SetLogMessage("Waiting for the data transmission over...");
        if (mThumbnailListener->GetTransmissionState())
            break;
        std::this_thread::sleep_for(mTiming.drainPoll);
    }
    // Uninit may run on the thread a thumbnail delivery waits for (the owner closing its
    // screen stream on its client's event thread, while the thumbnail waits for that
    // thread to send it): the bounded wait above is all it gets, and it finishes on its
    // own once that thread moves on. The other roads are awaited to the end.
    MarkClosedAndAwaitDeliveries(true);
    // The devices are taken down last, after the capture threads are joined and the video and
    // sound deliveries have ended.
    mSound->Uninit();
    mSoundInitialised = false;
    mCapture->Uninit();
    mCaptureInitialised = false;
    mEncoder->Uninit();
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Successfully and Over");
    return 0;
}

int SourceEngine::Restart()
{
    mLogger->SetLogMessage("Restart the Source Engine");
    // Refuses new deliveries first; Uninit then takes everything down and Init opens it again. The
    // caller gets the result of Init.
    CloseSource(0, "Source Engine Restart");
    Uninit();
    return Init();
}

int SourceEngine::OpenSource(unsigned)
{
    // Starts nothing: Init brings up the devices and StartSource opens the stream.
    mLogger->SetLogMessage("Open Source");
    return 0;
}

int SourceEngine::CloseSource(unsigned, const char* by)
{
    // The run flag serves as the open mark. It is down before the first Init and after a close, so
    // a repeated call changes nothing.
    if (!mStatisticsRun.load()) {
        mLogger->SetLogMessage("The Source is Closed");
        return 0;
    }
    // New deliveries are refused from here on, but those already running are not awaited; that is
    // left to Uninit.
    mClosed = true;
    {
        std::lock_guard<std::mutex> lock(mDeliveryLock);
        mDeliveryClosed = true;
    }
    char text[kCloseByCapacity];
    // A null name becomes an empty one, and a longer one is cut to 127 characters.
    snprintf(text, sizeof(text), "%s", by ? by : "");
    mLogger->SetLogMessage("Close Source by %s", text);
    mLogger->SetLogMessage("Stop Calcule Income Frame Start");
    SetStatisticsRun(false);
    // onSourceEngineEventNotify runs on the thread joined here, so CloseSource must not be called
    // from inside it. The other two statistics threads see the same flag go down and are joined by
    // Uninit.
    if (mFrameCounterThread.joinable())
        mFrameCounterThread.join();
    mLogger->SetLogMessage("Stop Calcule Income Frame Over");
    return 0;
}

// ---- Stream control ----

int SourceEngine::StartSource(unsigned sid)
{
    // A running stream is first stopped and drained, so a second start begins like a first one.
    if (mStreamState.load() == kStreamStarted)
        StopSource(sid);
    // Raised before the state changes, so that OnPassVideoData already holds back pictures that
    // depend on an IDR the receiver has not had.
    mAwaitKeyFrame = true;
    if (mStreamState.load() == kStreamPaused) {
        mStreamState = kStreamStarted;
        mEncoder->RequestKeyFrame();
    }
    if (!mVideoListener || !mAudioListener)
        return iErrorCodeFault;
    mStreamState = kStreamStarted;
    DataFlowController(true);
    // Asked for once the listeners are open and the settle time is over. An IDR that came out
    // earlier may have been discarded, and mAwaitKeyFrame keeps all video back until one gets
    // through.
    mEncoder->RequestKeyFrame();
    return 0;
}

int SourceEngine::StopSource(unsigned)
{
    // A stopped stream gives iErrorCodeFault, although nothing has to be undone.
    const int state = mStreamState.load();
    if (state == kStreamStopped) {
        mLogger->SetLogMessage("Already Stopped");
        return iErrorCodeFault;
    }
    mLogger->SetLogMessage("Start to STOP Work");
    if (state == kStreamStarted || state == kStreamPaused) {
        // Changed before the drain: OnScreenFrame stops encoding and OnPcmBlock stops queueing, so
        // the queues get no new supply while the loop below waits for them.
        mStreamState = kStreamStopped;
        DataFlowController(false);
        // Waits until both listeners report that they are done, at most kStopDrainTries polls, and
        // then goes on in either case.
        for (int i = 0; i < kStopDrainTries; ++i) {
            mLogger->SetLogMessage("Waiting for the data transmission over...");
            const bool videoOver = mVideoListener->GetTransmissionState();
            const bool audioOver = mAudioListener->GetTransmissionState();
            if (videoOver && audioOver)
                break;
            std::this_thread::sleep_for(mTiming.drainPoll);
        }
    }
    mLogger->SetLogMessage("Stop STOP Work");
    return 0;
}

int SourceEngine::PauseSource(unsigned)
{
    // Only the state changes. OnScreenFrame then skips encoding and thumbnails, and OnPcmBlock
    // drops the sound, while the listeners stay open for what is already queued.
    mStreamState = kStreamPaused;
    return 0;
}

int SourceEngine::ResumeSource(unsigned)
{
    // The pause left a gap in the encoded pictures, so video waits for a new IDR as after a start.
    // The listeners were not closed by the pause and need no reopening.
    mAwaitKeyFrame = true;
    mStreamState = kStreamStarted;
    mEncoder->RequestKeyFrame();
    return 0;
}

int SourceEngine::RequestKeyFrame(unsigned)
{
    // Gives 1 when the encoder accepts the request and 0 when it does not, unlike the other stream
    // controls, where 0 is success.
    return mEncoder->RequestKeyFrame() ? 1 : 0;
}

int SourceEngine::MuteSource(unsigned)
{
    mMuteLock->lockWrite();
    mMute = true;
    mMuteLock->unlockWrite();
    return 0;
}

int SourceEngine::UnmuteSource(unsigned)
{
    mMuteLock->lockWrite();
    mMute = false;
    mMuteLock->unlockWrite();
    return 0;
}

bool SourceEngine::GetMuteState()
{
    // Reading takes the write side as well, so a reader excludes the other readers along with the
    // setters.
    mMuteLock->lockWrite();
    const bool mute = mMute;
    mMuteLock->unlockWrite();
    return mute;
}

void SourceEngine::DataFlowController(bool start)
{
    mLogger->SetLogMessage("The Data Flow of Entile Screen Set to %s", start ? "Start" : "Stop");
    // The flag stops the video and sound sinks, ForceStop their listeners. Thumbnails are left out
    // on purpose of neither, as OnPassScreenThumbnail does not test this flag. The caller is held
    // for the settle time at the end.
    mDataFlowOff = !start;
    mVideoListener->ForceStop(!start);
    mAudioListener->ForceStop(!start);
    std::this_thread::sleep_for(mTiming.dataFlowSettle);
}

void SourceEngine::SetResolution(int width, int height)
{
    mWidth = width;
    mHeight = height;
}

void SourceEngine::SetFramePerSecond(int fps)
{
    mFps = fps;
}

void SourceEngine::SetTiming(const Timing& timing)
{
    // Copied without a lock while the engine's threads read mTiming, so it has to be set before
    // Init.
    mTiming = timing;
}

int SourceEngine::GetAudioSampleRate() const
{
    return mSound->GetSampleRate();
}

void SourceEngine::EnableDebugModeSE(DebuggerSetting* settings)
{
    if (!settings)
        return;
    std::string rawPath;
    int rawCount = 0;
    const bool raw = settings->IsDumpRawScreen(rawPath, rawCount);
    std::string encodedPath;
    const bool encoded = settings->IsDumpEncodedScreen(encodedPath);
    std::string thumbnailPath;
    settings->IsDumpThumbnailScreen(thumbnailPath);  // no thumbnail dump is written
    mLogger->SetLogMessage("Init Output File Stream");
    if (settings->IsOutputPerforInfo()) {
        mLogger->SetLogMessage("Display the More Detail Message");
        mPerformanceOutput = true;
    }

    // The dump object is published (flag set) only once it is open; it is never replaced,
    // so the writing threads may use it without a lock of their own.
    struct DumpRow {
        bool on;
        const std::string& path;
        std::unique_ptr<MediaDump>& dump;
        std::atomic<bool>& flag;
        const char* line;
    };
    const DumpRow rows[] = {
        {raw, rawPath, mRawDump, mDumpRaw, "Debug Mode On for YUV Screen"},
        {encoded, encodedPath, mEncodedDump, mDumpEncoded, "Debug Mode On for NAL Screen"},
    };
    // Set before the loop raises mDumpRaw, since OnScreenFrame tests both. A count of 5 lets five
    // pictures through and 0 none; a negative count is not lowered and so sets no limit.
    if (raw)
        mDumpRawCount = rawCount;
    for (const DumpRow& row : rows) {
        // A dump that exists is left alone, because a writing thread may be using it. This holds
        // even if its Open failed, so a later call does not try that path again.
        if (!row.on || row.dump)
            continue;
        auto dump = std::make_unique<MediaDump>();
        if (!dump->Init())
            continue;
        mLogger->SetLogMessage("%s", row.line);
        mLogger->SetLogMessage("Output Path: %s", row.path.c_str());
        // Open replaces an existing regular file at the path and refuses anything else.
        const bool opened = dump->Open(row.path.c_str());
        row.dump = std::move(dump);
        if (opened)
            row.flag = true;
    }
}

// ---- Threads ----

void SourceEngine::SetStatisticsRun(bool run)
{
    {
        // The flag changes under the lock of the waiting threads. Otherwise one could test it,
        // find it still up, and go to sleep just after the notify below, missing the wake-up.
        std::lock_guard<std::mutex> lock(mReadyLock);
        mStatisticsRun = run;
    }
    if (!run)
        mReadyWake.notify_all();
}

void SourceEngine::StartUpFrameCounter()
{
    // Assigning to a std::thread that is still joinable ends the process, so the last run is
    // joined first. The run flag has to be down by then, or this join would not return.
    if (mFrameCounterThread.joinable())
        mFrameCounterThread.join();
    SetStatisticsRun(true);
    mFrameCounterThread = std::thread(&SourceEngine::CalculIncomeFrame, this);
}

void SourceEngine::StartGenerateThumbnail()
{
    if (mThumbnailThread.joinable())
        mThumbnailThread.join();
    SetStatisticsRun(true);
    mThumbnailThread = std::thread(&SourceEngine::EncodeThumbnail, this);
}

void SourceEngine::StartDataCalculate()
{
    if (mDataCalculateThread.joinable())
        mDataCalculateThread.join();
    SetStatisticsRun(true);
    mDataCalculateThread = std::thread(&SourceEngine::CalculOutputData, this);
}

void SourceEngine::ShutDownFrameCounter()
{
    mLogger->SetLogMessage("Stop Calcule Income Frame Start");
    SetStatisticsRun(false);
    if (mFrameCounterThread.joinable())
        mFrameCounterThread.join();
    mLogger->SetLogMessage("Stop Calcule Income Frame Over");
}

void SourceEngine::StopGenerateThumbnail()
{
    mLogger->SetLogMessage("Stop Generate Thumbnail Start");
    SetStatisticsRun(false);
    if (mThumbnailThread.joinable())
        mThumbnailThread.join();
    mLogger->SetLogMessage("Stop Generate Thumbnail Over");
}

void SourceEngine::StopDataCalculate()
{
    mLogger->SetLogMessage("Stop Data Calculate Start");
    SetStatisticsRun(false);
    if (mDataCalculateThread.joinable())
        mDataCalculateThread.join();
    mLogger->SetLogMessage("Stop Data Calculate Over");
}

void SourceEngine::StopRestartThread()
{
    std::thread restart;
    {
        // Moved out under the lock but joined without it. The restart waits for the capture thread
        // to stop, and that thread may be waiting for mRestartLock in OnScreenFrame; holding the
        // lock across the join would leave all three stuck.
        std::lock_guard<std::mutex> lock(mRestartLock);
        restart = std::move(mRestartThread);
    }
    if (restart.joinable())
        restart.join();
}

bool SourceEngine::SleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(mReadyLock);
    // True when the full time has passed, false as soon as the run flag is down. A wake-up for a
    // new picture leaves the condition false, and the wait goes on.
    return !mReadyWake.wait_for(lock, duration, [this] { return !mStatisticsRun.load(); });
}

void SourceEngine::CalculOutputData()
{
    mLogger->SetLogMessage("Thread Function CalculOutputData is Start");
    int countdown = kTicksPerPeriod;
    while (mStatisticsRun.load()) {
        if (countdown == 0) {
            countdown = kTicksPerPeriod;
            // Each counter is read and zeroed in one step, so a frame that arrives meanwhile
            // counts toward the next period.
            const uint32_t frames = mFrameCounter->TakeCounter();
            // Hands the count over to CalculIncomeFrame, which runs on its own thread with its own
            // countdown.
            mFramesLastPeriod = static_cast<int>(frames);
            const uint32_t blocks = mAudioCounter->TakeCounter();
            const uint32_t thumbnails = mThumbnailCounter->TakeCounter();
            if (mPerformanceOutput.load())
                mLogger->SetLogMessage("The FPS of Screen Capture %d\t%d\t%d", static_cast<int>(frames),
                                       static_cast<int>(blocks), static_cast<int>(thumbnails));
        } else {
            --countdown;
        }
        std::this_thread::sleep_for(kStatisticsTick);
    }
    mLogger->SetLogMessage("Threaji3d Function CalculOutputData is Stop");
}

void SourceEngine::CalculIncomeFrame()
{
    SignalPresence signal;
    // The signal state carries over from the last run of this thread, while the previous state and
    // the countdown start afresh.
    signal.signalState = mSignalState;
    int countdown = kTicksPerPeriod;
    while (mStatisticsRun.load()) {
        if (countdown == 0) {
            countdown = kTicksPerPeriod;
            // -1 stands for a count not yet published. Both threads have the same period, so this
            // one can be ready first; it polls every millisecond and also leaves when a stop
            // comes.
            while (mFramesLastPeriod.load() == -1 && mStatisticsRun.load())
                std::this_thread::sleep_for(kPeriodWaitPoll);
            if (!mStatisticsRun.load())
                break;
            // An event reaches the owner's code on this thread, so a slow handler delays the next
            // period.
            const int event = signal.Step(mFramesLastPeriod.load());
            mSignalState = signal.signalState;
            if (event != SignalPresence::kNoEvent)
                onSourceEngineEventNotify(event);
        } else {
            --countdown;
        }
        std::this_thread::sleep_for(kStatisticsTick);
    }
    mLogger->SetLogMessage("The thread loop of CalculIncomeFrame is over");
}

void SourceEngine::EncodeThumbnail()
{
    if (!SleepUnlessStopped(mTiming.thumbnailStartDelay)) {
        mLogger->SetLogMessage("Thread Function EncodeThumbnail is Stop");
        return;
    }
    mLogger->SetLogMessage("Thread Function of EncodeThumbnail is Start");
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mReadyLock);
            // Ends on an offer or on a stop. The stop is tested first below, so a picture offered
            // just before the shutdown is not encoded.
            mReadyWake.wait(lock, [this] { return mThumbnailReady || !mStatisticsRun.load(); });
            if (!mStatisticsRun.load())
                break;
            // Taken: an offer made while this one is turned into a thumbnail is the next.
            mThumbnailReady = false;
        }
        // During a pause the offer is used up but the picture stays in the slot until a newer one
        // replaces it or GetYUVData takes it.
        if (mSkipThumbnail.load())
            continue;
        std::unique_ptr<Buffer> picture = TakeSlot();
        // The slot can be empty although an offer was made, because GetYUVData takes from the same
        // slot. ReturnSpare accepts the null pointer.
        if (!picture || picture->size() == 0) {
            mLogger->SetLogMessage("Failed to get YUV data");
            ReturnSpare(std::move(picture));
            continue;
        }
        // The small size is fixed and used while the stream is stopped; otherwise the picture
        // keeps its shape within the large limits.
        int width = kSmallThumbnailWidth;
        int height = kSmallThumbnailHeight;
        if (!mSmallThumbnail.load())
            FitWithin(picture->width(), picture->height(), kLargeThumbnailMaxWidth, kLargeThumbnailMaxHeight, &width,
                      &height);
        MakeThumbnail(*picture, width, height);
        ReturnSpare(std::move(picture));
        // Spaces the thumbnails out. Pictures offered during the pause replace each other, so the
        // next round starts with the newest.
        if (!SleepUnlessStopped(mTiming.thumbnailPause))
            break;
    }
    mLogger->SetLogMessage("Thread Function EncodeThumbnail is Stop");
}

void SourceEngine::MakeThumbnail(const Buffer& picture, int width, int height)
{
    unsigned char* luma = picture.data();
    // In NV12 the interleaved chroma follows the luma directly: for 1920x1080 it starts at byte
    // 2,073,600 and takes half as much again.
    unsigned char* chroma = luma + static_cast<size_t>(picture.width()) * picture.height();
    mJpeg->SetSourceSize(static_cast<unsigned>(picture.width()), static_cast<unsigned>(picture.height()));
    unsigned char* argb = nullptr;
    if (!mJpeg->NV12ToARGB(luma, chroma, &argb, static_cast<unsigned>(width), static_cast<unsigned>(height)))
        return;
    unsigned char* jpeg = nullptr;
    int size = 0;
    if (mJpeg->EncodeToJpeg(&jpeg, argb, &size, static_cast<unsigned>(width), static_cast<unsigned>(height)) &&
        jpeg && size > 0) {
        // Stored before the call, as ThumbnailDataArrived writes both into the prefix of the
        // block.
        mThumbnailOutWidth = width;
        mThumbnailOutHeight = height;
        ThumbnailDataArrived(jpeg, size);
    } else {
        mLogger->SetLogMessage("NV12 convert to Jpeg Failed");
    }
    // The two buffers are released differently, argb with delete[] and jpeg with free. When
    // encoding failed, jpeg may still be null, which free accepts.
    delete[] argb;
    std::free(jpeg);
}

void SourceEngine::RestartSCpaturer()
{
    mLogger->SetLogMessage("Restart Screen Capturer");
    // This has to run on a thread of its own: Stop joins the capture thread, and that is the
    // thread on which OnScreenFrame decides to restart.
    mCapture->Stop();
    mCapture->Uninit();
    if (mCapture->Init()) {
        mCapture->Start();
        mLogger->SetLogMessage("Restart Successfully");
    }
}

// ---- Roads into the queues ----

void SourceEngine::OnScreenFrame(void* block, int width, int height, const void* frame)
{
    // Once mRestartStarted is up this test fails and frames pass, even though IsCapturabled still
    // says no. The first look is made without the lock to keep the usual frame quick; the exchange
    // under the lock settles who starts the thread. The frame that gets here is dropped.
    if (!mCapture->IsCapturabled() && !mRestartStarted.load()) {
        std::lock_guard<std::mutex> lock(mRestartLock);
        if (!mRestartBarred && !mRestartStarted.exchange(true)) {
            mLogger->SetLogMessage("The Screen Capturer Got some Error, so We want to Restart it");
            mRestartThread = std::thread(&SourceEngine::RestartSCpaturer, this);
        }
        return;
    }
    // Counted whatever the stream state, since the signal events depend on frames arriving and not
    // on a running stream.
    mFrameCounter->SetCounter();

    // With a period of 10, nine frames raise the count from 0 to 9 and the tenth is offered as a
    // thumbnail picture.
    if (mThumbnailFrames < kThumbnailFramePeriod - 1) {
        ++mThumbnailFrames;
    } else {
        SetYUVData(block, width, height);
        mThumbnailFrames = 0;
        {
            // Set after the picture is in the slot, so the thumbnail thread finds it on waking,
            // and under the lock, so the wake-up is not missed.
            std::lock_guard<std::mutex> lock(mReadyLock);
            mThumbnailReady = true;
        }
        mReadyWake.notify_one();
    }

    // Stopped: small thumbnails and no encoding. Paused: neither thumbnails nor encoding.
    // Otherwise large thumbnails, and the frame goes on to the encoder.
    switch (mStreamState.load()) {
    case kStreamStopped:
        mLastStreamState = kStreamStopped;
        mSmallThumbnail = true;
        mSkipThumbnail = false;
        return;
    case kStreamPaused:
        mLastStreamState = kStreamPaused;
        mSmallThumbnail = false;
        mSkipThumbnail = true;
        return;
    default:
        break;
    }
    mSmallThumbnail = false;
    mSkipThumbnail = false;
    if (mDumpRaw.load() && mDumpRawCount.load() != 0) {
        void* address = RK_MPI_MB_Handle2VirAddr(block);
        const uint64_t size = RK_MPI_MB_GetSize(block);
        // Output takes the size as an int, so a larger one is skipped before the cast. A skipped
        // picture does not use up the dump count.
        if (address && size > 0 && size <= static_cast<uint64_t>(INT32_MAX)) {
            mRawDump->Output(static_cast<const void*>(address), static_cast<int>(size));
            if (mDumpRawCount.load() > 0)
                --mDumpRawCount;
        }
    }
    // The first frame after a stop or pause asks for an IDR before it is encoded, since the
    // receiver lacks the pictures in between.
    if (mLastStreamState != kStreamStarted)
        mEncoder->RequestKeyFrame();
    const auto* info = static_cast<const rkVIDEO_FRAME_INFO_S*>(frame);
    if (!mEncoder->Encode(*info, static_cast<unsigned>(width), static_cast<unsigned>(height)))
        mLogger->SetLogMessage("Encoding Failed...");
    mLastStreamState = kStreamStarted;
}

void SourceEngine::H264DataArrived(unsigned char* data, unsigned int size)
{
    if (!data || size == 0) {
        mLogger->SetLogMessage("Video Data or Size Error or Data nullptr");
        return;
    }
    TSL::DataDistributor::_Data* buffer =
        size > static_cast<unsigned>(kQueueMaxBlock) ? nullptr : mVideoQueue->acquire(static_cast<int>(size), 0);
    // Null means that the block exceeds kQueueMaxBlock or that the queue gave no buffer; the block
    // is dropped either way. The size test comes first, so the cast to int cannot overflow.
    if (!buffer) {
        mLogger->SetLogMessage("The queue of Video Data Dispatcher has no any space");
        return;
    }
    if (mDumpEncoded.load())
        mEncodedDump->Output(static_cast<const void*>(data), static_cast<int>(size));
    // The encoder's data is copied into the queue's own buffer, and the size is set before push
    // hands that buffer on.
    std::memcpy(buffer->data(), data, size);
    buffer->size = static_cast<int>(size);
    mVideoQueue->push(buffer);
}

void SourceEngine::OnPcmBlock(unsigned char* data, unsigned int size)
{
    // Sound is dropped here, ahead of the queue, so none recorded during a stop, pause or mute is
    // delivered later.
    const int state = mStreamState.load();
    if (state == kStreamStopped || state == kStreamPaused)
        return;
    if (GetMuteState())
        return;
    PCMDataArrived(data, size);
}

void SourceEngine::PCMDataArrived(unsigned char* data, unsigned int size)
{
    uint64_t pts = 0;
    // Taken on entry, so the stamp is close to the block's arrival and does not include the time
    // spent getting a buffer.
    RK_MPI_SYS_GetCurPTS(&pts);
    if (!data || size == 0) {
        mLogger->SetLogMessage("Video Data or Size Error");
        return;
    }
    TSL::DataDistributor::_Data* buffer = size > static_cast<unsigned>(kQueueMaxBlock - kAudioPrefix)
                                              ? nullptr
                                              : mAudioQueue->acquire(static_cast<int>(size) + kAudioPrefix, 0);
    if (!buffer) {
        mLogger->SetLogMessage("The queue of Audio Data Dispatcher has no any space");
        return;
    }
    // The block is 8 bytes of time followed by the samples: 1024 bytes of sound become 1032.
    // OnPassAudioData takes it apart the same way, and the limit above is lowered by 8 to leave
    // room.
    std::memcpy(buffer->data(), &pts, kAudioPrefix);
    std::memcpy(buffer->data() + kAudioPrefix, data, size);
    buffer->size = static_cast<int>(size) + kAudioPrefix;
    mAudioQueue->push(buffer);
    // Comes after the push, so dropped blocks are not in the statistics.
    mAudioCounter->SetCounter();
}

void SourceEngine::ThumbnailDataArrived(unsigned char* data, int size)
{
    if (!data || size <= 0) {
        mLogger->SetLogMessage("Thumbnail Data or Size Error");
        return;
    }
    TSL::DataDistributor::_Data* buffer =
        size > kQueueMaxBlock - kThumbnailPrefix ? nullptr : mThumbnailQueue->acquire(size + kThumbnailPrefix, 0);
    if (!buffer) {
        mLogger->SetLogMessage("The queue of Thumbnail data Dispatcher has no any space");
        return;
    }
    const int32_t dimensions[2] = {mThumbnailOutWidth.load(), mThumbnailOutHeight.load()};
    // Width and height, 4 bytes each, go ahead of the JPEG: 5000 bytes become 5008.
    // OnPassScreenThumbnail reads them in the same order.
    std::memcpy(buffer->data(), dimensions, kThumbnailPrefix);
    std::memcpy(buffer->data() + kThumbnailPrefix, data, static_cast<size_t>(size));
    buffer->size = size + kThumbnailPrefix;
    mThumbnailQueue->push(buffer);
    mThumbnailCounter->SetCounter();
}

// ---- Thumbnail hand-over ----

void SourceEngine::SetYUVData(void* block)
{
    SetYUVData(block, mWidth, mHeight);
}

void SourceEngine::SetYUVData(void* block, int width, int height)
{
    const auto* address = static_cast<const unsigned char*>(RK_MPI_MB_Handle2VirAddr(block));
    const uint64_t size = RK_MPI_MB_GetSize(block);
    // One and a half bytes per pixel: 1280x720 needs 1,382,400. The product is formed in 64 bits,
    // and a width or height of zero or less gives 0, which the next test refuses.
    const uint64_t picture = width > 0 && height > 0 ? static_cast<uint64_t>(width) * height * 3 / 2 : 0;
    if (!address || size == 0 || picture == 0 || size < picture || picture > static_cast<uint64_t>(INT32_MAX)) {
        mLogger->SetLogMessage("Backup Failed");
        return;
    }
    std::unique_ptr<Buffer> copy;
    {
        // The spare is taken out under the lock and filled without it, so the long copy does not
        // hold up TakeSlot.
        std::lock_guard<std::mutex> lock(mSlotLock);
        copy = std::move(mSpare);
    }
    if (!copy)
        copy = std::make_unique<Buffer>();
    // Copies just the picture's own bytes, even if the platform's block is larger.
    copy->Assign(address, static_cast<int>(picture), width, height);
    std::lock_guard<std::mutex> lock(mSlotLock);
    // The newest picture wins: copy now holds the one nobody fetched, if there was one. The lock
    // is declared after copy and released before it, so a buffer that is not kept is freed outside
    // the lock.
    std::swap(copy, mSlot);
    // The replaced copy's memory serves the next offer.
    if (copy && !mSpare)
        mSpare = std::move(copy);
}

std::unique_ptr<Buffer> SourceEngine::TakeSlot()
{
    std::lock_guard<std::mutex> lock(mSlotLock);
    // Moving leaves the slot empty, so a picture goes to one taker, either the thumbnail thread or
    // a caller of GetYUVData.
    return std::move(mSlot);
}

void SourceEngine::ReturnSpare(std::unique_ptr<Buffer> buffer)
{
    if (!buffer)
        return;
    std::lock_guard<std::mutex> lock(mSlotLock);
    // One spare is enough; a second buffer is freed when the parameter goes out of scope.
    if (!mSpare)
        mSpare = std::move(buffer);
}

bool SourceEngine::GetYUVData(unsigned char** data, int* size)
{
    return GetYUVData(data, size, nullptr, nullptr);
}

bool SourceEngine::GetYUVData(unsigned char** data, int* size, int* width, int* height)
{
    if (!data || !size)
        return false;
    // Takes the picture away from the thumbnail thread. On false, data and size are left as the
    // caller had them.
    std::unique_ptr<Buffer> held = TakeSlot();
    if (!held || held->size() == 0) {
        ReturnSpare(std::move(held));
        return false;
    }
    *data = new unsigned char[static_cast<size_t>(held->size())];
    // The caller owns this array and has to release it with delete[]; the held buffer goes back
    // for reuse.
    std::memcpy(*data, held->data(), static_cast<size_t>(held->size()));
    *size = held->size();
    if (width)
        *width = held->width();
    if (height)
        *height = held->height();
    ReturnSpare(std::move(held));
    return true;
}

// ---- Deliveries ----

bool SourceEngine::EnterDelivery(bool thumbnail)
{
    std::lock_guard<std::mutex> lock(mDeliveryLock);
    // The test and the count share one lock, so once the gate is shut no delivery can slip in
    // uncounted. Each true has to be matched by one LeaveDelivery, on early returns as well.
    if (mDeliveryClosed)
        return false;
    ++mDeliveriesRunning;
    if (thumbnail)
        mThumbnailDelivering = true;
    return true;
}

void SourceEngine::LeaveDelivery(bool thumbnail)
{
    {
        std::lock_guard<std::mutex> lock(mDeliveryLock);
        --mDeliveriesRunning;
        if (thumbnail)
            mThumbnailDelivering = false;
    }
    // Sent after the lock is released, so the woken waiter can take it at once.
    mDeliveryDone.notify_all();
}

void SourceEngine::MarkClosedAndAwaitDeliveries(bool spareThumbnail)
{
    std::unique_lock<std::mutex> lock(mDeliveryLock);
    mDeliveryClosed = true;
    // A running delivery is inside the owner's code; the owner's members must outlive it.
    const auto done = [this, spareThumbnail] {
        // With a video and a thumbnail delivery running, the count is 2 and one is spared, leaving
        // 1 to wait for; when the video ends, 1 - 1 gives 0.
        return mDeliveriesRunning - (spareThumbnail && mThumbnailDelivering ? 1 : 0) == 0;
    };
    // There is no upper limit; drainPoll just sets how often the line is logged. Uninit must not
    // be called from inside a video or sound delivery, as it would wait for its own caller to
    // finish.
    while (!mDeliveryDone.wait_for(lock, mTiming.drainPoll, done)) {
        // Logging is done without the lock, so LeaveDelivery is not held up by it.
        lock.unlock();
        mLogger->SetLogMessage("Waiting for the data transmission over...");
        lock.lock();
    }
}

void SourceEngine::OnPassVideoData(unsigned char* data, int size)
{
    // EnterDelivery stands last because it counts: when an earlier test ends the call, there is
    // nothing to undo.
    if (mDataFlowOff.load() || mClosed.load() || !EnterDelivery())
        return;
    mVideoMeta.width = mMetaWidth.load();
    mVideoMeta.height = mMetaHeight.load();
    mVideoMeta.fps = mMetaFps.load();
    mVideoMeta.timestamp = 0;
    mVideoMeta.keyFrame = StartsWithIdrSlice(data, size);
    if (mVideoMeta.keyFrame)
        mAwaitKeyFrame = false;
    else if (mAwaitKeyFrame.load()) {
        // Encoded before the start's IDR took effect: useless to a receiver without it.
        LeaveDelivery();
        return;
    }
    // The description is one member rewritten for each picture, so a receiver has to copy what it
    // wants to keep.
    onVideoStreamArrived(&mVideoMeta, data, size);
    LeaveDelivery();
}

void SourceEngine::OnPassAudioData(unsigned char* data, int size)
{
    // A block no longer than its prefix holds no sound, and the test comes before the prefix is
    // read.
    if (size <= kAudioPrefix || mDataFlowOff.load() || mClosed.load() || !EnterDelivery())
        return;
    std::memcpy(&mAudioMeta.timestamp, data, kAudioPrefix);
    onAudioStreamArrived(&mAudioMeta, data + kAudioPrefix, size - kAudioPrefix);
    LeaveDelivery();
}

void SourceEngine::OnPassScreenThumbnail(unsigned char* data, int size)
{
    // mDataFlowOff is not tested, so thumbnails still reach the owner while the stream is stopped.
    if (size <= kThumbnailPrefix || mClosed.load() || !EnterDelivery(true))
        return;
    int32_t dimensions[2];
    std::memcpy(dimensions, data, kThumbnailPrefix);
    mThumbnailMeta.width = dimensions[0];
    mThumbnailMeta.height = dimensions[1];
    onScreenThumbnailArrived(&mThumbnailMeta, reinterpret_cast<const char*>(data + kThumbnailPrefix),
                             size - kThumbnailPrefix);
    // The argument has to match the one given to EnterDelivery. Otherwise mThumbnailDelivering
    // would stay up, and a later wait could take a video delivery for the spared thumbnail.
    LeaveDelivery(true);
}

// The media source engine: screen capture, H.264 encoding, sound capture and thumbnails joined into three queued roads delivered to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AudioCaptureEngine;
class Buffer;
class DebuggerSetting;
class H264Encoder;
class JPEGEncoder;
class LoggerTool;
class MediaDataListener;
class MediaDump;
class MediaPerformanceManager;
class ScreenCaptureEngine;

namespace TSL {
class DataDistributor;
class ReadWriteLock;
}  // namespace TSL

// One encoded access unit's description. Width, height and frames per second are those of
// the last successful capture set-up (0, 0, 30 before it); the timestamp stays 0; the
// key-frame flag is set for units that carry an IDR slice (NAL type 5).
struct VideoMeta {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 30;
    uint64_t timestamp = 0;
    bool keyFrame = false;
};

// One sound block's description: the platform's presentation time (microseconds) taken
// when the capture handed the block over.
struct AudioMeta {
    uint64_t timestamp = 0;
};

// One JPEG thumbnail's picture size.
struct ThumbnailMeta {
    int32_t width = 0;
    int32_t height = 0;
};

// Owns the capture, encoder, thumbnail and sound engines and three queues (encoded video,
// PCM sound, JPEG thumbnails), each delivered on its own thread to one of the four pure
// virtual operations, which the owning class implements. Not deleted through a base
// pointer: the destructor is protected and not virtual.
//
// Threads:
// - Control operations (Init ... SetFramePerSecond) come from the owner's control threads,
//   one at a time.
// - onVideoStreamArrived, onAudioStreamArrived and onScreenThumbnailArrived each run on
//   their queue's delivery thread; onSourceEngineEventNotify on the frame-counter thread.
//   The meta pointer is the engine's one record of its kind, written only by the thread
//   that delivers it; data is valid for the duration of the call.
// - No delivery starts after CloseSource or Uninit has marked the engine closed, and Uninit
//   returns only when none is running. An owner that derives from this class calls Uninit
//   in its own destructor, before its members go.
class SourceEngine {
public:
    static constexpr int kDefaultWidth = 1920;
    static constexpr int kDefaultHeight = 1080;
    static constexpr int kDefaultFps = 30;
    static constexpr int kStreamStopped = 0;
    static constexpr int kStreamStarted = 1;
    static constexpr int kStreamPaused = 2;
    static constexpr int kEventNoSignal = 0;
    static constexpr int kEventSignalPresent = 2;

    // Queue configuration, shared by the three queues.
    static constexpr int kQueueListeners = 16;
    static constexpr int kQueueCapacity = 20;
    static constexpr int kQueueLowWater = 4;
    static constexpr int kQueueHighWater = 16;
    static constexpr int kQueueBuffers = 320;
    static constexpr int kQueueInitialBufferSize = 1024;
    static constexpr int kQueueMaxBlock = 2097152;
    static constexpr int kQueueRoundingClass = 3;

    // Every this many captured frames the picture is offered for a thumbnail.
    static constexpr int kThumbnailFramePeriod = 92;
    static constexpr int kSmallThumbnailWidth = 160;
    static constexpr int kSmallThumbnailHeight = 90;
    // Started-stream thumbnails are the capture size, scaled down to fit this.
    static constexpr int kLargeThumbnailMaxWidth = 1920;
    static constexpr int kLargeThumbnailMaxHeight = 1080;

    static constexpr int kStopDrainTries = 20;
    static constexpr int kProviderStopTries = 10;
    static constexpr int kThumbnailDrainTries = 10;

    // The engine's waits. Tests shorten them; the 100 ms statistics tick is not among them.
    struct Timing {
        std::chrono::milliseconds thumbnailStartDelay{6000};  // before the first thumbnail
        std::chrono::milliseconds thumbnailPause{3000};       // after each thumbnail
        std::chrono::milliseconds drainPoll{20};              // StopSource, Uninit's thumbnail wait
        std::chrono::milliseconds providerPoll{200};          // Uninit's wait for the captures
        std::chrono::milliseconds dataFlowSettle{50};         // DataFlowController
    };

    SourceEngine(const SourceEngine&) = delete;
    SourceEngine& operator=(const SourceEngine&) = delete;

    // Slot 0: one encoded H.264 access unit, as one encoder read gave it.
    virtual void onVideoStreamArrived(VideoMeta* meta, const void* data, int size) = 0;
    // Slot 1: one captured block of PCM sound.
    virtual void onAudioStreamArrived(AudioMeta* meta, const void* data, int size) = 0;
    // Slot 2: one JPEG picture of the screen.
    virtual void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size) = 0;
    // Slot 3: kEventNoSignal or kEventSignalPresent.
    virtual void onSourceEngineEventNotify(int event) = 0;

    // 0, or -1098 when an engine cannot be initialised.
    int Init();
    int Uninit();
    int Restart();
    int OpenSource(unsigned sid);
    int CloseSource(unsigned sid, const char* by);
    int StartSource(unsigned sid);
    int StopSource(unsigned sid);
    int PauseSource(unsigned sid);
    int ResumeSource(unsigned sid);
    // 1 when the encoder took the request, 0 when it refused.
    int RequestKeyFrame(unsigned sid);
    int MuteSource(unsigned sid);
    int UnmuteSource(unsigned sid);
    void EnableDebugModeSE(DebuggerSetting* settings);
    void DataFlowController(bool start);
    void SetResolution(int width, int height);
    void SetFramePerSecond(int fps);
    // Before Init.
    void SetTiming(const Timing& timing);

    int GetStreamState() const { return mStreamState.load(); }
    void SetStreamState(int state) { mStreamState.store(state); }
    // Frames counted in the last statistics period, -1 before the first.
    int GetNumFramePerSecond() const { return mFramesLastPeriod.load(); }
    bool GetMuteState();
    // The sample rate of the bridge chip's sound capture, for the stream that carries it.
    int GetAudioSampleRate() const;

    void StartUpFrameCounter();
    void StartGenerateThumbnail();
    void StartDataCalculate();
    void ShutDownFrameCounter();
    void StopGenerateThumbnail();
    void StopDataCalculate();

    // The roads into the queues, called on producer threads; a block that finds no free
    // buffer is dropped.
    void H264DataArrived(unsigned char* data, unsigned int size);
    void PCMDataArrived(unsigned char* data, unsigned int size);
    void ThumbnailDataArrived(unsigned char* data, int size);

    // The thumbnail hand-over slot. SetYUVData copies a captured frame's memory block (a
    // platform block handle) of a width x height NV12 picture; GetYUVData takes the held
    // copy out, giving a new array the caller frees with delete[].
    void SetYUVData(void* block);
    void SetYUVData(void* block, int width, int height);
    bool GetYUVData(unsigned char** data, int* size);
    bool GetYUVData(unsigned char** data, int* size, int* width, int* height);

protected:
    SourceEngine();
    // Not virtual: the owner is never deleted through this class.
    ~SourceEngine();

    // Queue sinks, on the delivery threads.
    void OnPassVideoData(unsigned char* data, int size);
    void OnPassAudioData(unsigned char* data, int size);
    void OnPassScreenThumbnail(unsigned char* data, int size);

    // Thread bodies.
    void CalculOutputData();
    void CalculIncomeFrame();
    void EncodeThumbnail();
    void RestartSCpaturer();

protected:
    // Waits, without a time limit, until no delivery runs in the owner's code. The owner's
    // destructor calls it after Uninit, before its members go.
    void AwaitDeliveries() { MarkClosedAndAwaitDeliveries(false); }

private:
    friend struct SourceEngineRoads;

    // Frame road, on the capture thread: block is the frame's memory block.
    void OnScreenFrame(void* block, int width, int height, const void* frame);
    void OnPcmBlock(unsigned char* data, unsigned int size);
    // Delivery gate: false when closed; otherwise the caller runs its sink and calls
    // LeaveDelivery.
    bool EnterDelivery(bool thumbnail = false);
    void LeaveDelivery(bool thumbnail = false);
    // Closes the gate and waits for the running deliveries; with spareThumbnail a thumbnail
    // delivery still running is left to finish on its own (see Uninit).
    void MarkClosedAndAwaitDeliveries(bool spareThumbnail);
    void StopRestartThread();
    std::unique_ptr<Buffer> TakeSlot();
    void ReturnSpare(std::unique_ptr<Buffer> buffer);
    void MakeThumbnail(const Buffer& picture, int width, int height);
    void SetStatisticsRun(bool run);
    bool SleepUnlessStopped(std::chrono::milliseconds duration);

    std::unique_ptr<LoggerTool> mLogger;
    std::unique_ptr<ScreenCaptureEngine> mCapture;
    std::unique_ptr<H264Encoder> mEncoder;
    std::unique_ptr<JPEGEncoder> mJpeg;
    std::unique_ptr<AudioCaptureEngine> mSound;
    std::unique_ptr<MediaDataListener> mVideoListener;
    std::unique_ptr<MediaDataListener> mAudioListener;
    std::unique_ptr<MediaDataListener> mThumbnailListener;
    std::unique_ptr<TSL::DataDistributor> mVideoQueue;
    std::unique_ptr<TSL::DataDistributor> mAudioQueue;
    std::unique_ptr<TSL::DataDistributor> mThumbnailQueue;
    std::unique_ptr<MediaPerformanceManager> mFrameCounter;
    std::unique_ptr<MediaPerformanceManager> mAudioCounter;
    std::unique_ptr<MediaPerformanceManager> mThumbnailCounter;

    Timing mTiming;
    int mWidth = kDefaultWidth;
    int mHeight = kDefaultHeight;
    int mFps = kDefaultFps;

    // Each record is written by its delivery thread from what the queued block carries
    // (the encoded unit's NAL types, the sound block's and thumbnail's prefix) and, for
    // video, the size Init published.
    VideoMeta mVideoMeta;
    std::atomic<int> mMetaWidth{0};
    std::atomic<int> mMetaHeight{0};
    std::atomic<int> mMetaFps{kDefaultFps};
    AudioMeta mAudioMeta;
    ThumbnailMeta mThumbnailMeta;

    std::atomic<int> mStreamState{kStreamStopped};
    int mLastStreamState = kStreamStopped;  // capture thread only
    int mThumbnailFrames = 0;               // capture thread only
    std::atomic<bool> mSmallThumbnail{false};
    std::atomic<bool> mSkipThumbnail{false};
    std::unique_ptr<TSL::ReadWriteLock> mMuteLock;
    bool mMute = false;  // guarded by mMuteLock (write mode)

    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mCaptureInitialised{false};
    std::atomic<bool> mSoundInitialised{false};
    std::atomic<bool> mDataFlowOff{false};
    // Set by each start and resume: the delivery thread drops access units until the first
    // IDR, so a receiver's stream never begins with slices whose parameter sets it lacks.
    std::atomic<bool> mAwaitKeyFrame{false};
    std::atomic<bool> mStatisticsRun{false};
    std::atomic<bool> mPerformanceOutput{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mRestartStarted{false};
    std::atomic<int> mFramesLastPeriod{-1};
    int mSignalState = 0;  // frame-counter thread

    // Thumbnail hand-over: the slot, and the ready flag with its wake-up.
    std::mutex mSlotLock;
    std::unique_ptr<Buffer> mSlot;   // guarded by mSlotLock
    std::unique_ptr<Buffer> mSpare;  // guarded by mSlotLock: memory for the next offer
    // The size ThumbnailDataArrived records with a thumbnail: set by the thumbnail thread
    // before it queues one; atomic because other producers may queue too.
    std::atomic<int> mThumbnailOutWidth{kSmallThumbnailWidth};
    std::atomic<int> mThumbnailOutHeight{kSmallThumbnailHeight};
    std::mutex mReadyLock;
    std::condition_variable mReadyWake;
    bool mThumbnailReady = false;  // guarded by mReadyLock

    // Deliveries in progress, and the closed mark they check, under one mutex.
    std::mutex mDeliveryLock;
    std::condition_variable mDeliveryDone;
    bool mDeliveryClosed = false;  // guarded by mDeliveryLock
    int mDeliveriesRunning = 0;    // guarded by mDeliveryLock
    bool mThumbnailDelivering = false;  // guarded by mDeliveryLock

    std::thread mFrameCounterThread;
    std::thread mThumbnailThread;
    std::thread mDataCalculateThread;
    std::mutex mRestartLock;  // guards mRestartThread and mRestartBarred
    std::thread mRestartThread;
    bool mRestartBarred = false;  // Uninit stops the capture: no restart may start meanwhile

    // Debug dumps: configured by EnableDebugModeSE on the control thread, written on the
    // capture and extraction threads.
    std::atomic<bool> mDumpRaw{false};
    std::atomic<bool> mDumpEncoded{false};
    std::atomic<int> mDumpRawCount{0};
    std::string mRawDumpPath;
    std::string mEncodedDumpPath;
    std::unique_ptr<MediaDump> mRawDump;
    std::unique_ptr<MediaDump> mEncodedDump;
};

// Screen capture from the bridge chip through the platform's video input, one frame callback per captured picture.
#pragma once

#include "EngineThreadTools.h"
#include "MediaPlatform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class LoggerTool;

// Threads: the capture thread (DoCapture) reads frames and calls the callback. Init,
// Uninit, Start, Stop and the setters come from the owner's control thread (or its capture
// restart thread), never two at once. BindCallback is safe from any thread at any time.
//
// Capturability latch: decided once in the life of the object, by the first frame read
// (capturable) or the eleventh failed read before any frame (not capturable).
class ScreenCaptureEngine {
public:
    using FrameCallback = std::function<void(rkVIDEO_FRAME_INFO_S, int, int)>;

    static constexpr int kDefaultDevice = 3;
    static constexpr int kPassMillis = 33;        // one read and its rest
    static constexpr int kFailuresBeforeLatch = 10;  // the 11th failure decides
    static constexpr int kQueueDepth = 2;
    static constexpr int kIspBufferCount = 2;
    static constexpr const char* kEntityName = "/dev/video0";
    static constexpr int kMessageCapacity = 256;

    ScreenCaptureEngine();
    virtual ~ScreenCaptureEngine();
    ScreenCaptureEngine(const ScreenCaptureEngine&) = delete;
    ScreenCaptureEngine& operator=(const ScreenCaptureEngine&) = delete;

    void SetCapturePars(int width, int height, int fps);
    void SetResolution(int width, int height);
    void SetFramePerSecond(int fps);
    bool Init();
    void Uninit();
    bool Start();
    bool Stop();
    void BindCallback(FrameCallback callback);
    bool IsThreadLive() const { return mThreadAlive.load(); }
    bool IsCapturabled() const { return mCapturable.load(); }
    bool IsInitial() const { return mInitialised.load(); }

private:
    void DoCapture();
    void SetUpDevice();
    void LogFailure(const char* format, int result, const char* text);

    int mFps = 30;
    int mWidth = 1920;
    int mHeight = 1080;
    const int mDevice = kDefaultDevice;
    int mPipe = 0;
    const int mChannel = 0;
    std::atomic<bool> mRun{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mThreadAlive{false};
    std::thread mThread;
    std::unique_ptr<LoggerTool> mLogger;
    // The latch: written by the capture thread, read by any.
    std::atomic<bool> mCapturable{false};
    bool mDecided = false;  // capture thread only (threads run one after another)
    int mFailedReads = 0;   // capture thread only
    CallbackSlot<FrameCallback> mCallback;
};

// H.264 encoding of captured NV12 frames with the platform's video encoder; an extraction thread hands out each access unit.
#pragma once

#include "EngineThreadTools.h"
#include "MediaPlatform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class LoggerTool;

// "CBR", "VBR", "AVBR" for 0, 1, 2; "No-Define" otherwise.
const char* GetStrRCMode(int mode);
// The monotonic clock in microseconds.
int64_t get_monotonic_us();

// Threads: Encode runs on the capture thread and starts the extraction thread
// (ExtraceEncodedFrame) on its first call after Init; the extraction thread calls the
// callback. Init, Uninit and SetEncodePars come from the owner's control thread while
// no Encode runs. RequestKeyFrame and BindCallback are safe from any thread.
class H264Encoder {
public:
    using EncodedCallback = std::function<void(unsigned char*, unsigned int)>;

    static constexpr int kChannel = 0;
    static constexpr uint32_t kProfileMain = H264E_PROFILE_MAIN;  // at exactly 30 frames a second
    static constexpr uint32_t kProfileHigh = H264E_PROFILE_HIGH;
    static constexpr uint32_t kGop = 2048;
    static constexpr uint32_t kStreamBufferCount = 10;
    static constexpr uint32_t kH264Level = 4;
    // Capture gives at most about 30 pictures a second, whatever rate is set.
    static constexpr uint32_t kRateControlFps = 30;
    static constexpr uint32_t kPoolBlocks = 2;
    static constexpr int kStreamTimeoutMillis = 33;

    // Constant bit rate in bits a second by picture size: the first row whose pixel
    // count is not exceeded.
    struct BitRateRow {
        uint64_t maxPixels;
        uint32_t bitRate;
    };
    static constexpr BitRateRow kBitRates[] = {
        {1280ull * 720, 4000000},
        {1920ull * 1080, 8000000},
        {2560ull * 1440, 12000000},
        {UINT64_MAX, 20000000},
    };
    static uint32_t BitRateFor(unsigned width, unsigned height);

    H264Encoder();
    virtual ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    void SetEncodePars(unsigned width, unsigned height, unsigned fps);
    bool Init();
    bool InitH264Params();
    bool Encode(rkVIDEO_FRAME_INFO_S frame, unsigned width, unsigned height);
    bool RequestKeyFrame();
    void Uninit();
    bool InitMBPool();
    int DestroyMBPool();
    void BindCallback(EncodedCallback callback);
    bool IsInitial() const { return mInitialised.load(); }

private:
    void ExtraceEncodedFrame();
    void StopExtraction();

    CallbackSlot<EncodedCallback> mCallback;
    unsigned mFps = 30;
    unsigned mWidth = 1920;
    unsigned mHeight = 1080;
    const int mChannel = kChannel;
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mRun{false};
    std::mutex mThreadLock;  // guards mThread between Encode (start) and Uninit (join)
    std::thread mThread;
    std::unique_ptr<LoggerTool> mLogger;
    std::atomic<MB_POOL> mPool{0};   // 0: no pool
    uint64_t mBlockSize = 0;         // written by InitMBPool before the pool is published
};

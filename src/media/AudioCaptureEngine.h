// Sound capture from an ALSA card through the platform's audio input; one callback per captured block of PCM.
#pragma once

#include "EngineThreadTools.h"
#include "MediaPlatform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LoggerTool;

// Threads: the capture thread (DoCapture) reads frames and calls the callback. Init,
// Uninit, Start and Stop come from the owner's control thread; BindCallback is safe from
// any thread at any time. Constructors run on the main thread (they number the devices).
//
// Reads wait at most kReadTimeoutMillis and are retried while running, so Stop always
// joins the thread; a failed read is retried after a growing pause.
class AudioCaptureEngine {
public:
    using PcmCallback = std::function<void(unsigned char*, unsigned int)>;

    static constexpr const char* kBridgeCard = "default:CARD=LTlt7911di2s";
    static constexpr const char* kGadgetCard = "default:CARD=UAC1Gadget";
    static constexpr const char* kConfigPath = "/etc/AudioIn.cfg";  // under the root prefix
    static constexpr int kConfigBytes = 64;
    static constexpr int kDefaultSampleRate = 48000;
    static constexpr int kDefaultBitsPerSample = 4800;  // only reported; capture is 16-bit
    static constexpr uint32_t kSamplesPerFrame = 4800;
    static constexpr uint32_t kFrameCount = 4;
    static constexpr uint32_t kUserFrameDepth = 4;
    static constexpr int kChannel = 0;
    static constexpr unsigned kStartVolume = 100;
    static constexpr int kReadTimeoutMillis = 200;

    // Engines constructed so far in the process: the next one's device number.
    static int m_iChannelNum;

    AudioCaptureEngine();
    explicit AudioCaptureEngine(bool usbGadget);
    virtual ~AudioCaptureEngine();
    AudioCaptureEngine(const AudioCaptureEngine&) = delete;
    AudioCaptureEngine& operator=(const AudioCaptureEngine&) = delete;

    void ReadCfg();
    bool Init();
    void Uninit();
    bool Start();
    bool Stop();
    void InitSysVolume(unsigned volume);
    int InitSysVQE(int) { return 0; }
    void BindCallback(PcmCallback callback);
    bool IsThreadLive() const { return mThreadAlive.load(); }
    bool IsInitial() const { return mInitialised.load(); }
    // The rate the device captures at ("/etc/AudioIn.cfg" or 48,000), for the stream
    // that announces this sound.
    int GetSampleRate() const { return mSampleRate; }
    int GetBitsPerSample() const { return mBitsPerSample; }
    int GetDevice() const { return mDevice; }
    const std::string& GetCardName() const { return mCardName; }

private:
    void DoCapture();

    CallbackSlot<PcmCallback> mCallback;
    int mSampleRate = kDefaultSampleRate;
    int mBitsPerSample = kDefaultBitsPerSample;
    const int mDevice;
    std::atomic<bool> mRun{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mThreadAlive{false};
    const bool mGadget;
    std::string mCardName;
    std::mutex mThreadLock;  // guards mThread between Start, Stop and destruction
    std::thread mThread;
    InterruptiblePause mPause;  // the retry pause, cut short by Stop
    std::unique_ptr<LoggerTool> mLogger;
};

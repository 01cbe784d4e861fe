// Sound playback to an ALSA card through the platform's audio output: a queue of PCM blocks and its playback thread.
#pragma once

#include "ConditionVariable.h"
#include "EngineThreadTools.h"
#include "MediaPlatform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LoggerTool;
class MediaDump;

// Threads: producers call push_back from any thread (the receiver's stream thread); the
// playback thread (DoPlayback) takes one block per signal of the counting condition
// variable and sends it. Init, Uninit, Start, Stop, Pause, Resume and the set-up calls
// come from the owner's control threads. Stop joins the thread: a send waits at most
// kSendTimeoutMillis and is retried while running, so the thread always notices.
class AudioPlaybackEngine {
public:
    static constexpr const char* kDefaultCard = "default";
    static constexpr const char* kGadgetCard = "default:CARD=UAC1Gadget";
    static constexpr const char* kTestFilePath = "/userdata/Test_1ch_48000.pcm";  // under the root prefix
    static constexpr uint32_t kDefaultSampleRate = 48000;
    static constexpr uint32_t kBaseBlockSamples = 1024;
    static constexpr uint32_t kFrameCount = 4;
    static constexpr uint32_t kChannelCount = 2;
    static constexpr int kDevice = 0;
    static constexpr int kChannel = 0;
    static constexpr unsigned kStartVolume = 100;
    static constexpr size_t kMaxBacklog = 15;  // more queued blocks are dropped as a whole
    static constexpr int kPausedPollMillis = 50;
    static constexpr int kSendTimeoutMillis = 200;
    static constexpr int kMaxVqePathLength = 254;
    static constexpr int kFeederBlockBytes = 2048;

    AudioPlaybackEngine();
    explicit AudioPlaybackEngine(bool usbGadget);
    virtual ~AudioPlaybackEngine();
    AudioPlaybackEngine(const AudioPlaybackEngine&) = delete;
    AudioPlaybackEngine& operator=(const AudioPlaybackEngine&) = delete;

    // The rate of the sound to be played (the stream's announced rate); before Init.
    void SetSampleRate(uint32_t sampleRate);
    uint32_t GetSampleRate() const { return mSampleRate; }

    bool Init();
    void Uninit();
    bool Start();
    bool Stop();
    void Pause() { mPaused = true; }
    void Resume() { mPaused = false; }
    void push_back(const char* data, int length);
    bool SetDebugDump(std::string path);
    bool DebugReady(std::string path);
    void InitSysVolume(unsigned volume);
    int InitSysVQE(const char* file);
    bool IsInitial() const { return mInitialised.load(); }
    bool IsThreadLive() const { return mThreadAlive.load(); }
    int GetDequeueSize();
    void PrintDequeState(float) {}
    void ReadFile();

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        int length = 0;
    };

    void DoPlayback();
    void PlayBlock(Block& block);

    uint32_t mSampleRate = kDefaultSampleRate;
    const uint32_t mChannels = 1;
    const uint32_t mBaseBlockSamples = kBaseBlockSamples;
    std::atomic<bool> mRun{false};
    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mThreadAlive{false};
    std::atomic<bool> mDumping{false};
    std::atomic<bool> mPaused{false};
    const std::string mCardName;
    std::mutex mThreadLock;  // guards mThread between Start, Stop and destruction
    std::thread mThread;
    std::mutex mQueueLock;
    std::deque<Block> mQueue;  // guarded by mQueueLock
    TSL::ConditionVariable mQueued;  // one signal per queued block, and one from Stop
    InterruptiblePause mPause;       // retry pauses and paused idling, cut short by Stop
    std::mutex mDumpLock;            // guards the creation of mDump
    std::unique_ptr<MediaDump> mDump;
    std::unique_ptr<LoggerTool> mLogger;
};

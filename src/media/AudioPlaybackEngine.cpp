// Audio output set-up, the PCM queue, and the playback thread with bounded waits and paced retries.
#include "AudioPlaybackEngine.h"

#include "ErrorCode.h"
#include "FailureLogLimiter.h"
#include "LoggerTool.h"
#include "MediaDump.h"
#include "RootPath.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
// Plays PCM blocks, queued by other threads, on a platform audio output. push_back copies the
// bytes into mQueue and signals mQueued; DoPlayback wakes, takes the oldest block and has
// PlayBlock send it, retrying until the device accepts it or Stop is called. Separate locks guard
// the queue, the thread handle and the debug dump, so a slow device does not hold up whoever
// delivers sound. The order is SetSampleRate, Init, Start, Stop, Uninit: Init hands the rate to
// the device and empties the queue, and Uninit does not join the thread.
constexpr uint32_t kBufferFull = 0xA00B800F;  // no room within the time-out
// 1,024 samples times a million microseconds. Divided by the sample rate it gives a block's
// playing time: 1024000000 / 48000 is 21,333 microseconds.
constexpr int64_t kMicrosPerBlockAtOneHz = 1024000000;  // 1,024 samples
}  // namespace

AudioPlaybackEngine::AudioPlaybackEngine() : AudioPlaybackEngine(false) {}

// Only picks the card name; the device is not touched until Init.
AudioPlaybackEngine::AudioPlaybackEngine(bool usbGadget)
    : mCardName(usbGadget ? kGadgetCard : kDefaultCard), mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("AudioPlaybackEngine");
}

// Blocks still queued are discarded unplayed.
AudioPlaybackEngine::~AudioPlaybackEngine()
{
    // The thread uses this object: it is joined before anything goes.
    Stop();
    RK_MPI_AO_DisableChn(kDevice, kChannel);
    RK_MPI_AO_Disable(kDevice);
    mInitialised = false;
    {
        std::lock_guard<std::mutex> lock(mDumpLock);
        if (mDump)
            mDump->Close();
        mDump.reset();
    }
    std::lock_guard<std::mutex> lock(mQueueLock);
    mQueue.clear();
}

// Zero is ignored and the earlier rate kept, which also protects the division in ReadFile. Call it
// before Init: PlayBlock stamps the current rate on each frame, while the device keeps the one it
// was set up with.
void AudioPlaybackEngine::SetSampleRate(uint32_t sampleRate)
{
    if (sampleRate > 0)
        mSampleRate = sampleRate;
}

// Does nothing while the thread runs or the device is set up, so a new rate needs Stop and Uninit
// first. A failed step returns false and leaves mInitialised false, so the next call starts over.
bool AudioPlaybackEngine::Init()
{
    if (mThreadAlive.load() || mInitialised.load())
        return true;
    mLogger->SetLogMessage("Init");
    int ret = RK_MPI_SYS_Init();
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("Fail to RK_MPI_SYS_Init because %s", GetSYSErrorMessage(ret));
        RK_MPI_SYS_Exit();
        return false;
    }
    AIO_ATTR_S attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.soundCard.channels = 1;
    attributes.soundCard.sampleRate = mSampleRate;
    attributes.soundCard.bitWidth = AUDIO_BIT_WIDTH_16;
    attributes.sampleRate = mSampleRate;
    attributes.bitWidth = AUDIO_BIT_WIDTH_16;
    // PlayBlock makes the same choice for each frame; change the two together.
    attributes.soundMode = mChannels == 1 ? AUDIO_SOUND_MODE_MONO : AUDIO_SOUND_MODE_STEREO;
    attributes.frameCount = kFrameCount;
    attributes.samplesPerFrame = mBaseBlockSamples * 2;
    attributes.chnCount = kChannelCount;
    snprintf(attributes.cardName, sizeof(attributes.cardName), "%s", mCardName.c_str());
    ret = RK_MPI_AO_SetPubAttr(kDevice, &attributes);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_SetPubAttr Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
        return false;
    }
    ret = RK_MPI_AO_Enable(kDevice);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_Enable Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
        return false;
    }
    AO_CHN_PARAM_S parameters;
    memset(&parameters, 0, sizeof(parameters));
    ret = RK_MPI_AO_SetChnParams(kDevice, kChannel, &parameters);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_SetChnParam Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
        return false;
    }
    ret = RK_MPI_AO_EnableChn(kDevice, kChannel);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_EnableChn Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
        return false;
    }
    InitSysVolume(kStartVolume);
    mLogger->SetLogMessage("Playback Initial finish");
    {
        // Sound pushed before the device was ready is dropped rather than played late.
        std::lock_guard<std::mutex> lock(mQueueLock);
        mQueue.clear();
    }
    mInitialised = true;
    return true;
}

// Call Stop first, or PlayBlock may still be sending to the channel disabled here.
void AudioPlaybackEngine::Uninit()
{
    RK_MPI_AO_DisableChn(kDevice, kChannel);
    RK_MPI_AO_Disable(kDevice);
    mInitialised = false;
}

bool AudioPlaybackEngine::Start()
{
    mLogger->SetLogMessage("Start");
    std::lock_guard<std::mutex> lock(mThreadLock);
    if (mThread.joinable())
        return true;  // running already
    // Set before the thread starts, or DoPlayback would end at once.
    mRun = true;
    // No thread waits now (Stop joined it), so reset strands nobody.
    mQueued.reset();
    mPause.Clear();
    mThread = std::thread(&AudioPlaybackEngine::DoPlayback, this);
    return true;
}

// The thread may be asleep in either of two places, so both are roused: the signal ends the wait
// for a block, the wake ends a paused poll or a retry pause. Without the signal, an idle thread
// would never reach its mRun test and the join would hang. mRun is cleared first so that the
// roused thread sees it.
bool AudioPlaybackEngine::Stop()
{
    mLogger->SetLogMessage("Stop");
    std::lock_guard<std::mutex> lock(mThreadLock);
    mRun = false;
    mQueued.signal();
    mPause.Wake();
    if (mThread.joinable())
        mThread.join();
    return true;
}

// The bytes are copied, so the caller may reuse its buffer on return. Null data, a length of zero
// or less and anything sent while paused are dropped silently.
void AudioPlaybackEngine::push_back(const char* data, int length)
{
    if (mPaused.load())
        return;
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (!data || length <= 0)
        return;
    Block block;
    block.bytes = std::make_unique<char[]>(static_cast<size_t>(length));
    memcpy(block.bytes.get(), data, static_cast<size_t>(length));
    block.length = length;
    mQueue.push_back(std::move(block));
    // Comes after the block is in the queue, so the woken thread finds it there.
    mQueued.signal();
}

bool AudioPlaybackEngine::SetDebugDump(std::string path)
{
    return DebugReady(std::move(path));
}

bool AudioPlaybackEngine::DebugReady(std::string path)
{
    std::lock_guard<std::mutex> lock(mDumpLock);
    if (!mDump)
        mDump = std::make_unique<MediaDump>();
    if (!mDump->Init())
        return false;
    mLogger->SetLogMessage("Debug Mode On for VC Microphone");
    mLogger->SetLogMessage("Output Path: %s", path.c_str());
    // A failed open is tolerated while a dump is already open; output then goes on into that one.
    if (!mDump->Open(path.c_str()) && !mDump->IsOpen())
        return false;
    // Raised last, once the dump is open. PlayBlock tests this flag without a lock, so playback
    // without a dump never takes mDumpLock.
    mDumping = true;
    return true;
}

// Zero means leave the device's volume as it is, not mute. A failed first read is only logged, but
// a failed set ends the call, so the closing line reports a level only after a successful set.
void AudioPlaybackEngine::InitSysVolume(unsigned volume)
{
    if (volume == 0)
        return;
    int32_t value = 0;
    int ret = RK_MPI_AO_GetVolume(kDevice, &value);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_GetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
    ret = RK_MPI_AO_SetVolume(kDevice, static_cast<int32_t>(volume));
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AO_SetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
        return;
    }
    ret = RK_MPI_AO_GetVolume(kDevice, &value);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_AO_GetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAOErrorMessage(ret));
    mLogger->SetLogMessage("After Volume set, volume=%d", value);
}

// Returns -1 for a path that is too long, otherwise the platform's result. A null file leaves the
// configuration all zero, naming no file.
int AudioPlaybackEngine::InitSysVQE(const char* file)
{
    // Tested up front because snprintf below would shorten a long path silently and name a
    // different file.
    if (file && strlen(file) > static_cast<size_t>(kMaxVqePathLength))
        return -1;
    AO_VQE_CONFIG_S config;
    memset(&config, 0, sizeof(config));
    if (file) {
        config.cfgMode = AIO_VQE_CONFIG_MODE_FILE;
        snprintf(config.cfgFile, sizeof(config.cfgFile), "%s", file);
    }
    const int ret = RK_MPI_AO_SetVqeAttr(kDevice, kChannel, &config);
    if (ret != RK_SUCCESS)
        return ret;
    return RK_MPI_AO_EnableVqe(kDevice, kChannel);
}

// Counts blocks, not bytes, and may be out of date as soon as the lock is released.
int AudioPlaybackEngine::GetDequeueSize()
{
    std::lock_guard<std::mutex> lock(mQueueLock);
    return static_cast<int>(mQueue.size());
}

void AudioPlaybackEngine::DoPlayback()
{
    mLogger->SetLogMessage("The thread function of AudioPlayback is Start");
    mThreadAlive = true;
    while (mRun.load()) {
        // Blocks already queued stay there during a pause, since nothing is taken out until it
        // ends.
        if (mPaused.load()) {
            mPause.PauseFor(std::chrono::milliseconds(kPausedPollMillis));
            continue;
        }
        mQueued.wait();
        Block block;
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            // A backlog over the limit is thrown away whole, so playback jumps to newer sound
            // instead of lagging ever further behind.
            if (mQueue.size() > kMaxBacklog) {
                mQueue.clear();
                continue;
            }
            // A wake does not promise a block: Stop signals without adding one.
            if (mQueue.empty())
                continue;
            // Moved out under the lock but played after it is released, so push_back need not wait
            // for the device.
            block = std::move(mQueue.front());
            mQueue.pop_front();
        }
        if (!block.bytes) {
            mLogger->SetLogMessage("The Audio data is nullptr");
            if (block.length == 0)
                mLogger->SetLogMessage("The Audio data size is zero");
            continue;
        }
        if (block.length == 0) {
            mLogger->SetLogMessage("The Audio data size is zero");
            continue;
        }
        PlayBlock(block);
    }
    mLogger->SetLogMessage("The thread loop of Microphone is over");
    mThreadAlive = false;
}

// Sends one block and returns once the device has taken it or Stop has ended the retries. The
// block must outlive the call, because the platform reads its bytes in place.
void AudioPlaybackEngine::PlayBlock(Block& block)
{
    if (mDumping.load()) {
        std::lock_guard<std::mutex> lock(mDumpLock);
        if (mDump)
            mDump->Output(static_cast<const void*>(block.bytes.get()), block.length);
    }
    // The framework's block wraps our bytes without a copy; they stay ours.
    MB_EXT_CONFIG_S external;
    memset(&external, 0, sizeof(external));
    external.virAddr = block.bytes.get();
    external.size = static_cast<uint64_t>(block.length);
    MB_BLK memory = nullptr;
    int ret = RK_MPI_SYS_CreateMB(&memory, &external);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_SYS_CreateMB Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetSYSErrorMessage(ret));
        return;
    }
    mLogger->SetLogMessage("Get Data Size %d", block.length);
    AUDIO_FRAME_S frame;
    memset(&frame, 0, sizeof(frame));
    frame.mbBlk = memory;
    frame.len = static_cast<uint32_t>(block.length);
    frame.bitWidth = AUDIO_BIT_WIDTH_16;
    frame.soundMode = mChannels == 1 ? AUDIO_SOUND_MODE_MONO : AUDIO_SOUND_MODE_STEREO;
    frame.timeStamp = 0;
    frame.sampleRate = mSampleRate;

    // A full device is waited for in bounded steps; a failure is retried after a growing
    // pause, logged first and then as a count at most every ten seconds.
    FailureLogLimiter failures;
    RetryBackOff backOff;
    // The send comes before the mRun test, so each block gets at least one try. After Stop a
    // failed send is not repeated and the block is given up.
    while ((ret = RK_MPI_AO_SendFrame(kDevice, kChannel, &frame, kSendTimeoutMillis)) < 0 && mRun.load()) {
        // A full device is normal back-pressure and is not logged, though it does lead to the
        // pause below.
        if (static_cast<uint32_t>(ret) != kBufferFull) {
            int suppressed = 0;
            if (failures.OnFailure(suppressed)) {
                if (suppressed > 0)
                    mLogger->SetLogMessage(
                        "GetAOErrorMessage Failed! Ret = 0x%08X because %s (%d more since the last line)",
                        static_cast<unsigned>(ret), GetAOErrorMessage(ret), suppressed);
                else
                    mLogger->SetLogMessage("GetAOErrorMessage Failed! Ret = 0x%08X because %s",
                                           static_cast<unsigned>(ret), GetAOErrorMessage(ret));
            }
        }
        mPause.PauseFor(backOff.Next());
    }
    // Reached whether the block was sent or given up. It releases the wrapper made above; the
    // bytes themselves go with the caller's block.
    RK_MPI_MB_ReleaseMB(memory);
}

// Runs on the caller's thread and returns only at the end of the file or after Stop; without a
// prior Start it returns at once.
void AudioPlaybackEngine::ReadFile()
{
    if (!mRun.load())
        return;
    const std::string path = RootPath(kTestFilePath);
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return;
    // Paces the feed at the playing speed of 1,024 samples, so the queue does not fill far faster
    // than it drains. At 16,000 samples a second the pause is 64,000 microseconds.
    const auto pause = std::chrono::microseconds(kMicrosPerBlockAtOneHz / mSampleRate);
    std::vector<char> block(kFeederBlockBytes);
    while (mRun.load()) {
        const size_t n = fread(block.data(), 1, block.size(), file);
        // Only full blocks are queued; a shorter rest at the end of the file is not played.
        if (n == block.size()) {
            push_back(block.data(), static_cast<int>(n));
            std::this_thread::sleep_for(pause);
        } else if (feof(file)) {
            break;
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
    fclose(file);
}

// "/etc/AudioIn.cfg", audio input set-up and the capture thread.
#include "AudioCaptureEngine.h"

#include "ErrorCode.h"
#include "FailureLogLimiter.h"
#include "LoggerTool.h"
#include "RootPath.h"
#include "TSLCommon.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Captures 16-bit mono sound from a platform audio device and passes each frame to a bound
// callback. A constructor takes the next device number and reads the configured rate, Init sets up
// and enables the device, and Start launches DoCapture, which borrows a frame, calls the callback
// and gives the frame back. The control thread and the capture thread share the atomic flags, the
// callback slot and the interruptible pause. Start does not check for Init and Uninit does not
// join the thread, so the order is Init, Start, Stop, Uninit.
constexpr uint32_t kBufferEmpty = 0xA00A800E;  // no frame within the time-out

// A decimal int with nothing but blanks or a line end after it; false otherwise.
bool ParseNumber(const std::string& text, int& value)
{
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long parsed = strtol(text.c_str(), &end, 10);
    // An end still at the start means no digits were found. The range test matters where long has
    // 64 bits: 3000000000 parses there but does not fit an int.
    if (end == text.c_str() || errno != 0 || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    // The line end after the last field is accepted this way. The cast is needed because isspace
    // is undefined for negative char values.
    while (*end && isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end)
        return false;
    // Written only on success, so a caller's earlier value survives bad text.
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

// Nothing here counts it down: the first engine gets device 0, the second 1, and destroying one
// does not free its number for the next.
int AudioCaptureEngine::m_iChannelNum = 0;

AudioCaptureEngine::AudioCaptureEngine()
    : mDevice(m_iChannelNum++), mGadget(false), mCardName(kBridgeCard), mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("AudioCaptureEngine");
    // Needs the logger, because a missing file is logged.
    ReadCfg();
    mLogger->SetLogMessage("Audio In Parameter ---> Sample Per Second:%d Bit Per Sample:%d Interface:Default",
                           mSampleRate, mBitsPerSample);
}

AudioCaptureEngine::AudioCaptureEngine(bool usbGadget)
    : mDevice(m_iChannelNum++), mGadget(usbGadget), mCardName(usbGadget ? kGadgetCard : kBridgeCard),
      mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger(usbGadget ? "AudioCaptureEngineEx" : "AudioCaptureEngine");
    ReadCfg();
    mLogger->SetLogMessage("Audio In Parameter ---> Sample Per Second:%d Bit Per Sample:%d Interface:%s",
                           mSampleRate, mBitsPerSample, mCardName.c_str());
}

AudioCaptureEngine::~AudioCaptureEngine()
{
    // The thread uses this object: it is joined before anything goes.
    Stop();
    Uninit();
}

// Expects "rate,bits": "44100,16" sets 44100 and 16. A missing file or a field count other than
// two changes nothing. Otherwise each field stands alone, so "x,16" keeps the rate and sets the
// bits. Init passes the rate to the device, so a later read has no effect on a device already set
// up.
void AudioCaptureEngine::ReadCfg()
{
    const std::string path = RootPath(kConfigPath);
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
        mLogger->SetLogMessage("Could not find out AudioIn.cfg");
        return;
    }
    // The extra byte holds the terminator: at most 64 bytes are read, so text[n] is at worst the
    // last element. Longer content is cut off.
    char text[kConfigBytes + 1] = {};
    const size_t n = fread(text, 1, kConfigBytes, file);
    text[n] = '\0';
    fclose(file);
    fputs(text, stdout);
    fflush(stdout);

    const std::vector<std::string> fields = TSL::Split(text, ',');
    if (fields.size() != 2)
        return;
    int rate = 0;
    if (ParseNumber(fields[0], rate) && rate > 0)
        mSampleRate = rate;
    int bits = 0;
    if (ParseNumber(fields[1], bits))
        mBitsPerSample = bits;
}

// Returns true at once if the device is set up or the thread runs. The platform is set up from the
// outside in: system, device attributes, device, channel parameters, channel. A failed step
// returns false with mInitialised still false, so a later call begins again at the first step.
bool AudioCaptureEngine::Init()
{
    if (mThreadAlive.load() || mInitialised.load())
        return true;
    int ret = RK_MPI_SYS_Init();
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("Fail to RK_MPI_SYS_Init because %s", GetSYSErrorMessage(ret));
        RK_MPI_SYS_Exit();
        return false;
    }
    mLogger->SetLogMessage("Channels %d\tChnCnt %d", 1, 1);
    AIO_ATTR_S attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.soundCard.channels = 1;
    attributes.soundCard.sampleRate = static_cast<uint32_t>(mSampleRate);
    attributes.soundCard.bitWidth = AUDIO_BIT_WIDTH_16;
    attributes.sampleRate = static_cast<uint32_t>(mSampleRate);
    attributes.bitWidth = AUDIO_BIT_WIDTH_16;
    attributes.soundMode = AUDIO_SOUND_MODE_MONO;
    // At 48,000 samples a second, 4,800 samples are 100 ms of sound, or 9,600 bytes of 16-bit
    // mono, and four frames span 400 ms.
    attributes.frameCount = kFrameCount;
    attributes.samplesPerFrame = kSamplesPerFrame;
    attributes.chnCount = 1;
    snprintf(attributes.cardName, sizeof(attributes.cardName), "%s", mCardName.c_str());
    ret = RK_MPI_AI_SetPubAttr(mDevice, &attributes);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AI_SetPubAttr Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
        return false;
    }
    ret = RK_MPI_AI_Enable(mDevice);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AI_Enable Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
        return false;
    }
    AI_CHN_PARAM_S parameters;
    memset(&parameters, 0, sizeof(parameters));
    parameters.usrFrmDepth = kUserFrameDepth;
    ret = RK_MPI_AI_SetChnParam(mDevice, kChannel, &parameters);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AI_SetChnParam Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
        return false;
    }
    ret = RK_MPI_AI_EnableChn(mDevice, kChannel);
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_AI_EnableChn Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
        return false;
    }
    // Volume failures are only logged; they do not make Init fail.
    InitSysVolume(kStartVolume);
    mInitialised = true;
    mLogger->SetLogMessage("Init Successfully");
    return true;
}

// Disables the channel before its device, the reverse of Init. Call Stop first, or DoCapture goes
// on reading from a disabled channel. Clearing mInitialised lets the next Init do the whole set-up
// again.
void AudioCaptureEngine::Uninit()
{
    mLogger->SetLogMessage("Start Uninit");
    RK_MPI_AI_DisableChn(mDevice, kChannel);
    RK_MPI_AI_Disable(mDevice);
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Over");
}

bool AudioCaptureEngine::Start()
{
    mLogger->SetLogMessage("Start");
    std::lock_guard<std::mutex> lock(mThreadLock);
    if (mThread.joinable())
        return true;  // already capturing
    // Set before the thread exists; DoCapture would otherwise find it false and leave its loop at
    // once.
    mRun = true;
    mPause.Clear();
    mThread = std::thread(&AudioCaptureEngine::DoCapture, this);
    return true;
}

// Must not be called from the PCM callback: that runs on the capture thread, which cannot join
// itself. A second call finds nothing to join and returns true as well.
bool AudioCaptureEngine::Stop()
{
    mLogger->SetLogMessage("Start to Stop the Audio Capture");
    std::lock_guard<std::mutex> lock(mThreadLock);
    // Cleared before the wake, so a thread roused from its retry pause sees false and leaves the
    // loop.
    mRun = false;
    mPause.Wake();
    if (mThread.joinable())
        mThread.join();  // within one read time-out
    mLogger->SetLogMessage("Over the Stop Action of Audio Capture");
    return true;
}

void AudioCaptureEngine::InitSysVolume(unsigned volume)
{
    int32_t value = 0;
    int ret = RK_MPI_AI_GetVolume(mDevice, &value);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_GetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
    ret = RK_MPI_AI_SetVolume(mDevice, static_cast<int32_t>(volume));
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_SetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
    ret = RK_MPI_AI_GetVolume(mDevice, &value);
    if (ret != RK_SUCCESS)
        mLogger->SetLogMessage("RK_MPI_GetVolume Failed! Ret = 0x%08X because %s", static_cast<unsigned>(ret),
                               GetAIErrorMessage(ret));
}

// DoCapture fetches the callback anew for each frame, so a new one takes effect from the next
// fetch, without a restart.
void AudioCaptureEngine::BindCallback(PcmCallback callback)
{
    mCallback.Set(std::move(callback));
}

// Each read ends in one of three ways: a frame is delivered and released, an empty time-out loops
// straight back, and any other result is logged sparingly and followed by a pause. mThreadAlive is
// set by the thread itself, so IsThreadLive can still be false just after Start returns.
void AudioCaptureEngine::DoCapture()
{
    mLogger->SetLogMessage("The thread function of AudioCapture is Start");
    mThreadAlive = true;
    FailureLogLimiter failures;
    RetryBackOff backOff;
    while (mRun.load()) {
        AUDIO_FRAME_S frame;
        memset(&frame, 0, sizeof(frame));
        const int ret = RK_MPI_AI_GetFrame(mDevice, kChannel, &frame, nullptr, kReadTimeoutMillis);
        if (ret == RK_SUCCESS) {
            failures.OnSuccess();
            backOff.Reset();
            // Points into the platform's own block, which goes back below; a callback that keeps
            // the sound must copy it before returning.
            auto* data = static_cast<unsigned char*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
            const unsigned int length = frame.len;
            const auto callback = mCallback.Get();
            if (!callback)
                mLogger->SetLogMessage("The Callback function AudioDataArrived is not initial");
            else if (data && length > 0)
                (*callback)(data, length);
            else if (length == 0)
                mLogger->SetLogMessage("PCM Size Error %d", 0);
            // Pairs with the successful read on every path, also when there was no callback or no
            // data.
            RK_MPI_AI_ReleaseFrame(mDevice, kChannel, &frame, nullptr);
            continue;
        }
        // The code has its top bit set and so arrives as a negative int; the cast makes the two
        // comparable.
        if (static_cast<uint32_t>(ret) == kBufferEmpty)
            continue;  // no sound within the time-out; the wait itself paced the loop
        int suppressed = 0;
        if (failures.OnFailure(suppressed)) {
            if (suppressed > 0)
                mLogger->SetLogMessage("RK_MPI_AI_GetFrame Failed! Ret = 0x%08X because %s (%d more since the last line)",
                                       static_cast<unsigned>(ret), GetAIErrorMessage(ret), suppressed);
            else
                mLogger->SetLogMessage("RK_MPI_AI_GetFrame Failed! Ret = 0x%08X because %s",
                                       static_cast<unsigned>(ret), GetAIErrorMessage(ret));
        }
        mPause.PauseFor(backOff.Next());
    }
    mThreadAlive = false;
}

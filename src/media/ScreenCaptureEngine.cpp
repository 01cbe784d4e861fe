// Video input set-up, the 33 ms capture pass, and the capturability latch.
#include "ScreenCaptureEngine.h"

#include "ErrorCode.h"
#include "FailureLogLimiter.h"
#include "LoggerTool.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t kNotConfigured = 0xA0088007;  // GetDevAttr before any SetDevAttr
}

ScreenCaptureEngine::ScreenCaptureEngine() : mLogger(std::make_unique<LoggerTool>())
{
    mLogger->SetLogger("ScreenCaptureEngine");
}

ScreenCaptureEngine::~ScreenCaptureEngine()
{
    // Stop joins the capture thread before Uninit disables the channel it reads from. It also
    // matters for mThread itself: destroying a std::thread that is still joinable ends the
    // process.
    Stop();
    Uninit();
}

void ScreenCaptureEngine::SetCapturePars(int width, int height, int fps)
{
    mLogger->SetLogMessage("Set Capture Parameter: Width %d Height %d FPS %d", width, height, fps);
    // The three values are taken together or not at all; one that is zero or negative leaves the
    // earlier set in force.
    if (width > 0 && height > 0 && fps > 0) {
        mWidth = width;
        mHeight = height;
        mFps = fps;
    } else {
        mLogger->SetLogMessage("The Capture Parameter is not Invalid");
    }
}

void ScreenCaptureEngine::SetResolution(int width, int height)
{
    // Stored without a check; Init is where a size or rate of zero or less is refused.
    mWidth = width;
    mHeight = height;
}

void ScreenCaptureEngine::SetFramePerSecond(int fps)
{
    mFps = fps;
}

// Failure texts are formatted into at most 256 bytes, as the device's logs have them.
void ScreenCaptureEngine::LogFailure(const char* format, int result, const char* text)
{
    char message[kMessageCapacity];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler cannot check a format that is not a literal, so each one passed in has to take
    // the result as an unsigned hex value, then the device id as an int, then the text as a
    // string, in that order.
    snprintf(message, sizeof(message), format, static_cast<unsigned>(result), mDevice, text);
#pragma GCC diagnostic pop
    // The finished text goes in as an argument, so a percent sign inside it is not read as a
    // format.
    mLogger->SetLogMessage("%s", message);
}

void ScreenCaptureEngine::SetUpDevice()
{
    VI_DEV_ATTR_S attributes;
    memset(&attributes, 0, sizeof(attributes));
    const int got = RK_MPI_VI_GetDevAttr(mDevice, &attributes);
    // The code has its top bit set and comes back as a negative int, hence the cast before the
    // comparison.
    if (static_cast<uint32_t>(got) == kNotConfigured) {
        const int ret = RK_MPI_VI_SetDevAttr(mDevice, &attributes);
        if (ret != RK_SUCCESS) {
            LogFailure("RK_MPI_VI_SetDevAttr Failed! Ret = 0x%08X with Dev Id %d because %s", ret,
                       GetVIErrorMessage(ret));
            return;
        }
    } else {
        mLogger->SetLogMessage("RK_MPI_VI_SetDevAttr already with Dev Id %d", mDevice);
    }

    // A device that is already enabled ends the set-up here, so the pipe is bound only in the call
    // that enables the device.
    if (RK_MPI_VI_GetDevIsEnable(mDevice) == RK_SUCCESS) {
        mLogger->SetLogMessage("RK_MPI_VI_GetDevIsEnable Already with Dev Id %d", mDevice);
        return;
    }
    int ret = RK_MPI_VI_EnableDev(mDevice);
    if (ret != RK_SUCCESS) {
        LogFailure("RK_MPI_VI_EnableDev Failed! Ret = 0x%08X with Dev Id %d because %s", ret, GetVIErrorMessage(ret));
        return;
    }
    VI_DEV_BIND_PIPE_S bind;
    memset(&bind, 0, sizeof(bind));
    bind.pipeCount = static_cast<uint32_t>(mPipe);
    bind.pipeIds[0] = mPipe;
    ret = RK_MPI_VI_SetDevBindPipe(mDevice, &bind);
    if (ret != RK_SUCCESS)
        LogFailure("RK_MPI_VI_SetDevBindPipe Failed! Ret = 0x%08X with Dev Id %d because %s", ret,
                   GetVIErrorMessage(ret));
}

bool ScreenCaptureEngine::Init()
{
    if (mWidth <= 0 || mHeight <= 0 || mFps <= 0) {
        mLogger->SetLogMessage("Resolution or FramePerSecond is not initial");
        return false;
    }
    int ret = RK_MPI_SYS_Init();
    if (ret != RK_SUCCESS) {
        mLogger->SetLogMessage("Fail to RK_MPI_SYS_Init because %s", GetSYSErrorMessage(ret));
        RK_MPI_SYS_Exit();
        return false;
    }
    // Has to come before SetUpDevice, which puts mPipe into the bind request; the channel calls
    // below use the same pipe.
    mPipe = mDevice;
    // SetUpDevice returns nothing: a failure in it is logged, Init goes on, and the two channel
    // calls decide the result.
    SetUpDevice();

    VI_CHN_ATTR_S attributes;
    // Fields that are not set below go to the platform as zero.
    memset(&attributes, 0, sizeof(attributes));
    attributes.width = static_cast<uint32_t>(mWidth);
    attributes.height = static_cast<uint32_t>(mHeight);
    attributes.pixelFormat = RK_FMT_YUV420SP;
    attributes.compressMode = RK_COMPRESS_MODE_NONE;
    attributes.depth = kQueueDepth;
    attributes.ispOpt.bufCount = kIspBufferCount;
    attributes.ispOpt.memoryType = VI_V4L2_MEMORY_TYPE_MMAP;
    snprintf(attributes.ispOpt.entityName, sizeof(attributes.ispOpt.entityName), "%s", kEntityName);
    attributes.ispOpt.noUseLibV4l2 = true;
    char message[kMessageCapacity];
    ret = RK_MPI_VI_SetChnAttr(mPipe, mChannel, &attributes);
    if (ret != RK_SUCCESS) {
        snprintf(message, sizeof(message), "RK_MPI_VI_SetChnAttr Failed! Ret = 0x%08X because %s",
                 static_cast<unsigned>(ret), GetVIErrorMessage(ret));
        mLogger->SetLogMessage("%s", message);
        return false;
    }
    ret = RK_MPI_VI_EnableChn(mPipe, mChannel);
    if (ret != RK_SUCCESS) {
        snprintf(message, sizeof(message), "RK_MPI_VI_EnableChn Failed! Ret = 0x%08X because %s",
                 static_cast<unsigned>(ret), GetVIErrorMessage(ret));
        mLogger->SetLogMessage("%s", message);
        return false;
    }
    mInitialised = true;
    return true;
}

void ScreenCaptureEngine::Uninit()
{
    mLogger->SetLogMessage("Uninit");
    // The channel goes before the device that carries it. Init made mPipe equal to mDevice, so
    // this names the channel that Init enabled.
    RK_MPI_VI_DisableChn(mDevice, mChannel);
    RK_MPI_VI_DisableDev(mDevice);
    mInitialised = false;
    mLogger->SetLogMessage("Uninit Over");
}

bool ScreenCaptureEngine::Start()
{
    // The thread stays joinable until Stop joins it, even if its loop has ended, so a new run
    // needs a Stop first.
    if (mThread.joinable())
        return true;  // already capturing
    // Raised before the thread exists; otherwise DoCapture could find it false and leave at once.
    mRun = true;
    mThread = std::thread(&ScreenCaptureEngine::DoCapture, this);
    return true;
}

bool ScreenCaptureEngine::Stop()
{
    mLogger->SetLogMessage("Stop Screen Capture start");
    mRun = false;
    // Waits for the current pass to finish, including a callback in progress. The frame callback
    // must therefore not call Stop, as the capture thread cannot join itself.
    if (mThread.joinable())
        mThread.join();
    mLogger->SetLogMessage("Stop Screen Capture over");
    return true;
}

void ScreenCaptureEngine::BindCallback(FrameCallback callback)
{
    mCallback.Set(std::move(callback));
}

void ScreenCaptureEngine::DoCapture()
{
    mLogger->SetLogMessage("The thread function of ScreenCapture is Start");
    mThreadAlive = true;
    // Without a signal every pass fails: the first failure is logged, then a count at most
    // every ten seconds, so the log files are not rotated away.
    FailureLogLimiter failures;
    while (mRun.load()) {
        // The deadline covers the read and the rest: a read of 10 ms leaves 23 ms of sleep, while
        // one that uses up the 33 ms is followed by a sleep of 1 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPassMillis);
        rkVIDEO_FRAME_INFO_S frame;
        memset(&frame, 0, sizeof(frame));
        const int ret = RK_MPI_VI_GetChnFrame(mPipe, mChannel, &frame, kPassMillis);
        if (ret == RK_SUCCESS) {
            failures.OnSuccess();
            // Fetched anew for each frame, so a callback bound while the thread runs is picked up
            // on a later pass.
            const auto callback = mCallback.Get();
            if (!callback) {
                mLogger->SetLogMessage("VideoDataArrived is nullptr");
            } else {
                if (!mDecided) {
                    // Set before the callback runs, because SourceEngine::OnScreenFrame asks
                    // IsCapturabled on this very frame. A frame that finds no callback does not
                    // decide the latch.
                    mCapturable = true;
                    mDecided = true;
                }
                (*callback)(frame, mWidth, mHeight);
            }
            // The frame goes back to the platform as soon as the callback returns, so a receiver
            // that needs the picture later has to copy it, as SourceEngine::SetYUVData does.
            RK_MPI_VI_ReleaseChnFrame(mPipe, mChannel, &frame);
        } else {
            if (!mDecided) {
                // Ten failed reads raise the count from 0 to 10; the eleventh finds 10 > 9 and
                // decides. The count is not reset by a success, so the failures need not follow
                // each other.
                if (mFailedReads > kFailuresBeforeLatch - 1) {
                    mLogger->SetLogMessage("Restart Ready");
                    mCapturable = false;
                    mDecided = true;
                } else {
                    ++mFailedReads;
                }
            }
            int suppressed = 0;
            if (failures.OnFailure(suppressed)) {
                if (suppressed > 0)
                    mLogger->SetLogMessage(
                        "Fail to Get Frame 0x%08X with Pip Id %d Channel Id %d because %s (%d more since the last line)",
                        static_cast<unsigned>(ret), mPipe, mChannel, GetVIErrorMessage(ret), suppressed);
                else
                    mLogger->SetLogMessage("Fail to Get Frame 0x%08X with Pip Id %d Channel Id %d because %s",
                                           static_cast<unsigned>(ret), mPipe, mChannel, GetVIErrorMessage(ret));
            }
        }
        // sleep_until resumes after a signal by itself.
        if (std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_until(deadline);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mLogger->SetLogMessage("DoCapture is Over");
    mThreadAlive = false;
}

// KF's conference media: the receiver's pictures to the USB camera, its sound to the USB microphone's playback, and the camera's blank picture.
#include "KF.h"
#include "TSLCommon.h"

#ifdef TSL_HAVE_KFUVC
#include "kfuvc.h"
#endif

// Receiver threads of the VC stream's channels. The flags are atomics; a stale one only
// drops or delays one block.

void KF::onStreamHandleVideoData(TSL::Stream* stream, unsigned long, bool, const char* data, int size)
{
    if (stream == nullptr || stream->type() != TSL::kStreamTypeVideoConferenceInput) {
        return;
    }
    if (mUvcReady.load() && mVcReady.load() && data != nullptr && size > 0) {
        // The gadget copies the unit and returns at once; its result is not used.
        enqueueCameraFrame(data, size);
    }
}

void KF::onStreamHandleAudioData(TSL::Stream* stream, unsigned long, const void* data, int size)
{
    if (stream == nullptr || stream->type() != TSL::kStreamTypeVideoConferenceInput) {
        return;
    }
    if (!mUvcReady.load() || !mVcReady.load()) {
        logLine(7, "The UVC is not init");
        return;
    }
    if (!mPlayToPc.load()) {
        return;
    }
    if (data == nullptr || size <= 0) {
        logLine(7, "The Audio Data is Null or Size is not Incorrect %d", size);
        return;
    }
    // The engine is created once and kept until KF goes; the mutex only orders the creation.
    AudioPlaybackEngine* playback = nullptr;
    {
        std::lock_guard<std::mutex> lock(mPlaybackMutex);
        playback = mPlayback;
    }
    if (playback == nullptr) {
        logLine(7, "The Audioplayback object is nullptr");
    } else if (!playback->IsInitial()) {
        logLine(7, "The Audioplayback object is not initial");
    } else {
        playback->push_back(static_cast<const char*>(data), size);
    }
}

void KF::UVCInit(bool ready) { mUvcReady = ready; }

void KF::PlayToPC(bool recording) { mPlayToPc = recording; }

void KF::ClearVCScreen(const char* jpeg, int32_t size)
{
    logLine(7, "Clean The VC Screen");
    if (mUvcReady.load() && jpeg != nullptr && size > 0) {
        logLine(7, "Insert the Black Screen");
        enqueueCameraFrame(jpeg, size);
    } else {
        logLine(7, "The Virtual Camera didn't Initial or the Screen Data is Empty");
    }
}

int KF::enqueueCameraFrame(const void* data, int32_t size)
{
#ifdef TSL_HAVE_KFUVC
    return kf_uvc_enqueue_frame(data, size);
#else
    (void)data;
    (void)size;
    return TSL::eErrorCodeNotSupported;
#endif
}

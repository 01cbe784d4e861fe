// KF's stream-manager and media sides in their interim form: the delegate allows every change, media and conference data are dropped.
#include "KF.h"

// ---------------------------------------------------------------------------------------------
// Stream manager delegate: every change is allowed; the media bridge maps them onto the
// source later. The listener side only writes its lines.

int KF::openStream(TSL::StreamManager*, unsigned int sid, const TSL::StreamConfig* config)
{
    // A null config is tolerated: the line then shows type 0, and the open is still granted
    // because the return value does not depend on config.
    callbackLine("TSL::DeviceManager::Delegate::openStream() %u %d", sid, config != nullptr ? config->type : 0);
    return 0;
}

// The sid is not checked against any list, so a close for an unknown stream is answered with 0
// just like one for a known stream.
int KF::closeStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::closeStream() %u", sid);
    return 0;
}

int KF::startStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::startStream() %u", sid);
    return 0;
}

int KF::stopStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::stopStream() %u", sid);
    return 0;
}

int KF::pauseStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::pauseStream() %u", sid);
    return 0;
}

int KF::resumeStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::resumeStream() %u", sid);
    return 0;
}

// The 0 returned here accepts the request, but no key frame is produced: nothing is passed on to a
// video source.
int KF::reqStreamKeyFrame(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::reqStreamKeyFrame() %u", sid);
    return 0;
}

int KF::muteStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::muteStream() %u", sid);
    return 0;
}

int KF::unmuteStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::unmuteStream() %u", sid);
    return 0;
}

int KF::setStreamVolume(TSL::StreamManager*, unsigned int sid, unsigned char volume)
{
    // An unsigned char passed through variable arguments is promoted to int, so the cast gives %u
    // the unsigned argument it expects; volume 200 is printed as 200.
    callbackLine("TSL::DeviceManager::Delegate::setStreamVolume() %u %u", sid, static_cast<unsigned>(volume));
    return 0;
}

// The position, the rectangle and the two integers are unnamed because nothing reads them; the
// line carries the sid alone, so a layout cannot be reconstructed from the log.
int KF::setStreamLayout(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition, const TSL::StreamLayoutRect*,
                        int, int)
{
    callbackLine("TSL::DeviceManager::Delegate::setStreamLayout() %u", sid);
    return 0;
}

// These notifications have empty bodies: they write no line and change no member, so nothing else
// may rely on KF having noted an opened, paused or muted stream through them.
void KF::onStreamManagerStreamOpened(TSL::StreamManager*, TSL::Stream*) {}
void KF::onStreamManagerStreamClosed(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamStarted(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamStopped(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamPaused(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamResumed(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamMuted(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamUnmuted(TSL::StreamManager*, unsigned int) {}
void KF::onStreamManagerStreamVolumeChanged(TSL::StreamManager*, unsigned int, unsigned char) {}
void KF::onStreamManagerStreamLayoutChanged(TSL::StreamManager*, unsigned int, TSL::_StreamLayoutPosition,
                                            const TSL::StreamLayoutRect*, int, int)
{
}

// ---------------------------------------------------------------------------------------------
// Conference stream data: dropped until the USB camera and microphone side lands.

void KF::onStreamHandleVideoConnectionFailed(TSL::Stream*, int) {}
void KF::onStreamHandleVideoConfigChanged(TSL::Stream*, TSL::_VideoCodec, int, int) {}
// The buffer is neither read nor kept, so its lifetime ends with the caller as far as KF is
// concerned. Code added here that needs the bytes after returning has to copy them first.
void KF::onStreamHandleVideoData(TSL::Stream*, unsigned long, bool, const char*, int) {}
void KF::onStreamHandleVideoDataEnded(TSL::Stream*) {}
void KF::onStreamHandleVideoDataTimeout(TSL::Stream*) {}
void KF::onStreamHandleVideoDataError(TSL::Stream*, int) {}
void KF::onStreamHandleVideoDataAckReady(TSL::Stream*, unsigned int) {}
void KF::onStreamHandleVideoDataAckTimeout(TSL::Stream*, unsigned int) {}
void KF::onStreamHandleAudioConnectionFailed(TSL::Stream*, int) {}
// Audio is discarded in the same way as video, so opening a conference stream with KF as its
// handler produces no sound or recording through this path.
void KF::onStreamHandleAudioData(TSL::Stream*, unsigned long, const void*, int) {}
void KF::onStreamHandleAudioDataEnded(TSL::Stream*) {}
void KF::onStreamHandleAudioDataTimeout(TSL::Stream*) {}
void KF::onStreamHandleAudioDataError(TSL::Stream*, int) {}

// ---------------------------------------------------------------------------------------------
// Media deliveries: nothing is sent until the media bridge lands.

void KF::onVideoStreamArrived(VideoMeta*, const void*, int) {}
void KF::onAudioStreamArrived(AudioMeta*, const void*, int) {}
void KF::onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) {}

void KF::onSourceEngineEventNotify(int event)
{
    // The callback is optional and is tested before the call. The event number is handed on
    // unchanged, on the calling thread and without a lock taken here.
    if (m_fnOnSourceEngineNotify) {
        m_fnOnSourceEngineNotify(event);
    }
}

// KF's media bridge: the stream manager's delegate and listener, the source's deliveries, the public send operations and the conference streams' channel failures.
#include "KF.h"

#include "DebuggerSetting.h"
#include "TSLCommon.h"

namespace {

constexpr TSL::_ImageFormat kThumbnailFormat = static_cast<TSL::_ImageFormat>(4);  // JPEG
// The reason given to the client for every channel reset made through ResetChannel.
constexpr int kResetReason = TSL::eErrorCodeTryAgain;
constexpr int kKeyFrameTaken = 1;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream manager delegate: stream manager's event thread. Only the screen stream reaches the
// source; the registry mutex is held across the source call.

#define KF_DELEGATE_FIND(sid, signature, missing)                                                   \
    std::lock_guard<std::mutex> lock(mRegistryMutex);                                               \
    auto typeIt = mStreamTypes.find(sid);                                                           \
    if (mStreams.count(sid) == 0 || typeIt == mStreamTypes.end()) {                                 \
        logLine(4, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", sid, __LINE__, signature); \
        return missing;                                                                             \
    }                                                                                               \
    const TSL::_StreamType type = typeIt->second

// Takes the type from the config and not from mStreamTypes, unlike the delegate methods below,
// which look it up by stream number.
int KF::openStream(TSL::StreamManager*, unsigned int sid, const TSL::StreamConfig* config)
{
    const int type = config != nullptr ? config->type : 0;
    callbackLine("TSL::DeviceManager::Delegate::openStream() %u %d", sid, type);
    // Other stream types take nothing from the source, so opening them succeeds without further
    // work.
    if (type != TSL::kStreamTypeScreenOutput) {
        return 0;
    }
    // Every screen stream's end uninitialises the source, so a later screen stream (another
    // connection's) starts it again; on a running source Init changes nothing.
    if (!mVcOnly) {
        // Init has to succeed before Open; its error goes back to the stream manager and Open is
        // not tried. With mVcOnly set, this step is left out and Open follows directly.
        const int init = sourceControl(SourceOp::Init, sid);
        if (init != 0) {
            logLine(4, "L%d:%s: SOURCE INIT FAILED. (%d)", __LINE__,
                    "int KF::openStream(TSL::StreamManager*, uint32_t, const TSL::StreamConfig*)", init);
            return init;
        }
    }
    logLine(7, "OpenSource() %u", sid);
    const int result = sourceControl(SourceOp::Open, sid);
    logLine(7, "OpenSource() %u => %d", sid, result);
    return result;
}

int KF::closeStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::closeStream() %u", sid);
    // The macro locks mRegistryMutex until the method returns, defines type, and leaves with its
    // last argument when the stream is unknown. Closing, stopping, pausing and muting an unknown
    // stream count as done and give 0; starting, resuming, unmuting and key frame requests give
    // eErrorCodeNotExist.
    KF_DELEGATE_FIND(sid, "virtual int KF::closeStream(TSL::StreamManager*, uint32_t)", 0);
    if (type == TSL::kStreamTypeScreenOutput) {
        // The source is closed when the client says the stream will be closed.
        logLine(7, "CloseSource() %u", sid);
    }
    return 0;
}

int KF::startStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::startStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::startStream(TSL::StreamManager*, uint32_t)", TSL::eErrorCodeNotExist);
    if (type != TSL::kStreamTypeScreenOutput) {
        return 0;
    }
    logLine(7, "StartSource() %u", sid);
    // The source's own result is returned, so the stream manager learns when the start failed.
    const int result = sourceControl(SourceOp::Start, sid);
    logLine(7, "StartSource() %u => %d", sid, result);
    return result;
}

int KF::stopStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::stopStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::stopStream(TSL::StreamManager*, uint32_t)", 0);
    if (type == TSL::kStreamTypeScreenOutput) {
        logLine(7, "StopSource() %u", sid);
        // The result of Stop is dropped: the stream manager is told 0 whatever the source answers.
        sourceControl(SourceOp::Stop, sid);
    }
    return 0;
}

int KF::pauseStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::pauseStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::pauseStream(TSL::StreamManager*, uint32_t)", 0);
    if (type == TSL::kStreamTypeScreenOutput) {
        logLine(7, "PauseSource() %u", sid);
        sourceControl(SourceOp::Pause, sid);
    }
    return 0;
}

int KF::resumeStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::resumeStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::resumeStream(TSL::StreamManager*, uint32_t)", TSL::eErrorCodeNotExist);
    // Without a source to resume, a remote view input still counts as resumed, while other types
    // are reported as not existing.
    if (type != TSL::kStreamTypeScreenOutput) {
        // Conference streams are never resumed from here.
        return type == TSL::kStreamTypeRemoteViewInput ? 0 : TSL::eErrorCodeNotExist;
    }
    logLine(7, "ResumeSource() %u", sid);
    const int result = sourceControl(SourceOp::Resume, sid);
    logLine(7, "ResumeSource() %u => %d", sid, result);
    return result;
}

int KF::reqStreamKeyFrame(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::reqStreamKeyFrame() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::reqStreamKeyFrame(TSL::StreamManager*, uint32_t)",
                     TSL::eErrorCodeNotExist);
    if (type != TSL::kStreamTypeScreenOutput) {
        return 0;
    }
    // The two sides use opposite conventions: 1 from the encoder becomes 0, success, for the
    // stream manager. Any other answer becomes eErrorCodeTryAgain.
    logLine(7, "RequestKeyFrame() %u", sid);
    // The encoder answers 1 when it took the request.
    return sourceKeyFrame(sid) == kKeyFrameTaken ? 0 : TSL::eErrorCodeTryAgain;
}

int KF::muteStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::muteStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::muteStream(TSL::StreamManager*, uint32_t)", 0);
    if (type == TSL::kStreamTypeScreenOutput) {
        logLine(7, "MuteSource() %u", sid);
        // As with stop and pause, the source's answer is not passed on.
        sourceControl(SourceOp::Mute, sid);
    }
    return 0;
}

int KF::unmuteStream(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::DeviceManager::Delegate::unmuteStream() %u", sid);
    KF_DELEGATE_FIND(sid, "virtual int KF::unmuteStream(TSL::StreamManager*, uint32_t)", TSL::eErrorCodeNotExist);
    // Treats the stream types as resumeStream does: 0 for a remote view input, eErrorCodeNotExist
    // for other non-screen streams.
    if (type != TSL::kStreamTypeScreenOutput) {
        return type == TSL::kStreamTypeRemoteViewInput ? 0 : TSL::eErrorCodeNotExist;
    }
    logLine(7, "UnmuteSource() %u", sid);
    const int result = sourceControl(SourceOp::Unmute, sid);
    logLine(7, "UnmuteSource() %u => %d", sid, result);
    return result;
}

#undef KF_DELEGATE_FIND

int KF::setStreamVolume(TSL::StreamManager*, unsigned int sid, unsigned char volume)
{
    // The volume is logged and accepted but not applied to the source.
    callbackLine("TSL::DeviceManager::Delegate::setStreamVolume() %u %u", sid, static_cast<unsigned>(volume));
    return 0;
}

int KF::setStreamLayout(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition position,
                        const TSL::StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum)
{
    const TSL::StreamLayoutRect r = rect != nullptr ? *rect : TSL::StreamLayoutRect{-1, -1, -1, -1};
    callbackLine("TSL::DeviceManager::Delegate::setStreamLayout() %u %d (%d, %d) %dx%d %d %d", sid,
                 static_cast<int>(position), r.x, r.y, r.width, r.height, numOfProjectings, fpsMaximum);
    return 0;
}

// Shared by the stream manager's request in reqStreamKeyFrame and by onVideoStreamArrived after
// refused units; gives back the encoder's raw answer, where 1 means taken.
int KF::sourceKeyFrame(unsigned int sid) { return RequestKeyFrame(sid); }

// ---------------------------------------------------------------------------------------------
// Stream manager listener: lines only.

void KF::onStreamManagerStreamOpened(TSL::StreamManager*, TSL::Stream* stream)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamOpened() %u",
                 stream != nullptr ? stream->streamId() : 0);
}

void KF::onStreamManagerStreamClosed(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamClosed() %u", sid);
}

void KF::onStreamManagerStreamStarted(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamStarted() %u", sid);
}

void KF::onStreamManagerStreamStopped(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamStopped() %u", sid);
}

void KF::onStreamManagerStreamPaused(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamPaused() %u", sid);
}

void KF::onStreamManagerStreamResumed(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamResumed() %u", sid);
}

void KF::onStreamManagerStreamMuted(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamMuted() %u", sid);
}

void KF::onStreamManagerStreamUnmuted(TSL::StreamManager*, unsigned int sid)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamUnmuted() %u", sid);
}

void KF::onStreamManagerStreamVolumeChanged(TSL::StreamManager*, unsigned int sid, unsigned char volume)
{
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamVolumeChanged() %u %u", sid,
                 static_cast<unsigned>(volume));
}

void KF::onStreamManagerStreamLayoutChanged(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition position,
                                            const TSL::StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum)
{
    const TSL::StreamLayoutRect r = rect != nullptr ? *rect : TSL::StreamLayoutRect{-1, -1, -1, -1};
    callbackLine("TSL::StreamManager::Listener::onStreamManagerStreamLayoutChanged() %u %d (%d, %d) %dx%d %d %d", sid,
                 static_cast<int>(position), r.x, r.y, r.width, r.height, numOfProjectings, fpsMaximum);
}

// ---------------------------------------------------------------------------------------------
// Source deliveries: one delivery thread per queue; one read lock per block, nothing copied.

void KF::onVideoStreamArrived(VideoMeta* meta, const void* data, int size)
{
    // The atomic flag is tested before the lock, so blocks that arrive while nothing is being sent
    // cost almost nothing.
    if (!mSending.load() || meta == nullptr) {
        return;
    }
    // The read lock stays held during the send. detachCurrentStream needs the write lock, so it
    // waits until this block is through and cannot take the stream away in the middle.
    mCurrentStreamLock.lockRead();
    TSL::Stream* stream = mCurrentStream;
    if (stream == nullptr) {
        mCurrentStreamLock.unlockRead();
        return;
    }
    // Read now because the key frame request below runs after the unlock, when the stream pointer
    // may no longer be used.
    const unsigned int sid = stream->streamId();
    const int result = stream->sendVideo(meta->timestamp, meta->keyFrame, meta->width, meta->height,
                                         static_cast<const char*>(data), size, 0);
    mCurrentStreamLock.unlockRead();
    if (result == 0) {
        // Counts only units the stream accepted, not those that arrived.
        mVideoCount.fetch_add(1);
        // Units refused while the channel reset leave the picture broken until the next IDR:
        // ask for one as soon as the channel takes units again.
        if (mKeyFrameAsked.load(std::memory_order_relaxed) && mKeyFrameAsked.exchange(false) && !meta->keyFrame) {
            // Reached once per gap: if three units are refused and the fourth is accepted,
            // exchange clears the flag and one request goes out; the fifth finds it clear. When
            // the accepted unit is itself a key frame, the flag is cleared without a request, as
            // the picture is whole again.
            sourceKeyFrame(sid);
        }
    } else if (result == TSL::eErrorCodeTryAgain) {
        // Only eErrorCodeTryAgain leads to a later key frame request; a unit that fails with
        // another error is simply lost.
        mKeyFrameAsked = true;
    }
}

void KF::onAudioStreamArrived(AudioMeta* meta, const void* data, int size)
{
    // The dump comes before the mSending test, so sound is recorded even while nothing is being
    // sent.
    if (mDumpRecordAudio) {
        // The pointer doubles as the mark that setup has been done. It is tested without a lock,
        // which relies on audio blocks being delivered by a single thread.
        if (mRecordAudioDump == nullptr) {
            // The first block sets the dump up and is not written.
            mRecordAudioDump = new MediaDump("KFRecordAudio");
            if (mRecordAudioDump->Init()) {
                logLine(7, "Debug Mode On for Wireless USB Speaker");
                logLine(7, "Output Path: %s", mRecordAudioDumpPath.c_str());
                mRecordAudioDump->Open(mRecordAudioDumpPath.c_str());
            }
        } else {
            mRecordAudioDump->Output(data, size);
        }
    }
    if (!mSending.load() || meta == nullptr) {
        return;
    }
    mCurrentStreamLock.lockRead();
    // Without a current stream the block is dropped. The result of the send is not used either:
    // lost sound is not repeated and asks for nothing, unlike a refused picture.
    if (mCurrentStream != nullptr) {
        mCurrentStream->sendAudio(meta->timestamp, static_cast<const char*>(data), size);
    }
    mCurrentStreamLock.unlockRead();
}

void KF::onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size)
{
    if (!mSending.load() || meta == nullptr) {
        return;
    }
    // The 0 stands in the place of a stream number, which sendThumbnail ignores; it finds the
    // current stream by itself. Only thumbnails that were handed over are counted.
    if (sendThumbnail(0, meta->width, meta->height, data, size) == 0) {
        mThumbnailCount.fetch_add(1);
    }
}

void KF::onSourceEngineEventNotify(int event)
{
    if (m_fnOnSourceEngineNotify) {
        m_fnOnSourceEngineNotify(event);
    }
}

// ---------------------------------------------------------------------------------------------
// Public media operations

int KF::sendVideo(uint32_t, uint64_t timestamp, bool keyFrame, int32_t width, int32_t height, const char* data,
                  int32_t size)
{
    // The stream number passed by the caller is ignored: the unit goes to whichever stream is
    // current. Neither mSending nor the key frame flag plays a part here, so the caller must act
    // on eErrorCodeTryAgain itself.
    mCurrentStreamLock.lockRead();
    const int result = mCurrentStream != nullptr
                           ? mCurrentStream->sendVideo(timestamp, keyFrame, width, height, data, size, 0)
                           : TSL::eErrorCodeNotExist;
    mCurrentStreamLock.unlockRead();
    return result;
}

int KF::sendAudio(uint32_t, uint64_t timestamp, const char* data, int32_t size)
{
    // This overload, the one with a timestamp, feeds the current screen stream under the same lock
    // as the video.
    mCurrentStreamLock.lockRead();
    const int result =
        mCurrentStream != nullptr ? mCurrentStream->sendAudio(timestamp, data, size) : TSL::eErrorCodeNotExist;
    mCurrentStreamLock.unlockRead();
    return result;
}

int KF::sendAudio(uint32_t, const char* data, int32_t size)
{
    // The overload without a timestamp feeds the speaker stream, sent with timestamp 0. That
    // stream has its own lock, so detaching the screen stream does not hold up its sound.
    mSpeakerStreamLock.lockRead();
    const int result =
        mSpeakerStream != nullptr ? mSpeakerStream->sendAudio(0, data, size) : TSL::eErrorCodeNotExist;
    mSpeakerStreamLock.unlockRead();
    return result;
}

// Goes from stream number to client number to client. The caller holds mRegistryMutex, and may use
// ucid only when the result is not null, since it is not written otherwise.
TSL::Client* KF::clientOfStreamHeld(unsigned int sid, uint32_t* ucid)
{
    auto owner = mStreamClients.find(sid);
    if (owner == mStreamClients.end()) {
        return nullptr;
    }
    auto client = mClients.find(owner->second);
    if (client == mClients.end()) {
        return nullptr;
    }
    *ucid = owner->second;
    return client->second;
}

// Keeps a client from being recycled while it is used without the registry mutex. The caller holds
// that mutex while pinning, so mPinMutex is taken second. Pins are counted: two threads using one
// client give a count of 2.
void KF::pinClientHeld(TSL::Client* client)
{
    std::lock_guard<std::mutex> lock(mPinMutex);
    ++mPins[client].uses;
}

// Gives back one pin. With a count of 2 the first call only lowers it to 1; the second removes the
// entry and, if a release was put off meanwhile, recycles the client.
void KF::unpinClient(TSL::Client* client)
{
    bool recycle = false;
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        auto it = mPins.find(client);
        if (it == mPins.end()) {
            return;
        }
        if (--it->second.uses == 0) {
            // The mark is copied out because the erase destroys the entry that holds it.
            recycle = it->second.recycle;
            mPins.erase(it);
        }
    }
    // Runs after mPinMutex is released, so the recycler is not called under it. The caller must
    // not touch the client after this method.
    if (recycle) {
        mRecycler.recycle(client);
    }
}

// True means the client is in use and the last unpin will recycle it, so the caller must not;
// false leaves that to the caller. The registry mutex must be held from this question to the
// recycling, or a new pin could slip in between.
bool KF::deferRecycleIfPinnedHeld(TSL::Client* client)
{
    std::lock_guard<std::mutex> lock(mPinMutex);
    auto it = mPins.find(client);
    if (it == mPins.end()) {
        return false;
    }
    it->second.recycle = true;
    return true;
}

int KF::sendThumbnail(uint32_t, int32_t width, int32_t height, const char* data, int32_t size)
{
    // forwardImage waits for the client's event thread, which takes the registry mutex and
    // the current-stream write lock: the client is pinned under both, then both are released
    // before the hand-over. A client released meanwhile is recycled by the unpin.
    TSL::Client* client = nullptr;
    uint32_t ucid = 0;
    unsigned int sid = 0;
    mCurrentStreamLock.lockRead();
    if (mCurrentStream == nullptr) {
        mCurrentStreamLock.unlockRead();
        return TSL::eErrorCodeNotExist;
    }
    sid = mCurrentStream->streamId();
    {
        // Taken inside the read lock, so the stream stays current until its client is found and
        // pinned. The order is stream lock, registry mutex, pin mutex; taking them the other way
        // round elsewhere could deadlock.
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        client = clientOfStreamHeld(sid, &ucid);
        if (client != nullptr) {
            pinClientHeld(client);
        }
    }
    mCurrentStreamLock.unlockRead();
    if (client == nullptr) {
        return TSL::eErrorCodeNotExist;
    }
    const int result = client->forwardImage(sid, kThumbnailFormat, width, height, data, size);
    if (result != 0) {
        // The client's uid is read while the pin still holds; after unpinClient the client may
        // already be recycled.
        logLine(4, "Send Thumbnail Image FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", client->uid().c_str(), ucid, sid, result);
    }
    // Runs on success and failure alike. A return added between the pin and this line would leave
    // the client pinned, and a release put off meanwhile would never happen.
    unpinClient(client);
    return result;
}

// The write lock waits for sends in progress, so after this returns no delivery is still using the
// old stream through mCurrentStream; later ones find null and drop their block.
void KF::detachCurrentStream()
{
    mCurrentStreamLock.lockWrite();
    mCurrentStream = nullptr;
    mCurrentStreamLock.unlockWrite();
}

void KF::ResetChannel(uint32_t sid, TSL::_ChannelType type)
{
    // The stream's own client, whichever stream is current (a conference stream is not).
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    uint32_t ucid = 0;
    TSL::Client* client = clientOfStreamHeld(sid, &ucid);
    // A stream without a client has nothing to reset, and a client that is already closed is left
    // alone.
    if (client == nullptr || client->state() == TSL::Client::CLOSED) {
        return;
    }
    apiLine("TSL::Client::resetChannel() %u %u %d", ucid, sid, static_cast<int>(type));
    // Called with the registry mutex held, unlike forwardImage in sendThumbnail, so this call must
    // not wait for a thread that needs the mutex.
    client->resetChannel(sid, type, kResetReason);
}

int KF::RestartSourceEngine() { return Restart(); }

void KF::EnableDebugMode(DebuggerSetting* settings)
{
    // A null pointer leaves the present debug settings as they are.
    if (settings == nullptr) {
        return;
    }
    mDumpPlaybackVcAudio = settings->IsDumpPlaybackVCAudio(mPlaybackVcDumpPath);
    // onAudioStreamArrived opens the path when it creates the dump, so the settings should be in
    // place before the first block; a later path does not redirect a dump that already exists.
    mDumpRecordAudio = settings->IsDumpRecordAudio(mRecordAudioDumpPath);
    mPerformanceOutput = settings->IsOutputPerforInfo();
    EnableDebugModeSE(settings);
}

int KF::InapparentPause()
{
    logLine(7, "Inapparent Pause");
    // Goes straight to the source with 0 as the stream number, past pauseStream and its lookup, so
    // the stream manager is not told and its streams keep their state.
    return PauseSource(0);
}

int KF::InapparentResume()
{
    logLine(7, "Inapparent Resume");
    // Undoes InapparentPause by the same direct way.
    return ResumeSource(0);
}

// The class name is needed: without it the method would call itself without end.
int KF::GetNumFramePerSecond() { return SourceEngine::GetNumFramePerSecond(); }

// ---------------------------------------------------------------------------------------------
// Conference streams' data listeners (receiver threads). The data itself: KFConference.cpp.

void KF::onStreamHandleVideoConnectionFailed(TSL::Stream* stream, int error)
{
    logLine(7, "%s #%u error:%d", "onStreamHandleVideoConnectionFailed", stream->streamId(), error);
    // A stream in state 0 is not reset. ResetChannel locks the registry mutex itself, so this
    // listener must not be called by a thread that already holds it.
    if (stream->streamState() != 0) {
        ResetChannel(stream->streamId(), TSL::kChannelTypeVideo);
    }
}

void KF::onStreamHandleVideoConfigChanged(TSL::Stream* stream, TSL::_VideoCodec codec, int width, int height)
{
    // The new codec and size are only logged; the pictures pass through onStreamHandleVideoData
    // unchanged.
    callbackLine("TSL::Stream::VideoDataListener::onStreamHandleVideoConfigChanged() #%u-%u %d %dx%d",
                 stream->userClientId(), stream->streamId(), static_cast<int>(codec), width, height);
}

void KF::onStreamHandleVideoDataEnded(TSL::Stream* stream)
{
    callbackLine("TSL::Stream::VideoDataListener::onStreamHandleVideoDataEnded() #%u-%u", stream->userClientId(),
                 stream->streamId());
}

void KF::onStreamHandleVideoDataTimeout(TSL::Stream* stream)
{
    callbackLine("TSL::Stream::VideoDataListener::onStreamHandleVideoDataTimeout() #%u-%u", stream->userClientId(),
                 stream->streamId());
}

void KF::onStreamHandleVideoDataError(TSL::Stream* stream, int error)
{
    logLine(4, "%s #%u type:%d error:%d", "onStreamHandleVideoDataError", stream->streamId(),
            static_cast<int>(stream->type()), error);
    // Handled like a failed connection: only the video channel is reset and the stream's sound
    // channel is left alone.
    if (stream->streamState() != 0) {
        ResetChannel(stream->streamId(), TSL::kChannelTypeVideo);
    }
}

// Acknowledgements need no action for the conference streams, so both reports are ignored.
void KF::onStreamHandleVideoDataAckReady(TSL::Stream*, unsigned int) {}
void KF::onStreamHandleVideoDataAckTimeout(TSL::Stream*, unsigned int) {}

void KF::onStreamHandleAudioConnectionFailed(TSL::Stream* stream, int error)
{
    logLine(7, "%s #%u error:%d", "onStreamHandleAudioConnectionFailed", stream->streamId(), error);
    // Resets the audio channel alone, under the same state test as the video side; the picture is
    // not interrupted from here.
    if (stream->streamState() != 0) {
        ResetChannel(stream->streamId(), TSL::kChannelTypeAudio);
    }
}

void KF::onStreamHandleAudioDataEnded(TSL::Stream* stream)
{
    callbackLine("TSL::Stream::VideoDataListener::onStreamHandleAudioDataEnded() #%u-%u", stream->userClientId(),
                 stream->streamId());
}

void KF::onStreamHandleAudioDataTimeout(TSL::Stream* stream)
{
    callbackLine("TSL::Stream::VideoDataListener::onStreamHandleAudioDataTimeout() #%u-%u", stream->userClientId(),
                 stream->streamId());
}

void KF::onStreamHandleAudioDataError(TSL::Stream* stream, int error)
{
    logLine(4, "%s #%u type:%d error:%d", "onStreamHandleAudioDataError", stream->streamId(),
            static_cast<int>(stream->type()), error);
    // An error while receiving takes the same path as a failed connection, but is logged at level
    // 4 instead of 7 and with the stream's type.
    if (stream->streamState() != 0) {
        ResetChannel(stream->streamId(), TSL::kChannelTypeAudio);
    }
}

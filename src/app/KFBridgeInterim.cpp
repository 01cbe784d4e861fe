// KF's stream-manager, media-delivery and device-registry listener sides in their interim form: answers that let sessions run, and the device copies that connect reads.
#include "KF.h"

// ---------------------------------------------------------------------------------------------
// Stream manager delegate: every change is allowed; the media bridge maps them onto the
// source later. The listener side only writes its lines.

int KF::openStream(TSL::StreamManager*, unsigned int sid, const TSL::StreamConfig* config)
{
    // A null config is accepted: the line then shows type 0, so a logged 0 can mean either a
    // missing config or a config whose type is 0. The answer is 0 in both cases, and nothing about
    // the stream is stored here.
    callbackLine("TSL::DeviceManager::Delegate::openStream() %u %d", sid, config != nullptr ? config->type : 0);
    return 0;
}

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

// The request is answered with 0 like the others, but it goes no further than the log line: no key
// frame is asked of a source here.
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
    // The cast makes the variadic argument match %u, since an unsigned char would otherwise be
    // promoted to int. A volume of 200 is logged as 200, not as a character.
    callbackLine("TSL::DeviceManager::Delegate::setStreamVolume() %u %u", sid, static_cast<unsigned>(volume));
    return 0;
}

// Only the stream id reaches the log. The position, the rectangle and the two integers are unnamed
// and ignored, so a null rectangle does no harm.
int KF::setStreamLayout(TSL::StreamManager*, unsigned int sid, TSL::_StreamLayoutPosition, const TSL::StreamLayoutRect*,
                        int, int)
{
    callbackLine("TSL::DeviceManager::Delegate::setStreamLayout() %u", sid);
    return 0;
}

// These notifications have empty bodies, so a finished change leaves no line of its own; only the
// request handlers above log.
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
void KF::onStreamHandleVideoData(TSL::Stream*, unsigned long, bool, const char*, int) {}
void KF::onStreamHandleVideoDataEnded(TSL::Stream*) {}
void KF::onStreamHandleVideoDataTimeout(TSL::Stream*) {}
void KF::onStreamHandleVideoDataError(TSL::Stream*, int) {}
void KF::onStreamHandleVideoDataAckReady(TSL::Stream*, unsigned int) {}
void KF::onStreamHandleVideoDataAckTimeout(TSL::Stream*, unsigned int) {}
void KF::onStreamHandleAudioConnectionFailed(TSL::Stream*, int) {}
void KF::onStreamHandleAudioData(TSL::Stream*, unsigned long, const void*, int) {}
void KF::onStreamHandleAudioDataEnded(TSL::Stream*) {}
void KF::onStreamHandleAudioDataTimeout(TSL::Stream*) {}
void KF::onStreamHandleAudioDataError(TSL::Stream*, int) {}

// ---------------------------------------------------------------------------------------------
// Media deliveries: nothing is sent until the media bridge lands.

void KF::onVideoStreamArrived(VideoMeta*, const void*, int) {}
// The metadata and the buffer are neither read nor kept, so no ownership passes to KF through
// these calls.
void KF::onAudioStreamArrived(AudioMeta*, const void*, int) {}
void KF::onScreenThumbnailArrived(ThumbnailMeta*, const char*, int) {}

void KF::onSourceEngineEventNotify(int event)
{
    // The callback is optional, and an event that arrives while it is unset is dropped, not
    // queued. When set, it runs synchronously on the thread that delivered the event, with the
    // code passed on unchanged.
    if (m_fnOnSourceEngineNotify) {
        m_fnOnSourceEngineNotify(event);
    }
}

// ---------------------------------------------------------------------------------------------
// Device registry listener: KF's copies of the records, and the connected list that limits
// connect. Registry thread; never calls the registry.

void KF::refreshAllDeviceListHeld()
{
    // The caller must already hold mRegistryMutex; locking it again here would be an error, as
    // std::mutex is not recursive. The three lists hold pointers into mDevices, so they are
    // rebuilt from scratch after each change to the map, before the lock is released. Otherwise an
    // erased record would leave a dangling pointer behind.
    mConnectedList.clear();
    mBookmarkList.clear();
    mDiscoveredList.clear();
    for (auto& [uid, device] : mDevices) {
        switch (device.state) {
        // A device that is still disconnecting counts as connected until its state moves on, so it
        // keeps its place in the list that limits connect.
        case TSL::kDeviceStateDisconnecting:
        case TSL::kDeviceStateConnected:
        case TSL::kDeviceStateProjecting:
        case TSL::kDeviceStatePaused:
            mConnectedList.push_back(&device);
            break;
        // Each device lands in exactly one list, and state wins over the bookmark: a paused,
        // bookmarked device is only in mConnectedList, while an idle one goes to mBookmarkList.
        // The conditional yields a reference to the member list itself, so push_back changes that
        // list and not a copy.
        default:
            (device.bookmarked ? mBookmarkList : mDiscoveredList).push_back(&device);
            break;
        }
    }
}

void KF::onDeviceManagerDeviceAdded(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // emplace keeps an existing entry, so a second add for the same uid does not overwrite the
    // stored copy; newer contents come in through the update handler.
    mDevices.emplace(dev->uid, *dev);
    refreshAllDeviceListHeld();
}

void KF::onDeviceManagerDeviceRemoved(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // Erasing an unknown uid does nothing, and the rebuild then gives the same lists again.
    mDevices.erase(dev->uid);
    refreshAllDeviceListHeld();
}

void KF::onDeviceManagerDeviceUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    // An update never creates a record: an unknown uid is ignored. For a known one the whole copy
    // is replaced, state and bookmark flag included, so the device may move to another list.
    if (it != mDevices.end()) {
        it->second = *dev;
        refreshAllDeviceListHeld();
    }
}

void KF::onDeviceManagerDeviceStateChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                           TSL::_DeviceState, TSL::_DeviceState newState)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    if (it != mDevices.end()) {
        // Only the state is taken, and from newState rather than from dev; the other fields keep
        // their last stored values.
        it->second.state = newState;
        // The connected list limits connect, so it follows the state at once.
        refreshAllDeviceListHeld();
    }
}

void KF::onDeviceManagerDeviceUIDChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                         const char* oldUid, const char* newUid)
{
    // Both identifiers serve as map keys below, so a null one ends the call before anything is
    // locked or changed.
    if (oldUid == nullptr || newUid == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mDevices.erase(oldUid);
    // Unlike the add handler, this creates or overwrites the entry, so the record is stored under
    // newUid even if oldUid was never known.
    mDevices[newUid] = *dev;
    refreshAllDeviceListHeld();
    // The client of that receiver goes by the new identifier as well.
    auto id = mUids.find(oldUid);
    if (id != mUids.end()) {
        // The client id is copied out first because erase invalidates the iterator. For example,
        // an entry "A" to 7 becomes "B" to 7: the number stays, so the mClients lookup still finds
        // the same client.
        const uint32_t ucid = id->second;
        mUids.erase(id);
        mUids.emplace(newUid, ucid);
        auto client = mClients.find(ucid);
        if (client != mClients.end()) {
            // setUid runs with mRegistryMutex held, so it must not call back into anything that
            // takes this lock.
            client->second->setUid(newUid);
        }
    }
}

// From here on the registry events change neither mDevices nor the three lists.
void KF::onDeviceManagerDeviceBookmarkChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device*, bool) {}
void KF::onDeviceManagerDeviceMuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device*, unsigned int) {}
void KF::onDeviceManagerDeviceUnmuted(TSL::DeviceManager*, const TSL::DeviceManager::_Device*, unsigned int) {}
void KF::onDeviceManagerDeviceLocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device*) {}
void KF::onDeviceManagerDeviceUnlocked(TSL::DeviceManager*, const TSL::DeviceManager::_Device*) {}
void KF::onDeviceManagerDeviceRemoteViewEnabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device*) {}
void KF::onDeviceManagerDeviceRemoteViewDisabled(TSL::DeviceManager*, const TSL::DeviceManager::_Device*) {}
void KF::onDeviceManagerDeviceStreamLayoutChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device*,
                                                  unsigned int, TSL::_StreamLayoutPosition,
                                                  const TSL::StreamLayoutRect*, int)
{
}
void KF::onDeviceManagerDeviceNameChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device*, const char*,
                                          const char*)
{
}
void KF::onDeviceManagerDeviceRepeated(TSL::DeviceManager*, const TSL::DeviceManager::_Device*,
                                       const TSL::DeviceManager::_Device*)
{
}
void KF::onDeviceManagerDeviceVendorAndModelUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device*,
                                                    const char*, const char*)
{
}
void KF::onDeviceManagerDeviceCapabilitiesUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device*) {}
void KF::onDeviceManagerError(TSL::DeviceManager*, int) {}

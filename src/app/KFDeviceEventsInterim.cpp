// KF as the device registry's listener in its interim form: the record copies and connected list that connect reads, the client's UID kept in step with a re-keyed record.
#include "KF.h"

// ---------------------------------------------------------------------------------------------
// Device registry listener: KF's copies of the records, and the connected list that limits
// connect. Registry thread; never calls the registry.

void KF::refreshAllDeviceListHeld()
{
    // The lists hold pointers into mDevices, so a change of the map is followed by this rebuild
    // before the caller lets go of mRegistryMutex, which it must already hold.
    mConnectedList.clear();
    mBookmarkList.clear();
    mDiscoveredList.clear();
    for (auto& [uid, device] : mDevices) {
        switch (device.state) {
        // Disconnecting still counts as connected. A bookmarked receiver in one of these four
        // states is listed here and not among the bookmarks, so each record sits in exactly one
        // list.
        case TSL::kDeviceStateDisconnecting:
        case TSL::kDeviceStateConnected:
        case TSL::kDeviceStateProjecting:
        case TSL::kDeviceStatePaused:
            mConnectedList.push_back(&device);
            break;
        default:
            (device.bookmarked ? mBookmarkList : mDiscoveredList).push_back(&device);
            break;
        }
    }
}

void KF::onDeviceManagerDeviceAdded(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // A record already stored under this uid stays as it is; emplace does not overwrite.
    mDevices.emplace(dev->uid, *dev);
    refreshAllDeviceListHeld();
}

void KF::onDeviceManagerDeviceRemoved(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    // The erase leaves a dangling pointer in whichever list held the record, so the rebuild must
    // come before the mutex is released.
    mDevices.erase(dev->uid);
    refreshAllDeviceListHeld();
}

void KF::onDeviceManagerDeviceUpdated(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    auto it = mDevices.find(dev->uid);
    // An update for an unknown uid is ignored; it never adds a record.
    if (it != mDevices.end()) {
        // The new record may carry another state or bookmark flag and so belong in a different
        // list.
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
        // Only the state is taken from the report; the other fields of dev wait for an update.
        it->second.state = newState;
        // The connected list limits connect, so it follows the state at once.
        refreshAllDeviceListHeld();
    }
}

void KF::onDeviceManagerDeviceUIDChanged(TSL::DeviceManager*, const TSL::DeviceManager::_Device* dev,
                                         const char* oldUid, const char* newUid)
{
    // Both identifiers are used as map keys below, and a key cannot be built from a null pointer.
    if (oldUid == nullptr || newUid == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    mDevices.erase(oldUid);
    // The record is stored under the new key even when the old one was unknown, and it replaces a
    // record already there.
    mDevices[newUid] = *dev;
    refreshAllDeviceListHeld();
    // The client of that receiver goes by the new identifier as well.
    auto id = mUids.find(oldUid);
    if (id != mUids.end()) {
        // The number is copied out first because the erase invalidates id.
        const uint32_t ucid = id->second;
        mUids.erase(id);
        mUids.emplace(newUid, ucid);
        auto client = mClients.find(ucid);
        // mClients is keyed by this number, not by the UID, so its entry stays and only the
        // client's own UID text changes.
        if (client != mClients.end()) {
            client->second->setUid(newUid);
        }
    }
}

// These reports leave the copies alone. A changed flag or name reaches them with the next
// onDeviceManagerDeviceUpdated, which copies the whole record.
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

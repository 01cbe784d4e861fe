// Test doubles for the device registry: a listener that records each call and keeps uid-keyed copies as the application does, discovery records, and a registry opened without a finder.
#pragma once

#include "CentralStore.h"
#include "DeviceManager.h"
#include "LineLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TSL::test {

// Each listener call as one line ("Added <uid>", "StateChanged <uid> STANDBY OFFLINE", ...),
// and a mirror of the records keyed by uid kept the way the application keeps its receiver
// list: Added inserts a copy, Removed erases it, UIDChanged moves it, the other reports
// replace it. Anything the mirror cannot follow (an Added or a re-key onto a uid it holds
// already, a report for a uid it does not hold) is noted in faults().
class RecordingDeviceListener : public DeviceManager::Listener {
public:
    using _Device = DeviceManager::_Device;

    LineLog log;

    std::vector<std::string> lines() const { return log.lines(); }
    std::vector<std::string> faults() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mFaults;
    }
    std::map<std::string, _Device> mirror() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mMirror;
    }
    bool holds(const std::string& uid) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mMirror.count(uid) != 0;
    }
    _Device copy(const std::string& uid) const
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mMirror.find(uid);
        return it == mMirror.end() ? _Device{} : it->second;
    }
    // Called at the start of every listener operation, on the event thread.
    std::function<void(DeviceManager*)> onEveryCall;

    void onDeviceManagerDeviceAdded(DeviceManager* m, const _Device* dev) override
    {
        hook(m);
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (!mMirror.emplace(dev->uid, *dev).second)
                mFaults.push_back("Added onto a held uid " + dev->uid);
        }
        log.add("Added " + dev->uid);
    }
    void onDeviceManagerDeviceRemoved(DeviceManager* m, const _Device* dev) override
    {
        hook(m);
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mMirror.erase(dev->uid) == 0)
                mFaults.push_back("Removed an unknown uid " + dev->uid);
        }
        log.add("Removed " + dev->uid);
    }
    void onDeviceManagerDeviceUpdated(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "Updated " + dev->uid);
    }
    void onDeviceManagerDeviceBookmarkChanged(DeviceManager* m, const _Device* dev, bool on) override
    {
        replace(m, dev, "BookmarkChanged " + dev->uid + (on ? " 1" : " 0"));
    }
    void onDeviceManagerDeviceMuted(DeviceManager* m, const _Device* dev, unsigned int sid) override
    {
        replace(m, dev, "Muted " + dev->uid + " " + std::to_string(sid));
    }
    void onDeviceManagerDeviceUnmuted(DeviceManager* m, const _Device* dev, unsigned int sid) override
    {
        replace(m, dev, "Unmuted " + dev->uid + " " + std::to_string(sid));
    }
    void onDeviceManagerDeviceLocked(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "Locked " + dev->uid);
    }
    void onDeviceManagerDeviceUnlocked(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "Unlocked " + dev->uid);
    }
    void onDeviceManagerDeviceRemoteViewEnabled(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "RemoteViewEnabled " + dev->uid);
    }
    void onDeviceManagerDeviceRemoteViewDisabled(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "RemoteViewDisabled " + dev->uid);
    }
    void onDeviceManagerDeviceStateChanged(DeviceManager* m, const _Device* dev, _DeviceState from,
                                           _DeviceState to) override
    {
        replace(m, dev,
                "StateChanged " + dev->uid + " " + kDeviceStateString[from] + " " + kDeviceStateString[to]);
    }
    void onDeviceManagerDeviceStreamLayoutChanged(DeviceManager* m, const _Device* dev, unsigned int sid,
                                                  _StreamLayoutPosition position, const StreamLayoutRect* r,
                                                  int numOfProjectings) override
    {
        char text[128];
        snprintf(text, sizeof(text), " %u %d %d,%d,%d,%d %d", sid, int(position), r->x, r->y, r->width, r->height,
                 numOfProjectings);
        replace(m, dev, "StreamLayoutChanged " + dev->uid + text);
    }
    void onDeviceManagerDeviceUIDChanged(DeviceManager* m, const _Device* dev, const char* oldUid,
                                         const char* newUid) override
    {
        hook(m);
        {
            std::lock_guard<std::mutex> lock(mLock);
            auto it = mMirror.find(oldUid);
            if (it == mMirror.end())
                mFaults.push_back(std::string("UIDChanged from an unknown uid ") + oldUid);
            else
                mMirror.erase(it);
            if (!mMirror.emplace(newUid, *dev).second)
                mFaults.push_back(std::string("UIDChanged onto a held uid ") + newUid);
        }
        log.add("UIDChanged " + dev->uid + " " + oldUid + " " + newUid);
    }
    void onDeviceManagerDeviceNameChanged(DeviceManager* m, const _Device* dev, const char* oldName,
                                          const char* newName) override
    {
        replace(m, dev, "NameChanged " + dev->uid + " " + oldName + " " + newName);
    }
    void onDeviceManagerDeviceRepeated(DeviceManager* m, const _Device* dev, const _Device* other) override
    {
        replace(m, dev, "Repeated " + dev->uid + " " + other->uid);
    }
    void onDeviceManagerDeviceVendorAndModelUpdated(DeviceManager* m, const _Device* dev, const char* vendor,
                                                    const char* model) override
    {
        replace(m, dev, "VendorAndModelUpdated " + dev->uid + " " + vendor + " " + model);
    }
    void onDeviceManagerDeviceCapabilitiesUpdated(DeviceManager* m, const _Device* dev) override
    {
        replace(m, dev, "CapabilitiesUpdated " + dev->uid);
    }
    void onDeviceManagerError(DeviceManager* m, int error) override
    {
        hook(m);
        log.add("Error " + std::to_string(error));
    }

private:
    void hook(DeviceManager* m)
    {
        if (onEveryCall)
            onEveryCall(m);
    }
    void replace(DeviceManager* m, const _Device* dev, const std::string& line)
    {
        hook(m);
        {
            std::lock_guard<std::mutex> lock(mLock);
            auto it = mMirror.find(dev->uid);
            if (it == mMirror.end())
                mFaults.push_back("report for an unknown uid: " + line);
            else
                it->second = *dev;
        }
        log.add(line);
    }

    mutable std::mutex mLock;
    std::map<std::string, _Device> mMirror;  // guarded by mLock
    std::vector<std::string> mFaults;        // guarded by mLock
};

// A discovery record as the finder hands it over; attributes in TXT-like "key=value" pairs.
inline _TSLDevice Discovery(const std::string& id, const std::string& ip, uint16_t port,
                            std::map<std::string, std::string> attributes, uint16_t mss = 0, uint16_t ss = 0)
{
    _TSLDevice t;
    t.id = id;
    t.index = 0;
    t.name = id;
    t.ip = ip;
    t.port = port;
    t.mss = mss;
    t.ss = ss;
    t.attributes = std::move(attributes);
    return t;
}

// Opens the process's store once with the finder switched off, so the registry works on
// the records the test feeds it.
inline void SwitchFinderOff()
{
    ASSERT_EQ(0, CentralStore::SharedInstance()->set(kDeviceFinderBroadcastOpen, false, true));
}

// The protected parts a test reaches: the TXT parser and the finder's entry points.
class TestDeviceManager : public DeviceManager {
public:
    ~TestDeviceManager() override { close(); }
    using DeviceManager::addDevice;
    using DeviceManager::parseTxt;
    using DeviceManager::removeDevice;
};

}  // namespace TSL::test

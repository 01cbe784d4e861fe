// The receiver finder: M-SEARCH on every IPv4 interface, answers parsed into a receiver table, reports of receivers appearing, changing and vanishing.
#pragma once

#include "CentralStore.h"
#include "SimpleBroadcast.h"
#include "TSLDevice.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL {

// Threads that enter the finder:
// - the owner's thread: open, close, getDeviceList (open and close wait for the store);
// - the store's event thread: start, stop, restart and refresh, driven by the discovery
//   notifications; they call no waiting store operation;
// - the transport's receive thread: the SimpleBroadcast::Listener operations and the parser;
// - the interface watcher and the alive check, each on a 1 s cycle (Clock::pause).
// Locks: mMutex (the finder mutex: started and refresh flags, interface map, last search,
// every search and all packet handling) before mTableMutex (the receiver table) before the
// transport's own mutex; never the other way. Reports caused by answers are made with both
// finder locks held, reports from expiry and removeAllDevices with the table lock held: a
// listener must not call back into the finder.
class DeviceFinderBroadcast : public SimpleBroadcast::Listener,
                              public CentralStore::Listener,
                              public CentralStore::NotificationListener,
                              public CentralStore::NetworkInterfaceListener {
public:
    // Told with the finder's locks held; the record lives for the call only.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual int onDeviceFinderBroadcastAdded(DeviceFinderBroadcast* finder, _TSLDevice* receiver) = 0;
        virtual int onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast* finder, _TSLDevice* receiver) = 0;
        virtual int onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast* finder, _TSLDevice* receiver) = 0;
    };

    // The finder's time (milliseconds in 32 bits; it wraps) and the 1 s pause of the
    // watcher and the alive check. The default reads TickMillis and sleeps; a test steps it.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual uint32_t now();
        // Returns after about kCycleMillis; may return early once running is false.
        virtual void pause(const std::atomic<bool>& running);
    };

    // One receiver of the table; texts NUL-terminated and cut to their width minus one.
    struct _Device {
        char id[256];
        char appVersion[32];
        char tslName[256];
        char tslVersion[32];
        char vendor[32];
        char model[32];
        char mac[32];
        char ip[64];
        uint16_t port;
        char ifName[256];
        char ifMAC[32];
        char ifIP[64];
        uint32_t wifiNetworkMode;
        char wifiSSID[256];
        char osdIP[64];
        int32_t maxAge;     // milliseconds, always positive in the table
        uint32_t lastSeen;  // Clock::now() of the last accepted answer
        uint16_t mss;
        uint16_t ss;
    };

    static constexpr int kIdentitySize = 256;
    static constexpr const char* kGroup = "239.255.255.250";
    static constexpr uint16_t kPort = 1900;
    static constexpr const char* kDefaultSearchTarget = "urn:Kestrafin:service:Tessyl:2.0";
    // The suffix every target and USN must carry when the vendor setting is kAnyVendor.
    static constexpr const char* kSearchTargetSuffix = "Tessyl:2.0";
    static constexpr const char* kAnyVendor = "*";
    static constexpr int kMaxInterfaces = SimpleBroadcast::kRecordPoolSize;
    static constexpr int kSearchBufferSize = 1024;
    static constexpr uint32_t kCycleMillis = 1000;
    static constexpr uint32_t kSearchAgainMillis = 12000;
    // The watcher scans every second for this many passes, then every kStablePeriod passes.
    static constexpr int kStartupPasses = 29;
    static constexpr int kStablePeriod = 8;
    // Any host of the LAN can announce receivers; beyond this many new ones are ignored.
    static constexpr size_t kMaxReceivers = 512;
    static constexpr uint32_t kCapWarningMillis = 60000;
    // Lifetimes are kept in int32 milliseconds: a longer max-age is cut to this.
    static constexpr int32_t kMaxLifetimeMillis = 0x7FFFFFFF;
    static constexpr uint32_t kNoIndex = 0xFFFFFFFF;
    static constexpr int kMaxNetworkMode = 5;

    // Attribute keys of _TSLDevice.
    static constexpr const char* kAttributeAppVer = "appVer";
    static constexpr const char* kAttributeVendor = "vendor";
    static constexpr const char* kAttributeProtVer = "protVer";
    static constexpr const char* kAttributeMac = "mac";
    static constexpr const char* kAttributeModel = "model";
    static constexpr const char* kAttributeTslName = "tslName";
    static constexpr const char* kAttributeTslVersion = "tslVersion";
    static constexpr const char* kAttributeIfName = "ifName";
    static constexpr const char* kAttributeIfMAC = "ifMAC";
    static constexpr const char* kAttributeIfIP = "ifIP";
    static constexpr const char* kAttributeWifiNetworkMode = "wifiNetworkMode";
    static constexpr const char* kAttributeWifiSSID = "wifiSSID";
    static constexpr const char* kAttributeOsdIP = "osdIP";

    // clock: not owned, outlives the finder; null uses the real clock.
    explicit DeviceFinderBroadcast(Clock* clock = nullptr);
    ~DeviceFinderBroadcast() override;

    DeviceFinderBroadcast(const DeviceFinderBroadcast&) = delete;
    DeviceFinderBroadcast& operator=(const DeviceFinderBroadcast&) = delete;

    void onSimpleBroadcastBegin(SimpleBroadcast* sender) override;
    void onSimpleBroadcastSocketOpened(SimpleBroadcast* sender) override;
    void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast* sender, int error) override;
    void onSimpleBroadcastRecv(SimpleBroadcast* sender, const char* data, int length, unsigned int ifIndex,
                               const char* ifName, void* address, unsigned int addressLength) override;
    void onSimpleBroadcastError(SimpleBroadcast* sender, int error) override;
    void onSimpleBroadcastEnd(SimpleBroadcast* sender) override;

    // -998 null listener or port 0; -994 open already; -997 no store; else initString's
    // code. The ports are only checked: the transport always uses kPort.
    virtual int open(Listener* listener, uint16_t port, uint16_t secondPort, bool autoStart);
    // Stops discovery (through the store's thread, or directly when the store refuses)
    // and unregisters. Not from a listener operation or the finder's own threads.
    virtual int close();
    virtual void getDeviceList(std::vector<_TSLDevice>& list);

protected:
    virtual void aliveCheckTask();
    virtual void networkInterfaceDetector();
    virtual int initString();

public:
    // Run on the store's event thread when driven by notifications.
    virtual int start();
    virtual void stop();
    virtual void restart();
    virtual void refresh();
    virtual void removeAllDevices();

protected:
    // With mMutex held.
    virtual void search();
    // One datagram, with mMutex held: 0 handled or ignored, -998 malformed, -995 foreign.
    virtual int handlePacket(const char* ifName, const char* data, int length, void* address,
                             unsigned int addressLength);
    virtual int handleNotifyAndResponse(const char* ifName, std::vector<std::string>* startLine,
                                        std::map<std::string, std::string>* headers);

public:
    // Never registered: they only log.
    void onCentralStoreKeyValueAdded(CentralStore* store, const char* key, const CentralStore::_Value* value) override;
    void onCentralStoreKeyValueChanged(CentralStore* store, const char* key, const CentralStore::_Value* value) override;
    void onCentralStoreKeyValueRemoved(CentralStore* store, const char* key, const CentralStore::_Value* value) override;
    void onCentralStoreKeyValueError(CentralStore* store, const char* key, int error) override;
    void onCentralStoreNotificaiton(CentralStore* store, const char* name, const CentralStore::_Value* value) override;
    void onCentralStoreNetworkInterfaceAdded(CentralStore* store, CentralStore::_NetworkInterfaceInformation* info) override;
    void onCentralStoreNetworkInterfaceChanged(CentralStore* store,
                                               CentralStore::_NetworkInterfaceInformation* info) override;
    void onCentralStoreNetworkInterfaceRemoved(CentralStore* store,
                                               CentralStore::_NetworkInterfaceInformation* info) override;

protected:
    using _NetworkInterfaceInformation = CentralStore::_NetworkInterfaceInformation;

    // Seams: the transport start() opens (a test records its sends), and the interface
    // scan (Socket::GetNetworkInterfaceInformation by default).
    virtual SimpleBroadcast* newTransport();
    virtual int scanNetworkInterfaces(Socket::_NetworkInterfaceInformation* list, int max);

    Clock* clock() const { return mClock; }

private:
    struct Message;  // the values one answer carries (DeviceFinderBroadcastPacket.cpp)
    using Table = std::map<std::string, std::unique_ptr<_Device>>;

    void unregisterAll(CentralStore* store, int* lastResult);
    void clearIdentity();
    // With mTableMutex held; the listener may be null.
    void reportRemovedLocked(const _Device& device);
    void report(int (Listener::*op)(DeviceFinderBroadcast*, _TSLDevice*), _TSLDevice* record);
    void removeEveryReceiverLocked();
    static void BaseRecord(const _Device& device, _TSLDevice* record);
    void messageRecord(const _Device& device, const Message& message, _TSLDevice* record);
    bool applyMessageLocked(_Device& device, const Message& message);
    void fillDevice(_Device& device, const Message& message, uint32_t now);
    bool acceptsTarget(const std::string& target) const;
    bool acceptsUsn(const std::string& usn) const;

    std::atomic<Listener*> mListener{nullptr};
    std::unique_ptr<SimpleBroadcast> mTransport;  // guarded by mMutex; from start to stop
    int mLastTransportError = 0;                  // guarded by mMutex
    std::mutex mMutex;
    bool mMulticastOnly = false;
    bool mBroadcastOnly = false;
    bool mDumpPacket = false;
    bool mStarted = false;           // guarded by mMutex
    bool mRefreshRequested = false;  // guarded by mMutex
    char mDefaultSearchTarget[kIdentitySize] = {};
    char mSearchTarget[kIdentitySize] = {};
    char mUserAgent[kIdentitySize] = {};
    char mVendor[kIdentitySize] = {};
    // Written by the watcher only, under mMutex.
    std::map<std::string, std::unique_ptr<_NetworkInterfaceInformation>> mInterfaces;
    std::thread mWatcher;
    std::atomic<bool> mWatcherRunning{false};
    Table mTable;  // guarded by mTableMutex; keyed by the MAC text
    std::mutex mTableMutex;
    std::thread mAliveCheck;
    std::atomic<bool> mAliveRunning{false};
    // Guarded by mMutex. A flag, not 0, says whether a search went out: 0 is a valid tick.
    uint32_t mLastSearch = 0;
    bool mSearched = false;
    // Guarded by mTableMutex: when the cap was last reported.
    uint32_t mLastCapWarning = 0;
    bool mCapWarned = false;

    Clock* mClock;
    CentralStore* mStore = nullptr;  // set by open
};

}  // namespace TSL

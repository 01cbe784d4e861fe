// The device registry: one record per known receiver (discovered or entered by hand), every change made on its own event thread and told to one listener.
#pragma once

#include "ConditionVariable.h"
#include "DeviceFinderBroadcast.h"
#include "RPCCommon.h"
#include "Stream.h"
#include "TSLDevice.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace TSL {

// A receiver's connection state. 4 to 6 count as connected for the list queries; 0 and 2
// as idle for the retention rule.
enum _DeviceState : int32_t {
    kDeviceStateOffline = 0,
    kDeviceStateDisconnecting = 1,
    kDeviceStateStandby = 2,
    kDeviceStateConnecting = 3,
    kDeviceStateConnected = 4,
    kDeviceStateProjecting = 5,
    kDeviceStatePaused = 6,
};
inline constexpr int kDeviceStateCount = 7;
// Names of the states, indexed by value.
extern const char* const kDeviceStateString[kDeviceStateCount];

// Threads:
// - The public and protected posting operations may be called from any thread but the
//   event thread. Each checks its arguments (-998), then the open flag (-997), queues an
//   event and blocks without a time limit until the event thread has carried it out. On
//   the event thread itself (a listener calling in) they refuse with -994 and a log line
//   (queries give their failure default), as they would otherwise wait for themselves.
// - The handlers, and so every listener call, run on the event thread only; the records
//   are touched by nothing else and need no lock. mQueueMutex guards the queue and the
//   transitions of mOpen.
// - open and close belong to the owner's thread (start-up and shutdown). close deletes
//   the finder first: its stop reports the receivers it knew as removed, which the still
//   running event thread handles.
// - The event thread calls the virtual hooks (eventLoopTask, processEvent, releaseEvent,
//   eventLoopTimeout): a derived class calls close() in its own destructor, so that the
//   thread has ended before the derived part is gone.
class DeviceManager : public DeviceFinderBroadcast::Listener {
public:
    static constexpr uint32_t kNoStreamId = 0xFFFFFFFF;
    // The finder reports with this source bit; a record is seen while any of kSeenSources is set.
    static constexpr uint32_t kSourceFinder = 1;
    static constexpr uint32_t kSeenSources = 0x7;
    static constexpr uint16_t kFinderPort = 1900;
    static constexpr unsigned int kEventLoopWaitMillis = 1000;
    // The time-out hook runs once more than this many milliseconds have passed.
    static constexpr int64_t kEventLoopTimeoutMillis = 999;

    // Attribute keys of the discovery part.
    static constexpr const char* kAttributeMacLower = "mac";
    static constexpr const char* kAttributeMacUpper = "MAC";
    static constexpr const char* kAttributeModel = "model";
    static constexpr const char* kAttributeVendor = "vendor";

    // The registry's own part of a record, as the list queries hand it out. The member
    // defaults are those of a receiver entered by hand.
    struct _DeviceDesc {
        std::string mac;  // empty until discovery or the log-in names it
        std::string uid;  // the registry key: mac once known, else the address entered by hand
        std::string name;
        std::string ip;
        uint16_t port = 0;
        bool manual = true;  // entered by hand and not (yet) seen by discovery
        bool bookmarked = false;
        bool muted = true;
        bool locked = true;
        bool remoteViewSupported = false;  // bit 0 of the receiver's FEATURES
        bool remoteViewEnabled = false;
        uint32_t sources = 0;  // the discovery sources that report it now
        _DeviceState state = kDeviceStateStandby;
        uint32_t streamId = kNoStreamId;
        _StreamLayoutPosition layoutPosition = kStreamLayoutPositionNone;
        StreamLayoutRect layoutRect = {-1, -1, -1, -1};
        int32_t numOfProjectings = 0;
        ServerCapabilities capabilities = {};
        std::string capabilitiesOpt;  // the receiver's OPT JSON text
    };

    // One registered receiver: what discovery reported last, then the registry's part. A
    // plain value: a listener may keep whole copies (attributes and capabilities included).
    struct _Device : _TSLDevice, _DeviceDesc {
        // The record of a receiver entered by hand: empty discovery part; uid = mac when
        // mac is not empty, else address.
        static _Device Manual(const std::string& uid, const std::string& mac, const std::string& name,
                              const std::string& address, uint16_t port, bool manual, bool bookmarked,
                              _DeviceState state);
        // The record of a receiver first heard of from discovery, keyed by its MAC address.
        static _Device Discovered(const _TSLDevice& record, const std::string& mac, uint32_t source);
    };

    // Keys compared byte by byte, as unsigned bytes; the list queries and removeAllDevices
    // walk the records in this order.
    struct ByteOrder {
        bool operator()(const std::string& a, const std::string& b) const
        {
            const int c = std::memcmp(a.data(), b.data(), a.size() < b.size() ? a.size() : b.size());
            return c != 0 ? c < 0 : a.size() < b.size();
        }
    };
    using DeviceMap = std::map<std::string, std::unique_ptr<_Device>, ByteOrder>;

    // Told every change, on the event thread only; dev is the registry's own record and is
    // valid during the call only (copy what you keep).
    //
    // A listener operation must call neither this registry (it would wait for its own
    // thread; it gets -994) nor anything that waits for the central store: the store's
    // event thread may be inside the finder's stop, waiting for this thread to take the
    // finder's last reports.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onDeviceManagerDeviceAdded(DeviceManager* manager, const _Device* dev) = 0;
        // dev is destroyed right after the call.
        virtual void onDeviceManagerDeviceRemoved(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerDeviceUpdated(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerDeviceBookmarkChanged(DeviceManager* manager, const _Device* dev,
                                                          bool bookmarked) = 0;
        virtual void onDeviceManagerDeviceMuted(DeviceManager* manager, const _Device* dev, unsigned int streamId) = 0;
        virtual void onDeviceManagerDeviceUnmuted(DeviceManager* manager, const _Device* dev,
                                                  unsigned int streamId) = 0;
        virtual void onDeviceManagerDeviceLocked(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerDeviceUnlocked(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerDeviceRemoteViewEnabled(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerDeviceRemoteViewDisabled(DeviceManager* manager, const _Device* dev) = 0;
        // The record already holds newState.
        virtual void onDeviceManagerDeviceStateChanged(DeviceManager* manager, const _Device* dev,
                                                       _DeviceState oldState, _DeviceState newState) = 0;
        virtual void onDeviceManagerDeviceStreamLayoutChanged(DeviceManager* manager, const _Device* dev,
                                                              unsigned int streamId, _StreamLayoutPosition position,
                                                              const StreamLayoutRect* rect, int numOfProjectings) = 0;
        virtual void onDeviceManagerDeviceUIDChanged(DeviceManager* manager, const _Device* dev, const char* oldUid,
                                                     const char* newUid) = 0;
        virtual void onDeviceManagerDeviceNameChanged(DeviceManager* manager, const _Device* dev,
                                                      const char* oldName, const char* newName) = 0;
        // The receiver dev is connected to is already known as other, which is busy.
        virtual void onDeviceManagerDeviceRepeated(DeviceManager* manager, const _Device* dev,
                                                   const _Device* other) = 0;
        virtual void onDeviceManagerDeviceVendorAndModelUpdated(DeviceManager* manager, const _Device* dev,
                                                                const char* vendor, const char* model) = 0;
        virtual void onDeviceManagerDeviceCapabilitiesUpdated(DeviceManager* manager, const _Device* dev) = 0;
        virtual void onDeviceManagerError(DeviceManager* manager, int error) = 0;
    };

    // Event codes; each is handled by eventHandler + its name.
    enum _EventCode : int32_t {
        kEventNop = 0,
        kEventAddTSLDevice,
        kEventRemoveTSLDevice,
        kEventAddDevice,
        kEventRemoveDevice,
        kEventRemoveAllDevices,
        kEventSetNameAndTxt,
        kEventSetServerInformations,
        kEventSetServerCapabilities,
        kEventResetStateToStandby,
        kEventBookmark,
        kEventUnbookmark,
        kEventMute,
        kEventUnmute,
        kEventLock,
        kEventUnlock,
        kEventSetRemoteViewEnable,
        kEventSetState,
        kEventSetLayout,
        kEventIsManual,
        kEventIsBookmarked,
        kEventIsMuted,
        kEventIsLocked,
        kEventGetState,
        kEventGetNameAndAdrress,
        kEventGetDeviceList,
        kEventGetConnectedDeviceList,
        kEventGetBookmarkedDeviceList,
    };
    static constexpr int kEventCount = 28;
    static constexpr int kMaxEventArgs = 8;

    // One queued operation. The arguments point into the waiting caller's data (never
    // copied); their meaning depends on the code. Allocated by the poster, freed by the
    // event thread after dispatch through releaseEvent.
    struct _Event {
        int32_t code = kEventNop;
        ConditionVariable* cv = nullptr;  // the caller's, null when nobody waits
        const void* arg[kMaxEventArgs] = {};
    };

    DeviceManager();
    // close(), then destroys the remaining records without listener calls.
    ~DeviceManager() override;

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The finder's reports, on the finder's threads; each blocks until handled.
    int onDeviceFinderBroadcastAdded(DeviceFinderBroadcast* finder, _TSLDevice* record) override;
    int onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast* finder, _TSLDevice* record) override;
    int onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast* finder, _TSLDevice* record) override;

    // -998 null listener, -994 open already, -993 no event thread. Opens the finder too
    // unless "DEVICE_FINDER_BROADCAST_OPEN" is false; a finder failure is only logged.
    // listener: not owned, must outlive close().
    virtual int open(Listener* listener);
    // Stops the finder, then the event thread (events queued before are carried out,
    // later posts get -997); the records stay for a reopen. -994 on the event thread.
    virtual int close();

    // name and address non-empty and port non-zero, else -998; keyed by mac when given.
    // 0 also when the uid is known already.
    virtual int addDevice(const char* name, const char* mac, const char* address, unsigned short port,
                          bool bookmarked);
    virtual int removeDevice(const char* id);
    virtual int removeAllDevices();
    // txt (len bytes of DNS-SD TXT entries) may be null.
    virtual int setNameAndTxt(const char* id, const char* name, const char* txt, int len);
    virtual int setServerInformations(const char* id, const ServerInformations* info);
    // opt (the OPT JSON text) may be null.
    virtual int setServerCapabilities(const char* id, const ServerCapabilities* caps, const char* opt);
    virtual int resetStateToStandby(const char* id);
    virtual int bookmark(const char* id);
    virtual int unbookmark(const char* id);
    virtual int mute(const char* id, unsigned int streamId);
    virtual int unmute(const char* id, unsigned int streamId);
    virtual int lock(const char* id);
    virtual int unlock(const char* id);
    virtual int setRemoteViewEnable(const char* id, bool enable);
    virtual int setState(const char* id, _DeviceState state);
    // rect non-null, else -998.
    virtual int setLayout(const char* id, unsigned int streamId, _StreamLayoutPosition position,
                          const StreamLayoutRect* rect, int numOfProjectings);
    // Failure defaults: true on every failure.
    virtual bool isManual(const char* id);
    // false on every failure.
    virtual bool isBookmarked(const char* id);
    // false for a null or empty id or a closed registry; true for any later failure.
    virtual bool isMuted(const char* id);
    virtual bool isLocked(const char* id);
    // OFFLINE on every failure.
    virtual _DeviceState getState(const char* id);
    virtual int getNameAndAddress(const char* id, std::string* name, std::string* address, unsigned short* port);
    // Add one entry per selected record, keyed by uid; entries already in out stay as they were.
    virtual int getDeviceList(bool withConnected, bool withBookmarked, std::map<std::string, _DeviceDesc>* out);
    virtual int getConnectedDeviceList(std::map<std::string, _DeviceDesc>* out);
    virtual int getBookmarkedDeviceList(bool withConnected, std::map<std::string, _DeviceDesc>* out);

    // Posts "NetworkIsAvailable" or "NetworkIsNotAvailable" to the store without waiting
    // for its delivery; the finder listens to both.
    virtual int setNetworkAvailable(bool available);

protected:
    // All text arguments non-null and non-empty except mac (non-null), port non-zero.
    virtual int addDevice(const char* uid, const char* mac, const char* name, const char* address,
                          unsigned short port, bool manual, bool bookmarked, _DeviceState state);
    // Adds the pairs of a TXT block (len bytes) to record->attributes: 0, or -998 for bad
    // arguments or a malformed entry (pairs before it stay).
    virtual int parseTxt(const char* txt, int len, _TSLDevice* record);
    virtual int addDevice(_TSLDevice* record, unsigned int source);
    virtual int removeDevice(_TSLDevice* record, unsigned int source);
    virtual int startEventLoop();
    virtual void stopEventLoop();
    virtual void releaseEvent(_Event* event);
    // 0, or -997 when not open (the event is not taken then).
    virtual int post(_Event* event);
    virtual void initEventTable();
    virtual void eventLoopTask();
    // Runs about once a second on the event thread; nothing to do here.
    virtual void eventLoopTimeout(unsigned int now);
    virtual void processEvent(_Event* event);
    // The finder open() creates; a test hands out one on a stepped clock. Owned by the
    // registry from then on.
    virtual DeviceFinderBroadcast* newFinder();

private:
    using EventHandler = void (DeviceManager::*)(_Event* event);

    // Posts and waits: the handler's intArg1, and the flag in *flag when given.
    int postAndWait(int32_t code, std::initializer_list<const void*> args, int* flag = nullptr);
    // -994 with a log line when called on the event thread.
    int refuseOnEventThread(int32_t code);
    bool flagQuery(int32_t code, const char* id, bool defaultClosed, bool defaultFailed);
    int postUid(int32_t code, const char* id, std::initializer_list<const void*> more = {});

    // Event-thread helpers.
    static void Answer(_Event* event, int result, int flag = 0);
    _Device* find(const _Event* event);
    // find, answering NotExist when there is no such record.
    _Device* findOrAnswer(_Event* event);
    // Takes the record out, tells Removed and destroys it.
    void drop(const std::string& uid);
    // Drops the record when idle, not bookmarked, and entered by hand or no longer seen.
    void applyRetention(const std::string& uid);
    // Sets the state and tells StateChanged(old, new); nothing when it is the same.
    void changeState(_Device* dev, _DeviceState state);
    void rekey(_Device* dev, const std::string& newUid);
    static bool FindMac(const _TSLDevice& record, std::string* mac);
    static void LogInvalidTxt(const _TSLDevice& record);
    // The record's MAC; false, after the invalid-record line, the error report and the -998
    // answer, when it has none. Event thread.
    bool macOrRefuse(_Event* event, const _TSLDevice& record, std::string* mac);
    void setFlag(_Event* event, bool _DeviceDesc::*field, bool value);
    // Answers whether field is set (NotExist and false when there is no such record).
    void queryFlag(_Event* event, bool _DeviceDesc::*field);

    void eventHandlerNop(_Event* event);
    void eventHandlerAddTSLDevice(_Event* event);
    void eventHandlerRemoveTSLDevice(_Event* event);
    void eventHandlerAddDevice(_Event* event);
    void eventHandlerRemoveDevice(_Event* event);
    void eventHandlerRemoveAllDevices(_Event* event);
    void eventHandlerSetNameAndTxt(_Event* event);
    void eventHandlerSetServerInformations(_Event* event);
    void eventHandlerSetServerCapabilities(_Event* event);
    void eventHandlerResetStateToStandby(_Event* event);
    void eventHandlerBookmark(_Event* event);
    void eventHandlerUnbookmark(_Event* event);
    void eventHandlerMute(_Event* event);
    void eventHandlerUnmute(_Event* event);
    void eventHandlerLock(_Event* event);
    void eventHandlerUnlock(_Event* event);
    void eventHandlerSetRemoteViewEnable(_Event* event);
    void eventHandlerSetState(_Event* event);
    void eventHandlerSetLayout(_Event* event);
    void eventHandlerIsManual(_Event* event);
    void eventHandlerIsBookmarked(_Event* event);
    void eventHandlerIsMuted(_Event* event);
    void eventHandlerIsLocked(_Event* event);
    void eventHandlerGetState(_Event* event);
    void eventHandlerGetNameAndAdrress(_Event* event);
    void eventHandlerGetDeviceList(_Event* event);
    void eventHandlerGetConnectedDeviceList(_Event* event);
    void eventHandlerGetBookmarkedDeviceList(_Event* event);

    Listener* mListener = nullptr;  // set by open, cleared by close; read on the event thread
    std::unique_ptr<DeviceFinderBroadcast> mFinder;  // owner's thread: open to close
    DeviceMap mDevices;                              // event thread only (and the destructor)

    std::mutex mQueueMutex;
    std::deque<_Event*> mQueue;  // guarded by mQueueMutex
    ConditionVariable mWakeUp;   // signalled by post and stopEventLoop
    std::thread mThread;
    std::atomic<std::thread::id> mLoopThread{};  // the event thread's id while it runs
    std::atomic<bool> mOpen{false};              // changed under mQueueMutex
    EventHandler mEventTable[kEventCount] = {};
};

}  // namespace TSL

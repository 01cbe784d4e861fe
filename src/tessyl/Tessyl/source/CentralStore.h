// The process-wide typed key/value store, notification bus and network-interface registry.
#pragma once

#include "ConditionVariable.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TSL {

// Keys the library defines. The application writes its identity at start-up; the client
// and discovery read it. The discovery switches are Bool values.
inline constexpr const char* kAppName = "APP_NAME";              // CharArray
inline constexpr const char* kAppVersion = "APP_VERSION";        // CharArray
inline constexpr const char* kAppType = "APP_TYPE";              // Int32
inline constexpr const char* kVendor = "VENDOR";                 // CharArray
inline constexpr const char* kModel = "MODEL";                   // CharArray
inline constexpr const char* kDeviceFinderBroadcastOpen = "DEVICE_FINDER_BROADCAST_OPEN";        // true when absent
inline constexpr const char* kDeviceDiscoveryBroadcastOnly = "DEVICE_DISCOVERY_BROADCAST_ONLY";  // false when absent
inline constexpr const char* kDeviceDiscoveryMulticastOnly = "DEVICE_DISCOVERY_MULTICAST_ONLY";  // false when absent
inline constexpr const char* kDeviceDiscoveryDumpPacket = "DEVICE_DISCOVERY_DUMP_ECHO_PACKET";   // false when absent
inline constexpr const char* kServiceMAC = "SERVICE_MAC";
inline constexpr const char* kServiceName = "SERVICE_NAME";
inline constexpr const char* kServicePort = "SERVICE_PORT";
inline constexpr const char* kDebugMode = "DEBUG_MODE";
inline constexpr const char* kDebugConfig = "DEBUG_CONFIG";
inline constexpr const char* kRESTServerEnabled = "REST_SERVER_ENABLED";
inline constexpr const char* kAccessToken = "ACCESS_TOKEN";
inline constexpr const char* kModeratorClientPassword = "MODERATOR_CLIENT_PASSWORD";

// Threads: every public operation may be called from any thread. It checks its arguments,
// queues an event and, when it (or its caller) waits, blocks on a ConditionVariable of its
// own until the event thread has handled the event; there is no time limit. Everything
// stored (values, listener registrations, interface registry) belongs to the event thread
// and needs no lock; mQueueLock guards mQueue only; mLifecycleLock serialises start and
// stop. Listener callbacks run on the event thread, one at a time; a callback may post
// operations that do not wait. An operation that would wait, called from a callback, is
// refused with -994 (and stop() does nothing there) instead of waiting for itself.
//
// Ownership: the store owns every stored value and CharArray buffer and every registry
// record; listeners are raw pointers owned by their creators, which unregister them before
// destroying them. Values and records handed to a callback are valid only during the call.
class CentralStore {
public:
    enum _ValueType : uint32_t {
        kValueTypeBool = 0,
        kValueTypeChar = 1,
        kValueTypeInt8 = 2,
        kValueTypeInt16 = 3,
        kValueTypeInt32 = 4,
        kValueTypeInt64 = 5,
        kValueTypeUint8 = 6,
        kValueTypeUint16 = 7,
        kValueTypeUint32 = 8,
        kValueTypeUint64 = 9,
        kValueTypeFloat = 10,
        kValueTypeDouble = 11,
        kValueTypeVoidPointer = 12,
        kValueTypeCharArray = 13,
    };

    // One value. A VoidPointer is held unchanged and never read, owned or freed. A CharArray
    // points at a buffer of `capacity` bytes whose `size` bytes are followed by one zero byte.
    struct _Value {
        uint32_t type;     // _ValueType
        int32_t size;      // bytes of the value: the scalar's size, or the array's length
        int32_t capacity;  // bytes held: `size` for scalars, the buffer's size for a CharArray
        union {
            bool boolValue;
            char charValue;
            signed char int8Value;
            short int16Value;
            int int32Value;
            long int64Value;
            unsigned char uint8Value;
            unsigned short uint16Value;
            unsigned int uint32Value;
            unsigned long uint64Value;
            float floatValue;
            double doubleValue;
            void* pointerValue;
            char* charArrayValue;
        } value;
    };

    // One registered network interface; each text is NUL-terminated and cut to its array.
    struct _NetworkInterfaceInformation {
        char name[64];
        char mac[20];
        char ip[64];
        char netmask[64];
        char broadcast[64];
    };

    // Told on the event thread when a value under a registered key is added, set again
    // (whether or not it differs) or removed; a removed value is freed right after the call.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onCentralStoreKeyValueAdded(CentralStore* store, const char* key, const _Value* value) = 0;
        virtual void onCentralStoreKeyValueChanged(CentralStore* store, const char* key, const _Value* value) = 0;
        virtual void onCentralStoreKeyValueRemoved(CentralStore* store, const char* key, const _Value* value) = 0;
        // Never called by the store.
        virtual void onCentralStoreKeyValueError(CentralStore* store, const char* key, int error) = 0;
    };

    // Told on the event thread of each notification posted under a registered name.
    class NotificationListener {
    public:
        virtual ~NotificationListener() = default;
        virtual void onCentralStoreNotificaiton(CentralStore* store, const char* name, const _Value* value) = 0;
    };

    // Told on the event thread how the interface registry changed; a removed record is
    // freed right after the call.
    class NetworkInterfaceListener {
    public:
        virtual ~NetworkInterfaceListener() = default;
        virtual void onCentralStoreNetworkInterfaceAdded(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
        virtual void onCentralStoreNetworkInterfaceChanged(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
        virtual void onCentralStoreNetworkInterfaceRemoved(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
    };

    static constexpr const char* kNotificationNameNetworkIsAvailable = "NetworkIsAvailable";
    static constexpr const char* kNotificationNameNetworkIsNotAvailable = "NetworkIsNotAvailable";
    static constexpr const char* kNotificationNameDeviceDiscoveryStart = "DeviceDiscoveryStart";
    static constexpr const char* kNotificationNameDeviceDiscoveryStop = "DeviceDiscoveryStop";
    static constexpr const char* kNotificationNameDeviceDiscoveryRestart = "DeviceDiscoveryRestart";
    static constexpr const char* kNotificationNameDeviceDiscoveryRefresh = "DeviceDiscoveryRefresh";
    static constexpr const char* kNotificationNameOSDIP = "OSDIP";
    static constexpr const char* kNotificationNameWifiSSID = "WifiSSID";
    static constexpr const char* kNotificationNameWifiNetworkMode = "WifiNetworkMode";

    // Members of the interface-list text {"LIST":[{"NAME":..,"MAC":..,"IP":..,"NETMASK":..,"BROADCAST":..},..]}.
    static constexpr const char* kNetworkInterfaceList = "LIST";
    static constexpr const char* kNetworkInterfaceName = "NAME";
    static constexpr const char* kNetworkInterfaceMAC = "MAC";
    static constexpr const char* kNetworkInterfaceIP = "IP";
    static constexpr const char* kNetworkInterfaceNetmask = "NETMASK";
    static constexpr const char* kNetworkInterfaceBroadcast = "BROADCAST";

    static constexpr int kMaxKeyLength = 255;          // keys and names that set and notify copy
    static constexpr int kCharArrayBlock = 1024;       // CharArray buffers come in multiples of this
    static constexpr int kMaxInterfaceNameLength = 63;

    // The instance, created and started on first use; null when its event thread could not
    // start (a later call tries again). Never destroyed; after stop() every operation on it
    // returns -997. Safe from several threads at once.
    static CentralStore* SharedInstance();

    CentralStore(const CentralStore&) = delete;
    CentralStore& operator=(const CentralStore&) = delete;

    // Stops the store, then frees the interface registry.
    virtual ~CentralStore();

    virtual bool isRunning();
    // 0; -994 when running already (nothing changes); -993 when the event thread did not start.
    virtual int start();
    // Lets the event thread handle what is queued and end, then frees every value and every
    // key-listener registration. Notification and interface listeners and the registry stay.
    virtual void stop();

    // Key listeners; the caller waits. -998 null or empty key, null listener; -997 stopped.
    virtual int reg(const char* key, Listener* listener);
    virtual int unreg(const char* key, Listener* listener);
    virtual int unreg(Listener* listener);  // from every key

    // -998 for a key that is null, empty or longer than kMaxKeyLength; -997 stopped. The
    // CharArray form copies the bytes at once; null data or a length <= 0 is an empty array.
    virtual int set(const char* key, bool value, bool wait);
    virtual int set(const char* key, char value, bool wait);
    virtual int set(const char* key, signed char value, bool wait);
    virtual int set(const char* key, short value, bool wait);
    virtual int set(const char* key, int value, bool wait);
    virtual int set(const char* key, long value, bool wait);
    virtual int set(const char* key, unsigned char value, bool wait);
    virtual int set(const char* key, unsigned short value, bool wait);
    virtual int set(const char* key, unsigned int value, bool wait);
    virtual int set(const char* key, unsigned long value, bool wait);
    virtual int set(const char* key, float value, bool wait);
    virtual int set(const char* key, double value, bool wait);
    virtual int set(const char* key, void* value, bool wait);
    virtual int set(const char* key, const char* data, int length, bool wait);
    // A text without its length would silently become a bool: say the length.
    int set(const char* key, const char* text, bool wait) = delete;

    // The caller waits. 0; -998 bad key, null out or a value of another type (no conversion);
    // -987 absent; -997 stopped.
    virtual int get(const char* key, bool* out);
    virtual int get(const char* key, char* out);
    virtual int get(const char* key, signed char* out);
    virtual int get(const char* key, short* out);
    virtual int get(const char* key, int* out);
    virtual int get(const char* key, long* out);
    virtual int get(const char* key, unsigned char* out);
    virtual int get(const char* key, unsigned short* out);
    virtual int get(const char* key, unsigned int* out);
    virtual int get(const char* key, unsigned long* out);
    virtual int get(const char* key, float* out);
    virtual int get(const char* key, double* out);
    virtual int get(const char* key, void** out);
    // Copies the array without a terminating zero and returns its length; -980 when it is
    // longer than size (buffer untouched); -998 also for a null buffer or size <= 0.
    virtual int get(const char* key, char* buffer, int size);

    // The caller waits. 0; -998 null or empty key; -987 absent; -997 stopped.
    virtual int remove(const char* key);

    // Notification listeners; the caller of reg and unreg waits.
    virtual int reg(const char* name, NotificationListener* listener);
    virtual int unreg(const char* name, NotificationListener* listener);
    virtual int unreg(NotificationListener* listener);  // from every name
    // Delivered to the listeners registered at that moment, then forgotten; with wait, returns
    // after every listener has returned. -998 for a name null, empty or longer than
    // kMaxKeyLength; -997 stopped. notify delivers a null VoidPointer.
    virtual int notify(const char* name, bool wait);
    virtual int notifyWithValue(const char* name, bool value, bool wait);
    virtual int notifyWithValue(const char* name, char value, bool wait);
    virtual int notifyWithValue(const char* name, signed char value, bool wait);
    virtual int notifyWithValue(const char* name, short value, bool wait);
    virtual int notifyWithValue(const char* name, int value, bool wait);
    virtual int notifyWithValue(const char* name, long value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned char value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned short value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned int value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned long value, bool wait);
    virtual int notifyWithValue(const char* name, float value, bool wait);
    virtual int notifyWithValue(const char* name, double value, bool wait);
    virtual int notifyWithValue(const char* name, void* value, bool wait);
    virtual int notifyWithValue(const char* name, const char* data, int length, bool wait);
    int notifyWithValue(const char* name, const char* text, bool wait) = delete;

    // Network-interface registry. reg and unreg wait; 0 also when (not) registered already.
    virtual int reg(NetworkInterfaceListener* listener);
    virtual int unreg(NetworkInterfaceListener* listener);
    // Replaces the registry by the interface-list text and tells Added, Changed and Removed.
    // -998 null or empty text; with wait also -998 for text that is not an object with an
    // array "LIST" (registry unchanged).
    virtual int setNetworkInterfaces(const char* text, bool wait);
    // The caller waits. Writes the list text, cut at size - 1 and always terminated; 0.
    virtual int getNetworkInterfaces(char* buffer, int size);
    // -998 name null, empty or longer than kMaxInterfaceNameLength; with wait -987 when absent.
    virtual int removeNetworkInterface(const char* name, bool wait);
    virtual int removeAllNetworkInterfaces(bool wait);

protected:
    // One queued operation: allocated by its poster, owned by the store once queued and
    // freed by the event thread after its handler ran (or by the poster when refused).
    struct _Event {
        uint32_t code = 0;
        ConditionVariable* waiter = nullptr;  // on the waiting caller's stack; null when nobody waits
        char key[kMaxKeyLength + 1] = {};     // copied key or name (set, notify, interface removal)
        const char* keyRef = nullptr;         // the waiting caller's key or name; null: every one
        void* out = nullptr;                  // the waiting caller's variable or buffer
        int outSize = 0;                      // bytes at `out`
        int* outCount = nullptr;              // CharArray get: bytes copied
        Listener* keyListener = nullptr;
        NotificationListener* notificationListener = nullptr;
        NetworkInterfaceListener* networkInterfaceListener = nullptr;
        decltype(_Value::value) value = {};   // the scalar, in its own type
        int length = 0;                       // bytes in `bytes`, without its terminating zero
        std::unique_ptr<char[]> bytes;        // owned copy: CharArray data or the interface-list text

        // Hands the result to the waiter, if any, exactly once.
        void complete(int result);
    };

    // Empty and stopped; SharedInstance creates the process's instance. The event thread
    // makes virtual calls, so a subclass must stop() in its own destructor.
    CentralStore();

    // The event loop. startEventLoop and stopEventLoop run with mLifecycleLock held.
    // 0; -994 running or thread not yet joined; -993 the thread did not start (loop stopped).
    virtual int startEventLoop();
    // Joins the thread after it handled what was queued; an event left over (its thread
    // never started) is refused to its waiter with -997 and freed.
    virtual void stopEventLoop();
    virtual void releaseEvent(_Event* event);
    // 0, or -997 when not running (the event stays the caller's).
    virtual int post(_Event* event);
    virtual void initEventTable();
    virtual void eventLoopTask();
    // Called on the event thread about once a second with the current tick; does nothing here.
    virtual void eventLoopTimeout(unsigned int tick);
    virtual void processEvent(_Event* event);
    // Starts mThread on eventLoopTask: 0, or -993.
    virtual int launchEventThread();
    // The loop's clock: TickMillis cut to 32 bits (it wraps).
    virtual unsigned int currentTick();

private:
    using Handler = void (CentralStore::*)(_Event*);
    static constexpr int kEventCodeCount = 51;

    // A stored value with the buffer it owns when it is a CharArray.
    struct Entry {
        _Value value{};
        std::unique_ptr<char[]> buffer;
    };
    template <typename L>
    using ListenerMap = std::map<std::string, std::vector<L*>, std::less<>>;
    using InterfaceMap = std::map<std::string, _NetworkInterfaceInformation, std::less<>>;

    bool onEventThread() const;
    int refuseWaitOnEventThread(const char* operation);
    // 0 with a zero-filled event of that code; -997 when not running; -993.
    int newEvent(uint32_t code, std::unique_ptr<_Event>* event);
    // Queues the event and, with wait, returns the handler's result.
    int submit(std::unique_ptr<_Event> event, bool wait);
    int postRegistration(uint32_t code, const char* key, Listener* keyListener,
                         NotificationListener* notificationListener,
                         NetworkInterfaceListener* networkInterfaceListener);
    template <typename T>
    int postSet(const char* key, T value, bool wait);
    template <typename T>
    int postGet(const char* key, T* out);
    template <typename T>
    int postNotify(const char* name, T value, bool wait);
    int postCharArray(uint32_t code, const char* key, const char* data, int length, bool wait);

    template <size_t... I>
    void fillTypedHandlers(std::index_sequence<I...>);
    void eventHandlerNop(_Event* event);
    void eventHandlerReg(_Event* event);
    void eventHandlerUnreg(_Event* event);
    template <typename T>
    void eventHandlerSet(_Event* event);
    void eventHandlerSetCharArray(_Event* event);
    template <typename T>
    void eventHandlerGet(_Event* event);
    void eventHandlerGetCharArray(_Event* event);
    void eventHandlerRemove(_Event* event);
    void eventHandlerNotify(_Event* event);
    template <typename T>
    void eventHandlerNotifyValue(_Event* event);
    void eventHandlerNotifyCharArray(_Event* event);
    void eventHandlerSetNetworkInterfaces(_Event* event);
    void eventHandlerGetNetworkInterfaces(_Event* event);
    void eventHandlerRemoveNetworkInterface(_Event* event);
    void eventHandlerRemoveAllNetworkInterfaces(_Event* event);

    // Event thread only.
    Entry* findOrAddEntry(const char* key, bool* added);
    void tellKeyListeners(void (Listener::*op)(CentralStore*, const char*, const _Value*),
                          const char* key, const _Value* value);
    void deliverNotification(_Event* event, const _Value& value);
    void tellNetworkInterfaceListeners(
        void (NetworkInterfaceListener::*op)(CentralStore*, _NetworkInterfaceInformation*),
        _NetworkInterfaceInformation* info);
    void removeNetworkInterfaceEntry(InterfaceMap::iterator it);
    void removeEveryNetworkInterface();

    // Event thread only (and the stopping caller once the thread has been joined).
    ListenerMap<Listener> mKeyListeners;
    std::map<std::string, Entry, std::less<>> mValues;
    ListenerMap<NotificationListener> mNotificationListeners;
    std::vector<NetworkInterfaceListener*> mNetworkInterfaceListeners;
    InterfaceMap mNetworkInterfaces;  // by name

    std::deque<_Event*> mQueue;  // guarded by mQueueLock
    std::mutex mQueueLock;
    ConditionVariable mWakeup;   // signalled when the queue becomes non-empty and on stop
    std::thread mThread;         // guarded by mLifecycleLock
    std::atomic<bool> mRunning{false};
    std::array<Handler, kEventCodeCount> mHandlers{};  // written by the constructor only

    std::mutex mLifecycleLock;  // serialises start, stop and destruction
    std::atomic<std::thread::id> mEventThreadId{};
};

}  // namespace TSL

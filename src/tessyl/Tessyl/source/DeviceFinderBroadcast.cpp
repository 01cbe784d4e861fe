// DeviceFinderBroadcast: open and close through the store, start and stop, the interface watcher, the alive check, the M-SEARCH, the transport's and the store's listener roles.
#include "DeviceFinderBroadcast.h"

#include "Logger.h"
#include "SimpleSSDP.h"
#include "TSLCommon.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace TSL {

namespace {

// Discovers receivers on the local network by sending M-SEARCH requests on each known interface
// and keeping a table of those that answer. Store notifications lead to start, stop, restart or
// refresh. start opens the transport and launches two threads: one scans the interfaces, hands
// changes to the transport and triggers searches, the other repeats searches and drops receivers
// not seen for too long. mMutex guards the started flag, interfaces and search times, mTableMutex
// the receivers; code that needs both takes mMutex first. stop joins both threads before the
// transport is destroyed.
Logger* Log() { return Logger::SharedInstance(); }

// search fills the fields in this order: group, port, search target, user agent, then the
// interface's name, MAC and IP. The empty line at the end closes the request.
constexpr const char* kSearchTemplate =
    "M-SEARCH * HTTP/1.1\r\nHOST: %s:%u\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: %s\r\nUSER-AGENT: %s\r\n"
    "IF: %s:%s:%s\r\n\r\n";
constexpr const char* kOwnSearchTargetFormat = "urn:%s:service:%s:2.0";
constexpr const char* kUserAgentFormat = "%s %s/%s %s/%u.%u.%u.%u MODEL/%s";
// The watcher's scan has room for more records than interfaces it keeps: the system lists
// one record per address, and it keeps the first of each name.
constexpr int kScanRoom = 32;
constexpr int kLevelProgress = 7;
constexpr int kLevelWarning = 5;

// The notifications the finder follows, in the order open registers them.
constexpr const char* kNotifications[] = {
    CentralStore::kNotificationNameNetworkIsAvailable,    CentralStore::kNotificationNameNetworkIsNotAvailable,
    CentralStore::kNotificationNameDeviceDiscoveryStart,   CentralStore::kNotificationNameDeviceDiscoveryStop,
    CentralStore::kNotificationNameDeviceDiscoveryRestart, CentralStore::kNotificationNameDeviceDiscoveryRefresh,
};

// Clears the whole field and copies at most N - 1 bytes, so the result is terminated even when
// cut: "abcdef" in a field of 4 becomes "abc". text must not point into field, which is cleared
// before the copy.
template <size_t N>
void CopyCut(char (&field)[N], const char* text)
{
    memset(field, 0, N);
    memcpy(field, text, strnlen(text, N - 1));
}

// Copies one field when it differs; true when it did.
template <size_t N, size_t M>
bool CopyIfDiffers(char (&to)[N], const char (&from)[M])
{
    // Compares only what the target can hold, so a text that was cut on an earlier copy does not
    // count as changed: with N = 4, "abc" and "abcd" are equal.
    if (strncmp(to, from, N - 1) == 0)
        return false;
    CopyCut(to, from);
    return true;
}

using Info = CentralStore::_NetworkInterfaceInformation;

// The name is left out because the watcher only compares records it has found under the same name.
bool SameInterface(const Info& a, const Info& b)
{
    return strcmp(a.mac, b.mac) == 0 && strcmp(a.ip, b.ip) == 0 && strcmp(a.netmask, b.netmask) == 0 &&
           strcmp(a.broadcast, b.broadcast) == 0;
}

DeviceFinderBroadcast::Clock gRealClock;

}  // namespace

// The cast makes the tick wrap at 2^32, so times from this clock may only be compared through
// their difference, as aliveCheckTask does.
uint32_t DeviceFinderBroadcast::Clock::now() { return uint32_t(TickMillis()); }

void DeviceFinderBroadcast::Clock::pause(const std::atomic<bool>& running)
{
    (void)running;
    // Sleeps whole seconds, since the division drops any remainder. nanosleep stores the time left
    // in the same variable, so a signal only interrupts the pause and the loop finishes it. The
    // running flag is not consulted, so a thread being stopped can take a full pause to notice.
    timespec left{kCycleMillis / 1000, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DeviceFinderBroadcast::DeviceFinderBroadcast(Clock* clock) : mClock(clock ? clock : &gRealClock) {}

DeviceFinderBroadcast::~DeviceFinderBroadcast()
{
    // When close has already stopped everything, the second stop finds no transport, no joinable
    // thread and an empty table, and so does nothing.
    close();
    // A finder started without open (or whose store refused everything) still ends its
    // threads here.
    stop();
}

// --- Transport listener -------------------------------------------------------------------

void DeviceFinderBroadcast::onSimpleBroadcastBegin(SimpleBroadcast*)
{
    Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastBegin()");
}

void DeviceFinderBroadcast::onSimpleBroadcastSocketOpened(SimpleBroadcast*)
{
    Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastSocketOpened()");
    // search expects mMutex to be held. If the socket opens before start has set mStarted, nothing
    // is sent here and the first search is left to the watcher.
    std::lock_guard<std::mutex> lock(mMutex);
    search();
}

void DeviceFinderBroadcast::onSimpleBroadcastOpenSocketFailed(SimpleBroadcast*, int error)
{
    Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastOpenSocketFailed() %d", error);
}

void DeviceFinderBroadcast::onSimpleBroadcastRecv(SimpleBroadcast*, const char* data, int length, unsigned int ifIndex,
                                                  const char* ifName, void* address, unsigned int addressLength)
{
    if (mDumpPacket) {
        Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastRecv() %u %s %d", ifIndex, ifName, length);
        Logger::HexDump(data, length, 0);
        Logger::HexDump(static_cast<const char*>(address), int(addressLength), 0);
        char ip[Socket::kIPv6TextSize] = {};
        unsigned short port = 0;
        // The address is copied into a properly typed local only if it fits. Otherwise the log
        // line shows an empty IP and port 0.
        if (address && addressLength <= sizeof(Socket::SocketAddr)) {
            Socket::SocketAddr from{};
            memcpy(&from, address, addressLength);
            Socket::GetIpAndPort(from, ip, sizeof(ip), port);
        }
        Log()->log(kLevelProgress, "RECV FROM: %u %s %s:%u", ifIndex, ifName, ip, port);
    }
    // mStarted is tested under the lock stop uses to clear it, so once stop has passed that point
    // no datagram can add a receiver to the table being emptied.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted)
        handlePacket(ifName, data, length, address, addressLength);
    else
        Log()->warning("SimpleBroadcast::Listener::onSimpleBroadcastRecv() %u %s %d DISCARDED", ifIndex, ifName,
                       length);
}

void DeviceFinderBroadcast::onSimpleBroadcastError(SimpleBroadcast*, int error)
{
    Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastError() %d", error);
    std::lock_guard<std::mutex> lock(mMutex);
    // The watcher reads this value on each pass, and while it is non-zero it scans without waiting
    // for its period to end.
    mLastTransportError = error;
}

void DeviceFinderBroadcast::onSimpleBroadcastEnd(SimpleBroadcast*)
{
    Log()->callback("SimpleBroadcast::Listener::onSimpleBroadcastEnd()");
}

// --- Open and close -----------------------------------------------------------------------

void DeviceFinderBroadcast::clearIdentity()
{
    memset(mDefaultSearchTarget, 0, sizeof(mDefaultSearchTarget));
    memset(mSearchTarget, 0, sizeof(mSearchTarget));
    memset(mUserAgent, 0, sizeof(mUserAgent));
}

// The casts select the overload of unreg for each of the three roles. Only the last result is
// passed on, and close returns it.
void DeviceFinderBroadcast::unregisterAll(CentralStore* store, int* lastResult)
{
    store->unreg(static_cast<CentralStore::Listener*>(this));
    store->unreg(static_cast<CentralStore::NotificationListener*>(this));
    *lastResult = store->unreg(static_cast<CentralStore::NetworkInterfaceListener*>(this));
}

int DeviceFinderBroadcast::open(Listener* listener, uint16_t port, uint16_t secondPort, bool autoStart)
{
    (void)secondPort;
    if (!listener || port == 0)
        return eErrorCodeInvalid;
    // A non-null mListener marks the finder as open, so a second open fails until close has
    // cleared it.
    if (mListener.load())
        return eErrorCodeBusy;
    CentralStore* store = CentralStore::SharedInstance();
    if (!store)
        return eErrorCodeNotInitialized;
    mStore = store;
    mListener = listener;
    clearIdentity();
    // The search target and user agent are built before the registrations, because a notification
    // may start discovery as soon as the first one is accepted. The loop ends at the first
    // refusal, with its code in rc.
    int rc = initString();
    for (size_t i = 0; rc == 0 && i < std::size(kNotifications); ++i)
        rc = store->reg(kNotifications[i], static_cast<CentralStore::NotificationListener*>(this));
    // Undoes a partial open. stop is included because a notification already accepted may have
    // started the threads, and the unregister result goes to a throwaway variable so that the
    // first error is the one returned.
    if (rc != 0) {
        int ignored = 0;
        unregisterAll(store, &ignored);
        stop();
        mListener = nullptr;
        return rc;
    }
    mBroadcastOnly = mMulticastOnly = mDumpPacket = false;
    const struct {
        const char* key;
        bool* out;
    } switches[] = {
        {kDeviceDiscoveryBroadcastOnly, &mBroadcastOnly},
        {kDeviceDiscoveryMulticastOnly, &mMulticastOnly},
        {kDeviceDiscoveryDumpPacket, &mDumpPacket},
    };
    // A key the store cannot deliver leaves its switch false. The switches are read only here, so
    // a value changed later takes effect at the next open.
    for (const auto& s : switches) {
        bool value = false;
        if (store->get(s.key, &value) == 0)
            *s.out = value;
    }
    // Goes through the store, so start runs from the notification handler. The result is not
    // checked: open reports success even if the start is refused or fails.
    if (autoStart)
        store->notify(CentralStore::kNotificationNameDeviceDiscoveryStart, false);
    return eErrorCodeSuccess;
}

// The order matters: discovery stops while mListener is still set, so the removals reported by
// removeAllDevices reach the listener. Only then are the roles unregistered and the listener
// forgotten.
int DeviceFinderBroadcast::close()
{
    if (!mListener.load() || !mStore)
        return eErrorCodeNotInitialized;
    // stop() runs on the store's thread; when the store refuses (stopped, or this is its
    // own thread) it runs here instead, so no thread outlives the finder.
    if (mStore->notify(CentralStore::kNotificationNameDeviceDiscoveryStop, true) != 0)
        stop();
    int rc = 0;
    unregisterAll(mStore, &rc);
    clearIdentity();
    mListener = nullptr;
    return rc;
}

// Builds the two texts that search puts in each request from values in the store. The first value
// that cannot be read ends it with the store's code, and open then fails.
int DeviceFinderBroadcast::initString()
{
    clearIdentity();
    memset(mVendor, 0, sizeof(mVendor));
    if (!mStore)
        return eErrorCodeNotInitialized;
    char name[kIdentitySize] = {};
    char version[kIdentitySize] = {};
    char model[kIdentitySize] = {};
    const struct {
        const char* key;
        char* into;
    } texts[] = {{kAppName, name}, {kAppVersion, version}, {kVendor, mVendor}, {kModel, model}};
    for (const auto& t : texts) {
        // Asks for one byte less than the buffer holds, because the returned length is used as the
        // index of the terminator.
        const int rc = mStore->get(t.key, t.into, kIdentitySize - 1);
        if (rc < 0)
            return rc;
        t.into[rc] = '\0';
    }
    int type = -1;
    const int rc = mStore->get(kAppType, &type);
    if (rc != 0)
        return rc;
    // As unsigned, a negative type becomes a very large number, so one comparison rejects both -1
    // and values past the end of the table.
    if (unsigned(type) >= unsigned(kAppTypeCount))
        return eErrorCodeInvalid;
    CopyCut(mDefaultSearchTarget, kDefaultSearchTarget);
    // Longer texts are cut to the field.
    if (snprintf(mSearchTarget, sizeof(mSearchTarget), kOwnSearchTargetFormat, mVendor, kTessyl) >= kIdentitySize)
        mSearchTarget[kIdentitySize - 1] = '\0';
    Log()->log(kLevelProgress, "ST=%s", mSearchTarget);
    // Spaces separate the parts of the user agent, so a name such as "My App" is sent as "My_App"
    // to stay a single part.
    std::replace(name, name + strlen(name), ' ', '_');
    // Types without a name of their own say so rather than leave the token empty.
    const char* typeName = kAppTypeString[type][0] != '\0' ? kAppTypeString[type] : kAppTypeString[0];
    // Each byte of the version is one part of the dotted number, highest first: 0x01020304 is
    // written as 1.2.3.4.
    const unsigned int v = GetVersion();
    if (snprintf(mUserAgent, sizeof(mUserAgent), kUserAgentFormat, typeName, name, version, kTessyl, (v >> 24) & 0xFF,
                 (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, model) >= kIdentitySize)
        mUserAgent[kIdentitySize - 1] = '\0';
    Log()->log(kLevelProgress, "USER_AGENT=%s", mUserAgent);
    return eErrorCodeSuccess;
}

// --- Start and stop -----------------------------------------------------------------------

SimpleBroadcast* DeviceFinderBroadcast::newTransport() { return new SimpleBroadcast(); }

int DeviceFinderBroadcast::scanNetworkInterfaces(Socket::_NetworkInterfaceInformation* list, int max)
{
    return Socket::GetNetworkInterfaceInformation(list, max);
}

// Works in two steps around mStarted, which is set only when the transport and both threads are
// up. Any failure in between goes through stop, which copes with a partial start.
int DeviceFinderBroadcast::start()
{
    SimpleBroadcast* transport = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStarted)
            return eErrorCodeSuccess;
        if (mTransport)
            return eErrorCodeBusy;  // a half-made start that stop() has not undone
        mTransport.reset(newTransport());
        transport = mTransport.get();
        // Forgets searches made before this start, so the alive check does not repeat a search on
        // the strength of an old time.
        mLastSearch = 0;
        mSearched = false;
    }
    // Called without mMutex, because the transport's callbacks into this class take that mutex
    // themselves and would deadlock if one ran during the call.
    int rc = transport ? transport->open(kGroup, kPort) : eErrorCodeNoMem;
    if (rc == 0)
        rc = transport->start(this);
    if (rc != 0) {
        stop();
        return rc;
    }
    try {
        // Each flag is set before its thread is created, since the thread's loop tests it first
        // and would otherwise end at once.
        mWatcherRunning = true;
        mWatcher = std::thread(&DeviceFinderBroadcast::networkInterfaceDetector, this);
        mAliveRunning = true;
        mAliveCheck = std::thread(&DeviceFinderBroadcast::aliveCheckTask, this);
    } catch (const std::system_error&) {
        // If only the second thread could not be created, the first is already running, and stop
        // clears its flag and joins it.
        stop();
        return eErrorCodeNoMem;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mStarted = true;
    return eErrorCodeSuccess;
}

void DeviceFinderBroadcast::stop()
{
    SimpleBroadcast* transport = nullptr;
    {
        // From here on datagrams still on their way are dropped and searches send nothing.
        std::lock_guard<std::mutex> lock(mMutex);
        mStarted = false;
        transport = mTransport.get();
    }
    // Neither this call nor the joins below hold mMutex: transport callbacks and both threads take
    // it, so waiting for them while holding it could block forever.
    if (transport)
        transport->stop();
    mWatcherRunning = false;
    if (mWatcher.joinable())
        mWatcher.join();
    mAliveRunning = false;
    if (mAliveCheck.joinable())
        mAliveCheck.join();
    // The transport is destroyed only after both threads have ended, because they reach it through
    // search. It is moved out under the lock and freed outside it.
    std::unique_ptr<SimpleBroadcast> old;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        old = std::move(mTransport);
    }
    old.reset();
    // Done last, when nothing can add a receiver any more, so each one left is reported removed
    // and the table stays empty.
    removeAllDevices();
}

// The result of start is dropped. If it fails, it has already cleaned up after itself and the
// finder is simply stopped.
void DeviceFinderBroadcast::restart()
{
    stop();
    start();
}

// Searches at once on the interfaces already known, without a new scan. On a stopped finder search
// returns without sending.
void DeviceFinderBroadcast::refresh()
{
    std::lock_guard<std::mutex> lock(mMutex);
    search();
}

// --- Receiver table -----------------------------------------------------------------------

void DeviceFinderBroadcast::report(int (Listener::*op)(DeviceFinderBroadcast*, _TSLDevice*), _TSLDevice* record)
{
    // The listener is loaded once, so the null test and the call use the same pointer even if
    // close clears the member in between.
    if (Listener* listener = mListener.load())
        (listener->*op)(this, record);
}

// The caller holds mTableMutex, so the listener is called under that lock. It must not call
// getDeviceList from this callback, which would lock the same mutex a second time.
void DeviceFinderBroadcast::reportRemovedLocked(const _Device& device)
{
    if (!mListener.load())
        return;
    _TSLDevice record;
    BaseRecord(device, &record);
    report(&Listener::onDeviceFinderBroadcastRemoved, &record);
}

void DeviceFinderBroadcast::removeEveryReceiverLocked()
{
    for (auto& entry : mTable)
        reportRemovedLocked(*entry.second);
    mTable.clear();
}

void DeviceFinderBroadcast::removeAllDevices()
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    removeEveryReceiverLocked();
}

// Replaces the contents of list with copies, so the caller can use them without a lock while the
// table changes.
void DeviceFinderBroadcast::getDeviceList(std::vector<_TSLDevice>& list)
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    list.clear();
    for (const auto& entry : mTable) {
        const _Device& d = *entry.second;
        _TSLDevice record;
        BaseRecord(d, &record);
        // Listed records carry the name and version attributes in place of the protocol version,
        // unlike the records passed to the removal callback.
        record.attributes.erase(kAttributeProtVer);
        record.attributes[kAttributeTslName] = d.tslName;
        record.attributes[kAttributeTslVersion] = d.tslVersion;
        list.push_back(std::move(record));
    }
}

// --- Search -------------------------------------------------------------------------------

void DeviceFinderBroadcast::search()
{
    // The caller holds mMutex. Before start has finished or after stop has begun, a search is
    // silently skipped.
    if (!mStarted || !mTransport)
        return;
    // Both switches set, or neither: both copies.
    const bool sendBroadcast = !mMulticastOnly || mBroadcastOnly;
    // With only mBroadcastOnly set, sendBroadcast is true and sendMulticast is !true || false, so
    // false. With both set, the second operand makes each of them true.
    const bool sendMulticast = !mBroadcastOnly || mMulticastOnly;
    for (const auto& [name, info] : mInterfaces) {
        char request[kSearchBufferSize];
        const int n = snprintf(request, sizeof(request), kSearchTemplate, kGroup, unsigned(kPort), mSearchTarget,
                               mUserAgent, name.c_str(), info->mac, info->ip);
        // snprintf returns the length the full text would have, which may exceed the buffer. The
        // limit keeps the send within the bytes actually written.
        const int length = std::min(n, kSearchBufferSize - 1);
        if (sendBroadcast)
            mTransport->broadcast(name.c_str(), request, length);
        if (sendMulticast)
            mTransport->multicast(name.c_str(), request, length);
        // Stamped inside the loop, so a search with no interfaces leaves mSearched and the last
        // time as they were.
        mLastSearch = mClock->now();
        mSearched = true;
    }
}

// --- Threads ------------------------------------------------------------------------------

void DeviceFinderBroadcast::networkInterfaceDetector()
{
    int sinceStart = 0;
    // Starting at the full period makes the first pass scan whatever the other conditions say.
    int sinceScan = kStablePeriod;
    int period = 1;
    // The thread's own record of the last scan, so results can be compared without a lock.
    // mInterfaces is the shared copy, brought up to date under mMutex further down.
    std::map<std::string, Info> snapshot;
    while (mWatcherRunning) {
        mClock->pause(mWatcherRunning);
        if (!mWatcherRunning)
            break;
        ++sinceStart;
        ++sinceScan;
        bool refresh = false;
        bool transportError = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            refresh = mRefreshRequested;
            transportError = mLastTransportError != 0;
        }
        // Scans on each of the first passes after a start or after the interfaces vanished, then
        // once per period, or sooner when a refresh or a transport error is waiting.
        if (!(sinceStart < kStartupPasses || sinceScan >= period || refresh || transportError))
            continue;

        Socket::_NetworkInterfaceInformation list[kScanRoom];
        // A negative result counts as an empty list, so a failed scan removes the known interfaces
        // just as losing them would.
        const int n = std::max(0, scanNetworkInterfaces(list, kScanRoom));
        // One record per name: the first address the system lists. A second address must
        // not make the interface look changed on every scan.
        std::map<std::string, Info> found;
        for (int i = 0; i < n; ++i) {
            if (found.count(list[i].name))
                continue;
            Info info{};
            CopyCut(info.name, list[i].name);
            CopyCut(info.mac, list[i].mac);
            CopyCut(info.ip, list[i].ip);
            CopyCut(info.netmask, list[i].netmask);
            CopyCut(info.broadcast, list[i].broadcast);
            found.emplace(info.name, info);
        }
        std::vector<Info> removed, setList;
        // Removals come before additions, so an interface that has gone frees its place before the
        // limit of kMaxInterfaces is tested.
        for (auto it = snapshot.begin(); it != snapshot.end();) {
            if (!found.count(it->first)) {
                removed.push_back(it->second);
                it = snapshot.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [name, info] : found) {
            auto it = snapshot.find(name);
            if (it != snapshot.end()) {
                // An unchanged interface does not enter setList, so a scan without changes neither
                // updates the transport nor starts a search.
                if (!SameInterface(it->second, info)) {
                    it->second = info;
                    setList.push_back(info);
                }
            } else if (snapshot.size() < size_t(kMaxInterfaces)) {
                // An interface beyond the limit is skipped without being remembered, so later
                // scans try it again and take it once a place is free.
                snapshot.emplace(name, info);
                setList.push_back(info);
            }
        }
        // With no interface left, the thread goes back to scanning on each pass, so a returning
        // network is noticed quickly. Once something is found, the longer period applies.
        if (found.empty()) {
            sinceStart = 0;
            period = 1;
        } else {
            period = kStablePeriod;
        }

        std::lock_guard<std::mutex> lock(mMutex);
        sinceScan = 0;
        for (const Info& r : removed) {
            Log()->log(kLevelProgress, "REMOVE NETWORK INTERFACE: %s %s %s %s %s", r.name, r.mac, r.ip, r.netmask,
                       r.broadcast);
            mInterfaces.erase(r.name);
        }
        for (const Info& s : setList) {
            Log()->log(kLevelProgress, "SET NETWORK INTERFACE: %s %s %s %s %s", s.name, s.mac, s.ip, s.netmask,
                       s.broadcast);
            // A known interface is updated in its existing record, not replaced, so the pointer
            // handed to the transport in an earlier map keeps its address.
            auto& copy = mInterfaces[s.name];
            if (!copy) {
                copy = std::make_unique<Info>();
                *copy = s;
            } else {
                CopyIfDiffers(copy->mac, s.mac);
                CopyIfDiffers(copy->ip, s.ip);
                CopyIfDiffers(copy->netmask, s.netmask);
                CopyIfDiffers(copy->broadcast, s.broadcast);
            }
        }
        // mRefreshRequested is read again instead of using the copy from the start of the pass, so
        // a request made during the scan is served now.
        if (!removed.empty() || !setList.empty() || mRefreshRequested) {
            mRefreshRequested = false;
            // Holds plain pointers to the records; mInterfaces keeps ownership.
            SimpleBroadcast::NetworkInterfaceMap given;
            for (auto& [name, info] : mInterfaces)
                given.emplace(name, info.get());
            // No rebuild pending: search now; otherwise the search follows the rebuild.
            if (mTransport && !mTransport->setNetworkInterfaces(&given))
                search();
        }
    }
    // The next watcher begins with an empty snapshot, so the shared map is emptied too, and the
    // first scan after a restart sets each interface anew.
    std::lock_guard<std::mutex> lock(mMutex);
    mInterfaces.clear();
}

void DeviceFinderBroadcast::aliveCheckTask()
{
    while (mAliveRunning) {
        mClock->pause(mAliveRunning);
        if (!mAliveRunning)
            break;
        // Read once, before any lock is taken, so a search or an answer may carry a later time
        // than this. The signed comparisons below allow for that.
        const uint32_t now = mClock->now();
        bool due = false;
        {
            // If the last search was at 0xFFFFFFF0 and now is 0x10, the difference is 32 as it
            // should be. If the search came 5 ticks after now was read, the unsigned difference is
            // huge but its signed form is -5, so no search is due.
            std::lock_guard<std::mutex> lock(mMutex);
            // Unsigned differences stay right across the 32-bit wrap of the tick.
            due = mSearched && now - mLastSearch > kSearchAgainMillis &&
                  int32_t(now - mLastSearch) > 0;
            // Without an interface no receiver can be reached, so all are reported removed at once
            // instead of waiting for their age to run out.
            if (mInterfaces.empty()) {
                std::lock_guard<std::mutex> tableLock(mTableMutex);
                removeEveryReceiverLocked();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mTableMutex);
            for (auto it = mTable.begin(); it != mTable.end();) {
                const _Device& d = *it->second;
                // Seen after now was read (a newer answer): not old.
                if (int32_t(now - d.lastSeen) < 0) {
                    ++it;
                    continue;
                }
                const uint32_t elapsed = now - d.lastSeen;
                if (elapsed > uint32_t(d.maxAge)) {
                    // Ownership is taken out before the entry is erased, so the record is still
                    // there for the report while the table no longer contains it.
                    std::unique_ptr<_Device> gone = std::move(it->second);
                    it = mTable.erase(it);
                    reportRemovedLocked(*gone);
                    continue;
                }
                // The receiver is still within its age but has been quiet for a while, so a new
                // search gives it the chance to answer before it expires.
                if (elapsed > kSearchAgainMillis)
                    due = true;
                ++it;
            }
        }
        // Waits until mTableMutex is released, because taking mMutex while holding it would
        // reverse the lock order used above. However many receivers are due, one search per pass
        // is enough.
        if (due) {
            std::lock_guard<std::mutex> lock(mMutex);
            search();
        }
    }
}

// --- Store roles --------------------------------------------------------------------------

void DeviceFinderBroadcast::onCentralStoreNotificaiton(CentralStore*, const char* name, const CentralStore::_Value*)
{
    Log()->callback("CentralStore::NotificationListener::onCentralStoreNotificaiton() %s", name ? name : "");
    if (!name)
        return;
    enum class Action { Restart, Stop, Start, Refresh };
    const struct {
        const char* name;
        Action action;
    } table[] = {
        {CentralStore::kNotificationNameNetworkIsAvailable, Action::Restart},
        {CentralStore::kNotificationNameNetworkIsNotAvailable, Action::Stop},
        {CentralStore::kNotificationNameDeviceDiscoveryStart, Action::Start},
        {CentralStore::kNotificationNameDeviceDiscoveryStop, Action::Stop},
        {CentralStore::kNotificationNameDeviceDiscoveryRestart, Action::Restart},
        {CentralStore::kNotificationNameDeviceDiscoveryRefresh, Action::Refresh},
    };
    for (const auto& row : table) {
        if (strcmp(name, row.name) != 0)
            continue;
        // A refresh searches directly and returns before the request flag is set, so the watcher
        // does not repeat the search on its next pass.
        if (row.action == Action::Refresh) {
            refresh();
            return;
        }
        // Asked before the threads start, so the first scan pass takes it with the
        // interfaces it finds: one search, not a second one a pass later.
        {
            // The block ends before the action runs, since start and stop lock mMutex themselves
            // and would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(mMutex);
            mRefreshRequested = true;
        }
        if (row.action == Action::Restart)
            restart();
        else if (row.action == Action::Stop)
            stop();
        else
            start();
        return;
    }
    Log()->log(kLevelWarning, "UNPROCESSED NOTIFICATION: %s", name);
}

void DeviceFinderBroadcast::onCentralStoreKeyValueAdded(CentralStore*, const char* key, const CentralStore::_Value*)
{
    Log()->callback("CentralStore::Listener::onCentralStoreKeyValueAdded() %s", key ? key : "");
}

// Only logged. The identity texts and switches are read in open, so a changed key has no effect on
// a finder that is already open.
void DeviceFinderBroadcast::onCentralStoreKeyValueChanged(CentralStore*, const char* key, const CentralStore::_Value*)
{
    Log()->callback("CentralStore::Listener::onCentralStoreKeyValueChanged() %s", key ? key : "");
}

void DeviceFinderBroadcast::onCentralStoreKeyValueRemoved(CentralStore*, const char* key, const CentralStore::_Value*)
{
    Log()->callback("CentralStore::Listener::onCentralStoreKeyValueRemoved() %s", key ? key : "");
}

void DeviceFinderBroadcast::onCentralStoreKeyValueError(CentralStore*, const char* key, int error)
{
    Log()->callback("CentralStore::Listener::onCentralStoreKeyValueError() %s %d", key ? key : "", error);
}

// This and the two callbacks below only log. The interfaces used for searching come from the
// watcher's own scans, not from the store.
void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceAdded(CentralStore*, Info* info)
{
    if (info)
        Log()->callback("CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceAdded() %s %s %s %s",
                        info->name, info->mac, info->ip, info->netmask);
}

void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceChanged(CentralStore*, Info* info)
{
    if (info)
        Log()->callback("CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceChanged() %s %s %s %s",
                        info->name, info->mac, info->ip, info->netmask);
}

void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceRemoved(CentralStore*, Info* info)
{
    if (info)
        Log()->callback("CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceRemoved() %s %s %s %s",
                        info->name, info->mac, info->ip, info->netmask);
}

}  // namespace TSL

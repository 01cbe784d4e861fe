// The device registry's lifecycle, event loop and posting operations.
#include "DeviceManager.h"

#include "CentralStore.h"
#include "Logger.h"
#include "TSLCommon.h"

#include <system_error>
#include <vector>

namespace TSL {

// The texts are placed by position, so a new state needs its text at the matching place. If the
// count grew without a new text, the last entry would be a null pointer.
const char* const kDeviceStateString[kDeviceStateCount] = {
    "OFFLINE", "DISCONNECTING", "STANDBY", "CONNECTING", "CONNECTED", "PROJECTING", "PAUSED",
};

namespace {

constexpr int kLevelProgress = 7;

// Treats a null pointer and an empty text alike, so the public operations can refuse both with one
// test.
bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

Logger* Log() { return Logger::SharedInstance(); }

}  // namespace

// Builds an entry from the caller's values alone. No finder source is set, and the _TSLDevice part
// keeps its defaults.
DeviceManager::_Device DeviceManager::_Device::Manual(const std::string& uid, const std::string& mac,
                                                      const std::string& name, const std::string& address,
                                                      uint16_t port, bool manual, bool bookmarked,
                                                      _DeviceState state)
{
    _Device d;
    d.mac = mac;
    d.uid = uid;
    // The qualifier is needed because both bases have members called name, ip and port; the
    // unqualified names would be ambiguous.
    d._DeviceDesc::name = name;
    d._DeviceDesc::ip = address;
    d._DeviceDesc::port = port;
    d.manual = manual;
    d.bookmarked = bookmarked;
    d.state = state;
    return d;
}

// Builds an entry from a finder record. The MAC doubles as the uid, and the entry starts in
// standby, neither manual nor bookmarked.
DeviceManager::_Device DeviceManager::_Device::Discovered(const _TSLDevice& record, const std::string& mac,
                                                          uint32_t source)
{
    _Device d;
    // Assigns the record to the _TSLDevice base alone; the fields of _Device and _DeviceDesc are
    // set one by one below.
    static_cast<_TSLDevice&>(d) = record;
    d.mac = mac;
    d.uid = mac;
    // The displayed name starts out as the record's id, not as its name field.
    d._DeviceDesc::name = record.id;
    d._DeviceDesc::ip = record.ip;
    d._DeviceDesc::port = record.port;
    d.manual = false;
    d.bookmarked = false;
    d.sources = source;
    d.state = kDeviceStateStandby;
    return d;
}

DeviceManager::DeviceManager() { initEventTable(); }

DeviceManager::~DeviceManager()
{
    // Must come before the clear: closing joins the event thread, so its handlers are done with
    // mDevices by then.
    close();
    mDevices.clear();
}

void DeviceManager::initEventTable()
{
    // A handler's position is its event code, so this order has to follow the kEvent enumerators.
    // Arguments travel as untyped pointers: a misplaced row would compile and then read them as
    // the wrong types.
    static constexpr EventHandler kHandlers[kEventCount] = {
        &DeviceManager::eventHandlerNop,
        &DeviceManager::eventHandlerAddTSLDevice,
        &DeviceManager::eventHandlerRemoveTSLDevice,
        &DeviceManager::eventHandlerAddDevice,
        &DeviceManager::eventHandlerRemoveDevice,
        &DeviceManager::eventHandlerRemoveAllDevices,
        &DeviceManager::eventHandlerSetNameAndTxt,
        &DeviceManager::eventHandlerSetServerInformations,
        &DeviceManager::eventHandlerSetServerCapabilities,
        &DeviceManager::eventHandlerResetStateToStandby,
        &DeviceManager::eventHandlerBookmark,
        &DeviceManager::eventHandlerUnbookmark,
        &DeviceManager::eventHandlerMute,
        &DeviceManager::eventHandlerUnmute,
        &DeviceManager::eventHandlerLock,
        &DeviceManager::eventHandlerUnlock,
        &DeviceManager::eventHandlerSetRemoteViewEnable,
        &DeviceManager::eventHandlerSetState,
        &DeviceManager::eventHandlerSetLayout,
        &DeviceManager::eventHandlerIsManual,
        &DeviceManager::eventHandlerIsBookmarked,
        &DeviceManager::eventHandlerIsMuted,
        &DeviceManager::eventHandlerIsLocked,
        &DeviceManager::eventHandlerGetState,
        &DeviceManager::eventHandlerGetNameAndAdrress,
        &DeviceManager::eventHandlerGetDeviceList,
        &DeviceManager::eventHandlerGetConnectedDeviceList,
        &DeviceManager::eventHandlerGetBookmarkedDeviceList,
    };
    for (int code = 0; code < kEventCount; ++code)
        mEventTable[code] = kHandlers[code];
}

// ---- Lifecycle ----

int DeviceManager::open(Listener* listener)
{
    if (listener == nullptr)
        return eErrorCodeInvalid;
    // The stored listener also marks the registry as open; a second open() is refused until
    // close() clears it.
    if (mListener != nullptr)
        return eErrorCodeBusy;
    mListener = listener;
    // The thread has to run before the finder opens, because a finder report is posted as an event
    // and its caller waits for the answer.
    const int started = startEventLoop();
    if (started != eErrorCodeSuccess) {
        // Takes back the listener set above, so that a later open() is not refused as busy.
        close();
        return started;
    }
    bool finderOpen = true;  // an absent key counts as true
    bool value = true;
    if (CentralStore::SharedInstance()->get(kDeviceFinderBroadcastOpen, &value) == 0)
        finderOpen = value;
    if (finderOpen) {
        mFinder.reset(newFinder());
        // A finder that fails to open is logged and nothing more. open() still succeeds, and the
        // registry can be used with devices added by hand.
        const int rc = mFinder ? mFinder->open(this, kFinderPort, 0, true) : eErrorCodeNoMem;
        if (rc != eErrorCodeSuccess)
            Log()->error("OPEN BROADCAST DEVICE DISCOVERY FAILED. (%d)", rc);
        else
            Log()->log(kLevelProgress, "BROADCAST DEVICE DISCOVERY OPENED.");
    }
    return eErrorCodeSuccess;
}

int DeviceManager::close()
{
    // The event thread can't join itself, and a finder report waiting for it would never be
    // answered, so the call is refused before anything is torn down.
    if (mLoopThread.load() == std::this_thread::get_id()) {
        Log()->error("DeviceManager %p: close() called on its own event thread; refused.", static_cast<void*>(this));
        return eErrorCodeBusy;
    }
    // First the finder: its stop may report receivers as removed, and those reports wait
    // for the event thread, which must still run.
    mFinder.reset();
    stopEventLoop();
    // Cleared after the join, so the events carried out while the loop drains still run with the
    // listener set.
    mListener = nullptr;
    return eErrorCodeSuccess;
}

// The caller takes ownership; open() puts the result into mFinder.
DeviceFinderBroadcast* DeviceManager::newFinder() { return new DeviceFinderBroadcast(); }

int DeviceManager::startEventLoop()
{
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // Besides a running loop this refuses a thread not yet joined: assigning to a joinable
        // std::thread ends the program.
        if (mOpen || mThread.joinable())
            return eErrorCodeBusy;
        // Set before the thread starts. The loop runs while mOpen is true, and a thread that got
        // there first would end at once.
        mOpen = true;
    }
    try {
        mThread = std::thread(&DeviceManager::eventLoopTask, this);
    } catch (const std::system_error& e) {
        Log()->error("DeviceManager %p: cannot start the event thread. (%s)", static_cast<void*>(this), e.what());
        // mOpen was already true, so another thread may have posted in the meantime. This closes
        // the queue and answers those callers.
        stopEventLoop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// Closes the queue, wakes and joins the thread, then answers what is left. The order matters: the
// thread drains the queue itself before it ends, so normally nothing remains.
void DeviceManager::stopEventLoop()
{
    {
        // Under the queue mutex, so that no event is queued after the thread's last look.
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mOpen = false;
    }
    // Wakes a loop that is sleeping on an empty queue, so the join need not sit out the rest of
    // its wait.
    mWakeUp.signal();
    // Not joinable when the thread couldn't be started or has been joined before, which lets
    // close() run more than once.
    if (mThread.joinable())
        mThread.join();
    std::deque<_Event*> left;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // Takes the events out under the mutex, so that they are answered without holding it.
        left.swap(mQueue);
    }
    // Only when no thread took them (it never started, or a derived loop returned early):
    // their callers still wait and hear -997 rather than nothing.
    for (_Event* event : left) {
        if (event->cv != nullptr) {
            // The result has to be set before the signal, since the poster reads it as soon as it
            // wakes.
            event->cv->setIntArg1(eErrorCodeNotInitialized);
            event->cv->signal();
        }
        releaseEvent(event);
    }
}

// Counterpart of the new in postAndWait(). An event is released by the loop, by stopEventLoop()
// or, when it couldn't be queued, by its poster.
void DeviceManager::releaseEvent(_Event* event) { delete event; }

int DeviceManager::post(_Event* event)
{
    {
        // The test and the push share one lock with the closing in stopEventLoop(). An event is
        // thus either queued before the close, and answered, or refused. On refusal the caller
        // still owns it; on success it belongs to the loop.
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mOpen)
            return eErrorCodeNotInitialized;
        mQueue.push_back(event);
    }
    mWakeUp.signal();
    return eErrorCodeSuccess;
}

// Carries out events one at a time in the order they were posted, which lets handlers work on the
// registry without a lock of their own against each other. After closing it empties the queue
// before it ends.
void DeviceManager::eventLoopTask()
{
    // Recorded by the thread itself before the first event, so that close() and postAndWait() can
    // recognise calls made from a handler.
    mLoopThread = std::this_thread::get_id();
    int64_t noted = TickMillis();
    // Measures from the last time it fired. It is tried after an event as well as on an empty
    // queue, so a steady stream of events can't hold the timeout back.
    auto timeoutWhenDue = [&] {
        const int64_t now = TickMillis();
        if (now - noted > kEventLoopTimeoutMillis) {
            noted = now;
            eventLoopTimeout(static_cast<unsigned int>(now));
        }
    };
    // The order is fixed: the handler leaves its result in the poster's condition variable, the
    // signal lets the poster go on, and the event itself is freed last.
    auto dispatch = [this](_Event* event) {
        processEvent(event);
        if (event->cv != nullptr)
            event->cv->signal();  // the poster's stack: not touched after this
        releaseEvent(event);
    };
    while (mOpen) {
        _Event* event = nullptr;
        {
            // The lock covers just taking the event, not its handling, so others can go on posting
            // while a handler runs.
            std::lock_guard<std::mutex> lock(mQueueMutex);
            if (!mQueue.empty()) {
                event = mQueue.front();
                mQueue.pop_front();
            }
        }
        if (event == nullptr) {
            // Looks again after finding the queue empty, to leave without one more wait if the
            // registry was closed meanwhile.
            if (!mOpen)
                break;
            timeoutWhenDue();
            // Bounded, so the loop comes round to check the timeout even when nobody posts.
            mWakeUp.wait(kEventLoopWaitMillis);
            continue;
        }
        dispatch(event);
        timeoutWhenDue();
    }
    // Once mOpen is false nothing more is queued: carry out what came before, in order.
    std::deque<_Event*> left;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        left.swap(mQueue);
    }
    for (_Event* event : left)
        dispatch(event);
    // Back to the id of no thread. The system may give a finished thread's id to a new one, which
    // would otherwise be taken for the event thread and refused.
    mLoopThread = std::thread::id();
}

// Runs on the event thread between events, with the tick count cut to unsigned int; does nothing
// here.
void DeviceManager::eventLoopTimeout(unsigned int) {}

void DeviceManager::processEvent(_Event* event)
{
    // Only the registry posts, so the code is always in range; through a local because
    // g++ 12 miscompiles a call through an indexed member-pointer array under UBSan.
    const auto handler = mEventTable[event->code];
    (this->*handler)(event);
}

// ---- Posting ----

int DeviceManager::refuseOnEventThread(int32_t code)
{
    // A handler that posted and waited would block the one thread able to answer it, and wait
    // forever. The attempt is logged with its event code and refused.
    Log()->error("DeviceManager %p: event %d posted from its own event thread; refused.", static_cast<void*>(this),
                 code);
    return eErrorCodeBusy;
}

// Turns a call into an event and blocks until the event thread has handled it. Since the caller
// waits, args may point at its locals and parameters. The handler's first integer is returned; the
// second goes to flag if one is given.
int DeviceManager::postAndWait(int32_t code, std::initializer_list<const void*> args, int* flag)
{
    // An early way out before anything is allocated. It doesn't replace the test in post(), as the
    // registry may close between the two.
    if (!mOpen)
        return eErrorCodeNotInitialized;
    if (mLoopThread.load() == std::this_thread::get_id())
        return refuseOnEventThread(code);
    // Lives on this stack, so the function must not return between a successful post() and the end
    // of the wait.
    ConditionVariable cv;
    auto* event = new _Event;
    event->code = code;
    event->cv = &cv;
    int i = 0;
    // Arguments are stored by position and without a bound check, so a list must fit the event's
    // arg array; the longest one here, from addDevice(), has eight.
    for (const void* a : args)
        event->arg[i++] = a;
    const int posted = post(event);
    if (posted != eErrorCodeSuccess) {
        // The event was not queued, so no one will signal it: it is freed here and the wait is
        // skipped.
        releaseEvent(event);
        return posted;
    }
    cv.wait();
    // Written when the event was answered, even with an error code. The early returns above leave
    // flag as it was.
    if (flag != nullptr)
        *flag = cv.intArg2();
    return cv.intArg1();
}

// Puts the id first and the further arguments behind it, so the handlers of these events find the
// id at position 0. An empty id is refused without posting.
int DeviceManager::postUid(int32_t code, const char* id, std::initializer_list<const void*> more)
{
    if (Empty(id))
        return eErrorCodeInvalid;
    std::vector<const void*> args{id};
    args.insert(args.end(), more.begin(), more.end());
    // Callers here pass at most two further arguments, three with the id. A longer list would fall
    // into the default case and lose its tail.
    switch (args.size()) {  // initializer lists cannot be built at run time
    case 1: return postAndWait(code, {args[0]});
    case 2: return postAndWait(code, {args[0], args[1]});
    default: return postAndWait(code, {args[0], args[1], args[2]});
    }
}

// Answers a yes-or-no question with two separate fallbacks: one for an empty id or a closed
// registry, the other for a query that was posted but came back with an error.
bool DeviceManager::flagQuery(int32_t code, const char* id, bool defaultClosed, bool defaultFailed)
{
    if (Empty(id) || !mOpen)
        return defaultClosed;
    int flag = 0;
    const int rc = postAndWait(code, {id}, &flag);
    // Also reached when the registry closes between the test above and the post.
    if (rc != eErrorCodeSuccess)
        return defaultFailed;
    return flag != 0;
}

// ---- Finder reports ----

int DeviceManager::onDeviceFinderBroadcastAdded(DeviceFinderBroadcast*, _TSLDevice* record)
{
    if (record == nullptr)
        return eErrorCodeInvalid;
    Log()->callback("DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastAdded() %s %s %s:%u", record->id.c_str(),
                    record->name.c_str(), record->ip.c_str(), unsigned(record->port));
    // Blocks the reporting thread until the event thread has taken the record in, so the record
    // need not outlive the report.
    return addDevice(record, kSourceFinder);
}

int DeviceManager::onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast*, _TSLDevice* record)
{
    if (record == nullptr)
        return eErrorCodeInvalid;
    Log()->callback("DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastUpdated() %s %s %s:%u",
                    record->id.c_str(), record->name.c_str(), record->ip.c_str(), unsigned(record->port));
    // An update goes through the same event as an addition, so that handler has to cope with a
    // receiver it already knows.
    return addDevice(record, kSourceFinder);
}

int DeviceManager::onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast*, _TSLDevice* record)
{
    if (record == nullptr)
        return eErrorCodeInvalid;
    Log()->callback("DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastRemoved() %s", record->id.c_str());
    return removeDevice(record, kSourceFinder);
}

int DeviceManager::addDevice(_TSLDevice* record, unsigned int source)
{
    if (record == nullptr)
        return eErrorCodeInvalid;
    // The address of the by-value parameter is good until the call returns, which is after the
    // handler is done.
    return postAndWait(kEventAddTSLDevice, {record, &source});
}

int DeviceManager::removeDevice(_TSLDevice* record, unsigned int source)
{
    if (record == nullptr)
        return eErrorCodeInvalid;
    return postAndWait(kEventRemoveTSLDevice, {record, &source});
}

// ---- Operations ----

int DeviceManager::addDevice(const char* uid, const char* mac, const char* name, const char* address,
                             unsigned short port, bool manual, bool bookmarked, _DeviceState state)
{
    // The MAC may be empty but not null: a device entered by address alone has none. Port 0 is
    // refused.
    if (Empty(uid) || mac == nullptr || Empty(name) || Empty(address) || port == 0)
        return eErrorCodeInvalid;
    // The order is a contract with the handler, which receives eight untyped pointers and must
    // read them back in this sequence.
    return postAndWait(kEventAddDevice, {uid, mac, name, address, &port, &manual, &bookmarked, &state});
}

int DeviceManager::addDevice(const char* name, const char* mac, const char* address, unsigned short port,
                             bool bookmarked)
{
    if (Empty(name) || Empty(address) || port == 0)
        return eErrorCodeInvalid;
    const char* uid = Empty(mac) ? address : mac;
    // Devices added this way count as manual and start in standby.
    return addDevice(uid, mac == nullptr ? "" : mac, name, address, port, true, bookmarked, kDeviceStateStandby);
}

int DeviceManager::removeDevice(const char* id) { return postUid(kEventRemoveDevice, id); }

int DeviceManager::removeAllDevices() { return postAndWait(kEventRemoveAllDevices, {}); }

int DeviceManager::setNameAndTxt(const char* id, const char* name, const char* txt, int len)
{
    // Just the id and the name are checked; txt and len go to the handler as they are.
    if (Empty(id) || Empty(name))
        return eErrorCodeInvalid;
    return postAndWait(kEventSetNameAndTxt, {id, name, txt, &len});
}

int DeviceManager::setServerInformations(const char* id, const ServerInformations* info)
{
    // Checked here because postUid() looks at the id alone and passes further pointers on unread.
    if (info == nullptr)
        return eErrorCodeInvalid;
    return postUid(kEventSetServerInformations, id, {info});
}

int DeviceManager::setServerCapabilities(const char* id, const ServerCapabilities* caps, const char* opt)
{
    if (caps == nullptr)
        return eErrorCodeInvalid;
    // opt is not tested, so a null one reaches the handler as null.
    return postUid(kEventSetServerCapabilities, id, {caps, opt});
}

int DeviceManager::resetStateToStandby(const char* id) { return postUid(kEventResetStateToStandby, id); }
int DeviceManager::bookmark(const char* id) { return postUid(kEventBookmark, id); }
int DeviceManager::unbookmark(const char* id) { return postUid(kEventUnbookmark, id); }
// Points at the parameter, not at a copy; that works because postUid() returns after the event is
// handled.
int DeviceManager::mute(const char* id, unsigned int streamId) { return postUid(kEventMute, id, {&streamId}); }
int DeviceManager::unmute(const char* id, unsigned int streamId) { return postUid(kEventUnmute, id, {&streamId}); }
int DeviceManager::lock(const char* id) { return postUid(kEventLock, id); }
int DeviceManager::unlock(const char* id) { return postUid(kEventUnlock, id); }

int DeviceManager::setRemoteViewEnable(const char* id, bool enable)
{
    return postUid(kEventSetRemoteViewEnable, id, {&enable});
}

int DeviceManager::setState(const char* id, _DeviceState state) { return postUid(kEventSetState, id, {&state}); }

int DeviceManager::setLayout(const char* id, unsigned int streamId, _StreamLayoutPosition position,
                             const StreamLayoutRect* rect, int numOfProjectings)
{
    // The handler copies *rect: a null one would crash the event thread.
    if (Empty(id) || rect == nullptr)
        return eErrorCodeInvalid;
    return postAndWait(kEventSetLayout, {id, &streamId, &position, rect, &numOfProjectings});
}

// The fallbacks differ by question. On a closed registry a device counts as manual, and as not
// bookmarked, muted or locked. After a failed query it counts as manual, muted and locked, but
// still not bookmarked.
bool DeviceManager::isManual(const char* id) { return flagQuery(kEventIsManual, id, true, true); }
bool DeviceManager::isBookmarked(const char* id) { return flagQuery(kEventIsBookmarked, id, false, false); }
bool DeviceManager::isMuted(const char* id) { return flagQuery(kEventIsMuted, id, false, true); }
bool DeviceManager::isLocked(const char* id) { return flagQuery(kEventIsLocked, id, false, true); }

_DeviceState DeviceManager::getState(const char* id)
{
    // The handler gets a pointer to this local. An empty id, a closed registry and an error from
    // the handler all come out as offline, so callers can't tell these cases apart.
    _DeviceState state = kDeviceStateOffline;
    if (postUid(kEventGetState, id, {&state}) != eErrorCodeSuccess)
        return kDeviceStateOffline;
    return state;
}

int DeviceManager::getNameAndAddress(const char* id, std::string* name, std::string* address, unsigned short* port)
{
    if (Empty(id) || name == nullptr || address == nullptr || port == nullptr)
        return eErrorCodeInvalid;
    // The output pointers travel like the inputs. The caller is blocked until the event is
    // answered, so the handler can fill them without a lock.
    return postAndWait(kEventGetNameAndAdrress, {id, name, address, port});
}

int DeviceManager::getDeviceList(bool withConnected, bool withBookmarked, std::map<std::string, _DeviceDesc>* out)
{
    if (out == nullptr)
        return eErrorCodeInvalid;
    // The flags are passed by address and the map as the target, in the order the handler expects;
    // a null map is refused above, before posting.
    return postAndWait(kEventGetDeviceList, {&withConnected, &withBookmarked, out});
}

int DeviceManager::getConnectedDeviceList(std::map<std::string, _DeviceDesc>* out)
{
    if (out == nullptr)
        return eErrorCodeInvalid;
    return postAndWait(kEventGetConnectedDeviceList, {out});
}

int DeviceManager::getBookmarkedDeviceList(bool withConnected, std::map<std::string, _DeviceDesc>* out)
{
    if (out == nullptr)
        return eErrorCodeInvalid;
    return postAndWait(kEventGetBookmarkedDeviceList, {&withConnected, out});
}

int DeviceManager::setNetworkAvailable(bool available)
{
    // Goes straight to the central store without an event, so it doesn't depend on the registry
    // being open and may be called on the event thread.
    return CentralStore::SharedInstance()->notify(available ? CentralStore::kNotificationNameNetworkIsAvailable
                                                            : CentralStore::kNotificationNameNetworkIsNotAvailable,
                                                  false);
}

}  // namespace TSL

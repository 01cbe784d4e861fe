// The client's event machinery: the event table, queue and thread, the time-out hook, the posting operations and the channel notifications they turn into events.
#include "Client.h"

#include "JsonMessage.h"
#include "Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

namespace TSL {

namespace {

// Handler of every event code, in code order; initEventTable checks the order.
struct EventRow {
    // Kept next to the handler so that the table can be checked against the enum when it is
    // loaded.
    Client::_EventCode code;
    void (Client::*handler)(Client::_Event*);
};

// When both TLS locks are needed, takeChannelTls takes mTlsLock first and this one second; any
// other code must keep that order to avoid a deadlock.
std::mutex gDefaultTlsLock;
struct DefaultTls {
    std::string ca, cert, key, dh;
    // Tell a text that was given but is empty from one that was not given; the latter reaches the
    // channel as a null text.
    bool hasCa = false, hasCert = false, hasKey = false, hasDh = false;
} gDefaultTls;  // guarded by gDefaultTlsLock

// The size counts the terminator and must be at least 1. A longer text is cut: size 4 and "abcdef"
// give "abc". Null becomes an empty text, so the handler can read the field without a null test.
void CopyText(char* out, int size, const char* text) {
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    // strnlen stops at the limit, so no more of the source is read than can be stored.
    size_t length = strnlen(text, size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

// The table lives in the class so it may name the protected handlers.
#define TSL_CLIENT_EVENT(name) {Client::kEvent##name, &Client::eventHandler##name}

// Fills the member table that processEvent indexes with the event code, so it has to run before
// the first event is processed; the constructor does this.
void Client::initEventTable() {
    // Sized by kEventCount: a surplus row does not compile, and missing rows at the end are
    // zero-filled, so their code 0 fails the check below.
    static const EventRow kRows[kEventCount] = {
        TSL_CLIENT_EVENT(Nop),
        TSL_CLIENT_EVENT(RpcRequestTimeout),
        TSL_CLIENT_EVENT(RpcError),
        TSL_CLIENT_EVENT(RpcResponse),
        TSL_CLIENT_EVENT(ReadTimeout),
        TSL_CLIENT_EVENT(Error),
        TSL_CLIENT_EVENT(Connect),
        TSL_CLIENT_EVENT(Connected),
        TSL_CLIENT_EVENT(ConnectFailed),
        TSL_CLIENT_EVENT(Disconnect),
        TSL_CLIENT_EVENT(Disconnected),
        TSL_CLIENT_EVENT(SetCapabilities),
        TSL_CLIENT_EVENT(UpdateServerInformations),
        TSL_CLIENT_EVENT(SetPinCodeConfig),
        TSL_CLIENT_EVENT(LogIn),
        TSL_CLIENT_EVENT(ResultOfLogin),
        TSL_CLIENT_EVENT(LogOut),
        TSL_CLIENT_EVENT(ReqKeepAlive),
        TSL_CLIENT_EVENT(KeepAlive),
        TSL_CLIENT_EVENT(OpenStream),
        TSL_CLIENT_EVENT(ResultOfOpenStream),
        TSL_CLIENT_EVENT(StreamReady),
        TSL_CLIENT_EVENT(StreamError),
        TSL_CLIENT_EVENT(CloseStream),
        TSL_CLIENT_EVENT(StartStream),
        TSL_CLIENT_EVENT(ResultOfStartStream),
        TSL_CLIENT_EVENT(StopStream),
        TSL_CLIENT_EVENT(PauseStream),
        TSL_CLIENT_EVENT(ResumeStream),
        TSL_CLIENT_EVENT(ResultOfResumeStream),
        TSL_CLIENT_EVENT(MuteStream),
        TSL_CLIENT_EVENT(UnmuteStream),
        TSL_CLIENT_EVENT(ResultOfUnmute),
        TSL_CLIENT_EVENT(SetStreamVolume),
        TSL_CLIENT_EVENT(FullScreen),
        TSL_CLIENT_EVENT(AutoLayout),
        TSL_CLIENT_EVENT(SetStreamLayoutPosition),
        TSL_CLIENT_EVENT(StreamLayoutChanged),
        TSL_CLIENT_EVENT(Locked),
        TSL_CLIENT_EVENT(Unlocked),
        TSL_CLIENT_EVENT(RemoteViewEnabled),
        TSL_CLIENT_EVENT(KickOut),
        TSL_CLIENT_EVENT(ReqMuteStream),
        TSL_CLIENT_EVENT(ReqUnmuteStream),
        TSL_CLIENT_EVENT(ReqStartStream),
        TSL_CLIENT_EVENT(ReqStopStream),
        TSL_CLIENT_EVENT(ReqPauseStream),
        TSL_CLIENT_EVENT(ReqResumeStream),
        TSL_CLIENT_EVENT(ReqKeyFrame),
        TSL_CLIENT_EVENT(ReqSetStreamLayoutPosition),
        TSL_CLIENT_EVENT(ForwardMessage),
        TSL_CLIENT_EVENT(ForwardServerMessage),
        TSL_CLIENT_EVENT(ForwardImage),
        TSL_CLIENT_EVENT(NotifyRemoteViewCount),
        TSL_CLIENT_EVENT(RefreshModeratorInformations),
        TSL_CLIENT_EVENT(NotifyModeratorInformations),
        TSL_CLIENT_EVENT(NotifyClientLogIn),
        TSL_CLIENT_EVENT(NotifyClientLogOut),
        TSL_CLIENT_EVENT(NotifyStreamOpened),
        TSL_CLIENT_EVENT(NotifyStreamClosed),
        TSL_CLIENT_EVENT(NotifyStreamStarted),
        TSL_CLIENT_EVENT(NotifyStreamStopped),
        TSL_CLIENT_EVENT(NotifyStreamPaused),
        TSL_CLIENT_EVENT(NotifyStreamResumed),
        TSL_CLIENT_EVENT(NotifyStreamMuted),
        TSL_CLIENT_EVENT(NotifyStreamUnmuted),
        TSL_CLIENT_EVENT(NotifyStreamLayoutChanged),
        TSL_CLIENT_EVENT(ReqSetRemoteView),
        TSL_CLIENT_EVENT(ReqSwapStreamLayoutPosition),
        TSL_CLIENT_EVENT(Req2KickOut),
        TSL_CLIENT_EVENT(Req2StartStream),
        TSL_CLIENT_EVENT(Req2StopStream),
        TSL_CLIENT_EVENT(Req2PauseStream),
        TSL_CLIENT_EVENT(Req2ResumeStream),
        TSL_CLIENT_EVENT(Req2MuteStream),
        TSL_CLIENT_EVENT(Req2UnmuteStream),
        TSL_CLIENT_EVENT(Req2SetStreamLayoutPosition),
        TSL_CLIENT_EVENT(Req2KickOutAll),
        TSL_CLIENT_EVENT(Req2StopAll),
        TSL_CLIENT_EVENT(Req2MuteAll),
        TSL_CLIENT_EVENT(Req2UnmuteAll),
        TSL_CLIENT_EVENT(VCAvailable),
        TSL_CLIENT_EVENT(VCUnavailable),
        TSL_CLIENT_EVENT(ChannelReset),
    };
    for (int code = 0; code < kEventCount; ++code) {
        // A row out of place would send its events to another handler.
        if (kRows[code].code != code) {
            Logger::SharedInstance()->error("Client: event table row %d holds code %d.", code, kRows[code].code);
            // The slot still gets a callable handler, so an event with this code does nothing
            // instead of calling through a wrong or null pointer.
            mEventTable[code] = &Client::eventHandlerNop;
            continue;
        }
        mEventTable[code] = kRows[code].handler;
    }
}

#undef TSL_CLIENT_EVENT

// ---- Texts ----

Client::Text::Text(const char* data, int len) {
    // Null data or a negative length leaves the object without a text. Length 0 with real data
    // does allocate, giving a present but empty text, so copy() keeps the two cases apart.
    if (data == nullptr || len < 0) {
        return;
    }
    // One byte more than the length, for a terminator, so the data also works as a C string.
    mData = new char[len + 1];
    std::memcpy(mData, data, len);
    mData[len] = '\0';
    mLength = len;
}

Client::Text::~Text() { wipe(); }

// Takes over the buffer and empties the source, so exactly one object wipes and frees it.
Client::Text::Text(Text&& other) noexcept : mData(other.mData), mLength(other.mLength) {
    other.mData = nullptr;
    other.mLength = 0;
}

Client::Text& Client::Text::operator=(Text&& other) noexcept {
    // Without this test a self-move would wipe the text it is about to keep.
    if (this != &other) {
        // The old buffer must go before its pointer is overwritten, or its secret would leak
        // unwiped.
        wipe();
        mData = other.mData;
        mLength = other.mLength;
        other.mData = nullptr;
        other.mLength = 0;
    }
    return *this;
}

// A deep copy with its own buffer, so the copy and the original can be wiped independently. An
// object without a text copies to one without a text.
Client::Text Client::Text::copy() const { return mData == nullptr ? Text() : Text(mData, mLength); }

void Client::Text::wipe() {
    if (mData == nullptr) {
        return;
    }
    // Keys and pass phrases pass through here: leave nothing of them in freed memory.
    volatile char* p = mData;
    // Writing through a volatile pointer keeps the compiler from dropping the loop as dead stores
    // ahead of the delete. The terminator holds nothing worth clearing.
    for (int i = 0; i < mLength; ++i) {
        p[i] = 0;
    }
    delete[] mData;
    mData = nullptr;
    mLength = 0;
}

// ---- Construction ----

void Client::SetDefaultTlsMaterial(const char* caPem, const char* certPem, const char* keyPem, const char* dhPem) {
    // Replaces all four texts on each call: a null argument unsets its entry instead of keeping
    // the old one. Channels take copies in takeChannelTls, so copies already taken do not change.
    std::lock_guard<std::mutex> lock(gDefaultTlsLock);
    auto set = [](std::string& text, bool& has, const char* value) {
        has = value != nullptr;
        text = value != nullptr ? value : "";
    };
    set(gDefaultTls.ca, gDefaultTls.hasCa, caPem);
    set(gDefaultTls.cert, gDefaultTls.hasCert, certPem);
    set(gDefaultTls.key, gDefaultTls.hasKey, keyPem);
    set(gDefaultTls.dh, gDefaultTls.hasDh, dhPem);
}

// Starts no thread; events are refused by post until startEventLoop has run.
Client::Client() {
    Reset(&mClientCapabilities);
    mClientCapabilities.osType = GetOSType();
    mClientCapabilities.version = GetVersion();
    initEventTable();
}

Client::~Client() {
    close();
    logLine(Logger::kLevelInfo, "RELEASED.");
}

// ---- Event records ----

void Client::InitEvent(_Event* event, _EventCode code) {
    // Zeroing makes every field that is not set later readable: no waiter, and connection 0, which
    // isStale treats as belonging to no connection. It also means the record must not gain members
    // that break when overwritten with zero bytes.
    std::memset(static_cast<void*>(event), 0, sizeof(*event));
    event->code = code;
}

// Returns null when memory is short instead of throwing. The caller owns the event until post
// accepts it.
Client::_Event* Client::newEvent(_EventCode code) {
    _Event* event = new (std::nothrow) _Event;
    if (event != nullptr) {
        InitEvent(event, code);
    }
    return event;
}

// Frees the event and what its payload owns. The code says which payload pointer is live, so it
// must not be changed after the event is filled. A handler that keeps a record has to null the
// pointer in the event, or the record is deleted here as well.
void Client::releaseEvent(_Event* event) {
    if (event == nullptr) {
        return;
    }
    // The informations records were handed over by the command channel: the event owns them.
    if (event->code == kEventNotifyModeratorInformations) {
        // This record has its own type and its own pointer, so it is handled apart from the range
        // below.
        delete event->payload.moderatorInformations;
    } else if (event->code >= kEventNotifyClientLogIn && event->code <= kEventNotifyStreamLayoutChanged) {
        // Relies on the enum order: the eleven codes from NotifyClientLogIn to
        // NotifyStreamLayoutChanged all carry this pointer. A code with another payload placed
        // inside that range would have unrelated bytes deleted as a pointer.
        delete event->payload.streamInformations;
    }
    delete event;
}

// Runs a handler at once on the calling thread, ahead of anything queued. The event lives on the
// stack and does not go through releaseEvent, so a record owned by the payload would not be freed
// here. Its connection is 0, so it is not dropped as stale.
void Client::dispatchNow(_EventCode code, const _Payload& payload) {
    _Event event;
    InitEvent(&event, code);
    event.payload = payload;
    processEvent(&event);
}

// ---- Event loop ----

int Client::setTiming(const _Timing& timing) {
    // This is how long the idle loop waits for a signal, so zero is refused.
    if (timing.idleWaitMs == 0) {
        return eErrorCodeInvalid;
    }
    std::lock_guard<std::mutex> lock(mQueueLock);
    // Both tests are needed: after a stop mRunning is already false while the thread may still be
    // draining. The thread reads mTiming without the lock, so the timing may change just while
    // there is no thread.
    if (mRunning || mThread.joinable()) {
        return eErrorCodeBusy;
    }
    mTiming = timing;
    return eErrorCodeSuccess;
}

// Milliseconds in 32 bits, which wrap after about 49.7 days; compare two readings by unsigned
// difference, not by size. The clock in the timing record, when set, replaces the system tick.
uint32_t Client::now() const {
    return mTiming.clock != nullptr ? mTiming.clock() : static_cast<uint32_t>(TickMillis());
}

int Client::startEventLoop() {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // A thread that has ended but is not joined also counts as busy; assigning over a joinable
        // std::thread would terminate the process.
        if (mRunning || mThread.joinable()) {
            return eErrorCodeBusy;
        }
        // Set before the thread exists. Otherwise the thread could find false on its first pass
        // and end, and events posted right after this call could be refused.
        mRunning = true;
    }
    try {
        mThread = std::thread(&Client::eventLoopTask, this);
    } catch (const std::system_error&) {
        logLine(Logger::kLevelError, "the event thread did not start.");
        // Clears mRunning again and releases events that other threads posted since it was set;
        // there is no thread to join.
        stopEventLoop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// Stops intake, lets the thread finish what is queued, joins it, then clears leftovers. It must
// not run on the event thread while that thread is joinable, because a thread cannot join itself.
// A second call finds nothing to do.
void Client::stopEventLoop() {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // From here post refuses new events, so the queue can just shrink and the drain comes to
        // an end.
        mRunning = false;
    }
    // Wakes the thread if it is in its idle wait, so that it sees the stop without waiting for the
    // time-out.
    mQueueSignal.signal();
    if (mThread.joinable()) {
        mThread.join();
    }
    // The thread drains the queue before it ends; anything still here was never dispatched.
    std::deque<_Event*> left;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // Moved out under the lock and handled after it, so no waiter is woken and no record
        // deleted while the queue is locked.
        left.swap(mQueue);
    }
    for (_Event* event : left) {
        // A thread may be blocked on this event; it is woken although the handler did not run, or
        // it would go on waiting. This comes before the release because the waiter pointer is
        // stored in the event.
        if (event->waiter != nullptr) {
            event->waiter->signal();
        }
        releaseEvent(event);
    }
}

// A snapshot: the loop may stop right after it. The operations use it to return early with a clear
// error; post repeats the test under the same lock as the push, and that one decides.
bool Client::loopRunning() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    return mRunning;
}

// Ownership follows the result: on success the loop owns the event and may free it before this
// returns, on an error the caller still owns it and has to release it.
int Client::post(_Event* event) {
    if (event == nullptr || event->code < 0 || event->code >= kEventCount) {
        return eErrorCodeInvalid;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // Test and push share one hold of the lock. The loop ends when it sees stopped and empty
        // under that lock, so no event can slip in behind it.
        if (!mRunning) {
            return eErrorCodeNotInitialized;
        }
        mQueue.push_back(event);
    }
    // Signalled after the lock is released, so the woken thread can take it at once.
    mQueueSignal.signal();
    return eErrorCodeSuccess;
}

// Calls the handler for the code but does not release the event; that stays with the loop or with
// dispatchNow, for dropped events too.
void Client::processEvent(_Event* event) {
    if (event->code < 0 || event->code >= kEventCount) {
        return;
    }
    // Checked when the event is handled and not when it is queued, because the connection may end
    // while the event waits.
    if (isStale(event)) {
        logLine(Logger::kLevelVerbose, "event %d of ended connection #%u dropped.", event->code, event->connection);
        return;
    }
    // Through a local: g++ 12 miscompiles a call through an indexed member-pointer array
    // under -fsanitize=undefined.
    const EventHandler handler = mEventTable[event->code];
    (this->*handler)(event);
}

// An event that belongs to no connection carries 0 and is kept. Others need a channel and the
// current serial: with the serial at 4, an event from connection 3 is dropped, so a late notice
// cannot act on its successor.
bool Client::isStale(const _Event* event) const {
    return event->connection != 0 && (mCommandChannel == nullptr || event->connection != mConnectionSerial.load());
}

void Client::eventLoopTask() {
    // The first hook is due one full interval after the start.
    uint32_t hookTime = now();
    // Holds this thread's id for as long as the loop runs and is reset to the empty id at the end.
    mLoopThread.store(std::this_thread::get_id());
    for (;;) {
        _Event* event = nullptr;
        bool running;
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            // Read under the same lock as the pop. If the loop is stopped and no event was taken,
            // the queue was empty and, since post now refuses, stays empty.
            running = mRunning;
            if (!mQueue.empty()) {
                event = mQueue.front();
                mQueue.pop_front();
            }
        }
        if (event != nullptr) {
            // Runs without the queue lock, so a handler may itself post events.
            processEvent(event);
            if (event->waiter != nullptr) {
                // After the handler, so the waiting thread finds its work done. The waiter is not
                // touched after this signal, as the thread that owns it may go on and destroy it.
                event->waiter->signal();
            }
            releaseEvent(event);
        } else if (!running) {
            // The loop ends here alone: stopped and drained. A stop with events left keeps going
            // round until they have run.
            break;
        }
        // While draining after close, only the queued events run.
        if (running) {
            uint32_t time = now();
            // Unsigned subtraction survives the wrap of the clock: from 0xFFFFFFF0 to 0x10 gives
            // 32. Testing after each event as well keeps a busy queue from holding up the hook.
            if (time - hookTime >= kEventLoopHookIntervalMs) {
                // Set to the current time and not moved by one interval, so a long handler is
                // followed by one hook instead of a burst of overdue ones.
                hookTime = time;
                eventLoopTimeout(time);
            }
            if (event == nullptr) {
                // Waits just when nothing was taken; after an event the queue is looked at again
                // first. The time-out limits how late the hook runs when no event arrives.
                mQueueSignal.wait(mTiming.idleWaitMs);
            }
        }
    }
    mLoopThread.store(std::thread::id());
}

// Periodic work on the event thread, so it needs no queueing against the handlers. All three steps
// run at each hook; the last two get the loop's time so that they judge by the same clock reading.
void Client::eventLoopTimeout(unsigned int time) {
    _Payload none;
    std::memset(static_cast<void*>(&none), 0, sizeof(none));
    // Dispatched directly, so a keep-alive is not held up behind queued events.
    dispatchNow(kEventReqKeepAlive, none);
    expireAttachWaits(time);
    retryChannels(time);
}

// ---- Helpers ----

void Client::logLine(int level, const char* format, ...) {
    // Longer messages are cut to 1023 characters by vsnprintf, which still terminates them.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The finished message goes in as an argument, not as the format, so a percent sign inside it
    // is not interpreted a second time.
    Logger::SharedInstance()->log(level, "Client #%u: %s", mUserClientId.load(), message);
}

const char* Client::StateName(State state) {
    switch (state) {
        case CLOSED:
            return "CLOSED";
        case LOGGED_OUT:
            return "LOGGED-OUT";
        case LOGGING_IN:
            return "LOGGING-IN";
        case LOGGED_IN:
            return "LOGGED-IN";
    }
    // Reached for a value outside the enum; the switch has no default, which lets the compiler
    // warn when a new state has no case.
    return "UNKNOWN";
}

// Lets callers pass 0 for the screen: 0 turns into the id of the first screen-output stream met in
// the map. Any other id is returned without checking that it exists. The result is 0 again when no
// such stream is open.
unsigned int Client::defaultStreamId(unsigned int streamId) {
    if (streamId != 0) {
        return streamId;
    }
    for (const auto& [id, stream] : mStreams) {
        if (stream->type() == kStreamTypeScreenOutput) {
            return id;
        }
    }
    return 0;
}

// Looks up by the client's own stream number, not the receiver's; null when it is unknown.
Stream* Client::findStream(unsigned int streamId) {
    auto it = mStreams.find(streamId);
    return it == mStreams.end() ? nullptr : it->second;
}

// Translates the receiver's number into the client's by asking each stream, so it finds just
// streams that are still in mStreams. Not found is 0 here, whereas mappedStreamId answers from a
// separate table with kInvalidId; callers must test for the right one.
unsigned int Client::streamIdOfPeer(unsigned int peerStreamId) {
    for (const auto& [id, stream] : mStreams) {
        if (stream->peerStreamId() == peerStreamId) {
            return id;
        }
    }
    return 0;
}

unsigned int Client::mappedStreamId(unsigned int peerStreamId) {
    auto it = mPeerStreams.find(peerStreamId);
    return it == mPeerStreams.end() ? kInvalidId : it->second;
}

// The length serves as the writer's result alone: a negative one is an error code and is passed
// on. The channel gets just the text, so it must be terminated.
int Client::sendCommand(const char* text, int length) {
    // A writer that failed has logged why and left an empty text: nothing goes out.
    if (length < 0) {
        return length;
    }
    if (mCommandChannel == nullptr) {
        return eErrorCodeNotInitialized;
    }
    return mCommandChannel->send(text);
}

// Registers a request in two places: the channel issues the id, and mRequests remembers which
// stream the id stands for, so that an answer carrying just the id can be matched. The output id
// is written on success alone.
int Client::registerRequest(MethodId method, unsigned int streamId, int* id) {
    if (mCommandChannel == nullptr) {
        return eErrorCodeNoResources;
    }
    int requestId = mCommandChannel->regRequest(kMethodIdString[method]);
    // Ids start at 1; zero or less means the channel had none to give.
    if (requestId <= 0) {
        return eErrorCodeNoResources;
    }
    if (reg(requestId, streamId) != eErrorCodeSuccess) {
        // Undoes the first half, so the channel does not keep an id that has no stream here.
        mCommandChannel->unregRequest(requestId);
        return eErrorCodeNoResources;
    }
    *id = requestId;
    return eErrorCodeSuccess;
}

// The reverse of registerRequest, on both sides. The local entry goes even when the channel is
// already gone, and an unknown id is harmless to the local table.
void Client::unregisterRequest(int id) {
    unreg(id);
    if (mCommandChannel != nullptr) {
        mCommandChannel->unregRequest(id);
    }
}

void Client::logSendFailure(int error) { logLine(Logger::kLevelError, "Send RPC command failed. (%d)", error); }

int Client::reg(int id, unsigned int streamId) {
    // emplace does not overwrite: on a duplicate id the first stream stays registered, and the log
    // line shows the old stream and then the new one.
    auto [it, added] = mRequests.emplace(id, streamId);
    if (!added) {
        logLine(Logger::kLevelError, "THE REQUEST ID %d IS EXIST. (%u, %u)", id, it->second, streamId);
        return eErrorCodeExist;
    }
    return eErrorCodeSuccess;
}

// Looks up and removes in one step, so an id can be redeemed once; a second answer with the same
// id gets kInvalidId.
unsigned int Client::unreg(int id) {
    auto it = mRequests.find(id);
    if (it == mRequests.end()) {
        return kInvalidId;
    }
    unsigned int streamId = it->second;
    mRequests.erase(it);
    return streamId;
}

// ---- Records and identity ----

const ClientCapabilities* Client::getClientCapabilities() { return &mClientCapabilities; }
// Features and flags go into their own atomics, so any thread may set them; the record returned by
// getClientCapabilities is not touched here.
void Client::setClientCapabilitiesFeatures(unsigned long features) { mCapabilitiesFeatures.store(features); }
void Client::setClientCapabilitiesFlags(unsigned int flags) { mCapabilitiesFlags.store(flags); }
// Points at the client's own record, not a copy: it shows later updates and is valid as long as
// the client exists.
const ServerCapabilities* Client::getServerCapabilities() { return &mServerCapabilities; }
const char* Client::getServerCapabilitiesOptJsonString() { return mServerOptions; }
const ServerInformations* Client::getServerInformations() { return &mServerInformations; }
unsigned int Client::peerClientId() { return mPeerClientId.load(); }
Client::State Client::state() { return mState.load(); }

// Null is stored as an empty text, since a std::string cannot be built from null.
void Client::setUid(const char* uid) {
    std::lock_guard<std::mutex> lock(mRecordsLock);
    mUid = uid != nullptr ? uid : "";
}

// Returns a copy made under the lock, so the caller's text is not affected by a later setUid.
std::string Client::uid() {
    std::lock_guard<std::mutex> lock(mRecordsLock);
    return mUid;
}

void Client::setUserClientId(unsigned int id) { mUserClientId.store(id); }
unsigned int Client::userClientId() { return mUserClientId.load(); }
void Client::setUserData(void* data) { mUserData.store(data); }
void* Client::userData() { return mUserData.load(); }
void Client::enableTouchBack() { mTouchBackEnabled.store(true); }
void Client::disableTouchBack() { mTouchBackEnabled.store(false); }
bool Client::isTouchBackEnabled() { return mTouchBackEnabled.load(); }
bool Client::isReqLogin() { return mLoginRequested.load(); }

// A copy under the lock, so the caller does not see a record that is half updated.
PinCodeConfig Client::pinCodeConfig() {
    std::lock_guard<std::mutex> lock(mRecordsLock);
    return mPinCodeConfig;
}

void Client::setRootCert(const char* data, int len) {
    // Null or empty data is ignored, here and in the three setters below, so a stored text can be
    // replaced but not cleared this way.
    if (data == nullptr || len < 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(mTlsLock);
    // The move assignment wipes the previous text. A channel whose copies are already taken keeps
    // them; the new text counts from the next takeChannelTls.
    mTls.ca = Text(data, len);
}

// This text is the switch for the whole set: without it takeChannelTls uses the process-wide
// defaults and ignores the other three, for example a key set on its own.
void Client::setClientCert(const char* data, int len) {
    if (data == nullptr || len < 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(mTlsLock);
    mTls.cert = Text(data, len);
}

void Client::setClientKey(const char* data, int len) {
    if (data == nullptr || len < 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(mTlsLock);
    mTls.key = Text(data, len);
}

// The pass phrase applies to the client's own key; the defaults have none.
void Client::setClientKeyPassphrase(const char* data, int len) {
    if (data == nullptr || len < 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(mTlsLock);
    mTls.passphrase = Text(data, len);
}

void Client::setVerifyServerCert(bool verify) { mVerifyServerCert.store(verify); }

// ---- Posting operations ----

namespace {

// An empty name is accepted, null is not. The limit counts bytes without the terminator.
bool ValidName(const char* name) { return name != nullptr && std::strlen(name) <= Client::kMaxNameLength; }

}  // namespace

// Success means that the event was queued, not that a connection exists; the outcome arrives later
// as an event. This holds for the other posting operations too.
int Client::connect(const char* host, unsigned short port) {
    // Tested before the arguments, so a stopped loop is reported as such even when the host is bad
    // as well.
    if (!loopRunning()) {
        return eErrorCodeNotInitialized;
    }
    if (host == nullptr || host[0] == '\0' || port == 0) {
        return eErrorCodeInvalid;
    }
    return postEvent(kEventConnect, [&](_Payload& p) {
        // Copied into the event, so the caller's text may go away once this call returns.
        CopyText(p.connect.host, kHostSize, host);
        p.connect.port = port;
    });
}

int Client::disconnect() { return postEvent(kEventDisconnect); }

int Client::logIn(const char* userName, const unsigned char* token, int tokenLen) {
    if (!loopRunning()) {
        return eErrorCodeNotInitialized;
    }
    // The token is optional: null with length 0 is accepted. Null with a positive length is
    // refused because the copy below would read from it.
    if (!ValidName(userName) || tokenLen > kMaxTokenLength || (token == nullptr && tokenLen > 0)) {
        return eErrorCodeInvalid;
    }
    return postEvent(kEventLogIn, [&](_Payload& p) {
        CopyText(p.logIn.userName, sizeof(p.logIn.userName), userName);
        // Guards the memcpy: a length of 0 or less copies nothing and sets no token length.
        if (tokenLen > 0) {
            std::memcpy(p.logIn.token, token, tokenLen);
            p.logIn.tokenLength = tokenLen;
        }
    });
}

int Client::logOut() { return postEvent(kEventLogOut); }

int Client::openStream(_StreamType type, const char* name, int width, int height, _VideoCodec videoCodec,
                       int sampleRate, int channels, int bitsPerChannel, int framesPerChunk, _AudioCodec audioCodec,
                       _StreamLayoutPosition position, Stream::VideoDataListener* video,
                       Stream::AudioDataListener* audio) {
    if (!loopRunning()) {
        return eErrorCodeNotInitialized;
    }
    if (!ValidName(name)) {
        return eErrorCodeInvalid;
    }
    // Types taken from StreamConfig, so the random bytes fill the fields exactly if their width
    // changes.
    decltype(StreamConfig::videoNonce) videoNonce;
    decltype(StreamConfig::audioNonce) audioNonce;
    // Drawn on the caller's thread before anything is queued, so a failure comes back as the
    // return value. The second draw is skipped when the first has failed, which keeps the first
    // error code.
    int random = GenerateRandom(reinterpret_cast<unsigned char*>(&videoNonce), sizeof(videoNonce));
    if (random == eErrorCodeSuccess) {
        random = GenerateRandom(reinterpret_cast<unsigned char*>(&audioNonce), sizeof(audioNonce));
    }
    if (random != eErrorCodeSuccess) {
        return random;  // no stream with guessable nonces
    }
    return postEvent(kEventOpenStream, [&](_Payload& p) {
        StreamConfig& config = p.openStream.config;
        config.type = type;
        // ValidName has already limited the length.
        CopyText(config.name, sizeof(config.name), name);
        config.encryptionType = 1;  // ChaCha20 whatever the caller would like
        config.videoCodec = videoCodec;
        config.width = width;
        config.height = height;
        config.audioCodec = audioCodec;
        config.sampleRate = sampleRate;
        config.numOfChannels = channels;
        config.bitsPerChannel = bitsPerChannel;
        config.framesPerChunk = framesPerChunk;
        config.position = position;
        // Audio and video get separate nonces, as two messages under one key and nonce would share
        // their keystream.
        config.videoNonce = videoNonce;
        config.audioNonce = audioNonce;
        // Just the pointers travel with the event, so both listeners must still exist when it is
        // handled.
        p.openStream.video = video;
        p.openStream.audio = audio;
    });
}

// streamId is the client's own number; the receiver's number goes in peerStreamId. The two fields
// are kept apart throughout the events, and handlers must read the one that the event's sender has
// filled.
int Client::closeStream(unsigned int streamId) {
    return postEvent(kEventCloseStream, [&](_Payload& p) { p.stream.streamId = streamId; });
}

// The position is passed on unchecked, unlike in req2SetStreamLayoutPosition.
int Client::startStream(unsigned int streamId, _StreamLayoutPosition position) {
    return postEvent(kEventStartStream, [&](_Payload& p) {
        p.stream.streamId = streamId;
        p.stream.position = position;
    });
}

int Client::stopStream(unsigned int streamId) {
    return postEvent(kEventStopStream, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::pauseStream(unsigned int streamId) {
    return postEvent(kEventPauseStream, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::resumeStream(unsigned int streamId, _StreamLayoutPosition position) {
    return postEvent(kEventResumeStream, [&](_Payload& p) {
        p.stream.streamId = streamId;
        p.stream.position = position;
    });
}

// Takes the receiver's number, unlike its neighbours, and posts the same event code as the
// receiver's own key-frame request, so one handler serves both.
int Client::reqKeyFrame(unsigned int peerStreamId) {
    return postEvent(kEventReqKeyFrame, [&](_Payload& p) { p.stream.peerStreamId = peerStreamId; });
}

int Client::mute(unsigned int streamId) {
    return postEvent(kEventMuteStream, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::unmute(unsigned int streamId) {
    return postEvent(kEventUnmuteStream, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::setStreamVolume(unsigned int streamId, unsigned char volume) {
    return postEvent(kEventSetStreamVolume, [&](_Payload& p) {
        p.stream.streamId = streamId;
        // The volume uses the general value field, where a stream error event carries its error
        // code.
        p.stream.value = volume;
    });
}

int Client::fullScreen(unsigned int streamId) {
    return postEvent(kEventFullScreen, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::autoLayout(unsigned int streamId) {
    return postEvent(kEventAutoLayout, [&](_Payload& p) { p.stream.streamId = streamId; });
}

int Client::setStreamLayoutPosition(unsigned int streamId, _StreamLayoutPosition position) {
    return postEvent(kEventSetStreamLayoutPosition, [&](_Payload& p) {
        p.stream.streamId = streamId;
        p.stream.position = position;
    });
}

int Client::forwardMessage(const char* text) {
    if (!loopRunning()) {
        return eErrorCodeNotInitialized;
    }
    // An over-long text is refused instead of cut, so the sender learns that it would not go out
    // whole. Null and empty texts are refused too.
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > kMaxForwardMessageLength) {
        return eErrorCodeInvalid;
    }
    return postEvent(kEventForwardMessage, [&](_Payload& p) { CopyText(p.text, sizeof(p.text), text); });
}

int Client::refreshModeratorInformations() { return postEvent(kEventRefreshModeratorInformations); }

int Client::reqSetRemoteView(_RemoteViewState state) {
    // The value field has a different meaning per event code: a state here, a reason for KickOut
    // and a count for NotifyRemoteViewCount.
    return postEvent(kEventReqSetRemoteView, [&](_Payload& p) { p.value = state; });
}

// Each side is named by client and stream, since the two streams may belong to different clients.
int Client::reqSwapStreamLayoutPosition(unsigned int fromClientId, unsigned int fromStreamId, unsigned int toClientId,
                                        unsigned int toStreamId) {
    return postEvent(kEventReqSwapStreamLayoutPosition, [&](_Payload& p) {
        p.swap.fromClientId = fromClientId;
        p.swap.fromStreamId = fromStreamId;
        p.swap.toClientId = toClientId;
        p.swap.toStreamId = toStreamId;
    });
}

// The req2 operations share one payload record and fill just the fields their event needs, so a
// handler should read no others.
int Client::req2KickOut(unsigned int clientId, int reason) {
    return postEvent(kEventReq2KickOut, [&](_Payload& p) {
        p.req2.clientId = clientId;
        p.req2.reason = reason;
    });
}

int Client::req2StartStream(unsigned int streamId, _StreamLayoutPosition position) {
    return postEvent(kEventReq2StartStream, [&](_Payload& p) {
        p.req2.streamId = streamId;
        p.req2.position = position;
    });
}

int Client::req2StopStream(unsigned int streamId) {
    return postEvent(kEventReq2StopStream, [&](_Payload& p) { p.req2.streamId = streamId; });
}

int Client::req2PauseStream(unsigned int streamId) {
    return postEvent(kEventReq2PauseStream, [&](_Payload& p) { p.req2.streamId = streamId; });
}

int Client::req2ResumeStream(unsigned int streamId) {
    return postEvent(kEventReq2ResumeStream, [&](_Payload& p) { p.req2.streamId = streamId; });
}

int Client::req2MuteStream(unsigned int clientId, unsigned int streamId) {
    return postEvent(kEventReq2MuteStream, [&](_Payload& p) {
        p.req2.clientId = clientId;
        p.req2.streamId = streamId;
    });
}

int Client::req2UnmuteStream(unsigned int clientId, unsigned int streamId) {
    return postEvent(kEventReq2UnmuteStream, [&](_Payload& p) {
        p.req2.clientId = clientId;
        p.req2.streamId = streamId;
    });
}

int Client::req2SetStreamLayoutPosition(unsigned int clientId, unsigned int streamId,
                                        _StreamLayoutPosition position) {
    // An invalid position does not fail the call: anything outside First to Last is replaced by
    // First, and the event is posted all the same.
    bool inRange = position >= kStreamLayoutPositionFirst && position <= kStreamLayoutPositionLast;
    return postEvent(kEventReq2SetStreamLayoutPosition, [&](_Payload& p) {
        p.req2.clientId = clientId;
        p.req2.streamId = streamId;
        p.req2.position = inRange ? position : kStreamLayoutPositionFirst;
    });
}

int Client::req2KickOutAll(int reason) {
    return postEvent(kEventReq2KickOutAll, [&](_Payload& p) { p.req2.reason = reason; });
}

int Client::req2StopAll() { return postEvent(kEventReq2StopAll); }
int Client::req2MuteAll() { return postEvent(kEventReq2MuteAll); }
int Client::req2UnmuteAll() { return postEvent(kEventReq2UnmuteAll); }

// A reset asked for locally. It shares its event code with the receiver's notice, and the handler
// can tell them apart because each leaves the other's stream number at kInvalidId.
int Client::resetChannel(unsigned int streamId, _ChannelType type, int reason) {
    return postEvent(kEventChannelReset, [&](_Payload& p) {
        p.channelReset.peerStreamId = kInvalidId;
        p.channelReset.streamId = streamId;
        p.channelReset.reason = reason;
        p.channelReset.channelType = type;
        // fetch_add returns the old value, so the added 1 gives the new one: 4 becomes 5 and this
        // event carries 5. Callers and channel threads both draw from the counter, and being
        // atomic it gives each reset a different number.
        p.channelReset.serial = mResetSerial.fetch_add(1) + 1;
    });
}

// Posts the same code as a kick-out from the receiver, so both end in one handler.
int Client::kickOut(int reason) {
    return postEvent(kEventKickOut, [&](_Payload& p) { p.value = reason; });
}

// ---- CommandChannel::Listener: the channel's threads, each queues one event ----

void Client::onCommandChannelRpcRequestTimeout(CommandChannel*, int id, const char* method) {
    postConnectionEvent(kEventRpcRequestTimeout, [&](_Payload& p) {
        p.rpc.id = id;
        // The pointer alone is queued, so the name must outlive the event; registerRequest passes
        // names from the static kMethodIdString table.
        p.rpc.method = method;
    });
}

void Client::onCommandChannelRpcError(CommandChannel*, int id, const char* method, int code, const char* message) {
    postConnectionEvent(kEventRpcError, [&](_Payload& p) {
        p.rpc.id = id;
        p.rpc.method = method;
        p.rpc.code = code;
        // The message, unlike the method name, is copied and cut to the field, so the channel may
        // reuse its text after this call.
        CopyText(p.rpc.message, kRpcMessageSize, message);
    });
}

void Client::onCommandChannelRpcResponse(CommandChannel*, int id, const char* method, JsonMessage* message) {
    // This is the one method whose plain response becomes an event; open, start, resume and unmute
    // results have callbacks of their own. Any other response is logged and dropped.
    if (method != nullptr && std::strcmp(method, kMethodIdString[kMethodIdNop]) == 0) {
        postConnectionEvent(kEventRpcResponse, [&](_Payload& p) {
            p.rpc.id = id;
            // Takes the table's own string in place of the argument: the text is the same, and its
            // lifetime is that of the process.
            p.rpc.method = kMethodIdString[kMethodIdNop];
        });
        return;
    }
    // Both the message and its text may be null, and a null argument for %s would be undefined.
    const char* json = message != nullptr ? message->stringify() : nullptr;
    logLine(Logger::kLevelError, "UNKNOWN RPC RESPONSE - METHOD=%s, ID=%d, JSON=%s", method != nullptr ? method : "",
            id, json != nullptr ? json : "");
}

void Client::onCommandChannelReadTimeout(CommandChannel*) {
    postConnectionEvent(kEventReadTimeout, [](_Payload&) {});
}

void Client::onCommandChannelError(CommandChannel*, int code) {
    postConnectionEvent(kEventError, [&](_Payload& p) { p.code = code; });
}

// A failed handshake and a failed connection post the same event and differ just in the code, so
// the client has one path for both.
void Client::onCommandChannelHandshakeFailed(CommandChannel*, int code) {
    postConnectionEvent(kEventConnectFailed, [&](_Payload& p) { p.code = code; });
}

void Client::onCommandChannelHandshakeDone(CommandChannel*) {}

void Client::onCommandChannelConnectionFailed(CommandChannel*, int code) {
    postConnectionEvent(kEventConnectFailed, [&](_Payload& p) { p.code = code; });
}

// The Connect handler runs the Connected steps itself once the channel's open returned,
// so that nothing queued in between (a disconnect) can come first.
void Client::onCommandChannelConnected(CommandChannel*) {}

void Client::onCommandChannelDisconnected(CommandChannel*) {
    postConnectionEvent(kEventDisconnected, [](_Payload&) {});
}

void Client::onCommandChannelSetCapabilities(CommandChannel*, const ServerCapabilities* capabilities,
                                             const char* options) {
    postConnectionEvent(kEventSetCapabilities, [&](_Payload& p) {
        // Copied by value because the event is handled later, on another thread, when the
        // channel's record may be gone. The record must not be null; the options may be.
        p.capabilities.capabilities = *capabilities;
        CopyText(p.capabilities.options, kOptionsSize, options);
    });
}

void Client::onCommandChannelUpdateServerInformations(CommandChannel*, const ServerInformations* informations) {
    postConnectionEvent(kEventUpdateServerInformations, [&](_Payload& p) { p.serverInformations = *informations; });
}

void Client::onCommandChannelSetPinCodeConfig(CommandChannel*, const PinCodeConfig* config) {
    postConnectionEvent(kEventSetPinCodeConfig, [&](_Payload& p) { p.pinCodeConfig = *config; });
}

void Client::onCommandChannelResultOfLogin(CommandChannel*, const ResultOfLogin* result) {
    postConnectionEvent(kEventResultOfLogin, [&](_Payload& p) { p.resultOfLogin = *result; });
}

void Client::onCommandChannelResultOfOpenStream(CommandChannel*, int id, const ResultOfOpenStream* result) {
    postConnectionEvent(kEventResultOfOpenStream, [&](_Payload& p) {
        // The id leads back to the client's stream through mRequests; the result itself names the
        // stream by the receiver's number alone.
        p.result.id = id;
        p.result.result = result->result;
        p.result.peerStreamId = result->streamId;
        // These are the nonces from the receiver's answer, not the ones drawn in openStream.
        p.result.videoNonce = result->videoNonce;
        p.result.audioNonce = result->audioNonce;
    });
}

// Uses the same result record as the open answer but leaves the nonces unset.
void Client::onCommandChannelResultOfStartStream(CommandChannel*, int id, const ResultOfStartStream* result) {
    postConnectionEvent(kEventResultOfStartStream, [&](_Payload& p) {
        p.result.id = id;
        p.result.result = result->result;
        p.result.peerStreamId = result->streamId;
    });
}

void Client::onCommandChannelResultOfResumeStream(CommandChannel*, int id, const ResultOfResumeStream* result) {
    postConnectionEvent(kEventResultOfResumeStream, [&](_Payload& p) {
        p.result.id = id;
        p.result.result = result->result;
        p.result.peerStreamId = result->streamId;
    });
}

void Client::onCommandChannelResultOfUnmute(CommandChannel*, int id, unsigned int streamId, int result) {
    postConnectionEvent(kEventResultOfUnmute, [&](_Payload& p) {
        p.result.id = id;
        p.result.result = result;
        p.result.peerStreamId = streamId;
    });
}

void Client::onCommandChannelStreamLayoutChanged(CommandChannel*, const StreamLayoutChangedParams* params) {
    postConnectionEvent(kEventStreamLayoutChanged, [&](_Payload& p) { p.layoutChanged = *params; });
}

void Client::onCommandChannelKeepAlive(CommandChannel*, const ServerKeepAliveParams* params) {
    postConnectionEvent(kEventKeepAlive, [&](_Payload& p) { p.keepAlive = *params; });
}

void Client::onCommandChannelStreamReady(CommandChannel*, unsigned int streamId) {
    // Goes into peerStreamId, as the number is the receiver's; the notifications below follow the
    // same rule.
    postConnectionEvent(kEventStreamReady, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

// The receiver names the stream by its own number, the only one it knows.
void Client::onCommandChannelStreamError(CommandChannel*, unsigned int streamId, int error) {
    postConnectionEvent(kEventStreamError, [&](_Payload& p) {
        p.stream.peerStreamId = streamId;
        p.stream.value = error;
    });
}

void Client::onCommandChannelLock(CommandChannel*) { postConnectionEvent(kEventLocked, [](_Payload&) {}); }
void Client::onCommandChannelUnlock(CommandChannel*) { postConnectionEvent(kEventUnlocked, [](_Payload&) {}); }

void Client::onCommandChannelSetRemoteViewEnable(CommandChannel*, bool enable) {
    postConnectionEvent(kEventRemoteViewEnabled, [&](_Payload& p) { p.flag = enable; });
}

// The same event as the local kickOut, but queued through the connection-bound path, so it can be
// dropped if the connection has ended by then.
void Client::onCommandChannelKickOut(CommandChannel*, int reason) {
    postConnectionEvent(kEventKickOut, [&](_Payload& p) { p.value = reason; });
}

// A request from the receiver has its own code, apart from the local mute's, because it names the
// stream by the receiver's number.
void Client::onCommandChannelReqMuteStream(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqMuteStream, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

void Client::onCommandChannelReqUnmuteStream(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqUnmuteStream, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

void Client::onCommandChannelReqStartStream(CommandChannel*, unsigned int streamId, _StreamLayoutPosition position) {
    postConnectionEvent(kEventReqStartStream, [&](_Payload& p) {
        p.stream.peerStreamId = streamId;
        p.stream.position = position;
    });
}

void Client::onCommandChannelReqStopStream(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqStopStream, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

void Client::onCommandChannelReqPauseStream(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqPauseStream, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

// Carries no position, while the local resumeStream does.
void Client::onCommandChannelReqResumeStream(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqResumeStream, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

void Client::onCommandChannelReqKeyFrame(CommandChannel*, unsigned int streamId) {
    postConnectionEvent(kEventReqKeyFrame, [&](_Payload& p) { p.stream.peerStreamId = streamId; });
}

void Client::onCommandChannelReqSetStreamLayoutPosition(CommandChannel*, unsigned int streamId,
                                                        _StreamLayoutPosition position) {
    postConnectionEvent(kEventReqSetStreamLayoutPosition, [&](_Payload& p) {
        p.stream.peerStreamId = streamId;
        p.stream.position = position;
    });
}

void Client::onCommandChannelNotifyRemoteViewCount(CommandChannel*, unsigned int count) {
    // The shared field is signed; casting it back to unsigned restores the count.
    postConnectionEvent(kEventNotifyRemoteViewCount, [&](_Payload& p) { p.value = static_cast<int32_t>(count); });
}

void Client::onCommandChannelNotifyModeratorInformations(CommandChannel*, std::unique_ptr<ModeratorInformations> info) {
    // Ownership passes inside the callback: if it does not run, the unique_ptr still frees the
    // record, and once it has run releaseEvent deletes it by the event's code.
    postConnectionEvent(kEventNotifyModeratorInformations,
                        [&](_Payload& p) { p.moderatorInformations = info.release(); });
}

// The code must be one of the range that releaseEvent recognises as owning this record; with
// another code it would leak or be freed as something else.
void Client::postInformations(_EventCode code, std::unique_ptr<StreamInformations> info) {
    postConnectionEvent(code, [&](_Payload& p) { p.streamInformations = info.release(); });
}

// This and the ten notifications after it differ just in their code; the record moves on unread to
// the event thread.
void Client::onCommandChannelNotifyClientLogIn(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyClientLogIn, std::move(info));
}
void Client::onCommandChannelNotifyClientLogOut(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyClientLogOut, std::move(info));
}
void Client::onCommandChannelNotifyStreamOpened(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamOpened, std::move(info));
}
void Client::onCommandChannelNotifyStreamClosed(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamClosed, std::move(info));
}
void Client::onCommandChannelNotifyStreamStarted(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamStarted, std::move(info));
}
void Client::onCommandChannelNotifyStreamStopped(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamStopped, std::move(info));
}
void Client::onCommandChannelNotifyStreamPaused(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamPaused, std::move(info));
}
void Client::onCommandChannelNotifyStreamResumed(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamResumed, std::move(info));
}
void Client::onCommandChannelNotifyStreamMuted(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamMuted, std::move(info));
}
void Client::onCommandChannelNotifyStreamUnmuted(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamUnmuted, std::move(info));
}
void Client::onCommandChannelNotifyStreamLayoutChanged(CommandChannel*, std::unique_ptr<StreamInformations> info) {
    postInformations(kEventNotifyStreamLayoutChanged, std::move(info));
}

void Client::onCommandChannelForwardServerMessage(CommandChannel*, const ForwardMessageParams* params) {
    // Copied and cut to the event's text field; the parameters need not outlive this call.
    postConnectionEvent(kEventForwardServerMessage,
                        [&](_Payload& p) { CopyText(p.text, sizeof(p.text), params->message); });
}

void Client::onCommandChannelVCAvailable(CommandChannel*, const VCDevicesParams* params) {
    postConnectionEvent(kEventVCAvailable, [&](_Payload& p) { p.vcDevices = *params; });
}

void Client::onCommandChannelVCUnavailable(CommandChannel*) {
    postConnectionEvent(kEventVCUnavailable, [](_Payload&) {});
}

void Client::onCommandChannelNotifyChannelReset(CommandChannel*, const ChannelResetParams* params) {
    postConnectionEvent(kEventChannelReset, [&](_Payload& p) {
        // The mirror image of resetChannel: the receiver's number is known and the client's own is
        // marked invalid.
        p.channelReset.peerStreamId = params->streamId;
        p.channelReset.streamId = kInvalidId;
        p.channelReset.reason = params->reason;
        p.channelReset.channelType = params->channelType;
        // Drawn from the same counter as local resets, so the numbers follow the order in which
        // both kinds were created.
        p.channelReset.serial = mResetSerial.fetch_add(1) + 1;
    });
}

// ---- The command channel's TLS material ----

bool Client::takeChannelTls() {
    {
        std::lock_guard<std::mutex> lock(mTlsLock);
        // The certificate decides for the whole set. With one, CA, key and pass phrase come from
        // the client even where they are missing, so a client's certificate is not paired with a
        // default key.
        if (mTls.cert) {
            // Deep copies, so a setter called later cannot change or free the texts under the
            // channel.
            mChannelTls.ca = mTls.ca.copy();
            mChannelTls.cert = mTls.cert.copy();
            mChannelTls.key = mTls.key.copy();
            mChannelTls.passphrase = mTls.passphrase.copy();
            // Taken while mTlsLock is held, which fixes the order of the two locks.
            // SetDefaultTlsMaterial takes just this one.
            std::lock_guard<std::mutex> defaults(gDefaultTlsLock);
            // The client has no setter for DH parameters, so they come from the defaults in both
            // cases.
            mChannelTls.dh = gDefaultTls.hasDh ? Text(gDefaultTls.dh.data(), static_cast<int>(gDefaultTls.dh.size()))
                                               : Text();
            return true;
        }
    }
    // mTlsLock was released at the end of the scope above; the default path needs this lock alone.
    std::lock_guard<std::mutex> defaults(gDefaultTlsLock);
    auto take = [](bool has, const std::string& text) {
        // An entry that was not given becomes a Text without data, while one given as an empty
        // string keeps a present, empty text.
        return has ? Text(text.data(), static_cast<int>(text.size())) : Text();
    };
    mChannelTls.ca = take(gDefaultTls.hasCa, gDefaultTls.ca);
    mChannelTls.cert = take(gDefaultTls.hasCert, gDefaultTls.cert);
    mChannelTls.key = take(gDefaultTls.hasKey, gDefaultTls.key);
    // Assigned as well, so a pass phrase from an earlier connection is wiped and not offered with
    // the default key.
    mChannelTls.passphrase = Text();
    mChannelTls.dh = take(gDefaultTls.hasDh, gDefaultTls.dh);
    return false;
}

// Assigning an empty Text wipes and frees the old one, so calling this twice is harmless. The
// client's own set in mTls stays for the next connection.
void Client::releaseChannelTls() {
    mChannelTls.ca = Text();
    mChannelTls.cert = Text();
    mChannelTls.key = Text();
    mChannelTls.passphrase = Text();
    mChannelTls.dh = Text();
}

// ---- Channel factories ----

CommandChannel* Client::createCommandChannel(const char* caPem, const char* certPem, const char* keyPem,
                                             const char* keyPassPhrase, const char* dhPem, bool verify) {
    // Returns null when memory is short instead of throwing, so callers must test the result; the
    // same holds for the two factories below.
    return new (std::nothrow) CommandChannel(caPem, certPem, keyPem, keyPassPhrase, dhPem, verify);
}

HIDChannel* Client::createHIDChannel() { return new (std::nothrow) HIDChannel(); }
MediaChannel* Client::createMediaChannel() { return new (std::nothrow) MediaChannel(); }

}  // namespace TSL

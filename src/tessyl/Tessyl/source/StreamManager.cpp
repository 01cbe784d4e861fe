// The stream manager: its event thread, the open and close handlers and the table of control events.
#include "StreamManager.h"

#include "InputStream.h"
#include "Logger.h"
#include "OutputStream.h"
#include "StreamIDProvider.h"
#include "TSLCommon.h"

#include <system_error>
#include <vector>

namespace TSL {

namespace {

// Turns stream operations called from other threads into events that one event thread handles in
// order while each caller waits. A public call builds an _Event, postAndWait queues it,
// eventLoopTask takes it off, and processEvent picks the handler by event code; the result returns
// through the poster's ConditionVariable. Control handlers ask the delegate, then change the
// stream, then tell the listener. mQueueLock guards the queue, mMapLock the stream table and each
// entry's user count. Events are accepted only after open has succeeded, and stopping joins the
// thread before the remaining streams are deleted.
bool IsOutputType(int32_t type) { return type == kStreamTypeScreenOutput || type == kStreamTypeSpeakerOutput; }
bool IsInputType(int32_t type) { return type == kStreamTypeRemoteViewInput || type == kStreamTypeVideoConferenceInput; }

// The event's value field is shared between event kinds: a layout event carries the position in
// it, a volume event the volume, an open event the user client id.
_StreamLayoutPosition PositionOf(const StreamManager::_Event* e) {
    return static_cast<_StreamLayoutPosition>(e->value);
}
// Points at the caller's own rectangle, not a copy, and may be null. It stays valid because
// setStreamLayout blocks until the event has been handled.
const StreamLayoutRect* RectOf(const StreamManager::_Event* e) { return static_cast<const StreamLayoutRect*>(e->data); }
unsigned char VolumeOf(const StreamManager::_Event* e) { return static_cast<unsigned char>(e->value & 0xFF); }

}  // namespace

// Indexed by event code; the no-op, open, close and key-frame events have handlers of
// their own and no row.
const StreamManager::Control StreamManager::kControls[kEventCount] = {
    {},  // kEventNop
    {},  // kEventOpenStream
    {},  // kEventCloseStream
    {  // kEventStartStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->startStream(m, e->sid); }, true,
        [](Stream* s, const _Event*) { return s->start(); },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamStarted(m, e->sid); }},
    {  // kEventStopStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->stopStream(m, e->sid); }, false,
        [](Stream* s, const _Event*) { s->stop(); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamStopped(m, e->sid); }},
    {  // kEventPauseStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->pauseStream(m, e->sid); }, false,
        [](Stream* s, const _Event*) { s->pause(); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamPaused(m, e->sid); }},
    {  // kEventResumeStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->resumeStream(m, e->sid); }, true,
        [](Stream* s, const _Event*) { return s->resume(); },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamResumed(m, e->sid); }},
    {  // kEventMuteStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->muteStream(m, e->sid); }, false,
        [](Stream* s, const _Event*) { s->mute(); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamMuted(m, e->sid); }},
    {  // kEventUnmuteStream
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->unmuteStream(m, e->sid); }, true,
        [](Stream* s, const _Event*) { s->unmute(); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) { l->onStreamManagerStreamUnmuted(m, e->sid); }},
    {  // kEventSetStreamVolume
        [](Delegate* d, StreamManager* m, const _Event* e) { return d->setStreamVolume(m, e->sid, VolumeOf(e)); },
        false,
        [](Stream* s, const _Event* e) { s->setVolume(VolumeOf(e)); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) {
            l->onStreamManagerStreamVolumeChanged(m, e->sid, VolumeOf(e));
        }},
    {  // kEventSetStreamLayout
        [](Delegate* d, StreamManager* m, const _Event* e) {
            return d->setStreamLayout(m, e->sid, PositionOf(e), RectOf(e), e->numOfProjectings, e->fpsMaximum);
        },
        false,
        [](Stream* s, const _Event* e) { s->setStreamLayout(PositionOf(e), RectOf(e)); return 0; },
        [](Listener* l, StreamManager* m, const _Event* e) {
            l->onStreamManagerStreamLayoutChanged(m, e->sid, PositionOf(e), RectOf(e), e->numOfProjectings,
                                                  e->fpsMaximum);
        }},
    {},  // kEventReqStreamKeyFrame
};

// Managers built this way draw from the same provider, so no two of their live streams share a
// number.
StreamManager::StreamManager() : StreamManager(StreamIDProvider::SharedInstance()) {}

// ids must outlive the manager: releaseStreams, which the destructor runs, still gives numbers
// back to it.
StreamManager::StreamManager(StreamIDProvider* ids) : mIds(ids) { initEventTable(); }

StreamManager::~StreamManager() {
    stopEventLoop();
    releaseStreams();
}

// Must run after stopEventLoop has joined the event thread, so that no handler can look up or add
// a stream meanwhile. For the streams released here neither the delegate's closeStream nor the
// listener is called.
void StreamManager::releaseStreams() {
    // The streams' channels still have receiver threads calling the client and the
    // application's data listeners: no stream outlives the manager's event thread, which
    // alone could close it.
    std::map<unsigned int, std::unique_ptr<Entry>> streams;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // Taken out under the lock but released outside it: deleteWhenUnused locks mMapLock
        // itself, and sendKeepAlive needs that lock to give its entries up.
        streams.swap(mStreams);
    }
    for (auto& [sid, entry] : streams) {
        mIds->recycle(sid, nullptr);
        deleteWhenUnused(std::move(entry));
    }
}

// Each event code needs its row here, and one that is handled by runControl also needs a filled
// row at the same index of kControls.
void StreamManager::initEventTable() {
    mEventTable[kEventNop] = &StreamManager::eventHandlerNop;
    mEventTable[kEventOpenStream] = &StreamManager::eventHandlerOpenStream;
    mEventTable[kEventCloseStream] = &StreamManager::eventHandlerCloseStream;
    mEventTable[kEventStartStream] = &StreamManager::eventHandlerStartStream;
    mEventTable[kEventStopStream] = &StreamManager::eventHandlerStopStream;
    mEventTable[kEventPauseStream] = &StreamManager::eventHandlerPauseStream;
    mEventTable[kEventResumeStream] = &StreamManager::eventHandlerResumeStream;
    mEventTable[kEventMuteStream] = &StreamManager::eventHandlerMuteStream;
    mEventTable[kEventUnmuteStream] = &StreamManager::eventHandlerUnmuteStream;
    mEventTable[kEventSetStreamVolume] = &StreamManager::eventHandlerSetStreamVolume;
    mEventTable[kEventSetStreamLayout] = &StreamManager::eventHandlerSetStreamLayout;
    mEventTable[kEventReqStreamKeyFrame] = &StreamManager::eventHandlerReqStreamKeyFrame;
}

// ---- Lifecycle ----

int StreamManager::open(Listener* listener, Delegate* delegate) {
    if (listener == nullptr || delegate == nullptr) {
        return eErrorCodeInvalid;
    }
    if (mListener != nullptr) {
        return eErrorCodeBusy;
    }
    mListener = listener;
    mDelegate = delegate;
    const int result = startEventLoop();
    if (result != eErrorCodeSuccess) {
        stopEventLoop();
        // Cleared again so that a later attempt to open is not refused as busy.
        mListener = nullptr;
        mDelegate = nullptr;
    }
    return result;
}

void StreamManager::close() {
    // Listener and delegate callbacks run on the event thread; a close from there would have the
    // thread join itself.
    if (mLoopThread.load() == std::this_thread::get_id()) {
        Logger::SharedInstance()->error("StreamManager %p: close() called on its own event thread; ignored.",
                                        static_cast<void*>(this));
        return;
    }
    stopEventLoop();
    releaseStreams();
    // Cleared last, because the events that stopEventLoop lets the thread finish still call the
    // delegate and the listener.
    mListener = nullptr;
    mDelegate = nullptr;
}

int StreamManager::startEventLoop() {
    if (mRunning || mThread.joinable()) {
        return eErrorCodeBusy;
    }
    // Set before the thread exists: eventLoopTask ends as soon as it finds the queue empty and
    // mRunning false.
    mRunning = true;
    if (!startEventThread()) {
        stopEventLoop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

bool StreamManager::startEventThread() {
    // The std::thread constructor reports a failed start by throwing; here that becomes false,
    // which startEventLoop turns into eErrorCodeNoMem.
    try {
        mThread = std::thread(&StreamManager::eventLoopTask, this);
    } catch (const std::system_error& e) {
        Logger::SharedInstance()->error("StreamManager %p: cannot start the event thread. (%s)",
                                        static_cast<void*>(this), e.what());
        return false;
    }
    return true;
}

// Works in any state of the loop: without a joinable thread and with an empty queue it only clears
// mRunning and signals. It must not run on the event thread, which it joins.
void StreamManager::stopEventLoop() {
    {
        // Under the queue lock, so that no event is queued after the thread's last look.
        std::lock_guard<std::mutex> lock(mQueueLock);
        mRunning = false;
    }
    // Without the signal an idle loop would notice the stop only when its timed wait runs out.
    mWakeUp.signal();
    if (mThread.joinable()) {
        mThread.join();
    }
    std::deque<_Event*> left;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        left.swap(mQueue);
    }
    // Only when the thread never ran (it drains the queue before it ends): a poster that
    // got in between setting running and the failed thread start still waits for its answer.
    for (_Event* event : left) {
        answer(event, eErrorCodeNotInitialized);
        if (event->waiter != nullptr) {
            event->waiter->signal();  // the poster's stack: not touched after this
        }
        releaseEvent(event);
    }
}

void StreamManager::releaseEvent(_Event* event) { delete event; }

// On success the event belongs to the event thread, which deletes it after handling, so the poster
// must not touch it again. On failure it stays with the caller.
int StreamManager::post(_Event* event) {
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // Read under the lock that stopEventLoop clears it under: an event is either queued before
        // the loop's last look at the queue or refused here.
        if (!mRunning) {
            return eErrorCodeNotInitialized;
        }
        mQueue.push_back(event);
    }
    mWakeUp.signal();
    return eErrorCodeSuccess;
}

void StreamManager::eventLoopTask() {
    // Lets close and postAndWait recognise calls made from this thread.
    mLoopThread = std::this_thread::get_id();
    int64_t lastHook = TickMillis();
    auto hookWhenDue = [&] {
        const int64_t now = TickMillis();
        // Due times are checked after each event as well as when idle, so a steady flow of events
        // cannot hold the hook back. A long handler delays it, and missed intervals are not made
        // up: after three of them the hook runs once.
        if (now - lastHook >= kEventLoopHookIntervalMillis) {
            eventLoopTimeout(static_cast<unsigned int>(now));
            lastHook = now;
        }
    };
    // Runs until the queue is empty after running was cleared, so every event posted
    // before the stop is handled and its poster released.
    for (;;) {
        _Event* event = nullptr;
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            if (!mQueue.empty()) {
                event = mQueue.front();
                mQueue.pop_front();
            } else if (!mRunning) {
                break;
            }
        }
        if (event == nullptr) {
            hookWhenDue();
            // Waits without the queue lock, so posters can get in, and for one hook interval at
            // most, so the hook also runs while nothing is posted.
            mWakeUp.wait(static_cast<unsigned int>(kEventLoopHookIntervalMillis));
            continue;
        }
        processEvent(event);
        if (event->waiter != nullptr) {
            event->waiter->signal();  // the poster's stack: not touched after this
        }
        releaseEvent(event);
        hookWhenDue();
    }
    // A default id equals that of no running thread, so the own-thread checks match nobody from
    // here on.
    mLoopThread = std::thread::id();
}

// Does nothing here. eventLoopTask passes the current tick count, cut down to unsigned int.
void StreamManager::eventLoopTimeout(unsigned int) {}

void StreamManager::processEvent(_Event* event) {
    if (event->code < 0 || event->code >= kEventCount || mEventTable[event->code] == nullptr) {
        Logger::SharedInstance()->error("StreamManager %p: unknown event code %d.", static_cast<void*>(this),
                                        event->code);
        // Only stores the result; eventLoopTask signals the poster once this returns, as it does
        // for handled events.
        answer(event, eErrorCodeInvalid);
        return;
    }
    // Through a local: g++ 12 miscompiles a call through an indexed member-pointer array
    // under -fsanitize=undefined.
    const auto handler = mEventTable[event->code];
    (this->*handler)(event);
}

// ---- Posting operations ----

int StreamManager::postAndWait(_Event* event, void** result) {
    if (!mRunning) {
        delete event;
        return eErrorCodeNotInitialized;
    }
    // The event thread would wait here for itself, for instance when a listener callback calls
    // stopStream.
    if (mLoopThread.load() == std::this_thread::get_id()) {
        Logger::SharedInstance()->error("StreamManager %p: event %d posted from its own event thread; refused.",
                                        static_cast<void*>(this), event->code);
        delete event;
        return eErrorCodeBusy;
    }
    ConditionVariable waiter;
    event->waiter = &waiter;
    const int posted = post(event);
    // The manager can be stopped between the first look at mRunning and this post. The event was
    // then never queued and is still ours to delete.
    if (posted != eErrorCodeSuccess) {
        releaseEvent(event);
        return posted;
    }
    waiter.wait();
    if (result != nullptr) {
        *result = waiter.ptrArg();
    }
    return waiter.intArg1();
}

int StreamManager::openStream(unsigned int peerClientId, unsigned int userClientId, const unsigned char* key,
                              const StreamConfig* config, Stream** stream) {
    if (config == nullptr || stream == nullptr) {
        return eErrorCodeInvalid;
    }
    // No stream number exists yet, so the sid field of an open event carries the receiver's client
    // id, and value the user client id.
    auto* event = new _Event{kEventOpenStream, nullptr, peerClientId, userClientId, key, config};
    void* created = nullptr;
    const int result = postAndWait(event, &created);
    // On failure *stream is left as the caller had it.
    if (result == eErrorCodeSuccess) {
        *stream = static_cast<Stream*>(created);
    }
    return result;
}

int StreamManager::closeStream(unsigned int sid) { return postControl(kEventCloseStream, sid); }
int StreamManager::startStream(unsigned int sid) { return postControl(kEventStartStream, sid); }
int StreamManager::stopStream(unsigned int sid) { return postControl(kEventStopStream, sid); }
int StreamManager::pauseStream(unsigned int sid) { return postControl(kEventPauseStream, sid); }
int StreamManager::resumeStream(unsigned int sid) { return postControl(kEventResumeStream, sid); }
int StreamManager::muteStream(unsigned int sid) { return postControl(kEventMuteStream, sid); }
int StreamManager::unmuteStream(unsigned int sid) { return postControl(kEventUnmuteStream, sid); }
int StreamManager::reqStreamKeyFrame(unsigned int sid) { return postControl(kEventReqStreamKeyFrame, sid); }

int StreamManager::postControl(int code, unsigned int sid, unsigned int value) {
    return postAndWait(new _Event{code, nullptr, sid, value}, nullptr);
}

int StreamManager::setStreamVolume(unsigned int sid, unsigned char volume) {
    return postControl(kEventSetStreamVolume, sid, volume);
}

int StreamManager::setStreamLayout(unsigned int sid, _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                   int numOfProjectings, int fpsMaximum) {
    auto* event = new _Event{kEventSetStreamLayout, nullptr, sid, static_cast<unsigned int>(position), rect};
    event->numOfProjectings = numOfProjectings;
    event->fpsMaximum = fpsMaximum;
    return postAndWait(event, nullptr);
}

// ---- Direct operations ----

_StreamType StreamManager::getStreamType(unsigned int sid) {
    std::lock_guard<std::mutex> lock(mMapLock);
    auto it = mStreams.find(sid);
    return it == mStreams.end() ? kStreamTypeNone : it->second->stream->type();
}

// Raises the user count of each entry, sends, then lowers the counts together at the end. If one
// of two streams is closed during the sends, its entry leaves the map with users at 1, and its
// deletion waits until both sends are over.
void StreamManager::sendKeepAlive(unsigned long sync, unsigned long ack) {
    std::vector<Entry*> inUse;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // Room is made before any count goes up, so push_back cannot throw and leave a count
        // raised for good.
        inUse.reserve(mStreams.size());
        for (auto& [sid, entry] : mStreams) {
            ++entry->users;
            inUse.push_back(entry.get());
        }
    }
    // Without the map lock: each send may block for seconds.
    for (Entry* entry : inUse) {
        entry->stream->sendKeepAlive(sync, ack);
    }
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        for (Entry* entry : inUse) {
            --entry->users;
        }
    }
    // Wakes all waiters, since each one waits for the count of its own entry.
    mEntryReleased.notify_all();
}

// ---- Handlers, on the event thread ----

void StreamManager::answer(_Event* event, int result, void* pointer) {
    if (event->waiter != nullptr) {
        event->waiter->setIntArg1(result);
        event->waiter->setPtrArg(pointer);
    }
}

// The pointer is used after the lock is gone. That holds on the event thread, because no other
// thread takes streams out of the map while the loop runs.
Stream* StreamManager::findStream(unsigned int sid) {
    std::lock_guard<std::mutex> lock(mMapLock);
    auto it = mStreams.find(sid);
    return it == mStreams.end() ? nullptr : it->second->stream;
}

// The entry must have left the map already, so that no new sendKeepAlive can raise its count while
// this waits for zero.
void StreamManager::deleteWhenUnused(std::unique_ptr<Entry> entry) {
    // Closing first wakes a sender waiting for an acknowledgement under the channel lock
    // that a keep-alive of this stream may be waiting for; the keep-alive then finds no
    // channel, returns and gives the stream up.
    entry->stream->close();
    {
        std::unique_lock<std::mutex> lock(mMapLock);
        mEntryReleased.wait(lock, [&] { return entry->users == 0; });
    }
    // The entry holds a plain pointer, so the stream is deleted explicitly; the entry itself goes
    // when this function returns.
    delete entry->stream;
}

// The caller owns the result. Null for a type that is neither output nor input, such as
// kStreamTypeNone.
Stream* StreamManager::createStream(const StreamConfig* config) {
    if (IsOutputType(config->type)) {
        return new OutputStream();
    }
    if (IsInputType(config->type)) {
        return new InputStream();
    }
    return nullptr;
}

void StreamManager::eventHandlerNop(_Event* event) { answer(event, eErrorCodeSuccess); }

// Takes a number, has the delegate open the source under it, then creates and pre-opens the
// stream. A failure after the number is reserved undoes the steps done so far and becomes the
// poster's answer; the listener hears only of success.
void StreamManager::eventHandlerOpenStream(_Event* event) {
    const StreamConfig* config = event->config;
    const unsigned int sid = mIds->acqurie(this);
    if (sid == StreamIDProvider::kInvalidStreamId) {
        Logger::SharedInstance()->log(Logger::kLevelError, "StreamManager %p: no stream id is free.",
                                      static_cast<void*>(this));
        answer(event, eErrorCodeNoResources);
        return;
    }
    if (Stream* existing = findStream(sid)) {
        Logger::SharedInstance()->error("****** StreamManager %p: Stream %p #%u IS EXIST. ******",
                                        static_cast<void*>(this), static_cast<void*>(existing), sid);
        answer(event, eErrorCodeExist);  // the id stays with the stream that has it
        return;
    }

    int result = mDelegate->openStream(this, sid, config);
    // Kept apart from result, which the later steps overwrite: the failure path must know whether
    // there is a source to close.
    const bool sourceOpened = result == eErrorCodeSuccess;
    Stream* stream = nullptr;
    if (sourceOpened) {
        stream = createStream(config);
        if (stream == nullptr) {
            Logger::SharedInstance()->log(Logger::kLevelError, "StreamManager %p: unknown stream type %d.",
                                          static_cast<void*>(this), config->type);
            result = eErrorCodeNotSupported;
        } else {
            result = stream->preOpen(event->sid, sid, static_cast<const unsigned char*>(event->data), config);
        }
    }
    if (result != eErrorCodeSuccess) {
        if (sourceOpened) {
            mDelegate->closeStream(this, sid);  // its source is open for this id
        }
        // Null when the delegate refused or the type is unknown; delete then does nothing.
        delete stream;
        mIds->recycle(sid, nullptr);
        answer(event, result);
        return;
    }
    if (IsOutputType(config->type)) {
        stream->setUserClientId(event->value);
    }
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto entry = std::make_unique<Entry>();
        entry->stream = stream;
        mStreams.emplace(sid, std::move(entry));
    }
    // The stream is in the map by now, so the listener can already call getStreamType for it. The
    // poster receives the pointer only after this callback has returned.
    mListener->onStreamManagerStreamOpened(this, stream);
    answer(event, eErrorCodeSuccess, stream);
}

// The poster is answered last, after the stream is deleted: once closeStream has returned success,
// the pointer that openStream gave out must not be used.
void StreamManager::eventHandlerCloseStream(_Event* event) {
    const unsigned int sid = event->sid;
    Stream* stream = findStream(sid);
    if (stream == nullptr) {
        answer(event, eErrorCodeNotExist);
        return;
    }
    mDelegate->closeStream(this, sid);  // its answer is not looked at
    stream->preClose();
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto it = mStreams.find(sid);
        // The iterator is valid without a check: findStream saw the number above, and only this
        // thread removes entries while the loop runs.
        entry = std::move(it->second);
        mStreams.erase(it);
    }
    const int recycled = mIds->recycle(sid, nullptr);
    if (recycled != eErrorCodeSuccess) {
        Logger::SharedInstance()->error("****** StreamManager %p: Stream %p #%u IS NOT EXIST. (%d) ******",
                                        static_cast<void*>(this), static_cast<void*>(stream), sid, recycled);
    }
    // The listener gets the number alone. The stream object still exists at this point, but its
    // deletion follows at once.
    mListener->onStreamManagerStreamClosed(this, sid);
    deleteWhenUnused(std::move(entry));
    answer(event, eErrorCodeSuccess);
}

// The common path of the events with a filled kControls row. The first step that fails ends it,
// and its code is the poster's answer.
void StreamManager::runControl(_Event* event) {
    const Control& control = kControls[event->code];
    Stream* stream = findStream(event->sid);
    if (stream == nullptr) {
        answer(event, eErrorCodeNotExist);
        return;
    }
    const int asked = control.ask(mDelegate, this, event);
    // A start the delegate refuses goes no further, and its code is returned. A stop is applied
    // whatever the delegate says, because its row has false here.
    if (control.delegateMayRefuse && asked != eErrorCodeSuccess) {
        answer(event, asked);
        return;
    }
    const int applied = control.apply(stream, event);
    // Stream::start, for example, answers -997 in state 0. The listener is then not told, so it
    // hears only of operations the stream accepted.
    if (applied != eErrorCodeSuccess) {
        answer(event, applied);
        return;
    }
    control.tell(mListener, this, event);
    answer(event, eErrorCodeSuccess);
}

void StreamManager::eventHandlerStartStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerStopStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerPauseStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerResumeStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerMuteStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerUnmuteStream(_Event* event) { runControl(event); }
void StreamManager::eventHandlerSetStreamVolume(_Event* event) { runControl(event); }
void StreamManager::eventHandlerSetStreamLayout(_Event* event) { runControl(event); }

// Passed to the delegate alone: the stream's own reqKeyFrame is not called and the listener is not
// told. The delegate's answer goes to the poster unchanged.
void StreamManager::eventHandlerReqStreamKeyFrame(_Event* event) {
    Stream* stream = findStream(event->sid);
    if (stream == nullptr) {
        answer(event, eErrorCodeNotExist);
        return;
    }
    if (!IsOutputType(stream->type())) {
        answer(event, eErrorCodeNotSupported);  // key frames of input streams come from the receiver
        return;
    }
    answer(event, mDelegate->reqStreamKeyFrame(this, event->sid));
}

}  // namespace TSL

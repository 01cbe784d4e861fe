// The owner of every stream of the process: opens, starts, stops, pauses, mutes and closes them one after another on its own thread.
#pragma once

#include "ConditionVariable.h"
#include "RPCCommon.h"
#include "Stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace TSL {

class StreamIDProvider;

// Every change of a stream is asked of the delegate first (it carries the change out on
// the media side), then made to the stream, then told to the listener. The posting
// operations queue an event and block their caller, without a time limit, until the event
// thread has handled it; so all stream changes of the process happen one at a time.
//
// Ownership: the manager creates, owns and deletes the streams; a stream lives from a
// successful openStream to its closeStream (or to the manager's destruction). Listener and
// delegate are raw pointers owned by the application and must outlive close().
//
// Threads:
// - Posting operations (openStream to reqStreamKeyFrame) may be called from any thread but
//   the event thread, where they would wait for themselves: there they answer -994.
// - The delegate and the listener are called on the event thread only, without any lock
//   of the manager held, so they may call getStreamType and sendKeepAlive.
// - getStreamType and sendKeepAlive run on the caller's thread. mMapLock guards the map and
//   the entries' use counts and is held only to look up, insert or remove; sendKeepAlive
//   marks the streams it uses and sends without the lock, and the close handler waits
//   until a removed stream is no longer used before it deletes it.
// - mQueueLock guards the queue and mRunning's use in post. open and close belong to the
//   owner's thread (start-up and shutdown).
class StreamManager {
public:
    // Told after a change succeeded, on the event thread.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onStreamManagerStreamOpened(StreamManager* manager, Stream* stream) = 0;
        virtual void onStreamManagerStreamClosed(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamStarted(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamStopped(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamPaused(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamResumed(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamMuted(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamUnmuted(StreamManager* manager, unsigned int sid) = 0;
        virtual void onStreamManagerStreamVolumeChanged(StreamManager* manager, unsigned int sid,
                                                        unsigned char volume) = 0;
        // rect is valid during the call only.
        virtual void onStreamManagerStreamLayoutChanged(StreamManager* manager, unsigned int sid,
                                                        _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                                        int numOfProjectings, int fpsMaximum) = 0;
    };

    // Asked before a change, on the event thread. A non-zero answer to openStream,
    // startStream, resumeStream and unmuteStream abandons the change and is handed to the
    // caller; the other answers are not looked at, except that reqStreamKeyFrame's is
    // handed on. closeStream is also called when an open fails after openStream answered 0.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual int openStream(StreamManager* manager, unsigned int sid, const StreamConfig* config) = 0;
        virtual int closeStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int startStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int stopStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int pauseStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int resumeStream(StreamManager* manager, unsigned int sid) = 0;
        // The receiver wants a key frame of an output stream: the encoder should make one.
        virtual int reqStreamKeyFrame(StreamManager* manager, unsigned int sid) = 0;
        virtual int muteStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int unmuteStream(StreamManager* manager, unsigned int sid) = 0;
        virtual int setStreamVolume(StreamManager* manager, unsigned int sid, unsigned char volume) = 0;
        // rect is valid during the call only.
        virtual int setStreamLayout(StreamManager* manager, unsigned int sid, _StreamLayoutPosition position,
                                    const StreamLayoutRect* rect, int numOfProjectings, int fpsMaximum) = 0;
    };

    enum _EventCode : int {
        kEventNop = 0,
        kEventOpenStream = 1,
        kEventCloseStream = 2,
        kEventStartStream = 3,
        kEventStopStream = 4,
        kEventPauseStream = 5,
        kEventResumeStream = 6,
        kEventMuteStream = 7,
        kEventUnmuteStream = 8,
        kEventSetStreamVolume = 9,
        kEventSetStreamLayout = 10,
        kEventReqStreamKeyFrame = 11,
        kEventCount
    };

    // One queued operation. The poster allocates it and waits; the event thread answers
    // through the waiter's first integer (and, for an open, its pointer) and frees the
    // event after signalling. The pointers belong to the waiting poster.
    struct _Event {
        int code = kEventNop;
        ConditionVariable* waiter = nullptr;  // on the poster's stack
        unsigned int sid = 0;                 // the peer client id for an open
        unsigned int value = 0;               // open: user client id; volume: low byte; layout: position
        const void* data = nullptr;           // open: the 32-byte key; layout: the rectangle (may be null)
        const StreamConfig* config = nullptr; // open
        int numOfProjectings = 0;             // layout
        int fpsMaximum = 0;                   // layout
    };

    // The hook eventLoopTimeout runs about this often while the loop runs.
    static constexpr int64_t kEventLoopHookIntervalMillis = 1000;

    // Numbers its streams from the process-wide StreamIDProvider.
    StreamManager();
    // Numbers its streams from ids (not owned; must outlive the manager).
    explicit StreamManager(StreamIDProvider* ids);
    // Stops the event thread, then closes and deletes every stream still open.
    virtual ~StreamManager();

    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Binds both and starts the event thread. -998 for a null argument, -994 when already
    // open, -993 when the thread cannot be started.
    virtual int open(Listener* listener, Delegate* delegate);
    // Handles what is queued, stops the event thread and unbinds both. Streams stay.
    virtual void close();

    // Creates and pre-opens a stream for a client; on 0 stores it in *stream. -998 for a
    // null config or stream, -978 when no stream id is free, -995 for an unknown type, or
    // the delegate's or the stream's refusal.
    virtual int openStream(unsigned int peerClientId, unsigned int userClientId, const unsigned char* key,
                           const StreamConfig* config, Stream** stream);
    // Each 0, -987 for an unknown stream id, -997 while the event thread does not run, or
    // a refusal of the delegate or the stream where it may refuse.
    virtual int closeStream(unsigned int sid);
    virtual int startStream(unsigned int sid);
    virtual int stopStream(unsigned int sid);
    virtual int pauseStream(unsigned int sid);
    virtual int resumeStream(unsigned int sid);
    virtual int muteStream(unsigned int sid);
    virtual int unmuteStream(unsigned int sid);
    virtual int setStreamVolume(unsigned int sid, unsigned char volume);
    virtual int setStreamLayout(unsigned int sid, _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                int numOfProjectings, int fpsMaximum);
    // Asks the delegate for a key frame of an output stream: the delegate's answer, -995
    // for an input stream.
    virtual int reqStreamKeyFrame(unsigned int sid);

    // The stream's type, kStreamTypeNone for an unknown stream.
    virtual _StreamType getStreamType(unsigned int sid);
    // A keep-alive on both channels of every stream, in stream-id order, on the caller's
    // thread (each send may block up to the channels' send time-out).
    virtual void sendKeepAlive(unsigned long sync, unsigned long ack);

protected:
    virtual int startEventLoop();
    // Starts mThread on eventLoopTask: false (logged) when the system gives no thread.
    // startEventLoop has set running already, so posts may be queued by then.
    virtual bool startEventThread();
    virtual void stopEventLoop();
    virtual void releaseEvent(_Event* event);
    // 0, or -997 when the loop does not run (the event is not taken then).
    virtual int post(_Event* event);
    virtual void initEventTable();
    virtual void eventLoopTask();
    // Runs about once a second on the event thread; nothing to do here.
    virtual void eventLoopTimeout(unsigned int now);
    virtual void processEvent(_Event* event);

    // Makes the stream object for a configuration's type: an OutputStream for types 1 and
    // 4, an InputStream for 2 and 3, null for any other type. Called on the event thread,
    // like the hooks above: a subclass that overrides any of them calls close() in its own
    // destructor, so that the thread has ended before the subclass's part is gone.
    virtual Stream* createStream(const StreamConfig* config);

private:
    using EventHandler = void (StreamManager::*)(_Event* event);

    // A stream in the map, with the number of sendKeepAlive calls using it (mMapLock).
    struct Entry {
        Stream* stream = nullptr;
        int users = 0;
    };
    // The rule of one control event: what the delegate is asked, whether its answer can
    // abandon the change, what the stream does (a non-zero result abandons it too) and
    // what the listener is told. Null members are skipped.
    struct Control {
        int (*ask)(Delegate* delegate, StreamManager* manager, const _Event* event);
        bool delegateMayRefuse;
        int (*apply)(Stream* stream, const _Event* event);
        void (*tell)(Listener* listener, StreamManager* manager, const _Event* event);
    };
    static const Control kControls[kEventCount];

    int postAndWait(_Event* event, void** result);
    int postControl(int code, unsigned int sid, unsigned int value = 0);
    Stream* findStream(unsigned int sid);
    void runControl(_Event* event);
    void answer(_Event* event, int result, void* pointer = nullptr);
    // Closes entry's stream, waits until no sendKeepAlive uses it, then deletes it.
    void deleteWhenUnused(std::unique_ptr<Entry> entry);
    // Closes and deletes every stream left, once the event thread has stopped.
    void releaseStreams();

    void eventHandlerNop(_Event* event);
    void eventHandlerOpenStream(_Event* event);
    void eventHandlerCloseStream(_Event* event);
    void eventHandlerStartStream(_Event* event);
    void eventHandlerStopStream(_Event* event);
    void eventHandlerPauseStream(_Event* event);
    void eventHandlerResumeStream(_Event* event);
    void eventHandlerMuteStream(_Event* event);
    void eventHandlerUnmuteStream(_Event* event);
    void eventHandlerSetStreamVolume(_Event* event);
    void eventHandlerSetStreamLayout(_Event* event);
    void eventHandlerReqStreamKeyFrame(_Event* event);

    StreamIDProvider* const mIds;
    Listener* mListener = nullptr;  // set by open, cleared by close, read on the event thread
    Delegate* mDelegate = nullptr;  // likewise

    std::mutex mMapLock;
    std::condition_variable mEntryReleased;  // with mMapLock: a use count went down
    std::map<unsigned int, std::unique_ptr<Entry>> mStreams;  // stream id order

    std::mutex mQueueLock;
    std::deque<_Event*> mQueue;
    ConditionVariable mWakeUp;  // signalled by post and stopEventLoop
    std::thread mThread;
    std::atomic<std::thread::id> mLoopThread{};  // the event thread's id while it runs
    std::atomic<bool> mRunning{false};
    EventHandler mEventTable[kEventCount] = {};
};

}  // namespace TSL

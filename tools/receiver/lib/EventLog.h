// The receiver's timestamped event log, with waits for tests ("until X, within T").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Handshake.h"

namespace rcv {

enum class EventKind {
    Listening,          // text: address and port
    Accepted,           // a TCP connection came in; text: peer
    HandshakeAccepted,  // channel, clientId = id word 1, streamId = id word 2, value = record flags, code = reply flags
    HandshakeRefused,   // code: the result sent; text: why
    HandshakeFailed,    // no usable record (bad checksum, unknown tag, short read); code, text
    ExtensionReceived,  // the client's extension block; value: its size, text: hex
    TlsAccepted,        // text: protocol version and cipher
    TlsFailed,          // text: the TLS library's reason
    MessageReceived,    // method, code = message kind, text = the JSON text
    MessageSent,        // method, text = the JSON text
    LoginAccepted,      // clientId; text: user name
    LoginRefused,       // code: the result sent; text: why
    StreamOpened,       // streamId (the receiver's number), value = stream type, text = name
    StreamReady,        // streamId announced ready
    StreamState,        // streamId, text: "started", "stopped", "paused", "resumed", "muted", "unmuted"
    StreamClosed,       // streamId, code: the client's reason
    ChannelUp,          // channel with clientId and streamId
    ChannelDown,        // channel ended; code: why (kEof when the client closed it)
    VideoConfig,        // streamId, text: "codec=2 1920x1080 extra=0"
    VideoFrame,         // streamId, value = bytes, code = serial (0 without serial block)
    AckSent,            // streamId, code: serial acknowledged
    AudioBlock,         // streamId, value = bytes
    KeepAlivePacket,    // channel, streamId (HID/media: 0), value = sync, code = ack
    EndPacket,          // channel, streamId
    HidRecord,          // value: 1 mouse, 2 touch, 3 remote touch, 0 raw
    Image,              // value: bytes; clientId and streamId as the record names them
    InputAck,           // streamId, code: serial the client acknowledged
    InputAckTimeout,    // streamId, code: serial still unacknowledged
    Violation,          // the client broke the protocol; channel, text: what
    SessionClosed,      // a command connection ended; code: why
    Error,              // the receiver itself failed; code, text
};

const char* EventKindName(EventKind kind);

struct Event {
    uint64_t atMs = 0;  // milliseconds since the receiver was made (monotonic)
    EventKind kind = EventKind::Error;
    int session = 0;    // the command connection it belongs to (numbered from 1), 0 for none
    ChannelKind channel = ChannelKind::Command;
    uint32_t clientId = 0;
    uint32_t streamId = 0;
    std::string method;
    int64_t code = 0;
    uint64_t value = 0;
    std::string text;
};

// One line: "  1.234 s#2 video sid=101 VideoFrame ..." as the program prints it.
std::string FormatEvent(const Event& e);

// Thread-safe: add() from any receiver thread, the readers and waits from any other thread.
// One mutex guards the events; waiters sleep on a condition variable signalled by add().
class EventLog final {
public:
    using Predicate = std::function<bool(const Event&)>;

    EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Stamps the event and appends it; returns its index. The observer, if any, runs on the
    // calling thread under the log's lock, so it sees events in log order; it must not call
    // back into the log.
    size_t add(Event e);
    void setObserver(std::function<void(const Event&)> observer);

    size_t size() const;
    std::vector<Event> snapshot(size_t from = 0) const;
    size_t count(const Predicate& match) const;
    size_t count(EventKind kind) const;

    // The first event at index from or later that matches, waiting up to timeoutMs for it.
    std::optional<Event> waitFor(const Predicate& match, int timeoutMs, size_t from = 0) const;
    std::optional<Event> waitFor(EventKind kind, int timeoutMs, size_t from = 0) const;
    // Waits until at least n events match (counted from index from); true when they did in time.
    bool waitForCount(const Predicate& match, size_t n, int timeoutMs, size_t from = 0) const;

    uint64_t elapsedMs() const;

private:
    const uint64_t mOrigin;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<Event> mEvents;                   // guarded by mMutex
    std::function<void(const Event&)> mObserver;  // guarded by mMutex
};

}  // namespace rcv

// The receiver's timestamped event log.
#include "EventLog.h"

#include <chrono>
#include <cstdio>

#include "Crypto.h"

namespace rcv {

// Keeps events in a list that only grows, and turns them into names and printable lines. add()
// stamps and stores an event, shows it to the observer and wakes the waiters; a wait scans from a
// given index, sleeps until the next add() and scans on from where it stopped. One mutex guards
// the list and the observer. Predicates and the observer run while it is held, so they must not
// call methods that lock it again.
const char* EventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Listening: return "Listening";
    case EventKind::Accepted: return "Accepted";
    case EventKind::HandshakeAccepted: return "HandshakeAccepted";
    case EventKind::HandshakeRefused: return "HandshakeRefused";
    case EventKind::HandshakeFailed: return "HandshakeFailed";
    case EventKind::ExtensionReceived: return "ExtensionReceived";
    case EventKind::TlsAccepted: return "TlsAccepted";
    case EventKind::TlsFailed: return "TlsFailed";
    case EventKind::MessageReceived: return "MessageReceived";
    case EventKind::MessageSent: return "MessageSent";
    case EventKind::LoginAccepted: return "LoginAccepted";
    case EventKind::LoginRefused: return "LoginRefused";
    case EventKind::StreamOpened: return "StreamOpened";
    case EventKind::StreamReady: return "StreamReady";
    case EventKind::StreamState: return "StreamState";
    case EventKind::StreamClosed: return "StreamClosed";
    case EventKind::ChannelUp: return "ChannelUp";
    case EventKind::ChannelDown: return "ChannelDown";
    case EventKind::VideoConfig: return "VideoConfig";
    case EventKind::VideoFrame: return "VideoFrame";
    case EventKind::AckSent: return "AckSent";
    case EventKind::AudioBlock: return "AudioBlock";
    case EventKind::KeepAlivePacket: return "KeepAlivePacket";
    case EventKind::EndPacket: return "EndPacket";
    case EventKind::HidRecord: return "HidRecord";
    case EventKind::Image: return "Image";
    case EventKind::InputAck: return "InputAck";
    case EventKind::InputAckTimeout: return "InputAckTimeout";
    case EventKind::Violation: return "Violation";
    case EventKind::SessionClosed: return "SessionClosed";
    case EventKind::Error: return "Error";
    }
    // Reached only by a value that is not an enumerator. Leaving out a default case lets compilers
    // warn when a new kind has no name here.
    return "?";
}

// Zero and empty fields are left out, so a code of 0 does not show. An atMs of 1234 prints as
// 1.234, with the seconds padded to four places.
std::string FormatEvent(const Event& e) {
    char head[160];
    std::snprintf(head, sizeof head, "%4llu.%03llu s#%d %-7s", (unsigned long long)(e.atMs / 1000),
                  (unsigned long long)(e.atMs % 1000), e.session, ChannelKindName(e.channel));
    std::string line = head;
    line += ' ';
    line += EventKindName(e.kind);
    if (e.clientId) line += " cid=" + std::to_string(e.clientId);
    if (e.streamId) line += " sid=" + std::to_string(e.streamId);
    if (!e.method.empty()) line += " " + e.method;
    if (e.code) line += " code=" + std::to_string(e.code);
    if (e.value) line += " value=" + std::to_string(e.value);
    if (!e.text.empty()) line += " " + e.text;
    return line;
}

EventLog::EventLog() : mOrigin(SteadyMillis()) {}

uint64_t EventLog::elapsedMs() const { return SteadyMillis() - mOrigin; }

size_t EventLog::add(Event e) {
    // The time is taken before the lock, so when two threads add at once the index, not atMs,
    // tells the order in the log.
    e.atMs = elapsedMs();
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(e));
    if (mObserver) mObserver(mEvents.back());
    mChanged.notify_all();
    return mEvents.size() - 1;
}

void EventLog::setObserver(std::function<void(const Event&)> observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mObserver = std::move(observer);
}

size_t EventLog::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
}

std::vector<Event> EventLog::snapshot(size_t from) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // An index at or past the end gives an empty result; the check also keeps begin() + from
    // within the vector.
    if (from >= mEvents.size()) return {};
    return std::vector<Event>(mEvents.begin() + long(from), mEvents.end());
}

size_t EventLog::count(const Predicate& match) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& e : mEvents) n += match(e) ? 1 : 0;
    return n;
}

size_t EventLog::count(EventKind kind) const {
    return count([kind](const Event& e) { return e.kind == kind; });
}

std::optional<Event> EventLog::waitFor(const Predicate& match, int timeoutMs, size_t from) const {
    // The deadline is fixed once, so wake-ups by events that do not match do not extend the wait.
    // A negative timeout becomes 0, which still scans the events already logged.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(mMutex);
    // An index stays valid when add() makes the vector reallocate during the sleep; an iterator
    // would not.
    size_t next = from;
    for (;;) {
        for (; next < mEvents.size(); ++next)
            if (match(mEvents[next])) return mEvents[next];
        // An event can be added between the timeout and the re-locking of the mutex, so the rest
        // is scanned once more before giving up.
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < mEvents.size(); ++next)
                if (match(mEvents[next])) return mEvents[next];
            return std::nullopt;
        }
    }
}

std::optional<Event> EventLog::waitFor(EventKind kind, int timeoutMs, size_t from) const {
    return waitFor([kind](const Event& e) { return e.kind == kind; }, timeoutMs, from);
}

// Both next and seen carry over between wake-ups, so each event is counted once. With n 0 the
// result is true without waiting.
bool EventLog::waitForCount(const Predicate& match, size_t n, int timeoutMs, size_t from) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(mMutex);
    size_t seen = 0, next = from;
    for (;;) {
        for (; next < mEvents.size(); ++next) seen += match(mEvents[next]) ? 1 : 0;
        if (seen >= n) return true;
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < mEvents.size(); ++next) seen += match(mEvents[next]) ? 1 : 0;
            return seen >= n;
        }
    }
}

}  // namespace rcv

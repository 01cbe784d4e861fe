// The command connection of one client: TLS, framing, the session script and its answers.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "ClientRules.h"
#include "Crypto.h"
#include "LoginCrypto.h"
#include "ReceiverCore.h"
#include "ReceiverMessages.h"

namespace rcv {

namespace {

// Serves one client's command connection: run() accepts TLS and sends the announcements, then
// loop() alternates due timers with reads, and packets go through onPacket() and dispatch() to a
// handler. Handlers update session and stream records under mCore.mutex, and those that answer a
// request do so through respond(), which applies the configured faults. mSendMutex keeps packets
// from different threads whole, and mLaterMutex guards the queue of delayed texts. The
// announcements come before LogIn because the digest check uses the values they store. The last
// part decides when a stream is ready.
constexpr int kReadSliceMs = 50;
constexpr int kTlsSliceMs = 100;
constexpr int kWriteTimeoutMs = 8000;
constexpr size_t kReadBuffer = 16384;
// A KeepAlive ACK for a SYNC older than the last 64 is reported as a violation.
constexpr size_t kRecentSyncs = 64;
constexpr uint32_t kMaxClientId = 16777215;

// Stands in for PARAMS when a message has none, so that handlers can take a reference. It is
// static because the reference must outlive this call.
const rapidjson::Value& NullValue() {
    static const rapidjson::Value null;
    return null;
}

// Used to label the event of a sent message. Text that is no valid envelope, which a test may send
// on purpose, gives an empty name.
std::string MethodOf(const std::string& text) {
    rapidjson::Document doc;
    Envelope env;
    std::string why;
    return ParseEnvelope(text, doc, env, why) ? env.method : std::string();
}

// A missing key and invalid Base64 both give an empty string, so callers cannot tell them from an
// empty value; CheckClientMessage() has already reported such faults.
std::string Decoded(const rapidjson::Value& params, const char* key) {
    Bytes b;
    auto text = GetString(params, key);
    if (!text || !Base64Decode(*text, b)) return {};
    return std::string(b.begin(), b.end());
}

}  // namespace

CommandSession::CommandSession(TestReceiver::Impl& core, int number, Connection& connection)
    : mCore(core), mNumber(number), mConnection(connection) {}

// Several methods share a handler, which tells them apart by env.method. The keys must be spelled
// as in the table of client rules. Methods that have a rule but no entry here, such as
// ForwardMessage, are recorded and checked but get no answer.
const std::map<std::string, CommandSession::Handler>& CommandSession::Handlers() {
    static const std::map<std::string, Handler> handlers = {
        {"UpdateClientInformations", &CommandSession::onClientInformations},
        {"SetCapabilities", &CommandSession::onCapabilities},
        {"LogIn", &CommandSession::onLogIn},
        {"LogOut", &CommandSession::onLogOut},
        {"ByeBye", &CommandSession::onByeBye},
        {"KeepAlive", &CommandSession::onKeepAlive},
        {"OpenStream", &CommandSession::onOpenStream},
        {"CloseStream", &CommandSession::onCloseStream},
        {"StartStream", &CommandSession::onStreamRequest},
        {"ResumeStream", &CommandSession::onStreamRequest},
        {"UnmuteStream", &CommandSession::onStreamRequest},
        {"StopStream", &CommandSession::onStreamNotice},
        {"PauseStream", &CommandSession::onStreamNotice},
        {"MuteStream", &CommandSession::onStreamNotice},
        {"SetStreamVolume", &CommandSession::onStreamNotice},
        {"FullScreen", &CommandSession::onStreamNotice},
        {"AutoLayout", &CommandSession::onStreamNotice},
        {"SetStreamLayoutPostition", &CommandSession::onStreamNotice},
        {"ReqKeyFrame", &CommandSession::onStreamNotice},
    };
    return handlers;
}

void CommandSession::run() {
    const int fd = mConnection.fd.get();
    mTls = std::make_unique<TlsConnection>(*mCore.tls, fd);
    std::string error;
    const uint64_t deadline = SteadyMillis() + uint64_t(mCore.config.handshakeTimeoutMs);
    int rc;
    do {
        // Each attempt lasts a short slice, so that the stop flag and the deadline are looked at
        // in between. A timeout means the handshake is still going on; another result ends the
        // loop.
        rc = mTls->accept(kTlsSliceMs, error);
    } while (rc == kTimeout && !mConnection.stop.load() && SteadyMillis() < deadline);
    if (rc != kOk) {
        // From here on send() and sendRaw() return kNotExist.
        markClosed();
        {
            std::lock_guard<std::mutex> lock(mCore.mutex);
            mCore.sessions[mNumber].info.closed = true;
        }
        Event e;
        e.kind = EventKind::TlsFailed;
        e.session = mNumber;
        e.code = rc;
        e.text = error;
        mCore.event(std::move(e));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        SessionRecord& r = mCore.sessions[mNumber];
        r.info.tls = true;
        r.info.tlsDescription = mTls->description();
        r.info.clientSubject = mTls->peerSubject();
        // The record shares ownership, so that other threads can reach the session through it.
        // This needs the object to be held by a shared_ptr already; loop() gives the reference up
        // at the end.
        r.command = shared_from_this();
    }
    Event e;
    e.kind = EventKind::TlsAccepted;
    e.session = mNumber;
    e.text = mTls->description() + (mTls->peerSubject().empty() ? "" : " client " + mTls->peerSubject());
    mCore.event(std::move(e));

    // Sent before the first read, so that the server capabilities and the PIN configuration are
    // stored by the time a LogIn can be handled.
    const Script s = mCore.currentScript();
    if (s.announce && !mCore.currentFaults().silent) {
        sendCapabilities();
        sendServerInformations();
        sendPinCodeConfig();
    }
    loop();
}

void CommandSession::loop() {
    std::vector<uint8_t> buf(kReadBuffer);
    // The code reported when the stop flag ends the loop, whether set by drop(), by a dropOnMethod
    // fault or from outside.
    int why = kCancel;
    while (!mConnection.stop.load()) {
        // Runs on each pass, so while the client is quiet a due text waits about one read slice,
        // 50 ms, at most.
        runTimers();
        int n = mTls->read(buf.data(), buf.size(), kReadSliceMs);
        // Nothing arrived within the slice, which is no error; negative values are the ones that
        // end the session.
        if (n == 0) continue;
        if (n < 0) {
            why = n;
            break;
        }
        std::vector<CommandPacket> packets;
        // A framing fault ends the connection, because the parser accepts no more data after it.
        if (mParser.feed(buf.data(), size_t(n), packets) != kOk) {
            mCore.violation(mNumber, ChannelKind::Command, 0, mParser.error());
            why = kInvalid;
            break;
        }
        for (const auto& p : packets) {
            onPacket(p);
            // A handler or another thread may have asked for the end; the remaining packets of
            // this read are then dropped.
            if (mConnection.stop.load()) break;
        }
    }
    mTls->shutdown();
    markClosed();
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        SessionRecord& r = mCore.sessions[mNumber];
        r.info.closed = true;
        // Drops the record's reference. The lines below still use this object, so the thread
        // running it must hold a reference of its own.
        r.command.reset();
    }
    Event e;
    e.kind = EventKind::SessionClosed;
    e.session = mNumber;
    e.code = why;
    mCore.event(std::move(e));
}

// Taking mSendMutex makes this wait for a write in progress, and a send that gets the mutex later
// sees the flag.
void CommandSession::markClosed() {
    std::lock_guard<std::mutex> lock(mSendMutex);
    mClosed = true;
}

// Just asks for the end: loop() notices the flag at its next check and does the closing itself.
// The mutex orders this against markClosed(), so kOk means the session was not yet marked closed.
int CommandSession::drop() {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mClosed) return kNotExist;
    mConnection.stop = true;
    return kOk;
}

int CommandSession::send(const std::string& text, const SendOptions& o) {
    CommandPacketOptions po;
    po.longHeader = o.longHeader;
    po.flags = o.flags;
    po.spoilChecksum = o.spoilChecksum;
    po.lengthOverride = o.lengthOverride;
    // The packet is built before the lock is taken, so other senders wait for the write alone.
    const Bytes packet = EncodeCommandPacket(text, o.binary, po);
    int rc = kOk;
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        if (mClosed || !mTls) return kNotExist;
        // The lock is held for the whole trickle, since a packet from another thread in between
        // would corrupt the stream. With 100 bytes and a delay of 5 ms, other senders wait at
        // least 500 ms.
        if (o.byteAtATime) {
            for (size_t i = 0; i < packet.size() && rc == kOk; ++i) {
                rc = mTls->write(&packet[i], 1, kWriteTimeoutMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(o.byteDelayMs));
            }
        } else {
            rc = mTls->write(packet.data(), packet.size(), kWriteTimeoutMs);
        }
    }
    // A failed write is recorded too, with its code; a session already closed returned above
    // without an event.
    Event e;
    e.kind = EventKind::MessageSent;
    e.session = mNumber;
    e.method = MethodOf(text);
    e.code = rc;
    e.text = text;
    mCore.event(std::move(e));
    return rc;
}

// Sends bytes without framing and without an event, which lets a test put a malformed stream on
// the wire. It shares the lock with send(), so the bytes do not land inside a packet.
int CommandSession::sendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mClosed || !mTls) return kNotExist;
    return mTls->write(bytes.data(), bytes.size(), kWriteTimeoutMs);
}

// Queues the text for runTimers(), so the write happens on the connection's thread and the caller
// does not wait for it. A delay of 0 or less is due at the next pass. Text still queued when the
// loop ends is not sent.
void CommandSession::sendLater(std::string text, int delayMs) {
    std::lock_guard<std::mutex> lock(mLaterMutex);
    mLater.push_back({SteadyMillis() + uint64_t(std::max(delayMs, 0)), std::move(text)});
}

void CommandSession::runTimers() {
    std::vector<std::string> due;
    {
        std::lock_guard<std::mutex> lock(mLaterMutex);
        const uint64_t now = SteadyMillis();
        for (auto it = mLater.begin(); it != mLater.end();) {
            if (it->dueMs <= now) {
                // Texts due in the same pass leave in the order they were queued, not in the order
                // of their due times.
                due.push_back(std::move(it->text));
                it = mLater.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Sent after the lock is released, because a write can last seconds and would hold up callers
    // of sendLater().
    for (const auto& text : due) send(text);

    const Script s = mCore.currentScript();
    const Faults f = mCore.currentFaults();
    // An interval of 0 or less turns the unprompted keep-alives off; answers to the client's own
    // are decided in onKeepAlive().
    if (s.keepAliveIntervalMs <= 0 || f.withholdKeepAlive || f.silent) return;
    bool loggedIn;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        loggedIn = mCore.sessions[mNumber].info.loggedIn;
    }
    // The time of the last keep-alive also moves when one is sent as an answer, so each answer
    // puts off the next timed one by a full interval.
    if (loggedIn && SteadyMillis() - mLastKeepAliveSent.load() >= uint64_t(s.keepAliveIntervalMs)) sendKeepAlive();
}

void CommandSession::onPacket(const CommandPacket& p) {
    // Recorded as a violation, but the packet is still handled.
    if (p.longHeader || !p.binary.empty() || p.flags)
        mCore.violation(mNumber, ChannelKind::Command, 0, "client packet with a long header, flags or a binary part");
    if (p.text.empty()) {
        mCore.violation(mNumber, ChannelKind::Command, 0, "client packet without text");
        return;
    }
    rapidjson::Document doc;
    Envelope env;
    std::string why;
    const bool ok = ParseEnvelope(p.text, doc, env, why);
    {
        // Stored before any check or answer, so text that is no envelope is kept as well, with
        // kind 0.
        std::lock_guard<std::mutex> lock(mCore.mutex);
        ReceivedMessage m;
        m.atMs = mCore.log.elapsedMs();
        m.session = mNumber;
        m.kind = ok ? int(env.kind) : 0;
        m.method = env.method;
        m.id = env.id;
        m.text = p.text;
        mCore.messages.push_back(std::move(m));
    }
    // Notified after the mutex is released, so a woken waiter can take it at once.
    mCore.messageArrived.notify_all();
    Event e;
    e.kind = EventKind::MessageReceived;
    e.session = mNumber;
    e.method = env.method;
    e.code = int(env.kind);
    e.text = p.text;
    mCore.event(std::move(e));
    if (!ok) {
        mCore.violation(mNumber, ChannelKind::Command, 0, "not a message envelope: " + why);
        return;
    }
    // These faults do not stop the message. Handlers can therefore meet missing or mistyped keys,
    // which is why they read values with a default.
    for (const auto& fault : CheckClientMessage(env, doc)) mCore.violation(mNumber, ChannelKind::Command, 0, fault);
    // The message has been recorded and checked by now, but its handler does not run and no answer
    // is sent.
    if (mCore.currentFaults().dropOnMethod.count(env.method)) {
        mConnection.stop = true;
        return;
    }
    dispatch(env, doc);
}

void CommandSession::dispatch(const Envelope& env, const rapidjson::Value& root) {
    auto it = Handlers().find(env.method);
    if (it == Handlers().end()) return;  // recorded only
    const rapidjson::Value* params = Member(root, "PARAMS");
    (this->*(it->second))(env, params ? *params : NullValue());
}

// Sends, delays, replaces or withholds an answer as the faults demand. True means that the given
// text itself was sent or queued, so callers can keep their state in line with what the client is
// told. It does not report whether the write succeeded.
bool CommandSession::respond(const Envelope& env, const std::string& text) {
    const Faults f = mCore.currentFaults();
    if (f.silent || f.withholdResponse.count(env.method)) return false;
    std::string answer = text;
    bool replaced = false;
    // The error text takes the place of the answer and still passes through the delay below.
    if (auto it = f.errorResponse.find(env.method); it != f.errorResponse.end()) {
        answer = ErrorResponseText(env.id, it->second);
        replaced = true;
    }
    auto delay = f.responseDelayMs.find(env.method);
    if (delay != f.responseDelayMs.end() && delay->second > 0) {
        sendLater(answer, delay->second);
    } else {
        send(answer);
    }
    return !replaced;
}

// ---- announcements ----

int CommandSession::sendCapabilities() {
    const Script s = mCore.currentScript();
    // The nonce and time are fresh on each call. They are stored before sending, since the digest
    // of a later LogIn is checked against the stored values, not against the text.
    ServerCaps caps{s.features, s.capsFlags, s.capsVersion, s.width, s.height, RandomU64(), WallClockMillis()};
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.sessions[mNumber].info.serverCaps = caps;
    }
    return send(CapabilitiesText(caps, s.options));
}

int CommandSession::sendServerInformations() { return send(ServerInformationsText(mCore.currentScript())); }

int CommandSession::sendPinCodeConfig() {
    const Script s = mCore.currentScript();
    // Stored before sending for the same reason as the capabilities: this configuration is an
    // input of the PIN digest.
    PinConfig pin{s.pinCodeType, s.pinCodeLength, RandomU64(), WallClockMillis()};
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.sessions[mNumber].info.pinConfig = pin;
    }
    return send(PinCodeConfigText(pin));
}

int CommandSession::sendKeepAlive() {
    const uint64_t sync = WallClockMillis();
    uint64_t ack;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        // Echoes the last SYNC received from the client.
        ack = mCore.sessions[mNumber].info.lastClientSync;
    }
    {
        // Noted before the send, so that a fast ACK finds its SYNC in the list. With 64 entries
        // held, the next one pushes out the oldest.
        std::lock_guard<std::mutex> lock(mSyncMutex);
        mSentSyncs.push_back(sync);
        if (mSentSyncs.size() > kRecentSyncs) mSentSyncs.pop_front();
    }
    mLastKeepAliveSent = SteadyMillis();
    return send(KeepAliveText(sync, ack));
}

// ---- handlers, on the connection's thread ----

void CommandSession::onClientInformations(const Envelope&, const rapidjson::Value& p) {
    // Filled without the lock and stored in one step, so that readers holding mCore.mutex do not
    // see a half-written record.
    ClientInfo info;
    info.appName = Decoded(p, "APP_NAME");
    info.appVersion = GetString(p, "APP_VERSION").value_or("");
    info.model = GetString(p, "MODEL").value_or("");
    info.vendor = GetString(p, "VENDOR").value_or("");
    info.osType = int32_t(GetInt32(p, "OS_TYPE").value_or(0));
    info.version = uint32_t(GetUint32(p, "VERSION").value_or(0));
    info.appType = int32_t(GetInt32(p, "APP_TYPE").value_or(0));
    std::lock_guard<std::mutex> lock(mCore.mutex);
    SessionInfo& s = mCore.sessions[mNumber].info;
    s.info = info;
    s.haveInfo = true;
}

void CommandSession::onCapabilities(const Envelope&, const rapidjson::Value& p) {
    ClientCaps caps;
    caps.features = GetUint64(p, "FEATURES").value_or(0);
    caps.flags = uint32_t(GetUint32(p, "FLAGS").value_or(0));
    caps.osType = int32_t(GetInt32(p, "OS_TYPE").value_or(0));
    caps.version = uint32_t(GetUint32(p, "VERSION").value_or(0));
    caps.nonce = GetUint64(p, "NONCE").value_or(0);
    caps.timestamp = GetUint64(p, "TIMESTAMP").value_or(0);
    std::lock_guard<std::mutex> lock(mCore.mutex);
    SessionInfo& s = mCore.sessions[mNumber].info;
    s.caps = caps;
    // LogIn under the CheckDigest policy is refused until this is set.
    s.haveCaps = true;
}

void CommandSession::onLogIn(const Envelope& env, const rapidjson::Value& p) {
    // A notification has no ID to answer; CheckClientMessage() has already reported the wrong
    // form.
    if (env.kind != MessageKind::Request) return;
    const Script s = mCore.currentScript();
    const std::string user = Decoded(p, "USERNAME");
    Bytes pin;
    Base64Decode(GetString(p, "PIN_CODE").value_or(""), pin);
    const uint64_t nonce = GetUint64(p, "NONCE").value_or(0);
    const uint64_t timestamp = GetUint64(p, "TIMESTAMP").value_or(0);
    const uint64_t hidNonce = GetUint64(p, "HID_NONCE").value_or(0);
    const uint64_t mediaNonce = GetUint64(p, "MEDIA_NONCE").value_or(0);

    std::string refusal;
    std::string answer;
    uint32_t clientId = 0;
    PinConfig newPin;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        SessionInfo& info = mCore.sessions[mNumber].info;
        // Refused attempts count too, since this comes before the policy is applied.
        ++info.loginAttempts;
        if (info.loggedIn) mCore.violation(mNumber, ChannelKind::Command, 0, "LogIn while logged in");
        switch (s.login) {
        case LoginPolicy::RefuseAll: refusal = "every log-in is refused"; break;
        case LoginPolicy::AcceptAll: break;
        case LoginPolicy::CheckDigest: {
            // The digest takes the client's capabilities as an input, so there is nothing to
            // compare with before they arrive.
            if (!info.haveCaps) {
                refusal = "no SetCapabilities before LogIn";
                break;
            }
            uint8_t expected[kDigestSize];
            if (PinCodeDigest(info.caps, info.serverCaps, info.pinConfig, user, s.accessToken, nonce, timestamp,
                              expected) != kOk) {
                refusal = "user name or access token too long";
            } else if (pin.size() != kDigestSize || std::memcmp(pin.data(), expected, kDigestSize) != 0) {
                refusal = "PIN-code digest does not match";
            }
            break;
        }
        }
        if (refusal.empty()) {
            clientId = mCore.nextClientId;
            // Identifiers run up to 16777215 and then start again at 1, so the counter does not
            // step to 0.
            mCore.nextClientId = mCore.nextClientId >= kMaxClientId ? 1 : mCore.nextClientId + 1;
            const uint64_t rNonce = RandomU64(), rTimestamp = WallClockMillis();
            const uint64_t rHid = RandomU64(), rMedia = RandomU64();
            info.loggedIn = true;
            info.clientId = clientId;
            info.userName = user;
            // The key depends on both nonces and both times. The answer must carry the same rNonce
            // and rTimestamp, or the client could not arrive at the same key.
            SessionKey(rNonce, rTimestamp, nonce, timestamp, info.sessionKey.data());
            info.clientHidNonce = hidNonce;
            info.clientMediaNonce = mediaNonce;
            info.receiverHidNonce = rHid;
            info.receiverMediaNonce = rMedia;
            answer = LoginAcceptedText(env.id, kOk, clientId, rNonce, rTimestamp, rHid, rMedia);
        } else {
            newPin = info.pinConfig;
            // A refusal normally brings a new PIN configuration with a fresh nonce and time; with
            // kTimeout as the result the old one is repeated.
            if (s.refuseResult != kTimeout) newPin = {s.pinCodeType, s.pinCodeLength, RandomU64(), WallClockMillis()};
            answer = LoginRefusedText(env.id, s.refuseResult, newPin);
        }
    }
    // Called after the lock is released, because a write may take up to kWriteTimeoutMs.
    const bool sent = respond(env, answer);
    // The new configuration counts only when the refusal carrying it was sent or queued. If it was
    // withheld or replaced, the client still computes its digest from the old one. Storing it
    // after the send is early enough, as the next LogIn is handled on this same thread.
    if (!refusal.empty() && sent) {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.sessions[mNumber].info.pinConfig = newPin;
    }
    Event e;
    e.session = mNumber;
    // The event tells the decision, even when the answer was withheld or replaced by a fault.
    if (refusal.empty()) {
        e.kind = EventKind::LoginAccepted;
        e.clientId = clientId;
        e.text = user;
    } else {
        e.kind = EventKind::LoginRefused;
        e.code = s.refuseResult;
        e.text = refusal;
    }
    mCore.event(std::move(e));
}

void CommandSession::closeStreamsOfSession(const char* why) {
    std::vector<StreamInfo> closed;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        for (auto& [id, st] : mCore.streams)
            if (st.info.session == mNumber && st.info.state != StreamState::Closed) {
                st.info.state = StreamState::Closed;
                closed.push_back(st.info);
            }
    }
    // Works on copies after the lock is released, so that the sink does not run while mCore.mutex
    // is held.
    for (const auto& info : closed) {
        Event e;
        e.kind = EventKind::StreamClosed;
        e.session = mNumber;
        e.streamId = info.id;
        e.text = why;
        mCore.event(std::move(e));
        if (mCore.config.sink) mCore.config.sink->onStreamClosed(info);
    }
}

void CommandSession::onLogOut(const Envelope&, const rapidjson::Value&) {
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        SessionInfo& info = mCore.sessions[mNumber].info;
        if (!info.loggedIn) mCore.violation(mNumber, ChannelKind::Command, 0, "LogOut without log-in");
        // The connection stays open, so the client can log in again on it.
        info.loggedIn = false;
    }
    closeStreamsOfSession("log-out");
}

void CommandSession::onByeBye(const Envelope&, const rapidjson::Value&) {
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        // Only noted: neither the log-in state nor the connection is changed here, and the loop
        // goes on reading.
        mCore.sessions[mNumber].info.byeBye = true;
    }
    closeStreamsOfSession("bye-bye");
}

void CommandSession::onKeepAlive(const Envelope&, const rapidjson::Value& p) {
    const uint64_t sync = GetUint64(p, "SYNC").value_or(0);
    const uint64_t ack = GetUint64(p, "ACK").value_or(0);
    // An ACK of 0 acknowledges nothing and is not looked up.
    if (ack != 0) {
        std::lock_guard<std::mutex> lock(mSyncMutex);
        if (std::find(mSentSyncs.begin(), mSentSyncs.end(), ack) == mSentSyncs.end())
            mCore.violation(mNumber, ChannelKind::Command, 0,
                            "KeepAlive ACK " + std::to_string(ack) + " is no SYNC the receiver sent");
    }
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        // Stored before the answer is built: after a SYNC of 5000, sendKeepAlive() below sends an
        // ACK of 5000.
        mCore.sessions[mNumber].info.lastClientSync = sync;
    }
    const Faults f = mCore.currentFaults();
    if (f.silent || f.withholdKeepAlive || !mCore.currentScript().answerKeepAlive) return;
    sendKeepAlive();
}

void CommandSession::onOpenStream(const Envelope& env, const rapidjson::Value& p) {
    if (env.kind != MessageKind::Request) return;
    StreamInfo si;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        const SessionInfo& info = mCore.sessions[mNumber].info;
        if (!info.loggedIn) {
            mCore.violation(mNumber, ChannelKind::Command, 0, "OpenStream before log-in");
        } else {
            // The number is used up even if the answer is withheld later, so a stream identifier
            // is not handed to a second stream.
            si.id = mCore.nextStreamId++;
            si.session = mNumber;
            si.clientId = info.clientId;
        }
    }
    // An id of 0 marks the refusal decided above; the answer is sent here, outside the lock.
    if (si.id == 0) {
        respond(env, ErrorResponseText(env.id, kAccess));
        return;
    }
    auto i32 = [&](const char* key) { return int32_t(GetInt32(p, key).value_or(0)); };
    si.type = i32("TYPE");
    si.name = Decoded(p, "NAME");
    si.encryptionType = i32("ENCRYPTION_TYPE");
    si.videoCodec = i32("VIDEO_CODEC");
    si.width = i32("WIDTH");
    si.height = i32("HEIGHT");
    si.audioCodec = i32("AUDIO_CODEC");
    si.sampleRate = i32("SAMPLE_RATE");
    si.channels = i32("NUM_OF_CHANNELS");
    si.bitsPerChannel = i32("BITS_PER_CHANNEL");
    si.framesPerChunk = i32("FRAMES_PER_CHUNK");
    si.position = i32("POSITION");
    si.clientVideoNonce = GetUint64(p, "VIDEO_NONCE").value_or(0);
    si.clientAudioNonce = GetUint64(p, "AUDIO_NONCE").value_or(0);
    si.receiverVideoNonce = RandomU64();
    si.receiverAudioNonce = RandomU64();
    si.input = si.type == 2 || si.type == 3;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        // Registered before the answer leaves, because the client may use the stream as soon as it
        // knows the identifier.
        mCore.streams[si.id].info = si;
    }
    const bool sent = respond(env, OpenStreamResultText(env.id, si.id, si.receiverVideoNonce, si.receiverAudioNonce));
    Event e;
    e.kind = EventKind::StreamOpened;
    e.session = mNumber;
    e.clientId = si.clientId;
    e.streamId = si.id;
    e.value = uint64_t(si.type);
    e.text = si.name;
    mCore.event(std::move(e));
    // The client was not given this result, so the stream is closed at once. The StreamOpened
    // event has been raised all the same.
    if (!sent) {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        mCore.streams[si.id].info.state = StreamState::Closed;
        return;
    }
    // Without a codec there is no media channel to wait for, so readiness is decided here. Coming
    // after respond(), the ready message follows the result unless the response is delayed.
    if (si.videoCodec == 0 && si.audioCodec == 0) mCore.streamChannelsChanged(si.id);
}

void CommandSession::onCloseStream(const Envelope& env, const rapidjson::Value& p) {
    const uint32_t id = uint32_t(GetUint32(p, "STREAM_ID").value_or(0));
    const int32_t reason = int32_t(GetInt32(p, "REASON").value_or(0));
    std::optional<StreamInfo> closed;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        auto it = mCore.streams.find(id);
        // A stream of another session is treated like an unknown one, so a client cannot close it.
        if (it == mCore.streams.end() || it->second.info.session != mNumber) {
            mCore.violation(mNumber, ChannelKind::Command, id, env.method + " names no stream of this client");
            return;
        }
        it->second.info.state = StreamState::Closed;
        it->second.info.closeReason = reason;
        // The copy lets the event and the sink run without the lock.
        closed = it->second.info;
    }
    Event e;
    e.kind = EventKind::StreamClosed;
    e.session = mNumber;
    e.streamId = id;
    e.code = reason;
    mCore.event(std::move(e));
    if (mCore.config.sink) mCore.config.sink->onStreamClosed(*closed);
}

void CommandSession::onStreamRequest(const Envelope& env, const rapidjson::Value& p) {
    if (env.kind != MessageKind::Request) return;
    const uint32_t id = uint32_t(GetUint32(p, "STREAM_ID").value_or(0));
    const char* what = env.method == "StartStream" ? "started" : env.method == "ResumeStream" ? "resumed" : "unmuted";
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        auto it = mCore.streams.find(id);
        if (it == mCore.streams.end() || it->second.info.session != mNumber ||
            it->second.info.state == StreamState::Closed) {
            mCore.violation(mNumber, ChannelKind::Command, id, env.method + " names no open stream of this client");
            // Null marks the refusal, so that the error can be sent after the lock is released.
            what = nullptr;
        } else if (env.method == "UnmuteStream") {
            it->second.info.muted = false;
        } else {
            // StartStream and ResumeStream lead to the same state; only the text of the event
            // differs.
            it->second.info.state = StreamState::Started;
            // Without a POSITION the stream keeps the one it had.
            if (auto pos = GetInt32(p, "POSITION")) it->second.info.position = int32_t(*pos);
        }
    }
    if (!what) {
        respond(env, ErrorResponseText(env.id, kNotExist));
        return;
    }
    // The new state stands and is reported even if a fault withholds or replaces this answer.
    respond(env, StreamResultText(env.id, id));
    Event e;
    e.kind = EventKind::StreamState;
    e.session = mNumber;
    e.streamId = id;
    e.text = what;
    mCore.event(std::move(e));
}

void CommandSession::onStreamNotice(const Envelope& env, const rapidjson::Value& p) {
    const uint32_t id = uint32_t(GetUint32(p, "STREAM_ID").value_or(0));
    // Methods without a branch below, such as FullScreen or ReqKeyFrame, change nothing in the
    // record and appear in the event under their own name.
    std::string what = env.method;
    {
        std::lock_guard<std::mutex> lock(mCore.mutex);
        auto it = mCore.streams.find(id);
        if (it == mCore.streams.end() || it->second.info.session != mNumber) {
            mCore.violation(mNumber, ChannelKind::Command, id, env.method + " names no stream of this client");
            return;
        }
        StreamInfo& si = it->second.info;
        if (env.method == "StopStream") {
            si.state = StreamState::Stopped;
            what = "stopped";
        } else if (env.method == "PauseStream") {
            si.state = StreamState::Paused;
            what = "paused";
        } else if (env.method == "MuteStream") {
            si.muted = true;
            what = "muted";
        } else if (env.method == "SetStreamVolume") {
            si.volume = uint32_t(GetUint32(p, "VOLUME").value_or(0));
            what = "volume " + std::to_string(si.volume);
        } else if (env.method == "SetStreamLayoutPostition") {
            // A missing or unreadable POSITION leaves the old value in place.
            si.position = int32_t(GetInt32(p, "POSITION").value_or(si.position));
            what = "position " + std::to_string(si.position);
        }
    }
    Event e;
    e.kind = EventKind::StreamState;
    e.session = mNumber;
    e.streamId = id;
    e.text = what;
    mCore.event(std::move(e));
}

// ---- stream readiness (TestReceiver::Impl) ----

void TestReceiver::Impl::streamChannelsChanged(uint32_t streamId) {
    std::shared_ptr<CommandSession> command;
    int session = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(streamId);
        if (it == streams.end()) return;
        StreamInfo& si = it->second.info;
        // A stream becomes ready once, so repeated calls for it do nothing more.
        if (si.ready || si.state == StreamState::Closed) return;
        // Channels are awaited only for codecs other than 0: with video codec 1 and audio codec 0,
        // videoUp alone is enough.
        if ((si.videoCodec != 0 && !si.videoUp) || (si.audioCodec != 0 && !si.audioUp)) return;
        const Script s = currentScript();
        const Faults f = currentFaults();
        // The ready flag stays unset here, so a later call can still announce the stream once the
        // script and faults allow it.
        if (!s.streamReady || f.withholdStreamReady || f.silent) return;
        // Set under the same lock as the test above, so two channels coming up together give one
        // ready message.
        si.ready = true;
        session = si.session;
        SessionRecord* r = findSession(si.session);
        // Copying the shared pointer keeps the session alive after the lock is released, even if
        // its loop ends meanwhile.
        command = r ? r->command : nullptr;
        // Queuing does no network write, so it may happen under mCore.mutex. This takes
        // mLaterMutex second; runTimers() releases that one before it takes mCore.mutex, which
        // keeps the two from blocking each other.
        if (command) command->sendLater(StreamReadyText(streamId), s.streamReadyDelayMs);
    }
    Event e;
    e.kind = EventKind::StreamReady;
    e.session = session;
    e.streamId = streamId;
    // kNotExist tells that the stream counts as ready but had no session left to carry the
    // message.
    e.code = command ? 0 : kNotExist;
    event(std::move(e));
}

}  // namespace rcv

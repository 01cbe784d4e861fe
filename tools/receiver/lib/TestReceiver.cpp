// The test receiver: listening, the channel handshake of every connection, and the public interface.
#include "TestReceiver.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <pthread.h>
#include <sys/socket.h>

#include "Crypto.h"
#include "ReceiverCore.h"
#include "ReceiverMessages.h"

namespace rcv {

namespace {

// Runs a receiver that listens for connections, answers their handshakes and lets a test watch and
// steer them. The accept loop gives each connection a thread running serve, which checks the
// handshake record, applies any configured fault and hands the connection to a CommandSession or a
// DataSession. A command session has to log in first, because the HID, media, video and audio
// channels find their owner, key and nonces through its record. The mutex guards sessions, streams
// and messages, switchMutex guards script and faults, and connectionsMutex guards the connection
// list. The public methods copy records out under the mutex, or look up a channel there and send
// after releasing it.
constexpr int kAcceptPollMs = 100;
// 2^24 - 1, the highest client id the constructor lets the script start from.
constexpr uint32_t kMaxClientId = 16777215;
// What serve expects in a command record once the extension-follows bit is masked out.
constexpr uint16_t kCommandRecordFlags = kRecordFlagExtensions;
// One byte above the limit that serve applies to a client's own extension block; the
// OversizedExtension fault announces this size.
constexpr size_t kOversizedExtension = kMaxExtensionSize + 1;

// The TLS library writes with write(2): a peer that has gone would raise SIGPIPE. Blocking it in
// the receiver's own threads turns that into EPIPE without touching the process's disposition.
void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One kind of record of one session, of the latest with kLatestSession, or of every session with
// 0 (in session order). The caller holds the receiver's mutex.
template <class Record>
std::vector<Record> SessionRecords(const std::map<int, SessionRecord>& sessions, int session,
                                   std::vector<Record> SessionRecord::*records) {
    // With sessions 1, 2 and 3, session 0 joins the records of all three, 2 takes the second
    // alone, and kLatestSession takes those of 3, the last key of the map. An unknown number gives
    // an empty vector.
    std::vector<Record> out;
    for (const auto& [n, s] : sessions)
        if (session == 0 || n == session || (session == kLatestSession && n == sessions.rbegin()->first))
            out.insert(out.end(), (s.*records).begin(), (s.*records).end());
    return out;
}

}  // namespace

const char* StreamStateName(StreamState s) {
    switch (s) {
    case StreamState::Opened: return "opened";
    case StreamState::Started: return "started";
    case StreamState::Paused: return "paused";
    case StreamState::Stopped: return "stopped";
    case StreamState::Closed: return "closed";
    }
    // Reached by a value that none of the cases lists.
    return "?";
}

// The CA text is the bundle, so a CRL made by the PKI reaches the receiver's TLS side together
// with the CA certificate.
TlsMaterials ServerTlsFrom(const TestPki& pki) {
    TlsMaterials m;
    m.caPem = pki.caBundlePem();
    m.certPem = pki.serverCertPem();
    m.keyPem = pki.serverKeyPem();
    return m;
}

// ---- Impl ----

TestReceiver::Impl::Impl(Config c) : config(std::move(c)), script(config.script), faults(config.faults) {
    // script and faults start as copies taken from config, not from c, which has been moved from
    // by then; config must therefore be declared before them. The clamp turns a first id of 0 into
    // 1 and 20000000 into 16777215.
    nextClientId = std::clamp<uint32_t>(script.firstClientId, 1, kMaxClientId);
    nextStreamId = script.firstStreamId ? script.firstStreamId : 1;
}

// Returns a copy, so a connection keeps working with one consistent script while setScript
// replaces the shared one.
Script TestReceiver::Impl::currentScript() const {
    std::lock_guard<std::mutex> lock(switchMutex);
    return script;
}

Faults TestReceiver::Impl::currentFaults() const {
    std::lock_guard<std::mutex> lock(switchMutex);
    return faults;
}

// Returns the fault to apply to this handshake and counts its use in the same locked step, so two
// connections cannot both take the last one. With count 2 the first two handshakes of the kind get
// the fault and the third gets a default one; a negative count does not run out.
HandshakeFault TestReceiver::Impl::takeHandshakeFault(ChannelKind kind) {
    std::lock_guard<std::mutex> lock(switchMutex);
    auto it = faults.handshake.find(kind);
    if (it == faults.handshake.end() || it->second.mode == HandshakeFault::Mode::None) return {};
    HandshakeFault f = it->second;
    if (f.count >= 0) {
        int& used = handshakeFaultUses[kind];
        if (used >= f.count) return {};
        ++used;
    }
    return f;
}

// Records a breach of the protocol but does not end the connection; that is up to the caller.
// Session 0 stands for a breach seen before a session was known.
void TestReceiver::Impl::violation(int session, ChannelKind channel, uint32_t streamId, const std::string& what) {
    Event e;
    e.kind = EventKind::Violation;
    e.session = session;
    e.channel = channel;
    e.streamId = streamId;
    e.text = what;
    event(std::move(e));
}

// The caller must hold the mutex and keep it while using the pointer, which leads straight into
// the sessions map. Null when there is no such session, or none at all for kLatestSession.
SessionRecord* TestReceiver::Impl::findSession(int number) {
    if (sessions.empty()) return nullptr;
    if (number == kLatestSession) return &sessions.rbegin()->second;
    auto it = sessions.find(number);
    return it == sessions.end() ? nullptr : &it->second;
}

// Hands out a shared pointer, so the session object stays alive after the mutex is released. Null
// when the session is unknown or has no command channel set.
std::shared_ptr<CommandSession> TestReceiver::Impl::commandOf(int number) {
    std::lock_guard<std::mutex> lock(mutex);
    SessionRecord* s = findSession(number);
    return s ? s->command : nullptr;
}

// The second argument changes meaning with the channel: a stream id for video and audio, a session
// number for HID and media. Command and plain data channels give null.
std::shared_ptr<DataSession> TestReceiver::Impl::dataChannel(ChannelKind channel, uint32_t streamIdOrSession) {
    std::lock_guard<std::mutex> lock(mutex);
    if (channel == ChannelKind::Video || channel == ChannelKind::Audio) {
        auto it = streams.find(streamIdOrSession);
        if (it == streams.end()) return nullptr;
        return channel == ChannelKind::Video ? it->second.video : it->second.audio;
    }
    // For HID and media, 0 selects the latest session and 3 selects session 3.
    SessionRecord* s = findSession(streamIdOrSession == 0 ? kLatestSession : int(streamIdOrSession));
    if (!s) return nullptr;
    if (channel == ChannelKind::Hid) return s->hid;
    if (channel == ChannelKind::Media) return s->media;
    return nullptr;
}

// Runs on the accept thread until stopping is set, and is the place where ended connections are
// cleaned up during normal running.
void TestReceiver::Impl::acceptLoop() {
    while (!stopping.load()) {
        // The short wait bounds how long stop() has to wait for this thread to notice the flag.
        int w = WaitReadable(listener.get(), kAcceptPollMs);
        // Done before looking at w, so finished threads are joined on idle rounds too.
        reapConnections(false);
        if (w <= 0) continue;
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_unique<Connection>();
        c->fd.reset(fd);
        // The Connection lives on the heap, so raw stays valid when its unique_ptr moves into the
        // list.
        Connection* raw = c.get();
        // Held until the thread is stored, so whoever takes this lock does not find a listed
        // connection still lacking its thread.
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.push_back(std::move(c));
        raw->thread = std::thread([this, raw] {
            // A signal mask belongs to one thread, so each connection thread sets its own before
            // its first write.
            BlockSigpipe();
            serve(*raw);
            // Set as the last step, since it lets reapConnections take the connection out of the
            // list and join this thread.
            raw->done = true;
        });
    }
}

// Moves connections out of the list under the lock and joins their threads after releasing it, so
// a slow thread does not hold up the list. Each Connection is destroyed with finished, after its
// thread has ended.
void TestReceiver::Impl::reapConnections(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            // This loop flags every connection before the first join below, so the threads wind
            // down side by side rather than one after another.
            if (all) (*it)->stop = true;
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished)
        if (c->thread.joinable()) c->thread.join();
}

// The handshake of one connection, then the session it opens.
void TestReceiver::Impl::serve(Connection& c) {
    const int fd = c.fd.get();
    {
        Event e;
        e.kind = EventKind::Accepted;
        e.text = PeerName(fd);
        event(std::move(e));
    }
    HandshakeCodec codec(config.handshake);
    uint8_t wire[kHandshakeRecordSize];
    int rc = ReadExact(fd, wire, sizeof wire, config.handshakeTimeoutMs, &c.stop);
    if (rc != kOk) {
        // kCancel means the receiver itself is stopping, which is not reported as a failed
        // handshake. A timeout or a closed connection is, with its code.
        if (rc != kCancel) {
            Event e;
            e.kind = EventKind::HandshakeFailed;
            e.code = rc;
            e.text = "no handshake record";
            event(std::move(e));
        }
        return;
    }
    const HandshakeRecord rec = codec.decodeRecord(wire);

    // Builds, checksums and sends one reply. The checksum is computed first and then altered, and
    // as the XOR mask is not zero, a spoiled checksum always differs from the right one.
    auto reply = [&](int32_t result, uint16_t flags, bool spoil) {
        HandshakeReply r{result, flags, 0};
        r.checksum = codec.replyChecksum(r);
        if (spoil) r.checksum ^= 0x3C3C;
        uint8_t out[kHandshakeReplySize];
        codec.encodeReply(r, out);
        return WriteAll(fd, out, sizeof out, config.handshakeTimeoutMs);
    };
    // Raises the event before sending the reply, so the event has been raised by the time a client
    // can see its refusal.
    auto refuse = [&](ChannelKind kind, int32_t code, const std::string& why) {
        Event e;
        e.kind = EventKind::HandshakeRefused;
        e.channel = kind;
        e.clientId = rec.id1;
        e.streamId = rec.id2;
        e.code = code;
        e.text = why;
        event(std::move(e));
        reply(code, 0, false);
    };

    // Checked before any other field is used: with a different key, IV or seed the decoded record
    // is meaningless. The channel is not known yet, so Command merely fills the field in the
    // violation.
    if (codec.recordChecksum(rec) != rec.checksum) {
        violation(0, ChannelKind::Command, 0, "handshake record checksum does not match (key, IV or seed differ?)");
        Event e;
        e.kind = EventKind::HandshakeFailed;
        e.code = kInvalid;
        e.text = "record checksum";
        event(std::move(e));
        reply(kInvalid, 0, false);
        return;
    }
    const auto kindOpt = ChannelKindFromTag(rec.tag);
    if (!kindOpt) {
        uint8_t tagBytes[4];
        // The tag is shown lowest byte first: 0x01020304 gives the bytes 04 03 02 01.
        PutLe32(tagBytes, rec.tag);
        violation(0, ChannelKind::Command, 0, "unknown channel tag " + ToHex(tagBytes, 4));
        Event e;
        e.kind = EventKind::HandshakeFailed;
        e.code = kNotSupported;
        e.text = "unknown tag";
        event(std::move(e));
        reply(kNotSupported, 0, false);
        return;
    }
    const ChannelKind kind = *kindOpt;
    // Taken only after checksum and tag have passed, so a malformed record does not use up a
    // counted fault.
    const HandshakeFault fault = takeHandshakeFault(kind);
    // One snapshot serves this whole handshake; a setScript call from now on affects later ones.
    const Script s = currentScript();

    using Mode = HandshakeFault::Mode;
    // Ends without a reply or a further event. The Connection keeps its descriptor until
    // reapConnections destroys it.
    if (fault.mode == Mode::Close) return;
    if (fault.mode == Mode::Silent) {
        uint8_t sink[256];
        // Swallows what the client sends and answers nothing. A read that merely times out keeps
        // the loop going; it ends when the peer is gone or the receiver stops.
        while (!c.stop.load()) {
            int r = ReadExact(fd, sink, 1, 100, &c.stop);
            if (r == kEof || r == kIo) break;
        }
        return;
    }
    if (fault.mode == Mode::Delay) {
        // Sleeps in steps of 10 ms so that stopping is noticed, then goes on with the normal
        // handshake.
        auto until = SteadyMillis() + uint64_t(fault.delayMs);
        while (!c.stop.load() && SteadyMillis() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fault.mode == Mode::Refuse) {
        refuse(kind, fault.code, "refused on purpose");
        return;
    }
    // A spoiled reply still goes out, with its usual result and flags, but the connection ends
    // right after it.
    const bool spoil = fault.mode == Mode::BadChecksum;

    // ---- command channel ----
    if (kind == ChannelKind::Command) {
        int number;
        {
            // Number and record are made in one locked step and before the reply, so the session
            // can already be looked up when the client learns that it was accepted. A handshake
            // that fails later still leaves its record.
            std::lock_guard<std::mutex> lock(mutex);
            number = nextSession++;
            SessionRecord& rec2 = sessions[number];
            rec2.info.number = number;
            rec2.info.peer = PeerName(fd);
            rec2.info.handshakeFlags = rec.flags;
        }
        if (rec.id1 != 0 || rec.id2 != 0)
            violation(number, kind, 0, "command handshake identifiers are not 0");
        // Bit 14 only announces an extension block, so it is masked out first: 0x8000 and 0xC000
        // pass, while 0x4000 and 0x8001 are noted. A mismatch does not stop the handshake.
        if ((rec.flags & ~kRecordFlagExtensionFollows) != kCommandRecordFlags)
            violation(number, kind, 0, "command handshake flags " + std::to_string(rec.flags) +
                                           " lack bit 15 or carry bits other than 15 and 14");
        uint16_t flags = 0;
        if (s.extensionSupport) flags |= kReplyFlagExtensions;
        // Both switches are needed, as a block may not be announced without extension support.
        if (s.extensionSupport && s.sendExtension) flags |= kReplyFlagExtensionFollows;
        // The fault overrides the script, so the oversized header goes out even when the script
        // turns extensions off.
        if (fault.mode == Mode::OversizedExtension) flags = kReplyFlagExtensions | kReplyFlagExtensionFollows;
        {
            Event e;
            e.kind = EventKind::HandshakeAccepted;
            e.session = number;
            e.channel = kind;
            e.clientId = rec.id1;
            e.streamId = rec.id2;
            e.value = rec.flags;
            e.code = flags;
            event(std::move(e));
        }
        // Nothing may follow a spoiled reply, so the connection ends here even when the write
        // succeeded.
        if (reply(kOk, flags, spoil) != kOk || spoil) return;
        if (flags & kReplyFlagExtensionFollows) {
            const Bytes& data = s.extension;
            // The fault announces one byte more than allowed and then sends the header alone.
            // Otherwise the size is that of the script's extension, which has to fit the 16-bit
            // field.
            ExtensionHeader h{0, WallClockMillis(),
                              uint16_t(fault.mode == Mode::OversizedExtension ? kOversizedExtension : data.size())};
            // Header and encrypted data share one buffer and leave in one write; for an empty
            // extension that is just the header.
            Bytes out(kExtensionHeaderSize + (fault.mode == Mode::OversizedExtension ? 0 : data.size()));
            codec.encodeExtensionHeader(h, out.data());
            if (fault.mode != Mode::OversizedExtension && !data.empty())
                codec.cipher(true, data.data(), data.size(), out.data() + kExtensionHeaderSize);
            if (WriteAll(fd, out.data(), out.size(), config.handshakeTimeoutMs) != kOk) return;
            if (fault.mode == Mode::OversizedExtension) {
                // The client gives up; wait for it to close.
                uint8_t b;
                // Only a timeout keeps this waiting: a byte, a closed connection, an error or a
                // stop request ends it.
                while (!c.stop.load() && ReadExact(fd, &b, 1, 100, &c.stop) == kTimeout) {}
                return;
            }
        }
        // The client's block is read only when the reply offered extensions and the record
        // announced one. It comes after the receiver's own block, and both sides must keep to that
        // order.
        if ((flags & kReplyFlagExtensions) && (rec.flags & kRecordFlagExtensionFollows)) {
            uint8_t hw[kExtensionHeaderSize];
            if (ReadExact(fd, hw, sizeof hw, config.handshakeTimeoutMs, &c.stop) != kOk) {
                violation(number, kind, 0, "announced extension block did not arrive");
                return;
            }
            ExtensionHeader h = codec.decodeExtensionHeader(hw);
            // Checked before the buffer is allocated, and the connection ends because the bytes
            // that follow could no longer be told apart from the next message.
            if (h.size > kMaxExtensionSize) {
                violation(number, kind, 0, "extension size " + std::to_string(h.size) + " above 1024");
                return;
            }
            Bytes data(h.size);
            if (h.size && ReadExact(fd, data.data(), data.size(), config.handshakeTimeoutMs, &c.stop) != kOk) {
                violation(number, kind, 0, "extension data cut short");
                return;
            }
            // Decrypts in place: source and target are the same buffer.
            codec.cipher(false, data.data(), data.size(), data.data());
            if (h.flags != 0) violation(number, kind, 0, "extension header flags are not 0");
            {
                // The lock covers just the update of the record; data is copied into it because
                // the event below still needs it.
                std::lock_guard<std::mutex> lock(mutex);
                SessionInfo& info = sessions[number].info;
                info.extensionReceived = true;
                info.extension = data;
            }
            Event e;
            e.kind = EventKind::ExtensionReceived;
            e.session = number;
            e.value = h.size;
            e.text = ToHex(data);
            event(std::move(e));
        }
        // Shared, because commandOf hands further references to callers on other threads. run
        // works on this connection's thread, which finishes once it returns.
        auto session = std::make_shared<CommandSession>(*this, number, c);
        session->run();
        return;
    }

    // ---- plain data channel: no client uses one; take its bytes and note them ----
    if (kind == ChannelKind::Data) {
        Event e;
        e.kind = EventKind::HandshakeAccepted;
        e.channel = kind;
        e.clientId = rec.id1;
        e.streamId = rec.id2;
        e.value = rec.flags;
        event(std::move(e));
        if (reply(kOk, 0, spoil) != kOk || spoil) return;
        uint8_t sink[4096];
        uint64_t total = 0;
        while (!c.stop.load()) {
            // Waits in slices of 100 ms so that a stop request is seen even when the client sends
            // nothing.
            int w = WaitReadable(fd, 100);
            if (w < 0) break;
            if (w == 0) continue;
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            // 0 means the peer closed and a negative value an error; both lead to the ChannelDown
            // event, which carries the number of bytes taken.
            if (n <= 0) break;
            total += uint64_t(n);
        }
        Event down;
        down.kind = EventKind::ChannelDown;
        down.channel = kind;
        down.value = total;
        event(std::move(down));
        return;
    }

    // ---- HID, media, video, audio: they belong to a logged-in client ----
    DataSession::Setup setup;
    setup.kind = kind;
    setup.clientId = rec.id1;
    int32_t refuseCode = kNotExist;
    // Stays empty while the channel is acceptable. A text set under the lock below becomes the
    // reason for the refusal after it.
    std::string why;
    {
        // Everything the channel needs is copied into setup under one lock, so key, nonces and
        // stream data come from the same moment and setup does not point into the maps.
        std::lock_guard<std::mutex> lock(mutex);
        // A later match replaces an earlier one, so if several open sessions carry this client id,
        // the one with the highest number becomes the owner.
        SessionRecord* owner = nullptr;
        for (auto& [n, r] : sessions)
            if (r.info.loggedIn && !r.info.closed && r.info.clientId == rec.id1) owner = &r;
        if (!owner) {
            why = "no logged-in client with id " + std::to_string(rec.id1);
        } else {
            setup.session = owner->info.number;
            std::copy(owner->info.sessionKey.begin(), owner->info.sessionKey.end(), setup.key);
            if (kind == ChannelKind::Hid || kind == ChannelKind::Media) {
                // HID and media channels belong to the session and not to a stream, so the second
                // identifier has to be a fixed word for each kind.
                const uint32_t expected = kind == ChannelKind::Hid ? kHidStreamWord : kMediaStreamWord;
                if (rec.id2 != expected) why = "second identifier " + std::to_string(rec.id2) + " is not " + std::to_string(expected);
                setup.cipher = CipherKind::ChaCha20;
                // Sending uses the client's nonce and receiving uses the receiver's, the same
                // pairing as for streams below. Swapping them would make both directions
                // unreadable.
                setup.encryptNonce = kind == ChannelKind::Hid ? owner->info.clientHidNonce : owner->info.clientMediaNonce;
                setup.decryptNonce = kind == ChannelKind::Hid ? owner->info.receiverHidNonce : owner->info.receiverMediaNonce;
            } else {
                auto it = streams.find(rec.id2);
                // A stream of another client is answered like one that does not exist.
                if (it == streams.end() || it->second.info.clientId != rec.id1) {
                    why = "no stream " + std::to_string(rec.id2) + " of client " + std::to_string(rec.id1);
                } else if (it->second.info.state == StreamState::Closed) {
                    why = "stream " + std::to_string(rec.id2) + " is closed";
                } else {
                    const StreamInfo& si = it->second.info;
                    const bool video = kind == ChannelKind::Video;
                    // Codec 0 means the stream lacks this medium. setup is filled in all the same,
                    // so the violation can name the stream.
                    if ((video ? si.videoCodec : si.audioCodec) == 0)
                        why = std::string("stream has no ") + (video ? "video" : "audio");
                    setup.streamId = si.id;
                    // Streams bring their own cipher choice, unlike HID and media, which use
                    // ChaCha20.
                    setup.cipher = CipherKindFromCode(uint32_t(si.encryptionType));
                    setup.encryptNonce = video ? si.clientVideoNonce : si.clientAudioNonce;
                    setup.decryptNonce = video ? si.receiverVideoNonce : si.receiverAudioNonce;
                    setup.input = si.input;
                    // Acknowledgements apply to video alone, and the script has one switch for
                    // input streams and another for the rest.
                    setup.ackMode = video && (si.input ? s.inputVideoAck : s.videoAck);
                }
            }
        }
    }
    // Acted on only after the mutex is released. When no owner was found, the violation has
    // neither a session nor a stream taken from the maps.
    if (!why.empty()) {
        violation(setup.session, kind, setup.streamId, "handshake refused: " + why);
        refuse(kind, refuseCode, why);
        return;
    }
    // Noted as a breach, but the channel is still accepted.
    if (rec.flags != 0) violation(setup.session, kind, setup.streamId, "data channel handshake flags are not 0");
    // Tells the client about the acknowledgement mode the DataSession is built with; both must
    // come from setup.ackMode or the two sides would disagree.
    const uint16_t flags = setup.ackMode ? kReplyFlagVideoAck : 0;
    {
        Event e;
        e.kind = EventKind::HandshakeAccepted;
        e.session = setup.session;
        e.channel = kind;
        e.clientId = rec.id1;
        e.streamId = rec.id2;
        e.value = rec.flags;
        e.code = flags;
        event(std::move(e));
    }
    auto session = std::make_shared<DataSession>(*this, setup, c);
    // Attached before the reply, so the channel is set up by the time the client learns of its
    // acceptance. If the reply fails or was spoiled, detach gets the write error, or kInvalid for
    // a spoiled one.
    session->attach();
    if (int rc = reply(kOk, flags, spoil); rc != kOk || spoil) {
        session->detach(rc != kOk ? rc : kInvalid);
        return;
    }
    session->run();
}

// ---- TestReceiver ----

TestReceiver::TestReceiver(Config config) : mImpl(std::make_unique<Impl>(std::move(config))) {}

// The threads work on the Impl by reference, so they have to be joined before mImpl is destroyed.
TestReceiver::~TestReceiver() { stop(); }

// Checks the handshake settings, then the TLS material, then opens the listener. Each failure
// raises an Error event and leaves running false, so start can be called again; while running it
// returns kBusy.
int TestReceiver::start() {
    Impl& d = *mImpl;
    if (d.running.load()) return kBusy;
    if (!d.config.handshake.valid()) {
        d.event({0, EventKind::Error, 0, ChannelKind::Command, 0, 0, "", kInvalid, 0, "no handshake seed text"});
        return kInvalid;
    }
    std::string error;
    if (int rc = TlsContext::Create(d.config.tls, d.tls, error); rc != kOk) {
        d.event({0, EventKind::Error, 0, ChannelKind::Command, 0, 0, "", rc, 0, "TLS material: " + error});
        // The caller gets kInvalid whatever the cause, while the event keeps the original code and
        // the text.
        return kInvalid;
    }
    int rc = ListenLoopback(d.config.address, d.config.port, d.listener, d.boundPort);
    if (rc != kOk) {
        d.event({0, EventKind::Error, 0, ChannelKind::Command, 0, 0, "", rc, 0,
                 "cannot listen on " + d.config.address + ":" + std::to_string(d.config.port)});
        return rc;
    }
    // Cleared before the thread starts: after an earlier stop() the flag is still set and the loop
    // would end at once.
    d.stopping = false;
    d.running = true;
    d.event({0, EventKind::Listening, 0, ChannelKind::Command, 0, 0, "", 0, d.boundPort,
             d.config.address + ":" + std::to_string(d.boundPort)});
    // d refers to the Impl owned by mImpl, so the capture stays valid after start returns.
    d.acceptThread = std::thread([&d] { d.acceptLoop(); });
    return kOk;
}

// The exchange lets one caller do the work, so a second or concurrent call returns at once.
// Recorded sessions, streams and messages are not cleared here and can still be read afterwards.
void TestReceiver::stop() {
    Impl& d = *mImpl;
    if (!d.running.exchange(false)) return;
    d.stopping = true;
    // Joined first: the loop still uses the listener, and once it has ended no connection can be
    // added behind the final reapConnections.
    if (d.acceptThread.joinable()) d.acceptThread.join();
    d.listener.reset();
    d.reapConnections(true);
}

bool TestReceiver::running() const { return mImpl->running.load(); }
uint16_t TestReceiver::port() const { return mImpl->boundPort; }

// Clearing the use counts makes counted faults start over, even when the same faults are set
// again. It shares the lock with takeHandshakeFault, so new faults do not meet old counts.
void TestReceiver::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mImpl->switchMutex);
    mImpl->faults = faults;
    mImpl->handshakeFaultUses.clear();
}

Faults TestReceiver::faults() const { return mImpl->currentFaults(); }

// Leaves the id counters alone: the first client and stream ids are taken from the script once, in
// the Impl constructor.
void TestReceiver::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(mImpl->switchMutex);
    mImpl->script = script;
}

Script TestReceiver::script() const { return mImpl->currentScript(); }

// Gives access to the live log itself, not a copy, so the reference must not outlive the receiver.
EventLog& TestReceiver::events() { return mImpl->log; }

std::vector<Event> TestReceiver::violations() const {
    std::vector<Event> out;
    for (auto& e : mImpl->log.snapshot())
        if (e.kind == EventKind::Violation) out.push_back(e);
    return out;
}

std::vector<SessionInfo> TestReceiver::sessions() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    std::vector<SessionInfo> out;
    for (const auto& [n, s] : mImpl->sessions) out.push_back(s.info);
    return out;
}

// The record is copied while the lock is held, so the result does not follow later changes of the
// session.
std::optional<SessionInfo> TestReceiver::session(int number) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    SessionRecord* s = mImpl->findSession(number);
    if (!s) return std::nullopt;
    return s->info;
}

// An empty method matches every method and session 0 every session; the result keeps the order of
// the stored list.
std::vector<ReceivedMessage> TestReceiver::messages(const std::string& method, int session) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    std::vector<ReceivedMessage> out;
    for (const auto& m : mImpl->messages)
        if ((method.empty() || m.method == method) && (session == 0 || m.session == session)) out.push_back(m);
    return out;
}

// nth counts from 1 and over the whole stored list, so messages that came before the call count as
// well: with two "Login" messages stored, nth 2 returns at once and nth 3 waits for another.
std::optional<ReceivedMessage> TestReceiver::waitForMessage(const std::string& method, int timeoutMs, size_t nth) const {
    // Fixed once on the steady clock, so wake-ups for other messages do not lengthen the wait and
    // a change of the system time does not matter.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    for (;;) {
        // Counts afresh on every round, because the wait releases the mutex and messages may have
        // been added meanwhile.
        size_t seen = 0;
        for (const auto& m : mImpl->messages)
            if (m.method == method && ++seen == nth) return m;
        if (mImpl->messageArrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A last look after the timeout, since the message may have been stored between the
            // deadline and taking the mutex again.
            seen = 0;
            for (const auto& m : mImpl->messages)
                if (m.method == method && ++seen == nth) return m;
            return std::nullopt;
        }
    }
}

std::vector<StreamInfo> TestReceiver::streams() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    std::vector<StreamInfo> out;
    for (const auto& [id, s] : mImpl->streams) out.push_back(s.info);
    return out;
}

std::optional<StreamInfo> TestReceiver::stream(uint32_t streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto it = mImpl->streams.find(streamId);
    if (it == mImpl->streams.end()) return std::nullopt;
    return it->second.info;
}

// Walks the map backwards, so the matching stream with the highest id is found first. Type 0
// accepts any type.
std::optional<StreamInfo> TestReceiver::latestStream(int32_t type, int session) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    SessionRecord* owner = mImpl->findSession(session);
    if (!owner) return std::nullopt;
    for (auto it = mImpl->streams.rbegin(); it != mImpl->streams.rend(); ++it)
        if (it->second.info.session == owner->info.number && (type == 0 || it->second.info.type == type))
            return it->second.info;
    return std::nullopt;
}

// An unknown stream and one without records both give an empty vector; the same holds for
// videoFrames and audioBlocks. stream() tells the two cases apart.
std::vector<VideoConfigRecord> TestReceiver::videoConfigs(uint32_t streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto it = mImpl->streams.find(streamId);
    if (it == mImpl->streams.end()) return {};
    return {it->second.configs.begin(), it->second.configs.end()};
}

std::vector<VideoFrame> TestReceiver::videoFrames(uint32_t streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto it = mImpl->streams.find(streamId);
    if (it == mImpl->streams.end()) return {};
    return {it->second.frames.begin(), it->second.frames.end()};
}

std::vector<AudioBlock> TestReceiver::audioBlocks(uint32_t streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto it = mImpl->streams.find(streamId);
    if (it == mImpl->streams.end()) return {};
    return {it->second.blocks.begin(), it->second.blocks.end()};
}

std::vector<KeepAlivePacket> TestReceiver::keepAlivePackets() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->keepAlives;
}

std::vector<HidEvent> TestReceiver::hidEvents(int session) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return SessionRecords(mImpl->sessions, session, &SessionRecord::hidEvents);
}

std::vector<ImageRecord> TestReceiver::images(int session) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return SessionRecords(mImpl->sessions, session, &SessionRecord::images);
}

std::vector<uint32_t> TestReceiver::inputAcks(uint32_t streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    auto it = mImpl->streams.find(streamId);
    return it == mImpl->streams.end() ? std::vector<uint32_t>{} : it->second.inputAcks;
}

// ---- command channel actions ----

int TestReceiver::sendText(const std::string& json, const SendOptions& options, int session) {
    // The shared pointer keeps the session alive during send, which runs without the receiver's
    // mutex. The methods that pass JSON text end up here and share its kNotExist for a missing
    // session.
    auto c = mImpl->commandOf(session);
    return c ? c->send(json, options) : kNotExist;
}

int TestReceiver::sendRaw(const Bytes& bytes, int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->sendRaw(bytes) : kNotExist;
}

// paramsJson has to be JSON text already, as it goes into the message text and not through a
// quoting step here.
int TestReceiver::sendNotification(const std::string& method, const std::string& paramsJson, int session) {
    return sendText(NotificationText(method, paramsJson), {}, session);
}

int TestReceiver::sendCapabilities(int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->sendCapabilities() : kNotExist;
}

int TestReceiver::sendServerInformations(int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->sendServerInformations() : kNotExist;
}

int TestReceiver::sendPinCodeConfig(int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->sendPinCodeConfig() : kNotExist;
}

int TestReceiver::sendKeepAlive(int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->sendKeepAlive() : kNotExist;
}

int TestReceiver::sendStreamReady(uint32_t streamId, int session) {
    return sendText(StreamReadyText(streamId), {}, session);
}

int TestReceiver::sendStreamError(uint32_t streamId, int32_t error, int session) {
    return sendText(StreamErrorText(streamId, error), {}, session);
}

int TestReceiver::sendStreamLayoutChanged(const LayoutChange& change, int session) {
    return sendText(StreamLayoutChangedText(change), {}, session);
}

int TestReceiver::sendLock(int session) { return sendNotification("Lock", "", session); }
int TestReceiver::sendUnlock(int session) { return sendNotification("Unlock", "", session); }

// Passes the bare JSON literal true or false as the parameters, not an object.
int TestReceiver::sendSetRemoteViewEnable(bool enable, int session) {
    return sendNotification("SetRemoteViewEnable", enable ? "true" : "false", session);
}

int TestReceiver::sendKickOut(int32_t reason, int session) {
    return sendNotification("KickOut", std::to_string(reason), session);
}

int TestReceiver::sendStreamRequest(StreamRequest request, uint32_t streamId, int32_t position, int session) {
    return sendText(StreamRequestText(request, streamId, position), {}, session);
}

int TestReceiver::sendRemoteViewCount(int32_t count, int session) {
    return sendNotification("NotifyRemoteViewCount", std::to_string(count), session);
}

int TestReceiver::sendModeratorInformations(const std::vector<StreamInformation>& streams, int32_t rvSt,
                                            int32_t rvCt, int session) {
    return sendText(ModeratorInformationsText(streams, rvSt, rvCt), {}, session);
}

int TestReceiver::sendStreamNotice(StreamNotice notice, const StreamInformation& info, int session) {
    return sendText(StreamNoticeText(notice, info), {}, session);
}

int TestReceiver::sendForwardServerMessage(const std::string& jsonObject, int session) {
    return sendText(ForwardServerMessageText(jsonObject), {}, session);
}

int TestReceiver::sendVcAvailable(bool uvc, bool uac, bool speaker, std::optional<bool> occupy, int session) {
    return sendText(VcAvailableText(uvc, uac, speaker, occupy), {}, session);
}

int TestReceiver::sendVcUnavailable(int session) { return sendNotification("VCUnavailable", "", session); }

int TestReceiver::sendChannelReset(uint32_t streamId, int32_t reason, int32_t channelType, int session) {
    return sendText(ChannelResetText(streamId, reason, channelType), {}, session);
}

// ---- data channel actions ----

namespace {
// Translates a session number into the word dataChannel expects: kLatestSession becomes 0, and 3
// stays 3. A session of 0 therefore also means the latest here, whereas hidEvents and images take
// it as every session.
uint32_t SessionWord(int session) { return session == kLatestSession ? 0 : uint32_t(session); }
}  // namespace

// The packet carries the record's own timestamp, so the caller controls the time in both places.
int TestReceiver::sendTouch(const TouchRecord& touch, int session) {
    Bytes b = EncodeTouch(touch);
    return sendDataPacket(ChannelKind::Hid, SessionWord(session), kPacketData, kFlagKeyFrame, touch.timestamp, b);
}

int TestReceiver::sendMouse(const MouseRecord& mouse, int session) {
    Bytes b = EncodeMouse(mouse);
    return sendDataPacket(ChannelKind::Hid, SessionWord(session), kPacketData, kFlagKeyFrame, mouse.timestamp, b);
}

// Sends the payload unencoded and unchecked with timestamp 0, so a test can deliver records that
// EncodeTouch or EncodeMouse would not make.
int TestReceiver::sendHidRaw(const Bytes& payload, int session) {
    return sendDataPacket(ChannelKind::Hid, SessionWord(session), kPacketData, kFlagKeyFrame, 0, payload);
}

int TestReceiver::sendImage(const ImageHeader& header, const Bytes& image, int session) {
    Bytes b = EncodeImage(header, image.data(), image.size());
    return sendDataPacket(ChannelKind::Media, SessionWord(session), kPacketData, 0, 0, b);
}

int TestReceiver::sendInputVideoConfig(uint32_t streamId, uint32_t codec, uint32_t width, uint32_t height,
                                       uint32_t extra) {
    Bytes b;
    // Four 32-bit words, 16 bytes in all, in an order the peer relies on.
    LeWriter(b).u32(codec).u32(width).u32(height).u32(extra);
    return sendDataPacket(ChannelKind::Video, streamId, kPacketVideoConfig, kFlagKeyFrame, 0, b);
}

// Goes through sendFrame and not sendDataPacket, because a frame also takes an acknowledgement
// timeout. That is read from the script at each call, so setScript affects the next frame of a
// running stream.
int TestReceiver::sendInputFrame(uint32_t streamId, uint64_t timestamp, bool keyFrame, const Bytes& data) {
    auto d = mImpl->dataChannel(ChannelKind::Video, streamId);
    if (!d) return kNotExist;
    return d->sendFrame(timestamp, keyFrame, data.data(), data.size(), mImpl->currentScript().inputAckTimeoutMs);
}

int TestReceiver::sendInputAudio(uint32_t streamId, uint64_t timestamp, const Bytes& data) {
    return sendDataPacket(ChannelKind::Audio, streamId, kPacketData, kFlagKeyFrame, timestamp, data);
}

// streamIdOrSession is read by dataChannel: a stream id for video and audio, a session number or 0
// for HID and media.
int TestReceiver::sendEnd(ChannelKind channel, uint32_t streamIdOrSession) {
    return sendDataPacket(channel, streamIdOrSession, kPacketEnd, 0, 0, {});
}

int TestReceiver::sendDataKeepAlive(ChannelKind channel, uint32_t streamIdOrSession, uint64_t sync, uint64_t ack) {
    Bytes b;
    // Two 64-bit words, sync before ack, 16 bytes in all.
    LeWriter(b).u64(sync).u64(ack);
    return sendDataPacket(channel, streamIdOrSession, kPacketKeepAlive, 0, 0, b);
}

// The common way out for data packets other than input frames. Type, flags and serial are passed
// on as given, so a test can send unusual combinations, and spoilChecksum travels in the fault
// record.
int TestReceiver::sendDataPacket(ChannelKind channel, uint32_t streamIdOrSession, uint8_t type, uint8_t flags,
                                 uint64_t timestamp, const Bytes& payload, bool withSerial, uint32_t serial,
                                 bool spoilChecksum) {
    auto d = mImpl->dataChannel(channel, streamIdOrSession);
    if (!d) return kNotExist;
    DataPacketFault fault;
    fault.spoilChecksum = spoilChecksum;
    return d->sendPacket(type, flags, timestamp, payload.data(), payload.size(), withSerial, serial, fault);
}

int TestReceiver::dropSession(int session) {
    auto c = mImpl->commandOf(session);
    return c ? c->drop() : kNotExist;
}

// Acts on one data channel, where dropSession acts on the command channel. The shared pointer
// keeps the DataSession alive until drop has returned.
int TestReceiver::dropChannel(ChannelKind channel, uint32_t streamIdOrSession) {
    auto d = mImpl->dataChannel(channel, streamIdOrSession);
    return d ? d->drop() : kNotExist;
}

}  // namespace rcv

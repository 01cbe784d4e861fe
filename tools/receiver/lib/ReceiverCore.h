// The receiver's shared state behind TestReceiver, and its two connection kinds (internal).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "CommandFraming.h"
#include "DataFraming.h"
#include "Json.h"
#include "Socket.h"
#include "TestReceiver.h"
#include "Tls.h"

namespace rcv {

class CommandSession;
class DataSession;

// One accepted connection and the thread that serves it. The fd stays open until the thread has
// ended, so nothing else ever sees it closed under it.
struct Connection {
    Fd fd;
    std::atomic<bool> stop{false};  // set by TestReceiver::stop and by a drop action
    std::atomic<bool> done{false};
    std::thread thread;
};

struct SessionRecord {
    SessionInfo info;
    std::shared_ptr<CommandSession> command;  // while connected
    std::shared_ptr<DataSession> hid, media;  // while connected
    std::vector<HidEvent> hidEvents;
    std::vector<ImageRecord> images;
};

struct StreamRecord {
    StreamInfo info;
    std::shared_ptr<DataSession> video, audio;  // while connected
    std::deque<VideoConfigRecord> configs;
    std::deque<VideoFrame> frames;
    std::deque<AudioBlock> blocks;
    std::vector<uint32_t> inputAcks;
};

struct TestReceiver::Impl {
    explicit Impl(Config c);

    // ---- set once ----
    Config config;  // its script and faults are only the initial values; see below
    EventLog log;
    std::unique_ptr<TlsContext> tls;
    Fd listener;
    uint16_t boundPort = 0;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};

    // ---- switches, guarded by switchMutex ----
    mutable std::mutex switchMutex;
    Script script;
    Faults faults;
    std::map<ChannelKind, int> handshakeFaultUses;

    // ---- what happened, guarded by mutex ----
    mutable std::mutex mutex;
    std::map<int, SessionRecord> sessions;
    std::map<uint32_t, StreamRecord> streams;
    std::vector<ReceivedMessage> messages;
    std::vector<KeepAlivePacket> keepAlives;
    int nextSession = 1;
    uint32_t nextClientId = 0;
    uint32_t nextStreamId = 0;
    std::condition_variable messageArrived;  // with mutex

    // ---- connection threads, guarded by connectionsMutex ----
    std::mutex connectionsMutex;
    std::list<std::unique_ptr<Connection>> connections;

    Script currentScript() const;
    Faults currentFaults() const;
    // Takes one use of the handshake fault of a kind; Mode::None when none applies.
    HandshakeFault takeHandshakeFault(ChannelKind kind);

    void event(Event e) { log.add(std::move(e)); }
    void violation(int session, ChannelKind channel, uint32_t streamId, const std::string& what);

    void acceptLoop();
    void reapConnections(bool all);
    void serve(Connection& c);  // on the connection's thread

    // Looks a session up; kLatestSession picks the newest. Call with mutex held.
    SessionRecord* findSession(int number);
    std::shared_ptr<CommandSession> commandOf(int number);
    std::shared_ptr<DataSession> dataChannel(ChannelKind channel, uint32_t streamIdOrSession);
    // After a stream's channel came up (or when it needs none): announces "StreamReady" once all
    // the channels it expects are there. Takes mutex itself.
    void streamChannelsChanged(uint32_t streamId);
};

// The command connection after its handshake: TLS, framing, the session script.
class CommandSession final : public std::enable_shared_from_this<CommandSession> {
public:
    CommandSession(TestReceiver::Impl& core, int number, Connection& connection);
    CommandSession(const CommandSession&) = delete;
    CommandSession& operator=(const CommandSession&) = delete;

    // On the connection's thread: TLS, announcements, then messages until the connection ends.
    void run();

    // From any thread. kOk, kNotExist once the connection is gone, or the write's code.
    int send(const std::string& text, const SendOptions& options = {});
    int sendRaw(const Bytes& bytes);
    // Queues a text for the connection's thread to send after delayMs.
    void sendLater(std::string text, int delayMs);
    // Ends the connection from another thread (within about 100 ms). kOk or kNotExist.
    int drop();

    // The receiver's announcements, built from the current script; they update the session's
    // record of what the client heard (for the log-in digest).
    int sendCapabilities();
    int sendServerInformations();
    int sendPinCodeConfig();
    int sendKeepAlive();

private:
    using Handler = void (CommandSession::*)(const Envelope&, const rapidjson::Value& params);
    struct Later {
        uint64_t dueMs;
        std::string text;
    };

    void loop();
    void onPacket(const CommandPacket& packet);
    void dispatch(const Envelope& env, const rapidjson::Value& root);
    void runTimers();
    void markClosed();
    // Sends an answer to a client request, as the fault switches allow.
    // false when the answer was withheld or replaced by an error response.
    bool respond(const Envelope& env, const std::string& text);
    void closeStreamsOfSession(const char* why);

    void onClientInformations(const Envelope&, const rapidjson::Value&);
    void onCapabilities(const Envelope&, const rapidjson::Value&);
    void onLogIn(const Envelope&, const rapidjson::Value&);
    void onLogOut(const Envelope&, const rapidjson::Value&);
    void onByeBye(const Envelope&, const rapidjson::Value&);
    void onKeepAlive(const Envelope&, const rapidjson::Value&);
    void onOpenStream(const Envelope&, const rapidjson::Value&);
    void onCloseStream(const Envelope&, const rapidjson::Value&);
    void onStreamRequest(const Envelope&, const rapidjson::Value&);  // StartStream, ResumeStream, UnmuteStream
    void onStreamNotice(const Envelope&, const rapidjson::Value&);   // StopStream, PauseStream, MuteStream, volume

    static const std::map<std::string, Handler>& Handlers();

    TestReceiver::Impl& mCore;
    const int mNumber;
    Connection& mConnection;
    std::unique_ptr<TlsConnection> mTls;  // set before any send can find this session
    CommandPacketParser mParser;

    std::mutex mSendMutex;  // serialises whole packets; guards mClosed
    bool mClosed = false;

    std::mutex mLaterMutex;  // guards mLater
    std::vector<Later> mLater;

    std::atomic<uint64_t> mLastKeepAliveSent{0};
    std::mutex mSyncMutex;                 // guards mSentSyncs
    std::deque<uint64_t> mSentSyncs;       // SYNC values of our recent keep-alives
};

// One data connection after its handshake: HID, media, or a stream's video or audio channel.
class DataSession final : public std::enable_shared_from_this<DataSession> {
public:
    struct Setup {
        ChannelKind kind = ChannelKind::Hid;
        int session = 0;
        uint32_t clientId = 0;
        uint32_t streamId = 0;  // video and audio only
        CipherKind cipher = CipherKind::ChaCha20;
        uint8_t key[kSessionKeySize] = {};
        uint64_t encryptNonce = 0;  // the client's own nonce: it deciphers what we send with it
        uint64_t decryptNonce = 0;  // the receiver's nonce: the client enciphers with it
        bool ackMode = false;       // video: acknowledgement mode of this connection
        bool input = false;         // video and audio of an input stream: the receiver sends
    };

    DataSession(TestReceiver::Impl& core, const Setup& setup, Connection& connection);
    DataSession(const DataSession&) = delete;
    DataSession& operator=(const DataSession&) = delete;

    // On the connection's thread: attach() makes the channel reachable (before the handshake reply,
    // so an action right after the client's open finds it), run() reads until the connection ends,
    // detach() undoes attach() when the reply could not be sent.
    void attach();
    void run();
    void detach(int why);

    // From any thread; serialised with each other (the nonce order is the byte order).
    int sendPacket(uint8_t type, uint8_t flags, uint64_t timestamp, const uint8_t* payload, size_t len,
                   bool withSerial, uint32_t serial, const DataPacketFault& fault = {});
    // An input stream's frame: in acknowledgement mode it carries the next serial and waits for
    // the client's acknowledgement (kTimeout when none arrives in time).
    int sendFrame(uint64_t timestamp, bool keyFrame, const uint8_t* data, size_t len, int ackTimeoutMs);

    int drop();  // as CommandSession::drop
    const Setup& setup() const { return mSetup; }

private:
    void onPacket(const DataPacket& p);
    void onVideo(const DataPacket& p);
    void onAudio(const DataPacket& p);
    void onHid(const DataPacket& p);
    void onMedia(const DataPacket& p);
    void onKeepAlive(const DataPacket& p);
    void violation(const std::string& what);
    // An event of this channel, with its session, channel kind and stream filled in.
    Event channelEvent(EventKind kind) const;
    void markClosed();

    TestReceiver::Impl& mCore;
    const Setup mSetup;
    Connection& mConnection;

    std::mutex mSendMutex;  // guards mEncryptor, mClosed
    PacketCipher mEncryptor;
    bool mClosed = false;

    // Reader-thread state.
    bool mEnded = false;
    bool mHaveConfig = false;
    uint32_t mLastSerial = 0;   // of the last frame received
    uint32_t mLastAckSent = 0;  // serial of the last acknowledgement we sent

    // Input streams: the client's acknowledgements, handed from the reader to a sending thread.
    std::mutex mAckMutex;
    std::condition_variable mAckArrived;
    uint64_t mAcks = 0;          // guarded by mAckMutex
    uint32_t mLastAck = 0;       // guarded by mAckMutex
    std::atomic<uint32_t> mNextSerial{1};
};

}  // namespace rcv

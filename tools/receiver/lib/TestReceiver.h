// The test receiver: the receiver's side of the wire protocol on one loopback port, scripted for tests.
//
// Usage in a test:
//
//     rcv::TestPki pki;
//     rcv::TestPki::Create({}, pki);
//     rcv::Config config;
//     config.port = 0;                                 // ephemeral; read port() after start()
//     config.handshake = {key, ivBlock, "18-char-seed-text"};
//     config.tls = rcv::ServerTlsFrom(pki);
//     config.script.accessToken = token;
//     rcv::TestReceiver receiver(config);
//     ASSERT_EQ(receiver.start(), rcv::kOk);
//     ... point the client at 127.0.0.1:receiver.port(), with pki.caBundlePem(),
//         pki.clientCertPem() and pki.clientKeyPem() as its TLS material ...
//     auto login = receiver.events().waitFor(rcv::EventKind::LoginAccepted, 5000);
//     ASSERT_TRUE(login);
//     EXPECT_TRUE(receiver.violations().empty());
//
// Every channel (command, HID, media, each stream's video and audio) is its own TCP connection to
// the one port, told apart by its handshake tag. Command connections are numbered from 1 in the
// order they arrive ("sessions"); streams carry the receiver's own stream number (from
// Script::firstStreamId on), which is what the client must send back as "STREAM_ID".
//
// Threads: start() runs an accept thread and one thread per connection. All public operations are
// thread-safe and may be called from any thread except a MediaSink callback or an EventLog
// observer. Actions that send return once the bytes are written (or failed).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Bytes.h"
#include "DataRecords.h"
#include "EventLog.h"
#include "Handshake.h"
#include "LoginCrypto.h"
#include "Result.h"
#include "TestPki.h"
#include "Tls.h"

namespace rcv {

constexpr uint16_t kDefaultPort = 42302;
constexpr uint64_t kFeatureMediaChannel = 0x2;  // "FEATURES" bit 1: the receiver takes a media channel
constexpr int kLatestSession = -1;             // the most recent command connection

// How the receiver answers "LogIn".
enum class LoginPolicy {
    CheckDigest,  // accept when the PIN-code digest matches (user name, access token, records), else refuse
    AcceptAll,    // accept whatever digest arrives
    RefuseAll,    // always refuse with Script::refuseResult
};

// The receiver's side of a session: what it announces and how it answers.
struct Script {
    // "SetCapabilities"
    uint64_t features = kFeatureMediaChannel;
    uint32_t capsFlags = 0;
    uint32_t capsVersion = 1;
    uint32_t width = 1920;
    uint32_t height = 1080;
    std::string options = "{}";  // the "OPT" object, ready JSON
    // "UpdateServerInformations"
    std::string hostname = "test-receiver";
    std::string mac = "02:00:5e:10:00:01";
    std::string model = "TR-1";
    std::string vendor = "Kestrafin";
    // "SetPinCodeConfig"
    int32_t pinCodeType = 1;  // 1 to 4
    int32_t pinCodeLength = 4;
    // Send the three announcements right after TLS is up.
    bool announce = true;

    LoginPolicy login = LoginPolicy::CheckDigest;
    Bytes accessToken;                // what CheckDigest expects inside the digest (at most 32 bytes)
    int32_t refuseResult = kAccess;   // "RESULT" of a refused log-in (negative)
    uint32_t firstClientId = 17;      // "CLIENT_ID"s are handed out from here (1 to 16,777,215)

    bool answerKeepAlive = true;      // reply to each client "KeepAlive" with one of ours
    int keepAliveIntervalMs = 3000;   // and send one at least this often while logged in (0: never)

    uint32_t firstStreamId = 101;     // the receiver's stream numbers start here
    bool streamReady = true;          // send "StreamReady" once all of a stream's channels are up
    int streamReadyDelayMs = 0;
    bool videoAck = true;             // ask output streams' video channels for acknowledgements
    bool inputVideoAck = true;        // ask input streams' clients to acknowledge our frames
    int inputAckTimeoutMs = 5000;     // how long sendInputFrame waits for the client's acknowledgement

    bool extensionSupport = true;     // command channel reply bit 15
    bool sendExtension = true;        // with bit 14 and our own extension block
    Bytes extension;                  // its bytes (may be empty: a header with size 0)

    // Memory: keep payload bytes of frames, audio blocks and images (tests); the program keeps
    // sizes only and hands the bytes to its MediaSink.
    bool keepMediaData = true;
    size_t maxRecordsPerStream = 0;   // 0: keep every frame/block record
    bool mediaEvents = true;          // one event per frame, block, image and HID record
};

// A fault applied to the handshakes of one channel kind.
struct HandshakeFault {
    enum class Mode {
        None,
        Refuse,             // reply with result `code`
        BadChecksum,        // reply accepted, with a wrong checksum
        Silent,             // read the record, never answer
        Close,              // read the record, close the connection
        Delay,              // answer normally after delayMs
        OversizedExtension, // command channel: announce an extension block of 1,025 bytes
    };
    Mode mode = Mode::None;
    int32_t code = kAccess;
    int delayMs = 0;
    int count = -1;  // how many connections of the kind it applies to, from now on; -1: all
};

// Faults switched on demand; setFaults() replaces them while the receiver runs.
struct Faults {
    std::map<ChannelKind, HandshakeFault> handshake;
    std::set<std::string> withholdResponse;   // requests of these methods get no answer
    std::map<std::string, int> responseDelayMs;  // answers to these methods go out late
    std::map<std::string, int32_t> errorResponse;  // answer these with {"ID":id,"ERROR":code}
    std::set<std::string> dropOnMethod;       // close the command connection when one arrives
    bool silent = false;                      // after TLS, send nothing at all (no script, no answers)
    bool withholdKeepAlive = false;           // neither answer nor send "KeepAlive"
    bool withholdStreamReady = false;
    bool withholdAcks = false;                // output streams: acknowledge no frame
    int ackDelayMs = 0;
    int32_t ackSerialDelta = 0;               // acknowledge serial + delta instead of the frame's serial
};

struct Config {
    std::string address = "127.0.0.1";  // loopback only ("127.0.0.1" or "::1")
    uint16_t port = kDefaultPort;        // 0: ephemeral
    HandshakeSecrets handshake;
    TlsMaterials tls;
    Script script;
    Faults faults;
    int handshakeTimeoutMs = 30000;      // for a connection to deliver its record, and for TLS
    size_t maxPayload = 8 * 1024 * 1024; // larger data packets are a client fault
    class MediaSink* sink = nullptr;     // not owned; must outlive stop()
};

// The receiver's TLS material from a TestPki: its server certificate and key, and the CA for
// client certificates.
TlsMaterials ServerTlsFrom(const TestPki& pki);

// ---- What the receiver saw ----

struct ReceivedMessage {
    uint64_t atMs = 0;
    int session = 0;
    int kind = 0;  // 1 request, 2 response, 3 error response, 4 notification, 0 not an envelope
    std::string method;
    int32_t id = -1;
    std::string text;  // the JSON text as received
};

// Reads a member of PARAMS (typed as the protocol's value types), or PARAMS itself.
std::optional<int64_t> ParamInt(const ReceivedMessage& m, const char* key);     // int32
std::optional<uint64_t> ParamUint(const ReceivedMessage& m, const char* key);   // uint64 (uint32 included)
std::optional<std::string> ParamString(const ReceivedMessage& m, const char* key);
std::optional<std::string> ParamBase64(const ReceivedMessage& m, const char* key);  // decoded
std::optional<bool> ParamBool(const ReceivedMessage& m, const char* key);
std::optional<int64_t> ParamsAsInt(const ReceivedMessage& m);
std::optional<std::string> ParamsText(const ReceivedMessage& m);  // PARAMS as compact JSON

// The client's "UpdateClientInformations".
struct ClientInfo {
    std::string appName, appVersion, model, vendor;
    int32_t osType = 0;
    uint32_t version = 0;
    int32_t appType = 0;
};

struct SessionInfo {
    int number = 0;
    std::string peer;
    bool tls = false;
    std::string tlsDescription;
    std::string clientSubject;     // the client certificate's subject
    uint16_t handshakeFlags = 0;   // of the client's record
    bool extensionReceived = false;
    Bytes extension;               // the client's extension block (its application type byte)
    bool haveCaps = false;
    ClientCaps caps;
    bool haveInfo = false;
    ClientInfo info;
    ServerCaps serverCaps;         // as last announced
    PinConfig pinConfig;           // as the client last heard it
    int loginAttempts = 0;
    bool loggedIn = false;
    uint32_t clientId = 0;
    std::string userName;
    std::array<uint8_t, 32> sessionKey{};
    uint64_t clientHidNonce = 0, clientMediaNonce = 0;
    uint64_t receiverHidNonce = 0, receiverMediaNonce = 0;
    bool hidUp = false, mediaUp = false;
    uint64_t lastClientSync = 0;   // SYNC of the client's last "KeepAlive"
    bool byeBye = false;
    bool closed = false;
};

enum class StreamState { Opened, Started, Paused, Stopped, Closed };
const char* StreamStateName(StreamState s);

struct StreamInfo {
    uint32_t id = 0;      // the receiver's number
    int session = 0;
    uint32_t clientId = 0;
    int32_t type = 0;     // 1 screen, 2 remote view, 3 conference input, 4 speaker
    std::string name;
    int32_t encryptionType = 0, videoCodec = 0, width = 0, height = 0, audioCodec = 0;
    int32_t sampleRate = 0, channels = 0, bitsPerChannel = 0, framesPerChunk = 0, position = 0;
    uint64_t clientVideoNonce = 0, clientAudioNonce = 0;      // from "OpenStream"
    uint64_t receiverVideoNonce = 0, receiverAudioNonce = 0;  // from our answer
    StreamState state = StreamState::Opened;
    bool muted = false;
    uint32_t volume = 0;
    bool input = false;          // types 2 and 3: the receiver sends
    bool videoAck = false;       // acknowledgement mode of its video channel
    bool videoUp = false, audioUp = false;
    bool ready = false;          // "StreamReady" sent
    bool videoEnded = false, audioEnded = false;
    size_t frames = 0, audioBlocks = 0;
    uint64_t videoBytes = 0, audioBytes = 0;
    int32_t closeReason = 0;
};

struct VideoConfigRecord {
    uint64_t atMs = 0;
    uint64_t timestamp = 0;
    uint8_t flags = 0;
    uint32_t codec = 0, width = 0, height = 0, extra = 0;
};

struct VideoFrame {
    uint64_t atMs = 0;
    uint64_t timestamp = 0;
    uint8_t flags = 0;
    bool keyFrame = false;
    bool hasSerial = false;
    uint32_t serial = 0;
    size_t size = 0;
    Bytes data;  // empty unless Script::keepMediaData
};

struct AudioBlock {
    uint64_t atMs = 0;
    uint64_t timestamp = 0;
    uint8_t flags = 0;
    size_t size = 0;
    Bytes data;
};

struct KeepAlivePacket {
    uint64_t atMs = 0;
    int session = 0;
    ChannelKind channel = ChannelKind::Hid;
    uint32_t streamId = 0;
    uint64_t sync = 0, ack = 0;
};

struct HidEvent {
    enum class Kind { Mouse, Touch, RemoteTouch, Raw };
    uint64_t atMs = 0;
    int session = 0;
    Kind kind = Kind::Raw;
    uint8_t flags = 0;
    uint64_t packetTimestamp = 0;
    MouseRecord mouse;
    TouchRecord touch;
    Bytes raw;
};

struct ImageRecord {
    uint64_t atMs = 0;
    int session = 0;
    ImageHeader header;
    size_t size = 0;
    Bytes data;
};

// Gets media as it arrives, on the data connection's thread (keep it short; do not call back
// into the receiver). The program writes its output files through one of these.
class MediaSink {
public:
    virtual ~MediaSink() = default;
    virtual void onVideoConfig(const StreamInfo&, const VideoConfigRecord&) {}
    virtual void onVideoFrame(const StreamInfo&, const VideoFrame&, const uint8_t* /*data*/, size_t /*len*/) {}
    virtual void onAudioBlock(const StreamInfo&, const AudioBlock&, const uint8_t* /*data*/, size_t /*len*/) {}
    virtual void onImage(const ImageRecord&, const uint8_t* /*data*/, size_t /*len*/) {}
    virtual void onStreamClosed(const StreamInfo&) {}
};

// ---- Sending ----

struct SendOptions {
    bool spoilChecksum = false;
    bool byteAtATime = false;  // one TLS record per byte, byteDelayMs apart
    int byteDelayMs = 1;
    bool longHeader = false;   // the 8-byte header even without a binary part
    Bytes binary;              // a binary part after the text
    uint8_t flags = 0;         // header flag bits 15-14
    long lengthOverride = -1;  // a header that lies about the text length
};

// The receiver's stream controls, all {"STREAM_ID"} except start and layout with "POSITION".
enum class StreamRequest { Mute, Unmute, Start, Stop, Pause, Resume, KeyFrame, SetLayoutPosition };
// The eleven stream-information notifications.
enum class StreamNotice {
    ClientLogIn, ClientLogOut, StreamOpened, StreamClosed, StreamStarted, StreamStopped, StreamPaused,
    StreamResumed, StreamMuted, StreamUnmuted, StreamLayoutChanged
};
const char* StreamRequestMethod(StreamRequest r);
const char* StreamNoticeMethod(StreamNotice n);

// One stream object of the informations notifications (short lower-case keys).
struct StreamInformation {
    uint32_t clientId = 0, streamId = 0;
    std::string name;
    int32_t st = 0, as = 0, ps = 0, at = 0, ot = 0;
    std::string av;
    uint64_t ts = 0;
};

struct LayoutChange {
    uint32_t streamId = 0;
    int32_t position = 1;
    int32_t x = 0, y = 0, width = 1920, height = 1080;
    int32_t numOfProjectings = 1;
    std::optional<int32_t> fpsMaximum;
};

class TestReceiver final {
public:
    explicit TestReceiver(Config config);
    ~TestReceiver();  // stops
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    // Listens and accepts. kOk; kBusy when running; kInvalid for a bad configuration (no handshake
    // secrets, TLS material that does not load, a non-loopback address); kIo when the port is taken.
    int start();
    // Closes every connection and joins every thread. Idempotent.
    void stop();
    bool running() const;
    uint16_t port() const;

    void setFaults(const Faults& faults);
    Faults faults() const;
    void setScript(const Script& script);  // applies to what happens from now on
    Script script() const;

    // ---- Observation ----
    EventLog& events();
    std::vector<Event> violations() const;  // the Violation events so far
    std::vector<SessionInfo> sessions() const;
    std::optional<SessionInfo> session(int number = kLatestSession) const;
    // Messages the client sent, optionally only one method and one session (0: all sessions).
    std::vector<ReceivedMessage> messages(const std::string& method = "", int session = 0) const;
    // Waits for the n-th message (counting from 1) of a method from any session.
    std::optional<ReceivedMessage> waitForMessage(const std::string& method, int timeoutMs, size_t nth = 1) const;
    std::vector<StreamInfo> streams() const;
    std::optional<StreamInfo> stream(uint32_t streamId) const;
    // The latest stream of a session with that type (0: any type).
    std::optional<StreamInfo> latestStream(int32_t type = 0, int session = kLatestSession) const;
    std::vector<VideoConfigRecord> videoConfigs(uint32_t streamId) const;
    std::vector<VideoFrame> videoFrames(uint32_t streamId) const;
    std::vector<AudioBlock> audioBlocks(uint32_t streamId) const;
    std::vector<KeepAlivePacket> keepAlivePackets() const;
    std::vector<HidEvent> hidEvents(int session = 0) const;
    std::vector<ImageRecord> images(int session = 0) const;
    // Serials of the input-stream frames the client acknowledged.
    std::vector<uint32_t> inputAcks(uint32_t streamId) const;

    // ---- Command channel: the receiver's messages ----
    // All return kOk, kNotExist (no such session or its connection is gone), or the send's code.
    int sendText(const std::string& json, const SendOptions& options = {}, int session = kLatestSession);
    int sendRaw(const Bytes& bytes, int session = kLatestSession);  // bytes on the TLS stream, unframed
    int sendNotification(const std::string& method, const std::string& paramsJson = "",
                         int session = kLatestSession);
    // The announcements again. Each one replaces what the log-in digest check expects the client
    // to have heard (a client folds the last capabilities and PIN-code configuration into its digest).
    int sendCapabilities(int session = kLatestSession);         // from the current Script, fresh nonce
    int sendServerInformations(int session = kLatestSession);
    int sendPinCodeConfig(int session = kLatestSession);        // fresh nonce and timestamp
    int sendKeepAlive(int session = kLatestSession);
    int sendStreamReady(uint32_t streamId, int session = kLatestSession);
    // A client reads this "STREAM_ID" as its own (local) stream number, not the receiver's: pass the
    // number the client uses when the test means a particular stream.
    int sendStreamError(uint32_t streamId, int32_t error, int session = kLatestSession);
    int sendStreamLayoutChanged(const LayoutChange& change, int session = kLatestSession);
    int sendLock(int session = kLatestSession);
    int sendUnlock(int session = kLatestSession);
    int sendSetRemoteViewEnable(bool enable, int session = kLatestSession);
    int sendKickOut(int32_t reason, int session = kLatestSession);
    int sendStreamRequest(StreamRequest request, uint32_t streamId, int32_t position = 1,
                          int session = kLatestSession);
    int sendRemoteViewCount(int32_t count, int session = kLatestSession);
    int sendModeratorInformations(const std::vector<StreamInformation>& streams, int32_t rvSt, int32_t rvCt,
                                  int session = kLatestSession);
    int sendStreamNotice(StreamNotice notice, const StreamInformation& info, int session = kLatestSession);
    int sendForwardServerMessage(const std::string& jsonObject, int session = kLatestSession);
    int sendVcAvailable(bool uvc, bool uac, bool speaker, std::optional<bool> occupy = std::nullopt,
                        int session = kLatestSession);
    int sendVcUnavailable(int session = kLatestSession);
    int sendChannelReset(uint32_t streamId, int32_t reason, int32_t channelType, int session = kLatestSession);

    // ---- Data channels ----
    int sendTouch(const TouchRecord& touch, int session = kLatestSession);
    int sendMouse(const MouseRecord& mouse, int session = kLatestSession);
    int sendHidRaw(const Bytes& payload, int session = kLatestSession);
    int sendImage(const ImageHeader& header, const Bytes& image, int session = kLatestSession);
    // Input streams (the receiver sends): configuration, frames (waiting for the client's
    // acknowledgement in acknowledgement mode: kTimeout when none came in time), audio, the end.
    int sendInputVideoConfig(uint32_t streamId, uint32_t codec, uint32_t width, uint32_t height, uint32_t extra = 0);
    int sendInputFrame(uint32_t streamId, uint64_t timestamp, bool keyFrame, const Bytes& data);
    int sendInputAudio(uint32_t streamId, uint64_t timestamp, const Bytes& data);
    int sendEnd(ChannelKind channel, uint32_t streamIdOrSession);
    int sendDataKeepAlive(ChannelKind channel, uint32_t streamIdOrSession, uint64_t sync, uint64_t ack);
    // Any packet on a channel (HID and media: by session number, 0 for the latest; video and audio:
    // by the receiver's stream number),
    // spoiled as asked: for data after an end packet, unknown types, bad checksums.
    int sendDataPacket(ChannelKind channel, uint32_t streamIdOrSession, uint8_t type, uint8_t flags,
                       uint64_t timestamp, const Bytes& payload, bool withSerial = false, uint32_t serial = 0,
                       bool spoilChecksum = false);

    // ---- Dropping connections ----
    int dropSession(int session = kLatestSession);                       // the command connection
    int dropChannel(ChannelKind channel, uint32_t streamIdOrSession);    // one data connection

    struct Impl;  // internal; declared here so the connection classes can reach it

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace rcv

// Data channels against the test receiver after a real log-in: keep-alives, records, configuration and frames deciphered there; its packets, refusals, drops and silence.
#include "DataChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ChannelHandshake.h"
#include "CommandChannel.h"
#include "DataEncryptor.h"
#include "RPCCommon.h"
#include "ReceiverSession.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using test::Random64;

// Runs DataChannel over loopback connections and checks both ends. ChannelRecorder turns the
// channel's callbacks into an ordered text log plus a separate packet list, guarded by one mutex,
// so a test can compare whole histories. The fixture supplies the log-in, client id, nonces and
// session key from which each channel's configuration is built, and the receiver's event log shows
// what arrived there. The two sides run on their own threads, so a test waits for an event before
// it reads a result that the other side produces. The last test replaces the receiver with
// StalledPeer, a bare socket that stops reading, and therefore installs the handshake key material
// itself.
constexpr int kWaitMs = 10000;
constexpr uint32_t kVideoBufferSize = 2097152;
constexpr uint32_t kHidBufferSize = 65536;
constexpr int32_t kStreamTypeScreen = 1;
constexpr int32_t kCodecH264 = 2;

// Writes the low n bytes of v, lowest first: 1920 (0x780) with n = 4 gives 80 07 00 00. n must not
// exceed 8, since shifting a 64-bit value by 64 or more is undefined.
void PutLE(unsigned char* out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Makes content that can be rebuilt from size and seed, so the expected frame need not be kept. i
// * 7 alone repeats every 256 bytes; i >> 9 adds one more per 512 bytes, so with seed 0 byte 0 is
// 0 but byte 512 is 1, and a block delivered in the wrong place shows up.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + seed * 31 + (i >> 9));
    return b;
}

// Every data-channel call, as text, and every packet; calls come from the test thread and
// the channel's receiver thread.
class ChannelRecorder final : public DataChannel::Listener {
public:
    // Owns a copy of the payload, so a test can examine it after the callback has returned.
    struct Packet {
        unsigned char type, flags;
        uint64_t timestamp;
        Bytes data;
    };

    void onDataChannelHandshakeFailed(DataChannel*, int error) override { add("handshake failed " + std::to_string(error)); }
    void onDataChannelHandshakeDone(DataChannel*) override { add("handshake done"); }
    void onDataChannelConnectionFailed(DataChannel*, int error) override
    {
        add("connection failed " + std::to_string(error));
    }
    void onDataChannelConnected(DataChannel*) override { add("connected"); }
    void onDataChannelDisconnected(DataChannel*) override { add("disconnected"); }
    // Packets go to their own list and leave no entry in mEvents, so exact comparisons of the
    // event list do not depend on how much data came in.
    void onDataChannelDataReady(DataChannel*, unsigned char type, unsigned char flags, uint64_t timestamp,
                                const char* data, int len) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        // A len of 0 yields an empty vector, which is how an end packet is recorded.
        mPackets.push_back({type, flags, timestamp, Bytes(data, data + len)});
        mChanged.notify_all();
    }
    void onDataChannelReadTimeout(DataChannel*) override { add("read timeout"); }
    void onDataChannelError(DataChannel*, int error) override
    {
        {
            // The lock is released before add() runs, because add() takes the same non-recursive
            // mutex. Storing the thread id first means that whoever has seen the error entry also
            // finds the id set.
            std::lock_guard<std::mutex> lock(mLock);
            mErrorThread = std::this_thread::get_id();
        }
        add("error " + std::to_string(error));
    }

    // Returns a copy taken under the lock, since the receiver thread may append while the caller
    // compares.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    std::thread::id errorThread()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mErrorThread;
    }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mPackets;
    }
    // Counts entries since the recorder was created, not since the call, so it returns at once if
    // n are already there. It gives false after kWaitMs; more than n entries also satisfy it.
    bool waitForEvents(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return mEvents.size() >= n; });
    }
    bool waitForPackets(size_t n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return mPackets.size() >= n; });
    }

private:
    void add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(std::move(e));
        mChanged.notify_all();
    }

    std::mutex mLock;
    // Shared by both waits. A wake-up may be for the other list, so each wait checks its own size
    // again.
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<Packet> mPackets;
    std::thread::id mErrorThread;
};

using Events = std::vector<std::string>;

// A receiver, a command channel logged in with the PIN-code digest, and the session key
// derived on this side.
class DataChannelE2ETest : public test::ReceiverSessionTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside a helper returns only from that helper. The macro ends SetUp as
        // well, before the log-in results are used below.
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(BaseConfig()));
        // The receiver's nonce comes first and this side's second, the same order openStream uses
        // for video.
        hidConfig = channelConfig(kDataCipherChaCha20, logInResult.hidNonce, logInParams.hidNonce, kHidBufferSize);
    }

    void TearDown() override { closeSession(false); }

    // Opens a screen stream on the receiver with that cipher; the configuration of its
    // video channel.
    std::optional<rcv::StreamInfo> openStream(int32_t cipher, ChannelConfig* videoConfig)
    {
        StreamConfig stream;
        Reset(&stream);
        stream.type = kStreamTypeScreen;
        std::strcpy(stream.name, "screen");
        stream.encryptionType = cipher;
        stream.videoCodec = kCodecH264;
        stream.width = 1920;
        stream.height = 1080;
        stream.videoNonce = Random64();
        // Remembers where the event log ends before the request goes out. A test that opens
        // several streams would otherwise match the StreamOpened of an earlier one and get its id.
        const size_t from = receiver->events().size();
        const int id = command->regRequest(kMethodIdString[kMethodIdOpenStream]);
        char text[kMessageBufferSize];
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns one. A failure here is recorded and the wait below still
        // runs.
        EXPECT_GT(ToJsonString(&stream, id, text, sizeof text), 0);
        EXPECT_EQ(command->send(text), 0);
        const auto opened = receiver->events().waitFor(rcv::EventKind::StreamOpened, kWaitMs, from);
        if (!opened)
            return std::nullopt;
        // videoConfig is written only when the receiver knows the stream; otherwise the caller's
        // value stays and the result is empty, so callers must check the result first.
        auto info = receiver->stream(opened->streamId);
        if (info)
            *videoConfig = channelConfig(static_cast<uint32_t>(cipher), info->receiverVideoNonce, stream.videoNonce,
                                         kVideoBufferSize);
        return info;
    }

    // The HID channel belongs to no opened stream: it passes a fixed stream word where a video
    // channel passes its stream id.
    int openHid(DataChannel& channel, ChannelRecorder& recorder)
    {
        return channel.open(&recorder, "127.0.0.1", receiver->port(), clientId, rcv::kHidStreamWord, &hidConfig);
    }

    ChannelConfig hidConfig{};
};

TEST_F(DataChannelE2ETest, HidKeepAlivesAndRecordsAreDecipheredByTheReceiver)
{
    // Declared before the channel, so it is destroyed after it; the channel holds a pointer to it
    // and calls it from another thread.
    ChannelRecorder recorder;
    DataChannel hid(kChannelTypeHid);
    ASSERT_EQ(openHid(hid, recorder), 0);
    // There is no wait here: both calls must have been made by the time open() returns.
    EXPECT_EQ(recorder.events(), (Events{"handshake done", "connected"}));

    ASSERT_EQ(hid.sendKeepAlive(5, 7), 0);
    const Bytes record = {0xEE, 1, 2, 3, 4, 5};  // not a mouse or touch record: kept raw
    ASSERT_EQ(hid.send(0, kDataPacketFlagKeyFrame, 4321, reinterpret_cast<const char*>(record.data()),
                       static_cast<int>(record.size()), 0),
              0);
    // Values beyond 32 bits check the full width of both fields: cut to 32 bits, 1 << 40 would
    // arrive as 0.
    ASSERT_EQ(hid.sendKeepAlive(0xFFFFFFFFFFFFFFFFull, 1ull << 40), 0);
    // A successful send says nothing about the receiver having processed the packet, so both kinds
    // are awaited before the lists are read.
    ASSERT_TRUE(receiver->events().waitForCount(
        [](const rcv::Event& e) { return e.kind == rcv::EventKind::KeepAlivePacket; }, 2, kWaitMs));
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::HidRecord, kWaitMs));

    const auto keepAlives = receiver->keepAlivePackets();
    ASSERT_EQ(keepAlives.size(), 2u);
    EXPECT_EQ(keepAlives[0].sync, 5u);
    EXPECT_EQ(keepAlives[0].ack, 7u);
    EXPECT_EQ(keepAlives[1].sync, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(keepAlives[1].ack, 1ull << 40);
    const auto hidEvents = receiver->hidEvents(sessionNumber);
    ASSERT_EQ(hidEvents.size(), 1u);
    EXPECT_EQ(hidEvents[0].raw, record);
    EXPECT_EQ(hidEvents[0].packetTimestamp, 4321u);
    EXPECT_TRUE(receiver->violations().empty());

    hid.close();
    EXPECT_EQ(recorder.events().back(), "disconnected");
}

TEST_F(DataChannelE2ETest, VideoConfigurationAndFramesArriveUnderEveryCipher)
{
    struct Case {
        const char* name;
        int32_t cipher;
        bool ack;  // the receiver asks for acknowledgements: frames carry serial blocks
    };
    // ChaCha20 appears twice so that one cipher is tried with and without serial blocks.
    const Case cases[] = {{"plain", 0, true}, {"ChaCha20", 1, true}, {"Salsa20", 2, true}, {"ChaCha20", 1, false}};
    // The sizes run from a single byte to 1048576, half of kVideoBufferSize. They are deliberately
    // out of order, so a small frame follows a large one and leftovers of the earlier frame would
    // be noticed.
    const size_t frameSizes[] = {100000, 1, 1048576, 4096};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ack ? " ack" : ""));
        // Changes one field in a copy of the current script and leaves the rest as it is. This
        // comes before the stream is opened, whose acknowledgement mode is read back further down.
        rcv::Script script = receiver->script();
        script.videoAck = c.ack;
        receiver->setScript(script);
        ChannelConfig videoConfig{};
        const auto stream = openStream(c.cipher, &videoConfig);
        ASSERT_TRUE(stream);
        // A new recorder per case restarts the packet count at zero, which waitForPackets below
        // relies on.
        ChannelRecorder recorder;
        DataChannel video(kChannelTypeVideo);
        ASSERT_EQ(video.open(&recorder, "127.0.0.1", receiver->port(), clientId, stream->id, &videoConfig), 0);

        // Four 32-bit little-endian fields: codec, width, height and a zero. The first three are
        // compared with what the receiver parsed.
        unsigned char configuration[16];
        PutLE(configuration, kCodecH264, 4);
        PutLE(configuration + 4, 1920, 4);
        PutLE(configuration + 8, 1080, 4);
        PutLE(configuration + 12, 0, 4);
        ASSERT_EQ(video.send(kDataPacketTypeVideoConfig, kDataPacketFlagKeyFrame, 1000,
                             reinterpret_cast<const char*>(configuration), 16, 0),
                  0);
        // The receiver notes the channel's mode once it is up on its side.
        ASSERT_TRUE(receiver->events().waitFor(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.streamId == stream->id; },
            kWaitMs));
        const bool withAck = receiver->stream(stream->id)->videoAck;
        ASSERT_EQ(withAck, c.ack);
        for (size_t k = 0; k < std::size(frameSizes); ++k) {
            const Bytes frame = Pattern(frameSizes[k], static_cast<unsigned>(k));
            // With acknowledgements, frame 0 carries the key-frame and serial flags and later
            // frames the serial flag alone. Without them, frame 0 has only the key-frame flag and
            // the others have none.
            const unsigned char flags = static_cast<unsigned char>((k == 0 ? kDataPacketFlagKeyFrame : 0) |
                                                                   (withAck ? kDataPacketFlagSerial : 0));
            // The serial starts at 1 and is passed in either mode; the flag decides whether the
            // frame carries it, as the hasSerial check below confirms.
            ASSERT_EQ(video.send(kDataPacketTypeData, flags, 2000 + k, reinterpret_cast<const char*>(frame.data()),
                                 static_cast<int>(frame.size()), static_cast<unsigned>(k + 1)),
                      0);
        }
        // Filtered by stream id, because the receiver's log still holds the frames of the earlier
        // cases.
        ASSERT_TRUE(receiver->events().waitForCount(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::VideoFrame && e.streamId == stream->id; },
            std::size(frameSizes), kWaitMs));

        const auto configs = receiver->videoConfigs(stream->id);
        ASSERT_EQ(configs.size(), 1u);
        EXPECT_EQ(configs[0].codec, static_cast<uint32_t>(kCodecH264));
        EXPECT_EQ(configs[0].width, 1920u);
        EXPECT_EQ(configs[0].height, 1080u);
        EXPECT_EQ(configs[0].timestamp, 1000u);
        const auto frames = receiver->videoFrames(stream->id);
        ASSERT_EQ(frames.size(), std::size(frameSizes));
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].data, Pattern(frameSizes[k], static_cast<unsigned>(k))) << "frame " << k;
            EXPECT_EQ(frames[k].timestamp, 2000 + k);
            EXPECT_EQ(frames[k].keyFrame, k == 0);
            EXPECT_EQ(frames[k].hasSerial, withAck);
            if (withAck) {
                EXPECT_EQ(frames[k].serial, k + 1);
            }
        }
        // In acknowledgement mode the receiver answers each frame with its serial, which
        // this side deciphers with its own nonce.
        if (withAck) {
            ASSERT_TRUE(recorder.waitForPackets(std::size(frameSizes)));
            const auto acks = recorder.packets();
            for (size_t k = 0; k < acks.size(); ++k) {
                EXPECT_EQ(acks[k].type, kDataPacketTypeVideoAck);
                // Fatal, because the next line reads four bytes from the payload.
                ASSERT_GE(acks[k].data.size(), 4u);
                EXPECT_EQ(u32(acks[k].data.data()), k + 1);
            }
        }
        // Reports each violation as a failure of its own, with its text, under the case name set
        // by SCOPED_TRACE.
        for (const rcv::Event& v : receiver->violations())
            ADD_FAILURE() << rcv::FormatEvent(v);
    }
}

TEST_F(DataChannelE2ETest, ReceiverPacketsReachTheListenerExceptKeepAlives)
{
    ChannelRecorder recorder;
    DataChannel hid(kChannelTypeHid);
    ASSERT_EQ(openHid(hid, recorder), 0);
    // open() can return before the receiver has registered the channel, and the sends below
    // address it by session number.
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::ChannelUp, kWaitMs));
    const rcv::Bytes raw = {0xE0, 9, 8, 7};
    ASSERT_EQ(receiver->sendDataKeepAlive(rcv::ChannelKind::Hid, static_cast<uint32_t>(sessionNumber), 3, 4),
              rcv::kOk);
    ASSERT_EQ(receiver->sendHidRaw(raw, sessionNumber), rcv::kOk);
    ASSERT_EQ(receiver->sendDataKeepAlive(rcv::ChannelKind::Hid, static_cast<uint32_t>(sessionNumber), 5, 6),
              rcv::kOk);
    // The end packet also serves as a marker. The connection keeps order, so once it has arrived
    // both keep-alives have been handled, and a count of exactly two packets proves they were not
    // passed on.
    ASSERT_EQ(receiver->sendEnd(rcv::ChannelKind::Hid, static_cast<uint32_t>(sessionNumber)), rcv::kOk);
    ASSERT_TRUE(recorder.waitForPackets(2));

    const auto packets = recorder.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, kDataPacketTypeData);
    EXPECT_EQ(packets[0].flags, kDataPacketFlagKeyFrame);
    EXPECT_EQ(packets[0].data, Bytes(raw.begin(), raw.end()));
    EXPECT_EQ(packets[1].type, kDataPacketTypeEnd);  // an empty payload after the header
    EXPECT_TRUE(packets[1].data.empty());
}

TEST_F(DataChannelE2ETest, PeerClosingIsReportedOnceAsEndOfConnection)
{
    ChannelRecorder recorder;
    DataChannel hid(kChannelTypeHid);
    ASSERT_EQ(openHid(hid, recorder), 0);
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::ChannelUp, kWaitMs));
    ASSERT_EQ(receiver->dropChannel(rcv::ChannelKind::Hid, static_cast<uint32_t>(sessionNumber)), rcv::kOk);
    ASSERT_TRUE(recorder.waitForEvents(3));
    EXPECT_EQ(recorder.events(), (Events{"handshake done", "connected", "error -991"}));
    // Deaf but open until its owner closes it.
    hid.close();
    // Closing adds only the disconnect; a second error entry for the same drop would break this
    // comparison.
    EXPECT_EQ(recorder.events(), (Events{"handshake done", "connected", "error -991", "disconnected"}));
}

TEST_F(DataChannelE2ETest, SilenceGivesOneReadTimeoutPerIdlePeriod)
{
    ChannelRecorder recorder;
    DataChannel hid(kChannelTypeHid);
    TCPClient::_Timeouts timeouts = TCPClient::DefaultTimeouts();
    // Shortened before the channel opens, so that two idle periods take about 200 ms.
    timeouts.readIdleMs = 100;
    ASSERT_EQ(hid.setTimeouts(timeouts), 0);
    ASSERT_EQ(openHid(hid, recorder), 0);
    // Two entries come from opening and two from silence. A channel that reported only its first
    // idle period would run into the wait limit here.
    ASSERT_TRUE(recorder.waitForEvents(4));
    Events events = recorder.events();
    events.resize(4);  // more may follow while this runs
    EXPECT_EQ(events, (Events{"handshake done", "connected", "read timeout", "read timeout"}));
}

TEST_F(DataChannelE2ETest, RefusedHandshakesReportFailureThenDisconnect)
{
    struct Case {
        const char* name;
        bool refuse;        // refused on purpose by the receiver
        uint32_t clientId;  // otherwise refused for an unknown client
    };
    for (const Case& c : {Case{"refused", true, 0}, Case{"unknown client", false, 999}}) {
        // Starts empty in each round, so the setFaults call below also lifts the refusal left by
        // the previous round.
        rcv::Faults faults;
        if (c.refuse) {
            faults.handshake[rcv::ChannelKind::Hid].mode = rcv::HandshakeFault::Mode::Refuse;
            faults.handshake[rcv::ChannelKind::Hid].code = rcv::kAccess;
        }
        receiver->setFaults(faults);
        ChannelRecorder recorder;
        DataChannel hid(kChannelTypeHid);
        // The deliberate refusal uses the valid client id, so the fault alone can cause it; the
        // other round sends 999 with no fault set.
        const int rc = hid.open(&recorder, "127.0.0.1", receiver->port(), c.refuse ? clientId : c.clientId,
                                rcv::kHidStreamWord, &hidConfig);
        EXPECT_NE(rc, 0) << c.name;
        // The value open() returns must be the very code that both failure callbacks carried,
        // whichever it is.
        const std::string code = std::to_string(rc);
        EXPECT_EQ(recorder.events(), (Events{"handshake failed " + code, "connection failed " + code, "disconnected"}))
            << c.name;
        // After a failed open the channel counts as never opened, so sending gives the
        // not-initialized error and not an I/O error.
        EXPECT_EQ(hid.sendKeepAlive(1, 2), eErrorCodeNotInitialized) << c.name;
    }
}

// A loopback peer that accepts one data connection, answers its handshake, and then stops
// reading with a small receive buffer until told to drain it to the end.
class StalledPeer final {
public:
    // Kept small so that the sender's data backs up early once reading stops.
    static constexpr int kReceiveBuffer = 4096;

    StalledPeer()
    {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        const int small = kReceiveBuffer;
        setsockopt(mListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted socket
        // The port stays 0, so the system picks a free one; getsockname then reads it back into
        // the same structure for port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(mListen, 1) != 0 ||
            getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        mPort = ntohs(a.sin_port);
        // Started last, when the listening socket and the port are already set.
        mThread = std::thread([this] { run(); });
    }
    // Resuming comes first, or the thread could stay in its stall loop and join would never
    // return. The sockets are closed only after the join, because the thread uses them until it
    // ends.
    ~StalledPeer()
    {
        resume();
        mThread.join();
        if (mConnection >= 0)
            ::close(mConnection);
        ::close(mListen);
    }
    StalledPeer(const StalledPeer&) = delete;
    StalledPeer& operator=(const StalledPeer&) = delete;

    unsigned short port() const { return mPort; }
    void resume() { mResume = true; }
    // Waits for the end of the stream; false when it did not come.
    bool waitForEnd()
    {
        // Polls in 10 ms steps, 1000 of them for a kWaitMs of 10000, so it gives up after roughly
        // ten seconds.
        for (int i = 0; i < kWaitMs / 10 && !mEnded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return mEnded;
    }

private:
    void run()
    {
        pollfd p{mListen, POLLIN, 0};
        // Bounds the wait for a client: if none connects, the thread ends and the destructor can
        // still join it.
        if (poll(&p, 1, kWaitMs) != 1)
            return;
        mConnection = accept(mListen, nullptr, nullptr);
        unsigned char record[kHandshakePacketSize];
        // MSG_WAITALL gathers the whole handshake packet even if it arrives in pieces. On this and
        // the other early returns mEnded stays false, so waitForEnd reports failure.
        if (mConnection < 0 || recv(mConnection, record, sizeof record, MSG_WAITALL) != kHandshakePacketSize)
            return;
        _HandshakePacket asked{};
        DecryptHandshakePacket(record, &asked);
        _HandshakeResultPacket reply{0, 0, 0};
        // The checksum is computed over the plain reply, so it must be filled in before the packet
        // is encrypted.
        reply.checksum = CalculateHandshakeResultPacketCheckSum(&reply);
        unsigned char out[kHandshakeResultPacketSize];
        EncryptHandshakeResultPacket(&reply, out);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process.
        if (send(mConnection, out, sizeof out, MSG_NOSIGNAL) != kHandshakeResultPacketSize)
            return;
        // While this loop runs nothing is read, so the receive buffer fills, TCP flow control
        // stops the sender, and its own send buffer fills next.
        while (!mResume)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unsigned char sink[65536];
        for (;;) {
            const ssize_t n = recv(mConnection, sink, sizeof sink, 0);
            // Both an orderly end (0) and a socket error (-1) finish the draining and count as the
            // end.
            if (n <= 0)
                break;
        }
        mEnded = true;
    }

    int mListen = -1;
    int mConnection = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mResume{false};
    std::atomic<bool> mEnded{false};
    std::thread mThread;
};

TEST(DataChannelTornSendTest, SendThatFailsHalfWayEndsTheConnection)
{
    unsigned char key[kHandshakeKeySize], iv[kHandshakeIvBlockSize];
    GenerateRandom(key, sizeof key);
    GenerateRandom(iv, sizeof iv);
    // No log-in takes place here, so key, IV block and checksum seed are set by hand. The channel
    // and the peer's thread share them within this process, and they must be in place before
    // open() starts the handshake.
    ASSERT_EQ(SetHandshakeKey(key, kHandshakeKeySize), 0);
    ASSERT_EQ(SetHandshakeIvBlock(iv, kHandshakeIvBlockSize), 0);
    ASSERT_EQ(SetHandshakeChecksumSeed(test::kReceiverSessionSeedText), 0);

    // Declared before the channel, so it is destroyed after it: its destructor joins a thread that
    // reads until the channel's side of the connection ends.
    StalledPeer peer;
    ChannelRecorder recorder;
    DataChannel channel(kChannelTypeVideo);
    // Limits how long one blocked send may take; the loop below needs a send to give up while the
    // peer is stalled.
    ASSERT_EQ(channel.setSendTimeoutMs(200), 0);
    ChannelConfig config{};
    config.cipher = kDataCipherChaCha20;
    GenerateRandom(config.key, sizeof config.key);
    config.bufferSize = kVideoBufferSize;
    ASSERT_EQ(channel.open(&recorder, "127.0.0.1", peer.port(), 1, 2, &config), 0);

    // The peer reads nothing: once the socket buffers are full a frame goes out only in part.
    const Bytes frame = Pattern(1 << 20, 1);
    int rc = 0;
    int sent = 0;
    // At most 256 frames of 1 MiB are tried, and the first failure stops the loop. The failing
    // frame is counted too: if the third send fails, sent is 3.
    for (; sent < 256 && rc == 0; ++sent)
        rc = channel.send(kDataPacketTypeData, kDataPacketFlagKeyFrame, 0, reinterpret_cast<const char*>(frame.data()),
                          static_cast<int>(frame.size()), 0);
    EXPECT_EQ(rc, eErrorCodeTimeout) << "after " << sent << " frames";

    // The receiver thread, not the sender, reports the end.
    ASSERT_TRUE(recorder.waitForEvents(3));
    EXPECT_EQ(recorder.events(), (Events{"handshake done", "connected", "error -988"}));
    EXPECT_NE(recorder.errorThread(), std::this_thread::get_id());
    // Part of a frame is already in the stream, so the peer would take anything sent after it for
    // the rest of that frame. Later sends must therefore fail instead of going out.
    EXPECT_EQ(channel.sendKeepAlive(1, 2), eErrorCodeIO);

    // The peer, reading again, gets what was queued and then the end of the connection.
    peer.resume();
    // Checked before close() is called, which shows that the failed send itself ended the
    // connection.
    EXPECT_TRUE(peer.waitForEnd());
    channel.close();
    EXPECT_EQ(recorder.events().back(), "disconnected");
    // The handshake settings outlive the channel, so they are cleared for whatever runs next in
    // this process.
    ClearHandshakeConfig();
}

}  // namespace
}  // namespace TSL

// Fuzzes a logged-in client with an open stream: the receiver's bytes for the stream's video or audio channel, framed and enciphered under the session key and the stream's nonces, go through the channel's real receive path into the stream and the client.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "AudioChannel.h"
#include "CentralStore.h"
#include "Client.h"
#include "CommandChannel.h"
#include "CommandPacketHandler.h"
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"
#include "StreamManager.h"
#include "TCPClient.h"
#include "VideoChannel.h"

#include "FuzzFlags.h"
#include "PacketFramer.h"
#include "../support/tessyl/NullClientListener.h"

namespace TSL {
namespace {

using Fuzz::Check;
using Fuzz::Framer;

// The longest any wait here blocks for another thread; after it the wait gives up and its caller
// sees false or a zero id.
constexpr auto kWait = std::chrono::seconds(10);
// The OpenStream reply assigns this id and the StreamReady message repeats it, so both must use
// the same constant.
constexpr uint32_t kPeerStreamId = 101;

// Something the fuzzer waits for, set on another thread.
class Flag final {
public:
    // The flag changes under the lock, so a waiter that has just tested it and is about to sleep
    // can't miss the wake-up.
    void set()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSet = true;
        mChanged.notify_all();
    }
    // Returns at once when set() came first, and false after kWait. Nothing resets the flag, so
    // each one serves a single event.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, kWait, [&] { return mSet; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mSet = false;
};

// Who receives on a connection: shared by the connection and the fuzzer, so a connection
// that the client closes (and deletes) under a delivery waits for it to end, as a real
// one joins its receiver thread, and later deliveries find no receiver.
struct Receiver {
    std::mutex lock;
    TCPClient::Listener* listener = nullptr;  // guarded by lock
    // Not cleared when the connection stops, so it may dangle then; use it only after finding
    // listener non-null under the same hold of lock.
    TCPClient* client = nullptr;
};

// A data connection without a socket: open and start succeed, sends go nowhere; the
// fuzzer calls the receiver as the receiver thread would.
class Connection final : public TCPClient {
public:
    ~Connection() override { stop(); }
    int open(const char*, unsigned short, unsigned int, unsigned int, unsigned int, bool, const char*, int) override
    {
        return 0;
    }
    // Publishes both pointers under one lock, so a delivery never sees the listener without its
    // client.
    int start(Listener* listener, int, char*) override
    {
        std::lock_guard<std::mutex> lock(receiver->lock);
        receiver->listener = listener;
        receiver->client = this;
        return 0;
    }
    void preStop() override {}
    // Blocks while another thread is inside a delivery, since that thread holds the lock
    // throughout. After it returns the listener may be destroyed. Repeated calls do no harm, and
    // close() and the destructor rely on that.
    void stop() override
    {
        std::lock_guard<std::mutex> lock(receiver->lock);
        receiver->listener = nullptr;
    }
    void close() override { stop(); }
    void shutdown() override {}
    // Reports the full length as sent, so a caller never has a remainder to retry.
    int send(const char*, int len, int) override { return len; }
    uint16_t getResultPacketFlags() override { return 0; }

    // Shared so that the lock and the cleared listener outlive this object: the fuzzer may still
    // look at them after the client has deleted the connection.
    const std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

// The stream's channels keep their configuration (key and nonces) and their connection.
template <class Base>
class KeptChannel final : public Base {
public:
    using ChannelListener = typename Base::Listener;
    // Copies the configuration by value before the base sees it, so the fuzzer can encipher with
    // the same key and nonces later without depending on the caller's object. A null config leaves
    // the earlier copy as it was.
    int open(ChannelListener* listener, const char* host, unsigned short port, unsigned int id1, unsigned int id2,
             const ChannelConfig* config) override
    {
        if (config != nullptr)
            kept = *config;
        return Base::open(listener, host, port, id1, id2, config);
    }
    ChannelConfig kept{};
    // Null until createConnection() has run; a later connection replaces it.
    std::shared_ptr<Receiver> receiver;

protected:
    // The shared receiver is taken before ownership of the connection passes to the base, the last
    // moment at which its concrete type is at hand.
    std::unique_ptr<TCPClient> createConnection() override
    {
        auto made = std::make_unique<Connection>();
        receiver = made->receiver;
        return made;
    }
};

class FuzzStream final : public Stream {
public:
    // Closes while this class is still whole; once the base destructor runs, virtual calls no
    // longer reach the overrides here. FuzzManager and FuzzClient close in their destructors for
    // the same reason.
    ~FuzzStream() override { close(); }
    // Both pointers only observe: the channel goes to the base through the create method's return
    // value and is not deleted here.
    KeptChannel<VideoChannel>* video = nullptr;
    KeptChannel<AudioChannel>* audio = nullptr;

protected:
    VideoChannel* createVideoChannel() override { return video = new KeptChannel<VideoChannel>(); }
    AudioChannel* createAudioChannel() override { return audio = new KeptChannel<AudioChannel>(); }
};

class FuzzManager final : public StreamManager {
public:
    ~FuzzManager() override { close(); }
    FuzzStream* stream = nullptr;  // the last one made

protected:
    Stream* createStream(const StreamConfig*) override { return stream = new FuzzStream(); }
};

// Accepts each stream request with 0 without passing it on and ignores the notifications, so the
// manager can be opened with both of its peers present.
class ManagerPeers final : public StreamManager::Listener, public StreamManager::Delegate {
public:
    void onStreamManagerStreamOpened(StreamManager*, Stream*) override {}
    void onStreamManagerStreamClosed(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamStarted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamStopped(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamPaused(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamResumed(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamMuted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamUnmuted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamVolumeChanged(StreamManager*, unsigned int, unsigned char) override {}
    void onStreamManagerStreamLayoutChanged(StreamManager*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int, int) override {}
    int openStream(StreamManager*, unsigned int, const StreamConfig*) override { return 0; }
    int closeStream(StreamManager*, unsigned int) override { return 0; }
    int startStream(StreamManager*, unsigned int) override { return 0; }
    int stopStream(StreamManager*, unsigned int) override { return 0; }
    int pauseStream(StreamManager*, unsigned int) override { return 0; }
    int resumeStream(StreamManager*, unsigned int) override { return 0; }
    int reqStreamKeyFrame(StreamManager*, unsigned int) override { return 0; }
    int muteStream(StreamManager*, unsigned int) override { return 0; }
    int unmuteStream(StreamManager*, unsigned int) override { return 0; }
    int setStreamVolume(StreamManager*, unsigned int, unsigned char) override { return 0; }
    int setStreamLayout(StreamManager*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int, int) override { return 0; }
};

// A command channel without a connection that keeps the ids of the requests the client
// registers, so the fuzzer can answer them.
class UnconnectedChannel final : public CommandChannel {
public:
    using CommandChannel::CommandChannel;
    // Attaches the listener in place of connecting; host, port and the other arguments go unused,
    // so no network is needed.
    int open(Listener* listener, const char*, unsigned short, unsigned int, unsigned int, const ClientCapabilities*,
             const ClientInformations*) override
    {
        return attach(listener);
    }
    int send(const char* text) override { return text != nullptr ? 0 : eErrorCodeInvalid; }
    // The base picks the id; this override notes it for the two methods the fuzzer answers and
    // wakes waitFor(). Other methods pass through unrecorded, and a repeated LogIn or OpenStream
    // overwrites the earlier id.
    int regRequest(const char* method) override
    {
        const int id = CommandChannel::regRequest(method);
        std::lock_guard<std::mutex> lock(mLock);
        if (method != nullptr && std::strcmp(method, "LogIn") == 0)
            logInId = id;
        if (method != nullptr && std::strcmp(method, "OpenStream") == 0)
            openStreamId = id;
        mChanged.notify_all();
        return id;
    }
    // The pointer to member lets one wait serve both ids. On a timeout the field is still 0 and is
    // returned as it is, so callers must check for a value above 0.
    int waitFor(int UnconnectedChannel::*id)
    {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, kWait, [&] { return this->*id > 0; });
        return this->*id;
    }
    // One message from the receiver, framed, through the real receive path.
    void deliver(const std::string& text)
    {
        struct Wire final : CommandPacketHandler::Listener {
            std::string bytes;
            void onPacketHandlerProcessTextData(CommandPacketHandler*, const char*, int) override {}
            void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int, unsigned char**) override {}
            void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const unsigned char*, int) override {}
            void onPacketHandlerError(CommandPacketHandler*, int) override {}
            void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override
            {
                // Collects what the framer wants to send and claims all of it as sent, so the
                // whole framed message ends up in bytes.
                bytes.append(data, static_cast<size_t>(len));
                *sent = len;
            }
        } wire;
        // Static to keep 64 KiB off the stack. All calls share it, so deliver() must not run on
        // two threads at once.
        static unsigned char buffer[1 << 16];
        CommandPacketHandler framer;
        Check(framer.init(&wire, sizeof buffer, buffer) == 0);
        Check(framer.write(text.c_str(), static_cast<int>(text.size()), nullptr, 0) == 0);
        int used = 0;
        // Handled on the calling thread, so the channel has taken the bytes by the time this
        // returns; what the client does on other threads still needs a wait.
        onTCPClientDataReady(nullptr, wire.bytes.data(), static_cast<int>(wire.bytes.size()), &used);
        // A complete message came in one piece, so the channel must consume it to the last byte.
        Check(used == static_cast<int>(wire.bytes.size()));
    }

    // Zero means not requested yet. Written under mLock, so read both ids through waitFor().
    int logInId = 0;
    int openStreamId = 0;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
};

class FuzzClient final : public Client {
public:
    ~FuzzClient() override { close(); }
    // The channel made last, handed to the base on creation; use it only while the client is open.
    UnconnectedChannel* channel = nullptr;

protected:
    CommandChannel* createCommandChannel(const char* caPem, const char* certPem, const char* keyPem,
                                         const char* keyPassPhrase, const char* dhPem, bool verify) override
    {
        return channel = new UnconnectedChannel(caPem, certPem, keyPem, keyPassPhrase, dhPem, verify);
    }
};

// Turns the three client callbacks the set-up depends on into flags, so the fuzzer can hold back
// each step until the client has reported the one before.
class ClientPeer final : public NullClientListener {
public:
    void onClientConnected(Client*) override { connected.set(); }
    void onClientLoggedIn(Client*) override { loggedIn.set(); }
    void onClientStreamOpened(Client*, Stream*) override { streamOpened.set(); }

    Flag connected;
    Flag loggedIn;
    Flag streamOpened;
};


}  // namespace
}  // namespace TSL

// libFuzzer calls this once before the first input, so the setting in the shared store holds for
// each client made later.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    TSL::Fuzz::AddFlags(argc, argv, false);
    // Application type 1: no HID channel at log-in (it would connect).
    TSL::CentralStore::SharedInstance()->set(TSL::kAppType, 1, true);
    return 0;
}

// Each input gets a new manager and client, taken through connect, log-in and stream opening by
// fixed replies. The input decides only the channel, the piece size and the packets. Those are
// framed into one wire string first and then handed over in pieces, so packet borders and piece
// borders are independent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace TSL;
    // Inputs of 2 to 4 bytes still open and close a stream, but are too short for a packet's four
    // header bytes.
    if (size < 2)
        return 0;
    // First byte: bit 0 the audio channel (else video), the rest the piece size. Then
    // packets: type, flags, a length byte, a serial byte, then that many payload bytes.
    const bool toAudio = (data[0] & 1) != 0;
    // At least 1, so the delivery loop always advances, and at most 127 * 4 + 1 = 509. A first
    // byte of 7 picks audio and pieces of 3 * 4 + 1 = 13 bytes.
    const size_t piece = (data[0] >> 1) * 4 + 1;

    // Declaration order matters: locals are destroyed in reverse, so the client goes before the
    // peer and manager it was opened with, and the manager before its peers.
    FuzzManager manager;
    ManagerPeers peers;
    Check(manager.open(&peers, &peers) == 0);
    ClientPeer peer;
    FuzzClient client;
    Check(client.setTiming({nullptr, 2}) == 0);
    client.setRootCert("ca", 2);
    client.setClientCert("cert", 4);
    client.setClientKey("key", 3);
    Check(client.open(&peer, &manager) == 0);
    Check(client.connect("127.0.0.1", 42302) == 0);
    Check(peer.connected.wait());
    // Read only after the connected callback, when the client has made its channel.
    UnconnectedChannel* channel = client.channel;
    const unsigned char token[4] = {1, 2, 3, 4};
    Check(client.logIn("fuzz", token, sizeof token) == 0);
    // The reply must carry the id of the request it answers, so wait until the client has
    // registered the request.
    const int logIn = channel->waitFor(&UnconnectedChannel::logInId);
    Check(logIn > 0);
    channel->deliver("{\"ID\":" + std::to_string(logIn) +
                     ",\"RESULT\":{\"RESULT\":0,\"CLIENT_ID\":7,\"NONCE\":11,\"TIMESTAMP\":12,\"HID_NONCE\":13,"
                     "\"MEDIA_NONCE\":14}}");
    Check(peer.loggedIn.wait());
    Check(client.openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                            kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr) == 0);
    const int open = channel->waitFor(&UnconnectedChannel::openStreamId);
    Check(open > 0);
    // Opening takes two messages in this order: the reply gives the stream its id and nonces, then
    // StreamReady names that id.
    channel->deliver("{\"ID\":" + std::to_string(open) + ",\"RESULT\":{\"RESULT\":0,\"STREAM_ID\":" +
                     std::to_string(kPeerStreamId) + ",\"VIDEO_NONCE\":21,\"AUDIO_NONCE\":22}}");
    channel->deliver("{\"METHOD\":\"StreamReady\",\"PARAMS\":{\"STREAM_ID\":" + std::to_string(kPeerStreamId) + "}}");
    // The stream and channel pointers below are set while the client opens the stream, so they are
    // read only after this callback.
    Check(peer.streamOpened.wait());

    FuzzStream* stream = manager.stream;
    Check(stream != nullptr && stream->video != nullptr && stream->audio != nullptr);
    // A copy of the configuration and a share of the receiver, so that neither depends on the
    // channel if the client closes it during the deliveries.
    const ChannelConfig config = toAudio ? stream->audio->kept : stream->video->kept;
    const std::shared_ptr<Receiver> receiver = toAudio ? stream->audio->receiver : stream->video->receiver;
    Framer framer(config);
    for (size_t at = 1; at + 4 <= size;) {
        const size_t length = data[at + 2];
        // Cuts the last payload to what is left; the loop condition keeps the subtraction from
        // wrapping. With size 8 and a length byte of 10 at the first packet, take is 8 - 1 - 4 =
        // 3, and at becomes 8, which ends the loop.
        const size_t take = std::min(length, size - at - 4);
        // The input offset goes in as well, so each packet gets a different, rising value there.
        framer.write(data[at], data[at + 1], at, std::string(reinterpret_cast<const char*>(data + at + 4), take),
                     data[at + 3]);
        at += 4 + take;
    }
    std::string pending;
    for (size_t at = 0; at < framer.wire.size(); at += piece) {
        // append() stops at the end of the wire, so the last piece may be shorter: 30 bytes in
        // pieces of 13 go as 13, 13 and 4.
        pending.append(framer.wire, at, piece);
        int used = 0;
        // Held for one delivery and released before the next piece, which gives another thread
        // that is closing the channel its chance to clear the listener.
        std::lock_guard<std::mutex> lock(receiver->lock);
        if (receiver->listener == nullptr)
            break;  // the client closed the channel
        receiver->listener->onTCPClientDataReady(receiver->client, pending.data(), static_cast<int>(pending.size()),
                                                 &used);
        if (used < 0)
            break;  // the channel gave the connection up
        // A channel that claims more bytes than it was given has lost count of its input.
        Check(static_cast<size_t>(used) <= pending.size());
        // Bytes not consumed stay in front of the next piece, as in a socket reader's buffer:
        // after 13 bytes with 8 used, 5 remain and the next call offers 18.
        pending.erase(0, static_cast<size_t>(used));
    }
    // The client closes first because it was opened with the manager. Both destructors close
    // again, so close() has to accept a second call.
    client.close();
    manager.close();
    return 0;
}

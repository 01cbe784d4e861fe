// Fuzzes the receive paths of the video and audio channels: the input describes packets (configuration, frames with and without serial blocks, acknowledgements, keep-alives, ends, unknown types), framed and enciphered as a receiver would, and delivered in pieces through the channel's real receive path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "DataDecryptor.h"
#include "DataEncryptor.h"
#include "DataPacketHandler.h"
#include "TCPClient.h"
#include "VideoChannel.h"

#include "FuzzFlags.h"
#include "PacketFramer.h"

namespace TSL {
namespace {

using Fuzz::Check;
using Fuzz::Framer;

// The channel's connection without a socket: open and start succeed, sends go nowhere;
// the fuzzer calls the stored listener as the receiver thread would.
class Connection final : public TCPClient {
public:
    explicit Connection(uint16_t flags) : mFlags(flags) {}
    int open(const char*, unsigned short, unsigned int, unsigned int, unsigned int, bool, const char*, int) override
    {
        return 0;
    }
    int start(Listener* listener, int, char*) override
    {
        receiver = listener;
        return 0;
    }
    void preStop() override {}
    void stop() override { receiver = nullptr; }
    void close() override {}
    void shutdown() override {}
    int send(const char*, int len, int) override { return len; }
    uint16_t getResultPacketFlags() override { return mFlags; }

    Listener* receiver = nullptr;

private:
    const uint16_t mFlags;
};

class FuzzVideoChannel final : public VideoChannel {
public:
    explicit FuzzVideoChannel(uint16_t flags) : mFlags(flags) {}
    Connection* connection = nullptr;

protected:
    std::unique_ptr<TCPClient> createConnection() override
    {
        auto made = std::make_unique<Connection>(mFlags);
        connection = made.get();
        return made;
    }

private:
    const uint16_t mFlags;
};

class FuzzAudioChannel final : public AudioChannel {
public:
    Connection* connection = nullptr;

protected:
    std::unique_ptr<TCPClient> createConnection() override
    {
        auto made = std::make_unique<Connection>(0);
        connection = made.get();
        return made;
    }
};

// Checks what the channels hand on.
class Listeners final : public VideoChannel::Listener, public AudioChannel::Listener {
public:
    void onVideoChannelHandshakeFailed(VideoChannel*, int) override {}
    void onVideoChannelHandshakeDone(VideoChannel*) override {}
    void onVideoChannelConnectionFailed(VideoChannel*, int) override {}
    void onVideoChannelConnected(VideoChannel*) override {}
    void onVideoChannelDisconnected(VideoChannel*) override {}
    void onVideoChannelConfigChanged(VideoChannel*, _VideoCodec, int, int) override {}
    void onVideoChannelDataReady(VideoChannel*, uint64_t, bool, const char* data, int len) override { Touch(data, len); }
    void onVideoChannelDataEnded(VideoChannel*) override {}
    void onVideoChannelReadTimeout(VideoChannel*) override {}
    void onVideoChannelError(VideoChannel*, int error) override { Check(error < 0); }
    void onVideoChannelDataAckTimeout(VideoChannel*, unsigned int) override {}
    void onVideoChannelDataAckReady(VideoChannel*, unsigned int) override {}

    void onAudioChannelHandshakeFailed(AudioChannel*, int) override {}
    void onAudioChannelHandshakeDone(AudioChannel*) override {}
    void onAudioChannelConnectionFailed(AudioChannel*, int) override {}
    void onAudioChannelConnected(AudioChannel*) override {}
    void onAudioChannelDisconnected(AudioChannel*) override {}
    void onAudioChannelDataReady(AudioChannel*, uint64_t, const char* data, int len) override { Touch(data, len); }
    void onAudioChannelDataEnded(AudioChannel*) override {}
    void onAudioChannelReadTimeout(AudioChannel*) override {}
    void onAudioChannelError(AudioChannel*, int error) override { Check(error < 0); }

private:
    // Every byte handed on must be readable.
    void Touch(const char* data, int len)
    {
        Check(len >= 0 && (len == 0 || data != nullptr));
        for (int i = 0; i < len; ++i)
            mSink ^= static_cast<unsigned char>(data[i]);
    }
    unsigned char mSink = 0;
};


// Offers the wire to the channel in pieces, keeping what it leaves unconsumed.
void Deliver(Connection* connection, const std::string& wire, size_t piece)
{
    std::string pending;
    for (size_t at = 0; at < wire.size() && connection->receiver != nullptr; at += piece) {
        pending.append(wire, at, piece);
        int used = 0;
        connection->receiver->onTCPClientDataReady(connection, pending.data(), static_cast<int>(pending.size()),
                                                   &used);
        if (used < 0)
            return;  // the channel gave the connection up
        Check(static_cast<size_t>(used) <= pending.size());
        pending.erase(0, static_cast<size_t>(used));
    }
}

}  // namespace
}  // namespace TSL

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    TSL::Fuzz::AddFlags(argc, argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace TSL;
    if (size < 2)
        return 0;
    // First byte: bit 0 the audio channel (else video), bit 1 acknowledgement mode, bit 2
    // Salsa20 (else ChaCha20), the rest the piece size. Then packets: type, flags, a length
    // byte, a serial byte, then that many payload bytes.
    const bool audio = (data[0] & 1) != 0;
    const uint16_t replyFlags = (data[0] & 2) != 0 ? 0x8000 : 0;
    const size_t piece = (data[0] >> 3) * 4 + 1;
    ChannelConfig config{};
    config.cipher = (data[0] & 4) != 0 ? 2 : 1;
    config.encryptNonce[0] = 1;
    config.decryptNonce[0] = 2;
    config.bufferSize = 1 << 16;

    Framer framer(config);
    for (size_t at = 1; at + 4 <= size;) {
        const unsigned char type = data[at];
        const unsigned char flags = data[at + 1];
        const size_t length = data[at + 2];
        const unsigned int serial = data[at + 3];
        at += 4;
        const size_t take = std::min(length, size - at);
        framer.write(type, flags, at, std::string(reinterpret_cast<const char*>(data + at), take), serial);
        at += take;
    }

    Listeners listeners;
    if (audio) {
        FuzzAudioChannel channel;
        Check(channel.open(&listeners, "127.0.0.1", 42302, 1, 2, &config) == 0);
        Deliver(channel.connection, framer.wire, piece);
        channel.close();
    } else {
        FuzzVideoChannel channel(replyFlags);
        Check(channel.open(&listeners, "127.0.0.1", 42302, 1, 2, &config) == 0);
        Deliver(channel.connection, framer.wire, piece);
        channel.close();
    }
    return 0;
}

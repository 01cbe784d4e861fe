// Fuzzes the client's side of the channel handshake: a loopback peer answers each record with the input, enciphered, so the checksum is the reply's only gate.
//
// Input: one control byte (channel tag and the client's own extension), then the plain
// bytes of what the peer sends: the 8-byte reply, the 12-byte extension header and the
// extension data. The peer enciphers each of the three parts on its own, as a receiver
// does, sends them, ends its side of the stream and reads what the client sends until the
// client closes. Each input gets a new TCP client and connection; the outcome of open is
// compared with what the plain bytes call for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ChannelHandshake.h"
#include "TCPClient.h"
#include "TSLCommon.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char kLoopback[] = "127.0.0.1";
// Throwaway handshake material of this program only. The checksums of the seed corpus are
// made with this seed text.
constexpr const char kSeedText[] = "fuzz-handshake-18c";
constexpr unsigned int kId1 = 17;
constexpr unsigned int kId2 = 101;
// Long enough never to cut an exchange here: the peer ends every stream itself.
constexpr int kPeerWaitMs = 5000;

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

uint16_t Le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Le64(const unsigned char* p)
{
    return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// The channel tag of the control byte's low three bits; the command tag, the only one
// with extensions, comes up most.
constexpr unsigned int kTags[8] = {TSL::COMMAND_PREFIX, TSL::COMMAND_PREFIX, TSL::COMMAND_PREFIX, TSL::DATA_PREFIX,
                                   TSL::VIDEO_PREFIX,   TSL::AUDIO_PREFIX,   TSL::HID_PREFIX,     TSL::MEDIA_PREFIX};

// The client's own extension from the next three bits: none (a null pointer, a length
// above 1,023, a negative length) or that many bytes.
struct ClientExtension {
    bool null;
    int length;
};
constexpr ClientExtension kExtensions[8] = {{true, 1}, {false, 0}, {false, 1},    {false, 2},
                                            {false, 1023}, {false, 1024}, {false, -1}, {false, 100}};

// What the peer saw of one connection.
struct PeerReport {
    bool recordRead = false;
    Bytes record;  // 16 bytes as received
    Bytes after;   // everything the client sent after the record
};

// One connection at a time: the test thread hands over the bytes to send, then opens; the
// peer thread accepts, answers and reports. mLock guards everything below it.
class Peer final {
public:
    Peer()
    {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(mListen, 8) != 0 || ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("handshake peer");
            Check(false);
        }
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { run(); });
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    unsigned short port() const { return mPort; }

    void arm(Bytes wire)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mWire = std::move(wire);
        mDone = false;
    }

    PeerReport await()
    {
        std::unique_lock<std::mutex> lock(mLock);
        Check(mChanged.wait_for(lock, std::chrono::milliseconds(4 * kPeerWaitMs), [this] { return mDone; }));
        return mReport;
    }

private:
    void run()
    {
        for (;;) {
            const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Bytes wire;
            {
                std::lock_guard<std::mutex> lock(mLock);
                wire = mWire;
            }
            PeerReport report;
            report.record = readUntil(fd, TSL::kHandshakePacketSize);
            report.recordRead = report.record.size() == static_cast<size_t>(TSL::kHandshakePacketSize);
            if (!wire.empty())
                ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            report.after = readUntil(fd, SIZE_MAX);
            ::close(fd);
            std::lock_guard<std::mutex> lock(mLock);
            mReport = std::move(report);
            mDone = true;
            mChanged.notify_all();
        }
    }

    // Reads up to limit bytes, until end of stream or a quiet kPeerWaitMs.
    static Bytes readUntil(int fd, size_t limit)
    {
        Bytes got;
        unsigned char buf[4096];
        while (got.size() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kPeerWaitMs) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    int mListen = -1;
    unsigned short mPort = 0;
    std::thread mThread;  // runs for the life of the process
    std::mutex mLock;
    std::condition_variable mChanged;
    Bytes mWire;
    bool mDone = false;
    PeerReport mReport;
};

Peer* gPeer = nullptr;

// The three parts enciphered each from the start of the IV; a cut part is the front of
// the whole part's cipher text.
Bytes Encipher(const unsigned char* plain, size_t size)
{
    Bytes wire;
    unsigned char reply[TSL::kHandshakeResultPacketSize] = {};
    const size_t replyLength = std::min(size, sizeof reply);
    std::memcpy(reply, plain, replyLength);
    TSL::_HandshakeResultPacket packet{static_cast<int32_t>(Le32(reply)), Le16(reply + 4), Le16(reply + 6)};
    unsigned char out[TSL::kHandshakeResultPacketSize];
    Check(TSL::EncryptHandshakeResultPacket(&packet, out) == TSL::kHandshakeResultPacketSize);
    wire.insert(wire.end(), out, out + replyLength);
    for (size_t at = sizeof reply, part = 0; at < size && part < 2; ++part) {
        const size_t length = part == 0 ? std::min<size_t>(size - at, TSL::kHandshakeExtensionHeaderSize) : size - at;
        Bytes block(length);
        Check(TSL::EncryptHandshakeExtensionData(reinterpret_cast<const char*>(plain + at), static_cast<int>(length),
                                                 block.data()) == static_cast<int>(length));
        wire.insert(wire.end(), block.begin(), block.end());
        at += length;
    }
    return wire;
}

// The client's record as the peer deciphers it: tag, identifiers, flags and checksum.
void CheckRecord(const PeerReport& report, unsigned int tag, uint16_t flags)
{
    Check(report.recordRead);
    TSL::_HandshakePacket packet{};
    Check(TSL::DecryptHandshakePacket(report.record.data(), &packet) == TSL::kHandshakePacketSize);
    Check(packet.tag == tag && packet.id1 == kId1 && packet.id2 == kId2 && packet.flags == flags);
    Check(packet.checksum == TSL::CalculateHandshakePacketCheckSum(&packet));
}

// The client's extension block: a 12-byte header and the data, each enciphered alone.
void CheckClientExtension(const PeerReport& report, const Bytes& ext)
{
    Check(report.after.size() == TSL::kHandshakeExtensionHeaderSize + ext.size());
    unsigned char header[TSL::kHandshakeExtensionHeaderSize];
    Check(TSL::DecryptHandshakeExtensionData(report.after.data(), sizeof header, header) == sizeof header);
    Check(Le16(header) == 0 && Le16(header + 10) == ext.size());
    Bytes data(ext.size());
    if (!ext.empty())
        Check(TSL::DecryptHandshakeExtensionData(report.after.data() + sizeof header, static_cast<int>(ext.size()),
                                                 data.data()) == static_cast<int>(ext.size()));
    Check(data == ext);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    unsigned char key[TSL::kHandshakeKeySize];
    unsigned char iv[TSL::kHandshakeIvBlockSize];
    for (int i = 0; i < TSL::kHandshakeKeySize; ++i)
        key[i] = static_cast<unsigned char>(0x40 + i);
    for (int i = 0; i < TSL::kHandshakeIvBlockSize; ++i)
        iv[i] = static_cast<unsigned char>(0x90 ^ i);
    Check(TSL::SetHandshakeKey(key, sizeof key) == 0);
    Check(TSL::SetHandshakeIvBlock(iv, sizeof iv) == 0);
    Check(TSL::SetHandshakeChecksumSeed(kSeedText) == 0);
    TSL::TCPClient::_Timeouts timeouts = TSL::TCPClient::DefaultTimeouts();
    timeouts.connectMs = kPeerWaitMs;
    timeouts.handshakeMs = kPeerWaitMs;
    Check(TSL::TCPClient::SetDefaultTimeouts(timeouts) == 0);
    gPeer = new Peer();  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int tag = kTags[data[0] & 7];
    const ClientExtension choice = kExtensions[(data[0] >> 3) & 7];
    const unsigned char* plain = data + 1;
    const size_t plainSize = size - 1;

    // The client's bytes live in a buffer that is never empty, so a length of 0 still
    // comes with a pointer.
    static unsigned char extBytes[TSL::kMaxHandshakeExtensionDataSize];
    for (size_t i = 0; i < sizeof extBytes; ++i)
        extBytes[i] = static_cast<unsigned char>(i * 13 + 5);
    const Bytes ext(extBytes, extBytes + std::clamp(choice.length, 0, TSL::kMaxHandshakeExtensionDataSize));
    const bool command = tag == TSL::COMMAND_PREFIX;
    const bool announces = !choice.null && choice.length >= 0 && choice.length <= TSL::kMaxClientExtensionDataSize;
    const uint16_t recordFlags = !command ? 0
                                 : announces ? TSL::kHandshakeFlagExtensionSupport | TSL::kHandshakeFlagExtensionFollows
                                             : TSL::kHandshakeFlagExtensionSupport;

    gPeer->arm(Encipher(plain, plainSize));
    TSL::TCPClient client;
    const int rc = client.open(kLoopback, gPeer->port(), tag, kId1, kId2, false,
                               choice.null ? nullptr : reinterpret_cast<const char*>(extBytes), choice.length);
    const uint16_t resultFlags = client.getResultPacketFlags();
    const uint16_t extSize = client.getHandshakeExtensionDataSize();
    const uint16_t extFlags = client.getHandshakeExtensionDataFlags();
    const uint64_t extTimestamp = client.getHandshakeExtensionDataTimestamp();
    const Bytes extData = client.getHandshakeExtensionData() == nullptr
                              ? Bytes()
                              : Bytes(client.getHandshakeExtensionData(), client.getHandshakeExtensionData() + extSize);
    client.close();
    const PeerReport report = gPeer->await();
    CheckRecord(report, tag, recordFlags);

    // The reply: all 8 bytes, a matching checksum, then the receiver's result.
    if (plainSize < TSL::kHandshakeResultPacketSize) {
        Check(rc == TSL::eErrorCodeEof && report.after.empty());
        return 0;
    }
    const TSL::_HandshakeResultPacket reply{static_cast<int32_t>(Le32(plain)), Le16(plain + 4), Le16(plain + 6)};
    if (reply.checksum != TSL::CalculateHandshakeResultPacketCheckSum(&reply)) {
        Check(rc == TSL::eErrorCodeInvalid && report.after.empty());
        return 0;
    }
    if (reply.result != 0) {
        Check(rc == reply.result && report.after.empty());
        return 0;
    }
    // Only the command channel goes on, and only with a receiver that understands extensions.
    if (!command || (reply.flags & TSL::kHandshakeFlagExtensionSupport) == 0) {
        Check(rc == 0 && resultFlags == reply.flags && extSize == 0 && extTimestamp == TSL::TCPClient::kNoTimestamp);
        Check(report.after.empty());
        return 0;
    }

    const unsigned char* header = plain + TSL::kHandshakeResultPacketSize;
    const size_t afterReply = plainSize - TSL::kHandshakeResultPacketSize;
    if ((reply.flags & TSL::kHandshakeFlagExtensionFollows) != 0) {
        if (afterReply < static_cast<size_t>(TSL::kHandshakeExtensionHeaderSize)) {
            Check(rc == TSL::eErrorCodeEof && report.after.empty());
            return 0;
        }
        const uint16_t size16 = Le16(header + 10);
        if (size16 > TSL::kMaxHandshakeExtensionDataSize) {
            Check(rc == TSL::eErrorCodeInvalid && report.after.empty());
            return 0;
        }
        if (afterReply - TSL::kHandshakeExtensionHeaderSize < size16) {
            Check(rc == TSL::eErrorCodeEof && report.after.empty());
            return 0;
        }
        // What the client keeps is the receiver's block, deciphered.
        Check(rc == 0 && extSize == size16 && extFlags == Le16(header) && extTimestamp == Le64(header + 2));
        Check(extData == Bytes(header + TSL::kHandshakeExtensionHeaderSize,
                               header + TSL::kHandshakeExtensionHeaderSize + size16));
    } else {
        Check(rc == 0 && extSize == 0 && extTimestamp == TSL::TCPClient::kNoTimestamp);
    }
    Check(resultFlags == reply.flags);
    if (announces)
        CheckClientExtension(report, ext);
    else
        Check(report.after.empty());
    return 0;
}

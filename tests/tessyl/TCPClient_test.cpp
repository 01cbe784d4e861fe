// TCP client over plain TCP against an in-test loopback peer: connect, channel handshake, receiver loop, sends.
#include "TCPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHandshake.h"
#include "TSLCommon.h"

namespace TSL {
namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

// Owns one descriptor and closes it when destroyed. Any negative value means nothing is held.
// Ownership can be moved but not copied, so two objects never close the same descriptor.
class Fd final {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : mFd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // The source is emptied before the old descriptor is closed, so moving an object onto
        // itself keeps its descriptor: release() leaves -1, reset() closes nothing and stores the
        // number back.
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return mFd; }
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

// Fills buf with exactly n bytes, or fails on a time-out, an error or an early end of stream. TCP
// may deliver in pieces: for n = 10 with 4 bytes arriving first, p moves on by 4 and 6 remain.
// timeoutMs applies to each wait, so a slow trickle can take longer in total.
bool ReadExact(int fd, void* buf, size_t n, int timeoutMs = 5000)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) != 1)
            return false;
        const ssize_t r = ::recv(fd, p, n, 0);
        // A result of 0 means that the other side closed. With bytes still missing that is a
        // failure, not a short success.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the whole test process by default.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Bytes that arrive within timeoutMs; ends early at end of stream.
Bytes ReadAvailable(int fd, int timeoutMs)
{
    // The wait starts again after each chunk, so timeoutMs is the length of silence that ends the
    // read, not its total duration. Scripts also use this call to keep a connection open while the
    // client works.
    Bytes out;
    unsigned char buf[4096];
    pollfd pfd = {fd, POLLIN, 0};
    while (::poll(&pfd, 1, timeoutMs) == 1) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// One loopback listening socket; the peer's script runs on its own thread.
class Peer final {
public:
    // The port stays 0 for bind, so the system picks a free one and getsockname tells which.
    // Listening starts here, so a client can connect before serve() has reached accept(). The
    // checks are EXPECT because ASSERT cannot return from a constructor.
    explicit Peer(int backlog = 8)
    {
        mListen.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(mListen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(mListen.get(), backlog), 0);
        EXPECT_EQ(::getsockname(mListen.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        mPort = ntohs(addr.sin_port);
    }
    ~Peer()
    {
        // Destroying a joinable std::thread ends the process. Joining first also keeps mListen
        // open for as long as the script's thread may use it.
        if (mThread.joinable())
            mThread.join();
    }

    unsigned short port() const { return mPort; }

    // Returns an empty Fd when nobody connects in time, so a client that never arrives cannot hang
    // the peer's thread.
    Fd accept(int timeoutMs = 5000)
    {
        pollfd pfd = {mListen.get(), POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) != 1)
            return Fd();
        return Fd(::accept(mListen.get(), nullptr, nullptr));
    }

    // Accepts one connection and runs script on it on the peer's thread.
    void serve(std::function<void(Fd&)> script)
    {
        // The thread keeps its own copy of script, but anything script captures by reference must
        // live until join(). conn closes when script returns, which the client sees as end of
        // stream, so a script that wants the connection open must wait. Call join() before serving
        // again, since assigning to a running thread ends the process.
        mThread = std::thread([this, script] {
            Fd conn = accept();
            ASSERT_GE(conn.get(), 0);
            script(conn);
        });
    }
    // After this returns, values written by the script can be read without a lock. A repeated call
    // does nothing, so the destructor may follow it.
    void join()
    {
        if (mThread.joinable())
            mThread.join();
    }

private:
    Fd mListen;
    unsigned short mPort = 0;
    std::thread mThread;
};

// The receiver's side of the handshake, written with the library's receiver halves.
_HandshakePacket ReadRecord(int fd, bool* checksumOk = nullptr)
{
    // Takes one enciphered record of fixed size off the connection and deciphers it. A caller that
    // passes checksumOk gets the comparison result and judges it itself; otherwise the checksum is
    // not looked at.
    unsigned char bytes[kHandshakePacketSize];
    _HandshakePacket packet{};
    EXPECT_TRUE(ReadExact(fd, bytes, sizeof bytes));
    EXPECT_EQ(DecryptHandshakePacket(bytes, &packet), kHandshakePacketSize);
    if (checksumOk != nullptr)
        *checksumOk = CalculateHandshakePacketCheckSum(&packet) == packet.checksum;
    return packet;
}

void SendReply(int fd, int32_t result, uint16_t flags, bool spoilChecksum = false)
{
    _HandshakeResultPacket reply = {result, flags, 0};
    // The checksum must be in place before the packet is enciphered. XOR with 1 flips its lowest
    // bit, so a spoiled checksum differs from the right one whatever its value.
    reply.checksum = static_cast<uint16_t>(CalculateHandshakeResultPacketCheckSum(&reply) ^ (spoilChecksum ? 1 : 0));
    unsigned char bytes[kHandshakeResultPacketSize];
    ASSERT_EQ(EncryptHandshakeResultPacket(&reply, bytes), kHandshakeResultPacketSize);
    ASSERT_TRUE(WriteAll(fd, bytes, sizeof bytes));
}

// The enciphered header (flags, timestamp, size) followed by the enciphered data.
Bytes ExtensionBlock(const std::string& data, uint16_t flags, uint64_t timestamp, int declaredSize = -1)
{
    // A declaredSize of 0 or more overrides the real length, which lets a header announce data
    // that does not follow: empty data with 1025 gives a bare header claiming 1025 bytes.
    const _HandshakeExtensionHeader header = {
        flags, timestamp, static_cast<uint16_t>(declaredSize < 0 ? data.size() : static_cast<size_t>(declaredSize))};
    Bytes block(kHandshakeExtensionHeaderSize + data.size());
    WriteHandshakeExtensionHeader(&header, block.data());
    // Header and data are enciphered in two separate calls because the reader deciphers each part
    // on its own. One call over the whole block would not match that. The header is enciphered in
    // place.
    EXPECT_EQ(EncryptHandshakeExtensionData(reinterpret_cast<const char*>(block.data()), kHandshakeExtensionHeaderSize,
                                            block.data()),
              kHandshakeExtensionHeaderSize);
    if (!data.empty()) {
        EXPECT_EQ(EncryptHandshakeExtensionData(data.data(), static_cast<int>(data.size()),
                                                block.data() + kHandshakeExtensionHeaderSize),
                  static_cast<int>(data.size()));
    }
    return block;
}

// Reads the client's extension block: header then data, each deciphered from the IV.
bool ReadClientExtension(int fd, _HandshakeExtensionHeader* header, std::string* data)
{
    // The header has to be deciphered first, since its size field says how many data bytes to
    // read. A size of 0 is a complete block with no data, so no second read is made.
    unsigned char bytes[kHandshakeExtensionHeaderSize];
    if (!ReadExact(fd, bytes, sizeof bytes))
        return false;
    DecryptHandshakeExtensionData(bytes, sizeof bytes, bytes);
    ReadHandshakeExtensionHeader(bytes, header);
    Bytes raw(header->size);
    if (!raw.empty() && !ReadExact(fd, raw.data(), raw.size()))
        return false;
    DecryptHandshakeExtensionData(raw.data(), static_cast<int>(raw.size()), raw.data());
    data->assign(raw.begin(), raw.end());
    return true;
}

// Records the receiver thread's calls; consumes whole records of `record` bytes
// (0: everything) unless told otherwise.
class RecordingListener : public TCPClient::Listener {
public:
    // Each call is logged in seen with everything offered, including bytes left over from an
    // earlier call, while consumed gains only the bytes accepted. The consume hook runs with mLock
    // held, so it must not call waitFor() or errorsSoFar().
    void onTCPClientDataReady(TCPClient*, const char* data, int size, int* used) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        seen.emplace_back(data, data + size);
        if (consume)
            *used = consume(data, size);
        else
            *used = record == 0 ? size : size / record * record;
        if (*used > 0)
            consumed.insert(consumed.end(), data, data + std::min(*used, size));
        mChanged.notify_all();
    }
    void onTCPClientReadTimeout(TCPClient*) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        timeouts.push_back(std::chrono::steady_clock::now());
        mChanged.notify_all();
    }
    void onTCPClientError(TCPClient*, int code) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        errors.push_back(code);
        mChanged.notify_all();
    }

    // The condition is evaluated with mLock held, so it reads the fields directly; calling
    // errorsSoFar() inside it would lock the same mutex twice. Returns false if the condition is
    // still unmet at the limit.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, limit, done);
    }
    std::vector<int> errorsSoFar()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return errors;
    }

    // Set record and consume before start(), because the receiver thread reads them without the
    // test taking the lock. The logs below may be read directly only inside waitFor() or once the
    // loop has been stopped.
    int record = 0;
    std::function<int(const char*, int)> consume;
    std::vector<Bytes> seen;
    Bytes consumed;
    std::vector<std::chrono::steady_clock::time_point> timeouts;
    std::vector<int> errors;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
};

// Gives each test a peer, a client and a listener with fresh random key material. The handshake
// configuration is set through free functions, so it is shared by the client and the receiver
// halves that the peer's script calls.
class TCPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsigned char key[kHandshakeKeySize];
        unsigned char iv[kHandshakeIvBlockSize];
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        ASSERT_EQ(SetHandshakeKey(key, sizeof key), 0);
        ASSERT_EQ(SetHandshakeIvBlock(iv, sizeof iv), 0);
        ASSERT_EQ(SetHandshakeChecksumSeed("throwaway-seed-18c"), 0);
        // These limits are short so that failures show quickly, and the idle time of 300 ms is
        // what the read time-out test measures against.
        TCPClient::_Timeouts timeouts;
        timeouts.connectMs = 2000;
        timeouts.handshakeMs = 2000;
        timeouts.readIdleMs = 300;
        ASSERT_EQ(client.setTimeouts(timeouts), 0);
    }
    void TearDown() override
    {
        // The order matters. The flag frees a script stuck in holdUntilReleased(), closing the
        // client ends scripts that are still reading, and only then can the join finish. The
        // configuration is cleared last because a script may use it until it has ended.
        release = true;
        client.close();
        peer.join();
        ClearHandshakeConfig();
    }

    // Holds a peer's script until the test lets it go.
    void holdUntilReleased()
    {
        while (!release)
            std::this_thread::sleep_for(10ms);
    }

    // Accepts the record and answers with flags; then runs after(fd).
    void serveHandshake(uint16_t replyFlags, std::function<void(Fd&, const _HandshakePacket&)> after = nullptr)
    {
        peer.serve([replyFlags, after](Fd& conn) {
            bool ok = false;
            const _HandshakePacket packet = ReadRecord(conn.get(), &ok);
            EXPECT_TRUE(ok);
            SendReply(conn.get(), 0, replyFlags);
            if (after)
                after(conn, packet);
        });
    }

    // Written by the test's thread and polled by the script's thread, hence atomic.
    std::atomic<bool> release{false};
    Peer peer;
    TCPClient client;
    // Destroyed before client, as it is declared after it, so the receiver thread must be finished
    // by then. TearDown closes the client for that reason.
    RecordingListener listener;
};

// ---- handshake ----------------------------------------------------------------------------

TEST_F(TCPClientTest, HandshakeSendsTagIdentifiersAndFlagsOfEachChannel)
{
    // Each row opens a new client against its own peer and compares the record that arrives with
    // the arguments given. In the flags, bit 15 is set on the command channel and bit 14 is added
    // when an extension is announced: 0x8000 alone, 0xC000 with both.
    struct Case {
        const char* name;
        unsigned int tag;
        unsigned int id1, id2;
        const char* ext;
        int extLen;
        uint16_t recordFlags;
    };
    const char byte = 3;
    // A non-null pointer with length 0 still announces an extension, whereas a null pointer, a
    // negative length or a length of 1024 does not. The odd ids, with four different bytes each,
    // would expose a wrong byte order.
    const Case cases[] = {
        {"command with extension", COMMAND_PREFIX, 0, 0, &byte, 1, 0xC000},
        {"command without extension", COMMAND_PREFIX, 0, 0, nullptr, 0, 0x8000},
        {"command with empty extension", COMMAND_PREFIX, 0, 0, &byte, 0, 0xC000},
        {"command with oversized extension", COMMAND_PREFIX, 0, 0, &byte, 1024, 0x8000},
        {"command with negative length", COMMAND_PREFIX, 0, 0, &byte, -1, 0x8000},
        {"data", DATA_PREFIX, 0x01020304, 0xA0B0C0D0, nullptr, -1, 0},
        {"video", VIDEO_PREFIX, 12, 7, nullptr, -1, 0},
        {"audio", AUDIO_PREFIX, 12, 8, nullptr, -1, 0},
        {"hid", HID_PREFIX, 12, 0xFFFFFFFF, nullptr, -1, 0},
        {"media", MEDIA_PREFIX, 12, 0, &byte, 1, 0},  // data channels never announce one
    };
    for (const Case& c : cases) {
        Peer one;
        _HandshakePacket got{};
        bool checksumOk = false;
        one.serve([&](Fd& conn) {
            got = ReadRecord(conn.get(), &checksumOk);
            SendReply(conn.get(), 0, 0x1234);  // no bit 15: nothing more on any channel
        });
        TCPClient tcp;
        ASSERT_EQ(tcp.open(kLoopback, one.port(), c.tag, c.id1, c.id2, false, c.ext, c.extLen), 0) << c.name;
        // got and checksumOk are filled by the script's thread, so they are read only after it has
        // ended.
        one.join();
        EXPECT_TRUE(checksumOk) << c.name;
        EXPECT_EQ(got.tag, c.tag) << c.name;
        EXPECT_EQ(got.id1, c.id1) << c.name;
        EXPECT_EQ(got.id2, c.id2) << c.name;
        EXPECT_EQ(got.flags, c.recordFlags) << c.name;
        EXPECT_EQ(tcp.getResultPacketFlags(), 0x1234) << c.name;
        tcp.close();
        EXPECT_EQ(tcp.getResultPacketFlags(), 0) << c.name;
    }
}

TEST_F(TCPClientTest, RejectionReturnsTheReceiversResultUnchanged)
{
    // Zero alone means acceptance. The list holds positive, negative and largest values to show
    // that open() passes a refusal through without mapping it to the client's own codes.
    for (const int32_t result : {7, -5, -998, 0x7FFFFFFF}) {
        Peer one;
        one.serve([result](Fd& conn) {
            ReadRecord(conn.get());
            SendReply(conn.get(), result, 0x8000);
        });
        TCPClient tcp;
        EXPECT_EQ(tcp.open(kLoopback, one.port(), DATA_PREFIX, 1, 2, false, nullptr, -1), result);
        one.join();
        EXPECT_EQ(tcp.send("x", 1, 100), eErrorCodeNotInitialized) << "closed after the refusal";
    }
}

TEST_F(TCPClientTest, ReplyWithBadChecksumIsRefusedEvenWhenAccepted)
{
    peer.serve([](Fd& conn) {
        ReadRecord(conn.get());
        // The result is 0, so the damaged checksum is the only reason left for open() to fail.
        SendReply(conn.get(), 0, 0, true);
    });
    EXPECT_EQ(client.open(kLoopback, peer.port(), HID_PREFIX, 1, 0, false, nullptr, -1), eErrorCodeInvalid);
}

TEST_F(TCPClientTest, SilentReceiverTimesTheHandshakeOut)
{
    // A fresh struct replaces the fixture's values, so just the handshake limit is chosen here.
    TCPClient::_Timeouts timeouts;
    timeouts.handshakeMs = 300;
    ASSERT_EQ(client.setTimeouts(timeouts), 0);
    peer.serve([this](Fd& conn) {
        ReadRecord(conn.get());
        // Keeps the connection open and silent. If the script returned, the client would see end
        // of stream instead of a time-out.
        holdUntilReleased();
    });
    EXPECT_EQ(client.open(kLoopback, peer.port(), COMMAND_PREFIX, 0, 0, false, nullptr, 0), eErrorCodeTimeout);
}

TEST_F(TCPClientTest, ReceiverClosingDuringTheHandshakeIsEndOfStream)
{
    // The script ends right after reading the record, which closes the connection before any
    // reply.
    peer.serve([](Fd& conn) { ReadRecord(conn.get()); });
    EXPECT_EQ(client.open(kLoopback, peer.port(), VIDEO_PREFIX, 1, 1, false, nullptr, -1), eErrorCodeEof);
}

TEST_F(TCPClientTest, ExtensionExchangeFollowsTheReplyFlags)
{
    // In the reply, bit 15 allows the client to send its block and bit 14 says that the receiver's
    // block follows. The two directions are independent: with 0xC000 and no client extension, the
    // receiver's block is still read but nothing is sent back.
    struct Case {
        const char* name;
        uint16_t replyFlags;
        std::string receiverData;  // sent when bit 14 is set
        const char* clientExt;
        int clientExtLen;
        bool clientSends;  // bit 15 in the reply and bit 14 in the record
    };
    const Case cases[] = {
        {"no support in the reply", 0x0000, "", "\x03", 1, false},
        {"support, no block from the receiver", 0x8000, "", "\x03", 1, true},
        {"both blocks", 0xC000, "receiver-info", "\x03", 1, true},
        {"receiver block of size 0", 0xC000, "", "\x03", 1, true},
        {"client block of size 0", 0xC000, "r", "", 0, true},
        {"client without extension", 0xC000, "r", nullptr, 0, false},
    };
    // Sent directly behind the handshake. If the client read too few or too many handshake bytes,
    // the listener would get something other than exactly this text.
    const std::string marker = "after-handshake";
    for (const Case& c : cases) {
        Peer one;
        _HandshakeExtensionHeader clientHeader{};
        std::string clientData;
        bool gotClientBlock = false;
        const uint64_t timestamp = 0x0102030405060708ull;
        one.serve([&](Fd& conn) {
            ReadRecord(conn.get());
            SendReply(conn.get(), 0, c.replyFlags);
            // The receiver's block goes out before the client's is awaited. A block of size 0
            // still sends its header, so the client must read one whenever bit 14 is set.
            if ((c.replyFlags & 0x4000) != 0) {
                const Bytes block = ExtensionBlock(c.receiverData, 0x0A0B, timestamp);
                ASSERT_TRUE(WriteAll(conn.get(), block.data(), block.size()));
            }
            if (c.clientSends)
                gotClientBlock = ReadClientExtension(conn.get(), &clientHeader, &clientData);
            // Whatever follows belongs to the channel, not to the handshake.
            ASSERT_TRUE(WriteAll(conn.get(), marker.data(), marker.size()));
            // The client stays open until after the join, so this ends after 200 ms of silence and
            // catches any surplus bytes from the client.
            const Bytes extra = ReadAvailable(conn.get(), 200);
            EXPECT_TRUE(extra.empty()) << c.name << ": the client sent more than its block";
        });
        TCPClient tcp;
        // Taken before open(), so the timestamp in the client's header cannot be older unless the
        // client filled it wrongly.
        const int64_t before = TimeSinceEpochMillis();
        ASSERT_EQ(tcp.open(kLoopback, one.port(), COMMAND_PREFIX, 0, 0, false, c.clientExt, c.clientExtLen), 0)
            << c.name;
        RecordingListener data;
        ASSERT_EQ(tcp.start(&data, 1024, nullptr), 0);
        EXPECT_TRUE(data.waitFor([&] { return data.consumed.size() >= marker.size(); })) << c.name;
        tcp.stop();
        EXPECT_EQ(std::string(data.consumed.begin(), data.consumed.end()), marker) << c.name;
        one.join();

        EXPECT_EQ(gotClientBlock, c.clientSends) << c.name;
        if (c.clientSends) {
            EXPECT_EQ(clientHeader.flags, 0) << c.name;
            EXPECT_GE(clientHeader.timestamp, static_cast<uint64_t>(before)) << c.name;
            EXPECT_EQ(clientData, std::string(c.clientExt, static_cast<size_t>(c.clientExtLen))) << c.name;
        }
        if ((c.replyFlags & 0x4000) != 0) {
            EXPECT_EQ(tcp.getHandshakeExtensionDataFlags(), 0x0A0B) << c.name;
            EXPECT_EQ(tcp.getHandshakeExtensionDataTimestamp(), timestamp) << c.name;
            ASSERT_EQ(tcp.getHandshakeExtensionDataSize(), c.receiverData.size()) << c.name;
            if (!c.receiverData.empty()) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(tcp.getHandshakeExtensionData()),
                                      c.receiverData.size()),
                          c.receiverData)
                    << c.name;
            }
        } else {
            // Without a receiver block the timestamp holds a marker value, which tells no block
            // apart from a block of size 0, where the size is 0 too but the timestamp is the sent
            // one.
            EXPECT_EQ(tcp.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp) << c.name;
            EXPECT_EQ(tcp.getHandshakeExtensionDataSize(), 0) << c.name;
        }
        // The extension data stays available after stop() and is dropped by close().
        tcp.close();
        EXPECT_EQ(tcp.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp);
        EXPECT_EQ(tcp.getHandshakeExtensionData(), nullptr);
    }
}

TEST_F(TCPClientTest, DataChannelLeavesAnExtensionBlockUnread)
{
    // Bits 15 and 14 of the reply have no extension meaning on this channel. The block therefore
    // has to reach the listener byte for byte, still enciphered, as ordinary channel data.
    const Bytes block = ExtensionBlock("zz", 0, 1);
    peer.serve([block](Fd& conn) {
        ReadRecord(conn.get());
        SendReply(conn.get(), 0, 0xC000);  // the video channel reads bit 15 as its mode
        ASSERT_TRUE(WriteAll(conn.get(), block.data(), block.size()));
    });
    ASSERT_EQ(client.open(kLoopback, peer.port(), VIDEO_PREFIX, 4, 9, false, nullptr, -1), 0);
    EXPECT_EQ(client.getResultPacketFlags(), 0xC000);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    EXPECT_TRUE(listener.waitFor([&] { return listener.consumed.size() >= block.size(); }));
    client.stop();
    EXPECT_EQ(listener.consumed, block);
}

TEST_F(TCPClientTest, RefusesAnExtensionLargerThan1024)
{
    peer.serve([](Fd& conn) {
        ReadRecord(conn.get());
        SendReply(conn.get(), 0, 0xC000);
        // Only the header is sent. The client has to refuse on the declared size alone; waiting
        // for the 1025 bytes would end in end of stream, a different code.
        const Bytes header = ExtensionBlock("", 0, 0, 1025);
        ASSERT_TRUE(WriteAll(conn.get(), header.data(), header.size()));
    });
    EXPECT_EQ(client.open(kLoopback, peer.port(), COMMAND_PREFIX, 0, 0, false, "\x03", 1), eErrorCodeInvalid);
}

TEST_F(TCPClientTest, HandshakeNeedsTheKeyMaterial)
{
    // Undoes SetUp's configuration before anything is opened. The script just drains the
    // connection, since no record can be expected.
    ClearHandshakeConfig();
    peer.serve([](Fd& conn) { ReadAvailable(conn.get(), 300); });
    EXPECT_EQ(client.open(kLoopback, peer.port(), DATA_PREFIX, 0, 0, false, nullptr, -1), eErrorCodeNotInitialized);
}

// ---- connecting -----------------------------------------------------------------------------

TEST_F(TCPClientTest, ConnectToAReceiverThatDoesNotAnswerTimesOut)
{
    // A backlog of 0 holds one connection; the next handshake is never answered.
    Peer full(0);
    // The system completes this connection though nobody accepts it, which fills the queue. It
    // must stay open during the test, or the place might become free.
    Fd filler(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    TCPClient::_Timeouts timeouts;
    timeouts.connectMs = 300;
    ASSERT_EQ(client.setTimeouts(timeouts), 0);
    // This form of open() takes no channel arguments and does no handshake, so the connect limit
    // of 300 ms is the one that runs out.
    EXPECT_EQ(client.open(kLoopback, full.port(), false), eErrorCodeTimeout);
}

TEST_F(TCPClientTest, RefusedConnectionFails)
{
    unsigned short closedPort = 0;
    {
        // The inner scope closes the listening socket, leaving a port number on which nobody
        // listens, so the system refuses the connection at once instead of letting it time out.
        Peer gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(client.open(kLoopback, closedPort, DATA_PREFIX, 0, 0, false, nullptr, -1), eErrorCodeFault);
}

TEST_F(TCPClientTest, RefusesBadArgumentsAndSecondOpen)
{
    // The first group runs on a client that is not open, and the successful open() further down
    // shows that these refusals leave it usable.
    EXPECT_EQ(client.open(nullptr, peer.port(), false), eErrorCodeInvalid);
    EXPECT_EQ(client.open("", peer.port(), false), eErrorCodeInvalid);
    EXPECT_EQ(client.open(kLoopback, 0, DATA_PREFIX, 0, 0, false, nullptr, -1), eErrorCodeInvalid);
    EXPECT_EQ(client.send("x", 1, 100), eErrorCodeNotInitialized);
    EXPECT_EQ(client.start(&listener, 1024, nullptr), eErrorCodeNotInitialized);
    char byte;
    EXPECT_EQ(client.recv(&byte, 1, 0), eErrorCodeNotInitialized);
    TCPClient::_Timeouts bad;
    bad.readIdleMs = 0;
    EXPECT_EQ(client.setTimeouts(bad), eErrorCodeInvalid);
    EXPECT_EQ(TCPClient::SetDefaultTimeouts(bad), eErrorCodeInvalid);

    peer.serve([](Fd& conn) { ReadAvailable(conn.get(), 300); });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    EXPECT_EQ(client.open(kLoopback, peer.port(), false), eErrorCodeBusy);
    // The values are acceptable defaults, so the refusal comes from the client being open: limits
    // have to be set before open().
    EXPECT_EQ(client.setTimeouts(TCPClient::_Timeouts{}), eErrorCodeBusy);
    EXPECT_EQ(client.send(nullptr, 1, 100), eErrorCodeInvalid);
    EXPECT_EQ(client.send("x", 0, 100), eErrorCodeInvalid);
    // A refused start() does not count as started, which the successful one on the next line
    // confirms; the one after that finds the loop already running.
    EXPECT_EQ(client.start(nullptr, 1024, nullptr), eErrorCodeInvalid);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    EXPECT_EQ(client.start(&listener, 1024, nullptr), eErrorCodeBusy);
}

TEST_F(TCPClientTest, CloseOnANeverOpenedClientIsHarmless)
{
    TCPClient fresh;
    // Closing twice, reading the getters and stopping must all work with no connection and no
    // receiver thread.
    fresh.close();
    fresh.close();
    EXPECT_EQ(fresh.getHandshakeExtensionDataTimestamp(), TCPClient::kNoTimestamp);
    EXPECT_EQ(fresh.getHandshakeExtensionDataSize(), 0);
    EXPECT_EQ(fresh.getResultPacketFlags(), 0);
    fresh.stop();
}

// ---- receiver loop ---------------------------------------------------------------------------

TEST_F(TCPClientTest, KeepsWhatTheListenerLeavesForTheNextCall)
{
    peer.serve([](Fd& conn) {
        const std::string first(25, 'a');
        ASSERT_TRUE(WriteAll(conn.get(), first.data(), first.size()));
        // The pause lets the first 25 bytes be handled on their own. With records of 10 the
        // listener takes 20 and leaves 5, and the second write then completes a record of 10.
        std::this_thread::sleep_for(100ms);
        const std::string second(5, 'b');
        ASSERT_TRUE(WriteAll(conn.get(), second.data(), second.size()));
        // Holds the connection open, so that end of stream does not interfere while the test is
        // still checking.
        ReadAvailable(conn.get(), 500);
    });
    listener.record = 10;
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    ASSERT_TRUE(listener.waitFor([&] { return listener.consumed.size() == 30; }));
    client.stop();
    // The last call saw the 5 bytes left over together with the 5 new ones.
    EXPECT_EQ(std::string(listener.seen.back().begin(), listener.seen.back().end()), "aaaaabbbbb");
}

// A record: one length byte, then that many bytes minus one.
int WholeRecords(const char* data, int size)
{
    // The length byte counts itself, so a record of length 1 is that byte alone. Parsing stops at
    // a record that is not complete: with 100 bytes of {20, 90}, 20 are used, and 90 does not fit
    // in the remaining 80. Lengths must be at least 1, because a zero would never advance used.
    int used = 0;
    while (used < size && static_cast<unsigned char>(data[used]) <= size - used)
        used += static_cast<unsigned char>(data[used]);
    return used;
}

Bytes Records(std::initializer_list<int> sizes)
{
    // Each size has to lie between 1 and 255 to fit its length byte. Size 20 gives the byte 20
    // followed by 19 more bytes of the same value.
    Bytes out;
    for (int n : sizes) {
        out.push_back(static_cast<unsigned char>(n));
        out.insert(out.end(), static_cast<size_t>(n - 1), static_cast<unsigned char>(n));
    }
    return out;
}

TEST_F(TCPClientTest, RecordLargerThanHalfTheBufferStillFits)
{
    // After the 20-byte record the 90-byte one overlaps the front of a 100-byte buffer.
    const Bytes stream = Records({20, 90});
    peer.serve([stream](Fd& conn) {
        ASSERT_TRUE(WriteAll(conn.get(), stream.data(), stream.size()));
        ReadAvailable(conn.get(), 500);
    });
    listener.consume = WholeRecords;
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 100, nullptr), 0);
    EXPECT_TRUE(listener.waitFor([&] { return listener.consumed.size() == stream.size() || !listener.errors.empty(); }));
    client.stop();
    EXPECT_EQ(listener.consumed, stream);
    EXPECT_TRUE(listener.errorsSoFar().empty());
}

TEST_F(TCPClientTest, RecordThatCanNeverFitIsAnOverflow)
{
    // A full buffer holds 100 of the 120 bytes, so WholeRecords keeps returning 0. No room is left
    // for more, and the client has to report this instead of waiting forever.
    const Bytes stream = Records({120});
    peer.serve([stream](Fd& conn) {
        ASSERT_TRUE(WriteAll(conn.get(), stream.data(), stream.size()));
        ReadAvailable(conn.get(), 500);
    });
    listener.consume = WholeRecords;
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 100, nullptr), 0);
    ASSERT_TRUE(listener.waitFor([&] { return !listener.errors.empty(); }));
    EXPECT_EQ(listener.errorsSoFar(), std::vector<int>{eErrorCodeOverflow});
}

TEST_F(TCPClientTest, BadUsedCountsStopTheLoopOnce)
{
    // Covers the two ways a listener can return a count that is unusable: one beyond the bytes
    // offered, such as 5 for 4, which the client reports as a fault, and a negative code, which it
    // passes on as it is.
    struct Case {
        const char* name;
        int extra;  // used = size + extra, or extra itself when negative
        int error;
    };
    const Case cases[] = {
        {"more than received", 1, eErrorCodeFault},
        {"negative code", eErrorCodeIO, eErrorCodeIO},
    };
    for (const Case& c : cases) {
        Peer one;
        one.serve([](Fd& conn) {
            // Several spaced writes keep data coming after the first call, so a loop that went on
            // despite the error would show up as further entries in seen.
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(WriteAll(conn.get(), "data", 4));
                std::this_thread::sleep_for(20ms);
            }
            ReadAvailable(conn.get(), 300);
        });
        TCPClient tcp;
        RecordingListener bad;
        bad.consume = [&c](const char*, int size) { return c.extra > 0 ? size + c.extra : c.extra; };
        ASSERT_EQ(tcp.open(kLoopback, one.port(), false), 0);
        ASSERT_EQ(tcp.start(&bad, 1024, nullptr), 0);
        ASSERT_TRUE(bad.waitFor([&] { return !bad.errors.empty(); })) << c.name;
        // An absence can only be checked after waiting: this covers the remaining writes before
        // the counts are compared.
        std::this_thread::sleep_for(200ms);
        tcp.close();
        EXPECT_EQ(bad.errors, std::vector<int>{c.error}) << c.name;
        EXPECT_EQ(bad.seen.size(), 1u) << c.name << ": no data call after the error";
    }
}

TEST_F(TCPClientTest, PeerClosingGivesEndOfStreamOnce)
{
    peer.serve([](Fd& conn) { ASSERT_TRUE(WriteAll(conn.get(), "bye", 3)); });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    ASSERT_TRUE(listener.waitFor([&] { return !listener.errors.empty(); }));
    // Gives a second report time to appear. The pending bytes must also have been delivered before
    // the end was reported.
    std::this_thread::sleep_for(300ms);
    client.stop();
    EXPECT_EQ(listener.errorsSoFar(), std::vector<int>{eErrorCodeEof});
    EXPECT_EQ(std::string(listener.consumed.begin(), listener.consumed.end()), "bye");
}

TEST_F(TCPClientTest, QuietPeriodsGiveOneReadTimeoutEach)
{
    // Shared ownership is needed because the script is joined in TearDown, after the locals of the
    // test body are gone.
    auto quiet = std::make_shared<std::atomic<bool>>(false);
    peer.serve([this, quiet](Fd& conn) {
        // Busy for a while: bytes every 50 ms keep the idle time from running out.
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(WriteAll(conn.get(), "k", 1));
            std::this_thread::sleep_for(50ms);
        }
        *quiet = true;
        // The connection stays open and silent, so time-outs can follow one another without an end
        // of stream.
        holdUntilReleased();
    });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    ASSERT_TRUE(listener.waitFor([&] { return listener.timeouts.size() >= 3; }));
    client.stop();
    ASSERT_TRUE(*quiet) << "a time-out came while bytes kept arriving";
    // Compares neighbouring reports: a client that did not restart its idle time would send them
    // closer together than about 300 ms.
    for (size_t i = 1; i < listener.timeouts.size(); ++i)
        // The client counts whole milliseconds on its own clock, and the listener stamps
        // each report a little after it: allow that much below the idle time.
        EXPECT_GE(listener.timeouts[i] - listener.timeouts[i - 1], 290ms) << "the idle time restarts after each";
}

TEST_F(TCPClientTest, PreStopFromTheCallbackEndsTheLoop)
{
    peer.serve([](Fd& conn) {
        for (int i = 0; i < 20; ++i) {
            // The client may close while ticks are still being sent, so a failed write ends the
            // script quietly instead of failing the test.
            if (!WriteAll(conn.get(), "tick", 4))
                break;
            std::this_thread::sleep_for(10ms);
        }
    });
    listener.consume = [this](const char*, int size) {
        // Runs on the receiver thread with the listener's lock held, so preStop() may only ask the
        // loop to end. stop() is called later from the test's thread.
        client.preStop();
        return size;
    };
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    ASSERT_TRUE(listener.waitFor([&] { return !listener.seen.empty(); }));
    // More ticks arrive during this pause, and none of them may reach the listener.
    std::this_thread::sleep_for(200ms);
    client.stop();
    EXPECT_EQ(listener.seen.size(), 1u);
    EXPECT_TRUE(listener.errors.empty());
}

TEST_F(TCPClientTest, UsesTheCallersBuffer)
{
    // The receiver thread writes into this memory, so it must outlive the loop; it is inspected
    // after stop(). Received data starts at the front of the buffer.
    std::vector<char> own(64, 0);
    peer.serve([](Fd& conn) {
        ASSERT_TRUE(WriteAll(conn.get(), "in-place", 8));
        ReadAvailable(conn.get(), 300);
    });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, static_cast<int>(own.size()), own.data()), 0);
    ASSERT_TRUE(listener.waitFor([&] { return listener.consumed.size() == 8; }));
    client.stop();
    EXPECT_EQ(std::string(own.data(), 8), "in-place");
}

// ---- sending ---------------------------------------------------------------------------------

TEST_F(TCPClientTest, SendDeliversEveryByte)
{
    // The values repeat only every 256 bytes, because 31 is odd: index 9 gives 279, stored as 23.
    // Swapped or shifted pieces therefore rarely compare equal.
    Bytes payload(300000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 31);
    auto received = std::make_shared<Bytes>(payload.size());
    peer.serve([received](Fd& conn) { ASSERT_TRUE(ReadExact(conn.get(), received->data(), received->size())); });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    EXPECT_EQ(client.send(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()), 5000),
              static_cast<int>(payload.size()));
    // Joining makes the script's buffer complete and readable here; send() returning says only
    // that the system took the bytes.
    peer.join();
    EXPECT_EQ(*received, payload);
}

TEST_F(TCPClientTest, SendToAPeerThatStopsReadingReturnsAnExactCount)
{
    auto received = std::make_shared<size_t>(0);
    peer.serve([this, received](Fd& conn) {
        holdUntilReleased();
        *received = ReadAvailable(conn.get(), 300).size();
    });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    // 64 MiB is meant to exceed what the socket buffers on both sides can hold, so with nobody
    // reading, send() stalls and gives up after 200 ms with part of the data accepted.
    const Bytes big(64 * 1024 * 1024, 0x55);
    const int sent = client.send(reinterpret_cast<const char*>(big.data()), static_cast<int>(big.size()), 200);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));
    // Lets the peer start reading. The client is still open, so the drain ends after 300 ms of
    // silence, and its total must equal the count from send(). A caller could then resume from
    // that offset.
    release = true;
    peer.join();
    EXPECT_EQ(*received, static_cast<size_t>(sent)) << "the count is what went out";
}

TEST_F(TCPClientTest, ShutdownFailsLaterSendsAndReportsOnTheReceiverThread)
{
    peer.serve([](Fd& conn) { ReadAvailable(conn.get(), 1000); });
    ASSERT_EQ(client.open(kLoopback, peer.port(), false), 0);
    ASSERT_EQ(client.start(&listener, 1024, nullptr), 0);
    EXPECT_EQ(client.send("ok", 2, 1000), 2);
    // Unlike close(), this leaves the client open: the later send() fails with an I/O error
    // instead of the not-initialized code, and the running loop reports the same I/O error, not an
    // end of stream.
    client.shutdown();
    EXPECT_EQ(client.send("no", 2, 1000), eErrorCodeIO);
    ASSERT_TRUE(listener.waitFor([&] { return !listener.errors.empty(); }));
    EXPECT_EQ(listener.errorsSoFar(), std::vector<int>{eErrorCodeIO});
}

}  // namespace
}  // namespace TSL

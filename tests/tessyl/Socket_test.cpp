// Socket over loopback peers in this process: lifecycle, connects, time-limited transfers, resets, datagrams, options and helpers.
#include "Socket.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace TSL {
namespace {

using namespace std::chrono_literals;

// The tests also compare this text with what Socket writes back, so it has to stay in the plain
// dotted form.
constexpr const char* kLoopback = "127.0.0.1";

// A connected loopback TCP pair; the client side is what the tests exercise.
struct Pair {
    std::unique_ptr<Socket> client = std::make_unique<Socket>();
    std::unique_ptr<Socket> server;
};

// Runs in one thread: the kernel finishes the handshake into the listen queue, so connect()
// returns before accept() is called. The failures use EXPECT because ASSERT needs a function that
// returns void. The server side is left in its default mode whatever the argument says.
Pair Connect(bool nonblocking)
{
    Pair p;
    // Local to this function: an accepted connection does not depend on its listener staying open.
    Socket listener;
    EXPECT_EQ(listener.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    // Port 0 lets the system choose a free port, which listener.port() then reports, so runs side
    // by side do not collide.
    EXPECT_EQ(listener.bind(kLoopback, 0), 0);
    EXPECT_EQ(listener.listen(4), 0);
    EXPECT_EQ(p.client->open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    EXPECT_EQ(p.client->connect(kLoopback, listener.port()), 0);
    // Switched after the connect, so that connect() itself returns 0 and not eErrorCodeInProgress.
    if (nonblocking) {
        EXPECT_EQ(p.client->setNonblockFlag(true), 0);
    }
    // Starts at a value other than success, so the check below shows that accept() stored a
    // result.
    int rc = -1;
    p.server = listener.accept(rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(p.server, nullptr);
    return p;
}

// Fills the path from client to a peer that does not read until a write finds no room;
// returns the bytes queued. Fixed buffer sizes keep the kernel from growing them meanwhile.
int FillUntilFull(Pair& p)
{
    constexpr int kBufferBytes = 16 * 1024;
    EXPECT_EQ(p.client->setSendBufferSize(kBufferBytes), 0);
    EXPECT_EQ(p.server->setRecvBufferSize(kBufferBytes), 0);
    // The client is still non-blocking on return; a caller that wants a blocking send must switch
    // it back.
    EXPECT_EQ(p.client->setNonblockFlag(true), 0);
    std::vector<char> chunk(64 * 1024, 'x');
    int total = 0;
    // Repeat once the queue has settled: data still moving to the peer frees room.
    for (int round = 0; round < 3; ++round) {
        // With a limit of 0, send() returns the bytes that fitted, and the loop stops at the first
        // result that is not positive.
        for (int n; (n = p.client->send(chunk.data(), static_cast<int>(chunk.size()), 0)) > 0;)
            total += n;
        std::this_thread::sleep_for(20ms);
    }
    // The total depends on how much memory the system really grants, so callers may rely on it
    // being above 0 but not on a certain figure.
    return total;
}

// CPU time of the calling thread, which stands still while the thread sleeps. 2 s and 345678901 ns
// give 2345; the division drops the rest.
int64_t ThreadCpuMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A private directory for local socket paths, removed with its contents.
class TempDir final {
public:
    TempDir()
    {
        // mkdtemp() replaces the six X characters in place, so this must be a writable array, not
        // a pointer to a literal.
        char pattern[] = "/tmp/tsl-socket-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        // Copied here because the result points into the local array.
        mPath = made ? made : "";
    }
    // Tests declare the directory before the sockets that use it; destruction runs in reverse, so
    // the sockets go first and their files after them.
    ~TempDir()
    {
        // The overload with an error code reports file system errors through it instead of
        // throwing out of a destructor.
        std::error_code ignored;
        // Empty when mkdtemp() failed, in which case there is nothing to remove.
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const char* name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// ---------------------------------------------------------------------------------------
// Lifecycle

TEST(SocketLifecycle, SecondOpenIsBusyAndCloseAllowsReopen)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    EXPECT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), eErrorCodeBusy);
    s.close();
    EXPECT_EQ(s.fd(), -1);
    // Another family and type than before, so anything left over from the first open would show.
    EXPECT_EQ(s.open(Socket::kAddressFamilyIPv6, Socket::kSocketTypeStream), 0);
    EXPECT_EQ(s.addressFamily(), AF_INET6);
}

// close() returns the endpoint to IPv4, stream and protocol 0, but user data, session id and
// interface name belong to the caller and survive.
TEST(SocketLifecycle, CloseResetsEndpointButKeepsOwnerValues)
{
    Socket s;
    // Family, type and protocol all differ from the values expected after close(), so each reset
    // is visible.
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv6, Socket::kSocketTypeDatagram, Socket::kProtocolUDP), 0);
    int marker = 0;
    s.setUserData(&marker);
    s.setUserSessionId(42);
    s.setIfName("lo");
    // A null address binds to the wildcard; the system then assigns a port, which must be nonzero
    // for the later check of 0 to mean anything.
    ASSERT_EQ(s.bind(nullptr, 0), 0);
    ASSERT_NE(s.port(), 0);
    s.close();
    EXPECT_EQ(s.addressFamily(), AF_INET);
    EXPECT_EQ(s.socketType(), SOCK_STREAM);
    EXPECT_EQ(s.protocol(), 0);
    EXPECT_EQ(s.address(), "");
    EXPECT_EQ(s.port(), 0);
    EXPECT_EQ(s.getUserData(), &marker);
    EXPECT_EQ(s.getUserSessionId(), 42u);
    EXPECT_STREQ(s.getIfName(), "lo");
}

TEST(SocketLifecycle, DetachHandsOverTheDescriptorOpen)
{
    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    {
        Socket s;
        // Given an existing descriptor as the last argument, open() adopts it instead of creating
        // one.
        ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram, Socket::kProtocolDefault, raw), 0);
        EXPECT_EQ(s.fd(), raw);
        EXPECT_EQ(s.detach(), raw);
        EXPECT_EQ(s.fd(), -1);
    }
    // The inner scope has ended, so the destructor has run. F_GETFD returns -1 for a closed
    // descriptor; after detach() the test owns it and closes it itself.
    EXPECT_NE(fcntl(raw, F_GETFD), -1) << "closed although detached";
    ::close(raw);
}

TEST(SocketLifecycle, OwnDescriptorsAreCloseOnExec)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    // Without this flag a program started through exec would inherit the socket and keep its port
    // or connection alive.
    EXPECT_TRUE(fcntl(s.fd(), F_GETFD) & FD_CLOEXEC);
}

// None of these calls may reach the system with descriptor -1, so they share one error code that
// tells a missing open from a system failure.
TEST(SocketLifecycle, OperationsWithoutDescriptorAreRefused)
{
    Socket s;
    char buf[8] = {};
    unsigned short port = 0;
    Socket::SocketAddr addr{};
    unsigned int len = sizeof(addr);
    unsigned int ifIndex = 0;
    int rc = 0;
    // The lambdas bring different signatures down to one int. accept() returns a pointer, so its
    // entry yields rc when that is null, and 0, which fails the check, if a socket came back.
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"recv", [&] { return s.recv(buf, 4, 10); }},
        {"send", [&] { return s.send(buf, 4, 10); }},
        {"connect text", [&] { return s.connect(kLoopback, 1); }},
        {"connect address", [&] { return s.connect(addr, len); }},
        {"connectToHost", [&] { return s.connectToHost("localhost", 1); }},
        {"bind", [&] { return s.bind(1); }},
        {"listen", [&] { return s.listen(1); }},
        {"accept", [&] { return s.accept(rc) ? 0 : rc; }},
        {"isReadyToRead", [&] { return s.isReadyToRead(10); }},
        {"isReadyToWrite", [&] { return s.isReadyToWrite(10); }},
        {"recvFrom", [&] { return s.recvFrom(buf, 4, addr, len); }},
        {"sendTo", [&] { return s.sendTo(buf, 4, kLoopback, 1); }},
        {"recvMsg", [&] { return s.recvMsg(buf, 4, ifIndex, nullptr, addr, len); }},
        {"sendMsg", [&] { return s.sendMsg(buf, 4, addr, len); }},
        {"getLocalIpAndPort", [&] { return s.getLocalIpAndPort(buf, port); }},
        {"getPeerIpAndPort", [&] { return s.getPeerIpAndPort(buf, port); }},
        {"setReuseAddrFlag", [&] { return s.setReuseAddrFlag(true); }},
        {"setNonblockFlag", [&] { return s.setNonblockFlag(true); }},
        {"setTcpNoDelayFlag", [&] { return s.setTcpNoDelayFlag(true); }},
        {"setNoSigPipeFlag", [&] { return s.setNoSigPipeFlag(true); }},
        {"setBroadcastFlag", [&] { return s.setBroadcastFlag(true); }},
        {"setPacketInfoFlag", [&] { return s.setPacketInfoFlag(true); }},
        {"shutdown", [&] { return s.shutdown(); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), eErrorCodeNotInitialized) << c.name;
    // Options that do not need an open socket reach the system, which refuses.
    EXPECT_EQ(s.setMulticastTtl(1), eErrorCodeFault);
    // The size getter uses one return value for both the size and the error.
    EXPECT_EQ(s.getRecvBufferSize(), eErrorCodeFault);
}

// ---------------------------------------------------------------------------------------
// Connecting

TEST(SocketConnect, NonblockingConnectCompletes)
{
    Socket listener;
    ASSERT_EQ(listener.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(listener.bind(kLoopback, 0), 0);
    ASSERT_EQ(listener.listen(1), 0);
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(s.setNonblockFlag(true), 0);
    // The name has to resolve to an address of the socket's own family, here IPv4, which the peer
    // address below confirms.
    const int rc = s.connectToHost("localhost", listener.port());
    // On loopback the connect may finish at once or still be under way; checkInprogressState()
    // must return 0 in both cases.
    ASSERT_TRUE(rc == 0 || rc == eErrorCodeInProgress) << rc;
    EXPECT_EQ(s.checkInprogressState(2000), 0);
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    ASSERT_EQ(s.getPeerIpAndPort(ip, port), 0);
    EXPECT_STREQ(ip, kLoopback);
    // Matching the listener's port shows that the connection went to this listener.
    EXPECT_EQ(port, listener.port());
}

// The refusal may come from connect() itself or only from the later check, so both ways have to
// end in eErrorCodeFault.
TEST(SocketConnect, RefusedPortFails)
{
    // A bound socket that does not listen reserves the port and refuses connections.
    Socket closed;
    ASSERT_EQ(closed.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(closed.bind(kLoopback, 0), 0);
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(s.setNonblockFlag(true), 0);
    int rc = s.connect(kLoopback, closed.port());
    if (rc == eErrorCodeInProgress)
        rc = s.checkInprogressState(2000);
    EXPECT_EQ(rc, eErrorCodeFault);
}

TEST(SocketConnect, SilentPeerTimesOut)
{
    // With its accept queue full the peer drops further SYNs: the connect stays unanswered.
    Socket listener;
    ASSERT_EQ(listener.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(listener.bind(kLoopback, 0), 0);
    // Linux still admits a connection with a backlog of 0, so a single client would not be enough
    // to fill the queue.
    ASSERT_EQ(listener.listen(0), 0);
    // Keeps the earlier clients open, since their connections are what occupies the queue.
    std::vector<std::unique_ptr<Socket>> clients;
    int rc = 0;
    // Stops at the first client left unanswered. If all eight connect, rc ends as 0 and the check
    // after the loop fails.
    for (int i = 0; i < 8 && rc != eErrorCodeTimeout; ++i) {
        clients.push_back(std::make_unique<Socket>());
        Socket& c = *clients.back();
        ASSERT_EQ(c.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
        ASSERT_EQ(c.setNonblockFlag(true), 0);
        rc = c.connect(kLoopback, listener.port());
        if (rc == eErrorCodeInProgress)
            rc = c.checkInprogressState(300);
    }
    EXPECT_EQ(rc, eErrorCodeTimeout);
}

TEST(SocketConnect, RefusesBadTargets)
{
    Socket ip4;
    ASSERT_EQ(ip4.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    Socket local;
    ASSERT_EQ(local.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
    Socket::SocketAddr addr{};
    unsigned int len = 0;
    // One character over the limit, the smallest length that must be refused.
    const std::string longPath(Socket::kMaxLocalPathLength + 1, 'p');
    const struct {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"address text that does not parse", [&] { return ip4.connect("1.2.3", 80); }, eErrorCodeFault},
        {"null address", [&] { return ip4.connect(nullptr, 80); }, eErrorCodeInvalid},
        {"empty host", [&] { return ip4.connectToHost("", 80); }, eErrorCodeInvalid},
        {"port 0", [&] { return ip4.connectToHost(kLoopback, 0); }, eErrorCodeInvalid},
        {"resolving on a local socket", [&] { return local.querySocketAddr(kLoopback, 80, addr, len); },
         eErrorCodeFault},
        {"host on a local socket", [&] { return local.connectToHost(kLoopback, 80); }, eErrorCodeNotImplemented},
        {"local path too long", [&] { return local.connect(longPath.c_str(), 0); }, eErrorCodeInvalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST(SocketConnect, QueryResolvesForTheSocketFamily)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    Socket::SocketAddr addr{};
    unsigned int len = 0;
    // An address other than kLoopback, so a result that fell back to a default would be noticed.
    ASSERT_EQ(s.querySocketAddr("127.0.0.2", 4242, addr, len), 0);
    // The length covers the IPv4 structure alone, not the whole SocketAddr, which has room for
    // larger families.
    EXPECT_EQ(len, Socket::kIPv4AddrLength);
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    // Turns the binary address back into text. The call takes no family, so it has to read it from
    // the address itself.
    ASSERT_EQ(Socket::GetIpAndPort(addr, ip, sizeof(ip), port), 0);
    EXPECT_STREQ(ip, "127.0.0.2");
    EXPECT_EQ(port, 4242);
}

// A null result alone does not say why; rc tells an idle listener, where calling again makes
// sense, from a real failure.
TEST(SocketConnect, AcceptOnIdleNonblockingListenerAsksToTryAgain)
{
    Socket listener;
    ASSERT_EQ(listener.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    ASSERT_EQ(listener.bind(kLoopback, 0), 0);
    ASSERT_EQ(listener.listen(1), 0);
    ASSERT_EQ(listener.setNonblockFlag(true), 0);
    int rc = 0;
    EXPECT_EQ(listener.accept(rc), nullptr);
    EXPECT_EQ(rc, eErrorCodeTryAgain);
}

// ---------------------------------------------------------------------------------------
// Stream transfers

// The peer sends 4 bytes and then either stays silent or closes; the client asks for 10.
struct RecvCase {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // Limit passed to recv(): positive waits up to that many milliseconds, 0 takes what is there,
    // -1 waits for the first bytes without limit.
    int ms;
    bool peerCloses;
    // Either a byte count or an error code, as recv() uses one return value for both.
    int expected;
    int minMillis;  // the call must not return earlier than this
};

class SocketRecv : public ::testing::TestWithParam<RecvCase> {};

// A positive limit means all or an error: with 4 of 10 bytes received, silence gives
// eErrorCodeTimeout and a close gives eErrorCodeEof, not 4. With 0 or -1 the 4 bytes are returned
// as they are.
TEST_P(SocketRecv, PartialDataEndsAsTheTimeoutSays)
{
    const RecvCase& c = GetParam();
    Pair p = Connect(true);
    ASSERT_EQ(p.server->send("abcd", 4, 1000), 4);
    // Bytes travel even on loopback. Without waiting for them, the case with limit 0 could look
    // before they arrive. The closing case needs no wait, as its recv() has 2000 ms to see both
    // the data and the end.
    if (c.peerCloses)
        p.server->close();
    else
        ASSERT_EQ(p.client->isReadyToRead(1000), 0);
    char buf[10] = {};
    // Taken after the data has arrived, so the measured time is that of recv() alone.
    const int64_t start = TickMillis();
    EXPECT_EQ(p.client->recv(buf, sizeof(buf), c.ms), c.expected);
    EXPECT_GE(TickMillis() - start, c.minMillis);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketRecv,
    ::testing::Values(RecvCase{"TimedSilentPeerTimesOut", 200, false, eErrorCodeTimeout, 200},
                      RecvCase{"TimedClosingPeerIsEof", 2000, true, eErrorCodeEof, 0},
                      RecvCase{"ZeroReturnsWhatIsThere", 0, false, 4, 0},
                      RecvCase{"UnlimitedReturnsFirstBytes", -1, false, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a positive limit recv() must carry on after "ab" until all 6 bytes are in; stopping at the
// first bytes is right only for -1.
TEST(SocketStream, TimedRecvGathersChunksArrivingApart)
{
    Pair p = Connect(true);
    // The writer uses only the server socket and the test thread only the client, so the threads
    // share no Socket object.
    std::thread writer([&] {
        for (const char* chunk : {"ab", "cd", "ef"}) {
            std::this_thread::sleep_for(30ms);
            p.server->send(chunk, 2, 1000);
        }
    });
    char buf[6] = {};
    EXPECT_EQ(p.client->recv(buf, sizeof(buf), 5000), 6);
    // Joined before p goes away, since the thread holds a reference to it; destroying a thread
    // that was not joined would also end the process.
    writer.join();
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

// The client is non-blocking, so a recv() that simply retried would run at full load for the 400
// ms until the byte comes. The limit of 100 ms CPU time lies well below that.
TEST(SocketStream, UnlimitedRecvSleepsInsteadOfSpinning)
{
    Pair p = Connect(true);
    std::thread writer([&] {
        std::this_thread::sleep_for(400ms);
        p.server->send("x", 1, 1000);
    });
    char c = 0;
    // recv() runs on this thread, so the thread clock leaves out the writer.
    const int64_t cpu = ThreadCpuMillis();
    EXPECT_EQ(p.client->recv(&c, 1, -1), 1);
    const int64_t spent = ThreadCpuMillis() - cpu;
    writer.join();
    EXPECT_LT(spent, 100) << "the wait for data burned CPU";
}

// A transfer that waits without limit ends when another thread closes the socket.
struct CloseCase {
    const char* name;
    // In blocking mode the system call itself can sleep, so close() has to wake a thread that is
    // inside the kernel.
    bool nonblocking;
    bool sending;
};

class SocketCloseWakes : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SocketCloseWakes, WaitingTransferReturns)
{
    const CloseCase& c = GetParam();
    Pair p = Connect(c.nonblocking);
    // Far more than the 16 KiB buffers can take, so the send cannot finish by itself. The
    // receiving cases use the first 16 bytes as their target.
    std::vector<char> big(4 * 1024 * 1024, 'y');
    if (c.sending) {
        FillUntilFull(p);
        // FillUntilFull() left the client non-blocking, so the blocking case has to restore its
        // mode before the send starts.
        if (!c.nonblocking) {
            ASSERT_EQ(p.client->setNonblockFlag(false), 0);
        }
    }
    // launch::async starts a thread at once; a deferred task would never be waiting. The future is
    // declared after p and big, so its destructor, which waits for the task, runs before they are
    // destroyed.
    auto result = std::async(std::launch::async, [&] {
        return c.sending ? p.client->send(big.data(), static_cast<int>(big.size()), -1)
                         : p.client->recv(big.data(), 16, -1);
    });
    // Still running after 150 ms means that the transfer is really waiting when close() comes.
    EXPECT_EQ(result.wait_for(150ms), std::future_status::timeout) << "returned before the close";
    p.client->close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "close did not end the transfer";
    const int rc = result.get();
    // A count is accepted because part of the data may have moved before the close. A time-out or
    // another error is not.
    EXPECT_TRUE(rc >= 0 || rc == eErrorCodeEof) << rc;
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketCloseWakes,
                         ::testing::Values(CloseCase{"NonblockingRecv", true, false},
                                           CloseCase{"BlockingRecv", false, false},
                                           CloseCase{"NonblockingSend", true, true},
                                           CloseCase{"BlockingSend", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketStream, SendWithoutRoomTimesOut)
{
    Pair p = Connect(true);
    ASSERT_GT(FillUntilFull(p), 0);
    char more[1024] = {};
    // A limit of 0 does not wait; with no room at all the answer is a time-out, not a count of 0.
    EXPECT_EQ(p.client->send(more, sizeof(more), 0), eErrorCodeTimeout);
    const int64_t start = TickMillis();
    // Nobody reads on the server side, so the queue stays full and the whole 200 ms must pass.
    EXPECT_EQ(p.client->send(more, sizeof(more), 200), eErrorCodeTimeout);
    EXPECT_GE(TickMillis() - start, 200);
}

TEST(SocketStream, SendCompletesOnceThePeerReads)
{
    Pair p = Connect(true);
    std::vector<char> big(8 * 1024 * 1024);
    // The pattern repeats only every 256 bytes, as 7 is odd: index 37 gives 259, stored as 3.
    // Lost, swapped or slightly shifted data therefore differs from the original.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::vector<char> got(big.size());
    // Has to run beside the send: in one thread, a send that filled the buffers would wait for a
    // reader that had not started.
    std::thread reader([&] { EXPECT_EQ(p.server->recv(got.data(), static_cast<int>(got.size()), 10000), static_cast<int>(got.size())); });
    EXPECT_EQ(p.client->send(big.data(), static_cast<int>(big.size()), 10000), static_cast<int>(big.size()));
    reader.join();
    // Compared after the join, because the reader thread writes into got.
    EXPECT_EQ(got, big);
}

TEST(SocketStream, SendToResetPeerIsEof)
{
    Pair p = Connect(true);
    // Linger switched on with a time of 0 makes close() drop the connection with a reset instead
    // of an orderly end.
    const linger abort{1, 0};
    ASSERT_EQ(p.server->setSocketOptions(SO_LINGER, &abort, sizeof(abort)), 0);
    // Closed without the shutdown that Socket::close() does first, so the reset arrives
    // on an established connection instead of after a FIN.
    ::close(p.server->detach());
    // A reset makes the socket readable, so this waits until it has arrived; an earlier send could
    // still succeed.
    ASSERT_EQ(p.client->isReadyToRead(1000), 0);
    EXPECT_EQ(p.client->send("hello", 5, 1000), eErrorCodeEof);
}

// The default action for SIGPIPE ends the process, so if send() let the signal through, the whole
// test program would stop here.
TEST(SocketStream, SendToClosedPeerNeverRaisesSigpipe)
{
    struct sigaction previous {};
    struct sigaction deflt {};
    // Set explicitly, because an earlier test or the parent process may have left the signal
    // ignored, which would hide a failure.
    deflt.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &deflt, &previous), 0);
    Pair p = Connect(true);
    p.server->close();
    int rc = 0;
    // The first sends may succeed, since the peer's reset comes only in answer to data. The loop
    // gives it up to 50 tries 5 ms apart and ends at the first negative result.
    for (int i = 0; i < 50 && rc >= 0; ++i) {
        rc = p.client->send("hello", 5, 1000);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rc, eErrorCodeEof);
    // The disposition belongs to the whole process, so later tests need the old one back.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SocketStream, ZeroLengthTransfersDoNothing)
{
    Pair p = Connect(true);
    // The peer sends nothing, so a recv() that waited before looking at the length would hang
    // here. A null buffer is accepted only together with length 0.
    EXPECT_EQ(p.client->recv(nullptr, 0, -1), 0);
    EXPECT_EQ(p.client->send(nullptr, 0, -1), 0);
    EXPECT_EQ(p.client->recv(nullptr, 4, 0), eErrorCodeInvalid);
}

TEST(SocketStream, ReadinessReportsDataAndTimeout)
{
    Pair p = Connect(true);
    EXPECT_EQ(p.client->isReadyToRead(20), eErrorCodeTimeout);
    // Unlike in recv(), a negative limit does not mean waiting for ever here: it ends in a
    // time-out.
    EXPECT_EQ(p.client->isReadyToRead(-5), eErrorCodeTimeout);
    EXPECT_EQ(p.client->isReadyToWrite(0), 0);
    ASSERT_EQ(p.server->send("z", 1, 100), 1);
    EXPECT_EQ(p.client->isReadyToRead(1000), 0);
}

// ---------------------------------------------------------------------------------------
// Datagrams

TEST(SocketDatagram, BindToPortZeroRecordsWildcardAndChosenPort)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(s.bind(nullptr, 0), 0);
    EXPECT_EQ(s.address(), "0.0.0.0");
    unsigned short port = 0;
    // The text buffer may be null when only the port is wanted.
    ASSERT_EQ(s.getLocalIpAndPort(nullptr, port), 0);
    EXPECT_NE(port, 0);
    // The recorded port must be the one the system chose, not the 0 that was asked for.
    EXPECT_EQ(s.port(), port);
}

TEST(SocketDatagram, BindRefusesAddressOfOtherFamily)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    // bind() reports eErrorCodeFault, although InitSocketAddr() answers the same mix of text and
    // family with eErrorCodeInvalid.
    EXPECT_EQ(s.bind("::1", 0), eErrorCodeFault);
}

struct DatagramFamily {
    const char* name;
    Socket::AddressFamily family;
    // Serves as bind address, target and expected sender text, so it must be in the short form
    // that recvFrom() writes, "::1" and not the long one of GetIpString().
    const char* loopback;
};

class SocketDatagramRoundTrip : public ::testing::TestWithParam<DatagramFamily> {};

TEST_P(SocketDatagramRoundTrip, TextFormsCarryPeerAddress)
{
    const DatagramFamily& f = GetParam();
    Socket rx, tx;
    ASSERT_EQ(rx.open(f.family, Socket::kSocketTypeDatagram), 0);
    // Some machines have no IPv6 loopback address; that is no failure of Socket, so the case is
    // skipped.
    if (rx.bind(f.loopback, 0) != 0)
        GTEST_SKIP() << "no " << f.loopback << " on this machine";
    ASSERT_EQ(tx.open(f.family, Socket::kSocketTypeDatagram), 0);
    // The sender is bound as well, so that its port is known and can be compared with the one
    // received.
    ASSERT_EQ(tx.bind(f.loopback, 0), 0);
    ASSERT_EQ(tx.sendTo("ping", 4, f.loopback, rx.port()), 4);
    // An empty datagram is a real message, so 0 is the success value here and not a sign that
    // nothing was sent.
    ASSERT_EQ(tx.sendTo("", 0, f.loopback, rx.port()), 0);
    char buf[16] = {};
    char ip[Socket::kIPv6TextSize] = {};
    unsigned short port = 0;
    // Each call takes one datagram: the 4 bytes come alone although the empty message is queued
    // behind them.
    ASSERT_EQ(rx.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_STREQ(ip, f.loopback);
    EXPECT_EQ(port, tx.port());
    // For datagrams 0 means an empty message; the socket is not at an end.
    EXPECT_EQ(rx.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port), 0) << "empty datagram";
}

INSTANTIATE_TEST_SUITE_P(Families, SocketDatagramRoundTrip,
                         ::testing::Values(DatagramFamily{"IPv4", Socket::kAddressFamilyIPv4, "127.0.0.1"},
                                           DatagramFamily{"IPv6", Socket::kAddressFamilyIPv6, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketDatagram, PacketInfoNamesReceivingInterface)
{
    Socket rx, tx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(rx.bind(kLoopback, 0), 0);
    ASSERT_EQ(tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    char buf[8];
    // recvMsg() is not told the size of this buffer, so it needs room for the longest interface
    // name and its terminator. The text is a marker that shows whether it was written.
    char name[IF_NAMESIZE] = "unchanged";
    Socket::SocketAddr from{};
    unsigned int fromLen = sizeof(from);

    // Another marker: without the flag both the index and the name must stay as the caller set
    // them.
    unsigned int ifIndex = 999;
    ASSERT_EQ(tx.sendTo("a", 1, kLoopback, rx.port()), 1);
    // Waits for the datagram, so that the result of recvMsg() does not depend on timing.
    ASSERT_EQ(rx.isReadyToRead(1000), 0);
    EXPECT_EQ(rx.recvMsg(buf, sizeof(buf), ifIndex, name, from, fromLen), 1);
    EXPECT_EQ(ifIndex, 999u) << "no packet information without the flag";
    EXPECT_STREQ(name, "unchanged");

    ASSERT_EQ(rx.setPacketInfoFlag(true), 0);
    ASSERT_EQ(tx.sendTo("bc", 2, kLoopback, rx.port()), 2);
    ASSERT_EQ(rx.isReadyToRead(1000), 0);
    EXPECT_EQ(rx.recvMsg(buf, sizeof(buf), ifIndex, name, from, fromLen), 2);
    EXPECT_EQ(ifIndex, if_nametoindex("lo"));
    EXPECT_STREQ(name, "lo");
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    ASSERT_EQ(Socket::GetIpAndPort(from, ip, sizeof(ip), port), 0);
    EXPECT_STREQ(ip, kLoopback);
}

TEST(SocketDatagram, SendMsgDelivers)
{
    Socket rx, tx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(rx.bind(kLoopback, 0), 0);
    ASSERT_EQ(tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    Socket::SocketAddr to{};
    // An output, unlike fromLen below, which goes in as the room available and comes back as the
    // length used.
    unsigned int toLen = 0;
    ASSERT_EQ(Socket::InitSocketAddr(to, toLen, kLoopback, rx.port(), Socket::kAddressFamilyIPv4), 0);
    ASSERT_EQ(tx.sendMsg("xyz", 3, to, toLen), 3);
    char buf[8];
    Socket::SocketAddr from{};
    unsigned int fromLen = sizeof(from);
    EXPECT_EQ(rx.recvFrom(buf, sizeof(buf), from, fromLen), 3);
    EXPECT_EQ(fromLen, Socket::kIPv4AddrLength);
}

TEST(SocketDatagram, MulticastArgumentsAreChecked)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    // All entries run on one socket in this order, and the last leaves the TTL at 4 for the check
    // below. The casts pick an overload: a null text means any interface and succeeds, while a
    // null raw address is refused.
    const struct {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"null group", [&] { return s.addMembership(nullptr, nullptr); }, eErrorCodeInvalid},
        {"group text", [&] { return s.addMembership("239.255.255", nullptr); }, eErrorCodeFault},
        {"interface text", [&] { return s.addMembership("239.255.255.250", "10.0.0"); }, eErrorCodeFault},
        {"drop without join", [&] { return s.dropMembership("239.255.255.250", nullptr); }, eErrorCodeFault},
        {"interface address text", [&] { return s.setMulticastIf("nowhere"); }, eErrorCodeFault},
        {"null interface address", [&] { return s.setMulticastIf(static_cast<const void*>(nullptr)); },
         eErrorCodeInvalid},
        {"any interface", [&] { return s.setMulticastIf(static_cast<const char*>(nullptr)); }, 0},
        {"loop", [&] { return s.setMulticastLoop(false); }, 0},
        {"ttl", [&] { return s.setMulticastTtl(4); }, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
    unsigned char ttl = 0;
    socklen_t len = sizeof(ttl);
    // Asks the system directly, so the test does not rely on Socket to confirm its own setting.
    // The option can be read as a single byte.
    ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 4);
}

// ---------------------------------------------------------------------------------------
// Local sockets

TEST(SocketLocal, StreamConnectsByPath)
{
    TempDir dir;
    const std::string path = dir.path("cmd");
    Socket listener, client;
    ASSERT_EQ(listener.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
    // For a local socket bind() uses the path as it stands; the port 9 is only recorded and does
    // not alter the file name, so the client below connects with port 0.
    ASSERT_EQ(listener.bind(path.c_str(), 9), 0);
    EXPECT_EQ(listener.address(), path);
    EXPECT_EQ(listener.port(), 9);
    ASSERT_EQ(listener.listen(1), 0);
    ASSERT_EQ(client.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
    // Succeeds before any accept(), because the connection waits in the listen queue.
    EXPECT_EQ(client.connect(path.c_str(), 0), 0);
    int rc = 0;
    // A client is waiting, so this is a refusal by family and not the answer of an idle listener.
    EXPECT_EQ(listener.accept(rc), nullptr);
    EXPECT_EQ(rc, eErrorCodeNotImplemented);
}

TEST(SocketLocal, DatagramTextFormAddsPortToPath)
{
    TempDir dir;
    Socket rx, tx;
    ASSERT_EQ(rx.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeDatagram), 0);
    // bind() takes the finished file name, while the text form of sendTo() builds it: "rx" and
    // port 7 become "rx_7.socket".
    ASSERT_EQ(rx.bind(dir.path("rx_7.socket").c_str(), 7), 0);
    ASSERT_EQ(tx.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(tx.sendTo("hi", 2, dir.path("rx").c_str(), 7), 2);
    char buf[4];
    // Markers again: for a local sender recvFrom() returns the data but leaves address text and
    // port untouched.
    char ip[16] = "kept";
    unsigned short port = 77;
    EXPECT_EQ(rx.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port), 2);
    EXPECT_STREQ(ip, "kept");
    EXPECT_EQ(port, 77);
}

TEST(SocketLocal, BindReplacesStaleSocketButNoOtherFile)
{
    TempDir dir;
    const std::string stale = dir.path("stale");
    {
        // Closing a local socket leaves its file on disk, so after this scope the path exists with
        // no socket behind it. The system would refuse a bind to it unless the file is removed
        // first.
        Socket first;
        ASSERT_EQ(first.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
        ASSERT_EQ(first.bind(stale.c_str(), 0), 0);
    }
    Socket again;
    ASSERT_EQ(again.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
    EXPECT_EQ(again.bind(stale.c_str(), 0), 0);

    const std::string regular = dir.path("config");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // bind.
    std::ofstream(regular) << "keep me";
    Socket other;
    ASSERT_EQ(other.open(Socket::kAddressFamilyLocal, Socket::kSocketTypeStream), 0);
    // Only a leftover socket may be replaced. Any looser rule would let a wrong path delete a
    // user's file.
    EXPECT_EQ(other.bind(regular.c_str(), 0), eErrorCodeFault);
    EXPECT_TRUE(std::filesystem::is_regular_file(regular));
    // A local socket has no wildcard, so the null address that IP sockets accept is an error here.
    EXPECT_EQ(other.bind(nullptr, 0), eErrorCodeInvalid);
}

// ---------------------------------------------------------------------------------------
// Options

TEST(SocketOptions, ValuesReadBackAsSet)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    // 1500 ms is a whole number of ticks at the usual rates, for example 375 at 250 per second, so
    // it reads back exactly.
    ASSERT_EQ(s.setRecvTimeoutTime(1500), 0);
    EXPECT_EQ(s.getRecvTimeoutTime(), 1500);
    ASSERT_EQ(s.setSendTimeoutTime(250), 0);
    // At 250 ticks per second, 250 ms are 62.5 ticks; rounded up to 63 they read back as 252.
    EXPECT_NEAR(s.getSendTimeoutTime(), 250, 10) << "the system keeps time-outs in clock ticks";
    ASSERT_EQ(s.setRecvBufferSize(32768), 0);
    // Linux doubles the requested size to cover its own overhead, so 32768 may read back as 65536.
    EXPECT_GE(s.getRecvBufferSize(), 32768);
    ASSERT_EQ(s.setSendBufferSize(32768), 0);
    EXPECT_GE(s.getSendBufferSize(), 32768);

    // Each setter is paired with a reader that asks the system, so a setter that merely returned 0
    // would be caught.
    const struct {
        const char* name;
        std::function<int(bool)> set;
        std::function<bool()> read;
    } flags[] = {
        {"reuse address", [&](bool on) { return s.setReuseAddrFlag(on); },
         [&] { int v = 0; int l = sizeof(v); s.getSocketOptions(SO_REUSEADDR, &v, &l); return v != 0; }},
        {"broadcast", [&](bool on) { return s.setBroadcastFlag(on); },
         [&] { int v = 0; int l = sizeof(v); s.getSocketOptions(SO_BROADCAST, &v, &l); return v != 0; }},
        {"no delay", [&](bool on) { return s.setTcpNoDelayFlag(on); },
         [&] { int v = 0; int l = sizeof(v); s.getTcpOptions(TCP_NODELAY, &v, &l); return v != 0; }},
        {"non-blocking", [&](bool on) { return s.setNonblockFlag(on); },
         [&] { return (fcntl(s.fd(), F_GETFL) & O_NONBLOCK) != 0; }},
    };
    for (const auto& f : flags) {
        // Both values are tried, because a setter that ignored its argument would pass one of
        // them.
        for (bool on : {true, false}) {
            EXPECT_EQ(f.set(on), 0) << f.name;
            EXPECT_EQ(f.read(), on) << f.name;
        }
    }
}

// Although called on one socket, the flag changes how the whole process treats SIGPIPE, hence the
// saving and restoring around it.
TEST(SocketOptions, NoSigPipeFlagSetsProcessDisposition)
{
    struct sigaction previous {};
    // A null new action only reads the current one.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &previous), 0);
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeStream), 0);
    struct sigaction now {};
    ASSERT_EQ(s.setNoSigPipeFlag(true), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(s.setNoSigPipeFlag(false), 0);
    sigaction(SIGPIPE, nullptr, &now);
    // Switching the flag off sets the default action; it does not bring back a handler that was
    // there before.
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SocketOptions, BindToDeviceRefusesNamesTheSystemWouldCut)
{
    Socket s;
    ASSERT_EQ(s.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    EXPECT_EQ(s.bindToDevice(nullptr), eErrorCodeInvalid);
    // An interface name has 16 bytes including its terminator, so 15 characters are the most that
    // fit. This name has exactly 16 and catches a check that forgets the terminator.
    EXPECT_EQ(s.bindToDevice("sixteen-chars-xx"), eErrorCodeInvalid);
    EXPECT_EQ(s.bindToDevice("seventeen-chars-x"), eErrorCodeInvalid);
}

TEST(SocketOptions, IfNameKeepsNameAndIndex)
{
    Socket s;
    // Works without open(), as the name is kept in the object.
    s.setIfName("lo");
    EXPECT_STREQ(s.getIfName(), "lo");
    EXPECT_EQ(s.getIfIndex(), if_nametoindex("lo"));
    const std::string longName(80, 'n');
    s.setIfName(longName.c_str());
    // Of the 80 characters 63 are kept, and the stored text is still terminated.
    EXPECT_EQ(std::string(s.getIfName()), longName.substr(0, 63));
    // No interface has the shortened name; 0 is also what if_nametoindex() returns for an unknown
    // one.
    EXPECT_EQ(s.getIfIndex(), 0u);
    // An empty name clears the stored one instead of being ignored.
    s.setIfName("");
    EXPECT_STREQ(s.getIfName(), "");
}

// ---------------------------------------------------------------------------------------
// Static helpers

TEST(SocketHelpers, IpStringKeepsEveryCharacterThatFits)
{
    // Fifteen characters as text, the longest an IPv4 address can be, so 16 bytes are just enough
    // with the terminator.
    const unsigned char v4[4] = {192, 168, 100, 100};
    unsigned char v6[16] = {};
    v6[15] = 1;
    const struct {
        const char* name;
        const unsigned char* addr;
        bool ipv6;
        // Room including the terminator: 8 leaves 7 characters, "192.168", and 1 leaves an empty
        // string.
        int size;
        const char* text;
    } cases[] = {
        {"IPv4 exactly fitting", v4, false, 16, "192.168.100.100"},
        {"IPv4 cut", v4, false, 8, "192.168"},
        {"IPv4 in one byte", v4, false, 1, ""},
        {"IPv6 loopback", v6, true, 46, "0000:0000:0000:0000:0000:0000:0000:0001"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // The filler reveals a write past c.size, which must therefore stay below the 64 bytes of
        // buf.
        memset(buf, '#', sizeof(buf));
        const int n = Socket::GetIpString(c.addr, c.ipv6, buf, c.size);
        // The result is the full length even when the text was cut, as with snprintf(): 15 for
        // this IPv4 address, and 39 for IPv6, from 8 groups of 4 digits and 7 colons.
        EXPECT_EQ(n, c.ipv6 ? 39 : 15) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(buf[c.size], '#') << c.name << ": wrote past the buffer";
    }
    char buf[4];
    EXPECT_EQ(Socket::GetIpString(nullptr, false, buf, 4), eErrorCodeInvalid);
    // With no room even for a terminator the call is refused, whereas a size of 1 is valid.
    EXPECT_EQ(Socket::GetIpString(v4, false, buf, 0), eErrorCodeInvalid);
}

TEST(SocketHelpers, InitSocketAddrByFamily)
{
    // The suffix has 9 characters, so the result is exactly one over the limit.
    const std::string longBase(Socket::kMaxLocalPathLength - 8, 'd');  // "_5.socket" makes it too long
    const struct {
        const char* name;
        const char* ip;
        Socket::AddressFamily family;
        int expected;
        // Size of the address structure: 16 for IPv4 and 28 for IPv6. A local address counts only
        // the bytes used, here the 15 characters of "/tmp/x_5.socket", the terminator and what
        // precedes the path.
        unsigned int len;
    } cases[] = {
        {"IPv4 address", "10.1.2.3", Socket::kAddressFamilyIPv4, 0, 16},
        {"IPv4 wildcard", nullptr, Socket::kAddressFamilyIPv4, 0, 16},
        {"IPv4 short text", "1.2.3", Socket::kAddressFamilyIPv4, eErrorCodeInvalid, 0},
        {"IPv4 given IPv6 text", "::1", Socket::kAddressFamilyIPv4, eErrorCodeInvalid, 0},
        {"IPv6 address", "fe80::1", Socket::kAddressFamilyIPv6, 0, 28},
        {"IPv6 wildcard", nullptr, Socket::kAddressFamilyIPv6, 0, 28},
        {"local path", "/tmp/x", Socket::kAddressFamilyLocal, 0,
         static_cast<unsigned int>(offsetof(sockaddr_un, sun_path) + strlen("/tmp/x_5.socket") + 1)},
        {"local without path", nullptr, Socket::kAddressFamilyLocal, eErrorCodeInvalid, 0},
        {"local path too long", longBase.c_str(), Socket::kAddressFamilyLocal, eErrorCodeInvalid, 0},
        {"unknown family", "1.2.3.4", static_cast<Socket::AddressFamily>(99), eErrorCodeNotSupported, 0},
    };
    for (const auto& c : cases) {
        Socket::SocketAddr addr{};
        unsigned int len = 0;
        EXPECT_EQ(Socket::InitSocketAddr(addr, len, c.ip, 5, c.family), c.expected) << c.name;
        // The 0 in the failing rows is a filler; the length is checked only after success.
        if (c.expected == 0) {
            EXPECT_EQ(len, c.len) << c.name;
        }
    }
    Socket::SocketAddr addr{};
    unsigned int len = 0;
    ASSERT_EQ(Socket::InitSocketAddr(addr, len, "/tmp/x", 5, Socket::kAddressFamilyLocal), 0);
    EXPECT_STREQ(addr.local.sun_path, "/tmp/x_5.socket");
    ASSERT_EQ(Socket::InitSocketAddr(addr, len, "10.1.2.3", 4242, Socket::kAddressFamilyIPv4), 0);
    EXPECT_EQ(ntohs(addr.ipv4.sin_port), 4242);
    EXPECT_EQ(ntohl(addr.ipv4.sin_addr.s_addr), 0x0A010203u);
}

TEST(SocketHelpers, IpAndPortOfAddress)
{
    Socket::SocketAddr addr{};
    unsigned int len = 0;
    ASSERT_EQ(Socket::InitSocketAddr(addr, len, "192.168.100.100", 1900, Socket::kAddressFamilyIPv4), 0);
    char ip[Socket::kIPv4TextSize];
    unsigned short port = 0;
    EXPECT_EQ(Socket::GetIpAndPort(addr, ip, sizeof(ip), port), 0);
    EXPECT_STREQ(ip, "192.168.100.100");
    EXPECT_EQ(port, 1900);
    // The buffer is larger, but the call is told 8 bytes. GetIpString() would cut the text, while
    // this function fails, so a caller never takes part of an address for a whole one.
    EXPECT_EQ(Socket::GetIpAndPort(addr, ip, 8, port), eErrorCodeFault) << "text does not fit";

    ASSERT_EQ(Socket::InitSocketAddr(addr, len, "/tmp/a", 1, Socket::kAddressFamilyLocal), 0);
    // A marker: an address without IP and port must leave the caller's value alone.
    port = 77;
    EXPECT_EQ(Socket::GetIpAndPort(addr, ip, sizeof(ip), port), eErrorCodeNotSupported);
    EXPECT_EQ(port, 77);
}

TEST(SocketHelpers, AddressKinds)
{
    // Text with three parts or a number above 255 is no address, a host name is not resolved, and
    // null is answered with false.
    const struct {
        const char* text;
        bool v4;
        bool v6;
    } cases[] = {
        {"127.0.0.1", true, false}, {"1.2.3", false, false},     {"256.1.1.1", false, false},
        {"::1", false, true},       {"fe80::1:2", false, true}, {"localhost", false, false},
        {"", false, false},         {nullptr, false, false},
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is not allowed, so the message substitutes a word for it.
        EXPECT_EQ(Socket::IsIpV4Address(c.text), c.v4) << (c.text ? c.text : "null");
        EXPECT_EQ(Socket::IsIpV6Address(c.text), c.v6) << (c.text ? c.text : "null");
    }
}

TEST(SocketHelpers, InterfaceListRefusesBadArgumentsAndSkipsLoopback)
{
    Socket::_NetworkInterfaceInformation list[8];
    EXPECT_EQ(Socket::GetNetworkInterfaceInformation(nullptr, 8), eErrorCodeInvalid);
    EXPECT_EQ(Socket::GetNetworkInterfaceInformation(list, 0), eErrorCodeInvalid);
    const int n = Socket::GetNetworkInterfaceInformation(list, 8);
    // 0 is a valid result, as a machine may have no interface besides loopback.
    ASSERT_GE(n, 0);
    // Compares the first two characters, so an interface whose name merely begins with "lo" would
    // fail here too.
    for (int i = 0; i < n; ++i)
        EXPECT_NE(strncmp(list[i].name, "lo", 2), 0) << list[i].name;
}

}  // namespace
}  // namespace TSL

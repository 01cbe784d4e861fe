// File descriptors and TCP operations over POSIX sockets.
#include "Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Crypto.h"
#include "Result.h"

namespace rcv {

// Wraps POSIX descriptors and loopback TCP with time limits and the library's result codes.
// Listening and connecting both turn the address text into a socket address first, and hand over
// the new descriptor only on success, so an early return closes it through Fd. Reads and writes
// loop over partial transfers with non-blocking calls and sleep in poll between them. Their time
// limit is one deadline for the whole transfer, not a fresh allowance for each piece.
void Fd::reset(int fd) {
    // Zero is a valid descriptor, so only negative values count as empty.
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
}

namespace {

// The longest ReadExact sleeps before it looks at its stop flag again.
constexpr int kStopCheckMs = 100;

bool LoopbackAddress(const std::string& address, sockaddr_storage& ss, socklen_t& len, uint16_t port) {
    ss = {};
    if (address == "127.0.0.1" || address == "localhost") {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
        return true;
    }
    if (address == "::1") {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
        return true;
    }
    return false;
}

// Returns 1, 0 or the negative kIo, so callers must test for below zero and for zero separately.
int Wait(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kIo;
        if (n == 0) return 0;
        // An error or hang-up still counts as ready: the next read or write reports it.
        return 1;
    }
}

}  // namespace

int ListenLoopback(const std::string& address, uint16_t port, Fd& out, uint16_t& boundPort) {
    sockaddr_storage ss;
    socklen_t len;
    if (!LoopbackAddress(address, ss, len, port)) return kInvalid;
    Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return kIo;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return kIo;
    if (::listen(fd.get(), 64) != 0) return kIo;
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) return kIo;
    // Asks the socket rather than echoing the argument, because with port 0 the system picks the
    // number during bind.
    boundPort = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    out = std::move(fd);
    return kOk;
}

int ConnectLoopback(const std::string& address, uint16_t port, int timeoutMs, Fd& out) {
    sockaddr_storage ss;
    socklen_t len;
    if (!LoopbackAddress(address, ss, len, port)) return kInvalid;
    // Non-blocking so that connect returns at once and the time limit can be applied by poll.
    Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return kIo;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return kIo;
        int w = Wait(fd.get(), POLLOUT, timeoutMs);
        if (w == 0) return kTimeout;
        // Becoming writable only means the attempt has ended. SO_ERROR tells how: 0 is connected,
        // anything else, such as a refusal, is a failure.
        int err = 0;
        socklen_t errLen = sizeof err;
        if (w < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) return kIo;
    }
    // The non-blocking mode was needed only for the connect; the caller receives a blocking
    // socket.
    SetNonBlocking(fd.get(), false);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::move(fd);
    return kOk;
}

int WaitReadable(int fd, int timeoutMs) { return Wait(fd, POLLIN, timeoutMs); }
int WaitWritable(int fd, int timeoutMs) { return Wait(fd, POLLOUT, timeoutMs); }

int ReadExact(int fd, uint8_t* buf, size_t len, int timeoutMs, const std::atomic<bool>* stop) {
    const uint64_t deadline = SteadyMillis() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs);
    size_t got = 0;
    while (got < len) {
        // Checked before the data, so a set stop flag ends the read even when bytes are waiting.
        // Bytes already taken stay in buf, but their number is not reported.
        if (stop && stop->load()) return kCancel;
        int slice = kStopCheckMs;
        if (timeoutMs >= 0) {
            uint64_t now = SteadyMillis();
            if (now >= deadline) return kTimeout;
            // The last sleep is cut to what remains: a limit of 250 ms with no data waits about
            // 100, 100 and 50 ms.
            slice = int(std::min<uint64_t>(deadline - now, kStopCheckMs));
        }
        int w = Wait(fd, POLLIN, slice);
        if (w < 0) return kIo;
        if (w == 0) continue;
        // MSG_DONTWAIT keeps a blocking descriptor from hanging here if poll's readiness turns out
        // to be stale; EAGAIN then just goes round again.
        ssize_t n = ::recv(fd, buf + got, len - got, MSG_DONTWAIT);
        if (n == 0) return kEof;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset by the peer is reported like an orderly close, so callers have one code for
            // a peer that has gone.
            return errno == ECONNRESET ? kEof : kIo;
        }
        got += size_t(n);
    }
    return kOk;
}

int WriteAll(int fd, const uint8_t* data, size_t len, int timeoutMs) {
    const uint64_t deadline = SteadyMillis() + uint64_t(timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    while (sent < len) {
        // Sends first and waits only when the buffer is full, so even a time-out of 0 gets an
        // attempt. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that could end
        // the process.
        ssize_t n = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return (errno == EPIPE || errno == ECONNRESET) ? kEof : kIo;
        int slice = -1;
        if (timeoutMs >= 0) {
            uint64_t now = SteadyMillis();
            if (now >= deadline) return kTimeout;
            slice = int(deadline - now);
        }
        // A wait that runs out is not an error here: the loop tries one more send, and the
        // deadline check then returns kTimeout.
        if (Wait(fd, POLLOUT, slice) < 0) return kIo;
    }
    return kOk;
}

bool SetNonBlocking(int fd, bool on) {
    // Reads the current flags first so that the others survive the change.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string PeerName(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    // INET6_ADDRSTRLEN is the longer of the two address lengths, so the buffer fits both families.
    // Another family leaves the defaults and gives "?:0".
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace rcv

// POSIX socket wrapper: connects, time-limited transfers, datagrams, multicast, options and address helpers.
#include "Socket.h"

#include "TSLCommon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace TSL {

// LocalAddr copies up to kMaxLocalPathLength characters plus a terminator into sun_path, so the
// limit must stay strictly below the array size. Raising the constant past that point stops the
// build here instead of letting the copy overrun the array.
static_assert(Socket::kMaxLocalPathLength < static_cast<int>(sizeof(sockaddr_un::sun_path)));

namespace {

// Size of the control area that recvMsg offers for the packet information.
constexpr size_t kControlAreaSize = 256;
// Interface names that never carry the unit's traffic.
constexpr const char* kSkippedInterfacePrefixes[] = {"lo", "ipsec", "pdp_ip"};

// The three diagnostic lines of this class go to standard error: the logger sits above it.
void SocketError(int err)
{
    fprintf(stderr, "[E] Socket Error: %d\n", err);
    fflush(stderr);
}

void ConnectError(int fd, int err)
{
    fprintf(stderr, "[E] Socket(%d) - Connect Error: %d\n", fd, err);
    fflush(stderr);
}

void RecvError(int fd, int err)
{
    fprintf(stderr, "[E] Socket(%d) Recv Error: %d\n", fd, err);
    fflush(stderr);
}

// A descriptor that lives for one helper call.
class ScopedFd final {
public:
    // Takes ownership of fd. A negative value, such as the result of a failed socket call, is
    // accepted and means nothing to close, so the user must check get() before passing it to the
    // system.
    explicit ScopedFd(int fd) : mFd(fd) {}
    ~ScopedFd()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// POSIX lets the two codes be different numbers, so both are compared. accept, recv and send use
// this to tell "nothing to do yet" from a real failure.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A connection the peer has closed, broken or reset ends the stream.
bool ConnectionGone(int err) { return err == EPIPE || err == ECONNRESET; }

// Milliseconds since an earlier TickMillis() value. The difference is narrowed to int so that it
// can be compared directly with the int time-outs of recv and send.
int Elapsed(int64_t start) { return static_cast<int>(TickMillis() - start); }

// Copies text into a zero-filled array of size bytes, cutting it to size - 1.
void CopyText(char* dst, size_t size, const char* text)
{
    memset(dst, 0, size);
    if (text)
        strncpy(dst, text, size - 1);
}

bool Ipv4Text(const sockaddr* sa, char* buf, size_t size)
{
    if (!sa || sa->sa_family != AF_INET)
        return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_ntop(AF_INET, &in->sin_addr, buf, static_cast<socklen_t>(size)) && buf[0] != '\0' &&
           strcmp(buf, "0.0.0.0") != 0;
}

// Only the beginning of the name is compared, so "lo" excludes "lo" and "lo0" and also any other
// interface whose name starts with those two letters.
bool HasSkippedPrefix(const char* name)
{
    return std::any_of(std::begin(kSkippedInterfacePrefixes), std::end(kSkippedInterfacePrefixes),
                       [name](const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; });
}

// Fills sun_path with path; false when it is longer than the class allows.
bool LocalAddr(Socket::SocketAddr& addr, unsigned int& len, const char* path)
{
    const size_t n = strlen(path);
    if (n > static_cast<size_t>(Socket::kMaxLocalPathLength))
        return false;
    memset(&addr, 0, sizeof(addr));
    addr.local.sun_family = AF_UNIX;
    memcpy(addr.local.sun_path, path, n + 1);
    // The length covers the bytes before sun_path, the path and its terminator, not the whole
    // structure. With the two-byte family field of Linux, "/tmp/a" gives 2 + 6 + 1 = 9.
    len = static_cast<unsigned int>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

}  // namespace

// The qualified call states that the base version runs: by this point the derived part is already
// destroyed, so a derived close() is no longer reachable. A derived class with cleanup of its own
// has to do it in its own destructor.
Socket::~Socket() { Socket::close(); }

void Socket::setIfName(const char* name)
{
    memset(mIfName, 0, sizeof(mIfName));
    mIfIndex = 0;
    if (!name || name[0] == '\0')
        return;
    CopyText(mIfName, sizeof(mIfName), name);
    // The lookup uses the stored copy, so a name cut to 63 characters is looked up in its cut
    // form. The index is a snapshot and does not follow an interface that is later removed or
    // recreated.
    mIfIndex = if_nametoindex(mIfName);
}

int Socket::getLocalIpAndPort(char* ip, unsigned short& port)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    SocketAddr addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(s, &addr.generic, &len) != 0)
        return eErrorCodeFault;
    // The text size is chosen from the family the system reports, not from mFamily. GetIpAndPort
    // zero-fills that many bytes of ip, so the caller's buffer must really have that size even
    // when the text is short.
    const int size = addr.generic.sa_family == AF_INET6 ? kIPv6TextSize : kIPv4TextSize;
    return GetIpAndPort(addr, ip, size, port);
}

int Socket::getPeerIpAndPort(char* ip, unsigned short& port)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    SocketAddr addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(s, &addr.generic, &len) != 0)
        return eErrorCodeFault;
    const int size = addr.generic.sa_family == AF_INET6 ? kIPv6TextSize : kIPv4TextSize;
    return GetIpAndPort(addr, ip, size, port);
}

// Value and error share one return channel: a non-zero code from getSocketOptions is passed on,
// otherwise the option's value is returned. This works for options whose values are not negative,
// such as the buffer sizes.
int Socket::getIntOption(int opt)
{
    int value = 0;
    int len = sizeof(value);
    const int rc = getSocketOptions(opt, &value, &len);
    return rc != 0 ? rc : value;
}

// The descriptor is checked first so that a missing one gives eErrorCodeNotInitialized. Setters
// that call setSocketOptions directly, such as the buffer sizes, report eErrorCodeFault in that
// case because the system call fails.
int Socket::setIntOption(int opt, int value)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    return setSocketOptions(opt, &value, sizeof(value));
}

// The option influences the address check made by bind, so it has to be set before bind to have an
// effect there.
int Socket::setReuseAddrFlag(bool on) { return setIntOption(SO_REUSEADDR, on ? 1 : 0); }

int Socket::setNonblockFlag(bool on)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return eErrorCodeFault;
    // F_SETFL replaces all changeable status flags at once, so the current set is read first and
    // just the O_NONBLOCK bit is changed. Writing the bit alone would clear flags such as
    // O_APPEND.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, wanted) == 0 ? eErrorCodeSuccess : eErrorCodeFault;
}

int Socket::setTcpNoDelayFlag(bool on)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    const int value = on ? 1 : 0;
    return setTcpOptions(TCP_NODELAY, &value, sizeof(value));
}

int Socket::setNoSigPipeFlag(bool on)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    // The descriptor is merely a precondition here. The handler belongs to the process, so the
    // setting outlives close() and the last call on any Socket object decides. Passing false also
    // replaces a handler that other code installed.
    struct sigaction action {};
    action.sa_handler = on ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0 ? eErrorCodeSuccess : eErrorCodeFault;
}

int Socket::setBroadcastFlag(bool on) { return setIntOption(SO_BROADCAST, on ? 1 : 0); }

int Socket::setIpOption(int opt, const void* val, int len)
{
    return setsockopt(fd(), IPPROTO_IP, opt, val, static_cast<socklen_t>(len)) == 0 ? eErrorCodeSuccess
                                                                                      : eErrorCodeFault;
}

int Socket::setPacketInfoFlag(bool on)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    const int value = on ? 1 : 0;
    return setIpOption(IP_PKTINFO, &value, sizeof(value));
}

// Joins and leaves build the same request, so a drop with the arguments of the earlier add names
// the same membership. An ifIp that is present but not a dotted address is an error and does not
// fall back to any interface.
int Socket::changeMembership(int opt, const char* group, const char* ifIp)
{
    if (!group)
        return eErrorCodeInvalid;
    ip_mreq request{};
    if (inet_pton(AF_INET, group, &request.imr_multiaddr) != 1)
        return eErrorCodeFault;
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (ifIp && ifIp[0] != '\0' && inet_pton(AF_INET, ifIp, &request.imr_interface) != 1)
        return eErrorCodeFault;
    if (setIpOption(opt, &request, sizeof(request)) != 0) {
        SocketError(errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::addMembership(const char* group, const char* ifIp)
{
    return changeMembership(IP_ADD_MEMBERSHIP, group, ifIp);
}

int Socket::dropMembership(const char* group, const char* ifIp)
{
    return changeMembership(IP_DROP_MEMBERSHIP, group, ifIp);
}

int Socket::setMulticastLoop(bool on)
{
    const unsigned char value = on ? 1 : 0;
    return setIpOption(IP_MULTICAST_LOOP, &value, sizeof(value));
}

int Socket::setMulticastTtl(unsigned char ttl) { return setIpOption(IP_MULTICAST_TTL, &ttl, sizeof(ttl)); }

int Socket::setMulticastIf(const char* ip)
{
    in_addr addr{};
    addr.s_addr = htonl(INADDR_ANY);
    // Only null selects any interface. An empty text fails to parse and gives eErrorCodeFault,
    // unlike the ifIp argument of addMembership, where empty also means any.
    if (ip && inet_pton(AF_INET, ip, &addr) != 1)
        return eErrorCodeFault;
    return setMulticastIf(static_cast<const void*>(&addr));
}

int Socket::setMulticastIf(const void* inAddr)
{
    if (!inAddr)
        return eErrorCodeInvalid;
    if (setIpOption(IP_MULTICAST_IF, inAddr, sizeof(in_addr)) != 0) {
        SocketError(errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::bindToDevice(const char* name)
{
    if (!name || strlen(name) > static_cast<size_t>(kMaxDeviceNameLength))
        return eErrorCodeInvalid;
    // The length includes the terminator. The longest accepted name of 15 characters therefore
    // passes 16 bytes, and the empty name passes a single zero byte, which clears the binding.
    if (setSocketOptions(SO_BINDTODEVICE, name, static_cast<int>(strlen(name) + 1)) != 0) {
        SocketError(errno);
        return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::getMillisOption(int opt)
{
    timeval tv{};
    int len = sizeof(tv);
    if (getSocketOptions(opt, &tv, &len) != 0)
        return eErrorCodeFault;
    // Anything below one millisecond is cut off. A stored 1 s and 500000 us gives 1 * 1000 +
    // 500000 / 1000 = 1500.
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Splits milliseconds into whole seconds and the rest in microseconds: 1500 becomes 1 s and 500000
// us. Zero sets both fields to 0, which the system takes as no time-out at all.
int Socket::setMillisOption(int opt, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setSocketOptions(opt, &tv, sizeof(tv));
}

int Socket::getRecvTimeoutTime() { return getMillisOption(SO_RCVTIMEO); }
int Socket::setRecvTimeoutTime(int ms) { return setMillisOption(SO_RCVTIMEO, ms); }
int Socket::getSendTimeoutTime() { return getMillisOption(SO_SNDTIMEO); }
int Socket::setSendTimeoutTime(int ms) { return setMillisOption(SO_SNDTIMEO, ms); }

// Linux doubles a requested buffer size to make room for its own bookkeeping and limits it to a
// system maximum, so the value read back normally differs from the one that was set.
int Socket::getRecvBufferSize() { return getIntOption(SO_RCVBUF); }
int Socket::setRecvBufferSize(int bytes) { return setSocketOptions(SO_RCVBUF, &bytes, sizeof(bytes)); }
int Socket::getSendBufferSize() { return getIntOption(SO_SNDBUF); }
int Socket::setSendBufferSize(int bytes) { return setSocketOptions(SO_SNDBUF, &bytes, sizeof(bytes)); }

int Socket::checkInprogressState(int ms)
{
    // A pending connect makes the socket writable both when it succeeds and when it fails. Being
    // ready therefore proves nothing by itself, and the outcome has to be read from SO_ERROR
    // below.
    const int ready = isReadyToWrite(ms);
    if (ready != 0)
        return ready;
    int err = 0;
    int len = sizeof(err);
    // Reading SO_ERROR also clears it in the system, so a failure is reported by one call. A
    // second call after a failed connect must not be taken as proof of success.
    if (getSocketOptions(SO_ERROR, &err, &len) != 0)
        return eErrorCodeFault;
    if (err == 0)
        return eErrorCodeSuccess;
    return err == EINPROGRESS ? eErrorCodeInProgress : eErrorCodeFault;
}

int Socket::open(AddressFamily family, SocketType type, Protocol protocol, int fd)
{
    // Checked before fd is looked at, so a descriptor offered to a busy object is not adopted and
    // stays with the caller.
    if (mFd.load() >= 0)
        return eErrorCodeBusy;
    if (fd < 0) {
        // SOCK_CLOEXEC is set in the same call that creates the descriptor. Setting it later with
        // fcntl would leave a gap in which a fork and exec on another thread could inherit the
        // socket.
        fd = ::socket(family, static_cast<int>(type) | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            return eErrorCodeFault;
    }
    mFamily = family;
    mType = type;
    mProtocol = protocol;
    mOpen = true;
    // The descriptor is stored last. A thread that sees it through the atomic therefore also sees
    // the family, type and open flag written before it.
    mFd.store(fd);
    return eErrorCodeSuccess;
}

void Socket::close()
{
    // Swapping in -1 first makes fd() report a closed socket before anything is shut down, so a
    // transfer that wakes up leaves its loop. It also makes a repeated close find -1 and skip the
    // system calls.
    const int s = mFd.exchange(-1);
    if (mOpen && s >= 0) {
        // Wakes a recv or send blocked on another thread; they see -1 and leave.
        ::shutdown(s, SHUT_RDWR);
        { std::scoped_lock wait(mRecvMutex, mSendMutex); }
        ::close(s);
    }
    mOpen = false;
    mFamily = AF_INET;
    mType = SOCK_STREAM;
    mProtocol = 0;
    mAddress.clear();
    mPort = 0;
}

// No shutdown is sent and no mutex is taken, so a recv or send still running keeps using the old
// number until it looks at fd() again. Family, type and the recorded address stay as they were
// until the next open or close.
int Socket::detach()
{
    mOpen = false;
    return mFd.exchange(-1);
}

int Socket::shutdown()
{
    const int s = fd();
    if (!mOpen || s < 0)
        return eErrorCodeNotInitialized;
    return ::shutdown(s, SHUT_RDWR) == 0 ? eErrorCodeSuccess : eErrorCodeFault;
}

int Socket::querySocketAddr(const char* host, unsigned short port, SocketAddr& addr, unsigned int& len)
{
    if (!host || host[0] == '\0' || port == 0)
        return eErrorCodeInvalid;
    if (!isIpFamily())
        return eErrorCodeFault;
    addrinfo hints{};
    // The hints restrict the answer to the socket's own family and type, so an IPv4 socket is not
    // given an IPv6 result that connect would refuse. getaddrinfo blocks while it resolves,
    // whatever the socket's non-blocking flag says.
    hints.ai_family = mFamily;
    hints.ai_socktype = mType;
    hints.ai_protocol = mProtocol;
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0)
        return eErrorCodeAccess;
    // Frees the result list on every return below. The chosen address is copied into addr, so
    // nothing the caller receives points into the list.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(results, &freeaddrinfo);
    if (!results || !results->ai_addr)
        return eErrorCodeNotExist;
    memset(&addr, 0, sizeof(addr));
    memcpy(&addr, results->ai_addr, std::min<size_t>(results->ai_addrlen, sizeof(addr)));
    len = results->ai_family == AF_INET ? kIPv4AddrLength : kIPv6AddrLength;
    return eErrorCodeSuccess;
}

int Socket::connectToHost(const char* host, unsigned short port)
{
    if (!mOpen || fd() < 0)
        return eErrorCodeNotInitialized;
    if (mFamily == AF_UNIX)
        return eErrorCodeNotImplemented;
    if (!isIpFamily())
        return eErrorCodeNotSupported;
    SocketAddr addr{};
    unsigned int len = 0;
    // Only the first result is tried; when it cannot be reached, the remaining addresses of the
    // host are not attempted. The call returns eErrorCodeInProgress for a non-blocking socket,
    // just as connect does.
    const int rc = querySocketAddr(host, port, addr, len);
    if (rc != 0)
        return rc;
    return connect(addr, len);
}

int Socket::connectFailed()
{
    // errno is saved before anything else because the output functions in ConnectError may change
    // it.
    const int err = errno;
    ConnectError(fd(), err);
    return eErrorCodeFault;
}

int Socket::connect(const char* ip, unsigned short port)
{
    if (!mOpen || fd() < 0)
        return eErrorCodeNotInitialized;
    if (!ip)
        return eErrorCodeInvalid;
    SocketAddr addr{};
    unsigned int len = 0;
    if (mFamily == AF_UNIX) {
        // A local path is used exactly as given and the port is ignored. InitSocketAddr, which
        // sendTo uses, instead builds a path from ip and port.
        if (!LocalAddr(addr, len, ip))
            return eErrorCodeInvalid;
    } else if (isIpFamily()) {
        if (InitSocketAddr(addr, len, ip, port, static_cast<AddressFamily>(mFamily)) != 0)
            return connectFailed();
    } else {
        return eErrorCodeNotSupported;
    }
    return connect(addr, len);
}

int Socket::connect(const SocketAddr& addr, unsigned int len)
{
    const int s = fd();
    if (!mOpen || s < 0)
        return eErrorCodeNotInitialized;
    if (::connect(s, &addr.generic, len) == 0)
        return eErrorCodeSuccess;
    // An interrupted connect goes on in the background, like a non-blocking one.
    if (errno == EINPROGRESS || errno == EINTR)
        return eErrorCodeInProgress;
    return connectFailed();
}

int Socket::bind(unsigned short port) { return bind(nullptr, port); }

int Socket::bind(const char* ip, unsigned short port)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    SocketAddr addr{};
    unsigned int len = 0;
    if (mFamily == AF_UNIX) {
        if (!ip || !LocalAddr(addr, len, ip))
            return eErrorCodeInvalid;
        // Only a socket left behind by an earlier run is removed: the path is never a
        // reason to delete somebody's file.
        struct stat st {};
        // lstat looks at the path itself and not at a link's target, so a symbolic link that
        // points to a socket is kept. In that case bind fails because the name is taken.
        if (lstat(ip, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(ip);
        if (::bind(s, &addr.generic, len) != 0)
            return eErrorCodeFault;
        mAddress = ip;
        mPort = port;
        return eErrorCodeSuccess;
    }
    if (!isIpFamily())
        return eErrorCodeNotSupported;
    if (InitSocketAddr(addr, len, ip, port, static_cast<AddressFamily>(mFamily)) != 0)
        return eErrorCodeFault;
    if (::bind(s, &addr.generic, len) != 0)
        return eErrorCodeFault;
    if (mType == SOCK_STREAM || mType == SOCK_DGRAM) {
        char text[kIPv6TextSize] = {};
        unsigned short bound = 0;
        // The system is asked for the address because a requested port of 0 makes it choose one;
        // mPort then holds the chosen port, not 0. If the query fails, bind still succeeds and the
        // recorded values stay unchanged.
        if (getLocalIpAndPort(text, bound) == 0) {
            mAddress = text;
            mPort = bound;
        }
    }
    return eErrorCodeSuccess;
}

int Socket::listen(int backlog)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    return ::listen(s, backlog) == 0 ? eErrorCodeSuccess : eErrorCodeFault;
}

std::unique_ptr<Socket> Socket::accept(int& result)
{
    const int s = fd();
    if (s < 0) {
        result = eErrorCodeNotInitialized;
        return nullptr;
    }
    if (mFamily == AF_UNIX) {
        result = eErrorCodeNotImplemented;
        return nullptr;
    }
    if (!isIpFamily()) {
        result = eErrorCodeNotSupported;
        return nullptr;
    }
    int accepted;
    do {
        // The close-on-exec flag is requested again because an accepted descriptor does not
        // inherit it from the listener. On Linux the non-blocking flag is not inherited either, so
        // the caller sets it on the returned socket when needed.
        accepted = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        result = WouldBlock(errno) ? eErrorCodeTryAgain : eErrorCodeFault;
        return nullptr;
    }
    auto peer = std::make_unique<Socket>();
    // The result needs no check: a new object has no descriptor, so it cannot be busy, and a
    // non-negative descriptor skips the socket call that could fail. From here the returned object
    // owns the connection.
    peer->open(static_cast<AddressFamily>(mFamily), static_cast<SocketType>(mType), static_cast<Protocol>(mProtocol),
               accepted);
    result = eErrorCodeSuccess;
    return peer;
}

int Socket::waitFor(int fd, short events, int ms)
{
    // The deadline is fixed once and the remaining time is computed anew in each round, so
    // repeated signals cannot stretch the wait. With ms = 500 and a signal after 200, the next
    // poll gets about 300.
    const int64_t deadline = TickMillis() + std::max(ms, 0);
    pollfd p{fd, events, 0};
    for (;;) {
        // The lower bound of 0 matters because poll takes a negative time-out as waiting without
        // end.
        const int left = static_cast<int>(std::max<int64_t>(deadline - TickMillis(), 0));
        const int n = poll(&p, 1, left);
        if (n > 0)
            return (p.revents & POLLNVAL) ? eErrorCodeEof : eErrorCodeSuccess;
        if (n == 0)
            return eErrorCodeTimeout;
        if (errno != EINTR)
            return eErrorCodeEof;
    }
}

// Error and hang-up conditions also end the wait with success, since waitFor singles out just
// POLLNVAL. The write or SO_ERROR query that follows then reports the actual cause.
int Socket::isReadyToWrite(int ms)
{
    const int w = writeFd();
    if (fd() < 0 || w < 0)
        return eErrorCodeNotInitialized;
    return waitFor(w, POLLOUT, ms);
}

int Socket::isReadyToRead(int ms)
{
    const int r = readFd();
    if (fd() < 0 || r < 0)
        return eErrorCodeNotInitialized;
    return waitFor(r, POLLIN, ms);
}

int Socket::recv(char* buf, int len, int ms)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    std::lock_guard<std::mutex> lock(mRecvMutex);
    // The clock starts after the mutex is held, so time spent waiting behind another recv does not
    // count against ms.
    const int64_t start = TickMillis();
    if (len <= 0)
        return 0;
    if (!buf)
        return eErrorCodeInvalid;
    int received = 0;
    for (int s; (s = fd()) >= 0;) {
        // Reading comes before waiting, so data that is already there costs no poll. Each turn
        // fetches the descriptor again, which is how a close() on another thread ends the loop.
        // read instead of a socket call also serves descriptors that are not sockets.
        const ssize_t n = ::read(s, buf + received, static_cast<size_t>(len - received));
        if (n > 0) {
            received += static_cast<int>(n);
            if (received == len)
                return len;
        } else if (n == 0) {
            // End of stream wins over bytes gathered in this call: if 40 of 100 bytes have arrived
            // when the peer closes, the result is eErrorCodeEof and the 40 are not reported.
            return eErrorCodeEof;
        } else if (errno == EINTR) {
            continue;
        } else if (!WouldBlock(errno)) {
            RecvError(s, errno);
            return eErrorCodeFault;
        }
        // A partial read or nothing there yet.
        int wait;
        if (ms == 0) {
            return received;
        } else if (ms > 0) {
            const int elapsed = Elapsed(start);
            if (elapsed >= ms)
                return eErrorCodeTimeout;
            // With ms = 2500 and nothing arriving, the waits last about 1000, 1000 and 500, and
            // then the elapsed check returns the time-out. The cap bounds how long a close can go
            // unnoticed.
            wait = std::min(ms - elapsed, kWaitRoundMillis);
        } else {
            if (received > 0)
                return received;
            wait = kWaitRoundMillis;
        }
        // A round that ran out only means: look at the descriptor and the clock again.
        const int ready = isReadyToRead(wait);
        if (ready != 0 && ready != eErrorCodeTimeout)
            return ready;
    }
    return received;
}

int Socket::send(const char* buf, int len, int ms)
{
    if (fd() < 0)
        return eErrorCodeNotInitialized;
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (len <= 0)
        return 0;
    if (!buf)
        return eErrorCodeInvalid;
    // Write first and wait only once the socket has no room: bytes that fit cost one
    // system call. MSG_DONTWAIT keeps a blocking descriptor within ms as well. The clock
    // is read when the first wait begins, so ms counts from there.
    int64_t start = -1;
    bool waitFirst = false;  // the last write found no room, or the descriptor is no socket
    bool notSocket = false;
    int sent = 0;
    for (int s; (s = fd()) >= 0;) {
        if (waitFirst) {
            if (start < 0)
                start = TickMillis();
            // With ms = 2500 the first round waits 1000 and has more time left, so it continues.
            // Once left is at most kWaitRoundMillis, the round covers all remaining time and its
            // time-out is final. A negative ms keeps going round.
            const int left = ms < 0 ? kWaitRoundMillis : std::max(ms - Elapsed(start), 0);
            const int ready = isReadyToWrite(std::min(left, kWaitRoundMillis));
            if (ready == eErrorCodeTimeout && (ms < 0 || left > kWaitRoundMillis))
                continue;  // one round over, more time left
            // Bytes written by earlier turns are not reported when the wait fails or runs out, so
            // after such a code the caller cannot tell how much of buf has reached the stream.
            if (ready != 0)
                return ready;
        }
        // MSG_NOSIGNAL: a broken connection is a result, never a process-killing signal.
        ssize_t n = notSocket ? ::write(s, buf + sent, static_cast<size_t>(len - sent))
                              : ::send(s, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK && !notSocket) {
            notSocket = true;  // a pipe or terminal: wait for room, then write
            waitFirst = true;
            continue;
        }
        if (n > 0) {
            sent += static_cast<int>(n);
            if (sent == len || ms == 0)
                return sent;
            waitFirst = true;  // a short write leaves the socket full
        } else if (n == 0) {
            return eErrorCodeEof;
        } else if (errno == EINTR) {
            continue;
        } else if (WouldBlock(errno)) {
            // With ms = 0 a socket without room gives eErrorCodeTimeout and not 0, so the caller
            // can tell it from a request to send nothing.
            if (ms == 0)
                return sent > 0 ? sent : eErrorCodeTimeout;
            waitFirst = true;
        } else {
            return ConnectionGone(errno) ? eErrorCodeEof : eErrorCodeFault;
        }
    }
    return sent;
}

int Socket::recvFrom(char* buf, int len, char* ip, int ipSize, unsigned short& port)
{
    unsigned int capacity;
    // Chooses the address capacity from the socket's family and refuses a family whose address
    // GetIpAndPort or the union could not hold.
    switch (mFamily) {
    case AF_INET: capacity = sizeof(sockaddr_in); break;
    case AF_INET6: capacity = sizeof(sockaddr_in6); break;
    case AF_UNIX: capacity = sizeof(sockaddr_un); break;
    default: return eErrorCodeNotSupported;
    }
    SocketAddr addr{};
    const int n = recvFrom(buf, len, addr, capacity);
    // After an empty datagram, an error or a local datagram, ip and port keep the caller's old
    // values. They may be read only after a positive result on an IP socket.
    if (n > 0 && mFamily != AF_UNIX)
        GetIpAndPort(addr, ip, ipSize, port);
    return n;
}

int Socket::recvFrom(char* buf, int len, SocketAddr& addr, unsigned int& addrLen)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    if (!buf || len < 0)
        return eErrorCodeInvalid;
    // The offered capacity is limited to the union's size, so a caller's larger addrLen cannot
    // make the system write beyond addr. On success addrLen is replaced by the sender's address
    // length.
    socklen_t alen = std::min<unsigned int>(addrLen, sizeof(addr));
    ssize_t n;
    do {
        n = ::recvfrom(s, buf, static_cast<size_t>(len), 0, &addr.generic, &alen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return eErrorCodeFault;
    addrLen = alen;
    return static_cast<int>(n);
}

int Socket::sendTo(const char* buf, int len, const char* ip, unsigned short port)
{
    SocketAddr addr{};
    unsigned int addrLen = 0;
    // For the local family this builds the destination "<ip>_<port>.socket", so the receiver must
    // have bound to that full path. bind itself adds no suffix.
    const int rc = InitSocketAddr(addr, addrLen, ip, port, static_cast<AddressFamily>(mFamily));
    if (rc != 0)
        return rc;
    return sendTo(buf, len, addr, addrLen);
}

int Socket::sendTo(const char* buf, int len, const SocketAddr& addr, unsigned int addrLen)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    if (!buf || len < 0)
        return eErrorCodeInvalid;
    ssize_t n;
    do {
        n = ::sendto(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL, &addr.generic, addrLen);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? eErrorCodeFault : static_cast<int>(n);
}

int Socket::recvMsg(char* buf, int len, unsigned int& ifIndex, char* ifName, SocketAddr& addr, unsigned int& addrLen)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    if (!buf || len < 0)
        return eErrorCodeInvalid;
    iovec iov{buf, static_cast<size_t>(len)};
    // The system writes cmsghdr records into this area and the CMSG macros read them in place, so
    // a plain byte array needs the alignment of that structure.
    alignas(cmsghdr) unsigned char control[kControlAreaSize];
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = std::min<unsigned int>(addrLen, sizeof(addr));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(s, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return eErrorCodeFault;
    // Control records of other kinds may come first, so the list is walked until the packet
    // information is found. The record is copied out with memcpy because its data need not be
    // aligned for in_pktinfo.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
            continue;
        in_pktinfo info{};
        memcpy(&info, CMSG_DATA(c), sizeof(info));
        ifIndex = static_cast<unsigned int>(info.ipi_ifindex);
        // The interface may vanish between reception and this lookup. The name then becomes empty
        // while ifIndex still holds the number from the packet.
        if (ifName && !if_indextoname(ifIndex, ifName))
            ifName[0] = '\0';
        break;
    }
    return static_cast<int>(n);
}

int Socket::sendMsg(const char* buf, int len, const SocketAddr& addr, unsigned int addrLen)
{
    const int s = fd();
    if (s < 0)
        return eErrorCodeNotInitialized;
    if (!buf || len < 0)
        return eErrorCodeInvalid;
    iovec iov{const_cast<char*>(buf), static_cast<size_t>(len)};
    msghdr msg{};
    msg.msg_name = const_cast<SocketAddr*>(&addr);
    msg.msg_namelen = addrLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? eErrorCodeFault : static_cast<int>(n);
}

int Socket::getSocketOptions(int opt, void* val, int* len)
{
    if (!val || !len || *len < 0)
        return eErrorCodeInvalid;
    // len is the capacity on entry and the size written by the system on return. It is updated
    // after success, so a failed query leaves the caller's value alone.
    socklen_t l = static_cast<socklen_t>(*len);
    if (getsockopt(fd(), SOL_SOCKET, opt, val, &l) != 0)
        return eErrorCodeFault;
    *len = static_cast<int>(l);
    return eErrorCodeSuccess;
}

int Socket::setSocketOptions(int opt, const void* val, int len)
{
    if (len < 0)
        return eErrorCodeInvalid;
    return setsockopt(fd(), SOL_SOCKET, opt, val, static_cast<socklen_t>(len)) == 0 ? eErrorCodeSuccess
                                                                                     : eErrorCodeFault;
}

int Socket::getTcpOptions(int opt, void* val, int* len)
{
    if (!val || !len || *len < 0)
        return eErrorCodeInvalid;
    socklen_t l = static_cast<socklen_t>(*len);
    if (getsockopt(fd(), IPPROTO_TCP, opt, val, &l) != 0)
        return eErrorCodeFault;
    *len = static_cast<int>(l);
    return eErrorCodeSuccess;
}

int Socket::setTcpOptions(int opt, const void* val, int len)
{
    if (len < 0)
        return eErrorCodeInvalid;
    return setsockopt(fd(), IPPROTO_TCP, opt, val, static_cast<socklen_t>(len)) == 0 ? eErrorCodeSuccess
                                                                                      : eErrorCodeFault;
}

int Socket::GetIpString(const unsigned char* addr, bool ipv6, char* buf, int size)
{
    if (!addr || !buf || size < 1)
        return eErrorCodeInvalid;
    if (!ipv6)
        return snprintf(buf, static_cast<size_t>(size), "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    unsigned g[8];
    // Joins two bytes in network order into one group: 0x20 and 0x01 give 0x2001. No zeros are
    // shortened, so the loopback address ends in ":0001" and the whole text needs 39 characters
    // plus the terminator, unlike the compact form from inet_ntop.
    for (int i = 0; i < 8; ++i)
        g[i] = (static_cast<unsigned>(addr[2 * i]) << 8) | addr[2 * i + 1];
    return snprintf(buf, static_cast<size_t>(size), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", g[0], g[1], g[2], g[3],
                    g[4], g[5], g[6], g[7]);
}

int Socket::GetIpAndPort(const SocketAddr& addr, char* ip, int size, unsigned short& port)
{
    const void* raw;
    switch (addr.generic.sa_family) {
    case AF_INET:
        // The port is set before the text is attempted, so it is valid even when ip is too small
        // and the call returns eErrorCodeFault.
        port = ntohs(addr.ipv4.sin_port);
        raw = &addr.ipv4.sin_addr;
        break;
    case AF_INET6:
        port = ntohs(addr.ipv6.sin6_port);
        raw = &addr.ipv6.sin6_addr;
        break;
    default:
        return eErrorCodeNotSupported;
    }
    if (ip && size >= 1) {
        memset(ip, 0, static_cast<size_t>(size));
        if (!inet_ntop(addr.generic.sa_family, raw, ip, static_cast<socklen_t>(size)))
            return eErrorCodeFault;
    }
    return eErrorCodeSuccess;
}

int Socket::InitSocketAddr(SocketAddr& addr, unsigned int& len, const char* ip, unsigned short port,
                           AddressFamily family)
{
    // Clears the whole union first, so padding and fields not set below, such as the IPv6 scope,
    // are zero. len is written just on success and must not be used after an error.
    memset(&addr, 0, sizeof(addr));
    switch (family) {
    case kAddressFamilyIPv4:
        addr.ipv4.sin_family = AF_INET;
        addr.ipv4.sin_port = htons(port);
        addr.ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (ip && inet_pton(AF_INET, ip, &addr.ipv4.sin_addr) != 1)
            return eErrorCodeInvalid;
        len = kIPv4AddrLength;
        return eErrorCodeSuccess;
    case kAddressFamilyIPv6:
        addr.ipv6.sin6_family = AF_INET6;
        addr.ipv6.sin6_port = htons(port);
        addr.ipv6.sin6_addr = in6addr_any;
        if (ip && inet_pton(AF_INET6, ip, &addr.ipv6.sin6_addr) != 1)
            return eErrorCodeInvalid;
        len = kIPv6AddrLength;
        return eErrorCodeSuccess;
    case kAddressFamilyLocal: {
        if (!ip)
            return eErrorCodeInvalid;
        // A longer path is refused rather than cut: the cut path would be another socket.
        char path[sizeof(sockaddr_un::sun_path) + 1];
        // snprintf returns the length the full text would have had, so a path that was cut in the
        // buffer is still recognised as too long. "/tmp/a" with port 7 becomes "/tmp/a_7.socket",
        // 15 characters.
        const int n = snprintf(path, sizeof(path), "%s_%d.socket", ip, static_cast<int>(port));
        if (n < 0 || n > kMaxLocalPathLength)
            return eErrorCodeInvalid;
        return LocalAddr(addr, len, path) ? eErrorCodeSuccess : eErrorCodeInvalid;
    }
    }
    return eErrorCodeNotSupported;
}

bool Socket::IsIpV4Address(const char* text)
{
    in_addr a{};
    return text && inet_pton(AF_INET, text, &a) == 1;
}

bool Socket::IsIpV6Address(const char* text)
{
    in6_addr a{};
    return text && inet_pton(AF_INET6, text, &a) == 1;
}

int Socket::GetNetworkInterfaceInformation(_NetworkInterfaceInformation* list, int max)
{
    if (!list || max <= 0)
        return eErrorCodeInvalid;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return 0;
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(all, &freeifaddrs);
    // One datagram socket serves the hardware-address queries of the whole walk.
    ScopedFd query(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int count = 0;
    // count grows only after an entry has passed every check, so skipped entries use no slot and
    // the filled records lie together at the start of list.
    for (ifaddrs* it = all; it && count < max; it = it->ifa_next) {
        if (!it->ifa_name || HasSkippedPrefix(it->ifa_name))
            continue;
        char ip[kIPv4TextSize], netmask[kIPv4TextSize], broadcast[kIPv4TextSize];
        if (!Ipv4Text(it->ifa_addr, ip, sizeof(ip)) || !Ipv4Text(it->ifa_netmask, netmask, sizeof(netmask)))
            continue;
        // ifa_broadaddr and ifa_dstaddr share one slot: broadcast or peer address.
        if (!it->ifa_broadaddr || it->ifa_broadaddr->sa_family != AF_INET ||
            !inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_broadaddr)->sin_addr, broadcast,
                       sizeof(broadcast)))
            continue;
        _NetworkInterfaceInformation& info = list[count++];
        memset(&info, 0, sizeof(info));
        CopyText(info.name, sizeof(info.name), it->ifa_name);
        CopyText(info.ip, sizeof(info.ip), ip);
        CopyText(info.netmask, sizeof(info.netmask), netmask);
        CopyText(info.broadcast, sizeof(info.broadcast), broadcast);
        ifreq request{};
        strncpy(request.ifr_name, it->ifa_name, IFNAMSIZ - 1);
        // The hardware address is optional: if the query socket could not be created or the
        // request fails, the record stays in the list with the empty mac text left by the zero
        // fill.
        if (query.get() >= 0 && ioctl(query.get(), SIOCGIFHWADDR, &request) == 0) {
            const auto* m = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
            snprintf(info.mac, sizeof(info.mac), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        }
    }
    return count;
}

}  // namespace TSL

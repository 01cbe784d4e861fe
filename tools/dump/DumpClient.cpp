// The socket client of the camera engine's dump service: connect, send one request, read one reply.
#include "DumpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Carries one exchange with the dump service over a stream socket. connectService splits the URI
// and opens a TCP or local socket; sendDump then writes id, length and body, after which
// receiveDumpMessage must read the reply header before receiveDump reads the body, whose length
// that header supplies. All of them share mFd, where -1 means no connection. The sends also look
// at mConnectFailed to decide which message a missing connection deserves. Failures are printed
// and returned as false, and a failed send or receive leaves the socket open until close, the next
// connectService or the destructor.
constexpr const char* kSchemeSeparator = "://";
constexpr long kMaxPort = 65535;
// Replies are read in chunks of at most this size.
constexpr size_t kReceiveChunk = 64 * 1024;

}  // namespace

DumpEndpoint SplitEndpoint(const std::string& uri)
{
    DumpEndpoint endpoint;
    size_t rest = 0;
    const size_t sep = uri.find(kSchemeSeparator);
    if (sep != std::string::npos) {
        endpoint.scheme = uri.substr(0, sep);
        rest = sep + strlen(kSchemeSeparator);
    }
    const size_t slash = uri.find('/', rest);
    const std::string authority = uri.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
    if (slash != std::string::npos)
        endpoint.path = uri.substr(slash);
    const size_t colon = authority.rfind(':');
    // With no colon, npos as the length takes the whole authority as host.
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const long value = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
        // The empty check must come before *end, since strtol was skipped then and end is still
        // null. Requiring the terminator at end rejects trailing text such as "80x", and the port
        // stays 0.
        if (!port.empty() && errno == 0 && *end == '\0' && value >= 1 && value <= kMaxPort)
            endpoint.port = static_cast<int>(value);
    }
    return endpoint;
}

DumpClient::~DumpClient()
{
    close();
}

void DumpClient::close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

bool DumpClient::connectService(const std::string& uri)
{
    // Drops any earlier connection, so a second call neither leaks its descriptor nor inherits its
    // failure flag.
    close();
    mConnectFailed = false;
    const DumpEndpoint endpoint = SplitEndpoint(uri);
    if (endpoint.scheme == "tcp")
        return connectTcp(endpoint);
    if (endpoint.scheme == "domain")
        return connectLocal(endpoint);
    fprintf(stderr, "Unknown scheme in uri %s\n", uri.c_str());
    return false;
}

bool DumpClient::connectTcp(const DumpEndpoint& endpoint)
{
    if (endpoint.port == 0) {
        fprintf(stderr, "Port missing in uri \n");
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(endpoint.port));
    if (inet_pton(AF_INET, endpoint.host.c_str(), &addr.sin_addr) != 1) {
        fprintf(stderr, "connect failed, reason: %s is no dotted IPv4 address \n", endpoint.host.c_str());
        mConnectFailed = true;
        return false;
    }
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        fprintf(stderr, "%s: socket(AF_UNIX, SOCK_STREAM, 0) failed\n", "init");
        return false;
    }
    // Done before connect because the send time-out also bounds connect on Linux.
    setTimeouts();
    int rc;
    do {
        rc = connect(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fprintf(stderr, "connect failed, reason: %s \n", strerror(errno));
        // Closed and forgotten: a kept number could later name another file.
        close();
        mConnectFailed = true;
        return false;
    }
    return true;
}

bool DumpClient::connectLocal(const DumpEndpoint& endpoint)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte of sun_path for the terminator, which the memcpy below copies along
    // with the path.
    if (endpoint.path.empty() || endpoint.path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "%s: connect failed \n", "init");
        return false;
    }
    memcpy(addr.sun_path, endpoint.path.c_str(), endpoint.path.size() + 1);
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        fprintf(stderr, "%s: socket(AF_UNIX, SOCK_STREAM, 0) failed \n", "init");
        return false;
    }
    setTimeouts();
    if (connect(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "%s: connect failed \n", "init");
        close();
        return false;
    }
    mSocketPath = endpoint.path;
    return true;
}

void DumpClient::setTimeouts()
{
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. A time-out of 0
    // would mean waiting without limit.
    tv.tv_sec = mTimeoutMs / 1000;
    tv.tv_usec = (mTimeoutMs % 1000) * 1000;
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool DumpClient::sendBuffer(const void* data, int len)
{
    if (mFd < 0) {
        // After a failed TCP connect the reason is already on standard error, so this returns
        // false silently.
        if (!mConnectFailed)
            fprintf(stderr, "%s: not initialized \n", "sendBuffer");
        return false;
    }
    const char* p = static_cast<const char*>(data);
    // A zero or negative length sends nothing and counts as success.
    size_t left = len > 0 ? static_cast<size_t>(len) : 0;
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default
        // end the process. A partial send just advances p for the next round.
        const ssize_t n = send(mFd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "%s: send failed: %s\n", "sendBuffer", strerror(errno));
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool DumpClient::send_message(int id, const void* body, int len)
{
    const int32_t header[2] = {id, len};
    // The && chain fixes the order on the wire and stops at the first failure, so a body never
    // follows a broken header.
    return sendBuffer(&header[0], sizeof header[0]) && sendBuffer(&header[1], sizeof header[1]) &&
           sendBuffer(body, len);
}

bool DumpClient::sendDump(int id, const void* body, int len)
{
    // A failed TCP connect passes through here on purpose: send_message then fails quietly in
    // sendBuffer and the message below is printed.
    if (mFd < 0 && !mConnectFailed) {
        fprintf(stderr, "%s: not initialized \n", "sendDump");
        return false;
    }
    if (!send_message(id, body, len)) {
        fprintf(stderr, "%s: send_message failed\n", "sendDump");
        return false;
    }
    return true;
}

bool DumpClient::receiveAll(const char* caller, void* data, size_t len)
{
    char* p = static_cast<char*>(data);
    while (len > 0) {
        const ssize_t n = recv(mFd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer ended the stream, since the loop never asks for zero bytes.
        if (n == 0) {
            fprintf(stderr, "%s: the service closed the connection before the whole reply arrived\n", caller);
            return false;
        }
        if (n < 0) {
            // With SO_RCVTIMEO set, an expired wait arrives as EAGAIN or EWOULDBLOCK. The limit
            // applies to each recv, so a slow but steady reply may take longer in total.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                fprintf(stderr, "%s: no reply from the service within %d ms\n", caller, mTimeoutMs);
            else
                fprintf(stderr, "%s: recv failed: %s\n", caller, strerror(errno));
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool DumpClient::receiveDumpMessage(uint32_t* id, uint32_t* len)
{
    if (mFd < 0) {
        fprintf(stderr, "%s: socket failed \n", "receiveDumpMessage");
        return false;
    }
    if (!receiveAll("receiveDumpMessage", id, sizeof *id) || !receiveAll("receiveDumpMessage", len, sizeof *len))
        return false;
    // Only a warning: the refusal happens in receiveDump, at the higher kMaxReplySize.
    if (*len > kReceptionBufferSize)
        fprintf(stderr, "Received message size exceeds reception buffer size! \n");
    return true;
}

bool DumpClient::receiveDump(std::vector<char>* payload, uint32_t len)
{
    payload->clear();
    if (mFd < 0) {
        fprintf(stderr, "%s: socket failed \n", "receiveDump");
        return false;
    }
    if (len > kMaxReplySize) {
        fprintf(stderr, "%s: reply of %u bytes refused (at most %u)\n", "receiveDump", len, kMaxReplySize);
        return false;
    }
    while (payload->size() < len) {
        const size_t have = payload->size();
        // A length of 150000 is read as 65536, 65536 and 18928 bytes, with the vector growing only
        // before each chunk.
        const size_t chunk = std::min(kReceiveChunk, len - have);
        payload->resize(have + chunk);
        if (!receiveAll("receiveDump", payload->data() + have, chunk)) {
            // Discards the chunks already read, so callers see either the whole body or an empty
            // vector.
            payload->clear();
            return false;
        }
    }
    return true;
}

// The socket client of the camera engine's dump service: connect, send one request, read one reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An endpoint split like a URL: scheme before "://", then host, ":" port, and the path
// from the first '/' after the host. port is 0 when missing or outside 1 to 65535.
struct DumpEndpoint {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
};
DumpEndpoint SplitEndpoint(const std::string& uri);

// Used from one thread. Every failure is printed on standard error where it is decided.
// Sends and receives give up after the time-out without progress (SO_SNDTIMEO and
// SO_RCVTIMEO; on Linux the send time-out also bounds connect).
class DumpClient {
public:
    explicit DumpClient(int timeoutMs = kDefaultTimeoutMs) : mTimeoutMs(timeoutMs) {}
    virtual ~DumpClient();

    DumpClient(const DumpClient&) = delete;
    DumpClient& operator=(const DumpClient&) = delete;

    // "tcp://a.b.c.d:port" or "domain:///path/of/socket". Failures are printed and show up
    // as a failed sendDump; the result says whether a connection stands.
    bool connectService(const std::string& uri);
    void close();

    bool sendBuffer(const void* data, int len);
    // The 4-byte id, the 4-byte length (host byte order) and the body.
    bool send_message(int id, const void* body, int len);
    bool sendDump(int id, const void* body, int len);

    // The reply header, both fields read whole.
    bool receiveDumpMessage(uint32_t* id, uint32_t* len);
    // Exactly len bytes into payload, which grows as they arrive, so a header that claims
    // more than the peer sends costs no more memory than what came. len above
    // kMaxReplySize is refused before anything is read.
    bool receiveDump(std::vector<char>* payload, uint32_t len);

    static constexpr int kRequestId = 5;
    static constexpr int kRequestBodySize = 1024;
    // Larger replies are warned about (and read).
    static constexpr uint32_t kReceptionBufferSize = 0x100000;
    // Larger replies are refused.
    static constexpr uint32_t kMaxReplySize = 16u << 20;
    static constexpr int kDefaultTimeoutMs = 10000;

private:
    bool connectTcp(const DumpEndpoint& endpoint);
    bool connectLocal(const DumpEndpoint& endpoint);
    void setTimeouts();
    // Reads len bytes (a failure is printed with the caller's name).
    bool receiveAll(const char* caller, void* data, size_t len);

    int mFd = -1;
    int mTimeoutMs;
    // A TCP connect failed: sends then fail as sends on a dead socket would, with
    // "send_message failed" rather than "not initialized".
    bool mConnectFailed = false;
    std::string mSocketPath;
};

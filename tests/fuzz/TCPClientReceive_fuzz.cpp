// Fuzzes the TCP client's receive loop over loopback: a peer sends the input as a stream, the listener consumes what its first byte says; every view must be the unconsumed rest of the stream, inside the buffer, and the run must end with the end of the stream or a full buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "TCPClient.h"
#include "TSLCommon.h"

#include "FuzzFlags.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

constexpr int kMaxCapacity = 16 + 255;

// One listening socket on loopback for the whole run.
int ListeningSocket(unsigned short* port)
{
    static int fd = -1;
    static unsigned short bound = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        Check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        bound = ntohs(addr.sin_port);
    }
    *port = bound;
    return fd;
}

// Keeps the stream the peer sent and how much of it was consumed; checks each view.
class ModelListener final : public TSL::TCPClient::Listener {
public:
    ModelListener(const uint8_t* stream, size_t total, const char* buffer, int capacity)
        : mStream(stream), mTotal(total), mBuffer(buffer), mCapacity(capacity)
    {
    }

    void onTCPClientDataReady(TSL::TCPClient*, const char* data, int size, int* used) override
    {
        Check(size >= 1 && size <= mCapacity);
        Check(data >= mBuffer && data + size <= mBuffer + mCapacity);
        Check(mConsumed + static_cast<size_t>(size) <= mTotal);
        Check(std::memcmp(data, mStream + mConsumed, static_cast<size_t>(size)) == 0);
        const int take = static_cast<uint8_t>(data[0]) % (size + 1);
        *used = take;
        mConsumed += static_cast<size_t>(take);
        mLastLeft = size - take;
        mLastEnd = mConsumed + static_cast<size_t>(mLastLeft);
    }
    void onTCPClientReadTimeout(TSL::TCPClient*) override {}
    void onTCPClientError(TSL::TCPClient*, int code) override
    {
        if (code == TSL::eErrorCodeOverflow)
            Check(mLastLeft == mCapacity);  // only a buffer full of unconsumed bytes
        else
            Check(code == TSL::eErrorCodeEof && mLastEnd == mTotal);  // everything was offered
        std::lock_guard<std::mutex> lock(mLock);
        mEnded = true;
        mEndedSignal.notify_all();
    }

    bool waitForEnd()
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mEndedSignal.wait_for(lock, std::chrono::seconds(10), [&] { return mEnded; });
    }

private:
    const uint8_t* mStream;
    const size_t mTotal;
    const char* mBuffer;
    const int mCapacity;
    size_t mConsumed = 0;  // receiver thread only, as the two below
    int mLastLeft = 0;
    size_t mLastEnd = 0;
    std::mutex mLock;
    std::condition_variable mEndedSignal;
    bool mEnded = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    TSL::Fuzz::AddFlags(argc, argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte sizes the buffer (small, so compaction and a full buffer are reached).
    const int capacity = 16 + data[0];
    const uint8_t* stream = data + 1;
    const size_t total = size - 1;

    unsigned short port = 0;
    const int listening = ListeningSocket(&port);
    static char buffer[kMaxCapacity];
    TSL::TCPClient tcp;
    Check(tcp.open("127.0.0.1", port, false) == 0);
    const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    Check(peer >= 0);
    ModelListener listener(stream, total, buffer, capacity);
    Check(tcp.start(&listener, capacity, buffer) == 0);
    size_t sent = 0;
    while (sent < total) {
        const ssize_t n = ::send(peer, stream + sent, total - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the client gave up with a full buffer
        sent += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    Check(listener.waitForEnd());
    tcp.close();
    ::close(peer);
    return 0;
}

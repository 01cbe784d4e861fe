// File descriptors and the few TCP operations the receiver needs: listen, accept, exact reads, full writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rcv {

// Owns one file descriptor and closes it when it goes; movable, not copyable.
class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : mFd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int mFd = -1;
};

// A TCP listening socket on a loopback address ("127.0.0.1" or "::1"; nothing else is accepted,
// the receiver never listens beyond the machine). Port 0 takes an ephemeral port; boundPort()
// tells which. Returns kOk, kInvalid for a non-loopback address, or kIo.
int ListenLoopback(const std::string& address, uint16_t port, Fd& out, uint16_t& boundPort);

// Connects to a loopback address; for the receiver's own tests and tools. kOk, kTimeout or kIo.
int ConnectLoopback(const std::string& address, uint16_t port, int timeoutMs, Fd& out);

// Waits until fd is readable (or writable): 1 ready, 0 time-out, kIo on error. A negative
// time-out waits without limit.
int WaitReadable(int fd, int timeoutMs);
int WaitWritable(int fd, int timeoutMs);

// Reads exactly len bytes within timeoutMs in all (negative: no limit), checking stop (may be
// null) about every 100 ms. kOk, kTimeout, kEof (peer closed, also mid-way), kCancel (stop set)
// or kIo.
int ReadExact(int fd, uint8_t* buf, size_t len, int timeoutMs, const std::atomic<bool>* stop);

// Writes all len bytes within timeoutMs (negative: no limit); works on blocking and non-blocking
// descriptors and never raises SIGPIPE. kOk, kTimeout, kEof or kIo.
int WriteAll(int fd, const uint8_t* data, size_t len, int timeoutMs);

// Switches O_NONBLOCK; false on failure.
bool SetNonBlocking(int fd, bool on);

// "127.0.0.1:40312" for the peer of a connected socket.
std::string PeerName(int fd);

}  // namespace rcv

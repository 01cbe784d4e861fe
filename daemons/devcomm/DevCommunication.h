// The serial channel object: the receive thread that assembles frames and hands them to the
// handler, and the three send operations.
//
// Threads: messageLoop runs on the receive thread and calls the handler there, one frame at
// a time. The send operations may be called from any thread; mLock guards mChannel, so a
// send never meets a channel being closed. close() and the reopening of a lost line run on
// the receive thread (the handler calls close), or after stop() has joined it; only then may
// the port be read without mLock, which keeps the main thread's sends from waiting on reads.
#pragma once

#include "CppLinuxSerial/src/SerialChannel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KFSYS {

class DevCommunication;

// Receives the frames of the line.
class cb_interface {
public:
    virtual ~cb_interface() = default;
    // One frame from the host; channel is the object to answer through.
    virtual void dataReceived(const char* data, int length, DevCommunication* channel) = 0;
    // A frame of the legacy text protocol, as received.
    virtual void dataReceivedOld(const char* data, int length, DevCommunication* channel) = 0;
};

struct ChannelConfig {
    std::string devicePath;
    int32_t baudRate = 0;
};

class DevCommunication final {
public:
    // A frame ends when the line has been quiet this long, or at kMaxFrameBytes.
    static constexpr std::chrono::milliseconds kFrameGap{30};
    static constexpr size_t kMaxFrameBytes = 4096;
    // Pause between attempts to open a line that went away.
    static constexpr std::chrono::milliseconds kReopenInterval{1000};

    // frameGap: the quiet time that ends a frame (tests on a loaded machine widen it).
    explicit DevCommunication(std::chrono::milliseconds frameGap = kFrameGap);
    ~DevCommunication();

    DevCommunication(const DevCommunication&) = delete;
    DevCommunication& operator=(const DevCommunication&) = delete;

    // All return 0 on success and 1 on failure.
    int start(const ChannelConfig& config, cb_interface* handler);
    int sendCmd(const std::vector<uint16_t>& codes);
    int sendMsg(uint16_t code, const char* text, int length);
    int sendString(const std::string& tag, const std::vector<std::string>& items);
    int close();
    int stop();
    int reopen();
    void deliver(const std::string& text);

    // True while a channel is present (open or being reopened by the loop is not counted).
    bool isOpen() const;

private:
    void messageLoop();
    // On the receive thread: reads one frame into frame; false when the line is gone.
    bool readFrame(SerialChannel& channel, std::string& frame);
    // On the receive thread: opens the configured device again; true when it is back.
    bool tryReopen();
    // Waits up to d, or less once stop() is called.
    void pause(std::chrono::milliseconds d);

    const std::chrono::milliseconds mFrameGap;
    const int mWakeFd;  // eventfd: stop() cuts the receive thread's wait for bytes short
    std::thread mThread;
    std::atomic<bool> mStop{true};
    std::atomic<cb_interface*> mHandler{nullptr};
    mutable std::mutex mLock;
    std::condition_variable mWake;
    std::unique_ptr<SerialChannel> mChannel;  // guarded by mLock
    ChannelConfig mConfig;                    // set by start, read on the receive thread
};

}  // namespace KFSYS

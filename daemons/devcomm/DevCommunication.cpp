// The channel object: receive loop with frame assembly and line recovery, and the sends.
#include "DevCommunication.h"

#include "Log.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

namespace KFSYS {

namespace {

// Runs one serial line on a receive thread: start opens the port and launches messageLoop, which
// joins chunks into frames and hands each to the handler together with this object to answer
// through. A lost line is closed there and tried again at intervals until stop ends the loop. The
// sends, close and the reopening share mChannel under mLock, while mStop, the eventfd and mWake
// together end the thread's waits. stop joins the receive thread, so it must be called from
// another one.
constexpr int kCodeBytes = 2;
constexpr size_t kTagLength = 4;

}  // namespace

DevCommunication::DevCommunication(std::chrono::milliseconds frameGap)
    : mFrameGap(frameGap), mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

DevCommunication::~DevCommunication()
{
    // The thread must be gone before its eventfd is closed, and destroying a std::thread that is
    // still joinable would terminate the process.
    stop();
    if (mWakeFd >= 0)
        ::close(mWakeFd);
}

int DevCommunication::start(const ChannelConfig& config, cb_interface* handler)
{
    std::lock_guard<std::mutex> guard(mLock);
    // stop joins the thread, which makes it unjoinable, so a start after stop works while a second
    // start without it is refused.
    if (mThread.joinable())
        return 1;
    if (mWakeFd >= 0) {
        // The eventfd keeps its count until it is read, so an old wake-up would leave it readable
        // for the new thread. It is non-blocking, so this read returns at once when there is none.
        uint64_t pending = 0;
        (void)!::read(mWakeFd, &pending, sizeof pending);  // a wake-up left by an earlier stop
    }
    mConfig = config;
    mHandler = handler;
    mChannel = std::make_unique<SerialChannel>(config.devicePath, static_cast<uint32_t>(config.baudRate));
    if (mChannel->open() != 0)
        return 1;
    // Cleared here rather than on the thread, so a stop() right after start() is not lost.
    mStop = false;
    mThread = std::thread(&DevCommunication::messageLoop, this);
    return 0;
}

int DevCommunication::sendCmd(const std::vector<uint16_t>& codes)
{
    if (codes.empty())
        return 1;
    // Just the last code of the list is sent, low byte first: 0x1234 goes out as 0x34, 0x12.
    const uint16_t code = codes.back();
    const char bytes[kCodeBytes] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    std::lock_guard<std::mutex> guard(mLock);
    if (!mChannel) {
        std::fputs("Channel is not ready\n", stderr);
        return 1;
    }
    return mChannel->writeCmd(bytes);
}

int DevCommunication::sendMsg(uint16_t code, const char* text, int length)
{
    std::lock_guard<std::mutex> guard(mLock);
    if (!mChannel) {
        std::fputs("Channel is not ready\n", stderr);
        return 1;
    }
    return mChannel->writeMsg(code, text, length);
}

int DevCommunication::sendString(const std::string& tag, const std::vector<std::string>& items)
{
    // Builds the text before taking the lock. Tag "ABCDE" with items "1" and "2" gives "ABCD,1,2".
    std::string text = tag.substr(0, kTagLength);
    for (const std::string& item : items)
        text += "," + item;
    std::lock_guard<std::mutex> guard(mLock);
    if (!mChannel) {
        std::fputs("Channel is not ready\n", stderr);
        return 1;
    }
    return mChannel->write(text);
}

int DevCommunication::close()
{
    std::lock_guard<std::mutex> guard(mLock);
    if (!mChannel)
        return 1;
    mChannel->close();
    mChannel.reset();
    return 0;
}

int DevCommunication::stop()
{
    // The flag goes up before either wake-up, so a thread that wakes finds it set. notify_all ends
    // pause, the eventfd ends the wait for a frame's first bytes.
    mStop = true;
    mHandler = nullptr;
    mWake.notify_all();
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof one);
    }
    if (mThread.joinable()) {
        std::puts("waiting for messageLoop thread exit!!");
        std::fflush(stdout);
        // Joined without mLock, because the loop and a handler that is sending take that lock and
        // could otherwise never finish.
        mThread.join();
    }
    // Closes after the join, since the loop reads through a plain pointer to the channel. The
    // result is 1 when the loop had already closed a lost line.
    return close();
}

int DevCommunication::reopen()
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mChannel)
        mChannel->close();
    mChannel.reset();
    // mLock stays held through the sleep, so sends wait for the outcome. After a failed open
    // mChannel is empty, and a running loop goes on trying.
    std::this_thread::sleep_for(kReopenInterval);
    auto channel = std::make_unique<SerialChannel>(mConfig.devicePath, static_cast<uint32_t>(mConfig.baudRate));
    if (channel->open() != 0) {
        LogDebug("reinit serial port failed!!\n");
        return 1;
    }
    mChannel = std::move(channel);
    LogDebug("reinit serial port success!!\n");
    return 0;
}

void DevCommunication::deliver(const std::string& text)
{
    // Loaded once, so the null test and the call use the same pointer even if stop clears mHandler
    // in between.
    cb_interface* handler = mHandler.load();
    if (handler != nullptr && !text.empty())
        handler->dataReceived(text.data(), static_cast<int>(text.size()), this);
}

bool DevCommunication::isOpen() const
{
    std::lock_guard<std::mutex> guard(mLock);
    return mChannel != nullptr;
}

void DevCommunication::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> guard(mLock);
    // The predicate ends the wait at once if stop came first, and keeps a spurious wake-up from
    // cutting it short.
    mWake.wait_for(guard, d, [this] { return mStop.load(); });
}

bool DevCommunication::tryReopen()
{
    // Quietly wait for the device node to come back before trying (the gadget restart
    // removes it for a while).
    if (::access(mConfig.devicePath.c_str(), F_OK) != 0)
        return false;
    // Opened before mLock is taken, so a slow open does not hold up the sends; they fail at once
    // while mChannel is empty.
    auto channel = std::make_unique<SerialChannel>(mConfig.devicePath, static_cast<uint32_t>(mConfig.baudRate));
    if (channel->open() != 0)
        return false;
    std::lock_guard<std::mutex> guard(mLock);
    mChannel = std::move(channel);
    LogNotice("reinit serial port success!!\n");
    return true;
}

bool DevCommunication::readFrame(SerialChannel& channel, std::string& frame)
{
    frame.clear();
    std::string chunk;
    // Quiet returns true with an empty frame: the line is fine, it just had nothing to say. The
    // wake descriptor is passed here but not to the gap waits below, so a frame under way is still
    // read to its end.
    switch (channel.waitReadable(SerialChannel::kReadTimeoutMs, mWakeFd)) {
    case SerialChannel::Wait::Quiet:
        return true;
    case SerialChannel::Wait::HungUp:
        return false;
    case SerialChannel::Wait::Readable:
        break;
    }
    if (channel.read(chunk) != 0) {
        std::fputs("something wrong in read...\n", stderr);
        return false;
    }
    // Readable yet nothing to read: the other end has hung up.
    if (chunk.empty())
        return false;
    frame = std::move(chunk);
    // The size is tested before each read, so the last chunk may overshoot: 4000 bytes plus a
    // chunk of 200 make 4200, which messageLoop splits.
    while (frame.size() < kMaxFrameBytes &&
           channel.waitReadable(static_cast<int>(mFrameGap.count())) == SerialChannel::Wait::Readable) {
        if (channel.read(chunk) != 0 || chunk.empty())
            break;  // the next frame's read finds the failure again
        frame += chunk;
    }
    return true;
}

void DevCommunication::messageLoop()
{
    std::puts("start messageLoop...");
    std::fflush(stdout);
    std::string frame;
    std::string carry;  // bytes past kMaxFrameBytes, the start of the next frame
    while (!mStop) {
        SerialChannel* channel = nullptr;
        {
            std::lock_guard<std::mutex> guard(mLock);
            channel = mChannel.get();
        }
        // Empty after a lost line, a handler's close or a failed reopen; the loop treats them
        // alike.
        if (channel == nullptr) {
            pause(kReopenInterval);
            if (!mStop)
                tryReopen();
            continue;
        }
        if (!readFrame(*channel, frame)) {
            LogNotice("serial line lost, reopening every %lld ms\n", static_cast<long long>(kReopenInterval.count()));
            close();
            // Bytes from before the break must not be put in front of the first frame after it.
            carry.clear();
            continue;
        }
        // A quiet spell with bytes in carry ends their frame, so they are delivered on their own.
        if (frame.empty() && carry.empty())
            continue;
        frame.insert(0, carry);
        carry.clear();
        // Of 4200 bytes, 4096 are delivered now and 104 wait to head the next frame.
        if (frame.size() > kMaxFrameBytes) {
            carry = frame.substr(kMaxFrameBytes);
            frame.resize(kMaxFrameBytes);
        }
        // The handler is called with mLock free, so it can answer through the sends, which take
        // that lock.
        cb_interface* handler = mHandler.load();
        if (handler != nullptr)
            handler->dataReceived(frame.data(), static_cast<int>(frame.size()), this);
    }
    LogDebug("%s - Exit!!!\n", "messageLoop");
    std::puts("exit messageLoop");
    std::fflush(stdout);
}

}  // namespace KFSYS

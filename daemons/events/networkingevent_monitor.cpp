// The Wi-Fi source: the manager's first status word on the FIFO, then a link check once a second.
#include "networkingevent_monitor.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KFSYS {
namespace {

// One thread turns the Wi-Fi state into event numbers. It first blocks on the FIFO for one status
// word, then runs a command for each watched interface every kPollMs and reports changes to the
// handler, where netevent_handler queues them as records. The interface list has no lock, so
// watch() belongs before start(). stop() ends the FIFO wait through an eventfd and joins the
// thread.
constexpr const char* kFifoPath = "/tmp/netmFifo";
constexpr mode_t kFifoMode = 0666;
// Only the first this many characters of each line of iw's output count.
constexpr size_t kLineLimit = 95;
constexpr const char* kNotConnected = "Not connected";
constexpr const char* kInetAddr = "inet addr:";
constexpr const char* kLinkLocal = "169.254";

bool StartsWith(const std::string& s, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

void networkingevent_monitor::watch(uint8_t kind, const std::string& name)
{
    for (const auto& itf : mInterfaces) {
        // Stored names are cut to 8 characters, so the new one is cut before comparing; otherwise
        // a long name could be added twice. Two names alike in their first 8 characters count as
        // one, and the first kind stays.
        if (itf.name == name.substr(0, kNameLength - 1)) {
            return;
        }
    }
    mInterfaces.push_back({kind, kStatusUnknown, name.substr(0, kNameLength - 1)});
}

bool networkingevent_monitor::start(event_notify* handler)
{
    // The thread stays joinable until stop() joins it, even if the looper has already returned, so
    // a second start() needs a stop() first.
    if (mThread.joinable()) {
        return false;
    }
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        Log(LOG_ERR, "%s - eventfd failed: %d\n", "networkingevent_monitor", errno);
        return false;
    }
    // Set before the thread exists, so the looper sees both values from its first line.
    mHandler = handler;
    mRunning.store(true);
    mThread = std::thread(&networkingevent_monitor::listen_looper, this);
    return true;
}

void networkingevent_monitor::stop()
{
    if (mThread.joinable()) {
        // The flag goes first, so a thread woken by the eventfd write finds it false. The
        // descriptor is closed only after the join, because the thread may still be polling it.
        mRunning.store(false);
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof one);
        mThread.join();
    }
    if (mWakeFd >= 0) {
        ::close(mWakeFd);
        mWakeFd = -1;
    }
    mHandler = nullptr;
}

bool networkingevent_monitor::readFifoWord(std::string& word)
{
    const std::string path = RootPath(mRoot, kFifoPath);
    if (mkfifo(path.c_str(), kFifoMode) != 0 && errno != EEXIST) {
        Log(LOG_ERR, "%s - mkfifo %s failed: %s\n", "listen_looper", path.c_str(), strerror(errno));
    }
    // Read-write, so the open does not wait for a writer and a writer's close is no end of
    // file.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log(LOG_ERR, "%s - open %s failed: %s\n", "listen_looper", path.c_str(), strerror(errno));
        word.clear();
        // Nothing to wait for: report as a short read, then go on with the link checks.
        return mRunning.load();
    }
    bool got = false;
    char buf[kFifoWordLength];
    ssize_t n = -1;
    while (mRunning.load()) {
        // The entries are rebuilt each round with revents at zero, so after EINTR neither branch
        // is taken and the loop just tests mRunning again.
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        // Tested before the FIFO: when both are ready, the stop wins and the word stays unread.
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            got = true;
            break;
        }
    }
    ::close(fd);
    if (!got) {
        return false;
    }
    // buf has no terminating zero, so the length is passed. A failed read gives an empty word,
    // which listen_looper treats as a short one.
    word.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    Log(LOG_DEBUG, "netmFifo read= %d, %d, %s\n", static_cast<int>(n), static_cast<int>(word.size()), word.c_str());
    return true;
}

void networkingevent_monitor::report(uint8_t event)
{
    if (mHandler) {
        mHandler->event_happened(event);
    }
}

void networkingevent_monitor::listen_looper()
{
    std::string word;
    if (!readFifoWord(word)) {
        return;
    }
    if (word.size() < kFifoWordLength) {
        Log(LOG_NOTICE, "%s: faild to read data from netmfifo.\n", "listen_looper");
        mLast = kNetNone;
    } else if (word == kFifoWordFailed) {
        Log(LOG_NOTICE, "%s: Tessyl failed.\n", "listen_looper");
        mLast = kNetNone;
    } else if (word == kFifoWordNoEvent) {
        mLast = kNetNone;
    } else {
        // Any other full word of 8 bytes counts as Wi-Fi up. Setting mLast keeps the first link
        // check from reporting the same event again.
        report(kNetWifiUp);
        mLast = kNetWifiUp;
    }

    while (mRunning.load()) {
        for (auto& itf : mInterfaces) {
            const bool up = interface_is_up(itf.name);
            const uint8_t status = up ? kStatusUp : kStatusDown;
            // kStatusUnknown equals neither up nor down, so the first check of an interface always
            // passes this test.
            if (itf.status == status) {
                continue;
            }
            itf.status = status;
            uint8_t event = kNetNone;
            if (itf.kind == kKindWifi) {
                event = up ? kNetWifiUp : kNetWifiDown;
            } else if (itf.kind == kKindOther) {
                event = up ? kNetOtherUp : kNetOtherDown;
            }
            // mLast is shared by all interfaces: two Wi-Fi links coming up one after the other
            // give a single kNetWifiUp.
            if (event != kNetNone && event != mLast) {
                Log(LOG_DEBUG, "%s: new event happened\n", "listen_looper");
                report(event);
            }
            mLast = event;
        }
        mSys.sleepMs(kPollMs, &mRunning);
    }
}

bool networkingevent_monitor::interface_is_up(const std::string& name)
{
    const bool wifi = StartsWith(name, "wlan0");
    const std::vector<std::string> argv =
        wifi ? std::vector<std::string>{"iw", "dev", name, "link"} : std::vector<std::string>{"ifconfig", name};
    std::string out;
    if (mSys.run(argv, &out) < 0) {
        Log(LOG_NOTICE, "Failed to run command\n");
        return false;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (wifi) {
            line = line.substr(0, kLineLimit);
            // The first line that is not empty decides for iw; with no such line the interface
            // counts as down.
            if (line.empty()) {
                continue;
            }
            return !StartsWith(line, kNotConnected);
        }
        // ifconfig: the address after "inet addr:"; a link-local one does not count.
        const size_t at = line.find(kInetAddr);
        if (at == std::string::npos) {
            continue;
        }
        std::string address = line.substr(at + strlen(kInetAddr));
        // When no space follows, find gives npos and substr keeps the rest of the line.
        address = address.substr(0, address.find(' '));
        if (!address.empty() && !StartsWith(address, kLinkLocal)) {
            return true;
        }
    }
    return false;
}

void netevent_handler::event_happened(uint8_t event)
{
    Log(LOG_DEBUG, "%s - net event happened....%d", "event_happened", event);
    event_record record;
    record.type = kEventNet;
    record.interface = kSysInterface;
    record.member = "net";
    // The event numbers are contiguous, so a range test is enough. Anything else, such as
    // kNetNone, still queues a record, with kNoAction as its value.
    if (event >= kNetWifiUp && event <= kNetOtherDown) {
        record.value = kLocalValueBase + event;
    } else {
        Log(LOG_NOTICE, "unknown net event: %d", event);
        record.value = kNoAction;
    }
    mSink.push_event(record);
}

}  // namespace KFSYS

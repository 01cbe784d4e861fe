// The bridge-chip source: the driver's real-time signal 44 with a value, and the Vup restart it arms.
#include "lt7911devent_monitor.h"

#include "Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <unistd.h>

namespace KFSYS {
namespace {

constexpr const char* kInitDir = "/etc/init.d";
// Stands in the restart command until initStartScriptName finds a matching script.
constexpr const char* kDefaultScript = "S80_zVupDaemon";
constexpr const char* kScriptMark = "zVupDaemon";
constexpr const char* kInterruptsPath = "/proc/interrupts";

// The record is far smaller than PIPE_BUF, so a pipe write is atomic: it goes in whole or not at
// all, and records from several signals do not mix.
struct SignalRecord {
    int signalNumber;
    int value;
};

// The self-pipe between the signal handler and the monitor's thread, made once a process.
int gPipe[2] = {-1, -1};
// Atomic because the signal handler reads it; -1 means there is no pipe yet.
std::atomic<int> gPipeWrite{-1};

void lt7911dSignal(int signalNumber, siginfo_t* info, void*)
{
    const int fd = gPipeWrite.load();
    if (fd < 0) {
        return;
    }
    // write may change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    SignalRecord record{signalNumber, info ? info->si_value.sival_int : 0};
    // A full pipe drops the value: nothing in signal context may wait.
    (void)!::write(fd, &record, sizeof record);
    errno = savedErrno;
}

bool SetUpSignalPipe()
{
    static std::once_flag once;
    static bool ok = false;
    // A failed pipe2 is final: the once flag counts as used, so later calls return false without
    // another try. Both ends are non-blocking, which keeps the handler from waiting and lets the
    // read loops stop when the pipe is empty.
    std::call_once(once, [] {
        if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            Log(LOG_ERR, "%s - pipe failed: %d\n", "lt7911devent_monitor", errno);
            return;
        }
        gPipeWrite.store(gPipe[1]);
        ok = true;
    });
    return ok;
}

std::string Joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& a : argv) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

}  // namespace

// mRoot is declared before mRestartCommand and so is ready when the command is built from it.
lt7911devent_monitor::lt7911devent_monitor(SysOps& sys, std::string root)
    : mSys(sys), mRoot(std::move(root)),
      mRestartCommand{RootPath(mRoot, kInitDir) + "/" + kDefaultScript, "restart"}
{
}

bool lt7911devent_monitor::start(event_notify* handler, bool restartSwitch)
{
    Log(LOG_DEBUG, "lt7911devent_monitor::%s: DETECTE INTERVAL is %d, restart_vup is %d\n", "start",
        kDetectIntervalS, restartSwitch ? 1 : 0);
    // A second start while the thread exists returns false and changes nothing.
    if (mThread.joinable() || !SetUpSignalPipe()) {
        return false;
    }
    // Values that arrived while no monitor ran are stale.
    SignalRecord stale;
    while (::read(gPipe[0], &stale, sizeof stale) > 0) {
    }
    struct sigaction action {};
    action.sa_sigaction = lt7911dSignal;
    // SA_RESTART lets many interrupted system calls in other code resume. poll is not among them,
    // so monitorLoop deals with EINTR itself.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(kBridgeSignal, &action, nullptr) != 0) {
        Log(LOG_ERR, "%s - sigaction failed: %d\n", "lt7911devent_monitor", errno);
        return false;
    }
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) {
        return false;
    }
    // The handler, the switch and the script name are set before the thread starts. mHandler and
    // mRestartCommand have no lock, so they must not change while it runs.
    mHandler = handler;
    mRestartEnabled.store(restartSwitch);
    initStartScriptName();
    mRunning.store(true);
    mThread = std::thread(&lt7911devent_monitor::monitorLoop, this);
    return true;
}

void lt7911devent_monitor::stop()
{
    mRunning.store(false);
    if (mThread.joinable()) {
        // The thread waits in poll with no timeout, so clearing mRunning alone would leave the
        // join waiting for the next signal. The descriptor is closed after the join because the
        // thread polls it until then. A second stop finds nothing to do.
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

void lt7911devent_monitor::monitorLoop()
{
    while (mRunning.load()) {
        pollfd fds[2] = {{gPipe[0], POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        // The stop request is checked before the pipe is read, so values still queued stay there
        // and the next start discards them. After EINTR revents is still 0 and the loop goes on.
        if (fds[1].revents & POLLIN) {
            break;
        }
        SignalRecord record;
        while (::read(gPipe[0], &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
            handleValue(record.signalNumber, record.value);
        }
    }
}

void lt7911devent_monitor::report(uint8_t event)
{
    if (mHandler) {
        mHandler->event_happened(event);
    }
}

// A restart takes two values: 34 or the bandwidth value arms it, and a later 30 runs it. With the
// switch on, 34, 30, 30 restarts once, at the first 30.
void lt7911devent_monitor::handleValue(int signalNumber, int value)
{
    const char* name = "lt7911dSignal";
    Log(LOG_NOTICE, "%s ====> signal_no: %d, received value: %i\n", name, signalNumber, value);
    switch (value) {
    case kDriverValue34:
        report(kBridgeValue34);
        // The "or" keeps an earlier arming even if the switch is off by now.
        mRestartArmed = mRestartArmed || mRestartEnabled.load();
        break;
    case kDriverCsiBandwidthLack:
        Log(LOG_NOTICE, "%s =====> [CSI_BANDWIDTH_LACK] received value: %i\n", name, value);
        report(kBridgeCsiBandwidthLack);
        mRestartArmed = mRestartArmed || mRestartEnabled.load();
        break;
    case kDriverValue30:
        report(kBridgeValue30);
        // The switch is asked again here. If it is off, 30 is just reported and the arming stays
        // for a later 30. Disarming before the run makes each arming good for one restart.
        if (mRestartArmed && mRestartEnabled.load()) {
            mRestartArmed = false;
            Log(LOG_NOTICE, "%s ====> Restart the Vup APP\n", name);
            mSys.run(mRestartCommand);
        }
        break;
    default:
        Log(LOG_NOTICE, "%s =====> [OTHER] received value: %i\n", name, value);
        report(kBridgeOther);
        break;
    }
}

void lt7911devent_monitor::enable_restart_vup(bool on)
{
    mRestartEnabled.store(on);
    Log(LOG_NOTICE, "lt7911devent_monitor::%s: enable=%d\n", "enable_restart_vup", on ? 1 : 0);
}

void lt7911devent_monitor::initStartScriptName()
{
    const char* name = "initStartScriptName";
    const std::string dir = RootPath(mRoot, kInitDir);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        Log(LOG_NOTICE, "%s - Can not open %s\n", name, kInitDir);
        Log(LOG_NOTICE, "%s - VUP_RESTART_CMD: %s\n", name, Joined(mRestartCommand).c_str());
        return;
    }
    // readdir gives no sorted order, so with several matches any of them may be taken. Without a
    // match the command stays as it was.
    while (dirent* entry = readdir(d)) {
        if (strstr(entry->d_name, kScriptMark)) {
            Log(LOG_NOTICE, "%s - Find %s\n", name, entry->d_name);
            mRestartCommand = {dir + "/" + entry->d_name, "restart"};
            break;
        }
    }
    Log(LOG_NOTICE, "%s - VUP_RESTART_CMD: %s\n", name, Joined(mRestartCommand).c_str());
    closedir(d);
}

long lt7911devent_monitor::interruptCount(const std::string& irqName)
{
    std::ifstream in(RootPath(mRoot, kInterruptsPath));
    std::string line;
    const std::string key = irqName + ":";
    while (std::getline(in, line)) {
        if (line.find(key) == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string first;
        long count = 0;
        // Reads the label and the first number after it: a line "45: 12 7" gives 12. A missing
        // line or an unreadable number gives 0, which checkInterrupts never takes as a rise.
        if (fields >> first >> count) {
            return count;
        }
        return 0;
    }
    return 0;
}

bool lt7911devent_monitor::checkInterrupts(const std::string& irqName, uint8_t event)
{
    const long count = interruptCount(irqName);
    // The mark starts at 0 and only goes up: counts of 5, 5 and 9 return true, false and true.
    if (count <= mHighestInterrupts) {
        return false;
    }
    mHighestInterrupts = count;
    report(event);
    return true;
}

void lt7911devent_handler::event_happened(uint8_t event)
{
    Log(LOG_DEBUG, "lt7911d event happened....: ");
    event_record record;
    record.type = kEventBridgeChip;
    record.interface = kSysInterface;
    record.member = "lt7911d";
    // Event 1 becomes 30, 4 becomes 33 and 5 becomes 34. An event outside the known ones is still
    // queued, with kNoAction as its value.
    if (event >= kBridgeValue30 && event <= kBridgeValue34) {
        record.value = kValueBase + event;
    } else if (event == kBridgeOther) {
        record.value = kValueOther;
    } else {
        Log(LOG_NOTICE, "unknown lt7911d event: %d", event);
        record.value = kNoAction;
    }
    mSink.push_event(record);
}

}  // namespace KFSYS

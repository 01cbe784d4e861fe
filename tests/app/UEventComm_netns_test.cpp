// The uevent monitor on a real netlink socket, in a private network namespace: who may send, long events, stop.
#include "UEventComm.h"

#include "UEventTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <memory>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using vup::test::AudioStrings;
using vup::test::UeventMessage;

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// This thread (and the monitor threads it starts) leave the machine's network for a new
// namespace, where the kernel sends no USB uevents and user-space senders may multicast.
bool EnterPrivateNetwork(std::string& why)
{
    if (unshare(CLONE_NEWNET) == 0) {
        return true;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + strerror(errno);
        return false;
    }
    if (!WriteFile("/proc/self/setgroups", "deny") || !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = "cannot map the user into the new user namespace";
        return false;
    }
    return true;
}

// A user-space netlink sender of uevent datagrams to a multicast group.
class UeventSender final {
public:
    UeventSender() : mFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT))
    {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(mFd);
            mFd = -1;
        }
    }
    ~UeventSender()
    {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    bool ok() const { return mFd >= 0; }
    bool send(const std::string& message, uint32_t group)
    {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_groups = group;
        return sendto(mFd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(message.size());
    }

private:
    int mFd;
};

class UEventCommNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!EnterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        sender = std::make_unique<UeventSender>();  // made inside the namespace
        if (!sender->ok()) {
            GTEST_SKIP() << "no netlink uevent socket: " << strerror(errno);
        }
    }

    // Sends message to group 1 until log has count lines starting with prefix: the monitor
    // thread binds its socket some time after MonitorStart.
    bool SendUntil(const std::string& message, TSL::test::LineLog& log, const std::string& prefix, size_t count = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + TSL::test::LineLog::kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!sender->send(message, UEvent::kKernelGroup)) {
                return false;
            }
            if (log.count(prefix) >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<UeventSender> sender;
};

TEST_F(UEventCommNetns, OnlyTheSwitchLetsAUserSpaceSenderThrough)
{
    TSL::test::LineLog closed, open;
    UEventComm kernelOnly;
    vup::test::RecordCallbacks(kernelOnly, closed);
    kernelOnly.Init();
    kernelOnly.MonitorStart();
    UEventComm anySender;
    vup::test::RecordCallbacks(anySender, open);
    anySender.SetAcceptAnySender(true);
    anySender.Init();
    anySender.MonitorStart();

    // udev's re-sends go to group 2 in their own framing: never listened to.
    ASSERT_TRUE(sender->send(UeventMessage(AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=77")), 2));
    const std::string on = UeventMessage(AudioStrings("USB_STATE=SET_INTERFACE", "STREAM_DIRECTION=IN", "STREAM_STATE=ON"));
    ASSERT_TRUE(SendUntil(on, open, "PlayToPC 1", 3));
    anySender.Uninit();
    kernelOnly.Uninit();

    EXPECT_TRUE(closed.lines().empty()) << closed.lines()[0];
    EXPECT_EQ(open.count("SpeakerVolume"), 0u);
}

TEST_F(UEventCommNetns, LongEventIsParsedWholeAndStopReturns)
{
    TSL::test::LineLog log;
    UEventComm comm;
    vup::test::RecordCallbacks(comm, log);
    comm.SetAcceptAnySender(true);
    comm.Init();
    comm.MonitorStart();

    // The status string lies beyond byte 1,400 of a 1,500-byte event.
    std::vector<std::string> strings = AudioStrings("USB_STATE=SET_VOLUME", "STREAM_DIRECTION=OUT", "VOLUME=42");
    const size_t base = UeventMessage(strings).size();
    strings[1] += std::string(1500 - base, 'p');
    const std::string longEvent = UeventMessage(strings);
    ASSERT_EQ(longEvent.size(), 1500u);
    ASSERT_TRUE(SendUntil(longEvent, log, "SpeakerVolume 42"));

    // Overlong datagrams are dropped, and the monitor goes on to the next event.
    std::vector<std::string> huge = AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "MUTE=1");
    huge[1] += std::string(3000, 'p');
    ASSERT_TRUE(sender->send(UeventMessage(huge), UEvent::kKernelGroup));
    const std::string mute0 = UeventMessage(AudioStrings("USB_STATE=SET_MUTE", "STREAM_DIRECTION=OUT", "MUTE=0"));
    ASSERT_TRUE(SendUntil(mute0, log, "SpeakerMute 0"));
    EXPECT_EQ(log.count("SpeakerMute 1"), 0u);

    comm.Uninit();  // returns within one receive time-out while no event comes
    comm.MonitorStart();
    ASSERT_TRUE(SendUntil(mute0, log, "SpeakerMute 0", 2)) << "a stopped monitor starts again";
}

}  // namespace

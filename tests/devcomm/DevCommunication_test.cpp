// The channel object on a pseudo-terminal: frames assembled from quick writes and split at
// the cap, the sends, the released channel, and recovery from a hung-up line.
#include "DevCommunication.h"
#include "Pty.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TempDir.h"

namespace {

using KFSYS::DevCommunication;
using KFSYS::Test::Pty;

// Records each frame; answers 1001 with 1002 like the daemon, so tests see the line work.
class FrameLog final : public KFSYS::cb_interface {
public:
    void dataReceived(const char* data, int length, DevCommunication* channel) override
    {
        {
            std::lock_guard<std::mutex> g(mLock);
            mFrames.emplace_back(data, static_cast<size_t>(length));
        }
        mChanged.notify_all();
        if (length == 2 && data[0] == '\xE9' && data[1] == '\x03')
            channel->sendCmd({1002});
    }
    void dataReceivedOld(const char*, int, DevCommunication*) override {}

    bool waitForFrames(size_t count)
    {
        std::unique_lock<std::mutex> g(mLock);
        return mChanged.wait_for(g, std::chrono::seconds(10), [&] { return mFrames.size() >= count; });
    }
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> g(mLock);
        return mFrames;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mFrames;
};

// Wider than the daemon's gap, so a loaded test machine cannot split the quick writes.
constexpr std::chrono::milliseconds kTestFrameGap{300};

class DevCommunicationTest : public ::testing::Test {
protected:
    DevCommunicationTest() : channel(kTestFrameGap) {}
    void SetUp() override
    {
        if (!pty.ok())
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        ASSERT_EQ(channel.start({pty.slavePath(), 115200}, &log), 0);
    }
    Pty pty;
    FrameLog log;
    DevCommunication channel;
};

TEST_F(DevCommunicationTest, QuickWritesMakeOneFrameAndAQuietGapEndsIt)
{
    const std::string big(600, 'a');
    ASSERT_TRUE(pty.write(big));
    ASSERT_TRUE(log.waitForFrames(1));
    // Three quick writes of one request, as a driver may hand them over.
    const std::string request = "\x4D\x04#{\"essid\":\"" + std::string(560, 'n') + "\"}#";
    ASSERT_TRUE(pty.write(request.substr(0, 200)));
    ASSERT_TRUE(pty.write(request.substr(200, 200)));
    ASSERT_TRUE(pty.write(request.substr(400)));
    ASSERT_TRUE(log.waitForFrames(2));
    ASSERT_TRUE(pty.write("\xE9\x03"));
    ASSERT_TRUE(log.waitForFrames(3));
    const auto frames = log.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], request);
    EXPECT_EQ(frames[2], "\xE9\x03");
    EXPECT_EQ(pty.read(2), "\xEA\x03");
}

TEST_F(DevCommunicationTest, AFrameEndsAtTheCapAndTheRestStartsTheNext)
{
    const size_t total = DevCommunication::kMaxFrameBytes + 904;
    ASSERT_TRUE(pty.write(std::string(total, 'z')));
    ASSERT_TRUE(log.waitForFrames(2));
    const auto frames = log.frames();
    EXPECT_EQ(frames[0].size(), DevCommunication::kMaxFrameBytes);
    EXPECT_EQ(frames[1].size(), 904u);
}

TEST_F(DevCommunicationTest, SendsWriteFramesAndAReleasedChannelRefusesThem)
{
    EXPECT_EQ(channel.sendCmd({1204}), 0);
    EXPECT_EQ(pty.read(2), "\xB4\x04");
    EXPECT_EQ(channel.sendCmd({}), 1);
    EXPECT_EQ(channel.sendString("pair", {"pair_success"}), 0);
    EXPECT_EQ(pty.read(17), "pair,pair_success");
    EXPECT_EQ(channel.sendMsg(3002, "#{}", 3), 0);
    EXPECT_EQ(pty.read(5), std::string("\xBA\x0B#{}"));

    EXPECT_EQ(channel.stop(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel.sendMsg(1002, "x", 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Channel is not ready\n");
    EXPECT_EQ(channel.close(), 1);
    EXPECT_EQ(channel.stop(), 1);
}

TEST(DevCommunicationStart, AMissingDeviceStartsNothingAndSendsFailCleanly)
{
    DevCommunication channel;
    FrameLog log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel.start({"/nonexistent/ttyTAVREL", 115200}, &log), 1);
    EXPECT_EQ(channel.sendCmd({1202}), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(channel.stop(), 0);  // the channel object existed; no thread to join
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(DevCommunicationHangUp, AHungUpLineIsReopenedWhenTheDeviceReturns)
{
    TSL::Test::TempDir dir("tavrel-hangup");
    auto first = std::make_unique<Pty>();
    if (!first->ok())
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    const std::string link = dir.file("ttyGS0");
    std::filesystem::create_symlink(first->slavePath(), link);
    FrameLog log;
    DevCommunication channel;
    ASSERT_EQ(channel.start({link, 115200}, &log), 0);
    ASSERT_TRUE(first->write("\xE9\x03"));
    ASSERT_EQ(first->read(2), "\xEA\x03");

    const double cpuBefore = CpuSeconds();
    first->closeMaster();
    // The device comes back under the same name, as the gadget brings it back.
    Pty second;
    ASSERT_TRUE(second.ok());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.slavePath(), link);
    std::string reply;
    for (int attempt = 0; attempt < 40 && reply.empty(); ++attempt) {
        ASSERT_TRUE(second.write("\xE9\x03"));
        reply = second.read(2, std::chrono::milliseconds(250));
    }
    EXPECT_EQ(reply, "\xEA\x03");
    // A busy loop on the dead line would burn a whole core while waiting for the reopen.
    EXPECT_LT(CpuSeconds() - cpuBefore, 0.5);
    channel.stop();
}

}  // namespace

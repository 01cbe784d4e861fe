// The Tavrel program as a child process: a temp TAVREL_ROOT, a PATH of recording fake
// commands only, the serial line on a pseudo-terminal.
#include "Pty.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace KFSYS::Test {
namespace {

// Runs the built program as a child and judges it by its replies on a pseudo-terminal, its stdout,
// its exit status and the log of the fake commands. The fixture lays out a temp root, startChild
// spawns the program on it, and waitChild or stopChild reaps it. mPid ties these together: it is
// above zero while a child is still to be reaped and -1 otherwise, so a test with several rounds
// has to reap one child before it starts the next.
constexpr const char* kFakeNames[] = {"sync", "reboot", "dbus-send", "killall", "pidof", "mount", "umount", "df",
                                      "lt7911d_update", "vendor_storage"};

// A missing file reads as an empty string; the polling loop on fake.log relies on that while the
// log does not exist yet.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TavrelProcess : public ::testing::Test {
protected:
    TavrelProcess() : root("tavrel-daemon")
    {
        std::filesystem::create_directories(root.file("bin"));
        for (const char* name : kFakeNames)
            std::filesystem::create_symlink(TAVREL_FAKE_COMMAND, root.file("bin/") + name);
        std::filesystem::create_directories(root.file("userdata/cfg"));
        std::filesystem::create_directories(root.file("tmp"));
    }
    // Runs before root is destroyed, so a child left over by a failed assertion does not outlive
    // its folder.
    ~TavrelProcess() override { stopChild(); }

    void startChild(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{TAVREL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers are taken only once argv is complete: a later insertion could move the
        // strings and leave them dangling.
        std::vector<char*> a;
        for (std::string& s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        // This is the whole environment, nothing is inherited: a command looked up through PATH is
        // found among the fakes or not at all.
        std::vector<std::string> env{"TAVREL_ROOT=" + root.path(), "PATH=" + root.file("bin"),
                                     "TAVREL_FAKE_LOG=" + root.file("fake.log")};
        std::vector<char*> e;
        for (std::string& s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, root.file("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&mPid, a[0], &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The exit status once the child ends (up to ten seconds), or -1.
    int waitChild()
    {
        // 1000 rounds of 10 ms. Clearing mPid after the reap keeps stopChild from signalling a pid
        // the system may have given to another process; after a time-out it stays set, so the
        // child is still killed. Death by a signal also gives -1.
        for (int i = 0; i < 1000 && mPid > 0; ++i) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    void stopChild()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
    }
    // User plus system CPU time of the child, in seconds.
    double childCpu() const
    {
        std::istringstream stat(Slurp("/proc/" + std::to_string(mPid) + "/stat"));
        std::string field;
        // The command name is in parentheses without spaces here ("(Tavrel)").
        long utime = 0;
        long stime = 0;
        // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 30 + 20
        // ticks give 0.5 s. Without a stat file to read, the sum is 0.
        for (int i = 1; i <= 15 && stat >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Writes 1001 until 1002 comes back (up to ten seconds).
    static bool answersHandshake(Pty& pty)
    {
        // 1001 is 0x03E9 and 1002 is 0x03EA, low byte first. 40 rounds of 250 ms cover the time
        // until the child has the line open; a round that reads anything but these two bytes is
        // followed by another write.
        for (int i = 0; i < 40; ++i) {
            if (!pty.write("\xE9\x03"))
                return false;
            if (pty.read(2, std::chrono::milliseconds(250)) == "\xEA\x03")
                return true;
        }
        return false;
    }

    TSL::Test::TempDir root;
    pid_t mPid = -1;
};

TEST_F(TavrelProcess, FewerThanTwoArgumentsPrintsUsage)
{
    startChild({"/dev/ttyACM0"});
    EXPECT_EQ(waitChild(), 0);
    const std::string p = TAVREL_PROGRAM;
    EXPECT_EQ(Slurp(root.file("stdout")),
              "Usage:\n   " + p + " <device-path> <baud rate>\n   for example: " + p + " /dev/ttyACM0 1500000\n");
}

TEST_F(TavrelProcess, ReportsTheLastUpdateAndStopsOnSigint)
{
    struct Case {
        const char* file;
        std::string reply;
    };
    // B2 04 is 1202 and B3 04 is 1203. The value is compared with its case, so success is not
    // Success, and an earlier line with two = signs does no harm.
    for (const Case& c : {Case{"note=a=b\nresult=Success\n", "\xB2\x04"}, Case{"result=success\n", "\xB3\x04"},
                          Case{"nothing\n", "\xB3\x04"}}) {
        SCOPED_TRACE(c.file);
        Pty pty;
        if (!pty.ok())
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // child starts.
        std::ofstream(root.file("userdata/cfg/.rUpdateCfg")) << c.file;
        std::filesystem::remove(root.file("fake.log"));
        startChild({pty.slavePath(), "115200"});
        EXPECT_EQ(pty.read(2, std::chrono::seconds(10)), c.reply);
        EXPECT_TRUE(answersHandshake(pty));
        for (int i = 0; i < 500 && std::filesystem::exists(root.file("userdata/cfg/.rUpdateCfg")); ++i)
            ::usleep(10000);
        EXPECT_FALSE(std::filesystem::exists(root.file("userdata/cfg/.rUpdateCfg")));
        for (int i = 0; i < 500 && Slurp(root.file("fake.log")).empty(); ++i)
            ::usleep(10000);
        EXPECT_EQ(Slurp(root.file("fake.log")), "sync\n");
        ::kill(mPid, SIGINT);
        EXPECT_EQ(waitChild(), 0);
        EXPECT_NE(Slurp(root.file("stdout")).find("caught signal: 2\n"), std::string::npos);
    }
}

TEST_F(TavrelProcess, HungUpLineIsReopenedWithoutBusyLooping)
{
    auto first = std::make_unique<Pty>();
    if (!first->ok())
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    // The child is given this link, so the pseudo-terminal behind the name can change while its
    // argument stays the same.
    const std::string link = root.file("ttyGS0");
    std::filesystem::create_symlink(first->slavePath(), link);
    startChild({link, "1500000"});
    ASSERT_TRUE(answersHandshake(*first));

    // Taken after the handshake, so the CPU time of the start-up is not counted.
    const double cpuBefore = childCpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    first->closeMaster();
    // Back under the same name; the daemon waits a second between attempts to open it.
    std::filesystem::remove(link);
    Pty second;
    ASSERT_TRUE(second.ok());
    std::filesystem::create_symlink(second.slavePath(), link);
    EXPECT_TRUE(answersHandshake(second));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // A quarter of one core: over 2 s of wall time the limit is 0.5 s of CPU. Read before SIGINT,
    // while /proc still has the child.
    EXPECT_LT(childCpu() - cpuBefore, wall / 4) << "the dead line was polled without rest";
    ::kill(mPid, SIGINT);
    EXPECT_EQ(waitChild(), 0);
}

}  // namespace
}  // namespace KFSYS::Test

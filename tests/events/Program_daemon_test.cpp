// The Quenlo program under a temp QUENLO_ROOT and a private bus: usage, daemon mode (descriptors,
// a child's start, shutdown on SIGINT with dark LEDs), foreground mode, and the bus going away.
#include "QuenloBus.h"
#include "TempDir.h"
#include "event_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KFSYS {
namespace {

using test::PrivateBus;

// The register file is a plain file here, so the writes follow each other without a separator:
// 0x12 0x0 and 0x13 0x0 read as 0x12 0x00x13 0x0.
const char* kResetTail = "0x12 0x00x13 0x00x2 0x00x3 0x00x14 0x00x20 0x00x21 0x00x22 0x00x23 0x00x24 0x00x25 0x0";

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitForFile(const std::string& path)
{
    const auto end = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (std::chrono::steady_clock::now() < end) {
        // Existence is not enough: the writer creates the file before it fills it, so the size is
        // checked too.
        if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Exit status of pid (a child, or an orphan this process reaps as subreaper); -1 after the
// wait limit or when it did not exit normally.
int WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // WNOHANG keeps the call from blocking, so the limit holds even if the process never ends.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0) {
            // The pid is not a child of this process, or has been reaped already, so waiting
            // longer would not help.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Each test starts the real program on its own directory tree and judges it from outside: by exit
// status, by the files it leaves there and by its name on the bus.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon's own parent exits; the daemon becomes this process's child again.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* d : {"tmp", "etc/init.d", "sys/class/leds/aw9106_led", "dev/input"}) {
            std::filesystem::create_directories(dir.file(d));
        }
        std::ofstream(dir.file("sys/class/leds/aw9106_led/reg")).flush();
    }

    // Starts the program with argv and the extra environment; its standard error goes to a
    // file of the temp root. Returns the pid.
    pid_t spawn(const std::vector<std::string>& args, bool foreground)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // QUENLO_ variables of the calling shell are dropped, so the run depends on those
            // added below.
            if (strncmp(*e, "QUENLO_", 7) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back("QUENLO_ROOT=" + dir.path());
        if (foreground) {
            env.push_back("QUENLO_FOREGROUND=1");
        }
        std::vector<std::string> argv = {QUENLO_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        // These arrays point into the strings of argv and env, so neither vector may change until
        // the spawn is done. Both end with a null pointer, as posix_spawn requires.
        std::vector<char*> a, e;
        for (auto& s : argv) {
            a.push_back(s.data());
        }
        a.push_back(nullptr);
        for (auto& s : env) {
            e.push_back(s.data());
        }
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened for appending, so several runs in one test would add up in the same file.
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Starts the daemon, waits for its launcher to exit 0 and for the daemon to own the name.
    pid_t startDaemon()
    {
        const pid_t launcher = spawn({"0", "1"}, false);
        EXPECT_EQ(WaitExit(launcher), 0);
        // The launcher's exit does not mean that the daemon has reached the bus, so its name is
        // polled for. The pid returned belongs to the name's owner and is not the launcher's.
        const auto end = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            const long pid = test::OwnerPid(kBusName);
            if (pid > 0) {
                return static_cast<pid_t>(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    TSL::Test::TempDir dir{"quenlo-program"};
};

TEST_F(ProgramTest, BadCommandLinesPrintUsageAndExitZero)
{
    // In turn: no argument, one argument, a non-number in either place, a negative number and one
    // argument too many.
    const std::vector<std::vector<std::string>> cases = {{}, {"1"}, {"x", "1"}, {"1", "y"}, {"-1", "1"}, {"0", "1", "2"}};
    for (const auto& args : cases) {
        // The usage text of the previous case would still be in the file and would satisfy the
        // search below.
        std::filesystem::remove(dir.file("stderr"));
        EXPECT_EQ(WaitExit(spawn(args, true)), 0) << args.size();
        EXPECT_NE(ReadFile(dir.file("stderr")).find("The usage of Quenlo"), std::string::npos);
    }
}

TEST_F(ProgramTest, DaemonOnNullDescriptorsRunsChildrenCleanAndGoesDarkOnSigint)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    // Stands in for Vup's init script: records how it was started.
    const std::string script = dir.file("etc/init.d/S80_zVupDaemon");
    std::ofstream(script) << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                             "grep SigIgn /proc/$$/status > \"$d/sigign\"\n"
                             "readlink /proc/$$/fd/0 > \"$d/stdin\"\n"
                             "echo \"$@\" > \"$d/args\"\n";
    // The script needs its execute permission to be started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    const pid_t pid = startDaemon();
    ASSERT_GT(pid, 0);
    EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
    for (int fd = 0; fd <= 2; ++fd) {
        // The links under /proc show what the daemon's three standard descriptors really point to.
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << fd;
    }

    // Update value 21 is expected to leave a file with a 1 in it.
    ASSERT_EQ(test::DbusSend(kSysPath, std::string(kSysInterface) + ".update", "int32:21"), 0);
    EXPECT_TRUE(WaitForFile(dir.file("tmp/updating")));
    EXPECT_EQ(ReadFile(dir.file("tmp/updating")), "1\n");

    ASSERT_EQ(test::DbusSend("/com/kestrafin/corvash/wps", std::string(kWpsInterface) + ".state", "int32:7"), 0);
    // The script writes args last, so once that file has content, sigign and stdin are complete.
    ASSERT_TRUE(WaitForFile(dir.file("etc/init.d/args")));
    EXPECT_EQ(ReadFile(dir.file("etc/init.d/args")), "restart\n");
    EXPECT_EQ(ReadFile(dir.file("etc/init.d/stdin")), "/dev/null\n");
    // The daemon ignores SIGHUP; its children must not (nor SIGCHLD or SIGPIPE).
    const std::string sigign = ReadFile(dir.file("etc/init.d/sigign"));
    ASSERT_EQ(sigign.rfind("SigIgn:\t", 0), 0u) << sigign;
    // The mask is hexadecimal, with signal n on bit n - 1: SIGHUP, number 1, is bit 0 and SIGPIPE,
    // number 13, is bit 12.
    const unsigned long long ignored = std::stoull(sigign.substr(strlen("SigIgn:\t")), nullptr, 16);
    for (int sig : {SIGHUP, SIGCHLD, SIGPIPE}) {
        EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << sig;
    }

    ASSERT_EQ(kill(pid, SIGINT), 0);
    // The status can be collected here because the orphaned daemon was passed to this process as
    // subreaper.
    EXPECT_EQ(WaitExit(pid), 0);
    const std::string leds = ReadFile(dir.file("sys/class/leds/aw9106_led/reg"));
    ASSERT_GE(leds.size(), strlen(kResetTail));
    // The file also holds the writes made while the daemon ran, so only its end is compared.
    EXPECT_EQ(leds.substr(leds.size() - strlen(kResetTail)), kResetTail);
}

TEST_F(ProgramTest, LostBusEndsTheDaemonWithStatusOne)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    const pid_t pid = startDaemon();
    ASSERT_GT(pid, 0);
    bus.stop();
    // Status 1 sets a lost bus apart from the ordered end on SIGINT, which gives 0.
    EXPECT_EQ(WaitExit(pid), 1);
}

TEST_F(ProgramTest, ForegroundStaysAttachedAndLogsToStandardError)
{
    PrivateBus bus;
    REQUIRE_PRIVATE_BUS(bus);
    // There is no launcher in this mode, so the spawned pid itself must own the bus name. The
    // first argument picks the input device: 3 stands for event3, which does not exist here. The
    // failed open is logged and the program keeps running.
    const pid_t pid = spawn({"3", "0"}, true);
    const auto end = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (test::OwnerPid(kBusName) != pid && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(test::OwnerPid(kBusName), pid);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitExit(pid), 0);
    const std::string err = ReadFile(dir.file("stderr"));
    EXPECT_NE(err.find("Quenlo started."), std::string::npos);
    EXPECT_NE(err.find("open failed: " + dir.file("dev/input/event3")), std::string::npos);
    EXPECT_NE(err.find("Quenlo terminated."), std::string::npos);
}

TEST_F(ProgramTest, NoBusFailsTheStartWithStatusOne)
{
    // Set in the test process, because spawn() copies the environment from there. The path does
    // not exist, so no connection can be made.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-bus", 1);
    // In foreground mode the status comes from the program itself and not from a launcher.
    EXPECT_EQ(WaitExit(spawn({"0", "1"}, true)), 1);
}

}  // namespace
}  // namespace KFSYS

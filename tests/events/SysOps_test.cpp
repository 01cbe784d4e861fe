// The real command runner and sleeps behind the daemon's seam, with harmless programs only.
#include "SysOps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace KFSYS {
namespace {

TEST(PosixSysOps, ExitStatusAndOutput)
{
    PosixSysOps sys;
    // The old text shows that run() replaces the string's contents instead of appending to them.
    std::string out = "stale";
    EXPECT_EQ(sys.run({"echo", "one", "two words"}, &out), 0);
    EXPECT_EQ(out, "one two words\n");
    EXPECT_EQ(sys.run({"sh", "-c", "exit 3"}), 3);
    // Not started, or not exited normally: -1.
    EXPECT_EQ(sys.run({"/nonexistent/quenlo-tool"}), -1);
    // $$ is the shell's own process id, so the shell dies of a signal and has no exit status to
    // report.
    EXPECT_EQ(sys.run({"sh", "-c", "kill -9 $$"}), -1);
    EXPECT_EQ(sys.run({}), -1);
}

TEST(PosixSysOps, ArgumentsReachTheProgramUninterpreted)
{
    PosixSysOps sys;
    std::string out;
    // printf reuses its format for each argument left, hence three pieces; a shell in between
    // would have run id and split at the semicolon.
    EXPECT_EQ(sys.run({"printf", "%s|", "$(id)", "a;b", "*"}, &out), 0);
    EXPECT_EQ(out, "$(id)|a;b|*|");
}

TEST(PosixSysOps, ChildStartsOnDevNullWithNoInheritedDescriptorsAndDefaultSignals)
{
    PosixSysOps sys;
    constexpr int kLeaked = 57;
    const int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so descriptor 57 reaches the child unless run()
    // closes it. The script below names 57 literally and must change with kLeaked.
    ASSERT_EQ(dup2(fd, kLeaked), kLeaked);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // Ignored signals and the blocked mask both survive fork and exec, so the child shows them
    // unless run() resets them.
    sigaction(SIGHUP, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    std::string out;
    EXPECT_EQ(sys.run({"sh", "-c",
                       "readlink /proc/$$/fd/0; test -e /proc/$$/fd/57 && echo leaked; "
                       "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"},
                      &out),
              0);
    // Restored before the expectations, so later tests in this process start with the usual signal
    // state.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGHUP, &old, nullptr);
    close(kLeaked);
    close(fd);

    EXPECT_EQ(out.rfind("/dev/null\n", 0), 0u) << out;
    EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
    const auto mask = [&](const char* key) {
        const size_t at = out.find(key);
        // A missing line yields all ones, which makes the bit checks below fail instead of passing
        // unnoticed.
        return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + strlen(key)), nullptr, 16);
    };
    // Signal n is bit n-1 of the mask: SIGHUP is 1, so bit 0.
    EXPECT_EQ(mask("SigIgn:\t") & (1ULL << (SIGHUP - 1)), 0u) << out;
    EXPECT_EQ(mask("SigBlk:\t") & (1ULL << (SIGUSR1 - 1)), 0u) << out;
}

TEST(PosixSysOps, OutputIsCutAtTheLimitAndTheChildStillFinishes)
{
    PosixSysOps sys;
    std::string out;
    // Status 0 needs the pipe drained past the limit; otherwise head would block or die writing.
    EXPECT_EQ(sys.run({"head", "-c", std::to_string(3 * SysOps::kMaxOutput), "/dev/zero"}, &out), 0);
    EXPECT_EQ(out.size(), SysOps::kMaxOutput);
}

TEST(PosixSysOps, SleepEndsEarlyWhenToldToStop)
{
    PosixSysOps sys;
    std::atomic<bool> keepGoing{false};
    // The flag is already false, so the minute's sleep must end at once.
    EXPECT_FALSE(sys.sleepMs(60000, &keepGoing));
    keepGoing = true;
    EXPECT_TRUE(sys.sleepMs(1, &keepGoing));
}

}  // namespace
}  // namespace KFSYS

// The real command seam: arguments reach the program unchanged, how it ended, what it inherits.
#include "CommandRunner.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(SpawnCommandRunner, ExitStatusOrMinusOne)
{
    struct Case {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -KILL $$"}, -1},  // ended by a signal
        {{"vup-no-such-program"}, -1},
        {{}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpawnCommandRunner::Shared().Run(c.argv), c.status) << (c.argv.empty() ? "" : c.argv.back());
    }
}

// A value with shell syntax in it stays one argument: nothing runs it.
TEST(SpawnCommandRunner, ArgumentsAreNeverInterpreted)
{
    TSL::Test::TempDir dir("vup-runner");
    const std::string marker = dir.file("made");
    const std::string value = "x; touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(SpawnCommandRunner::Shared().Run({"test", value, "=", value}), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(SpawnCommandRunner, ChildGetsNullInputNoInheritedDescriptorsAndDefaultSignals)
{
    TSL::Test::TempDir dir("vup-runner");
    const int inherited = open(dir.file("open").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(inherited, 3);
    const std::string fd = "/proc/self/fd/" + std::to_string(inherited);
    EXPECT_EQ(SpawnCommandRunner::Shared().Run({"test", "!", "-e", fd}), 0) << "descriptor left open";
    EXPECT_EQ(SpawnCommandRunner::Shared().Run({"sh", "-c", "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"}), 0);
    close(inherited);

    // An ignored SIGTERM in the parent is not ignored by the child.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    EXPECT_EQ(SpawnCommandRunner::Shared().Run({"sh", "-c", "kill -TERM $$; exit 0"}), -1);
    sigaction(SIGTERM, &previous, nullptr);
}

}  // namespace

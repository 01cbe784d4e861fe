// Tests of the Vup program as a child process: a temporary device root, a private session bus and its monitor.
#include "VupProcessFixture.h"

namespace {

using namespace VupProcess;

// A receiver address at which no receiver answers in these tests.
constexpr const char* kSilentAddress = "127.0.0.1";

TEST_F(VupProcessTest, CommandLineExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {{"-V"}, 0, "Vup_v1.0.0.7"},
        {{"-Q"}, 2, "***** Command Line Options *****"},
        {{"-L", ""}, 2, ""},
        {{"-W", "1920"}, 1, "Error: -L option is required."},
        {{"-D", "1", "-A", "1", "-L", kSilentAddress}, 0, "Auto Play Mode is not Support VC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(RunVup(c.args, VupEnv()), c.status);
        EXPECT_NE(ReadFile(work.file("vup.log")).find(c.output), std::string::npos) << ReadFile(work.file("vup.log"));
    }
    EXPECT_TRUE(States().empty());
}

TEST_F(VupProcessTest, RefusedSetUpEndsWithMinusOne)
{
    // No configuration readable by this user alone.
    WriteConfig(0640);
    EXPECT_EQ(RunVup({"-L", kSilentAddress}, VupEnv()), 255);
    EXPECT_TRUE(States().empty());
    WriteConfig(0600);
    // No session bus at the address given.
    std::vector<std::string> env = VupEnv();
    env.front() = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + work.file("no-bus");
    EXPECT_EQ(RunVup({"-L", kSilentAddress}, env), 255);
    EXPECT_NE(ReadFile(work.file("vup.log")).find("Error dbus_bus_get"), std::string::npos) << ReadFile(work.file("vup.log"));
}

TEST_F(VupProcessTest, PairingMarkerEndsBeforeConnecting)
{
    std::ofstream(root.file("tmp/pairring")).put('\n');
    EXPECT_EQ(RunVup({"-L", kSilentAddress}, VupEnv()), 0);
    EXPECT_TRUE(States().empty());
}

TEST_F(VupProcessTest, ReceiverThatNeverAnswersEndsAfterOneAttempt)
{
    EXPECT_EQ(RunVup({"-L", kSilentAddress}, VupEnv()), 255);
    EXPECT_EQ(States(), std::vector<int>{6});
    const std::string log = ReadFile(work.file("vup.log"));
    EXPECT_NE(log.find("com.kestrafin.corvash.wps.state int32:6"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor(work.file("states.txt"), "path=/com/kestrafin/corvash/wps; interface=com.kestrafin.corvash.wps; member=state"));
}

}  // namespace

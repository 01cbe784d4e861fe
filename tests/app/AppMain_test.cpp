// Tests of the command line, the capture format and the start-up sequence against a scripted facade.
#include "AppMain.h"
#include "AppCallbacks.h"
#include "AppTestSupport.h"
#include "AppTiming.h"
#include "RootPath.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>

using namespace VupTest;

namespace {

// Given as connectCode, this makes Connect succeed without any ConnectionResult following, so the
// start-up has to end on its own time limit. Withheld log-ins are not marked this way: they are
// counted by withheldLogins.
constexpr int kWithheld = -1;

// The seams of the start-up, recording what was asked of them.
class FakeServices : public VupServices {
public:
    // Each flag set to false makes its own step refuse: ReadConfiguration returns false, StartBus
    // and StartFacade return null.
    bool configOk = true;
    bool busOk = true;
    bool facadeOk = true;
    RecordingChannel channel;
    RecordingFacade facade;
    TSL::test::LineLog steps;
    CaptureFormat format{};
    bool vcOnly = false;

    // The comma operator records the step before the result is returned, so a refused step still
    // shows up in steps. StartBus relies on the same order.
    bool ReadConfiguration() override { return steps.add("config"), configOk; }
    void InstallCrashHandler() override { steps.add("crash"); }
    DBusComm* StartBus() override { return steps.add("bus"), busOk ? &channel.bus : nullptr; }
    AppFacade* StartFacade(const CaptureFormat& chosen, bool, bool vcOnlyMode) override
    {
        steps.add("facade");
        format = chosen;
        vcOnly = vcOnlyMode;
        return facadeOk ? &facade : nullptr;
    }
    void Shutdown() override { steps.add("shutdown"); }
};

// A receiver as the facade reports it: each answer comes on a thread of its own, the way
// the client's event thread reports.
class ScriptedReceiver {
public:
    int connectCode = 0;
    int loginCode = 0;
    int withheldLogins = 0;  // the first log-ins get no answer at all
    bool opensStream = true;
    bool unlocksAtLogin = false;
    std::function<void()> atConnect, atLogin, atStream;

    // The hooks capture this and stay installed in the facade after the receiver is gone, so the
    // run must be over before the receiver is destroyed. Tests declare the services first, then
    // the receiver, then the run; destruction in reverse order keeps to that.
    explicit ScriptedReceiver(RecordingFacade& facade)
    {
        facade.onConnect = [this](const std::string&) {
            // Runs on the thread that called Connect, before any answer is started, so whatever it
            // sets up is in place before the result can arrive.
            if (atConnect)
                atConnect();
            if (connectCode != kWithheld)
                answer([code = connectCode] { ConnectionResult(code); });
            return true;
        };
        facade.onLogin = [this] {
            if (atLogin)
                atLogin();
            // The old count is compared: with withheldLogins at 1, the first call sees 0 < 1 and
            // stays unanswered, the second sees 1 < 1 and is answered. Login returns true either
            // way, so only the missing report tells them apart.
            if (mLogins++ < withheldLogins)
                return true;
            // One thread makes all the reports of a log-in, which fixes their order: log-in
            // result, unlock, atStream, stream opened. A non-zero loginCode ends the sequence
            // after the first.
            answer([this] {
                LoginResult(loginCode);
                if (loginCode != 0)
                    return;
                if (unlocksAtLogin)
                    Unlocked();
                if (atStream)
                    atStream();
                if (opensStream)
                    StreamOpened();
            });
            return true;
        };
        facade.onPlay = [this] { answer([] { PlayResult(0); }); };
        facade.onStop = [this] {  // only a running stream has a stop to acknowledge
            if (PlayState != 0)
                answer([] { StopResult(0); });
        };
        facade.onDisconnect = [this] {
            answer([] { DisconnectionResult(0); });
            return true;
        };
    }
    ~ScriptedReceiver()
    {
        // Joining here means no report outlives the receiver whose members it reads, and
        // destroying a std::thread that is still joinable would terminate the process.
        std::lock_guard<std::mutex> lock(mLock);
        for (std::thread& thread : mThreads)
            thread.join();
    }

private:
    void answer(std::function<void()> report)
    {
        // Hooks may be called from different threads, and adding to the vector can move its
        // elements, so the list changes only under the lock.
        std::lock_guard<std::mutex> lock(mLock);
        mThreads.emplace_back(std::move(report));
    }

    int mLogins = 0;
    std::mutex mLock;
    std::vector<std::thread> mThreads;
};

// Runs the program's start-up on a thread of its own, as main would.
std::future<int> StartVup(std::vector<std::string> args, VupServices& services)
{
    // The closure owns the strings for the whole run, so the argv pointers stay valid, and mutable
    // lets data() yield writable characters. The services are only referenced and must outlive the
    // run. A future from std::async also waits in its destructor, so a failed test cannot leave
    // the thread running.
    return std::async(std::launch::async, [args = std::move(args), &services]() mutable {
        // Inserted before any pointer is taken, because inserting moves the strings and would
        // invalidate pointers into them.
        args.insert(args.begin(), "Vup");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // As with main, argv[argc] is null but not counted: "-L" and an address give argc 3 and
        // four entries.
        argv.push_back(nullptr);
        return RunVup(static_cast<int>(args.size()), argv.data(), services);
    });
}

class VupStartupTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetAppState();
        // ResetAppState leaves quit alone, and EndAfterStartUp sets it to true, so it is cleared
        // separately.
        quit = false;
        mPreviousRoot = GetRootPrefix();
        SetRootPrefix(root.path());
        // Opening a file for writing does not create directories, so without this one
        // MakePairingMarker would silently make nothing.
        ASSERT_EQ(::mkdir(root.file("tmp").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // Workers act on TSImp, so the pointer is cleared only after waiting for them to finish.
        EXPECT_TRUE(WaitForWorkers());
        TSImp = nullptr;
        DBComm = nullptr;
        SetRootPrefix(mPreviousRoot);
    }
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    void MakePairingMarker() { std::ofstream(root.file("tmp/pairring")).put('\n'); }

    // Waits for InitialFinish, then ends the program as SIGINT would.
    int EndAfterStartUp(std::future<int>& run, FakeServices& services)
    {
        // An expectation rather than an assertion: if state 8 does not come, quit is still set and
        // the run still collected.
        EXPECT_TRUE(services.channel.states.waitFor("state 8"));
        quit = true;
        return run.get();
    }

    TSL::Test::TempDir root{"vup-main"};
    // As a fixture member it is the installed sink from before SetUp until after TearDown.
    LogLines log;

private:
    std::string mPreviousRoot;
};

TEST(VupOptionsTest, CommandLineEndsWithItsExitCodeAndOutput)
{
    // An empty out demands that nothing was printed, whereas an empty err leaves standard error
    // unchecked.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // standard output contains
        std::string err;  // standard error contains
    };
    const std::string usage = "\n***** Command Line Options *****\n-L <IP>        Set connection device IP\n";
    // An empty address ends with 2 and no output, unlike a missing -L, which ends with 1 and the
    // usage text. "-V" followed by "-X" prints the version and still ends with 2, so an invalid
    // option after it counts.
    const Case cases[] = {
        {{"-V"}, 0, "Vup_v1.0.0.7\n", ""},
        {{"--Version_Info"}, 0, "Vup_v1.0.0.7\n", ""},
        {{"-L", ""}, 2, "", ""},
        {{}, 1, usage, "Error: -L option is required.\n"},
        {{"-W", "1920"}, 1, usage, "Error: -L option is required.\n"},
        {{"-X", "-L", "10.0.0.2"}, 2, usage, "invalid option"},
        {{"-L"}, 2, usage, "requires an argument"},
        {{"-V", "-X"}, 2, "Vup_v1.0.0.7\n", ""},
        {{"-D", "1", "-A", "1", "-L", "10.0.0.2"}, 0, "Auto Play Mode is not Support VC\n", ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += " '" + arg + "'";
        SCOPED_TRACE(line);
        ResetAppState();
        FakeServices services;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The run is collected before the captures are read, so they hold everything it printed.
        const int exitCode = StartVup(c.args, services).get();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, c.exitCode);
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.out), std::string::npos) << out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
        EXPECT_TRUE(services.steps.lines().empty()) << "nothing is set up for an early end";
    }
}

TEST(VupOptionsTest, OptionValuesAreReadAsNumbersAndFlags)
{
    struct Case {
        std::vector<std::string> args;
        bool autoPresent;
        int width, height, rate, debug;
    };
    // Numbers are read up to the first character that does not fit: "12x" gives 12, and "yes"
    // gives 0 and so false. A flag is on for 2 as well as 1, a negative height is kept, and debug
    // stays at -1 when -D is absent.
    const Case cases[] = {
        {{"-A", "0"}, false, 0, 0, 0, -1},
        {{"-A", "yes"}, false, 0, 0, 0, -1},
        {{"-A", "2"}, true, 0, 0, 0, -1},
        {{"--Startup_Auto_Present_BYOD=1", "--Width", "3840", "--Height=2160", "--Frame_Rate", "60"}, true, 3840, 2160, 60, -1},
        {{"-W", "12x", "-H", "-5", "-D", "1"}, false, 12, -5, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "Vup");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Takes what the parser prints, keeping it out of the test output.
        std::FILE* out = std::tmpfile();
        const VupOptions options = ParseVupOptions(static_cast<int>(args.size()), argv.data(), out);
        std::fclose(out);
        SCOPED_TRACE(args[1]);
        EXPECT_FALSE(options.invalid);
        EXPECT_EQ(options.autoPresent, c.autoPresent);
        EXPECT_EQ(options.width, c.width);
        EXPECT_EQ(options.height, c.height);
        EXPECT_EQ(options.frameRate, c.rate);
        EXPECT_EQ(options.debugMode, c.debug);
    }
}

TEST(VupOptionsTest, CaptureFormatFollowsTheRequest)
{
    struct Case {
        int width, height, rate;
        CaptureFormat format;
    };
    // Both sides must be large for 3840x2160: 2560x1440 gets it, while 1920x2160 and 2560x1080 get
    // 1920x1080. At the smaller size a rate of 31 becomes 60 and 30 stays 30; at the larger one
    // even 60 becomes 30.
    const Case cases[] = {
        {3840, 2160, 60, {3840, 2160, 30}},
        {1920, 1080, 60, {1920, 1080, 60}},
        {1920, 2160, 60, {1920, 1080, 60}},
        {2560, 1080, 30, {1920, 1080, 30}},
        {2560, 1440, 0, {3840, 2160, 30}},
        {0, 0, 0, {1920, 1080, 30}},
        {1280, 720, 31, {1920, 1080, 60}},
        {1280, 720, 30, {1920, 1080, 30}},
    };
    for (const Case& c : cases) {
        const CaptureFormat format = ChooseCaptureFormat(c.width, c.height, c.rate);
        EXPECT_EQ(format.width, c.format.width) << c.width << "x" << c.height << "@" << c.rate;
        EXPECT_EQ(format.height, c.format.height) << c.width << "x" << c.height << "@" << c.rate;
        EXPECT_EQ(format.frameRate, c.format.frameRate) << c.width << "x" << c.height << "@" << c.rate;
    }
}

TEST(VupOptionsTest, SignalHandlerWritesTheSignalAndSetsQuit)
{
    quit = false;
    testing::internal::CaptureStderr();
    // Called directly instead of raising the signal, so its effects are complete on return.
    sigterm_handler(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "signal 2\n");
    EXPECT_TRUE(quit);
    quit = false;
}

TEST_F(VupStartupTest, ManualStartReportsStopThenInitialFinishAndSaysGoodbye)
{
    FakeServices services;
    ScriptedReceiver receiver(services.facade);
    auto run = StartVup({"-L", "127.0.0.1", "-W", "1920", "-H", "1080", "-F", "60"}, services);
    EXPECT_EQ(EndAfterStartUp(run, services), 0);
    // State 8 marks the end of start-up; the 1 before it is the stop state of a start without -A.
    EXPECT_EQ(services.channel.sent(), (std::vector<int>{1, 8, 6})) << "the disconnect of an open stream reports 6";
    EXPECT_EQ(services.facade.calls.lines(),
              (std::vector<std::string>{"Connect 127.0.0.1", "Login Vup", "Disconnect"}))
        << "nothing to stop: the unit was not presenting";
    EXPECT_EQ(services.steps.lines(), (std::vector<std::string>{"config", "crash", "bus", "facade", "shutdown"}));
    EXPECT_EQ(services.format.width, 1920);
    EXPECT_EQ(services.format.frameRate, 60);
    EXPECT_FALSE(services.vcOnly);
    EXPECT_TRUE(IsTessylIniaial);
}

TEST_F(VupStartupTest, AutoPresentUnderModeratorControlAsksTheModerator)
{
    // ResetAppState turns moderator mode on and this receiver never reports an unlock, so the
    // request goes out as a message instead of Play.
    FakeServices services;
    ScriptedReceiver receiver(services.facade);
    auto run = StartVup({"-L", "127.0.0.1", "-A", "1"}, services);
    EXPECT_EQ(EndAfterStartUp(run, services), 0);
    EXPECT_EQ(services.facade.calls.count(std::string("ForwardMessage ") + kModeratorControlMessage), 1u);
    EXPECT_EQ(services.facade.calls.count("Play"), 0u);
    EXPECT_EQ(services.channel.sent(), (std::vector<int>{1, 8, 6}));
}

TEST_F(VupStartupTest, AutoPresentWhenUnlockedPresentsAndStopsCleanlyAtTheEnd)
{
    FakeServices services;
    ScriptedReceiver receiver(services.facade);
    // The unlock is reported before the stream opens, so it is known by the time the start-up can
    // go on to present.
    receiver.unlocksAtLogin = true;
    auto run = StartVup({"-L", "127.0.0.1", "-A", "1"}, services);
    EXPECT_EQ(EndAfterStartUp(run, services), 0);
    EXPECT_EQ(services.channel.sent(), (std::vector<int>{0, 8, 1, 6}))
        << "presenting, start-up done, then the stop and the disconnect at SIGINT";
    EXPECT_EQ(services.steps.lines().back(), "shutdown");
}

TEST_F(VupStartupTest, StartUpFailuresEndBoundedWithTheirState)
{
    struct Case {
        const char* name;
        int connectCode;
        int loginCode;
        bool opensStream;
        size_t connects, logins;
        std::vector<int> states;
    };
    // Parentheses make this a run of sixes, one more than the log-ins expected in that case;
    // braces would make a two-element list.
    const std::vector<int> refusedLogins(AppTiming::kStartupAttempts + 1, 6);
    const Case cases[] = {
        {"connection refused", 1, 0, true, 1, 0, {6}},
        {"connection never answered", kWithheld, 0, true, 1, 0, {6}},
        {"log-ins refused", 0, 4, true, 1, AppTiming::kStartupAttempts, refusedLogins},
        {"stream never opens", 0, 0, false, 1, 1, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        quit = false;
        FakeServices services;
        {
            // The inner block ends before the checks, so the receiver has joined its threads and
            // no late report can add a state while they are read.
            ScriptedReceiver receiver(services.facade);
            receiver.connectCode = c.connectCode;
            receiver.loginCode = c.loginCode;
            receiver.opensStream = c.opensStream;
            // Nothing sets quit here: the start-up has to give up by itself.
            EXPECT_EQ(StartVup({"-L", "10.0.0.2"}, services).get(), -1);
        }
        EXPECT_EQ(services.facade.calls.count("Connect"), c.connects);
        EXPECT_EQ(services.facade.calls.count("Login"), c.logins);
        EXPECT_EQ(services.channel.sent(), c.states);
        EXPECT_EQ(services.channel.states.count("state 8"), 0u);
    }
}

TEST_F(VupStartupTest, UnansweredLogInIsTriedAgain)
{
    FakeServices services;
    ScriptedReceiver receiver(services.facade);
    // Only the first log-in goes unanswered, so reaching state 8 proves that a second attempt was
    // made.
    receiver.withheldLogins = 1;
    auto run = StartVup({"-L", "127.0.0.1"}, services);
    EXPECT_EQ(EndAfterStartUp(run, services), 0);
    // At least the withheld one and the answered one (a loaded machine may let a bound pass).
    EXPECT_GE(services.facade.calls.count("Login"), 2u);
    EXPECT_EQ(services.channel.sent(), (std::vector<int>{1, 8, 6}));
}

TEST_F(VupStartupTest, PairingMarkerEndsStartUpAtEachStage)
{
    struct Case {
        const char* name;
        int stage;  // where the marker appears: 1 before the start, 2 at connecting, ...
        std::vector<std::string> calls;
    };
    const std::string forward = std::string("ForwardMessage ") + kModeratorControlMessage;
    // A marker found before connecting leaves nothing to undo, hence no calls. From the connecting
    // stage on, Stop and Logout follow, without a Disconnect.
    const Case cases[] = {
        {"before connecting", 1, {}},
        {"while connecting", 2, {"Connect 127.0.0.1", "Stop", "Logout"}},
        {"while logging in", 3, {"Connect 127.0.0.1", "Login Vup", "Stop", "Logout"}},
        {"before asking the moderator", 4, {"Connect 127.0.0.1", "Login Vup", "Stop", "Logout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        // All cases share one root directory, so the marker of the previous case must go first.
        std::remove(root.file("tmp/pairring").c_str());
        FakeServices services;
        {
            ScriptedReceiver receiver(services.facade);
            auto make = [this] { MakePairingMarker(); };
            if (c.stage == 1)
                make();
            if (c.stage == 2)
                receiver.atConnect = make;
            if (c.stage == 3)
                receiver.atLogin = make;
            // Runs between the log-in result and StreamOpened. Waiting for the log line shows that
            // the start-up is already waiting for the stream, past the stage 3 check, so the
            // marker is first noticed at stage 4.
            if (c.stage == 4)
                receiver.atStream = [this, make] {
                    log.messages.waitFor("The Stream is continued to open...");
                    make();
                };
            EXPECT_EQ(StartVup({"-L", "127.0.0.1", "-A", "1"}, services).get(), 0);
        }
        EXPECT_EQ(services.facade.calls.lines(), c.calls);
        EXPECT_EQ(services.channel.states.count("state 8"), 0u);
        // The log is kept across the cases, but the stage number in the text ties the match to
        // this one.
        EXPECT_TRUE(log.messages.waitFor("The Stage " + std::to_string(c.stage) + " of Parring Time. Exit"));
    }
}

TEST_F(VupStartupTest, RefusedSetUpEndsWithMinusOne)
{
    struct Case {
        const char* name;
        bool configOk, busOk, facadeOk;
        std::vector<std::string> steps;
        std::vector<int> states;
    };
    // Shutdown is expected only once StartFacade has been tried, and state 5 needs a working bus
    // to be sent on.
    const Case cases[] = {
        {"configuration refused", false, true, true, {"config"}, {}},
        {"no session bus", true, false, true, {"config", "crash", "bus"}, {}},
        {"facade not initialised", true, true, false, {"config", "crash", "bus", "facade", "shutdown"}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppState();
        quit = false;
        FakeServices services;
        services.configOk = c.configOk;
        services.busOk = c.busOk;
        services.facadeOk = c.facadeOk;
        EXPECT_EQ(StartVup({"-L", "127.0.0.1"}, services).get(), -1);
        EXPECT_EQ(services.steps.lines(), c.steps);
        EXPECT_EQ(services.channel.sent(), c.states);
        EXPECT_TRUE(services.facade.calls.lines().empty());
    }
}

TEST_F(VupStartupTest, VCOnlyWithPassiveAutoPresentRuns)
{
    FakeServices services;
    ScriptedReceiver receiver(services.facade);
    // With "-D 1", "-A 1" ends the program early, as the command-line test shows; "-P" must get
    // through to a finished start-up.
    auto run = StartVup({"-L", "127.0.0.1", "-D", "1", "-P"}, services);
    EXPECT_EQ(EndAfterStartUp(run, services), 0);
    EXPECT_TRUE(services.vcOnly);
}

}  // namespace

// Fakes for the application-layer tests: a recording facade, a recording state channel, a log sink and the reset of the process-wide flags.
#pragma once

#include "AppCallbacks.h"
#include "LineLog.h"
#include "LoggerTool.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace VupTest {

// Every operation as one line ("Play", "ForwardMessage {...}", "PlayWithLayout 0"); a hook
// per operation lets a test answer the way the facade would, on a thread of its own.
class RecordingFacade : public AppFacade {
public:
    TSL::test::LineLog calls;
    std::function<bool(const std::string&)> onConnect;
    std::function<bool()> onLogin;
    std::function<void()> onPlay;
    std::function<void()> onStop;
    std::function<bool()> onDisconnect;

    bool Connect(std::string address) override
    {
        calls.add("Connect " + address);
        return onConnect ? onConnect(address) : true;
    }
    bool Disconnect() override
    {
        calls.add("Disconnect");
        return onDisconnect ? onDisconnect() : true;
    }
    bool Login(std::string name, std::string) override
    {
        calls.add("Login " + name);
        return onLogin ? onLogin() : true;
    }
    bool Logout() override { return record("Logout"), true; }
    int Play() override
    {
        calls.add("Play");
        if (onPlay)
            onPlay();
        return 0;
    }
    void PlayWithLayout(bool fullScreen) override { record("PlayWithLayout " + std::to_string(fullScreen)); }
    int Stop() override
    {
        calls.add("Stop");
        if (onStop)
            onStop();
        return 0;
    }
    void Pause() override { record("Pause"); }
    void Resume(bool fullScreen) override { record("Resume " + std::to_string(fullScreen)); }
    void FullScreen() override { record("FullScreen"); }
    void AutoLayout() override { record("AutoLayout"); }
    void ForwardMessage(std::string json) override { record("ForwardMessage " + json); }
    void EnableVCFeature() override { record("EnableVCFeature"); }
    void DisableVCFeature() override { record("DisableVCFeature"); }
    void StartVCStream() override { record("StartVCStream"); }
    void StartSpeakerStream() override { record("StartSpeakerStream"); }
    void UninitTouchEvent() override { record("UninitTouchEvent"); }
    void ReInitTouchEvent() override { record("ReInitTouchEvent"); }
    void RestartMediaProvider() override { record("RestartMediaProvider"); }

private:
    void record(const std::string& line) { calls.add(line); }
};

// The session-bus channel with its command seam recording every dbus-send: each state as
// "state N"; result is the exit status the seam answers.
class RecordingChannel : public CommandRunner {
public:
    TSL::test::LineLog states;
    TSL::test::LineLog commands;  // whole argument vectors, space-separated
    std::atomic<int> result{0};
    DBusComm bus{this};

    operator DBusComm*() { return &bus; }

    int Run(const std::vector<std::string>& argv) override
    {
        std::string line;
        for (const std::string& arg : argv)
            line += (line.empty() ? "" : " ") + arg;
        commands.add(line);
        const std::string& value = argv.back();
        if (value.rfind("int32:", 0) == 0)
            states.add("state " + value.substr(6));
        return result;
    }
    // The states in order, as numbers.
    std::vector<int> sent() const
    {
        std::vector<int> numbers;
        for (const std::string& line : states.lines())
            numbers.push_back(std::atoi(line.c_str() + 6));
        return numbers;
    }
};

// The message texts of every LoggerTool line while installed.
class LogLines final : public LoggerTool::Sink {
public:
    LogLines() : mPrevious(LoggerTool::SetSink(this)) {}
    ~LogLines() override { LoggerTool::SetSink(mPrevious); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    void syslogLine(int, const char*) override {}
    void loggerLine(int, const char* line) override
    {
        std::string text = line;
        const size_t end = text.find("] ");
        messages.add(end == std::string::npos ? text : text.substr(end + 2));
    }

    TSL::test::LineLog messages;

private:
    LoggerTool::Sink* mPrevious;
};

// Waits until no worker runs (workers act on TSImp, which the test owns).
inline bool WaitForWorkers()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LiveAppWorkers() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The flags as a freshly started program has them.
inline void ResetAppState()
{
    iResult = 2;
    IsStreamOpened = false;
    IsModeratorMode = true;
    IsTessylIniaial = false;
    bIsVCOnly = false;
    IsBYODAutoPresent = false;
    IsBYODPassiveAutoPresent = false;
    IsBYOMAutoPresent = false;
    IsConnected = false;
    IsLogin = false;
    IsLock = false;
    IsFullScreen = false;
    PlayState = 0;
    PlaySuccessed = false;
    SourceEngineStatus = 0;
    HasReceivedData = false;
    iNoDataDurationSec = 3;
    IsNetworkAlive = true;
    IsWPSSupportVC = false;
    IsBYOMOccupied = false;
    IsFirstTimeGotVCEvent = true;
    IsInterruptVCAutoPlay = false;
    IsVCFunctionDisable = false;
    IsVCDeviceInitialed = false;
    IsVCStreamOpened = false;
    IsVCStreamStopped = false;
    IsVCFunctionInterrupt = false;
    IsModeratorKickOut = false;
    for (auto& byte : gVCState)
        byte = 0;
    SetMutex(false);
}

// Shortens every wait (by 20) of the application for the test binary; runs before the first wait
// reads the timing record.
inline const bool kTimeScaled = [] {
    setenv("VUP_TIME_SCALE", "20", 1);
    return true;
}();

}  // namespace VupTest

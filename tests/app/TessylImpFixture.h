// Shared set-up of the application facade tests: a protocol facade that records calls, slot recording, a root prefix.
#pragma once

#include "TessylImp.h"

#include "../media/CapturedLog.h"
#include "RootPath.h"
#include "TempDir.h"
#include "UEventComm.h"
#include "rk_mpi_testctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL::test {

// Every operation the facade calls becomes one text line "name(arg,...)"; sendAudio
// keeps its bytes instead.
class RecordingKF : public KF {
public:
    // Returns a copy taken under the lock, so a test can walk through it while other threads go on
    // recording.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    // Empties the call lines only. Audio bytes, the send count and the last picture survive, so a
    // test that wants new sends compares with an earlier count.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.clear();
    }
    // The blocks are joined end to end and their boundaries are lost; sendCount() tells how many
    // there were.
    std::vector<uint8_t> sentAudio() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mAudio;
    }
    // Counts calls to sendAudio, not bytes; an empty block counts too.
    size_t sendCount() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSends;
    }
    // Compares whole lines, arguments included: "stop(rx1)" matches, "stop" does not. It searches
    // the copy from calls() and so holds no lock while comparing.
    bool called(const std::string& line) const
    {
        for (const std::string& call : calls())
            if (call == line)
                return true;
        return false;
    }

    // Returned by play() after the call is recorded; a test sets it to make the facade see a
    // failure.
    int playResult = 0;
    int initResult = 0;
    // addManualDevice() answers this exact text with an empty string. With a port added it no
    // longer matches, so "refused:80" is registered as "refused".
    std::string refusedAddress = "refused";
    // Bytes of the latest ClearVCScreen call, replaced each time; the call line itself keeps only
    // their number.
    std::vector<uint8_t> lastPicture;

    // The comma operator records the call first and then yields the value to return. The one-line
    // overrides below use the same form.
    int init() override { return note("init()"), initResult; }
    void setResolution(int width, int height) override
    {
        note("setResolution(" + std::to_string(width) + "," + std::to_string(height) + ")");
    }
    void setFramePerSecond(int fps) override { note("setFramePerSecond(" + std::to_string(fps) + ")"); }
    // std::to_string turns a bool into 1 or 0, so setVCMode(true) is recorded as "setVCMode(1)".
    // The other flags look the same.
    void setVCMode(bool vcOnly) override { note("setVCMode(" + std::to_string(vcOnly) + ")"); }
    void setLogPath(const char* folder, const char* name) override
    {
        // Wrapping the first argument in std::string makes the + operators concatenate text. Both
        // pointers must be non-null, as with the other text arguments in this class.
        note("setLogPath(" + std::string(folder) + "," + name + ")");
    }
    void setLogLevel(int level) override { note("setLogLevel(" + std::to_string(level) + ")"); }
    void release() override { note("release()"); }
    // Stands in for the registry, which KF's own operation needs initialised: a typed-in
    // "host" or "host:port" is registered as its host.
    std::string addManualDevice(const char* address) override
    {
        // Recorded before the refusal check, so refused attempts show up in calls() as well.
        note("addManualDevice(" + std::string(address) + ")");
        if (refusedAddress == address)
            return {};
        const std::string text(address);
        // Cuts at the first colon: "host:8000" gives "host". Without a colon find() returns npos
        // and substr keeps the whole text.
        return text.substr(0, text.find(':'));
    }
    int connect(const char* uid) override { return note("connect(" + std::string(uid) + ")"), 0; }
    int disconnect(const char* uid) override { return note("disconnect(" + std::string(uid) + ")"), 0; }
    int logIn(const char* uid, const char* name, const char* token) override
    {
        return note("logIn(" + std::string(uid) + "," + name + "," + token + ")"), 0;
    }
    int logOut(const char* uid) override { return note("logOut(" + std::string(uid) + ")"), 0; }
    int play(const char* uid, int position) override
    {
        note("play(" + std::string(uid) + "," + std::to_string(position) + ")");
        return playResult;
    }
    int stop(const char* uid) override { return note("stop(" + std::string(uid) + ")"), 0; }
    int pause(const char* uid) override { return note("pause(" + std::string(uid) + ")"), 0; }
    int resume(const char* uid, int position) override
    {
        return note("resume(" + std::string(uid) + "," + std::to_string(position) + ")"), 0;
    }
    int fullScreen(const char* uid) override { return note("fullScreen(" + std::string(uid) + ")"), 0; }
    int autoLayout(const char* uid) override { return note("autoLayout(" + std::string(uid) + ")"), 0; }
    int32_t forwardMessage(const char* uid, const char* text) override
    {
        return note("forwardMessage(" + std::string(uid) + "," + text + ")"), 0;
    }
    int32_t openInputUACStream(const char* uid, const char* name) override
    {
        return note("openInputUACStream(" + std::string(uid) + "," + name + ")"), 0;
    }
    int32_t openOutputSpeakerStream(const char* uid, const char* name) override
    {
        return note("openOutputSpeakerStream(" + std::string(uid) + "," + name + ")"), 0;
    }
    int32_t closeUACStream(const char* uid) override { return note("closeUACStream(" + std::string(uid) + ")"), 0; }
    int32_t closeSpeakerStream(const char* uid) override
    {
        return note("closeSpeakerStream(" + std::string(uid) + ")"), 0;
    }
    int32_t startUACStream(const char* uid) override { return note("startUACStream(" + std::string(uid) + ")"), 0; }
    int32_t startSpeakerStream(const char* uid) override
    {
        return note("startSpeakerStream(" + std::string(uid) + ")"), 0;
    }
    int32_t stopUACStream(const char* uid) override { return note("stopUACStream(" + std::string(uid) + ")"), 0; }
    int32_t stopSpeakerStream(const char* uid) override
    {
        return note("stopSpeakerStream(" + std::string(uid) + ")"), 0;
    }
    // Leaves no line in calls(), because audio arrives block after block and would bury the
    // commands. The stream id is ignored.
    int sendAudio(uint32_t, const char* data, int32_t size) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Bytes and counter change under one lock, so neither getter sees a block half recorded.
        mAudio.insert(mAudio.end(), data, data + size);
        ++mSends;
        return 0;
    }
    int RestartSourceEngine() override { return note("RestartSourceEngine()"), 0; }
    // Only the fact of the call is recorded; the setting is not looked at.
    void EnableDebugMode(DebuggerSetting*) override { note("EnableDebugMode()"); }
    int InapparentPause() override { return note("InapparentPause()"), 0; }
    int InapparentResume() override { return note("InapparentResume()"), 0; }
    void UVCInit(bool ready) override { note("UVCInit(" + std::to_string(ready) + ")"); }
    void PlayToPC(bool on) override { note("PlayToPC(" + std::to_string(on) + ")"); }
    void ClearVCScreen(const char* jpeg, int32_t size) override
    {
        // Does not go through note(): the picture and its line belong under one lock, and note()
        // would lock the same non-recursive mutex again and deadlock.
        std::lock_guard<std::mutex> lock(mLock);
        lastPicture.assign(jpeg, jpeg + size);
        mCalls.push_back("ClearVCScreen(" + std::to_string(size) + ")");
    }
    int32_t SetVCMicrophoneMute(const char* uid, bool mute) override
    {
        return note("SetVCMicrophoneMute(" + std::string(uid) + "," + std::to_string(mute) + ")"), 0;
    }
    int32_t SetSpeakerMute(const char* uid, bool mute) override
    {
        return note("SetSpeakerMute(" + std::string(uid) + "," + std::to_string(mute) + ")"), 0;
    }
    int32_t SetSpeakerVolume(const char* uid, uint32_t volume) override
    {
        return note("SetSpeakerVolume(" + std::string(uid) + "," + std::to_string(volume) + ")"), 0;
    }

private:
    // Lines stand in the order in which callers got the lock, which for calls from one thread is
    // the order they were made.
    void note(std::string line)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(std::move(line));
    }
    // Mutable so that the const getters can lock it.
    mutable std::mutex mLock;
    std::vector<std::string> mCalls;
    std::vector<uint8_t> mAudio;
    size_t mSends = 0;
};

// Builds a TessylImp over a RecordingKF and a UEventComm, with file paths redirected into a
// temporary folder. Tests play the receiver by calling the callbacks that the facade installed on
// kf, then check the calls it made and the application slots it fired.
class TessylImpFixture : public testing::Test {
protected:
    static constexpr const char* kToken = "tokenAbc123tokenAbc123tokenAbc12";
    static constexpr const char* kClientId = "rx1";

    void SetUp() override
    {
        RkMpiTest::Reset();
        RkMpiTest::SetSoundClockSpeed(0);
        for (const char* folder : {"/tmp", "/etc", "/dev", "/userdata", "/usr/share/Vup"})
            std::filesystem::create_directories(root.path() + folder);
        // Set before the facade is constructed, so that any path it resolves from then on leads
        // into the temporary folder.
        SetRootPrefix(root.path());
        TessylImpConfig config;
        config.loginToken = kToken;
        // Takes two factories instead of finished objects. Each keeps a raw pointer for the test
        // and hands ownership to the facade.
        imp = std::make_unique<TessylImp>(
            config,
            [this] {
                auto made = std::make_unique<RecordingKF>();
                kf = made.get();
                return made;
            },
            [this] {
                auto made = std::make_unique<UEventComm>();
                events = made.get();
                return made;
            });
        // Runs after construction, so slots fired by the constructor itself would not be recorded.
        bindSlots();
        // The constructor's own calls are set aside here, and each test then starts from an empty
        // list.
        constructionCalls = kf->calls();
        kf->clear();
    }
    void TearDown() override
    {
        imp.reset();
        SetRootPrefix("");
        RkMpiTest::Reset();
    }

    // Every application slot records "Name" or "Name(args)".
    void bindSlots()
    {
        // Each helper returns a maker of callbacks. The name is captured as a pointer, which is
        // fine for string literals.
        auto plain = [this](const char* name) { return [this, name] { slot(name); }; };
        // Records the code in brackets: a result of 0 becomes "PlayResult(0)".
        auto withInt = [this](const char* name) {
            return [this, name](int code) { slot(std::string(name) + "(" + std::to_string(code) + ")"); };
        };
        auto withBool = [this](const char* name) {
            return [this, name](bool on) { slot(std::string(name) + "(" + std::to_string(on) + ")"); };
        };
        imp->m_fnConnectionResult = withInt("ConnectionResult");
        imp->m_fnDisconnectionResult = withInt("DisconnectionResult");
        imp->m_fnLoginResult = withInt("LoginResult");
        imp->m_fnLogoutResult = withInt("LogoutResult");
        imp->m_fnPlayResult = withInt("PlayResult");
        imp->m_fnStopResult = withInt("StopResult");
        imp->m_fnStreamOpened = plain("StreamOpened");
        imp->m_fnProjectionClosed = plain("ProjectionClosed");
        imp->m_fnKickOut = plain("KickOut");
        imp->m_fnLocked = plain("Locked");
        imp->m_fnUnlocked = plain("Unlocked");
        imp->m_fnSourceEngineEvent = withInt("SourceEngineEvent");
        imp->m_fnOne2ManyMaximumError = plain("One2ManyMaximumError");
        imp->m_fnStreamLayoutChanged = withBool("StreamLayoutChanged");
        imp->m_fnSpecialRequest = withBool("SpecialRequest");
        imp->m_fnVCAvailable = [this](bool a, bool b, bool c, bool d) {
            // The four flags are written without separators: true, false, true, false gives
            // "VCAvailable(1010)".
            slot("VCAvailable(" + std::to_string(a) + std::to_string(b) + std::to_string(c) + std::to_string(d) + ")");
        };
        imp->m_fnUVCStarted = plain("UVCStarted");
        imp->m_fnSpeakerStarted = plain("SpeakerStarted");
        imp->m_fnUVCStopped = plain("UVCStopped");
        imp->m_fnSpeakerStopped = plain("SpeakerStopped");
        imp->m_fnUACStreamGone = plain("UACStreamGone");
        imp->m_fnSpeakerStreamGone = plain("SpeakerStreamGone");
        imp->m_fnOpenSpeakerStreamFailed = plain("OpenSpeakerStreamFailed");
        imp->m_fnOpenUACStreamFailed = plain("OpenUACStreamFailed");
        imp->m_fnSpeakerStreamClosed = plain("SpeakerStreamClosed");
        imp->m_fnUACStreamClosed = plain("UACStreamClosed");
        imp->m_fnErrorOccurred = plain("ErrorOccurred");
    }

    // Takes a lock because the facade may fire slots from its own threads.
    void slot(std::string line)
    {
        std::lock_guard<std::mutex> lock(mSlotLock);
        mSlots.push_back(std::move(line));
    }
    std::vector<std::string> slots()
    {
        std::lock_guard<std::mutex> lock(mSlotLock);
        return mSlots;
    }
    void clearRecords()
    {
        {
            // The inner block releases this lock before kf->clear() takes its own, so the two are
            // not held together.
            std::lock_guard<std::mutex> lock(mSlotLock);
            mSlots.clear();
        }
        kf->clear();
    }

    // A session as the reports make it: connected, identifier rx1, logged in.
    void openSession()
    {
        // Reports are made in the order of a real session, directly on the calling thread. They
        // need the callbacks the facade has put on kf.
        kf->m_fnOnClientConnected(kClientId);
        kf->m_fnOnClientSetPinCodeConfig(kClientId, nullptr);
        kf->m_fnOnClientLoggedIn(kClientId);
        // Drops everything the log-in caused, so a test sees only what follows.
        clearRecords();
    }

    // Tests the condition before looking at the clock: one that already holds returns at once, and
    // even a zero limit gets one check. The condition runs on the calling thread about every
    // millisecond and may do work itself. False means the limit passed.
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    CapturedLog log;
    TSL::Test::TempDir root{"tsl-tessylimp"};
    // Owned by imp and valid only while it lives; the same goes for events.
    RecordingKF* kf = nullptr;
    std::vector<std::string> constructionCalls;  // what the constructor asked of KF
    UEventComm* events = nullptr;
    // Must be reset in TearDown, not left to the destructor: the slot lock and list below are
    // declared later and would be destroyed before it.
    std::unique_ptr<TessylImp> imp;

private:
    std::mutex mSlotLock;
    std::vector<std::string> mSlots;
};

}  // namespace TSL::test

// Test stand-ins around KF: a scripted client, a stream with fixed numbers, a KF that records its lines and source controls, and the fixture that builds them.
#pragma once

#include "CentralStore.h"
#include "Client.h"
#include "KF.h"
#include "LineLog.h"
#include "RootPath.h"
#include "Stream.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TSL::test {

// What the scripted clients of one test share: their call lines, the codes they answer
// and how many are alive.
struct ClientScript {
    LineLog calls;                           // "connect 127.0.0.1:42302", "startStream 0 1", ...
    std::mutex lock;
    std::map<std::string, int> results;      // operation name to its answer; absent: 0
    int openResult = 0;
    std::atomic<int> alive{0};

    int answer(const std::string& op)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = results.find(op);
        return it == results.end() ? 0 : it->second;
    }
    void setResult(const std::string& op, int code)
    {
        std::lock_guard<std::mutex> guard(lock);
        results[op] = code;
    }
};

// A client without a connection: every posting operation writes a line and answers from the
// script; open keeps the listener so a test can deliver the client's events.
class ScriptedClient final : public Client {
public:
    explicit ScriptedClient(ClientScript* script) : mScript(script) { ++mScript->alive; }
    ~ScriptedClient() override { --mScript->alive; }

    Client::Listener* listener() const { return mListener; }

    int open(Listener* listener, StreamManager*) override
    {
        mListener = listener;
        return mScript->openResult;
    }
    void close() override {}
    State state() override { return mState; }
    void setState(State state) { mState = state; }

    int connect(const char* host, unsigned short port) override
    {
        return record("connect", std::string(host) + ":" + std::to_string(port));
    }
    int disconnect() override { return record("disconnect", ""); }
    int logIn(const char* name, const unsigned char* token, int length) override
    {
        return record("logIn", std::string(name != nullptr ? name : "(null)") + " " +
                                   (token != nullptr ? std::string(reinterpret_cast<const char*>(token), length)
                                                     : std::string("(none)")) +
                                   " " + std::to_string(length));
    }
    int logOut() override { return record("logOut", ""); }
    int openStream(_StreamType type, const char* name, int width, int height, _VideoCodec video, int rate,
                   int channels, int bits, int chunk, _AudioCodec audio, _StreamLayoutPosition position,
                   Stream::VideoDataListener* videoListener, Stream::AudioDataListener* audioListener) override
    {
        char text[256];
        std::snprintf(text, sizeof text, "%d %s %dx%d %d %d %d %d %d %d %d %s", type, name, width, height, video, rate,
                      channels, bits, chunk, audio, position,
                      videoListener != nullptr && audioListener != nullptr ? "listeners" : "none");
        return record("openStream", text);
    }
    int closeStream(unsigned int sid) override { return record("closeStream", std::to_string(sid)); }
    int startStream(unsigned int sid, _StreamLayoutPosition position) override
    {
        return record("startStream", std::to_string(sid) + " " + std::to_string(position));
    }
    int stopStream(unsigned int sid) override { return record("stopStream", std::to_string(sid)); }
    int pauseStream(unsigned int sid) override { return record("pauseStream", std::to_string(sid)); }
    int resumeStream(unsigned int sid, _StreamLayoutPosition position) override
    {
        return record("resumeStream", std::to_string(sid) + " " + std::to_string(position));
    }
    int reqKeyFrame(unsigned int peer) override { return record("reqKeyFrame", std::to_string(peer)); }
    int mute(unsigned int sid) override { return record("mute", std::to_string(sid)); }
    int unmute(unsigned int sid) override { return record("unmute", std::to_string(sid)); }
    int setStreamVolume(unsigned int sid, unsigned char volume) override
    {
        return record("setStreamVolume", std::to_string(sid) + " " + std::to_string(volume));
    }
    int fullScreen(unsigned int sid) override { return record("fullScreen", std::to_string(sid)); }
    int autoLayout(unsigned int sid) override { return record("autoLayout", std::to_string(sid)); }
    int forwardMessage(const char* text) override { return record("forwardMessage", text != nullptr ? text : "(null)"); }
    void enableTouchBack() override { record("enableTouchBack", ""); }

private:
    int record(const std::string& op, const std::string& args)
    {
        mScript->calls.add(op + (args.empty() ? "" : " " + args));
        return mScript->answer(op);
    }

    ClientScript* mScript;
    Client::Listener* mListener = nullptr;
    std::atomic<State> mState{LOGGED_OUT};
};

// A stream with fixed numbers; nothing is opened.
class FakeStream final : public Stream {
public:
    FakeStream(unsigned int sid, _StreamType type, unsigned int ucid, unsigned int peer = 0)
        : mSid(sid), mType(type), mUcid(ucid), mPeer(peer)
    {
    }
    unsigned int streamId() override { return mSid; }
    _StreamType type() override { return mType; }
    unsigned int userClientId() override { return mUcid; }
    unsigned int peerStreamId() override { return mPeer; }

private:
    unsigned int mSid;
    _StreamType mType;
    unsigned int mUcid;
    unsigned int mPeer;
};

// KF with its outside world replaced: scripted clients (or real ones), source controls and
// the USB playback start recorded, every line captured.
class TestKF : public KF {
public:
    explicit TestKF(ClientScript* script) : mScript(script) {}
    // Released while the overrides below still stand: the clients' last calls may still log.
    ~TestKF() override { release(); }

    using KF::createClient;
    using KF::currentStreamId;
    using KF::deviceManager;
    using KF::isSending;
    using KF::isVCReady;
    using KF::mRegistryMutex;
    using KF::regClient;
    using KF::releaseClient;
    using KF::releaseClientByUID;
    using KF::speakerStreamId;
    using KF::unregClient;
    using KF::vcStreamId;

    LineLog lines;    // "<level> text", "api text", "callback text"
    LineLog sources;  // "Start 0", "Close 7", ...
    std::atomic<int> playbackStarts{0};
    std::atomic<int> sourceInitResult{0};
    bool realClients = false;
    std::vector<ScriptedClient*> made;  // every scripted client handed out, in order

    ScriptedClient* client(size_t index) { return index < made.size() ? made[index] : nullptr; }

protected:
    Client* newClient() override
    {
        if (realClients) {
            return KF::newClient();
        }
        auto* c = new ScriptedClient(mScript);
        made.push_back(c);
        return c;
    }
    int sourceControl(SourceOp op, unsigned int sid) override
    {
        static const char* const kNames[] = {"Init", "Uninit", "Open",  "Close", "Start",
                                             "Stop", "Pause",  "Resume", "Mute", "Unmute"};
        sources.add(std::string(kNames[static_cast<int>(op)]) + " " + std::to_string(sid));
        return op == SourceOp::Init ? sourceInitResult.load() : 0;
    }
    void startUACPlayback() override { ++playbackStarts; }
    void writeLog(LogKind kind, int level, const char* text) override
    {
        switch (kind) {
        case LogKind::Api:
            lines.add(std::string("api ") + text);
            break;
        case LogKind::Callback:
            lines.add(std::string("callback ") + text);
            break;
        case LogKind::Log:
            lines.add(std::to_string(level) + " " + text);
            break;
        }
    }

private:
    ClientScript* mScript;
};

// Root prefix in a temp dir, a running central store with discovery off, and a KF that is
// initialised in VC-only mode unless a test builds its own.
class KFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetRootPrefix(root.path());
        CentralStore* store = CentralStore::SharedInstance();
        ASSERT_NE(store, nullptr);
        if (!store->isRunning()) {
            ASSERT_EQ(store->start(), 0);
        }
        ASSERT_EQ(store->set(kDeviceFinderBroadcastOpen, false, true), 0);
    }
    void TearDown() override
    {
        kf.reset();
        SetRootPrefix("");
    }

    void writeConfig(const std::string& text)
    {
        ::mkdir((root.path() + "/etc").c_str(), 0755);
        std::ofstream(root.path() + "/etc/KF.cfg") << text;
    }

    // Builds and initialises the KF of the test.
    void start(bool vcOnly = true)
    {
        kf = std::make_unique<TestKF>(&script);
        kf->setVCMode(vcOnly);
        ASSERT_EQ(kf->init(), 0);
    }

    // A receiver entered by hand (uid = its address) with a connected client; the client's
    // listener is KF.
    ScriptedClient* connected(const std::string& address)
    {
        const size_t before = kf->made.size();
        EXPECT_EQ(kf->deviceManager()->addDevice(address.c_str(), nullptr, address.c_str(), 42302, false), 0);
        EXPECT_EQ(kf->connect(address.c_str()), 0);
        return kf->made.size() > before ? kf->made.back() : nullptr;
    }

    TSL::Test::TempDir root{"kf-test"};
    ClientScript script;
    std::unique_ptr<TestKF> kf;
};

}  // namespace TSL::test

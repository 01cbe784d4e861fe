// Stand-ins for the media bridge's tests: a client that records images and channel resets, a stream that records sends, and a KF with its source, camera and log replaced.
#pragma once

#include "Client.h"
#include "KF.h"
#include "LineLog.h"
#include "RootPath.h"
#include "Stream.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace TSL::test {

// A client without a connection. forwardImage can be held on a gate to stand for a client
// whose event thread is busy.
class MediaClient final : public Client {
public:
    explicit MediaClient(std::atomic<int>* alive) : mAlive(alive) { ++*mAlive; }
    ~MediaClient() override { --*mAlive; }

    int open(Listener*, StreamManager*) override { return 0; }
    void close() override {}
    State state() override { return mState; }
    int forwardImage(unsigned int sid, _ImageFormat format, int width, int height, const char*, int size) override
    {
        calls.add("forwardImage " + std::to_string(sid) + " " + std::to_string(format) + " " +
                  std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(size));
        std::unique_lock<std::mutex> lock(mGateLock);
        mGateChanged.wait(lock, [this] { return !mHeld; });
        return imageResult.load();
    }
    int resetChannel(unsigned int sid, _ChannelType type, int reason) override
    {
        calls.add("resetChannel " + std::to_string(sid) + " " + std::to_string(type) + " " + std::to_string(reason));
        return 0;
    }

    int setStreamVolume(unsigned int sid, unsigned char volume) override
    {
        calls.add("setStreamVolume " + std::to_string(sid) + " " + std::to_string(volume));
        return 0;
    }
    int mute(unsigned int sid) override
    {
        calls.add("mute " + std::to_string(sid));
        return 0;
    }
    int unmute(unsigned int sid) override
    {
        calls.add("unmute " + std::to_string(sid));
        return 0;
    }

    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mGateLock);
        mHeld = on;
        mGateChanged.notify_all();
    }

    LineLog calls;
    std::atomic<int> imageResult{0};
    std::atomic<State> mState{LOGGED_IN};

private:
    std::atomic<int>* mAlive;
    std::mutex mGateLock;
    std::condition_variable mGateChanged;
    bool mHeld = false;
};

// A stream with fixed numbers whose sends are counted and answered from sendResult.
class MediaStream final : public Stream {
public:
    MediaStream(unsigned int sid, _StreamType type, unsigned int ucid = 1) : mSid(sid), mType(type), mUcid(ucid) {}
    unsigned int streamId() override { return mSid; }
    _StreamType type() override { return mType; }
    unsigned int userClientId() override { return mUcid; }
    _StreamState streamState() override { return state.load(); }
    int sendVideo(unsigned long, bool keyFrame, int width, int height, const char*, int size, int) override
    {
        ++videoSends;
        lastVideo = std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(size) +
                    (keyFrame ? " key" : "");
        return sendResult.load();
    }
    int sendAudio(unsigned long timestamp, const char*, int size) override
    {
        ++audioSends;
        lastAudio = std::to_string(timestamp) + " " + std::to_string(size);
        return sendResult.load();
    }

    std::atomic<int> sendResult{0};
    std::atomic<int> videoSends{0};
    std::atomic<int> audioSends{0};
    std::atomic<_StreamState> state{static_cast<_StreamState>(1)};
    std::string lastVideo;
    std::string lastAudio;

private:
    unsigned int mSid;
    _StreamType mType;
    unsigned int mUcid;
};

// KF with the source controls, the key-frame request and the camera recorded, and every
// line captured as "<level> text", "api text" or "callback text".
class MediaKF : public KF {
public:
    using KF::asAudioDataListener;
    using KF::asClientListener;
    using KF::asDeviceManagerListener;
    using KF::asSourceEngine;
    using KF::asStreamManagerDelegate;
    using KF::asStreamManagerListener;
    using KF::asVideoDataListener;
    using KF::createClient;
    using KF::mRegistryMutex;
    using KF::releaseClientByUID;
    using KF::thumbnailsCounted;
    using KF::videoUnitsCounted;

    LineLog lines;
    LineLog sources;  // "Open 5", "KeyFrame 5", ...
    LineLog camera;   // "<size>"
    std::atomic<int> keyFrameAnswer{1};
    std::atomic<int> initResult{0};
    std::atomic<int> alive{0};
    std::vector<MediaClient*> clients;

    // A logged-in client for uid, registered as KF's own would be.
    MediaClient* addClient(const char* uid)
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        auto* c = static_cast<MediaClient*>(createClient(uid));
        clients.push_back(c);
        return c;
    }
    // The stream reported open by its client, as the client's event thread would.
    void openStream(MediaClient* client, MediaStream* stream) { asClientListener()->onClientStreamOpened(client, stream); }
    void willClose(MediaClient* client, unsigned int sid)
    {
        asClientListener()->onClientStreamWillBeClosed(client, sid);
    }

protected:
    Client* newClient() override { return new MediaClient(&alive); }
    int sourceControl(SourceOp op, unsigned int sid) override
    {
        static const char* const kNames[] = {"Init", "Uninit", "Open",  "Close", "Start",
                                             "Stop", "Pause",  "Resume", "Mute", "Unmute"};
        sources.add(std::string(kNames[static_cast<int>(op)]) + " " + std::to_string(sid));
        return op == SourceOp::Init ? initResult.load() : 0;
    }
    int sourceKeyFrame(unsigned int sid) override
    {
        sources.add("KeyFrame " + std::to_string(sid));
        return keyFrameAnswer.load();
    }
    int enqueueCameraFrame(const void*, int32_t size) override
    {
        camera.add(std::to_string(size));
        return 0;
    }
    void startUACPlayback() override {}
    void writeLog(LogKind kind, int level, const char* text) override
    {
        switch (kind) {
        case LogKind::Api:
            lines.add(std::string("api ") + text);
            break;
        case LogKind::Callback:
            lines.add(std::string("callback ") + text);
            break;
        default:
            lines.add(std::to_string(level) + " " + text);
            break;
        }
    }
};

// The root prefix points at a fresh folder for each test, so no device file is read.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override { SetRootPrefix(root.path()); }
    void TearDown() override { SetRootPrefix(""); }
    TSL::Test::TempDir root{"kfmedia"};
};

}  // namespace TSL::test

// What the client-session benchmarks share: throwaway secrets and PKI made before the fork, and one logged-in client with its screen stream open against the test receiver.
#pragma once

#include "CentralStore.h"
#include "ChannelHandshake.h"
#include "Client.h"
#include "NullClientListener.h"
#include "RPCCommon.h"
#include "Stream.h"
#include "StreamManager.h"
#include "TSLCommon.h"
#include "TestReceiver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace benchsession {

using namespace TSL;

// Bounds one wait, not a whole operation: ClientSession::open makes four waits in turn, so it can
// spend close to 60 s in them before giving up.
inline constexpr int kWaitMs = 15000;
inline constexpr const char kLoopback[] = "127.0.0.1";
inline constexpr const char kUserName[] = "bench";
inline constexpr int kTokenSize = 20;

// The screen stream the application opens after log-in.
inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 1;
inline constexpr int kBitsPerChannel = 16;
// The benchmarks divide by this in whole numbers: 48000 / 4800 gives 10 blocks a second, and 60
// frames / 10 blocks puts sound on every sixth video frame. Keep both divisions exact when
// changing the rate or the chunk size.
inline constexpr int kFramesPerChunk = 4800;

// What every process of a benchmark shares, made in main before the fork: the receiver child
// and the client use the same handshake secrets, access token and PKI.
struct Environment {
    rcv::HandshakeSecrets secrets;
    rcv::TestPki pki;
    std::vector<unsigned char> token;
    std::string ca, cert, key;

    // seedText: the handshake checksum seed, 18 characters, throwaway.
    bool make(const char* seedText) {
        GenerateRandom(secrets.key.data(), static_cast<int>(secrets.key.size()));
        GenerateRandom(secrets.ivBlock.data(), static_cast<int>(secrets.ivBlock.size()));
        secrets.seedText = seedText;
        token.resize(kTokenSize);
        GenerateRandom(token.data(), static_cast<int>(token.size()));
        if (rcv::TestPki::Create({}, pki) != rcv::kOk) {
            return false;
        }
        // The PEM texts are kept as members because both kinds of session read them later, through
        // data() and size() or through c_str().
        ca = pki.caBundlePem();
        cert = pki.clientCertPem();
        key = pki.clientKeyPem();
        // The setters take no session object, so they must run before the first client opens. The
        // receiver child gets the same three values through its copy of secrets; if the two sides
        // differed, they would not share a handshake. The chain stops at the first non-zero
        // result.
        return SetHandshakeKey(secrets.key.data(), kHandshakeKeySize) == 0 &&
               SetHandshakeIvBlock(secrets.ivBlock.data(), kHandshakeIvBlockSize) == 0 &&
               SetHandshakeChecksumSeed(seedText) == 0;
    }
};

// Named happenings counted from any thread; the benchmark thread waits for them.
class Milestones final {
public:
    void mark(const std::string& name, int value = 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        // The first mark of a name creates its entry with a count of 0, so the count reads 1 after
        // the increment. The value is overwritten each time, so only the latest one can be read.
        Mark& mark = mMarks[name];
        ++mark.count;
        mark.value = value;
        // Waiters for different names share this one condition variable. Waking a single thread
        // could pick one whose name has not changed and leave the right one asleep.
        mChanged.notify_all();
    }
    // Take this count before triggering the action and pass it to waitPast as seen. Taken
    // afterwards, it could already include the answer, and the wait would then look for one more.
    int count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMarks.find(name);
        return it == mMarks.end() ? 0 : it->second.count;
    }
    // True once name has happened more than seen times, within timeoutMs.
    bool waitPast(const std::string& name, int seen, int timeoutMs = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is tested under the lock before sleeping, so a mark made before the call
        // still counts. With seen at 3, a count of 4 returns true at once, while a count of 3
        // sleeps until the next mark or the timeout.
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            auto it = mMarks.find(name);
            return it != mMarks.end() && it->second.count > seen;
        });
    }
    // An unmarked name also gives 0, the same as a result of 0, so call this only after waitPast
    // has returned true.
    int value(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMarks.find(name);
        return it == mMarks.end() ? 0 : it->second.value;
    }

private:
    struct Mark {
        int count = 0;
        int value = 0;
    };
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, Mark> mMarks;  // guarded by mMutex
};

// Marks the reports a session waits for; ignores the rest.
class SessionListener final : public NullClientListener {
public:
    // Keeps a reference, so marks must outlive the listener.
    explicit SessionListener(Milestones& marks) : mMarks(marks) {}
    // Null until a stream has been opened. The pointer is not reset when the client closes, so use
    // it only while the session is open.
    Stream* stream() const { return mStream.load(); }

    void onClientConnected(Client*) override { mMarks.mark("connected"); }
    void onClientSetPinCodeConfig(Client*, const PinCodeConfig*) override { mMarks.mark("pin"); }
    void onClientLoggedIn(Client*) override { mMarks.mark("loggedIn"); }
    void onClientStreamOpened(Client*, Stream* stream) override {
        // Stored before the mark: open() reads the pointer as soon as its wait ends, and with the
        // order reversed it could still find null and return false.
        mStream.store(stream);
        mMarks.mark("streamOpened");
    }
    void onClientStreamStarted(Client*, unsigned int) override { mMarks.mark("streamStarted"); }
    // All failure reports share one name, with the error code as the value. ClientSession::open
    // waits for the success names, so a refused step ends there when its wait times out.
    void onClientStartStreamFailed(Client*, unsigned int, int error) override { mMarks.mark("failed", error); }
    void onClientConnectionFailed(Client*, int error) override { mMarks.mark("failed", error); }
    void onClientLoginFailed(Client*, int error) override { mMarks.mark("failed", error); }
    void onClientOpenStreamFailed(Client*, unsigned int, _StreamType, int error) override {
        mMarks.mark("failed", error);
    }
    void onClientError(Client*, int error) override { mMarks.mark("failed", error); }

private:
    Milestones& mMarks;
    std::atomic<Stream*> mStream{nullptr};
};

// The media side agrees to everything.
class AgreeingDelegate final : public StreamManager::Delegate {
public:
    // No media work is done in these calls, so the timed start round trip contains none.
    int openStream(StreamManager*, unsigned int, const StreamConfig*) override { return 0; }
    int closeStream(StreamManager*, unsigned int) override { return 0; }
    int startStream(StreamManager*, unsigned int) override { return 0; }
    int stopStream(StreamManager*, unsigned int) override { return 0; }
    int pauseStream(StreamManager*, unsigned int) override { return 0; }
    int resumeStream(StreamManager*, unsigned int) override { return 0; }
    int reqStreamKeyFrame(StreamManager*, unsigned int) override { return 0; }
    int muteStream(StreamManager*, unsigned int) override { return 0; }
    int unmuteStream(StreamManager*, unsigned int) override { return 0; }
    int setStreamVolume(StreamManager*, unsigned int, unsigned char) override { return 0; }
    int setStreamLayout(StreamManager*, unsigned int, _StreamLayoutPosition, const StreamLayoutRect*, int,
                        int) override {
        return 0;
    }
};

// Empty because a session follows its progress through SessionListener; the manager's own reports
// are not needed.
class QuietManagerListener final : public StreamManager::Listener {
public:
    void onStreamManagerStreamOpened(StreamManager*, Stream*) override {}
    void onStreamManagerStreamClosed(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamStarted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamStopped(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamPaused(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamResumed(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamMuted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamUnmuted(StreamManager*, unsigned int) override {}
    void onStreamManagerStreamVolumeChanged(StreamManager*, unsigned int, unsigned char) override {}
    void onStreamManagerStreamLayoutChanged(StreamManager*, unsigned int, _StreamLayoutPosition,
                                            const StreamLayoutRect*, int, int) override {}
};

// The application identity the client reads at open; AppType 3 as the unit's application.
inline bool StoreIdentity() {
    CentralStore* store = CentralStore::SharedInstance();
    if (store == nullptr || store->set(kAppType, static_cast<int>(Client::kAppTypeFastKeepAlive), true) != 0) {
        return false;
    }
    // The length passed excludes the terminating zero, so "2.9.0" is stored with length 5. A
    // failure returns at once and leaves the earlier entries set.
    for (auto [key, text] : {std::pair{kAppName, "Presenter"}, std::pair{kAppVersion, "2.9.0"},
                             std::pair{kVendor, "Kestrafin"}, std::pair{kModel, "PU-1"}}) {
        if (store->set(key, text, static_cast<int>(std::strlen(text)), true) != 0) {
            return false;
        }
    }
    return true;
}

// A stream manager, a client logged in with AppType 3 (HID channel, and the media channel
// the receiver offers) and its screen stream open as the application opens it.
class ClientSession final {
public:
    ClientSession() = default;
    ~ClientSession() { close(); }
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    bool open(uint16_t port, const Environment& environment) {
        // The manager is opened first because the client receives a pointer to it. Failure returns
        // here and below clean up nothing themselves; close(), run by the destructor, does that.
        // Every wait uses a seen count of 0, which suits only the first open of an object, so make
        // a new ClientSession for another log-in.
        if (!StoreIdentity() || mManager.open(&mManagerListener, &mDelegate) != 0) {
            return false;
        }
        mClient = std::make_unique<Client>();
        mClient->setRootCert(environment.ca.data(), static_cast<int>(environment.ca.size()));
        mClient->setClientCert(environment.cert.data(), static_cast<int>(environment.cert.size()));
        mClient->setClientKey(environment.key.data(), static_cast<int>(environment.key.size()));
        if (mClient->open(&mListener, &mManager) != 0 || mClient->connect(kLoopback, port) != 0 ||
            !mMarks.waitPast("connected", 0) || !mMarks.waitPast("pin", 0)) {
            return false;
        }
        // The token must be the one the receiver child was given as its access token, which is why
        // both come from the same Environment.
        if (mClient->logIn(kUserName, environment.token.data(), static_cast<int>(environment.token.size())) != 0 ||
            !mMarks.waitPast("loggedIn", 0)) {
            return false;
        }
        return mClient->openStream(kStreamTypeScreenOutput, "SCREEN0", kWidth, kHeight, kVideoCodecH264, kSampleRate,
                                   kChannels, kBitsPerChannel, kFramesPerChunk, kAudioCodecPCM16,
                                   kStreamLayoutPositionFirst, nullptr, nullptr) == 0 &&
               mMarks.waitPast("streamOpened", 0) && stream() != nullptr;
    }

    void close() {
        // Null when open() failed before creating the client, or after an earlier close().
        if (mClient) {
            // The client goes before the manager, since it was opened with a pointer to it.
            mClient->close();
            mClient.reset();
        }
        mManager.close();
    }

    Client* client() { return mClient.get(); }
    Stream* stream() { return mListener.stream(); }
    Milestones& marks() { return mMarks; }

private:
    Milestones mMarks;
    // Declared after mMarks, which it refers to. Members are destroyed in reverse order, so the
    // client and the manager go before the listeners and the marks they report to.
    SessionListener mListener{mMarks};
    AgreeingDelegate mDelegate;
    QuietManagerListener mManagerListener;
    StreamManager mManager;
    std::unique_ptr<Client> mClient;
};

}  // namespace benchsession

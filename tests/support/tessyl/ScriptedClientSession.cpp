// A real client with a real stream manager over a scripted command channel, brought to LOGGED-IN with streams, for the client's handler tests.
#include "ScriptedClientSession.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "CentralStore.h"

namespace TSL::test {

namespace {

// The constructor writes the first four texts into the central store as the application's
// identity; kUserName is used only by logIn().
constexpr char kAppNameText[] = "clientstreams-test";
constexpr char kAppVersionText[] = "1.0";
constexpr char kVendorText[] = "Kestrafin";
constexpr char kModelText[] = "TU-1";
constexpr char kUserName[] = "tester";

// The throwaway log-in token of these tests; the scripted receiver checks no digest.
constexpr unsigned char kToken[] = {1, 2, 3, 4, 5, 6, 7, 8};

// The length is passed without the terminating null. The result of set() is handed on, and the
// constructor takes 0 as success.
int SetText(CentralStore* store, const char* key, const char* text)
{
    return store->set(key, text, static_cast<int>(std::strlen(text)), true);
}

// Counts only opens refused with the access error and without a valid stream id, the form settle()
// waits for when no channel is open. An open that fails with another code, or under a real id, is
// not counted.
size_t CountRefusedOpens(const RecordingClientListener& listener)
{
    size_t n = 0;
    for (const auto& call : listener.calls()) {
        if (call.name == "onClientOpenStreamFailed" && call.streamId == Client::kInvalidId &&
            call.error == eErrorCodeAccess) {
            ++n;
        }
    }
    return n;
}

}  // namespace

ScriptedClientSession::ScriptedClientSession(int appType)
{
    using ::testing::_;
    using ::testing::Return;
    // This is only a default: the delegate is public, so a test can still set its own ON_CALL or
    // EXPECT_CALL.
    ON_CALL(delegate, openStream(_, _, _)).WillByDefault(Return(0));
    CentralStore* store = CentralStore::SharedInstance();
    // The first failed write ends the constructor with mOk still false, and neither the manager
    // nor the client is opened.
    if (store == nullptr || SetText(store, kAppName, kAppNameText) != 0 ||
        SetText(store, kAppVersion, kAppVersionText) != 0 || SetText(store, kVendor, kVendorText) != 0 ||
        SetText(store, kModel, kModelText) != 0 || store->set(kAppType, appType, true) != 0) {
        return;
    }
    // The manager comes first because the client is opened with a pointer to it; if the manager
    // fails, the client is not tried.
    mOk = mManager.open(&managerListener, &delegate) == 0 && mClient.open(&listener, &mManager) == 0;
}

ScriptedClientSession::~ScriptedClientSession()
{
    // The client is closed before the manager it was opened with. Both closes also run when the
    // constructor returned early.
    mClient.close();
    mManager.close();
}

bool ScriptedClientSession::connect()
{
    // Taken before the request so that a repeated connect waits for a new report: with one earlier
    // onClientConnected, the wait is for the second.
    const size_t before = listener.count("onClientConnected");
    return mClient.connect("127.0.0.1", 9) == 0 && listener.waitFor("onClientConnected", kWaitMs, before + 1);
}

// With answer false it returns once the request is recorded, leaving the log-in unanswered so that
// the test can reply itself through script().deliver.
bool ScriptedClientSession::logIn(bool answer)
{
    const size_t before = mScript->sent("LogIn").size();
    if (mClient.logIn(kUserName, kToken, sizeof(kToken)) != 0) {
        return false;
    }
    auto request = mScript->waitForSent("LogIn", before + 1);
    if (!request) {
        return false;
    }
    if (!answer) {
        return true;
    }
    ResultOfLogin result{};
    result.result = 0;
    result.clientId = kPeerClientId;
    result.nonce = 0x1111;
    result.timestamp = 0x2222;
    result.hidNonce = 0x3333;
    result.mediaNonce = 0x4444;
    // Counted before the answer goes out. Counted afterwards, a quick report could already be
    // included, and the wait would then be for one call too many.
    const size_t loggedIn = listener.count("onClientLoggedIn");
    return mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
               l->onCommandChannelResultOfLogin(c, &result);
           }) &&
           listener.waitFor("onClientLoggedIn", kWaitMs, loggedIn + 1);
}

// Plays both sides of an open: the client's request, the receiver's result, then the ready notice.
// The returned id comes from the client's Stream object and need not equal peerStreamId.
unsigned int ScriptedClientSession::openStream(_StreamType type, const char* name, unsigned int peerStreamId)
{
    const size_t requests = mScript->sent("OpenStream").size();
    const size_t opened = listener.count("onClientStreamOpened");
    if (mClient.openStream(type, name, 0, 0, kVideoCodecNone, 0, 0, 0, 0, kAudioCodecNone,
                           kStreamLayoutPositionFirst, nullptr, nullptr) != 0) {
        return 0;
    }
    auto request = mScript->waitForSent("OpenStream", requests + 1);
    if (!request) {
        return 0;
    }
    // The leading 0 accepts the open. The answer below carries the id of the recorded request,
    // which ties it to this open.
    ResultOfOpenStream result{0, peerStreamId, 0x5555, 0x6666};
    // The result must come before the ready notice, as it is what introduces peerStreamId to the
    // client; if its delivery fails, the notice is not sent.
    if (!mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
            l->onCommandChannelResultOfOpenStream(c, request->id, &result);
        }) ||
        !mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
            l->onCommandChannelStreamReady(c, peerStreamId);
        })) {
        return 0;
    }
    auto ready = listener.waitFor("onClientStreamOpened", kWaitMs, opened + 1);
    return ready && ready->stream != nullptr ? ready->stream->streamId() : 0;
}

void ScriptedClientSession::settle()
{
    if (mScript->isOpen()) {
        // The counter makes each barrier text unique, so one left from an earlier settle() cannot
        // match. The closing brace keeps barrier 1 from matching barrier 12.
        const std::string barrier = "{\"barrier\":" + std::to_string(++mBarriers) + "}";
        const size_t before = mScript->sent("ForwardMessage").size();
        if (mClient.forwardMessage(barrier.c_str()) != 0) {
            return;
        }
        // Messages forwarded earlier by the test may still arrive first, so each new one is
        // checked until the barrier shows up. With two already recorded, the search starts at the
        // third. A timed-out wait ends the loop.
        for (size_t nth = before + 1; auto m = mScript->waitForSent("ForwardMessage", nth); ++nth) {
            if (m->text.find(barrier) != std::string::npos) {
                return;
            }
        }
        return;
    }
    const size_t before = CountRefusedOpens(listener);
    if (mClient.openStream(kStreamTypeScreenOutput, "barrier", 0, 0, kVideoCodecNone, 0, 0, 0, 0, kAudioCodecNone,
                           kStreamLayoutPositionFirst, nullptr, nullptr) != 0) {
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Polls the filtered count because waitFor() selects by name alone and would also accept an
    // open that failed for another reason. After kWaitMs it gives up without telling the caller.
    while (CountRefusedOpens(listener) == before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True means that the answer was delivered; unlike logIn(), it does not wait for a listener call.
bool ScriptedClientSession::answerStartStream(int id, int result, unsigned int peerStreamId)
{
    const ResultOfStartStream answer{result, peerStreamId};
    return mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
        l->onCommandChannelResultOfStartStream(c, id, &answer);
    });
}

bool ScriptedClientSession::answerResumeStream(int id, int result, unsigned int peerStreamId)
{
    const ResultOfResumeStream answer{result, peerStreamId};
    return mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
        l->onCommandChannelResultOfResumeStream(c, id, &answer);
    });
}

// The unmute callback takes plain values instead of a struct, with peerStreamId ahead of result,
// the reverse of this method's parameters.
bool ScriptedClientSession::answerUnmute(int id, int result, unsigned int peerStreamId)
{
    return mScript->deliver([&](CommandChannel::Listener* l, CommandChannel* c) {
        l->onCommandChannelResultOfUnmute(c, id, peerStreamId, result);
    });
}

}  // namespace TSL::test

// A real client with a real stream manager over a scripted command channel, brought to LOGGED-IN with streams, for the client's handler tests.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "Client.h"
#include "MockStreamDelegate.h"
#include "RecordingClientListener.h"
#include "ScriptedCommandChannel.h"
#include "StreamManager.h"

namespace TSL::test {

// The pieces of one session, made and opened in order and closed in reverse. Streams are
// opened without video and audio codecs, so they have no data channels: everything a
// stream control does stays in this process. The test speaks as the receiver through
// script().deliver, and sees the client through listener, the delegate mock and the
// messages the script recorded.
class ScriptedClientSession final {
public:
    static constexpr int kWaitMs = 10000;
    static constexpr unsigned int kPeerClientId = 17;

    // Writes the application's identity into the central store (application type appType),
    // opens the stream manager and the client. Check ok() before going on.
    explicit ScriptedClientSession(int appType = 0);
    ~ScriptedClientSession();

    ScriptedClientSession(const ScriptedClientSession&) = delete;
    ScriptedClientSession& operator=(const ScriptedClientSession&) = delete;

    bool ok() const { return mOk; }

    // Connects (state LOGGED-OUT): false when the client did not report onClientConnected.
    bool connect();
    // Sends "LogIn" and, when answer, accepts it: false when the step did not complete.
    bool logIn(bool answer = true);
    // Connects and logs in.
    bool connectAndLogIn() { return connect() && logIn(); }
    // Opens a stream of type that the receiver numbers peerStreamId and reports ready: its
    // stream id, or 0 when it did not open.
    unsigned int openStream(_StreamType type, const char* name, unsigned int peerStreamId);

    // Waits until everything queued on the client before this call has been handled: a
    // forwarded message while a command channel is open, else an open refused outside
    // LOGGED-IN.
    void settle();

    // The receiver's answer to a request.
    bool answerStartStream(int id, int result, unsigned int peerStreamId);
    bool answerResumeStream(int id, int result, unsigned int peerStreamId);
    bool answerUnmute(int id, int result, unsigned int peerStreamId);

    CommandChannelScript& script() { return *mScript; }
    ScriptedClient& client() { return mClient; }
    StreamManager& manager() { return mManager; }

    RecordingClientListener listener;
    ::testing::NiceMock<MockStreamDelegate> delegate;
    ::testing::NiceMock<MockStreamManagerListener> managerListener;

private:
    std::shared_ptr<CommandChannelScript> mScript = std::make_shared<CommandChannelScript>();
    StreamManager mManager;
    ScriptedClient mClient{mScript};
    bool mOk = false;
    int mBarriers = 0;
};

}  // namespace TSL::test

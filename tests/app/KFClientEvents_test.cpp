// KF as the clients' listener, over the real device registry: receiver states, the screen stream, dispatch by stream type, streams that end.
#include "KFFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TSL::test {
namespace {

// Plays the client's side towards KF: the tests call the listener that a ScriptedClient holds and
// check what KF makes of each event. The effects show up in several places: reports holds what
// KF's callbacks told the application, the device registry holds the receiver state, kf->sources
// the source control, and script.calls what KF asked of the client. open and close take a
// FakeStream through its life. The fixture owns the stream objects, so a test can end one and then
// check that KF has let go of it.
constexpr const char* kUid = "10.0.0.9";

class KFClientEventsTest : public KFTest {
protected:
    void SetUp() override
    {
        KFTest::SetUp();
        start();
        // Bound before the client connects. Connecting through the fixture gives no report of its
        // own, so a test starts with an empty log.
        bindReports();
        client = connected(kUid);
        ASSERT_NE(client, nullptr);
        listener = client->listener();
    }
    void TearDown() override
    {
        // KF goes first, while the streams it may still point to exist; several tests end with
        // streams open. Its callbacks write into reports, which lives until the fixture itself is
        // destroyed.
        kf.reset();
        streams.clear();
        KFTest::TearDown();
    }

    // Every report of KF as "<member> <uid> [numbers]".
    void bindReports()
    {
        auto uidOnly = [this](const char* name) {
            return [this, name](const char* uid) { reports.add(std::string(name) + " " + uid); };
        };
        auto withSid = [this](const char* name) {
            // The generic sid lets one helper serve every callback that takes a uid and one
            // number, whatever integer type it declares.
            return [this, name](const char* uid, auto sid) {
                reports.add(std::string(name) + " " + uid + " " + std::to_string(sid));
            };
        };
        auto withError = [this](const char* name) {
            return [this, name](const char* uid, unsigned sid, int error) {
                reports.add(std::string(name) + " " + uid + " " + std::to_string(sid) + " " + std::to_string(error));
            };
        };
        kf->m_fnOnClientConnected = uidOnly("Connected");
        kf->m_fnOnClientDisconnected = uidOnly("Disconnected");
        kf->m_fnOnClientLoggedIn = uidOnly("LoggedIn");
        kf->m_fnOnDeviceUnlocked = uidOnly("DeviceUnlocked");
        kf->m_fnOnClientConnectionFailed = [this](const char* uid, int error) {
            reports.add(std::string("ConnectionFailed ") + uid + " " + std::to_string(error));
        };
        // The state is written as a number, so LOGGED_IN shows up as 3 in the line.
        kf->m_fnOnClientError = [this](const char* uid, int error, Client::State state) {
            reports.add(std::string("Error ") + uid + " " + std::to_string(error) + " " + std::to_string(state));
        };
        kf->m_fnOnClientStreamOpened = withSid("StreamOpened");
        kf->m_fnOnClientStreamWillBeClosed = withSid("StreamWillBeClosed");
        kf->m_fnOnClientStreamClosed = withSid("StreamClosed");
        kf->m_fnOnClientStreamStarted = withSid("StreamStarted");
        kf->m_fnOnClientStreamStopped = withSid("StreamStopped");
        kf->m_fnOnClientStreamPaused = withSid("StreamPaused");
        kf->m_fnOnClientStreamResumed = withSid("StreamResumed");
        kf->m_fnOnClientOpenStreamFailed = withError("OpenStreamFailed");
        kf->m_fnOnClientStartStreamFailed = withError("StartStreamFailed");
        kf->m_fnOnClientResumeStreamFailed = withError("ResumeStreamFailed");
        kf->m_fnOnClientUACStreamOpened = withSid("UACStreamOpened");
        kf->m_fnOnClientUACStreamStarted = withSid("UACStreamStarted");
        kf->m_fnOnClientUACStreamStopped = withSid("UACStreamStopped");
        kf->m_fnOnClientUACStreamWillBeClosed = withSid("UACStreamWillBeClosed");
        kf->m_fnOnClientUACStreamClosed = withSid("UACStreamClosed");
        kf->m_fnOnClientOpenUACStreamFailed = withError("OpenUACStreamFailed");
        kf->m_fnOnClientSpeakerStreamOpened = withSid("SpeakerStreamOpened");
        kf->m_fnOnClientSpeakerStreamStarted = withSid("SpeakerStreamStarted");
        kf->m_fnOnClientSpeakerStreamStopped = withSid("SpeakerStreamStopped");
        kf->m_fnOnClientSpeakerStreamWillBeClosed = withSid("SpeakerStreamWillBeClosed");
        kf->m_fnOnClientSpeakerStreamClosed = withSid("SpeakerStreamClosed");
        kf->m_fnOnClientOpenSpeakerStreamFailed = withError("OpenSpeakerStreamFailed");
        // The four flags become four digits in parameter order: true, false, true, false gives
        // "VCAvailable 1010".
        kf->m_fnOnVCAvailable = [this](bool a, bool b, bool c, bool d) {
            reports.add("VCAvailable " + std::to_string(a) + std::to_string(b) + std::to_string(c) + std::to_string(d));
        };
    }

    // Builds the stream, stores it in streams and reports it through the owner's listener. The
    // returned pointer stays good until close ends that stream: when the vector grows, only the
    // unique_ptrs move, not the streams.
    FakeStream* open(ScriptedClient* owner, unsigned int sid, _StreamType type, unsigned int peer = 0)
    {
        streams.push_back(std::make_unique<FakeStream>(sid, type, owner->userClientId(), peer));
        owner->listener()->onClientStreamOpened(owner, streams.back().get());
        return streams.back().get();
    }
    // The client closes a stream: will-be-closed, the object ends, closed.
    void close(ScriptedClient* owner, FakeStream* stream)
    {
        // The id is read now because the object no longer exists when the closed event needs it.
        const unsigned int sid = stream->streamId();
        owner->listener()->onClientStreamWillBeClosed(owner, sid);
        for (auto& s : streams) {
            if (s.get() == stream) {
                // The slot is emptied but not erased, so streams.back() remains the slot of the
                // stream opened last.
                s.reset();
            }
        }
        // Sent after the object is destroyed, so KF has to handle this event by id alone and must
        // have dropped its pointer at will-be-closed.
        owner->listener()->onClientStreamClosed(owner, sid);
    }
    _DeviceState state() { return kf->deviceManager()->getState(kUid); }

    ScriptedClient* client = nullptr;
    Client::Listener* listener = nullptr;
    std::vector<std::unique_ptr<FakeStream>> streams;
    LineLog reports;
};

TEST_F(KFClientEventsTest, ReceiverStateFollowsTheSession)
{
    // Filled by the "screen open" step and used by "screen closes"; the lambdas capture it by
    // reference, so the later step sees the value.
    FakeStream* screen = nullptr;
    struct Step {
        const char* name;
        std::function<void()> event;
        _DeviceState state;
        const char* report;  // expected report, or null
        const char* source;  // expected source control, or null
    };
    // The steps form one session, and each starts from the state the one before it left, so they
    // can't be reordered or run alone.
    const std::vector<Step> steps = {
        {"will connect", [&] { listener->onClientWillConnectTo(client, "10.0.0.9", 42302); }, kDeviceStateConnecting,
         nullptr, nullptr},
        {"connected", [&] { listener->onClientConnected(client); }, kDeviceStateConnecting, "Connected 10.0.0.9",
         nullptr},
        {"logged in", [&] { listener->onClientLoggedIn(client); }, kDeviceStateConnected, "LoggedIn 10.0.0.9",
         nullptr},
        {"screen open", [&] { screen = open(client, 5, kStreamTypeScreenOutput); }, kDeviceStateConnected,
         "StreamOpened 10.0.0.9 5", nullptr},
        {"started", [&] { listener->onClientStreamStarted(client, 5); }, kDeviceStateProjecting,
         "StreamStarted 10.0.0.9 5", "Start 0"},
        {"started again", [&] { listener->onClientStreamStarted(client, 5); }, kDeviceStateProjecting, nullptr,
         "Start 0"},
        {"paused", [&] { listener->onClientStreamPaused(client, 5); }, kDeviceStatePaused, "StreamPaused 10.0.0.9 5",
         "Pause 0"},
        {"resume failed", [&] { listener->onClientResumeStreamFailed(client, 5, -992); }, kDeviceStatePaused,
         "ResumeStreamFailed 10.0.0.9 5 -992", nullptr},
        {"resumed", [&] { listener->onClientStreamResumed(client, 5); }, kDeviceStateProjecting,
         "StreamResumed 10.0.0.9 5", "Resume 0"},
        {"stopped", [&] { listener->onClientStreamStopped(client, 5); }, kDeviceStateConnected,
         "StreamStopped 10.0.0.9 5", "Stop 0"},
        {"stopped again", [&] { listener->onClientStreamStopped(client, 5); }, kDeviceStateConnected, nullptr,
         "Stop 0"},
        {"screen closes", [&] { close(client, screen); }, kDeviceStateConnected, "StreamClosed 10.0.0.9 5",
         "Close 5"},
        {"will disconnect", [&] { listener->onClientWillDisconnect(client); }, kDeviceStateDisconnecting, nullptr,
         nullptr},
        // Standby; the registry then drops the idle receiver entered by hand (getState: offline).
        {"disconnected", [&] { listener->onClientDisconnected(client); }, kDeviceStateOffline,
         "Disconnected 10.0.0.9", nullptr},
    };
    for (const Step& step : steps) {
        // Counts are compared before and after the event because lines repeat: "Start 0" is
        // expected once for "started" and once more for "started again". A null report or source
        // is not checked at all in this loop.
        const size_t reportsBefore = step.report != nullptr ? reports.count(step.report) : 0;
        const size_t sourcesBefore = step.source != nullptr ? kf->sources.count(step.source) : 0;
        step.event();
        EXPECT_EQ(state(), step.state) << step.name;
        if (step.report != nullptr) {
            EXPECT_EQ(reports.count(step.report), reportsBefore + 1) << step.name;
        }
        if (step.source != nullptr) {
            EXPECT_EQ(kf->sources.count(step.source), sourcesBefore + 1) << step.name;
        }
    }
    // After log-in the client was asked for the screen stream at the default capture size.
    EXPECT_EQ(script.calls.count("openStream 1 SCREEN0 3840x2160 2 48000 1 16 4800 1 1 none"), 1u);
    EXPECT_EQ(script.calls.count("enableTouchBack"), 1u);
    // The screen stream's will-be-closed ended sending and the source.
    EXPECT_FALSE(kf->isSending());
    // An id of 0 means that there is no current stream.
    EXPECT_EQ(kf->currentStreamId(), 0u);
    EXPECT_EQ(kf->sources.count("Uninit 5"), 1u);
    EXPECT_EQ(kf->getStreamType(5), kStreamTypeNone);
    EXPECT_EQ(kf->lines.count("api TSL::DeviceManager::setState() 10.0.0.9 2"), 1u);
    // Disconnected: released to the recycler.
    EXPECT_EQ(kf->getUCIDByUID(kUid), -1);
}

TEST_F(KFClientEventsTest, ScreenStreamUsesTheSetResolution)
{
    // Replaces the KF from SetUp, so that the mode and the resolution are set before init. The
    // fixture's client and listener came from the old KF, hence the new client c. The reports are
    // not bound to the new KF; the test looks only at the calls made on the client.
    kf.reset();
    kf = std::make_unique<TestKF>(&script);
    kf->setVCMode(true);
    kf->setResolution(1920, 1080);
    ASSERT_EQ(kf->init(), 0);
    ScriptedClient* c = connected("10.0.0.4");
    ASSERT_NE(c, nullptr);
    // Logging in is what makes KF ask for the screen stream, so the size must be known by now.
    c->listener()->onClientLoggedIn(c);
    EXPECT_EQ(script.calls.count("openStream 1 SCREEN0 1920x1080"), 1u);
}

TEST_F(KFClientEventsTest, FailedConnectionGoesOfflineAndReleasesTheClient)
{
    // The report below carries this error code as its number, -992.
    listener->onClientConnectionFailed(client, eErrorCodeTimeout);
    EXPECT_EQ(state(), kDeviceStateOffline);
    EXPECT_EQ(reports.count("ConnectionFailed 10.0.0.9 -992"), 1u);
    EXPECT_EQ(kf->getUCIDByUID(kUid), -1);
}

TEST_F(KFClientEventsTest, EventsOfAClientThatLeftChangeNothing)
{
    // Shares the script but was never handed to KF, so its id 99 is unknown there. Its events come
    // through the real client's listener, which means KF has to look the client up by the id of
    // the object passed in, not by whose listener was called.
    ScriptedClient stranger(&script);
    stranger.setUserClientId(99);
    listener->onClientLoggedIn(&stranger);
    listener->onClientStreamStarted(&stranger, 5);
    listener->onClientDisconnected(&stranger);
    EXPECT_EQ(script.calls.count("openStream"), 0u);
    EXPECT_EQ(reports.lines().size(), 0u);
    // Three events came from the stranger, but only one of the failed lookups writes this line.
    EXPECT_EQ(kf->lines.count("4 ****** THE CLIENT #99 IS NOT EXIST."), 1u) << "only the non-silent one";
    listener->onClientError(&stranger, -992);
    EXPECT_EQ(kf->lines.count("4 CLIENT ERROR: THE CLIENT (UCID=99) IS NOT EXIST. (ERR=-992, STATE=1)"), 1u);
    // The stranger's disconnect must not release the real client, which keeps id 1.
    EXPECT_EQ(kf->getUCIDByUID(kUid), 1);
}

TEST_F(KFClientEventsTest, ErrorsReachTheApplicationWithTheClientState)
{
    client->setState(Client::LOGGED_IN);
    listener->onClientError(client, eErrorCodeTimeout);
    EXPECT_EQ(reports.count("Error 10.0.0.9 -992 3"), 1u);
}

// Which report each stream event gives, by the stream's recorded type.
TEST_F(KFClientEventsTest, StreamEventsDispatchByRecordedType)
{
    struct Row {
        const char* event;
        std::function<void(unsigned int sid)> deliver;
        const char* reports[4];  // screen, remote view, VC, speaker; null: none (unknown where marked)
        bool unknown[4];
    };
    // The open-failed row passes kStreamTypeNone on purpose of the check: the reports differ by
    // column although the type passed in is the same, so they can come only from the type recorded
    // at opening.
    const std::vector<Row> rows = {
        {"OpenStreamFailed", [&](unsigned s) { listener->onClientOpenStreamFailed(client, s, kStreamTypeNone, -979); },
         {"OpenStreamFailed", nullptr, "OpenUACStreamFailed", "OpenSpeakerStreamFailed"}, {false, false, false, false}},
        {"StartStreamFailed", [&](unsigned s) { listener->onClientStartStreamFailed(client, s, -992); },
         {"StartStreamFailed", "StartStreamFailed", nullptr, nullptr}, {false, false, true, true}},
        {"StreamStarted", [&](unsigned s) { listener->onClientStreamStarted(client, s); },
         {"StreamStarted", "StreamStarted", "UACStreamStarted", "SpeakerStreamStarted"}, {false, false, false, false}},
        {"StreamStopped", [&](unsigned s) { listener->onClientStreamStopped(client, s); },
         {"StreamStopped", "StreamStopped", "UACStreamStopped", "SpeakerStreamStopped"}, {false, false, false, false}},
        {"StreamPaused", [&](unsigned s) { listener->onClientStreamPaused(client, s); },
         {"StreamPaused", nullptr, nullptr, nullptr}, {false, false, true, true}},
        {"StreamResumed", [&](unsigned s) { listener->onClientStreamResumed(client, s); },
         {"StreamResumed", nullptr, nullptr, nullptr}, {false, false, true, true}},
    };
    // Ids, types and the two arrays in Row share one index: position 2 is stream 7, a conference
    // stream, and a stop of it is expected as "UACStreamStopped".
    const unsigned int sids[4] = {5, 6, 7, 8};
    const _StreamType types[4] = {kStreamTypeScreenOutput, kStreamTypeRemoteViewInput, kStreamTypeVideoConferenceInput,
                                  kStreamTypeSpeakerOutput};
    for (const Row& row : rows) {
        for (int i = 0; i < 4; ++i) {
            // Each event meets a freshly opened stream (a failed open ends it).
            open(client, sids[i], types[i]);
            // Taken after open, so the report of the opening itself is not counted as the event's
            // report.
            const size_t before = reports.lines().size();
            const size_t unknownBefore = kf->lines.count("4 ****** THE TYPE OF STREAM #");
            row.deliver(sids[i]);
            const auto after = reports.lines();
            std::string got = after.size() > before ? after.back() : "";
            if (row.reports[i] != nullptr) {
                EXPECT_EQ(got.rfind(std::string(row.reports[i]) + " 10.0.0.9 " + std::to_string(sids[i]), 0), 0u)
                    << row.event << " type " << types[i] << ": " << got;
            } else {
                EXPECT_EQ(after.size(), before) << row.event << " type " << types[i] << ": " << got;
            }
            // Tells two kinds of silence apart: a type that KF knows but does not report for this
            // event adds no line, while one it does not expect adds exactly one.
            EXPECT_EQ(kf->lines.count("4 ****** THE TYPE OF STREAM #"), unknownBefore + (row.unknown[i] ? 1 : 0))
                << row.event << " type " << types[i];
            // Frees the id for the next row, which opens the same four again. back() is the stream
            // opened in this round, since close leaves emptied slots in place.
            close(client, streams.back().get());
        }
    }
    // A stream that failed while attaching was never reported open: the kind the client
    // names decides; a kind KF does not know is only logged.
    const _StreamType kinds[] = {kStreamTypeScreenOutput, kStreamTypeVideoConferenceInput, kStreamTypeSpeakerOutput};
    const char* const expected[] = {"OpenStreamFailed 10.0.0.9 40 -979", "OpenUACStreamFailed 10.0.0.9 40 -979",
                                    "OpenSpeakerStreamFailed 10.0.0.9 40 -979"};
    for (int i = 0; i < 3; ++i) {
        listener->onClientOpenStreamFailed(client, 40, kinds[i], -979);
        EXPECT_EQ(reports.count(expected[i]), 1u) << expected[i];
    }
    // Each of the three failures logs the missing record and still reaches the application,
    // because the type passed in takes the record's place.
    EXPECT_EQ(kf->lines.count("4 ****** THE STREAM #40 IS NOT EXIST."), 3u);
    const size_t before = reports.lines().size();
    // The value 9 matches none of the kinds tried above, so there is neither a record nor a known
    // kind to choose a report by.
    listener->onClientOpenStreamFailed(client, 41, static_cast<_StreamType>(9), -979);
    EXPECT_EQ(reports.lines().size(), before);
    EXPECT_EQ(kf->lines.count("4 ****** THE TYPE OF STREAM #41 IS UNKNOWN."), 1u);
}

TEST_F(KFClientEventsTest, SecondScreenStreamLeavesTheCurrentOne)
{
    open(client, 5, kStreamTypeScreenOutput);
    open(client, 6, kStreamTypeScreenOutput);
    // The first screen stream stays current; the second is reported to the application but does
    // not take its place.
    EXPECT_EQ(kf->currentStreamId(), 5u);
    EXPECT_EQ(reports.count("StreamOpened 10.0.0.9 6"), 1u);
    EXPECT_TRUE(kf->isSending());
    // The same id reported twice keeps its first record.
    open(client, 5, kStreamTypeRemoteViewInput);
    EXPECT_EQ(kf->lines.count("4 ****** THE STREAM #5 IS EXIST."), 1u);
    EXPECT_EQ(kf->getStreamType(5), kStreamTypeScreenOutput);
}

TEST_F(KFClientEventsTest, EndingStreamsLeaveNoPointerBehind)
{
    FakeStream* screen = open(client, 5, kStreamTypeScreenOutput, 70);
    FakeStream* vc = open(client, 7, kStreamTypeVideoConferenceInput);
    FakeStream* speaker = open(client, 8, kStreamTypeSpeakerOutput);
    EXPECT_EQ(kf->playbackStarts.load(), 1);
    // Ready needs more than the conference stream: once the speaker stream closes below, this
    // turns false although stream 7 is still open.
    EXPECT_TRUE(kf->isVCReady());
    EXPECT_EQ(kf->currentStreamId(), 5u);
    EXPECT_EQ(kf->vcStreamId(), 7u);
    EXPECT_EQ(kf->speakerStreamId(), 8u);

    close(client, speaker);
    EXPECT_EQ(kf->speakerStreamId(), 0u);
    EXPECT_FALSE(kf->isVCReady());
    // With the stream gone the call must fail with an error and not reach for the ended object.
    // The same check follows for the microphone and the key frame, each after its own stream has
    // closed.
    EXPECT_EQ(kf->SetSpeakerVolume(kUid, 10), eErrorCodeNotExist);
    close(client, vc);
    EXPECT_EQ(kf->vcStreamId(), 0u);
    EXPECT_EQ(kf->SetVCMicrophoneMute(kUid, true), eErrorCodeNotExist);
    close(client, screen);
    EXPECT_EQ(kf->currentStreamId(), 0u);
    EXPECT_EQ(kf->reqKeyFrame(kUid), eErrorCodeNotExist);
    // No mute or key frame request got as far as a stream, so the errors above came before any use
    // of a stale pointer.
    EXPECT_EQ(script.calls.count("mute"), 0u);
    EXPECT_EQ(script.calls.count("reqKeyFrame"), 0u);
}

TEST_F(KFClientEventsTest, VcMuteAfterTheFirstSessionsStreamEndedUsesTheNextOne)
{
    ScriptedClient* second = connected("10.0.0.10");
    ASSERT_NE(second, nullptr);
    FakeStream* first = open(client, 7, kStreamTypeVideoConferenceInput);
    open(second, 9, kStreamTypeVideoConferenceInput);
    // KF keeps one conference stream for all sessions: stream 7 came first, so stream 9 of the
    // second client does not replace it.
    EXPECT_EQ(kf->vcStreamId(), 7u);
    close(client, first);  // the stream object is gone now
    // Stream 9 is still open but does not move up when 7 ends, so the mute fails until a new
    // conference stream, 11, is opened and becomes the current one.
    EXPECT_EQ(kf->SetVCMicrophoneMute("10.0.0.10", true), eErrorCodeNotExist);
    EXPECT_EQ(kf->lines.count("7 Set Microphone Mute is Failed by VCStream in Empty."), 1u);
    open(second, 11, kStreamTypeVideoConferenceInput);
    EXPECT_EQ(kf->SetVCMicrophoneMute("10.0.0.10", true), 0);
    EXPECT_EQ(script.calls.count("mute 11"), 1u);
    EXPECT_EQ(kf->SetVCMicrophoneMute("10.0.0.10", false), 0);
    EXPECT_EQ(script.calls.count("unmute 11"), 1u);
}

TEST_F(KFClientEventsTest, LockMutesTheClientsScreenStreamOnce)
{
    // Brings the registry to unlocked and unmuted, so that the lock event has something to change.
    // This unlock already gives one DeviceUnlocked report, which the counts at the end include.
    ASSERT_EQ(kf->deviceManager()->unlock(kUid), 0);
    ASSERT_EQ(kf->deviceManager()->unmute(kUid, 0), 0);
    open(client, 5, kStreamTypeScreenOutput);
    open(client, 6, kStreamTypeRemoteViewInput);
    listener->onClientLocked(client);
    EXPECT_TRUE(kf->deviceManager()->isLocked(kUid));
    EXPECT_TRUE(kf->deviceManager()->isMuted(kUid));
    // The mute names stream 5, the screen stream, and not the remote view stream 6.
    EXPECT_EQ(kf->lines.count("api TSL::DeviceManager::mute() 10.0.0.9 1 5"), 1u);
    listener->onClientLocked(client);
    // The second lock event finds the device locked and must not call the registry again.
    EXPECT_EQ(kf->lines.count("api TSL::DeviceManager::lock()"), 1u);

    // The registry reports each unlock once: the one above, then the client's.
    listener->onClientUnlocked(client);
    EXPECT_FALSE(kf->deviceManager()->isLocked(kUid));
    EXPECT_EQ(reports.count("DeviceUnlocked 10.0.0.9"), 2u);
    listener->onClientUnlocked(client);
    EXPECT_EQ(reports.count("DeviceUnlocked"), 2u);
}

TEST_F(KFClientEventsTest, ConferenceAvailabilityReachesTheApplication)
{
    listener->onClientVCAvailable(client, true, false, true, false);
    // Unavailability uses the same callback as availability, with all four flags false.
    listener->onClientVCUnavailable(client);
    EXPECT_EQ(reports.count("VCAvailable 1010"), 1u);
    EXPECT_EQ(reports.count("VCAvailable 0000"), 1u);
    listener->onClientStreamVolumeChanged(client, 8, 30);
    // The line ends with the client id 1, the stream id 8 and the volume 30.
    EXPECT_EQ(kf->lines.count("callback TSL::Client::Listener::onClientStreamVolumeChanged() 1 8 30"), 1u);
}

TEST_F(KFClientEventsTest, LogOutAsksToCloseTheScreenStream)
{
    listener->onClientLoggedOut(client);
    // No stream was opened in this test; the request goes out all the same, with 0 as its last
    // number.
    EXPECT_EQ(script.calls.count("closeStream 0"), 1u);
}

TEST_F(KFClientEventsTest, ReleaseDropsEveryStreamPointer)
{
    open(client, 5, kStreamTypeScreenOutput);
    open(client, 7, kStreamTypeVideoConferenceInput);
    open(client, 8, kStreamTypeSpeakerOutput);
    // No closing events come before this, and the stream objects live on in the fixture, so
    // release has to clear the three ids and stop sending by itself.
    kf->release();
    EXPECT_EQ(kf->currentStreamId(), 0u);
    EXPECT_EQ(kf->vcStreamId(), 0u);
    EXPECT_EQ(kf->speakerStreamId(), 0u);
    EXPECT_FALSE(kf->isSending());
}

}  // namespace
}  // namespace TSL::test

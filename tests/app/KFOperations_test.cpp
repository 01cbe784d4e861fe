// KF's commands against scripted clients: arguments, unknown receivers, missing streams, refusals, lost sessions, connect's limits.
#include "KFFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace TSL::test {
namespace {

constexpr const char* kUid = "10.0.0.9";
// These numbers reappear as literals in the client lines below: 5 in "stopStream 5", 77 in
// "reqKeyFrame 77", 6, 7 and 8 in the remote view, conference and speaker lines. Changing one here
// means changing those lines too.
constexpr unsigned int kScreenSid = 5;
constexpr unsigned int kScreenPeer = 77;
constexpr unsigned int kRemoteViewSid = 6;
constexpr unsigned int kVcSid = 7;
constexpr unsigned int kSpeakerSid = 8;

// One command: how to call it, the client call it makes, the stream it needs and, where
// its arguments can be refused, a refused call.
struct Command {
    // Becomes the first half of the generated test name, so it must be unique in the table and a
    // valid identifier.
    const char* name;
    // The UID comes from the test, so one function serves the connected, null and unknown receiver
    // alike.
    std::function<int(KF&, const char* uid)> run;
    // Used twice: as the key under which a result is scripted, and as the text whose matching
    // calls are counted. Several commands share one operation, such as play and startUACStream
    // with "startStream".
    const char* clientOp;    // the scripted client's operation
    const char* clientLine;  // its line on success
    _StreamType needs;       // kStreamTypeNone: works without streams
    // Compared only in the NoStream situation. For stop it is 0, because a missing current stream
    // is logged there and not treated as an error.
    int withoutStream;       // the result when that stream is missing
    // May add up the results of several calls. The sum is only tested for being negative; that no
    // call got through is shown by the unchanged count of client calls.
    std::function<int(KF&)> refused;  // null: only the null UID is refused
};

// Built on the first call and shared afterwards, so the index carried by a test parameter names
// the same entry in the test body and in the name generator.
const std::vector<Command>& Commands()
{
    // The lines hold what KF passes on, not just what the caller gave. Position 0 in play arrives
    // as 1, volume 300 as 255, and the name "x" is replaced by "VC" or "Speaker". pause, resume
    // and mute pass 0 even while stream 5 is open, whereas stop passes the open stream's number.
    // The 48000 and 4800 are the defaults that apply without a configuration file.
    static const std::vector<Command> table = {
        {"logIn", [](KF& k, const char* u) { return k.logIn(u, "user", "secret"); }, "logIn", "logIn user secret 6",
         kStreamTypeNone, 0, nullptr},
        {"logOut", [](KF& k, const char* u) { return k.logOut(u); }, "logOut", "logOut", kStreamTypeNone, 0, nullptr},
        {"play", [](KF& k, const char* u) { return k.play(u, 0); }, "startStream", "startStream 0 1", kStreamTypeNone,
         0, nullptr},
        {"stop", [](KF& k, const char* u) { return k.stop(u); }, "stopStream", "stopStream 5",
         kStreamTypeScreenOutput, 0, nullptr},
        {"pause", [](KF& k, const char* u) { return k.pause(u); }, "pauseStream", "pauseStream 0", kStreamTypeNone, 0,
         nullptr},
        {"resume", [](KF& k, const char* u) { return k.resume(u, 14); }, "resumeStream", "resumeStream 0 14",
         kStreamTypeNone, 0, nullptr},
        {"mute", [](KF& k, const char* u) { return k.mute(u); }, "mute", "mute 0", kStreamTypeNone, 0, nullptr},
        {"unmute", [](KF& k, const char* u) { return k.unmute(u); }, "unmute", "unmute 0", kStreamTypeNone, 0, nullptr},
        {"fullScreen", [](KF& k, const char* u) { return k.fullScreen(u); }, "fullScreen", "fullScreen 0",
         kStreamTypeNone, 0, nullptr},
        {"autoLayout", [](KF& k, const char* u) { return k.autoLayout(u); }, "autoLayout", "autoLayout 0",
         kStreamTypeNone, 0, nullptr},
        {"reqKeyFrame", [](KF& k, const char* u) { return k.reqKeyFrame(u); }, "reqKeyFrame", "reqKeyFrame 77",
         kStreamTypeScreenOutput, eErrorCodeNotExist, nullptr},
        {"forwardMessage", [](KF& k, const char* u) { return k.forwardMessage(u, "{\"A\":1}"); }, "forwardMessage",
         "forwardMessage {\"A\":1}", kStreamTypeNone, 0, nullptr},
        {"disconnect", [](KF& k, const char* u) { return k.disconnect(u); }, "disconnect", "disconnect",
         kStreamTypeNone, 0, nullptr},
        {"openRemoteViewStream", [](KF& k, const char* u) { return k.openRemoteViewStream(u, "rv", 640, 360); },
         "openStream", "openStream 2 rv 640x360 2 44100 1 16 512 0 1 listeners", kStreamTypeNone, 0,
         [](KF& k) { return k.openRemoteViewStream(kUid, "rv", 640, 0) + k.openRemoteViewStream(kUid, "", 640, 360); }},
        {"closeRemoteViewStream", [](KF& k, const char* u) { return k.closeRemoteViewStream(u); }, "closeStream",
         "closeStream 6", kStreamTypeRemoteViewInput, eErrorCodeNotExist, [](KF& k) { return k.closeRemoteViewStream(""); }},
        {"startRemoteViewStream", [](KF& k, const char* u) { return k.startRemoteViewStream(u, nullptr); },
         "startStream", "startStream 6 1", kStreamTypeRemoteViewInput, eErrorCodeNotExist, nullptr},
        {"stopRemoteViewStream", [](KF& k, const char* u) { return k.stopRemoteViewStream(u); }, "stopStream",
         "stopStream 6", kStreamTypeRemoteViewInput, eErrorCodeNotExist, nullptr},
        {"openInputUACStream", [](KF& k, const char* u) { return k.openInputUACStream(u, "x"); }, "openStream",
         "openStream 3 VC 1920x1080 2 48000 1 16 4800 1 1 listeners", kStreamTypeNone, 0,
         [](KF& k) { return k.openInputUACStream(kUid, ""); }},
        {"openOutputSpeakerStream", [](KF& k, const char* u) { return k.openOutputSpeakerStream(u, "x"); },
         "openStream", "openStream 4 Speaker 0x0 0 48000 1 16 4800 1 1 listeners", kStreamTypeNone, 0,
         [](KF& k) { return k.openOutputSpeakerStream(kUid, nullptr); }},
        {"closeUACStream", [](KF& k, const char* u) { return k.closeUACStream(u); }, "closeStream", "closeStream 7",
         kStreamTypeVideoConferenceInput, eErrorCodeNotExist, nullptr},
        {"startUACStream", [](KF& k, const char* u) { return k.startUACStream(u); }, "startStream", "startStream 7 1",
         kStreamTypeVideoConferenceInput, eErrorCodeNotExist, nullptr},
        {"stopUACStream", [](KF& k, const char* u) { return k.stopUACStream(u); }, "stopStream", "stopStream 7",
         kStreamTypeVideoConferenceInput, eErrorCodeNotExist, nullptr},
        {"closeSpeakerStream", [](KF& k, const char* u) { return k.closeSpeakerStream(u); }, "closeStream",
         "closeStream 8", kStreamTypeSpeakerOutput, eErrorCodeNotExist, nullptr},
        {"startSpeakerStream", [](KF& k, const char* u) { return k.startSpeakerStream(u); }, "startStream",
         "startStream 8 1", kStreamTypeSpeakerOutput, eErrorCodeNotExist, nullptr},
        {"stopSpeakerStream", [](KF& k, const char* u) { return k.stopSpeakerStream(u); }, "stopStream",
         "stopStream 8", kStreamTypeSpeakerOutput, eErrorCodeNotExist, nullptr},
        {"SetVCMicrophoneMute", [](KF& k, const char* u) { return k.SetVCMicrophoneMute(u, true); }, "mute", "mute 7",
         kStreamTypeVideoConferenceInput, eErrorCodeNotExist, [](KF& k) { return k.SetVCMicrophoneMute("", true); }},
        {"SetSpeakerMute", [](KF& k, const char* u) { return k.SetSpeakerMute(u, false); }, "unmute", "unmute 8",
         kStreamTypeSpeakerOutput, eErrorCodeNotExist, nullptr},
        // The volume is clamped to 8 bits.
        {"SetSpeakerVolume", [](KF& k, const char* u) { return k.SetSpeakerVolume(u, 300); }, "setStreamVolume",
         "setStreamVolume 8 255", kStreamTypeSpeakerOutput, eErrorCodeNotExist, nullptr},
    };
    return table;
}

enum class Situation { Success, NullUid, BadArguments, UnknownUid, NoStream, Refusal, SessionGone };

const char* SituationName(Situation s)
{
    // Indexed by the enumerator's value, so the order must match Situation. A situation added to
    // the enum without a name here would read past the end or shift the names.
    static const char* const kNames[] = {"Success", "NullUid", "BadArguments", "UnknownUid",
                                         "NoStream", "Refusal", "SessionGone"};
    return kNames[static_cast<int>(s)];
}

// The parameter is an index into Commands() and the situation to put that command in.
class KFCommandTest : public KFTest, public ::testing::WithParamInterface<std::tuple<size_t, Situation>> {
protected:
    void SetUp() override
    {
        KFTest::SetUp();
        start();
        // Set before the connection is made, so that a disconnect report at any later point is
        // recorded.
        kf->m_fnOnClientDisconnected = [this](const char* uid) { reports.add(std::string("disconnected ") + uid); };
        client = connected(kUid);
        // A fatal failure in SetUp keeps the test body from running, so the body may use client
        // without a check. TearDown still runs.
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override
    {
        // kf is a member of the base class and would outlive streams and reports, while its
        // callback writes to reports. Ending it here keeps the callback from reaching a destroyed
        // log.
        kf.reset();  // before the streams it may still name
        streams.clear();
        KFTest::TearDown();
    }

    // Streams of all four kinds reported open by the client.
    void openStreams()
    {
        const unsigned int ucid = client->userClientId();
        // The screen stream is the only one given a peer number; reqKeyFrame is expected to
        // address that peer (77) and not the stream (5).
        streams.push_back(std::make_unique<FakeStream>(kScreenSid, kStreamTypeScreenOutput, ucid, kScreenPeer));
        streams.push_back(std::make_unique<FakeStream>(kRemoteViewSid, kStreamTypeRemoteViewInput, ucid));
        streams.push_back(std::make_unique<FakeStream>(kVcSid, kStreamTypeVideoConferenceInput, ucid));
        streams.push_back(std::make_unique<FakeStream>(kSpeakerSid, kStreamTypeSpeakerOutput, ucid));
        for (auto& stream : streams) {
            // Takes the same path as a real client's report: KF learns of a stream through the
            // listener. It gets a plain pointer while streams keeps ownership, and growth of the
            // vector does not move the stream objects.
            client->listener()->onClientStreamOpened(client, stream.get());
        }
    }

    // Not owned. In SessionGone KF releases this client while the command runs, so the pointer
    // must not be used after that.
    ScriptedClient* client = nullptr;
    std::vector<std::unique_ptr<FakeStream>> streams;
    LineLog reports;
};

TEST_P(KFCommandTest, AnswersAndKeepsOrEndsTheClient)
{
    const Command& command = Commands()[std::get<0>(GetParam())];
    const Situation situation = std::get<1>(GetParam());
    // All other situations have all four streams open, so a failure there comes from the situation
    // itself and not from a missing stream.
    if (situation != Situation::NoStream) {
        openStreams();
    }
    // A baseline rather than an assumed zero: connecting and opening the streams come first, and
    // only calls made by the command itself should count.
    const size_t callsBefore = script.calls.count(command.clientOp);

    int result = 0;
    switch (situation) {
    case Situation::Success:
        EXPECT_EQ(command.run(*kf, kUid), 0);
        // count matches the start of a line, so clientLine may be a prefix, but exactly one
        // recorded call may begin with it.
        EXPECT_EQ(script.calls.count(command.clientLine), 1u) << command.clientLine;
        break;
    case Situation::NullUid:
        EXPECT_EQ(command.run(*kf, nullptr), eErrorCodeInvalid);
        break;
    case Situation::BadArguments:
        if (!command.refused) {
            // The skip also leaves the test function, so the checks after the switch do not run
            // for this combination.
            GTEST_SKIP() << "only the UID is checked";
        }
        EXPECT_LT(command.refused(*kf), 0);
        // "4 L" begins the line that a failed UID lookup writes, as the UnknownUid case shows. Its
        // absence is consistent with arguments being checked first.
        EXPECT_EQ(kf->lines.count("4 L"), 0u) << "refused before the lookup";
        break;
    case Situation::UnknownUid:
        EXPECT_EQ(command.run(*kf, "10.9.9.9"), eErrorCodeNotExist);
        EXPECT_EQ(kf->lines.count("4 L"), 1u);
        EXPECT_NE(kf->lines.matching("4 L")[0].find("CLIENT (UID=10.9.9.9) IS NOT EXIST."), std::string::npos);
        break;
    case Situation::NoStream:
        if (command.needs == kStreamTypeNone) {
            GTEST_SKIP() << "needs no stream";
        }
        EXPECT_EQ(command.run(*kf, kUid), command.withoutStream);
        break;
    case Situation::Refusal:
        // Scripted only now, after SetUp has connected and the streams are open, so just the
        // command under test meets the refusal.
        script.setResult(command.clientOp, eErrorCodeInvalid);
        result = command.run(*kf, kUid);
        EXPECT_EQ(result, eErrorCodeInvalid);
        // The refused call was still made, with the same arguments as on success; the error comes
        // from the client and is handed through unchanged.
        EXPECT_EQ(script.calls.count(command.clientLine), 1u);
        EXPECT_NE(kf->lines.matching("4 ").size(), 0u) << "the failure is logged";
        break;
    case Situation::SessionGone:
        // This is the one client result that KF treats as the end of the session. Any command can
        // meet it, and the checks below then expect the client to be gone, unlike after the
        // eErrorCodeInvalid of Refusal.
        script.setResult(command.clientOp, eErrorCodeNotInitialized);
        EXPECT_EQ(command.run(*kf, kUid), eErrorCodeNotInitialized);
        break;
    }

    if (situation == Situation::NullUid || situation == Situation::BadArguments ||
        situation == Situation::UnknownUid || situation == Situation::NoStream) {
        // These four situations must be settled inside KF, before the client is involved.
        EXPECT_EQ(script.calls.count(command.clientOp), callsBefore) << "the client is not asked";
    }
    if (situation == Situation::SessionGone) {
        // Released (the next command finds no client) and reported as disconnected.
        EXPECT_EQ(kf->getUCIDByUID(kUid), -1);
        EXPECT_EQ(reports.count("disconnected 10.0.0.9"), 1u);
        // Back on standby, the receiver no longer takes up one of the four places that connect
        // counts.
        EXPECT_EQ(kf->deviceManager()->getState(kUid), kDeviceStateStandby);
        EXPECT_EQ(kf->lines.count("api TSL::ObjectRecycler<TSL::Client>::recycle()"), 1u);
    } else {
        // 1 is the number of the first client registered after start. This holds for a successful
        // disconnect and logOut as well: the command only passes the request on, and the entry
        // remains until the client itself reports back.
        EXPECT_EQ(kf->getUCIDByUID(kUid), 1) << "the client stays";
        EXPECT_EQ(reports.count("disconnected"), 0u);
    }
}

// Range excludes its end, so the indices run from 0 to the last entry. With 28 commands and 7
// situations this gives 196 tests, some of which skip themselves. A new table entry is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(
    Table, KFCommandTest,
    ::testing::Combine(::testing::Range<size_t>(0, Commands().size()),
                       ::testing::Values(Situation::Success, Situation::NullUid, Situation::BadArguments,
                                         Situation::UnknownUid, Situation::NoStream, Situation::Refusal,
                                         Situation::SessionGone)),
    [](const auto& info) {
        // Gives names such as play_NullUid. GoogleTest requires them to be unique and made of
        // letters, digits and underscores.
        return std::string(Commands()[std::get<0>(info.param)].name) + "_" + SituationName(std::get<1>(info.param));
    });

using KFOperationsTest = KFTest;

TEST_F(KFOperationsTest, LayoutPositionsOutsideOneToFourteenBecomeOne)
{
    start();
    ASSERT_NE(connected(kUid), nullptr);
    // 0 and 15 lie just outside the two ends of the range, and -3 checks that a negative value is
    // not taken for a large one.
    for (int position : {0, 15, -3}) {
        EXPECT_EQ(kf->play(kUid, position), 0);
        EXPECT_EQ(kf->resume(kUid, position), 0);
    }
    // 14 is the upper end and must pass unchanged. Four recorded lines now begin with "startStream
    // 0 1": three for position 1 and this one, so 4 - 1 = 3 below.
    EXPECT_EQ(kf->play(kUid, 14), 0);
    EXPECT_EQ(script.calls.count("startStream 0 14"), 1u);
    // "startStream 0 1" is also the start of "startStream 0 14".
    EXPECT_EQ(script.calls.count("startStream 0 1") - script.calls.count("startStream 0 14"), 3u);
    // No subtraction is needed here, as resume was never called with 14.
    EXPECT_EQ(script.calls.count("resumeStream 0 1"), 3u);
}

TEST_F(KFOperationsTest, LogInWithoutTokenWritesItsApiLineAndNeverLogsATokenIn)
{
    start();
    ASSERT_NE(connected(kUid), nullptr);
    // An empty token is shown as "(none)" with length 0, where the table's "secret" gives 6.
    EXPECT_EQ(kf->logIn(kUid, "user", ""), 0);
    EXPECT_EQ(script.calls.count("logIn user (none) 0"), 1u);
    EXPECT_EQ(kf->lines.count("api TSL::Client::logIn() 10.0.0.9"), 1u);
    EXPECT_EQ(kf->logIn(kUid, "user", "topsecret"), 0);
    // Still 1 after the second login: a login with a token adds no such line.
    EXPECT_EQ(kf->lines.count("api TSL::Client::logIn()"), 1u);
    // Searches every captured line whatever its level, so a new log statement that prints the
    // token fails here too.
    for (const std::string& line : kf->lines.lines()) {
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    }
}

// The client is connected but has reported no stream. stop then returns 0 without asking the
// client, and the log line is the only trace.
TEST_F(KFOperationsTest, StopWithoutCurrentStreamOnlyLogs)
{
    start();
    ASSERT_NE(connected(kUid), nullptr);
    EXPECT_EQ(kf->stop(kUid), 0);
    EXPECT_EQ(script.calls.count("stopStream"), 0u);
    EXPECT_EQ(kf->lines.count("4 STOP: NO CURRENT STREAM."), 1u);
}

TEST_F(KFOperationsTest, ConferenceStreamsAnnounceTheConfiguredSound)
{
    // Must come before start, because KF reads the file while it is being constructed.
    writeConfig("44100,4410");
    start();
    ASSERT_NE(connected(kUid), nullptr);
    EXPECT_EQ(kf->openInputUACStream(kUid, "anything"), 0);
    EXPECT_EQ(kf->openOutputSpeakerStream(kUid, "anything"), 0);
    // Both streams carry 44100 and 4410 from the file in place of 48000 and 4800. The caller's
    // "anything" appears in neither line.
    EXPECT_EQ(script.calls.count("openStream 3 VC 1920x1080 2 44100 1 16 4410 1 1 listeners"), 1u);
    EXPECT_EQ(script.calls.count("openStream 4 Speaker 0x0 0 44100 1 16 4410 1 1 listeners"), 1u);
}

TEST_F(KFOperationsTest, ConnectRefusalsAreReportedAsFailedConnections)
{
    start();
    LineLog failures;
    kf->m_fnOnClientConnectionFailed = [&](const char* uid, int error) {
        failures.add(std::string(uid) + " " + std::to_string(error));
    };
    // Without a UID there is nothing to report a failure for, so the callback stays silent; the
    // total of 3 at the end depends on that.
    EXPECT_EQ(kf->connect(nullptr), eErrorCodeInvalid);
    // Not in the device table.
    EXPECT_EQ(kf->connect("10.0.0.1"), eErrorCodeNotExist);
    EXPECT_EQ(failures.count("10.0.0.1 -987"), 1u);
    EXPECT_EQ(kf->lines.count("4 L"), 1u);

    // From here on the receiver is in the device table, so the next failures come from later steps
    // of connect.
    ASSERT_EQ(kf->deviceManager()->addDevice("a", nullptr, "10.0.0.1", 42302, false), 0);
    // No client could be made.
    script.openResult = eErrorCodeNoMem;
    EXPECT_EQ(kf->connect("10.0.0.1"), eErrorCodeNoMem);
    EXPECT_EQ(failures.count("10.0.0.1 -993"), 1u);
    // The client's connect refused: the new client goes to the recycler.
    script.openResult = 0;
    script.setResult("connect", eErrorCodeInvalid);
    EXPECT_EQ(kf->connect("10.0.0.1"), eErrorCodeInvalid);
    EXPECT_EQ(failures.count("10.0.0.1 -998"), 1u);
    // The refused client must leave no entry behind, or the later connect would answer
    // eErrorCodeExist.
    EXPECT_EQ(kf->getUCIDByUID("10.0.0.1"), -1);
    EXPECT_TRUE(kf->lines.waitFor("4 CONNECT TO 10.0.0.1:42302 FAILED. UID=10.0.0.1"));

    // Connected: a second connect leaves that client alone and reports nothing.
    script.setResult("connect", 0);
    EXPECT_EQ(kf->connect("10.0.0.1"), 0);
    // One call for the refused attempt and one for this success. The attempt that could not make a
    // client never reached this call.
    EXPECT_EQ(script.calls.count("connect 10.0.0.1:42302"), 2u);
    const int ucid = kf->getUCIDByUID("10.0.0.1");
    EXPECT_EQ(kf->connect("10.0.0.1"), eErrorCodeExist);
    EXPECT_EQ(kf->getUCIDByUID("10.0.0.1"), ucid);
    // The three are -987, -993 and -998. Neither the null UID nor the connect to an already
    // connected receiver adds one.
    EXPECT_EQ(failures.lines().size(), 3u);
}

TEST_F(KFOperationsTest, FourConnectedReceiversRefuseTheFifthButThreeDoNot)
{
    start();
    LineLog maximum;
    kf->m_fnOnOne2ManyMaximumError = [&](const char* uid) { maximum.add(uid); };
    const std::vector<std::string> addresses = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5"};
    for (size_t i = 0; i < addresses.size(); ++i) {
        const char* uid = addresses[i].c_str();
        // The fifth receiver is entered too, so that its refusal comes from the limit and not from
        // an unknown device.
        ASSERT_EQ(kf->deviceManager()->addDevice(uid, nullptr, uid, 42302, false), 0);
        if (i < 4) {
            ASSERT_EQ(kf->connect(uid), 0) << uid;
            // Logged in: the receiver counts as connected.
            kf->client(i)->listener()->onClientLoggedIn(kf->client(i));
            ASSERT_EQ(kf->deviceManager()->getState(uid), kDeviceStateConnected);
        }
    }
    EXPECT_EQ(kf->connect("10.0.1.5"), eErrorCodeBusy);
    EXPECT_EQ(maximum.count("10.0.1.5"), 1u);
    EXPECT_EQ(kf->lines.count("4 ONE TO MANY MAXIMUM ERROR."), 1u);
    // The refusal leaves no client registered, so the same receiver can try again below.
    EXPECT_EQ(kf->getUCIDByUID("10.0.1.5"), -1);

    // One of them drops back to standby: three connected, the fifth may connect.
    kf->client(0)->listener()->onClientDisconnected(kf->client(0));
    EXPECT_EQ(kf->connect("10.0.1.5"), 0);
    EXPECT_EQ(maximum.lines().size(), 1u);
}

}  // namespace
}  // namespace TSL::test

// The receiver's session script on the command channel: announcements, log-in with the PIN-code digest,
// keep-alive, stream requests, fault switches on answers, and every message the receiver can send.
#include <gtest/gtest.h>

#include <functional>

#include "ReceiverFixture.h"

namespace {

using fixture::ReceiverTest;

// Keys a client reads as required from each announcement, with the JSON type it demands.
enum class J { U32, U64, I32, Str, B64, Obj };

// The key pointer is borrowed, so entries are built from string literals, which outlive the test.
struct KeySpec {
    const char* key;
    J type;
};

// Asks for more than presence. Str and B64 also turn down an empty string, and RapidJSON's
// IsUint() is false for a negative number, a fraction or a value above 32 bits. U64 accepts small
// numbers too, since IsUint64() holds for a non-negative integer of whatever size fits.
bool HasKeyOfType(const rapidjson::Value& o, const KeySpec& k) {
    // The object test has to come first, because RapidJSON asserts when HasMember() is called on
    // something that is not an object.
    if (!o.IsObject() || !o.HasMember(k.key)) return false;
    const auto& v = o[k.key];
    switch (k.type) {
    case J::U32: return v.IsUint();
    case J::U64: return v.IsUint64();
    case J::I32: return v.IsInt();
    case J::Str: return v.IsString() && v.GetStringLength() > 0;
    // UnB64 stops at the first character outside the alphabet, so one decoded byte is the least to
    // ask for: "QQ==" yields one, "@@@@" yields none.
    case J::B64: return v.IsString() && v.GetStringLength() > 0 && !scripted::UnB64(v.GetString()).empty();
    case J::Obj: return v.IsObject();
    }
    return false;
}

// Adds nothing to ReceiverTest and only gives the plain tests a suite name, apart from the
// parameterised suites further down.
class ReceiverSession : public ReceiverTest {};

// The client opens the connection and then sends no command, so all three messages must come
// unprompted.
TEST_F(ReceiverSession, AnnouncementsCarryEveryKeyAClientRequires) {
    startReceiver();
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem()));
    struct Announcement {
        const char* method;
        std::vector<KeySpec> keys;
    };
    // The order of this table matters. waitFor() moves past messages of other methods and does not
    // search them again, so the announcements must reach the client in the order listed here.
    const Announcement expected[] = {
        {"SetCapabilities",
         {{"FEATURES", J::U64}, {"FLAGS", J::U32}, {"VERSION", J::U32}, {"WIDTH", J::U32}, {"HEIGHT", J::U32},
          {"NONCE", J::U64}, {"TIMESTAMP", J::U64}, {"OPT", J::Obj}}},
        {"UpdateServerInformations", {{"HOSTNAME", J::B64}, {"MAC", J::Str}, {"MODEL", J::Str}, {"VENDOR", J::Str}}},
        {"SetPinCodeConfig", {{"PIN_CODE_TYPE", J::I32}, {"PIN_CODE_LEN", J::I32}, {"NONCE", J::U64}, {"TIMESTAMP", J::U64}}},
    };
    for (const auto& a : expected) {
        auto doc = cmd.waitFor(a.method, 2000);
        ASSERT_TRUE(doc) << a.method;
        // checksumOk describes only the last packet parsed, so it is read directly after the wait
        // for that message.
        EXPECT_TRUE(cmd.checksumOk);
        EXPECT_FALSE(doc->HasMember("ID")) << a.method << " must be a notification";
        for (const auto& k : a.keys) EXPECT_TRUE(HasKeyOfType((*doc)["PARAMS"], k)) << a.method << " " << k.key;
        if (std::string(a.method) == "SetCapabilities") {
            // Shows that the bit with value 2 is offered by default. Without this, the next test,
            // which expects the bit cleared, could pass on a receiver that never sets it.
            EXPECT_TRUE((*doc)["PARAMS"]["FEATURES"].GetUint64() & 2);
        }
        if (std::string(a.method) == "SetPinCodeConfig") {
            int type = (*doc)["PARAMS"]["PIN_CODE_TYPE"].GetInt();
            EXPECT_GE(type, 1);
            EXPECT_LE(type, 4);
        }
    }
}

// With script.features at 0 the announced FEATURES must lack the bit of value 2. The other bits
// are not looked at.
TEST_F(ReceiverSession, FeatureSwitchClearsTheMediaChannelBit) {
    rcv::Config c = fixture::BaseConfig();
    c.script.features = 0;
    startReceiver(c);
    scripted::Command cmd;
    scripted::ClientCapsImage caps;
    scripted::Heard heard;
    ASSERT_TRUE(connectClient(cmd, caps, heard));
    EXPECT_EQ(heard.features & 2, 0u);
}

// The scripted side works out its session key from the nonces and timestamps of the log-in, and
// the receiver does so with its own code. Equal keys show that both read the same values and put
// them in the same order.
TEST_F(ReceiverSession, AcceptsTheRightDigestAndDerivesTheSameSessionKey) {
    startReceiver();
    scripted::Command cmd;
    auto r = logIn(cmd, "alice");
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.result, 0);
    // An exact value that depends on the configuration startReceiver() uses when it is given none;
    // a different first id there has to be followed here.
    EXPECT_EQ(r.clientId, 17u);
    auto s = mReceiver->session();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->loggedIn);
    EXPECT_EQ(s->userName, "alice");
    EXPECT_EQ(s->clientId, r.clientId);
    EXPECT_EQ(std::memcmp(s->sessionKey.data(), r.sessionKey, 32), 0);
    // Each side's HID nonce is compared in its own direction, so a receiver that swapped the two
    // would fail here.
    EXPECT_EQ(s->clientHidNonce, r.hidNonce);
    EXPECT_EQ(s->receiverHidNonce, r.receiverHidNonce);
    EXPECT_TRUE(s->haveInfo);
    // These are the values ClientInformationsText() sends. APP_NAME travels as Base64, so finding
    // the plain name here also shows that the receiver decoded it.
    EXPECT_EQ(s->info.appName, "VupClient");
    EXPECT_EQ(s->info.appType, 3);
    // A regular log-in must not leave a note in the list; the streamed text prints whatever was
    // noted when this fails.
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// One way to arrive at a wrong digest. The token is mixed into the client's digest, while spoil
// flips a bit of the finished digest, so the spoilt case fails even with the right token.
struct RefusalCase {
    const char* name;
    std::string user;
    rcv::Bytes token;
    bool spoil;
};

// A suite of its own, because GetParam() needs a fixture that derives from WithParamInterface.
class ReceiverLoginRefusals : public ReceiverTest, public testing::WithParamInterface<RefusalCase> {};

// The lambda turns name into the test's name, so each name must be unique in the suite and consist
// of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverLoginRefusals,
                         testing::Values(RefusalCase{"WrongToken", "alice", {'n', 'o', 'p', 'e'}, false},
                                         RefusalCase{"NoToken", "alice", {}, false},
                                         RefusalCase{"SpoiltDigest", "alice", fixture::Token(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes two attempts over one connection. The refusal carries a fresh PIN configuration, and the
// second attempt succeeds only if the client's digest is built from it, so the receiver must
// change its own copy as well and keep the connection open.
TEST_P(ReceiverLoginRefusals, RefusesWithANewPinConfigThatTheNextAttemptMustUse) {
    startReceiver();
    scripted::Command cmd;
    scripted::ClientCapsImage caps;
    scripted::Heard heard;
    ASSERT_TRUE(connectClient(cmd, caps, heard));
    auto r = scripted::LogIn(cmd, caps, heard, GetParam().user, GetParam().token, 1, GetParam().spoil);
    ASSERT_TRUE(r.answered);
    // The refusal arrives inside a RESULT object and not as ERROR, which is why answered is true
    // and the code is found under the inner RESULT key.
    EXPECT_EQ(r.result, rcv::kAccess);
    // For a refused attempt LogIn() hands back just the code and the raw text, so the text is
    // parsed again here. The document must outlive res, which refers into it.
    rapidjson::Document d;
    d.Parse(r.responseText.c_str());
    const auto& res = d["RESULT"];
    for (const char* key : {"PIN_CODE_TYPE", "PIN_CODE_LEN", "NONCE", "TIMESTAMP"}) EXPECT_TRUE(res.HasMember(key)) << key;
    EXPECT_FALSE(res.HasMember("CLIENT_ID"));
    EXPECT_NE(res["NONCE"].GetUint64(), heard.pinNonce);
    // Waits instead of looking once, since the arrival of the answer does not tell whether the
    // event has been recorded yet.
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::LoginRefused, 1000));

    // A client copies that configuration; its next digest uses it.
    heard.pinNonce = res["NONCE"].GetUint64();
    heard.pinTimestamp = res["TIMESTAMP"].GetUint64();
    // Rebuilds the 24-byte image in the layout ReadAnnouncements() uses: type at 0, length at 4,
    // nonce at 8, timestamp at 16. Digest() copies this image and also keys its HMAC with pinNonce
    // and pinTimestamp, so the image and the two fields have to change together.
    scripted::Le(heard.pin, uint32_t(res["PIN_CODE_TYPE"].GetInt()), 4);
    scripted::Le(heard.pin + 4, uint32_t(res["PIN_CODE_LEN"].GetInt()), 4);
    scripted::Le(heard.pin + 8, heard.pinNonce, 8);
    scripted::Le(heard.pin + 16, heard.pinTimestamp, 8);
    // ID 2 keeps this answer apart from the first one. LogIn() draws its own new nonce and
    // timestamp, so nothing but the PIN fields had to be replaced.
    auto again = scripted::LogIn(cmd, caps, heard, "alice", fixture::Token(), 2);
    ASSERT_TRUE(again.answered);
    EXPECT_EQ(again.result, 0);
}

// The counterpart of the refusals above: the digest is right, the policy refuses it all the same,
// and with the time-out code the PIN configuration stays as it was announced.
TEST_F(ReceiverSession, RefusalWithTimeoutCodeKeepsThePinConfig) {
    rcv::Config c = fixture::BaseConfig();
    c.script.login = rcv::LoginPolicy::RefuseAll;
    c.script.refuseResult = rcv::kTimeout;
    startReceiver(c);
    scripted::Command cmd;
    scripted::ClientCapsImage caps;
    scripted::Heard heard;
    ASSERT_TRUE(connectClient(cmd, caps, heard));
    auto r = scripted::LogIn(cmd, caps, heard, "alice", fixture::Token());
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.result, rcv::kTimeout);
    // The session must still hold the nonce the client heard at the start, whereas a kAccess
    // refusal brings a different one.
    EXPECT_EQ(mReceiver->session()->pinConfig.nonce, heard.pinNonce);
}

// Reads the announcements but skips the client's own SetCapabilities before logging in.
TEST_F(ReceiverSession, LogInWithoutCapabilitiesIsRefused) {
    startReceiver();
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem()));
    scripted::Heard heard;
    ASSERT_TRUE(scripted::ReadAnnouncements(cmd, heard));
    // The empty braces make a default ClientCapsImage, which LogIn() uses only to compute the
    // digest; it does not send the capabilities itself.
    auto r = scripted::LogIn(cmd, {}, heard, "alice", fixture::Token());
    ASSERT_TRUE(r.answered);
    EXPECT_LT(r.result, 0);
    auto e = mReceiver->events().waitFor(rcv::EventKind::LoginRefused, 1000);
    ASSERT_TRUE(e);
    // The check on the result accepts any negative code, so the text of the event is what ties the
    // refusal to the message that was left out.
    EXPECT_NE(e->text.find("SetCapabilities"), std::string::npos);
}

// 16777215 is 2^24 - 1, the last id before the counter wraps. The next client gets 1, so 0 is
// passed over.
TEST_F(ReceiverSession, ClientIdsAreHandedOutInTurn) {
    rcv::Config c = fixture::BaseConfig();
    c.script.firstClientId = 16777215;
    startReceiver(c);
    scripted::Command a, b;
    EXPECT_EQ(logIn(a).clientId, 16777215u);
    EXPECT_EQ(logIn(b).clientId, 1u);
    // Both Command objects are still in scope, so neither connection has been closed and the two
    // sessions are counted.
    EXPECT_EQ(mReceiver->sessions().size(), 2u);
}

// Either side sends a SYNC and expects it back as the ACK of a KeepAlive. Answers and the
// receiver's own messages share one method name, so the test tells them apart by the ACK value.
TEST_F(ReceiverSession, AnswersKeepAliveWithTheClientsSyncAndSendsItsOwn) {
    rcv::Config c = fixture::BaseConfig();
    c.script.keepAliveIntervalMs = 100;
    startReceiver(c);
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    // An ACK of 0 has to pass without a note, since the test allows exactly one violation at its
    // end and that one belongs to ACK 99.
    cmd.send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":123456,\"ACK\":0}}");
    bool sawAnswer = false;
    int seen = 0;
    uint64_t lastSync = 0;
    // Ends early once the answer has been seen and three messages have come. The client sent a
    // single KeepAlive, so three in return mean that the receiver's 100 ms timer is sending too.
    // Ten rounds bound the loop if the answer fails to appear.
    for (int i = 0; i < 10 && (!sawAnswer || seen < 3); ++i) {
        auto k = cmd.waitFor("KeepAlive", 1000);
        ASSERT_TRUE(k);
        ++seen;
        sawAnswer |= (*k)["PARAMS"]["ACK"].GetUint64() == 123456;
        lastSync = (*k)["PARAMS"]["SYNC"].GetUint64();
    }
    EXPECT_TRUE(sawAnswer);
    EXPECT_GE(seen, 3);
    // A client acknowledges the receiver's SYNC; anything else is noted.
    cmd.send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":1,\"ACK\":" + std::to_string(lastSync) + "}}");
    cmd.send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":2,\"ACK\":99}}");
    auto v = mReceiver->events().waitFor(rcv::EventKind::Violation, 1000);
    ASSERT_TRUE(v);
    EXPECT_NE(v->text.find("ACK 99"), std::string::npos) << v->text;
    // The count is taken after the event for ACK 99. The valid acknowledgement was sent before
    // that one, so it has been judged by now, and a second entry would mean that it was wrongly
    // noted.
    EXPECT_EQ(mReceiver->violations().size(), 1u) << violationsText();
}

// At 50 ms an unhindered timer would fire about eight times in the 400 ms wait, and the client's
// SYNC asks for an answer besides. The fault must hold back both kinds.
TEST_F(ReceiverSession, WithheldKeepAliveLeavesTheClientInSilence) {
    rcv::Config c = fixture::BaseConfig();
    c.script.keepAliveIntervalMs = 50;
    c.faults.withholdKeepAlive = true;
    startReceiver(c);
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    cmd.send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":5,\"ACK\":0}}");
    EXPECT_FALSE(cmd.waitFor("KeepAlive", 400));
}

// Returns the ID it sent, or -1 when the write fails, and does not wait; callers fetch the answer
// with waitForResponse(). The default nonces 11 and 12 are easy to recognise in the receiver's
// record of the stream.
int OpenStream(scripted::Command& cmd, int id, int type, int videoCodec, int audioCodec, uint64_t vNonce = 11,
               uint64_t aNonce = 12) {
    char b[1024];
    // The string returned by B64() lives until the end of this full expression, so its c_str()
    // stays valid while snprintf reads it. The casts match %llu on platforms where uint64_t is
    // unsigned long.
    std::snprintf(b, sizeof b,
                  "{\"METHOD\":\"OpenStream\",\"ID\":%d,\"PARAMS\":{\"TYPE\":%d,\"NAME\":\"%s\",\"ENCRYPTION_TYPE\":1,"
                  "\"VIDEO_CODEC\":%d,\"WIDTH\":1920,\"HEIGHT\":1080,\"AUDIO_CODEC\":%d,\"SAMPLE_RATE\":48000,"
                  "\"NUM_OF_CHANNELS\":1,\"BITS_PER_CHANNEL\":16,\"FRAMES_PER_CHUNK\":4800,\"POSITION\":1,"
                  "\"VIDEO_NONCE\":%llu,\"AUDIO_NONCE\":%llu}}",
                  id, type, scripted::B64("SCREEN0").c_str(), videoCodec, audioCodec, (unsigned long long)vNonce,
                  (unsigned long long)aNonce);
    return cmd.send(b) ? id : -1;
}

// Takes one stream from opening to closing. Steps sent with an ID are awaited through their
// answer, and those sent as notifications through the receiver's events.
TEST_F(ReceiverSession, OpensAndControlsAStream) {
    startReceiver();
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    OpenStream(cmd, 5, 1, 2, 1);
    auto r = cmd.waitForResponse(5, 2000);
    ASSERT_TRUE(r);
    const auto& res = (*r)["RESULT"];
    // The member test comes first because operator[] on a missing key trips an assertion in
    // RapidJSON.
    ASSERT_TRUE(res.HasMember("STREAM_ID") && res["STREAM_ID"].IsUint());
    // The literal messages below address the stream as 101, so a different first id would break
    // all of them.
    EXPECT_EQ(res["STREAM_ID"].GetUint(), 101u);
    EXPECT_TRUE(res["VIDEO_NONCE"].IsUint64());
    EXPECT_TRUE(res["AUDIO_NONCE"].IsUint64());
    auto st = mReceiver->stream(101);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->name, "SCREEN0");
    EXPECT_EQ(st->clientVideoNonce, 11u);
    // scripted::Data enciphers with the receiver's nonce, so the value in the answer has to be the
    // one the receiver keeps, or the two ends could not read each other's media.
    EXPECT_EQ(st->receiverVideoNonce, res["VIDEO_NONCE"].GetUint64());
    EXPECT_FALSE(st->input);

    cmd.send("{\"METHOD\":\"StartStream\",\"ID\":6,\"PARAMS\":{\"STREAM_ID\":101,\"POSITION\":1}}");
    auto started = cmd.waitForResponse(6, 2000);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["RESULT"]["STREAM_ID"].GetUint(), 101u);
    EXPECT_FALSE((*started)["RESULT"].HasMember("ERROR_CODE"));
    // Read without a wait, so the receiver must have set the state before it answers.
    EXPECT_EQ(mReceiver->stream(101)->state, rcv::StreamState::Started);

    cmd.send("{\"METHOD\":\"MuteStream\",\"PARAMS\":{\"STREAM_ID\":101}}");
    // MuteStream goes out without an ID and gets no answer. The event marks the moment from which
    // the muted flag can be read.
    ASSERT_TRUE(mReceiver->events().waitFor([](const rcv::Event& e) { return e.text == "muted"; }, 1000));
    EXPECT_TRUE(mReceiver->stream(101)->muted);
    cmd.send("{\"METHOD\":\"UnmuteStream\",\"ID\":8,\"PARAMS\":{\"STREAM_ID\":101}}");
    ASSERT_TRUE(cmd.waitForResponse(8, 2000));
    EXPECT_FALSE(mReceiver->stream(101)->muted);

    cmd.send("{\"METHOD\":\"PauseStream\",\"PARAMS\":{\"STREAM_ID\":101}}");
    ASSERT_TRUE(mReceiver->events().waitFor([](const rcv::Event& e) { return e.text == "paused"; }, 1000));
    cmd.send("{\"METHOD\":\"CloseStream\",\"PARAMS\":{\"STREAM_ID\":101,\"REASON\":0}}");
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::StreamClosed, 1000));
    // A closed stream stays on record: stream(101) must still return a value, now in the Closed
    // state.
    EXPECT_EQ(mReceiver->stream(101)->state, rcv::StreamState::Closed);
    EXPECT_TRUE(mReceiver->violations().empty()) << violationsText();
}

// Both refusals come back as ERROR, with a code for each cause. The log-in in between runs over
// the same connection, so the early request must not have ended the session.
TEST_F(ReceiverSession, RefusesStreamsBeforeLogInAndControlsOfUnknownStreams) {
    startReceiver();
    scripted::Command cmd;
    scripted::ClientCapsImage caps;
    scripted::Heard heard;
    ASSERT_TRUE(connectClient(cmd, caps, heard));
    OpenStream(cmd, 3, 1, 2, 1);
    auto r = cmd.waitForResponse(3, 2000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ERROR"].GetInt(), rcv::kAccess);
    ASSERT_EQ(scripted::LogIn(cmd, caps, heard, "alice", fixture::Token(), 4).result, 0);
    cmd.send("{\"METHOD\":\"StartStream\",\"ID\":7,\"PARAMS\":{\"STREAM_ID\":555,\"POSITION\":1}}");
    auto s = cmd.waitForResponse(7, 2000);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["ERROR"].GetInt(), rcv::kNotExist);
    // One entry for the OpenStream before log-in and one for stream 555. Answering with an ERROR
    // does not spare the client the note.
    EXPECT_EQ(mReceiver->violations().size(), 2u) << violationsText();
}

// ---- fault switches on answers ----

TEST_F(ReceiverSession, WithheldErroredAndDelayedAnswers) {
    // Faults are keyed by method name, so OpenStream can fail while StartStream is merely late.
    rcv::Config c = fixture::BaseConfig();
    c.faults.errorResponse["OpenStream"] = rcv::kCancel;
    c.faults.responseDelayMs["StartStream"] = 300;
    startReceiver(c);
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    OpenStream(cmd, 9, 1, 2, 1);
    auto r = cmd.waitForResponse(9, 2000);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ERROR"].GetInt(), rcv::kCancel);

    // Edits a copy and puts it back whole. Only errorResponse is cleared, so the 300 ms delay for
    // StartStream stays in force and still applies to request 12.
    rcv::Faults f = mReceiver->faults();
    f.errorResponse.clear();
    f.withholdResponse.insert("OpenStream");
    mReceiver->setFaults(f);
    OpenStream(cmd, 10, 1, 2, 1);
    EXPECT_FALSE(cmd.waitForResponse(10, 300));

    f.withholdResponse.clear();
    mReceiver->setFaults(f);
    OpenStream(cmd, 11, 1, 2, 1);
    auto ok = cmd.waitForResponse(11, 2000);
    ASSERT_TRUE(ok);
    // Taken from the answer and not assumed to be 101, since the request whose answer was withheld
    // may have opened a stream as well.
    const uint32_t sid = (*ok)["RESULT"]["STREAM_ID"].GetUint();
    cmd.send("{\"METHOD\":\"StartStream\",\"ID\":12,\"PARAMS\":{\"STREAM_ID\":" + std::to_string(sid) +
             ",\"POSITION\":1}}");
    // 100 ms lies within the 300 ms delay, so nothing may come yet. The second wait then finds the
    // same answer, which shows that it was late and not lost.
    EXPECT_FALSE(cmd.waitForResponse(12, 100));
    EXPECT_TRUE(cmd.waitForResponse(12, 2000));
}

// open() must still succeed, so the silence begins only after the TLS handshake. next() is used in
// place of waitFor() so that a message of whatever method fails the test.
TEST_F(ReceiverSession, SilentReceiverSendsNothingAfterTls) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.silent = true;
    startReceiver(c);
    scripted::Command cmd;
    const auto& pki = fixture::Pki();
    ASSERT_TRUE(cmd.open(mReceiver->port(), mSecrets, pki.caCertPem(), pki.clientCertPem(), pki.clientKeyPem()));
    EXPECT_FALSE(cmd.next(400));
}

TEST_F(ReceiverSession, DropsTheConnectionOnAMethodOrOnDemand) {
    rcv::Config c = fixture::BaseConfig();
    c.faults.dropOnMethod.insert("LogIn");
    startReceiver(c);
    scripted::Command first;
    auto r = logIn(first);
    EXPECT_FALSE(r.answered);
    // Tells a dropped connection from an answer that merely failed to come in time, as answered is
    // false in both cases.
    EXPECT_TRUE(first.ended);
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::SessionClosed, 1000));

    // Replaces the whole set of faults with the defaults; otherwise the second log-in would be
    // dropped as well.
    mReceiver->setFaults({});
    scripted::Command second;
    ASSERT_EQ(logIn(second).result, 0);
    // Taken before dropSession(), so that the wait below cannot be satisfied by the SessionClosed
    // event of the first connection.
    const size_t mark = mReceiver->events().size();
    EXPECT_EQ(mReceiver->dropSession(), rcv::kOk);
    for (int i = 0; i < 20 && !second.ended; ++i) second.next(100);  // what was in flight, then the end
    EXPECT_TRUE(second.ended);
    ASSERT_TRUE(mReceiver->events().waitFor(rcv::EventKind::SessionClosed, 1000, mark));
    // With the only session gone there is nothing left to drop.
    EXPECT_EQ(mReceiver->dropSession(), rcv::kNotExist);
}

// ---- what a client sends, judged ----

struct ClientMessageCase {
    const char* name;
    std::string text;
    const char* violationPart;  // nullptr: well-formed
};

class ReceiverClientMessages : public ReceiverTest, public testing::WithParamInterface<ClientMessageCase> {};

// Each violationPart is a fragment of the receiver's wording, so rewording a note there means
// changing it here. SetStreamLayoutPostition, spelt that way, is the name the receiver knows: it
// is judged by its position of 15, while the corrected spelling counts as an unknown method. The
// value 1.0 is refused where an integer belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverClientMessages,
    testing::Values(
        ClientMessageCase{"WellFormedModeratorRequest",
                          R"({"METHOD":"Req2SetStreamLayoutPosition","PARAMS":{"CLIENT_ID":7,"STREAM_ID":2,"POSITION":4}})",
                          nullptr},
        ClientMessageCase{"ControlOfUnknownStream", R"({"METHOD":"SetStreamVolume","PARAMS":{"STREAM_ID":7,"VOLUME":40}})",
                          "no stream"},
        ClientMessageCase{"MissingKey", R"({"METHOD":"LogOut","PARAMS":{}})", "lacks TIMESTAMP"},
        ClientMessageCase{"NegativeUnsigned", R"({"METHOD":"StopStream","PARAMS":{"STREAM_ID":-1}})", "STREAM_ID"},
        ClientMessageCase{"FractionForInteger", R"({"METHOD":"KeepAlive","PARAMS":{"SYNC":1.0,"ACK":0}})", "SYNC"},
        ClientMessageCase{"PositionOutOfRange", R"({"METHOD":"SetStreamLayoutPostition","PARAMS":{"STREAM_ID":1,"POSITION":15}})",
                          "outside"},
        ClientMessageCase{"CorrectedSpellingIsUnknown",
                          R"({"METHOD":"SetStreamLayoutPosition","PARAMS":{"STREAM_ID":1,"POSITION":1}})", "unknown method"},
        ClientMessageCase{"RequestSentAsNotification", R"({"METHOD":"UnmuteStream","PARAMS":{"STREAM_ID":1}})",
                          "must be a request"},
        ClientMessageCase{"NotificationSentWithId", R"({"METHOD":"ByeBye","ID":4,"PARAMS":0})", "must be a notification"},
        ClientMessageCase{"BadBase64", R"({"METHOD":"UpdateClientInformations","PARAMS":{"APP_NAME":"@@@@","APP_VERSION":"1","MODEL":"*","VENDOR":"K","OS_TYPE":3,"APP_TYPE":3}})",
                          "Base64"},
        ClientMessageCase{"NotAnEnvelope", R"({"HELLO":1})", "envelope"},
        ClientMessageCase{"ParamsWhereNoneBelong", R"({"METHOD":"Req2StopAll","PARAMS":{}})", "carries PARAMS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverClientMessages, JudgesEachMessageAgainstTheTable) {
    startReceiver();
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    // Makes the search below start after the events of the log-in, which include messages of their
    // own.
    const size_t before = mReceiver->events().size();
    cmd.send(GetParam().text);
    ASSERT_TRUE(mReceiver->events().waitFor(
        [&](const rcv::Event& e) { return e.kind == rcv::EventKind::MessageReceived && e.text == GetParam().text; },
        2000, before));
    // Any violation is added before the next message is read; a second message marks the point.
    cmd.send("{\"METHOD\":\"Req2MuteAll\"}");
    // The marker must be well-formed itself, since a violation of its own would fail the case that
    // expects none.
    ASSERT_TRUE(mReceiver->waitForMessage("Req2MuteAll", 2000));
    auto v = mReceiver->violations();
    if (!GetParam().violationPart) {
        EXPECT_TRUE(v.empty()) << violationsText();
        return;
    }
    ASSERT_FALSE(v.empty());
    // front() is the oldest violation, so this relies on a log-in that leaves none; an earlier
    // entry would be compared in its place.
    EXPECT_NE(v.front().text.find(GetParam().violationPart), std::string::npos) << v.front().text;
}

// ---- what the receiver sends ----

struct SendCase {
    const char* name;
    // Returns the receiver's result code, which the test compares with kOk before it waits for the
    // message.
    std::function<int(rcv::TestReceiver&)> send;
    const char* method;
    // Returns void because GoogleTest's ASSERT macros need that. A failed ASSERT leaves only the
    // check itself, so it protects the lines that follow it there.
    std::function<void(const rapidjson::Document&)> check;
};

class ReceiverMessagesSent : public ReceiverTest, public testing::WithParamInterface<SendCase> {};

// Needs a message that has PARAMS, as RapidJSON asserts on a missing key. Checks of bare messages
// such as Lock look at the document itself.
const rapidjson::Value& P(const rapidjson::Document& d) { return d["PARAMS"]; }

rcv::StreamInformation Info(uint32_t cid, uint32_t sid, const std::string& name = "", int32_t st = 0, uint64_t ts = 0) {
    rcv::StreamInformation i;
    i.clientId = cid;
    i.streamId = sid;
    i.name = name;
    i.st = st;
    i.ts = ts;
    return i;
}

// The binary part doubles as the expected value, because the test compares it with what the client
// received; the empty default stands for no binary part.
rcv::SendOptions Options(bool spoil, bool byteAtATime, bool longHeader = false, rcv::Bytes binary = {}) {
    rcv::SendOptions o;
    o.spoilChecksum = spoil;
    o.byteAtATime = byteAtATime;
    o.longHeader = longHeader;
    o.binary = std::move(binary);
    return o;
}

// Each row holds an action, the METHOD it must produce and a check of its content. The METHOD need
// not resemble the call: sendStreamRequest() with Start has to arrive as ReqStartStream.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReceiverMessagesSent,
    testing::Values(
        SendCase{"StreamReady", [](rcv::TestReceiver& r) { return r.sendStreamReady(101); }, "StreamReady",
                 [](const rapidjson::Document& d) { EXPECT_EQ(P(d)["STREAM_ID"].GetUint(), 101u); }},
        SendCase{"StreamError", [](rcv::TestReceiver& r) { return r.sendStreamError(101, -988); }, "StreamError",
                 [](const rapidjson::Document& d) {
                     EXPECT_EQ(P(d)["STREAM_ID"].GetUint(), 101u);
                     EXPECT_EQ(P(d)["ERROR_CODE"].GetInt(), -988);
                 }},
        SendCase{"LayoutChanged",
                 [](rcv::TestReceiver& r) {
                     // The position, y and the number of projectings are left unset, yet the check
                     // wants their keys in the message, while FPS_MAXIMUM must stay out.
                     rcv::LayoutChange c;
                     c.streamId = 101;
                     c.x = 960;
                     c.width = 960;
                     c.height = 540;
                     return r.sendStreamLayoutChanged(c);
                 },
                 "StreamLayoutChanged",
                 [](const rapidjson::Document& d) {
                     for (const char* k : {"STREAM_ID", "POSITION", "X", "Y", "WIDTH", "HEIGHT", "NUM_OF_PROJECTINGS"})
                         EXPECT_TRUE(P(d).HasMember(k)) << k;
                     EXPECT_EQ(P(d)["X"].GetInt(), 960);
                     EXPECT_FALSE(P(d).HasMember("FPS_MAXIMUM"));
                 }},
        SendCase{"Lock", [](rcv::TestReceiver& r) { return r.sendLock(); }, "Lock",
                 [](const rapidjson::Document& d) { EXPECT_FALSE(d.HasMember("PARAMS")); }},
        SendCase{"RemoteViewEnable", [](rcv::TestReceiver& r) { return r.sendSetRemoteViewEnable(true); },
                 "SetRemoteViewEnable", [](const rapidjson::Document& d) { EXPECT_TRUE(d["PARAMS"].IsTrue()); }},
        SendCase{"KickOut", [](rcv::TestReceiver& r) { return r.sendKickOut(2); }, "KickOut",
                 [](const rapidjson::Document& d) { EXPECT_EQ(d["PARAMS"].GetInt(), 2); }},
        SendCase{"ReqStart", [](rcv::TestReceiver& r) { return r.sendStreamRequest(rcv::StreamRequest::Start, 101, 3); },
                 "ReqStartStream",
                 [](const rapidjson::Document& d) {
                     // The position is present because the call passed 3. The key-frame request
                     // below passes none and must arrive without the key.
                     EXPECT_EQ(P(d)["STREAM_ID"].GetUint(), 101u);
                     EXPECT_EQ(P(d)["POSITION"].GetInt(), 3);
                 }},
        SendCase{"ReqKeyFrame", [](rcv::TestReceiver& r) { return r.sendStreamRequest(rcv::StreamRequest::KeyFrame, 101); },
                 "ReqKeyFrame", [](const rapidjson::Document& d) { EXPECT_FALSE(P(d).HasMember("POSITION")); }},
        SendCase{"RemoteViewCount", [](rcv::TestReceiver& r) { return r.sendRemoteViewCount(4); },
                 "NotifyRemoteViewCount", [](const rapidjson::Document& d) { EXPECT_EQ(d["PARAMS"].GetInt(), 4); }},
        SendCase{"ModeratorInformations",
                 [](rcv::TestReceiver& r) {
                     // The second record carries only its two ids, which shows that a stream with
                     // nothing else filled in is still listed.
                     return r.sendModeratorInformations({Info(7, 2, "SCREEN0", 1, 99), Info(1, 5)}, 1, 2);
                 },
                 "NotifyModeratorInformations",
                 [](const rapidjson::Document& d) {
                     // Stops the check on a wrong type, since Size() on something other than an
                     // array trips a RapidJSON assertion.
                     ASSERT_TRUE(P(d)["streams"].IsArray());
                     EXPECT_EQ(P(d)["streams"].Size(), 2u);
                     EXPECT_EQ(P(d)["streams"][0]["cid"].GetInt(), 7);
                     EXPECT_EQ(P(d)["rv"]["ct"].GetInt(), 2);
                 }},
        SendCase{"StreamNotice",
                 [](rcv::TestReceiver& r) {
                     return r.sendStreamNotice(rcv::StreamNotice::StreamStarted, Info(7, 2, "SCREEN0", 3));
                 },
                 "NotifyStreamStarted",
                 [](const rapidjson::Document& d) {
                     // The name is plain text in this message, unlike the Base64 NAME of an
                     // OpenStream request.
                     EXPECT_EQ(std::string(P(d)["stream"]["name"].GetString()), "SCREEN0");
                     EXPECT_EQ(P(d)["stream"]["st"].GetInt(), 3);
                 }},
        SendCase{"ForwardServerMessage", [](rcv::TestReceiver& r) { return r.sendForwardServerMessage("{\"a\":1}"); },
                 "ForwardServerMessage",
                 [](const rapidjson::Document& d) { EXPECT_EQ(P(d)["FORWARD_MESSAGE"]["a"].GetInt(), 1); }},
        SendCase{"VcAvailable", [](rcv::TestReceiver& r) { return r.sendVcAvailable(true, false, true); }, "VCAvailable",
                 [](const rapidjson::Document& d) {
                     EXPECT_TRUE(P(d)["UVC"].IsTrue());
                     EXPECT_TRUE(P(d)["UAC"].IsFalse());
                     EXPECT_FALSE(P(d).HasMember("OCCUPY"));
                 }},
        SendCase{"ChannelReset", [](rcv::TestReceiver& r) { return r.sendChannelReset(101, -989, 2); },
                 "NotifyChannelReset",
                 [](const rapidjson::Document& d) {
                     // The call takes the reason before the channel type. The distinct values -989
                     // and 2 would expose a swap.
                     EXPECT_EQ(P(d)["CHANNEL_TYPE"].GetInt(), 2);
                     EXPECT_EQ(P(d)["REASON"].GetInt(), -989);
                 }},
        SendCase{"PinCodeConfigAgain", [](rcv::TestReceiver& r) { return r.sendPinCodeConfig(); }, "SetPinCodeConfig",
                 [](const rapidjson::Document& d) { EXPECT_TRUE(P(d)["NONCE"].IsUint64()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReceiverMessagesSent, ReachesTheClientAsAWellFormedNotification) {
    startReceiver();
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    ASSERT_EQ(GetParam().send(*mReceiver), rcv::kOk);
    // waitFor() passes over other messages the receiver sends meanwhile. For the repeated
    // SetPinCodeConfig, the announced one was already consumed during log-in, so the one found
    // here is new.
    auto d = cmd.waitFor(GetParam().method, 2000);
    ASSERT_TRUE(d);
    EXPECT_TRUE(cmd.checksumOk);
    EXPECT_FALSE(d->HasMember("ID"));
    GetParam().check(*d);
}

// Pairs a way of framing with the verdict the client's parser should reach; only the spoilt
// checksum is expected to give false.
struct FramingCase {
    const char* name;
    rcv::SendOptions options;
    bool checksumOk;
};

class ReceiverSendOptions : public ReceiverTest, public testing::WithParamInterface<FramingCase> {};

INSTANTIATE_TEST_SUITE_P(Options, ReceiverSendOptions,
                         testing::Values(FramingCase{"ByteAtATime", Options(false, true), true},
                                         FramingCase{"SpoiltChecksum", Options(true, false), false},
                                         FramingCase{"LongHeaderWithBinary", Options(false, false, true, {1, 2, 3}), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The text must get through in each case, a spoilt checksum included, because Command::next()
// records a mismatch and still returns the text.
TEST_P(ReceiverSendOptions, TextArrivesWithTheFramingAsked) {
    startReceiver();
    scripted::Command cmd;
    ASSERT_EQ(logIn(cmd).result, 0);
    ASSERT_EQ(mReceiver->sendText("{\"METHOD\":\"Unlock\"}", GetParam().options), rcv::kOk);
    auto d = cmd.waitFor("Unlock", 3000);
    ASSERT_TRUE(d);
    EXPECT_EQ(cmd.checksumOk, GetParam().checksumOk);
    // lastBinary is assigned anew with each packet and is empty after a short header, so the
    // comparison also holds for the cases without a binary part.
    EXPECT_EQ(cmd.lastBinary, GetParam().options.binary);
}

// The last argument picks the session, numbered in the order of connecting: 1 is the first client,
// and 9 does not exist.
TEST_F(ReceiverSession, ActionsAddressTheSessionAsked) {
    startReceiver();
    scripted::Command a, b;
    ASSERT_EQ(logIn(a).result, 0);
    ASSERT_EQ(logIn(b).result, 0);
    ASSERT_EQ(mReceiver->sendKickOut(1, 1), rcv::kOk);
    EXPECT_TRUE(a.waitFor("KickOut", 2000));
    // The short wait is enough, as the first client has already received its copy by now.
    EXPECT_FALSE(b.waitFor("KickOut", 200));
    EXPECT_EQ(mReceiver->sendKickOut(1, 9), rcv::kNotExist);
    // Each client sent its capabilities once while logging in. Without a session number the search
    // covers both sessions, with 2 only the second.
    EXPECT_EQ(mReceiver->messages("SetCapabilities").size(), 2u);
    EXPECT_EQ(mReceiver->messages("SetCapabilities", 2).size(), 1u);
}

}  // namespace

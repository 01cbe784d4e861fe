// Faults of the receiver around a stream: "OpenStream" withheld, late or refused, data channels refused or silent, "StreamReady" that never comes, "StreamError", stream-control answers withheld or late, data channels dropped or spoiled while frames flow, the session dropped under a sender waiting for an acknowledgement, and malformed packets on the conference input.
#include "FaultSession.h"

#include <functional>
#include <shared_mutex>

namespace TSL::fault {
namespace {

using Names = std::vector<std::string>;
using Mode = rcv::HandshakeFault::Mode;

// With the request time-out at 400 ms, an answer held back for 1000 ms arrives about 600 ms after
// the client has given the request up.
constexpr int kLateMs = 1000;  // later than every shortened limit
// FaultSessionTest::expectReconnects waits for the same number written as a plain 3, so a session
// with another connection needs both changed.
constexpr int kConnectionsOfASession = 3;  // command, HID and media
constexpr int kFrameSize = 4096;

// Starts a case from a logged-in session, so that its three connections and the reports made so
// far are the baseline a fault is measured against.
class StreamFaultTest : public FaultSessionTest {
protected:
    void SetUp() override {
        FaultSessionTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the code would go on to connect with a receiver or client that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        connect();
        logIn();
        // This is an index into the filtered list that reports() builds, not into the listener's
        // raw calls. reports(start) therefore leaves out what connecting and logging in reported.
        start = reports().size();
    }

    // The logged-in session's connections are all the client holds: no stream channel is left.
    void expectNoStreamChannels() {
        // Channels are closed on other threads than the test's, so the count is polled every 5 ms
        // until it settles or 10 seconds have passed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        int held = Hold(receiver->port()).connections;
        // The comparison is for equality: a stream's video or audio connection left open keeps the
        // count too high, and a lost session connection keeps it too low. Either one ends in the
        // failure below.
        while (held != idle.connections + kConnectionsOfASession && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            held = Hold(receiver->port()).connections;
        }
        EXPECT_EQ(held, idle.connections + kConnectionsOfASession);
    }

    // The receiver's number of the client's latest screen stream.
    uint32_t receiverStreamId() {
        // The receiver and the client number streams separately. The receiver's own calls need
        // this number, while the client's and the listener's calls take the local id. Without a
        // stream the expectation fails and 0 is returned.
        const auto stream = receiver->latestStream(kStreamTypeScreenOutput);
        EXPECT_TRUE(stream);
        return stream ? stream->id : 0;
    }

    // The count covers the receiver's whole event log since it started, not new events alone. A
    // caller that wants a reopening must take channelUps first and wait for that number plus one.
    bool waitForChannelUps(rcv::ChannelKind kind, size_t count) {
        return receiver->events().waitForCount(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; }, count,
            kWaitMs);
    }
    // Gives the baseline for waitForChannelUps. Take it before causing the fault, or a quick
    // reopening is already included and the wait for one more runs out.
    size_t channelUps(rcv::ChannelKind kind) const {
        return receiver->events().count(
            [&](const rcv::Event& e) { return e.kind == rcv::EventKind::ChannelUp && e.channel == kind; });
    }

    size_t start = 0;  // reports before the fault
};

// ---- Opening ----

struct OpenFault {
    const char* name;
    // Fills in an otherwise default set of faults, which the test then hands to the receiver
    // before it requests the stream.
    std::function<void(rcv::Faults&)> arrange;
    int code;  // of the one onClientOpenStreamFailed
};
// GoogleTest finds this function through the parameter's namespace. Without it a failing case
// would be printed as the raw bytes of the structure.
void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

class OpenFaultTest : public StreamFaultTest, public ::testing::WithParamInterface<OpenFault> {};

// The first three rows spoil the answer to the request, the others the handshake of one data
// channel after a good answer. A refusal or error answer must come through with the receiver's own
// code, silence as a time-out and a bad checksum as invalid.
const OpenFault kOpenFaults[] = {
    {"AnswerWithheld", [](rcv::Faults& f) { f.withholdResponse.insert("OpenStream"); }, eErrorCodeTimeout},
    {"AnswerAfterTheTimeOut", [](rcv::Faults& f) { f.responseDelayMs["OpenStream"] = kLateMs; }, eErrorCodeTimeout},
    {"ErrorAnswer", [](rcv::Faults& f) { f.errorResponse["OpenStream"] = eErrorCodeNoResources; },
     eErrorCodeNoResources},
    {"VideoChannelRefused",
     [](rcv::Faults& f) { f.handshake[rcv::ChannelKind::Video] = {Mode::Refuse, rcv::kAccess, 0, -1}; },
     eErrorCodeAccess},
    {"AudioChannelRefused",
     [](rcv::Faults& f) { f.handshake[rcv::ChannelKind::Audio] = {Mode::Refuse, rcv::kBusy, 0, -1}; },
     eErrorCodeBusy},
    {"VideoHandshakeNeverAnswered",
     [](rcv::Faults& f) { f.handshake[rcv::ChannelKind::Video] = {Mode::Silent, 0, 0, -1}; }, eErrorCodeTimeout},
    {"AudioHandshakeWithBadChecksum",
     [](rcv::Faults& f) { f.handshake[rcv::ChannelKind::Audio] = {Mode::BadChecksum, 0, 0, -1}; },
     eErrorCodeInvalid},
};

// Lets one open fail, checks that its channels are gone, then opens again on the same session. The
// second open shows that the failure left no state behind that blocks a new stream.
TEST_P(OpenFaultTest, FailsTheStreamOnceLeavesNothingOpenAndTheNextOpenSucceeds) {
    rcv::Faults faults;
    GetParam().arrange(faults);
    receiver->setFaults(faults);
    ASSERT_EQ(requestScreenStream(), 0);
    const auto failed = listener.waitFor("onClientOpenStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, GetParam().code);
    EXPECT_EQ(failed->type, kStreamTypeScreenOutput);
    // The failure is reported after about 400 ms but the answer leaves at 1000 ms. Without this
    // wait the checks below would run before the late answer had any chance to do harm.
    if (faults.responseDelayMs.count("OpenStream") != 0) {
        // The late answer must open nothing.
        ASSERT_TRUE(receiver->events().waitFor(
            [](const rcv::Event& e) {
                // The late answer is recognised by the nonce in its text, which tells it from
                // other messages the receiver sends.
                return e.kind == rcv::EventKind::MessageSent && e.text.find("\"VIDEO_NONCE\"") != std::string::npos;
            },
            kWaitMs));
    }
    expectNoStreamChannels();
    // The faults stay in force until they are replaced, so they must be cleared before the second
    // open or it would fail in the same way.
    receiver->setFaults({});
    EXPECT_NE(openScreenStream(), 0u);
    // Comparing the whole list, rather than looking for single names, also catches a second
    // failure report or a stray one between the two.
    EXPECT_EQ(reports(start), (Names{"onClientOpenStreamFailed", "onClientStreamOpened"}));
    // Closed behind the report, before anything later happened.
    EXPECT_EQ(manager.getStreamType(failed->streamId), kStreamTypeNone) << "the failed stream is gone";
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

// The generated name becomes part of the test's name, so a row's name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(OpenStream, OpenFaultTest, ::testing::ValuesIn(kOpenFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream the application never heard opened fails as an open does.
TEST_F(StreamFaultTest, StreamNeverReadyFailsAtTheAttachTimeOut) {
    rcv::Faults faults;
    faults.withholdStreamReady = true;
    receiver->setFaults(faults);
    ASSERT_EQ(requestScreenStream(), 0);
    // The clock may move only once the open is past its answer and its audio channel is up, so
    // that what the stream still lacks is the withheld "StreamReady".
    ASSERT_TRUE(waitForChannelUps(rcv::ChannelKind::Audio, 1));
    // Stops one hook interval short of the limit, and the next call moves two further, ending one
    // interval past it. For a limit of ten intervals the checks would fall at nine and eleven, so
    // neither depends on what happens at exactly ten.
    advance(Client::kAttachTimeoutMs - Client::kEventLoopHookIntervalMs);
    EXPECT_EQ(reports(start), Names{}) << "not yet";
    advance(2 * Client::kEventLoopHookIntervalMs);
    const auto failed = listener.waitFor("onClientOpenStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, eErrorCodeTimeout);
    EXPECT_EQ(failed->type, kStreamTypeScreenOutput);
    expectNoStreamChannels();
    receiver->setFaults({});
    EXPECT_NE(openScreenStream(), 0u);
    EXPECT_EQ(reports(start), (Names{"onClientOpenStreamFailed", "onClientStreamOpened"}));
    EXPECT_EQ(manager.getStreamType(failed->streamId), kStreamTypeNone);
}

// The receiver can only name the stream by its own number.
TEST_F(StreamFaultTest, StreamErrorWhileOpeningFailsTheStreamWithTheReceiversCode) {
    rcv::Faults faults;
    // Withholding "StreamReady" keeps the stream in its opening state, so the error sent below
    // meets a stream that the application has not yet heard of.
    faults.withholdStreamReady = true;
    receiver->setFaults(faults);
    ASSERT_EQ(requestScreenStream(), 0);
    ASSERT_TRUE(waitForChannelUps(rcv::ChannelKind::Audio, 1));
    // The error goes out under the receiver's number, while the failure report carries the
    // client's local id. The client has to map one to the other before the stream channels are
    // even reported ready.
    ASSERT_EQ(receiver->sendStreamError(receiverStreamId(), eErrorCodeIO), rcv::kOk);
    const auto failed = listener.waitFor("onClientOpenStreamFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, eErrorCodeIO);
    EXPECT_EQ(failed->type, kStreamTypeScreenOutput);
    expectNoStreamChannels();
    EXPECT_EQ(reports(start), Names{"onClientOpenStreamFailed"});
    EXPECT_EQ(manager.getStreamType(failed->streamId), kStreamTypeNone);
}

TEST_F(StreamFaultTest, SessionDroppedWhileAStreamOpensCancelsItOnce) {
    rcv::Faults faults;
    // The receiver drops the session on the request itself, so the stream is cancelled while its
    // answer is still outstanding.
    faults.dropOnMethod.insert("OpenStream");
    receiver->setFaults(faults);
    ASSERT_EQ(requestScreenStream(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    // The client is closed by now, so the marker is another disconnect. One onClientWillDisconnect
    // came from the drop, so the list is cut in front of the second and holds the drop's reports
    // alone.
    const Names after = settledReports();
    // settledReports filters as reports() does but begins at the first report, so start is a valid
    // offset into its result.
    EXPECT_EQ(Names(after.begin() + static_cast<long>(start), after.end()),
              (Names{"onClientError", "onClientWillDisconnect", "onClientOpenStreamFailed", "onClientDisconnected"}));
    // A wait of 0 ms just fetches the call already recorded; the list above has shown that it is
    // there.
    const auto failed = listener.waitFor("onClientOpenStreamFailed", 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, eErrorCodeInterrupted);
    EXPECT_EQ(manager.getStreamType(failed->streamId), kStreamTypeNone);
    expectReleased();
    // This also clears the faults. Otherwise the open on the next line would drop the new session
    // again.
    expectReconnects();
    EXPECT_NE(openScreenStream(), 0u);
}

// ---- Stream-control answers ----

struct ControlFault {
    const char* name;
    const char* method;  // the request whose answer goes wrong
    bool late;           // answered after the time-out instead of never
    // Compared as text with the names the listener records, so a misspelt one shows up as a wait
    // that runs out.
    const char* failure;  // the listener operation that reports it
};
void PrintTo(const ControlFault& c, std::ostream* os) { *os << c.name; }

class ControlFaultTest : public StreamFaultTest, public ::testing::WithParamInterface<ControlFault> {
protected:
    // Brings the stream to where the request applies and sends it.
    int request(const char* method, unsigned int streamId) {
        // Sends the request and nothing more: for "ResumeStream" the caller must have started and
        // paused the stream beforehand.
        if (std::strcmp(method, "StartStream") == 0) {
            return client->startStream(streamId, kStreamLayoutPositionFirst);
        }
        if (std::strcmp(method, "ResumeStream") == 0) {
            return client->resumeStream(streamId, kStreamLayoutPositionFirst);
        }
        // Any other method name ends up here, so a new kind of request in the table needs its own
        // branch above.
        return client->unmute(streamId);
    }
};

const ControlFault kControlFaults[] = {
    {"StartWithheld", "StartStream", false, "onClientStartStreamFailed"},
    {"StartAnsweredLate", "StartStream", true, "onClientStartStreamFailed"},
    {"ResumeWithheld", "ResumeStream", false, "onClientResumeStreamFailed"},
    {"ResumeAnsweredLate", "ResumeStream", true, "onClientResumeStreamFailed"},
    {"UnmuteWithheld", "UnmuteStream", false, "onClientUnmuteStreamFailed"},
    {"UnmuteAnsweredLate", "UnmuteStream", true, "onClientUnmuteStreamFailed"},
};

TEST_P(ControlFaultTest, ReportsOneTimeOutIgnoresALateAnswerAndTheNextRequestWorks) {
    const ControlFault& fault = GetParam();
    const unsigned int streamId = openScreenStream();
    ASSERT_NE(streamId, 0u);
    // A stream can be resumed only after it was started and paused. This happens before the faults
    // are set, so that these steps are answered normally.
    if (std::strcmp(fault.method, "ResumeStream") == 0) {
        ASSERT_EQ(client->startStream(streamId, kStreamLayoutPositionFirst), 0);
        ASSERT_TRUE(listener.waitFor("onClientStreamStarted", kWaitMs));
        ASSERT_EQ(client->pauseStream(streamId), 0);
        ASSERT_TRUE(listener.waitFor("onClientStreamPaused", kWaitMs));
    }
    rcv::Faults faults;
    if (fault.late) {
        faults.responseDelayMs[fault.method] = kLateMs;
    } else {
        faults.withholdResponse.insert(fault.method);
    }
    receiver->setFaults(faults);
    // Taken after the preparation, so the opening, start and pause reports do not appear in the
    // comparison at the end.
    const size_t before = reports().size();
    // A sent message without a method name is an answer; what the receiver sends on its own
    // account carries one.
    const auto isAnswer = [](const rcv::Event& e) {
        return e.kind == rcv::EventKind::MessageSent && e.method.empty();
    };
    // The baseline must be read before the request goes out, so that one more answer can only be a
    // later one.
    const size_t answers = receiver->events().count(isAnswer);
    ASSERT_EQ(request(fault.method, streamId), 0);
    const auto failed = listener.waitFor(fault.failure, kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->streamId, streamId);
    EXPECT_EQ(failed->error, eErrorCodeTimeout);
    // The time-out is reported at about 400 ms and the answer follows at 1000 ms. The retry has to
    // wait for it, or a late answer could be mixed up with the retry's own.
    if (fault.late) {
        // The late answer must change nothing.
        ASSERT_TRUE(receiver->events().waitForCount(
            isAnswer, answers + 1, kWaitMs));
    }
    receiver->setFaults({});
    const char* success = std::strcmp(fault.method, "StartStream") == 0    ? "onClientStreamStarted"
                          : std::strcmp(fault.method, "ResumeStream") == 0 ? "onClientStreamResumed"
                                                                           : "onClientStreamUnmuted";
    // If the late answer were wrongly taken as a success it would already be counted here, and the
    // comparison of the reports below would show the extra entry.
    const size_t successes = listener.count(success);
    ASSERT_EQ(request(fault.method, streamId), 0);
    ASSERT_TRUE(listener.waitFor(success, kWaitMs, successes + 1));
    Names expected{fault.failure};
    // An unmute case thus expects four reports: announcement, failure, announcement, success. The
    // other methods expect two.
    if (std::strcmp(fault.method, "UnmuteStream") == 0) {
        // The unmute is announced before each request goes out.
        expected = {"onClientUnmuteStream", fault.failure, "onClientUnmuteStream"};
    }
    expected.push_back(success);
    EXPECT_EQ(reports(before), expected) << "one failure, then the retry's success; nothing of the late answer";
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(StreamControl, ControlFaultTest, ::testing::ValuesIn(kControlFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- While frames flow ----

// Sends frames on the stream from a thread of its own, as the media pipeline does, under
// the application's stream lock: the listener hook takes that lock to forget the stream
// before the client closes it.
class FrameSender final {
public:
    explicit FrameSender(Stream* stream) : mStream(stream), mFrame(kFrameSize, '\x42') {
        // The thread is started in the constructor's body, when the lock, the flags and the frame
        // it uses are all initialised.
        mThread = std::thread([this] { run(); });
    }
    // Destroying a thread object that is still joinable ends the process, so the destructor joins
    // it even when a test leaves early through a failed ASSERT.
    ~FrameSender() { stop(); }
    // The thread holds this object's address, so the object must stay where it was built.
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // May be called again, as the destructor does after a test's own call: the second time there
    // is nothing left to join. It can block for as long as a send in progress takes.
    void stop() {
        mStop.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    // Called on the client's event thread before the stream goes.
    void forget() {
        // The exclusive lock is granted only after a running sendVideo has returned. Once this
        // function returns, the sender no longer touches the stream, and its loop ends at the next
        // look at the pointer. The thread still has to be joined by stop.
        std::unique_lock<std::shared_mutex> lock(mLock);
        mStream = nullptr;
    }
    int sent() const { return mSent.load(); }
    int lastResult() const { return mLast.load(); }

private:
    void run() {
        uint64_t timestamp = 0;
        while (!mStop.load()) {
            {
                // Held for the whole send, not just for reading the pointer; otherwise the client
                // could close the stream in the middle of sendVideo.
                std::shared_lock<std::shared_mutex> lock(mLock);
                if (mStream == nullptr) {
                    break;
                }
                ++timestamp;
                // The remainder marks a key frame at timestamps 1, 31, 61 and so on, so the first
                // frame sent is one.
                const int result = mStream->sendVideo(timestamp, timestamp % 30 == 1, 1920, 1080, mFrame.data(),
                                                      static_cast<int>(mFrame.size()), 0);
                mLast.store(result);
                // Adds one for a successful send and nothing for a failed one. Failures are
                // expected while a channel is being reset, so the loop carries on.
                mSent.fetch_add(result == 0);
            }
            // Sleeps outside the lock, which gives forget a gap in which to take it.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_mutex mLock;
    Stream* mStream;  // guarded by mLock
    std::vector<char> mFrame;
    std::atomic<bool> mStop{false};
    std::atomic<int> mSent{0};
    std::atomic<int> mLast{0};
    std::thread mThread;
};

// A broken stream channel while frames flow: the client resets that channel and the
// stream goes on carrying frames.
struct StreamChannelFault {
    const char* name;
    rcv::ChannelKind channel;
    std::function<int(rcv::TestReceiver&, uint32_t receiverStreamId)> act;
};
void PrintTo(const StreamChannelFault& c, std::ostream* os) { *os << c.name; }

// With acknowledgements, as the receiver asks for them: a sender may be waiting for one when
// the channel breaks.
class StreamChannelFaultTest : public StreamFaultTest, public ::testing::WithParamInterface<StreamChannelFault> {
public:
    // Runs inside the base SetUp, after receiverConfig has set its defaults, and so replaces the
    // suite's videoAck of false.
    void configure(rcv::Config& config) override { config.script.videoAck = true; }
};

// Two rows cut the connection, and two leave it up but send a packet the client cannot accept. The
// outcome must be the same: that one channel is opened again.
const StreamChannelFault kStreamChannelFaults[] = {
    {"VideoChannelDropped", rcv::ChannelKind::Video,
     [](rcv::TestReceiver& r, uint32_t s) { return r.dropChannel(rcv::ChannelKind::Video, s); }},
    {"AudioChannelDropped", rcv::ChannelKind::Audio,
     [](rcv::TestReceiver& r, uint32_t s) { return r.dropChannel(rcv::ChannelKind::Audio, s); }},
    {"SpoiledPacketOnTheVideoChannel", rcv::ChannelKind::Video,
     [](rcv::TestReceiver& r, uint32_t s) {
         return r.sendDataPacket(rcv::ChannelKind::Video, s, 2, 0, 0, rcv::Bytes(16, 0), false, 0, true);
     }},
    {"PacketOfUnknownTypeOnTheAudioChannel", rcv::ChannelKind::Audio,
     [](rcv::TestReceiver& r, uint32_t s) { return r.sendDataPacket(rcv::ChannelKind::Audio, s, 9, 0, 0, rcv::Bytes(8, 0)); }},
};

TEST_P(StreamChannelFaultTest, ResetsThatChannelAndFramesFlowAgain) {
    const StreamChannelFault& fault = GetParam();
    const unsigned int streamId = openScreenStream();
    ASSERT_NE(streamId, 0u);
    ASSERT_EQ(client->startStream(streamId, kStreamLayoutPositionFirst), 0);
    ASSERT_TRUE(listener.waitFor("onClientStreamStarted", kWaitMs));
    // The pointer comes from the recorded report and is valid as long as the stream stays open,
    // which it does for the whole test.
    Stream* stream = listener.waitFor("onClientStreamOpened", 0)->stream;
    const uint32_t rsid = receiverStreamId();
    // Read before the fault, so that a channel reopened at once still counts as the one more that
    // is waited for.
    const size_t ups = channelUps(fault.channel);
    FrameSender sender(stream);
    ASSERT_EQ(fault.act(*receiver, rsid), rcv::kOk);
    EXPECT_TRUE(waitForChannelUps(fault.channel, ups + 1)) << "the channel is opened again";
    // The reopened channel carries again: frames from the sender, or a block of sound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Counted from after the reopening: with 40 frames sent by then, the video case needs 45, so
    // frames from before the break prove nothing.
    const int sentBefore = sender.sent();
    // 4800 samples of 16 bits on one channel make 9600 bytes, the block size requested when the
    // stream was opened.
    const std::vector<char> block(9600, '\x01');
    bool carried = false;
    while (!carried && std::chrono::steady_clock::now() < deadline) {
        // A send on the audio channel may fail until the channel is ready, so it is tried again
        // every 5 ms and the first success is enough.
        carried = fault.channel == rcv::ChannelKind::Video
                      ? sender.sent() >= sentBefore + 5
                      : stream->sendAudio(1, block.data(), static_cast<int>(block.size())) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(carried);
    // The sender must have ended before TearDown destroys the client, because it still uses the
    // client's stream.
    sender.stop();
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(listener.count("onClientStreamClosed"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
}

INSTANTIATE_TEST_SUITE_P(Streaming, StreamChannelFaultTest, ::testing::ValuesIn(kStreamChannelFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class AcknowledgedStreamFaultTest : public StreamFaultTest {
protected:
    void configure(rcv::Config& config) override { config.script.videoAck = true; }
};

TEST_F(AcknowledgedStreamFaultTest, SessionDroppedUnderASenderWaitingForItsAcknowledgementEndsCleanly) {
    const unsigned int streamId = openScreenStream();
    ASSERT_NE(streamId, 0u);
    ASSERT_EQ(client->startStream(streamId, kStreamLayoutPositionFirst), 0);
    ASSERT_TRUE(listener.waitFor("onClientStreamStarted", kWaitMs));
    Stream* stream = listener.waitFor("onClientStreamOpened", 0)->stream;
    rcv::Faults faults;
    faults.withholdAcks = true;
    receiver->setFaults(faults);
    FrameSender sender(stream);
    // Set before the session is dropped, so that the sender lets go of the stream ahead of its
    // closing. The hook refers to the local sender and must be removed before that goes out of
    // scope.
    listener.setHook([&](Client*, const RecordingClientListener::Call& call) {
        if (call.name == "onClientStreamWillBeClosed") {
            sender.forget();  // waits for a send in progress, acknowledgement wait included
        }
    });
    // Once a frame has arrived and its acknowledgement is withheld, the sender can be caught in
    // its wait when the session drops.
    ASSERT_TRUE(receiver->events().waitFor(rcv::EventKind::VideoFrame, kWaitMs));
    const size_t before = reports().size();
    ASSERT_EQ(receiver->dropSession(), rcv::kOk);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    listener.setHook(nullptr);
    // The sender's thread belongs to this process too, so expectReleased would count it as one
    // thread too many if it were still running.
    sender.stop();
    const Names after = settledReports();
    EXPECT_EQ(Names(after.begin() + static_cast<long>(before), after.end()),
              (Names{"onClientError", "onClientWillDisconnect", "onClientStreamWillBeClosed", "onClientStreamClosed",
                     "onClientDisconnected"}));
    EXPECT_EQ(manager.getStreamType(streamId), kStreamTypeNone);
    expectReleased();
    expectReconnects();
    EXPECT_NE(openScreenStream(), 0u);
}


// ---- The conference input: what the receiver sends ----

// The application's side of an input stream: counts what reaches it.
class InputMedia final : public Stream::VideoDataListener, public Stream::AudioDataListener {
public:
    void onStreamHandleVideoConnectionFailed(Stream*, int) override {}
    void onStreamHandleVideoConfigChanged(Stream*, _VideoCodec, int, int) override { configs.fetch_add(1); }
    void onStreamHandleVideoData(Stream*, unsigned long, bool, const char* data, int len) override {
        // The length is compared first, so memcmp does not read past a shorter frame. Whatever
        // differs from the probe in length or content is counted in others.
        if (len == kProbeFrameSize && std::memcmp(data, kProbeFrame, kProbeFrameSize) == 0) {
            probes.fetch_add(1);
        } else {
            others.fetch_add(1);
        }
    }
    void onStreamHandleVideoDataEnded(Stream*) override {}
    void onStreamHandleVideoDataTimeout(Stream*) override {}
    void onStreamHandleVideoDataError(Stream*, int) override { errors.fetch_add(1); }
    void onStreamHandleVideoDataAckReady(Stream*, unsigned int) override {}
    void onStreamHandleVideoDataAckTimeout(Stream*, unsigned int) override {}
    void onStreamHandleAudioConnectionFailed(Stream*, int) override {}
    void onStreamHandleAudioData(Stream*, unsigned long, const void*, int) override { blocks.fetch_add(1); }
    void onStreamHandleAudioDataEnded(Stream*) override {}
    void onStreamHandleAudioDataTimeout(Stream*) override {}
    void onStreamHandleAudioDataError(Stream*, int) override { errors.fetch_add(1); }

    // The text has 12 characters; the array has one more for the terminating zero, which is not
    // part of the frame.
    static constexpr int kProbeFrameSize = 12;
    static constexpr char kProbeFrame[kProbeFrameSize + 1] = "probe-frame!";
    // Atomic because the client's callbacks change them while the test's thread reads them.
    std::atomic<int> configs{0}, probes{0}, others{0}, errors{0}, blocks{0};
};

// A malformed packet on the conference input's channels: it reaches the application as an
// error or not at all, never as data, and the next good frame still arrives.
struct InputFault {
    const char* name;
    rcv::ChannelKind channel;
    uint8_t type;
    uint8_t flags;
    size_t size;
};
void PrintTo(const InputFault& c, std::ostream* os) { *os << c.name; }

class InputFaultTest : public StreamFaultTest, public ::testing::WithParamInterface<InputFault> {};

constexpr uint8_t kFrame = 0;
constexpr uint8_t kKeyFrameFlag = 0x01;
constexpr uint8_t kSerialFlag = 0x02;

// The meaning of a type depends on its channel: 1 is a configuration on video but unknown on
// audio.
const InputFault kInputFaults[] = {
    // The receiver asks to be acknowledged, so every frame must carry its 16-byte serial block.
    {"FrameWithoutItsSerialBlock", rcv::ChannelKind::Video, kFrame, kKeyFrameFlag, 8},
    {"ConfigurationOfEightBytes", rcv::ChannelKind::Video, 1, kKeyFrameFlag, 8},
    {"AcknowledgementOfTwoBytes", rcv::ChannelKind::Video, 2, 0, 2},
    {"VideoPacketOfUnknownType", rcv::ChannelKind::Video, 6, 0, 32},
    {"AudioPacketOfUnknownType", rcv::ChannelKind::Audio, 1, 0, 32},
};

TEST_P(InputFaultTest, ReachesTheApplicationAsAnErrorOrNotAtAllAndGoodFramesFollow) {
    const InputFault& fault = GetParam();
    // The stream keeps pointers to this local object as its listeners, so the test closes the
    // stream and waits for the report before returning.
    InputMedia media;
    const size_t opened = listener.count("onClientStreamOpened");
    ASSERT_EQ(client->openStream(kStreamTypeVideoConferenceInput, "VC", 1920, 1080, kVideoCodecH264, 48000, 1, 16,
                                 4800, kAudioCodecPCM16, kStreamLayoutPositionFirst, &media, &media),
              0);
    ASSERT_TRUE(listener.waitFor("onClientStreamOpened", kWaitMs, opened + 1));
    const auto input = receiver->latestStream(kStreamTypeVideoConferenceInput);
    ASSERT_TRUE(input);
    // A good configuration goes first, so that the packet under test is the one thing wrong with
    // the stream.
    ASSERT_EQ(receiver->sendInputVideoConfig(input->id, kVideoCodecH264, 1920, 1080), rcv::kOk);

    // The rows' flags are 0 or 1, and neither has bit 0x02, so the serial argument is false for
    // all of them: the first row's frame really goes out without its block.
    const int sent = receiver->sendDataPacket(fault.channel, input->id, fault.type, fault.flags, 7,
                                              rcv::Bytes(fault.size, 0x5C), (fault.flags & kSerialFlag) != 0, 1);
    ASSERT_EQ(sent, rcv::kOk);
    const rcv::Bytes probe(InputMedia::kProbeFrame, InputMedia::kProbeFrame + InputMedia::kProbeFrameSize);
    EXPECT_EQ(receiver->sendInputFrame(input->id, 8, true, probe), rcv::kOk) << "the probe is acknowledged";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The frame reaches the listener on another thread, so its arrival is polled for rather than
    // assumed.
    while (media.probes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(media.probes.load(), 1);
    // The malformed packets hold 2, 8 or 32 bytes of 0x5C and can never match the 12-byte probe,
    // so one delivered as a frame is bound to show here.
    EXPECT_EQ(media.others.load(), 0) << "the malformed packet reached the application as a frame";
    EXPECT_EQ(listener.count("onClientError"), 0u);
    EXPECT_EQ(client->state(), Client::LOGGED_IN);
    ASSERT_EQ(client->closeStream(listener.waitFor("onClientStreamOpened", 0, opened + 1)->streamId), 0);
    // Waiting for the report keeps media alive until the client has finished with the stream.
    ASSERT_TRUE(listener.waitFor("onClientStreamClosed", kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(ConferenceInput, InputFaultTest, ::testing::ValuesIn(kInputFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TSL::fault

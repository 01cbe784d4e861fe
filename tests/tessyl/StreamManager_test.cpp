// Stream manager: posting before open, open and close of streams, the control events with delegate refusals, key frames, keep-alives outside the map lock, destruction.
#include "StreamManager.h"

#include "InputStream.h"
#include "OutputStream.h"
#include "StreamIDProvider.h"
#include "TSLCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MockStreamDelegate.h"

namespace TSL {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

using Manager = StreamManager;
using Sid = unsigned int;

constexpr unsigned int kPeerClientId = 17;
constexpr unsigned int kUserClientId = 3;
// Each fixture has its own provider counting up from 1, so 999 is far above the few ids the tests
// open.
constexpr unsigned int kUnknownSid = 999;

// What the scripted streams did, in order, across all of them.
struct Journal {
    // Entries come from the event thread, from keep-alive threads and from the test's own thread,
    // so both access methods take this lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy, so a test can search and compare the entries while other threads go on
    // adding to the journal.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// A pre-opened stream without channels, whose state operations are recorded and whose
// start and resume answer what the test says (a real stream refuses to start before the
// client has opened its channels).
class ScriptedStream final : public Stream {
public:
    // Keeps a reference, so the journal has to outlive the stream: even the destructor writes to
    // it.
    explicit ScriptedStream(Journal& journal) : mJournal(journal) {}
    ~ScriptedStream() override { mJournal.add("deleted " + std::to_string(streamId())); }

    // A scripted refusal returns before the base class sees the id and the config. With the
    // default of 0 the base does the real work, so streamId() and type() answer as for a real
    // stream.
    int preOpen(unsigned int peerClientId, unsigned int sid, const unsigned char* key,
                const StreamConfig* config) override {
        return preOpenResult != 0 ? preOpenResult : Stream::preOpen(peerClientId, sid, key, config);
    }
    // Does not call the base class, whose start would refuse without channels. The scripted result
    // alone decides the answer.
    int start() override { return record("start", startResult); }
    void stop() override { record("stop", 0); }
    void pause() override { record("pause", 0); }
    int resume() override { return record("resume", resumeResult); }
    void mute() override { record("mute", 0); }
    int unmute() override { return record("unmute", 0); }
    // Volume and layout still go to the base class, so the stream keeps the values; the journal
    // notes just the operation and the id.
    void setVolume(unsigned char volume) override {
        Stream::setVolume(volume);
        record("volume", 0);
    }
    void setStreamLayout(_StreamLayoutPosition position, const StreamLayoutRect* rect) override {
        Stream::setStreamLayout(position, rect);
        record("layout", 0);
    }
    void preClose() override { record("preClose", 0); }
    // The flag is set before the base class closes, so a keep-alive hook polling it on another
    // thread can return while the close is still under way.
    void close() override {
        record("close", 0);
        closed = true;
        Stream::close();
    }
    // The entry is written before the hook runs, so a test finds the keep-alive in the journal
    // even while the hook is blocking.
    void sendKeepAlive(unsigned long sync, unsigned long ack) override {
        mJournal.add("keepAlive " + std::to_string(streamId()) + " " + std::to_string(sync) + " " +
                     std::to_string(ack));
        if (keepAliveHook) {
            keepAliveHook();
        }
    }

    int preOpenResult = 0;
    int startResult = 0;
    int resumeResult = 0;
    // Atomic because the event thread sets it in close() while a keep-alive thread may be reading
    // it inside the hook.
    std::atomic<bool> closed{false};
    std::function<void()> keepAliveHook;  // runs inside sendKeepAlive, on the caller's thread

private:
    // Writes the operation and the id, such as "pause 1", and hands the result through. A refused
    // start or resume is therefore journalled too.
    int record(const char* what, int result) {
        mJournal.add(std::string(what) + " " + std::to_string(streamId()));
        return result;
    }
    Journal& mJournal;
};

// Makes scripted streams (or, with realStreams, the manager's own kinds) and lets the test
// adjust each before it is pre-opened.
class TestManager final : public StreamManager {
public:
    TestManager(StreamIDProvider* ids, Journal& journal) : StreamManager(ids), mJournal(journal) {}
    // The event thread calls createStream: it must end before this part of the object does.
    ~TestManager() override { close(); }

    // Read in createStream on the event thread, so a test sets it before it posts the openStream
    // that should see it.
    bool realStreams = false;
    std::function<void(ScriptedStream*)> onCreate;

protected:
    Stream* createStream(const StreamConfig* config) override {
        if (realStreams) {
            return StreamManager::createStream(config);
        }
        // The first and last kinds bound the accepted range. For a type outside it, the null
        // result makes the manager answer eErrorCodeNotSupported.
        if (config->type < kStreamTypeScreenOutput || config->type > kStreamTypeSpeakerOutput) {
            return nullptr;
        }
        auto* stream = new ScriptedStream(mJournal);
        // Runs between construction and preOpen, which is early enough to set preOpenResult as
        // well as the later results and the keep-alive hook.
        if (onCreate) {
            onCreate(stream);
        }
        // The manager owns the stream from here on and deletes it, either after a refused preOpen
        // or when the stream or the manager is closed.
        return stream;
    }

private:
    Journal& mJournal;
};

using MockDelegate = MockStreamDelegate;
using MockListener = MockStreamManagerListener;

// Reset comes first, so the fields not set below hold defined values instead of whatever was on
// the stack.
StreamConfig MakeConfig(int32_t type) {
    StreamConfig config;
    Reset(&config);
    config.type = type;
    std::strcpy(config.name, "SCREEN0");
    config.videoCodec = kVideoCodecH264;
    config.audioCodec = kAudioCodecPCM16;
    return config;
}

class StreamManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GenerateRandom(key, sizeof(key));
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // manager that did not open.
        ASSERT_EQ(manager.open(&listener, &delegate), 0);
    }
    // Closing here ends the event thread and deletes the remaining streams while the mocks, the
    // journal and the provider still exist.
    void TearDown() override { manager.close(); }

    // Opens a scripted stream of the type through the manager; its id, or 0 on failure.
    unsigned int openScripted(int32_t type = kStreamTypeScreenOutput) {
        // Both mocks are strict, so the calls of an open must be announced. They are verified and
        // cleared again below, which leaves the test with no leftover expectations from this
        // helper.
        EXPECT_CALL(delegate, openStream(&manager, _, _)).WillOnce(Return(0));
        EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _));
        const StreamConfig config = MakeConfig(type);
        Stream* stream = nullptr;
        EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), 0);
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
        // The stream is still null if the open failed. In that case EXPECT_EQ above has marked the
        // test as failed, and 0 is an id the provider does not hand out.
        return stream != nullptr ? stream->streamId() : 0;
    }

    unsigned char key[Stream::kKeySize] = {};
    StreamIDProvider ids;
    Journal journal;
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    // Declared last and so destroyed first. The provider, the journal and both mocks it refers to
    // are still alive when its destructor closes it.
    TestManager manager{&ids, journal};
};

// ---- Lifecycle ----

// Every posting operation, with the event it names.
struct PostingCase {
    const char* name;
    std::function<int(StreamManager&, unsigned int sid)> post;
};

const PostingCase kPostingCases[] = {
    {"openStream",
     [](StreamManager& m, unsigned int) {
         // The config, the key and the result pointer can be locals because openStream returns
         // only when the event has been answered, so the event thread does not use them after this
         // frame is gone.
         const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
         unsigned char key[Stream::kKeySize] = {};
         Stream* stream = nullptr;
         return m.openStream(kPeerClientId, kUserClientId, key, &config, &stream);
     }},
    {"closeStream", [](StreamManager& m, unsigned int sid) { return m.closeStream(sid); }},
    {"startStream", [](StreamManager& m, unsigned int sid) { return m.startStream(sid); }},
    {"stopStream", [](StreamManager& m, unsigned int sid) { return m.stopStream(sid); }},
    {"pauseStream", [](StreamManager& m, unsigned int sid) { return m.pauseStream(sid); }},
    {"resumeStream", [](StreamManager& m, unsigned int sid) { return m.resumeStream(sid); }},
    {"muteStream", [](StreamManager& m, unsigned int sid) { return m.muteStream(sid); }},
    {"unmuteStream", [](StreamManager& m, unsigned int sid) { return m.unmuteStream(sid); }},
    {"setStreamVolume", [](StreamManager& m, unsigned int sid) { return m.setStreamVolume(sid, 80); }},
    {"setStreamLayout",
     [](StreamManager& m, unsigned int sid) {
         return m.setStreamLayout(sid, kStreamLayoutPositionFirst, nullptr, 1, 30);
     }},
    {"reqStreamKeyFrame", [](StreamManager& m, unsigned int sid) { return m.reqStreamKeyFrame(sid); }},
};

// Id 1 names no stream here, yet the answer is not eErrorCodeNotExist: whether the manager is open
// is decided before the id is looked up. The strict mocks also show that neither the delegate nor
// the listener hears of such a call.
TEST(StreamManagerLifecycle, PostingBeforeOpenAndAfterCloseIsNotInitialized) {
    StreamIDProvider ids;
    Journal journal;
    TestManager manager(&ids, journal);
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    for (const auto& c : kPostingCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.post(manager, 1), eErrorCodeNotInitialized);
    }
    ASSERT_EQ(manager.open(&listener, &delegate), 0);
    manager.close();
    for (const auto& c : kPostingCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.post(manager, 1), eErrorCodeNotInitialized);
    }
}

// A system that gives no event thread, with a poster that got its event queued between
// the running flag and the failed thread start.
class ThreadlessManager final : public StreamManager {
public:
    explicit ThreadlessManager(StreamIDProvider* ids) : StreamManager(ids) {}
    // close() comes before the join because the poster ends only once its event is answered.
    ~ThreadlessManager() override {
        close();
        if (poster.joinable()) {
            poster.join();
        }
    }

    std::promise<int> answer;  // what the poster's stopStream returned
    std::thread poster;

protected:
    // Signals after the base class has taken the event, so whoever waits on the promise knows that
    // the event is already in the queue.
    int post(_Event* event) override {
        const int result = StreamManager::post(event);
        queued.set_value();
        return result;
    }
    // Forces the rare interleaving. The poster starts while open() is still under way, its event
    // is waited for until it is queued, and only then does the thread start report failure. The
    // queue now holds an event that no event thread will ever take.
    bool startEventThread() override {
        poster = std::thread([this] { answer.set_value(stopStream(1)); });
        queued.get_future().wait();
        return false;
    }

private:
    std::promise<void> queued;
};

TEST(StreamManagerLifecycle, FailedThreadStartAnswersTheEventsAlreadyQueued) {
    StreamIDProvider ids;
    NiceMock<MockDelegate> delegate;
    NiceMock<MockListener> listener;
    // Left behind on purpose should the poster never be answered: it would use both.
    auto* manager = new ThreadlessManager(&ids);
    std::future<int> answer = manager->answer.get_future();
    // With no event thread, open() itself has to answer what is queued before it reports the
    // failure; otherwise stopStream in the poster would wait for good.
    EXPECT_EQ(manager->open(&listener, &delegate), eErrorCodeNoMem);
    // The time limit turns a poster that hangs into a failed test instead of a test run that never
    // ends.
    if (answer.wait_for(10s) != std::future_status::ready) {
        manager->poster.detach();
        FAIL() << "the poster still waits for an event the thread never took";
    }
    EXPECT_EQ(answer.get(), eErrorCodeNotInitialized);
    EXPECT_EQ(manager->stopStream(1), eErrorCodeNotInitialized);
    delete manager;
}

// The refused null arguments leave the manager closed, which the successful open after them shows.
// The second open is answered with eErrorCodeBusy and needs a close() in between to be accepted.
TEST(StreamManagerLifecycle, OpenRefusesNullArgumentsAndASecondOpen) {
    StreamIDProvider ids;
    Journal journal;
    TestManager manager(&ids, journal);
    NiceMock<MockDelegate> delegate;
    NiceMock<MockListener> listener;
    EXPECT_EQ(manager.open(nullptr, &delegate), eErrorCodeInvalid);
    EXPECT_EQ(manager.open(&listener, nullptr), eErrorCodeInvalid);
    ASSERT_EQ(manager.open(&listener, &delegate), 0);
    EXPECT_EQ(manager.open(&listener, &delegate), eErrorCodeBusy);
    manager.close();
    EXPECT_EQ(manager.open(&listener, &delegate), 0);  // may be opened again
    // eErrorCodeNotExist instead of eErrorCodeNotInitialized shows that the reopened manager takes
    // events again and gets as far as looking up the id.
    EXPECT_EQ(manager.stopStream(1), eErrorCodeNotExist);
}

// Without a config there is nothing to open, and without a result pointer the caller could not
// receive the stream. The strict delegate shows that neither call gets as far as asking it.
TEST_F(StreamManagerTest, OpenStreamRefusesMissingConfigOrResultPointer) {
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* stream = nullptr;
    EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, nullptr, &stream), eErrorCodeInvalid);
    EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, nullptr), eErrorCodeInvalid);
}

TEST_F(StreamManagerTest, UnknownStreamIdIsNotExistWithoutAskingOrTelling) {
    // StrictMock: any delegate or listener call fails the test.
    for (const auto& c : kPostingCases) {
        // openStream takes no id, so it cannot fail on an unknown one; with valid arguments it
        // would really open a stream.
        if (std::string(c.name) == "openStream") {
            continue;
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.post(manager, kUnknownSid), eErrorCodeNotExist);
    }
}

// ---- Open ----

struct TypeCase {
    int32_t type;
    // True if the manager should make an OutputStream for the type, false for an InputStream.
    bool output;
};

TEST_F(StreamManagerTest, OpenCreatesTheKindOfStreamTheTypeNamesAndPreOpensIt) {
    // Lets createStream fall through to the manager's own version, since the choice of class is
    // what is under test.
    manager.realStreams = true;
    for (const TypeCase c : {TypeCase{kStreamTypeScreenOutput, true}, TypeCase{kStreamTypeRemoteViewInput, false},
                             TypeCase{kStreamTypeVideoConferenceInput, false},
                             TypeCase{kStreamTypeSpeakerOutput, true}}) {
        SCOPED_TRACE(c.type);
        const StreamConfig config = MakeConfig(c.type);
        Stream* opened = nullptr;
        unsigned int askedSid = 0;
        // Matching on the address of config shows that the delegate is given the caller's own
        // object and not a copy of it.
        EXPECT_CALL(delegate, openStream(&manager, _, &config))
            .WillOnce(Invoke([&](StreamManager*, unsigned int sid, const StreamConfig*) {
                askedSid = sid;
                return 0;
            }));
        EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _)).WillOnce(Invoke([&](StreamManager*, Stream* s) {
            opened = s;
        }));
        Stream* stream = nullptr;
        ASSERT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), 0);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(opened, stream);
        // The id is chosen before the delegate is asked, and the stream is then pre-opened under
        // that same id.
        EXPECT_EQ(stream->streamId(), askedSid);
        EXPECT_EQ(stream->peerClientId(), kPeerClientId);
        EXPECT_EQ(stream->type(), c.type);
        EXPECT_STREQ(stream->streamName(), "SCREEN0");
        // Pre-opening stores the identity of the stream but does not open it, so its state is
        // still closed after a successful openStream.
        EXPECT_EQ(stream->streamState(), kStreamStateClosed);
        EXPECT_EQ(manager.getStreamType(askedSid), c.type);
        void* owner = nullptr;
        EXPECT_EQ(ids.query(askedSid, &owner), 0);
        // The same user client id is passed for each type, but an output stream alone takes it
        // over. An input stream keeps the invalid id.
        if (c.output) {
            EXPECT_NE(dynamic_cast<OutputStream*>(stream), nullptr);
            EXPECT_EQ(stream->userClientId(), kUserClientId);
        } else {
            EXPECT_NE(dynamic_cast<InputStream*>(stream), nullptr);
            EXPECT_EQ(stream->userClientId(), Stream::kInvalidId);
        }
    }
}

// The ways an open fails after the stream id was taken; each leaves no stream and a free id.
struct OpenFailureCase {
    const char* name;
    int32_t type;
    // Handed back to the caller unchanged when it is not 0; the open then ends before a stream is
    // made.
    int delegateAnswer;
    int preOpenResult;
    int expected;
    bool delegateToldToClose;  // only when its openStream had answered 0
};

// The rows follow the steps of an open: first the delegate is asked, then the stream is made, then
// it is pre-opened. In the last two rows the delegate had already agreed, so it must be told to
// close what it may have set up for the id.
const OpenFailureCase kOpenFailures[] = {
    {"DelegateRefuses", kStreamTypeScreenOutput, -1, 0, -1, false},
    {"UnknownType", 5, 0, 0, eErrorCodeNotSupported, true},
    {"PreOpenRefuses", kStreamTypeScreenOutput, 0, eErrorCodeInvalid, eErrorCodeInvalid, true},
};

TEST_F(StreamManagerTest, FailedOpenLeavesNoStreamAndGivesTheIdBack) {
    for (const auto& c : kOpenFailures) {
        SCOPED_TRACE(c.name);
        // Matters for the last row alone, since the hook runs only when a scripted stream is
        // really made.
        manager.onCreate = [&](ScriptedStream* s) { s->preOpenResult = c.preOpenResult; };
        unsigned int sid = 0;
        {
            // In the rows that expect both calls, the close must follow the open. In the first row
            // no close is announced, so the strict delegate fails the test if one comes.
            InSequence order;
            EXPECT_CALL(delegate, openStream(&manager, _, _))
                .WillOnce(Invoke([&](StreamManager*, unsigned int id, const StreamConfig*) {
                    sid = id;
                    return c.delegateAnswer;
                }));
            if (c.delegateToldToClose) {
                EXPECT_CALL(delegate, closeStream(&manager, _)).WillOnce(Invoke([&](StreamManager*, unsigned int id) {
                    EXPECT_EQ(id, sid);
                    return 0;
                }));
            }
        }
        const StreamConfig config = MakeConfig(c.type);
        Stream* stream = nullptr;
        EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), c.expected);
        EXPECT_EQ(stream, nullptr);
        // A failed open gives its id back; otherwise each failure would use up one of the 65,535
        // numbers.
        EXPECT_EQ(ids.query(sid, nullptr), eErrorCodeNotExist);
        EXPECT_EQ(manager.getStreamType(sid), kStreamTypeNone);
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
    }
    // A stream made and refused by preOpen was deleted, not kept.
    const auto calls = journal.snapshot();
    const auto deletions =
        std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("deleted", 0) == 0; });
    // The first row ends before createStream is reached and type 5 yields no stream, so the one
    // deletion belongs to the stream that refused preOpen.
    EXPECT_EQ(deletions, 1);
}

TEST_F(StreamManagerTest, OpenWithoutAFreeIdIsNoResourcesWithoutAskingTheDelegate) {
    // Takes the numbers straight from the provider until it answers the invalid one. The manager
    // holds no stream, so the lack of a free id is the one reason for the refusal below, and the
    // strict delegate shows that it is not asked.
    while (ids.acqurie(nullptr) != StreamIDProvider::kInvalidStreamId) {
    }
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* stream = nullptr;
    EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), eErrorCodeNoResources);
}

TEST_F(StreamManagerTest, IdInUseByAnotherStreamIsExistAndStaysInUse) {
    const unsigned int sid = openScripted();
    // Someone gave the number back behind the manager's back; the search comes round to it.
    ASSERT_EQ(ids.recycle(sid, nullptr), 0);
    // The stream has id 1, so the next candidate is 2. These 65,534 calls take 2 to 65,535, and
    // the search then wraps to 1, which the provider regards as free although the manager still
    // has a stream under it.
    for (unsigned int i = 0; i < StreamIDProvider::kMaxStreamId - 1; ++i) {
        ids.acqurie(nullptr);
    }
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* stream = nullptr;
    EXPECT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), eErrorCodeExist);
    // The failed open must not give the number back as other failures do, because the first stream
    // is still using it.
    EXPECT_EQ(ids.query(sid, nullptr), 0);
    EXPECT_EQ(manager.getStreamType(sid), kStreamTypeScreenOutput);
}

// ---- Close ----

TEST_F(StreamManagerTest, CloseAsksTheDelegateStopsRemovesTellsThenDeletes) {
    const unsigned int sid = openScripted();
    const std::string id = std::to_string(sid);
    {
        // Fixes the order of the two callbacks; what the stream had done by the time of the second
        // one is checked through the journal inside it.
        InSequence order;
        EXPECT_CALL(delegate, closeStream(&manager, sid)).WillOnce(Invoke([&](StreamManager*, unsigned int) {
            EXPECT_EQ(manager.getStreamType(sid), kStreamTypeScreenOutput);  // still there
            return -1;  // not looked at
        }));
        EXPECT_CALL(listener, onStreamManagerStreamClosed(&manager, sid)).WillOnce(Invoke([&](Manager*, Sid) {
            EXPECT_EQ(manager.getStreamType(sid), kStreamTypeNone);
            // When the listener is told, the stream is already out of the map and has had
            // preClose, but it is neither closed nor deleted yet.
            EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"preClose " + id}));
        }));
    }
    EXPECT_EQ(manager.closeStream(sid), 0);
    // close() and the deletion follow the listener call. Both are finished when closeStream
    // returns, so the journal can be compared without waiting.
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"preClose " + id, "close " + id, "deleted " + id}));
    EXPECT_EQ(ids.query(sid, nullptr), eErrorCodeNotExist);
    EXPECT_EQ(manager.closeStream(sid), eErrorCodeNotExist);
}

TEST_F(StreamManagerTest, DestructionClosesAndDeletesStreamsStillOpen) {
    auto owned = std::make_unique<TestManager>(&ids, journal);
    NiceMock<MockDelegate> otherDelegate;
    NiceMock<MockListener> otherListener;
    ASSERT_EQ(owned->open(&otherListener, &otherDelegate), 0);
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* a = nullptr;
    Stream* b = nullptr;
    ASSERT_EQ(owned->openStream(kPeerClientId, kUserClientId, key, &config, &a), 0);
    ASSERT_EQ(owned->openStream(kPeerClientId, kUserClientId, key, &config, &b), 0);
    // The ids are read now because both pointers dangle once the manager is gone.
    const unsigned int sa = a->streamId(), sb = b->streamId();
    owned.reset();  // without close()
    const std::string a1 = std::to_string(sa), b1 = std::to_string(sb);
    // The streams go one after the other in id order, each closed and then deleted. Unlike
    // closeStream, this way of ending a stream does not call preClose.
    EXPECT_EQ(journal.snapshot(),
              (std::vector<std::string>{"close " + a1, "deleted " + a1, "close " + b1, "deleted " + b1}));
    EXPECT_EQ(ids.query(sa, nullptr), eErrorCodeNotExist);
    EXPECT_EQ(ids.query(sb, nullptr), eErrorCodeNotExist);
}

// The client closes after the manager in some orders of shutting down: the streams, whose
// receiver threads call the client, must not outlive the manager's close.
TEST_F(StreamManagerTest, CloseClosesAndDeletesStreamsStillOpen) {
    // A second manager on the fixture's provider. Sharing it lets the test see that the id comes
    // back, while the fixture's own manager stays open and untouched.
    TestManager closing(&ids, journal);
    NiceMock<MockDelegate> otherDelegate;
    NiceMock<MockListener> otherListener;
    ASSERT_EQ(closing.open(&otherListener, &otherDelegate), 0);
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* a = nullptr;
    ASSERT_EQ(closing.openStream(kPeerClientId, kUserClientId, key, &config, &a), 0);
    const unsigned int sa = a->streamId();
    // Checked before the destructor runs, so it must be close() itself that ends the stream and
    // returns its id.
    closing.close();
    const std::string a1 = std::to_string(sa);
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"close " + a1, "deleted " + a1}));
    EXPECT_EQ(ids.query(sa, nullptr), eErrorCodeNotExist);
    EXPECT_EQ(closing.closeStream(sa), eErrorCodeNotInitialized);
}

// ---- Control events ----

// One control event: how to post it, what the delegate hears, what the stream does, what
// the listener is told, and whether the delegate's refusal abandons it.
struct ControlCase {
    const char* name;
    // True if a non-zero answer of the delegate stops the event before the stream is touched;
    // false if the answer is ignored and the event carries on.
    bool delegateMayRefuse;
    std::function<int(StreamManager&, unsigned int)> post;
    // The last argument is what the delegate will answer, so one row serves both the accepting and
    // the refusing test.
    std::function<void(MockDelegate&, StreamManager*, unsigned int, int answer)> expectDelegate;
    // The first word of the journal entry that the stream writes for this event.
    const char* streamCall;
    std::function<void(MockListener&, StreamManager*, unsigned int)> expectListener;
};

// Has static storage, so its address stays valid for the table below. The layout row matches on
// that address, which shows that the rectangle pointer reaches the delegate and the listener
// unchanged.
const StreamLayoutRect kRect{10, 20, 640, 360};

const ControlCase kControls[] = {
    {"start", true, [](Manager& m, Sid s) { return m.startStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, startStream(m, s)).WillOnce(Return(a)); },
     "start", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamStarted(m, s)); }},
    {"stop", false, [](Manager& m, Sid s) { return m.stopStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, stopStream(m, s)).WillOnce(Return(a)); },
     "stop", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamStopped(m, s)); }},
    {"pause", false, [](Manager& m, Sid s) { return m.pauseStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, pauseStream(m, s)).WillOnce(Return(a)); },
     "pause", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamPaused(m, s)); }},
    {"resume", true, [](Manager& m, Sid s) { return m.resumeStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, resumeStream(m, s)).WillOnce(Return(a)); },
     "resume", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamResumed(m, s)); }},
    {"mute", false, [](Manager& m, Sid s) { return m.muteStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, muteStream(m, s)).WillOnce(Return(a)); },
     "mute", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamMuted(m, s)); }},
    {"unmute", true, [](Manager& m, Sid s) { return m.unmuteStream(s); },
     [](MockDelegate& d, Manager* m, Sid s, int a) { EXPECT_CALL(d, unmuteStream(m, s)).WillOnce(Return(a)); },
     "unmute", [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamUnmuted(m, s)); }},
    {"volume", false, [](Manager& m, Sid s) { return m.setStreamVolume(s, 80); },
     [](MockDelegate& d, Manager* m, Sid s, int a) {
         EXPECT_CALL(d, setStreamVolume(m, s, 80)).WillOnce(Return(a));
     },
     "volume",
     [](MockListener& l, Manager* m, Sid s) { EXPECT_CALL(l, onStreamManagerStreamVolumeChanged(m, s, 80)); }},
    {"layout", false, [](Manager& m, Sid s) { return m.setStreamLayout(s, kStreamLayoutPositionLast, &kRect, 4, 30); },
     [](MockDelegate& d, Manager* m, Sid s, int a) {
         EXPECT_CALL(d, setStreamLayout(m, s, kStreamLayoutPositionLast, &kRect, 4, 30)).WillOnce(Return(a));
     },
     "layout",
     [](MockListener& l, Manager* m, Sid s) {
         EXPECT_CALL(l, onStreamManagerStreamLayoutChanged(m, s, kStreamLayoutPositionLast, &kRect, 4, 30));
     }},
};

TEST_F(StreamManagerTest, AcceptedControlAsksTheDelegateThenChangesTheStreamThenTellsTheListener) {
    const unsigned int sid = openScripted();
    for (const auto& c : kControls) {
        SCOPED_TRACE(c.name);
        // Counts the entries of the earlier rows, since the same stream and journal serve the
        // whole table.
        const size_t before = journal.snapshot().size();
        {
            // InSequence covers the expectations this thread sets while the object lives,
            // including those made inside the table's functions. The listener call must therefore
            // come after the delegate call.
            InSequence order;
            c.expectDelegate(delegate, &manager, sid, 0);
            c.expectListener(listener, &manager, sid);
        }
        EXPECT_EQ(c.post(manager, sid), 0);
        const auto calls = journal.snapshot();
        // Exactly one new entry: the event reaches the stream once and causes no second operation,
        // such as a stop before a pause.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), std::string(c.streamCall) + " " + std::to_string(sid));
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }
}

// Starting, resuming and unmuting need the delegate's consent. Stopping, pausing, muting, volume
// and layout go ahead whatever it answers.
TEST_F(StreamManagerTest, DelegateRefusalAbandonsOnlyStartResumeAndUnmute) {
    const unsigned int sid = openScripted();
    for (const auto& c : kControls) {
        SCOPED_TRACE(c.name);
        const size_t before = journal.snapshot().size();
        c.expectDelegate(delegate, &manager, sid, -1);
        if (!c.delegateMayRefuse) {
            c.expectListener(listener, &manager, sid);  // StrictMock: otherwise no listener call
        }
        // For a refused start the caller gets the delegate's -1 and the journal does not grow. For
        // a refused stop the caller gets 0 and the journal grows by one entry.
        EXPECT_EQ(c.post(manager, sid), c.delegateMayRefuse ? -1 : 0);
        EXPECT_EQ(journal.snapshot().size(), before + (c.delegateMayRefuse ? 0 : 1));
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }
}

TEST_F(StreamManagerTest, StreamRefusingStartOrResumeIsAnsweredWithoutTellingTheListener) {
    // Must be set before the stream is opened, because the hook runs while the stream is being
    // made.
    manager.onCreate = [](ScriptedStream* s) {
        s->startResult = eErrorCodeNotInitialized;
        s->resumeResult = eErrorCodeNotInitialized;
    };
    const unsigned int sid = openScripted();
    // The delegate agrees, so the refusal comes from the stream. No listener call is announced,
    // and the strict listener would fail the test if the manager reported a start that did not
    // happen.
    EXPECT_CALL(delegate, startStream(&manager, sid)).WillOnce(Return(0));
    EXPECT_CALL(delegate, resumeStream(&manager, sid)).WillOnce(Return(0));
    EXPECT_EQ(manager.startStream(sid), eErrorCodeNotInitialized);
    EXPECT_EQ(manager.resumeStream(sid), eErrorCodeNotInitialized);
}

TEST_F(StreamManagerTest, RealStreamKeepsVolumeAndLayoutFromTheEvents) {
    // The scripted stream replaces start and records volume and layout, so a real one is used to
    // see the values arrive and the real refusal come back.
    manager.realStreams = true;
    EXPECT_CALL(delegate, openStream(&manager, _, _)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _));
    const StreamConfig config = MakeConfig(kStreamTypeScreenOutput);
    Stream* stream = nullptr;
    ASSERT_EQ(manager.openStream(kPeerClientId, kUserClientId, key, &config, &stream), 0);
    const unsigned int sid = stream->streamId();
    EXPECT_CALL(delegate, setStreamVolume(&manager, sid, 0xAB)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamVolumeChanged(&manager, sid, 0xAB));
    EXPECT_CALL(delegate, setStreamLayout(&manager, sid, kStreamLayoutPositionLast, _, 2, 15)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamLayoutChanged(&manager, sid, kStreamLayoutPositionLast, _, 2, 15));
    // A stream that is only pre-opened refuses to start.
    EXPECT_CALL(delegate, startStream(&manager, sid)).WillOnce(Return(0));
    EXPECT_EQ(manager.setStreamVolume(sid, 0xAB), 0);
    EXPECT_EQ(manager.setStreamLayout(sid, kStreamLayoutPositionLast, &kRect, 2, 15), 0);
    EXPECT_EQ(manager.startStream(sid), eErrorCodeNotInitialized);
    // The stream can be read from the test's thread here because both posts have returned, which
    // means the event thread has finished with their values.
    EXPECT_EQ(stream->volume(), 0xAB);
    EXPECT_EQ(stream->streamLayoutPosition(), kStreamLayoutPositionLast);
    EXPECT_EQ(stream->streamLayoutRect()->width, 640);
    EXPECT_EQ(stream->streamLayoutRect()->y, 20);
}

// ---- Key frames ----

TEST_F(StreamManagerTest, KeyFrameRequestGoesToTheDelegateOnlyForOutputStreams) {
    const unsigned int output = openScripted(kStreamTypeScreenOutput);
    // Both streams are of the same scripted class and differ just in their configured type, so it
    // is the type that decides whether a key frame can be asked for.
    const unsigned int input = openScripted(kStreamTypeVideoConferenceInput);
    std::thread::id asked;
    EXPECT_CALL(delegate, reqStreamKeyFrame(&manager, output)).WillOnce(Invoke([&](StreamManager*, unsigned int) {
        asked = std::this_thread::get_id();
        return -7;  // its answer is handed on
    }));
    EXPECT_EQ(manager.reqStreamKeyFrame(output), -7);
    // The delegate was called on another thread than the poster's: the request goes through the
    // event queue like the other operations. The next check rules out that the id was simply never
    // set.
    EXPECT_NE(asked, std::this_thread::get_id());
    EXPECT_NE(asked, std::thread::id());
    // No second delegate call is announced, so the input stream must be refused before the
    // delegate is asked.
    EXPECT_EQ(manager.reqStreamKeyFrame(input), eErrorCodeNotSupported);
}

// ---- Threads ----

TEST_F(StreamManagerTest, PostingFromTheEventThreadIsRefusedInsteadOfWaitingForItself) {
    const unsigned int sid = openScripted();
    int nested = 0;
    EXPECT_CALL(delegate, stopStream(&manager, sid)).WillOnce(Invoke([&](StreamManager* m, unsigned int s) {
        // This runs on the event thread, the one thread that could handle the new event. Waiting
        // for the answer here would block for good, so the post is refused at once and the outer
        // stop carries on.
        nested = m->pauseStream(s);
        return 0;
    }));
    EXPECT_CALL(listener, onStreamManagerStreamStopped(&manager, sid));
    EXPECT_EQ(manager.stopStream(sid), 0);
    EXPECT_EQ(nested, eErrorCodeBusy);
}

TEST_F(StreamManagerTest, EventsOfTwoThreadsAreHandledOneAfterTheOtherInPostingOrder) {
    const unsigned int a = openScripted();
    const unsigned int b = openScripted();
    std::promise<void> firstInside;
    std::promise<void> releaseFirst;
    std::shared_future<void> release = releaseFirst.get_future().share();
    std::atomic<int> inside{0};
    // Needs no lock: the event thread alone adds to it, and the test reads it either while that
    // thread is held in the first handler or after both posters have been joined.
    std::vector<std::string> order;
    EXPECT_CALL(delegate, stopStream(&manager, a)).WillOnce(Invoke([&](StreamManager*, unsigned int) {
        // Counts the handlers running at the same time. A value of 2 would mean that the two
        // events overlapped.
        EXPECT_EQ(++inside, 1);
        order.push_back("a");
        firstInside.set_value();
        // Holds the event thread inside the first event, so the second one has to wait in the
        // queue.
        release.wait();
        --inside;
        return 0;
    }));
    EXPECT_CALL(delegate, stopStream(&manager, b)).WillOnce(Invoke([&](StreamManager*, unsigned int) {
        EXPECT_EQ(++inside, 1);
        order.push_back("b");
        --inside;
        return 0;
    }));
    EXPECT_CALL(listener, onStreamManagerStreamStopped(&manager, _)).Times(2);
    std::thread first([&] { EXPECT_EQ(manager.stopStream(a), 0); });
    firstInside.get_future().wait();
    std::thread second([&] { EXPECT_EQ(manager.stopStream(b), 0); });
    std::this_thread::sleep_for(30ms);  // the second event is queued behind the first
    // Had the second event been handled alongside the first, "b" would be here by now.
    EXPECT_EQ(order, std::vector<std::string>{"a"});
    releaseFirst.set_value();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StreamManagerTest, DelegateAndListenerMayReadTheMapFromTheEventThread) {
    const unsigned int sid = openScripted();
    // getStreamType and sendKeepAlive both need the map. If the event thread held the map's lock
    // during the callback, these calls would wait for their own thread.
    EXPECT_CALL(delegate, muteStream(&manager, sid)).WillOnce(Invoke([&](StreamManager* m, unsigned int s) {
        EXPECT_EQ(m->getStreamType(s), kStreamTypeScreenOutput);
        m->sendKeepAlive(1, 2);
        return 0;
    }));
    EXPECT_CALL(listener, onStreamManagerStreamMuted(&manager, sid));
    EXPECT_EQ(manager.muteStream(sid), 0);
}

// ---- Keep-alives ----

TEST_F(StreamManagerTest, KeepAliveGoesToEveryStreamInIdOrder) {
    const unsigned int a = openScripted();
    const unsigned int b = openScripted(kStreamTypeRemoteViewInput);
    manager.sendKeepAlive(5, 7);
    const auto calls = journal.snapshot();
    // Guards the index below: with fewer than two entries the unsigned subtraction would wrap
    // round.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "keepAlive " + std::to_string(a) + " 5 7");
    EXPECT_EQ(calls.back(), "keepAlive " + std::to_string(b) + " 5 7");
}

TEST_F(StreamManagerTest, SlowKeepAliveBlocksNeitherTheMapNorOtherStreamsAndDelaysOnlyTheDeletion) {
    std::promise<void> sending;
    std::promise<void> finishSend;
    std::shared_future<void> finish = finishSend.get_future().share();
    // Gives the blocking hook to the first stream opened and to no other. Each openScripted
    // returns after its stream was made, so the flag is not touched by two threads at once.
    bool first = true;
    manager.onCreate = [&](ScriptedStream* s) {
        if (first) {
            first = false;
            s->keepAliveHook = [&] {
                sending.set_value();
                finish.wait();  // a TCP send that takes its time
            };
        }
    };
    const unsigned int slow = openScripted();
    const unsigned int other = openScripted();
    std::thread keepAlive([&] { manager.sendKeepAlive(1, 1); });
    // From here on the keep-alive round is inside the slow stream's send. That stream has the
    // lower id, so the other one has not had its turn yet.
    sending.get_future().wait();

    // The map is free: lookups and the other stream's controls go ahead.
    EXPECT_EQ(manager.getStreamType(other), kStreamTypeScreenOutput);
    EXPECT_CALL(delegate, muteStream(&manager, other)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamMuted(&manager, other));
    // Returns while the send is still blocked, which shows that the event thread does not wait for
    // the keep-alive round either.
    EXPECT_EQ(manager.muteStream(other), 0);

    // Closing the stream in use removes it at once but deletes it only after the send.
    EXPECT_CALL(delegate, closeStream(&manager, slow)).WillOnce(Return(0));
    std::promise<void> told;
    EXPECT_CALL(listener, onStreamManagerStreamClosed(&manager, slow)).WillOnce(Invoke([&](Manager*, Sid) {
        told.set_value();
    }));
    // Needs a thread of its own because closeStream returns only after the deletion, and the
    // deletion waits for the send that this test is holding up.
    std::thread closer([&] { EXPECT_EQ(manager.closeStream(slow), 0); });
    told.get_future().wait();
    EXPECT_EQ(manager.getStreamType(slow), kStreamTypeNone);
    // Gives a deletion that does not wait some time to show up in the journal; the check after it
    // would otherwise run too early to notice one.
    std::this_thread::sleep_for(20ms);
    const auto deleted = "deleted " + std::to_string(slow);
    auto calls = journal.snapshot();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), deleted), calls.end());

    // Lets the send end. The round then goes on to the other stream, and when it is over the
    // closer can delete the slow one.
    finishSend.set_value();
    keepAlive.join();
    closer.join();
    calls = journal.snapshot();
    const auto keepAliveOther = std::find(calls.begin(), calls.end(), "keepAlive " + std::to_string(other) + " 1 1");
    const auto deletion = std::find(calls.begin(), calls.end(), deleted);
    // ASSERT rather than EXPECT, since the comparison below means nothing if one of the entries is
    // missing.
    ASSERT_NE(deletion, calls.end());
    ASSERT_NE(keepAliveOther, calls.end());
    EXPECT_LT(keepAliveOther, deletion);  // the stream outlived the whole keep-alive round
}

// A keep-alive stuck behind a sender's acknowledgement wait gets free only when the stream
// closes its channels; the close handler must do that before it waits for the keep-alive.
TEST_F(StreamManagerTest, CloseEndsTheStreamsSendsBeforeWaitingForAKeepAliveUsingIt) {
    std::promise<void> sending;
    std::atomic<bool> freedByClose{false};
    manager.onCreate = [&](ScriptedStream* s) {
        // Captures s by value because the parameter is gone when the hook runs. The stream itself
        // still exists then, as its deletion waits for the keep-alive round.
        s->keepAliveHook = [&sending, &freedByClose, s] {
            sending.set_value();
            // Bounds the wait. If the manager waited for the keep-alive before closing the stream,
            // the two would hold each other up; after 20 seconds the hook gives up and the test
            // fails instead of hanging.
            const auto limit = std::chrono::steady_clock::now() + 20s;
            while (!s->closed && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            // Stays false if the loop ended by the time limit, which tells a real release by
            // close() from a mere timeout.
            freedByClose = s->closed.load();
        };
    };
    const unsigned int sid = openScripted();
    std::thread keepAlive([&] { manager.sendKeepAlive(1, 1); });
    // Makes sure that the keep-alive is using the stream before the close is posted; otherwise the
    // close could finish first and the hook would never run.
    sending.get_future().wait();
    EXPECT_CALL(delegate, closeStream(&manager, sid)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamClosed(&manager, sid));
    EXPECT_EQ(manager.closeStream(sid), 0);
    keepAlive.join();
    EXPECT_TRUE(freedByClose);
}

}  // namespace
}  // namespace TSL

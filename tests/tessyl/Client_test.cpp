// Client without a receiver: posting rules, argument checks, the event queue and its hook, attach-wait expiry, the recycler.
#include "Client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MockStreamDelegate.h"
#include "ObjectRecycler.h"
#include "RecordingClientListener.h"

namespace TSL {
namespace {

using ::testing::NiceMock;

constexpr int kWaitMs = 5000;

// Milliseconds of the fake clock. It is atomic because the event thread reads it while a test
// moves it, and it is not reset between tests, so tests advance it by a difference and never
// assume its value.
std::atomic<uint32_t> gNow{100000};
uint32_t FakeNow() { return gNow.load(); }

// Reaches the event machinery; closes in its own destructor so that no virtual call of the
// event thread meets the object half destroyed.
class ProbeClient : public Client {
public:
    ~ProbeClient() override {
        close();
        // Runs after the event thread has ended and on whichever thread deletes the client, which
        // is how the recycler test learns where the deletion took place.
        if (onDestroyed) {
            onDestroyed();
        }
    }

    // Calls the base version directly, past the override and its onHook, so a test can hand in any
    // time it likes without an event thread.
    void runHook(unsigned int now) { Client::eventLoopTimeout(now); }
    using Client::loopRunning;
    // The event thread has taken its first look at the clock.
    void waitForLoop() {
        // The loop's thread id stays at the default value until the thread has stored it. Moving
        // the fake clock before that could let the loop take the later time as its starting point,
        // and the expected tick would not come.
        while (mLoopThread.load() == std::thread::id()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    using Client::mAttachWaits;

    using Client::onCommandChannelError;
    using Client::onCommandChannelRpcRequestTimeout;
    using Client::reg;
    using Client::unreg;
    using Client::setState;

    // Runs work on the event thread (through a Nop event) and waits for it.
    void runOnLoop(std::function<void()> work) {
        // These locals are captured by reference in the queued work. That holds because this
        // function does not return normally until the work has set finished.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        {
            // The work is stored before the event is posted, so the event thread finds it in
            // place. There is room for one piece of work at a time.
            std::lock_guard<std::mutex> lock(mLoopWorkLock);
            mLoopWork = [&] {
                work();
                std::lock_guard<std::mutex> inner(mutex);
                finished = true;
                // Notified with the mutex held, so the waiting thread cannot return and destroy
                // the condition variable in the middle of this call.
                done.notify_all();
            };
        }
        ASSERT_EQ(postEvent(kEventNop), 0);
        std::unique_lock<std::mutex> lock(mutex);
        // Must not be reached on the event thread: it would wait for an event that only it could
        // process. The flag covers the case in which the work is finished before the wait begins.
        done.wait(lock, [&] { return finished; });
    }

    // Called on the event thread and not protected by a lock, so it has to be set before the
    // client is opened. The same holds for onHook.
    std::function<void(_Event*)> onEvent;  // replaces dispatch when set
    std::function<void()> onHook;
    std::function<void()> onDestroyed;

protected:
    void processEvent(_Event* event) override {
        if (event->code == kEventNop) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> lock(mLoopWorkLock);
                // The swap empties mLoopWork, so the work runs once, and it runs after the lock is
                // released. The Nop event then goes on to onEvent or the base class like any
                // other.
                work.swap(mLoopWork);
            }
            if (work) {
                work();
            }
        }
        if (onEvent) {
            onEvent(event);
            return;
        }
        Client::processEvent(event);
    }
    void eventLoopTimeout(unsigned int now) override {
        if (onHook) {
            onHook();
        }
        // The base hook still runs after onHook, so counting ticks does not switch off what the
        // client does in them.
        Client::eventLoopTimeout(now);
    }

private:
    std::mutex mLoopWorkLock;
    std::function<void()> mLoopWork;  // guarded by mLoopWorkLock
};

// Holds a real StreamManager with mocked delegate and listener, and a client that is created but
// not opened. Tests that need hooks, an event replacement or a fake clock set them first and then
// call openClient().
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(manager.open(&managerListener, &delegate), 0); }
    void TearDown() override {
        // The client goes before the manager it was opened with is closed. If a test has released
        // the pointer, the reset does nothing.
        client.reset();
        manager.close();
    }

    void openClient() {
        client->setUserClientId(7);
        ASSERT_EQ(client->open(&listener, &manager), 0);
    }

    NiceMock<MockStreamDelegate> delegate;
    NiceMock<MockStreamManagerListener> managerListener;
    StreamManager manager;
    RecordingClientListener listener;
    std::unique_ptr<ProbeClient> client = std::make_unique<ProbeClient>();
};

using Operation = std::function<int(Client&)>;
struct NamedOperation {
    const char* name;
    Operation run;
};

// Built once on first use and shared by both rounds of the test. The arguments are fixed, and the
// expected code is that of a closed client, -997, so an entry rejected for its arguments with -998
// would stand out.
const std::vector<NamedOperation>& PostingOperations() {
    static const std::vector<NamedOperation> operations = {
        {"connect", [](Client& c) { return c.connect("127.0.0.1", 42302); }},
        {"disconnect", [](Client& c) { return c.disconnect(); }},
        {"logIn", [](Client& c) { return c.logIn("presenter", nullptr, 0); }},
        {"logOut", [](Client& c) { return c.logOut(); }},
        {"openStream",
         [](Client& c) {
             return c.openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                                 kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
         }},
        {"closeStream", [](Client& c) { return c.closeStream(1); }},
        {"startStream", [](Client& c) { return c.startStream(0, kStreamLayoutPositionFirst); }},
        {"stopStream", [](Client& c) { return c.stopStream(0); }},
        {"pauseStream", [](Client& c) { return c.pauseStream(0); }},
        {"resumeStream", [](Client& c) { return c.resumeStream(0, kStreamLayoutPositionFirst); }},
        {"reqKeyFrame", [](Client& c) { return c.reqKeyFrame(101); }},
        {"mute", [](Client& c) { return c.mute(0); }},
        {"unmute", [](Client& c) { return c.unmute(0); }},
        {"setStreamVolume", [](Client& c) { return c.setStreamVolume(1, 30); }},
        {"fullScreen", [](Client& c) { return c.fullScreen(0); }},
        {"autoLayout", [](Client& c) { return c.autoLayout(0); }},
        {"setStreamLayoutPosition", [](Client& c) { return c.setStreamLayoutPosition(0, kStreamLayoutPositionFirst); }},
        {"forwardMessage", [](Client& c) { return c.forwardMessage("{\"a\":1}"); }},
        {"refreshModeratorInformations", [](Client& c) { return c.refreshModeratorInformations(); }},
        {"reqSetRemoteView", [](Client& c) { return c.reqSetRemoteView(kRemoteViewStateOn); }},
        {"reqSwapStreamLayoutPosition", [](Client& c) { return c.reqSwapStreamLayoutPosition(1, 2, 3, 4); }},
        {"req2KickOut", [](Client& c) { return c.req2KickOut(18, 1); }},
        {"req2StartStream", [](Client& c) { return c.req2StartStream(101, kStreamLayoutPositionFirst); }},
        {"req2StopStream", [](Client& c) { return c.req2StopStream(101); }},
        {"req2PauseStream", [](Client& c) { return c.req2PauseStream(101); }},
        {"req2ResumeStream", [](Client& c) { return c.req2ResumeStream(101); }},
        {"req2MuteStream", [](Client& c) { return c.req2MuteStream(18, 101); }},
        {"req2UnmuteStream", [](Client& c) { return c.req2UnmuteStream(18, 101); }},
        {"req2SetStreamLayoutPosition",
         [](Client& c) { return c.req2SetStreamLayoutPosition(18, 101, kStreamLayoutPositionFirst); }},
        {"req2KickOutAll", [](Client& c) { return c.req2KickOutAll(1); }},
        {"req2StopAll", [](Client& c) { return c.req2StopAll(); }},
        {"req2MuteAll", [](Client& c) { return c.req2MuteAll(); }},
        {"req2UnmuteAll", [](Client& c) { return c.req2UnmuteAll(); }},
        {"resetChannel", [](Client& c) { return c.resetChannel(0xFFFFFFFF, kChannelTypeHid, -989); }},
        {"kickOut", [](Client& c) { return c.kickOut(1); }},
    };
    return operations;
}

TEST_F(ClientTest, PostingOperationsRefuseBeforeOpenAndAfterClose) {
    for (const NamedOperation& operation : PostingOperations()) {
        EXPECT_EQ(operation.run(*client), -997) << operation.name << " before open";
    }
    // Opening and closing without any event in between moves the client to its second closed
    // phase. The operations must be refused there just as before the first open.
    openClient();
    client->close();
    for (const NamedOperation& operation : PostingOperations()) {
        EXPECT_EQ(operation.run(*client), -997) << operation.name << " after close";
    }
    // A refused operation leaves no trace: neither the calls themselves nor the open and close
    // around them may reach the listener.
    EXPECT_TRUE(listener.names().empty());
}

TEST_F(ClientTest, OpenRefusesNullArgumentsAndASecondOpenAndCanOpenAgainAfterClose) {
    EXPECT_EQ(client->open(nullptr, &manager), -998);
    EXPECT_EQ(client->open(&listener, nullptr), -998);
    // Succeeds after the two refusals, which shows that a refused open leaves the client as it
    // was.
    openClient();
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
    EXPECT_EQ(client->open(&listener, &manager), -994);
    client->close();
    EXPECT_EQ(client->state(), Client::CLOSED);
    // The second open at 744 gave -994 because the client was in use. After close the same
    // arguments are accepted, and the state begins at LOGGED_OUT again.
    EXPECT_EQ(client->open(&listener, &manager), 0);
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);
}

TEST_F(ClientTest, RefusesBadArgumentsAndTakesTheLongestGoodOnes) {
    openClient();
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    // The frame around the text, {"t":""}, takes 8 characters, so 1015 times x gives 1023 in all.
    // The next line has 1016 and reaches 1024, the first length refused.
    const std::string text1023 = "{\"t\":\"" + std::string(1023 - 8, 'x') + "\"}";
    const std::string text1024 = "{\"t\":\"" + std::string(1024 - 8, 'x') + "\"}";
    // Large enough for the longest length passed, 33, so the refusal is about the length given and
    // not about the memory behind it. A null token is refused with length 1, while other tests log
    // in with null and length 0.
    const unsigned char token[33] = {};
    auto open = [](Client& c, const char* name) {
        return c.openStream(kStreamTypeScreenOutput, name, 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                            kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
    };
    struct Case {
        const char* what;
        std::function<int()> run;
        // An expected 0 means that the arguments were accepted and the request was queued. What
        // becomes of it without a connection is not looked at here.
        int expected;
    } cases[] = {
        {"connect null host", [&] { return client->connect(nullptr, 42302); }, -998},
        {"connect empty host", [&] { return client->connect("", 42302); }, -998},
        {"connect port 0", [&] { return client->connect("127.0.0.1", 0); }, -998},
        {"logIn null name", [&] { return client->logIn(nullptr, token, 4); }, -998},
        {"logIn name of 256", [&] { return client->logIn(name256.c_str(), token, 4); }, -998},
        {"logIn token of 33", [&] { return client->logIn("u", token, 33); }, -998},
        {"logIn null token", [&] { return client->logIn("u", nullptr, 1); }, -998},
        {"logIn name of 255, token of 32", [&] { return client->logIn(name255.c_str(), token, 32); }, 0},
        {"openStream null name", [&] { return open(*client, nullptr); }, -998},
        {"openStream name of 256", [&] { return open(*client, name256.c_str()); }, -998},
        {"openStream name of 255", [&] { return open(*client, name255.c_str()); }, 0},
        {"forwardMessage null", [&] { return client->forwardMessage(nullptr); }, -998},
        {"forwardMessage empty", [&] { return client->forwardMessage(""); }, -998},
        {"forwardMessage of 1024", [&] { return client->forwardMessage(text1024.c_str()); }, -998},
        {"forwardMessage of 1023", [&] { return client->forwardMessage(text1023.c_str()); }, 0},
        {"forwardImage without media channel",
         [&] { return client->forwardImage(0, kImageFormatJPEG, 16, 16, "x", 1); }, -995},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
    }
}

// Stands in for the first random source and fails the way an unsupported system call does, with -1
// and ENOSYS.
long NoEntropy(void*, unsigned long, unsigned int) {
    errno = ENOSYS;
    return -1;
}

// Without random bytes there are no stream nonces: openStream refuses instead of sending
// guessable ones.
TEST_F(ClientTest, OpenStreamWithoutARandomSourceIsRefused) {
    openClient();
    // Both sources have to fail: the function returns an error and the path cannot be opened. With
    // either of them working, openStream would get its bytes.
    SetRandomSources({NoEntropy, "/nonexistent/random"});
    const int result = client->openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1,
                                          16, 4800, kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr);
    // The replacement is not tied to this client, so it is undone before the result is checked.
    // Later tests then find the default sources again whatever the outcome.
    SetRandomSources(DefaultRandomSources());
    // The code comes back from the call itself and not through the listener, so the random bytes
    // are needed before anything is queued.
    EXPECT_EQ(result, -988);
}

TEST_F(ClientTest, LogLinesCarry4294967295UntilTheApplicationNamesTheClient) {
    // The largest 32-bit unsigned value, used as long as no id has been set.
    EXPECT_EQ(client->userClientId(), 4294967295u);
    client->setUserClientId(12);
    EXPECT_EQ(client->userClientId(), 12u);
}

TEST_F(ClientTest, FailuresWithoutAConnectionReportNegativeCodes) {
    openClient();
    // Accepted because the client is open. The lack of a connection is found only when the event
    // is processed, so -997 arrives through the listener this time and not as the return value.
    ASSERT_EQ(client->logIn("presenter", nullptr, 0), 0);
    auto login = listener.waitFor("onClientLoginFailed", kWaitMs);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->error, -997);
    EXPECT_EQ(client->state(), Client::LOGGED_OUT);

    ASSERT_EQ(client->openStream(kStreamTypeScreenOutput, "SCREEN0", 1920, 1080, kVideoCodecH264, 48000, 1, 16, 4800,
                                 kAudioCodecPCM16, kStreamLayoutPositionFirst, nullptr, nullptr),
              0);
    auto open = listener.waitFor("onClientOpenStreamFailed", kWaitMs);
    ASSERT_TRUE(open);
    // No stream came into being, so the report carries the invalid id 0xFFFFFFFF. The code is also
    // a different one from that of the log-in above.
    EXPECT_EQ(open->streamId, 0xFFFFFFFFu);
    EXPECT_EQ(open->error, -984);
}

TEST_F(ClientTest, ConnectToTheRefusedPortReportsOneFailure) {
    openClient();
    ASSERT_EQ(client->connect("127.0.0.1", Client::kRefusedPort), 0);
    auto failed = listener.waitFor("onClientConnectionFailed", kWaitMs);
    ASSERT_TRUE(failed);
    // Only the sign is checked, because the exact code is not what this test is about. The state
    // afterwards is CLOSED, not the LOGGED_OUT it had after opening.
    EXPECT_LT(failed->error, 0);
    EXPECT_EQ(client->state(), Client::CLOSED);
    // Comparing the whole log makes sure that the failure is reported once and that no disconnect
    // follows a connection that was never made.
    EXPECT_EQ(listener.names(), (std::vector<std::string>{"onClientWillConnectTo", "onClientConnectionFailed"}));
}

TEST_F(ClientTest, DisconnectWithoutConnectionReportsTheDisconnectOnce) {
    openClient();
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_TRUE(listener.waitFor("onClientDisconnected", kWaitMs));
    ASSERT_EQ(client->disconnect(), 0);
    // Waits for the second announcement, so the second disconnect has begun to be processed. Each
    // request is announced, but only the first one reports onClientDisconnected.
    ASSERT_TRUE(listener.waitFor("onClientWillDisconnect", kWaitMs, 2));
    // Close lets the queued events finish before it returns, so a second onClientDisconnected
    // would be in the log by the time it is counted.
    client->close();
    EXPECT_EQ(listener.count("onClientDisconnected"), 1u);
    EXPECT_EQ(client->state(), Client::CLOSED);
}

TEST_F(ClientTest, KeepAliveTicksWithoutConnectionReportNothing) {
    // The clock must be replaced before the client is opened, since an open client refuses the
    // change.
    ASSERT_EQ(client->setTiming({FakeNow, 2}), 0);
    std::atomic<int> hooks{0};
    client->onHook = [&] { ++hooks; };
    openClient();
    client->waitForLoop();
    for (int second = 0; second < 5; ++second) {
        // Read before the clock moves. Read afterwards, it might already include the new tick, and
        // the loop below would wait for one that does not come.
        int before = hooks.load();
        gNow += Client::kEventLoopHookIntervalMs;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Each step waits for its tick before the clock moves on. Five moves in a row could be
        // seen by the event thread as one long gap and give fewer ticks.
        while (hooks.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_GE(hooks.load(), 5);
    client->close();
    EXPECT_EQ(listener.count("onClientCommandError"), 0u);
    EXPECT_TRUE(listener.names().empty());
}

TEST_F(ClientTest, TimeOutHookRunsOncePerSecondOfTheClientsClock) {
    ASSERT_EQ(client->setTiming({FakeNow, 2}), 0);
    std::atomic<int> hooks{0};
    client->onHook = [&] { ++hooks; };
    openClient();
    client->waitForLoop();
    // Once the event thread is running its clock can no longer be exchanged, and the call is
    // refused with -994.
    EXPECT_EQ(client->setTiming({FakeNow, 2}), -994);
    // One millisecond short of the interval. The real sleep that follows gives the event thread
    // time to run the hook too early, if it were going to.
    gNow += Client::kEventLoopHookIntervalMs - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hooks.load(), 0);
    // Completes the interval exactly, so the limit itself counts as reached.
    gNow += 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (hooks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hooks.load(), 1);
    // Half an interval after the tick is not enough for another. If the hook ran on each pass of
    // the loop and not by the clock, the count would have risen.
    gNow += Client::kEventLoopHookIntervalMs / 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hooks.load(), 1);
}

TEST_F(ClientTest, QueuedEventsRunInOrderWhileCloseWaitsAndLaterPostsAreRefused) {
    std::mutex mutex;
    std::condition_variable changed;
    bool gateOpen = false;
    std::vector<int> codes;
    // Replaces the dispatch: each event is noted and then held until the gate opens. The wait
    // releases the mutex, so the test can look at codes while the event thread is stopped inside
    // the first event.
    client->onEvent = [&](Client::_Event* event) {
        std::unique_lock<std::mutex> lock(mutex);
        codes.push_back(event->code);
        changed.notify_all();
        changed.wait(lock, [&] { return gateOpen; });
    };
    ASSERT_EQ(client->setTiming({FakeNow, 2}), 0);  // no hook runs while the clock stands still
    openClient();
    ASSERT_EQ(client->kickOut(1), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // From here on the thread is known to be busy with the kick-out, so the next three posts
        // must queue up behind it.
        changed.wait(lock, [&] { return !codes.empty(); });  // the thread holds the first event
    }
    ASSERT_EQ(client->logOut(), 0);
    ASSERT_EQ(client->refreshModeratorInformations(), 0);
    ASSERT_EQ(client->stopStream(5), 0);
    // Close needs its own thread, because it waits for the queue to be worked off and the gate
    // still blocks that.
    std::thread closer([&] { client->close(); });
    // Waits until close has marked the loop as ended. Only then is a post sure to be refused,
    // though events accepted earlier are still in the queue.
    while (client->loopRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client->disconnect(), -997);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the mutex so that the event thread cannot check the flag and go to sleep
        // between the change and the notification.
        gateOpen = true;
    }
    changed.notify_all();
    closer.join();
    // The four accepted events have all run in the order of posting, and the refused disconnect is
    // not among them. After the join nothing else touches codes, so no lock is needed.
    EXPECT_EQ(codes, (std::vector<int>{Client::kEventKickOut, Client::kEventLogOut,
                                       Client::kEventRefreshModeratorInformations, Client::kEventStopStream}));
}

TEST_F(ClientTest, AttachWaitsExpireByModularTimeSoTheClockWrapClosesNothing) {
    // The age is now minus opened in 32-bit unsigned arithmetic, and a wait expires at 15,000 ms.
    // From 1000 to 15999 is 14,999, still waiting; to 16000 it is 15,000, expired. From 20000 to
    // 10000 the difference wraps to 4,294,957,296, far beyond the limit.
    struct Case {
        uint32_t opened;
        uint32_t now;
        bool expired;
    } cases[] = {
        {1000, 15999, false},
        {1000, 16000, true},
        {0xFFFFF000u, 0x00000100u, false},             // the clock wrapped 4,352 ms later
        {0xFFFFF000u, 0xFFFFF000u + 15000u, true},     // 15,000 ms later, across the wrap
        {20000, 10000, true},                          // opened "after" now: only a wrap far back explains it
    };
    for (const Case& c : cases) {
        client->mAttachWaits.clear();
        client->mAttachWaits[3] = c.opened;
        // The client is never opened in this test, so no event thread competes for the map and the
        // hook sees just this one entry.
        client->runHook(c.now);
        EXPECT_EQ(client->mAttachWaits.empty(), c.expired) << c.opened << " -> " << c.now;
    }
}

TEST_F(ClientTest, TimedOutResumeAndUnmuteRequestsAreUnregisteredAndReported) {
    // An unmute is reported in both states listed, a resume only while logged in. The resume in
    // LOGGED_OUT gives no report, yet its request must still be unregistered, which the check at
    // the end of the loop covers.
    struct Case {
        const char* method;
        Client::State state;
        const char* report;  // null: none
    } cases[] = {
        {"ResumeStream", Client::LOGGED_IN, "onClientResumeStreamFailed"},
        {"ResumeStream", Client::LOGGED_OUT, nullptr},
        {"UnmuteStream", Client::LOGGED_IN, "onClientUnmuteStreamFailed"},
        {"UnmuteStream", Client::LOGGING_IN, "onClientUnmuteStreamFailed"},
        {"SetStreamVolume", Client::LOGGED_IN, nullptr},
    };
    openClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " in " + std::to_string(c.state));
        listener.clear();
        // State and registrations are changed on the event thread, where the client itself works
        // on them. Here request id 5 is registered for stream 3, the id the report must name.
        client->runOnLoop([&] {
            client->setState(c.state);
            client->reg(5, 3);
        });
        client->onCommandChannelRpcRequestTimeout(nullptr, 5, c.method);
        int registered = 0;
        // Serves two ends. It queues behind the time-out, so that has been handled when this
        // returns, and its result tells whether id 5 was free again.
        client->runOnLoop([&] { registered = client->reg(5, 3); });  // -986 while the id is still taken
        if (c.report != nullptr) {
            auto failed = listener.waitFor(c.report, 0);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->streamId, 3u);
            EXPECT_EQ(failed->error, -992);
        }
        EXPECT_EQ(listener.names().size(), c.report != nullptr ? 1u : 0u);
        // Only resume and unmute requests are taken off the register. For SetStreamVolume the old
        // entry stays, so registering id 5 again gives -986.
        bool unregistered = std::string(c.method) != "SetStreamVolume";
        EXPECT_EQ(registered, unregistered ? 0 : -986);
        // Id 5 is taken at this point in every case, either by the old entry or by the second
        // registration. Without this the next case could not register it.
        client->runOnLoop([&] { client->unreg(5); });
    }
}

TEST_F(ClientTest, ConnectionErrorWhileDisconnectedOnlyFailsThePendingLogIn) {
    openClient();
    // Raised straight from the test thread with no connection made before. The code given here,
    // -991, must reach the log-in report unchanged.
    client->onCommandChannelError(nullptr, -991);
    auto failed = listener.waitFor("onClientLoginFailed", kWaitMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, -991);
    // Ends the event thread before the log is compared, so an additional error or disconnect
    // report would have been caught.
    client->close();
    EXPECT_EQ(listener.names(), (std::vector<std::string>{"onClientLoginFailed"}));
}

TEST_F(ClientTest, ClientRecycledFromItsOwnCallbackIsDeletedOnTheRecyclerThread) {
    ObjectRecycler<Client> recycler;
    ASSERT_EQ(recycler.start(), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool deleted = false;
    std::thread::id deleter;
    // Ownership leaves the fixture, because the recycler will delete the client. TearDown then
    // finds an empty pointer.
    ProbeClient* probe = client.release();
    probe->onDestroyed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        deleted = true;
        deleter = std::this_thread::get_id();
        changed.notify_all();
    };
    std::thread::id callbackThread;
    // The hook runs inside the listener call, on the client's event thread. Deleting the client
    // there would make its close wait for the very thread it is running on, so the object is
    // handed to the recycler.
    listener.setHook([&](Client* c, const RecordingClientListener::Call& call) {
        if (call.name == "onClientLoginFailed") {
            callbackThread = std::this_thread::get_id();
            recycler.recycle(c);
        }
    });
    ASSERT_EQ(probe->open(&listener, &manager), 0);
    // Without a connection this log-in is bound to fail, which is a simple way to get a callback.
    ASSERT_EQ(probe->logIn("presenter", nullptr, 0), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a deletion that happens before the wait starts. The lock also makes
        // the deleter's thread id visible to this thread.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return deleted; }));
    }
    // The deletion must have happened on neither the event thread nor the test's own, which leaves
    // the recycler's.
    EXPECT_NE(deleter, callbackThread);
    EXPECT_NE(deleter, std::this_thread::get_id());
    recycler.stop();
}

}  // namespace
}  // namespace TSL

// Buttons: short and long presses on a fake clock, and the reader fed 24-byte input records
// through a FIFO standing in for the input device.
#include "keyevent_listener.h"

#include "QuenloFakes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::RecordingEventSink;

// One scripted moment. The test sets the clock to atMs, hands event to the handler unless poll is
// set, and then runs the hold check in both cases.
struct Step {
    int64_t atMs;
    KEY_EVENT event;  // kOtherKey with poll: only the hold check runs
    bool poll = false;
};

struct KeyCase {
    const char* name;
    std::vector<Step> steps;
    // "value@ms" of every key record with something to send.
    std::vector<std::string> expected;
};

// The key thread checks holds at every wake-up; here every 50 ms.
std::vector<Step> Hold(KEY_EVENT press, KEY_EVENT release, int64_t releaseMs)
{
    std::vector<Step> steps = {{0, press}};
    // The polls stop before the release. A release at 550 gets checks at 50 to 500, so none falls
    // on 600 and the press stays short. A release at 700 gets checks up to 650, and the one at 600
    // finds the hold.
    for (int64_t t = 50; t < releaseMs; t += 50) {
        steps.push_back({t, kOtherKey, true});
    }
    steps.push_back({releaseMs, release});
    return steps;
}

TEST(KeyHandler, ShortAndLongPressesOnTheHoldGrid)
{
    // The expected time is that of the step in which the record appeared. A long play press is
    // therefore dated 600, at the check, and not 700, at the release. A conference press of 1,900
    // ms is still short, while one of 2,500 ms is sent at 2000.
    const std::vector<KeyCase> cases = {
        {"play 300 ms", Hold(kPlayPressed, kPlayReleased, 300), {"0@300"}},
        {"play 550 ms: before the 600 ms check", Hold(kPlayPressed, kPlayReleased, 550), {"0@550"}},
        {"play 700 ms", Hold(kPlayPressed, kPlayReleased, 700), {"1@600"}},
        {"conference 1,900 ms", Hold(kConferencePressed, kConferenceReleased, 1900), {"2@1900"}},
        {"conference 2,500 ms", Hold(kConferencePressed, kConferenceReleased, 2500), {"3@2000"}},
        {"release without press", {{0, kPlayReleased}, {10, kConferenceReleased}}, {}},
        {"other key", {{0, kOtherKey}, {5000, kOtherKey}}, {}},
        {"a late wake-up still sends the hold once",
         {{0, kPlayPressed}, {1500, kOtherKey, true}, {1600, kOtherKey, true}, {1700, kPlayReleased}},
         {"1@1500"}},
        {"both buttons held",
         {{0, kPlayPressed}, {100, kConferencePressed}, {600, kOtherKey, true}, {2100, kOtherKey, true},
          {2200, kPlayReleased}, {2300, kConferenceReleased}},
         {"1@600", "3@2100"}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, sink and handler, because a press left open in one case
        // would otherwise be carried into the next.
        FakeSysOps sys;
        RecordingEventSink sink;
        keyevent_handler handler(sink, sys);
        std::vector<std::string> got;
        // Counts the records already looked at and is kept across steps, so each record is stamped
        // with the step that produced it.
        size_t seen = 0;
        for (const Step& step : c.steps) {
            sys.setNow(step.atMs);
            if (!step.poll) {
                handler.event_happened(step.event);
            }
            // The hold check comes after the event, so a release at this moment has been handled
            // before the check runs.
            handler.pollHolds();
            const auto events = sink.events();
            for (; seen < events.size(); ++seen) {
                EXPECT_EQ(events[seen].type, kEventKey);
                EXPECT_EQ(events[seen].member, "key");
                EXPECT_EQ(events[seen].interface, kSysInterface);
                // Records with kNoAction are left out of the comparison, but their type, member
                // and interface have been checked above.
                if (events[seen].value != kNoAction) {
                    got.push_back(std::to_string(events[seen].value) + "@" + std::to_string(step.atMs));
                }
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(KeyHandler, NextCheckDelayFollowsTheGrid)
{
    FakeSysOps sys;
    RecordingEventSink sink;
    keyevent_handler handler(sink, sys);
    // With no button down there is nothing to wait for, which is reported as -1.
    EXPECT_EQ(handler.pollHolds(), -1);
    handler.event_happened(kPlayPressed);
    sys.setNow(50);
    // 50 ms plus the returned 150 puts the next check at 200 ms. The hold at 600 lies on the same
    // grid, three steps of 200 after the press.
    EXPECT_EQ(handler.pollHolds(), 150);
    sys.setNow(600);
    EXPECT_EQ(handler.pollHolds(), -1);  // hold sent: no more checks
}

// Runs the whole input path: send() writes a record into the FIFO, the listener reads it and calls
// the handler, and the handler puts records into the sink. The tests wait on the sink because the
// reading happens outside the test's own thread.
class KeyListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("dev/input"));
        path = dir.file("dev/input/event0");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    void TearDown() override
    {
        // The listener stops before the writer is closed. The other way round, a running reader
        // would see a hang-up and start its reopening.
        listener.stop();
        if (writer >= 0) {
            close(writer);
        }
    }

    void startHeld()
    {
        // The test holds the FIFO open read-write: the reader never sees an end of file.
        writer = open(path.c_str(), O_RDWR);
        // On Linux a read-write open of a FIFO does not wait for a peer, so the write end exists
        // before the listener opens the path.
        ASSERT_GE(writer, 0);
        ASSERT_TRUE(listener.start(path, &handler));
    }

    // Writes one record. The stamp in seconds is fixed unless a test passes its own, since press
    // lengths come from the fake clock.
    void send(uint16_t type, uint16_t code, int32_t value, int64_t seconds = 1000)
    {
        InputEvent e{seconds, 0, type, code, value};
        // The record goes out in a single write. It is far below the pipe's atomic limit, so the
        // reader cannot meet half of one.
        ASSERT_EQ(write(writer, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }

    TSL::Test::TempDir dir{"quenlo-keys"};
    std::string path;
    int writer = -1;
    FakeSysOps sys;
    RecordingEventSink sink;
    keyevent_handler handler{sink, sys};
    // Declared after the handler, the sink and the clock, so it is destroyed before the objects it
    // uses.
    keyevent_listener listener{sys};
};

TEST_F(KeyListenerTest, ShortPressThroughTheDevice)
{
    startHeld();
    send(kEvKey, kKeyPlay, kKeyValuePress);
    // The press must have been handled before the clock moves. Read after the advance, it would
    // start at the later time and the measured length would be 0 instead of 300 ms.
    ASSERT_TRUE(sink.waitForSize(1));
    sys.advance(300);
    send(kEvKey, kKeyPlay, kKeyValueRelease);
    ASSERT_TRUE(sink.waitForSize(2));
    // The sink holds two records here but values() returns one, as it leaves out those with
    // kNoAction.
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kKeyPlayShort}));
}

TEST_F(KeyListenerTest, HoldIsSentWhileTheButtonIsStillDown)
{
    startHeld();
    send(kEvKey, kKeyCamera, kKeyValuePress);
    ASSERT_TRUE(sink.waitForSize(1));
    // 2500 ms is past the 2000 ms at which a conference hold is due.
    sys.advance(2500);
    // No new input: the reader's own wake-up finds the hold.
    ASSERT_TRUE(sink.waitForSize(2));
    send(kEvKey, kKeyCamera, kKeyValueRelease);
    ASSERT_TRUE(sink.waitForSize(3));
    // The release adds the third record but no second action, because the hold has already been
    // sent.
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kKeyConferenceLong}));
}

TEST_F(KeyListenerTest, AutoRepeatOtherCodesAndOtherTypesSendNothing)
{
    startHeld();
    constexpr uint16_t kEvSyn = 0;
    constexpr uint16_t kKeyA = 30;
    send(kEvKey, kKeyPlay, kKeyValuePress);
    send(kEvKey, kKeyPlay, 2);  // auto-repeat
    send(kEvSyn, 0, 0);
    send(kEvKey, kKeyA, kKeyValuePress);
    send(kEvKey, kKeyA, kKeyValueRelease);
    send(kEvKey, kKeyPlay, kKeyValueRelease);
    // Six input records give four sink records, and one of them carries an action. The clock
    // stands still throughout, so the play press is 0 ms long and counts as short.
    ASSERT_TRUE(sink.waitForSize(4));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kKeyPlayShort}));
    EXPECT_EQ(sink.size(), 4u);
}

TEST_F(KeyListenerTest, WallClockStampsOfTheRecordsChangeNothing)
{
    startHeld();
    // An hour between the stamps, 100 ms on the monotonic clock: a short press.
    send(kEvKey, kKeyPlay, kKeyValuePress, 1000);
    ASSERT_TRUE(sink.waitForSize(1));
    sys.advance(100);
    send(kEvKey, kKeyPlay, kKeyValueRelease, 1000 + 3600);
    ASSERT_TRUE(sink.waitForSize(2));
    // Stamps going backwards while the button is held: still a hold.
    send(kEvKey, kKeyPlay, kKeyValuePress, 5000);
    // Waits until the second press has been timed, so that the following 700 ms count in full and
    // pass the check at 600.
    ASSERT_TRUE(sink.waitForSize(3));
    sys.advance(700);
    ASSERT_TRUE(sink.waitForSize(4));
    send(kEvKey, kKeyPlay, kKeyValueRelease, 10);
    ASSERT_TRUE(sink.waitForSize(5));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kKeyPlayShort, kKeyPlayLong}));
}

TEST_F(KeyListenerTest, DeviceWhoseWriterClosedIsReopenedAfterAPauseNotPolledInALoop)
{
    ASSERT_TRUE(listener.start(path, &handler));
    // A non-blocking write-only open of a FIFO fails while nobody reads it. Success here means
    // that the listener had its end open when start() returned.
    writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    send(kEvKey, kKeyPlay, kKeyValuePress);
    send(kEvKey, kKeyPlay, kKeyValueRelease);
    ASSERT_TRUE(sink.waitForSize(2));
    // This was the last write end, so closing it is what the reader sees as the loss of the
    // device.
    close(writer);
    writer = -1;
    ASSERT_TRUE(sys.waitForSleepOf(keyevent_listener::kReopenDelayMs));

    // Reopened: a new writer's presses arrive, and the one hang-up counted once.
    writer = -1;
    // The open fails until the listener has the path open again. 1000 tries of 5 ms allow about 5
    // s.
    for (int i = 0; i < 1000 && writer < 0; ++i) {
        writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) {
            usleep(5000);
        }
    }
    ASSERT_GE(writer, 0);
    send(kEvKey, kKeyCamera, kKeyValuePress);
    send(kEvKey, kKeyCamera, kKeyValueRelease);
    ASSERT_TRUE(sink.waitForSize(4));
    EXPECT_EQ(sink.values(), (std::vector<int32_t>{kKeyPlayShort, kKeyConferenceShort}));
    // The time between the reopening and the new writer must not count as another loss, nor cause
    // another pause.
    EXPECT_EQ(listener.deviceLosses(), 1);
    EXPECT_EQ(sys.sleepsOf(keyevent_listener::kReopenDelayMs), 1u);
}

TEST_F(KeyListenerTest, MissingDeviceFailsTheStart)
{
    EXPECT_FALSE(listener.start(dir.file("dev/input/event7"), &handler));
}

}  // namespace
}  // namespace KFSYS

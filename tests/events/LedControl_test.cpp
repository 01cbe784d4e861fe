// The LED controller against a register recorder, driven tick by tick: the six writes of a colour,
// blinking every sixth tick, patterns set mid-tick, a late register file, shutdown and effects.
#include "led_control.h"

#include "Log.h"
#include "QuenloFakes.h"

#include <gtest/gtest.h>

#include <atomic>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::LedRecorder;
using test::Writes;

// LED 2's half of a tick while it is dark: its three registers are cleared, then the values of
// colour 0 are written in the order 0x24, 0x23, 0x25.
const std::vector<std::string> kLed2Dark = {"0x23 0x0", "0x24 0x0", "0x25 0x0", "0x24 0x0", "0x23 0x0", "0x25 0x0"};
// The eleven writes that set the chip to zero. They are expected last at shutdown and first when
// the register file is opened late.
const std::vector<std::string> kReset = {"0x12 0x0", "0x13 0x0", "0x2 0x0",  "0x3 0x0",  "0x14 0x0", "0x20 0x0",
                                         "0x21 0x0", "0x22 0x0", "0x23 0x0", "0x24 0x0", "0x25 0x0"};

// The tests call tick() themselves, so the number of ticks is exact and no worker is needed except
// where one is started. The recorder's state is shared with the fixture, so the writes of a
// destroyed controller can still be read.
class LedTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    void make()
    {
        leds = std::make_unique<led_control>(std::make_unique<LedRecorder>(state), sys);
        // Drops whatever construction wrote, so a test sees the writes of its own calls.
        test::ClearWrites(*state);
    }

    // The writes of one more tick.
    std::vector<std::string> tick()
    {
        test::ClearWrites(*state);
        leds->tick();
        return Writes(*state);
    }

    // The LED 1 colour each write group of ticks 1..n showed: the value on 0x22 after a clear.
    std::vector<std::string> led1WritesOver(int ticks, std::vector<int>* atTicks)
    {
        std::vector<std::string> shown;
        for (int t = 1; t <= ticks; ++t) {
            const auto w = tick();
            // A group that begins by clearing 0x20 belongs to LED 1. Entries 0 to 2 are the
            // clears, and 3 to 5 the colour on 0x21, 0x20 and 0x22. This needs a complete group,
            // so it does not suit a test with failing writes.
            if (!w.empty() && w[0] == "0x20 0x0") {
                atTicks->push_back(t);
                shown.push_back(w[3] + "," + w[4] + "," + w[5]);
            }
        }
        return shown;
    }

    FakeSysOps sys;
    std::shared_ptr<LedRecorder::State> state = std::make_shared<LedRecorder::State>();
    std::unique_ptr<led_control> leds;
};

TEST_F(LedTest, SteadyColourIsSixWritesThenTheOtherLedAgain)
{
    leds->setLED1Ex(false, 3, 0);
    // Three clears, then colour 3, which lights 0x22 alone.
    std::vector<std::string> expected = {"0x20 0x0", "0x21 0x0", "0x22 0x0", "0x21 0x0", "0x20 0x0", "0x22 0xaa"};
    // LED 2 was not set, yet its six writes follow: a change to one LED writes both.
    expected.insert(expected.end(), kLed2Dark.begin(), kLed2Dark.end());
    EXPECT_EQ(tick(), expected);
    // Nothing changed: nothing written.
    EXPECT_TRUE(tick().empty());
}

TEST_F(LedTest, Led2ColourNineLightsOnlyItsMiddleChannel)
{
    leds->setLED1Ex(false, 1, 0);
    leds->setLED2Ex(false, 9, 0);
    // 0x23 is to LED 2 what 0x20 is to LED 1. Colour 9 has 0x8 in that channel and zero in the
    // other two.
    const std::vector<std::string> expected = {
        "0x20 0x0", "0x21 0x0", "0x22 0x0", "0x21 0x0", "0x20 0x11", "0x22 0x0",
        "0x23 0x0", "0x24 0x0", "0x25 0x0", "0x24 0x0", "0x23 0x8",  "0x25 0x0"};
    EXPECT_EQ(tick(), expected);
}

TEST_F(LedTest, ColourTableRowsReachTheirChannels)
{
    struct Case {
        int index;
        const char *a, *b, *c;  // values on 0x21, 0x20, 0x22
    };
    const Case cases[] = {{0, "0x0", "0x0", "0x0"},    {1, "0x0", "0x11", "0x0"},  {2, "0x55", "0x0", "0x0"},
                          {3, "0x0", "0x0", "0xaa"},   {4, "0xff", "0xff", "0xff"}, {5, "0xa", "0xa", "0x20"},
                          {6, "0x60", "0x0", "0x50"},  {7, "0x5a", "0xa", "0x0"},   {8, "0xa", "0xa", "0x20"},
                          {9, "0x0", "0x8", "0x0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // One controller serves all rows. Row 0 comes first and still expects its six writes,
        // although it leaves the LED dark.
        leds->setLED1Ex(false, c.index, 0);
        const auto w = tick();
        ASSERT_GE(w.size(), 6u);
        EXPECT_EQ(w[3], std::string("0x21 ") + c.a);
        EXPECT_EQ(w[4], std::string("0x20 ") + c.b);
        EXPECT_EQ(w[5], std::string("0x22 ") + c.c);
    }
}

TEST_F(LedTest, IndexOutsideTheTableWritesNothing)
{
    for (int index : {10, -1}) {
        leds->setLED1Ex(false, index, 0);
        // The index is refused before LED 1 is touched, so not even its clearing writes appear,
        // while LED 2 is written as usual.
        EXPECT_EQ(tick(), kLed2Dark) << index;
    }
}

TEST_F(LedTest, BlinkTogglesEverySixthTickAndNewColoursWaitForTheNextToggle)
{
    leds->setLED1Ex(true, 3, 2);
    std::vector<int> at;
    // Colour 3 is 0x21 0x0, 0x20 0x0, 0x22 0xaa; colour 2 is 0x21 0x55, 0x20 0x0, 0x22 0x0.
    const std::string three = "0x21 0x0,0x20 0x0,0x22 0xaa";
    const std::string two = "0x21 0x55,0x20 0x0,0x22 0x0";
    // 18 ticks hold three toggles. The first colour given is shown first, at tick 6, then the two
    // alternate.
    EXPECT_EQ(led1WritesOver(18, &at), (std::vector<std::string>{three, two, three}));
    EXPECT_EQ(at, (std::vector<int>{6, 12, 18}));

    // A new pattern neither resets the rhythm nor forces a write.
    leds->setLED1Ex(true, 1, 0);
    at.clear();
    const std::string one = "0x21 0x0,0x20 0x11,0x22 0x0";
    const std::string zero = "0x21 0x0,0x20 0x0,0x22 0x0";
    // Colour 3, a first colour, was shown last, and the next toggle shows colour 1, again a first
    // colour. A new pattern thus starts its pair from the beginning. The toggle at tick 24 overall
    // is tick 6 in this call's count.
    EXPECT_EQ(led1WritesOver(12, &at), (std::vector<std::string>{one, zero}));
    EXPECT_EQ(at, (std::vector<int>{6, 12}));
}

TEST_F(LedTest, PatternSetWhileATickWritesIsShownAtTheNextTick)
{
    leds->setLED1Ex(false, 3, 0);
    std::atomic<bool> once{false};
    // The setter is called from inside a register write, on the thread that runs the tick. It has
    // to return while the tick is still writing, or the test would hang. The flag limits it to the
    // first write.
    state->onWrite = [&] {
        if (!once.exchange(true)) {
            leds->setLED2Ex(false, 9, 0);
        }
    };
    tick();
    state->onWrite = nullptr;
    const auto next = tick();
    EXPECT_NE(std::find(next.begin(), next.end(), "0x23 0x8"), next.end());
}

TEST_F(LedTest, ShutdownLeavesEveryRegisterAtZero)
{
    leds->startWorker();
    leds->setLED1Ex(true, 4, 3);
    leds->setLED2Ex(false, 9, 0);
    // From here the worker does the ticking. Waiting for colour 9 on LED 2 makes sure that
    // something is lit before the shutdown.
    ASSERT_TRUE(test::WaitForWrites(*state, {"0x23 0x8"}));
    leds.reset();
    const auto w = Writes(*state);
    ASSERT_GE(w.size(), kReset.size());
    // How often the worker wrote before is not fixed, so the last eleven writes are compared. They
    // also show that no tick wrote after the reset.
    EXPECT_EQ(std::vector<std::string>(w.end() - kReset.size(), w.end()), kReset);
}

TEST_F(LedTest, LateRegisterFileIsWaitedForBrieflyThenOpenedByTheWorker)
{
    std::atomic<int> invalid{0};
    // The sink refers to a local counter and is therefore taken out again before the final
    // assertions, which could leave the test early.
    SetLogSink([&](int, const std::string& line) {
        if (line.find("fd is invalid") != std::string::npos) {
            invalid.fetch_add(1);
        }
    });
    leds.reset();
    // Destroying the first controller wrote its reset, which must not be taken for output of the
    // next one.
    test::ClearWrites(*state);
    state->available = false;
    FakeSysOps startSys;
    leds = std::make_unique<led_control>(std::make_unique<LedRecorder>(state), startSys);
    // Start-up waits a bounded time, not until the driver appears.
    EXPECT_EQ(startSys.sleepsOf(led_control::kOpenRetryMs), static_cast<size_t>(led_control::kOpenAttempts));
    leds->setLED1Ex(false, 3, 0);
    // Three reopening periods pass without a register file. The error is expected once in all that
    // time and not at each attempt.
    for (int t = 0; t < 3 * led_control::kReopenTicks; ++t) {
        leds->tick();
    }
    EXPECT_TRUE(Writes(*state).empty());
    EXPECT_EQ(invalid.load(), 1);

    state->available = true;
    // One full period is enough to contain an attempt, wherever the count stood when the file
    // appeared.
    for (int t = 0; t < led_control::kReopenTicks; ++t) {
        leds->tick();
    }
    SetLogSink(nullptr);
    const auto w = Writes(*state);
    ASSERT_GE(w.size(), kReset.size() + 6);
    // The reset comes first, then the colour that was set while the file was still absent.
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + kReset.size()), kReset);
    EXPECT_NE(std::find(w.begin(), w.end(), "0x22 0xaa"), w.end());
}

TEST_F(LedTest, FailedWriteEndsThatOperationAndTheNextChangeTriesAgain)
{
    state->failOn = "0x21 0x0";
    leds->setLED1Ex(false, 3, 0);
    // LED 1 stops at its failed register; LED 2 is still written.
    std::vector<std::string> expected = {"0x20 0x0"};
    // The write to 0x21 fails and is not recorded, and the four writes after it in LED 1's group
    // are skipped.
    expected.insert(expected.end(), kLed2Dark.begin(), kLed2Dark.end());
    EXPECT_EQ(tick(), expected);
    state->failOn.clear();
    // Setting the same colour again counts as a change, so the group is written once more.
    leds->setLED1Ex(false, 3, 0);
    const auto w = tick();
    EXPECT_NE(std::find(w.begin(), w.end(), "0x22 0xaa"), w.end());
}

TEST_F(LedTest, BreathingNeedsSmartFadeAndEndsWithTheController)
{
    leds->enableLED1Breath(2);
    EXPECT_TRUE(Writes(*state).empty());

    leds->turnOnSmartFadeMode();
    EXPECT_EQ(Writes(*state), (std::vector<std::string>{"0x14 0x3f", "0x15 0x9"}));
    leds->enableLED1Breath(2);
    leds->enableLED2Breath(3);
    // The breathing writes come from other threads, so the test waits for them instead of
    // comparing a list at once.
    ASSERT_TRUE(test::WaitForWrites(*state, {"0x3 0x2"}));
    ASSERT_TRUE(test::WaitForWrites(*state, {"0x2 0x2"}));
    leds->turnOffSmartFadeMode();
    EXPECT_FALSE(leds->smartFade());
    leds.reset();  // joins the breathing threads
}

TEST_F(LedTest, OpenLightRestoresTheOtherLedAndRefusesUnknownLeds)
{
    leds->openLEDLight(2, 9);
    test::ClearWrites(*state);
    leds->openLEDLight(1, 3);
    // Nothing ticks here: the call writes by itself. LED 2 comes first, in the colour 9 it had
    // been given before, then LED 1 in colour 3.
    const std::vector<std::string> expected = {
        "0x23 0x0", "0x24 0x0", "0x25 0x0", "0x24 0x0", "0x23 0x8", "0x25 0x0",
        "0x20 0x0", "0x21 0x0", "0x22 0x0", "0x21 0x0", "0x20 0x0", "0x22 0xaa"};
    EXPECT_EQ(Writes(*state), expected);
    test::ClearWrites(*state);
    // LEDs are numbered 1 and 2, so 3 and 0 are the nearest numbers outside the range.
    leds->openLEDLight(3, 1);
    leds->closeLEDLight(0);
    EXPECT_TRUE(Writes(*state).empty());
}

}  // namespace
}  // namespace KFSYS

// The dispatcher's mapping of every update, network, client-state, key and bridge-chip value to
// signals, LED patterns, flag files and Vup restarts, with and without the pairing marker and
// the ignore-network state.
#include "event_dispatcher.h"

#include "QuenloFakes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace KFSYS {
namespace {

using test::FakeSysOps;
using test::RecordingLeds;
using test::RecordingSender;

// Which of the two lasting states makes a row do nothing.
enum class IgnoredBy { Nothing, Pairing, PairingOrIgnoreNet };

// One event and all it may cause. Whatever a row leaves empty must not happen, which the table
// test checks as strictly as the effects it lists.
struct Row {
    uint8_t type;
    int32_t value;
    std::vector<std::string> leds;  // "led blink A B"
    std::vector<std::string> sent;  // "member value"
    const char* flagFile;           // nullptr: no flag file written
    // Read only when flagFile is set.
    const char* flagText;
    bool restart;
    IgnoredBy ignoredBy;
};

// In a row such as 21 with "1 1 3 2", LED 1 blinks between colours 3 and 2, and tmp/updating
// receives 1. The values 19 and 27 lie just outside the update range and do nothing. Local network
// values go out lowered by 6, so 16 is sent as 10 and 19 as 13.
const std::vector<Row> kRows = {
    // Update signals: never ignored.
    {kEventUpdate, 20, {"1 1 1 0"}, {}, "/tmp/pairring", "1\n", false, IgnoredBy::Nothing},
    {kEventUpdate, 21, {"1 1 3 2"}, {}, "/tmp/updating", "1\n", false, IgnoredBy::Nothing},
    {kEventUpdate, 22, {"1 1 1 0"}, {}, "/tmp/updating", "0\n", false, IgnoredBy::Nothing},
    {kEventUpdate, 23, {"1 0 1 0"}, {}, "/tmp/pairring", "0\n", false, IgnoredBy::Nothing},
    {kEventUpdate, 24, {"1 1 1 0"}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventUpdate, 25, {"1 0 2 0"}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventUpdate, 26, {"1 1 1 0"}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventUpdate, 19, {}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventUpdate, 27, {}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    // Network values from the bus.
    {kEventNet, 10, {}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 11, {"1 0 2 0"}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 12, {}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 13, {"1 0 2 0"}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 14, {"1 1 5 0"}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 15, {"1 1 5 0"}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    {kEventNet, 9, {}, {}, nullptr, nullptr, false, IgnoredBy::PairingOrIgnoreNet},
    // Network values of the local monitor: sent on as `net`, whatever the state.
    {kEventNet, 16, {}, {"net 10"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventNet, 17, {}, {"net 11"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventNet, 18, {}, {"net 12"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventNet, 19, {}, {"net 13"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    // Above the local range: dropped instead of coming back as value - 6 again and again.
    {kEventNet, 22, {}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    // Client states.
    {kEventClientState, 0, {"1 0 3 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 1, {"1 0 5 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 2, {"1 0 5 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 3, {}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 4, {}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 5, {"1 0 6 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 6, {"1 0 7 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 7, {}, {}, nullptr, nullptr, true, IgnoredBy::Pairing},
    {kEventClientState, 8, {}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 9, {"2 0 0 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 10, {"2 0 8 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 11, {"2 0 9 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 12, {"2 0 8 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 13, {"2 1 8 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 14, {"2 0 8 0"}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    {kEventClientState, 15, {}, {}, nullptr, nullptr, false, IgnoredBy::Pairing},
    // Keys and bridge-chip values go out as they are.
    {kEventKey, 0, {}, {"key 0"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventKey, 3, {}, {"key 3"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventBridgeChip, 30, {}, {"lt7911d 30"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventBridgeChip, 39, {}, {"lt7911d 39"}, nullptr, nullptr, false, IgnoredBy::Nothing},
    // 255 marks an event with nothing to do.
    {kEventKey, kNoAction, {}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
    {kEventUpdate, kNoAction, {}, {}, nullptr, nullptr, false, IgnoredBy::Nothing},
};

// A missing file reads as an empty string, so the table test can compare the marker before and
// after without asking whether it exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives the single tests a dispatcher with a recording sender and recording LEDs. The table test
// builds its own objects for each row and does not use these.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
    {
        std::filesystem::create_directories(dir.file("tmp"));
        std::filesystem::create_directories(dir.file("etc/init.d"));
        // Needed even for events that only touch LEDs or files: without a sender the dispatcher
        // drops everything, as WithoutBusNothingHappens shows.
        dispatcher.setSender(&sender);
        dispatcher.setLeds(&leds);
    }

    // Sets only type and value; the interface and member of the record keep their defaults.
    void handle(uint8_t type, int32_t value)
    {
        event_record e;
        e.type = type;
        e.value = value;
        dispatcher.event_handler(e);
    }

    // No script is created in the fake root, so this is the fallback name, and the fake system
    // answers the call.
    std::vector<std::string> restartArgv() const { return {dir.file("etc/init.d/S80_zVupDaemon"), "restart"}; }

    TSL::Test::TempDir dir{"quenlo-dispatch"};
    FakeSysOps sys;
    RecordingSender sender;
    RecordingLeds leds;
    // Declared last, so it is destroyed before the sender and LEDs it was given pointers to.
    event_dispatcher dispatcher{sys, dir.path()};
};

// Runs each row under the four combinations of pairing marker and ignore-network state.
TEST_F(DispatcherTest, EveryRowUnderEachLastingState)
{
    for (const bool pairing : {false, true}) {
        for (const bool ignoreNet : {false, true}) {
            for (const Row& row : kRows) {
                SCOPED_TRACE("type " + std::to_string(row.type) + " value " + std::to_string(row.value) +
                             (pairing ? " pairing" : "") + (ignoreNet ? " ignoreNet" : ""));
                // A fresh root for each row, so that a flag file or state left by one cannot
                // change the next.
                TSL::Test::TempDir root("quenlo-row");
                std::filesystem::create_directories(root.file("tmp"));
                FakeSysOps rowSys;
                const std::vector<std::string> restart = {root.file("etc/init.d/S80_zVupDaemon"), "restart"};
                rowSys.expect(restart);
                RecordingSender rowSender;
                RecordingLeds rowLeds;
                event_dispatcher d(rowSys, root.path());
                d.setSender(&rowSender);
                d.setLeds(&rowLeds);
                if (ignoreNet) {
                    // The state is reached the way the daemon reaches it, through the update
                    // value, and not by setting the flag.
                    d.set_update_state_color(kUpdateDpCheckDone);
                    ASSERT_TRUE(d.flags().ignoreNetEvents);
                    // Reaching that state set an LED as well; that call must not count as the
                    // row's own.
                    rowLeds.calls.clear();
                }
                if (pairing) {
                    // The marker holds 0 on purpose: it is the file's existence that silences
                    // events, not its content.
                    std::ofstream(root.file("tmp/pairring")) << "0\n";
                }
                const std::string pairingBefore = ReadFile(root.file("tmp/pairring"));

                event_record e;
                e.type = row.type;
                e.value = row.value;
                d.event_handler(e);

                // With ignoreNet alone, network value 11 is ignored but client state 0 is not;
                // with the marker, both are. Local value 17 is sent on in all four cases.
                const bool ignored = (row.ignoredBy == IgnoredBy::Pairing && pairing) ||
                                     (row.ignoredBy == IgnoredBy::PairingOrIgnoreNet && (pairing || ignoreNet));
                EXPECT_EQ(rowLeds.calls, ignored ? std::vector<std::string>{} : row.leds);
                EXPECT_EQ(rowSender.sent, ignored ? std::vector<std::string>{} : row.sent);
                // An ignored restart request must not run the script either, so the expected count
                // falls to 0.
                EXPECT_EQ(rowSys.callCount(restart), !ignored && row.restart ? 1u : 0u);
                if (row.flagFile && !ignored) {
                    // flagFile starts with a slash, so it is appended to the root path as it
                    // stands.
                    EXPECT_EQ(ReadFile(root.path() + row.flagFile), row.flagText);
                } else {
                    // A row without a flag, or one that was ignored, must leave the marker as it
                    // was and must not create tmp/updating.
                    EXPECT_EQ(ReadFile(root.file("tmp/pairring")), pairingBefore);
                    EXPECT_FALSE(std::filesystem::exists(root.file("tmp/updating")));
                }
            }
        }
    }
}

TEST_F(DispatcherTest, PairingCompletedLeavesTheMarkerSoLaterStatesStayIgnored)
{
    handle(kEventUpdate, kUpdatePairing);
    // Completion writes 0 into the marker file and does not remove it, so the dispatcher goes on
    // treating the box as pairing.
    handle(kEventUpdate, kUpdatePairCompleted);
    // Update signals are never ignored and have set LEDs by now; clearing them leaves only what
    // the two events below cause.
    leds.calls.clear();
    handle(kEventClientState, kStateStart);
    handle(kEventNet, 11);
    EXPECT_TRUE(leds.calls.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.file("tmp/pairring")));
}

// Follows the flags through one sequence; each step starts from the flags the step before left, so
// the order matters.
TEST_F(DispatcherTest, StateFlagsFollowClientStatesAndNetwork)
{
    handle(kEventClientState, kStateStart);
    EXPECT_TRUE(dispatcher.flags().playing);
    handle(kEventClientState, kStateTessylFail);
    EXPECT_TRUE(dispatcher.flags().clientFailed);
    // A connect after a failed client only clears the failure; the LED is Vup's.
    handle(kEventNet, 10);
    EXPECT_TRUE(dispatcher.flags().netUp);
    EXPECT_FALSE(dispatcher.flags().clientFailed);
    EXPECT_TRUE(dispatcher.flags().playing);
    // The failure was cleared by the first connect, so this second one is an ordinary connect and
    // ends playing.
    handle(kEventNet, 10);
    EXPECT_FALSE(dispatcher.flags().playing);
    handle(kEventClientState, kStateStart);
    // Playing was set again just before, so this shows that a disconnect clears it together with
    // netUp.
    handle(kEventNet, 11);
    EXPECT_FALSE(dispatcher.flags().netUp);
    EXPECT_FALSE(dispatcher.flags().playing);
    handle(kEventClientState, kStateInitialFinish);
    EXPECT_TRUE(dispatcher.flags().initDone);
}

// The callback runs once for 1 and once for 0; 2 and -1 must not reach it, rather than being taken
// as on or off.
TEST_F(DispatcherTest, RestartSwitchTakesOnlyZeroAndOne)
{
    std::vector<bool> switched;
    dispatcher.setRestartSwitch([&](bool on) { switched.push_back(on); });
    for (int32_t value : {1, 0, 2, -1}) {
        handle(kEventRestartSwitch, value);
    }
    EXPECT_EQ(switched, (std::vector<bool>{true, false}));
}

TEST_F(DispatcherTest, WithoutBusNothingHappens)
{
    // Taking the sender away stands for a missing bus. The update would otherwise have blinked LED
    // 1 and written tmp/updating.
    dispatcher.setSender(nullptr);
    handle(kEventUpdate, kUpdateUpdating);
    handle(kEventKey, 0);
    EXPECT_TRUE(leds.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp/updating")));
}

TEST_F(DispatcherTest, FailedRestartScriptIsLoggedAndLaterEventsStillRun)
{
    // The second argument makes the fake script fail with 1.
    sys.expect(restartArgv(), 1);
    handle(kEventClientState, kStateRequestRestart);
    handle(kEventClientState, kStateStop);
    EXPECT_EQ(sys.callCount(restartArgv()), 1u);
    // The only LED call comes from the stop state, which shows that the failed restart neither set
    // an LED nor kept the next event from running.
    EXPECT_EQ(leds.calls, (std::vector<std::string>{"1 0 5 0"}));
}

}  // namespace
}  // namespace KFSYS

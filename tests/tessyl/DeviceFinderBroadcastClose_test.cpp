// The receiver finder closed while the store is stopped: close stops discovery itself (its own executable: a stopped store keeps registrations it could not remove).
#include "DeviceFinderBroadcast.h"

#include "FinderFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TSL {
namespace {

TEST(FinderClose, StopsDiscoveryWhenTheStoreRefusesTheNotification)
{
    test::StepClock clock;
    test::SendLog log;
    test::RecordingFinderListener listener;
    test::TestFinder finder(&clock, &log);
    finder.setInterfaces({test::Interface("wlan0", "02:11:22:33:44:55", "192.168.1.20")});
    test::WriteIdentity({});
    ASSERT_EQ(finder.open(&listener, DeviceFinderBroadcast::kPort, 0, false), 0);
    ASSERT_EQ(finder.start(), 0);
    ASSERT_TRUE(clock.step(1000));
    const std::string answer = test::Answer();
    finder.onSimpleBroadcastRecv(nullptr, answer.data(), int(answer.size()), 3, "wlan0", nullptr, 0);
    ASSERT_EQ(listener.ops(), std::vector<std::string>{"Added"});

    CentralStore::SharedInstance()->stop();
    finder.close();
    EXPECT_EQ(listener.ops(), (std::vector<std::string>{"Added", "Removed"})) << "stopped by close itself";
    EXPECT_EQ(clock.parked(), 0) << "no thread left";
}

}  // namespace
}  // namespace TSL

// KF's conference controls from the laptop's USB audio: the speaker stream's volume and the mutes of the two conference streams.
#include "KFMediaFixture.h"

namespace TSL::test {
namespace {

class KFConferenceTest : public MediaTest {
protected:
    // The streams are declared before kf, so they are destroyed after it: openStream hands KF
    // pointers to them.
    MediaStream vc{7, kStreamTypeVideoConferenceInput};
    MediaStream speaker{8, kStreamTypeSpeakerOutput};
    MediaKF kf;
};

TEST_F(KFConferenceTest, SpeakerVolumeIsClampedToEightBits)
{
    MediaClient* client = kf.addClient("10.0.0.2");
    kf.openStream(client, &speaker);
    struct Case {
        uint32_t volume;
        const char* sent;
    };
    // Volumes above 255 must stick at 255, not lose their high bits: cut to eight bits, 256 would
    // be sent as 0 and 300 as 44.
    const Case cases[] = {{0, "0"}, {255, "255"}, {256, "255"}, {300, "255"}, {0xFFFFFFFFu, "255"}};
    for (const Case& c : cases) {
        EXPECT_EQ(kf.SetSpeakerVolume("10.0.0.2", c.volume), 0);
        EXPECT_EQ(client->calls.lines().back(), std::string("setStreamVolume 8 ") + c.sent) << c.volume;
    }
}

TEST_F(KFConferenceTest, MutesGoToTheirOwnStreamAndNeedIt)
{
    MediaClient* client = kf.addClient("10.0.0.2");
    EXPECT_LT(kf.SetSpeakerMute("10.0.0.2", true), 0);
    EXPECT_LT(kf.SetVCMicrophoneMute("10.0.0.2", true), 0);
    EXPECT_EQ(client->calls.count("mute"), 0u);
    kf.openStream(client, &vc);
    kf.openStream(client, &speaker);
    EXPECT_EQ(kf.SetVCMicrophoneMute("10.0.0.2", true), 0);
    EXPECT_EQ(kf.SetSpeakerMute("10.0.0.2", false), 0);
    // An unknown uid answers -987 and reaches no client. The check below compares the whole call
    // log, so neither this call nor the two early refusals may have left a line in it.
    EXPECT_EQ(kf.SetSpeakerMute("nobody", true), -987);
    EXPECT_EQ(client->calls.lines(), (std::vector<std::string>{"mute 7", "unmute 8"}));
}

}  // namespace
}  // namespace TSL::test

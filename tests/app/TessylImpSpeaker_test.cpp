// Conference speaker: sound captured on the USB audio gadget reaches the receiver in order, only while the laptop plays to the unit, for every speaker stream of a run.
#include "TessylImpFixture.h"

#include "AudioCaptureEngine.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

using TSL::test::TessylImpFixture;

class TessylImpSpeaker : public TessylImpFixture {
protected:
    void SetUp() override
    {
        TessylImpFixture::SetUp();
        // A counting pattern once, then silence: the order of the bytes shows in what is sent.
        pattern.resize(3 * 9600);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
        RkMpiTest::SoundFeed feed;
        feed.kind = RkMpiTest::SoundFeedKind::Buffer;
        feed.bytes = pattern;
        ASSERT_TRUE(RkMpiTest::SetSoundFeed(AudioCaptureEngine::kGadgetCard, feed));
        // Ten times real time: blocks come every 10 ms, well within the worker's pace, so
        // none is dropped for want of room.
        RkMpiTest::SetSoundClockSpeed(10);
        ASSERT_TRUE(imp->Init(true));
        openSession();
    }
    bool sentStartsWithPattern()
    {
        const std::vector<uint8_t> sent = kf->sentAudio();
        return sent.size() >= pattern.size() && std::equal(pattern.begin(), pattern.end(), sent.begin());
    }

    std::vector<uint8_t> pattern;
};

TEST_F(TessylImpSpeaker, CapturedSoundReachesTheReceiverInOrder)
{
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    EXPECT_TRUE(kf->called("startSpeakerStream(rx1)"));
    ASSERT_TRUE(WaitUntil([&] { return kf->sentAudio().size() >= pattern.size(); }));
    EXPECT_TRUE(sentStartsWithPattern());
    EXPECT_TRUE(imp->IsSpeakerRunning());
    EXPECT_EQ(imp->CaptureEngine()->GetCardName(), AudioCaptureEngine::kGadgetCard);
}

TEST_F(TessylImpSpeaker, NothingIsSentWhileTheLaptopDoesNotPlayToTheUnit)
{
    events->PlayToWPS(false);
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    ASSERT_TRUE(WaitUntil([&] { return imp->IsSpeakerRunning() && imp->CaptureEngine()->IsThreadLive(); }));
    // The unpaced stand-in hands blocks out as fast as they are read; none may pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kf->sendCount(), 0u);
    EXPECT_EQ(imp->SpeakerQueueDepth(), 0u);
    events->PlayToWPS(true);
    ASSERT_TRUE(WaitUntil([&] { return kf->sendCount() > 0; }));
}

TEST_F(TessylImpSpeaker, EverySpeakerStreamOfARunSends)
{
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    ASSERT_TRUE(WaitUntil([&] { return kf->sendCount() > 0; }));
    kf->m_fnOnClientSpeakerStreamWillBeClosed("rx1", 7);
    EXPECT_FALSE(imp->IsSpeakerRunning());
    EXPECT_FALSE(imp->GetDataPassState()) << "a close without a stopped report still ends the data pass";
    kf->m_fnOnClientSpeakerStreamClosed("rx1", 7);

    const size_t before = kf->sendCount();
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 8);
    ASSERT_TRUE(WaitUntil([&] { return kf->sendCount() > before + 2; }));
    EXPECT_TRUE(imp->IsSpeakerRunning());
}

TEST_F(TessylImpSpeaker, StreamWithNoConsumerKeepsTheQueueBounded)
{
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    ASSERT_TRUE(WaitUntil([&] { return kf->sendCount() > 0; }));
    // The worker stops with the stream; the capture goes on handing blocks out.
    ASSERT_TRUE(imp->stopVCSpeakerProcessInput());
    imp->SetDataPassState(true);
    ASSERT_TRUE(WaitUntil([&] { return imp->SpeakerDropped() > 0; }));
    EXPECT_LE(imp->SpeakerQueueDepth(), TessylImp::kSpeakerQueueLimit);
}

TEST_F(TessylImpSpeaker, DebugDumpRecordsTheSpeakerSound)
{
    std::ofstream(root.path() + "/tmp/debug.conf")
        << R"({"OutputPath":"/tmp/","VCAudioRecord":{"Enable":true,"Output":"speaker.pcm"}})";
    imp->EnableDebugMode(true);
    kf->m_fnOnClientSpeakerStreamOpened("rx1", 7);
    ASSERT_TRUE(WaitUntil([&] { return kf->sentAudio().size() >= pattern.size(); }));
    const std::string dumpPath = root.path() + "/tmp/speaker.pcm";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(dumpPath) >= pattern.size(); }));
    std::ifstream dump(dumpPath, std::ios::binary);
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    ASSERT_GE(written.size(), pattern.size());
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), written.begin()));
}

}  // namespace

// The libkfuvc stand-in: refusals, injected results, the bounded queue under a stalled
// consumer, concurrent producers and the record folder.
#include "kfuvc.h"
#include "kfuvc_testctl.h"

#include "H264Clip.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

class KfuvcStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the shell would make tests that never ask for recording write
        // files.
        unsetenv("KFUVC_RECORD_DIR");
        kfuvc_test::Reset();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT has ended the test body early, so the folder
        // variable does not leak into the next test.
        kfuvc_test::Reset();
        unsetenv("KFUVC_RECORD_DIR");
    }
};

// The size must be at least 1, because the first byte is overwritten without a check. The tag is
// readable from index 1 on, which is where the tests look for it.
std::vector<uint8_t> Frame(uint8_t tag, size_t size = 64)
{
    std::vector<uint8_t> f(size, tag);
    f[0] = 0;  // not a JPEG start
    return f;
}

TEST_F(KfuvcStandin, EnqueueNeedsACameraFunctionAndSaneArguments)
{
    const std::vector<uint8_t> f = Frame(1);
    EXPECT_LT(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0) << "before any gadget set-up";
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_SOUND_ONLY, 0), 0);
    EXPECT_LT(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0) << "sound-only gadget";
    EXPECT_LT(kf_usbg_init(7, 0), 0) << "unknown mode";
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_ONLY, 0), 0);

    // The last row claims more bytes than the 64 that f holds, so the refusal has to come from the
    // size alone, before the data is read.
    struct Case {
        const void* data;
        int32_t size;
    } refused[] = {{nullptr, 10}, {f.data(), 0}, {f.data(), -5}, {f.data(), kfuvc_test::kMaxFrameSize + 1}};
    for (const Case& c : refused) {
        EXPECT_LT(kf_uvc_enqueue_frame(c.data, c.size), 0) << "size " << c.size;
    }
    EXPECT_EQ(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0);
    ASSERT_TRUE(kfuvc_test::WaitConsumed(1));
    // The rejected mode 7 appears between the sound-only mode (2) and the camera-only mode (1): a
    // mode is recorded whether or not the call succeeds.
    EXPECT_EQ(kfuvc_test::Modes(), (std::vector<int>{2, 7, 1}));
    const kfuvc_test::Counters c = kfuvc_test::GetCounters();
    EXPECT_EQ(c.enqueued, 1u);
    // One refusal before set-up, one with the sound-only gadget and four from the table make 6.
    // The failed kf_usbg_init is not a refused frame.
    EXPECT_EQ(c.refused, 6u);
    EXPECT_EQ(kfuvc_test::Frames(), (std::vector<std::vector<uint8_t>>{f}));
}

TEST_F(KfuvcStandin, InjectedResultsReplaceTheCallsOwn)
{
    kfuvc_test::InjectInitResult(true, -3);
    EXPECT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_AND_SOUND, 0), -3);
    EXPECT_EQ(kfuvc_test::Modes(), std::vector<int>{0}) << "the call is recorded all the same";
    // Passing false turns the injection off, and the next call gives its own result again.
    kfuvc_test::InjectInitResult(false, 0);
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_AND_SOUND, 0), 0);

    const std::vector<uint8_t> f = Frame(2);
    kfuvc_test::InjectEnqueueResult(true, -22);
    EXPECT_EQ(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), -22);
    kfuvc_test::InjectEnqueueResult(false, 0);
    EXPECT_EQ(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0);
    ASSERT_TRUE(kfuvc_test::WaitConsumed(1));
    EXPECT_EQ(kfuvc_test::Frames().size(), 1u) << "an injected refusal queues nothing";
}

// A host that stops reading must not hold up the caller: the queue keeps the newest
// frames and counts what it pushed out.
TEST_F(KfuvcStandin, StalledConsumerDropsTheOldestAndCallsReturnAtOnce)
{
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_ONLY, 0), 0);
    kfuvc_test::Stall(true);
    // Five more than the queue holds, so with the consumer stalled exactly five frames must be
    // pushed out.
    const size_t total = kfuvc_test::kQueueCapacity + 5;
    for (size_t i = 0; i < total; ++i) {
        std::vector<uint8_t> f = Frame(static_cast<uint8_t>(i + 1));
        ASSERT_EQ(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0);
        // If the queue kept the pointer instead of a copy, the frames compared below would read
        // back as 0xEE.
        f.assign(f.size(), 0xEE);  // the caller reuses its buffer at once
    }
    EXPECT_EQ(kfuvc_test::GetCounters().consumed, 0u);
    kfuvc_test::Stall(false);
    // The five dropped frames never reach the consumer, so waiting for the full total would not
    // succeed.
    ASSERT_TRUE(kfuvc_test::WaitConsumed(kfuvc_test::kQueueCapacity));

    const kfuvc_test::Counters c = kfuvc_test::GetCounters();
    // A frame counts as enqueued when it is accepted, even if a later one pushes it out.
    EXPECT_EQ(c.enqueued, total);
    EXPECT_EQ(c.dropped, 5u);
    EXPECT_EQ(c.consumed, kfuvc_test::kQueueCapacity);
    const auto frames = kfuvc_test::Frames();
    ASSERT_EQ(frames.size(), kfuvc_test::kQueueCapacity);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Tags start at 1 and the frames tagged 1 to 5 were dropped, so the frame at index 0
        // carries tag 6.
        EXPECT_EQ(frames[i], Frame(static_cast<uint8_t>(i + 6))) << "frame " << i;
    }
}

TEST_F(KfuvcStandin, ConcurrentProducersLoseNothingButWhatIsCounted)
{
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_ONLY, 0), 0);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            // Each thread fills its frames with its own tag, so bytes mixed from two producers
            // would show up as differing values.
            std::vector<uint8_t> f = Frame(static_cast<uint8_t>(t + 1), 1000);
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_EQ(kf_uvc_enqueue_frame(f.data(), static_cast<int32_t>(f.size())), 0);
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    const uint64_t total = kThreads * kPerThread;
    kfuvc_test::Counters c = kfuvc_test::GetCounters();
    ASSERT_EQ(c.enqueued, total);
    // Frames are pushed out by new ones, so after the joins the dropped count is final and the
    // rest of the 2000 must be consumed.
    ASSERT_TRUE(kfuvc_test::WaitConsumed(total - c.dropped));
    c = kfuvc_test::GetCounters();
    EXPECT_EQ(c.consumed + c.dropped, total);
    for (const auto& f : kfuvc_test::Frames()) {
        ASSERT_EQ(f.size(), 1000u);
        // Byte 0 is 0 in each frame, so the comparison covers the other 999 bytes against the
        // first tag byte.
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1, f.end()), std::vector<uint8_t>(999, f[1])) << "a torn frame";
    }
}

TEST_F(KfuvcStandin, RecordFolderGetsTheStreamAndEachStill)
{
    if (!TSL::Test::H264ToolsAvailable()) {
        GTEST_SKIP() << "ffmpeg with libx264 and ffprobe are needed";
    }
    TSL::Test::TempDir dir("kfuvc-record");
    TSL::Test::H264ClipSpec spec;
    spec.frames = 40;
    spec.keyInterval = 20;
    ASSERT_TRUE(TSL::Test::MakeH264Clip(dir.file("clip.h264"), spec));
    std::vector<unsigned char> clip;
    ASSERT_TRUE(TSL::Test::ReadWholeFile(dir.file("clip.h264"), &clip));
    const auto units = TSL::Test::SplitAccessUnits(clip);
    ASSERT_EQ(units.size(), 40u);

    const std::string out = dir.file("out");
    std::filesystem::create_directory(out);
    // The folder is created and named before the first frame is sent, so the recording can start
    // with unit 0.
    setenv("KFUVC_RECORD_DIR", out.c_str(), 1);
    ASSERT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_AND_SOUND, 0), 0);
    // Both stills begin with the JPEG start marker FF D8 and end with FF D9; the byte 1 or 2
    // between them tells the files apart.
    const std::vector<uint8_t> still1 = {0xFF, 0xD8, 0xFF, 0xE0, 1, 0xFF, 0xD9};
    const std::vector<uint8_t> still2 = {0xFF, 0xD8, 0xFF, 0xE0, 2, 0xFF, 0xD9};
    uint64_t sent = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i == 10 || i == 30) {
            const auto& s = i == 10 ? still1 : still2;
            ASSERT_EQ(kf_uvc_enqueue_frame(s.data(), static_cast<int32_t>(s.size())), 0);
            // Stills pass through the same queue and count as consumed, so sent covers both kinds
            // and ends at 42.
            ASSERT_TRUE(kfuvc_test::WaitConsumed(++sent));
        }
        ASSERT_EQ(kf_uvc_enqueue_frame(units[i].data.data(), static_cast<int32_t>(units[i].data.size())), 0);
        // Paced so the bounded queue never drops: every unit must reach the file.
        ASSERT_TRUE(kfuvc_test::WaitConsumed(++sent));
    }
    EXPECT_EQ(kfuvc_test::GetCounters().dropped, 0u);
    // Exactly 40 decoded frames show that the two stills were kept out of the H.264 file.
    EXPECT_EQ(TSL::Test::CountDecodedH264Frames(out + "/camera.h264"), 40);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(TSL::Test::ReadWholeFile(out + "/still-0001.jpg", &bytes));
    EXPECT_EQ(bytes, still1);
    ASSERT_TRUE(TSL::Test::ReadWholeFile(out + "/still-0002.jpg", &bytes));
    EXPECT_EQ(bytes, still2);
    // A third still would mean that a video unit had been taken for a JPEG.
    EXPECT_FALSE(std::filesystem::exists(out + "/still-0003.jpg"));
}

// A process started by a test tells it the gadget compositions only through the folder.
TEST_F(KfuvcStandin, RecordFolderGetsEveryModeInOrder)
{
    TSL::Test::TempDir dir("kfuvc-modes");
    setenv("KFUVC_RECORD_DIR", dir.path().c_str(), 1);
    constexpr int kUnknownMode = 7;
    EXPECT_EQ(kf_usbg_init(KF_USBG_MODE_CAMERA_AND_SOUND, 0), 0);
    EXPECT_EQ(kf_usbg_init(KF_USBG_MODE_SOUND_ONLY, 0), 0);
    EXPECT_NE(kf_usbg_init(kUnknownMode, 0), 0);
    std::vector<unsigned char> text;
    ASSERT_TRUE(TSL::Test::ReadWholeFile(dir.file("modes.txt"), &text));
    EXPECT_EQ(std::string(text.begin(), text.end()), "0\n2\n7\n") << "refused calls are recorded too";
}

}  // namespace

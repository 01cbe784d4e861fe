// The stand-in's sound input and output: call sequences, frame sizes, feeds, pacing, captures, blocking and wake-up.
#include <cmath>
#include <future>

#include "RkMpiTestTools.h"
#include "TempDir.h"

namespace {

using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::SoundAttr;
using RkMpiTestTools::StandinTest;

constexpr char kBridgeCard[] = "default:CARD=LTlt7911di2s";
constexpr char kGadgetCard[] = "default:CARD=UAC1Gadget";
constexpr uint32_t kSamplesPerFrame = 4800;
// 4,800 mono samples of two bytes each, which is 100 ms at 48,000 samples a second.
constexpr uint32_t kFrameBytes = 9600;

// Sets up and enables an input device the way the sound capture engine does.
void EnableInput(int32_t dev, const char* card, uint32_t samplesPerFrame = kSamplesPerFrame) {
    AIO_ATTR_S attr = SoundAttr(card, samplesPerFrame, AUDIO_SOUND_MODE_MONO, 1);
    // The order is fixed: attributes, device, channel parameters, channel. Both channel calls are
    // refused while the device is disabled. A failed assertion leaves only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(RK_MPI_AI_SetPubAttr(dev, &attr), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_Enable(dev), RK_SUCCESS);
    AI_CHN_PARAM_S param{};
    param.usrFrmDepth = 4;
    ASSERT_EQ(RK_MPI_AI_SetChnParam(dev, 0, &param), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_EnableChn(dev, 0), RK_SUCCESS);
}

// Sets up and enables output device 0 the way the sound playback engine does: mono, 2,048
// samples a frame, two channels.
void EnableOutput(const char* card) {
    AIO_ATTR_S attr = SoundAttr(card, 2048, AUDIO_SOUND_MODE_MONO, 2);
    // Same order as for the input: attributes before the device, the device before its channel.
    ASSERT_EQ(RK_MPI_AO_SetPubAttr(0, &attr), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AO_Enable(0), RK_SUCCESS);
    AO_CHN_PARAM_S param{};
    ASSERT_EQ(RK_MPI_AO_SetChnParams(0, 0, &param), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AO_EnableChn(0, 0), RK_SUCCESS);
}

// One read's outcome with its own copy of the sound. After a failed read the bytes are empty and
// seq stays 0, so check result first.
struct Frame {
    int32_t result = 0;
    std::vector<uint8_t> bytes;
    uint32_t seq = 0;
};
// Copies the frame out and gives it back at once, so callers never hold one of the layer's blocks.
// The default timeout turns a frame that never comes into an error code instead of a hang; -1
// waits without a limit.
Frame ReadInput(int32_t dev, int32_t timeoutMs = kHangGuardMs) {
    Frame f;
    AUDIO_FRAME_S frame{};
    f.result = RK_MPI_AI_GetFrame(dev, 0, &frame, nullptr, timeoutMs);
    if (f.result != RK_SUCCESS)
        return f;
    auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(frame.mbBlk));
    // The copy has to come before the release, after which the block is no longer ours to read.
    f.bytes.assign(p, p + frame.len);
    f.seq = frame.seq;
    EXPECT_EQ(RK_MPI_AI_ReleaseFrame(dev, 0, &frame, nullptr), RK_SUCCESS);
    return f;
}

// Sends bytes on output 0 as the playback engine does: wrapped without a copy, freed after.
int32_t SendOutput(const std::vector<uint8_t>& bytes, int32_t timeoutMs = -1) {
    auto* copy = new uint8_t[bytes.size()];
    memcpy(copy, bytes.data(), bytes.size());
    MB_EXT_CONFIG_S ext{};
    // No free callback is set, so the memory stays this function's to delete.
    ext.virAddr = copy;
    ext.size = bytes.size();
    MB_BLK blk = nullptr;
    EXPECT_EQ(RK_MPI_SYS_CreateMB(&blk, &ext), RK_SUCCESS);
    AUDIO_FRAME_S frame{};
    frame.mbBlk = blk;
    frame.len = uint32_t(bytes.size());
    frame.bitWidth = AUDIO_BIT_WIDTH_16;
    frame.soundMode = AUDIO_SOUND_MODE_MONO;
    frame.sampleRate = 48000;
    int32_t result = RK_MPI_AO_SendFrame(0, 0, &frame, timeoutMs);
    // Our reference goes first, while the wrapped memory still exists. This happens on failed
    // sends too, so they leave no block out.
    RK_MPI_MB_ReleaseMB(blk);
    memset(copy, 0xEE, bytes.size());  // the output must have taken its own copy
    delete[] copy;
    return result;
}

// Repeatable test bytes. The i / 251 term breaks the 256-byte period that i * 7 alone would have:
// with seed 3, byte 0 is 3 and byte 256 is 4, not 3 again. A block that is shifted or repeated
// therefore shows up in a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

// Fixture for the sound tests. The base setup runs first, so speed 0 is what a test starts with;
// those that check timing set speed 1 themselves.
class RkMpiSound : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        RkMpiTest::SetSoundClockSpeed(0);  // unpaced unless a test says otherwise
    }
};

TEST_F(RkMpiSound, InputSequenceAndCodes) {
    AIO_ATTR_S attr = SoundAttr(kBridgeCard, kSamplesPerFrame, AUDIO_SOUND_MODE_MONO, 1);
    AIO_ATTR_S eightBit = attr;
    eightBit.bitWidth = 0;
    AIO_ATTR_S noSamples = attr;
    noSamples.samplesPerFrame = 0;
    AI_CHN_PARAM_S param{};
    int32_t volume = 0;
    AUDIO_FRAME_S frame{};
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
    } before[] = {
        {"device 2", RK_MPI_AI_SetPubAttr(AI_MAX_DEV_NUM, &attr), RK_ERR_AI_INVALID_DEVID},
        {"no record", RK_MPI_AI_SetPubAttr(0, nullptr), RK_ERR_AI_NULL_PTR},
        {"8-bit", RK_MPI_AI_SetPubAttr(0, &eightBit), RK_ERR_AI_ILLEGAL_PARAM},
        {"no samples", RK_MPI_AI_SetPubAttr(0, &noSamples), RK_ERR_AI_ILLEGAL_PARAM},
        {"enable unconfigured", RK_MPI_AI_Enable(0), RK_ERR_AI_NOT_CONFIG},
        {"channel parameters before enable", RK_MPI_AI_SetChnParam(0, 0, &param), RK_ERR_AI_NOT_ENABLED},
        {"channel before enable", RK_MPI_AI_EnableChn(0, 0), RK_ERR_AI_NOT_ENABLED},
        {"volume before enable", RK_MPI_AI_GetVolume(0, &volume), RK_ERR_AI_NOT_ENABLED},
        {"read before enable", RK_MPI_AI_GetFrame(0, 0, &frame, nullptr, 10), RK_ERR_AI_NOT_ENABLED},
        {"disable a disabled channel", RK_MPI_AI_DisableChn(0, 0), RK_ERR_AI_NOT_ENABLED},
        {"disable a disabled device", RK_MPI_AI_Disable(0), RK_ERR_AI_NOT_ENABLED},
    };
    // The calls already ran, top to bottom, while the table was being filled; this loop only
    // compares. The rows depend on that order and on device 0 never having been configured
    // successfully, so a row that succeeds would change what the later ones see.
    for (const auto& c : before)
        EXPECT_EQ(c.result, c.expected) << c.name;

    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard));
    AIO_ATTR_S seen{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AI_SetPubAttr", &seen));
    EXPECT_STREQ(seen.cardName, kBridgeCard);
    // Attributes cannot be replaced while the device is enabled, even by identical ones.
    EXPECT_EQ(RK_MPI_AI_SetPubAttr(0, &attr), RK_ERR_AI_BUSY);
    EXPECT_EQ(RK_MPI_AI_EnableChn(0, 1), RK_ERR_AI_INVALID_CHNID);  // one channel configured
    EXPECT_EQ(RK_MPI_AI_GetVolume(0, &volume), RK_SUCCESS);
    EXPECT_EQ(volume, 100);
    EXPECT_EQ(RK_MPI_AI_SetVolume(0, 40), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AI_GetVolume(0, &volume), RK_SUCCESS);
    EXPECT_EQ(volume, 40);
    // One above the volume of 100 read back earlier, so this is just outside the range.
    EXPECT_EQ(RK_MPI_AI_SetVolume(0, 101), RK_ERR_AI_ILLEGAL_PARAM);
    EXPECT_EQ(RK_MPI_AI_GetFrame(0, 0, nullptr, nullptr, 10), RK_ERR_AI_NULL_PTR);
    // This frame was never filled by a successful read, so there is nothing to give back.
    EXPECT_EQ(RK_MPI_AI_ReleaseFrame(0, 0, &frame, nullptr), RK_ERR_AI_ILLEGAL_PARAM);

    EXPECT_EQ(RK_MPI_AI_DisableChn(0, 0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AI_Disable(0), RK_SUCCESS);
    // A device disabled after use answers like one that was never enabled: the read fails at once
    // instead of waiting.
    EXPECT_EQ(RK_MPI_AI_GetFrame(0, 0, &frame, nullptr, 10), RK_ERR_AI_NOT_ENABLED);
    // Again after a disable, as a restart does.
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard));
    EXPECT_EQ(ReadInput(0).result, RK_SUCCESS);
}

TEST_F(RkMpiSound, TwoInputsAtOnceDeliverFramesOfTheSetSize) {
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard));
    ASSERT_NO_FATAL_FAILURE(EnableInput(1, kGadgetCard));
    for (int i = 0; i < 3; ++i) {
        for (int32_t dev : {0, 1}) {
            Frame f = ReadInput(dev);
            ASSERT_EQ(f.result, RK_SUCCESS);
            EXPECT_EQ(f.bytes.size(), kFrameBytes);
            // Each device numbers its own frames from 0. A counter shared by both would give 0 and
            // 1 in the first pass, where 0 and 0 is expected.
            EXPECT_EQ(f.seq, uint32_t(i));
        }
    }
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(RkMpiSound, FeedsArriveUnchanged) {
    TSL::Test::TempDir dir("rkmpi-sound");
    // Three whole frames and 1,000 bytes, 29,800 in total, so the file ends inside the fourth
    // frame.
    std::vector<uint8_t> pcm = Pattern(kFrameBytes * 3 + 1000, 3);
    std::string path = dir.file("feed.pcm");
    RkMpiTestTools::WriteText(path, std::string(pcm.begin(), pcm.end()));
    RkMpiTest::SoundFeed file;
    file.kind = RkMpiTest::SoundFeedKind::PcmFile;
    file.path = path;
    ASSERT_TRUE(RkMpiTest::SetSoundFeed(kGadgetCard, file));
    RkMpiTest::SoundFeed silence;
    silence.kind = RkMpiTest::SoundFeedKind::Silence;
    // The "*" feed covers cards without one of their own. It is set after the gadget card's feed
    // and must not replace it.
    ASSERT_TRUE(RkMpiTest::SetSoundFeed("*", silence));
    file.path = dir.file("missing.pcm");
    // A missing file is refused when the feed is set, not at the first read. The bridge card then
    // still falls under "*", which the silent frame at the end confirms.
    EXPECT_FALSE(RkMpiTest::SetSoundFeed(kBridgeCard, file));

    ASSERT_NO_FATAL_FAILURE(EnableInput(1, kGadgetCard));
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard));
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; ++i) {
        Frame f = ReadInput(1);
        ASSERT_EQ(f.result, RK_SUCCESS);
        ASSERT_EQ(f.bytes.size(), kFrameBytes);
        got.insert(got.end(), f.bytes.begin(), f.bytes.end());
    }
    // The file in 9,600-byte frames, then silence.
    std::vector<uint8_t> expected = pcm;
    // Four frames are 38,400 bytes, so the last 8,600 of them are expected to be zeros.
    expected.resize(got.size(), 0);
    EXPECT_EQ(got, expected);
    Frame other = ReadInput(0);
    ASSERT_EQ(other.result, RK_SUCCESS);
    EXPECT_EQ(other.bytes, std::vector<uint8_t>(kFrameBytes, 0));
}

TEST_F(RkMpiSound, ToneFeedIsASineAtTheSetPitch) {
    RkMpiTest::SoundFeed tone;
    // Only the pitch is set; the kind is left at its default, which has to be the tone for this
    // test to hold.
    tone.toneHz = 1000;
    ASSERT_TRUE(RkMpiTest::SetSoundFeed(kBridgeCard, tone));
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard));
    Frame f = ReadInput(0);
    ASSERT_EQ(f.result, RK_SUCCESS);
    std::vector<int16_t> samples(kSamplesPerFrame);
    memcpy(samples.data(), f.bytes.data(), kFrameBytes);
    // Counts sign changes between neighbours. A sample of exactly 0 counts as positive, so a wave
    // passing through it is counted once, not twice. The tolerance of 2 allows for where the frame
    // cuts the wave.
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    // 100 ms of 1 kHz: 200 zero crossings.
    EXPECT_NEAR(crossings, 200, 2);
}

TEST_F(RkMpiSound, InputIsPacedByItsClockAndTimeOutsHold) {
    RkMpiTest::SetSoundClockSpeed(1);
    // 480 samples a frame: one every 10 ms.
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard, 480));
    // A timeout of 0 only polls. Right after the enable the first frame is still about 10 ms away,
    // so the buffer is empty.
    EXPECT_EQ(ReadInput(0, 0).result, RK_ERR_AI_BUF_EMPTY);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ReadInput(0).result, RK_SUCCESS);
    // Five frames cannot be had before the clock made them (no upper bound: timing is for the benchmark).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST_F(RkMpiSound, BlockedInputWakesOnDisableUnlessScriptedToHang) {
    RkMpiTest::SetSoundClockSpeed(1);
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard, 480000));  // one frame every 10 s
    auto reader = std::async(std::launch::async, [] { return ReadInput(0, -1).result; });
    // Wait until the reader is really inside the call. If the disable came first, the read would
    // be refused at the door and the wake-up would go untested.
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_AI_GetFrame", 1, kHangGuardMs));
    // Disabling the device alone has to wake the reader; the channel is not disabled first.
    EXPECT_EQ(RK_MPI_AI_Disable(0), RK_SUCCESS);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), RK_ERR_AI_NOT_ENABLED);

    // Scripted to hang: a read without a limit outlives Disable; a finite one still ends.
    ASSERT_NO_FATAL_FAILURE(EnableInput(0, kBridgeCard, 480000));
    RkMpiTest::HangAiGetFrame(0, true);
    // With a frame only every 10 s, nothing can arrive in 20 ms, so this read ends by its own
    // timeout despite the hang.
    EXPECT_EQ(ReadInput(0, 20).result, RK_ERR_AI_BUF_EMPTY);
    auto hung = std::async(std::launch::async, [] { return ReadInput(0, -1).result; });
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_AI_GetFrame", 1, kHangGuardMs));
    EXPECT_EQ(RK_MPI_AI_DisableChn(0, 0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AI_Disable(0), RK_SUCCESS);
    // Still waiting 50 ms after both disables. The blocked count below shows that the thread is
    // inside the layer, not merely late.
    EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(RkMpiTest::GetCounters().blockedNow, 1);
    // Needed before the test can end: a future from std::async waits for its thread when
    // destroyed, and this read has no timeout.
    RkMpiTest::Reset();  // releases it
    ASSERT_EQ(hung.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(hung.get(), RK_ERR_AI_NOT_ENABLED);
}

TEST_F(RkMpiSound, OutputTakesTheBytesAndTwoChannelsInMonoMode) {
    // The playback engine's output shares the gadget card with the second input.
    ASSERT_NO_FATAL_FAILURE(EnableInput(1, kGadgetCard));
    ASSERT_NO_FATAL_FAILURE(EnableOutput(kGadgetCard));
    AO_VQE_CONFIG_S vqe{};
    vqe.cfgMode = AIO_VQE_CONFIG_MODE_FILE;
    // Enabling VQE is refused until its attributes are set, even though the channel is already
    // enabled.
    EXPECT_EQ(RK_MPI_AO_EnableVqe(0, 0), RK_ERR_AO_NOT_CONFIG);
    EXPECT_EQ(RK_MPI_AO_SetVqeAttr(0, 0, &vqe), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AO_EnableVqe(0, 0), RK_SUCCESS);
    int32_t volume = 0;
    EXPECT_EQ(RK_MPI_AO_SetVolume(0, 100), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AO_GetVolume(0, &volume), RK_SUCCESS);
    EXPECT_EQ(volume, 100);

    std::vector<uint8_t> sent;
    for (int i = 0; i < 5; ++i) {
        // Sizes grow from 2,048 to 2,056 bytes and seeds from 0 to 4. No block matches the
        // configured frame of 2,048 samples (4,096 bytes), so odd-sized sends must be taken whole
        // and joined without padding.
        std::vector<uint8_t> block = Pattern(2048 + i * 2, uint8_t(i));
        ASSERT_EQ(SendOutput(block), RK_SUCCESS);
        sent.insert(sent.end(), block.begin(), block.end());
    }
    // The capture is the plain concatenation, 10,260 bytes. The mono data is not doubled although
    // the device was set up with two channels.
    EXPECT_EQ(RkMpiTest::AoCaptured(kGadgetCard), sent);
    EXPECT_EQ(RkMpiTest::GetCounters().aoBytesTaken, sent.size());
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
    // The input on the same card must still deliver after the output has used it.
    EXPECT_EQ(ReadInput(1).result, RK_SUCCESS);
}

TEST_F(RkMpiSound, OutputCodes) {
    AIO_ATTR_S attr = SoundAttr(kGadgetCard, 2048, AUDIO_SOUND_MODE_MONO, 2);
    AUDIO_FRAME_S frame{};
    AO_VQE_CONFIG_S vqe{};
    vqe.cfgMode = 1;
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
    } before[] = {
        {"device 1", RK_MPI_AO_SetPubAttr(AO_MAX_DEV_NUM, &attr), RK_ERR_AO_INVALID_DEVID},
        {"enable unconfigured", RK_MPI_AO_Enable(0), RK_ERR_AO_NOT_CONFIG},
        {"send before enable", RK_MPI_AO_SendFrame(0, 0, &frame, 10), RK_ERR_AO_NOT_ENABLED},
        {"send without a record", RK_MPI_AO_SendFrame(0, 0, nullptr, 10), RK_ERR_AO_NULL_PTR},
        {"disable a disabled device", RK_MPI_AO_Disable(0), RK_ERR_AO_NOT_ENABLED},
        {"other VQE mode", RK_MPI_AO_SetVqeAttr(0, 0, &vqe), RK_ERR_AO_ILLEGAL_PARAM},
    };
    // As in the input's table, the calls ran in order during initialisation. The codes also show
    // which check wins: a null record and a wrong VQE mode are reported although the device is not
    // enabled, while a record without a block is first refused for the disabled device.
    for (const auto& c : before)
        EXPECT_EQ(c.result, c.expected) << c.name;
    ASSERT_NO_FATAL_FAILURE(EnableOutput(kGadgetCard));
    // The same empty record as before the enable. Now that the state check passes, the missing
    // block is what gets reported.
    EXPECT_EQ(RK_MPI_AO_SendFrame(0, 0, &frame, 10), RK_ERR_AO_NULL_PTR);  // no block
    EXPECT_EQ(RK_MPI_AO_SetPubAttr(0, &attr), RK_ERR_AO_BUSY);

    // The next three sends fail with this code and the fourth goes through, as a caller that
    // retries on a busy output would see.
    RkMpiTest::FailNext("RK_MPI_AO_SendFrame", RK_ERR_AO_BUSY, 3);
    std::vector<uint8_t> block = Pattern(2048, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendOutput(block), RK_ERR_AO_BUSY);
    EXPECT_EQ(SendOutput(block), RK_SUCCESS);
    EXPECT_EQ(RkMpiTest::AoCaptured(kGadgetCard), block);  // failed sends took nothing
}

TEST_F(RkMpiSound, OutputPlaysInRealTimeAndABlockedSendWakesOnDisable) {
    RkMpiTest::SetSoundClockSpeed(1);
    ASSERT_NO_FATAL_FAILURE(EnableOutput(kGadgetCard));
    // The buffer holds 4 frames of 2,048 samples (about 171 ms): sending 100 ms blocks
    // faster than real time soon has to wait for room.
    std::vector<uint8_t> block(9600, 1);
    int taken = 0;
    // A timeout of 0 makes the loop stop at the first block without room. The limit of 50 ends it
    // if the output never fills.
    while (taken < 50 && SendOutput(block, 0) == RK_SUCCESS)
        ++taken;
    EXPECT_GE(taken, 1);
    // One block of 4,800 samples leaves 3,392 of the 8,192 free. A second fits whole only after
    // 1,408 more are played, about 29 ms, so a slow run may take two.
    EXPECT_LE(taken, 2);
    // 20 ms is shorter than that 29 ms, so the wait runs out before there is room.
    EXPECT_EQ(SendOutput(block, 20), RK_ERR_AO_BUF_FULL);
    EXPECT_EQ(SendOutput(block, kHangGuardMs), RK_SUCCESS);  // once the device played enough

    RkMpiTest::BlockAoSendFrame(true);
    // While sends are blocked by script, a finite timeout still ends the call.
    EXPECT_EQ(SendOutput(block, 20), RK_ERR_AO_BUF_FULL);
    // The lambda holds block by reference, so block must outlive the sender; the result is
    // collected before the test returns.
    auto sender = std::async(std::launch::async, [&block] { return SendOutput(block, -1); });
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_AO_SendFrame", 1, kHangGuardMs));
    // Disabling just the channel is enough to wake the sender, even one with no timeout.
    EXPECT_EQ(RK_MPI_AO_DisableChn(0, 0), RK_SUCCESS);
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(sender.get(), RK_ERR_AO_NOT_ENABLED);
    EXPECT_EQ(RK_MPI_AO_Disable(0), RK_SUCCESS);
}

TEST_F(RkMpiSound, CaptureFolderGetsWhatTheOutputTook) {
    TSL::Test::TempDir dir("rkmpi-capture");
    RkMpiTest::SetAoCaptureFolder(dir.path());
    ASSERT_NO_FATAL_FAILURE(EnableOutput(kGadgetCard));
    std::vector<uint8_t> block = Pattern(4096, 9);
    ASSERT_EQ(SendOutput(block), RK_SUCCESS);
    ASSERT_EQ(SendOutput(block), RK_SUCCESS);
    std::vector<uint8_t> twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    // The file is named after the card, and the second send appends to it instead of starting
    // over. It is read while the output is still enabled, so the bytes must already be there when
    // a send returns.
    EXPECT_EQ(RkMpiTestTools::ReadBytes(dir.file(std::string(kGadgetCard) + ".pcm")), twice);
    RkMpiTest::SetAoCaptureFolder("");
}

TEST_F(RkMpiSound, AlsaNullDeviceSmoke) {
    if (!RkMpiTest::AlsaAvailable())
        GTEST_SKIP() << "built without ALSA";
    RkMpiTest::MapAlsaCard(kGadgetCard, "null");
    // Set up by hand instead of through EnableInput, because a failed channel enable may only mean
    // that this machine lacks the device. That is a reason to skip, not to fail.
    AIO_ATTR_S in = SoundAttr(kGadgetCard, kSamplesPerFrame, AUDIO_SOUND_MODE_MONO, 1);
    ASSERT_EQ(RK_MPI_AI_SetPubAttr(1, &in), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_Enable(1), RK_SUCCESS);
    int32_t opened = RK_MPI_AI_EnableChn(1, 0);
    if (opened == RK_ERR_AI_NOTREADY)
        GTEST_SKIP() << "no ALSA \"null\" device here";
    ASSERT_EQ(opened, RK_SUCCESS);
    Frame f = ReadInput(1);
    ASSERT_EQ(f.result, RK_SUCCESS);
    EXPECT_EQ(f.bytes.size(), kFrameBytes);

    ASSERT_NO_FATAL_FAILURE(EnableOutput(kGadgetCard));
    std::vector<uint8_t> block = Pattern(4096, 2);
    ASSERT_EQ(SendOutput(block), RK_SUCCESS);
    // What was sent is captured even though ALSA's null device discards what it plays.
    EXPECT_EQ(RkMpiTest::AoCaptured(kGadgetCard), block);
    EXPECT_EQ(RK_MPI_AO_Disable(0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_AI_Disable(1), RK_SUCCESS);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(RkMpiSound, UnopenableAlsaDeviceIsNotReady) {
    RkMpiTest::MapAlsaCard(kGadgetCard, "no_such_alsa_device_here");
    AIO_ATTR_S in = SoundAttr(kGadgetCard, kSamplesPerFrame, AUDIO_SOUND_MODE_MONO, 1);
    ASSERT_EQ(RK_MPI_AI_SetPubAttr(1, &in), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_Enable(1), RK_SUCCESS);
    // The input reports a device it cannot open when the channel is enabled; enabling the device
    // still succeeds.
    EXPECT_EQ(RK_MPI_AI_EnableChn(1, 0), RK_ERR_AI_NOTREADY);
    AIO_ATTR_S out = SoundAttr(kGadgetCard, 2048, AUDIO_SOUND_MODE_MONO, 2);
    ASSERT_EQ(RK_MPI_AO_SetPubAttr(0, &out), RK_SUCCESS);
    // The output differs from the input here: the failure already shows when the device is
    // enabled.
    EXPECT_EQ(RK_MPI_AO_Enable(0), RK_ERR_AO_NOTREADY);
}

}  // namespace

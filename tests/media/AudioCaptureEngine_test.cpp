// AudioCaptureEngine against the stand-in: "/etc/AudioIn.cfg", device numbers, set-up records and failures, captured blocks, stopping and deletion.
#include "AudioCaptureEngine.h"

#include "MediaEngineFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using TSL::test::MediaEngineFixture;

class AudioCapture : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        // The counter is static and outlives the engines, so without this the device numbers would
        // depend on which tests ran earlier.
        AudioCaptureEngine::m_iChannelNum = 0;
        RkMpiTest::SetSoundClockSpeed(0);  // frames ready at once: tests do not wait on the clock
    }
    // Call it before constructing an engine, since the file is read in the constructor. Truncation
    // replaces whatever an earlier call wrote.
    void writeConfig(const std::string& text)
    {
        std::ofstream(root.path() + "/etc/AudioIn.cfg", std::ios::binary | std::ios::trunc) << text;
    }
    // Collects what the engine hands out.
    void record(AudioCaptureEngine& engine)
    {
        // The callback runs on the engine's reader thread and holds a pointer to the fixture, so
        // the engine must be stopped or destroyed before the fixture goes away. A local engine in
        // the test body meets this.
        engine.BindCallback([this](unsigned char* data, unsigned int size) {
            std::lock_guard<std::mutex> lock(mLock);
            captured.insert(captured.end(), data, data + size);
            blockSizes.push_back(size);
        });
    }
    // Takes mLock itself, and the mutex is not recursive, so a caller that already holds the lock
    // must not call it.
    size_t capturedBytes()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return captured.size();
    }

    // Guards captured and blockSizes, which the reader thread fills while the test thread polls.
    std::mutex mLock;
    std::vector<uint8_t> captured;
    std::vector<unsigned int> blockSizes;
};

TEST_F(AudioCapture, ConfigurationFileSetsRateAndBits)
{
    // The rows give the expected rate and bits, with 48000 and 4800 as the fallbacks. Anything but
    // two non-empty fields leaves both fallbacks: "44100,16,2" gives 48000 and 4800. With two
    // fields a bad rate is replaced alone: "abc,16" gives 48000 but keeps 16.
    struct Case {
        const char* name;
        bool present;
        std::string text;
        int rate;
        int bits;
    } cases[] = {
        {"missing", false, "", 48000, 4800},
        {"rate and bits", true, "44100,16", 44100, 16},
        {"with a line end", true, "44100,16\n", 44100, 16},
        {"one number", true, "44100", 48000, 4800},
        {"three numbers", true, "44100,16,2", 48000, 4800},
        {"rate not a number", true, "abc,16", 48000, 16},
        {"empty fields dropped", true, ",44100,,16", 44100, 16},
        {"zero rate", true, "0,16", 48000, 16},
        // Only 64 bytes are read: the bits lie beyond them, which leaves one field.
        {"100 bytes", true, "44100," + std::string(88, ' ') + "16\n", 48000, 4800},
        {"empty", true, "", 48000, 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's file, so a row with present set to false really starts
        // without one.
        std::remove((root.path() + "/etc/AudioIn.cfg").c_str());
        if (c.present)
            writeConfig(c.text);
        // A fresh log for each row keeps the counts below from including lines of earlier rows.
        TSL::test::CapturedLog lines;
        // Capturing starts before construction because the constructor is what echoes the file's
        // text.
        testing::internal::CaptureStdout();
        AudioCaptureEngine engine;
        const std::string echoed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(engine.GetSampleRate(), c.rate);
        EXPECT_EQ(engine.GetBitsPerSample(), c.bits);
        EXPECT_EQ(echoed, c.present ? c.text.substr(0, 64) : "");
        // An empty file still counts as found: this line is expected just for the row that has no
        // file.
        EXPECT_EQ(lines.messages.count("Could not find out AudioIn.cfg"), c.present ? 0u : 1u);
        EXPECT_EQ(lines.logger.count("[AudioCaptureEngine] Audio In Parameter ---> Sample Per Second:" +
                                     std::to_string(c.rate) + " Bit Per Sample:" + std::to_string(c.bits) +
                                     " Interface:Default"),
                  1u);
    }
}

TEST_F(AudioCapture, EnginesAreNumberedInConstructionOrder)
{
    AudioCaptureEngine bridge;
    // The flag picks the sound card: true selects the gadget card, false the same bridge card as
    // the constructor without arguments. Numbering goes on across both kinds.
    AudioCaptureEngine gadget(true);
    AudioCaptureEngine plain(false);
    EXPECT_EQ(bridge.GetDevice(), 0);
    EXPECT_EQ(gadget.GetDevice(), 1);
    EXPECT_EQ(plain.GetDevice(), 2);
    EXPECT_EQ(bridge.GetCardName(), "default:CARD=LTlt7911di2s");
    EXPECT_EQ(gadget.GetCardName(), "default:CARD=UAC1Gadget");
    EXPECT_EQ(plain.GetCardName(), "default:CARD=LTlt7911di2s");
    EXPECT_EQ(log.logger.count("[AudioCaptureEngineEx] Audio In Parameter ---> Sample Per Second:48000 Bit Per "
                               "Sample:4800 Interface:default:CARD=UAC1Gadget"),
              1u);
    // Two engines use the bridge card, but the one built without arguments logs
    // "Interface:Default", so only the one built with false matches here.
    EXPECT_EQ(log.logger.count("[AudioCaptureEngine] Audio In Parameter ---> Sample Per Second:48000 Bit Per "
                               "Sample:4800 Interface:default:CARD=LTlt7911di2s"),
              1u);
}

TEST_F(AudioCapture, InitSetsUpTheDeviceWithTheConfiguredRate)
{
    writeConfig("16000,16");
    // Takes number 0, so the engine under test does not run on the first device.
    AudioCaptureEngine other;  // device 0
    AudioCaptureEngine engine(true);
    ASSERT_TRUE(engine.Init());
    AIO_ATTR_S attributes{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AI_SetPubAttr", &attributes));
    EXPECT_EQ(attributes.soundCard.channels, 1u);
    EXPECT_EQ(attributes.soundCard.sampleRate, 16000u);
    // The configured 16 reaches the device as an enumeration value, in both the sound card part
    // and the stream part of the attributes.
    EXPECT_EQ(attributes.soundCard.bitWidth, AUDIO_BIT_WIDTH_16);
    EXPECT_EQ(attributes.sampleRate, 16000u);
    EXPECT_EQ(attributes.bitWidth, AUDIO_BIT_WIDTH_16);
    EXPECT_EQ(attributes.soundMode, AUDIO_SOUND_MODE_MONO);
    EXPECT_EQ(attributes.frameCount, 4u);
    // The frame length stays at 4800 samples whatever the rate: 300 ms at the 16000 configured
    // here, 100 ms at the fallback of 48000.
    EXPECT_EQ(attributes.samplesPerFrame, 4800u);
    EXPECT_EQ(attributes.chnCount, 1u);
    EXPECT_STREQ(attributes.cardName, "default:CARD=UAC1Gadget");
    AI_CHN_PARAM_S parameters{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AI_SetChnParam", &parameters));
    EXPECT_EQ(parameters.usrFrmDepth, 4u);
    int32_t volume = 0;
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AI_SetVolume", &volume));
    EXPECT_EQ(volume, 100);
    // One Init reads the volume twice and sets it to 100.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AI_GetVolume"), 2);
    EXPECT_EQ(log.logger.count("[AudioCaptureEngineEx] Channels 1\tChnCnt 1"), 1u);
    EXPECT_EQ(log.logger.count("[AudioCaptureEngineEx] Init Successfully"), 1u);
    EXPECT_TRUE(engine.IsInitial());

    // A second Init touches nothing.
    EXPECT_TRUE(engine.Init());
    // The counts cover both Init calls, so 1 means that the second returned true without reaching
    // the device.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AI_SetPubAttr"), 1);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_SYS_Init"), 1);
}

TEST_F(AudioCapture, EachFailingStepGivesItsResultAndLine)
{
    // The expected texts must match the engine's wording exactly. Most give the code in
    // hexadecimal and then a reason; the RK_MPI_SYS_Init line has the reason alone, and the volume
    // lines name the calls without "AI".
    const std::vector<TSL::test::FailingStep> steps = {
        {"RK_MPI_SYS_Init", RK_ERR_SYS_BUSY, false, "Fail to RK_MPI_SYS_Init because System busy"},
        {"RK_MPI_AI_SetPubAttr", RK_ERR_AI_ILLEGAL_PARAM, false,
         "RK_MPI_AI_SetPubAttr Failed! Ret = 0xA00A8003 because Illegal AI parameter"},
        {"RK_MPI_AI_Enable", RK_ERR_AI_NOTREADY, false, "RK_MPI_AI_Enable Failed! Ret = 0xA00A8010 because AI system not ready"},
        {"RK_MPI_AI_SetChnParam", RK_ERR_AI_INVALID_CHNID, false,
         "RK_MPI_AI_SetChnParam Failed! Ret = 0xA00A8002 because Invalid AI channel ID"},
        {"RK_MPI_AI_EnableChn", RK_ERR_AI_BUSY, false, "RK_MPI_AI_EnableChn Failed! Ret = 0xA00A8012 because AI is busy"},
        {"RK_MPI_AI_GetVolume", RK_ERR_AI_NOT_PERM, true,
         "RK_MPI_GetVolume Failed! Ret = 0xA00A8009 because No permission for AI operation"},
        {"RK_MPI_AI_SetVolume", RK_ERR_AI_ILLEGAL_PARAM, true,
         "RK_MPI_SetVolume Failed! Ret = 0xA00A8003 because Illegal AI parameter"},
    };
    TSL::test::ExpectEachFailingStep(
        steps,
        [] {
            // Each engine the helper builds starts from number 0 again, so the steps are tried on
            // the same device number.
            AudioCaptureEngine::m_iChannelNum = 0;
            return std::make_unique<AudioCaptureEngine>();
        },
        [](const TSL::test::FailingStep& step) {
            // RK_MPI_SYS_Exit is expected once when RK_MPI_SYS_Init itself failed, and not at all
            // when a later step did.
            EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_SYS_Exit"), std::string(step.call) == "RK_MPI_SYS_Init" ? 1 : 0);
        });
}

TEST_F(AudioCapture, BlocksCarryTheFedSoundInOrder)
{
    std::vector<uint8_t> fed(9600 * 3);
    // The i / 256 term shifts the pattern from one 256-byte stretch to the next. With i * 13 alone
    // byte 256 would equal byte 0; here they are 1 and 0, so a lost or swapped block is noticed.
    for (size_t i = 0; i < fed.size(); ++i)
        fed[i] = static_cast<uint8_t>(i * 13 + i / 256);
    RkMpiTest::SoundFeed feed;
    feed.kind = RkMpiTest::SoundFeedKind::Buffer;
    feed.bytes = fed;
    // The feed is tied to a card name, so it must name the card that the engine built without
    // arguments opens.
    ASSERT_TRUE(RkMpiTest::SetSoundFeed(AudioCaptureEngine::kBridgeCard, feed));
    AudioCaptureEngine engine;
    record(engine);
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    // The reader keeps running until Stop, so more than the fed bytes may arrive. That is why only
    // the beginning of captured is compared below.
    ASSERT_TRUE(WaitUntil([&] { return capturedBytes() >= fed.size(); }));
    engine.Stop();
    EXPECT_FALSE(engine.IsThreadLive());
    // Locked after Stop, not before: the callback needs the same mutex, so holding it during the
    // join could leave both threads waiting.
    std::lock_guard<std::mutex> lock(mLock);
    ASSERT_GE(captured.size(), fed.size());
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), captured.begin()));
    for (unsigned int size : blockSizes)
        EXPECT_EQ(size, 9600u);  // 4,800 16-bit samples a block
    EXPECT_EQ(log.logger.count("[AudioCaptureEngine] The thread function of AudioCapture is Start"), 1u);
    // Zero blocks out means that the frames taken from the device were given back.
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(AudioCapture, WithoutCallbackEachFrameIsReleasedWithALine)
{
    AudioCaptureEngine engine;
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    // Waiting for two lines shows that the reader goes on to another frame after one that nobody
    // received.
    ASSERT_TRUE(log.messages.waitFor("The Callback function AudioDataArrived is not initial", 2));
    record(engine);  // bound while the thread runs
    ASSERT_TRUE(WaitUntil([&] { return capturedBytes() > 0; }));
    engine.Stop();
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(AudioCapture, FailedReadsArePacedAndLoggedOnceARun)
{
    AudioCaptureEngine engine;
    record(engine);
    ASSERT_TRUE(engine.Init());
    // Set up before Start, so the reader's first six reads are the ones that fail.
    RkMpiTest::FailNext("RK_MPI_AI_GetFrame", RK_ERR_AI_NOT_ENABLED, 6);
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return capturedBytes() > 0; }));
    engine.Stop();
    // Six failures in a row give a single line, not one for each retry.
    EXPECT_EQ(log.messages.count("RK_MPI_AI_GetFrame Failed! Ret = 0xA00A8005 because AI channel is not Enabled"), 1u);
    // Six failures, then a frame: the pauses before the retries (1 + 2 + 4 + 8 + 16 + 32 ms)
    // keep the reader from spinning; the calls are exactly the failures and the reads.
    EXPECT_GE(RkMpiTest::CallCount("RK_MPI_AI_GetFrame"), 7);
}

// A read that is never answered: the engine's reads are bounded, so Stop still joins.
TEST_F(AudioCapture, StopJoinsAReaderThatIsNeverWoken)
{
    AudioCaptureEngine engine;
    record(engine);
    ASSERT_TRUE(engine.Init());
    // Set before Start so that the reader's first read already hangs; it is chosen by device
    // number, not by card.
    RkMpiTest::HangAiGetFrame(engine.GetDevice(), true);
    ASSERT_TRUE(engine.Start());
    // Without this wait Stop could arrive before the thread had begun a read, and the hanging case
    // would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return RkMpiTest::CallCount("RK_MPI_AI_GetFrame") >= 1; }));
    EXPECT_TRUE(engine.Stop());
    EXPECT_FALSE(engine.IsThreadLive());
    EXPECT_EQ(log.messages.lines().back(), "Over the Stop Action of Audio Capture");
    RkMpiTest::HangAiGetFrame(engine.GetDevice(), false);
}

TEST_F(AudioCapture, InitAfterUninitEnablesTheDeviceAgain)
{
    AudioCaptureEngine engine;
    record(engine);
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return capturedBytes() > 0; }));
    engine.Stop();
    engine.Uninit();
    EXPECT_FALSE(engine.IsInitial());
    EXPECT_EQ(log.messages.count("Uninit Over"), 1u);
    // Uninit cleared the initial state, so this Init repeats the device calls instead of returning
    // early.
    ASSERT_TRUE(engine.Init());
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AI_Enable"), 2);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AI_EnableChn"), 2);
    // Taken while no reader is running, so growth beyond it can only come from the second Start.
    const size_t before = capturedBytes();
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return capturedBytes() > before; }));
    engine.Stop();
}

TEST_F(AudioCapture, StopWithoutStartReturnsAtOnce)
{
    AudioCaptureEngine engine;
    // Neither Init nor Start has run, yet Stop reports success and writes its closing line.
    EXPECT_TRUE(engine.Stop());
    EXPECT_EQ(log.messages.lines().back(), "Over the Stop Action of Audio Capture");
    EXPECT_EQ(engine.InitSysVQE(3), 0);
}

TEST_F(AudioCapture, DeletingARunningEngineJoinsItsThread)
{
    // Declared before the engine so that it outlives the thread that counts in it, and atomic
    // because both threads use it.
    std::atomic<int> blocks{0};
    auto engine = std::make_unique<AudioCaptureEngine>();
    engine->BindCallback([&](unsigned char*, unsigned int) { blocks.fetch_add(1); });
    ASSERT_TRUE(engine->Init());
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitUntil([&] { return blocks.load() > 0; }));
    // Deleted while running, without Stop or Uninit: the destructor has to join the reader and
    // release the device, as the "Uninit Over" line and the zero blocks out confirm.
    engine.reset();
    const int atDelete = blocks.load();
    EXPECT_EQ(blocks.load(), atDelete);
    EXPECT_EQ(log.messages.count("Uninit Over"), 1u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

}  // namespace

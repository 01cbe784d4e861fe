// AudioPlaybackEngine against the stand-in: queue edge cases, bytes played in order, set-up records, send and block failures, VQE, the feeder, dumps, threads.
#include "AudioPlaybackEngine.h"

#include "MediaEngineFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using TSL::test::MediaEngineFixture;

// The captured output is looked up by card name, so the tests read back bytes under the same name
// that an engine built with true hands to the framework.
constexpr const char* kCard = AudioPlaybackEngine::kGadgetCard;

// Byte i is seed * 31 + i, cut to eight bits: seed 1 starts 31, 32, 33 and seed 2 starts 62, 63.
// Neighbouring blocks therefore begin differently, and a lost or swapped block shows up in a byte
// comparison.
std::vector<char> Block(size_t size, int seed)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed * 31 + i);
    return bytes;
}

// A test pushes on its own thread while the engine's thread sends, so results are polled with
// WaitUntil on played(). Exact sizes and contents are compared after Stop() or destruction, when
// no thread can add to the capture.
class Playback : public MediaEngineFixture {
protected:
    void SetUp() override
    {
        MediaEngineFixture::SetUp();
        RkMpiTest::SetSoundClockSpeed(0);  // the output never waits for room
    }
    // The vector may be gone as soon as this returns, as with push(Block(...)), so the byte
    // comparisons hold only if the engine keeps its own copy.
    void push(const std::vector<char>& bytes) { engine.push_back(bytes.data(), static_cast<int>(bytes.size())); }
    // Gives the running total of captured bytes, not of blocks. Waits use >= so that an overshoot
    // ends the wait and is then caught by the exact check after it.
    static size_t played() { return RkMpiTest::AoCaptured(kCard).size(); }

    // As a member of the derived class it is destroyed before the base fixture's members, so a
    // thread left by a failed assertion ends while those still exist.
    AudioPlaybackEngine engine{true};
};

// The rate must reach both the card's settings and the stream's, and an engine given no rate falls
// back to 48000.
TEST_F(Playback, InitSetsUpTheOutputAtTheStreamRate)
{
    struct Case {
        uint32_t rate;  // 0: not set
        uint32_t expected;
    } cases[] = {{0, 48000}, {16000, 16000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        RkMpiTest::Reset();
        // Each case needs a new engine, because a repeated Init() does not set up the output
        // again.
        AudioPlaybackEngine fresh(true);
        if (c.rate)
            fresh.SetSampleRate(c.rate);
        ASSERT_TRUE(fresh.Init());
        AIO_ATTR_S attributes{};
        ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AO_SetPubAttr", &attributes));
        EXPECT_EQ(attributes.soundCard.channels, 1u);
        EXPECT_EQ(attributes.soundCard.sampleRate, c.expected);
        EXPECT_EQ(attributes.soundCard.bitWidth, AUDIO_BIT_WIDTH_16);
        EXPECT_EQ(attributes.sampleRate, c.expected);
        EXPECT_EQ(attributes.bitWidth, AUDIO_BIT_WIDTH_16);
        EXPECT_EQ(attributes.soundMode, AUDIO_SOUND_MODE_MONO);
        EXPECT_EQ(attributes.frameCount, 4u);
        // This is the configured frame, 2048 samples or 4096 bytes of 16-bit mono. Sent frames
        // need not be that long: their length follows the pushed block.
        EXPECT_EQ(attributes.samplesPerFrame, 2048u);
        EXPECT_EQ(attributes.chnCount, 2u);
        EXPECT_STREQ(attributes.cardName, kCard);
        int32_t volume = 0;
        ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AO_SetVolume", &volume));
        EXPECT_EQ(volume, 100);
    }
    // Built without an argument, the engine opens "default" instead of the gadget card.
    AudioPlaybackEngine plain;
    ASSERT_TRUE(plain.Init());
    AIO_ATTR_S attributes{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AO_SetPubAttr", &attributes));
    EXPECT_STREQ(attributes.cardName, "default");
}

// A repeated Init() still reports success, but the call count and both log lines stay at one, so
// the volume is not set again either.
TEST_F(Playback, SecondInitTouchesNothing)
{
    ASSERT_TRUE(engine.Init());
    EXPECT_TRUE(engine.Init());
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AO_SetPubAttr"), 1);
    EXPECT_EQ(log.messages.count("Playback Initial finish"), 1u);
    EXPECT_EQ(log.messages.count("After Volume set, volume=100"), 1u);
}

TEST_F(Playback, EachFailingStepGivesItsResultAndLine)
{
    // The texts are the engine's own and must be kept letter for letter. Two name a call
    // differently from the first column: SetChnParam for SetChnParams, and RK_MPI_GetVolume
    // without AO. The SYS_Init line carries no result code.
    const std::vector<TSL::test::FailingStep> steps = {
        {"RK_MPI_SYS_Init", RK_ERR_SYS_NOT_SUPPORT, false, "Fail to RK_MPI_SYS_Init because Unsupported function"},
        {"RK_MPI_AO_SetPubAttr", RK_ERR_AO_ILLEGAL_PARAM, false,
         "RK_MPI_AO_SetPubAttr Failed! Ret = 0xA00B8003 because Illegal AO parameter"},
        {"RK_MPI_AO_Enable", RK_ERR_AO_NOTREADY, false, "RK_MPI_AO_Enable Failed! Ret = 0xA00B8010 because AO system not ready"},
        {"RK_MPI_AO_SetChnParams", RK_ERR_AO_INVALID_CHNID, false,
         "RK_MPI_AO_SetChnParam Failed! Ret = 0xA00B8002 because Invalid AO channel ID"},
        {"RK_MPI_AO_EnableChn", RK_ERR_AO_BUSY, false, "RK_MPI_AO_EnableChn Failed! Ret = 0xA00B8012 because AO is busy"},
        {"RK_MPI_AO_GetVolume", RK_ERR_AO_NOT_PERM, true,
         "RK_MPI_GetVolume Failed! Ret = 0xA00B8009 because No permission for AO operation"},
        {"RK_MPI_AO_SetVolume", RK_ERR_AO_ILLEGAL_PARAM, true,
         "RK_MPI_AO_SetVolume Failed! Ret = 0xA00B8003 because Illegal AO parameter"},
    };
    // The helper receives a factory instead of the fixture's engine, so a failed set-up need not
    // leave its state in the next step. The empty callback means no step here has anything to add.
    TSL::test::ExpectEachFailingStep(
        steps, [] { return std::make_unique<AudioPlaybackEngine>(true); }, [](const TSL::test::FailingStep&) {});
}

// The engine is never started, so no thread drains the queue and the sizes are exact.
TEST_F(Playback, QueueRefusesEmptyBlocksAndDropsWhilePaused)
{
    const std::vector<char> bytes = Block(100, 1);
    engine.push_back(nullptr, 100);
    engine.push_back(bytes.data(), 0);
    engine.push_back(bytes.data(), -5);
    EXPECT_EQ(engine.GetDequeueSize(), 0);
    push(bytes);
    EXPECT_EQ(engine.GetDequeueSize(), 1);
    // A block pushed while paused is thrown away, not held back: after Resume() the next push
    // makes the size 2, not 3.
    engine.Pause();
    push(bytes);
    EXPECT_EQ(engine.GetDequeueSize(), 1);
    engine.Resume();
    push(bytes);
    EXPECT_EQ(engine.GetDequeueSize(), 2);
}

// Ten blocks stay under the limit of fifteen, so none is dropped even if the thread starts late.
TEST_F(Playback, PlaysEveryPushedByteInOrder)
{
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    std::vector<char> all;
    for (int i = 0; i < 10; ++i) {
        const std::vector<char> bytes = Block(2048, i);
        all.insert(all.end(), bytes.begin(), bytes.end());
        push(bytes);
    }
    // Waiting for all 20480 bytes before Stop() keeps the test from depending on what happens to
    // blocks still queued at that moment.
    ASSERT_TRUE(WaitUntil([&] { return played() >= all.size(); }));
    engine.Stop();
    const std::vector<uint8_t> out = RkMpiTest::AoCaptured(kCard);
    // The size must be asserted first: std::equal takes its length from the first range and would
    // read past the end of a shorter capture.
    ASSERT_EQ(out.size(), all.size());
    // Plain char may be signed, so a byte such as 200 could compare as -56. Both sides are brought
    // to uint8_t.
    EXPECT_TRUE(std::equal(all.begin(), all.end(), out.begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
    AUDIO_FRAME_S frame{};
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AO_SendFrame", &frame));
    EXPECT_EQ(frame.bitWidth, AUDIO_BIT_WIDTH_16);
    EXPECT_EQ(frame.soundMode, AUDIO_SOUND_MODE_MONO);
    EXPECT_EQ(frame.sampleRate, 48000u);
    EXPECT_EQ(frame.timeStamp, 0u);
    EXPECT_EQ(frame.len, 2048u);
    EXPECT_EQ(log.messages.count("Get Data Size 2048"), 10u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

// Sixteen is the smallest count over the limit. They are queued before Start(), so the thread
// finds them together on its first look.
TEST_F(Playback, MoreThanFifteenQueuedBlocksAreDroppedAsAWhole)
{
    ASSERT_TRUE(engine.Init());
    for (int i = 0; i < 16; ++i)
        push(Block(512, i));
    ASSERT_TRUE(engine.Start());
    // The last block must wait until the queue is empty; pushed earlier, it could be counted with
    // the other sixteen and dropped too.
    ASSERT_TRUE(WaitUntil([&] { return engine.GetDequeueSize() == 0; }));
    push(Block(512, 99));
    ASSERT_TRUE(WaitUntil([&] { return played() >= 512; }));
    engine.Stop();
    EXPECT_EQ(played(), 512u);  // only the block pushed after the drop
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AO_SendFrame"), 1);
}

// The two waits make sure the thread is running with nothing queued when Stop() comes. The checks
// afterwards do not wait, so Stop() may return only once the loop has ended.
TEST_F(Playback, StopWakesAWaitingThread)
{
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(log.messages.waitFor("The thread function of AudioPlayback is Start"));
    ASSERT_TRUE(WaitUntil([&] { return engine.IsThreadLive(); }));
    EXPECT_TRUE(engine.Stop());
    EXPECT_FALSE(engine.IsThreadLive());
    EXPECT_EQ(log.messages.count("The thread loop of Microphone is over"), 1u);
}

// Three calls to Start() must give two threads: one for the first, none for the call while
// running, one after Stop(). The start and end lines are therefore counted as 2 each.
TEST_F(Playback, StopThenStartRunsOneThread)
{
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    EXPECT_TRUE(engine.Start());  // running: nothing more
    engine.Stop();
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return engine.IsThreadLive(); }));
    push(Block(1000, 3));
    ASSERT_TRUE(WaitUntil([&] { return played() >= 1000; }));
    engine.Stop();
    EXPECT_EQ(played(), 1000u);
    EXPECT_EQ(log.messages.count("The thread function of AudioPlayback is Start"), 2u);
    EXPECT_EQ(log.messages.count("The thread loop of Microphone is over"), 2u);
}

TEST_F(Playback, PausedThreadIdlesAndResumes)
{
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    engine.Pause();
    push(Block(256, 1));
    // Zero here comes from the refused push, not from the thread having taken the block. The final
    // 256 bytes, not 512, confirm it.
    EXPECT_EQ(engine.GetDequeueSize(), 0);
    engine.Resume();
    push(Block(256, 2));
    ASSERT_TRUE(WaitUntil([&] { return played() >= 256; }));
    engine.Stop();
    EXPECT_EQ(played(), 256u);
}

TEST_F(Playback, FailedSendsAreRetriedAfterAPauseWithOneLine)
{
    ASSERT_TRUE(engine.Init());
    // Armed after Init() and before Start(), so the six failures fall on the first block sent.
    RkMpiTest::FailNext("RK_MPI_AO_SendFrame", RK_ERR_AO_NOT_ENABLED, 6);
    ASSERT_TRUE(engine.Start());
    const std::vector<char> bytes = Block(2048, 5);
    push(bytes);
    ASSERT_TRUE(WaitUntil([&] { return played() >= bytes.size(); }));
    engine.Stop();
    // Six refused sends and one accepted make 7 calls. The block is captured once, 2048 bytes, and
    // the repeated failure is logged a single time.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AO_SendFrame"), 7);
    EXPECT_EQ(log.messages.count("GetAOErrorMessage Failed! Ret = 0xA00B8005 because AO channel is not Enabled"), 1u);
    EXPECT_EQ(played(), bytes.size());
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(Playback, BlockWithoutFrameworkMemoryIsDroppedAndTheNextPlayed)
{
    ASSERT_TRUE(engine.Init());
    // Set before the first push, so the 300-byte block meets the failure. It is not retried,
    // unlike a failed send.
    RkMpiTest::FailNext("RK_MPI_SYS_CreateMB", RK_ERR_SYS_NOMEM);
    ASSERT_TRUE(engine.Start());
    push(Block(300, 1));
    const std::vector<char> second = Block(400, 2);
    push(second);
    ASSERT_TRUE(WaitUntil([&] { return played() >= second.size(); }));
    engine.Stop();
    EXPECT_EQ(log.messages.count("RK_MPI_SYS_CreateMB Failed! Ret = 0xA002800C because Memory allocation failed"), 1u);
    const std::vector<uint8_t> out = RkMpiTest::AoCaptured(kCard);
    ASSERT_EQ(out.size(), second.size());
    // Size and first byte both tell the blocks apart: the second has 400 bytes and starts at 62,
    // the first would start at 31.
    EXPECT_EQ(static_cast<char>(out[0]), second[0]);
}

// The two calls run in order and stop at the first failure, whose code is returned. An overlong
// path gives -1 before either call is made.
TEST_F(Playback, VoiceQualitySetUpFromAFile)
{
    struct Case {
        const char* name;
        int pathLength;  // -1: null path
        const char* failCall;
        int32_t failCode;
        int result;
        int setCalls;
        int enableCalls;
    } cases[] = {
        {"254 characters", 254, nullptr, 0, 0, 1, 1},
        {"255 characters", 255, nullptr, 0, -1, 0, 0},
        // An all-zero record names no file: the framework's refusal is the result.
        {"null", -1, nullptr, 0, RK_ERR_AO_ILLEGAL_PARAM, 1, 0},
        {"set refused", 10, "RK_MPI_AO_SetVqeAttr", RK_ERR_AO_VQE_ERR, RK_ERR_AO_VQE_ERR, 1, 0},
        {"enable refused", 10, "RK_MPI_AO_EnableVqe", RK_ERR_AO_NOT_SUPPORT, RK_ERR_AO_NOT_SUPPORT, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RkMpiTest::Reset();
        AudioPlaybackEngine fresh(true);
        ASSERT_TRUE(fresh.Init());
        if (c.failCall)
            RkMpiTest::FailNext(c.failCall, c.failCode);
        // The slash counts towards the length: 254 becomes "/" and 253 letters.
        const std::string path = c.pathLength < 0 ? "" : "/" + std::string(static_cast<size_t>(c.pathLength - 1), 'v');
        EXPECT_EQ(fresh.InitSysVQE(c.pathLength < 0 ? nullptr : path.c_str()), c.result);
        EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AO_SetVqeAttr"), c.setCalls);
        EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_AO_EnableVqe"), c.enableCalls);
        // A path refused for its length leaves no record to read. A refused set call does leave
        // one, so those cases go on.
        if (c.setCalls == 0)
            continue;
        AO_VQE_CONFIG_S config{};
        ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_AO_SetVqeAttr", &config));
        EXPECT_EQ(config.cfgMode, c.pathLength < 0 ? 0 : AIO_VQE_CONFIG_MODE_FILE);
        EXPECT_EQ(std::string(config.cfgFile), path);
    }
}

TEST_F(Playback, FeederPlaysTheTestFileInWholeBlocks)
{
    std::vector<char> file;
    for (int i = 0; i < 4; ++i) {
        const std::vector<char> bytes = Block(2048, i);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    file.resize(file.size() + 100, 'x');  // a short tail is not played
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // ReadFile() opens the file.
    std::ofstream(root.path() + "/userdata/Test_1ch_48000.pcm", std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

    engine.ReadFile();  // not running: nothing
    EXPECT_EQ(engine.GetDequeueSize(), 0);
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    engine.ReadFile();
    // The file holds 4 * 2048 + 100 = 8292 bytes, of which 8192 are played.
    ASSERT_TRUE(WaitUntil([&] { return played() >= 4 * 2048; }));
    engine.Stop();
    const std::vector<uint8_t> out = RkMpiTest::AoCaptured(kCard);
    ASSERT_EQ(out.size(), 4u * 2048);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin(), [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

TEST_F(Playback, DumpHoldsExactlyTheBytesPlayed)
{
    ASSERT_TRUE(engine.SetDebugDump("/tmp/vc-playback.pcm"));
    EXPECT_EQ(log.messages.count("Debug Mode On for VC Microphone"), 1u);
    EXPECT_EQ(log.messages.count("Output Path: /tmp/vc-playback.pcm"), 1u);
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    for (int i = 0; i < 5; ++i)
        push(Block(700, i));
    ASSERT_TRUE(WaitUntil([&] { return played() >= 5 * 700; }));
    engine.Stop();
    // Read after Stop(), when the thread writes no more. The engine is given and logs the plain
    // path, while the file lies under the test's root.
    std::ifstream in(root.path() + "/tmp/vc-playback.pcm", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dumped, RkMpiTest::AoCaptured(kCard));

    AudioPlaybackEngine refused;
    EXPECT_FALSE(refused.SetDebugDump("/etc/passwd"));
}

// Stop() is not called, so the destructor has to end the thread. How many of the five blocks were
// played is left open.
TEST_F(Playback, DeletingARunningEngineJoinsItsThread)
{
    auto running = std::make_unique<AudioPlaybackEngine>(true);
    ASSERT_TRUE(running->Init());
    ASSERT_TRUE(running->Start());
    for (int i = 0; i < 5; ++i)
        running->push_back(Block(1024, i).data(), 1024);
    running.reset();
    EXPECT_EQ(log.messages.count("The thread loop of Microphone is over"), 1u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

TEST_F(Playback, DeletingAnEngineWhoseSendIsBlockedJoinsItsThread)
{
    auto blocked = std::make_unique<AudioPlaybackEngine>(true);
    ASSERT_TRUE(blocked->Init());
    ASSERT_TRUE(blocked->Start());
    // Switched on while the queue is still empty, so the pushed block is certain to meet it.
    RkMpiTest::BlockAoSendFrame(true);
    blocked->push_back(Block(1024, 1).data(), 1024);
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_AO_SendFrame", 1, 10000));
    // The send is still blocked here, so the destructor must get the thread out by itself; the
    // block is lifted only afterwards.
    blocked.reset();
    RkMpiTest::BlockAoSendFrame(false);
    EXPECT_EQ(log.messages.count("The thread loop of Microphone is over"), 1u);
    EXPECT_EQ(log.messages.count("GetAOErrorMessage Failed!"), 0u);  // waiting for room is not a failure
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
}

}  // namespace

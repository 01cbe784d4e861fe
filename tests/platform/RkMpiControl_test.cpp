// The stand-in's control folder: the files a test writes for a child process, applied at the first SYS_Init or directly.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "RkMpiTestTools.h"
#include "TempDir.h"

namespace {

using RkMpiTestTools::EnableVideoInput;
using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::SoundAttr;
using RkMpiTestTools::StandinTest;
using RkMpiTestTools::WriteText;

constexpr char kGadgetCard[] = "default:CARD=UAC1Gadget";

using RkMpiControl = StandinTest;

// Opens encoder channel 0 for a 64x16 picture, sends one grey picture and gives the length
// of the unit it produced.
void EncodeOnePicture(uint32_t* unitLength) {
    VENC_CHN_ATTR_S attr = RkMpiTestTools::EncoderAttr(64, 16, H264E_PROFILE_MAIN, 30, 96000);
    ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_SUCCESS);
    VENC_RECV_PIC_PARAM_S recv{-1};
    ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), RK_SUCCESS);
    std::vector<uint8_t> picture(64 * 16 * 3 / 2, 50);
    MB_EXT_CONFIG_S ext{};
    ext.virAddr = picture.data();
    ext.size = picture.size();
    MB_BLK blk = nullptr;
    ASSERT_EQ(RK_MPI_SYS_CreateMB(&blk, &ext), RK_SUCCESS);
    VIDEO_FRAME_INFO_S frame{};
    frame.mbBlk = blk;
    frame.width = 64;
    frame.height = 16;
    ASSERT_EQ(RK_MPI_VENC_SendFrame(0, &frame, -1), RK_SUCCESS);
    RK_MPI_MB_ReleaseMB(blk);
    VENC_PACK_S pack{};
    VENC_STREAM_S stream{&pack, 1, 0};
    ASSERT_EQ(RK_MPI_VENC_GetStream(0, &stream, kHangGuardMs), RK_SUCCESS);
    *unitLength = pack.len;
    RK_MPI_VENC_ReleaseStream(0, &stream);
}

TEST_F(RkMpiControl, FirstInitAppliesTheFolderNamedInTheEnvironment) {
    TSL::Test::TempDir dir("rkmpi-control");
    std::vector<uint8_t> pcm(9600 * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = uint8_t(i * 13);
    WriteText(dir.file("feed.pcm"), std::string(pcm.begin(), pcm.end()));
    WriteText(dir.file("video"), "# two pictures of signal, then none\nrate 200\nnosignal 2 -1\n");
    WriteText(dir.file("encoder"), "kind fake\nunit-size 5000\n");
    WriteText(dir.file("sound"), "speed 0\nfeed " + std::string(kGadgetCard) + " file " + dir.file("feed.pcm") +
                                     "\ncapture " + dir.path() + "\n");
    ASSERT_EQ(setenv("RKMPI_STANDIN_CONTROL", dir.path().c_str(), 1), 0);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    unsetenv("RKMPI_STANDIN_CONTROL");

    // Video: ticks 0 and 1 only.
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16, 4));
    for (uint32_t n : {0u, 1u}) {
        VIDEO_FRAME_INFO_S frame{};
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 0, &frame, kHangGuardMs), RK_SUCCESS);
        EXPECT_EQ(frame.timeRef, n);
        RK_MPI_VI_ReleaseChnFrame(0, 0, &frame);
    }
    VIDEO_FRAME_INFO_S none{};
    EXPECT_EQ(RK_MPI_VI_GetChnFrame(0, 0, &none, 50), RK_ERR_VI_BUF_EMPTY);

    // Encoder: fake units of the set size.
    uint32_t unit = 0;
    ASSERT_NO_FATAL_FAILURE(EncodeOnePicture(&unit));
    EXPECT_EQ(unit, 5000u);

    // Sound: the gadget card's feed, unpaced; output captured into the folder.
    AIO_ATTR_S in = SoundAttr(kGadgetCard, 4800, AUDIO_SOUND_MODE_MONO, 1);
    ASSERT_EQ(RK_MPI_AI_SetPubAttr(1, &in), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_Enable(1), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AI_EnableChn(1, 0), RK_SUCCESS);
    AUDIO_FRAME_S sound{};
    ASSERT_EQ(RK_MPI_AI_GetFrame(1, 0, &sound, nullptr, 0), RK_SUCCESS);
    auto* bytes = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(sound.mbBlk));
    EXPECT_TRUE(std::equal(bytes, bytes + 9600, pcm.begin()));
    RK_MPI_AI_ReleaseFrame(1, 0, &sound, nullptr);

    AIO_ATTR_S out = SoundAttr(kGadgetCard, 2048, AUDIO_SOUND_MODE_MONO, 2);
    ASSERT_EQ(RK_MPI_AO_SetPubAttr(0, &out), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AO_Enable(0), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_AO_EnableChn(0, 0), RK_SUCCESS);
    std::vector<uint8_t> played(4096, 0x5A);
    MB_EXT_CONFIG_S ext{};
    ext.virAddr = played.data();
    ext.size = played.size();
    MB_BLK blk = nullptr;
    ASSERT_EQ(RK_MPI_SYS_CreateMB(&blk, &ext), RK_SUCCESS);
    AUDIO_FRAME_S send{};
    send.mbBlk = blk;
    send.len = uint32_t(played.size());
    send.bitWidth = AUDIO_BIT_WIDTH_16;
    ASSERT_EQ(RK_MPI_AO_SendFrame(0, 0, &send, -1), RK_SUCCESS);
    RK_MPI_MB_ReleaseMB(blk);
    EXPECT_EQ(RkMpiTestTools::ReadBytes(dir.file(std::string(kGadgetCard) + ".pcm")), played);
    RkMpiTest::SetAoCaptureFolder("");
}

// Engines initialise on their own threads: a second first-time Init must not run ahead of
// the folder the first one is still applying (a large feed file makes that take a while).
// Like the case above it needs a process of its own, as ctest runs each case.
TEST_F(RkMpiControl, ConcurrentFirstInitsReturnOnlyOnceTheFolderApplied) {
    TSL::Test::TempDir dir("rkmpi-control");
    constexpr size_t kFeedBytes = 16u << 20;
    std::string pcm(kFeedBytes, '\0');
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = char(i * 7 + 1);
    WriteText(dir.file("feed.pcm"), pcm);
    WriteText(dir.file("sound"), "speed 0\nfeed " + std::string(kGadgetCard) + " file " + dir.file("feed.pcm") + "\n");
    ASSERT_EQ(setenv("RKMPI_STANDIN_CONTROL", dir.path().c_str(), 1), 0);
    std::atomic<bool> go{false}, firstBack{false};
    std::vector<uint8_t> firstFrame;
    auto init = [&] {
        while (!go)
            std::this_thread::yield();
        EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
        if (firstBack.exchange(true))
            return;
        // The first caller back reads the gadget card at once.
        AIO_ATTR_S in = SoundAttr(kGadgetCard, 4800, AUDIO_SOUND_MODE_MONO, 1);
        ASSERT_EQ(RK_MPI_AI_SetPubAttr(1, &in), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_AI_Enable(1), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_AI_EnableChn(1, 0), RK_SUCCESS);
        AUDIO_FRAME_S sound{};
        ASSERT_EQ(RK_MPI_AI_GetFrame(1, 0, &sound, nullptr, kHangGuardMs), RK_SUCCESS);
        auto* bytes = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(sound.mbBlk));
        firstFrame.assign(bytes, bytes + 9600);
        RK_MPI_AI_ReleaseFrame(1, 0, &sound, nullptr);
    };
    constexpr int kCallers = 4;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back(init);
    go = true;
    for (std::thread& t : callers)
        t.join();
    unsetenv("RKMPI_STANDIN_CONTROL");
    ASSERT_EQ(firstFrame.size(), 9600u);
    EXPECT_TRUE(std::equal(firstFrame.begin(), firstFrame.end(), pcm.begin(),
                           [](uint8_t a, char b) { return a == uint8_t(b); }))
        << "a caller came back from Init before the feed of the folder applied";
}

TEST_F(RkMpiControl, MalformedLinesAreRefusedAndTheRestApplies) {
    TSL::Test::TempDir dir("rkmpi-control");
    struct Case {
        const char* file;
        const char* text;
    } cases[] = {
        {"video", "rate fast\n"},
        {"video", "source webcam\n"},
        {"video", "source y4m /nonexistent.y4m\n"},
        {"encoder", "kind hardware\n"},
        {"encoder", "stamps /nonexistent/folder/stamps\n"},
        {"sound", "feed * tone\n"},
        {"sound", "speed -1\n"},
        {"sound", "volume 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        TSL::Test::TempDir one("rkmpi-control");
        WriteText(one.file(c.file), c.text);
        EXPECT_FALSE(RkMpiTest::ApplyControlFolder(one.path()));
    }
    // A refused line leaves the good ones in force.
    WriteText(dir.file("encoder"), "unit-size 7000\nkind hardware\n");
    EXPECT_FALSE(RkMpiTest::ApplyControlFolder(dir.path()));
    uint32_t unit = 0;
    ASSERT_NO_FATAL_FAILURE(EncodeOnePicture(&unit));
    EXPECT_EQ(unit, 7000u);
    // An empty folder changes nothing and is fine.
    TSL::Test::TempDir empty("rkmpi-control");
    EXPECT_TRUE(RkMpiTest::ApplyControlFolder(empty.path()));
}

// The "signal" file is read again while the input runs: "lost" stops the pictures as a
// pulled cable would, a word that is neither keeps the last state, "present" brings them back.
TEST_F(RkMpiControl, SignalFileTakesThePicturesAwayAndBringsThemBackWhileTheInputRuns) {
    // Three reads of the file: long enough for a new word to be seen, at 200 pictures a second.
    constexpr int kQuietMs = 3 * int(RkMpiTest::kSignalFileReadEvery.count());
    TSL::Test::TempDir dir("rkmpi-control");
    WriteText(dir.file("video"), "rate 200\n");
    ASSERT_TRUE(RkMpiTest::ApplyControlFolder(dir.path()));
    ASSERT_NO_FATAL_FAILURE(EnableVideoInput(64, 16, 2));
    auto read = [](int timeoutMs) {
        VIDEO_FRAME_INFO_S frame{};
        const int32_t result = RK_MPI_VI_GetChnFrame(0, 0, &frame, timeoutMs);
        if (result == RK_SUCCESS)
            RK_MPI_VI_ReleaseChnFrame(0, 0, &frame);
        return result;
    };
    EXPECT_EQ(read(kHangGuardMs), RK_SUCCESS) << "without the file the signal is there";

    WriteText(dir.file("signal"), "lost\n");
    // Pictures made before the file was read again drain from the ring first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
    while (read(kQuietMs) == RK_SUCCESS && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(read(kQuietMs), RK_ERR_VI_BUF_EMPTY) << "the signal did not go";
    WriteText(dir.file("signal"), "unplugged\n");
    EXPECT_EQ(read(kQuietMs), RK_ERR_VI_BUF_EMPTY) << "a word that is neither changed the state";

    WriteText(dir.file("signal"), "present\n");
    EXPECT_EQ(read(kHangGuardMs), RK_SUCCESS) << "the signal did not come back";
}

}  // namespace

// The stand-in's video encoder with the fake encoder: channel life, units and IDR placement, references, blocking and wake-up.
#include <future>
#include <sstream>
#include <time.h>

#include "RkMpiTestTools.h"
#include "TempDir.h"

namespace {

using RkMpiTestTools::EncoderAttr;
using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::StandinTest;

constexpr uint32_t kWidth = 320, kHeight = 180;
// One picture is a full-size plane plus half as much again: 320 * 180 * 3 / 2 = 86400 bytes. Pool
// blocks, copies and checksums share this size.
constexpr size_t kPicture = kWidth * kHeight * 3 / 2;

// The stamp log's times are compared with this value, so both have to come from the monotonic
// clock. Nanoseconds are cut down to whole microseconds: 2 s and 1999 ns give 2000001.
uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// An owned copy of what one GetStream call gave, usable after the stream is released. When result
// is not RK_SUCCESS the other fields keep their defaults.
struct Unit {
    int32_t result = 0;
    std::vector<uint8_t> bytes;
    bool isIdr = false;
    RkMpiTest::FakeUnit fake;
};

// Reads one unit from channel 0, copies and releases it.
Unit Get(int32_t timeoutMs = kHangGuardMs) {
    Unit u;
    VENC_PACK_S pack{};
    VENC_STREAM_S stream{};
    stream.pack = &pack;
    stream.packCount = 1;
    u.result = RK_MPI_VENC_GetStream(0, &stream, timeoutMs);
    // A failed read leaves nothing to copy or release, so the caller gets the code alone. Tests
    // rely on this to check time-outs and wake-ups.
    if (u.result != RK_SUCCESS)
        return u;
    auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
    // The bytes are copied before ReleaseStream, since the pointer belongs to the stream's block.
    u.bytes.assign(p, p + pack.len);
    u.isIdr = pack.isIdr;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(RkMpiTest::ParseFakeUnit(p, pack.len, &u.fake));
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &stream), RK_SUCCESS);
    return u;
}

// The NAL unit types of an Annex B unit, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& unit) {
    std::vector<int> types;
    // The bound keeps the byte after the start code in range, and a unit shorter than five bytes
    // gives an empty list. Four-byte start codes are matched: 00 00 00 01 67 yields 0x67 & 0x1f =
    // 7.
    for (size_t i = 0; i + 4 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1)
            types.push_back(unit[i + 4] & 0x1f);
    return types;
}

// Encoder channel 0 receiving without limit, and a pool of two picture blocks as the
// H.264 engine makes them.
class RkMpiEncoder : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        StartChannel(2048);
        MB_POOL_CONFIG_S pool{};
        pool.blockSize = kPicture;
        pool.blockCount = 2;
        mPool = RK_MPI_MB_CreatePool(&pool);
        ASSERT_GT(mPool, 0);
    }

    // Channel 0 must not exist when this is called, or creation is refused; tests that want
    // another gop destroy the fixture's channel first. A failed ASSERT here returns from this
    // helper and the caller carries on.
    void StartChannel(uint32_t gop) {
        VENC_CHN_ATTR_S attr = EncoderAttr(kWidth, kHeight, H264E_PROFILE_MAIN, 30, 96000);
        attr.rcAttr.h264Cbr.gop = gop;
        ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_SUCCESS);
        VENC_RECV_PIC_PARAM_S recv{-1};
        ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), RK_SUCCESS);
    }

    // Sends synthetic picture n the way the engine does: a block from the pool, filled,
    // sent, released at once (the send holds its own reference).
    int32_t Send(int64_t n, int32_t timeoutMs = -1) {
        // This waits while the pool has no free block, and timeoutMs does not cover that wait. A
        // test that wants to see SendFrame itself block needs a pool larger than the fixture's
        // two.
        MB_BLK blk = RK_MPI_MB_GetMB(mPool, kPicture, true);
        if (!blk)
            return -1;
        auto* p = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(blk));
        // The number n travels in the pixels: nothing in the frame record carries it, yet it comes
        // back as the unit's frameStamp.
        RkMpiTest::DrawSyntheticPicture(p, kWidth, kHeight, n);
        // Taken while the block is still ours; after the release below the pool may hand it out
        // again. Sending the same n twice replaces the earlier entry.
        mChecksums[n] = RkMpiTest::PictureChecksum(p, kPicture);
        VIDEO_FRAME_INFO_S frame{};
        frame.mbBlk = blk;
        frame.width = frame.virWidth = kWidth;
        frame.height = frame.virHeight = kHeight;
        int32_t result = RK_MPI_VENC_SendFrame(0, &frame, timeoutMs);
        RK_MPI_MB_ReleaseMB(blk);
        return result;
    }

    MB_POOL mPool = 0;
    // Checksum of each picture drawn, by its number. Some tests call Send from another thread, and
    // the main thread leaves this map alone until that send has finished.
    std::map<int64_t, uint32_t> mChecksums;
};

TEST_F(RkMpiEncoder, ChannelLifeAndItsCodes) {
    VENC_CHN_ATTR_S attr = EncoderAttr(kWidth, kHeight, H264E_PROFILE_MAIN, 30, 96000);
    // SetUp already made channel 0, so a second creation has to be refused.
    EXPECT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_ERR_VENC_EXIST);
    VENC_CHN_ATTR_S seen{};
    // The fixture's creation and the refused one both asked for 96000, so the check holds
    // whichever of them was recorded last.
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_VENC_CreateChn", &seen));
    EXPECT_EQ(seen.rcAttr.h264Cbr.bitRate, 96000u);

    // Each copy differs from the good record in one field, so a refusal can be put down to that
    // field.
    VENC_CHN_ATTR_S hevc = attr;
    hevc.encAttr.codecType = 12;
    VENC_CHN_ATTR_S vbr = attr;
    vbr.rcAttr.rcMode = 2;
    VENC_CHN_ATTR_S odd = attr;
    odd.encAttr.picHeight = 181;
    VENC_CHN_ATTR_S profile = attr;
    profile.encAttr.profile = 88;
    VENC_RECV_PIC_PARAM_S recv{-1};
    // The calls run while the array is being filled, in the order listed, and the loop afterwards
    // just compares. The rows about a missing channel 1 depend on the creations above them having
    // been refused.
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"channel out of range", RK_MPI_VENC_CreateChn(VENC_MAX_CHN_NUM, &attr), RK_ERR_VENC_INVALID_CHNID},
        {"no record", RK_MPI_VENC_CreateChn(1, nullptr), RK_ERR_VENC_NULL_PTR},
        {"other codec", RK_MPI_VENC_CreateChn(1, &hevc), RK_ERR_VENC_NOT_SUPPORT},
        {"other rate control", RK_MPI_VENC_CreateChn(1, &vbr), RK_ERR_VENC_NOT_SUPPORT},
        {"odd height", RK_MPI_VENC_CreateChn(1, &odd), RK_ERR_VENC_ILLEGAL_PARAM},
        {"unknown profile", RK_MPI_VENC_CreateChn(1, &profile), RK_ERR_VENC_ILLEGAL_PARAM},
        {"start a missing channel", RK_MPI_VENC_StartRecvFrame(1, &recv), RK_ERR_VENC_UNEXIST},
        {"stop a missing channel", RK_MPI_VENC_StopRecvFrame(1), RK_ERR_VENC_UNEXIST},
        {"IDR on a missing channel", RK_MPI_VENC_RequestIDR(1, false), RK_ERR_VENC_UNEXIST},
        {"destroy a missing channel", RK_MPI_VENC_DestroyChn(1), RK_ERR_VENC_UNEXIST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;

    // A stopped channel still exists and answers NOTREADY, while a destroyed one answers UNEXIST.
    // The same Send is tried in both states to tell them apart.
    EXPECT_EQ(RK_MPI_VENC_StopRecvFrame(0), RK_SUCCESS);
    EXPECT_EQ(Send(0), RK_ERR_VENC_NOTREADY);
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_ERR_VENC_UNEXIST);
    EXPECT_EQ(RK_MPI_VENC_RequestIDR(0, false), RK_ERR_VENC_UNEXIST);
    EXPECT_EQ(Send(0), RK_ERR_VENC_UNEXIST);
    EXPECT_EQ(RK_MPI_VENC_CreateChn(0, &attr), RK_SUCCESS);  // a destroyed channel can be made again
}

TEST_F(RkMpiEncoder, OneUnitPerPictureCarryingItsStampAndChecksum) {
    for (int n = 0; n < 6; ++n) {
        // Stamps start at 100 while the channel's input index starts at 0, so a mix-up of the two
        // would show.
        ASSERT_EQ(Send(100 + n), RK_SUCCESS);
        Unit u = Get();
        ASSERT_EQ(u.result, RK_SUCCESS);
        EXPECT_EQ(u.fake.frameStamp, 100 + n);
        EXPECT_EQ(u.fake.inputIndex, uint64_t(n));
        EXPECT_EQ(u.fake.checksum, mChecksums[100 + n]);
        EXPECT_EQ(u.fake.width, kWidth);
        EXPECT_EQ(u.isIdr, n == 0);
        EXPECT_EQ(u.fake.idr, n == 0);
        // In H.264, types 7 and 8 are the parameter sets, 5 is an IDR slice and 1 a non-IDR slice.
        // The parameter sets are expected with the IDR and not with the five pictures after it.
        EXPECT_EQ(NalTypes(u.bytes), n == 0 ? (std::vector<int>{7, 8, 5}) : (std::vector<int>{1}));
    }
    // A wait that runs out and a poll that does not wait give the same code.
    EXPECT_EQ(Get(33).result, RK_ERR_VENC_BUF_EMPTY);
    EXPECT_EQ(Get(0).result, RK_ERR_VENC_BUF_EMPTY);
    RkMpiTest::Counters counters = RkMpiTest::GetCounters();
    EXPECT_EQ(counters.vencFramesSent, 6u);
    EXPECT_EQ(counters.vencFramesEncoded, 6u);
    EXPECT_EQ(counters.vencIdrs, 1u);
    EXPECT_EQ(counters.blocksOut, 0);
}

// The stamp log another process reads beside its own clock: a line a unit, naming the
// picture (its stamp and when the video input made it, though the sender copied it into a
// block of its own with a pts of 0, as the H.264 engine does), when the unit was queued, and
// the unit's bytes by their hash, when GetStream handed it out (written with the next unit);
// after the first unit, the callers' CPU inside the layer.
TEST_F(RkMpiEncoder, StampLogHasALineAUnitWithItsPictureQueueTimeAndHash) {
    TSL::Test::TempDir dir("rkmpi-stamps");
    EXPECT_FALSE(RkMpiTest::SetEncoderStampLog(dir.file("missing/stamps")));
    ASSERT_TRUE(RkMpiTest::SetEncoderStampLog(dir.file("stamps")));
    RkMpiTest::VideoScript script;
    script.framesPerSecond = 200;
    ASSERT_TRUE(RkMpiTest::SetVideoScript(script));
    ASSERT_NO_FATAL_FAILURE(RkMpiTestTools::EnableVideoInput(kWidth, kHeight));
    struct Sent {
        // The two clock readings bracket send and read, so the logged queue time must fall between
        // them.
        uint64_t capturedUs, beforeUs, afterUs;
        Unit unit;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 4; ++i) {
        VIDEO_FRAME_INFO_S captured{};
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 0, &captured, kHangGuardMs), RK_SUCCESS);
        MB_BLK blk = RK_MPI_MB_GetMB(mPool, kPicture, true);
        ASSERT_NE(blk, nullptr);
        memcpy(RK_MPI_MB_Handle2VirAddr(blk), RK_MPI_MB_Handle2VirAddr(captured.mbBlk), kPicture);
        // The input's frame goes back once its pixels are copied; pts is a plain field of the
        // local record and can still be read below.
        RK_MPI_VI_ReleaseChnFrame(0, 0, &captured);
        VIDEO_FRAME_INFO_S frame{};
        frame.mbBlk = blk;
        frame.width = frame.virWidth = kWidth;
        frame.height = frame.virHeight = kHeight;
        Sent s;
        s.capturedUs = captured.pts;
        s.beforeUs = MonotonicUs();
        ASSERT_EQ(RK_MPI_VENC_SendFrame(0, &frame, -1), RK_SUCCESS);
        RK_MPI_MB_ReleaseMB(blk);
        s.unit = Get();
        s.afterUs = MonotonicUs();
        ASSERT_EQ(s.unit.result, RK_SUCCESS);
        sent.push_back(s);
    }
    ASSERT_TRUE(RkMpiTest::SetEncoderStampLog(""));
    // This picture is sent after logging ended. A line for its unit would arrive with i already at
    // 4, the size of sent, and fail the range check in the loop.
    ASSERT_EQ(Send(1000), RK_SUCCESS);
    ASSERT_EQ(Get().result, RK_SUCCESS);

    std::istringstream lines(RkMpiTestTools::ReadText(dir.file("stamps")));
    std::string line;
    // i is the count of unit lines read so far and therefore also the index of the next one
    // expected.
    size_t i = 0, cpuLines = 0;  // unit lines, CPU lines
    std::vector<uint64_t> outputs;
    std::vector<std::pair<uint32_t, uint64_t>> taken;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // rfind with position 0 matches at the start of the line alone, which makes it a prefix
        // test. The prefix is six characters long, hence substr(6) below.
        if (line.rfind("taken ", 0) == 0) {
            int chn = -1;
            uint32_t seq = 0;
            uint64_t atUs = 0;
            std::istringstream words(line.substr(6));
            ASSERT_TRUE(words >> chn >> seq >> atUs);
            EXPECT_EQ(chn, 0);
            EXPECT_EQ(seq + 1, i) << "comes before the next unit's line";
            taken.emplace_back(seq, atUs);
            continue;
        }
        if (line.rfind("cpu ", 0) == 0) {
            // After the first unit: this thread's calls so far, within its own CPU time.
            ++cpuLines;
            EXPECT_EQ(i, 1u);
            std::istringstream words(line.substr(4));
            uint64_t atUs = 0, ns = 0, ours = 0;
            int tid = 0;
            ASSERT_TRUE(words >> atUs);
            EXPECT_GE(atUs, sent[0].beforeUs);
            // The rest of the line is pairs of thread id and nanoseconds, read until the words run
            // out. If this thread is not among them, ours stays 0 and the check after the loop
            // fails.
            while (words >> tid >> ns)
                if (tid == int(gettid()))
                    ours = ns;
            EXPECT_GT(ours, 0u);
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            // The thread's total is read now, later than the logged figure, so it is an upper
            // bound for the time spent inside the layer.
            EXPECT_LE(ours, uint64_t(cpu.tv_sec) * 1000000000u + uint64_t(cpu.tv_nsec));
            continue;
        }
        ASSERT_LT(i, sent.size()) << "a line after the log was stopped";
        int chn = -1;
        uint32_t seq = 0;
        int64_t frame = 0;
        uint64_t captureUs = 0, outputUs = 0, hash = 0;
        std::istringstream words(line);
        // std::hex comes last because it stays in force for the reads after it; the fields before
        // the hash are decimal.
        ASSERT_TRUE(words >> chn >> seq >> frame >> captureUs >> outputUs >> std::hex >> hash);
        // i moves on here, so the checks below use i - 1 for this line's own number.
        const Sent& s = sent[i++];
        EXPECT_EQ(chn, 0);
        EXPECT_EQ(seq, uint32_t(i - 1));
        EXPECT_EQ(frame, s.unit.fake.frameStamp);
        EXPECT_EQ(captureUs, s.capturedUs);
        EXPECT_GE(outputUs, s.beforeUs);
        EXPECT_LE(outputUs, s.afterUs) << "queued after GetStream handed it out";
        outputs.push_back(outputUs);
        EXPECT_EQ(hash, RkMpiTest::UnitHash(s.unit.bytes.data(), s.unit.bytes.size()));
    }
    EXPECT_EQ(i, sent.size());
    EXPECT_EQ(cpuLines, 1u);
    // Each unit but the last was handed out between its queueing and the caller's return.
    ASSERT_EQ(taken.size(), sent.size() - 1);
    // seq indexes both outputs and sent, since units were numbered from 0 in the order they were
    // sent. With four units logged, the entries are 0, 1 and 2.
    for (const auto& [seq, atUs] : taken) {
        EXPECT_GE(atUs, outputs[seq]);
        EXPECT_LE(atUs, sent[seq].afterUs);
    }
}

TEST_F(RkMpiEncoder, RequestedIdrLandsOnTheNextPictureSentAndGopCounts) {
    // The fixture's gop of 2048 would give no second periodic IDR within 14 pictures, so the
    // channel is made again with a short one.
    ASSERT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
    StartChannel(5);
    std::vector<bool> idr;
    for (int n = 0; n < 14; ++n) {
        if (n == 3) {
            ASSERT_EQ(RK_MPI_VENC_RequestIDR(0, false), RK_SUCCESS);
        }
        ASSERT_EQ(Send(n), RK_SUCCESS);
        // Reading each unit before the next send leaves no earlier picture waiting when the
        // request comes, so picture 3 is the one it must land on.
        Unit u = Get();
        ASSERT_EQ(u.result, RK_SUCCESS);
        idr.push_back(u.isIdr);
    }
    // The first, the requested (3), then every 5 after the last IDR (8, 13).
    std::vector<bool> expected(14, false);
    for (int n : {0, 3, 8, 13})
        expected[size_t(n)] = true;
    EXPECT_EQ(idr, expected);
    EXPECT_EQ(RkMpiTest::GetCounters().vencIdrRequests, 1u);
}

TEST_F(RkMpiEncoder, UnitSizeIsSettableAboveTwoMebibytes) {
    ASSERT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
    // 2097152 is two mebibytes; the extra byte puts the unit just over that size.
    RkMpiTest::SetFakeUnitSize(2097152 + 1);
    StartChannel(2048);
    ASSERT_EQ(Send(1), RK_SUCCESS);
    Unit u = Get();
    ASSERT_EQ(u.result, RK_SUCCESS);
    EXPECT_EQ(u.bytes.size(), 2097153u);
    EXPECT_EQ(u.fake.frameStamp, 1);
}

TEST_F(RkMpiEncoder, SendHoldsAReferenceUntilEncoded) {
    ASSERT_EQ(Send(0), RK_SUCCESS);
    ASSERT_EQ(Send(1), RK_SUCCESS);
    // Both blocks are back in the pool once the worker is done, whatever the caller did.
    ASSERT_EQ(Get().result, RK_SUCCESS);
    ASSERT_EQ(Get().result, RK_SUCCESS);
    // Asked for without waiting, so a block the encoder still held would show as a null pointer
    // and not as a hang.
    MB_BLK a = RK_MPI_MB_GetMB(mPool, kPicture, false);
    MB_BLK b = RK_MPI_MB_GetMB(mPool, kPicture, false);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    RK_MPI_MB_ReleaseMB(a);
    RK_MPI_MB_ReleaseMB(b);
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 0);
}

TEST_F(RkMpiEncoder, GetMbBlocksWhileBothBlocksAreOut) {
    // The engine's failure paths that keep their block leave the next GetMB waiting.
    MB_BLK a = RK_MPI_MB_GetMB(mPool, kPicture, true);
    MB_BLK b = RK_MPI_MB_GetMB(mPool, kPicture, true);
    auto sender = std::async(std::launch::async, [this] { return Send(0); });
    // The release below must come after the sender is really waiting, otherwise the test would
    // pass without a wake-up. The sender is still inside Send's GetMB call here and has not
    // reached the encoder.
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_MB_GetMB", 1, kHangGuardMs));
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 2);
    RK_MPI_MB_ReleaseMB(a);
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(sender.get(), RK_SUCCESS);
    RK_MPI_MB_ReleaseMB(b);
}

TEST_F(RkMpiEncoder, FullInputWaitsAndWakesOnStopOrDestroy) {
    // Nobody reads the output: the worker fills it, then the input fills, then senders wait.
    MB_POOL_CONFIG_S big{};
    // Sixteen blocks cover the 12 accepted pictures and the waiting one even if none came back, so
    // it is SendFrame that blocks and not GetMB. Send picks up this pool through mPool.
    big.blockSize = kPicture;
    big.blockCount = 16;
    mPool = RK_MPI_MB_CreatePool(&big);
    // The output's 10 units and the input's 2 are taken; the next has to wait, and a
    // finite time-out holds.
    for (int n = 0; n < 12; ++n)
        ASSERT_EQ(Send(n, -1), RK_SUCCESS) << "picture " << n;
    EXPECT_EQ(Send(12, 50), RK_ERR_VENC_BUF_FULL);

    // Stop comes first because the channel survives it; destroy ends the channel and has to be
    // last. Lambdas without captures convert to the plain function pointer used here.
    struct Case {
        const char* name;
        int32_t (*wake)();
        int32_t expected;
    } cases[] = {
        {"stop", [] { return RK_MPI_VENC_StopRecvFrame(0); }, RK_ERR_VENC_NOTREADY},
        {"destroy", [] { return RK_MPI_VENC_DestroyChn(0); }, RK_ERR_VENC_UNEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = std::async(std::launch::async, [this] { return Send(99, -1); });
        ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_VENC_SendFrame", 1, kHangGuardMs));
        EXPECT_EQ(c.wake(), RK_SUCCESS);
        ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
        EXPECT_EQ(sender.get(), c.expected);
        // Without the restart the next sender would be refused at once with NOTREADY and never
        // wait. The input is still full after stop and start, so the second round blocks as the
        // first did.
        if (std::string(c.name) == "stop") {
            VENC_RECV_PIC_PARAM_S recv{-1};
            ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), RK_SUCCESS);
        }
    }
    // Everything the destroyed channel held went back.
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 0);
}

TEST_F(RkMpiEncoder, DestroyWakesABlockedGetStream) {
    // Nothing was sent and -1 sets no time limit, so the destroy below is what ends this wait.
    auto reader = std::async(std::launch::async, [] { return Get(-1).result; });
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_VENC_GetStream", 1, kHangGuardMs));
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), RK_ERR_VENC_UNEXIST);
}

TEST_F(RkMpiEncoder, InjectedSendFailureTakesNoPicture) {
    // The injected failure is used up by one call: the first Send gets it and the second goes
    // through.
    RkMpiTest::FailNext("RK_MPI_VENC_SendFrame", RK_ERR_VENC_BUSY);
    EXPECT_EQ(Send(0), RK_ERR_VENC_BUSY);
    EXPECT_EQ(Get(33).result, RK_ERR_VENC_BUF_EMPTY);
    EXPECT_EQ(Send(1), RK_SUCCESS);
    Unit u = Get();
    ASSERT_EQ(u.result, RK_SUCCESS);
    // Stamp 1 shows the refused picture 0 was not queued, and the IDR flag shows it did not count
    // as the channel's first.
    EXPECT_EQ(u.fake.frameStamp, 1);
    EXPECT_TRUE(u.isIdr);  // the first picture the channel took
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 0);
}

TEST_F(RkMpiEncoder, RefusedFramesKeepNothing) {
    MB_BLK blk = RK_MPI_MB_GetMB(mPool, kPicture, true);
    VIDEO_FRAME_INFO_S frame{};
    frame.mbBlk = blk;
    frame.width = 640;  // not the channel's size
    frame.height = kHeight;
    EXPECT_EQ(RK_MPI_VENC_SendFrame(0, &frame, -1), RK_ERR_VENC_ILLEGAL_PARAM);
    // The width is still wrong at this point, so the expected code also shows that a missing block
    // is reported ahead of a size mismatch.
    frame.mbBlk = nullptr;
    EXPECT_EQ(RK_MPI_VENC_SendFrame(0, &frame, -1), RK_ERR_VENC_NULL_PTR);
    EXPECT_EQ(RK_MPI_VENC_SendFrame(0, nullptr, -1), RK_ERR_VENC_NULL_PTR);
    // One release has to bring the count to 0. Had a refused send kept a reference, the block
    // would still be out.
    RK_MPI_MB_ReleaseMB(blk);
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 0);
}

}  // namespace

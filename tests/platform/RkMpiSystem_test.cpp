// The stand-in's system calls and memory blocks: the clock, pools, references, wrapped memory, blocks out.
#include <ctime>
#include <future>

#include "RkMpiTestTools.h"

namespace {

using RkMpiTestTools::kHangGuardMs;
using RkMpiTestTools::StandinTest;

// Whole microseconds, rounded down: 2 s and 1,500 ns give 2,000,001. The seconds are widened to 64
// bits before the multiplication so that it cannot overflow a narrower time_t.
uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Returns the pool's id, or MB_INVALID_POOLID when the creation is refused, so callers have to
// check it.
MB_POOL MakePool(uint64_t blockSize, uint32_t count) {
    MB_POOL_CONFIG_S config{};
    config.blockSize = blockSize;
    config.blockCount = count;
    config.preAllocate = true;
    return RK_MPI_MB_CreatePool(&config);
}

using RkMpiSystem = StandinTest;

TEST_F(RkMpiSystem, InitIsIdempotentAndExitLeavesLivePoolsAlone) {
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    MB_POOL pool = MakePool(64, 1);
    ASSERT_GT(pool, 0);
    // One exit after two inits. The pool made before it must still hand out blocks.
    EXPECT_EQ(RK_MPI_SYS_Exit(), RK_SUCCESS);
    MB_BLK blk = RK_MPI_MB_GetMB(pool, 64, false);
    EXPECT_NE(blk, nullptr);
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(blk), RK_SUCCESS);
}

TEST_F(RkMpiSystem, CurrentPtsIsMicrosecondsOfTheMonotonicClock) {
    uint64_t before = MonotonicUs();
    uint64_t pts = 0;
    ASSERT_EQ(RK_MPI_SYS_GetCurPTS(&pts), RK_SUCCESS);
    uint64_t after = MonotonicUs();
    // The layer's time must lie between two readings of the same clock. Equality is allowed, as
    // the three calls may fall within one microsecond.
    EXPECT_GE(pts, before);
    EXPECT_LE(pts, after);
    EXPECT_EQ(RK_MPI_SYS_GetCurPTS(nullptr), RK_ERR_SYS_NULL_PTR);
}

TEST_F(RkMpiSystem, PoolIdsAreNeverZeroAndBadConfigsFail) {
    MB_POOL first = MakePool(16, 2);
    MB_POOL second = MakePool(16, 2);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(MakePool(0, 2), MB_INVALID_POOLID);
    EXPECT_EQ(MakePool(16, 0), MB_INVALID_POOLID);
    EXPECT_EQ(RK_MPI_MB_CreatePool(nullptr), MB_INVALID_POOLID);
    // Without a count the injected code hits one call: the next creation fails and the one after
    // it works.
    RkMpiTest::FailNext("RK_MPI_MB_CreatePool", RK_ERR_SYS_NOMEM);
    EXPECT_EQ(MakePool(16, 2), MB_INVALID_POOLID);
    EXPECT_GT(MakePool(16, 2), 0);
}

TEST_F(RkMpiSystem, PoolRecordAndPictureSizeAreWhatTheEncoderAsked) {
    PIC_BUF_ATTR_S pic{1920, 1080, RK_FMT_YUV420SP, RK_COMPRESS_MODE_NONE};
    MB_PIC_CAL_S cal{};
    ASSERT_EQ(RK_MPI_CAL_COMM_GetPicBufferSize(&pic, &cal), RK_SUCCESS);
    EXPECT_EQ(cal.mbSize, 1920u * 1080 * 3 / 2);
    // Same picture, but with a compression mode other than none, which the size calculation
    // refuses.
    PIC_BUF_ATTR_S compressed{1920, 1080, RK_FMT_YUV420SP, 1};
    EXPECT_EQ(RK_MPI_CAL_COMM_GetPicBufferSize(&compressed, &cal), RK_ERR_SYS_NOT_SUPPORT);
    EXPECT_EQ(RK_MPI_CAL_COMM_GetPicBufferSize(nullptr, &cal), RK_ERR_SYS_NULL_PTR);

    MakePool(cal.mbSize, 2);
    MB_POOL_CONFIG_S seen{};
    // Reads back the record the layer was last given, so the sizes are checked as they arrived:
    // 1920 * 1080 * 3 / 2 is 3,110,400.
    ASSERT_TRUE(RkMpiTest::LastRecord("RK_MPI_MB_CreatePool", &seen));
    EXPECT_EQ(seen.blockSize, 3110400u);
    EXPECT_EQ(seen.blockCount, 2u);
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_MB_CreatePool"), 1);
}

TEST_F(RkMpiSystem, ReferencesCountAndBlocksOutReturnToZero) {
    MB_POOL pool = MakePool(4096, 2);
    MB_BLK a = RK_MPI_MB_GetMB(pool, 4096, false);
    // A request for 100 bytes takes a whole block, so the pool of two is now empty.
    MB_BLK b = RK_MPI_MB_GetMB(pool, 100, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(RK_MPI_MB_GetSize(a), 4096u);
    EXPECT_NE(RK_MPI_MB_Handle2VirAddr(a), nullptr);
    EXPECT_EQ(RK_MPI_SYS_MmzFlushCache(a, false), RK_SUCCESS);
    EXPECT_EQ(RkMpiTest::GetCounters().poolBlocksOut, 2);

    // Exhausted: no wait answers nullptr; a size above the block size never fits.
    EXPECT_EQ(RK_MPI_MB_GetMB(pool, 1, false), nullptr);
    // An empty pool would make a waiting call block, but a size that can never fit has to be
    // refused at once, even with the wait flag set.
    EXPECT_EQ(RK_MPI_MB_GetMB(pool, 4097, true), nullptr);

    EXPECT_EQ(RK_MPI_MB_ReleaseMB(a), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(b), RK_SUCCESS);
    RkMpiTest::Counters counters = RkMpiTest::GetCounters();
    EXPECT_EQ(counters.poolBlocksOut, 0);
    EXPECT_EQ(counters.blocksOut, 0);
    // A block released twice is refused and counted, not recycled twice.
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(a), RK_ERR_SYS_NOT_PERM);
    EXPECT_EQ(RkMpiTest::GetCounters().badReleases, 1u);
    // A stale handle is answered with size 0 and a null address instead of the old values.
    EXPECT_EQ(RK_MPI_MB_GetSize(a), 0u);
    EXPECT_EQ(RK_MPI_MB_Handle2VirAddr(a), nullptr);
    // Checks the free list after the double release: had the block been put back twice, a third
    // get would succeed from a pool of two.
    MB_BLK again1 = RK_MPI_MB_GetMB(pool, 1, false);
    MB_BLK again2 = RK_MPI_MB_GetMB(pool, 1, false);
    EXPECT_NE(again1, nullptr);
    EXPECT_NE(again2, nullptr);
    EXPECT_EQ(RK_MPI_MB_GetMB(pool, 1, false), nullptr);
    RK_MPI_MB_ReleaseMB(again1);
    RK_MPI_MB_ReleaseMB(again2);
}

TEST_F(RkMpiSystem, BlockingGetWaitsForARelease) {
    MB_POOL pool = MakePool(64, 1);
    MB_BLK held = RK_MPI_MB_GetMB(pool, 64, true);
    ASSERT_NE(held, nullptr);
    auto waiter = std::async(std::launch::async, [pool] { return RK_MPI_MB_GetMB(pool, 64, true); });
    // The release must come after the waiter has blocked; otherwise the get might find a free
    // block and never wait.
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_MB_GetMB", 1, kHangGuardMs));
    EXPECT_EQ(RkMpiTest::GetCounters().blockedNow, 1);
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(held), RK_SUCCESS);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    MB_BLK got = waiter.get();
    EXPECT_EQ(got, held);  // the one block of the pool
    RK_MPI_MB_ReleaseMB(got);
}

TEST_F(RkMpiSystem, DestroyPoolWakesBlockedGetAndKeepsHeldBlocksValid) {
    MB_POOL pool = MakePool(64, 1);
    MB_BLK held = RK_MPI_MB_GetMB(pool, 64, true);
    auto* bytes = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(held));
    auto waiter = std::async(std::launch::async, [pool] { return RK_MPI_MB_GetMB(pool, 64, true); });
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_MB_GetMB", 1, kHangGuardMs));
    EXPECT_EQ(RK_MPI_MB_DestroyPool(pool), RK_SUCCESS);
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    // The waiter gets no block, since the pool it waited on is gone.
    EXPECT_EQ(waiter.get(), nullptr);
    // The holder may still write its block (ASan would catch a freed one).
    bytes[63] = 1;
    EXPECT_EQ(RK_MPI_MB_GetSize(held), 64u);
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(held), RK_SUCCESS);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);
    // The id is dead after the first destroy: destroying it again is an error, and a get that may
    // wait returns null instead of waiting.
    EXPECT_EQ(RK_MPI_MB_DestroyPool(pool), RK_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(RK_MPI_MB_GetMB(pool, 1, true), nullptr);
}

TEST_F(RkMpiSystem, ResetWakesBlockedGet) {
    MB_POOL pool = MakePool(64, 1);
    MB_BLK held = RK_MPI_MB_GetMB(pool, 64, true);
    auto waiter = std::async(std::launch::async, [pool] { return RK_MPI_MB_GetMB(pool, 64, true); });
    ASSERT_TRUE(RkMpiTest::WaitBlocked("RK_MPI_MB_GetMB", 1, kHangGuardMs));
    RkMpiTest::Reset();
    ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(kHangGuardMs)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    // A block held across the reset can still be released without an error.
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(held), RK_SUCCESS);
}

// Counts how often a wrapped block's memory is given up. Free is static because the callback is a
// plain function pointer, and the counter travels through its void argument.
struct FreeCounter {
    static void Free(void* arg) { ++static_cast<FreeCounter*>(arg)->calls; }
    int calls = 0;
};

TEST_F(RkMpiSystem, CreateMbWrapsCallerMemoryWithoutCopy) {
    std::vector<uint8_t> bytes(9600, 7);
    FreeCounter counter;
    MB_EXT_CONFIG_S config{};
    config.virAddr = bytes.data();
    config.size = bytes.size();
    config.freeCb = &FreeCounter::Free;
    config.freeArg = &counter;
    MB_BLK blk = nullptr;
    ASSERT_EQ(RK_MPI_SYS_CreateMB(&blk, &config), RK_SUCCESS);
    // The same address proves that nothing was copied, so bytes and counter must both outlive the
    // block.
    EXPECT_EQ(RK_MPI_MB_Handle2VirAddr(blk), bytes.data());
    EXPECT_EQ(RK_MPI_MB_GetSize(blk), 9600u);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 1);
    EXPECT_EQ(RK_MPI_MB_ReleaseMB(blk), RK_SUCCESS);
    // Releasing the only reference runs the callback exactly once.
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(RkMpiTest::GetCounters().blocksOut, 0);

    struct Case {
        const char* name;
        void* addr;
        uint64_t size;
    } refused[] = {{"no address", nullptr, 16}, {"no size", bytes.data(), 0}};
    for (const auto& c : refused) {
        MB_EXT_CONFIG_S bad{};
        bad.virAddr = c.addr;
        bad.size = c.size;
        EXPECT_EQ(RK_MPI_SYS_CreateMB(&blk, &bad), RK_ERR_SYS_ILLEGAL_PARAM) << c.name;
    }
    EXPECT_EQ(RK_MPI_SYS_CreateMB(nullptr, &config), RK_ERR_SYS_NULL_PTR);
}

TEST_F(RkMpiSystem, InjectedCodesLastForTheirCountOnly) {
    RkMpiTest::FailNext("RK_MPI_SYS_Init", RK_ERR_SYS_NOTREADY, 2);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_ERR_SYS_NOTREADY);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_ERR_SYS_NOTREADY);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    // Calls that fail by injection count as calls too.
    EXPECT_EQ(RkMpiTest::CallCount("RK_MPI_SYS_Init"), 3);
    // Codes are kept by function name, so creating the pool in between does not use this one up.
    // GetMB returns a handle, not a code, so the failure appears as null.
    RkMpiTest::FailNext("RK_MPI_MB_GetMB", RK_ERR_SYS_NOMEM);
    MB_POOL pool = MakePool(8, 1);
    EXPECT_EQ(RK_MPI_MB_GetMB(pool, 8, true), nullptr);
    MB_BLK blk = RK_MPI_MB_GetMB(pool, 8, true);
    EXPECT_NE(blk, nullptr);
    RK_MPI_MB_ReleaseMB(blk);
}

TEST_F(RkMpiSystem, CpuInsideTheLayerIsCountedForTheCallingThread) {
    auto self = std::this_thread::get_id();
    uint64_t before = RkMpiTest::LayerCpuNs(self);
    PIC_BUF_ATTR_S pic{1920, 1080, RK_FMT_YUV420SP, RK_COMPRESS_MODE_NONE};
    MB_PIC_CAL_S cal{};
    // Many calls, so that the processor time spent in this cheap function is large enough to
    // register.
    for (int i = 0; i < 1000; ++i)
        RK_MPI_CAL_COMM_GetPicBufferSize(&pic, &cal);
    EXPECT_GT(RkMpiTest::LayerCpuNs(self), before);
    std::thread other([] {});
    // The id is taken before the join, because a joined std::thread no longer reports it. This
    // thread never called the layer, so its time must be exactly 0.
    auto otherId = other.get_id();
    other.join();
    EXPECT_EQ(RkMpiTest::LayerCpuNs(otherId), 0u);
}

}  // namespace

// The stand-in's system calls: initialisation, the presentation clock.
#include "rk_mpi_standin.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

TEST(RkMpiSystem, InitIsIdempotentAndExitLeavesItUsable) {
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_SYS_Exit(), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
}

TEST(RkMpiSystem, CurrentPtsIsMicrosecondsOfTheMonotonicClock) {
    uint64_t before = MonotonicUs();
    uint64_t pts = 0;
    ASSERT_EQ(RK_MPI_SYS_GetCurPTS(&pts), RK_SUCCESS);
    uint64_t after = MonotonicUs();
    EXPECT_GE(pts, before);
    EXPECT_LE(pts, after);
    EXPECT_EQ(RK_MPI_SYS_GetCurPTS(nullptr), RK_ERR_SYS_NULL_PTR);
}

}  // namespace

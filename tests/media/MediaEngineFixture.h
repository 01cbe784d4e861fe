// Shared set-up of the engine tests: a clean media framework stand-in, captured log lines, a root prefix.
#pragma once

#include "CapturedLog.h"
#include "RootPath.h"
#include "TempDir.h"
#include "rk_mpi_testctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace TSL::test {

class MediaEngineFixture : public testing::Test {
protected:
    void SetUp() override
    {
        RkMpiTest::Reset();
        std::filesystem::create_directories(root.path() + "/tmp");
        std::filesystem::create_directories(root.path() + "/etc");
        std::filesystem::create_directories(root.path() + "/userdata");
        SetRootPrefix(root.path());
    }
    void TearDown() override
    {
        SetRootPrefix("");
        RkMpiTest::Reset();
    }

    // Polls a condition the engines change on their own threads; false after the limit.
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    CapturedLog log;
    TSL::Test::TempDir root{"tsl-media-engine"};
};

}  // namespace TSL::test

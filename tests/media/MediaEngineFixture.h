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
#include <vector>

namespace TSL::test {

// One set-up call the stand-in makes fail, what Init then gives and the line it logs.
struct FailingStep {
    const char* call;
    int32_t code;
    bool result;
    const char* line;
    const char* notCalled = nullptr;  // a later step that must not run, where one is named
};

// For each step on a clean stand-in: the call fails once, and a fresh engine from make()
// must give the step's result from Init and IsInitial and log its line once; then
// more(step), with the engine still alive, checks what only that engine does.
template <typename Make, typename More>
void ExpectEachFailingStep(const std::vector<FailingStep>& steps, Make make, More more)
{
    for (const FailingStep& step : steps) {
        SCOPED_TRACE(step.call);
        RkMpiTest::Reset();
        CapturedLog lines;
        auto engine = make();
        RkMpiTest::FailNext(step.call, step.code);
        EXPECT_EQ(engine->Init(), step.result);
        EXPECT_EQ(engine->IsInitial(), step.result);
        EXPECT_EQ(lines.messages.count(step.line), 1u);
        more(step);
    }
}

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

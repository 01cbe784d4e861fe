// Logger throughput: lines per second to plain and encrypted files, and the cost of a call below and above the level.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Logger.h"

namespace {

using TSL::Logger;

// A logger of its own with console echo off, writing into a fresh temp folder when asked.
class BenchLogger final : public Logger {
public:
    enum class Sink { kNone, kPlainFile, kEncryptedFile };

    explicit BenchLogger(Sink sink)
    {
        char pattern[] = "/tmp/tsl-logger-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        mFolder = std::string(pattern) + "/";
        static const unsigned char kKey[8] = {'b', 'e', 'n', 'c', 'h', 'k', 'e', 'y'};
        const bool withFile = sink != Sink::kNone;
        open(withFile ? "bench" : nullptr, mFolder.c_str(), sink == Sink::kEncryptedFile ? kKey : nullptr,
             sink == Sink::kEncryptedFile ? static_cast<int>(sizeof(kKey)) : 0, kLevelWarning, 0);
    }
    ~BenchLogger() override
    {
        close();
        std::filesystem::remove_all(mFolder);
    }

private:
    std::string mFolder;
};

// One shared logger per benchmark run, so the threaded runs contend for one lock.
BenchLogger* gLogger = nullptr;

void SetUp(const benchmark::State& state, BenchLogger::Sink sink)
{
    if (state.thread_index() == 0)
        gLogger = new BenchLogger(sink);
}

void TearDown(const benchmark::State& state)
{
    if (state.thread_index() == 0) {
        delete gLogger;
        gLogger = nullptr;
    }
}

// A typical protocol line: a few numbers and a short text.
void LogLines(benchmark::State& state, BenchLogger::Sink sink, int level)
{
    SetUp(state, sink);
    int i = 0;
    for (auto _ : state) {
        ++i;
        gLogger->log(level, "Client #%u: stream %d opened, %d bytes, state %s", 3u, i, i * 1316, "PROJECTING");
    }
    state.SetItemsProcessed(state.iterations());
    TearDown(state);
}

void BM_LogBelowLevel(benchmark::State& state)
{
    LogLines(state, BenchLogger::Sink::kPlainFile, Logger::kLevelVerbose);
}

void BM_LogAboveLevelNoFile(benchmark::State& state)
{
    LogLines(state, BenchLogger::Sink::kNone, Logger::kLevelWarning);
}

void BM_LogAboveLevelPlainFile(benchmark::State& state)
{
    LogLines(state, BenchLogger::Sink::kPlainFile, Logger::kLevelWarning);
}

void BM_LogAboveLevelEncryptedFile(benchmark::State& state)
{
    LogLines(state, BenchLogger::Sink::kEncryptedFile, Logger::kLevelWarning);
}

BENCHMARK(BM_LogBelowLevel)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogAboveLevelNoFile);
BENCHMARK(BM_LogAboveLevelPlainFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogAboveLevelEncryptedFile)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

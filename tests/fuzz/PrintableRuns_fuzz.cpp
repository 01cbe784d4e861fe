// Fuzzes brindo's scan for text runs in a library file: runs are text, 4 to 4,095 bytes, in order, and do not depend on how the bytes are fed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DumpVersion.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::vector<std::string> Runs(const uint8_t* data, size_t size, size_t step)
{
    std::vector<std::string> runs;
    PrintableRuns scanner([&](const std::string& run) {
        runs.push_back(run);
        return true;
    });
    for (size_t at = 0; at < size; at += step)
        scanner.feed(data + at, std::min(step, size - at));
    scanner.finish();
    return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> whole = Runs(data, size, size ? size : 1);
    Check(Runs(data, size, 1) == whole);
    Check(Runs(data, size, 4096) == whole);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    for (const std::string& run : whole) {
        Check(run.size() >= PrintableRuns::kMinRun && run.size() <= PrintableRuns::kRunLimit);
        for (const char c : run)
            Check((c >= 0x20 && c < 0x7f) || c == '\t');
        const size_t at = input.find(run, from);
        Check(at != std::string::npos);
        from = at + run.size();
    }
    return 0;
}

// The local clock dump (--freq) and memory dump (--mem) of brindo.
#include "DumpMemory.h"

#include "DumpExit.h"
#include "DumpText.h"

#include <cstdio>
#include <vector>

namespace {

// One section of the clock dump: the file the unit's driver exposes and, where only some
// of its lines belong in the dump, the word they hold (nullptr: every line).
struct ClockSection {
    const char* label;
    const char* path;
    const char* word;
};

constexpr ClockSection kClockSections[] = {
    {" cpu freq ", "/sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", nullptr},
    {" vpu freq ", "/sys/kernel/debug/clk/clk_summary", "vdec"},
    {" gpu freq ", "/sys/kernel/debug/clk/clk_scmi_gpu/clk_rate", nullptr},
    {" gpu utils ", "/sys/devices/platform/fde60000.gpu/utilisation", nullptr},
    {" rga freq ", "/sys/kernel/debug/clk/clk_summary", "rga"},
};

// "%-20d": the count is left-aligned in twenty columns.
std::string CountText(const char* format, size_t count)
{
    char line[64];
    snprintf(line, sizeof line, format, static_cast<int>(count) - 1);
    return line;
}

}  // namespace

std::string DumpMemory::clockText() const
{
    std::string text;
    for (const ClockSection& section : kClockSections) {
        AppendHeading(&text, section.label);
        const std::string path = mOps.path(section.path);
        AppendLines(&text, section.word ? FileLinesWith(path, section.word) : FileLines(path));
        text.push_back('\n');
    }
    return text;
}

std::string DumpMemory::memoryText() const
{
    std::string text;
    AppendHeading(&text, " memory info ");
    std::string freeOutput;
    mOps.run({"free"}, &freeOutput);
    AppendLines(&text, SplitLines(freeOutput));
    text.push_back('\n');

    AppendHeading(&text, " memory dump ");
    const std::string mmDump = mOps.path(kMmDumpPath);
    if (AppendLines(&text, FileLinesWith(mmDump, "total")) == 0)
        return text;
    const size_t used = FileLinesWith(mmDump, "used").size();
    if (used == 0)
        return text;
    text += CountText("used number : %-20d", used);
    const size_t free = FileLinesWith(mmDump, "free").size();
    if (free > 0) {
        text += CountText(" free number : %-20d", free);
        text.push_back('\n');
    }
    return text;
}

int DumpMemory::dumpClock(int fd) const
{
    return write(fd, clockText());
}

int DumpMemory::dumpMemory(int fd) const
{
    return write(fd, memoryText());
}

int DumpMemory::write(int fd, const std::string& text) const
{
    if (WriteAll(fd, text))
        return kExitOk;
    // On standard error: the failed descriptor is normally standard output itself.
    fprintf(stderr, "Failed to write while dumping memory \n");
    return kExitWriteFailed;
}

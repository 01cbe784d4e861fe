// The local clock dump (--freq) and memory dump (--mem) of brindo.
#pragma once

#include "SysOps.h"

#include <string>

// Reads the sysfs and debugfs files under the seam's root and runs `free` through it.
// No state of its own; the seam must outlive it.
class DumpMemory {
public:
    explicit DumpMemory(SysOps& ops) : mOps(ops) {}
    virtual ~DumpMemory() = default;

    DumpMemory(const DumpMemory&) = delete;
    DumpMemory& operator=(const DumpMemory&) = delete;

    // The whole text of each dump, built in memory.
    std::string clockText() const;
    std::string memoryText() const;

    // Write the text to fd. 0 when it was written; 1 after "Failed to write while dumping
    // memory " on standard error.
    int dumpClock(int fd) const;
    int dumpMemory(int fd) const;

    static constexpr const char* kMmDumpPath = "/sys/kernel/debug/dri/0/mm_dump";

private:
    int write(int fd, const std::string& text) const;

    SysOps& mOps;
};

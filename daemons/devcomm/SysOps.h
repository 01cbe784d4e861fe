// The daemon's one seam to the outside world: programs by argument vector, signals, sleeps,
// clocks, and the root prefix in front of every device path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace KFSYS {

struct RunResult {
    bool started = false;  // false: the program could not be started
    int status = -1;       // exit status; -1 when not started or ended by a signal
    std::string output;    // its standard output, when captured
};

struct RunOptions {
    std::string workingDirectory;  // empty: the daemon's own
    // Only queries capture: a script that starts a daemon would hold the pipe open for ever.
    bool captureOutput = false;
    // Extra environment entries, "NAME=value", replacing those of the same name.
    std::vector<std::string> environment;
};

// Thread-safe: the receive thread and the bridge-chip update worker call it at once.
class SysOps {
public:
    explicit SysOps(std::string root) : mRoot(std::move(root)) {}
    virtual ~SysOps() = default;

    SysOps(const SysOps&) = delete;
    SysOps& operator=(const SysOps&) = delete;

    // Runs argv[0] (looked up in PATH unless it holds a "/") and waits for it.
    virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) = 0;
    virtual int kill(pid_t pid, int signal) = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;

    // The root prefix ("" on the device) in front of an absolute device path.
    std::string path(std::string_view devicePath) const { return mRoot + std::string(devicePath); }
    const std::string& root() const { return mRoot; }

private:
    const std::string mRoot;
};

// The real thing: posix_spawn with standard input on /dev/null, descriptors above 2 closed,
// default signal dispositions and an empty signal mask in the child.
class PosixSysOps final : public SysOps {
public:
    using SysOps::SysOps;

    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
    int kill(pid_t pid, int signal) override;
    void sleepFor(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point now() override;
};

}  // namespace KFSYS

// The daemon's one seam to the outside world: the monotonic clock, sleeps and the commands it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace KFSYS {

// Every time the daemon measures, every pause it takes and every program it starts goes
// through here, so tests (which run as root) replace it with a fake clock and a recorder
// that refuses any command it was not told about.
class SysOps {
public:
    virtual ~SysOps() = default;

    // Milliseconds on a clock that only moves forward (a step of the wall clock does not
    // move it).
    virtual int64_t nowMs() = 0;

    // Pauses for ms milliseconds; returns false early once keepGoing (when given) reads
    // false, which is looked at least every 100 ms.
    virtual bool sleepMs(int ms, const std::atomic<bool>* keepGoing = nullptr) = 0;

    // Runs argv[0] (looked up in PATH) with the rest as its arguments, no shell, and waits for
    // it. The child starts with default signal dispositions, an empty signal mask, standard
    // input on /dev/null and no descriptor above 2. With out, its standard output is
    // collected there (at most kMaxOutput bytes kept). Returns the exit status, or -1 when it
    // could not be started or did not exit normally.
    virtual int run(const std::vector<std::string>& argv, std::string* out = nullptr) = 0;

    static constexpr size_t kMaxOutput = 64 * 1024;
};

// The real clock, sleeps and posix_spawn.
class PosixSysOps final : public SysOps {
public:
    int64_t nowMs() override;
    bool sleepMs(int ms, const std::atomic<bool>* keepGoing = nullptr) override;
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) override;
};

// root followed by an absolute device path ("/tmp/pairring"); root is "" on the device.
inline std::string RootPath(const std::string& root, const char* path)
{
    return root + path;
}

}  // namespace KFSYS

// The one seam through which the application runs outside programs: an argument vector, never a shell.
#pragma once

#include <string>
#include <vector>

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs argv (argv[0] looked up in PATH) and waits for it. Returns its exit status, or
    // -1 when it could not be started or did not exit normally. Any thread.
    virtual int Run(const std::vector<std::string>& argv) = 0;
};

// posix_spawnp with standard input on /dev/null, descriptors above 2 closed, default
// signal handling and an empty signal mask in the child.
class SpawnCommandRunner final : public CommandRunner {
public:
    int Run(const std::vector<std::string>& argv) override;
    // The process-wide instance.
    static SpawnCommandRunner& Shared();
};
